// Level 2: per-direction keys, authenticated fragments, replay windows,
// reassembly, and pairing by a six-digit code.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "keys.h"
#include "sha256.h"

namespace tprc {
namespace {

// Sends and receives authenticated fragments of compressed JSON and sets up their keys by pairing.
// Outgoing text is deflated, split, numbered and signed by tprc_v2_send; incoming datagrams go
// through level2_decode, which checks shape, key, MAC and replay window in that order before
// joining fragments and handing the full message to decode_plain. Pairing starts with
// tprc_v2_begin_pairing, and tprc_v2_accept_pairing registers a key when the answer matches the
// pending offer. Keys, windows, partial messages and pairing data live in one process-wide Level2
// object, and a key must be registered before sending or decoding.
constexpr size_t kHeader = 29;
// The 29 header bytes plus the 32-byte MAC that follows the payload.
constexpr size_t kOverhead = 61;
// Sender and receiver must agree on this size, since the receiver works out the next expected
// index by dividing by it. A full fragment makes a datagram of 1472 bytes.
constexpr size_t kFragPayload = 1411;
constexpr size_t kMaxMessage = 131072;
constexpr uint64_t kReassemblyTimeoutMs = 10000;
constexpr int kKeySlots = 4;
constexpr int kWindows = 16;
constexpr int kReassembly = 4;
constexpr int kFingerprints = 16;
constexpr uint64_t kLockoutMs = 60000;

constexpr char kFingerprintLabel[] = "tprc-v2-pairing-consumed";
static_assert(sizeof kFingerprintLabel == 25);

// One local identity with its two direction keys. next_counter is the value the next outgoing
// fragment will carry.
struct KeySlot {
  bool used = false;
  uint32_t own_id = 0;
  uint32_t tag = 0;
  uint8_t send_key[32] = {0};
  uint8_t recv_key[32] = {0};
  uint64_t next_counter = 0;
};

// Replay state for one sender. Bit k of map records that counter highest - k was accepted, so the
// window covers the newest 64 counters.
struct Window {
  bool used = false;
  uint32_t sender = 0;
  uint64_t highest = 0;
  uint64_t map = 0;
};

// A partly received message. Fragments are appended in order, so the length of bytes alone tells
// which index comes next.
struct Reassembly {
  bool used = false;
  uint32_t msg = 0;
  uint32_t count = 0;
  std::vector<uint8_t> bytes;
  uint64_t start_ms = 0;
};

struct Level2 {
  KeySlot keys[kKeySlots];
  Window windows[kWindows];
  Reassembly slots[kReassembly];
  bool legacy = false;
  tprc_v2_clock_fn clock = nullptr;
  tprc_v2_counter_sink_fn sink = nullptr;
  void* sink_ctx = nullptr;
  std::string pending_secret;
  std::string pending_code;
  uint64_t pending_expires = 0;
  int failures = 0;
  uint64_t window_start = 0;
  // A ring of fingerprints of secrets already used for pairing. The seventeenth entry overwrites
  // the first.
  uint8_t consumed[kFingerprints][16] = {{0}};
  int consumed_count = 0;
};

// Allocated once and never freed, so the state outlives static destructors.
Level2& L() {
  static Level2* l = new Level2;
  return *l;
}

uint64_t now_ms() {
  if (L().clock) return L().clock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Seconds are used for pairing expiry, which travels to the peer, so this reads the wall clock
// where now_ms reads the monotonic one. An installed clock replaces both and must count in
// milliseconds.
uint64_t now_s() {
  if (L().clock) return L().clock() / 1000;
  return uint64_t(time(nullptr));
}

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) << 32 | rd32(p + 4); }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void wr16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr64(uint8_t* p, uint64_t v) {
  wr32(p, uint32_t(v >> 32));
  wr32(p + 4, uint32_t(v));
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 32-byte pairing secret becomes 44 characters, the last of them '='.
std::string b64_encode(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += i + 1 < n ? kB64[v >> 6 & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Decodes into out (at most 64 bytes); false on a character outside the alphabet,
// more than 64 bytes, or a single leftover character.
bool b64_decode(const char* s, uint8_t out[64], size_t& n) {
  n = 0;
  uint32_t acc = 0;
  int have = 0;
  for (; *s; ++s) {
    char c = *s;
    // Padding and line breaks are skipped wherever they stand; the number of characters left over
    // at the end decides how many bytes the last group gives.
    if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    const char* f = std::strchr(kB64, c);
    if (!f || c == 0) return false;
    acc = acc << 6 | uint32_t(f - kB64);
    if (++have == 4) {
      if (n + 3 > 64) return false;
      out[n++] = uint8_t(acc >> 16);
      out[n++] = uint8_t(acc >> 8);
      out[n++] = uint8_t(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 1) return false;
  // Two leftover characters hold 12 bits and yield one byte, three hold 18 bits and yield two. The
  // spare low bits are dropped.
  if (have == 2) {
    if (n + 1 > 64) return false;
    out[n++] = uint8_t(acc >> 4);
  } else if (have == 3) {
    if (n + 2 > 64) return false;
    out[n++] = uint8_t(acc >> 10);
    out[n++] = uint8_t(acc >> 2);
  }
  return true;
}

// Reads bytes 24 to 27 as a big-endian number and keeps six decimal digits with leading zeros:
// 1000042 gives "000042". The secret needs at least 28 bytes.
void code_of(const uint8_t secret[32], char out[7]) {
  std::snprintf(out, 7, "%06u", rd32(secret + 24) % 1000000u);
}

// Hashes the base64 text, not the decoded bytes, and keeps the first half of the MAC, so the
// used-secret list holds no secret.
void fingerprint(const std::string& secret, uint8_t out[16]) {
  uint8_t mac[32];
  hmac_sha256(kFingerprintLabel, 24, secret.data(), secret.size(), mac);
  std::memcpy(out, mac, 16);
}

bool consumed(const uint8_t fp[16]) {
  const Level2& l = L();
  int n = l.consumed_count < kFingerprints ? l.consumed_count : kFingerprints;
  bool hit = false;
  // The comparison stands before "|| hit" so that it runs for every stored entry, even after a
  // match.
  for (int i = 0; i < n; ++i) hit = equal_ct(l.consumed[i], fp, 16) || hit;
  return hit;
}

void release(Reassembly& r) {
  r.used = false;
  r.bytes.clear();
  r.bytes.shrink_to_fit();
  r.msg = r.count = 0;
}

void wipe_string(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

bool level2_key_registered() {
  for (const KeySlot& k : L().keys)
    if (k.used) return true;
  return false;
}

bool legacy_allowed() { return L().legacy; }

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop continues
// until the buffer is full.
bool random_bytes(void* p, size_t n) {
  uint8_t* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t got = getrandom(b, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    b += got;
    n -= size_t(got);
  }
  return true;
}

int level2_decode(const uint8_t* d, size_t len) {
  Level2& l = L();
  // The length test comes first: it makes the header reads below valid and keeps len - kOverhead
  // from wrapping.
  if (len <= 60 || !level2_key_registered()) return set_error(TPRC_ERR_PROTOCOL);
  size_t n = rd32(d + 25);
  uint32_t index = rd16(d + 21), count = rd16(d + 23);
  if (n != len - kOverhead || count == 0 || index >= count) return set_error(TPRC_ERR_PROTOCOL);
  set_error(0);
  clear_warnings();

  // Expired partial messages are dropped only when a later well-formed datagram arrives, as no
  // timer runs. A message exactly 10000 ms old is still kept.
  uint64_t now = now_ms();
  for (Reassembly& r : l.slots)
    if (r.used && now - r.start_ms > kReassemblyTimeoutMs) {
      warn("v2-reassembly-timeout (msg %u)", r.msg);
      release(r);
    }

  // Picks the first slot whose own id differs from the sender. With only id 1 registered, a
  // datagram from id 2 finds that key and one from id 1 finds none.
  uint32_t sender = rd32(d + 5);
  KeySlot* key = nullptr;
  for (KeySlot& k : l.keys)
    if (k.used && k.own_id != sender) {
      key = &k;
      break;
    }
  if (!key) return set_error(TPRC_ERR_PROTOCOL);

  uint8_t mac[32];
  // The MAC covers header and payload. It is checked before windows and reassembly slots are
  // touched, so a datagram that fails here changes neither.
  hmac_sha256(key->recv_key, 32, d, len - 32, mac);
  if (!equal_ct(mac, d + len - 32, 32)) return set_error(TPRC_ERR_UNAUTHENTICATED);

  Window* w = nullptr;
  for (Window& x : l.windows)
    if (x.used && x.sender == sender) {
      w = &x;
      break;
    }
  Window fresh;
  // A new sender is given a temporary window first and takes a table entry only once its counter
  // is accepted. When all 16 entries are taken, further senders are refused until
  // tprc_v2_reset_keys clears them.
  if (!w) {
    bool free_found = false;
    for (Window& x : l.windows) free_found = free_found || !x.used;
    if (!free_found) return set_error(TPRC_ERR_REPLAY);
    w = &fresh;
  }
  uint64_t counter = rd64(d + 9);
  // A new window has highest 0 and an empty map, so without this test counter 0 would pass as
  // unseen.
  if (counter == 0) {
    warn("v2-replay-stale (sender %u counter %llu)", sender, (unsigned long long)counter);
    return set_error(TPRC_ERR_REPLAY);
  }
  // Works on a copy, so a rejected counter leaves the stored window as it was.
  Window next = *w;
  if (counter > next.highest) {
    uint64_t dist = counter - next.highest;
    // With highest 10 and map 1, counter 13 shifts by 3 and gives map 9: bits 0 and 3 stand for 13
    // and 10. A distance of 64 or more restarts the map, because shifting that far is undefined.
    next.map = dist >= 64 ? 1 : (next.map << dist) | 1;
    next.highest = counter;
  } else {
    uint64_t k = next.highest - counter;
    if (k >= 64) {
      warn("v2-replay-stale (sender %u counter %llu)", sender, (unsigned long long)counter);
      return set_error(TPRC_ERR_REPLAY);
    }
    if (next.map >> k & 1) {
      warn("v2-replay (sender %u counter %llu)", sender, (unsigned long long)counter);
      return set_error(TPRC_ERR_REPLAY);
    }
    next.map |= uint64_t(1) << k;
  }
  next.used = true;
  next.sender = sender;
  if (w == &fresh) {
    for (Window& x : l.windows)
      if (!x.used) {
        w = &x;
        break;
      }
  }
  *w = next;

  uint32_t msg = rd32(d + 17);
  // From here on the counter is spent even if reassembly fails, so a repeated fragment needs a new
  // counter.
  if (l.sink) l.sink(l.sink_ctx, sender, counter, msg);

  Reassembly* r = nullptr;
  for (Reassembly& x : l.slots)
    if (x.used && x.msg == msg) {
      r = &x;
      break;
    }
  if (!r) {
    for (Reassembly& x : l.slots)
      if (!x.used) {
        r = &x;
        r->used = true;
        r->msg = msg;
        r->count = count;
        r->start_ms = now;
        r->bytes.clear();
        break;
      }
  }
  if (!r) {
    warn("v2-reassembly-full");
    return set_error(TPRC_ERR_FRAGMENT);
  }
  // A different total for a known message id discards what was collected and starts over, after
  // which only index 0 fits.
  if (r->count != count) {
    warn("v2-reassembly-conflict (msg %u)", msg);
    r->bytes.clear();
    r->count = count;
    r->start_ms = now;
  }
  // After two full fragments, 2822 / 1411 expects index 2. A gap, a duplicate or a short fragment
  // in the middle breaks the match and drops the whole message.
  if (index != r->bytes.size() / kFragPayload) {
    warn("v2-frag-out-of-order (msg %u idx %u) — message dropped", msg, index);
    release(*r);
    return set_error(TPRC_ERR_FRAGMENT);
  }
  if (r->bytes.size() + n > kMaxMessage) {
    warn("v2-reassembly-overflow (msg %u > %u B)", msg, unsigned(kMaxMessage));
    release(*r);
    return set_error(TPRC_ERR_FRAGMENT);
  }
  try {
    // Reserves the full limit at once, so later inserts for this message need no reallocation.
    if (r->bytes.capacity() == 0) r->bytes.reserve(kMaxMessage);
    r->bytes.insert(r->bytes.end(), d + kHeader, d + kHeader + n);
  } catch (const std::bad_alloc&) {
    release(*r);
    return set_error(TPRC_ERR_OOM);
  }
  // Non-final fragments return TPRC_ERR_FRAGMENT as well; the "v2-waiting" warning is what sets
  // this normal case apart from a dropped message.
  if (index + 1 < count) {
    warn("v2-waiting (msg %u frag %u/%u)", msg, index + 1, count);
    return set_error(TPRC_ERR_FRAGMENT);
  }
  // The bytes are moved out before the slot is released, since release empties them. The slot is
  // therefore free again whatever decode_plain returns.
  std::vector<uint8_t> message = std::move(r->bytes);
  release(*r);
  int rc = decode_plain(message.data(), message.size(), true);
  if (rc == 0) set_negotiated_level(2);
  return rc;
}

}  // namespace tprc

using namespace tprc;

extern "C" {

int tprc_v2_register_key(uint32_t own_sender_id, const char* secret_b64, uint32_t key_tag) {
  Level2& l = L();
  uint8_t secret[64];
  size_t n = 0;
  if (!secret_b64 || !*secret_b64 || !b64_decode(secret_b64, secret, n) || n < 32) {
    wipe(secret, sizeof secret);
    return set_error(TPRC_ERR_INVALID_ARG);
  }
  KeySlot* slot = nullptr;
  // An id that is already registered keeps its slot and gets new keys; otherwise the first free
  // one of four is taken. A full table gives TPRC_ERR_INVALID_ARG.
  for (KeySlot& k : l.keys)
    if (k.used && k.own_id == own_sender_id) slot = &k;
  if (!slot)
    for (KeySlot& k : l.keys)
      if (!k.used) {
        slot = &k;
        break;
      }
  if (!slot) {
    wipe(secret, sizeof secret);
    return set_error(TPRC_ERR_INVALID_ARG);
  }
  uint8_t key_a[32], key_b[32];
  derive_direction_keys(secret, n, key_a, key_b);
  // The two peers must fall on opposite sides. Id 1 sends with key_a and id 2 receives with it,
  // and the other way round for key_b.
  bool side_a = own_sender_id < 2;
  std::memcpy(slot->send_key, side_a ? key_a : key_b, 32);
  std::memcpy(slot->recv_key, side_a ? key_b : key_a, 32);
  slot->used = true;
  slot->own_id = own_sender_id;
  slot->tag = key_tag;
  // Counting starts at 1 because level2_decode rejects counter 0.
  slot->next_counter = 1;
  wipe(secret, sizeof secret);
  wipe(key_a, 32);
  wipe(key_b, 32);
  return set_error(0);
}

int tprc_v2_key_registered(void) { return level2_key_registered() ? 1 : 0; }

// Clears replay windows and partial messages together with the keys, so counters may start again
// from 1. Pairing state, clock and sink stay in place.
void tprc_v2_reset_keys(void) {
  Level2& l = L();
  for (KeySlot& k : l.keys) {
    wipe(&k, sizeof k);
    k = KeySlot();
  }
  for (Reassembly& r : l.slots) release(r);
  for (Window& w : l.windows) w = Window();
}

// Reports the first registered slot; 0 means no key, as real counters begin at 1.
uint64_t tprc_v2_next_counter(void) {
  for (const KeySlot& k : L().keys)
    if (k.used) return k.next_counter;
  return 0;
}

int tprc_v2_build_datagram(uint32_t key_tag, uint32_t sender_id, uint64_t counter, uint32_t message_id,
                           uint32_t index, uint32_t count, const uint8_t* payload, size_t payload_len,
                           const uint8_t* key32, uint8_t* out, size_t cap, size_t* out_len) {
  if ((!payload && payload_len) || !key32 || !out || !out_len || count == 0 || count > 65535 || index >= count)
    return set_error(TPRC_ERR_INVALID_ARG);
  if (payload_len >= 65476) return set_error(TPRC_ERR_TOO_LARGE);
  if (cap < payload_len + kOverhead) return set_error(TPRC_ERR_INVALID_ARG);
  out[0] = 2;
  wr32(out + 1, key_tag);
  wr32(out + 5, sender_id);
  wr64(out + 9, counter);
  wr32(out + 17, message_id);
  wr16(out + 21, index);
  wr16(out + 23, count);
  wr32(out + 25, uint32_t(payload_len));
  if (payload_len) std::memcpy(out + kHeader, payload, payload_len);
  // The MAC is computed over the finished header and payload and written directly behind them, so
  // this must follow the other writes.
  hmac_sha256(key32, 32, out, kHeader + payload_len, out + kHeader + payload_len);
  *out_len = payload_len + kOverhead;
  return set_error(0);
}

int tprc_v2_verify_datagram(const uint8_t* d, size_t len, const uint8_t* key32) {
  if (!d || !key32 || len <= 60 || d[0] != 2 || rd32(d + 25) != len - kOverhead) return -1;
  uint8_t mac[32];
  hmac_sha256(key32, 32, d, len - 32, mac);
  return equal_ct(mac, d + len - 32, 32) ? 0 : -1;
}

int tprc_v2_send(const char* json, uint32_t dest_sender_id, tprc_v2_send_fn send, void* user) {
  Level2& l = L();
  if (!json || !send) return set_error(TPRC_ERR_INVALID_ARG);
  KeySlot* key = nullptr;
  for (KeySlot& k : l.keys)
    if (k.used && k.own_id != dest_sender_id) {
      key = &k;
      break;
    }
  if (!key) return set_error(TPRC_ERR_PROTOCOL);
  std::string stream;
  if (int rc = deflate_text(json, stream)) return set_error(rc);
  // Rounds up: 3000 bytes need 3 fragments of 1411, 1411 and 178 bytes.
  size_t count = (stream.size() + kFragPayload - 1) / kFragPayload;
  if (count == 0) count = 1;
  if (count > 65535) return set_error(TPRC_ERR_TOO_LARGE);
  uint32_t msg = 0;
  if (!random_bytes(&msg, sizeof msg)) return set_error(TPRC_ERR_OOM);
  // The message id is limited to 31 bits and is never 0.
  msg &= 0x7FFFFFFFu;
  if (msg == 0) msg = 1;
  uint8_t buf[1536];
  for (size_t i = 0; i < count; ++i) {
    size_t off = i * kFragPayload;
    size_t n = stream.size() - off < kFragPayload ? stream.size() - off : kFragPayload;
    // Advances before the fragment is built or sent, so a failed send uses up its counter instead
    // of leaving it to be used twice.
    uint64_t counter = key->next_counter++;
    size_t dlen = 0;
    if (tprc_v2_build_datagram(key->tag, key->own_id, counter, msg, uint32_t(i), uint32_t(count),
                               reinterpret_cast<const uint8_t*>(stream.data()) + off, n, key->send_key, buf,
                               sizeof buf, &dlen) != 0)
      return set_error(TPRC_ERR_PROTOCOL);
    if (l.sink) l.sink(l.sink_ctx, key->own_id, counter, msg);
    // A fragment that did not leave makes the whole message lost: say so.
    if (send(user, buf, dlen, int(i), int(count)) != 0) return set_error(TPRC_ERR_BIND);
  }
  return set_error(0);
}

int tprc_v2_reassembly_pending(void) {
  int n = 0;
  for (const Reassembly& r : L().slots) n += r.used ? 1 : 0;
  return n;
}

void tprc_v2_set_clock(tprc_v2_clock_fn clock) { L().clock = clock; }

void tprc_v2_set_counter_sink(tprc_v2_counter_sink_fn fn, void* ctx) {
  L().sink = fn;
  L().sink_ctx = fn ? ctx : nullptr;
}

void tprc_allow_legacy(int flag) { L().legacy = flag != 0; }

int tprc_v2_pairing_code(const char* secret_b64, char* out, size_t cap) {
  uint8_t secret[64];
  size_t n = 0;
  if (!secret_b64 || !out || cap < 7 || !b64_decode(secret_b64, secret, n) || n != 32) {
    wipe(secret, sizeof secret);
    return set_error(TPRC_ERR_INVALID_ARG);
  }
  code_of(secret, out);
  wipe(secret, sizeof secret);
  return set_error(0);
}

// Replaces the pending offer with a new secret, valid for 300 seconds. If out is too small the
// call fails, yet the new offer remains pending.
int tprc_v2_begin_pairing(const char* device_id, char* out, size_t cap) {
  Level2& l = L();
  if (!device_id || !*device_id || !out || cap == 0) return set_error(TPRC_ERR_INVALID_ARG);
  uint8_t secret[32];
  if (!random_bytes(secret, sizeof secret)) return set_error(TPRC_ERR_OOM);
  wipe_string(l.pending_secret);
  l.pending_secret = b64_encode(secret, 32);
  char code[7];
  code_of(secret, code);
  l.pending_code = code;
  wipe(secret, sizeof secret);
  l.pending_expires = now_s() + 300;
  std::string offer = "{\"device_id\":\"";
  json_escape(offer, device_id, size_t(-1));
  offer += "\",\"secret_b64\":\"" + l.pending_secret + "\",\"code\":\"" + l.pending_code + "\",\"expires\":";
  tpjson::append_uint(offer, l.pending_expires);
  offer += '}';
  bool fits = offer.size() + 1 <= cap;
  if (fits) std::memcpy(out, offer.c_str(), offer.size() + 1);
  wipe_string(offer);
  return set_error(fits ? 0 : TPRC_ERR_INVALID_ARG);
}

int tprc_v2_accept_pairing(const char* json, uint32_t own_sender_id) {
  Level2& l = L();
  if (!json || (own_sender_id != 1 && own_sender_id != 2)) return set_error(TPRC_ERR_INVALID_ARG);
  uint64_t now = now_ms();
  // Five failures block further answers until 60000 ms after window_start. Attempts refused here
  // are not counted.
  if (l.failures > 4 && now - l.window_start < kLockoutMs) return set_error(TPRC_ERR_PAIRING);
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json), tpjson::MODE_STRICT) || !doc.root().is_obj())
    return set_error(TPRC_ERR_JSON);
  tpjson::Value root = doc.root();
  tpjson::Value code = root.get("code"), secret = root.get("secret_b64"), expires = root.get("expires");
  uint64_t exp = 0;
  // The expiry may arrive as an integer or a real. Values from 2^64 up are clamped before the
  // cast, and a missing or negative one stays 0.
  if (expires.is_uint())
    exp = expires.get_uint();
  else if (expires.is_real() && expires.get_real() > 0)
    exp = expires.get_real() >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(expires.get_real());

  bool ok = code.is_str() && code.get_str().size() == 6 && secret.is_str();
  std::string secret_text = secret.is_str() ? std::string(secret.get_str()) : std::string();
  uint8_t fp[16] = {0};
  if (ok) {
    fingerprint(secret_text, fp);
    ok = !consumed(fp);
  }
  // Only an answer to a pairing this side began proves knowledge of its secret.
  if (ok) {
    // Both the expiry in the answer and the one stored here must hold. Sizes are compared before
    // equal_ct, which reads the same number of bytes from both strings.
    ok = !l.pending_code.empty() && !l.pending_secret.empty() && exp >= now_s() &&
         l.pending_expires >= now_s() &&
         code.get_str() == l.pending_code && secret_text.size() == l.pending_secret.size() &&
         equal_ct(reinterpret_cast<const uint8_t*>(secret_text.data()),
                  reinterpret_cast<const uint8_t*>(l.pending_secret.data()), secret_text.size());
  }
  if (!ok) {
    wipe_string(secret_text);
    // The window restarts when the last one is over, but the failure count returns to 0 only on
    // success. After a lockout ends, a single wrong answer therefore starts another.
    if (l.failures == 0 || now - l.window_start > kLockoutMs - 1) l.window_start = now;
    ++l.failures;
    return set_error(TPRC_ERR_PAIRING);
  }
  if (secret_text.size() > 127) {
    wipe_string(secret_text);
    return set_error(TPRC_ERR_INVALID_ARG);
  }
  // The secret is marked as used before registration, and the pending copy is wiped afterwards, so
  // one offer can succeed once at most.
  std::memcpy(l.consumed[l.consumed_count % kFingerprints], fp, 16);
  ++l.consumed_count;
  l.failures = 0;
  int rc = tprc_v2_register_key(own_sender_id, secret_text.c_str(), 0);
  wipe_string(secret_text);
  wipe_string(l.pending_secret);
  return rc;
}

void tprc_v2_pairing_forget_pending_for_test(void) { wipe_string(L().pending_secret); }

}  // extern "C"
