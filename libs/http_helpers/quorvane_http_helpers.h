/* HTTP helpers compiled privately into the HTTP clients: buffers, header
 * lines and look-ups, Content-Range parsing, response collectors, the ranged
 * GET, MD5, the I/O-over-HTTP adapter and the in-memory fake server.
 *
 * Results are 0 or -1 unless stated otherwise. Texts and buffers handed out
 * are allocated with malloc and released with free. */
#ifndef QUORVANE_HTTP_HELPERS_H
#define QUORVANE_HTTP_HELPERS_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"
#include "tpm_md5.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- growable buffer ------------------------------------------------------
 * Zeroed = empty. While data is set it is followed by a zero byte at len. */
typedef struct quorvane_buf {
  unsigned char* data;
  uint64_t len;
  uint64_t cap;
} quorvane_buf;

int quorvane_buf_add(quorvane_buf* b, const void* data, uint64_t len);
int quorvane_buf_addc(quorvane_buf* b, unsigned char c);
int quorvane_buf_adds(quorvane_buf* b, const char* text);
void quorvane_buf_free(quorvane_buf* b);

char* quorvane_strndup(const char* s, uint64_t len);
char* quorvane_strdup(const char* s);

/* ---- tokens and header lines ---------------------------------------------- */
int quorvane_method_ok(const char* method); /* 1 or 0 */
int quorvane_header_line(const char* name, const char* value, char* out, size_t out_size);
/* Value of the first request header line "name:" (any letter case), past blanks. */
const char* quorvane_header_get(const quorvane_http_request* req, const char* name);
/* Value in a block of name\0value\0 pairs (see quorvane_collect.headers). */
const char* quorvane_hdrs_get(const quorvane_buf* block, const char* name);
/* Parses "bytes first-last/total"; absent parts are -1. */
int quorvane_content_range(const char* value, int64_t* first, int64_t* last, int64_t* total);

/* ---- response collector ----------------------------------------------------- */
typedef struct quorvane_collect {
  quorvane_buf body;
  quorvane_buf headers; /* name\0value\0 ... */
  int64_t status;       /* from ":status"; 0 until then */
  uint64_t cap;         /* most body bytes kept; 0 = no limit */
  int32_t truncated;    /* body bytes beyond the cap were dropped */
} quorvane_collect;

void quorvane_collect_init(quorvane_collect* c, uint64_t cap);
int quorvane_collect_header(void* collector, const char* name, const char* value);
int quorvane_collect_body(void* collector, const void* data, uint64_t len);
void quorvane_collect_free(quorvane_collect* c);

/* GET of bytes first..last into the collector (initialised by the caller).
 * The collector only ever receives bytes from offset first on: a server that
 * ignores the range has its leading bytes dropped as they arrive, before the
 * cap applies. Returns the transport's result, or -1 with "bad range args". */
int quorvane_http_range(const quorvane_http* http, const char* url, int64_t first, int64_t last,
                        quorvane_collect* c, int64_t* status_out, char** err_out);

/* ---- MD5 (RFC 1321) ----------------------------------------------------------- */
typedef tpm_md5_ctx quorvane_md5_ctx;
void quorvane_md5_init(quorvane_md5_ctx* c);
void quorvane_md5_update(quorvane_md5_ctx* c, const void* data, size_t len);
void quorvane_md5_final(quorvane_md5_ctx* c, uint8_t out[16]);
void quorvane_md5(const void* data, size_t len, uint8_t out[16]);

/* ---- I/O over HTTP ---------------------------------------------------------------
 * One quorvane_io for the whole library whose slots run through the bound
 * request table; its ctx carries that table, so quorvane_http_of finds it.
 * NULL http returns NULL and keeps the binding. Every call returns the same
 * table. Not locked: callers serialise binding. */
quorvane_io* quorvane_io_over_http(const quorvane_http* http, void* user);
/* Built-in platform transports: none on this platform. */
quorvane_http* quorvane_http_winhttp(void);
quorvane_http* quorvane_http_curl(void);

/* ---- in-memory fake server ---------------------------------------------------------- */
enum { QUORVANE_FAKE_CANNED = 0, QUORVANE_FAKE_FILE = 1, QUORVANE_FAKE_FAIL = 2, QUORVANE_FAKE_DRIP = 3 };
enum { QUORVANE_RANGE_IGNORE = 0, QUORVANE_RANGE_CLAMP = 1, QUORVANE_RANGE_STRICT = 2 };
#define QUORVANE_FAKE_MAX_ROUTES 256

quorvane_http* quorvane_http_fake(void);
void quorvane_fake_reset(void);
int quorvane_fake_set(const char* method, const char* url, int64_t status, const char* headers,
                      const void* body, uint64_t size);
int quorvane_fake_file(const char* url, const void* bytes, uint64_t size, int32_t range_mode);
int quorvane_fake_drip(const char* url, int64_t status, const void* bytes, uint64_t size,
                       int32_t chunk_limit);
int quorvane_fake_fail(const char* method, const char* url, const char* message);
int64_t quorvane_fake_calls(const char* method, const char* url);
int64_t quorvane_fake_calls_method(const char* method);
int64_t quorvane_fake_writes_sent(void);
/* The last valid request as JSON; NULL before the first. Read it while no
 * request is running. */
const char* quorvane_fake_last_request(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_HTTP_HELPERS_H */
