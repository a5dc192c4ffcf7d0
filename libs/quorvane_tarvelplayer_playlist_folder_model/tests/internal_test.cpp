// The comparison and the sort from the inside, and the command-line entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "internal.h"

namespace {

// Comparisons promise just a sign, so results are reduced to -1, 0 or 1 before they are checked
// against each other.
int sign(int v) { return (v > 0) - (v < 0); }

// Names rich in the cases that matter: digit runs of every length around 18..20,
// leading zeros, case variants, bytes above 127, prefixes of one another.
std::vector<std::string> random_names(std::mt19937& rng, size_t n) {
  const std::vector<std::string> parts = {"a",
                                          "A",
                                          "b",
                                          "-",
                                          " ",
                                          "\xc3\xa9",
                                          "0",
                                          "7",
                                          "007",
                                          "10",
                                          "999999999999999999",
                                          "000000000000000000",
                                          "1000000000000000000",
                                          "9999999999999999999",
                                          "0000000000000000009",
                                          "10000000000000000000",
                                          "99999999999999999999",
                                          "500000000000000000",
                                          "9"};
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    // Joins one to four parts, so digit parts run together into new runs: "10" and "7" make "107",
    // and two long parts make a run well past 19 digits.
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) s += parts[rng() % parts.size()];
    v.push_back(s);
  }
  return v;
}

}  // namespace

TEST(FolderInternals, NaturalComparisonIsAStrictWeakOrder) {
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> names = random_names(rng, 90);
  for (const auto& a : names)
    for (const auto& b : names) {
      int ab = sign(tpplfm::natural_cmp(a, b));
      ASSERT_EQ(ab, -sign(tpplfm::natural_cmp(b, a))) << a << " | " << b;
      // The sort's shortcut key never contradicts the comparison.
      for (size_t cap : {size_t(5), size_t(40)}) {
        unsigned char ka[40], kb[40];
        tpplfm::natural_key(a, ka, cap);
        tpplfm::natural_key(b, kb, cap);
        int k = sign(std::memcmp(ka, kb, cap));
        // Names that compare equal must have equal keys. The reverse does not hold, since a cut
        // key can tie for different names, so a tie with ab not 0 is accepted.
        if (ab == 0) {
          ASSERT_EQ(k, 0) << a << " | " << b;
        } else if (k != 0) {
          ASSERT_EQ(ab, k) << a << " | " << b << " cap " << cap;
        }
      }
      // Pairs in the wrong order are skipped; the loops also meet them the other way round.
      if (ab > 0) continue;
      for (const auto& c : names) {
        int bc = sign(tpplfm::natural_cmp(b, c));
        if (bc > 0) continue;
        // a <= b <= c gives a <= c, and a strict step anywhere keeps a < c.
        int ac = sign(tpplfm::natural_cmp(a, c));
        ASSERT_LE(ac, 0) << a << " | " << b << " | " << c;
        if (ab < 0 || bc < 0) {
          ASSERT_LT(ac, 0) << a << " | " << b << " | " << c;
        }
      }
    }
}

