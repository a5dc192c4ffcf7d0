// ensure() over the in-memory fake server: cache, validators, redirects, caps.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"
#include "quorvane_http_helpers.h"
#include "test_transport.h"
#include "tpiptv.h"
#include "tpjson.h"

namespace {

// kList holds one channel and kList2 two, so the channel count of a playlist tells which body it
// was built from.
const char* kList = "#EXTM3U\n#EXTINF:-1,One\nhttp://m/1\n";
const char* kList2 = "#EXTM3U\n#EXTINF:-1,One\nhttp://m/1\n#EXTINF:-1,Two\nhttp://m/2\n";

// Each test scripts answers with route, calls ensure through run, then compares the return code,
// err and the global counters g_cs and g_tstats. The counters are compared with absolute values,
// so a test depends on SetUp leaving them at zero.
class IptvEnsure : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane_fake_reset();
    tpiptv_cache_clear();
    // Validators outlive tpiptv_cache_clear, as ValidatorsAnd304 relies on, so they need a clear
    // of their own or conditional headers would carry over between tests.
    tpiptv_validators_clear_for_tests();
    // The first test lowers the maximum age to 0, and the setting is global, so it is put back to
    // 21600 seconds for each test.
    tpiptv_cache_set_max_age(21600);
  }
  void TearDown() override {
    tpiptv_cache_clear();
    EXPECT_EQ(t.handed, t.freed) << "every error text goes back once";
    EXPECT_EQ(t.foreign, 0);
    EXPECT_EQ(t.host_freed, 0) << "library buffers never go through the host's free_buf";
  }
  // Holds g_lock for the length of the ensure call and copies the message into err, replacing the
  // one from the call before. The message is read after success too, so ensure must leave a
  // terminated string on both outcomes. The playlist pointer is handed out after the lock is
  // released, which suits these single-threaded tests.
  int run(const std::string& url, int force = 0, tpiptv_playlist** out = nullptr) {
    std::lock_guard<std::mutex> l(g_lock);
    tpiptv_playlist* p = nullptr;
    char e[400];
    int rc = ensure(&t.io, url.c_str(), force, &p, e, sizeof e);
    err = e;
    if (out) *out = p;
    return rc;
  }
  // A failed ASSERT here returns from route only, not from the test that called it. Setting a URL
  // again replaces its earlier answer, which is how the tests change what the server says between
  // two runs.
  static void route(const char* url, int status, const char* headers, const std::string& body) {
    ASSERT_EQ(quorvane_fake_set("GET", url, status, headers, body.data(), body.size()), 0);
  }
  // Joins the header lines of the latest request with "|" after each one, so a single string
  // comparison checks their text, order and number.
  static std::string last_headers() {
    tpjson::Document d;
    d.parse(quorvane_fake_last_request(), tpjson::MODE_STRICT);
    std::string o;
    for (tpjson::Value v : d.root().get("headers").elements()) o += std::string(v.get_str()) + "|";
    return o;
  }
  CountingTransport t;
  std::string err;
};

TEST_F(IptvEnsure, HitMissForcedAndRevalidated) {
  route("http://h/a.m3u", 200, nullptr, kList);
  tpiptv_playlist* p1 = nullptr;
  ASSERT_EQ(run("http://h/a.m3u", 0, &p1), 0) << err;
  // Served from the cache: the fake still counts one GET, and this run supplies the one hit.
  ASSERT_EQ(run("http://h/a.m3u"), 0);
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/a.m3u"), 1);
  EXPECT_EQ(g_cs.hits, 1u);
  EXPECT_EQ(g_cs.misses, 1u);

  tpiptv_playlist* p2 = nullptr;
  ASSERT_EQ(run("http://h/a.m3u", 1, &p2), 0);  // forced: a request, neither hit nor miss
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/a.m3u"), 2);
  EXPECT_EQ(g_cs.hits, 1u);
  EXPECT_EQ(g_cs.misses, 1u);
  EXPECT_EQ(g_cs.revalidated, 1u);
  EXPECT_EQ(g_cs.parses, 1u);
  // The forced request brought back the same bytes, so the playlist object is kept and parses
  // stays at 1; a pointer from the earlier call still names the current list.
  EXPECT_EQ(p1, p2);
  // The route sent neither ETag nor Last-Modified, so there is nothing to make the request
  // conditional with.
  EXPECT_EQ(last_headers(), "User-Agent: quorvane-iptv/1.1.0|");

  // With a maximum age of 0 the cached copy is already stale, so an unforced run asks the server.
  // The changed body costs a second parse and replaces the list in its slot, leaving one entry.
  tpiptv_cache_set_max_age(0);
  route("http://h/a.m3u", 200, nullptr, kList2);
  tpiptv_playlist* p3 = nullptr;
  ASSERT_EQ(run("http://h/a.m3u", 0, &p3), 0);
  EXPECT_EQ(g_cs.parses, 2u);
  EXPECT_EQ(p3->channels.size(), 2u);
  EXPECT_EQ(tpiptv_cache_entries(), 1);
}

