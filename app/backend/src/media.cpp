/*
 * Converts decoded pictures to BGRA, copies their planes into owned memory and reshapes sound with
 * an FFmpeg filter graph. VideoConverter keeps its scaler between calls and rebuilds it when a
 * size or the pixel format changes. PlaneCopy gets its buffer from one routine shared by reserve
 * and assign, so reserving early spares the later copy its page faults. AudioStretch needs
 * configure before push, and without a graph it passes samples through unchanged. Nothing here
 * locks, so an object must not be used from two threads at once.
 */
#include "media.h"

#include "backend.h"

#include <charconv>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tpbk {

VideoConverter::~VideoConverter() {
  sws_freeContext(sws_);
  av_frame_free(&src_);
  av_frame_free(&dst_);
}

namespace {
// The planes belong to the engine or the caller, so dropping the last reference must leave them
// alone.
void no_free(void *, uint8_t *) {}
}  // namespace

bool VideoConverter::convert(const tppe_sw_frame &f, uint8_t *dst, int32_t dst_stride, int32_t out_w,
                             int32_t out_h) {
  if (f.width <= 0 || f.height <= 0 || !f.data[0] || !dst || out_w <= 0 || out_h <= 0) return false;
  if (!av_pix_fmt_desc_get(AVPixelFormat(f.pix_fmt))) return false;
  // A failed setup leaves sws_ null, so the next call tries again even with the same sizes.
  if (!sws_ || in_w_ != f.width || in_h_ != f.height || in_fmt_ != f.pix_fmt || out_w_ != out_w ||
      out_h_ != out_h) {
    sws_freeContext(sws_);
    sws_ = sws_alloc_context();
    if (!sws_) return false;
    int flags = (out_w == f.width && out_h == f.height) ? SWS_BILINEAR : SWS_FAST_BILINEAR;
    // Frames of 1080p and more are converted in slices on several threads: a 4K frame on
    // one core takes a good part of the frame period.
    int64_t px = int64_t(f.width) * f.height;
    unsigned hc = std::max(1u, std::thread::hardware_concurrency());
    // 1280x720 stays on one thread, 1920x1080 and 1920x1088 get up to four, and 3840x2160 up to
    // eight, within the core count.
    threads_ = px >= 1920 * 1080 ? int(std::min(hc, px > 1920 * 1088 ? 8u : 4u)) : 1;
    // sws_init_context reads these options, so they have to be set before it.
    av_opt_set_int(sws_, "srcw", f.width, 0);
    av_opt_set_int(sws_, "srch", f.height, 0);
    av_opt_set_int(sws_, "src_format", f.pix_fmt, 0);
    av_opt_set_int(sws_, "dstw", out_w, 0);
    av_opt_set_int(sws_, "dsth", out_h, 0);
    av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(sws_, "sws_flags", flags, 0);
    av_opt_set_int(sws_, "threads", threads_, 0);
    if (sws_init_context(sws_, nullptr, nullptr) < 0) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      return false;
    }
    in_w_ = f.width;
    in_h_ = f.height;
    in_fmt_ = f.pix_fmt;
    out_w_ = out_w;
    out_h_ = out_h;
  }
  // Only the frame call spreads slices over the scaler's threads; sws_scale works on the calling
  // thread.
  if (threads_ > 1) return convertThreaded(f, dst, dst_stride, out_w, out_h);
  uint8_t *dp[4] = {dst, nullptr, nullptr, nullptr};
  int ds[4] = {dst_stride, 0, 0, 0};
  const uint8_t *sp[4] = {f.data[0], f.data[1], f.data[2], f.data[3]};
  int ss[4] = {f.linesize[0], f.linesize[1], f.linesize[2], f.linesize[3]};
  return sws_scale(sws_, sp, ss, 0, f.height, dp, ds) > 0;
}

// The threaded scaler takes frames: the engine's planes and our buffer are wrapped without
// a copy, in buffers whose release does nothing.
bool VideoConverter::convertThreaded(const tppe_sw_frame &f, uint8_t *dst, int32_t dst_stride, int32_t out_w,
                                     int32_t out_h) {
  if (!src_) src_ = av_frame_alloc();
  if (!dst_) dst_ = av_frame_alloc();
  if (!src_ || !dst_) return false;
  // An earlier call that returned halfway may have left buffers attached.
  av_frame_unref(src_);
  av_frame_unref(dst_);
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f.pix_fmt));
  src_->format = f.pix_fmt;
  src_->width = f.width;
  src_->height = f.height;
  for (int i = 0; i < 4 && f.data[i]; i++) {
    int h = f.height;
    // Chroma height rounds up: 1081 rows halved give -((-1081) >> 1) = 541, where a plain shift
    // would lose the last row. Planes 0 and 3 have full height.
    if (i == 1 || i == 2) h = -((-f.height) >> d->log2_chroma_h);
    size_t size = size_t(std::abs(f.linesize[i])) * size_t(h);
    // The scaler takes a reference to the source frame, and a frame without buffers would be
    // copied for that. Read-only marks the engine's planes as not to be written.
    src_->buf[i] = av_buffer_create(f.data[i], size, no_free, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!src_->buf[i]) return false;
    src_->data[i] = f.data[i];
    src_->linesize[i] = f.linesize[i];
  }
  dst_->format = AV_PIX_FMT_BGRA;
  dst_->width = out_w;
  dst_->height = out_h;
  // With no buffer set the scaler would allocate its own, and the picture would not land in dst.
  dst_->buf[0] = av_buffer_create(dst, size_t(dst_stride) * size_t(out_h), no_free, nullptr, 0);
  if (!dst_->buf[0]) return false;
  dst_->data[0] = dst;
  dst_->linesize[0] = dst_stride;
  int r = sws_scale_frame(sws_, dst_, src_);
  // Neither frame may keep pointers to memory that its owner can free once this returns.
  av_frame_unref(src_);
  av_frame_unref(dst_);
  return r >= 0;
}

