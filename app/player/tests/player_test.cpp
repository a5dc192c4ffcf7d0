// The player over the real engine and the Linux backend (offscreen, SDL's dummy audio).
#include <thread>
#include <QUrl>

#include <cmath>
#include <filesystem>

#include "now_playing.h"
#include "player_fixture.h"
#include "player_platform.h"

using namespace player_test;
using tpbk::TppeStream;

namespace {

class Player : public ::testing::Test {
 protected:
  static Media *media;
  static void SetUpTestSuite() { media = new Media(); }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(media->clip.empty()) << "ffmpeg could not make the test clip";
    unsetenv("TP2027_TPPE_CONFIG");
    p = makePlayer();
  }
  void TearDown() override { p.reset(); }
  void openClip(std::optional<double> start = std::nullopt) {
    p->open(QString::fromStdString(media->clip), start);
    ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  }
  bool waitPlaying() {
    return waitFor([&] { return p->snapshot().isPlaying && p->snapshot().position > 0.1; });
  }
  std::unique_ptr<PlayerEngine> p;
};
Media *Player::media = nullptr;

TppeStream stream(int64_t index, const char *kind, const char *lang = "") {
  TppeStream s;
  s.index = index;
  s.kind = kind;
  s.language = lang;
  return s;
}

std::optional<tpbk::OptionValue> option(const PlayerEngine::EngineOptions &o, const char *key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return it->second;
}

}  // namespace

TEST_F(Player, OpenPublishesStateSelectsDefaultsAndPlays) {
  int opened = 0;
  p->onOpen = [&] { opened++; };
  openClip();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(p->title(), "clip.mkv");
  EXPECT_EQ(p->currentURL(), QString::fromStdString(media->clip));
  EXPECT_NEAR(p->snapshot().duration, 3.0, 0.1);
  EXPECT_EQ(p->streams().size(), 4u);
  EXPECT_EQ(NowPlayingCentre::shared().player, p.get());
  ASSERT_TRUE(waitPlaying());
  // English is preferred over the first (French) audio stream; the subtitle is selected.
  ASSERT_TRUE(waitFor([&] { return p->selection().video >= 0; }));
  EXPECT_EQ(p->selection(), (PlayerEngine::Selection{0, 2, 3, -1}));
  EXPECT_EQ(NowPlayingCentre::shared().info().value(NowPlayingCentre::keyTitle).toString(), "clip.mkv");
  EXPECT_GT(p->statusJSON().size(), 2u);
  EXPECT_NE(p->infoJSON().find("\"streams\""), std::string::npos);
  EXPECT_NE(p->configJSON().find("\"drop_ms\":120"), std::string::npos) << p->configJSON();
  ASSERT_TRUE(waitFor([&] { return p->lastPresentedFrame() != nullptr; }));
  EXPECT_EQ(p->lastPresentedFrame()->width, 160);
}

TEST_F(Player, FailedOpenSetsTheErrorTextAndStaysClosed) {
  int opened = 0;
  p->onOpen = [&] { opened++; };
  openClip();
  p->open(QString::fromStdString(media->dir / "missing.mkv"));
  EXPECT_FALSE(p->snapshot().isOpen);
  ASSERT_TRUE(p->snapshot().errorText.has_value());
  EXPECT_TRUE(p->snapshot().errorText->startsWith("open failed (")) << p->snapshot().errorText->toStdString();
  EXPECT_FALSE(p->currentURL().has_value());
  EXPECT_EQ(p->title(), "");
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(p->isOpen());
}

TEST(PlayerRules, DefaultStreams) {
  using Policy = PlayerEngine::OpenPolicy;
  struct Case {
    const char *name;
    std::vector<TppeStream> streams;
    Policy policy;
    PlayerEngine::Defaults want;
  };
  std::vector<Case> cases = {
      {"english over first", {stream(0, "video"), stream(1, "audio", "fre"), stream(2, "audio", "eng")}, {}, {0, 2, -2}},
      {"french and german only", {stream(1, "audio", "fre"), stream(2, "audio", "ger")}, {}, {-2, 1, -2}},
      {"preferred language", {stream(1, "audio", "eng"), stream(2, "audio", "ger")}, {true, "ger"}, {-2, 2, -2}},
      {"preferred missing falls to eng", {stream(1, "audio", "fre"), stream(2, "audio", "eng")}, {true, "jpn"}, {-2, 2, -2}},
      {"case-sensitive language", {stream(1, "audio", "fre"), stream(2, "audio", "ENG")}, {}, {-2, 1, -2}},
      {"first subtitle", {stream(0, "video"), stream(4, "subtitle"), stream(5, "subtitle")}, {}, {0, -2, 4}},
      {"subtitles off by policy", {stream(0, "video"), stream(4, "subtitle")}, {false, std::nullopt}, {0, -2, -2}},
      {"nothing", {}, {}, {-2, -2, -2}},
  };
  for (const Case &c : cases) EXPECT_EQ(PlayerEngine::defaultStreams(c.streams, c.policy), c.want) << c.name;
}

TEST(PlayerRules, SelectionArgumentsAndRateSteps) {
  using K = PlayerEngine::Kind;
  EXPECT_EQ(PlayerEngine::selectionArgs(K::subtitle, -1), (std::array<int32_t, 4>{-1, -1, -2, -1}));
  EXPECT_EQ(PlayerEngine::selectionArgs(K::subtitle, 3), (std::array<int32_t, 4>{-1, -1, 3, -1}));
  EXPECT_EQ(PlayerEngine::selectionArgs(K::audio, -1), (std::array<int32_t, 4>{-1, -1, -1, -1}));
  EXPECT_EQ(PlayerEngine::selectionArgs(K::video, -2), (std::array<int32_t, 4>{-2, -1, -1, -1}));
  struct {
    double current;
    size_t index;
  } steps[] = {{1.0, 3}, {4.0, 9}, {0.25, 0}, {1.1, 3}, {1.125, 3}, {1.2, 4}, {1.0005, 3}, {9.0, 9}, {0.0, 0}};
  for (auto s : steps) EXPECT_EQ(PlayerEngine::rateStepIndex(s.current), s.index) << s.current;
}

