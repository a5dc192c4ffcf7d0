// The built-in test backend on its own: configuration, counters, clock, logs.
#include "helpers.h"

namespace {

// Owns the fake that the backend table's ctx points at, so the table's functions may only be
// called while this object lives. It must not be copied: both copies would free the same fake.
struct Table {
  tppe_fake *f;
  tppe_backend t{};
  explicit Table(const char *config) : f(tppe_fake_open(config)) { tppe_fake_backend_init(&t, f); }
  ~Table() { tppe_fake_free(f); }
};

// Asks with nothing but the codec name set; the other parameters stay zero, so the answer can only
// depend on the name.
int32_t probe(const tppe_backend &t, const char *name) {
  tppe_codec_par p{};
  p.codec_name = name;
  return t.hw_probe(t.ctx, &p);
}

// The cases fix how the "hw" list is read: blanks after commas are skipped, "mpeg2" claims
// mpeg2video, and "H264" does not claim h264. A number, text that is not JSON or a null config
// still gives a working fake, one that claims nothing.
TEST(EngineFakeBackend, HardwareClaims) {
  const struct {
    const char *config;
    const char *claimed;
    const char *not_claimed;
  } cases[] = {
      {"{\"hw\":\"h264, hevc\"}", "h264,hevc", "av1,vp9,mpeg2video"},
      {"{\"hw\":\"mpeg2,  vp9\"}", "mpeg2video,vp9", "h264,av1"},
      {"{\"hw\":\"all\"}", "h264,av1,theora", ""},
      {"{\"hw\":\"H264,x\"}", "", "h264"},
      {"{\"hw\":5}", "", "h264"},
      {"not json", "", "h264"},
      {nullptr, "", "h264"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.config ? k.config : "null");
    Table t(k.config);
    ASSERT_NE(t.f, nullptr);
    std::string list = k.claimed;
    // Walks the comma list: for "h264,hevc" p=0 and q=4 give "h264", then p=5 finds no comma, so
    // substr takes the rest and p becomes npos, which ends the loop. The empty check keeps an
    // empty list from probing an empty name.
    for (size_t p = 0; !list.empty() && p != std::string::npos;) {
      size_t q = list.find(',', p);
      EXPECT_EQ(probe(t.t, list.substr(p, q - p).c_str()), 1) << list.substr(p, q - p);
      p = q == std::string::npos ? q : q + 1;
    }
    list = k.not_claimed;
    for (size_t p = 0; !list.empty() && p != std::string::npos;) {
      size_t q = list.find(',', p);
      EXPECT_EQ(probe(t.t, list.substr(p, q - p).c_str()), 0) << list.substr(p, q - p);
      p = q == std::string::npos ? q : q + 1;
    }
    EXPECT_EQ(t.t.hw_probe(t.t.ctx, nullptr), 0);
  }
}

// One fake carries its state through the whole test, so the order of the steps matters.
TEST(EngineFakeBackend, OptionsAndClock) {
  Table t(nullptr);
  EXPECT_EQ(tppe_fake_set_option(t.f, "bogus", "1"), TPPE_E_INVAL);
  EXPECT_EQ(tppe_fake_set_option(t.f, nullptr, "1"), TPPE_E_INVAL);
  EXPECT_EQ(tppe_fake_set_option(nullptr, "hw", "all"), TPPE_E_INVAL);
  EXPECT_EQ(tppe_fake_set_option(t.f, "hw", "h264"), 0);
  EXPECT_EQ(probe(t.t, "h264"), 1);
  // A null value takes the earlier claim back.
  EXPECT_EQ(tppe_fake_set_option(t.f, "hw", nullptr), 0);
  EXPECT_EQ(probe(t.t, "h264"), 0);
  EXPECT_EQ(tppe_fake_set_option(t.f, "hw_fail_codec", "h264"), 0);
  EXPECT_EQ(tppe_fake_set_option(t.f, "hw_fail_frame", "3"), 0);
  EXPECT_EQ(tppe_fake_set_option(t.f, "spdif", "ac3,dts"), 0);

  // -1 means that there is no audio clock yet; it is not a time.
  EXPECT_EQ(t.t.audio_clock_now(t.t.ctx), -1);
  EXPECT_EQ(tppe_fake_set_option(t.f, "clock", "5000000"), 0);
  EXPECT_EQ(tppe_fake_clock(t.f), 5000000);
  EXPECT_EQ(t.t.audio_clock_now(t.t.ctx), 5000000);

  // 48,000 samples from 1 s: the clock reads 2 s.
  float pcm[8] = {};
  const uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(pcm)};
  int32_t ls[1] = {32};
  // The clock counts 10,000,000 units a second. Nothing was configured, and 48,000 samples still
  // count as one second: 10000000 + 10000000. The clock goes by the sample count, not by the 32
  // bytes handed over.
  t.t.audio_write(t.t.ctx, planes, ls, 48000, 10000000);
  EXPECT_EQ(tppe_fake_clock(t.f), 20000000);
  t.t.audio_write(t.t.ctx, planes, ls, 4800, -1);  // no timestamp: the clock grows by the block
  // 4,800 samples are 0.1 s, so 1000000 is added to 20000000.
  EXPECT_EQ(tppe_fake_clock(t.f), 21000000);
  EXPECT_EQ(t.t.audio_flush(t.t.ctx), 0);
  EXPECT_EQ(t.t.audio_clock_now(t.t.ctx), -1);
  // Setting the clock by hand makes it answer again after the flush, with no audio written.
  tppe_fake_set_clock(t.f, 7);
  EXPECT_EQ(t.t.audio_clock_now(t.t.ctx), 7);

