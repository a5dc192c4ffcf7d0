/* WebDAV client plug-in: the source handler record (tprch_get), the process-wide
 * client, the binding of a host quorvane_io to its quorvane_http table, the
 * transport selectors and the wrappers of the in-memory fake HTTP server.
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

/* ---- the process-wide client ----------------------------------------------------
 * The application calls tpwd_set_io(io), tpwd_bind_http(io, http) and
 * tpwd_set_http(http) after loading the library and uses nothing else but
 * tpwd_version, tpwd_last_error and tprch_get. Everything below serves tools
 * and tests. Every call records its outcome; writes start disarmed. */
TPWD_API const char* tpwd_version(void);
TPWD_API const char* tpwd_strerror(int code);
TPWD_API int tpwd_set_io(const quorvane_io* io);
TPWD_API int tpwd_set_http(const quorvane_http* http);
TPWD_API int tpwd_use_fake(void);

TPWD_API int tpwd_set_server(const char* url);
TPWD_API int tpwd_set_base_path(const char* path);
TPWD_API int tpwd_set_credentials(const char* user, const char* password);
TPWD_API int tpwd_set_user_agent(const char* text);
TPWD_API int tpwd_add_header(const char* name, const char* value);
TPWD_API int tpwd_clear_headers(void);
TPWD_API int tpwd_set_propfind_mode(int mode);
TPWD_API int tpwd_arm_writes(int flag);
TPWD_API int tpwd_writes_armed(void);

/* depth 0, 1 or -1 (infinity); range ends are inclusive, at most 16 MiB. */
TPWD_API int tpwd_list(const char* path, int depth);
TPWD_API int tpwd_stat(const char* path);
TPWD_API int tpwd_download_range(const char* path, int64_t start, int64_t end);
TPWD_API int tpwd_download_to_file(const char* path, const char* local_file);
TPWD_API int tpwd_upload(const char* path, const void* data, int64_t length);
TPWD_API int tpwd_upload_range(const char* path, const void* data, int64_t length, int64_t start, int64_t end);
TPWD_API int tpwd_mkcol(const char* path);
TPWD_API int tpwd_delete(const char* path);
TPWD_API int tpwd_move(const char* from, const char* to);
TPWD_API int tpwd_copy(const char* from, const char* to);

/* Items of the last list or stat; "" or -1 for an index out of range. */
TPWD_API int tpwd_item_count(void);
TPWD_API const char* tpwd_item_href(int i);
TPWD_API const char* tpwd_item_path(int i);
TPWD_API const char* tpwd_item_display_name(int i);
TPWD_API const char* tpwd_item_content_type(int i);
TPWD_API const char* tpwd_item_etag(int i);
TPWD_API int tpwd_item_is_collection(int i);
TPWD_API int tpwd_item_is_hidden(int i);
TPWD_API int64_t tpwd_item_content_length(int i);
TPWD_API int64_t tpwd_item_last_modified(int i);
TPWD_API int64_t tpwd_item_creation_date(int i);

TPWD_API const void* tpwd_data(int64_t* length);
TPWD_API int64_t tpwd_range_total(void);
TPWD_API int tpwd_last_http_code(void);
TPWD_API const char* tpwd_last_error(void);
TPWD_API const char* tpwd_result_json(void);
TPWD_API int tpwd_warning_count(void);
TPWD_API const char* tpwd_warning(int i);

/* The handler record driven with the installed transport. */
TPWD_API int tpwd_tprch_validate(const char* settings_json, char* out, int out_size);
TPWD_API int tpwd_tprch_list(const char* settings_json, const char* path, char* out, int out_size);
TPWD_API int tpwd_tprch_stream_url(const char* settings_json, const char* entry_json, char* out, int out_size);
TPWD_API int tpwd_tprch_download(const char* settings_json, const char* arg, char* out, int out_size);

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
