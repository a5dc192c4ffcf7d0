/*
 * Checks MD5 against the RFC 1321 digests, then against the md5sum program. For the second check,
 * seeded bytes go into temporary files and one md5sum run hashes them all; the same bytes are then
 * generated again in memory and hashed both in one call and through init, update and final.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "oracle.h"
#include "tpm_md5.h"

namespace {

// Lower-case digits, high nibble first, because the vectors and md5sum both write digests that
// way.
std::string hex(const uint8_t d[16]) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += x[d[i] >> 4];
    s += x[d[i] & 15];
  }
  return s;
}

TEST(TpmMd5, Rfc1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, want] : vectors) {
    uint8_t d[16];
    tpm_md5(text, strlen(text), d);
    EXPECT_EQ(hex(d), want) << text;
  }
}

TEST(TpmMd5, MatchesMd5sumOverLengthsAndSplits) {
  // Lengths around the block and padding boundaries, and a few larger ones.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (size_t n : {183, 191, 192, 193, 1000, 4096, 65535, 65536, 65537, 200003}) lengths.push_back(n);

  oracle::TempDir dir;
  std::string cmd = "cd '" + dir.path + "' && md5sum";
  // Names are added in the order of lengths: md5sum prints one line per argument in that order,
  // and the next loop reads the lines back by position.
  for (size_t n : lengths) {
    std::string name = "f" + std::to_string(n);
    dir.file(name, oracle::bytes(n, n));
    cmd += " " + name;
  }
  std::istringstream sums(oracle::shell(cmd));
  std::mt19937 rng(1321);
  for (size_t n : lengths) {
    std::string want, name;
    sums >> want >> name;
    ASSERT_EQ(name, "f" + std::to_string(n));
    std::vector<uint8_t> data = oracle::bytes(n, n);
    uint8_t d[16];
    tpm_md5(data.data(), data.size(), d);
    EXPECT_EQ(hex(d), want) << n;

    // The same bytes fed in random pieces, empty pieces included.
    tpm_md5_ctx c;
    tpm_md5_init(&c);
    size_t pos = 0;
    while (pos < n) {
      // A piece has 0 to 149 bytes, so it may be empty or cross more than one 64-byte block. The
      // fixed seed repeats the same splits on each run; for n = 0 no update happens.
      size_t piece = std::min<size_t>(n - pos, rng() % 150);
      tpm_md5_update(&c, data.data() + pos, piece);
      pos += piece;
    }
    EXPECT_EQ(c.count, n);
    uint8_t e[16];
    tpm_md5_final(&c, e);
    EXPECT_EQ(hex(e), want) << n << " split";
  }
}

}  // namespace
