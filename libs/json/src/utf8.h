// UTF-8 helpers shared by the reader and the writer.
#ifndef TPJSON_UTF8_H
#define TPJSON_UTF8_H

#include <cstddef>
#include <cstdint>

namespace tpjson::detail {

// Length of the sequence at p (n > 0 bytes available) and whether it is one well-formed
// character. An ill-formed sequence is its maximal subpart (at least one byte), so each
// one maps to exactly one U+FFFD when replaced.
inline size_t utf8_seq(const unsigned char* p, size_t n, bool* valid) {
  unsigned c = p[0];
  if (c < 0x80) {
    *valid = true;
    return 1;
  }
  unsigned need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    need = 2;
  } else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    *valid = false;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) {
      *valid = false;
      return i;
    }
    unsigned b = p[i];
    if (b < lo || b > hi) {
      *valid = false;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  *valid = true;
  return i;
}

// Decodes a sequence utf8_seq() found valid.
inline uint32_t utf8_decode(const unsigned char* p, size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// Encodes cp (surrogates included, as the reader keeps lone ones in relaxed modes).
inline char* utf8_encode(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = char(cp);
  } else if (cp < 0x800) {
    *out++ = char(0xC0 | (cp >> 6));
    *out++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = char(0xE0 | (cp >> 12));
    *out++ = char(0x80 | ((cp >> 6) & 0x3F));
    *out++ = char(0x80 | (cp & 0x3F));
  } else {
    *out++ = char(0xF0 | (cp >> 18));
    *out++ = char(0x80 | ((cp >> 12) & 0x3F));
    *out++ = char(0x80 | ((cp >> 6) & 0x3F));
    *out++ = char(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace tpjson::detail

#endif
