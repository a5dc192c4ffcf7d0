// File-name charsets: UTF-8, GBK (code page 936), Big5 (code page 950), Latin-1, ASCII.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "nx.h"

#include "nx_tab_big5.inc"
#include "nx_tab_gbk.inc"

namespace {

// Converts file names between a server charset and UTF-8, and tells whether a name can be shown as
// it is. A charset label is first turned into a small id, which then picks the route through the
// decoder and the encoder. Both share one UTF-8 validator and one pair of double-byte tables;
// encoding uses a reverse index built from those tables on first use. Decoding replaces what it
// can't read, while encoding gives up with null, so a wrong name is not sent silently.
enum { CS_UTF8 = 0, CS_GBK = 1, CS_BIG5 = 2, CS_LATIN1 = 3, CS_ASCII = 4 };

// Writes at most three bytes, so cp must not exceed 0xFFFF; callers pass table entries, Latin-1
// bytes or fixed code points. 0x20AC becomes E2 82 AC.
void put_cp(nbuf* out, uint32_t cp) {
  uint8_t b[3];
  if (cp < 0x80) {
    b[0] = uint8_t(cp);
    nbuf_put(out, b, 1);
  } else if (cp < 0x800) {
    b[0] = uint8_t(0xC0 | cp >> 6);
    b[1] = uint8_t(0x80 | (cp & 0x3F));
    nbuf_put(out, b, 2);
  } else {
    b[0] = uint8_t(0xE0 | cp >> 12);
    b[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
    b[2] = uint8_t(0x80 | (cp & 0x3F));
    nbuf_put(out, b, 3);
  }
}

// Length of a valid UTF-8 sequence at p (n bytes left), its code point in *cp; 0 when invalid.
size_t utf8_seq(const uint8_t* p, size_t n, uint32_t* cp) {
  uint8_t c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v;
  // Leads C0 and C1 could only start overlong forms, and leads above F4 would pass 0x10FFFF, so
  // both fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) len = 2, v = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, v = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, v = c & 0x07;
  else return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = v << 6 | (p[i] & 0x3F);
  }
  // Rejects overlong forms and surrogates that the lead byte alone lets through: E0 80 80 would
  // decode to 0.
  if (len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) return 0;
  if (len == 4 && (v < 0x10000 || v > 0x10FFFF)) return 0;
  *cp = v;
  return len;
}

const uint16_t* table_of(int id) { return id == CS_GBK ? nx_tab_gbk : id == CS_BIG5 ? nx_tab_big5 : nullptr; }

// 126 lead bytes (0x81 to 0xFE) times 191 trail bytes (0x40 to 0xFE).
constexpr int kPairs = 24066;

// Code point -> 1 + the first pair index that decodes to it (0: none), built once per
// table so encoding a name is not a scan of the whole table per character.
struct Reverse {
  uint16_t at[65536];
  explicit Reverse(const uint16_t* tab) {
    memset(at, 0, sizeof at);
    // Runs downwards so that the lowest pair index is written last and wins when several pairs
    // decode to one code point.
    for (int k = kPairs - 1; k >= 0; --k)
      if (tab[k]) at[tab[k]] = uint16_t(k + 1);
  }
};

// Any id but GBK gets the Big5 index, so call it only when table_of gave a table. The first call
// builds both.
const Reverse& reverse_of(int id) {
  static const Reverse gbk(nx_tab_gbk), big5(nx_tab_big5);
  return id == CS_GBK ? gbk : big5;
}

}  // namespace

int nx_charset_id(const char* name) {
  if (!name || !*name) return 0;
  char n[32];
  size_t k = 0;
  // Case and separators are dropped, so "ISO-8859-1" matches "iso88591". Input past 31 kept
  // characters is cut, which is still longer than any listed name.
  for (const char* p = name; *p && k < 31; ++p) {
    if (*p == ' ' || *p == '-' || *p == '_') continue;
    n[k++] = char(tolower((unsigned char)*p));
  }
  n[k] = 0;
  static const struct {
    const char* name;
    int id;
  } names[] = {
      {"utf8", 0},        {"65001", 0},   {"gbk", 1},     {"gb2312", 1},      {"gb18030", 1},
      {"936", 1},         {"cp936", 1},   {"54936", 1},   {"big5", 2},        {"cp950", 2},
      {"950", 2},         {"latin1", 3},  {"iso88591", 3}, {"28591", 3},      {"windows1252", 3},
      {"1252", 3},        {"cp1252", 3},  {"ascii", 4},   {"usascii", 4},     {"20127", 4},
  };
  // A label made only of separators counts as empty and means UTF-8, whereas an unknown label
  // gives -1.
  if (k == 0) return 0;
  for (auto& e : names)
    if (strcmp(n, e.name) == 0) return e.id;
  return -1;
}

