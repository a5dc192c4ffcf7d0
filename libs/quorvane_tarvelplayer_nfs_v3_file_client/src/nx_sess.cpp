// The NFS protocol session: ONC RPC calls to the portmapper, MOUNT v3 and read-only
// NFS v3, reply checks, status mapping, path resolution and the lookup cache.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nx.h"

namespace {

// Speaks the client side of read-only NFS v3: it finds the server's ports, mounts an export and
// turns paths into file handles. A call is encoded by build_call, sent through the transport in
// s->tx and examined by check_reply, which leaves the reader at the results; rpc joins these
// steps, and nfs_rpc adds the NFS status and the retries for a busy server. nx_connect has to
// succeed before nx_exports or nx_mount, and nx_mount before nx_resolve. The session holds the
// ports, the root handle, the lookup cache and the last error, which nx_fail records.
constexpr uint32_t kFhMax = 64;
constexpr uint32_t kExportNameMax = 4096;
constexpr uint32_t kLinkMax = 4096;
constexpr uint32_t kVerfMax = 400;
constexpr int kCacheMax = 4096;
constexpr uint32_t kJukebox = 10008;

// Ties an nbuf to a scope, so the many early returns below need no cleanup. w exists because the
// xe_ writers want the address of a pointer.
struct Buf {
  nbuf b;
  nbuf* w;
  Buf() {
    nbuf_init(&b);
    w = &b;
  }
  ~Buf() { nbuf_free(&b); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
};

}  // namespace

// Overwrites the struct without freeing anything, so it suits a new session or one that
// nx_sess_free has emptied.
void nx_sess_init(nx_sess* s) {
  memset(s, 0, sizeof *s);
  s->timeout_ms = 60000;
  s->reserved_port = 1;
  s->pipeline = 8;
  s->hidden_mode = 1;
  // Seeded from the clock so that separate runs start from different XIDs; build_call adds one per
  // call.
  s->xid = uint32_t(uint64_t(time(nullptr)) * 0x9E3779B1u);
  s->jukebox_retries = 5;
  s->jukebox_base_ms = 50;
}

// Must run whenever cached handles may no longer hold: keys are paths below the mounted export, so
// another export or server would give the same key another file.
void cache_clear(nx_sess* s) {
  for (int i = 0; i < s->cache_count; ++i) free(s->cache[i].key);
  free(s->cache);
  s->cache = nullptr;
  s->cache_count = 0;
}

void nx_sess_free(nx_sess* s) {
  cache_clear(s);
  for (int i = 0; i < 32; ++i) {
    nbuf_free(&s->read_calls[i]);
    nbuf_free(&s->read_replies[i]);
  }
  free(s->export_path);
  s->export_path = nullptr;
  s->posting = nullptr;
  // A transport the session doesn't own is merely forgotten; its owner destroys it.
  if (s->owns_tx && s->tx && s->tx->destroy) s->tx->destroy(s->tx);
  s->tx = nullptr;
}

// Returns the code it was given, so a caller can record the reason and return in one statement.
// Text longer than last_error is cut off.
int nx_fail(nx_sess* s, int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(s->last_error, sizeof s->last_error, format, ap);
  va_end(ap);
  s->last_code = code;
  return code;
}

// A reply that does not decode leaves the stream in doubt: its connections are closed,
// so the next call starts on a fresh one.
static int bad_reply(nx_sess* s, int code) {
  if (s->tx && s->tx->reset) s->tx->reset(s->tx);
  return code;
}

int nx_code_from_mntstat(uint32_t st) {
  switch (st) {
    case 0: return 0;
    case 1: case 13: return NX_EACCES;
    case 2: case 19: return NX_ENOENT;
    case 20: return NX_ENOTDIR;
    case 10004: return NX_EUNSUPP;
    default: return NX_ESERVER;
  }
}

const char* nx_nfsstat_name(uint32_t st) {
  switch (st) {
    // The refusals a user meets say what they mean; the status stays in brackets.
    case 1: return "permission denied (NFS3ERR_PERM)";
    case 2: return "NFS3ERR_NOENT";
    case 5: return "NFS3ERR_IO";
    case 13: return "permission denied (NFS3ERR_ACCES)";
    case 20: return "NFS3ERR_NOTDIR";
    case 21: return "NFS3ERR_ISDIR";
    case 22: return "NFS3ERR_INVAL";
    case 63: return "NFS3ERR_NAMETOOLONG";
    case 70: return "NFS3ERR_STALE";
    case 10001: return "NFS3ERR_BADHANDLE";
    case 10003: return "NFS3ERR_BAD_COOKIE";
    case 10004: return "NFS3ERR_NOTSUPP";
    case 10005: return "NFS3ERR_TOOSMALL";
    case 10006: return "NFS3ERR_SERVERFAULT";
    case 10008: return "NFS3ERR_JUKEBOX";
    default: return "nfsstat3";
  }
}

// Callers act on some of these groups: NX_ESTALE makes nx_list and nx_read resolve the path again,
// and NX_EUNSUPP makes nx_list fall back to READDIR. The busy status 10008 would come out as
// NX_ESERVER, but the call paths handle it before mapping.
int nx_code_from_nfsstat(uint32_t st) {
  switch (st) {
    case 0: return 0;
    case 1: case 13: return NX_EACCES;
    case 2: case 6: case 19: return NX_ENOENT;
    case 20: return NX_ENOTDIR;
    case 21: return NX_EISDIR;
    case 22: case 63: case 10003: case 10005: return NX_EPROTO;
    case 70: case 10001: return NX_ESTALE;
    case 10004: return NX_EUNSUPP;
    default: return NX_ESERVER;
  }
}

int nx_hidden_name(const char* name) {
  return name && (name[0] == '$' || name[0] == '.' || name[0] == '@');
}

const char* nx_kind(uint32_t type) {
  static const char* const k[] = {"file", "folder", "block", "char", "symlink", "socket", "fifo"};
  // Types count from 1 and the table from 0, so type 2 picks k[1], "folder". The range test comes
  // first, which keeps 0 from wrapping to a huge index.
  return type >= 1 && type <= 7 ? k[type - 1] : "unknown";
}

// Widened before multiplying, because seconds times 1000 exceeds 32 bits: 1700000000 s and
// 250000000 ns give 1700000000250.
uint64_t nx_mtime_ms(const nx_fattr* a) { return uint64_t(a->mtime_s) * 1000 + a->mtime_ns / 1000000; }

// ---- calls -----------------------------------------------------------------

int build_call(nx_sess* s, nbuf* record, uint32_t program, uint32_t procedure, const nbuf* args,
               uint32_t* out_xid) {
  uint32_t version = program == NX_PMAP ? 2 : 3;
  // The gate for outgoing calls: rpc, nfs_post and nx_read all encode through here, so a procedure
  // outside the table is refused before a byte is written.
  if (!nx_proc_allowed(program, version, procedure))
    return nx_fail(s, NX_EUNSUPP, "procedure %u/%u not in the read-only table", program, procedure);
  record->length = 0;
  uint32_t xid = ++s->xid;
  nbuf* w = record;
  // The header order is fixed by ONC RPC: XID, message type 0 for a call, RPC version 2, then
  // program, version and procedure.
  xe_u32(&w, xid);
  xe_u32(&w, 0);
  xe_u32(&w, 2);
  xe_u32(&w, program);
  xe_u32(&w, version);
  xe_u32(&w, procedure);
  if (program == NX_PMAP) {
    // The portmapper is asked without credentials: flavor 0 (AUTH_NONE) with an empty body.
    xe_u32(&w, 0);
    xe_u32(&w, 0);
  } else {
    // AUTH_SYS credential. It is built in a buffer of its own because its byte length has to go on
    // the wire ahead of it.
    Buf cred;
    xe_u32(&cred.w, uint32_t(time(nullptr)));
    xe_string(&cred.w, s->machine_name);
    xe_u32(&cred.w, s->uid);
    xe_u32(&cred.w, s->gid);
    // A supplementary group list with one member, the primary gid again.
    xe_u32(&cred.w, 1);
    xe_u32(&cred.w, s->gid);
    if (cred.b.failed) record->failed = 1;
    xe_u32(&w, 1);
    xe_opaque(&w, cred.b.data, cred.b.length);
  }
  xe_u32(&w, 0);
  xe_u32(&w, 0);
  if (args && args->length) nbuf_put(record, args->data, args->length);
  // One test is enough for all the writes above, because a failed write stays marked in the
  // buffer, and a failed credential was passed on to it.
  if (record->failed) return nx_fail(s, NX_ENOMEM, "out of memory");
  if (out_xid) *out_xid = xid;
  return 0;
}

// Any other nonzero code counts as a network failure, NX_ENET, which is the one that makes getport
// try UDP. The transport's text is used if there is one, so callers empty tx->error before each
// call to keep an old message from showing.
int nx_tx_code(nx_sess* s, int rc) {
  int code = rc == -4 ? NX_EAUTH : rc == -3 ? NX_ELIMIT : rc == -2 ? NX_EPROTO : NX_ENET;
  return nx_fail(s, code, "%s", s->tx && s->tx->error[0] ? s->tx->error : "transport failure");
}

// On 0 the reader stands at the first byte of the procedure's results. Replies that can't be
// decoded or matched go through bad_reply and reset the transport; a well-formed refusal by the
// server leaves the connection open.
int check_reply(nx_sess* s, const nbuf* reply, uint32_t xid, xdr_reader* r) {
  xd_init(r, reply->data, reply->length);
  uint32_t rx = xd_u32(r);
  if (!xd_ok(r) || rx != xid) return bad_reply(s, nx_fail(s, NX_EPROTO, "reply XID mismatch"));
  uint32_t mtype = xd_u32(r);
  if (!xd_ok(r) || mtype != 1) return bad_reply(s, nx_fail(s, NX_EPROTO, "not an RPC reply"));
  uint32_t stat = xd_u32(r);
  if (!xd_ok(r)) return bad_reply(s, nx_fail(s, NX_EPROTO, "truncated RPC reply"));
  if (stat > 1) return bad_reply(s, nx_fail(s, NX_EPROTO, "bad reply_stat %u", stat));
  if (stat == 1) {
    uint32_t rej = xd_u32(r);
    if (xd_ok(r) && rej == 1) {
      uint32_t auth = xd_u32(r);
      if (xd_ok(r) && auth == 5)
        return nx_fail(s, NX_EPRIVPORT,
                       "server rejected the credential as too weak (AUTH_TOOWEAK): it may require a "
                       "reserved source port (UseSecuePort) or other auth");
      return nx_fail(s, NX_EAUTH, "RPC authentication error (auth_stat %u)", auth);
    }
    return nx_fail(s, NX_EPROTO, "RPC version mismatch");
  }
  // The server's verifier is skipped, flavor first and then the body. A body over kVerfMax leaves
  // the reader in error, which the test after the accept status catches.
  xd_u32(r);
  uint32_t vlen = 0;
  xd_opaque(r, &vlen, kVerfMax);
  uint32_t acc = xd_u32(r);
  if (!xd_ok(r)) return bad_reply(s, nx_fail(s, NX_EPROTO, "truncated RPC reply"));
  switch (acc) {
    case 0: return 0;
    case 1: return nx_fail(s, NX_ENOPROG, "program unavailable on the server");
    // This and the next case give NX_EUNSUPP, the same code as NFS3ERR_NOTSUPP, so nx_list falls
    // back for either kind of refusal.
    case 2: return nx_fail(s, NX_EUNSUPP, "program version mismatch (server does not speak this version)");
    case 3: return nx_fail(s, NX_EUNSUPP, "procedure unavailable");
    case 4: return nx_fail(s, NX_EPROTO, "server could not decode the arguments");
    default: return nx_fail(s, NX_ESERVER, "server system error");
  }
}

// Sends one call and waits for its reply. The reader works on reply's memory, so reply must
// outlive it and stay unchanged while results are decoded.
int rpc(nx_sess* s, uint32_t program, uint32_t procedure, int port, int udp, const nbuf* args, nbuf* reply,
        xdr_reader* reader) {
  if (!s->tx) return nx_fail(s, NX_ENOTCONN, "not connected");
  nx_stream_settle(s);
  Buf call;
  uint32_t xid = 0;
  int rc = build_call(s, &call.b, program, procedure, args, &xid);
  if (rc) return rc;
  s->tx->error[0] = 0;
  s->rpc_count++;
  rc = s->tx->call(s->tx, s->host, port, udp, s->timeout_ms, call.b.data, call.b.length, reply);
  if (rc) return nx_tx_code(s, rc);
  return check_reply(s, reply, xid, reader);
}

// Returning 0 means that an NFS status arrived, not that it was success: the caller must look at
// *out_status. Each retry goes through rpc again and so carries a new XID.
int nfs_rpc(nx_sess* s, uint32_t procedure, const nbuf* args, nbuf* reply, xdr_reader* reader,
            uint32_t* out_status) {
  for (int n = 0;; ++n) {
    int rc = rpc(s, NX_NFS, procedure, s->nfs_port, 0, args, reply, reader);
    if (rc) return rc;
    uint32_t st = xd_u32(reader);
    if (!xd_ok(reader)) return bad_reply(s, nx_fail(s, NX_EPROTO, "truncated NFS reply"));
    if (st != kJukebox) {
      *out_status = st;
      return 0;
    }
    // With 5 retries and a base of 50 ms the waits are 50, 100, 200, 400 and 800, 1550 ms in all;
    // the sixth busy answer fails the call.
    if (n >= s->jukebox_retries)
      return nx_fail(s, NX_ESERVER, "server busy (NFS3ERR_JUKEBOX) after %d retries", s->jukebox_retries);
    nx_sleep_ms(s->jukebox_base_ms << (n < 5 ? n : 5));
  }
}

// Sends a call without waiting for the answer; nfs_take collects it by the XID given back here. A
// return of 1 means nothing is pending, and the caller makes the call with nfs_rpc instead.
int nfs_post(nx_sess* s, uint32_t procedure, const nbuf* args, uint32_t* out_xid) {
  if (!s->tx || !s->tx->post || !s->tx->take) return 1;
  nx_stream_settle(s);
  Buf call;
  if (build_call(s, &call.b, NX_NFS, procedure, args, out_xid) != 0) return 1;
  s->tx->error[0] = 0;
  if (s->tx->post(s->tx, s->host, s->nfs_port, s->timeout_ms, call.b.data, call.b.length) != 0) return 1;
  s->rpc_count++;
  return 0;
}

// Three outcomes: 0 with a status, 1 when the caller should send the call again the ordinary way,
// or an error code that is final.
int nfs_take(nx_sess* s, uint32_t xid, nbuf* reply, xdr_reader* reader, uint32_t* out_status) {
  s->tx->error[0] = 0;
  if (s->tx->take(s->tx, s->host, s->nfs_port, s->timeout_ms, reply) != 0) return 1;
  int rc = check_reply(s, reply, xid, reader);
  if (rc) return rc;
  uint32_t st = xd_u32(reader);
  if (!xd_ok(reader)) return bad_reply(s, nx_fail(s, NX_EPROTO, "truncated NFS reply"));
  // Waits once and leaves further retries to nfs_rpc, which the caller turns to on 1.
  if (st == kJukebox) {
    nx_sleep_ms(s->jukebox_base_ms);
    return 1;
  }
  *out_status = st;
  return 0;
}

// Turns a reader's failure into an error code: error 2 marks a limit that was exceeded, anything
// else a malformed reply. Both reset the transport.
int limit_or_proto(nx_sess* s, const xdr_reader* r, const char* op) {
  if (r->error == 2)
    return bad_reply(s, nx_fail(s, NX_ELIMIT, "%s: a length in the reply exceeds the decode limit", op));
  return bad_reply(s, nx_fail(s, NX_EPROTO, "%s: malformed reply", op));
}

// Decodes into a local first, so *a is untouched on failure; a null a just steps over the
// attributes. The reads must keep the wire order.
int dec_fattr(xdr_reader* r, nx_fattr* a) {
  nx_fattr t;
  t.type = xd_u32(r);
  t.mode = xd_u32(r);
  t.nlink = xd_u32(r);
  t.uid = xd_u32(r);
  t.gid = xd_u32(r);
  t.size = xd_u64(r);
  t.used = xd_u64(r);
  // The two device numbers of special files; they are read to keep the position right and dropped.
  xd_u32(r);
  xd_u32(r);
  t.fsid = xd_u64(r);
  t.fileid = xd_u64(r);
  t.atime_s = xd_u32(r);
  t.atime_ns = xd_u32(r);
  t.mtime_s = xd_u32(r);
  t.mtime_ns = xd_u32(r);
  t.ctime_s = xd_u32(r);
  t.ctime_ns = xd_u32(r);
  if (!xd_ok(r)) return -1;
  if (t.type < 1 || t.type > 7) {
    r->error = 1;
    return -1;
  }
  if (a) *a = t;
  return 0;
}

// A handle over kFhMax (64 bytes) makes xd_opaque fail before anything is copied.
int dec_fh(xdr_reader* r, nx_fh* fh) {
  uint32_t n = 0;
  const uint8_t* p = xd_opaque(r, &n, kFhMax);
  if (!p) return -1;
  memcpy(fh->bytes, p, n);
  fh->length = n;
  return 0;
}

// Optional post-operation attributes; 1 present, 0 absent, -1 malformed.
int dec_post_attr(xdr_reader* r, nx_fattr* a) {
  int present = xd_bool(r);
  if (!xd_ok(r)) return -1;
  if (!present) return 0;
  return dec_fattr(r, a) == 0 ? 1 : -1;
}

// Asks the portmapper for the port of version 3 of a program; protocol is 6 for TCP or 17 for UDP.
// A port of 0 is a successful answer meaning "not registered", which callers must test for.
int getport(nx_sess* s, uint32_t program, uint32_t protocol, int* out_port) {
  Buf args;
  xe_u32(&args.w, program);
  xe_u32(&args.w, 3);
  xe_u32(&args.w, protocol);
  xe_u32(&args.w, 0);
  Buf reply;
  xdr_reader r;
  int rc = rpc(s, NX_PMAP, 3, 111, 0, &args.b, &reply.b, &r);
  // UDP is tried just when the transport failed; a refusal that arrived over TCP is taken as the
  // answer.
  if (rc == NX_ENET) rc = rpc(s, NX_PMAP, 3, 111, 1, &args.b, &reply.b, &r);
  if (rc) return rc;
  uint32_t port = xd_u32(&r);
  // A valid reply is one port number and nothing after it, so leftover bytes count as malformed as
  // well.
  if (!xd_ok(&r) || port >= 65536 || r.position != r.size)
    return bad_reply(s, nx_fail(s, NX_EPROTO, "portmapper: malformed GETPORT reply"));
  *out_port = int(port);
  return 0;
}

static int mount_rpc(nx_sess* s, uint32_t procedure, const nbuf* args, nbuf* reply, xdr_reader* r) {
  return rpc(s, NX_MOUNT, procedure, s->mount_port, s->mount_udp, args, reply, r);
}

// Checks the host and finds the MOUNT and NFS ports; mounting is a separate step. The old state is
// dropped first, so a failure leaves the session unconnected.
int nx_connect(nx_sess* s, const char* host, uint32_t uid, uint32_t gid, int timeout_ms, int reserved_port) {
  s->connected = 0;
  s->mounted = 0;
  s->fsinfo_valid = 0;
  s->no_readdirplus = 0;
  cache_clear(s);
  size_t hl = host ? strlen(host) : 0;
  if (hl < 1 || hl > 255) return nx_fail(s, NX_EINVAL, "host is empty or too long");
  for (size_t i = 0; i < hl; ++i) {
    unsigned char c = (unsigned char)host[i];
    // Everything below 0x21 is refused, which covers the space along with the control bytes.
    if (c < 0x21 || c == '#' || c == '/' || c == '?')
      return nx_fail(s, NX_EINVAL, "host contains an invalid character");
  }
  memcpy(s->host, host, hl + 1);
  s->uid = uid;
  s->gid = gid;
  s->timeout_ms = timeout_ms > 0 ? timeout_ms : 60000;
  s->reserved_port = reserved_port ? 1 : 0;
  if (s->tx) {
    s->tx->reserved_port = s->reserved_port;
    s->tx->bind_failed = 0;
  }
  snprintf(s->machine_name, sizeof s->machine_name, "%s", "tarvelplayer");
  s->mount_udp = 0;
  int rc;
  if (s->mount_port_cfg) {
    s->mount_port = s->mount_port_cfg;
  } else {
    int port = 0;
    rc = getport(s, NX_MOUNT, 6, &port);
    if (rc) return rc;
    if (port == 0) {
      // MOUNT may be registered for UDP alone; mount_udp then makes mount_rpc send its calls that
      // way.
      rc = getport(s, NX_MOUNT, 17, &port);
      if (rc) return rc;
      s->mount_udp = 1;
    }
    if (port == 0) {
      s->mount_udp = 0;
      return nx_fail(s, NX_ENOPROG, "MOUNT v3 is not registered with the portmapper");
    }
    s->mount_port = port;
  }
  if (s->nfs_port_cfg) {
    s->nfs_port = s->nfs_port_cfg;
  } else {
    int port = 0;
    rc = getport(s, NX_NFS, 6, &port);
    // The portmapper answered and knows no NFS v3 over TCP, which is final. If the question itself
    // failed, the standard port 2049 is tried instead.
    if (rc == 0 && port == 0)
      return nx_fail(s, NX_EUNSUPP, "the server does not register NFS v3 over TCP (v4-only server?)");
    s->nfs_port = rc ? 2049 : port;
  }
  s->connected = 1;
  // Clears what a failed NFS port lookup may have recorded, since the connect still succeeded.
  s->last_code = 0;
  s->last_error[0] = 0;
  return 0;
}

void nx_exports_free(nx_export* list, int count) {
  if (!list) return;
  for (int i = 0; i < count; ++i) {
    free(list[i].path);
    for (int g = 0; g < list[i].group_count; ++g) free(list[i].groups[g]);
    free(list[i].groups);
  }
  free(list);
}

// On success the caller owns the list and frees it with nx_exports_free; no exports gives null and
// 0. The decode loops leave by break for the normal end and for errors alike, and the reader's
// state tells them apart afterwards.
int nx_exports(nx_sess* s, nx_export** out, int* out_count) {
  *out = nullptr;
  *out_count = 0;
  if (!s->connected) return nx_fail(s, NX_ENOTCONN, "not connected");
  Buf reply;
  xdr_reader r;
  int rc = mount_rpc(s, 5, nullptr, &reply.b, &r);
  if (rc) return rc;
  nx_export* list = nullptr;
  int count = 0, cap = 0;
  for (;;) {
    int more = xd_bool(&r);
    if (!xd_ok(&r) || !more) break;
    if (count == 10000) {
      r.error = 2;
      break;
    }
    uint32_t n = 0;
    const uint8_t* p = xd_opaque(&r, &n, kExportNameMax);
    if (!p) break;
    if (count == cap) {
      int nc = cap ? cap * 2 : 8;
      nx_export* g = (nx_export*)realloc(list, sizeof(nx_export) * size_t(nc));
      if (!g) {
        nx_exports_free(list, count);
        return nx_fail(s, NX_ENOMEM, "out of memory");
      }
      list = g;
      cap = nc;
    }
    // Counted and zeroed before its fields are filled, so nx_exports_free can clean up a
    // half-built entry: its path is null and its group count 0.
    nx_export* e = &list[count++];
    memset(e, 0, sizeof *e);
    e->path = nx_to_utf8(p, n, s->charset);
    if (!e->path) {
      nx_exports_free(list, count);
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
    for (;;) {
      int g = xd_bool(&r);
      if (!xd_ok(&r) || !g) break;
      if (e->group_count == 10000) {
        r.error = 2;
        break;
      }
      const uint8_t* gp = xd_opaque(&r, &n, kExportNameMax);
      if (!gp) break;
      char** ng = (char**)realloc(e->groups, sizeof(char*) * size_t(e->group_count + 1));
      char* name = ng ? nx_to_utf8(gp, n, s->charset) : nullptr;
      // Stored even when converting the name failed: realloc has already given up the old array,
      // so keeping the old pointer would free it twice.
      if (ng) e->groups = ng;
      if (!name) {
        nx_exports_free(list, count);
        return nx_fail(s, NX_ENOMEM, "out of memory");
      }
      e->groups[e->group_count++] = name;
    }
    // The breaks in the group loop leave just that loop; this one carries a decode error out of
    // the outer loop.
    if (!xd_ok(&r)) break;
  }
  if (!xd_ok(&r)) {
    nx_exports_free(list, count);
    return limit_or_proto(s, &r, "MOUNTPROC3_EXPORT");
  }
  if (count == 0) {
    free(list);
    list = nullptr;
  }
  *out = list;
  *out_count = count;
  return 0;
}

// Nothing in the session changes until the server has granted the new export and its handle has
// decoded, so a refused mount leaves the old one usable.
int nx_mount(nx_sess* s, const char* export_path) {
  if (!s->connected) return nx_fail(s, NX_ENOTCONN, "not connected");
  size_t el = export_path ? strlen(export_path) : 0;
  if (el < 1 || el > 1024) return nx_fail(s, NX_EINVAL, "export path is empty or longer than MNTPATHLEN");
  size_t sl = 0;
  char* server = nx_from_utf8(export_path, s->charset, &sl);
  if (!server) return nx_fail(s, NX_ECHARSET, "export path is not representable in the server charset");
  // The export mounted now stays until the new one is granted.
  Buf args;
  xe_opaque(&args.w, server, sl);
  free(server);
  Buf reply;
  xdr_reader r;
  int rc = mount_rpc(s, 1, &args.b, &reply.b, &r);
  if (rc) return rc;
  uint32_t st = xd_u32(&r);
  if (!xd_ok(&r)) return bad_reply(s, nx_fail(s, NX_EPROTO, "MOUNTPROC3_MNT: truncated"));
  if (st) {
    int code = nx_code_from_mntstat(st);
    if (code == NX_EACCES)
      return nx_fail(s, code, "mount refused (mountstat3 %u): this client is not allowed by the export%s", st,
                     s->reserved_port ? "" : ", or it needs a reserved source port");
    return nx_fail(s, code, "mount failed (mountstat3 %u)", st);
  }
  nx_fh root;
  if (dec_fh(&r, &root) != 0) return limit_or_proto(s, &r, "MOUNTPROC3_MNT");
  // Copied before nx_umount, which frees s->export_path; a caller may have passed that very
  // pointer.
  char* copy = nx_strdup(export_path);
  if (!copy) return nx_fail(s, NX_ENOMEM, "out of memory");
  nx_umount(s);
  free(s->export_path);
  s->export_path = copy;
  s->root = root;
  s->mounted = 1;
  s->fsinfo_valid = 0;
  cache_clear(s);
  // Its result is ignored: without FSINFO the mount still works, and nx_rsize uses its default.
  // The lines below erase any error it recorded.
  nx_fsinfo(s);
  s->last_code = 0;
  s->last_error[0] = 0;
  return 0;
}

// Tells the server as a courtesy and then forgets the mount whatever the answer. With nothing
// mounted it does nothing.
void nx_umount(nx_sess* s) {
  if (!s->mounted || !s->export_path) return;
  size_t sl = 0;
  char* server = nx_from_utf8(s->export_path, s->charset, &sl);
  if (server) {
    Buf args;
    xe_opaque(&args.w, server, sl);
    free(server);
    Buf reply;
    xdr_reader r;
    int saved = s->timeout_ms;
    // An unreachable server holds up the unmount by 3 seconds per call at most, not by the full
    // session timeout.
    if (s->timeout_ms > 3000) s->timeout_ms = 3000;
    int code = s->last_code;
    char msg[sizeof s->last_error];
    // The previous error is put back after the call, so a failed unmount doesn't hide what the
    // caller is about to report.
    memcpy(msg, s->last_error, sizeof msg);
    mount_rpc(s, 3, &args.b, &reply.b, &r);
    s->last_code = code;
    memcpy(s->last_error, msg, sizeof msg);
    s->timeout_ms = saved;
  }
  s->mounted = 0;
  free(s->export_path);
  s->export_path = nullptr;
  cache_clear(s);
}

int nx_fsinfo(nx_sess* s) {
  if (!s->mounted) return nx_fail(s, NX_ENOTCONN, "not mounted");
  Buf args;
  xe_opaque(&args.w, s->root.bytes, s->root.length);
  Buf reply;
  xdr_reader r;
  uint32_t st = 0;
  int rc = nfs_rpc(s, NFS3_FSINFO, &args.b, &reply.b, &r, &st);
  if (rc) return rc;
  if (dec_post_attr(&r, nullptr) < 0) return bad_reply(s, nx_fail(s, NX_EPROTO, "FSINFO: malformed reply"));
  if (st) return nx_fail(s, nx_code_from_nfsstat(st), "FSINFO: %s", nx_nfsstat_name(st));
  // Initializers in one declaration run from left to right, so these reads follow the wire order.
  // The session is updated after the whole reply has decoded, never in part.
  uint32_t rtmax = xd_u32(&r), rtpref = xd_u32(&r), rtmult = xd_u32(&r);
  uint32_t wtmax = xd_u32(&r), wtpref = xd_u32(&r);
  xd_u32(&r);
  uint32_t dtpref = xd_u32(&r);
  uint64_t maxfs = xd_u64(&r);
  xd_u32(&r);
  xd_u32(&r);
  uint32_t props = xd_u32(&r);
  if (!xd_ok(&r)) return bad_reply(s, nx_fail(s, NX_EPROTO, "FSINFO: malformed reply"));
  s->rtmax = rtmax;
  s->rtpref = rtpref;
  s->rtmult = rtmult;
  s->wtmax = wtmax;
  s->wtpref = wtpref;
  s->dtpref = dtpref;
  s->maxfilesize = maxfs;
  s->properties = props;
  s->fsinfo_valid = 1;
  return 0;
}

// The result is at least 1, which nx_read needs in order to advance. A configured size is capped
// by the server's maximum alone; otherwise the preferred size is held between 4096 and 1 MiB,
// unless the server's maximum is smaller.
uint32_t nx_rsize(const nx_sess* s) {
  if (s->rsize > 0) {
    uint32_t r = uint32_t(s->rsize);
    if (s->fsinfo_valid && s->rtmax && r > s->rtmax) r = s->rtmax;
    return r;
  }
  if (!s->fsinfo_valid || s->rtpref == 0) return 32768;
  uint32_t x = s->rtpref;
  if (s->rtmax && s->rtmax < x) x = s->rtmax;
  if (x >= 4096) return x > 1048576 ? 1048576 : x;
  // A preferred size of 512 with a maximum of 65536 gives 4096; a maximum of 2048 gives 2048,
  // since the server would not return more.
  return s->rtmax >= 1 && s->rtmax <= 4095 ? s->rtmax : 4096;
}

int getattr(nx_sess* s, const nx_fh* fh, nx_fattr* out) {
  Buf args;
  xe_opaque(&args.w, fh->bytes, fh->length);
  Buf reply;
  xdr_reader r;
  uint32_t st = 0;
  int rc = nfs_rpc(s, NFS3_GETATTR, &args.b, &reply.b, &r, &st);
  if (rc) return rc;
  if (st) return nx_fail(s, nx_code_from_nfsstat(st), "GETATTR: %s", nx_nfsstat_name(st));
  nx_fattr a;
  if (dec_fattr(&r, &a) != 0) return bad_reply(s, nx_fail(s, NX_EPROTO, "GETATTR: malformed reply"));
  if (out) *out = a;
  return 0;
}

// Takes the name as the server's own bytes, not UTF-8. The outputs are written after everything
// has succeeded.
int lookup_raw(nx_sess* s, const nx_fh* dir, const void* name, size_t name_len, nx_fh* out_fh,
               nx_fattr* out_attr) {
  Buf args;
  xe_opaque(&args.w, dir->bytes, dir->length);
  xe_opaque(&args.w, name, name_len);
  Buf reply;
  xdr_reader r;
  uint32_t st = 0;
  int rc = nfs_rpc(s, NFS3_LOOKUP, &args.b, &reply.b, &r, &st);
  if (rc) return rc;
  if (st) return nx_fail(s, nx_code_from_nfsstat(st), "LOOKUP: %s", nx_nfsstat_name(st));
  nx_fh fh;
  nx_fattr a;
  if (dec_fh(&r, &fh) != 0) return limit_or_proto(s, &r, "LOOKUP");
  int has = dec_post_attr(&r, &a);
  if (has < 0) return limit_or_proto(s, &r, "LOOKUP");
  if (!has) {
    // The server may leave out the attributes of the found object; callers count on them, so they
    // cost one more call here.
    rc = getattr(s, &fh, &a);
    if (rc) return rc;
  }
  *out_fh = fh;
  if (out_attr) *out_attr = a;
  return 0;
}

// Walks the path from the export's root with one LOOKUP per component, or none where the cache
// knows the prefix. "/a//./b" gives the components a and b with the cache keys "/a" and "/a/b".
// Both outputs may be null. Cached attributes are as old as their entry and stay until
// cache_clear.
int nx_resolve(nx_sess* s, const char* path, nx_fh* out_fh, nx_fattr* out_attr) {
  if (!s->mounted) return nx_fail(s, NX_ENOTCONN, "no export is mounted");
  if (!path) path = "";
  // Split at '/' only: '\' is an ordinary byte of a POSIX file name.
  struct Comp {
    const char* p;
    size_t n;
  };
  Comp comps[255];
  int nc = 0;
  for (const char* p = path; *p;) {
    const char* e = strchr(p, '/');
    size_t n = e ? size_t(e - p) : strlen(p);
    // Empty components, from doubled or trailing slashes, and "." are skipped; the tests below
    // check the path before any call is sent.
    if (n && !(n == 1 && p[0] == '.')) {
      if (n == 2 && p[0] == '.' && p[1] == '.') return nx_fail(s, NX_EUNSAFE, "'..' is not allowed in a path");
      if (n > 255) return nx_fail(s, NX_EINVAL, "a path component is longer than 255 bytes");
      for (size_t i = 0; i < n; ++i)
        if ((unsigned char)p[i] < 0x20 || p[i] == 0x7f) return nx_fail(s, NX_EUNSAFE, "control byte in path");
      if (nc == 255) return nx_fail(s, NX_EINVAL, "path too deep");
      comps[nc++] = {p, n};
    }
    p += n;
    if (*p == '/') ++p;
  }
  nx_fattr a;
  if (nc == 0) {
    // The root is asked for afresh each time and isn't cached.
    int rc = getattr(s, &s->root, &a);
    if (rc) return rc;
    if (out_fh) *out_fh = s->root;
    if (out_attr) *out_attr = a;
    return 0;
  }
  nbuf key;
  nbuf_init(&key);
  nx_fh cur = s->root;
  int rc = 0;
  for (int i = 0; i < nc && rc == 0; ++i) {
    nbuf_put(&key, "/", 1);
    nbuf_put(&key, comps[i].p, comps[i].n);
    if (key.failed) {
      rc = nx_fail(s, NX_ENOMEM, "out of memory");
      break;
    }
    bool hit = false;
    if (s->use_cache)
      for (int k = 0; k < s->cache_count; ++k)
        if (strcmp(s->cache[k].key, (const char*)key.data) == 0) {
          cur = s->cache[k].fh;
          a = s->cache[k].attr;
          hit = true;
          break;
        }
    if (hit) continue;
    char* comp = nx_strndup(comps[i].p, comps[i].n);
    if (!comp) {
      rc = nx_fail(s, NX_ENOMEM, "out of memory");
      break;
    }
    size_t sl = 0;
    char* server = nx_from_utf8(comp, s->charset, &sl);
    if (!server) {
      free(comp);
      rc = nx_fail(s, NX_ECHARSET, "a path component is not representable in the server charset");
      break;
    }
    nx_fh next;
    rc = lookup_raw(s, &cur, server, sl, &next, &a);
    free(server);
    // A component in the middle must be a directory (2) or a symlink (5). Links are not followed
    // here; the server decides what a LOOKUP inside one gives.
    if (rc == 0 && i + 1 < nc && a.type != 2 && a.type != 5)
      rc = nx_fail(s, NX_ENOTDIR, "'%s' is not a directory", comp);
    free(comp);
    if (rc) break;
    cur = next;
    // A full cache takes no more entries and evicts none; later paths simply cost their LOOKUPs.
    if (s->use_cache && s->cache_count < kCacheMax) {
      char* k = nx_strdup((const char*)key.data);
      nx_cache_entry* grown =
          k ? (nx_cache_entry*)realloc(s->cache, sizeof(nx_cache_entry) * size_t(s->cache_count + 1)) : nullptr;
      // Running out of memory here merely loses the cache entry; the path still resolves.
      if (grown) {
        s->cache = grown;
        s->cache[s->cache_count++] = {k, cur, a};
      } else {
        free(k);
      }
    }
  }
  nbuf_free(&key);
  if (rc) return rc;
  if (out_fh) *out_fh = cur;
  if (out_attr) *out_attr = a;
  return 0;
}

// Returns the link's text as UTF-8 for the caller to free, without resolving it. On failure
// *out_target is null.
int nx_readlink(nx_sess* s, const char* path, char** out_target) {
  *out_target = nullptr;
  nx_fh fh;
  nx_fattr a;
  int rc = nx_resolve(s, path, &fh, &a);
  if (rc) return rc;
  if (a.type != 5) return nx_fail(s, NX_EINVAL, "not a symbolic link");
  Buf args;
  xe_opaque(&args.w, fh.bytes, fh.length);
  Buf reply;
  xdr_reader r;
  uint32_t st = 0;
  rc = nfs_rpc(s, NFS3_READLINK, &args.b, &reply.b, &r, &st);
  if (rc) return rc;
  if (dec_post_attr(&r, nullptr) < 0) return limit_or_proto(s, &r, "READLINK");
  if (st) return nx_fail(s, nx_code_from_nfsstat(st), "READLINK: %s", nx_nfsstat_name(st));
  uint32_t n = 0;
  const uint8_t* p = xd_opaque(&r, &n, kLinkMax);
  if (!p) return limit_or_proto(s, &r, "READLINK");
  char* t = nx_to_utf8(p, n, s->charset);
  if (!t) return nx_fail(s, NX_ENOMEM, "out of memory");
  *out_target = t;
  return 0;
}