TEST(PlayerRules, DisplayTitleAndHeaderBlock) {
  struct {
    const char *in, *want;
  } titles[] = {{"https://h.example/films/My%20Film.mkv?x=1", "My Film.mkv"},
                {"/media/films/movie.mkv", "movie.mkv"},
                {"/media/films/", "films"},
                {"movie.mkv", "movie.mkv"},
                {"http://h.example/", "h.example"}};
  for (auto t : titles) EXPECT_EQ(PlayerEngine::displayTitle(t.in), t.want) << t.in;
  EXPECT_EQ(PlayerEngine::headerBlock({{"Authorization", "Bearer x"}, {"X-Token", "abc"}}),
            "Authorization: Bearer x\r\nX-Token: abc\r\n");
}

// The options handed to the engine, for opens that fail at once (nothing listens on port 1).
TEST_F(Player, EngineOptionsMergeAndForcedReadTimeout) {
  struct Case {
    const char *env;
    const char *url;
    bool forceSw;
    std::optional<int64_t> dropMs, readTimeout;
    std::optional<bool> force;
  };
  std::vector<Case> cases = {
      {nullptr, "http://127.0.0.1:1/a.mkv", false, 120, 30000, std::nullopt},
      {nullptr, "HTTPS://127.0.0.1:1/a.mkv", false, 120, 30000, std::nullopt},
      {nullptr, "ftp://127.0.0.1:1/a.mkv", false, 120, std::nullopt, std::nullopt},
      {nullptr, "/nonexistent/a.mkv", true, 120, std::nullopt, true},
      {"{\"drop_ms\":40,\"read_timeout_ms\":1000}", "http://127.0.0.1:1/a", false, 40, 30000, std::nullopt},
      {"{\"drop_ms\":40,\"read_timeout_ms\":1000}", "/nonexistent/a.mkv", false, 40, 1000, std::nullopt},
      {"{\"force_sw\":false}", "/nonexistent/a.mkv", true, 120, std::nullopt, true},
      {"not json", "/nonexistent/a.mkv", false, 120, std::nullopt, std::nullopt},
      {"[1,2]", "/nonexistent/a.mkv", false, 120, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    if (c.env)
      setenv("TP2027_TPPE_CONFIG", c.env, 1);
    else
      unsetenv("TP2027_TPPE_CONFIG");
    p->setForceSoftwareDecode(c.forceSw);
    p->open(c.url);
    ASSERT_TRUE(waitOpenEnded(*p));
    EXPECT_TRUE(p->snapshot().errorText.has_value()) << c.url;
    const auto &o = p->lastOpenOptions();
    SCOPED_TRACE(std::string(c.url) + " env " + (c.env ? c.env : "-"));
    EXPECT_EQ(option(o, "clock_system"), tpbk::OptionValue(false));
    EXPECT_EQ(option(o, "drop_ms"), c.dropMs ? std::optional(tpbk::OptionValue(*c.dropMs)) : std::nullopt);
    EXPECT_EQ(option(o, "read_timeout_ms"),
              c.readTimeout ? std::optional(tpbk::OptionValue(*c.readTimeout)) : std::nullopt);
    EXPECT_EQ(option(o, "force_sw"), c.force ? std::optional(tpbk::OptionValue(*c.force)) : std::nullopt);
    EXPECT_FALSE(option(o, "http_headers").has_value());
    EXPECT_FALSE(option(o, "follow_redirects").has_value());
  }
  unsetenv("TP2027_TPPE_CONFIG");
  p->setForceSoftwareDecode(false);
  p->open("http://127.0.0.1:1/a.mkv", std::nullopt, {{"X-Token", "abc"}});
  EXPECT_EQ(option(p->lastOpenOptions(), "http_headers"), tpbk::OptionValue(std::string("X-Token: abc\r\n")));
  // Headers go to that URL only: the engine follows no redirect with them.
  EXPECT_EQ(option(p->lastOpenOptions(), "follow_redirects"), tpbk::OptionValue(false));
}

// A start position of 0 is still a seek; no start position is none (each seek moves the
// engine's source epoch on).
TEST_F(Player, StartingPositionZeroStillSeeks) {
  for (auto [start, seeks] : {std::pair<std::optional<double>, uint32_t>{0.0, 1}, {std::nullopt, 0}}) {
    openClip(start);
    uint32_t epoch = 99;
    p->syncOnQueue([&] { epoch = tppe_source_epoch(p->engineHandle()); });
    EXPECT_EQ(epoch, seeks) << (start ? "start 0" : "no start");
  }
  openClip(1.5);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position >= 1.5; }));
}

