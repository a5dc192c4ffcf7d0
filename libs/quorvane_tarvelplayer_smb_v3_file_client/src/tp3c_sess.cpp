/*
 * Runs one SMB2/3 session: it negotiates a dialect, signs in, connects shares, opens, lists and
 * reads files, and sends IOCTLs. Requests are numbered, charged, signed or sealed in one builder.
 * Single requests then wait for their reply, while sequential READs go through a queue that keeps
 * several in flight on the same connection. The last reply is shared state, overwritten by the
 * next request, so callers copy what they need first. The transport must be set up before the
 * session is ensured, and a failed exchange closes the connection and forgets its state.
 */
#include "tp3c_sess.h"

#include "tp3c_fake.h"

#include "tp3c_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t ST_SUCCESS = 0x00000000;
constexpr uint32_t ST_PENDING = 0x00000103;
constexpr uint32_t ST_BUFFER_OVERFLOW = 0x80000005;
constexpr uint32_t ST_NO_MORE_FILES = 0x80000006;
constexpr uint32_t ST_MORE_PROCESSING = 0xC0000016;
constexpr uint32_t ST_END_OF_FILE = 0xC0000011;
constexpr uint32_t ST_ACCESS_DENIED = 0xC0000022, ST_NOT_SUPPORTED = 0xC00000BB;
constexpr uint32_t ST_NO_SUCH_FILE = 0xC000000F;

constexpr uint16_t CMD_NEGOTIATE = 0, CMD_SESSION_SETUP = 1, CMD_LOGOFF = 2, CMD_TREE_CONNECT = 3,
                   CMD_TREE_DISCONNECT = 4, CMD_CREATE = 5, CMD_CLOSE = 6, CMD_READ = 8,
                   CMD_IOCTL = 11, CMD_QUERY_DIRECTORY = 14;

constexpr uint64_t kSaltBasis = 0x7470336373616c74ull;

bool trace_on() { return std::getenv(TP3C_ENV("TRACE")) != nullptr; }

void put(tp3c_buf *b, const void *p, size_t n) { tp3c_buf_put(b, p, n); }
void w8(tp3c_buf *b, int v) { tp3c_buf_byte(b, v & 0xFF); }

// The session cannot be trusted any more: close the transport, later calls get -5.
int down(tp3c_sess *s, int code) {
  // The text is copied before the reset and put back after it, so the caller reads the first cause
  // whatever the reset does to the message.
  std::string keep = tp3c_error();
  tp3c_sess_reset(s);
  tp3c_set_error("%s", keep.c_str());
  return code;
}

// The slot of the connected tree with this id, or -1.
int tree_slot(const tp3c_sess *s, uint32_t tree_id) {
  // in_use has to be tested as well, since a cleared slot has the id 0.
  for (int i = 0; i < TP3C_TREES; ++i)
    if (s->trees[i].in_use && s->trees[i].id == tree_id) return i;
  return -1;
}

#ifndef TPSMBC_SMB2_ONLY
bool tree_encrypts(const tp3c_sess *s, uint32_t tree_id) {
  // Id 0 stands for a request outside any tree, such as LOGOFF; such a request is sealed only when
  // the whole session encrypts.
  int i = tree_id ? tree_slot(s, tree_id) : -1;
  return i >= 0 && s->trees[i].encrypt;
}
#endif

// A refused sign-in in words, or null when the status has no plainer meaning.
const char *logon_words(const tp3c_sess *s, uint32_t st) {
  switch (st) {
    case 0xC000006D: case 0xC0000064: case 0xC000006A:  // LOGON_FAILURE, NO_SUCH_USER, WRONG_PASSWORD
      // A guest never typed a name or password, so blaming them would mislead; the same status
      // gets other words.
      return s->guest ? "the server does not let anyone in without a user name and password"
                      : "the server refused the user name or password";
    case 0xC0000071: return "the password has expired";
    case 0xC0000224: return "the password must be changed before this account can sign in";
    case 0xC0000072: return "the account is disabled";
    case 0xC0000234: return "the account is locked out";
    case 0xC000006F: return "the account may not sign in at this time of day";
    case 0xC000006E: case 0xC0000070: return "the account may not sign in from this computer";
    default: return nullptr;
  }
}

// The name of the share a tree id stands for ("" when it is not known).
const char *tree_name(const tp3c_sess *s, uint32_t tree_id) {
  int i = tree_slot(s, tree_id);
  return i >= 0 ? s->trees[i].name : "";
}

int cmd_ok(tp3c_sess *s, const char *name, int default_code) {
  // Sets the error text for any status but SUCCESS, yet the returned code can still be 0, because
  // tp3c_st_map maps some warnings to 0. Callers that need a real success test s->last.status too.
  uint32_t st = s->last.status;
  int code = tp3c_st_map(st, default_code);
  if (st != ST_SUCCESS) tp3c_set_error("%s: %s (0x%08x)", name, tp3c_ntstatus_name(st), st);
  return code;
}

// Decrypts a TRANSFORM_HEADER reply in place; 1 when it was one, 0 plain, <0 failure.
int open_transform(tp3c_sess *s, uint64_t mid) {
#ifndef TPSMBC_SMB2_ONLY
  tp3c_buf &r = s->rep;
  if (r.len > 67 && r.data[0] == 0xFD && r.data[1] == 'S' && r.data[2] == 'M' && r.data[3] == 'B') {
    unsigned char *plain = nullptr;
    size_t n = 0;
    if (!s->cipher ||
        tp3c_decrypt_frame(r.data, r.len, s->decryption_key, s->cipher == 2, s->session_id, &plain,
                           &n) < 0)
      return tp3c_fail(-2, "the TRANSFORM_HEADER reply failed to decrypt (mid %llu)",
                       (unsigned long long)mid);
    // The plaintext may overlap the buffer it is moved to, hence memmove. It is shorter than the
    // sealed frame, so the closing null byte fits.
    std::memmove(r.data, plain, n);
    r.len = n;
    r.data[n] = 0;
    return 1;
  }
#else
  (void)s;
  (void)mid;
#endif
  return 0;
}

// Checks one reply of a request: encryption where required, signature where signed.
int check_reply(tp3c_sess *s, bool was_signed, bool need_encrypted, bool encrypted,
                const char *what, uint64_t mid) {
  // Fills s->last, on which the checks below and the callers rely. Its body pointer leads into
  // s->rep and goes stale with the next request.
  if (tp3c_hdr_parse(s->rep.data, s->rep.len, &s->last) != 0)
    return tp3c_fail(-2, "the %sreply is not an SMB2 header", what);
  if (need_encrypted && !encrypted)
    return tp3c_fail(-2, "a plaintext reply on an encrypted session (mid %llu)",
                     (unsigned long long)mid);
  // One request is outstanding on this path, so a reply with another id means the stream is out of
  // step.
  if (s->last.message_id != mid)
    return tp3c_fail(-2, "%sMessageId %llu out of order", *what ? "async " : "",
                     (unsigned long long)s->last.message_id);
  // A sealed reply was authenticated when it was decrypted, so its signature is not examined. An
  // interim PENDING answer with the async flag may come unsigned; the final answer may not.
  if (was_signed && !encrypted) {
    bool interim = s->last.status == ST_PENDING && (s->last.flags & 0x2);
    if (!interim) {
      if (!s->last.is_signed)
        return tp3c_fail(-2, "the reply to a signed request is not signed (mid %llu)",
                         (unsigned long long)mid);
      if (tp3c_verify_frame(s->rep.data, s->rep.len, s->signing_key) != 1)
        return tp3c_fail(-2, "the reply signature does not verify (mid %llu)",
                         (unsigned long long)mid);
    }
  }
  return 0;
}

std::string json_str(const std::string &v) {
  std::string o = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '\t': o += "\\t"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += char(c);
        }
    }
  }
  return o + "\"";
}

int to_utf16(const char *text, tp3c_buf *out) {
  // A UTF-8 byte gives at most two bytes of UTF-16: one ASCII letter becomes 2 bytes, a four-byte
  // character stays at 4. The extra 2 keep the buffer non-empty for empty text.
  size_t cap = std::strlen(text) * 2 + 2;
  std::vector<unsigned char> tmp(cap);
  size_t n = 0;
  if (tp3c_utf8_to_utf16le(text, tmp.data(), cap, &n) != 0) return -1;
  put(out, tmp.data(), n);
  return 0;
}

// The body of a READ request.
void read_body(tp3c_buf *b, uint32_t len, uint64_t off, uint64_t fid_p, uint64_t fid_v) {
  // The fields add up to 48 bytes plus the one closing byte, which is the announced 49.
  // build_request reads the length back at offset 4 to work out the charge, so that field must not
  // move.
  tp3c_w16(b, 49);
  w8(b, 0);
  w8(b, 0);
  tp3c_w32(b, len);
  tp3c_w64(b, off);
  tp3c_w64(b, fid_p);
  tp3c_w64(b, fid_v);
  for (int i = 0; i < 3; ++i) tp3c_w32(b, 0);  // MinimumCount, Channel, RemainingBytes
  tp3c_w16(b, 0);
  tp3c_w16(b, 0);
  w8(b, 0);
}

}  // namespace

tp3c_sess::tp3c_sess() {
  std::memset(host, 0, sizeof host);
  port = 0;
  std::memset(domain, 0, sizeof domain);
  std::memset(user, 0, sizeof user);
  std::memset(password, 0, sizeof password);
  guest = 0;
  timeout_ms = 30000;
  retried = have_challenge = session_up = 0;
  server_sign_required = sign_wanted = server_sign_enabled = signing = 0;
  cipher = encrypt_all = preauth_on = 0;
  last_encrypted_mid = 0;
  std::memset(decryption_key, 0, 16);
  std::memset(encryption_key, 0, 16);
  validated = large_mtu = 0;
  max_read = max_write = max_transact = 65536;
  server_guid = 0;
  std::memset(server_guid_bytes, 0, 16);
  server_caps = 0;
  server_secmode = 0;
  std::memset(offered, 0, sizeof offered);
  offered_n = 0;
  session_id = 0;
  std::memset(session_key, 0, 16);
  std::memset(signing_key, 0, 16);
  guest_session = null_session = 0;
  std::memset(trees, 0, sizeof trees);
  for (tp3c_handle &h : handles) {
    h.in_use = 0;
    h.fid_p = h.fid_v = 0;
    h.tree_id = 0;
    h.size = 0;
    // -1 means that no modification time is known, the same value tp3c_create_file gives for a
    // zero time.
    h.mtime_s = -1;
    h.ra_off = h.next_off = 0;
  }
  listing.count = listing.hidden = listing.cursor = listing.tree_slot = listing.done = 0;
  listing.valid = 0;
  credits = 0;
  frames_sent = frames_signed = next_mid = 0;
  tree_connects = open_handles = 0;
  ipc_tree = 0;
  negotiated = 0;
  std::memset(&ntlm, 0, sizeof ntlm);
  std::memset(&ws, 0, sizeof ws);
  std::memset(&net, 0, sizeof net);
  have_net = 0;
  std::memset(&rep, 0, sizeof rep);
  std::memset(&last, 0, sizeof last);
  last_status = last_nt = 0;
  last_code = 0;
  mode = 0;
  io = nullptr;
}

tp3c_sess::~tp3c_sess() {
  // The farewell frames are signed with this session's state, so the session is locked and bound
  // while they go out. The lock ends with this body, before the mutex itself is destroyed.
  tp3c_sess_lock lock(this);
  tp3c_sess_drop(this);
  tp3c_buf_free(&rep);
  // Resets keep the password so that the session can sign in again; its wipe has to wait until
  // here.
  tp3c_wipe(password, sizeof password);
}

tp3c_sess_lock::tp3c_sess_lock(tp3c_sess *s) : s_(s) {
  s_->mu.lock();
  // Remembers what was bound before, so that a lock on a second session can nest inside this one
  // and hand the first its state back.
  prev_ = tp3c_ws_bind(&s_->ws);
}

tp3c_sess_lock::~tp3c_sess_lock() {
  // Rebinds before unlocking; the other way round, another thread could enter while this session's
  // state was still bound here.
  tp3c_ws_bind(prev_);
  s_->mu.unlock();
}

int tp3c_st_map(uint32_t status, int default_code) {
  switch (status) {
    // 0 here means "not an error", which is more than SUCCESS: two warnings and end of file are
    // included. Callers that cannot go on after those replace the 0 by a code of their own.
    case 0x00000000: case 0x80000005: case 0x80000006: case 0xC0000011: return 0;
    case 0xC0000003: case 0xC0000004: case 0xC000000D: return -2;
    case 0xC0000008: case 0xC0000203: return -5;
    case 0xC0000022: case 0xC000006D: case 0xC0000064: return -3;
    case 0xC0000034: case 0xC000003A: case 0xC00000CC: return -4;
    case 0xC00000BB: return -8;
    default: return default_code;
  }
}

// Enough credits for several MiB of READs in flight.
constexpr int kCreditTarget = 256;

