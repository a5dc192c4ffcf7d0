// Inputs: the inputs document, the single-member setters, settings, error state.
#include <new>

#include "keys.h"
#include "model.h"
#include "tphrm.h"

namespace tphrm {

// The one model that the functions here read and change. Nothing here locks it, so callers must
// keep their calls from overlapping.
State g;

// Records code and message together and hands the code back, so that a caller can fail and leave
// in one statement.
int fail(int code, const char* msg) {
  g.err_code = code;
  g.err = msg;
  return code;
}
void ok() {
  g.err_code = 0;
  g.err.clear();
}
// Changes the text but leaves err_code as it was, unlike fail and ok, which set both.
void set_message(const char* msg) { g.err = msg; }

// Runs an exported call; memory exhaustion becomes code 3.
template <class F>
static int guarded(F&& f) {
  // Only std::bad_alloc is turned into a code; another exception would pass through to the caller.
  // Nothing is rolled back, so changes made to g before memory ran out stay.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(3, "out of memory");
  }
}

// Inside a load the final rebuild makes the rows; what an earlier rebuild leaves on
// the items is the library's gap filling, which must come before the basics'.
static void rebuild() {
  // While in_load is set, only the library linking runs. The pending flag tells tphrm_load_inputs
  // that a member was taken and that rows are still owed if the load fails later.
  if (g.in_load) {
    link_library();
    g.load_rebuild_pending = true;
    return;
  }
  rebuild_rows();
  rebuild_result();
}

// ---- items ----

static bool read_item(tpjson::Value e, Item* out) {
  // Fills a local item and moves it to *out at the very end, so a refused element leaves *out
  // untouched. An object with a non-empty id is the one requirement.
  if (!e.is_obj()) return false;
  Item x;
  if (!read_text(e, {TPHRM_ITEM_ID_KEYS}, &x.id) || x.id.size() == 0) return false;
// Each field list expands to one read call per field, with the accepted key spellings as
// arguments. The results are ignored, so these fields are optional.
#define X(f, ...) read_text(e, {__VA_ARGS__}, &x.f);
  TPHRM_ITEM_TEXTS(X)
#undef X
  x.kind = kind_of(obj_get(e, "kind"));
// Integers come before the added time further down: an item without an added key takes mtime_ms
// instead, so that field must be settled first.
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
  x.library = library_of(obj_get(e, "library"));
  read_text_array(e, "genres", &x.genres);
  // The name entries is looked up only when sources is absent. A source that parse_source refuses
  // is dropped without counting in g.rejected, and the item itself stays.
  tpjson::Value src = obj_get(e, "sources");
  if (!src) src = obj_get(e, "entries");
  if (src.is_arr()) {
    x.sources.reserve(src.size());
    for (tpjson::Value s : src.elements()) {
      Source rec;
      if (parse_source(s, &rec)) x.sources.push_back(std::move(rec));
    }
  }
  // Ranking covers the complete list, so it follows the loop. After it, one source with a uri or
  // url is enough to make the item playable.
  rank_sources(x.sources);
  for (const Source& s : x.sources)
    if (s.uri || s.url) x.playable = 1;
  *out = std::move(x);
  return true;
}

// Appends to g.lib or g.items; a caller that wants to replace the list clears it first. Elements
// that cannot be read are counted in g.rejected and do not fail the call.
int load_items(tpjson::Value arr, bool library_mode) {
  std::vector<Item>& list = library_mode ? g.lib : g.items;
  for (tpjson::Value e : arr.elements()) {
    Item it;
    if (!read_item(e, &it)) {
      ++g.rejected;
      continue;
    }
    // The first item with an id wins and later ones are rejected. Library entries skip this check
    // and are not entered in by_id.
    if (!library_mode && g.by_id.find(it.id.view()) >= 0) {
      ++g.rejected;
      continue;
    }
    // A full list ends the call with code 3, but the items taken so far remain.
    if (list.size() >= kListMax) return fail(3, "out of memory");
    list.push_back(std::move(it));
    // The id is read from the stored item because it has been moved from. The index holds
    // positions in g.items, so reordering or erasing there would make by_id wrong.
    if (!library_mode) g.by_id.put(list.back().id.view(), int(list.size() - 1));
  }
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

static int set_watch_value(tpjson::Value arr) {
  // Appends to g.watch, which the callers clear beforehand, then rebuilds once after the last
  // entry instead of once per entry.
  for (tpjson::Value e : arr.elements()) {
    if (!e.is_obj()) {
      ++g.rejected;
      continue;
    }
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
      // Such an entry says nothing about progress: position and fraction are negative and finished
      // is still -1. A position of 0 is enough to keep an entry.
      ++g.rejected;
      continue;
    }
    if (g.watch.size() >= kListMax) return fail(3, "out of memory");
    g.watch.push_back(std::move(w));
  }
  rebuild();
  ok();
  return 0;
}

