// Sessions: connecting, one exchange, files and pipelined reads with read-ahead.
#include "sftpc_internal.h"

#include <tpjson.h>
#include <tpssh/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace sftpc {

namespace {
// 0 selects SSH and 1 the fake server. connect copies it into the session's own mode, so a change
// here affects the next connect and not a session already running. It is atomic because sessions
// on different threads read it without a common lock.
std::atomic<int> g_mode{0};
}
int global_mode() { return g_mode.load(); }
void set_global_mode(int m) { g_mode.store(m); }

// Each failure is recorded in the session and here, so a thread can ask for its last error even
// after a short-lived session is gone.
thread_local char t_err[512];
thread_local int t_code;

void restore_thread_error(int c, const char* m) {
  t_code = c;
  std::snprintf(t_err, sizeof t_err, "%s", m);
}
const char* thread_error() { return t_err; }
int thread_code() { return t_code; }

Session::Session() = default;
// teardown only disconnects and keeps the SSH object for the next connect; it is freed here and
// nowhere else in the class. The secrets are wiped because std::string does not clear its memory.
Session::~Session() {
  teardown();
  if (ssh) tpsshc_free(ssh);
  tp_wipe(password.data(), password.size());
  tp_wipe(key.data(), key.size());
}

// Records code and text in the session and the thread, then returns the code, so callers can write
// "return fail(...)". Text that does not fit is cut.
int Session::fail(int c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(err, sizeof err, fmt, ap);
  va_end(ap);
  // Copies the whole of err, which therefore must not be larger than the 512 bytes of t_err.
  std::memcpy(t_err, err, sizeof err);
  code = t_code = c;
  return c;
}
int Session::fail_silent(int c) { code = t_code = c; return c; }
void Session::reset_code() { code = t_code = 0; }

// Resets everything that belongs to one connection: handles, listing, request ids and read-ahead.
// Host, user, secrets, pin and timeout stay for reconnect, and err and code stay so that a failure
// can still be reported. It may be called repeatedly.
void Session::teardown() {
  // Only mode 0 has an SSH connection to end; fake and scripted sessions have just the state
  // below.
  if (ssh && mode == 0) tpsshc_disconnect(ssh);
  connected = false;
  channel = -1;
  version = 0;
  next_id = 1;
  frames = 0;
  last_batch = 0;
  fake_q.clear();
  fake_pos = 0;
  for (auto& h : handles) h = Handle();
  open_handles = 0;
  listing.clear();
  has_listing = false;
  listed = 0;
  ra_q.clear();
  ra_left.clear();
  ra_handle = 0;
  ra_next = -1;
}

