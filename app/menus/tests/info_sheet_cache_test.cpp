#include <gtest/gtest.h>

#include "info_sheet_cache.h"

using namespace tpmenus;

namespace {

struct Counts {
  int media = 0, config = 0, codecs = 0;
};

InfoSources sources(Counts &c) {
  InfoSources s;
  s.mediaInfo = [&c] {
    c.media++;
    MediaInfoInputs in;
    in.title = "clip " + std::to_string(c.media);
    return in;
  };
  s.configJSON = [&c] {
    c.config++;
    return std::string("{}");
  };
  s.codecSupport = [&c](const std::string &) {
    c.codecs++;
    return 1;
  };
  return s;
}

}  // namespace

// Redraws during playback read nothing; only a new media, a change of software decoding or
// a new opening of the sheet reads again.
TEST(InfoSheetCache, HardwareReadsOncePerMediaAndOpening) {
  Counts c;
  InfoSheetCache cache(sources(c));
  auto first = cache.hardware("/a.mp4", false);
  int perRead = c.codecs;
  EXPECT_GT(perRead, 0);
  EXPECT_EQ(c.config, 1);
  for (int i = 0; i < 50; i++) EXPECT_EQ(cache.hardware("/a.mp4", false), first);
  EXPECT_EQ(c.codecs, perRead);
  EXPECT_EQ(c.config, 1);

  cache.hardware("/a.mp4", true);
  EXPECT_EQ(c.codecs, 2 * perRead);
  cache.hardware("/b.mp4", true);
  EXPECT_EQ(c.codecs, 3 * perRead);
  EXPECT_EQ(c.config, 1);
  cache.sheetOpened();
  cache.hardware("/b.mp4", true);
  EXPECT_EQ(c.config, 2);
  EXPECT_EQ(c.codecs, 3 * perRead);
}

TEST(InfoSheetCache, MediaInfoAtMostOnceASecond) {
  Counts c;
  InfoSheetCache cache(sources(c));
  auto a = cache.media(10.0);
  EXPECT_EQ(cache.media(10.5), a);
  EXPECT_EQ(cache.media(10.99), a);
  EXPECT_EQ(c.media, 1);
  EXPECT_NE(cache.media(11.0), a);
  EXPECT_EQ(c.media, 2);
  cache.media(5.0);  // a clock going back reads again rather than freezing
  EXPECT_EQ(c.media, 3);
}
