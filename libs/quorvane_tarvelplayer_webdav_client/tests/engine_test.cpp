// The request engine over the in-memory fake server: URLs, the request record,
// header rules, href resolution, the single trailing-slash retry, status
// mapping, password masking and the body cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvane_http_helpers.h"
#include "tpwd_internal.h"

using std::string;

namespace {

// Wraps the fake server and keeps a copy of the last request record.
struct Seen {
  uint32_t struct_size = 0;
  string method, url, user, pass, body;
  // Keeps a NULL user name apart from an empty one, since user is an empty string in both cases.
  bool has_user = false;
  // -1 here and in timeout is a value the tests do not expect (they want 1 and 0), so a field that
  // was not copied shows up.
  int32_t ext2 = -1;
  int64_t timeout = -1;
  std::vector<string> headers;
} g_seen;

// Copies the record into g_seen, then passes the same request on to the fake. The copy is replaced
// on each call, so after a retry g_seen describes the second request.
int spy_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  // Starts from a blank record. Otherwise push_back below would add to the headers of the request
  // before, and an absent user or body would keep its old text.
  g_seen = Seen{};
  g_seen.struct_size = req->struct_size;
  g_seen.method = req->method;
  g_seen.url = req->url;
  g_seen.has_user = req->username != nullptr;
  if (req->username) g_seen.user = req->username;
  if (req->password) g_seen.pass = req->password;
  // The body is copied by body_len and not up to a terminator, so the size checks in the tests
  // measure what was really sent.
  if (req->body) g_seen.body.assign(static_cast<const char*>(req->body), size_t(req->body_len));
  g_seen.ext2 = req->ext2;
  g_seen.timeout = req->timeout_ms;
  for (uint64_t i = 0; i < req->header_count; i++) g_seen.headers.push_back(req->headers[i]);
  const quorvane_http* f = quorvane_http_fake();
  return f->request(f->ctx, req, status, err);
}
// The error text that spy_request hands out comes from the fake, so it must go back to the fake's
// own free_buf, with the fake's context.
void spy_free(void*, void* p) {
  const quorvane_http* f = quorvane_http_fake();
  f->free_buf(f->ctx, p);
}
// The context is null because both spy functions ignore theirs and look the fake up themselves.
const quorvane_http g_spy = {32, 1, nullptr, spy_request, spy_free};

struct WebdavEngine : ::testing::Test {
  tpwd_client c;
  tpwd_result r;
  // The fake holds its answers and call counts globally, so it is cleared before each test. The
  // result is initialised before tpwd_c_set_server, which writes its error text there. The server
  // path makes "/dav" the base that item paths are relative to.
  void SetUp() override {
    quorvane_fake_reset();
    tpwd_client_init(&c);
    tpwd_result_init(&r);
    c.http = &g_spy;
    ASSERT_EQ(tpwd_c_set_server(&c, "http://host/dav", &r), 0);
  }
  void TearDown() override {
    tpwd_client_free(&c);
    tpwd_result_free(&r);
  }
  // An item's text fields are int64_t values that tpwd_items_get turns into text. The member
  // pointer picks the field, and the returned string is a copy that outlives the next call on r.
  string item(uint64_t i, int64_t tpwd_item::*f) const { return tpwd_items_get(&r.items, r.items.v[i].*f); }
  // Looks for a substring, so a test can name just the telling part of a message. The loop is
  // bounded by kept, the number of stored texts, not by the separate total.
  bool warned(const string& t) const {
    for (uint32_t i = 0; i < r.warnings.kept; i++)
      if (string(r.warnings.text[i]).find(t) != string::npos) return true;
    return false;
  }
};

// Binds the D prefix to the DAV: namespace, which the pieces built by dir and file rely on; they
// are not well-formed by themselves.
string ms(const string& body) { return "<D:multistatus xmlns:D=\"DAV:\">" + body + "</D:multistatus>"; }
// The href goes in as it stands, so callers must pass it percent-encoded and free of XML markup
// characters.
string dir(const string& href) {
  return "<D:response><D:href>" + href +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}
