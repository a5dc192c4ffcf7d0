// Built-in test backend: FFmpeg stands in for the hardware decoder, a sample counter for
// the audio output, and every presented frame, overlay and HDR call is recorded.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tpjson.h"

// Plays the part of a device for tests: it decodes with FFmpeg, keeps time by counting samples and
// notes down what the engine presents. The shared state is one tppe_fake record, which the fb_
// callbacks receive as ctx and the tppe_fake_ calls read back. tppe_install_fake_backend creates
// the record, fills the callback table and attaches both to the context. For video the path is
// probe, open, then submit and receive, with each received frame owned by the caller until
// fb_hw_frame_free. For audio, a configure call decides whether later writes count as PCM or as
// coded bursts.
struct tppe_fake_frame {
  int64_t pts;
  int64_t dur;
  int32_t hw;
};

struct tppe_fake_sub {
  int64_t start;
  int64_t dur;
  int32_t w;
  int32_t h;
};

// Holds both the settings (codec flags, spdif_list, abi, the planned failure) and the results. It
// owns frames, subs and the two logs, which tppe_fake_free releases.
struct tppe_fake {
  int32_t h264 = 0, hevc = 0, av1 = 0, vp9 = 0, mpeg2video = 0, all = 0;
  int32_t hw_fail_frame = 0;
  // Makes the planned decoder failure happen once: set with a positive hw_fail_frame, cleared when
  // the failure is given.
  int32_t armed = 0;
  int32_t presented = 0, dropped = 0, repeated = 0, overlays = 0, clears = 0, audio_writes = 0;
  int64_t clock = 0;
  // While this is 0 the clock reads as -1, though the last value stays in clock.
  int32_t clock_valid = 0;
  tppe_fake_frame *frames = nullptr;
  int32_t nb_frames = 0, cap_frames = 0;
  tppe_fake_sub *subs = nullptr;
  int32_t nb_subs = 0, cap_subs = 0;
  int32_t receive_count = 0;
  int32_t hdr_calls = 0;
  tppe_hdr_meta last_hdr{};
  // The ov_ fields describe the latest overlay alone; subs keeps the list of them.
  uint32_t ov_hash = 0;
  int32_t ov_w = 0, ov_h = 0, ov_x = 0, ov_y = 0;
  char spdif_list[64] = "";
  // Empty in PCM mode; otherwise the codec accepted for bursts. fb_audio_write picks its mode by
  // this.
  char spdif_format[16] = "";
  int32_t transport_rate = 0, transport_channels = 0;
  int32_t configure_ex = 0, refused = 0, pcm_configures = 0, preamble_ok = 0, preamble_bad = 0, discontinuities = 0;
  int64_t bursts = 0, burst_bytes = 0;
  int32_t abi = 0;
  // Also the buffer in which the JSON report is built, and that build resets it. The configure
  // lines therefore go to audio_log as well, where they survive.
  tppe_buf log{};
  tppe_buf audio_log{};
};

namespace {

// The time base belongs to the packet times given to fb_hw_submit and is needed again to turn
// frame times into ticks.
struct FakeDecoder {
  AVCodecContext *dec;
  int32_t tb_num;
  int32_t tb_den;
};

// Sets flags but clears none, so a caller that wants to replace the list must zero them first.
// Works on a copy because strtok_r writes into its input; text past 255 bytes is cut and unknown
// names are ignored.
void set_hw_list(tppe_fake *f, const char *list) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s", list);
  char *save = nullptr;
  for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
    while (*tok == ' ') tok++;
    if (!std::strcmp(tok, "all")) f->all = 1;
    else if (!std::strcmp(tok, "h264")) f->h264 = 1;
    else if (!std::strcmp(tok, "hevc")) f->hevc = 1;
    else if (!std::strcmp(tok, "av1")) f->av1 = 1;
    else if (!std::strcmp(tok, "vp9")) f->vp9 = 1;
    else if (!std::strcmp(tok, "mpeg2video") || !std::strcmp(tok, "mpeg2")) f->mpeg2video = 1;
  }
}

