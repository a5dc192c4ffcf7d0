// Moving data stored under the earlier file ids (bookmarks, last-playback values,
// item properties, delays) to the current ids. Copies only: nothing that exists under
// a new key is replaced, and the old data stays where it is.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "tpjson.h"

namespace tpis {
namespace {

// Scope 1 containers keyed by file id. gather_keys reads their keys for planning and copy_slots
// copies their values, so a name added here joins both steps at once.
const char* const kIdContainers[] = {"LASTPLAYBACKFILEPOSITION", "LASTPLAYBACKFILENAME",
                                     "LASTPLAYBACKPLAYLISTFILENAME"};
constexpr const char* kDelayContainer = "delayContainer";
constexpr const char* kMarkerContainer = "tpis_migration";
constexpr const char* kMarkerKey = "legacy-v2";
constexpr int kPlanVersion = 1;
constexpr int kUuidTries = 8;

// ---- copying ---------------------------------------------------------------

value* value_copy(const value* v) {
  value* c = value_new(v->type);
  if (!c) return nullptr;
  c->i = v->i;
  c->d = v->d;
  c->b = v->b;
  // The text needs storage of its own, since both records stay in the map and each is freed by
  // itself. A null text stays null, and when the duplicate fails c->s is null, so freeing the bare
  // record is enough.
  if (v->s && !(c->s = tpis_strdup(v->s))) {
    std::free(c);
    return nullptr;
  }
  return c;
}

// Copies container[legacy] to container[fresh] when only the first exists: 1, 0, or -8.
int copy_value(int sc, const char* container, const char* legacy, const char* fresh) {
  om* c = scope_container(sc, container, 0);
  if (!c) return 0;
  const value* v = static_cast<const value*>(om_get(c, legacy));
  // A value already under fresh wins. With legacy equal to fresh the key is found here as well, so
  // nothing is copied onto itself.
  if (!v || om_has(c, fresh)) return 0;
  value* cp = value_copy(v);
  // om_put takes over cp when it succeeds; on failure the map is unchanged and the copy still
  // belongs to this function.
  if (!cp || om_put(c, fresh, cp) != 0) {
    value_free(cp);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  fire(sc, container, fresh, 1);
  return 1;
}

int copy_delay(const char* legacy, const char* fresh) { return copy_value(0, kDelayContainer, legacy, fresh); }

// Two bookmarks count as the same when kind, start and end agree; their keys are not compared.
// Copies get fresh keys, so this test is what keeps a second run from adding them again.
bool has_same_bookmark(const char* file, int32_t kind, int64_t start, int64_t end) {
  const sl* l = static_cast<const sl*>(om_get(&g.scopes[1].maps[M_BM_FILES], file));
  for (size_t i = 0; l && i < l->count; ++i) {
    const bm* b = static_cast<const bm*>(om_get(&g.scopes[1].maps[M_BOOKMARKS], l->items[i]));
    if (b && b->kind == kind && b->start_ms == start && b->end_ms == end) return true;
  }
  return false;
}

// A fresh bookmark key; one that is taken would replace another file's bookmark.
int new_bookmark_key(char id[64]) {
  for (int t = 0; t < kUuidTries; ++t) {
    int rc = tpis_new_uuid(id, 64);
    if (rc) return rc;
    if (!om_has(&g.scopes[1].maps[M_BOOKMARKS], id)) return 0;
  }
  return tpis_err(TPIS_ERR_BACKEND, "uuid maker keeps giving bookmark keys already in use");
}

int copy_bookmarks(const char* legacy, const char* fresh) {
  const sl* l = static_cast<const sl*>(om_get(&g.scopes[1].maps[M_BM_FILES], legacy));
  if (!l || std::strcmp(legacy, fresh) == 0) return 0;
  // The keys are copied out first, because each pass may insert a bookmark and fire the change
  // callback, and either may alter the list being walked.
  std::vector<std::string> keys;
  try {
    keys.assign(l->items, l->items + l->count);
  } catch (const std::bad_alloc&) {
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  int copied = 0;
  for (const std::string& key : keys) {
    const bm* b = static_cast<const bm*>(om_get(&g.scopes[1].maps[M_BOOKMARKS], key.c_str()));
    if (!b) continue;
    const int32_t kind = b->kind;
    const int64_t start = b->start_ms, end = b->end_ms;
    // Tested inside the loop, so repeats under the legacy id collapse too: two records of kind 0
    // from 1000 to 5000 give one copy, as the second finds the first.
    if (has_same_bookmark(fresh, kind, start, end)) continue;
    char id[64];
    int rc = new_bookmark_key(id);
    if (rc) return rc;
    bm* rec = static_cast<bm*>(std::calloc(1, sizeof(bm)));
    if (!rec || !(rec->file = tpis_strdup(fresh))) {
      std::free(rec);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    rec->kind = kind;
    rec->start_ms = start;
    rec->end_ms = end;
    rc = bm_insert(&g.scopes[1], id, rec);
    if (rc) return rc;
    fire(1, "BookmarkService", id, 1);
    ++copied;
  }
  return copied;
}

int copy_props(const char* legacy, const char* fresh) {
  om* items = &g.scopes[0].maps[M_ITEM_PROPS];
  om* from = static_cast<om*>(om_get(items, legacy));
  // Properties are copied as a whole set or not at all: once fresh has an entry, nothing is merged
  // into it. An empty legacy set is not copied either.
  if (!from || om_count(from) == 0 || om_has(items, fresh)) return 0;
  om* to = static_cast<om*>(std::malloc(sizeof(om)));
  if (!to) return tpis_err(TPIS_ERR_OOM, "out of memory");
  om_init(to, std::free);
  for (long i = 0; i < static_cast<long>(om_count(from)); ++i) {
    const om_entry* e = om_at(from, i);
    char* text = nullptr;
    if (e->value && !(text = tpis_strdup(static_cast<const char*>(e->value)))) {
      cont_free(to);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    if (om_put(to, e->key, text) != 0) {
      std::free(text);
      cont_free(to);
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
  }
  // The new map joins the store when it is complete, so running out of memory earlier leaves no
  // half-filled item behind.
  if (om_put(items, fresh, to) != 0) {
    cont_free(to);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  fire(0, "item_props", fresh, 1);
  return 1;
}

// Everything stored under the legacy id, copied to the new id. The count leaves out the
// delay; a negative result is the code of the step that failed (its message is set).
int copy_slots(const char* legacy, const char* fresh) {
  // Steps run in a fixed order and stop at the first failure, leaving earlier copies in place. Two
  // bookmarks, one container value and a property set give 2 + 1 + 1 = 4, with or without a delay.
  int total = 0;
  int n = copy_bookmarks(legacy, fresh);
  if (n < 0) return n;
  total += n;
  for (const char* c : kIdContainers) {
    n = copy_value(1, c, legacy, fresh);
    if (n < 0) return n;
    total += n;
  }
  n = copy_props(legacy, fresh);
  if (n < 0) return n;
  total += n;
  n = copy_delay(legacy, fresh);
  if (n < 0) return n;
  return total;
}

// ---- planning ---------------------------------------------------------------

// Per legacy key, its new keys without repeats, in byte order.
using key_map = std::map<std::string, std::set<std::string>>;

// One row of the plan. status points to a string literal, so entries can be copied and sorted
// without owning it; v2 is empty for an orphan.
struct migration_entry {
  std::string legacy;
  std::vector<std::string> v2;
  const char* status;
};

void add_keys(om* m, std::set<std::string>* out) {
  for (long i = 0; i < static_cast<long>(om_count(m)); ++i) out->emplace(om_at(m, i)->key);
}

// Collects the keys the store really uses. File ids and delay keys stay in separate sets because
// they are matched differently: ids against legacy_id values, delays against item names.
void gather_keys(std::set<std::string>* ids, std::set<std::string>* delays) {
  add_keys(&g.scopes[1].maps[M_BM_FILES], ids);
  for (const char* c : kIdContainers)
    if (om* m = scope_container(1, c, 0)) add_keys(m, ids);
  add_keys(&g.scopes[0].maps[M_ITEM_PROPS], ids);
  if (om* m = scope_container(0, kDelayContainer, 0)) add_keys(m, delays);
}

void add_items_array(const tpjson::Value& listing, std::vector<tpjson::Value>* out) {
  if (listing.is_arr()) {
    out->push_back(listing);
  } else if (listing.is_obj()) {
    tpjson::Value items = listing.get("items");
    if (items.is_arr()) out->push_back(items);
  }
}

// The items arrays of the document; false when an object names neither shape.
bool listing_items(const tpjson::Value& root, std::vector<tpjson::Value>* out) {
  // An array at the root is taken as the listings themselves. In an object a listings array comes
  // before items, which is looked at when listings is missing or not an array.
  tpjson::Value listings = root;
  if (root.is_obj()) {
    listings = root.get("listings");
    if (!listings.is_arr()) {
      tpjson::Value items = root.get("items");
      if (!items) return false;
      // An items member of another type is accepted as an empty listing, so every key in use then
      // ends up an orphan.
      if (items.is_arr()) out->push_back(items);
      return true;
    }
  }
  for (tpjson::Value l : listings.elements()) add_items_array(l, out);
  return true;
}

// present tells a missing or non-string member, where it is false, from an empty string, where it
// is true and the view is empty.
std::string_view str_member(const tpjson::Value& obj, std::string_view key, bool* present) {
  tpjson::Value v = obj.get(key);
  *present = v.is_str();
  return *present ? v.get_str() : std::string_view();
}

// An empty id or delay key names nothing (a local file listed without a size has the
// empty legacy id): planning it would only give an entry the apply refuses.
void collect_item(const tpjson::Value& item, key_map* ids, key_map* delays) {
  if (!item.is_obj() || item.size() == 0) return;
  bool has_name, has_id, has_legacy, has_delay;
  std::string_view name = str_member(item, "name", &has_name);
  if (!has_name) return;
  std::string_view id = str_member(item, "id", &has_id);
  std::string_view legacy = str_member(item, "legacy_id", &has_legacy);
  std::string_view delay = str_member(item, "delay_v2", &has_delay);
  // An item with name a.mkv, legacy_id L1, id N1 and delay_v2 D1 gives ids[L1] = {N1} and
  // delays[a.mkv] = {D1}. A second item with L1 and N2 makes the set {N1, N2}, which is ambiguous
  // if L1 is in use; a repeat of N1 changes nothing.
  if (has_id && has_legacy && !id.empty() && !legacy.empty()) (*ids)[std::string(legacy)].emplace(id);
  if (has_delay && !delay.empty() && !name.empty()) (*delays)[std::string(name)].emplace(delay);
}

void build_entries(const std::set<std::string>& in_use, const key_map& map, std::vector<migration_entry>* out) {
  for (const auto& [legacy, v2] : map) {
    // Use is tested first, so an unused key is skipped however many new keys it has. With A, B and
    // C in use and a map of A to {x}, B to {y, z} and D to {w}: A is unique, B ambiguous, D
    // skipped, and C becomes an orphan in the next loop.
    const char* status = !in_use.count(legacy) ? "skipped" : (v2.size() == 1 ? "unique" : "ambiguous");
    out->push_back(migration_entry{legacy, std::vector<std::string>(v2.begin(), v2.end()), status});
  }
  for (const std::string& k : in_use)
    if (!map.count(k)) out->push_back(migration_entry{k, {}, "orphan"});
  // Orphans were appended after the mapped keys; sorting merges them. No legacy key occurs twice,
  // so the same input gives the same order on every run.
  std::sort(out->begin(), out->end(),
            [](const migration_entry& a, const migration_entry& b) { return a.legacy < b.legacy; });
}

void add_counters(tpjson::Writer& w, const char* prefix, const std::vector<migration_entry>& es) {
  int64_t unique = 0, ambiguous = 0, orphan = 0, skipped = 0;
  for (const migration_entry& e : es) {
    std::string_view s = e.status;
    unique += s == "unique";
    ambiguous += s == "ambiguous";
    orphan += s == "orphan";
    skipped += s == "skipped";
  }
  std::string p(prefix);
  w.member(p + "_total", int64_t(es.size()));
  w.member(p + "_unique", unique);
  w.member(p + "_ambiguous", ambiguous);
  w.member(p + "_orphan", orphan);
  w.member(p + "_skipped", skipped);
}

void add_entries_json(tpjson::Writer& w, const char* key, const std::vector<migration_entry>& es) {
  w.key(key).begin_array();
  for (const migration_entry& e : es) {
    w.begin_object();
    w.member("legacy", e.legacy);
    w.key("v2").begin_array();
    for (const std::string& v : e.v2) w.string(v);
    w.end_array();
    w.member("status", e.status);
    w.end_object();
  }
  w.end_array();
}

// ---- applying -----------------------------------------------------------------

enum EntryVerdict { E_BAD, E_PASS, E_COPY };

// A key the store could hold: not empty, no NUL (it would cut the key), within the name limit.
bool usable_key(const tpjson::Value& v) {
  if (!v.is_str()) return false;
  std::string_view s = v.get_str();
  return !s.empty() && s.size() <= kNameMax && s.find('\0') == std::string_view::npos;
}

EntryVerdict plan_entry(const tpjson::Value& e, std::string* legacy, std::string* fresh) {
  if (!e.is_obj()) return E_BAD;
  tpjson::Value l = e.get("legacy");
  tpjson::Value v2 = e.get("v2");
  if (!usable_key(l) || !v2.is_arr()) return E_BAD;
  // Every new key is checked before the status is looked at, so a malformed key fails the plan
  // even in an entry that would be passed over.
  for (tpjson::Value v : v2.elements())
    if (!usable_key(v)) return E_BAD;
  tpjson::Value status = e.get("status");
  // An entry with no status, or one that is not a string, is still copied when it has exactly one
  // new key.
  if (status.is_str() && status.get_str() != "unique") return E_PASS;
  if (v2.size() != 1) return E_PASS;
  legacy->assign(l.get_str());
  fresh->assign(v2.at(0).get_str());
  return E_COPY;
}

// Applies one array of the plan; adds to *total, 0 or the failure's code.
int apply_part(const tpjson::Value& root, const char* name, bool ids, int* total) {
  tpjson::Value arr = root.get(name);
  if (!arr) return 0;
  if (!arr.is_arr()) return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json: \"%s\" is not an array", name);
  std::string legacy, fresh;
  for (tpjson::Value e : arr.elements()) {
    EntryVerdict v;
    try {
      v = plan_entry(e, &legacy, &fresh);
    } catch (const std::bad_alloc&) {
      return tpis_err(TPIS_ERR_OOM, "out of memory");
    }
    // Entries are checked as they are reached, so a bad third entry leaves the copies of the first
    // two stored. Applying again does not repeat them, since existing targets are kept.
    if (v == E_BAD) return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json: bad entry in \"%s\"", name);
    if (v == E_PASS) continue;
    int n = ids ? copy_slots(legacy.c_str(), fresh.c_str()) : copy_delay(legacy.c_str(), fresh.c_str());
    if (n < 0) return n;
    *total += n;
  }
  return 0;
}

bool marker_set() {
  om* c = scope_container(0, kMarkerContainer, 0);
  const value* v = c ? static_cast<const value*>(om_get(c, kMarkerKey)) : nullptr;
  return v && v->type == T_I64 && v->i > 0;
}

}  // namespace
}  // namespace tpis

using namespace tpis;

extern "C" {

// Builds the plan without copying anything: stored keys are gathered, old-to-new pairs are read
// from the listings, and the two are matched into entries for file ids and for delays. Returns the
// plan as JSON text, or null with the error set.
const char* tpis_migration_plan(const char* listings_json) {
  tpis_init_once();
  tpis_clear_err();
  if (!listings_json) {
    tpis_err(TPIS_ERR_INVALID_ARG, "listings_json is NULL");
    return nullptr;
  }
  std::vector<migration_entry> id_entries, delay_entries;
  try {
    tpjson::Document doc;
    if (!doc.parse(listings_json, std::strlen(listings_json), tpjson::MODE_STRICT)) {
      tpis_err(TPIS_ERR_INVALID_ARG, "listings_json is not JSON");
      return nullptr;
    }
    tpjson::Value root = doc.root();
    if (!root.is_ctn()) {
      tpis_err(TPIS_ERR_INVALID_ARG, "listings_json must be an object or an array");
      return nullptr;
    }
    std::set<std::string> id_keys, delay_keys;
    gather_keys(&id_keys, &delay_keys);
    std::vector<tpjson::Value> arrays;
    if (!listing_items(root, &arrays)) {
      tpis_err(TPIS_ERR_INVALID_ARG,
               "listings_json: expected an array of listings, a listings array, or an items array");
      return nullptr;
    }
    key_map id_map, delay_map;
    for (const tpjson::Value& a : arrays)
      for (tpjson::Value item : a.elements()) collect_item(item, &id_map, &delay_map);
    build_entries(id_keys, id_map, &id_entries);
    build_entries(delay_keys, delay_map, &delay_entries);
  } catch (const std::bad_alloc&) {
    tpis_err(TPIS_ERR_OOM, "out of memory while planning");
    return nullptr;
  }
  try {
    tpjson::Writer w(tpjson::Utf8::Refuse);
    w.begin_object();
    w.member("version", kPlanVersion);
    w.key("counters").begin_object();
    add_counters(w, "id", id_entries);
    add_counters(w, "delay", delay_entries);
    w.end_object();
    add_entries_json(w, "items", id_entries);
    add_entries_json(w, "delay", delay_entries);
    w.end_object();
    if (!w.ok()) {
      tpis_err(TPIS_ERR_SERIALIZE, "plan could not be written: %.200s", w.error().c_str());
      return nullptr;
    }
    char* text = tpis_strndup(w.str().data(), w.str().size());
    if (!text) throw std::bad_alloc();
    return tpis_ret(text);
  } catch (const std::bad_alloc&) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
}

int tpis_migration_apply(const char* plan_json) {
  tpis_init_once();
  tpis_clear_err();
  if (!g.armed) return tpis_err(TPIS_ERR_NOT_ARMED, "tpis_migration_apply needs tpis_arm_destructive(1) (D21/D27)");
  if (!plan_json) return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json is NULL");
  int total = 0;
  try {
    tpjson::Document doc;
    if (!doc.parse(plan_json, std::strlen(plan_json), tpjson::MODE_STRICT))
      return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json is not JSON");
    tpjson::Value root = doc.root();
    if (!root.is_obj()) return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json: not an object");
    tpjson::Value version = root.get("version");
    if (!version.is_int()) return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json: missing \"version\"");
    // Compared in the number's own signedness, so a large unsigned or a negative version is not
    // converted into a match.
    if (version.is_uint() ? version.get_uint() != uint64_t(kPlanVersion) : version.get_sint() != kPlanVersion) {
      if (version.is_uint())
        return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json: unsupported version %" PRIu64 " (want %d)",
                        version.get_uint(), kPlanVersion);
      return tpis_err(TPIS_ERR_INVALID_ARG, "plan_json: unsupported version %lld (want %d)",
                      static_cast<long long>(version.get_sint()), kPlanVersion);
    }
    // Ids go first. If both parts target the same new delay key, the value copied by the first
    // stays, as copy_value does not overwrite.
    if (int rc = apply_part(root, "items", true, &total)) return rc;
    if (int rc = apply_part(root, "delay", false, &total)) return rc;
  } catch (const std::bad_alloc&) {
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  // Reached when both parts succeeded, so a failed apply writes no marker. A marker already set is
  // left as it is.
  if (!marker_set()) {
    int rc = tpis_set_i64(0, kMarkerContainer, kMarkerKey, 1);
    if (rc == TPIS_ERR_OOM) return tpis_err(rc, "out of memory writing the migration marker");
    if (rc) return rc;
  }
  return total;
}

// Copies one pair straight away, with the same steps as an id entry of a plan. It needs no arming
// and does not touch the marker.
int tpis_migration_resolve_on_open(const char* legacy_key, const char* v2_key) {
  tpis_init_once();
  tpis_clear_err();
  int rc = tpis_check_name(legacy_key, "legacy_key");
  if (rc) return rc;
  rc = tpis_check_name(v2_key, "v2_key");
  if (rc) return rc;
  // The keys may be texts of the store itself; the change callback may replace those.
  std::string legacy, fresh;
  try {
    legacy = legacy_key;
    fresh = v2_key;
  } catch (const std::bad_alloc&) {
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  return copy_slots(legacy.c_str(), fresh.c_str());
}

// Gives the marker's number, or 0 when it cannot be read as an integer.
int tpis_migration_version(void) {
  tpis_init_once();
  int64_t v = 0;
  if (tpis_get_i64(0, kMarkerContainer, kMarkerKey, &v) != 0) return 0;
  return static_cast<int32_t>(v);
}

}  // extern "C"
