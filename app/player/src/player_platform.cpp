/*
 * Wraps another platform and scales its audio by the volume and mute set here; audioOpen records
 * the channel count that audioPush needs to size the buffer it scales.
 */
#include "player_platform.h"

#include <algorithm>

PlayerPlatform::PlayerPlatform(std::unique_ptr<tpbk::Platform> inner) : inner_(std::move(inner)) {}

PlayerPlatform::~PlayerPlatform() = default;

void PlayerPlatform::setVolume(float v) { volume_ = std::clamp(v, 0.0f, 1.0f); }
void PlayerPlatform::setMuted(bool m) { muted_ = m; }

int PlayerPlatform::audioOpen(int32_t rate, int32_t channels, tpbk::AudioTimeline *tl) {
  int r = inner_->audioOpen(rate, channels, tl);
  if (r == 0) channels_ = channels > 0 ? channels : 2;
  return r;
}

void PlayerPlatform::audioPush(const float *data, int64_t frames) {
  float gain = muted_.load() ? 0.0f : volume_.load();
  if (gain == 1.0f) {
    inner_->audioPush(data, frames);
    return;
  }
  // Samples are interleaved, so 480 stereo frames make 960 floats.
  size_t n = size_t(frames) * size_t(channels_);
  // The caller's data is const, so scaling needs a copy.
  scratch_.resize(n);
  for (size_t i = 0; i < n; i++) scratch_[i] = data[i] * gain;
  inner_->audioPush(scratch_.data(), frames);
}
