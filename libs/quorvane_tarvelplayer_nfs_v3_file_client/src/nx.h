// The NFS engine: XDR records, RPC transports, file-name charsets, the protocol
// session and the in-process fake server. Plain C-style records and functions.
#ifndef NX_H
#define NX_H
#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"

// ---- record buffer and XDR -------------------------------------------------
struct nbuf {
  uint8_t* data;
  size_t length;
  size_t capacity;
  int failed;
};
void nbuf_init(nbuf* b);
void nbuf_free(nbuf* b);
int nbuf_put(nbuf* b, const void* bytes, size_t n);
int nbuf_puts(nbuf* b, const char* text);

char* nx_strndup(const char* bytes, size_t n);
char* nx_strdup(const char* text);

void xe_u32(nbuf** w, uint32_t v);
void xe_u64(nbuf** w, uint64_t v);
void xe_opaque_fixed(nbuf** w, const void* bytes, size_t n);
void xe_opaque(nbuf** w, const void* bytes, size_t n);
void xe_string(nbuf** w, const char* text);

struct xdr_reader {
  const uint8_t* data;
  size_t size;
  size_t position;
  int error;  // 0 none, 1 malformed, 2 a length above the caller's limit
};
void xd_init(xdr_reader* r, const void* bytes, size_t size);
int xd_ok(const xdr_reader* r);
uint32_t xd_u32(xdr_reader* r);
uint64_t xd_u64(xdr_reader* r);
int xd_bool(xdr_reader* r);
const uint8_t* xd_opaque_fixed(xdr_reader* r, size_t n);
const uint8_t* xd_opaque(xdr_reader* r, uint32_t* out_length, uint32_t limit);

char* nx_b64enc(const void* bytes, size_t n);
int nx_b64dec(const char* text, nbuf* out);

struct nx_proc {
  uint32_t program, version, procedure;
  const char* name;
};
extern const nx_proc nx_procs[];
extern const int nx_nprocs;
int nx_proc_allowed(uint32_t program, uint32_t version, uint32_t procedure);

// ---- charsets --------------------------------------------------------------
int nx_charset_id(const char* name);
char* nx_to_utf8(const void* bytes, size_t length, int id);
char* nx_from_utf8(const char* text, int id, size_t* out_length);
// True when the bytes are their own UTF-8 name in charset id, one that encodes back to
// them, with no control character: printable ASCII, or valid UTF-8 under UTF-8.
int nx_name_is_plain(const void* bytes, size_t length, int id);

// ---- transports ------------------------------------------------------------
struct nx_tx;
typedef int (*nx_call_fn)(nx_tx* t, const char* host, int port, int udp, int timeout_ms,
                          const uint8_t* call, size_t call_len, nbuf* reply);
typedef int (*nx_callv_fn)(nx_tx* t, const char* host, int port, int timeout_ms,
                           const uint8_t* const* calls, const size_t* lens, int count, nbuf* replies);
// post sends one call without waiting; take reads the next reply record of the posted
// calls on that connection. A transport without them is used through call alone.
typedef int (*nx_post_fn)(nx_tx* t, const char* host, int port, int timeout_ms, const uint8_t* call,
                          size_t call_len);
typedef int (*nx_take_fn)(nx_tx* t, const char* host, int port, int timeout_ms, nbuf* reply);
// Bytes of replies that take would read now without waiting (LONG_MAX when the
// receive buffer is too full to take more); -1 when the transport cannot tell (or null).
typedef long (*nx_ready_fn)(nx_tx* t, const char* host, int port);
struct nx_tx {
  void* context;
  nx_call_fn call;
  nx_callv_fn callv;
  nx_post_fn post;
  nx_take_fn take;
  nx_ready_fn ready;
  void (*reset)(nx_tx* t);
  void (*destroy)(nx_tx* t);
  int reserved_port;
  int bind_failed;
  char error[256];
};
enum { NX_TX_OK = 0, NX_TX_FAILED = -1, NX_TX_NOT_RPC = -2, NX_TX_TOO_BIG = -3, NX_TX_CREDENTIALS = -4 };
constexpr uint32_t NX_MAX_RECORD = 8388608u;

nx_tx* nx_tx_sockets();
nx_tx* nx_tx_io(const quorvane_io* table);
const quorvane_io* nx_io_socket();

// Socket helpers, also used by the tests.
int open_sock(nx_tx* t, const char* host, int port, int udp, int timeout_ms);
int64_t nx_now_ms();
int send_all(int fd, const void* bytes, size_t n, int64_t deadline);
int recv_all(int fd, void* bytes, size_t n, int64_t deadline);
// The port of the socket's bound local address (tests and diagnostics).
int nx_local_port(int fd);
// Socket of a cached TCP connection to host:port, or -1 (tests).
int nx_tx_cached_fd(nx_tx* t, const char* host, int port);

