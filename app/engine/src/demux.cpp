// Packet queues, the demux step with its guards, and the pump loop.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int64_t kNoMatchLimit = 100000;
// Consecutive failed reads (other than try-again) before the input counts as ended.
constexpr int32_t kReadRetries = 3;

void sleep_ns(int64_t ns) {
  struct timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
  nanosleep(&ts, nullptr);
}

// An idle pass sleeps 2 ms, less when the pending picture falls due sooner or the deadline
// comes first: the picture is then handed over on time rather than up to 2 ms late.
int64_t idle_nap_ns(tppe_ctx *c, int64_t deadline) {
  int64_t nap = 2000000;
  int64_t wait = tppe::video_wait_ns(c);
  if (wait >= 0 && wait < nap) nap = wait;
  int64_t left = deadline - tppe_now_ns();
  if (left < nap) nap = left;
  return nap < 20000 ? 20000 : nap;
}

void note_end(tppe_ctx *c) {
  c->end_code = c->err_code;
  c->end_error = tppe_last_error(c);
}

// Input that ended before one frame of the selected streams was decoded cannot be played: an
// error, with the reason reading ended when there is one. A container whose index lies
// behind its samples, on a source that cannot seek back, ends that way.
int32_t nothing_decoded(tppe_ctx *c) {
  const bool unseekable = c->fmt && c->fmt->pb && !(c->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
  if (c->end_error.empty() && !c->dropped_error.empty()) {
    std::string why = c->dropped_error;
    return tppe_set_err(c, TPPE_E_DECODE, "cannot play: %s", why.c_str());
  }
  if (c->end_error.empty())
    return tppe_set_err(c, TPPE_E_DEMUX, "cannot play: nothing could be decoded");
  if (unseekable) return tppe_set_err(c, TPPE_E_DEMUX, "cannot play: the server does not allow seeking in this file");
  std::string why = c->end_error;
  return tppe_set_err(c, TPPE_E_DEMUX, "cannot play: %s", why.c_str());
}

// The pump's finished answer, with the reason reading ended early as the last error.
int32_t finished(tppe_ctx *c) {
  if (c->stats.decoded == 0 && (c->sel_video >= 0 || c->sel_audio >= 0 || !c->dropped_error.empty())) {
    // Nothing will play: the position stays where playback was to start.
    tppe::clock_stop(c);
    return nothing_decoded(c);
  }
  if (!c->end_error.empty()) tppe_set_err(c, c->end_code, "%s", c->end_error.c_str());
  // Input that ended early (it could not be read any more) must not leave a clock running:
  // it holds at the last picture, which the clock ran past while a read was blocked.
  if (c->guard_tripped) {
    tppe::clock_stop(c);
    if (c->sel_video >= 0 && c->stats.last_shown >= 0 && c->clk.anchor > c->stats.last_shown)
      c->clk.anchor = c->stats.last_shown;
  } else if (c->clk.playing && (c->sel_video < 0 || c->stats.last_shown >= 0)) {
    // A length stated longer than the input (a cut-off download, a wrong header, a join whose
    // clock jumps ahead) must not keep the clock running past what was played. Paused, the
    // pictures still waiting for their time are shown once playing goes on. A seek that
    // reached the end without a picture is no end: the clock runs on for the stall watch.
    tppe::clock_end(c);
  }
  return 2;
}

// The selected video stream waits for input: its queue is empty and no decoded picture
// waits. A frame-threaded decoder gives a picture only once several more packets are in, and
// the pictures of a slow stream (a still picture over a song) lie seconds apart: reading
// stops at the other queues' limits only once it has them.
bool video_wants_input(tppe_ctx *c) {
  tppe_slot *v = tppe::slot_at(c, c->sel_video);
  return v && !c->eof && !v->frame_pending && !v->hw_pending && !v->done && tppe_q_depth(&v->q) == 0;
}

// How far the other queues grow while the video waits for input.
constexpr int64_t kReadAheadBytes = 64 << 20;
constexpr int32_t kReadAheadPackets = 1 << 16;
constexpr int64_t kReadAheadTicks = 900000000;  // 90 s

// How far the newest packet in a queue lies ahead of the clock; 0 when unknown.
int64_t queued_ahead(tppe_ctx *c, const tppe_slot *s) {
  if (tppe_q_depth(&s->q) == 0) return 0;
  const AVPacket *p = s->q.pkts[s->q.tail - 1];
  const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  if (ts == AV_NOPTS_VALUE) return 0;
  return tppe_pts(c, s->st->time_base.num, s->st->time_base.den, ts) - tppe_clock_now(c);
}

// Pushes into the slot's queue; a full queue grows while the video waits for input.
int32_t push(tppe_ctx *c, tppe_slot *s, const AVPacket *pkt) {
  if (tppe_q_push(&s->q, pkt) == 0) return 0;
  if (s->index == c->sel_video || !video_wants_input(c) || s->q.bytes >= kReadAheadBytes ||
      s->q.cap >= kReadAheadPackets || tppe_q_depth(&s->q) < s->q.cap || queued_ahead(c, s) > kReadAheadTicks ||
      !tppe::q_grow(&s->q))
    return -1;
  return tppe_q_push(&s->q, pkt);
}

// A read that kept the pump waiting until the sound or the picture had nothing left (a server
// gone quiet, then back) must not leave the clock where it ran to meanwhile: every later
// picture would be late. Playback goes on from where the media ran out, sound and picture
// together, as after a flush that keeps what is queued.
void resume_after_starving(tppe_ctx *c, int64_t waited_ns) {
  constexpr int64_t kSlowReadNs = 100000000;
  constexpr int64_t kMarginTicks = 400000;
  if (waited_ns < kSlowReadNs || !c->clk.playing || c->clk.stopped) return;
  // The later of the two: sound that ended before the picture does not pull the clock back.
  int64_t ran_out = c->sel_audio >= 0 && c->clk.audio_end > 0 ? c->clk.audio_end : -1;
  if (tppe_slot *v = tppe::slot_at(c, c->sel_video)) {
    if (v->frame_pending || v->hw_pending) ran_out = std::max(ran_out, v->pending_ticks);
    else if (c->stats.last_shown >= 0) ran_out = std::max(ran_out, c->stats.last_shown + tppe::video_frame_ticks(v));
  }
  if (ran_out < 0 || tppe_clock_now(c) - ran_out <= kMarginTicks) return;
  c->clk.audio_valid = 0;
  c->clk.audio_end = 0;
  tppe::reset_audio_output(c, ran_out);
  tppe::clock_anchor(c, ran_out, true);
}

// 1 progress, 0 none.
int demux_step(tppe_ctx *c) {
  if (c->pending_pkt) {
    tppe_slot *s = tppe::slot_at(c, c->pending_pkt->stream_index);
    if (!s) {
      av_packet_free(&c->pending_pkt);
      return 1;
    }
    if (push(c, s, c->pending_pkt) == 0) {
      av_packet_free(&c->pending_pkt);
      return 1;
    }
    return 0;
  }
  if (c->size_guard_limit > 0 && c->bytes_read > c->size_guard_limit && !c->guard_tripped) {
    c->guard_tripped = 1;
    c->eof = 1;
    tppe_set_err(c, TPPE_E_DEMUX,
                 "demux guard tripped: read %lld bytes of a %lld byte source (the container is looping)",
                 static_cast<long long>(c->bytes_read), static_cast<long long>(c->source_size));
    note_end(c);
    return 0;
  }
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return 0;
  const int64_t read_from = tppe_now_ns();
  int r = tppe::read_packet_raw(c, pkt);
  resume_after_starving(c, tppe_now_ns() - read_from);
  if (r == AVERROR_EOF) {
    av_packet_free(&pkt);
    c->eof = 1;
    return 0;
  }
  if (r == AVERROR_EXIT) {
    av_packet_free(&pkt);
    c->eof = 1;
    if (c->aborted.load(std::memory_order_relaxed)) return 0;  // the pump reports the abort
    c->guard_tripped = 1;
    // A network input that gives nothing for the deadline has a server gone quiet, not a
    // container looping.
    if (c->is_url)
      tppe_set_err(c, TPPE_E_DEMUX, "av_read_frame: no data from the server for %lld ms",
                   static_cast<long long>(tppe::effective_read_ms(c)));
    else
      tppe_set_err(c, TPPE_E_DEMUX,
                   "demux guard tripped: av_read_frame exceeded %lld ms (the container is looping at its end)",
                   static_cast<long long>(tppe::effective_read_ms(c)));
    note_end(c);
    return 0;
  }
  if (r == AVERROR(EAGAIN)) {
    av_packet_free(&pkt);
    return 0;
  }
  if (r < 0) {
    av_packet_free(&pkt);
    tppe_set_err_av(c, TPPE_E_DEMUX, r, "av_read_frame");
    // A source that keeps failing ends like a tripped guard: the pump drains and finishes.
    if (++c->read_errors >= kReadRetries) {
      c->guard_tripped = 1;
      c->eof = 1;
      note_end(c);
    }
    return 0;
  }
  c->read_errors = 0;
  tppe::mend_timestamps(c, pkt);
  int64_t count = c->unmatched;
  c->unmatched = count + 1;
  if (count >= kNoMatchLimit) {
    c->guard_tripped = 1;
    c->eof = 1;
    tppe_set_err(c, TPPE_E_DEMUX,
                 "demux guard tripped: 100000 consecutive packets matched no selected stream (the container "
                 "is looping)");
    note_end(c);
    av_packet_free(&pkt);
    return 0;
  }
  tppe_slot *s = tppe::slot_at(c, pkt->stream_index);
  if (s && (pkt->stream_index == c->sel_video || pkt->stream_index == c->sel_audio)) {
    c->unmatched = 0;
    c->packets_read++;
    if (push(c, s, pkt) == 0) {
      av_packet_free(&pkt);
      return 1;
    }
    c->pending_pkt = pkt;
    return 0;
  }
  tppe::keep_read_ahead(c, pkt);
  av_packet_free(&pkt);
  return 1;
}

int32_t queued_depth(tppe_ctx *c, int32_t *limit) {
  int32_t queued = 0;
  *limit = 0;
  if (tppe_slot *v = tppe::slot_at(c, c->sel_video)) {
    queued += tppe_q_depth(&v->q) + ((v->frame_pending || v->hw_pending) ? 1 : 0);
    *limit += c->cfg.video_queue;
  }
  if (tppe_slot *a = tppe::slot_at(c, c->sel_audio)) {
    queued += tppe_q_depth(&a->q);
    *limit += 32;
  }
  return queued;
}

// True while audio still waits for the first video frame. Ends for good with that frame, at
// the end of input, or when the audio queue is nearly full (demuxing would otherwise stall).
bool preroll_holds_audio(tppe_ctx *c) {
  if (!c->preroll) return false;
  tppe_slot *v = tppe::slot_at(c, c->sel_video);
  tppe_slot *a = tppe::slot_at(c, c->sel_audio);
  if (!v || !a || c->eof || v->frame_pending || v->hw_pending || c->stats.presented > 0 || c->stats.dropped > 0 ||
      tppe_q_depth(&a->q) >= a->q.cap - 2) {
    c->preroll = 0;
    return false;
  }
  return true;
}

// A discontinuity met for the first time is kept, so that a seek can find its part again.
void note_part(tppe_ctx *c, int64_t pos) {
  if (pos < 0) return;
  for (const tppe_ts_part &p : c->ts_parts) {
    if (p.start - c->ts_reach < 10000000 && c->ts_reach - p.start < 10000000) return;
  }
  auto it = c->ts_parts.begin();
  while (it != c->ts_parts.end() && it->start < c->ts_reach) ++it;
  c->ts_parts.insert(it, tppe_ts_part{pos, c->ts_reach, c->ts_shift});
}

}  // namespace