// The view need not end in a zero byte, so the length is bounded by its size and by the first zero
// inside it. size must be at least 1; longer text is cut to fit.
void copy_text(char *dst, size_t size, std::string_view s) {
  size_t n = strnlen(s.data(), s.size());
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

int32_t fb_hw_probe(void *ctx, const tppe_codec_par *par) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  if (!par || !par->codec_name) return 0;
  // "all" accepts whatever codec name is given, including names that have no flag of their own.
  if (f->all) return 1;
  const char *n = par->codec_name;
  if (!std::strcmp(n, "h264")) return f->h264;
  if (!std::strcmp(n, "hevc")) return f->hevc;
  if (!std::strcmp(n, "av1")) return f->av1;
  if (!std::strcmp(n, "vp9")) return f->vp9;
  if (!std::strcmp(n, "mpeg2video")) return f->mpeg2video;
  return 0;
}

void *fb_hw_open(void *, const tppe_codec_par *par) {
  if (!par || !par->av_codecpar) return nullptr;
  const AVCodecParameters *cp = static_cast<const AVCodecParameters *>(par->av_codecpar);
  const AVCodec *codec = avcodec_find_decoder(cp->codec_id);
  if (!codec) return nullptr;
  // A missing time base falls back to 1/1000, which means packet times in milliseconds.
  FakeDecoder *d = new (std::nothrow) FakeDecoder{nullptr, par->tb_num ? par->tb_num : 1, par->tb_den ? par->tb_den : 1000};
  if (!d) return nullptr;
  d->dec = avcodec_alloc_context3(codec);
  if (!d->dec || avcodec_parameters_to_context(d->dec, cp) < 0) {
    // Also correct when the allocation failed, since avcodec_free_context accepts a pointer to
    // null.
    avcodec_free_context(&d->dec);
    delete d;
    return nullptr;
  }
  d->dec->pkt_timebase = AVRational{d->tb_num, d->tb_den};
  // One thread, so that each submitted packet gives its frame at once, as hardware would.
  d->dec->thread_count = 1;
  if (avcodec_open2(d->dec, codec, nullptr) < 0) {
    avcodec_free_context(&d->dec);
    delete d;
    return nullptr;
  }
  return d;
}

// The data is copied into a packet, so the caller may reuse its buffer on return. With no data the
// packet stays empty, which FFmpeg takes as the signal to drain.
int32_t fb_hw_submit(void *, void *handle, const void *data, int32_t size, int64_t pts, int64_t dts, int32_t) {
  FakeDecoder *d = static_cast<FakeDecoder *>(handle);
  if (!d) return -1;
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return -1;
  if (data && size > 0) {
    if (av_new_packet(pkt, size) < 0) {
      av_packet_free(&pkt);
      return -1;
    }
    std::memcpy(pkt->data, data, static_cast<size_t>(size));
  }
  pkt->pts = pts;
  pkt->dts = dts;
  int r = avcodec_send_packet(d->dec, pkt);
  if (r == AVERROR_EOF) {
    // A packet after hw_flush (a seek): the drained decoder starts afresh, as hardware does.
    avcodec_flush_buffers(d->dec);
    r = avcodec_send_packet(d->dec, pkt);
  }
  av_packet_free(&pkt);
  return (r < 0 && r != AVERROR(EAGAIN)) ? -1 : 0;
}

