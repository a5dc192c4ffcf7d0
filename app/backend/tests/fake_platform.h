// A recording platform: a settable device clock, a ring of fixed size, captured frames and
// messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace tpbk::test {

class FakePlatform : public Platform {
 public:
  // Moves only through sleepMs, play or a test's own assignment, so timing is repeatable.
  int64_t now = 1'000'000'000;  // device clock, ns
  int64_t ring_capacity = 48000;
  int64_t ring_fill = 0;
  bool busy = false;  // the ring takes nothing
  bool refuse_open = false;
  int sleeps = 0;
  int opens = 0;
  bool paused = true;
  int32_t open_rate = 0, open_channels = 0;
  // Borrowed from the caller of audioOpen and null until then; it must outlive later calls to
  // play.
  AudioTimeline *timeline = nullptr;
  Size display;
  std::vector<float> pushed;
  std::vector<std::shared_ptr<const Frame>> frames;
  std::vector<std::string> pngs, logs, prints;
  std::map<std::string, std::string> envs;

  int64_t nowNs() override { return now; }
  void sleepMs(int ms) override {
    sleeps++;
    now += int64_t(ms) * 1000000;
  }
  void showFrame(std::shared_ptr<const Frame> f) override { frames.push_back(std::move(f)); }
  Size displaySize() override { return display; }
  int audioOpen(int32_t rate, int32_t ch, AudioTimeline *tl) override {
    // A refusal returns before anything is recorded, so the counters and format keep their old
    // values.
    if (refuse_open) return -1;
    opens++;
    open_rate = rate;
    open_channels = ch;
    timeline = tl;
    tl->reset(rate, 0);
    return 0;
  }
  int64_t audioRoom() override { return busy ? 0 : ring_capacity - ring_fill; }
  void audioPush(const float *d, int64_t frames) override {
    // Samples are interleaved, so frames are multiplied by the channel count of the last open. The
    // ring's limit is not enforced here; callers are expected to ask audioRoom first.
    pushed.insert(pushed.end(), d, d + frames * open_channels);
    ring_fill += frames;
  }
  void audioClear() override { ring_fill = 0; }
  void audioSetPaused(bool p) override { paused = p; }
  bool writePng(const std::string &path, const uint8_t *, int32_t, int32_t, int32_t) override {
    pngs.push_back(path);
    return true;
  }
  const char *env(const char *name) override {
    auto it = envs.find(name);
    // Unset gives null but set-to-empty gives "", and the dump tests depend on that difference.
    // The pointer is good only until the entry changes.
    return it == envs.end() ? nullptr : it->second.c_str();
  }
  void log(int level, const std::string &line) override { logs.push_back(line); }
  void print(const std::string &line) override { prints.push_back(line); }

  // The device consumes `frames` at `rate` Hz: the clock moves on and the ring drains.
  void play(int64_t frames) {
    // Needs an earlier audioOpen, as open_rate starts at 0 and is the divisor. At 48000 Hz, 480
    // frames move the clock by 10000000 ns.
    now += frames * 1000000000 / open_rate;
    // Playing more than is queued empties the ring instead of going negative.
    ring_fill = ring_fill > frames ? ring_fill - frames : 0;
    // Reported last, so the timeline gets the time at which these frames ended.
    if (timeline) timeline->consumed(frames, now);
  }
};

}  // namespace tpbk::test