TEST_F(IptvEnsure, ValidatorsAnd304) {
  // The odd letter case of the header names checks that they are matched without regard to case.
  route("http://h/v.m3u", 200, "etag: \"v1\"\nLAST-MODIFIED: Mon, 01 Jan 2024 00:00:00 GMT\n", kList);
  ASSERT_EQ(run("http://h/v.m3u"), 0) << err;
  EXPECT_EQ(g_tstats.validators_stored, 1u);
  // The cached copy goes away; the validator body rebuilds it on a 304.
  tpiptv_cache_clear();
  route("http://h/v.m3u", 304, nullptr, "");
  tpiptv_playlist* p = nullptr;
  ASSERT_EQ(run("http://h/v.m3u", 1, &p), 0) << err;
  EXPECT_EQ(last_headers(),
            "If-None-Match: \"v1\"|If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT|User-Agent: quorvane-iptv/1.1.0|");
  EXPECT_EQ(g_tstats.not_modified, 1u);
  EXPECT_EQ(g_cs.parses, 1u);
  // The 304 had no body and the cache was empty, so a non-null list can only have been built from
  // the body stored with the validator.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->channels.size(), 1u);

  // Without a validator a 304 is a protocol failure.
  route("http://h/none.m3u", 304, nullptr, "");
  EXPECT_EQ(run("http://h/none.m3u"), -5);
  EXPECT_EQ(err, "HTTP 304 from http://h/none.m3u");
}

TEST_F(IptvEnsure, StatusCodesAndFailedRefreshDropsOnlyThatSlot) {
  // Codes by status: 401 and 403 give -1, 404 and 410 give -2, 429 gives -3, 408 and 503 give -4,
  // and the unassigned case 418 falls to -5.
  struct {
    int status;
    int code;
  } cases[] = {{503, -4}, {401, -1}, {403, -1}, {418, -5}, {404, -2}, {410, -2}, {429, -3}, {408, -4}};
  // The same URL is used for each status without force, so every round must reach the server; a
  // remembered failure would return the code of the round before.
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    route("http://h/s.m3u", c.status, nullptr, "x");
    EXPECT_EQ(run("http://h/s.m3u"), c.code);
    EXPECT_EQ(err, "HTTP " + std::to_string(c.status) + " from http://h/s.m3u");
  }
  route("http://h/keep.m3u", 200, nullptr, kList);
  route("http://h/drop.m3u", 200, nullptr, kList);
  ASSERT_EQ(run("http://h/keep.m3u"), 0);
  ASSERT_EQ(run("http://h/drop.m3u"), 0);
  route("http://h/drop.m3u", 404, nullptr, "");
  // A forced refresh that fails gives up the old copy instead of serving it. The other slot must
  // survive, which the later unforced run proves with the only hit of this test.
  EXPECT_EQ(run("http://h/drop.m3u", 1), -2);
  EXPECT_EQ(tpiptv_cache_entries(), 1);
  ASSERT_EQ(run("http://h/keep.m3u"), 0);
  EXPECT_EQ(g_cs.hits, 1u);

  route("http://h/empty.m3u", 200, nullptr, "");
  EXPECT_EQ(run("http://h/empty.m3u"), -5);
  EXPECT_EQ(err, "empty body from http://h/empty.m3u");
}

// The cache holds four lists. After 0 to 3 are loaded and 0 is used again, the order from oldest
// is 1, 2, 3, 0. Loading 4 evicts 1, using 0 again makes 2 the oldest, and reloading 1 then evicts
// 2, the second eviction.
TEST_F(IptvEnsure, EvictionTakesLeastRecentlyUsed) {
  for (int i = 0; i < 5; ++i) route(("http://h/" + std::to_string(i)).c_str(), 200, nullptr, kList);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(run("http://h/" + std::to_string(i)), 0);
  ASSERT_EQ(run("http://h/0"), 0);  // 1 is now the oldest
  ASSERT_EQ(run("http://h/4"), 0);
  EXPECT_EQ(g_cs.evictions, 1u);
  int64_t before = quorvane_fake_calls("GET", "http://h/0");
  ASSERT_EQ(run("http://h/0"), 0);
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/0"), before);
  ASSERT_EQ(run("http://h/1"), 0);
  EXPECT_EQ(g_cs.evictions, 2u);
}