// Returns 0 with a frame, 1 when more input is needed, 2 when the decoder is drained and -1 on
// failure.
int32_t fb_hw_receive(void *ctx, void *handle, tppe_hw_frame *out) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  FakeDecoder *d = static_cast<FakeDecoder *>(handle);
  if (!d) return -1;
  f->receive_count++;
  // receive_count counts calls, not frames, over the whole life of the record. With hw_fail_frame
  // at 3 the third call fails, whatever the first two returned, and the fourth works normally. The
  // test comes before the decoder is asked, so no frame is lost by it.
  if (f->hw_fail_frame > 0 && f->receive_count == f->hw_fail_frame && f->armed) {
    f->armed = 0;
    return -1;
  }
  AVFrame *fr = av_frame_alloc();
  if (!fr) return -1;
  int r = avcodec_receive_frame(d->dec, fr);
  if (r < 0) {
    av_frame_free(&fr);
    if (r == AVERROR_EOF) return 2;
    if (r == AVERROR(EAGAIN)) return 1;
    return -1;
  }
  std::memset(out, 0, sizeof *out);
  // Ownership of the frame passes to the caller here; fb_hw_frame_free takes it back through this
  // handle.
  out->handle = fr;
  out->width = fr->width;
  out->height = fr->height;
  out->pix_fmt = fr->format;
  int64_t ts = fr->best_effort_timestamp != AV_NOPTS_VALUE ? fr->best_effort_timestamp : fr->pts;
  // Converts to ticks of 100 ns: with a time base of 1/1000, a time of 40 gives 1 * 40 * 1e7 /
  // 1000 = 400000.
  out->pts_ticks = tppe::ticks_from_double(double(d->tb_num) * double(ts) * 1e7 / double(d->tb_den));
  return 0;
}

// Sending null starts draining: the frames still held come out through fb_hw_receive until it
// returns 2. The next submitted packet resets the decoder.
int32_t fb_hw_flush(void *, void *handle) {
  FakeDecoder *d = static_cast<FakeDecoder *>(handle);
  if (d) avcodec_send_packet(d->dec, nullptr);
  return 0;
}

void fb_hw_close(void *, void *handle) {
  FakeDecoder *d = static_cast<FakeDecoder *>(handle);
  if (!d) return;
  avcodec_free_context(&d->dec);
  delete d;
}

void fb_hw_frame_free(void *, tppe_hw_frame *frame) {
  if (!frame || !frame->handle) return;
  AVFrame *fr = static_cast<AVFrame *>(frame->handle);
  av_frame_free(&fr);
  // Clearing the handle makes a second call for the same frame do nothing.
  frame->handle = nullptr;
}

int32_t fb_video_present(void *ctx, const tppe_hw_frame *hw, const tppe_sw_frame *, int64_t pts, int64_t dur) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  // Room starts at 256 entries and doubles. If realloc fails, the old array stays valid and the
  // frame is left out of the list, but presented still goes up, so the two can differ.
  if (f->nb_frames >= f->cap_frames) {
    int32_t cap = f->cap_frames ? f->cap_frames * 2 : 256;
    void *p = std::realloc(f->frames, sizeof(tppe_fake_frame) * static_cast<size_t>(cap));
    if (p) {
      f->frames = static_cast<tppe_fake_frame *>(p);
      f->cap_frames = cap;
    }
  }
  if (f->nb_frames < f->cap_frames) f->frames[f->nb_frames++] = {pts, dur, hw ? 1 : 0};
  f->presented++;
  return 0;
}

// A null meta is accepted but not counted. The struct is copied, so the caller's may change
// afterwards.
int32_t fb_video_set_hdr(void *ctx, const tppe_hdr_meta *meta) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  if (!meta) return 0;
  f->hdr_calls++;
  f->last_hdr = *meta;
  return 0;
}

void log_configure(tppe_fake *f, const char *line) {
  tppe_buf_puts(&f->log, line);
  tppe_buf_puts(&f->audio_log, line);
}

int32_t fb_audio_configure(void *ctx, int32_t rate, int32_t channels, int32_t fmt, const char *layout) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  char line[256];
  std::snprintf(line, sizeof line, "audio_configure %d %d %d %s\n", rate, channels, fmt, layout ? layout : "");
  log_configure(f, line);
  // Leaves burst mode, so later writes are no longer checked for a preamble.
  f->spdif_format[0] = 0;
  f->pcm_configures++;
  return 0;
}

