// State, errors, registry, context and the invocation.
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "internal.h"

namespace tpnh {

namespace {
// The entry points here take no handle and work on this one instance, so there is a single
// registry, context and current invocation per process. Error text and warnings live outside it
// and have to be reset separately.
State g_state;
char g_err[1024];
std::vector<Str> g_warn;

bool bad_name(const char* name) {
  if (!name || !*name) return true;
  // The limit is inclusive: a name of exactly kMaxName bytes passes.
  return std::strlen(name) > kMaxName;
}

// Names match exactly, including case. The pointer leads into the registry vector, so adding or
// removing a handler makes it invalid.
Handler* find_handler(std::string_view name) {
  for (Handler& h : g_state.registry)
    if (h.name.view() == name) return &h;
  return nullptr;
}

int register_entry(const char* name, tpnh_handler_fn fn, void* user, bool builtin) {
  State& s = g_state;
  // A known name is replaced in place. It keeps its index in tpnh_name but loses its builtin mark,
  // so a host that registers "NewServer" takes that action over and tpnh_is_builtin then returns 0
  // for it.
  if (Handler* h = find_handler(name)) {
    h->fn = fn;
    h->user = user;
    h->builtin = false;
    ++s.reg_gen;
    return 0;
  }
  try {
    // The entry is completed and room is reserved before push_back, so running out of memory
    // leaves the registry unchanged. Capacity grows 64, 128, 256 and so on.
    Handler h;
    h.name = Str(name);
    h.fn = fn;
    h.user = user;
    h.builtin = builtin;
    if (s.registry.size() == s.registry.capacity())
      s.registry.reserve(s.registry.empty() ? 64 : s.registry.capacity() * 2);
    s.registry.push_back(std::move(h));
  } catch (const std::bad_alloc&) {
    return oom();
  }
  ++s.reg_gen;
  return 0;
}

void drop_invocation() {
  // Registry and context are left alone, so a host can set them once and run many invocations.
  State& s = g_state;
  s.result = Result();
  s.settings.clear();
  s.before.clear();
  s.item.reset();
  s.handler_name.reset();
  s.begun = false;
  s.invoked = false;
}

void drop_all() {
  // This replaces the initialised flag too, which is why tpnh_init sets it after calling here.
  g_state = State();
  clear_warnings();
}

int arg_state_check(const char* fn) {
  // This guards the argument setters and tpnh_invoke alike, so a handler cannot start another
  // handler through tpnh_invoke.
  if (g_state.inside) return fail(TPNH_ERR_INVALID_ARG, "%s inside a handler (use tpnh_set)", fn);
  if (!g_state.begun) return fail(TPNH_ERR_INVALID_ARG, "%s before tpnh_invoke_begin", fn);
  return 0;
}

// A value of the selected item as text; false for null.
bool mvalue_text(const tpjson::MValue& v, Str& out) {
  using tpjson::Type;
  // Unlike scalar_text, this gives arrays and objects as JSON text. Null yields false, which
  // tpnh_item_get turns into a null pointer.
  switch (v.type) {
    case Type::Null: return false;
    case Type::Bool: out = Str(v.b ? "true" : "false"); return true;
    case Type::String:
    case Type::Raw: out = Str(v.s); return true;
    case Type::Uint: { std::string t; tpjson::append_uint(t, v.u); out = Str(t); return true; }
    case Type::Sint: { std::string t; tpjson::append_int(t, v.i); out = Str(t); return true; }
    case Type::Real: {
      std::string t;
      // NaN has to be tested before the sign: NaN < 0 is false, so it would otherwise come out as
      // "Infinity".
      if (!tpjson::append_real(t, v.d)) t = std::isnan(v.d) ? "NaN" : (v.d < 0 ? "-Infinity" : "Infinity");
      out = Str(t);
      return true;
    }
    case Type::Array:
    case Type::Object: out = Str(tpjson::to_string(v, tpjson::Utf8::Pass)); return true;
  }
  return false;
}

}  // namespace

State& st() { return g_state; }

int fail(int code, const char* fmt, ...) {
  // Formatting goes to a local buffer first, so an argument may itself point into g_err, as the
  // result of tpnh_last_error does. Longer messages are cut to fit, and the code is handed back so
  // that callers can return it directly.
  char buf[sizeof g_err];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::memcpy(g_err, buf, sizeof g_err);
  return code;
}

void clear_error() { g_err[0] = '\0'; }

int oom() { return fail(TPNH_ERR_OOM, "out of memory"); }

void warn(const char* fmt, ...) {
  // Once the cap is reached, further warnings are dropped silently, and so is one that finds no
  // memory; a warning never turns a call into a failure.
  if (g_warn.size() >= kMaxWarnings) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  try {
    Str w(buf);
    // Reserving the full cap once means the list does not have to move its entries while it fills.
    if (g_warn.capacity() == 0) g_warn.reserve(kMaxWarnings);
    g_warn.push_back(std::move(w));
  } catch (const std::bad_alloc&) {
  }
}

void clear_warnings() { g_warn.clear(); }

// Lets a host register handlers, set context or begin an invocation without calling tpnh_init
// first; a library already initialised is not reset.
int init_if_needed() { return g_state.initialised ? 0 : tpnh_init(); }

// ---- key/value map ---------------------------------------------------------

KvEntry* KvMap::find(std::string_view key) {
  // Keys compare exactly, including case, unlike the fields of the selected item. The pointer
  // holds only until an entry is added or erased.
  for (KvEntry& e : v_)
    if (e.key.view() == key) return &e;
  return nullptr;
}

const KvEntry* KvMap::find(std::string_view key) const {
  for (const KvEntry& e : v_)
    if (e.key.view() == key) return &e;
  return nullptr;
}

KvMap::SetResult KvMap::set(std::string_view key, const char* value, size_t value_len) {
  // The new value is built before the map is touched, so a failed allocation leaves the old value
  // in place. A null pointer gives a null value, which differs from an empty string.
  Str nv = value ? Str(std::string_view(value, value_len)) : Str();
  if (KvEntry* e = find(key)) {
    e->value = std::move(nv);
    return SET_OK;
  }
  // The limit concerns new keys only; a full map still accepts new values for keys it has.
  if (v_.size() >= kMaxKeys) return SET_FULL;
  KvEntry e{Str(key), std::move(nv)};
  if (v_.size() == v_.capacity()) v_.reserve(v_.empty() ? 16 : v_.capacity() * 2);
  v_.push_back(std::move(e));
  return SET_OK;
}

bool KvMap::erase(std::string_view key) {
  // Since set replaces existing keys, the first match is the only one. The remaining entries keep
  // their order.
  for (size_t i = 0; i < v_.size(); ++i)
    if (v_[i].key.view() == key) {
      v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  return false;
}

KvMap KvMap::clone() const {
  KvMap m;
  // With the room reserved up front, the loop adds entries without reallocating.
  m.v_.reserve(v_.capacity());
  for (const KvEntry& e : v_) m.v_.push_back(KvEntry{e.key.clone(), e.value.clone()});
  return m;
}

// ---- JSON helpers ----------------------------------------------------------

bool parse_json(const char* text, const char* label, uint32_t flags, tpjson::Document& doc) {
  if (!text) {
    fail(TPNH_ERR_INVALID_ARG, "%s: NULL", label);
    return false;
  }
  size_t len = std::strlen(text);
  // Size is checked before parsing, so over-long text is refused without any parsing work. Exactly
  // kMaxJson bytes are still accepted.
  if (len > kMaxJson) {
    fail(TPNH_ERR_INVALID_ARG, "%s: %zu bytes exceeds the %d-byte limit", label, len, static_cast<int>(kMaxJson));
    return false;
  }
  if (!doc.parse(text, len, flags)) {
    const char* msg = doc.error_msg();
    fail(TPNH_ERR_INVALID_ARG, "%s: invalid JSON at byte %zu: %s", label, doc.error_pos(),
         msg && *msg ? msg : "?");
    return false;
  }
  return true;
}

bool scalar_text(const tpjson::Value& v, Str& out) {
  using tpjson::Type;
  // Null succeeds and gives a null text, so a setting can exist without a value. Raw text is taken
  // as it stands, without conversion. Arrays and objects return false and leave out untouched.
  switch (v.type()) {
    case Type::Null: out = Str(); return true;
    case Type::Bool: out = Str(v.get_bool() ? "true" : "false"); return true;
    case Type::String:
    case Type::Raw: out = Str(v.get_str()); return true;
    case Type::Uint: { std::string t; tpjson::append_uint(t, v.get_uint()); out = Str(t); return true; }
    case Type::Sint: { std::string t; tpjson::append_int(t, v.get_sint()); out = Str(t); return true; }
    case Type::Real: {
      double d = v.get_real();
      std::string t;
      if (!tpjson::append_real(t, d)) t = std::isnan(d) ? "NaN" : (d < 0 ? "-Infinity" : "Infinity");
      out = Str(t);
      return true;
    }
    case Type::Array:
    case Type::Object: return false;
  }
  return false;
}

bool eq_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded: 'A' is 65 and becomes 97, 'a'. Other bytes, including those
    // of UTF-8 sequences, must match exactly, and the locale plays no part.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

tpjson::Value prop_ci(const tpjson::Value& obj, std::string_view name) {
  tpjson::Value found;
  if (!obj.is_obj()) return found;
  // The loop runs on after a match, so among names that differ only in case the last one wins. No
  // match, or a value that is no object, gives the default Value.
  for (tpjson::Member m : obj.members())
    if (eq_ci(m.key, name)) found = m.value;
  return found;
}

// ---- settings --------------------------------------------------------------

int bounded_set(KvMap& map, const char* key, const char* value) {
  if (!key) return fail(TPNH_ERR_INVALID_ARG, "NULL key");
  size_t klen = std::strlen(key);
  if (klen > kMaxKey) return fail(TPNH_ERR_INVALID_ARG, "key longer than %d bytes", static_cast<int>(kMaxKey));
  // A null value is allowed and stored as null. Both length limits are inclusive.
  size_t vlen = value ? std::strlen(value) : 0;
  if (value && vlen > kMaxValue)
    return fail(TPNH_ERR_INVALID_ARG, "value longer than %d bytes", static_cast<int>(kMaxValue));
  try {
    if (map.set(std::string_view(key, klen), value, vlen) == KvMap::SET_FULL)
      return fail(TPNH_ERR_INVALID_ARG, "more than %d settings", static_cast<int>(kMaxKeys));
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return 0;
}

int settings_merge_obj(const tpjson::Value& root, bool inside_handler) {
  if (!root.is_obj()) return fail(TPNH_ERR_INVALID_ARG, "settings: not a JSON object");
  // All members are checked before the first one is stored, so a bad member at the end does not
  // leave half of the object merged. Only the key limit or lack of memory can still stop the
  // second loop partway.
  for (tpjson::Member m : root.members()) {
    std::string key(m.key);
    if (m.value.is_ctn())
      return fail(TPNH_ERR_INVALID_ARG, "settings: value of \"%s\" is an object/array (C# throws)", key.c_str());
    if (m.key.size() > kMaxKey)
      return fail(TPNH_ERR_INVALID_ARG, "settings: key longer than %d bytes", static_cast<int>(kMaxKey));
    if (m.key.find('\0') != std::string_view::npos)
      return fail(TPNH_ERR_INVALID_ARG, "settings: key contains NUL");
  }
  KvMap& map = g_state.settings;
  try {
    for (tpjson::Member m : root.members()) {
      Str text;
      scalar_text(m.value, text);
      if (m.value.is_str()) {
        // Values are handed out as C strings, so text after a NUL could not be seen. It is cut
        // here with a warning: "ab", NUL, "cd" is stored as "ab".
        std::string_view t = text.view();
        size_t nul = t.find('\0');
        if (nul != std::string_view::npos) {
          text = Str(t.substr(0, nul));
          warn("settings: value of \"%s\" contains NUL, truncated", std::string(m.key).c_str());
        }
      }
      // The lookup covers everything set so far, so a key given earlier through tpnh_arg_set also
      // counts as a duplicate, not just one repeated in this object.
      if (!inside_handler && map.find(m.key))
        warn("settings: duplicate key \"%s\" (last wins)", std::string(m.key).c_str());
      if (map.set(m.key, text) == KvMap::SET_FULL)
        return fail(TPNH_ERR_INVALID_ARG, "settings: more than %d keys", static_cast<int>(kMaxKeys));
    }
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return 0;
}

}  // namespace tpnh

using namespace tpnh;

// ---- lifecycle -------------------------------------------------------------

TPNH_API int tpnh_init(void) {
  if (g_state.inside) return fail(TPNH_ERR_INVALID_ARG, "tpnh_init inside a handler");
  // Calling this again starts over: handlers registered by the host, context and the current
  // invocation are all lost.
  drop_all();
  clear_error();
  g_state.initialised = true;
  for (size_t i = 0; i < builtin_n; ++i) {
    int rc = register_entry(builtin_tab[i].name, builtin_tab[i].fn, nullptr, true);
    if (rc) return rc;
  }
  return 0;
}

TPNH_API void tpnh_shutdown(void) {
  // tpnh_invoke still uses the handler name and the result after the handler returns, so the state
  // must not be dropped from under it.
  if (g_state.inside) {
    fail(TPNH_ERR_INVALID_ARG, "tpnh_shutdown inside a handler");
    return;
  }
  drop_all();
}

TPNH_API const char* tpnh_version(void) { return "1.0.0"; }

TPNH_API const char* tpnh_last_error(void) { return g_err; }

TPNH_API const char* tpnh_strerror(int code) {
  switch (code) {
    case 0: return "OK";
    case -1: return "ERR_NOT_REGISTERED";
    case -2: return "ERR_BAD_ARGS";
    case -3: return "ERR_HANDLER_FAILED";
    case -4: return "ERR_NO_CALLBACK";
    case -5: return "ERR_INVALID_ARG";
    case -6: return "ERR_OOM";
    default: return "ERR_UNKNOWN";
  }
}

TPNH_API int tpnh_warning_count(void) { return static_cast<int>(g_warn.size()); }

TPNH_API const char* tpnh_warning(int index) {
  // tpnh_invoke_begin empties the list, so warnings have to be read before the next invocation
  // starts.
  if (index < 0 || static_cast<size_t>(index) >= g_warn.size()) return nullptr;
  return g_warn[static_cast<size_t>(index)].c_str();
}

// ---- registry --------------------------------------------------------------

TPNH_API int tpnh_register(const char* name, tpnh_handler_fn fn, void* user_data) {
  if (int rc = init_if_needed()) return rc;
  if (g_state.inside) return fail(TPNH_ERR_INVALID_ARG, "tpnh_register inside a handler");
  if (bad_name(name)) return fail(TPNH_ERR_INVALID_ARG, "register: empty, NULL or over-long name");
  // The name was checked just above, so it can be printed here.
  if (!fn) return fail(TPNH_ERR_INVALID_ARG, "register \"%s\": NULL function", name);
  return register_entry(name, fn, user_data, false);
}

TPNH_API int tpnh_unregister(const char* name) {
  State& s = g_state;
  if (s.inside) return fail(TPNH_ERR_INVALID_ARG, "tpnh_unregister inside a handler");
  if (bad_name(name)) return fail(TPNH_ERR_INVALID_ARG, "unregister: empty, NULL or over-long name");
  // Removal closes the gap, so later handlers move down one index: after index 3 is removed, the
  // former 4 answers to 3. Built-ins can be removed too, and tpnh_init brings them back.
  for (size_t i = 0; i < s.registry.size(); ++i)
    if (s.registry[i].name.view() == name) {
      s.registry.erase(s.registry.begin() + static_cast<std::ptrdiff_t>(i));
      ++s.reg_gen;
      return 0;
    }
  return fail(TPNH_ERR_NOT_REGISTERED, "\"%s\" is not registered", name);
}

TPNH_API int tpnh_is_registered(const char* name) { return name && find_handler(name) ? 1 : 0; }

TPNH_API int tpnh_is_builtin(const char* name) {
  if (!name) return 0;
  Handler* h = find_handler(name);
  return h && h->builtin ? 1 : 0;
}

TPNH_API int tpnh_count(void) { return static_cast<int>(g_state.registry.size()); }

TPNH_API const char* tpnh_name(int index) {
  if (index < 0 || static_cast<size_t>(index) >= g_state.registry.size()) return nullptr;
  return g_state.registry[static_cast<size_t>(index)].name.c_str();
}

// ---- context ---------------------------------------------------------------

TPNH_API int tpnh_set_context(const char* key, const char* value) {
  if (int rc = init_if_needed()) return rc;
  State& s = g_state;
  if (s.inside) return fail(TPNH_ERR_INVALID_ARG, "tpnh_set_context inside a handler");
  if (!key || !*key) return fail(TPNH_ERR_INVALID_ARG, "set_context: empty key");
  size_t klen = std::strlen(key);
  if (klen > kMaxKey) return fail(TPNH_ERR_INVALID_ARG, "key longer than %d bytes", static_cast<int>(kMaxKey));
  // A null value removes the key, and succeeds even if the key was not there. An empty string is
  // kept as a value.
  if (!value) {
    s.context.erase(key);
    return 0;
  }
  size_t vlen = std::strlen(value);
  if (vlen > kMaxValue) return fail(TPNH_ERR_INVALID_ARG, "value longer than %d bytes", static_cast<int>(kMaxValue));
  try {
    if (s.context.set(std::string_view(key, klen), value, vlen) == KvMap::SET_FULL)
      return fail(TPNH_ERR_INVALID_ARG, "too many context keys");
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return 0;
}

TPNH_API const char* tpnh_context_get(const char* key) {
  if (!key) return nullptr;
  const KvEntry* e = g_state.context.find(key);
  return e ? e->value.c_str() : nullptr;
}

// ---- invocation ------------------------------------------------------------

TPNH_API int tpnh_invoke_begin(const char* name) {
  if (int rc = init_if_needed()) return rc;
  State& s = g_state;
  if (s.inside) return fail(TPNH_ERR_INVALID_ARG, "tpnh_invoke_begin inside a handler");
  if (bad_name(name)) return fail(TPNH_ERR_INVALID_ARG, "invoke_begin: empty, NULL or over-long name");
  // The old invocation is dropped only after the name has passed, so a refused call leaves the
  // earlier arguments and warnings in place. Whether the name is registered is not checked until
  // tpnh_invoke.
  drop_invocation();
  clear_warnings();
  try {
    s.handler_name = Str(name);
  } catch (const std::bad_alloc&) {
    return oom();
  }
  // Set only once the name is stored; if that fails, the argument setters and tpnh_invoke keep
  // refusing.
  s.begun = true;
  clear_error();
  return 0;
}

TPNH_API int tpnh_arg_set(const char* key, const char* value) {
  if (int rc = arg_state_check("tpnh_arg_set")) return rc;
  // The key's length is not checked until bounded_set, hence the 200-byte cut in the message.
  if (key && g_state.settings.find(key)) warn("arg_set: duplicate key \"%.200s\" (last wins)", key);
  return bounded_set(g_state.settings, key, value);
}

TPNH_API int tpnh_arg_set_json(const char* json) {
  if (int rc = arg_state_check("tpnh_arg_set_json")) return rc;
  try {
    tpjson::Document doc;
    if (!parse_json(json, "arg_set_json", tpjson::MODE_HANDLER_ARGS, doc)) return TPNH_ERR_INVALID_ARG;
    // The object is merged into the arguments already set and does not replace them, so several
    // calls add up.
    return settings_merge_obj(doc.root(), false);
  } catch (const std::bad_alloc&) {
    return oom();
  }
}

TPNH_API int tpnh_arg_set_item(const char* json) {
  if (int rc = arg_state_check("tpnh_arg_set_item")) return rc;
  try {
    tpjson::Document doc;
    if (!parse_json(json, "arg_set_item", tpjson::MODE_HANDLER_ARGS, doc)) return TPNH_ERR_INVALID_ARG;
    if (!doc.root().is_obj()) return fail(TPNH_ERR_INVALID_ARG, "arg_set_item: not a JSON object");
    // The document ends with this call, so the item needs a tree of its own. It is built before
    // the assignment; a failure keeps the previous item.
    auto copy = std::make_unique<tpjson::MValue>(tpjson::MValue::from(doc.root()));
    g_state.item = std::move(copy);
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return 0;
}

TPNH_API int tpnh_invoke(void) {
  if (int rc = arg_state_check("tpnh_invoke")) return rc;
  State& s = g_state;
  result_reset();
  Handler* h = find_handler(s.handler_name.view());
  if (!h) {
    // An unknown name still counts as invoked, with a snapshot and a last code, so the state
    // afterwards looks like that of a handler that failed.
    s.invoked = true;
    try {
      s.before = s.settings.clone();
    } catch (const std::bad_alloc&) {
      s.before.clear();
      return oom();
    }
    s.result.last_code = TPNH_ERR_NOT_REGISTERED;
    return fail(TPNH_ERR_NOT_REGISTERED, "no handler registered as \"%s\"", s.handler_name.c_str());
  }
  try {
    // The snapshot is taken before the handler runs, because the handler changes the settings in
    // place.
    s.before = s.settings.clone();
  } catch (const std::bad_alloc&) {
    return oom();
  }
  tpnh_handler_fn fn = h->fn;
  void* user = h->user;
  // Clearing the old error lets the check after the call tell whether the handler left a message
  // of its own.
  clear_error();
  s.inside = true;
  int rc;
  try {
    rc = fn(s.handler_name.c_str(), user);
  } catch (...) {
    // a C++ host's handler may throw: leave the library usable and let the host see it
    s.inside = false;
    s.invoked = true;
    throw;
  }
  s.inside = false;
  s.invoked = true;
  // Valid codes run from 0 down to TPNH_ERR_OOM. A handler that returns 7, for instance, is
  // reported as TPNH_ERR_HANDLER_FAILED, with the 7 kept in the message.
  if (rc > 0 || rc < TPNH_ERR_OOM) {
    fail(TPNH_ERR_HANDLER_FAILED, "handler \"%s\" returned %d (not an TPNH code)", s.handler_name.c_str(), rc);
    rc = TPNH_ERR_HANDLER_FAILED;
  } else if (rc != 0 && g_err[0] == '\0') {
    fail(rc, "handler \"%s\": %s", s.handler_name.c_str(), tpnh_strerror(rc));
  }
  s.result.last_code = rc;
  return rc;
}

TPNH_API const char* tpnh_in_get(const char* key) {
  if (!g_state.begun || !key) return nullptr;
  // This reads the live settings, so a handler sees its own changes as well as the host's
  // arguments.
  const KvEntry* e = g_state.settings.find(key);
  return e ? e->value.c_str() : nullptr;
}

TPNH_API const char* tpnh_item_get(const char* path) {
  State& s = g_state;
  if (!path || !s.item || s.item->type != tpjson::Type::Object) return nullptr;
  const tpjson::MValue* cur = s.item.get();
  std::string_view rest(path);
  // Each round takes one segment of the path. For "A.B" the first finds dot at 1 and looks up "A",
  // leaving "B"; the second finds no dot, looks up "B" and stops. Anything but an object on the
  // way ends the search, so array elements cannot be reached.
  while (true) {
    size_t dot = rest.find('.');
    std::string_view seg = rest.substr(0, dot);
    if (cur->type != tpjson::Type::Object) return nullptr;
    const tpjson::MValue* next = nullptr;
    // There is no break, so the last of several matching names wins, as in prop_ci.
    for (const auto& m : cur->obj)
      if (eq_ci(m.first, seg)) next = &m.second;
    if (!next) return nullptr;
    cur = next;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  try {
    Str text;
    if (!mvalue_text(*cur, text)) return nullptr;
    // The text is kept in the state so that the returned pointer outlives this call; the next
    // successful lookup replaces it.
    s.ret_item_get = std::move(text);
  } catch (const std::bad_alloc&) {
    oom();
    return nullptr;
  }
  return s.ret_item_get.c_str();
}

TPNH_API int tpnh_item_set(const char* name, const char* value) {
  State& s = g_state;
  if (!s.inside) return fail(TPNH_ERR_INVALID_ARG, "%s outside a handler", "tpnh_item_set");
  // tpnh_item_get splits paths at dots, so a field with a dot in its name could not be read back.
  if (!name || !*name || std::strchr(name, '.'))
    return fail(TPNH_ERR_INVALID_ARG, "item_set: top-level field name required");
  if (!s.item) return fail(TPNH_ERR_BAD_ARGS, "item_set: no SelectedItem (C#: NullReferenceException)");
  if (std::strlen(name) > kMaxKey) return fail(TPNH_ERR_INVALID_ARG, "key longer than %d bytes", static_cast<int>(kMaxKey));
  if (value && std::strlen(value) > kMaxValue)
    return fail(TPNH_ERR_INVALID_ARG, "value longer than %d bytes", static_cast<int>(kMaxValue));
  try {
    std::string key(name);
    tpjson::MValue v = value ? tpjson::MValue::string(value) : tpjson::MValue::null_value();
    auto& obj = s.item->obj;
    // Key, value and room are all ready before anything is erased, so a failed allocation cannot
    // lose the old field.
    obj.reserve(obj.size() + 1);
    // All spellings of the name are removed, since lookups ignore case. Going backwards keeps the
    // indexes still to be visited valid after an erase. The new field is then added at the end, so
    // a replaced field changes its position.
    for (size_t i = obj.size(); i-- > 0;)
      if (eq_ci(obj[i].first, key)) obj.erase(obj.begin() + static_cast<std::ptrdiff_t>(i));
    obj.emplace_back(std::move(key), std::move(v));
  } catch (const std::bad_alloc&) {
    return oom();
  }
  return 0;
}
