// Playing media end to end against the test backend: decoders, fall-backs, presentation.
#include <algorithm>

#include "helpers.h"
#include "tpjson.h"

namespace {

std::vector<int> hw_flags(tppe_ctx *c) {
  tpjson::Document doc;
  std::vector<int> out;
  if (!doc.parse(tppe_fake_log_json(c))) return out;
  for (tpjson::Value v : doc.root().get("hw").elements()) out.push_back(int(v.get_uint()));
  return out;
}

class EnginePlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    clip_ = tt::make_av_clip(*dir_);
    frames_ = tt::ffprobe_video_frames(clip_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static tt::TempDir *dir_;
  static std::string clip_;
  static int frames_;
};
tt::TempDir *EnginePlayback::dir_ = nullptr;
std::string EnginePlayback::clip_;
int EnginePlayback::frames_ = 0;

TEST_F(EnginePlayback, PlaysToTheEnd) {
  ASSERT_EQ(frames_, 125);
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  EXPECT_STREQ(tppe_backend_name(c), "fake");
  EXPECT_GE(c->duration_ticks, 49000000);
  ASSERT_EQ(tppe_play(c), 0);
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(c->stats.presented + c->stats.dropped, frames_);
  EXPECT_EQ(c->stats.sw_frames, c->stats.presented);
  EXPECT_EQ(c->stats.hw_frames, 0);
  EXPECT_EQ(tppe_fake_presented(tppe_fake_for(c)), c->stats.presented);
  EXPECT_EQ(c->stats.drift_count, c->stats.presented);
  EXPECT_EQ(c->nb_fallbacks, 1);  // the fake claims no codec: declined, reason 1
  EXPECT_EQ(c->slots[c->sel_video].fallback_reason, 1);
  EXPECT_EQ(tppe_eof(c), 1);

  std::string audio = tppe_fake_audio_log(tppe_fake_for(c));
  EXPECT_EQ(audio.rfind("audio_configure 48000 2 3 stereo\n", 0), 0u) << audio;
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(tppe_fake_log_json(c)));
  EXPECT_GT(doc.root().get("audio_writes").get_uint(), 200u);
  EXPECT_GE(doc.root().get("audio").get("pcm_configures").get_uint(), 1u);
  // The audio clock reached the end of the sound (the decoder was drained at the end).
  EXPECT_GE(c->clk.audio_end, 49000000);
  EXPECT_EQ(tt::play_to_end(c), 2);  // stays finished
  tppe_close(c);
}

// A threaded video decoder delivers its first frame late: until that frame is shown, audio
// is not started and the clock holds, so the first frames are not dropped as late.
TEST_F(EnginePlayback, AudioWaitsForTheFirstVideoFrame) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  ASSERT_EQ(tppe_play(c), 0);
  auto audio_writes = [c] {
    tpjson::Document doc;
    EXPECT_TRUE(doc.parse(tppe_fake_log_json(c)));
    return doc.root().get("audio_writes").get_uint();
  };
  int64_t start = tppe_clock_now(c);
  for (int i = 0; i < 100000 && c->stats.presented == 0; i++) {
    ASSERT_GE(tppe_pump(c, 0), 0) << tppe_last_error(c);
    if (c->stats.presented == 0) {
      ASSERT_EQ(audio_writes(), 0u);
      ASSERT_EQ(tppe_clock_now(c), start);
    }
  }
  ASSERT_GT(c->stats.presented, 0);
  for (int i = 0; i < 1000 && audio_writes() == 0; i++) ASSERT_GE(tppe_pump(c, 0), 0);
  EXPECT_GT(audio_writes(), 0u);
  tppe_close(c);
}

