/* Template fetcher: one process-wide dictionary from template key to template
 * text, filled from the template server, from its disk cache and from compressed
 * bundles. The host turns the whole dictionary into one bundle for the parser.
 *
 * One process-wide state, no locks: call every function from one thread (the
 * engine queue). Returned texts belong to the library and stay valid until the
 * entry, warning or result they belong to changes; copy what you keep.
 *
 * Functions that can fail return 0 or one of the TPTF_E_ codes and set the last
 * error text. */
#ifndef TPTF_H
#define TPTF_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"

#if defined(__GNUC__)
#define TPTF_API __attribute__((visibility("default")))
#else
#define TPTF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TPTF_E_TRANSPORT = -1,    /* the transport reported a failure */
  TPTF_E_HTTP = -2,         /* status outside 200..299 */
  TPTF_E_ZLIB = -3,         /* refused by the guarded inflation */
  TPTF_E_JSON = -4,         /* not JSON, not an object, or too many members */
  TPTF_E_FS = -5,           /* cache folder or cache file trouble */
  TPTF_E_REFUSED = -6,      /* a user id or key refused as a file name */
  TPTF_E_NO_TRANSPORT = -7, /* no transport installed */
  TPTF_E_ARG = -8,          /* bad argument or missing configuration */
  TPTF_E_OOM = -9
};

enum { TPTF_ORIGIN_SERVER = 1, TPTF_ORIGIN_DISK = 2, TPTF_ORIGIN_BUNDLE = 3 };

/* The extended transport table: the four slots of quorvane_io in the same order,
 * then post_bytes, which carries byte bodies with their lengths both ways. Its
 * answer and error text are released with free(). The fetcher uses post_bytes
 * only on its own tables, recognised by identity. */
typedef struct tptf_io_ext {
  void* ctx;
  int (*http_get)(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out);
  int (*http_post)(void* ctx, const char* url, const char* body, const char* content_type,
                   char** body_out, int64_t* status_out, char** err_out);
  void (*free_buf)(void* ctx, void* p);
  int (*post_bytes)(void* ctx, const char* url, const void* body, uint64_t body_len,
                    const char* content_type, char** body_out, uint64_t* len_out,
                    int64_t* status_out, char** err_out);
} tptf_io_ext;

/* ---- configuration (survives tptf_clear) ---- */
TPTF_API const char* tptf_version(void);
/* A quorvane_io or a tptf_io_ext; NULL removes the transport. */
TPTF_API int tptf_set_io(const void* io);
/* Base URL without trailing "/"; NULL or "" restores the built-in default. */
TPTF_API int tptf_set_host(const char* url);
/* Root folder of the disk cache; it must exist when used. NULL or "" unsets it. */
TPTF_API int tptf_set_cache_dir(const char* path);
/* NULL or "" means anonymous. The id becomes a folder name. */
TPTF_API int tptf_set_user_id(const char* user_id);

/* ---- filling the dictionary ---- */
TPTF_API int tptf_restore(void);
/* A zlib stream (RFC 1950) of a JSON object of key to text. */
TPTF_API int tptf_load_bundle(const void* data, size_t size);
TPTF_API int tptf_refresh(void);      /* sends the hashes of what is held */
TPTF_API int tptf_refresh_full(void); /* asks for everything */
/* Empties the dictionary, the last-refresh record, warnings, error and report. */
TPTF_API void tptf_clear(void);

/* ---- the dictionary (lookups match the key byte for byte) ---- */
TPTF_API int tptf_count(void);
TPTF_API const char* tptf_key(int index); /* insertion order */
TPTF_API const char* tptf_content(const char* key);
TPTF_API int64_t tptf_content_len(const char* key); /* -1 when absent */
TPTF_API int64_t tptf_hash(const char* key);        /* -1 when absent */
TPTF_API int tptf_origin(const char* key);          /* TPTF_ORIGIN_*, 0 when absent */

/* ---- the last refresh, messages, report ---- */
TPTF_API int64_t tptf_last_refresh_sent(void);
TPTF_API int64_t tptf_last_refresh_received(void);
TPTF_API int64_t tptf_last_refresh_inflated(void);
TPTF_API int64_t tptf_last_refresh_changed(void);
TPTF_API int64_t tptf_last_refresh_unchanged(void);
TPTF_API int64_t tptf_last_http_code(void);
TPTF_API const char* tptf_last_error(void);
TPTF_API int tptf_warning_count(void);
TPTF_API const char* tptf_warning(int index);
/* A compact JSON report; "{}" when it cannot be written. */
TPTF_API const char* tptf_result_json(void);

/* ---- the in-memory fake transport (turns on binary bodies and zip=true) ---- */
TPTF_API const quorvane_io* tptf_io_fake(void);
TPTF_API void tptf_fake_reset(void);
TPTF_API int tptf_fake_set(const char* method, const char* url, int64_t status, const void* body,
                           uint64_t len);
TPTF_API int tptf_fake_fail(const char* method, const char* url, const char* message);
TPTF_API int64_t tptf_fake_calls(void);
TPTF_API const char* tptf_fake_last_body(void);

#ifdef __cplusplus
}
#endif

#endif /* TPTF_H */
