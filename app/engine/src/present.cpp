// The video and audio presentation steps run by each pump pass.
#include "internal.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int64_t kDefaultFrameTicks = 400000;
constexpr int64_t kJumpTicks = 300000000;  // 30 s
constexpr int kVideoIterations = 32;
constexpr int kAudioPackets = 8;
constexpr int32_t kSampleFmtFloat = 3;

int64_t frame_ticks(const tppe_slot *s) { return tppe::video_frame_ticks(s); }

int64_t frame_time(tppe_ctx *c, const tppe_slot *s, const AVFrame *f) { return tppe::video_frame_time(c, s, f); }


// Decoders answer a packet they cannot parse with assorted codes; only these mean that
// decoding as such cannot go on.
bool damaged_packet(int err) {
  return err < 0 && err != AVERROR(EAGAIN) && err != AVERROR(ENOMEM) && err != AVERROR_EOF;
}

// Frames are handed over this much before their time: about what handing one over takes, so
// that it shows when due. At most half a frame and 20 ms.
int64_t present_lead(const tppe_ctx *c, int64_t fd) {
  int64_t lead = c->clk.present_cost_ns / 100;
  if (lead > fd / 2) lead = fd / 2;
  if (lead > 200000) lead = 200000;
  return lead > 0 ? lead : 0;
}

// A held system clock waits for the picture, so the first one after open, seek or flush is
// shown at once; any other frame when its time (less the hand-over) has come, never earlier.
bool due(tppe_ctx *c, int64_t t, int64_t clock, int64_t fd) {
  // At a start with sound the first picture is shown at once and the next waits until the
  // device really plays; then the sound's clock says when.
  if (c->clk.held_shown && tppe::waits_for_sound(c)) return false;
  if (c->clk.hold && !c->clk.on_audio) return true;
  // A jump far ahead that the medium cannot hold (past its end, or any length unknown) is a
  // discontinuity: waiting for it would idle for good, so the clock restarts from it.
  if (t - clock > kJumpTicks && (c->duration_ticks <= 0 || t > c->duration_ticks + 10000000)) {
    c->clk.hold = 1;
    return true;
  }
  return t - present_lead(c, fd) <= clock;
}

void after_present(tppe_ctx *c, int64_t t, int64_t dur, int64_t started_ns) {
  int64_t now = tppe_now_ns();
  int64_t cost = now - started_ns;
  tppe_clock_state &k = c->clk;
  // The first picture after a hold also pays for the backend's set-up: not a measure.
  if (!k.hold) k.present_cost_ns = k.present_cost_ns == 0 ? cost : (k.present_cost_ns * 7 + cost) / 8;
  if (k.hold && !k.held_shown && tppe::waits_for_sound(c)) {
    // The sound has not started: the clock stays held at this picture until it does.
    k.held_shown = 1;
    k.anchor = t;
    k.anchor_ns = now;
  } else if (k.hold) {
    // The clock starts from the picture just shown.
    k.hold = 0;
    if (!k.on_audio) {
      k.anchor = t;
      k.anchor_ns = now;
    }
  }
  int64_t d = t - tppe_clock_now(c);
  if (d < 0) d = -d;
  if (d > c->stats.max_drift) c->stats.max_drift = d;
  c->stats.drift_sum += d;
  c->stats.drift_count++;
  c->stats.presented++;
  c->stats.last_shown = t;
  c->stats.last_shown_end = t + dur;
}

// A picture is late when its time is past the drop limit and its own duration has passed
// too: one that still stands for the clock (a slow stream's, a still picture's) is shown late
// rather than not at all.
bool too_late(const tppe_slot *s, int64_t clock, int64_t late) {
  return s->pending_ticks < late && s->pending_ticks + s->pending_dur <= clock;
}

// The decoded frame in the slot becomes the pending one, at its time.
void make_sw_pending(tppe_ctx *c, tppe_slot *s, int64_t fd) {
  // A cover belongs to wherever playback is.
  int64_t t = tppe::is_cover(s) ? tppe_clock_now(c) : frame_time(c, s, s->frame);
  tppe_hdr_from_frame(c, s, s->frame);
  int64_t own = tppe_ts(s->st->time_base.num, s->st->time_base.den, s->frame->pkt_duration);
  s->frame_pending = 1;
  s->pending_ticks = t;
  s->pending_dur = own > 0 ? own : fd;
}