// The sort must give exactly the order of a literal stable insertion sort.
TEST(FolderInternals, SortMatchesInsertionSort) {
  std::mt19937 rng(2027);
  for (int round = 0; round < 300; ++round) {
    // Sizes 0 to 59 include the empty listing and the single entry, where the sort returns early.
    size_t n = rng() % 60;
    std::vector<std::string> names = random_names(rng, n);
    std::string doc = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) doc += ",";
      doc += "{\"name\":\"" + names[i] + "\"";
      // About a quarter of the entries get no size, and the others one from -1 to 2. So few values
      // give many ties, and the negative ones must sort as 0.
      if (rng() % 4) doc += ",\"size\":" + std::to_string(static_cast<int>(rng() % 4) - 1);
      if (rng() % 4) doc += ",\"mtime_ms\":" + std::to_string(static_cast<int>(rng() % 3) - 1);
      doc += "}";
    }
    doc += "]";
    ASSERT_EQ(tpplfm_set_hidden_rules(nullptr, 0), 0);
    ASSERT_EQ(tpplfm_load_listing(doc.c_str()), 0) << doc;
    // Several sorts in a row: each starts from the order the one before left.
    for (int step = 0; step < 3; ++step) {
      uint32_t key = rng() % 4, desc = rng() % 2;
      ASSERT_TRUE(tpplfm::ensure_presented());
      // The expected order has to start from the same arrangement as the sort, or entries that
      // compare equal could come out differently.
      std::vector<uint32_t> want = tpplfm::g.presented;
      // A separate statement of the rules: key 1 is bytes, 2 size, 3 modification time, and
      // natural order settles ties. It uses no sort records, so a mistake in their prefixes shows
      // up as a difference.
      auto cmp = [&](uint32_t x, uint32_t y) {
        const tpplfm::entry& a = tpplfm::g.list[x];
        const tpplfm::entry& b = tpplfm::g.list[y];
        int c = 0;
        if (key == 1) c = sign(tpplfm::name_of(a).compare(tpplfm::name_of(b)));
        if (key == 2 || key == 3) {
          int64_t va = key == 2 ? a.size : a.mtime_ms, vb = key == 2 ? b.size : b.mtime_ms;
          va = va < 0 ? 0 : va;
          vb = vb < 0 ? 0 : vb;
          c = va < vb ? -1 : (va > vb ? 1 : 0);
        }
        if (c == 0) c = tpplfm::natural_cmp(tpplfm::name_of(a), tpplfm::name_of(b));
        // Negating the result leaves ties at 0, so descending order keeps equal entries in place
        // too.
        return desc ? -c : c;
      };
      for (size_t i = 1; i < want.size(); ++i) {
        uint32_t cur = want[i];
        size_t j = i;
        // Moves an entry past strictly greater ones alone, which is what makes this sort stable.
        while (j > 0 && cmp(want[j - 1], cur) > 0) {
          want[j] = want[j - 1];
          --j;
        }
        want[j] = cur;
      }
      ASSERT_EQ(tpplfm_sort(key, desc), 0);
      ASSERT_EQ(tpplfm::g.presented, want) << "round " << round << " key " << key << " desc " << desc;
    }
  }
}

TEST(FolderInternals, Base64EntryPoint) {
  struct Case {
    const char* text;
    size_t cap;
    const char* out;
  };
  // The caps on both sides of a full encoding show the cut: "abcd" needs 9 bytes, 8 lose the last
  // padding sign, and 7 leave room for just the first group.
  const Case cases[] = {
      {"abc", 5, "YWJj"},   {"abc", 4, "YWJ"},        {"abc", 3, ""},     {"a", 5, "YQ=="},
      {"ab", 5, "YWI="},    {"", 1, ""},              {"abcd", 9, "YWJjZA=="}, {"abcd", 8, "YWJjZA="},
      {"abcd", 7, "YWJj"},  {"\x01\xff\x80", 5, "Af+A"}, {"local\x01/m", 13, "bG9jYWwBL20="},
  };
  for (const Case& c : cases) {
    char buf[32];
    ASSERT_EQ(tpplfm_b64_cli(c.text, buf, c.cap), 0) << c.text;
    EXPECT_STREQ(buf, c.out) << c.text << " cap " << c.cap;
  }
  char buf[8];
  EXPECT_EQ(tpplfm_b64_cli(nullptr, buf, 8), 2);
  EXPECT_STREQ(tpplfm_last_error(), "null argument");
  EXPECT_EQ(tpplfm_b64_cli("a", nullptr, 8), 2);
  // Size 0 is reported before the null buffer: the same null pointer gives 2 with size 8 and 4
  // with size 0.
  EXPECT_EQ(tpplfm_b64_cli("a", nullptr, 0), 4);
  EXPECT_STREQ(tpplfm_last_error(), "zero-size buffer");
  EXPECT_EQ(tpplfm_b64_cli("a", buf, 0), 4);
}

TEST(FolderInternals, StableHashEntryPoint) {
  struct Case {
    const char* text;
    size_t cap;
    const char* out;
  };
  // With a cap of 4 this entry point cuts 372029373 to "372", where write_decimal refuses the
  // buffer. The last two texts are a lone 0xFF byte and an encoded surrogate; neither is strict
  // UTF-8, so both hash to 0. The empty text is valid and has a hash of its own.
  const Case cases[] = {
      {"a", 16, "372029373"}, {"abc", 16, "1099313834"}, {"", 16, "371857150"},
      {"a", 4, "372"},        {"\xff", 16, "0"},          {"\xed\xa0\x80", 16, "0"},
  };
  for (const Case& c : cases) {
    char buf[16];
    ASSERT_EQ(tpplfm_stable_hash_cli(c.text, buf, c.cap), 0) << c.text;
    EXPECT_STREQ(buf, c.out) << c.text;
  }
  char buf[8];
  EXPECT_EQ(tpplfm_stable_hash_cli(nullptr, buf, 8), 2);
  EXPECT_EQ(tpplfm_stable_hash_cli("a", buf, 0), 4);
}
