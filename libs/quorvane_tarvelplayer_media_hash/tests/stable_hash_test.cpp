#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "tp_stable_hash.hpp"
#include "tpmhash.h"

namespace {

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string strict_utf8_text(const std::string& t) {
  int32_t v = -1;
  return tp_stable_hash::strict_utf8(t.c_str(), &v) ? std::to_string(v) : "invalid";
}

TEST(TpmhashStable, KnownValues) {
  struct Case {
    std::string text;
    int32_t want;
  };
  const Case cases[] = {
      {"", 371857150},
      {"a", 372029373},
      {"abc", 1099313834},
      {"\xC3\xA9", 372029253},                  // U+00E9, one unit
      {"\xF0\x9F\x98\x80", 1126268081},         // U+1F600, a surrogate pair
      {"hello", 327419862},                     // raw value negative: its absolute value
      {"\xE5\x94\x80" "A\xEB\x9B\x8F" "Z", 0},  // raw value is the most negative one
  };
  for (const Case& c : cases) {
    int32_t out = -1;
    EXPECT_EQ(tpmhash_stable_utf8(c.text.c_str(), &out), 0) << hex(c.text);
    EXPECT_EQ(out, c.want) << hex(c.text);
    EXPECT_STREQ(tpmhash_last_error(), "");
  }
}

TEST(TpmhashStable, RefusesInvalidInputWithoutWriting) {
  const char* invalid[] = {
      "\xC0\xAF",          // overlong two-byte
      "\xC1\xBF",          // overlong two-byte
      "\xE0\x80\xAF",      // overlong three-byte
      "\xED\xA0\x80",      // encoded surrogate
      "\xED\xBF\xBF",      // encoded surrogate
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF7\xBF\xBF\xBF",  // above U+10FFFF
      "\x80",              // stray continuation
      "a\xBF",             // stray continuation after text
      "\xE2\x82",          // cut sequence, NUL where a continuation is due
      "\xC3(",             // wrong continuation
      "\xF8\x88\x80\x80\x80",
      "\xFF",
  };
  for (const char* t : invalid) {
    int32_t out = 12345;
    EXPECT_EQ(tpmhash_stable_utf8(t, &out), 4) << hex(t);
    EXPECT_EQ(out, 12345);
    EXPECT_STREQ(tpmhash_last_error(), "invalid UTF-8");
  }
  int32_t out = 7;
  EXPECT_EQ(tpmhash_stable_utf8(nullptr, &out), 3);
  EXPECT_STREQ(tpmhash_last_error(), "null argument");
  EXPECT_EQ(tpmhash_stable_utf8("a", nullptr), 3);
  EXPECT_EQ(out, 7);
  // A success clears the last error.
  EXPECT_EQ(tpmhash_stable_utf8("a", &out), 0);
  EXPECT_STREQ(tpmhash_last_error(), "");
}

TEST(TpmhashStable, LanesStopAtZeroUnitAndSplitAstral) {
  // The core shared with the lenient variants: a zero unit ends the walk, and
  // code points above U+FFFF go in as two units.
  tp_stable_hash::Lanes a, b;
  for (uint32_t u : {'a', 'b'}) a.add_unit(u);
  for (uint32_t u : {'a', 'b', '\0', 'c'}) b.add_unit(u);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value(), 1093630535);
  tp_stable_hash::Lanes c, d;
  c.add_code_point(0x1F600);
  d.add_unit(0xD83D);
  d.add_unit(0xDE00);
  EXPECT_EQ(c.value(), d.value());
  EXPECT_EQ(c.value(), 1126268081);
  EXPECT_EQ(tp_stable_hash::Lanes().value(), 371857150);
}

TEST(TpmhashStable, MatchesOracleOnRandomText) {
  std::mt19937_64 rng(20261219);
  std::vector<std::string> texts;
  // Valid UTF-8 from every encoded length, astral characters included.
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    int n = int(rng() % 24);
    for (int k = 0; k < n; ++k) {
      uint32_t cp;
      switch (rng() % 4) {
        case 0: cp = 1 + rng() % 0x7F; break;
        case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
        case 2:
          do cp = 0x800 + rng() % (0x10000 - 0x800);
          while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
      }
      s += utf8(cp);
    }
    texts.push_back(s);
  }
  // Random bytes, mostly invalid: the verdict must agree with a strict decoder.
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    int n = 1 + int(rng() % 8);
    for (int k = 0; k < n; ++k) s += char(rng() % 2 ? 0x80 + rng() % 0x80 : 1 + rng() % 0xFF);
    texts.push_back(s);
  }
  oracle::TempDir dir;
  std::string list = dir.path + "/texts";
  {
    std::ofstream out(list);
    for (const auto& t : texts) out << hex(t) << "\n";
  }
  std::vector<std::string> want = oracle::run("stable", "'" + list + "'");
  ASSERT_EQ(want.size(), texts.size());
  int valid = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    int32_t out = -1;
    int32_t rc = tpmhash_stable_utf8(texts[i].c_str(), &out);
    if (want[i] == "invalid") {
      EXPECT_EQ(rc, 4) << hex(texts[i]);
    } else {
      ++valid;
      EXPECT_EQ(rc, 0) << hex(texts[i]);
      EXPECT_EQ(std::to_string(out), want[i]) << hex(texts[i]);
    }
  }
  EXPECT_GT(valid, 1500);  // the random bytes held some valid texts too
}

