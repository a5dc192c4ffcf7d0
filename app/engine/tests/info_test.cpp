// Media info, stream, status and buffer JSON against ffprobe's answers on generated media;
// chapter and attachment accessors.
#include <algorithm>
#include <cmath>

#include "helpers.h"
#include "tpjson.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Compares the engine's JSON texts and accessors for streams, chapters, attachments and playback
// state with ffprobe's answers or with fixed texts. The suite's setup generates clips with ffmpeg
// into one shared folder, and each test opens the ones it needs in contexts of its own. JSON is
// checked parsed, where the ordered key lists make a reordered field fail like a missing one, or
// as literal text where number format and punctuation matter. Lengths, tags and sizes given to
// ffmpeg in the setup come back as expected values in the tests, so the two must be changed
// together.
std::vector<std::string> keys(tpjson::Value obj) {
  std::vector<std::string> out;
  for (tpjson::Member m : obj.members()) out.emplace_back(m.key);
  return out;
}

std::string str(tpjson::Value v) { return std::string(v.get_str()); }

// ffprobe gives some numbers as texts.
int64_t num(tpjson::Value v) {
  // A quoted number such as "128000" is converted from its digits; an unquoted one is read as an
  // integer below.
  if (v.is_str()) return std::atoll(std::string(v.get_str()).c_str());
  return v.get_sint();
}

// Ticks are 100 ns, so "1.500000" becomes 15000000. Rounding rather than truncating keeps a
// product that lands just under a whole tick, through binary fractions, from coming out one too
// low.
int64_t seconds_to_ticks(tpjson::Value v) { return std::llround(std::atof(str(v).c_str()) * 1e7); }

// The keys that begin each stream object, in output order. Video and audio append their own
// through with(); other kinds have just these.
const std::vector<std::string> kCommon = {"index", "kind", "codec", "profile", "level", "bit_rate",
                                          "language", "title", "disposition", "forced"};