// Ends the old session first, then checks the arguments, stores them, brings up the transport and
// exchanges INIT and VERSION. Even refused arguments therefore cost the caller the previous
// connection.
int Session::connect(const char* h, int p, const char* u, const char* pw, const char* pn,
                     const char* k, int tmo) {
  teardown();
  if (!h || !*h || std::strlen(h) >= 1024) return fail(E_INVALID, "host is required");
  // 0 means the default port. The -1 that the settings readers use for an unusable number fails
  // the range check that follows.
  int eport = p == 0 ? 22 : p;
  if (eport < 1 || eport > 65535)
    return fail(E_INVALID, "port out of range (the legacy off-by-one is NOT copied: 65535 is valid)");
  if (!u || !*u || std::strlen(u) > 128) return fail(E_INVALID, "UserName is required");
  if (pw && std::strlen(pw) > 256) return fail(E_INVALID, "Password too long");
  if (pn && *pn && std::strncmp(pn, "SHA256:", 7))
    return fail(E_INVALID, "pinned fingerprint must be SHA256:...");
  // The old secrets are cleared before the new ones are read, so pw and k must not point into this
  // session's own strings. reconnect passes copies for that reason.
  tp_wipe(password.data(), password.size());
  tp_wipe(key.data(), key.size());
  host = h;
  port = eport;
  user = u;
  password = pw ? pw : "";
  key = k ? std::string(k).substr(0, 16383) : "";
  pin = pn ? std::string(pn).substr(0, 79) : "";
  timeout = tmo > 0 ? tmo : 15000;
  // From here on reconnect has something to work with, even if the connection attempt below fails.
  stored = true;
  if (password.empty() && key.empty())
    return fail(E_INVALID,
                "Password or key required (the legacy sends PasswordAuthenticationMethod always)");
  // A script always means the in-memory transport, whatever the global mode says.
  mode = script ? 1 : global_mode();
  fingerprint.clear();
  arm();
  if (mode == 1) {
    connected = true;
    channel = 1;
    fingerprint = "SHA256:fake";
  } else {
    // The SSH object is created on the first real connect and reused by later ones.
    if (!ssh) ssh = tpsshc_new();
    if (!ssh) return fail(E_OOM, "out of memory");
    // Window waits and sends take the source's timeout too.
    tpsshc_set_timeouts(ssh, 0, timeout, 3600000);
    int rc = tpsshc_connect(ssh, host.c_str(), port, pin.empty() ? nullptr : pin.c_str(), budget());
    if (rc < 0) {
      const char* m = tpsshc_last_error(ssh);
      if (rc == TPSSHC_ETIMEOUT) return fail(E_NETWORK, "%s", m);
      if (rc == TPSSHC_EAUTH) return fail(E_AUTH, "%s", m);
      if (rc == TPSSHC_EHOSTKEY) return fail(E_HOSTKEY, "%s", m);
      return fail(E_NETWORK, "ssh connect: %s", m);
    }
    const char* fp = tpsshc_host_fingerprint(ssh);
    fingerprint = fp ? fp : "";
    // Trust on first use: only validate may see an unpinned key, and then only to answer it.
    if (pin.empty() && !allow_unpinned) {
      // This refusal comes before authentication, so neither password nor key has been sent to the
      // host.
      tpsshc_disconnect(ssh);
      return fail(E_HOSTKEY, "HOSTKEY_UNPINNED: server presented %s; validate the source to pin it",
                  fingerprint.c_str());
    }
    tpsshc_set_deadline(ssh, budget());
    // When both are given, the password is used and the key is not tried.
    rc = password.empty() ? tpsshc_auth_key(ssh, user.c_str(), key.c_str(), "")
                          : tpsshc_auth_password(ssh, user.c_str(), password.c_str());
    if (rc < 0) {
      int c = (rc == TPSSHC_EAUTH || rc == TPSSHC_EKEY) ? E_AUTH : E_NETWORK;
      // The text is fetched before the disconnect, which is another call on the same SSH object. c
      // is kept because it is the result to return.
      fail(c, "ssh auth: %s", tpsshc_last_error(ssh));
      tpsshc_disconnect(ssh);
      return c;
    }
    tpsshc_set_deadline(ssh, budget());
    int ch = tpsshc_subsystem_open(ssh, "sftp");
    if (ch < 0) {
      int c = ch == TPSSHC_EPROTO ? E_UNSUPPORTED : E_NETWORK;
      if (c == E_UNSUPPORTED) fail(c, "the server refused the sftp subsystem: %s", tpsshc_last_error(ssh));
      else fail(c, "subsystem sftp: %s", tpsshc_last_error(ssh));
      tpsshc_disconnect(ssh);
      return c;
    }
    connected = true;
    channel = ch;
  }
  // Built by hand because INIT carries no request id, which send_req would add. The length 5 is
  // one type byte plus the four bytes of the version.
  Buf f;
  f.u32(5);
  f.u8(FX_INIT);
  f.u32(3);
  int rc = io_send(f);
  std::vector<uint8_t> rep;
  if (rc == 0) rc = read_reply(&rep);
  if (rc == 0) {
    uint8_t t = rep[4];
    // VERSION has no id either, so its number starts right after the four length bytes and the
    // type, at offset 5.
    Rd r(rep.data(), rep.size(), 5);
    if (t == FX_VERSION) {
      uint32_t v = r.u32();
      if (r.bad) rc = fail(E_PROTOCOL, "VERSION: short reply");
      else if (v < 3) rc = fail(E_UNSUPPORTED, "server speaks SFTP v%u, we need v3", v);
      else version = v;
    } else if (t == FX_STATUS) {
      // A STATUS does carry an id in bytes 5 to 8, so its code starts at offset 9.
      r.pos = 9;
      uint32_t st = r.u32();
      rc = fail(E_PROTOCOL, "INIT answered %u (%s)", t, r.bad ? "BAD_MESSAGE" : status_name(st));
    } else {
      rc = fail(E_PROTOCOL, "INIT answered %u (%s)", t, "BAD_MESSAGE");
    }
  }
  if (rc < 0) {
    // The fake server is stopped only if this session used it; a script has nothing to stop.
    // teardown leaves the error set above in place.
    if (mode == 1 && !script) fake_stop();
    teardown();
    return rc;
  }
  reset_code();
  return 0;
}

