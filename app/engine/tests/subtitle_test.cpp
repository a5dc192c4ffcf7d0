// Subtitles through the test backend: cue lookup, redraws and clears, delay, palette bitmaps,
// libass text bitmaps with pinned fonts, external files and subtitle events.
#include "helpers.h"

#include "tpjson.h"

namespace {

const char kSrt[] =
    "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"
    "2\n00:00:03,000 --> 00:00:04,500\nWorld, again\n\n"
    "3\n00:00:05,000 --> 00:00:05,500\nLast\n\n";

// Fonts come only from a folder of the test's own and a fontconfig file naming it.
void pin_fonts(const tt::TempDir &dir) {
  const std::string src = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::exists(src)) << "fonts-dejavu-core is not installed";
  std::filesystem::create_directories(dir.file("fonts"));
  std::filesystem::copy_file(src, dir.file("fonts/DejaVuSans.ttf"));
  std::ofstream(dir.file("fonts.conf")) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << dir.file("fonts")
                                        << "</dir><cachedir>" << dir.file("cache") << "</cachedir>"
                                        << "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family>"
                                        << "</prefer></alias></fontconfig>\n";
  setenv("FONTCONFIG_FILE", dir.file("fonts.conf").c_str(), 1);
}

std::string options_with_fonts(const tt::TempDir &dir) {
  return "{\"fonts_dir\":\"" + dir.file("fonts") + "\"}";
}

// A subtitle-only Matroska file made from an SRT text.
std::string make_sub_mkv(const tt::TempDir &dir, const std::string &name, const std::string &srt,
                         const std::string &video = "") {
  std::ofstream(dir.file(name + ".srt")) << srt;
  std::string out = dir.file(name + ".mkv");
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  if (!video.empty()) cmd += " -f lavfi -i " + video;
  cmd += " -i '" + dir.file(name + ".srt") + "'";
  if (!video.empty()) cmd += " -map 0:v -map 1:s -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p";
  cmd += " -c:s srt '" + out + "' 2>&1";
  std::string log;
  EXPECT_EQ(tt::run(cmd, &log), 0) << log;
  return out;
}

int32_t first_subtitle(tppe_ctx *c) {
  for (int32_t i = 0; i < tppe_nb_streams(c); i++)
    if (c->slots[i].kind == TPPE_KIND_SUBTITLE) return i;
  return -1;
}

uint32_t fnv(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

struct Opened {
  tppe_ctx *c = nullptr;
  tppe_fake *f = nullptr;
  explicit Opened(const std::string &path, const std::string &opts = "{}") {
    c = tppe_open_path(path.c_str(), opts.c_str());
    EXPECT_NE(c, nullptr) << tppe_last_open_error();
    if (!c) return;
    EXPECT_EQ(tppe_install_fake_backend(c, "{}"), 0);
    f = tppe_fake_for(c);
  }
  ~Opened() { tppe_close(c); }
};

constexpr int64_t S = TPPE_TICKS_PER_SECOND;

// One member of a JSON object text.
struct Json {
  tpjson::Document doc;
  bool ok;
  explicit Json(const char *text) : ok(doc.parse(std::string_view(text ? text : ""))) {}
  int64_t num(const char *key) const { return doc.root().get(key).get_sint(); }
  std::string str(const char *key) const { return std::string(doc.root().get(key).get_str()); }
};

}  // namespace

TEST(EngineSubtitles, DelayClampsAndClearsOnlyWhatIsShown) {
  tt::TempDir dir;
  pin_fonts(dir);
  Opened o(make_sub_mkv(dir, "d", kSrt), options_with_fonts(dir));
  ASSERT_NE(o.c, nullptr);
  EXPECT_EQ(tppe_subtitle_delay(nullptr), 0);
  EXPECT_EQ(tppe_set_subtitle_delay(nullptr, 1), TPPE_E_INVAL);
  EXPECT_EQ(tppe_set_subtitle_delay(o.c, 7000000000LL), 0);
  EXPECT_EQ(tppe_subtitle_delay(o.c), 6000000000LL);
  EXPECT_EQ(tppe_set_subtitle_delay(o.c, -7000000000LL), 0);
  EXPECT_EQ(tppe_subtitle_delay(o.c), -6000000000LL);

  // +2 s: the cue of 1..2 s shows at 3.5 s, handed over with start 3 s and duration 1 s.
  ASSERT_EQ(tppe_set_subtitle_delay(o.c, 2 * S), 0);
  ASSERT_EQ(tppe_select(o.c, -1, -1, first_subtitle(o.c), -1), 0);
  int32_t clears = tppe_fake_sub_clears(o.f);
  ASSERT_EQ(tppe_render_subtitle(o.c, 3 * S + S / 2), 0);
  ASSERT_EQ(tppe_fake_sub_overlays(o.f), 1);
  int64_t start = 0, dur = 0;
  ASSERT_EQ(tppe_fake_sub_entry(o.f, 0, &start, &dur), 0);
  EXPECT_EQ(start, 3 * S);
  EXPECT_EQ(dur, S);
  // A delay change while shown clears once; with nothing shown it calls nothing.
  EXPECT_EQ(tppe_set_subtitle_delay(o.c, 2 * S), 0);
  EXPECT_EQ(tppe_fake_sub_clears(o.f), clears + 1);
  EXPECT_EQ(tppe_set_subtitle_delay(o.c, 2 * S), 0);
  EXPECT_EQ(tppe_fake_sub_clears(o.f), clears + 1);
}

