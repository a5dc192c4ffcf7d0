// Download, cache and restore against a python3 stub template server on
// 127.0.0.1, through libcurl behind the host's plain quorvane_io.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tpjson.h"
#include "tptf.h"
#include "util.h"

using namespace tptf_test;

namespace {

// The stub; its first output is the port it bound.
struct Stub {
  tp_test::Child child;
  int port = 0;
  // Any failure leaves port at 0, which the test checks before it goes on. A constructor has no
  // result to return.
  explicit Stub(const std::string& dir) {
    if (!child.start({"python3", TPTF_STUB_SERVER, dir})) return;
    // Reading blocks until the stub has printed its port, so no request can be sent before the
    // server has bound it.
    if (child.out && std::fscanf(child.out, "%d", &port) != 1) port = 0;
    child.close_out();
  }
};

// Reads the stub's log, which holds one JSON object per line and request, in the order of arrival.
std::vector<tpjson::Document> requests(const std::string& path) {
  std::vector<tpjson::Document> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    out.emplace_back();
    EXPECT_TRUE(out.back().parse(line));
  }
  return out;
}

TEST(TptfStubServer, DownloadCacheRestore) {
  TempDir tmp;
  std::string served = tmp / "served";
  std::string cache = tmp / "cache";
  fs::create_directory(served);
  fs::create_directory(cache);
  write_file(served + "/answer-1.json",
             R"({"main.json":"{\"Type\":\"Page\"}","strings.json":"{\"en\":{\"k\":\"v\"}}","fftp.json":"[]"})");
  // The second answer repeats main.json, changes strings.json and leaves out fftp.json, so one
  // refresh shows all three outcomes.
  write_file(served + "/answer-2.json", R"({"main.json":"{\"Type\":\"Page\"}","strings.json":"{\"en\":{}}"})");
  Stub stub(served);
  ASSERT_GT(stub.port, 0) << "python3 stub server did not start";

  // There is no fixture here, so the test clears the shared library state itself, now and at the
  // end.
  tptf_clear();
  std::string host = "http://127.0.0.1:" + std::to_string(stub.port);
  ASSERT_EQ(tptf_set_host(host.c_str()), 0);
  ASSERT_EQ(tptf_set_cache_dir(cache.c_str()), 0);
  ASSERT_EQ(tptf_set_user_id("tester 1"), 0);
  // This transport carries text only, so the requests logged below ask for zip=false.
  ASSERT_EQ(tptf_set_io(quorvane_io_over_http(test_curl_http(), nullptr)), 0);

  ASSERT_EQ(tptf_refresh_full(), 0) << tptf_last_error();
  EXPECT_EQ(tptf_last_http_code(), 200);
  ASSERT_EQ(tptf_count(), 3);
  EXPECT_STREQ(tptf_content("main.json"), "{\"Type\":\"Page\"}");
  std::string folder = cache + "/tester 1/runtimetemplates";
  EXPECT_EQ(read_file(folder + "/strings.json"), "{\"en\":{\"k\":\"v\"}}");
  EXPECT_EQ(read_file(folder + "/fftp.json"), "[]");
  // Kept from the download to show that the text read back from disk hashes the same.
  int64_t main_hash = tptf_hash("main.json");

  // a fresh start: everything comes back from the disk
  tptf_clear();
  ASSERT_EQ(tptf_restore(), 0) << tptf_last_error();
  ASSERT_EQ(tptf_count(), 3);
  for (const char* k : {"main.json", "strings.json", "fftp.json"}) EXPECT_EQ(tptf_origin(k), TPTF_ORIGIN_DISK) << k;
  EXPECT_EQ(tptf_hash("main.json"), main_hash);
  // The expected diff body must be built before the refresh, which replaces strings.json and with
  // it the hash that was sent.
  std::string sent;
  {
    tpjson::Writer w;
    w.begin_object();
    for (int i = 0; i < tptf_count(); ++i) w.member(tptf_key(i), std::to_string(tptf_hash(tptf_key(i))));
    w.end_object();
    sent = w.take();
  }

  ASSERT_EQ(tptf_refresh(), 0) << tptf_last_error();
  EXPECT_EQ(tptf_last_refresh_changed(), 1);
  EXPECT_EQ(tptf_last_refresh_unchanged(), 1);
  EXPECT_EQ(read_file(folder + "/strings.json"), "{\"en\":{}}");
  EXPECT_EQ(tptf_origin("fftp.json"), TPTF_ORIGIN_DISK);  // not sent, kept
  EXPECT_EQ(temp_files(folder), 0);

  auto log = requests(served + "/requests.jsonl");
  // One full and one diff refresh. The restore in between made no request.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.root().get("path").get_str(), "/api/AAA/RuntimeTemplates");
    EXPECT_EQ(r.root().get("query").get_str(), "zip=false&update=False&userId=tester%201");
    EXPECT_EQ(r.root().get("content_type").get_str(), "application/json");
  }
  EXPECT_EQ(log[0].root().get("body").get_str(), "{}");
  EXPECT_EQ(log[1].root().get("body").get_str(), sent);

  // Detaches the library from the cache folder before tmp is destroyed at the end of the test.
  tptf_set_io(nullptr);
  tptf_set_cache_dir(nullptr);
  tptf_clear();
}

}  // namespace
