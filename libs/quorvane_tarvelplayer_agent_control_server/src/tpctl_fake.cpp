// A simulated player implementing every backend operation against in-memory state,
// so the routes and tools can be exercised without the application.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tpjson.h"
#include "tpctl_internal.h"

// Simulates a media player in memory and answers backend calls with JSON or small PNG images.
// tpctl_fake_create sets up a demo state, and tpctl_fake_fill_vtable points a backend table at the
// fake_ functions, with the player as user_data. Calls that use the player take its lock, read or
// change its fields, add a log line where they act, and build a reply that the caller releases
// through free_buf. Functions ending in _locked expect the lock to be held already, because
// std::mutex cannot be taken twice by one thread.
struct FakeSub {
  char lang[16];
  char title[128];
  char source[256];
};

// The lock guards all the other fields. Only the first sub_count entries of subs are filled, and
// the active_ fields are indexes into the track lists, with -1 in active_subtitle for subtitles
// off.
struct FakePlayer {
  std::mutex lock;
  char url[512];
  char title[128];
  uint32_t playing;
  double position;
  double duration;
  double rate;
  int volume;
  int muted;
  int active_video;
  int active_audio;
  int active_subtitle;
  int subtitle_delay_ms;
  int current_chapter;
  int sub_count;
  FakeSub subs[16];
  char last_click[256];
  char last_menu[128];
  char last_action[128];
  // Slot the next log line goes to; once log_count reaches 64, that slot holds the oldest line.
  int log_head;
  int log_count;
  char logs[64][256];
};

namespace {

struct Chapter {
  const char* title;
  double start;
};
// Start times are in seconds and fit inside the 7200 second duration that the player reports.
const Chapter kChapters[3] = {{"Opening", 0.0}, {"Act II", 1800.0}, {"Finale", 5400.0}};
const char* const kAudio[2][2] = {{"en", "English Atmos 7.1"}, {"ja", "Japanese TrueHD 5.1"}};
const char kSubSearchUrl[] = "https://subtitles.example.com/sample.en.srt";

// Writes into a ring of 64 lines, each cut to 255 characters. After 70 calls log_head is 6 and
// log_count stays at 64, so the first six lines have been overwritten. The format attribute lets
// the compiler check the arguments against fmt.
__attribute__((format(printf, 2, 3))) void fake_log_locked(FakePlayer* p, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(p->logs[p->log_head], 256, fmt, ap) < 0) p->logs[p->log_head][0] = 0;
  va_end(ap);
  p->log_head = (p->log_head + 1) % 64;
  if (p->log_count < 64) ++p->log_count;
}

// Hands a written document to the caller as a malloc'd NUL-terminated reply.
int reply_from(tpjson::Writer& w, char** reply, size_t* len) {
  // A writer that failed is reported as out of memory, and the caller's reply and len are left
  // untouched.
  if (!w.ok()) return TPCTL_ENOMEM;
  const std::string& s = w.str();
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return TPCTL_ENOMEM;
  // The extra byte copies the string's own terminator, which len does not count.
  std::memcpy(out, s.data(), s.size() + 1);
  *reply = out;
  *len = s.size();
  return TPCTL_OK;
}

// Adds the members without opening or closing the object, so fake_seek can append its own member
// after them.
void state_members(const FakePlayer* p, tpjson::Writer& w) {
  w.member("ok", true)
      .member("url", p->url)
      .member("title", p->title)
      .member("playing", p->playing != 0)
      .member("position_sec", p->position)
      .member("duration_sec", p->duration)
      .member("rate", p->rate)
      .member("volume", p->volume)
      .member("muted", p->muted != 0)
      .member("active_video", p->active_video)
      .member("active_audio", p->active_audio)
      .member("active_subtitle", p->active_subtitle)
      .member("subtitle_delay_ms", p->subtitle_delay_ms)
      .member("current_chapter", p->current_chapter);
}

// Builds the state object under the lock; the caller holds it.
void build_state_obj_locked(const FakePlayer* p, tpjson::Writer& w) {
  w.begin_object();
  state_members(p, w);
  w.end_object();
}

// The JSON replies here all get their writer from this one place, so they share the same UTF-8
// handling.
tpjson::Writer new_writer() { return tpjson::Writer(tpjson::Utf8::Replace); }

int state_reply_locked(FakePlayer* p, char** reply, size_t* len) {
  auto w = new_writer();
  build_state_obj_locked(p, w);
  return reply_from(w, reply, len);
}

