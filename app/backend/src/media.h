// FFmpeg helpers of the backend: frame conversion to BGRA and the audio path's tempo and
// channel-order filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tppe.h"

struct SwsContext;
struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace tpbk {

// Converts a software frame to BGRA at a given size; the scaler is kept while the input and
// output formats stay the same.
class VideoConverter {
 public:
  ~VideoConverter();
  bool convert(const tppe_sw_frame &f, uint8_t *dst, int32_t dst_stride, int32_t out_w, int32_t out_h);

 private:
  bool convertThreaded(const tppe_sw_frame &f, uint8_t *dst, int32_t dst_stride, int32_t out_w, int32_t out_h);
  SwsContext *sws_ = nullptr;
  int threads_ = 1;
  AVFrame *src_ = nullptr;
  AVFrame *dst_ = nullptr;
  int32_t in_w_ = 0, in_h_ = 0, in_fmt_ = -1, out_w_ = 0, out_h_ = 0;
};

// A frame's planes copied into a buffer of its own, so the picture outlives the engine's.
class PlaneCopy {
 public:
  ~PlaneCopy();
  bool assign(const tppe_sw_frame &f);
  // Makes (and touches) the buffer a frame like f needs, without copying it.
  bool reserve(const tppe_sw_frame &f);
  const tppe_sw_frame &frame() const { return frame_; }

 private:
  bool allocate(const tppe_sw_frame &f, bool touch, bool *fresh);
  uint8_t *buf_ = nullptr;
  int32_t size_ = 0;
  tppe_sw_frame frame_{};
};

// Interleaved float in, interleaved float out in the device's channel order, time-stretched
// by `rate` (pitch kept).
class AudioStretch {
 public:
  ~AudioStretch();
  // False when the filter graph cannot be built.
  bool configure(int32_t rate_hz, int32_t channels, const std::string &layout, double rate);
  bool matches(double rate) const { return rate == rate_; }
  bool passthrough() const { return graph_ == nullptr; }
  // Appends the output frames to out.
  bool push(const float *in, int32_t frames, std::vector<float> &out);
  static bool needsFilter(int32_t channels, double rate);
  // The order the device expects for this channel count; empty when it is FFmpeg's default.
  static const char *deviceLayout(int32_t channels);

 private:
  void release();
  AVFilterGraph *graph_ = nullptr;
  AVFilterContext *src_ = nullptr;
  AVFilterContext *sink_ = nullptr;
  AVFrame *frame_ = nullptr;
  int32_t rate_hz_ = 0, channels_ = 0;
  double rate_ = 1.0;
  int64_t pts_ = 0;
};

}  // namespace tpbk
