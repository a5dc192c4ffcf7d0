// Compressed audio through the test backend as IEC 61937 bursts, and the PCM fallbacks.
#include "helpers.h"

#include "tpjson.h"

namespace {

// Encodes a short tone with FFmpeg, plays it to the end through the test backend and reads the
// engine's status JSON and the backend's log to see whether the audio went out as coded bursts or
// as PCM. The playback tests go through one helper that opens, plays and snapshots both texts, and
// two small JSON readers pick single members out of them. The write-failure test drives the
// context by hand so that it can put a bad packet into the queue. The name matching and the
// per-codec transport settings are checked without any media file.
std::string make_coded_audio(const tt::TempDir &dir, const std::string &codec, int rate) {
  std::string out = dir.file(codec + ".mkv");
  std::string log;
  EXPECT_EQ(tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                        std::to_string(rate) + ":duration=1 -ac 2 -c:a " + codec + " '" + out + "' 2>&1",
                    &log),
            0)
      << log;
  return out;
}

// Runs a whole playback in the constructor and leaves the context open, so a test can seek and
// play again. A constructor cannot use ASSERT macros, so after a failed open c stays null and the
// caller has to check it before using the rest.
struct Played {
  tppe_ctx *c = nullptr;
  std::string log;
  std::string status;
  Played(const std::string &path, const std::string &opts, const std::string &fake) {
    c = tppe_open_path(path.c_str(), opts.c_str());
    EXPECT_NE(c, nullptr) << tppe_last_open_error();
    if (!c) return;
    EXPECT_EQ(tppe_install_fake_backend(c, fake.c_str()), 0);
    EXPECT_EQ(tppe_play(c), 0);
    EXPECT_EQ(tt::play_to_end(c), 2);
    // Both texts are copied here, so they keep the state of the first playback even if the test
    // plays the context again.
    status = tppe_status_json(c);
    log = tppe_fake_log_json(c);
  }
  ~Played() { tppe_close(c); }
};

// A null obj reads key from the root object instead of from a nested one.
int64_t member(const std::string &json, const char *obj, const char *key) {
  tpjson::Document d;
  EXPECT_TRUE(d.parse(std::string_view(json))) << json;
  tpjson::Value v = obj ? d.root().get(obj).get(key) : d.root().get(key);
  return v.get_sint();
}

std::string member_str(const std::string &json, const char *obj, const char *key) {
  tpjson::Document d;
  EXPECT_TRUE(d.parse(std::string_view(json))) << json;
  tpjson::Value v = obj ? d.root().get(obj).get(key) : d.root().get(key);
  // Returned as a copy because the parsed document ends with this function.
  return std::string(v.get_str());
}

}  // namespace

TEST(EngineSpdif, WantedNamesAndFormats) {
  tppe_cfg cfg;
  tppe_cfg_defaults(&cfg);
  // The space after the comma is deliberate: "dts" must still match.
  std::snprintf(cfg.passthrough, sizeof cfg.passthrough, "ac3, dts");
  EXPECT_EQ(tppe_pt_wanted(&cfg, "ac3"), 1);
  EXPECT_EQ(tppe_pt_wanted(&cfg, "dts"), 1);
  // Names match whole: "ac3" in the list does not let "eac3" through.
  EXPECT_EQ(tppe_pt_wanted(&cfg, "eac3"), 0);
  EXPECT_EQ(tppe_pt_wanted(&cfg, ""), 0);
  EXPECT_EQ(tppe_pt_wanted(nullptr, "ac3"), 0);
  std::snprintf(cfg.passthrough, sizeof cfg.passthrough, "all");
  for (const char *n : {"ac3", "dts", "eac3", "truehd"}) EXPECT_EQ(tppe_pt_wanted(&cfg, n), 1) << n;
  // Matching is case-sensitive.
  std::snprintf(cfg.passthrough, sizeof cfg.passthrough, "AC3");
  EXPECT_EQ(tppe_pt_wanted(&cfg, "ac3"), 0);
  // Only the first 63 characters count.
  std::string longopt(62, 'x');
  // The 62 filler characters and the comma use up the first 63, so "ac3" begins at the 64th and
  // must not be found.
  longopt += ",ac3";
  std::snprintf(cfg.passthrough, sizeof cfg.passthrough, "%s", longopt.c_str());
  EXPECT_EQ(tppe_pt_wanted(&cfg, "ac3"), 0);
  AVCodecParameters *p = avcodec_parameters_alloc();
  p->codec_id = AV_CODEC_ID_EAC3;
  EXPECT_STREQ(tppe_pt_format_for(p), "eac3");
  p->codec_id = AV_CODEC_ID_AAC;
  EXPECT_EQ(tppe_pt_format_for(p), nullptr);
  avcodec_parameters_free(&p);
}

