/* SFTP v3 client plug-in: the stream session functions, listing and path queries, the
 * in-process test server, the source handler and the folder backend. */
#ifndef TPSFTPC_H
#define TPSFTPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TPSFTPC_API __attribute__((visibility("default")))

struct tprch_handler;
struct tpffa_backend;

TPSFTPC_API const char* tpsftpc_version(void);
TPSFTPC_API int tpsftpc_use_ssh(void);
TPSFTPC_API int tpsftpc_use_fake(const char* tree_json);
TPSFTPC_API int tpsftpc_fake_set_fault(const char* name, int value);
TPSFTPC_API int64_t tpsftpc_fake_calls(int type);
TPSFTPC_API int tpsftpc_connect(const char* host, int port, const char* user, const char* password,
                                const char* pin, const char* private_key, int timeout_ms);
TPSFTPC_API int tpsftpc_connect_json(const char* settings_json);
TPSFTPC_API int tpsftpc_reconnect(void);
TPSFTPC_API void tpsftpc_disconnect(void);
/* From any thread, without waiting: with on set, every wait of the stream session ends at once,
   so the call in progress fails and so does each one after it until tpsftpc_cancel(0). */
TPSFTPC_API void tpsftpc_cancel(int on);
TPSFTPC_API int tpsftpc_is_connected(void);
TPSFTPC_API const char* tpsftpc_host_fingerprint(void);
TPSFTPC_API const char* tpsftpc_negotiated(void);
TPSFTPC_API int tpsftpc_open(const char* path);
TPSFTPC_API int64_t tpsftpc_size(int handle);
TPSFTPC_API int tpsftpc_read_at(int handle, int64_t offset, void* buf, int n);
TPSFTPC_API void tpsftpc_close(int handle);
TPSFTPC_API int tpsftpc_set_pipeline(int depth);
TPSFTPC_API int tpsftpc_pipeline_depth(void);
TPSFTPC_API int64_t tpsftpc_frame_count(void);
TPSFTPC_API int64_t tpsftpc_read_file(const char* path, void* buf, int cap, char* digest, int digest_cap);
TPSFTPC_API int tpsftpc_is_hidden_name(const char* name);
TPSFTPC_API int tpsftpc_split_path(const char* path, char* out, int cap);
TPSFTPC_API const char* tpsftpc_last_error(void);
TPSFTPC_API int tpsftpc_last_code(void);
TPSFTPC_API uint32_t tpsftpc_last_status(void);
TPSFTPC_API const char* tpsftpc_strerror(int code);
TPSFTPC_API const char* tpsftpc_status_name(uint32_t status);
TPSFTPC_API const char* tpsftpc_session_json(void);
TPSFTPC_API int tpsftpc_selftest(void);

TPSFTPC_API int tpsftpc_list(const char* path);
TPSFTPC_API const char* tpsftpc_list_json(void);
TPSFTPC_API int tpsftpc_list_count(void);
TPSFTPC_API int tpsftpc_list_hidden_count(void);
TPSFTPC_API const char* tpsftpc_item_json(int index);
TPSFTPC_API int tpsftpc_stat(const char* path, char* out, int cap);
TPSFTPC_API int tpsftpc_realpath(const char* path, char* out, int cap);
TPSFTPC_API int tpsftpc_readlink(const char* path, char* out, int cap);

TPSFTPC_API const struct tprch_handler* tprch_get(void);
TPSFTPC_API const struct tprch_handler* tpsftpc_tprch_handler(void);
TPSFTPC_API const struct tpffa_backend* tpsftpc_tpffa_backend(void);

#ifdef __cplusplus
}
#endif
#endif
