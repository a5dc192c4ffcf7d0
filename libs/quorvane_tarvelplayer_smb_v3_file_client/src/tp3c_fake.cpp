// The in-process SMB2 test server. It lives on the client's thread: each request frame
// the client writes is answered at once into the connection's read buffer.
#include "tp3c_fake.h"

#include "tp3c_crypto.h"
#include "tp3c_ntlm.h"
#include "tp3c_wire.h"

#include <tpjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// NTSTATUS values for the header's status field. The command functions mostly report plain success
// or failure, and handle_message picks the value that goes on the wire.
constexpr uint32_t kOk = 0, kMore = 0xC0000016, kInvalid = 0xC000000D, kNotFound = 0xC0000034,
                   kDenied = 0xC0000022, kNotSupported = 0xC00000BB, kNoUser = 0xC0000064,
                   kDeleted = 0xC0000203, kNoMoreFiles = 0x80000006, kNoSuchFile = 0xC000000F;
// Equals filetime(1700000000), the default mtime of a Node: 1700000000 * 10000000 + kEpoch =
// 133444736000000000.
constexpr uint64_t kFixedTime = 0x01DA1747C66D0000ull;
// The Unix epoch as a FILETIME, that is 1970 counted in 100 ns steps from 1601; filetime adds it
// to turn Unix seconds into wire times.
constexpr uint64_t kEpoch = 0x019DB1DED53E8000ull;
// Share trees are numbered by their index plus one, so this value stays clear of them as long as
// fewer than 0xFF01 shares are loaded. f_create tests for it before it uses the tree id as a share
// index.
constexpr uint32_t kIpcTree = 0xFF01;
const unsigned char kGuid[16] = {0x46, 0x41, 0x4b, 0x45, 0x2d, 0x53, 0x4d, 0x42,
                                 0x2d, 0x53, 0x45, 0x52, 0x56, 0x45, 0x52, 0x31};
// Sent in the NTLM challenge and also handed to the NTLM code by tp3c_fake_load. Both must use the
// same bytes, or the client's proof would be checked against another challenge.
const unsigned char kChallenge[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// The bare object identifier content, without its DER tag and length; spnego_resp_fake writes 06
// 0a in front of it, and negtokeninit_ntlm searches for these ten bytes alone.
const unsigned char kNtlmOid[10] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

bool trace() { return std::getenv(TP3C_ENV("TRACE")) != nullptr; }

void p8(Bytes &b, unsigned v) { b.push_back(static_cast<unsigned char>(v)); }
// The put helpers append little-endian whatever the host's byte order is. p32 of 0x424d53fe, for
// instance, gives FE 53 4D 42, the magic that starts each SMB2 message.
void p16(Bytes &b, unsigned v) { p8(b, v & 0xFF), p8(b, (v >> 8) & 0xFF); }
void p32(Bytes &b, uint32_t v) { p16(b, v & 0xFFFF), p16(b, v >> 16); }
void p64(Bytes &b, uint64_t v) { p32(b, uint32_t(v)), p32(b, uint32_t(v >> 32)); }
void pz(Bytes &b, size_t n) { b.insert(b.end(), n, 0); }
void pb(Bytes &b, const void *d, size_t n) {
  b.insert(b.end(), static_cast<const unsigned char *>(d), static_cast<const unsigned char *>(d) + n);
}

// One file or folder of the loaded tree. The parent and children pointers do not own anything:
// Server::nodes holds every node until clear. A share's root is the node without a parent, which
// f_query_directory relies on.
struct Node {
  std::string name;
  int kind = 1;  // 1 file, 2 folder
  uint64_t size = 0;
  int64_t mtime = 1700000000;
  uint64_t id = 0;
  std::string content;
  bool has_content = false;
  std::vector<Node *> children;
  Node *parent = nullptr;
  bool deny = false;
};

// A tree id on the wire is this share's index in Server::shares plus one, so the order of the
// vector must not change while clients are connected.
struct Share {
  std::string name;
  bool encrypt = false;
  Node *root = nullptr;
};

// The state shared by all fake connections. mu guards it, except read_end, which is atomic, and
// reads, which has its own mutex so that a test can look at them while a request is being served.
// Where both mutexes are needed, mu is taken first and reads_mu second.
struct Server {
  std::mutex mu;
  bool loaded = false;
  std::vector<Share> shares;
  std::vector<std::pair<std::string, std::string>> users;
  bool guest = true;
  uint64_t ids = 0;
  std::vector<std::unique_ptr<Node>> nodes;
  long long sign_required = 0, refuse_202 = 0, garbage = 0, logon_fail = 0, no_ipc = 0, page = 50;
  long long dialect_3 = 0, require_encrypt = 0, encrypt_replies = 0, require_sign_3 = 0,
            validate_mismatch = 0;
  // Hostile modes: IS_GUEST on a password logon, the next n signed replies unsigned,
  // NEGOTIATE seen as offering 2.1 alone (a rewriting relay), VALIDATE answered
  // NOT_SUPPORTED, replies trickled one byte per n ms, n STATUS_PENDING interim
  // answers before each reply (-1: without end).
  long long guest_flag = 0, unsigned_reply = 0, dialect_rewrite = 0, validate_unsupported = 0,
            trickle = 0, pending = 0;
  // Share roots as a volume root answers them: no "." and "..", and STATUS_NO_SUCH_FILE
  // for a first QUERY_DIRECTORY that finds nothing.
  long long bare_root = 0;
  // The ciphers a 3.1.1 NEGOTIATE may choose, bits 1 << (cipher id - 1); 0: any.
  long long ciphers = 0;
  // Credits granted by each reply; READ replies held back and sent in reverse order
  // in batches of n (a short batch when the client waits); the n-th READ from now
  // refused with INSUFFICIENT_RESOURCES; with read_lag, each READ reply held back
  // until the client waits for it (a wire slower than its reader); with blind, the
  // transport cannot tell the client what has arrived. read_end: the end of the
  // furthest READ asked.
  long long credits = 1, read_reorder = 0, read_fail = 0, most_held = 0, read_lag = 0, blind = 0;
  // LARGE_MTU answered whatever the client offered, as Samba does.
  long long large_mtu = 0;
  std::atomic<long long> read_end{0};  // set while a tunnel post holds mu, and without it
  // Offset and length of each READ asked since the tree was loaded (the first ones).
  std::mutex reads_mu;
  std::vector<std::pair<long long, long long>> reads;
  // One counter for each SMB2 command code, 0 to 18, raised by handle_message before the request
  // is checked, so refused requests count too.
  long long counts[19] = {};
};

// The server is allocated once and never destroyed, so it stays usable for code that still runs
// while the process shuts down.
Server &F() {
  static Server *s = new Server;
  return *s;
}

// An open file, folder or pipe. For a folder, list is a snapshot of the matches taken when a scan
// starts, and cursor is the next entry to send, so that one listing can spread over several
// QUERY_DIRECTORY requests.
struct Handle {
  uint64_t id = 0;
  bool used = false;
  uint32_t tree = 0;
  Node *node = nullptr;
  bool pipe = false;
  bool started = false;
  size_t cursor = 0;
  std::vector<Node *> list;
};

}  // namespace

// Everything the server knows about one client: the negotiated values, session keys, open handles
// and the byte queues of the transport. It has no lock of its own. The net transport uses it from
// the client's thread, while the table transport guards its one connection with FakeKept::mu.
struct tp3c_fake_conn {
  bool present = false, negotiated = false;
  int dialect = 0;
  uint64_t sid = 0;
  unsigned char session_key[16] = {}, signing_key[16] = {};
  bool signing = false;
  int cipher = 0, sign_algo = 0;
  bool preauth = false;
  unsigned char salt[32] = {};
  bool encrypting = false;
  unsigned char s2c[16] = {}, c2s[16] = {};
  // The tree of the latest successful TREE_CONNECT and whether its share demands encryption. The
  // reply header takes its tree id from here, and last_tree_encrypt turns on encryption for the
  // replies that follow.
  uint32_t last_tree = 0;
  bool last_tree_encrypt = false;
  // Copied from the header of the request being handled, so that f_create and handle_new know
  // which tree the request names.
  uint32_t req_tree = 0;
  bool req_encrypted = false;
  // 0 while a SESSION_SETUP is expected to open the NTLM exchange, 1 once the challenge has been
  // sent and the next one must carry the authenticate message.
  int leg = 0;
  bool anonymous = false;
  int nhandles = 0;
  Handle h[64];
  uint16_t secmode = 0;
  uint32_t caps = 0;
  unsigned char client_guid[16] = {};
  // The dialect list as the server saw it in NEGOTIATE, kept so that f_ioctl can compare it with
  // the list the client repeats in its negotiate validation.
  std::vector<uint16_t> client_dialects;
  // A reply held back behind interim STATUS_PENDING answers, and how many are left.
  Bytes held;
  long long pending_left = 0;
  // The NEGOTIATE response values, for the negotiate validation.
  uint32_t resp_caps = 0;
  uint16_t resp_secmode = 0;
  // READ replies held back by read_reorder, and the command last answered.
  std::vector<Bytes> held_reads;
  unsigned last_cmd = 0;
  // Transport: written bytes not yet a whole frame, and replies not yet read.
  Bytes in;
  Bytes out;
  // The read position in out, never beyond its end. When both are equal everything has been
  // delivered, and out may be emptied before more is queued.
  size_t out_pos = 0;
};

