// Media that must play on although part of it is odd: timestamps that start over, a track
// whose decoder cannot open, a download cut short, a song's cover picture.
#include <cmath>

#include "helpers.h"

namespace {

constexpr int64_t kSec = TPPE_TICKS_PER_SECOND;

int32_t first_of_kind(tppe_ctx *c, int32_t kind) {
  for (int32_t i = 0; i < c->nb_slots; i++) {
    if (c->slots[i].kind == kind) return i;
  }
  return -1;
}

std::string ffmpeg(const std::string &args) {
  std::string log;
  int st = tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " 2>&1", &log);
  EXPECT_EQ(st, 0) << log;
  return log;
}

class EngineHardy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new tt::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static tt::TempDir *dir_;
};
tt::TempDir *EngineHardy::dir_ = nullptr;

// Two recordings joined end to end (each starting at 1.4 s): both parts show, the position
// keeps growing through the join, and a seek into the first part still lands there.
TEST_F(EngineHardy, JoinedTransportStreamsPlayBothParts) {
  const struct {
    const char *name;
    const char *audio;
  } cases[] = {{"with sound", "48000:2"}, {"video only", ""}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string part = tt::make_clip(*dir_, std::string("part-") + (*k.audio ? "av" : "v") + ".ts",
                                           "160x120:rate=25", k.audio, 2, "-f mpegts");
    const std::string joined = part + ".joined.ts";
    ASSERT_EQ(tt::run("cat '" + part + "' '" + part + "' > '" + joined + "'"), 0);
    const int frames = tt::ffprobe_video_frames(joined);
    ASSERT_EQ(frames, 100);

    tppe_ctx *c = tppe_open_path(joined.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    // The test backend's sound clock runs ahead of real time, so pictures with sound may be
    // dropped; every one of them still reaches its time.
    const bool sound = *k.audio != 0;
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    EXPECT_GE(c->stats.presented + c->stats.dropped, frames - 5);
    if (!sound) {
      EXPECT_LE(c->stats.dropped, 5);
    }
    EXPECT_GE(tppe_clock_now(c), 38 * kSec / 10);
    EXPECT_GE(c->duration_ticks, 38 * kSec / 10);

    // Back into the first part: it lands there and plays on through the join again.
    int64_t landed = -1;
    ASSERT_EQ(tppe_seek_common(c, kSec, 0, &landed), 0) << tppe_last_error(c);
    EXPECT_NEAR(double(landed), double(kSec), 0.1 * kSec);
    const int64_t shown = c->stats.presented + c->stats.dropped;
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    EXPECT_GE(c->stats.presented + c->stats.dropped - shown, frames - 25 - 5);
    EXPECT_GE(tppe_clock_now(c), 38 * kSec / 10);
    tppe_close(c);
  }
}

// A stream whose decoder cannot open (a damaged Vorbis setup header, a codec nobody decodes)
// is dropped once and marked unusable; the other streams play.
TEST_F(EngineHardy, TrackThatCannotBeDecodedIsDroppedAndTheOthersPlay) {
  const std::string srt = dir_->file("one.srt");
  {
    std::ofstream out(srt);
    out << "1\n00:00:00,200 --> 00:00:01,000\nhello\n\n";
  }
  const std::string source = dir_->file("vp8-vorbis.mkv");
  ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=sample_rate=44100:duration=2 -i '" +
         srt + "' -map 0 -map 1 -map 2 -c:v libvpx -b:v 200k -c:a libvorbis -c:s srt '" + source + "'");
  const std::string bytes = tt::read_file(source);
  const struct {
    const char *name;
    std::string find, put;  // put over the bytes after find (or over find itself when put is as long)
    bool after;
    int32_t kind, which;
  } cases[] = {
      {"damaged Vorbis setup header", "\x05vorbis", std::string(64, '\xff'), true, TPPE_KIND_AUDIO, 1},
      {"video codec nobody decodes", "V_VP8", "V_QQ8", false, TPPE_KIND_VIDEO, 0},
      {"subtitle codec nobody decodes", "S_TEXT/UTF8", "S_TEXT/QQQ8", false, TPPE_KIND_SUBTITLE, 2},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::string damaged = bytes;
    const size_t at = damaged.find(k.find);
    ASSERT_NE(at, std::string::npos);
    damaged.replace(k.after ? at + k.find.size() : at, k.put.size(), k.put);
    const std::string path = dir_->file(std::string("damaged-") + char('0' + k.which) + ".mkv");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << damaged;
    }
    tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    const int32_t bad = first_of_kind(c, k.kind);
    ASSERT_GE(bad, 0);
    if (k.kind == TPPE_KIND_SUBTITLE) {
      ASSERT_EQ(tppe_select(c, -1, -1, bad, -1), 0);
    }
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    if (k.kind != TPPE_KIND_VIDEO) {
      EXPECT_GE(c->stats.presented + c->stats.dropped, 45);
    }
    if (k.kind != TPPE_KIND_AUDIO) {
      EXPECT_GE(c->clk.audio_end, 19 * kSec / 10);
    }
    EXPECT_EQ(c->slots[bad].unusable, 1);
    EXPECT_EQ(tppe_selected(c, k.which), -1);
    tppe_buf b{};
    ASSERT_EQ(tppe_stream_json_into(c, &b, bad), 0);
    EXPECT_NE(std::string(b.data).find("\"unusable\":1"), std::string::npos) << b.data;
    tppe_buf_free(&b);
    // Chosen again, it is refused.
    const int32_t again[4] = {k.which == 0 ? bad : -1, k.which == 1 ? bad : -1, k.which == 2 ? bad : -1, -1};
    EXPECT_NE(tppe_select(c, again[0], again[1], again[2], again[3]), 0);
    EXPECT_EQ(tppe_selected(c, k.which), -1);
    tppe_close(c);
  }
}