// Reads the same keys as the handler's settings and passes them to connect. Text of the wrong type
// counts as empty, a negative or huge port becomes -1 and is refused there, and an unusable
// timeout becomes 0, the default.
int Session::connect_json(const char* settings) {
  if (!settings) return fail(E_INVALID, "settings: NULL");
  tpjson::Document d;
  if (!d.parse(settings, std::strlen(settings))) return fail(E_INVALID, "settings: not JSON");
  tpjson::Value o = d.root();
  if (!o.is_obj()) return fail(E_INVALID, "settings: not an object");
  tpjson::Value hv = o.get("HostName");
  if (!hv.is_str() || hv.get_str().empty()) return fail(E_INVALID, "settings: HostName is required");
  auto text = [&](const char* k, size_t lim) {
    tpjson::Value v = o.get(k);
    return v.is_str() ? std::string(v.get_str().substr(0, lim)) : std::string();
  };
  int p = 0;
  tpjson::Value pv = o.get("ServerPort");
  int64_t iv = 0;
  if (pv.is_int() && pv.get_int64(&iv)) p = (iv < -1 || iv > 1000000) ? -1 : int(iv);
  else if (pv.is_str()) {
    std::string t(pv.get_str());
    long v = 0;
    for (size_t i = 0; i < t.size() && t[i] >= '0' && t[i] <= '9' && v <= 1000000; ++i) v = v * 10 + (t[i] - '0');
    p = int(v);
  }
  int tmo = 0;
  tpjson::Value tv = o.get("TimeoutMs");
  if (tv.is_int() && tv.get_int64(&iv) && iv > 0 && iv < 3600000) tmo = int(iv);
  std::string h = text("HostName", 1023), u = text("UserName", 128), pw = text("Password", 256),
              pn = text("HostFingerprint", 79), k = text("PrivateKey", 16383);
  int rc = connect(h.c_str(), p, u.c_str(), pw.c_str(), pn.empty() ? nullptr : pn.c_str(),
                   k.empty() ? nullptr : k.c_str(), tmo);
  // The secrets were copied into locals for the call, so these copies need their own wipe.
  tp_wipe(pw.data(), pw.size());
  tp_wipe(k.data(), k.size());
  return rc;
}

int Session::reconnect() {
  reset_code();
  if (!stored) return fail(E_NO_SESSION, "reconnect: no previous connection (the legacy just threw)");
  // Copies are required: connect wipes the session's password and key before it reads its
  // arguments.
  std::string h = host, u = user, pw = password, pn = pin, k = key;
  int p = port, t = timeout;
  teardown();
  int rc = connect(h.c_str(), p, u.c_str(), pw.c_str(), pn.empty() ? nullptr : pn.c_str(),
                   k.empty() ? nullptr : k.c_str(), t);
  tp_wipe(pw.data(), pw.size());
  tp_wipe(k.data(), k.size());
  return rc;
}

// Frames one request: length, type, id, payload. It does not wait for the answer, which lets
// read_at keep several requests in flight.
int Session::send_req(uint8_t type, uint32_t id, const Buf& payload) {
  Buf f;
  f.u32(0);
  f.u8(type);
  f.u32(id);
  f.put(payload.d.data(), payload.size());
  if (f.failed || payload.failed) return fail(E_OOM, "out of memory building a packet");
  // The length does not count its own four bytes. A payload of 8 makes a frame of 4 + 1 + 4 + 8 =
  // 17 bytes with length 13, written over the zero placeholder with the high byte first.
  uint32_t l = uint32_t(f.size() - 4);
  f.d[0] = uint8_t(l >> 24), f.d[1] = uint8_t(l >> 16), f.d[2] = uint8_t(l >> 8), f.d[3] = uint8_t(l);
  int rc = io_send(f);
  // Part of the packet may already be on the wire, and a next request could not be told from its
  // remainder.
  if (rc < 0) teardown();
  return rc;
}

