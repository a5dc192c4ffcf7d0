// Inputs: the inputs document, the single-member setters, settings, error state.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "keys.h"
#include "model.h"
#include "tphrm.h"

namespace tphrm {

State g;

int fail(int code, const char* msg) {
  g.err_code = code;
  g.err = msg;
  return code;
}
void ok() {
  g.err_code = 0;
  g.err.clear();
}
void set_message(const char* msg) { g.err = msg; }

// Runs an exported call; memory exhaustion becomes code 3.
template <class F>
static int guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(3, "out of memory");
  }
}

// Inside a load the final rebuild makes the rows; what an earlier rebuild leaves on
// the items is the library's gap filling, which must come before the basics'.
static void rebuild() {
  if (g.in_load) {
    link_library();
    g.load_rebuild_pending = true;
    return;
  }
  rebuild_rows();
  rebuild_result();
}

// ---- items ----

// Into a fresh record (left half filled when it returns false).
static bool read_item(tpjson::Value v, Item* out) {
  if (!v.is_obj()) return false;
  const Obj e = Obj(v).summarize();
  Item& x = *out;
  if (!read_text(e, {TPHRM_ITEM_ID_KEYS}, &x.id) || x.id.size() == 0) return false;
#define X(f, ...) read_text(e, {__VA_ARGS__}, &x.f);
  TPHRM_ITEM_TEXTS(X)
#undef X
  x.kind = kind_of(e.get("kind"));
#define X(f, ...) read_int(e, {__VA_ARGS__}, &x.f);
  TPHRM_ITEM_INTS(X)
#undef X
#define X(f, ...) read_ll(e, {__VA_ARGS__}, &x.f);
  TPHRM_ITEM_LLS(X)
#undef X
  if (!read_ll(e, {TPHRM_ITEM_ADDED_KEYS}, &x.added_ms)) x.added_ms = x.mtime_ms;
#define X(f, ...) read_double(e, {__VA_ARGS__}, &x.f);
  TPHRM_ITEM_DOUBLES(X)
#undef X
#define X(f, ...) read_bool(e, {__VA_ARGS__}, &x.f);
  TPHRM_ITEM_BOOLS(X)
#undef X
  x.library = library_of(e.get("library"));
  read_text_array(e, "genres", &x.genres);
  tpjson::Value src = e.get("sources");
  if (!src) src = e.get("entries");
  if (src.is_arr()) {
    x.sources.reserve(src.size());
    for (tpjson::Value s : src.elements()) {
      Source rec;
      if (parse_source(s, &rec)) x.sources.push_back(std::move(rec));
    }
  }
  rank_sources(x.sources);
  for (const Source& s : x.sources)
    if (s.uri || s.url) x.playable = 1;
  return true;
}

// One element of an items or library list: 0, or the code that ends the list.
static int take_item(tpjson::Value e, bool library_mode) {
  std::vector<Item>& list = library_mode ? g.lib : g.items;
  if (list.size() >= kListMax) {
    // A full list still counts what it would have refused anyway.
    Item it;
    if (!read_item(e, &it) || (!library_mode && g.by_id.find(it.id.view()) >= 0)) {
      ++g.rejected;
      return 0;
    }
    return fail(3, "out of memory");
  }
  // Read in place at the end of the list; a refused record is taken off again.
  size_t cap = list.capacity();
  Item& it = list.emplace_back();
  if (!library_mode && list.capacity() != cap) {
    // The items moved, and with them the ids the index points into.
    g.by_id.reset(2 * list.capacity());
    for (size_t i = 0; i + 1 < list.size(); ++i) g.by_id.put(list[i].id.view(), int(i));
  }
  if (!read_item(e, &it) || (!library_mode && g.by_id.find(it.id.view()) >= 0)) {
    list.pop_back();
    ++g.rejected;
    return 0;
  }
  if (!library_mode) g.by_id.put(it.id.view(), int(list.size() - 1));
  return 0;
}

int load_items(tpjson::Value arr, bool library_mode) {
  for (tpjson::Value e : arr.elements())
    if (int rc = take_item(e, library_mode)) return rc;
  ok();
  return 0;
}

static int load_items_text(const char* text, bool library_mode) {
  if (!text) return fail(2, "null json");
  tpjson::Document doc;
  if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "not valid JSON");
  if (!doc.root().is_arr()) return fail(1, "expected an array");
  return load_items(doc.root(), library_mode);
}

