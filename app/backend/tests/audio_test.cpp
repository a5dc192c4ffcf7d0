#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "backend.h"
#include "facade.h"
#include "fake_platform.h"
#include "tp_testsupport.h"

using namespace tpbk;
using tpbk::test::FakePlatform;

namespace {

struct Block {
  std::vector<float> pcm;
  const uint8_t *planes[1];
  int32_t ls[1];
  int32_t frames;
  Block(int32_t n, int32_t ch, float v = 0.25f) : pcm(size_t(n) * ch, v), frames(n) {
    planes[0] = reinterpret_cast<const uint8_t *>(pcm.data());
    ls[0] = int32_t(pcm.size() * 4);
  }
};

int32_t write(Backend &b, const Block &blk, int64_t pts) { return b.audioWrite(blk.planes, blk.ls, blk.frames, pts); }

constexpr int64_t kSec = 10000000;

// Runs a shell command, its output folded into the failure text when it fails.
void sh(const std::string &cmd) {
  int code = -1;
  std::string out = tp_test::run_command(cmd + " 2>&1", &code);
  ASSERT_EQ(code, 0) << cmd << "\n" << out;
}

// What the device heard of a file played through the engine and the backend.
struct Heard {
  std::vector<float> pcm;
  int32_t rate = 0, channels = 0;
  int opens = 0;
  std::vector<std::string> logs;
  // The energy of all channels between two times, per frame.
  double energy(double from_s, double to_s) const {
    size_t a = size_t(from_s * rate) * size_t(channels), b = std::min(size_t(to_s * rate) * size_t(channels), pcm.size());
    double e = 0;
    for (size_t i = a; i < b; i++) e += double(pcm[i]) * pcm[i];
    return b > a ? e * channels / double(b - a) : 0;
  }
};

// A device that plays on while a write waits for room.
struct PlayingPlatform : FakePlatform {
  void sleepMs(int ms) override {
    sleeps++;
    play(int64_t(ms) * open_rate / 1000);
  }
};

// The device takes whatever was written after each pump: the run is bounded by work, not time.
Heard playThrough(const std::string &path) {
  Heard h;
  PlayingPlatform p;
  Backend b(p);
  TppeEngine e(b);
  try {
    e.open(path, {{"clock_system", false}});
  } catch (const std::exception &x) {
    ADD_FAILURE() << path << ": " << x.what();
    return h;
  }
  e.play();
  for (int i = 0; i < 1000000; i++) {
    int r = e.pump(0);
    if (r < 0) ADD_FAILURE() << path << ": " << e.lastError().second;
    if (r != 0 && r != 1) break;
    p.play(p.ring_fill > 0 ? p.ring_fill : 480);
  }
  e.close();
  h.pcm = std::move(p.pushed);
  h.rate = p.open_rate;
  h.channels = p.open_channels;
  h.opens = p.opens;
  h.logs = p.logs;
  return h;
}

}  // namespace

