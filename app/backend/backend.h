// The Linux playback backend: fills the engine's tppe_backend table over a thin platform
// layer (video sink, audio sink, PNG writer, log), so that everything here runs and is tested
// without a screen or a sound card.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hdr.h"
#include "tppe.h"

namespace tpbk {

inline constexpr const char *kBackendName = "linux-ffmpeg-qt-sdl2";
inline constexpr const char *kLogCategory = "tppe-linux";

struct TppeStats {
  int64_t presented = 0;
  int64_t dropped = 0;
  int64_t hwFrames = 0;
  int64_t swFrames = 0;
  int64_t audioWrites = 0;
  int64_t overlays = 0;
  bool hwEngaged = false;
  int32_t displayWidth = 0;
  int32_t displayHeight = 0;
  std::string lastError;
  bool operator==(const TppeStats &) const = default;
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Size &) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect &) const = default;
};

// Aspect fit, centred; the bounds unchanged while either size is unknown.
Rect displayedVideoRect(Size video, Rect bounds);

// Picture bytes that FFmpeg writes into. Its vector code stores whole registers past a row's
// last pixel, so rows start on 64-byte boundaries, their length is a multiple of 64 bytes,
// and slack follows the last row, as in FFmpeg's own frames.
inline constexpr size_t kPictureAlign = 64;
inline constexpr size_t kPicturePadding = 64;

template <class T>
struct PictureAllocator {
  using value_type = T;
  PictureAllocator() = default;
  template <class U>
  PictureAllocator(const PictureAllocator<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t(kPictureAlign))); }
  void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(kPictureAlign)); }
  template <class U>
  bool operator==(const PictureAllocator<U> &) const {
    return true;
  }
};
using PictureBytes = std::vector<uint8_t, PictureAllocator<uint8_t>>;

// Row length of a picture of 4-byte pixels; 0 for widths that do not fit.
int32_t pictureStride(int32_t width);
// Bytes for `height` rows of `stride` and the slack after them.
size_t pictureSize(int32_t stride, int32_t height);

// One converted frame: BGRA rows of `stride` bytes (more than width x 4: consumers go by
// the stride).
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  uint32_t flags = 0;
  uint64_t serial = 0;  // presentation order
  // The picture's shape on screen: the video size with its sample aspect applied (the frame
  // itself may be smaller, scaled to the display).
  Size aspect;
  // Degrees clockwise (0, 90, 180, 270) the picture is turned by to stand upright.
  int32_t rotation = 0;
  PictureBytes bytes;
  // Sets the size and lays out zeroed rows for it; false when the size is not a picture's.
  bool allocate(int32_t w, int32_t h);
};

// The size a picture of that aspect size shows at once turned upright.
Size uprightSize(Size aspect, int32_t rotation);

// The video size as shown: the width stretched by a sample aspect ratio other than 1:1
// (0/x and x/0 count as square).
Size displayAspectSize(int32_t width, int32_t height, int32_t sar_num, int32_t sar_den);

// Buffers of one size reused while the size stays; a buffer still held by the surface is
// not handed out again.
class FramePool {
 public:
  std::shared_ptr<Frame> acquire(int32_t width, int32_t height);
  // Makes buffers of the current size until there are n.
  void reserve(size_t n);
  Size size() const { return size_; }
  uint64_t generation() const { return generation_; }

 private:
  Size size_;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Frame>> frames_;
};

// Stored subtitle bitmap: straight-alpha RGBA rows.
struct Overlay {
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0, stride = 0;
  bool active = false;
};

// Nearest-neighbour blend of the overlay over a BGRA buffer, scaled to the target size and
// clipped to the buffer. Integer arithmetic, no allocation.
void blendOverlay(const Overlay &ov, int32_t target_w, int32_t target_h, uint8_t *bgra, int32_t stride,
                  int32_t buf_w, int32_t buf_h);
// Straight RGBA to premultiplied BGRA (the overlay plane's layout).
void premultiplyToBgra(const uint8_t *rgba, int32_t width, int32_t height, int32_t src_stride, uint8_t *dst,
                       int32_t dst_stride);