TEST_F(EnginePlayback, PlaysThroughAByteSource) {
  tt::MemSource src;
  src.data = tt::read_file(clip_);
  tppe_io io = src.table();
  tppe_ctx *c = tppe_open_io(&io, "clip.mp4", "{\"read_size\":4096}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(c->stats.presented + c->stats.dropped, frames_);
  EXPECT_GE(c->bytes_read, int64_t(src.data.size()));
  tppe_close(c);
}

// A video-only backend that notes, for every frame handed to it, its time and the clock.
//
// The pacing checks hold on a busy machine: a stall of the test's thread only delays frames
// (the drop window is wide, so none is dropped) and is caught up from at once. So they look
// at what no stall can cause: a frame handed over early, the clock running at another speed
// than the monotonic time, and lateness that lasts.
struct Recorder {
  struct Shown {
    int64_t pts;
    int64_t clock;
    int64_t wall_ns;
    int64_t lead;  // how early it could be handed over: the measured hand-over, at most 20 ms
  };
  tppe_ctx *c = nullptr;
  std::vector<Shown> shown;
  tppe_backend table{};

  explicit Recorder(tppe_ctx *ctx) : c(ctx) {
    table.abi = 2;
    table.name = "recorder";
    table.ctx = this;
    table.video_present = [](void *ctx, const tppe_hw_frame *, const tppe_sw_frame *, int64_t pts, int64_t) {
      auto *r = static_cast<Recorder *>(ctx);
      r->shown.push_back(
          {pts, tppe_clock_now(r->c), tppe_now_ns(), std::min<int64_t>(r->c->clk.present_cost_ns / 100, 200000)});
      return 0;
    };
    EXPECT_EQ(tppe_install_backend(c, &table), 0);
  }
  // Pumps as a player does for a span of wall time.
  void pump_for(int64_t ms) {
    int64_t end = tppe_now_ns() + ms * 1000000;
    while (tppe_now_ns() < end) ASSERT_GE(tppe_pump(c, 5), 0) << tppe_last_error(c);
  }
  // Pumps until n frames more than now were shown (the wall-time bound is a backstop).
  void pump_frames(size_t n) {
    const size_t want = shown.size() + n;
    const int64_t end = tppe_now_ns() + 60000000000LL;
    while (shown.size() < want && tppe_now_ns() < end) ASSERT_GE(tppe_pump(c, 5), 0) << tppe_last_error(c);
    ASSERT_GE(shown.size(), want);
  }
  // No frame was handed over before its time on the engine's clock, less its lead.
  void expect_none_early() const {
    for (const Shown &s : shown) EXPECT_GE(s.clock - s.pts, -s.lead) << "frame " << s.pts << " at " << s.clock;
  }
  // Frames from `from` on (at the clock's rate) none earlier on the monotonic time than their
  // distance from frame `from`, less their lead: frame `from` is one the clock started from
  // (the first after play or a seek), so this holds however late it came itself.
  void expect_none_early_from(size_t from, double rate = 1.0) const {
    for (size_t i = from; i < shown.size(); ++i) {
      const double due = double(shown[i].pts - shown[from].pts) * 100.0 / rate;
      EXPECT_GE(double(shown[i].wall_ns - shown[from].wall_ns), due - double(shown[i].lead) * 100.0)
          << "frame " << shown[i].pts;
    }
  }
  // The least lateness on the clock of the last n frames, in ms: a stall makes a few frames
  // late, a pacing fault every one.
  double settled_lateness_ms(size_t n) const {
    double least = 1e9;
    for (size_t i = shown.size() > n ? shown.size() - n : 0; i < shown.size(); ++i)
      least = std::min(least, double(shown[i].clock - shown[i].pts) / 1e4);
    return least;
  }
};

// A reading of the engine's clock with the monotonic time at it: taken again until nothing
// came between the times around it.
struct Reading {
  int64_t wall_ns, clock;
};
Reading read_clock(tppe_ctx *c) {
  Reading r{};
  for (int i = 0; i < 1000; ++i) {
    int64_t w0 = tppe_now_ns();
    r.clock = tppe_clock_now(c);
    int64_t w1 = tppe_now_ns();
    r.wall_ns = w0 + (w1 - w0) / 2;
    if (w1 - w0 < 200000) break;
  }
  return r;
}
// The clock's speed against the monotonic time between two readings.
double speed(const Reading &a, const Reading &b) {
  return double(b.clock - a.clock) * 100.0 / double(b.wall_ns - a.wall_ns);
}

class EnginePacing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    video_ = tt::make_clip(*dir_, "v.mp4", "160x120:rate=25", "", 3);
    av_ = tt::make_clip(*dir_, "av.mp4", "160x120:rate=25", "48000:2", 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static tt::TempDir *dir_;
  static std::string video_, av_;
};
tt::TempDir *EnginePacing::dir_ = nullptr;
std::string EnginePacing::video_, EnginePacing::av_;

TEST_F(EnginePacing, VideoOnlyTakesItsRealDuration) {
  for (const char *config : {"{\"drop_ms\":10000}", "{\"clock_system\":true,\"drop_ms\":10000}"}) {
    SCOPED_TRACE(config);
    tppe_ctx *c = tppe_open_path(video_.c_str(), config);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    Recorder rec(c);
    ASSERT_EQ(c->sel_audio, -1);
    int64_t t0 = tppe_now_ns();
    ASSERT_EQ(tppe_play(c), 0);
    rec.pump_frames(2);
    Reading from = read_clock(c);
    int32_t r = 0;
    while (r != 2 && tppe_now_ns() - t0 < 60000000000LL) ASSERT_GE(r = tppe_pump(c, 5), 0) << tppe_last_error(c);
    ASSERT_EQ(r, 2);
    Reading to = read_clock(c);
    ASSERT_EQ(rec.shown.size(), 75u);
    EXPECT_EQ(c->stats.dropped, 0);
    EXPECT_NEAR(speed(from, to), 1.0, 0.01);
    rec.expect_none_early();
    // So the last frame comes no sooner than 2.96 s after the first.
    rec.expect_none_early_from(0);
    EXPECT_LT(rec.settled_lateness_ms(10), 30.0);
    // Sooner than the 2 s a held clock waits at most for a picture.
    EXPECT_LT(double(rec.shown.front().wall_ns - t0) / 1e9, 1.5) << "the first picture comes soon";
    tppe_close(c);
  }
}

TEST_F(EnginePacing, PauseSeekAndRateKeepPacing) {
  tppe_ctx *c = tppe_open_path(video_.c_str(), "{\"drop_ms\":10000}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  Recorder rec(c);
  ASSERT_EQ(tppe_play(c), 0);
  rec.pump_frames(2);
  Reading a = read_clock(c);
  rec.pump_frames(8);
  EXPECT_NEAR(speed(a, read_clock(c)), 1.0, 0.02);

  // Paused: the clock stands and no further frame is shown.
  ASSERT_EQ(tppe_pause(c), 0);
  size_t before = rec.shown.size();
  int64_t held = tppe_clock_now(c);
  rec.pump_for(300);
  EXPECT_EQ(rec.shown.size(), before);
  EXPECT_EQ(tppe_clock_now(c), held);
  // Played again it goes on from where it stood: the pause does not count.
  const int64_t w0 = tppe_now_ns();
  ASSERT_EQ(tppe_play(c), 0);
  const int64_t w1 = tppe_now_ns();
  rec.pump_for(200);
  Reading resumed = read_clock(c);
  EXPECT_GE(double(resumed.clock - held), double(resumed.wall_ns - w1) / 100.0 - 20000);
  EXPECT_LE(double(resumed.clock - held), double(resumed.wall_ns - w0) / 100.0 + 20000);

  // A seek shows the landing frame at once and plays on from it.
  ASSERT_EQ(tppe_seek(c, 15000000, 0), 0);
  before = rec.shown.size();
  rec.pump_frames(10);
  EXPECT_EQ(rec.shown[before].pts, 14800000);  // the frame within half a frame of 1.5 s
  for (size_t i = before + 1; i < rec.shown.size(); ++i)
    EXPECT_EQ(rec.shown[i].pts - rec.shown[i - 1].pts, 400000) << "frame " << rec.shown[i].pts;
  rec.expect_none_early_from(before);
  EXPECT_LT(rec.settled_lateness_ms(5), 30.0);

  // At rate 2 the frames come twice as fast.
  ASSERT_EQ(tppe_set_rate(c, 2.0), 0);
  before = rec.shown.size();
  a = read_clock(c);
  rec.pump_frames(20);
  EXPECT_NEAR(speed(a, read_clock(c)), 2.0, 0.04);
  EXPECT_LT(rec.settled_lateness_ms(10), 30.0);
  EXPECT_EQ(c->stats.dropped, 0);
  rec.expect_none_early();
  tppe_close(c);
}

// The system clock on request, with audio selected: anchored once, never run ahead, so no
// frame is dropped as late. (A clock that ran ahead by the time since play would be 2 s off
// by the end; the wide window and bound keep a stall of a busy machine from counting.)
TEST_F(EnginePacing, SystemClockWithAudioDropsNothing) {
  tppe_ctx *c = tppe_open_path(av_.c_str(), "{\"clock_system\":true,\"drop_ms\":1500}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  ASSERT_GE(c->sel_audio, 0);
  ASSERT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(c->stats.dropped, 0);
  EXPECT_EQ(c->stats.presented, 50);
  EXPECT_LT(c->stats.max_drift, 12000000);
  tppe_close(c);
}

namespace {

// An audio device that opens at configure and plays only when the test starts it: until then
// its clock stands at the first write's time, as a device's does before it plays. Every
// picture is recorded with the clock and whether the sound had started.
struct LateDevice {
  struct Shown {
    int64_t pts, clock, wall_ns;
    bool sound;
  };
  tppe_ctx *c = nullptr;
  tppe_backend table{};
  std::vector<Shown> shown;
  std::vector<char> events;  // 'c' configure, 'w' write, 'p' picture
  int64_t start = -1;
  int64_t started_ns = -1;
  explicit LateDevice(tppe_ctx *ctx) : c(ctx) {
    table.abi = 2;
    table.name = "late-device";
    table.ctx = this;
    table.video_present = [](void *ctx, const tppe_hw_frame *, const tppe_sw_frame *, int64_t pts, int64_t) {
      auto *d = static_cast<LateDevice *>(ctx);
      d->events.push_back('p');
      d->shown.push_back({pts, tppe_clock_now(d->c), tppe_now_ns(), d->started_ns >= 0});
      return 0;
    };
    table.audio_configure = [](void *ctx, int32_t, int32_t, int32_t, const char *) -> int32_t {
      static_cast<LateDevice *>(ctx)->events.push_back('c');
      return 0;
    };
    table.audio_write = [](void *ctx, const uint8_t *const *, const int32_t *, int32_t, int64_t t) -> int32_t {
      auto *d = static_cast<LateDevice *>(ctx);
      d->events.push_back('w');
      if (d->start < 0) d->start = t < 0 ? 0 : t;
      return 0;
    };
    table.audio_clock_now = [](void *ctx) -> int64_t {
      auto *d = static_cast<LateDevice *>(ctx);
      if (d->start < 0) return -1;
      return d->started_ns < 0 ? d->start : d->start + (tppe_now_ns() - d->started_ns) / 100;
    };
    EXPECT_EQ(tppe_install_backend(c, &table), 0);
  }
  size_t writes() const { return size_t(std::count(events.begin(), events.end(), 'w')); }
};

}  // namespace

// A start with sound shows its first picture at once, with the device already open and
// before any sound is written: handing it over (the costliest picture) costs no sync. The
// clock then holds until the device plays, and from there every picture is on the sound's
// time.
TEST_F(EnginePacing, FirstPictureBeforeTheSoundThenTheSoundsTime) {
  tppe_ctx *c = tppe_open_path(av_.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  LateDevice dev(c);
  ASSERT_GE(c->sel_audio, 0);
  const int64_t play_ns = tppe_now_ns();
  ASSERT_EQ(tppe_play(c), 0);
  for (int i = 0; i < 100000 && dev.shown.empty(); i++) ASSERT_GE(tppe_pump(c, 0), 0) << tppe_last_error(c);
  ASSERT_EQ(dev.shown.size(), 1u);
  EXPECT_FALSE(dev.shown[0].sound);
  const std::string order(dev.events.begin(), dev.events.end());
  EXPECT_EQ(order.substr(0, order.find('p') + 1), "cp") << "the device opens before the first picture, the sound follows it";
  // The sound is written, but its device has not started: no second picture.
  for (int i = 0; i < 100000 && dev.writes() < 3; i++) ASSERT_GE(tppe_pump(c, 0), 0) << tppe_last_error(c);
  ASSERT_GE(dev.writes(), 3u);
  for (int i = 0; i < 20; i++) ASSERT_GE(tppe_pump(c, 1), 0);
  dev.started_ns = tppe_now_ns();
  for (int i = 0; i < 100000 && dev.shown.size() < 6; i++) ASSERT_GE(tppe_pump(c, 2), 0) << tppe_last_error(c);
  ASSERT_GE(dev.shown.size(), 6u);
  for (size_t i = 1; i < dev.shown.size(); i++) {
    SCOPED_TRACE(i);
    if (!dev.shown[i].sound) {
      // Only a device that has not played for a second lets the pictures go on without it
      // (a machine too busy for this test's pace); their times then follow no sound.
      EXPECT_GE(dev.shown[i].wall_ns - play_ns, 1000000000) << "a picture came before the sound started";
      break;
    }
    // Handed over when due on the sound's clock (less at most half a frame of lead).
    EXPECT_GE(dev.shown[i].clock - dev.shown[i].pts, -200000);
  }
  EXPECT_EQ(c->stats.dropped, 0);
  tppe_close(c);
}

TEST_F(EnginePlayback, ForcedSoftwareNeverAsksTheBackend) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), "{\"force_sw\":true}");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, "{\"hw\":\"all\"}"), 0);
  c->sel_audio = -1;
  for (int i = 0; i < 10000 && c->stats.presented == 0; i++) ASSERT_GE(tppe_pump(c, 0), 0);
  EXPECT_EQ(c->stats.presented, 1);
  EXPECT_EQ(c->stats.sw_frames, 1);
  EXPECT_EQ(c->nb_fallbacks, 0);
  EXPECT_EQ(c->slots[c->sel_video].dec_sw, 1);
  EXPECT_EQ(c->slots[c->sel_video].fallback_reason, 0);
  tppe_close(c);
}

