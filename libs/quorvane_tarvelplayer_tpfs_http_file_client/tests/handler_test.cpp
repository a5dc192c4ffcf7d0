// The handler record: settings in, one JSON text out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tpjson.h"
#include "tprch.h"
#include "tpfsc_internal.h"

using std::string;

namespace {

// Sets up two servers with different folders, so a test can tell from the names which address was
// used. Server a is reached through ServerUrl, which gains a scheme and port, and b through
// FullUrl, which is used as written.
struct TpfscHandler : ::testing::Test {
  char out[8192];
  void SetUp() override {
    tpfsc_fake_reset();
    tpfsc_use_fake();
    tpfsc_fake_set("http://a:80/api/Version", 200, nullptr, "1.2.0.0");
    tpfsc_fake_set("http://a:80/api/Folders", 200, nullptr, "{\"Movies\":1,\"TV\":2}");
    tpfsc_fake_set("http://b/api/Version", 200, nullptr, "1.2.0.0");
    tpfsc_fake_set("http://b/api/Folders", 200, nullptr, "{\"Other\":1}");
  }
  tpjson::Document json(const char* t) {
    tpjson::Document d;
    d.parse(t, tpjson::MODE_STRICT);
    return d;
  }
};

TEST_F(TpfscHandler, Record) {
  const tprch_handler* h = tprch_get();
  EXPECT_STREQ(h->runtime_type, "TPFS");
  // 35 is 32 + 2 + 1, so three capability bits are set.
  EXPECT_EQ(h->caps, 35u);
  EXPECT_EQ(tpfsc_caps(), 35);
  EXPECT_EQ(h->validate(nullptr, "{\"ServerUrl\":\"a\"}", out, sizeof out), -8);
  EXPECT_STREQ(out, "{\"error\":\"no quorvane_io transport\",\"code\":-8}");
  EXPECT_EQ(h->download(nullptr, "{}", "{}", out, sizeof out), -6);
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(string(tpfsc_last_error()).rfind("TPFS is a read-only file source: download is not supported", 0), 0u);
}

TEST_F(TpfscHandler, ValidateUsesServerUrlAndAddsId) {
  // With both addresses given, validation goes to ServerUrl, the opposite of what List expects.
  // The two folders counted below confirm it, since b has only one.
  ASSERT_EQ(tpfsc_handler_validate("{\"ServerUrl\":\"a\",\"FullUrl\":\"http://b\",\"ServerKey\":\" k \"}", out,
                                   sizeof out), 0)
      << out << tpfsc_last_error();
  tpjson::Document o = json(out);
  EXPECT_EQ(o.root().get("FullUrl").get_str(), "http://a:80");
  EXPECT_EQ(o.root().get("RuntimeType").get_str(), "TPFS");
  // 36 characters is the length of a UUID in its usual text form. An ID is added only when the
  // settings have none, as the second call shows.
  EXPECT_EQ(o.root().get("ID").get_str().size(), 36u);
  tpjson::Document r = json(tpfsc_result_json());
  EXPECT_EQ(r.root().get("folders").get_uint(), 2u);
  EXPECT_TRUE(r.root().get("key_configured").is_true());
  EXPECT_TRUE(r.root().get("key_sent").is_true());
  EXPECT_EQ(r.root().get("transport").get_str(), "quorvane_http");
  ASSERT_EQ(tpfsc_handler_validate("{\"ServerUrl\":\"a\",\"ID\":\"x\"}", out, sizeof out), 0);
  EXPECT_FALSE(json(out).root().get("ID").exists());
}

TEST_F(TpfscHandler, ValidateFolderFailures) {
  // A server error on the folder list doesn't fail the validation, because the version check has
  // passed. The count becomes null and the reason is stored beside it. A 401 on the same address
  // does fail it.
  tpfsc_fake_set("http://a:80/api/Folders", 500, nullptr, "");
  ASSERT_EQ(tpfsc_handler_validate("{\"ServerUrl\":\"a\"}", out, sizeof out), 0);
  tpjson::Document r = json(tpfsc_result_json());
  EXPECT_TRUE(r.root().get("folders").is_null());
  EXPECT_EQ(r.root().get("folders_error").get_str(), "GET http://a:80/api/Folders: HTTP 500");
  tpfsc_fake_set("http://a:80/api/Folders", 401, nullptr, "");
  EXPECT_EQ(tpfsc_handler_validate("{\"ServerUrl\":\"a\"}", out, sizeof out), -1);
  // Settings are checked before any request, so each of these returns -8 with its own message.
  const std::pair<const char*, const char*> bad[] = {
      {"[1]", "settings are not a JSON object"},
      {"{}", "settings key ServerUrl is missing (the TPFS source needs the server address)"},
      {"{\"ServerUrl\":\"a\",\"ServerKey\":\"a\\u0001\"}", "ServerKey must be printable ASCII (it travels in an HTTP header)"},
      {"{\"ServerUrl\":\"a\",\"ServerPort\":70000}", "ServerPort is not a port number (1-65535)"},
  };
  for (const auto& [s, msg] : bad) {
    EXPECT_EQ(tpfsc_handler_validate(s, out, sizeof out), -8) << s;
    EXPECT_STREQ(tpfsc_last_error(), msg);
  }
  EXPECT_EQ(tpfsc_handler_validate(nullptr, out, sizeof out), -8);
  EXPECT_STREQ(tpfsc_last_error(), "settings JSON is NULL");
}

TEST_F(TpfscHandler, List) {
  // With both, the full URL wins for listings.
  ASSERT_EQ(tpfsc_handler_list("{\"ServerUrl\":\"a\",\"FullUrl\":\"http://b/\"}", "/", out, sizeof out), 0);
  tpjson::Document o = json(out);
  ASSERT_EQ(o.root().get("items").size(), 1u);
  EXPECT_EQ(o.root().get("items").at(0).get("name").get_str(), "Other");
  // The caller's text holds the items alone. The operation and its details are found only in the
  // result text.
  EXPECT_FALSE(o.root().get("op").exists());
  tpjson::Document r = json(tpfsc_result_json());
  EXPECT_EQ(r.root().get("op").get_str(), "folders");
  EXPECT_EQ(r.root().get("items").size(), 1u);
  EXPECT_EQ(tpfsc_handler_list("{\"ServerUrl\":\"a\"}", "/../x", out, sizeof out), -2);
  tpfsc_fake_set("http://a:80/Movies/2020/?format=json&limit=1000", 200, nullptr,
                 "{\"items\":[{\"name\":\"f.mkv\",\"kind\":\"file\",\"size\":3}]}");
  // UseHttps is given as text and must be read as false, not as true for being present. The first
  // part of the path names the shared folder and the rest is the path within it.
  ASSERT_EQ(tpfsc_handler_list("{\"ServerUrl\":\"a\",\"UseHttps\":\"false\"}", "Movies/2020", out, sizeof out), 0);
  EXPECT_EQ(json(out).root().get("items").at(0).get("path").get_str(), "/Movies/2020/f.mkv");
  // Too small a buffer: empty output, the size needed in the last error.
  char small[16];
  // Measured from the output of the previous, identical call, so it has to be taken before out is
  // used again. The extra byte is for the closing NUL.
  string needed = "output buffer too small: " + std::to_string(strlen(out) + 1) + " bytes needed";
  EXPECT_EQ(tpfsc_handler_list("{\"ServerUrl\":\"a\"}", "Movies/2020", small, sizeof small), -9);
  // Nothing is cut short: a partial JSON text could be mistaken for a whole one.
  EXPECT_STREQ(small, "");
  EXPECT_EQ(tpfsc_last_error(), needed);
}

TEST_F(TpfscHandler, StreamUrl) {
  const char* s = "{\"ServerUrl\":\"https://a\",\"UseHttps\":\" TRUE \",\"ServerKey\":\"k\\\"1\"}";
  ASSERT_EQ(tpfsc_handler_stream_url(s, "{\"path\":\"/Movies/a b.mkv\"}", out, sizeof out), 0) << out;
  // The key goes out only in the caller's header object, with its quote escaped. The result text
  // below says merely that a header exists.
  EXPECT_STREQ(out, "{\"url\":\"https://a:443/Movies/a%20b.mkv\",\"headers\":{\"Authorization\":\"Bearer k\\\"1\"}}");
  EXPECT_STREQ(tpfsc_result_json(),
               "{\"op\":\"stream_url\",\"code\":0,\"url\":\"https://a:443/Movies/a%20b.mkv\",\"auth_header\":true}");
  // A path in FullUrl is kept in front of the item's path. No key is set, so the headers object is
  // missing altogether.
  ASSERT_EQ(tpfsc_handler_stream_url("{\"FullUrl\":\"http://b/base/\"}", "{\"path\":\"M/x\"}", out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"url\":\"http://b/base/M/x\"}");
  // Code -2 marks paths that can't be streamed: a file outside any shared folder, an item that is
  // a folder, and a path with dot segments. Code -8 marks JSON of the wrong shape.
  const std::pair<const char*, int> bad[] = {
      {"{\"path\":\"/a.mkv\"}", -2}, {"{\"folder\":true,\"path\":\"/M/d\"}", -2}, {"[]", -8}, {"{\"path\":1}", -8},
      {"{\"path\":\"/M/../x\"}", -2},
  };
  for (const auto& [e, code] : bad) EXPECT_EQ(tpfsc_handler_stream_url(s, e, out, sizeof out), code) << e;
}

// Handler calls publish from several threads while the transport and its
// binding change: the locked state stays whole. (The hand-out copies are
// read only after the threads end: callers serialise those.)
TEST_F(TpfscHandler, ConcurrentCallsKeepTheResultChannelWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Each thread needs a buffer of its own, since out belongs to the fixture and is shared.
      char buf[512];
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          tpfsc_use_fake();
          // Odd rounds remove the binding and even rounds restore it, while the other threads keep
          // calling. The expected text is the same either way.
          tpfsc_bind_http(tpfsc_fake_io(), (i & 1) ? nullptr : tpfsc_fake_http());
        }
        EXPECT_EQ(tpfsc_handler_stream_url("{\"ServerUrl\":\"a\"}", "{\"path\":\"/M/x\"}", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "{\"url\":\"http://a:80/M/x\"}");
      }
    });
  for (auto& t : ts) t.join();
  // Every call publishes the same text, so it doesn't matter which thread came last.
  EXPECT_STREQ(tpfsc_result_json(), "{\"op\":\"stream_url\",\"code\":0,\"url\":\"http://a:80/M/x\",\"auth_header\":false}");
}

}  // namespace