// Reads one whole reply: five bytes of length and type, then the rest. On success out holds at
// least 9 bytes, so the type at 4 and the id at 5 can be read without a check.
int Session::read_reply(std::vector<uint8_t>* out) {
  uint8_t hd[5];
  int rc = io_read(hd, 5);
  if (rc == 0) {
    uint32_t l = be32(hd);
    // Checked before the length is used to size the buffer; it also keeps l - 1 below from
    // wrapping at 0.
    if (l < 1 || l > kMaxReply) {
      rc = fail(E_PROTOCOL, "reply length %u out of range", l);
    } else {
      try {
        out->assign(hd, hd + 5);
        // The length includes the type byte already read. For a length of 13 the buffer gets 17
        // bytes, 5 are there and 12 remain to be read.
        out->resize(4 + l);
      } catch (...) {
        rc = fail(E_OOM, "out of memory");
      }
      if (rc == 0) rc = io_read(out->data() + 5, l - 1);
      // A very short reply is padded with zeros, so its missing id bytes read as 0.
      if (rc == 0 && out->size() < 9) out->resize(9, 0);
    }
  }
  // A reply that did not arrive whole leaves the stream out of step: end the session.
  if (rc < 0) {
    int c = code;
    // A copy is needed because fail prints into err and must not use err as its own source.
    std::string m = err;
    teardown();
    fail(c, "%s", m.c_str());
  }
  return rc;
}

// A stale answer of an earlier request now and then; a stream of them is no server of ours.
int Session::pass_over() {
  // 0 tells the caller to go on reading. The count is kept in the session, and reaching kMaxStrays
  // ends it.
  if (++strays < kMaxStrays) return 0;
  teardown();
  return fail(E_PROTOCOL, "%d stray replies", strays);
}

// Returns with the reply that carries this id. Replies with another id are dropped, not stored, so
// callers with several requests in flight wait for them in the order they were sent.
int Session::await(uint32_t id, std::vector<uint8_t>* reply) {
  for (;;) {
    if (int rc = read_reply(reply)) return rc;
    if (be32(reply->data() + 5) == id) return 0;
    if (int rc = pass_over()) return rc;
  }
}

// One request and its answer. On 0, *cur is 9, the offset after length, type and id. The reply may
// still be of a type the caller did not expect, including a STATUS of 0 or 1, so callers must
// check byte 4.
int Session::roundtrip(uint8_t type, const Buf& payload, std::vector<uint8_t>* reply, size_t* cur) {
  arm();
  // Answers to outstanding reads come before the answer to this request and would otherwise be
  // counted as strays.
  drop_readahead();
  if (!live()) return fail(E_NO_SESSION, "not connected");
  uint32_t id = take_id();
  if (int rc = send_req(type, id, payload)) return rc;
  for (;;) {
    if (int rc = await(id, reply)) return rc;
    uint8_t t = (*reply)[4];
    if (t == FX_STATUS) {
      Rd r(reply->data(), reply->size(), 9);
      uint32_t st = r.u32();
      last_status = st;
      // OK and end of file are answers rather than errors and go to the caller; higher codes
      // become a failure with the server's message.
      if (st <= 1) {
        *cur = 9;
        return 0;
      }
      std::string msg;
      r.str(&msg, 255);
      return fail(status_code(st), "status %s: %.200s", status_name(st), msg.c_str());
    }
    if (t == FX_HANDLE || t == FX_DATA || t == FX_NAME || t == FX_ATTRS || t == FX_VERSION) {
      *cur = 9;
      return 0;
    }
    // The right id with an unknown type is counted as a stray, and the wait goes on.
    if (int rc = pass_over()) return rc;
  }
}

