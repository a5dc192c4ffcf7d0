// The scaler's vector code stores past a row's last pixel. The sanitizers do not see those
// writes (FFmpeg is not instrumented), so these tests convert into blocks laid out as the
// backend lays out its pictures, followed by guard bytes of their own, and check the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "backend.h"
#include "fake_platform.h"
#include "media.h"

using namespace tpbk;
using tpbk::test::FakePlatform;

namespace {

constexpr size_t kGuard = 512;
constexpr uint8_t kGuardByte = 0xa5;

// A decoded picture with a pattern in every plane, in FFmpeg's own layout.
class Picture {
 public:
  Picture(const char *format, int w, int h) {
    AVPixelFormat fmt = av_get_pix_fmt(format);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    if (!d || av_image_alloc(data_, linesize_, w, h, fmt, 64) < 0) return;
    int row_bytes[4] = {};
    av_image_fill_linesizes(row_bytes, fmt, w);
    const bool wide = d->comp[0].depth > 8;
    for (int p = 0; p < 4 && data_[p]; p++) {
      int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
      for (int y = 0; y < rows; y++) {
        uint8_t *row = data_[p] + size_t(y) * size_t(linesize_[p]);
        if (wide) {
          for (int x = 0; x < row_bytes[p] / 2; x++) {
            uint16_t v = uint16_t((x * 7 + y * 13 + p * 101) & 1023);
            std::memcpy(row + 2 * x, &v, 2);
          }
        } else {
          for (int x = 0; x < row_bytes[p]; x++) row[x] = uint8_t(x * 7 + y * 13 + p * 101);
        }
      }
    }
    f.width = w;
    f.height = h;
    f.pix_fmt = fmt;
    for (int p = 0; p < 4; p++) {
      f.data[p] = data_[p];
      f.linesize[p] = linesize_[p];
    }
  }
  ~Picture() { av_freep(&data_[0]); }
  Picture(const Picture &) = delete;
  Picture &operator=(const Picture &) = delete;

  tppe_sw_frame f{};

 private:
  uint8_t *data_[4] = {};
  int linesize_[4] = {};
};

// A block of `size` bytes, 64-byte aligned as the backend's buffers are, and the guard.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size), block_(static_cast<uint8_t *>(std::aligned_alloc(64, round(size)))) {
    std::memset(block_.get(), 0, size_);
    std::memset(block_.get() + size_, kGuardByte, round(size) - size_);
  }
  uint8_t *data() { return block_.get(); }
  // The first guard byte that changed, counted from the end of the block; 0 when none.
  size_t overrun() const {
    for (size_t i = round(size_); i-- > size_;)
      if (block_.get()[i] != kGuardByte) return i - size_ + 1;
    return 0;
  }

 private:
  static size_t round(size_t n) { return (n + kGuard + 63) / 64 * 64; }
  struct Free {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  size_t size_;
  std::unique_ptr<uint8_t, Free> block_;
};

// The rows' pixels are the picture converted into rows with room to spare.
void expectSamePixels(const tppe_sw_frame &src, const uint8_t *got, int32_t stride, int32_t w, int32_t h) {
  const int32_t roomy = w * 4 + 256;
  std::vector<uint8_t> want(size_t(roomy) * size_t(h) + 4096);
  VideoConverter conv;
  ASSERT_TRUE(conv.convert(src, want.data(), roomy, w, h));
  int bad_rows = 0;
  for (int32_t y = 0; y < h; y++)
    if (std::memcmp(got + size_t(y) * size_t(stride), want.data() + size_t(y) * size_t(roomy), size_t(w) * 4) != 0)
      bad_rows++;
  EXPECT_EQ(bad_rows, 0);
}

struct Case {
  int w, h;    // the decoded picture
  int ow, oh;  // converted to
};

// Ordinary sizes whose rows end short of a 16-pixel boundary (the 240p rung, covers, a
// tall clip), odd heights, and big pictures scaled down to a window as the backend does
// (slices on several threads from 1080p on).
const Case kCases[] = {
    {2, 2, 2, 2},         {15, 9, 15, 9},       {24, 7, 24, 7},         {424, 240, 424, 240},
    {426, 240, 426, 240}, {426, 241, 426, 241}, {300, 300, 300, 300},   {600, 600, 600, 600},
    {16, 4096, 16, 4096}, {1918, 1080, 1918, 1080}, {1918, 1080, 426, 240}, {1920, 1080, 424, 240},
    {1920, 1080, 426, 241}, {426, 240, 213, 120}, {600, 600, 300, 300},   {3, 5, 2, 3},
};

const char *const kFormats[] = {"yuv420p", "yuvj420p", "yuv422p", "nv12", "yuv420p10le"};

}  // namespace

// Each picture the backend presents is converted into a buffer of its frame pool.
TEST(BackendPictures, PoolBuffersHoldTheScalersStores) {
  for (const char *fmt : kFormats)
    for (const Case &k : kCases) {
      SCOPED_TRACE(std::string(fmt) + " " + std::to_string(k.w) + "x" + std::to_string(k.h) + " -> " +
                   std::to_string(k.ow) + "x" + std::to_string(k.oh));
      Picture pic(fmt, k.w, k.h);
      ASSERT_NE(pic.f.data[0], nullptr);
      FramePool pool;
      std::shared_ptr<Frame> frame = pool.acquire(k.ow, k.oh);
      ASSERT_TRUE(frame);
      ASSERT_GE(frame->stride, k.ow * 4);
      ASSERT_GE(frame->bytes.size(), size_t(frame->stride) * size_t(k.oh));
      Guarded block(frame->bytes.size());
      VideoConverter conv;
      ASSERT_TRUE(conv.convert(pic.f, block.data(), frame->stride, k.ow, k.oh));
      EXPECT_EQ(block.overrun(), 0u);
      expectSamePixels(pic.f, block.data(), frame->stride, k.ow, k.oh);
    }
}

// A screenshot of a picture that was scaled down for the window is converted again at the
// video's size into a buffer of its own.
TEST(BackendPictures, FullSizeScreenshotBuffersHoldTheScalersStores) {
  for (const char *fmt : kFormats)
    for (const Case &k : kCases) {
      if (k.ow != k.w || k.oh != k.h) continue;
      SCOPED_TRACE(std::string(fmt) + " " + std::to_string(k.w) + "x" + std::to_string(k.h));
      Picture pic(fmt, k.w, k.h);
      ASSERT_NE(pic.f.data[0], nullptr);
      FakePlatform p;
      p.display = {std::max(1, k.w / 2), std::max(1, k.h / 2)};
      Backend b(p);
      ASSERT_EQ(b.videoPresent(nullptr, &pic.f, 0, 0), 0);
      std::shared_ptr<const Frame> shot = b.lastPresentedFullSize();
      ASSERT_TRUE(shot);
      ASSERT_EQ(shot->width, k.w);
      ASSERT_NE(shot, b.lastPresented()) << "the window's picture is the smaller one";
      ASSERT_GE(shot->stride, k.w * 4);
      ASSERT_GE(shot->bytes.size(), size_t(shot->stride) * size_t(k.h));
      expectSamePixels(pic.f, shot->bytes.data(), shot->stride, k.w, k.h);
      Guarded block(shot->bytes.size());
      VideoConverter conv;
      ASSERT_TRUE(conv.convert(pic.f, block.data(), shot->stride, k.w, k.h));
      EXPECT_EQ(block.overrun(), 0u);
    }
}
