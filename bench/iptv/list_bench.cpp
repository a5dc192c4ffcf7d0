// A 10,000-channel group listed through the handler registry, with the
// plug-in loaded as the application loads it; the reference is the same
// registry listing a cached copy (no fetch, no parse).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "common.h"
#include "quorvane_http_helpers.h"
#include "tprch.h"

// Times a cold listing of one big group against a cached one. The plug-in's handler is registered
// first and a fake HTTP client is set up to answer the playlist URL. Each of five rounds then
// empties the cache, lists the group and lists it again, and the best time of each kind is kept.
// The exit code is 0 below one second, 2 otherwise and 1 when setup or listing fails.
int main() {
  void* h = dlopen(TPIPTV_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  auto get = reinterpret_cast<tprch_get_fn>(dlsym(h, "tprch_get"));
  auto clear = reinterpret_cast<void (*)()>(dlsym(h, "tpiptv_cache_clear"));
  if (tprch_register(get()) != 0) {
    std::printf("register: %s\n", tprch_last_error());
    return 1;
  }
  // Equal entry count and group size put all channels in "Group 0", the path listed below.
  const std::string m3u = make_m3u(10000, 10000);
  quorvane_fake_set("GET", "http://h/big.m3u", 200, nullptr, m3u.data(), m3u.size());
  tprch_set_io(quorvane_io_over_http(quorvane_http_fake(), nullptr));
  const char* s = "{\"RuntimeType\":\"IPTV\",\"URL\":\"http://h/big.m3u\"}";
  double best = 1e9, cached = 1e9;
  int len = 0;
  for (int round = 0; round < 5; ++round) {
    // Done before the clock starts; without it, later rounds would time the cache.
    clear();
    double t0 = now_s();
    int rc = tprch_list(s, "/Group 0");
    double t1 = now_s();
    if (rc != 0) {
      std::printf("list failed: %s\n", tprch_last_error());
      return 1;
    }
    len = tprch_result_len();
    best = std::min(best, t1 - t0);
    double c0 = now_s();
    tprch_list(s, "/Group 0");
    cached = std::min(cached, now_s() - c0);
  }
  std::printf("iptv tprch_list: 10000 channels in one group, answer %.1f MiB\n", len / 1048576.0);
  std::printf("  ours      %.3f s fetch+parse+list (goal < 1.000 s)\n", best);
  std::printf("  reference %.3f s the same listing from the cache\n", cached);
  std::printf("  peak RSS  %ld KiB\n", peak_rss_kib());
  clear();
  return best < 1.0 ? 0 : 2;
}
