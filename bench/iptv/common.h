/*
 * Helpers shared by the iptv benchmarks: a steady clock in seconds, the peak memory of the process
 * and a generated playlist as input.
 */
#pragma once
#include <sys/resource.h>

#include <chrono>
#include <string>

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A high-water mark for the whole process, so it includes the generated input; Linux reports
// ru_maxrss in KiB.
inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// An M3U of n entries in groups of group_size, with the attributes real lists carry.
inline std::string make_m3u(int n, int group_size) {
  std::string s = "#EXTM3U x-tvg-url=\"http://epg.example/guide.xml\"\n";
  s.reserve(size_t(n) * 190);
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    // Integer division picks the group: with group_size 500, entry 1234 lands in "Group 2".
    s += "#EXTINF:-1 tvg-id=\"ch" + k + ".example\" tvg-name=\"Channel " + k + "\" tvg-logo=\"http://logo.example/" + k +
         ".png\" group-title=\"Group " + std::to_string(i / group_size) + "\",Channel " + k + " HD\n";
    if (i % 10 == 0) s += "#EXTVLCOPT:http-user-agent=Box/1.0\n";
    s += "http://stream.example:8080/live/user/pass/" + k + ".ts\n";
  }
  return s;
}