namespace tppe {

bool q_grow(tppe_pktq *q) {
  if (!q->pkts || q->cap > INT32_MAX / 2) return false;
  const int32_t cap = q->cap * 2;
  auto *grown = static_cast<AVPacket **>(std::realloc(q->pkts, size_t(cap) * sizeof(AVPacket *)));
  if (!grown) return false;
  for (int32_t i = q->cap; i < cap; i++) grown[i] = nullptr;
  q->pkts = grown;
  q->cap = cap;
  return true;
}

int read_packet_raw(tppe_ctx *c, AVPacket *pkt) {
  c->read_deadline_ns = tppe_now_ns() + int64_t(effective_read_ms(c)) * 1000000;
  int r = av_read_frame(c->fmt, pkt);
  c->read_deadline_ns = 0;
  return r;
}

void mend_timestamps(tppe_ctx *c, AVPacket *pkt) {
  // A jump back of more than this, or ahead of more than that, is a discontinuity.
  constexpr int64_t kBackJump = 5000000;
  constexpr int64_t kAheadJump = 100000000;
  if (!c->fmt || !c->fmt->iformat || !(c->fmt->iformat->flags & AVFMT_TS_DISCONT)) return;
  tppe_slot *s = slot_at(c, pkt->stream_index);
  const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  // Only what plays in time: a sparse stream (subtitles, data) may legitimately go quiet.
  if (!s || !s->st || ts == AV_NOPTS_VALUE || (s->kind != TPPE_KIND_VIDEO && s->kind != TPPE_KIND_AUDIO) ||
      is_cover(s))
    return;
  const AVRational tb = s->st->time_base;
  const int64_t raw = tppe_ts(tb.num, tb.den, ts);
  auto take = [s, tb](int64_t shift, uint32_t gen) {
    s->shift = shift;
    s->shift_tb = av_rescale_q(shift, AVRational{1, 10000000}, tb);
    s->shift_gen = gen;
  };
  auto off = [s](int64_t t) { return t - s->next_dts < -kBackJump || t - s->next_dts > kAheadJump; };
  if (s->next_dts == INT64_MIN) {
    if (s->shift_gen != c->ts_shift_gen || s->shift != c->ts_shift) take(c->ts_shift, c->ts_shift_gen);
  } else if (off(raw + s->shift)) {
    // Another stream met the same discontinuity first: its shift fits this one too.
    if (s->shift_gen != c->ts_shift_gen && !off(raw + c->ts_shift)) {
      take(c->ts_shift, c->ts_shift_gen);
    } else {
      // The new part follows on from the furthest point played.
      c->ts_shift = c->ts_reach - raw;
      c->ts_shift_gen++;
      take(c->ts_shift, c->ts_shift_gen);
      note_part(c, pkt->pos);
      // The probed length spans the parts on their own clocks: the shift corrects it, longer
      // for a clock that starts over, shorter for one that jumps ahead, never below what was read.
      if (c->duration_probed > 0)
        c->duration_ticks = std::max(c->duration_probed + c->ts_shift, c->ts_reach - c->start_ticks);
    }
  }
  if (s->shift_tb) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += s->shift_tb;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += s->shift_tb;
  }
  const int64_t end = raw + s->shift + (pkt->duration > 0 ? tppe_ts(tb.num, tb.den, pkt->duration) : 0);
  s->next_dts = end;
  if (end > c->ts_reach) c->ts_reach = end;
}