// The first list is taken by value, so kCommon stays unchanged when the extra keys are appended.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Holds the generated clips for the whole suite. They are made once and shared, so a test must not
// alter a file another one reads.
class EngineInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before ffmpeg reads it. With a time base of 1/1000, the second chapter's START=1500 is 1.5
    // s, the 15000000 ticks expected in ChaptersAndAttachments.
    std::ofstream(dir_->file("meta.txt"))
        << ";FFMETADATA1\ntitle=Fixture \"title\"\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Opening\n"
           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Caf\xc3\xa9 two\n";
    // 300 bytes of 'F' stand in for a font: the tests check the attachment's size and content, and
    // nothing parses it.
    std::ofstream(dir_->file("font.ttf")) << std::string(300, 'F');
    const std::string v = " -f lavfi -i testsrc=size=160x120:rate=25:duration=3";
    const std::string x264 = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    // One second at 25 fps gives the 25 frames that HdrSummaries counts. The bt2020 primaries and
    // bt2020nc matrix are what its expected texts show as code 9 each.
    const std::string x265 = " -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx265 -preset ultrafast "
                             "-pix_fmt yuv420p10le -color_primaries bt2020 -colorspace bt2020nc";
    // The metadata file is the third input, hence the 2 in -map_metadata and -map_chapters. The
    // output streams are video 0, sound 1 and the attached font 2, and that last index is checked
    // in ChaptersAndAttachments.
    make("chapters.mkv", v + " -f lavfi -i sine=sample_rate=44100:duration=3 -i '" + dir_->file("meta.txt") +
                             "' -map 0 -map 1 -map_metadata 2 -map_chapters 2" + x264 +
                             " -c:a libopus -ac 1 -metadata:s:a:0 language=fra -metadata:s:a:0 title=Voix -attach '" +
                             dir_->file("font.ttf") + "' -metadata:s:t:0 mimetype=font/ttf");
    // Six channels are made from the mono sine to get a surround layout. This clip has no chapters
    // or attachments, so it also serves as the empty case for those accessors.
    make("surround.mp4", v + " -f lavfi -i sine=sample_rate=48000:duration=3" + x264 +
                             " -c:a aac -ac 6 -metadata:s:a:0 language=eng");
    make("stereo.ts", v + " -f lavfi -i sine=sample_rate=32000:duration=3 -c:v mpeg2video -c:a mp2 -ac 2 "
                          "-metadata:s:a:0 language=deu");
    // Anamorphic PAL: the aspect lives in the MPEG-2 sequence header, not in the container.
    make("anamorphic.ts", " -f lavfi -i testsrc=size=720x576:rate=25:duration=1 -c:v mpeg2video -aspect 16:9");
    // A display matrix from the container's rotate tag, which ffmpeg writes as a turn
    // counterclockwise by that angle (ffprobe reports it so).
    make("upright.mp4", v + x264);
    // The coded video is copied, so these clips differ from upright.mp4 in the container's turn
    // and not in their pictures. upright.mp4 must already have been made.
    for (const char *angle : {"90", "180", "270"})
      make(std::string("turned") + angle + ".mp4", " -i '" + dir_->file("upright.mp4") +
                                                       "' -c copy -metadata:s:v rotate=" + angle);
    // The single quotes keep the shell from interpreting the parentheses in master-display. The
    // points are given there as green, blue, red, while the engine's text lists red, green, blue.
    make("hdr10.mkv", x265 + " -color_trc smpte2084 -x265-params 'log-level=error:hdr10=1:colorprim=bt2020:"
                             "transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)"
                             "R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400'");
    // No mastering display or light level is given, so the engine's summary for this clip must end
    // after full_range.
    make("hlg.mkv", x265 + " -color_trc arib-std-b67 -x265-params log-level=error:colorprim=bt2020:"
                           "transfer=arib-std-b67:colormatrix=bt2020nc");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // args must start with a space, as it is joined directly to "-y". A failed assertion leaves only
  // this function: setup goes on with the next clip, and the failure is reported with ffmpeg's
  // messages, which 2>&1 brings into the log.
  static void make(const std::string &name, const std::string &args) {
    std::string log;
    int st = tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y" + args + " '" + dir_->file(name) + "' 2>&1", &log);
    ASSERT_EQ(st, 0) << "ffmpeg failed (is it installed?): " << log;
  }
  // Uses EXPECT because an ASSERT cannot return from a function that gives a value. ffprobe's
  // error output is not redirected, so it cannot mix with the JSON that the caller parses.
  static std::string probe(const std::string &name, const std::string &what) {
    std::string out;
    EXPECT_EQ(tt::run("ffprobe -v error -of json " + what + " '" + dir_->file(name) + "'", &out), 0) << "ffprobe failed";
    return out;
  }
  static tt::TempDir *dir_;
};
tt::TempDir *EngineInfo::dir_ = nullptr;

