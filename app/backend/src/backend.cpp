/*
 * Implements the engine's callback table and the helpers behind it. A decoded picture goes through
 * videoPresent: it is converted into a pooled BGRA frame, gets the stored subtitle bitmap blended
 * in, is published for readers and handed to the platform. Sound goes through audioWrite, which
 * needs audioConfigure first: samples are stretched to the current rate, pushed to the device and
 * counted in AudioTimeline, from which audioClockNow derives media time. pub_mu_ guards what other
 * threads read about video, rate_mu_ the rate and pause state, and the timeline has its own lock
 * because the device callback also feeds it.
 */
#include "backend.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "media.h"

namespace tpbk {

// ---- geometry ------------------------------------------------------------------

Rect displayedVideoRect(Size video, Rect b) {
  if (video.width <= 0 || video.height <= 0 || b.width <= 0 || b.height <= 0) return b;
  double ar = double(video.width) / double(video.height);
  double w, h;
  // A picture relatively wider than the bounds is limited by their width, otherwise by their
  // height. 1920x1080 in 1000x1000 gives a height of 562.5 and a top offset of 218.75.
  if (ar > b.width / b.height) {
    w = b.width;
    h = b.width / ar;
  } else {
    h = b.height;
    w = b.height * ar;
  }
  return {b.x + (b.width - w) * 0.5, b.y + (b.height - h) * 0.5, w, h};
}

// ---- pool ------------------------------------------------------------------------

int32_t pictureStride(int32_t width) {
  constexpr int64_t a = int64_t(kPictureAlign);
  // The limit leaves room for the rounding below, so the result fits 32 bits. A width of 100 needs
  // 400 bytes and gets 448, the next multiple of 64.
  if (width <= 0 || width > (INT32_MAX - a) / 4) return 0;
  return int32_t((int64_t(width) * 4 + a - 1) / a * a);
}

size_t pictureSize(int32_t stride, int32_t height) {
  if (stride <= 0 || height <= 0) return 0;
  return size_t(stride) * size_t(height) + kPicturePadding;
}

bool Frame::allocate(int32_t w, int32_t h) {
  int32_t s = pictureStride(w);
  // Checked before any member changes, so a refused size leaves the frame as it was.
  if (s <= 0 || h <= 0) return false;
  width = w;
  height = h;
  stride = s;
  bytes.assign(pictureSize(s, h), 0);
  return true;
}

namespace {
// A few buffers cover the one being painted, the one waiting and the one being filled.
constexpr size_t kPoolFrames = 4;

std::shared_ptr<Frame> new_frame(Size s) {
  auto f = std::make_shared<Frame>();
  if (!f->allocate(s.width, s.height)) return nullptr;
  return f;
}
}  // namespace

std::shared_ptr<Frame> FramePool::acquire(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  // A new size drops only the pool's own references; a frame still on the surface lives on until
  // its holder lets go. The generation step is how videoPresent notices the change.
  if (size_.width != width || size_.height != height) {
    frames_.clear();
    size_ = {width, height};
    generation_++;
  }
  // A count of 1 means that the pool is the only holder. The buffer comes back with its old pixels
  // and timing, so the caller has to overwrite both.
  for (auto &f : frames_)
    if (f.use_count() == 1) return f;
  auto f = new_frame(size_);
  // When all four pooled buffers are in use, the extra frame is handed out without being kept, and
  // is freed with its last holder. That bounds the pool's memory without failing the caller.
  if (f && frames_.size() < kPoolFrames) frames_.push_back(f);
  return f;
}

void FramePool::reserve(size_t n) {
  if (size_.width <= 0 || size_.height <= 0) return;
  // Buffers in use count towards n: with one frame on screen, reserve(3) makes two more. A request
  // above kPoolFrames is cut to it.
  while (frames_.size() < std::min(n, kPoolFrames)) {
    auto f = new_frame(size_);
    if (!f) return;
    frames_.push_back(std::move(f));
  }
}

// ---- overlay ----------------------------------------------------------------------

void blendOverlay(const Overlay &ov, int32_t tw, int32_t th, uint8_t *bgra, int32_t stride, int32_t buf_w,
                  int32_t buf_h) {
  if (ov.pixels.empty() || ov.width <= 0 || ov.height <= 0 || tw <= 0 || th <= 0 || !bgra) return;
  int32_t rows = std::min(th, buf_h), cols = std::min(tw, buf_w);
  for (int32_t i = 0; i < rows; i++) {
    // The product is taken in 64 bits so that large sizes cannot overflow. With a 540-row overlay
    // on a 1080-row target, row 1079 reads overlay row 539.
    int32_t si = std::min<int64_t>(int64_t(i) * ov.height / th, ov.height - 1);
    const uint8_t *srow = ov.pixels.data() + size_t(si) * size_t(ov.stride);
    uint8_t *drow = bgra + size_t(i) * size_t(stride);
    for (int32_t j = 0; j < cols; j++) {
      int32_t sj = std::min<int64_t>(int64_t(j) * ov.width / tw, ov.width - 1);
      const uint8_t *s = srow + size_t(sj) * 4;
      uint32_t a = s[3];
      if (a == 0) continue;
      uint8_t *d = drow + size_t(j) * 4;
      // The source is RGBA and the target BGRA, hence the crossed indices 2 and 0. A source value
      // of 200 at alpha 128 over 100 gives (25600 + 12700) / 255 = 150. The target's alpha byte is
      // left alone.
      d[0] = uint8_t((s[2] * a + d[0] * (255 - a)) / 255);
      d[1] = uint8_t((s[1] * a + d[1] * (255 - a)) / 255);
      d[2] = uint8_t((s[0] * a + d[2] * (255 - a)) / 255);
    }
  }
}

void premultiplyToBgra(const uint8_t *rgba, int32_t w, int32_t h, int32_t ss, uint8_t *dst, int32_t ds) {
  for (int32_t i = 0; i < h; i++) {
    const uint8_t *s = rgba + size_t(i) * size_t(ss);
    uint8_t *d = dst + size_t(i) * size_t(ds);
    for (int32_t j = 0; j < w; j++, s += 4, d += 4) {
      uint32_t a = s[3];
      if (a == 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
        continue;
      }
      // Each colour is scaled by its alpha, rounding down: 200 at alpha 128 becomes 100. No colour
      // can therefore exceed the alpha stored beside it, as premultiplied pixels require.
      d[0] = uint8_t(s[2] * a / 255);
      d[1] = uint8_t(s[1] * a / 255);
      d[2] = uint8_t(s[0] * a / 255);
      d[3] = uint8_t(a);
    }
  }
}

// ---- dumps ------------------------------------------------------------------------

std::optional<int64_t> parseDecimal(const char *s) {
  if (!s || !*s) return std::nullopt;
  const char *p = s;
  bool neg = false;
  // The sign is taken here because from_chars accepts no plus sign, and no minus sign for an
  // unsigned type.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!*p) return std::nullopt;
  uint64_t v = 0;
  const char *end = p + std::strlen(p);
  auto r = std::from_chars(p, end, v);
  // The whole text must be digits, so "30x" is refused. Limiting the magnitude to INT64_MAX keeps
  // the negation below from overflowing, at the price of refusing the lowest 64-bit value.
  if (r.ec != std::errc() || r.ptr != end || v > uint64_t(INT64_MAX)) return std::nullopt;
  return neg ? -int64_t(v) : int64_t(v);
}

bool dumpDue(int64_t n, const char *every_env) {
  // Zero or a negative interval dumps every frame, while an unset or malformed one falls through
  // to 30. Frame 10 is due in all cases, and so is frame 0: an interval of 25 gives 0, 10, 25, 50.
  if (auto e = parseDecimal(every_env)) return *e <= 0 || n == 10 || n % *e == 0;
  return n == 10 || n % 30 == 0;
}

std::string dumpPath(const std::string &folder, int64_t n, const char *tag) {
  return folder + "/presented-" + std::to_string(n) + "-" + tag + ".png";
}

// ---- audio timeline ---------------------------------------------------------------

void AudioTimeline::reset(int32_t device_rate, int32_t buffer_frames) {
  std::lock_guard<std::mutex> l(mu_);
  // The rate must stay above zero because mediaAtLocked divides by it.
  rate_hz_ = device_rate > 0 ? device_rate : 48000;
  buffer_ = std::max(buffer_frames, 0);
  written_ = consumed_ = 0;
  have_cb_ = false;
  paused_ = false;
  frozen_ = last_heard_ = 0;
  rt_ = false;
  extra_ = 0;
  markers_.clear();
}

void AudioTimeline::start(int64_t media, double rate, int64_t now_ns) {
  std::lock_guard<std::mutex> l(mu_);
  markers_.clear();
  // The marker sits at the next frame to be written, not at the one being heard. Until the heard
  // position reaches it, mediaAtLocked holds the clock at `media`.
  markers_.push_back({written_, media, rate});
  // The heard position never runs backwards within one start.
  last_heard_ = 0;
  rt_ = false;
  extra_ = 0;
}

void AudioTimeline::setRate(double rate, int64_t now_ns) {
  std::lock_guard<std::mutex> l(mu_);
  // Without a marker there is nothing to continue from; audioWrite passes the current rate to
  // start() instead. Otherwise the new marker takes its media time from the old one: at 48000 Hz,
  // going from 1.0 to 2.0 after 48000 frames lays {48000, 10000000, 2.0}, and frame 72000 then
  // maps to 20000000 ticks.
  if (markers_.empty() || markers_.back().rate == rate) return;
  // Audio already queued keeps its old tempo; the new rate starts with the next written frame.
  markers_.push_back({written_, mediaAtLocked(double(written_)), rate});
}

void AudioTimeline::wrote(int64_t frames) {
  std::lock_guard<std::mutex> l(mu_);
  written_ += frames;
}

void AudioTimeline::clear() {
  // The consumed count runs on and the pause state is kept; without markers nowTicks answers -1
  // until the next start().
  std::lock_guard<std::mutex> l(mu_);
  markers_.clear();
  // The ring is emptied with the timeline: the next frame written is the next one consumed.
  written_ = consumed_;
  last_heard_ = 0;
  rt_ = false;
  extra_ = 0;
}

void AudioTimeline::setPaused(bool paused, int64_t now_ns) {
  std::lock_guard<std::mutex> l(mu_);
  if (paused == paused_) return;
  if (paused) {
    // Read before paused_ is set, since heardLocked returns frozen_ from then on.
    frozen_ = heardLocked(now_ns);
    paused_ = true;
  } else {
    paused_ = false;
    // Interpolation resumes from the frozen position, not from the last callback.
    have_cb_ = true;
    cb_ns_ = now_ns;
    // The heard position is consumed_ less the buffer, so the count is raised until that
    // difference is at least the frozen position. Frozen at 5000 with a buffer of 1024, consumed_
    // becomes at least 6024. written_ follows because it may not fall behind consumed_.
    consumed_ = std::max<int64_t>(consumed_, int64_t(std::ceil(frozen_)) + buffer_);
    written_ = std::max(written_, consumed_);
    rt_ = false;
    extra_ = 0;
  }
}

void AudioTimeline::consumed(int64_t frames, int64_t now_ns) {
  std::lock_guard<std::mutex> l(mu_);
  consumed_ += frames;
  if (written_ < consumed_) written_ = consumed_;  // an underrun played silence
  cb_ns_ = now_ns;
  have_cb_ = true;
  // With no real-time window open, this callback opens one. Its anchor is not placed behind
  // last_heard_, so the bound in heardLocked cannot start below a position already reported.
  if (!rt_ && !markers_.empty() && !paused_) {
    rt_ = true;
    rt_ns_ = now_ns;
    rt_frame_ = std::max(double(consumed_ - buffer_) - extra_, last_heard_);
  }
}

// Call with mu_ held: although const, it updates extra_ and rt_.
double AudioTimeline::heardLocked(int64_t now_ns) const {
  if (paused_) return frozen_;
  double base = double(consumed_ - buffer_);
  if (have_cb_) {
    double dt = double(now_ns - cb_ns_) * rate_hz_ / 1e9;
    // Interpolation goes at most one buffer past the last callback, so the clock stops if the
    // device does. At 48000 Hz with a buffer of 1024 and 4096 frames consumed, the position is
    // 3552 after 10 ms and stays at 4096 from about 21 ms on.
    base += std::clamp(dt, 0.0, double(buffer_));
  }
  base -= extra_;
  if (rt_) {
    double bound = rt_frame_ + double(now_ns - rt_ns_) * rate_hz_ / 1e9;
    if (now_ns - rt_ns_ >= 1000000000) {
      // When the window ends, the lead over real time moves into extra_, which keeps the position
      // continuous. With base 50000 and bound 49000, extra_ grows by 1000, this call returns 49000
      // and later calls subtract the same 1000.
      extra_ += std::max(base - bound, 0.0);
      rt_ = false;
    }
    base = std::min(base, bound);
  }
  return std::max(base, last_heard_);
}

int64_t AudioTimeline::mediaAtLocked(double frame) const {
  // Needs at least one marker, which both callers check. Markers are in rising frame order, so the
  // last one at or before the frame applies; of two at the same frame the later wins.
  const Marker *m = &markers_.front();
  for (const Marker &k : markers_)
    if (double(k.frame) <= frame) m = &k;
  double d = std::max(frame - double(m->frame), 0.0);
  return m->media + int64_t(std::llround(d * m->rate * 1e7 / rate_hz_));
}

int64_t AudioTimeline::nowTicks(int64_t now_ns) const {
  std::lock_guard<std::mutex> l(mu_);
  if (markers_.empty()) return -1;
  double h = heardLocked(now_ns);
  // Storing the result is what lets heardLocked refuse to go back behind a position a caller has
  // already seen.
  last_heard_ = h;
  int64_t t = mediaAtLocked(h);
  return t < 0 ? -1 : t;
}

bool AudioTimeline::started() const {
  std::lock_guard<std::mutex> l(mu_);
  return !markers_.empty();
}

int64_t AudioTimeline::writtenFrames() const {
  std::lock_guard<std::mutex> l(mu_);
  return written_;
}

int64_t AudioTimeline::consumedFrames() const {
  std::lock_guard<std::mutex> l(mu_);
  return consumed_;
}

// ---- table entries ------------------------------------------------------------------

namespace {

// The context is the Backend that fillTable stored in the table. Each entry below answers a null
// context with an error code, or -1 for the clock, instead of calling through it.
Backend *self(void *ctx) { return static_cast<Backend *>(ctx); }

int32_t e_present(void *ctx, const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t pts, int64_t dur) {
  return ctx ? self(ctx)->videoPresent(hw, sw, pts, dur) : TPPE_E_STATE;
}
int32_t e_set_hdr(void *ctx, const tppe_hdr_meta *m) { return ctx ? self(ctx)->videoSetHdr(m) : TPPE_E_INVAL; }
int32_t e_configure(void *ctx, int32_t rate, int32_t ch, int32_t fmt, const char *layout) {
  return ctx ? self(ctx)->audioConfigure(rate, ch, fmt, layout) : TPPE_E_STATE;
}
int32_t e_write(void *ctx, const uint8_t *const *data, const int32_t *ls, int32_t n, int64_t pts) {
  return ctx ? self(ctx)->audioWrite(data, ls, n, pts) : TPPE_E_AUDIO_FORMAT;
}
int64_t e_clock(void *ctx) { return ctx ? self(ctx)->audioClockNow() : -1; }
int32_t e_flush(void *ctx) { return ctx ? self(ctx)->audioFlush() : TPPE_E_INVAL; }
int32_t e_overlay(void *ctx, const uint8_t *rgba, int32_t w, int32_t h, int32_t stride, int32_t x, int32_t y,
                  int64_t start, int64_t dur) {
  return ctx ? self(ctx)->subtitleOverlay(rgba, w, h, stride, x, y, start, dur) : TPPE_E_INVAL;
}
int32_t e_clear(void *ctx) { return ctx ? self(ctx)->subtitleClear() : TPPE_E_INVAL; }

constexpr uint32_t kFourccBGRA = 0x42475241;

}  // namespace

Size displayAspectSize(int32_t width, int32_t height, int32_t sar_num, int32_t sar_den) {
  if (width <= 0 || height <= 0 || sar_num <= 0 || sar_den <= 0 || sar_num == sar_den) return {width, height};
  // Only the width is stretched: 720x576 with 64:45 becomes 1024x576. A result outside 1 to 1e6
  // falls back to the unstretched size.
  double w = double(width) * sar_num / sar_den;
  if (!(w >= 1 && w < 1e6)) return {width, height};
  return {int32_t(std::lround(w)), height};
}

Size uprightSize(Size aspect, int32_t rotation) {
  // Only quarter turns swap the sides: 1920x1080 turned by 90 or 270 is shown as 1080x1920.
  return rotation % 180 != 0 ? Size{aspect.height, aspect.width} : aspect;
}

Backend::Backend(Platform &platform) : p_(platform), name_(kBackendName), conv_(std::make_unique<VideoConverter>()) {
  fillTable();
}

// The device must stop first, because its callback uses timeline_, which is destroyed after this
// body.
Backend::~Backend() { p_.audioClose(); }

void Backend::fillTable() {
  std::memset(&table_, 0, sizeof table_);
  table_.abi = 2;
  // The table points into this object, both here and through ctx, so it may be used only while the
  // Backend lives.
  table_.name = name_.c_str();
  table_.ctx = this;
  // No hardware decoder on this platform: the hardware slots stay null and every stream
  // decodes in software.
  table_.video_present = e_present;
  table_.video_set_hdr = e_set_hdr;
  table_.audio_configure = e_configure;
  table_.audio_write = e_write;
  table_.audio_clock_now = e_clock;
  table_.audio_flush = e_flush;
  table_.subtitle_overlay = e_overlay;
  table_.subtitle_clear = e_clear;
}

// ---- published values -----------------------------------------------------------------

Size Backend::videoSizeNow() const {
  std::lock_guard<std::mutex> l(pub_mu_);
  return video_size_;
}

Size Backend::videoAspectNow() const {
  std::lock_guard<std::mutex> l(pub_mu_);
  // The aspect size is unset until a frame is published after a reset; the coded size, which a
  // reset keeps, stands in until then.
  return video_aspect_.width > 0 ? video_aspect_ : video_size_;
}

Rect Backend::displayedVideoRectIn(Rect bounds) const { return displayedVideoRect(videoAspectNow(), bounds); }

TppeStats Backend::stats() const {
  std::lock_guard<std::mutex> l(pub_mu_);
  return stats_;
}

std::shared_ptr<const Frame> Backend::lastPresented() const {
  std::lock_guard<std::mutex> l(pub_mu_);
  return last_;
}

std::shared_ptr<const Frame> Backend::lastPresentedFullSize() const {
  std::shared_ptr<const Frame> last;
  Source src;
  {
    // Only the references are taken under the lock, and the slow conversion runs outside it.
    // Holding src.planes also keeps videoPresent from reusing that copy while it is being read.
    std::lock_guard<std::mutex> l(pub_mu_);
    last = last_;
    src = source_;
  }
  // The copy counts only if its serial is that of the last frame. When there is none, or the
  // conversion fails, the caller gets the frame as presented.
  if (!last || !src.planes || src.serial != last->serial) return last;
  const tppe_sw_frame &sw = src.planes->frame();
  auto f = std::make_shared<Frame>(*last);
  if (!f->allocate(sw.width, sw.height)) return last;
  // A separate converter is used because conv_ belongs to videoPresent, which may be running on
  // another thread.
  VideoConverter conv;
  if (!conv.convert(sw, f->bytes.data(), f->stride, f->width, f->height)) return last;
  return f;
}

int64_t Backend::enqueuedThisSession() const {
  std::lock_guard<std::mutex> l(pub_mu_);
  return enqueued_;
}

int64_t Backend::audioQueueDropped() const { return audio_dropped_.load(); }

std::optional<HdrConfig> Backend::hdrConfig() const {
  std::lock_guard<std::mutex> l(pub_mu_);
  return hdr_;
}

void Backend::setVideoSize(Size s) {
  bool changed;
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    changed = !(video_size_ == s);
    if (changed) video_size_ = s;
  }
  // Called after the lock is released, so that the callback can read the published values without
  // deadlocking on pub_mu_.
  if (changed && onVideoSizeChanged) onVideoSizeChanged(s);
}

