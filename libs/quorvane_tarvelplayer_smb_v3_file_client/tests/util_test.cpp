/*
 * Checks the client's helper functions without a server: the growing buffer, error text, hashing,
 * path and pattern rules, text conversion, Base64, addresses and hex. Many tests run a table of
 * inputs and expected results through one function. vpath() and ip() fold a return code and a text
 * into one string, so accepted and refused inputs fit in the same table. Error text is read
 * directly after the failing call, because a later failure replaces it.
 */
#include <gtest/gtest.h>

#include "suite.h"

#include <cstring>
#include <string>
#include <thread>

#include "tp3c_util.h"

namespace {

// With cap 0 a null buffer is passed, which must produce the size error and no write. Returning
// c_str() ends the string at the first NUL and drops the unused filler.
std::string vpath(const char* in, size_t cap = 2048, int* rc_out = nullptr) {
  std::string out(cap, '\0');
  int rc = tp3c_vpath(in, cap ? out.data() : nullptr, cap);
  if (rc_out) *rc_out = rc;
  if (rc) return "ERR " + std::to_string(rc) + ": " + tp3c_error();
  return out.c_str();
}

TEST(TP3C_SUITE(Buf), GrowsTerminatesAndFailsSticky) {
  tp3c_buf b{};
  // Even an empty append has to allocate, so that data can be read as a terminated string
  // afterwards.
  tp3c_buf_put(&b, "", 0);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.cap, 256u);
  // The argument lies above the byte range on purpose: only its low eight bits, the x, may be
  // stored.
  for (int i = 0; i < 1000; ++i) tp3c_buf_byte(&b, 0x100 + 'x');
  EXPECT_EQ(b.len, 1000u);
  EXPECT_EQ(b.data[999], 'x');
  EXPECT_EQ(b.data[1000], 0);
  // 1000 bytes and the terminator need 1001; doubling from 256 first covers that at 1024.
  EXPECT_EQ(b.cap, 1024u);
  std::string big(700, 'y');
  tp3c_buf_printf(&b, "<%s|%d>", big.c_str(), 42);  // longer than the scratch area
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data) + 1000), "<" + big + "|42>");
  // Once failed is set, appends must leave len alone. A caller can therefore chain appends and
  // test the flag once at the end; freeing clears the flag as well.
  b.failed = 1;
  size_t len = b.len;
  tp3c_buf_str(&b, "more");
  tp3c_buf_printf(&b, "%d", 1);
  EXPECT_EQ(b.len, len);
  tp3c_buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len + b.cap + size_t(b.failed), 0u);
}

TEST(TP3C_SUITE(Util), ErrorTextIsPerThreadAndFailReturnsCode) {
  EXPECT_EQ(tp3c_fail(-6, "main %d", 1), -6);
  // Joined before the text is read, so the other thread has certainly set its own error by then.
  std::thread([] { tp3c_set_error("other"); }).join();
  EXPECT_STREQ(tp3c_error(), "main 1");
  std::string big(600, 'z');
  tp3c_set_error("%s", big.c_str());
  // 600 characters are cut to 511, which with the terminator makes 512 bytes.
  EXPECT_EQ(std::strlen(tp3c_error()), 511u);
}

TEST(TP3C_SUITE(Util), Fnv1a64UsesCallerBasis) {
  // With no input the basis comes back unchanged, so one result can serve as the basis for hashing
  // the next piece.
  EXPECT_EQ(tp3c_fnv1a64("x", 0, 77), 77u);
  // The standard offset basis gives the published FNV-1a value of "a".
  EXPECT_EQ(tp3c_fnv1a64("a", 1, 0xcbf29ce484222325ull), 0xaf63dc4c8601ec8cull);
}

TEST(TP3C_SUITE(Vpath), NormalisesAndRefuses) {
  // Both kinds of slash separate, runs of them collapse, and those at either end vanish. A
  // component is judged as a whole: "..x" passes and ".." does not, while "..." is refused for its
  // final dot.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"//\\", ""},
      {"\\a\\\\b/", "a/b"},
      {"dir/..x/x y/-", "dir/..x/x y/-"},
      {"a/...", "ERR -6: name component ends in a dot or a space"},
      {"Caf\xc3\xa9/Name", "Caf\xc3\xa9/Name"},
      {"a/./b", "ERR -6: \".\" is not a valid name component"},
      {"a/../b", "ERR -6: \"..\" is not a valid name component"},
      {"a/b./c", "ERR -6: name component ends in a dot or a space"},
      {"a/b ", "ERR -6: name component ends in a dot or a space"},
      {"a/b\x01", "ERR -6: control byte in a name component"},
      {"a/b\x7f", "ERR -6: control byte in a name component"},
  };
  for (auto& c : cases) EXPECT_EQ(vpath(c.in), c.want) << c.in;
  EXPECT_EQ(vpath(nullptr), "");
  // The size in the message counts the terminator: an empty result needs 1 byte and "abc" needs 4,
  // so a capacity of 3 fails and 4 is enough. Code -9 means a small buffer, -6 a refused name.
  EXPECT_EQ(vpath("", 0), "ERR -9: the name needs 1 bytes");
  EXPECT_EQ(vpath("abc", 3), "ERR -9: the name needs 4 bytes");
  EXPECT_EQ(vpath("abc", 4), "abc");
  EXPECT_EQ(vpath(std::string(256, 'c').c_str()), "ERR -6: name component longer than 255 bytes");
}

