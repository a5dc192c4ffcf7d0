// Frame checksums against ffmpeg's framemd5, frame grabs, remux, and the software frame
// conversion for the platform backend.
#include "helpers.h"
#include "tp_picture.h"
#include "tpjson.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace tppe {
// Checks the engine's media tools by running them on small generated clips and comparing the
// results with the ffmpeg and ffprobe command lines, or with a second run of the same call. Tests
// on the shared fixture open a context on a clip, call the tool, read its text or error back from
// that context and close it; muxing and pixel conversion are called without one. Buffer tests
// convert into memory followed by guard bytes, so a store past the end shows up. The flag declared
// here is a process-wide switch that one test turns on to force the fallback image format.
extern bool grab_png_disabled;
}

namespace {

constexpr int64_t kSec = TPPE_TICKS_PER_SECOND;

// The newline is dropped from each entry and a final newline adds no empty entry, so empty text
// gives an empty vector.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The clips are encoded once and shared by the whole suite. Tests that write into the directory
// need file names of their own, or they would overwrite a clip that another test opens.
class EngineTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    // Picture and sound together, with B-frames, so decode order differs from display order.
    clip_ = tt::make_clip(*dir_, "tools.mp4", "160x120:rate=25", "48000:2", 2, "-bf 2 -preset medium");
    // Picture only: 30 frames in one second. The muxing test relies on both the count and the
    // missing audio.
    mkv_ = tt::make_clip(*dir_, "tools.mkv", "96x64:rate=30", "", 1);
    audio_ = tt::make_clip(*dir_, "sound.m4a", "", "44100:1", 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A pointer, so the directory is created when the suite starts rather than during static
  // initialisation.
  static tt::TempDir *dir_;
  static std::string clip_, mkv_, audio_;
};
tt::TempDir *EngineTools::dir_ = nullptr;
std::string EngineTools::clip_, EngineTools::mkv_, EngineTools::audio_;

TEST_F(EngineTools, FrameChecksumsMatchFfmpeg) {
  for (const std::string &path : {clip_, mkv_}) {
    // The empty name keeps the decoder's own pixel format, so that pass compares decoding alone;
    // the other two add a conversion.
    for (const char *fmt : {"", "rgb24", "gray"}) {
      SCOPED_TRACE(path + " " + fmt);
      std::string want;
      // The scaler is fixed to bilinear on ffmpeg's side, because checksums match only if both
      // sides convert with the same algorithm.
      std::string conv = *fmt ? std::string(" -pix_fmt ") + fmt + " -sws_flags bilinear" : "";
      ASSERT_EQ(tt::run("ffmpeg -nostdin -loglevel error -i '" + path + "' -map 0:v" + conv + " -f framemd5 -", &want),
                0);
      tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(tppe_framemd5(c, c->sel_video, fmt), 0) << tppe_last_error(c);
      std::vector<std::string> got = lines(tppe_framemd5_text(c)), exp = lines(want);
      // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
      ASSERT_EQ(got.size(), exp.size());
      // Keeps two nearly empty outputs from passing as equal. With frame rows from index 10 on, 21
      // lines mean at least 11 frames.
      ASSERT_GT(got.size(), 20u);
      for (size_t i = 0; i < got.size(); i++) {
        // This line names the library version, which may differ between the ffmpeg program and the
        // linked library. The search from position 0 acts as a starts-with test.
        if (exp[i].rfind("#software:", 0) == 0) continue;
        EXPECT_EQ(got[i], exp[i]) << "line " << i;
      }
      tppe_close(c);
    }
  }
}

TEST_F(EngineTools, FrameChecksumErrorsAndHeader) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(tppe_framemd5(nullptr, 0, nullptr), TPPE_E_INVAL);
  // An existing stream of the wrong kind is an invalid argument; an index outside the streams, as
  // in the next two calls, is a range error.
  EXPECT_EQ(tppe_framemd5(c, c->sel_audio, nullptr), TPPE_E_INVAL);
  EXPECT_EQ(tppe_framemd5(c, 70, nullptr), TPPE_E_RANGE);
  EXPECT_EQ(tppe_framemd5(c, -1, nullptr), TPPE_E_RANGE);
  EXPECT_EQ(tppe_framemd5(c, c->sel_video, "no-such-format"), TPPE_E_INVAL);
  // Failed runs leave empty text, and even a null context yields an empty string rather than null.
  EXPECT_STREQ(tppe_framemd5_text(c), "");
  EXPECT_STREQ(tppe_framemd5_text(nullptr), "");
  // A stream without an average frame rate keeps its own time base in the header.
  c->slots[c->sel_video].st->avg_frame_rate = AVRational{0, 1};
  ASSERT_EQ(tppe_framemd5(c, c->sel_video, "rgb24"), 0);
  std::vector<std::string> got = lines(tppe_framemd5_text(c));
  // Read from the stream rather than written as a constant, since the container chooses it.
  AVRational tb = c->slots[c->sel_video].st->time_base;
  EXPECT_EQ(got[4], "#tb 0: " + std::to_string(tb.num) + "/" + std::to_string(tb.den));
  EXPECT_EQ(got[3], "#software: Lavf63.1.102");
  // The size is right-aligned in eight characters after the comma and space: 57600 has five
  // digits, so three padding spaces plus the separator make four.
  EXPECT_NE(got[10].find(",    57600, "), std::string::npos) << got[10];  // 160 x 120 x 3
  // After a run the medium still plays from a seek.
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  ASSERT_EQ(tppe_seek(c, 0, 0), 0);
  EXPECT_EQ(tt::play_to_end(c), 2);
  tppe_close(c);
}