TEST(EngineSubtitles, OneOverlayPerCueRedrawBackwardsClearAtEnd) {
  tt::TempDir dir;
  pin_fonts(dir);
  Opened o(make_sub_mkv(dir, "r", kSrt), options_with_fonts(dir));
  ASSERT_NE(o.c, nullptr);
  ASSERT_EQ(tppe_select(o.c, -1, -1, first_subtitle(o.c), -1), 0);
  EXPECT_EQ(tppe_render_subtitle(o.c, S / 2), 1);
  EXPECT_EQ(tppe_fake_sub_overlays(o.f), 0);
  EXPECT_EQ(tppe_render_subtitle(o.c, S + S / 5), 0);
  EXPECT_EQ(tppe_render_subtitle(o.c, S + S / 2), 0);
  EXPECT_EQ(tppe_fake_sub_overlays(o.f), 1);
  // Without video the text bitmap is a 1280x720 frame at the origin.
  int32_t w = 0, h = 0, x = -1, y = -1;
  uint32_t hash1 = 0;
  ASSERT_EQ(tppe_fake_last_overlay(o.c, &w, &h, &x, &y, &hash1), 0);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_NE(hash1, fnv(std::vector<uint8_t>(size_t(1280) * 720 * 4, 0).data(), size_t(1280) * 720 * 4))
      << "the text bitmap is empty";
  // Back inside the same cue: drawn again.
  EXPECT_EQ(tppe_render_subtitle(o.c, S + S / 10), 0);
  EXPECT_EQ(tppe_fake_sub_overlays(o.f), 2);
  int32_t clears = tppe_fake_sub_clears(o.f);
  EXPECT_EQ(tppe_render_subtitle(o.c, 2 * S + S / 2), 1);
  EXPECT_EQ(tppe_fake_sub_clears(o.f), clears + 1);
  EXPECT_EQ(tppe_render_subtitle(o.c, 2 * S + S / 2 + 1), 1);
  EXPECT_EQ(tppe_fake_sub_clears(o.f), clears + 1);
  EXPECT_EQ(tppe_render_subtitle(o.c, 3 * S + S / 2), 0);
  EXPECT_EQ(tppe_fake_sub_overlays(o.f), 3);

  // The same cue renders to the same bytes in a fresh context: fonts come only from the pinned folder.
  Opened o2(o.c ? make_sub_mkv(dir, "r2", kSrt) : "", options_with_fonts(dir));
  ASSERT_NE(o2.c, nullptr);
  ASSERT_EQ(tppe_select(o2.c, -1, -1, first_subtitle(o2.c), -1), 0);
  ASSERT_EQ(tppe_render_subtitle(o2.c, S + S / 5), 0);
  uint32_t hash2 = 0;
  ASSERT_EQ(tppe_fake_last_overlay(o2.c, nullptr, nullptr, nullptr, nullptr, &hash2), 0);
  EXPECT_EQ(hash1, hash2);

  // With sub_render off text cues draw nothing.
  Opened o3(make_sub_mkv(dir, "r3", kSrt), "{\"sub_render\":false}");
  ASSERT_NE(o3.c, nullptr);
  ASSERT_EQ(tppe_select(o3.c, -1, -1, first_subtitle(o3.c), -1), 0);
  EXPECT_EQ(tppe_render_subtitle(o3.c, S + S / 5), 1);
  EXPECT_EQ(tppe_fake_sub_overlays(o3.f), 0);
}

namespace {

// The rows of a straight-alpha RGBA bitmap that hold any ink.
int32_t ink_rows(const std::vector<uint8_t> &rgba, int32_t w, int32_t h) {
  int32_t top = -1, bottom = -1;
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++)
      if (rgba[(size_t(y) * w + x) * 4 + 3] > 32) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  return top < 0 ? 0 : bottom - top + 1;
}

// A backend that keeps the last overlay's pixels.
struct OverlayCapture {
  std::vector<uint8_t> rgba;
  int32_t w = 0, h = 0;
  tppe_backend table{};
  OverlayCapture() {
    table.abi = 1;
    table.name = "capture";
    table.ctx = this;
    table.subtitle_overlay = [](void *ctx, const uint8_t *px, int32_t w, int32_t h, int32_t stride, int32_t, int32_t,
                                int64_t, int64_t) -> int32_t {
      auto *self = static_cast<OverlayCapture *>(ctx);
      self->w = w;
      self->h = h;
      self->rgba.resize(size_t(w) * h * 4);
      for (int32_t y = 0; y < h; y++) std::memcpy(&self->rgba[size_t(y) * w * 4], px + size_t(y) * stride, size_t(w) * 4);
      return 0;
    };
    table.subtitle_clear = [](void *) -> int32_t { return 0; };
  }
};

// The first subtitle track of a file rendered once at `at`, as the backend was handed it.
void render_first_subtitle(const tt::TempDir &dir, const std::string &path, int64_t at, OverlayCapture *cap) {
  tppe_ctx *c = tppe_open_path(path.c_str(), options_with_fonts(dir).c_str());
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_backend(c, &cap->table), 0);
  ASSERT_EQ(tppe_select(c, -1, -1, first_subtitle(c), -1), 0);
  EXPECT_EQ(tppe_render_subtitle(c, at), 0);
  tppe_close(c);
}

