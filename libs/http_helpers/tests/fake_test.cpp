/*
 * Exercises the in-process fake HTTP server through the same request table a real transport
 * offers. Each test installs routes with the quorvane_fake setters, sends requests, and compares
 * the result, the recorded callbacks and the server's counters. Routes and counters outlive a
 * single request, so the fixture resets the server before and after each test. HttpFake::send
 * builds the request and records what the callbacks saw in a Seen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvane_http_helpers.h"

namespace {

// What a request saw through its callbacks.
struct Seen {
  std::vector<std::pair<std::string, std::string>> headers;
  // The length of each body call in order, so tests can check how the body was cut up as well as
  // its content.
  std::vector<size_t> pieces;
  std::string body;
  // At -1 no call matches, since the first call has index 0.
  int stop_header_at = -1;  // index of the header call that returns 1
  int stop_body_at = -1;
};

int seen_header(void* ctx, const char* name, const char* value) {
  auto* s = static_cast<Seen*>(ctx);
  s->headers.emplace_back(name, value);
  // The call is recorded before the comparison, so the one that stops the request is still in the
  // list.
  return int(s->headers.size()) - 1 == s->stop_header_at ? 1 : 0;
}

int seen_body(void* ctx, const void* data, uint64_t len) {
  auto* s = static_cast<Seen*>(ctx);
  s->pieces.push_back(len);
  s->body.append(static_cast<const char*>(data), len);
  return int(s->pieces.size()) - 1 == s->stop_body_at ? 1 : 0;
}

struct HttpFake : ::testing::Test {
  void SetUp() override { quorvane_fake_reset(); }
  void TearDown() override { quorvane_fake_reset(); }

  // Sends one request; returns the result, fills status and error.
  int send(const char* method, const char* url, Seen& seen, std::vector<const char*> headers = {},
           int64_t* status = nullptr, std::string* error = nullptr, const char* user = nullptr,
           uint64_t body_len = 0) {
    quorvane_http_request req{};
    req.struct_size = 128;
    req.method = method;
    req.url = url;
    req.headers = headers.empty() ? nullptr : headers.data();
    req.header_count = headers.size();
    // Gives the request a body pointer to go with body_len; callers must keep body_len within
    // these 16 bytes.
    static const char kBody[16] = {};
    req.body = body_len ? kBody : nullptr;
    req.body_len = body_len;
    req.username = user;
    req.on_header = seen_header;
    req.on_body = seen_body;
    req.ctx = &seen;
    // Starts at -1, so a 0 seen by a test was written by the request itself.
    int64_t st = -1;
    char* err = nullptr;
    quorvane_http* h = quorvane_http_fake();
    int rc = h->request(h->ctx, &req, &st, &err);
    if (status) *status = st;
    // The text is copied first because the next call frees it. free_buf also gets the null left
    // when there was no error.
    if (error) *error = err ? err : "";
    h->free_buf(h->ctx, err);
    return rc;
  }
};

// Checks the table's fixed fields, then that refused requests leave no trace and that the setters
// turn down missing or malformed arguments.
TEST_F(HttpFake, TableAndRefusals) {
  quorvane_http* h = quorvane_http_fake();
  EXPECT_EQ(h->struct_size, 32u);
  EXPECT_EQ(h->abi, 1u);
  EXPECT_EQ(h->ctx, nullptr);
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/a", 200, nullptr, "x", 1), 0);

  // Short records, missing fields and bad methods count nothing.
  quorvane_http_request_short shortreq{};
  // Below the 128 that send uses, so the record is refused although its method and URL match an
  // installed route.
  shortreq.struct_size = 104;
  shortreq.method = "GET";
  shortreq.url = "http://h/a";
  int64_t st = -1;
  char* err = nullptr;
  EXPECT_EQ(h->request(h->ctx, reinterpret_cast<const quorvane_http_request*>(&shortreq), &st, &err), -1);
  EXPECT_STREQ(err, "fake: bad request");
  EXPECT_EQ(st, 0);
  // Each refusal allocates its own message, so it is freed before err is used again.
  h->free_buf(h->ctx, err);
  EXPECT_EQ(h->request(h->ctx, nullptr, &st, &err), -1);
  h->free_buf(h->ctx, err);
  Seen s;
  std::string e;
  EXPECT_EQ(send("GET", nullptr, s, {}, nullptr, &e), -1);
  EXPECT_EQ(e, "fake: bad request");
  // A space is not allowed in a method, and this gets a different message from a missing field.
  EXPECT_EQ(send("GE T", "http://h/a", s, {}, nullptr, &e), -1);
  EXPECT_EQ(e, "fake: bad method");
  // The refusals above reached neither the counters nor the last-request record.
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 0);
  EXPECT_EQ(quorvane_fake_last_request(), nullptr);

  // Setter argument rules.
  EXPECT_EQ(quorvane_fake_set("BAD METHOD", "u", 200, nullptr, nullptr, 0), -1);
  EXPECT_EQ(quorvane_fake_set(nullptr, "u", 200, nullptr, nullptr, 0), -1);
  EXPECT_EQ(quorvane_fake_set("GET", nullptr, 200, nullptr, nullptr, 0), -1);
  EXPECT_EQ(quorvane_fake_file(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(quorvane_fake_drip(nullptr, 200, "x", 1, 0), -1);
  EXPECT_EQ(quorvane_fake_fail(nullptr, "u", nullptr), -1);
  EXPECT_EQ(quorvane_fake_fail("GET", nullptr, nullptr), -1);
}

// Covers how a header block is split into callbacks, how a body is cut into pieces, and how a
// callback's nonzero return ends delivery without turning the request into a failure.
TEST_F(HttpFake, CannedAnswersAndHeaderBlock) {
  const std::string block =
      "Content-Type: text/plain\r\n"
      "no colon here\n"
      "X-Spaces:    v  \n"
      "X-Empty:\n";
  // These sit on both sides of the limits: a name of 127 characters is delivered and one of 128
  // dropped, as is a value of 512.
  std::string long_name(128, 'n'), ok_name(127, 'n'), long_value(512, 'v');
  std::string full = block + long_name + ": x\n" + ok_name + ": y\nX-Long: " + long_value +
                     "\nX-Last: end";
  std::string payload(150000, 'p');
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/a", 201, full.c_str(), payload.data(), payload.size()), 0);
  Seen s;
  int64_t status = 0;
  ASSERT_EQ(send("GET", "http://h/a", s, {}, &status), 0);
  EXPECT_EQ(status, 201);
  // Lines may end in CR LF, LF or the end of the block. The line without a colon is skipped,
  // blanks before a value are removed, those after it stay, and an empty value is still delivered.
  const std::vector<std::pair<std::string, std::string>> want = {
      {":status", "201"}, {"Content-Type", "text/plain"}, {"X-Spaces", "v  "},
      {"X-Empty", ""},    {ok_name, "y"},                 {"X-Last", "end"}};
  EXPECT_EQ(s.headers, want);
  // 150000 bytes arrive as two pieces of 65536 and the remaining 18928.
  EXPECT_EQ(s.pieces, (std::vector<size_t>{65536, 65536, 18928}));
  EXPECT_EQ(s.body, payload);

  // Stopping at ":status" delivers nothing more; the result stays 0 with the status.
  Seen stop;
  stop.stop_header_at = 0;
  ASSERT_EQ(send("GET", "http://h/a", stop, {}, &status), 0);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(stop.headers.size(), 1u);
  EXPECT_TRUE(stop.pieces.empty());
  Seen stop_body;
  stop_body.stop_body_at = 0;
  ASSERT_EQ(send("GET", "http://h/a", stop_body, {}, &status), 0);
  // The piece that asked for the stop is the last one delivered.
  EXPECT_EQ(stop_body.pieces.size(), 1u);

  // Canned routes answer HEAD with their whole answer too; no route is a 404.
  ASSERT_EQ(quorvane_fake_set("HEAD", "http://h/h", 200, nullptr, "body", 4), 0);
  Seen head;
  ASSERT_EQ(send("HEAD", "http://h/h", head, {}, &status), 0);
  EXPECT_EQ(head.body, "body");
  Seen none;
  ASSERT_EQ(send("GET", "http://h/none", none, {}, &status), 0);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(none.headers.size(), 1u);
  EXPECT_TRUE(none.pieces.empty());
}

// Runs a 15-byte file through the three range modes, then checks how HEAD uses a GET route.
TEST_F(HttpFake, FileRoutesAndRanges) {
  const std::string file = "0123456789ABCDE";  // 15 bytes
  struct Case {
    int32_t mode;
    const char* range;  // NULL: no Range header
    int64_t status;
    const char* content_range;  // NULL: no such header
    std::string body;
  };
  // Mode 0 ignores ranges. Mode 1 clips an end past the file, so 10-20 becomes 10-14, while mode 2
  // refuses it with 416. A start at or past 15 is refused, as is an end before the start.
  // "bytes=4" reads as open-ended, numbers too large for 64 bits act as very large ones, and an
  // unknown unit gives the whole file.
  const Case cases[] = {
      {1, "bytes=10-20", 206, "bytes 10-14/15", "ABCDE"},
      {2, "bytes=10-20", 416, "bytes */15", ""},
      {0, "bytes=10-20", 200, nullptr, file},
      {1, "bytes=15-", 416, "bytes */15", ""},
      {1, "bytes=0-", 206, "bytes 0-14/15", file},
      {2, "bytes=3-3", 206, "bytes 3-3/15", "3"},
      {1, "bytes=4", 206, "bytes 4-14/15", file.substr(4)},
      {1, "bytes=99999999999999999999999-", 416, "bytes */15", ""},
      {1, "bytes=2-99999999999999999999999", 206, "bytes 2-14/15", file.substr(2)},
      {1, "bytes=-5", 200, nullptr, file},  // suffix ranges are ignored
      {1, "bytes=9-3", 416, "bytes */15", ""},
      {1, "items=0-1", 200, nullptr, file},
      {1, nullptr, 200, nullptr, file},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(quorvane_fake_file("http://h/f", file.data(), file.size(), c.mode), 0);
    // The lower-case name and the two blanks check that the server finds the header regardless of
    // case and spacing.
    std::string line = c.range ? std::string("range:  ") + c.range : "";
    std::vector<const char*> headers = {"Accept: */*"};
    // headers keeps just the pointer, so line has to live until send returns.
    if (c.range) headers.push_back(line.c_str());
    Seen s;
    int64_t status = 0;
    ASSERT_EQ(send("GET", "http://h/f", s, headers, &status), 0);
    std::string what = std::to_string(c.mode) + " " + (c.range ? c.range : "none");
    EXPECT_EQ(status, c.status) << what;
    EXPECT_EQ(s.body, c.body) << what;
    // Both stay empty when the header is missing, which is how a null content_range in a case is
    // checked.
    std::string cr, cl;
    for (const auto& [n, v] : s.headers) {
      if (n == "Content-Range") cr = v;
      if (n == "Content-Length") cl = v;
    }
    EXPECT_EQ(cr, c.content_range ? c.content_range : "") << what;
    if (c.status != 416) {
      EXPECT_EQ(cl, std::to_string(c.body.size())) << what;
    }
  }

  // HEAD falls back to the GET route: headers without a body, counted there.
  Seen head;
  int64_t status = 0;
  ASSERT_EQ(quorvane_fake_file("http://h/f", file.data(), file.size(), 0), 0);
  // The loop above already sent GET requests to this URL, so the check below compares with this
  // count and not with a fixed number.
  int64_t before = quorvane_fake_calls("GET", "http://h/f");
  ASSERT_EQ(send("HEAD", "http://h/f", head, {}, &status), 0);
  EXPECT_EQ(status, 200);
  const std::vector<std::pair<std::string, std::string>> want = {
      {":status", "200"}, {"Content-Length", "15"}, {"Accept-Ranges", "bytes"}};
  EXPECT_EQ(head.headers, want);
  EXPECT_TRUE(head.pieces.empty());
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/f"), before + 1);
  EXPECT_EQ(quorvane_fake_calls("HEAD", "http://h/f"), 0);
}

