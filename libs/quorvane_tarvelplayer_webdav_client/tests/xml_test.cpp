// The hardened XML pull parser: events, encodings, references and its refusals.
#include <gtest/gtest.h>

#include <string>

#include "tpwd_internal.h"

using std::string;

namespace {

// Events as text: "<a>" start, "</a>" end, "[text]" text; an error ends with "!message".
string events(const string& doc, uint32_t* bad = nullptr) {
  tpwd_xml x;
  string out;
  // Some documents, such as those with a UTF-16 mark, already fail here. The parser is freed on
  // this path too, and bad is left untouched.
  if (tpwd_xml_init(&x, doc.data(), doc.size()) == TPWD_XML_ERROR) {
    out = string("!") + x.error;
    tpwd_xml_free(&x);
    return out;
  }
  // The bound keeps a parser that never reports the end from hanging the test.
  for (int guard = 0; guard < 10000; guard++) {
    int ev = tpwd_xml_next(&x);
    // Name and text are read by pointer and length, so nothing here relies on a terminator.
    if (ev == TPWD_XML_START) out += "<" + string(x.name, x.name_len) + ">";
    else if (ev == TPWD_XML_END) out += "</" + string(x.name, x.name_len) + ">";
    else if (ev == TPWD_XML_TEXT) out += "[" + string(x.text.data, size_t(x.text.len)) + "]";
    else if (ev == TPWD_XML_EOF) break;
    else {
      out += string("!") + x.error;
      EXPECT_EQ(tpwd_xml_next(&x), TPWD_XML_ERROR);  // errors stick
      break;
    }
  }
  // The count has to be read before the parser is freed.
  if (bad) *bad = x.bad_utf8;
  tpwd_xml_free(&x);
  return out;
}

// In the accepted rows, text made only of whitespace yields no event, but " b " keeps its spaces.
// A name loses everything up to its last colon, so "x:y:z" reports "z". An empty element gives
// both a start and an end, a comment splits text into two runs, and attributes are checked without
// producing events.
TEST(WebdavXml, EventTable) {
  struct Row {
    // Held as a string so that a document can contain NUL: the row for a NUL in text passes its
    // length, 10, explicitly. Rows built from a plain literal end at their first NUL, so the first
    // UTF-16 row is just FF FE and "<", and the byte order mark alone must trigger the refusal.
    string doc;
    // Events delivered before a refusal stay in the text, so a row fixes both how far parsing got
    // and the message. For a bad reference the offset is the start of the text run, not of the
    // "&": "<a>x&;y</a>" reports byte 3, where "x" stands.
    string want;
  } rows[] = {
      {"<a> b </a>", "<a>[ b ]</a>"},
      {"<D:a xmlns:D=\"DAV:\">\n  <D:b/>\n</D:a>", "<a><b></b></a>"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", "<a></a>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>", "<a>[caf\xC3\xA9]</a>"},
      {"<?xml version='1.0' encoding = 'Latin1' ?><a x='\xE9'>\xFF</a>", "<a>[\xC3\xBF]</a>"},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>x</a>", "<a>[x]</a>"},
      {"<?xml-stylesheet href=\"x\"?><a/>", "<a></a>"},
      {"<a>&#65;&#x42;&amp;&lt;&gt;&quot;&apos;</a>", "<a>[AB&<>\"']</a>"},
      {"<a>&#x1F3AC;</a>", "<a>[\xF0\x9F\x8E\xAC]</a>"},
      {"<a><![CDATA[x&y]]></a>", "<a>[x&y]</a>"},
      {"<a><![CDATA[]]></a>", "<a></a>"},
      {"<a>x<!-- c -->y<?pi z?></a>", "<a>[x][y]</a>"},
      {"<a x=\"1\" y = '2' z='>'>t</a >", "<a>[t]</a>"},
      {"<!-- lead --><a/><!-- tail -->\n", "<a></a>"},
      {"<a>\r\n</a>", "<a></a>"},
      {"<x:y:z/>", "<z></z>"},
      // refusals
      {"\xFF\xFE<\0a\0/\0>\0", "!UTF-16 documents are not supported at byte 0"},
      {"\xFE\xFF\0<", "!UTF-16 documents are not supported at byte 0"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
       "!unsupported encoding (UTF-8, US-ASCII and ISO-8859-1 only) at byte 0"},
      {"<?xml version=\"1.0\" encoding=utf-8?><a/>", "!malformed encoding declaration at byte 29"},
      {"<?xml version=\"1.0\"", "!unterminated XML declaration at byte 0"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "!DTD or markup declaration rejected (XXE guard) at byte 0"},
      {"<a><!ENTITY x \"y\"></a>", "<a>!DTD or markup declaration rejected (XXE guard) at byte 3"},
      {"<a>&#X42;</a>", "<a>!bad character reference at byte 3"},
      {"<a>&#0;</a>", "<a>!character reference is not an XML Char at byte 3"},
      {"<a>&#xFFFE;</a>", "<a>!character reference is not an XML Char at byte 3"},
      {"<a>&#x110000;</a>", "<a>!character reference out of range at byte 3"},
      {"<a>&#;</a>", "<a>!undefined entity (DTDs are not allowed) at byte 3"},
      {"<a>&#x;</a>", "<a>!empty character reference at byte 3"},
      {"<a>&nbsp;</a>", "<a>!undefined entity (DTDs are not allowed) at byte 3"},
      {"<a>&amp</a>", "<a>!unterminated entity reference at byte 3"},
      {"<a>&#00000000000000065;</a>", "<a>!unterminated entity reference at byte 3"},
      {"<a>x&;y</a>", "<a>!undefined entity (DTDs are not allowed) at byte 3"},
      {string("<a>x\0y</a>", 10), "<a>!NUL byte in text at byte 3"},
      {"<a/><b/>", "<a></a>!second root element at byte 4"},
      {"<a></b>", "<a>!mismatched end tag at byte 3"},
      {"</a>", "!end tag without start tag at byte 0"},
      {"<a x=\"1\"y=\"2\">", "!missing whitespace before attribute at byte 8"},
      {"<a x=\"<\"/>", "!'<' or NUL in attribute value at byte 6"},
      {"<a x/>", "!attribute without '=' at byte 4"},
      {"<a x=1/>", "!unquoted attribute at byte 5"},
      {"<a x=\"1/>", "!unterminated attribute value at byte 9"},
      {"<a /x>", "!bad empty-element tag at byte 3"},
      {"<a", "!unterminated start tag at byte 2"},
      {"<1a/>", "!bad element name at byte 1"},
      {"<a></1>", "<a>!bad end tag name at byte 5"},
      {"<a></a", "<a>!unterminated end tag at byte 6"},
      {"<a>", "<a>!unexpected end of document at byte 3"},
      {"", "!no root element at byte 0"},
      {"  \n", "!no root element at byte 3"},
      {"x<a/>", "!text outside the root element at byte 0"},
      {"<![CDATA[x]]><a/>", "!CDATA outside the root element at byte 0"},
      {"<a><![CDATA[x</a>", "<a>!unterminated CDATA section at byte 3"},
      {"<a><!-- x</a>", "<a>!unterminated comment at byte 3"},
      {"<a><?pi </a>", "<a>!unterminated processing instruction at byte 3"},
  };
  for (const Row& r : rows) EXPECT_EQ(events(r.doc), r.want) << r.doc;
}

TEST(WebdavXml, Limits) {
  // Exactly 64 open elements must pass.
  string deep;
  for (int i = 0; i < 64; i++) deep += "<e>";
  for (int i = 0; i < 64; i++) deep += "</e>";
  EXPECT_EQ(events(deep).find('!'), string::npos);
  // The extra root makes the innermost element the 65th. The root tag takes 3 bytes and 63 "<e>"
  // tags take 189, so the refused tag starts at byte 192.
  string deeper = "<r>" + deep + "</r>";
  EXPECT_NE(events(deeper).find("!nesting too deep at byte 192"), string::npos);

  // 256 bytes is the longest name accepted, for elements as for attributes. The offset is that of
  // the name, so it is 1 after "<" and 3 after "<a ".
  string name(256, 'n');
  EXPECT_EQ(events("<" + name + "/>"), "<" + name + "></" + name + ">");
  EXPECT_EQ(events("<" + name + "n/>"), "!bad element name at byte 1");
  EXPECT_EQ(events("<a " + name + "x='1'/>"), "!bad attribute name at byte 3");

  string big(TPWD_XML_MAX_TEXT, 'x');
  // The 9 extra characters are "<a>[" and "]</a>", so the whole run came back as one event.
  EXPECT_EQ(events("<a>" + big + "</a>").size(), big.size() + 9);
  // One byte over the limit refuses the run, and no part of it is delivered as text.
  EXPECT_EQ(events("<a>" + big + "y</a>"), "<a>!text run too long at byte 3");
  // References that grow the text past the limit count too.
  string amps;
  // Each reference adds one decoded byte, so together with the plain text the run ends
  // TPWD_XML_MAX_TEXT / 5 - 9 bytes over the limit.
  for (uint64_t i = 0; i < TPWD_XML_MAX_TEXT / 5 + 1; i++) amps += "&amp;";
  EXPECT_EQ(events("<a>" + string(TPWD_XML_MAX_TEXT - 10, 'x') + amps + "</a>"), "<a>!text run too long at byte 3");
}

TEST(WebdavXml, InvalidUtf8BecomesReplacementAndIsCounted) {
  uint32_t bad = 0;
  EXPECT_EQ(events("<a>x\xFFy</a>", &bad), "<a>[x\xEF\xBF\xBDy]</a>");
  EXPECT_EQ(bad, 1u);
  // The count covers the whole document, not one run: two bytes are replaced in the outer text and
  // two in the inner, giving 4.
  EXPECT_EQ(events("<a>\xC0\x80<b>\xE2\x82</b></a>", &bad),
            "<a>[\xEF\xBF\xBD\xEF\xBF\xBD]<b>[\xEF\xBF\xBD\xEF\xBF\xBD]</b></a>");
  EXPECT_EQ(bad, 4u);
  // A sequence that straddles the copy chunks of a long run stays intact.
  string run = string(65535, 'x') + "\xC3\xA9" + string(70000, 'y');
  // With 65535 letters in front, C3 is the run's 65536th byte and A9 the next, so a 64 KiB
  // boundary falls between them. A count of 0 shows that neither half was taken for a broken
  // sequence.
  string got = events("<a>" + run + "</a>", &bad);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(got, "<a>[" + run + "]</a>");
}

}  // namespace
