/*
 * Holds the text, buffer and address primitives the SMB client builds on, without any dependence
 * on the system locale for case. Growth of a tp3c_buf goes through one routine that reserves the
 * terminator and records failure in the buffer, so callers can chain appends and test failed once
 * at the end. The parsers report trouble by return code, and the path and pattern checks also
 * leave a message in a per-thread buffer. Parsed addresses are reduced to one form, with
 * IPv4-mapped IPv6 turned into IPv4, and the CIDR parser and matcher rely on that form.
 */
#include "tp3c_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One buffer per thread, so an error set on one thread doesn't overwrite the text another is
// reading.
thread_local char g_err[512];

// Makes room for extra more bytes plus the terminator by doubling from 256. With len 250 and extra
// 10 the need is 261, so the capacity becomes 512. A failure sets the sticky flag but leaves the
// existing bytes in place.
bool grow(tp3c_buf *b, size_t extra) {
  if (!b || b->failed) return false;
  // Tested before the sum below, which could otherwise wrap to a small need and let the caller
  // copy past the block.
  if (extra > SIZE_MAX - b->len - 1) {
    b->failed = 1;
    return false;
  }
  size_t need = b->len + extra + 1;
  if (b->cap >= need) return true;
  size_t size = b->cap ? b->cap : 256;
  while (size < need) {
    if (size > (size_t(1) << 31)) {
      b->failed = 1;
      return false;
    }
    size *= 2;
  }
  // The result goes into p first: when realloc fails the old block still exists, and b must keep
  // pointing to it so that tp3c_buf_free can release it.
  void *p = std::realloc(b->data, size);
  if (!p) {
    b->failed = 1;
    return false;
  }
  b->data = static_cast<unsigned char *>(p);
  b->cap = size;
  return true;
}

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged, so accented
// letters compare case-sensitively.
int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

extern "C" {

void tp3c_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
}

// Returns its own code argument, so a caller can record the message and leave in one return
// statement.
int tp3c_fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
  return code;
}

// The pointer refers to the calling thread's buffer, and the next error set on that thread
// replaces the text. Copy it if it must last longer.
const char *tp3c_error(void) { return g_err; }

// bytes must not point into buf itself, because growing may move the block before the copy. With n
// 0 bytes may be NULL, and the call still allocates and terminates the buffer.
void tp3c_buf_put(tp3c_buf *buf, const void *bytes, size_t n) {
  if (!grow(buf, n)) return;
  if (n) std::memcpy(buf->data + buf->len, bytes, n);
  buf->len += n;
  buf->data[buf->len] = 0;
}

void tp3c_buf_str(tp3c_buf *buf, const char *text) {
  if (text) tp3c_buf_put(buf, text, std::strlen(text));
}

// Formats into a stack buffer first, which also yields the full length. Up to 511 characters are
// then appended from there; longer text is formatted a second time straight into the grown buffer.
// The arguments must not point into buf, since growing may move it.
void tp3c_buf_printf(tp3c_buf *buf, const char *fmt, ...) {
  if (!buf || buf->failed) return;
  char scratch[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n <= 511) {
    tp3c_buf_put(buf, scratch, size_t(n));
    return;
  }
  if (!grow(buf, size_t(n))) return;
  // The first vsnprintf consumed the argument list, so it has to be started again. The size n + 1
  // is covered by the terminator byte that grow reserves.
  va_start(ap, fmt);
  std::vsnprintf(reinterpret_cast<char *>(buf->data + buf->len), size_t(n) + 1, fmt, ap);
  va_end(ap);
  buf->len += size_t(n);
  buf->data[buf->len] = 0;
}

void tp3c_buf_byte(tp3c_buf *buf, int value) {
  // A byte needs room for itself and the terminator: len + 2.
  unsigned char c = static_cast<unsigned char>(value & 0xFF);
  tp3c_buf_put(buf, &c, 1);
}

// Zeroing the struct also clears the sticky failure, so the same buffer can be used again, and a
// second free does nothing.
void tp3c_buf_free(tp3c_buf *buf) {
  if (!buf) return;
  std::free(buf->data);
  std::memset(buf, 0, sizeof *buf);
}