TEST(EngineSpdif, Ac3AndEac3BurstsWithPreamblesAndRates) {
  tt::TempDir dir;
  struct Case {
    const char *codec;
    int rate;
    // AC-3 travels at its own sample rate, E-AC-3 at four times it: 48000 x 4 = 192000.
    int transport;
  } cases[] = {{"ac3", 44100, 44100}, {"eac3", 48000, 192000}};
  for (const Case &k : cases) {
    Played p(make_coded_audio(dir, k.codec, k.rate), "{\"passthrough\":\"ac3,eac3\"}", "{\"spdif\":\"all\"}");
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(member_str(p.log, "audio", "spdif"), k.codec) << p.log;
    EXPECT_EQ(member(p.log, "audio", "transport_rate"), k.transport);
    EXPECT_EQ(member(p.log, "audio", "transport_channels"), 2);
    EXPECT_GT(member(p.log, "audio", "preamble_ok"), 0) << p.log;
    EXPECT_EQ(member(p.log, "audio", "preamble_bad"), 0) << p.log;
    EXPECT_EQ(member(p.log, "audio", "pcm_configures"), 0) << p.log;
    EXPECT_EQ(member_str(p.status, nullptr, "audio_out"), std::string("bitstream:") + k.codec) << p.status;
    EXPECT_EQ(member(p.status, "audio_transport", "rate"), k.transport);
    EXPECT_EQ(member(p.status, "audio_transport", "channels"), 2);
    // The engine's own counters must agree with what the backend received, in bursts and in bytes.
    EXPECT_EQ(member(p.status, "audio_transport", "bursts"), member(p.log, "audio", "bursts"));
    EXPECT_EQ(member(p.status, "audio_transport", "bytes"), member(p.log, "audio", "burst_bytes"));
    // A seek reopens the muxer: bursts go on, each with its preamble.
    ASSERT_EQ(tppe_seek(p.c, 0, 0), 0);
    ASSERT_EQ(tppe_play(p.c), 0);
    ASSERT_EQ(tt::play_to_end(p.c), 2);
    std::string again = tppe_fake_log_json(p.c);
    EXPECT_EQ(member_str(again, "audio", "spdif"), k.codec) << again;
    // p.log still holds the counts from before the seek, and the backend's count runs on across
    // it, so the second playback must raise the total.
    EXPECT_GT(member(again, "audio", "bursts"), member(p.log, "audio", "bursts"));
    EXPECT_EQ(member(again, "audio", "preamble_bad"), 0) << again;
  }
}

TEST(EngineSpdif, RefusalsLeavePcm) {
  tt::TempDir dir;
  std::string ac3 = make_coded_audio(dir, "ac3", 48000);
  struct Case {
    const char *opts;
    const char *fake;
  } cases[] = {
      {"{\"passthrough\":\"ac3\"}", "{}"},                        // the backend refuses
      {"{\"passthrough\":\"ac3\"}", "{\"spdif\":\"ac3\",\"abi\":1}"},  // no configure_ex
      {"{}", "{\"spdif\":\"ac3\"}"},                              // not wanted
  };
  // Each case takes away one condition for passthrough; playback must still reach the end, as PCM.
  for (const Case &k : cases) {
    Played p(ac3, k.opts, k.fake);
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(member_str(p.status, nullptr, "audio_out"), "pcm") << k.fake;
    EXPECT_EQ(member_str(p.log, "audio", "spdif"), "");
    EXPECT_GT(member(p.log, "audio", "pcm_configures"), 0) << p.log;
    // A refusal is a normal outcome, so it must not leave an error text behind.
    EXPECT_STREQ(tppe_last_error(p.c), "") << k.fake;
  }
}

