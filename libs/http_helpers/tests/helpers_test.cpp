/*
 * Checks the helper functions at their edges: growth of the byte buffer, building and looking up
 * header lines, parsing of Content-Range values, the collector for a response, and MD5. The tests
 * call the helpers directly, and no request is sent. Buffers and collectors own heap memory, so a
 * test pairs its zero or init step with the matching free call, and the collector test reuses one
 * object after freeing it. Refusals are checked next to the accepted forms, so a change in a limit
 * shows up on both sides.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvane_http_helpers.h"

namespace {

TEST(HttpBuf, GrowthAndTerminator) {
  quorvane_buf b{};
  // Adding zero bytes still allocates: the buffer gets its first 64 bytes and a zero byte at
  // data[0], so data can be read as an empty text from here on.
  ASSERT_EQ(quorvane_buf_add(&b, "", 0), 0);
  EXPECT_EQ(b.cap, 64u);
  EXPECT_EQ(b.len, 0u);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.data[0], 0);
  std::string want;
  // Each round adds 3 + 1 bytes, so the loop ends with 400 bytes of text. With the terminator that
  // is 401, which takes the capacity from 64 through 128 and 256 to 512.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(quorvane_buf_adds(&b, "abc"), 0);
    ASSERT_EQ(quorvane_buf_addc(&b, 'x'), 0);
    want += "abcx";
  }
  EXPECT_EQ(b.len, want.size());
  EXPECT_EQ(b.cap, 512u);  // 64 doubled until 401 bytes fit
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data)), want);
  // An impossible size fails and leaves the buffer as it was.
  EXPECT_EQ(quorvane_buf_add(&b, "x", UINT64_MAX - 2), -1);
  // A null source with a nonzero length is refused as well, and the checks below show that length
  // and terminator survived both failures.
  EXPECT_EQ(quorvane_buf_add(&b, nullptr, 3), -1);
  EXPECT_EQ(b.len, want.size());
  EXPECT_EQ(b.data[b.len], 0);
  quorvane_buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.cap, 0u);

  // At most 3 characters are copied and a terminator is added. The copy belongs to the caller and
  // is released with std::free.
  char* s = quorvane_strndup("hello", 3);
  EXPECT_STREQ(s, "hel");
  std::free(s);
  s = quorvane_strdup("abc");
  EXPECT_STREQ(s, "abc");
  std::free(s);
  EXPECT_EQ(quorvane_strdup(nullptr), nullptr);
}

TEST(HttpHeaders, MethodTokens) {
  // The two strings sit on either side of the length limit: 32 characters are accepted as a
  // method, 33 are not. They are declared before the table because its rows keep pointers into
  // them.
  const std::string t32(32, 'A'), t33(33, 'A');
  const std::pair<const char*, int> cases[] = {
      {"GET", 1},   {"PROPFIND", 1}, {"M-SEARCH", 1}, {"!#$%&'*+-.^_`|~09az", 1},
      {t32.c_str(), 1}, {t33.c_str(), 0}, {"", 0}, {"GET ", 0}, {"GET\r", 0},
      {"GE(T", 0},  {"G\xC3\xA9T", 0}, {nullptr, 0},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(quorvane_method_ok(m), want) << (m ? m : "NULL");
}

TEST(HttpHeaders, HeaderLines) {
  char out[64];
  // A null value is written as an empty one, so the line still carries the colon and the space.
  ASSERT_EQ(quorvane_header_line("Content-Type", nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "Content-Type: ");
  ASSERT_EQ(quorvane_header_line("X-A", "v\xC3\xA9 1", out, sizeof out), 0);
  EXPECT_STREQ(out, "X-A: v\xC3\xA9 1");
  ASSERT_EQ(quorvane_header_line("Ab", "c", out, 6), 0);  // exactly fits with its zero byte
  EXPECT_STREQ(out, "Ab: c");
  struct Case {
    const char* name;
    const char* value;
    size_t size;
  };
  // The two short buffers miss by a known amount: "X: v" needs 5 bytes with its terminator and
  // gets 3, "Ab: cd" needs 7 and gets 6. Tab, newline, carriage return and 0x7f are refused in a
  // value, while the bytes above 0x7f used earlier pass.
  const Case refused[] = {
      {"X", "a\tb", 64}, {"X", "a\nb", 64}, {"X", "a\rb", 64}, {"X", "a\x7f", 64},
      {"X", "v", 3},     {"Ab", "cd", 6},   {"", "v", 64},     {"Bad Name", "v", 64},
      {"Na:me", "v", 64}, {nullptr, "v", 64},
  };
  for (const Case& c : refused)
    EXPECT_EQ(quorvane_header_line(c.name, c.value, out, c.size), -1) << (c.name ? c.name : "NULL");
  EXPECT_EQ(quorvane_header_line("X", "v", nullptr, 64), -1);
}

TEST(HttpHeaders, RequestHeaderLookup) {
  // The lines hold the awkward cases: a longer name that starts like the wanted one, a null entry,
  // no space after the colon, a second line of the same name, and a tab within the leading blanks.
  const char* lines[] = {"Ranges: x", nullptr, "RANGE:bytes=0-1", "Range: second", "Host: \t h"};
  quorvane_http_request req{};
  req.struct_size = 128;
  req.headers = lines;
  req.header_count = 5;
  EXPECT_STREQ(quorvane_header_get(&req, "range"), "bytes=0-1");
  EXPECT_STREQ(quorvane_header_get(&req, "ranges"), "x");
  EXPECT_STREQ(quorvane_header_get(&req, "HOST"), "h");
  // A bare prefix of a stored name must not match, and neither must an empty or null name.
  EXPECT_EQ(quorvane_header_get(&req, "rang"), nullptr);
  EXPECT_EQ(quorvane_header_get(&req, ""), nullptr);
  EXPECT_EQ(quorvane_header_get(&req, nullptr), nullptr);
  EXPECT_EQ(quorvane_header_get(nullptr, "range"), nullptr);
  req.header_count = 1;  // only the lines counted are looked at
  EXPECT_EQ(quorvane_header_get(&req, "range"), nullptr);
}

TEST(HttpHeaders, BlockLookup) {
  quorvane_collect c;
  quorvane_collect_init(&c, 0);
  ASSERT_EQ(quorvane_collect_header(&c, "Content-Length", "10"), 0);
  ASSERT_EQ(quorvane_collect_header(&c, "ETag", nullptr), 0);
  // The repeated name differs in case from the first. The lookup below must still return "10", so
  // the first value wins.
  ASSERT_EQ(quorvane_collect_header(&c, "content-length", "20"), 0);
  EXPECT_STREQ(quorvane_hdrs_get(&c.headers, "CONTENT-LENGTH"), "10");
  // A header stored with a null value is found as empty text, which keeps it distinct from a
  // missing header, reported as nullptr.
  EXPECT_STREQ(quorvane_hdrs_get(&c.headers, "etag"), "");
  EXPECT_EQ(quorvane_hdrs_get(&c.headers, "Content"), nullptr);
  EXPECT_EQ(quorvane_hdrs_get(&c.headers, "Content-Length-X"), nullptr);
  EXPECT_EQ(quorvane_hdrs_get(&c.headers, nullptr), nullptr);
  EXPECT_EQ(quorvane_hdrs_get(nullptr, "etag"), nullptr);
  quorvane_buf empty{};
  EXPECT_EQ(quorvane_hdrs_get(&empty, "etag"), nullptr);
  // A block cut inside a pair ends the walk without reading past it.
  quorvane_buf cut{};
  // The five bytes are one whole pair, "A" and "x" with their zero bytes, then a name "B" with
  // neither terminator nor value inside the counted length.
  quorvane_buf_add(&cut, "A\0x\0B", 5);
  EXPECT_STREQ(quorvane_hdrs_get(&cut, "a"), "x");
  EXPECT_EQ(quorvane_hdrs_get(&cut, "b"), nullptr);
  quorvane_buf_free(&cut);
  quorvane_collect_free(&c);
}

TEST(HttpHeaders, ContentRange) {
  struct Case {
    const char* v;
    int rc;
    int64_t first, last, total;
  };
  // In the accepted rows -1 stands for a part that is absent or given as '*'. For rows with rc -1
  // the three numbers are not compared, since the loop checks them after success only.
  const Case cases[] = {
      {"bytes 0-99/1234", 0, 0, 99, 1234},
      {"bytes */1234", 0, -1, -1, 1234},
      {"bytes 5-*", 0, 5, -1, -1},
      {"bytes 5-*/10", 0, 5, -1, 10},
      {"bytes 0-99", 0, 0, 99, -1},
      {"bytes 0-99/*", 0, 0, 99, -1},
      {"bytes", 0, -1, -1, -1},
      {"bytes   7-7/8", 0, 7, 7, 8},
      {"bytes 5-20/10", 0, 5, 20, 10},
      {"bytes 0-9223372036854775807/9223372036854775807", 0, 0, INT64_MAX, INT64_MAX},
      {"bytes=0-99", -1, -1, -1, -1},
      {"Bytes 0-99/100", -1, -1, -1, -1},
      {"bytes 9-5/10", -1, 9, -1, -1},
      {"bytes 20-30/10", -1, 20, 30, -1},
      {"bytes 0-9/x", -1, 0, 9, -1},
      {"bytes 0-9/10x", -1, 0, 9, -1},
      {"bytes -1-9/10", -1, -1, -1, -1},
      {"bytes 0--9/10", -1, 0, -1, -1},
      {"bytes 0-9 /10", -1, 0, -1, -1},
      {"bytes 0/10", -1, -1, -1, -1},
      {"bytes x", -1, -1, -1, -1},
      {"bytes 5-*x", -1, 5, -1, -1},
      {"bytes 99999999999999999999-1/2", -1, -1, -1, -1},
      {"bytes\t0-1/2", -1, -1, -1, -1},
      {nullptr, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    // The value 42 appears in no row, so a successful call that left an output unwritten would be
    // noticed.
    int64_t f = 42, l = 42, t = 42;
    EXPECT_EQ(quorvane_content_range(c.v, &f, &l, &t), c.rc) << (c.v ? c.v : "NULL");
    if (c.rc == 0) {
      EXPECT_EQ(f, c.first) << c.v;
      EXPECT_EQ(l, c.last) << c.v;
      EXPECT_EQ(t, c.total) << c.v;
    }
  }
}