// ---- library and store ----

static int set_library_value(tpjson::Value arr) {
  // The code from load_items is passed on before the rebuild, so a full list does not reach it.
  if (int rc = load_items(arr, true)) return rc;
  rebuild();
  ok();
  return 0;
}

static int set_store_value(tpjson::Value root) {
  // Both spellings are accepted, and the second is tried when the first is not an array. A store
  // without favourites or playlists is valid. Entries without a token or key, or beyond kListMax,
  // are left out without counting as rejected.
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
  // The old document goes before the new text is looked at, so after a failure there is no server
  // home. Null is an error here, whereas the watch, library and store setters take it as a request
  // to clear.
  g.have_home = false;
  g.home_doc = tpjson::Document();
  if (!text) return fail(2, "null json");
  tpjson::Document doc;
  if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "server home: not valid JSON");
  if (!doc.root().is_obj()) return fail(1, "server home: root not object");
  // The document is parsed into a local and moved in once its root is known to be an object, so
  // have_home is never set for a half-checked one.
  g.home_doc = std::move(doc);
  g.have_home = true;
  ok();
  return 0;
}

// The two are emptied together because basic_imdb holds positions in basics.
void reset_basics() {
  g.basics.clear();
  g.basic_imdb.clear();
}

// Reads the Basics array of the stored server home and appends to g.basics, so reset_basics has to
// run first. Entries without an IMDb id are skipped, as the index is keyed by it.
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
    // The rating source is looked up under two spellings, and a value that is not a number is
    // ignored.
    tpjson::Value r = obj_get(ratings, "Internet Movie Database");
    if (!r) r = obj_get(ratings, "InternetMovieDatabase");
    if (r.is_num()) b.imdb_rating = r.get_num();
    read_text_array(e, "Genres", &b.genres);
    if (g.basics.size() >= kListMax) return;
    g.basics.push_back(std::move(b));
    g.basic_imdb.put(g.basics.back().imdb_id.view(), int(g.basics.size() - 1));
  }
}

// Turns the server's Continues array into watch entries added behind those already in g.watch. It
// does not rebuild; the callers do that afterwards.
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
    // A missing duration or update time becomes -1, the mark for unknown.
    double d = read_text(e, {"Duration", "duration"}, &t) ? parse_duration(t.c_str()) : -1;
    Text u;
    w.updated_ms = read_text(e, {"UpdatedAt", "updatedAt", "RecordUpdated"}, &u) ? parse_updated(u.c_str()) : -1;
    if (v >= 0) {
      // The fraction is capped at 1, and a known duration turns it into a position. Value 0.25
      // with a duration of 2400 seconds gives 600 seconds; Value 1.7 counts as 1.0.
      w.fraction = v < 1.0 ? v : 1.0;
      if (d > 0) w.position_s = w.fraction * d;
    }
    w.duration_s = d;
    w.source.assign("server_continue");
    // An entry needs a fraction or a position of 0 or more. The negated form also drops NaN, for
    // which both comparisons are false.
    if (!(w.fraction >= 0 || w.position_s >= 0)) continue;
    if (g.watch.size() >= kListMax) return;
    g.watch.push_back(std::move(w));
  }
}

// ---- clearing ----

void clear_model() {
  // Empties content and the texts made from it, and the indexes together with the lists they point
  // into. Row cap, resume and autoplay settings and the error state are left alone.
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

}  // namespace tphrm

using namespace tphrm;