void Backend::publishStats() {
  if (!onStats) return;
  TppeStats copy = stats();
  onStats(copy);
}

// ---- rate control -----------------------------------------------------------------------

void Backend::setPlaybackRate(float rate) {
  // Written as a negation so that NaN pauses too, like zero and negative rates. rate_ keeps its
  // last value.
  if (!(rate > 0)) {
    pauseAudio();
    return;
  }
  std::lock_guard<std::mutex> l(rate_mu_);
  rate_ = rate;
  timeline_.setRate(rate_, p_.nowNs());
  if (paused_) {
    paused_ = false;
    // If no sound has started, clearing paused_ is enough: the first audioWrite starts the device
    // according to it.
    if (timeline_.started()) {
      timeline_.setPaused(false, p_.nowNs());
      p_.audioSetPaused(false);
    }
  }
}

void Backend::pauseAudio() {
  std::lock_guard<std::mutex> l(rate_mu_);
  // Recorded even without an open device, so that a later first audioWrite starts held.
  paused_ = true;
  timeline_.setPaused(true, p_.nowNs());
  if (audioConfigured()) p_.audioSetPaused(true);
}

// Resuming goes to normal speed, not to the rate in force before the pause.
void Backend::resumeAudio() { setPlaybackRate(1.0f); }

