// The scaler's vector code stores past a row's last pixel, unseen by the sanitizers: these
// tests convert into blocks laid out as the backend lays out its pictures, followed by guard
// bytes of their own, and check the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "fake_platform.h"
#include "media.h"
#include "tp_picture.h"

using namespace tpbk;
using tpbk::test::FakePlatform;

namespace {

using tp_test::GuardedBlock;
using tp_test::TestPicture;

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
      TestPicture pic(av_get_pix_fmt(fmt), k.w, k.h);
      ASSERT_NE(pic.frame.data[0], nullptr);
      FramePool pool;
      std::shared_ptr<Frame> frame = pool.acquire(k.ow, k.oh);
      ASSERT_TRUE(frame);
      ASSERT_GE(frame->stride, k.ow * 4);
      ASSERT_GE(frame->bytes.size(), size_t(frame->stride) * size_t(k.oh));
      GuardedBlock block(frame->bytes.size());
      VideoConverter conv;
      ASSERT_TRUE(conv.convert(pic.frame, block.data(), frame->stride, k.ow, k.oh));
      EXPECT_EQ(block.overrun(), 0u);
      expectSamePixels(pic.frame, block.data(), frame->stride, k.ow, k.oh);
    }
}

// A screenshot of a picture that was scaled down for the window is converted again at the
// video's size into a buffer of its own.
TEST(BackendPictures, FullSizeScreenshotBuffersHoldTheScalersStores) {
  for (const char *fmt : kFormats)
    for (const Case &k : kCases) {
      if (k.ow != k.w || k.oh != k.h) continue;
      SCOPED_TRACE(std::string(fmt) + " " + std::to_string(k.w) + "x" + std::to_string(k.h));
      TestPicture pic(av_get_pix_fmt(fmt), k.w, k.h);
      ASSERT_NE(pic.frame.data[0], nullptr);
      FakePlatform p;
      p.display = {std::max(1, k.w / 2), std::max(1, k.h / 2)};
      Backend b(p);
      ASSERT_EQ(b.videoPresent(nullptr, &pic.frame, 0, 0), 0);
      std::shared_ptr<const Frame> shot = b.lastPresentedFullSize();
      ASSERT_TRUE(shot);
      ASSERT_EQ(shot->width, k.w);
      ASSERT_NE(shot, b.lastPresented()) << "the window's picture is the smaller one";
      ASSERT_GE(shot->stride, k.w * 4);
      ASSERT_GE(shot->bytes.size(), size_t(shot->stride) * size_t(k.h));
      expectSamePixels(pic.frame, shot->bytes.data(), shot->stride, k.w, k.h);
      GuardedBlock block(shot->bytes.size());
      VideoConverter conv;
      ASSERT_TRUE(conv.convert(pic.frame, block.data(), shot->stride, k.w, k.h));
      EXPECT_EQ(block.overrun(), 0u);
    }
}