TEST(BackendAudio, StateMachine) {
  FakePlatform p;
  Backend b(p);
  Block blk(1024, 2);
  EXPECT_EQ(write(b, blk, 0), -12) << "unconfigured";
  EXPECT_EQ(b.audioClockNow(), -1);

  p.refuse_open = true;
  EXPECT_EQ(b.audioConfigure(44100, 2, 3, "stereo"), -12);
  EXPECT_FALSE(b.audioConfigured());
  p.refuse_open = false;

  ASSERT_EQ(b.audioConfigure(0, 0, 3, nullptr), 0);
  EXPECT_EQ(p.open_rate, 48000);
  EXPECT_EQ(p.open_channels, 2);
  EXPECT_EQ(b.audioRate(), 48000);
  EXPECT_EQ(b.audioChannels(), 2);
  ASSERT_FALSE(p.logs.empty());
  EXPECT_EQ(p.logs.back(), "audio_configure 48000 Hz 2 ch fmt 3 ");
  EXPECT_EQ(b.audioClockNow(), -1) << "configured, waiting";

  const uint8_t *none[1] = {nullptr};
  EXPECT_EQ(b.audioWrite(nullptr, blk.ls, 1024, 0), -4);
  EXPECT_EQ(b.audioWrite(none, blk.ls, 1024, 0), -4);
  EXPECT_EQ(b.audioWrite(blk.planes, blk.ls, 0, 0), -4);

  ASSERT_EQ(write(b, blk, 5 * kSec), 0);
  EXPECT_EQ(p.pushed.size(), 2048u) << "1024 stereo frames, 8192 bytes";
  EXPECT_EQ(b.stats().audioWrites, 1);
  EXPECT_EQ(b.firstAudioPts(), 5 * kSec);
  EXPECT_FALSE(p.paused) << "the first write starts the device";
  EXPECT_EQ(b.audioClockNow(), 5 * kSec);
  p.play(48000);  // one second heard
  EXPECT_EQ(b.audioClockNow(), 6 * kSec);

  ASSERT_EQ(b.audioFlush(), 0);
  EXPECT_EQ(b.audioClockNow(), -1) << "flushed: no clock until the next write";
  ASSERT_EQ(write(b, blk, 20 * kSec), 0);
  EXPECT_EQ(b.audioClockNow(), 20 * kSec);

  // Reset: unconfigured again.
  b.resetState();
  EXPECT_FALSE(b.audioConfigured());
  EXPECT_EQ(write(b, blk, 0), -12);
}

TEST(BackendAudio, BusyRingWaitsHalfASecondThenDrops) {
  FakePlatform p;
  Backend b(p);
  ASSERT_EQ(b.audioConfigure(48000, 2, 3, "stereo"), 0);
  Block blk(1024, 2);
  p.busy = true;
  int64_t t0 = p.now;
  ASSERT_EQ(write(b, blk, 0), 0);
  EXPECT_EQ(p.sleeps, 100);
  EXPECT_EQ(p.now - t0, 500 * 1000000LL);
  EXPECT_EQ(b.audioQueueDropped(), 1);
  EXPECT_EQ(b.stats().audioWrites, 0);
  EXPECT_TRUE(p.pushed.empty());
  // Room appearing midway ends the wait at that check.
  p.busy = false;
  p.ring_fill = p.ring_capacity - 100;
  p.sleeps = 0;
  ASSERT_EQ(write(b, Block(50, 2), 0), 0);
  EXPECT_EQ(p.sleeps, 0);
  EXPECT_EQ(b.stats().audioWrites, 1);
}

TEST(BackendAudio, ClockFollowsConsumedSamples) {
  FakePlatform p;
  Backend b(p);
  ASSERT_EQ(b.audioConfigure(48000, 2, 3, "stereo"), 0);
  p.timeline->reset(48000, 960);  // a 20 ms device buffer
  Block blk(4800, 2);
  ASSERT_EQ(write(b, blk, 2 * kSec), 0);
  // Before the first buffer is heard the clock holds at the start.
  EXPECT_EQ(b.audioClockNow(), 2 * kSec);
  p.play(960);
  EXPECT_EQ(b.audioClockNow(), 2 * kSec);
  p.play(960);
  EXPECT_EQ(b.audioClockNow(), 2 * kSec + 200000);  // 20 ms
  // Between callbacks the position is interpolated, at most one buffer ahead.
  p.now += 10 * 1000000;
  EXPECT_EQ(b.audioClockNow(), 2 * kSec + 300000);
  p.now += 100 * 1000000;
  EXPECT_EQ(b.audioClockNow(), 2 * kSec + 400000);
  // The device's own pace rules, not the system clock: 48,000 frames consumed over a wall
  // second that is 100 ppm long still make exactly one second.
  p.play(960);
  int64_t before = b.audioClockNow();
  for (int i = 0; i < 50; i++) {
    p.now += 20002000 - 20000000;  // each callback 2 us late
    p.play(960);
  }
  EXPECT_EQ(b.audioClockNow() - before, kSec);
  // An underrun plays silence and the clock keeps moving.
  p.ring_fill = 0;
  p.play(48000);
  EXPECT_EQ(b.audioClockNow() - before, 2 * kSec);
}

