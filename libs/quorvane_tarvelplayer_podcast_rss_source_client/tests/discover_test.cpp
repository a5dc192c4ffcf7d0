// Feed links found in pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tpjson.h"
#include "tppod.h"

namespace {

// Runs pages through tppod_discover_feeds and compares the whole returned JSON text, so link
// order, escaping and URL resolution are pinned together. The helper folds both outcomes into one
// string: the JSON when the call returns 0, otherwise ERR and the message. It frees the buffer on
// both paths, which works because the pointer starts out null. The last test also calls the
// function directly, for a size and a null slot the helper cannot pass.
std::string discover(const std::string& page, const char* url = "https://h.example/blog/index.html") {
  char* out = nullptr;
  char err[64];
  int rc = tppod_discover_feeds(page.data(), int64_t(page.size()), url, &out, err, sizeof err);
  std::string s = rc == 0 ? std::string(out) : "ERR " + std::string(err);
  std::free(out);
  return s;
}

TEST(PodcastDiscover, LinksResolvedAgainstThePage) {
  std::string page = R"(<html><head>
    <link rel="alternate" type="application/rss+xml" title="Main" href="feed.xml">
    <LINK REL="Alternate stylesheet" TYPE="application/atom+xml; charset=utf-8" href='/atom?a=1&amp;b=2' title="A">
    <link rel="alternate" type="application/rss+xml" href="//cdn.host/f" title="CDN">
    <link rel="alternate" type="application/rss+xml" href="https://other/x.rss">
    <link rel="alternate" type="application/rss+xml" href="feed.xml" title="again">
    <link rel="alternate" type="application/rss+xml" href="mailto:a@b">
    <link rel=alternate type="application/rss+xml" href="unquoted.xml">
    <link rel="stylesheet" type="text/css" href="s.css">
    <!-- <link rel="alternate" type="application/rss+xml" href="/commented" title="C"> -->
    <link rel="alternate" type="application/feed+json" href="f.json" title="q&quot;\	t">
    </head></html>)";
  // Six of the ten links are expected. The second feed.xml resolves to a URL already listed,
  // mailto is not http(s), the unquoted rel does not count and text/css is no feed type. The link
  // inside the HTML comment does count.
  EXPECT_EQ(discover(page),
            "[{\"url\":\"https://h.example/blog/feed.xml\",\"title\":\"Main\"},"
            "{\"url\":\"https://h.example/atom?a=1&b=2\",\"title\":\"A\"},"
            "{\"url\":\"https://cdn.host/f\",\"title\":\"CDN\"},"
            "{\"url\":\"https://other/x.rss\",\"title\":\"\"},"
            "{\"url\":\"https://h.example/commented\",\"title\":\"C\"},"
            "{\"url\":\"https://h.example/blog/f.json\",\"title\":\"q\\\"\\\\t\"}]");
}

TEST(PodcastDiscover, Latin1TitleStillGivesValidJson) {
  // A lone E9 byte is Latin-1 and not valid UTF-8, so it must come out as U+FFFD (EF BF BD) for
  // the strict parse below to pass.
  std::string out = discover("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/f\" title=\"Caf\xE9\">");
  EXPECT_EQ(out, "[{\"url\":\"https://h.example/f\",\"title\":\"Caf\xEF\xBF\xBD\"}]");
  tpjson::Document d;
  EXPECT_TRUE(d.parse(out, tpjson::MODE_STRICT));
}

TEST(PodcastDiscover, EmptyAndOversizedPagesAndMissingSlot) {
  EXPECT_EQ(discover("<html><body>no feeds here</body></html>"), "[]");
  EXPECT_EQ(discover(""), "[]");
  char* out = nullptr;
  char err[64];
  // One byte over 16 * 1024 * 1024. The buffer really holds one character, so the size has to be
  // refused before the page is read.
  EXPECT_EQ(tppod_discover_feeds("x", 16777217, "https://h/", &out, err, sizeof err), -1);
  EXPECT_STREQ(err, "page larger than 16 MB");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tppod_discover_feeds("x", 1, "https://h/", nullptr, err, sizeof err), -1);
}

}  // namespace
