// Values, containers, errors, arming, destructive operations, hash, ids, lifecycle.
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "tpjson.h"
#include "tpmhash.h"

namespace tpis {

// Zero-filled at program start, so `initialised` is 0 until tpis_init_once runs. Index 0 of
// `scopes` and `mem_blob` is the local scope, index 1 the roaming one.
state g;

// Outside the state record: survive re-initialisation.
static char g_err[kErrMax + 1];
// Allocated on the first warning with room for kWarnCap pointers and never resized; each entry
// owns its text.
static char** g_warn;
static size_t g_nwarn;
// Owns the text most recently handed out through tpis_ret; replaced by the next one.
static char* g_ret;

// ---- errors, warnings, returned texts ---------------------------------------

int tpis_err(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to kErrMax bytes and still terminated. The code is handed back so that
  // callers can write `return tpis_err(...)`.
  std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
  return code;
}

void tpis_clear_err() { g_err[0] = 0; }

void tpis_warn(const char* fmt, ...) {
  // Once kWarnCap warnings are held, further ones are dropped silently until warnings_free empties
  // the list.
  if (g_nwarn >= kWarnCap) return;
  char buf[kWarnMax + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!g_warn) {
    g_warn = static_cast<char**>(std::calloc(kWarnCap, sizeof(char*)));
    if (!g_warn) return;
  }
  char* c = tpis_strdup(buf);
  if (!c) return;
  g_warn[g_nwarn++] = c;
}

// Also resets the pointer and the count, so tpis_warn can start a new list afterwards.
void warnings_free() {
  for (size_t i = 0; i < g_nwarn; ++i) std::free(g_warn[i]);
  std::free(g_warn);
  g_warn = nullptr;
  g_nwarn = 0;
}

// Copies exactly n bytes and adds the terminator itself, so s needs no terminator but must have n
// readable bytes. The caller owns the result.
char* tpis_strndup(const char* s, size_t n) {
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (!c) return nullptr;
  std::memcpy(c, s, n);
  c[n] = 0;
  return c;
}

char* tpis_strdup(const char* s) { return s ? tpis_strndup(s, std::strlen(s)) : nullptr; }

// Frees the previously returned text, so a pointer a caller got earlier through this slot is dead
// after the next text-returning call.
const char* tpis_ret(char* heap_text) {
  std::free(g_ret);
  g_ret = heap_text;
  return g_ret;
}

const char* tpis_ret_copy(const char* s) {
  // The copy is made before tpis_ret frees the old text, so s may itself be the text returned last
  // time.
  char* c = tpis_strdup(s);
  if (!c) {
    tpis_ret(nullptr);
    tpis_err(TPIS_ERR_OOM, "out of memory");
    return nullptr;
  }
  return tpis_ret(c);
}

void ret_free() { tpis_ret(nullptr); }

// ---- rules ------------------------------------------------------------------

int tpis_utf8_valid(const char* bytes, size_t len) {
  // The empty length is accepted before the view is built, so `bytes` is not looked at when len is
  // 0.
  return len == 0 || tpjson::is_valid_utf8(std::string_view(bytes, len)) ? 1 : 0;
}

// Rule for container names, keys and prefixes: not null, not empty, at most kNameMax bytes, valid
// UTF-8. `word` names the argument in the message.
int tpis_check_name(const char* s, const char* word) {
  if (!s) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is NULL", word);
  if (!*s) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is empty", word);
  // Scanning stops one byte past the limit: a 65536-byte name gives n = 65536 and passes, anything
  // longer gives 65537 and is refused without reading the rest.
  size_t n = strnlen(s, kNameMax + 1);
  if (n > kNameMax) return tpis_err(TPIS_ERR_INVALID_ARG, "%s longer than %u bytes", word, unsigned(kNameMax));
  if (!tpis_utf8_valid(s, n)) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is not valid UTF-8", word);
  return 0;
}

// Same as tpis_check_name but with the larger kTextMax limit, and an empty text is allowed.
int tpis_check_text(const char* s, const char* word) {
  if (!s) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is NULL", word);
  size_t n = strnlen(s, kTextMax + 1);
  if (n > kTextMax) return tpis_err(TPIS_ERR_INVALID_ARG, "%s longer than %u bytes", word, unsigned(kTextMax));
  if (!tpis_utf8_valid(s, n)) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is not valid UTF-8", word);
  return 0;
}

// Must pass before the number is used as an index into g.scopes, which has two elements.
int check_scope(int scope) {
  if (scope != 0 && scope != 1)
    return tpis_err(TPIS_ERR_INVALID_ARG, "scope must be 0 (LOCAL) or 1 (ROAMING)");
  return 0;
}

// A null container means "settings". An empty string is not replaced and is later refused by
// tpis_check_name.
const char* cont_name(const char* c) { return c ? c : "settings"; }

const char* scope_word(int scope) { return scope == 0 ? "local" : "roaming"; }

// ---- records ------------------------------------------------------------------

void value_free(void* p) {
  if (!p) return;
  value* v = static_cast<value*>(p);
  std::free(v->s);
  std::free(v);
}

void bm_free(void* p) {
  if (!p) return;
  bm* b = static_cast<bm*>(p);
  std::free(b->file);
  std::free(b);
}

void fav_free(void* p) {
  if (!p) return;
  fav* f = static_cast<fav*>(p);
  std::free(f->metadata);
  std::free(f->name);
  std::free(f);
}

// For containers allocated on the heap: om_free releases the contents, then the map record itself
// is freed. Maps embedded in a scope get om_free alone.
void cont_free(void* p) {
  if (!p) return;
  om* m = static_cast<om*>(p);
  om_free(m);
  std::free(m);
}

void props_free(void* p) { cont_free(p); }

value* value_new(int32_t type) {
  value* v = static_cast<value*>(std::calloc(1, sizeof(value)));
  if (v) v->type = type;
  return v;
}

// Returns null when memory runs out, and also for a null s, because tpis_strdup yields null for
// it.
value* value_new_str(const char* s) {
  value* v = value_new(T_STR);
  if (!v) return nullptr;
  v->s = tpis_strdup(s);
  if (!v->s) {
    std::free(v);
    return nullptr;
  }
  return v;
}

// ---- scopes ---------------------------------------------------------------------

void scope_init(scope* s) {
  // The order must follow enum ScopeMap, since the index picks the free function: slot 4 is
  // M_BOOKMARKS and gets bm_free. A new map needs an entry at the same position here.
  static const free_fn fns[M_COUNT] = {cont_free, std::free, std::free, sl_free_v, bm_free,
                                       sl_free_v, fav_free,  props_free, std::free};
  for (int i = 0; i < M_COUNT; ++i) om_init(&s->maps[i], fns[i]);
  // Old contents are overwritten, not freed, so scope_init is for fresh memory; a scope in use
  // goes through scope_free.
  s->quar = nullptr;
  s->nquar = 0;
  s->capquar = 0;
  s->load_failed = 0;
}

static void quar_free_all(scope* s) {
  for (size_t i = 0; i < s->nquar; ++i) {
    std::free(s->quar[i].path);
    std::free(s->quar[i].why);
    std::free(s->quar[i].raw);
  }
  std::free(s->quar);
  s->quar = nullptr;
  s->nquar = 0;
  s->capquar = 0;
}

void scope_free(scope* s) {
  for (int i = 0; i < M_COUNT; ++i) om_free(&s->maps[i]);
  quar_free_all(s);
  s->load_failed = 0;
}

// Exchanges ownership by plain struct copies: the quarantine arrays change hands without being
// duplicated, so no allocation can fail midway.
void scope_swap(scope* a, scope* b) {
  scope t = *a;
  *a = *b;
  *b = t;
}

int quar_add(scope* s, const char* path, const char* why, const char* raw) {
  if (s->nquar == s->capquar) {
    // Capacity grows 4, 8, 16 and so on.
    size_t ncap = s->capquar ? s->capquar * 2 : 4;
    // The result goes to a temporary first, so the old array is still owned by the scope if
    // realloc fails.
    void* p = std::realloc(s->quar, ncap * sizeof(quarantine_entry));
    if (!p) return -1;
    s->quar = static_cast<quarantine_entry*>(p);
    s->capquar = ncap;
  }
  // Null path and why are stored as empty strings, while a null raw stays null, meaning there is
  // no JSON for the entry.
  quarantine_entry q{tpis_strdup(path ? path : ""), tpis_strdup(why ? why : ""), nullptr};
  if (raw) q.raw = tpis_strdup(raw);
  // Entries are added whole or not at all: if any copy failed, the others are freed and nquar is
  // left unchanged.
  if (!q.path || !q.why || (raw && !q.raw)) {
    std::free(q.path);
    std::free(q.why);
    std::free(q.raw);
    return -1;
  }
  s->quar[s->nquar++] = q;
  return 0;
}

// Returns a pointer still owned by the scope. Null means "not there" when create is 0, and out of
// memory when create is 1. The scope number must already be checked.
om* scope_container(int sc, const char* name, int create) {
  om* conts = &g.scopes[sc].maps[M_CONTAINERS];
  om* c = static_cast<om*>(om_get(conts, name));
  if (c || !create) return c;
  c = static_cast<om*>(std::malloc(sizeof(om)));
  if (!c) return nullptr;
  om_init(c, value_free);
  if (om_put(conts, name, c) != 0) {
    // The new map is still empty here, so freeing the bare record is enough.
    std::free(c);
    return nullptr;
  }
  return c;
}

// Calls the listener synchronously, after the store has been changed. Kinds used here are 1 for a
// value set, 2 for a key removed and 3 for a reset; null area or key means the event covers
// everything at that level.
void fire(int sc, const char* area, const char* key, int kind) {
  if (g.change_cb) g.change_cb(g.change_user, sc, area, key, kind);
}

// ---- lifecycle ----------------------------------------------------------------------

static int mem_load(void*, int sc, char** data, size_t* len) {
  // 1 tells "nothing saved yet" apart from 0, which means data was delivered.
  if (!g.mem_blob[sc]) return 1;
  *data = g.mem_blob[sc];
  *len = std::strlen(g.mem_blob[sc]);
  return 0;
}

static int mem_save(void*, int sc, const char* data, size_t len) {
  // Copying before freeing keeps the previous blob intact when memory runs out.
  char* c = tpis_strndup(data, len);
  if (!c) return -1;
  std::free(g.mem_blob[sc]);
  g.mem_blob[sc] = c;
  return 0;
}

// Exported calls that touch g run this first; after the first time it returns at once. The memset
// wipes everything in g, so nothing may be set there earlier. It also serves a restart after
// tpis_shutdown.
void tpis_init_once() {
  if (g.initialised) return;
  std::memset(&g, 0, sizeof g);
  scope_init(&g.scopes[0]);
  scope_init(&g.scopes[1]);
  g.mem_table = tpis_backend{sizeof(tpis_backend), nullptr, mem_load, nullptr, mem_save};
  g.initialised = 1;
}

// ---- values -----------------------------------------------------------------------

static int check_ids(int sc, const char* container, const char* key) {
  int rc = check_scope(sc);
  if (rc) return rc;
  rc = tpis_check_name(cont_name(container), "container");
  if (rc) return rc;
  return tpis_check_name(key, "key");
}

// Shared search behind the getters, tpis_type_of, tpis_has and tpis_remove. asked_type 0 accepts
// any type. On success *out points at the record inside the store, so it must not be freed or kept
// across a change.
int lookup(int sc, const char* container, const char* key, int asked_type, value** out) {
  int rc = check_ids(sc, container, key);
  if (rc) return rc;
  const char* cn = cont_name(container);
  om* c = scope_container(sc, cn, 0);
  if (!c) return tpis_err(TPIS_ERR_NO_SUCH_CONTAINER, "no container '%.200s'", cn);
  value* v = static_cast<value*>(om_get(c, key));
  if (!v) return tpis_err(TPIS_ERR_NO_SUCH_KEY, "no key '%.200s'", key);
  // A mismatch is an error and never a conversion: asking for T_I64 (2) on a T_STR (1) value fails
  // and leaves the stored value alone.
  if (asked_type && v->type != asked_type)
    return tpis_err(TPIS_ERR_TYPE_MISMATCH, "key '%.200s' has type %d, asked for %d (value kept, D6)", key,
                    int(v->type), asked_type);
  if (out) *out = v;
  return 0;
}

// Takes ownership of v in every case: the container owns it on success, and it is freed here on
// failure. Arguments must have passed check_ids.
int put_value(int sc, const char* container, const char* key, value* v) {
  const char* cn = cont_name(container);
  om* c = scope_container(sc, cn, 1);
  if (!c || om_put(c, key, v) != 0) {
    value_free(v);
    // A container created just now for this value must not stay behind empty.
    if (c && om_count(c) == 0) om_del(&g.scopes[sc].maps[M_CONTAINERS], cn);
    return tpis_err(TPIS_ERR_OOM, "out of memory");
  }
  fire(sc, cn, key, 1);
  return 0;
}

// Common path for setters that need no check of the value itself. Arguments are checked before
// `make` allocates, so a refused call has nothing to release.
static int set_common(int sc, const char* container, const char* key, value* (*make)(const void*), const void* arg) {
  tpis_init_once();
  tpis_clear_err();
  int rc = check_ids(sc, container, key);
  if (rc) return rc;
  value* v = make(arg);
  if (!v) return tpis_err(TPIS_ERR_OOM, "out of memory");
  return put_value(sc, container, key, v);
}

}  // namespace tpis

