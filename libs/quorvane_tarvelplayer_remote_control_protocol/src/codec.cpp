// Plain datagrams: authentication prefix, body forms, inflate caps, command table.
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "sha256.h"

namespace tprc {
namespace {

// Turns a datagram into the current command document, and JSON text into a datagram, around one
// process-wide Codec. With a level-2 key registered, tprc_decode sends a first byte of 2 to
// level2_decode and admits others only if legacy datagrams are allowed. decode_plain then checks
// the HMAC prefix, inflates or copies the text, parses it and resolves Command. The document is
// replaced late, so an early refusal leaves the previous one readable. The state has no lock here,
// so callers must serialise their calls.
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxText = 16u * 1024 * 1024;
constexpr size_t kMaxResult = 1048575;
constexpr size_t kInflateStep = 65536;
constexpr int kMaxWarnings = 32;
constexpr size_t kWarningBytes = 95;

// Indexed by error code, so the order has to match the TPRC_ERR values from 0 to 16.
const char* const kCodeNames[] = {
    "OK",           "ERR_INVALID_ARG",   "ERR_INFLATE", "ERR_BOMB",     "ERR_JSON",     "ERR_UNKNOWN_COMMAND",
    "ERR_TOO_LARGE", "ERR_UNAUTHENTICATED", "ERR_PEER_REJECTED", "ERR_NOT_ARMED", "ERR_BIND", "ERR_TIMEOUT",
    "ERR_OOM",      "ERR_PROTOCOL",      "ERR_REPLAY",  "ERR_FRAGMENT", "ERR_PAIRING"};

// A name's position is its numeric id in a datagram, so reordering or inserting entries changes
// what senders' numbers mean.
const char* const kCommands[41] = {
    "TogglePlayPause", "Play",        "Pause",         "Stop",           "Record",        "FastForward",
    "Rewind",          "Next",        "Previous",      "ChannelUp",      "ChannelDown",   "PlayList",
    "FavoritesFolders", "FavoritesFiles", "RecentFiles", "OpenId",       "OpenFolder",    "Ping",
    "GoBack",          "CurrentState", "Progress",     "Seek",           "AudioTracks",   "SubtitleTracks",
    "Volume",          "SetSubtitleTrack", "SetAudioTrack", "SetVolume", "ToggleMuted",   "Restart",
    "Open",            "Lock",        "Rate",          "FullScreen",     "DetailView",    "Decode",
    "Effect",          "StartCast",   "StopCast",      "LoadSubtitle",   "PlayUri"};

struct Codec {
  const char* last_error = "OK";
  std::vector<std::string> warnings;
  std::string secret;
  bool require_auth = false;
  bool uri_armed = false;
  size_t max_inflate = 4194304;
  int max_ratio = 100;
  tpjson::Document doc;
  bool have_doc = false;
  // -1 means no current command; otherwise an index into kCommands.
  int command = -1;
  std::string result;
  int level = 0;
  char name_buf[32] = {0};
};

Codec& C() {
  static Codec* c = new Codec;  // never destroyed: usable from any static destructor
  return *c;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool ieq(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

int lookup_command(std::string_view name) {
  for (int i = 0; i < 41; ++i)
    if (ieq(name, kCommands[i])) return i;
  return -1;
}

// The low nibble 8 means deflate, and the first two bytes, read big-endian, must divide by 31:
// 0x789C is 30876, or 31 * 996. Plain JSON starts with 0x7B, whose low nibble is 11, so the two
// forms cannot be confused. The caller guarantees two bytes.
bool is_zlib_header(const uint8_t* p) {
  return (p[0] & 0x0F) == 8 && ((unsigned(p[0]) << 8 | p[1]) % 31) == 0;
}

void drop_current() {
  C().doc = tpjson::Document();
  C().have_doc = false;
  C().command = -1;
}

// Inflates a zlib body into text with the caps applied after every step.
int inflate_body(const uint8_t* in, size_t in_len, std::string& out) {
  Codec& c = C();
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return TPRC_ERR_OOM;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = uInt(in_len);
  int code = 0;
  try {
    for (;;) {
      size_t old = out.size();
      // Output grows one step at a time and is checked after each, so it passes the cap by at most
      // 65536 bytes.
      out.resize(old + kInflateStep);
      zs.next_out = reinterpret_cast<Bytef*>(&out[old]);
      zs.avail_out = uInt(kInflateStep);
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t made = kInflateStep - zs.avail_out;
      out.resize(old + made);
      bool ended = rc == Z_STREAM_END;
      // A step that yields nothing without ending the stream means the input ran out; stopping
      // here also keeps the loop from spinning. A last step that only ends the stream is accepted.
      if (!ended && ((rc != Z_OK && rc != Z_BUF_ERROR) || made == 0)) {
        warn("zlib corrupt or truncated (mz rc=%d, made=%zu)", rc, made);
        code = TPRC_ERR_INFLATE;
        break;
      }
      size_t total = out.size();
      // The extra 1 avoids a zero divisor. With a 40-byte body and ratio 100, 4100 / 41 passes and
      // refusal starts at 4141 bytes.
      if (total > c.max_inflate || total / (in_len + 1) > size_t(c.max_ratio)) {
        warn("zlib bomb refused (%zu bytes, cap %zu, ratio %d)", total, c.max_inflate, c.max_ratio);
        code = TPRC_ERR_BOMB;
        break;
      }
      if (ended) {
        if (zs.avail_in > 0) {
          warn("zlib trailing garbage (%lu bytes) refused", (unsigned long)zs.avail_in);
          code = TPRC_ERR_INFLATE;
        }
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    code = TPRC_ERR_OOM;
  }
  // Reached on every path after a successful inflateInit, since bad_alloc is caught above, so
  // zlib's state is released.
  inflateEnd(&zs);
  return code;
}

}  // namespace

// Returns the code it was given so that callers can record and return in one statement. A code
// outside the table is still returned unchanged.
int set_error(int code) {
  C().last_error = (code >= 0 && code <= 16) ? kCodeNames[code] : "ERR_INVALID_ARG";
  return code;
}

void clear_warnings() { C().warnings.clear(); }

void warn(const char* fmt, ...) {
  Codec& c = C();
  // Past 32 entries new warnings are dropped, so the earliest ones survive; each text is cut to 95
  // bytes.
  if (int(c.warnings.size()) >= kMaxWarnings) return;
  char buf[kWarningBytes + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  c.warnings.emplace_back(buf);
}

tpjson::Value current_root() { return C().have_doc ? C().doc.root() : tpjson::Value(); }

void set_negotiated_level(int level) { C().level = level; }

int deflate_text(std::string_view text, std::string& out) {
  try {
    // compressBound gives the worst case for this length, so the buffer suffices in one call and
    // is then trimmed to the real size.
    uLong bound = compressBound(uLong(text.size()));
    out.resize(bound);
    uLongf len = bound;
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
                       uLong(text.size()), 6);
    if (rc == Z_MEM_ERROR) return TPRC_ERR_OOM;
    if (rc != Z_OK) return TPRC_ERR_INFLATE;
    out.resize(len);
    return 0;
  } catch (const std::bad_alloc&) {
    return TPRC_ERR_OOM;
  }
}

// A true from_level2 skips both the shared-secret prefix and the require_auth test, so that caller
// must have authenticated the body itself.
int decode_plain(const uint8_t* data, size_t len, bool from_level2) {
  Codec& c = C();
  if (!data || len == 0) return set_error(TPRC_ERR_INVALID_ARG);
  if (len > kMaxDatagram) return set_error(TPRC_ERR_TOO_LARGE);
  set_error(0);
  clear_warnings();

  const uint8_t* body = data;
  size_t body_len = len;
  if (!from_level2) {
    if (!c.secret.empty()) {
      if (len < 32) return set_error(TPRC_ERR_UNAUTHENTICATED);
      uint8_t mac[32];
      // The MAC covers everything after the 32-byte prefix and is checked before a byte is
      // inflated or parsed.
      hmac_sha256(c.secret.data(), c.secret.size(), data + 32, len - 32, mac);
      if (!equal_ct(mac, data, 32)) return set_error(TPRC_ERR_UNAUTHENTICATED);
      body = data + 32;
      body_len = len - 32;
    } else if (c.require_auth) {
      // Requiring authentication without a secret refuses every plain datagram, since there is
      // nothing to check against.
      return set_error(TPRC_ERR_UNAUTHENTICATED);
    }
  }

  std::string text;
  try {
    if (body_len >= 2 && body[0] == 'B' && body[1] == 'Z') {
      warn("bz2-refused: BZip2 datagram dropped (zlib only)");
      return set_error(TPRC_ERR_INFLATE);
    }
    if (body_len >= 2 && body[0] == 'B') return set_error(TPRC_ERR_JSON);
    if (body_len >= 2 && is_zlib_header(body)) {
      int rc = inflate_body(body, body_len, text);
      if (rc) return set_error(rc);
    } else {
      if (body_len == 0 || body[0] != '{') return set_error(TPRC_ERR_JSON);
      text.assign(reinterpret_cast<const char*>(body), body_len);
    }
  } catch (const std::bad_alloc&) {
    return set_error(TPRC_ERR_OOM);
  }
  // Text ends at the first NUL, so anything after it is ignored by the parser.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.size() > kMaxText) return set_error(TPRC_ERR_TOO_LARGE);

  // From here a failure leaves no current document or command, while the result text of the last
  // success stays. Parsing goes into a local document that is moved in only once the command is
  // known.
  drop_current();
  tpjson::Document doc;
  if (!doc.parse(text.data(), text.size(), tpjson::MODE_STRICT)) return set_error(TPRC_ERR_JSON);
  tpjson::Value root = doc.root();
  if (!root.is_obj()) {
    warn("root is not a JSON object");
    return set_error(TPRC_ERR_JSON);
  }
  int id = -1;
  for (tpjson::Member m : root.members()) {
    // The first Command member decides and later duplicates are ignored. The key must match
    // exactly, although the name in its value may use any letter case.
    if (m.key != "Command") continue;
    tpjson::Value v = m.value;
    if (v.is_str()) {
      id = lookup_command(v.get_str());
    } else if (v.is_uint()) {
      id = v.get_uint() <= 40 ? int(v.get_uint()) : -1;
    } else if (v.is_real()) {
      double d = v.get_real();
      // The range test comes before the cast, which keeps the cast defined. 21.0 counts as 21,
      // while 21.5 stays unknown.
      if (d >= 0 && d <= 40 && d == double(int(d))) id = int(d);
    }
    break;
  }
  if (id < 0) {
    warn("missing or unknown Command");
    return set_error(TPRC_ERR_UNKNOWN_COMMAND);
  }
  c.doc = std::move(doc);
  c.have_doc = true;
  c.command = id;
  // Ids 30, 39 and 40 are Open, LoadSubtitle and PlayUri. When they are not armed, the document
  // and command are already current, but the result text is not renewed.
  if ((id == 30 || id == 39 || id == 40) && !c.uri_armed) return set_error(TPRC_ERR_NOT_ARMED);

  std::string json = tpjson::to_string(c.doc.root(), tpjson::Utf8::Pass);
  if (json.size() > kMaxResult) json.resize(kMaxResult);
  c.result = std::move(json);
  return set_error(0);
}

}  // namespace tprc

using namespace tprc;

extern "C" {

int tprc_decode(const uint8_t* data, size_t len) {
  if (!data || len == 0) return set_error(TPRC_ERR_INVALID_ARG);
  if (len > 65536) return set_error(TPRC_ERR_TOO_LARGE);
  // A plain prefix may begin with the byte 2 too: only a registered key makes it a fragment.
  if (level2_key_registered()) {
    if (data[0] == 2) return level2_decode(data, len);
    if (!legacy_allowed()) return set_error(TPRC_ERR_PROTOCOL);
  }
  int rc = decode_plain(data, len, false);
  // Only a successful plain decode sets the level back to 0; a refused one keeps the former level.
  if (rc == 0) set_negotiated_level(0);
  return rc;
}

int tprc_encode(const char* json, uint8_t* out, size_t cap, size_t* out_len) {
  Codec& c = C();
  if (!json || !out || !out_len || cap == 0 || (!c.secret.empty() && cap < 32))
    return set_error(TPRC_ERR_INVALID_ARG);
  std::string stream;
  int rc = deflate_text(json, stream);
  if (rc) return set_error(rc);
  size_t prefix = c.secret.empty() ? 0 : 32;
  size_t total = stream.size() + prefix;
  if (cap < total) return set_error(TPRC_ERR_INVALID_ARG);
  // The MAC is taken over the compressed bytes and written in front of them, which is the layout
  // decode_plain checks.
  if (prefix) hmac_sha256(c.secret.data(), c.secret.size(), stream.data(), stream.size(), out);
  std::memcpy(out + prefix, stream.data(), stream.size());
  *out_len = total;
  return set_error(0);
}

const char* tprc_last_error(void) { return C().last_error; }
int tprc_warning_count(void) { return int(C().warnings.size()); }
// The pointer lasts only until the warnings change, and decoding another datagram clears them.
const char* tprc_warning(int index) {
  if (index < 0 || index >= int(C().warnings.size())) return "";
  return C().warnings[size_t(index)].c_str();
}
void tprc_warnings_clear(void) { clear_warnings(); }
const char* tprc_result_json(void) { return C().result.c_str(); }
int tprc_command(void) { return C().command; }
int tprc_command_count(void) { return 41; }

const char* tprc_command_name(int id) {
  if (id < 0 || id > 40) return nullptr;
  // The name sits in one shared buffer, so the next call overwrites it.
  std::snprintf(C().name_buf, sizeof C().name_buf, "%s", kCommands[id]);
  return C().name_buf;
}

int tprc_command_id(const char* name) { return name ? lookup_command(name) : -1; }

void tprc_set_shared_secret(const char* secret) {
  Codec& c = C();
  // Wiping has to come before clear, which sets the size to zero. A null or empty secret turns the
  // prefix off, and a longer one is cut at 256 bytes.
  wipe(c.secret.data(), c.secret.size());
  c.secret.clear();
  if (secret) c.secret.assign(secret, strnlen(secret, 256));
}

void tprc_require_auth(int flag) { C().require_auth = flag != 0; }
void tprc_arm_uri_commands(int flag) { C().uri_armed = flag != 0; }
void tprc_set_max_inflate(size_t bytes) {
  // Smaller values are ignored and the former cap stays in force.
  if (bytes >= 64) C().max_inflate = bytes;
}
void tprc_set_max_ratio(int ratio) {
  if (ratio >= 1) C().max_ratio = ratio;
}
int tprc_negotiated_level(void) { return C().level; }

}  // extern "C"
