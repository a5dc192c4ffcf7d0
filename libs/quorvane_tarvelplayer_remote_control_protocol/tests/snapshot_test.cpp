/*
 * Tests the builder that assembles a message's JSON from single calls. A build begins with a
 * command number, setters and adders then fill state that the library holds, and finish writes the
 * text into the caller's buffer without closing the build, so more can be added and finish called
 * again. Several tests decode the finished text to check that what is built can also be read back.
 */
#include <string>
#include <vector>

#include "support.h"

namespace {

class TprcSnapshot : public Tprc {};

std::string finish() {
  // 2 MiB, enough for the text of more than 1 MiB that the size estimate test produces.
  std::vector<char> buf(1 << 21);
  size_t len = 0;
  EXPECT_EQ(tprc_build_finish(buf.data(), buf.size(), &len), 0);
  return std::string(buf.data(), len);
}

TEST_F(TprcSnapshot, ClosedBuilder) {
  EXPECT_EQ(tprc_build_set_i64("State", 1), 1);
  EXPECT_EQ(tprc_build_size_estimate(), 0u);
  // A refused command number leaves the builder closed, so the setter after it fails as well.
  EXPECT_EQ(tprc_build_begin(41), 1);
  EXPECT_EQ(tprc_build_set_i64("State", 1), 1);
  EXPECT_STREQ(tprc_last_error(), "ERR_INVALID_ARG");
  char buf[64];
  size_t len;
  EXPECT_EQ(tprc_build_finish(buf, sizeof buf, &len), 1);
  ASSERT_EQ(tprc_build_begin(0), 0);
  EXPECT_EQ(tprc_build_set_i64(nullptr, 1), 1);
}

TEST_F(TprcSnapshot, OrderAndEscaping) {
  ASSERT_EQ(tprc_build_begin(18), 0);
  EXPECT_EQ(tprc_build_set_i64("State", 2), 0);
  EXPECT_EQ(tprc_build_set_bool("IsMuted", 1), 0);
  EXPECT_EQ(tprc_build_set_str("Uri", "/m/a \"b\"\\c\n\x01\x7f"), 0);
  // Out-of-order calls: the members still come in the fixed order.
  EXPECT_EQ(tprc_build_set_subtitle_track("sub", 4), 0);
  EXPECT_EQ(tprc_build_set_audio_track("aud", 3), 0);
  EXPECT_EQ(tprc_build_set_decode_status(1, 0, 1), 0);
  EXPECT_EQ(tprc_build_add_effect_status(7, 1), 0);
  EXPECT_EQ(tprc_build_add_subtitle_track("s1", 1), 0);
  EXPECT_EQ(tprc_build_add_audio_track("a1", 0), 0);
  EXPECT_EQ(tprc_build_add_folder("f\"1", 1), 0);
  EXPECT_EQ(tprc_build_add_recents_item(R"({"Uri":"r"})"), 0);
  EXPECT_EQ(tprc_build_add_playlist_item(R"({"Name":"p"})"), 0);
  // 5400000 ms is 1 h 30 min, written as days.hours:minutes:seconds with seven decimals. The null
  // text is left out of the output.
  EXPECT_EQ(tprc_build_set_progress(5400000, 0, "0:00", nullptr), 0);
  EXPECT_EQ(tprc_build_set_item_json(R"({"Uri":"i"})"), 0);
  EXPECT_EQ(tprc_build_set_i64("Volume", 5), 0);
  // Entries are matched by kind as well as name, so the number and the string called Volume both
  // appear.
  EXPECT_EQ(tprc_build_set_str("Volume", "loud"), 0);
  std::string s = finish();
  EXPECT_EQ(s,
            R"({"Command":18,"State":2,"IsMuted":true,"Uri":"/m/a \"b\"\\c\n\u0001)"
            "\x7f"
            R"(","Item":{"Uri":"i"},"Volume":5,"Volume":"loud",)"
            R"("Progress":{"Duration":"0.01:30:00.0000000","Current":"0.00:00:00.0000000","CurrentTime":"0:00"},)"
            R"("PlayList":[{"Name":"p"}],"Recents":[{"Uri":"r"}],"Folders":[{"Name":"f\"1","HasSubFolder":true}],)"
            R"("AudioTracks":[{"DisplayName":"a1","Index":0}],"SubtitleTracks":[{"DisplayName":"s1","Index":1}],)"
            R"("EffectStatus":[{"Effect":7,"IsOn":true}],)"
            R"("DecodeStatus":{"ForceDecodeVideoForFile":true,"ForceDecodeAudioForFile":false,"SystemDecodeForFile":true},)"
            R"("AudioTrack":{"DisplayName":"aud","Index":3},"SubtitleTrack":{"DisplayName":"sub","Index":4}})");

  // What one side builds the other reads back.
  uint8_t dgram[4096];
  size_t len = 0;
  ASSERT_EQ(tprc_encode(s.c_str(), dgram, sizeof dgram, &len), 0);
  EXPECT_LE(len, tprc_build_size_estimate());
  ASSERT_EQ(tprc_decode(dgram, len), 0);
  EXPECT_EQ(tprc_command(), 18);
  EXPECT_EQ(tprc_state(), 2);
  EXPECT_EQ(tprc_is_muted(), 1);
  EXPECT_STREQ(tprc_uri(), "/m/a \"b\"\\c\n\x01\x7f");
  EXPECT_EQ(tprc_progress_duration_ms(), 5400000);
  EXPECT_STREQ(tprc_folder_name(0), "f\"1");
  EXPECT_EQ(tprc_subtitle_track_index(0), 1);
  EXPECT_STREQ(tprc_audio_track_field("DisplayName"), "aud");
}