// user_data comes back as the pointer that tpctl_fake_fill_vtable stored, so a table must be used
// only with its own player.
FakePlayer* fp(void* ud) { return static_cast<FakePlayer*>(ud); }

int fake_get_state(void* ud, char** r, size_t* l) {
  std::lock_guard<std::mutex> g(fp(ud)->lock);
  return state_reply_locked(fp(ud), r, l);
}

// Opening starts playback at 0 with a duration of 7200 seconds and the first chapter. Volume, rate
// and tracks keep their values. A null or empty URL is refused before anything changes.
int fake_open_media(void* ud, const char* url, const char* options, char** r, size_t* l) {
  if (!url || !*url) return TPCTL_EINVAL;
  FakePlayer* p = fp(ud);
  tpjson::Document opts;
  // Options that do not parse, or whose root is not an object, are treated as not given; the media
  // still opens.
  bool have_opts = options && opts.parse(options, std::strlen(options)) && opts.root().is_obj();
  std::lock_guard<std::mutex> g(p->lock);
  tpctl_copy_field(p->url, sizeof p->url, url);
  const char* slash = std::strrchr(p->url, '/');
  tpctl_copy_field(p->title, sizeof p->title, slash && slash[1] ? slash + 1 : p->url);
  p->playing = 1;
  p->position = 0;
  p->duration = 7200;
  p->current_chapter = 0;
  if (have_opts) {
    tpjson::Value st = opts.root().get("start_sec");
    if (st.is_num()) {
      double v = st.get_num();
      // A start outside 0 to the duration is ignored, not clamped: 90 starts at 90, while 9000
      // leaves the position at 0.
      if ((st.is_uint() || v >= 0) && v <= p->duration) p->position = v;
    }
  }
  fake_log_locked(p, "open: %s", p->url);
  return state_reply_locked(p, r, l);
}

int fake_set_playing(void* ud, int mode, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  // Mode 1 plays, 0 pauses, and any other value toggles the present state.
  p->playing = mode == 1 ? 1 : mode == 0 ? 0 : !p->playing;
  fake_log_locked(p, "set_playing: %s", p->playing ? "playing" : "paused");
  return state_reply_locked(p, r, l);
}

int fake_seek(void* ud, double seconds, int accurate, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  double pos = seconds;
  // The negated test also catches NaN, which fails every comparison, and turns it into 0. With a
  // duration of 7200, -3 becomes 0 and 9000 becomes 7200.
  if (!(pos >= 0)) pos = 0;
  if (pos > p->duration) pos = p->duration;
  p->position = pos;
  fake_log_locked(p, "seek: %.2f (accurate=%d)", p->position, accurate);
  auto w = new_writer();
  w.begin_object();
  state_members(p, w);
  w.member("accurate", accurate != 0).end_object();
  return reply_from(w, r, l);
}

int fake_set_rate(void* ud, double rate, char** r, size_t* l) {
  // Written as a negated range so that NaN is refused along with values outside 0.25 to 4.
  if (!(rate >= 0.25 && rate <= 4.0)) return TPCTL_EINVAL;
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  p->rate = rate;
  fake_log_locked(p, "set_rate: %.2f", rate);
  return state_reply_locked(p, r, l);
}

int fake_set_volume(void* ud, int volume, int muted, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  // A negative volume or muted means "leave as is", which matches the -1 that volume_args gives
  // for a missing value. A volume of 150 is stored as 100.
  if (volume >= 0) p->volume = volume < 100 ? volume : 100;
  if (muted >= 0) p->muted = muted != 0;
  fake_log_locked(p, "set_volume: vol=%d muted=%d", p->volume, p->muted);
  return state_reply_locked(p, r, l);
}

// Lists one fixed video track, two fixed audio tracks and the subtitles loaded so far. With
// active_subtitle at -1 no subtitle entry is marked selected.
int fake_get_tracks(void* ud, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  auto w = new_writer();
  w.begin_object().member("ok", true).key("video").begin_array();
  w.begin_object()
      .member("index", 0)
      .member("codec", "hevc")
      .member("resolution", "3840x2160")
      .member("selected", p->active_video == 0)
      .end_object();
  w.end_array().key("audio").begin_array();
  for (int i = 0; i < 2; ++i)
    w.begin_object()
        .member("index", i)
        .member("lang", kAudio[i][0])
        .member("title", kAudio[i][1])
        .member("selected", p->active_audio == i)
        .end_object();
  w.end_array().key("subtitle").begin_array();
  for (int i = 0; i < p->sub_count; ++i)
    w.begin_object()
        .member("index", i)
        .member("lang", p->subs[i].lang)
        .member("title", p->subs[i].title)
        .member("path", p->subs[i].source)
        .member("selected", p->active_subtitle == i)
        .end_object();
  w.end_array().end_object();
  return reply_from(w, r, l);
}

