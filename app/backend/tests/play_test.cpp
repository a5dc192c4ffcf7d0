// A generated clip played through the facade, the backend, SDL's disk audio driver and an
// offscreen surface.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tp_testsupport.h"

#include "facade.h"
#include "linux_platform.h"
#include "video_surface.h"

using namespace tpbk;

namespace {

// Aborts when the folder cannot be made: every test here needs one.
class TempDir : public tp_test::TempDir {
 public:
  TempDir() : tp_test::TempDir("tpbk-test") {
    if (path().empty()) std::abort();
  }
  const std::string &path() const { return tp_test::TempDir::path; }
  std::string file(const std::string &name) const { return *this / name; }
};

// The integer after "key": in a compact JSON text; -1 when absent.
long long json_int(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + key.size() + 3, nullptr, 10);
}

std::string output_of(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char b[256];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    pclose(p);
  }
  return out;
}

int run(const std::string &cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<float> floats(const std::vector<uint8_t> &b) {
  std::vector<float> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}

// Drops runs of at least 64 zero samples (32 stereo frames; the tone has none that long).
std::vector<float> without_silence(const std::vector<float> &in) {
  std::vector<float> out;
  size_t i = 0;
  // Leading zeros go whatever their number: the tone itself starts at a zero crossing.
  while (i < in.size() && in[i] == 0.f) i++;
  while (i < in.size()) {
    size_t j = i;
    while (j < in.size() && in[j] == 0.f) j++;
    if (j - i < 64) out.insert(out.end(), in.begin() + i, in.begin() + j);
    if (j < in.size()) out.push_back(in[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

TEST(BackendPlay, ClipThroughFacadeSdlAndSurface) {
  TempDir dir;
  std::string clip = dir.file("clip.mkv");
  // A still picture (so whichever frame is dumped, its pixels are known) and a tone.
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i smptebars=size=160x120:rate=25 "
                "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:v libx264 -preset ultrafast "
                "-pix_fmt yuv420p -c:a flac '" + clip + "'"),
            0)
      << "ffmpeg missing?";
  std::string ref_pcm = dir.file("ref.f32"), ref_rgb = dir.file("ref.bgra");
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + clip + "' -map 0:a -f f32le -ac 2 -ar 48000 '" +
                ref_pcm + "'"),
            0);
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + clip +
                "' -map 0:v -frames:v 1 -sws_flags bilinear -f rawvideo -pix_fmt bgra '" + ref_rgb + "'"),
            0);

  std::string capture = dir.file("capture.f32"), dumps = dir.file("dumps");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
  setenv("TPPE_DUMP_FRAMES", dumps.c_str(), 1);
  unsetenv("TPPE_DUMP_FRAMES_EVERY");

  int argc = 1;
  char arg0[] = "play_test";
  char *argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  int64_t presented = 0;
  {
    VideoSurface surface;
    surface.resize(320, 240);
    surface.show();
    LinuxPlatform platform(&surface);
    Backend backend(platform);
    TppeEngine engine(backend);
    engine.open(clip, {{"drop_ms", int64_t(120)}, {"clock_system", false}});
    ASSERT_NE(engine.handle(), nullptr);
    EXPECT_STREQ(tppe_backend_name(engine.handle()), "linux-ffmpeg-qt-sdl2");
    EXPECT_NE(engine.statusJSON().find("\"linux-ffmpeg-qt-sdl2\""), std::string::npos) << engine.statusJSON();
    ASSERT_EQ(engine.streams().size(), 2u);
    EXPECT_EQ(engine.nStreams(), 2);
    ASSERT_EQ(engine.videoStreams().size(), 1u);
    ASSERT_EQ(engine.audioStreams().size(), 1u);
    EXPECT_EQ(engine.videoStreams()[0].label(), "h264 160x120");
    EXPECT_EQ(engine.audioStreams()[0].label(), "flac 2ch 48000Hz");
    EXPECT_NEAR(engine.durationSeconds(), 2.0, 0.1);
    EXPECT_EQ(engine.selected(0), engine.videoStreams()[0].index);
    EXPECT_EQ(engine.selected(1), engine.audioStreams()[0].index);
    ASSERT_EQ(engine.play(), 0);
    int rounds = 0;
    // Bounded by work, not by time: the loop ends at the end of the clip.
    for (;;) {
      int r = engine.pump(5);
      ASSERT_GE(r, 0) << engine.lastError().second;
      if (r == 2) break;
      QCoreApplication::processEvents();
      ASSERT_LT(++rounds, 2000000);
    }
    // The end comes only after the last decoded frame was shown or dropped.
    long long frames = std::atoll(output_of("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 '" + clip + "'").c_str());
    std::string status = engine.statusJSON();
    EXPECT_GT(frames, 0);
    EXPECT_EQ(json_int(status, "presented") + json_int(status, "dropped"), frames) << status;
    // Let the device play out what is queued.
    while (platform.audio().room() < platform.audio().capacity()) {
      QCoreApplication::processEvents();
      usleep(5000);
    }
    usleep(200000);
    QCoreApplication::processEvents();
    TppeStats st = backend.stats();
    presented = st.presented;
    EXPECT_GT(st.presented, 20);
    EXPECT_EQ(st.swFrames, st.presented);
    EXPECT_EQ(st.displayWidth, 160);
    EXPECT_GT(st.audioWrites, 10);
    EXPECT_EQ(backend.videoSizeNow(), (Size{160, 120}));
    EXPECT_GT(surface.painted(), 0);
    EXPECT_GT(engine.clockTicks(), 12000000);
    engine.close();
  }

  // The capture holds the decoded tone. Silence the device played before it, or during an
  // underrun on a loaded machine, is left out of the comparison.
  std::vector<float> ref = without_silence(floats(slurp(ref_pcm))), cap = without_silence(floats(slurp(capture)));
  ASSERT_GT(ref.size(), 100000u);
  ASSERT_GE(cap.size(), ref.size()) << "the whole clip was heard";
  double worst = 0;
  for (size_t i = 0; i < ref.size(); i++) worst = std::max(worst, double(std::fabs(cap[i] - ref[i])));
  EXPECT_LT(worst, 1e-5);

  // Dumps: frames 0, 10 and 30 (and every 30th), at the clip's size and colours.
  std::vector<std::string> want, got;
  for (int64_t n = 0; n < presented; n++)
    if (n == 10 || n % 30 == 0) want.push_back("presented-" + std::to_string(n) + "-sw.png");
  for (auto &e : std::filesystem::directory_iterator(dumps)) got.push_back(e.path().filename().string());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  std::vector<uint8_t> rgb = slurp(ref_rgb);
  ASSERT_EQ(rgb.size(), 160u * 120 * 4);
  QImage img(QString::fromStdString(dumps + "/presented-10-sw.png"));
  ASSERT_EQ(img.width(), 160);
  ASSERT_EQ(img.height(), 120);
  img = img.convertToFormat(QImage::Format_RGBA8888);
  double sum = 0;
  int worst_px = 0;
  for (int y = 0; y < 120; y++)
    for (int x = 0; x < 160; x++) {
      const uint8_t *p = img.constScanLine(y) + x * 4;
      const uint8_t *r = rgb.data() + (y * 160 + x) * 4;
      int d = std::abs(p[0] - r[2]) + std::abs(p[1] - r[1]) + std::abs(p[2] - r[0]);
      sum += d;
      worst_px = std::max(worst_px, d);
      EXPECT_EQ(p[3], 255);
    }
  EXPECT_LT(sum / (160 * 120), 3.0);
  EXPECT_LT(worst_px, 60);
}

