/*
 * Checks the C++ layer over the engine: time conversion, stream descriptions parsed from JSON, the
 * options text, and how a TppeEngine behaves while nothing is open. The first three parts are
 * plain conversions that need no engine. The last builds an engine on a Backend with a fake
 * platform, and shows that calls before or after a failed open answer with fixed values, while
 * open itself reports failure by throwing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "facade.h"
#include "fake_platform.h"
#include "tpjson.h"

using namespace tpbk;

// A second is 10000000 ticks, and halves round away from zero: 0.00000005 s is half a tick and
// becomes 1, its negative becomes -1, and 0.4 of a tick becomes 0. NaN has no integer value, so it
// must be caught and gives 0.
TEST(BackendFacade, SecondsAndTicks) {
  EXPECT_EQ(secondsToTicks(1.5), 15000000);
  EXPECT_EQ(secondsToTicks(0.123456789), 1234568);
  EXPECT_EQ(secondsToTicks(-0.123456789), -1234568);
  EXPECT_EQ(secondsToTicks(0.00000004), 0);
  EXPECT_EQ(secondsToTicks(0.00000005), 1);
  EXPECT_EQ(secondsToTicks(-0.00000005), -1);
  EXPECT_EQ(secondsToTicks(std::nan("")), 0);
  EXPECT_EQ(ticksToSeconds(25000000), 2.5);
}

TEST(BackendFacade, StreamsFromInfoObjects) {
  // The document dies when the lambda returns, so the stream has to own whatever it keeps from it.
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  auto stream = [](const char *text) {
    tpjson::Document d;
    EXPECT_TRUE(d.parse(text)) << text;
    return TppeStream::fromJson(d.root());
  };
  struct Case {
    const char *json;
    const char *label;
  } cases[] = {
      {R"({"index":1,"kind":"audio","codec":"ac3","channels":6,"sample_rate":48000,"language":"eng","title":"Surround"})",
       "ac3 6ch 48000Hz [eng] \u2014 Surround"},
      {R"({"index":0,"kind":"video","codec":"hevc","width":3840,"height":2160,"hdr":{"transfer":"pq"}})",
       "hevc 3840x2160 HDR10"},
      {R"({"kind":"video","codec":"hevc","width":3840,"height":2160,"hdr":{"transfer":"pq","dovi":{"profile":8}}})",
       "hevc 3840x2160 DV8"},
      {R"({"kind":"video","codec":"h264","width":1920,"height":1080,"hdr":{"transfer":"sdr","transfer_code":0,"dovi":{"profile":5}}})",
       "h264 1920x1080"},
      {R"({"kind":"subtitle","codec":"subrip","language":"fre","title":"Forced"})", "subrip [fre] \u2014 Forced"},
      {R"({"kind":"subtitle"})", ""},
      {R"({"type":"video","kind":"audio","codec":"vp9","width":"1920","height":1919.9})", "vp9 1920x1919"},
      {R"({"kind":"video","codec":"x","width":"1920a","height":"+7"})", "x 0x7"},
      {R"({"kind":"video","codec":"x","width":"99999999999999999999","height":-3})", "x 0x-3"},
  };
  // Numbers may arrive as text: "+7" reads as 7, while "1920a" and a value too large for the field
  // read as 0, and 1919.9 is cut to 1919. When "type" and "kind" disagree, "type" decides. A
  // profile under "dovi" replaces the HDR10 label, but not when the transfer is "sdr".
  for (const Case &c : cases) EXPECT_EQ(stream(c.json).label(), c.label) << c.json;

  TppeStream s = stream(R"({"index":"4","kind":"video","hdr":null})");
  EXPECT_EQ(s.id(), 4);
  EXPECT_TRUE(s.isVideo());
  EXPECT_FALSE(s.hdr);
  TppeStream h = stream(R"({"kind":"video","hdr":{"transfer":"hlg","primaries":9,"matrix":9,"full_range":1,
      "cll":{"max_cll":"1000","max_fall":400},"dovi":{"level":6,"bl_compatibility_id":2}}})");
  ASSERT_TRUE(h.hdr);
  EXPECT_EQ(h.hdr->transfer, 2);
  EXPECT_TRUE(h.hdr->isHDR());
  EXPECT_TRUE(h.hdr->fullRange);
  EXPECT_EQ(h.hdr->maxCLL, 1000);
  EXPECT_EQ(h.hdr->maxFALL, 400);
  EXPECT_EQ(h.hdr->dvLevel, 6);
  EXPECT_EQ(h.hdr->dvBlCompat, 2);
  // There is a level but no profile under "dovi", so the label falls back to the transfer.
  EXPECT_EQ(h.hdr->shortLabel(), "HLG");
  TppeStream sdr = stream(R"({"kind":"video","hdr":{"transfer":"sdr","transfer_code":0}})");
  EXPECT_EQ(sdr.hdr->transfer, 0);
  EXPECT_FALSE(sdr.hdr->isHDR());
}

TEST(BackendFacade, OptionsText) {
  // No options gives no text at all, which differs from "{}". Keys come out sorted, whatever order
  // they were given in.
  EXPECT_FALSE(optionsJson({}));
  EXPECT_EQ(*optionsJson({{"drop_ms", int64_t(120)}, {"clock_system", false}}),
            R"({"clock_system":false,"drop_ms":120})");
  // JSON has no infinity, and a lone 0xff byte is not valid UTF-8, so neither value may reach the
  // text.
  EXPECT_EQ(*optionsJson({{"x", std::numeric_limits<double>::infinity()}}), "{}");
  EXPECT_EQ(*optionsJson({{"x", std::string("\xff")}}), "{}");
}

TEST(BackendFacade, ClosedValuesAndErrors) {
  tpbk::test::FakePlatform p;
  Backend b(p);
  TppeEngine e(b);
  EXPECT_EQ(e.handle(), nullptr);
  EXPECT_EQ(e.pump(10), -8);
  EXPECT_EQ(e.play(), -8);
  EXPECT_EQ(e.pause(), -8);
  EXPECT_EQ(e.setRate(1.5), -8);
  EXPECT_EQ(e.seek(1, true), -8);
  EXPECT_EQ(e.setAudioDelay(0.1), -8);
  EXPECT_EQ(e.select(0, 1, -1, -1), -8);
  EXPECT_EQ(e.renderSubtitle(1), -8);
  EXPECT_EQ(e.selected(0), -1);
  // A closed engine reports the end of the stream, so a loop that runs until then stops at once.
  EXPECT_TRUE(e.isEOF());
  EXPECT_FALSE(e.isPlaying());
  EXPECT_EQ(e.clockTicks(), 0);
  EXPECT_EQ(e.seconds(), 0);
  EXPECT_EQ(e.durationSeconds(), 0);
  EXPECT_EQ(e.subtitleCount(), 0);
  EXPECT_EQ(e.statusJSON(), "{}");
  EXPECT_EQ(e.lastError(), (std::pair<int32_t, std::string>{-8, "not open"}));
  EXPECT_TRUE(e.videoStreams().empty());

  EXPECT_STREQ(EngineError::call(-7, "tppe_seek").what(), "tppe_seek returned -7");
  EXPECT_STREQ(EngineError::notOpen().what(), "engine is not open");
  try {
    // The missing file must surface as an exception that carries the engine's code. FAIL returns
    // from the test, so the handler below cannot swallow it.
    e.open("/nonexistent/clip.mkv", {{"drop_ms", int64_t(120)}});
    FAIL() << "opened a missing file";
  } catch (const EngineError &err) {
    EXPECT_EQ(err.kind(), EngineError::Kind::openFailed);
    EXPECT_EQ(err.code(), -2);
    std::string want = std::string("open failed (-2): ") + tppe_last_open_error();
    EXPECT_EQ(err.what(), want);
  }
  // A failed open leaves no handle behind, and the Backend's table still points at its own object.
  EXPECT_EQ(e.handle(), nullptr);
  EXPECT_EQ(b.vtablePointer()->ctx, &b);
}
