/*
 * Builds the media and hardware info sheets from hand-filled input structs and compares the
 * resulting sections with literal ids, labels and values. Because whole rows and fixed row
 * positions are compared, a changed label, number format or row order fails here. The media tests
 * also pin when a section or row is left out, and the hardware tests pin how the configuration and
 * the per-codec answers combine into one line of text.
 */
#include <gtest/gtest.h>

#include "info_sections.h"
#include "menu_fakes.h"

using namespace tpmenus;

namespace {

std::string value(const InfoSection &s, const std::string &id) {
  for (const auto &r : s.rows)
    if (r.id == id) return r.value;
  return "<none>";
}

TEST(MenusInfoSections, NothingOpen) {
  auto sections = mediaInfoSections({});
  ASSERT_EQ(sections.size(), 1u);
  const auto &s = sections[0];
  EXPECT_EQ(s.id, "summary");
  EXPECT_EQ(s.title, "Playback");
  // Rows are compared in order. Title and container keep their row and show a dash when unknown,
  // while bit rate and HDR have no row at all here.
  std::vector<InfoRow> want = {{"file", "Title", "\u2014"},
                               {"fmt", "Container", "\u2014"},
                               {"dur", "Duration", "0.00 s"},
                               {"rate", "Speed", "1\u00D7"},
                               {"dec", "Decoder", "Automatic"},
                               {"frames", "Frames", "0 presented \u00B7 0 dropped \u00B7 0 hw / 0 sw"}};
  EXPECT_EQ(s.rows, want);
  // Not an object, or not JSON at all, reads as nothing.
  for (const char *doc : {"[]", "nope", ""}) {
    MediaInfoInputs in;
    in.infoJSON = doc;
    EXPECT_EQ(mediaInfoSections(in)[0].rows, want) << doc;
  }
}

TEST(MenusInfoSections, SummaryRows) {
  // Bit rates are cut to whole kb/s, not rounded: 317610 gives 317 and 999 gives 0. Zero, negative
  // and string bit rates give no row. An empty format_name gives way to a "format" string, as with
  // mp4, and a number in its place shows the dash.
  struct Case {
    std::string json;
    std::string container, bitrate;
  } cases[] = {
      {R"({"format_name":"matroska,webm","bitrate":128000})", "matroska,webm", "128 kb/s"},
      {R"({"format_name":"","format":"mp4","bitrate":999})", "mp4", "0 kb/s"},
      {R"({"format_name":7,"bitrate":0})", "\u2014", "<none>"},
      {R"({"bitrate":-5})", "\u2014", "<none>"},
      {R"({"bitrate":"128000"})", "\u2014", "<none>"},
      // The engine's own shape: the container and bitrate inside "format".
      {R"({"format":{"format_name":"matroska,webm","bitrate":317610}})", "matroska,webm", "317 kb/s"},
      {R"({"format":{"format_name":""}})", "\u2014", "<none>"},
  };
  for (const auto &c : cases) {
    MediaInfoInputs in;
    in.infoJSON = c.json;
    // Copies the section, because the returned vector is a temporary that is gone after this
    // statement.
    auto s = mediaInfoSections(in)[0];
    EXPECT_EQ(value(s, "fmt"), c.container) << c.json;
    EXPECT_EQ(value(s, "br"), c.bitrate) << c.json;
  }
  MediaInfoInputs in;
  in.title = "Clip";
  in.snapshot.duration = 5400;
  in.snapshot.presented = 12;
  in.snapshot.swFrames = 12;
  in.rate = 1.25;
  in.forceSoftwareDecode = true;
  tpbk::TppeHdr hdr;
  hdr.transfer = 0;
  in.hdr = hdr;
  auto s = mediaInfoSections(in)[0];
  EXPECT_EQ(value(s, "file"), "Clip");
  EXPECT_EQ(value(s, "dur"), "5400.00 s");
  EXPECT_EQ(value(s, "rate"), "1.25\u00D7");
  EXPECT_EQ(value(s, "dec"), "FFmpeg SW (forced)");
  EXPECT_EQ(value(s, "frames"), "12 presented \u00B7 0 dropped \u00B7 0 hw / 12 sw");
  EXPECT_EQ(value(s, "hdr"), "<none>");  // present but no transfer
  // The inputs hold their own HDR value, so the change goes through in.hdr; editing the local hdr
  // would not reach the builder.
  in.hdr->transfer = 16;
  in.hdrDisabled = true;
  // The expected text is built with shortLabel(), so this pins the suffix and leaves the label's
  // wording free to change.
  EXPECT_EQ(value(mediaInfoSections(in)[0], "hdr"), in.hdr->shortLabel() + " (SDR clamped)");
}

TEST(MenusInfoSections, StreamsAndChapters) {
  MediaInfoInputs in;
  in.streams = {tpmenus_test::stream(1, "audio", "aac", "eng"), tpmenus_test::stream(2, "audio", "ac3")};
  // External subtitles count as streams, which makes the title say 3. Their ids start with "ext",
  // so file 5 cannot collide with a stream whose id is s5.
  in.externalSubtitles = {{5, "a.srt"}};
  in.infoJSON = R"({"chapters":[{"start_ticks":900000000,"title":"Intro"},{}]})";
  auto sections = mediaInfoSections(in);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[1].title, "Streams (3)");
  std::vector<std::string> ids, labels;
  for (const auto &r : sections[1].rows) ids.push_back(r.id), labels.push_back(r.label);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "ext5"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"#1 Audio", "#2 Audio", "#5 Subtitle"}));
  EXPECT_EQ(sections[1].rows[0].value, in.streams[0].label());
  EXPECT_EQ(sections[2].title, "Chapters (2)");
  // Ticks run at ten million a second, so 900000000 shows as 90.0 s. The empty object still gets a
  // row: it starts at 0 and is titled by its position from one, "Chapter 2", while its id counts
  // from zero, "ch1".
  EXPECT_EQ(sections[2].rows, (std::vector<InfoRow>{{"ch0", "90.0 s", "Intro"}, {"ch1", "0.0 s", "Chapter 2"}}));
  // Chapters that are not a list of objects, or none, give no section.
  for (const char *doc : {R"({"chapters":[]})", R"({"chapters":{}})", R"({"chapters":[1]})"}) {
    MediaInfoInputs bare;
    bare.infoJSON = doc;
    EXPECT_EQ(mediaInfoSections(bare).size(), 1u) << doc;
  }
}

