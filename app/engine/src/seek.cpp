// Seek with accurate landing, flush of a jumped source, and stream selection.
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kLandingBudgetNs = 3000000000LL;
constexpr int kLandingIterations = 20000;
constexpr int kMaxReseeks = 4;
constexpr int64_t kFirstBackoff = 10000000;  // 1 s, doubled at each further re-seek

// The frame becomes the slot's pending frame, shown at once as where the seek landed.
void make_landed(tppe_ctx *c, tppe_slot *s, AVFrame *f, int64_t t) {
  if (!s->frame) s->frame = av_frame_alloc();
  if (!s->frame) return;
  av_frame_unref(s->frame);
  av_frame_move_ref(s->frame, f);
  int64_t own = tppe_ts(s->st->time_base.num, s->st->time_base.den, s->frame->pkt_duration);
  s->frame_pending = 1;
  s->pending_landed = 1;
  s->pending_ticks = t;
  s->pending_dur = own > 0 ? own : tppe::video_frame_ticks(s);
  tppe_hdr_from_frame(c, s, s->frame);
}

// Decodes the selected video stream forward from the demuxer's new position so that the
// frame at the target becomes the slot's pending frame. Returns the landing position.
int64_t land(tppe_ctx *c, tppe_slot *s, int64_t target, bool fast) {
  AVFrame *f = av_frame_alloc();
  AVFrame *before = av_frame_alloc();  // the latest frame decoded short of the window
  AVPacket *pkt = av_packet_alloc();
  if (!f || !before || !pkt) {
    av_frame_free(&f);
    av_frame_free(&before);
    av_packet_free(&pkt);
    return target;
  }
  const int64_t half = tppe::video_frame_ticks(s) / 2;
  const int64_t lo = target - half, hi = target + half;
  const int64_t deadline = tppe_now_ns() + kLandingBudgetNs;
  const bool cover = tppe::is_cover(s);
  bool first = true, draining = false, landed = false, have_before = false, decoded = false;
  int64_t before_t = 0;
  int64_t backoff = 0;
  int reseeks = 0;
  // Packets of other streams that play after this point are kept for them.
  int64_t keep_from = fast ? INT64_MIN : lo;
  // Starts again further back: the demuxer landed past the key frame before the target.
  auto reseek = [&] {
    backoff = backoff == 0 ? kFirstBackoff : backoff * 2;
    if (tppe::demux_seek(c, target, backoff) != 0) return false;
    c->eof = 0;
    draining = decoded = false;
    av_frame_unref(before);
    have_before = false;
    reseeks++;
    return true;
  };
  for (int it = 0; it < kLandingIterations && tppe_now_ns() <= deadline; it++) {
    int32_t r = tppe_decode_video_frame(c, s, f);
    if (r == 1) {
      if (draining) break;  // a drained decoder that asks for input has nothing more
      int rr = tppe::read_packet(c, pkt);
      if (rr == AVERROR_EOF) {
        // Nothing decodes from a position after the last key frame (a transport stream's
        // search lands on the packets near the target, not on the key frame before it).
        if (!decoded && target > 0 && reseeks < kMaxReseeks) {
          if (!reseek()) break;
          continue;
        }
        // A target in the last frames: the frame-threaded decoder still holds them.
        c->eof = 1;
        draining = true;
        s->drain_sent = 1;
        avcodec_send_packet(s->dec, nullptr);
        continue;
      }
      if (rr < 0) break;
      if (pkt->stream_index == s->index) {
        int sr = avcodec_send_packet(s->dec, pkt);
        if (sr >= 0 && cover) {
          // A cover's one packet: drained at once, it lands where the seek went.
          avcodec_send_packet(s->dec, nullptr);
          s->drain_sent = 1;
          draining = true;
        }
        if (sr < 0 && sr != AVERROR(EAGAIN)) {
          // A damaged packet is skipped as in playback; anything else ends the landing.
          tppe_set_err_av(c, TPPE_E_DECODE, sr, "avcodec_send_packet");
          if (sr == AVERROR(ENOMEM) || sr == AVERROR_EOF) {
            av_packet_unref(pkt);
            break;
          }
        }
      } else if (tppe::keep_landing_packet(c, pkt, keep_from)) {
        continue;  // the packet moved into a queue
      } else {
        tppe::keep_read_ahead(c, pkt);
      }
      av_packet_unref(pkt);
      continue;
    }
    if (r == TPPE_E_DECODE) continue;  // a frame that fails to decode is skipped
    if (r != 0) break;
    decoded = true;
    if (cover) {
      make_landed(c, s, f, target);
      landed = true;
      break;
    }
    int64_t t = tppe::video_frame_time(c, s, f);
    if (!fast && first && target > 0 && t > hi && reseeks < kMaxReseeks) {
      // The demuxer overshot: start further back.
      av_frame_unref(f);
      if (!reseek()) break;
      continue;
    }
    if (!fast) {
      first = false;
      if (t < lo) {
        // Kept in case the input ends before the window: the medium's last frame then lands.
        av_frame_unref(before);
        av_frame_move_ref(before, f);
        before_t = t;
        have_before = true;
        continue;
      }
    }
    make_landed(c, s, f, t);
    target = t;
    landed = true;
    break;
  }
  if (!landed && draining && have_before) {
    make_landed(c, s, before, before_t);
    target = before_t;
  }
  av_frame_free(&f);
  av_frame_free(&before);
  av_packet_free(&pkt);
  return target;
}

}  // namespace