TEST_F(EnginePlayback, HardwarePathAndFallbackReasons) {
  // reason 0: hardware throughout; 1: declined; 2: no handle; 3: a receive fails midway.
  const struct {
    const char *config;
    bool null_open;
    int reason;
  } cases[] = {
      {"{\"hw\":\"h264, hevc\"}", false, 0},
      {"{\"hw\":\"hevc,vp9\"}", false, 1},
      {"{\"hw\":\"all\"}", true, 2},
      {"{\"hw\":\"h264\",\"hw_fail_frame\":5}", false, 3},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.config);
    // Video alone runs in real time: eight times as fast here, with nothing dropped as late.
    tppe_ctx *c = tppe_open_path(clip_.c_str(), "{\"drop_ms\":100000}");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(tppe_set_rate(c, 8.0), 0);
    ASSERT_EQ(tppe_install_fake_backend(c, k.config), 0);
    tppe_backend table = c->fake_table;
    if (k.null_open) {
      table.hw_open = nullptr;
      ASSERT_EQ(tppe_install_backend(c, &table), 0);
    }
    c->sel_audio = -1;
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    tppe_slot *v = &c->slots[c->sel_video];
    EXPECT_EQ(v->fallback_reason, k.reason);
    std::vector<int> hw = hw_flags(c);
    ASSERT_FALSE(hw.empty());
    if (k.reason == 0) {
      EXPECT_EQ(c->nb_fallbacks, 0);
      EXPECT_EQ(c->stats.hw_frames, frames_);
      EXPECT_EQ(int(hw.size()), frames_);
      for (int f : hw) EXPECT_EQ(f, 1);
      EXPECT_EQ(v->done, 1);  // drained and closed at the end
      EXPECT_EQ(v->hw, nullptr);
    } else {
      ASSERT_EQ(c->nb_fallbacks, 1);
      EXPECT_EQ(c->fallbacks[0].stream, v->index);
      EXPECT_EQ(c->fallbacks[0].reason, k.reason);
      EXPECT_EQ(v->fell_back, 1);
      EXPECT_EQ(v->dec_sw, 1);
      EXPECT_EQ(hw.back(), 0);
    }
    if (k.reason == 3) {
      EXPECT_EQ(hw.front(), 1);
      EXPECT_GT(c->stats.hw_frames, 0);
      EXPECT_GT(c->stats.sw_frames, 0);
      EXPECT_GT(c->fallbacks[0].at_ticks, 0);  // logged with the clock of that moment
    } else if (k.reason != 0) {
      EXPECT_EQ(c->stats.presented, frames_);
    }
    tppe_close(c);
  }
}