namespace {

// ---- tree ----

Node *new_node(Server &f) {
  // Each node is allocated separately, so the pointers held by parents, shares and handles stay
  // valid when the vector grows.
  f.nodes.push_back(std::make_unique<Node>());
  return f.nodes.back().get();
}

// Builds a node and, recursively, what lies below it from a JSON object. An array under "children"
// makes it a folder, otherwise "text" gives real content, otherwise "size" gives a length whose
// bytes f_read computes. A value that is not an object becomes an unnamed empty file.
Node *build(Server &f, tpjson::Value v, Node *parent) {
  Node *n = new_node(f);
  n->parent = parent;
  if (!v.is_obj()) return n;
  if (v.get("name").is_str()) n->name = std::string(v.get("name").get_str());
  int64_t t = 0;
  if (v.get("mtime").is_int() && v.get("mtime").get_int64(&t)) n->mtime = t;
  n->deny = v.get("deny").is_true();
  tpjson::Value kids = v.get("children");
  if (kids.is_arr()) {
    n->kind = 2;
    for (tpjson::Value c : kids.elements()) n->children.push_back(build(f, c, n));
  } else if (v.get("text").is_str()) {
    n->content = std::string(v.get("text").get_str());
    n->has_content = true;
    n->size = n->content.size();
  } else if (v.get("size").is_int()) {
    int64_t s = 0;
    if (v.get("size").get_int64(&s) && s > 0) n->size = uint64_t(s);
  }
  int64_t gen = 0;
  // Adds numbered files for large listings without spelling them out in the JSON, at most 200000.
  // With "generate" 3 and no prefix, the folder gains f0, f1 and f2 of 0, 1 and 2 bytes, each a
  // second newer than the one before. They come after any listed children.
  if (v.get("generate").is_int() && v.get("generate").get_int64(&gen) && gen > 0) {
    std::string prefix = v.get("prefix").is_str() ? std::string(v.get("prefix").get_str()) : "f";
    n->kind = 2;
    n->size = 0;
    for (int64_t i = 0; i < std::min<int64_t>(gen, 200000); ++i) {
      Node *c = new_node(f);
      c->parent = n;
      c->name = prefix + std::to_string(i);
      c->size = uint64_t(i);
      c->mtime = 1700000000 + i;
      n->children.push_back(c);
    }
  }
  return n;
}

// Expects the caller to hold f.mu. It drops the tree and sets every fault switch back to its
// default, so switches must be set after tp3c_fake_load, not before. Node pointers taken from the
// previous tree are no longer valid afterwards.
void clear(Server &f) {
  f.loaded = false;
  f.shares.clear();
  f.users.clear();
  f.nodes.clear();
  f.guest = true;
  f.ids = 0;
  f.sign_required = f.refuse_202 = f.garbage = f.logon_fail = f.no_ipc = 0;
  f.dialect_3 = f.require_encrypt = f.encrypt_replies = f.require_sign_3 = f.validate_mismatch = 0;
  f.guest_flag = f.unsigned_reply = f.dialect_rewrite = f.validate_unsupported = f.trickle = f.pending = 0;
  f.bare_root = f.ciphers = 0;
  f.read_reorder = f.read_fail = f.most_held = f.read_lag = f.blind = f.large_mtu = 0;
  f.read_end = 0;
  {
    std::lock_guard<std::mutex> l(f.reads_mu);
    f.reads.clear();
  }
  // These two have defaults other than zero: one credit for each reply and fifty entries for each
  // directory page.
  f.credits = 1;
  f.page = 50;
  std::fill(std::begin(f.counts), std::end(f.counts), 0);
}

uint64_t filetime(int64_t unix_s) { return uint64_t(unix_s) * 10000000ull + kEpoch; }
// Rounds up to whole 64 KiB units: 0 stays 0, 1 becomes 65536 and 65537 becomes 131072.
uint64_t alloc_size(uint64_t n) { return (n + 65535) / 65536 * 65536; }
// Folders and files both carry the read-only bit 0x01, beside 0x10 for a folder or 0x20 for a
// file.
uint32_t attrs(const Node *n) { return n->kind == 2 ? 0x11 : 0x21; }

bool ieq(const std::string &a, const std::string &b) {
  // The lengths are compared first because tp3c_casecmp gets C strings and so cannot see anything
  // behind an embedded NUL.
  return a.size() == b.size() && tp3c_casecmp(a.c_str(), b.c_str()) == 0;
}

// ---- request reading ----

struct Req {
  const unsigned char *msg;
  size_t len;
  const unsigned char *body() const { return msg + 64; }
  // Would wrap for a message below 64 bytes; handle_message drops those before it builds a Req.
  size_t body_len() const { return len - 64; }
  bool has(size_t body_off, size_t n) const { return 64 + body_off + n <= len; }
  unsigned r16(size_t o) const { return tp3c_r16(msg + 64 + o); }
  uint32_t r32(size_t o) const { return tp3c_r32(msg + 64 + o); }
  uint64_t r64(size_t o) const { return tp3c_r64(msg + 64 + o); }
};

// Reads n bytes of UTF-16 at off, counted from the header, as UTF-8 of at most cap bytes. An empty
// range succeeds with an empty string. A range that leaves the message or has an odd length fails.
// The result ends at the first NUL.
bool utf16_at(const Req &q, size_t off, size_t n, std::string *out, size_t cap) {
  if (n == 0) return out->clear(), true;
  if (off + n > q.len || n % 2) return false;
  std::vector<char> buf(cap + 1);
  if (tp3c_utf16_to_utf8(q.msg + off, n, buf.data(), buf.size()) < 0) return false;
  *out = buf.data();
  return true;
}

// ---- commands ----

bool f_negotiate(Server &f, tp3c_fake_conn *c, const Req &q, Bytes &b) {
  if (!q.has(0, 36) || q.r16(0) != 36) return false;
  unsigned count = q.r16(2);
  if (count < 1 || count > 32 || !q.has(36, count * 2)) return false;
  c->secmode = uint16_t(q.r16(4));
  c->caps = q.r32(8);
  std::memcpy(c->client_guid, q.body() + 12, 16);
  c->client_dialects.clear();
  for (unsigned i = 0; i < count; ++i) c->client_dialects.push_back(uint16_t(q.r16(36 + 2 * i)));
  // Replacing the stored list also makes a later validation fail: a client that offered five
  // dialects repeats five, while the connection remembers just 0x0210.
  if (f.dialect_rewrite) c->client_dialects.assign(1, 0x0210), count = 1;
#ifndef TPSMBC_SMB2_ONLY
  int ceiling = 0x0210;
  if (f.dialect_3) ceiling = int(f.dialect_3);
#endif
  // The highest acceptable dialect wins, whatever the order of the offer. With dialect_3 set to
  // 0x0302, an offer of 0x0210, 0x0300, 0x0302 and 0x0311 gives 0x0302, as 0x0311 is above the
  // ceiling. With dialect_3 at 0, nothing above 0x0210 is accepted.
  int chosen = 0;
  for (unsigned i = 0; i < count; ++i) {
    int d = int(c->client_dialects[i]);
    bool ok = d == 0x0202 || d == 0x0210;
#ifndef TPSMBC_SMB2_ONLY
    ok = ok || (d >= 0x0300 && d <= ceiling && f.dialect_3);
#endif
    if (ok && d > chosen) chosen = d;
  }
  if (!chosen || (chosen == 0x0202 && f.refuse_202)) return false;
  c->dialect = chosen;
  c->negotiated = true;
  // Signing is on when either side requires it; bit 2 of the client's security mode is its own
  // requirement.
  c->signing = f.sign_required || (c->secmode & 2);
  // A provisional choice for the 3.x dialects. The negotiate contexts or the capability tests
  // below may change it or take it away.
  c->cipher = chosen >= 0x0300 ? 1 : 0;
  c->sign_algo = 0;
#ifndef TPSMBC_SMB2_ONLY
  bool enc_ctx = false;
  if (chosen == 0x0311) {
    size_t off = tp3c_r32(q.msg + 64 + 28), n = tp3c_r16(q.msg + 64 + 32);
    // The contexts cannot start before 100, which is the 64-byte header plus the 36 fixed bytes of
    // the request body.
    if (off >= 100 && n) {
      while (n-- && off + 8 <= q.len) {
        unsigned type = tp3c_r16(q.msg + off), dl = tp3c_r16(q.msg + off + 2);
        const unsigned char *d = q.msg + off + 8;
        // A context whose data runs past the message ends the walk; what earlier contexts settled
        // is kept.
        if (off + 8 + dl > q.len) break;
        if (type == 1 && dl >= 4) {
          unsigned hc = tp3c_r16(d);
          bool sha512 = false;
          for (unsigned i = 0; i < hc && 4 + 2 * i + 2 <= dl; ++i) sha512 |= tp3c_r16(d + 4 + 2 * i) == 1;
          // Hash id 1 is SHA-512. A client that lists hashes without it gets no dialect at all.
          if (hc && !sha512) return false;
          // The salt sits behind the hash count, the salt length and one hash id, 6 bytes
          // together, so 38 bytes are needed to hold 32 of salt. The response sends the same salt
          // back.
          if (dl >= 38) std::memcpy(c->salt, d + 6, 32);
        } else if (type == 2 && dl >= 2) {
          unsigned cc = tp3c_r16(d);
          // Clears the provisional cipher, so that a list without an acceptable entry leaves 0.
          c->cipher = 0;
          for (unsigned i = 0; i < cc && 2 + 2 * i + 2 <= dl; ++i) {
            unsigned ci = tp3c_r16(d + 2 + 2 * i);
            // Takes the first acceptable cipher in the client's order. The mask has bit 1 << (id -
            // 1) for each allowed id: a mask of 2 allows cipher 2 alone, so a client offering 1
            // and then 2 gets 2.
            if ((ci == 1 || ci == 2) && (!f.ciphers || (f.ciphers & (1 << (ci - 1))))) {
              c->cipher = int(ci);
              break;
            }
          }
          enc_ctx = cc != 0;
        } else if (type == 8 && dl >= 2) {
          unsigned sc = tp3c_r16(d);
          for (unsigned i = 0; i < sc && 2 + 2 * i + 2 <= dl; ++i) {
            unsigned a = tp3c_r16(d + 2 + 2 * i);
            if (a == 1 || a == 2) {
              c->sign_algo = int(a);
              break;
            }
          }
        }
        // Contexts start on 8-byte boundaries. One at 104 with 38 bytes of data ends at 150, so
        // the next is looked for at 152.
        off = (off + 8 + dl + 7) & ~size_t(7);
      }
    }
  }
  if (chosen < 0x0311) c->preauth = false;
  if (chosen < 0x0300) c->sign_algo = 0, c->cipher = 0;
  // 3.0 and 3.0.2 have no negotiate contexts; there the client announces encryption by capability
  // bit 0x40.
  if ((chosen == 0x0300 || chosen == 0x0302) && !(c->caps & 0x40)) c->cipher = 0;
  if (chosen == 0x0311) {
    c->preauth = true;
    // In 3.1.1 the encryption context is the only way to offer ciphers, so without one the session
    // has none.
    if (!enc_ctx) c->cipher = 0;
  }
#endif
  uint32_t caps = 0;
#ifndef TPSMBC_SMB2_ONLY
  if (chosen >= 0x0300) caps |= 0x40;
#endif
  if (((c->caps & 4) || f.large_mtu) && chosen >= 0x0210) caps |= 4;
  // The response values are kept because the negotiate validation must repeat exactly what was
  // sent here.
  c->resp_caps = caps;
  c->resp_secmode = c->signing ? 3 : 1;
  p16(b, 65);
  p16(b, c->resp_secmode);
  p16(b, unsigned(chosen));
  p16(b, chosen == 0x0311 ? 3 : 0);
  pb(b, kGuid, 16);
  p32(b, caps);
  p32(b, 0x10000);
  // The largest READ allowed, 1 MiB. f_read refuses a longer request, so the two values must
  // change together.
  p32(b, 0x100000);
  p32(b, 0x100000);
  p64(b, kFixedTime);
  p64(b, 0);
  p16(b, 0);
  p16(b, 0);
  if (chosen != 0x0311) {
    p32(b, 0);
    p32(b, 0);
    return true;
  }
#ifndef TPSMBC_SMB2_ONLY
  // The offset field is written as zero and filled in once the padding is known. The fixed part is
  // 64 bytes by then, so with the header the contexts start at 128.
  size_t ctx_off_at = b.size();
  p32(b, 0);
  while ((64 + b.size()) % 8) p8(b, 0);
  uint32_t off = uint32_t(64 + b.size());
  std::memcpy(&b[ctx_off_at], &off, 4);
  // Appends one context: type, data length, four reserved bytes and the data. The padding to 8
  // bytes goes between contexts and not behind the last one.
  auto ctx = [&](unsigned type, const Bytes &data, bool last) {
    p16(b, type);
    p16(b, unsigned(data.size()));
    p32(b, 0);
    pb(b, data.data(), data.size());
    if (!last)
      while ((64 + b.size()) % 8) p8(b, 0);
  };
  Bytes pre, enc, sig;
  p16(pre, 1), p16(pre, 32), p16(pre, 1), pb(pre, c->salt, 32);
  // No cipher in common is answered as cipher 0.
  p16(enc, 1), p16(enc, unsigned(c->cipher));
  p16(sig, 1), p16(sig, c->sign_algo == 2 ? 2 : 1);
  ctx(1, pre, false);
  ctx(2, enc, false);
  ctx(8, sig, true);
#endif
  return true;
}

// Wraps the NTLM challenge in a SPNEGO response that says the exchange continues. DER puts each
// length before its content, so the layers are built from the inside out: octet string, its
// context tag, the sequence and the outer tag.
Bytes spnego_resp_fake(const Bytes &token) {
  // Writes a DER length in the shortest form up to 65535: 100 is 64, 200 is 81 C8 and 300 is 82 01
  // 2C (hexadecimal).
  auto len = [](Bytes &o, size_t n) {
    if (n < 128) p8(o, unsigned(n));
    else if (n < 256) p8(o, 0x81), p8(o, unsigned(n));
    else p8(o, 0x82), p8(o, unsigned(n >> 8)), p8(o, unsigned(n & 0xFF));
  };
  Bytes tok;
  p8(tok, 0x04), len(tok, token.size()), pb(tok, token.data(), token.size());
  Bytes a2;
  p8(a2, 0xa2), len(a2, tok.size()), pb(a2, tok.data(), tok.size());
  Bytes seq_body = {0xa0, 0x03, 0x0a, 0x01, 0x01, 0xa1, 0x0c, 0x06, 0x0a};
  pb(seq_body, kNtlmOid, 10);
  pb(seq_body, a2.data(), a2.size());
  Bytes seq;
  p8(seq, 0x30), len(seq, seq_body.size()), pb(seq, seq_body.data(), seq_body.size());
  Bytes out;
  p8(out, 0xa1), len(out, seq.size()), pb(out, seq.data(), seq.size());
  return out;
}

// Does not parse the DER structure. A token counts as an NTLM offer when it starts with the tag
// 0x60 and holds the NTLM identifier at any position.
bool negtokeninit_ntlm(const unsigned char *t, size_t n) {
  if (n < 24 || t[0] != 0x60) return false;
  for (size_t i = 0; i + 10 <= n; ++i)
    if (!std::memcmp(t + i, kNtlmOid, 10)) return true;
  return false;
}

// Writes the SESSION_SETUP response. The token offset is 72, the 64-byte header plus the 8 fixed
// bytes written here.
void sess_body(Bytes &b, uint16_t flags, const Bytes &token) {
  p16(b, 9);
  p16(b, flags);
  p16(b, 72);
  p16(b, unsigned(token.size()));
  pb(b, token.data(), token.size());
}

// Serves both steps of the NTLM logon, told apart by c->leg. The first answers with the challenge
// and kMore, the second checks the proof, derives the keys and marks the session present. The
// return value is the status for the header; when b stays empty, handle_message supplies the body.
uint32_t f_session_setup(Server &f, tp3c_fake_conn *c, const Req &q, Bytes &b) {
  if (!q.has(0, 24) || (q.r16(0) != 25 && q.r16(0) != 26)) return kInvalid;
  size_t off = q.r16(12), n = q.r16(14);
  if (!off || !n || off + n > q.len) return kInvalid;
  const unsigned char *tok = q.msg + off;
  if (c->leg == 1) {
    if (f.logon_fail > 0) {
      --f.logon_fail;
      return kNoUser;
    }
    const unsigned char *ntlm = tok;
    size_t ntlm_n = n;
    int raw = 0;
    // The authenticate message may come wrapped in SPNEGO or bare; when unwrapping fails, the
    // token itself is checked.
    if (tp3c_spnego_unwrap_resp(tok, n, &ntlm, &ntlm_n, &raw) != 0) ntlm = tok, ntlm_n = n;
    // The first user of the loaded tree is the only account a proof is checked against. With no
    // users loaded, both name and password are empty.
    std::string user = f.users.empty() ? "" : f.users[0].first;
    std::string pass = f.users.empty() ? "" : f.users[0].second;
    unsigned char key[16] = {};
    int verdict = tp3c_ntlm_verify_type3(ntlm, ntlm_n, user.c_str(), pass.c_str(), key);
    bool is_auth = ntlm_n >= 12 && !std::memcmp(ntlm, "NTLMSSP\0", 8) && tp3c_r32(ntlm + 8) == 3;
    // The 16-bit lengths of the NT response at 20 and of the user name at 36. Either one makes
    // this a logon with an identity, and a bad verdict then refuses it.
    bool has_proof = is_auth && ntlm_n >= 46 && (tp3c_r16(ntlm + 20) || tp3c_r16(ntlm + 36));
    if (trace()) std::fprintf(stderr, "[fake-ss] verdict=%d proof=%d\n", verdict, has_proof);
    if (verdict != 0 && verdict != 2 && has_proof) {
      c->leg = 0;
      return kNoUser;
    }
    // An anonymous form: no NT response and no user name.
    bool anonymous = is_auth && !has_proof;
    if (anonymous && !f.guest) {
      c->leg = 0;
      return kNoUser;
    }
    std::memcpy(c->session_key, key, 16);
    // The key derivation takes the session id as eight little-endian bytes, so 0x10000001 becomes
    // 01 00 00 10 00 00 00 00.
    unsigned char sid[8];
    for (int i = 0; i < 8; ++i) sid[i] = static_cast<unsigned char>(c->sid >> (8 * i));
    // The key is derived for every keyed session: a client may sign without being asked.
    if (!anonymous) tp3c_signing_key(c->dialect, c->session_key, sid, c->signing_key);
    if (anonymous) c->signing = false;
    c->encrypting = false;
#ifndef TPSMBC_SMB2_ONLY
    c->encrypting = c->cipher && !anonymous &&
                    (f.encrypt_replies || f.require_encrypt || c->last_tree_encrypt);
    // A server that requires encryption refuses a session that cannot have it.
    if (f.require_encrypt && !c->encrypting) {
      c->leg = 0;
      return kDenied;
    }
    // The cipher keys are made even when this session does not start encrypted, because a later
    // TREE_CONNECT to an encrypting share, or an encrypted request, needs them at once.
    if (c->cipher) tp3c_cipher_keys(c->dialect, c->cipher == 2, c->session_key, c->s2c, c->c2s);
#endif
    // A server that maps the user to guest: no keyed session, IS_GUEST in the answer.
    bool as_guest = !anonymous && f.guest_flag;
    if (as_guest) c->signing = false;
    c->present = true;
    c->anonymous = anonymous || as_guest;
    c->leg = 0;
    Bytes accept = {0xa1, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x0a, 0x01, 0x00};
    // Session flags: 0x0002 for an anonymous session, 0x0001 for a guest, with 0x0004 added when
    // the whole session is encrypted.
    uint16_t flags = anonymous ? 0x0002 : as_guest ? 0x0001 : 0;
    if (c->encrypting) flags |= 0x0004;
    sess_body(b, flags, accept);
    return kOk;
  }
  bool raw = n >= 8 && !std::memcmp(tok, "NTLMSSP\0", 8);
  if (!raw && !negtokeninit_ntlm(tok, n)) return kInvalid;
  c->leg = 1;
  Bytes ch;
  pb(ch, "NTLMSSP\0", 8);
  p32(ch, 2);
  p16(ch, 0), p16(ch, 0), p32(ch, 0);
  p32(ch, 0x00008205);
  pb(ch, kChallenge, 8);
  pz(ch, 8);
  p16(ch, 32), p16(ch, 32), p32(ch, 48);
  for (unsigned id : {2u, 1u}) {
    p16(ch, id), p16(ch, 8);
    for (char x : std::string("FAKE")) p16(ch, unsigned(x));
  }
  p16(ch, 7), p16(ch, 8), p64(ch, kFixedTime);
  p16(ch, 0), p16(ch, 0);
  // The id stays the same through both steps and through a repeated logon on this connection;
  // f_logoff sets it back to 0.
  if (!c->sid) c->sid = 0x10000001;
  // The challenge is answered in the form the client used, bare or inside SPNEGO.
  sess_body(b, 0, raw ? ch : spnego_resp_fake(ch));
  return kMore;
}

// Does nothing for a free slot, so it may be called on the whole table. Resetting the slot also
// releases the listing it held.
void free_handle(tp3c_fake_conn *c, Handle &h) {
  if (!h.used) return;
  h = Handle{};
  --c->nhandles;
}

void f_logoff(tp3c_fake_conn *c, Bytes &b) {
  for (Handle &h : c->h) free_handle(c, h);
  c->nhandles = 0;
  c->leg = 0;
  // The reply to LOGOFF is finished after this, and with present already false handle_message
  // sends it unsigned and unencrypted.
  c->present = false;
  c->sid = 0;
  c->negotiated = false;
  c->dialect = 0;
  c->signing = c->encrypting = false;
  p16(b, 4), p16(b, 0);
}

// Only the last part of the path decides: \\fake\Music and Music both name the share Music, in any
// letter case. Every failure returns false, which the caller reports as NOT_FOUND.
bool f_tree_connect(Server &f, tp3c_fake_conn *c, const Req &q, Bytes &b, uint32_t *tree) {
  if (!q.has(0, 8) || q.r16(0) != 9) return false;
  size_t off = q.r16(4), n = q.r16(6);
  std::string path;
  if (!off || n < 2 || n > 1032 || !utf16_at(q, off, n, &path, 1031)) return false;
  size_t k = path.find_last_of("\\/");
  std::string name = k == std::string::npos ? path : path.substr(k + 1);
  unsigned type = 1, flags = 0;
  if (ieq(name, "IPC$")) {
    if (f.no_ipc) return false;
    *tree = kIpcTree;
    type = 2;
  } else {
    size_t i = 0;
    while (i < f.shares.size() && !ieq(f.shares[i].name, name)) ++i;
    if (i == f.shares.size()) return false;
    *tree = uint32_t(i + 1);
#ifndef TPSMBC_SMB2_ONLY
    c->last_tree_encrypt = f.shares[i].encrypt;
    // The share flag that tells the client to encrypt its traffic to this share.
    if (f.shares[i].encrypt) flags = 0x8000;
#endif
  }
  c->last_tree = *tree;
  p16(b, 16);
  p8(b, type);
  p8(b, 0);
  p32(b, flags);
  p32(b, 0);
  p32(b, 0xFF);
  return true;
}

// Walks the path down from root, with either slash as separator, and returns null when a part is
// not found. Empty parts are skipped, so an empty path is the root itself and a//b equals a/b. The
// parts . and .. are refused, so a path cannot climb.
Node *resolve(Node *root, const std::string &path) {
  Node *n = root;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, std::min<size_t>(j - i, 255));
    i = j + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return nullptr;
    Node *next = nullptr;
    for (Node *ch : n->children)
      if (ieq(ch->name, part)) {
        next = ch;
        break;
      }
    if (!next) return nullptr;
    n = next;
  }
  return n;
}