using namespace tpis;

extern "C" {

int tpis_set_str(int sc, const char* container, const char* key, const char* text) {
  tpis_init_once();
  tpis_clear_err();
  int rc = check_ids(sc, container, key);
  if (rc) return rc;
  // Checked before the copy is made, so an oversized or malformed text costs no allocation and
  // leaves the old value in place.
  rc = tpis_check_text(text, "value");
  if (rc) return rc;
  value* v = value_new_str(text);
  if (!v) return tpis_err(TPIS_ERR_OOM, "out of memory");
  return put_value(sc, container, key, v);
}

int tpis_set_i64(int sc, const char* container, const char* key, int64_t x) {
  // The lambda captures nothing, so it converts to the plain function pointer set_common expects;
  // x travels by address and outlives the call.
  return set_common(
      sc, container, key,
      [](const void* a) {
        value* v = value_new(T_I64);
        if (v) v->i = *static_cast<const int64_t*>(a);
        return v;
      },
      &x);
}

int tpis_set_f64(int sc, const char* container, const char* key, double x) {
  tpis_init_once();
  tpis_clear_err();
  int rc = check_ids(sc, container, key);
  if (rc) return rc;
  // Comes after the id checks, so a bad key is reported before a bad number.
  if (!std::isfinite(x)) return tpis_err(TPIS_ERR_INVALID_ARG, "f64 must be finite (NaN/Inf cannot be stored)");
  value* v = value_new(T_F64);
  if (!v) return tpis_err(TPIS_ERR_OOM, "out of memory");
  v->d = x;
  return put_value(sc, container, key, v);
}

int tpis_set_bool(int sc, const char* container, const char* key, int x) {
  // Any nonzero input is stored as 1, so 7 reads back as 1.
  int b = x != 0;
  return set_common(
      sc, container, key,
      [](const void* a) {
        value* v = value_new(T_BOOL);
        if (v) v->b = *static_cast<const int*>(a);
        return v;
      },
      &b);
}

int tpis_get_str(int sc, const char* container, const char* key, const char** out) {
  tpis_init_once();
  tpis_clear_err();
  if (!out) return tpis_err(TPIS_ERR_INVALID_ARG, "out is NULL");
  *out = nullptr;
  // By now *out has been set to null, so every later failure leaves it null. The numeric getters
  // instead leave *out untouched on error.
  value* v = nullptr;
  int rc = lookup(sc, container, key, T_STR, &v);
  if (rc) return rc;
  // The caller gets a copy that lives until the next text-returning call, not a pointer into the
  // store, so changing the key does not affect it.
  const char* r = tpis_ret_copy(v->s ? v->s : "");
  if (!r) return TPIS_ERR_OOM;
  *out = r;
  return 0;
}

int tpis_get_i64(int sc, const char* container, const char* key, int64_t* out) {
  tpis_init_once();
  tpis_clear_err();
  if (!out) return tpis_err(TPIS_ERR_INVALID_ARG, "out is NULL");
  value* v = nullptr;
  int rc = lookup(sc, container, key, T_I64, &v);
  if (rc) return rc;
  *out = v->i;
  return 0;
}

int tpis_get_f64(int sc, const char* container, const char* key, double* out) {
  tpis_init_once();
  tpis_clear_err();
  if (!out) return tpis_err(TPIS_ERR_INVALID_ARG, "out is NULL");
  value* v = nullptr;
  int rc = lookup(sc, container, key, T_F64, &v);
  if (rc) return rc;
  *out = v->d;
  return 0;
}

int tpis_get_bool(int sc, const char* container, const char* key, int* out) {
  tpis_init_once();
  tpis_clear_err();
  if (!out) return tpis_err(TPIS_ERR_INVALID_ARG, "out is NULL");
  value* v = nullptr;
  int rc = lookup(sc, container, key, T_BOOL, &v);
  if (rc) return rc;
  *out = v->b ? 1 : 0;
  return 0;
}

// Shares one return value between both outcomes: a ValueType from 1 to 4 on success, a negative
// error code otherwise.
int tpis_type_of(int sc, const char* container, const char* key) {
  tpis_init_once();
  tpis_clear_err();
  value* v = nullptr;
  int rc = lookup(sc, container, key, 0, &v);
  return rc ? rc : v->type;
}

int tpis_has(int sc, const char* container, const char* key) {
  tpis_init_once();
  tpis_clear_err();
  // Every failure, a bad scope or an invalid key included, becomes 0; tpis_last_error still holds
  // the reason that lookup recorded.
  return lookup(sc, container, key, 0, nullptr) == 0 ? 1 : 0;
}

int tpis_remove(int sc, const char* container, const char* key) {
  tpis_init_once();
  tpis_clear_err();
  // Besides reporting a missing key, success here guarantees that scope_container below returns a
  // container.
  int rc = lookup(sc, container, key, 0, nullptr);
  if (rc) return rc;
  const char* cn = cont_name(container);
  om* c = scope_container(sc, cn, 0);
  om_del(c, key);
  // Removing the last key removes its container too, as put_value and tpis_clear_where do. The map
  // behind c is freed by this, so c must not be used afterwards.
  if (om_count(c) == 0) om_del(&g.scopes[sc].maps[M_CONTAINERS], cn);
  fire(sc, cn, key, 2);
  return 0;
}

int tpis_key_count(int sc, const char* container) {
  tpis_init_once();
  tpis_clear_err();
  if (check_scope(sc)) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  const char* cn = cont_name(container);
  int rc = tpis_check_name(cn, "container");
  if (rc) return rc;
  om* c = scope_container(sc, cn, 0);
  // A container that does not exist counts as 0 keys and is not an error.
  return c ? static_cast<int>(om_count(c)) : 0;
}

// Returns a temporary copy of the key, or null. It does not clear the last error, so after null an
// older message may still be there.
const char* tpis_key_at(int sc, const char* container, int index) {
  tpis_init_once();
  if (sc != 0 && sc != 1) return nullptr;
  const char* cn = cont_name(container);
  om* c = static_cast<om*>(om_get(&g.scopes[sc].maps[M_CONTAINERS], cn));
  if (!c) return nullptr;
  const om_entry* e = om_at(c, index);
  return e ? tpis_ret_copy(e->key) : nullptr;
}

int tpis_container_count(int sc) {
  tpis_init_once();
  if (sc != 0 && sc != 1) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  return static_cast<int>(om_count(&g.scopes[sc].maps[M_CONTAINERS]));
}

const char* tpis_container_at(int sc, int index) {
  tpis_init_once();
  if (sc != 0 && sc != 1) return nullptr;
  const om_entry* e = om_at(&g.scopes[sc].maps[M_CONTAINERS], index);
  return e ? tpis_ret_copy(e->key) : nullptr;
}

// Delays are ordinary 64-bit values in a container of the local scope, so the general functions
// can see and change them as well.
int tpis_delay_set(const char* key, int x) { return tpis_set_i64(0, "delayContainer", key, x); }

int tpis_delay_get(const char* key, int* out) {
  tpis_init_once();
  tpis_clear_err();
  if (!out) return tpis_err(TPIS_ERR_INVALID_ARG, "out is NULL");
  value* v = nullptr;
  int rc = lookup(0, "delayContainer", key, T_I64, &v);
  if (rc) return rc;
  // The value may have been written by tpis_set_i64 with a wider number: 3000000000 exceeds
  // 2147483647 and is refused instead of being cut, with *out unchanged.
  if (v->i < INT32_MIN || v->i > INT32_MAX) return tpis_err(TPIS_ERR_TYPE_MISMATCH, "stored delay does not fit int");
  *out = static_cast<int>(v->i);
  return 0;
}

// ---- callbacks, arming, destructive operations ---------------------------------------

int tpis_set_change_cb(tpis_change_cb cb, void* user) {
  tpis_init_once();
  // A null cb switches notifications off, since fire tests it. The user pointer is only passed
  // back, never freed.
  g.change_cb = cb;
  g.change_user = user;
  return 0;
}

// The setting stays on until it is switched off here or tpis_shutdown clears it; the resets below
// do not use it up.
int tpis_arm_destructive(int arm) {
  tpis_init_once();
  g.armed = arm != 0;
  return 0;
}

int tpis_is_armed(void) {
  tpis_init_once();
  return g.armed;
}

int tpis_reset_scope(int sc) {
  tpis_init_once();
  tpis_clear_err();
  if (sc != 0 && sc != 1) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  // Tested before anything is freed, so a refused call changes nothing.
  if (!g.armed) return tpis_err(TPIS_ERR_NOT_ARMED, "%s", kNotArmed);
  scope* s = &g.scopes[sc];
  for (int i = 0; i < M_COUNT; ++i)
    if (i != M_FAVOURITES) om_free(&s->maps[i]);
  quar_free_all(s);
  // Lifts the ban on overwriting the stored blob, since the scope now starts from empty.
  s->load_failed = 0;
  fire(sc, nullptr, nullptr, 3);
  return 0;
}

int tpis_reset_container(int sc, const char* container) {
  tpis_init_once();
  tpis_clear_err();
  if (sc != 0 && sc != 1) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  const char* cn = cont_name(container);
  int rc = tpis_check_name(cn, "container");
  if (rc) return rc;
  if (!g.armed) return tpis_err(TPIS_ERR_NOT_ARMED, "%s", kNotArmed);
  // Here a missing container is an error, while tpis_clear_where returns 0 for it. One kind 3
  // event stands for all keys removed.
  if (!om_del(&g.scopes[sc].maps[M_CONTAINERS], cn))
    return tpis_err(TPIS_ERR_NO_SUCH_CONTAINER, "no container '%.200s'", cn);
  fire(sc, cn, nullptr, 3);
  return 0;
}

// Returns how many keys were removed. With keys "a.x", "b" and "a.y" and the prefix "a." it
// removes two, fires two events and leaves "b".
int tpis_clear_where(int sc, const char* container, const char* prefix) {
  tpis_init_once();
  tpis_clear_err();
  if (sc != 0 && sc != 1) return tpis_err(TPIS_ERR_INVALID_ARG, "bad scope");
  const char* cn = cont_name(container);
  int rc = tpis_check_name(cn, "container");
  if (rc) return rc;
  // An empty prefix, which would match every key, is refused by the name rule.
  rc = tpis_check_name(prefix, "key_prefix");
  if (rc) return rc;
  if (!g.armed) return tpis_err(TPIS_ERR_NOT_ARMED, "%s", kNotArmed);
  om* c = scope_container(sc, cn, 0);
  if (!c) return 0;
  size_t plen = std::strlen(prefix);
  int removed = 0;
  // Walks from the last index down, so the entries still to visit lie below the one removed. The
  // signed type lets the loop end: a count of 0 starts at -1 and does not run.
  for (long i = static_cast<long>(om_count(c)) - 1; i >= 0; --i) {
    const om_entry* e = om_at(c, i);
    if (!e || std::strncmp(e->key, prefix, plen) != 0) continue;
    // The key text belongs to the entry om_del is about to remove, and fire still needs it
    // afterwards.
    char* k = tpis_strdup(e->key);
    if (!k) return tpis_err(TPIS_ERR_OOM, "out of memory");
    om_del(c, k);
    ++removed;
    bool empty = om_count(c) == 0;
    if (empty) om_del(&g.scopes[sc].maps[M_CONTAINERS], cn);
    fire(sc, cn, k, 2);
    std::free(k);
    // The container, and with it c, was freed above, so the loop must not test it again.
    if (empty) break;
  }
  return removed;
}

int tpis_playlists_reset(void) {
  tpis_init_once();
  tpis_clear_err();
  if (!g.armed) return tpis_err(TPIS_ERR_NOT_ARMED, "%s", kNotArmed);
  // Playlists are kept in the roaming scope. Their three maps are emptied together before the
  // single event, so the listener never sees members or contents without their playlist.
  scope* s = &g.scopes[1];
  om_free(&s->maps[M_PLAYLISTS]);
  om_free(&s->maps[M_PL_MEMBERS]);
  om_free(&s->maps[M_PL_CONTENTS]);
  fire(1, "PlaylistService", nullptr, 3);
  return 0;
}

int tpis_favourites_reset(const char* confirm) {
  tpis_init_once();
  tpis_clear_err();
  if (!g.armed) return tpis_err(TPIS_ERR_NOT_ARMED, "%s", kNotArmed);
  // Needs the exact phrase on top of arming; a null, shorter or differently cased text is refused
  // with the same error code as a missing arm.
  if (!confirm || std::strcmp(confirm, "REVOKE-ALL-FAVOURITES") != 0)
    return tpis_err(TPIS_ERR_NOT_ARMED, "tpis_favourites_reset also needs confirm == \"REVOKE-ALL-FAVOURITES\"");
  om_free(&g.scopes[0].maps[M_FAVOURITES]);
  fire(0, "FutureAccessList", nullptr, 3);
  return 0;
}

// ---- errors, warnings ---------------------------------------------------------------

const char* tpis_last_error(void) { return g_err; }

const char* tpis_error_name(int code) {
  switch (code) {
    case 0: return "OK";
    case -1: return "ERR_NO_SUCH_KEY";
    case -2: return "ERR_NO_SUCH_CONTAINER";
    case -3: return "ERR_TYPE_MISMATCH";
    case -4: return "ERR_NOT_ARMED";
    case -5: return "ERR_NO_BACKEND";
    case -6: return "ERR_SERIALIZE";
    case -7: return "ERR_INVALID_ARG";
    case -8: return "ERR_OOM";
    case -9: return "ERR_BACKEND";
    case -10: return "ERR_NO_SCHEMA";
    // Also reached for positive numbers, such as a type returned by tpis_type_of.
    default: return "ERR_UNKNOWN";
  }
}

int tpis_warning_count(void) { return static_cast<int>(g_nwarn); }

const char* tpis_warning(int index) {
  if (index < 0 || static_cast<size_t>(index) >= g_nwarn) return nullptr;
  // Points straight into the list, not at a copy. Later warnings do not move it, but it dies with
  // tpis_warnings_clear or tpis_shutdown.
  return g_warn[index];
}

// Also makes room again once the list has reached its cap.
void tpis_warnings_clear(void) { warnings_free(); }

// ---- hash, ids ------------------------------------------------------------------------

}  // extern "C"