// Walks ffprobe's report and the engine's info side by side for each clip. Values are matched
// after conversion to the engine's units and notation, so a further clip needs no expected values
// here beyond being made in the setup and named in the list.
TEST_F(EngineInfo, AgreesWithFfprobe) {
  for (const char *name : {"chapters.mkv", "surround.mp4", "stereo.ts", "anamorphic.ts", "hdr10.mkv", "hlg.mkv"}) {
    SCOPED_TRACE(name);
    tpjson::Document want, got;
    // The text handed to parse is a temporary that is gone after this statement, while values are
    // read from want until the end of the loop body; the test relies on the document not pointing
    // into it.
    ASSERT_TRUE(want.parse(probe(name, "-show_format -show_streams -show_chapters")));
    tppe_ctx *c = tppe_open_path(dir_->file(name).c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_TRUE(got.parse(tppe_info_json(c))) << tppe_info_json(c);
    tpjson::Value info = got.root();
    EXPECT_EQ(keys(info), (std::vector<std::string>{"format", "chapters", "attachments", "streams", "selected",
                                                     "bytes_read"}));
    tpjson::Value f = info.get("format"), wf = want.root().get("format");
    EXPECT_EQ(keys(f), (std::vector<std::string>{"format_name", "title", "duration_ticks", "bitrate",
                                                  "start_time_ticks", "nb_streams", "probe_score"}));
    EXPECT_EQ(str(f.get("format_name")), str(wf.get("format_name")));
    // ffprobe leaves out a title that is not set, and perhaps the whole tags object, while the
    // engine writes an empty string.
    EXPECT_EQ(str(f.get("title")), wf.get("tags").get("title").is_str() ? str(wf.get("tags").get("title")) : "");
    EXPECT_EQ(f.get("duration_ticks").get_sint(), seconds_to_ticks(wf.get("duration")));
    EXPECT_EQ(f.get("start_time_ticks").get_sint(), seconds_to_ticks(wf.get("start_time")));
    EXPECT_EQ(f.get("bitrate").get_sint(), num(wf.get("bit_rate")));
    EXPECT_EQ(f.get("probe_score").get_sint(), num(wf.get("probe_score")));
    EXPECT_EQ(f.get("nb_streams").get_sint(), num(wf.get("nb_streams")));
    // The plain accessors must give the same numbers as the JSON.
    EXPECT_EQ(tppe_duration_ticks(c), f.get("duration_ticks").get_sint());
    EXPECT_EQ(tppe_start_time_ticks(c), f.get("start_time_ticks").get_sint());

    tpjson::Value streams = info.get("streams"), wstreams = want.root().get("streams");
    ASSERT_EQ(streams.size(), wstreams.size());
    ASSERT_EQ(tppe_nb_streams(c), int32_t(streams.size()));
    for (size_t i = 0; i < streams.size(); i++) {
      SCOPED_TRACE(i);
      tpjson::Value s = streams.at(i), w = wstreams.at(i);
      std::string type = str(w.get("codec_type"));
      EXPECT_EQ(s.get("index").get_sint(), int64_t(i));
      EXPECT_EQ(str(s.get("kind")), type);
      // A stream for which ffprobe gives no codec name must be called "unknown" by the engine.
      EXPECT_EQ(str(s.get("codec")), w.get("codec_name").is_str() ? str(w.get("codec_name")) : "unknown");
      tpjson::Value tags = w.get("tags");
      EXPECT_EQ(str(s.get("language")), tags.get("language").is_str() ? str(tags.get("language")) : "");
      EXPECT_EQ(str(s.get("title")), tags.get("title").is_str() ? str(tags.get("title")) : "");
      EXPECT_EQ(s.get("forced").get_sint(), num(w.get("disposition").get("forced")));
      if (type == "video") {
        EXPECT_EQ(keys(s), with(kCommon, {"width", "height", "pix_fmt", "sar", "fps", "bit_depth", "hdr",
                                          "hdr10plus_present"}));
        EXPECT_EQ(s.get("width").get_sint(), num(w.get("width")));
        EXPECT_EQ(s.get("height").get_sint(), num(w.get("height")));
        // The engine writes libavutil's numeric pixel format and ffprobe its name, so the name is
        // looked up before comparing.
        EXPECT_EQ(s.get("pix_fmt").get_sint(), int64_t(av_get_pix_fmt(str(w.get("pix_fmt")).c_str())));
        EXPECT_EQ(str(s.get("fps")), str(w.get("avg_frame_rate")));
        // ffprobe writes "64:45" (and nothing when unknown); the engine "64/45" (and "0/1").
        std::string sar = w.get("sample_aspect_ratio").is_str() ? str(w.get("sample_aspect_ratio")) : "0:1";
        std::replace(sar.begin(), sar.end(), ':', '/');
        EXPECT_EQ(str(s.get("sar")), sar);
        // Checked against a fixed value as well as against ffprobe: 720 x 64 / 45 = 1024 wide by
        // 576 high, which is 16:9.
        if (std::string(name) == "anamorphic.ts") {
          EXPECT_EQ(str(s.get("sar")), "64/45");
        }
        // The depth is read off the format's name: yuv420p10le gives 10, anything else counts as
        // 8. That is enough for the clips in this list, but a 12-bit one would need its own case.
        int64_t depth = str(w.get("pix_fmt")).find("10le") != std::string::npos ? 10 : 8;
        EXPECT_EQ(s.get("bit_depth").get_sint(), depth);
        EXPECT_EQ(s.get("hdr10plus_present").get_sint(), 0);
      } else if (type == "audio") {
        EXPECT_EQ(keys(s), with(kCommon, {"sample_rate", "channels", "sample_fmt", "layout"}));
        EXPECT_EQ(s.get("sample_rate").get_sint(), num(w.get("sample_rate")));
        EXPECT_EQ(s.get("channels").get_sint(), num(w.get("channels")));
        EXPECT_EQ(str(s.get("layout")), str(w.get("channel_layout")));
        EXPECT_EQ(s.get("sample_fmt").get_sint(), int64_t(av_get_sample_fmt(str(w.get("sample_fmt")).c_str())));
      } else {
        // Reached by the attached font in chapters.mkv, which counts as a stream in both reports.
        EXPECT_EQ(keys(s), kCommon);
      }
      // The single stream object is the same text.
      tpjson::Document one;
      ASSERT_TRUE(one.parse(tppe_stream_json(c, int32_t(i))));
      EXPECT_EQ(keys(one.root()), keys(s));
    }

    tpjson::Value chapters = info.get("chapters"), wch = want.root().get("chapters");
    ASSERT_EQ(chapters.size(), wch.size());
    for (size_t i = 0; i < chapters.size(); i++) {
      tpjson::Value ch = chapters.at(i), w = wch.at(i);
      EXPECT_EQ(keys(ch), (std::vector<std::string>{"title", "start_ticks", "end_ticks"}));
      EXPECT_EQ(str(ch.get("title")), str(w.get("tags").get("title")));
      // Relative to the medium's start, as every engine time (the sound's codec delay starts
      // it a little before 0).
      EXPECT_EQ(ch.get("start_ticks").get_sint(), seconds_to_ticks(w.get("start_time")) - c->start_ticks);
      EXPECT_EQ(ch.get("end_ticks").get_sint(), seconds_to_ticks(w.get("end_time")) - c->start_ticks);
    }
    tpjson::Value sel = info.get("selected");
    EXPECT_EQ(keys(sel), (std::vector<std::string>{"video", "audio", "sub_primary", "sub_secondary"}));
    EXPECT_EQ(sel.get("video").get_sint(), c->sel_video);
    tppe_close(c);
  }
}

// The frames handed to the backend carry the picture's shape: the sample aspect, so that an
// anamorphic picture shows 16:9, and the clockwise turn that shows it upright, the opposite of
// the display matrix's.
TEST_F(EngineInfo, FramesCarryTheirShape) {
  // rotation is the expected clockwise turn. A matrix turning 90 degrees counterclockwise needs
  // 360 - 90 = 270 clockwise, 270 needs 90, and 180 is its own opposite.
  const struct {
    const char *file;
    int32_t num, den, rotation;
  } cases[] = {
      {"anamorphic.ts", 64, 45, 0}, {"upright.mp4", 1, 1, 0},     {"turned90.mp4", 1, 1, 270},
      {"turned180.mp4", 1, 1, 180}, {"turned270.mp4", 1, 1, 90},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.file);
    tppe_ctx *c = tppe_open_path(dir_->file(k.file).c_str(), nullptr);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    // Static because the callback below must convert to a plain function pointer and so cannot
    // capture a local variable. It keeps its value between cases, hence the reset that follows.
    static tppe_sw_frame seen;
    seen = tppe_sw_frame{};
    // No case expects -1, so a clip that never presents a picture fails instead of passing as
    // unrotated.
    seen.rotation = -1;
    tppe_backend table{};
    table.abi = 1;
    table.video_present = [](void *, const tppe_hw_frame *, const tppe_sw_frame *sw, int64_t, int64_t) {
      seen = *sw;
      return 0;
    };
    ASSERT_EQ(tppe_install_backend(c, &table), 0);
    // Playback is never started: a freshly opened medium must present its first picture while
    // paused. The bound on the calls keeps a clip that yields no picture from hanging the test.
    for (int i = 0; i < 10000 && c->stats.presented == 0; i++) ASSERT_GE(tppe_pump(c, 0), 0) << tppe_last_error(c);
    EXPECT_EQ(seen.sar_num, k.num);
    EXPECT_EQ(seen.sar_den, k.den);
    EXPECT_EQ(seen.rotation, k.rotation);
    tppe_close(c);
  }
}