// The box around the pixels with ink (alpha above 32) inside a part of a straight-alpha RGBA
// bitmap; empty when there is none.
struct Box {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
Box ink_box(const std::vector<uint8_t> &rgba, int32_t w, int32_t h, Box part = {0, 0, INT32_MAX, INT32_MAX}) {
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (int32_t y = std::max(part.y, 0); y < h && y - part.y < part.h; y++)
    for (int32_t x = std::max(part.x, 0); x < w && x - part.x < part.w; x++)
      if (rgba[(size_t(y) * w + x) * 4 + 3] > 32) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace

TEST(EngineSubtitles, TextSubtitlesKeepTheirShareOfThePictureHeight) {
  tt::TempDir dir;
  pin_fonts(dir);
  // A line with ascenders and descenders, as a text subtitle and as a script with its own
  // resolution (which it keeps: size 20 of 1080 rows stays small).
  const std::string srt = "1\n00:00:00,500 --> 00:00:02,500\nShowing the lights, jq\n\n";
  const std::string ass =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\nStyle: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,"
      "&H00000000,0,0,0,0,100,100,0,0,1,1,1,2,10,10,10,1\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:00.50,0:00:02.50,Default,,0,0,0,,Showing the lights, jq\n";
  struct Case {
    const char *name;
    int32_t w, h;
    bool script;
    double low, high;  // text height over picture height
  } cases[] = {
      {"srt1080", 1920, 1080, false, 0.05, 0.08},
      {"srt360", 640, 360, false, 0.05, 0.08},
      {"ass1080", 1920, 1080, true, 0.005, 0.03},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string sub = dir.file(std::string(k.name) + (k.script ? ".ass" : ".srt"));
    std::ofstream(sub) << (k.script ? ass : srt);
    std::string out = dir.file(std::string(k.name) + ".mkv");
    std::string log;
    ASSERT_EQ(tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=size=" + std::to_string(k.w) +
                          "x" + std::to_string(k.h) + ":rate=5:duration=3 -i '" + sub +
                          "' -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s " +
                          (k.script ? "ass" : "srt") + " '" + out + "' 2>&1",
                      &log),
              0)
        << log;
    OverlayCapture cap;
    ASSERT_NO_FATAL_FAILURE(render_first_subtitle(dir, out, S, &cap));
    ASSERT_EQ(cap.w, k.w);
    ASSERT_EQ(cap.h, k.h);
    double share = double(ink_rows(cap.rgba, cap.w, cap.h)) / k.h;
    EXPECT_GE(share, k.low);
    EXPECT_LE(share, k.high);
  }
}

TEST(EngineSubtitles, PumpHandsOneOverlayPerCueAndClearsAtTheEnd) {
  tt::TempDir dir;
  pin_fonts(dir);
  std::string path = make_sub_mkv(dir, "p", kSrt, "color=size=64x48:rate=10:duration=6");
  Opened o(path, options_with_fonts(dir));
  ASSERT_NE(o.c, nullptr);
  ASSERT_EQ(tppe_select(o.c, -1, -2, first_subtitle(o.c), -1), 0);
  // No sound: the clock is real time. At half speed the shortest cue lasts a second, which
  // a pump turn late on a loaded machine still meets.
  ASSERT_EQ(tppe_set_rate(o.c, 0.5), 0);
  ASSERT_EQ(tppe_play(o.c), 0);
  ASSERT_EQ(tt::play_to_end(o.c), 2);
  EXPECT_EQ(tppe_fake_sub_overlays(o.f), 3);
  int32_t w = 0, h = 0;
  ASSERT_EQ(tppe_fake_last_overlay(o.c, &w, &h, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  EXPECT_GE(tppe_fake_sub_clears(o.f), 3);

  // A start seek before the first render: the subtitle read leaves playback where it was.
  Opened r(path, options_with_fonts(dir));
  ASSERT_NE(r.c, nullptr);
  ASSERT_EQ(tppe_select(r.c, -1, -2, first_subtitle(r.c), -1), 0);
  ASSERT_EQ(tppe_seek(r.c, 4 * S, 0), 0);
  ASSERT_EQ(tppe_set_rate(r.c, 0.5), 0);
  ASSERT_EQ(tppe_play(r.c), 0);
  ASSERT_EQ(tt::play_to_end(r.c), 2);
  EXPECT_EQ(tppe_fake_sub_overlays(r.f), 2);  // the cue running at 4 s and the last one
  tpjson::Document log;
  ASSERT_TRUE(log.parse(std::string_view(tppe_fake_log_json(r.c))));
  tpjson::Value frames = log.root().get("frames");
  ASSERT_GT(frames.size(), 0u);
  EXPECT_GE(frames.at(frames.size() - 1).get_sint(), 5 * S);
  for (tpjson::Value v : frames.elements()) EXPECT_GE(v.get_sint(), 3 * S);
  // Decoding restarted at the key frame before 4 s, not at the start of the file: from there
  // the clip has 20 frames (any of which a loaded machine may drop as late), from the start 60.
  EXPECT_LT(r.c->stats.dropped + r.c->stats.repeated, 30);
}

TEST(EngineSubtitles, PaletteBitmapsAndTestCue) {
  tppe_ctx *c = tt::bare_context();
  ASSERT_EQ(tppe_install_fake_backend(c, "{}"), 0);
  tppe_fake *f = tppe_fake_for(c);
  const uint8_t bitmap[4] = {0, 1, 2, 0};
  const uint32_t palette[2] = {0x80FF0000u, 0xFF00FF00u};
  EXPECT_EQ(tppe_test_bitmap_cue(c, 0, 2, bitmap, palette, 2, 0, 0, 0, S), TPPE_E_INVAL);
  EXPECT_EQ(tppe_test_bitmap_cue(nullptr, 2, 2, bitmap, palette, 2, 0, 0, 0, S), TPPE_E_INVAL);
  EXPECT_EQ(tppe_fake_sub_overlays(f), 0);
  ASSERT_EQ(tppe_test_bitmap_cue(c, 2, 2, bitmap, palette, 2, 7, 9, S, S), 0);
  // Index 2 equals nb_colors: transparent. 0x80FF0000 gives FF 00 00 80.
  const uint8_t want[16] = {0xFF, 0, 0, 0x80, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0x80};
  int32_t w = 0, h = 0, x = 0, y = 0;
  uint32_t hash = 0;
  ASSERT_EQ(tppe_fake_last_overlay(c, &w, &h, &x, &y, &hash), 0);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 9);
  EXPECT_EQ(hash, fnv(want, sizeof want));
  tppe_close(c);
}

// Image cues: placed at their own spot on the picture their positions refer to, which covers
// the video; an open-ended cue stops where the next one starts.
TEST(EngineSubtitles, ImageCuesKeepTheirPlaceOnTheirCanvasAndOpenEndsClose) {
  tppe_ctx *c = tt::bare_context();
  OverlayCapture cap;
  ASSERT_EQ(tppe_install_backend(c, &cap.table), 0);
  AVFormatContext *fc = avformat_alloc_context();
  AVStream *st = avformat_new_stream(fc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  st->codecpar->codec_id = AV_CODEC_ID_HDMV_PGS_SUBTITLE;
  tppe_slot *s = &c->slots[0];
  s->kind = TPPE_KIND_SUBTITLE;
  s->st = st;
  c->nb_slots = 1;
  c->subs_loaded = 1;
  c->sel_sub = 0;
  auto image_cue = [](int64_t start, int64_t end, int32_t w, int32_t h, int32_t x, int32_t y) {
    tppe_cue q{};
    q.kind = 1;
    q.start = start;
    q.end = end;
    q.width = w;
    q.height = h;
    q.x = x;
    q.y = y;
    q.bitmap = static_cast<uint8_t *>(std::calloc(size_t(w) * h, 1));
    q.palette = static_cast<uint32_t *>(std::malloc(4));
    q.palette[0] = 0xFFFFFFFFu;
    q.nb_colors = 1;
    return q;
  };
  tppe_cue a = image_cue(1 * S, tppe::kOpenEnd, 100, 50, 960, 540);
  tppe_cue b = image_cue(4 * S, tppe::kOpenEnd, 10, 10, 0, 0);
  ASSERT_EQ(tppe_cue_append(s, &a), 0);
  ASSERT_EQ(tppe_cue_append(s, &b), 0);
  c->duration_ticks = 10 * S;
  tppe::end_open_cues(c, s);
  EXPECT_EQ(s->cues[0].end, 4 * S);
  EXPECT_EQ(s->cues[1].end, 10 * S);

  // The cue lands at the same share of the picture whatever size the bitmap has.
  struct Case {
    int32_t canvas_w, canvas_h;  // 0: taken as the video size, 1280x720 without video
  } cases[] = {{1920, 1080}, {0, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.canvas_w);
    st->codecpar->width = k.canvas_w;
    st->codecpar->height = k.canvas_h;
    double cw = k.canvas_w ? k.canvas_w : 1280, ch = k.canvas_h ? k.canvas_h : 720;
    tppe::subtitles_reset_layers(c);
    ASSERT_EQ(tppe_render_subtitle(c, 2 * S), 0);
    ASSERT_GT(cap.w, 0);
    Box ink = ink_box(cap.rgba, cap.w, cap.h);
    EXPECT_NEAR(double(ink.x) / cap.w, 960 / cw, 0.002);
    EXPECT_NEAR(double(ink.y) / cap.h, 540 / ch, 0.002);
    EXPECT_NEAR(double(ink.w) / cap.w, 100 / cw, 0.002);
    EXPECT_NEAR(double(ink.h) / cap.h, 50 / ch, 0.002);
  }
  // The second cue is reachable once the first has ended.
  ASSERT_EQ(tppe_render_subtitle(c, 5 * S), 0);
  Box ink = ink_box(cap.rgba, cap.w, cap.h);
  EXPECT_EQ(ink.x, 0);
  EXPECT_EQ(ink.y, 0);
  EXPECT_NEAR(double(ink.w) / cap.w, 10 / 1280.0, 0.002);
  c->nb_slots = 0;
  for (int32_t i = 0; i < s->nb_cues; i++) tppe_cue_free(&s->cues[i]);
  std::free(s->cues);
  s->cues = nullptr;
  s->nb_cues = 0;
  avformat_free_context(fc);
  tppe_close(c);
}

TEST(EngineSubtitles, TwoHourFileKeepsItsCuesToTheEnd) {
  tt::TempDir dir;
  // Ten seconds of tiny 30 fps video looped by stream copy: 216,000 video packets in two hours.
  std::string small = tt::make_clip(dir, "small.mkv", "16x16:rate=30", "", 10);
  std::ostringstream srt;
  int n = 0;
  for (int m = 1; m < 120; m += 7) {
    srt << ++n << "\n" << m / 60 << ":" << (m % 60 < 10 ? "0" : "") << m % 60 << ":00,000 --> " << m / 60 << ":"
        << (m % 60 < 10 ? "0" : "") << m % 60 << ":02,000\nAt minute " << m << "\n\n";
  }
  srt << ++n << "\n1:59:30,000 --> 1:59:32,000\nThe end\n\n";
  std::ofstream(dir.file("long.srt")) << srt.str();
  std::string out = dir.file("long.mkv");
  std::string log;
  ASSERT_EQ(tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop -1 -t 7200 -i '" + small +
                        "' -i '" + dir.file("long.srt") + "' -map 0:v -map 1:s -c copy '" + out + "' 2>&1",
                    &log),
            0)
      << log;
  tppe_ctx *c = tppe_open_path(out.c_str(), "{}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  int32_t si = first_subtitle(c);
  ASSERT_GE(si, 0);
  EXPECT_EQ(tppe_sub_count(c), n);
  EXPECT_EQ(c->slots[si].cues_cut, 0);
  ASSERT_EQ(c->slots[si].nb_cues, n);
  EXPECT_EQ(c->slots[si].cues[n - 1].start, (7200 - 30) * S);
  EXPECT_STREQ(tppe_sub_text(c, n - 1), "The end");
  tppe_close(c);
}

TEST(EngineSubtitleEvents, EmbeddedIteratorSeekAndGlobalNumbers) {
  tt::TempDir dir;
  std::string path = make_sub_mkv(dir, "e", kSrt, "color=size=64x48:rate=10:duration=6");
  tppe_ctx *c = tppe_open_path(path.c_str(), "{}");
  ASSERT_NE(c, nullptr);
  int32_t si = first_subtitle(c);
  char buf[512];
  EXPECT_EQ(tppe_next_subtitle(c, -1, buf, sizeof buf), TPPE_E_RANGE);  // nothing selected
  EXPECT_EQ(tppe_next_subtitle(c, 0, buf, sizeof buf), TPPE_E_RANGE);   // the video stream
  ASSERT_EQ(tppe_next_subtitle(c, si, buf, sizeof buf), 0);
  Json d(buf);
  ASSERT_TRUE(d.ok) << buf;
  EXPECT_EQ(d.num("start_ticks"), 1 * S);
  EXPECT_EQ(d.num("end_ticks"), 2 * S);
  EXPECT_EQ(d.str("kind"), "text");
  EXPECT_EQ(d.num("stream"), si);
  // Too small a buffer: -4, and the same event comes next.
  char tiny[8];
  EXPECT_EQ(tppe_next_subtitle(c, si, tiny, sizeof tiny), TPPE_E_INVAL);
  ASSERT_EQ(tppe_next_subtitle(c, si, buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).find("\"start_ticks\":30000000"), std::string::npos) << buf;
  ASSERT_EQ(tppe_next_subtitle(c, si, buf, sizeof buf), 0);
  EXPECT_EQ(tppe_next_subtitle(c, si, buf, sizeof buf), 2);
  EXPECT_EQ(tppe_next_subtitle(c, si, buf, sizeof buf), 2);
  // After a seek the iterator restarts at the first cue ending after the landing point.
  ASSERT_EQ(tppe_seek(c, 4 * S, 0), 0);
  ASSERT_EQ(tppe_next_subtitle(c, si, buf, sizeof buf), 0);
  int64_t landed = tppe_last_seek_landed_ticks(c);
  Json after(buf);
  EXPECT_GT(after.num("end_ticks"), landed) << buf;
  EXPECT_LE(after.num("start_ticks"), 5 * S) << buf;

  EXPECT_EQ(tppe_sub_count(c), 3);
  EXPECT_EQ(tppe_sub_index_at(c, 2), si);
  EXPECT_EQ(tppe_sub_index_at(c, 3), -1);
  EXPECT_EQ(tppe_sub_index_at(c, -1), -1);
  EXPECT_STREQ(tppe_sub_json(c, 3), "{}");
  EXPECT_STREQ(tppe_sub_text(c, 3), "");
  EXPECT_STREQ(tppe_sub_text(c, 1), "World, again");
  tppe_close(c);
}

TEST(EngineSubtitleEvents, ExternalFilesByPathAndIoAgreeWithFfprobe) {
  tt::TempDir dir;
  std::string media = tt::make_clip(dir, "v.mp4", "64x48:rate=10", "", 2);
  std::ofstream(dir.file("Film.en.srt")) << kSrt;
  std::ofstream(dir.file("styled.ass"))
      << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
         "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
         "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: "
         "Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,1,2,10,10,10,1\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:00.50,0:00:01.75,Default,,0,0,0,,Styled, with comma\n";
  tppe_ctx *c = tppe_open_path(media.c_str(), "{}");
  ASSERT_NE(c, nullptr);
  int32_t before = tppe_nb_streams(c);
  EXPECT_EQ(tppe_add_external_subtitle(c, ""), TPPE_E_INVAL);
  EXPECT_EQ(tppe_add_external_subtitle(c, dir.file("missing.srt").c_str()), TPPE_E_OPEN);
  EXPECT_EQ(tppe_add_external_subtitle(c, media.c_str()), TPPE_E_OPEN);
  EXPECT_STREQ(tppe_last_error(c), "external subtitle: no subtitle stream");
  EXPECT_EQ(tppe_nb_streams(c), before);

  int32_t srt = tppe_add_external_subtitle(c, dir.file("Film.en.srt").c_str());
  ASSERT_EQ(srt, before);
  EXPECT_EQ(tppe_nb_streams(c), before + 1);
  EXPECT_EQ(c->slots[srt].file, "Film.en.srt");
  EXPECT_NE(std::string(tppe_stream_json(c, srt)).find("\"external\":1,\"file\":\"Film.en.srt\""), std::string::npos);

  // Timing agrees with ffprobe's packets of the same file.
  std::string probe;
  ASSERT_EQ(tt::run("ffprobe -v error -show_entries packet=pts,duration -of csv=p=0 '" + dir.file("Film.en.srt") + "'",
                    &probe),
            0);
  std::istringstream lines(probe);
  std::string line;
  int k = 0;
  char buf[512];
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    long long pts = 0, dur = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &pts, &dur), 2) << line;
    ASSERT_EQ(tppe_next_subtitle(c, srt, buf, sizeof buf), 0);
    Json d(buf);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.num("start_ticks"), pts * 10000) << buf;  // SRT time base: milliseconds
    EXPECT_EQ(d.num("end_ticks"), (pts + dur) * 10000) << buf;
    k++;
  }
  EXPECT_EQ(k, 3);
  EXPECT_EQ(tppe_next_subtitle(c, srt, buf, sizeof buf), 2);

  // Through an I/O table: a null name probes as SRT and names the slot "external".
  tt::MemSource mem;
  mem.data = kSrt;
  tppe_io io = mem.table();
  EXPECT_EQ(tppe_add_external_subtitle_io(c, nullptr, nullptr), TPPE_E_INVAL);
  tppe_io no_read = io;
  no_read.read = nullptr;
  EXPECT_EQ(tppe_add_external_subtitle_io(c, &no_read, nullptr), TPPE_E_INVAL);
  tt::MemSource junk;
  junk.data = std::string(4096, '\x01');
  tppe_io junk_io = junk.table();
  EXPECT_EQ(tppe_add_external_subtitle_io(c, &junk_io, "junk.bin"), TPPE_E_OPEN);
  EXPECT_EQ(tppe_nb_streams(c), before + 1);
  int32_t viaio = tppe_add_external_subtitle_io(c, &io, nullptr);
  ASSERT_EQ(viaio, before + 1);
  EXPECT_EQ(c->slots[viaio].file, "external");
  EXPECT_EQ(c->slots[viaio].nb_cues, 3);

  int32_t ass = tppe_add_external_subtitle(c, dir.file("styled.ass").c_str());
  ASSERT_EQ(ass, before + 2);
  ASSERT_EQ(c->slots[ass].nb_cues, 1);
  EXPECT_EQ(c->slots[ass].cues[0].start, S / 2);
  EXPECT_EQ(c->slots[ass].cues[0].end, S * 7 / 4);
  // Global numbers run over the external slots in table order.
  EXPECT_EQ(tppe_sub_count(c), 7);
  EXPECT_EQ(tppe_sub_index_at(c, 3), viaio);
  EXPECT_EQ(tppe_sub_index_at(c, 6), ass);
  Json d(tppe_sub_json(c, 6));
  ASSERT_TRUE(d.ok);
  EXPECT_NE(d.str("ass").find("Styled, with comma"), std::string::npos);
  EXPECT_EQ(d.num("w"), 0);

  // Up to eight files; the ninth is refused and the table stays.
  for (int i = 3; i < 8; i++) ASSERT_GE(tppe_add_external_subtitle(c, dir.file("Film.en.srt").c_str()), 0);
  int32_t n = tppe_nb_streams(c);
  EXPECT_EQ(tppe_add_external_subtitle(c, dir.file("Film.en.srt").c_str()), TPPE_E_NOMEM);
  EXPECT_STREQ(tppe_last_error(c), "external subtitle: 8 already added");
  EXPECT_EQ(tppe_add_external_subtitle_io(c, &io, "x.srt"), TPPE_E_NOMEM);
  EXPECT_EQ(tppe_nb_streams(c), n);

  // An external slot renders like an embedded one.
  ASSERT_EQ(tppe_install_fake_backend(c, "{}"), 0);
  ASSERT_EQ(tppe_select(c, -1, -1, ass, -1), 0);
  EXPECT_EQ(tppe_render_subtitle(c, S), 0);
  EXPECT_EQ(tppe_fake_sub_overlays(tppe_fake_for(c)), 1);
  tppe_close(c);
}