// ---- session ---------------------------------------------------------------
enum {
  NX_OK = 0, NX_ENET = -1, NX_EPROTO = -2, NX_EAUTH = -3, NX_EACCES = -4, NX_ENOENT = -5,
  NX_ESTALE = -6, NX_ENOTDIR = -7, NX_EISDIR = -8, NX_EUNSUPP = -9, NX_EINVAL = -10,
  NX_ENOTCONN = -11, NX_EPRIVPORT = -12, NX_ELIMIT = -13, NX_ENOMEM = -14, NX_ESERVER = -15,
  NX_ENOPROG = -16, NX_EUNSAFE = -17, NX_ECHARSET = -18
};
enum : uint32_t { NX_PMAP = 100000, NX_MOUNT = 100005, NX_NFS = 100003 };
enum : uint32_t {
  NFS3_GETATTR = 1, NFS3_LOOKUP = 3, NFS3_READLINK = 5, NFS3_READ = 6, NFS3_READDIR = 16,
  NFS3_READDIRPLUS = 17, NFS3_FSINFO = 19
};

struct nx_fh {
  uint8_t bytes[64];
  uint32_t length;
};
struct nx_fattr {
  uint32_t type, mode, nlink, uid, gid;
  uint64_t size, used, fsid, fileid;
  uint32_t atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns;
};
struct nx_cache_entry {
  char* key;
  nx_fh fh;
  nx_fattr attr;
};
struct nx_export {
  char* path;
  char** groups;
  int group_count;
};

struct nx_stream;
struct nx_sess {
  nx_tx* tx;
  int owns_tx;
  char host[256];
  uint32_t uid;
  uint32_t gid;
  int timeout_ms;
  int reserved_port;
  int charset;
  int use_cache;
  int mount_port;
  int nfs_port;
  int mount_port_cfg;
  int nfs_port_cfg;
  int connected;
  int mounted;
  char* export_path;
  nx_fh root;
  uint32_t rtmax, rtpref, rtmult, wtmax, wtpref, dtpref;
  uint64_t maxfilesize;
  uint32_t properties;
  int fsinfo_valid;
  int rsize;
  int pipeline;
  int hidden_mode;
  uint32_t xid;
  uint64_t rpc_count;
  char machine_name[64];
  int jukebox_retries;
  int no_readdirplus;
  nx_cache_entry* cache;
  int cache_count;
  int last_code;
  char last_error[512];
  // MOUNT goes over UDP (the portmapper knew it only there); per session.
  int mount_udp;
  // Base of the busy-retry sleeps in ms (50); tests shorten it.
  int jukebox_base_ms;
  // Call and reply records of pipelined READs, kept between reads so their storage
  // is not allocated and faulted in again for every batch.
  nbuf read_calls[32];
  nbuf read_replies[32];
  // The stream whose READs are posted and not all taken: its replies come first on the
  // NFS connection, so every other call takes them before using it.
  nx_stream* posting;
};