TEST_F(EnginePlayback, FallbackLogKeepsSixteen) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  tppe_slot *v = &c->slots[c->sel_video];
  EXPECT_EQ(tppe_use_fallback(c, nullptr, 1), TPPE_E_INVAL);
  for (int i = 0; i < 17; i++) {
    v->dec_open = 0;
    v->dec_sw = 0;
    EXPECT_EQ(tppe_use_fallback(c, v, 1 + i % 3), 0);
  }
  EXPECT_EQ(c->nb_fallbacks, 16);
  EXPECT_EQ(v->fallback_reason, 2);  // the last one is carried out, only not logged
  EXPECT_EQ(tppe_use_fallback(c, v, 2), 0);  // already software: nothing logged
  EXPECT_EQ(c->nb_fallbacks, 16);
  tppe_close(c);
}

TEST_F(EnginePlayback, DropAndPresentWindow) {
  // drop_ms 120, clock at 10 s, 40 ms frames.
  const struct {
    int64_t at;
    bool held;  // the clock waits for the first picture after a seek
    int32_t result;
    int dropped;
    int presented;
  } cases[] = {
      {98500000, false, 1, 1, 0},   // 150 ms late: dropped
      {99000000, false, 0, 0, 1},   // 100 ms late: presented
      {100000000, false, 0, 0, 1},  // on time: presented
      {100100000, false, 1, 0, 0},  // 10 ms early: waits
      {100500000, true, 0, 0, 1},   // held: the picture is shown and the clock starts from it
      {98500000, true, 1, 1, 0},    // held, but late all the same
      {900000000, false, 0, 0, 1},  // a jump past the end (20 s here): shown, the clock restarts from it
      {190000000, false, 1, 0, 0},  // 9 s ahead but within the medium: waits
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.at);
    SCOPED_TRACE(k.held);
    tppe_ctx *c = tppe_open_path(clip_.c_str(), "{\"clock_system\":true}");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    tppe::clock_anchor(c, 100000000, k.held);
    c->duration_ticks = 200000000;
    tppe_slot *v = &c->slots[c->sel_video];
    ASSERT_EQ(tppe_decoder_open(c, v, 1), 0);
    v->frame = av_frame_alloc();
    v->frame_pending = 1;
    v->pending_ticks = k.at;
    v->pending_dur = 400000;
    EXPECT_EQ(tppe_pump_video(c), k.result);
    EXPECT_EQ(c->stats.dropped, k.dropped);
    EXPECT_EQ(c->stats.presented, k.presented);
    if (k.presented) {
      EXPECT_EQ(c->clk.anchor, k.held || k.at > 200000000 ? k.at : 100000000);
      EXPECT_EQ(c->clk.hold, 0);
      if (k.at < 200000000) {
        EXPECT_EQ(c->stats.max_drift, k.held ? 0 : std::abs(k.at - 100000000));
      }
    }
    EXPECT_EQ(v->frame_pending, k.result == 1 && !k.dropped ? 1 : 0);
    tppe_close(c);
  }
}

