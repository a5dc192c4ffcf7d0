// The playback clock and the play, pause, rate and audio-delay calls.
#include "internal.h"

extern "C" {

int64_t tppe_clock_now(tppe_ctx *c) {
  if (!c) return 0;
  tppe_clock_state &k = c->clk;
  if (!c->cfg.clock_system) {
    bool audio = c->sel_audio >= 0;
    if (!audio && c->sel_video >= 0) return k.anchor;
    if (audio && c->backend && c->backend->audio_clock_now) {
      int64_t a = c->backend->audio_clock_now(c->backend->ctx);
      if (a >= 0) {
        k.last_audio = a;
        k.audio_valid = 1;
        return a - k.audio_delay;
      }
    }
    if (k.audio_valid) return k.last_audio - k.audio_delay;
    if (audio && c->preroll) return k.anchor;
  }
  if (!k.playing) return k.anchor;
  double elapsed = double(tppe_now_ns() - k.anchor_ns) * k.rate / 100.0;
  return k.anchor + tppe::ticks_from_double(elapsed);
}

int32_t tppe_play(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  if (c->clk.playing) return 0;
  c->clk.anchor_ns = tppe_now_ns();
  c->clk.anchor = tppe_clock_now(c);
  c->clk.playing = 1;
  return 0;
}

int32_t tppe_pause(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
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
