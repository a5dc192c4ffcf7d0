// Template model: schema-driven parse of one template into arena objects, and item verdicts.
#include <cstring>

#include "internal.h"
#include "tpjson.h"

namespace tptpl {

namespace {

// Levels count from 0 at the root group, so an object at level 256 is still filled, while one at
// level 257 stays linked but empty.
constexpr int kMaxLevel = 256;
constexpr uint32_t kIndexFrom = 16;  // objects with more properties get a hash index

// Decides how populate stores a member: as text in the property array, as a child object, as a
// list of objects, or as a flat dictionary whose names match by exact case.
enum Kind { K_SCALAR, K_OBJECT, K_LIST, K_DICT };
// One known member of a schema. For objects and lists, target is the schema given to the new
// child. The slot indexes Obj::lists for K_LIST and Obj::child for K_OBJECT and K_DICT. Scalar
// rows use neither.
struct Row {
  const char* name;
  Kind kind;
  int target;
  int slot;
};

constexpr Row kGroup[] = {
    {"Key", K_SCALAR, 0, 0},         {"DisplayName", K_SCALAR, 0, 0},      {"Type", K_SCALAR, 0, 0},
    {"UseGrid", K_SCALAR, 0, 0},     {"Settings", K_LIST, S_SETTING, L_SETTINGS},
    {"Extension", K_OBJECT, S_EXT, C_EXT}, {"RuntimeSettings", K_DICT, S_DICT, C_RS},
    {"RuntimeFlags", K_DICT, S_DICT, C_RF},
};
constexpr Row kSetting[] = {
    {"DefaultValue", K_SCALAR, 0, 0}, {"Key", K_SCALAR, 0, 0}, {"DisplayName", K_SCALAR, 0, 0},
    {"Items", K_LIST, S_ITEM, L_ITEMS}, {"Extension", K_OBJECT, S_EXT, C_EXT},
};
// Values elements reuse the item schema, and Group leads back to the group schema, so both can
// nest until the level limit stops them.
constexpr Row kItem[] = {
    {"Key", K_SCALAR, 0, 0},
    {"DisplayName", K_SCALAR, 0, 0},
    {"Type", K_SCALAR, 0, 0},
    {"DefaultValue", K_SCALAR, 0, 0},
    {"AdvanceMenu", K_OBJECT, S_AM, C_AM},
    {"Extension", K_OBJECT, S_EXT, C_EXT},
    {"Group", K_OBJECT, S_GROUP, C_GROUP},
    {"Values", K_LIST, S_ITEM, L_VALUES},
    {"PlaceHolder", K_OBJECT, S_TRANS, C_PLACEHOLDER},
    {"SubtitleText", K_OBJECT, S_TRANS, C_SUBTITLE},
    {"RuntimeSettings", K_DICT, S_DICT, C_RS},
};
// Platform blocks have the S_NONE schema, which has no rows of its own, so their scalar members
// are kept under whatever names the template uses. ext_plat searches these rows too.
constexpr Row kExt[] = {
    {"Common", K_OBJECT, S_NONE, C_COMMON}, {"iOS", K_OBJECT, S_NONE, C_IOS},
    {"tvOS", K_OBJECT, S_NONE, C_TVOS},     {"UWP", K_OBJECT, S_NONE, C_UWP},
    {"Droid", K_OBJECT, S_NONE, C_DROID},   {"SkiaMacOS", K_OBJECT, S_NONE, C_SKIA},
};
constexpr Row kAm[] = {{"Extension", K_OBJECT, S_EXT, C_EXT}};
constexpr Row kTrans[] = {{"Key", K_SCALAR, 0, 0}, {"DisplayName", K_SCALAR, 0, 0}};

struct Table {
  const Row* rows;
  size_t n;
};
// Indexed directly by the schema number, so the order must follow the S_ constants. An entry with
// no rows makes schema_row report each member as unknown.
constexpr Table kTables[8] = {
    {kGroup, std::size(kGroup)}, {kSetting, std::size(kSetting)}, {kItem, std::size(kItem)},
    {kExt, std::size(kExt)},     {nullptr, 0},                    {kAm, std::size(kAm)},
    {kTrans, std::size(kTrans)}, {nullptr, 0},
};

const Row* schema_row(int schema, std::string_view name) {
  const Table& t = kTables[schema];
  for (size_t i = 0; i < t.n; ++i) {
    if (ascii_ieq(name, t.rows[i].name)) return &t.rows[i];
  }
  return nullptr;
}

inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// FNV-1a over the name bytes. The exact flag must agree with name_eq: names that compare equal
// have to hash equal, so "Icon" and "ICON" share a hash in every schema except S_DICT.
uint64_t name_hash(std::string_view s, bool exact) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= exact ? c : fold(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool name_eq(const Obj* o, const Prop& p, std::string_view name) {
  std::string_view pn(p.name, p.name_len);
  return o->schema == S_DICT ? pn == name : ascii_ieq(pn, name);
}

// Returns the property position or -1. An index cell holds position + 1, so 0 marks a free cell
// and ends the probe. The probe terminates because set_scalar keeps the index at most half full.
// Objects without an index are scanned in order.
int find_prop(const Obj* o, std::string_view name) {
  if (o->index) {
    uint32_t mask = o->index_cap - 1;
    for (uint32_t at = uint32_t(name_hash(name, o->schema == S_DICT)) & mask; o->index[at]; at = (at + 1) & mask) {
      const Prop& p = o->props[o->index[at] - 1];
      if (name_eq(o, p, name)) return int(o->index[at] - 1);
    }
    return -1;
  }
  for (uint32_t i = 0; i < o->count; ++i) {
    if (name_eq(o, o->props[i], name)) return int(i);
  }
  return -1;
}

// Builds the object tree in the arena. The oom flag is sticky: once an allocation fails, the
// populate methods stop early and model_parse discards the partial tree.
struct Parser {
  Arena& arena;
  Warnings& w;
  bool oom = false;

  // Sets only the schema. Counts, pointers and slots are read later without being assigned, so
  // this relies on the arena handing out zeroed memory.
  Obj* new_obj(int schema) {
    Obj* o = static_cast<Obj*>(arena.alloc(sizeof(Obj)));
    if (!o) {
      oom = true;
      return nullptr;
    }
    o->schema = schema;
    return o;
  }

  // Builds a new index over all properties. The capacity stays a power of two because probing
  // masks with capacity - 1, and it is at least four times the count: 16 properties get 64 cells,
  // 33 get 256. Free cells are recognised by 0, so the fresh block must be zeroed.
  void reindex(Obj* o) {
    uint32_t cap = 64;
    while (cap < o->count * 4) cap *= 2;
    uint32_t* idx = static_cast<uint32_t*>(arena.alloc(size_t(cap) * sizeof(uint32_t)));
    if (!idx) {
      oom = true;
      return;
    }
    for (uint32_t i = 0; i < o->count; ++i) {
      uint32_t at = uint32_t(name_hash(std::string_view(o->props[i].name, o->props[i].name_len),
                                       o->schema == S_DICT)) & (cap - 1);
      while (idx[at]) at = (at + 1) & (cap - 1);
      idx[at] = i + 1;
    }
    // The index is attached only once it is complete, so a failed allocation leaves the previous
    // one in place.
    o->index = idx;
    o->index_cap = cap;
  }

  // Adds or replaces one property. Name and value are copied into the arena because the callers'
  // views may point into the JSON document, which is gone once model_parse returns. An absent
  // value is stored as a null pointer.
  void set_scalar(Obj* o, std::string_view name, SV val) {
    if (oom) return;
    const char* v = nullptr;
    if (val.present()) {
      v = arena.copy(val.p, val.n);
      if (!v) {
        oom = true;
        return;
      }
    }
    // For a repeated name the last value wins, while the property keeps its first position and
    // spelling. The index needs no update in that case.
    int at = find_prop(o, name);
    if (at >= 0) {
      o->props[at].val = v;
      o->props[at].len = val.n;
      return;
    }
    // Capacity runs 8, 16, 32 and so on. The outgrown array is not freed here; it stays in the
    // arena.
    if (o->count == o->cap) {
      uint32_t cap = o->cap ? o->cap * 2 : 8;
      Prop* np = static_cast<Prop*>(arena.alloc(size_t(cap) * sizeof(Prop)));
      if (!np) {
        oom = true;
        return;
      }
      if (o->count) std::memcpy(np, o->props, size_t(o->count) * sizeof(Prop));
      o->props = np;
      o->cap = cap;
    }
    char* n = arena.copy(name.data(), name.size());
    if (!n) {
      oom = true;
      return;
    }
    o->props[o->count] = Prop{n, name.size(), v, val.n};
    ++o->count;
    // The index first appears with the 16th property, at 64 cells. Properties 17 to 32 are
    // inserted singly below, and the 33rd triggers a rebuild because 33 * 2 exceeds 64.
    if (o->count >= kIndexFrom && (!o->index || o->count * 2 > o->index_cap)) {
      reindex(o);
    } else if (o->index) {
      uint32_t mask = o->index_cap - 1;
      uint32_t at2 = uint32_t(name_hash(name, o->schema == S_DICT)) & mask;
      while (o->index[at2]) at2 = (at2 + 1) & mask;
      // The count was already incremented, so it equals the new property's position + 1, the form
      // find_prop expects.
      o->index[at2] = o->count;
    }
  }

  // Appends an element, which may be null to keep a place in the list. Returns false only when the
  // larger array can't be allocated.
  bool list_push(List* l, Obj* el) {
    if (l->count == l->cap) {
      uint32_t cap = l->cap ? l->cap * 2 : 8;
      Obj** ne = static_cast<Obj**>(arena.alloc(size_t(cap) * sizeof(Obj*)));
      if (!ne) {
        oom = true;
        return false;
      }
      if (l->count) std::memcpy(ne, l->el, size_t(l->count) * sizeof(Obj*));
      l->el = ne;
      l->cap = cap;
    }
    l->el[l->count++] = el;
    return true;
  }

  static bool is_empty_str(const tpjson::Value& v) { return v.is_str() && v.get_str().empty(); }

  // Stores members without a schema lookup, so names that are special elsewhere are plain entries
  // here. A nested object or array is skipped with a warning and leaves an earlier value of the
  // same name untouched.
  void populate_dict(Obj* d, const tpjson::Value& v) {
    for (tpjson::Member m : v.members()) {
      if (oom) return;
      if (m.value.is_ctn()) {
        // The precision argument of %.*s is an int, so the key length is clamped before the
        // conversion.
        int n = m.key.size() > 0x7fffffff ? 0x7fffffff : int(m.key.size());
        w.add("%s: RuntimeSettings/RuntimeFlags value '%.*s' is an object/array (legacy throws) — ignored",
              "template", n, m.key.data());
        continue;
      }
      set_scalar(d, m.key, scalar_of(m.value));
    }
  }

  // Returns a view into the document or a literal without allocating; the caller must copy it.
  // JSON null and types not handled here come back absent.
  static SV scalar_of(const tpjson::Value& v) {
    switch (v.type()) {
      case tpjson::Type::String:
      case tpjson::Type::Raw: {
        std::string_view s = v.get_str();
        // An empty string may have a null data pointer. Substituting "" keeps it present with
        // length 0 instead of turning it into an absent value.
        return SV{s.data() ? s.data() : "", s.size()};
      }
      case tpjson::Type::Bool:
        return v.get_bool() ? sv_of("true") : sv_of("false");
      default:
        return SV{};
    }
  }

  // Numbers that were not kept as source text (the reader may hand NaN or Infinity as reals).
  SV number_text(const tpjson::Value& v) {
    tpjson::Writer wr(tpjson::Utf8::Pass, tpjson::WRITE_ALLOW_INF_NAN);
    wr.value(v);
    const std::string& s = wr.str();
    // The writer's buffer dies on return, so the text has to move into the arena first.
    char* p = arena.copy(s.data(), s.size());
    if (!p) {
      oom = true;
      return SV{};
    }
    return SV{p, s.size()};
  }

  SV scalar(const tpjson::Value& v) {
    if (v.is_num()) return number_text(v);
    return scalar_of(v);
  }

  // Bounded by the level limit, so the recursion depth never exceeds kMaxLevel + 1.
  void populate(Obj* o, const tpjson::Value& v, int level) {
    if (oom) return;
    if (level > kMaxLevel) {
      w.add("%s: nesting deeper than %d levels truncated (legacy Newtonsoft MaxDepth is 64)", "template", kMaxLevel);
      return;
    }
    if (!v.is_obj() || v.size() == 0) return;
    for (tpjson::Member m : v.members()) {
      if (oom) return;
      // Names starting with '$' are dropped before the schema lookup in every object handled here.
      // At most 40 bytes of the name go into the warning.
      if (!m.key.empty() && m.key[0] == '$') {
        int n = m.key.size() > 40 ? 40 : int(m.key.size());
        w.add("%s: Newtonsoft metadata property '%.*s' ignored", "template", n, m.key.data());
        continue;
      }
      const Row* r = schema_row(o->schema, m.key);
      const tpjson::Value& val = m.value;
      if (!r) {
        // Unknown scalars survive only in the open schemas; this is how FeatureFlag under
        // Extension or MinVersion under a platform block gets stored. Unknown members of groups,
        // settings and items are dropped silently, as are unknown containers anywhere.
        if ((o->schema == S_EXT || o->schema == S_NONE || o->schema == S_AM || o->schema == S_DICT) && !val.is_ctn()) {
          set_scalar(o, m.key, scalar(val));
        }
        continue;
      }
      switch (r->kind) {
        case K_SCALAR:
          if (val.is_ctn()) {
            w.add("%s: '%s' is an object/array (legacy throws) — treated as null", "template", r->name);
            // Storing an absent value also clears what an earlier duplicate had set.
            set_scalar(o, r->name, SV{});
          } else {
            set_scalar(o, r->name, scalar(val));
          }
          break;
        case K_LIST: {
          List* l = &o->lists[r->slot];
          if (val.is_null() || is_empty_str(val)) {
            *l = List{};
          } else if (val.is_arr()) {
            // A repeated array member appends to the list already present, so two arrays of one
            // element each give two elements. A null or empty string in between resets the list
            // and marks it not present.
            if (!l->present) *l = List{};
            l->present = 1;
            for (tpjson::Value el : val.elements()) {
              if (oom) return;
              if (el.is_null() || is_empty_str(el)) {
                // Null elements keep their place, so positions still match the source array.
                list_push(l, nullptr);
              } else if (el.is_obj()) {
                Obj* child = new_obj(r->target);
                if (!child || !list_push(l, child)) return;
                populate(child, el, level + 1);
              } else {
                // The longest result is a space, two quotes, 32 bytes of text and the terminator,
                // 36 bytes in all, so it fits.
                char detail[40] = "";
                if (el.is_str()) {
                  std::string_view s = el.get_str();
                  int n = s.size() > 32 ? 32 : int(s.size());
                  snprintf(detail, sizeof detail, " \"%.*s\"", n, s.data());
                }
                w.add("%s: '%s' element%s is not an object (legacy throws) — kept as null", "template", r->name, detail);
                list_push(l, nullptr);
              }
            }
          } else {
            w.add("%s: '%s' is not an array (legacy throws) — treated as null", "template", r->name);
            *l = List{};
          }
          break;
        }
        case K_OBJECT:
        case K_DICT: {
          Obj*& slot = o->child[r->slot];
          if (val.is_null() || is_empty_str(val)) {
            slot = nullptr;
          } else if (val.is_obj()) {
            // A repeated object member is merged into the existing child. A null, an empty string
            // or a wrong type detaches the child instead.
            if (!slot) slot = new_obj(r->kind == K_DICT ? S_DICT : r->target);
            if (!slot) return;
            if (r->kind == K_DICT) {
              populate_dict(slot, val);
            } else {
              populate(slot, val, level + 1);
            }
          } else {
            w.add("%s: '%s' is not an object (legacy throws) — treated as null", "template", r->name);
            slot = nullptr;
          }
          break;
        }
      }
    }
  }
};

}  // namespace

// Accepts a null object, so lookups can be chained without checks. A missing property and one
// stored as null look the same to the caller.
SV obj_get(const Obj* o, std::string_view name) {
  if (!o) return SV{};
  int at = find_prop(o, name);
  if (at < 0) return SV{};
  const Prop& p = o->props[at];
  return p.val ? SV{p.val, p.len} : SV{};
}

// Maps platform numbers 0 to 4 to child slots; other numbers fall back to UWP. The order must
// match the names in plat_name.
int plat_slot(int platform) {
  static constexpr int slots[5] = {C_UWP, C_IOS, C_TVOS, C_DROID, C_SKIA};
  return platform >= 0 && platform < 5 ? slots[platform] : C_UWP;
}

const char* plat_name(int platform) {
  static constexpr const char* names[5] = {"UWP", "iOS", "tvOS", "Droid", "SkiaMacOS"};
  return platform >= 0 && platform < 5 ? names[platform] : "UWP";
}

Obj* ext_plat(const Obj* ext, std::string_view platform) {
  if (!ext) return nullptr;
  for (const Row& r : kExt) {
    if (ascii_ieq(platform, r.name)) return ext->child[r.slot];
  }
  return nullptr;
}

// Returns the root group, or null with *reason set. The tree points only into the arena, not into
// text or the local document, so it lives as long as the arena does.
Obj* model_parse(Arena& arena, const char* text, size_t len, Warnings& w, const char** reason) {
  size_t i = 0;
  while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == len) {
    *reason = "empty";
    return nullptr;
  }
  tpjson::Document doc;
  if (!doc.parse(text, len, tpjson::MODE_TEMPLATE)) {
    const char* msg = doc.error_msg();
    w.add("invalid JSON at byte %zu: %s", doc.error_pos(), msg && *msg ? msg : "?");
    *reason = "invalid JSON";
    return nullptr;
  }
  size_t end = doc.end_pos();
  // Trailing whitespace and NUL bytes are accepted. Anything else gives one warning, and the
  // parsed value is still used.
  for (size_t k = end; k < len; ++k) {
    char c = text[k];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0') {
      w.add("trailing data after the JSON value at byte %zu ignored (legacy throws)", end);
      break;
    }
  }
  tpjson::Value root = doc.root();
  if (root.is_null()) {
    *reason = "null";
    return nullptr;
  }
  if (!root.is_obj()) {
    *reason = "root is not an object";
    return nullptr;
  }
  Parser p{arena, w};
  Obj* o = p.new_obj(S_GROUP);
  if (o) p.populate(o, root, 0);
  // Running out of memory partway leaves a truncated tree, so it is reported as a failure and not
  // returned.
  if (p.oom || !o) {
    *reason = "out of memory";
    return nullptr;
  }
  return o;
}