TEST_F(EngineInfo, ChaptersAndAttachments) {
  tppe_ctx *c = tppe_open_path(dir_->file("chapters.mkv").c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(tppe_info_json(c)));
  tpjson::Value att = doc.root().get("attachments");
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(keys(att.at(0)), (std::vector<std::string>{"index", "filename", "mimetype", "bytes"}));
  // This is the stream's index in the file, not the attachment's position, which is 0. The
  // accessor below offers the same number as "stream".
  EXPECT_EQ(att.at(0).get("index").get_sint(), 2);
  EXPECT_EQ(str(att.at(0).get("filename")), "font.ttf");
  EXPECT_EQ(str(att.at(0).get("mimetype")), "font/ttf");
  EXPECT_EQ(att.at(0).get("bytes").get_sint(), 300);
  // The quotation marks in the title must be escaped in the JSON to come back intact from the
  // parser.
  EXPECT_EQ(str(doc.root().get("format").get("title")), "Fixture \"title\"");

  ASSERT_EQ(tppe_chapter_count(c), 2);
  EXPECT_STREQ(tppe_chapter_field(c, 1, "title"), "Caf\xc3\xa9 two");
  // Fields come back as text, numbers included. Times count from the medium's start: with a start
  // of -70000 ticks, 1.5 s would read 15070000.
  EXPECT_STREQ(tppe_chapter_field(c, 1, "start_ticks"), std::to_string(15000000 - c->start_ticks).c_str());
  EXPECT_STREQ(tppe_chapter_field(c, 1, "end_ticks"), std::to_string(30000000 - c->start_ticks).c_str());
  EXPECT_STREQ(tppe_chapter_field(c, 0, "id"), std::to_string(c->fmt->chapters[0]->id).c_str());
  // Field names must match exactly: another case, an empty name and a longer name that merely
  // begins with a valid one all give an empty string.
  for (const char *bad : {"ID", "", "titles"}) EXPECT_STREQ(tppe_chapter_field(c, 0, bad), "");
  EXPECT_STREQ(tppe_chapter_field(c, 0, nullptr), "");
  // With two chapters, index 2 is the first one past the end.
  EXPECT_STREQ(tppe_chapter_field(c, 2, "title"), "");
  EXPECT_STREQ(tppe_chapter_field(c, -1, "title"), "");
  // Below chapters_min the accessors see none; the info JSON still lists them.
  ASSERT_EQ(tppe_set_config(c, "{\"chapters_min\":3}"), 0);
  EXPECT_EQ(tppe_chapter_count(c), 0);
  EXPECT_STREQ(tppe_chapter_field(c, 0, "title"), "");

  ASSERT_EQ(tppe_attachment_count(c), 1);
  EXPECT_STREQ(tppe_attachment_field(c, 0, "filename"), "font.ttf");
  EXPECT_STREQ(tppe_attachment_field(c, 0, "mimetype"), "font/ttf");
  EXPECT_STREQ(tppe_attachment_field(c, 0, "bytes"), "300");
  EXPECT_STREQ(tppe_attachment_field(c, 0, "stream"), "2");
  // The length is called "bytes"; "size" is not a field name and gives an empty string like any
  // unknown one.
  EXPECT_STREQ(tppe_attachment_field(c, 0, "size"), "");
  EXPECT_STREQ(tppe_attachment_field(c, 1, "filename"), "");
  std::vector<char> small(10, 'x'), big(300);
  // The return value is the attachment's full size whether or not anything was copied, so a null
  // buffer with capacity 0 asks for the size to allocate.
  EXPECT_EQ(tppe_attachment_data(c, 0, nullptr, 0), 300);
  EXPECT_EQ(tppe_attachment_data(c, 0, small.data(), 10), 300);
  // A buffer that is too small is left untouched rather than filled with the first 10 bytes; the
  // caller notices by the returned 300 exceeding its capacity.
  EXPECT_EQ(small, std::vector<char>(10, 'x'));
  EXPECT_EQ(tppe_attachment_data(c, 0, big.data(), 300), 300);
  EXPECT_EQ(std::string(big.begin(), big.end()), std::string(300, 'F'));
  EXPECT_EQ(tppe_attachment_data(c, 1, nullptr, 0), TPPE_E_RANGE);
  EXPECT_EQ(tppe_attachment_data(c, -1, nullptr, 0), TPPE_E_RANGE);
  tppe_close(c);

  // A minimum of 0 must not make chapters appear in a file that has none.
  c = tppe_open_path(dir_->file("surround.mp4").c_str(), "{\"chapters_min\":0}");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(tppe_chapter_count(c), 0);
  EXPECT_EQ(tppe_attachment_count(c), 0);
  ASSERT_TRUE(doc.parse(tppe_info_json(c)));
  EXPECT_EQ(doc.root().get("chapters").size(), 0u);
  EXPECT_EQ(doc.root().get("attachments").size(), 0u);
  tppe_close(c);
}

