// Concurrent fetches share the cache, its counters and the fake's routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "tppod.h"

// Four threads fetch 80 routes through one cache and compare each body with its own URL, so a
// mixed-up entry shows in the bad count.
TEST(PodcastThreads, ConcurrentFetchesShareTheCache) {
  tppod_fake_reset();
  tppod_cache_clear();
  for (int i = 0; i < 80; ++i) {
    std::string u = "http://h/" + std::to_string(i);
    tppod_fake_set(u.c_str(), 200, ("body " + u).c_str());
  }
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t, &bad] {
      for (int k = 0; k < 400; ++k) {
        // 7 and 80 share no factor, so each thread visits all 80 routes five times in 400 steps,
        // shifted by t.
        std::string u = "http://h/" + std::to_string((k * 7 + t) % 80);
        char* body = nullptr;
        int64_t st = 0;
        char msg[128];
        if (tppod_get(tppod_fake_io(), u.c_str(), &body, &st, msg, sizeof msg) != 0 || st != 200 ||
            std::string(body) != "body " + u)
          ++bad;
        std::free(body);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  // With 80 URLs for 64 places, the limit is exercised.
  EXPECT_LE(tppod_cache_entry_count(), 64);
  tppod_fake_reset();
  tppod_cache_clear();
}
