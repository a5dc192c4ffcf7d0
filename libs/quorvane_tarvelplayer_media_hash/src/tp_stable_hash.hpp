// The stable string hash: two 33-multiply-XOR lanes over UTF-16 code units.
// Stored ids depend on every bit of it (seeds, multiplier, lane pairing, sign
// rule), so it must never change. Lanes is the core every variant shares; the
// variants differ only in how they read UTF-8, and all agree on valid UTF-8
// without zero bytes:
//   strict_utf8     refuses anything malformed (the exported hash)
//   lenient_utf8    decodes without range checks, 0 for unreadable input
//   replacing_utf8  counted bytes, malformed parts become U+FFFD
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

  void add_unit(uint32_t u) {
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
      add_unit(0xD800 + (cp >> 10));
      add_unit(0xDC00 + (cp & 0x3FF));
    } else {
      add_unit(cp);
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

// Lenient reading up to the first zero byte: leads C2..DF, E0..EF and F0..F7
// with the right number of continuation bytes decode without further checks
// (overlong forms, surrogates and values above U+10FFFF pass; a decoded zero
// ends the text). Any other sequence makes the whole value 0.
inline int32_t lenient_utf8(const char* text) {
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
      if (!cont(p[1])) return 0;
      cp = (uint32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(p[1]) || !cont(p[2])) return 0;
      cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      if (!cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
      cp = (uint32_t(b & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
      p += 4;
    } else {
      return 0;
    }
    if (cp == 0) break;
    l.add_code_point(cp);
  }
  return l.value();
}

// Replacing reading of a counted buffer. Mode 1: every byte is a unit. Other
// modes decode UTF-8 where each malformed part becomes U+FFFD (a bad lead or
// bad second byte consumes only the lead; a bad later byte is read again as
// the next lead); mode 0 feeds UTF-16 units, any other mode the code points
// themselves. A zero unit ends the walk. Take raw() or value() of the result.
inline Lanes replacing_utf8(const void* data, size_t len, int mode) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + (data ? len : 0);
  Lanes l;
  auto add = [&](uint32_t cp) {
    if (mode == 0)
      l.add_code_point(cp);
    else
      l.add_unit(cp);
  };
  auto in = [&](const unsigned char* q, unsigned lo, unsigned hi) { return q < end && *q >= lo && *q <= hi; };
  while (p < end && !l.stopped) {
    unsigned char b = *p;
    if (mode == 1 || b < 0x80) {
      l.add_unit(b);
      ++p;
      continue;
    }
    int more;
    unsigned lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      add(0xFFFD);
      ++p;
      continue;
    }
    const unsigned char* q = p + 1;
    if (!in(q, lo, hi)) {
      add(0xFFFD);
      ++p;
      continue;
    }
    cp = (cp << 6) | (*q++ & 0x3F);
    bool ok = true;
    for (int k = 1; k < more; ++k, ++q) {
      if (!in(q, 0x80, 0xBF)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (*q & 0x3F);
    }
    add(ok ? cp : 0xFFFD);
    p = q;
  }
  return l;
}

}  // namespace tp_stable_hash

#endif