// A device that starts takes several buffers at once (to fill its own queue) before it plays
// any: the clock then still moves at real time from its first call, not by the burst.
TEST(BackendAudio, StartBurstDoesNotRunTheClockAhead) {
  FakePlatform p;
  Backend b(p);
  ASSERT_EQ(b.audioConfigure(48000, 2, 3, "stereo"), 0);
  p.timeline->reset(48000, 960);
  Block blk(4800, 2);
  ASSERT_EQ(write(b, blk, 2 * kSec), 0);
  for (int i = 0; i < 4; i++) p.timeline->consumed(960, p.now);  // 80 ms taken in one instant
  EXPECT_EQ(b.audioClockNow(), 2 * kSec);
  p.now += 10 * 1000000;
  EXPECT_EQ(b.audioClockNow(), 2 * kSec + 100000);
  // After a second the burst counts as the device's latency and its own pace rules again:
  // 100 further buffers make exactly two seconds, however long the wall says they took.
  for (int i = 0; i < 60; i++) p.play(960);
  int64_t settled = b.audioClockNow();
  EXPECT_NEAR(double(settled), double(2 * kSec + 100000 + 12000000), 10000.0);
  for (int i = 0; i < 100; i++) {
    p.now += 2000;  // each call 2 us late
    p.play(960);
  }
  EXPECT_EQ(b.audioClockNow() - settled, 2 * kSec);
}

TEST(BackendAudio, PauseHoldsTheClockAndSeekKeepsRateAndPause) {
  FakePlatform p;
  Backend b(p);
  ASSERT_EQ(b.audioConfigure(48000, 2, 3, "stereo"), 0);
  Block blk(4800, 2);
  ASSERT_EQ(write(b, blk, 0), 0);
  p.play(48000);
  EXPECT_EQ(b.audioClockNow(), kSec);
  b.pauseAudio();
  EXPECT_TRUE(p.paused);
  p.now += 3000000000LL;
  EXPECT_EQ(b.audioClockNow(), kSec) << "holds while paused";

  // A seek while paused: flush, then the engine writes the new position.
  ASSERT_EQ(b.audioFlush(), 0);
  ASSERT_EQ(write(b, blk, 30 * kSec), 0);
  EXPECT_TRUE(p.paused) << "the seek does not restart the sound";
  p.now += 1000000000LL;
  EXPECT_EQ(b.audioClockNow(), 30 * kSec) << "nor the clock";
  EXPECT_EQ(b.playbackRate(), 0.0);

  // Resume at 1.5 from where it was paused.
  // The 0.1 s queued while paused plays at its own tempo, the rest at 1.5.
  b.setPlaybackRate(1.5f);
  EXPECT_FALSE(p.paused);
  p.play(48000);
  EXPECT_EQ(b.audioClockNow(), 30 * kSec + 1000000 + 13500000);

  // A seek at 1.5 stays at 1.5.
  ASSERT_EQ(b.audioFlush(), 0);
  ASSERT_EQ(write(b, blk, 60 * kSec), 0);
  EXPECT_EQ(b.playbackRate(), 1.5);
  p.play(48000);
  EXPECT_EQ(b.audioClockNow(), 60 * kSec + 15000000);
  // At 1.5 the device hears about a third fewer frames than were written.
  size_t frames = p.pushed.size() / 2;
  EXPECT_LT(frames, size_t(4800 * 2 + 4800 + 4800 * 2 / 3 + 2048));
}

TEST(BackendAudio, FirstBlockWithoutTimestampContinuesTheClock) {
  FakePlatform p;
  Backend b(p);
  ASSERT_EQ(b.audioConfigure(48000, 2, 3, "stereo"), 0);
  Block blk(4800, 2);
  EXPECT_EQ(write(b, blk, -1), 0);
  EXPECT_EQ(b.audioClockNow(), 0) << "nothing known yet: from 0";
  ASSERT_EQ(write(b, blk, 40 * kSec), 0);
  p.play(24000);
  int64_t at = b.audioClockNow();
  EXPECT_EQ(at, 5000000);
  ASSERT_EQ(b.audioFlush(), 0);
  ASSERT_EQ(write(b, blk, -1), 0);
  EXPECT_EQ(b.audioClockNow(), at) << "restarts at the last clock, not near 0";
}