// The basis is a parameter so that hashes can be chained: passing one call's result as the next
// call's basis gives the hash of the joined bytes. With n 0 the basis comes back unchanged.
uint64_t tp3c_fnv1a64(const void *bytes, size_t n, uint64_t basis) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t h = basis;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Rewrites a path as components joined by single slashes, with none at either end: "\a//b/"
// becomes "a/b". NULL, an empty path and a path of separators only all give "". The result is
// built in res, so out is untouched on failure. Code -6 means an unacceptable name and -9 an
// output buffer that is too small.
int tp3c_vpath(const char *path, char *out, size_t cap) {
  if (!path) path = "";
  size_t total = std::strlen(path);
  if (total > 2048) return tp3c_fail(-6, "name longer than %d bytes", 2048);
  char res[1025];
  size_t rlen = 0;
  int comps = 0;
  size_t i = 0;
  while (i < total) {
    while (i < total && (path[i] == '/' || path[i] == '\\')) ++i;
    if (i >= total) break;
    size_t start = i;
    while (i < total && path[i] != '/' && path[i] != '\\') ++i;
    const char *c = path + start;
    size_t clen = i - start;
    // Dot components are refused, not resolved, so the result can't climb above the folder it is
    // applied to.
    if ((clen == 1 && c[0] == '.') || (clen == 2 && c[0] == '.' && c[1] == '.'))
      return tp3c_fail(-6, "\"%.*s\" is not a valid name component", int(clen), c);
    if (clen > 255) return tp3c_fail(-6, "name component longer than %d bytes", 255);
    for (size_t k = 0; k < clen; ++k) {
      unsigned char ch = static_cast<unsigned char>(c[k]);
      if (ch < 0x20 || ch == 0x7F) return tp3c_fail(-6, "control byte in a name component");
    }
    // Windows strips trailing dots and spaces from names, so such a component could end up naming
    // a different file.
    if (c[clen - 1] == '.' || c[clen - 1] == ' ')
      return tp3c_fail(-6, "name component ends in a dot or a space");
    if (++comps > 64) return tp3c_fail(-6, "deeper than %d components", 64);
    // The + 1 counts the joining slash. From rlen 1000, a component of 23 bytes gives exactly 1024
    // and passes, while one of 24 is refused.
    if (rlen + clen + 1 >= 1025) return tp3c_fail(-6, "path longer than %d bytes", 1024);
    if (rlen) res[rlen++] = '/';
    std::memcpy(res + rlen, c, clen);
    rlen += clen;
  }
  if (!out || cap <= rlen) return tp3c_fail(-9, "the name needs %d bytes", int(rlen + 1));
  std::memcpy(out, res, rlen);
  out[rlen] = 0;
  return 0;
}

int tp3c_pat_check(const char *pattern) {
  if (!pattern) return tp3c_fail(-6, "NULL pattern");
  size_t n = std::strlen(pattern);
  if (n > 512) return tp3c_fail(-6, "pattern longer than %d bytes", 512);
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
    // there and would be taken for control bytes.
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c == '/' || c == '\\') return tp3c_fail(-6, "the pattern is a leaf name only");
    if (c < 0x20 || c == 0x7F) return tp3c_fail(-6, "control byte in the pattern");
  }
  return 0;
}

// Matches without recursion by remembering only the latest star. For "*ab" against "aab", the star
// first takes nothing, "a" matches and "b" fails on the second "a"; the star then takes one byte
// and the rest matches. A "?" stands for one byte, not one UTF-8 character.
int tp3c_glob_match(const char *pattern, const char *name) {
  if (!pattern || !name) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);
  const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
  const unsigned char *star = nullptr, *star_s = nullptr;
  while (*s) {
    if (*p == '*') {
      while (*p == '*') ++p;
      star = p;
      star_s = s;
      continue;
    }
    if (*p && (*p == '?' || lower(*p) == lower(*s))) {
      ++p;
      ++s;
      continue;
    }
    if (!star) return 0;
    // Goes back to just after the star and lets it swallow one more byte of the name. Earlier
    // stars need no retry, since the latest one can absorb whatever they would have.
    p = star;
    s = ++star_s;
  }
  while (*p == '*') ++p;
  return *p == 0;
}

