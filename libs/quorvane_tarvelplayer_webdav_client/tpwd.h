/* WebDAV client plug-in: the source handler record (tprch_get), the binding of
 * a host quorvane_io to its quorvane_http table, the transport selectors and
 * the wrappers of the in-memory fake HTTP server.
 *
 * Texts are NUL-terminated UTF-8; texts returned belong to the library. */
#ifndef TPWD_H
#define TPWD_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"
#include "tprch.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TPWD_API __attribute__((visibility("default")))

/* Result codes of the client. */
enum {
  TPWD_OK = 0,
  TPWD_ERR_TRANSPORT = -1,
  TPWD_ERR_HTTP = -2,
  TPWD_ERR_XML = -3,
  TPWD_ERR_AUTH = -4,
  TPWD_ERR_NOT_FOUND = -5,
  TPWD_ERR_CONFLICT = -6,
  TPWD_ERR_NOT_ARMED = -7,
  TPWD_ERR_UNSAFE_PATH = -8,
  TPWD_ERR_NO_IO = -9,
  TPWD_ERR_INVALID_ARG = -10,
  TPWD_ERR_OOM = -11
};

/* The handler record, runtime type "WebDAV". */
TPWD_API const tprch_handler* tprch_get(void);

/* Binds io to http in an 8-slot table (a NULL http unbinds); 0, -10 or -11. */
TPWD_API int tpwd_bind_http(const quorvane_io* io, const quorvane_http* http);

/* Built-in transport (none on this platform: NULL), and the fake server as an io. */
TPWD_API const quorvane_http* tpwd_http_curl(void);
TPWD_API const quorvane_io* tpwd_io_curl(void);
TPWD_API const quorvane_io* tpwd_io_fake(void);

/* In-memory fake server. header_block: "Name: value" lines separated by LF. */
TPWD_API void tpwd_fake_reset(void);
TPWD_API int tpwd_fake_set(const char* method, const char* url, int status, const char* header_block,
                           const char* body);
TPWD_API int tpwd_fake_file(const char* url, const void* bytes, int64_t size, int range_mode);
TPWD_API int tpwd_fake_fail(const char* method, const char* url, const char* message);
TPWD_API int64_t tpwd_fake_calls(const char* method, const char* url);
TPWD_API int64_t tpwd_fake_writes_sent(void);
TPWD_API const char* tpwd_fake_last_request(void);

#ifdef __cplusplus
}
#endif

#endif /* TPWD_H */