TEST(TpmhashStable, VariantsKeepTheirOwnInvalidInputRules) {
  using namespace tp_stable_hash;
  struct Case {
    std::string bytes;
    int32_t lenient;       // 0: unreadable
    std::string replaced;  // the same hash as this valid text
  };
  const std::string fffd = "\xEF\xBF\xBD";
  auto strict_of = [](const std::string& t) {
    int32_t v = -1;
    EXPECT_TRUE(strict_utf8(t.c_str(), &v)) << hex(t);
    return v;
  };
  auto units = [](std::initializer_list<uint32_t> us) {
    Lanes l;
    for (uint32_t u : us) l.add_unit(u);
    return l.value();
  };
  const Case cases[] = {
      // Overlong, surrogate and too-large forms: the lenient reading decodes them.
      {"a\xE0\x81\x81", units({'a', 0x41}), "a" + fffd + fffd + fffd},
      {"\xED\xA0\x80z", units({0xD800, 'z'}), fffd + fffd + fffd + "z"},
      {"\xF4\x90\x80\x80", units({0xDC00, 0xDC00}), fffd + fffd + fffd + fffd},
      {"x\xE0\x80\x80y", units({'x'}), "x" + fffd + fffd + fffd + "y"},  // decoded zero ends it
      // Unreadable sequences: 0 for the lenient reading.
      {"\xC0\xAF", 0, fffd + fffd},
      {"ab\x80", 0, "ab" + fffd},
      {"\xE2\x82", 0, fffd},
      {"\xE2\x82z", 0, fffd + "z"},
      {"\xFF\xC3\xA9", 0, fffd + "\xC3\xA9"},
      {"\xF8\x88\x80\x80\x80", 0, fffd + fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    int32_t strict = 77;
    EXPECT_FALSE(strict_utf8(c.bytes.c_str(), &strict)) << hex(c.bytes);
    EXPECT_EQ(strict, 77);
    EXPECT_EQ(lenient_utf8(c.bytes.c_str()), c.lenient) << hex(c.bytes);
    EXPECT_EQ(replacing_utf8(c.bytes.data(), c.bytes.size(), 0).value(), strict_of(c.replaced)) << hex(c.bytes);
  }
  // The replacing reading is counted: a zero byte ends it, bytes after do not matter.
  const std::string z("ab\0cd", 5);
  EXPECT_EQ(replacing_utf8(z.data(), z.size(), 0).value(), strict_of("ab"));
  EXPECT_EQ(replacing_utf8(nullptr, 0, 0).value(), 371857150);
  // Mode 1 hashes bytes; other modes hash code points, which differ only above U+FFFF.
  const std::string e = "\xC3\xA9";
  EXPECT_EQ(replacing_utf8(e.data(), 2, 1).value(), units({0xC3, 0xA9}));
  EXPECT_EQ(replacing_utf8(e.data(), 2, 2).value(), strict_of(e));
  const std::string astral = "\xF0\x9F\x98\x80";
  EXPECT_EQ(replacing_utf8(astral.data(), 4, 2).value(), units({0x1F600}));
  EXPECT_EQ(replacing_utf8(astral.data(), 4, 0).value(), 1126268081);
  EXPECT_EQ(lenient_utf8(astral.c_str()), 1126268081);
}

TEST(TpmhashStable, VariantsMatchOracle) {
  std::mt19937_64 rng(7102);
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    int n = int(rng() % 10);
    for (int k = 0; k < n; ++k) {
      switch (rng() % 5) {
        case 0: s += char(rng() % 0x80); break;  // zero bytes included
        case 1: s += char(0x80 + rng() % 0x80); break;
        case 2: s += utf8(0x80 + rng() % 0x780); break;
        case 3: s += utf8(0x800 + rng() % 0xF800); break;
        default: s += utf8(0x10000 + rng() % 0x100000); break;
      }
    }
    texts.push_back(s);
  }
  oracle::TempDir dir;
  std::string list = dir.path + "/variants";
  {
    std::ofstream out(list);
    for (const auto& t : texts) out << hex(t) << "\n";
  }
  std::vector<std::string> want = oracle::run("variants", "'" + list + "'");
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    std::string got = strict_utf8_text(t);
    got += " " + std::to_string(tp_stable_hash::lenient_utf8(t.c_str()));
    got += " " + std::to_string(tp_stable_hash::replacing_utf8(t.data(), t.size(), 0).value());
    got += " " + std::to_string(tp_stable_hash::replacing_utf8(t.data(), t.size(), 2).value());
    EXPECT_EQ(got, want[i]) << hex(t);
  }
}

}  // namespace