// Neither argument may be NULL. When the bytes are equal and x is at its terminator, both strings
// have ended, so the result is 0.
int tp3c_casecmp(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (;; ++x, ++y) {
    int d = lower(*x) - lower(*y);
    if (d || !*x) return d;
  }
}

int tp3c_ncasecmp(const char *a, const char *b, size_t n) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; ++i) {
    int d = lower(x[i]) - lower(y[i]);
    if (d || !x[i]) return d;
  }
  return 0;
}

// Writes no terminator, and out_len counts bytes, not UTF-16 units. On failure out_len stays 0,
// though out may already hold part of the text.
int tp3c_utf8_to_utf16le(const char *text, unsigned char *out, size_t cap, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!text) return -1;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t o = 0;
  while (*s) {
    unsigned c = *s;
    uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if (c >= 0xC0 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF7) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return -1;
    }
    for (int k = 1; k <= extra; ++k) {
      unsigned cc = s[k];  // the terminator fails this test, so no read past it
      if (cc < 0x80 || cc > 0xBF) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), surrogates and
    // values beyond Unicode's range.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    s += extra + 1;
    if (cp < 0x10000) {
      // cap is compared with 2 first because cap - 2 would wrap for a smaller buffer.
      if (!out || cap < 2 || o > cap - 2) return -1;
      out[o++] = cp & 0xFF;
      out[o++] = cp >> 8;
    } else {
      if (!out || cap < 4 || o > cap - 4) return -1;
      uint32_t v = cp - 0x10000;
      // The low half can be taken from cp instead of v because subtracting 0x10000 doesn't change
      // the low ten bits. For U+1F600, v is 0xF600, giving D83D and DE00.
      unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (cp & 0x3FF);
      out[o++] = hi & 0xFF;
      out[o++] = hi >> 8;
      out[o++] = lo & 0xFF;
      out[o++] = lo >> 8;
    }
  }
  if (out_len) *out_len = o;
  return 0;
}

// Returns the byte length without the terminator, or -1 for an odd length, an unpaired surrogate
// or too little room; cap must include the terminator.
int tp3c_utf16_to_utf8(const unsigned char *bytes, size_t n, char *out, size_t cap) {
  if ((n & 1) || !out || (n && !bytes)) return -1;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t u = bytes[i] | (bytes[i + 1] << 8);
    uint32_t cp = u;
    // A zero unit would end the C string early and hide the rest of the name.
    if (u == 0) return -1;
    if (u >= 0xDC00 && u <= 0xDFFF) return -1;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > n) return -1;
      uint32_t lo = bytes[i + 2] | (bytes[i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return -1;
      cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low surrogate just consumed; the loop's own step skips the high one.
      i += 2;
    }
    unsigned char tmp[4];
    size_t k;
    if (cp < 0x80) {
      tmp[0] = cp;
      k = 1;
    } else if (cp < 0x800) {
      tmp[0] = 0xC0 | (cp >> 6);
      tmp[1] = 0x80 | (cp & 0x3F);
      k = 2;
    } else if (cp < 0x10000) {
      tmp[0] = 0xE0 | (cp >> 12);
      tmp[1] = 0x80 | ((cp >> 6) & 0x3F);
      tmp[2] = 0x80 | (cp & 0x3F);
      k = 3;
    } else {
      tmp[0] = 0xF0 | (cp >> 18);
      tmp[1] = 0x80 | ((cp >> 12) & 0x3F);
      tmp[2] = 0x80 | ((cp >> 6) & 0x3F);
      tmp[3] = 0x80 | (cp & 0x3F);
      k = 4;
    }
    if (o + k > cap) return -1;
    std::memcpy(out + o, tmp, k);
    o += k;
  }
  if (o + 1 > cap) return -1;
  out[o] = 0;
  return int(o);
}

