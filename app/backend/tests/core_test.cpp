/*
 * Exercises the video, overlay and dump side of Backend, plus some of its geometry and pixel
 * helpers. The Backend tests build one on a recording FakePlatform, feed it software frames or
 * subtitle bitmaps, then read back what reached the platform (frames, png paths, printed lines)
 * and what the Backend itself reports. Frames go in through the C function table or the equivalent
 * member calls, and the expected return codes are part of the contract. Order matters within a
 * test, because the frame counter, the last known video size and the overlay carry over from one
 * presentation to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "backend.h"
#include "fake_platform.h"

using namespace tpbk;
using tpbk::test::FakePlatform;

namespace {

// A BGRA software frame filled with one colour.
struct SwFrame {
  // f.data[0] points into this vector, so the SwFrame must stay alive while &f is in use, and a
  // copied SwFrame would still point at the original's pixels.
  std::vector<uint8_t> bytes;
  tppe_sw_frame f{};
  // A zero width or height gives an empty buffer and a header that still carries the bad size,
  // which is how the tests below make an invalid frame.
  SwFrame(int w, int h, uint8_t b = 10, uint8_t g = 20, uint8_t r = 30) {
    bytes.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      bytes[i] = b;
      bytes[i + 1] = g;
      bytes[i + 2] = r;
      bytes[i + 3] = 255;
    }
    f.width = w;
    f.height = h;
    f.pix_fmt = av_get_pix_fmt("bgra");
    f.data[0] = bytes.data();
    f.linesize[0] = w * 4;
  }
};

// Returns the address of the blue byte; green, red and alpha follow. It steps by the frame's own
// stride, because rows may be wider than width * 4: with a stride of 128, pixel (5, 5) begins at
// byte 5 * 128 + 5 * 4 = 660. Nothing checks the range, so x and y must lie inside the frame.
const uint8_t *px(const Frame &f, int x, int y) { return f.bytes.data() + size_t(y) * f.stride + size_t(x) * 4; }

}  // namespace

// The table's address must not change between calls, and its ctx leads back to the Backend;
// callers hand that ctx to each slot as the first argument. Slots that are not offered must be
// null rather than stubs.
TEST(BackendTable, AbiTwoWithHardwareAndAbiTwoSlotsNull) {
  FakePlatform p;
  Backend b(p);
  const tppe_backend *t = b.vtablePointer();
  EXPECT_EQ(t, b.vtablePointer());
  EXPECT_EQ(t->abi, 2);
  EXPECT_STREQ(t->name, "linux-ffmpeg-qt-sdl2");
  EXPECT_EQ(t->ctx, &b);
  EXPECT_EQ(t->hw_probe, nullptr);
  EXPECT_EQ(t->hw_open, nullptr);
  EXPECT_EQ(t->hw_submit, nullptr);
  EXPECT_EQ(t->hw_receive, nullptr);
  EXPECT_EQ(t->hw_flush, nullptr);
  EXPECT_EQ(t->hw_close, nullptr);
  EXPECT_EQ(t->hw_frame_free, nullptr);
  EXPECT_NE(t->video_present, nullptr);
  EXPECT_NE(t->video_set_hdr, nullptr);
  EXPECT_NE(t->audio_configure, nullptr);
  EXPECT_NE(t->audio_write, nullptr);
  EXPECT_NE(t->audio_clock_now, nullptr);
  EXPECT_NE(t->audio_flush, nullptr);
  EXPECT_NE(t->subtitle_overlay, nullptr);
  EXPECT_NE(t->subtitle_clear, nullptr);
  EXPECT_EQ(t->video_vsync_period_ns, nullptr);
  EXPECT_EQ(t->video_present2, nullptr);
  EXPECT_EQ(t->video_set_hdr2, nullptr);
  EXPECT_EQ(t->audio_configure_ex, nullptr);
  EXPECT_EQ(t->audio_discontinuity, nullptr);
  EXPECT_EQ(t->hw_device_open, nullptr);
  EXPECT_EQ(t->hw_device_close, nullptr);
  EXPECT_EQ(t->hw_frame_export, nullptr);
  EXPECT_EQ(t->hw_submit_packet, nullptr);
  for (void *r : t->reserved2) EXPECT_EQ(r, nullptr);
  // Null contexts answer without touching anything.
  EXPECT_EQ(t->video_present(nullptr, nullptr, nullptr, 0, 0), -8);
  // The code for a null context differs by slot: -8 for present and configure, -12 for write, -1
  // for the clock and -4 for the rest. One shared guard with a single code would break this.
  EXPECT_EQ(t->video_set_hdr(nullptr, nullptr), -4);
  EXPECT_EQ(t->audio_configure(nullptr, 0, 0, 3, nullptr), -8);
  EXPECT_EQ(t->audio_write(nullptr, nullptr, nullptr, 0, 0), -12);
  EXPECT_EQ(t->audio_clock_now(nullptr), -1);
  EXPECT_EQ(t->audio_flush(nullptr), -4);
  EXPECT_EQ(t->subtitle_overlay(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0), -4);
  EXPECT_EQ(t->subtitle_clear(nullptr), -4);
}

TEST(BackendVideo, StatisticsAndSizeChanges) {
  FakePlatform p;
  Backend b(p);
  std::vector<Size> sizes;
  int stats_calls = 0;
  b.onVideoSizeChanged = [&](Size s) { sizes.push_back(s); };
  b.onStats = [&](const TppeStats &) { stats_calls++; };
  EXPECT_EQ(b.videoSizeNow(), (Size{0, 0}));

  SwFrame big(64, 36), small(32, 18);
  const tppe_backend *t = b.vtablePointer();
  tppe_hw_frame hw{};
  // Exactly one of the two frame pointers may be set: both or neither gives -4, while a lone
  // software frame with a zero width gives -9.
  EXPECT_EQ(t->video_present(t->ctx, &hw, &big.f, 0, 0), -4);
  EXPECT_EQ(t->video_present(t->ctx, nullptr, nullptr, 0, 0), -4);
  SwFrame bad(0, 10);
  EXPECT_EQ(t->video_present(t->ctx, nullptr, &bad.f, 0, 0), -9);
  // Rejected calls must not count, or the totals of three further down would be off.
  EXPECT_EQ(b.stats(), TppeStats{});

  ASSERT_EQ(t->video_present(t->ctx, nullptr, &big.f, 100, 40), 0);
  // Read after the first frame, so the checks rest on the change from here and not on the absolute
  // number.
  uint64_t gen = b.poolGeneration();
  ASSERT_EQ(t->video_present(t->ctx, nullptr, &small.f, 200, 40), 0);
  EXPECT_EQ(b.poolGeneration(), gen + 1) << "a new size makes a new pool";
  ASSERT_EQ(t->video_present(t->ctx, nullptr, &small.f, 300, 40), 0);
  EXPECT_EQ(b.poolGeneration(), gen + 1) << "the same size reuses it";

  // Three frames give two size reports, because the third repeats 32x18, while the statistics
  // callback fires for each accepted frame.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], (Size{64, 36}));
  EXPECT_EQ(sizes[1], (Size{32, 18}));
  EXPECT_EQ(stats_calls, 3);
  TppeStats s = b.stats();
  EXPECT_EQ(s.presented, 3);
  EXPECT_EQ(s.swFrames, 3);
  EXPECT_EQ(s.hwFrames, 0);
  EXPECT_FALSE(s.hwEngaged);
  EXPECT_EQ(s.displayWidth, 32);
  EXPECT_EQ(s.displayHeight, 18);
  EXPECT_EQ(s.dropped, 0);
  ASSERT_EQ(p.frames.size(), 3u);
  EXPECT_EQ(p.frames[2]->pts, 300);
  const uint8_t *c = px(*p.frames[2], 5, 5);
  EXPECT_EQ(c[0], 10);
  EXPECT_EQ(c[1], 20);
  EXPECT_EQ(c[2], 30);
  EXPECT_EQ(b.lastPresented(), p.frames[2]);
  EXPECT_EQ(b.enqueuedThisSession(), 3);

  // A reset clears the counters and the last frame and keeps the size.
  b.resetState();
  // The size has to outlive the reset, so only the counters and the remembered picture go back to
  // their defaults.
  EXPECT_EQ(b.stats(), TppeStats{});
  EXPECT_EQ(b.lastPresented(), nullptr);
  EXPECT_EQ(b.firstAudioPts(), -1);
  EXPECT_EQ(b.videoSizeNow(), (Size{32, 18}));
}

TEST(BackendVideo, ScalesToASmallDisplayButDumpsAtFullSize) {
  FakePlatform p;
  Backend b(p);
  p.display = {32, 18};
  SwFrame big(64, 36);
  ASSERT_EQ(b.videoPresent(nullptr, &big.f, 0, 0), 0);  // frame 0 is dumped when dumps are on
  EXPECT_EQ(p.frames.back()->width, 32);
  // Set after the Backend exists and has already shown a frame, so the dump settings must be
  // looked up again at presentation time and not cached at construction.
  p.envs["TPPE_DUMP_FRAMES"] = "/nonexistent-dir-for-test";
  p.envs["TPPE_DUMP_FRAMES_EVERY"] = "2";
  ASSERT_EQ(b.videoPresent(nullptr, &big.f, 0, 0), 0);  // n = 1: not dumped, scaled
  EXPECT_EQ(p.frames.back()->width, 32);
  ASSERT_EQ(b.videoPresent(nullptr, &big.f, 0, 0), 0);  // n = 2: dumped at the frame's size
  EXPECT_EQ(p.frames.back()->width, 64);
  ASSERT_EQ(p.pngs.size(), 1u);
  // The name carries the frame number and the software path. The fake only records the path and
  // reports success, so the folder need not exist.
  EXPECT_EQ(p.pngs[0], "/nonexistent-dir-for-test/presented-2-sw.png");
  EXPECT_EQ(b.stats().displayWidth, 64);
}

// A frame scaled down for the display still gives its full size to a screenshot, from a
// copy of its own (the engine's planes are gone after the call); a full-size frame is
// handed as it is, and a reset forgets both.
TEST(BackendVideo, FullSizeOfAFrameScaledForTheDisplay) {
  FakePlatform p;
  Backend b(p);
  EXPECT_EQ(b.lastPresentedFullSize(), nullptr);
  p.display = {32, 18};
  SwFrame big(64, 36);
  ASSERT_EQ(b.videoPresent(nullptr, &big.f, 7, 0), 0);
  std::fill(big.bytes.begin(), big.bytes.end(), 0);  // the engine reuses its buffer
  ASSERT_EQ(b.lastPresented()->width, 32);
  auto full = b.lastPresentedFullSize();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 64);
  EXPECT_EQ(full->height, 36);
  EXPECT_EQ(full->pts, 7);
  // Two opposite corners and an inner pixel. A copy that still pointed at the caller's zeroed
  // buffer would read 0 here instead of 10, 20, 30.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{63, 35}, std::pair{40, 20}}) {
    const uint8_t *c = px(*full, x, y);
    EXPECT_EQ(c[0], 10);
    EXPECT_EQ(c[1], 20);
    EXPECT_EQ(c[2], 30);
  }

  // An empty display size puts no limit on the picture, so the shown frame is already full size
  // and both getters return the same object, with no second copy.
  p.display = {};
  SwFrame next(64, 36, 1, 2, 3);
  ASSERT_EQ(b.videoPresent(nullptr, &next.f, 8, 0), 0);
  EXPECT_EQ(b.lastPresentedFullSize(), b.lastPresented());
  b.resetState();
  EXPECT_EQ(b.lastPresentedFullSize(), nullptr);
}

// The full-size copy of a first 4K picture is made on several threads: the screenshot is
// still that picture, byte for byte as converted straight from the engine's.
TEST(BackendVideo, FullSizeOfAFirst4KPictureIsItsExactCopy) {
  const int w = 3840, h = 2160;
  std::vector<uint16_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
  auto fill = [&](int seed) {
    // The mask keeps samples within 10 bits: column 200 of row 10 gives 1400 + 130 = 1530, which
    // wraps to 506. The values change along both axes, so a row or slice copied to the wrong place
    // alters the bytes, which a flat colour would hide.
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) y[size_t(r) * w + c] = uint16_t((c * 7 + r * 13 + seed) & 1023);
    for (int r = 0; r < h / 2; r++)
      for (int c = 0; c < w / 2; c++) {
        u[size_t(r) * (w / 2) + c] = uint16_t((c * 3 + r * 5 + seed) & 1023);
        v[size_t(r) * (w / 2) + c] = uint16_t((c * 11 + r + seed) & 1023);
      }
  };
  tppe_sw_frame f{};
  f.width = w;
  f.height = h;
  f.pix_fmt = av_get_pix_fmt("yuv420p10le");
  f.data[0] = reinterpret_cast<uint8_t *>(y.data());
  f.data[1] = reinterpret_cast<uint8_t *>(u.data());
  f.data[2] = reinterpret_cast<uint8_t *>(v.data());
  // Line sizes are in bytes and each sample takes two: 3840 luma samples make 7680 bytes, and 1920
  // chroma samples make 3840, which happens to equal w.
  f.linesize[0] = w * 2;
  f.linesize[1] = f.linesize[2] = w;

  // The backend with the small display has to make a separate full-size copy; the one without a
  // display limit converts straight to full size and serves as the reference.
  FakePlatform small_p, full_p;
  small_p.display = {960, 540};
  Backend small(small_p), full(full_p);
  fill(0);
  ASSERT_EQ(small.videoPresent(nullptr, &f, 1, 0), 0);
  ASSERT_EQ(full.videoPresent(nullptr, &f, 1, 0), 0);
  fill(500);  // the engine reuses its buffers
  ASSERT_EQ(small.lastPresented()->width, 960);
  auto shot = small.lastPresentedFullSize();
  auto ref = full.lastPresented();
  ASSERT_TRUE(shot && ref);
  ASSERT_EQ(shot->width, w);
  ASSERT_EQ(shot->height, h);
  // The strides must agree first, since the comparison below covers the whole buffers, including
  // any padding at the row ends.
  ASSERT_EQ(shot->stride, ref->stride);
  EXPECT_TRUE(shot->bytes == ref->bytes);
}

// An anamorphic picture (720x576 with 64:45 pixels) shows as 16:9; square or unknown pixel
// shapes leave the size alone.
TEST(BackendVideo, SampleAspectShapesThePicture) {
  // Only the width is stretched: 720 * 64 / 45 = 1024 and 720 * 16 / 15 = 768. A zero in either
  // place means the shape is unknown, and the last case would otherwise divide by zero.
  const struct {
    int32_t num, den;
    Size want;
  } cases[] = {{64, 45, {1024, 576}}, {16, 15, {768, 576}}, {1, 1, {720, 576}}, {0, 1, {720, 576}}, {5, 0, {720, 576}}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.num);
    FakePlatform p;
    Backend b(p);
    SwFrame f(720, 576);
    f.f.sar_num = k.num;
    f.f.sar_den = k.den;
    ASSERT_EQ(b.videoPresent(nullptr, &f.f, 0, 0), 0);
    EXPECT_EQ(p.frames.back()->aspect, k.want);
    EXPECT_EQ(b.videoAspectNow(), k.want);
    // The stored size stays in coded pixels; the pixel shape affects only the aspect and the
    // rectangle placed on screen.
    EXPECT_EQ(b.videoSizeNow(), (Size{720, 576}));
    Rect r = b.displayedVideoRectIn({0, 0, 1600, 900});
    EXPECT_NEAR(r.width / r.height, double(k.want.width) / k.want.height, 1e-9);
  }
}

// An empty video or empty bounds gives the bounds back unchanged. Otherwise the picture is fitted
// and centred: 1920x1080 in a 1000 square is 1000 * 1080 / 1920 = 562.5 high, leaving (1000 -
// 562.5) / 2 = 218.75 above. The origin of the bounds is added too: 640x480 in 1600x900 is 1200
// wide, so its left edge is 100 + 200 = 300.
TEST(BackendGeometry, AspectFit) {
  struct Case {
    Size video;
    Rect bounds, want;
  } cases[] = {
      {{0, 0}, {0, 0, 1000, 1000}, {0, 0, 1000, 1000}},
      {{1920, 1080}, {0, 0, 0, 500}, {0, 0, 0, 500}},
      {{1920, 1080}, {0, 0, 1000, 1000}, {0, 218.75, 1000, 562.5}},
      {{1080, 1920}, {0, 0, 1000, 1000}, {218.75, 0, 562.5, 1000}},
      {{1920, 1080}, {10, 20, 1920, 1080}, {10, 20, 1920, 1080}},
      {{640, 480}, {100, 0, 1600, 900}, {300, 0, 1200, 900}},
  };
  for (const Case &c : cases) {
    Rect r = displayedVideoRect(c.video, c.bounds);
    EXPECT_EQ(r, c.want) << c.video.width << "x" << c.video.height << " in " << c.bounds.width << "x"
                         << c.bounds.height;
  }
}

TEST(BackendOverlay, BlendTable) {
  // One source pixel over one BGRA target pixel (B 0, G 0, R 0, A 77).
  struct Case {
    // The overlay is stored as RGBA and the target as BGRA, so the opaque case also proves that
    // red and blue are swapped.
    uint8_t r, g, b, a;
    uint8_t want_b, want_g, want_r;
  } cases[] = {
      {255, 255, 255, 0, 0, 0, 0},        // transparent: untouched
      {200, 100, 50, 255, 50, 100, 200},  // opaque: replaced exactly
      {255, 255, 255, 128, 128, 128, 128},
  };
  for (const Case &c : cases) {
    Overlay ov;
    ov.pixels = {c.r, c.g, c.b, c.a};
    ov.width = ov.height = 1;
    ov.stride = 4;
    ov.active = true;
    uint8_t dst[4] = {0, 0, 0, 77};
    // The first size is the area the overlay is stretched over; the last one is the real extent of
    // the buffer, which bounds the writes.
    blendOverlay(ov, 1, 1, dst, 4, 1, 1);
    EXPECT_EQ(dst[0], c.want_b);
    EXPECT_EQ(dst[1], c.want_g);
    EXPECT_EQ(dst[2], c.want_r);
    EXPECT_EQ(dst[3], 77) << "alpha of the target stays";
  }
}

TEST(BackendOverlay, ScaleAndClip) {
  // 2x2 overlay, each pixel a different opaque colour, enlarged 2x onto 4x4.
  Overlay ov;
  ov.width = ov.height = 2;
  // Each row has 8 bytes of pixels and 4 of padding, so code that assumed width * 4 would read the
  // second row from the wrong place.
  ov.stride = 12;  // padded rows
  ov.pixels.assign(24, 0);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++) {
      uint8_t *s = &ov.pixels[y * 12 + x * 4];
      s[0] = uint8_t(1 + x + 2 * y);
      s[3] = 255;
    }
  std::vector<uint8_t> buf(4 * 4 * 4, 0);
  blendOverlay(ov, 4, 4, buf.data(), 16, 4, 4);
  // Each source pixel must become a solid 2x2 block with no smoothing: target (3, 2) comes from
  // source (1, 1), whose red is 1 + 1 + 2 = 4.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(buf[y * 16 + x * 4 + 2], 1 + x / 2 + 2 * (y / 2)) << x << "," << y;

  // A target larger than the buffer writes only inside it.
  std::vector<uint8_t> small(3 * 2 * 4 + 8, 0xEE);  // 3x2 buffer plus a guard
  // Stretched over 8x8, each overlay pixel covers a 4x4 block, so the whole 3x2 buffer falls
  // inside the first one and shows red 1.
  blendOverlay(ov, 8, 8, small.data(), 12, 3, 2);
  for (size_t i = 24; i < small.size(); i++) EXPECT_EQ(small[i], 0xEE);
  EXPECT_EQ(small[2], 1);
}

TEST(BackendOverlay, SlotChecksAndFrameBlend) {
  FakePlatform p;
  Backend b(p);
  std::vector<uint8_t> rgba(8 * 8 * 4, 0);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 255;
    rgba[i + 3] = 255;
  }
  // Missing pixels, a zero width and a stride shorter than a row (31 against 8 * 4 = 32) are
  // refused, and none of them may switch the overlay on.
  EXPECT_EQ(b.subtitleOverlay(nullptr, 8, 8, 32, 0, 0, 0, 0), -4);
  EXPECT_EQ(b.subtitleOverlay(rgba.data(), 0, 8, 32, 0, 0, 0, 0), -4);
  EXPECT_EQ(b.subtitleOverlay(rgba.data(), 8, 8, 31, 0, 0, 0, 0), -4);
  EXPECT_FALSE(b.overlay().active);
  ASSERT_EQ(b.subtitleOverlay(rgba.data(), 8, 8, 32, 0, 0, 0, 0), 0);
  EXPECT_EQ(b.stats().overlays, 1);
  EXPECT_EQ(b.subtitleOverlay(rgba.data(), 8, 8, 31, 0, 0, 0, 0), -4);
  EXPECT_TRUE(b.overlay().active) << "a rejected bitmap keeps the previous one";

  // videoSize still 0 x 0: blended 1:1 at the top-left corner.
  SwFrame f(16, 16);
  // The blend goes by the size known from earlier frames, so this first frame gets the 8x8 bitmap
  // unscaled: (7, 7) is covered and (8, 8) is not. The second frame finds 16x16 recorded and has
  // the bitmap stretched out to (15, 15).
  ASSERT_EQ(b.videoPresent(nullptr, &f.f, 0, 0), 0);
  EXPECT_EQ(px(*p.frames.back(), 7, 7)[2], 255);
  EXPECT_EQ(px(*p.frames.back(), 8, 8)[2], 30);
  // With the size known, the overlay covers the whole frame.
  ASSERT_EQ(b.videoPresent(nullptr, &f.f, 0, 0), 0);
  EXPECT_EQ(px(*p.frames.back(), 15, 15)[2], 255);
  ASSERT_EQ(b.subtitleClear(), 0);
  ASSERT_EQ(b.videoPresent(nullptr, &f.f, 0, 0), 0);
  EXPECT_EQ(px(*p.frames.back(), 0, 0)[2], 30) << "cleared: unblended";
}

TEST(BackendOverlay, APlaneIsNotAlsoBlendedIn) {
  FakePlatform p;
  // With this set the bitmap is still accepted, but the frame must keep its own red of 30;
  // blending as well would draw the subtitle twice.
  p.envs["TPPE_OVERLAY_PLANE"] = "1";
  Backend b(p);
  std::vector<uint8_t> rgba(8 * 8 * 4, 255);
  ASSERT_EQ(b.subtitleOverlay(rgba.data(), 8, 8, 32, 0, 0, 0, 0), 0);
  SwFrame f(16, 16);
  ASSERT_EQ(b.videoPresent(nullptr, &f.f, 0, 0), 0);
  EXPECT_EQ(px(*p.frames.back(), 0, 0)[2], 30);
}

TEST(BackendOverlay, PremultiplyPlane) {
  // Each colour is scaled by alpha / 255 and the order is swapped: 200 * 128 / 255 is about 100,
  // 100 gives 50 and 50 gives 25. A fully transparent pixel must come out as four zeros even
  // though its source colour is 9.
  const uint8_t src[8] = {200, 100, 50, 128, 9, 9, 9, 0};
  uint8_t dst[8];
  // A nonzero fill exposes bytes that are never written, since the second pixel is expected to be
  // zero.
  std::memset(dst, 0x55, sizeof dst);
  premultiplyToBgra(src, 2, 1, 8, dst, 8);
  const uint8_t want[8] = {25, 50, 100, 128, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(dst, want, 8), 0);
}

TEST(BackendDump, Decision) {
  auto due = [](const char *every) {
    std::vector<int64_t> out;
    for (int64_t n = 0; n <= 30; n++)
      if (dumpDue(n, every)) out.push_back(n);
    return out;
  };
  // Frames 0 and 10 are due in each of these cases, and the others are multiples of the interval,
  // which is 30 when the text is missing or not a plain number. With 7 the list gains 7, 14, 21
  // and 28 and loses 30. Zero and negative intervals make every frame due.
  EXPECT_EQ(due(nullptr), (std::vector<int64_t>{0, 10, 30}));
  EXPECT_EQ(due("x"), (std::vector<int64_t>{0, 10, 30}));
  EXPECT_EQ(due("7"), (std::vector<int64_t>{0, 7, 10, 14, 21, 28}));
  EXPECT_EQ(due("+15"), (std::vector<int64_t>{0, 10, 15, 30}));
  EXPECT_EQ(due("0").size(), 31u);
  EXPECT_EQ(due("-3").size(), 31u);
  EXPECT_EQ(due("7 ").size(), 3u) << "digits only";
  EXPECT_EQ(dumpPath("/d", 90, "hw"), "/d/presented-90-hw.png");

  FakePlatform p;
  Backend b(p);
  p.envs["TPPE_DUMP_FRAMES"] = "";
  SwFrame f(4, 4);
  b.videoPresent(nullptr, &f.f, 0, 0);
  EXPECT_TRUE(p.pngs.empty()) << "an empty folder dumps nothing";
  p.envs["TPPE_OVERLAY_DEBUG"] = "1";
  for (int i = 0; i < 11; i++) b.videoPresent(nullptr, &f.f, 0, 0);
  ASSERT_EQ(p.prints.size(), 1u);  // frames 1 to 11: only 10 is a multiple of ten
  EXPECT_EQ(p.prints[0], "[present] n=10 sw overlayActive=false fmt=1111970369");
}

TEST(BackendVideo, LargeFramesConvertInSlicesWithoutSeams) {
  // A 1080p 4:2:0 frame of one colour, converted full size and scaled down: every pixel the same.
  const int w = 1920, h = 1080;
  std::vector<uint8_t> y(size_t(w) * h, 120), u(size_t(w / 2) * (h / 2), 90), v(size_t(w / 2) * (h / 2), 160);
  tppe_sw_frame f{};
  f.width = w;
  f.height = h;
  f.pix_fmt = av_get_pix_fmt("yuv420p");
  f.data[0] = y.data();
  f.data[1] = u.data();
  f.data[2] = v.data();
  f.linesize[0] = w;
  f.linesize[1] = f.linesize[2] = w / 2;
  // The empty size converts at 1920x1080, and the second one also scales down to 640x360.
  for (Size display : {Size{0, 0}, Size{640, 360}}) {
    FakePlatform p;
    p.display = display;
    Backend b(p);
    ASSERT_EQ(b.videoPresent(nullptr, &f, 0, 0), 0);
    ASSERT_EQ(b.videoPresent(nullptr, &f, 0, 0), 0);  // a second frame through the same scaler
    const Frame &out = *p.frames.back();
    EXPECT_EQ(out.width, display.width ? display.width : w);
    const uint8_t *first = px(out, 0, 0);
    int bad = 0;
    for (int yy = 0; yy < out.height; yy++)
      for (int xx = 0; xx < out.width; xx++) {
        // Rounding at the scaled frame's edges may move a channel by one step; a seam or a
        // slice left unwritten moves it far more.
        const uint8_t *q = px(out, xx, yy);
        bool diff = false;
        // This pixel and the first one may each be a step off in opposite directions, so a
        // difference of 2 still passes. Alpha is compared as well.
        for (int k = 0; k < 4; k++) diff = diff || std::abs(int(q[k]) - int(first[k])) > 2;
        // Only the first bad pixel is described, as a broken slice could otherwise report a
        // failure for each of up to 1920 * 1080 = 2073600 pixels.
        if (diff && bad == 0)
          ADD_FAILURE() << "first difference at " << xx << "," << yy << ": " << int(q[0]) << " " << int(q[1]) << " "
                        << int(q[2]) << " vs " << int(first[0]) << " " << int(first[1]) << " " << int(first[2]);
        bad += diff;
      }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(first[3], 255);
  }
}