// Covers three cases of the hdr object: PQ with mastering and light level data, HLG with neither,
// and ordinary video, where it is null. The texts are compared literally, so key order and number
// format count too.
TEST_F(EngineInfo, HdrSummaries) {
  tppe_ctx *c = tppe_open_path(dir_->file("hdr10.mkv").c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  // The container carries no static metadata: it comes from the first frame, decoded at open.
  tpjson::Document frame;
  ASSERT_TRUE(frame.parse(probe("hdr10.mkv", "-show_frames -read_intervals %+#1 -show_entries frame=side_data_list")));
  // Relies on ffprobe listing the mastering display data first and the content light level second
  // for this clip.
  tpjson::Value sd = frame.root().get("frames").at(0).get("side_data_list");
  // ffprobe writes these values as fractions. Conversion stops at the slash, so "34000/50000"
  // gives 34000, the numerator that the engine's text carries.
  auto numerator = [](tpjson::Value v) { return std::atoll(std::string(v.get_str()).c_str()); };
  tpjson::Value md = sd.at(0), cll = sd.at(1);
  char want[512];
  std::snprintf(want, sizeof want,
                "{\"transfer\":\"pq\",\"transfer_code\":1,\"primaries\":9,\"matrix\":9,\"full_range\":0,"
                "\"mastering\":{\"prim_x\":[%lld,%lld,%lld],\"prim_y\":[%lld,%lld,%lld],\"wp_x\":%lld,\"wp_y\":%lld,"
                "\"min_lum\":%lld,\"max_lum\":%lld},\"cll\":{\"max_cll\":%lld,\"max_fall\":%lld}}",
                numerator(md.get("red_x")), numerator(md.get("green_x")), numerator(md.get("blue_x")),
                numerator(md.get("red_y")), numerator(md.get("green_y")), numerator(md.get("blue_y")),
                numerator(md.get("white_point_x")), numerator(md.get("white_point_y")),
                numerator(md.get("min_luminance")), numerator(md.get("max_luminance")),
                (long long)cll.get("max_content").get_sint(), (long long)cll.get("max_average").get_sint());
  std::string s = tppe_stream_json(c, 0);
  // The match runs from the hdr key to the closing brace, so it also fixes these two fields as the
  // last of the object.
  EXPECT_NE(s.find(std::string(",\"hdr\":") + want + ",\"hdr10plus_present\":0}"), std::string::npos) << s;
  EXPECT_NE(s.find("\"bit_depth\":10,"), std::string::npos) << s;
  // The probe left the demuxer at the start: the whole stream still plays.
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
  // One second at 25 fps. Dropped frames are counted in because timing may cost a few on a busy
  // machine; the sum shows that decoding the first frame at open lost none.
  EXPECT_EQ(c->stats.presented + c->stats.dropped, 25);
  EXPECT_GT(tppe_fake_hdr_calls(tppe_fake_for(c)), 0);
  tppe_close(c);

  // HLG must come with transfer code 2 and without the mastering and cll parts.
  c = tppe_open_path(dir_->file("hlg.mkv").c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  s = tppe_stream_json(c, 0);
  EXPECT_NE(s.find(",\"hdr\":{\"transfer\":\"hlg\",\"transfer_code\":2,\"primaries\":9,\"matrix\":9,\"full_range\":0},"
                   "\"hdr10plus_present\":0}"),
            std::string::npos)
      << s;
  tppe_close(c);

  c = tppe_open_path(dir_->file("surround.mp4").c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  s = tppe_stream_json(c, 0);
  EXPECT_NE(s.find(",\"sar\":\"1/1\",\"fps\":\"25/1\",\"bit_depth\":8,\"hdr\":null,\"hdr10plus_present\":0}"),
            std::string::npos)
      << s;
  // The clip has two streams, so -1 and 2 lie just outside the range on either side. The text call
  // answers with an empty object, the _into call below with an error code.
  EXPECT_STREQ(tppe_stream_json(c, -1), "{}");
  EXPECT_STREQ(tppe_stream_json(c, 2), "{}");
  tppe_buf b{};
  EXPECT_EQ(tppe_stream_json_into(c, &b, 2), TPPE_E_RANGE);
  EXPECT_EQ(tppe_stream_json_into(nullptr, &b, 0), TPPE_E_RANGE);
  EXPECT_EQ(tppe_stream_json_into(c, &b, 1), 0);
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix. The bit rate and other later values are left open.
  EXPECT_EQ(std::string(b.data).rfind("{\"index\":1,\"kind\":\"audio\",\"codec\":\"aac\",", 0), 0u) << b.data;
  tppe_buf_free(&b);
  tppe_close(c);
}

// The order matters: the fixed texts hold only for a context that has no backend and has not been
// pumped. Installing the backend, opening the decoders and planting a packet and drift figures
// then change the state step by step.
TEST_F(EngineInfo, StatusAndBufferStatus) {
  tppe_ctx *c = tppe_open_path(dir_->file("surround.mp4").c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  char want[1024];
  // Only the duration is filled in from the context. The zero bytes_read belongs to a medium
  // opened by path; the one opened through tppe_io further down does count its bytes.
  std::snprintf(want, sizeof want,
                "{\"playing\":0,\"eof\":0,\"rate\":1.000,\"clock_ticks\":0,\"audio_delay_ticks\":0,"
                "\"duration_ticks\":%lld,\"presented\":0,\"dropped\":0,\"repeated\":0,\"hw_frames\":0,\"sw_frames\":0,"
                "\"max_drift_ms\":0.000,\"mean_abs_drift_ms\":0.000,\"last_seek_landed_ticks\":0,\"bytes_read\":0,"
                "\"demux_guard_tripped\":0,\"backend\":\"\",\"selected\":{\"video\":0,\"audio\":1,\"sub_primary\":-1,"
                "\"sub_secondary\":-1},\"fallbacks\":[],\"audio_out\":\"pcm\",\"backend_abi\":0,\"decoders\":["
                "{\"index\":0,\"software\":0,\"open\":0,\"fallback_reason\":0},"
                "{\"index\":1,\"software\":0,\"open\":0,\"fallback_reason\":0}]}",
                (long long)c->duration_ticks);
  const char *info = tppe_info_json(c);
  // Copied now, because the status call on the next line reuses the buffer that info points to.
  std::string info_copy = info;
  EXPECT_STREQ(tppe_status_json(c), want);
  EXPECT_NE(info_copy, info);  // one buffer: the info text is gone
  EXPECT_STREQ(tppe_buffer_status(c),
               "{\"video_packets\":0,\"video_capacity\":64,\"audio_packets\":0,\"audio_capacity\":64,"
               "\"ahead_ticks\":0,\"bytes_read\":0,\"source_size\":0,\"eof\":0,\"demux_guard_tripped\":0,"
               "\"epoch\":0}");

  // The test backend is told to take h264 in hardware. That is why stream 0 later reports software
  // 0, while the AAC sound, which is not listed, reports 1.
  ASSERT_EQ(tppe_install_fake_backend(c, "{\"hw\":\"h264\"}"), 0);
  EXPECT_EQ(tppe_pump_video(c), 1);  // opens the decoders, nothing read yet
  EXPECT_EQ(tppe_pump_audio(c), 1);
  // A packet with 8 bytes of no meaning, stamped at 2 s and put straight into the video queue.
  // Nothing is pumped afterwards, so it is never decoded; it is there to be counted and to give a
  // known amount ahead of the clock.
  AVPacket *p = av_packet_alloc();
  ASSERT_EQ(av_new_packet(p, 8), 0);
  AVRational tb = c->slots[0].st->time_base;
  p->pts = av_rescale_q(2, AVRational{1, 1}, tb);
  ASSERT_EQ(tppe_q_push(&c->slots[0].q, p), 0);
  av_packet_free(&p);
  // Drift is kept in ticks and shown in milliseconds with three decimals: 12346 ticks are 1.2346
  // ms, shown as 1.235. The mean is 30001 / 2 ticks, about 1.50005 ms, shown as 1.500.
  c->stats.max_drift = 12346;
  c->stats.drift_sum = 30001;
  c->stats.drift_count = 2;
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(tppe_status_json(c)));
  EXPECT_EQ(str(doc.root().get("backend")), "fake");
  // 2 with the test backend installed, against 0 in the fixed text above, where there was none.
  EXPECT_EQ(doc.root().get("backend_abi").get_sint(), 2);
  std::string status = tppe_status_json(c);
  EXPECT_NE(status.find("\"max_drift_ms\":1.235,\"mean_abs_drift_ms\":1.500,"), std::string::npos) << status;
  EXPECT_NE(status.find("{\"index\":0,\"software\":0,\"open\":1,\"fallback_reason\":0}"), std::string::npos);
  EXPECT_NE(status.find("{\"index\":1,\"software\":1,\"open\":1,\"fallback_reason\":0}"), std::string::npos);
  ASSERT_TRUE(doc.parse(tppe_buffer_status(c)));
  EXPECT_EQ(doc.root().get("video_packets").get_sint(), 1);
  // The queued packet's 2 s, measured from a clock still at 0.
  EXPECT_EQ(doc.root().get("ahead_ticks").get_sint(), 20000000);
  tppe_close(c);

  // A data stream before the video: its decoder entry is skipped without a stray comma.
  tt::MemSource src;
  // The source offers seeking but no size function, which is why source_size is expected to be -1
  // below. src must outlive the context, which reads through a pointer to it.
  src.data = tt::read_file(dir_->file("stereo.ts"));
  tppe_io io = src.table(true, false);
  c = tppe_open_io(&io, "stereo.ts", nullptr);
  ASSERT_NE(c, nullptr);
  // The clip has no data stream, so the video slot is relabelled as one for the status call and
  // set back before the buffer status is read.
  c->slots[0].kind = TPPE_KIND_DATA;
  status = tppe_status_json(c);
  EXPECT_NE(status.find("\"decoders\":[{\"index\":1,"), std::string::npos) << status;
  c->slots[0].kind = TPPE_KIND_VIDEO;
  // With no video selected, the buffer status must report zeros for it instead of using -1 as a
  // slot index.
  c->sel_video = -1;
  ASSERT_TRUE(doc.parse(tppe_buffer_status(c)));
  EXPECT_EQ(doc.root().get("video_packets").get_sint(), 0);
  EXPECT_EQ(doc.root().get("video_capacity").get_sint(), 0);
  EXPECT_EQ(doc.root().get("ahead_ticks").get_sint(), 0);
  EXPECT_EQ(doc.root().get("source_size").get_sint(), -1);
  EXPECT_GT(doc.root().get("bytes_read").get_sint(), 0);
  EXPECT_EQ(tppe_bytes_read(c), doc.root().get("bytes_read").get_sint());
  tppe_close(c);

  // Without a context the texts are an empty object, the counts and duration 0, the stream index
  // -1 and a chapter field an empty string, so callers need no null check before these calls.
  for (auto fn : {tppe_info_json, tppe_status_json, tppe_buffer_status}) EXPECT_STREQ(fn(nullptr), "{}");
  EXPECT_STREQ(tppe_stream_json(nullptr, 0), "{}");
  EXPECT_EQ(tppe_nb_streams(nullptr), 0);
  EXPECT_EQ(tppe_stream_index_at(nullptr, 0), -1);
  EXPECT_EQ(tppe_duration_ticks(nullptr), 0);
  EXPECT_EQ(tppe_chapter_count(nullptr), 0);
  EXPECT_STREQ(tppe_chapter_field(nullptr, 0, "title"), "");
  EXPECT_EQ(tppe_attachment_count(nullptr), 0);
}

}  // namespace
