/*
 * Implements the C interface of the client on top of one process-wide session, together with the
 * session operations behind it. Exports that touch the session create a Call, which holds the
 * session's lock and arms cancellation, run the matching tp3c_ function and pass its result
 * through done, which records failures for the calling thread. The transport is a separate
 * process-wide choice, picked up at the next connect, so the order is transport, connect, then
 * shares, listing, or open, read and close. Strings go back through a per-thread buffer. Results
 * are zero or positive on success and negative codes on failure.
 */
#include "tpsmb3c.h"

#include "tp3c_client.h"
#include "tp3c_crypto.h"
#include "tp3c_fake.h"

#include <tpjson.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Guards g_mode and g_io as a pair, so that no reader sees the mode of one choice with the pointer
// of another.
std::mutex g_mode_mu;
// 0 is sockets, 1 the caller's own quorvane_io, 2 the built-in test server.
int g_mode = 0;
// Borrowed, not copied, and non-null only in mode 1: the caller's object must stay alive while it
// is selected.
const quorvane_io *g_io = nullptr;

// Kept per thread, so a failure has to be queried on the thread that made the call. Success does
// not reset it.
thread_local int t_last_code = 0;
thread_local std::string t_str;

constexpr int kReadAhead = 2 << 20;  // bounded read-ahead of sequential reads

// Recovers an NT status from an error text by taking the last "0x" in it and demanding exactly
// eight hex digits after it. A text ending in 0xC0000022 gives that value, while 0x1234 or a text
// with no number gives 0. Error messages that carry a status must therefore print it last and in
// full width.
uint32_t nt_from_text(const char *t) {
  const char *at = nullptr;
  for (const char *p = t; (p = std::strstr(p, "0x")) != nullptr; ++p) at = p;
  if (!at) return 0;
  const char *h = at + 2;
  int n = 0;
  uint32_t v = 0;
  // Counts up to nine digits so that a longer number can be told from one of eight and refused.
  while (std::isxdigit(static_cast<unsigned char>(h[n])) && n < 9) {
    char c = h[n];
    // Setting bit 0x20 turns capitals into small letters: C becomes c, and 'c' - 'a' + 10 is 12.
    v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++n;
  }
  return n == 8 ? v : 0;
}

int need_session(tp3c_sess *s) {
  if (!s->session_up) return tp3c_fail(-5, "not connected");
  return 0;
}

// A string as text, an integer as decimal text, a Boolean as "True"/"False".
bool sval(const tpjson::Value &v, std::string *out) {
  if (v.is_str()) {
    *out = std::string(v.get_str());
    return true;
  }
  if (v.is_uint()) {
    *out = std::to_string(v.get_uint());
    return true;
  }
  if (v.is_sint()) {
    *out = std::to_string(v.get_sint());
    return true;
  }
  if (v.is_bool()) {
    *out = v.is_true() ? "True" : "False";
    return true;
  }
  // Other kinds of value leave out untouched, so the caller's default stands.
  return false;
}

// Handles are slot numbers plus one: handle 1 is slot 0, and 0 is not a handle. A closed slot
// gives null, but once it is used again the same number refers to the new file.
tp3c_handle *handle_of(tp3c_sess *s, int handle) {
  if (handle < 1 || handle > TP3C_HANDLES || !s->handles[handle - 1].in_use) return nullptr;
  return &s->handles[handle - 1];
}

const char *dialect_name(int d) { return tp3c_dialect_name(d); }


int transceive(tp3c_sess *s, uint32_t ipc, uint64_t fp, uint64_t fv, const unsigned char *req,
               size_t n, tp3c_buf *answer) {
  // Request and answer share a budget of 65536 bytes: the 72-byte bind leaves room for an answer
  // of 65464. n must not exceed 65536, or the unsigned difference wraps.
  return tp3c_ioctl(s, ipc, 0x0011C017, fp, fv, req, n, uint32_t(65536 - n), answer, "srvsvc");
}

// Appends 20 bytes: the 16-byte id, with its first three parts little-endian and the last eight
// bytes as given, then the two version halves.
void put_uuid(tp3c_buf *b, uint32_t a, uint16_t b1, uint16_t c, const unsigned char d[8], uint16_t major,
              uint16_t minor) {
  tp3c_w32(b, a);
  tp3c_w16(b, b1);
  tp3c_w16(b, c);
  tp3c_buf_put(b, d, 8);
  tp3c_w16(b, major);
  tp3c_w16(b, minor);
}

}  // namespace

