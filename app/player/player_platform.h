// The platform the player gives each backend: the owner's platform with the player's volume
// and mute applied to the samples.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.h"

// Wraps another platform and forwards clock, display, file, environment and log calls to it
// unchanged. Only opening audio and pushing samples have bodies of their own, since those are the
// points where format and sample data pass through. The level and mute live in atomics, so a
// control thread can change them while another thread plays sound.
class PlayerPlatform : public tpbk::Platform {
 public:
  explicit PlayerPlatform(std::unique_ptr<tpbk::Platform> inner);
  ~PlayerPlatform() override;

  // Ownership stays here: the reference is valid only as long as this object lives.
  tpbk::Platform &inner() { return *inner_; }
  // The renderer's volume (0 ... 1) and mute; any thread.
  void setVolume(float v);
  void setMuted(bool m);
  float volume() const { return volume_.load(); }
  bool muted() const { return muted_.load(); }

  int64_t nowNs() override { return inner_->nowNs(); }
  void sleepMs(int ms) override { inner_->sleepMs(ms); }
  void showFrame(std::shared_ptr<const tpbk::Frame> frame) override { inner_->showFrame(std::move(frame)); }
  void showOverlayPlane(std::shared_ptr<const tpbk::Frame> plane) override { inner_->showOverlayPlane(plane); }
  void clearOverlayPlane() override { inner_->clearOverlayPlane(); }
  tpbk::Size displaySize() override { return inner_->displaySize(); }
  int audioOpen(int32_t rate, int32_t channels, tpbk::AudioTimeline *tl) override;
  int64_t audioRoom() override { return inner_->audioRoom(); }
  // The samples arrive const, so a changed level needs a buffer other than the caller's.
  void audioPush(const float *data, int64_t frames) override;
  void audioClear() override { inner_->audioClear(); }
  void audioSetPaused(bool paused) override { inner_->audioSetPaused(paused); }
  void audioClose() override { inner_->audioClose(); }
  bool writePng(const std::string &path, const uint8_t *bgra, int32_t w, int32_t h, int32_t stride) override {
    return inner_->writePng(path, bgra, w, h, stride);
  }
  const char *env(const char *name) override { return inner_->env(name); }
  void log(int level, const std::string &line) override { inner_->log(level, line); }
  void print(const std::string &line) override { inner_->print(line); }

 private:
  std::unique_ptr<tpbk::Platform> inner_;
  std::atomic<float> volume_{1.0f};
  // Separate from the level, so muting need not overwrite the volume to return to.
  std::atomic<bool> muted_{false};
  // A push gives frames, not floats: 480 frames in stereo are 960 values.
  int32_t channels_ = 2;
  // Not atomic or locked, unlike the two controls above, so it must not be used from two threads
  // at once.
  std::vector<float> scratch_;
};
