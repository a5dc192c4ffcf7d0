/*
 * Checks charset name lookup and conversion to and from UTF-8 for charset ids 0 to 4. Small
 * helpers wrap the C calls, free their results and turn a null result into "<null>", so refusals
 * can sit in the same tables as ordinary results. Fixed rows cover the edge cases, then a sweep
 * over two-byte codes checks the two large tables against each other.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "nx.h"

namespace {

std::string dec(const std::string& bytes, int id) {
  char* t = nx_to_utf8(bytes.data(), bytes.size(), id);
  std::string s = t ? t : "<null>";
  free(t);
  return s;
}

// Encodes; "<null>" when refused.
std::string enc(const std::string& text, int id) {
  // The text goes in as a C string and would end at an embedded zero, but the result is taken by
  // its returned length.
  size_t n = 0;
  char* b = nx_from_utf8(text.c_str(), id, &n);
  if (!b) return "<null>";
  std::string s(b, n);
  free(b);
  return s;
}

// Covers code points up to 0xFFFF only, so four-byte characters are spelled out in the rows. For
// example, 0x20AC gives E2 82 AC.
std::string u8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) s += char(cp);
  else if (cp < 0x800) s += char(0xC0 | cp >> 6), s += char(0x80 | (cp & 0x3F));
  else s += char(0xE0 | cp >> 12), s += char(0x80 | (cp >> 6 & 0x3F)), s += char(0x80 | (cp & 0x3F));
  return s;
}

const std::string kFffd = "\xEF\xBF\xBD";

// Null, empty and blank names select id 0, while an unknown name gives -1.
TEST(NfsCharset, Names) {
  struct Case {
    const char* name;
    int id;
  } cases[] = {{nullptr, 0},  {"", 0},         {"UTF-8", 0},      {"65001", 0},        {"GB_2312", 1},
               {"gb18030", 1}, {"CP936", 1},   {"Big-5", 2},      {"CP_950", 2},       {"950", 2},
               {"ISO-8859-1", 3}, {"Windows-1252", 3}, {"US-ASCII", 4}, {"20127", 4}, {"koi8r", -1},
               {"utf-16", -1}, {"   ", 0}};
  for (auto& c : cases) EXPECT_EQ(nx_charset_id(c.name), c.id) << (c.name ? c.name : "null");
}

// Decoding does not refuse bad input: each bad byte becomes a replacement character, or '?' for id
// 4. Rows holding a zero byte pass an explicit length, since a plain literal would end there.
TEST(NfsCharset, DecodeRows) {
  struct Case {
    std::string bytes;
    int id;
    std::string text;
  } cases[] = {
      {"\xB0\xA1", 1, u8(0x554A)},
      {"\xA1\xA1", 1, u8(0x3000)},
      {"\x81\x40", 1, u8(0x4E02)},
      {"\xFE\x4F", 1, u8(0xFA29)},
      {"\xA2\xE3", 1, kFffd + kFffd},  // unmapped pair: one byte at a time
      {"\x80", 1, u8(0x20AC)},
      {"a\x81", 1, "a" + kFffd},
      {"\xFF", 1, kFffd},
      {"\xA4\x40", 2, u8(0x4E00)},
      {"\xA1\x40", 2, u8(0x3000)},
      {"\xA3\xE1", 2, u8(0x20AC)},
      {"\xF9\xFE", 2, u8(0x2593)},
      {"\x80", 2, kFffd},
      {"\xFF", 2, kFffd},
      {"\x93", 3, u8(0x93)},
      {"caf\xE9", 3, "caf" + u8(0xE9)},
      {"a\xE9z", 4, "a?z"},
      {std::string("a\0b", 3), 0, "a" + kFffd + "b"},
      {std::string("\0", 1), 1, kFffd},
      {"\xC0\xAF", 0, kFffd + kFffd},
      {"\xED\xA0\x80", 0, kFffd + kFffd + kFffd},
      {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80"},
      {"\xE2\x82", 0, kFffd + kFffd},
  };
  for (auto& c : cases) EXPECT_EQ(dec(c.bytes, c.id), c.text) << c.id << " " << c.bytes;
}

// Encoding, unlike decoding, refuses the whole text when one character is malformed or has no code
// in the charset.
TEST(NfsCharset, EncodeRows) {
  struct Case {
    std::string text;
    int id;
    std::string bytes;
  } cases[] = {
      {u8(0xE9), 3, "\xE9"},
      {u8(0xE9), 4, "<null>"},
      {u8(0xE9), 1, "\xA8\xA6"},
      {u8(0x20AC), 1, "\x80"},
      {u8(0x20AC), 2, "\xA3\xE1"},
      {u8(0x554A) + "a", 1, "\xB0\xA1" "a"},
      {"\xF0\x9F\x98\x80", 1, "<null>"},
      {"\xF0\x9F\x98\x80", 2, "<null>"},
      {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80"},
      {u8(0x100), 3, "<null>"},
      {"a\xFF", 0, "<null>"},
      {"a\xFF", 3, "<null>"},
      {"\xE2\x82", 1, "<null>"},
  };
  for (auto& c : cases) EXPECT_EQ(enc(c.text, c.id), c.bytes) << c.id << " " << c.text;
}

// Every pair of both tables decodes and encodes back to itself, except where a code
// point has an earlier pair: then the reverse search gives that first pair.
TEST(NfsCharset, EveryPairRoundTrips) {
  struct Table {
    int id;
    int expected;
    int duplicates;  // code points with two pairs (Big5 has ten)
  } tables[] = {{1, 21791, 0}, {2, 13752, 10}};
  for (auto& t : tables) {
    int mapped = 0, first_wins = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead)
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        std::string pair{char(lead), char(trail)};
        std::string text = dec(pair, t.id);
        // A replacement character marks the pair as unmapped, so it is not counted.
        if (text.find(kFffd) != std::string::npos) continue;
        ++mapped;
        std::string back = enc(text, t.id);
        if (back != pair) {
          ++first_wins;
          // This also catches a refused encode, since "<null>" would pass the order check below
          // but does not decode to the same text.
          EXPECT_EQ(dec(back, t.id), text);
          // Strings compare as unsigned bytes, so a smaller one is an earlier pair in lead, trail
          // order.
          EXPECT_LT(back, pair);
        }
      }
    // Exact totals catch lost or added table entries, which the round trip alone would skip as
    // unmapped or accept.
    EXPECT_EQ(mapped, t.expected) << t.id;
    EXPECT_EQ(first_wins, t.duplicates) << t.id;
  }
}

}  // namespace