namespace tppe {

int read_packet(tppe_ctx *c, AVPacket *pkt) {
  int r = read_packet_raw(c, pkt);
  if (r >= 0) mend_timestamps(c, pkt);
  return r;
}

void reset_slot(tppe_ctx *c, tppe_slot *s, bool clear_done) {
  const tppe_backend *be = c->backend;
  tppe_q_clear(&s->q);
  tppe_q_clear(&s->read_ahead);
  if (s->dec) avcodec_flush_buffers(s->dec);
  if (s->hw && be && be->hw_flush) be->hw_flush(be->ctx, s->hw);
  if (clear_done) s->done = 0;
  s->drain_sent = 0;
  if (s->frame) av_frame_unref(s->frame);
  s->frame_pending = 0;
  s->pending_landed = 0;
  if (s->hw_pending && be && be->hw_frame_free) be->hw_frame_free(be->ctx, &s->hw_frame);
  s->hw_pending = 0;
}

int32_t demux_seek(tppe_ctx *c, int64_t target, int64_t backoff) {
  int64_t x = target - backoff;
  if (x < 0) x = 0;
  int64_t us = tppe::ticks_from_double(double(x) * 1000000.0 / 10000000.0) + c->start_raw_us;
  int64_t shift = 0;
  int r = seek_in_parts(c, x, &shift);
  if (r < 0) return r;
  if (r == 0) r = av_seek_frame(c->fmt, -1, us, AVSEEK_FLAG_BACKWARD);
  if (r < 0) {
    tppe_slot *v = slot_at(c, c->sel_video);
    if (!v) return tppe_set_err_av(c, TPPE_E_SEEK, r, "av_seek_frame");
    AVRational tb = v->st->time_base;
    int64_t ts = tppe::ticks_from_double(double(us) * double(tb.den) / (1000000.0 * double(tb.num)));
    r = av_seek_frame(c->fmt, v->index, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) return tppe_set_err_av(c, TPPE_E_SEEK, r, "av_seek_frame");
  }
  reset_timestamps(c, shift);
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    reset_slot(c, s, true);
    s->pending_ticks = 0;
    s->pending_dur = 0;
  }
  return 0;
}

void reset_audio_output(tppe_ctx *c, int64_t ticks) {
  const tppe_backend *be = c->backend;
  if (be && be->audio_flush) be->audio_flush(be->ctx);
  if (be && be->abi >= 2 && be->audio_discontinuity) be->audio_discontinuity(be->ctx, ticks);
  if (tppe_slot *a = slot_at(c, c->sel_audio)) tppe_pt_reset(c, a);
}

void subtitles_on_seek(tppe_ctx *c) {
  // Subtitle event cursors restart from the new position: a new source epoch.
  tppe_more_on_seek(c);
  subtitles_reset_layers(c);
}

void subtitles_on_select(tppe_ctx *c) { subtitles_reset_layers(c); }

namespace {

bool in_program(const AVProgram *p, int32_t index) {
  for (unsigned i = 0; i < p->nb_stream_indexes; i++) {
    if (int32_t(p->stream_index[i]) == index) return true;
  }
  return false;
}

// Whether some program holds both streams.
bool share_program(const AVFormatContext *fmt, int32_t a, int32_t b) {
  for (unsigned i = 0; i < fmt->nb_programs; i++) {
    if (in_program(fmt->programs[i], a) && in_program(fmt->programs[i], b)) return true;
  }
  return false;
}

}  // namespace