namespace {

// One request as it goes on the wire: signed or sealed as the session demands.
struct Built {
  // out points into msg or sealed, and the destructor frees both. Copying is deleted because two
  // owners would free the same memory, so the object must outlive the send.
  tp3c_buf msg{}, sealed{};
  const unsigned char *out = nullptr;
  size_t out_n = 0;
  uint64_t mid = 0;
  uint16_t charge = 0;
  bool do_sign = false, encrypt = false;
  Built() = default;
  Built(const Built &) = delete;
  Built &operator=(const Built &) = delete;
  ~Built() {
    tp3c_buf_free(&msg);
    tp3c_buf_free(&sealed);
  }
};

int build_request(tp3c_sess *s, const unsigned char *body, size_t body_len, uint16_t command,
                  uint32_t tree_id, uint64_t session_id, int sign, Built *b) {
  // The id is taken before anything can fail, so a request that could not be built leaves a gap in
  // the numbers instead of using one twice.
  uint64_t mid = s->next_mid++;
  uint64_t payload = body_len;
  // The charge must cover the larger direction. For a READ or a directory page that is the answer,
  // so the requested size is read from the body at offset 4 or 28.
  if (command == CMD_READ && body_len >= 8) payload = tp3c_r32(body + 4);
  if (command == CMD_QUERY_DIRECTORY && body_len >= 32) payload = tp3c_r32(body + 28);
  uint16_t charge = 0;
  if (s->large_mtu && session_id) {
    // One credit per started 64 KiB, and at least one: 65536 bytes cost 1, 65537 cost 2 and 1 MiB
    // costs 16. Without large MTU the charge field stays 0.
    uint64_t c = (payload + 65535) / 65536;
    charge = uint16_t(c ? c : 1);
  }
  // Credits are spent when the request goes out (at least one) and come back with its
  // reply; ask for enough to keep a window of READs in flight.
  int cost = charge ? charge : 1;
  s->credits = s->credits > cost ? s->credits - cost : 0;
  uint16_t request = 1;
  // Asks for what was spent plus at most 128 more until the target is reached. With 10 credits
  // left after a cost of 1 the request is 129; with 250 left after a cost of 16 it is 16 + 6 = 22.
  if (session_id && s->credits < kCreditTarget) {
    int more = kCreditTarget - s->credits;
    request = uint16_t(cost + (more < 128 ? more : 128));
  }
  // A request with id 10 and charge 4 occupies ids 10 to 13, so the next one gets 14.
  if (charge > 1) s->next_mid += charge - 1;  // a multi-credit request uses charge MessageIds
  tp3c_buf &msg = b->msg;
  hdr_build(&msg, command, charge, tree_id, session_id, mid);
  if (!msg.failed) {
    // Bytes 14 and 15 of the header carry the credit request. They are filled in before signing,
    // since the signature covers them.
    msg.data[14] = static_cast<unsigned char>(request);
    msg.data[15] = static_cast<unsigned char>(request >> 8);
  }
  put(&msg, body, body_len);
  if (msg.failed) return tp3c_fail(-11, "out of memory");
#ifndef TPSMBC_SMB2_ONLY
  // The pre-authentication hash takes the message just as it will be sent, so this comes after the
  // body is in place. It runs for NEGOTIATE and both SESSION_SETUP legs, until the sign-in
  // switches it off.
  if (s->preauth_on) tp3c_preauth_update(msg.data, msg.len);
  bool encrypt = command != CMD_NEGOTIATE && (s->encrypt_all || tree_encrypts(s, tree_id)) &&
                 s->cipher && session_id;
#else
  bool encrypt = false;
#endif
  // Signing and sealing exclude each other, as the sealed frame carries its own authentication
  // tag. A request with session id 0 gets neither.
  bool do_sign = session_id && s->signing && sign && !encrypt;
  // Has to be the last change to msg: a byte altered afterwards would make the server reject the
  // signature.
  if (do_sign) tp3c_sign_frame(s->signing_key, msg.data, msg.len);
  ++s->frames_sent;
  if (do_sign) ++s->frames_signed;
  b->out = msg.data;
  b->out_n = msg.len;
#ifndef TPSMBC_SMB2_ONLY
  if (encrypt) {
    if (tp3c_encrypt_frame(s->encryption_key, s->cipher == 2, session_id, msg.data, msg.len, mid,
                           &b->sealed) != 0)
      return tp3c_fail(-2, "cannot build the TRANSFORM_HEADER");
    s->last_encrypted_mid = mid;
    b->out = b->sealed.data;
    b->out_n = b->sealed.len;
  }
#endif
  b->mid = mid;
  b->charge = charge;
  b->do_sign = do_sign;
  b->encrypt = encrypt;
  return 0;
}

// The deadline of a request sent now.
int64_t request_end(const tp3c_sess *s) {
  // The earlier of two limits: the request's own timeout and op_end, the end of a larger
  // operation, where 0 means none. With a timeout of 30 s and 10 s left of the operation, the
  // request gets 10 s.
  int64_t end = tp3c_now_ms() + s->timeout_ms;
  return s->op_end && s->op_end < end ? s->op_end : end;
}

}  // namespace

int tp3c_frame_keep(tp3c_sess *s, const unsigned char *body, size_t body_len, uint16_t command,
                    uint32_t tree_id, uint64_t session_id, int sign, tp3c_hdr *out_hdr) {
  // Sends one request and waits for its final answer, left in s->rep and parsed in s->last. A
  // return of 0 says that a valid reply came, not that the server agreed, so the caller still
  // looks at the status. Once the request was handed to the transport, a failure takes the session
  // down; one while building leaves it up.
  if (!s->have_net) return tp3c_fail(-5, "no transport");
  // READs still in flight answer first.
  if (!s->pipe.q.empty()) {
    // Replies to queued READs would otherwise arrive where this request expects its own and fail
    // the MessageId check.
    int rc = tp3c_pipe_drain(s);
    if (rc) return rc;
    if (!s->have_net) return tp3c_fail(-5, "no transport");
  }
  Built b;
  int brc = build_request(s, body, body_len, command, tree_id, session_id, sign, &b);
  if (brc) return brc;
  const uint64_t mid = b.mid;
  const bool do_sign = b.do_sign, encrypt = b.encrypt;
  const unsigned char *out = b.out;
  size_t out_n = b.out_n;
  // One deadline for the request, its interim answers and its final reply.
  int64_t end = request_end(s);
  int rc = tp3c_net_frame_until(&s->net, out, out_n, &s->rep, end, s->timeout_ms);
  if (rc) return down(s, rc);
  // After logon, an encrypting session or tree answers only in transform frames.
  bool need_enc = encrypt && s->session_up;
  if (s->rep.len > TP3C_NBSS_MAX)
    return down(s, tp3c_fail(-7, "reply larger than the internal buffer"));
  int enc = open_transform(s, mid);
  if (enc < 0) return down(s, enc);
  // Read after decryption, since in a sealed reply the header with the granted credits is readable
  // only then.
  if (s->rep.len >= 16) s->credits += tp3c_r16(s->rep.data + 14);
  if (trace_on() && s->rep.len >= 64)
    std::fprintf(stderr, "[rep] cmd=%u st=0x%08x n=%zu cr=%u\n", unsigned(tp3c_r16(s->rep.data + 12)),
                 tp3c_r32(s->rep.data + 8), s->rep.len, unsigned(tp3c_r16(s->rep.data + 14)));
  rc = check_reply(s, do_sign, need_enc, enc == 1, "", mid);
  if (rc) return down(s, rc);
  // The server may answer PENDING any number of times. Each round passes no message, so it only
  // receives, and the deadline fixed before the send bounds the whole wait.
  while (s->last.status == ST_PENDING) {
    if (tp3c_now_ms() >= end)
      return down(s, tp3c_fail(-1, "no reply within %d ms (the server kept answering PENDING)",
                               s->timeout_ms));
    rc = tp3c_net_frame_until(&s->net, nullptr, 0, &s->rep, end, s->timeout_ms);
    if (rc == -7) return down(s, tp3c_fail(-7, "reply larger than the internal buffer"));
    if (rc) return down(s, tp3c_fail(-1, "the async reply never arrived within %d ms", s->timeout_ms));
    enc = open_transform(s, mid);
    if (enc < 0) return down(s, enc);
    // Credits were granted by the interim reply; counting the final one too could
    // overdraw the window.
    rc = check_reply(s, do_sign, need_enc, enc == 1, "async ", mid);
    if (rc) return down(s, rc);
  }
  s->last_status = s->last.status;
  if (out_hdr) *out_hdr = s->last;
  return 0;
}

// ---- NEGOTIATE ----

namespace {

// The dialects this NEGOTIATE offered, as "3.1.1/3.0.2/3.0/2.1".
std::string offered_text(const tp3c_sess *s) {
  std::string t;
  for (int i = 0; i < s->offered_n; ++i) (t += i ? "/" : "") += tp3c_dialect_name(s->offered[i]);
  return t.empty() ? "nothing" : t;
}

}  // namespace

int tp3c_parse_negotiate(tp3c_sess *s, const unsigned char *frame, size_t len) {
  tp3c_hdr h;
  if (tp3c_hdr_parse(frame, len, &h) != 0) return tp3c_fail(-2, "the reply is not an SMB2 header");
  const unsigned char *b = h.body;
  size_t bl = h.body_len;
  if (h.status != ST_SUCCESS) {
    // A server that shares no dialect with us answers NOT_SUPPORTED: say what we asked for.
    if (h.status == ST_NOT_SUPPORTED) {
      // An offer of SMB 2.0.2 already rules out the hint about the other kind, so the hint depends
      // on what was offered.
      bool offered_202 = false;
      for (int i = 0; i < s->offered_n; ++i) offered_202 |= s->offered[i] == 0x0202;
#ifdef TPSMBC_SMB2_ONLY
      (void)offered_202;
      tp3c_set_error("NEGOTIATE: %s (0x%08x): the server speaks none of the dialects we offered (%s); a server that "
                     "speaks only SMB 3 takes the SMB3 kind",
                     tp3c_ntstatus_name(h.status), h.status, offered_text(s).c_str());
#else
      tp3c_set_error("NEGOTIATE: %s (0x%08x): the server speaks none of the dialects we offered (%s)%s",
                     tp3c_ntstatus_name(h.status), h.status, offered_text(s).c_str(),
                     offered_202 ? "" : "; a server that speaks only SMB 2.0.2 takes the SMB2 kind");
#endif
    } else
      tp3c_set_error("NEGOTIATE: %s (0x%08x)", tp3c_ntstatus_name(h.status), h.status);
    // Some statuses map to 0, but no NEGOTIATE without SUCCESS may count as done, so 0 becomes -8.
    int c = tp3c_st_map(h.status, -8);
    return c ? c : -8;
  }
  if (bl == 0) return tp3c_fail(-2, "NEGOTIATE reply too short (%u bytes)", unsigned(bl));
  if (bl < 64 || tp3c_r16(b) < 65)
    return tp3c_fail(-2, "NEGOTIATE StructureSize %u", bl >= 2 ? unsigned(tp3c_r16(b)) : 0u);
#ifndef TPSMBC_SMB2_ONLY
  // The request entered the hash in build_request; the response has to follow it before
  // SESSION_SETUP is sent, as both ends hash the messages in the same order.
  if (s->preauth_on) tp3c_preauth_update(frame, len);
#endif
  uint16_t secmode = tp3c_r16(b + 2);
  int dialect = tp3c_r16(b + 4);
  uint32_t caps = tp3c_r32(b + 24);
  if (trace_on())
    std::fprintf(stderr, "[neg] ssz=%u secmode=0x%04x dialect=0x%04x guid=%016llx cap=0x%08x\n",
                 unsigned(tp3c_r16(b)), secmode, unsigned(dialect),
                 (unsigned long long)tp3c_r64(b + 8), caps);
  // The range test alone is not enough: 0x02FF lies inside it but was not offered, and is refused
  // here.
  bool offered = false;
  for (int i = 0; i < s->offered_n; ++i) offered |= s->offered[i] == dialect;
  if (dialect < 0x0202 || dialect > 0x0311 || !offered) {
#ifndef TPSMBC_SMB2_ONLY
    // A server that speaks only 2.0.2 answers with it even when it was not offered.
    if (dialect == 0x0202)
      return tp3c_fail(-8, "the server picked dialect 0x%04x, we offered %s: it speaks only SMB 2.0.2, which the "
                           "SMB2 kind offers",
                       unsigned(dialect), offered_text(s).c_str());
#endif
    return tp3c_fail(-8, "the server picked dialect 0x%04x, we offered %s", unsigned(dialect), offered_text(s).c_str());
  }
  s->ws.dialect = dialect;
  s->server_secmode = secmode;
  s->server_caps = caps;
  std::memcpy(s->server_guid_bytes, b + 8, 16);
  // SMB 2.0.2 has no multi-credit requests, so large_mtu stays off whatever the capabilities say.
  // The raw GUID bytes are kept in either case for the later comparison.
  if (dialect == 0x0202) {
    s->server_guid = 0;
    s->large_mtu = 0;
  } else {
    s->server_guid = tp3c_r64(b + 8);
    s->large_mtu = (caps & 0x4) != 0;
  }
  s->max_transact = tp3c_r32(b + 28);
  s->max_read = tp3c_r32(b + 32);
  s->max_write = tp3c_r32(b + 36);
  // A limit of zero would leave no room for a READ, so a missing limit becomes 64 KiB, the value a
  // fresh session starts with.
  if (!s->max_read) s->max_read = 65536;
  if (!s->max_write) s->max_write = 65536;
  if (!s->max_transact) s->max_transact = 65536;
  if (trace_on())
    std::fprintf(stderr, "[neg2] caps=0x%08x maxt=%llu maxread=%llu maxwrite=%llu\n", caps,
                 (unsigned long long)s->max_transact, (unsigned long long)s->max_read,
                 (unsigned long long)s->max_write);
  s->server_sign_required = (secmode & 0x2) != 0;
  s->server_sign_enabled = (secmode & 0x1) != 0;
  // A sign-in with a password always signs, whatever SecurityMode says: an unsigned
  // session would let anyone on the path rewrite what is read.
  s->sign_wanted = s->password[0] != 0;
  s->signing = s->sign_wanted || s->server_sign_required || s->signing;
#ifndef TPSMBC_SMB2_ONLY
  // Below 3.0 no cipher is set. 3.0 and 3.0.2 tell by a capability bit whether AES-128-CCM may be
  // used, while 3.1.1 names cipher and signing algorithm in its negotiate contexts.
  if (dialect < 0x0300) {
    s->ws.sign_algo = 0;
  } else if (dialect < 0x0311) {
    s->ws.sign_algo = 1;
    if (caps & 0x40) s->cipher = 1;
  } else {
    // The offset counts from the start of the SMB2 header, not from the body, so it is applied to
    // frame.
    size_t off = tp3c_r32(b + 60);
    size_t count = tp3c_r16(b + 6);
    if (trace_on()) std::fprintf(stderr, "[negctx] off=%#zx frlen=%zu\n", off, len);
    int got_cipher = 0, got_sign = 0, got_preauth = 0;
    // Stops at the announced count or at the end of the frame, whichever comes first. The 8 bytes
    // tested here are the context's own header; its data length is tested once it has been read.
    while (off >= 64 && count-- > 0 && off + 8 <= len) {
      uint16_t type = tp3c_r16(frame + off);
      size_t dl = tp3c_r16(frame + off + 2);
      const unsigned char *d = frame + off + 8;
      if (off + 8 + dl > len) break;
      // Accepts just one hash algorithm with the id for SHA-512: the count stands at 0, the salt
      // length at 2 and the id at 4, hence the six bytes.
      if (type == 0x0001 && dl >= 6 && tp3c_r16(d) == 1 && tp3c_r16(d + 4) == 0x0001) {
        got_preauth = 1;
      } else if (type == 0x0002 && dl >= 2 && !got_cipher) {
        size_t n = tp3c_r16(d);
        // Takes the first id this client knows and passes over others. The second condition keeps
        // a large count from reading past the context's data.
        for (size_t i = 0; i < n && 2 + 2 * i + 2 <= dl; ++i) {
          uint16_t c = tp3c_r16(d + 2 + 2 * i);
          if (c == 1 || c == 2) {
            s->cipher = c;
            got_cipher = 1;
            break;
          }
        }
      } else if (type == 0x0008 && dl >= 2 && !got_sign) {
        size_t n = tp3c_r16(d);
        for (size_t i = 0; i < n && 2 + 2 * i + 2 <= dl; ++i) {
          uint16_t a = tp3c_r16(d + 2 + 2 * i);
          if (a == 1 || a == 2) {
            s->ws.sign_algo = a;
            got_sign = 1;
            break;
          }
        }
      }
      // Contexts start on 8-byte boundaries: one at 128 with 38 data bytes ends at 174, and the
      // next begins at 176.
      off = (off + 8 + dl + 7) & ~size_t(7);
    }
    // The hash over NEGOTIATE and SESSION_SETUP is what guards this dialect's negotiation.
    if (!got_preauth)
      return tp3c_fail(-2, "the 3.1.1 NEGOTIATE response has no SHA-512 pre-authentication context");
  }
  if (trace_on())
    std::fprintf(stderr, "[neg3] dialect=0x%04x sign=%d cipher=%d\n", unsigned(dialect),
                 s->ws.sign_algo, s->cipher);
#endif
  size_t so = tp3c_r16(b + 56), sl = tp3c_r16(b + 58);
  if (so && sl && so + sl <= len) {
    const unsigned char *tok = frame + so;
    // A server may send its NTLM challenge with the negotiate answer, which is parsed at once. Any
    // other token is kept as bytes, cut at 8192.
    if (sl >= 8 && std::memcmp(tok, "NTLMSSP", 8) == 0) {
      if (tp3c_ntlm_parse_type2(tok, sl, &s->ntlm) != 0)
        return tp3c_fail(-2, "the negotiate reply carried a malformed NTLM type-2");
      s->have_challenge = 1;
    } else {
      s->negotiate_token.assign(tok, tok + (sl > 8192 ? 8192 : sl));
    }
  }
  s->negotiated = 1;
  return 0;
}