TEST(TP3C_SUITE(Vpath), LengthAndDepthLimits) {
  // 2048 bytes of separators reach the component tests; 2049 fail before them.
  std::string seps(2047, '/');
  EXPECT_EQ(vpath((seps + "a").c_str()), "a");
  EXPECT_EQ(vpath((seps + "/.").c_str()), "ERR -6: name longer than 2048 bytes");
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "d/";
  // 64 one-letter components and the 63 slashes between them make 127 bytes; the trailing slash is
  // dropped. The e added next is the 65th component.
  EXPECT_EQ(vpath(deep.c_str()).size(), 127u);
  EXPECT_EQ(vpath((deep + "e").c_str()), "ERR -6: deeper than 64 components");
  // Names of 255 * 3 + 254 + 1 = 1020 bytes and four slashes make exactly 1024. Adding d lengthens
  // only the short last component, so the limit on the whole path is what refuses it.
  std::string c255(255, 'p'), p1024 = c255 + "/" + c255 + "/" + c255 + "/" + c255.substr(1) + "/a";
  ASSERT_EQ(p1024.size(), 1024u);
  EXPECT_EQ(vpath(p1024.c_str()), p1024);
  EXPECT_EQ(vpath((p1024 + "d").c_str()), "ERR -6: path longer than 1024 bytes");
}

TEST(TP3C_SUITE(Pattern), CheckAndGlob) {
  EXPECT_EQ(tp3c_pat_check("*"), 0);
  EXPECT_EQ(tp3c_pat_check("?"), 0);
  EXPECT_EQ(tp3c_pat_check(""), 0);
  // This input breaks two rules, and the message shows that the slash is reported ahead of the
  // control byte.
  EXPECT_EQ(tp3c_pat_check("a/b\x01"), -6);
  EXPECT_STREQ(tp3c_error(), "the pattern is a leaf name only");
  EXPECT_EQ(tp3c_pat_check("a\tb"), -6);
  EXPECT_STREQ(tp3c_error(), "control byte in the pattern");
  EXPECT_EQ(tp3c_pat_check(nullptr), -6);
  EXPECT_STREQ(tp3c_error(), "NULL pattern");
  EXPECT_EQ(tp3c_pat_check(std::string(513, 'a').c_str()), -6);
  EXPECT_STREQ(tp3c_error(), "pattern longer than 512 bytes");

  // Case is ignored, ? takes exactly one character, * takes any number including none, and
  // brackets are ordinary characters. "*ab" on "aab" needs a second try: with an empty star the
  // first a fits but the next does not, so the star must take one.
  struct Case {
    const char *pat, *name;
    int want;
  } cases[] = {
      {"*.MKV", "movie.mkv", 1}, {"a?c", "abc", 1},  {"a?c", "ac", 0},       {"*", "", 1},
      {"[ab]", "[ab]", 1},       {"[ab]", "a", 0},   {"**a**b", "xxaxxb", 1}, {"*ab", "aab", 1},
      {"a*b*c", "abxbc", 1},     {"a*b", "abc", 0},  {"", "", 1},            {"", "x", 0},
  };
  for (auto& c : cases) EXPECT_EQ(tp3c_glob_match(c.pat, c.name), c.want) << c.pat << " " << c.name;
  EXPECT_EQ(tp3c_casecmp("ShARE", "share"), 0);
  // Holds only after case folding, since the code of a lower-case a is above that of a capital B.
  EXPECT_LT(tp3c_casecmp("a", "B"), 0);
  EXPECT_EQ(tp3c_ncasecmp("IPC$x", "ipc$y", 4), 0);
  // The count exceeds both strings, so the comparison has to stop at the terminator of the shorter
  // one and report a difference.
  EXPECT_NE(tp3c_ncasecmp("ab", "abc", 5), 0);
}

