/*
 * Drives PlayerMenuState with a fake host and a clock that moves only when a test advances it, so
 * timing and player reactions are repeatable. Stored settings are put into the host before
 * attach(), which reads them. After that, events go in through the host's snapshot and open hooks,
 * and the results are read from the state's fields or from host.calls, the log of what the player
 * was asked to do. Because that log keeps growing, a test clears it before a step whose calls it
 * wants to see alone.
 */
#include <gtest/gtest.h>

#include "menu_fakes.h"

using namespace tpmenus;
using tpmenus_test::FakeHost;
using tpmenus_test::ManualClock;
using tpmenus_test::stream;

namespace {

// The members are destroyed in reverse order, so the menu goes before the host it is attached to.
// The menu owns the clock; the raw pointer is only for advancing it.
struct MenusState : ::testing::Test {
  ManualClock *clock = nullptr;
  FakeHost host;
  std::unique_ptr<PlayerMenuState> menu;
  void SetUp() override {
    auto c = std::make_unique<ManualClock>();
    // The pointer has to be taken before the move, which leaves c empty.
    clock = c.get();
    menu = std::make_unique<PlayerMenuState>(std::move(c));
  }
  void attach() { menu->attach(&host); }
  // Delivers a snapshot through the hook and leaves host.snap alone. Code that asks the host for
  // the current position sees host.snap, so tests of loop points and A-B toggling set that
  // instead.
  void snapshot(double position, bool playing = true, bool eof = false) {
    PlayerSnapshot s;
    s.position = position;
    s.isPlaying = playing;
    s.eof = eof;
    host.hookSnapshot(s);
  }
};

TEST_F(MenusState, NoticesReplaceAndClear) {
  attach();
  menu->showNotice("");
  EXPECT_FALSE(menu->notice);
  menu->showNotice("one");
  clock->advance(1);
  // An empty text is ignored rather than treated as a clear: "one" stays, and no flash is recorded
  // for it below.
  menu->showNotice("");
  EXPECT_EQ(menu->notice, "one");
  menu->showNotice("two");
  EXPECT_EQ(menu->notice, "two");
  clock->advance(1.5);  // the first one's clear would have run here
  EXPECT_EQ(menu->notice, "two");
  // "two" appeared at 1 s. At 2.5 s it is 1.5 s old and still there; at 3.4 s it is 2.4 s old and
  // gone. Its time counts from its own start, not from the first notice.
  clock->advance(0.9);
  EXPECT_FALSE(menu->notice);
  EXPECT_EQ(host.flashes, (std::vector<std::string>{"one", "two"}));
}

TEST_F(MenusState, TogglesMirrorsAndOpenPolicy) {
  // Both settings must be stored before attach(), because that is when the state mirrors them and
  // passes them to the player.
  host.bools["menu/DisableSubtitleAutoSelectFeature"] = true;
  host.strings["menu/LastAudioLanguage"] = "fre";
  attach();
  EXPECT_TRUE(menu->disableSubtitleAutoSelect);
  EXPECT_FALSE(host.autoSub);
  EXPECT_FALSE(host.preferred);  // remembering is off

  // A name without a field of its own is still stored and flipped, and the return value is the new
  // setting.
  EXPECT_TRUE(menu->togglePersisted("SomethingElse"));
  EXPECT_FALSE(menu->togglePersisted("SomethingElse"));

  host.audio = {stream(1, "audio", "aac", "eng"), stream(2, "audio", "ac3", "ger")};
  host.audioSel = 2;
  // Turning remembering on at once stores the language of the track now playing: track 2 is "ger",
  // which replaces the stored "fre" and becomes the preferred language.
  EXPECT_TRUE(menu->togglePersisted("RememberLastPlaybackAudioTrack"));
  EXPECT_EQ(host.strings["menu/LastAudioLanguage"], "ger");
  EXPECT_EQ(host.preferred, "ger");
  menu->noteSelectedAudioTrack(1);
  EXPECT_EQ(host.preferred, "eng");
  // Turning it off withdraws the preferred language but keeps the stored one. A later track change
  // is then ignored, so "eng" remains.
  EXPECT_FALSE(menu->togglePersisted("RememberLastPlaybackAudioTrack"));
  EXPECT_FALSE(host.preferred);
  menu->noteSelectedAudioTrack(2);
  EXPECT_EQ(host.strings["menu/LastAudioLanguage"], "eng");

  host.titleText = "film.mkv";
  EXPECT_TRUE(menu->togglePersisted("PlaybackInfomationsJSON"));
  EXPECT_EQ(menu->playbackInfoText.substr(0, 8), "film.mkv");
  EXPECT_FALSE(menu->togglePersisted("PlaybackInfomationsJSON"));
  EXPECT_EQ(menu->playbackInfoText, "");

  menu->detach();
  // The stored value is false at this point, so a working toggle would return true. Without a host
  // it returns false and writes nothing.
  EXPECT_FALSE(menu->togglePersisted("PlaybackInfomationsJSON"));
  EXPECT_FALSE(host.bools["menu/PlaybackInfomationsJSON"]);
}

TEST_F(MenusState, OverlayLines) {
  attach();
  host.snap.position = 12.345;
  host.snap.duration = 60;
  host.snap.presented = 300;
  host.snap.dropped = 2;
  // Without a snapshot argument the numbers come from the host's own snapshot. The loop, delay and
  // display lines are missing because those settings are at their defaults.
  menu->refreshPlaybackInfo(std::nullopt);
  EXPECT_EQ(menu->playbackInfoText, "No media open\nPos 12.35 / 60.00 s \u00B7 1\u00D7 \u00B7 300f / 2d");

  host.titleText = "T";
  auto v = stream(0, "video", "h264");
  v.width = 1920;
  v.height = 1080;
  auto a1 = stream(1, "audio", "aac"), a2 = stream(2, "audio", "opus");
  a1.channels = 2, a1.sampleRate = 48000, a2.channels = 6, a2.sampleRate = 44100;
  host.video = {v};
  host.audio = {a1, a2};
  // Selects by stream id, so the audio line describes a2: opus, 6 channels, 44100 Hz.
  host.audioSel = 2;
  host.rateValue = 0.25;
  host.delay = -0.25;
  menu->presentation.stretch = tpshell::VideoPresentation::Stretch::fill;
  menu->loopA = 10;
  menu->loopB = 20;
  menu->loopABEnabled = true;
  PlayerSnapshot s = host.snap;
  // Only the snapshot passed in has hardware frames; host.snap has none set. The hardware label in
  // the video line therefore shows that the argument is used.
  s.hwFrames = 1;
  menu->refreshPlaybackInfo(s);
  EXPECT_EQ(menu->playbackInfoText,
            "T\nVideo: h264 1920\u00D71080 \u00B7 VideoToolbox HW\nAudio: opus 6ch 44100 Hz\n"
            "Pos 12.35 / 60.00 s \u00B7 0.25\u00D7 \u00B7 300f / 2d\nSub delay: -0.25 s\nDisplay: Fill \u00B7 none\n"
            "Loop: Off A-B 10.0-20.0s");

  // Too small to be worth a line, unlike the -0.25 s above. The video and display lines also go
  // away, since there is no video stream and the stretch is uniform again.
  host.delay = 0.0005;
  host.video.clear();
  host.audioSel = 9;  // not among the streams: the first one
  menu->presentation.stretch = tpshell::VideoPresentation::Stretch::uniform;
  menu->loopABEnabled = false;
  menu->loopMode = PlayerLoopMode::shuffling;
  host.rateValue = 1.5;
  menu->refreshPlaybackInfo(std::nullopt);
  EXPECT_EQ(menu->playbackInfoText,
            "T\nAudio: aac 2ch 48000 Hz\nPos 12.35 / 60.00 s \u00B7 1.5\u00D7 \u00B7 300f / 2d\nLoop: Shuffle");

  // Opening rebuilds the text even with the overlay off.
  host.titleText = "Next";
  host.hookOpen();
  EXPECT_EQ(menu->playbackInfoText.substr(0, 5), "Next\n");
}

TEST_F(MenusState, LoopPoints) {
  // The new point is the old one plus delta, or the current position plus delta when there is no
  // old one, and not below 0. So 5 - 0.1 gives 4.9, 0.05 - 0.1 is held at 0, and 3 + 1 gives 4
  // although the position is 50.
  struct Case {
    const char *which;
    std::optional<double> delta, before;
    double position, expect;
  } cases[] = {
      {"A", std::nullopt, std::nullopt, 12.3, 12.3},
      {"B", -0.1, std::nullopt, 5, 4.9},
      {"A", -0.1, 0.05, 5, 0},
      {"a", std::nullopt, std::nullopt, 7, 7},  // anything but "A" is B
      {"B", 1.0, 3.0, 50, 4},
  };
  attach();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.which);
    menu->resetLoopPoints();
    bool isA = std::string(c.which) == "A";
    (isA ? menu->loopA : menu->loopB) = c.before;
    host.snap.position = c.position;
    menu->setLoopPoint(c.which, c.delta);
    // An unset point reads as -1, which no case expects, so a call that sets nothing fails here.
    // The next check makes sure the other point was left alone.
    EXPECT_NEAR((isA ? menu->loopA : menu->loopB).value_or(-1), c.expect, 1e-9);
    EXPECT_FALSE(isA ? menu->loopB : menu->loopA);
  }
  menu->detach();
  menu->setLoopPoint("A", std::nullopt);  // no player: from 0
  EXPECT_EQ(menu->loopA, 0);
}

