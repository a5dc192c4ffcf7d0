// Packet buffers, attribute blocks, paths, names and the codec self-test.
#include "sftpc_internal.h"

#include <tpssh/crypto.h>

#include <cstdio>
#include <cstring>

namespace sftpc {

// Builds and reads the big-endian packets of the SFTP client and holds the path, name, code and
// text helpers around them. Buf appends and Rd consumes; both keep an error flag that stays set,
// so a caller can run a chain of calls and check once at the end. attrs_parse walks an attribute
// block through Rd, and json_escape passes text through utf8_clean first. selftest_failures runs
// the codec, hash and path helpers against fixed values and returns the number of failed checks.
void Buf::put(const void* p, size_t n) {
  if (failed) return;
  // Keeps the total at or below 0x7fffffff bytes, so a size always fits a signed 32-bit int.
  if (d.size() + n + 1 > 0x80000000u) { failed = true; return; }
  try {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    d.insert(d.end(), b, b + n);
  } catch (...) {
    failed = true;
  }
}
void Buf::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  put(b, 4);
}
void Buf::u64(uint64_t v) { u32(uint32_t(v >> 32)); u32(uint32_t(v)); }
void Buf::cstr(const char* s) { str(s, s ? std::strlen(s) : 0); }

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Running short sets bad and moves pos to the end; the 0 returned is then no value, so check bad.
uint32_t Rd::u32() {
  if (left() < 4) { bad = true; pos = n; return 0; }
  uint32_t v = be32(p + pos);
  pos += 4;
  return v;
}
uint64_t Rd::u64() {
  if (left() < 8) { bad = true; pos = n; return 0; }
  // The high half needs its own statement: two u32() calls in one expression could run in either
  // order.
  uint64_t hi = u32();
  return hi << 32 | u32();
}
bool Rd::str(std::string* out, size_t limit) {
  if (left() < 4) { bad = true; return false; }
  uint32_t l = be32(p + pos);
  // left() is at least 4 here, so the subtraction cannot wrap; l + 4 could, as 0xffffffff + 4
  // gives 3 in 32 bits.
  if (l > limit || l > left() - 4) { bad = true; return false; }
  if (out) out->assign(reinterpret_cast<const char*>(p + pos + 4), l);
  pos += 4 + l;
  return true;
}

// The flags say which fields follow, in this fixed order. Unused ones (owner and group, access
// time, extension pairs) must still be read, or the next entry of a NAME reply would start at the
// wrong byte.
bool attrs_parse(Rd* r, Attrs* a) {
  *a = Attrs();
  a->flags = r->u32();
  if (r->bad) return false;
  if (a->flags & 0x1) a->size = int64_t(r->u64());
  if (a->flags & 0x2) { r->u32(); r->u32(); }
  if (a->flags & 0x4) a->perms = r->u32();
  if (a->flags & 0x8) { r->u32(); a->mtime = r->u32(); }
  if (a->flags & 0x80000000u) {
    uint32_t c = r->u32();
    // The count comes from the server, so the loop also stops once the data runs out.
    for (uint32_t i = 0; i < c && !r->bad; ++i) {
      if (!r->str(nullptr, 255) || !r->str(nullptr, 255)) return false;
    }
  }
  if (r->bad) return false;
  // Links are tested first, as 0xa000 is not a folder. Then 0100644 (0x81a4) keeps 0x8000 under
  // the mask and is a file, 040755 (0x41ed) keeps nothing and is a folder. Mode 0 counts as a
  // folder too.
  if ((a->perms & 0xf000) == 0xa000) a->folder = false;
  else a->folder = (a->perms & 0xb000) == 0 || (a->perms & 0x4000);
  return true;
}

int norm_path(const char* path, char* out, size_t cap) {
  if (!out || cap < 2) return -1;
  if (!path || !*path) path = "/";
  size_t o = 0;
  out[o++] = '/';
  for (const char* p = path; *p; ++p) {
    if (*p == '/') {
      // out already starts with a slash, so this drops leading and doubled ones: "//a//b/" becomes
      // "/a/b/", and the loop below trims the end.
      if (out[o - 1] == '/') continue;
    }
    if (o + 1 >= cap) return -1;
    out[o++] = *p;
  }
  while (o > 1 && out[o - 1] == '/') --o;
  out[o] = 0;
  return 0;
}

std::string basename_of(const std::string& p) {
  size_t k = p.rfind('/');
  // A path that ends in a slash comes back whole, so "/" stays "/".
  if (k == std::string::npos || k + 1 == p.size()) return p;
  return p.substr(k + 1);
}

bool is_hidden_name(const char* n) { return n && (*n == '.' || *n == '$' || *n == '@'); }

int hex_encode(const uint8_t* b, size_t n, char* out, size_t cap) {
  if (!out || cap <= 2 * n) return -1;
  static const char* h = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out[2 * i] = h[b[i] >> 4], out[2 * i + 1] = h[b[i] & 15];
  out[2 * n] = 0;
  return 0;
}