// Frame dumps: whether frame n is written and under which name.
bool dumpDue(int64_t n, const char *every_env);
std::string dumpPath(const std::string &folder, int64_t n, const char *tag);
// A decimal integer with optional sign and digits only.
std::optional<int64_t> parseDecimal(const char *s);

// Maps consumed device frames to media time. Markers (device frame, media ticks, rate) are
// laid at the first write and at every rate change; the heard position is the consumed count
// less the device buffer, interpolated between callbacks. Underruns count as played silence.
class AudioTimeline {
 public:
  void reset(int32_t device_rate, int32_t buffer_frames);
  // Pump side.
  void start(int64_t media_ticks, double rate, int64_t now_ns);
  void setRate(double rate, int64_t now_ns);
  void wrote(int64_t frames);
  void clear();
  void setPaused(bool paused, int64_t now_ns);
  // Device side (audio callback).
  void consumed(int64_t frames, int64_t now_ns);
  // -1 until started.
  int64_t nowTicks(int64_t now_ns) const;
  bool started() const;
  int64_t writtenFrames() const;
  int64_t consumedFrames() const;

 private:
  struct Marker {
    int64_t frame;
    int64_t media;
    double rate;
  };
  double heardLocked(int64_t now_ns) const;
  int64_t mediaAtLocked(double frame) const;

  mutable std::mutex mu_;
  int32_t rate_hz_ = 48000;
  int32_t buffer_ = 0;
  int64_t written_ = 0;
  int64_t consumed_ = 0;
  int64_t cb_ns_ = 0;
  bool have_cb_ = false;
  bool paused_ = false;
  double frozen_ = 0;
  mutable double last_heard_ = 0;
  // A device that starts takes several buffers in a burst: for a second from its first call
  // after a start (or a resume) the heard position moves no faster than real time; what the
  // burst ran ahead by then stays as latency, and the device's pace rules again.
  mutable bool rt_ = false;
  int64_t rt_ns_ = 0;
  double rt_frame_ = 0;
  mutable double extra_ = 0;
  std::deque<Marker> markers_;
};

// What the backend needs of the platform.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual int64_t nowNs() = 0;
  virtual void sleepMs(int ms) = 0;
  // Video: the surface's single-slot mailbox (latest frame wins).
  virtual void showFrame(std::shared_ptr<const Frame> frame) = 0;
  virtual void showOverlayPlane(std::shared_ptr<const Frame> plane) {}
  virtual void clearOverlayPlane() {}
  // The size the surface shows the video at; 0 x 0 when unknown.
  virtual Size displaySize() { return {}; }
  // Audio: float interleaved at rate and channels; feeds the timeline from its callback.
  virtual int audioOpen(int32_t rate, int32_t channels, AudioTimeline *timeline) = 0;
  virtual int64_t audioRoom() = 0;
  virtual void audioPush(const float *data, int64_t frames) = 0;
  virtual void audioClear() = 0;
  virtual void audioSetPaused(bool paused) = 0;
  // The device stops calling into the timeline.
  virtual void audioClose() {}
  // Files and messages.
  virtual bool writePng(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height,
                        int32_t stride) = 0;
  virtual const char *env(const char *name) = 0;
  virtual void log(int level, const std::string &line) = 0;  // 0 debug, 1 info, 2 error
  virtual void print(const std::string &line) = 0;          // standard output
};

class AudioStretch;
class PlaneCopy;
class VideoConverter;

class Backend {
 public:
  explicit Backend(Platform &platform);
  ~Backend();
  Backend(const Backend &) = delete;
  Backend &operator=(const Backend &) = delete;

  const tppe_backend *vtablePointer() const { return &table_; }
  void *engine = nullptr;  // the context the table is installed in; not read here