// A seek while paused neither restarts the sound nor the clock; the rate set before it
// survives into the next start.
TEST(BackendPlay, SeekWhilePausedHoldsAndKeepsTheRate) {
  TempDir dir;
  std::string clip = dir.file("tone.mkv");
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                "-t 3 -ac 2 -c:a flac '" + clip + "'"),
            0)
      << "ffmpeg missing?";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", dir.file("capture.f32").c_str(), 1);
  unsetenv("TPPE_DUMP_FRAMES");
  LinuxPlatform platform;
  Backend backend(platform);
  TppeEngine engine(backend);
  engine.open(clip);
  ASSERT_EQ(engine.play(), 0);
  // Some sound first, bounded by work: until the clock has started.
  for (int i = 0; i < 100000 && backend.audioClockNow() < 0; i++) ASSERT_GE(engine.pump(5), 0);
  ASSERT_GE(backend.audioClockNow(), 0);

  backend.pauseAudio();
  ASSERT_EQ(engine.pause(), 0);
  ASSERT_EQ(engine.seek(2.0, true), 0);
  for (int i = 0; i < 100000 && !backend.audioStarted(); i++) ASSERT_GE(engine.pump(5), 0);
  ASSERT_TRUE(backend.audioStarted());
  int64_t held = backend.audioClockNow();
  EXPECT_NEAR(double(held), 2.0e7, 0.1e7);
  usleep(100000);
  EXPECT_EQ(backend.audioClockNow(), held) << "paused: the clock holds after the seek";
  EXPECT_EQ(backend.playbackRate(), 0.0);

  backend.setPlaybackRate(1.5f);
  ASSERT_EQ(engine.seek(0.5, true), 0);
  for (int i = 0; i < 100000 && !backend.audioStarted(); i++) ASSERT_GE(engine.pump(5), 0);
  EXPECT_EQ(backend.playbackRate(), 1.5) << "the seek keeps the rate";
  engine.close();
}