static int do_negotiate(tp3c_sess *s) {
#ifndef TPSMBC_SMB2_ONLY
  // Values from an earlier attempt must not leak into this one: the hash starts from zeros and the
  // cipher is off until the server's answer chooses one.
  s->ws.sign_algo = 1;
  s->ws.preauth_known = 0;
  std::memset(s->ws.preauth_hash, 0, 64);
#endif
  s->cipher = 0;
  const char *dl = std::getenv(TP3C_ENV("DIALECTS"));
  std::string d = dl ? dl : "";
  bool contexts = false;
#ifdef TPSMBC_SMB2_ONLY
  s->offered_n = 2;
  s->offered[0] = 0x0202;
  s->offered[1] = 0x0210;
  (void)d;
#else
  if (d == "2") {
    s->offered_n = 2, s->offered[0] = 0x0202, s->offered[1] = 0x0210;
  } else if (d == "30") {
    s->offered_n = 2, s->offered[0] = 0x0300, s->offered[1] = 0x0302;
  } else if (d == "300") {
    s->offered_n = 1, s->offered[0] = 0x0300;
  } else if (d == "302") {
    s->offered_n = 1, s->offered[0] = 0x0302;
  } else if (d == "311") {
    s->offered_n = 1, s->offered[0] = 0x0311, contexts = true;
  } else {
    // The usual offer, newest dialect first. Contexts go along because 3.1.1 is in the list; the
    // settings above without 3.1.1 leave them out.
    s->offered_n = 4;
    s->offered[0] = 0x0311, s->offered[1] = 0x0302, s->offered[2] = 0x0300, s->offered[3] = 0x0210;
    contexts = true;
  }
#endif
  tp3c_buf b{};
  // Capabilities, GUID, security mode and dialect list are repeated by validate_negotiate, where
  // the server compares them with what it saw. A change here needs the same change there.
  tp3c_w16(&b, 36);
  tp3c_w16(&b, s->offered_n);
  tp3c_w16(&b, 0x0001);
  tp3c_w16(&b, 0);
  tp3c_w32(&b, 0x00000040);
  static const unsigned char kGuid[16] = {};
  put(&b, kGuid, 16);
  // Remembers where the context offset and count belong. They are written as zeros and filled in
  // once the list has been built.
  size_t ctx_off_at = b.len;
  tp3c_w32(&b, 0);
  tp3c_w16(&b, 0);
  tp3c_w16(&b, 0);
  for (int i = 0; i < s->offered_n; ++i) tp3c_w16(&b, s->offered[i]);
#ifndef TPSMBC_SMB2_ONLY
  // The header is 64 bytes, so aligning the body aligns the frame. With four dialects the body
  // ends at 44, is padded to 48, and the contexts begin at 64 + 48 = 112.
  if (contexts) {
    while (b.len % 8) w8(&b, 0);
    size_t list = b.len;
    int n = 0;
    // Pads before each context rather than after it, so the last one ends without padding, and
    // counts the contexts for the field above.
    auto ctx = [&](uint16_t type, const tp3c_buf &data) {
      while ((b.len - list) % 8) w8(&b, 0);
      tp3c_w16(&b, type);
      tp3c_w16(&b, data.len);
      tp3c_w32(&b, 0);
      put(&b, data.data, data.len);
      ++n;
    };
    tp3c_buf c{};
    tp3c_w16(&c, 1);
    tp3c_w16(&c, 32);
    tp3c_w16(&c, 0x0001);
    for (uint32_t i = 0; i < 32; ++i) {
      unsigned char le[4] = {static_cast<unsigned char>(i), 0, 0, 0};
      uint64_t h = tp3c_fnv1a64(le, 4, kSaltBasis);
      w8(&c, int((h >> ((8 * i) % 64)) & 0xFF));
    }
    ctx(0x0001, c);
    c.len = 0;
    // AES-128-GCM first; AES-128-CCM for servers that allow only it.
    tp3c_w16(&c, 2);
    tp3c_w16(&c, 0x0002);
    tp3c_w16(&c, 0x0001);
    ctx(0x0002, c);
    c.len = 0;
    const char *nn = std::getenv(TP3C_ENV("NETNAME"));
    std::string name = nn ? nn : "127.0.0.1";
    if (name.size() > 63) name.resize(63);
    // Widens each byte to one UTF-16 unit, which is correct for ASCII names; the name is cut to 63
    // characters first.
    for (unsigned char ch : name) tp3c_w16(&c, ch);
    ctx(0x0005, c);
    c.len = 0;
    tp3c_w16(&c, 1);
    // Offers a single signing algorithm, so the server's choice is this one or none; the
    // environment setting switches from id 2 to id 1.
    tp3c_w16(&c, std::getenv(TP3C_ENV("SIGN_CMAC")) ? 0x0001 : 0x0002);
    ctx(0x0008, c);
    tp3c_buf_free(&c);
    // After a failed allocation the buffer may be shorter than the positions patched here, so it
    // is left alone and the failure is reported below.
    if (!b.failed) {
      uint32_t off = uint32_t(64 + list);
      for (int i = 0; i < 4; ++i) b.data[ctx_off_at + i] = static_cast<unsigned char>(off >> (8 * i));
      b.data[ctx_off_at + 4] = static_cast<unsigned char>(n);
      b.data[ctx_off_at + 5] = 0;
    }
  }
  // Switched on before the request is built, because build_request hashes the NEGOTIATE message
  // only while this is set.
  s->preauth_on = 1;
#else
  (void)contexts;
  (void)ctx_off_at;
#endif
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_NEGOTIATE, 0, 0, 0, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  return tp3c_parse_negotiate(s, s->rep.data, s->rep.len);
}

// ---- SESSION_SETUP ----

static int sess_setup_one(tp3c_sess *s, const tp3c_buf &token, const unsigned char **sec,
                          size_t *sec_n, uint16_t *flags) {
  // Sends one leg and returns 0 for any valid reply; the caller judges the status. sec points into
  // s->rep, so it has to be used before the next request. The body has 24 fixed bytes, which puts
  // the token at 64 + 24 = 88.
  tp3c_buf b{};
  tp3c_w16(&b, 25);
  w8(&b, 0);
  w8(&b, 0);
  tp3c_w32(&b, 0);
  tp3c_w32(&b, 0);
  tp3c_w16(&b, 88);
  tp3c_w16(&b, token.len);
  tp3c_w64(&b, 0);
  put(&b, token.data, token.len);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  // Sent without the signing wish, since the signing key comes out of this very exchange.
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_SESSION_SETUP, 0, s->session_id, 0, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
#ifndef TPSMBC_SMB2_ONLY
  // The session's keys derive from the hash up to the last request. The answer that completes the
  // sign-in therefore stays out, and only the intermediate one is added.
  if (s->preauth_on &&
      (s->last.status == ST_MORE_PROCESSING || std::getenv(TP3C_ENV("PREAUTH_FINAL"))))
    tp3c_preauth_update(s->rep.data, s->rep.len);
#endif
  // The server assigns the id in its first answer, and the second leg must carry it; a reply with
  // id 0 leaves the known one in place.
  if (s->last.session_id) s->session_id = s->last.session_id;
  *sec = nullptr;
  *sec_n = 0;
  *flags = 0;
  const unsigned char *body = s->last.body;
  if (s->last.body_len >= 8) {
    *flags = tp3c_r16(body + 2);
    size_t off = tp3c_r16(body + 4), n = tp3c_r16(body + 6);
    // A token that starts inside the header or runs past the frame is treated as absent. The
    // caller finds a length of 0 and reports that itself.
    if (off >= 64 && n && off + n <= s->rep.len) {
      *sec = s->rep.data + off;
      *sec_n = n;
    }
  }
  return 0;
}

// The error text of a SESSION_SETUP leg the server refused: in words where the status
// tells the user what to change, with the status in brackets.
static void setup_refused(tp3c_sess *s, int leg, uint32_t st) {
  const char *name = tp3c_ntstatus_name(st);
  if (const char *words = logon_words(s, st)) {
    tp3c_set_error("%s (SESSION_SETUP leg %d: %s, 0x%08x)", words, leg, name, st);
    return;
  }
  tp3c_set_error("SESSION_SETUP leg %d: %s (0x%08x)", leg, name, st);
  // The longer texts below are for ACCESS_DENIED alone. They distinguish a sign-in without a
  // password, a 3.x connection on which no cipher was agreed, and an older dialect that cannot
  // encrypt.
  if (st != ST_ACCESS_DENIED) return;
  // A server that requires encryption refuses the session itself when it cannot have it.
#ifdef TPSMBC_SMB2_ONLY
  tp3c_set_error("SESSION_SETUP leg %d: ACCESS_DENIED (0x%08x): the server refused the session; it may require "
                 "encryption, which only the SMB3 kind speaks",
                 leg, st);
#else
  if (!s->password[0])
    tp3c_set_error("the server refused a sign-in without a password; it may let no one in without a user name and "
                   "password, or require encryption, which such a sign-in cannot do (SESSION_SETUP leg %d: "
                   "ACCESS_DENIED, 0x%08x)",
                   leg, st);
  else if (!s->cipher && s->ws.dialect >= 0x0300)
    tp3c_set_error("the server refused the session; it may require encryption with a cipher this client does not "
                   "speak (it speaks AES-128-GCM and AES-128-CCM) (SESSION_SETUP leg %d: ACCESS_DENIED, 0x%08x)",
                   leg, st);
  else if (!s->cipher)
    tp3c_set_error("the server refused the session; it may require encryption, which needs SMB 3, and this "
                   "connection speaks SMB %s (SESSION_SETUP leg %d: ACCESS_DENIED, 0x%08x)",
                   tp3c_dialect_name(s->ws.dialect), leg, st);
#endif
}