TEST_F(TprcSnapshot, ProgressSpansReadBack) {
  // Covers fractions, a negative value, zero and spans over a day: 183845000 ms is 2 days 3:04:05.
  // Passing -v as well tests both signs of each value.
  for (int64_t v : {int64_t(90500), int64_t(-1250), int64_t(0), int64_t(183845000), int64_t(86400000 * 3 + 1)}) {
    ASSERT_EQ(tprc_build_begin(20), 0);
    ASSERT_EQ(tprc_build_set_progress(v, -v, nullptr, nullptr), 0);
    std::string s = finish();
    ASSERT_EQ(decode(s), 0) << s;
    EXPECT_EQ(tprc_progress_duration_ms(), v);
    EXPECT_EQ(tprc_progress_current_ms(), -v);
  }
  ASSERT_EQ(tprc_build_begin(20), 0);
  tprc_build_set_progress(90500, -1250, nullptr, nullptr);
  EXPECT_EQ(finish(),
            R"({"Command":20,"Progress":{"Duration":"0.00:01:30.5000000","Current":"-0.00:00:01.2500000"}})");
}

TEST_F(TprcSnapshot, SlotsAndRemoval) {
  ASSERT_EQ(tprc_build_begin(1), 0);
  // Strings, numbers and booleans take turns, which shows that the 64 slots are shared by the
  // three kinds.
  for (int i = 0; i < 64; ++i) {
    std::string n = "f" + std::to_string(i);
    int rc = i % 3 == 0 ? tprc_build_set_str(n.c_str(), "v") : i % 3 == 1 ? tprc_build_set_i64(n.c_str(), i)
                                                                          : tprc_build_set_bool(n.c_str(), 1);
    ASSERT_EQ(rc, 0);
  }
  EXPECT_EQ(tprc_build_set_str("x", "v"), 1);
  EXPECT_EQ(tprc_build_set_i64("x", 1), 1);
  EXPECT_EQ(tprc_build_set_bool("x", 1), 1);
  EXPECT_EQ(tprc_build_set_i64("f1", 99), 0);  // same kind and name: updated in place
  EXPECT_EQ(tprc_build_set_str("nothing", nullptr), 0);
  // A null string removes the entry and frees its slot, the first one. The new x takes that slot
  // and so comes before f1 in the output.
  EXPECT_EQ(tprc_build_set_str("f0", nullptr), 0);
  EXPECT_EQ(tprc_build_set_bool("x", 0), 0);
  std::string s = finish();
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(s.rfind(R"({"Command":1,"x":false,"f1":99,"f2":true,"f3":"v")", 0), 0u) << s;
  // Begin clears everything.
  ASSERT_EQ(tprc_build_begin(2), 0);
  EXPECT_EQ(finish(), R"({"Command":2})");
}

