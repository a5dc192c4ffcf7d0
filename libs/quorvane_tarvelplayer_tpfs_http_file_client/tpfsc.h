/* TPFS client: lists and streams the product's own HTTP file server (and
 * plain HTTP directory indexes), through the host's transport tables.
 *
 * Process-wide state, no handles. The installed transport, the request
 * bindings and the result channel are locked; the key, the current listing
 * and the server record are not, so callers serialise those calls. Returned
 * texts belong to the library and stay valid until the next call of the same
 * function. Codes are the handler codes (0 ok, -1 auth, -2 not found, -3 rate
 * limited, -4 network, -5 protocol, -6 not supported, -8 configuration, -9
 * buffer too small); list calls return the item count on success. */
#ifndef TPFSC_H
#define TPFSC_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TPFSC_API __attribute__((visibility("default")))

struct tprch_handler;

TPFSC_API const char* tpfsc_version(void);
TPFSC_API const char* tpfsc_runtime_type(void);
TPFSC_API int tpfsc_caps(void);

TPFSC_API int tpfsc_set_io(const quorvane_io* io);
TPFSC_API int tpfsc_bind_http(const quorvane_io* io, const quorvane_http* http);
TPFSC_API int tpfsc_use_curl(void);
TPFSC_API int tpfsc_use_fake(void);
TPFSC_API int tpfsc_set_key(const char* key);

TPFSC_API const char* tpfsc_full_url(const char* server_url, const char* server_port, int use_https);
TPFSC_API int tpfsc_validate(const char* full_url, int timeout_ms);
TPFSC_API const char* tpfsc_server_json(void);
TPFSC_API int tpfsc_folders(const char* full_url);
TPFSC_API int tpfsc_list(const char* full_url, const char* folder_key, const char* rel_path);
TPFSC_API int tpfsc_parse_listing_html(const char* html, const char* page_url);
TPFSC_API int tpfsc_count(void);
TPFSC_API const char* tpfsc_item_json(int index);
TPFSC_API const char* tpfsc_last_error(void);
TPFSC_API const char* tpfsc_result_json(void);

TPFSC_API int64_t tpfsc_parse_size(const char* text);
TPFSC_API int64_t tpfsc_parse_mtime(const char* text);
TPFSC_API int64_t tpfsc_parse_mtime_order(const char* text, const char* order);

TPFSC_API int tpfsc_handler_validate(const char* settings_json, char* out, int cap);
TPFSC_API int tpfsc_handler_list(const char* settings_json, const char* folder_id, char* out, int cap);
TPFSC_API int tpfsc_handler_stream_url(const char* settings_json, const char* entry_json, char* out, int cap);
TPFSC_API int tpfsc_handler_download(const char* settings_json, const char* arg, char* out, int cap);
TPFSC_API const struct tprch_handler* tprch_get(void);

/* Test transport: canned answers by URL. */
TPFSC_API int tpfsc_fake_reset(void);
TPFSC_API int tpfsc_fake_set(const char* url, int status, const char* header_lines, const char* body);
TPFSC_API int tpfsc_fake_fail(const char* url, const char* message);
TPFSC_API int64_t tpfsc_fake_calls(const char* url);
TPFSC_API const char* tpfsc_fake_last_request(const char* url);

/* ---- directory-index parser ---------------------------------------------- */
enum { TPDLP_DIALECT_NONE = 0, TPDLP_DIALECT_ASPNET = 1, TPDLP_DIALECT_NGINX = 2, TPDLP_DIALECT_APACHE = 3 };
enum { TPDLP_VARIANT_NONE = 0, TPDLP_VARIANT_TABLE = 1, TPDLP_VARIANT_PRE = 2, TPDLP_VARIANT_LIST = 3 };
enum { TPDLP_ORDER_NONE = 0, TPDLP_ORDER_YMD = 1, TPDLP_ORDER_DMY = 2, TPDLP_ORDER_MDY = 3, TPDLP_ORDER_AMBIGUOUS = 4 };

/* A zero field takes its default. */
typedef struct tpdlp_limits {
  int64_t max_page_bytes; /* 16777216 */
  int64_t max_entries;    /* 100000 */
  int64_t max_link_bytes; /* 8192 */
  int64_t max_name_bytes; /* 1024 */
  int32_t date_order_hint; /* 2 dmy or 3 mdy when the page leaves it open */
} tpdlp_limits;

typedef struct tpdlp_entry {
  char* name;
  int32_t is_folder;
  int64_t size;     /* -1: none */
  int64_t mtime_ms; /* -1: none */
  char* date_text;  /* the row's raw date text, or NULL */
} tpdlp_entry;

typedef struct tpdlp_result {
  int32_t dialect;
  int32_t variant;
  tpdlp_entry* entries;
  int64_t count;
  int64_t cap;
  int64_t rejected;
  int64_t skipped;
  int32_t date_order;
  int32_t date_hinted;
  char* title_path; /* NULL when the title gave none */
} tpdlp_result;

/* 0 ok, -1 not a known index, -2 page too large, -3 too many entries, -4 out
 * of memory, -5 bad arguments. The result is cleared first. */
TPFSC_API int tpdlp_parse(const char* page, size_t len, const char* page_url, const tpdlp_limits* limits,
                          tpdlp_result* out);
TPFSC_API void tpdlp_free(tpdlp_result* r);
TPFSC_API const char* tpdlp_dialect_name(int dialect);
TPFSC_API int64_t tpdlp_parse_size(const char* text, size_t len);
TPFSC_API int64_t tpdlp_parse_date(const char* text, size_t len, int order);
TPFSC_API char* tpdlp_html_decode(const char* text, size_t len, int* bad_ref);
TPFSC_API int tpdlp_resolve(const char* base, const char* ref, char* out, size_t cap);
TPFSC_API int tpdlp_child_name(const char* page_url, const char* link_url, char** name_out, int* is_folder);
TPFSC_API int tpdlp_utf8_valid(const char* bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TPFSC_H */