// ---- verdicts ----------------------------------------------------------------------

bool flag_has_runtime(const Ctx& ctx, SV f) {
  if (f.absent() || f.n == 0 || ctx.runtime.size() == 0) return false;
  std::string_view s = f.view();
  size_t colon = s.find(':');
  // Exactly one colon is required, and not in first place: "a:b" looks up name a and compares its
  // value with b, while "ab", ":b" and "a:b:c" never match.
  if (colon == std::string_view::npos || colon == 0 || s.find(':', colon + 1) != std::string_view::npos) return false;
  int at = ctx.runtime.find(s.substr(0, colon));
  return at >= 0 && ctx.runtime.vals[at] == s.substr(colon + 1);
}

static const SV kTrue = {"True", 4};
static const SV kFalse = {"False", 5};

// Leaves the verdict alone when the app version is missing or can't be parsed, and ignores a bound
// that is empty or can't be parsed. Both bounds are inclusive.
static void maxmin_capping(const Obj* p, const Ctx& ctx, SV* v) {
  if (!ctx.app_version || ctx.app_version->empty()) return;
  Version app;
  if (!ver_parse(ctx.app_version->data(), ctx.app_version->size(), &app)) return;
  Version b;
  SV mn = obj_get(p, "MinVersion");
  if (mn.present() && mn.n && ver_parse(mn.p, mn.n, &b)) *v = ver_cmp(app, b) >= 0 ? kTrue : kFalse;
  SV mx = obj_get(p, "MaxVersion");
  if (mx.present() && mx.n && ver_parse(mx.p, mx.n, &b)) *v = ver_cmp(app, b) <= 0 ? kTrue : kFalse;
}