double Backend::playbackRate() const {
  std::lock_guard<std::mutex> l(rate_mu_);
  return paused_ ? 0.0 : rate_;
}

bool Backend::audioPaused() const {
  std::lock_guard<std::mutex> l(rate_mu_);
  return paused_;
}

// ---- reset ---------------------------------------------------------------------------------

void Backend::resetState() {
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    stats_ = TppeStats{};
    video_aspect_ = Size{};
    hdr_.reset();
    last_.reset();
    source_ = {};
    spare_.reset();
    warm_.pending = false;
    enqueued_ = 0;
  }
  hdr_label_logged_.clear();
  first_audio_pts_ = -1;
  last_clock_ = -1;
  audio_dropped_ = 0;
  // Must come before audio_rate_ is zeroed, since audioConfigured() reads it. With the rate at
  // zero, the next audioConfigure opens the device again even for the same format.
  if (audioConfigured()) {
    p_.audioClear();
    p_.audioSetPaused(true);
  }
  audio_rate_ = audio_channels_ = 0;
  stretch_.reset();
  timeline_.clear();
  p_.clearOverlayPlane();
}

// ---- video ------------------------------------------------------------------------------------

void Backend::diagnostics(const Frame &f, const char *tag, int64_t n) {
  if (p_.env("TPPE_OVERLAY_DEBUG") && n % 10 == 0)
    p_.print("[present] n=" + std::to_string(n) + " " + tag + " overlayActive=" + (overlay_.active ? "true" : "false") +
             " fmt=" + std::to_string(kFourccBGRA));
  const char *dir = p_.env("TPPE_DUMP_FRAMES");
  if (!dir || !*dir || !dumpDue(n, p_.env("TPPE_DUMP_FRAMES_EVERY"))) return;
  std::error_code ec;
  // An error is not reported here; it shows up as a failed write below.
  std::filesystem::create_directories(dir, ec);
  std::string path = dumpPath(dir, n, tag);
  if (p_.writePng(path, f.bytes.data(), f.width, f.height, f.stride))
    p_.print("[dump] wrote " + path);
  else
    p_.print("[dump] Finalize failed " + path);
}

