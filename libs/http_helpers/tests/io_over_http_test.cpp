/*
 * Checks the adapter that offers the simple get and post calls of quorvane_io on top of a
 * quorvane_http request table. The tests plug in small tables of their own, or the fake server,
 * and look at both what reaches the table and what comes back to the caller. The adapter keeps one
 * shared binding, so each test binds its table before making calls, and earlier adapter pointers
 * follow the newest binding. Bodies and error texts belong to the caller and go back through
 * free_buf.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane_http_helpers.h"

namespace {

// A request table that records what it was asked and answers from fields.
struct Recorder {
  int calls = 0;
  std::string method, url, body;
  std::vector<std::string> headers;
  int64_t status = 200;
  std::string answer;
};

// The request is copied into strings of the Recorder, so a test can inspect it after the call has
// returned and the request's own memory may be gone.
int record(void* ctx, const quorvane_http_request* req, int64_t* status, char**) {
  auto* r = static_cast<Recorder*>(ctx);
  ++r->calls;
  r->method = req->method;
  r->url = req->url;
  // Cleared first, so the list shows the lines of the latest call and not those of earlier ones.
  r->headers.clear();
  for (uint64_t i = 0; i < req->header_count; ++i) r->headers.push_back(req->headers[i]);
  r->body = req->body ? std::string(static_cast<const char*>(req->body), req->body_len) : "";
  if (req->body == nullptr) {
    EXPECT_EQ(req->body_len, 0u);
  }
  EXPECT_EQ(req->struct_size, 128u);
  *status = r->status;
  // With an empty answer on_body is never called, which is how the tests reach the case of a
  // response without any body piece.
  if (!r->answer.empty()) req->on_body(req->ctx, r->answer.data(), r->answer.size());
  return 0;
}

TEST(IoOverHttp, BindingAndProbe) {
  Recorder a, b;
  quorvane_http ha{32, 1, &a, record, nullptr};
  quorvane_http hb{32, 1, &b, record, nullptr};
  EXPECT_EQ(quorvane_io_over_http(nullptr, nullptr), nullptr);
  quorvane_io* io1 = quorvane_io_over_http(&ha, &a);
  ASSERT_NE(io1, nullptr);
  EXPECT_EQ(quorvane_http_of(io1), &ha);
  EXPECT_EQ(static_cast<QuorvaneIoHttpCtx*>(io1->ctx)->user, &a);
  quorvane_io* io2 = quorvane_io_over_http(&hb, nullptr);
  // The second call rebinds the same adapter object instead of making a new one, so io1 is
  // affected too.
  EXPECT_EQ(io1, io2);
  EXPECT_EQ(quorvane_io_over_http(nullptr, &a), nullptr);  // keeps the binding
  EXPECT_EQ(quorvane_http_of(io1), &hb);

  // Both pointers now reach the second table.
  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  ASSERT_EQ(io1->http_get(io1->ctx, "http://x/1", &body, &status, &err), 0);
  io1->free_buf(io1->ctx, body);
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.method, "GET");
  EXPECT_TRUE(b.headers.empty());

  // A bound table that fails the probe is never called.
  quorvane_http bad{24, 1, &a, record, nullptr};
  quorvane_io_over_http(&bad, nullptr);
  EXPECT_EQ(quorvane_http_of(io1), nullptr);
  // A non-null marker, so the check below proves that a failed call resets the output to null.
  body = reinterpret_cast<char*>(1);
  EXPECT_EQ(io1->http_get(io1->ctx, "http://x/1", &body, &status, &err), -1);
  EXPECT_EQ(body, nullptr);
  EXPECT_STREQ(err, "io_over_http: no transport installed");
  io1->free_buf(io1->ctx, err);
  EXPECT_EQ(a.calls, 0);

  EXPECT_EQ(quorvane_http_winhttp(), nullptr);
  EXPECT_EQ(quorvane_http_curl(), nullptr);
}

TEST(IoOverHttp, PostLinesAndBodies) {
  Recorder r;
  quorvane_http h{32, 1, &r, record, nullptr};
  quorvane_io* io = quorvane_io_over_http(&h, nullptr);
  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;

  // With neither body nor type the request still carries one header line, the form type, and the
  // table sees a null body of length 0.
  ASSERT_EQ(io->http_post(io->ctx, "http://x/p", nullptr, nullptr, &body, &status, &err), 0);
  EXPECT_EQ(r.method, "POST");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], "Content-Type: application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, "");
  io->free_buf(io->ctx, body);

  ASSERT_EQ(io->http_post(io->ctx, "http://x/p", "{\"a\":1}", "application/json", &body, &status, &err), 0);
  EXPECT_EQ(r.headers[0], "Content-Type: application/json");
  EXPECT_EQ(r.body, "{\"a\":1}");
  io->free_buf(io->ctx, body);

  // The count is taken beforehand to prove that a content type with a line break is refused before
  // the table is reached.
  int before = r.calls;
  EXPECT_EQ(io->http_post(io->ctx, "http://x/p", "x", "text/plain\nX-Evil: 1", &body, &status, &err), -1);
  EXPECT_STREQ(err, "bad content type");
  io->free_buf(io->ctx, err);
  EXPECT_EQ(r.calls, before);

  // Any status is an answer; an empty body is an empty text, never NULL.
  r.status = 500;
  ASSERT_EQ(io->http_get(io->ctx, "http://x/e", &body, &status, &err), 0);
  EXPECT_EQ(status, 500);
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body, "");
  io->free_buf(io->ctx, body);

  // A body with a zero byte arrives whole; read as a text it ends there.
  r.status = 200;
  // The explicit length 5 is needed, because construction from the literal alone would stop at the
  // zero byte. The 'c' then sits at index 3.
  r.answer = std::string("ab\0cd", 5);
  ASSERT_EQ(io->http_get(io->ctx, "http://x/z", &body, &status, &err), 0);
  EXPECT_STREQ(body, "ab");
  EXPECT_EQ(body[3], 'c');
  io->free_buf(io->ctx, body);
}

// A table that hands over 1 MiB pieces until the caller stops it (or 64 of them).
int endless(void* ctx, const quorvane_http_request* req, int64_t* status, char**) {
  auto* pieces = static_cast<int*>(ctx);
  *status = 200;
  const std::string piece(1 << 20, 'x');
  // A refused piece ends the loop before the increment, so the counter holds the pieces that were
  // accepted. The bound of 64 ends the loop even if the caller never refuses.
  for (*pieces = 0; *pieces < 64;)
    if (req->on_body(req->ctx, piece.data(), piece.size()) != 0 || ++*pieces == 64) break;
  // The table reports success although it was stopped, so the error seen by the test must come
  // from the adapter's own cap.
  return 0;
}

TEST(IoOverHttp, AKeptBodyIsCappedAsItArrives) {
  int pieces = 0;
  quorvane_http h{32, 1, &pieces, endless, nullptr};
  quorvane_io* io = quorvane_io_over_http(&h, nullptr);
  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  EXPECT_EQ(io->http_get(io->ctx, "http://x/endless", &body, &status, &err), -1);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(err, "answer larger than 33554432 bytes");
  // 32 pieces of 1048576 bytes are exactly 33554432, which is still accepted; the 33rd is refused
  // and not counted.
  EXPECT_EQ(pieces, 32);  // stopped at the first piece past the cap
  io->free_buf(io->ctx, err);
}

TEST(IoOverHttp, OverTheFakeServer) {
  // The fake server's state outlives a test, so it is cleared before use and again at the end.
  quorvane_fake_reset();
  ASSERT_EQ(quorvane_fake_set("GET", "http://f/a", 200, "X-A: 1\n", "hello", 5), 0);
  // A null message selects the fake's default text, which the POST below expects to get back.
  ASSERT_EQ(quorvane_fake_fail("POST", "http://f/b", nullptr), 0);
  quorvane_io* io = quorvane_io_over_http(quorvane_http_fake(), nullptr);
  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  ASSERT_EQ(io->http_get(io->ctx, "http://f/a", &body, &status, &err), 0);
  EXPECT_EQ(status, 200);
  EXPECT_STREQ(body, "hello");
  io->free_buf(io->ctx, body);
  EXPECT_EQ(io->http_post(io->ctx, "http://f/b", "q", nullptr, &body, &status, &err), -1);
  EXPECT_STREQ(err, "fake: transport failure");
  EXPECT_EQ(body, nullptr);
  io->free_buf(io->ctx, err);
  // The failed POST counts as a write that was sent, while the GET before it does not.
  EXPECT_EQ(quorvane_fake_writes_sent(), 1);
  quorvane_fake_reset();
}

}  // namespace