TEST_F(EnginePlayback, DamagedPacketIsSkippedAndReported) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  AVPacket *bad = av_packet_alloc();
  ASSERT_EQ(av_new_packet(bad, 64), 0);
  std::memset(bad->data, 0xFF, 64);
  ASSERT_EQ(tppe_q_push(&c->slots[c->sel_audio].q, bad), 0);
  av_packet_free(&bad);
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(tppe_last_error_code(c), TPPE_E_DECODE);
  EXPECT_EQ(std::string(tppe_last_error(c)).rfind("audio send_packet: ", 0), 0u) << tppe_last_error(c);
  EXPECT_EQ(c->stats.presented + c->stats.dropped, frames_);
  tppe_close(c);
}

TEST_F(EnginePlayback, PacketsOfAStreamNoLongerSelectedKeepTheEndAway) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  // The audio stream was deselected while one of its packets waited in its queue.
  tppe_slot *old_audio = &c->slots[c->sel_audio];
  AVPacket *p = av_packet_alloc();
  ASSERT_EQ(av_new_packet(p, 8), 0);
  ASSERT_EQ(tppe_q_push(&old_audio->q, p), 0);
  av_packet_free(&p);
  c->sel_audio = -1;
  ASSERT_EQ(tppe_set_rate(c, 8.0), 0);  // the video plays in real time: quickly, then
  ASSERT_EQ(tppe_play(c), 0);
  int32_t r = 0;
  for (int i = 0; i < 100000 && c->stats.presented + c->stats.dropped < frames_; i++) ASSERT_GE(r = tppe_pump(c, 5), 0);
  EXPECT_EQ(c->stats.presented + c->stats.dropped, frames_);
  EXPECT_EQ(r = tppe_pump(c, 0), 1);
  EXPECT_EQ(tppe_eof(c), 1);
  EXPECT_GT(tppe_q_depth(&old_audio->q), 0);
  tppe_q_clear(&old_audio->q);
  EXPECT_EQ(tppe_pump(c, 0), 2);
  tppe_close(c);
}

