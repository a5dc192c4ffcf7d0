// A hostile HTTP server on 127.0.0.1 reached through libcurl: short and
// over-long bodies, trickled bytes, redirects to other schemes, endless headers.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "tp_hostile_http.h"
#include "quorvane_http_helpers.h"
#include "tppod.h"

namespace {

// Sends tppod_list through libcurl to a local server that misbehaves in a different way on each
// path. Every path is listed twice, first with redirects left alone and then with libcurl
// following them. Apart from the two redirects in the second round, each path has one expected
// code and one text that must appear in the output. Transport, redirect mode and cache age are
// process-wide, so the test puts them back at the end.
const std::string kList =
    "<rss><channel><title>One</title><item><guid>g</guid><enclosure url=\"http://m/1\"/></item></channel></rss>";

using tp_test::HostileHttpServer;
using tp_test::http_ok;

TEST(PodcastHostileServer, LengthsTrickleRedirectsAndHeaders) {
  std::string endless = "HTTP/1.1 200 OK\r\n";
  // Each header line is 109 bytes, about 218 KB in total, ahead of a normal body that must still
  // be parsed.
  for (int i = 0; i < 2000; ++i) endless += "X-Pad: " + std::string(100, 'e') + "\r\n";
  endless += "Content-Length: " + std::to_string(kList.size()) + "\r\n\r\n" + kList;
  HostileHttpServer srv({
      {"/short.xml", {http_ok(kList, 1000)}},
      {"/extra.xml", {http_ok(kList, kList.size(), "<item><title>Smuggled</title></item>")}},
      {"/trickle.xml", {http_ok(kList, kList.size()), true}},
      {"/file.xml", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}},
      {"/gopher.xml", {"HTTP/1.1 302 Found\r\nLocation: gopher://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"}},
      {"/headers.xml", {endless}},
      {"/garbage.xml", {"SSH-2.0-OpenSSH_9\r\n\r\n"}},
  });
  ASSERT_GT(srv.port(), 0);
  tppod_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  // Without this the second round could be answered from the cache and never reach the server.
  tppod_cache_set_max_age(0);
  auto url = [&](const char* p) { return "{\"URL\":\"http://127.0.0.1:" + std::to_string(srv.port()) + p + "\"}"; };
  char buf[8192];
  struct {
    const char* path;
    int code;
    const char* needle;
  } cases[] = {
      {"/short.xml", -4, "transport failure for "},
      {"/extra.xml", 0, "\"One\""},
      {"/trickle.xml", 0, "\"One\""},
      {"/file.xml", -5, "HTTP 302 from"},
      {"/gopher.xml", -5, "HTTP 302 from"},
      {"/headers.xml", 0, "\"One\""},
      {"/garbage.xml", -4, "transport failure for "},
  };
  for (bool follow : {false, true}) {
    test_curl_follow_redirects(follow);
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (follow ? " following" : ""));
      int rc = tppod_list(url(c.path).c_str(), "", buf, sizeof buf);
      std::string out = buf;
      if (follow && (std::string(c.path) == "/file.xml" || std::string(c.path) == "/gopher.xml")) {
        EXPECT_NE(rc, 0) << out;  // the transport refuses to go there
        EXPECT_EQ(out.find("root:"), std::string::npos);
        continue;
      }
      EXPECT_EQ(rc, c.code) << out;
      EXPECT_NE(out.find(c.needle), std::string::npos) << out;
      // Bytes sent beyond the declared length must not become part of the feed.
      EXPECT_EQ(out.find("Smuggled"), std::string::npos);
    }
  }
  test_curl_follow_redirects(false);
  tppod_set_io(nullptr);
  tppod_cache_clear();
  tppod_cache_set_max_age(21600);
}

}  // namespace
