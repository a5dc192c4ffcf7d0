// Media that must play on although part of it is odd: timestamps that start over, a track
// whose decoder cannot open, a download cut short, a song's cover picture.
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