// Without a codec this is a plain PCM configure. With one, it is accepted when spdif_list names it
// or "all" and fmt is 1; otherwise the call is counted as refused and returns TPPE_E_ABI. A
// refusal leaves the earlier audio mode in place.
int32_t fb_audio_configure_ex(void *ctx, int32_t rate, int32_t channels, int32_t fmt, const char *layout,
                              const char *codec, const void *, int32_t) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  f->configure_ex++;
  if (!codec) {
    fb_audio_configure(ctx, rate, channels, fmt, layout);
    return 0;
  }
  if (!f->spdif_list[0]) {
    f->refused++;
    return TPPE_E_ABI;
  }
  char list[64];
  std::snprintf(list, sizeof list, "%s", f->spdif_list);
  char *save = nullptr;
  // Both comma and space separate names here, so "ac3, dts" and "ac3 dts" give the same two.
  for (char *tok = strtok_r(list, ", ", &save); tok; tok = strtok_r(nullptr, ", ", &save)) {
    if (std::strcmp(tok, codec) != 0 && std::strcmp(tok, "all") != 0) continue;
    if (fmt != 1) break;
    std::snprintf(f->spdif_format, sizeof f->spdif_format, "%s", codec);
    f->transport_rate = rate;
    f->transport_channels = channels;
    char line[256];
    std::snprintf(line, sizeof line, "audio_configure_ex %d %d %d %s %s\n", rate, channels, 1, layout ? layout : "",
                  codec);
    log_configure(f, line);
    return 0;
  }
  f->refused++;
  return TPPE_E_ABI;
}

int32_t fb_audio_write(void *ctx, const uint8_t *const *data, const int32_t *linesize, int32_t samples,
                       int64_t pts) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  f->audio_writes++;
  int64_t rate = 48000;
  if (f->spdif_format[0]) {
    static const uint8_t sync[4] = {0x72, 0xF8, 0x1F, 0x4E};
    // The first plane must hold at least 8 bytes and begin with the four sync bytes in this order.
    // Missing data or sizes count as a bad preamble.
    if (data && data[0] && linesize && linesize[0] >= 8 && std::memcmp(data[0], sync, 4) == 0)
      f->preamble_ok++;
    else
      f->preamble_bad++;
    f->bursts++;
    f->burst_bytes += linesize ? linesize[0] : 0;
    if (f->transport_rate > 0) rate = f->transport_rate;
  }
  // 1536 samples at a rate of 48000 give 1536 * 10000000 / 48000 = 320000 ticks. The clock then
  // stands at the end of the written block: a pts of 1000000 gives 1320000, and a negative pts
  // continues from the previous value.
  int64_t step = int64_t(samples) * 10000000 / rate;
  f->clock = pts >= 0 ? pts + step : f->clock + step;
  f->clock_valid = 1;
  return 0;
}

int64_t fb_audio_clock_now(void *ctx) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  return f->clock_valid ? f->clock : -1;
}

int32_t fb_audio_flush(void *ctx) {
  // Only the validity goes; the old value stays and is the base if the next write has a negative
  // pts.
  static_cast<tppe_fake *>(ctx)->clock_valid = 0;
  return 0;
}

int32_t fb_subtitle_overlay(void *ctx, const uint8_t *rgba, int32_t w, int32_t h, int32_t stride, int32_t x,
                            int32_t y, int64_t start, int64_t dur) {
  tppe_fake *f = static_cast<tppe_fake *>(ctx);
  // This is the 32-bit FNV-1a hash with its usual start value and prime. It covers w * 4 bytes of
  // each row and skips the stride padding, so equal pictures give equal hashes whatever their
  // stride. An overlay without pixels keeps the start value.
  uint32_t hash = 2166136261u;
  if (rgba && w > 0 && h > 0) {
    for (int32_t r = 0; r < h; r++) {
      const uint8_t *row = rgba + int64_t(r) * stride;
      for (int64_t i = 0; i < int64_t(w) * 4; i++) {
        hash ^= row[i];
        hash *= 16777619u;
      }
    }
  }
  f->ov_hash = hash;
  f->ov_w = w;
  f->ov_h = h;
  f->ov_x = x;
  f->ov_y = y;
  // Grows like the frame list, from 64 entries. After a failed realloc the overlay is still
  // counted but not listed.
  if (f->nb_subs >= f->cap_subs) {
    int32_t cap = f->cap_subs ? f->cap_subs * 2 : 64;
    void *p = std::realloc(f->subs, sizeof(tppe_fake_sub) * static_cast<size_t>(cap));
    if (p) {
      f->subs = static_cast<tppe_fake_sub *>(p);
      f->cap_subs = cap;
    }
  }
  if (f->nb_subs < f->cap_subs) f->subs[f->nb_subs++] = {start, dur, w, h};
  f->overlays++;
  return 0;
}