int32_t video_software(tppe_ctx *c, tppe_slot *s, int64_t clock, int64_t fd, int64_t late) {
  const tppe_backend *be = c->backend;
  for (int it = 0; it < kVideoIterations; it++) {
    if (!s->frame_pending) {
      if (!s->frame && !(s->frame = av_frame_alloc())) return tppe_set_err(c, TPPE_E_NOMEM, "av_frame_alloc");
      int32_t r = tppe_decode_video_frame(c, s, s->frame);
      if (r == 1) {
        AVPacket *pkt = tppe_q_pop(&s->q);
        if (pkt) {
          int sr = avcodec_send_packet(s->dec, pkt);
          av_packet_free(&pkt);
          if (sr >= 0 && tppe::is_cover(s)) {
            // Its only packet: a frame-threaded decoder gives the picture out when drained.
            avcodec_send_packet(s->dec, nullptr);
            s->drain_sent = 1;
          }
          if (damaged_packet(sr)) {
            // One damaged packet is skipped (and reported), not the end of playback.
            tppe_set_err_av(c, TPPE_E_DECODE, sr, "avcodec_send_packet");
            continue;
          }
          if (sr < 0 && sr != AVERROR(EAGAIN)) return tppe_set_err_av(c, TPPE_E_DECODE, sr, "avcodec_send_packet");
          continue;
        }
        if (!c->eof) return 1;
        if (s->drain_sent) return 2;
        s->drain_sent = 1;
        // A refused drain is reported; the frames the decoder still holds are taken all the
        // same, and a decoder that asks for input after the drain has ended (above).
        int dr = avcodec_send_packet(s->dec, nullptr);
        if (dr < 0 && dr != AVERROR_EOF) tppe_set_err_av(c, TPPE_E_DECODE, dr, "avcodec_send_packet(drain)");
        continue;
      }
      // A frame that fails to decode (a damaged or cut packet) is skipped; the error stays
      // reported.
      if (r == TPPE_E_DECODE) continue;
      if (r != 0) return r;  // 2 at the decoder's end, or an error
      make_sw_pending(c, s, fd);
    }
    // The landed frame of a seek is at its place whatever the clock says.
    const bool landing = (c->clk.show_landing && s->pending_landed) || tppe::is_cover(s);
    if (!landing && too_late(s, clock, late)) {
      c->stats.dropped++;
      av_frame_unref(s->frame);
      s->frame_pending = 0;
      continue;
    }
    if (!landing && !c->clk.show_landing && !due(c, s->pending_ticks, clock, fd)) return 1;
    c->clk.show_landing = 0;
    s->pending_landed = 0;
    AVFrame *f = s->frame;
    int64_t t = s->pending_ticks, dur = s->pending_dur;
    s->frame_pending = 0;
    int64_t t0 = tppe_now_ns();
    if (be && be->video_present) {
      tppe_sw_frame sw{};
      sw.width = f->width;
      sw.height = f->height;
      sw.pix_fmt = f->format;
      for (int i = 0; i < 4; i++) {
        sw.data[i] = f->data[i];
        sw.linesize[i] = f->linesize[i];
      }
      AVRational sar = av_guess_sample_aspect_ratio(c->fmt, s->st, f);
      sw.sar_num = sar.num;
      sw.sar_den = sar.den;
      sw.rotation = tppe::display_turn(s->st, f);
      be->video_present(be->ctx, nullptr, &sw, t, dur);
    }
    after_present(c, t, dur, t0);
    c->stats.sw_frames++;
    av_frame_unref(f);
    return 0;
  }
  return 1;
}

constexpr int64_t kSilenceGapTicks = 20000;     // 2 ms: a shorter gap is not filled
constexpr int64_t kSilenceBlockTicks = 1000000;  // 100 ms of silence per audio step