// A caller's source that stalls: the one-time subtitle read gives up after its 4 s and says so.
TEST(EngineSubtitles, StalledSourceCutsTheReadAndSaysSo) {
  tt::TempDir dir;
  std::ostringstream srt;
  for (int i = 0; i < 40; i++)
    srt << i + 1 << "\n00:00:" << (i / 10 < 1 ? "0" : "") << i / 10 * 1 << i % 10 << ",000 --> 00:00:"
        << (i / 10 < 1 ? "0" : "") << i / 10 << i % 10 << ",500\nCue " << i << "\n\n";
  std::string path = make_sub_mkv(dir, "s", srt.str(), "testsrc=size=320x240:rate=10:duration=40");
  struct Stalling {
    tt::MemSource mem;
    tppe_ctx *engine = nullptr;
    static int32_t read(void *ctx, uint8_t *buf, int32_t size) {
      auto *s = static_cast<Stalling *>(ctx);
      // Slow for as long as the engine's read runs under its own bound.
      if (s->engine && s->engine->read_deadline_ns != 0) {
        usleep(20000);
        size = 1;
      }
      return tt::MemSource::read_fn(&s->mem, buf, size);
    }
    static int64_t seek(void *ctx, int64_t off, int32_t whence) {
      return tt::MemSource::seek_fn(&static_cast<Stalling *>(ctx)->mem, off, whence);
    }
    static int64_t size(void *ctx) { return tt::MemSource::size_fn(&static_cast<Stalling *>(ctx)->mem); }
  } src;
  src.mem.data = tt::read_file(path);
  tppe_io io{};
  io.ctx = &src;
  io.read = Stalling::read;
  io.seek = Stalling::seek;
  io.size = Stalling::size;
  tppe_ctx *c = tppe_open_io(&io, "s.mkv", "{}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  int32_t si = first_subtitle(c);
  ASSERT_GE(si, 0);
  src.engine = c;
  EXPECT_LT(tppe_sub_count(c), 40);
  EXPECT_EQ(c->slots[si].cues_cut, 1);
  EXPECT_NE(std::string(tppe_stream_json(c, si)).find("\"cues_cut\":1"), std::string::npos);
  tppe_close(c);
}

TEST(EngineSubtitles, ScriptLinesFromEventLines) {
  struct Case {
    const char *line;
    int64_t start, end;
    const char *want;
  } cases[] = {
      {"0,0,Default,,0,0,0,,Hello, world", S, S * 5 / 2,
       "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world\n"},
      {"7,1,Top,Ann,10,20,30,fx,Text", 3723 * S + S * 45 / 100, 3724 * S,
       "Dialogue: 1,1:02:03.45,1:02:04.00,Top,Ann,10,20,30,fx,Text\n"},
      {"no commas at all", 0, S, "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,no commas at all\n"},
      {"a,b,c", 0, S, "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,a,b,c\n"},
  };
  for (const Case &k : cases) EXPECT_EQ(tppe::ass_dialogue(k.line, k.start, k.end), k.want) << k.line;
}

TEST(EngineSubtitles, FontFolderSkipsHiddenFoldersAndHugeFiles) {
  tt::TempDir dir;
  pin_fonts(dir);
  const std::string root = dir.file("walk");
  std::filesystem::create_directories(root + "/.hidden");
  std::filesystem::create_directories(root + "/sub");
  std::filesystem::copy_file(dir.file("fonts/DejaVuSans.ttf"), root + "/.hidden/Hidden.ttf");
  std::filesystem::copy_file(dir.file("fonts/DejaVuSans.ttf"), root + "/sub/Ok.TTF");
  std::ofstream(root + "/notes.txt") << "not a font";
  {
    std::ofstream big(root + "/Big.ttf", std::ios::binary);
  }
  std::filesystem::resize_file(root + "/Big.ttf", 40ull * 1024 * 1024);
  tppe_ctx *c = tt::bare_context();
  std::snprintf(c->cfg.fonts_dir, sizeof c->cfg.fonts_dir, "%s", root.c_str());
  ASSERT_EQ(tppe_ass_init(c, 320, 240), 0);
  // The folder of the fonts_dir option is walked first; its one usable font is the default.
  EXPECT_STREQ(c->default_font, (root + "/sub/Ok.TTF").c_str());
  EXPECT_EQ(tppe_ass_init(c, 320, 240), 0);
  EXPECT_EQ(tppe_ass_init(c, 640, 480), 0);
  EXPECT_EQ(c->ass_w, 640);
  tppe_close(c);
}

namespace {

void put_be(std::string &s, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) s += char((v >> (8 * i)) & 0xFF);
}

// Gives the first track of an MP4 the display matrix of a quarter turn.
void turn_first_track(const std::string &path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = bytes.find("tkhd");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes[at + 4], 0) << "a version 0 track header";
  std::string m;
  for (uint32_t v : {0u, 0x10000u, 0u, 0xFFFF0000u, 0u, 0u, 0u, 0u, 0x40000000u}) put_be(m, v, 4);
  f.seekp(std::streamoff(at + 44));
  f.write(m.data(), std::streamsize(m.size()));
}