// A clip without sound plays through the backend in real time: every frame shown, none
// early, the whole clip taking its own length.
TEST(BackendPlay, VideoWithoutSoundTakesItsRealDuration) {
  TempDir dir;
  std::string clip = dir.file("video.mkv");
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=2 "
                "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + clip + "'"),
            0)
      << "ffmpeg missing?";
  unsetenv("TPPE_DUMP_FRAMES");
  LinuxPlatform platform;
  Backend backend(platform);
  TppeEngine engine(backend);
  engine.open(clip, {{"drop_ms", int64_t(120)}, {"clock_system", false}});
  ASSERT_EQ(engine.audioStreams().size(), 0u);
  std::vector<std::chrono::steady_clock::time_point> shown;
  backend.onStats = [&](const TppeStats &) { shown.push_back(std::chrono::steady_clock::now()); };
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(engine.play(), 0);
  int r = 0;
  while (r != 2 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
    ASSERT_GE(r = engine.pump(5), 0) << engine.lastError().second;
  }
  ASSERT_EQ(r, 2);
  // From the first picture (the clock waits for it): the last frame starts at 1.967 s and
  // lasts a thirtieth of a second. Nothing comes early; a busy machine may make it late, so
  // lateness gets a looser bound.
  ASSERT_EQ(shown.size(), 60u);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown.front()).count() + 1.0 / 30;
  EXPECT_GT(took, 2.0 - 0.06);
  EXPECT_LT(took, 2.0 + 0.5);
  double span = std::chrono::duration<double>(shown.back() - shown.front()).count();
  EXPECT_GT(span, 59.0 / 30 - 0.06);
  EXPECT_LT(span, 59.0 / 30 + 0.5);
  EXPECT_LT(std::chrono::duration<double>(shown.front() - t0).count(), 1.0);
  TppeStats st = backend.stats();
  EXPECT_EQ(st.presented, 60);
  EXPECT_EQ(st.dropped, 0);
  std::string status = engine.statusJSON();
  EXPECT_EQ(json_int(status, "presented"), 60) << status;
  EXPECT_EQ(json_int(status, "dropped"), 0) << status;
  // Frames are handed over on time (a busy machine may delay one now and then).
  size_t at = status.find("\"mean_abs_drift_ms\":");
  ASSERT_NE(at, std::string::npos) << status;
  EXPECT_LT(std::atof(status.c_str() + at + 20), 10.0) << status;
  backend.onStats = nullptr;
  engine.close();
}