static int do_session_setup(tp3c_sess *s) {
  // The first leg must go out with id 0, which asks the server for a new session.
  s->session_id = 0;
  tp3c_buf t1{}, tok{};
  tp3c_ntlm_build_type1(&t1);
  tp3c_spnego_wrap_type1(t1.data, t1.len, &tok);
  tp3c_buf_free(&t1);
  if (tok.failed) {
    tp3c_buf_free(&tok);
    return tp3c_fail(-11, "out of memory");
  }
  const unsigned char *sec;
  size_t sec_n;
  uint16_t flags;
  int rc = sess_setup_one(s, tok, &sec, &sec_n, &flags);
  tp3c_buf_free(&tok);
  if (rc) return rc;
  uint32_t st = s->last.status;
  // The first leg can only end in a challenge. Anything else, SUCCESS included, is a refusal for
  // this client.
  if (st != ST_MORE_PROCESSING) {
    setup_refused(s, 1, st);
    int c = tp3c_st_map(st, -3);
    return c ? c : -2;  // success or a warning on leg 1 leaves no session
  }
  // Eight bytes are the least that can hold the NTLM signature; this also catches the case where
  // no token was found.
  if (sec_n <= 7) return tp3c_fail(-2, "leg 1 carried no security token");
  const unsigned char *ntlm = nullptr;
  size_t ntlm_n = 0;
  int raw = 0;
  if (tp3c_spnego_unwrap_resp(sec, sec_n, &ntlm, &ntlm_n, &raw) != 0) {
    if (trace_on()) {
      std::fprintf(stderr, "[leg1 tok] %u bytes:", unsigned(sec_n));
      for (size_t i = 0; i < sec_n && i < 48; ++i) std::fprintf(stderr, " %02x", sec[i]);
      std::fputc('\n', stderr);
    }
    return tp3c_fail(-2, "leg 1 token is not a negTokenResp we can read");
  }
  if (!ntlm || ntlm_n < 8 || std::memcmp(ntlm, "NTLMSSP", 8) != 0) {
    if (trace_on()) {
      std::fprintf(stderr, "[leg1 ntlm] raw=%d n=%u:", raw, unsigned(ntlm_n));
      if (!ntlm) std::fprintf(stderr, " (null)");
      for (size_t i = 0; ntlm && i < ntlm_n && i < 32; ++i) std::fprintf(stderr, " %02x", ntlm[i]);
      std::fputc('\n', stderr);
    }
    return tp3c_fail(-2, "leg 1 did not carry an NTLM type-2 challenge");
  }
  if (tp3c_ntlm_parse_type2(ntlm, ntlm_n, &s->ntlm) != 0)
    return tp3c_fail(-2, "malformed NTLM type-2 CHALLENGE");
  if (trace_on()) {
    const unsigned char *c = s->ntlm.server_challenge;
    std::fprintf(stderr, "[t2] flags=0x%08x ti_len=%u ch=%02x%02x%02x%02x%02x%02x%02x%02x\n",
                 s->ntlm.flags, s->ntlm.target_info_len, c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                 c[7]);
  }
  tp3c_buf t3{};
  unsigned char key[16];
  // A guest signs in with empty strings, which makes the builder choose the form without an NT
  // response.
  if (tp3c_ntlm_build_type3(&s->ntlm, s->guest ? "" : s->domain, s->guest ? "" : s->user,
                            s->guest ? "" : s->password, tp3c_unix_now(), &t3, key) != 0 ||
      t3.failed) {
    tp3c_buf_free(&t3);
    return tp3c_fail(-3, "cannot build the NTLM type-3 for this identity");
  }
  // Copied into the session because the signing and encryption keys below derive from it; the
  // local copy is wiped at once.
  std::memcpy(s->session_key, key, 16);
  tp3c_wipe(key, 16);
  tp3c_spnego_wrap_type3(t3.data, t3.len, &tok);
  if (trace_on() && tok.len >= 2)
    std::fprintf(stderr, "[leg2] t3.n=%zu tok head=%02x%02x\n", t3.len, tok.data[0], tok.data[1]);
  tp3c_buf_free(&t3);
  rc = sess_setup_one(s, tok, &sec, &sec_n, &flags);
  tp3c_buf_free(&tok);
  if (rc) return rc;
  st = s->last.status;
  if (st != ST_SUCCESS) {
    // A key for a logon that was refused must not stay in memory or reach the derivation below.
    tp3c_wipe(s->session_key, 16);
    setup_refused(s, 2, st);
    int c = tp3c_st_map(st, -3);
    return c ? c : -3;
  }
  if (!s->session_id) return tp3c_fail(-2, "leg 2 did not assign a SessionId");
  // Switched off before any further request, since TREE_CONNECT and later messages do not belong
  // in the hash.
  s->preauth_on = 0;
  s->guest_session = (flags & 0x0001) != 0;
  s->null_session = (flags & 0x0002) != 0;
  // A guest or null session has no key to sign with: taking one for a sign-in with
  // credentials would leave the session open to tampering.
  bool keyed = s->password[0] != 0;
  if (keyed && (s->guest_session || s->null_session))
    return tp3c_fail(-3, "the server made this a guest session; refusing it for a sign-in with a password");
  // Without a password the logon is the anonymous form (no NT response), which counts
  // as one even when the server leaves IS_NULL clear.
  if (!keyed && !s->guest_session) s->null_session = 1;
  bool anon = s->guest_session || s->null_session;
  if (anon) {
    // Guest and anonymous sessions have no key to sign with, and a server that requires
    // signing does not ask it of them. Only a sign-in without a password gets here.
    s->signing = 0;
  } else if (s->signing) {
    // The id is laid out in little-endian byte order for the key derivation. The key has to exist
    // before the next check, because this very reply is the first one it can verify.
    unsigned char sid[8];
    for (int i = 0; i < 8; ++i) sid[i] = static_cast<unsigned char>(s->session_id >> (8 * i));
    tp3c_signing_key(s->ws.dialect, s->session_key, sid, s->signing_key);
    if (s->last.is_signed) {
      // s->rep and s->last still hold the answer to the second leg, as nothing has been sent
      // since.
      if (tp3c_verify_frame(s->rep.data, s->rep.len, s->signing_key) != 1)
        return tp3c_fail(-2, "the SESSION_SETUP response signature does not verify");
    } else if (s->ws.dialect >= 0x0300) {
      // 3.x servers sign the answer that accepts a keyed logon.
      return tp3c_fail(-2, "the final SESSION_SETUP response of a 3.x logon is not signed");
    }
  }
#ifndef TPSMBC_SMB2_ONLY
  // A null session has no key to derive from, so it gets no cipher keys.
  if (s->cipher && !s->null_session)
    tp3c_cipher_keys(s->ws.dialect, s->cipher == 2, s->session_key, s->decryption_key,
                     s->encryption_key);
  s->encrypt_all = (flags & 0x0004) != 0;
  // Going on would send plaintext where the server accepts only sealed frames, so the sign-in ends
  // here with a clear text.
  if (s->encrypt_all && !s->cipher)
    return tp3c_fail(-8, "the server demands encryption (ENCRYPT_DATA) but no cipher was negotiated");
  if (trace_on())
    std::fprintf(stderr, "[keys] dialect=0x%04x sign_algo=%d cipher=%d preauth_known=%d\n",
                 unsigned(s->ws.dialect), s->ws.sign_algo, s->cipher, s->ws.preauth_known);
#endif
  // Set last: from now on plaintext replies to sealed requests are refused, which would have been
  // too early during the sign-in.
  s->session_up = 1;
  return 0;
}

// ---- lifecycle ----

int tp3c_sess_transport(tp3c_sess *s) {
  // Closes the old transport before filling the record again. It only prepares the functions; the
  // connection itself is made by tp3c_sess_ensure.
  if (s->have_net) tp3c_net_close(&s->net);
  s->have_net = 0;
  int rc = s->mode == 1   ? tp3c_net_io_from_quorvane(&s->net, s->io)
           : s->mode == 2 ? tp3c_net_io_fake(&s->net)
                          : tp3c_net_io_socket(&s->net);
  // -6 is passed on with its own text, and other failures are reported as -11.
  if (rc) return rc == -6 ? rc : tp3c_fail(-11, "cannot build the transport");
  s->have_net = 1;
  return 0;
}

static void forget(tp3c_sess *s) {
  // Clears what belonged to the lost connection: trees, handles, queue, listing, credits, ids and
  // keys. Host, user and password are left alone, so the session can sign in again.
  std::memset(s->trees, 0, sizeof s->trees);
  s->pipe = tp3c_pipe{};
  for (tp3c_handle &h : s->handles) {
    h.in_use = 0;
    h.ra.clear();
    // clear alone would keep the memory of the read-ahead buffer; this gives it back.
    h.ra.shrink_to_fit();
  }
  s->listing = tp3c_listing{};
  s->shares.clear();
  s->credits = 0;
  s->frames_sent = s->frames_signed = 0;
  // A new connection counts its MessageIds from 0 again, so the counter goes back together with
  // the transport.
  s->next_mid = 0;
  s->tree_connects = s->open_handles = 0;
  s->session_id = 0;
  tp3c_wipe(s->session_key, 16);
  tp3c_wipe(s->signing_key, 16);
  tp3c_wipe(s->decryption_key, 16);
  tp3c_wipe(s->encryption_key, 16);
  s->retried = s->have_challenge = s->session_up = 0;
  s->ws.dialect = 0;
  s->signing = s->cipher = s->encrypt_all = s->preauth_on = 0;
  s->validated = s->negotiated = 0;
  s->guest_session = s->null_session = 0;
  s->ipc_tree = 0;
  s->large_mtu = 0;
  s->server_guid = 0;
  s->max_read = s->max_write = s->max_transact = 65536;
}

void tp3c_sess_reset(tp3c_sess *s) {
  // After this, requests fail with -5 until tp3c_sess_transport has built a new transport.
  if (s->have_net) tp3c_net_close(&s->net);
  s->have_net = 0;
  forget(s);
}

void tp3c_sess_drop(tp3c_sess *s) {
  if (s->session_up && s->have_net) {
    // The goodbyes together take at most one timeout, however slow the server.
    s->op_end = tp3c_now_ms() + s->timeout_ms;
    static const unsigned char kBody[4] = {4, 0, 0, 0};
    // have_net is tested for each tree because a failed farewell resets the session on the way;
    // the remaining ones are then skipped. Their results are ignored, as the session ends in any
    // case.
    for (tp3c_tree &t : s->trees)
      if (t.in_use && s->have_net)
        tp3c_frame_keep(s, kBody, 4, CMD_TREE_DISCONNECT, t.id, s->session_id, 1, nullptr);
    if (s->have_net) tp3c_frame_keep(s, kBody, 4, CMD_LOGOFF, 0, s->session_id, 1, nullptr);
    s->op_end = 0;
  }
  tp3c_sess_reset(s);
}

#ifndef TPSMBC_SMB2_ONLY
// Secure dialect negotiation for a signed session below 3.1.1 after 3.x was offered:
// the server compares what it saw of our NEGOTIATE with what we sent, and we compare
// its answer with the NEGOTIATE response we got. A rewritten negotiation shows up as a
// refusal, a dropped connection or a mismatch; a verified error answer from a server
// without the call is accepted.
static int validate_negotiate(tp3c_sess *s) {
  bool offered_3 = false;
  for (int i = 0; i < s->offered_n; ++i) offered_3 |= s->offered[i] >= 0x0300;
  // 3.1.1 is left out because its pre-authentication hash already guards the negotiation. Guest
  // and null sessions have no key with which to verify an answer.
  if (!offered_3 || s->ws.dialect == 0x0311 || !s->signing || s->guest_session || s->null_session)
    return 0;
  auto fail = [&](int code) {
    // Copied out first, because tp3c_fail replaces the very message that is being quoted.
    std::string why = tp3c_error();
    return tp3c_fail(code, "negotiate validation failed: %s", why.c_str());
  };
  uint32_t ipc = 0;
  int rc = tp3c_tree_find_or_connect(s, "IPC$", &ipc);
  // A refusal of IPC$ that verified is the server's own answer.
  if (rc) return s->have_net ? 0 : fail(rc);
  tp3c_buf in{};
  // The same capabilities, GUID, mode and dialects as in do_negotiate, in the order this call
  // wants: the mode comes before the count.
  tp3c_w32(&in, 0x00000040);
  static const unsigned char kGuid[16] = {};
  put(&in, kGuid, 16);
  tp3c_w16(&in, 0x0001);
  tp3c_w16(&in, s->offered_n);
  for (int i = 0; i < s->offered_n; ++i) tp3c_w16(&in, s->offered[i]);
  tp3c_buf out{};
  // The call belongs to no open file, so both halves of the file id are all ones. The 24 bytes
  // asked for are capabilities 4, GUID 16, mode 2 and dialect 2.
  rc = in.failed ? tp3c_fail(-11, "out of memory")
                 : tp3c_ioctl(s, ipc, 0x00140204, ~0ull, ~0ull, in.data, in.len, 24, &out,
                              "VALIDATE_NEGOTIATE_INFO");
  tp3c_buf_free(&in);
  // s->last still describes the IOCTL's answer. It is read before deciding, because a plain error
  // status and a broken exchange both give a non-zero rc.
  uint32_t st = s->last.status;
  if (rc && !s->have_net) {
    // Transport, signature or framing: a server that saw another negotiation ends the
    // connection here.
    std::string why = tp3c_error();
    rc = tp3c_fail(rc, "negotiate validation failed: no valid answer (%s)", why.c_str());
  } else if (st == 0xC0000022) {
    rc = fail(-2);
  } else if (st != ST_SUCCESS) {
    rc = 0;  // a verified error answer: the server lacks the call
  } else if (rc) {
    // The status was SUCCESS but the reply could not be used, for example because its data was
    // missing. That counts as a failed validation, unlike an honest error answer.
    rc = fail(-2);
  } else if (out.len < 24) {
    rc = tp3c_fail(-2, "negotiate validation failed: VALIDATE reply data lies outside the frame");
  } else {
    uint32_t caps = tp3c_r32(out.data);
    uint16_t mode = tp3c_r16(out.data + 20), d = tp3c_r16(out.data + 22);
    // All four values must equal those from the NEGOTIATE response; one difference means the two
    // ends saw different negotiations.
    if (caps != s->server_caps || std::memcmp(out.data + 4, s->server_guid_bytes, 16) != 0 ||
        mode != s->server_secmode || d != s->ws.dialect)
      rc = tp3c_fail(-2, "VALIDATE_NEGOTIATE_INFO mismatch: dialect 0x%04x caps 0x%08x", unsigned(d),
                     caps);
    else
      s->validated = 1;
  }
  tp3c_buf_free(&out);
  return rc;
}
#endif