// Mean absolute difference of two byte buffers.
double mean_diff(const std::string &a, const std::string &b) {
  // The huge value makes an empty or wrongly sized buffer fail an upper limit, and it avoids
  // dividing by zero.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  // Plain char may be signed, so each byte goes through uint8_t first; otherwise 0xFF against 0x00
  // would count as 1 instead of 255.
  for (size_t i = 0; i < a.size(); i++) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

TEST_F(EngineTools, GrabAtTimeAndToFile) {
  tppe_ctx *c = tppe_open_path(clip_.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  // A null buffer asks for the byte count, and zero width and height mean the video's own size:
  // 160 x 120 x 4 = 76800.
  EXPECT_EQ(tppe_grab_frame(c, 0, 0, 0, nullptr, 0), 160 * 120 * 4);
  // The capacity of 100 is ignored when there is no buffer; the answer is still 19200.
  EXPECT_EQ(tppe_grab_frame(c, 0, 80, 60, nullptr, 100), 80 * 60 * 4);
  EXPECT_EQ(tppe_last_seek_landed_ticks(c), 0);  // a size query decodes and moves nothing
  EXPECT_EQ(tppe_source_epoch(c), 0u);

  // The frame at 1.2 s, as ffmpeg decodes it.
  std::string want;
  ASSERT_EQ(tt::run("ffmpeg -nostdin -loglevel error -ss 1.2 -i '" + clip_ +
                        "' -frames:v 1 -sws_flags bilinear -pix_fmt rgba -f rawvideo -",
                    &want),
            0);
  std::string got(160 * 120 * 4, '\0');
  // There are ten million ticks in a second, so 12000000 is 1.2 s, which is frame 30 at 25 frames
  // per second.
  ASSERT_EQ(tppe_grab_frame(c, 12000000, 0, 0, reinterpret_cast<uint8_t *>(got.data()), int64_t(got.size())),
            int64_t(got.size()))
      << tppe_last_error(c);
  // An average under one level leaves room for rounding differences between the two conversions.
  EXPECT_LT(mean_diff(got, want), 1.0);
  std::string other;
  ASSERT_EQ(tt::run("ffmpeg -nostdin -loglevel error -ss 0.4 -i '" + clip_ +
                        "' -frames:v 1 -sws_flags bilinear -pix_fmt rgba -f rawvideo -",
                    &other),
            0);
  // A frame from another time must be further away, which shows that the small difference above
  // comes from hitting the right moment.
  EXPECT_GT(mean_diff(got, other), mean_diff(got, want));

  // A grab at the clock leaves the engine at the clock.
  ASSERT_EQ(tppe_seek(c, 8000000, 0), 0);
  int64_t clock = tppe_clock_now(c);
  // Time -1 grabs at the current clock. The 32 x 24 picture needs 3072 bytes and overwrites the
  // start of the larger buffer, so the comparisons above have to come first.
  ASSERT_GT(tppe_grab_frame(c, -1, 32, 24, reinterpret_cast<uint8_t *>(got.data()), int64_t(got.size())), 0);
  // 200000 ticks are 20 ms, half of a 40 ms frame.
  EXPECT_NEAR(double(tppe_clock_now(c)), double(clock), 200000.0);
  EXPECT_NEAR(double(tppe_last_seek_landed_ticks(c)), double(clock), 200000.0);

  std::string png = dir_->file("grab.png"), ppm = dir_->file("grab.ppm");
  // The return value tells which format was written: 1 for PNG, 2 for the PPM fallback.
  EXPECT_EQ(tppe_grab_frame_to_file(c, 12000000, 64, 48, png.c_str()), 1) << tppe_last_error(c);
  std::string probe;
  ASSERT_EQ(tt::run("ffprobe -v error -of json -show_streams '" + png + "'", &probe), 0);
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(probe));
  tpjson::Value st = doc.root().get("streams").at(0);
  EXPECT_EQ(st.get("codec_name").get_str(), "png");
  EXPECT_EQ(st.get("width").get_sint(), 64);
  EXPECT_EQ(st.get("height").get_sint(), 48);
  EXPECT_EQ(st.get("pix_fmt").get_str(), "rgba");

  tppe::grab_png_disabled = true;
  int32_t r = tppe_grab_frame_to_file(c, 12000000, 64, 48, ppm.c_str());
  // Reset before any check can leave the test, because the flag is global and would change later
  // grabs.
  tppe::grab_png_disabled = false;
  EXPECT_EQ(r, 2);
  std::string data = tt::read_file(ppm);
  std::string header = "P6\n64 48\n255\n";
  // 13 header bytes plus 9216 of pixels. The size has to hold before the loop below, which reads
  // at computed offsets.
  ASSERT_EQ(data.size(), header.size() + 64 * 48 * 3);
  EXPECT_EQ(data.substr(0, header.size()), header);
  std::string rgba(64 * 48 * 4, '\0');
  ASSERT_GT(tppe_grab_frame(c, 12000000, 64, 48, reinterpret_cast<uint8_t *>(rgba.data()), int64_t(rgba.size())), 0);
  for (int i = 0; i < 64 * 48; i++) {
    // PPM has no alpha, so three bytes are compared at steps of 3 and 4: pixel 1 is file bytes 16
    // to 18 against grab bytes 4 to 6.
    ASSERT_EQ(data.compare(header.size() + i * 3, 3, rgba, i * 4, 3), 0) << "pixel " << i;
  }

  std::string bad = dir_->file("no-such-dir/grab.png");
  EXPECT_EQ(tppe_grab_frame_to_file(c, 0, 0, 0, bad.c_str()), TPPE_E_DEMUX);
  EXPECT_EQ(tppe_last_error(c), "grab: cannot write " + bad);
  EXPECT_EQ(tppe_grab_frame_to_file(c, 0, 0, 0, nullptr), TPPE_E_INVAL);
  EXPECT_EQ(tppe_grab_frame(nullptr, 0, 0, 0, nullptr, 0), TPPE_E_INVAL);
  // Clearing the selection imitates a medium without video. It comes last because later grabs on
  // this context would fail too.
  c->sel_video = -1;
  EXPECT_EQ(tppe_grab_frame(c, 0, 0, 0, nullptr, 0), TPPE_E_RANGE);
  EXPECT_STREQ(tppe_last_error(c), "grab: no video stream");
  tppe_close(c);
}

TEST_F(EngineTools, Combine) {
  std::string out = dir_->file("combined.mkv");
  // With a null format name the muxer is chosen from the output path's extension.
  ASSERT_EQ(tppe_combine(mkv_.c_str(), audio_.c_str(), out.c_str(), nullptr), 0) << tppe_combine_last_error();
  EXPECT_STREQ(tppe_combine_last_error(), "");
  std::string probe;
  ASSERT_EQ(tt::run("ffprobe -v error -of json -show_streams -show_format '" + out + "'", &probe), 0);
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(probe));
  tpjson::Value streams = doc.root().get("streams");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams.at(0).get("codec_name").get_str(), "h264");
  EXPECT_EQ(streams.at(1).get("codec_name").get_str(), "aac");
  EXPECT_EQ(streams.at(1).get("channels").get_sint(), 1);
  // One second of video joined with two of audio lasts two seconds, so the longer track is not cut
  // to the shorter.
  EXPECT_NEAR(std::atof(std::string(doc.root().get("format").get("duration").get_str()).c_str()), 2.0, 0.1);
  EXPECT_EQ(tt::ffprobe_video_frames(out), 30);
  // An explicit format name that does not exist falls back to the path's.
  std::string out2 = dir_->file("combined2.mp4");
  ASSERT_EQ(tppe_combine(mkv_.c_str(), audio_.c_str(), out2.c_str(), "no-such-muxer"), 0) << tppe_combine_last_error();
  EXPECT_EQ(tt::ffprobe_video_frames(out2), 30);

  // Each row breaks one input and expects both the code and the exact message, including the path
  // at fault.
  const struct {
    std::string video, audio, out;
    int32_t code;
    std::string message;
  } errors[] = {
      {audio_, audio_, out, TPPE_E_RANGE, "no video in " + audio_},
      {mkv_, mkv_, out, TPPE_E_RANGE, "no audio in " + mkv_},
      {dir_->file("missing.mp4"), audio_, out, TPPE_E_OPEN, "open " + dir_->file("missing.mp4")},
      {mkv_, audio_, dir_->file("out.unknownext"), TPPE_E_OPEN, "no muxer for " + dir_->file("out.unknownext")},
      {mkv_, audio_, dir_->file("no-dir/out.mkv"), TPPE_E_DEMUX, "cannot write " + dir_->file("no-dir/out.mkv")},
  };
  for (const auto &k : errors) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(tppe_combine(k.video.c_str(), k.audio.c_str(), k.out.c_str(), nullptr), k.code);
    EXPECT_EQ(tppe_combine_last_error(), k.message);
  }
  EXPECT_EQ(tppe_combine(nullptr, audio_.c_str(), out.c_str(), nullptr), TPPE_E_INVAL);
  EXPECT_STREQ(tppe_combine_last_error(), "null path");
}