void reset_timestamps(tppe_ctx *c, int64_t shift) {
  c->ts_shift = shift;
  c->ts_shift_gen++;
  c->ts_reach = INT64_MIN;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    c->slots[i].next_dts = INT64_MIN;
    c->slots[i].shift = c->slots[i].shift_tb = 0;
    c->slots[i].shift_gen = 0;  // taken from the context with the first packet
  }
}

int seek_in_parts(tppe_ctx *c, int64_t ticks, int64_t *shift) {
  *shift = 0;
  if (c->ts_parts.empty() || !c->fmt->pb || !(c->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL) ||
      (c->fmt->iformat->flags & AVFMT_NO_BYTE_SEEK))
    return 0;
  tppe_slot *ref = slot_at(c, c->sel_video);
  if (!ref) ref = slot_at(c, c->sel_audio);
  if (!ref) return 0;
  const int64_t at = ticks + c->start_ticks;  // in shifted ticks, as the parts' starts are
  size_t k = 0;
  while (k < c->ts_parts.size() && c->ts_parts[k].start <= at) k++;
  // Part k (0 the first) lies between the positions of the discontinuities around it.
  int64_t lo = k > 0 ? c->ts_parts[k - 1].pos : 0;
  int64_t hi = k < c->ts_parts.size() ? c->ts_parts[k].pos : avio_size(c->fmt->pb);
  const int64_t part_shift = k > 0 ? c->ts_parts[k - 1].shift : 0;
  const int64_t want = at - part_shift;
  if (hi <= lo) return 0;
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return TPPE_E_NOMEM;
  // The reference stream's first timestamp read from a byte position; INT64_MAX when none
  // comes before the part ends.
  auto time_at = [&](int64_t pos) {
    if (av_seek_frame(c->fmt, -1, pos, AVSEEK_FLAG_BYTE) < 0) return INT64_MAX;
    for (int n = 0; n < 200; n++) {
      if (read_packet_raw(c, pkt) < 0) return INT64_MAX;
      const bool mine = pkt->stream_index == ref->index;
      const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts, p = pkt->pos;
      av_packet_unref(pkt);
      if (p >= hi) return INT64_MAX;
      if (mine && ts != AV_NOPTS_VALUE) return tppe_ts(ref->st->time_base.num, ref->st->time_base.den, ts);
    }
    return INT64_MAX;
  };
  for (int it = 0; it < 40 && hi - lo > 65536; it++) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (time_at(mid) <= want) lo = mid;
    else hi = mid;
  }
  av_packet_free(&pkt);
  int r = av_seek_frame(c->fmt, -1, lo, AVSEEK_FLAG_BYTE);
  if (r < 0) return tppe_set_err_av(c, TPPE_E_SEEK, r, "av_seek_frame");
  *shift = part_shift;
  return 1;
}

}  // namespace tppe