int32_t Backend::videoPresent(const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t pts, int64_t dur) {
  // Frames decoded by a hardware decoder never come from this backend; a hardware record
  // without an image is refused as the engine expects.
  if (hw) return TPPE_E_INVAL;
  if (!sw) return TPPE_E_INVAL;
  if (sw->width <= 0 || sw->height <= 0) return TPPE_E_ABI;

  // If no audio write has made the spare buffers since the first picture of a size, they are made
  // now, before this picture needs them.
  warmUp();
  int64_t n;
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    // The count before this frame, so the first picture after a reset is number 0 for the dumps.
    n = stats_.presented;
  }
  // Let the scaler shrink to the displayed size when that is much smaller than the frame:
  // cheaper than converting at full size and scaling again while painting. Dumped frames
  // keep the full size.
  int32_t ow = sw->width, oh = sw->height;
  Size ds = p_.displaySize();
  const char *dir = p_.env("TPPE_DUMP_FRAMES");
  bool dumping = dir && *dir && dumpDue(n, p_.env("TPPE_DUMP_FRAMES_EVERY"));
  // Shrinks only when the display has under 60 % of the frame's pixels. For a 3840x2160 frame, a
  // 1920x1080 display (25 %) does so and a 3200x1800 one (69 %) does not.
  if (!dumping && ds.width > 0 && ds.height > 0 && int64_t(ds.width) * ds.height * 10 < int64_t(ow) * oh * 6) {
    ow = ds.width;
    oh = ds.height;
  }
  // Read before acquire(), which raises it on a size change; the comparison afterwards tells
  // whether this is the first picture of a size.
  const uint64_t generation = pool_.generation();
  std::shared_ptr<Frame> f = pool_.acquire(ow, oh);
  if (!f || !conv_->convert(*sw, f->bytes.data(), f->stride, ow, oh)) return TPPE_E_ABI;
  const bool new_size = pool_.generation() != generation;
  f->pts = pts;
  f->duration = dur;
  f->serial = ++serial_;
  f->aspect = displayAspectSize(sw->width, sw->height, sw->sar_num, sw->sar_den);
  f->rotation = sw->rotation == 90 || sw->rotation == 180 || sw->rotation == 270 ? sw->rotation : 0;

  // A platform that shows subtitles on their own plane gets frames without them.
  if (overlay_.active && !p_.env("TPPE_OVERLAY_PLANE")) {
    Size vs = videoSizeNow();
    bool full = ow == sw->width && oh == sw->height;
    // At full size the bitmap is stretched to the video size published by the previous frame, or
    // kept at its own size if there is none yet. On a shrunken frame it is fitted to that frame,
    // so it shrinks with the picture.
    int32_t tw = full && vs.width > 0 ? vs.width : full ? overlay_.width : ow;
    int32_t th = full && vs.height > 0 ? vs.height : full ? overlay_.height : oh;
    blendOverlay(overlay_, tw, th, f->bytes.data(), f->stride, ow, oh);
  }
  diagnostics(*f, "sw", n);

  // A frame scaled down keeps a copy of its picture for a full-size screenshot. The copy is
  // made into the spare buffer (the one before last, unless a screenshot still reads it),
  // so the published frame and its copy change together.
  const bool scaled = ow != sw->width || oh != sw->height;
  Source source;
  if (scaled) {
    {
      std::lock_guard<std::mutex> l(pub_mu_);
      if (spare_ && spare_.use_count() == 1) source.planes = std::move(spare_);
      spare_.reset();
    }
    if (!source.planes) source.planes = std::make_shared<PlaneCopy>();
    if (source.planes->assign(*sw)) source.serial = f->serial;
    else source.planes.reset();
  }

  {
    std::lock_guard<std::mutex> l(pub_mu_);
    // The copies rotate: the previous frame's becomes the spare and the new one takes its place.
    // For an unscaled frame `source` is empty, so lastPresentedFullSize returns the frame itself.
    spare_ = std::move(source_.planes);
    source_ = std::move(source);
    last_ = f;
    enqueued_++;
    video_aspect_ = f->aspect;
  }
  p_.showFrame(f);
  setVideoSize({sw->width, sw->height});
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    stats_.presented++;
    stats_.swFrames++;
    stats_.displayWidth = sw->width;
    stats_.displayHeight = sw->height;
  }
  publishStats();
  // The first picture of a size also makes the buffers the next ones reuse (the page faults
  // of a 4K copy alone cost tens of ms). At a start it comes before the sound, which then
  // starts first.
  if (new_size) {
    warm_.pending = true;
    warm_.planes = scaled;
    warm_.like = *sw;
    for (auto &d : warm_.like.data) d = nullptr;  // only its size and format are used
    // With sound configured but not yet started, the work stays pending for audioWrite or the next
    // picture, whichever comes first.
    if (!audioConfigured() || timeline_.started()) warmUp();
  }
  return 0;
}

