// The stable string hash: two 33-multiply-XOR lanes over UTF-16 code units.
// Stored ids depend on every bit of it (seeds, multiplier, lane pairing, sign
// rule), so it must never change. Lanes is the core every variant shares; each
// variant brings its own UTF-8 reading. strict_utf8 is the strict one.
#ifndef TP_STABLE_HASH_HPP
#define TP_STABLE_HASH_HPP

#include <cstddef>
#include <cstdint>

namespace tp_stable_hash {

struct Lanes {
  uint32_t h1 = 5381;
  uint32_t h2 = 5381;
  uint64_t units = 0;
  bool stopped = false;  // a zero unit ends the walk

  void add_unit(uint16_t u) {
    if (stopped) return;
    if (u == 0) {
      stopped = true;
      return;
    }
    if (units & 1)
      h2 = (h2 * 33u) ^ u;
    else
      h1 = (h1 * 33u) ^ u;
    ++units;
  }
  // A code point above U+FFFF goes in as its surrogate pair, high unit first.
  void add_code_point(uint32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      add_unit(uint16_t(0xD800 + (cp >> 10)));
      add_unit(uint16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      add_unit(uint16_t(cp));
    }
  }
  int32_t raw() const { return int32_t(h1 + h2 * 1566083941u); }
  int32_t value() const {
    int32_t r = raw();
    if (r == INT32_MIN) return 0;
    return r < 0 ? -r : r;
  }
};

// Strict UTF-8 up to the first zero byte: overlong forms, surrogates, values
// above U+10FFFF, stray or missing continuation bytes are refused.
// Returns false for invalid input and leaves *out alone.
inline bool strict_utf8(const char* text, int32_t* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  Lanes l;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (*p) {
    unsigned char b = *p;
    uint32_t cp;
    if (b < 0x80) {
      cp = b;
      p += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(p[1])) return false;
      cp = (uint32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(p[1]) || !cont(p[2])) return false;
      cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      if (!cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      cp = (uint32_t(b & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      p += 4;
    } else {
      return false;  // stray continuation, C0/C1 overlong lead, F8..FF
    }
    l.add_code_point(cp);
  }
  *out = l.value();
  return true;
}

}  // namespace tp_stable_hash

#endif
