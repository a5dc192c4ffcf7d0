// The test backend's operations called directly through its table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tpjson.h"
#include "../src/tpctl_internal.h"

namespace {

// Drives the test backend with no server or HTTP in between: SetUp creates a player and fills a
// function table for it, and the tests call the table's entries. Calls go through op(), which
// keeps the reply text in one shared string, and member() reads from that string. A check
// therefore refers to the latest operation run, so the order of calls and checks matters.
class TpctlFake : public ::testing::Test {
 protected:
  void SetUp() override {
    p = tpctl_fake_create();
    tpctl_fake_fill_vtable(p, &t);
  }
  void TearDown() override { tpctl_fake_destroy(p); }
  // Runs one operation; returns its code and keeps the reply text.
  template <typename F>
  int op(F f) {
    // Null and zero at the start let an operation that writes nothing show up as an empty reply,
    // which the test of an empty URL relies on.
    char* r = nullptr;
    size_t l = 0;
    int rc = f(&r, &l);
    // The text is copied by length, because PNG replies hold zero bytes, and before free_buf takes
    // the buffer back.
    reply = r ? std::string(r, l) : std::string();
    if (r) t.free_buf(t.user_data, r);
    return rc;
  }
  // Strings come back without quotes and other values as JSON text, so the number 42.5 compares as
  // "42.5" and the boolean as "false".
  std::string member(const char* key) {
    tpjson::Document d;
    if (!d.parse(reply)) return "<not json>";
    tpjson::Value v = d.root().get(key);
    return v.is_str() ? std::string(v.get_str()) : tpjson::to_string(v);
  }
  // Replaces the stored reply with a fresh state, so later member() calls read that state and not
  // the operation before it.
  std::string state(const char* key) {
    op([&](char** r, size_t* l) { return t.get_state(p, r, l); });
    return member(key);
  }
  FakePlayer* p;
  tpctl_backend t;
  std::string reply;
};

TEST_F(TpctlFake, InitialStateAndLog) {
  // The size is part of the table's binary layout: adding a function pointer changes this number.
  EXPECT_EQ(t.struct_size, 272u);
  EXPECT_EQ(state("playing"), "false");
  EXPECT_EQ(member("position_sec"), "42.5");
  // Times are written with a decimal even when whole, unlike the integer volume.
  EXPECT_EQ(member("duration_sec"), "7200.0");
  EXPECT_EQ(member("volume"), "80");
  EXPECT_EQ(member("active_subtitle"), "0");
  EXPECT_EQ(reply.substr(0, 10), "{\"ok\":true");
  // Fetching the state above has left no log line of its own.
  op([&](char** r, size_t* l) { return t.get_logs(p, 100, r, l); });
  EXPECT_EQ(reply, "{\"ok\":true,\"logs\":[\"fake_player_initialized\"]}");
}

TEST_F(TpctlFake, OpenSeekRateVolume) {
  auto open = [&](const char* url, const char* opts) {
    return op([&](char** r, size_t* l) { return t.open_media(p, url, opts, r, l); });
  };
  EXPECT_EQ(open("file:///demo/sample_4k.mkv", "{\"start_sec\":30}"), 0);
  EXPECT_EQ(member("playing"), "true");
  EXPECT_EQ(member("position_sec"), "30.0");
  // A start time outside the media falls back to 0 and is not clamped: 9000 lies past the 7200
  // second end, yet gives 0.0. Options that are not a JSON object are ignored and the open still
  // succeeds.
  for (const char* o : {"{\"start_sec\":-5}", "{\"start_sec\":9000}", "junk", "[1]"}) {
    EXPECT_EQ(open("file:///x/y", o), 0);
    EXPECT_EQ(member("position_sec"), "0.0") << o;
  }
  // With nothing after the last slash to serve as a title, the whole URL is used.
  EXPECT_EQ(open("http://h/dir/", "{}"), 0);
  EXPECT_EQ(member("title"), "http://h/dir/");
  EXPECT_EQ(open("", "{}"), -1);
  EXPECT_TRUE(reply.empty());

  auto seek = [&](double sec, int acc) { return op([&](char** r, size_t* l) { return t.seek(p, sec, acc, r, l); }); };
  // Seeking clamps to the media's range, so -10 becomes 0 and 99999 becomes 7200.
  seek(-10, 0);
  EXPECT_EQ(member("position_sec"), "0.0");
  seek(99999, 1);
  EXPECT_EQ(member("position_sec"), "7200.0");
  EXPECT_EQ(reply.substr(reply.size() - 17), ",\"accurate\":true}");

  auto rate = [&](double v) { return op([&](char** r, size_t* l) { return t.set_rate(p, v, r, l); }); };
  // Rates outside the range are refused, not clamped, and both ends, 0.25 and 4.0, are accepted.
  EXPECT_EQ(rate(0.2), -1);
  EXPECT_EQ(rate(4.5), -1);
  EXPECT_EQ(rate(4.0), 0);
  EXPECT_EQ(rate(0.25), 0);
  EXPECT_EQ(member("rate"), "0.25");

  auto vol = [&](int v, int m) { return op([&](char** r, size_t* l) { return t.set_volume(p, v, m, r, l); }); };
  // Volume is clamped to 100, and a mute argument of -1 leaves the mute state alone.
  vol(150, -1);
  EXPECT_EQ(member("volume"), "100");
  EXPECT_EQ(member("muted"), "false");
  // A volume of -1 means keep the present one, here 100, and is not clamped to 0; a mute argument
  // of 5 counts as true.
  vol(-1, 5);
  EXPECT_EQ(member("volume"), "100");
  EXPECT_EQ(member("muted"), "true");
}

TEST_F(TpctlFake, TracksChaptersSubtitles) {
  auto sel = [&](const char* k, int i) { return op([&](char** r, size_t* l) { return t.select_track(p, k, i, r, l); }); };
  // For subtitles, -1 is a valid choice that turns them off.
  EXPECT_EQ(sel("subtitle", -1), 0);
  EXPECT_EQ(member("active_subtitle"), "-1");
  // Index 2 is one past the two subtitle tracks present at the start, and kinds are matched with
  // their case.
  for (auto bad : {std::make_pair("subtitle", 2), std::make_pair("audio", 2), std::make_pair("video", 1),
                   std::make_pair("Audio", 0)})
    EXPECT_EQ(sel(bad.first, bad.second), -1) << bad.first << bad.second;
  EXPECT_EQ(sel(nullptr, 0), -1);

  auto load = [&](const char* path) { return op([&](char** r, size_t* l) { return t.sub_load(p, path, r, l); }); };
  // The loaded file takes the next index, 2, and is selected at once, as the track list below
  // shows.
  EXPECT_EQ(load("/subs/a.srt"), 0);
  EXPECT_EQ(reply, "{\"ok\":true,\"track_index\":2,\"path\":\"/subs/a.srt\"}");
  op([&](char** r, size_t* l) { return t.get_tracks(p, r, l); });
  EXPECT_NE(reply.find("{\"index\":2,\"lang\":\"ext\",\"title\":\"External #2\",\"path\":\"/subs/a.srt\",\"selected\":true}"),
            std::string::npos);
  // Thirteen more loads, 3 to 15, bring the list to its 16 tracks.
  for (int i = 3; i < 16; ++i) load("/subs/more.srt");
  EXPECT_EQ(member("track_index"), "15");
  EXPECT_EQ(state("active_subtitle"), "15");
  // Track 3 is chosen first so that a changed selection would show: loading into the full list
  // returns 0 and reports index 15, but the selection stays at 3.
  EXPECT_EQ(sel("subtitle", 3), 0);
  EXPECT_EQ(load("/subs/overflow.srt"), 0);
  EXPECT_EQ(member("track_index"), "15");
  EXPECT_EQ(state("active_subtitle"), "3");
  EXPECT_EQ(load(""), -1);

  auto jump = [&](int i) { return op([&](char** r, size_t* l) { return t.jump_chapter(p, i, r, l); }); };
  EXPECT_EQ(jump(2), 0);
  EXPECT_EQ(member("position_sec"), "5400.0");
  EXPECT_EQ(member("current_chapter"), "2");
  // Valid chapters are 0 to 2, and -1 has no special meaning here. The refused jumps leave chapter
  // 2 active.
  EXPECT_EQ(jump(3), -1);
  EXPECT_EQ(jump(-1), -1);
  op([&](char** r, size_t* l) { return t.get_chapters(p, r, l); });
  EXPECT_NE(reply.find("{\"index\":2,\"title\":\"Finale\",\"start_sec\":5400.0,\"active\":true}"), std::string::npos);
}

TEST_F(TpctlFake, InvocationsSearchAndCaptures) {
  op([&](char** r, size_t* l) { return t.sub_search(p, "{\"query\":\"x\"}", r, l); });
  EXPECT_EQ(member("query"), "x");
  EXPECT_NE(reply.find("\"lang\":\"en\""), std::string::npos);
  // Null arguments get defaults: the query "demo" here, and further down the text "null", an empty
  // object and the path "/".
  op([&](char** r, size_t* l) { return t.sub_search(p, nullptr, r, l); });
  EXPECT_EQ(member("query"), "demo");
  op([&](char** r, size_t* l) { return t.tpl_click(p, "/n", nullptr, r, l); });
  EXPECT_EQ(reply, "{\"ok\":true,\"clicked\":\"/n\",\"value\":\"null\"}");
  // The value travels as JSON text and is returned inside a string, so it reads "true" in quotes.
  op([&](char** r, size_t* l) { return t.tpl_click(p, "/n", "true", r, l); });
  EXPECT_EQ(member("value"), "true");
  op([&](char** r, size_t* l) { return t.custom_action(p, "a", nullptr, r, l); });
  EXPECT_EQ(reply, "{\"ok\":true,\"action\":\"a\",\"args\":\"{}\"}");
  op([&](char** r, size_t* l) { return t.browse(p, nullptr, nullptr, r, l); });
  EXPECT_EQ(member("source"), "");
  EXPECT_EQ(member("path"), "/");
  op([&](char** r, size_t* l) { return t.tpl_render(p, "home", 4, r, l); });
  EXPECT_EQ(reply,
            "{\"ok\":true,\"template\":\"home\",\"page\":4,\"nodes\":[{\"path\":\"/settings/hw_decode\",\"widget\":"
            "\"toggle\",\"value\":true}]}");

  // The offset adds up to 49. The 136 bytes fit a 4 by 4 RGBA image: 8 for the signature, 25 for
  // IHDR, 12 + 79 for IDAT and 12 for IEND, where 79 is 2 + 5 + 4 rows of 17 + 4.
  auto frame_top_left = [&]() {
    op([&](char** r, size_t* l) { return t.capture_frame_png(p, r, l); });
    EXPECT_EQ(reply.size(), 136u);
    // The first pixel follows the zlib header, the stored-block header and the filter byte.
    return reply.substr(8 + 8 + 13 + 4 + 8 + 2 + 5 + 1, 4);
  };
  // The picture's colour follows the playing flag, so a capture reveals whether the flag took
  // effect.
  op([&](char** r, size_t* l) { return t.set_playing(p, 1, r, l); });
  EXPECT_EQ(frame_top_left(), std::string("\x20\xb4\xdc\xff", 4));
  op([&](char** r, size_t* l) { return t.set_playing(p, 0, r, l); });
  EXPECT_EQ(frame_top_left(), std::string("\xa0\x40\xdc\xff", 4));
}

TEST_F(TpctlFake, LogRing) {
  // With the line written at creation this makes 71 entries. The ring holds 64, so that line and
  // delays 0 to 5 drop out and 6 is the oldest left.
  for (int i = 0; i < 70; ++i) op([&](char** r, size_t* l) { return t.sub_set_delay(p, i, r, l); });
  // A limit of 0 returns whatever the ring holds.
  op([&](char** r, size_t* l) { return t.get_logs(p, 0, r, l); });
  tpjson::Document d;
  ASSERT_TRUE(d.parse(reply));
  tpjson::Value logs = d.root().get("logs");
  ASSERT_EQ(logs.size(), 64u);
  EXPECT_EQ(logs.at(0).get_str(), "sub_delay: 6ms");
  EXPECT_EQ(logs.at(63).get_str(), "sub_delay: 69ms");
  // A smaller limit picks the newest entries but still lists them oldest first.
  op([&](char** r, size_t* l) { return t.get_logs(p, 3, r, l); });
  EXPECT_EQ(reply, "{\"ok\":true,\"logs\":[\"sub_delay: 67ms\",\"sub_delay: 68ms\",\"sub_delay: 69ms\"]}");
}

}  // namespace