TEST_F(MenusState, ABRepeat) {
  attach();
  host.snap.position = 10;
  menu->setLoopPoint("A", std::nullopt);
  host.snap.position = 20;
  menu->setLoopPoint("B", std::nullopt);
  // Having both points is enough to switch the repeat on; no toggle is needed.
  EXPECT_TRUE(menu->loopABEnabled);
  EXPECT_FALSE(menu->toggleABLoop());  // off, no seek
  host.snap.position = 15;
  EXPECT_TRUE(menu->toggleABLoop());
  // 15 lies between A and B, so switching on needs no jump. At 25, past B, the same step below
  // seeks back to A at 10.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(menu->toggleABLoop());
  host.snap.position = 25;
  EXPECT_TRUE(menu->toggleABLoop());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"seek 10"}));

  // One seek per 0.35 s, none while paused.
  host.calls.clear();
  // Lets the wait after the last seek run out, so that only the pause can explain the missing
  // seek.
  clock->advance(1);
  snapshot(20.1, false);
  EXPECT_TRUE(host.calls.empty());
  // The six snapshots fall at 0 to 0.25 s and give one seek. The loop ends at 0.3 s; 0.1 s more
  // makes 0.4 s, past the 0.35 s limit, so the next snapshot seeks again.
  for (int i = 0; i < 6; ++i) {
    snapshot(20.1);
    clock->advance(0.05);
  }
  EXPECT_EQ(host.calls.size(), 1u);
  clock->advance(0.1);
  snapshot(20.2);
  EXPECT_EQ(host.calls.size(), 2u);

  // A past B: still on, but no jump, and toggling turns it off.
  host.calls.clear();
  menu->loopA = 25;
  clock->advance(1);
  snapshot(30);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(menu->loopABEnabled);
  EXPECT_FALSE(menu->toggleABLoop());
  EXPECT_FALSE(menu->loopABEnabled);
}

