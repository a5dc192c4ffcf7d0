// Small helpers shared by the benchmark programs: the machine's load, medians, a file of
// random bytes, a child program run to its end, and a DLNA Browse request.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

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

// Runs argv (searched on PATH) to its end; true when it exits with 0. Spawned, not forked: a
// fork marks every page of this process copy-on-write, and whatever is measured in-process
// after it pays a fault for each page written again. quiet: its output goes to /dev/null.
// ru: the child's resource use.
inline bool runChild(const std::vector<const char*>& argv, bool quiet, rusage* ru = nullptr) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  int status = 0;
  rusage own{};
  if (wait4(pid, &status, 0, ru ? ru : &own) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The SOAP body of a ContentDirectory Browse of object's children, as the DLNA client sends it.
inline std::string browseRequest(const std::string& object, int start, int count) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
         "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
         object + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
         std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
         "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

}  // namespace tpbench
