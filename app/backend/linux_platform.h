// The platform layer on Linux: SDL2 audio with a ring buffer, the Qt video surface, PNG files
// through QImage, log lines on standard error.
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.h"

namespace tpbk {

class VideoSurface;

class SdlAudio {
 public:
  SdlAudio();
  ~SdlAudio();
  int open(int32_t rate, int32_t channels, AudioTimeline *timeline);
  void close();
  int64_t room();
  void push(const float *data, int64_t frames);
  void clear();
  void setPaused(bool paused);
  int32_t bufferFrames() const { return buffer_frames_; }
  int64_t capacity() const { return int64_t(ring_.size()) / (channels_ ? channels_ : 1); }

 private:
  static void callback(void *self, Uint8 *stream, int len);
  void fill(float *out, int frames);

  std::atomic<SDL_AudioDeviceID> dev_{0};  // paused and resumed from other threads
  bool sdl_ = false;
  int32_t rate_ = 0, channels_ = 0, buffer_frames_ = 0;
  AudioTimeline *timeline_ = nullptr;
  std::mutex mu_;
  std::vector<float> ring_;
  size_t head_ = 0, fill_ = 0;  // in samples
};

class LinuxPlatform : public Platform {
 public:
  // surface may be null: frames are then only counted and kept as the last presented.
  explicit LinuxPlatform(VideoSurface *surface = nullptr);
  ~LinuxPlatform() override;
  void setSurface(VideoSurface *s) { surface_ = s; }

  int64_t nowNs() override;
  void sleepMs(int ms) override;
  void showFrame(std::shared_ptr<const Frame> frame) override;
  void showOverlayPlane(std::shared_ptr<const Frame> plane) override;
  void clearOverlayPlane() override;
  Size displaySize() override;
  int audioOpen(int32_t rate, int32_t channels, AudioTimeline *timeline) override;
  int64_t audioRoom() override { return audio_.room(); }
  void audioPush(const float *data, int64_t frames) override { audio_.push(data, frames); }
  void audioClear() override { audio_.clear(); }
  void audioSetPaused(bool paused) override { audio_.setPaused(paused); }
  void audioClose() override { audio_.close(); }
  bool writePng(const std::string &path, const uint8_t *bgra, int32_t w, int32_t h, int32_t stride) override;
  const char *env(const char *name) override;
  void log(int level, const std::string &line) override;
  void print(const std::string &line) override;

  SdlAudio &audio() { return audio_; }

 private:
  std::atomic<VideoSurface *> surface_{nullptr};
  SdlAudio audio_;
};

}  // namespace tpbk