// An empty resourcetype marks a plain resource. The extra text lands inside the prop that has
// status 200, so it must be property elements.
string file(const string& href, const string& extra = "") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype/>" + extra +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Each row joins the server's base and a path. The port is dropped when it is the scheme's
// default: https with 443 loses it, https with 80 keeps it. "/#1" becomes "/%231", as a bare #
// would start a fragment, while the base's own %20 is not encoded a second time. Without the slash
// flag "/" still ends in a slash.
TEST(WebdavEngineUrl, Table) {
  struct Row {
    const char* server;
    const char* path;
    int slash;
    const char* want;
  } rows[] = {
      {"http://host/dav/", "/", 1, "http://host/dav/"},
      {"http://host/dav", "/a b", 1, "http://host/dav/a%20b/"},
      {"http://host/dav", "/a b", 0, "http://host/dav/a%20b"},
      {"https://host:443/", "/x", 0, "https://host/x"},
      {"http://host:8443", "/x", 0, "http://host:8443/x"},
      {"https://host:80", "/x", 0, "https://host:80/x"},
      {"http://[::1]:8080/d%20v", "/#1", 0, "http://[::1]:8080/d%20v/%231"},
      {"http://host", "/", 0, "http://host/"},
  };
  for (const Row& row : rows) {
    tpwd_client c;
    tpwd_result r;
    tpwd_client_init(&c);
    tpwd_result_init(&r);
    ASSERT_EQ(tpwd_c_set_server(&c, row.server, &r), 0) << row.server;
    tpwd_buf b;
    ASSERT_EQ(tpwd_c_url(&c, row.path, row.slash, &b), 0);
    EXPECT_EQ(string(b.data), row.want) << row.server << " " << row.path;
    // tpwd_c_url fills the buffer for the caller, who has to free it.
    tpwd_buf_free(&b);
    tpwd_client_free(&c);
    tpwd_result_free(&r);
  }
}

// A refused server leaves server_set at 0, so a later request cannot go to a half-accepted
// address. The two codes differ: -10 for a URL of the wrong form, -8 for a path that is refused.
TEST(WebdavEngineUrl, ServerAndBaseRefusals) {
  tpwd_client c;
  tpwd_result r;
  tpwd_client_init(&c);
  tpwd_result_init(&r);
  EXPECT_EQ(tpwd_c_set_server(&c, "http://u:p@host/", &r), -10);
  EXPECT_STREQ(r.error, "server must be http(s)://host[:port][/path] without userinfo, query or fragment");
  // The dots are percent-encoded, so this passes unless the path is decoded before it is checked.
  EXPECT_EQ(tpwd_c_set_server(&c, "http://host/a/%2e%2e/b", &r), -8);
  EXPECT_STREQ(r.error, "base path rejected");
  EXPECT_EQ(c.server_set, 0);
  // Doubled slashes collapse to one, and a null base below means the root.
  EXPECT_EQ(tpwd_c_set_base(&c, "/media//x/", &r), 0);
  EXPECT_STREQ(c.base, "/media/x/");
  EXPECT_EQ(tpwd_c_set_base(&c, nullptr, &r), 0);
  EXPECT_STREQ(c.base, "/");
  tpwd_client_free(&c);
  tpwd_result_free(&r);
}

