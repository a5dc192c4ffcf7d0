/*
 * Checks how HDR descriptions are built, named and serialised. Raw engine structs and JSON text
 * are both turned into an HdrConfig, whose label, binary records and attachments are compared with
 * hand-computed values. One test also passes the struct through a Backend on a fake platform,
 * which keeps the latest config until its state is reset and logs it only when it changes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "backend.h"
#include "fake_platform.h"
#include "hdr.h"
#include "tpjson.h"

using namespace tpbk;

TEST(BackendHdr, Labels) {
  // A positive profile outranks the transfer, so sdr with profile 5 is still Dolby Vision; 0 and
  // -1 both fall back to the transfer's name.
  struct Case {
    HdrConfig::Transfer t;
    int profile, compat;
    const char *want;
  } cases[] = {
      {HdrConfig::Transfer::pq, 0, 0, "HDR10"},     {HdrConfig::Transfer::hlg, 0, 0, "HLG"},
      {HdrConfig::Transfer::sdr, 0, 0, "SDR"},      {HdrConfig::Transfer::sdr, 5, 0, "Dolby Vision 5.0"},
      {HdrConfig::Transfer::pq, 8, 1, "Dolby Vision 8.1"}, {HdrConfig::Transfer::pq, -1, 0, "HDR10"},
  };
  for (const Case &c : cases) {
    HdrConfig h;
    h.transfer = c.t;
    h.doviProfile = c.profile;
    h.doviBlCompat = c.compat;
    EXPECT_EQ(h.label(), c.want);
  }
  EXPECT_FALSE(HdrConfig::transferFromRaw(3));
  EXPECT_EQ(HdrConfig::transferFromRaw(2), HdrConfig::Transfer::hlg);
}

TEST(BackendHdr, Records) {
  HdrConfig h;
  h.hasMastering = true;
  h.primariesXY = {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450};
  h.maxLuminance = 1000;
  h.minLuminance = 0.005f;
  // Big-endian: eight 16-bit coordinates in input order (35400 is 0x8A48), then maximum and
  // minimum luminance as 32-bit counts of 0.0001, so 1000 becomes 10000000 (0x00989680) and 0.005
  // becomes 50 (0x32).
  const std::vector<uint8_t> want = {0x8A, 0x48, 0x39, 0x08, 0x21, 0x34, 0x9B, 0xAA, 0x19, 0x96, 0x08, 0xFC,
                                     0x3D, 0x13, 0x40, 0x42, 0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x00, 0x32};
  EXPECT_EQ(h.masteringRecord(), want);
  // Values out of range saturate instead of wrapping: 70000 exceeds 16 bits, -5 becomes 0, and
  // 500000 * 10000 exceeds 32 bits.
  h.primariesXY[0] = 70000;
  h.primariesXY[1] = -5;
  h.maxLuminance = 500000;
  auto r = h.masteringRecord();
  EXPECT_EQ(r[0], 0xFF);
  EXPECT_EQ(r[1], 0xFF);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 20), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

  h.maxCLL = 1000;
  h.maxFALL = 400;
  EXPECT_EQ(h.contentLightRecord(), (std::array<uint8_t, 4>{0x03, 0xE8, 0x01, 0x90}));
  h.maxCLL = 70000;
  EXPECT_EQ(h.contentLightRecord()[0], 0xFF);
  EXPECT_EQ(h.contentLightRecord()[1], 0xFF);

  HdrConfig sdr;
  auto a = sdr.attachments();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].text, kTransfer709);
  // A flag without its values, or a value without its flag, adds nothing to the three basic
  // attachments.
  HdrConfig odd;
  odd.hasMastering = true;  // without eight values
  odd.maxCLL = 5;           // without hasCLL
  EXPECT_EQ(odd.attachments().size(), 3u);
  h.hasCLL = true;
  h.primariesXY.resize(8);
  EXPECT_EQ(h.attachments().size(), 5u);
}

TEST(BackendHdr, FromEngineMetaAndLoggedOnChange) {
  tppe_hdr_meta m{};
  m.present = 1;
  m.transfer = 1;
  m.primaries = 9;
  m.matrix = 9;
  // Engine luminances are integers in steps of 0.0001: 50 gives 0.005.
  m.min_lum = 50;
  m.max_lum = 10000000;
  HdrConfig c = HdrConfig::fromMeta(m);
  EXPECT_EQ(c.transfer, HdrConfig::Transfer::pq);
  EXPECT_EQ(c.primaries, kPrimaries2020);
  EXPECT_EQ(c.matrix, kMatrix2020);
  EXPECT_FLOAT_EQ(c.minLuminance, 0.005f);
  EXPECT_FLOAT_EQ(c.maxLuminance, 1000.f);
  EXPECT_TRUE(c.primariesXY.empty());
  m.matrix = 1;
  EXPECT_EQ(HdrConfig::fromMeta(m).matrix, kMatrix709);
  EXPECT_EQ(HdrConfig::fromMeta(m).primaries, kPrimaries2020);
  m.has_mastering = 1;
  // Flattened as x, y pairs, with the white point last.
  m.prim_x[0] = 1, m.prim_y[0] = 2, m.prim_x[1] = 3, m.prim_y[1] = 4, m.prim_x[2] = 5, m.prim_y[2] = 6;
  m.wp_x = 7, m.wp_y = 8;
  EXPECT_EQ(HdrConfig::fromMeta(m).primariesXY, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

  tpbk::test::FakePlatform p;
  Backend b(p);
  EXPECT_EQ(b.videoSetHdr(nullptr), -4);
  // Five equal configs log one line and the SDR one a second; the rejected null logs none.
  for (int i = 0; i < 5; i++) ASSERT_EQ(b.videoSetHdr(&m), 0);
  m.transfer = 0;
  ASSERT_EQ(b.videoSetHdr(&m), 0);
  ASSERT_EQ(p.logs.size(), 2u);
  EXPECT_EQ(p.logs[0], "video_set_hdr HDR10");
  EXPECT_EQ(p.logs[1], "video_set_hdr SDR");
  ASSERT_TRUE(b.hdrConfig());
  EXPECT_FALSE(b.hdrConfig()->isHDR()) << "an SDR summary is kept too";
  b.resetState();
  EXPECT_FALSE(b.hdrConfig());
}

TEST(BackendHdr, FromJson) {
  auto parse = [](const char *text) {
    tpjson::Document d;
    EXPECT_TRUE(d.parse(text)) << text;
    return HdrConfig::fromJson(d.root());
  };
  EXPECT_FALSE(parse(R"({"present":0})"));
  EXPECT_FALSE(parse(R"({"transfer":1})"));
  EXPECT_TRUE(parse(R"({"present":"1"})"));
  EXPECT_TRUE(parse(R"({"present":true})"));
  // An unknown transfer falls back to SDR without rejecting the whole config.
  EXPECT_EQ(parse(R"({"present":1,"transfer":3})")->transfer, HdrConfig::Transfer::sdr);
  // Missing coordinates become eight zeros, and JSON luminance is taken unscaled, even from a
  // string.
  auto m = parse(R"({"present":1,"mastering":{"min_lum":"0.5"}})");
  EXPECT_TRUE(m->hasMastering);
  EXPECT_EQ(m->primariesXY, std::vector<float>(8, 0.f));
  EXPECT_FLOAT_EQ(m->minLuminance, 0.5f);
  EXPECT_FALSE(parse(R"({"present":1,"range":2})")->fullRange);
  EXPECT_TRUE(parse(R"({"present":1,"range":1})")->fullRange);
  // The profile 8.7 is truncated to 8, and matrix 9 leaves the primaries at their default.
  auto d = parse(R"({"present":1,"matrix":9,"dovi":{"profile":8.7,"bl_compatibility_id":"1"},"cll":{"max_cll":10}})");
  EXPECT_EQ(d->matrix, kMatrix2020);
  EXPECT_EQ(d->primaries, kPrimaries709);
  EXPECT_EQ(d->label(), "Dolby Vision 8.1");
  EXPECT_TRUE(d->hasCLL);
  EXPECT_EQ(d->maxCLL, 10);
}
