// Request parser limits and messages, path normalising, decoding, and the builders.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../src/tpctl_internal.h"

using namespace std::string_literals;

namespace {

// Keeps the outcome of one parse together with the request it filled in, so that both are released
// when a test is done with them. The parser tests hand raw bytes to parse(), which returns one of
// these, and compare its code, status, message and request fields. The remaining tests call the
// decoders, the response builders and the check for a complete request directly, without this
// type.
struct Parsed {
  int rc;
  int status;
  std::string msg;
  std::unique_ptr<tpctl_http_req> req{new tpctl_http_req};
  // The destructor body runs before the members are destroyed, so the request struct is still
  // alive while what it owns is released.
  ~Parsed() { tpctl_http_req_free(req.get()); }
};

// The body limit of 1024 is what the size cases are built around: a body of 1025 bytes and a chunk
// size of hex 401, also 1025, are each one too many.
std::unique_ptr<Parsed> parse(const std::string& raw, size_t max_body = 1024) {
  auto p = std::make_unique<Parsed>();
  const char* msg = nullptr;
  p->rc = tpctl_http_parse(raw.data(), raw.size(), max_body, p->req.get(), &p->status, &msg);
  p->msg = msg ? msg : "";
  // Checked here so that every failing input in the tests is covered without repeating it.
  if (p->rc != 0) {
    EXPECT_EQ(p->req->body, nullptr) << "a failed parse must not leave a body";
  }
  return p;
}

// Adds the blank line itself, so extra headers must be complete lines ending in CRLF, and a caller
// appends a body to the result.
std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

TEST(TpctlHttpParse, Failures) {
  // The request line, its CRLF and "X: " take 19 bytes, so the header block comes to 16419, over
  // the 16384 allowed.
  std::string big_header = "GET / HTTP/1.1\r\nX: " + std::string(16400, 'a') + "\r\n\r\n";
  std::string many;
  // With the Host line that get() adds, the request carries 66 headers.
  for (int i = 0; i < 65; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  // Several rows break more than one rule, so the expected message also fixes the order of the
  // checks. A Content-Length of 2000 with no body reports the size limit and not a truncated body.
  // The 16370-byte value without a blank line makes 16389 bytes, more than the 16384 plus a 4-byte
  // terminator, and so is too large and not merely incomplete.
  struct Case {
    // A std::string can carry a NUL byte; that row passes its length, 26, because a plain literal
    // would stop at the NUL.
    std::string raw;
    // Limits on the target give 414, on headers 431 and on the body 413, while bad syntax gives
    // 400. Two spaces after the method leave an empty target, which is reported as 414 too.
    int status;
    // The text tells apart failures that share a status. Hex 401 is over the body limit, whereas
    // the long run of ones does not fit in 64 bits and is reported as an overflow, though both are
    // 413.
    const char* msg;
  } cases[] = {
      {"", 400, "Empty HTTP request"},
      {"GET / HTTP/1.1\r\n", 400, "Incomplete HTTP headers"},
      {"GET", 400, "Incomplete HTTP headers"},
      {"GET / HTTP/1.1\r\nX: " + std::string(16370, 'a'), 431, "Request header fields too large"},
      {big_header, 431, "Request header fields too large"},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400, "NUL byte in HTTP headers"},
      {"\r\n\r\n", 400, "Invalid request line"},
      {"GET " + std::string(4100, 'a') + " HTTP/1.1\r\n\r\n", 400, "Invalid request line"},
      {"GET\r\n\r\n", 400, "Malformed request line"},
      {" / HTTP/1.1\r\n\r\n", 400, "Invalid HTTP method"},
      {"ABCDEFGHIJKLMNOP / HTTP/1.1\r\n\r\n", 400, "Invalid HTTP method"},
      {"get / HTTP/1.1\r\n\r\n", 400, "Invalid HTTP method characters"},
      {"GET /\r\n\r\n", 400, "Missing HTTP version"},
      {"GET  / HTTP/1.1\r\n\r\n", 414, "Request URI too long"},
      {"GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n", 414, "Request URI too long"},
      {"GET /?" + std::string(1024, 'q') + " HTTP/1.1\r\n\r\n", 414, "Query string too long"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "HTTP Version Not Supported"},
      {"GET / HTTP/1.1 \r\n\r\n", 505, "HTTP Version Not Supported"},
      {get("/a/../b"), 400, "Invalid or unsafe request path"},
      {get("/a/%2e%2E/b"), 400, "Invalid or unsafe request path"},
      {get("/a/%2e/b"), 400, "Invalid or unsafe request path"},
      {get("/a%00b"), 400, "Invalid or unsafe request path"},
      {get("/a%zzb"), 400, "Invalid or unsafe request path"},
      {get("/a%2"), 400, "Invalid or unsafe request path"},
      {get("/a%5cb"), 400, "Invalid or unsafe request path"},
      {get("/a%0d%0ab"), 400, "Invalid or unsafe request path"},
      {get("*"), 400, "Invalid or unsafe request path"},
      {get("relative"), 400, "Invalid or unsafe request path"},
      {get("/" + std::string(1023, 'a')), 400, "Invalid or unsafe request path"},
      {get("/", many), 431, "Too many request headers"},
      {get("/", "NoColon\r\n"), 400, "Malformed header line"},
      {get("/", ": v\r\n"), 400, "Malformed header line"},
      {get("/", std::string(64, 'n') + ": v\r\n"), 431, "Header name too long"},
      {get("/", "Bad Name: v\r\n"), 400, "Invalid header name"},
      {get("/", "V: " + std::string(512, 'v') + "\r\n"), 431, "Header value too long"},
      {get("/", "Content-Length: +5\r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Length: 5x\r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Length: \r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Length: 99999999999999999999\r\n"), 400, "Invalid Content-Length"},
      {get("/", "Content-Length: 1\r\ncontent-length: 2\r\n") + "ab", 400, "Conflicting duplicate Content-Length"},
      {get("/", "Transfer-Encoding: gzip\r\n"), 501, "Unsupported Transfer-Encoding"},
      {get("/", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + "abc", 400,
       "Conflicting Content-Length and Transfer-Encoding"},
      {get("/", "Content-Length: 2000\r\n"), 413, "Request body exceeds max_body_bytes"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", 400, "Truncated request body"},
      {"POST / HTTP/1.1\r\n\r\n" + std::string(1025, 'b'), 413, "Request body exceeds max_body_bytes"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "0\r\n", 400, "Malformed chunked encoding: incomplete trailer"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "x\r\n", 400, "Malformed chunked encoding: invalid hex size"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "\r\n", 400, "Malformed chunked encoding: empty size"},
      {get("/", "Transfer-Encoding: chunked\r\n") + ";e\r\n", 400, "Malformed chunked encoding: empty size"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "4\r\nabcdXY", 400, "Malformed chunked encoding: missing chunk CRLF"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "4\r\nab", 400, "Malformed chunked encoding: truncated chunk"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "4\r\nabcd\r\n", 400, "Malformed chunked encoding: missing CRLF"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "4", 400, "Malformed chunked encoding: missing CRLF"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "401\r\n", 413, "Request body exceeds max_body_bytes"},
      {get("/", "Transfer-Encoding: chunked\r\n") + "11111111111111111\r\n", 413, "Chunk size overflow"},
  };
  for (const Case& c : cases) {
    // Some rows run to 16 KB, so the trace shows just the first 80 characters.
    SCOPED_TRACE(c.raw.substr(0, 80));
    auto p = parse(c.raw);
    EXPECT_EQ(p->rc, -1);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->msg, c.msg);
  }
}

TEST(TpctlHttpParse, Accepted) {
  // Spaces and tabs around a header value are trimmed, and the lookup below ignores case.
  auto p = parse("GET /api/v1/health HTTP/1.1\r\nHost:  \t localhost\t \r\n\r\n");
  ASSERT_EQ(p->rc, 0);
  EXPECT_EQ(p->status, 200);
  EXPECT_STREQ(p->req->method, "GET");
  EXPECT_STREQ(p->req->path, "/api/v1/health");
  EXPECT_EQ(p->req->used_headers, 1);
  EXPECT_STREQ(tpctl_http_header(p->req.get(), "HOST"), "localhost");
  EXPECT_EQ(tpctl_http_header(p->req.get(), "Other"), nullptr);
  EXPECT_EQ(p->req->body, nullptr);

  // The path is decoded and tidied while the query is kept as sent. Doubled and trailing slashes
  // go, %2F turns into a real slash, and the split is at the first question mark, so "/a?b?c"
  // gives the query "b?c". A segment such as "..c" passes, since it is not exactly "..".
  struct Path {
    const char* target;
    const char* path;
    const char* query;
  } paths[] = {{"//api///v1//", "/api/v1", ""}, {"/", "/", ""}, {"/%61pi?x=%20&y", "/api", "x=%20&y"},
               {"/a?b?c", "/a", "b?c"},        {"/a%2Fb", "/a/b", ""}, {"/a.b/..c", "/a.b/..c", ""}};
  for (const Path& t : paths) {
    auto q = parse(get(t.target));
    ASSERT_EQ(q->rc, 0) << t.target;
    EXPECT_STREQ(q->req->path, t.path);
    EXPECT_STREQ(q->req->query, t.query);
    // The original target stays available unchanged beside the normalised path.
    EXPECT_STREQ(q->req->target, t.target);
  }
  // The asterisk is accepted with OPTIONS, while the same target with GET is among the failures
  // above.
  auto star = parse("OPTIONS * HTTP/1.0\r\n\r\n");
  ASSERT_EQ(star->rc, 0);
  EXPECT_STREQ(star->req->path, "*");

  // Repeated lengths are accepted when they agree, and the bytes beyond the stated 3 are not part
  // of the body.
  auto same = parse("POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-LENGTH: 3\r\n\r\nabcdef");
  ASSERT_EQ(same->rc, 0);
  EXPECT_EQ(std::string(same->req->body, same->req->body_length), "abc");
  auto zero = parse("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(zero->rc, 0);
  EXPECT_EQ(zero->req->body_length, 0u);
  // A POST without a length takes what follows the headers as its body; a GET in the same position
  // gets none.
  auto raw = parse("POST / HTTP/1.1\r\n\r\n{\"a\":1}");
  EXPECT_EQ(std::string(raw->req->body, raw->req->body_length), "{\"a\":1}");
  auto getbody = parse("GET / HTTP/1.1\r\n\r\nignored");
  EXPECT_EQ(getbody->req->body, nullptr);
  // The s suffix keeps the NUL in the literal. The chunk extension "name=v" is skipped, and 4 + 3
  // data bytes make 7, the NUL included.
  auto chunked = parse("POST / HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n4;name=v\r\nWiki\r\n3\r\npe\0\r\n0\r\n\r\n"s);
  ASSERT_EQ(chunked->rc, 0) << chunked->msg;
  EXPECT_EQ(std::string(chunked->req->body, chunked->req->body_length), std::string("Wikipe\0", 7));
  auto empty_chunked = parse("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  ASSERT_EQ(empty_chunked->rc, 0);
  // An empty chunked body has a non-null pointer with length 0, which differs from having no body
  // at all.
  ASSERT_NE(empty_chunked->req->body, nullptr);
  EXPECT_EQ(empty_chunked->req->body_length, 0u);
  // 16384 bytes of header block is the most that is read.
  std::string edge = "GET / HTTP/1.1";
  // Fills the block with headers until it is exactly full, keeping values short enough to pass the
  // separate limit on value length.
  for (int i = 0; edge.size() < 16384; ++i) {
    std::string prefix = "\r\nH" + std::to_string(i) + ": ";
    size_t room = 16384 - edge.size();
    // A 400-byte value is used only if at least 20 bytes remain after it, enough for the next
    // prefix, so the unsigned subtraction for the last value cannot wrap. That last value has at
    // most 419 bytes.
    edge += prefix + std::string(room >= prefix.size() + 420 ? 400 : room - prefix.size(), 'a');
  }
  ASSERT_EQ(edge.size(), 16384u);
  // The four closing bytes do not count towards the 16384.
  edge += "\r\n\r\n";
  EXPECT_EQ(parse(edge)->rc, 0);
}

TEST(TpctlHttpParse, NormalizeAndDecode) {
  char out[1024];
  EXPECT_EQ(normalize_path("/a//b/", 6, out), 0);
  EXPECT_STREQ(out, "/a/b");
  EXPECT_EQ(normalize_path("a", 1, out), -1);
  EXPECT_EQ(normalize_path("/..", 3, out), -1);

  char buf[8];
  // The last argument decides whether a plus sign becomes a space. The result is the decoded
  // length: three characters of "%20" shrink to one, so 7 becomes 5.
  EXPECT_EQ(tpctl_percent_decode("a%20b+c", 7, buf, sizeof buf, 1), 5);
  EXPECT_STREQ(buf, "a b c");
  EXPECT_EQ(tpctl_percent_decode("a+c", 3, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "a+c");
  EXPECT_EQ(tpctl_percent_decode("%4a%4A", 6, buf, sizeof buf, 0), 2);
  EXPECT_EQ(tpctl_percent_decode("%00", 3, buf, sizeof buf, 0), -1);
  EXPECT_EQ(tpctl_percent_decode("%4", 2, buf, sizeof buf, 0), -1);
  // Eight characters need nine bytes with the terminator and are refused, while seven just fit.
  EXPECT_EQ(tpctl_percent_decode("12345678", 8, buf, sizeof buf, 0), -1);
  EXPECT_EQ(tpctl_percent_decode("1234567", 7, buf, sizeof buf, 0), 7);

  uint64_t v;
  // The largest 64-bit value passes and one more fails. Signs, spaces and a hex prefix are
  // refused, not skipped.
  EXPECT_EQ(parse_uint64_strict("18446744073709551615", &v), 0);
  EXPECT_EQ(v, UINT64_MAX);
  for (const char* bad : {"18446744073709551616", "", "-1", " 1", "0x1", "1 "})
    EXPECT_EQ(parse_uint64_strict(bad, &v), -1) << bad;

  char val[16];
  EXPECT_EQ(tpctl_query_get("a=1&name=x%20y+z&b", "name", val, sizeof val), 1);
  EXPECT_STREQ(val, "x y z");
  // A name without an equals sign counts as present with an empty value, so the result is 1 and
  // not 0.
  EXPECT_EQ(tpctl_query_get("a=1&b", "b", val, sizeof val), 1);
  EXPECT_STREQ(val, "");
  EXPECT_EQ(tpctl_query_get("a=1", "c", val, sizeof val), 0);
  EXPECT_EQ(tpctl_query_get("", "a", val, sizeof val), 0);
  // Names are decoded before they are compared, with plus read as a space.
  EXPECT_EQ(tpctl_query_get("my+key=1", "my key", val, sizeof val), 1);
  // A value that does not decode whole is not absent: the first match decides.
  EXPECT_EQ(tpctl_query_get("a=%zz&a=2", "a", val, sizeof val), -1);
  // Seventeen characters do not fit in 16 bytes; the result is -1, not a shortened value.
  EXPECT_EQ(tpctl_query_get("a=0123456789abcdefg", "a", val, sizeof val), -1);
}

TEST(TpctlHttpBuild, Responses) {
  tpctl_buf b;
  tpctl_buf_init(&b);
  // A null reason is filled in from the status. Extra headers are passed as finished lines, and
  // Content-Length comes from the body size.
  ASSERT_EQ(tpctl_http_build_response(&b, 200, nullptr, "text/plain", "X-A: 1\r\n", "hi", 2), 0);
  EXPECT_EQ(std::string(b.data, b.length),
            "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "X-A: 1\r\nContent-Length: 2\r\n\r\nhi");
  // The buffer goes into the next build without another init, so freeing must leave it ready for
  // reuse.
  tpctl_buf_free(&b);
  // A 204 drops the body it is given and writes neither a type nor a length line.
  ASSERT_EQ(tpctl_http_build_response(&b, 204, nullptr, nullptr, nullptr, "x", 1), 0);
  EXPECT_EQ(std::string(b.data, b.length),
            "HTTP/1.1 204 No Content\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  tpctl_buf_free(&b);
  // A null code and a null message both become "error", and 503 has no reason phrase of its own
  // here.
  ASSERT_EQ(tpctl_http_build_json_err(&b, 503, nullptr, nullptr, nullptr), 0);
  std::string s(b.data, b.length);
  EXPECT_EQ(s.rfind("HTTP/1.1 503 Error\r\n", 0), 0u);
  EXPECT_NE(s.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\n\r\n{\"ok\":false,\"code\":\"error\",\"error\":\"error\"}"), std::string::npos);
  tpctl_buf_free(&b);
  // Quotes and line breaks must be escaped, or the error body would not be valid JSON.
  ASSERT_EQ(tpctl_http_build_json_err(&b, 400, "c", "say \"hi\"\n", nullptr), 0);
  EXPECT_NE(std::string(b.data, b.length).find("{\"ok\":false,\"code\":\"c\",\"error\":\"say \\\"hi\\\"\\n\"}"),
            std::string::npos);
  tpctl_buf_free(&b);
  struct R {
    int status;
    const char* reason;
  } reasons[] = {{202, "Accepted"},     {401, "Unauthorized"},      {405, "Method Not Allowed"},
                 {413, "Payload Too Large"}, {414, "URI Too Long"}, {429, "Too Many Requests"},
                 {431, "Request Header Fields Too Large"},          {501, "Not Implemented"}, {418, "Error"}};
  for (const R& r : reasons) EXPECT_STREQ(tpctl_http_reason(r.status), r.reason);
}

// True means that reading on would not change the answer, so it covers finished requests and also
// those already certain to be refused.
TEST(TpctlHttpComplete, WhenToStopReading) {
  struct Case {
    // With lengths 1 and 4 and two body bytes the answer is to wait, so the first length alone
    // does not decide. At 16388 bytes without a blank line one could still follow the allowed
    // 16384, but at 16389 it could not.
    std::string buf;
    // Chunked encoding together with a Content-Length is complete at once, because the parser
    // refuses that pair whatever body follows.
    bool complete;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"POST / HTTP/1.1\r\n\r\nabc", true},  // no length: nothing awaited
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nabcde", true},
      {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", true},  // over the limit: answer 413 now
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 4\r\n\r\nab", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", true},
      {std::string(16389, 'a'), true},
      {std::string(16388, 'a'), false},
  };
  // The limit of 1024 matches the default of parse(), which puts the length of 5000 over it.
  for (const Case& c : cases) EXPECT_EQ(tpctl_request_complete(c.buf.data(), c.buf.size(), 1024), c.complete) << c.buf;
}

}  // namespace
