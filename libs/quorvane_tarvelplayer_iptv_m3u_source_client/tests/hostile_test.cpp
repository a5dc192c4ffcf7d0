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
#include "tpiptv.h"

namespace {

// A std::string, because its size of 34 bytes is used to declare true and false content lengths.
const std::string kList = "#EXTM3U\n#EXTINF:-1,One\nhttp://m/1\n";

using tp_test::HostileHttpServer;
using tp_test::http_ok;

TEST(IptvHostileServer, LengthsTrickleRedirectsAndHeaders) {
  std::string endless = "HTTP/1.1 200 OK\r\n";
  // Each line has 110 bytes, so about 220 KB of ETag headers come before the body. The list must
  // still load.
  for (int i = 0; i < 2000; ++i) endless += "ETag: \"" + std::string(100, 'e') + "\"\r\n";
  endless += "Content-Length: " + std::to_string(kList.size()) + "\r\n\r\n" + kList;
  // short.m3u declares 1000 bytes but has only 34, so the transfer fails. extra.m3u sends a
  // further channel after its declared length, and that channel must not show up.
  HostileHttpServer srv({
      {"/short.m3u", {http_ok(kList, 1000)}},
      {"/extra.m3u", {http_ok(kList, kList.size(), "#EXTINF:-1,Smuggled\nhttp://m/evil\n")}},
      {"/trickle.m3u", {http_ok(kList, kList.size()), true}},
      {"/file.m3u", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}},
      {"/gopher.m3u", {"HTTP/1.1 302 Found\r\nLocation: gopher://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"}},
      {"/headers.m3u", {endless}},
      {"/garbage.m3u", {"SSH-2.0-OpenSSH_9\r\n\r\n"}},
  });
  ASSERT_GT(srv.port(), 0);
  tpiptv_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  tpiptv_cache_set_max_age(0);
  auto url = [&](const char* p) { return "{\"URL\":\"http://127.0.0.1:" + std::to_string(srv.port()) + p + "\"}"; };
  char buf[8192];
  // The needle is searched in the buffer on both outcomes, since a failure puts its message there
  // as JSON.
  struct {
    const char* path;
    int code;
    const char* needle;
  } cases[] = {
      {"/short.m3u", -4, "network: "},
      {"/extra.m3u", 0, "\"One\""},
      {"/trickle.m3u", 0, "\"One\""},
      {"/file.m3u", -5, "HTTP 302 from"},
      {"/gopher.m3u", -5, "HTTP 302 from"},
      {"/headers.m3u", 0, "\"One\""},
      {"/garbage.m3u", -4, "network: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    int rc = tpiptv_list(url(c.path).c_str(), "", buf, sizeof buf);
    EXPECT_EQ(rc, c.code) << buf;
    EXPECT_NE(std::string(buf).find(c.needle), std::string::npos) << buf;
    EXPECT_EQ(std::string(buf).find("Smuggled"), std::string::npos);
  }
  // The transport and cache are global, so both are reset for the tests that follow.
  tpiptv_set_io(nullptr);
  tpiptv_cache_clear();
}

}  // namespace