int32_t fb_subtitle_clear(void *ctx) {
  static_cast<tppe_fake *>(ctx)->clears++;
  return 0;
}

int32_t fb_audio_discontinuity(void *ctx, int64_t) {
  static_cast<tppe_fake *>(ctx)->discontinuities++;
  return 0;
}

}  // namespace

extern "C" {

// Returns null only when memory runs out. Missing, unreadable or non-object JSON gives a record
// with default settings, and a setting of the wrong type is passed over.
tppe_fake *tppe_fake_open(const char *config_json) {
  tppe_fake *f = new (std::nothrow) tppe_fake();
  if (!f) return nullptr;
  if (!config_json || !*config_json) return f;
  tpjson::Document doc;
  if (!doc.parse(config_json, std::strlen(config_json)) || !doc.root().is_obj()) return f;
  tpjson::Value root = doc.root();
  tpjson::Value v = root.get("hw");
  // Copied into a std::string first because set_hw_list needs a terminated string.
  if (v.is_str()) set_hw_list(f, std::string(v.get_str()).c_str());
  v = root.get("hw_fail_frame");
  int64_t n;
  // The range is tested before the cast, so a number that does not fit 32 bits is ignored and not
  // cut down.
  if (v.is_int() && v.get_int64(&n) && n >= INT32_MIN && n <= INT32_MAX) {
    f->hw_fail_frame = static_cast<int32_t>(n);
    f->armed = f->hw_fail_frame > 0;
  }
  v = root.get("spdif");
  if (v.is_str()) copy_text(f->spdif_list, sizeof f->spdif_list, v.get_str());
  v = root.get("abi");
  if (v.is_int() && v.get_int64(&n) && n >= INT32_MIN && n <= INT32_MAX) f->abi = static_cast<int32_t>(n);
  return f;
}

void tppe_fake_free(tppe_fake *f) {
  if (!f) return;
  std::free(f->frames);
  std::free(f->subs);
  tppe_buf_free(&f->log);
  tppe_buf_free(&f->audio_log);
  delete f;
}

// A null value resets the setting, and an unknown key gives TPPE_E_INVAL.
int32_t tppe_fake_set_option(tppe_fake *f, const char *key, const char *value) {
  if (!f || !key) return TPPE_E_INVAL;
  if (!std::strcmp(key, "hw")) {
    // Cleared first so that the new list replaces the old one and does not add to it.
    f->h264 = f->hevc = f->av1 = f->vp9 = f->mpeg2video = f->all = 0;
    if (value) set_hw_list(f, value);
  } else if (!std::strcmp(key, "hw_fail_frame")) {
    f->hw_fail_frame = value ? static_cast<int32_t>(std::strtol(value, nullptr, 10)) : 0;
    f->armed = f->hw_fail_frame > 0;
  } else if (!std::strcmp(key, "spdif")) {
    copy_text(f->spdif_list, sizeof f->spdif_list, value ? value : "");
  } else if (!std::strcmp(key, "hw_fail_codec")) {
  } else if (!std::strcmp(key, "clock")) {
    f->clock = value ? std::strtoll(value, nullptr, 10) : 0;
    f->clock_valid = 1;
  } else {
    return TPPE_E_INVAL;
  }
  return 0;
}

// The table borrows f as its ctx, so the record must outlive the use of the table. Entries not set
// below stay null from the memset.
void tppe_fake_backend_init(tppe_backend *t, tppe_fake *f) {
  if (!t) return;
  std::memset(t, 0, sizeof *t);
  t->abi = 2;
  t->name = "fake";
  t->ctx = f;
  t->hw_probe = fb_hw_probe;
  t->hw_open = fb_hw_open;
  t->hw_submit = fb_hw_submit;
  t->hw_receive = fb_hw_receive;
  t->hw_flush = fb_hw_flush;
  t->hw_close = fb_hw_close;
  t->hw_frame_free = fb_hw_frame_free;
  t->video_present = fb_video_present;
  t->video_set_hdr = fb_video_set_hdr;
  t->audio_configure = fb_audio_configure;
  t->audio_write = fb_audio_write;
  t->audio_clock_now = fb_audio_clock_now;
  t->audio_flush = fb_audio_flush;
  t->subtitle_overlay = fb_subtitle_overlay;
  t->subtitle_clear = fb_subtitle_clear;
  t->audio_configure_ex = fb_audio_configure_ex;
  t->audio_discontinuity = fb_audio_discontinuity;
  // An abi of 1 withdraws the two callbacks that belong to the later table; other values leave the
  // table at 2.
  if (f && f->abi == 1) {
    t->abi = 1;
    t->audio_configure_ex = nullptr;
    t->audio_discontinuity = nullptr;
  }
}

int32_t tppe_install_fake_backend(tppe_ctx *c, const char *config_json) {
  if (!c) return TPPE_E_INVAL;
  // Made before the old record is touched, so running out of memory leaves the installed backend
  // as it was.
  tppe_fake *f = tppe_fake_open(config_json);
  if (!f) return TPPE_E_NOMEM;
  // Hardware decoders and frames of the old record go before the record itself.
  const tppe_backend *be = c->backend;
  // Slot handles come from this fake only if its table is the installed one. With another backend
  // they are not AVFrame or FakeDecoder objects and must not be released here.
  if (c->fake && be == &c->fake_table) {
    for (int32_t i = 0; i < c->nb_slots; i++) {
      tppe_slot *s = &c->slots[i];
      if (s->hw_pending) fb_hw_frame_free(c->fake, &s->hw_frame);
      s->hw_pending = 0;
      if (s->hw) {
        fb_hw_close(c->fake, s->hw);
        s->hw = nullptr;
        s->dec_open = 0;
      }
    }
  }
  // Comes after the loop, which still passes the old record to the callbacks. The table's ctx
  // points to freed memory from here until the init call below rewrites it.
  tppe_fake_attach_free(c);
  c->fake = f;
  tppe_fake_backend_init(&c->fake_table, f);
  return tppe_install_backend(c, &c->fake_table);
}

tppe_fake *tppe_fake_for(tppe_ctx *c) { return c ? c->fake : nullptr; }

void tppe_fake_attach_free(tppe_ctx *c) {
  if (!c || !c->fake) return;
  tppe_fake_free(c->fake);
  c->fake = nullptr;
}

int32_t tppe_fake_presented(tppe_fake *f) { return f ? f->presented : 0; }
int32_t tppe_fake_dropped(tppe_fake *f) { return f ? f->dropped : 0; }
int32_t tppe_fake_repeated(tppe_fake *f) { return f ? f->repeated : 0; }
int32_t tppe_fake_sub_overlays(tppe_fake *f) { return f ? f->overlays : 0; }
int32_t tppe_fake_sub_clears(tppe_fake *f) { return f ? f->clears : 0; }

// Either output may be null. An index outside the list gives TPPE_E_RANGE.
int32_t tppe_fake_sub_entry(tppe_fake *f, int32_t i, int64_t *start, int64_t *duration) {
  if (!f || i < 0 || i >= f->nb_subs) return TPPE_E_RANGE;
  if (start) *start = f->subs[i].start;
  if (duration) *duration = f->subs[i].dur;
  return 0;
}
int32_t tppe_fake_hdr_calls(tppe_fake *f) { return f ? f->hdr_calls : 0; }
int64_t tppe_fake_clock(tppe_fake *f) { return f ? f->clock : 0; }

// Also makes the clock valid, so a time can be read before any audio is written. The next write
// with a pts of 0 or more replaces the value.
void tppe_fake_set_clock(tppe_fake *f, int64_t ticks) {
  if (!f) return;
  f->clock = ticks;
  f->clock_valid = 1;
}

// The text is built in f->log, so the pointer holds until the next report or configure line,
// either of which may move the buffer. Entry i of "frames" and entry i of "hw" describe the same
// picture.
const char *tppe_fake_log_json_rec(tppe_fake *f) {
  if (!f) return "{}";
  tppe_buf *b = &f->log;
  tppe_buf_reset(b);
  tppe_buf_printf(b, "{\"presented\":%d,\"audio_writes\":%d,\"frames\":[", f->presented, f->audio_writes);
  for (int32_t i = 0; i < f->nb_frames; i++)
    tppe_buf_printf(b, i ? ",%lld" : "%lld", static_cast<long long>(f->frames[i].pts));
  tppe_buf_puts(b, "],\"hw\":[");
  for (int32_t i = 0; i < f->nb_frames; i++) tppe_buf_printf(b, i ? ",%d" : "%d", f->frames[i].hw);
  tppe_buf_puts(b, "],\"subtitles\":[");
  for (int32_t i = 0; i < f->nb_subs; i++)
    tppe_buf_printf(b, "%s{\"pts\":%lld,\"w\":%d,\"h\":%d}", i ? "," : "", static_cast<long long>(f->subs[i].start),
                    f->subs[i].w, f->subs[i].h);
  tppe_buf_printf(b,
                  "],\"audio\":{\"spdif\":\"%s\",\"transport_rate\":%d,\"transport_channels\":%d,"
                  "\"configure_ex\":%d,\"refused\":%d,\"pcm_configures\":%d,\"bursts\":%lld,\"burst_bytes\":%lld,"
                  "\"preamble_ok\":%d,\"preamble_bad\":%d,\"discontinuities\":%d}}",
                  f->spdif_format, f->transport_rate, f->transport_channels, f->configure_ex, f->refused,
                  f->pcm_configures, static_cast<long long>(f->bursts), static_cast<long long>(f->burst_bytes),
                  f->preamble_ok, f->preamble_bad, f->discontinuities);
  return b->data ? b->data : "{}";
}

const char *tppe_fake_log_json(tppe_ctx *c) { return c && c->fake ? tppe_fake_log_json_rec(c->fake) : "{}"; }

// Points into the live log, which the next configure line may move.
const char *tppe_fake_audio_log(tppe_fake *f) { return f && f->audio_log.data ? f->audio_log.data : ""; }

int32_t tppe_fake_video_frames(tppe_ctx *c) { return c && c->fake ? c->fake->presented : 0; }

int32_t tppe_fake_counters(tppe_ctx *c, int32_t *frames, int32_t *dropped, int32_t *repeated, int32_t *overlays) {
  if (!c || !c->fake) return TPPE_E_STATE;
  tppe_fake *f = c->fake;
  // Counts audio writes together with pictures; tppe_fake_video_frames gives the pictures alone.
  if (frames) *frames = f->presented + f->audio_writes;
  if (dropped) *dropped = f->dropped;
  if (repeated) *repeated = f->repeated;
  if (overlays) *overlays = f->overlays;
  return 0;
}

// Clearing the overlay does not reset these values, so they still describe the last one shown.
int32_t tppe_fake_last_overlay(tppe_ctx *c, int32_t *w, int32_t *h, int32_t *x, int32_t *y, uint32_t *hash) {
  if (!c || !c->fake) return TPPE_E_STATE;
  tppe_fake *f = c->fake;
  if (w) *w = f->ov_w;
  if (h) *h = f->ov_h;
  if (x) *x = f->ov_x;
  if (y) *y = f->ov_y;
  if (hash) *hash = f->ov_hash;
  return 0;
}

}  // extern "C"