TEST_F(WebdavEngine, ListSendsOnePropfindAndResolvesHrefs) {
  // Of these 17 responses seven become items. "/dav/" is the listed folder itself and is left out
  // without a warning. "a%23b.txt" is relative and resolves against the request URL.
  // "/DAV/upper.txt" shows that the base is matched without regard to case.
  string body = ms(dir("/dav/") + file("/dav/a%20b.mkv", "<D:getcontentlength>5</D:getcontentlength>") +
                   dir("/dav/sub/") + file("a%23b.txt") + file("/DAV/upper.txt") +
                   file("/dav/named", "<D:displayname>AC/DC</D:displayname>") +
                   // every one of these is dropped
                   file("http://otherhost/dav/x") + file("https://host/dav/x") + file("http://host:81/dav/x") +
                   file("../x") + file("/dav/%2e%2e/etc") + file("/dav/a%00b") + file("/other/x") +
                   file("/dav-x/y") + file("/dav/a\\b") +
                   // and these two are kept
                   file("HTTP://host:80/dav/abs") + file("http://HOST/dav/sub/deep/"));
  quorvane_fake_set("PROPFIND", "http://host/dav/", 207, "", body.data(), body.size());
  ASSERT_EQ(tpwd_c_list(&c, &r, "/", 1), 0) << r.error;
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 1);
  EXPECT_EQ(r.http, 207);
  std::vector<string> paths;
  for (uint64_t i = 0; i < r.items.count; i++) paths.push_back(item(i, &tpwd_item::path));
  EXPECT_EQ(paths, (std::vector<string>{"/a b.mkv", "/sub", "/a#b.txt", "/upper.txt", "/named", "/abs",
                                        "/sub/deep"}));
  EXPECT_EQ(item(0, &tpwd_item::name), "a b.mkv");
  // The href keeps the server's own spelling, while path holds the decoded form "/a#b.txt".
  EXPECT_EQ(item(2, &tpwd_item::href), "a%23b.txt");
  // The engine passes a slash in a display name through; the handler is the one that replaces it.
  EXPECT_EQ(item(4, &tpwd_item::name), "AC/DC");
  EXPECT_EQ(r.items.v[0].content_length, 5);
  EXPECT_EQ(r.items.v[1].collection, 1);
  // Dots are refused and not resolved away, encoded or not. "/dav-x/y" begins with the text "/dav"
  // but is outside, because the base must end at a segment boundary.
  const char* dropped[][2] = {
      {"http://otherhost/dav/x", "on another origin"},
      {"https://host/dav/x", "on another origin"},
      {"http://host:81/dav/x", "on another origin"},
      {"../x", "decodes to an unsafe path"},
      {"/dav/%2e%2e/etc", "decodes to an unsafe path"},
      {"/dav/a%00b", "decodes to a NUL byte"},
      {"/other/x", "outside the base path"},
      {"/dav-x/y", "outside the base path"},
      {"/dav/a\\b", "decodes to an unsafe path"},
  };
  for (auto& d : dropped) EXPECT_TRUE(warned(string("href ") + d[0] + " dropped: " + d[1])) << d[0];

  // The request itself.
  EXPECT_EQ(g_seen.struct_size, 128u);
  EXPECT_EQ(g_seen.method, "PROPFIND");
  EXPECT_EQ(g_seen.ext2, 1);
  EXPECT_EQ(g_seen.timeout, 0);
  EXPECT_FALSE(g_seen.has_user);
  // The whole vector is compared, so the order of the headers and the absence of others are
  // checked too.
  EXPECT_EQ(g_seen.headers, (std::vector<string>{"Depth: 1", "translate: f", "Content-Type: text/xml",
                                                 "User-Agent: WebDAVClient/1.0.0.0"}));
  EXPECT_EQ(g_seen.body.size(), 83u);
}

// A listing adds a trailing slash even when the path turns out to be a file. That is a warning and
// no failure, and the entry below it still counts. "/dav/other" is inside the base but not below
// the listed path, so it is dropped.
TEST_F(WebdavEngine, ListingRulesForTheFolderItself) {
  string body = ms(file("/dav/film.mkv") + file("/dav/film.mkv/x") + file("/dav/other"));
  quorvane_fake_set("PROPFIND", "http://host/dav/film.mkv/", 207, "", body.data(), body.size());
  ASSERT_EQ(tpwd_c_list(&c, &r, "/film.mkv", 1), 0);
  ASSERT_EQ(r.items.count, 1u);  // only the entry below it
  EXPECT_TRUE(warned("listed path /film.mkv is not a collection"));
  EXPECT_TRUE(warned("href /dav/other dropped: outside the listed collection"));
  // WebDAV knows the depths 0, 1 and infinity, so 2 has no header value to send.
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 2), -10);
  EXPECT_STREQ(r.error, "depth must be 0, 1 or -1 (infinity)");
}