// The caller releases the result with free(). A single byte 0x4D becomes "TQ==", and n 0 gives an
// allocated empty string.
char *tp3c_b64enc(const void *bytes, size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  // Keeps the size computed for malloc from wrapping.
  if (n > (SIZE_MAX / 4) * 3 - 3) return nullptr;
  char *out = static_cast<char *>(std::malloc(4 * ((n + 2) / 3) + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out[o++] = kAlpha[(v >> 18) & 63];
    out[o++] = kAlpha[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kAlpha[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kAlpha[v & 63] : '=';
  }
  out[o] = 0;
  return out;
}

// Accepts the standard and the URL-safe alphabet. -2 marks characters to skip, including "=", and
// -1 marks invalid ones.
static int b64val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  if (c == '\n' || c == '\r' || c == ' ' || c == '=') return -2;
  return -1;
}

// Appends the decoded bytes to what buf already holds. The whole text is checked before anything
// is written, so malformed input leaves the buffer as it was.
int tp3c_b64dec(const char *text, tp3c_buf *buf) {
  if (!text || !buf) return -1;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t digits = 0;
  for (const unsigned char *q = s; *q; ++q) {
    int v = b64val(*q);
    if (v == -1) return -1;
    if (v >= 0) ++digits;
  }
  if (!digits) return buf->failed ? -1 : 0;
  tp3c_buf_put(buf, nullptr, 0);
  if (buf->failed) return -1;
  uint32_t acc = 0;
  int bits = 0;
  unsigned char chunk[256];
  size_t cn = 0;
  for (; *s; ++s) {
    int v = b64val(*s);
    if (v < 0) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc is never cleared: older bits move up and are cut off by the cast. Bits left at the end
      // are dropped, so "TQ" carries 12 bits and yields one byte, 0x4D.
      chunk[cn++] = static_cast<unsigned char>(acc >> bits);
      if (cn == sizeof chunk) {
        tp3c_buf_put(buf, chunk, cn);
        cn = 0;
      }
    }
  }
  tp3c_buf_put(buf, chunk, cn);
  return buf->failed ? -1 : 0;
}

// Needs exactly four decimal parts filling all n characters. Leading zeros don't mean octal: "010"
// is 10.
static int parse_quad(const char *s, size_t n, unsigned char out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (i >= n || s[i] != '.') return -1;
      ++i;
    }
    unsigned v = 0;
    size_t d = 0;
    // Reading up to a fourth digit lets the length test below refuse "1234", while keeping v from
    // overflowing on long digit runs.
    while (i < n && s[i] >= '0' && s[i] <= '9' && d < 4) {
      v = v * 10 + unsigned(s[i] - '0');
      ++i;
      ++d;
    }
    if (d < 1 || d > 3 || v > 255) return -1;
    out[part] = static_cast<unsigned char>(v);
  }
  return i == n ? 0 : -1;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects the groups in order and notes in dbl how many came before "::" (-1 if there is none);