// Sound that starts after the place playback starts from (a film whose sound begins after
// its picture) is preceded by silence, one block per step, with the frame held back: the
// output's clock then runs from that place and the first pictures keep their times.
bool pad_silence(tppe_ctx *c, tppe_slot *s, AVFrame *f) {
  if (c->audio_from == INT64_MIN || f->best_effort_timestamp == AV_NOPTS_VALUE) return false;
  const int64_t t = tppe_pts(c, s->st->time_base.num, s->st->time_base.den, f->best_effort_timestamp);
  const int64_t gap = t - c->audio_from;
  if (gap < kSilenceGapTicks || c->audio_from < 0) return false;
  const int32_t rate = s->out_rate, channels = s->out_channels;
  const int64_t n = av_rescale(gap < kSilenceBlockTicks ? gap : kSilenceBlockTicks, rate, 10000000);
  if (n <= 0 || rate <= 0 || channels <= 0) return false;
  std::vector<float> zeros(size_t(n) * size_t(channels) + AV_INPUT_BUFFER_PADDING_SIZE / sizeof(float), 0.0f);
  const uint8_t *planes[1] = {reinterpret_cast<const uint8_t *>(zeros.data())};
  const int32_t ls[1] = {int32_t(n * channels * int64_t(sizeof(float)))};
  const tppe_backend *be = c->backend;
  be->audio_write(be->ctx, planes, ls, int32_t(n), c->audio_from);
  c->audio_from += n * 10000000 / rate;
  c->clk.audio_end = c->audio_from;
  s->frame_pending = 1;
  return true;
}

// A received hardware frame becomes pending with its time relative to the start.
void hw_make_pending(tppe_ctx *c, tppe_slot *s, int64_t fd) {
  c->stats.decoded++;
  s->hw_frame.pts_ticks = tppe_pts_ticks(c, s->hw_frame.pts_ticks);
  s->hw_pending = 1;
  s->pending_ticks = s->hw_frame.pts_ticks;
  s->pending_dur = fd;
}

