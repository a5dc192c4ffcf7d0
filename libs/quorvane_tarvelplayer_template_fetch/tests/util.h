// Helpers shared by the fetcher tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tp_testsupport.h"
#include "tptf.h"

namespace tptf_test {

namespace fs = std::filesystem;

struct TempDir : tp_test::TempDir {
  TempDir() : tp_test::TempDir("tptf") {}
};

inline std::string zlib_of(const std::string& s, int level = 6) {
  // compressBound gives the largest size the output can need. compress2 then sets n to the size
  // used, and the string is cut to it.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), level);
  out.resize(n);
  return out;
}

using tp_test::read_file;

inline void write_file(const std::string& path, const std::string& data) {
  // The stream is closed on return, so the data can be read back at once.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::vector<std::string> warnings() {
  std::vector<std::string> w;
  for (int i = 0; i < tptf_warning_count(); ++i) w.push_back(tptf_warning(i));
  return w;
}

inline bool has_warning(const std::string& text) {
  // Compares the whole text; a part of a warning is not enough.
  for (const auto& w : warnings())
    if (w == text) return true;
  return false;
}

// Names in a folder that start with the temporary prefix.
inline int temp_files(const std::string& dir) {
  int n = 0;
  // With the error code no exception is thrown, and a folder that cannot be opened counts as 0.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".tptf-tmp-", 0) == 0) ++n;
  return n;
}

inline ino_t inode_of(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, not its target. 0 stands for a path that cannot be examined.
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace tptf_test
