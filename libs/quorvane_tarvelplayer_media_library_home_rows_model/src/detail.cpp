// Resume decisions, next items, the selection with its detail, and autoplay events.
#include <algorithm>
#include <cmath>

#include "model.h"
#include "tphrm.h"

namespace tphrm {

// Works out how far each item was played and what follows it, and serves the selected item as
// JSON. watch_pass ties watch entries to items, lets decide fill the resume fields and has
// next_items link episodes; rebuild_detail then only reads those fields, so it must run after
// them. Selecting stores g.sel and rebuilds the cached detail. Everything shares the global g,
// including the autoplay events, which build_autoplay overwrites for one duration at a time. That
// duration is in seconds, taken from the minutes if need be, and 0 means unknown.
double base_duration(const Item& it) {
  if (it.duration_s > 0) return it.duration_s;
  if (it.runtime_min >= 1) return double(it.runtime_min) * 60;
  return 0;
}

namespace {

// (imdb id, season, episode) of the items, for matching watch entries of episodes.
struct EpisodeIndex {
  std::vector<std::string> keys;  // reserved once: the index keeps views of them
  Index idx;
  bool built = false;
  // The numbers go in as fixed-width raw bytes, so season 1 episode 23 and season 12 episode 3
  // cannot give the same key.
  static std::string key(const Text& imdb, int32_t season, int32_t episode) {
    std::string k(imdb.view());
    k.append(reinterpret_cast<const char*>(&season), sizeof season);
    k.append(reinterpret_cast<const char*>(&episode), sizeof episode);
    return k;
  }
  // The index is filled on the first episode lookup, so a watch list without episodes never pays
  // for it. It holds positions in g.items, which must not change while it is in use.
  int find(const WatchEntry& w) {
    if (!built) {
      built = true;
      // One key per item is the upper bound, so push_back never moves the strings and the views
      // stay valid.
      keys.reserve(g.items.size());
      idx.reset(2 * g.items.size());
      for (size_t i = 0; i < g.items.size(); ++i) {
        const Item& x = g.items[i];
        if (!x.imdb_id || x.season < 1 || x.episode < 1) continue;
        keys.push_back(key(x.imdb_id, x.season, x.episode));
        idx.put(keys.back(), int(i));
      }
    }
    return idx.find(key(w.imdb_id, w.season, w.episode));
  }
};

// Tries the most exact identity first: item id, then imdb id with season and episode, then the
// imdb id alone. An id that is no longer known falls through to the next attempt; -1 means no
// item.
int match_entry(const WatchEntry& w, EpisodeIndex& episodes) {
  if (w.item_id) {
    int it = g.by_id.find(w.item_id.view());
    if (it >= 0) return it;
  }
  if (!w.imdb_id) return -1;
  if (w.season > 0 && w.episode > 0) {
    int it = episodes.find(w);
    if (it >= 0) return it;
  }
  return g.by_imdb.find(w.imdb_id.view());
}

// Actions are 0 for start, 1 for resume and 2 for finished. An entry flagged finished is settled
// before the settings are looked at, so it stays finished even when positions are not remembered.
void decide(Item& it, const WatchEntry& w) {
  it.resume_clamped = 0;
  if (w.finished == 1) {
    it.resume_action = 2;
    it.resume_position_s = 0;
    it.progress_fraction = 1.0;
    return;
  }
  if (!g.remember_last_position || it.is_cue_track || (it.is_audio_only && !g.remember_audio)) {
    it.resume_action = 0;
    it.resume_position_s = 0;
    it.progress_fraction = 0;
    return;
  }
  double d = base_duration(it);
  double f = w.fraction < 0 ? -1 : w.fraction;
  double p = w.position_s < 0 ? -1 : w.position_s;
  // The item's own length wins over the one in the entry; 0 means neither is known.
  double l = d > 0 ? d : (w.duration_s > 0 ? w.duration_s : d);
  bool over = false;
  double pos, frac;
  // A fraction is preferred only when the length exceeds 30 seconds: 0.25 of 2400 gives 600.
  // Otherwise the stored position counts, with a missing one taken as 0.
  if (f >= 0 && l > 30) {
    over = f > 1;
    frac = std::min(f, 1.0);
    pos = frac * l;
  } else {
    pos = std::max(p, 0.0);
    frac = (pos > 0 && l > 0) ? pos / l : 0;
  }
  // A position of 130 in a length of 100 becomes 99, which the five-second test below then treats
  // as finished, with the clamped flag set.
  bool past = l > 0 && pos > l;
  if (past) pos = std::max(l - 1, 0.0);
  // Without a length there is no end to measure against, so the entry can only resume or start.
  if (!(l > 0)) {
    it.resume_action = pos > 5 ? 1 : 0;
    it.resume_position_s = pos > 5 ? pos : 0;
    past = false;
  } else if (l - pos < 5) {
    it.resume_action = 2;
    it.resume_position_s = 0;
  } else if (pos > 5) {
    it.resume_action = 1;
    it.resume_position_s = pos;
  } else {
    it.resume_action = 0;
    it.resume_position_s = 0;
  }
  it.progress_fraction = frac;
  it.resume_clamped = (over || past) ? 1 : 0;
}

// Returns a reference, hence the static empty text for an item without sources.
const Text& first_address(const Item& it) {
  static const Text none;
  if (it.sources.empty()) return none;
  const Source& s = it.sources.front();
  return s.url ? s.url : s.uri;
}

// Looks for the following episode number within the same season only, so the last episode of a
// season gets -1. All groups are complete before the first lookup, because the next episode may
// stand earlier in the list.
void next_items() {
  // (imdb id or none, season, episode) to the items holding it, in item order.
  auto key_of = [](const Item& x, int episode) {
    std::string k;
    k.push_back(x.imdb_id ? '1' : '0');
    k.append(reinterpret_cast<const char*>(&x.season), sizeof x.season);
    k.append(reinterpret_cast<const char*>(&episode), sizeof episode);
    k.append(x.imdb_id.view());
    return k;
  };
  std::vector<std::string> keys;
  Index idx;
  std::vector<std::vector<int>> groups;
  keys.reserve(g.items.size());
  for (size_t i = 0; i < g.items.size(); ++i) {
    const Item& x = g.items[i];
    // An empty placeholder keeps keys parallel to g.items; a real key is never empty, since it
    // starts with a flag character.
    keys.emplace_back();
    if (x.season < 1 || x.episode < 1) continue;
    keys.back() = key_of(x, x.episode);
  }
  idx.reset(2 * g.items.size());
  for (size_t i = 0; i < g.items.size(); ++i) {
    if (keys[i].empty()) continue;
    int gi = idx.find(keys[i]);
    if (gi < 0) {
      gi = int(groups.size());
      groups.emplace_back();
      idx.put(keys[i], gi);
    }
    groups[size_t(gi)].push_back(int(i));
  }
  for (size_t i = 0; i < g.items.size(); ++i) {
    Item& x = g.items[i];
    x.next_index = -1;
    // INT32_MAX is left out because adding 1 to it would overflow.
    if (x.season < 1 || x.episode < 1 || x.episode == INT32_MAX) continue;
    int gi = idx.find(key_of(x, x.episode + 1));
    if (gi < 0) continue;
    const std::vector<int>& cands = groups[size_t(gi)];
    // The first holder is the default, but one with the same first address as this item replaces
    // it. If items 4 and 9 both hold the next episode and only 9 shares the address, 9 is chosen.
    x.next_index = cands.front();
    const Text& own = first_address(x);
    if (own)
      for (int c : cands)
        if (first_address(g.items[size_t(c)]) == own) {
          x.next_index = c;
          break;
        }
  }
}

}  // namespace

// Rewrites the item link of each entry and the resume fields of each item, so it has to run again
// whenever items or entries change. It relies on g.by_id and g.by_imdb matching the current items.
void watch_pass() {
  EpisodeIndex episodes;
  for (WatchEntry& w : g.watch) w.item_index = match_entry(w, episodes);
  std::vector<int> best_server(g.items.size(), -1), best_local(g.items.size(), -1);
  for (size_t k = 0; k < g.watch.size(); ++k) {
    const WatchEntry& w = g.watch[k];
    if (w.item_index < 0) continue;
    bool local = ci_eq(w.source.view(), "local_store") && w.source;
    int& best = local ? best_local[size_t(w.item_index)] : best_server[size_t(w.item_index)];
    // The newest entry wins within its kind; on equal times the earlier one in the list stays.
    if (best < 0 || w.updated_ms > g.watch[size_t(best)].updated_ms) best = int(k);
  }
  for (size_t i = 0; i < g.items.size(); ++i) {
    Item& it = g.items[i];
    // A local entry counts only when no other entry matches the item, even if the local one is
    // newer.
    int w = best_server[i] >= 0 ? best_server[i] : best_local[i];
    it.watch_index = w;
    // Items keep their fields between passes, so a resume state from an entry that has gone must
    // be wiped.
    if (w < 0) {
      it.resume_action = 0;
      it.resume_position_s = 0;
      it.progress_fraction = 0;
      it.resume_clamped = 0;
    } else {
      decide(it, g.watch[size_t(w)]);
    }
  }
  next_items();
}

// Leaves at most four events in g.ap_evts, and none when the duration is unknown. For 2400
// seconds, a fraction of 0.9 and a countdown of 30 the times are 2145, 2160, 2355 and 2370.
void build_autoplay(double d) {
  g.n_ap = 0;
  if (!(d > 0) || !g.ap_configured) return;
  auto add = [](const char* name, double at, int dismiss, int play, int prepare) {
    g.ap_evts[g.n_ap++] = AutoplayEvent{name, at, dismiss, play, prepare};
  };
  double a = 0;
  // A fraction outside the open range 0 to 1 is ignored, and the fixed duration is tried instead.
  if (g.ap_pct && g.ap_pct_val > 0 && g.ap_pct_val < 1)
    a = g.ap_pct_val * d;
  else if (g.ap_fixed && d > g.ap_fixed_dur_s)
    a = d - g.ap_fixed_dur_s;
  if (a > 0 && a < d) {
    // The prepare event needs 15 seconds of lead: a proposal at 10 seconds is added without one.
    if (a - 15 > 0 && a - 15 < d) add("PrepareProposal", a - 15, 0, 0, 1);
    add("Proposal", a, 1, 0, 0);
  }
  // With no countdown the time equals the duration, fails the test below and yields no ending
  // events.
  double e = g.ap_countdown ? d - g.ap_countdown_s : d;
  if (e > 0 && e < d) {
    if (e - 15 > 0 && e - 15 < d) add("PrepareEnding", e - 15, 0, 0, 1);
    add("Ending", e, 0, g.ap_autoplay ? 1 : 0, 0);
  }
}

// Writes whatever was built last, so build_autoplay must have run for the item in question.
void json_autoplay_events(tpjson::Writer& w) {
  w.begin_array();
  for (int k = 0; k < g.n_ap; ++k) {
    const AutoplayEvent& e = g.ap_evts[k];
    w.begin_object();
    w.member("name", e.name);
    w.member("at_s", e.at_s);
    w.member("auto_dismiss", e.auto_dismiss);
    w.member("auto_play", e.auto_play);
    w.member("is_prepare", e.is_prepare);
    w.end_object();
  }
  w.end_array();
}

void json_next(tpjson::Writer& w, const Item& it) {
  w.begin_object();
  if (valid_item(it.next_index)) {
    const Item& n = g.items[size_t(it.next_index)];
    put_str(w, "item_id", n.id);
    put_str(w, "imdb_id", n.imdb_id);
    put_str(w, "title", n.title);
    put_int_or_null(w, "season", n.season);
    put_int_or_null(w, "episode", n.episode);
    w.member("playable", n.playable);
  } else {
    w.key("item_id").null();
  }
  w.end_object();
}

// Clearing first means that an invalid selection or a failed write leaves an empty text, not the
// detail of an earlier item.
void rebuild_detail() {
  g.detail.clear();
  if (!valid_item(g.sel)) return;
  tpjson::Writer w;
  const Item& it = g.items[size_t(g.sel)];
  w.begin_object();
  json_item_members(w, it);
  double d = base_duration(it);
  w.key("resume").begin_object();
  w.member("action", it.resume_action);
  w.member("action_name", it.resume_action == 1 ? "resume" : it.resume_action == 2 ? "finished" : "start");
  w.member("position_s", it.resume_position_s);
  w.member("fraction", it.progress_fraction);
  w.member("clamped", it.resume_clamped);
  w.member("remember_last_position", g.remember_last_position);
  w.member("remember_audio", g.remember_audio);
  w.key("base_duration_s");
  if (d == 0) w.null(); else w.real(d);
  // The bound is checked because g.watch can shrink without a new pass: tphrm_set_watch empties it
  // before it parses, and returns early on bad JSON.
  if (it.watch_index >= 0 && size_t(it.watch_index) < g.watch.size()) {
    const WatchEntry& we = g.watch[size_t(it.watch_index)];
    w.key("watch").begin_object();
    put_str(w, "source", we.source);
    put_str(w, "key", we.key);
    put_int_or_null(w, "updated_ms", we.updated_ms);
    put_real_or_null(w, "position_s", we.position_s);
    put_real_or_null(w, "fraction", we.fraction);
    w.end_object();
  }
  w.end_object();
  w.key("next");
  json_next(w, it);
  build_autoplay(d);
  w.key("autoplay").begin_object();
  w.member("configured", g.ap_configured);
  w.key("events");
  json_autoplay_events(w);
  w.end_object();
  w.end_object();
  if (w.ok()) g.detail = w.take();
}

}  // namespace tphrm