TEST(EngineSpdif, WriteFailureFallsBackOnceForGood) {
  tt::TempDir dir;
  tppe_ctx *c = tppe_open_path(make_coded_audio(dir, "ac3", 48000).c_str(), "{\"passthrough\":\"ac3\"}");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, "{\"spdif\":\"ac3\"}"), 0);
  tppe_slot *a = tppe::slot_at(c, tppe_selected(c, 1));
  ASSERT_NE(a, nullptr);
  // Decision 2 stands for bitstream output here; the failed write below turns it into 1, PCM.
  ASSERT_EQ(tppe_pt_decide(c, a), 2);
  // A packet far larger than one AC-3 burst period cannot be muxed.
  AVPacket *big = av_packet_alloc();
  ASSERT_EQ(av_new_packet(big, 20000), 0);
  std::memset(big->data, 0, 20000);
  // 0x0B77 is the AC-3 sync word, so the packet starts like a real frame. One AC-3 burst period is
  // 1536 samples x 4 bytes = 6144 bytes, far below 20000.
  big->data[0] = 0x0B;
  big->data[1] = 0x77;
  big->pts = 0;
  // Emptied first, so that the oversized packet is the one the pump takes.
  tppe_q_clear(&a->q);
  ASSERT_EQ(tppe_q_push(&a->q, big), 0);
  av_packet_free(&big);
  // The pump absorbs the failure and returns 0; it shows only in the decision and the error text.
  EXPECT_EQ(tppe_pt_pump(c, a), 0);
  EXPECT_EQ(a->pt.decision, 1);
  EXPECT_NE(std::string(tppe_last_error(c)).find("falling back to PCM"), std::string::npos) << tppe_last_error(c);
  // A seek and a full playback must not bring passthrough back.
  ASSERT_EQ(tppe_seek(c, 0, 0), 0);
  ASSERT_EQ(tppe_play(c), 0);
  ASSERT_EQ(tt::play_to_end(c), 2);
  EXPECT_EQ(a->pt.decision, 1);
  std::string status = tppe_status_json(c);
  EXPECT_EQ(member_str(status, nullptr, "audio_out"), "pcm");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(std::string_view(status)));
  int fallbacks = 0;
  // Counts the entries with reason 3 over the failed pump and the replay together; a second
  // attempt at passthrough that failed would add another.
  for (tpjson::Value e : d.root().get("fallbacks").elements())
    if (e.get("reason").get_sint() == 3) fallbacks++;
  EXPECT_EQ(fallbacks, 1) << status;
  tppe_close(c);
}

TEST(EngineSpdif, TransportRateAndChannelsPerCodec) {
  struct Case {
    AVCodecID id;
    int rate;
    const char *want;
  } cases[] = {
      {AV_CODEC_ID_TRUEHD, 48000, "audio_configure_ex 192000 8 1"},
      {AV_CODEC_ID_EAC3, 0, "audio_configure_ex 192000 2 1"},
      {AV_CODEC_ID_DTS, 48000, "audio_configure_ex 48000 2 1"},
  };
  // The stream is built by hand with two channels, so the 8 expected for TrueHD must come from the
  // codec, not from the layout. The E-AC-3 case has no sample rate and still expects 192000, which
  // is 48000 x 4.
  for (const Case &k : cases) {
    tppe_ctx *c = tt::bare_context();
    std::snprintf(c->cfg.passthrough, sizeof c->cfg.passthrough, "all");
    ASSERT_EQ(tppe_install_fake_backend(c, "{\"spdif\":\"all\"}"), 0);
    AVFormatContext *fc = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = k.id;
    st->codecpar->sample_rate = k.rate;
    av_channel_layout_default(&st->codecpar->ch_layout, 2);
    st->time_base = AVRational{1, 1000};
    tppe_slot *s = &c->slots[0];
    s->kind = TPPE_KIND_AUDIO;
    s->st = st;
    // The return value is not checked; the configure call in the backend's log is the evidence.
    tppe_pt_decide(c, s);
    EXPECT_NE(std::string(tppe_fake_audio_log(tppe_fake_for(c))).find(k.want), std::string::npos)
        << tppe_fake_audio_log(tppe_fake_for(c));
    tppe_pt_close(s);
    // The stream belongs to fc, so the slot lets go of it before fc is freed; otherwise tppe_close
    // would find a dangling pointer in the slot.
    s->st = nullptr;
    avformat_free_context(fc);
    tppe_close(c);
  }
}