TEST(MenusInfoSections, Hardware) {
  HardwareInfoInputs in;
  in.engineVersion = "tppe 1.0";
  in.versions = {{"FFmpeg", "6.1"}, {"libass", "0.17"}};
  // An answer of 1 reads as software and 0 as unavailable. The 2 for hevc is what makes the
  // force_sw row say that hardware is preferred.
  in.codecSupport = [](const std::string &c) { return c == "h264" ? 1 : c == "hevc" ? 2 : 0; };
  auto sections = hardwareInfoSections(in);
  ASSERT_EQ(sections.size(), 2u);
  // A copy, since it is assigned again below from a second build; c can stay a reference because
  // sections lives to the end of the test.
  auto e = sections[0];
  EXPECT_EQ(e.title, "Runtime & Engines");
  ASSERT_EQ(e.rows.size(), 7u);
  EXPECT_EQ(value(e, "force_sw"), "false (HW preferred)");
  EXPECT_EQ(value(e, "drop_ms"), "0 ms");
  EXPECT_EQ(value(e, "backend"), backendName);
  // FFmpeg sits at index 5 of 7, so the two version rows come after five others.
  EXPECT_EQ(e.rows[5], (InfoRow{"v.FFmpeg", "FFmpeg", "6.1"}));
  const auto &c = sections[1];
  // Codecs without support keep their row, as av1 does, so the count does not depend on the
  // answers.
  ASSERT_EQ(c.rows.size(), 12u);
  EXPECT_EQ(c.rows[0], (InfoRow{"c.h264", "H264", "Software (FFmpeg)"}));
  EXPECT_EQ(value(c, "c.av1"), "Unavailable");
  EXPECT_EQ(c.rows[11].label, "OPUS");
  in.configJSON = R"({"force_sw":true,"drop_ms":40})";
  e = hardwareInfoSections(in)[0];
  EXPECT_EQ(value(e, "force_sw"), "true (FFmpeg SW)");
  EXPECT_EQ(value(e, "drop_ms"), "40 ms");
}

// The sheet names what runs here: this system, and software decoding unless some codec
// really decodes in hardware.
TEST(MenusInfoSections, HardwareSaysWhatRuns) {
  // A true force_sw decides the text whatever the codecs report. Otherwise a single codec
  // answering 2 is enough for "HW preferred", and an absent force_sw reads the same as false.
  struct Case {
    const char *config;
    int32_t hevc;  // what the engine reports for one codec; every other decodes in software
    const char *forceSw;
  } cases[] = {
      {"{}", 1, "false (FFmpeg SW: no hardware decoder here)"},
      {R"({"force_sw":false})", 0, "false (FFmpeg SW: no hardware decoder here)"},
      {"{}", 2, "false (HW preferred)"},
      {R"({"force_sw":true})", 1, "true (FFmpeg SW)"},
      {R"({"force_sw":true})", 2, "true (FFmpeg SW)"},
  };
  for (const auto &c : cases) {
    HardwareInfoInputs in;
    in.configJSON = c.config;
    in.codecSupport = [&c](const std::string &codec) { return codec == "hevc" ? c.hevc : 1; };
    auto e = hardwareInfoSections(in)[0];
    EXPECT_EQ(value(e, "force_sw"), c.forceSw) << c.config << " hevc " << c.hevc;
  }
  const std::string platform = value(hardwareInfoSections({})[0], "platform");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(platform.rfind("Linux", 0), 0u) << platform;
  EXPECT_EQ(platform, thisPlatform());
}

}  // namespace
