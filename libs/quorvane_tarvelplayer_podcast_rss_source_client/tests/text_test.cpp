// Hashing, URL tests, redaction, resolution, dates and durations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal.h"
#include "tppod.h"

namespace {

// Checks the feed source's text helpers against tables of inputs and expected results, without any
// transport, so the tests do not depend on each other's order. The helper here copies what
// tppod_resolve_url returns, frees it and turns a null return into a marker text, so that a
// refusal compares like any other value. The date and duration tables use -1 for a refusal, and
// the loops print the input that failed.
std::string resolve(const char* ref, const char* base) {
  char* r = tppod_resolve_url(ref, base);
  std::string s = r ? r : "<none>";
  std::free(r);
  return s;
}

TEST(PodcastText, Fnv1aKnownValues) {
  // Hashing zero bytes must hand back the starting value, since FNV-1a changes its state only once
  // per byte.
  EXPECT_EQ(tppod_fnv1a("", 0, kFnvBasis), kFnvBasis);
  EXPECT_EQ(tppod_fnv1a("a", 1, kFnvBasis), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(tppod_fnv1a("foobar", 6, kFnvBasis), 0x85944171f73967e8ull);
}

TEST(PodcastText, UrlIsHttp) {
  struct {
    const char* url;
    int want;
  } cases[] = {{"HTTPS://x/", 1}, {"http://x?q", 1}, {"http://h/a b\xC3\xA9", 1}, {"http:/x", 0},
               {"http:///path", 0}, {"httpx://x", 0}, {"ftp://x", 0},   {"http://x/\tq", 0},
               {"http://x/\x7f", 0}, {"", 0},         {"1http://x", 0}};
  for (auto& c : cases) EXPECT_EQ(tppod_url_is_http(c.url), c.want) << c.url;
  EXPECT_EQ(tppod_url_is_http(nullptr), 0);
}

TEST(PodcastText, RedactDropsUserInfoQueryAndFragment) {
  char out[256];
  tppod_redact_url("https://u:p@host.example/feed.xml?k=v", out, sizeof out);
  EXPECT_STREQ(out, "https://host.example/feed.xml?<redacted>");
  // Ten bytes hold nine characters and the terminator. The cut applies to the redacted text, so
  // the user info stays out even when the output is short.
  char small[10];
  tppod_redact_url("https://u:p@host.example/feed.xml?k=v", small, sizeof small);
  EXPECT_STREQ(small, "https://h");
  // User info runs to the last @ before the path, so "a@b@" goes as a whole. A fragment without a
  // query leaves the same marker.
  tppod_redact_url("http://a@b@h/x#frag", out, sizeof out);
  EXPECT_STREQ(out, "http://h/x?<redacted>");
  tppod_redact_url("/path?token=1", out, sizeof out);
  EXPECT_STREQ(out, "/path?<redacted>");
  // A null URL must still overwrite the buffer, which holds the previous result at this point.
  tppod_redact_url(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
}

// RFC 3986 §5.4.1 and §5.4.2 as the oracle.
TEST(PodcastText, ResolveFollowsRfc3986Examples) {
  // A relative reference replaces the last segment of the base path: "../g" drops "d;p", then "c",
  // and gives /b/g. Surplus ".." steps stop at the root, and dot segments after ? or # are left
  // alone.
  const char* base = "http://a/b/c/d;p?q";
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (auto& c : cases) EXPECT_EQ(resolve(c.ref, base), c.want) << c.ref;
}

TEST(PodcastText, ResolveAgainstPagesAndBadBases) {
  EXPECT_EQ(resolve("feed.xml", "https://h/blog/"), "https://h/blog/feed.xml");
  EXPECT_EQ(resolve("/rss", "https://h/blog/index.html"), "https://h/rss");
  EXPECT_EQ(resolve("//cdn.host/f", "https://h/blog/"), "https://cdn.host/f");
  // A base with a host but no path gets a slash before the reference is appended.
  EXPECT_EQ(resolve("rss", "https://h"), "https://h/rss");
  // An absolute reference does not need a usable base, but a relative one against a base without a
  // scheme is refused.
  EXPECT_EQ(resolve("https://o/x", "no-scheme"), "https://o/x");
  EXPECT_EQ(resolve("rss", "no-scheme/x"), "<none>");
  // An empty reference is refused here, whereas RFC 3986 would resolve it to the base itself.
  EXPECT_EQ(resolve("", "https://h/"), "<none>");
}

TEST(PodcastText, DatesInBothFormsWithZones) {
  const int64_t t = 1055217600000;  // 2003-06-10 04:00:00 UTC
  // Rows that expect t name one instant: 20:00 PST on the 9th plus 8 hours is 04:00 UTC on the
  // 10th, and 23:30 -0430 plus 4:30 is the same. The ISO form may omit seconds and zone, which
  // then counts as UTC, but the weekday form without a weekday and zone is refused. Fractions of a
  // second are dropped, and 1969 and 2101 are out of range.
  struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"Tue, 10 Jun 2003 04:00:00 GMT", t},
      {"  Tue, 10 Jun 2003 04:00:00 UT", t},
      {"Tue, 10 Jun 2003 04:00:00 Z", t},
      {"Tue, 10 Jun 2003 06:00:00 +0200", t},
      {"Tue, 10 Jun 2003 00:00:00 EDT", t},
      {"Mon, 09 Jun 2003 23:00:00 EST", t},
      {"Mon, 09 Jun 2003 22:00:00 CST", t},
      {"Mon, 09 Jun 2003 23:00:00 CDT", t},
      {"Mon, 09 Jun 2003 21:00:00 MST", t},
      {"Mon, 09 Jun 2003 22:00:00 MDT", t},
      {"Mon, 09 Jun 2003 20:00:00 PST", t},
      {"Mon, 09 Jun 2003 21:00:00 PDT", t},
      {"Mon, 09 Jun 2003 23:30:00 -0430", t},
      {"Tue, 10 Jun 2003 04:00:00 CEST", t},  // unknown names count as UTC
      {"Tue 10 Jun 2003 04:00:00 GMT", t},
      {"10 Jun 2003 04:00:00", -1},
      {"Tue, 10 June 2003 04:00:00 GMT", -1},
      {"2003-06-10T04:00:00Z", t},
      {"2003-06-10 04:00", t},
      {"2003-06-10T06:00:00.5+02:00", t},
      {"2003-06-09T23:00:00-05:00", t},
      {"2003-06-10T05:00:00+0100", t},
      {"2003-06-10", -1},
      {"1969-12-31T23:59:59Z", -1},
      {"2101-01-01T00:00:00Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", -1},
      {"2003-06-10T24:00:00Z", -1},
      {"", -1},
  };
  for (auto& c : cases) EXPECT_EQ(tppod_parse_date(c.text), c.want) << c.text;
  EXPECT_EQ(tppod_parse_date(nullptr), -1);
}

TEST(PodcastText, Durations) {
  struct {
    const char* text;
    int64_t want;
  } cases[] = {{"1:02:03", 3723}, {"62:03", 3723}, {"1:60:00", -1}, {"1000:00", -1}, {"1:2:3:4", -1},
               {"3723", 3723},    {"1.5h", 5400},  {"90 s", 90},    {"5 min", 300},  {"2.5", 3},
               {"5d", -1},        {"-5", -1},      {"31536000", -1}, {"nan", -1},    {" 1::2", -1},
               {"1:x", -1},       {"", -1}};
  for (auto& c : cases) EXPECT_EQ(tppod_parse_duration(c.text), c.want) << c.text;
}

}  // namespace