void nx_sess_init(nx_sess* s);
void nx_sess_free(nx_sess* s);
void cache_clear(nx_sess* s);
int nx_fail(nx_sess* s, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
int nx_code_from_mntstat(uint32_t status);
const char* nx_nfsstat_name(uint32_t status);
int nx_code_from_nfsstat(uint32_t status);

int nx_connect(nx_sess* s, const char* host, uint32_t uid, uint32_t gid, int timeout_ms, int reserved_port);
int nx_exports(nx_sess* s, nx_export** out, int* out_count);
void nx_exports_free(nx_export* list, int count);
int nx_mount(nx_sess* s, const char* export_path);
void nx_umount(nx_sess* s);
int nx_fsinfo(nx_sess* s);
uint32_t nx_rsize(const nx_sess* s);
int nx_resolve(nx_sess* s, const char* path, nx_fh* out_fh, nx_fattr* out_attr);
int nx_readlink(nx_sess* s, const char* path, char** out_target);
int nx_hidden_name(const char* name);
const char* nx_kind(uint32_t type);
uint64_t nx_mtime_ms(const nx_fattr* a);

// Internal steps shared with listing and reading.
int build_call(nx_sess* s, nbuf* record, uint32_t program, uint32_t procedure, const nbuf* args,
               uint32_t* out_xid);
int nx_tx_code(nx_sess* s, int rc);
int rpc(nx_sess* s, uint32_t program, uint32_t procedure, int port, int udp, const nbuf* args,
        nbuf* reply, xdr_reader* reader);
int check_reply(nx_sess* s, const nbuf* reply, uint32_t xid, xdr_reader* reader);
int nfs_rpc(nx_sess* s, uint32_t procedure, const nbuf* args, nbuf* reply, xdr_reader* reader,
            uint32_t* out_status);
// One NFS call posted ahead of its reply (0), or 1 when the transport cannot post it;
// nfs_take reads that reply like nfs_rpc, 1 when it is lost or busy and the call is to
// be made again.
int nfs_post(nx_sess* s, uint32_t procedure, const nbuf* args, uint32_t* out_xid);
int nfs_take(nx_sess* s, uint32_t xid, nbuf* reply, xdr_reader* reader, uint32_t* out_status);
int getport(nx_sess* s, uint32_t program, uint32_t protocol, int* out_port);
int lookup_raw(nx_sess* s, const nx_fh* dir, const void* name, size_t name_len, nx_fh* out_fh,
               nx_fattr* out_attr);
int getattr(nx_sess* s, const nx_fh* fh, nx_fattr* out_attr);
int dec_fattr(xdr_reader* r, nx_fattr* a);
int dec_fh(xdr_reader* r, nx_fh* fh);
int dec_post_attr(xdr_reader* r, nx_fattr* a);
int limit_or_proto(nx_sess* s, const xdr_reader* r, const char* op);
void nx_sleep_ms(int ms);

// ---- listing and reading ---------------------------------------------------
struct nx_entry {
  char* name;      // UTF-8
  char* raw;       // the server's bytes, NUL-terminated (name itself when they are equal)
  size_t raw_len;
  int has_attr;
  nx_fattr attr;
  int has_fh;
  nx_fh fh;
  int hidden;
};
// One decoded directory entry, its name pointing into the reply.
struct nx_dirent_raw {
  uint64_t fileid, cookie;
  const uint8_t* name;
  uint32_t name_len;
  int has_attr;
  nx_fattr attr;
  int has_fh;
  nx_fh fh;
};
// Decodes the body of a READDIR/READDIRPLUS reply after its status word. Calls each(ctx,
// entry) per entry (a nonzero answer stops with that code); 0, or -1 with the reader in
// error (error 2: a length above a decode limit).
typedef int (*nx_dirent_fn)(void* ctx, const nx_dirent_raw* e);
int nx_dec_dirpage(xdr_reader* r, uint32_t status, int plus, uint8_t verf_out[8], int* out_eof,
                   int* out_entries, nx_dirent_fn each, void* ctx);
// Decodes a READ reply after its status word: attributes, then on status 0 count, eof, data
// (left unread, *out_data none, when its length differs from the count).
int nx_dec_read(xdr_reader* r, uint32_t status, uint32_t* out_count, int* out_eof, const uint8_t** out_data,
                uint32_t* out_len);

int nx_list(nx_sess* s, const char* path, nx_entry** out, int* out_count, int* out_pages, int* out_plus);
void nx_entries_free(nx_entry* entries, int count);
void nx_entry_names_free(nx_entry* e);  // name and raw, one block when they are the same
int by_name(const void* a, const void* b);
int64_t nx_read(nx_sess* s, const nx_fh* handle, uint64_t file_size, uint64_t offset, void* buffer,
                uint32_t length, const char* path, nx_fh* out_new);

// ---- streamed reads ---------------------------------------------------------
// A sequential reader's read-ahead: a read's own READs and those asked ahead of it, up
// to `pipeline` in flight on the NFS connection, refilled as soon as one is used up, the
// caller's bytes copied straight from the reply records. Anything but a whole clean reply (an error status,
// busy, stale, short or empty data, a lost connection) drops the window and leaves that
// read to nx_read and its retries.
constexpr int NX_STREAM_MAX = 32;
struct nx_stream_slot {
  uint64_t offset;
  uint32_t count;
  uint32_t xid;
  int state;  // NX_SLOT_*
  nbuf call;
  nbuf reply;
  const uint8_t* data;  // count bytes inside reply once received
};
enum { NX_SLOT_POSTED = 1, NX_SLOT_READY = 2, NX_SLOT_FAILED = 3 };
struct nx_stream {
  nx_fh fh;
  uint64_t size;
  uint64_t next;  // offset of the next READ to send
  int first, count, posted;
  // Bytes asked ahead of the reader, following it (see follow in nx_stream.cpp); calm
  // counts READs in a row whose replies had arrived before the reader needed them,
  // judged the offset up to which READs have been judged so.
  uint64_t window;
  int calm;
  uint64_t judged;
  nbuf spare;
  nx_stream_slot slot[NX_STREAM_MAX];
};
void nx_stream_init(nx_stream* st);
// Whether the window covers offset (from its first slot to the next READ to send).
int nx_stream_holds(const nx_stream* st, uint64_t offset);
int64_t nx_stream_read(nx_sess* s, nx_stream* st, const nx_fh* handle, uint64_t file_size, uint64_t offset,
                       void* buffer, uint32_t length, const char* path, nx_fh* out_new);
// Empties the window, first taking its posted replies off the connection.
void nx_stream_drop(nx_sess* s, nx_stream* st);
// Empties the window without touching the connection; posted replies close it.
void nx_stream_forget(nx_sess* s, nx_stream* st);
void nx_stream_free(nx_sess* s, nx_stream* st);
// Takes the posted replies of s->posting into their slots, so the connection is free.
void nx_stream_settle(nx_sess* s);

// ---- fake server -----------------------------------------------------------
int nx_fake_load(const char* json);
int nx_fake_fault(const char* name, long long value);
long long nx_fake_count(uint32_t program, uint32_t procedure);
int nx_fake_handle(int port, const uint8_t* call, size_t length, nbuf* reply);
nx_tx* nx_tx_fake();
const quorvane_io* nx_io_fake();

#endif
