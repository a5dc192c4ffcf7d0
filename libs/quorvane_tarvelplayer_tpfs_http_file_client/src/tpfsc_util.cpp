// Text, URL and version rules shared by every unit of the client.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tp_stable_hash.hpp"
#include "tpfsc_internal.h"

using std::string;
using std::string_view;

namespace {
// Folds ASCII only, whatever the locale; bytes above 127 pass through unchanged.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool url_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool istarts(string_view a, string_view p) {
  if (a.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (lower(a[i]) != lower(p[i])) return false;
  return true;
}
// With equal lengths, a prefix match is a full match.
bool ieq(string_view a, string_view b) { return a.size() == b.size() && istarts(a, b); }
string_view trim(string_view s) {
  while (!s.empty() && url_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && url_ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// ---- buffers ----------------------------------------------------------------------

int tpfsc_buf_add(tpfsc_buf* b, const void* bytes, size_t len) {
  // Keeps room for a terminating zero that len does not count. Capacity doubles from 128, so
  // needing 300 bytes allocates 512. When realloc fails the old data and sizes stay intact.
  if (b->len + len + 1 > b->cap) {
    size_t nc = b->cap ? b->cap : 128;
    while (nc < b->len + len + 1) nc *= 2;
    char* n = (char*)realloc(b->data, nc);
    if (!n) return -1;
    b->data = n;
    b->cap = nc;
  }
  if (len) memcpy(b->data + b->len, bytes, len);
  b->len += len;
  b->data[b->len] = 0;
  return 0;
}
int tpfsc_buf_adds(tpfsc_buf* b, const char* text) { return tpfsc_buf_add(b, text, text ? strlen(text) : 0); }
// Formatted text longer than 255 bytes is refused with -1 and nothing is appended, so a cut-off
// piece never enters the buffer.
int tpfsc_buf_addf(tpfsc_buf* b, const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0 || n > 255) return -1;
  return tpfsc_buf_add(b, tmp, size_t(n));
}
int tpfsc_buf_json_str(tpfsc_buf* b, const char* text) {
  string s;
  tpfsc_json_str(s, text ? text : "");
  return tpfsc_buf_add(b, s.data(), s.size());
}
void tpfsc_buf_free(tpfsc_buf* b) {
  free(b->data);
  *b = tpfsc_buf{};
}

// Escapes without the surrounding quotes. Stretches of plain bytes are copied in one go, and run
// marks where the pending stretch starts. Bytes from 0x80 up count as plain, so UTF-8 text passes
// through unescaped.
void tpfsc_json_body(string& o, string_view s) {
  static const char hx[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes that go out as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    o.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\t': o += "\\t"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hx[c >> 4], hx[c & 15]};
        o.append(u, 6);
      }
    }
  }
  o.append(s.data() + run, s.size() - run);
}

void tpfsc_json_str(string& o, string_view s) {
  o += '"';
  tpfsc_json_body(o, s);
  o += '"';
}

// Leaves only letters, digits and - . _ ~ as they are. A slash is encoded too, so a whole path
// must go through tpfsc_add_enc_path. Works byte by byte: the UTF-8 pair C3 A9 becomes %C3%A9.
void tpfsc_pct_encode(string& o, string_view s) {
  static const char hx[] = "0123456789ABCDEF";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    o.append(s.data() + run, i - run);
    run = i + 1;
    const unsigned char u = (unsigned char)c;
    const char e[3] = {'%', hx[u >> 4], hx[u & 15]};
    o.append(e, 3);
  }
  o.append(s.data() + run, s.size() - run);
}

// Returns a malloc'd string that the caller owns, or null when that allocation fails. Null input
// gives an empty string.
char* quorvane_percent_encode(const char* text) {
  string o;
  tpfsc_pct_encode(o, text ? text : "");
  char* r = (char*)malloc(o.size() + 1);
  if (r) memcpy(r, o.c_str(), o.size() + 1);
  return r;
}

// ---- names and paths ----------------------------------------------------------------

bool tpfsc_name_ok_sv(string_view n) {
  // The limit of 1024 is in bytes, not characters. The dot names are refused because in a path
  // they mean the current and parent folder.
  if (n.empty() || n.size() > 1024 || n == "." || n == "..") return false;
  for (unsigned char c : n)
    if (c < 32 || c == '/' || c == 127) return false;
  return tpdlp_utf8_valid(n.data(), n.size()) == 1;
}
int tpfsc_name_ok(const char* bytes, size_t len) { return bytes && tpfsc_name_ok_sv(string_view(bytes, len)) ? 1 : 0; }

