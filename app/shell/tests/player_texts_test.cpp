/*
 * Checks the texts a player shows: times, speeds, the badges of the top bar, the mute symbol and
 * the message for a failed open. The functions take plain values and return text or a small model,
 * so the tests compare exact strings, including the signs × and ° and the curly quotes. The top
 * bar test starts from one plain set of inputs and changes copies of it, so that every extra badge
 * can be traced to a changed field.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "player_texts.h"

using namespace tpshell;

TEST(PlayerTexts, TimeText) {
  struct Case {
    // Seconds are cut, not rounded, so 59.9 stays "00:59", and the hours part appears from 3600
    // on. Negative zero counts as zero, while negative, NaN and infinite values give dashes.
    double s;
    const char *text;
  } cases[] = {{0, "00:00"},        {-0.0, "00:00"},       {59.9, "00:59"},
               {3599, "59:59"},     {3600, "1:00:00"},     {36000, "10:00:00"},
               {-1, "--:--"},       {std::nan(""), "--:--"}, {std::numeric_limits<double>::infinity(), "--:--"},
               {1e300, "2562047788015215:30:07"}};
  // The value 1e300 is limited to the largest 64-bit integer, 9223372036854775807 seconds. That is
  // 2562047788015215 hours with 1807 seconds left over, hence 30:07.
  for (const auto &c : cases) EXPECT_EQ(timeText(c.s), c.text) << c.s;
}

TEST(PlayerTexts, OneRateFormatForEverySpeed) {
  // Must stay in the order of `rateSteps()`, as the two are compared index by index.
  const char *expected[] = {"0.25×", "0.5×", "0.75×", "1×", "1.25×", "1.5×", "1.75×", "2×", "3×", "4×"};
  ASSERT_EQ(rateSteps().size(), 10u);
  for (size_t i = 0; i < rateSteps().size(); i++) EXPECT_EQ(rateText(rateSteps()[i]), expected[i]);
  // A comma locale must not change the text.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    // Reached only where this locale is installed, since `setlocale` returns null otherwise. Its
    // decimal separator would turn the text into "1,25×".
    EXPECT_EQ(rateText(1.25), "1.25×");
    // The locale belongs to the whole process, so it is put back before other tests run.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(PlayerTexts, TopBarShowsOnlyWhatDiffers) {
  TopBarInputs plain;
  plain.title = "clip.mkv";
  plain.presented = 42;
  TopBarModel m = topBar(plain);
  EXPECT_EQ(m.title, "clip.mkv");
  EXPECT_FALSE(m.hdr);
  // These two badges are present even when everything is at its default; the second is the
  // `presented` count with an "f".
  EXPECT_EQ(m.trailing, (std::vector<BadgeSpec>{{"SW", Tint::secondary}, {"42f", Tint::secondary}}));

  TopBarInputs all = plain;
  all.hdrLabel = "HDR10";
  all.loopLabel = "Loop Current";
  all.loopAB = true;
  all.presentation.rotation = 90;
  all.presentation.flipX = true;
  all.presentation.stretch = VideoPresentation::Stretch::aspect16x9;
  all.presentation.hdrDisabled = true;
  // Given in seconds but shown in milliseconds, so -0.1 becomes "SUB -100ms".
  all.subtitleDelay = -0.1;
  all.rate = 1.25;
  all.muted = true;
  all.dropped = 3;
  m = topBar(all);
  EXPECT_EQ(m.hdr, (BadgeSpec{"HDR10", Tint::accent}));
  // The order is part of the check: the badges for changed settings come before the two standing
  // ones, and the dropped count comes last. The loop label is put in capitals here, not by the
  // caller.
  std::vector<BadgeSpec> want = {{"LOOP CURRENT", Tint::accent}, {"A-B", Tint::accent},
                                 {"90° · flip H", Tint::accent}, {"16:9", Tint::accent},
                                 {"SUB -100ms", Tint::accent},   {"SDR", Tint::orange},
                                 {"1.25×", Tint::accent},        {"MUTE", Tint::orange},
                                 {"SW", Tint::secondary},        {"42f", Tint::secondary},
                                 {"3d", Tint::orange}};
  EXPECT_EQ(m.trailing, want);

  struct Case {
    double rate, delay;
    // Two badges are the base, so 3 means one was added. A rate off by 0.0005 or a delay of 0.0005
    // is too small to show, whereas a rate of 1.002 does show.
    size_t badges;
  } thresholds[] = {{1.0005, 0.0005, 2}, {1.002, 0, 3}, {1, 0.25, 3}};
  for (const auto &c : thresholds) {
    TopBarInputs in = plain;
    in.rate = c.rate;
    in.subtitleDelay = c.delay;
    EXPECT_EQ(topBar(in).trailing.size(), c.badges) << c.rate << " " << c.delay;
  }
  TopBarInputs r = plain;
  r.rate = 1.002;
  // The badge threshold is finer than the text: 1.002 earns a badge, but its rate is rounded to
  // "1×".
  EXPECT_EQ(topBar(r).trailing[0].text, "1×");
  EXPECT_EQ(subtitleDelayText(0.25), "SUB +250ms");
}

TEST(PlayerTexts, MuteSymbolAndSeekRange) {
  EXPECT_STREQ(muteSymbol(true, 0.8), "speaker.slash.fill");
  // A volume of zero gives the same symbol as muting, and muting wins over whatever volume is set.
  EXPECT_STREQ(muteSymbol(false, 0), "speaker.slash.fill");
  EXPECT_STREQ(muteSymbol(false, 0.5), "speaker.wave.2.fill");
  // A length of zero becomes 1, so the range has some extent before a duration is known.
  EXPECT_EQ(seekRange(0), 1);
  EXPECT_EQ(seekRange(120.5), 120.5);
}

// A failed open names the file (never the whole path or URL, nor a URL's query) and says
// why in words; an unknown reason still says which file.
TEST(PlayerTexts, OpenFailureSaysWhichFileAndWhy) {
  struct Case {
    // The wording of the reason selects the message, not the number: five cases share -2 and get
    // different texts.
    const char *target, *reason, *text;
  } cases[] = {
      {"/films/notes.mp4", "open failed (-2): avformat_open_input: Invalid data found when processing input",
       "\u201Cnotes.mp4\u201D could not be played: it is not a media file the player can read, or it is damaged."},
      {"/films/gone.mkv", "open failed (-2): avformat_open_input: No such file or directory",
       "\u201Cgone.mkv\u201D could not be played: the file does not exist."},
      {"/dev/zero", "open failed (-2): not a media file", "\u201Czero\u201D could not be played: it is not a media file."},
      {"http://127.0.0.1:9/show/ep1.mkv?token=secret", "open failed (-2): avformat_open_input: Connection refused",
       "\u201Cep1.mkv\u201D could not be played: the server refused the connection."},
      {"smb://nas/share/", "open failed (-2): avformat_open_input: Operation timed out",
       "\u201Cshare\u201D could not be played: the server did not answer in time."},
      {"/films/odd.mp4", "open failed (-7): something new",
       "\u201Codd.mp4\u201D could not be played: the player could not open it."},
  };
  for (const Case &c : cases) EXPECT_EQ(openFailureText(c.target, c.reason), c.text) << c.target;
}
