// Listing a 100,000-entry local folder through the local library (directory read, stat of
// every entry, the folder model's hide, sort and decide, the playability filter) beside the
// bare directory read with a stat of every entry, from the same run. Goal: under 0.5 s.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "local_library.h"
#include "tp_testsupport.h"

namespace {
using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t bareList(const std::string &folder) {
  DIR *d = opendir(folder.c_str());
  size_t n = 0;
  while (dirent *e = readdir(d)) {
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0) n++;
  }
  closedir(d);
  return n;
}
}  // namespace

int main() {
  tp_test::TempDir tmp("tp-window-bench");
  const size_t n = 100000;
  static const char *const exts[] = {".mkv", ".mp4", ".srt", ".jpg", ".flac", ".nfo", ".ts"};
  std::mt19937 rng(7);
  char name[128];
  for (size_t i = 0; i < n; i++) {
    unsigned r = rng();
    if (r % 100 == 0)
      std::snprintf(name, sizeof name, "Season %zu", i);
    else
      std::snprintf(name, sizeof name, "Show S%02zuE%03zu %u%s", i % 30, i / 30 % 1000, r % 1000, exts[r % 7]);
    std::string p = tmp / name;
    if (r % 100 == 0)
      ::mkdir(p.c_str(), 0755);
    else
      ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  std::vector<double> ours, bare;
  size_t shown = 0;
  for (int round = 0; round < 5; round++) {
    auto t0 = Clock::now();
    tpshell::LocalLibrary lib;
    tpshell::LocalListing l = lib.list(tmp.path);
    ours.push_back(msSince(t0));
    shown = l.all().size();
    t0 = Clock::now();
    bareList(tmp.path);
    bare.push_back(msSince(t0));
  }
  std::printf("local folder of %zu entries (%zu shown): local library %.1f ms, bare readdir+stat %.1f ms (goal < 500 ms)\n",
              n, shown, median(ours), median(bare));
  return median(ours) < 500 ? 0 : 1;
}