extern "C" {

void tppe_q_init(tppe_pktq *q, int32_t capacity) {
  if (!q) return;
  if (capacity <= 0) capacity = 32;
  q->pkts = static_cast<AVPacket **>(std::calloc(static_cast<size_t>(capacity), sizeof(AVPacket *)));
  q->cap = q->pkts ? capacity : 0;
  q->head = q->tail = 0;
}

int32_t tppe_q_depth(const tppe_pktq *q) { return q && q->pkts ? q->tail - q->head : 0; }

int32_t tppe_q_push(tppe_pktq *q, const AVPacket *pkt) {
  if (!q || !q->pkts || !pkt) return -1;
  if (q->tail - q->head >= q->cap) return -1;
  if (q->tail >= q->cap && q->head > 0) {
    int32_t n = q->tail - q->head;
    for (int32_t i = 0; i < n; i++) {
      q->pkts[i] = q->pkts[q->head + i];
      q->pkts[q->head + i] = nullptr;
    }
    q->tail = n;
    q->head = 0;
  }
  AVPacket *ref = av_packet_alloc();
  if (!ref) return -1;
  if (av_packet_ref(ref, pkt) < 0) {
    av_packet_free(&ref);
    return -1;
  }
  q->pkts[q->tail++] = ref;
  q->bytes += ref->size;
  return 0;
}

AVPacket *tppe_q_pop(tppe_pktq *q) {
  if (!q || !q->pkts || q->head >= q->tail) return nullptr;
  AVPacket *p = q->pkts[q->head];
  q->pkts[q->head++] = nullptr;
  q->bytes -= p->size;
  if (q->head == q->tail) {
    q->head = q->tail = 0;
    q->bytes = 0;
  }
  return p;
}

void tppe_q_clear(tppe_pktq *q) {
  if (!q) return;
  if (q->pkts) {
    for (int32_t i = q->head; i < q->tail; i++) av_packet_free(&q->pkts[i]);
  }
  q->head = q->tail = 0;
  q->bytes = 0;
}

void tppe_q_free(tppe_pktq *q) {
  if (!q) return;
  tppe_q_clear(q);
  std::free(q->pkts);
  q->pkts = nullptr;
  q->cap = 0;
}

int32_t tppe_pump(tppe_ctx *c, int32_t max_wait_ms) {
  if (!c) return TPPE_E_INVAL;
  if (c->closed) return TPPE_E_CLOSED;
  auto aborted = [c] {
    if (!c->aborted.load(std::memory_order_relaxed)) return false;
    tppe_set_err(c, TPPE_E_CLOSED, "aborted");
    return true;
  };
  if (aborted()) return TPPE_E_CLOSED;
  int64_t deadline = max_wait_ms >= 1 ? tppe_now_ns() + int64_t(max_wait_ms) * 1000000 : 0;
  bool any = false;
  // What each selected stream answered in the last pass: 1 while it still holds frames.
  int32_t audio_state = 2, video_state = 2;
  for (int pass = 0; pass < 128; pass++) {
    bool progress = false;
    int32_t limit;
    int32_t queued = queued_depth(c, &limit);
    if ((queued < limit || video_wants_input(c)) && !c->eof && c->fmt) {
      if (demux_step(c)) progress = true;
    }
    if (aborted()) return TPPE_E_CLOSED;
    if (c->sel_audio >= 0) {
      const bool preroll = preroll_holds_audio(c);
      bool skip = preroll || (c->clk.audio_end > 0 && c->clk.audio_end - tppe_clock_now(c) > 3000000);
      audio_state = 1;
      // The device opens while the first picture decodes, so the sound can follow it at once.
      if (preroll) {
        int32_t r = tppe::audio_prepare(c);
        if (r < 0) return r;
      }
      if (!skip) {
        int32_t r = tppe_pump_audio(c);
        if (r < 0) return r;
        if (r == 0) progress = true;
        audio_state = r;
      }
    }
    if (c->sel_video >= 0) {
      int32_t r = tppe_pump_video(c);
      if (r < 0) return r;
      if (r == 0) progress = true;
      video_state = r;
    }
    if (c->sel_sub >= 0 || c->sel_sub2 >= 0) {
      // Only a change of the shown bitmap is progress: a cue on screen is not work to do.
      uint32_t before = c->overlay_changes;
      tppe_pump_subs(c);
      if (c->overlay_changes != before) progress = true;
    }
    if (progress) {
      any = true;
      if (deadline && tppe_now_ns() >= deadline) return 0;
      continue;
    }
    if (!deadline || tppe_now_ns() >= deadline) break;
    sleep_ns(idle_nap_ns(c, deadline));
  }
  if (any) {
    c->end_wait_idle = 0;
    return 0;
  }
  if (c->eof) {
    for (int32_t i = 0; i < c->nb_slots; i++) {
      if (tppe_q_depth(&c->slots[i].q) > 0) return 1;
    }
    if ((audio_state == 1 || video_state == 1) && c->clk.playing) {
      // Decoded frames still wait for their time: the end comes once they are shown. A clock
      // that stopped moving (an audio clock that ends with its audio) must not hold the end
      // back for ever.
      int64_t now = tppe_clock_now(c);
      if (now != c->end_wait_clock) {
        c->end_wait_clock = now;
        c->end_wait_idle = 0;
        return 1;
      }
      if (++c->end_wait_idle < 50) return 1;
    }
    return finished(c);
  }
  return 1;
}

}  // extern "C"