TEST_F(Player, SnapshotCadenceEndAndSeekBack) {
  struct Seen {
    std::chrono::steady_clock::time_point at;
    PlayerSnapshot s;
  };
  std::vector<Seen> seen;
  p->onSnapshot = [&](const PlayerSnapshot &s) { seen.push_back({std::chrono::steady_clock::now(), s}); };
  openClip();
  ASSERT_TRUE(waitFor([&] { return p->snapshot().lastPumpRC == 2; }, 60));
  const PlayerSnapshot end = p->snapshot();
  EXPECT_FALSE(end.isPlaying);
  EXPECT_EQ(end.lastPumpRC, 2);
  ASSERT_GT(seen.size(), 10u);
  EXPECT_FALSE(seen.front().s.eof) << "the first turn publishes";
  size_t first_eof = 0;
  while (seen[first_eof].s.lastPumpRC != 2) first_eof++;
  EXPECT_TRUE(seen[first_eof].s.eof);
  // Publications are made at least 50 ms apart on the player queue. A busy main thread may
  // take two deliveries in one go (both then carry the box's latest snapshot), so the count of
  // distinct ones is held against the span of the engine clock they cover.
  size_t distinct = 1;
  for (size_t i = 1; i < first_eof; i++) {
    EXPECT_GE(seen[i].s.pumps, seen[i - 1].s.pumps);
    if (!(seen[i].s == seen[i - 1].s)) distinct++;
  }
  // How many arrive depends on how often a loaded machine runs the main thread, so the
  // bounds are loose: well under one per pump turn, and some while playing.
  const double span = seen[first_eof - 1].s.position - seen[0].s.position;
  EXPECT_GT(span, 1.0);
  EXPECT_LE(double(distinct), span / 0.05 * 1.5 + 5) << "at most twenty a second";
  EXPECT_GE(distinct, 5u) << "and some while playing";
  EXPECT_GT(seen[first_eof - 1].s.pumps, int64_t(first_eof)) << "several pump calls per turn";
  EXPECT_GT(end.presented, 10);
  // The position holds at the end while the player stays there.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  QCoreApplication::processEvents();
  EXPECT_LE(p->snapshot().position, p->snapshot().duration) << "duration " << p->snapshot().duration;
  // Back from the end: the first turn that is not terminal publishes at once.
  auto back = p->seekNow(0.5, true);
  EXPECT_EQ(back.rc, 0) << back.position;
  // (The whole small clip is read already, so the engine's end-of-file flag may stay up.)
  ASSERT_TRUE(waitFor([&] { return p->snapshot().lastPumpRC != 2 && p->snapshot().isPlaying; }))
      << p->snapshot().lastPumpRC << " at " << p->snapshot().position;
  EXPECT_LT(p->snapshot().position, 1.5);
}

TEST_F(Player, TraceLinesWithEmptyVariable) {
  // The trace is looked up once per process, so this runs as its own process under ctest.
  setenv("TP2027_TRACE_STATUS", "", 1);
  // Snapshots go out at most every 50 ms, so the first and the thirteenth are half a second
  // apart or more, whatever the load: a second trace line comes by then.
  int published = 0;
  p->onSnapshot = [&](const PlayerSnapshot &) { published++; };
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  openClip();
  // Traced while it plays: wait for that, since a loaded machine may take a while to start.
  const bool playing = waitPlaying();
  settle(1.2);
  const bool enough = waitFor([&] { return published >= 13; });
  p->close();
  const double traced = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("TP2027_TRACE_STATUS");
  ASSERT_TRUE(playing);
  ASSERT_TRUE(enough) << published << " snapshots";
  size_t lines = 0;
  for (size_t at = out.find("[tppe-status] {"); at != std::string::npos; at = out.find("[tppe-status] {", at + 1))
    lines++;
  EXPECT_GE(lines, 2u) << out;
  EXPECT_LE(double(lines), traced * 2 + 1) << "at most two a second, over " << traced << " s";
}

// A delivery already queued on the main thread when the medium closes never shows it open.
TEST_F(Player, LateSnapshotNeverReopensAClosedMedium) {
  openClip();
  ASSERT_TRUE(waitPlaying());
  // Keep the main thread busy while the pump queues deliveries, then close before they run.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  p->close();
  int published = 0;
  p->onSnapshot = [&](const PlayerSnapshot &) { published++; };
  settle(0.2);
  EXPECT_FALSE(p->snapshot().isOpen);
  EXPECT_EQ(published, 0);
}

// Deliveries queued on the main thread before a pause or a resume never undo it.
TEST_F(Player, LateSnapshotNeverUndoesPlayOrPause) {
  openClip();
  ASSERT_TRUE(waitPlaying());
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "play" : "pause");
    // Keep the main thread busy while the pump queues deliveries, then switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(p->setPlaying(wanted), std::optional<bool>(wanted));
    int undone = 0;
    p->onSnapshot = [&](const PlayerSnapshot &s) { undone += s.isPlaying != wanted; };
    settle(0.2);
    p->onSnapshot = nullptr;
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(p->snapshot().isPlaying, wanted);
  }
}

TEST_F(Player, PlayPauseSeekAndStep) {
  openClip();
  ASSERT_TRUE(waitPlaying());
  EXPECT_EQ(p->setPlaying(false), std::optional<bool>(false));
  EXPECT_FALSE(p->snapshot().isPlaying);
  EXPECT_EQ(p->backend()->playbackRate(), 0.0) << "paused audio";
  auto r = p->seekNow(2.0, true);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NEAR(r.position, 2.0, 0.1);
  // Relative steps read the published position and clamp to 0 and duration - 0.25.
  ASSERT_TRUE(waitFor([&] { return std::fabs(p->snapshot().position - 2.0) < 0.1; })) << p->snapshot().position;
  p->step(30);
  ASSERT_TRUE(waitFor([&] { return std::fabs(p->snapshot().position - (p->snapshot().duration - 0.25)) < 0.1; }))
      << p->snapshot().position;
  p->step(-30);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position < 0.1; })) << p->snapshot().position;
  EXPECT_EQ(p->setPlaying(true), std::optional<bool>(true));
  EXPECT_EQ(p->setPlaying(true), std::optional<bool>(true)) << "already playing: still published";
  EXPECT_TRUE(p->snapshot().isPlaying);
  p->togglePlay();
  ASSERT_TRUE(waitFor([&] { return !p->snapshot().isPlaying; }));
}

