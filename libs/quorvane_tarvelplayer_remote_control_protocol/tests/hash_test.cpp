/*
 * Checks the SHA-256 and HMAC-SHA-256 functions in three ways: against fixed HMAC vectors, against
 * the openssl command line tool on generated data, and one-shot hashing against incremental
 * hashing. Digests are compared as lowercase hex text, the form that both the vector table and the
 * tool's output use.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "sha256.h"
#include "tp_testsupport.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string unhex(const std::string& h) {
  std::string s;
  // Takes two digits per byte; an odd last digit would be dropped, and std::stoi throws where no
  // hex digit is found.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

std::string hmac_hex(const std::string& key, const std::string& data) {
  uint8_t mac[32];
  tprc::hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac);
  return hex(mac, 32);
}

TEST(TprcHash, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(hmac_hex(c.key, c.data), c.mac);
  // Truncated output vector (test case 5): the first 16 bytes.
  EXPECT_EQ(hmac_hex(std::string(20, '\x0c'), "Test With Truncation").substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

// Passes the data through a file, so binary bytes never meet the shell; args does go through it
// and must be plain words. With -r the digest comes first, so the first 64 characters are the
// result. Stderr is merged in to show up in the failure message.
std::string openssl(const std::string& args, const std::string& data) {
  tp_test::TempDir tmp("tprc-hash");
  const std::string path = tmp / "data";
  std::ofstream(path, std::ios::binary) << data;
  std::string cmd = "openssl dgst -sha256 " + args + " -r " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  EXPECT_EQ(st, 0) << "openssl is needed for this test: " << out;
  return out.substr(0, 64);
}

TEST(TprcHash, AgreesWithOpenssl) {
  std::string data;
  uint32_t x = 1;
  // Lengths sit around the padding limits: 55 bytes + 1 marker + 8 length bytes fill one 64-byte
  // block, while 56 spill into a second; 119 and 120 do the same for two blocks.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 70000}) {
    data.clear();
    for (size_t i = 0; i < len; ++i) data += char((x = x * 1103515245u + 12345u) >> 24);
    uint8_t digest[32];
    tprc::sha256(data.data(), data.size(), digest);
    EXPECT_EQ(hex(digest, 32), openssl("", data)) << len;
    // Keys below, at and above the 64-byte block; the 100-byte one is hashed before use.
    for (const std::string& key : {std::string("k"), std::string(64, 'q'), std::string(100, 'z')})
      EXPECT_EQ(hmac_hex(key, data), openssl("-hmac " + key, data)) << len << " " << key.size();
  }
}

TEST(TprcHash, Streaming) {
  std::string data(1000, 'a');
  uint8_t once[32], parts[32];
  tprc::sha256(data.data(), data.size(), once);
  tprc::Sha256 s;
  // Pieces of 7 bytes do not divide 64, so updates straddle block limits; the last piece holds 6
  // bytes (1000 = 142 * 7 + 6).
  for (size_t off = 0; off < data.size(); off += 7) s.update(data.data() + off, std::min<size_t>(7, data.size() - off));
  s.final(parts);
  EXPECT_EQ(hex(once, 32), hex(parts, 32));
}

}  // namespace