void apply_discard(tppe_ctx *c) {
  // Only inputs made of programs (playlist variants, multi-program transport streams): a
  // playlist demuxer fetches every variant that has a stream not discarded.
  if (!c->fmt || c->fmt->nb_programs == 0) return;
  for (unsigned i = 0; i < c->fmt->nb_streams; i++) {
    const int32_t index = int32_t(i);
    const bool played = index == c->sel_video || index == c->sel_audio || index == c->sel_sub || index == c->sel_sub2;
    c->fmt->streams[i]->discard = played ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    // A stream taken up again later starts afresh, not as a jump from where it was left.
    if (!played && index < c->nb_slots) c->slots[index].next_dts = INT64_MIN;
  }
}

int32_t audio_beside(tppe_ctx *c, int32_t video, int32_t audio) {
  const AVFormatContext *fmt = c->fmt;
  if (!fmt || fmt->nb_programs == 0 || video < 0 || audio < 0 || share_program(fmt, video, audio)) return audio;
  const AVDictionaryEntry *lang = av_dict_get(c->slots[audio].st->metadata, "language", nullptr, 0);
  int32_t first = -1;
  for (unsigned p = 0; p < fmt->nb_programs; p++) {
    const AVProgram *prog = fmt->programs[p];
    if (!in_program(prog, video)) continue;
    for (unsigned i = 0; i < prog->nb_stream_indexes; i++) {
      tppe_slot *s = slot_at(c, int32_t(prog->stream_index[i]));
      // A stream dropped for a decoder that cannot open is never chosen again.
      if (!s || s->kind != TPPE_KIND_AUDIO || s->unusable) continue;
      if (first < 0) first = s->index;
      const AVDictionaryEntry *l = av_dict_get(s->st->metadata, "language", nullptr, 0);
      if (lang && l && std::strcmp(lang->value, l->value) == 0) return s->index;
    }
  }
  return first >= 0 ? first : audio;
}

bool keep_read_ahead(tppe_ctx *c, const AVPacket *pkt) {
  tppe_slot *s = slot_at(c, pkt->stream_index);
  if (!s || !s->read_ahead.pkts || s->index == c->sel_audio) return false;
  if (tppe_q_depth(&s->read_ahead) >= s->read_ahead.cap) {
    AVPacket *old = tppe_q_pop(&s->read_ahead);
    av_packet_free(&old);
  }
  return tppe_q_push(&s->read_ahead, pkt) == 0;
}

namespace {

// Where a packet of s starts and ends, in ticks.
int64_t packet_start(tppe_ctx *c, const tppe_slot *s, const AVPacket *p) {
  return tppe_pts(c, s->st->time_base.num, s->st->time_base.den, p->pts);
}
int64_t packet_end(tppe_ctx *c, const tppe_slot *s, const AVPacket *p) {
  return packet_start(c, s, p) + tppe_ts(s->st->time_base.num, s->st->time_base.den, p->duration);
}

// Drops the packets at the head of q that end at or before ticks; false at one without a time.
bool drop_before(tppe_ctx *c, const tppe_slot *s, tppe_pktq *q, int64_t ticks) {
  while (tppe_q_depth(q) > 0) {
    const AVPacket *p = q->pkts[q->head];
    if (p->pts == AV_NOPTS_VALUE) return false;
    if (packet_end(c, s, p) > ticks) return true;
    AVPacket *old = tppe_q_pop(q);
    av_packet_free(&old);
  }
  return true;
}

// Queues the newly selected stream's packets from the position on: those still queued from
// when it last played, then its read-ahead. False when they do not reach back there without a
// gap, and the input has to be read again.
bool take_read_ahead(tppe_ctx *c, tppe_slot *a, int64_t position) {
  constexpr int64_t kJoinSlack = 20000;  // 2 ms: timestamps rounded to the container's unit
  tppe_pktq *q = &a->q, *ra = &a->read_ahead;
  if (!drop_before(c, a, q, position)) return false;
  if (tppe_q_depth(q) == 0 && !drop_before(c, a, ra, position)) return false;
  const tppe_pktq *from = tppe_q_depth(q) > 0 ? q : ra;
  if (tppe_q_depth(from) == 0 || packet_start(c, a, from->pkts[from->head]) > position) return false;
  if (tppe_q_depth(q) > 0) {
    const AVPacket *last = q->pkts[q->tail - 1];
    if (last->pts == AV_NOPTS_VALUE) return false;
    const int64_t end = packet_end(c, a, last);
    if (!drop_before(c, a, ra, end)) return false;
    if (tppe_q_depth(ra) > 0 && packet_start(c, a, ra->pkts[ra->head]) > end + kJoinSlack) return false;
  }
  const int32_t queued = tppe_q_depth(q), n = tppe_q_depth(ra);
  // The queue grows when the read-ahead holds more than it takes.
  if (queued + n > q->cap) {
    auto **grown = static_cast<AVPacket **>(std::realloc(q->pkts, size_t(queued + n) * sizeof(AVPacket *)));
    if (!grown) return false;
    q->pkts = grown;
    q->cap = queued + n;
  }
  for (int32_t i = 0; i < queued; i++) q->pkts[i] = q->pkts[q->head + i];
  q->head = 0;
  q->tail = queued;
  while (AVPacket *p = tppe_q_pop(ra)) q->pkts[q->tail++] = p;
  return true;
}

}  // namespace