void Backend::warmUp() {
  if (!warm_.pending) return;
  // Cleared first, so each new size gets one attempt. If memory is not reserved here, videoPresent
  // still allocates what it lacks.
  warm_.pending = false;
  if (pool_.size().width <= 0) return;
  pool_.reserve(3);
  if (!warm_.planes) return;
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    if (spare_) return;
  }
  // Allocated outside the lock so that readers do not wait for it; hence the second check of
  // spare_ before storing.
  auto spare = std::make_shared<PlaneCopy>();
  if (!spare->reserve(warm_.like)) return;
  std::lock_guard<std::mutex> l(pub_mu_);
  if (!spare_) spare_ = std::move(spare);
}

int32_t Backend::videoSetHdr(const tppe_hdr_meta *meta) {
  if (!meta) return TPPE_E_INVAL;
  HdrConfig c = HdrConfig::fromMeta(*meta);
  std::string label = c.label();
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    hdr_ = std::move(c);
  }
  // The engine reports the summary with every frame; the log only hears of changes.
  if (label != hdr_label_logged_) {
    hdr_label_logged_ = label;
    p_.log(1, "video_set_hdr " + label);
  }
  return 0;
}

// ---- audio ----------------------------------------------------------------------------------------

int32_t Backend::audioConfigure(int32_t rate, int32_t channels, int32_t fmt, const char *layout) {
  int32_t r = rate > 0 ? rate : 48000;
  int32_t ch = channels >= 1 ? channels : 2;
  // The same format again (another track of the medium): the device stays open and only
  // what it still holds is dropped; reopening it would leave a gap in the sound.
  if (audioConfigured() && r == audio_rate_ && ch == audio_channels_ && audio_layout_ == (layout ? layout : "")) {
    audioFlush();
    return 0;
  }
  if (p_.audioOpen(r, ch, &timeline_) != 0) return TPPE_E_AUDIO_FORMAT;
  audio_rate_ = r;
  audio_channels_ = ch;
  audio_layout_ = layout ? layout : "";
  first_audio_pts_ = -1;
  // The stretcher was set up for the former rate, channels and layout; audioWrite builds a new
  // one.
  stretch_.reset();
  p_.audioClear();
  p_.log(1, "audio_configure " + std::to_string(r) + " Hz " + std::to_string(ch) + " ch fmt " + std::to_string(fmt) +
               " " + audio_layout_);
  return 0;
}

