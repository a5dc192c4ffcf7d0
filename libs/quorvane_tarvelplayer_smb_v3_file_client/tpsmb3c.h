/* SMB 2/3 read-only file client, loaded by the application at run time.
 *
 * Codes: 0 ok, -1 network, -2 protocol, -3 authentication, -4 not found, -5 no session,
 * -6 invalid argument, -7 limit exceeded, -8 unsupported, -9 buffer too small,
 * -10 end of file, -11 out of memory. A failing call sets the calling thread's error
 * text (tpsmb3c_last_error). Returned texts are owned by the library; those of
 * tpsmb3c_item_json and tpsmb3c_session_json stay valid until the calling thread's
 * next call of either.
 *
 * These functions work on one session, the one the application streams from; every
 * call holds that session's lock, so calls from several threads are serialised.
 */
#ifndef TPSMB3C_H
#define TPSMB3C_H

#include "src/tp3c_names.h"

#include <quorvane_transport.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TPSMB3C_API __attribute__((visibility("default")))
#else
#define TPSMB3C_API
#endif

TPSMB3C_API const char *tpsmb3c_version(void);
TPSMB3C_API const char *tpsmb3c_strerror(int code);
TPSMB3C_API const char *tpsmb3c_last_error(void);
TPSMB3C_API int tpsmb3c_last_code(void);
TPSMB3C_API uint32_t tpsmb3c_last_ntstatus(void);
TPSMB3C_API const char *tpsmb3c_ntstatus_name(uint32_t status);

TPSMB3C_API int tpsmb3c_use_sockets(void);
TPSMB3C_API int tpsmb3c_use_io(const quorvane_io *io);
TPSMB3C_API const quorvane_io *tpsmb3c_io_socket(void);

TPSMB3C_API int tpsmb3c_connect(const char *host, int port, const char *domain, const char *user,
                                const char *password);
TPSMB3C_API int tpsmb3c_connect_json(const char *settings);
TPSMB3C_API void tpsmb3c_disconnect(void);
/* From any thread, without waiting: with on set, every wait of the stream connection ends at
   once, so the call in progress fails and so does each one after it until tpsmb3c_cancel(0). */
TPSMB3C_API void tpsmb3c_cancel(int on);

TPSMB3C_API int tpsmb3c_shares(void);
TPSMB3C_API const char *tpsmb3c_share_name(int index);
TPSMB3C_API int tpsmb3c_split_path(const char *path, char *share_out, int share_cap, char *rest_out,
                                   int rest_cap);
TPSMB3C_API int tpsmb3c_list(const char *share_path, const char *sub_path);
TPSMB3C_API const char *tpsmb3c_list_json(void);
TPSMB3C_API const char *tpsmb3c_item_json(int index);
TPSMB3C_API int tpsmb3c_list_hidden_count(void);
TPSMB3C_API int tpsmb3c_is_hidden_name(const char *name);

TPSMB3C_API int tpsmb3c_open(const char *share_path, const char *file_path);
TPSMB3C_API int64_t tpsmb3c_size(int handle);
TPSMB3C_API int64_t tpsmb3c_read_at(int handle, int64_t offset, void *buffer, int64_t n);
TPSMB3C_API int tpsmb3c_close(int handle);

TPSMB3C_API uint64_t tpsmb3c_frame_count(void);
TPSMB3C_API int tpsmb3c_selftest(void);
TPSMB3C_API const char *tpsmb3c_session_json(void);

/* The in-process test server: loads a tree and sends every new session to the host
 * "fake"; fault switches by name; requests seen per command code 0..18. */
TPSMB3C_API int tpsmb3c_use_fake(const char *tree_json);
TPSMB3C_API int tpsmb3c_fake_set_fault(const char *name, int value);
TPSMB3C_API int tpsmb3c_fake_calls(int command);
/* A transport table whose smbrpc:// posts reach the test server. */
TPSMB3C_API const quorvane_io *tpsmb3c_io_fake(void);

/* The source handler record and the folder backend descriptor. Handler calls each use a
 * session of their own; the backend keeps one from open to close. */
struct tprch_handler;
struct tpffa_backend;
TPSMB3C_API const struct tprch_handler *tprch_get(void);
TPSMB3C_API const struct tprch_handler *tpsmb3c_tprch_handler(void);
TPSMB3C_API const struct tpffa_backend *tpsmb3c_tpffa_backend(void);

#ifdef __cplusplus
}
#endif

#endif
