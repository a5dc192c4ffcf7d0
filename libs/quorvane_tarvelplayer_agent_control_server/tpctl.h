/* Agent control server: an HTTP/1.1 server with REST routes under "/api/v1" and a
 * JSON-RPC 2.0 tool endpoint at "/mcp", through which an automation agent pairs with
 * the player and drives it through a table of backend operations.
 *
 * Every function may be called from any thread. Codes: 0 ok, negative TPCTL_E*. */
#ifndef TPCTL_H
#define TPCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TPCTL_API __attribute__((visibility("default")))
#else
#define TPCTL_API
#endif

enum {
  TPCTL_OK = 0,
  TPCTL_EINVAL = -1,
  TPCTL_ENOMEM = -2,
  TPCTL_EBIND = -3,
  TPCTL_ESTATE = -4,
  TPCTL_EAUTH = -5,
  TPCTL_ERATE = -6,
  TPCTL_EREADONLY = -7,
  TPCTL_ENOTIMPL = -8,
  TPCTL_EBACKEND = -9,
  TPCTL_EINTERNAL = -10,
  TPCTL_ENOTFOUND = -11,
  TPCTL_EBADREQ = -12,
  TPCTL_ECONFLICT = -13,  /* not in the player's present state (nothing is open): 409 */
  TPCTL_EUNPLAYABLE = -14, /* the media could not be opened or read: 422 */
  TPCTL_EUPSTREAM = -15    /* a service the operation asked (a server, a provider) failed: 502 */
};

#define TPCTL_CONFIG_SIZE 104u
#define TPCTL_BACKEND_SIZE 272u
#define TPCTL_BACKEND_ABI 1u

typedef struct tpctl_server tpctl_server;

typedef struct tpctl_config {
  uint32_t struct_size;            /* TPCTL_CONFIG_SIZE */
  const char* bind_host;           /* IPv4 address; NULL/"" = "127.0.0.1"; "localhost" = 127.0.0.1 */
  uint32_t port;                   /* 0 = chosen by the system */
  uint32_t enable_mcp;
  uint32_t read_only;
  int32_t require_auth;            /* 1 always, 0 never, -1 when the bind host is not loopback */
  uint32_t allow_unauth_lan;
  const char* server_name;         /* NULL/"" = "tarvel-player-2027" */
  const char* product_version;     /* NULL/"" = "1.0.0" */
  const char* static_bearer_token; /* NULL/"" = none */
  uint32_t max_body_bytes;         /* 0 = 1 MiB, at most 16 MiB */
  uint32_t io_timeout_ms;          /* 0 = 10000 */
  /* Browser origins allowed to call the server, separated by commas or blanks
   * (e.g. "http://localhost:5173"). NULL/"" = none: requests carrying an Origin
   * header are refused and no CORS headers are sent. */
  const char* allowed_origins;
  uint8_t reserved[24];
} tpctl_config;

/* Every operation returns 0 or a negative code. It may store a malloc'd reply in
 * *reply (a NUL-terminated JSON text, raw PNG bytes for the two captures) and its
 * length in *reply_len; the server then owns the buffer and releases it through
 * free_buf, also when the operation failed. A JSON reply of length 0 is measured up
 * to its NUL. Text arguments are NUL-terminated UTF-8, valid during the call only. */
