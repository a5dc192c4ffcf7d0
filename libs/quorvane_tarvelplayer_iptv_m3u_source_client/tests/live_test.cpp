// The library against real servers on 127.0.0.1 through libcurl: nginx for
// validators, 304 and redirects, python3's http.server for Last-Modified only,
// and ffprobe opening a channel with the headers the answer carries.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "curl_transport.h"
#include "internal.h"
#include "quorvane_http_helpers.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"
#include "tpiptv.h"
#include "tpjson.h"

namespace {

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before a server is asked for it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the counter through the public statistics JSON, so the value covers everything since the
// last reset and not just the latest call.
uint64_t stat_of(const char* group, const char* key) {
  tpjson::Document d;
  d.parse(tpiptv_stats_json(), tpjson::MODE_STRICT);
  return d.root().get(group).get(key).get_uint();
}

// Each test writes its playlist under www, starts one real server on that folder, and calls the
// exported functions through libcurl. What reached the server is then checked in its log, and what
// the library made of it in the counters.
class IptvLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because an empty path would make the folder below be created outside the
    // temporary directory.
    ASSERT_FALSE(dir.path.empty());
    std::filesystem::create_directories(dir / "www/sub");
    tpiptv_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
    tpiptv_cache_clear();
    tpiptv_cache_set_max_age(21600);
  }
  void TearDown() override {
    tpiptv_set_io(nullptr);
    tpiptv_cache_clear();
  }

  // The log format separates path, user agent, referer and If-None-Match with "|" so that tests
  // can search for exact fields. With absolute_redirect off the server sends the bare relative
  // target, leaving its resolution to the library. clip.ts answers 403 unless both playback
  // headers match.
  void start_nginx() {
    const std::string d = dir.path;
    ASSERT_TRUE(nginx.start(d,
                            "  log_format hdrs '$request_uri|$http_user_agent|$http_referer|$http_if_none_match';\n"
                            "  types { video/mp2t ts; }\n" +
                                tp_test::Nginx::site(
                                    d + "/www",
                                    "    access_log " + d + "/access.log hdrs;\n"
                                    "    location = /sub/rel.m3u { absolute_redirect off; return 302 list.m3u; }\n"
                                    "    location = /abs.m3u { return 301 http://127.0.0.1:@PORT0@/sub/list.m3u; }\n"
                                    "    location = /clip.ts {\n"
                                    "      if ($http_user_agent != \"Box/1.0\") { return 403; }\n"
                                    "      if ($http_referer != \"http://ref.example/\") { return 403; }\n"
                                    "    }\n")))
        << nginx.error;
    port = nginx.port();
  }

  // Valid only once a server is running and port is set; before that the port is -1.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string settings(const std::string& path) const { return "{\"URL\":\"" + url(path) + "\"}"; }

  // Members are destroyed in reverse order, so the servers declared after the directory go first
  // and the files they use are removed last.
  tp_test::TempDir dir{"tpiptv-live"};
  tp_test::Nginx nginx;
  tp_test::PythonHttpServer python;
  int port = -1;
  char buf[65536];
};