int32_t Backend::audioWrite(const uint8_t *const *data, const int32_t *linesize, int32_t samples, int64_t pts) {
  if (!audioConfigured()) return TPPE_E_AUDIO_FORMAT;
  if (!data || !data[0] || samples <= 0) return TPPE_E_INVAL;
  // A block shorter than the configured format says (written in another format) is refused
  // rather than read past its end.
  if (linesize && linesize[0] > 0 && int64_t(linesize[0]) < int64_t(samples) * audio_channels_ * int64_t(sizeof(float)))
    return TPPE_E_INVAL;

  double rate;
  {
    std::lock_guard<std::mutex> l(rate_mu_);
    rate = rate_;
  }
  // A rate change by setPlaybackRate takes effect here, with the next block, which matches the
  // marker the timeline lays at the next written frame.
  if (!stretch_ || !stretch_->matches(rate)) {
    stretch_ = std::make_unique<AudioStretch>();
    if (!stretch_->configure(audio_rate_, audio_channels_, audio_layout_, rate)) {
      stretch_.reset();
      return TPPE_E_AUDIO_FORMAT;
    }
  }
  std::vector<float> out;
  if (!stretch_->push(reinterpret_cast<const float *>(data[0]), samples, out)) return TPPE_E_AUDIO_FORMAT;
  int64_t frames = int64_t(out.size()) / audio_channels_;

  // Waits up to 100 times 5 ms, about half a second, for room. After that the block is dropped and
  // counted but still reported as success, and the timeline does not count it, so written_ matches
  // what was pushed.
  for (int i = 0; i < 100 && p_.audioRoom() < frames; i++) p_.sleepMs(5);
  if (p_.audioRoom() < frames) {
    audio_dropped_++;
    return 0;
  }
  // True for the first block after a configure, flush or reset. The start has to precede wrote()
  // below, so that the marker falls on this block's first frame.
  if (!timeline_.started()) {
    // A block without a timestamp continues from where the clock was, not from 0.
    int64_t start = pts >= 0 ? pts : (last_clock_ >= 0 ? last_clock_ : 0);
    first_audio_pts_ = start;
    {
      std::lock_guard<std::mutex> l(rate_mu_);
      // The rate last set, held while paused: a seek neither resumes sound nor resets the rate.
      timeline_.start(start, rate_, p_.nowNs());
      if (paused_) timeline_.setPaused(true, p_.nowNs());
      p_.audioSetPaused(paused_);
    }
  }
  if (frames > 0) {
    p_.audioPush(out.data(), frames);
    timeline_.wrote(frames);
  }
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    stats_.audioWrites++;
  }
  warmUp();
  return 0;
}