TEST(EngineConvert, SoftwareFrameToBgra) {
  // A 4:2:0 frame of 1920 x 1080, flat mid grey with neutral chroma.
  const int w = 1920, h = 1080;
  // 4:2:0 halves chroma in both directions, giving two planes of 960 x 540.
  std::vector<uint8_t> y(size_t(w) * h, 126), u(size_t(w / 2) * (h / 2), 128), v(size_t(w / 2) * (h / 2), 128);
  tppe_sw_frame f{};
  f.width = w;
  f.height = h;
  f.pix_fmt = AV_PIX_FMT_YUV420P;
  f.data[0] = y.data();
  f.data[1] = u.data();
  f.data[2] = v.data();
  f.linesize[0] = w;
  f.linesize[1] = f.linesize[2] = w / 2;
  std::vector<uint8_t> dst(size_t(7680) * h);
  // Preset to a value that no conversion returns, so the checks below prove that the call wrote
  // them.
  int32_t ow = -1, oh = -1;
  ASSERT_EQ(tppe_apple_sw_to_bgra(&f, dst.data(), 7680, &ow, &oh), 0);
  EXPECT_EQ(ow, 1920);
  EXPECT_EQ(oh, 1080);
  // Limited-range 126 is about 128 in full range; alpha is opaque.
  EXPECT_NEAR(dst[0], 128, 2);
  EXPECT_NEAR(dst[1], 128, 2);
  EXPECT_NEAR(dst[2], 128, 2);
  EXPECT_EQ(dst[3], 255);
  // The alpha of the bottom right pixel, which is also the last byte of the buffer, so the
  // conversion reached the end.
  EXPECT_EQ(dst[size_t(7680) * 1079 + 4 * 1919 + 3], 255);

  // Reset so that the checks further down show that rejected calls leave the output sizes alone.
  ow = oh = -1;
  tppe_sw_frame bad = f;
  bad.width = 0;
  EXPECT_EQ(tppe_apple_sw_to_bgra(&bad, dst.data(), 7680, &ow, &oh), TPPE_E_INVAL);
  bad = f;
  bad.data[0] = nullptr;
  EXPECT_EQ(tppe_apple_sw_to_bgra(&bad, dst.data(), 7680, &ow, &oh), TPPE_E_INVAL);
  EXPECT_EQ(tppe_apple_sw_to_bgra(&f, dst.data(), 7676, &ow, &oh), TPPE_E_INVAL);  // rows would overlap
  EXPECT_EQ(tppe_apple_sw_to_bgra(&f, nullptr, 7680, &ow, &oh), TPPE_E_INVAL);
  EXPECT_EQ(tppe_apple_sw_to_bgra(nullptr, dst.data(), 7680, &ow, &oh), TPPE_E_INVAL);
  EXPECT_EQ(tppe_apple_sw_to_bgra(&f, dst.data(), 7680, nullptr, &oh), TPPE_E_INVAL);
  EXPECT_EQ(ow, -1);
  EXPECT_EQ(oh, -1);
  bad = f;
  // A format number unknown to the library has an error code of its own, apart from the one for
  // bad arguments.
  bad.pix_fmt = 100000;
  EXPECT_EQ(tppe_apple_sw_to_bgra(&bad, dst.data(), 7680, &ow, &oh), TPPE_E_ABI);
}

