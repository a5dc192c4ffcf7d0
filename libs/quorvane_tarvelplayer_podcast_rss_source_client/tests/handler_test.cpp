// The handler's operations through the exported functions and the fake transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "tpjson.h"
#include "tppod.h"
#include "tprch.h"

namespace {

// Exercises listing, validation, stream lookup and the exported handler table by feeding small
// generated feeds through the fake transport. The item, rss and settings helpers build the input;
// a test registers routes, calls an operation, then checks the return code, the JSON in the shared
// buffer and tppod_last_error. Routes, cache, transport and last error live in the library between
// calls, so the fixture resets the first three around each test, and an error message has to be
// read before the next operation.
std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }
std::string rss(const std::string& title, const std::string& items) {
  return "<rss><channel><title>" + title + "</title>" + items + "</channel></rss>";
}
// Escapes the lines as a JSON string, so real newlines between URLs reach the settings parser as
// \n escapes.
std::string settings(const std::string& urls) {
  std::string s;
  tpjson::append_string(s, urls);
  return "{\"URL\":" + s + "}";
}

struct PodcastHandler : ::testing::Test {
  void SetUp() override {
    tppod_fake_reset();
    tppod_cache_clear();
    tppod_use_fake();
  }
  void TearDown() override {
    tppod_set_io(nullptr);
    tppod_fake_reset();
    tppod_cache_clear();
  }
  // Parses whatever the call left in the buffer, including the error object of a failed call, so
  // doc always reflects the latest list.
  int list(const std::string& s, const char* path) {
    rc = tppod_list(s.c_str(), path, out, sizeof out);
    doc.parse(out, tpjson::MODE_STRICT);
    return rc;
  }
  std::vector<std::string> names() {
    std::vector<std::string> v;
    for (tpjson::Value e : doc.root().elements()) v.emplace_back(e.get("name").get_str());
    return v;
  }
  char out[65536];
  int rc = 0;
  tpjson::Document doc;
};

TEST_F(PodcastHandler, SettingsLines) {
  tppod_settings s;
  char msg[300];
  // Blank lines, CRLF and surrounding spaces or tabs are dropped, leaving two URLs from five
  // lines.
  ASSERT_EQ(tppod_read_settings(settings("\r\n  https://h/a\t\n\nhttp://h/b").c_str(), &s, msg, sizeof msg), 0);
  ASSERT_EQ(s.count, 2);
  EXPECT_STREQ(s.urls[0], "https://h/a");
  EXPECT_STREQ(s.urls[1], "http://h/b");
  tppod_settings_free(&s);
  std::string many;
  // Only 64 URLs are kept. The ftp line comes 66th, and the read still succeeds, so lines past the
  // limit are not checked for their scheme.
  for (int i = 0; i < 65; ++i) many += "http://h/" + std::to_string(i) + "\n";
  many += "ftp://late";
  ASSERT_EQ(tppod_read_settings(settings(many).c_str(), &s, msg, sizeof msg), 0);
  EXPECT_EQ(s.count, 64);
  tppod_settings_free(&s);
  struct {
    const char* json;
    const char* msg;
  } bad[] = {{"[]", "settings_json is not a JSON object"},
             {"{}", "settings need a non-empty URL"},
             {"{\"URL\":3}", "URL is not a string"},
             {"{\"URL\":\"\"}", "settings need a non-empty URL"},
             {"{\"URL\":\" \\n\\t\"}", "URL has no usable lines"},
             {"{\"URL\":\"http://h/a\\nftp://u:p@h/x?q\"}", "URL line is not an absolute http(s) URL: ftp://h/x?<redacted>"}};
  for (auto& b : bad) {
    // The last case fails although its first line is good: one bad line within the limit rejects
    // the whole setting.
    EXPECT_EQ(tppod_read_settings(b.json, &s, msg, sizeof msg), -8) << b.json;
    EXPECT_STREQ(msg, b.msg);
  }
}