// Rebuilds the path with one slash before each segment and none at the end: "a//b/" becomes
// "/a/b", while null, "" and "/" all become "". Dot segments are rejected, not resolved. On -1,
// out may already hold the segments before the bad one.
int tpfsc_path_norm(const char* text, string* out) {
  out->clear();
  if (!text) return 0;
  string_view s(text);
  size_t i = 0;
  while (i <= s.size()) {
    size_t e = s.find('/', i);
    if (e == string_view::npos) e = s.size();
    string_view seg = s.substr(i, e - i);
    if (!seg.empty()) {
      if (seg.size() > 1024 || seg == "." || seg == "..") return -1;
      for (unsigned char c : seg)
        if (c < 32 || c == 127) return -1;
      if (!tpdlp_utf8_valid(seg.data(), seg.size())) return -1;
      out->push_back('/');
      out->append(seg);
    }
    i = e + 1;
  }
  return 0;
}

// Expects the form tpfsc_path_norm produces: each round starts on a slash, which i + 1 skips.
// Encoding segment by segment keeps the separators, so "/a b/c" becomes "/a%20b/c".
void tpfsc_add_enc_path(string& out, string_view norm) {
  size_t i = 0;
  while (i < norm.size()) {
    size_t e = norm.find('/', i + 1);
    if (e == string_view::npos) e = norm.size();
    out += '/';
    tpfsc_pct_encode(out, norm.substr(i + 1, e - i - 1));
    i = e;
  }
}

// ---- hosts, ports and base URLs ---------------------------------------------------------

static bool host_norm(string_view h, string& out) {
  if (h.empty()) return false;
  if (h[0] == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    int colons = 0;
    for (size_t i = 1; i + 1 < h.size(); ++i) {
      char c = h[i];
      if (c == ':') ++colons;
      else if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == '.')) return false;
    }
    // Even the shortest IPv6 form, ::, has two colons, so fewer means this is no IPv6 address.
    if (colons < 2) return false;
  } else {
    if (h[0] == '-' || h[0] == '.') return false;
    for (char c : h)
      if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  for (char c : h) out += lower(c);
  return true;
}

static int parse_port(string_view p) {
  p = trim(p);
  // Five digits at most keep the value within 99999, so the int cannot overflow before the range
  // check.
  if (p.empty() || p.size() > 5) return -1;
  int v = 0;
  for (char c : p) {
    if (!is_digit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return (v >= 1 && v <= 65535) ? v : -1;
}

int tpfsc_build_full_url(const char* server_url, const char* port, int https, string* out, string* msg) {
  if (!server_url) { *msg = "ServerUrl is missing"; return -1; }
  string_view s = trim(server_url);
  if (s.empty()) { *msg = "ServerUrl is empty"; return -1; }
  if (s.size() > 8192) { *msg = "ServerUrl is longer than 8192 bytes"; return -1; }
  for (unsigned char c : s)
    if (c < 0x20 || c == 127) { *msg = "ServerUrl contains a control character"; return -1; }
  if (is_alpha(s[0])) {
    size_t j = 1;
    while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) ++j;
    // Only a name followed by :// is a scheme; in "host:8080" the scan stops at the colon and
    // nothing is removed.
    if (s.substr(j, 3) == "://") s.remove_prefix(j + 3);
  }
  size_t e = s.find_first_of("#/?\\");
  string_view addr = s.substr(0, e);
  size_t at = addr.rfind('@');
  if (at != string_view::npos) addr.remove_prefix(at + 1);
  string_view host, uport;
  bool bare6 = false;
  if (!addr.empty() && addr[0] == '[') {
    size_t rb = addr.find(']');
    if (rb == string_view::npos) { *msg = "ServerUrl has an unterminated IPv6 literal"; return -1; }
    host = addr.substr(0, rb + 1);
    string_view rest = addr.substr(rb + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') { *msg = "ServerUrl has text after the IPv6 literal"; return -1; }
      uport = rest.substr(1);
    }
  } else {
    size_t c1 = addr.find(':');
    // Two or more colons without brackets can only be a bare IPv6 address, so the last group is
    // not taken as a port: "fe80::1" becomes "[fe80::1]". A port for such an address has to come
    // from the port argument.
    if (c1 != string_view::npos && addr.find(':', c1 + 1) != string_view::npos) {
      bare6 = true;
      host = addr;
    } else if (c1 != string_view::npos) {
      host = addr.substr(0, c1);
      uport = addr.substr(c1 + 1);
    } else {
      host = addr;
    }
  }
  string r = https ? "https://" : "http://";
  if (bare6) {
    for (char c : host)
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == '.' || c == ':')) {
        *msg = "ServerUrl is not a host name, IPv4 or IPv6 address";
        return -1;
      }
    r += '[';
    for (char c : host) r += lower(c);
    r += ']';
  } else if (!host_norm(host, r)) {
    *msg = "ServerUrl is not a host name, IPv4 or IPv6 address";
    return -1;
  }
  // The port argument beats the one in the address, which beats the scheme's default. A port
  // argument of only whitespace counts as not given.
  int pv = -1;
  if (port && *port) {
    pv = parse_port(port);
    if (pv < 0 && !trim(port).empty()) { *msg = "ServerPort is not a port number (1-65535)"; return -1; }
  }
  if (pv < 0 && !uport.empty()) {
    pv = parse_port(uport);
    if (pv < 0) { *msg = "the port in ServerUrl is not a port number (1-65535)"; return -1; }
  }
  if (pv < 0) pv = https ? 443 : 80;
  r += ':';
  r += std::to_string(pv);
  *out = std::move(r);
  return 0;
}

