/*
 * Supplies the tests with temporary files, repeatable bytes and the output of outside programs.
 * Failures are recorded as test failures without stopping, so callers still get a value, perhaps
 * an empty one, and must check what they received.
 */
#include "oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace oracle {

TempDir::TempDir() : tp_test::TempDir("tpmhash") {
  if (path.empty()) ADD_FAILURE() << "mkdtemp failed";
}

std::string TempDir::file(const std::string& name, const std::vector<uint8_t>& data) const {
  std::string p = path + "/" + name;
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return p;
}

// A xorshift generator: equal seeds give equal bytes. The added 1 keeps seed 0 from starting at
// zero, a state it could never leave.
std::vector<uint8_t> bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x >> 24);
  }
  return v;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status fails the test, but the output read so far is still returned.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

std::vector<std::string> run(const std::string& cmd, const std::string& arg) {
  std::istringstream in(shell("python3 '" TPMHASH_ORACLE "' " + cmd + " " + arg));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace oracle