void audio_switched(tppe_ctx *c, int64_t position) {
  tppe_slot *a = slot_at(c, c->sel_audio);
  // The output is configured again for the new stream's format (the backend keeps the device
  // when that is the same).
  swr_free(&a->swr);
  a->audio_configured = 0;
  a->out_channels = 0;
  if (a->pt.decision == 2) tppe_pt_close(a);
  a->pt.decision = 0;
  if (!c->fmt || c->stats.decoded == 0 || c->clk.stopped) {
    tppe_q_clear(&a->read_ahead);  // it plays from the demuxer's next packets
    return;
  }
  // The demuxer has read ahead of the clock: the new stream plays from its packets of that
  // stretch when they were kept, else the input is read again from where playback is.
  if (!take_read_ahead(c, a, position)) {
    tppe_seek_common(c, position, 0, nullptr);
    return;
  }
  // A packet the old stream's full queue could not take would hold the demuxer for good.
  if (c->pending_pkt && c->pending_pkt->stream_index != c->sel_video && c->pending_pkt->stream_index != c->sel_audio) {
    keep_read_ahead(c, c->pending_pkt);
    av_packet_free(&c->pending_pkt);
  }
  if (a->dec) avcodec_flush_buffers(a->dec);
  a->drain_sent = 0;
  a->done = 0;
  reset_audio_output(c, position);
  c->clk.audio_valid = 0;
  c->clk.audio_end = 0;
  // The pictures go on from the position on the system clock until the new sound is heard.
  clock_anchor(c, position, false);
  c->audio_from = position;
}

bool keep_landing_packet(tppe_ctx *c, AVPacket *pkt, int64_t keep_from) {
  if (pkt->stream_index != c->sel_audio) return false;
  tppe_slot *a = slot_at(c, c->sel_audio);
  if (!a) return false;
  AVRational tb = a->st->time_base;
  if (keep_from != INT64_MIN && pkt->pts != AV_NOPTS_VALUE) {
    int64_t end = tppe_pts(c, tb.num, tb.den, pkt->pts) + tppe_ts(tb.num, tb.den, pkt->duration);
    if (end <= keep_from) return false;
  }
  if (tppe_q_push(&a->q, pkt) != 0) return false;
  av_packet_unref(pkt);
  return true;
}

}  // namespace tppe

