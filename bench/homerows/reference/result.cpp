// The result document, the stats document and the server side documents.
#include "model.h"
#include "tphrm.h"

namespace tphrm {

// Turns the model held in g into JSON texts and hands them out through the C accessors at the end.
// write_stats, rebuild_result and build_side_jsons each store finished strings in g, and the
// accessors return a pointer into those strings, or "{}" while one is empty. rebuild_result copies
// g.detail and the side documents in as raw text, so these must be up to date before it runs.
// tphrm_row_json instead writes its row on demand into a static buffer of its own.
const char* doc_or_empty(const std::string& s) { return s.empty() ? "{}" : s.c_str(); }

namespace {

// Takes cell_count of the first such row, not the number of cells stored in it; 0 when there is no
// such row.
int continue_candidates() {
  for (const Row& r : g.rows)
    if (r.kind == TPHRM_ROW_CONTINUE_WATCHING) return r.cell_count;
  return 0;
}

// Sums two lists: 2 library entries without a link and 3 items with a non-zero unmatched give 5.
int unmatched_count() {
  int n = 0;
  for (const Item& e : g.lib) n += !e.linked;
  for (const Item& it : g.items) n += it.unmatched != 0;
  return n;
}

void ids_array(tpjson::Writer& w, std::string_view key, std::string_view text) {
  w.key(key).begin_array();
  for (std::string_view id : split_ids(text)) w.string(id);
  w.end_array();
}

// A failed writer yields "{}", so the stored text is still a complete JSON value that can be
// embedded raw.
std::string written(tpjson::Writer& w) { return w.ok() ? w.take() : std::string("{}"); }

}  // namespace

// Writes row i; *cells gets the number of cell objects written.
bool json_row(tpjson::Writer& w, int i, int* cells) {
  // The index is not checked here; callers must keep it within g.rows.
  const Row& r = g.rows[size_t(i)];
  w.begin_object();
  w.member("index", i);
  w.member("kind", r.kind);
  put_str(w, "key", r.key);
  put_str(w, "title", r.title);
  w.member("cell_count", r.cell_count);
  // Counts the stored cells, including any the loop below leaves out, so it can exceed what *cells
  // reports.
  w.member("emitted", int64_t(r.cells.size()));
  w.member("truncated", r.truncated);
  w.key("cells").begin_array();
  // Cells are built in a scratch writer first, so a failed one leaves no partial text in w.
  tpjson::Writer cw;
  int n = 0;
  for (const Cell& c : r.cells) {
    // A cell that cannot be written is left out rather than spoiling the row.
    cw.clear();
    if (!json_cell(cw, c)) continue;
    w.raw(cw.str());
    ++n;
  }
  w.end_array();
  w.end_object();
  if (cells) *cells = n;
  return w.ok();
}

// The counters the stats document and the result's stats object share.
static void write_counts(tpjson::Writer& w, int64_t cells) {
  // The cell total is a parameter because the callers count differently: write_stats sums the
  // stored cells, rebuild_result the cells actually written.
  w.member("items", int64_t(g.items.size()));
  w.member("watch", int64_t(g.watch.size()));
  w.member("library", int64_t(g.lib.size()));
  w.member("rows", int64_t(g.rows.size()));
  w.member("cells", cells);
  w.member("rejected", g.rejected);
  w.member("continue_candidates", continue_candidates());
  w.member("unmatched", unmatched_count());
}

void write_stats() {
  int64_t cells = 0;
  for (const Row& r : g.rows) cells += int64_t(r.cells.size());
  tpjson::Writer w;
  w.begin_object();
  write_counts(w, cells);
  w.member("basics", int64_t(g.basics.size()));
  w.member("favourites", int64_t(g.favs.size()));
  w.member("row_cap", g.row_cap);
  w.end_object();
  g.stats = written(w);
}

void rebuild_result() {
  tpjson::Writer w;
  w.begin_object();
  w.member("version", 1);
  w.member("status", 0);
  w.member("row_count", int64_t(g.rows.size()));
  w.key("rows").begin_array();
  int64_t cells = 0;
  tpjson::Writer rw;
  for (size_t i = 0; i < g.rows.size(); ++i) {
    int n = 0;
    rw.clear();
    // A row that fails adds neither text nor cells, though row_count above still includes it.
    if (!json_row(rw, int(i), &n)) continue;
    w.raw(rw.str());
    cells += n;
  }
  w.end_array();
  // Without a valid selection the item is null; with one but no detail text, the "item" key is
  // left out altogether.
  if (!valid_item(g.sel))
    w.key("item").null();
  else if (!g.detail.empty())
    w.key("item").raw(g.detail);
  // raw() needs a complete value after the key, hence "{}" for a document that is still empty.
  w.key("server_flags").raw(doc_or_empty(g.server_flags));
  w.key("watchlist").raw(doc_or_empty(g.watchlist));
  w.key("browse_history").raw(doc_or_empty(g.browse_history));
  w.key("stats").begin_object();
  write_counts(w, cells);
  w.end_object();
  w.end_object();
  g.result = written(w);
}

void build_side_jsons() {
  // Cleared before the early return, so without a home document the accessors answer "{}" and not
  // the texts of an earlier one.
  g.server_flags.clear();
  g.watchlist.clear();
  g.browse_history.clear();
  if (!g.have_home) return;
  tpjson::Value root = g.home_doc.root();
  // These views borrow from g.home_doc, which must stay unchanged until the writers below are
  // done.
  std::string_view high, plus, watchlist, history;
  bool has_watchlist = false, has_history = false;
  tpjson::Value list = obj_get(root, "List");
  if (list.is_arr()) {
    for (tpjson::Value e : list.elements()) {
      if (!e.is_obj()) continue;
      tpjson::Value i = obj_get(e, "Id"), v = obj_get(e, "Value");
      if (!i.is_str() || !v.is_str()) continue;
      std::string_view id = i.get_str();
      // Each match overwrites the view, so with a repeated Id the last string Value wins.
      if (ci_eq(id, "HighSpeedServer")) high = v.get_str();
      else if (ci_eq(id, "NewToTARVEL")) plus = v.get_str();
      else if (ci_eq(id, "MyWatchlist")) watchlist = v.get_str(), has_watchlist = true;
      else if (ci_eq(id, "BrowseHistory")) history = v.get_str(), has_history = true;
    }
  }
  tpjson::Writer w;
  w.begin_object();
  ids_array(w, "high_speed_ids", high);
  ids_array(w, "tarvel_plus_ids", plus);
  w.key("chromecast_ids").begin_array().end_array();
  w.key("level30_ids").begin_array();
  tpjson::Value l30 = obj_get(root, "Level30s");
  if (l30.is_arr())
    for (tpjson::Value e : l30.elements()) {
      if (!e.is_obj()) continue;
      tpjson::Value v = obj_get(e, "IMDbID");
      // The second spelling is tried when the first lookup yields nothing; a value that is not a
      // string is skipped.
      if (!v) v = obj_get(e, "IMDbId");
      if (v.is_str()) w.string(v.get_str());
    }
  w.end_array();
  w.key("feature_flags").begin_object();
  tpjson::Value ext = obj_get(root, "ExtentList");
  if (ext.is_arr())
    for (tpjson::Value e : ext.elements()) {
      if (!e.is_obj()) continue;
      tpjson::Value i = obj_get(e, "Id"), v = obj_get(e, "Value");
      // The prefix is 13 characters long: "FeatureFlags_Dark" becomes the key "Dark". A shorter Id
      // simply compares unequal, and a flag whose Value is not a string is kept with an empty
      // text.
      if (!i.is_str() || i.get_str().substr(0, 13) != "FeatureFlags_") continue;
      w.key(i.get_str().substr(13)).string(v.is_str() ? v.get_str() : std::string_view());
    }
  w.end_object();
  w.end_object();
  g.server_flags = written(w);
  // Gives the text twice, unsplit under "key" and split under "ids"; a missing entry still
  // produces a document, with an empty "key".
  auto id_doc = [](std::string_view text, bool has) {
    tpjson::Writer d;
    d.begin_object();
    d.member("key", has ? text : std::string_view());
    ids_array(d, "ids", text);
    d.end_object();
    return written(d);
  };
  g.watchlist = id_doc(watchlist, has_watchlist);
  g.browse_history = id_doc(history, has_history);
}

}  // namespace tphrm

using namespace tphrm;

extern "C" {

const char* tphrm_result_json(void) { return doc_or_empty(g.result); }
const char* tphrm_stats_json(void) { return doc_or_empty(g.stats); }
const char* tphrm_server_flags_json(void) { return doc_or_empty(g.server_flags); }
const char* tphrm_watchlist_json(void) { return doc_or_empty(g.watchlist); }
const char* tphrm_browse_history_json(void) { return doc_or_empty(g.browse_history); }

const char* tphrm_row_json(int row) {
  static std::string buf;
  if (row < 0 || size_t(row) >= g.rows.size()) return set_message("row index out of range"), nullptr;
  try {
    tpjson::Writer w;
    if (!json_row(w, row, nullptr)) return set_message("oom"), nullptr;
    // buf changes only on success, so a failed call leaves the text returned earlier intact.
    buf = w.take();
    return buf.c_str();
  } catch (const std::bad_alloc&) {
    return set_message("oom"), nullptr;
  }
}

}  // extern "C"
