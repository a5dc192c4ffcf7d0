// Seek landing, flush and stream selection on generated media.
#include <algorithm>
#include <sstream>

#include "helpers.h"
#include "tpjson.h"

namespace {

constexpr int64_t kSec = TPPE_TICKS_PER_SECOND;

class EngineSeek : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    // 12 s at 25 fps, key frames every 2 s, stereo sound.
    clip_ = tt::make_clip(*dir_, "seek.mp4", "160x120:rate=25", "48000:2", 12, "-g 50 -keyint_min 50 -sc_threshold 0");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  tppe_ctx *open(const char *opts = nullptr) {
    tppe_ctx *c = tppe_open_path(clip_.c_str(), opts);
    EXPECT_NE(c, nullptr) << tppe_last_open_error();
    if (c) {
      EXPECT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    }
    return c;
  }
  static tt::TempDir *dir_;
  static std::string clip_;
};
tt::TempDir *EngineSeek::dir_ = nullptr;
std::string EngineSeek::clip_;

// The time of a clip's last video frame as the engine counts it, from ffprobe's packets.
int64_t last_frame_ticks(tppe_ctx *c, const std::string &path) {
  std::string out;
  EXPECT_EQ(tt::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + path + "'", &out), 0);
  std::istringstream in(out);
  int64_t last = INT64_MIN;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = std::max<int64_t>(last, std::atoll(line.c_str()));
  }
  EXPECT_NE(last, INT64_MIN) << "no video packets";
  const AVRational tb = c->slots[c->sel_video].st->time_base;
  return tppe_pts(c, tb.num, tb.den, last);
}

std::vector<int64_t> presented_frames(tppe_ctx *c) {
  tpjson::Document doc;
  std::vector<int64_t> out;
  if (!doc.parse(tppe_fake_log_json(c))) return out;
  for (tpjson::Value v : doc.root().get("frames").elements()) out.push_back(v.get_sint());
  return out;
}

TEST_F(EngineSeek, LandingPositions) {
  const struct {
    int64_t at;
    int32_t fast;
    int64_t lo, hi;
  } cases[] = {
      {-5 * kSec, 0, 0, 0},                             // clamped to 0
      {10 * kSec, 0, 10 * kSec - 200000, 10 * kSec + 200000},  // accurate: within half a frame
      {9 * kSec + 130000, 0, 9 * kSec + 130000 - 200000, 9 * kSec + 130000 + 200000},
      {10 * kSec, 1, 10 * kSec, 10 * kSec},             // fast on a key frame
      {9 * kSec, 1, 8 * kSec, 8 * kSec},                // fast: the key frame before
      {99 * kSec, 0, 0, 0},                             // beyond the end: the last frame (below)
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.at);
    SCOPED_TRACE(k.fast);
    tppe_ctx *c = open();
    ASSERT_NE(c, nullptr);
    c->sel_audio = -1;
    int64_t landed = -1;
    ASSERT_EQ(tppe_seek_common(c, k.at, k.fast, &landed), 0) << tppe_last_error(c);
    EXPECT_EQ(tppe_last_seek_landed_ticks(c), landed);
    if (k.at > c->duration_ticks) {
      EXPECT_EQ(landed, last_frame_ticks(c, clip_));
    } else {
      EXPECT_GE(landed, k.lo);
      EXPECT_LE(landed, k.hi);
    }
    // The landed frame is the next one shown, at its own time.
    EXPECT_EQ(tppe_pump(c, 0), 0);
    std::vector<int64_t> frames = presented_frames(c);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), landed);
    tppe_close(c);
  }
}