TEST_F(EnginePlayback, WithoutAudioOutputAudioIsDecodedAndDropped) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  tppe_backend only_video{};
  only_video.abi = 1;
  static int presented;
  presented = 0;
  only_video.video_present = [](void *, const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t, int64_t) {
    EXPECT_EQ(hw, nullptr);
    EXPECT_NE(sw, nullptr);
    EXPECT_EQ(sw->width, 320);
    EXPECT_NE(sw->data[0], nullptr);
    presented++;
    return 0;
  };
  ASSERT_EQ(tppe_install_backend(c, &only_video), 0);
  // No audio clock: the video plays in real time, here eight times as fast.
  ASSERT_EQ(tppe_set_rate(c, 8.0), 0);
  EXPECT_EQ(tt::play_to_end(c), 2);
  EXPECT_EQ(c->slots[c->sel_audio].swr, nullptr);  // dropped before conversion
  EXPECT_EQ(c->slots[c->sel_audio].dec_open, 1);
  EXPECT_EQ(presented + c->stats.dropped, frames_);
  tppe_close(c);
}

TEST(EngineAudio, MonoAt44100) {
  tt::TempDir dir;
  std::string clip = tt::make_clip(dir, "mono.mka", "", "44100:1", 1, "-c:a flac");
  tppe_ctx *c = tppe_open_path(clip.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  tppe_slot *a = &c->slots[c->sel_audio];
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(std::string(tppe_fake_audio_log(tppe_fake_for(c))).rfind("audio_configure 44100 1 3 mono\n", 0), 0u);
  EXPECT_EQ(a->swr_rate, 44100);
  EXPECT_EQ(a->swr_channels, 1);
  // One second of sound, every sample handed over.
  EXPECT_GE(c->clk.audio_end, 9900000);
  tppe_close(c);
}

// An output that cannot take the stream's channels is configured with the most it takes
// (7.1, 5.1, stereo) and every block is written in that format; one that takes nothing
// says so, and the input still plays to its end.
TEST(EngineAudio, OutputThatTakesFewerChannelsGetsAMixDown) {
  struct Output {
    int32_t most = 0;  // channels it takes
    int32_t channels = 0, configures = 0, bad_blocks = 0;
    int64_t samples = 0, end = -1;
    std::string layout;
    tppe_backend table{};
  };
  struct Case {
    int channels, most, expect;
    const char *layout;
  } cases[] = {{6, 2, 2, "stereo"}, {16, 8, 8, "7.1"}, {8, 6, 6, "5.1"}, {6, 6, 6, "5.1"}, {2, 0, 0, ""}};
  tt::TempDir dir;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.channels * 100 + k.most);
    std::string wav = dir.file("c" + std::to_string(k.channels) + ".wav"), log;
    ASSERT_EQ(tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                      "-t 1 -ac " + std::to_string(k.channels) + " '" + wav + "' 2>&1",
                      &log),
              0)
        << log;
    tppe_ctx *c = tppe_open_path(wav.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    Output o;
    o.most = k.most;
    o.table.abi = 2;
    o.table.name = "few-channels";
    o.table.ctx = &o;
    o.table.audio_configure = [](void *ctx, int32_t, int32_t ch, int32_t, const char *layout) -> int32_t {
      auto *o = static_cast<Output *>(ctx);
      if (ch > o->most) return TPPE_E_AUDIO_FORMAT;
      o->channels = ch;
      o->layout = layout ? layout : "";
      o->configures++;
      return 0;
    };
    o.table.audio_write = [](void *ctx, const uint8_t *const *, const int32_t *ls, int32_t n, int64_t t) -> int32_t {
      auto *o = static_cast<Output *>(ctx);
      if (!o->channels) return TPPE_E_AUDIO_FORMAT;
      if (!ls || int64_t(ls[0]) != int64_t(n) * o->channels * 4) o->bad_blocks++;
      o->samples += n;
      o->end = t + int64_t(n) * 10000000 / 48000;
      return 0;
    };
    o.table.audio_clock_now = [](void *ctx) -> int64_t { return static_cast<Output *>(ctx)->end; };
    ASSERT_EQ(tppe_install_backend(c, &o.table), 0);
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    EXPECT_EQ(o.channels, k.expect);
    EXPECT_EQ(o.bad_blocks, 0) << "every block in the configured format";
    if (k.expect > 0) {
      EXPECT_EQ(o.configures, 1);
      EXPECT_NEAR(double(o.samples), 48000.0, 2048.0) << "the whole second";
      EXPECT_EQ(o.layout, k.layout);
    } else {
      EXPECT_NE(std::string(tppe_last_error(c)).find("cannot be played"), std::string::npos) << tppe_last_error(c);
    }
    tppe_close(c);
  }
}

TEST(EngineAudio, RefusedConfigureAndCodecSupport) {
  tppe_ctx *c = tt::bare_context();
  EXPECT_EQ(tppe_codec_supported(nullptr, "h264"), 1);
  EXPECT_EQ(tppe_codec_supported(nullptr, "no-such-codec"), 0);
  EXPECT_EQ(tppe_codec_supported(nullptr, ""), 0);
  EXPECT_EQ(tppe_codec_supported(nullptr, nullptr), 0);
  ASSERT_EQ(tppe_install_fake_backend(c, "{\"hw\":\"h264\"}"), 0);
  EXPECT_EQ(tppe_codec_supported(c, "h264"), 2);
  EXPECT_EQ(tppe_codec_supported(c, "hevc"), 1);
  EXPECT_EQ(tppe_codec_supported(c, "nothing"), 0);
  tppe_close(c);
}

}  // namespace