using namespace tphrm;

namespace {

// Checks g.sel anew on each call. The pointer goes into g.items and must not be kept across a
// change of that list.
const Item* selected() { return valid_item(g.sel) ? &g.items[size_t(g.sel)] : nullptr; }

// A negative index fails with code 5 and leaves the previous selection in place. g.sel is set
// before the rebuilds because rebuild_detail reads it.
int select_index(int i) {
  if (i < 0) return fail(5, "no such item");
  g.sel = i;
  ok();
  rebuild_detail();
  rebuild_result();
  return 0;
}

// Turns memory exhaustion into code 3, so that this exception does not leave through the C
// interface.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(3, "out of memory");
  }
}

}  // namespace

extern "C" {

int tphrm_select_item(const char* id) {
  if (!id) return fail(2, "null item id");
  return guarded([&] { return select_index(tphrm_item_index_of(id)); });
}

// Ignores ASCII case and takes the first item in list order, unlike the source key below, which
// must match exactly.
int tphrm_select_imdb(const char* imdb) {
  if (!imdb) return fail(2, "null imdb id");
  int found = -1;
  for (size_t i = 0; i < g.items.size() && found < 0; ++i)
    if (g.items[i].imdb_id && ci_eq(g.items[i].imdb_id.view(), imdb)) found = int(i);
  return guarded([&] { return select_index(found); });
}

int tphrm_select_source(const char* key) {
  if (!key) return fail(2, "null source key");
  int found = -1;
  for (size_t i = 0; i < g.items.size() && found < 0; ++i)
    for (const Source& s : g.items[i].sources)
      if (s.key && s.key.view() == key) {
        found = int(i);
        break;
      }
  return guarded([&] { return select_index(found); });
}

int tphrm_selected_index(void) { return g.sel; }

const char* tphrm_detail_json(void) {
  if (!selected()) {
    fail(5, "no item selected");
    return nullptr;
  }
  return doc_or_empty(g.detail);
}

int tphrm_detail_source_count(void) {
  const Item* it = selected();
  return it ? int(it->sources.size()) : 0;
}

// The text lives in a static buffer, so the next successful call replaces it. Failures set only
// the message and leave the error code as it was.
const char* tphrm_detail_source_json(int i) {
  static std::string buf;
  const Item* it = selected();
  if (!it) return set_message("no item selected"), nullptr;
  if (i < 0 || size_t(i) >= it->sources.size()) return set_message("source index out of range"), nullptr;
  try {
    tpjson::Writer w;
    json_source(w, it->sources[size_t(i)]);
    if (!w.ok()) return set_message("oom"), nullptr;
    buf = w.take();
    return buf.c_str();
  } catch (const std::bad_alloc&) {
    return set_message("oom"), nullptr;
  }
}

// An active source with either address beats an inactive one with a url; after that any url goes
// before any uri. The pointer belongs to the source record. Null without a message means that no
// source has an address.
const char* tphrm_detail_best_source_url(void) {
  const Item* it = selected();
  if (!it) return set_message("no item selected"), nullptr;
  for (const Source& s : it->sources)
    if (s.active != 0 && (s.url || s.uri)) return s.url ? s.url.c_str() : s.uri.c_str();
  for (const Source& s : it->sources)
    if (s.url) return s.url.c_str();
  for (const Source& s : it->sources)
    if (s.uri) return s.uri.c_str();
  return nullptr;
}

int tphrm_detail_resume_action(void) { const Item* it = selected(); return it ? it->resume_action : 0; }
double tphrm_detail_resume_position_s(void) { const Item* it = selected(); return it ? it->resume_position_s : 0.0; }
double tphrm_detail_progress_fraction(void) { const Item* it = selected(); return it ? it->progress_fraction : 0.0; }
int tphrm_detail_resume_clamped(void) { const Item* it = selected(); return it ? it->resume_clamped : 0; }

// Written afresh from the item, not cut from the cached detail. A missing next item gives an
// object with a null item_id, while an empty object signals failure.
const char* tphrm_detail_next_json(void) {
  static std::string buf;
  const Item* it = selected();
  if (!it) return set_message("no item selected"), "{}";
  try {
    tpjson::Writer w;
    json_next(w, *it);
    if (!w.ok()) return set_message("oom"), "{}";
    buf = w.take();
    return buf.c_str();
  } catch (const std::bad_alloc&) {
    return set_message("oom"), "{}";
  }
}

// Builds the events again, so changed autoplay settings show here at once, while the cached detail
// keeps the old events until it is rebuilt.
const char* tphrm_detail_autoplay_json(void) {
  static std::string buf;
  const Item* it = selected();
  if (!it) return set_message("no item selected"), "[]";
  try {
    build_autoplay(base_duration(*it));
    tpjson::Writer w;
    json_autoplay_events(w);
    if (!w.ok()) return set_message("oom"), "[]";
    buf = w.take();
    return buf.c_str();
  } catch (const std::bad_alloc&) {
    return set_message("oom"), "[]";
  }
}

int tphrm_detail_autoplay_configured(void) { return g.ap_configured; }

}  // extern "C"