// A stat asks with Depth 0 and picks the response whose path is the requested one. Others are
// counted in a single warning. If none matches, the call fails with -3, although the HTTP exchange
// itself succeeded.
TEST_F(WebdavEngine, StatKeepsTheResourceAndCountsOthers) {
  string body = ms(file("/dav/a.mkv", "<D:getcontentlength>9</D:getcontentlength>") + file("/dav/b") + file("/dav/c"));
  quorvane_fake_set("PROPFIND", "http://host/dav/a.mkv", 207, "", body.data(), body.size());
  ASSERT_EQ(tpwd_c_stat(&c, &r, "/a.mkv"), 0) << r.error;
  ASSERT_EQ(r.items.count, 1u);
  EXPECT_EQ(r.items.v[0].content_length, 9);
  EXPECT_TRUE(warned("Depth 0 answer carried 2 other resource(s)"));
  EXPECT_EQ(g_seen.headers[0], "Depth: 0");

  string none = ms(file("/dav/b"));
  quorvane_fake_set("PROPFIND", "http://host/dav/z", 207, "", none.data(), none.size());
  EXPECT_EQ(tpwd_c_stat(&c, &r, "/z"), -3);
  EXPECT_STREQ(r.error, "PROPFIND /z: the multistatus does not describe the resource");
}

TEST_F(WebdavEngine, OneTrailingSlashRetryAndNoOtherRedirect) {
  string body = ms(dir("/dav/sub/"));
  // The Location is the requested URL plus one slash, the one form of redirect that leads to a
  // second request.
  quorvane_fake_set("PROPFIND", "http://host/dav/sub", 301, "Location: http://host/dav/sub/\n", nullptr, 0);
  quorvane_fake_set("PROPFIND", "http://host/dav/sub/", 207, "", body.data(), body.size());
  ASSERT_EQ(tpwd_c_stat(&c, &r, "/sub"), 0) << r.error;
  EXPECT_TRUE(warned("/sub is a collection: retried with a trailing slash"));
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 2);
  EXPECT_EQ(r.items.v[0].collection, 1);

  // Clears the call counter as well as the answers, so the count below belongs to this case alone.
  quorvane_fake_reset();
  // This target is not the requested path plus a slash, so it is reported in the error and no
  // second request is made.
  quorvane_fake_set("PROPFIND", "http://host/dav/x", 302, "Location: http://evil.example/steal\n", nullptr, 0);
  EXPECT_EQ(tpwd_c_stat(&c, &r, "/x"), -2);
  EXPECT_STREQ(r.error, "PROPFIND /x: HTTP 302 (redirect to http://evil.example/steal, not followed)");
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 1);

  // Another host naming the same path plus "/" makes the retry go to our own server.
  quorvane_fake_reset();
  quorvane_fake_set("PROPFIND", "http://host/dav/x", 301, "Location: http://evil.example/dav/x/\n", nullptr, 0);
  // The fake has no answer for the slash URL and replies 404, which maps to -5. This shows that
  // the retry was sent and that the host in Location was ignored.
  EXPECT_EQ(tpwd_c_stat(&c, &r, "/x"), -5);
  EXPECT_EQ(g_seen.url, "http://host/dav/x/");

  // A loop of slash redirects is retried once only.
  quorvane_fake_reset();
  quorvane_fake_set("PROPFIND", "http://host/dav/y", 308, "Location: /dav/y/\n", nullptr, 0);
  // This answer again adds just a slash and would qualify by its form, but the one retry has been
  // used, so the 308 becomes an ordinary -2.
  quorvane_fake_set("PROPFIND", "http://host/dav/y/", 308, "Location: /dav/y//\n", nullptr, 0);
  EXPECT_EQ(tpwd_c_stat(&c, &r, "/y"), -2);
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 2);
}

