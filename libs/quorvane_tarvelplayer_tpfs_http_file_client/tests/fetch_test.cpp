// The GET with its redirect, key and cap rules, over the test transport.
#include <gtest/gtest.h>

#include <string>

#include "tpfsc_internal.h"

using std::string;

namespace {

// The fake's plain GET behind another identity: no request table is bound to it.
int plain_get(void*, const char* url, char** body, int64_t* status, char** err) {
  return tpfsc_fake_io()->http_get(nullptr, url, body, status, err);
}
void plain_free(void*, void* p) { free(p); }
// Only the address counts: as the context pointer it tells this transport from the fake one.
int g_plain_id;
const quorvane_io kPlain = {&g_plain_id, plain_get, nullptr, plain_free};

struct TpfscFetch : ::testing::Test {
  void SetUp() override { tpfsc_fake_reset(); }
  // Pairs a transport with the request table bound to it. For the plain one the lookup finds none,
  // which sends tpfsc_get down the path that uses http_get alone.
  tpfsc_ctx ctx(const char* key, bool plain = false) {
    tpfsc_ctx c;
    c.io = plain ? &kPlain : tpfsc_fake_io();
    c.http = tpfsc_http_for(c.io);
    c.key = key;
    return c;
  }
  // The default cap of 1 << 20 bytes is the 1 MiB that CapAndFailures tests on both sides.
  int get(const tpfsc_ctx& c, const char* url, string* msg, tpfsc_resp* r, uint64_t cap = 1 << 20) {
    return tpfsc_get(&c, url, "application/json", cap, r, msg);
  }
};

TEST_F(TpfscFetch, FollowsRelativeRedirectsAndDropsFragment) {
  // Resolved against /a/b, the two dots climb from /a/ to the root, which gives /x. The fragment
  // is never part of a request, so it is missing from the final URL as well.
  tpfsc_fake_set("http://h/a/b", 302, "Location: ../x#frag", "");
  tpfsc_fake_set("http://h/x", 200, "Content-Type: text/plain", "done");
  tpfsc_resp r;
  string msg;
  tpfsc_ctx c = ctx("sekrit-key");
  ASSERT_EQ(get(c, "http://h/a/b", &msg, &r), 0) << msg;
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.final_url, "http://h/x");
  EXPECT_EQ(r.redirects, 1);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_TRUE(r.key_sent);
  EXPECT_STREQ(tpfsc_fake_last_request("http://h/x"), "{\"calls\":1,\"range\":null,\"bearer\":true}");
}

TEST_F(TpfscFetch, RedirectRules) {
  struct C {
    // Going up from http to https is allowed. The other two targets are refused before a request
    // is made, one for its scheme and one for its unclosed bracket.
    const char* location;
    int code;
    const char* reason;
  } cases[] = {
      {"https://h/x", 0, nullptr},
      {"ftp://h/x", -5, "redirect to a URL that is not http(s)"},
      {"http://[zz", -5, "redirect to a URL that is not http(s)"},
  };
  for (const auto& k : cases) {
    tpfsc_fake_reset();
    tpfsc_fake_set("http://h/a", 301, (string("Location: ") + k.location).c_str(), "");
    tpfsc_fake_set("https://h/x", 200, nullptr, "ok");
    tpfsc_resp r;
    string msg;
    EXPECT_EQ(get(ctx(nullptr), "http://h/a", &msg, &r), k.code) << k.location;
    if (k.reason) {
      // Messages name the URL first asked for, not the redirect target.
      EXPECT_EQ(msg, string("GET http://h/a: ") + k.reason);
    }
  }
  // https to http is refused even on the same host.
  tpfsc_fake_set("https://h/s", 307, "location: http://h/x", "");
  tpfsc_resp r;
  string msg;
  // The header name is in lower case in this answer and must be found all the same.
  EXPECT_EQ(get(ctx(nullptr), "https://h/s", &msg, &r), -5);
  EXPECT_EQ(msg, "GET https://h/s: redirect from https to http refused");
}

