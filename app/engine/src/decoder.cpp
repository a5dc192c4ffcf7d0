// Decoder opening, hardware attempts through the backend, and software fall-back.
#include "internal.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr int kMaxVideoThreads = 8;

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
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  } else {
    dec->thread_count = 1;
  }
  r = avcodec_open2(dec, codec, nullptr);
  if (r < 0) {
    avcodec_free_context(&dec);
    return tppe_set_err_av(c, TPPE_E_DECODE, r, "avcodec_open2");
  }
  avcodec_free_context(&s->dec);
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
      avcodec_free_context(&dec);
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
  avcodec_free_context(dec);
}

}  // namespace tppe

extern "C" {

int32_t tppe_decoder_open(tppe_ctx *c, tppe_slot *s, int32_t force_software) {
  if (!c || !s || !s->st) return TPPE_E_INVAL;
  if (s->dec_open) return 0;
  const tppe_backend *be = c->backend;
  if (!force_software && be && be->hw_probe && !c->cfg.force_sw) {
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