// Takes the first free slot, or returns null when all 64 are in use. The id comes from a counter
// shared by the whole server, so when a slot is used again the old id no longer finds it. With the
// counter at 1, the next id is 16 * 2 + 1 = 33.
Handle *handle_new(Server &f, tp3c_fake_conn *c) {
  for (Handle &h : c->h)
    if (!h.used) {
      h = Handle{};
      h.used = true;
      h.id = 16 * (++f.ids) + 1;
      h.tree = c->req_tree;
      ++c->nhandles;
      return &h;
    }
  return nullptr;
}

Handle *handle_find(tp3c_fake_conn *c, uint64_t id) {
  for (Handle &h : c->h)
    if (h.used && h.id == id) return &h;
  return nullptr;
}

// Opens an existing file, folder or the share-listing pipe for reading. False stands for each kind
// of refusal, and the client sees NOT_FOUND for all of them, a node marked deny included.
bool f_create(Server &f, tp3c_fake_conn *c, const Req &q, Bytes &b) {
  if (!q.has(0, 56) || q.r16(0) != 57) return false;
  uint32_t access = q.r32(24), disp = q.r32(36), options = q.r32(40);
  // Refuses generic write access and any disposition but 1, which opens what exists and creates
  // nothing.
  if ((access & 0x40000000) || disp != 1 || (options & 0x01000004)) return false;
  size_t off = q.r16(44), n = q.r16(46);
  std::string name;
  if (off && n && off + n <= q.len) {
    if (!utf16_at(q, off, n, &name, 2055)) return false;
  }
  if (c->req_tree == kIpcTree) {
    size_t k = name.find_last_of("\\/");
    std::string last = k == std::string::npos ? name : name.substr(k + 1);
    if (!ieq(last, "srvsvc")) return false;
    Handle *h = handle_new(f, c);
    if (!h) return false;
    h->pipe = true;
    p16(b, 89), p8(b, 0), p8(b, 0), p32(b, 1);
    for (int i = 0; i < 4; ++i) p64(b, kFixedTime);
    p64(b, 0x1C00), p64(b, 0x1C00), p32(b, 0), p32(b, 0);
    p64(b, h->id), p64(b, 0), p32(b, 0), p32(b, 0), p8(b, 0);
    return true;
  }
  if (c->req_tree < 1 || c->req_tree > f.shares.size()) return false;
  Node *node = resolve(f.shares[c->req_tree - 1].root, name);
  if (!node || node->deny) return false;
  bool dir_wanted = options & 1;
  // The directory bit in the options must agree with the node's kind: a folder opened without it
  // fails, and so does a file opened with it.
  if ((node->kind == 2) != dir_wanted) return false;
  // The handle is taken after all checks, so a refused open does not use up a slot.
  Handle *h = handle_new(f, c);
  if (!h) return false;
  h->node = node;
  p16(b, 89), p8(b, 0), p8(b, 0), p32(b, 1);
  for (int i = 0; i < 4; ++i) p64(b, filetime(node->mtime));
  p64(b, alloc_size(node->size)), p64(b, node->size), p32(b, attrs(node)), p32(b, 0);
  // The file id on the wire has two halves. Only the first identifies the handle, and the other
  // requests look it up by that half alone.
  p64(b, h->id), p64(b, 0), p32(b, 0), p32(b, 0), p8(b, 0);
  return true;
}

