/* Compiles the header as C and hands a few layout facts to the C++ tests. */
#include "quorvane_transport.h"

size_t transport_c_request_size(void) { return sizeof(quorvane_http_request); }
size_t transport_c_short_size(void) { return sizeof(quorvane_http_request_short); }
size_t transport_c_on_body_offset(void) { return offsetof(quorvane_http_request, on_body); }

const quorvane_http* transport_c_probe(const quorvane_io* io) { return quorvane_http_of(io); }