// A text subtitle in an MP4 with video of the given coded size; extra holds the options that
// make it anamorphic.
std::string make_text_mp4(const tt::TempDir &dir, const std::string &name, int32_t w, int32_t h,
                          const std::string &extra) {
  std::string srt = dir.file(name + ".srt");
  std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,500\nShowing the lights\n\n";
  std::string out = dir.file(name + ".mp4");
  std::string log;
  EXPECT_EQ(tt::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=size=" + std::to_string(w) +
                        "x" + std::to_string(h) + ":rate=5:duration=3 -i '" + srt +
                        "' -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s mov_text " + extra +
                        " '" + out + "' 2>&1",
                    &log),
            0)
      << log;
  return out;
}

}  // namespace

// Text is drawn for the picture as shown: an anamorphic or turned picture gets the glyphs of a
// square-pixel picture of the same shown size.
TEST(EngineSubtitles, TextKeepsItsShapeOnAnamorphicAndTurnedPictures) {
  tt::TempDir dir;
  pin_fonts(dir);
  struct Case {
    const char *name;
    int32_t w, h;
    const char *extra;
    int32_t shown_w, shown_h;
    const char *like;  // the square-pixel case of the same shown size
  } cases[] = {
      {"square", 640, 360, "", 640, 360, nullptr},
      {"anamorphic", 480, 360, "-vf setsar=4/3", 640, 360, "square"},
      {"portrait", 360, 640, "", 360, 640, nullptr},
      {"turned", 640, 360, "", 360, 640, "portrait"},
  };
  std::map<std::string, Box> ink;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = make_text_mp4(dir, k.name, k.w, k.h, k.extra);
    if (k.w > k.h && k.shown_w < k.shown_h) turn_first_track(path);
    OverlayCapture cap;
    ASSERT_NO_FATAL_FAILURE(render_first_subtitle(dir, path, S, &cap));
    EXPECT_EQ(cap.w, k.shown_w);
    EXPECT_EQ(cap.h, k.shown_h);
    ink[k.name] = ink_box(cap.rgba, cap.w, cap.h);
    ASSERT_GT(ink[k.name].w, 0);
    if (!k.like) continue;
    const Box &a = ink[k.name], &b = ink[k.like];
    EXPECT_NEAR(a.w, b.w, 2) << "text width against the square picture's";
    EXPECT_NEAR(a.h, b.h, 2) << "text height against the square picture's";
    EXPECT_NEAR(a.y, b.y, 2);
  }
}

