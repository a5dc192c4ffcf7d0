// The clock, the play state, the rate and the audio delay.
#include <cmath>
#include <limits>

#include "helpers.h"

namespace {

TEST(EngineClock, SystemClockFollowsWallTimeAndRate) {
  tppe_ctx *c = tt::bare_context();
  c->cfg.clock_system = 1;
  EXPECT_EQ(tppe_clock_now(c), 0);
  EXPECT_EQ(tppe_is_playing(c), 0);
  ASSERT_EQ(tppe_play(c), 0);
  EXPECT_EQ(tppe_is_playing(c), 1);
  // Pretend two seconds went by since play.
  c->clk.anchor_ns -= 2000000000;
  int64_t t = tppe_clock_now(c);
  EXPECT_GE(t, 20000000);
  ASSERT_EQ(tppe_pause(c), 0);
  int64_t held = tppe_clock_now(c);
  EXPECT_GE(held, t);
  EXPECT_EQ(tppe_clock_now(c), held);  // holds still while paused
  EXPECT_EQ(tppe_pause(c), 0);
  EXPECT_EQ(tppe_clock_now(c), held);

  ASSERT_EQ(tppe_play(c), 0);
  int64_t anchor_ns = c->clk.anchor_ns;
  EXPECT_EQ(tppe_play(c), 0);  // a second play changes nothing
  EXPECT_EQ(c->clk.anchor_ns, anchor_ns);
  EXPECT_GE(tppe_clock_now(c), held);  // continues from where it stood

  ASSERT_EQ(tppe_set_rate(c, 2.0), 0);
  int64_t base = c->clk.anchor;
  c->clk.anchor_ns -= 1000000000;  // one second at rate 2 adds two
  EXPECT_GE(tppe_clock_now(c) - base, 20000000);
  tppe_close(c);

  EXPECT_EQ(tppe_clock_now(nullptr), 0);
  EXPECT_EQ(tppe_play(nullptr), TPPE_E_INVAL);
  EXPECT_EQ(tppe_pause(nullptr), TPPE_E_INVAL);
  EXPECT_EQ(tppe_is_playing(nullptr), 0);
  EXPECT_EQ(tppe_eof(nullptr), 0);
}

TEST(EngineClock, RateBounds) {
  tppe_ctx *c = tt::bare_context();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double rate;
    int32_t result;
  } cases[] = {{0, -4}, {-1, -4}, {8.5, -4}, {std::nan(""), -4}, {inf, -4}, {-inf, -4},
               {1e-300, 0}, {8, 0}, {0.5, 0}};
  for (const auto &k : cases) {
    c->clk.rate = 1.25;
    EXPECT_EQ(tppe_set_rate(c, k.rate), k.result) << k.rate;
    EXPECT_EQ(c->clk.rate, k.result == 0 ? k.rate : 1.25) << k.rate;
  }
  EXPECT_EQ(tppe_set_rate(nullptr, 1.0), TPPE_E_INVAL);
  tppe_close(c);
}

TEST(EngineClock, AudioClockWithDelay) {
  tppe_ctx *c = tt::bare_context();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  c->sel_audio = 0;
  c->sel_video = 1;
  EXPECT_EQ(tppe_clock_now(c), 0);  // no audio clock yet: the system clock, paused at 0
  ASSERT_EQ(tppe_fake_set_option(tppe_fake_for(c), "clock", "5000000"), 0);
  ASSERT_EQ(tppe_set_audio_delay(c, 1000000), 0);
  EXPECT_EQ(tppe_clock_now(c), 4000000);
  c->backend->audio_flush(c->backend->ctx);  // the backend now answers -1
  EXPECT_EQ(tppe_clock_now(c), 4000000);     // the last answer holds
  EXPECT_EQ(tppe_set_audio_delay(c, -500000), 0);
  EXPECT_EQ(tppe_clock_now(c), 5500000);

  // Delays far outside any real offset are refused rather than overflowing the clock.
  EXPECT_EQ(tppe_set_audio_delay(c, INT64_MIN), TPPE_E_INVAL);
  EXPECT_EQ(tppe_set_audio_delay(c, INT64_MAX), TPPE_E_INVAL);
  EXPECT_EQ(c->clk.audio_delay, -500000);
  EXPECT_EQ(tppe_set_audio_delay(nullptr, 0), TPPE_E_INVAL);

  // With clock_system the audio output is not consulted.
  c->cfg.clock_system = 1;
  EXPECT_EQ(tppe_clock_now(c), c->clk.anchor);
  tppe_close(c);
}

// Without an audio clock (video only, or a device that has not started) the clock is
// monotonic time from its anchor; it waits for the first picture, but not for ever.
TEST(EngineClock, WithoutAudioClockMonotonicTimeFromTheAnchor) {
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio);
    tppe_ctx *c = tt::bare_context();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);  // its audio clock answers -1 until audio is written
    c->sel_video = 0;
    c->sel_audio = audio ? 1 : -1;
    tppe::clock_anchor(c, 1200000, true);
    ASSERT_EQ(tppe_play(c), 0);
    c->clk.anchor_ns -= 500000000;
    EXPECT_EQ(tppe_clock_now(c), 1200000) << "held until the first picture";
    c->clk.hold_ns -= 3000000000LL;
    EXPECT_EQ(tppe_clock_now(c), 1200000) << "the hold ends: the clock starts now";
    EXPECT_EQ(c->clk.hold, 0);
    c->clk.anchor_ns -= 1000000000;
    int64_t t = tppe_clock_now(c);
    EXPECT_GE(t, 1200000 + 10000000);
    EXPECT_LT(t, 1200000 + 10500000);
    ASSERT_EQ(tppe_set_rate(c, 0.5), 0);
    c->clk.anchor_ns -= 1000000000;
    EXPECT_GE(tppe_clock_now(c) - t, 5000000);
    EXPECT_LT(tppe_clock_now(c) - t, 5500000);
    tppe_close(c);
  }
}

}  // namespace