PlaneCopy::~PlaneCopy() { av_free(buf_); }

bool PlaneCopy::allocate(const tppe_sw_frame &f, bool touch, bool *fresh) {
  *fresh = false;
  AVPixelFormat fmt = AVPixelFormat(f.pix_fmt);
  if (f.width <= 0 || f.height <= 0 || !av_pix_fmt_desc_get(fmt)) return false;
  int size = av_image_get_buffer_size(fmt, f.width, f.height, int(kPictureAlign));
  if (size <= 0) return false;
  // Only the byte size counts, so another format or shape of equal size reuses the buffer. A
  // change of size frees the planes that frame() pointed to, until assign succeeds again.
  if (size != size_) {
    av_free(buf_);
    // Zero matches no valid size, so a failed allocation is tried again on the next call.
    size_ = 0;
    // The scaler reads these planes with vector loads that run past the last row.
    buf_ = static_cast<uint8_t *>(av_malloc(size_t(size) + kPicturePadding));
    if (!buf_) return false;
    size_ = size;
    *fresh = true;
    std::memset(buf_ + size, 0, kPicturePadding);
    // Writing to the pages takes their faults now. assign skips this, as its copy writes them
    // anyway.
    if (touch) std::memset(buf_, 0, size_t(size));
  }
  return true;
}

bool PlaneCopy::reserve(const tppe_sw_frame &f) {
  bool fresh;
  return allocate(f, true, &fresh);
}

