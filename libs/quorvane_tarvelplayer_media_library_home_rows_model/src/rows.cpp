// The rows rebuild: gap filling, linking, the server and item rows, orderings, caps.
#include <algorithm>
#include <cmath>

#include "model.h"
#include "tphrm.h"

namespace tphrm {

// Rebuilds the home rows from the shared state g and serves them through C accessors. rebuild_rows
// fills gaps in the items, links library entries to items, lays down the rows from the server
// home, and then places the rows derived from items and library entries among them. A row is
// usually made by collecting candidates in g.cand, sorting them and flushing them into the row.
// The flush empties g.cand, and the next step relies on finding it empty. Inserting a row shifts
// the ones behind it, so a held row index is good only until the next insert.
void write_stats();

namespace {

// Returns the new row's index, or -1 once kRowMax rows exist. Callers may hand the -1 straight to
// flush_cands, which then drops the candidates.
int row_push(int kind, std::string_view key, std::string_view title) {
  if (int(g.rows.size()) >= kRowMax) return -1;
  Row r;
  r.kind = kind;
  r.key.assign(key);
  r.title.assign(title);
  g.rows.push_back(std::move(r));
  return int(g.rows.size() - 1);
}

// Appends, then moves the row up to position pos.
int row_insert(int kind, std::string_view key, std::string_view title, size_t pos) {
  int r = row_push(kind, key, title);
  if (r < 0) return -1;
  pos = std::min(pos, size_t(r));
  // The new row sits at the end, so rotating the range from pos to the end brings it to pos and
  // moves the others back by one. With five rows and pos 2, the row pushed at 5 lands at 2 and the
  // old 2, 3 and 4 become 3, 4 and 5.
  std::rotate(g.rows.begin() + pos, g.rows.begin() + r, g.rows.end());
  return int(pos);
}

int first_row_of(int kind) {
  for (size_t i = 0; i < g.rows.size(); ++i)
    if (g.rows[i].kind == kind) return int(i);
  return -1;
}

void add_cell(Row& row, Cell&& c) {
  // Counted before the cap is checked, so cell_count is the full number offered while cells holds
  // at most row_cap. With a cap of 2 and three cells, cell_count is 3, two are stored and
  // truncated is 1.
  ++row.cell_count;
  if (int(row.cells.size()) < g.row_cap)
    row.cells.push_back(std::move(c));
  else
    row.truncated = 1;
}

void add_item_cell(Row& row, int item, int64_t date, int resolved) {
  Cell c;
  c.item_index = item;
  // A negative date means the caller has none, and the item's own date is shown instead.
  // Favourites depend on this, as they pass -1.
  c.added_ms = date >= 0 ? date : g.items[size_t(item)].added_ms;
  c.resolved = resolved;
  add_cell(row, std::move(c));
}

void add_raw_cell(Row& row, Text title, int64_t date, Text tag) {
  Cell c;
  c.title = std::move(title);
  c.added_ms = date;
  c.server_key = std::move(tag);
  add_cell(row, std::move(c));
}

// A candidate for an item needs no texts: its cell shows the item's own, and when the
// item has no title its candidate had none either.
void cand_push(int item, const Text& title, int64_t date, const Text& tag, int resolved) {
  Candidate c;
  c.item_index = item;
  if (item < 0) {
    c.title = title;
    c.tag = tag;
  }
  c.added_ms = date;
  c.resolved = resolved;
  // The position before sorting. The comparators end on seq, which keeps equal candidates in
  // collection order although std::sort is not stable. It restarts at 0 after each flush.
  c.seq = int(g.cand.size());
  g.cand.push_back(std::move(c));
}

void cand_push(int item, const Text& title, int64_t date, const RareText& tag, int resolved) {
  Text t;
  if (item < 0 && tag) t.assign(tag.view());  // an item's candidate keeps no texts
  cand_push(item, title, date, t, resolved);
}

void cand_push(int item, std::string_view title, int64_t date, std::string_view tag, int resolved, bool has_title) {
  Candidate c;
  c.item_index = item;
  if (item < 0) {
    if (has_title) c.title.assign(title);
    c.tag.assign(tag);
  }
  c.added_ms = date;
  c.resolved = resolved;
  c.seq = int(g.cand.size());
  g.cand.push_back(std::move(c));
}

// Moves the candidates into row r in their present order and empties g.cand even when r is -1, so
// that a row that could not be created leaves nothing behind for the next one. The texts are moved
// out of the candidates.
void flush_cands(int r) {
  if (r >= 0 && size_t(r) < g.rows.size()) {
    Row& row = g.rows[size_t(r)];
    for (Candidate& c : g.cand) {
      if (c.item_index < 0)
        add_raw_cell(row, std::move(c.title), c.added_ms, std::move(c.tag));
      else if (valid_item(c.item_index))
        add_item_cell(row, c.item_index, c.added_ms, c.resolved);
    }
  }
  g.cand.clear();
}

// Each id of a list, looked up as an imdb id.
void feed_ids(std::string_view text, std::string_view tag, bool has_tag) {
  for (std::string_view id : split_ids(text)) {
    std::string_view t = has_tag ? tag : id;
    // A known id becomes an item candidate with the item's date. An unknown one keeps the id as
    // its title, with date -1 and resolved 0. Duplicate ids in the list are not merged here.
    int it = g.by_imdb.find(id);
    if (it >= 0)
      cand_push(it, {}, g.items[size_t(it)].added_ms, t, 1, false);
    else
      cand_push(-1, id, -1, t, 0, true);
  }
}

// ---- orderings ----

const char* cand_title(const Candidate& c) {
  // The item's title wins over the candidate's own text. The result can be null, which cmp_text
  // and cmp_folder_natural both handle.
  if (valid_item(c.item_index) && g.items[size_t(c.item_index)].title) return g.items[size_t(c.item_index)].title.c_str();
  return c.title.c_str();
}

// Byte order, a null text after every other.
int cmp_text(const char* a, const char* b) {
  if (!a || !b) return !a && !b ? 0 : !a ? 1 : -1;
  int r = std::strcmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Larger first; NaN after every number so the order stays total.
int cmp_desc(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : na ? 1 : -1;
  return a > b ? -1 : a < b ? 1 : 0;
}

// Last watch time used for ranking. A missing item, a watch index out of range and a negative time
// all give -1, which ranks last.
int64_t continue_key(const Candidate& c) {
  if (!valid_item(c.item_index)) return -1;
  int w = g.items[size_t(c.item_index)].watch_index;
  if (w < 0 || size_t(w) >= g.watch.size()) return -1;
  int64_t u = g.watch[size_t(w)].updated_ms;
  return u < 0 ? -1 : u;
}

bool cmp_continue_rank(const Candidate& a, const Candidate& b) {
  int64_t ka = continue_key(a), kb = continue_key(b);
  if (ka != kb) {
    if (ka == -1) return false;
    if (kb == -1) return true;
    return ka > kb;
  }
  // These lookups are unchecked. They hold because the one caller sorts candidates that
  // push_item_cand made from real item indices; a candidate with index -1 must not reach this
  // comparator.
  const Item& x = g.items[size_t(a.item_index)];
  const Item& y = g.items[size_t(b.item_index)];
  if (int r = cmp_desc(x.progress_fraction, y.progress_fraction)) return r < 0;
  if (int r = cmp_desc(x.resume_position_s, y.resume_position_s)) return r < 0;
  return a.seq < b.seq;
}

bool cmp_added_desc(const Candidate& a, const Candidate& b) {
  bool na = a.added_ms < 0, nb = b.added_ms < 0;
  // When one date is missing, a goes first exactly if b is the undated one, so unresolved ids
  // gather at the end. Two undated candidates keep their collection order.
  if (na != nb) return nb;
  if (na || a.added_ms == b.added_ms) return a.seq < b.seq;
  return a.added_ms > b.added_ms;
}

// Reads one integer field through a member pointer, giving -1 for a candidate without an item.
// That equals an unknown value, so it sorts last in descending orders and first in ascending ones.
int item_int(const Candidate& c, int32_t Item::*f) {
  return valid_item(c.item_index) ? g.items[size_t(c.item_index)].*f : -1;
}

bool cmp_year_desc_title(const Candidate& a, const Candidate& b) {
  int ya = item_int(a, &Item::year), yb = item_int(b, &Item::year);
  if (ya != yb) return ya > yb;
  if (int r = cmp_text(cand_title(a), cand_title(b))) return r < 0;
  return a.seq < b.seq;
}

bool cmp_season_episode(const Candidate& a, const Candidate& b) {
  int sa = item_int(a, &Item::season), sb = item_int(b, &Item::season);
  if (sa != sb) return sa < sb;
  int ea = item_int(a, &Item::episode), eb = item_int(b, &Item::episode);
  if (ea != eb) return ea < eb;
  // A candidate without an item has no air date, and cmp_text puts the null after real dates.
  // Dates are compared as text, byte by byte.
  const char* da = valid_item(a.item_index) ? g.items[size_t(a.item_index)].air_date.c_str() : nullptr;
  const char* db = valid_item(b.item_index) ? g.items[size_t(b.item_index)].air_date.c_str() : nullptr;
  if (int r = cmp_text(da, db)) return r < 0;
  if (int r = cmp_text(cand_title(a), cand_title(b))) return r < 0;
  return a.seq < b.seq;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digit runs by value, everything else by ASCII-folded signed bytes.
int natural_cmp(const char* a, const char* b) {
  while (*a && *b) {
    if (is_digit(*a) && is_digit(*b)) {
      while (*a == '0' && is_digit(a[1])) ++a;
      while (*b == '0' && is_digit(b[1])) ++b;
      // With leading zeros skipped, a longer digit run is the larger number, so \"ep2\" sorts
      // before \"ep10\" (length 1 against 2). Equal lengths are settled digit by digit. Nothing is
      // converted to an integer, so long runs cannot overflow, and \"007\" equals \"7\".
      size_t la = 0, lb = 0;
      while (is_digit(a[la])) ++la;
      while (is_digit(b[lb])) ++lb;
      if (la != lb) return la < lb ? -1 : 1;
      for (size_t i = 0; i < la; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      a += la;
      b += lb;
      continue;
    }
    auto fold = [](char c) { return static_cast<signed char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
    // Bytes from 0x80 up are negative here and therefore sort before ASCII characters.
    signed char x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    ++a;
    ++b;
  }
  if (*a || *b) return *a ? 1 : -1;
  return 0;
}

bool cmp_folder_natural(const Candidate& a, const Candidate& b) {
  const char* ta = cand_title(a);
  const char* tb = cand_title(b);
  if (!ta || !tb) {
    if (!ta && !tb) return a.seq < b.seq;
    // Exactly one title is null at this point, and the titled candidate goes first.
    return tb == nullptr;
  }
  if (int r = natural_cmp(ta, tb)) return r < 0;
  return a.seq < b.seq;
}

// Only the first row_cap candidates are kept, so only they need ordering.
template <class Cmp>
void sort_cands(Cmp cmp) {
  size_t keep = std::min(g.cand.size(), size_t(g.row_cap));
  // A partial sort is used when fewer than a quarter of the candidates are kept. With a cap of
  // 200, 1000 candidates take it (800 < 1000) and 800 do not. The tail is then left in no
  // particular order, which does not show because add_cell only counts those cells. The seq
  // tie-break makes both branches keep the same cells.
  if (keep * 4 < g.cand.size())
    std::partial_sort(g.cand.begin(), g.cand.begin() + keep, g.cand.end(), cmp);
  else
    std::sort(g.cand.begin(), g.cand.end(), cmp);
}

// ---- steps ----

void fill_from_basics() {
  // Only gaps are filled: a value the item already has is kept. The writes go into g.items itself,
  // so a later rebuild sees them as the item's own values.
  if (g.basics.empty()) return;
  for (Item& it : g.items) {
    if (!it.imdb_id) continue;
    int bi = g.basic_imdb.find(it.imdb_id.view());
    if (bi < 0) continue;
    const Basic& b = g.basics[size_t(bi)];
    if (!it.title && b.title) it.title = b.title;
    if (!it.poster_url && b.poster_url) it.poster_url = b.poster_url;
    if (!it.backdrop_url && b.picture_url) it.backdrop_url = b.picture_url;
    if (!it.plot && b.plot) it.plot = b.plot;
    if (it.year < 0 && b.year >= 0) it.year = b.year;
    if (it.runtime_min < 0 && b.runtime_min >= 0) it.runtime_min = b.runtime_min;
    if (it.rating < 0 && b.imdb_rating >= 0) it.rating = b.imdb_rating;
    if (it.genres.empty() && !b.genres.empty()) it.genres = b.genres;
    // Kind 5 is treated as unset and takes is_tv as the new kind, but only when that is 0 or 1.
    // This has to happen before item_rows, which sorts items into rows by kind.
    if (it.kind == 5 && (b.is_tv == 0 || b.is_tv == 1)) it.kind = b.is_tv;
  }
}

}  // namespace

// Matches by id first and by path second. Both outcomes write the three link fields, so a repeated
// rebuild leaves no stale link. A matched entry also lends its date, title and poster to an item
// lacking them, and this must precede recently_added, which reads those dates.
void link_library() {
  Index by_path;
  bool paths_indexed = false;
  for (Item& e : g.lib) {
    int it = g.by_id.find(e.id.view());
    if (it < 0 && e.path) {
      // The path index is built at the first entry that misses by id, so a library fully matched
      // by id does not pay for it.
      if (!paths_indexed) {
        by_path.reset(2 * g.items.size());
        for (size_t i = 0; i < g.items.size(); ++i)
          if (g.items[i].path) by_path.put(g.items[i].path.view(), int(i));
        paths_indexed = true;
      }
      it = by_path.find(e.path.view());
    }
    if (it >= 0) {
      Item& item = g.items[size_t(it)];
      e.linked_index = it;
      e.unmatched = 0;
      e.linked = 1;
      if (item.added_ms < 0 && e.added_ms >= 0) item.added_ms = e.added_ms;
      if (!item.title && e.title) item.title = e.title;
      if (!item.poster_url && e.poster_url) item.poster_url = e.poster_url;
    } else {
      e.linked_index = -1;
      e.unmatched = 1;
      e.linked = 0;
    }
  }
}

namespace {

// A list entry with string "Id" and non-empty string "Value".
bool list_entry(tpjson::Value e, std::string_view* id, std::string_view* value) {
  if (!e.is_obj()) return false;
  tpjson::Value i = obj_get(e, "Id"), v = obj_get(e, "Value");
  // An empty Id passes, an empty Value does not. The outputs are written only on success.
  if (!i.is_str() || !v.is_str() || v.get_str().empty()) return false;
  *id = i.get_str();
  *value = v.get_str();
  return true;
}

void server_rows() {
  tpjson::Value root = g.home_doc.root();
  // Returns the named member if it is an array with elements, otherwise an empty value that tests
  // false, so the sections below are skipped.
  auto nonempty = [&](const char* name) {
    tpjson::Value a = obj_get(root, name);
    return a.is_arr() && a.size() > 0 ? a : tpjson::Value();
  };
  if (tpjson::Value list = nonempty("List")) {
    for (tpjson::Value e : list.elements()) {
      std::string_view id, value;
      if (!list_entry(e, &id, &value)) continue;
      if (ci_eq(id, "MyWatched") || ci_eq(id, "HighSpeedServer")) continue;
      if (ci_eq(id, "MovieNowPlaying")) {
        // Goes to index 2, or to the end if there are fewer rows. If it follows sections A, B and
        // C, the order becomes A, B, MovieNowPlaying, C. This row is sorted by date, while the
        // other sections keep the server's order.
        int r = row_insert(TPHRM_ROW_NOW_PLAYING, "MovieNowPlaying", "MovieNowPlaying",
                           std::min<size_t>(g.rows.size(), 2));
        feed_ids(value, id, true);
        sort_cands(cmp_added_desc);
        flush_cands(r);
      } else {
        int r = row_push(TPHRM_ROW_SERVER_SECTION, id, id);
        feed_ids(value, id, true);
        flush_cands(r);
      }
    }
  }
  if (tpjson::Value ext = nonempty("ExtentList")) {
    bool first = true;
    for (tpjson::Value e : ext.elements()) {
      std::string_view id, value;
      // The row is created at the first usable genre entry, so a list without one leaves no empty
      // row. All genres share that row.
      if (!list_entry(e, &id, &value) || id.substr(0, 6) != "Genre_") continue;
      if (first) {
        row_insert(TPHRM_ROW_GENRES, "Genre", "Genre", 0);
        first = false;
      }
      // The tag is what follows the prefix, \"Drama\" for \"Genre_Drama\". It survives only on
      // unresolved ids, since an item's candidate keeps no texts.
      feed_ids(value, id.substr(6), true);
      flush_cands(first_row_of(TPHRM_ROW_GENRES));
    }
  }
  if (tpjson::Value spots = nonempty("Spotlights")) {
    // Inserted at 0 after the genres, so it ends up in front of them. The row exists even if none
    // of its entries yields a cell.
    row_insert(TPHRM_ROW_SPOTLIGHT, "Spotlight", "Spotlight", 0);
    int r = first_row_of(TPHRM_ROW_SPOTLIGHT);
    for (tpjson::Value e : spots.elements()) {
      tpjson::Value items = obj_get(e, "Items");
      if (!e.is_obj() || !items.is_str() || r < 0) continue;
      // Cells are added directly, without candidates, which keeps the spotlight order as sent.
      for (std::string_view id : split_ids(items.get_str())) {
        int it = g.by_imdb.find(id);
        if (it >= 0)
          add_item_cell(g.rows[size_t(r)], it, g.items[size_t(it)].added_ms, 1);
        else
          add_raw_cell(g.rows[size_t(r)], Text(id), -1, Text(id));
      }
    }
  }
  if (tpjson::Value cols = nonempty("CollectionPlaylists")) {
    int r = row_push(TPHRM_ROW_COLLECTIONS, "Collections", "Collections");
    for (tpjson::Value e : cols.elements()) {
      if (!e.is_obj() || r < 0) continue;
      tpjson::Value n = obj_get(e, "Name");
      // The second spelling is tried only when the first is absent. An entry with no string name
      // is still shown, as \"Collection\".
      if (!n) n = obj_get(e, "name");
      add_raw_cell(g.rows[size_t(r)], Text(n.is_str() ? n.get_str() : "Collection"), -1, Text());
    }
  }
}

void recently_added() {
  // Without a server home the root is an empty value, and the row is fed from items and library
  // entries alone.
  tpjson::Value root = g.have_home ? g.home_doc.root() : tpjson::Value();
  tpjson::Value list = obj_get(root, "List");
  if (list.is_arr()) {
    for (tpjson::Value e : list.elements()) {
      if (!e.is_obj()) continue;
      tpjson::Value i = obj_get(e, "Id"), v = obj_get(e, "Value");
      if (i.is_str() && v.is_str() && ci_eq(i.get_str(), "NewToTARVEL")) feed_ids(v.get_str(), "NewToTARVEL", true);
    }
  }
  tpjson::Value l30 = obj_get(root, "Level30s");
  if (l30.is_arr()) {
    for (tpjson::Value e : l30.elements()) {
      if (!e.is_obj()) continue;
      tpjson::Value v = obj_get(e, "IMDbID");
      if (!v) v = obj_get(e, "IMDbId");
      if (!v.is_str()) continue;
      std::string_view imdb = v.get_str();
      int it = g.by_imdb.find(imdb);
      if (it >= 0) {
        cand_push(it, {}, g.items[size_t(it)].added_ms, imdb, 1, false);
      } else {
        tpjson::Value fn = obj_get(e, "FileName");
        // An unknown id shows the file name if there is one, else the id itself. It has no date
        // and therefore sorts behind the dated cells.
        cand_push(-1, fn.is_str() ? fn.get_str() : imdb, -1, imdb, 0, true);
      }
    }
  }
  for (size_t i = 0; i < g.items.size(); ++i) {
    const Item& it = g.items[i];
    if (it.added_ms >= 0) cand_push(int(i), it.title, it.added_ms, it.server_key, 1);
  }
  // Linked entries are skipped because their item already stands for them, with the entry's date
  // if it had none.
  for (const Item& e : g.lib)
    if (!e.linked && e.added_ms >= 0) cand_push(-1, e.title, e.added_ms, e.id, 0);
  if (g.cand.empty()) return;
  sort_cands(cmp_added_desc);
  flush_cands(row_push(TPHRM_ROW_RECENTLY_ADDED, "RecentlyAdded", "Recently Added"));
}

void push_item_cand(size_t i) {
  const Item& it = g.items[i];
  cand_push(int(i), it.title, it.added_ms, it.server_key, 1);
}

void item_rows() {
  const size_t n = g.items.size();
  // Continue watching.
  for (size_t i = 0; i < n; ++i) {
    const Item& it = g.items[i];
    if (it.watch_index >= 0 && it.resume_action != 0 && it.playable) push_item_cand(i);
  }
  // The row is inserted at index 2 at most, so up to two server rows stay ahead of it.
  if (!g.cand.empty() && int(g.rows.size()) < kRowMax) {
    sort_cands(cmp_continue_rank);
    flush_cands(row_insert(TPHRM_ROW_CONTINUE_WATCHING, "ContinueWatching", "Continue Watching",
                           std::min<size_t>(g.rows.size(), 2)));
  }
  // Needed when the row table was full and the block above was skipped; otherwise these candidates
  // would turn up in the recently added row.
  g.cand.clear();

  recently_added();

  // Marks the items shown in Continue Watching so that the Movies and TV Shows rows leave them
  // out. It reads the stored cells, so an item cut off by row_cap is not marked and still appears
  // in its normal row.
  std::vector<char> in_continue(n, 0);
  if (int r = first_row_of(TPHRM_ROW_CONTINUE_WATCHING); r >= 0)
    for (const Cell& c : g.rows[size_t(r)].cells)
      if (valid_item(c.item_index)) in_continue[size_t(c.item_index)] = 1;

  for (size_t i = 0; i < n; ++i)
    if (g.items[i].kind == 0 && !in_continue[i]) push_item_cand(i);
  if (!g.cand.empty()) {
    sort_cands(cmp_year_desc_title);
    flush_cands(row_push(TPHRM_ROW_MOVIES, "Movies", "Movies"));
  }
  for (size_t i = 0; i < n; ++i)
    if (g.items[i].kind == 1 && g.items[i].episode < 1 && !in_continue[i]) push_item_cand(i);
  if (!g.cand.empty()) {
    sort_cands(cmp_year_desc_title);
    flush_cands(row_push(TPHRM_ROW_TV_SHOWS, "TVShows", "TV Shows"));
  }

  // Episodes: one row per imdb id, at the first item of the series.
  Index series;
  // Groups hold item indices in order of first appearance, which fixes the order of the episode
  // rows. Items without an imdb id cannot be grouped and get no episode row.
  std::vector<std::vector<int>> groups;
  for (size_t i = 0; i < n; ++i) {
    const Item& it = g.items[i];
    if (!(it.kind == 2 || (it.kind == 3 && it.episode > 0)) || !it.imdb_id) continue;
    int gi = series.find(it.imdb_id.view());
    if (gi < 0) {
      gi = int(groups.size());
      groups.emplace_back();
      series.put(it.imdb_id.view(), gi);
    }
    groups[size_t(gi)].push_back(int(i));
  }
  for (size_t k = 0; k < groups.size(); ++k) {
    // Taken before sorting: the row is named after the series' earliest item in the list, not its
    // first episode. The reference stays valid because g.items does not grow here.
    const Item& first = g.items[size_t(groups[k].front())];
    for (int i : groups[k]) push_item_cand(size_t(i));
    sort_cands(cmp_season_episode);
    flush_cands(row_push(TPHRM_ROW_EPISODES, first.imdb_id.view(), first.title ? first.title.view() : first.imdb_id.view()));
  }

  for (const Item& e : g.lib)
    if (e.kind == 4) cand_push(-1, e.title, e.added_ms, e.id, 0);
  if (!g.cand.empty()) {
    sort_cands(cmp_folder_natural);
    flush_cands(row_push(TPHRM_ROW_FOLDERS, "Folders", "Folders"));
  }

  if (!g.favs.empty()) {
    for (const Favourite& f : g.favs) {
      int it = g.by_id.find(f.token.view());
      // A token with no matching item falls back to the stored display name. The favourites are
      // not sorted and keep their own order.
      cand_push(it, f.display_name, -1, f.token, it >= 0 ? 1 : 0);
    }
    flush_cands(row_push(TPHRM_ROW_FAVOURITES, "Favourites", "Favourites"));
  }

  // Kind 4 entries are left out because they have the Folders row. Library entries come first,
  // then the items flagged unmatched.
  for (const Item& e : g.lib)
    if (!e.linked && e.kind != 4) cand_push(-1, e.title, e.added_ms, e.id, 0);
  for (size_t i = 0; i < n; ++i)
    if (g.items[i].unmatched) push_item_cand(i);
  if (!g.cand.empty()) flush_cands(row_push(TPHRM_ROW_UNMATCHED, "Unmatched", "Unmatched"));

  for (const Item& e : g.lib)
    if (!e.linked && e.kind == 3 && e.is_audio_only) cand_push(-1, e.title, e.added_ms, e.id, 0);
  if (!g.cand.empty()) flush_cands(row_push(TPHRM_ROW_AUDIO, "Audio", "Audio"));
}

// Checks against the stored cells, not cell_count, so an index that was cut off by the cap is out
// of range.
bool valid_cell(int row, int cell) {
  return row >= 0 && size_t(row) < g.rows.size() && cell >= 0 && size_t(cell) < g.rows[size_t(row)].cells.size();
}
const Cell* cell_at(int row, int cell) { return valid_cell(row, cell) ? &g.rows[size_t(row)].cells[size_t(cell)] : nullptr; }
const Item* cell_item(const Cell* c) { return c && valid_item(c->item_index) ? &g.items[size_t(c->item_index)] : nullptr; }
const Row* row_at(int row) { return row >= 0 && size_t(row) < g.rows.size() ? &g.rows[size_t(row)] : nullptr; }

}  // namespace

// The order matters. Basics are filled before linking, so their title and poster win over a
// library entry's. The imdb index must exist before server_rows and recently_added look ids up.
// Linking comes before item_rows, which tests the linked flag, and the server rows come first
// because Continue Watching is placed relative to them.
void rebuild_rows() {
  g.rows.clear();
  g.cand.clear();
  fill_from_basics();
  g.by_imdb.reset(2 * g.items.size());
  for (size_t i = 0; i < g.items.size(); ++i)
    if (g.items[i].imdb_id) g.by_imdb.put(g.items[i].imdb_id.view(), int(i));
  watch_pass();
  link_library();
  if (g.have_home) server_rows();
  item_rows();
  std::vector<Candidate>().swap(g.cand);  // only the rows need them; the documents come next
  write_stats();
  rebuild_detail();
}

// Both branches write the same members in the same order, so a reader sees one shape whether or
// not the cell has an item. A change to one branch must be made in the other. The result is false
// if the writer failed.
bool json_cell(tpjson::Writer& w, const Cell& c) {
  const Item* it = valid_item(c.item_index) ? &g.items[size_t(c.item_index)] : nullptr;
  w.begin_object();
  if (it) {
    put_str(w, "item_id", it->id);
    put_str(w, "imdb_id", it->imdb_id);
    put_str(w, "title", it->title);
    put_int_or_null(w, "year", it->year);
    put_int_or_null(w, "kind", it->kind);
    put_str(w, "poster_url", it->poster_url);
    put_str(w, "backdrop_url", it->backdrop_url);
    put_int_or_null(w, "season", it->season);
    put_int_or_null(w, "episode", it->episode);
    w.member("playable", it->playable);
    w.member("source_count", int64_t(it->sources.size()));
    w.member("resume_action", it->resume_action);
    put_real_or_null(w, "resume_position_s", it->resume_position_s);
    put_real_or_null(w, "progress_fraction", it->progress_fraction);
    w.member("finished", it->resume_action == 2 ? 1 : 0);
    w.key("next_item_id");
    if (valid_item(it->next_index)) w.string(g.items[size_t(it->next_index)].id.view()); else w.null();
    put_int_or_null(w, "library", it->library);
  } else {
    for (const char* k : {"item_id", "imdb_id"}) w.key(k).null();
    put_str(w, "title", c.title);
    w.key("year").null();
    w.member("kind", 5);
    for (const char* k : {"poster_url", "backdrop_url", "season", "episode"}) w.key(k).null();
    w.member("playable", 0);
    w.member("source_count", 0);
    w.member("resume_action", 0);
    w.key("resume_position_s").null();
    w.key("progress_fraction").null();
    w.member("finished", 0);
    w.key("next_item_id").null();
    w.member("library", 5);
  }
  put_int_or_null(w, "added_ms", c.added_ms);
  w.member("resolved", c.resolved);
  put_str(w, "server_key", it ? Text() : c.server_key);
  w.end_object();
  return w.ok();
}

}  // namespace tphrm

using namespace tphrm;

extern "C" {

int tphrm_row_count(void) { return int(g.rows.size()); }
int tphrm_row_kind(int row) { const Row* r = row_at(row); return r ? r->kind : -1; }
// The pointer refers to text held by the row, so it must not be used after a rebuild, which clears
// the rows.
const char* tphrm_row_key(int row) { const Row* r = row_at(row); return r ? r->key.c_str() : nullptr; }
const char* tphrm_row_title(int row) { const Row* r = row_at(row); return r ? r->title.c_str() : nullptr; }
// Includes cells cut off by the cap, so when truncated is 1 the valid cell indices end before this
// count.
int tphrm_row_cell_count(int row) { const Row* r = row_at(row); return r ? r->cell_count : 0; }
int tphrm_row_truncated(int row) { const Row* r = row_at(row); return r ? r->truncated : 0; }

const char* tphrm_row_cell_json(int row, int cell) {
  // Shared by all calls: a later successful call replaces the text, so a caller who needs it
  // longer must copy it.
  static std::string buf;
  if (!row_at(row)) return set_message("row index out of range"), nullptr;
  const Cell* c = cell_at(row, cell);
  if (!c) return set_message("cell index out of range"), nullptr;
  try {
    tpjson::Writer w;
    if (!json_cell(w, *c)) return set_message("oom"), nullptr;
    buf = w.take();
    return buf.c_str();
  } catch (const std::bad_alloc&) {
    return set_message("oom"), nullptr;
  }
}

const char* tphrm_row_cell_title(int row, int cell) {
  const Cell* c = cell_at(row, cell);
  if (!c) return nullptr;
  const Item* it = cell_item(c);
  // Falls back to the cell's own text, which is where an unresolved cell keeps its title.
  return it && it->title ? it->title.c_str() : c->title.c_str();
}
const char* tphrm_row_cell_poster_url(int row, int cell) {
  // A bad index and a cell without an item both give null here, so a caller cannot tell them
  // apart. The two functions below return 0 for both cases in the same way.
  const Item* it = cell_item(cell_at(row, cell));
  return it ? it->poster_url.c_str() : nullptr;
}
int tphrm_row_cell_resume_action(int row, int cell) {
  const Item* it = cell_item(cell_at(row, cell));
  return it ? it->resume_action : 0;
}
int tphrm_row_cell_playable(int row, int cell) {
  const Item* it = cell_item(cell_at(row, cell));
  return it ? it->playable : 0;
}

}  // extern "C"
