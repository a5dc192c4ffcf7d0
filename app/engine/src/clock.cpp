// The playback clock and the play, pause, rate and audio-delay calls.
#include "internal.h"

#include <algorithm>

namespace {

// A held clock starts anyway after this long, so that a video stream that never shows a
// picture cannot stop the clock for good.
constexpr int64_t kHoldLimitNs = 2000000000;
// How long the pictures after the first wait for an audio device that does not start.
constexpr int64_t kSoundWaitNs = 1000000000;

int64_t system_clock(tppe_ctx *c) {
  tppe_clock_state &k = c->clk;
  if (!k.playing) return k.anchor;
  int64_t now = tppe_now_ns();
  if (k.hold && c->sel_video >= 0) {
    if (now - k.hold_ns < kHoldLimitNs) return k.anchor;
    k.hold = 0;
    k.anchor_ns = now;
    return k.anchor;
  }
  double elapsed = double(now - k.anchor_ns) * k.rate / 100.0;
  return k.anchor + tppe::ticks_from_double(elapsed);
}

}  // namespace

namespace tppe {

void clock_anchor(tppe_ctx *c, int64_t ticks, bool hold) {
  c->clk.anchor = ticks;
  c->clk.anchor_ns = tppe_now_ns();
  c->clk.hold = hold ? 1 : 0;
  c->clk.hold_ns = c->clk.anchor_ns;
  c->clk.first_audio = -1;
  c->clk.audio_running = 0;
  c->clk.held_shown = 0;
  c->clk.origin = ticks;
  c->clk.stopped = 0;
  c->clk.resume = 0;
}

void clock_stop(tppe_ctx *c) {
  tppe_clock_state &k = c->clk;
  if (k.stopped) return;
  int64_t at = c->stats.decoded == 0 ? k.origin : tppe_clock_now(c);
  if (c->duration_ticks > 0 && at > c->duration_ticks) at = c->duration_ticks;
  k.anchor = at < 0 ? 0 : at;
  k.anchor_ns = tppe_now_ns();
  k.playing = 0;
  k.stopped = 1;
}

void clock_end(tppe_ctx *c) {
  tppe_clock_state &k = c->clk;
  if (k.stopped) return;
  const int64_t end = std::max(c->stats.last_shown_end, k.audio_end);
  clock_stop(c);
  if (end > 0 && k.anchor > end) k.anchor = end;
  k.resume = 1;
}

bool waits_for_sound(tppe_ctx *c) {
  const tppe_clock_state &k = c->clk;
  if (!k.hold || !k.playing || k.audio_running || c->cfg.clock_system || c->sel_audio < 0) return false;
  const tppe_backend *be = c->backend;
  if (!be || !be->audio_write || !be->audio_clock_now) return false;
  return tppe_now_ns() - k.hold_ns < kSoundWaitNs;
}

}  // namespace tppe

extern "C" {

int64_t tppe_clock_now(tppe_ctx *c) {
  if (!c) return 0;
  tppe_clock_state &k = c->clk;
  if (k.stopped) {
    k.on_audio = 0;
    return k.anchor;
  }
  k.on_audio = 1;
  if (!c->cfg.clock_system) {
    bool audio = c->sel_audio >= 0;
    if (audio && c->backend && c->backend->audio_clock_now) {
      int64_t a = c->backend->audio_clock_now(c->backend->ctx);
      if (a >= 0) {
        if (!k.audio_running) {
          if (k.first_audio < 0)
            k.first_audio = a;
          else if (a != k.first_audio)
            k.audio_running = 1;
        }
        k.last_audio = a;
        k.audio_valid = 1;
        return a - k.audio_delay;
      }
    }
    if (k.audio_valid) return k.last_audio - k.audio_delay;
    // At the start audio waits for the first picture (see the pump): until then the clock is
    // the held system clock.
  }
  // No audio clock runs: monotonic time from the anchor, at the rate.
  k.on_audio = 0;
  return system_clock(c);
}

int32_t tppe_play(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  if (c->clk.playing) return 0;
  int64_t now = tppe_clock_now(c);
  c->clk.anchor = now;
  c->clk.anchor_ns = tppe_now_ns();
  c->clk.hold_ns = c->clk.anchor_ns;
  c->clk.playing = 1;
  c->clk.resume = 0;
  return 0;
}

int32_t tppe_pause(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  c->clk.resume = 0;
  if (!c->clk.playing) return 0;
  c->clk.anchor = tppe_clock_now(c);
  c->clk.anchor_ns = tppe_now_ns();
  c->clk.playing = 0;
  return 0;
}

int32_t tppe_is_playing(tppe_ctx *c) { return c ? c->clk.playing : 0; }

int32_t tppe_eof(tppe_ctx *c) { return c ? c->eof : 0; }

int32_t tppe_set_rate(tppe_ctx *c, double rate) {
  // Written so that NaN is refused too.
  if (!c || !(rate > 0 && rate <= 8)) return TPPE_E_INVAL;
  c->clk.anchor = tppe_clock_now(c);
  c->clk.anchor_ns = tppe_now_ns();
  c->clk.rate = rate;
  return 0;
}

int32_t tppe_set_audio_delay(tppe_ctx *c, int64_t ticks) {
  // A day either way is far beyond any real offset and keeps the clock arithmetic in range.
  constexpr int64_t kMaxDelay = 24LL * 3600 * TPPE_TICKS_PER_SECOND;
  if (!c || ticks > kMaxDelay || ticks < -kMaxDelay) return TPPE_E_INVAL;
  c->clk.audio_delay = ticks;
  return 0;
}

}  // extern "C"