// nginx logs a request after its answer has gone out, so the line may come a moment after the
// client's call returned: read the log until it holds the line, for at most 20 s (a busy
// machine may hold nginx back).
std::string log_once_it_has(const std::string& path, const std::string& line) {
  std::string log;
  for (int i = 0; i < 2000; ++i) {
    log = tp_test::read_file(path);
    if (log.find(line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Returned even when the line never came, so the caller still has to check for it and can print
  // what was logged.
  return log;
}

const char* kV1 = "#EXTM3U\n#EXTINF:-1 group-title=\"News\",One\nhttp://m/1\n";
// Longer than kV1, and nginx builds its ETag from modification time and size, so the tag changes
// even if both versions are written within the same second.
const char* kV2 =
    "#EXTM3U\n#EXTINF:-1 group-title=\"News\",One\nhttp://m/1\n#EXTINF:-1 group-title=\"Sport\",Two\nhttp://m/2\n";

TEST_F(IptvLive, NginxRevalidatesWithETagAndRefetchesAChangedFile) {
  write_file(dir / "www/sub/list.m3u", kV1);
  start_nginx();
  const std::string s = settings("/sub/list.m3u");
  ASSERT_EQ(tpiptv_validate(s.c_str(), buf, sizeof buf), 0) << buf;
  EXPECT_EQ(stat_of("http", "validators_stored"), 1u);
  // Validation asks the server each time. The second answer is a 304, so the list is kept and
  // parses stays at 1.
  ASSERT_EQ(tpiptv_validate(s.c_str(), buf, sizeof buf), 0) << buf;
  EXPECT_EQ(stat_of("http", "not_modified"), 1u);
  EXPECT_EQ(stat_of("cache", "revalidated"), 1u);
  EXPECT_EQ(stat_of("cache", "parses"), 1u);
  // nginx writes the quote of the sent ETag as \x22.
  const std::string want = "/sub/list.m3u|quorvane-iptv/1.1.0|-|\\x22";
  std::string log = log_once_it_has(dir / "access.log", want);
  EXPECT_NE(log.find(want), std::string::npos) << log;

  write_file(dir / "www/sub/list.m3u", kV2);
  ASSERT_EQ(tpiptv_validate(s.c_str(), buf, sizeof buf), 0) << buf;
  // Still 1: the changed file came back in full, which the second parse confirms.
  EXPECT_EQ(stat_of("http", "not_modified"), 1u);
  EXPECT_EQ(stat_of("cache", "parses"), 2u);
  ASSERT_EQ(tpiptv_list(s.c_str(), "", buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).find("\"Sport\""), std::string::npos);

  // Too large: libcurl sees the transfer stopped, the user sees the reason.
  {
    std::ofstream big(dir / "www/big.m3u", std::ios::binary);
    big << "#EXTM3U\n";
    std::string chunk(1 << 20, '#');
    // 64 chunks of 1 MiB after the 8-byte first line make the file 8 bytes larger than the cap.
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  EXPECT_EQ(tpiptv_list(settings("/big.m3u").c_str(), "", buf, sizeof buf), -5);
  EXPECT_EQ(std::string(tpiptv_last_error()), "body exceeds 64 MiB from " + url("/big.m3u"));
  std::filesystem::remove(dir / "www/big.m3u");

  std::filesystem::remove(dir / "www/sub/list.m3u");
  EXPECT_EQ(tpiptv_validate(s.c_str(), buf, sizeof buf), -2);
  EXPECT_EQ(std::string(tpiptv_last_error()), "HTTP 404 from " + url("/sub/list.m3u"));
  // The failed refresh dropped the list, and the oversized file never left an entry.
  EXPECT_EQ(stat_of("cache", "entries"), 0u);
}

TEST_F(IptvLive, NginxRedirectsRelativeAndAbsolute) {
  write_file(dir / "www/sub/list.m3u", kV2);
  start_nginx();
  for (const char* path : {"/sub/rel.m3u", "/abs.m3u"}) {
    SCOPED_TRACE(path);
    // Only kV2 has the Sport group, so finding Two there proves that the redirect ended at the
    // real list.
    ASSERT_EQ(tpiptv_list(settings(path).c_str(), "/Sport", buf, sizeof buf), 0) << buf;
    EXPECT_NE(std::string(buf).find("\"Two\""), std::string::npos);
  }
  // The leading newline ties the match to the start of a log line. Without it, /list.m3u would
  // also be found inside /sub/list.m3u, and the check for a lost folder could not tell them apart.
  std::string log = log_once_it_has(dir / "access.log", "\n/sub/list.m3u|");
  EXPECT_NE(log.find("/sub/rel.m3u|"), std::string::npos);
  EXPECT_EQ(log.find("\n/list.m3u|"), std::string::npos) << "the relative target keeps its folder";
  EXPECT_NE(log.find("\n/sub/list.m3u|"), std::string::npos);
}

TEST_F(IptvLive, FfprobeOpensAChannelWithTheAnswersHeaders) {
  int rc = -1;
  // Makes a one-second MPEG-TS clip from a generated picture, so the test needs ffmpeg but no
  // media file.
  tp_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -c:v mpeg2video "
                       "-f mpegts '" + (dir / "www/clip.ts") + "'", &rc);
  ASSERT_EQ(rc, 0);
  start_nginx();
  // Written after the server has started, because the entry contains the port. The referrer comes
  // from an attribute and the user agent from an EXTVLCOPT line, so both sources must meet in one
  // answer.
  write_file(dir / "www/tv.m3u",
             "#EXTM3U\n#EXTINF:-1 tvg-id=\"clip\" http-referrer=\"http://ref.example/\",Clip\n"
             "#EXTVLCOPT:http-user-agent=Box/1.0\n" + url("/clip.ts") + "\n");
  const std::string s = settings("/tv.m3u");
  ASSERT_EQ(tpiptv_list(s.c_str(), "", buf, sizeof buf), 0) << buf;
  tpjson::Document d;
  ASSERT_TRUE(d.parse(buf, tpjson::MODE_STRICT));
  // The id is copied into a string of its own before buf and d are reused for the next answer.
  std::string entry = "{\"id\":\"" + std::string(d.root().at(0).get("id").get_str()) + "\"}";
  ASSERT_EQ(tpiptv_stream_url(s.c_str(), entry.c_str(), buf, sizeof buf), 0) << buf;
  ASSERT_TRUE(d.parse(buf, tpjson::MODE_STRICT));
  std::string media(d.root().get("url").get_str());
  std::string ua(d.root().get("headers").get("User-Agent").get_str());
  std::string ref(d.root().get("headers").get("Referer").get_str());
  EXPECT_EQ(ua, "Box/1.0");
  EXPECT_EQ(ref, "http://ref.example/");

  // Without the headers the server refuses; with them ffprobe reads the clip.
  tp_test::run_command("ffprobe -v error '" + media + "' >/dev/null 2>&1", &rc);
  EXPECT_NE(rc, 0);
  // Prints only the codec name, which shows that the stream was really opened and read, not just
  // that the request was accepted.
  std::string out = tp_test::run_command("ffprobe -v error -user_agent '" + ua + "' -referer '" + ref +
                                             "' -show_entries stream=codec_name -of csv=p=0 '" + media + "'",
                                         &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("mpeg2video"), std::string::npos) << out;
  std::string log = log_once_it_has(dir / "access.log", "/clip.ts|Box/1.0|http://ref.example/|");
  EXPECT_NE(log.find("/clip.ts|Box/1.0|http://ref.example/|"), std::string::npos) << log;
}

TEST_F(IptvLive, PythonHttpServerRevalidatesWithLastModified) {
  write_file(dir / "www/list.m3u", kV1);
  ASSERT_TRUE(python.start(dir / "www", dir / "server.log")) << "python3 http.server did not start";
  // url() uses the fixture's port, which start_nginx would otherwise have set.
  port = python.port;
  const std::string s = settings("/list.m3u");
  ASSERT_EQ(tpiptv_validate(s.c_str(), buf, sizeof buf), 0) << buf;
  ASSERT_EQ(tpiptv_validate(s.c_str(), buf, sizeof buf), 0) << buf;
  // http.server sends Last-Modified but no ETag, so this 304 rests on If-Modified-Since alone.
  EXPECT_EQ(stat_of("http", "not_modified"), 1u);
  // Unlike nginx, http.server logs a request before it sends the answer, so a single read is
  // enough here.
  EXPECT_NE(tp_test::read_file(dir / "server.log").find("\"GET /list.m3u HTTP/1.1\" 304"), std::string::npos);
}

}  // namespace