// Asks for the attributes first, to refuse folders and learn the size that read_at relies on, and
// then opens the file. The result is the slot number plus one, so 0 is never a valid handle.
int Session::open(const char* path) {
  if (!path) return fail(E_INVALID, "path: NULL");
  if (!live()) return fail(E_NO_SESSION, "not connected");
  char np[2048];
  if (norm_path(path, np, sizeof np)) return fail(E_INVALID, "path too long");
  Buf p;
  p.cstr(np);
  std::vector<uint8_t> rep;
  size_t cur;
  if (int rc = roundtrip(FX_STAT, p, &rep, &cur)) return rc;
  if (rep[4] != FX_ATTRS) return fail(E_PROTOCOL, "STAT answered %u", rep[4]);
  Rd r(rep.data(), rep.size(), cur);
  Attrs a;
  if (!attrs_parse(&r, &a)) return fail(E_PROTOCOL, "ATTRS truncated");
  if (a.folder) return fail(E_PERM, "%s is a directory", np);
  Buf o;
  o.cstr(np);
  o.u32(1);
  o.u32(0);
  if (int rc = roundtrip(FX_OPEN, o, &rep, &cur)) return rc;
  if (rep[4] != FX_HANDLE) return fail(E_PROTOCOL, "OPEN answered %u", rep[4]);
  Rd hr(rep.data(), rep.size(), cur);
  std::string hd;
  // Looks at the length without consuming it, so that it can be range-checked and named in the
  // error; str then reads the length and the bytes.
  uint32_t hl = hr.left() >= 4 ? be32(rep.data() + cur) : 0;
  if (hl < 1 || hl > 64 || !hr.str(&hd, 64)) return fail(E_PROTOCOL, "HANDLE: bad length %u", hl);
  for (int i = 0; i < kMaxHandles; ++i) {
    if (handles[i].used) continue;
    handles[i].used = true;
    handles[i].handle = hd;
    handles[i].path = np;
    handles[i].size = a.size;
    handles[i].mtime = a.mtime;
    ++open_handles;
    reset_code();
    return i + 1;
  }
  return fail(E_LIMIT, "handle table full (%d)", kMaxHandles);
}

int64_t Session::size(int h) {
  if (h < 1 || h > kMaxHandles || !handles[h - 1].used) return fail(E_INVALID, "size: bad handle");
  return handles[h - 1].size;
}

// Reads and throws away the answers of every read-ahead request still in flight.
void Session::drop_readahead() {
  ra_left.clear();
  // No offset matches -1, so the next read counts as not sequential.
  ra_next = -1;
  while (!ra_q.empty() && live()) {
    uint32_t want = ra_q.front().id;
    // Removed before the wait, because a failed await tears the session down and empties the queue
    // itself.
    ra_q.pop_front();
    std::vector<uint8_t> rep;
    if (await(want, &rep)) break;
  }
  ra_q.clear();
  ra_handle = 0;
}

// The new depth applies from the next read_at and survives a reconnect, since teardown does not
// touch it.
int Session::set_pipeline(int d) {
  reset_code();
  if (d < 1 || d > kMaxHandles) return fail(E_INVALID, "pipeline depth 1..%d", kMaxHandles);
  depth = d;
  return 0;
}

