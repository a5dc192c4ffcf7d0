// Handler calls from several threads run one at a time over the shared cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tpiptv.h"

// Six threads each make 40 mixed validate and list calls on five fake playlists through one shared
// cache, and every call has to return 0.
TEST(IptvThreads, ConcurrentCallsShareOneCache) {
  tpiptv_use_fake();
  tpiptv_fake_reset();
  tpiptv_cache_clear();
  tpiptv_cache_set_max_age(21600);
  const char* urls[] = {"http://h/1.m3u", "http://h/2.m3u", "http://h/3.m3u", "http://h/4.m3u", "http://h/5.m3u"};
  for (const char* u : urls) tpiptv_fake_set(u, 200, "#EXTM3U\n#EXTINF:-1 group-title=\"G\",A\nhttp://m/a\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      char buf[4096];
      for (int i = 0; i < 40; ++i) {
        // Staggers the threads over the playlists: thread 2 in round 4 uses index (2 + 4) % 5 = 1
        // while thread 3 uses index 2.
        std::string s = std::string("{\"URL\":\"") + urls[(t + i) % 5] + "\"}";
        int rc = (i % 3 == 0) ? tpiptv_validate(s.c_str(), buf, sizeof buf) : tpiptv_list(s.c_str(), "/G", buf, sizeof buf);
        if (rc != 0) failures++;
        if (i % 10 == 0) tpiptv_stats_json();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  tpiptv_set_io(nullptr);
}
