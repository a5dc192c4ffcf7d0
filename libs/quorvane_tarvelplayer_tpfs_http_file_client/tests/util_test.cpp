// URL builders and normalisers, redaction, versions, ids and text rules.
#include <gtest/gtest.h>

#include <string>

#include "tpfsc_internal.h"

using std::string;

namespace {

// port is the separate ServerPort setting, with nullptr for not given, while server may carry a
// port of its own.
struct UrlCase {
  const char* server;
  const char* port;
  int https;
  const char* want;  // URL, or the message when it starts with '!'
};

TEST(TpfscUtil, BuildFullUrl) {
  const UrlCase cases[] = {
      {"  https://User@MyHost.Example:8443/some/path  ", nullptr, 0, "http://myhost.example:8443"},
      {"server", nullptr, 1, "https://server:443"},
      {"server", nullptr, 0, "http://server:80"},
      {"fe80::1", nullptr, 0, "http://[fe80::1]:80"},
      {"[fe80::1]:9000", nullptr, 0, "http://[fe80::1]:9000"},
      {"[fe80::1]x", nullptr, 0, "!ServerUrl has text after the IPv6 literal"},
      {"[fe80::1", nullptr, 0, "!ServerUrl has an unterminated IPv6 literal"},
      {"host:81", "70000", 0, "!ServerPort is not a port number (1-65535)"},
      {"host:81", "   ", 0, "http://host:81"},
      {"host:81", "82", 0, "http://host:82"},
      {"host:0", nullptr, 0, "!the port in ServerUrl is not a port number (1-65535)"},
      {"-bad", nullptr, 0, "!ServerUrl is not a host name, IPv4 or IPv6 address"},
      {"   ", nullptr, 0, "!ServerUrl is empty"},
      {nullptr, nullptr, 0, "!ServerUrl is missing"},
      {"a\x01", nullptr, 0, "!ServerUrl contains a control character"},
  };
  for (const auto& c : cases) {
    string out, msg;
    int rc = tpfsc_build_full_url(c.server, c.port, c.https, &out, &msg);
    if (c.want[0] == '!') {
      EXPECT_EQ(rc, -1) << (c.server ? c.server : "(null)");
      EXPECT_EQ(msg, c.want + 1);
    } else {
      EXPECT_EQ(rc, 0) << c.server << ": " << msg;
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(TpfscUtil, NormBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://user:pw@MyHost:8080//a///b/?q=1#f", "http://myhost:8080/a/b"},
      {"http://host:/x/", "http://host/x"},
      {"https://h", "https://h"},
      {"http://host:0/", "!FullUrl has a bad port"},
      {"ftp://h", "!FullUrl must start with http:// or https://"},
      {"http://h/a b", "!FullUrl contains a character a URL cannot carry"},
      {"http://[::1", "!FullUrl has an unterminated IPv6 literal"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http:///x", "!FullUrl has no usable host"},
      {"", "!FullUrl is empty"},
  };
  for (const auto& [in, want] : cases) {
    string out, msg;
    int rc = tpfsc_norm_base(in, &out, &msg);
    if (want[0] == '!') {
      EXPECT_EQ(rc, -1) << in;
      EXPECT_EQ(msg, want + 1);
    } else {
      EXPECT_EQ(rc, 0) << in << ": " << msg;
      EXPECT_EQ(out, want);
    }
  }
}

TEST(TpfscUtil, PathNormAndEncoding) {
  string out;
  EXPECT_EQ(tpfsc_path_norm("//a///b/", &out), 0);
  EXPECT_EQ(out, "/a/b");
  EXPECT_EQ(tpfsc_path_norm(nullptr, &out), 0);
  EXPECT_EQ(out, "");
  // A parent step is refused, not resolved to "b".
  EXPECT_EQ(tpfsc_path_norm("a/../b", &out), -1);
  EXPECT_EQ(tpfsc_path_norm(("/" + string(1025, 'x')).c_str(), &out), -1);
  // C0 AF is an overlong UTF-8 form of '/', so it must not pass as an ordinary name.
  EXPECT_EQ(tpfsc_path_norm("a/\xC0\xAF", &out), -1);
  string enc;
  // The path encoder leaves '/' as the separator, while quorvane_percent_encode below treats its
  // input as one component and turns '/' into %2F. The latter's result is freed by the caller.
  tpfsc_add_enc_path(enc, "/My Films/2020");
  EXPECT_EQ(enc, "/My%20Films/2020");
  char* p = quorvane_percent_encode("a~b c/é");
  EXPECT_STREQ(p, "a~b%20c%2F%C3%A9");
  free(p);
}

TEST(TpfscUtil, NameRules) {
  EXPECT_TRUE(tpfsc_name_ok_sv("a.mkv"));
  EXPECT_TRUE(tpfsc_name_ok_sv("\xC3\xA9t\xC3\xA9"));
  // The last three are malformed UTF-8: a surrogate (U+D800), a value past U+10FFFF, and an
  // overlong 'A'.
  for (const char* bad : {"", ".", "..", "a/b", "a\x7f", "a\tb", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC1\x81"})
    EXPECT_FALSE(tpfsc_name_ok_sv(bad)) << bad;
  EXPECT_FALSE(tpfsc_name_ok_sv(string(1025, 'a')));
}

TEST(TpfscUtil, OriginsAndRedaction) {
  EXPECT_TRUE(tpfsc_same_origin("http://H/a", "http://h:80/b"));
  EXPECT_FALSE(tpfsc_same_origin("http://h/a", "http://h:81/b"));
  EXPECT_FALSE(tpfsc_same_origin("http://h/a", "https://h/b"));
  // An upgrade means http to https on the same host, and the port may change; a URL that is https
  // already does not count.
  EXPECT_TRUE(tpfsc_is_https_upgrade("http://h/", "https://H:8443/x"));
  EXPECT_FALSE(tpfsc_is_https_upgrade("https://h/", "https://h/"));
  EXPECT_TRUE(tpfsc_url_is_http("HTTPS://h"));
  EXPECT_FALSE(tpfsc_url_is_http("http://:80/"));
  EXPECT_FALSE(tpfsc_url_is_https("http://h"));
  char out[512];
  // Credentials and fragment are removed, and the token query is replaced as a whole. The query of
  // format, limit and cursor in the next case stays readable.
  tpfsc_redact("http://u:p@h/a?token=1#frag", out, sizeof out);
  EXPECT_STREQ(out, "http://h/a?<redacted>");
  tpfsc_redact("http://h/a/?format=json&limit=1000&cursor=x#f", out, sizeof out);
  EXPECT_STREQ(out, "http://h/a/?format=json&limit=1000&cursor=x");
  tpfsc_redact("http://h/abcdef", out, 10);
  EXPECT_STREQ(out, "http://h/");
  string m = "GET x: secret1234 and secret1234";
  tpfsc_scrub(m, "secret1234");
  EXPECT_EQ(m, "GET x: *** and ***");
  // A three-character key is left in place, unlike the ten-character one above.
  m = "abc";
  tpfsc_scrub(m, "abc");
  EXPECT_EQ(m, "abc");
}

// Two to four numeric parts are accepted, with outer spaces and quotes removed and leading zeros
// dropped, so 01.2 reads as 1.2.
TEST(TpfscUtil, Versions) {
  const std::pair<const char*, const char*> cases[] = {
      {" \"1.2.3\" ", "1.2.3"}, {"1.2.3.4", "1.2.3.4"}, {"01.2", "1.2"}, {"1", nullptr},
      {"1.2.3.4.5", nullptr},   {"1..2", nullptr},      {"1.2a", nullptr}, {"1.", nullptr},
  };
  for (const auto& [in, want] : cases) {
    int64_t v[4];
    char t[64];
    int rc = tpfsc_parse_version(in, strlen(in), v, t, sizeof t);
    if (want) {
      EXPECT_EQ(rc, 0) << in;
      EXPECT_STREQ(t, want);
    } else {
      EXPECT_EQ(rc, -1) << in;
    }
  }
  const std::pair<const char*, int> ok[] = {{"1.1.0.0", 1}, {"1.1.1", 1}, {"1.2", 1}, {"2.0", 1},
                                            {"1.1", 0},     {"1.1.0", 0}, {"1.0.9.9", 0}};
  for (const auto& [in, want] : ok) {
    int64_t v[4];
    char t[64];
    ASSERT_EQ(tpfsc_parse_version(in, strlen(in), v, t, sizeof t), 0);
    EXPECT_EQ(tpfsc_version_ok(v), want) << in;
  }
}

TEST(TpfscUtil, IdsAndJson) {
  // Fixed numbers pin the hash itself; the tpfsc_legacy_pq checks further down compare it with its
  // own output and would not notice a changed algorithm.
  EXPECT_EQ(tpfsc_stable_hash("", 0), 371857150);
  EXPECT_EQ(tpfsc_stable_hash("abc", 3), 1099313834);
  // The two-lane FNV variant: folder key, a zero byte, the path inside.
  uint64_t h = 0x0927dc8a91f27a5bull;
  // The explicit length 3 keeps the zero byte, where a plain literal would end at F. The separator
  // keeps folder "F" with path "ab" apart from folder "Fa" with path "b".
  for (unsigned char c : string("F\0a", 3)) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  EXPECT_EQ(tpfsc_item_id("F", "a"), h);
  // Legacy escaping: unreserved escapes decode, others stay, the rest is encoded.
  EXPECT_EQ(tpfsc_legacy_pq("/My%20Films/a%41 b"), tpfsc_stable_hash("/My%20Films/aA%20b", 18));
  // The backslash becomes '/' and everything from '#' on is cut, which leaves two bytes to hash.
  EXPECT_EQ(tpfsc_legacy_pq("\\x#tail"), tpfsc_stable_hash("/x", 2));
  string j;
  // '/' and the two UTF-8 bytes pass through unchanged; quotes, backslashes and control characters
  // are escaped.
  tpfsc_json_str(j, string("a\"\\/\t\n\r\x01\xC3\xA9", 10));
  EXPECT_EQ(j, "\"a\\\"\\\\/\\t\\n\\r\\u0001\xC3\xA9\"");
  char g[37];
  tpfsc_guid(g);
  EXPECT_EQ(strlen(g), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit, which
  // is 8, 9, a or b for a random id.
  EXPECT_EQ(g[14], '4');
  EXPECT_TRUE(strchr("89ab", g[19]));
  tpfsc_buf b;
  EXPECT_EQ(tpfsc_buf_addf(&b, "%d-%s", 7, "x"), 0);
  // Text that does not fit is refused whole: the earlier "7-x" stays and the capacity remains 128.
  EXPECT_EQ(tpfsc_buf_addf(&b, "%s", string(300, 'y').c_str()), -1);
  EXPECT_STREQ(b.data, "7-x");
  EXPECT_EQ(b.cap, 128u);
  tpfsc_buf_free(&b);
}

}  // namespace