// the zeros are put in afterwards. n must be at least 1.
static int parse_v6(const char *t, size_t n, unsigned char out[16]) {
  uint16_t groups[8] = {};
  unsigned char tail[4];
  int ng = 0, dbl = -1;
  bool have_tail = false;
  size_t i = 0;
  if (n >= 2 && t[0] == ':' && t[1] == ':') {
    dbl = 0;
    i = 2;
  } else if (t[0] == ':') {
    return -1;
  }
  while (i < n) {
    size_t j = i;
    while (j < n && t[j] != ':') ++j;
    size_t len = j - i;
    if (std::memchr(t + i, '.', len)) {
      // A dotted IPv4 tail must come last and fills two groups, so at most six may precede it.
      if (j != n || ng > 6 || parse_quad(t + i, len, tail)) return -1;
      have_tail = true;
      break;
    }
    if (len < 1 || len > 4 || ng >= 8) return -1;
    unsigned v = 0;
    for (size_t k = i; k < j; ++k) {
      int h = hexval(t[k]);
      if (h < 0) return -1;
      v = v * 16 + unsigned(h);
    }
    groups[ng++] = static_cast<uint16_t>(v);
    if (j == n) break;
    if (j + 1 < n && t[j + 1] == ':') {
      if (dbl >= 0) return -1;
      dbl = ng;
      i = j + 2;
    } else {
      i = j + 1;
      if (i == n) return -1;
    }
  }
  int total = ng + (have_tail ? 2 : 0);
  // Without "::" all eight groups must be present; with it at most seven, so that it stands for at
  // least one.
  if (dbl < 0 ? total != 8 : total > 7) return -1;
  uint16_t full[8] = {};
  int tail_groups = have_tail ? 2 : 0;
  if (dbl < 0) {
    for (int k = 0; k < ng; ++k) full[k] = groups[k];
  } else {
    for (int k = 0; k < dbl; ++k) full[k] = groups[k];
    int after = ng - dbl;
    int start = 8 - tail_groups - after;
    for (int k = 0; k < after; ++k) full[start + k] = groups[dbl + k];
  }
  for (int k = 0; k < 8 - tail_groups; ++k) {
    out[2 * k] = full[k] >> 8;
    out[2 * k + 1] = full[k] & 0xFF;
  }
  if (have_tail) std::memcpy(out + 12, tail, 4);
  return 0;
}

// Accepts brackets around the address and drops a zone after "%", so addresses differing only in
// zone become equal. The family is set only after a successful parse.
int tp3c_ip_parse(const char *text, tp3c_addr *addr) {
  if (!addr) return -1;
  std::memset(addr, 0, sizeof *addr);
  if (!text) return -1;
  const char *s = text;
  size_t n = std::strlen(s);
  if (n >= 2 && s[0] == '[' && s[n - 1] == ']') {
    ++s;
    n -= 2;
  }
  if (const void *pct = std::memchr(s, '%', n)) n = size_t(static_cast<const char *>(pct) - s);
  // 45 is the longest form: six groups with their colons (30) and a full dotted tail (15).
  if (n < 1 || n > 45) return -1;
  unsigned char b[16] = {};
  if (!std::memchr(s, ':', n)) {
    if (parse_quad(s, n, b)) return -1;
    addr->family = 4;
    std::memcpy(addr->bytes, b, 4);
    return 0;
  }
  if (parse_v6(s, n, b)) return -1;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::memcmp(b, kMapped, 12)) {
    addr->family = 4;
    std::memcpy(addr->bytes, b + 12, 4);
    return 0;
  }
  addr->family = 6;
  std::memcpy(addr->bytes, b, 16);
  return 0;
}

// Shortens the longest run of at least two zero groups to "::", the first one on a tie:
// 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1. An unknown family gives an empty string.
void tp3c_ip_format(const tp3c_addr *addr, char *out, size_t size) {
  if (!out || !size) return;
  out[0] = 0;
  if (!addr) return;
  const unsigned char *b = addr->bytes;
  if (addr->family == 4) {
    std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return;
  }
  if (addr->family != 6) return;
  unsigned g[8];
  for (int k = 0; k < 8; ++k) g[k] = unsigned(b[2 * k] << 8 | b[2 * k + 1]);
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k]) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && !g[e]) ++e;
    if (e - k >= 2 && e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  char tmp[48];
  size_t o = 0;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      tmp[o++] = ':';
      tmp[o++] = ':';
      k += best_len - 1;
      continue;
    }
    if (o && tmp[o - 1] != ':') tmp[o++] = ':';
    o += size_t(std::snprintf(tmp + o, sizeof tmp - o, "%x", g[k]));
  }
  tmp[o] = 0;
  std::snprintf(out, size, "%s", tmp);
}

// Family 0, left by a failed parse, equals nothing, not even another family 0.
int tp3c_ip_equal(const tp3c_addr *a, const tp3c_addr *b) {
  if (!a || !b || a->family != b->family) return 0;
  if (a->family == 4) return !std::memcmp(a->bytes, b->bytes, 4);
  if (a->family == 6) return !std::memcmp(a->bytes, b->bytes, 16);
  return 0;
}