// Hands out leftover bytes first, then sends READ requests and collects their answers in order
// until the buffer is full, the file ends or a reply comes up short. The result may be less than
// n, and 0 means end of file or n of 0. If an error follows bytes already copied, those bytes are
// returned and the error is not.
int Session::read_at(int h, int64_t off, void* buf, int n) {
  reset_code();
  if (h < 1 || h > kMaxHandles || !handles[h - 1].used) return fail(E_INVALID, "read_at: bad handle");
  if (n < 0 || (!buf && n > 0)) return fail(E_INVALID, "read_at: bad buffer");
  if (!live()) return fail(E_NO_SESSION, "not connected");
  if (n == 0) return 0;
  if (off < 0) return fail(E_INVALID, "read_at: negative offset");
  arm();
  Handle& hd = handles[h - 1];
  int64_t want = n;
  if (hd.size >= 0) {
    // With a known size, a read at or past the end returns 0 without a request, and one across the
    // end is shortened: at offset 90 of a 100-byte file, at most 10 bytes are wanted.
    if (off >= hd.size) return 0;
    want = std::min<int64_t>(n, hd.size - off);
  }
  // True when the same handle goes on exactly where its last read ended. Only then do queued
  // requests and leftovers fit; otherwise they are dropped first.
  bool sequential = ra_handle == h && ra_next == off;
  if (!sequential) drop_readahead();
  ra_handle = h;
  uint8_t* out = static_cast<uint8_t*>(buf);
  int64_t total = 0;
  // Bytes an earlier call received beyond what it handed out.
  if (!ra_left.empty() && ra_left_off == off) {
    size_t t = size_t(std::min<int64_t>(want, int64_t(ra_left.size())));
    std::memcpy(out, ra_left.data(), t);
    ra_left.erase(ra_left.begin(), ra_left.begin() + t);
    ra_left_off += int64_t(t);
    total = int64_t(t);
  }
  int d = depth < 2 ? 1 : depth;
  int64_t need = want - total;
  // Rounds up to whole chunks: two chunks and one byte need 3 requests. The next line caps that at
  // the depth and at 64.
  int k = int((need + kReadChunk - 1) / kReadChunk);
  k = std::max(1, std::min(k, std::min(d, 64)));
  if (need > 0) last_batch = k;
  // The next offset to ask for: after whatever is already in flight.
  auto tail = [&]() -> int64_t {
    if (!ra_q.empty()) return ra_q.back().off + ra_q.back().len;
    return off + total + int64_t(ra_left.size());
  };
  // Sends one READ for the next chunk. Returns 0 when sent, 1 when there is nothing left to ask
  // for below the limit, and a negative code when sending failed.
  auto issue = [&](int64_t limit_end) -> int {
    int64_t o = tail();
    int64_t end = limit_end;
    if (hd.size >= 0) end = std::min(end, hd.size);
    if (o >= end) return 1;
    uint32_t len = uint32_t(std::min<int64_t>(kReadChunk, end - o));
    uint32_t id = take_id();
    Buf p;
    p.str(hd.handle.data(), hd.handle.size());
    p.u64(uint64_t(o));
    p.u32(len);
    if (int rc = send_req(FX_READ, id, p)) return rc;
    ra_q.push_back({id, o, len});
    return 0;
  };
  auto finish = [&](int64_t got) -> int {
    // Remembers where this read ended, which is what the sequential test of the next call compares
    // with.
    ra_next = off + got;
    return int(got);
  };
  while (total < want) {
    // Keep up to the depth in flight; past this call's end only for a sequential reader.
    int64_t goal = sequential ? INT64_MAX : off + want;
    // A sequential reader fills the whole depth, beyond its own buffer if need be; a random read
    // sends only the k requests it needs.
    while (int(ra_q.size()) < (sequential ? d : k)) {
      int rc = issue(goal);
      if (rc == 1) break;
      if (rc < 0) return total > 0 ? finish(total) : rc;
    }
    if (ra_q.empty()) break;
    Pending pq = ra_q.front();
    // Taken out before the wait, as pq is a copy and a failed await clears the queue.
    ra_q.pop_front();
    std::vector<uint8_t> rep;
    if (int rc = await(pq.id, &rep)) return total > 0 ? finish(total) : rc;
    uint8_t t = rep[4];
    Rd r(rep.data(), rep.size(), 9);
    if (t == FX_DATA) {
      // A malformed answer fails this read but not the session: the replies still in flight are
      // read off, so the stream stays in step for the next request.
      if (r.left() < 4) { drop_readahead(); return fail(E_PROTOCOL, "DATA: no length"); }
      uint32_t dl = r.u32();
      if (dl > r.left()) { drop_readahead(); return fail(E_PROTOCOL, "DATA: short"); }
      if (dl > pq.len) { drop_readahead(); return fail(E_PROTOCOL, "DATA longer than requested"); }
      const uint8_t* src = rep.data() + r.pos;
      if (pq.off != off + total) {  // out of step: start again from here
        drop_readahead();
        ra_handle = h;
        continue;
      }
      // A read-ahead answer can hold more than this call still wants. Of 1000 bytes with 100
      // wanted, 100 are copied and 900 go to ra_left, whose offset uses the total already
      // advanced.
      size_t use = size_t(std::min<int64_t>(dl, want - total));
      std::memcpy(out + total, src, use);
      total += int64_t(use);
      if (use < dl) {
        ra_left.assign(src + use, src + dl);
        ra_left_off = off + total;
      }
      // The known end is reached, so requests still queued have nothing more to bring.
      if (hd.size >= 0 && off + total >= hd.size) {
        drop_readahead();
        return finish(total);
      }
      if (dl < pq.len) {
        // A short answer: the requests after it no longer line up.
        std::vector<uint8_t> keep = ra_left;
        // drop_readahead clears the leftovers and the handle as well, so both are saved and put
        // back. The next sequential call can then start from the bytes already received.
        int64_t keep_off = ra_left_off;
        ra_left.clear();
        drop_readahead();
        ra_handle = h;
        ra_left = keep;
        ra_left_off = keep_off;
        return finish(total);
      }
      continue;
    }
    if (t == FX_STATUS) {
      uint32_t st = r.bad ? 0 : r.u32();
      last_status = st;
      drop_readahead();
      // Bytes already copied come first; a caller that reads on from there asks the server again.
      if (total > 0) return finish(total);
      if (st == 1) return 0;
      // OK without data is no valid answer to a READ, while status 1 above means end of file and
      // gives 0 bytes.
      if (st == 0) return fail(E_PROTOCOL, "READ: %s", status_name(st));
      return fail(st > 8 ? E_PROTOCOL : status_code(st), "READ: %s", status_name(st));
    }
    drop_readahead();
    return fail(E_PROTOCOL, "READ answered %u", t);
  }
  // Stay ahead of a sequential reader while it works through these bytes.
  if (sequential) {
    while (int(ra_q.size()) < d && live()) {
      // A failed send is not reported here: this call has its bytes, and the next one finds the
      // session ended.
      if (issue(INT64_MAX) != 0) break;
    }
  }
  return finish(total);
}