TEST_F(TpfscFetch, FiveRedirectsAtMost) {
  // Builds the chain 0 to 1 to 2 and so on up to 6. Starting at 1 takes five hops, which is the
  // limit, and starting at 0 takes six.
  for (int i = 0; i < 6; ++i)
    tpfsc_fake_set(("http://h/" + std::to_string(i)).c_str(), 302, ("Location: /" + std::to_string(i + 1)).c_str(), "");
  tpfsc_fake_set("http://h/6", 200, nullptr, "end");
  tpfsc_resp r;
  string msg;
  ASSERT_EQ(get(ctx(nullptr), "http://h/1", &msg, &r), 0) << msg;
  EXPECT_EQ(r.redirects, 5);
  EXPECT_EQ(get(ctx(nullptr), "http://h/0", &msg, &r), -5);
  EXPECT_EQ(msg, "GET http://h/0: more than 5 redirects");
}

TEST_F(TpfscFetch, KeyFollowsOnlyItsOriginOrUpgrade) {
  // The first hop changes scheme and port on the same host and keeps the key. The second leaves
  // for another host and drops it, so the 401 is explained by the key not having been sent rather
  // than by a refusal.
  tpfsc_fake_set("http://h/a", 302, "Location: https://h:8443/x", "");
  tpfsc_fake_set("https://h:8443/x", 302, "Location: https://other/y", "");
  tpfsc_fake_set("https://other/y", 401, nullptr, "no");
  tpfsc_resp r;
  string msg;
  EXPECT_EQ(get(ctx("the-key-123"), "http://h/a", &msg, &r), -1);
  EXPECT_EQ(msg, "GET http://h/a: HTTP 401 (the ServerKey was not sent)");
  EXPECT_NE(string(tpfsc_fake_last_request("https://h:8443/x")).find("\"bearer\":true"), string::npos);
  EXPECT_NE(string(tpfsc_fake_last_request("https://other/y")).find("\"bearer\":false"), string::npos);
}

TEST_F(TpfscFetch, StatusesAnd401Reasons) {
  // Code -1 stands for access refused, -2 for not found, -3 for too many requests and -4 for
  // failures that may pass, among them 408. Whatever is left, such as 418 or 304, becomes -5.
  const std::pair<int, int> map[] = {{200, 0}, {204, 0}, {401, -1}, {403, -1}, {407, -1}, {404, -2}, {410, -2},
                                     {429, -3}, {408, -4}, {500, -4}, {503, -4}, {418, -5}, {304, -5}};
  for (auto [s, code] : map) EXPECT_EQ(tpfsc_map_status(s), code) << s;
  tpfsc_fake_set("http://h/p", 401, nullptr, "");
  tpfsc_fake_set("http://h/r", 302, nullptr, "");
  tpfsc_resp r;
  string msg;
  EXPECT_EQ(get(ctx(nullptr), "http://h/p", &msg, &r), -1);
  EXPECT_EQ(msg, "GET http://h/p: HTTP 401 (the server wants a ServerKey)");
  EXPECT_EQ(get(ctx("abcd1234"), "http://h/p", &msg, &r), -1);
  EXPECT_EQ(msg, "GET http://h/p: HTTP 401 (the server refused the ServerKey)");
  EXPECT_EQ(get(ctx("abcd1234", true), "http://h/p", &msg, &r), -1);
  EXPECT_EQ(msg, "GET http://h/p: HTTP 401 (the server refused the ServerKey)");
  // The plain call has no way to report hops, so the count is -1 for unknown and not 0.
  EXPECT_EQ(r.redirects, -1);
  EXPECT_FALSE(r.key_sent);
  // A redirect status without a Location header can't be followed and is reported as an error of
  // its own.
  EXPECT_EQ(get(ctx(nullptr), "http://h/r", &msg, &r), -5);
  EXPECT_EQ(msg, "GET http://h/r: HTTP 302 redirect was not followed");
  // The query may hold a token, so messages replace it as a whole.
  EXPECT_EQ(get(ctx(nullptr), "http://h/none?token=x", &msg, &r), -2);
  EXPECT_EQ(msg, "GET http://h/none?<redacted>: HTTP 404");
}