// Pictures of ordinary sizes whose rows end short of the scaler's 16-pixel stores (the
// 240p rung, a tall clip, a size change mid-stream, songs with JPEG covers) play to their
// end into a surface, at their own size and scaled down to a small window.
TEST(BackendPlay, OrdinaryPictureSizesPlayThrough) {
  TempDir dir;
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string x264 = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
  auto tone = [&](double s) {
    return "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + std::to_string(s) + " ";
  };
  auto make = [&](const std::string &args) { ASSERT_EQ(run(ff + args), 0) << args; };
  const std::string q = "'";
  for (const char *size : {"426x240", "300x300", "600x600"})
    make("-f lavfi -i smptebars=size=" + std::string(size) + " -frames:v 1 " + q + dir.file("cover" + std::string(size) + ".jpg") + q);
  make("-f lavfi -i smptebars=size=426x240:rate=25:duration=0.5 " + tone(0.5) + x264 + "-c:a aac " + q +
       dir.file("rung.mp4") + q);
  make("-f lavfi -i smptebars=size=424x240:rate=25:duration=0.5" + x264 + q + dir.file("rung424.mp4") + q);
  make("-f lavfi -i smptebars=size=426x240:rate=25:duration=0.5" + x264 + "-metadata:s:v:0 rotate=90 " + q +
       dir.file("rotated.mp4") + q);
  make("-f lavfi -i testsrc=size=16x4096:rate=25:duration=0.5" + x264 + q + dir.file("tall.mp4") + q);
  make("-f lavfi -i testsrc=size=2x2:rate=25:duration=0.5" + x264 + q + dir.file("tiny.mp4") + q);
  make("-f lavfi -i testsrc=size=320x240:rate=25:duration=0.5" + x264 + q + dir.file("a.ts") + q);
  make("-f lavfi -i smptebars=size=426x240:rate=25:duration=0.5" + x264 + q + dir.file("b.ts") + q);
  make("-i 'concat:" + dir.file("a.ts") + "|" + dir.file("b.ts") + "' -c copy " + q + dir.file("resized.ts") + q);
  make(tone(0.5) + "-i " + q + dir.file("cover426x240.jpg") + q +
       " -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 -disposition:v attached_pic " + q +
       dir.file("song.mp3") + q);
  make(tone(0.5) + "-i " + q + dir.file("cover300x300.jpg") + q +
       " -map 0:a -map 1:v -c:a aac -c:v copy -disposition:v attached_pic " + q + dir.file("song.m4a") + q);
  make(tone(0.5) + "-i " + q + dir.file("cover600x600.jpg") + q +
       " -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 -disposition:v attached_pic " + q +
       dir.file("big-cover.mp3") + q);

  const struct {
    const char *file;
    Size video;           // the last picture's size
    const char *picture;  // what that picture is, decoded by ffmpeg; null when it moves
  } media[] = {
      {"rung.mp4", {426, 240}, "rung.mp4"},        {"rung424.mp4", {424, 240}, "rung424.mp4"},
      {"rotated.mp4", {426, 240}, "rotated.mp4"},  {"tall.mp4", {16, 4096}, nullptr},
      {"tiny.mp4", {2, 2}, nullptr},               {"resized.ts", {426, 240}, "b.ts"},
      {"song.mp3", {426, 240}, "cover426x240.jpg"}, {"song.m4a", {300, 300}, "cover300x300.jpg"},
      {"big-cover.mp3", {600, 600}, "cover600x600.jpg"},
  };
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  unsetenv("TPPE_DUMP_FRAMES");
  int argc = 1;
  char arg0[] = "play_test";
  char *argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  for (const auto &m : media)
    for (Size window : {Size{900, 700}, Size{150, 100}}) {
      SCOPED_TRACE(std::string(m.file) + " in " + std::to_string(window.width) + "x" + std::to_string(window.height));
      VideoSurface surface;
      surface.resize(window.width, window.height);
      surface.show();
      QCoreApplication::processEvents();
      LinuxPlatform platform(&surface);
      Backend backend(platform);
      TppeEngine engine(backend);
      engine.open(dir.file(m.file), {{"drop_ms", int64_t(120)}, {"clock_system", false}});
      ASSERT_NE(engine.handle(), nullptr) << engine.lastError().second;
      ASSERT_EQ(engine.play(), 0);
      int r = 0;
      for (int rounds = 0; r != 2; rounds++) {
        r = engine.pump(5);
        ASSERT_GE(r, 0) << engine.lastError().second;
        QCoreApplication::processEvents();
        ASSERT_LT(rounds, 2000000);
      }
      EXPECT_GT(backend.stats().presented, 0);
      EXPECT_EQ(backend.videoSizeNow(), m.video);
      std::shared_ptr<const Frame> shot = backend.lastPresentedFullSize();
      ASSERT_TRUE(shot);
      ASSERT_EQ(shot->width, m.video.width);
      ASSERT_EQ(shot->height, m.video.height);
      if (m.picture) {
        std::string ref = dir.file(std::string(m.file) + ".bgra");
        ASSERT_EQ(run(ff + "-i '" + dir.file(m.picture) + "' -map 0:v -frames:v 1 -sws_flags bilinear -f rawvideo " +
                      "-pix_fmt bgra '" + ref + "'"),
                  0);
        std::vector<uint8_t> want = slurp(ref);
        ASSERT_EQ(want.size(), size_t(m.video.width) * size_t(m.video.height) * 4);
        double sum = 0;
        for (int y = 0; y < shot->height; y++)
          for (int x = 0; x < shot->width * 4; x++) {
            if (x % 4 == 3) continue;
            sum += std::abs(int(shot->bytes[size_t(y) * size_t(shot->stride) + size_t(x)]) -
                            int(want[(size_t(y) * size_t(shot->width)) * 4 + size_t(x)]));
          }
        EXPECT_LT(sum / (double(shot->width) * shot->height * 3), 3.0);
      }
      engine.close();
    }
}