namespace tpis {

// Internal form that only returns codes; the exported tpis_stable_hash adds the message text.
int tpis_stable_hash_i(const char* text, int32_t* out) {
  if (!text || !out) return TPIS_ERR_INVALID_ARG;
  if (!tpis_utf8_valid(text, std::strlen(text))) return TPIS_ERR_INVALID_ARG;
  int rc = tpmhash_stable_utf8(text, out);
  // Result 5 is the one reported as out of memory; any other nonzero result becomes an invalid
  // argument.
  if (rc == 5) return TPIS_ERR_OOM;
  return rc == 0 ? 0 : TPIS_ERR_INVALID_ARG;
}

// Picks the first source that applies: the callback, then the counter, then system randomness.
int tpis_new_uuid(char* buffer, size_t capacity) {
  // 64 bytes are required because the callback branch copies its whole temporary; the formatted
  // ids need only 37 with the terminator.
  if (!buffer || capacity < 64) return TPIS_ERR_INVALID_ARG;
  if (g.uuid_cb) {
    char tmp[64];
    // Zeroing makes a callback that reports success but writes nothing show up as an empty id
    // below.
    std::memset(tmp, 0, sizeof tmp);
    if (g.uuid_cb(g.uuid_user, tmp, sizeof tmp) != 0) return tpis_err(TPIS_ERR_BACKEND, "uuid callback failed");
    // Forces a terminator before strlen runs, so an id from the callback has at most 63 bytes.
    tmp[63] = 0;
    if (!tmp[0]) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is empty", "uuid");
    if (!tpis_utf8_valid(tmp, std::strlen(tmp))) return tpis_err(TPIS_ERR_INVALID_ARG, "%s is not valid UTF-8", "uuid");
    std::memcpy(buffer, tmp, sizeof tmp);
    return 0;
  }
  if (g.counter_mode) {
    // Twelve hex digits hold 48 bits, hence the mask: counter 255 ends in 0000000000ff, and after
    // 2^48 ids the digits start again from zero.
    std::snprintf(buffer, capacity, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(g.counter & 0xFFFFFFFFFFFFull));
    ++g.counter;
    return 0;
  }
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tpis_err(TPIS_ERR_BACKEND, "random source failed");
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version digit to 4 and keeps the low half: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to the standard variant 10: 0xFF becomes 0xBF, so this group starts with
  // 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::snprintf(buffer, capacity, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return 0;
}

}  // namespace tpis