static int connect_and_logon(tp3c_sess *s, const char *again) {
  // Port 0 means that none was given and becomes 445, the standard SMB port.
  int port = s->port ? s->port : 445;
  std::snprintf(s->net.host, sizeof s->net.host, "%s", s->host);
  s->net.port = s->port;
  // Connect and sign-in share one deadline.
  s->op_end = tp3c_now_ms() + s->timeout_ms;
  int rc = 0;
  if (s->net.connect(s->net.ctx, s->host, port, s->timeout_ms) != 0) {
    std::string why = tp3c_error();
    rc = tp3c_fail(-1, "cannot %s to %.200s:%d (%.200s)", again, s->host, port, why.c_str());
  }
  // Each step needs the one before: the sign-in uses the negotiated dialect, and the validation
  // needs the signing key. The first failure skips the rest.
  if (!rc) rc = do_negotiate(s);
  if (!rc) rc = do_session_setup(s);
#ifndef TPSMBC_SMB2_ONLY
  if (!rc) rc = validate_negotiate(s);
#endif
  // Cleared on failure too, or later requests would be held to a deadline that has passed.
  s->op_end = 0;
  return rc;
}

int tp3c_sess_ensure(tp3c_sess *s) {
  if (s->session_up) return 0;
  // The transport has to be prepared beforehand; this function rebuilds one only for its own
  // retry.
  if (!s->have_net) return tp3c_fail(-5, "not connected");
  s->retried = 0;
  int rc = connect_and_logon(s, "connect");
  // A refused guest sign-in gets one more try on a fresh connection. Sign-ins with a name are not
  // repeated, so a wrong password is sent just once per call.
  if (rc == -3 && s->guest && !s->retried) {
    std::string why = tp3c_error();
    tp3c_sess_reset(s);
    if (tp3c_sess_transport(s) != 0) {
      rc = tp3c_fail(-11, "cannot rebuild the transport");
    } else {
      // Set after the reset, because forget clears it.
      s->retried = 1;
      rc = connect_and_logon(s, "reconnect");
    }
  }
  if (rc) {
    // Keeps the reason of the failure across the reset, which returns the session to its
    // unconnected state.
    std::string why = tp3c_error();
    tp3c_sess_reset(s);
    tp3c_set_error("%s", why.c_str());
  }
  return rc;
}

// ---- trees, files ----

int tp3c_tree_find_or_connect(tp3c_sess *s, const char *share, uint32_t *out_tree_id) {
  if (!share || !*share) return tp3c_fail(-6, "empty share name");
  // Share names are compared without regard to case, so "Media" and "media" use one connection.
  for (tp3c_tree &t : s->trees)
    if (t.in_use && tp3c_casecmp(t.name, share) == 0) {
      *out_tree_id = t.id;
      return 0;
    }
  int slot = -1;
  for (int i = 0; i < TP3C_TREES; ++i)
    if (!s->trees[i].in_use) {
      slot = i;
      break;
    }
  if (slot < 0) return tp3c_fail(-7, "more than %d trees on one session", TP3C_TREES);
  char path[100];
  // The server part of the path is just "s", so the share media is requested as \\s\media. The
  // 80-byte limit also applies to the stored name.
  std::snprintf(path, sizeof path, "\\\\s\\%.80s", share);
  tp3c_buf name{};
  if (to_utf16(path, &name) != 0) {
    tp3c_buf_free(&name);
    return tp3c_fail(-6, "the share name is not valid UTF-8");
  }
  tp3c_buf b{};
  tp3c_w16(&b, 9);
  tp3c_w16(&b, 0);
  // The path follows the 64-byte header and 8 fixed bytes, hence offset 72.
  tp3c_w16(&b, 72);
  tp3c_w16(&b, name.len);
  put(&b, name.data, name.len);
  tp3c_buf_free(&name);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_TREE_CONNECT, 0, s->session_id, 1, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  // Sets a general text and the code. The branches below replace just the text where plainer words
  // exist, and rc stays as it is.
  rc = cmd_ok(s, "TREE_CONNECT", -2);
  const uint32_t st = s->last.status;
  const bool ipc = tp3c_casecmp(share, "IPC$") == 0;
  if (st == 0xC00000CC || st == 0xC0000034 || st == 0xC00000BE) {  // no such share
    if (ipc)
      tp3c_set_error("the server offers no share list (TREE_CONNECT IPC$: %s, 0x%08x)", tp3c_ntstatus_name(st), st);
    else
      tp3c_set_error("the server has no share \"%.80s\" (TREE_CONNECT: %s, 0x%08x)", share, tp3c_ntstatus_name(st),
                     st);
  } else if (st == ST_ACCESS_DENIED || st == 0xC00000CA) {
    if (ipc)
      tp3c_set_error("the server does not list its shares to this user (TREE_CONNECT IPC$: %s, 0x%08x)",
                     tp3c_ntstatus_name(st), st);
    else
#ifdef TPSMBC_SMB2_ONLY
      // Samba refuses a share that requires encryption this way to a client without SMB 3.
      tp3c_set_error("TREE_CONNECT: ACCESS_DENIED (0x%08x): this user may not use the share, or the share requires "
                     "encryption, which only the SMB3 kind speaks",
                     st);
#else
      tp3c_set_error("the server does not let this user use the share \"%.80s\"%s (TREE_CONNECT: %s, 0x%08x)", share,
                     s->guest_session || s->null_session
                         ? ", or the share requires encryption, which a sign-in without a password cannot do"
                         : "",
                     tp3c_ntstatus_name(st), st);
#endif
  }
  // A warning maps to 0 but connects nothing, so it is turned into -2.
  if (st != ST_SUCCESS) return rc ? rc : -2;
  // Id 0 stands for "no tree" in this code, so a tree with that id could not be told apart from
  // none.
  if (!s->last.tree_id) return tp3c_fail(-2, "TREE_CONNECT did not assign a TreeId");
  uint32_t flags = s->last.body_len >= 8 ? tp3c_r32(s->last.body + 4) : 0;
  if (trace_on())
    std::fprintf(stderr, "[tc] tid=%u shareflags=0x%08x repn=%zu\n", s->last.tree_id, flags,
                 s->rep.len);
  // The slot is filled only now, so a refused share takes none.
  tp3c_tree &t = s->trees[slot];
  t.in_use = 1;
  t.id = s->last.tree_id;
  std::snprintf(t.name, sizeof t.name, "%.80s", share);
  t.encrypt = (flags & 0x00008000) != 0;
  ++s->tree_connects;
  *out_tree_id = t.id;
  if (t.encrypt && !s->cipher)
    return tp3c_fail(-8, "the share demands encryption (SSE) but no cipher was negotiated");
  return 0;
}

