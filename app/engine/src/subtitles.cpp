// Subtitles: every embedded event is read once into per-stream cue lists; each pump call then
// looks up the cue at the clock and hands one RGBA bitmap (straight alpha) to the backend.
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <ass/ass.h>
}

namespace {

// Cap on cues per stream. tppe_cue_append refuses more, and the read loop skips building them.
constexpr int32_t kMaxCues = 4096;
constexpr int32_t kMaxReadStreams = 64;
// Counts packets of the subtitle streams being read, not those of other streams that still come
// through.
constexpr int64_t kMaxSubPackets = 200000;
// Times here are in ticks of 100 ns, so this is 600 seconds, or ten minutes either way.
constexpr int64_t kDelayLimit = 6000000000LL;
constexpr int64_t kOneSecond = 10000000;
// 32 MiB, the largest font file walk_fonts will read into memory.
constexpr int64_t kFontMax = 33554432;
// A network source gives up its pre-read after this many bytes as well as after 4 s.
constexpr int64_t kNetworkPreReadBytes = 64LL * 1024 * 1024;
// A canvas side above this (a far-fetched aspect or header) is brought down, keeping the shape.
constexpr int64_t kMaxCanvasSide = 8192;

// Text subtitles without a script of their own get this one. Its sizes are in libass's
// default script resolution, so that the text keeps the same share of the picture at any
// video size (size 20 is about 7 % of the picture height).
const char kDefaultHeader[] =
    "[Script Info]\nScriptType: v4.00+\nWrapStyle: 0\nScaledBorderAndShadow: yes\nPlayResX: 384\nPlayResY: 288\n"
    "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
    "MarginL, MarginR, MarginV, Encoding\nStyle: "
    "Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,1,2,10,10,10,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
// Added to a stream header that lacks this section, since the Dialogue lines appended after it
// belong under it.
const char kEventsSection[] =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Chooses the path in tppe_subs_load: these codecs yield pictures for take_pictures, the others
// yield text lines for libass.
bool image_codec(AVCodecID id) {
  return id == AV_CODEC_ID_DVB_SUBTITLE || id == AV_CODEC_ID_XSUB || id == AV_CODEC_ID_HDMV_PGS_SUBTITLE ||
         id == AV_CODEC_ID_DVD_SUBTITLE;
}

// Copies n bytes and adds a terminator, as packet data need not carry one. The caller frees the
// result; null means memory ran out.
char *dup_n(const char *s, size_t n) {
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// Frame size the text renderer and bitmap scaling work in.
void frame_size(tppe_ctx *c, int32_t *w, int32_t *h) {
  *w = 1280;
  *h = 720;
  // Each side is replaced separately, so a video that states just its width keeps the default
  // height of 720.
  tppe_slot *v = tppe::slot_at(c, c->sel_video);
  if (v && v->st) {
    if (v->st->codecpar->width > 0) *w = v->st->codecpar->width;
    if (v->st->codecpar->height > 0) *h = v->st->codecpar->height;
  }
}


// Brings both sides into 1 to 8192 with the shape kept, apart from rounding. 10000x20000 first
// becomes 8192x16384, then the height check makes it 4096x8192, which is why the second test must
// follow the first.
void fit_canvas(int64_t *w, int64_t *h) {
  if (*w < 1) *w = 1;
  if (*h < 1) *h = 1;
  if (*w > kMaxCanvasSide) {
    *h = std::max<int64_t>(1, *h * kMaxCanvasSide / *w);
    *w = kMaxCanvasSide;
  }
  if (*h > kMaxCanvasSide) {
    *w = std::max<int64_t>(1, *w * kMaxCanvasSide / *h);
    *h = kMaxCanvasSide;
  }
}

// The picture an image stream's positions refer to: as its decoder or parameters give it, the
// standard 720x576 for DVB without a display definition, else the video's size.
void image_canvas(tppe_ctx *c, const tppe_slot *s, int32_t *w, int32_t *h) {
  // Both sides must be positive for a source to count; otherwise the next one replaces the pair,
  // so width and height are not mixed from two sources.
  int64_t cw = s->sub_canvas_w, ch = s->sub_canvas_h;
  if (cw <= 0 || ch <= 0) {
    cw = s->st->codecpar->width;
    ch = s->st->codecpar->height;
  }
  if ((cw <= 0 || ch <= 0) && s->st->codecpar->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
    cw = 720;
    ch = 576;
  }
  if (cw <= 0 || ch <= 0) {
    int32_t fw, fh;
    frame_size(c, &fw, &fh);
    cw = fw;
    ch = fh;
  }
  fit_canvas(&cw, &ch);
  *w = int32_t(cw);
  *h = int32_t(ch);
}

// Turns palette indices into RGBA bytes that the caller must free. Null means either that the cue
// has no usable bitmap or that memory ran out.
uint8_t *cue_rgba(const tppe_cue *q) {
  if (!q->bitmap || q->width <= 0 || q->height <= 0) return nullptr;
  size_t n = size_t(q->width) * size_t(q->height);
  uint8_t *out = static_cast<uint8_t *>(std::malloc(n * 4));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; i++) {
    uint8_t idx = q->bitmap[i];
    uint8_t *p = out + i * 4;
    // An entry holds alpha in its top byte, then red, green and blue: 0xFF102030 is written as 10
    // 20 30 FF. An index past the palette becomes fully transparent, which take_pictures relies on
    // for its gaps.
    if (q->palette && idx < q->nb_colors) {
      uint32_t e = q->palette[idx];
      p[0] = uint8_t(e >> 16);
      p[1] = uint8_t(e >> 8);
      p[2] = uint8_t(e);
      p[3] = uint8_t(e >> 24);
    } else {
      p[0] = p[1] = p[2] = p[3] = 0;
    }
  }
  return out;
}

// An RGBA bitmap (stride w * 4) at x, y on a transparent canvas of cw x ch, clipped to it.
uint8_t *on_canvas(const uint8_t *src, int32_t w, int32_t h, int32_t x, int32_t y, int32_t cw, int32_t ch) {
  // Zeroed memory is already a transparent picture, so just the overlapping part has to be copied.
  uint8_t *out = static_cast<uint8_t *>(std::calloc(size_t(cw) * size_t(ch), 4));
  if (!out) return nullptr;
  // Sums are made in 64 bits so that a large position cannot overflow. With x -10, w 100 and cw
  // 720, columns 0 to 89 are filled from source column 10 onwards.
  int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t(x) + w, cw);
  int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(int64_t(y) + h, ch);
  // A bitmap wholly beside the canvas gives x0 >= x1, and the loop must then not run because the
  // copy length would be negative.
  for (int64_t row = y0; x0 < x1 && row < y1; row++)
    std::memcpy(out + (size_t(row) * size_t(cw) + size_t(x0)) * 4,
                src + (size_t(row - y) * size_t(w) + size_t(x0 - x)) * 4, size_t(x1 - x0) * 4);
  return out;
}