// Can only turn the verdict to False. A property that is present fails the check when the context
// has no device or edition to compare with.
static void uwp_plat_checks(const Obj* p, const Ctx& ctx, SV* v) {
  SV plat = obj_get(p, "Plat");
  if (plat.present() && !(ctx.device && plat.view() == *ctx.device)) *v = kFalse;
  SV ed = obj_get(p, "PlatEdition");
  if (ed.present() && !(ctx.edition && ed.view() == *ctx.edition)) *v = kFalse;
}

// Works in layers: the iOS Enabled value is the starting point on every platform, then the current
// platform's block adjusts it, and a feature flag may replace the outcome. The result stays absent
// if no layer sets it.
SV item_verdict(const Obj* item, const Ctx& ctx) {
  const Obj* e = obj_child(item, C_EXT);
  SV v = obj_get(obj_child(e, C_IOS), "Enabled");
  switch (ctx.platform) {
    case 2:
    case 3:
    case 4: {
      const Obj* p = obj_child(e, plat_slot(ctx.platform));
      // Only an explicit False counts here. A True in this block doesn't lift a False inherited
      // from iOS, unlike in the UWP branch below, where either value replaces it.
      if (obj_get(p, "Enabled").is("False")) v = kFalse;
      maxmin_capping(p, ctx, &v);
      break;
    }
    case 1:
      maxmin_capping(obj_child(e, C_IOS), ctx, &v);
      break;
    default: {
      const Obj* p = obj_child(e, C_UWP);
      SV en = obj_get(p, "Enabled");
      if (en.is("False")) {
        v = kFalse;
      } else if (en.is("True")) {
        v = kTrue;
        uwp_plat_checks(p, ctx, &v);
      }
      maxmin_capping(p, ctx, &v);
      // The version check may have set True over a False from the first platform check, so the
      // platform and edition are tested again.
      if (v.is("True")) uwp_plat_checks(p, ctx, &v);
      break;
    }
  }
  SV f = obj_get(e, "FeatureFlag");
  // A non-empty flag overrides everything above. The runtime set is applied last and wins when it
  // has entries: a flag found in the global set but not matched at runtime ends as False.
  if (f.present() && f.n) {
    if (ctx.global_enabled) v = ctx.global.find(f.view()) >= 0 ? kTrue : kFalse;
    if (ctx.runtime.size()) v = flag_has_runtime(ctx, f) ? kTrue : kFalse;
  }
  return v;
}

}  // namespace tptpl