// The reply repeats the times and sizes of the node, so they must be written before free_handle
// clears the slot.
bool f_close(tp3c_fake_conn *c, const Req &q, Bytes &b) {
  if (!q.has(0, 24) || q.r16(0) != 24) return false;
  Handle *h = handle_find(c, q.r64(8));
  if (!h) return false;
  p16(b, 60), p16(b, 0), p32(b, 0);
  uint64_t t = h->pipe ? kEpoch : filetime(h->node->mtime);
  for (int i = 0; i < 4; ++i) p64(b, t);
  uint64_t size = h->pipe ? 0 : h->node->size;
  p64(b, alloc_size(size)), p64(b, size), p32(b, h->pipe ? 0 : attrs(h->node));
  free_handle(c, *h);
  return true;
}

// Answers with the requested range, cut at the end of the file. In a file of 10 bytes, offset 8
// with length 5 gives 2 bytes, and offset 10 gives success with 0 bytes.
bool f_read(tp3c_fake_conn *c, const Req &q, Bytes &b) {
  if (!q.has(0, 48) || q.r16(0) != 49) return false;
  uint32_t length = q.r32(4);
  uint64_t offset = q.r64(8);
  Handle *h = handle_find(c, q.r64(16));
  if (!h || h->pipe || !h->node || h->node->kind != 1 || length > 0x100000) return false;
  const Node *n = h->node;
  uint64_t count = offset >= n->size ? 0 : std::min<uint64_t>(length, n->size - offset);
  const long long asked_end = (long long)(offset + length);
  std::atomic<long long> &end = F().read_end;
  long long e = end.load();
  // Raises read_end to the furthest end asked and never lowers it. A failed exchange reloads e, so
  // the loop stops as soon as another thread has stored a value at least as high.
  while (e < asked_end && !end.compare_exchange_weak(e, asked_end)) {
  }
  {
    Server &f = F();
    std::lock_guard<std::mutex> l(f.reads_mu);
    // Records what was asked and not what was delivered, so ranges past the end of the file appear
    // too. The list stops growing at 100000 entries.
    if (f.reads.size() < 100000) f.reads.emplace_back((long long)offset, (long long)length);
  }
  // The data offset 80 is the 64-byte header plus these 16 bytes.
  p16(b, 17), p8(b, 80), p8(b, 0), p32(b, uint32_t(count)), p32(b, 0), p32(b, 0);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t p = offset + i;
    unsigned char v;
    if (n->has_content) v = p < n->content.size() ? static_cast<unsigned char>(n->content[p]) : 0;
    else v = static_cast<unsigned char>((7 * p + (p >> 8) + 31 * n->id) % 256);
    b.push_back(v);
  }
  return true;
}

