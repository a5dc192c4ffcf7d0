// The plug-in as the application loads it: dlopen, tprch_get, the registry's
// dispatch over a request table, with the body cap applied as it arrives.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "quorvane_http_helpers.h"
#include "tpjson.h"
#include "tprch.h"

namespace {

// Loads the plug-in with dlopen, takes its handler from tprch_get and drives it through the
// registry against canned HTTP replies. The same two-feed settings go through a root listing, a
// listing of one feed and a validation, and the results are read back through tprch_result. Order
// matters at the end: the transport and registry are reset first, then the destructor clears the
// plug-in's cache, and dlclose comes last because the clearing function lives in the library.
struct Plugin {
  void* h = dlopen(TPPOD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ~Plugin() {
    if (auto clear = h ? reinterpret_cast<void (*)()>(dlsym(h, "tppod_cache_clear")) : nullptr) clear();
    if (h) dlclose(h);
  }
};

TEST(PodcastPlugin, ListsThroughTheRegistry) {
  Plugin p;
  ASSERT_NE(p.h, nullptr) << dlerror();
  auto get = reinterpret_cast<tprch_get_fn>(dlsym(p.h, "tprch_get"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(dlsym(p.h, "tppod_feed_parse"), nullptr);  // internal pieces stay hidden
  tprch_reset();
  ASSERT_EQ(tprch_register(get()), 0) << tprch_last_error();

  std::string feed = "<rss><channel><title>Big</title>";
  for (int i = 0; i < 500; ++i)
    feed += "<item><title>Episode " + std::to_string(i) + "</title><guid>" + std::to_string(i) +
            "</guid><enclosure url=\"http://m/" + std::to_string(i) + ".mp3\"/></item>";
  feed += "</channel></rss>";
  // 16777217 is 16 * 1024 * 1024 + 1, one byte over the cap, so size alone is enough to refuse
  // this body.
  std::string huge(16777217, ' ');
  quorvane_fake_reset();
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/big.xml", 200, nullptr, feed.data(), feed.size()), 0);
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/huge.xml", 200, nullptr, huge.data(), huge.size()), 0);
  tprch_set_io(quorvane_io_over_http(quorvane_http_fake(), nullptr));

  // The doubled backslash leaves an escaped newline in the JSON, which separates two URLs within
  // one setting.
  const char* s = "{\"RuntimeType\":\"PODCASTS\",\"URL\":\"http://h/big.xml\\nhttp://h/huge.xml\"}";
  ASSERT_EQ(tprch_list(s, ""), 0) << tprch_last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tprch_result(), size_t(tprch_result_len()), tpjson::MODE_STRICT));
  // The oversized feed drops out of the root listing without failing it; only when it is the sole
  // feed, further down, does the call fail.
  ASSERT_EQ(d.root().size(), 1u);
  EXPECT_EQ(d.root().at(0).get("name").get_str(), "Big");

  ASSERT_EQ(tprch_list(s, "http://h/big.xml"), 0) << tprch_last_error();
  ASSERT_TRUE(d.parse(tprch_result(), size_t(tprch_result_len()), tpjson::MODE_STRICT));
  EXPECT_EQ(d.root().size(), 500u);

  EXPECT_NE(tprch_list("{\"RuntimeType\":\"PODCASTS\",\"URL\":\"http://h/huge.xml\"}", ""), 0);
  EXPECT_NE(std::string(tprch_last_error()).find("feed larger than 16 MB (SPEC D10)"), std::string::npos)
      << tprch_last_error();

  ASSERT_EQ(tprch_validate(s), 0) << tprch_last_error();
  ASSERT_TRUE(d.parse(tprch_result(), size_t(tprch_result_len()), tpjson::MODE_STRICT));
  EXPECT_EQ(d.root().get("RuntimeType").get_str(), "PODCASTS");
  EXPECT_EQ(d.root().get("Title").get_str(), "Big");
  tprch_set_io(nullptr);
  tprch_reset();
}

}  // namespace