TEST_F(Player, RateCommands) {
  openClip();
  p->stepRate(1);
  EXPECT_EQ(p->requestedRate(), std::optional(1.25)) << "asked for at once";
  ASSERT_TRUE(waitFor([&] { return p->rate() == 1.25; }));
  // A refused rate keeps the published one; the next step starts from the refused rate.
  p->setRate(9.0);
  p->syncOnQueue([] {});
  settle(0.05);
  EXPECT_EQ(p->rate(), 1.25);
  EXPECT_EQ(p->requestedRate(), std::optional(9.0));
  p->stepRate(-1);
  ASSERT_TRUE(waitFor([&] { return p->rate() == 3.0; })) << p->rate();
  EXPECT_EQ(p->setRateNow(0), TPPE_E_INVAL);
  EXPECT_EQ(p->requestedRate(), std::optional(3.0)) << "setRateNow leaves a refused rate out";
  EXPECT_EQ(p->setRateNow(0.5), 0);
  EXPECT_EQ(p->rate(), 0.5);
  p->resetRate();
  ASSERT_TRUE(waitFor([&] { return p->rate() == 1.0; }));
}

// Answers from the player queue reach the main thread in the order the commands were given.
TEST_F(Player, QueuedAnswersArriveInOrder) {
  openClip();
  const std::vector<double> asked = {0.5, 0.75, 1.5, 2.0, 3.0, 0.25, 4.0, 1.25};
  std::vector<double> seen = {p->rate()};
  QMetaObject::Connection c = QObject::connect(p.get(), &PlayerEngine::controlsChanged, [&] {
    if (p->rate() != seen.back()) seen.push_back(p->rate());
  });
  for (double r : asked) {
    p->setRate(r);
    p->setAudioDelay(r / 10);
  }
  p->syncOnQueue([] {});
  const bool arrived = waitFor([&] { return p->rate() == asked.back() && p->audioDelay() == asked.back() / 10; });
  QObject::disconnect(c);
  ASSERT_TRUE(arrived) << p->rate() << " " << p->audioDelay();
  std::vector<double> expected = {1.0};
  expected.insert(expected.end(), asked.begin(), asked.end());
  EXPECT_EQ(seen, expected);
}

TEST_F(Player, VolumeAndMuteReachTheSink) {
  struct Step {
    std::function<void(PlayerEngine &)> act;
    float volume;
    bool muted;
  };
  std::vector<Step> steps = {
      {[](PlayerEngine &e) { e.setVolume(1.7f); }, 1.0f, false},
      {[](PlayerEngine &e) { e.setMuted(true); }, 1.0f, true},
      {[](PlayerEngine &e) { e.setVolume(-0.2f); }, 0.0f, true},
      {[](PlayerEngine &e) { e.setVolume(0.5f); }, 0.5f, false},
      {[](PlayerEngine &e) { e.stepVolume(0.25f); }, 0.75f, false},
      {[](PlayerEngine &e) { e.toggleMute(); }, 0.75f, true},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    steps[i].act(*p);
    EXPECT_EQ(p->volume(), steps[i].volume) << i;
    EXPECT_EQ(p->isMuted(), steps[i].muted) << i;
    EXPECT_EQ(p->sinkVolume().volume, steps[i].volume) << i;
    EXPECT_EQ(p->sinkVolume().muted, steps[i].muted) << i;
  }
  // A new medium's renderer takes both.
  openClip();
  EXPECT_EQ(p->sinkVolume().volume, 0.75f);
  EXPECT_TRUE(p->sinkVolume().muted);
}

// Samples reach the device scaled by the volume, silent when muted.
TEST(PlayerPlatformGain, ScalesSamples) {
  struct Sink : tpbk::Platform {
    std::vector<float> got;
    int64_t nowNs() override { return 0; }
    void sleepMs(int) override {}
    void showFrame(std::shared_ptr<const tpbk::Frame>) override {}
    int audioOpen(int32_t, int32_t, tpbk::AudioTimeline *) override { return 0; }
    int64_t audioRoom() override { return 1 << 20; }
    void audioPush(const float *d, int64_t frames) override { got.assign(d, d + frames * 2); }
    void audioClear() override {}
    void audioSetPaused(bool) override {}
    bool writePng(const std::string &, const uint8_t *, int32_t, int32_t, int32_t) override { return true; }
    const char *env(const char *) override { return nullptr; }
    void log(int, const std::string &) override {}
    void print(const std::string &) override {}
  };
  auto sink = std::make_unique<Sink>();
  Sink *s = sink.get();
  PlayerPlatform pp(std::move(sink));
  ASSERT_EQ(pp.audioOpen(48000, 2, nullptr), 0);
  const float in[4] = {1.0f, -0.5f, 0.25f, 0.0f};
  pp.audioPush(in, 2);
  EXPECT_EQ(s->got, (std::vector<float>{1.0f, -0.5f, 0.25f, 0.0f}));
  pp.setVolume(0.5f);
  pp.audioPush(in, 2);
  EXPECT_EQ(s->got, (std::vector<float>{0.5f, -0.25f, 0.125f, 0.0f}));
  pp.setMuted(true);
  pp.audioPush(in, 2);
  EXPECT_EQ(s->got, (std::vector<float>{0, 0, 0, 0}));
}

TEST_F(Player, DelaysRoundAndClamp) {
  openClip();
  EXPECT_EQ(p->setSubtitleDelayNow(0.00000005), std::optional(1e-7));
  EXPECT_EQ(p->setSubtitleDelayNow(-0.00000005), std::optional(-1e-7));
  EXPECT_EQ(p->setSubtitleDelayNow(700), std::optional(600.0)) << "published as the engine applied it";
  EXPECT_EQ(p->subtitleDelay(), 600.0);
  p->setSubtitleDelay(1.5);
  ASSERT_TRUE(waitFor([&] { return p->subtitleDelay() == 1.5; }));
  p->setAudioDelay(0.2);
  ASSERT_TRUE(waitFor([&] { return p->audioDelay() == 0.2; }));
  p->setAudioDelay(100000.0);  // beyond a day: refused
  p->syncOnQueue([] {});
  settle(0.05);
  EXPECT_EQ(p->audioDelay(), 0.2);
}