extern "C" {

int32_t tppe_seek_common(tppe_ctx *c, int64_t ticks, int32_t fast, int64_t *landed_ticks) {
  if (!c || !c->fmt) return TPPE_E_INVAL;
  int64_t target = ticks < 0 ? 0 : ticks;
  if (c->duration_ticks > 0 && target > c->duration_ticks) target = c->duration_ticks;
  int32_t r = tppe::demux_seek(c, target, 0);
  if (r != 0) return r;
  c->eof = 0;
  c->read_errors = 0;
  c->end_error.clear();
  // Back from the end of the input: playing as it was when the input ended.
  if (c->clk.resume) c->clk.playing = 1;
  // The picture shown before the seek is no place to hold the clock at if reading ends early.
  c->stats.last_shown = c->stats.last_shown_end = -1;
  c->clk.audio_valid = 0;
  c->clk.audio_end = 0;
  av_packet_free(&c->pending_pkt);
  tppe::reset_audio_output(c, target);
  tppe::subtitles_on_seek(c);
  tppe::clock_anchor(c, target, true);

  if (tppe_slot *v = tppe::slot_at(c, c->sel_video)) {
    if (tppe_decoder_open(c, v, 0) == 0 && v->dec_sw && v->dec) {
      int64_t landed = land(c, v, target, fast != 0);
      // A fast landing on the key frame before the target drops the other streams' packets
      // that play before that frame.
      if (fast) {
        if (tppe_slot *a = tppe::slot_at(c, c->sel_audio)) {
          AVRational tb = a->st->time_base;
          while (tppe_q_depth(&a->q) > 0) {
            AVPacket *p = a->q.pkts[a->q.head];
            if (p->pts == AV_NOPTS_VALUE) break;
            int64_t end = tppe_pts(c, tb.num, tb.den, p->pts) + tppe_ts(tb.num, tb.den, p->duration);
            if (end > landed) break;
            AVPacket *old = tppe_q_pop(&a->q);
            av_packet_free(&old);
          }
        }
      }
      target = landed;
    }
  }
  // The clock starts from the landing once its picture is shown, which is at once.
  tppe::clock_anchor(c, target, true);
  c->clk.show_landing = c->sel_video >= 0 ? 1 : 0;
  c->stats.last_seek_landed = target;
  c->audio_from = target;
  if (landed_ticks) *landed_ticks = target;
  return 0;
}

int32_t tppe_seek(tppe_ctx *c, int64_t ticks, int32_t fast) {
  if (!c) return TPPE_E_INVAL;
  if (c->closed || c->aborted.load(std::memory_order_relaxed)) return TPPE_E_CLOSED;
  return tppe_seek_common(c, ticks, fast, nullptr);
}

int32_t tppe_flush(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  for (int32_t i = 0; i < c->nb_slots; i++) tppe::reset_slot(c, &c->slots[i], false);
  int64_t now = tppe_clock_now(c);
  tppe::reset_audio_output(c, now);
  // The jumped source's pictures may lie anywhere: the clock waits for the next one.
  tppe::clock_anchor(c, now, true);
  c->clk.audio_valid = 0;
  c->clk.audio_end = 0;
  av_packet_free(&c->pending_pkt);
  c->stats.last_shown = c->stats.last_shown_end = -1;
  c->audio_from = INT64_MIN;
  c->epoch++;
  return 0;
}

uint32_t tppe_source_epoch(tppe_ctx *c) { return c ? c->epoch : 0; }

int32_t tppe_select(tppe_ctx *c, int32_t video, int32_t audio, int32_t sub_primary, int32_t sub_secondary) {
  if (!c) return TPPE_E_INVAL;
  if (c->closed) return TPPE_E_CLOSED;
  const int32_t values[4] = {video, audio, sub_primary, sub_secondary};
  for (int32_t v : values) {
    if (v >= c->nb_slots) return tppe_set_err(c, TPPE_E_RANGE, "stream index out of range");
  }
  static const int32_t kinds[4] = {TPPE_KIND_VIDEO, TPPE_KIND_AUDIO, TPPE_KIND_SUBTITLE, TPPE_KIND_SUBTITLE};
  static const char *const messages[4] = {"stream %d is not video", "stream %d is not audio",
                                          "stream %d is not a subtitle", "stream %d is not a subtitle"};
  for (int i = 0; i < 4; i++) {
    if (values[i] >= 0 && c->slots[values[i]].kind != kinds[i])
      return tppe_set_err(c, TPPE_E_INVAL, messages[i], values[i]);
    if (values[i] >= 0 && c->slots[values[i]].unusable)
      return tppe_set_err(c, TPPE_E_DECODE, "stream %d cannot be decoded", values[i]);
  }
  const int32_t old_audio = c->sel_audio;
  const int64_t position = (audio >= 0 || video >= 0) && c->stats.decoded > 0 ? tppe_clock_now(c) : 0;
  int32_t *targets[4] = {&c->sel_video, &c->sel_audio, &c->sel_sub, &c->sel_sub2};
  for (int i = 0; i < 4; i++) {
    if (values[i] >= 0) *targets[i] = values[i];
    else if (values[i] == -2) *targets[i] = -1;
  }
  // A kept sound from another variant than the new picture's would keep that variant fetched.
  if (video >= 0 && audio == -1) c->sel_audio = tppe::audio_beside(c, c->sel_video, c->sel_audio);
  tppe::apply_discard(c);
  tppe::subtitles_on_select(c);
  if (c->sel_audio >= 0 && c->sel_audio != old_audio) tppe::audio_switched(c, position);
  return 0;
}

int32_t tppe_selected(tppe_ctx *c, int32_t which) {
  if (!c) return -1;
  switch (which) {
    case 0: return c->sel_video;
    case 1: return c->sel_audio;
    case 2: return c->sel_sub;
    case 3: return c->sel_sub2;
    default: return -1;
  }
}

}  // extern "C"