// Each kind checks its index before storing it, so a refused call changes nothing and writes no
// log line. With two subtitles loaded, -1, 0 and 1 are accepted and 2 is refused.
int fake_select_track(void* ud, const char* kind, int index, char** r, size_t* l) {
  if (!kind) return TPCTL_EINVAL;
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  if (std::strcmp(kind, "audio") == 0) {
    if (index != 0 && index != 1) return TPCTL_EINVAL;
    p->active_audio = index;
  } else if (std::strcmp(kind, "subtitle") == 0) {
    if (index < -1 || index >= p->sub_count) return TPCTL_EINVAL;
    p->active_subtitle = index;
  } else if (std::strcmp(kind, "video") == 0) {
    if (index != 0) return TPCTL_EINVAL;
    p->active_video = index;
  } else {
    return TPCTL_EINVAL;
  }
  fake_log_locked(p, "select_track: %s=%d", kind, index);
  return state_reply_locked(p, r, l);
}

int fake_get_chapters(void* ud, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  auto w = new_writer();
  w.begin_object().member("ok", true).key("chapters").begin_array();
  for (int i = 0; i < 3; ++i)
    w.begin_object()
        .member("index", i)
        .member("title", kChapters[i].title)
        .member("start_sec", kChapters[i].start)
        .member("active", p->current_chapter == i)
        .end_object();
  w.end_array().end_object();
  return reply_from(w, r, l);
}

int fake_jump_chapter(void* ud, int index, char** r, size_t* l) {
  if (index < 0 || index > 2) return TPCTL_EINVAL;
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  // Chapter and position move together: index 1 sets the position to 1800 seconds.
  p->current_chapter = index;
  p->position = kChapters[index].start;
  fake_log_locked(p, "jump_chapter: %d (%.1fs)", index, kChapters[index].start);
  return state_reply_locked(p, r, l);
}

int fake_sub_search(void* ud, const char* args, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  {
    std::lock_guard<std::mutex> g(p->lock);
    fake_log_locked(p, "sub_search");
  }
  tpjson::Document doc;
  // These views may come to point at text owned by doc, so doc has to live until the reply is
  // built.
  std::string_view query = "demo", lang = "en";
  if (args && doc.parse(args, std::strlen(args)) && doc.root().is_obj()) {
    // The first "query" member holding a string wins; one with another type is passed over and the
    // default stays if none fits. "lang" is read the same way.
    for (tpjson::Member m : doc.root().members())
      if (m.key == "query" && m.value.is_str()) {
        query = m.value.get_str();
        break;
      }
    for (tpjson::Member m : doc.root().members())
      if (m.key == "lang" && m.value.is_str()) {
        lang = m.value.get_str();
        break;
      }
  }
  auto w = new_writer();
  w.begin_object().member("ok", true).member("query", query).key("results").begin_array();
  w.begin_object()
      .member("provider", "opensubtitles")
      .member("lang", lang)
      .member("filename", "sample.en.srt")
      .member("url", kSubSearchUrl)
      .end_object();
  w.end_array().end_object();
  return reply_from(w, r, l);
}

int fake_sub_load(void* ud, const char* path, char** r, size_t* l) {
  if (!path || !*path) return TPCTL_EINVAL;
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  int n = p->sub_count, index = 15;
  if (n < 16) {
    // The new subtitle takes the next index and is selected at once. With the two embedded tracks
    // of a new player, the first file loaded becomes index 2 with the title "External #2".
    index = n;
    FakeSub& s = p->subs[n];
    tpctl_copy_field(s.lang, sizeof s.lang, "ext");
    std::snprintf(s.title, sizeof s.title, "External #%d", n);
    tpctl_copy_field(s.source, sizeof s.source, path);
    p->sub_count = n + 1;
    p->active_subtitle = n;
  }
  fake_log_locked(p, "sub_load: %s", path);
  auto w = new_writer();
  w.begin_object().member("ok", true).member("track_index", index).member("path", path).end_object();
  return reply_from(w, r, l);
}