TEST_F(TpfscFetch, CapAndFailures) {
  // One byte over the cap. Dropping the first character gives a body of exactly 1048576 bytes,
  // which must still pass, over either transport.
  string body((1 << 20) + 1, 'x');
  tpfsc_fake_set("http://h/big", 200, nullptr, body.c_str());
  tpfsc_fake_set("http://h/fits", 200, nullptr, body.substr(1).c_str());
  for (bool plain : {false, true}) {
    tpfsc_resp r;
    string msg;
    EXPECT_EQ(get(ctx(nullptr, plain), "http://h/big", &msg, &r), -5);
    EXPECT_EQ(msg, "GET http://h/big: the response is larger than 1 MiB");
    EXPECT_EQ(get(ctx(nullptr, plain), "http://h/fits", &msg, &r), 0);
    EXPECT_EQ(r.body.size(), size_t(1) << 20);
  }
  tpfsc_fake_fail("http://h/f", "boom key-9999");
  tpfsc_resp r;
  string msg;
  EXPECT_EQ(get(ctx("key-9999"), "http://h/f", &msg, &r), -4);
  // The transport's own error text contained the key, and it is masked before it reaches the
  // message.
  EXPECT_EQ(msg, "GET http://h/f: boom ***");
  EXPECT_EQ(get(ctx(nullptr, true), "http://h/f", &msg, &r), -4);
  // Both transports end in the same fake, so the call over the plain one is counted too.
  EXPECT_EQ(tpfsc_fake_calls("http://h/f"), 2);
  tpfsc_ctx none;
  EXPECT_EQ(tpfsc_get(&none, "http://h/f", nullptr, 1, &r, &msg), -4);
  EXPECT_EQ(msg, "no transport installed");
}

TEST_F(TpfscFetch, FakeTransportItself) {
  tpfsc_fake_set("http://server/a", 302, "Location: /b", "");
  tpfsc_fake_set("http://server/b", 200, nullptr, "B");
  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  const quorvane_io* io = tpfsc_fake_io();
  // The user part and the query are ignored when the fake looks up its route. It also follows the
  // redirect itself, so the body and status are those of /b.
  ASSERT_EQ(io->http_get(nullptr, "http://u:p@server/a?format=json&limit=1000", &body, &status, &err), 0);
  EXPECT_STREQ(body, "B");
  EXPECT_EQ(status, 200);
  io->free_buf(nullptr, body);
  EXPECT_STREQ(tpfsc_fake_last_request("http://server/b"), "{\"calls\":1,\"range\":null,\"bearer\":false}");
  EXPECT_STREQ(tpfsc_fake_last_request(nullptr), "{\"calls\":0,\"range\":null,\"bearer\":false}");
  // A null URL gives an empty record above, but here it asks for the total over all URLs: one call
  // to /a and one to /b.
  EXPECT_EQ(tpfsc_fake_calls(nullptr), 2);
  EXPECT_EQ(tpfsc_fake_set(nullptr, 200, nullptr, "x"), -8);
  EXPECT_EQ(tpfsc_fake_set("http://x", 200, nullptr, nullptr), -8);
}

TEST_F(TpfscFetch, Bindings) {
  quorvane_io a = {&g_plain_id, plain_get, nullptr, plain_free};
  EXPECT_EQ(tpfsc_bind_http(nullptr, tpfsc_fake_http()), -8);
  // A table without functions is refused, and the failed call must leave no binding behind.
  quorvane_http bad = {16, 1, nullptr, nullptr, nullptr};
  EXPECT_EQ(tpfsc_bind_http(&a, &bad), -8);
  EXPECT_EQ(tpfsc_http_for(&a), nullptr);
  ASSERT_EQ(tpfsc_bind_http(&a, tpfsc_fake_http()), 0);
  // The lookup compares what the transport holds and not the address of the struct, so a copy
  // finds the same binding.
  quorvane_io copy = a;
  EXPECT_EQ(tpfsc_http_for(&copy), tpfsc_fake_http());
  EXPECT_EQ(tpfsc_bind_http(&a, nullptr), 0);
  EXPECT_EQ(tpfsc_http_for(&a), nullptr);
  // Eight slots, then refusal.
  static int ids[9];
  quorvane_io ios[9];
  // The functions are the same in all nine, so the context pointers alone make them different
  // transports.
  for (int i = 0; i < 9; ++i) ios[i] = {&ids[i], plain_get, nullptr, plain_free};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tpfsc_bind_http(&ios[i], tpfsc_fake_http()), 0);
  EXPECT_EQ(tpfsc_bind_http(&ios[8], tpfsc_fake_http()), -8);
  // Bindings outlive the test. Freeing the slots keeps later tests from being refused.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tpfsc_bind_http(&ios[i], nullptr), 0);
}

}  // namespace