TEST_F(EngineSeek, OvershootingDemuxerIsSeekedFurtherBack) {
  // Seeking in MPEG-TS searches timestamps, not key frames: the first frame decoded after the
  // demuxer's seek can lie well after the target, so the landing starts earlier again.
  std::string ts = dir_->file("overshoot.ts");
  ASSERT_EQ(tt::run("ffmpeg -nostdin -loglevel error -y -i '" + clip_ + "' -c copy '" + ts + "'"), 0);
  tppe_ctx *c = tppe_open_path(ts.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  for (int64_t at : {3 * kSec, 5 * kSec + 400000, 9 * kSec + 800000}) {
    SCOPED_TRACE(at);
    int64_t landed = 0;
    ASSERT_EQ(tppe_seek_common(c, at, 0, &landed), 0);
    EXPECT_GE(landed, at - 200000);
    EXPECT_LE(landed, at + 200000);
  }
  tppe_close(c);
}

TEST_F(EngineSeek, AccurateSeekWithSoundShowsTheLandedFrame) {
  // The sound after the target is kept while the video decodes forward, so the audio clock
  // starts at the target and the landed frame is not dropped as late.
  tppe_ctx *c = open();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_play(c), 0);
  int64_t landed = 0;
  ASSERT_EQ(tppe_seek_common(c, 7 * kSec + 500000, 0, &landed), 0);
  EXPECT_NEAR(double(landed), double(7 * kSec + 500000), 200000.0);
  tppe_slot *a = &c->slots[c->sel_audio];
  ASSERT_GT(tppe_q_depth(&a->q), 0);
  for (int i = 0; i < 200 && tppe_fake_presented(tppe_fake_for(c)) == 0; i++) ASSERT_GE(tppe_pump(c, 0), 0);
  std::vector<int64_t> frames = presented_frames(c);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), landed);
  tppe_close(c);
}

TEST_F(EngineSeek, HardwareStreamLandsOnTheTarget) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, "{\"hw\":\"h264\"}"), 0);
  c->sel_audio = -1;
  ASSERT_EQ(tppe_set_rate(c, 4.0), 0);  // video alone plays in real time: four times as fast
  int64_t landed = 0;
  ASSERT_EQ(tppe_seek_common(c, 6 * kSec + 500000, 0, &landed), 0);
  EXPECT_EQ(landed, 6 * kSec + 500000);  // no decoding forward: late frames are dropped instead
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(c->nb_fallbacks, 0);
  EXPECT_EQ(c->stats.sw_frames, 0);
  std::vector<int64_t> frames = presented_frames(c);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames.front(), 6 * kSec + 500000 - 1200000);
  EXPECT_EQ(frames.back(), 12 * kSec - 400000);
  tppe_close(c);
}

TEST_F(EngineSeek, SeekAfterTheEndPlaysAgain) {
  tppe_ctx *c = open();
  ASSERT_NE(c, nullptr);
  c->sel_audio = -1;
  ASSERT_EQ(tppe_set_rate(c, 4.0), 0);  // video alone plays in real time: four times as fast
  ASSERT_EQ(tt::play_to_end(c), 2);
  int before = tppe_fake_presented(tppe_fake_for(c));
  ASSERT_EQ(tppe_seek(c, 11 * kSec, 0), 0);
  EXPECT_EQ(tppe_eof(c), 0);
  EXPECT_EQ(tt::play_to_end(c), 2);
  EXPECT_EQ(tppe_fake_presented(tppe_fake_for(c)) - before, 25);  // the last second again
  tppe_close(c);
}

TEST_F(EngineSeek, EpochFlushAndBackendCalls) {
  tppe_ctx *c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(tppe_source_epoch(c), 0u);
  ASSERT_EQ(tppe_seek(c, 3 * kSec + 500000, 0), 0);
  EXPECT_EQ(tppe_source_epoch(c), 1u);
  tppe_slot *v = &c->slots[c->sel_video];
  ASSERT_EQ(v->frame_pending, 1);
  ASSERT_GT(tppe_q_depth(&c->slots[c->sel_audio].q), 0);
  int64_t anchor = c->clk.anchor;
  ASSERT_EQ(tppe_flush(c), 0);
  EXPECT_EQ(tppe_source_epoch(c), 2u);
  EXPECT_EQ(tppe_q_depth(&v->q), 0);
  EXPECT_EQ(tppe_q_depth(&c->slots[c->sel_audio].q), 0);
  EXPECT_EQ(v->frame_pending, 0);
  EXPECT_EQ(c->clk.anchor, anchor);  // the clock is left alone
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(tppe_buffer_status(c)));
  EXPECT_EQ(doc.root().get("epoch").get_uint(), 2u);
  ASSERT_TRUE(doc.parse(tppe_fake_log_json(c)));
  EXPECT_EQ(doc.root().get("audio").get("discontinuities").get_uint(), 2u);
  // Playback goes on from where the demuxer is.
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_EQ(tppe_flush(nullptr), TPPE_E_INVAL);
  EXPECT_EQ(tppe_seek(nullptr, 0, 0), TPPE_E_INVAL);
  EXPECT_EQ(tppe_source_epoch(nullptr), 0u);
  tppe_close(c);
  tppe_ctx *bare = tt::bare_context();
  EXPECT_EQ(tppe_seek_common(bare, 0, 0, nullptr), TPPE_E_INVAL);  // no demuxer
  tppe_close(bare);
}

