// Internal records and process-wide state of the home-rows model.
#ifndef TPHRM_MODEL_H
#define TPHRM_MODEL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tpjson.h"

namespace tphrm {

constexpr size_t kTextMax = 8192;      // bytes kept of any input text
constexpr size_t kListMax = 200000;    // entries per input list
constexpr int kRowMax = 2000;

// An owned NUL-terminated text, or null. Cut at the first NUL and to kTextMax bytes,
// never inside a UTF-8 sequence.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view s) { assign(s); }
  Text(const Text& o) { if (o.p_) assign(o.view()); }
  Text(Text&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  Text& operator=(const Text& o) { if (this != &o) { Text t(o); swap(t); } return *this; }
  Text& operator=(Text&& o) noexcept { Text t(std::move(o)); swap(t); return *this; }
  ~Text() { std::free(p_); }
  void swap(Text& o) noexcept { std::swap(p_, o.p_); std::swap(n_, o.n_); }
  void assign(std::string_view s);
  void reset() { std::free(p_); p_ = nullptr; n_ = 0; }
  bool null() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const char* c_str() const { return p_; }
  std::string_view view() const { return p_ ? std::string_view(p_, n_) : std::string_view(); }
  size_t size() const { return n_; }

 private:
  char* p_ = nullptr;
  uint32_t n_ = 0;
};

bool operator==(const Text& a, const Text& b);  // both null, or equal bytes

// Open-addressing index from text to int: FNV-1a, linear probing, first value kept.
// Keys are views: the owner of the text must outlive its entry (the index is
// rebuilt or cleared whenever the owners change).
class Index {
 public:
  void clear() { slots_.clear(); used_ = 0; }
  void reset(size_t n);               // empty, sized max(16, n)
  void put(std::string_view key, int value);
  int find(std::string_view key) const;  // -1 when absent
  size_t size() const { return used_; }

 private:
  struct Slot { const char* p = nullptr; uint32_t n = 0; int value = -1; };
  static uint32_t hash(std::string_view k);
  void grow();
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

std::string_view cut_text(std::string_view s);  // the bytes a Text keeps

struct Source {
  Text key, uri, url, quality, codec, extension, subtitle_languages;
  int32_t active = -1, hdr = -1, hevc = -1, dolby = -1;
  int32_t audio_channels = -1, width = -1, height = -1;
  int64_t size = -1;
  int32_t content_source = -1, subtitle_count = -1;
  int32_t rank = 0;
};

struct Item {
  Text id, title, imdb_id, poster_url, backdrop_url, plot, path, folder, backend_id, air_date, server_key;
  int32_t kind = 5, year = -1, runtime_min = -1, season = -1, episode = -1;
  int64_t size = -1, mtime_ms = -1, added_ms = -1;
  double duration_s = -1.0, rating = -1.0;
  std::vector<Text> genres;
  std::vector<Source> sources;
  int32_t matched = -1, library = 5, is_audio_only = 0, is_cue_track = 0, unmatched = 0, linked = 1;
  int32_t resume_action = 0;
  double resume_position_s = 0.0, progress_fraction = -1.0;
  int32_t resume_clamped = 0, next_index = -1, playable = 0, watch_index = -1, linked_index = -1;
};

struct WatchEntry {
  Text item_id, imdb_id, source, key;
  int32_t season = -1, episode = -1;
  double position_s = -1.0, fraction = -1.0, duration_s = -1.0;
  int32_t finished = -1;
  int64_t size = -1, updated_ms = -1;
  int32_t item_index = -1;
};

struct Basic {
  Text imdb_id, title, poster_url, picture_url, plot;
  int32_t year = -1, runtime_min = -1, is_tv = -1;
  double imdb_rating = -1.0;
  std::vector<Text> genres;
};

struct Favourite { Text token, metadata, display_name; };
struct Playlist { Text key, name, ids; };

struct Cell {
  int item_index = -1;
  Text title;
  int64_t added_ms = -1;
  Text server_key;
  int resolved = 0;
};

struct Row {
  int kind = 0;
  Text key, title;
  std::vector<Cell> cells;
  int cell_count = 0;
  int truncated = 0;
};

struct Candidate {
  int item_index = -1;
  Text title;
  int64_t added_ms = -1;
  Text tag;
  int resolved = 0;
  int seq = 0;
};

struct AutoplayEvent {
  const char* name;
  double at_s;
  int auto_dismiss, auto_play, is_prepare;
};

struct State {
  std::vector<Item> items, lib;
  std::vector<WatchEntry> watch;
  std::vector<Favourite> favs;
  std::vector<Playlist> pls;
  tpjson::Document home_doc;
  bool have_home = false;
  std::vector<Basic> basics;
  Index basic_imdb, by_id, by_imdb;
  int rejected = 0;
  int row_cap = 200;
  int remember_last_position = 1, remember_audio = 0;
  int ap_configured = 0, ap_fixed = 0, ap_pct = 0, ap_countdown = 0, ap_autoplay = 0;
  double ap_fixed_dur_s = 0.0, ap_pct_val = 0.0, ap_countdown_s = 0.0;
  std::string err;
  int err_code = 0;
  int sel = -1;
  bool in_load = false, load_rebuild_pending = false;