// ---- transport mode ----

void tp3c_transport_peek(int *out_mode, const quorvane_io **out_io) {
  // Copies both values under one lock so that they match; either output may be null.
  std::lock_guard<std::mutex> l(g_mode_mu);
  if (out_mode) *out_mode = g_mode;
  if (out_io) *out_io = g_io;
}

// Also the setter behind the tpsmb3c_use_ functions. Mode 1 without a usable http_post, like an
// unknown mode, ends up as sockets. A session already connected keeps what it has until
// tp3c_transport_rebuild runs for it.
void tp3c_transport_restore(int mode, const quorvane_io *io) {
  std::lock_guard<std::mutex> l(g_mode_mu);
  if (mode == 1 && io && io->http_post) {
    g_mode = 1;
    g_io = io;
  } else if (mode == 2) {
    g_mode = 2;
    g_io = nullptr;
  } else {
    g_mode = 0;
    g_io = nullptr;
  }
}

// A session with pin_mode of zero or more keeps its own transport; a negative value means that it
// follows the process-wide choice as it is at this moment.
int tp3c_transport_rebuild(tp3c_sess *s) {
  if (s->pin_mode >= 0) {
    s->mode = s->pin_mode;
    s->io = s->pin_io;
  } else {
    tp3c_transport_peek(&s->mode, &s->io);
  }
  return tp3c_sess_transport(s);
}

// Created on first use, which C++ guards against racing threads, and not deleted, so it stays
// usable while static objects are being destroyed at exit.
tp3c_sess *tp3c_stream_session(void) {
  static tp3c_sess *s = new tp3c_sess;
  return s;
}

// Returns the code unchanged so that it can wrap a return value. It parses the current error text,
// so it must run before another call replaces that text.
int tp3c_failed(tp3c_sess *s, int code) {
  if (code < 0) {
    t_last_code = code;
    s->last_nt = nt_from_text(tp3c_error());
  }
  return code;
}

// ---- operations on one session ----

int tp3c_connect(tp3c_sess *s, const char *host, int port, const char *domain, const char *user,
                 const char *password) {
  // The old session ends before the arguments are checked, so even a call refused for a bad host
  // leaves the session disconnected.
  tp3c_sess_drop(s);
  if (!host || !*host) return tp3c_fail(-6, "empty host name");
  if (std::strlen(host) >= 256) return tp3c_fail(-6, "host name too long");
  if (port < 0 || port > 65535) return tp3c_fail(-6, "port out of range");
  std::snprintf(s->host, sizeof s->host, "%s", host);
  s->port = port;
  // Names beyond 128 bytes and passwords beyond 256 are cut here, whereas tp3c_connect_json
  // refuses them before it gets this far.
  std::snprintf(s->domain, sizeof s->domain, "%.128s", domain ? domain : "");
  std::snprintf(s->user, sizeof s->user, "%.128s", user ? user : "");
  std::snprintf(s->password, sizeof s->password, "%.256s", password ? password : "");
  // Guest login is chosen only when user and password are both empty; a user with an empty
  // password is still a normal login.
  s->guest = !s->user[0] && !s->password[0];
  int rc = tp3c_transport_rebuild(s);
  // Any transport failure other than a bad argument is reported as -11, with its own message kept.
  if (rc) return rc == -6 ? rc : tp3c_fail(-11, "%s", tp3c_error());
  return tp3c_sess_ensure(s);
}

