// URL, path, percent, date, UTF-8, header and base64 routines.
#include <gtest/gtest.h>

#include <string>

#include "tpwd_internal.h"

using std::string;

namespace {

// Copies the bytes out and then frees the buffer, so a filled buffer can be read through here just
// once. Taking the length from len keeps embedded NULs, as in the decoded "%00x".
string buf_text(tpwd_buf& b) {
  string s(b.data ? b.data : "", size_t(b.len));
  tpwd_buf_free(&b);
  return s;
}

// Rows that must be refused give only the input and -10; their other fields are zero-initialised
// and never compared. The accepted rows fix that the scheme is lowercased, an IPv6 host keeps its
// brackets, a missing port becomes 80 or 443 with explicit_port 0, and the path stays raw, empty
// when the URL has none.
TEST(WebdavUrl, ParseTable) {
  struct Row {
    const char* in;
    int rc;
    const char* scheme;
    const char* host;
    int port;
    int explicit_port;
    const char* path;
  } rows[] = {
      {"http://[2001:db8::1]:8080/a", 0, "http", "[2001:db8::1]", 8080, 1, "/a"},
      {"HTTPS://host", 0, "https", "host", 443, 0, ""},
      {"http://host/dav/x y", 0, "http", "host", 80, 0, "/dav/x y"},
      {"https://h:8443/", 0, "https", "h", 8443, 1, "/"},
      {"http://[fe80::1%25en0]/", -10},
      {"https://user@host/", -10},
      {"https://host/a?b", -10},
      {"https://host/#x", -10},
      {"http://host:0/", -10},
      {"http://host:65536/", -10},
      {"http://host:/", -10},
      {"http://host:80x/", -10},
      {"http:///path", -10},
      {"ftp://host/", -10},
      {"http://ho st/", -10},
      {"http://ho\\st/", -10},
      {"http://host/a\x01", -10},
      {"http://[::1/", -10},
  };
  for (const Row& r : rows) {
    tpwd_url u;
    SCOPED_TRACE(r.in);
    ASSERT_EQ(tpwd_url_parse(r.in, &u), r.rc);
    if (r.rc) continue;
    EXPECT_STREQ(u.scheme, r.scheme);
    EXPECT_STREQ(u.host, r.host);
    EXPECT_EQ(u.port, r.port);
    EXPECT_EQ(u.explicit_port, r.explicit_port);
    EXPECT_STREQ(u.path, r.path);
  }
  string longhost = "http://" + string(256, 'a') + "/";
  tpwd_url u;
  EXPECT_EQ(tpwd_url_parse(longhost.c_str(), &u), -10);
  // The slash and 4095 letters make a path of 4096 characters, which must be refused just like the
  // 256-character host above.
  string longpath = "http://h/" + string(4095, 'p');
  EXPECT_EQ(tpwd_url_parse(longpath.c_str(), &u), -10);
}

// Slash runs collapse and a missing leading slash is added. A final slash is cut from the text but
// reported through the flag, so "//a///b/" gives "/a/b" with 1. Dots count only as a whole
// segment: ".b" and "..c" pass, while "." and ".." give -8.
TEST(WebdavPath, NormaliseTable) {
  struct Row {
    const char* in;
    int rc;
    const char* out;
    int trailing;
  } rows[] = {
      {"//a///b/", 0, "/a/b", 1}, {"", 0, "/", 1},       {"/", 0, "/", 1},
      {"a/b", 0, "/a/b", 0},      {"/a/.b/..c", 0, "/a/.b/..c", 0},
      {"/a/../b", -8},            {"/a/./b", -8},        {"/a\\b", -8},
      {"..", -8},                 {"/a\x1f", -8},        {"/a\x7f", -8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    char out[64];
    // Starts at a value that no row expects, so a call that leaves the flag unwritten fails the
    // comparison.
    int trailing = -1;
    ASSERT_EQ(tpwd_path_norm(r.in, out, sizeof out, &trailing), r.rc);
    if (r.rc) continue;
    EXPECT_STREQ(out, r.out);
    EXPECT_EQ(trailing, r.trailing);
  }
  char out[8];
  EXPECT_EQ(tpwd_path_norm(nullptr, out, sizeof out, nullptr), -10);
  // A size of 1 holds just the terminator, not even "/". These calls also pass a null flag
  // pointer, so the flag has to be optional.
  EXPECT_EQ(tpwd_path_norm("/a", out, 1, nullptr), -10);
  EXPECT_EQ(tpwd_path_norm("/abcdefgh", out, sizeof out, nullptr), -10);  // does not fit
  EXPECT_EQ(tpwd_path_norm("/abcdefgh/../x", out, sizeof out, nullptr), -8);  // unsafe wins over the length
  EXPECT_EQ(tpwd_path_norm(string(4096, 'a').c_str(), out, sizeof out, nullptr), -10);
}

TEST(WebdavPath, PercentEncodeAndDecode) {
  tpwd_buf b;
  // The literal is split before "code" because a hex escape takes every hex digit that follows and
  // would swallow the "c". Slashes stay as they are, and each byte of a UTF-8 sequence gets its
  // own escape.
  ASSERT_EQ(tpwd_path_encode("/Fotos 2024/\xC3\x9Cn\xC3\xAF" "code #1.mkv", &b), 0);
  EXPECT_EQ(buf_text(b), "/Fotos%202024/%C3%9Cn%C3%AFcode%20%231.mkv");
  ASSERT_EQ(tpwd_path_encode("", &b), 0);
  EXPECT_NE(b.data, nullptr);  // allocated even when empty
  EXPECT_EQ(buf_text(b), "");
  // A percent sign is itself escaped, to %25, so encoding a path twice changes it again.
  ASSERT_EQ(tpwd_path_encode("a-._~%?", &b), 0);
  EXPECT_EQ(buf_text(b), "a-._~%25%3F");

  // Malformed escapes pass through unchanged and decoding goes on behind them. In "%%41%" the
  // first "%" has no two hex digits after it and stays, "%41" becomes "A", and the last "%" stays,
  // giving "%A%".
  struct Row {
    const char* in;
    string out;
  } rows[] = {{"%2x", "%2x"}, {"a%4", "a%4"}, {"%2F", "/"}, {"%2f%41%c3%9C", "/A\xC3\x9C"}, {"%", "%"},
              {"%00x", string("\0x", 2)}, {"%%41%", "%A%"}, {"%41%2", "A%2"}};
  for (const Row& r : rows) {
    ASSERT_EQ(tpwd_pct_decode(r.in, strlen(r.in), &b), 0);
    EXPECT_EQ(buf_text(b), r.out) << r.in;
  }
}

// Both parsers see every row, so a form meant for one must give -1 from the other. Results are
// milliseconds since 1970: 12:00 at +01:00 is 11:00 UTC, hence 1709204400000. Fractions are cut to
// three digits (.123456 gives 123, .5 gives 500), and second 60 counts as 59. -1 means no date,
// which also covers times before 1970, while 0 is a valid result.
TEST(WebdavDate, HttpAndIsoTable) {
  struct Row {
    const char* in;
    int64_t http;
    int64_t iso;
    int no_zone;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000, -1, 0},
      {"  Sun, 6 Nov 1994 08:49:37 UTC  ", 784111777000, -1, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777000, -1, 0},
      {"Sun Nov  6 08:49:37 1994", 784111777000, -1, 0},
      {"Sun, 06 nov 1994 08:49:37 GMT", -1, -1, 0},
      {"Sun, 06 Nov 1994 08:49:37 CET", -1, -1, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", -1, -1, 0},
      {"Sun, 31 Apr 1994 08:49:37 GMT", -1, -1, 0},
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0, -1, 0},
      {"2024-02-29T12:00:00+01:00", -1, 1709204400000, 0},
      {"2024-02-29T12:00:00+0100", -1, 1709204400000, 0},
      {"2023-02-29T12:00:00Z", -1, -1, 0},
      {"1994-11-06 08:49:37.5Z", -1, 784111777500, 0},
      {"1994-11-06t08:49:37,123456z", -1, 784111777123, 0},
      {"1994-11-06T08:49:37.12Z", -1, 784111777120, 0},
      {"1994-11-06T08:49:37", -1, 784111777000, 1},
      {"1969-12-31T23:59:59Z", -1, -1, 0},
      {"1994-11-06", -1, -1, 0},
      {"1994-11-06T08:49:37+24:00", -1, -1, 0},
      {"2016-12-31T23:59:60Z", -1, 1483228799000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(tpwd_parse_http_date(r.in), r.http);
    int nz = -1;
    EXPECT_EQ(tpwd_parse_iso8601(r.in, &nz), r.iso);
    // The zone flag is compared only when a date was parsed. It is 1 for a time without a zone,
    // which is read as UTC.
    if (r.iso >= 0) {
      EXPECT_EQ(nz, r.no_zone);
    }
  }
}

// Each byte that cannot be part of a valid sequence becomes its own U+FFFD (EF BF BD), and the
// count goes up by one for each. F4 90 80 80 therefore yields four replacements, not one.
TEST(WebdavText, Utf8ValidityAndRepair) {
  struct Row {
    string in;
    int valid;
    string repaired;
    uint32_t count;
  } rows[] = {
      {"caf\xC3\xA9", 1, "caf\xC3\xA9", 0},
      {"\xC0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                      // overlong
      {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},      // surrogate
      {"\xF4\x90\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // above U+10FFFF
      {"a\xFF" "b", 0, "a\xEF\xBF\xBD" "b", 1},
      {"\xE2\x82", 0, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                      // cut short
      {"\xF0\x9F\x8E\xAC", 1, "\xF0\x9F\x8E\xAC", 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tpwd_utf8_valid(r.in.data(), r.in.size()), r.valid);
    tpwd_buf b;
    uint32_t n = 0;
    ASSERT_EQ(tpwd_utf8_sanitize(r.in.data(), r.in.size(), &b, &n), 0);
    EXPECT_EQ(buf_text(b), r.repaired);
    EXPECT_EQ(n, r.count);
  }
}

TEST(WebdavText, HeadersBase64AndWarnings) {
  EXPECT_EQ(tpwd_header_name_ok("X-Custom"), 1);
  EXPECT_EQ(tpwd_header_name_ok("X Custom"), 0);
  EXPECT_EQ(tpwd_header_name_ok(""), 0);
  EXPECT_EQ(tpwd_header_name_ok("a:b"), 0);
  EXPECT_EQ(tpwd_header_value_ok("a\tb"), 1);
  // A line break would end the header and let the rest of the value be sent as another one, so CR
  // and LF are refused while a tab is allowed.
  EXPECT_EQ(tpwd_header_value_ok("a\r\nX: y"), 0);
  EXPECT_EQ(tpwd_header_value_ok("a\nb"), 0);
  EXPECT_EQ(tpwd_header_value_ok("a\x7f"), 0);
  EXPECT_EQ(tpwd_header_value_ok(nullptr), 0);

  const char* b64[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"davuser:DavPass123", "ZGF2dXNlcjpEYXZQYXNzMTIz"}};
  for (auto& r : b64) {
    tpwd_buf b;
    ASSERT_EQ(tpwd_base64(r[0], strlen(r[0]), &b), 0);
    EXPECT_EQ(buf_text(b), r[1]);
  }

  // Needs zeroed counters to start from. Of 100 warnings the first 64 are kept while total counts
  // them all, so the last slot holds number 63. Its 311 characters, 11 of prefix and 300 of "x",
  // are cut to 199.
  tpwd_warnings w{};
  for (int i = 0; i < 100; i++) tpwd_warn(&w, "warning %d %s", i, string(300, 'x').c_str());
  EXPECT_EQ(w.kept, 64u);
  EXPECT_EQ(w.total, 100u);
  EXPECT_EQ(strlen(w.text[63]), 199u);
  EXPECT_EQ(string(w.text[63], 11), "warning 63 ");
  tpwd_warn(nullptr, "ignored");

  EXPECT_EQ(tpwd_ascii_casecmp("MultiStatus", "multistatus"), 0);
  // Holds only because case is folded first: as raw bytes "a" (97) sorts after "B" (66).
  EXPECT_LT(tpwd_ascii_casecmp("a", "B"), 0);
  EXPECT_EQ(tpwd_ascii_ncasecmp("ABCx", "abcy", 3), 0);
}

}  // namespace