// Refusals (401, 403), absence (404, 410) and conflicts (409, 412, 423) have codes of their own;
// the other error statuses here share -2. A 200 gives -3, since PROPFIND has to be answered by a
// 207 multistatus.
TEST_F(WebdavEngine, StatusMapping) {
  struct Row {
    int status;
    int code;
  } rows[] = {{401, -4}, {403, -4}, {404, -5}, {410, -5}, {409, -6}, {412, -6}, {423, -6},
              {500, -2}, {429, -2}, {200, -3}, {304, -2}, {100, -2}};
  for (const Row& row : rows) {
    // Setting the same method and URL again replaces the answer, so the rows need no reset between
    // them.
    quorvane_fake_set("PROPFIND", "http://host/dav/", row.status, "", "nope", 4);
    EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), row.code) << row.status;
    EXPECT_EQ(r.http, row.status);
  }
  // The error text belongs to the last row, whose status is 100.
  EXPECT_STREQ(r.error, "PROPFIND /: HTTP 100");
  quorvane_fake_fail("PROPFIND", "http://host/dav/", "connection refused");
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -1);
  // A transport failure names the full URL, whereas the status errors name the path.
  EXPECT_STREQ(r.error, "PROPFIND http://host/dav/: transport failure: connection refused");
}

TEST_F(WebdavEngine, ChecksBeforeAnyRequest) {
  struct Row {
    const char* path;
    int code;
    const char* error;
  } rows[] = {{nullptr, -10, "path is NULL"},
              {"/a/../b", -8, "unsafe path: '..', '.', '\\' or a control byte"},
              {"/a\r\nX: y", -8, "unsafe path: '..', '.', '\\' or a control byte"}};
  for (const Row& row : rows) {
    EXPECT_EQ(tpwd_c_list(&c, &r, row.path, 1), row.code);
    EXPECT_STREQ(r.error, row.error);
  }
  // The length gets an argument error, -10, and not the -8 of an unsafe path.
  string longp(5000, 'a');
  EXPECT_EQ(tpwd_c_stat(&c, &r, longp.c_str()), -10);
  EXPECT_STREQ(r.error, "path too long");
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 0);

  // The fixture's client has a server but now no transport; the fresh client below has a transport
  // but no server. With one thing missing in each, neither error can hide the other.
  c.http = nullptr;
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -9);
  EXPECT_STREQ(r.error, "no transport: the quorvane_io has no quorvane_http extension (SPEC D1)");
  tpwd_client fresh;
  tpwd_client_init(&fresh);
  fresh.http = &g_spy;
  EXPECT_EQ(tpwd_c_list(&fresh, &r, "/", 1), -10);
  EXPECT_STREQ(r.error, "no server set");
}

// A clash with an engine header is settled when the request is built: adding succeeds, and the
// listing then drops the header with a warning. Names are compared whole and without case, so
// "depth" clashes and "Dept" does not.
TEST_F(WebdavEngine, HeaderRulesAndCredentials) {
  string body = ms(dir("/dav/"));
  quorvane_fake_set("PROPFIND", "http://host/dav/", 207, "", body.data(), body.size());
  ASSERT_EQ(tpwd_c_add_header(&c, "depth", "infinity"), 0);
  ASSERT_EQ(tpwd_c_add_header(&c, "User-Agent", "x"), 0);
  ASSERT_EQ(tpwd_c_add_header(&c, "X-Trace", "1"), 0);
  ASSERT_EQ(tpwd_c_add_header(&c, "Dept", "kept"), 0);  // a prefix of an engine header is no clash
  // A line break in the value would begin a header line of its own, so this is refused at once, as
  // is a space in a name below.
  EXPECT_EQ(tpwd_c_add_header(&c, "X-Bad", "a\r\nInjected: 1"), -8);
  EXPECT_EQ(tpwd_c_add_header(&c, "Bad Name", "v"), -8);
  // Only the user is set, to show that a missing password is sent as an empty one.
  c.user = tpwd_strdup("davuser");
  ASSERT_EQ(tpwd_c_list(&c, &r, "/", 1), 0);
  EXPECT_EQ(g_seen.headers, (std::vector<string>{"Depth: 1", "translate: f", "Content-Type: text/xml",
                                                 "User-Agent: WebDAVClient/1.0.0.0", "X-Trace: 1", "Dept: kept"}));
  EXPECT_TRUE(warned("custom header depth overridden by the engine"));
  EXPECT_TRUE(warned("custom header User-Agent overridden by the engine"));
  EXPECT_EQ(g_seen.user, "davuser");
  EXPECT_TRUE(g_seen.has_user);
  EXPECT_EQ(g_seen.pass, "");  // an empty password, not none

  // The other mode sends a longer request body, 220 bytes instead of 83.
  c.propfind_mode = 1;
  ASSERT_EQ(tpwd_c_list(&c, &r, "/", 1), 0);
  EXPECT_EQ(g_seen.body.size(), 220u);
}