// Everything is checked before tp3c_connect is called, and the old session is dropped only there,
// so settings refused here leave a running session connected.
int tp3c_connect_json(tp3c_sess *s, const char *settings) {
  if (!settings) return tp3c_fail(-6, "settings: NULL");
  tpjson::Document doc;
  if (!doc.parse(settings, std::strlen(settings))) return tp3c_fail(-6, "settings: not JSON");
  tpjson::Value root = doc.root();
  if (!root.is_obj()) return tp3c_fail(-6, "settings: not an object");
  std::string host, port, domain, user, password, path;
  sval(root.get("HostName"), &host);
  size_t a = host.find_first_not_of(' ');
  // Trims spaces on both sides: for " nas " the first letter is at 1 and the last at 3, so 3 - 1 +
  // 1 = 3 characters remain. A host of spaces alone becomes empty and is refused below.
  host = a == std::string::npos ? "" : host.substr(a, host.find_last_not_of(' ') - a + 1);
  if (host.empty()) return tp3c_fail(-6, "settings: HostName is required");
  if (host.size() >= 256) return tp3c_fail(-6, "settings: HostName too long");
  // Stays 0 when the port is missing or blank.
  int port_n = 0;
  if (sval(root.get("Port"), &port)) {
    size_t i = 0;
    while (i < port.size() && port[i] == ' ') ++i;
    size_t j = port.size();
    while (j > i && port[j - 1] == ' ') --j;
    std::string digits = port.substr(i, j - i);
    if (!digits.empty()) {
      long v = 0;
      for (char c : digits) {
        // Testing v before it grows keeps it below 655360 however many digits follow. 65536 itself
        // gets through the loop and is caught by the test after it. A sign, or the text of a
        // Boolean, fails on its first character.
        if (c < '0' || c > '9' || v > 65535) return tp3c_fail(-6, "settings: Port out of range");
        v = v * 10 + (c - '0');
      }
      if (v > 65535) return tp3c_fail(-6, "settings: Port out of range");
      port_n = int(v);
    }
  }
  sval(root.get("DomainName"), &domain);
  if (domain.size() > 128) return tp3c_fail(-6, "settings: DomainName too long");
  sval(root.get("UserName"), &user);
  if (user.size() > 128) return tp3c_fail(-6, "settings: UserName too long");
  sval(root.get("Password"), &password);
  if (password.size() > 256) return tp3c_fail(-6, "settings: Password too long");
  sval(root.get("Path"), &path);
  if (path.size() > 1025) return tp3c_fail(-6, "settings: Path too long");
  // Each request's time-out (and the connect's): 30 s unless the settings ask for another.
  int64_t timeout = 0;
  tpjson::Value tv = root.get("TimeoutMs");
  // A value outside 1 to 3599999 is replaced by the default, not moved to the nearest limit. A
  // number given as a string, such as "5000", also yields the default, because unlike Port this
  // field must be an integer.
  s->timeout_ms = tv.is_int() && tv.get_int64(&timeout) && timeout > 0 && timeout < 3600000 ? int(timeout) : 30000;
  int rc = tp3c_connect(s, host.c_str(), port_n, domain.c_str(), user.c_str(), password.c_str());
  // Clears the local copy whether or not the connect succeeded; the session has its own in
  // s->password.
  tp3c_wipe(password.data(), password.size());
  return rc;
}