// Marks the overlay as shown even without a backend callback, so the state that
// tppe_render_subtitle tests stays the same either way.
void overlay(tppe_ctx *c, const uint8_t *rgba, int32_t w, int32_t h, int32_t x, int32_t y, int64_t start,
             int64_t dur) {
  const tppe_backend *be = c->backend;
  if (be && be->subtitle_overlay) be->subtitle_overlay(be->ctx, rgba, w, h, w * 4, x, y, start, dur);
  c->overlay_shown = 1;
  c->overlay_changes++;
}

void clear_overlay(tppe_ctx *c) {
  const tppe_backend *be = c->backend;
  if (be && be->subtitle_clear) be->subtitle_clear(be->ctx);
  c->overlay_shown = 0;
  c->overlay_changes++;
}

bool font_name(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (!dot) return false;
  return !strcasecmp(dot, ".ttf") || !strcasecmp(dot, ".otf") || !strcasecmp(dot, ".ttc") || !strcasecmp(dot, ".otc");
}

// Adds the font files below a folder to libass and counts them in *added. Depth 0 is the folder
// itself, so at most three levels of subfolders are entered; that also ends a loop of links, which
// stat follows.
void walk_fonts(tppe_ctx *c, const std::string &folder, int depth, int *added) {
  if (depth > 3) return;
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    // Skips hidden entries along with "." and "..", which would otherwise lead the walk back into
    // itself or upwards.
    if (e->d_name[0] == '.') continue;
    std::string path = folder + "/" + e->d_name;
    if (path.size() > 1023) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_fonts(c, path, depth + 1, added);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !font_name(e->d_name) || st.st_size < 1 || st.st_size > kFontMax) continue;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) continue;
    std::string data(size_t(st.st_size), '\0');
    size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    // A file that gave fewer bytes than stat announced is left out rather than added in part.
    if (got != data.size()) continue;
    ass_add_font(static_cast<ASS_Library *>(c->ass_lib), e->d_name, data.data(), int(data.size()));
    // The first font file added from a folder becomes the default that tppe_ass_init passes to
    // ass_set_fonts; later ones leave it alone.
    if (!c->default_font[0]) std::snprintf(c->default_font, sizeof c->default_font, "%.500s", path.c_str());
    (*added)++;
  }
  closedir(d);
}

// Registers fonts attached to the media first, then those in the configured folder and the system
// folders. Attached fonts do not become default_font, since that field holds a path on disk.
void load_fonts(tppe_ctx *c) {
  int added = 0;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    const tppe_slot *s = &c->slots[i];
    if (!s->st || s->st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
    const AVCodecParameters *cp = s->st->codecpar;
    // For an attachment stream FFmpeg puts the file's bytes in extradata.
    if (!cp->extradata || cp->extradata_size < 1) continue;
    const AVDictionaryEntry *fn = av_dict_get(s->st->metadata, "filename", nullptr, 0);
    char name[256];
    // The stand-by name has no extension, so an attachment without a file name fails the font_name
    // test and is skipped.
    std::snprintf(name, sizeof name, "%s", fn && fn->value ? fn->value : "attachment");
    if (!font_name(name)) continue;
    ass_add_font(static_cast<ASS_Library *>(c->ass_lib), name, reinterpret_cast<char *>(cp->extradata),
                 cp->extradata_size);
    added++;
  }
  const char *folders[] = {c->cfg.fonts_dir, "/usr/share/fonts", "/usr/local/share/fonts", "/System/Library/Fonts",
                           "/Library/Fonts"};
  for (const char *f : folders) {
    if (!f || !*f || access(f, R_OK) != 0) continue;
    walk_fonts(c, f, 0, &added);
  }
}

// Writes ticks as h:mm:ss.cc, the form of script times, cutting off what is below a hundredth.
// 37234560000 ticks are 3723.456 s: 1 hour, 62 - 60 = 2 minutes, 3 seconds and 45 hundredths, so
// "1:02:03.45".
void time_text(char *out, size_t n, int64_t t) {
  long long h = t / 36000000000LL;
  long long m = t / 600000000LL - h * 60;
  long long s = t / 10000000LL - (t / 600000000LL) * 60;
  long long cs = (t / 10000 - (t / 10000000LL) * 1000) / 10;
  std::snprintf(out, n, "%lld:%02lld:%02lld.%02lld", h, m, s, cs);
}