TEST(BackendAudio, RateChangeAppliesToAudioWrittenAfterIt) {
  FakePlatform p;
  Backend b(p);
  ASSERT_EQ(b.audioConfigure(48000, 2, 3, "stereo"), 0);
  Block blk(48000, 2);
  ASSERT_EQ(write(b, blk, 0), 0);  // one second at rate 1 queued
  b.setPlaybackRate(2.0f);
  p.play(24000);
  EXPECT_EQ(b.audioClockNow(), 5000000) << "queued audio keeps its tempo";
  p.play(24000);
  EXPECT_EQ(b.audioClockNow(), kSec);
  ASSERT_EQ(write(b, blk, -1), 0);
  p.play(12000);
  EXPECT_EQ(b.audioClockNow(), kSec + 5000000) << "a quarter second of device time at rate 2";
}

TEST(BackendAudio, FourAndFiveChannelsReachTheDeviceInItsOrder) {
  struct Case {
    int ch;
    const char *layout;
  } cases[] = {{4, "4.0"}, {5, "5.0"}};
  for (const Case &c : cases) {
    FakePlatform p;
    Backend b(p);
    ASSERT_EQ(b.audioConfigure(48000, c.ch, 3, c.layout), 0);
    // A tone on the first channel only (front left) must stay on the device's first channel.
    Block blk(4800, c.ch, 0.f);
    for (int i = 0; i < 4800; i++) blk.pcm[size_t(i) * c.ch] = 0.5f * std::sin(i * 0.05f);
    ASSERT_EQ(write(b, blk, 0), 0);
    ASSERT_EQ(write(b, blk, -1), 0);
    ASSERT_GT(p.pushed.size(), size_t(4800 * c.ch));
    double e[8] = {0};
    for (size_t i = 0; i < p.pushed.size(); i++) e[i % c.ch] += double(p.pushed[i]) * p.pushed[i];
    EXPECT_GT(e[0], 100.0) << c.ch;
    for (int k = 1; k < c.ch; k++) EXPECT_LT(e[k], 1e-3) << c.ch << " channel " << k;
  }
}