// Asks the server's srvsvc pipe on IPC$ in two exchanges: a bind that selects the interface, then
// the enumeration request. The list is emptied first and filled only after a successful parse, so
// a failure leaves no old names. Returns the number of shares, which may be 0, or a negative code.
int tp3c_shares(tp3c_sess *s) {
  s->shares.clear();
  int rc = need_session(s);
  if (rc) return rc;
  uint32_t ipc = 0;
  rc = tp3c_tree_find_or_connect(s, "IPC$", &ipc);
  if (rc) return rc;
  s->ipc_tree = ipc;
  uint64_t fp = 0, fv = 0;
  rc = tp3c_create_file(s, ipc, "srvsvc", 0, &fp, &fv, nullptr, nullptr, "OPEN srvsvc");
  if (rc) return rc;
  tp3c_buf bind{};
  static const unsigned char kBindHead[32] = {0x05, 0x00, 0x0B, 0x03, 0x10, 0x00, 0x00, 0x00,
                                              0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                              0x10, 0x0D, 0x10, 0x0D, 0x00, 0x00, 0x00, 0x00,
                                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  static const unsigned char kSrvsvcTail[8] = {0x12, 0x78, 0x5A, 0x47, 0xBF, 0x6E, 0xE1, 0x88};
  static const unsigned char kNdrTail[8] = {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60};
  // The bind is a fixed head and two 20-byte interface ids, 32 + 20 + 20 = 72 bytes, so the head
  // is valid for exactly this pair.
  tp3c_buf_put(&bind, kBindHead, 32);
  put_uuid(&bind, 0x4B324FC8, 0x1670, 0x01D3, kSrvsvcTail, 3, 0);
  put_uuid(&bind, 0x8A885D04, 0x1CEB, 0x11C9, kNdrTail, 2, 0);
  tp3c_buf ans{};
  rc = bind.failed ? tp3c_fail(-11, "out of memory")
                   : transceive(s, ipc, fp, fv, bind.data, bind.len, &ans);
  tp3c_buf_free(&bind);
  // The third byte of a DCE/RPC answer is its packet type, and 0x0C is a bind acknowledgement.
  // Without one the pipe would not accept the enumeration.
  if (!rc && (ans.len < 3 || ans.data[2] != 0x0C))
    rc = tp3c_fail(-2, "srvsvc refused the bind");
  if (!rc) {
    static const unsigned char kEnum[72] = {
        0x05, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    if (std::getenv(TP3C_ENV("TRACE"))) {
      std::fprintf(stderr, "[req-built] n=%zu\n", sizeof kEnum);
      for (size_t i = 0; i < 24; ++i) std::fprintf(stderr, "  [%02zu]=%02x\n", i, kEnum[i]);
    }
    // Drops the bind answer but keeps the buffer, so that the parser is handed the answer to the
    // enumeration alone.
    ans.len = 0;
    rc = transceive(s, ipc, fp, fv, kEnum, sizeof kEnum, &ans);
    std::vector<std::string> names;
    if (!rc) rc = tp3c_parse_share_enum(ans.data, ans.len, &names);
    if (!rc) s->shares = names;
  }
  tp3c_buf_free(&ans);
  // The pipe is closed after failures too, provided that the connection still exists. The close
  // can overwrite the error text, so the earlier one is saved first.
  if (s->have_net) {
    std::string keep = tp3c_error();
    int crc = tp3c_do_close(s, ipc, fp, fv);
    // A failed close becomes the result only when all before it went well; otherwise the saved
    // text is put back to match the code returned.
    if (!rc && crc) rc = crc;
    else tp3c_set_error("%s", keep.c_str());
  }
  return rc ? rc : int(s->shares.size());
}

// Skips leading slashes of either kind and takes the share up to the next one: \\media\films gives
// the share media and hands \films to tp3c_vpath. rest_out and rest_cap go together, either null
// with 0 or a buffer with its size; any other pairing is refused.
int tp3c_split_path(const char *path, char *share_out, int share_cap, char *rest_out, int rest_cap) {
  if (!path || !share_out || share_cap <= 0 || rest_cap < 0 || (rest_out && rest_cap == 0) ||
      (!rest_out && rest_cap > 0))
    return tp3c_fail(-6, "bad argument");
  while (*path == '/' || *path == '\\') ++path;
  size_t n = std::strcspn(path, "/\\");
  if (n == 0) return tp3c_fail(-6, "the path does not name a share");
  // An n equal to share_cap is refused because the closing zero needs a byte: a buffer of 81 takes
  // the longest name, 80 bytes.
  if (n >= size_t(share_cap) || n > 80) return tp3c_fail(-6, "share name longer than %d bytes", 80);
  std::memcpy(share_out, path, n);
  share_out[n] = 0;
  if (rest_out) return tp3c_vpath(path + n, rest_out, size_t(rest_cap));
  return 0;
}

// share_path may name folders after the share, and sub is appended to them with a slash. The
// joined path goes through tp3c_vpath once more, since sub has not been checked on its own. The
// buffers must have the 81 and 1025 bytes that the signature shows.
static int share_and_path(const char *share_path, const char *sub, char share[81], char clean[1025]) {
  char rest[1025];
  int rc = tp3c_split_path(share_path, share, 81, rest, sizeof rest);
  if (rc) return rc;
  std::string joined = rest;
  if (sub && *sub) joined = joined.empty() ? sub : joined + "/" + sub;
  return tp3c_vpath(joined.c_str(), clean, 1025);
}

// The share, the folder inside it and its tree, for a listing.
static int list_target(tp3c_sess *s, const char *share_path, const char *sub_path, char share[81], char clean[1025],
                       uint32_t *tid) {
  int rc = need_session(s);
  if (rc) return rc;
  if (!share_path || !*share_path) return tp3c_fail(-6, "empty share name");
  rc = share_and_path(share_path, sub_path, share, clean);
  if (rc) return rc;
  return tp3c_tree_find_or_connect(s, share, tid);
}

// Leaves the entries in s->listing, where tpsmb3c_list_json and tpsmb3c_item_json pick them up,
// and returns their count.
int tp3c_list(tp3c_sess *s, const char *share_path, const char *sub_path) {
  char share[81], clean[1025];
  uint32_t tid = 0;
  int rc = list_target(s, share_path, sub_path, share, clean, &tid);
  if (rc) return rc;
  rc = tp3c_query_directory_more(s, share, clean, tid);
  return rc ? rc : s->listing.count;
}

// Resolves the target as tp3c_list does, but hands it to the caller's reader instead of going
// through tp3c_query_directory_more.
int tp3c_list_begin(tp3c_sess *s, const char *share_path, const char *sub_path, tp3c_dir_reader *r) {
  char share[81], clean[1025];
  uint32_t tid = 0;
  int rc = list_target(s, share_path, sub_path, share, clean, &tid);
  return rc ? rc : tp3c_dir_open(s, share, clean, tid, r);
}

// Returns a handle from 1 to TP3C_HANDLES. The slot is filled in only after the open has
// succeeded, so failures on the way leave the table as it was.
int tp3c_open(tp3c_sess *s, const char *share_path, const char *file_path) {
  int rc = need_session(s);
  if (rc) return rc;
  if (!share_path || !*share_path) return tp3c_fail(-6, "empty share name");
  if (!file_path || !*file_path) return tp3c_fail(-6, "empty file path");
  char share[81], clean[1025];
  rc = share_and_path(share_path, file_path, share, clean);
  if (rc) return rc;
  // The free slot is looked for before anything is sent, so a full table does not leave a file
  // open on the server.
  int slot = -1;
  for (int i = 0; i < TP3C_HANDLES; ++i)
    if (!s->handles[i].in_use) {
      slot = i;
      break;
    }
  if (slot < 0) return tp3c_fail(-7, "too many open files (%d)", TP3C_HANDLES);
  uint32_t tid = 0;
  rc = tp3c_tree_find_or_connect(s, share, &tid);
  if (rc) return rc;
  uint64_t fp = 0, fv = 0, size = 0;
  int64_t mt = -1;
  rc = tp3c_create_file(s, tid, clean, 0, &fp, &fv, &size, &mt, "OPEN FILE");
  if (rc) return rc;
  // A folder opens too (the request does not insist on a file); it has no bytes to read.
  if (tp3c_r32(s->last.body + 56) & 0x10) {
    // The message is set after the close, which could replace it.
    tp3c_do_close(s, tid, fp, fv);
    return tp3c_fail(-4, "%s is a folder, not a file", clean);
  }
  tp3c_handle &h = s->handles[slot];
  h.in_use = 1;
  h.fid_p = fp;
  h.fid_v = fv;
  h.tree_id = tid;
  h.size = size;
  h.mtime_s = mt;
  h.ra.clear();
  h.ra_off = 0;
  // Together with the off > 0 test in tp3c_read_at, this keeps the first read at the start of a
  // file from being taken for sequential reading.
  h.next_off = 0;
  ++s->open_handles;
  return slot + 1;
}

int64_t tp3c_size(tp3c_sess *s, int handle) {
  tp3c_handle *h = handle_of(s, handle);
  if (!h) return tp3c_fail(-6, "bad handle");
  return int64_t(h->size);
}

// May return fewer bytes than asked for, so callers repeat with an advanced offset until they have
// enough; 0 means the end of the file or nothing requested.
int64_t tp3c_read_at(tp3c_sess *s, int handle, int64_t offset, void *buffer, int64_t n) {
  // A session that ended under the handle says so instead of "bad handle".
  if (!s->session_up && handle >= 1 && handle <= TP3C_HANDLES) return tp3c_fail(-5, "not connected");
  tp3c_handle *h = handle_of(s, handle);
  if (!h) return tp3c_fail(-6, "bad handle");
  if (offset < 0 || n < 0 || (!buffer && n > 0)) return tp3c_fail(-6, "bad offset, length or buffer");
  uint64_t off = uint64_t(offset);
  // Must precede the subtraction below, which would wrap for an offset past the end.
  if (off >= h->size || n == 0) return 0;
  uint64_t want = uint64_t(n);
  // Cuts the request at the end of the file: size 1000, offset 900 and n 500 leave 100.
  if (want > h->size - off) want = h->size - off;
  if (!s->session_up) return tp3c_fail(-5, "not connected");
  // Over a byte stream, READs stay in flight and land in the caller's buffer.
  if (tp3c_net_streams(&s->net))
    return tp3c_pipe_read(s, int(h - s->handles), off, static_cast<unsigned char *>(buffer), want);
  // On the other transports one call delivers at most 64 KiB, whatever n is.
  if (want > 65536) want = 65536;
  // Served from the read-ahead when it holds the start of the range.
  if (!h->ra.empty() && off >= h->ra_off && off < h->ra_off + h->ra.size()) {
    uint64_t avail = h->ra_off + h->ra.size() - off;
    size_t take = size_t(want < avail ? want : avail);
    std::memcpy(buffer, h->ra.data() + (off - h->ra_off), take);
    // Advanced for cached bytes as well, so that the read after the last of them still counts as
    // sequential and fetches the next chunk.
    h->next_off = off + take;
    return int64_t(take);
  }
  if (!s->session_up) return tp3c_fail(-5, "not connected");
  // Reading ahead starts when a read begins where the previous one ended and the server allows
  // reads above 64 KiB.
  bool sequential = off == h->next_off && off > 0 && s->large_mtu && s->max_read > 65536;
  if (sequential) {
    // The chunk is the smallest of max_read, 2 MiB and what is left of the file. With max_read at
    // 1 MiB and calls of 64 KiB, one request covers 16 calls, 15 of them from memory.
    uint64_t chunk = s->max_read < uint64_t(kReadAhead) ? s->max_read : uint64_t(kReadAhead);
    if (chunk > h->size - off) chunk = h->size - off;
    // When the chunk would be no larger than the request, near the end of the file, the plain read
    // below does the job without the extra copy.
    if (chunk > want) {
      h->ra.resize(size_t(chunk));
      long got = tp3c_do_read(s, h->tree_id, h->fid_p, h->fid_v, off, h->ra.data(), size_t(chunk));
      if (got <= 0) {
        // The buffer was resized while ra_off still names the old place, so it has to be emptied,
        // or later reads would take its content for file data.
        h->ra.clear();
        return got;
      }
      // Shrunk to what arrived, because the hit test above relies on the size of ra.
      h->ra.resize(size_t(got));
      h->ra_off = off;
      size_t take = size_t(want < uint64_t(got) ? want : uint64_t(got));
      std::memcpy(buffer, h->ra.data(), take);
      h->next_off = off + take;
      return int64_t(take);
    }
  }
  long got = tp3c_do_read(s, h->tree_id, h->fid_p, h->fid_v, off, static_cast<unsigned char *>(buffer),
                          size_t(want));
  if (got > 0) h->next_off = off + uint64_t(got);
  return got;
}

// The slot is released before the server is asked, so the handle is gone even when the close
// request fails and must not be closed again.
int tp3c_close(tp3c_sess *s, int handle) {
  if (!s->session_up && handle >= 1 && handle <= TP3C_HANDLES) return tp3c_fail(-5, "not connected");
  tp3c_handle *h = handle_of(s, handle);
  if (!h) return tp3c_fail(-6, "bad handle");
  h->in_use = 0;
  h->ra.clear();
  // Clearing alone keeps the memory, which can be up to 2 MiB for each slot.
  h->ra.shrink_to_fit();
  --s->open_handles;
  return tp3c_do_close(s, h->tree_id, h->fid_p, h->fid_v);
}

std::string tp3c_session_json(tp3c_sess *s) {
  char buf[1024];
  int d = s->ws.dialect;
#ifndef TPSMBC_SMB2_ONLY
  bool enc = s->encrypt_all;
  // Encryption can be required for the whole session or for single shares; one encrypted share in
  // use is enough to report true.
  for (const tp3c_tree &t : s->trees) enc |= t.in_use && t.encrypt;
  const char *algo = s->ws.sign_algo == 2 ? "GMAC" : s->ws.sign_algo == 1 ? "CMAC" : "HMAC";
  // Dialects below 3.0 sign with HMAC whatever sign_algo holds, in line with compute_sig. Dialect
  // 0, nothing negotiated, is left out of this rule.
  if (d && d < 0x0300) algo = "HMAC";
  const char *cipher = s->cipher == 2 ? "AES-128-GCM" : s->cipher == 1 ? "AES-128-CCM" : "none";
  std::snprintf(buf, sizeof buf,
                "{\"dialect\":\"%s\",\"dialect_hex\":\"0x%04x\",\"signing\":%s,\"sign_algo\":\"%s\","
                "\"cipher\":\"%s\",\"encrypted\":%s,\"preauth_311\":%s,\"validate_negotiate\":%s,"
                "\"guest\":%s,\"server_guid\":\"%016llx\",\"max_read\":%llu,\"shares\":%zu}",
                dialect_name(d), unsigned(d), s->signing ? "true" : "false", algo, cipher,
                enc ? "true" : "false", d == 0x0311 && s->ws.preauth_known ? "true" : "false",
                s->validated ? "true" : "false", s->guest_session || s->null_session ? "true" : "false",
                (unsigned long long)s->server_guid, (unsigned long long)s->max_read, s->shares.size());
#else
  std::snprintf(buf, sizeof buf,
                "{\"dialect\":\"%s\",\"dialect_hex\":\"0x%04x\",\"signing\":%s,\"guest\":%s,"
                "\"server_guid\":\"%016llx\",\"max_read\":%llu,\"shares\":%zu}",
                dialect_name(d), unsigned(d), s->signing ? "true" : "false",
                s->guest_session || s->null_session ? "true" : "false",
                (unsigned long long)s->server_guid, (unsigned long long)s->max_read, s->shares.size());
#endif
  return buf;
}

// ---- exports ----

namespace {

// Set by tpsmb3c_cancel: the stream connection's waits end at once.
int g_cancel = 0;

// Scope guard for an export. Members are initialised in the order declared, so the lock is held
// before the cancel flag is armed, and the destructor puts the former flag back before the lock is
// released. A function holding a Call should use the tp3c_ operations rather than other exports.
struct Call {
  tp3c_sess *s;
  tp3c_sess_lock lock;
  const int *watched;
  Call() : s(tp3c_stream_session()), lock(s), watched(tp3c_net_watch_cancel(&g_cancel)) {}
  ~Call() { tp3c_net_watch_cancel(watched); }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  int done(int code) { return tp3c_failed(s, code); }
  // Narrows to int only for negative codes, so sizes and byte counts above 2 GiB pass through
  // whole.
  int64_t done64(int64_t code) {
    if (code < 0) tp3c_failed(s, int(code));
    return code;
  }
};

// Copies the text into the thread's own string, so that the pointer outlives the session lock. It
// is valid until the next string kept on the same thread, so callers copy what they want to hold
// on to.
const char *keep(std::string text) {
  t_str = std::move(text);
  return t_str.c_str();
}

}  // namespace

extern "C" {

const char *tpsmb3c_version(void) { return "1.0.1"; }

// Fixed texts for the codes used throughout; the details of a particular failure are in
// tpsmb3c_last_error.
const char *tpsmb3c_strerror(int code) {
  switch (code) {
    case 0: return "ok";
    case -1: return "network error";
    case -2: return "protocol error";
    case -3: return "authentication error";
    case -4: return "not found";
    case -5: return "no session";
    case -6: return "invalid argument";
    case -7: return "limit exceeded";
    case -8: return "unsupported";
    case -9: return "buffer too small";
    case -10: return "end of file";
    case -11: return "out of memory";
    default: return "unknown error";
  }
}

const char *tpsmb3c_last_error(void) { return tp3c_error(); }
int tpsmb3c_last_code(void) { return t_last_code; }

uint32_t tpsmb3c_last_ntstatus(void) {
  Call c;
  // Prefers the status held by the session and falls back to the one tp3c_failed read out of the
  // error text.
  return c.s->last_status ? c.s->last_status : c.s->last_nt;
}

const char *tpsmb3c_ntstatus_name(uint32_t status) { return tp3c_ntstatus_name(status); }

int tpsmb3c_use_sockets(void) {
  Call c;
  // The session is dropped first because it belongs to the transport being replaced; a new connect
  // is needed afterwards.
  tp3c_sess_drop(c.s);
  tp3c_transport_restore(0, nullptr);
  return 0;
}

int tpsmb3c_use_io(const quorvane_io *io) {
  Call c;
  tp3c_sess_drop(c.s);
  // A refused io still ends the session, but the transport selected before stays in force.
  if (!io || !io->http_post) return c.done(tp3c_fail(-6, "io without http_post"));
  tp3c_transport_restore(1, io);
  return 0;
}

const quorvane_io *tpsmb3c_io_socket(void) { return tp3c_quorvane_io_socket(); }
const quorvane_io *tpsmb3c_io_fake(void) { return tp3c_quorvane_io_fake(); }

int tpsmb3c_connect(const char *host, int port, const char *domain, const char *user,
                    const char *password) {
  Call c;
  return c.done(tp3c_connect(c.s, host, port, domain, user, password));
}

int tpsmb3c_connect_json(const char *settings) {
  Call c;
  return c.done(tp3c_connect_json(c.s, settings));
}

void tpsmb3c_disconnect(void) {
  Call c;
  tp3c_sess_drop(c.s);
}

// Takes no Call on purpose: the operation to be interrupted holds the session lock, and waiting
// for it would defeat the cancel. The flag is an atomic store for the same reason, and a call with
// 0 lifts it.
void tpsmb3c_cancel(int on) { __atomic_store_n(&g_cancel, on ? 1 : 0, __ATOMIC_RELEASE); }

int tpsmb3c_shares(void) {
  Call c;
  return c.done(tp3c_shares(c.s));
}

const char *tpsmb3c_share_name(int index) {
  Call c;
  if (index < 0 || size_t(index) >= c.s->shares.size()) return "";
  return keep(c.s->shares[size_t(index)]);
}

// Works on the arguments alone, so it needs neither the lock nor a connection; it notes just the
// code for this thread.
int tpsmb3c_split_path(const char *path, char *share_out, int share_cap, char *rest_out, int rest_cap) {
  int rc = tp3c_split_path(path, share_out, share_cap, rest_out, rest_cap);
  if (rc < 0) t_last_code = rc;
  return rc;
}

int tpsmb3c_list(const char *share_path, const char *sub_path) {
  Call c;
  return c.done(tp3c_list(c.s, share_path, sub_path));
}

const char *tpsmb3c_list_json(void) {
  Call c;
  // Without a valid listing this is an empty JSON array, so the caller can parse the result in
  // either case.
  return keep(c.s->listing.valid ? c.s->listing.text : "[]");
}

const char *tpsmb3c_item_json(int index) {
  Call c;
  const tp3c_listing &l = c.s->listing;
  // An empty string marks a missing entry, which differs from the "[]" of the whole list.
  if (!l.valid || index < 0 || size_t(index) >= l.items.size()) return keep("");
  return keep(l.items[size_t(index)]);
}

int tpsmb3c_list_hidden_count(void) {
  Call c;
  return c.s->listing.hidden;
}

// Looks at the first character alone: ".cache" and "$x" count as hidden, "C$" does not, nor does a
// null or empty name.
int tpsmb3c_is_hidden_name(const char *name) {
  return name && (name[0] == '.' || name[0] == '$' || name[0] == '@') ? 1 : 0;
}

int tpsmb3c_open(const char *share_path, const char *file_path) {
  Call c;
  return c.done(tp3c_open(c.s, share_path, file_path));
}

int64_t tpsmb3c_size(int handle) {
  Call c;
  return c.done64(tp3c_size(c.s, handle));
}

int64_t tpsmb3c_read_at(int handle, int64_t offset, void *buffer, int64_t n) {
  Call c;
  return c.done64(tp3c_read_at(c.s, handle, offset, buffer, n));
}

int tpsmb3c_close(int handle) {
  Call c;
  return c.done(tp3c_close(c.s, handle));
}

uint64_t tpsmb3c_frame_count(void) {
  Call c;
  return c.s->frames_sent;
}

// Runs without the session. The error text names the number of the first vector reported, while
// the code is -2 for all of them.
int tpsmb3c_selftest(void) {
  int v = tp3c_selftest_run();
  if (v) {
    tp3c_set_error("selftest vector %d failed", v);
    t_last_code = -2;
    return -2;
  }
  return 0;
}

int tpsmb3c_use_fake(const char *tree) {
  Call c;
  tp3c_sess_drop(c.s);
  // The tree is loaded before the mode is switched, so an invalid one leaves the selected
  // transport alone, though the session has already been dropped.
  if (tp3c_fake_load(tree) != 0) return c.done(tp3c_fail(-6, "the test server tree is not valid"));
  tp3c_transport_restore(2, nullptr);
  return 0;
}

int tpsmb3c_fake_set_fault(const char *name, int value) {
  if (tp3c_fake_fault(name, value) != 0) {
    tp3c_set_error("unknown fault switch");
    t_last_code = -6;
    return -6;
  }
  return 0;
}

int tpsmb3c_fake_calls(int command) { return int(tp3c_fake_count(command)); }

const char *tpsmb3c_session_json(void) {
  Call c;
  return keep(tp3c_session_json(c.s));
}

}  // extern "C"