// Builds a whole script in memory from the stream's header and its text cues and lets libass parse
// it. The layer keeps the track and owns it until it is replaced here or freed by tppe_ass_close.
ASS_Track *layer_track(tppe_ctx *c, tppe_slot *s, tppe_sub_layer *L) {
  ASS_Track *t = static_cast<ASS_Track *>(L->track);
  // The cached track serves while the layer stays on the same stream; the cue lists are read once,
  // so its lines remain valid. A track without events is built again.
  if (t && L->track_slot == s->index && t->n_events > 0) return t;
  if (t) ass_free_track(t);
  // Cleared before the rebuild, so a rejected script does not leave the layer pointing at a freed
  // track.
  L->track = nullptr;
  L->track_slot = -1;
  std::string script;
  const AVCodecParameters *cp = s->st->codecpar;
  if ((cp->codec_id == AV_CODEC_ID_ASS || cp->codec_id == AV_CODEC_ID_SSA) && cp->extradata &&
      cp->extradata_size >= 1) {
    // ASS and SSA streams carry their script header, with its styles and resolution, in extradata.
    script.assign(reinterpret_cast<const char *>(cp->extradata), size_t(cp->extradata_size));
  } else {
    script = kDefaultHeader;
  }
  if (script.find("[Events]") == std::string::npos) script += kEventsSection;
  for (int32_t i = 0; i < s->nb_cues; i++) {
    const tppe_cue &q = s->cues[i];
    if (q.kind != 0) continue;
    // The decoder's ASS line is preferred; the raw packet text serves when there is none.
    // ass_dialogue accepts both forms.
    const char *line = q.ass ? q.ass : q.text;
    if (!line || !*line) continue;
    script += tppe::ass_dialogue(line, q.start, q.end);
  }
  t = ass_read_memory(static_cast<ASS_Library *>(c->ass_lib), script.data(), script.size(),
                      const_cast<char *>("UTF-8"));
  if (!t) {
    tppe_set_err(c, TPPE_E_DECODE, "libass rejected the script");
    return nullptr;
  }
  L->track = t;
  L->track_slot = s->index;
  return t;
}

// Blends libass's list of one-colour coverage masks, in list order, into one RGBA canvas that the
// caller frees. Parts of a mask outside the canvas are skipped pixel by pixel.
uint8_t *compose(const ASS_Image *img, int32_t w, int32_t h) {
  uint8_t *canvas = static_cast<uint8_t *>(std::calloc(size_t(w) * size_t(h), 4));
  if (!canvas) return nullptr;
  for (; img; img = img->next) {
    int sr = int(img->color >> 24), sg = int((img->color >> 16) & 0xFF), sb = int((img->color >> 8) & 0xFF);
    // The low byte of an ASS_Image colour is transparency, not opacity: 0 is solid and 255
    // invisible, hence 255 - at below.
    int at = int(img->color & 0xFF);
    for (int y = 0; y < img->h; y++) {
      int cy = img->dst_y + y;
      if (cy < 0 || cy >= h) continue;
      for (int x = 0; x < img->w; x++) {
        int cx = img->dst_x + x;
        if (cx < 0 || cx >= w) continue;
        int cov = img->bitmap[y * img->stride + x];
        uint8_t *p = canvas + (size_t(cy) * w + cx) * 4;
        int alpha = cov * (255 - at) / 255;
        // k weighs what already lies there. Straight alpha needs the colour divided by the joint
        // alpha A: red 255 at coverage 128 over solid black gives alpha 128, k 32385, A 128 + 127
        // = 255 and red 32640 / 255 = 128.
        int k = (255 - alpha) * p[3];
        int A = alpha + k / 255;
        // Nothing visible here or beneath, and going on would divide by zero.
        if (A == 0) continue;
        p[0] = uint8_t((alpha * sr + k * p[0] / 255) / A);
        p[1] = uint8_t((alpha * sg + k * p[1] / 255) / A);
        p[2] = uint8_t((alpha * sb + k * p[2] / 255) / A);
        p[3] = uint8_t(A);
      }
    }
  }
  return canvas;
}

// Draws the cue of one layer at clock time T. Returns 0 when a cue is on show, 1 when there is
// nothing to show, and an error code otherwise; tppe_render_subtitle counts just the 0 as shown.
int32_t render_layer(tppe_ctx *c, tppe_slot *s, int64_t T, int layer) {
  if (s->nb_cues <= 0) return 1;
  tppe_sub_layer *L = &c->layers[layer];
  // Cue times are those of the file, so the delay is taken off the clock here and added back for
  // the backend. A delay of +2 s looks up second 8 when the clock is at 10.
  int64_t t = T - c->sub_delay;
  int32_t idx = -1;
  for (int32_t i = 0; i < s->nb_cues; i++) {
    // The end is exclusive, so of two adjoining cues the later one wins at the shared instant.
    // Among overlapping cues the first in the list is taken.
    if (s->cues[i].start <= t && t < s->cues[i].end) {
      idx = i;
      break;
    }
  }
  if (idx < 0) return 1;
  const tppe_cue &q = s->cues[idx];
  // The backend already has this cue, so it is handed over once and not on each pump. A clock that
  // moved back gets it drawn again, and setting last_cue to -1 forces the same.
  if (idx == L->last_cue && t >= L->last_t) return 0;
  uint8_t *rgba = nullptr;
  int32_t w = 0, h = 0;
  if (q.kind == 1) {
    // Image cues are placed on the picture their positions refer to, which the backend
    // stretches over the picture as shown like a text frame: each keeps its place and size.
    uint8_t *cue = cue_rgba(&q);
    if (!cue) return tppe_set_err(c, TPPE_E_NOMEM, "subtitle bitmap");
    image_canvas(c, s, &w, &h);
    rgba = on_canvas(cue, q.width, q.height, q.x, q.y, w, h);
    std::free(cue);
    if (!rgba) return tppe_set_err(c, TPPE_E_NOMEM, "subtitle canvas");
  } else {
    if (!q.ass || !c->cfg.sub_render) return 1;
    int32_t sw, sh;
    tppe::text_canvas(c, &w, &h, &sw, &sh);
    if (tppe_ass_init(c, w, h) != 0) return TPPE_E_DECODE;
    // Must come after tppe_ass_init, which sets the storage size to the canvas size whenever it
    // configures the renderer.
    ass_set_storage_size(static_cast<ASS_Renderer *>(c->ass_renderer), sw, sh);
    ASS_Track *track = layer_track(c, s, L);
    if (!track) return TPPE_E_DECODE;
    int changed = 0;
    // libass takes milliseconds, and 10000 ticks make one. It draws whatever the track has at that
    // time, so overlapping text cues appear together.
    ASS_Image *img = ass_render_frame(static_cast<ASS_Renderer *>(c->ass_renderer), track, t / 10000, &changed);
    if (!img) {
      // The cue's time has come but it draws nothing, so a picture left from an earlier cue is
      // taken down.
      if (c->overlay_shown) clear_overlay(c);
      return 1;
    }
    rgba = compose(img, w, h);
    if (!rgba) return tppe_set_err(c, TPPE_E_NOMEM, "subtitle canvas");
  }
  // The bitmap covers the whole canvas, hence position 0, 0. It is freed as soon as the call
  // returns.
  overlay(c, rgba, w, h, 0, 0, q.start + c->sub_delay, q.end - q.start);
  std::free(rgba);
  // Recorded only after the hand-over, so a cue that failed above is tried again on the next pump.
  L->last_cue = idx;
  L->last_t = t;
  return 0;
}