int tpfsc_norm_base(const char* full_url, string* out, string* msg) {
  if (!full_url) { *msg = "FullUrl is missing"; return -1; }
  string_view s = trim(full_url);
  if (s.empty()) { *msg = "FullUrl is empty"; return -1; }
  if (s.size() > 8192) { *msg = "FullUrl is longer than 8192 bytes"; return -1; }
  size_t k;
  if (istarts(s, "http://")) k = 7;
  else if (istarts(s, "https://")) k = 8;
  else { *msg = "FullUrl must start with http:// or https://"; return -1; }
  // Anything outside printable ASCII is refused, inner spaces included, so such characters must
  // already be percent-encoded.
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '\\') {
      *msg = "FullUrl contains a character a URL cannot carry";
      return -1;
    }
  string_view rest = s.substr(k);
  size_t e = rest.find_first_of("/?#");
  if (e == string_view::npos) e = rest.size();
  string_view auth = rest.substr(0, e), tail = rest.substr(e);
  size_t at = auth.rfind('@');
  if (at != string_view::npos) auth.remove_prefix(at + 1);
  string_view host, port;
  if (!auth.empty() && auth[0] == '[') {
    size_t rb = auth.find(']');
    if (rb == string_view::npos) { *msg = "FullUrl has an unterminated IPv6 literal"; return -1; }
    host = auth.substr(0, rb + 1);
    string_view after = auth.substr(rb + 1);
    if (!after.empty()) {
      if (after[0] != ':') { *msg = "FullUrl has a bad port"; return -1; }
      port = after.substr(1);
    }
  } else {
    size_t c = auth.find(':');
    host = auth.substr(0, c);
    if (c != string_view::npos) port = auth.substr(c + 1);
  }
  string r;
  for (size_t i = 0; i < k; ++i) r += lower(s[i]);
  if (!host_norm(host, r)) { *msg = "FullUrl has no usable host"; return -1; }
  if (!port.empty()) {
    int pv = parse_port(port);
    if (pv < 0) { *msg = "FullUrl has a bad port"; return -1; }
    r += ':';
    r += std::to_string(pv);
  }
  size_t q = tail.find_first_of("?#");
  string_view path = tail.substr(0, q);
  // Doubled slashes collapse; trailing ones go.
  char prev = 0;
  // The loop that follows trims trailing slashes but stops at length k, which keeps it out of the
  // scheme's own slashes.
  for (char c : path) {
    if (c == '/' && prev == '/') continue;
    r += c;
    prev = c;
  }
  while (r.size() > k && r.back() == '/') r.pop_back();
  *out = std::move(r);
  return 0;
}

// ---- schemes and origins -------------------------------------------------------------------

namespace {
// Host is a view into the URL passed to origin_of, so that text must outlive this. The other
// fields mean something only when ok is true, since parsing may stop after setting some of them.
struct Origin {
  bool ok = false, https = false;
  string_view host;
  int port = 0;
};
Origin origin_of(const char* u) {
  Origin o;
  if (!u) return o;
  string_view s(u);
  size_t k;
  if (istarts(s, "https://")) { k = 8; o.https = true; }
  else if (istarts(s, "http://")) k = 7;
  else return o;
  string_view rest = s.substr(k);
  string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = auth.rfind('@');
  if (at != string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty() || auth[0] == ':') return o;
  string_view port;
  if (auth[0] == '[') {
    size_t rb = auth.find(']');
    if (rb == string_view::npos) return o;
    o.host = auth.substr(0, rb + 1);
    if (rb + 1 < auth.size() && auth[rb + 1] == ':') port = auth.substr(rb + 2);
  } else {
    size_t c = auth.find(':');
    o.host = auth.substr(0, c);
    if (c != string_view::npos) port = auth.substr(c + 1);
  }
  // Filling in the scheme's default lets a URL without a port compare equal to one that spells out
  // 80 or 443.
  o.port = o.https ? 443 : 80;
  if (!port.empty()) {
    int v = 0;
    for (char c : port) {
      // Testing v before multiplying stops long digit runs before the int can overflow.
      if (!is_digit(c) || v > 65535) return o;
      v = v * 10 + (c - '0');
    }
    o.port = v;
  }
  o.ok = true;
  return o;
}
}  // namespace