// ---- watch ----

// One element of a watch list: 0, or the code that ends the list.
static int take_watch(tpjson::Value v) {
  {
    if (!v.is_obj()) {
      ++g.rejected;
      return 0;
    }
    const Obj e = Obj(v).summarize();
    WatchEntry w;
#define X(f, ...) read_text(e, {__VA_ARGS__}, &w.f);
    TPHRM_WATCH_TEXTS(X)
#undef X
#define X(f, ...) read_int(e, {__VA_ARGS__}, &w.f);
    TPHRM_WATCH_INTS(X)
#undef X
#define X(f, ...) read_double(e, {__VA_ARGS__}, &w.f);
    TPHRM_WATCH_DOUBLES(X)
#undef X
#define X(f, ...) read_bool(e, {__VA_ARGS__}, &w.f);
    TPHRM_WATCH_BOOLS(X)
#undef X
#define X(f, ...) read_ll(e, {__VA_ARGS__}, &w.f);
    TPHRM_WATCH_LLS(X)
#undef X
    if (w.position_s < 0 && w.fraction < 0 && w.finished == -1) {
      ++g.rejected;
      return 0;
    }
    if (g.watch.size() >= kListMax) return fail(3, "out of memory");
    g.watch.push_back(std::move(w));
  }
  return 0;
}

static int set_watch_value(tpjson::Value arr) {
  for (tpjson::Value e : arr.elements())
    if (int rc = take_watch(e)) return rc;
  rebuild();
  ok();
  return 0;
}

// ---- library and store ----

static int set_library_value(tpjson::Value arr) {
  if (int rc = load_items(arr, true)) return rc;
  rebuild();
  ok();
  return 0;
}

static int set_store_value(tpjson::Value root) {
  tpjson::Value favs = obj_get(root, "favourites");
  if (!favs.is_arr()) favs = obj_get(root, "favorites");
  if (favs.is_arr()) {
    for (tpjson::Value e : favs.elements()) {
      Favourite f;
#define X(fl, ...) read_text(e, {__VA_ARGS__}, &f.fl);
      TPHRM_FAVOURITE_TEXTS(X)
#undef X
      if (f.token && g.favs.size() < kListMax) g.favs.push_back(std::move(f));
    }
  }
  tpjson::Value pls = obj_get(root, "playlists");
  if (pls.is_arr()) {
    for (tpjson::Value e : pls.elements()) {
      Playlist p;
#define X(fl, ...) read_text(e, {__VA_ARGS__}, &p.fl);
      TPHRM_PLAYLIST_TEXTS(X)
#undef X
      if (p.key && g.pls.size() < kListMax) g.pls.push_back(std::move(p));
    }
  }
  rebuild();
  ok();
  return 0;
}

// ---- server home ----

static int load_home_json(const char* text) {
  g.have_home = false;
  g.home_doc = tpjson::Document();
  if (!text) return fail(2, "null json");
  tpjson::Document doc;
  if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "server home: not valid JSON");
  if (!doc.root().is_obj()) return fail(1, "server home: root not object");
  g.home_doc = std::move(doc);
  g.have_home = true;
  ok();
  return 0;
}

void reset_basics() {
  g.basics.clear();
  g.basic_imdb.clear();
}

void index_basics() {
  tpjson::Value arr = obj_get(g.home_doc.root(), "Basics");
  if (!arr.is_arr()) return;
  for (tpjson::Value e : arr.elements()) {
    if (!e.is_obj()) continue;
    Basic b;
#define X(f, ...) read_text(e, {__VA_ARGS__}, &b.f);
    TPHRM_BASIC_TEXTS(X)
#undef X
    if (!b.imdb_id) continue;
#define X(f, ...) read_int(e, {__VA_ARGS__}, &b.f);
    TPHRM_BASIC_INTS(X)
#undef X
#define X(f, ...) read_bool(e, {__VA_ARGS__}, &b.f);
    TPHRM_BASIC_BOOLS(X)
#undef X
    tpjson::Value ratings = obj_get(e, "Ratings");
    tpjson::Value r = obj_get(ratings, "Internet Movie Database");
    if (!r) r = obj_get(ratings, "InternetMovieDatabase");
    if (r.is_num()) b.imdb_rating = r.get_num();
    read_text_array(e, "Genres", &b.genres);
    if (g.basics.size() >= kListMax) return;
    size_t cap = g.basics.capacity();
    g.basics.push_back(std::move(b));
    if (g.basics.capacity() == cap) {
      g.basic_imdb.put(g.basics.back().imdb_id.view(), int(g.basics.size() - 1));
    } else {
      // The basics moved, and with them the ids the index points into.
      g.basic_imdb.reset(2 * g.basics.capacity());
      for (size_t i = 0; i < g.basics.size(); ++i) g.basic_imdb.put(g.basics[i].imdb_id.view(), int(i));
    }
  }
}