// Each occurrence of the password is replaced by as many asterisks as it has characters. The text
// is also cut at "Authorization", because the encoded credentials after it carry the password in a
// form the masking does not match.
TEST_F(WebdavEngine, PasswordIsMaskedAndTextCutAtAuthorization) {
  c.user = tpwd_strdup("u");
  c.pass = tpwd_strdup("s3cr3t");
  quorvane_fake_fail("PROPFIND", "http://host/dav/", "peer said s3cr3t twice: s3cr3t; Authorization: Basic dTpzM2NyM3Q=");
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -1);
  EXPECT_STREQ(r.error, "PROPFIND http://host/dav/: transport failure: peer said ****** twice: ******; ");
}

TEST_F(WebdavEngine, BodyCaps) {
  string body = ms(dir("/dav/"));
  // The padding is white space after the root element, which XML allows, so the size alone can
  // make this answer fail.
  body.resize(TPWD_PROPFIND_CAP + 1, ' ');
  quorvane_fake_set("PROPFIND", "http://host/dav/", 207, "", body.data(), body.size());
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -3);
  EXPECT_STREQ(r.error, "PROPFIND /: response larger than 67108864 bytes");

  body.resize(TPWD_PROPFIND_CAP);  // exactly the cap is read
  quorvane_fake_set("PROPFIND", "http://host/dav/", 207, "", body.data(), body.size());
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), 0) << r.error;

  // Error bodies are read only up to 4096 bytes, then the transfer stops.
  string page(100000, 'e');
  quorvane_fake_set("PROPFIND", "http://host/dav/", 500, "", page.data(), page.size());
  // Stopping the transfer early must not count as a transport or size error: the code stays that
  // of the status, -2.
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -2);
  EXPECT_STREQ(r.error, "PROPFIND /: HTTP 500");
}

// A server that trickles its answer one byte per callback and, after the
// document, keeps sending bytes past its own Content-Length.
string g_trickle;
int trickle_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  *status = 207;
  *err = nullptr;
  req->on_header(req->ctx, ":status", "207");
  req->on_header(req->ctx, "Content-Length", "10");
  // A nonzero return from on_body asks the transport to stop. The function still returns 0, as a
  // stop the engine wanted is no transport failure.
  for (char ch : g_trickle)
    if (req->on_body(req->ctx, &ch, 1)) break;
  return 0;
}
// No free function is needed, as trickle_request leaves the error null.
const quorvane_http g_trickle_http = {32, 1, nullptr, trickle_request, nullptr};

TEST_F(WebdavEngine, TrickledAnswerWithWrongLengthIsReadWhole) {
  // The two line feeds follow the root element and are accepted as white space.
  g_trickle = ms(dir("/dav/") + file("/dav/x.mkv", "<D:getcontentlength>3</D:getcontentlength>")) + "\n\n";
  c.http = &g_trickle_http;
  ASSERT_EQ(tpwd_c_list(&c, &r, "/", 1), 0) << r.error;
  ASSERT_EQ(r.items.count, 1u);
  EXPECT_EQ(item(0, &tpwd_item::path), "/x.mkv");
  // Extra bytes after the document that are not markup fail the answer.
  g_trickle += "garbage";
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -3);
  // rfind from position 0 tests the beginning of the message and leaves the byte offset open.
  EXPECT_EQ(string(r.error).rfind("XML: text outside the root element at byte ", 0), 0u) << r.error;
}