// Gives the upper-case 8.3 name, or an empty string when the name does not fit; it makes no
// numbered alias. track.mp3 becomes TRACK.MP3, while song.flac has too long an extension and gives
// nothing.
std::string short_name(const std::string &name) {
  size_t dot = name.find_last_of('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (ext.size() > 3 || base.empty() || base.size() > 8 || (base.size() == 8 && base.back() == '.'))
    return "";
  auto up = [](std::string s) {
    for (char &ch : s)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    return s;
  };
  return ext.empty() ? up(base) : up(base) + "." + up(ext);
}

// 1 entries written, 0 none left, 2 none matched at all (a bare root), -1 no answer.
int f_query_directory(Server &f, tp3c_fake_conn *c, const Req &q, Bytes &b) {
  if (!q.has(0, 32) || q.r16(0) != 33) return -1;
  unsigned cls = q.body()[2], flags = q.body()[3];
  Handle *h = handle_find(c, q.r64(8));
  // The three entry layouts served: 3 and 37 with times, sizes and a short name, 37 also with a
  // file id, and 12 with names alone.
  if ((cls != 3 && cls != 12 && cls != 37) || !h || h->pipe || !h->node || h->node->kind != 2) return -1;
  size_t off = q.r16(24), n = q.r16(26);
  uint32_t out_len = q.r32(28);
  std::string pattern;
  if (off && n && !utf16_at(q, off, n, &pattern, 511)) return -1;
  if (pattern.empty()) pattern = "*";
  if (tp3c_pat_check(pattern.c_str()) != 0) return -1;
  Node *dir = h->node;
  const bool bare = f.bare_root && !dir->parent;
  // Either flag bit in 0x11 restarts the scan. The pattern is applied only then; a continuing
  // request walks on through the stored list, whatever pattern it carries.
  const bool first = (flags & 0x11) || !h->started;
  if (first) {
    h->list.clear();
    // The folder itself stands for . and its parent for .., whatever the pattern is. Their
    // positions 0 and 1 matter, because the loop below derives the two names from them.
    if (!bare) h->list.push_back(dir);
    if (dir->parent) h->list.push_back(dir->parent);
    std::sort(dir->children.begin(), dir->children.end(),
              [](const Node *a, const Node *z) { return a->name < z->name; });
    for (Node *ch : dir->children)
      if (tp3c_glob_match(pattern.c_str(), ch->name.c_str())) h->list.push_back(ch);
    h->started = true;
    h->cursor = 0;
  }
  size_t page = f.page > 0 ? size_t(f.page) : 50;
  // Bytes before the name. Layout 3 has two 4-byte fields, four times, two sizes, three more
  // 4-byte fields and 26 bytes of short name: 8 + 32 + 16 + 12 + 26 = 94. Layout 37 adds 2 bytes
  // and an 8-byte id for 104; layout 12 is three 4-byte fields.
  size_t fixed = cls == 12 ? 12 : cls == 3 ? 94 : 104;
  Bytes entries;
  size_t last_at = 0, written = 0;
  while (h->cursor < h->list.size() && written < page) {
    size_t pos = h->cursor;
    const Node *e = h->list[pos];
    std::string name = pos == 0 && !bare ? "." : (pos == 1 && dir->parent && e == dir->parent) ? ".." : e->name;
    std::vector<unsigned char> wide(1026);
    size_t wn_len = 0;
    long wn = tp3c_utf8_to_utf16le(name.c_str(), wide.data(), 1024, &wn_len) < 0 ? -1 : long(wn_len);
    if (wn < 0) {
      // A name that cannot be converted is passed over; without this step the loop would stay on
      // it forever.
      ++h->cursor;
      continue;
    }
    // Entries are padded to 8 bytes. In layout 12, a.mp3 takes 12 + 10 = 22 bytes and so fills 24.
    size_t size = (fixed + size_t(wn) + 7) & ~size_t(7);
    // The entry that does not fit keeps its place under the cursor and opens the next reply. A
    // zero buffer length sets no limit.
    if (out_len && entries.size() + size > out_len) break;
    last_at = entries.size();
    Bytes en;
    p32(en, uint32_t(size));
    p32(en, uint32_t(pos + 1));
    if (cls == 12) {
      p32(en, uint32_t(wn));
    } else {
      for (int i = 0; i < 4; ++i) p64(en, filetime(e->mtime));
      p64(en, e->size), p64(en, alloc_size(e->size)), p32(en, attrs(e)), p32(en, uint32_t(wn));
      p32(en, 0);
      std::string sn = pos < 2 && (name == "." || name == "..") ? "" : short_name(name);
      unsigned char sw[26] = {};
      size_t sl_len = 0;
      long sl = sn.empty() || tp3c_utf8_to_utf16le(sn.c_str(), sw, sizeof sw, &sl_len) < 0 ? 0 : long(sl_len);
      if (sl > 24) sl = 0;
      p8(en, unsigned(sl)), p8(en, 0);
      size_t at = en.size();
      pz(en, 24);
      std::memcpy(&en[at], sw, size_t(sl));
      if (cls == 37) p16(en, 0), p64(en, e->id);
    }
    pb(en, wide.data(), size_t(wn));
    en.resize(size, 0);
    entries.insert(entries.end(), en.begin(), en.end());
    ++written;
    ++h->cursor;
  }
  if (!written) return first && bare ? 2 : 0;
  // Each entry starts with the distance to the next, and the last must hold 0, or the client would
  // read on past the end.
  std::memset(&entries[last_at], 0, 4);
  p16(b, 9), p16(b, 72), p32(b, uint32_t(entries.size()));
  pb(b, entries.data(), entries.size());
  return 1;
}

// Writes an RPC string: maximum count, offset, actual count and the characters, with the
// terminator counted. IPC$ counts 5 and takes 12 + 10 = 22 bytes, padded to 24. The padding
// follows the size of o, so o must be the stub alone, starting at its first byte.
void rpc_str(Bytes &o, const std::string &s) {
  size_t n = s.size() + 1;
  p32(o, uint32_t(n)), p32(o, 0), p32(o, uint32_t(n));
  for (char ch : s) p16(o, static_cast<unsigned char>(ch));
  p16(o, 0);
  while (o.size() % 4) p8(o, 0);
}

// Plays the server service on the pipe, with the share list as its one operation. A bind (11) gets
// a bind acknowledgement (12); a request (0) gets the list (2) or a fault (3). Anything else
// returns no bytes, which f_ioctl passes on as a success without output.
Bytes fake_srvsvc(Server &f, const unsigned char *in, size_t n) {
  Bytes o;
  if (n < 16) return o;
  uint32_t call = tp3c_r32(in + 12);
  auto head = [&](unsigned type) {
    p8(o, 5), p8(o, 0), p8(o, type), p8(o, 3), p8(o, 0x10), p8(o, 0), p8(o, 0), p8(o, 0);
    p16(o, 0), p16(o, 0), p32(o, call);
  };
  // Fills in the fragment length at bytes 8 and 9, so it must run after everything else has been
  // appended.
  auto finish = [&] {
    o[8] = static_cast<unsigned char>(o.size() & 0xFF);
    o[9] = static_cast<unsigned char>(o.size() >> 8);
  };
  if (in[2] == 11) {
    head(12);
    pz(o, 4);  // max xmit/recv frag
    pz(o, 4);  // assoc group
    pz(o, 4);
    static const unsigned char id[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                         0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
    p8(o, 1), p8(o, 0);
    pb(o, id, 16);
    p8(o, 3);
    pz(o, 29);
    finish();
    return o;
  }
  // The operation number is at byte 22; 15 asks for the list of shares.
  if (in[2] != 0 || n < 24) return o;
  head(tp3c_r16(in + 22) == 15 ? 2 : 3);
  if (tp3c_r16(in + 22) != 15) {
    p32(o, 0), p16(o, 0), p8(o, 0), p8(o, 0), p32(o, 0x1C010003), p32(o, 0);
    finish();
    return o;
  }
  std::vector<std::pair<std::string, std::pair<unsigned, std::string>>> e;
  e.push_back({"IPC$", {3, "IPC share"}});
  // The limit of 257 entries includes IPC$, so at most 256 loaded shares are listed.
  for (size_t i = 0; i < f.shares.size() && e.size() < 257; ++i)
    e.push_back({f.shares[i].name, {0, "read-only share"}});
  Bytes stub;
  p32(stub, 1), p32(stub, 1), p32(stub, 0x00020000), p32(stub, uint32_t(e.size()));
  p32(stub, 0x00020004), p32(stub, uint32_t(e.size()));
  // First come all the fixed 12-byte records, then all the strings in the same order. The pointer
  // values merely have to be distinct and not zero: entry 0 uses 0x00020008 and 0x0002000C, entry
  // 1 uses 0x00020014 and 0x00020018.
  for (size_t i = 0; i < e.size(); ++i)
    p32(stub, uint32_t(0x00020008 + 12 * i)), p32(stub, e[i].second.first),
        p32(stub, uint32_t(0x0002000C + 12 * i));
  for (auto &x : e) rpc_str(stub, x.first), rpc_str(stub, x.second.second);
  p32(stub, uint32_t(e.size())), p32(stub, 0), p32(stub, 0);
  p32(o, uint32_t(stub.size())), p16(o, 0), p8(o, 0), p8(o, 0);
  pb(o, stub.data(), stub.size());
  finish();
  return o;
}

// IOCTL: 1 answered with status, 0 no reply at all.
int f_ioctl(Server &f, tp3c_fake_conn *c, const Req &q, Bytes &b, uint32_t *status) {
  if (!q.has(0, 32)) return 0;
  uint32_t ctl = q.r32(4);
  uint64_t fid = q.r64(8), fid_v = q.r64(16);
  size_t in_off = q.r32(24), in_n = q.r32(28);
  Handle *h = handle_find(c, fid);
  if (h && h->pipe && ctl == 0x0011C017) {
    if (!in_off || in_off + in_n > q.len || in_n < 16 || in_n > 16384) return 0;
    Bytes ans = fake_srvsvc(f, q.msg + in_off, in_n);
    p16(b, 49), p16(b, 0), p32(b, ctl), p64(b, fid), p64(b, 0xFFFFFFFFFFFFFFFFull);
    // The output starts at 112, the 64-byte header plus the 48 fixed bytes of this response.
    p32(b, 112), p32(b, 0), p32(b, 112), p32(b, uint32_t(ans.size())), p32(b, 0), p32(b, 0);
    pb(b, ans.data(), ans.size());
    *status = kOk;
    return 1;
  }
#ifndef TPSMBC_SMB2_ONLY
  if (ctl == 0x00140204 && !f.validate_unsupported) {
    // As a server does: the request must repeat the NEGOTIATE this connection saw.
    bool same = in_off >= 64 && in_n >= 24 && in_off + in_n <= q.len;
    if (same) {
      const unsigned char *v = q.msg + in_off;
      // The validation request holds the capabilities at 0, the client's GUID at 4, the security
      // mode at 20, the dialect count at 22 and the dialects from 24 on.
      unsigned n = tp3c_r16(v + 22);
      same = tp3c_r32(v) == c->caps && !std::memcmp(v + 4, c->client_guid, 16) &&
             tp3c_r16(v + 20) == c->secmode && n == c->client_dialects.size() && 24 + 2 * n <= in_n;
      for (unsigned i = 0; same && i < n; ++i) same = tp3c_r16(v + 24 + 2 * i) == c->client_dialects[i];
    }
    if (!same) {
      p16(b, 9), p16(b, 0), p32(b, 0), p8(b, 0);
      *status = kDenied;
      return 1;
    }
    p16(b, 49), p16(b, 0), p32(b, ctl), p64(b, fid), p64(b, fid_v);
    p32(b, 112), p32(b, 0), p32(b, 112), p32(b, 24), p32(b, 0), p32(b, 0);
    p32(b, c->resp_caps);
    Bytes guid(kGuid, kGuid + 16);
    // One changed byte is enough: the answer no longer agrees with the GUID sent in NEGOTIATE,
    // which lets a test see whether the client compares them.
    if (f.validate_mismatch) guid[0] ^= 0xFF;
    pb(b, guid.data(), 16);
    p16(b, c->resp_secmode);
    p16(b, unsigned(c->dialect));
    *status = kOk;
    return 1;
  }
#else
  (void)fid_v;
#endif
  p16(b, 49), p16(b, 0);
  *status = kNotSupported;
  return 1;
}

// Puts the transport header in front of a message: a zero byte and the length in 24 bits, high
// byte first. A message of 300 bytes gets 00 00 01 2C.
void frame_out(tp3c_buf *reply, const Bytes &m) {
  unsigned char hdr[4] = {0, static_cast<unsigned char>(m.size() >> 16),
                          static_cast<unsigned char>(m.size() >> 8), static_cast<unsigned char>(m.size())};
  tp3c_buf_put(reply, hdr, 4);
  tp3c_buf_put(reply, m.data(), m.size());
}

// Decides on one plaintext message and appends at most one framed reply; the caller must hold
// f.mu. The command runs first, then the header is built around its body, then the reply is
// signed, and last it is encrypted. Messages that are too short or lack the magic get no reply.
void handle_message(Server &f, tp3c_fake_conn *c, const unsigned char *msg, size_t len, bool encrypted,
                    tp3c_buf *reply) {
  if (len < 64 || std::memcmp(msg, "\xfeSMB", 4)) return;
  Req q{msg, len};
  unsigned cmd = tp3c_r16(msg + 12);
  uint64_t mid = tp3c_r64(msg + 24);
  uint32_t tree = tp3c_r32(msg + 36);
  uint64_t sid = tp3c_r64(msg + 40);
  if (cmd <= 18) ++f.counts[cmd];
  c->last_cmd = cmd;
  c->req_tree = tree;
  c->req_encrypted = encrypted;
  uint32_t status = kOk;
  Bytes body;
  bool no_reply = false;
  bool session_cmd = cmd == 0 || cmd == 1;
#ifndef TPSMBC_SMB2_ONLY
  // Once the session demands encryption, a plaintext request is refused before its command runs.
  // NEGOTIATE and SESSION_SETUP are exempt, since the keys do not exist before them.
  if (!encrypted && c->present && !session_cmd && (f.require_encrypt || c->encrypting)) {
    status = kDenied;
    p16(body, 4), p16(body, 0);
    Bytes m;
    Bytes h;
    p32(h, 0x424d53fe), p16(h, 64), p16(h, 0), p32(h, status), p16(h, cmd), p16(h, 1), p32(h, 1),
        p32(h, 0), p64(h, mid), p32(h, 0), p32(h, tree), p64(h, sid), pz(h, 16);
    h.insert(h.end(), body.begin(), body.end());
    frame_out(reply, h);
    return;
  }
#endif
  switch (cmd) {
    case 0:
      if (!f_negotiate(f, c, q, body)) status = kNotSupported, body = {4, 0, 0, 0};
      break;
    case 1:
      status = f_session_setup(f, c, q, body);
      if (body.empty()) body = {9, 0, 0, 0, 0, 0, 0, 0};
      // The client does not know the session id when it first asks, so the reply must carry the
      // server's value and not the one from the request.
      sid = c->sid;
      break;
    case 2:
      if (c->present) f_logoff(c, body);
      else status = kDeleted;
      break;
    case 3:
      if (!c->present) {
        status = kDeleted;
      } else {
        uint32_t t = 0;
        if (!f_tree_connect(f, c, q, body, &t)) status = kNotFound, body.clear();
        // The new tree id reaches the client only through the reply header.
        tree = c->last_tree;
      }
      break;
    case 4:
    case 13:
      p16(body, 4), p16(body, 0);
      break;
    case 5:
      if (!c->present) status = kDeleted;
      else if (!f_create(f, c, q, body)) status = kNotFound, body.assign(88, 0), body[0] = 9;
      break;
    case 6:
      if (!c->present) status = kDeleted;
      else if (!f_close(c, q, body)) status = kInvalid, body.clear();
      break;
    case 8:
      if (!c->present) status = kDeleted;
      else if (f.read_fail > 0 && --f.read_fail == 0) status = 0xC000009A, body = {9, 0, 0, 0, 0, 0, 0, 0, 0};
      else if (!f_read(c, q, body)) status = kInvalid, body.clear();
      break;
    case 11:
      if (!f_ioctl(f, c, q, body, &status)) no_reply = true;
      break;
    case 14:
      if (!c->present) {
        status = kDeleted;
      } else {
        int r = f_query_directory(f, c, q, body);
        if (r == 0) status = kNoMoreFiles, body = {9, 0, 72, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        else if (r == 2) status = kNoSuchFile, body = {9, 0, 0, 0, 0, 0, 0, 0, 0};
        else if (r < 0) status = kInvalid, body.clear();
      }
      break;
    default:
      status = kNotSupported;
      p16(body, 4), p16(body, 0);
  }
  if (no_reply) return;
  if (trace()) std::fprintf(stderr, "[fake] cmd=%u status=0x%08x body=%zu\n", cmd, status, body.size());
  Bytes m;
  p32(m, 0x424d53fe), p16(m, 64), p16(m, 0), p32(m, status), p16(m, cmd),
      p16(m, unsigned(f.credits > 0 ? f.credits : 1)), p32(m, 1), p32(m, 0);
  p64(m, mid), p32(m, 0), p32(m, tree), p64(m, sid), pz(m, 16);
  m.insert(m.end(), body.begin(), body.end());
  // Read after the command has run, so that an accepted SESSION_SETUP already counts as a session
  // and can be signed, while LOGOFF no longer does.
  bool present = c->present;
  // Signed when signing is on, and in answer to every signed request, as servers do.
  bool signed_req = (tp3c_r32(msg + 16) & TP3C_FLAGS_SIGNED) != 0;
  // 3.x also signs the accepting SESSION_SETUP, which the client checks.
  bool final_setup = cmd == 1 && status == kOk && c->dialect >= 0x0300;
  bool sign = present && !c->anonymous && (((c->signing || signed_req) && !session_cmd) || final_setup);
  // Uses up a count only for a reply that would have been signed, so n unsigned replies really are
  // n departures from what the client expects.
  if (sign && !session_cmd && f.unsigned_reply > 0) --f.unsigned_reply, sign = false;
  if (sign) tp3c_sign_frame(c->signing_key, m.data(), m.size());
#ifndef TPSMBC_SMB2_ONLY
  // Encryption covers the finished message, with its signature if it has one. When
  // tp3c_encrypt_frame fails, nothing is appended and the client gets no reply.
  if (present && !session_cmd && c->cipher &&
      (c->last_tree_encrypt || encrypted || c->encrypting || f.encrypt_replies)) {
    tp3c_buf enc{};
    if (tp3c_encrypt_frame(c->s2c, c->cipher == 2, c->sid, m.data(), m.size(), mid, &enc) == 0) {
      unsigned char hdr[4] = {0, static_cast<unsigned char>(enc.len >> 16),
                              static_cast<unsigned char>(enc.len >> 8), static_cast<unsigned char>(enc.len)};
      tp3c_buf_put(reply, hdr, 4);
      tp3c_buf_put(reply, enc.data, enc.len);
    }
    tp3c_buf_free(&enc);
    return;
  }
#endif
  frame_out(reply, m);
}

// ---- transport ----

constexpr long long kPendingPause = 20;  // ms between interim answers

// An interim STATUS_PENDING answer to the held reply's request: async, unsigned.
void add_interim(tp3c_fake_conn *c) {
  Bytes m(c->held.begin() + 4, c->held.begin() + 68);
  uint32_t flags = (tp3c_r32(m.data() + 16) | 0x2) & ~uint32_t(TP3C_FLAGS_SIGNED);
  for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<unsigned char>(0x103u >> (8 * i));
  for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<unsigned char>(flags >> (8 * i));
  m[32] = 1;  // AsyncId
  // Zeroes the signature taken over from the held reply, in line with the signed flag cleared
  // above.
  std::fill(m.begin() + 48, m.begin() + 64, 0);
  p16(m, 9), p16(m, 0), p32(m, 0), p8(m, 0);
  c->out.clear(), c->out_pos = 0;
  unsigned char hdr[4] = {0, 0, 0, static_cast<unsigned char>(m.size())};
  c->out.insert(c->out.end(), hdr, hdr + 4);
  c->out.insert(c->out.end(), m.begin(), m.end());
}

// Sends the held READ replies, the last first.
void release_reads(tp3c_fake_conn *c) {
  if (c->out_pos == c->out.size()) c->out.clear(), c->out_pos = 0;
  for (auto it = c->held_reads.rbegin(); it != c->held_reads.rend(); ++it)
    c->out.insert(c->out.end(), it->begin(), it->end());
  c->held_reads.clear();
}

// Starts the connection from nothing: earlier keys, handles and unread bytes are gone. A tree must
// have been loaded before.
int fk_connect(void *ctx, const char *host, int, int) {
  auto *c = static_cast<tp3c_fake_conn *>(ctx);
  if (!host || std::strcmp(host, "fake") != 0) return tp3c_fail(-1, "the fake transport reaches only the host fake");
  if (!tp3c_fake_loaded()) return tp3c_fail(-1, "the fake server has no tree loaded");
  *c = tp3c_fake_conn{};
  return 0;
}

// Collects bytes until a whole frame is there, so a frame may come in several writes and one write
// may carry several frames. Each is answered before the call returns; the switches decide whether
// the answer goes to out, to held or to held_reads.
int fk_write(void *ctx, const void *data, size_t len) {
  auto *c = static_cast<tp3c_fake_conn *>(ctx);
  const auto *p = static_cast<const unsigned char *>(data);
  c->in.insert(c->in.end(), p, p + len);
  while (c->in.size() >= 4) {
    size_t n = size_t(c->in[1]) << 16 | size_t(c->in[2]) << 8 | c->in[3];
    if (c->in.size() < 4 + n) break;
    Bytes msg(c->in.begin() + 4, c->in.begin() + 4 + long(n));
    c->in.erase(c->in.begin(), c->in.begin() + 4 + long(n));
    tp3c_buf reply{};
    // This call locks f.mu itself, and the mutex is not recursive, so the switches are read under
    // short locks of their own afterwards.
    tp3c_fake_handle_frame(c, msg.data(), msg.size(), &reply, "127.0.0.1");
    if (c->out_pos == c->out.size()) c->out.clear(), c->out_pos = 0;
    long long pending = 0;
    {
      Server &f = F();
      std::lock_guard<std::mutex> l(f.mu);
      pending = f.pending;
    }
    unsigned cmd = msg.size() >= 64 ? tp3c_r16(msg.data() + 12) : 0;
    // An interim answer is built from a readable SMB2 header, so encrypted replies and garbage
    // never take the pending path.
    bool plain = reply.len >= 68 && reply.data[4] == 0xFE;
    long long reorder = 0, lag = 0;
    {
      Server &f = F();
      std::lock_guard<std::mutex> l(f.mu);
      reorder = f.read_reorder;
      lag = f.read_lag;
    }
    // last_cmd is used and not cmd, because the command of an encrypted request can be read only
    // after handle_message has seen its decrypted form.
    if ((reorder > 0 || lag) && reply.len >= 68 && c->last_cmd == 8) {
      c->held_reads.emplace_back(reply.data, reply.data + reply.len);
      {
        Server &f = F();
        std::lock_guard<std::mutex> l(f.mu);
        f.most_held = std::max(f.most_held, (long long)c->held_reads.size());
      }
      // With read_lag the replies stay held, and fk_read hands them out one at a time. Without it
      // a full batch leaves here, and a short one leaves when the client reads with nothing else
      // queued.
      if (!lag && c->held_reads.size() >= size_t(reorder)) release_reads(c);
    } else if (pending && cmd > 1 && plain) {
      c->held.assign(reply.data, reply.data + reply.len);
      c->pending_left = pending;
      add_interim(c);
    } else if (reply.len) {
      c->out.insert(c->out.end(), reply.data, reply.data + reply.len);
    }
    tp3c_buf_free(&reply);
  }
  return 0;
}

// Waits as a slow peer would, but never past the reader's timeout: false when the
// timeout ran out first.
bool slow_peer(long long pause_ms, int timeout_ms) {
  // With a pause of 20 ms, a timeout of 50 sleeps 20 and returns true, while a timeout of 5 sleeps
  // 5 and returns false.
  bool in_time = pause_ms <= timeout_ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(in_time ? pause_ms : timeout_ms));
  return in_time;
}

// Returns the number of bytes copied, -2 when a simulated delay outlasted the timeout, or -1 when
// nothing is queued. Held replies move into out only after everything before them has been read.
long fk_read(void *ctx, void *buf, size_t len, int timeout_ms) {
  auto *c = static_cast<tp3c_fake_conn *>(ctx);
  long long trickle = 0, lag = 0;
  {
    Server &f = F();
    std::lock_guard<std::mutex> l(f.mu);
    trickle = f.trickle;
    lag = f.read_lag;
  }
  if (c->out_pos == c->out.size() && !c->held.empty()) {
    // A timeout leaves the held reply and its counter untouched, so the client can simply read
    // again.
    if (!slow_peer(kPendingPause, timeout_ms)) return -2;
    c->out.clear(), c->out_pos = 0;
    // With pending at 2, fk_write queued the first interim answer; the first refill here queues
    // the second, and the next one delivers the real reply. A count of -1 is never lowered, so
    // interim answers go on without end.
    if (c->pending_left > 0 && --c->pending_left == 0) {
      c->out.swap(c->held);
      c->held.clear();
    } else {
      add_interim(c);
    }
  }
  if (c->out_pos == c->out.size() && !c->held_reads.empty()) {
    if (lag) {
      c->out.clear(), c->out_pos = 0;
      c->out.swap(c->held_reads.front());
      c->held_reads.erase(c->held_reads.begin());
    } else {
      release_reads(c);
    }
  }
  size_t left = c->out.size() - c->out_pos;
  // Replies are made while the client writes, so an empty queue will not fill by waiting; the call
  // fails at once and ignores the timeout.
  if (!left) {
    tp3c_set_error("the fake server produced no reply");
    return -1;
  }
  if (trickle > 0) {
    if (!slow_peer(trickle, timeout_ms)) return -2;
    len = 1;
  }
  size_t n = std::min(left, len);
  std::memcpy(buf, c->out.data() + c->out_pos, n);
  c->out_pos += n;
  return long(n);
}

long fk_ready(void *ctx) {
  auto *c = static_cast<tp3c_fake_conn *>(ctx);
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  // Counts just the bytes in out. Replies still held back are left out, so to the client they have
  // not arrived yet.
  return f.blind ? -1 : long(c->out.size() - c->out_pos);
}

void fk_close(void *ctx) { delete static_cast<tp3c_fake_conn *>(ctx); }

}  // namespace

// Replaces the whole server state with the given JSON tree and returns 0, or -1 on a bad tree. The
// old state is cleared first, so after a failure, or with a null tree, the server counts as not
// loaded.
int tp3c_fake_load(const char *tree) {
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  clear(f);
  if (!tree) return -1;
  tpjson::Document d;
  if (!d.parse(tree, std::strlen(tree)) || !d.root().is_obj() || !d.root().get("shares").is_arr()) return -1;
  tpjson::Value root = d.root();
  for (tpjson::Value s : root.get("shares").elements()) {
    tpjson::Value name = s.get("name");
    if (!s.is_obj() || !name.is_str() || name.get_str().empty() || name.get_str().size() > 80) {
      clear(f);
      return -1;
    }
    Share sh;
    sh.name = std::string(name.get_str());
#ifndef TPSMBC_SMB2_ONLY
    sh.encrypt = s.get("encrypt").is_true();
#endif
    sh.root = new_node(f);
    sh.root->kind = 2;
    // Shares draw on the same counter as handle_new: the first root gets 1001 and the second 1002.
    sh.root->id = 1001 + f.ids++;
    if (s.get("root").is_arr())
      for (tpjson::Value c : s.get("root").elements()) sh.root->children.push_back(build(f, c, sh.root));
    f.shares.push_back(sh);
  }
  if (root.get("users").is_arr())
    for (tpjson::Value u : root.get("users").elements()) {
      if (!u.get("name").is_str()) continue;
      std::string pass = u.get("pass").is_str() ? std::string(u.get("pass").get_str().substr(0, 256)) : "";
      f.users.push_back({std::string(u.get("name").get_str().substr(0, 128)), pass});
    }
  // Without users, anonymous logons are allowed unless "guest" is false; with users, they are
  // allowed only when it is true.
  f.guest = f.users.empty() ? true : root.get("guest").is_true();
  if (f.users.empty() && root.get("guest").is_bool()) f.guest = root.get("guest").is_true();
#ifndef TPSMBC_SMB2_ONLY
  int64_t v = 0;
  // The JSON names the dialects in decimal, so 311 becomes 0x0311. tp3c_fake_fault stores its
  // value as it is, so there the caller must pass 0x0311 itself.
  if (root.get("dialect_3").is_int() && root.get("dialect_3").get_int64(&v))
    f.dialect_3 = v == 300 ? 0x0300 : v == 302 ? 0x0302 : v == 311 ? 0x0311 : v;
  for (auto [key, slot] : {std::pair<const char *, long long *>{"require_encrypt", &f.require_encrypt},
                           {"encrypt_replies", &f.encrypt_replies},
                           {"require_sign_3", &f.require_sign_3},
                           {"validate_mismatch", &f.validate_mismatch}})
    if (root.get(key).is_bool()) *slot = root.get(key).is_true();
#endif
  // The proof check in f_session_setup has no challenge argument, so it must be set here before a
  // client logs on.
  tp3c_ntlm_set_server_challenge(kChallenge);
  f.loaded = true;
  return 0;
}

int tp3c_fake_loaded(void) {
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  return f.loaded ? 1 : 0;
}

// Sets one switch by name; returns 0, or -1 for an unknown name. In a build limited to SMB 2 the
// names of the 3.x switches are unknown as well. A value lasts until it is set again, used up by a
// countdown or cleared by the next load.
int tp3c_fake_fault(const char *name, long long value) {
  if (!name) return -1;
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  struct S {
    const char *n;
    long long *v;
  } table[] = {{"sign_required", &f.sign_required}, {"refuse_202", &f.refuse_202},
               {"garbage", &f.garbage},             {"logon_fail", &f.logon_fail},
               {"no_ipc", &f.no_ipc},               {"page", &f.page},
               {"guest_flag", &f.guest_flag},       {"unsigned_reply", &f.unsigned_reply},
               {"trickle", &f.trickle},             {"pending", &f.pending},
               {"credits", &f.credits},             {"read_reorder", &f.read_reorder},
               {"read_fail", &f.read_fail},         {"read_lag", &f.read_lag},
               {"blind", &f.blind},                 {"large_mtu", &f.large_mtu},
               {"bare_root", &f.bare_root},
#ifndef TPSMBC_SMB2_ONLY
               {"dialect_rewrite", &f.dialect_rewrite}, {"validate_unsupported", &f.validate_unsupported},
               {"dialect_3", &f.dialect_3},         {"require_encrypt", &f.require_encrypt},
               {"encrypt_replies", &f.encrypt_replies}, {"require_sign_3", &f.require_sign_3},
               {"validate_mismatch", &f.validate_mismatch}, {"ciphers", &f.ciphers},
#endif
  };
  // Not a switch: it zeroes the command counters and leaves read_end, reads and most_held as they
  // are.
  if (!std::strcmp(name, "reset_counts")) {
    std::fill(std::begin(f.counts), std::end(f.counts), 0);
    return 0;
  }
  for (S &s : table)
    if (!std::strcmp(name, s.n)) {
      *s.v = value;
      return 0;
    }
  return -1;
}

long long tp3c_fake_count(int command) {
  if (command < 0 || command > 18) return -1;
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  return f.counts[command];
}

long long tp3c_fake_most_held(void) {
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  return f.most_held;
}

// Takes no lock, so a test can poll it while another thread's request holds the server's mutex.
long long tp3c_fake_read_end(void) { return F().read_end.load(); }

// Copies at most max entries but returns how many were recorded, so a larger result tells the
// caller that its arrays were too small. Either array may be null, and max 0 just counts.
size_t tp3c_fake_reads(long long *offsets, long long *lengths, size_t max) {
  Server &f = F();
  std::lock_guard<std::mutex> l(f.reads_mu);
  for (size_t i = 0; i < f.reads.size() && i < max; ++i) {
    if (offsets) offsets[i] = f.reads[i].first;
    if (lengths) lengths[i] = f.reads[i].second;
  }
  return f.reads.size();
}

tp3c_fake_conn *tp3c_fake_conn_new(void) { return new tp3c_fake_conn; }
void tp3c_fake_conn_free(tp3c_fake_conn *c) { delete c; }

// The entry point shared by both transports. The message comes without its 4-byte frame header,
// while the reply is appended with one. A reply left empty means the server stayed silent, and the
// callers test for that.
void tp3c_fake_handle_frame(tp3c_fake_conn *c, const unsigned char *message, size_t len, tp3c_buf *reply,
                            const char *) {
  Server &f = F();
  std::lock_guard<std::mutex> l(f.mu);
  if (!f.loaded || !c || !message || !reply) return;
  if (f.garbage > 0) {
    --f.garbage;
    // Seven raw bytes without a frame header, sent before the request is even looked at, so the
    // command is neither run nor counted.
    tp3c_buf_put(reply, "garbage", 7);
    return;
  }
  if (len >= 4 && !std::memcmp(message, "\xfdSMB", 4)) {
#ifndef TPSMBC_SMB2_ONLY
    if (!c->present) return;
    // tp3c_decrypt_frame gets a writable copy, because the message passed in is const.
    Bytes copy(message, message + len);
    unsigned char *plain = nullptr;
    size_t plain_n = 0;
    if (tp3c_decrypt_frame(copy.data(), copy.size(), c->c2s, c->cipher == 2, c->sid, &plain, &plain_n) < 0 ||
        !plain)
      return;
    Bytes inner(plain, plain + plain_n);
    // The flag records that the request came encrypted, which makes handle_message encrypt its
    // reply too.
    handle_message(f, c, inner.data(), inner.size(), true, reply);
#endif
    return;
  }
  handle_message(f, c, message, len, false, reply);
}

namespace {

// The test server behind a transport table: one connection, begun anew by each NEGOTIATE.
struct FakeKept {
  std::mutex mu;
  tp3c_fake_conn *c = nullptr;
};
FakeKept &fake_kept() {
  static FakeKept *k = new FakeKept;
  return *k;
}

int fio_get(void *, const char *, char **, int64_t *status, char **err) {
  if (status) *status = 0;
  if (err) *err = strdup("smbrpc transport: GET is not used");
  return -1;
}

// Carries one SMB2 message as base64 in each direction, both without the frame header. It calls
// the server directly, so the switches that act in fk_write and fk_read, such as pending, trickle
// and read_reorder, have no effect here.
int fio_post(void *, const char *url, const char *body, const char *, char **reply, int64_t *status,
             char **err) {
  if (reply) *reply = nullptr;
  if (status) *status = 0;
  if (err) *err = nullptr;
  char host[256];
  int port = 0;
  auto fail = [&](const char *text) {
    if (err) *err = strdup(text);
    return -1;
  };
  // The URL merely has to parse; its host and port are not used any further.
  if (tp3c_parse_smb_url(url, host, sizeof host, &port) != 0) return fail("bad smbrpc url");
  tp3c_buf msg{};
  if (tp3c_b64dec(body ? body : "", &msg) != 0 || msg.failed) {
    tp3c_buf_free(&msg);
    return fail("bad base64 body");
  }
  FakeKept &k = fake_kept();
  // Held for the whole exchange, so posts from several threads are served one after another. The
  // server's own mutex is taken inside it, never the other way round.
  std::lock_guard<std::mutex> lock(k.mu);
  // Command 0 is NEGOTIATE. The length test makes sure that both bytes of the command field at 12
  // are there.
  if (!k.c || (msg.len >= 14 && tp3c_r16(msg.data + 12) == 0)) {
    delete k.c;
    k.c = new tp3c_fake_conn;
  }
  tp3c_buf rep{};
  tp3c_fake_handle_frame(k.c, msg.data, msg.len, &rep, "127.0.0.1");
  tp3c_buf_free(&msg);
  int rc = 0;
  if (rep.len == 0) rc = fail("the fake server produced no reply");
  else if (rep.len <= 67) rc = fail("fake reply too short");
  if (!rc) {
    char *text = tp3c_b64enc(rep.data + 4, rep.len - 4);
    if (!text) rc = fail("out of memory");
    else if (reply) *reply = text;
    else std::free(text);
    if (status) *status = 200;
  }
  tp3c_buf_free(&rep);
  return rc;
}

// Pairs with the strings handed out above, so whatever allocates them must be compatible with
// std::free.
void fio_free(void *, void *p) { std::free(p); }

const quorvane_io g_fio = {nullptr, fio_get, fio_post, fio_free};

}  // namespace

const quorvane_io *tp3c_quorvane_io_fake(void) { return &g_fio; }

// Gives each table a connection of its own, which belongs to the table until its close function
// deletes it; ctx must not be used after that.
int tp3c_net_io_fake(tp3c_net *net) {
  std::memset(net, 0, sizeof *net);
  net->ctx = new tp3c_fake_conn;
  net->connect = fk_connect;
  net->write = fk_write;
  net->read = fk_read;
  net->ready = fk_ready;
  net->close = fk_close;
  return 0;
}
