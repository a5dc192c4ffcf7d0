// The plug-in as the application loads it: dlopen, tprch_get, the registry's
// dispatch with its buffer growth and item checks.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "quorvane_http_helpers.h"
#include "tpjson.h"
#include "tprch.h"

namespace {

// Loads the built plug-in with dlopen and drives it through the registry, as the application
// would. Plugin owns the library handle, and the test takes tprch_get from it, registers the
// returned handler and points the registry's I/O at the fake HTTP server. Listing, validation and
// stream lookup then run against one large playlist. The registry is reset before Plugin's
// destructor unloads the library.
struct Plugin {
  void* h = dlopen(TPIPTV_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ~Plugin() {
    // The library keeps its cache for the life of the process; empty it before unloading.
    if (auto clear = h ? reinterpret_cast<void (*)()>(dlsym(h, "tpiptv_cache_clear")) : nullptr) clear();
    if (h) dlclose(h);
  }
  template <class F>
  F sym(const char* n) {
    // Check h before calling this: with glibc a null handle makes dlsym search the whole process
    // instead of failing.
    return reinterpret_cast<F>(dlsym(h, n));
  }
};

TEST(IptvPlugin, ListsALargeGroupThroughTheRegistry) {
  Plugin p;
  ASSERT_NE(p.h, nullptr) << dlerror();
  auto get = p.sym<tprch_get_fn>("tprch_get");
  ASSERT_NE(get, nullptr);
  // The parser's internals must stay hidden; only the plug-in's interface is meant to be exported.
  EXPECT_EQ(p.sym<void*>("tpplp_parse"), nullptr);
  EXPECT_EQ(p.sym<void*>("parse_body"), nullptr);
  tprch_reset();
  ASSERT_EQ(tprch_register(get()), 0) << tprch_last_error();

  std::string body = "#EXTM3U\n";
  for (int i = 0; i < 2000; ++i)
    body += "#EXTINF:-1 group-title=\"Big\",Channel " + std::to_string(i) + "\nhttp://m/c" + std::to_string(i) + "\n";
  quorvane_fake_reset();
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/big.m3u", 200, nullptr, body.data(), body.size()), 0);
  tprch_set_io(quorvane_io_over_http(quorvane_http_fake(), nullptr));

  const char* s = "{\"RuntimeType\":\"IPTV\",\"URL\":\"http://h/big.m3u\"}";
  ASSERT_EQ(tprch_list(s, "/Big"), 0) << tprch_last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(tprch_result(), size_t(tprch_result_len()), tpjson::MODE_STRICT));
  ASSERT_EQ(d.root().size(), 2000u);  // well past the registry's first 64 KiB buffer
  EXPECT_EQ(d.root().at(1999).get("name").get_str(), "Channel 1999");

  ASSERT_EQ(tprch_validate(s), 0) << tprch_last_error();
  ASSERT_TRUE(d.parse(tprch_result(), size_t(tprch_result_len()), tpjson::MODE_STRICT));
  EXPECT_EQ(d.root().get("RuntimeType").get_str(), "IPTV");
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(d.root().get("ID").get_str().size(), 36u);

  ASSERT_EQ(tprch_stream_url(s, "{\"stream_url\":\"http://m/c5\"}"), 0) << tprch_last_error();
  EXPECT_STREQ(tprch_result(), "{\"url\":\"http://m/c5\",\"headers\":{}}");
  EXPECT_NE(tprch_list(s, "/Missing"), 0);
  // -2 is the handler code for not found.
  EXPECT_EQ(tprch_last_code(), -2);
  // Done while p is still in scope, because the library is unmapped when the test returns.
  tprch_set_io(nullptr);
  tprch_reset();
}

}  // namespace
