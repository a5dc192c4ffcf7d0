// Decoder opening, hardware attempts through the backend, and software fall-back.
#include "internal.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr int kMaxVideoThreads = 8;
// Below this many pictures a second a stream is decoded without frame threads: each thread
// holds a picture back until it has its next packet, seconds at a still picture's rate.
constexpr double kFrameThreadsFps = 10.0;

// Frame buffers of a software video decoder. libavcodec's own pool clears every new buffer
// inside the frame's setup, and a frame thread's setup holds back the next thread's packet:
// with eight threads at 4K the first frames fault in and clear 25 MB each one after another
// before the first picture comes out. calloc's fresh pages are zero already and are touched
// where they are decoded, by all threads at once; a block malloc hands out again is cleared
// by calloc, so every new buffer still starts zeroed.
constexpr size_t kAlign = 64;

struct FramePool {
  std::mutex mu;
  AVBufferPool *pools[4] = {};
  int width = 0, height = 0, format = AV_PIX_FMT_NONE;
  int linesize[4] = {};

  void drop() {
    for (AVBufferPool *&p : pools) av_buffer_pool_uninit(&p);
    width = height = 0;
    format = AV_PIX_FMT_NONE;
  }
  ~FramePool() { drop(); }
};

void free_zeroed(void *raw, uint8_t *) { std::free(raw); }

AVBufferRef *alloc_zeroed(void *, size_t size) {
  if (size > SIZE_MAX - kAlign) return nullptr;
  void *raw = std::calloc(1, size + kAlign - 1);
  if (!raw) return nullptr;
  auto *data = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw) + kAlign - 1) & ~(kAlign - 1));
  AVBufferRef *b = av_buffer_create(data, size, free_zeroed, raw, 0);
  if (!b) std::free(raw);
  return b;
}

// Plane sizes and strides as libavcodec lays them out for this decoder and picture size.
int build_pools(AVCodecContext *dec, FramePool *fp, const AVFrame *f) {
  fp->drop();
  int w = f->width, h = f->height;
  int align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(dec, &w, &h, align);
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  int linesize[4];
  for (;;) {
    int r = av_image_fill_linesizes(linesize, fmt, w);
    if (r < 0) return r;
    int unaligned = 0;
    for (int i = 0; i < 4; i++) unaligned |= linesize[i] % align[i];
    if (!unaligned) break;
    w += w & ~(w - 1);  // w's lowest set bit added: a wider power of two each time round
  }
  ptrdiff_t strides[4];
  for (int i = 0; i < 4; i++) strides[i] = linesize[i];
  size_t size[4];
  int r = av_image_fill_plane_sizes(size, fmt, h, strides);
  if (r < 0) return r;
  for (int i = 0; i < 4; i++) {
    fp->linesize[i] = linesize[i];
    if (!size[i]) continue;
    // room for the decoders' reads past a plane's end, as libavcodec gives
    if (size[i] > INT_MAX - (16 + kAlign - 1)) return AVERROR(EINVAL);
    fp->pools[i] = av_buffer_pool_init2(size[i] + 16 + kAlign - 1, nullptr, alloc_zeroed, nullptr);
    if (!fp->pools[i]) {
      fp->drop();
      return AVERROR(ENOMEM);
    }
  }
  fp->width = f->width;
  fp->height = f->height;
  fp->format = f->format;
  return 0;
}

