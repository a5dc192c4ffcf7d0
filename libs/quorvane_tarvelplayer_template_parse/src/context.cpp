// Verdict context, runtime and global flags, render settings and version texts.
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "internal.h"

namespace tptpl {

// Keeps the settings that a render is judged by: platform, device, edition, app version, two flag
// tables, and the empty-cleaning and depth options. Flags are parallel key and value lists
// searched from the front, so both must keep the same length and order. The setters write into
// G.ctx or G, and tptpl_use_bundle_feature_flags fills the global table from the fftp.json entry.
// Version texts are parsed into four numbers and compared part by part.
int Flags::find(std::string_view key) const {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return int(i);
  }
  return -1;
}

// A null value removes the key by swapping the last pair into its place, so order is not kept.
// Returns 0 when done, 1 when there was nothing to remove and -1 when out of memory.
int Flags::set(std::string_view key, const char* value) {
  int at = find(key);
  if (!value) {
    if (at < 0) return 1;
    size_t last = keys.size() - 1;
    if (size_t(at) != last) {
      keys[at].swap(keys[last]);
      vals[at].swap(vals[last]);
    }
    keys.pop_back();
    vals.pop_back();
    return 0;
  }
  try {
    if (at >= 0) {
      vals[at].assign(value);
      return 0;
    }
    if (keys.capacity() == keys.size()) {
      size_t cap = keys.empty() ? 16 : keys.size() * 2;
      keys.reserve(cap);
      vals.reserve(cap);
    }
    // Both copies are made before either list changes, so a failed copy leaves the table as it
    // was.
    std::string k(key), v(value);
    keys.push_back(std::move(k));
    vals.push_back(std::move(v));
  } catch (const std::bad_alloc&) {
    // If only the key got in, it is taken out again so that the two lists still match by index.
    if (keys.size() > vals.size()) keys.pop_back();
    return -1;
  }
  return 0;
}

static bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Reads one version part: blanks around it, an optional sign, digits, trailing NULs. A minus is
// accepted only before zero, so "-0" gives 0 and "-1" is refused.
static bool component(const char* s, size_t n, int32_t* out) {
  size_t i = 0;
  while (i < n && is_ws(s[i])) ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= n || s[i] < '0' || s[i] > '9') return false;
  uint64_t v = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + unsigned(s[i] - '0');
    // Stops early so that v cannot overflow however many digits follow; 2147483648 itself is
    // refused further down.
    if (v > 2147483648ull) return false;
    ++i;
  }
  while (i < n && is_ws(s[i])) ++i;
  while (i < n && s[i] == '\0') ++i;
  if (i != n) return false;
  if (neg && v != 0) return false;
  if (v > 2147483647ull) return false;
  *out = int32_t(v);
  return true;
}

// Needs two to four parts. Missing ones stay -1, so "1.2" becomes 1.2.-1.-1, and out is written
// only on success.
bool ver_parse(const char* s, size_t n, Version* out) {
  Version v{{-1, -1, -1, -1}, 0};
  size_t start = 0;
  for (;;) {
    size_t dot = start;
    while (dot < n && s[dot] != '.') ++dot;
    // Refuses a fifth part before it would be stored past the end of c.
    if (v.given == 4) return false;
    if (!component(s + start, dot - start, &v.c[v.given])) return false;
    ++v.given;
    if (dot >= n) break;
    start = dot + 1;
  }
  if (v.given < 2) return false;
  *out = v;
  return true;
}

// Unset parts are -1, so 1.2 sorts before 1.2.0.
int ver_cmp(const Version& a, const Version& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.c[i] != b.c[i]) return a.c[i] < b.c[i] ? -1 : 1;
  }
  return 0;
}

// Null unsets the slot, which is not the same as storing an empty text.
static int set_text(std::optional<std::string>* slot, const char* v) {
  if (!v) {
    slot->reset();
    return 0;
  }
  try {
    std::string copy(v);
    *slot = std::move(copy);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

}  // namespace tptpl

using namespace tptpl;

extern "C" {

// Names must match exactly, case included; an unknown one leaves the previous platform in place.
int tptpl_set_platform(const char* name) {
  ensure();
  if (!name) return fail(-1, "platform is NULL");
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(name, plat_name(i)) == 0) {
      G.ctx.platform = i;
      return 0;
    }
  }
  return fail(1, "unknown platform '%s' (UWP|iOS|tvOS|Droid|SkiaMacOS)", name);
}