namespace {

// PGS display sets on a 1920x1080 canvas: each picture's objects in opaque white, and an empty
// set (the clear) at its end. A set without objects at 0 starts the stream.
struct Picture {
  double start, end;
  std::vector<Box> objects;
};

std::string pgs_segment(double t, uint8_t type, const std::string &data) {
  std::string s = "PG";
  put_be(s, uint32_t(std::lround(t * 90000)), 4);
  put_be(s, 0, 4);
  s += char(type);
  put_be(s, uint32_t(data.size()), 2);
  return s + data;
}

std::string pgs_display_set(double t, int number, const std::vector<Box> &objects) {
  std::string pcs;
  put_be(pcs, 1920, 2);
  put_be(pcs, 1080, 2);
  pcs += char(0x10);
  put_be(pcs, uint32_t(number), 2);
  pcs += char(objects.empty() ? 0x00 : 0x80);  // normal case, or a new epoch with pictures
  pcs += char(0);                               // no palette update only
  pcs += char(0);                               // palette 0
  pcs += char(objects.size());
  std::string wds(1, char(objects.size()));
  for (size_t i = 0; i < objects.size(); i++) {
    const Box &b = objects[i];
    put_be(pcs, uint32_t(i), 2);
    pcs += char(i);  // window
    pcs += char(0);  // not cropped
    put_be(pcs, uint32_t(b.x), 2);
    put_be(pcs, uint32_t(b.y), 2);
    wds += char(i);
    put_be(wds, uint32_t(b.x), 2);
    put_be(wds, uint32_t(b.y), 2);
    put_be(wds, uint32_t(b.w), 2);
    put_be(wds, uint32_t(b.h), 2);
  }
  std::string set = pgs_segment(t, 0x16, pcs) + pgs_segment(t, 0x17, wds);
  if (!objects.empty()) {
    std::string pds("\0\0", 2);
    pds += std::string("\x01\xEB\x80\x80\xFF", 5);  // entry 1: white (Y 235, Cr 128, Cb 128), opaque
    set += pgs_segment(t, 0x14, pds);
    for (size_t i = 0; i < objects.size(); i++) {
      const Box &b = objects[i];
      std::string rle;
      for (int32_t y = 0; y < b.h; y++) {
        rle += '\0';
        put_be(rle, 0xC000u | uint32_t(b.w), 2);  // a run of b.w pixels of entry 1
        rle += char(1);
        rle += std::string("\0\0", 2);  // end of line
      }
      std::string ods;
      put_be(ods, uint32_t(i), 2);
      ods += char(0);     // version
      ods += char(0xC0);  // first and last part
      put_be(ods, uint32_t(rle.size() + 4), 3);
      put_be(ods, uint32_t(b.w), 2);
      put_be(ods, uint32_t(b.h), 2);
      set += pgs_segment(t, 0x15, ods + rle);
    }
  }
  return set + pgs_segment(t, 0x80, "");
}

std::string sup_stream(const std::vector<Picture> &pictures) {
  int number = 0;
  std::string out = pgs_display_set(0, number++, {});
  for (const Picture &p : pictures) {
    out += pgs_display_set(p.start, number++, p.objects);
    out += pgs_display_set(p.end, number++, {});
  }
  return out;
}

}  // namespace