// The pictures of one display set as one image cue: their bounding box with each rectangle's
// pixels at its place. A rectangle with a palette of its own joins while the palettes fit in
// 256 entries together. False when the set holds no picture; *ok false when memory ran out.
bool take_pictures(tppe_cue *q, const AVSubtitle &sub, bool *ok) {
  // One rectangle accepted into the cue. offset is where its own colours begin in the shared
  // palette and is added to its pixel values.
  struct Part {
    const AVSubtitleRect *r;
    int32_t colors;
    int32_t offset;
  };
  std::vector<Part> parts;
  std::vector<uint32_t> pal;
  for (unsigned i = 0; i < sub.num_rects; i++) {
    const AVSubtitleRect *r = sub.rects[i];
    // Leaves out rectangles without pixels or size, and those whose rows are shorter than their
    // width, which the copies below would read past.
    if (!r || !r->data[0] || r->w <= 0 || r->h <= 0 || r->linesize[0] < r->w) continue;
    int32_t n = r->data[1] ? std::clamp(r->nb_colors, 0, 256) : 0;
    const uint32_t *rp = reinterpret_cast<const uint32_t *>(r->data[1]);
    if (parts.empty()) {
      pal.assign(rp, rp + n);
      parts.push_back({r, n, 0});
    } else if (n <= int32_t(pal.size()) && std::equal(rp, rp + n, pal.begin())) {
      // Its colours equal the start of the shared palette, so its indices fit unchanged and no
      // entries are used up.
      parts.push_back({r, n, 0});
    } else if (pal.size() + size_t(n) <= 256) {
      // With 16 colours already present, the new ones begin at 16 and pixel value 3 becomes 19. A
      // rectangle that would push the palette past 256 is left out, since indices are single
      // bytes.
      parts.push_back({r, n, int32_t(pal.size())});
      pal.insert(pal.end(), rp, rp + n);
    }
  }
  if (parts.empty()) return false;
  // Where no rectangle lies the bitmap takes a transparent entry, or the index past the palette.
  int32_t clear = -1;
  for (size_t i = 0; i < pal.size() && clear < 0; i++)
    if ((pal[i] >> 24) == 0) clear = int32_t(i);
  // With 16 opaque colours this is index 16, which cue_rgba turns transparent because it is not
  // below nb_colors.
  if (clear < 0 && pal.size() < 256) clear = int32_t(pal.size());
  // All 256 indices are visible colours, so gaps between rectangles could not be left transparent;
  // just the first one is kept.
  if (clear < 0) parts.resize(1);
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const Part &p : parts) {
    x0 = std::min<int64_t>(x0, p.r->x);
    y0 = std::min<int64_t>(y0, p.r->y);
    x1 = std::max<int64_t>(x1, int64_t(p.r->x) + p.r->w);
    y1 = std::max<int64_t>(y1, int64_t(p.r->y) + p.r->h);
  }
  // Far-apart rectangles would need a huge bitmap, so beyond 8192 a side the cue falls back to the
  // first rectangle alone.
  if (x1 - x0 > kMaxCanvasSide || y1 - y0 > kMaxCanvasSide) {
    parts.resize(1);
    x0 = parts[0].r->x;
    y0 = parts[0].r->y;
    x1 = x0 + parts[0].r->w;
    y1 = y0 + parts[0].r->h;
  }
  q->kind = 1;
  q->x = int32_t(x0);
  q->y = int32_t(y0);
  q->width = int32_t(x1 - x0);
  q->height = int32_t(y1 - y0);
  q->nb_colors = int32_t(pal.size());
  const size_t n = size_t(q->width) * size_t(q->height);
  q->bitmap = static_cast<uint8_t *>(std::malloc(n));
  if (!q->bitmap) {
    *ok = false;
    // True with *ok false: the set did hold a picture, so the caller must not treat it as the end
    // of the one shown. It frees the partly filled cue.
    return true;
  }
  // A single rectangle fills its whole box, so the fill value matters just for several.
  std::memset(q->bitmap, parts.size() > 1 ? clear : 0, n);
  for (size_t k = 0; k < parts.size(); k++) {
    const Part &p = parts[k];
    for (int32_t y = 0; y < p.r->h; y++) {
      const uint8_t *src = p.r->data[0] + size_t(y) * size_t(p.r->linesize[0]);
      uint8_t *dst = q->bitmap + size_t(p.r->y - y0 + y) * size_t(q->width) + size_t(p.r->x - x0);
      if (k == 0) {
        // The first rectangle has offset 0, so its rows are copied unchanged, transparent pixels
        // included.
        std::memcpy(dst, src, size_t(p.r->w));
        continue;
      }
      // Later rectangles leave what lies under their transparent pixels.
      for (int32_t x = 0; x < p.r->w; x++)
        if (src[x] < p.colors && (pal[size_t(p.offset + src[x])] >> 24) != 0) dst[x] = uint8_t(p.offset + src[x]);
    }
  }
  if (!pal.empty()) {
    q->palette = static_cast<uint32_t *>(std::malloc(pal.size() * 4));
    if (!q->palette) {
      *ok = false;
      return true;
    }
    std::memcpy(q->palette, pal.data(), pal.size() * 4);
  }
  return true;
}