void ingest_continues() {
  tpjson::Value arr = obj_get(g.home_doc.root(), "Continues");
  if (!arr.is_arr()) return;
  for (tpjson::Value e : arr.elements()) {
    if (!e.is_obj()) continue;
    WatchEntry w;
    read_text(e, {TPHRM_CONTINUE_IMDB}, &w.imdb_id);
#define X(f, ...) read_int(e, {__VA_ARGS__}, &w.f);
    TPHRM_CONTINUE_INTS(X)
#undef X
#define X(f, ...) read_ll(e, {__VA_ARGS__}, &w.f);
    TPHRM_CONTINUE_LLS(X)
#undef X
    double v = -1.0;
    read_double(e, {"Value", "value"}, &v);
    Text t;
    double d = read_text(e, {"Duration", "duration"}, &t) ? parse_duration(t.c_str()) : -1;
    Text u;
    w.updated_ms = read_text(e, {"UpdatedAt", "updatedAt", "RecordUpdated"}, &u) ? parse_updated(u.c_str()) : -1;
    if (v >= 0) {
      w.fraction = v < 1.0 ? v : 1.0;
      if (d > 0) w.position_s = w.fraction * d;
    }
    w.duration_s = d;
    w.source.assign("server_continue");
    if (!(w.fraction >= 0 || w.position_s >= 0)) continue;
    if (g.watch.size() >= kListMax) return;
    g.watch.push_back(std::move(w));
  }
}

// ---- clearing ----

void clear_model() {
  g.have_home = false;
  g.home_doc = tpjson::Document();
  g.items.clear();
  g.lib.clear();
  g.watch.clear();
  g.favs.clear();
  g.pls.clear();
  g.basics.clear();
  g.rows.clear();
  g.by_id.clear();
  g.by_imdb.clear();
  g.basic_imdb.clear();
  g.result.clear();
  g.stats.clear();
  g.server_flags.clear();
  g.watchlist.clear();
  g.browse_history.clear();
  g.detail.clear();
  g.sel = -1;
  g.rejected = 0;
}

// ---- the inputs document, one piece at a time ----
//
// A library of 200,000 items makes an inputs document of some 50 MiB, whose tree would
// take several times that. The document is therefore cut into pieces (each member of
// the root object, each element of its arrays) by a scan of its structure, and every
// piece is parsed on its own when it is read. The outcome is that of reading the whole
// tree: a document the scan does not take as a well-formed object (or whose members do
// not have their shapes) goes the ordinary way, which then reports what is wrong, and a
// piece that does not parse makes the whole load fail as "not valid JSON".

namespace {

struct Span {
  size_t b = 0, e = 0;
};

struct RootMember {
  std::string key;  // decoded
  Span value;
  bool is_arr = false;
  std::vector<Span> elems;  // of an array value
  bool read = false;        // parsed while loading
};

class Scan {
 public:
  Scan(const char* p, size_t n) : p_(p), n_(n) {}

  // The members of the root object; false when the text is not one well-formed object.
  bool root(std::vector<RootMember>* out) {
    size_t i = ws(0);
    if (i >= n_ || p_[i] != '{') return false;
    i = ws(i + 1);
    if (i < n_ && p_[i] == '}') return ws(i + 1) == n_;
    tpjson::Document key_doc;
    for (;;) {
      if (i >= n_ || p_[i] != '"') return false;
      size_t ke = string_end(i);
      if (ke == npos || !key_doc.parse(p_ + i, ke - i, tpjson::MODE_STRICT)) return false;
      RootMember m;
      m.key = std::string(key_doc.root().get_str());
      i = ws(ke);
      if (i >= n_ || p_[i] != ':') return false;
      i = ws(i + 1);
      if (i >= n_) return false;
      m.value.b = i;
      if (p_[i] == '[') {
        m.is_arr = true;
        i = ws(i + 1);
        if (i < n_ && p_[i] == ']') {
          ++i;
        } else {
          for (;;) {
            size_t ee = value_end(i);
            if (ee == npos) return false;
            m.elems.push_back({i, ee});
            i = ws(ee);
            if (i < n_ && p_[i] == ',') {
              i = ws(i + 1);
              continue;
            }
            if (i < n_ && p_[i] == ']') {
              ++i;
              break;
            }
            return false;
          }
        }
      } else {
        i = value_end(i);
        if (i == npos) return false;
      }
      m.value.e = i;
      out->push_back(std::move(m));
      i = ws(i);
      if (i < n_ && p_[i] == ',') {
        i = ws(i + 1);
        continue;
      }
      if (i < n_ && p_[i] == '}') return ws(i + 1) == n_;
      return false;
    }
  }