int tp3c_create_file(tp3c_sess *s, uint32_t tree_id, const char *path, int is_directory,
                     uint64_t *out_fid_p, uint64_t *out_fid_v, uint64_t *out_size,
                     int64_t *out_mtime_s, const char *label) {
  char clean[1025];
  int rc = tp3c_vpath(path, clean, sizeof clean);
  if (rc) return rc;
  // Keeps the form with forward slashes for the error texts before the path is turned into the one
  // the server expects.
  const std::string shown = clean;
  for (char *p = clean; *p; ++p)
    if (*p == '/') *p = '\\';
  tp3c_buf name{};
  // An empty path is valid and names the root folder of the share; it goes out with name length 0.
  if (*clean && to_utf16(clean, &name) != 0) {
    tp3c_buf_free(&name);
    return tp3c_fail(-6, "the path is not valid UTF-8");
  }
  if (name.len > 2052) {
    tp3c_buf_free(&name);
    return tp3c_fail(-6, "path longer than %d bytes", 1024);
  }
  tp3c_buf b{};
  tp3c_w16(&b, 57);
  w8(&b, 0);
  w8(&b, 0);
  tp3c_w32(&b, 0);
  tp3c_w64(&b, 0);
  tp3c_w64(&b, 0);
  tp3c_w32(&b, 0x00120089);
  tp3c_w32(&b, 0);
  tp3c_w32(&b, 7);
  tp3c_w32(&b, 1);
  tp3c_w32(&b, is_directory ? 1 : 0);
  // 64 header bytes and 56 fixed bytes put the name at 120.
  tp3c_w16(&b, 120);
  tp3c_w16(&b, name.len);
  tp3c_w32(&b, 0);
  tp3c_w32(&b, 0);
  // Without a name one zero byte follows, since the announced size of 57 counts one byte beyond
  // the fixed 56.
  if (name.len)
    put(&b, name.data, name.len);
  else
    w8(&b, 0);
  tp3c_buf_free(&name);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  rc = tp3c_frame_keep(s, b.data, b.len, CMD_CREATE, tree_id, s->session_id, 1, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  if (s->last.status != ST_SUCCESS) {
    // Provides the code and a default text; the branches below then name the share and the path
    // where the status allows it.
    rc = cmd_ok(s, label, -4);
    const uint32_t st = s->last.status;
    const char *what = is_directory ? "folder" : "file";
    const char *share = tree_name(s, tree_id);
    if (tp3c_casecmp(share, "IPC$") == 0) {
      // the pipes keep their protocol texts
    } else if (st == 0xC0000034 || st == 0xC000003A || st == ST_NO_SUCH_FILE) {
      // The empty path gets its own text, because it is the share itself that cannot be opened and
      // there is no file name to show.
      if (shown.empty())
        tp3c_set_error("the share \"%.80s\" cannot be opened (%s: %s, 0x%08x)", share, label, tp3c_ntstatus_name(st),
                       st);
      else
        tp3c_set_error("the share \"%.80s\" has no %s \"%.900s\" (%s: %s, 0x%08x)", share, what, shown.c_str(),
                       label, tp3c_ntstatus_name(st), st);
    } else if (st == ST_ACCESS_DENIED) {
      tp3c_set_error("the server does not let this user open the %s \"%.900s\" in the share \"%.80s\" (%s: %s, "
                     "0x%08x)",
                     shown.empty() ? "root folder" : what, shown.empty() ? "/" : shown.c_str(), share, label,
                     tp3c_ntstatus_name(st), st);
    }
    return rc ? rc : -4;
  }
  const unsigned char *r = s->last.body;
  // The fields read below end at byte 80, and a complete answer has 88 fixed bytes. The size of 89
  // in its first field counts one more.
  if (s->last.body_len <= 24 || s->last.body_len < 88)
    return tp3c_fail(-2, "CREATE reply too short (%u bytes)", unsigned(s->last.body_len));
  if (tp3c_r16(r) != 89) return tp3c_fail(-2, "CREATE reply StructureSize %u", unsigned(tp3c_r16(r)));
  *out_fid_p = tp3c_r64(r + 64);
  *out_fid_v = tp3c_r64(r + 72);
  if (out_size) *out_size = tp3c_r64(r + 48);
  if (out_mtime_s) {
    // Turns 100-nanosecond steps since 1601 into seconds since 1970: 116444736010000000 gives 1. A
    // zero time is reported as -1, unknown.
    uint64_t t = tp3c_r64(r + 24);
    *out_mtime_s = t ? int64_t(t / 10000000) - 11644473600ll : -1;
  }
  return 0;
}

int tp3c_do_close(tp3c_sess *s, uint32_t tree_id, uint64_t fid_p, uint64_t fid_v) {
  tp3c_buf b{};
  tp3c_w16(&b, 24);
  tp3c_w16(&b, 0);
  tp3c_w32(&b, 0);
  tp3c_w64(&b, fid_p);
  tp3c_w64(&b, fid_v);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  // Goes through the same path as other requests, so READs still in flight are drained before the
  // handle is closed.
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_CLOSE, tree_id, s->session_id, 1, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  return cmd_ok(s, "CLOSE", -2);
}

long tp3c_do_read(tp3c_sess *s, uint32_t tree_id, uint64_t fid_p, uint64_t fid_v, uint64_t offset,
                  unsigned char *buf, size_t n) {
  // Sends a single READ and returns how many bytes arrived, which may be fewer than n; 0 means the
  // end of the file. A caller that needs all n bytes has to repeat the call.
  if (n < 1) return tp3c_fail(-6, "read length must be positive");
  uint64_t len = n;
  uint64_t cap = s->max_read;
  // More than 64 KiB at once only with multi-credit requests and the credits to pay.
  if (!s->large_mtu || cap < 65536) cap = cap < 65536 ? cap : 65536;
  else {
    // Keeps one credit back: 5 credits allow 4 * 65536 = 262144 bytes, while 2 or fewer allow 64
    // KiB.
    uint64_t afford = uint64_t(s->credits > 2 ? s->credits - 1 : 1) * 65536;
    if (cap > afford) cap = afford;
  }
  if (len > cap) len = cap;
  tp3c_buf b{};
  read_body(&b, uint32_t(len), offset, fid_p, fid_v);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_READ, tree_id, s->session_id, 1, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  uint32_t st = s->last.status;
  if (st == ST_END_OF_FILE) return 0;
  if (st != ST_SUCCESS) {
    tp3c_set_error("READ: %s (0x%08x)", tp3c_ntstatus_name(st), st);
    int c = tp3c_st_map(st, -2);
    return c ? c : -2;
  }
  const unsigned char *r = s->last.body;
  if (s->last.body_len < 16) return tp3c_fail(-2, "READ reply too short");
  uint32_t dlen = tp3c_r32(r + 4);
  if (!dlen) return 0;
  // One byte holds the data offset, counted from the start of the message. It is checked against
  // the whole frame before anything is copied.
  size_t doff = r[2];
  if (!doff || doff + size_t(dlen) > s->rep.len)
    return tp3c_fail(-2, "READ reply data lies outside the frame");
  // A server that sends more than was asked for must not overrun buf, so the copy is limited to
  // the requested length.
  size_t take = dlen < len ? dlen : size_t(len);
  std::memcpy(buf, s->rep.data + doff, take);
  return long(take);
}

// ---- directory listing ----

int tp3c_parse_query_directory(tp3c_sess *s, const unsigned char *data, size_t n,
                               tp3c_listing *out) {
  bool tr = trace_on();
  if (tr) std::fprintf(stderr, "[qd_parse] enter n=%zu cls=%d\n", n, 37);
  int entries = 0;
  size_t off = 0;
  // Walks a chain of directory entries, each with the distance to the next at 0, write time at 24,
  // size at 40, attributes at 56, name length at 60 and the name at 104.
  if (n < 12) return 0;
  for (;;) {
    const unsigned char *e = data + off;
    uint32_t nlen = tp3c_r32(e + 60 <= data + n - 4 ? e + 60 : nullptr);
    if (off + 64 > n || nlen == 0) {
      if (tr) std::fprintf(stderr, "[qd_parse] nlen=0 at off=%zu\n", off);
      break;
    }
    // A truncated entry ends the page without an error; the entries before it are kept.
    if (off + 104 + size_t(nlen) > n) {
      if (tr)
        std::fprintf(stderr, "[qd_parse] entry past end off=%zu fixed=%u nlen=%u n=%zu\n", off, 104u,
                     nlen, n);
      break;
    }
    ++entries;
    // Every entry counts toward the caps, listed or not, so that no page sequence
    // (only hidden names, the same names again) runs on without end.
    if (++out->entries > TP3C_MAX_ITEMS + 2) {
      out->over = 1;
      break;
    }
    char name[1025];
    // A name that does not convert becomes empty and is then handled like the dot entries:
    // counted, but not listed.
    if (tp3c_utf16_to_utf8(e + 104, nlen, name, sizeof name) < 0) name[0] = 0;
    uint64_t wt = tp3c_r64(e + 24);
    int64_t size = int64_t(tp3c_r64(e + 40));
    bool dir = (tp3c_r32(e + 56) & 0x10) != 0;
    std::string nm = name;
    if (tr) std::fprintf(stderr, "[qd_feed] '%s' dir=%d size=%lld\n", name, dir, (long long)size);
    if (nm != "." && nm != ".." && !nm.empty()) {
      // Dot entries do not use up the allowance, so a folder with exactly TP3C_MAX_ITEMS other
      // entries still passes.
      if (out->entries - out->dots > TP3C_MAX_ITEMS) {
        out->over = 1;
        break;
      }
      // Names that start with one of these characters are left out of the listing and only counted
      // as hidden.
      if (nm[0] == '.' || nm[0] == '$' || nm[0] == '@') {
        ++out->hidden;
      } else {
        std::string path = out->path.empty() ? nm : out->path + "/" + nm;
        // Whole seconds are converted before the step to milliseconds, so fractions are dropped; a
        // zero time gives -1.
        long long mt = wt ? (long long)(wt / 10000000) * 1000 - 11644473600000ll : -1;
        char num[64];
        std::string item = "{\"name\":" + json_str(nm) + ",\"path\":" + json_str(path) +
                           ",\"folder\":" + (dir ? "true" : "false") + ",\"size\":";
        std::snprintf(num, sizeof num, "%lld", dir ? -1ll : (long long)size);
        item += num;
        std::snprintf(num, sizeof num, ",\"mtime_ms\":%lld,\"hidden\":false}", mt);
        item += num;
        // Added up before the item is stored, so an item that would pass the limit is not kept.
        out->bytes += item.size();
        if (out->bytes > TP3C_MAX_LISTING_BYTES) {
          out->over = 2;
          break;
        }
        out->items.push_back(std::move(item));
        ++out->count;
      }
    } else {
      ++out->dots;
    }
    uint32_t next = tp3c_r32(e);
    // The distance must lead past this entry's name and leave at least 12 bytes. A smaller one
    // could walk over the same bytes again, and a larger one would leave the page.
    if (next == 0 || next < 104 + nlen || size_t(next) > n - off || n - off - next < 12) break;
    off += next;
  }
  if (tr) std::fprintf(stderr, "[qd_parse] done count=%d off=%zu n=%zu\n", out->count, off, n);
  (void)s;
  // Counts entries seen, including hidden ones and dots. dir_page takes 0 on a later page as the
  // end of the folder.
  return entries;
}

int tp3c_dir_open(tp3c_sess *s, const char *share, const char *path, uint32_t tree_id, tp3c_dir_reader *r) {
  uint64_t fp = 0, fv = 0;
  // Opens the folder and prepares the reader. On failure *r is untouched; on success the caller
  // must read to the end or call tp3c_dir_close, or the server's handle stays open.
  int rc = tp3c_create_file(s, tree_id, path, 1, &fp, &fv, nullptr, nullptr, "OPEN DIR");
  if (rc) return rc;
  *r = tp3c_dir_reader{};
  r->tree_id = tree_id;
  r->fid_p = fp;
  r->fid_v = fv;
  r->open = true;
  r->l.share = share ? share : "";
  char clean[1025];
  tp3c_vpath(path, clean, sizeof clean);
  r->l.path = clean;
  const int slot = tree_slot(s, tree_id);
  // Falls back to slot 0 when the tree is not in the table.
  r->l.tree_slot = slot < 0 ? 0 : slot;
  return 0;
}

void tp3c_dir_close(tp3c_sess *s, tp3c_dir_reader *r) {
  if (!r->open) return;
  // Cleared first, so a second call does nothing and the handle is closed at most once.
  r->open = false;
  if (s->have_net) {
    // Closing may set a text of its own, so the message from the listing is put back. With the
    // transport gone there is no handle left to close.
    std::string keep = tp3c_error();
    tp3c_do_close(s, r->tree_id, r->fid_p, r->fid_v);
    tp3c_set_error("%s", keep.c_str());
  }
}

// One QUERY_DIRECTORY page into r->l: 0 with r->done at the end, or a code.
static int dir_page(tp3c_sess *s, tp3c_dir_reader *r) {
  static const unsigned char kStar[2] = {'*', 0};
  const int page = r->pages;
  tp3c_buf b{};
  tp3c_w16(&b, 33);
  w8(&b, 37);
  // The first page asks the server to start the scan afresh; later pages continue where the last
  // one ended.
  w8(&b, page == 0 ? 0x01 : 0);
  tp3c_w32(&b, 0);
  tp3c_w64(&b, r->fid_p);
  tp3c_w64(&b, r->fid_v);
  // The pattern follows the 64-byte header and 32 fixed bytes, hence 96; "*" takes 2 bytes in
  // UTF-16.
  tp3c_w16(&b, 96);
  tp3c_w16(&b, 2);
  tp3c_w32(&b, 65536);
  put(&b, kStar, 2);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_QUERY_DIRECTORY, r->tree_id, s->session_id, 1, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  // Counted once a reply has come, whatever its status, so the next request no longer restarts the
  // scan.
  ++r->pages;
  uint32_t st = s->last.status;
  if (st == ST_NO_MORE_FILES || st == ST_BUFFER_OVERFLOW || st == ST_END_OF_FILE) return r->done = true, 0;
  // A volume root has no "." and "..": when empty, its first answer is that nothing matched.
  if (page == 0 && st == ST_NO_SUCH_FILE) return r->done = true, 0;
  if (st != ST_SUCCESS) {
    tp3c_set_error("QUERY_DIRECTORY: %s (0x%08x)", tp3c_ntstatus_name(st), st);
    rc = tp3c_st_map(st, -2);
    return rc ? rc : -2;
  }
  if (s->last.body_len < 9) return tp3c_fail(-2, "QUERY_DIRECTORY reply too short");
  // Offset and length come from the server, and the sum is checked against the frame before the
  // parser sees the data.
  size_t ooff = tp3c_r16(s->last.body + 2), olen = tp3c_r32(s->last.body + 4);
  if (!olen) return r->done = true, 0;
  if (!ooff || ooff + olen > s->rep.len) return tp3c_fail(-2, "QUERY_DIRECTORY data lies outside the frame");
  int entries = tp3c_parse_query_directory(s, s->rep.data + ooff, olen, &r->l);
  if (r->l.over == 1) return tp3c_fail(-9, "directory listing over %d entries", TP3C_MAX_ITEMS);
  if (r->l.over) return tp3c_fail(-9, "directory listing over %u MiB", TP3C_MAX_LISTING_BYTES >> 20);
  // An empty later page counts as the end, so a server that keeps sending pages without entries
  // cannot hold the loop.
  if (page > 0 && entries == 0) r->done = true;
  return 0;
}

int tp3c_dir_next(tp3c_sess *s, tp3c_dir_reader *r) {
  if (r->done) return 0;
  if (!r->open) return tp3c_fail(-5, "the folder is not open");
  int rc = dir_page(s, r);
  // Closes the folder on the last page and on failure, so a caller that reads to the end needs no
  // close of its own.
  if (rc || r->done) tp3c_dir_close(s, r);
  return rc;
}

int tp3c_query_directory_more(tp3c_sess *s, const char *share, const char *path, uint32_t tree_id) {
  tp3c_dir_reader r;
  int rc = tp3c_dir_open(s, share, path, tree_id, &r);
  while (!rc && !r.done) rc = tp3c_dir_next(s, &r);
  if (rc) return rc;
  tp3c_listing &l = r.l;
  // Joins the stored items into one JSON text. s->listing is replaced only after all pages were
  // read, so a failed listing leaves the previous one in place.
  l.text = "{\"items\":[";
  for (size_t i = 0; i < l.items.size(); ++i) {
    if (i) l.text += ',';
    l.text += l.items[i];
  }
  l.text += "]}";
  l.done = 1;
  l.valid = 1;
  s->listing = std::move(l);
  return 0;
}

// ---- IOCTL ----

int tp3c_ioctl(tp3c_sess *s, uint32_t tree_id, uint32_t ctl, uint64_t fid_p, uint64_t fid_v,
               const unsigned char *in, size_t in_n, uint32_t max_out, tp3c_buf *out,
               const char *name) {
  // Sends one control request and appends the answer's data to out. The copy is needed because
  // s->rep is overwritten by the next request.
  tp3c_buf b{};
  tp3c_w16(&b, 57);
  tp3c_w16(&b, 0);
  tp3c_w32(&b, ctl);
  tp3c_w64(&b, fid_p);
  tp3c_w64(&b, fid_v);
  // The input follows the 64-byte header and 56 fixed bytes, so it starts at 120, and the output
  // offset is given as the place right after it.
  tp3c_w32(&b, 120);
  tp3c_w32(&b, in_n);
  tp3c_w32(&b, ctl == 0x0011C017 ? in_n : 0);
  tp3c_w32(&b, 120 + in_n);
  tp3c_w32(&b, 0);
  tp3c_w32(&b, max_out);
  tp3c_w32(&b, 1);
  tp3c_w32(&b, 0);
  put(&b, in, in_n);
  if (b.failed) {
    tp3c_buf_free(&b);
    return tp3c_fail(-11, "out of memory");
  }
  int rc = tp3c_frame_keep(s, b.data, b.len, CMD_IOCTL, tree_id, s->session_id, 1, nullptr);
  tp3c_buf_free(&b);
  if (rc) return rc;
  uint32_t st = s->last.status;
  if (trace_on()) std::fprintf(stderr, "[srvsvc-tx] rc=%d status=0x%08x\n", rc, st);
  // Here each status but SUCCESS is a failure, even one that tp3c_st_map turns into 0; for that
  // case the code is -2.
  if (st != ST_SUCCESS) {
    tp3c_set_error("%s: %s (0x%08x)", name, tp3c_ntstatus_name(st), st);
    int c = tp3c_st_map(st, -2);
    return c ? c : -2;
  }
  const unsigned char *r = s->last.body;
  if (s->last.body_len < 48)
    return tp3c_fail(-2, "IOCTL reply too short (%u bytes)", unsigned(s->last.body_len));
  if (tp3c_r16(r) != 49) return tp3c_fail(-2, "IOCTL reply StructureSize %u", unsigned(tp3c_r16(r)));
  size_t ooff = tp3c_r32(r + 32), olen = tp3c_r32(r + 36);
  // An answer without data is an error for this function, so on success out has received at least
  // one byte.
  if (!olen) return tp3c_fail(-2, "%s replied no data", name);
  if (!ooff || ooff + olen > s->rep.len) return tp3c_fail(-2, "%s data lies outside the frame", name);
  if (trace_on()) {
    std::fprintf(stderr, "[srvsvc] doff=%u dlen=%u:", unsigned(ooff), unsigned(olen));
    for (size_t i = 0; i < olen && i < 64; ++i) std::fprintf(stderr, " %02x", s->rep.data[ooff + i]);
    std::fputc('\n', stderr);
  }
  put(out, s->rep.data + ooff, olen);
  if (out->failed) return tp3c_fail(-11, "out of memory");
  return 0;
}

// ---- srvsvc NetShareEnumAll answer ----

int tp3c_parse_share_enum(const unsigned char *answer, size_t n, std::vector<std::string> *out) {
  static const char kBad[] = "srvsvc reply is not a level-1 NetShareEnumAll";
  out->clear();
  bool tr = trace_on();
  if (tr) std::fprintf(stderr, "[parse-enum] n=%zu:\n", n);
  // Reads the share names from the RPC answer. The first 24 bytes are skipped as the response's
  // header, and another 24 must be there for the fixed fields read below.
  if (n < 24 + 24) {
    if (tr) std::fprintf(stderr, "[parse-enum] short\n");
    return tp3c_fail(-2, kBad);
  }
  const unsigned char *st = answer + 24;
  size_t sn = n - 24;
  if (tr) std::fprintf(stderr, "[parse-enum] level=%u switch=%u\n", tp3c_r32(st), tp3c_r32(st + 4));
  // Level and union switch must agree on 1, the form with name, type and comment that the loop
  // below expects.
  if (tp3c_r32(st) != 1 || tp3c_r32(st + 4) != 1) return tp3c_fail(-2, kBad);
  uint32_t count = tp3c_r32(st + 12);
  if (tr) std::fprintf(stderr, "[parse-enum] count=%u\n", count);
  uint32_t ptr = tp3c_r32(st + 16);
  // Where the closing fields start when the array pointer is null; with an array the position
  // moves past its entries and strings.
  size_t pos = 20;
  std::vector<std::string> names;
  if (ptr) {
    uint32_t maxc = tp3c_r32(st + 20);
    // The array's own size must cover the stated count. The limit of 256 also bounds the memory
    // and the loop.
    if (count > 256 || maxc < count) return tp3c_fail(-2, kBad);
    pos = 24;
    // Each entry has 12 fixed bytes: name pointer, type and comment pointer. The strings come
    // after all entries, not between them.
    if (sn < pos + size_t(count) * 12) {
      if (tr)
        std::fprintf(stderr, "[parse-enum] fixed parts past end pos=%zu count=%u n=%zu\n", pos, count,
                     sn);
      return tp3c_fail(-2, kBad);
    }
    size_t fixed = pos;
    pos += size_t(count) * 12;
    // Reads one string at pos and moves past it. Three 32-bit numbers come first (maximum, offset,
    // actual count), then the UTF-16 units, then padding to 4. For "data" with its null, 12 + 10 =
    // 22 bytes are rounded up to 24.
    auto read_str = [&](bool present, std::string *val) -> bool {
      if (!present) return true;
      if (pos + 12 > sn) return false;
      uint32_t actual = tp3c_r32(st + pos + 8);
      if (actual > 0xFFFF || tp3c_r32(st + pos) < actual) return false;
      pos += 12;
      size_t bytes = size_t(actual) * 2;
      if (pos + bytes > sn) return false;
      size_t units = actual;
      // The count usually includes a closing null, which is dropped so that it does not end up in
      // the name.
      if (units && tp3c_r16(st + pos + 2 * (units - 1)) == 0) --units;
      char text[1024];
      if (tp3c_utf16_to_utf8(st + pos, units * 2, text, sizeof text) < 0) return false;
      if (val) *val = text;
      pos += bytes;
      pos = (pos + 3) & ~size_t(3);
      return true;
    };
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char *e = st + fixed + 12 * i;
      std::string name;
      if (!read_str(tp3c_r32(e) != 0, &name)) {
        if (tr) std::fprintf(stderr, "[parse-enum] name %u failed at pos=%zu\n", i, pos);
        return tp3c_fail(-2, kBad);
      }
      // The comment is not wanted, but it lies between this name and the next, so it has to be
      // read to keep pos right.
      if (!read_str(tp3c_r32(e + 8) != 0, nullptr)) {
        if (tr) std::fprintf(stderr, "[parse-enum] comment %u failed at pos=%zu\n", i, pos);
        return tp3c_fail(-2, kBad);
      }
      names.push_back(name);
    }
  } else if (count) {
    return tp3c_fail(-2, kBad);
  }
  if (pos + 12 > sn) return tp3c_fail(-2, kBad);
  uint32_t total = tp3c_r32(st + pos);
  size_t after = pos + 4;
  // The resume handle's value is present only when its pointer is not null. With pos at 24 the
  // result code stands at 32 without it and at 36 with it.
  if (tp3c_r32(st + after)) after += 4;  // resume handle pointer and its value
  after += 4;
  if (after + 4 > sn) return tp3c_fail(-2, kBad);
  uint32_t werr = tp3c_r32(st + after);
  if (tr) std::fprintf(stderr, "[parse-enum] total=%u werr=%08x shares=%zu\n", total, werr, names.size());
  // An error code from the call itself makes the whole answer invalid, even if names were read.
  if (werr) return tp3c_fail(-2, kBad);
  for (std::string &nm : names) {
    // The administrative shares are left out. The rest are cut to 80 bytes, the limit used when
    // connecting a tree, and names beyond TP3C_SHARES are dropped.
    if (nm == "IPC$" || nm == "ADMIN$" || nm == "C$" || nm == "print$") continue;
    if (nm.size() > 80) nm.resize(80);
    if (out->size() < TP3C_SHARES) out->push_back(nm);
  }
  return 0;
}

