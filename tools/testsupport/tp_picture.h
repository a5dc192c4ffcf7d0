// Test pictures for code that hands frames to FFmpeg's scaler: a patterned picture in
// FFmpeg's own layout, and a block followed by guard bytes. FFmpeg is not instrumented, so
// the sanitizers do not see its stores past a buffer's end; the guard does.
#pragma once

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tppe.h"

namespace tp_test {

// A decoded picture with a pattern in every plane (samples of more than 8 bits in range).
// frame.data[0] is null when the format or size is refused.
class TestPicture {
 public:
  TestPicture(AVPixelFormat fmt, int w, int h) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    if (!d || av_image_alloc(data_, linesize_, w, h, fmt, 64) < 0) return;
    int row_bytes[4] = {};
    av_image_fill_linesizes(row_bytes, fmt, w);
    const bool wide = d->comp[0].depth > 8;
    for (int p = 0; p < 4 && data_[p]; p++) {
      int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
      for (int y = 0; y < rows; y++) {
        uint8_t *row = data_[p] + size_t(y) * size_t(linesize_[p]);
        for (int x = 0; x < row_bytes[p]; x++) {
          uint8_t v = uint8_t(x * 7 + y * 13 + p * 101);
          row[x] = wide && (x & 1) ? v & (uint8_t(1 << (d->comp[0].depth - 8)) - 1) : v;
        }
      }
    }
    frame.width = w;
    frame.height = h;
    frame.pix_fmt = fmt;
    for (int p = 0; p < 4; p++) {
      frame.data[p] = data_[p];
      frame.linesize[p] = linesize_[p];
    }
  }
  ~TestPicture() { av_freep(&data_[0]); }
  TestPicture(const TestPicture &) = delete;
  TestPicture &operator=(const TestPicture &) = delete;

  tppe_sw_frame frame{};

 private:
  uint8_t *data_[4] = {};
  int linesize_[4] = {};
};

// `size` zeroed bytes, 64-byte aligned, then the guard.
class GuardedBlock {
 public:
  static constexpr size_t kGuard = 512;
  static constexpr uint8_t kGuardByte = 0xa5;

  explicit GuardedBlock(size_t size) : size_(size), block_(static_cast<uint8_t *>(std::aligned_alloc(64, total()))) {
    std::memset(block_.get(), 0, size_);
    std::memset(block_.get() + size_, kGuardByte, total() - size_);
  }
  uint8_t *data() { return block_.get(); }
  // How far past the block the last changed guard byte lies; 0 when the guard is whole.
  size_t overrun() const {
    for (size_t i = total(); i-- > size_;)
      if (block_.get()[i] != kGuardByte) return i - size_ + 1;
    return 0;
  }

 private:
  size_t total() const { return (size_ + kGuard + 63) / 64 * 64; }
  struct Free {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  size_t size_;
  std::unique_ptr<uint8_t, Free> block_;
};

}  // namespace tp_test