// An image stream's pictures shown at t end there.
void end_shown(tppe_slot *s, int64_t t) {
  // Both tests are strict, so a cue that starts exactly at t is left alone and none is cut to zero
  // length.
  for (int32_t i = 0; i < s->nb_cues; i++)
    if (s->cues[i].start < t && s->cues[i].end > t) s->cues[i].end = t;
}

// One embedded stream during the pre-read. tppe_subs_load owns the decoder and frees it before
// returning; the slot belongs to the context.
struct ReadStream {
  tppe_slot *slot;
  AVCodecContext *dec;
  bool image;
};

// Back to the start. A file cut short has no index of its own, only what reading built: when
// the default stream's (one key frame, say) cannot find the start, and a failed seek leaves
// some demuxers at their end, the start is found through a stream whose index can.
void seek_to_start(tppe_ctx *c) {
  if (av_seek_frame(c->fmt, -1, c->start_raw_us, AVSEEK_FLAG_BACKWARD) >= 0) return;
  for (unsigned i = 0; i < c->fmt->nb_streams; i++) {
    AVStream *st = c->fmt->streams[i];
    // An index with fewer than two entries is no help in finding the start.
    if (avformat_index_get_entries_count(st) < 2) continue;
    const int64_t ts = av_rescale_q(c->start_raw_us, AV_TIME_BASE_Q, st->time_base);
    if (av_seek_frame(c->fmt, int(i), ts, AVSEEK_FLAG_BACKWARD) >= 0) return;
  }
  av_seek_frame(c->fmt, -1, 0, AVSEEK_FLAG_BACKWARD);
}

// libass talks a lot at its verbose levels; only its errors and warnings reach the log.
void ass_message(int level, const char *fmt, va_list args, void *) {
  if (level > 2) return;
  char msg[512];
  tppe::vformat_c(msg, sizeof msg, fmt, args);
  std::fprintf(stderr, "tppe: libass: %s\n", msg);
}

}  // namespace

// Frees what the cue owns but not the cue itself. Zeroing it makes a second call harmless.
void tppe_cue_free(tppe_cue *cue) {
  if (!cue) return;
  std::free(cue->text);
  std::free(cue->ass);
  std::free(cue->bitmap);
  std::free(cue->palette);
  std::memset(cue, 0, sizeof *cue);
}

// Copies the struct but not what it points to: on 0 the slot owns the cue's memory, on an error
// the caller still does. Growing may move the list, so pointers into s->cues do not outlast a
// call.
int32_t tppe_cue_append(tppe_slot *s, tppe_cue *cue) {
  if (s->nb_cues >= kMaxCues) return TPPE_E_RANGE;
  if (s->nb_cues >= s->cap_cues) {
    // Grows 64, 128 and so on up to 4096, which is exactly kMaxCues.
    int32_t cap = s->cap_cues ? s->cap_cues * 2 : 64;
    if (cap > kMaxCues) cap = kMaxCues;
    void *p = std::realloc(s->cues, sizeof(tppe_cue) * size_t(cap));
    if (!p) return TPPE_E_NOMEM;
    s->cues = static_cast<tppe_cue *>(p);
    s->cap_cues = cap;
  }
  s->cues[s->nb_cues++] = *cue;
  return 0;
}