TEST_F(Player, ClosedPlayerAnswersNothingOpen) {
  EXPECT_EQ(p->setPlaying(true), std::nullopt);
  EXPECT_EQ(p->seekNow(1, true).rc, TPPE_E_STATE);
  EXPECT_EQ(p->setRateNow(1.5), TPPE_E_STATE);
  EXPECT_EQ(p->selectNow(PlayerEngine::Kind::audio, 1), TPPE_E_STATE);
  EXPECT_EQ(p->setSubtitleDelayNow(1), std::nullopt);
  EXPECT_EQ(p->infoJSON(), "{}");
  EXPECT_EQ(p->statusJSON(), "{}");
  EXPECT_EQ(p->configJSON(), "{}");
  EXPECT_EQ(p->codecSupport("h264"), 1);
  EXPECT_EQ(p->codecSupport("no-such-codec"), 0);
  EXPECT_FALSE(PlayerEngine::coreVersion().empty());
  EXPECT_EQ(p->addExternalSubtitle(QString::fromStdString(media->srt), true), std::nullopt);
  EXPECT_EQ(p->lastMenuError(), "nothing is open");
  p->togglePlay();
  p->seek(1);
  settle(0.05);
  EXPECT_FALSE(p->snapshot().isOpen);
}

TEST_F(Player, CloseTwiceKeepsUserSettings) {
  p->setVolume(0.4f);
  p->setMuted(true);
  p->setForceSoftwareDecode(true);
  openClip();
  p->close();
  p->close();
  EXPECT_FALSE(p->snapshot().isOpen);
  EXPECT_EQ(p->selection(), PlayerEngine::Selection{});
  EXPECT_EQ(p->volume(), 0.4f);
  EXPECT_TRUE(p->isMuted());
  EXPECT_TRUE(p->forceSoftwareDecode());
  EXPECT_EQ(NowPlayingCentre::shared().player, nullptr);
  EXPECT_TRUE(NowPlayingCentre::shared().info().isEmpty());
  EXPECT_NE(p->backend(), nullptr) << "the last backend stays published";
}

TEST_F(Player, TracksCycleAndSubtitleFiles) {
  openClip();
  ASSERT_TRUE(waitFor([&] { return p->selection().audio == 2; }));
  ASSERT_EQ(p->audioStreams().size(), 2u);
  EXPECT_EQ(p->cycleAudio(), std::optional<int64_t>(1));
  ASSERT_TRUE(waitFor([&] { return p->selection().audio == 1; }));
  EXPECT_EQ(p->cycleAudio(), std::optional<int64_t>(2));

  QString srt = QString::fromStdString(media->srt);
  auto a = p->addExternalSubtitle(srt, false);
  auto b = p->addExternalSubtitle(srt, false);
  ASSERT_TRUE(a && b) << p->lastMenuError().toStdString();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(p->externalPaths().size(), 1u);
  ASSERT_EQ(p->externalSubtitles().size(), 2u);
  EXPECT_EQ(p->externalSubtitles()[0], (StreamRef{*a, QString::fromUtf8("External \u2014 extra.srt")}));
  auto refs = p->subtitleRefs();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].index, 3);
  EXPECT_EQ(refs[0].label, "subrip");

  // Subtitle choices: 3, a, b, off, then around again.
  ASSERT_TRUE(waitFor([&] { return p->selection().sub == 3; }));
  std::vector<int64_t> order;
  for (int i = 0; i < 4; i++) {
    auto next = p->cycleSubtitle();
    ASSERT_TRUE(next);
    order.push_back(*next);
    int64_t want = *next < 0 ? -1 : *next;
    ASSERT_TRUE(waitFor([&] { return p->selection().sub == want; })) << i;
  }
  EXPECT_EQ(order, (std::vector<int64_t>{*a, *b, -1, 3}));

  std::string bad = media->dir / "bad.srt";
  Media::write(bad, "\x01\x02 not a subtitle");
  EXPECT_EQ(p->addExternalSubtitle(QString::fromStdString(bad), true), std::nullopt);
  EXPECT_FALSE(p->lastMenuError().isEmpty());
  EXPECT_EQ(p->externalSubtitles().size(), 2u);

  // The same URL again re-adds the file (unselected); another URL forgets it.
  openClip();
  EXPECT_EQ(p->externalSubtitles().size(), 1u);
  EXPECT_EQ(p->externalPaths(), std::vector<QString>{srt});
  ASSERT_TRUE(waitFor([&] { return p->selection().sub == 3; }));
  std::string other = media->dir / "other.mkv";
  ASSERT_EQ(sh("cp '" + media->clip + "' '" + other + "'"), 0);
  p->open(QString::fromStdString(other));
  EXPECT_TRUE(p->externalSubtitles().empty());
  EXPECT_TRUE(p->externalPaths().empty());
}

TEST_F(Player, CycleSubtitleWithOneStreamOrNone) {
  std::string one = media->dir / "one.mkv";
  ASSERT_EQ(sh("ffmpeg -nostdin -loglevel error -y -i '" + media->clip + "' -map 0:0 -map 0:3 -c copy '" + one + "'"), 0);
  p->open(QString::fromStdString(one));
  ASSERT_TRUE(waitFor([&] { return p->selection().sub >= 0; }));
  int64_t s = p->selection().sub;
  EXPECT_EQ(p->cycleSubtitle(), std::optional<int64_t>(-1));
  ASSERT_TRUE(waitFor([&] { return p->selection().sub == -1; }));
  EXPECT_EQ(p->cycleSubtitle(), std::optional<int64_t>(s));
  std::string none = media->dir / "none.mkv";
  ASSERT_EQ(sh("ffmpeg -nostdin -loglevel error -y -i '" + media->clip + "' -map 0:0 -c copy '" + none + "'"), 0);
  p->open(QString::fromStdString(none));
  EXPECT_EQ(p->cycleSubtitle(), std::nullopt);
  EXPECT_EQ(p->cycleAudio(), std::nullopt);
}