  EXPECT_EQ(tppe_fake_presented(nullptr), 0);
  EXPECT_EQ(tppe_fake_clock(nullptr), 0);
  EXPECT_STREQ(tppe_fake_log_json_rec(nullptr), "{}");
  EXPECT_STREQ(tppe_fake_log_json(nullptr), "{}");
}

TEST(EngineFakeBackend, TablesForBothAbis) {
  Table two(nullptr);
  EXPECT_EQ(two.t.abi, 2);
  EXPECT_STREQ(two.t.name, "fake");
  EXPECT_EQ(two.t.ctx, two.f);
  EXPECT_NE(two.t.audio_configure_ex, nullptr);
  EXPECT_NE(two.t.audio_discontinuity, nullptr);
  // These two stay null even in an ABI 2 table, so the abi number alone does not tell whether an
  // entry can be called.
  EXPECT_EQ(two.t.video_present2, nullptr);
  EXPECT_EQ(two.t.hw_submit_packet, nullptr);
  Table one("{\"abi\":1}");
  EXPECT_EQ(one.t.abi, 1);
  EXPECT_EQ(one.t.audio_configure_ex, nullptr);
  EXPECT_EQ(one.t.audio_discontinuity, nullptr);
  // Passes by returning: a null table must be tolerated.
  tppe_fake_backend_init(nullptr, one.f);
}

