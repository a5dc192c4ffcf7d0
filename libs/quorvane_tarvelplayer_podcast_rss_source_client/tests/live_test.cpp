// The library against real servers on 127.0.0.1 through libcurl: nginx serving
// feeds, pages, errors and a clip that ffprobe opens; python3's http.server
// serving a feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"
#include "tpjson.h"
#include "tppod.h"

namespace {

// Runs the library through libcurl against real nginx and Python servers that serve files from a
// temporary directory. The fixture installs the transport and clears the cache; each test then
// starts a server and takes its port, since url() and everything built from it depend on that
// port. The nginx test follows the whole path from a page through its feed to an episode's media
// URL, which ffprobe then opens.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class PodcastLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    std::filesystem::create_directories(dir / "www/blog");
    tppod_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
    tppod_cache_clear();
    tppod_cache_set_max_age(21600);
  }
  void TearDown() override {
    tppod_set_io(nullptr);
    tppod_cache_clear();
  }

  // Adds the media types the test files need, and one route that answers 200 with an HTML error
  // page under an .xml name. That route shows that neither the extension nor the status makes a
  // document a feed.
  void start_nginx() {
    ASSERT_TRUE(nginx.start(dir.path, "  types { audio/mpeg mp3; application/rss+xml xml; text/html html; }\n" +
                                          tp_test::Nginx::site(dir / "www",
                                                               "    location = /error.xml { default_type text/html; "
                                                               "return 200 '<html><body>Error</body></html>'; }\n")))
        << nginx.error;
    port = nginx.port();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string settings(const std::string& lines) const {
    std::string s;
    tpjson::append_string(s, lines);
    return "{\"URL\":" + s + "}";
  }
  // Builds a feed with a single episode whose guid, clip-1, is what the stream lookup later uses
  // as its id.
  std::string feed(const std::string& title, const std::string& clip) const {
    return "<?xml version=\"1.0\"?>\n<rss><channel><title>" + title + "</title><item><title>Clip</title>"
           "<guid>clip-1</guid><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>"
           "<enclosure url=\"" + clip + "\" type=\"audio/mpeg\" length=\"1000\"/></item></channel></rss>";
  }

  // Declared before the servers so that it is destroyed after them; members go in reverse order,
  // and the directory must outlast the processes serving from it.
  tp_test::TempDir dir{"tppod-live"};
  tp_test::Nginx nginx;
  tp_test::PythonHttpServer python;
  int port = -1;
  char buf[65536];
};

TEST_F(PodcastLive, NginxFeedsPagesAndBadAddresses) {
  int rc = -1;
  // Makes a real one-second MP3, so that ffprobe at the end has something to decode.
  tp_test::run_command("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libmp3lame '" +
                           (dir / "www/clip.mp3") + "'",
                       &rc);
  ASSERT_EQ(rc, 0);
  // Has to come before the feed is written, because the enclosure URL contains the port nginx was
  // given.
  start_nginx();
  write_file(dir / "www/blog/feed.xml", feed("Blog feed", url("/clip.mp3")));
  write_file(dir / "www/blog/index.html",
             "<html><head><link rel=\"alternate\" type=\"application/rss+xml\" href=\"feed.xml\" "
             "title=\"Blog\"></head></html>");
  write_file(dir / "www/home.html", "<html><body>no feeds</body></html>");
  {
    // The inner scope closes the stream, so the file is complete on disk before it is requested.
    std::ofstream big(dir / "www/big.xml", std::ios::binary);
    std::string chunk(1 << 20, ' ');
    // Twenty chunks of 1 MiB, safely past the 16 MB limit.
    for (int i = 0; i < 20; ++i) big << chunk;
  }

  // Every bad address alone gives one clear message.
  struct {
    std::string line;
    int code;
    std::string msg;
  } bad[] = {
      {url("/home.html"), -5, "no feeds found at page"},
      {url("/missing.xml"), -2, "HTTP 404 from " + url("/missing.xml")},
      {url("/error.xml"), -5, "no feeds found at page"},
      {url("/big.xml"), -5, "feed larger than 16 MB (SPEC D10)"},
      {"ftp://127.0.0.1/feed.xml", -8, "URL line is not an absolute http(s) URL: ftp://127.0.0.1/feed.xml"},
  };
  // Each address is the only one configured, so its own error is reported and not dropped in
  // favour of others.
  for (auto& b : bad) {
    SCOPED_TRACE(b.line);
    EXPECT_EQ(tppod_list(settings(b.line).c_str(), "", buf, sizeof buf), b.code);
    EXPECT_EQ(std::string(tppod_last_error()), b.msg);
  }

  // Failing addresses drop only themselves.
  std::string s = settings(url("/blog/index.html") + "\n" + url("/missing.xml") + "\n" + url("/big.xml") + "\n" +
                           url("/home.html"));
  ASSERT_EQ(tppod_list(s.c_str(), "", buf, sizeof buf), 0) << tppod_last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(buf, tpjson::MODE_STRICT));
  // Of four addresses only the blog page yields an entry: the feed it links to, named by the
  // link's title and not by the feed's own title.
  ASSERT_EQ(d.root().size(), 1u) << buf;
  EXPECT_EQ(d.root().at(0).get("name").get_str(), "Blog");
  EXPECT_EQ(d.root().at(0).get("path").get_str(), url("/blog/feed.xml"));

  // The settings name only the page, so the feed is reached by way of the link found there.
  ASSERT_EQ(tppod_list(s.c_str(), url("/blog/feed.xml").c_str(), buf, sizeof buf), 0) << tppod_last_error();
  ASSERT_TRUE(d.parse(buf, tpjson::MODE_STRICT));
  ASSERT_EQ(d.root().size(), 1u);
  // Carries just an id and the feed's path, which forces the stream lookup to go through the feed
  // and not take a ready URL from the entry.
  std::string entry = "{\"id\":\"clip-1\",\"path\":\"" + url("/blog/feed.xml") + "\"}";
  ASSERT_EQ(tppod_stream_url(s.c_str(), entry.c_str(), buf, sizeof buf), 0) << tppod_last_error();
  ASSERT_TRUE(d.parse(buf, tpjson::MODE_STRICT));
  std::string media(d.root().get("url").get_str());
  EXPECT_EQ(media, url("/clip.mp3"));
  std::string out = tp_test::run_command(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + media + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("mp3"), std::string::npos) << out;
}

TEST_F(PodcastLive, PythonHttpServerServesAFeed) {
  // The clip address is just text here: this test reads the feed and its episode name and never
  // opens the media.
  write_file(dir / "www/feed.xml", feed("Py feed", "http://127.0.0.1/clip.mp3"));
  ASSERT_TRUE(python.start(dir / "www", dir / "server.log")) << "python3 http.server did not start";
  port = python.port;
  std::string s = settings(url("/feed.xml"));
  // Validation has to fetch the feed to learn its title, so finding Py feed in the result proves
  // the server was reached.
  ASSERT_EQ(tppod_validate(s.c_str(), buf, sizeof buf), 0) << tppod_last_error();
  EXPECT_NE(std::string(buf).find("\"Title\":\"Py feed\""), std::string::npos) << buf;
  ASSERT_EQ(tppod_list(s.c_str(), url("/feed.xml").c_str(), buf, sizeof buf), 0) << tppod_last_error();
  EXPECT_NE(std::string(buf).find("\"name\":\"Clip\""), std::string::npos) << buf;
}

}  // namespace