// Broadcast recordings and joined files whose sound changes its channels or rate midway (the
// demuxer meets the change ahead of the decoder): the device keeps the format it opened
// with, every second is heard at the device's rate, and the sound after the change still
// sounds.
TEST(BackendAudio, FormatChangingMidStreamIsConvertedToTheDevicesFormat) {
  tp_test::TempDir dir("tpbk-audio");
  ASSERT_FALSE(dir.path.empty());
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  auto tone = [&](int rate, int ch, double s, const std::string &codec, const std::string &out) {
    sh(ff + "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(s) +
       " -ac " + std::to_string(ch) + " -c:a " + codec + " '" + dir / out + "'");
  };
  auto join = [&](const std::string &a, const std::string &b, const std::string &out) {
    sh("cat '" + dir / a + "' '" + dir / b + "' > '" + dir / out + "'");
  };
  tone(48000, 6, 4, "ac3", "surround.ac3");
  tone(48000, 2, 2, "ac3", "stereo.ac3");
  join("surround.ac3", "stereo.ac3", "ac3.ac3");
  sh(ff + "-i '" + dir / "ac3.ac3" + "' -c copy '" + dir / "ac3.ts" + "'");
  tone(44100, 2, 4, "libmp3lame", "a.mp3");
  tone(8000, 1, 2, "libmp3lame", "b.mp3");
  join("a.mp3", "b.mp3", "joined.mp3");
  tone(48000, 2, 4, "mp2", "a.mp2");
  tone(48000, 1, 2, "mp2", "b.mp2");
  join("a.mp2", "b.mp2", "mp2.mp2");
  sh(ff + "-i '" + dir / "mp2.mp2" + "' -c copy '" + dir / "mp2.ts" + "'");
  sh(ff + "-i '" + dir / "mp2.mp2" + "' -c copy -f vob '" + dir / "mp2.mpg" + "'");
  tone(48000, 2, 4, "flac", "a.flac");
  tone(48000, 1, 2, "flac", "b.flac");
  join("a.flac", "b.flac", "joined.flac");

  struct Case {
    const char *file;
    int32_t rate, channels;
  } cases[] = {
      {"ac3.ts", 48000, 6}, {"ac3.ac3", 48000, 6}, {"joined.mp3", 44100, 2},
      {"mp2.ts", 48000, 2}, {"mp2.mpg", 48000, 2}, {"joined.flac", 48000, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Heard h = playThrough(dir / c.file);
    ASSERT_EQ(h.opens, 1) << "one device for the whole file";
    EXPECT_EQ(h.rate, c.rate);
    ASSERT_EQ(h.channels, c.channels);
    ASSERT_EQ(h.pcm.size() % size_t(h.channels), 0u);
    const double seconds = double(h.pcm.size() / size_t(h.channels)) / h.rate;
    EXPECT_NEAR(seconds, 6.0, 0.15) << "every second heard at the device's rate";
    bool finite = true;
    for (float v : h.pcm) finite = finite && std::isfinite(v) && std::fabs(v) <= 2.f;
    EXPECT_TRUE(finite);
    EXPECT_GT(h.energy(0.5, 3.5), 1e-3) << "the sound before the change is heard";
    EXPECT_GT(h.energy(4.5, 5.5), 1e-3) << "the sound after the change is heard";
  }
}

namespace {

// The integer after "key": in a compact JSON text; -1 when absent.
long long json_int(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// Pumps with the device playing 10 ms after each pump until done() or the work bound.
template <class Done>
void pumpUntil(TppeEngine &e, PlayingPlatform &p, Done done, bool device_plays = true) {
  for (int i = 0; i < 200000 && !done(); i++) {
    ASSERT_GE(e.pump(0), 0) << e.lastError().second;
    if (device_plays) p.play(480);
  }
  ASSERT_TRUE(done());
}

}  // namespace

// Paused, an accurate seek shows the frame at the target and the position reads that frame's
// time, not the start of the sound's frame before it (AAC frames fall between the pictures).
TEST(BackendAudio, PausedSeekReadsTheShownFramesTime) {
  tp_test::TempDir dir("tpbk-audio");
  ASSERT_FALSE(dir.path.empty());
  const std::string clip = dir / "clip.mp4";
  sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=32 -f lavfi "
     "-i sine=frequency=440:sample_rate=44100:duration=32 -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p "
     "-c:a aac '" + clip + "'");
  PlayingPlatform p;
  Backend b(p);
  TppeEngine e(b);
  e.open(clip, {{"clock_system", false}});
  ASSERT_EQ(e.play(), 0);
  pumpUntil(e, p, [&] { return e.clockTicks() > kSec; });
  b.pauseAudio();
  ASSERT_EQ(e.pause(), 0);

  struct Case {
    double target;
    int64_t frame;  // the frame at the target, at 30 per second
  } cases[] = {{30.0, 900}, {20.1, 603}, {12.34, 370}, {5.0, 150}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(e.seek(c.target, true), 0);
    const int64_t landed = tppe_last_seek_landed_ticks(e.handle());
    EXPECT_NEAR(double(landed), double(c.frame) * kSec / 30, 1.0);
    pumpUntil(e, p, [&] { return b.audioStarted(); }, false);
    for (int i = 0; i < 20; i++) ASSERT_GE(e.pump(0), 0);
    ASSERT_NE(b.lastPresented(), nullptr);
    EXPECT_EQ(b.lastPresented()->pts, landed) << "the frame at the target shows";
    EXPECT_EQ(e.clockTicks(), landed) << "and the position is its time";
    EXPECT_EQ(b.firstAudioPts(), landed) << "the sound starts with it";
  }
  e.close();
}

// The first switch to another audio track keeps the place: the new sound comes in where
// playback was, and the pictures go on without a jump.
TEST(BackendAudio, AudioTrackSwitchKeepsThePlace) {
  tp_test::TempDir dir("tpbk-audio");
  ASSERT_FALSE(dir.path.empty());
  const std::string clip = dir / "tracks.mkv";
  sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=10 -f lavfi "
     "-i sine=frequency=440:sample_rate=48000:duration=10 -f lavfi -i sine=frequency=660:sample_rate=48000:duration=10 "
     "-map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -c:a aac '" + clip + "'");
  PlayingPlatform p;
  Backend b(p);
  TppeEngine e(b);
  e.open(clip, {{"clock_system", false}});
  ASSERT_EQ(e.audioStreams().size(), 2u);
  const int32_t first = int32_t(e.audioStreams()[0].index), second = int32_t(e.audioStreams()[1].index);
  ASSERT_EQ(e.selected(1), first);
  ASSERT_EQ(e.play(), 0);

  // Switched there and back: the first switch to each track, then one to a track heard before.
  for (int32_t to : {second, first, second}) {
    SCOPED_TRACE(to);
    const int64_t at = e.clockTicks() + 2 * kSec;
    pumpUntil(e, p, [&] { return e.clockTicks() >= at; });
    const long long dropped = json_int(e.statusJSON(), "dropped");
    const int64_t before = e.clockTicks(), started_at = b.firstAudioPts();
    ASSERT_EQ(e.select(-1, to, -1, -1), 0);
    ASSERT_EQ(e.selected(1), to);
    pumpUntil(e, p, [&] { return b.firstAudioPts() >= 0 && b.firstAudioPts() != started_at; });
    EXPECT_NEAR(double(b.firstAudioPts()), double(before), 0.025 * kSec) << "the new sound comes in where playback was";
    EXPECT_NEAR(double(e.clockTicks()), double(before), 0.05 * kSec);
    const int64_t later = e.clockTicks() + kSec;
    pumpUntil(e, p, [&] { return e.clockTicks() >= later; });
    EXPECT_LE(json_int(e.statusJSON(), "dropped") - dropped, 3) << e.statusJSON();
  }
  e.close();
}