  std::vector<Row> rows;
  std::vector<Candidate> cand;

  // Documents; empty means none ("{}" to callers).
  std::string result, stats, server_flags, watchlist, browse_history, detail;
  AutoplayEvent ap_evts[4];
  int n_ap = 0;
};

extern State g;

// Error state.
int fail(int code, const char* msg);  // stores and returns code
void ok();                            // code 0, empty message
void set_message(const char* msg);    // the text only

// ---- lenient reading (read.cpp) ----
// An object, or the members of a followed by those of b, looked up by name.
struct Obj {
  tpjson::Value a, b;
  Obj(tpjson::Value v) : a(v) {}  // NOLINT: a value is read as a one-object view
  Obj(tpjson::Value x, tpjson::Value y) : a(x), b(y) {}
  tpjson::Value get(std::string_view key) const;
};
tpjson::Value obj_get(tpjson::Value obj, std::string_view key);
using Keys = std::initializer_list<const char*>;
bool read_text(const Obj& obj, Keys keys, Text* out);
bool read_int(const Obj& obj, Keys keys, int32_t* out);
bool read_ll(const Obj& obj, Keys keys, int64_t* out);
bool read_double(const Obj& obj, Keys keys, double* out);
bool read_bool(const Obj& obj, Keys keys, int32_t* out);
bool read_text_array(const Obj& obj, const char* key, std::vector<Text>* out);
bool text_of(tpjson::Value v, Text* out);  // the text reader on one value
bool parse_double_prefix(const char* s, double* out);
bool parse_ll_prefix(const char* s, int64_t* out);
double parse_duration(const char* s);
int64_t parse_updated(const char* s);
bool ci_eq(std::string_view a, std::string_view b);
int kind_of(tpjson::Value v);
int library_of(tpjson::Value v);
bool parse_source(tpjson::Value elem, Source* out);
void rank_sources(std::vector<Source>& s);
std::vector<std::string_view> split_ids(std::string_view text);

// ---- readers of inputs (inputs.cpp) ----
int load_items(tpjson::Value arr, bool library_mode);
int load_watch(tpjson::Value arr);
int load_store(tpjson::Value root);
void clear_model();

// ---- rows (rows.cpp), result (result.cpp), detail (detail.cpp) ----
void rebuild_rows();
void link_library();
void rebuild_result();
void build_side_jsons();
void reset_basics();
void index_basics();
void ingest_continues();
void rebuild_detail();
void watch_pass();
double base_duration(const Item& it);
void build_autoplay(double d);
bool json_item(tpjson::Writer& w, const Item& it);
void json_item_members(tpjson::Writer& w, const Item& it);  // into an open object
void json_source(tpjson::Writer& w, const Source& s);
bool json_cell(tpjson::Writer& w, const Cell& c);
bool json_row(tpjson::Writer& w, int index, int* cells_written);
void json_next(tpjson::Writer& w, const Item& it);
void json_autoplay_events(tpjson::Writer& w);
const char* doc_or_empty(const std::string& s);

// Writer helpers with the null rules of the documents.
inline void put_str(tpjson::Writer& w, std::string_view k, const Text& t) {
  w.key(k);
  if (t) w.string(t.view()); else w.null();
}
inline void put_int_or_null(tpjson::Writer& w, std::string_view k, int64_t v) {
  w.key(k);
  if (v < 0) w.null(); else w.int64(v);
}
inline void put_real_or_null(tpjson::Writer& w, std::string_view k, double v) {
  w.key(k);
  if (v < 0) w.null(); else w.real(v);
}
inline bool valid_item(int i) { return i >= 0 && size_t(i) < g.items.size(); }

}  // namespace tphrm

#endif