// Fills the route table, then checks which counters a request moves, with and without a matching
// route.
TEST_F(HttpFake, CountersAndRouteLimit) {
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/0", 200, nullptr, nullptr, 0), 0);
  // With the route for /0 this makes 256, the limit; the setters for /256 below must then fail.
  for (int i = 1; i < 256; ++i) {
    std::string url = "http://h/" + std::to_string(i);
    ASSERT_EQ(quorvane_fake_set(i % 2 ? "PUT" : "GET", url.c_str(), 200, nullptr, nullptr, 0), 0) << i;
  }
  EXPECT_EQ(quorvane_fake_set("GET", "http://h/256", 200, nullptr, nullptr, 0), -1);
  EXPECT_EQ(quorvane_fake_fail("GET", "http://h/256", nullptr), -1);
  // Replacing keeps working at the limit, and keeps the call count.
  Seen s;
  ASSERT_EQ(send("GET", "http://h/0", s), 0);
  ASSERT_EQ(send("GET", "http://h/0", s), 0);
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/0", 204, nullptr, nullptr, 0), 0);
  int64_t status = 0;
  ASSERT_EQ(send("GET", "http://h/0", s, {}, &status), 0);
  EXPECT_EQ(status, 204);
  // Two calls before the route was replaced and one after it.
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/0"), 3);

  ASSERT_EQ(send("PUT", "http://h/1", s), 0);
  ASSERT_EQ(send("PUT", "http://h/nowhere", s, {}, &status), 0);  // 404, still a write
  EXPECT_EQ(status, 404);
  ASSERT_EQ(send("DELETE", "http://h/nowhere", s), 0);
  ASSERT_EQ(send("PROPFIND", "http://h/nowhere", s), 0);
  // Three GET, two PUT, one DELETE and one PROPFIND; requests without a route count in the total.
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 7);
  // With a null URL the method is not used as a filter, so this is the total again.
  EXPECT_EQ(quorvane_fake_calls("GET", nullptr), 7);
  EXPECT_EQ(quorvane_fake_calls("PUT", "http://h/1"), 1);
  EXPECT_EQ(quorvane_fake_calls("PUT", "http://h/nowhere"), 0);
  EXPECT_EQ(quorvane_fake_calls_method("GET"), 3);
  // Counts calls on installed routes only, so the PUT to /nowhere is left out.
  EXPECT_EQ(quorvane_fake_calls_method("PUT"), 1);
  EXPECT_EQ(quorvane_fake_calls_method(nullptr), 7);
  // The two PUTs and the DELETE, two of them answered with 404; PROPFIND is not counted as a
  // write.
  EXPECT_EQ(quorvane_fake_writes_sent(), 3);

  quorvane_fake_reset();
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 0);
  EXPECT_EQ(quorvane_fake_writes_sent(), 0);
  EXPECT_EQ(quorvane_fake_last_request(), nullptr);
  // The 404 shows that the reset removed the routes as well as the counters.
  ASSERT_EQ(send("GET", "http://h/0", s, {}, &status), 0);
  EXPECT_EQ(status, 404);
}

