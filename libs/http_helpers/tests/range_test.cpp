/*
 * Checks that a range request yields the requested bytes whether the server answers with the part,
 * with the whole resource, from another offset or with a refusal. Most tests run against the fake
 * server, whose mode decides how it treats the Range header; one uses a local transport with a
 * start offset of its own. The collector must be initialised with its cap before the call and
 * freed afterwards, and the cap is measured from the first requested byte.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorvane_http_helpers.h"

namespace {

std::string file_bytes(size_t n) {
  std::string s(n, '\0');
  // The step 7 shares no factor with 26, so the pattern repeats after 26 bytes and no sooner. A
  // slice taken from a slightly wrong offset therefore compares unequal.
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + (i * 7) % 26);
  return s;
}

std::string body(const quorvane_collect& c) {
  // A collector that stored nothing can have a null data pointer, which is turned into an empty
  // string here.
  return c.body.data ? std::string(reinterpret_cast<char*>(c.body.data), c.body.len) : std::string();
}

struct HttpRange : ::testing::Test {
  // The fake's files, failures and call counts are shared, so they are cleared on both sides of a
  // test.
  void SetUp() override { quorvane_fake_reset(); }
  void TearDown() override { quorvane_fake_reset(); }
};

TEST_F(HttpRange, AnswersByStatus) {
  const std::string data = file_bytes(1000);
  struct Case {
    const char* what;
    int32_t mode;
    int64_t first, last;
    uint64_t cap;
    int64_t status;
    size_t from, len;
    int truncated;
  };
  // Columns from and len name the slice of the 1000 bytes that must be kept. For 990-2000 that is
  // 10 bytes. Starting at 100 with no cap leaves 900, a cap of 100 cuts that and sets truncated,
  // and starting at 900 leaves 100, which stays under the cap of 500.
  const Case cases[] = {
      // A server that honours the range: the bytes as sent.
      {"206", QUORVANE_RANGE_CLAMP, 100, 199, 0, 206, 100, 100, 0},
      {"206 at end", QUORVANE_RANGE_CLAMP, 990, 2000, 0, 206, 990, 10, 0},
      // A server that ignores it: the whole resource from the first byte on.
      {"200 no cap", QUORVANE_RANGE_IGNORE, 100, 199, 0, 200, 100, 900, 0},
      {"200 first 0", QUORVANE_RANGE_IGNORE, 0, 99, 0, 200, 0, 1000, 0},
      // The cap counts only bytes of the requested range.
      {"200 capped", QUORVANE_RANGE_IGNORE, 100, 199, 100, 200, 100, 100, 1},
      {"200 cap large", QUORVANE_RANGE_IGNORE, 900, 999, 500, 200, 900, 100, 0},
      {"200 past end", QUORVANE_RANGE_IGNORE, 5000, 5099, 100, 200, 0, 0, 0},
      {"416", QUORVANE_RANGE_STRICT, 900, 1000, 0, 416, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(quorvane_fake_file("http://h/f", data.data(), data.size(), c.mode), 0);
    quorvane_collect col;
    quorvane_collect_init(&col, c.cap);
    int64_t status = 0;
    char* err = nullptr;
    // The call returns 0 for 416 too: an HTTP status is an answer, not a transport error.
    EXPECT_EQ(quorvane_http_range(quorvane_http_fake(), "http://h/f", c.first, c.last, &col, &status, &err), 0)
        << c.what;
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(col.status, c.status) << c.what;
    EXPECT_EQ(body(col), data.substr(c.from, c.len)) << c.what;
    EXPECT_EQ(col.truncated, c.truncated) << c.what;
    quorvane_collect_free(&col);
  }
  // The last row asked for 900-1000, one past the final byte 999. The header must carry these
  // numbers unchanged.
  std::string sent = quorvane_fake_last_request();
  EXPECT_NE(sent.find("\"headers\":[\"Range: bytes=900-1000\"]"), std::string::npos) << sent;
}

// A transport that answers 206 from an offset of its own choosing.
struct Shifted {
  std::string data;
  int64_t start;
};

int shifted_request(void* ctx, const quorvane_http_request* req, int64_t* status, char** err) {
  auto* s = static_cast<Shifted*>(ctx);
  *status = 206;
  std::string cr = "bytes " + std::to_string(s->start) + "-" + std::to_string(s->data.size() - 1) + "/" +
                   std::to_string(s->data.size());
  // The headers go out before the first body byte, because the collecting side needs the
  // content-range start to know how much to skip.
  req->on_header(req->ctx, ":status", "206");
  req->on_header(req->ctx, "content-range", cr.c_str());
  // In small pieces, so skipping spans several calls.
  for (size_t off = size_t(s->start); off < s->data.size(); off += 7) {
    size_t n = std::min<size_t>(7, s->data.size() - off);
    if (req->on_body(req->ctx, s->data.data() + off, n)) break;
  }
  return 0;
}

TEST_F(HttpRange, PartialAnswerFromAnotherOffset) {
  Shifted s{file_bytes(300), 0};
  quorvane_http h{32, 1, &s, shifted_request, nullptr};
  // Starting at 50 there are 50 bytes to skip, which is seven whole pieces and one byte of the
  // eighth. Starting at 150 the bytes 100 to 149 are missing, so nothing may be kept.
  for (int64_t start : {int64_t(50), int64_t(100), int64_t(150)}) {
    s.start = start;
    quorvane_collect col;
    quorvane_collect_init(&col, 20);
    int64_t status = 0;
    ASSERT_EQ(quorvane_http_range(&h, "http://h/x", 100, 119, &col, &status, nullptr), 0);
    EXPECT_EQ(status, 206);
    // Bytes from an earlier start are skipped; a later start gives none at all.
    EXPECT_EQ(body(col), start <= 100 ? s.data.substr(100, 20) : std::string()) << start;
    quorvane_collect_free(&col);
  }
}

TEST_F(HttpRange, BadArgumentsSendNothing) {
  quorvane_collect col;
  quorvane_collect_init(&col, 0);
  struct Case {
    const quorvane_http* h;
    const char* url;
    int64_t first, last;
    quorvane_collect* c;
  };
  // Each row spoils one argument: reversed bounds, a negative start, no table, no URL, no
  // collector.
  const Case cases[] = {
      {quorvane_http_fake(), "http://h/f", 10, 9, &col},  {quorvane_http_fake(), "http://h/f", -1, 9, &col},
      {nullptr, "http://h/f", 0, 9, &col},                {quorvane_http_fake(), nullptr, 0, 9, &col},
      {quorvane_http_fake(), "http://h/f", 0, 9, nullptr},
  };
  for (const Case& c : cases) {
    char* err = nullptr;
    EXPECT_EQ(quorvane_http_range(c.h, c.url, c.first, c.last, c.c, nullptr, &err), -1);
    EXPECT_STREQ(err, "bad range args");
    // This error is made before any transport is used and is released with std::free, whereas the
    // transport's error in the next test goes back through its table's free_buf.
    std::free(err);
  }
  EXPECT_EQ(quorvane_fake_calls(nullptr, nullptr), 0);
  quorvane_collect_free(&col);
}

TEST_F(HttpRange, TransportErrorPassesThrough) {
  ASSERT_EQ(quorvane_fake_fail("GET", "http://h/f", "down"), 0);
  quorvane_collect col;
  quorvane_collect_init(&col, 0);
  char* err = nullptr;
  // The status output is optional, as the null passed here shows.
  EXPECT_EQ(quorvane_http_range(quorvane_http_fake(), "http://h/f", 0, 1, &col, nullptr, &err), -1);
  EXPECT_STREQ(err, "down");
  quorvane_http_fake()->free_buf(nullptr, err);
  quorvane_collect_free(&col);
}

}  // namespace