TEST_F(EngineSeek, SeekFailureLeavesStateAlone) {
  // A byte source that cannot seek: the demuxer cannot move either.
  std::string ts = dir_->file("seek.ts");
  ASSERT_EQ(tt::run("ffmpeg -nostdin -loglevel error -y -i '" + clip_ + "' -c copy '" + ts + "'"), 0);
  tt::MemSource src;
  src.data = tt::read_file(ts);
  tppe_io io = src.table(false);
  tppe_ctx *c = tppe_open_io(&io, "seek.ts", nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  AVPacket *p = av_packet_alloc();
  ASSERT_EQ(av_new_packet(p, 8), 0);
  ASSERT_EQ(tppe_q_push(&c->slots[c->sel_video].q, p), 0);
  av_packet_free(&p);
  int depth = tppe_q_depth(&c->slots[c->sel_video].q);
  EXPECT_EQ(tppe_seek(c, 6 * kSec, 0), TPPE_E_SEEK);
  EXPECT_EQ(std::string(tppe_last_error(c)).rfind("av_seek_frame: ", 0), 0u) << tppe_last_error(c);
  EXPECT_EQ(tppe_q_depth(&c->slots[c->sel_video].q), depth);
  EXPECT_EQ(tppe_source_epoch(c), 0u);
  tppe_close(c);
}

TEST_F(EngineSeek, Selection) {
  tppe_ctx *c = open();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_nb_streams(c), 2);
  ASSERT_EQ(c->slots[0].kind, TPPE_KIND_VIDEO);
  const struct {
    int32_t v, a, s1, s2;
    int32_t result;
    const char *message;
  } errors[] = {
      {2, -1, -1, -1, TPPE_E_RANGE, "stream index out of range"},
      {-1, -1, -1, 70, TPPE_E_RANGE, "stream index out of range"},
      {1, -1, -1, -1, TPPE_E_INVAL, "stream 1 is not video"},
      {-1, 0, -1, -1, TPPE_E_INVAL, "stream 0 is not audio"},
      {-1, -1, 1, -1, TPPE_E_INVAL, "stream 1 is not a subtitle"},
      {-1, -1, -1, 0, TPPE_E_INVAL, "stream 0 is not a subtitle"},
  };
  for (const auto &k : errors) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(tppe_select(c, k.v, k.a, k.s1, k.s2), k.result);
    EXPECT_STREQ(tppe_last_error(c), k.message);
    EXPECT_EQ(tppe_selected(c, 0), 0);
    EXPECT_EQ(tppe_selected(c, 1), 1);
  }
  EXPECT_EQ(tppe_select(c, -1, -1, -1, -1), 0);
  EXPECT_EQ(tppe_selected(c, 0), 0);
  EXPECT_EQ(tppe_select(c, -2, -1, -2, -2), 0);
  EXPECT_EQ(tppe_selected(c, 0), -1);
  EXPECT_EQ(tppe_selected(c, 1), 1);
  EXPECT_EQ(tppe_selected(c, 2), -1);
  EXPECT_EQ(tppe_select(c, 0, -2, -1, -1), 0);
  EXPECT_EQ(tppe_selected(c, 0), 0);
  EXPECT_EQ(tppe_selected(c, 1), -1);
  EXPECT_EQ(tppe_selected(c, 4), -1);
  EXPECT_EQ(tppe_selected(nullptr, 0), -1);
  EXPECT_EQ(tppe_select(nullptr, 0, 0, 0, 0), TPPE_E_INVAL);
  tppe_close(c);
}

}  // namespace

namespace {

// An audio output as a device behaves while paused: its timeline starts at the first write
// after a flush and stands still there; pictures are recorded with their times.
struct PausedDevice {
  tppe_backend table{};
  std::vector<int64_t> shown;
  int64_t start = -1;
  int writes = 0;
  PausedDevice() {
    table.abi = 1;
    table.name = "paused-device";
    table.ctx = this;
    table.video_present = [](void *ctx, const tppe_hw_frame *, const tppe_sw_frame *, int64_t t, int64_t) -> int32_t {
      static_cast<PausedDevice *>(ctx)->shown.push_back(t);
      return 0;
    };
    table.audio_write = [](void *ctx, const uint8_t *const *, const int32_t *, int32_t, int64_t t) -> int32_t {
      auto *d = static_cast<PausedDevice *>(ctx);
      d->writes++;
      if (d->start < 0) d->start = t;
      return 0;
    };
    table.audio_clock_now = [](void *ctx) -> int64_t { return static_cast<PausedDevice *>(ctx)->start; };
    table.audio_flush = [](void *ctx) -> int32_t {
      static_cast<PausedDevice *>(ctx)->start = -1;
      return 0;
    };
  }
};

}  // namespace