TEST(TP3C_SUITE(Text), Utf8ToUtf16le) {
  unsigned char out[16];
  size_t n = 99;
  // Rows of malformed UTF-8: overlong forms, a value above U+10FFFF, an encoded surrogate,
  // sequences cut short, a stray continuation byte and a five-byte form.
  struct Bad {
    const char* in;
  } bad[] = {{"\xc0\xaf"}, {"\xe0\x80\xae"}, {"\xf4\x90\x80\x80"}, {"\xed\xa0\x80"}, {"\xe2\x82"},
             {"\x80"},     {"\xf8\x88\x80\x80\x80"}, {"\xc3"}};
  for (auto& b : bad) EXPECT_EQ(tp3c_utf8_to_utf16le(b.in, out, sizeof out, &n), -1) << b.in;
  ASSERT_EQ(tp3c_utf8_to_utf16le("A\xc3\xa9\xf0\x9f\x98\x80", out, sizeof out, &n), 0);
  // n counts bytes: two single units and one surrogate pair are four units, or eight bytes.
  EXPECT_EQ(n, 8u);
  const unsigned char want[] = {'A', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde};
  EXPECT_EQ(std::memcmp(out, want, 8), 0);
  // Room is checked per unit: the pair needs all four bytes.
  EXPECT_EQ(tp3c_utf8_to_utf16le("A\xf0\x9f\x98\x80", out, 5, &n), -1);
  // Two units fill the four bytes exactly, so no room is asked for a terminator, unlike in the
  // conversion back to UTF-8.
  EXPECT_EQ(tp3c_utf8_to_utf16le("ab", out, 4, &n), 0);
  EXPECT_EQ(tp3c_utf8_to_utf16le("abc", out, 5, &n), -1);
}

TEST(TP3C_SUITE(Text), Utf16leToUtf8) {
  char out[16];
  const unsigned char smile[] = {0x3d, 0xd8, 0x00, 0xde};
  EXPECT_EQ(tp3c_utf16_to_utf8(smile, 4, out, sizeof out), 4);
  EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
  EXPECT_EQ(tp3c_utf16_to_utf8(smile, 4, out, 4), -1);  // no room for the terminator
  EXPECT_EQ(tp3c_utf16_to_utf8(smile, 3, out, sizeof out), -1);
  const unsigned char zero[] = {0, 0}, lone_lo[] = {0x00, 0xdc}, lone_hi[] = {0x3d, 0xd8, 'a', 0};
  // A zero unit would end the C string early. Half a surrogate pair is refused whether it is a low
  // unit alone, a high unit before a letter or a high unit at the end.
  EXPECT_EQ(tp3c_utf16_to_utf8(zero, 2, out, sizeof out), -1);
  EXPECT_EQ(tp3c_utf16_to_utf8(lone_lo, 2, out, sizeof out), -1);
  EXPECT_EQ(tp3c_utf16_to_utf8(lone_hi, 4, out, sizeof out), -1);
  EXPECT_EQ(tp3c_utf16_to_utf8(smile, 2, out, sizeof out), -1);  // high unit at the end
  EXPECT_EQ(tp3c_utf16_to_utf8(smile, 0, out, 1), 0);
}