int tp3c_ip_is_loopback(const tp3c_addr *addr) {
  if (!addr) return 0;
  if (addr->family == 4) return addr->bytes[0] == 127;
  if (addr->family == 6) {
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return !std::memcmp(addr->bytes, kOne, 16);
  }
  return 0;
}

// Without a slash the prefix covers the whole address, so the range is one host.
int tp3c_cidr_parse(const char *text, tp3c_cidr *cidr) {
  if (!cidr) return -1;
  std::memset(cidr, 0, sizeof *cidr);
  if (!text) return -1;
  const char *slash = std::strchr(text, '/');
  size_t alen = slash ? size_t(slash - text) : std::strlen(text);
  if (alen < 1 || alen > 63) return -1;
  char a[64];
  std::memcpy(a, text, alen);
  a[alen] = 0;
  if (tp3c_ip_parse(a, &cidr->addr)) return -1;
  int full = cidr->addr.family == 4 ? 32 : 128;
  int prefix = full;
  if (slash) {
    const char *d = slash + 1;
    size_t nd = std::strlen(d);
    if (nd < 1 || nd > 3) return -1;
    prefix = 0;
    for (size_t k = 0; k < nd; ++k) {
      if (d[k] < '0' || d[k] > '9') return -1;
      prefix = prefix * 10 + (d[k] - '0');
    }
    // A mapped address was reduced to IPv4, but its prefix still counts 128 bits: /104 becomes /8.
    // One below 96 turns negative and is refused.
    if (cidr->addr.family == 4 && std::memchr(a, ':', alen)) prefix -= 96;
  }
  if (prefix < 0 || prefix > full) {
    std::memset(cidr, 0, sizeof *cidr);
    return -1;
  }
  cidr->prefix = prefix;
  int nbytes = full / 8;
  for (int k = 0; k < nbytes; ++k) {
    int keep = prefix - k * 8;
    if (keep >= 8) continue;
    if (keep <= 0)
      cidr->addr.bytes[k] = 0;
    else
      cidr->addr.bytes[k] &= static_cast<unsigned char>(0xFF << (8 - keep));
  }
  return 0;
}

int tp3c_cidr_match(const tp3c_cidr *cidr, const tp3c_addr *addr) {
  if (!cidr || !addr || cidr->addr.family != addr->family) return 0;
  int full = addr->family == 4 ? 32 : addr->family == 6 ? 128 : 0;
  if (!full || cidr->prefix < 0 || cidr->prefix > full) return 0;
  int whole = cidr->prefix / 8, rest = cidr->prefix % 8;
  if (std::memcmp(cidr->addr.bytes, addr->bytes, size_t(whole))) return 0;
  // Must return before bytes[whole] is read: for an IPv6 /128, whole is 16, one past the array.
  if (!rest) return 1;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (cidr->addr.bytes[whole] & mask) == (addr->bytes[whole] & mask);
}

// With out NULL it only checks and counts, so a caller can size its buffer first. Whitespace may
// stand anywhere, even inside a pair, but an odd number of digits fails.
int tp3c_hex_decode(const char *text, size_t n, unsigned char *out, size_t cap, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!text && n) return -1;
  size_t count = 0;
  int hi = -1;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    int v = hexval(c);
    if (v < 0) return -1;
    if (hi < 0) {
      hi = v;
      continue;
    }
    if (out) {
      if (count >= cap) return -1;
      out[count] = static_cast<unsigned char>(hi << 4 | v);
    }
    ++count;
    hi = -1;
  }
  if (hi >= 0) return -1;
  if (out_len) *out_len = count;
  return 0;
}

void tp3c_hex_encode(const void *bytes, size_t n, tp3c_buf *buf) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n; ++i) {
    char two[2] = {kHex[p[i] >> 4], kHex[p[i] & 15]};
    tp3c_buf_put(buf, two, 2);
  }
}

}  // extern "C"