// Covers routes that fail like a broken transport and routes that send their body in small pieces.
TEST_F(HttpFake, FailuresAndDrip) {
  ASSERT_EQ(quorvane_fake_fail("GET", "http://h/x", nullptr), 0);
  ASSERT_EQ(quorvane_fake_fail("POST", "http://h/y", "refused"), 0);
  Seen s;
  std::string err;
  int64_t status = -1;
  EXPECT_EQ(send("GET", "http://h/x", s, {}, &status, &err), -1);
  // The route was set with a null text, which selects this default message.
  EXPECT_EQ(err, "fake: transport failure");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(s.headers.empty());
  EXPECT_EQ(send("POST", "http://h/y", s, {}, &status, &err), -1);
  EXPECT_EQ(err, "refused");
  // A request that fails by design is still counted.
  EXPECT_EQ(quorvane_fake_calls("POST", "http://h/y"), 1);

  std::string data(200, 'd');
  // The last argument limits the number of pieces: 2 lets 128 of the 200 bytes through, yet the
  // request still succeeds with its status.
  ASSERT_EQ(quorvane_fake_drip("http://h/d", 200, data.data(), data.size(), 2), 0);
  Seen two;
  ASSERT_EQ(send("GET", "http://h/d", two, {}, &status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(two.pieces, (std::vector<size_t>{64, 64}));
  const std::vector<std::pair<std::string, std::string>> want = {
      {":status", "200"}, {"Content-Type", "application/octet-stream"}};
  EXPECT_EQ(two.headers, want);

  ASSERT_EQ(quorvane_fake_drip("http://h/d", 206, data.data(), data.size(), 0), 0);
  Seen all;
  ASSERT_EQ(send("GET", "http://h/d", all, {}, &status), 0);
  EXPECT_EQ(status, 206);
  // A limit of 0 sends everything: 64 + 64 + 64 + 8 = 200.
  EXPECT_EQ(all.pieces, (std::vector<size_t>{64, 64, 64, 8}));
  EXPECT_EQ(all.body, data);
  Seen stopped;
  stopped.stop_body_at = 1;
  ASSERT_EQ(send("GET", "http://h/d", stopped, {}, &status), 0);
  EXPECT_EQ(stopped.pieces.size(), 2u);
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/d"), 3);
}

// Callbacks run without the server's lock: they may call the server.
int reenter(void* ctx, const char*, const char*) {
  *static_cast<int64_t*>(ctx) = quorvane_fake_calls("GET", "http://h/r");
  // Runs for ":status" and again for "A", so the second pass replaces the route added by the
  // first. A failed set returns 1 and stops the request.
  return quorvane_fake_set("GET", "http://h/other", 200, nullptr, nullptr, 0) == 0 ? 0 : 1;
}

TEST_F(HttpFake, CallbacksMayCallTheServer) {
  ASSERT_EQ(quorvane_fake_set("GET", "http://h/r", 200, "A: b\n", nullptr, 0), 0);
  int64_t calls = -1;
  quorvane_http_request req{};
  req.struct_size = 128;
  req.method = "GET";
  req.url = "http://h/r";
  req.on_header = reenter;
  req.ctx = &calls;
  int64_t status = 0;
  char* err = nullptr;
  ASSERT_EQ(quorvane_http_fake()->request(nullptr, &req, &status, &err), 0);
  // The request is counted before its callbacks run, so reenter already sees 1.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(quorvane_fake_calls("GET", "http://h/other"), 0);
}

// Pins the exact text of the last-request record, including its escaping.
TEST_F(HttpFake, LastRequestText) {
  Seen s;
  ASSERT_EQ(send("PUT", "http://h/a\"b\\c", s, {"X-T: a\tb", "Y: \xC3\xA9"}, nullptr, nullptr, "u", 12), 0);
  // The quote, the backslash and the tab are escaped while the UTF-8 bytes pass unchanged. A user
  // name without a password is enough to set credentials, and the name itself does not appear.
  EXPECT_STREQ(quorvane_fake_last_request(),
               "{\"method\":\"PUT\",\"url\":\"http://h/a\\\"b\\\\c\",\"headers\":[\"X-T: a\\u0009b\","
               "\"Y: \xC3\xA9\"],\"body_len\":12,\"credentials\":true}");
  // A null entry keeps its place in the list and is recorded as an empty string.
  std::vector<const char*> with_null = {"A: 1", nullptr};
  ASSERT_EQ(send("GET", "http://h/none", s, with_null), 0);
  EXPECT_STREQ(quorvane_fake_last_request(),
               "{\"method\":\"GET\",\"url\":\"http://h/none\",\"headers\":[\"A: 1\",\"\"],\"body_len\":0,"
               "\"credentials\":false}");
}

}  // namespace