TEST(HttpCollector, StatusHeadersAndCap) {
  quorvane_collect c;
  quorvane_collect_init(&c, 10);
  // Leading blanks are skipped, text without digits gives 0 and a sign is kept. Each call replaces
  // the status stored by the one before.
  const std::pair<const char*, int64_t> statuses[] = {{"206", 206}, {"  404", 404}, {"x", 0}, {"-5", -5}};
  for (const auto& [v, want] : statuses) {
    EXPECT_EQ(quorvane_collect_header(&c, ":status", v), 0);
    EXPECT_EQ(c.status, want) << v;
  }
  EXPECT_EQ(c.headers.len, 0u);  // the pseudo-header is not kept in the block

  EXPECT_EQ(quorvane_collect_body(&c, "", 0), 0);
  EXPECT_EQ(quorvane_collect_body(&c, "abcdef", 6), 0);
  EXPECT_EQ(c.truncated, 0);
  // Six of the ten bytes are used, so "ghij" is kept and "kl" dropped. The return value 1 and the
  // truncated flag both report the loss.
  EXPECT_EQ(quorvane_collect_body(&c, "ghijkl", 6), 1);
  EXPECT_EQ(c.truncated, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.body.data), c.body.len), "abcdefghij");
  EXPECT_EQ(quorvane_collect_body(&c, "z", 1), 1);  // already at the cap
  EXPECT_EQ(c.body.len, 10u);
  quorvane_collect_free(&c);
  EXPECT_EQ(c.body.data, nullptr);
  EXPECT_EQ(c.headers.data, nullptr);

  // Reaching the cap exactly is not truncation; no cap keeps everything.
  quorvane_collect_init(&c, 4);
  EXPECT_EQ(quorvane_collect_body(&c, "abcd", 4), 0);
  EXPECT_EQ(quorvane_collect_body(&c, "", 0), 0);  // an empty piece at the cap adds nothing
  EXPECT_EQ(c.truncated, 0);
  quorvane_collect_free(&c);
  quorvane_collect_init(&c, 0);
  std::string big(100000, 'q');
  EXPECT_EQ(quorvane_collect_body(&c, big.data(), big.size()), 0);
  EXPECT_EQ(c.body.len, big.size());
  quorvane_collect_free(&c);
}

TEST(HttpMd5, HelperNamesGiveTheDigest) {
  uint8_t a[16], b[16];
  quorvane_md5("message digest", 14, a);
  const uint8_t want[16] = {0xf9, 0x6b, 0x69, 0x7d, 0x7c, 0xb7, 0x93, 0x8d,
                            0x52, 0x5a, 0x2f, 0x31, 0xaa, 0xf1, 0x61, 0xd0};
  EXPECT_EQ(std::memcmp(a, want, 16), 0);
  // The same 14 bytes fed as 8 + 6 must give the digest of the one-shot call, so the split between
  // updates has no effect.
  quorvane_md5_ctx c;
  quorvane_md5_init(&c);
  quorvane_md5_update(&c, "message ", 8);
  quorvane_md5_update(&c, "digest", 6);
  quorvane_md5_final(&c, b);
  EXPECT_EQ(std::memcmp(b, want, 16), 0);
}

}  // namespace
