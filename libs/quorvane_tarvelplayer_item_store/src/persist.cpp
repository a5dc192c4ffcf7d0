// Blobs: writing, reading with quarantine, backends, load, save, dump and statistics.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "internal.h"
#include "tpjson.h"

namespace tpis {

namespace {

// Thrown by Reader when an allocation fails; scope_from_json catches it and reports TPIS_ERR_OOM.
struct oom_error {};

// Members that belong to one scope: scope 0 has the first list, scope 1 the second. is_standard
// uses them to tell which extras write_scope has already placed.
const char* const kLocalMembers[] = {"favourites", "item_props"};
const char* const kRoamingMembers[] = {"playlists", "playlist_members", "bookmarks"};

// Blobs are read with every number kept as its source text: an integer beyond 64 bits
// or a real beyond a double then survives in extras and quarantined texts, and one bad
// number is quarantined alone instead of refusing the blob.
constexpr uint32_t kBlobMode = tpjson::MODE_STRICT | tpjson::READ_NUMBER_AS_RAW;

// A number as the strict reader types it (absent when out of a double's range); other
// values unchanged. scratch holds the number's document.
tpjson::Value typed_number(const tpjson::Value& v, tpjson::Document& scratch) {
  if (!v.is_raw()) return v;
  std::string_view text = v.get_str();
  return scratch.parse(text.data(), text.size(), tpjson::MODE_STRICT) ? scratch.root() : tpjson::Value();
}

// ---- writing --------------------------------------------------------------------

void write_raw_value(tpjson::Writer& w, const char* raw) {
  if (!raw) {
    w.null();
    return;
  }
  tpjson::Document d;
  // The stored text is parsed again, not pasted, so text that does not parse becomes null and
  // cannot break the document around it. kBlobMode keeps each number as it was spelled.
  if (d.parse(raw, std::strlen(raw), kBlobMode))
    w.value(d.root());
  else
    w.null();
}

// An extra member of a standard member's name takes that member's place.
bool write_extra_instead(tpjson::Writer& w, const scope* s, const char* name) {
  const char* raw = static_cast<const char*>(om_get(&s->maps[M_EXTRA], name));
  if (!raw) return false;
  w.key(name);
  write_raw_value(w, raw);
  return true;
}

// Members written in place above; the reader never makes extras of these names.
bool is_standard(int idx, const char* name) {
  static const char* const common[] = {"format", "version", "scope", "containers"};
  for (const char* n : common)
    if (!std::strcmp(n, name)) return true;
  // The lists differ by scope: a favourites member met in the scope 1 blob is an ordinary extra
  // there and is written with the others at the end.
  if (idx == 0) {
    for (const char* n : kLocalMembers)
      if (!std::strcmp(n, name)) return true;
  } else {
    for (const char* n : kRoamingMembers)
      if (!std::strcmp(n, name)) return true;
  }
  return false;
}

void write_value(tpjson::Writer& w, const value* v) {
  // A value becomes an object such as {"t":"i64","v":5}. typed_value reads this shape back, so the
  // type words must stay the same in both.
  w.begin_object();
  switch (v->type) {
    case T_STR:
      w.member("t", "str");
      if (v->s) w.member("v", v->s);
      break;
    case T_I64: w.member("t", "i64").member("v", v->i); break;
    case T_F64: w.member("t", "f64").key("v").real(v->d); break;
    default: w.member("t", "bool").member("v", v->b != 0); break;
  }
  w.end_object();
}

// Calls f for each live entry in insertion order. The count is taken once at the start, so f must
// not add to or delete from m.
template <typename F>
void each(om* m, F f) {
  long n = static_cast<long>(om_count(m));
  for (long i = 0; i < n; ++i) {
    const om_entry* e = om_at(m, i);
    f(e->key, e->value);
  }
}

// Writes the whole blob: the common members, those of the scope, the extras, then the quarantine.
// M_BM_FILES is not written, as each bookmark names its file itself.
void write_scope(tpjson::Writer& w, scope* s, int idx) {
  w.begin_object();
  if (!write_extra_instead(w, s, "format")) w.member("format", kFormat);
  if (!write_extra_instead(w, s, "version")) w.member("version", 1);
  if (!write_extra_instead(w, s, "scope")) w.member("scope", scope_word(idx));
  if (!write_extra_instead(w, s, "containers")) {
    w.key("containers").begin_object();
    each(&s->maps[M_CONTAINERS], [&](const char* name, void* c) {
      w.key(name).begin_object();
      each(static_cast<om*>(c), [&](const char* key, void* v) {
        w.key(key);
        write_value(w, static_cast<const value*>(v));
      });
      w.end_object();
    });
    w.end_object();
  }
  if (idx == 1) {
    if (!write_extra_instead(w, s, "playlists")) {
      w.key("playlists").begin_object();
      each(&s->maps[M_PLAYLISTS], [&](const char* id, void* name) {
        w.key(id).begin_object().member("name", static_cast<const char*>(name)).end_object();
      });
      w.end_object();
    }
    if (!write_extra_instead(w, s, "playlist_members")) {
      w.key("playlist_members").begin_object();
      each(&s->maps[M_PL_MEMBERS], [&](const char* fh, void* pid) { w.member(fh, static_cast<const char*>(pid)); });
      w.end_object();
    }
    if (!write_extra_instead(w, s, "bookmarks")) {
      w.key("bookmarks").begin_object();
      each(&s->maps[M_BOOKMARKS], [&](const char* key, void* p) {
        const bm* b = static_cast<const bm*>(p);
        w.key(key).begin_object();
        w.member("file", b->file).member("type", static_cast<int64_t>(b->kind));
        w.member("start_ms", b->start_ms).member("end_ms", b->end_ms);
        w.end_object();
      });
      w.end_object();
    }
  } else {
    if (!write_extra_instead(w, s, "favourites")) {
      w.key("favourites").begin_object();
      each(&s->maps[M_FAVOURITES], [&](const char* token, void* p) {
        const fav* f = static_cast<const fav*>(p);
        w.key(token).begin_object();
        if (f->metadata) w.member("metadata", f->metadata);
        if (f->name) w.member("name", f->name);
        w.end_object();
      });
      w.end_object();
    }
    if (!write_extra_instead(w, s, "item_props")) {
      w.key("item_props").begin_object();
      each(&s->maps[M_ITEM_PROPS], [&](const char* item, void* p) {
        w.key(item).begin_object();
        each(static_cast<om*>(p), [&](const char* name, void* v) { w.member(name, static_cast<const char*>(v)); });
        w.end_object();
      });
      w.end_object();
    }
  }
  each(&s->maps[M_EXTRA], [&](const char* name, void* raw) {
    if (is_standard(idx, name)) return;  // written in place above
    w.key(name);
    write_raw_value(w, static_cast<const char*>(raw));
  });
  // Quarantined pieces are saved with the rest and taken back by earlier_quarantine, so they are
  // carried from one load and save to the next. No member is written when there are none.
  if (s->nquar) {
    w.key("quarantine").begin_array();
    for (size_t i = 0; i < s->nquar; ++i) {
      const quarantine_entry& q = s->quar[i];
      w.begin_object();
      w.member("path", q.path ? q.path : "").member("why", q.why ? q.why : "");
      w.key("raw");
      write_raw_value(w, q.raw);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// ---- reading --------------------------------------------------------------------

bool ok_str(const tpjson::Value& v, size_t min, size_t max) {
  if (!v.is_str()) return false;
  std::string_view s = v.get_str();
  if (s.size() < min || s.size() > max) return false;
  // An embedded NUL is refused because the texts are kept as C strings, which would end there.
  if (std::memchr(s.data(), 0, s.size())) return false;
  return tpis_utf8_valid(s.data(), s.size()) != 0;
}

// A name has at least one byte; ok_text also takes an empty string.
bool ok_name(const tpjson::Value& v) { return ok_str(v, 1, kNameMax); }
bool ok_text(const tpjson::Value& v) { return ok_str(v, 0, kTextMax); }
bool ok_name_sv(std::string_view s) {
  return !s.empty() && s.size() <= kNameMax && !std::memchr(s.data(), 0, s.size()) &&
         tpis_utf8_valid(s.data(), s.size());
}

// The reader's texts end with a NUL; a copy only if one ever does not.
struct CStr {
  explicit CStr(std::string_view v) {
    if (v.data() && v.data()[v.size()] == 0) {
      p = v.data();
    } else {
      copy.assign(v);
      p = copy.c_str();
    }
  }
  const char* c_str() const { return p; }
  // May point into copy, so a CStr must not itself be copied or moved; otherwise it points into
  // the parsed document and must not outlive it.
  const char* p;
  std::string copy;
};

// Drops a character cut in half at the end, so a shortened path stays valid UTF-8.
void trim_utf8(char* s) {
  // Takes off one byte at a time until the rest is valid: a three-byte character cut after two
  // bytes costs two steps. A bad byte earlier in the text shortens it to just before that byte.
  size_t n = std::strlen(s);
  while (n && !tpis_utf8_valid(s, n)) s[--n] = 0;
}

// Fills a scope that the caller owns from a parsed blob. Bad or repeated pieces go to the
// quarantine and reading goes on; running out of memory throws oom_error and leaves the scope
// partly filled for the caller to free.
struct Reader {
  scope* s;
  int idx;

  void check_alloc(bool ok) {
    if (!ok) throw oom_error{};
  }

  char* dup(std::string_view v) {
    char* c = tpis_strndup(v.data(), v.size());
    check_alloc(c != nullptr);
    return c;
  }

  void quar_path(const char* path, const char* why, const tpjson::Value* raw) {
    std::string text;
    // A null raw means there is no text to keep. A value that cannot be turned into text is kept
    // as null, so the entry itself is not lost.
    if (raw) {
      bool ok = true;
      text = tpjson::to_string(*raw, tpjson::Utf8::Pass, &ok);
      if (!ok) text = "null";
    }
    check_alloc(quar_add(s, path, why, raw ? text.c_str() : nullptr) == 0);
    tpis_warn("quarantined %s: %s", path, why);
  }

  void quar(const char* area, std::string_view name, const char* why, const tpjson::Value& raw) {
    // The longest area, playlist_members, gives 16 + 1 + 250 bytes and the NUL, 268 in all, so the
    // path fits.
    char path[300];
    std::snprintf(path, sizeof path, "%s/%.250s", area, std::string(name).c_str());
    trim_utf8(path);
    quar_path(path, why, &raw);
  }

  void quar2(const char* area, std::string_view a, std::string_view b, const char* why, const tpjson::Value& raw) {
    // Both parts get 120 bytes at most: with a ten-letter area that is 10 + 1 + 120 + 1 + 120 and
    // the NUL, 253.
    char path[300];
    std::snprintf(path, sizeof path, "%s/%.120s/%.120s", area, std::string(a).c_str(), std::string(b).c_str());
    trim_utf8(path);
    quar_path(path, why, &raw);
  }

  void containers(const tpjson::Value& root) {
    om* conts = &s->maps[M_CONTAINERS];
    for (tpjson::Member m : root.members()) {
      if (!ok_name_sv(m.key) || !m.value.is_obj()) {
        quar("containers", m.key, "bad container", m.value);
        continue;
      }
      CStr cname(m.key);
      if (om_has(conts, cname.c_str())) {
        quar("containers", m.key, "duplicate container", m.value);
        continue;
      }
      // Made at the first key with a valid name, so an empty object leaves no container, and a
      // later member of that name is then no duplicate.
      om* c = nullptr;
      for (tpjson::Member e : m.value.members()) {
        if (!ok_name_sv(e.key)) {
          quar2("containers", m.key, e.key, "bad key", e.value);
          continue;
        }
        if (!c) {
          c = static_cast<om*>(std::malloc(sizeof(om)));
          check_alloc(c != nullptr);
          om_init(c, value_free);
          // Put into the store before it is filled, so a later oom_error leaves it to be freed
          // with the scope. On a failed put it is still empty and a plain free is enough.
          if (om_put(conts, cname.c_str(), c) != 0) {
            std::free(c);
            throw oom_error{};
          }
        }
        CStr key(e.key);
        // The first of two equal keys stays; om_put would replace it.
        if (om_has(c, key.c_str())) {
          quar2("containers", m.key, e.key, "duplicate key", e.value);
          continue;
        }
        value* v = typed_value(e.value);
        if (!v) {
          quar2("containers", m.key, e.key, "bad typed value", e.value);
          continue;
        }
        if (om_put(c, key.c_str(), v) != 0) {
          value_free(v);
          throw oom_error{};
        }
      }
    }
  }

  // The record for a typed-value object, or null when it is not one.
  value* typed_value(const tpjson::Value& o) {
    if (!o.is_obj() || o.size() == 0) return nullptr;
    tpjson::Document scratch;
    // scratch is declared before v and lives as long, since a number in v belongs to its document.
    tpjson::Value t = o.get("t"), v = typed_number(o.get("v"), scratch);
    if (!t.is_str() || !v) return nullptr;
    std::string_view ts = t.get_str();
    value* r = nullptr;
    if (ts == "str") {
      if (!ok_text(v)) return nullptr;
      r = value_new(T_STR);
      check_alloc(r != nullptr);
      r->s = tpis_strndup(v.get_str().data(), v.get_str().size());
      if (!r->s) {
        std::free(r);
        throw oom_error{};
      }
    } else if (ts == "i64") {
      int64_t x;
      // An integer beyond 64 bits fails here and is quarantined with its digits intact.
      if (!v.is_int() || !v.get_int64(&x)) return nullptr;
      r = value_new(T_I64);
      check_alloc(r != nullptr);
      r->i = x;
    } else if (ts == "f64") {
      if (!v.is_num()) return nullptr;
      double d = v.get_num();
      // Keeps infinities and NaN out of the store, as JSON has no number for them.
      if (!std::isfinite(d)) return nullptr;
      r = value_new(T_F64);
      check_alloc(r != nullptr);
      r->d = d;
    } else if (ts == "bool") {
      if (!v.is_bool()) return nullptr;
      r = value_new(T_BOOL);
      check_alloc(r != nullptr);
      r->b = v.is_true() ? 1 : 0;
    }
    // Still null when t is none of the four words, which the caller quarantines as a bad typed
    // value.
    return r;
  }

  void playlists(const tpjson::Value& root) {
    om* pls = &s->maps[M_PLAYLISTS];
    for (tpjson::Member m : root.members()) {
      tpjson::Value name = m.value.get("name");
      if (!ok_name_sv(m.key) || !m.value.is_obj() || !ok_text(name)) {
        quar("playlists", m.key, "bad playlist", m.value);
        continue;
      }
      std::string id(m.key);
      if (om_has(pls, id.c_str())) {
        quar("playlists", m.key, "duplicate playlist", m.value);
        continue;
      }
      char* n = dup(name.get_str());
      // om_put owns n once it succeeds; until then it is freed here.
      if (om_put(pls, id.c_str(), n) != 0) {
        std::free(n);
        throw oom_error{};
      }
    }
  }

  // Numbers arrive as raw text, so each is typed in a scratch document first. *out is filled
  // before scratch goes away.
  static bool int_ok(const tpjson::Value& raw, int64_t* out) {
    tpjson::Document scratch;
    tpjson::Value v = typed_number(raw, scratch);
    return v.is_int() && v.get_int64(out);
  }
  static bool ms_ok(const tpjson::Value& v, int64_t* out) { return int_ok(v, out) && *out >= 0; }

  void bookmarks(const tpjson::Value& root) {
    for (tpjson::Member m : root.members()) {
      const tpjson::Value& o = m.value;
      int64_t kind = -1, start = 0, end = 0;
      // The tests run left to right and stop at the first failure, so kind is compared after
      // int_ok has set it. An object lacking any of the four members is quarantined whole.
      bool ok = ok_name_sv(m.key) && o.is_obj() && ok_name(o.get("file")) && int_ok(o.get("type"), &kind) && (kind == 0 || kind == 1) && ms_ok(o.get("start_ms"), &start) &&
                ms_ok(o.get("end_ms"), &end);
      if (!ok) {
        quar("bookmarks", m.key, "bad bookmark", o);
        continue;
      }
      std::string key(m.key);
      if (om_has(&s->maps[M_BOOKMARKS], key.c_str())) {
        quar("bookmarks", m.key, "duplicate bookmark", o);
        continue;
      }
      // Worth a warning but not a refusal: kind 0 with start 5000 and end 2000 is loaded
      // unchanged. For kind 1 the two are not compared.
      if (kind == 0 && end < start) tpis_warn("bookmark %.200s: AB with end < start kept as stored", key.c_str());
      bm* b = static_cast<bm*>(std::calloc(1, sizeof(bm)));
      check_alloc(b != nullptr);
      b->file = tpis_strndup(o.get("file").get_str().data(), o.get("file").get_str().size());
      if (!b->file) {
        std::free(b);
        throw oom_error{};
      }
      b->kind = static_cast<int32_t>(kind);
      b->start_ms = start;
      b->end_ms = end;
      if (bm_insert(s, key.c_str(), b) != 0) throw oom_error{};
    }
  }

  void favourites(const tpjson::Value& root) {
    om* favs = &s->maps[M_FAVOURITES];
    for (tpjson::Member m : root.members()) {
      tpjson::Value md = m.value.get("metadata"), nm = m.value.get("name");
      if (!ok_name_sv(m.key) || !m.value.is_obj() || !ok_text(md) || !ok_text(nm)) {
        quar("favourites", m.key, "bad favourite", m.value);
        continue;
      }
      std::string token(m.key);
      if (om_has(favs, token.c_str())) {
        quar("favourites", m.key, "duplicate favourite", m.value);
        continue;
      }
      fav* f = static_cast<fav*>(std::calloc(1, sizeof(fav)));
      check_alloc(f != nullptr);
      f->metadata = tpis_strndup(md.get_str().data(), md.get_str().size());
      f->name = tpis_strndup(nm.get_str().data(), nm.get_str().size());
      // om_put runs last and only when both texts exist; after a failure at any of the three the
      // record is not in the map and is freed here.
      if (!f->metadata || !f->name || om_put(favs, token.c_str(), f) != 0) {
        fav_free(f);
        throw oom_error{};
      }
    }
  }

  void item_props(const tpjson::Value& root) {
    om* items = &s->maps[M_ITEM_PROPS];
    for (tpjson::Member m : root.members()) {
      if (!ok_name_sv(m.key) || !m.value.is_obj()) {
        quar("item_props", m.key, "bad item", m.value);
        continue;
      }
      std::string item(m.key);
      if (om_has(items, item.c_str())) {
        quar("item_props", m.key, "duplicate item", m.value);
        continue;
      }
      // Unlike a container, the item's map is made after a property has passed its checks, so an
      // item with no good property is not stored.
      om* props = nullptr;
      for (tpjson::Member p : m.value.members()) {
        if (!ok_name_sv(p.key) || !ok_text(p.value)) {
          quar2("item_props", m.key, p.key, "bad property", p.value);
          continue;
        }
        std::string pname(p.key);
        if (props && om_has(props, pname.c_str())) {
          quar2("item_props", m.key, p.key, "duplicate property", p.value);
          continue;
        }
        if (!props) {
          props = static_cast<om*>(std::malloc(sizeof(om)));
          check_alloc(props != nullptr);
          om_init(props, std::free);
          // As with containers, the map is in the store before its first value, so the scope frees
          // it if a later step throws.
          if (om_put(items, item.c_str(), props) != 0) {
            std::free(props);
            throw oom_error{};
          }
        }
        char* v = dup(p.value.get_str());
        if (om_put(props, pname.c_str(), v) != 0) {
          std::free(v);
          throw oom_error{};
        }
      }
    }
  }

  void members(const tpjson::Value& root) {
    for (tpjson::Member m : root.members()) {
      if (!ok_name_sv(m.key) || !ok_name(m.value)) {
        quar("playlist_members", m.key, "bad member", m.value);
        continue;
      }
      std::string fh(m.key), pid(m.value.get_str());
      if (om_has(&s->maps[M_PL_MEMBERS], fh.c_str())) {
        quar("playlist_members", m.key, "duplicate member", m.value);
        continue;
      }
      // The playlists must already be loaded for this lookup, which is why root calls members
      // last. A member of an unknown playlist is quarantined, not dropped.
      if (!om_has(&s->maps[M_PLAYLISTS], pid.c_str())) {
        quar("playlist_members", m.key, "dangling playlist id (C# PlaylistService.Remove left it)", m.value);
        continue;
      }
      if (member_insert(s, fh.c_str(), pid.c_str()) != 0) throw oom_error{};
    }
  }

  void earlier_quarantine(const tpjson::Value& arr) {
    for (tpjson::Value e : arr.elements()) {
      // Used when the path or the reason is missing or unusable, so a damaged entry is still
      // carried on.
      std::string path = "?", why = "?";
      const tpjson::Value* raw = nullptr;
      tpjson::Value rv;
      if (e.is_obj() && e.size() > 0) {
        tpjson::Value p = e.get("path"), w = e.get("why");
        if (ok_text(p)) path = std::string(p.get_str());
        if (ok_text(w)) why = std::string(w.get_str());
        rv = e.get("raw");
        if (rv) raw = &rv;
      }
      std::string text;
      if (raw) {
        bool ok = true;
        text = tpjson::to_string(*raw, tpjson::Utf8::Pass, &ok);
        if (!ok) text = "null";
      }
      check_alloc(quar_add(s, path.c_str(), why.c_str(), raw ? text.c_str() : nullptr) == 0);
      // Logged again on each load, as the entry stays in the blob.
      tpis_warn("quarantined %s: %s", path.c_str(), why.c_str());
    }
  }

  void extra(std::string_view name, const tpjson::Value& v) {
    std::string n(name);
    if (!ok_name_sv(name) || om_has(&s->maps[M_EXTRA], n.c_str())) {
      quar("extra", name, "bad or duplicate top-level key", v);
      return;
    }
    bool ok = true;
    // Kept as JSON text, which write_raw_value parses again on saving, so a member unknown to this
    // code survives a load and a save.
    std::string text = tpjson::to_string(v, tpjson::Utf8::Pass, &ok);
    if (!ok) text = "null";
    char* c = dup(text);
    if (om_put(&s->maps[M_EXTRA], n.c_str(), c) != 0) {
      std::free(c);
      throw oom_error{};
    }
  }

  void not_object(const char* area, const tpjson::Value& v, const char* why) { quar(area, "", why, v); }

  // Sends each top-level member to its reader by name. A known member of the wrong type is
  // quarantined whole, and a name not used by this scope becomes an extra.
  void root(const tpjson::Value& r) {
    // Held back until the loop ends, because members checks each id against the playlists and the
    // blob may list them later.
    tpjson::Value first_members;
    for (tpjson::Member m : r.members()) {
      std::string_view k = m.key;
      const tpjson::Value& v = m.value;
      // scope_from_json has already checked these three.
      if (k == "format" || k == "version" || k == "scope") continue;
      if (k == "containers") {
        if (v.is_obj()) containers(v); else not_object("containers", v, "not an object");
      } else if (k == "quarantine") {
        if (v.is_arr()) earlier_quarantine(v); else not_object("quarantine", v, "not an array");
      } else if (idx == 1 && k == "playlists") {
        if (v.is_obj()) playlists(v); else not_object("playlists", v, "not an object");
      } else if (idx == 1 && k == "bookmarks") {
        if (v.is_obj()) bookmarks(v); else not_object("bookmarks", v, "not an object");
      } else if (idx == 1 && k == "playlist_members") {
        if (!first_members) first_members = v;
      } else if (idx == 0 && k == "favourites") {
        if (v.is_obj()) favourites(v); else not_object("favourites", v, "not an object");
      } else if (idx == 0 && k == "item_props") {
        if (v.is_obj()) item_props(v); else not_object("item_props", v, "not an object");
      } else {
        extra(k, v);
      }
    }
    if (first_members) {
      if (first_members.is_obj()) members(first_members);
      else not_object("playlist_members", first_members, "not an object");
    }
  }
};

}  // namespace

// Returns false for a writer error as well as for an exception; *out is set only on success, so
// callers can drop it otherwise.
bool scope_write(scope* s, int idx, std::string* out) {
  try {
    tpjson::Writer w(tpjson::Utf8::Refuse);
    write_scope(w, s, idx);
    if (!w.ok()) return false;
    *out = w.take();
    return true;
  } catch (...) {
    return false;
  }
}

char* scope_to_json(int idx, size_t* out_len) {
  std::string text;
  if (!scope_write(&g.scopes[idx], idx, &text)) return nullptr;
  char* c = tpis_strndup(text.data(), text.size());
  if (c && out_len) *out_len = text.size();
  return c;
}

int scope_from_json(scope* fresh, int idx, const char* data, size_t len) {
  const char* word = scope_word(idx);
  try {
    tpjson::Document doc;
    if (!doc.parse(data, len, kBlobMode))
      return tpis_err(TPIS_ERR_SERIALIZE, "%s: not JSON (%s at byte %lu)", word, doc.error_msg(),
                      static_cast<unsigned long>(doc.error_pos()));
    tpjson::Value r = doc.root();
    tpjson::Value fmt = r.get("format");
    // The format name is checked before the version, since the version number means something only
    // in a blob of this kind.
    if (!r.is_obj() || r.size() == 0 || !fmt.is_str() || fmt.get_str() != kFormat)
      return tpis_err(TPIS_ERR_SERIALIZE, "%s: not a %s blob", word, kFormat);
    tpjson::Document scratch;
    tpjson::Value ver = typed_number(r.get("version"), scratch);
    int64_t version = 0;
    // Version 0, a negative or a non-integer is a bad version; 2 or above gets the separate
    // message below. Both make load_scope mark the scope as failed, which stops tpis_save.
    if (!ver.is_int() || !ver.get_int64(&version) || version < 1)
      return tpis_err(TPIS_ERR_SERIALIZE, "%s: bad version", word);
    if (version != 1)
      return tpis_err(TPIS_ERR_SERIALIZE, "%s: version %lld is newer than this engine (%d); refusing to load or overwrite",
                      word, static_cast<long long>(version), 1);
    tpjson::Value sc = r.get("scope");
    if (!sc.is_str()) return tpis_err(TPIS_ERR_SERIALIZE, "%s: blob says scope '%s'", word, "?");
    // A blob saved for one scope is refused by the other, since the two have different members.
    if (sc.get_str() != word) {
      std::string said(sc.get_str());
      return tpis_err(TPIS_ERR_SERIALIZE, "%s: blob says scope '%s'", word, said.c_str());
    }
    // Reader works on fresh, not on the live scope, and may leave it half filled when it throws.
    Reader rd{fresh, idx};
    rd.root(r);
    return 0;
  } catch (...) {
    return tpis_err(TPIS_ERR_OOM, "out of memory while loading %s", word);
  }
}

void persist_shutdown() {
  std::free(g.mem_blob[0]);
  std::free(g.mem_blob[1]);
  // Cleared so that tpis_memory_blob sees no blob rather than freed memory.
  g.mem_blob[0] = g.mem_blob[1] = nullptr;
}

// One scope's load; the code (0 when loaded or absent).
static int load_scope(int idx) {
  const tpis_backend* b = g.backend;
  scope* cur = &g.scopes[idx];
  const char* word = scope_word(idx);
  char* data = nullptr;
  size_t len = 0;
  // The blob is read into a scope of its own and swapped in when complete, so a failure leaves the
  // current contents as they were.
  scope fresh;
  scope_init(&fresh);
  int r = b->load(b->ctx, idx, &data, &len);
  // 1 means nothing is stored: the scope becomes empty, and what it held before is freed through
  // fresh after the swap.
  if (r == 1) {
    scope_swap(cur, &fresh);
    scope_free(&fresh);
    cur->load_failed = 0;
    return 0;
  }
  // Anything but a blob read and accepted leaves the stored blob protected from the next save.
  if (r != 0) {
    // tpis_save refuses to write while this is set for either scope.
    cur->load_failed = 1;
    return tpis_err(TPIS_ERR_BACKEND, "%s: backend load failed (%d)", word, r);
  }
  if (!data) {
    cur->load_failed = 1;
    return tpis_err(TPIS_ERR_BACKEND, "%s: backend returned NULL data", word);
  }
  int rc = scope_from_json(&fresh, idx, data, len);
  // Done whether or not the blob was accepted; the scope holds copies and no longer needs data.
  if (b->release) b->release(b->ctx, idx, data);
  if (rc != 0) {
    scope_free(&fresh);
    cur->load_failed = 1;
    return rc;
  }
  scope_swap(cur, &fresh);
  scope_free(&fresh);
  cur->load_failed = 0;
  return 0;
}

}  // namespace tpis

using namespace tpis;

extern "C" {

int tpis_set_backend(const tpis_backend* b) {
  tpis_init_once();
  tpis_clear_err();
  // A null b is allowed and leaves no backend set.
  if (b && (b->struct_size < 40 || !b->load || !b->save))
    return tpis_err(TPIS_ERR_INVALID_ARG, "backend needs struct_size >= %u, load and save", 40u);
  // The pointer is kept, not the table's contents, so the table must stay valid while it is set.
  g.backend = b;
  g.mem_active = 0;
  return 0;
}

int tpis_use_memory_backend(void) {
  tpis_init_once();
  tpis_clear_err();
  g.backend = &g.mem_table;
  g.mem_active = 1;
  return 0;
}

const char* tpis_memory_blob(int sc) {
  tpis_init_once();
  // A null result covers both a bad scope and a scope with no blob.
  if (sc != 0 && sc != 1) return nullptr;
  return g.mem_blob[sc] ? tpis_ret_copy(g.mem_blob[sc]) : nullptr;
}

int tpis_memory_set_blob(int sc, const char* blob) {
  tpis_init_once();
  tpis_clear_err();
  if (sc != 0 && sc != 1) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  std::free(g.mem_blob[sc]);
  g.mem_blob[sc] = nullptr;
  // A null blob just removes the old one.
  if (!blob) return 0;
  g.mem_blob[sc] = tpis_strdup(blob);
  if (!g.mem_blob[sc]) return tpis_err(TPIS_ERR_OOM, "out of memory");
  return 0;
}

int tpis_load(void) {
  tpis_init_once();
  tpis_clear_err();
  if (!g.backend) return tpis_err(TPIS_ERR_NO_BACKEND, "no backend: call tpis_set_backend or tpis_use_memory_backend");
  // Both scopes are loaded even if the first fails, so one bad blob does not hold back the other.
  int rc_local = load_scope(0);
  // Copied out because loading scope 1 may replace the message.
  std::string local_msg = tpis_last_error();
  int rc_roaming = load_scope(1);
  if (rc_local) {
    // The first failing scope's message goes with its code.
    tpis_err(rc_local, "%s", local_msg.c_str());
    return rc_local;
  }
  return rc_roaming;
}

int tpis_scope_load_failed(int sc) {
  tpis_init_once();
  if (sc != 0 && sc != 1) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  return g.scopes[sc].load_failed;
}

int tpis_save(void) {
  tpis_init_once();
  tpis_clear_err();
  if (!g.backend) return tpis_err(TPIS_ERR_NO_BACKEND, "no backend");
  // Checked for both scopes before anything is written, so one failed load blocks the whole save.
  for (int i = 0; i < 2; ++i)
    if (g.scopes[i].load_failed)
      return tpis_err(TPIS_ERR_SERIALIZE,
                      "%s store failed to load; refusing to overwrite it (D22). Fix it or reset the scope (armed).",
                      scope_word(i));
  // Both texts are made before the first save call, so a scope that cannot be written leaves both
  // stored blobs untouched.
  std::string text[2];
  for (int i = 0; i < 2; ++i)
    if (!scope_write(&g.scopes[i], i, &text[i])) return tpis_err(TPIS_ERR_OOM, "out of memory");
  const tpis_backend* b = g.backend;
  // Scope 0 goes first; if scope 1 then fails, scope 0 has already been saved.
  for (int i = 0; i < 2; ++i)
    if (b->save(b->ctx, i, text[i].c_str(), text[i].size()) != 0)
      return tpis_err(TPIS_ERR_BACKEND, "%s: backend save failed", scope_word(i));
  return 0;
}

const char* tpis_dump_json(int sc) {
  tpis_init_once();
  tpis_clear_err();
  if (sc != 0 && sc != 1) {
    tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
    return nullptr;
  }
  // The same text tpis_save would hand to the backend, made from the live contents.
  char* t = scope_to_json(sc, nullptr);
  if (!t) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  return tpis_ret(t);
}

const char* tpis_stats_json(void) {
  tpis_init_once();
  try {
    tpjson::Writer w;
    w.begin_object();
    for (int i = 0; i < 2; ++i) {
      scope* s = &g.scopes[i];
      uint64_t keys = 0;
      // Sums over the containers: two holding 3 and 4 keys give containers 2 and keys 7.
      each(&s->maps[M_CONTAINERS], [&](const char*, void* c) { keys += om_count(static_cast<om*>(c)); });
      auto n = [&](ScopeMap m) { return static_cast<uint64_t>(om_count(&s->maps[m])); };
      w.key(scope_word(i)).begin_object();
      w.member("containers", n(M_CONTAINERS)).member("keys", keys);
      w.member("playlists", n(M_PLAYLISTS)).member("playlist_members", n(M_PL_MEMBERS));
      w.member("bookmarks", n(M_BOOKMARKS)).member("bookmark_files", n(M_BM_FILES));
      w.member("favourites", n(M_FAVOURITES)).member("items", n(M_ITEM_PROPS));
      w.member("extra", n(M_EXTRA)).member("quarantined", static_cast<uint64_t>(s->nquar));
      w.member("load_failed", s->load_failed != 0);
      w.end_object();
    }
    w.member("armed", g.armed != 0);
    // mem_active tells the built-in memory table from one set by the host; with no backend it is
    // not looked at.
    w.member("backend", g.backend ? (g.mem_active ? "memory" : "host") : "none");
    w.end_object();
    if (!w.ok()) return nullptr;
    char* t = tpis_strndup(w.str().data(), w.str().size());
    return t ? tpis_ret(t) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
