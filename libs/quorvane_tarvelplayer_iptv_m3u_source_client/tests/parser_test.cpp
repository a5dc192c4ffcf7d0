// The playlist parser over small texts: formats, decoding, EXTINF reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// Runs small playlist texts through the C parser and checks return code, detected format, error
// text, titles, locations and attributes. The parser keeps its latest result in one global,
// g_tpplp, which the accessor calls read by item index. parse() therefore copies a result into a
// Parsed before the next call replaces it. The table test goes through parse(), while the other
// two call the accessors directly, and each test ends with tpplp_clear() so that no result carries
// over.
struct Item {
  std::string location, title;
  std::string attr(const char* k, int i) const {
    const char* v = tpplp_item_attr(i, k);
    return v ? v : "<none>";
  }
};

// Owned copies of one parse result, still valid after a later parse has replaced the global one.
struct Parsed {
  int rc;
  int fmt;
  std::string error;
  std::vector<std::string> locations, titles;
};

Parsed parse(const std::string& text, int format = TPPLP_AUTO) {
  Parsed p;
  p.rc = tpplp_parse(text.data(), text.size(), format);
  p.fmt = tpplp_detected_format();
  p.error = tpplp_last_error();
  // A rejected text is expected to leave no items, so both vectors stay empty and compare equal to
  // the {} in the failing cases.
  for (int i = 0; i < tpplp_item_count(); ++i) {
    p.locations.push_back(tpplp_item_location(i));
    p.titles.push_back(tpplp_item_title(i));
  }
  return p;
}

// Widens ASCII to UTF-16 behind a byte order mark by pairing each character with a zero byte: 'A'
// becomes 41 00 when le is true and 00 41 otherwise. Input beyond ASCII would come out wrong.
std::string utf16(const std::string& ascii, bool le) {
  std::string o = le ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
  for (char c : ascii) {
    if (le) { o += c; o += '\0'; }
    else { o += '\0'; o += c; }
  }
  return o;
}

// One row of the table. format is the requested code, with -1 for detection, and detected is the
// code reported afterwards: 0 M3U, 1 HLS, 2 streaming list, 3 cue, 4 nothing recognised.
struct Case {
  const char* name;
  std::string text;
  int format;
  int rc;
  int detected;
  std::vector<std::string> titles;
  // Left empty, this means "not compared", not "no locations expected".
  std::vector<std::string> locations;
  const char* error;
};

