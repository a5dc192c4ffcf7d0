/*
 * Feeds small texts to the XML reader and to the string builder's escapers and compares the exact
 * results. A helper drains the reader into a list of tagged strings, so a test can check order,
 * content and the point of failure at once. Refusals on opening and errors during reading are kept
 * apart, since they come from different calls. The limits on size, depth and piece length are
 * tested right at their edges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"

using namespace tpdmc;

namespace {

// Reads the whole text; events as "S:name", "E:name", "T:text"; "ERR" ends.
std::vector<std::string> events(const std::string& text, std::string* open_err = nullptr) {
  char err[128] = "";
  xml* r = xml_open(text.data(), text.size(), err, sizeof err);
  std::vector<std::string> out;
  if (!r) {
    if (open_err) *open_err = err;
    out.push_back("OPEN:" + std::string(err));
    return out;
  }
  const char* s;
  size_t n;
  // The bound ends the loop even if the reader should never report an end or an error.
  for (int i = 0; i < 10000; ++i) {
    int ev = xml_next(r, &s, &n);
    if (ev == XML_END) break;
    if (ev == XML_ERR) {
      out.push_back("ERR");
      break;
    }
    std::string v(s, n);
    out.push_back((ev == XML_START ? "S:" : ev == XML_ENDTAG ? "E:" : "T:") + v);
  }
  xml_close(r);
  return out;
}

// Event 0 is the start of a, so event 1 is the text or the error. The refused numbers are control
// characters, a surrogate (D800) and a value just past Unicode's last code point, 10FFFF.
TEST(DlnaXml, References) {
  struct Case {
    const char* text;
    const char* want;  // text event, or nullptr for an error
  } cases[] = {
      {"<a>&#65;&#x42;&lt;&gt;&amp;&quot;&apos;</a>", "AB<>&\"'"},
      {"<a>x&#9;y</a>", "x\ty"},
      {"<a>\xC3\xA9</a>", "\xC3\xA9"},
      {"<a>&#x20AC;</a>", "\xE2\x82\xAC"},
      {"<a>&#0;</a>", nullptr},
      {"<a>&#xD800;</a>", nullptr},
      {"<a>&#1;</a>", nullptr},
      {"<a>&foo;</a>", nullptr},
      {"<a>&amp no semicolon here</a>", nullptr},
      {"<a>&#x110000;</a>", nullptr},
  };
  for (const auto& c : cases) {
    auto ev = events(c.text);
    ASSERT_GE(ev.size(), 2u) << c.text;
    if (c.want) EXPECT_EQ(ev[1], std::string("T:") + c.want) << c.text;
    else EXPECT_EQ(ev[1], "ERR") << c.text;
  }
}

TEST(DlnaXml, OpenRefusals) {
  std::string err;
  // 262145 is one byte more than the limit of 256 * 1024.
  std::string big(262145, 'x');
  events(big, &err);
  EXPECT_EQ(err, "xml over 262144 bytes");
  events("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><x/>", &err);
  EXPECT_EQ(err, "DOCTYPE not allowed");
  events("<?xml version=\"1.0\"?><!ENTITY a \"b\"><x/>", &err);
  EXPECT_EQ(err, "ENTITY not allowed");
  // The length is given because a plain C string would end at the NUL: 3 + 1 + 4 = 8 bytes.
  events(std::string("<a>\0</a>", 8), &err);
  EXPECT_EQ(err, "NUL byte in xml");
  char e[64];
  EXPECT_EQ(xml_open(nullptr, 0, e, sizeof e), nullptr);
  EXPECT_STREQ(e, "empty xml");
  // Only a null pointer is refused as empty; a valid pointer with length 0 opens and ends at once
  // without events.
  EXPECT_TRUE(events("").empty());
}

// 32 open elements are accepted, even though nothing closes them before the text ends. The 33rd
// turns into the error, so the bad text gives 32 starts and one ERR.
TEST(DlnaXml, DepthLimit) {
  std::string ok, bad;
  for (int i = 0; i < 32; ++i) ok += "<e>";
  bad = ok + "<e>";
  auto a = events(ok);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a.back(), "ERR");
  auto b = events(bad);
  EXPECT_EQ(b.back(), "ERR");
  EXPECT_EQ(b.size(), 33u);
}

TEST(DlnaXml, LongCdataComesInPieces) {
  std::string body(3000, 'c');
  // Pieces hold at most 2047 bytes, so the X is the first byte of the second piece and would show
  // a byte lost or doubled at the cut.
  body[2047] = 'X';
  auto ev = events("<a><![CDATA[" + body + "]]><b/></a>");
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1], "T:" + body.substr(0, 2047));
  EXPECT_EQ(ev[2], "T:" + body.substr(2047));
  EXPECT_EQ(ev[3], "S:b");
  // Long plain text continues the same way.
  std::string t(5000, 't');
  auto pl = events("<a>" + t + "</a>");
  ASSERT_EQ(pl.size(), 5u);
  // Each of the three pieces carries the two characters "T:", hence the 6 taken off.
  EXPECT_EQ(pl[1].size() + pl[2].size() + pl[3].size() - 6, 5000u);
}

TEST(DlnaXml, TagsAndAttributes) {
  char err[64];
  std::string t = "<r><i a='1' b=\"x&amp;y\"/><!-- c --><?pi x?></r>";
  xml* r = xml_open(t.data(), t.size(), err, sizeof err);
  ASSERT_TRUE(r);
  const char* s;
  size_t n;
  EXPECT_EQ(xml_next(r, &s, &n), XML_START);
  EXPECT_EQ(xml_depth(r), 1);
  EXPECT_EQ(xml_next(r, &s, &n), XML_START);
  EXPECT_STREQ(s, "i");
  EXPECT_STREQ(xml_attr(r, "a"), "1");
  EXPECT_STREQ(xml_attr(r, "b"), "x&y");
  EXPECT_EQ(xml_attr(r, "c"), nullptr);
  // A self-closing element does not raise the depth, and no end event follows it: the next event
  // is the end of r, after the comment and the processing instruction are skipped.
  EXPECT_EQ(xml_depth(r), 1);
  EXPECT_EQ(xml_next(r, &s, &n), XML_ENDTAG);
  EXPECT_STREQ(s, "r");
  // Attributes last only until the next event is read.
  EXPECT_EQ(xml_attr(r, "a"), nullptr);
  EXPECT_EQ(xml_next(r, &s, &n), XML_END);
  xml_close(r);

  const std::vector<std::string> keep = {"<i a/>", "<i a=1/>", "<i a=\"" + std::string(600, 'v') + "\"/>",
                                         "<i a=\"<\"/>", "<i", "<!x>", "<a><!-- open", "< a>", "</a x>", "<i /x>"};
  // A refusal on opening would read "OPEN:", so "ERR" shows that the fault was met while reading.
  for (const auto& b : keep) EXPECT_EQ(events(b).back(), "ERR") << b;
}

TEST(DlnaText, Escapers) {
  sb b;
  // XML output drops the control character 01 but keeps the tab.
  sb_xml(&b, "a&b<c>\"d'\x01\te");
  EXPECT_STREQ(sb_str(&b), "a&amp;b&lt;c&gt;&quot;d&apos;\te");
  sb_reset(&b);
  sb_json_str(&b, "q\"\\\b\f\n\r\t\x01");
  EXPECT_STREQ(sb_str(&b), "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\"");
  sb_reset(&b);
  json_str(&b, "\b\f");
  EXPECT_STREQ(sb_str(&b), "\"\\u0008\\u000c\"");
  sb_reset(&b);
  sb_json_str(&b, nullptr);
  EXPECT_STREQ(sb_str(&b), "\"\"");
  sb_reset(&b);
  std::string longs(2000, 'z');
  sb_printf(&b, "<%s>", longs.c_str());
  // 2000 characters plus the two brackets: long output must not be cut.
  EXPECT_EQ(b.len, 2002u);
  EXPECT_EQ(std::string(sb_str(&b)), "<" + longs + ">");
  sb_free(&b);
}

}  // namespace