 private:
  static constexpr size_t npos = size_t(-1);
  size_t ws(size_t i) const {
    while (i < n_ && (p_[i] == ' ' || p_[i] == '\t' || p_[i] == '\n' || p_[i] == '\r')) ++i;
    return i;
  }
  // Past the closing quote of the string at i.
  size_t string_end(size_t i) const {
    for (++i; i < n_; ++i) {
      if (p_[i] == '\\') {
        ++i;
      } else if (p_[i] == '"') {
        return i + 1;
      }
    }
    return npos;
  }
  // Past the value at i, by its brackets and strings only (the parse of the piece
  // checks the rest).
  size_t value_end(size_t i) const {
    if (i >= n_) return npos;
    char c = p_[i];
    if (c == '"') return string_end(i);
    if (c == '{' || c == '[') {
      std::string open;
      for (; i < n_; ++i) {
        char d = p_[i];
        if (d == '"') {
          size_t e = string_end(i);
          if (e == npos) return npos;
          i = e - 1;
        } else if (d == '{' || d == '[') {
          open.push_back(d);
        } else if (d == '}' || d == ']') {
          if (open.empty() || open.back() != (d == '}' ? '{' : '[')) return npos;
          open.pop_back();
          if (open.empty()) return i + 1;
        }
      }
      return npos;
    }
    size_t j = i;
    while (j < n_ && !std::strchr(" \t\n\r,:[]{}\"", p_[j])) ++j;
    return j > i ? j : npos;
  }
  const char* p_;
  size_t n_;
};

// The member obj_get would pick: the first of that exact name, else the first whose
// name matches ignoring ASCII case.
RootMember* pick(std::vector<RootMember>& ms, std::string_view key) {
  RootMember* folded = nullptr;
  for (RootMember& m : ms) {
    if (m.key.size() != key.size()) continue;
    if (m.key == key) return &m;
    if (!folded && ci_eq(m.key, key)) folded = &m;
  }
  return folded;
}

char first_of(const char* text, const RootMember* m) { return m ? text[m->value.b] : 0; }

struct Pieces {
  const char* text;
  std::vector<RootMember> members;
  tpjson::Document doc;