TEST(IptvParser, FormatsAndDecodingTable) {
  const std::string m3u = "#EXTM3U\n#EXTINF:-1,One\nhttp://h/1\n#EXTINF:-1,Two\nhttp://h/2\n";
  // The three 8-bit rows differ in which decoding accepts their bytes. D6 D0 CE C4 are valid GBK
  // pairs. E9 before a line feed is no GBK pair but is é in cp1252. 81 has no cp1252 character
  // either, so it falls through to Latin-1 and becomes C2 81.
  const std::vector<Case> cases = {
      {"plain", m3u, -1, 0, 0, {"One", "Two"}, {"http://h/1", "http://h/2"}, ""},
      {"leading blank lines", "\n\r\n  " + m3u, -1, 0, 0, {"One", "Two"}, {}, ""},
      {"utf8 bom", "\xEF\xBB\xBF" + m3u, -1, 0, 0, {"One", "Two"}, {}, ""},
      {"cr only", "#EXTM3U\r#EXTINF:-1,One\rhttp://h/1\r", -1, 0, 0, {"One"}, {"http://h/1"}, ""},
      {"crlf", "#EXTM3U\r\n#EXTINF:-1,One\r\nhttp://h/1\r\n", -1, 0, 0, {"One"}, {"http://h/1"}, ""},
      {"header with attributes", "#EXTM3U url-tvg=\"x\"\nhttp://h/1\n", -1, 0, 0, {""}, {"http://h/1"}, ""},
      {"lower-case header, forced m3u", "#extm3u\nhttp://h/1\n", 0, 0, 0, {""}, {"http://h/1"}, ""},
      {"lower-case header is not sniffed", "#extm3u\n#EXTINF:-1,A\nhttp://h/1\n", -1, 0, 2, {"http://h/1"}, {}, ""},
      {"utf16le", utf16(m3u, true), -1, 0, 0, {"One", "Two"}, {"http://h/1", "http://h/2"}, ""},
      {"utf16be", utf16(m3u, false), -1, 0, 0, {"One", "Two"}, {}, ""},
      {"utf16le odd length", utf16(m3u, true) + "x", -1, 1, 0, {}, {}, "utf16le fail"},
      {"gbk", "#EXTM3U\n#EXTINF:-1,\xD6\xD0\xCE\xC4\nhttp://h/1\n", -1, 0, 0, {"\xE4\xB8\xAD\xE6\x96\x87"}, {}, ""},
      {"cp1252", "#EXTM3U\n#EXTINF:-1,Caf\xE9\nhttp://h/1\n", -1, 0, 0, {"Caf\xC3\xA9"}, {}, ""},
      {"latin-1", "#EXTM3U\n#EXTINF:-1,x\x81\nhttp://h/1\n", -1, 0, 0, {"x\xC2\x81"}, {}, ""},
      {"hls auto", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n", -1, 3, 1, {}, {},
       "HLS manifest detected; not parsed as playlist items"},
      {"hls forced m3u", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", 0, 3, 1, {}, {},
       "HLS manifest detected; not parsed as playlist items"},
      {"missing header", "hello\n#EXTM3U\nhttp://h/1\n", 0, 3, 0, {}, {}, "Not a valid M3U file. Missing header."},
      {"empty forced m3u", "", 0, 3, 0, {}, {}, "Not a valid M3U file. Missing header."},
      {"nothing recognisable", "<html><body>hi</body></html>", -1, 3, 4, {}, {}, "unknown playlist format"},
      {"streaming list", "News, http://h/news\nhttp://h/bare\nftp only,ftp://h/x\n", -1, 0, 2,
       {"News", "http://h/bare"}, {"http://h/news", "http://h/bare"}, ""},
      {"streaming full-width comma", "\xE6\x96\xB0\xE9\x97\xBB\xEF\xBC\x8Chttp://h/n\n", -1, 0, 2,
       {"\xE6\x96\xB0\xE9\x97\xBB"}, {"http://h/n"}, ""},
      {"cue", "FILE \"disc.flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    TITLE \"Song\"\n    INDEX 01 03:00:00\n",
       -1, 0, 3, {"Intro", "Song"}, {"disc.flac", "disc.flac"}, ""},
      {"bad format code", m3u, 7, 3, 7, {}, {}, "unknown playlist format"},
      {"negative format code", m3u, -2, 3, -2, {}, {}, "unknown playlist format"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message. The checks are EXPECT, so one bad row does not
    // hide the ones after it.
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, c.format);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.fmt, c.detected);
    EXPECT_EQ(p.error, c.error);
    // Compared for failing rows too, which is how they prove that no item was produced.
    EXPECT_EQ(p.titles, c.titles);
    if (!c.locations.empty()) EXPECT_EQ(p.locations, c.locations);
  }
  tpplp_clear();
}