int32_t video_hardware(tppe_ctx *c, tppe_slot *s, int64_t clock, int64_t fd, int64_t late) {
  const tppe_backend *be = c->backend;
  for (int it = 0; it < kVideoIterations; it++) {
    if (!s->hw_pending) {
      AVPacket *pkt = tppe_q_pop(&s->q);
      if (pkt) {
        int32_t r = be->hw_submit(be->ctx, s->hw, pkt->data, pkt->size, pkt->pts, pkt->dts,
                                  (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
        av_packet_free(&pkt);
        if (r < 0) return tppe_use_fallback(c, s, 3);
        s->hw_frame = tppe_hw_frame{};
        r = be->hw_receive(be->ctx, s->hw, &s->hw_frame);
        if (r < 0) return tppe_use_fallback(c, s, 3);
        if (r > 0) continue;
        hw_make_pending(c, s, fd);
      } else {
        if (!c->eof) return 1;
        if (!s->drain_sent) {
          if (!be->hw_flush) return 2;
          be->hw_flush(be->ctx, s->hw);
          s->drain_sent = 1;
        }
        s->hw_frame = tppe_hw_frame{};
        if (be->hw_receive(be->ctx, s->hw, &s->hw_frame) == 0) {
          hw_make_pending(c, s, fd);
        } else {
          if (be->hw_close) be->hw_close(be->ctx, s->hw);
          s->hw = nullptr;
          s->dec_open = 0;
          s->done = 1;
          return 2;
        }
      }
    }
    if (too_late(s, clock, late)) {
      c->stats.dropped++;
      if (be->hw_frame_free) be->hw_frame_free(be->ctx, &s->hw_frame);
      s->hw_pending = 0;
      continue;
    }
    if (!c->clk.show_landing && !due(c, s->pending_ticks, clock, fd)) return 1;
    c->clk.show_landing = 0;
    tppe_hw_frame copy = s->hw_frame;
    s->hw_pending = 0;
    int64_t t = s->pending_ticks, dur = s->pending_dur;
    int64_t t0 = tppe_now_ns();
    if (be->video_present) be->video_present(be->ctx, &copy, nullptr, t, dur);
    if (be->hw_frame_free) be->hw_frame_free(be->ctx, &copy);
    after_present(c, t, dur, t0);
    c->stats.hw_frames++;
    return 0;
  }
  return 1;
}

}  // namespace

namespace tppe {

// The display matrix turns the picture counterclockwise; shown upright it turns clockwise by
// the opposite, snapped to a quarter turn (other angles, or a mirrored matrix, show unturned).
// The frame's matrix wins over the stream's.
int32_t display_turn(const AVStream *st, const AVFrame *f) {
  const int32_t *m = nullptr;
  if (f)
    if (const AVFrameSideData *sd = av_frame_get_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX))
      if (sd->size >= 9 * sizeof(int32_t)) m = reinterpret_cast<const int32_t *>(sd->data);
  int32_t copy[9];
  if (!m && st) {
    size_t size = 0;
    const uint8_t *sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (sd && size >= sizeof copy) {
      std::memcpy(copy, sd, sizeof copy);
      m = copy;
    }
  }
  if (!m || double(m[0]) * m[4] - double(m[1]) * m[3] < 0) return 0;
  double a = -av_display_rotation_get(m);
  if (!std::isfinite(a)) return 0;
  a -= 360 * std::floor(a / 360);
  double q = std::round(a / 90);
  if (std::fabs(a - q * 90) > 1) return 0;
  return int32_t(q) % 4 * 90;
}


int64_t video_frame_ticks(const tppe_slot *s) {
  AVRational r = s->st->avg_frame_rate;
  if (r.num > 0 && r.den > 0) return tppe::ticks_from_double(double(r.den) * 1e7 / double(r.num));
  return kDefaultFrameTicks;
}

int64_t video_wait_ns(tppe_ctx *c) {
  tppe_slot *s = slot_at(c, c->sel_video);
  if (!s || !(s->frame_pending || s->hw_pending)) return -1;
  int64_t clock = tppe_clock_now(c);
  if (c->clk.held_shown && waits_for_sound(c)) return 1000000;
  if (c->clk.hold && !c->clk.on_audio) return 0;
  int64_t ticks = s->pending_ticks - present_lead(c, frame_ticks(s)) - clock;
  if (ticks <= 0) return 0;
  double rate = c->clk.rate > 0 ? c->clk.rate : 1.0;
  return ticks_from_double(double(ticks) * 100.0 / rate);
}

int64_t video_frame_time(tppe_ctx *c, const tppe_slot *s, const AVFrame *f) {
  int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  return tppe_pts(c, s->st->time_base.num, s->st->time_base.den, ts);
}

void audio_output_from_stream(tppe_slot *s) {
  const AVCodecParameters *cp = s->st->codecpar;
  const AVChannelLayout &l = cp->ch_layout;
  s->out_rate = cp->sample_rate > 0 ? cp->sample_rate : 48000;
  s->out_channels = l.nb_channels > 0 ? l.nb_channels : 2;
  // The stream's own order when it has one; the default order for its count otherwise.
  s->out_mask = l.nb_channels > 0 && l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0;
}

void audio_output_layout(const tppe_slot *s, AVChannelLayout *out) {
  if (s->out_mask == 0 || av_channel_layout_from_mask(out, s->out_mask) < 0 || out->nb_channels != s->out_channels) {
    av_channel_layout_uninit(out);
    av_channel_layout_default(out, s->out_channels);
  }
}

void audio_output_layout(const tppe_slot *s, char *text, size_t size) {
  AVChannelLayout l{};
  audio_output_layout(s, &l);
  if (av_channel_layout_describe(&l, text, size) < 0) text[0] = 0;
  av_channel_layout_uninit(&l);
}

int32_t audio_prepare(tppe_ctx *c) {
  tppe_slot *s = slot_at(c, c->sel_audio);
  if (!s) return 1;
  if (s->pt.decision == 0) tppe_pt_decide(c, s);
  if (s->pt.decision == 2) return 0;
  if (!s->dec_open) {
    if (tppe_decoder_open(c, s, 1) < 0) {
      drop_unusable(c, s);
      return 1;
    }
  }
  if (!s->dec) return TPPE_E_DECODE;
  const tppe_backend *be = c->backend;
  // Once per stream: until its first frame makes the resampler, every step would otherwise
  // configure (and reopen) the audio device again.
  if (be && be->audio_configure && !s->swr && !s->audio_configured) {
    tppe_backend_audio_configure(c, s);
    s->audio_configured = 1;
  }
  return 0;
}

}  // namespace tppe