  bool parse(Span s) { return doc.parse(text + s.b, s.e - s.b, tpjson::MODE_STRICT); }
  // Every piece not read while loading still has to be valid JSON.
  bool rest_valid() {
    for (RootMember& m : members) {
      if (m.read) continue;
      m.read = true;
      if (m.is_arr) {
        for (Span e : m.elems)
          if (!parse(e)) return false;
      } else if (!parse(m.value)) {
        return false;
      }
    }
    return true;
  }
};

int not_json() {
  clear_model();
  g.load_rebuild_pending = false;
  return fail(1, "inputs: not valid JSON");
}

// A failure inside the load: that failure, unless the document is not valid JSON after all.
int failed_in_load(Pieces& ps, int rc) {
  std::string msg = g.err;
  if (!ps.rest_valid()) return not_json();
  return fail(rc, msg.c_str());
}

// Parses each element of an array member in turn and hands it to take.
template <class F>
int each_element(Pieces& ps, RootMember& m, F&& take) {
  m.read = true;
  for (size_t i = 0; i < m.elems.size(); ++i) {
    if (!ps.parse(m.elems[i])) return not_json();
    if (int rc = take(ps.doc.root())) {
      // The elements after it were never parsed.
      for (size_t k = i + 1; k < m.elems.size(); ++k)
        if (!ps.parse(m.elems[k])) return not_json();
      return failed_in_load(ps, rc);
    }
  }
  return 0;
}

// The load of a whole inputs document by pieces; *handled false sends it the ordinary way.
int load_inputs_by_pieces(const char* text, bool* handled) {
  *handled = false;
  Pieces ps{text, {}, {}};
  if (!Scan(text, std::strlen(text)).root(&ps.members)) return 0;
  RootMember *home = pick(ps.members, "server_home"), *items = pick(ps.members, "items"),
             *watch = pick(ps.members, "watch"), *library = pick(ps.members, "library"),
             *store = pick(ps.members, "store");
  if ((home && first_of(text, home) != '{') || (items && !items->is_arr) || (watch && !watch->is_arr) ||
      (library && !library->is_arr) || (store && first_of(text, store) != '{'))
    return 0;
  *handled = true;
  if (home) {
    home->read = true;
    if (!ps.parse(home->value)) return not_json();
    bool written = false;
    std::string text_home = tpjson::to_string(ps.doc.root(), tpjson::Utf8::Refuse, &written);
    if (written)
      if (int rc = load_home_json(text_home.c_str())) return failed_in_load(ps, rc);
  }
  // The lists are sized once from the element counts: growing them by doubling would
  // hold the old and the new copy at once.
  if (items) {
    g.items.reserve(std::min(items->elems.size(), kListMax));
    if (g.by_id.size() == 0) g.by_id.reset(2 * std::min(items->elems.size(), kListMax));
    if (int rc = each_element(ps, *items, [](tpjson::Value e) { return take_item(e, false); })) return rc;
    ok();
  }
  if (watch) {
    g.watch.clear();
    g.watch.reserve(std::min(watch->elems.size(), kListMax));
    if (int rc = each_element(ps, *watch, [](tpjson::Value e) { return take_watch(e); })) return rc;
    rebuild();
    ok();
  }
  if (library) {
    g.lib.clear();
    g.lib.reserve(std::min(library->elems.size(), kListMax));
    if (int rc = each_element(ps, *library, [](tpjson::Value e) { return take_item(e, true); })) return rc;
    rebuild();
    ok();
  }
  if (store) {
    g.favs.clear();
    g.pls.clear();
    store->read = true;
    if (!ps.parse(store->value)) return not_json();
    if (int rc = set_store_value(ps.doc.root())) return failed_in_load(ps, rc);
  }
  if (!ps.rest_valid()) return not_json();
  reset_basics();
  if (g.have_home) {
    index_basics();
    ingest_continues();
  }
  build_side_jsons();
  g.in_load = false;
  rebuild();
  ok();
  return 0;
}

}  // namespace

}  // namespace tphrm

using namespace tphrm;

extern "C" {

static int load_inputs(const char* text);

int tphrm_load_inputs(const char* text) {
  g.in_load = true;
  g.load_rebuild_pending = false;
  int rc = guarded([&] { return load_inputs(text); });
  g.in_load = false;
  if (rc != 0 && g.load_rebuild_pending) {
    // A member failed after others were taken: show those, keeping the failure.
    std::string msg = g.err;
    guarded([] { rebuild(); return 0; });
    fail(rc, msg.c_str());
  }
  return rc;
}

static int load_inputs(const char* text) {
  {
    clear_model();
    if (!text) return fail(2, "null inputs");
    bool handled = false;
    int by_pieces = load_inputs_by_pieces(text, &handled);
    if (handled) return by_pieces;
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "inputs: not valid JSON");
    tpjson::Value root = doc.root();
    if (!root.is_obj()) return fail(1, "inputs: root not object");
    tpjson::Value home = obj_get(root, "server_home"), items = obj_get(root, "items"),
                  watch = obj_get(root, "watch"), library = obj_get(root, "library"), store = obj_get(root, "store");
    if (home && !home.is_obj()) return fail(1, "server_home must be an object");
    if (items && !items.is_arr()) return fail(1, "items must be an array");
    if (watch && !watch.is_arr()) return fail(1, "watch must be an array");
    if (library && !library.is_arr()) return fail(1, "library must be an array");
    if (store && !store.is_obj()) return fail(1, "store must be an object");
    if (home) {
      // The server home is kept on its own, apart from the (possibly large) inputs.
      bool written = false;
      std::string text_home = tpjson::to_string(home, tpjson::Utf8::Refuse, &written);
      if (written)
        if (int rc = load_home_json(text_home.c_str())) return rc;
    }
    if (items)
      if (int rc = load_items(items, false)) return rc;
    if (watch) {
      g.watch.clear();
      if (int rc = set_watch_value(watch)) return rc;
    }
    if (library) {
      g.lib.clear();
      if (int rc = set_library_value(library)) return rc;
    }
    if (store) {
      g.favs.clear();
      g.pls.clear();
      if (int rc = set_store_value(store)) return rc;
    }
    reset_basics();
    if (g.have_home) {
      index_basics();
      ingest_continues();
    }
    build_side_jsons();
    g.in_load = false;
    rebuild();
    ok();
    return 0;
  }
}

