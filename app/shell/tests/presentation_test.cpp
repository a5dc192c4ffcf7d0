/*
 * Checks how a video presentation (stretch mode, rotation, flips) becomes layer bounds, a centre
 * position and a 2×2 transform for a given host rectangle. The bounds are the size before the
 * transform is applied, so a quarter turn swaps the sides of the host before the stretch is worked
 * out. Separate tests cover the matrices and the labels and stored names of the settings.
 */
#include <gtest/gtest.h>

#include "presentation.h"

using namespace tpshell;
using S = VideoPresentation::Stretch;

TEST(Presentation, Geometry) {
  struct Case {
    const char *what;
    S stretch;
    int64_t rotation;
    Rect2 host;
    // The size of the video itself, which matters here for `none`. While it is still 0 by 0, that
    // mode uses the host size instead.
    double vw, vh;
    // Expected size before rotation: for a quarter turn in a 1280 by 720 host it is 720 by 1280,
    // which covers the host once turned.
    double w, h;
  } cases[] = {
      {"default", S::uniform, 0, {0, 0, 1280, 720}, 0, 0, 1280, 720},
      {"quarter turn", S::uniform, 90, {0, 0, 1280, 720}, 0, 0, 720, 1280},
      {"negative quarter", S::fill, -90, {0, 0, 1280, 720}, 0, 0, 720, 1280},
      {"half turn", S::uniformToFill, 180, {0, 0, 1280, 720}, 0, 0, 1280, 720},
      {"none, known size", S::none, 0, {0, 0, 1280, 720}, 1920, 1080, 1920, 1080},
      {"none, turned", S::none, 90, {0, 0, 1280, 720}, 1920, 1080, 1920, 1080},
      {"none, before the first frame", S::none, 0, {0, 0, 1280, 720}, 0, 0, 1280, 720},
      {"16:9 square", S::aspect16x9, 0, {0, 0, 1000, 1000}, 0, 0, 1000, 562.5},
      {"16:9 wide", S::aspect16x9, 0, {0, 0, 2000, 500}, 0, 0, 2000.0 * 0 + 500 * 16.0 / 9.0, 500},
      {"16:9 turned", S::aspect16x9, 90, {0, 0, 1000, 500}, 0, 0, 500, 281.25},
      {"4:3", S::aspect4x3, 0, {0, 0, 1600, 900}, 0, 0, 1200, 900},
      {"empty host", S::aspect4x3, 0, {0, 0, 0, 0}, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    VideoPresentation p;
    p.stretch = c.stretch;
    p.rotation = c.rotation;
    // For "16:9 turned" the 1000 by 500 host is first swapped to 500 by 1000. A width of 500 then
    // allows a height of 500 × 9 / 16 = 281.25.
    Geometry g = p.geometry(c.host, c.vw, c.vh);
    EXPECT_DOUBLE_EQ(g.bounds.width, c.w) << c.what;
    EXPECT_DOUBLE_EQ(g.bounds.height, c.h) << c.what;
    // The bounds start at zero; placement is done by the position, which is the middle of the
    // host.
    EXPECT_EQ(g.bounds.x, 0) << c.what;
    EXPECT_DOUBLE_EQ(g.posX, c.host.midX()) << c.what;
    EXPECT_DOUBLE_EQ(g.posY, c.host.midY()) << c.what;
  }
}

TEST(Presentation, TransformMatrices) {
  struct Case {
    int64_t rotation;
    bool fx, fy;
    // Listed as m11, m12, m21, m22. A half turn is {-1, 0, 0, -1}, and flipping horizontally
    // negates the first pair, giving {1, 0, 0, -1}. The vertical flip negates the second pair.
    Transform2 m;
  } cases[] = {
      {0, false, false, {1, 0, 0, 1}},  {180, true, false, {1, 0, 0, -1}}, {90, false, false, {0, -1, 1, 0}},
      {0, true, true, {-1, 0, 0, -1}},  {270, false, true, {0, 1, 1, 0}},
  };
  for (const auto &c : cases) {
    VideoPresentation p;
    p.rotation = c.rotation, p.flipX = c.fx, p.flipY = c.fy;
    Transform2 t = p.geometry({0, 0, 100, 100}, 0, 0).transform;
    // Sines and cosines of quarter turns are not exact in floating point, so a tiny remainder in
    // place of 0 is allowed.
    EXPECT_NEAR(t.m11, c.m.m11, 1e-12) << c.rotation;
    EXPECT_NEAR(t.m12, c.m.m12, 1e-12) << c.rotation;
    EXPECT_NEAR(t.m21, c.m.m21, 1e-12) << c.rotation;
    EXPECT_NEAR(t.m22, c.m.m22, 1e-12) << c.rotation;
  }
  VideoPresentation d;
  EXPECT_TRUE(d.geometry({0, 0, 1280, 720}, 0, 0).transform.isIdentity());
  EXPECT_EQ(d.gravity(), VideoPresentation::Gravity::resizeAspect);
}

TEST(Presentation, LabelsAndRawValues) {
  VideoPresentation p;
  EXPECT_EQ(p.transformLabel(), "none");
  p.rotation = 90;
  EXPECT_EQ(p.transformLabel(), "90°");
  p.rotation = 270, p.flipX = true, p.flipY = true;
  EXPECT_EQ(p.transformLabel(), "270° · flip H · flip V");
  // Stored names are matched with their exact case: "uniform" fails where "UniformToFill"
  // succeeds.
  EXPECT_FALSE(VideoPresentation::stretchFromRaw("uniform"));
  EXPECT_FALSE(VideoPresentation::stretchFromRaw(""));
  EXPECT_EQ(VideoPresentation::stretchFromRaw("16:9"), S::aspect16x9);
  EXPECT_EQ(VideoPresentation::stretchFromRaw("UniformToFill"), S::uniformToFill);
  ASSERT_EQ(VideoPresentation::allStretches().size(), 6u);
  // The order of this list is fixed as well, not just its length.
  EXPECT_EQ(VideoPresentation::allStretches()[3], S::none);
  VideoPresentation q = p;
  q.hdrDisabled = true;
  EXPECT_NE(p, q);
}