// The log is compared as a whole string, so a call added anywhere before a comparison changes the
// counters expected there.
TEST(EngineFakeBackend, LogJsonAndAudioConfigurations) {
  Table t("{\"spdif\":\"ac3 dts\"}");
  EXPECT_STREQ(tppe_fake_log_json_rec(t.f),
               "{\"presented\":0,\"audio_writes\":0,\"frames\":[],\"hw\":[],\"subtitles\":[],\"audio\":{\"spdif\":\"\","
               "\"transport_rate\":0,\"transport_channels\":0,\"configure_ex\":0,\"refused\":0,\"pcm_configures\":0,"
               "\"bursts\":0,\"burst_bytes\":0,\"preamble_ok\":0,\"preamble_bad\":0,\"discontinuities\":0}}");
  EXPECT_EQ(t.t.audio_configure(t.t.ctx, 48000, 2, 3, "stereo"), 0);
  EXPECT_EQ(t.t.audio_configure_ex(t.t.ctx, 48000, 2, 3, "stereo", "ac3", nullptr, 0), TPPE_E_ABI);  // not format 1
  // Format 1 is right this time, but eac3 is not in the configured list.
  EXPECT_EQ(t.t.audio_configure_ex(t.t.ctx, 48000, 2, 1, "stereo", "eac3", nullptr, 0), TPPE_E_ABI);
  EXPECT_EQ(t.t.audio_configure_ex(t.t.ctx, 48000, 2, 1, nullptr, "dts", nullptr, 0), 0);
  EXPECT_EQ(t.t.audio_configure_ex(t.t.ctx, 44100, 1, 3, "mono", nullptr, nullptr, 0), 0);
  // Refused calls leave no line. The null layout shows as two spaces before "dts", and the
  // extended call without a codec is logged as a plain audio_configure.
  EXPECT_STREQ(tppe_fake_audio_log(t.f),
               "audio_configure 48000 2 3 stereo\naudio_configure_ex 48000 2 1  dts\naudio_configure 44100 1 3 mono\n");
  // Brings back 48000 Hz and a bitstream codec after the 44100 Hz mono PCM setup; the bursts and
  // the clock below count on it.
  EXPECT_EQ(t.t.audio_configure_ex(t.t.ctx, 48000, 2, 1, "stereo", "ac3", nullptr, 0), 0);

  // A burst with the IEC 61937 preamble and one without, at the transport rate.
  uint8_t burst[16] = {0x72, 0xF8, 0x1F, 0x4E};
  const uint8_t *planes[1] = {burst};
  int32_t ls[1] = {16};
  t.t.audio_write(t.t.ctx, planes, ls, 1536, 0);
  // planes still points at this array, so the next write sees the broken preamble.
  burst[0] = 0;
  t.t.audio_write(t.t.ctx, planes, ls, 1536, -1);
  // Each burst lasts 1536 * 10000000 / 48000 = 320000 units. The second has no timestamp and adds
  // to the first, giving 640000.
  EXPECT_EQ(tppe_fake_clock(t.f), 2 * (1536LL * 10000000 / 48000));
  t.t.audio_discontinuity(t.t.ctx, 5);

  tppe_hw_frame hw{};
  tppe_sw_frame sw{};
  t.t.video_present(t.t.ctx, nullptr, &sw, 400000, 400000);
  t.t.video_present(t.t.ctx, &hw, nullptr, 800000, 400000);
  tppe_hdr_meta meta{};
  meta.transfer = 1;
  t.t.video_set_hdr(t.t.ctx, &meta);
  t.t.video_set_hdr(t.t.ctx, nullptr);
  // The call with null metadata is not counted.
  EXPECT_EQ(tppe_fake_hdr_calls(t.f), 1);

  // FNV-1a over the rows only (the stride padding is skipped).
  uint8_t rgba[2 * 12] = {};
  rgba[0] = 0xFF;
  // Rows are 12 bytes apart but only 2 * 4 = 8 are visible, so index 12 is the first byte of row
  // 1.
  rgba[12] = 0x80;
  rgba[8] = 0x55;  // padding of row 0
  t.t.subtitle_overlay(t.t.ctx, rgba, 2, 2, 12, 10, 20, 3000000, 100);
  uint32_t h = 2166136261u;
  for (int r = 0; r < 2; r++)
    for (int i = 0; i < 8; i++) {
      h ^= rgba[r * 12 + i];
      h *= 16777619u;
    }
  EXPECT_EQ(tppe_fake_sub_overlays(t.f), 1);
  EXPECT_EQ(t.t.subtitle_clear(t.t.ctx), 0);

  // Of five extended configures two were refused. The PCM count of 2 is the plain configure plus
  // the extended one without a codec, and two bursts of 16 bytes make 32.
  EXPECT_STREQ(tppe_fake_log_json_rec(t.f),
               "{\"presented\":2,\"audio_writes\":2,\"frames\":[400000,800000],\"hw\":[0,1],\"subtitles\":[{\"pts\":"
               "3000000,\"w\":2,\"h\":2}],\"audio\":{\"spdif\":\"ac3\",\"transport_rate\":48000,"
               "\"transport_channels\":2,\"configure_ex\":5,\"refused\":2,\"pcm_configures\":2,\"bursts\":2,"
               "\"burst_bytes\":32,\"preamble_ok\":1,\"preamble_bad\":1,\"discontinuities\":1}}");

  tppe_ctx *c = tt::bare_context();
  int32_t frames = -1, dropped = -1, repeated = -1, overlays = -1, w, hh, x, y;
  uint32_t hash;
  // Without a fake installed, these two report a state error, while the frame count below is
  // simply 0.
  EXPECT_EQ(tppe_fake_counters(c, &frames, &dropped, &repeated, &overlays), TPPE_E_STATE);
  EXPECT_EQ(tppe_fake_last_overlay(c, &w, &hh, &x, &y, &hash), TPPE_E_STATE);
  EXPECT_EQ(tppe_fake_video_frames(c), 0);
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  // This is the context's own fake, so its counts start at zero whatever t has recorded.
  const tppe_backend *be = c->backend;
  be->video_present(be->ctx, nullptr, &sw, 0, 1);
  be->audio_write(be->ctx, planes, ls, 10, 0);
  be->subtitle_overlay(be->ctx, rgba, 2, 2, 12, 10, 20, 3000000, 100);
  EXPECT_EQ(tppe_fake_counters(c, &frames, &dropped, &repeated, &overlays), 0);
  EXPECT_EQ(frames, 2);  // presented plus audio writes
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(overlays, 1);
  // Each output pointer may be null.
  EXPECT_EQ(tppe_fake_counters(c, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(tppe_fake_last_overlay(c, &w, &hh, &x, &y, &hash), 0);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(hh, 2);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(hash, h);
  // Counts pictures only, unlike the 2 above, which includes the audio write.
  EXPECT_EQ(tppe_fake_video_frames(c), 1);
  // A second install replaces the record.
  ASSERT_EQ(tppe_install_fake_backend(c, "{\"abi\":1}"), 0);
  // Read through c again, because be was taken before the second install.
  EXPECT_EQ(c->backend->abi, 1);
  EXPECT_EQ(tppe_fake_video_frames(c), 0);
  EXPECT_EQ(tppe_install_fake_backend(nullptr, nullptr), TPPE_E_INVAL);
  tppe_close(c);
}

// Totals alone would not show entries lost while the logs grow, so the end of each list is checked
// too.
TEST(EngineFakeBackend, GrowsFrameAndSubtitleLogs) {
  Table t(nullptr);
  tppe_sw_frame sw{};
  for (int i = 0; i < 600; i++) t.t.video_present(t.t.ctx, nullptr, &sw, i, 1);
  // The null picture is fine at size 0 by 0, as there are no rows to hash.
  for (int i = 0; i < 130; i++) t.t.subtitle_overlay(t.t.ctx, nullptr, 0, 0, 0, 0, 0, i, 1);
  EXPECT_EQ(tppe_fake_presented(t.f), 600);
  EXPECT_EQ(tppe_fake_sub_overlays(t.f), 130);
  std::string log = tppe_fake_log_json_rec(t.f);
  // The closing bracket right after 599 shows that the last frame was kept and nothing follows it.
  EXPECT_NE(log.find(",599],\"hw\""), std::string::npos);
  EXPECT_NE(log.find("{\"pts\":129,\"w\":0,\"h\":0}]"), std::string::npos);
}

}  // namespace