TEST_F(Player, ForcedSoftwareDecodeReopensAtThePosition) {
  openClip();
  ASSERT_TRUE(waitPlaying());
  p->seek(2.0);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position > 1.9; }));
  p->setForceSoftwareDecode(true);
  EXPECT_TRUE(p->snapshot().isOpen);
  EXPECT_EQ(p->lastOpenOptions().at("force_sw"), tpbk::OptionValue(true));
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position > 1.9; }));
  // Under half a second in: from the start.
  p->seek(0.2);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position < 0.45; }));
  p->setPlaying(false);
  ASSERT_TRUE(waitFor([&] { return !p->snapshot().isPlaying && p->snapshot().position < 0.45; }));
  p->setForceSoftwareDecode(false);
  uint32_t epoch = 99;
  p->syncOnQueue([&] { epoch = tppe_source_epoch(p->engineHandle()); });
  EXPECT_EQ(epoch, 0u) << "no start seek";
}

TEST_F(Player, RemoteCommandsAndNowPlayingEntries) {
  using C = NowPlayingCentre::Command;
  NowPlayingCentre &npc = NowPlayingCentre::shared();
  // Before the first open nothing is registered.
  EXPECT_EQ(npc.handle(C::togglePlayPause), NowPlayingCentre::statusCommandFailed);
  openClip();
  EXPECT_EQ(npc.handlerCount(), 6u);
  openClip();
  EXPECT_EQ(npc.handlerCount(), 6u) << "registered once";
  ASSERT_TRUE(waitPlaying());
  EXPECT_EQ(npc.handle(C::play), NowPlayingCentre::statusSuccess);
  settle(0.1);
  EXPECT_TRUE(p->snapshot().isPlaying) << "play while playing changes nothing";
  EXPECT_EQ(npc.info().value(NowPlayingCentre::keyRate).toDouble(), 1.0);
  EXPECT_EQ(npc.handle(C::pause), NowPlayingCentre::statusSuccess);
  ASSERT_TRUE(waitFor([&] { return !p->snapshot().isPlaying; }));
  EXPECT_EQ(npc.handle(C::pause), NowPlayingCentre::statusSuccess);
  settle(0.1);
  EXPECT_FALSE(p->snapshot().isPlaying);
  // Paused: title, artist, duration, elapsed and the integer rate 0.
  ASSERT_TRUE(waitFor([&] { return npc.info().value(NowPlayingCentre::keyRate).typeId() == QMetaType::Int; }));
  const QVariantMap &i = npc.info();
  EXPECT_EQ(i.value(NowPlayingCentre::keyTitle).toString(), "clip.mkv");
  EXPECT_EQ(i.value(NowPlayingCentre::keyArtist).toString(), "TARVEL PLAYER 2027");
  EXPECT_NEAR(i.value(NowPlayingCentre::keyDuration).toDouble(), 3.0, 0.1);
  EXPECT_NEAR(i.value(NowPlayingCentre::keyElapsed).toDouble(), p->snapshot().position, 0.1);
  EXPECT_EQ(i.value(NowPlayingCentre::keyRate).toInt(), 0);

  EXPECT_EQ(npc.handle(C::changePlaybackPosition), NowPlayingCentre::statusCommandFailed) << "not a position event";
  EXPECT_EQ(npc.handle(C::changePlaybackPosition, 1.25), NowPlayingCentre::statusSuccess);
  ASSERT_TRUE(waitFor([&] { return std::fabs(p->snapshot().position - 1.25) < 0.1; })) << p->snapshot().position;
  EXPECT_EQ(npc.handle(C::skipForward, 15.0), NowPlayingCentre::statusSuccess);
  ASSERT_TRUE(waitFor([&] { return std::fabs(p->snapshot().position - 2.75) < 0.1; })) << "clamped 10 s step";
  EXPECT_EQ(npc.handle(C::skipBackward), NowPlayingCentre::statusSuccess);
  ASSERT_TRUE(waitFor([&] { return p->snapshot().position < 0.1; }));

  p->close();
  EXPECT_TRUE(npc.info().isEmpty());
  for (C c : {C::play, C::pause, C::togglePlayPause})
    EXPECT_EQ(npc.handle(c), NowPlayingCentre::statusCommandFailed);
  EXPECT_EQ(npc.handle(C::changePlaybackPosition, 42.5), NowPlayingCentre::statusCommandFailed);
  EXPECT_EQ(npc.handle(C::skipForward), NowPlayingCentre::statusSuccess);
  EXPECT_EQ(npc.handle(C::skipBackward), NowPlayingCentre::statusSuccess);
}

// An engine failure shows at once as the pump's result, not playing, with no error text.
TEST_F(Player, PumpErrorPublishesAtOnce) {
  openClip();
  ASSERT_TRUE(waitPlaying());
  std::vector<PlayerSnapshot> seen;
  p->onSnapshot = [&](const PlayerSnapshot &s) { seen.push_back(s); };
  p->syncOnQueue([&] { tppe_abort(p->engineHandle()); });
  ASSERT_TRUE(waitFor([&] { return !seen.empty() && seen.back().lastPumpRC < 0; }));
  EXPECT_FALSE(seen.back().isPlaying);
  EXPECT_FALSE(seen.back().errorText.has_value());
  EXPECT_TRUE(seen.back().isOpen);
  size_t first = 0;
  while (seen[first].lastPumpRC >= 0) first++;
  EXPECT_LE(first, 1u) << "the first terminal turn publishes, whatever the time since the last";
}