void sha256_hex(const void* p, size_t n, char* out, size_t cap) {
  if (!out || cap == 0) return;
  // 64 digits and the terminator need 65 bytes; a smaller buffer gets an empty string.
  if (cap <= 64) { out[0] = 0; return; }
  uint8_t d[32];
  tp_sha256(p, n, d);
  hex_encode(d, 32, out, cap);
}

const char* strerror_of(int code) {
  static const char* names[] = {"OK", "NETWORK", "HOSTKEY", "AUTH", "PROTOCOL", "NOTFOUND", "PERM",
                                "NO_SESSION", "INVALID_ARG", "LIMIT", "UNSUPPORTED", "BUFFER", "EOF",
                                "OOM"};
  return code <= 0 && code >= -13 ? names[-code] : "UNKNOWN";
}

const char* status_name(uint32_t st) {
  static const char* names[] = {"OK", "EOF", "NO_SUCH_FILE", "PERMISSION_DENIED", "FAILURE",
                                "BAD_MESSAGE", "NO_CONNECTION", "CONNECTION_LOST", "OP_UNSUPPORTED"};
  return st <= 8 ? names[st] : "UNKNOWN";
}

int status_code(uint32_t st) {
  switch (st) {
    // EOF maps to 0 like OK, so a caller that must tell them apart has to look at st itself.
    case 0: case 1: return 0;
    case 2: return E_NOTFOUND;
    case 3: return E_PERM;
    case 8: return E_UNSUPPORTED;
    default: return E_PROTOCOL;
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t utf8_len(const unsigned char* s, size_t n, size_t i) {
  unsigned c = s[i];
  if (c < 0x80) return 1;
  size_t l;
  unsigned min;
  if (c >= 0xc2 && c <= 0xdf) l = 2, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) l = 3, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) l = 4, min = 0x10000;
  else return 0;
  if (i + l > n) return 0;
  // Keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For c3 a9
  // that is 3, then 3 << 6 | 0x29 = 0xe9.
  unsigned cp = c & (0x3f >> (l - 1));
  for (size_t k = 1; k < l; ++k) {
    if ((s[i + k] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (s[i + k] & 0x3f);
  }
  // Rejects overlong forms (e0 80 80 gives 0, below 0x800), surrogates and values past the Unicode
  // range.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return l;
}

std::string utf8_clean(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t l = utf8_len(u, s.size(), i);
    // Steps one byte only, so a valid character right after a bad byte survives; two bad bytes
    // give two U+FFFD.
    if (!l) { o += "\xef\xbf\xbd"; ++i; continue; }
    o.append(s, i, l);
    i += l;
  }
  return o;
}

void json_escape(std::string* out, const std::string& raw) {
  static const char hex[] = "0123456789abcdef";
  std::string s = utf8_clean(raw);
  for (unsigned char c : s) {
    if (c <= 31) {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out->append(u, 6);
    } else if (c == '"' || c == '\\') {
      *out += '\\';
      *out += char(c);
    } else {
      *out += char(c);
    }
  }
}

int selftest_failures() {
  int bad = 0;
  Buf f;
  f.u32(0);
  f.u8(FX_REALPATH);
  f.u32(7);
  f.cstr("/a");
  uint32_t l = uint32_t(f.size() - 4);
  // Fills in the length written as 0 above: 15 bytes in all, less the 4 of the prefix, is 11.
  f.d[0] = uint8_t(l >> 24), f.d[1] = uint8_t(l >> 16), f.d[2] = uint8_t(l >> 8), f.d[3] = uint8_t(l);
  if (f.size() != 15 || be32(f.d.data()) != 11 || be32(f.d.data() + 9) != 2 ||
      std::memcmp(f.d.data() + 13, "/a", 2))
    ++bad;
  const uint8_t a[] = {1, 2, 3, 4}, b[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  Rd ra(a, 4), rb(b, 8);
  if (ra.u32() != 0x01020304u) ++bad;
  if (rb.u64() != 0x1122334455667788ull) ++bad;
  Buf w;
  w.u32(0xdeadbeef);
  w.u64(0x1122334455667788ull);
  w.cstr("abc");
  Rd rw(w.d.data(), w.size());
  std::string s;
  if (w.size() != 19 || rw.u32() != 0xdeadbeef || rw.u64() != 0x1122334455667788ull ||
      !rw.str(&s, 10) || s != "abc")
    ++bad;
  char hx[65];
  sha256_hex("", 0, hx, sizeof hx);
  if (std::strcmp(hx, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")) ++bad;
  if (!is_hidden_name("$x") || !is_hidden_name(".x") || !is_hidden_name("@x") || is_hidden_name("x") ||
      is_hidden_name(nullptr))
    ++bad;
  char n[64];
  if (norm_path("//a//b/", n, sizeof n) || std::strcmp(n, "/a/b")) ++bad;
  if (norm_path("/", n, sizeof n) || std::strcmp(n, "/")) ++bad;
  if (norm_path("rel", n, sizeof n) || std::strcmp(n, "/rel")) ++bad;
  if (basename_of("/a/b/c.txt") != "c.txt") ++bad;
  return bad;
}

}  // namespace sftpc