// Reads the embedded subtitle streams in one pass, not just the given slot, so switching streams
// later needs no new read. It borrows the demuxer that playback uses and therefore has to put back
// its position, discard settings and end-of-file flag.
int32_t tppe_subs_load(tppe_ctx *c, tppe_slot *slot) {
  if (!c || !slot || slot->kind != TPPE_KIND_SUBTITLE) return TPPE_E_INVAL;
  if (c->subs_loaded) return 0;
  // Set before the work, so a failed pre-read is not repeated on each pump.
  c->subs_loaded = 1;
  c->layers[0].last_cue = c->layers[1].last_cue = -1;
  if (!c->fmt) return 0;
  std::vector<ReadStream> rs;
  ReadStream *by_index[TPPE_MAX_STREAMS] = {};
  for (int32_t i = 0; i < c->nb_slots && int32_t(rs.size()) < kMaxReadStreams; i++) {
    tppe_slot *s = &c->slots[i];
    if (s->kind != TPPE_KIND_SUBTITLE || s->external || !s->st) continue;
    if (s->unusable) continue;
    const AVCodec *codec = avcodec_find_decoder(s->st->codecpar->codec_id);
    AVCodecContext *d = codec ? avcodec_alloc_context3(codec) : nullptr;
    // Turns a missing decoder, lack of memory or bad parameters into one error code, so a single
    // branch handles them and the other streams carry on.
    int dr = !codec ? AVERROR_DECODER_NOT_FOUND : !d ? AVERROR(ENOMEM) : avcodec_parameters_to_context(d, s->st->codecpar);
    if (dr >= 0) dr = avcodec_open2(d, codec, nullptr);
    if (dr < 0) {
      avcodec_free_context(&d);
      tppe_set_err_av(c, TPPE_E_DECODE, dr, "subtitle decoder");
      tppe::drop_unusable(c, s);
      continue;
    }
    // Lets the decoder convert packet times to the microseconds it reports in sub.pts.
    d->pkt_timebase = s->st->time_base;
    rs.push_back({s, d, image_codec(s->st->codecpar->codec_id)});
  }
  if (rs.empty()) return 0;
  // The pointers are taken once the vector is complete, because push_back may move its elements.
  for (auto &r : rs) by_index[r.slot->st->index] = &r;
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) {
    for (auto &r : rs) avcodec_free_context(&r.dec);
    return tppe_set_err(c, TPPE_E_NOMEM, "av_packet_alloc");
  }
  const bool network = c->is_url || c->has_io;
  // Covers the seek and the read loop, and is cleared after the loop so that playback does not
  // inherit it.
  c->read_deadline_ns = tppe_now_ns() + 4000000000LL;
  // Only subtitle packets are wanted: the demuxer skips the rest, and only those count.
  std::vector<AVDiscard> saved(c->fmt->nb_streams);
  for (unsigned i = 0; i < c->fmt->nb_streams; i++) {
    // Kept for restoring after the loop; otherwise audio and video would stay discarded during
    // playback.
    saved[i] = c->fmt->streams[i]->discard;
    c->fmt->streams[i]->discard = i < TPPE_MAX_STREAMS && by_index[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  // Playback may already have moved on (a start seek before the first render): it resumes there.
  const int64_t resume = tppe_clock_now(c);
  seek_to_start(c);
  c->eof = 0;
  c->unmatched = 0;
  int64_t counted = 0;
  const int64_t pos_at_start = c->fmt->pb ? avio_tell(c->fmt->pb) : 0;
  bool cut = false;
  for (;;) {
    if (counted >= kMaxSubPackets) {
      cut = true;
      break;
    }
    // Measured from where the seek landed, since the stream position need not start at zero.
    if (network && c->fmt->pb && avio_tell(c->fmt->pb) - pos_at_start > kNetworkPreReadBytes) {
      cut = true;
      break;
    }
    int rr = av_read_frame(c->fmt, pkt);
    if (rr < 0) {
      // End of file is the normal finish. Another error means later cues may be missing, which
      // cues_cut records.
      if (rr != AVERROR_EOF) cut = true;
      break;
    }
    ReadStream *r = pkt->stream_index >= 0 && pkt->stream_index < TPPE_MAX_STREAMS ? by_index[pkt->stream_index]
                                                                                    : nullptr;
    // Discarding is up to the demuxer, so packets of other streams can still arrive; they are
    // dropped uncounted.
    if (!r) {
      av_packet_unref(pkt);
      continue;
    }
    counted++;
    AVSubtitle sub;
    int got = 0;
    int dr = avcodec_decode_subtitle2(r->dec, &sub, &got, pkt);
    if (dr >= 0 && got) {
      tppe_slot *s = r->slot;
      // With a full list the packet is still decoded and the result freed, but no cue is made.
      if (s->nb_cues < kMaxCues) {
        tppe_cue q{};
        q.stream = s->index;
        int64_t raw = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : sub.pts;
        AVRational tb = s->st->time_base;
        if (pkt->pts == AV_NOPTS_VALUE && sub.pts != AV_NOPTS_VALUE) {
          // The decoder's own pts is in microseconds.
          raw = av_rescale_q(sub.pts, AVRational{1, AV_TIME_BASE}, tb);
        }
        q.start = tppe_pts(c, tb.num, tb.den, raw);
        // Pictures may be shown some time after their packet (DVD subtitles).
        if (r->image && sub.start_display_time > 0 && sub.start_display_time < UINT32_MAX)
          q.start += int64_t(sub.start_display_time) * 10000;
        bool open_ended = r->image && sub.end_display_time == UINT32_MAX;
        // Display times are milliseconds after the packet's time: 0 to 2500 gives 25000000 ticks.
        // A missing or reversed end leaves the cue empty for now, and the check below gives it a
        // second.
        q.end = sub.end_display_time > sub.start_display_time
                    ? q.start + int64_t(sub.end_display_time - sub.start_display_time) * 10000
                    : q.start;
        bool ok = true;
        if (r->image) {
          // A display set without a picture ends the one shown and is no cue of its own.
          if (!take_pictures(&q, sub, &ok)) {
            end_shown(s, std::max<int64_t>(q.start, 0));
            // Sends the empty cue to tppe_cue_free below instead of into the list.
            ok = false;
          }
        } else {
          // Keeps the packet's raw text beside the decoded line, so layer_track has something to
          // use when the decoder returned no line.
          q.text = dup_n(reinterpret_cast<const char *>(pkt->data), size_t(pkt->size));
          if (sub.num_rects > 0) {
            const AVSubtitleRect *rect = sub.rects[0];
            const char *t = rect->ass ? rect->ass : rect->text;
            if (t) q.ass = dup_n(t, std::strlen(t));
          }
        }
        if (q.start < 0) q.start = 0;
        // Has to follow the clamp of the start to 0, which can leave the end at or before it. The
        // open end comes last so that it overrides this one second.
        if (q.end <= q.start) q.end = q.start + kOneSecond;
        if (open_ended) q.end = tppe::kOpenEnd;
        // A cue that was not stored still belongs to this loop and is freed here.
        if (!ok || tppe_cue_append(s, &q) != 0) tppe_cue_free(&q);
      }
      avsubtitle_free(&sub);
    }
    av_packet_unref(pkt);
  }
  c->read_deadline_ns = 0;
  for (unsigned i = 0; i < c->fmt->nb_streams; i++) c->fmt->streams[i]->discard = saved[i];
  av_packet_free(&pkt);
  for (auto &r : rs) {
    if (r.image) {
      // Waits until the list is complete, because an open cue ends where a later one starts.
      tppe::end_open_cues(c, r.slot);
      // Decoders learn the picture their positions refer to from the stream (PGS, DVD).
      if (r.dec->width > 0 && r.dec->height > 0) {
        r.slot->sub_canvas_w = r.dec->width;
        r.slot->sub_canvas_h = r.dec->height;
      }
    }
    if (cut) r.slot->cues_cut = 1;
    avcodec_free_context(&r.dec);
  }
  // Returns the demuxer to where playback stood. With nothing to resume, or if that seek fails,
  // playback begins at the start and the slots are reset to match.
  if (resume <= 0 || tppe::demux_seek(c, resume, 0) != 0) {
    seek_to_start(c);
    for (int32_t i = 0; i < c->nb_slots; i++) tppe::reset_slot(c, &c->slots[i], true);
  }
  c->eof = 0;
  return 0;
}

extern "C" {

// Limits the delay to ten minutes either way, then forgets the drawn cues and takes down the
// overlay, since both were placed with the old delay.
int32_t tppe_set_subtitle_delay(tppe_ctx *c, int64_t ticks) {
  if (!c) return TPPE_E_INVAL;
  if (ticks > kDelayLimit) ticks = kDelayLimit;
  if (ticks < -kDelayLimit) ticks = -kDelayLimit;
  c->sub_delay = ticks;
  c->layers[0].last_cue = c->layers[1].last_cue = -1;
  if (c->overlay_shown && c->backend && c->backend->subtitle_clear) clear_overlay(c);
  return 0;
}

int64_t tppe_subtitle_delay(tppe_ctx *c) { return c ? c->sub_delay : 0; }

// Creates libass's library and renderer once and configures the renderer for the given size. Calls
// with an unchanged size return at once, so render_layer can call it before each text frame.
int32_t tppe_ass_init(tppe_ctx *c, int32_t width, int32_t height) {
  if (!c) return TPPE_E_INVAL;
  if (c->ass_ready && c->ass_w == width && c->ass_h == height) return 0;
  if (!c->ass_ready) {
    ASS_Library *lib = ass_library_init();
    if (!lib) return tppe_set_err(c, TPPE_E_DECODE, "ass_library_init");
    ASS_Renderer *r = ass_renderer_init(lib);
    if (!r) {
      ass_library_done(lib);
      return tppe_set_err(c, TPPE_E_DECODE, "ass_renderer_init");
    }
    ass_set_message_cb(lib, ass_message, nullptr);
    c->ass_lib = lib;
    c->ass_renderer = r;
    c->ass_ready = 1;
    // Fonts are loaded before ass_set_fonts below, because this fills default_font and the library
    // that fonts are chosen from.
    load_fonts(c);
  }
  ASS_Renderer *r = static_cast<ASS_Renderer *>(c->ass_renderer);
  ass_set_frame_size(r, width, height);
  ass_set_storage_size(r, width, height);
  ass_set_pixel_aspect(r, 1.0);
  ass_set_margins(r, 0, 0, 0, 0);
  ass_set_use_margins(r, 0);
  ass_set_fonts(r, c->default_font[0] ? c->default_font : nullptr, "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr,
                1);
  c->ass_w = width;
  c->ass_h = height;
  return 0;
}

void tppe_ass_close(tppe_ctx *c) {
  if (!c) return;
  // Tracks and renderer were made from the library, so they go before it. Clearing ass_ready lets
  // a later tppe_ass_init start afresh.
  for (auto &L : c->layers) {
    if (L.track) ass_free_track(static_cast<ASS_Track *>(L.track));
    L.track = nullptr;
    L.track_slot = -1;
  }
  if (c->ass_renderer) ass_renderer_done(static_cast<ASS_Renderer *>(c->ass_renderer));
  if (c->ass_lib) ass_library_done(static_cast<ASS_Library *>(c->ass_lib));
  c->ass_renderer = nullptr;
  c->ass_lib = nullptr;
  c->ass_ready = 0;
}

// Draws the two selected streams as separate layers. Returns 0 when at least one has a cue on
// show, 1 when neither has.
int32_t tppe_render_subtitle(tppe_ctx *c, int64_t ticks) {
  if (!c) return TPPE_E_INVAL;
  bool shown = false;
  int32_t sel[2] = {c->sel_sub, c->sel_sub2};
  for (int layer = 0; layer < 2; layer++) {
    tppe_slot *s = tppe::slot_at(c, sel[layer]);
    if (!s || s->kind != TPPE_KIND_SUBTITLE) continue;
    // Loading happens on first use and returns 0 at once afterwards, so the first subtitle frame
    // bears the cost of the pre-read.
    if (tppe_subs_load(c, s) != 0) continue;
    if (render_layer(c, s, ticks, layer) == 0) shown = true;
  }
  if (shown) return 0;
  // Neither layer shows a cue, so the last picture is removed. Forgetting last_cue makes the same
  // cue draw again if the clock comes back to it.
  if (c->overlay_shown) {
    clear_overlay(c);
    c->layers[0].last_cue = c->layers[1].last_cue = -1;
  }
  return 1;
}

// Returns 1 without touching the file while no subtitle is selected, so the pre-read waits until
// one is.
int32_t tppe_pump_subs(tppe_ctx *c) {
  if (!c) return TPPE_E_INVAL;
  if (c->sel_sub < 0 && c->sel_sub2 < 0) return 1;
  return tppe_render_subtitle(c, tppe_clock_now(c));
}

// Sends one palette bitmap straight to the backend at x, y, without a canvas, slot or cue list.
int32_t tppe_test_bitmap_cue(tppe_ctx *c, int32_t width, int32_t height, const uint8_t *bitmap,
                             const uint32_t *palette, int32_t nb_colors, int32_t x, int32_t y, int64_t start_ticks,
                             int64_t duration_ticks) {
  if (!c || !bitmap || width <= 0 || height <= 0) return TPPE_E_INVAL;
  tppe_cue q{};
  q.kind = 1;
  // The cue merely borrows the caller's bitmap and palette, so it must not be passed to
  // tppe_cue_free.
  q.bitmap = const_cast<uint8_t *>(bitmap);
  q.palette = const_cast<uint32_t *>(palette);
  q.nb_colors = nb_colors;
  q.width = width;
  q.height = height;
  uint8_t *rgba = cue_rgba(&q);
  if (!rgba) return tppe_set_err(c, TPPE_E_NOMEM, "subtitle bitmap");
  const tppe_backend *be = c->backend;
  if (be && be->subtitle_overlay) be->subtitle_overlay(be->ctx, rgba, width, height, width * 4, x, y, start_ticks,
                                                       duration_ticks);
  std::free(rgba);
  c->overlay_shown = 1;
  return 0;
}

}  // extern "C"

void tppe_subs_free(tppe_ctx *c) {
  tppe_ass_close(c);
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    // Frees what each cue owns before the array that holds the cues.
    for (int32_t k = 0; k < s->nb_cues; k++) tppe_cue_free(&s->cues[k]);
    std::free(s->cues);
    s->cues = nullptr;
    s->nb_cues = s->cap_cues = 0;
  }
  tppe_buf_free(&c->events);
}

