// Shared setup of the tests against smbd: a server with a 20 MiB file and a folder.
#pragma once

#include "smbd.h"
#include "tp_testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tp3c_test {

constexpr size_t kBig = 20u << 20;

inline void fill_share(const std::string& d) {
  std::ofstream(d + "/big.bin", std::ios::binary) << pattern_bytes(kBig, 1);
  std::ofstream(d + "/hello.txt") << "hello smb\n";
  std::filesystem::create_directories(d + "/dir");
  std::ofstream(d + "/dir/film.mkv", std::ios::binary) << pattern_bytes(70000, 2);
  std::ofstream(d + "/dir/.hidden") << "x";
  std::filesystem::create_directories(d + "/dir/@eaDir");
  std::filesystem::create_directories(d + "/dir/sub");
}

// Starts smbd or fails the test (never skips).
#define TP3C_START_SMBD(server, extra, shares)                       \
  do {                                                               \
    ASSERT_TRUE((server).start(extra, shares)) << (server).error;    \
    fill_share((server).share_dir());                                \
    fill_share((server).dir + "/secure");                            \
  } while (0)

struct EnvVar {
  std::string name;
  EnvVar(const std::string& n, const std::string& v) : name(n) {
    if (!n.empty()) setenv(n.c_str(), v.c_str(), 1);
  }
  ~EnvVar() {
    if (!name.empty()) unsetenv(name.c_str());
  }
};

}  // namespace tp3c_test