// The scaler's vector code stores past a row's last pixel, unseen by the sanitizers: a
// caller's rows packed as tight as allowed, then guard bytes that must stay as they were.
TEST(EngineConvert, TightRowsHoldTheScalersStores) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_NV12,
                                   AV_PIX_FMT_YUV420P10LE};
  // Odd sizes leave a half-covered chroma sample at the edge, and several widths end partway
  // through a vector: 426 is 26 blocks of 16 pixels plus 10.
  const struct {
    int w, h;
  } sizes[] = {{2, 2}, {15, 9}, {24, 7}, {424, 240}, {426, 240}, {426, 241}, {300, 300}, {16, 4096}, {1918, 1080}};
  for (AVPixelFormat fmt : formats)
    for (const auto &k : sizes)
      for (int extra : {0, 4, 64}) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(fmt)) + " " + std::to_string(k.w) + "x" + std::to_string(k.h) +
                     " stride +" + std::to_string(extra));
        tp_test::TestPicture pic(fmt, k.w, k.h);
        ASSERT_NE(pic.frame.data[0], nullptr);
        const int32_t stride = k.w * 4 + extra, roomy = k.w * 4 + 256;
        // Exactly stride times height. With no extra stride the guard begins right after the last
        // pixel, so even a one-byte overrun is caught.
        tp_test::GuardedBlock dst(size_t(stride) * size_t(k.h));
        // The reference copy has 256 spare bytes per row and 4096 at the end, so stores past a
        // row's pixels land in padding and cannot disturb the next row.
        std::vector<uint8_t> want(size_t(roomy) * size_t(k.h) + 4096);
        int32_t ow = 0, oh = 0;
        ASSERT_EQ(tppe_apple_sw_to_bgra(&pic.frame, want.data(), roomy, &ow, &oh), 0);
        ASSERT_EQ(tppe_apple_sw_to_bgra(&pic.frame, dst.data(), stride, &ow, &oh), 0);
        EXPECT_EQ(ow, k.w);
        EXPECT_EQ(oh, k.h);
        EXPECT_EQ(dst.overrun(), 0u);
        int bad_rows = 0;
        // The strides differ, so rows are compared one by one and only over their pixels; padding
        // may hold anything. Counting bad rows gives one failure instead of thousands.
        for (int y = 0; y < k.h; y++)
          bad_rows += std::memcmp(dst.data() + size_t(y) * size_t(stride), want.data() + size_t(y) * size_t(roomy),
                                  size_t(k.w) * 4) != 0;
        EXPECT_EQ(bad_rows, 0);
      }
}