TEST(TP3C_SUITE(Base64), BothAlphabets) {
  struct Enc {
    const char *in, *want;
  } enc[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (auto& e : enc) {
    // The encoded string belongs to the caller, who releases it with free().
    char* s = tp3c_b64enc(e.in, std::strlen(e.in));
    EXPECT_STREQ(s, e.want);
    std::free(s);
  }
  // The decoder takes both alphabets and does not insist on padding or mind extra. Spaces and line
  // ends are skipped, but a tab is an error, and a failed decode leaves no bytes in the buffer.
  struct Dec {
    const char* in;
    int rc;
    const char* want;
  } dec[] = {{"Zm9v\nYmFy", 0, "foobar"}, {"Zm9v\tYmFy", -1, ""}, {"Zm9v====", 0, "foo"},
             {"-_8", 0, "\xfb\xff"},      {"+/8=", 0, "\xfb\xff"}, {"Zg", 0, "f"},
             {"", 0, ""},                  {"Zm9v*", -1, ""},       {" Z m 9 v\r\n", 0, "foo"}};
  for (auto& d : dec) {
    tp3c_buf b{};
    EXPECT_EQ(tp3c_b64dec(d.in, &b), d.rc) << d.in;
    EXPECT_EQ(std::string(b.data ? reinterpret_cast<char*>(b.data) : "", b.len), d.want) << d.in;
    tp3c_buf_free(&b);
  }
  tp3c_buf b{};
  EXPECT_EQ(tp3c_b64dec(nullptr, &b), -1);
}

std::string ip(const char* text, int* family = nullptr) {
  tp3c_addr a;
  if (tp3c_ip_parse(text, &a)) return "fail";
  if (family) *family = a.family;
  char out[64];
  tp3c_ip_format(&a, out, sizeof out);
  return out;
}

TEST(TP3C_SUITE(Address), ParseAndFormat) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"[fe80::1%en0]", "fe80::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"1.2.3", "fail"},
      {"256.1.1.1", "fail"},
      {"01.002.3.4", "1.2.3.4"},
      {"1.2.3.4.", "fail"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", "fail"},
      {":1::", "fail"},
      {"1::", "1::"},
      {"1:", "fail"},
      {"::", "::"},
      {":::", "fail"},
      {"1::2::3", "fail"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", "fail"},
      {"12345::", "fail"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7", "fail"},
      {"", "fail"},
      {"[]", "fail"},
  };
  for (auto& c : cases) EXPECT_EQ(ip(c.in), c.want) << c.in;
  int fam = 0;
  ip("::ffff:10.1.2.3", &fam);
  EXPECT_EQ(fam, 4);

  tp3c_addr a, b;
  ASSERT_EQ(tp3c_ip_parse("127.9.0.1", &a), 0);
  EXPECT_EQ(tp3c_ip_is_loopback(&a), 1);
  ASSERT_EQ(tp3c_ip_parse("::1", &b), 0);
  EXPECT_EQ(tp3c_ip_is_loopback(&b), 1);
  // Both are loopback addresses, yet they differ in family and so are not equal.
  EXPECT_EQ(tp3c_ip_equal(&a, &b), 0);
  ASSERT_EQ(tp3c_ip_parse("0:0:0:0:0:0:0:1", &a), 0);
  EXPECT_EQ(tp3c_ip_equal(&a, &b), 1);
  EXPECT_EQ(tp3c_ip_parse("x", &a), -1);
  // A failed parse must not leave the earlier address in place; family 0 marks it as unset.
  EXPECT_EQ(a.family, 0);
}

TEST(TP3C_SUITE(Address), CidrAndHex) {
  tp3c_cidr c;
  // The mapped form uses 96 bits before the IPv4 part, so 104 becomes 104 - 96 = 8. A prefix of 95
  // would reach outside that part and is refused below.
  ASSERT_EQ(tp3c_cidr_parse("::ffff:10.0.0.0/104", &c), 0);
  EXPECT_EQ(c.addr.family, 4);
  EXPECT_EQ(c.prefix, 8);
  EXPECT_EQ(tp3c_cidr_parse("10.0.0.1/33", &c), -1);
  EXPECT_EQ(tp3c_cidr_parse("10.0.0.1/", &c), -1);
  EXPECT_EQ(tp3c_cidr_parse("::ffff:10.0.0.0/95", &c), -1);
  // Host bits are cleared while parsing, so the stored address is 10.0.0.0.
  ASSERT_EQ(tp3c_cidr_parse("10.1.2.3/8", &c), 0);
  char out[64];
  tp3c_ip_format(&c.addr, out, sizeof out);
  EXPECT_STREQ(out, "10.0.0.0");
  tp3c_addr a;
  tp3c_ip_parse("10.200.1.1", &a);
  EXPECT_EQ(tp3c_cidr_match(&c, &a), 1);
  tp3c_ip_parse("11.0.0.1", &a);
  EXPECT_EQ(tp3c_cidr_match(&c, &a), 0);
  // Ten bits cover the first byte and the top two bits of the second. 0x80 and 0xbf both begin
  // with 10 and match; 0xc0 begins with 11 and does not.
  ASSERT_EQ(tp3c_cidr_parse("fe80::/10", &c), 0);
  tp3c_ip_parse("febf::1", &a);
  EXPECT_EQ(tp3c_cidr_match(&c, &a), 1);
  tp3c_ip_parse("fec0::1", &a);
  EXPECT_EQ(tp3c_cidr_match(&c, &a), 0);
  ASSERT_EQ(tp3c_cidr_parse("1.2.3.4", &c), 0);
  EXPECT_EQ(c.prefix, 32);

  unsigned char bytes[4];
  size_t n = 9;
  // White space is skipped even between the two digits of one byte: the B and the c on either side
  // of the line break form 0xbc.
  EXPECT_EQ(tp3c_hex_decode("0a B\nc ff", 9, bytes, sizeof bytes, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(bytes[1], 0xbc);
  EXPECT_EQ(tp3c_hex_decode("0a1", 3, bytes, sizeof bytes, &n), -1);
  EXPECT_EQ(tp3c_hex_decode("0g", 2, bytes, sizeof bytes, &n), -1);
  EXPECT_EQ(tp3c_hex_decode("0011223344", 10, bytes, sizeof bytes, &n), -1);
  // Without an output buffer the call only counts: ten digits are five bytes, the same text that
  // did not fit in four above.
  EXPECT_EQ(tp3c_hex_decode("0011223344", 10, nullptr, 0, &n), 0);
  EXPECT_EQ(n, 5u);
  tp3c_buf b{};
  tp3c_hex_encode("\x01\xab", 2, &b);
  EXPECT_STREQ(reinterpret_cast<char*>(b.data), "01ab");
  tp3c_buf_free(&b);
}

}  // namespace