namespace {

// Whether this process holds path open (the engine reads a file through a descriptor).
bool holdsOpen(const std::string &path) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(e.path(), link) == path) return true;
  }
  return false;
}

}  // namespace

// The open of the file named at start begins before the player exists: the player's open of
// that file with the same options takes it over; other options or another file drop it.
TEST_F(Player, EarlyOpenIsTakenOverOnlyByTheSameOpen) {
  struct Case {
    const char *name, *config;
    bool otherFirst, opens;
  } cases[] = {
      {"same.mkv", nullptr, false, true},
      {"options.mkv", "{\"drop_ms\":200}", false, false},
      {"other.mkv", nullptr, true, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = media->dir / k.name;
    std::filesystem::copy_file(media->clip, path, std::filesystem::copy_options::overwrite_existing);
    PlayerEngine::openEarly(QString::fromStdString(path));
    ASSERT_TRUE(waitFor([&] { return holdsOpen(path); }));
    // Gone from its folder: only what was opened before can still play it.
    std::filesystem::remove(path);
    if (k.config) setenv("TP2027_TPPE_CONFIG", k.config, 1);
    if (k.otherFirst) openClip();
    p->open(QString::fromStdString(path));
    EXPECT_EQ(p->snapshot().isOpen, k.opens) << p->snapshot().errorText.value_or("").toStdString();
    unsetenv("TP2027_TPPE_CONFIG");
    p->close();
  }
}

namespace {

// Pictures that carry their own number: the luma of picture N is 16 + (N mod 50) x 4.
const char *const kNumbered = "geq=lum=16+mod(N\\,50)*4:cb=128:cr=128";

// The number the picture shown carries (read from its centre), -1 for none.
int pictureNumber(const std::shared_ptr<const tpbk::Frame> &f) {
  if (!f || f->width <= 0 || f->height <= 0) return -1;
  const double g = f->bytes[size_t(f->height / 2) * size_t(f->stride) + size_t(f->width / 2) * 4 + 1];
  return int(std::lround(g * 219.0 / 255.0 / 4.0));
}

// How far a picture's number lies from the one expected, the numbers going round at 50.
double numberOff(int number, double expected) {
  const double d = std::fmod(std::fabs(number - expected), 50.0);
  return std::min(d, 50.0 - d);
}

// One medium made by ffmpeg (the command's "OUT" is its path), the times its pictures start
// at with the numbers they carry, and its length.
struct Timed {
  const char *name, *file, *command;
  std::vector<std::pair<double, int>> pictures;
  double seconds;
};
void PrintTo(const Timed &t, std::ostream *os) { *os << t.file; }

std::vector<std::pair<double, int>> evenly(double from, double step, int first, int count) {
  std::vector<std::pair<double, int>> out;
  for (int i = 0; i < count; i++) out.push_back({from + step * i, first + i});
  return out;
}

std::vector<std::pair<double, int>> operator+(std::vector<std::pair<double, int>> a,
                                              const std::vector<std::pair<double, int>> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string makeTimed(const tp_test::TempDir &dir, const Timed &t) {
  std::string cmd = t.command, out = dir / t.file;
  for (size_t at; (at = cmd.find("NUMBERED")) != std::string::npos;) cmd.replace(at, 8, kNumbered);
  for (size_t at; (at = cmd.find("OUT")) != std::string::npos;) cmd.replace(at, 3, "'" + out + "'");
  return sh("cd '" + dir.path + "' && ffmpeg -nostdin -hide_banner -loglevel error -y " + cmd) == 0 ? out : "";
}

// A number's picture as the player should show it at a position: the one that started last
// by then; -1 near a change, where a busy machine may show either.
int shownAt(const Timed &t, double position, double margin) {
  int number = -1;
  for (const auto &[start, n] : t.pictures) {
    if (std::fabs(position - start) < margin) return -1;
    if (start <= position) number = n;
  }
  return number;
}

class PlayerTimed : public ::testing::TestWithParam<Timed> {
 protected:
  void SetUp() override {
    unsetenv("TP2027_TPPE_CONFIG");
    p = makePlayer();
  }
  void TearDown() override { p.reset(); }
  // Makes the medium and opens it.
  void openMade(const Timed &t) {
    const std::string file = makeTimed(dir, t);
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make " << t.file;
    p->open(QString::fromStdString(file));
    ASSERT_TRUE(p->snapshot().isOpen) << p->snapshot().errorText.value_or("").toStdString();
  }
  tp_test::TempDir dir{"tpplayer-timed"};
  std::unique_ptr<PlayerEngine> p;
};

}  // namespace

class PlayerSlowPictures : public PlayerTimed {};

// Pictures far apart over sound (a song as a still picture, a picture that stands for
// seconds, a video shorter than its sound, a picture not marked as a cover) are each shown at
// their time and stand until the next, and playback goes on to the end without a stall.
TEST_P(PlayerSlowPictures, ShowEachPictureAtItsTimeToTheEnd) {
  const Timed &t = GetParam();
  ASSERT_NO_FATAL_FAILURE(openMade(t));
  int checked = 0;
  std::string wrong;
  const bool ended = waitFor(
      [&] {
        const PlayerSnapshot s = p->snapshot();
        if (s.errorText) return true;
        const int want = s.isPlaying ? shownAt(t, s.position, 0.3) : -1;
        if (want >= 0) {
          checked++;
          const int got = pictureNumber(p->lastPresentedFrame());
          if (got != want && wrong.empty())
            wrong = "picture " + std::to_string(got) + " at " + std::to_string(s.position) + " s, not " +
                    std::to_string(want);
        }
        return s.lastPumpRC == 2;
      },
      t.seconds + 30);
  const PlayerSnapshot end = p->snapshot();
  EXPECT_FALSE(end.errorText.has_value()) << end.errorText.value_or("").toStdString() << " at " << end.position;
  ASSERT_TRUE(ended) << "no end by " << end.position << " s";
  EXPECT_TRUE(wrong.empty()) << wrong;
  EXPECT_GE(checked, 5);
  EXPECT_GE(end.position, t.seconds - 0.5);
  EXPECT_EQ(end.presented, int64_t(t.pictures.size()));
  EXPECT_EQ(end.dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Media, PlayerSlowPictures,
    ::testing::Values(
        Timed{"StillAtOnePerSecond", "still1.mp4",
              "-f lavfi -i 'nullsrc=s=160x120:r=1,NUMBERED' -f lavfi -i sine=r=48000 -t 7 -c:v libx264 -preset "
              "ultrafast -pix_fmt yuv420p -c:a aac OUT",
              evenly(0, 1, 0, 7), 7},
        Timed{"StillAtOnePerEightSeconds", "still8.mp4",
              "-f lavfi -i 'nullsrc=s=160x120:r=1/8,NUMBERED' -f lavfi -i sine=r=48000 -t 16 -c:v libx264 -preset "
              "ultrafast -pix_fmt yuv420p -c:a aac OUT",
              evenly(0, 8, 0, 2), 16},
        Timed{"OnePictureStandsSevenSeconds", "vfr.mkv",
              "-f lavfi -i 'nullsrc=s=160x120:r=25:d=2,NUMBERED,setpts=PTS+gte(N\\,25)*7/TB' -f lavfi -i "
              "sine=r=48000:d=9 -fps_mode passthrough -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac OUT",
              evenly(0, 0.04, 0, 25) + evenly(8, 0.04, 25, 25), 9},
        Timed{"VideoShorterThanItsSound", "short.mkv",
              "-f lavfi -i 'nullsrc=s=160x120:r=25:d=2,NUMBERED' -f lavfi -i sine=r=48000:d=9 -c:v libx264 -preset "
              "ultrafast -pix_fmt yuv420p -c:a aac OUT",
              evenly(0, 0.04, 0, 50), 9},
        Timed{"UnmarkedPictureWithFlac", "picture.mkv",
              "-f lavfi -i 'nullsrc=s=160x120:r=1,geq=lum=44:cb=128:cr=128' -frames:v 1 seven.jpg && ffmpeg -nostdin "
              "-hide_banner -loglevel error -y -f lavfi -i sine=r=44100:d=8 -i seven.jpg -map 0:a -map 1:v -c:a flac "
              "-c:v mjpeg OUT",
              {{0, 7}}, 8}),
    [](const ::testing::TestParamInfo<Timed> &i) { return std::string(i.param.name); });

class PlayerLateSound : public PlayerTimed {};

// Sound that starts two seconds after the picture: the picture plays from its first frame
// while no sound plays yet, and accurate seeks into those seconds land where they were asked.
TEST_P(PlayerLateSound, PicturesFromTheFirstFrameAndSeeksLandWhereAsked) {
  ASSERT_NO_FATAL_FAILURE(openMade(GetParam()));
  // Each picture shown carries the number of its time; the first ones are seen while the
  // position is still before the sound.
  std::vector<std::pair<double, int>> seen;
  ASSERT_TRUE(waitFor([&] {
    const PlayerSnapshot s = p->snapshot();
    const int n = pictureNumber(p->lastPresentedFrame());
    if (s.isPlaying && n >= 0 && (seen.empty() || seen.back().second != n)) seen.push_back({s.position, n});
    return s.position > 2.5 || s.errorText;
  }));
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.front().second, 3) << "the first picture shown";
  int early = 0;
  for (const auto &[at, n] : seen) {
    if (at > 1.8) break;
    early++;
    EXPECT_LE(numberOff(n, at * 25), 6) << "picture " << n << " at " << at << " s";
  }
  EXPECT_GE(early, 5) << "pictures while no sound plays yet";
  EXPECT_EQ(p->snapshot().dropped, 0);
  for (double to : {0.5, 1.0}) {
    SCOPED_TRACE(to);
    const PlayerEngine::SeekResult r = p->seekNow(to, true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_NEAR(r.position, to, 0.05);
    // The pictures after the seek start where it landed (the one landed on may be out by
    // now), and playback goes on from there, not from where the sound starts.
    const auto before = p->lastPresentedFrame();
    std::shared_ptr<const tpbk::Frame> first;
    ASSERT_TRUE(waitFor([&] {
      auto f = p->lastPresentedFrame();
      if (!first && f && (!before || f->serial > before->serial)) first = f;
      return first && p->snapshot().position >= to + 0.3;
    }));
    const double at = double(first->pts) / 1e7;
    EXPECT_NEAR(at, to, 0.2) << "the first picture after the seek";
    EXPECT_LT(numberOff(pictureNumber(first), at * 25), 0.5) << "at " << at;
    settle(0.05);
    const PlayerSnapshot s = p->snapshot();
    EXPECT_LT(s.position, to + 1.0);
    EXPECT_LE(numberOff(pictureNumber(p->lastPresentedFrame()), s.position * 25), 6) << "at " << s.position;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, PlayerLateSound,
    ::testing::Values(Timed{"Matroska", "late.mkv",
                            "-f lavfi -i 'nullsrc=s=160x120:r=25:d=4,NUMBERED' -itsoffset 2 -f lavfi -i "
                            "sine=r=48000:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac OUT",
                            {}, 4},
                      Timed{"TransportStream", "late.ts",
                            "-f lavfi -i 'nullsrc=s=160x120:r=25:d=4,NUMBERED' -itsoffset 2 -f lavfi -i "
                            "sine=r=48000:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac OUT",
                            {}, 4}),
    [](const ::testing::TestParamInfo<Timed> &i) { return std::string(i.param.name); });