bool PlaneCopy::assign(const tppe_sw_frame &f) {
  bool fresh;
  if (!allocate(f, false, &fresh)) return false;
  AVPixelFormat fmt = AVPixelFormat(f.pix_fmt);
  // Keeps the frame's other fields; the next call replaces the plane pointers and strides with
  // ones into buf_.
  tppe_sw_frame out = f;
  if (av_image_fill_arrays(out.data, out.linesize, buf_, fmt, f.width, f.height, int(kPictureAlign)) < 0)
    return false;
  const uint8_t *src[4] = {f.data[0], f.data[1], f.data[2], f.data[3]};
  // Into a fresh buffer the copy is mostly page faults (tens of ms at 4K on one thread),
  // which several threads take at once.
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
  // The limit is 8388608 bytes: 4:2:0 at 3840x2160 with 8 bits needs about 12.4 million and is
  // split, 1920x1080 about 3.1 million and is not. A palette is not rows of picture, so it cannot
  // be split this way.
  int threads = fresh && size_ >= (8 << 20) && !(d->flags & AV_PIX_FMT_FLAG_PAL) ? 4 : 1;
  if (threads == 1) {
    av_image_copy(out.data, out.linesize, src, f.linesize, fmt, f.width, f.height);
  } else {
    int row_bytes[4] = {};
    av_image_fill_linesizes(row_bytes, fmt, f.width);
    auto part = [&](int t) {
      for (int i = 0; i < 4 && out.data[i]; i++) {
        int h = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(f.height, d->log2_chroma_h) : f.height;
        // One part ends where the next begins, so no row is missed or written twice: 270 rows
        // split at 67, 135 and 202.
        int r0 = h * t / threads, r1 = h * (t + 1) / threads;
        av_image_copy_plane(out.data[i] + ptrdiff_t(r0) * out.linesize[i], out.linesize[i],
                            src[i] + ptrdiff_t(r0) * f.linesize[i], f.linesize[i], row_bytes[i], r1 - r0);
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) pool.emplace_back(part, t);
    part(0);
    // The threads use this function's locals by reference, so they must end before it returns.
    for (std::thread &th : pool) th.join();
  }
  frame_ = out;
  return true;
}

AudioStretch::~AudioStretch() { release(); }

void AudioStretch::release() {
  avfilter_graph_free(&graph_);
  // The graph owned both filters and freed them with itself, so the pointers are only cleared.
  src_ = sink_ = nullptr;
  av_frame_free(&frame_);
}

const char *AudioStretch::deviceLayout(int32_t channels) {
  // SDL's orders differ from FFmpeg's defaults (4.0, 5.0) only here.
  if (channels == 4) return "quad";
  if (channels == 5) return "4.1";
  return "";
}

bool AudioStretch::needsFilter(int32_t channels, double rate) { return rate != 1.0 || *deviceLayout(channels); }

// After a failure graph_ is null and push would copy its input unfiltered, so the caller has to
// check the result.
bool AudioStretch::configure(int32_t rate_hz, int32_t channels, const std::string &layout, double rate) {
  release();
  rate_hz_ = rate_hz;
  channels_ = channels;
  rate_ = rate;
  pts_ = 0;
  if (!needsFilter(channels, rate)) return true;

  AVChannelLayout in{};
  // A layout that is empty, unreadable or of another channel count gives way to FFmpeg's default
  // for the count.
  if (layout.empty() || av_channel_layout_from_string(&in, layout.c_str()) < 0 || in.nb_channels != channels) {
    av_channel_layout_uninit(&in);
    av_channel_layout_default(&in, channels);
  }
  char in_desc[128] = {0};
  av_channel_layout_describe(&in, in_desc, sizeof in_desc);
  av_channel_layout_uninit(&in);

  graph_ = avfilter_graph_alloc();
  frame_ = av_frame_alloc();
  if (!graph_ || !frame_) {
    release();
    return false;
  }
  // The time base of one sample lets push use its running frame count as the timestamp.
  std::string args = "sample_rate=" + std::to_string(rate_hz) + ":sample_fmt=flt:channel_layout=" + in_desc +
                     ":time_base=1/" + std::to_string(rate_hz);
  int r = avfilter_graph_create_filter(&src_, avfilter_get_by_name("abuffer"), "in", args.c_str(), nullptr, graph_);
  if (r >= 0) r = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph_);
  if (r < 0) {
    release();
    return false;
  }
  std::string chain;
  if (rate != 1.0) {
    // atempo takes 0.5 to 100 per instance: chain halves for slower rates.
    double r2 = rate;
    // A rate of 0.2 becomes 0.4, then 0.8, giving 0.5 * 0.5 * 0.8. The rate must be above 0, since
    // halving steps never bring 0 up to 0.5.
    while (r2 < 0.5) {
      chain += "atempo=0.5,";
      r2 /= 0.5;
    }
    char buf[32];
    // to_chars ignores the locale; a decimal comma would be read as the end of the filter.
    auto res = std::to_chars(buf, buf + sizeof buf, r2, std::chars_format::fixed, 6);
    chain += "atempo=" + std::string(buf, res.ptr) + ",";
  }
  const char *dl = deviceLayout(channels);
  // Pins interleaved float at the input rate, which push relies on when it reads a single plane.
  chain += std::string("aformat=sample_fmts=flt:sample_rates=") + std::to_string(rate_hz);
  if (*dl) chain += std::string(":channel_layouts=") + dl;

  AVFilterInOut *outputs = avfilter_inout_alloc();
  AVFilterInOut *inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    release();
    return false;
  }
  // The names are seen from the chain: its input is fed by the source's open output, and its
  // output goes to the sink. They are duplicated because avfilter_inout_free frees them.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = src_;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink_;
  r = avfilter_graph_parse_ptr(graph_, chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (r >= 0) r = avfilter_graph_config(graph_, nullptr);
  if (r < 0) {
    release();
    return false;
  }
  return true;
}

bool AudioStretch::push(const float *in, int32_t frames, std::vector<float> &out) {
  if (frames <= 0) return true;
  if (!graph_) {
    out.insert(out.end(), in, in + size_t(frames) * size_t(channels_));
    return true;
  }
  AVFrame *f = av_frame_alloc();
  if (!f) return false;
  f->format = AV_SAMPLE_FMT_FLT;
  f->sample_rate = rate_hz_;
  f->nb_samples = frames;
  f->pts = pts_;
  pts_ += frames;
  av_channel_layout_copy(&f->ch_layout, &src_->outputs[0]->ch_layout);
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return false;
  }
  std::memcpy(f->data[0], in, size_t(frames) * size_t(channels_) * sizeof(float));
  // The source takes its own reference, so f is freed here whether or not the call succeeds.
  int r = av_buffersrc_add_frame_flags(src_, f, AV_BUFFERSRC_FLAG_KEEP_REF);
  av_frame_free(&f);
  if (r < 0) return false;
  // The tempo filter holds samples back, so one push may yield no frames or several; the loop
  // takes all that are ready.
  for (;;) {
    r = av_buffersink_get_frame(sink_, frame_);
    if (r < 0) break;
    int ch = frame_->ch_layout.nb_channels;
    const float *p = reinterpret_cast<const float *>(frame_->data[0]);
    if (ch == channels_) out.insert(out.end(), p, p + size_t(frame_->nb_samples) * size_t(ch));
    av_frame_unref(frame_);
  }
  // EAGAIN only means the graph wants more input, the normal end of a push.
  return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
}

}  // namespace tpbk
