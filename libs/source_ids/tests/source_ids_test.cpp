#include "source_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

// The same steps written out once more, byte by byte, for a reference value.
std::string reference(uint64_t n, uint64_t t) {
  uint64_t s = t ^ (n * 0x9E3779B97F4A7C15ull);
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    b[i] = (unsigned char)((s * 0x2545F4914F6CDD1Dull) >> 56);
  }
  uint64_t m = (n + 1) * 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 8; ++i) b[8 + i] = (unsigned char)(m >> (8 * i));
  b[6] = (unsigned char)((b[6] & 15) | 0x40);
  b[8] = (unsigned char)((b[8] & 63) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

TEST(SourceIds, FormatMatchesTheGeneratorAndUuidShape) {
  for (uint64_t n : {0ull, 1ull, 7ull, 0xFFFFFFFFFFFFFFFFull}) {
    for (uint64_t t : {0ull, 1700000000ull, 1766000000ull}) {
      char id[37];
      tp_source_id_format(n, t, id);
      EXPECT_EQ(reference(n, t), id) << n << " " << t;
      EXPECT_EQ(id[14], '4');
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
  }
  // n = 0 and t = 0 leave the generator at zero: the first eight bytes are all zero.
  char id[37];
  tp_source_id_format(0, 0, id);
  EXPECT_EQ(std::string(id).substr(0, 18), "00000000-0000-4000");
}

TEST(SourceIds, MintsInTheSameSecondDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char id[37];
    tp_source_id_mint(id);
    EXPECT_EQ(std::string(id).size(), 36u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
