// Title and artist cleaning, the LRC test and the membership placeholder.
#include <gtest/gtest.h>

#include <string>

#include "tpsf.h"

namespace {

TEST(LyricsText, CleanTitle) {
  // A leading number goes only when a space follows it or its separators: "1999 Party" loses it,
  // "12.Song" and "1999" do not. Likewise "feat" and "ft" cut only as whole words, so "Feather"
  // and "Song Left" stay.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"03. Yesterday (Remastered 2009)", "Yesterday"},
      {"7 - Song feat. Other", "Song"},
      {"Song Featuring X", "Song"},
      {"Song ft. X", "Song"},
      {"Song FT", "Song"},
      {"Feather", "Feather"},
      {"Song Left", "Song Left"},
      {"1999", "1999"},
      {"1999 Party", "Party"},
      {"12.Song", "12.Song"},
      {"04 . - x", ". - x"},
      {"04. - Song", "Song"},
      {"Tom & Jerry", "Tom"},
      {"Tom&Jerry", "Tom&Jerry"},
      {"Title: Sub", "Title"},
      {"Name [Live]", "Name"},
      {"(Intro)", ""},
      {"feat. X", ""},
      {"  padded\t ", "padded"},
  };
  for (const Case& c : cases) EXPECT_EQ(tpsf::clean_title(c.in), c.out) << c.in;

  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE4\xB8\xAD";  // 300 bytes of three-byte characters
  // The limit is 255 bytes, here exactly 85 characters of three bytes.
  std::string cut = tpsf::clean_title(wide);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut, wide.substr(0, 255));
  std::string offset = "a" + wide;
  // After the "a", 84 characters reach 1 + 84 * 3 = 253 bytes. One more would end at 256, so it is
  // dropped whole rather than split.
  EXPECT_EQ(tpsf::clean_title(offset).size(), 253u);
}

TEST(LyricsText, CleanArtist) {
  EXPECT_EQ(tpsf::clean_artist("Artist A, Artist B"), "Artist A");
  EXPECT_EQ(tpsf::clean_artist("AC/DC"), "AC");
  EXPECT_EQ(tpsf::clean_artist("unknown artist"), "");
  EXPECT_EQ(tpsf::clean_artist("Band feat. Guest"), "Band");
  // The text before the first separator is kept, even when it is empty.
  EXPECT_EQ(tpsf::clean_artist(",x"), "");
}

TEST(LyricsText, LrcTest) {
  for (const char* yes : {"[00:12.34]Hello", "x\n[01:02:03]y", "[ti:Song Name]", "[ar: Band]", "[1:2.3]"})
    EXPECT_TRUE(tpsf::is_lrc(yes)) << yes;
  // A time tag needs digits on both sides and a fraction, and must close on its own line.
  for (const char* no : {"[00:12]Hello", "plain", "[ti:]", "[ar:AC/DC]", "[00:12.]", "[00:12\n34]", "[:00.1]", "[ti:x"})
    EXPECT_FALSE(tpsf::is_lrc(no)) << no;
}

TEST(LyricsText, MembershipPlaceholder) {
  EXPECT_TRUE(tpsf::is_vip_nag("Get VIP: osdb.LINK/VIP now"));
  EXPECT_TRUE(tpsf::is_vip_nag("OpenSubtitles.org VIP members see no ads"));
  EXPECT_FALSE(tpsf::is_vip_nag("1\n00:00:01,000 --> 00:00:02,000\nHello\n"));
  // A marker that comes after 5000 other bytes does not count.
  EXPECT_FALSE(tpsf::is_vip_nag(std::string(5000, 'x') + "osdb.link/vip"));
}

}  // namespace