// ---- READs in flight ----

namespace {

constexpr uint64_t kAheadMax = 8u << 20;  // read-ahead of a stream read in order
constexpr uint64_t kAheadMin = 65536;     // the least asked ahead: one READ that tells whether the wire keeps up
constexpr int kCalmCalls = 16;            // calls that find their bytes arrived before the window halves
constexpr size_t kHead = 80;              // SMB2 header and the READ response's fixed part

// The bytes of one reply message as they come off the stream: opened in place when
// the frame came sealed (AES-GCM), folded into the signature check when it is signed.
// A sealed frame of another cipher is opened whole in the reply buffer first.
struct Rx {
  tp3c_sess *s;
  int64_t end;
  size_t left = 0;      // message bytes not yet taken
  size_t trailer = 0;   // bytes after the sealed message within the frame
  // Set when the frame was decrypted as a whole: the next plaintext byte. Null means that the
  // bytes still come off the connection.
  const unsigned char *mem = nullptr;
  bool sealed = false;  // a GCM stream is open
  bool sig = false;     // a signature check is open
#ifndef TPSMBC_SMB2_ONLY
  tp3ck_gcm_stream gcm{};
  unsigned char th[52] = {};
#endif
  tp3c_sig_stream st{};

  Rx(tp3c_sess *sess, int64_t e) : s(sess), end(e) {}
  Rx(const Rx &) = delete;
  Rx &operator=(const Rx &) = delete;
  ~Rx() {
    // Closes streams that an early return left open. The result does not matter here, so a dummy
    // value is compared.
    unsigned char z[64] = {};
#ifndef TPSMBC_SMB2_ONLY
    if (sealed) tp3ck_gcm_stream_end(&gcm, z);
#endif
    if (sig) tp3c_sig_end(&st, z);
  }
  // Reads from the connection without decrypting and without counting against left; for frame
  // headers and trailing bytes.
  int raw(void *dst, size_t n) { return tp3c_net_read_to(&s->net, dst, n, end, s->timeout_ms); }
  // The order matters: fetch, decrypt, then feed the signature check. Data decrypted here is not
  // yet verified, so nobody may use it before finish has returned 0.
  int take(void *dst, size_t n) {
    if (n > left) return tp3c_fail(-2, "the reply is shorter than it says");
    if (mem) {
      std::memcpy(dst, mem, n);
      mem += n;
    } else {
      int rc = raw(dst, n);
      if (rc) return rc;
#ifndef TPSMBC_SMB2_ONLY
      if (sealed) tp3ck_gcm_stream_crypt(&gcm, dst, n);
#endif
    }
    if (sig) tp3c_sig_update(&st, dst, n);
    left -= n;
    return 0;
  }
  int skip(size_t n) {
    unsigned char junk[4096];
    // Skipped bytes still pass through take, because the tag or signature covers them as well.
    while (n) {
      size_t k = n < sizeof junk ? n : sizeof junk;
      int rc = take(junk, k);
      if (rc) return rc;
      n -= k;
    }
    return 0;
  }
  // Takes the rest and checks the seal and the signature; 0, or -2 with the text set.
  int finish(uint64_t mid, const unsigned char *head) {
    int rc = skip(left);
    if (rc) return rc;
#ifndef TPSMBC_SMB2_ONLY
    if (sealed) {
      // Cleared before the stream is ended, so the destructor does not end it a second time.
      sealed = false;
      if (tp3ck_gcm_stream_end(&gcm, th + 4) != 0)
        return tp3c_fail(-2, "the TRANSFORM_HEADER reply failed to decrypt (mid %llu)",
                         (unsigned long long)mid);
    }
    unsigned char junk[4096];
    // Bytes behind the sealed message still belong to this frame; left unread, they would be taken
    // for the start of the next one.
    while (trailer) {
      size_t k = trailer < sizeof junk ? trailer : sizeof junk;
      rc = raw(junk, k);
      if (rc) return rc;
      trailer -= k;
    }
#endif
    if (sig) {
      sig = false;
      if (tp3c_sig_end(&st, head) != 1)
        return tp3c_fail(-2, "the reply signature does not verify (mid %llu)", (unsigned long long)mid);
    }
    return 0;
  }
};

int64_t pipe_end(const tp3c_sess *s) {
  int64_t end = 0;
  // The earliest deadline among unanswered READs, since the next reply may belong to any of them.
  // With none waiting, a full timeout is given.
  for (const tp3c_inflight &e : s->pipe.q)
    if (!e.done && (!end || e.end < end)) end = e.end;
  return end ? end : tp3c_now_ms() + s->timeout_ms;
}

// Reads the next reply of a READ in flight. Its data goes to [call_off, call_off +
// call_n) of call_buf when it lies inside, else to its stash. Any failure ends the
// session: the stream cannot be trusted or followed any further.
int pipe_recv_one(tp3c_sess *s, uint64_t call_off, unsigned char *call_buf, uint64_t call_n) {
  tp3c_pipe &P = s->pipe;
  Rx rx(s, pipe_end(s));
  size_t n = 0;
  int rc = tp3c_net_next_len(&s->net, &n, rx.end, s->timeout_ms);
  if (rc) return down(s, rc);
  unsigned char head[kHead];
  // The first four bytes tell a sealed frame from a plain one, which decides how the rest is read.
  rc = rx.raw(head, 4);
  if (rc) return down(s, rc);
  bool enc = head[0] == 0xFD && head[1] == 'S' && head[2] == 'M' && head[3] == 'B';
  // Until the reply's header is readable its own id is unknown, so error texts name the oldest
  // READ in the queue.
  uint64_t first_mid = P.q.empty() ? 0 : P.q.front().mid;
  size_t hn;
  if (enc) {
#ifndef TPSMBC_SMB2_ONLY
    auto undecryptable = [&] {
      return down(s, tp3c_fail(-2, "the TRANSFORM_HEADER reply failed to decrypt (mid %llu)",
                               (unsigned long long)first_mid));
    };
    if (n <= 67 || !s->cipher) return undecryptable();
    std::memcpy(rx.th, head, 4);
    rc = rx.raw(rx.th + 4, 48);
    if (rc) return down(s, rc);
    uint32_t size = tp3c_r32(rx.th + 36);
    // Checked before any decryption: the session must match, and the sealed message must fit
    // behind the 52-byte header. Otherwise left and trailer would run past the frame.
    if (tp3c_r16(rx.th + 42) != 0x0001 || tp3c_r64(rx.th + 44) != s->session_id || size == 0 || size > n - 52)
      return undecryptable();
    if (s->cipher == 2) {
      // With GCM the data is decrypted as it arrives and can go straight to its destination. The
      // 32 header bytes from offset 20 are authenticated along with it.
      tp3ck_gcm_stream_begin(&rx.gcm, s->decryption_key, rx.th + 20, 0);
      tp3ck_gcm_stream_aad(&rx.gcm, rx.th + 20, 32);
      rx.sealed = true;
      rx.left = size;
      rx.trailer = n - 52 - size;
    } else {
      // CCM opens only whole messages.
      tp3c_buf &r = s->rep;
      r.len = 0;
      r.failed = 0;
      tp3c_buf_put(&r, rx.th, 52);
      size_t rest = n - 52;
      // Grows the buffer once for the whole frame, plus one spare byte, instead of step by step.
      if (!r.failed && r.cap < r.len + rest + 1) {
        void *p = std::realloc(r.data, r.len + rest + 1);
        if (!p) return down(s, tp3c_fail(-11, "out of memory"));
        r.data = static_cast<unsigned char *>(p);
        r.cap = r.len + rest + 1;
      }
      if (r.failed) return down(s, tp3c_fail(-11, "out of memory"));
      rc = rx.raw(r.data + 52, rest);
      if (rc) return down(s, rc);
      r.len = n;
      unsigned char *plain = nullptr;
      size_t pn = 0;
      if (tp3c_decrypt_frame(r.data, r.len, s->decryption_key, 0, s->session_id, &plain, &pn) < 0)
        return undecryptable();
      // From here take copies out of this plaintext, so the reply buffer must not be reused until
      // the reply is finished.
      rx.mem = plain;
      rx.left = pn;
    }
    hn = rx.left < kHead ? rx.left : kHead;
    if (hn < 64) return down(s, tp3c_fail(-2, "the reply is not an SMB2 header"));
    rc = rx.take(head, hn);
    if (rc) return down(s, rc);
#else
    (void)first_mid;
    return down(s, tp3c_fail(-2, "the reply is not an SMB2 header"));
#endif
  } else {
    // Four bytes of the message were already read as its first bytes, so they are taken off what
    // is left and skipped in head.
    rx.left = n - 4;
    hn = n < kHead ? n : kHead;
    rc = rx.take(head + 4, hn - 4);
    if (rc) return down(s, rc);
  }
  tp3c_hdr h;
  if (tp3c_hdr_parse(head, hn, &h) != 0) return down(s, tp3c_fail(-2, "the reply is not an SMB2 header"));
  // After logon, READs on an encrypting tree are answered only in sealed frames.
  if (!enc && s->session_up && !P.q.empty() && P.q.front().seal)
    return down(s, tp3c_fail(-2, "a plaintext reply on an encrypted session (mid %llu)",
                             (unsigned long long)first_mid));
  tp3c_inflight *e = nullptr;
  // Replies may come in any order, so the READ is found by its id. An id that is unknown or
  // already answered ends the session.
  for (tp3c_inflight &x : P.q)
    if (!x.done && x.mid == h.message_id) e = &x;
  if (!e)
    return down(s, tp3c_fail(-2, "MessageId %llu out of order", (unsigned long long)h.message_id));
  if (e->seal && s->session_up && !enc)
    return down(s, tp3c_fail(-2, "a plaintext reply on an encrypted session (mid %llu)",
                             (unsigned long long)e->mid));
  // Credits are counted on the first answer to a READ only, be it interim or final, so that one
  // request is not paid back twice.
  if (!e->seen) {
    e->seen = true;
    s->credits += h.credits;
  }
  s->last = h;
  // The header was parsed from a local buffer, so its pointers are cleared before they could
  // dangle.
  s->last.body = s->last.frame = nullptr;
  bool pending = h.status == ST_PENDING;
  if (e->sign && !enc && !(pending && (h.flags & 0x2))) {
    if (!h.is_signed)
      return down(s, tp3c_fail(-2, "the reply to a signed request is not signed (mid %llu)",
                               (unsigned long long)e->mid));
    // The check starts with the 64-byte header. The part of head behind it was taken before the
    // check was open, so it is fed in by hand; later bytes go through take.
    tp3c_sig_begin(&rx.st, s->signing_key, head);
    rx.sig = true;
    tp3c_sig_update(&rx.st, head + 64, hn - 64);
  }
  if (pending || h.status != ST_SUCCESS) {
    // Even an answer without data is read to its end and verified before its status is believed.
    // PENDING leaves the READ waiting; any other status completes it without data.
    rc = rx.finish(e->mid, head);
    if (rc) return down(s, rc);
    if (pending) {
      if (tp3c_now_ms() >= e->end)
        return down(s, tp3c_fail(-1, "no reply within %d ms (the server kept answering PENDING)",
                                 s->timeout_ms));
      return 0;
    }
    e->done = true;
    --P.waiting;
    e->status = h.status;
    return 0;
  }
  if (hn < 64 + 16) return down(s, tp3c_fail(-2, "READ reply too short"));
  uint32_t dlen = tp3c_r32(head + 64 + 4);
  size_t doff = head[64 + 2];
  // Bytes already in head plus those still to come, which is the full length of the message that
  // offsets count from.
  size_t msg_len = hn + rx.left;
  unsigned char *dest = nullptr;
  size_t take = 0;
  if (dlen) {
    // The first 80 bytes have been consumed, so data that claims to begin earlier could not be
    // delivered any more.
    if (doff < kHead || doff + size_t(dlen) > msg_len)
      return down(s, tp3c_fail(-2, "READ reply data lies outside the frame"));
    take = dlen < e->len ? dlen : e->len;
    // A reply that lies wholly inside the caller's range is written there without a second copy.
    // One that reaches past the range, such as read-ahead, goes to a stash.
    e->direct = call_buf && e->off >= call_off && e->off + take <= call_off + call_n;
    if (e->direct) {
      dest = call_buf + (e->off - call_off);
    } else {
      // Looks for a used buffer that is large enough before allocating, since a steady stream
      // needs the same sizes again and again.
      if (e->stash_cap < take) {
        e->stash.reset();
        for (size_t i = 0; i < P.spare.size() && !e->stash; ++i)
          if (P.spare[i].second >= take) {
            e->stash = std::move(P.spare[i].first);
            e->stash_cap = P.spare[i].second;
            P.spare.erase(P.spare.begin() + long(i));
          }
        if (!e->stash) {
          e->stash.reset(new (std::nothrow) unsigned char[take]);
          if (!e->stash) return down(s, tp3c_fail(-11, "out of memory"));
          e->stash_cap = take;
        }
      }
      dest = e->stash.get();
    }
    // Reads over any gap between the fixed part and the data, so that the next byte taken is the
    // first data byte.
    rc = rx.skip(doff - kHead);
    if (!rc) rc = rx.take(dest, take);
    if (rc) return down(s, rc);
  }
  rc = rx.finish(e->mid, head);
  if (rc) {
    // No byte that failed its check reaches the caller.
    if (take) std::memset(dest, 0, take);
    return down(s, rc);
  }
  // Marked done only after finish has verified the reply; until then the bytes in dest are
  // provisional.
  e->done = true;
  --P.waiting;
  e->got = uint32_t(take);
  return 0;
}

// The read-ahead follows its reader. A call that finds part of what it asked ahead
// still on its way waits on the wire, so the window doubles; once calls keep finding
// their bytes already arrived, the reader is the slower side and the window halves, down
// to 64 KiB; the caller still gets at least one call's READ ahead (tp3c_pipe_read): a
// stream played at its pace keeps little in flight for a seek to drain, and what arrives
// before the next call tells whether the reader outruns the wire. A transport that
// cannot tell what has arrived keeps the whole window.
void pipe_follow(tp3c_sess *s, uint64_t call_end) {
  tp3c_pipe &P = s->pipe;
  if (P.window < kAheadMin) P.window = kAheadMin;
  long have = tp3c_net_ready(&s->net);
  if (have < 0) {
    P.window = kAheadMax;
    return;
  }
  bool asked = false;
  uint64_t need = 0;  // bytes of replies, asked before this call, still to come off the wire
  for (const tp3c_inflight &e : P.q)
    if (e.off < call_end) {
      asked = true;
      // What one reply takes on the wire: 4 framing bytes, 80 header bytes, the data, and 52 more
      // when sealed. A sealed 1 MiB READ counts as 1048712.
      if (!e.done) need += 4 + kHead + e.len + (e.seal ? 52 : 0);
    }
  // Nothing had been asked ahead for this call, so it says nothing about who is faster.
  if (!asked) return;
  if (uint64_t(have) < need) {
    // From 64 KiB it takes seven doublings to reach 8 MiB. A late call also resets the calm count,
    // so halving needs 16 calls found ready without a late one between them.
    P.window = P.window * 2 < kAheadMax ? P.window * 2 : kAheadMax;
    P.calm = 0;
  } else if (++P.calm >= kCalmCalls) {
    P.window = P.window / 2 > kAheadMin ? P.window / 2 : kAheadMin;
    P.calm = 0;
  }
}

int pipe_send(tp3c_sess *s, const tp3c_handle &h, uint64_t off, uint32_t len) {
  tp3c_buf b{};
  read_body(&b, len, off, h.fid_p, h.fid_v);
  Built r;
  // Builds and sends a READ without waiting for its answer. A failure while building leaves the
  // session up; a failed send may have left half a frame on the wire, so it closes the session.
  int rc = b.failed ? tp3c_fail(-11, "out of memory")
                    : build_request(s, b.data, b.len, CMD_READ, h.tree_id, s->session_id, 1, &r);
  tp3c_buf_free(&b);
  if (rc) return rc;
  tp3c_inflight e;
  e.mid = r.mid;
  e.off = off;
  e.len = len;
  e.sign = r.do_sign;
  e.seal = r.encrypt;
  e.end = request_end(s);
  rc = tp3c_net_send_until(&s->net, r.out, r.out_n, e.end);
  if (rc) return down(s, rc);
  // Queued in the order of sending, which is file order, so the front of the queue holds the next
  // bytes the reader needs.
  s->pipe.q.push_back(std::move(e));
  ++s->pipe.waiting;
  return 0;
}

}  // namespace