TEST_F(IptvEnsure, Redirects) {
  route("http://h/dir/a.m3u", 302, "Location: b.m3u\n", "");
  route("http://h/dir/b.m3u", 301, "location: /top/../c.m3u?x=1\n", "");
  route("http://h/c.m3u?x=1", 307, "LOCATION: http://other:8080/d.m3u\n", "");
  route("http://other:8080/d.m3u", 200, nullptr, kList);
  ASSERT_EQ(run("http://h/dir/a.m3u"), 0) << err;
  EXPECT_EQ(quorvane_fake_calls("GET", "http://other:8080/d.m3u"), 1);

  // Nine in a row: the ninth is not followed.
  for (int i = 0; i < 9; ++i)
    route(("http://r/" + std::to_string(i)).c_str(), 302, ("Location: /" + std::to_string(i + 1) + "\n").c_str(), "");
  route("http://r/9", 200, nullptr, kList);
  // Eight hops lead from /0 to /8, whose own redirect is the ninth, so /8 is requested once and /9
  // not at all. The message names the URL the caller gave, not the one where the chain stopped.
  EXPECT_EQ(run("http://r/0"), -5);
  EXPECT_EQ(err, "HTTP 302 from http://r/0");
  EXPECT_EQ(quorvane_fake_calls("GET", "http://r/8"), 1);
  EXPECT_EQ(quorvane_fake_calls("GET", "http://r/9"), 0);
  EXPECT_EQ(run("http://r/1"), 0);  // eight hops are followed

  // A 2048-character Location, and one leaving http(s), are not followed.
  route("http://l/a", 302, nullptr, "");
  t.inject_url = "http://l/a";
  t.inject_name = "Location";
  t.inject_value = "http://l/" + std::string(2039, 'x');
  ASSERT_EQ(t.inject_value.size(), 2048u);
  EXPECT_EQ(run("http://l/a"), -5);
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), quorvane_fake_calls_method("GET"));
  // Dropping one character gives 2047, the longest target that is followed. The route is set for
  // the shortened string, since that is the URL requested next.
  t.inject_value.resize(2047);
  route(t.inject_value.c_str(), 200, nullptr, kList);
  EXPECT_EQ(run("http://l/a", 1), 0) << err;
  route("http://f/a", 302, "Location: file:///etc/passwd\n", "");
  EXPECT_EQ(run("http://f/a"), -5);
}

TEST_F(IptvEnsure, BodyCapAndTransportErrorsAreScrubbed) {
  std::string big(TPIPTV_BODY_CAP + 1, 'a');
  route("http://h/big", 200, nullptr, big);
  EXPECT_EQ(run("http://h/big"), -5);
  EXPECT_EQ(err, "body exceeds 64 MiB from http://h/big");
  big.pop_back();
  // The 8 bytes of the header line overwrite 8 others in place, so the size stays exactly at the
  // cap.
  big.replace(0, 8, "#EXTM3U\n");
  route("http://h/big", 200, nullptr, big);
  EXPECT_EQ(run("http://h/big"), 0) << "exactly 64 MiB is accepted";
  big.clear();
  big.shrink_to_fit();
  quorvane_fake_reset();

  const char* url = "http://user:s3cret@h/p.m3u?token=abc&k=zz#frag";
  // The failure text repeats the whole URL and then its login, token value and k value on their
  // own, because a transport may quote any part. The whole URL must come out redacted and each
  // loose piece replaced separately.
  ASSERT_EQ(quorvane_fake_fail("GET", url,
                               "could not reach http://user:s3cret@h/p.m3u?token=abc&k=zz#frag: user:s3cret abc zz"),
            0);
  EXPECT_EQ(run(url), -4);
  EXPECT_EQ(err, "network: could not reach http://h/p.m3u?<redacted>: <redacted> <redacted> <redacted> "
                 "(http://h/p.m3u?<redacted>)");
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(g_tstats.transport_errors, 1u);

  ASSERT_EQ(quorvane_fake_fail("GET", "http://h/f", nullptr), 0);
  EXPECT_EQ(run("http://h/f"), -4);
  EXPECT_EQ(err, "network: fake: transport failure (http://h/f)");
  // One error text for each of the two failed requests; the oversized body earlier in this test
  // handed over none.
  EXPECT_EQ(t.handed, 2);
  EXPECT_EQ(t.freed, 2);
}