// Every picture of a bitmap subtitle track shows at its time, at its place and size on the
// picture, and an empty display set ends the one before it: PGS, DVB in a transport stream and
// DVD subtitles, the last two made from the same pictures by FFmpeg's encoders.
TEST(EngineSubtitles, EveryBitmapPictureShowsAtItsTimeAndPlace) {
  tt::TempDir dir;
  const std::vector<Picture> pictures = {
      {1.0, 2.5, {{100, 900, 300, 60}}},
      {3.0, 4.5, {{800, 100, 200, 40}}},
      {5.0, 6.5, {{400, 950, 500, 50}, {600, 60, 120, 30}}},  // two objects in one set
  };
  std::ofstream(dir.file("s.sup"), std::ios::binary) << sup_stream(pictures);
  struct Case {
    const char *name;
    const char *video;  // the lavfi video beside the subtitles
    const char *subs;   // how the subtitles are written
  } cases[] = {
      {"pgs.mkv", "640x360", "-c:s copy"},
      {"dvb.ts", "720x576", "-c:s dvbsub"},
      {"dvd.mkv", "720x576", "-c:s dvdsub"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string out = dir.file(k.name), log;
    ASSERT_EQ(tt::run(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=size=") +
                          k.video + ":rate=5:duration=8 -fix_sub_duration -i '" + dir.file("s.sup") +
                          "' -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + k.subs + " '" +
                          out + "' 2>&1",
                      &log),
              0)
        << log;
    tppe_ctx *c = tppe_open_path(out.c_str(), "{}");
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    OverlayCapture cap;
    ASSERT_EQ(tppe_install_backend(c, &cap.table), 0);
    ASSERT_EQ(tppe_select(c, -1, -1, first_subtitle(c), -1), 0);
    for (const Picture &p : pictures) {
      SCOPED_TRACE(p.start);
      ASSERT_EQ(tppe_render_subtitle(c, int64_t((p.start + 0.5) * S)), 0) << "the picture does not show";
      ASSERT_GT(cap.w, 0);
      for (const Box &o : p.objects) {
        // Each object where it lies on the 1920x1080 picture, in the bitmap's own scale.
        double sx = cap.w / 1920.0, sy = cap.h / 1080.0;
        Box part{int32_t((o.x - 40) * sx), int32_t((o.y - 40) * sy), int32_t((o.w + 80) * sx),
                 int32_t((o.h + 80) * sy)};
        Box ink = ink_box(cap.rgba, cap.w, cap.h, part);
        EXPECT_NEAR(ink.x / sx, o.x, 8);
        EXPECT_NEAR(ink.y / sy, o.y, 8);
        EXPECT_NEAR(ink.w / sx, o.w, 8);
        EXPECT_NEAR(ink.h / sy, o.h, 8);
      }
      EXPECT_EQ(tppe_render_subtitle(c, int64_t((p.end + 0.25) * S)), 1) << "the empty set does not end it";
    }
    tppe_close(c);
  }
}