int tpfsc_url_is_http(const char* u) { return origin_of(u).ok ? 1 : 0; }
int tpfsc_url_is_https(const char* u) {
  Origin o = origin_of(u);
  return o.ok && o.https ? 1 : 0;
}
// Scheme, host and port must all agree, with letter case in the host ignored. Two URLs that do not
// parse are never the same origin, even if their text is identical.
int tpfsc_same_origin(const char* a, const char* b) {
  Origin x = origin_of(a), y = origin_of(b);
  return x.ok && y.ok && x.https == y.https && ieq(x.host, y.host) && x.port == y.port ? 1 : 0;
}
// Ports are not compared, because moving from http to https normally changes the port from 80 to
// 443.
int tpfsc_is_https_upgrade(const char* a, const char* b) {
  Origin x = origin_of(a), y = origin_of(b);
  return x.ok && y.ok && !x.https && y.https && ieq(x.host, y.host) ? 1 : 0;
}

string tpfsc_redacted(string_view s) {
  string o;
  size_t i = 0;
  size_t k = istarts(s, "http://") ? 7 : istarts(s, "https://") ? 8 : 0;
  if (k) {
    o.append(s.substr(0, k));
    string_view rest = s.substr(k);
    size_t e = rest.find_first_of("/?#");
    if (e == string_view::npos) e = rest.size();
    string_view auth = rest.substr(0, e);
    size_t at = auth.rfind('@');
    if (at != string_view::npos) auth.remove_prefix(at + 1);
    o.append(auth);
    i = k + e;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '#') break;
    if (c == '?') {
      if (s.substr(i, 12) == "?format=json") {
        o += c;
        continue;
      }
      o += "?<redacted>";
      break;
    }
    o += c;
  }
  return o;
}

void tpfsc_redact(const char* text, char* out, size_t cap) {
  if (!out || cap == 0) return;
  string r = tpfsc_redacted(text ? text : "");
  // One byte of cap is set aside for the terminator, so longer text is cut at cap - 1 bytes.
  size_t n = r.size() < cap - 1 ? r.size() : cap - 1;
  memcpy(out, r.data(), n);
  out[n] = 0;
}

void tpfsc_scrub(string& msg, const char* key) {
  if (!key) return;
  size_t kl = strlen(key);
  // Masking a key of three bytes or fewer would blank out unrelated parts of the message.
  if (kl <= 3) return;
  size_t pos = 0;
  while ((pos = msg.find(key, pos, kl)) != string::npos) {
    msg.replace(pos, kl, "***");
    // Continues after the inserted asterisks, so the mask itself is not searched again.
    pos += 3;
  }
}