// Switching between tracks of one format keeps the device open and plays the new track from
// what the demuxer read already; a track of another format configures the device again.
TEST(BackendAudio, AudioTrackSwitchKeepsTheDeviceOfTheSameFormat) {
  tp_test::TempDir dir("tpbk-audio");
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    const char *name, *second_tone;
    int32_t second_rate, second_channels;
    int opens;  // after three switches
  } cases[] = {
      {"same.mkv", "sine=frequency=660:sample_rate=44100", 44100, 1, 1},
      {"other.mkv", "sine=frequency=660:sample_rate=48000", 48000, 2, 4},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string clip = dir / k.name;
    sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=10 -f lavfi "
       "-i sine=frequency=440:sample_rate=44100:duration=10 -f lavfi -i " + std::string(k.second_tone) +
       ":duration=10 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -c:a aac "
       "-ac:a:0 1 -ac:a:1 " + std::to_string(k.second_channels) + " '" + clip + "'");
    PlayingPlatform p;
    Backend b(p);
    TppeEngine e(b);
    e.open(clip, {{"clock_system", false}});
    ASSERT_EQ(e.audioStreams().size(), 2u);
    const int32_t first = int32_t(e.audioStreams()[0].index), second = int32_t(e.audioStreams()[1].index);
    ASSERT_EQ(e.play(), 0);
    pumpUntil(e, p, [&] { return e.clockTicks() >= kSec; });
    const uint32_t epoch = tppe_source_epoch(e.handle());
    for (int32_t to : {second, first, second}) {
      const int64_t at = e.clockTicks() + kSec, started_at = b.firstAudioPts();
      pumpUntil(e, p, [&] { return e.clockTicks() >= at; });
      ASSERT_EQ(e.select(-1, to, -1, -1), 0);
      pumpUntil(e, p, [&] { return b.firstAudioPts() >= 0 && b.firstAudioPts() != started_at; });
      EXPECT_EQ(b.audioRate(), to == second ? k.second_rate : 44100);
      EXPECT_EQ(b.audioChannels(), to == second ? k.second_channels : 1);
    }
    EXPECT_EQ(p.opens, k.opens);
    EXPECT_EQ(tppe_source_epoch(e.handle()), epoch) << "the input was not read again";
    e.close();
  }
}