TEST(IptvFetch, RedactAndResolve) {
  // In the last row the userinfo ends at the last @, so a@b goes as a whole, and even an empty
  // fragment leaves the redaction mark.
  struct {
    const char* in;
    const char* out;
  } red[] = {
      {"https://u:p@host:8443/a/b.m3u?x=1#f", "https://host:8443/a/b.m3u?<redacted>"},
      {"http://h/p", "http://h/p"},
      {"no/scheme?q", "no/scheme?<redacted>"},
      {"http://a@b@h/#", "http://h/?<redacted>"},
  };
  for (auto& c : red) {
    char o[512];
    tpiptv_redact_url(c.in, o, sizeof o);
    EXPECT_STREQ(o, c.out);
  }
  char small[8];
  tpiptv_redact_url("http://host/long", small, sizeof small);
  EXPECT_STREQ(small, "http://");
  tpiptv_redact_url(nullptr, small, sizeof small);
  EXPECT_STREQ(small, "");

  // For ./../../g the base folder is /a/b/: the dot stays there, the two steps up reach /, and g
  // gives /g. A query-only reference keeps the path and replaces the query, and a base without a
  // path gains a slash.
  struct {
    const char* base;
    const char* ref;
    const char* out;
  } res[] = {
      {"http://h/dir/a.m3u", "b.m3u", "http://h/dir/b.m3u"},
      {"http://h/dir/a.m3u", "../up.m3u", "http://h/up.m3u"},
      {"http://h/dir/a.m3u", "/root.m3u", "http://h/root.m3u"},
      {"http://h/dir/a.m3u?q", "?x=2", "http://h/dir/a.m3u?x=2"},
      {"http://h/dir/a.m3u", "//cdn/x.m3u", "http://cdn/x.m3u"},
      {"http://h", "x.m3u", "http://h/x.m3u"},
      {"http://h/a/b/c", "./../../g", "http://h/g"},
      {"http://h/a", "HTTPS://o/./p", "HTTPS://o/p"},
      {"http://h/a/b", "#frag", "http://h/a/b#frag"},
  };
  for (auto& c : res) {
    SCOPED_TRACE(c.ref);
    std::string o;
    ASSERT_TRUE(tpiptv_resolve_url(c.base, c.ref, &o, 2047));
    EXPECT_EQ(o, c.out);
  }
  std::string o;
  // The result would have 9 + 2047 = 2056 characters, over the limit of 2047, so the call fails
  // instead of cutting the URL.
  EXPECT_FALSE(tpiptv_resolve_url("http://h/", std::string(2047, 'a'), &o, 2047));
}

TEST(IptvFetch, CollectorCallbacks) {
  tpiptv_response r;
  // The callbacks add to what the struct already holds, so it has to start zeroed.
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(on_header(&r, ":status", "200"), 0);
  EXPECT_EQ(on_header(&r, "etag", "\"e\""), 0);
  EXPECT_EQ(on_header(&r, "Last-modified", ""), 0);
  EXPECT_EQ(on_header(&r, "X-Other", "y"), 0);
  EXPECT_STREQ(r.etag, "\"e\"");
  EXPECT_EQ(r.last_modified, nullptr);
  // Only the two validator headers use the store, names and values with their terminators: 5 + 4 +
  // 14 + 1 = 24 bytes. The empty Last-modified takes its space yet leaves the pointer null.
  EXPECT_EQ(r.hdrs_used, sizeof "etag" + sizeof "\"e\"" + sizeof "Last-modified" + sizeof "");
  std::string huge(5000, 'v');
  EXPECT_EQ(on_header(&r, "ETag", huge.c_str()), 0);  // too large for the store: dropped whole
  EXPECT_STREQ(r.etag, "\"e\"");
  EXPECT_EQ(on_body(&r, "ab", 2), 0);
  EXPECT_EQ(on_body(&r, "", 0), 0);
  EXPECT_STREQ(r.body, "ab");
  // Only the length is raised; the buffer still holds two bytes, so on_body must refuse before it
  // writes at that offset. Its nonzero return reports the refusal and too_large records the
  // reason.
  r.body_len = TPIPTV_BODY_CAP;  // the cap is checked before any copy
  EXPECT_EQ(on_body(&r, "x", 1), 1);
  EXPECT_EQ(r.too_large, 1);
  response_free(&r);
}

}  // namespace