// An unknown or already closed handle is ignored. The slot is released even if the server does not
// confirm the close.
void Session::close(int h) {
  reset_code();
  if (h < 1 || h > kMaxHandles || !handles[h - 1].used) return;
  arm();
  // Outstanding reads for this handle are collected before the server is told to close it.
  if (ra_handle == h) drop_readahead();
  if (live()) {
    Buf p;
    p.str(handles[h - 1].handle.data(), handles[h - 1].handle.size());
    std::vector<uint8_t> rep;
    size_t cur;
    // roundtrip may set a new code; restoring the old one keeps a failed CLOSE from showing up as
    // the last error code.
    int c = code;
    roundtrip(FX_CLOSE, p, &rep, &cur);
    code = t_code = c;
  }
  handles[h - 1] = Handle();
  --open_handles;
}

// Reads from the start until read_at returns 0 or the buffer is full. Without a buffer the whole
// file passes through a scratch block just for the digest. The digest covers the bytes actually
// read, so a small cap gives the hash of a prefix.
int64_t Session::read_file(const char* path, void* buf, int cap, char* digest, int dcap) {
  if (buf && cap <= 0) return fail(E_INVALID, "read_file: bad buffer");
  int h = open(path);
  if (h < 0) return h;
  tp_sha256_ctx sc;
  tp_sha256_init(&sc);
  int64_t total = 0;
  std::vector<uint8_t> scratch;
  if (!buf) scratch.resize(65536);
  for (;;) {
    uint8_t* dst = buf ? static_cast<uint8_t*>(buf) + total : scratch.data();
    // total never exceeds cap here, because read_at returns at most n, so the difference stays in
    // range and reaches 0 when the buffer is full.
    int n = buf ? cap - int(total) : 65536;
    if (n <= 0) break;
    int r = read_at(h, total, dst, n);
    if (r < 0) {
      // Saved before close, which resets the code and may overwrite the text.
      int c = code;
      std::string m = err;
      close(h);
      return fail(c, "%s", m.c_str());
    }
    if (r == 0) break;
    tp_sha256_update(&sc, dst, size_t(r));
    total += r;
  }
  close(h);
  uint8_t d[32];
  tp_sha256_final(&sc, d);
  // 32 bytes make 64 hex digits, and the ending zero is the 65th byte; a smaller buffer gets
  // nothing.
  if (digest && dcap >= 65) hex_encode(d, 32, digest, size_t(dcap));
  return total;
}

// Describes the session whether or not it is connected; after a disconnect host, port and user are
// still the stored ones. The password and the key themselves are not written, and a failed writer
// gives empty text.
std::string Session::session_json() {
  reset_code();
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object()
      .member("connected", live())
      .member("host", host)
      .member("port", int64_t(port))
      .member("user", user)
      .member("sftp_version", int64_t(version))
      .member("auth", !key.empty() ? "publickey" : !password.empty() ? "password" : "none");
  if (mode == 1) w.member("negotiated", "kex=fake,hostkey=fake,c2s=none,s2c=none");
  else if (ssh && tpsshc_negotiated(ssh) && *tpsshc_negotiated(ssh)) w.member("negotiated", tpsshc_negotiated(ssh));
  if (!fingerprint.empty()) w.member("fingerprint", fingerprint);
  w.member("frames", int64_t(frames)).end_object();
  if (!w.ok()) return "";
  return w.str().substr(0, 511);
}

}  // namespace sftpc