int64_t Backend::audioClockNow() {
  int64_t t = timeline_.nowTicks(p_.nowNs());
  // Kept across audioFlush, whose -1 readings do not replace it, so an untimed block after a flush
  // can continue from here.
  if (t >= 0) last_clock_ = t;
  return t;
}

int32_t Backend::audioFlush() {
  if (audioConfigured()) p_.audioClear();
  if (stretch_) stretch_.reset();
  // Makes the clock read -1 until the next audioWrite starts it from its own timestamp.
  timeline_.clear();
  first_audio_pts_ = -1;
  return 0;
}

// ---- subtitles ------------------------------------------------------------------------------------------

int32_t Backend::subtitleOverlay(const uint8_t *rgba, int32_t w, int32_t h, int32_t stride, int32_t, int32_t,
                                 int64_t start, int64_t dur) {
  // The position arguments are ignored: the bitmap is taken to cover the whole picture. The row
  // length is compared in 64 bits so that a huge width cannot wrap.
  if (!rgba || w <= 0 || h <= 0 || stride < int64_t(w) * 4) return TPPE_E_INVAL;
  size_t bytes = size_t(h) * size_t(stride);
  overlay_.pixels.assign(rgba, rgba + bytes);
  overlay_.width = w;
  overlay_.height = h;
  overlay_.stride = stride;
  // Stays active until subtitleClear; start and dur end nothing here and are only passed along
  // with the plane.
  overlay_.active = true;
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    stats_.overlays++;
  }
  // videoPresent tests the same variable and skips blending, so the subtitle is not drawn twice.
  if (p_.env("TPPE_OVERLAY_PLANE")) {
    auto plane = std::make_shared<Frame>();
    if (plane->allocate(w, h)) {
      plane->pts = start;
      plane->duration = dur;
      premultiplyToBgra(rgba, w, h, stride, plane->bytes.data(), plane->stride);
      p_.showOverlayPlane(plane);
    }
    if (p_.env("TPPE_OVERLAY_DEBUG"))
      p_.print("[sub] enq " + std::to_string(w) + "x" + std::to_string(h) + " start=" + std::to_string(start) +
               " dur=" + std::to_string(dur));
  }
  return 0;
}

int32_t Backend::subtitleClear() {
  // The flag alone stops the blending; the pixel storage stays for the next bitmap.
  overlay_.active = false;
  p_.clearOverlayPlane();
  return 0;
}

}  // namespace tpbk