char* nx_to_utf8(const void* bytes, size_t length, int id) {
  const uint8_t* p = (const uint8_t*)bytes;
  nbuf out;
  nbuf_init(&out);
  if (nbuf_put(&out, nullptr, 0) != 0) return nullptr;
  const uint16_t* tab = table_of(id);
  size_t i = 0;
  while (i < length) {
    uint8_t c = p[i];
    // A zero byte would end the returned C string early, so it is replaced in every charset.
    if (c == 0) {
      put_cp(&out, 0xFFFD);
      ++i;
    } else if (id == CS_UTF8) {
      uint32_t cp;
      size_t n = utf8_seq(p + i, length - i, &cp);
      if (n) {
        nbuf_put(&out, p + i, n);
        i += n;
      } else {
        // Skips just one byte, so decoding picks up again at the next: C3 41 gives U+FFFD and then
        // "A".
        put_cp(&out, 0xFFFD);
        ++i;
      }
    } else if (tab) {
      if (c < 0x80) {
        nbuf_put(&out, &c, 1);
        ++i;
      } else if (c == 0x80 && id == CS_GBK) {
        put_cp(&out, 0x20AC);
        // Pair B0 A1 has index 47 * 191 + 97 = 9074. A zero entry means the pair is unassigned.
        ++i;
      } else if (c >= 0x81 && c <= 0xFE && i + 1 < length && p[i + 1] >= 0x40 && p[i + 1] <= 0xFE &&
                 tab[(c - 0x81) * 191 + (p[i + 1] - 0x40)]) {
        put_cp(&out, tab[(c - 0x81) * 191 + (p[i + 1] - 0x40)]);
        i += 2;
      } else {
        put_cp(&out, 0xFFFD);
        ++i;
      }
    } else if (id == CS_LATIN1) {
      put_cp(&out, c);
      ++i;
    } else {
      uint8_t q = c < 0x80 ? c : '?';
      nbuf_put(&out, &q, 1);
      ++i;
    }
  }
  // Appends in the loop go unchecked; the buffer's failed flag is tested once here. On success the
  // storage passes to the caller.
  if (out.failed) {
    nbuf_free(&out);
    return nullptr;
  }
  return (char*)out.data;
}

int nx_name_is_plain(const void* bytes, size_t length, int id) {
  const uint8_t* p = (const uint8_t*)bytes;
  for (size_t i = 0; i < length;) {
    uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    uint32_t cp;
    // Bytes from 0x80 up pass only as valid UTF-8 under the UTF-8 id; control bytes and 0x7F make
    // the name not plain. An empty name is plain.
    size_t n = c >= 0x80 && id == CS_UTF8 ? utf8_seq(p + i, length - i, &cp) : 0;
    if (!n) return 0;
    i += n;
  }
  return 1;
}

char* nx_from_utf8(const char* text, int id, size_t* out_length) {
  if (!text) return nullptr;
  const uint8_t* p = (const uint8_t*)text;
  size_t n = strlen(text);
  nbuf out;
  nbuf_init(&out);
  if (nbuf_put(&out, nullptr, 0) != 0) return nullptr;
  const uint16_t* tab = table_of(id);
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    size_t len = utf8_seq(p + i, n - i, &cp);
    if (!len) goto fail;
    if (id == CS_UTF8) {
      nbuf_put(&out, p + i, len);
    } else if (cp < 0x80) {
      uint8_t b = uint8_t(cp);
      nbuf_put(&out, &b, 1);
    } else if (id == CS_LATIN1 && cp < 0x100) {
      uint8_t b = uint8_t(cp);
      nbuf_put(&out, &b, 1);
    } else if (id == CS_GBK && cp == 0x20AC) {
      // Mirrors the decoder's single-byte case and must come before the table lookup.
      uint8_t b = 0x80;
      nbuf_put(&out, &b, 1);
    } else if (tab && cp <= 0xFFFF) {
      // Undoes the decoder's index: 9074 / 191 = 47 and the remainder 97 give back B0 A1. A code
      // point with no pair yields -1 and fails the whole name.
      int k = reverse_of(id).at[cp] - 1;
      if (k < 0) goto fail;
      uint8_t b[2] = {uint8_t(0x81 + k / 191), uint8_t(0x40 + k % 191)};
      nbuf_put(&out, b, 2);
    } else {
      goto fail;
    }
    i += len;
  }
  if (out.failed) goto fail;
  // Set on success only; on failure the caller's value stays untouched.
  if (out_length) *out_length = out.length;
  return (char*)out.data;
fail:
  nbuf_free(&out);
  return nullptr;
}
