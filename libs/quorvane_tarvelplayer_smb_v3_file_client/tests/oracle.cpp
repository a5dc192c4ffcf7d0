/*
 * Runs the external reference script on a batch of requests and offers small helpers for reading
 * its answers, printing bytes and making repeatable test data.
 */
#include "oracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tp_testsupport.h"

namespace oracle {

std::vector<std::string> ask(const std::vector<std::string>& requests) {
  tp_test::TempDir dir("tp3c-oracle");
  std::string in = dir / "in.jsonl";
  {
    // The scope closes the file, so its content is written out before the script reads it.
    std::ofstream f(in);
    for (auto& r : requests) f << r << "\n";
  }
  int rc = -1;
  std::string out = tp_test::run_command("/usr/bin/python3 '" TP3C_ORACLE "' < '" + in + "'", &rc);
  EXPECT_EQ(rc, 0) << "oracle failed: " << out;
  std::vector<std::string> lines;
  std::istringstream s(out);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), requests.size());
  // Pads with empty objects so that callers may index answers by request; field then returns an
  // empty string.
  if (lines.size() != requests.size()) lines.assign(requests.size(), "{}");
  return lines;
}

std::string field(const std::string& a, const std::string& key) {
  std::string k = "\"" + key + "\": ";
  size_t p = a.find(k);
  if (p == std::string::npos) return {};
  p += k.size();
  // A string value runs to the next quote, so values must not contain escaped ones.
  if (a[p] == '"') {
    size_t e = a.find('"', p + 1);
    return a.substr(p + 1, e - p - 1);
  }
  size_t e = a.find_first_of(",}", p);
  return a.substr(p, e - p);
}

std::string hex(const void* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  const unsigned char* b = static_cast<const unsigned char*>(p);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[b[i] >> 4];
    s += k[b[i] & 15];
  }
  return s;
}

std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

std::vector<unsigned char> bytes(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  // The + 1 keeps the state nonzero for seed 0; an xorshift started at zero would yield only
  // zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

}  // namespace oracle