int fake_sub_set_delay(void* ud, int delay, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  p->subtitle_delay_ms = delay;
  fake_log_locked(p, "sub_delay: %dms", delay);
  return state_reply_locked(p, r, l);
}

// Gives one row with one item, built from the current title, URL and position, so it follows what
// was opened last.
int fake_get_home(void* ud, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  auto w = new_writer();
  w.begin_object().member("ok", true).key("rows").begin_array();
  w.begin_object().member("id", "continue_watching").member("title", "Continue Watching").key("items").begin_array();
  w.begin_object().member("title", p->title).member("url", p->url).member("position_sec", p->position).end_object();
  w.end_array().end_object().end_array().end_object();
  return reply_from(w, r, l);
}

// The reply is fixed and uses no player state, so it needs neither user_data nor the lock.
int fake_get_sources(void*, char** r, size_t* l) {
  auto w = new_writer();
  w.begin_object().member("ok", true).key("sources").begin_array();
  w.begin_object().member("id", "nas_smb").member("type", "SMB3").end_object();
  w.begin_object().member("id", "local").member("type", "LOCAL").end_object();
  w.end_array().end_object();
  return reply_from(w, r, l);
}

// The entries are the same for any source and path; the request is only echoed back, with a null
// path shown as "/".
int fake_browse(void* ud, const char* source, const char* path, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  const char* src = source ? source : "";
  const char* pth = path ? path : "/";
  {
    std::lock_guard<std::mutex> g(p->lock);
    fake_log_locked(p, "browse: %s:%s", src, pth);
  }
  auto w = new_writer();
  w.begin_object().member("ok", true).member("source", src).member("path", pth).key("entries").begin_array();
  w.begin_object().member("name", "Movies").member("is_dir", true).end_object();
  w.begin_object().member("name", "big_buck_bunny.mkv").member("is_dir", false).end_object();
  w.end_array().end_object();
  return reply_from(w, r, l);
}

int fake_tpl_render(void*, const char* name, int page, char** r, size_t* l) {
  auto w = new_writer();
  w.begin_object().member("ok", true).member("template", name ? name : "").member("page", page);
  w.key("nodes").begin_array();
  w.begin_object().member("path", "/settings/hw_decode").member("widget", "toggle").member("value", true).end_object();
  w.end_array().end_object();
  return reply_from(w, r, l);
}

int fake_tpl_click(void* ud, const char* path, const char* value, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  const char* pth = path ? path : "";
  {
    std::lock_guard<std::mutex> g(p->lock);
    // The stored copy is cut to 255 characters, while the reply below echoes the full path.
    tpctl_copy_field(p->last_click, sizeof p->last_click, pth);
    fake_log_locked(p, "tpl_click: %s", p->last_click);
  }
  auto w = new_writer();
  w.begin_object().member("ok", true).member("clicked", pth).member("value", value ? value : "null").end_object();
  return reply_from(w, r, l);
}

int fake_menu_invoke(void* ud, const char* handler, const char* args, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  const char* h = handler ? handler : "";
  {
    std::lock_guard<std::mutex> g(p->lock);
    tpctl_copy_field(p->last_menu, sizeof p->last_menu, h);
    fake_log_locked(p, "menu_invoke: %s", p->last_menu);
  }
  auto w = new_writer();
  // The arguments are echoed as one JSON string, not as a nested object, and null becomes the text
  // "{}".
  w.begin_object().member("ok", true).member("handler", h).member("args", args ? args : "{}").end_object();
  return reply_from(w, r, l);
}

// The image buffer is handed over without a copy, so the caller owns it just like a JSON reply.
int png_reply(uint8_t red, uint8_t green, uint8_t blue, char** r, size_t* l) {
  size_t n = 0;
  uint8_t* png = tpctl_make_solid_png_4x4(red, green, blue, 255, &n);
  if (!png) return TPCTL_ENOMEM;
  *r = reinterpret_cast<char*>(png);
  *l = n;
  return TPCTL_OK;
}

int fake_capture_frame_png(void* ud, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  bool playing;
  {
    std::lock_guard<std::mutex> g(p->lock);
    // The flag is copied under the lock so the image can be made after the lock is released.
    playing = p->playing != 0;
    fake_log_locked(p, "capture_frame_png");
  }
  // The colour shows the state: a test can tell playing (32, 180, 220) from paused (160, 64, 220).
  return playing ? png_reply(32, 180, 220, r, l) : png_reply(160, 64, 220, r, l);
}

