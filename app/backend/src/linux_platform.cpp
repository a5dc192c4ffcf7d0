/*
 * Plays sound through SDL and carries out the platform calls for time, pictures, files and
 * logging. Sound goes through a ring buffer: push copies interleaved floats in, and SDL's thread
 * reaches fill through callback, takes them out and reports the frames to the AudioTimeline. Both
 * threads use the ring, so mu_ guards it. open has to succeed before push, and the device stays
 * silent until setPaused(false). Pictures go on to a VideoSurface if one is set.
 */
#include "linux_platform.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "video_surface.h"

namespace tpbk {

namespace {
// nowNs and the times given to the timeline share this clock, so they can be compared; setting the
// wall clock does not move it.
int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

// ---- SDL audio ---------------------------------------------------------------------------

SdlAudio::SdlAudio() = default;

SdlAudio::~SdlAudio() {
  close();
  if (sdl_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SdlAudio::close() {
  // mu_ is not held yet: fill takes it on the callback thread, so waiting for that thread with it
  // held would deadlock.
  if (dev_) SDL_CloseAudioDevice(dev_);  // joins the callback thread
  dev_ = 0;
  std::lock_guard<std::mutex> l(mu_);
  timeline_ = nullptr;
}

int SdlAudio::open(int32_t rate, int32_t channels, AudioTimeline *timeline) {
  if (!sdl_) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      std::fprintf(stderr, "%s: error: SDL audio: %s\n", kLogCategory, SDL_GetError());
      return -1;
    }
    sdl_ = true;
  }
  if (channels < 1 || channels > 8 || rate <= 0) return -1;
  close();
  SDL_AudioSpec want{}, have{};
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = Uint8(channels);
  // 20 ms per callback where that is a whole number of frames (timer-paced drivers such as
  // the disk driver keep time only for whole milliseconds), else the next power of two.
  int samples = 256;
  // 48000 Hz gives 960 frames; 11025 does not divide by 50 and keeps 256, about 23 ms. The bound
  // is what the 16-bit samples field holds.
  if (rate % 50 == 0 && rate / 50 <= 65535)
    samples = rate / 50;
  else
    while (samples * 1000 / rate < 20) samples *= 2;
  want.samples = Uint16(samples);
  want.callback = &SdlAudio::callback;
  want.userdata = this;
  {
    // Filled in before the device opens, as the callback reads it from then on. 48000 Hz stereo
    // gets (48000 + 960) * 2 = 97920 floats.
    std::lock_guard<std::mutex> l(mu_);
    rate_ = rate;
    channels_ = channels;
    timeline_ = timeline;
    // A second of room: more than the engine queues ahead of the clock (0.3 s plus one
    // block), so a write waits only when the device has stalled. A flush empties it.
    ring_.assign(size_t(rate + samples) * size_t(channels), 0.f);
    head_ = fill_ = 0;
  }
  dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (!dev_) {
    std::fprintf(stderr, "%s: error: SDL_OpenAudioDevice %d Hz %d ch: %s\n", kLogCategory, rate, channels,
                 SDL_GetError());
    return -1;
  }
  buffer_frames_ = have.samples;
  if (timeline) timeline->reset(rate, buffer_frames_);
  return 0;
}

int64_t SdlAudio::room() {
  std::lock_guard<std::mutex> l(mu_);
  if (!channels_) return 0;
  return int64_t(ring_.size() - fill_) / channels_;
}

// Takes what fits and drops the rest silently, so a caller that must lose nothing asks room first.
void SdlAudio::push(const float *data, int64_t frames) {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = std::min(size_t(frames) * size_t(channels_), ring_.size() - fill_);
  size_t cap = ring_.size();
  // With 10 slots, head_ 6 and fill_ 2, four floats start at slot 8: two go there and two wrap to
  // slot 0.
  size_t tail = (head_ + fill_) % cap;
  size_t first = std::min(n, cap - tail);
  std::memcpy(ring_.data() + tail, data, first * sizeof(float));
  std::memcpy(ring_.data(), data + first, (n - first) * sizeof(float));
  fill_ += n;
}

void SdlAudio::clear() {
  // Keeps the callback out entirely, including its consumed call, which runs after mu_ is
  // released. SDL holds this lock around the callback, so it must be taken before mu_ here too.
  if (dev_) SDL_LockAudioDevice(dev_);
  {
    std::lock_guard<std::mutex> l(mu_);
    head_ = fill_ = 0;
  }
  if (dev_) SDL_UnlockAudioDevice(dev_);
}

void SdlAudio::setPaused(bool paused) {
  if (dev_) SDL_PauseAudioDevice(dev_, paused ? 1 : 0);
}

void SdlAudio::fill(float *out, int frames) {
  AudioTimeline *tl;
  {
    std::lock_guard<std::mutex> l(mu_);
    size_t want = size_t(frames) * size_t(channels_);
    size_t n = std::min(want, fill_);
    size_t cap = ring_.size();
    size_t first = std::min(n, cap - head_);
    std::memcpy(out, ring_.data() + head_, first * sizeof(float));
    std::memcpy(out + first, ring_.data(), (n - first) * sizeof(float));
    head_ = (head_ + n) % cap;
    fill_ -= n;
    // An underrun plays silence; the clock keeps moving with the device.
    std::fill(out + n, out + want, 0.f);
    tl = timeline_;
  }
  // Called without mu_, so push and room need not wait for the timeline. The count includes frames
  // filled with silence.
  if (tl) tl->consumed(frames, mono_ns());
}

void SdlAudio::callback(void *self, Uint8 *stream, int len) {
  auto *a = static_cast<SdlAudio *>(self);
  int frames = a->channels_ ? len / int(sizeof(float) * a->channels_) : 0;
  a->fill(reinterpret_cast<float *>(stream), frames);
}

// ---- platform ----------------------------------------------------------------------------

LinuxPlatform::LinuxPlatform(VideoSurface *surface) : surface_(surface) {}
LinuxPlatform::~LinuxPlatform() = default;

int64_t LinuxPlatform::nowNs() { return mono_ns(); }

void LinuxPlatform::sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void LinuxPlatform::showFrame(std::shared_ptr<const Frame> frame) {
  // Loaded once, so the null test and the call see the same pointer.
  if (VideoSurface *s = surface_.load()) s->setFrame(std::move(frame));
}

void LinuxPlatform::showOverlayPlane(std::shared_ptr<const Frame> plane) {
  if (VideoSurface *s = surface_.load()) s->setOverlayPlane(std::move(plane));
}

void LinuxPlatform::clearOverlayPlane() {
  if (VideoSurface *s = surface_.load()) s->setOverlayPlane(nullptr);
}

Size LinuxPlatform::displaySize() {
  VideoSurface *s = surface_.load();
  return s ? s->displaySize() : Size{};
}

int LinuxPlatform::audioOpen(int32_t rate, int32_t channels, AudioTimeline *timeline) {
  return audio_.open(rate, channels, timeline);
}

bool LinuxPlatform::writePng(const std::string &path, const uint8_t *bgra, int32_t w, int32_t h, int32_t stride) {
  // Wraps the caller's pixels without copying. ARGB32 is B, G, R, A in memory on little-endian
  // machines.
  QImage img(bgra, w, h, stride, QImage::Format_ARGB32);
  QImage rgba = img.convertToFormat(QImage::Format_RGBA8888);
  return rgba.save(QString::fromStdString(path), "PNG");
}

const char *LinuxPlatform::env(const char *name) { return std::getenv(name); }

void LinuxPlatform::log(int level, const std::string &line) {
  static const char *const names[] = {"debug", "info", "error"};
  std::fprintf(stderr, "%s: %s: %s\n", kLogCategory, names[std::clamp(level, 0, 2)], line.c_str());
}

void LinuxPlatform::print(const std::string &line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  // Piped stdout is block buffered, so without the flush a reader would get the line late.
  std::fflush(stdout);
}

}  // namespace tpbk