TEST_F(PodcastHandler, ValidateKeyOrderTitleAndId) {
  tppod_fake_set("http://h/a", 200, rss("A", item("<title>x</title><enclosure url=\"http://h/1\"/>")).c_str());
  tppod_fake_set("http://h/b", 200, rss("New", item("<title>y</title><enclosure url=\"http://h/2\"/>")).c_str());
  // Covers what happens to keys already present: the number n is dropped, the null z stays, and
  // the old Title is replaced. With two feeds, the title of the second one is used.
  std::string s = "{\"URL\":\"http://h/a\\nhttp://h/b\",\"n\":1,\"z\":null,\"Title\":\"Old\"}";
  ASSERT_EQ(tppod_validate(s.c_str(), out, sizeof out), 0) << tppod_last_error();
  std::string o = out;
  std::string prefix = "{\"URL\":\"http://h/a\\nhttp://h/b\",\"z\":null,\"RuntimeType\":\"PODCASTS\",\"Title\":\"New\",\"ID\":\"";
  ASSERT_EQ(o.substr(0, prefix.size()), prefix);
  // The rest is a 36-character ID followed by the closing quote and brace.
  EXPECT_EQ(o.size(), prefix.size() + 36 + 2);
  // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) starts the third group, which holds the
  // UUID version.
  EXPECT_EQ(o[prefix.size() + 14], '4');

  // An existing ID is kept in its place instead of being generated again.
  std::string kept = "{\"ID\":\"mine\",\"URL\":\"http://h/a\"}";
  ASSERT_EQ(tppod_validate(kept.c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"ID\":\"mine\",\"URL\":\"http://h/a\",\"RuntimeType\":\"PODCASTS\",\"Title\":\"A\"}");
}

TEST_F(PodcastHandler, ValidateFailures) {
  tppod_fake_set("http://h/404", 404, "gone");
  // A 204 counts as a successful fetch, so the failure comes from the empty body and not from the
  // status map.
  tppod_fake_set("http://h/204", 204, "");
  tppod_fake_set("http://h/empty", 200, rss("E", "").c_str());
  tppod_fake_set("http://h/ftp", 200, rss("F", item("<enclosure url=\"ftp://h/x.mp3\"/>")).c_str());
  struct {
    const char* url;
    int code;
    const char* msg;
  } cases[] = {{"http://h/404", -2, "HTTP 404 from http://h/404"},
               {"http://h/204", -5, "no episodes and no discovered feeds"},
               {"http://h/empty", -5, "no episodes and no discovered feeds"}};
  for (auto& c : cases) {
    EXPECT_EQ(tppod_validate(settings(c.url).c_str(), out, sizeof out), c.code) << c.url;
    EXPECT_STREQ(tppod_last_error(), c.msg);
  }
  // Listing is more lenient than validation: a feed without episodes is an empty folder, not an
  // error.
  EXPECT_EQ(list(settings("http://h/empty"), "http://h/empty"), 0);
  EXPECT_STREQ(out, "[]");
  // An episode whose enclosure is not http(s) counts for validate but is never listed.
  EXPECT_EQ(tppod_validate(settings("http://h/ftp").c_str(), out, sizeof out), 0);
  EXPECT_EQ(list(settings("http://h/ftp"), "http://h/ftp"), 0);
  EXPECT_STREQ(out, "[]");
}

TEST_F(PodcastHandler, RootListsFeedsAndDiscoveredPagesAndDropsFailures) {
  tppod_fake_set("http://h/feed", 200,
                 "<rss><channel><title>Fe/ed</title><itunes:image href=\"http://h/i.png\"/></channel></rss>");
  // The page offers a titled relative link and an untitled rooted one, to show both the resolved
  // path and the name used when there is no title.
  tppod_fake_set("http://h/page/", 200,
                 "<html><link rel=\"alternate\" type=\"application/rss+xml\" href=\"one.xml\" title=\"One\">"
                 "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"/two\"></html>");
  tppod_fake_set("http://h/page/one.xml", 200, rss("One feed", item("<guid>g</guid><enclosure url=\"http://h/e\"/>")).c_str());
  tppod_fake_set("http://h/home", 200, "<html><body>welcome</body></html>");
  tppod_fake_set("http://h/err", 200, "<html><title>500 Internal</title></html>");
  tppod_fake_set("http://h/404", 404, "x");
  std::string s = settings("http://h/feed\nhttp://h/page/\nhttp://h/home\nhttp://h/404\nhttp://h/err");
  ASSERT_EQ(list(s, ""), 0) << tppod_last_error();
  // Slashes in names become U+2215, so a name cannot be taken for a path. The untitled link is
  // named after its resolved URL. The home page, the 404 and the error page add nothing, and do
  // not fail the listing while other addresses give entries.
  EXPECT_EQ(names(), (std::vector<std::string>{"Fe\xE2\x88\x95" "ed", "One", "http:\xE2\x88\x95\xE2\x88\x95h\xE2\x88\x95two"}));
  tpjson::Value a = doc.root().at(0);
  EXPECT_EQ(a.get("path").get_str(), "http://h/feed");
  EXPECT_EQ(a.get("image").get_str(), "http://h/i.png");
  EXPECT_TRUE(a.get("folder").is_true());
  EXPECT_FALSE(doc.root().at(1).get("image").is_str());
  // Discovered feeds are listed from the link data alone; the feed itself is not requested until
  // its folder is opened.
  EXPECT_EQ(tppod_fake_calls("http://h/page/one.xml"), 0);

  // This URL is not in the settings. It is accepted because a configured page links to it.
  ASSERT_EQ(list(s, "http://h/page/one.xml"), 0) << tppod_last_error();
  EXPECT_EQ(names(), (std::vector<std::string>{"g"}));
  EXPECT_EQ(list(s, "http://h/page/"), 0);
  EXPECT_STREQ(out, "[]");

  // With no other address to fall back on, the page's own failure becomes the result of the root
  // listing.
  EXPECT_EQ(list(settings("http://h/home"), ""), -5);
  EXPECT_STREQ(tppod_last_error(), "no feeds found at page");
  // Opening a configured address directly reports its fetch error, which the root listing above
  // had dropped.
  EXPECT_EQ(list(s, "http://h/404"), -2);
  EXPECT_STREQ(tppod_last_error(), "HTTP 404 from http://h/404");
  EXPECT_EQ(list(s, "https://u:p@h/none?k=v"), -2);
  EXPECT_STREQ(tppod_last_error(), "folder not found: https://h/none?<redacted>");
}

TEST_F(PodcastHandler, EpisodeOrderDuplicatesAndNames) {
  // Builds an item whose enclosure URL follows from its guid. A null date or title leaves that
  // element out, so the default cases can be reached.
  auto ep = [](const char* guid, const char* date, const char* title = nullptr) {
    std::string s = "<guid>" + std::string(guid) + "</guid><enclosure url=\"http://h/" + guid + ".mp3\"/>";
    if (date) s += "<pubDate>" + std::string(date) + "</pubDate>";
    if (title) s += "<title>" + std::string(title) + "</title>";
    return item(s);
  };
  // Sized around the 256-character limit on names: one title well past it, and a 255-character
  // stem that leaves room for exactly one more character.
  std::string x300(300, 'x'), x255(255, 'x');
  std::string body = rss("F", ep("a", "Thu, 01 Jan 1970 00:00:05 GMT", "t5a") + ep("b", nullptr, "none") +
                                  ep("c", "Thu, 01 Jan 1970 00:00:09 GMT", "t9") +
                                  ep("d", "Thu, 01 Jan 1970 00:00:05 GMT", "t5d") + ep("a", nullptr, "dup") +
                                  item("<enclosure url=\"http://h/anon.mp3\"/>") + ep("a/b", nullptr) +
                                  ep("l1", nullptr, x300.c_str()) + ep("l2", nullptr, (x255 + "/more").c_str()) +
                                  ep("l3", nullptr, (x255 + "\xC3\xA9more").c_str()) +
                                  item("<guid>ftp</guid><enclosure url=\"ftp://h/x.mp3\"/>") +
                                  item("<guid>noenc</guid>"));
  tppod_fake_set("http://h/f", 200, body.c_str());
  ASSERT_EQ(list(settings("http://h/f"), "http://h/f"), 0) << tppod_last_error();
  std::vector<std::string> n = names();
  // Nine of twelve items remain: the second guid a, the ftp enclosure and the item without an
  // enclosure are gone.
  ASSERT_EQ(n.size(), 9u);
  // Newest first. The two items dated second 5 keep their feed order, and undated items come last,
  // also in feed order. Without a title the guid is the name, and without either a numbered one is
  // made.
  EXPECT_EQ((std::vector<std::string>(n.begin(), n.begin() + 6)),
            (std::vector<std::string>{"t9", "t5a", "t5d", "none", "episode 5", "a\xE2\x88\x95" "b"}));
  EXPECT_EQ(n[6], std::string(256, 'x'));
  // The limit counts characters, not bytes: the three-byte U+2215 and the two-byte é each fill
  // position 256 whole and are not cut in the middle.
  EXPECT_EQ(n[7], x255 + "\xE2\x88\x95");
  EXPECT_EQ(n[8], x255 + "\xC3\xA9");
  tpjson::Value first = doc.root().at(0);
  EXPECT_EQ(first.get("path").get_str(), "http://h/f/c");
  // Nine seconds after the epoch, in milliseconds.
  EXPECT_EQ(first.get("mtime_ms").get_sint(), 9000);
  EXPECT_EQ(first.get("locator").get_str(), "http://h/c.mp3");
  EXPECT_TRUE(doc.root().at(4).get("guid_fallback").is_true());
  // The slash inside the guid is percent-encoded, so the episode stays a single path segment below
  // its feed.
  EXPECT_EQ(doc.root().at(5).get("path").get_str(), "http://h/f/a%2Fb");
  std::string stats = tppod_stats_json();
  EXPECT_NE(stats.find("\"kept\":"), std::string::npos);
}

TEST_F(PodcastHandler, StreamUrlPaths) {
  tppod_fake_set("http://h/f", 200,
                 rss("F", item("<guid>g1</guid><enclosure url=\"https://h/1.mp3\"/>") +
                              item("<guid>g2</guid><enclosure url=\"file:///etc/passwd\"/>")).c_str());
  std::string s = settings("http://h/f");
  struct {
    const char* settings;
    const char* entry;
    int code;
    const char* out;
  } cases[] = {
      {"not json", "{\"locator\":\"https://m/x\"}", 0, "{\"url\":\"https://m/x\",\"headers\":{}}"},
      {"", "{\"stream_url\":\"\",\"locator\":\"https://m/x\"}", -8, nullptr},
      {s.c_str(), "{\"id\":\"g1\",\"path\":\"http://h/f\"}", 0, "{\"url\":\"https://h/1.mp3\",\"headers\":{}}"},
      {s.c_str(), "{\"id\":\"g1\",\"path\":\"http://h/f/g1\"}", -2, nullptr},
      {s.c_str(), "{\"id\":\"g2\",\"path\":\"http://h/f\"}", -6, nullptr},
      {s.c_str(), "{\"id\":\"g9\",\"path\":\"http://h/f\"}", -2, nullptr},
      {s.c_str(), "[1]", -8, nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(tppod_stream_url(c.settings, c.entry, out, sizeof out), c.code) << c.entry;
    if (c.out) EXPECT_STREQ(out, c.out);
  }
  // Reads the message left by the last table row, so that row has to stay last.
  EXPECT_STREQ(tppod_last_error(), "entry_json is not a JSON object");
  EXPECT_EQ(tppod_stream_url(s.c_str(), "{\"id\":\"g2\",\"path\":\"http://h/f\"}", out, sizeof out), -6);
  EXPECT_STREQ(tppod_last_error(), "enclosure is not an http(s) URL");
}

TEST_F(PodcastHandler, AnswersThatDoNotFitAndErrorsThatNeedEscaping) {
  char small[20];
  // The answer is 48 characters and needs 49 bytes with its terminator. The caller's buffer is
  // left as an empty string, and the full text can still be fetched through tppod_result_json.
  EXPECT_EQ(tppod_stream_url("", "{\"url\":\"https://m/abcdefghijklmno\"}", small, sizeof small), -9);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(std::string(tppod_result_json()), "{\"url\":\"https://m/abcdefghijklmno\",\"headers\":{}}");
  EXPECT_STREQ(tppod_last_error(), "output buffer too small: need 49 bytes");

  tppod_fake_fail("http://h/q", "bad \"quote\" \xFF");
  // A failed list writes an error object into the buffer. The quotes must be escaped and the
  // invalid FF byte replaced by a question mark, or the strict parse in list would fail.
  EXPECT_EQ(list(settings("http://h/q"), ""), -4);
  ASSERT_TRUE(doc.root().is_obj()) << out;
  EXPECT_EQ(doc.root().get("error").get_str(), "transport failure for http://h/q: bad \"quote\" ?");
  EXPECT_EQ(tppod_download("{}", "{}", out, sizeof out), -6);
}

TEST_F(PodcastHandler, FakeCountersAndDefaultTransport) {
  tppod_set_io(nullptr);  // no transport installed: the fake answers
  tppod_fake_set("http://h/f", 200, rss("F", item("<guid>g</guid><enclosure url=\"http://h/e\"/>")).c_str());
  ASSERT_EQ(list(settings("http://h/f"), ""), 0) << tppod_last_error();
  EXPECT_EQ(list(settings("http://h/nothing"), ""), -4);
  EXPECT_STREQ(tppod_last_error(), "transport failure for http://h/nothing: fake: no route for this URL");
  EXPECT_EQ(tppod_fake_calls("http://h/f"), 1);
  // A null URL asks for the total over all URLs: one call to the feed and one to the address
  // without a route.
  EXPECT_EQ(tppod_fake_calls(nullptr), 2);
  EXPECT_EQ(tppod_fake_set(nullptr, 200, "x"), -8);
  EXPECT_EQ(tppod_fake_fail(nullptr, nullptr), -8);
  tppod_fake_reset();
  EXPECT_EQ(tppod_fake_calls(nullptr), 0);

  const tprch_handler* h = tprch_get();
  EXPECT_EQ(h, tprch_get());
  EXPECT_STREQ(h->runtime_type, "PODCASTS");
  EXPECT_EQ(h->caps, 0x23u);
  // The table's list function takes its backend as an argument and refuses null, unlike
  // tppod_list, which answers from the fake when no transport is set.
  EXPECT_EQ(h->list(nullptr, settings("http://h/f").c_str(), "", out, sizeof out), -8);
  EXPECT_STREQ(tppod_last_error(), "no quorvane_io backend");
}

TEST_F(PodcastHandler, ParseFeedExport) {
  char* json = nullptr;
  char msg[160];
  std::string body = rss("T", item("<title>e</title><enclosure url=\"http://h/e\" length=\"9\"/>"));
  ASSERT_EQ(tppod_parse_feed(body.data(), body.size(), &json, msg, sizeof msg), 0) << msg;
  std::string j = json;
  free(json);
  // The first 48 characters end right at the items key, which fixes the key order without tying
  // the test to the item layout.
  EXPECT_EQ(j.substr(0, 48), "{\"title\":\"T\",\"image\":\"\",\"format\":\"rss2\",\"items\":");
  EXPECT_NE(j.find("\"id_fallback\":true"), std::string::npos);
  EXPECT_EQ(tppod_parse_feed("<html/>", 7, &json, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)");
}

}  // namespace