// Sound of more channels than the device takes (a 16-channel WAV) is mixed down to the most
// it opens with, and heard.
TEST(BackendPlay, SixteenChannelsAreMixedDownAndHeard) {
  TempDir dir;
  std::string wav = dir.file("sixteen.wav");
  // The tone on the two front channels, silence on the other fourteen.
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                "-t 1 -af 'pan=16c|c0=c0|c1=c0' '" + wav + "'"),
            0)
      << "ffmpeg missing?";
  std::string capture = dir.file("capture.f32");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
  unsetenv("TPPE_DUMP_FRAMES");
  {
    LinuxPlatform platform;
    Backend backend(platform);
    TppeEngine engine(backend);
    engine.open(wav);
    ASSERT_EQ(engine.audioStreams().size(), 1u);
    ASSERT_EQ(engine.play(), 0);
    int r = 0;
    for (int i = 0; i < 2000000 && r != 2; i++) ASSERT_GE(r = engine.pump(5), 0) << engine.lastError().second;
    ASSERT_EQ(r, 2);
    ASSERT_TRUE(backend.audioConfigured()) << "the device opened";
    EXPECT_EQ(backend.audioChannels(), 8);
    EXPECT_EQ(backend.audioRate(), 48000);
    while (platform.audio().room() < platform.audio().capacity()) usleep(5000);
    usleep(100000);
    engine.close();
  }
  std::vector<float> cap = floats(slurp(capture));
  ASSERT_GE(cap.size(), size_t(8 * 48000)) << "the whole second was heard";
  double e[8] = {0};
  for (size_t i = 0; i < cap.size(); i++) e[i % 8] += double(cap[i]) * cap[i];
  // 48000 frames of a tone at about a third of full scale.
  EXPECT_GT(e[0], 100.0);
  EXPECT_GT(e[1], 100.0);
  for (int k = 2; k < 8; k++) EXPECT_LT(e[k], 1.0) << "channel " << k;
}