// A server that sends its answer in pieces of uneven sizes (the reader then reads the
// multistatus while it arrives) and, when fail_after is set, breaks off there.
struct Pieces {
  string body;
  // With npos the test in pieces_request cannot be true, so the default is to send everything.
  size_t fail_after = string::npos;
} g_pieces;
// Cuts the body into pieces of cycling sizes. A piece that would cross fail_after is not sent at
// all. With 300000, one full round gives 170335 bytes and the next four pieces bring it to 236575;
// the following 100000 would cross the limit, so the connection breaks there.
int pieces_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  *status = 207;
  *err = nullptr;
  req->on_header(req->ctx, ":status", "207");
  // The 1 and 3 byte pieces split tags and texts, and the large ones hold many whole responses.
  const size_t sizes[] = {1, 700, 65536, 3, 100000, 4095};
  size_t at = 0;
  for (int i = 0; at < g_pieces.body.size(); i++) {
    size_t n = std::min(sizes[i % 6], g_pieces.body.size() - at);
    if (at + n > g_pieces.fail_after) {
      *err = strdup("connection reset");
      return -1;
    }
    if (req->on_body(req->ctx, g_pieces.body.data() + at, n)) break;
    at += n;
  }
  return 0;
}
// Matches the strdup in pieces_request.
void pieces_free(void*, void* p) { free(p); }
const quorvane_http g_pieces_http = {32, 1, nullptr, pieces_request, pieces_free};

TEST_F(WebdavEngine, AnswerReadWhileItArrivesListsAsAWholeOne) {
  // Long enough for many pieces; odd texts fall across their edges.
  string many = dir("/dav/") + "<D:response><D:href>/dav/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status>"
                "</D:response>";
  // Each display name is built from an entity, a CDATA section and a comment, and must come out
  // joined: number 7 reads "f&7".
  for (int i = 0; i < 3000; i++)
    many += file("/dav/f%20" + std::to_string(i) + ".mkv",
                 "<D:getcontentlength>" + std::to_string(i) + "</D:getcontentlength><D:displayname>f&amp;<![CDATA[" +
                     std::to_string(i) + "]]><!-- note --></D:displayname>");
  g_pieces = Pieces{ms(many)};
  c.http = &g_pieces_http;
  ASSERT_EQ(tpwd_c_list(&c, &r, "/", 1), 0) << r.error;
  ASSERT_EQ(r.items.count, 3000u);
  for (uint64_t i : {0u, 1234u, 2999u}) {
    EXPECT_EQ(item(i, &tpwd_item::path), "/f " + std::to_string(i) + ".mkv");
    EXPECT_EQ(item(i, &tpwd_item::name), "f&" + std::to_string(i));
    EXPECT_EQ(r.items.v[i].content_length, int64_t(i));
  }
  // The one warning is for /dav/gone, so reading in pieces adds none of its own.
  EXPECT_EQ(r.warnings.total, 1u);
  EXPECT_TRUE(warned("response /dav/gone has status 404: dropped"));

  // Broken off midway: nothing of what was read stands.
  g_pieces.fail_after = 300000;
  // Removes the 3000 items of the first listing, so the zero counts below speak for the failed
  // call alone.
  tpwd_result_reset(&r, "list");
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -1);
  EXPECT_EQ(r.items.count, 0u);
  EXPECT_EQ(r.warnings.total, 0u);
  EXPECT_STREQ(r.error, "PROPFIND http://host/dav/: transport failure: connection reset");

  // A fault far into the answer is told as the whole document's reading tells it.
  string bad = ms(many.substr(0, 250000) + "</D:nope>" + many.substr(250000));
  tpwd_items items;
  tpwd_warnings* w = new tpwd_warnings();
  char whole[200];
  // Reading the same bytes in one go gives the reference text for the comparison below.
  ASSERT_EQ(tpwd_dav_parse(bad.data(), bad.size(), &items, w, whole, sizeof whole), -3);
  tpwd_items_free(&items);
  delete w;
  // A new Pieces also sets fail_after back to its default, so the whole faulty document is
  // offered.
  g_pieces = Pieces{bad};
  EXPECT_EQ(tpwd_c_list(&c, &r, "/", 1), -3);
  // The texts must be equal, so a position in the message has to count from the start of the
  // document and not of a piece.
  EXPECT_STREQ(r.error, whole);
}

}  // namespace