typedef struct tpctl_backend {
  uint32_t struct_size; /* TPCTL_BACKEND_SIZE */
  uint32_t abi_version; /* TPCTL_BACKEND_ABI */
  void* user_data;
  void (*free_buf)(void* user_data, void* buffer); /* NULL: free() */

  int (*get_state)(void* ud, char** reply, size_t* reply_len);
  int (*open_media)(void* ud, const char* url, const char* options_json, char** reply, size_t* reply_len);
  int (*set_playing)(void* ud, int mode, char** reply, size_t* reply_len); /* 1 play, 0 pause, 2 toggle */
  int (*seek)(void* ud, double seconds, int accurate, char** reply, size_t* reply_len);
  int (*set_rate)(void* ud, double rate, char** reply, size_t* reply_len);
  int (*set_volume)(void* ud, int volume, int muted, char** reply, size_t* reply_len); /* -1 = unchanged */
  int (*get_tracks)(void* ud, char** reply, size_t* reply_len);
  int (*select_track)(void* ud, const char* kind, int index, char** reply, size_t* reply_len);
  int (*get_chapters)(void* ud, char** reply, size_t* reply_len);
  int (*jump_chapter)(void* ud, int index, char** reply, size_t* reply_len);
  int (*sub_search)(void* ud, const char* args_json, char** reply, size_t* reply_len);
  int (*sub_load)(void* ud, const char* path, char** reply, size_t* reply_len);
  int (*sub_set_delay)(void* ud, int delay_ms, char** reply, size_t* reply_len);
  int (*get_home)(void* ud, char** reply, size_t* reply_len);
  int (*get_sources)(void* ud, char** reply, size_t* reply_len);
  int (*browse)(void* ud, const char* source, const char* path, char** reply, size_t* reply_len);
  int (*tpl_render)(void* ud, const char* name, int page, char** reply, size_t* reply_len);
  int (*tpl_click)(void* ud, const char* path, const char* value_json, char** reply, size_t* reply_len);
  int (*menu_invoke)(void* ud, const char* handler, const char* args_json, char** reply, size_t* reply_len);
  int (*capture_frame_png)(void* ud, char** reply, size_t* reply_len);
  int (*capture_ui_png)(void* ud, char** reply, size_t* reply_len);
  int (*get_logs)(void* ud, int limit, char** reply, size_t* reply_len);
  int (*custom_action)(void* ud, const char* name, const char* args_json, char** reply, size_t* reply_len);

  void* reserved[8];
} tpctl_backend;

TPCTL_API const char* tpctl_version(void);
TPCTL_API int tpctl_abi_version(void);
TPCTL_API void tpctl_config_init(tpctl_config* config);

TPCTL_API tpctl_server* tpctl_create(void);
TPCTL_API void tpctl_destroy(tpctl_server* server);
TPCTL_API int tpctl_set_config(tpctl_server* server, const tpctl_config* config);
TPCTL_API int tpctl_set_config_json(tpctl_server* server, const char* json_text);
/* Refused with TPCTL_ESTATE while the server runs. */
TPCTL_API int tpctl_set_backend(tpctl_server* server, const tpctl_backend* table);
TPCTL_API int tpctl_install_fake_backend(tpctl_server* server);

TPCTL_API int tpctl_start(tpctl_server* server);
TPCTL_API int tpctl_stop(tpctl_server* server);
TPCTL_API int tpctl_is_running(tpctl_server* server);
TPCTL_API int tpctl_bound_port(tpctl_server* server);
/* Owned by the server; valid until the next call on that server. */
TPCTL_API const char* tpctl_status_json(tpctl_server* server);

TPCTL_API int tpctl_pair_begin(tpctl_server* server, char* code_buffer, size_t capacity, int ttl_seconds);
TPCTL_API int tpctl_pair_verify(tpctl_server* server, const char* code, const char* client_label,
                                char* token_buffer, size_t capacity);
TPCTL_API int tpctl_add_token(tpctl_server* server, const char* token, const char* label, int read_only);
TPCTL_API int tpctl_revoke_tokens(tpctl_server* server);
TPCTL_API int tpctl_active_token_count(tpctl_server* server);
TPCTL_API void tpctl_set_clock(tpctl_server* server, int64_t (*now_ms)(void* user), void* user);

/* Handles one raw request in the calling thread; the response comes back in a
 * malloc'd buffer released with tpctl_free. */
TPCTL_API int tpctl_dispatch_http(tpctl_server* server, const char* request, size_t length,
                                  char** response_out, size_t* response_length_out);
TPCTL_API void tpctl_free(void* pointer);

/* The calling thread's copy of the server's last error (the thread's own last error
 * for NULL); "" when nothing failed. */
TPCTL_API const char* tpctl_last_error(tpctl_server* server);
TPCTL_API int tpctl_last_error_code(tpctl_server* server);
TPCTL_API const char* tpctl_strerror(int code);
TPCTL_API int tpctl_selftest(void);

#ifdef __cplusplus
}
#endif

#endif