TEST_F(TprcSnapshot, PlaylistRewrite) {
  ASSERT_EQ(tprc_build_begin(11), 0);
  // Playlist items are parsed and written anew: Plot disappears from IMDb and 1.50 turns into 1.5.
  EXPECT_EQ(tprc_build_add_playlist_item(
                R"({"Name":"n","IMDb":{"Title":"T","Plot":"long","Year":"2001","Ratings":[{"S":"x"}]},"N":1.50})"),
            0);
  EXPECT_EQ(tprc_build_add_playlist_item("{ }"), 0);
  EXPECT_EQ(tprc_build_add_playlist_item("[1]"), 4);
  EXPECT_STREQ(tprc_last_error(), "ERR_JSON");
  EXPECT_EQ(tprc_build_add_playlist_item("{bad"), 4);
  // An item of 4108 characters is refused rather than cut. None of the refused items leaves a
  // trace in the output.
  EXPECT_EQ(tprc_build_add_playlist_item(("{\"a\":\"" + std::string(4100, 'x') + "\"}").c_str()), 4);
  EXPECT_EQ(tprc_build_add_playlist_item(nullptr), 1);
  EXPECT_EQ(finish(),
            R"({"Command":11,"PlayList":[{"Name":"n","IMDb":{"Title":"T","Year":"2001","Ratings":[{"S":"x"}]},"N":1.5},{}]})");
}

TEST_F(TprcSnapshot, RecentsWithoutPlaylist) {
  ASSERT_EQ(tprc_build_begin(14), 0);
  EXPECT_EQ(tprc_build_add_recents_item(R"({"Uri":"a"})"), 0);
  std::string s = finish();
  EXPECT_NE(s.find("\"Recents\":"), std::string::npos);
  // A list without items is left out, not written as an empty array.
  EXPECT_EQ(s.find("\"PlayList\""), std::string::npos);
}

TEST_F(TprcSnapshot, Limits) {
  ASSERT_EQ(tprc_build_begin(3), 0);
  std::string s = finish();
  std::vector<char> buf(s.size() + 1);
  size_t len = 0;
  // The buffer needs one byte more than the text, for the terminator, which len does not count.
  EXPECT_EQ(tprc_build_finish(buf.data(), s.size(), &len), 1);
  EXPECT_EQ(tprc_build_finish(buf.data(), s.size() + 1, &len), 0);
  EXPECT_EQ(len, s.size());
  EXPECT_EQ(tprc_build_finish(nullptr, 10, &len), 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(tprc_build_add_audio_track("t", i), 0);
  EXPECT_EQ(tprc_build_add_audio_track("t", 256), 1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(tprc_build_add_effect_status(i, 0), 0);
  EXPECT_EQ(tprc_build_add_effect_status(64, 0), 1);
  // Recents and playlist items draw on one limit: after 1024 recents, a playlist item is refused
  // too.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(tprc_build_add_recents_item("{}"), 0);
  EXPECT_EQ(tprc_build_add_playlist_item("{}"), 1);
  // Long names and values are cut.
  ASSERT_EQ(tprc_build_begin(3), 0);
  tprc_build_add_folder(std::string(300, 'n').c_str(), 0);
  tprc_build_set_str("v", std::string(5000, 'v').c_str());
  ASSERT_EQ(decode(finish()), 0);
  EXPECT_EQ(std::string(tprc_folder_name(0)).size(), 159u);
  // Each newline takes two characters once escaped, so the cut value grows again on output and
  // must still give valid JSON.
  ASSERT_EQ(tprc_build_set_str("v", std::string(5000, '\n').c_str()), 0);
  ASSERT_EQ(decode(finish()), 0);
}

TEST_F(TprcSnapshot, SizeEstimate) {
  // max(128 + 1.1 n, 128 + n + 5 (n / 31744 + 1)) + 32, the bound of the original codec.
  ASSERT_EQ(tprc_build_begin(5), 0);
  size_t n = finish().size();  // {"Command":5}
  ASSERT_EQ(n, 13u);
  // For 13 bytes the second term wins: 128 + 13 + 5 = 146 against 128 + 14 = 142.
  EXPECT_EQ(tprc_build_size_estimate(), 128 + 13 + 5 + 32u);
  std::string big(200000, 'a');
  tprc_build_set_str("b", big.c_str());  // cut to 4095
  // Recents items are not parsed as playlist items are: this text is no JSON and serves only to
  // add bulk.
  tprc_build_add_recents_item(big.c_str());
  for (int i = 0; i < 100; ++i) tprc_build_add_recents_item(big.c_str());
  n = finish().size();
  // At this size the 10 percent margin far exceeds 5 bytes per block, so the first term wins.
  EXPECT_EQ(tprc_build_size_estimate(), 128 + (n * 110) / 100 + 32);
  for (int i = 0; i < 200; ++i) tprc_build_add_recents_item(big.c_str());
  EXPECT_GT(finish().size(), 1048576u);
  // Once the text is longer than 1048576 bytes, the estimate is 0, as it is with no open build.
  EXPECT_EQ(tprc_build_size_estimate(), 0u);
}

}  // namespace