extern "C" {

int32_t tppe_pump_video(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  tppe_slot *s = tppe::slot_at(c, c->sel_video);
  if (!s) return 1;
  if (!s->dec_open) {
    if (s->done) return 2;
    if (tppe_decoder_open(c, s, 0) < 0) {
      tppe::drop_unusable(c, s);
      return 1;
    }
  }
  int64_t clock = tppe_clock_now(c);
  int64_t fd = frame_ticks(s);
  int64_t late = clock - int64_t(c->cfg.drop_ms) * 10000;
  if (s->dec_sw) return video_software(c, s, clock, fd, late);
  return video_hardware(c, s, clock, fd, late);
}

int32_t tppe_backend_audio_configure(tppe_ctx *c, tppe_slot *s) {
  if (!c || !s || !s->st) return TPPE_E_INVAL;
  tppe::audio_output_from_stream(s);
  const tppe_backend *be = c->backend;
  if (!be || !be->audio_configure) return 0;
  const int32_t wanted = s->out_channels;
  char layout[128];
  tppe::audio_output_layout(s, layout, sizeof layout);
  if (be->audio_configure(be->ctx, s->out_rate, s->out_channels, kSampleFmtFloat, layout) == 0) return 0;
  // An output that cannot take this many channels gets them mixed down to the most it takes.
  for (uint64_t mask : {uint64_t(AV_CH_LAYOUT_7POINT1), uint64_t(AV_CH_LAYOUT_5POINT1_BACK), uint64_t(AV_CH_LAYOUT_STEREO)}) {
    const int32_t n = int32_t(__builtin_popcountll(mask));
    if (n >= wanted) continue;
    s->out_channels = n;
    s->out_mask = mask;
    tppe::audio_output_layout(s, layout, sizeof layout);
    if (be->audio_configure(be->ctx, s->out_rate, n, kSampleFmtFloat, layout) == 0) {
      std::fprintf(stderr, "tppe: audio: the output takes no %d channels: stream %d is mixed down to %s\n", wanted,
                   s->index, layout);
      return 0;
    }
  }
  tppe::audio_output_from_stream(s);
  std::fprintf(stderr, "tppe: audio: the output refused stream %d (%d Hz, %d channels): it plays without sound\n",
               s->index, s->out_rate, s->out_channels);
  tppe_set_err(c, TPPE_E_AUDIO_FORMAT, "the sound of stream %d cannot be played: the output refused %d Hz, %d channels",
               s->index, s->out_rate, s->out_channels);
  return TPPE_E_AUDIO_FORMAT;
}

int32_t tppe_pump_audio(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  tppe_slot *s = tppe::slot_at(c, c->sel_audio);
  if (!s) return 1;
  int32_t pr = tppe::audio_prepare(c);
  if (pr < 0) return pr;
  if (s->pt.decision == 2) return tppe_pt_pump(c, s);
  const tppe_backend *be = c->backend;
  if (!s->frame && !(s->frame = av_frame_alloc())) return tppe_set_err(c, TPPE_E_NOMEM, "av_frame_alloc");
  AVFrame *f = s->frame;
  // A frame held back behind the silence before it is written first.
  bool got = s->frame_pending != 0;
  s->frame_pending = 0;
  for (int i = 0; i < kAudioPackets && !got; i++) {
    int r = avcodec_receive_frame(s->dec, f);
    if (r == 0) {
      got = true;
      c->stats.decoded++;
    } else if (r == AVERROR(EAGAIN)) {
      AVPacket *pkt = tppe_q_pop(&s->q);
      if (!pkt) {
        // At the end of the input the decoder is drained so that its last frames are heard.
        if (!c->eof) return 1;
        // A drained decoder that asks for input again will give nothing more (one that
        // refused the drain never reports its end): the stream has ended.
        if (s->drain_sent) return 2;
        s->drain_sent = 1;
        int dr = avcodec_send_packet(s->dec, nullptr);
        if (dr < 0 && dr != AVERROR_EOF) tppe_set_err_av(c, TPPE_E_DECODE, dr, "audio send_packet(drain)");
        continue;
      }
      int sr = avcodec_send_packet(s->dec, pkt);
      av_packet_free(&pkt);
      if (damaged_packet(sr)) {
        tppe_set_err_av(c, TPPE_E_DECODE, sr, "audio send_packet");
        continue;
      }
      if (sr < 0 && sr != AVERROR(EAGAIN)) return tppe_set_err_av(c, TPPE_E_DECODE, sr, "audio send_packet");
    } else if (r == AVERROR_EOF) {
      return 2;
    } else if (r == AVERROR(ENOMEM)) {
      return tppe_set_err_av(c, TPPE_E_NOMEM, r, "audio receive_frame");
    } else {
      // A frame that fails to decode (a damaged or cut packet) is skipped and reported, as a
      // damaged packet is.
      tppe_set_err_av(c, TPPE_E_DECODE, r, "audio receive_frame");
    }
  }
  if (!got) return 1;
  if (!be || !be->audio_write) {
    av_frame_unref(f);
    return 0;
  }
  // The output keeps the format it was configured with (the stream's parameters follow the
  // demuxer, which reads ahead of the decoder): every frame is converted to it.
  if (s->out_channels <= 0) tppe::audio_output_from_stream(s);
  const int32_t out_rate = s->out_rate;
  const int32_t out_ch = s->out_channels;
  if (pad_silence(c, s, f)) return 0;
  int in_ch = f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : out_ch;
  // The input side is part of the check too: a stream whose frames change rate or layout
  // midway would otherwise be converted with the old settings.
  if (s->swr && (s->swr_rate != out_rate || s->swr_fmt != f->format || s->swr_channels != out_ch ||
                 av_channel_layout_compare(&s->swr_layout, &f->ch_layout) != 0 || s->swr_in_rate != f->sample_rate)) {
    swr_free(&s->swr);
  }
  if (!s->swr) {
    AVChannelLayout out_layout{}, in_layout{};
    tppe::audio_output_layout(s, &out_layout);
    if (f->ch_layout.nb_channels > 0 && f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_copy(&in_layout, &f->ch_layout);
    else
      av_channel_layout_default(&in_layout, in_ch);
    int r = swr_alloc_set_opts2(&s->swr, &out_layout, AV_SAMPLE_FMT_FLT, out_rate, &in_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    if (r >= 0) r = swr_init(s->swr);
    av_channel_layout_uninit(&out_layout);
    av_channel_layout_uninit(&in_layout);
    if (r < 0) {
      swr_free(&s->swr);
      av_frame_unref(f);
      return tppe_set_err(c, TPPE_E_DECODE, "swr init failed");
    }
    s->swr_rate = out_rate;
    s->swr_fmt = f->format;
    s->swr_channels = out_ch;
    s->swr_in_rate = f->sample_rate;
    av_channel_layout_uninit(&s->swr_layout);
    av_channel_layout_copy(&s->swr_layout, &f->ch_layout);
  }
  int in_rate = f->sample_rate > 0 ? f->sample_rate : out_rate;
  int64_t n = av_rescale_rnd(swr_get_delay(s->swr, in_rate) + f->nb_samples, out_rate, in_rate, AV_ROUND_UP);
  if (n <= 0 || n > INT32_MAX) {
    av_frame_unref(f);
    return 0;
  }
  uint8_t *buf = nullptr;
  int linesize = 0;
  if (av_samples_alloc(&buf, &linesize, out_ch, static_cast<int>(n), AV_SAMPLE_FMT_FLT, 1) < 0) {
    av_frame_unref(f);
    return tppe_set_err(c, TPPE_E_NOMEM, "av_samples_alloc");
  }
  int got_samples =
      swr_convert(s->swr, &buf, static_cast<int>(n), const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
  if (got_samples > 0) {
    int64_t ts = f->best_effort_timestamp;
    int64_t t = ts == AV_NOPTS_VALUE ? -1 : tppe_pts(c, s->st->time_base.num, s->st->time_base.den, ts);
    int skip = 0;
    if (c->audio_from != INT64_MIN && t >= 0 && t < c->audio_from) {
      // Sound before the picture a seek landed on: left out, so that the sound and the
      // clock start at that picture's time.
      int64_t n_before = av_rescale(c->audio_from - t, out_rate, 10000000);
      skip = n_before < got_samples ? int(n_before) : got_samples;
      if (skip < got_samples) t = c->audio_from;
    }
    if (skip < got_samples) c->audio_from = INT64_MIN;
    const int32_t samples = got_samples - skip;
    if (samples > 0) {
      const uint8_t *planes[1] = {buf + size_t(skip) * size_t(out_ch) * sizeof(float)};
      int32_t ls[1] = {int32_t(int64_t(samples) * out_ch * int64_t(sizeof(float)))};
      be->audio_write(be->ctx, planes, ls, samples, t);
      if (t >= 0) c->clk.audio_end = t + int64_t(samples) * 10000000 / out_rate;
    }
  }
  av_freep(&buf);
  av_frame_unref(f);
  return 0;
}

}  // extern "C"