  // Published values (any thread). The video size is the coded size; the aspect size is
  // what the picture shows as (sample aspect applied).
  Size videoSizeNow() const;
  Size videoAspectNow() const;
  Rect displayedVideoRectIn(Rect bounds) const;
  TppeStats stats() const;
  std::shared_ptr<const Frame> lastPresented() const;
  // The last presented frame at the video's own size: that frame, or when it was scaled
  // down for the display, its picture converted again from a copy kept of it (screenshots).
  std::shared_ptr<const Frame> lastPresentedFullSize() const;
  int64_t enqueuedThisSession() const;
  int64_t audioQueueDropped() const;
  std::optional<HdrConfig> hdrConfig() const;

  std::function<void(Size)> onVideoSizeChanged;
  std::function<void(const TppeStats &)> onStats;

  // Rate control (any thread).
  void setPlaybackRate(float rate);
  void pauseAudio();
  void resumeAudio();
  double playbackRate() const;
  bool audioPaused() const;

  // Facade calls.
  void resetState();
  void closeDecoder() {}

  // Slots.
  int32_t videoPresent(const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t pts, int64_t dur);
  int32_t videoSetHdr(const tppe_hdr_meta *meta);
  int32_t audioConfigure(int32_t rate, int32_t channels, int32_t fmt, const char *layout);
  int32_t audioWrite(const uint8_t *const *data, const int32_t *linesize, int32_t samples, int64_t pts);
  int64_t audioClockNow();
  int32_t audioFlush();
  int32_t subtitleOverlay(const uint8_t *rgba, int32_t w, int32_t h, int32_t stride, int32_t x, int32_t y,
                          int64_t start, int64_t dur);
  int32_t subtitleClear();

  // State for tests and diagnostics.
  bool audioConfigured() const { return audio_rate_ > 0; }
  int32_t audioRate() const { return audio_rate_; }
  int32_t audioChannels() const { return audio_channels_; }
  bool audioStarted() const { return timeline_.started(); }
  int64_t firstAudioPts() const { return first_audio_pts_; }
  uint64_t poolGeneration() const { return pool_.generation(); }
  const Overlay &overlay() const { return overlay_; }
  AudioTimeline &timeline() { return timeline_; }

 private:
  void fillTable();
  void setVideoSize(Size s);
  void diagnostics(const Frame &f, const char *tag, int64_t n);
  void warmUp();
  void publishStats();

  Platform &p_;
  tppe_backend table_{};
  std::string name_;

  mutable std::mutex pub_mu_;  // guards the published values below
  TppeStats stats_;
  Size video_size_;
  Size video_aspect_;
  std::shared_ptr<const Frame> last_;
  // The decoded picture of last_ when last_ is smaller than it (else null).
  struct Source {
    std::shared_ptr<PlaneCopy> planes;
    uint64_t serial = 0;
  };
  Source source_;
  std::shared_ptr<PlaneCopy> spare_;  // the copy before source_'s, reused for the next one
  int64_t enqueued_ = 0;
  std::optional<HdrConfig> hdr_;
  std::string hdr_label_logged_;

  FramePool pool_;
  Overlay overlay_;
  std::unique_ptr<VideoConverter> conv_;
  // Buffers the pictures after the first of a size reuse, made once the sound has started
  // (or at once without sound): the first picture comes before the sound at a start.
  struct Warm {
    bool pending = false;
    bool planes = false;  // a spare copy of the decoded picture too
    tppe_sw_frame like{};
  } warm_;
  uint64_t serial_ = 0;

  // Audio (pump thread, rate fields under rate_mu_).
  mutable std::mutex rate_mu_;
  double rate_ = 1.0;
  bool paused_ = false;
  std::atomic<int32_t> audio_rate_{0};  // read by the rate calls on other threads
  int32_t audio_channels_ = 0;
  std::string audio_layout_;
  int64_t first_audio_pts_ = -1;
  int64_t last_clock_ = -1;
  std::atomic<int64_t> audio_dropped_{0};
  std::unique_ptr<AudioStretch> stretch_;
  AudioTimeline timeline_;
};

}  // namespace tpbk