namespace tppe {
// Makes one script line from a decoder line or from plain text. "0,0,Default,,0,0,0,,Hi, you"
// splits at eight commas into read order, layer and six more fields; the result is "Dialogue:
// 0,start,end,Default,,0,0,0,,Hi, you".
std::string ass_dialogue(const char *line, int64_t start, int64_t end) {
  char ts[96], te[96];
  time_text(ts, sizeof ts, start);
  time_text(te, sizeof te, end);
  const char *f[9];
  size_t len[9];
  const char *p = line;
  int commas = 0;
  // Stops after eight commas, so those inside the spoken text stay in the remainder p.
  for (; commas < 8; commas++) {
    const char *comma = std::strchr(p, ',');
    if (!comma) break;
    f[commas] = p;
    len[commas] = size_t(comma - p);
    p = comma + 1;
  }
  std::string out = "Dialogue: ";
  if (commas == 8) {
    // The decoder's lines lead with a read order, which a script's lines do not carry.
    out.append(f[1], len[1]);
    out += ',';
    out += ts;
    out += ',';
    out += te;
    for (int k = 2; k < 8; k++) {
      out += ',';
      out.append(f[k], len[k]);
    }
    out += ',';
    out += p;
  } else {
    // Fewer than eight commas means plain text, which gets layer 0, the Default style and zero
    // margins.
    out += "0,";
    out += ts;
    out += ',';
    out += te;
    out += ",Default,,0,0,0,,";
    out += line;
  }
  out += '\n';
  return out;
}

// Cuts each cue at the next later start in the list. Three open cues starting at 10, 10 and 25 s
// end at 25, 25 and, for the last, at the file's duration, or one second after its start if the
// duration is not beyond that.
void end_open_cues(tppe_ctx *c, tppe_slot *s) {
  for (int32_t i = 0; i < s->nb_cues; i++) {
    tppe_cue &q = s->cues[i];
    int64_t next = -1;
    for (int32_t j = i + 1; j < s->nb_cues; j++) {
      // Cues with the same start belong together, so they do not end one another.
      if (s->cues[j].start > q.start) {
        next = s->cues[j].start;
        break;
      }
    }
    if (next >= 0 && q.end > next) q.end = next;
    if (q.end != kOpenEnd) continue;
    q.end = c->duration_ticks > q.start ? c->duration_ticks : q.start + kOneSecond;
  }
}

// Gives two sizes: w and h are the picture as displayed, with pixel shape and rotation applied,
// while the storage size is the coded frame, turned but not stretched.
void text_canvas(tppe_ctx *c, int32_t *w, int32_t *h, int32_t *storage_w, int32_t *storage_h) {
  int32_t fw, fh;
  frame_size(c, &fw, &fh);
  int64_t dw = fw, dh = fh;
  int32_t turn = 0;
  tppe_slot *v = slot_at(c, c->sel_video);
  if (v && v->st && v->st->codecpar->width > 0 && v->st->codecpar->height > 0) {
    AVRational sar = av_guess_sample_aspect_ratio(c->fmt, v->st, nullptr);
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
      // A 720x576 video with 16:15 pixels is displayed as 720 * 16 / 15 = 768 wide. Results below
      // 1 or from a million up are ignored, and the coded width stays.
      double x = double(fw) * sar.num / sar.den;
      if (x >= 1 && x < 1e6) dw = std::llround(x);
    }
    turn = tppe::display_turn(v->st, nullptr);
  }
  fit_canvas(&dw, &dh);
  int64_t sw = fw, sh = fh;
  // A quarter turn, 90 or 270 degrees, swaps the sides of both sizes; a half turn leaves them.
  if (turn % 180 != 0) {
    std::swap(dw, dh);
    std::swap(sw, sh);
  }
  *w = int32_t(dw);
  *h = int32_t(dh);
  *storage_w = int32_t(sw);
  *storage_h = int32_t(sh);
}

// Makes the next pump draw afresh, as needed after the clock jumps. The backend is cleared
// whatever overlay_shown says, and the parsed tracks stay because the cues have not changed.
void subtitles_reset_layers(tppe_ctx *c) {
  for (auto &L : c->layers) {
    L.last_cue = -1;
    L.last_t = 0;
  }
  const tppe_backend *be = c->backend;
  if (be && be->subtitle_clear) be->subtitle_clear(be->ctx);
  c->overlay_shown = 0;
}
}  // namespace tppe