TEST(IptvParser, ExtinfAttributesTitlesAndGroups) {
  const std::string text =
      "#EXTM3U\n"
      "#EXTINF:-1 tvg-id=\"a,b\" tvg-name=Plain group-title=\"News\",Channel, One\n"
      "http://h/1\n"
      "#EXTGRP:Sports\n"
      "#EXTINF:10.5 tvg-logo=\"http://l/x.png\" bare =skip key= ,Two\n"
      "http://h/2\n"
      "#EXTGRP:Kids\n"
      "#EXTINF:-1 GROUP-TITLE=\"Own\",Three\n"
      "http://h/3\n"
      "#EXTGRP:Left\n"
      "http://h/4\n"
      "#EXTINF:-1,Four\n"
      "#EXTVLCOPT:http-user-agent=x\n"
      "http://h/5\n"
      "#EXTINF:-1,dangling\n";
  ASSERT_EQ(tpplp_parse(text.data(), text.size(), TPPLP_AUTO), 0);
  // Five locations give five items. The final EXTINF has no location after it and adds none.
  // ASSERT stops here because the checks below index up to item 4.
  ASSERT_EQ(tpplp_item_count(), 5);
  // The title starts after the last comma and is trimmed, so "Channel, One" gives "One".
  EXPECT_STREQ(tpplp_item_title(0), "One");
  // The comma inside quotes does not end the attributes, and the key is matched without regard to
  // case.
  EXPECT_STREQ(tpplp_item_attr(0, "TVG-ID"), "a,b");
  EXPECT_STREQ(tpplp_item_attr(0, "tvg-name"), "Plain");
  EXPECT_STREQ(tpplp_item_attr(0, "group-title"), "News");
  EXPECT_STREQ(tpplp_item_title(1), "Two");
  EXPECT_STREQ(tpplp_item_attr(1, "tvg-logo"), "http://l/x.png");
  // "key=" followed by a blank is present with an empty value, while "bare", with a blank before
  // its "=", is absent and gives null.
  EXPECT_STREQ(tpplp_item_attr(1, "key"), "");
  EXPECT_EQ(tpplp_item_attr(1, "bare"), nullptr);
  // ".5" is scanned as attribute text, not as a key.
  EXPECT_STREQ(tpplp_item_attr(1, "group-title"), "Sports");
  // The entry's own group wins over the pending "Kids". The size of 1 below shows that the pending
  // one was not added beside it.
  EXPECT_STREQ(tpplp_item_attr(2, "group-title"), "Own");
  EXPECT_EQ(g_tpplp.items[2].attrs.size(), 1u);
  // A bare location does not consume the pending group; the next EXTINF takes it.
  EXPECT_EQ(tpplp_item_attr(3, "group-title"), nullptr);
  EXPECT_STREQ(tpplp_item_title(3), "");
  // The EXTVLCOPT line between this EXTINF and its location does not break the pairing.
  EXPECT_STREQ(tpplp_item_attr(4, "group-title"), "Left");
  EXPECT_STREQ(tpplp_item_location(4), "http://h/5");
  EXPECT_EQ(tpplp_item_location(5), nullptr);
  EXPECT_EQ(tpplp_item_location(-1), nullptr);
  EXPECT_EQ(tpplp_item_attr(0, nullptr), nullptr);
  tpplp_clear();
}

TEST(IptvParser, AttributeLimitAndFailedParseReplacesResult) {
  std::string line = "#EXTINF:-1";
  // Seventy keys, k0 to k69, overrun the attribute limit on purpose.
  for (int i = 0; i < 70; ++i) line += " k" + std::to_string(i) + "=v";
  std::string text = "#EXTM3U\n#EXTGRP:G\n" + line + ",T\nhttp://h/1\n";
  ASSERT_EQ(tpplp_parse(text.data(), text.size(), TPPLP_AUTO), 0);
  EXPECT_EQ(g_tpplp.items[0].attrs.size(), size_t(TPPLP_MAX_ATTRS));
  // With the attribute list full, the pending group "G" is not added either.
  EXPECT_EQ(tpplp_item_attr(0, "group-title"), nullptr);

  // Null text with a nonzero length is an error, and it drops the item of the parse before it.
  EXPECT_EQ(tpplp_parse(nullptr, 5, TPPLP_AUTO), 4);
  EXPECT_STREQ(tpplp_last_error(), "null text");
  EXPECT_EQ(tpplp_item_count(), 0);
  // Null with length zero counts as empty text. A streaming list may be empty, whereas an empty
  // forced M3U fails for want of its header.
  EXPECT_EQ(tpplp_parse(nullptr, 0, TPPLP_STREAMING), 0);
  EXPECT_EQ(tpplp_item_count(), 0);
  EXPECT_STREQ(tpplp_format_name(1), "m3u8-hls");
  EXPECT_STREQ(tpplp_format_name(99), "unknown");
  tpplp_clear();
  // Clearing resets the format to 0, which is also the M3U code, so 0 alone does not prove that an
  // M3U was parsed.
  EXPECT_EQ(tpplp_detected_format(), 0);
}

}  // namespace
