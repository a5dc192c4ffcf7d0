// The response cache and the status map, over the library's own fake transport.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal.h"
#include "tppod.h"

namespace {

// Drives tppod_get over the fake transport and tells cache hits from real requests by the fake's
// per-URL call count. The routes, the cache and its maximum age outlive a single test, so the
// fixture resets them before each one and releases a held clock afterwards. Tests move time with
// tppod_cache_age_all instead of sleeping.
struct PodcastFetch : ::testing::Test {
  void SetUp() override {
    tppod_fake_reset();
    tppod_cache_clear();
    tppod_cache_set_max_age(21600);
  }
  void TearDown() override {
    tppod_cache_hold_clock(false);
    tppod_fake_reset();
    tppod_cache_clear();
  }
  // Copies the body and frees the library's buffer, so callers own nothing. The message stays in
  // msg for the test to check after the call.
  int get(const std::string& url, std::string* body = nullptr, int64_t* status = nullptr) {
    char* b = nullptr;
    int64_t st = 0;
    int rc = tppod_get(tppod_fake_io(), url.c_str(), &b, &st, msg, sizeof msg);
    if (body) *body = b ? b : "";
    if (status) *status = st;
    std::free(b);
    return rc;
  }
  char msg[300];
};

TEST_F(PodcastFetch, AgeBoundary) {
  tppod_cache_hold_clock(true);  // a loaded machine must not add its own milliseconds
  ASSERT_EQ(tppod_fake_set("http://h/f", 200, "v1"), 0);
  ASSERT_EQ(get("http://h/f"), 0);
  tppod_fake_set("http://h/f", 200, "v2");
  // The limit of 21600 s is 21600000 ms. At 21599999 the entry is still served, and the one extra
  // millisecond further down brings it to the limit and forces a second request.
  tppod_cache_age_all(21599999);
  std::string body;
  ASSERT_EQ(get("http://h/f", &body), 0);
  EXPECT_EQ(body, "v1");
  EXPECT_EQ(tppod_fake_calls("http://h/f"), 1);
  tppod_cache_age_all(1);
  ASSERT_EQ(get("http://h/f", &body), 0);
  EXPECT_EQ(body, "v2");
  EXPECT_EQ(tppod_fake_calls("http://h/f"), 2);
}

TEST_F(PodcastFetch, MaxAgeClampsAndZeroSwitchesReadsOff) {
  tppod_cache_set_max_age(0);
  tppod_fake_set("http://h/f", 200, "v1");
  ASSERT_EQ(get("http://h/f"), 0);
  ASSERT_EQ(get("http://h/f"), 0);
  EXPECT_EQ(tppod_fake_calls("http://h/f"), 2);
  // A maximum age of 0 stops reads from the cache but not writes: both requests went out and one
  // entry is still stored.
  EXPECT_EQ(tppod_cache_entry_count(), 1);
  EXPECT_EQ(tppod_cache_set_max_age(-5), 0);
}

TEST_F(PodcastFetch, EvictsTheSlotWrittenFirstEvenWhenReadLately) {
  for (int i = 0; i < 64; ++i) {
    std::string u = "http://h/" + std::to_string(i);
    tppod_fake_set(u.c_str(), 200, "b");
    ASSERT_EQ(get(u), 0);
  }
  ASSERT_EQ(get("http://h/0"), 0);  // a hit: does not refresh the stamp
  EXPECT_EQ(tppod_fake_calls("http://h/0"), 1);
  tppod_fake_set("http://h/64", 200, "b");
  ASSERT_EQ(get("http://h/64"), 0);
  EXPECT_EQ(tppod_cache_entry_count(), 64);
  // The 65th URL pushed out h/0, so this is a miss and a second request.
  ASSERT_EQ(get("http://h/0"), 0);
  EXPECT_EQ(tppod_fake_calls("http://h/0"), 2);
  ASSERT_EQ(get("http://h/2"), 0);  // h/0 came back in place of h/1, the next oldest
  EXPECT_EQ(tppod_fake_calls("http://h/2"), 1);
}

TEST_F(PodcastFetch, NotModifiedServesTheCachedBody) {
  tppod_cache_set_max_age(0);
  tppod_fake_set("http://h/f", 200, "old");
  ASSERT_EQ(get("http://h/f"), 0);
  // The age of 0 forces a new request while the stored body remains, which is what a 304 needs.
  // The caller sees the cached body with status 200, not 304.
  tppod_fake_set("http://h/f", 304, "");
  std::string before = tppod_stats_json();
  std::string body;
  int64_t st = 0;
  ASSERT_EQ(get("http://h/f", &body, &st), 0);
  EXPECT_EQ(body, "old");
  EXPECT_EQ(st, 200);
  EXPECT_NE(before, std::string(tppod_stats_json()));
  // Nothing is stored for this URL, so a 304 has no body to stand for and becomes an error.
  tppod_fake_set("http://h/new", 304, "");
  EXPECT_EQ(get("http://h/new"), -5);
  EXPECT_STREQ(msg, "304 without a cached body");
}

TEST_F(PodcastFetch, StatusMapAndRedactedMessages) {
  struct {
    int status;
    int code;
  } cases[] = {{401, -1}, {403, -1}, {404, -2}, {410, -2}, {429, -3}, {500, -4}, {503, -4},
               {301, -5}, {407, -5}, {418, -5}, {100, -5}};
  for (auto& c : cases) {
    // The fake is keyed by the full URL, credentials and query included, while the message must
    // show neither.
    std::string u = "https://u:p@h/s" + std::to_string(c.status) + "?k=v";
    tppod_fake_set(u.c_str(), c.status, "x");
    EXPECT_EQ(get(u), c.code) << c.status;
    EXPECT_EQ(std::string(msg), "HTTP " + std::to_string(c.status) + " from https://h/s" +
                                    std::to_string(c.status) + "?<redacted>");
  }
  tppod_fake_fail("https://u:p@h/down?token=t", "refused");
  EXPECT_EQ(get("https://u:p@h/down?token=t"), -4);
  EXPECT_STREQ(msg, "transport failure for https://h/down?<redacted>: refused");
  char* b = nullptr;
  int64_t st;
  EXPECT_EQ(tppod_get(nullptr, "http://h/", &b, &st, msg, sizeof msg), -8);
  EXPECT_STREQ(msg, "no quorvane_io transport");
}

}  // namespace