extern "C" {

static int load_inputs(const char* text);

int tphrm_load_inputs(const char* text) {
  // From here rebuild only links the library. The flag has to be lowered again on each way out,
  // which is why it is reset after the guarded call as well as inside load_inputs.
  g.in_load = true;
  g.load_rebuild_pending = false;
  int rc = guarded([&] { return load_inputs(text); });
  g.in_load = false;
  if (rc != 0 && g.load_rebuild_pending) {
    // A member failed after others were taken: show those, keeping the failure.
    std::string msg = g.err;
    // With in_load already false this is a full rebuild. It may set an error of its own, so the
    // saved code and message are put back afterwards.
    guarded([] { rebuild(); return 0; });
    fail(rc, msg.c_str());
  }
  return rc;
}

static int load_inputs(const char* text) {
  {
    // The former model is gone even if the text turns out null or invalid.
    clear_model();
    if (!text) return fail(2, "null inputs");
    tpjson::Document doc;
    if (!doc.parse(text, tpjson::MODE_STRICT)) return fail(1, "inputs: not valid JSON");
    tpjson::Value root = doc.root();
    if (!root.is_obj()) return fail(1, "inputs: root not object");
    tpjson::Value home = obj_get(root, "server_home"), items = obj_get(root, "items"),
                  watch = obj_get(root, "watch"), library = obj_get(root, "library"), store = obj_get(root, "store");
    // The shapes of all five members are checked before one is taken, so a store of the wrong type
    // leaves an empty model and not a partly filled one.
    if (home && !home.is_obj()) return fail(1, "server_home must be an object");
    if (items && !items.is_arr()) return fail(1, "items must be an array");
    if (watch && !watch.is_arr()) return fail(1, "watch must be an array");
    if (library && !library.is_arr()) return fail(1, "library must be an array");
    if (store && !store.is_obj()) return fail(1, "store must be an object");
    if (home) {
      // The server home is kept on its own, apart from the (possibly large) inputs.
      bool written = false;
      // If the home cannot be written out, it is left out and the load goes on without it.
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
    // The server's data comes after the other members. The watch branch clears g.watch, so entries
    // from ingest_continues would be lost if added earlier, and the library must fill gaps before
    // the basics do.
    reset_basics();
    if (g.have_home) {
      index_basics();
      ingest_continues();
    }
    build_side_jsons();
    // Lowered here so that the next call makes the rows and the result instead of just marking
    // them as pending.
    g.in_load = false;
    rebuild();
    ok();
    return 0;
  }
}

int tphrm_set_server_home(const char* text) {
  return guarded([&] {
    if (int rc = load_home_json(text)) return rc;
    // index_basics appends, so the basics of the former home must be cleared first.
    reset_basics();
    index_basics();
    ingest_continues();
    build_side_jsons();
    rebuild();
    return 0;
  });
}

// Adds to the items already held; an id that exists is rejected and its first item stays.
int tphrm_add_items(const char* text) {
  return guarded([&] {
    if (int rc = load_items_text(text, false)) return rc;
    rebuild();
    return 0;
  });
}

int tphrm_set_watch(const char* text) {
  return guarded([&] {
    // The new list replaces the old one. Null means an empty list and succeeds, with a rebuild so
    // that the rows follow.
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
    // Set back to the defaults before reading, so values from an earlier call do not carry over.
    // Invalid text returns above this point and leaves the current settings in place.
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
    // Unlike the resume settings, these are reset before parsing, so invalid text leaves autoplay
    // unconfigured.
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
    // Set once the root is known to be an object; an empty object therefore counts as configured.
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
  // 1 and 2000 are both accepted. A negative number from a C caller arrives as a huge unsigned
  // value and is refused, and the old cap stays. A new cap does not rebuild the rows here.
  if (cap < 1 || cap > 2000) return fail(2, "row cap out of range");
  g.row_cap = int(cap);
  ok();
  return 0;
}

int tphrm_get_row_cap(void) { return g.row_cap; }
// The pointer leads into g.err, so copy the text before the next call that changes the error
// state.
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
  // Swapping with an empty vector gives the memory back, which clear alone does not do. Settings
  // survive a shutdown, as clear_model does not touch them.
  std::vector<Candidate>().swap(g.cand);
  std::vector<Row>().swap(g.rows);
  ok();
}

}  // extern "C"