int tptpl_set_device(const char* device) {
  ensure();
  return set_text(&G.ctx.device, device);
}

int tptpl_set_edition(const char* edition) {
  ensure();
  return set_text(&G.ctx.edition, edition);
}

int tptpl_set_app_version(const char* version) {
  ensure();
  return set_text(&G.ctx.app_version, version);
}

int tptpl_set_flag(const char* key, const char* value) {
  ensure();
  if (!key) return fail(-1, "flag key is NULL");
  return G.ctx.runtime.set(key, value);
}

void tptpl_clear_flags(void) {
  ensure();
  G.ctx.runtime.clear();
}

int tptpl_flag_count(void) {
  ensure();
  return int(G.ctx.runtime.size());
}

int tptpl_set_global_flags_enabled(int on) {
  ensure();
  G.ctx.global_enabled = on ? 1 : 0;
  return 0;
}

int tptpl_set_global_flag(const char* name, int on) {
  ensure();
  if (!name) return fail(-1, "flag name is NULL");
  // A global flag is on by being present, so switching it off removes it. Removing one that was
  // not set gives 1 here and still counts as success.
  int rc = G.ctx.global.set(name, on ? "1" : nullptr);
  return rc < 0 ? -1 : 0;
}

void tptpl_clear_global_flags(void) {
  ensure();
  G.ctx.global.clear();
}

int tptpl_use_bundle_feature_flags(void) {
  ensure();
  int code = 0;
  Obj* root = get_parsed("fftp.json", &code, nullptr);
  // Code 1 means there is no fftp.json, which simply adds no flags; an entry that does not parse
  // gives -1.
  if (!root) return code == 1 ? 0 : -1;
  const List* l = obj_list(root, L_SETTINGS);
  if (!l->present) return 0;
  int count = 0;
  std::unordered_set<std::string_view> seen;
  try {
    for (uint32_t i = 0; i < l->count; ++i) {
      const Obj* el = l->el[i];
      if (!el) continue;
      SV key = obj_get(el, "Key");
      if (key.absent() || std::memchr(key.p, 0, key.n)) continue;
      // The first element with a key decides, even when its default is off: a later duplicate set
      // to true does not turn the flag on.
      if (!seen.insert(key.view()).second) continue;
      SV dv = obj_get(el, "DefaultValue");
      if (dv.absent() || !is_trueish(dv)) continue;
      // Flags that were already on are counted as well.
      if (G.ctx.global.set(key.view(), "1") == 0) ++count;
    }
  } catch (const std::bad_alloc&) {
  }
  return count;
}

int tptpl_has_feature_flag(const char* text) {
  ensure();
  if (!text) return 0;
  return flag_has_runtime(G.ctx, SV{text, std::strlen(text)}) ? 1 : 0;
}

int tptpl_eval_global_flag(const char* name) {
  ensure();
  // The master switch wins: while it is off each flag reads 0, but the table keeps its content.
  if (!name || !G.ctx.global_enabled) return 0;
  return G.ctx.global.find(name) >= 0 ? 1 : 0;
}

int tptpl_set_clean_empty(int on) {
  ensure();
  G.clean_empty = on ? 1 : 0;
  return 0;
}

int tptpl_set_max_depth(int depth) {
  ensure();
  G.max_depth = depth < 0 ? -1 : depth;
  return 0;
}

int tptpl_version_parse(const char* text) {
  ensure();
  G.normalized[0] = 0;
  Version v;
  if (!text || !ver_parse(text, std::strlen(text), &v)) return 1;
  std::snprintf(G.normalized, sizeof G.normalized, "%d.%d.%d.%d", v.c[0], v.c[1], v.c[2], v.c[3]);
  return 0;
}

const char* tptpl_version_normalized(void) {
  ensure();
  return ret_s(G.normalized);
}

int tptpl_version_compare(const char* a, const char* b) {
  ensure();
  Version va, vb;
  // -2 marks an unreadable version, apart from the results -1, 0 and 1 of a comparison.
  if (!a || !b || !ver_parse(a, std::strlen(a), &va) || !ver_parse(b, std::strlen(b), &vb)) return -2;
  return ver_cmp(va, vb);
}

}  // extern "C"
