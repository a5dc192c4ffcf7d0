/* TPMS v3 client: lists and streams files of a TPMS media server over one TCP
 * connection.
 *
 * The library holds one process-wide connection, one open file and one item list;
 * no function takes a handle. Every exchange runs under the library's lock, so the
 * functions may be called from several threads. The texts of tpms3c_item_json,
 * tpms3c_subtitles and tpms3c_handshake_raw are the calling thread's own copies: each
 * stays valid until that thread's next call of the same function, whatever other
 * threads do. Any failed exchange closes the connection: connect again to continue.
 * The time-out bounds each whole exchange, however slowly the server answers, and
 * bytes waiting before a request (an answer too long, or one never asked for) end the
 * connection with TPMS3C_E_PROTOCOL. */
#ifndef TPMS3C_H
#define TPMS3C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TPMS3C_API __attribute__((visibility("default")))

enum {
  TPMS3C_OK = 0,
  TPMS3C_E_ARG = -1,
  TPMS3C_E_STATE = -2,
  TPMS3C_E_TRANSPORT = -3,
  TPMS3C_E_NO_FILE = -4,
  TPMS3C_E_OOM = -5,
  TPMS3C_E_REGISTER = -6,
  TPMS3C_E_PROTOCOL = -7
};

/* Dialect ids after the handshake. */
enum { TPMS3C_DIALECT_NONE = 0, TPMS3C_DIALECT_CORE = 1, TPMS3C_DIALECT_CLI = 2, TPMS3C_DIALECT_STORE = 3,
       TPMS3C_DIALECT_UNKNOWN = 4 };

#define TPMS3C_DEFAULT_PORT 3320

TPMS3C_API const char* tpms3c_version(void);
TPMS3C_API int32_t tpms3c_last_code(void);
TPMS3C_API const char* tpms3c_last_error(void);
/* Keys "timeout_ms", "max_string", "max_read", "auto_open"; a NULL value restores the default. */
TPMS3C_API int32_t tpms3c_config(const char* key, const char* value);

/* Returns the dialect id (1..4) or a negative code. timeout_ms <= 0 keeps the configured one. */
TPMS3C_API int32_t tpms3c_connect(const char* host, int32_t port, int32_t timeout_ms);
TPMS3C_API void tpms3c_disconnect(void);
TPMS3C_API int32_t tpms3c_is_connected(void);
TPMS3C_API int32_t tpms3c_dialect(void);
TPMS3C_API const char* tpms3c_server_info_json(void);
TPMS3C_API const char* tpms3c_handshake_raw(void);

/* Listings: the number of items, or a negative code; each replaces the item list. */
TPMS3C_API int32_t tpms3c_folders(void);
TPMS3C_API int32_t tpms3c_subfolders(const char* full_name);
TPMS3C_API int32_t tpms3c_open_folder(const char* folder_id);
TPMS3C_API int32_t tpms3c_files(void);
TPMS3C_API int32_t tpms3c_item_count(void);
TPMS3C_API const char* tpms3c_item_json(int32_t index);

/* The stream exports. */
TPMS3C_API int32_t tpms3c_open(const char* file_json);
TPMS3C_API int64_t tpms3c_size(void);
TPMS3C_API int64_t tpms3c_position(void);
TPMS3C_API int32_t tpms3c_read_at(int64_t offset, uint8_t* buf, int32_t count);
TPMS3C_API const char* tpms3c_subtitles(const char* file_json);
TPMS3C_API void tpms3c_close(void);

/* A byte queue standing in for the socket, for tests. */
TPMS3C_API int32_t tpms3c_use_fake(void);
TPMS3C_API int32_t tpms3c_use_real(void);
TPMS3C_API int32_t tpms3c_fake_server_bytes(const uint8_t* bytes, int32_t count);
TPMS3C_API int32_t tpms3c_fake_client_bytes(uint8_t* buf, int32_t cap);
TPMS3C_API void tpms3c_fake_reset(void);
TPMS3C_API int32_t tpms3c_fake_fail_after(int32_t n);

/* The handler record for the runtime-config handler registry (a tprch_handler). */
struct tprch_handler;
TPMS3C_API const struct tprch_handler* tprch_get(void);
TPMS3C_API const struct tprch_handler* tpms3c_tprch(void);

#ifdef __cplusplus
}
#endif

#endif /* TPMS3C_H */