// Grabs fill exactly the bytes they ask for, at the video's own size (a 240p picture whose
// rows end short of a 16-pixel boundary) and scaled.
TEST_F(EngineTools, GrabsStayInTheirBuffer) {
  std::string clip = tt::make_clip(*dir_, "rung.mp4", "426x240:rate=25", "", 1);
  tppe_ctx *c = tppe_open_path(clip.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  const struct {
    int w, h;
  } sizes[] = {{0, 0}, {424, 240}, {426, 241}, {2, 2}, {15, 9}, {300, 300}};
  for (const auto &k : sizes) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    // The size query comes first, as a caller would do it, and its answer sets the exact size of
    // the guarded buffer.
    int64_t n = tppe_grab_frame(c, 0, k.w, k.h, nullptr, 0);
    // Zero stands for the clip's own 426 x 240, which needs 408960 bytes.
    const int w = k.w ? k.w : 426, h = k.h ? k.h : 240;
    ASSERT_EQ(n, int64_t(w) * h * 4);
    tp_test::GuardedBlock buf{size_t(n)};
    // Half a second into a one-second clip, with a capacity that leaves no spare byte.
    ASSERT_EQ(tppe_grab_frame(c, 5000000, k.w, k.h, buf.data(), n), n) << tppe_last_error(c);
    EXPECT_EQ(buf.overrun(), 0u);
    EXPECT_EQ(buf.data()[n - 1], 255) << "the last pixel is opaque";
  }
  tppe_close(c);
}