void tpfsc_wipe(string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be discarded. This must precede clear(), which sets the size to zero.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// ---- GUID ------------------------------------------------------------------------------------

void tpfsc_guid(char out[37]) {
  unsigned char b[16];
  bool ok = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until 16 are in. An error or end
    // of file leads to the fallback below.
    while (got < 16) {
      ssize_t n = read(fd, b + got, 16 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    ok = got == 16;
    close(fd);
  }
  if (!ok) {
    // Fallback seed from the clock, a stack address and a counter; the counter separates calls
    // that see the same clock reading and address.
    static std::atomic<uint64_t> counter{0};
    int local = 0;
    uint64_t x = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 uint64_t(uintptr_t(&local)) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 16; i += 8) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      memcpy(b + i, &z, 8);
    }
  }
  // Sets the version 4 and variant bits that mark a random GUID; the third group therefore starts
  // with 4.
  b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ---- versions -----------------------------------------------------------------------------------

int tpfsc_parse_version(const char* bytes, size_t len, int64_t nums[4], char* text, size_t cap) {
  for (int i = 0; i < 4; ++i) nums[i] = -1;
  if (text && cap) text[0] = 0;
  if (!bytes) return -1;
  string_view s = trim(string_view(bytes, len));
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') s = trim(s.substr(1, s.size() - 2));
  int n = 0;
  size_t i = 0;
  while (true) {
    if (n == 4) return -1;
    size_t st = i;
    int64_t v = 0;
    while (i < s.size() && is_digit(s[i])) {
      v = v * 10 + (s[i] - '0');
      // Checked after each digit, so v stays far below the int64_t limit and each part fits a
      // signed 32-bit value.
      if (v > 2147483647) return -1;
      ++i;
    }
    if (i == st) return -1;
    nums[n++] = v;
    if (i == s.size()) break;
    if (s[i] != '.') return -1;
    ++i;
  }
  if (n < 2) {
    for (int k = 0; k < 4; ++k) nums[k] = -1;
    return -1;
  }
  string t;
  for (int k = 0; k < n; ++k) {
    if (k) t += '.';
    t += std::to_string(nums[k]);
  }
  if (text && cap) snprintf(text, cap, "%s", t.c_str());
  return 0;
}

int tpfsc_version_ok(const int64_t v[4]) {
  if (v[0] > 1) return 1;
  if (v[0] != 1) return 0;
  if (v[1] > 1) return 1;
  if (v[1] != 1) return 0;
  if (v[2] > 0) return 1;
  if (v[2] != 0) return 0;
  return v[3] >= 0 ? 1 : 0;
}

// ---- ids --------------------------------------------------------------------------------------

int32_t tpfsc_stable_hash(const char* bytes, size_t len) {
  tp_stable_hash::Lanes l;
  const unsigned char* p = (const unsigned char*)bytes;
  size_t i = 0;
  // A zero byte ends the text even before len is reached.
  while (i < len && p[i]) {
    unsigned char b = p[i];
    size_t n;
    uint32_t cp;
    if (b < 0x80) { l.add_unit(b); ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) { n = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 2; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 3; cp = b & 0x07; }
    else { l.add_unit(0xFFFD); ++i; continue; }
    bool bad = false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= len || (p[i + k] & 0xC0) != 0x80) { bad = true; break; }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (bad) break;
    l.add_code_point(cp);
    i += n + 1;
  }
  return l.value();
}

// The FNV-1a step, starting from a given hash. Hashing "a" and then "b" from that result equals
// hashing "ab", so an id can be extended without rereading the earlier text.
uint64_t tpfsc_item_id_more(uint64_t h, string_view more) {
  for (unsigned char c : more) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t tpfsc_item_id(string_view folder, string_view inside) {
  uint64_t h = tpfsc_item_id_more(0x0927dc8a91f27a5bull, folder);
  // Feeds in a single zero byte as a separator, so folder "ab" with "c" and folder "a" with "bc"
  // hash different bytes.
  h = tpfsc_item_id_more(h, string_view("", 1));
  return tpfsc_item_id_more(h, inside);
}

// Hashes an escaped form of the text without building that string. The hash depends on each byte
// fed in, so changing an escaping rule here changes the ids of texts it touches.
int32_t tpfsc_legacy_pq(string_view text) {
  static const char hx[] = "0123456789ABCDEF";
  auto hv = [](char c) { return is_digit(c) ? c - '0' : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : -1; };
  // The escaped text is ASCII without zero bytes: each of its bytes is one unit of the
  // stable hash, so it goes straight in.
  tp_stable_hash::Lanes o;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = (unsigned char)text[i];
    if (c == '#') break;
    if (c == '\\') { o.add_unit('/'); continue; }
    if (is_alpha(char(c)) || is_digit(char(c))) { o.add_unit(c); continue; }
    if (c == '%' && i + 2 < text.size() && hv(text[i + 1]) >= 0 && hv(text[i + 2]) >= 0) {
      char d = char(hv(text[i + 1]) * 16 + hv(text[i + 2]));
      // Escapes of unreserved characters are undone, so "%41" hashes like "A". For others just the
      // percent sign is added and the two digits follow in later rounds with their case kept:
      // "%2f" stays "%2f".
      if (is_alpha(d) || is_digit(d) || d == '-' || d == '.' || d == '_' || d == '~') {
        o.add_unit((unsigned char)d);
        i += 2;
      } else {
        o.add_unit('%');
      }
      continue;
    }
    // strchr also finds the terminating zero, so the extra test on c sends a zero byte to the
    // escaping below. A percent sign without two hex digits ends up there as well and becomes %25.
    if (strchr("-._~!$&'()*+,;=:@/[]?", c) && c) { o.add_unit(c); continue; }
    o.add_unit('%');
    o.add_unit((unsigned char)hx[c >> 4]);
    o.add_unit((unsigned char)hx[c & 15]);
  }
  return o.value();
}