extern "C" {

int tpis_stable_hash(const char* text, int32_t* out) {
  tpis_clear_err();
  if (!text || !out) return tpis_err(TPIS_ERR_INVALID_ARG, "NULL argument");
  int rc = tpis_stable_hash_i(text, out);
  if (rc == TPIS_ERR_OOM) return tpis_err(rc, "out of memory");
  if (rc) return tpis_err(rc, "not valid UTF-8");
  return 0;
}

// Switches counter mode off. A null cb therefore brings back random ids.
int tpis_uuid_set_cb(tpis_uuid_cb cb, void* user) {
  tpis_init_once();
  g.uuid_cb = cb;
  g.uuid_user = user;
  g.counter_mode = 0;
  return 0;
}

int tpis_uuid_use_counter(int64_t start) {
  tpis_init_once();
  if (start < 0) return tpis_err(TPIS_ERR_INVALID_ARG, "counter start < 0");
  // The callback has to go, because tpis_new_uuid tries it before the counter. A negative start
  // returns earlier and leaves the current source in place.
  g.uuid_cb = nullptr;
  g.uuid_user = nullptr;
  g.counter_mode = 1;
  g.counter = static_cast<uint64_t>(start);
  return 0;
}

const char* tpis_version(void) { return "1.1.0"; }

// Does nothing unless initialised, so a second call is harmless. Afterwards the next call that
// runs tpis_init_once starts with empty scopes, no callbacks and arming off.
void tpis_shutdown(void) {
  if (!g.initialised) return;
  scope_free(&g.scopes[0]);
  scope_free(&g.scopes[1]);
  persist_shutdown();
  tpis_schema_free();
  warnings_free();
  ret_free();
  // Must come last: it forgets every pointer in g, and the scopes above are freed through them.
  // The last error text lies outside g and stays readable.
  std::memset(&g, 0, sizeof g);
}

}  // extern "C"