// A seek while paused shows the landed picture at once and only that one, whether the clock
// then comes from the sound (which starts a little before the picture) or from video alone.
TEST_F(EngineSeek, PausedSeekShowsTheLandedFrame) {
  for (bool audio : {true, false}) {
    for (int64_t at : {int64_t(6 * kSec + 130000), int64_t(3 * kSec), int64_t(9 * kSec + 500000)}) {
      SCOPED_TRACE(audio ? "with audio" : "video only");
      SCOPED_TRACE(at);
      tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
      ASSERT_NE(c, nullptr) << tppe_last_open_error();
      PausedDevice dev;
      ASSERT_EQ(tppe_install_backend(c, &dev.table), 0);
      if (!audio) c->sel_audio = -1;
      // Playing for a moment, then paused.
      tppe_play(c);
      for (int i = 0; i < 20 && dev.shown.size() < 3; i++) tppe_pump(c, 10);
      tppe_pause(c);
      const size_t before = dev.shown.size();
      int64_t landed = -1;
      ASSERT_EQ(tppe_seek_common(c, at, 0, &landed), 0) << tppe_last_error(c);
      for (int i = 0; i < 30; i++) tppe_pump(c, 5);
      ASSERT_EQ(dev.shown.size(), before + 1);
      EXPECT_EQ(dev.shown.back(), landed);
      EXPECT_NEAR(double(landed), double(at), 200000.0);
      if (audio) {
        EXPECT_GT(dev.writes, 0);
      }
      tppe_close(c);
    }
  }
}

namespace {

// A minute at 30 fps, decoded with frame threads: the decoder still holds several frames
// when the input ends.
class EngineSeekEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    clip_ = tt::make_clip(*dir_, "minute.mp4", "160x120:rate=30", "48000:2", 60);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static tt::TempDir *dir_;
  static std::string clip_;
};
tt::TempDir *EngineSeekEnd::dir_ = nullptr;
std::string EngineSeekEnd::clip_;

}  // namespace

// An accurate seek into the last frames or past the end lands on the last frame at or
// before the target, reports its time and shows it, with nothing dropped.
TEST_F(EngineSeekEnd, SeekIntoTheLastFramesLandsOnTheLastFrame) {
  const int64_t targets[] = {59 * kSec + 9500000, 59 * kSec + 9700000, 59 * kSec + 9900000, 70 * kSec};
  for (bool audio : {true, false}) {
    for (bool playing : {true, false}) {
      for (int64_t at : targets) {
        SCOPED_TRACE(audio ? "with audio" : "video only");
        SCOPED_TRACE(playing ? "playing" : "paused");
        SCOPED_TRACE(at);
        tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
        ASSERT_NE(c, nullptr) << tppe_last_open_error();
        ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
        if (!audio) c->sel_audio = -1;
        ASSERT_GT(c->slots[c->sel_video].st->avg_frame_rate.num, 0);
        const int64_t last = last_frame_ticks(c, clip_);
        ASSERT_GT(last, 59 * kSec + 9000000);
        if (playing) tppe_play(c);
        int64_t landed = -1;
        ASSERT_EQ(tppe_seek_common(c, at, 0, &landed), 0) << tppe_last_error(c);
        EXPECT_EQ(landed, last);
        EXPECT_EQ(tppe_last_seek_landed_ticks(c), last);
        if (playing) {
          EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
        } else {
          for (int i = 0; i < 30; i++) ASSERT_GE(tppe_pump(c, 2), 0) << tppe_last_error(c);
        }
        EXPECT_EQ(presented_frames(c), std::vector<int64_t>{last});
        EXPECT_EQ(tppe_fake_dropped(tppe_fake_for(c)), 0);
        EXPECT_EQ(c->stats.dropped, 0);
        tppe_close(c);
      }
    }
  }
}