int tphrm_set_server_home(const char* text) {
  return guarded([&] {
    if (int rc = load_home_json(text)) return rc;
    reset_basics();
    index_basics();
    ingest_continues();
    build_side_jsons();
    rebuild();
    return 0;
  });
}

int tphrm_add_items(const char* text) {
  return guarded([&] {
    if (int rc = load_items_text(text, false)) return rc;
    rebuild();
    return 0;
  });
}

int tphrm_set_watch(const char* text) {
  return guarded([&] {
    g.watch.clear();
    if (!text) {
      rebuild();
      ok();
      return 0;
    }
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "watch: not valid JSON");
    if (!doc.root().is_arr()) return fail(1, "watch: expected an array");
    return set_watch_value(doc.root());
  });
}

int tphrm_set_library(const char* text) {
  return guarded([&] {
    g.lib.clear();
    if (!text) {
      rebuild();
      ok();
      return 0;
    }
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "not valid JSON");
    if (!doc.root().is_arr()) return fail(1, "expected an array");
    return set_library_value(doc.root());
  });
}

int tphrm_set_store(const char* text) {
  return guarded([&] {
    g.favs.clear();
    g.pls.clear();
    if (!text) {
      rebuild();
      ok();
      return 0;
    }
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "store: not valid JSON");
    if (!doc.root().is_obj()) return fail(1, "store: root not object");
    return set_store_value(doc.root());
  });
}

int tphrm_set_resume_settings(const char* text) {
  return guarded([&] {
    if (!text || !*text) {
      g.remember_last_position = 1;
      g.remember_audio = 0;
      ok();
      return 0;
    }
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "resume settings: not valid JSON");
    if (!doc.root().is_obj()) return fail(1, "resume settings: root not object");
    g.remember_last_position = 1;
    g.remember_audio = 0;
    read_bool(doc.root(), {"remember_last_position"}, &g.remember_last_position);
    read_bool(doc.root(), {"remember_audio"}, &g.remember_audio);
    ok();
    return 0;
  });
}

int tphrm_set_autoplay_settings(const char* text) {
  return guarded([&] {
    g.ap_configured = g.ap_fixed = g.ap_pct = g.ap_countdown = g.ap_autoplay = 0;
    g.ap_fixed_dur_s = g.ap_pct_val = g.ap_countdown_s = 0.0;
    if (!text || !*text) {
      ok();
      return 0;
    }
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "autoplay settings: not valid JSON");
    tpjson::Value r = doc.root();
    if (!r.is_obj()) return fail(1, "autoplay settings: root not object");
    g.ap_configured = 1;
#define X(f, ...) read_bool(r, {__VA_ARGS__}, &g.f);
    TPHRM_AUTOPLAY_BOOLS(X)
#undef X
#define X(f, ...) read_double(r, {__VA_ARGS__}, &g.f);
    TPHRM_AUTOPLAY_DOUBLES(X)
#undef X
    ok();
    return 0;
  });
}

int tphrm_set_row_cap(unsigned int cap) {
  if (cap < 1 || cap > 2000) return fail(2, "row cap out of range");
  g.row_cap = int(cap);
  ok();
  return 0;
}

int tphrm_get_row_cap(void) { return g.row_cap; }
const char* tphrm_last_error(void) { return g.err.c_str(); }
int tphrm_last_code(void) { return g.err_code; }
const char* tphrm_version(void) { return "1.0.1"; }

int tphrm_clear(void) {
  clear_model();
  ok();
  return 0;
}

void tphrm_shutdown(void) {
  clear_model();
  std::vector<Candidate>().swap(g.cand);
  std::vector<Row>().swap(g.rows);
  ok();
}

}  // extern "C"