// Choosing the picture of another program brings its sound along, unless that sound was dropped
// as undecodable: then the sound played before stays.
TEST_F(EngineHardy, OtherProgramsUndecodableSoundIsNotTakenAlong) {
  const std::string path = dir_->file("two-programs.ts");
  ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1 "
         "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1 "
         "-map 0 -map 1 -map 2 -map 3 -c:v mpeg2video -c:a mp2 -program title=a:st=0:st=1 "
         "-program title=b:st=2:st=3 '" + path + "'");
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "decodable");
    tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(c->fmt->nb_programs, 2u);
    ASSERT_EQ(tppe_selected(c, 0), 0);
    ASSERT_EQ(tppe_selected(c, 1), 1);
    c->slots[3].unusable = dropped ? 1 : 0;
    ASSERT_EQ(tppe_select(c, 2, -1, -1, -1), 0) << tppe_last_error(c);
    EXPECT_EQ(tppe_selected(c, 1), dropped ? 1 : 3);
    tppe_close(c);
  }
}

// An MKV with picture, sound and text subtitles whose last 5 % is missing plays what it holds,
// with the subtitles shown, as the same cut does without them.
TEST_F(EngineHardy, CutDownloadWithSubtitlesPlaysWhatItHolds) {
  const std::string srt = dir_->file("cut.srt");
  {
    std::ofstream out(srt);
    out << "1\n00:00:00,200 --> 00:00:01,000\nfirst\n\n2\n00:00:01,500 --> 00:00:02,500\nsecond\n\n";
  }
  const std::string full = dir_->file("full.mkv");
  // One key frame, so that only the sound's index finds the start again.
  ffmpeg("-f lavfi -i testsrc=size=1280x720:rate=25:duration=3 -f lavfi -i sine=sample_rate=48000:duration=3 -i '" +
         srt + "' -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -g 250 -pix_fmt yuv420p -c:a aac -c:s srt '" +
         full + "'");
  const std::string bytes = tt::read_file(full);
  const std::string cut = dir_->file("cut.mkv");
  {
    std::ofstream out(cut, std::ios::binary | std::ios::trunc);
    out << bytes.substr(0, bytes.size() * 95 / 100);
  }
  int64_t without = -1;
  for (bool subs : {false, true}) {
    SCOPED_TRACE(subs ? "subtitles shown" : "no subtitles");
    tppe_ctx *c = tppe_open_path(cut.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    ASSERT_GE(tppe_selected(c, 1), 0);
    if (subs) {
      ASSERT_EQ(tppe_select(c, -1, -1, first_of_kind(c, TPPE_KIND_SUBTITLE), -1), 0);
    }
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    const int64_t frames = c->stats.presented + c->stats.dropped;
    EXPECT_GE(frames, 60);
    if (subs) {
      EXPECT_GE(frames, without - 2);
      EXPECT_EQ(c->slots[first_of_kind(c, TPPE_KIND_SUBTITLE)].nb_cues, 2);
      EXPECT_GE(tppe_fake_sub_overlays(tppe_fake_for(c)), 2);
    }
    without = frames;
    tppe_close(c);
  }
}

// A song's cover picture (ID3 in MP3, beside FLAC and M4A) is shown at once and stays.
TEST_F(EngineHardy, CoverPictureShowsAtOnce) {
  const std::string png = dir_->file("cover.png"), jpg = dir_->file("cover.jpg");
  ffmpeg("-f lavfi -i testsrc=size=300x300 -frames:v 1 '" + png + "'");
  ffmpeg("-f lavfi -i testsrc=size=4000x4000 -frames:v 1 -q:v 5 '" + jpg + "'");
  const struct {
    const char *name;
    const std::string *cover;
    const char *codec;
  } cases[] = {{"song-png.mp3", &png, "-c:a libmp3lame -id3v2_version 3"},
               {"song-jpg.mp3", &jpg, "-c:a libmp3lame -id3v2_version 3"},
               {"song-png.flac", &png, "-c:a flac"},
               {"song-jpg.m4a", &jpg, "-c:a aac"}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string song = dir_->file(k.name);
    ffmpeg("-f lavfi -i sine=sample_rate=44100:duration=3 -i '" + *k.cover + "' -map 0:a -map 1:v -c:v copy " +
           k.codec + " -disposition:v:0 attached_pic '" + song + "'");
    tppe_ctx *c = tppe_open_path(song.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    ASSERT_GE(tppe_selected(c, 0), 0);
    ASSERT_GE(tppe_selected(c, 1), 0);
    tppe_play(c);
    // The picture comes before the song is half over.
    for (int i = 0; i < 100000 && c->stats.presented == 0 && tppe_clock_now(c) < 15 * kSec / 10; i++) {
      int32_t r = tppe_pump(c, 2);
      ASSERT_GE(r, 0) << tppe_last_error(c);
      if (r == 2) break;
    }
    EXPECT_EQ(c->stats.presented, 1);
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    EXPECT_EQ(c->stats.presented, 1);
    EXPECT_EQ(c->stats.dropped, 0);
    EXPECT_GE(c->clk.audio_end, 29 * kSec / 10);
    // A seek keeps it on screen: shown again where it landed.
    ASSERT_EQ(tppe_seek_common(c, kSec, 0, nullptr), 0) << tppe_last_error(c);
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    EXPECT_EQ(c->stats.presented, 2);
    EXPECT_EQ(c->stats.dropped, 0);
    EXPECT_GE(c->clk.audio_end, 29 * kSec / 10);
    tppe_close(c);
  }
}

}  // namespace

namespace {

// The frame number a picture's brightness tells (its mean luma), -1 when it is no such picture.
int frame_of(const tppe_sw_frame *sw) {
  if (!sw || !sw->data[0] || sw->width <= 0 || sw->height <= 0) return -1;
  int64_t sum = 0;
  for (int y = 0; y < sw->height; y++) {
    for (int x = 0; x < sw->width; x++) sum += sw->data[0][int64_t(y) * sw->linesize[0] + x];
  }
  const double mean = double(sum) / (double(sw->width) * sw->height);
  return int(std::lround((mean - 16) / 4));
}

// The test backend, with each picture's time and the frame number it shows recorded.
struct Shown {
  int64_t t;
  int frame;  // mod 50
};
std::vector<Shown> *g_shown = nullptr;
int32_t (*g_present)(void *, const tppe_hw_frame *, const tppe_sw_frame *, int64_t, int64_t) = nullptr;

int32_t record_present(void *ctx, const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t t, int64_t d) {
  if (g_shown) g_shown->push_back({t, frame_of(sw)});
  return g_present(ctx, hw, sw, t, d);
}

void install_recording_backend(tppe_ctx *c, std::vector<Shown> *shown) {
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  g_shown = shown;
  g_present = c->fake_table.video_present;
  c->fake_table.video_present = record_present;
}

// An audio output as a paused device behaves: its timeline stands at the first write after a
// flush. Pictures are recorded as above.
struct PausedRecorder {
  tppe_backend table{};
  std::vector<Shown> shown;
  int64_t start = -1;
  PausedRecorder() {
    table.abi = 1;
    table.ctx = this;
    table.video_present = [](void *ctx, const tppe_hw_frame *, const tppe_sw_frame *sw, int64_t t, int64_t) {
      static_cast<PausedRecorder *>(ctx)->shown.push_back({t, frame_of(sw)});
      return 0;
    };
    table.audio_write = [](void *ctx, const uint8_t *const *, const int32_t *, int32_t, int64_t t) {
      auto *d = static_cast<PausedRecorder *>(ctx);
      if (d->start < 0) d->start = t;
      return 0;
    };
    table.audio_clock_now = [](void *ctx) { return static_cast<PausedRecorder *>(ctx)->start; };
    table.audio_flush = [](void *ctx) {
      static_cast<PausedRecorder *>(ctx)->start = -1;
      return 0;
    };
  }
};

// The picture at time t (ticks from the start) of a 25 fps clip, as its number mod 50.
int frame_at(int64_t t) { return int(((t * 25 + kSec / 2) / kSec) % 50); }

}  // namespace

// A recording whose clock stands just before the 33-bit wrap at its start: its pictures show
// at their times, and an accurate seek shows the picture asked for.
TEST_F(EngineHardy, TransportStreamStartingBeforeTheClockWrapShowsItsPictures) {
  const std::string ts = dir_->file("wrap.ts");
  ffmpeg(tp_test::numbered_frames("4") + " -c:v libx264 -preset ultrafast -g 25 -output_ts_offset 95440 -f mpegts '" +
         ts + "'");
  tppe_ctx *c = tppe_open_path(ts.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_LT(c->start_ticks, 0) << "the fixture starts before the wrap";
  std::vector<Shown> shown;
  install_recording_backend(c, &shown);
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  EXPECT_GE(c->stats.presented, 90);
  EXPECT_LE(c->stats.dropped, 5);
  ASSERT_FALSE(shown.empty());
  EXPECT_LT(shown.front().t, kSec / 10);
  for (const Shown &s : shown) EXPECT_EQ(s.frame, frame_at(s.t)) << "at " << s.t;

  for (int64_t at : {3 * kSec, 14 * kSec / 10}) {
    SCOPED_TRACE(at);
    shown.clear();
    int64_t landed = -1;
    ASSERT_EQ(tppe_seek_common(c, at, 0, &landed), 0) << tppe_last_error(c);
    EXPECT_NEAR(double(landed), double(at), 200000.0);
    for (int i = 0; i < 50 && shown.empty(); i++) ASSERT_GE(tppe_pump(c, 2), 0) << tppe_last_error(c);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().frame, frame_at(at));
  }
  g_shown = nullptr;
  tppe_close(c);
}

// Input that ends before its stated length (a join whose second part's clock jumps ahead, a
// cut-off download, a header that states far too long a duration) ends at its last picture:
// the clock stands there and no longer plays.
TEST_F(EngineHardy, InputThatEndsEarlyStopsTheClockAtTheLastPicture) {
  const std::string first = dir_->file("jump-1.ts"), second = dir_->file("jump-2.ts");
  ffmpeg(tp_test::numbered_frames("2") + " -c:v libx264 -preset ultrafast -g 25 -f mpegts '" + first + "'");
  ffmpeg(tp_test::numbered_frames("2", 50) + " -c:v libx264 -preset ultrafast -g 25 -output_ts_offset 100 -f mpegts '" +
         second + "'");
  const std::string jumped = dir_->file("jump.ts");
  ASSERT_EQ(tt::run("cat '" + first + "' '" + second + "' > '" + jumped + "'"), 0);

  const std::string whole = dir_->file("whole.mkv"), cut = dir_->file("cut-half.mkv");
  ffmpeg(tp_test::numbered_frames("4") + " -c:v libx264 -preset ultrafast -g 25 '" + whole + "'");
  const std::string bytes = tt::read_file(whole);
  {
    std::ofstream out(cut, std::ios::binary | std::ios::trunc);
    out << bytes.substr(0, bytes.size() / 2);
  }
  const std::string stated = dir_->file("long-stated.mkv");
  {
    std::string b = bytes;
    ASSERT_TRUE(tp_test::set_matroska_duration(b, 4294969));
    std::ofstream out(stated, std::ios::binary | std::ios::trunc);
    out << b;
  }
  const struct {
    const char *name;
    const std::string *path;
    int64_t max_duration;  // 0: as stated
  } cases[] = {{"joined with a jump ahead", &jumped, 45 * kSec / 10},
               {"cut-off download", &cut, 0},
               {"far too long a stated duration", &stated, 0}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    tppe_ctx *c = tppe_open_path(k.path->c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    std::vector<Shown> shown;
    install_recording_backend(c, &shown);
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    ASSERT_GE(shown.size(), 30u);
    for (const Shown &s : shown) EXPECT_EQ(s.frame, frame_at(s.t)) << "at " << s.t;
    const int64_t last = shown.back().t;
    EXPECT_FALSE(tppe_is_playing(c));
    // Later calls keep the clock where the last picture ended.
    for (int i = 0; i < 30; i++) EXPECT_EQ(tppe_pump(c, 5), 2);
    EXPECT_GE(tppe_clock_now(c), last);
    EXPECT_LE(tppe_clock_now(c), last + kSec / 25);
    if (k.max_duration) {
      EXPECT_GE(c->duration_ticks, last);
      EXPECT_LE(c->duration_ticks, k.max_duration);
    }
    // A seek back plays again.
    ASSERT_EQ(tppe_seek_common(c, kSec, 0, nullptr), 0) << tppe_last_error(c);
    shown.clear();
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().frame, frame_at(kSec));
    EXPECT_EQ(shown.back().t, last);
    g_shown = nullptr;
    tppe_close(c);
  }
}

// Paused accurate seeks into a recording's last key-frame interval show the pictures asked
// for, as they do earlier in the file; in two recordings joined with their clocks starting
// over, the same holds in the second part, found by its bytes.
TEST_F(EngineHardy, PausedSeeksIntoTheLastKeyFrameIntervalOfATransportStream) {
  const std::string ts = dir_->file("bframes.ts"), joined = dir_->file("bframes-twice.ts");
  ffmpeg(tp_test::numbered_frames("10") +
         " -f lavfi -i sine=sample_rate=48000:duration=10 -c:v libx264 -preset veryfast -bf 2 -g 50 -keyint_min 50 "
         "-sc_threshold 0 -c:a aac -f mpegts '" + ts + "'");
  ASSERT_EQ(tt::run("cat '" + ts + "' '" + ts + "' > '" + joined + "'"), 0);
  for (const std::string *path : {&ts, &joined}) {
    for (bool audio : {true, false}) {
      SCOPED_TRACE(*path);
      SCOPED_TRACE(audio ? "with sound" : "video only");
      tppe_ctx *c = tppe_open_path(path->c_str(), nullptr);
      ASSERT_NE(c, nullptr) << tppe_last_open_error();
      // The sound starts first: the pictures are numbered from the first one's time.
      const AVStream *v = c->slots[c->sel_video].st;
      int64_t first = tppe_pts(c, v->time_base.num, v->time_base.den, v->start_time), part = 0;
      if (path == &joined) {
        // Played through once (with sound, which runs the test backend's clock at decoding
        // speed), so that the join is known; the second part's pictures lie where it put them.
        ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
        ASSERT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
        ASSERT_EQ(c->ts_parts.size(), 1u);
        first += c->slots[c->sel_video].shift;
        part = 10 * kSec;
      }
      PausedRecorder dev;
      std::vector<Shown> &shown = dev.shown;
      ASSERT_EQ(tppe_install_backend(c, &dev.table), 0);
      tppe_pause(c);
      if (!audio) c->sel_audio = -1;
      for (int64_t at : {72 * kSec / 10, 9 * kSec, 96 * kSec / 10, 3 * kSec, 98 * kSec / 10}) {
        at += part;
        SCOPED_TRACE(at);
        shown.clear();
        int64_t landed = -1;
        ASSERT_EQ(tppe_seek_common(c, at, 0, &landed), 0) << tppe_last_error(c);
        EXPECT_NEAR(double(landed), double(at), 200000.0);
        for (int i = 0; i < 30; i++) ASSERT_GE(tppe_pump(c, 2), 0) << tppe_last_error(c);
        EXPECT_EQ(shown.size(), 1u);
        if (shown.empty()) continue;
        EXPECT_EQ(shown.front().t, landed);
        EXPECT_EQ(shown.front().frame, frame_at(at - first));
      }
      tppe_close(c);
    }
  }
}