int tp3c_pipe_drain(tp3c_sess *s) {
  // Receives the outstanding answers without a caller's buffer and throws their data away. It
  // returns 0 also when the connection is already gone, so callers test that themselves.
  while (s->have_net && s->pipe.waiting > 0) {
    int rc = pipe_recv_one(s, 0, nullptr, 0);
    if (rc) return rc;
  }
  // The buffers are carried over; everything else in the pipe, including the window and the
  // in-order count, starts anew.
  auto spare = std::move(s->pipe.spare);
  s->pipe = tp3c_pipe{};
  s->pipe.spare = std::move(spare);
  return 0;
}

int64_t tp3c_pipe_read(tp3c_sess *s, int slot, uint64_t off, unsigned char *buf, uint64_t want) {
  tp3c_pipe &P = s->pipe;
  tp3c_handle &h = s->handles[slot];
  // In order means the same handle and exactly the offset at which the last call stopped. Any
  // other call is a seek and empties the pipe first.
  bool in_order = P.slot == slot && off == P.next_out;
  if (!in_order) {
    int rc = tp3c_pipe_drain(s);
    if (rc) return rc;
    // Draining returns 0 without a connection, so the session is tested before new READs are set
    // up.
    if (!s->session_up) return tp3c_fail(-5, "not connected");
    P.slot = slot;
    P.next_req = P.next_out = off;
  }
  const bool large = s->large_mtu != 0;
  // One READ asks for at most 1 MiB, or 64 KiB without multi-credit support, and not more than the
  // server allows.
  uint64_t cap = s->max_read < (large ? (1u << 20) : 65536u) ? s->max_read : (large ? (1u << 20) : 65536u);
  if (cap < 1) cap = 1;
  // READs beyond this call have the call's size (at least 64 KiB), so that the next
  // call in order finds whole replies that fit its buffer.
  uint64_t unit = want > 65536 ? want : 65536;
  if (unit > cap) unit = cap;
  const uint64_t call_end = off + want;
  if (in_order) pipe_follow(s, call_end);
  // Read ahead no further than the stream has already been read in order, and at least
  // the next call: a probe smaller than the call arrives between calls even for a
  // reader that waits on the wire for the rest of each call, which kept the window shut.
  // A window of a unit or more is asked in whole units on the grid of the calls to come,
  // so each reply lands in one later call's buffer and the server sees READs of one size.
  uint64_t reach = P.window < kAheadMax ? P.window : kAheadMax;
  if (reach < unit) reach = unit;
  // Rounds up to whole units once at least one is reached: with a unit of 65536, 100000 becomes
  // 131072 while 1000 stays 1000.
  auto whole = [unit](uint64_t a) { return a < unit ? a : (a + unit - 1) / unit * unit; };
  // After a seek the run is 0, so nothing is asked ahead until the stream has shown that it is
  // read in order.
  uint64_t ahead = whole(P.run < reach ? P.run : reach);
  auto issue = [&](uint64_t limit) -> int {
    // No READ starts at or past the known size of the file. One that starts before it may reach
    // over the end and then comes back short.
    if (limit > h.size) limit = h.size;
    while (P.next_req < limit) {
      uint64_t len = P.next_req < call_end ? call_end - P.next_req : limit - P.next_req;
      // Read-ahead pieces end on multiples of unit counted from call_end. A piece that starts
      // 10000 bytes into a 65536 unit gets 55536, which brings the next one back onto the grid.
      uint64_t most = P.next_req < call_end ? cap : unit - (P.next_req - call_end) % unit;
      if (len > most) len = most;
      if (large) {
        int need = int((len + 65535) / 65536);
        if (s->credits < need) {
          // Waiting helps only while replies are due. With none in flight the READ is made smaller
          // instead, so that the stream keeps moving.
          if (P.waiting) break;  // the replies bring more
          uint64_t afford = uint64_t(s->credits > 1 ? s->credits : 1) * 65536;
          if (len > afford) len = afford;
        }
      } else if (s->credits < 1 && P.waiting) {
        break;
      }
      int rc = pipe_send(s, h, P.next_req, uint32_t(len));
      if (rc) return rc;
      // Advanced only after a successful send, so next_req marks the first byte not yet requested.
      P.next_req += len;
    }
    return 0;
  };
  int rc = issue(call_end + ahead);
  if (rc) return rc;
  uint64_t filled = 0;
  bool broken = false;  // a short or failed READ: what follows it does not line up
  while (filled < want && !broken) {
    if (P.q.empty()) {
      // The queue can be empty when earlier READs have all been used up. If nothing can be sent
      // now either, the loop could not progress, so it ends with an error.
      rc = issue(call_end + ahead);
      if (rc) return rc;
      if (P.q.empty()) return tp3c_fail(-2, "no READ could be sent");
    }
    // The reference stays valid while issue appends, because the queue's container does not move
    // its elements on push_back. After a failure it may be gone, hence the immediate return.
    tp3c_inflight &e = P.q.front();
    while (!e.done) {
      // The reply received may belong to a later READ, which is then stored for its turn. The loop
      // goes on until the front one is complete.
      rc = pipe_recv_one(s, off, buf, want);
      if (rc) return rc;
      // Each reply can bring credits, so READs held back for lack of them are sent right away.
      rc = issue(call_end + ahead);
      if (rc) return rc;
    }
    if (e.status && e.status != ST_END_OF_FILE) {
      // Copied because draining destroys the queue entry. The text is set after it, so that it is
      // the last word.
      uint32_t st = e.status;
      rc = tp3c_pipe_drain(s);
      if (rc) return rc;
      tp3c_set_error("READ: %s (0x%08x)", tp3c_ntstatus_name(st), st);
      int c = tp3c_st_map(st, -2);
      return c ? c : -2;
    }
    uint64_t got = e.got;
    if (e.direct) {
      filled += got;
    } else {
      // Hands out the unread part of a stash. With 65536 bytes stored and 4096 wanted, pos moves
      // to 4096 and the entry stays at the front for the next call.
      uint64_t k = got - e.pos;
      if (k > want - filled) k = want - filled;
      if (k) std::memcpy(buf + filled, e.stash.get() + e.pos, size_t(k));  // an empty reply has no stash
      filled += k;
      e.pos += size_t(k);
      if (e.pos < got) break;  // the rest serves the next call
    }
    // Fewer bytes than asked for leave a gap before the next READ's offset, so nothing after it
    // may be joined on.
    broken = got < e.len;
    // Keeps at most 32 buffers for reuse; others are freed with their entry.
    if (e.stash && P.spare.size() < 32) P.spare.emplace_back(std::move(e.stash), e.stash_cap);
    P.q.pop_front();
  }
  P.next_out = off + filled;
  // Counts the bytes read in order since the last seek; this total limits how far ahead the next
  // call may ask.
  P.run = in_order ? P.run + filled : filled;
  if (broken) {
    // Drops what is in flight behind the gap. The cleared pipe makes the next call start over at
    // its own offset.
    rc = tp3c_pipe_drain(s);
    if (rc) return rc;
    return int64_t(filled);
  }
  // Keep the stream's next bytes coming while the caller works, once it reads in order.
  ahead = !in_order ? 0 : whole(P.run < reach ? P.run : reach);
  // The loop may have moved next_out and the credits, so the read-ahead is topped up once more
  // from the new position before returning.
  rc = issue(P.next_out + ahead);
  if (rc) return rc;
  return int64_t(filled);
}