int fake_capture_ui_png(void* ud, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  {
    std::lock_guard<std::mutex> g(p->lock);
    fake_log_locked(p, "capture_ui_png");
  }
  return png_reply(24, 24, 32, r, l);
}

int fake_get_logs(void* ud, int limit, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  std::lock_guard<std::mutex> g(p->lock);
  // A limit of 0, a negative one, or one not below log_count returns all the lines held.
  int n = (limit >= 1 && limit <= p->log_count - 1) ? limit : p->log_count;
  auto w = new_writer();
  w.begin_object().member("ok", true).key("logs").begin_array();
  // Goes from the oldest wanted line to the newest. Adding 64 keeps the index from going negative:
  // with log_head 1 and n 3 it reads slots 62, 63 and 0.
  for (int i = 0; i < n; ++i) w.string(p->logs[(p->log_head - n + 64 + i) % 64]);
  w.end_array().end_object();
  return reply_from(w, r, l);
}

int fake_custom_action(void* ud, const char* name, const char* args, char** r, size_t* l) {
  FakePlayer* p = fp(ud);
  const char* nm = name ? name : "";
  {
    std::lock_guard<std::mutex> g(p->lock);
    tpctl_copy_field(p->last_action, sizeof p->last_action, nm);
    fake_log_locked(p, "custom_action: %s", p->last_action);
  }
  auto w = new_writer();
  w.begin_object().member("ok", true).member("action", nm).member("args", args ? args : "{}").end_object();
  return reply_from(w, r, l);
}

// Pairs with the malloc in reply_from; the two must change together.
void fake_free_buf(void*, void* buf) { std::free(buf); }

}  // namespace

FakePlayer* tpctl_fake_create() {
  // The parentheses zero the whole object first, so the player starts paused, unmuted, with track
  // and chapter indexes at 0 and an empty log.
  FakePlayer* p = new (std::nothrow) FakePlayer();
  if (!p) return nullptr;
  tpctl_copy_field(p->url, sizeof p->url, "file:///demo/sample_4k.mkv");
  tpctl_copy_field(p->title, sizeof p->title, "sample_4k.mkv");
  p->position = 42.5;
  p->duration = 7200.0;
  p->rate = 1.0;
  p->volume = 80;
  p->sub_count = 2;
  p->subs[0] = {"en", "English (Embedded)", "embedded:0"};
  p->subs[1] = {"zh", "Chinese (Embedded)", "embedded:1"};
  // Called without the lock, which is fine here because no other thread has the pointer yet.
  fake_log_locked(p, "fake_player_initialized");
  return p;
}

// No backend call may still be running or come later, since tables keep the bare pointer. Null is
// accepted.
void tpctl_fake_destroy(FakePlayer* p) { delete p; }

void tpctl_fake_fill_vtable(FakePlayer* p, tpctl_backend* t) {
  // Clearing first leaves null in any table entry that is not assigned below.
  std::memset(t, 0, sizeof *t);
  t->struct_size = TPCTL_BACKEND_SIZE;
  t->abi_version = TPCTL_BACKEND_ABI;
  // The table does not own the player, which has to outlive every use of the table.
  t->user_data = p;
  t->free_buf = fake_free_buf;
  t->get_state = fake_get_state;
  t->open_media = fake_open_media;
  t->set_playing = fake_set_playing;
  t->seek = fake_seek;
  t->set_rate = fake_set_rate;
  t->set_volume = fake_set_volume;
  t->get_tracks = fake_get_tracks;
  t->select_track = fake_select_track;
  t->get_chapters = fake_get_chapters;
  t->jump_chapter = fake_jump_chapter;
  t->sub_search = fake_sub_search;
  t->sub_load = fake_sub_load;
  t->sub_set_delay = fake_sub_set_delay;
  t->get_home = fake_get_home;
  t->get_sources = fake_get_sources;
  t->browse = fake_browse;
  t->tpl_render = fake_tpl_render;
  t->tpl_click = fake_tpl_click;
  t->menu_invoke = fake_menu_invoke;
  t->capture_frame_png = fake_capture_frame_png;
  t->capture_ui_png = fake_capture_ui_png;
  t->get_logs = fake_get_logs;
  t->custom_action = fake_custom_action;
}
