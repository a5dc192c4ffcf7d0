// Settings schema: typed settings by name, with defaults, over the stored values.
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "tpjson.h"

namespace tpis {

namespace {

// Loads a JSON manifest into a table of setting rows and reads or writes settings through it by
// name. Loading builds the rows and their name index in locals and swaps them into the shared
// globals only on full success, so a failed load leaves the earlier schema usable. Getters and
// setters find the row by name, take scope, container and key from it, and let its storage type
// decide which stored values fit. A read prefers the stored value and falls back to the manifest
// default. Without a loaded schema, lookups by name or index find nothing.
struct schema_row {
  char* name;
  char* key;
  char* type;
  char* container;
  char* default_json;
  char* stored_as;  // or null
  char* equals;     // or null
  int32_t roaming;
  int32_t platform_default;
  int32_t read_only;
  int32_t unresolved_key;
};

// These four globals describe one schema and change together, in tpis_schema_load and
// tpis_schema_free. The rows and their strings are heap memory owned here.
schema_row* g_rows;
int32_t g_nrows;
// Maps a setting name to its row index plus one, cast to a pointer. The offset keeps row 0
// distinct from the null that means "not found": the first row is stored as 1 and found as index
// 0.
om g_by_name;
int g_have;

// A manifest row with any other type fails the whole load, so storage_type can let the types it
// doesn't test for fall through to text.
const char* const kTypes[] = {"bool", "i64", "f64", "string", "timespan_ms", "datetime_yyyyMMddHHmmss"};

// Takes n as the count of rows begun, including a last one that is only partly filled. That works
// because the array starts zeroed and free accepts null.
void rows_free(schema_row* rows, int32_t n, om* by_name) {
  for (int32_t i = 0; i < n; ++i) {
    schema_row& r = rows[i];
    std::free(r.name);
    std::free(r.key);
    std::free(r.type);
    std::free(r.container);
    std::free(r.default_json);
    std::free(r.stored_as);
    std::free(r.equals);
  }
  std::free(rows);
  om_free(by_name);
}

// Picks the stored value type that both get and set insist on. A stored_as of "string" wins over
// the declared type: timespan_ms alone gives T_I64, but with stored_as "string" it gives T_STR and
// is read and written as JSON text. Other stored_as values have no effect here.
int storage_type(const schema_row& r) {
  if (r.stored_as && !std::strcmp(r.stored_as, "string")) return T_STR;
  if (!std::strcmp(r.type, "bool")) return T_BOOL;
  if (!std::strcmp(r.type, "i64") || !std::strcmp(r.type, "timespan_ms")) return T_I64;
  if (!std::strcmp(r.type, "f64")) return T_F64;
  return T_STR;
}

// Folds ASCII letters only, independent of locale, so "TRUE" matches "true". The difference test
// comes before the end test, so a shorter string stops the loop at its terminator and neither side
// is read past its end.
bool ieq(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

char* sv_dup(std::string_view s) { return tpis_strndup(s.data(), s.size()); }

const schema_row* row_at(int index) {
  if (!g_have || index < 0 || index >= g_nrows) return nullptr;
  return &g_rows[index];
}

// Row lookup shared by get and set; null with the message and *rc set on failure.
const schema_row* row_for(const char* name, int* rc) {
  tpis_init_once();
  tpis_clear_err();
  if (!g_have) {
    *rc = tpis_err(TPIS_ERR_NO_SCHEMA, "no schema: call tpis_schema_load");
    return nullptr;
  }
  if (!name) {
    *rc = tpis_err(TPIS_ERR_INVALID_ARG, "name is NULL");
    return nullptr;
  }
  void* p = om_get(&g_by_name, name);
  if (!p) {
    *rc = tpis_err(TPIS_ERR_NO_SUCH_KEY, "no setting named '%.200s' in the schema", name);
    return nullptr;
  }
  // Undoes the plus-one offset of the index map.
  const schema_row* r = &g_rows[reinterpret_cast<intptr_t>(p) - 1];
  if (r->unresolved_key) {
    *rc = tpis_err(TPIS_ERR_INVALID_ARG, "setting '%.200s' has a runtime key the generator could not resolve", name);
    return nullptr;
  }
  *rc = 0;
  return r;
}

}  // namespace

// The guard matters because g_by_name may be released only while a schema is held: before the
// first load it was never initialised, and after a free it isn't reset.
void tpis_schema_free() {
  if (!g_have && !g_rows) return;
  rows_free(g_rows, g_nrows, &g_by_name);
  g_rows = nullptr;
  g_nrows = 0;
  g_have = 0;
}

}  // namespace tpis

using namespace tpis;

extern "C" {

int tpis_schema_load(const char* json) {
  tpis_init_once();
  tpis_clear_err();
  if (!json) return tpis_err(TPIS_ERR_INVALID_ARG, "json is NULL");
  schema_row* rows = nullptr;
  int32_t n = 0;
  om by_name;
  om_init(&by_name, nullptr);
  int rc = 0;
  try {
    tpjson::Document doc;
    if (!doc.parse(json, std::strlen(json), tpjson::MODE_STRICT))
      return tpis_err(TPIS_ERR_SERIALIZE, "manifest is not JSON");
    tpjson::Value root = doc.root();
    tpjson::Value settings = root.get("settings");
    if (!root.is_obj() || root.size() == 0 || !settings.is_arr())
      return tpis_err(TPIS_ERR_SERIALIZE, "manifest has no settings[]");
    size_t count = settings.size();
    // Row counts and public indexes are 32-bit, so a larger array is refused before n could
    // overflow.
    if (count > INT32_MAX) return tpis_err(TPIS_ERR_OOM, "out of memory");
    // Zeroed memory leaves optional texts null and lets rows_free handle a half-built row. An
    // empty settings array still asks for one row, since calloc of zero may return null and would
    // look like a failed allocation.
    rows = static_cast<schema_row*>(std::calloc(count ? count : 1, sizeof(schema_row)));
    if (!rows) return tpis_err(TPIS_ERR_OOM, "out of memory");
    size_t i = 0;
    for (tpjson::Value e : settings.elements()) {
      tpjson::Value nm = e.get("name"), key = e.get("key"), type = e.get("type"), cont = e.get("container");
      bool ok = e.is_obj() && nm.is_str() && key.is_str() && type.is_str() && cont.is_str();
      if (ok) {
        bool known = false;
        for (const char* t : kTypes)
          if (type.get_str() == t) known = true;
        std::string nms(nm.get_str());
        // Comparing strlen with the size rejects names holding a NUL byte; the index is keyed by C
        // strings, so such a name would be cut short.
        ok = known && nm.get_str().size() == nms.size() && std::strlen(nms.c_str()) == nms.size() &&
             tpis_check_name(nms.c_str(), "name") == 0;
        tpis_clear_err();
      }
      if (!ok) {
        // The reported row number counts from zero, so a bad second entry is "row 1".
        rc = tpis_err(TPIS_ERR_SERIALIZE, "manifest row %lu is malformed", static_cast<unsigned long>(i));
        break;
      }
      std::string nms(nm.get_str());
      if (om_has(&by_name, nms.c_str())) {
        rc = tpis_err(TPIS_ERR_SERIALIZE, "manifest: duplicate name '%.200s'", nms.c_str());
        break;
      }
      schema_row& r = rows[i];
      // Counted before its strings are copied, so that if one copy fails rows_free still releases
      // the others.
      ++n;
      r.name = sv_dup(nm.get_str());
      r.key = sv_dup(key.get_str());
      r.type = sv_dup(type.get_str());
      r.container = sv_dup(cont.get_str());
      tpjson::Value def = e.get("default");
      if (def) {
        bool wok = true;
        std::string t = tpjson::to_string(def, tpjson::Utf8::Pass, &wok);
        r.default_json = sv_dup(wok ? t : std::string("null"));
      } else {
        // default_json is thus always JSON text once a row loads; the getter takes its strlen
        // without a null check.
        r.default_json = sv_dup("null");
      }
      tpjson::Value sa = e.get("stored_as"), eq = e.get("equals");
      bool copies = r.name && r.key && r.type && r.container && r.default_json;
      // The assignment stands left of && so the pointer is stored in the row, and later freed,
      // even when an earlier copy has failed.
      if (sa.is_str()) copies = (r.stored_as = sv_dup(sa.get_str())) && copies;
      if (eq.is_str()) copies = (r.equals = sv_dup(eq.get_str())) && copies;
      r.roaming = e.get("roaming").is_true();
      tpjson::Value dk = e.get("default_kind"), kk = e.get("key_kind");
      // A missing default_kind counts as literal; any other string marks the default as one the
      // manifest can't supply, and reads then give null with source "platform".
      r.platform_default = dk.is_str() && dk.get_str() != "literal";
      r.read_only = e.get("read_only").is_true();
      // Such a row can be listed by index, but row_for refuses to get or set it. A missing
      // key_kind counts as exact.
      r.unresolved_key = e.get("resisted").is_true() || (kk.is_str() && kk.get_str() != "exact");
      if (!copies || om_put(&by_name, nms.c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(i + 1))) != 0) {
        rc = tpis_err(TPIS_ERR_OOM, "out of memory");
        break;
      }
      ++i;
    }
  } catch (...) {
    rc = tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  if (rc != 0) {
    rows_free(rows, n, &by_name);
    return rc;
  }
  // The old schema goes only once the new one is complete. Ownership of rows and of the index then
  // passes to the globals, so the locals must not be freed after this.
  tpis_schema_free();
  g_rows = rows;
  g_nrows = n;
  g_by_name = by_name;
  g_have = 1;
  return 0;
}

int tpis_schema_count(void) { return g_have ? g_nrows : 0; }

// Returns -1 both for an unknown name and when no schema is loaded, without recording an error,
// unlike row_for.
int tpis_schema_find(const char* name) {
  if (!g_have || !name) return -1;
  void* p = om_get(&g_by_name, name);
  return p ? static_cast<int>(reinterpret_cast<intptr_t>(p) - 1) : -1;
}

const char* tpis_schema_name(int index) {
  const schema_row* r = row_at(index);
  return r ? tpis_ret_copy(r->name) : nullptr;
}

const char* tpis_schema_key(int index) {
  const schema_row* r = row_at(index);
  return r ? tpis_ret_copy(r->key) : nullptr;
}

const char* tpis_schema_type(int index) {
  const schema_row* r = row_at(index);
  return r ? tpis_ret_copy(r->type) : nullptr;
}

const char* tpis_schema_container(int index) {
  const schema_row* r = row_at(index);
  return r ? tpis_ret_copy(r->container) : nullptr;
}

// A bad index returns the error code through the same int as the 0 or 1 answer, so callers must
// tell them apart.
int tpis_schema_is_roaming(int index) {
  const schema_row* r = row_at(index);
  if (!r) return tpis_err(TPIS_ERR_INVALID_ARG, "index out of range");
  return r->roaming ? 1 : 0;
}

const char* tpis_schema_default_json(int index) {
  const schema_row* r = row_at(index);
  if (!r) return nullptr;
  return tpis_ret_copy(r->platform_default ? "null" : r->default_json);
}

// Returns an object with value, source, type and scope. Source is "stored", "platform" or
// "default", which lets a caller tell a stored null text from an absent value.
const char* tpis_setting_get_json(const char* name) {
  int rc;
  const schema_row* r = row_for(name, &rc);
  if (!r) return nullptr;
  int sc = r->roaming ? 1 : 0;
  int st = storage_type(*r);
  om* c = scope_container(sc, r->container, 0);
  // A missing container and a missing key are treated alike: both lead to the default.
  const value* v = c ? static_cast<const value*>(om_get(c, r->key)) : nullptr;
  try {
    tpjson::Writer w(tpjson::Utf8::Refuse);
    w.begin_object().key("value");
    const char* source;
    if (v) {
      // No conversion is tried: a stored integer under a text row is an error, not a fallback to
      // the default.
      if (v->type != st) {
        tpis_err(TPIS_ERR_TYPE_MISMATCH, "stored '%.200s' has type %d, schema says %s (value kept, D6)", r->key,
                 int(v->type), r->type);
        return nullptr;
      }
      if (r->equals) {
        // Only a text can equal the row's text; other stored types read as false.
        w.boolean(v->type == T_STR && v->s && !std::strcmp(v->s, r->equals));
      } else if (st == T_F64) {
        w.real(v->d);
      } else if (st == T_I64) {
        w.int64(v->i);
      } else if (st == T_BOOL) {
        w.boolean(v->b != 0);
      } else if (!std::strcmp(r->type, "bool")) {
        // Boolean kept as text: the setter writes "True" or "False", and any letter case is
        // accepted here.
        const char* s = v->s ? v->s : "";
        if (ieq(s, "true")) {
          w.boolean(true);
        } else if (ieq(s, "false")) {
          w.boolean(false);
        } else {
          tpis_err(TPIS_ERR_TYPE_MISMATCH, "stored '%.200s' = \"%.100s\" is not True/False", r->key, s);
          return nullptr;
        }
      } else if (v->s) {
        w.string(v->s);
      } else {
        w.null();
      }
      source = "stored";
    } else if (r->platform_default) {
      w.null();
      source = "platform";
    } else {
      tpjson::Document d;
      bool parsed = d.parse(r->default_json, std::strlen(r->default_json), tpjson::MODE_STRICT);
      // The default goes through the same comparison as a stored text, so with equals "abc" a
      // default of "abc" reads as true and a default of null as false.
      if (r->equals)
        w.boolean(parsed && d.root().is_str() && d.root().get_str() == r->equals);
      else if (parsed)
        w.value(d.root());
      else
        w.null();
      source = "default";
    }
    w.member("source", source).member("type", r->type).member("scope", r->roaming ? "roaming" : "local");
    w.end_object();
    if (!w.ok()) throw std::bad_alloc();
    char* t = tpis_strndup(w.str().data(), w.str().size());
    if (!t) throw std::bad_alloc();
    return tpis_ret(t);
  } catch (...) {
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
}

int tpis_setting_set_json(const char* name, const char* json_value) {
  int rc;
  const schema_row* r = row_for(name, &rc);
  if (!r) return rc;
  if (r->read_only)
    return tpis_err(TPIS_ERR_INVALID_ARG, "setting '%.200s' is read-only in the C# (a derived view of key '%.200s')",
                    name, r->key);
  if (!json_value) return tpis_err(TPIS_ERR_INVALID_ARG, "json_value is NULL");
  int sc = r->roaming ? 1 : 0;
  // Copies: the store call below may replace the schema's texts in the returned slot.
  std::string cont, key;
  tpjson::Document d;
  try {
    cont = r->container;
    key = r->key;
    if (!d.parse(json_value, std::strlen(json_value), tpjson::MODE_STRICT))
      return tpis_err(TPIS_ERR_INVALID_ARG, "value is not JSON");
  } catch (...) {
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  tpjson::Value v = d.root();
  switch (storage_type(*r)) {
    case T_I64: {
      int64_t x;
      // A number that isn't an integer or doesn't fit 64 bits leaves the switch and ends in the
      // type mismatch below, as does JSON null for every storage type.
      if (v.is_int() && v.get_int64(&x)) return tpis_set_i64(sc, cont.c_str(), key.c_str(), x);
      break;
    }
    case T_F64:
      if (v.is_num()) return tpis_set_f64(sc, cont.c_str(), key.c_str(), v.get_num());
      break;
    case T_BOOL:
      if (v.is_bool()) return tpis_set_bool(sc, cont.c_str(), key.c_str(), v.is_true());
      break;
    default:
      if (!std::strcmp(r->type, "bool") && v.is_bool())
        return tpis_set_str(sc, cont.c_str(), key.c_str(), v.is_true() ? "True" : "False");
      if (v.is_str()) {
        std::string_view s = v.get_str();
        if (std::memchr(s.data(), 0, s.size()))
          return tpis_err(TPIS_ERR_INVALID_ARG, "value contains a NUL byte");
        std::string text(s);
        return tpis_set_str(sc, cont.c_str(), key.c_str(), text.c_str());
      }
      break;
  }
  return tpis_err(TPIS_ERR_TYPE_MISMATCH, "setting '%.200s' is %s; value has the wrong JSON type", name, r->type);
}

}  // extern "C"