TEST(EngineConvert, PixelFormatNames) {
  char buf[32];
  EXPECT_EQ(tppe_apple_pixfmt_name(AV_PIX_FMT_NV12, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "nv12");
  // A short buffer truncates the name and still succeeds: four bytes hold three characters and the
  // terminator.
  EXPECT_EQ(tppe_apple_pixfmt_name(AV_PIX_FMT_YUV420P10LE, buf, 4), 0);
  EXPECT_STREQ(buf, "yuv");
  EXPECT_EQ(tppe_apple_pixfmt_name(-1, buf, sizeof buf), -1);
  // An unknown format also clears the buffer, so the name from the previous call does not linger.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(tppe_apple_pixfmt_name(100000, buf, sizeof buf), -1);
  EXPECT_EQ(tppe_apple_pixfmt_name(AV_PIX_FMT_NV12, nullptr, 8), -1);
  EXPECT_EQ(tppe_apple_pixfmt_name(AV_PIX_FMT_NV12, buf, 0), -1);
  // The 12-bit row expects 1 as well, so the answer means deeper than 8 bits rather than exactly
  // 10.
  const struct {
    const char *name;
    int32_t ten;
  } cases[] = {{"yuv420p10le", 1}, {"p010le", 1}, {"yuv420p12le", 1}, {"yuv420p", 0}, {"nv12", 0}, {"rgba", 0}};
  for (const auto &k : cases) EXPECT_EQ(tppe_apple_pixfmt_is_10bit(av_get_pix_fmt(k.name)), k.ten) << k.name;
  EXPECT_EQ(tppe_apple_pixfmt_is_10bit(-1), 0);
}

}  // namespace