int pooled_get_buffer(AVCodecContext *dec, AVFrame *f, int flags) {
  auto *fp = static_cast<FramePool *>(dec->opaque);
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (!fp || !d || f->width <= 0 || f->height <= 0 ||
      (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
      !(dec->codec->capabilities & AV_CODEC_CAP_DR1))
    return avcodec_default_get_buffer2(dec, f, flags);
  std::lock_guard<std::mutex> l(fp->mu);
  if (fp->width != f->width || fp->height != f->height || fp->format != f->format) {
    int r = build_pools(dec, fp, f);
    if (r < 0) return r;
  }
  int i = 0;
  for (; i < 4 && fp->pools[i]; i++) {
    f->buf[i] = av_buffer_pool_get(fp->pools[i]);
    if (!f->buf[i]) {
      for (int j = 0; j < i; j++) av_buffer_unref(&f->buf[j]);
      return AVERROR(ENOMEM);
    }
    f->data[i] = f->buf[i]->data;
    f->linesize[i] = fp->linesize[i];
  }
  for (; i < AV_NUM_DATA_POINTERS; i++) {
    f->data[i] = nullptr;
    f->linesize[i] = 0;
  }
  f->extended_data = f->data;
  return 0;
}

void fill_codec_par(const tppe_slot *s, tppe_codec_par *p, char *name_buf, size_t name_size) {
  const AVCodecParameters *cp = s->st->codecpar;
  const AVCodecDescriptor *d = avcodec_descriptor_get(cp->codec_id);
  std::snprintf(name_buf, name_size, "%s", d ? d->name : "unknown");
  std::memset(p, 0, sizeof *p);
  p->codec_name = name_buf;
  p->extradata = cp->extradata;
  p->extradata_size = cp->extradata_size;
  p->width = cp->width;
  p->height = cp->height;
  p->profile = cp->profile;
  p->level = cp->level;
  p->pix_fmt = cp->format;
  p->bit_depth = cp->bits_per_raw_sample > 0 ? cp->bits_per_raw_sample : 8;
  p->sample_rate = cp->sample_rate;
  p->channels = cp->ch_layout.nb_channels;
  p->color_primaries = cp->color_primaries;
  p->color_trc = cp->color_trc;
  p->color_space = cp->color_space;
  p->color_range = cp->color_range;
  p->tb_num = s->st->time_base.num;
  p->tb_den = s->st->time_base.den;
  p->av_codecpar = cp;
}

int32_t open_software(tppe_ctx *c, tppe_slot *s) {
  const AVCodecParameters *cp = s->st->codecpar;
  const AVCodec *codec = avcodec_find_decoder(cp->codec_id);
  if (!codec) return tppe_set_err(c, TPPE_E_DECODE, "no decoder for codec_id %d", static_cast<int>(cp->codec_id));
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  if (!dec) return tppe_set_err(c, TPPE_E_NOMEM, "avcodec_alloc_context3");
  int r = avcodec_parameters_to_context(dec, cp);
  if (r < 0) {
    avcodec_free_context(&dec);
    return tppe_set_err(c, TPPE_E_DECODE, "avcodec_parameters_to_context");
  }
  dec->pkt_timebase = s->st->time_base;
  if (s->kind == TPPE_KIND_VIDEO) {
    // Frame threads delay the first picture by their number (each one takes a packet and a
    // full set of buffers before anything comes out) and gain nothing beyond about eight:
    // measured on 4K HEVC 10-bit, 16 threads gave the first frame after 0.43 s, 8 after
    // 0.2 s, at the same throughput.
    dec->thread_count = std::min(av_cpu_count(), kMaxVideoThreads);
    AVRational fps = s->st->avg_frame_rate.num > 0 ? s->st->avg_frame_rate : s->st->r_frame_rate;
    const bool slow = fps.num > 0 && fps.den > 0 && av_q2d(fps) < kFrameThreadsFps;
    dec->thread_type = slow ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (tppe::use_frame_pool(dec) < 0) {
      avcodec_free_context(&dec);
      return tppe_set_err(c, TPPE_E_NOMEM, "frame pool");
    }
  } else {
    dec->thread_count = 1;
  }
  r = avcodec_open2(dec, codec, nullptr);
  if (r < 0) {
    tppe::free_codec(&dec);
    return tppe_set_err_av(c, TPPE_E_DECODE, r, "avcodec_open2");
  }
  tppe::free_codec(&s->dec);
  s->dec = dec;
  s->dec_open = 1;
  s->dec_sw = 1;
  return 0;
}

// Frees decoder contexts on a thread of its own, in order; joined when the process exits, so
// that everything handed over is freed by then.
class Reaper {
 public:
  ~Reaper() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void add(AVCodecContext *dec) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back(dec);
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      AVCodecContext *dec = queue_.front();
      queue_.pop_front();
      l.unlock();
      tppe::free_codec(&dec);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AVCodecContext *> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

namespace tppe {

void drop_unusable(tppe_ctx *c, tppe_slot *s) {
  if (s->unusable) return;
  s->unusable = 1;
  const AVCodecDescriptor *d = s->st ? avcodec_descriptor_get(s->st->codecpar->codec_id) : nullptr;
  c->dropped_error = tppe_last_error(c);
  std::fprintf(stderr, "tppe: %s stream %d (%s) cannot be decoded, playing without it: %s\n", tppe_kind_name(s->kind),
               s->index, d ? d->name : "unknown", c->dropped_error.c_str());
  tppe_q_clear(&s->q);
  if (c->sel_video == s->index) c->sel_video = -1;
  if (c->sel_audio == s->index) c->sel_audio = -1;
  if (c->sel_sub == s->index) c->sel_sub = -1;
  if (c->sel_sub2 == s->index) c->sel_sub2 = -1;
  apply_discard(c);
}

void free_decoder(AVCodecContext **dec) {
  if (!*dec) return;
  // Freeing a frame-threaded decoder waits for every frame its threads still decode; a close
  // discards those frames, so it need not wait.
  if ((*dec)->active_thread_type & FF_THREAD_FRAME) {
    static Reaper reaper;
    reaper.add(*dec);
    *dec = nullptr;
    return;
  }
  free_codec(dec);
}

int use_frame_pool(AVCodecContext *dec) {
  auto *fp = new (std::nothrow) FramePool;
  if (!fp) return AVERROR(ENOMEM);
  dec->opaque = fp;
  dec->get_buffer2 = pooled_get_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  dec->thread_safe_callbacks = 1;  // only quiets libavcodec 59's warning: it is safe
#pragma GCC diagnostic pop
#endif
  return 0;
}

void free_codec(AVCodecContext **dec) {
  if (!*dec) return;
  FramePool *fp = (*dec)->get_buffer2 == pooled_get_buffer ? static_cast<FramePool *>((*dec)->opaque) : nullptr;
  avcodec_free_context(dec);
  delete fp;
}

}  // namespace tppe

extern "C" {

int32_t tppe_decoder_open(tppe_ctx *c, tppe_slot *s, int32_t force_software) {
  if (!c || !s || !s->st) return TPPE_E_INVAL;
  if (s->dec_open) return 0;
  const tppe_backend *be = c->backend;
  // A cover's one picture is decoded in software: no hardware decoder for a single frame.
  if (!force_software && !tppe::is_cover(s) && be && be->hw_probe && !c->cfg.force_sw) {
    tppe_codec_par par;
    char name[64];
    fill_codec_par(s, &par, name, sizeof name);
    if (!be->hw_probe(be->ctx, &par)) return tppe_use_fallback(c, s, 1);
    void *h = be->hw_open ? be->hw_open(be->ctx, &par) : nullptr;
    if (!h) return tppe_use_fallback(c, s, 2);
    s->hw = h;
    s->dec_open = 1;
    s->dec_sw = 0;
    return 0;
  }
  return open_software(c, s);
}

int32_t tppe_use_fallback(tppe_ctx *c, tppe_slot *s, int32_t reason) {
  if (!s) return TPPE_E_INVAL;
  if (s->dec_open && s->dec_sw) return 0;
  const tppe_backend *be = c ? c->backend : nullptr;
  if (s->hw && be && be->hw_close) be->hw_close(be->ctx, s->hw);
  s->hw = nullptr;
  s->fell_back = 1;
  s->fallback_reason = reason;
  s->dec_open = 0;
  s->dec_sw = 1;
  if (c && c->nb_fallbacks < TPPE_FALLBACK_LOG_MAX)
    c->fallbacks[c->nb_fallbacks++] = {s->index, reason, tppe_clock_now(c)};
  return tppe_decoder_open(c, s, 1);
}

int32_t tppe_decode_video_frame(tppe_ctx *c, tppe_slot *s, AVFrame *frame) {
  if (!c || !s) return TPPE_E_INVAL;
  if (!s->dec_open) {
    int32_t r = tppe_decoder_open(c, s, 0);
    if (r < 0) return r;
  }
  if (!s->dec_sw || !s->dec) return TPPE_E_STATE;
  int r = avcodec_receive_frame(s->dec, frame);
  if (r == 0) {
    if (!c->opening) c->stats.decoded++;
    return 0;
  }
  if (r == AVERROR_EOF) return 2;
  if (r == AVERROR(EAGAIN)) return 1;
  return tppe_set_err_av(c, r == AVERROR(ENOMEM) ? TPPE_E_NOMEM : TPPE_E_DECODE, r, "avcodec_receive_frame");
}

int32_t tppe_codec_supported(tppe_ctx *c, const char *codec_name) {
  if (!codec_name || !*codec_name) return 0;
  const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(codec_name);
  const AVCodec *dec = d ? avcodec_find_decoder(d->id) : avcodec_find_decoder_by_name(codec_name);
  if (c && c->backend && c->backend->hw_probe && d) {
    tppe_codec_par par;
    std::memset(&par, 0, sizeof par);
    char name[64];
    std::snprintf(name, sizeof name, "%s", d->name);
    par.codec_name = name;
    if (c->backend->hw_probe(c->backend->ctx, &par)) return 2;
  }
  return dec ? 1 : 0;
}

}  // extern "C"
