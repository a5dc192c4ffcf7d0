/* NFS v3 client plug-in: read-only NFS v3 over its own RPC engine.
 *
 * The stream exports keep one process-wide session with 64 file handles; each export
 * runs under the session's lock. The folder/file backend (tpnfsc_tpffa_backend) and the
 * registry handler (tprch_get) run sessions of their own. Texts returned by the library
 * stay valid until the next export that replaces them; a failure returns "". */
#ifndef TPNFSC_H
#define TPNFSC_H

#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TPNFSC_API __attribute__((visibility("default")))

struct tpffa_backend;
struct tprch_handler;

TPNFSC_API const char* tpnfsc_version(void);
TPNFSC_API const char* tpnfsc_strerror(int code);
TPNFSC_API const char* tpnfsc_last_error(void);
TPNFSC_API int tpnfsc_last_code(void);

TPNFSC_API int tpnfsc_connect(const char* host, uint32_t uid, uint32_t gid, int timeout_ms, int reserved_port);
TPNFSC_API int tpnfsc_connect_json(const char* settings_json);
TPNFSC_API int tpnfsc_is_connected(void);
TPNFSC_API int tpnfsc_mount(const char* export_path);
TPNFSC_API const char* tpnfsc_mounted(void);
TPNFSC_API void tpnfsc_disconnect(void);

TPNFSC_API int tpnfsc_set_charset(const char* name);
TPNFSC_API int tpnfsc_set_ports(uint32_t mount_port, uint32_t nfs_port);
TPNFSC_API int tpnfsc_set_rsize(uint32_t rsize);
TPNFSC_API int tpnfsc_set_pipeline(uint32_t depth);
TPNFSC_API int tpnfsc_set_hidden_mode(uint32_t mode);
TPNFSC_API int tpnfsc_set_cache(int on);

TPNFSC_API int tpnfsc_use_sockets(void);
TPNFSC_API int tpnfsc_use_io(const quorvane_io* io);
TPNFSC_API const quorvane_io* tpnfsc_io_socket(void);

TPNFSC_API int tpnfsc_open(const char* path);
TPNFSC_API int64_t tpnfsc_size(uint32_t handle);
TPNFSC_API int32_t tpnfsc_read_at(uint32_t handle, int64_t offset, void* buffer, int32_t count);
TPNFSC_API void tpnfsc_close(uint32_t handle);

TPNFSC_API int tpnfsc_exports(void);
TPNFSC_API const char* tpnfsc_export_json(int index);
TPNFSC_API int tpnfsc_list(const char* path);
TPNFSC_API int tpnfsc_list_hidden_count(void);
TPNFSC_API int tpnfsc_list_pages(void);
TPNFSC_API int tpnfsc_list_used_plus(void);
TPNFSC_API const char* tpnfsc_item_json(int index);
TPNFSC_API const char* tpnfsc_list_json(void);
TPNFSC_API const char* tpnfsc_stat_json(const char* path);
TPNFSC_API const char* tpnfsc_readlink(const char* path);

TPNFSC_API const char* tpnfsc_fsinfo_json(void);
TPNFSC_API int tpnfsc_legacy_block_size(int rtpref, int wtpref);
TPNFSC_API const char* tpnfsc_proc_table_json(void);
TPNFSC_API int tpnfsc_proc_is_write(int program, uint32_t procedure);
TPNFSC_API uint64_t tpnfsc_rpc_count(void);
TPNFSC_API const char* tpnfsc_decode_filename(const void* bytes, int length, const char* charset);
TPNFSC_API int tpnfsc_is_hidden_name(const char* name);

TPNFSC_API int tpnfsc_use_fake(const char* tree_json);
TPNFSC_API const quorvane_io* tpnfsc_io_fake(void);
TPNFSC_API int tpnfsc_fake_set_fault(const char* name, int value);
TPNFSC_API long long tpnfsc_fake_calls(int program, int procedure);
TPNFSC_API int tpnfsc_xdr_selftest(void);

TPNFSC_API const struct tpffa_backend* tpnfsc_tpffa_backend(void);
TPNFSC_API const struct tprch_handler* tprch_get(void);

#ifdef __cplusplus
}
#endif

#endif
