// Small helpers shared by the benchmark programs: the machine's load, medians, and a
// file of random bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tpbench {

// The load average, which moves every figure on a shared machine.
inline std::string loadavg() {
  char b[64] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(b, sizeof b, f)) b[0] = 0;
    std::fclose(f);
  }
  std::string s(b);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// size bytes (a multiple of 1 MiB) from a fixed seed.
inline bool writeRandomFile(const std::string& path, size_t size, uint32_t seed = 1) {
  std::vector<uint32_t> block(1 << 18);
  std::mt19937 rng(seed);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  for (size_t done = 0; done < size; done += block.size() * 4) {
    for (auto& v : block) v = rng();
    std::fwrite(block.data(), 4, block.size(), f);
  }
  return std::fclose(f) == 0;
}

}  // namespace tpbench