tpshell::BrowseItem item(const std::string &path, bool folder = false) {
  tpshell::BrowseItem b;
  b.path = path;
  b.isFolder = folder;
  return b;
}

TEST_F(MenusState, EndOfFile) {
  attach();
  menu->setLoopMode(PlayerLoopMode::current);
  // The end is reported in every snapshot while the player rests there, but only the first report
  // may act. A snapshot away from the end, such as the one at 1 s below, arms it again.
  for (int i = 0; i < 3; ++i) snapshot(60, false, true);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"seekAndPlay 0"}));
  snapshot(1);
  snapshot(60, false, true);
  EXPECT_EQ(host.calls.size(), 2u);
  host.hookOpen();  // a new open re-arms
  snapshot(60, false, true);
  EXPECT_EQ(host.calls.size(), 3u);

  struct Case {
    PlayerLoopMode mode;
    // When this has no value the network list is used instead, and its files open through "play"
    // rather than "local".
    std::optional<std::vector<tpshell::BrowseItem>> local;
    std::vector<tpshell::BrowseItem> network;
    // The open file is looked up in the list by path. After the last entry comes the first, and an
    // unknown path also starts at the first. Folders are skipped, so with "f" as the only file the
    // next one is "f" itself, which is replayed from 0; a list of folders alone does nothing.
    std::optional<std::string> current;
    std::string expect;  // "" for nothing
  } cases[] = {
      {PlayerLoopMode::playlist, std::vector{item("/a"), item("/b"), item("/c")}, {}, "/c", "local /a"},
      {PlayerLoopMode::playlist, std::vector{item("/a"), item("/b"), item("/c")}, {}, "/a", "local /b"},
      {PlayerLoopMode::playlist, std::vector{item("/a"), item("/b")}, {}, "/zzz", "local /a"},
      {PlayerLoopMode::playlist, std::nullopt, {item("d1", true), item("f"), item("d2", true)}, "f", "seekAndPlay 0"},
      {PlayerLoopMode::playlist, std::nullopt, {item("f"), item("g")}, "f", "play g"},
      {PlayerLoopMode::playlist, std::nullopt, {item("d1", true)}, "f", ""},
      {PlayerLoopMode::off, std::vector{item("/a"), item("/b")}, {}, "/a", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expect);
    host.calls.clear();
    host.local = c.local;
    host.network = c.network;
    host.url = c.current;
    menu->setLoopMode(c.mode);
    // Arms the end-of-file reaction again; without it the end from the previous case would still
    // count as handled.
    snapshot(1);
    snapshot(60, false, true);
    EXPECT_EQ(host.calls, c.expect.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expect});
  }
}

TEST_F(MenusState, ShuffleSequenceAfterLaunch) {
  attach();
  std::vector<tpshell::BrowseItem> list;
  for (int i = 0; i < 10; ++i) list.push_back(item("/f" + std::to_string(i)));
  host.local = list;
  menu->setLoopMode(PlayerLoopMode::shuffling);
  for (int i = 0; i < 5; ++i) {
    snapshot(1);
    snapshot(60, false, true);
  }
  // The exact names pin a repeatable pick order, so a change in how picks are drawn from the ten
  // files shows up here.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"local /f9", "local /f4", "local /f1", "local /f2", "local /f8"}));
}

TEST(MenusEnums, RawValues) {
  EXPECT_EQ(loopModeFromRaw("Shuffling"), PlayerLoopMode::shuffling);
  // The raw names must match exactly, including case; anything else gives no value rather than a
  // default.
  EXPECT_FALSE(loopModeFromRaw("shuffling"));
  EXPECT_STREQ(label(PlayerLoopMode::current), "Loop Current");
  EXPECT_EQ(sheetFromRaw("subtitleDownload"), PlayerSheet::subtitleDownload);
  EXPECT_FALSE(sheetFromRaw("MediaInfo"));
}

}  // namespace
