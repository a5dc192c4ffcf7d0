// Order, ids, resume keys, the open decision and the result document.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "internal.h"
#include "tp_stable_hash.hpp"
#include "tpjson.h"

namespace tpplfm {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

constexpr size_t kLongRun = 19;  // from here on runs are compared by length, then bytes

}  // namespace

int natural_cmp(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  const size_t na = a.size(), nb = b.size();
  for (;;) {
    if (i == na) return j == nb ? 0 : -1;
    if (j == nb) return 1;
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (is_digit(ca) && is_digit(cb)) {
      size_t ea = i, eb = j;
      while (ea < na && is_digit(static_cast<unsigned char>(a[ea]))) ++ea;
      while (eb < nb && is_digit(static_cast<unsigned char>(b[eb]))) ++eb;
      size_t la = ea - i, lb = eb - j;
      if (la >= kLongRun && lb >= kLongRun) {
        if (la != lb) return la < lb ? -1 : 1;
        int c = std::memcmp(a.data() + i, b.data() + j, la);
        if (c) return c < 0 ? -1 : 1;
      } else if (la >= kLongRun || lb >= kLongRun) {
        // A long run is larger than any run that fits 18 digits; comparing it by a
        // prefix instead would make the order cyclic.
        return la >= kLongRun ? 1 : -1;
      } else {
        uint64_t va = 0, vb = 0;
        for (size_t k = i; k < ea; ++k) va = va * 10 + (static_cast<unsigned char>(a[k]) - '0');
        for (size_t k = j; k < eb; ++k) vb = vb * 10 + (static_cast<unsigned char>(b[k]) - '0');
        if (va != vb) return va < vb ? -1 : 1;
        if (la != lb) return la > lb ? -1 : 1;  // more leading zeros first
      }
      i = ea;
      j = eb;
      continue;
    }
    unsigned char fa = fold(ca), fb = fold(cb);
    if (fa != fb) return int(fa) - int(fb);
    ++i;
    ++j;
  }
}

void b64_encode(const unsigned char* in, size_t n, char* out, size_t cap) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (cap == 0) return;
  size_t o = 0, i = 0;
  while (n - i >= 3 && o + 4 <= cap) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
    i += 3;
  }
  size_t rest = n - i;
  if ((rest == 1 || rest == 2) && o + 4 <= cap) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o < cap ? o : cap - 1] = 0;
}

int32_t stable_hash(const char* text) {
  int32_t h = 0;
  if (!tp_stable_hash::strict_utf8(text, &h)) return 0;
  return h;
}

namespace {

// ---- sorting ----------------------------------------------------------------

int cmp_num(int64_t x, int64_t y) {
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int cmp_bytes(const std::string& x, const std::string& y) {
  int c = x.compare(y);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp_entries(const entry& x, const entry& y, uint32_t key) {
  int c = 0;
  switch (key) {
    case TPPLFM_SORT_BYTES: c = cmp_bytes(x.name, y.name); break;
    case TPPLFM_SORT_SIZE: c = cmp_num(x.size, y.size); break;
    case TPPLFM_SORT_MTIME: c = cmp_num(x.mtime_ms, y.mtime_ms); break;
    default: break;
  }
  if (c == 0) c = natural_cmp(x.name, y.name);
  return c;
}

// ---- ids and keys ---------------------------------------------------------------

const entry* presented_entry(int32_t index, char* out, size_t cap, int* rc) {
  ensure_presented();
  if (index < 0 || static_cast<size_t>(index) >= g.presented.size() || (!out && cap != 0)) {
    *rc = fail(TPPLFM_ERR_INVALID, "invalid index");
    return nullptr;
  }
  if (cap == 0) {
    *rc = fail(TPPLFM_ERR_INVALID, "zero-size buffer");
    return nullptr;
  }
  return &g.list[g.presented[static_cast<size_t>(index)]];
}

// A cut id would name another item, so a short buffer is refused.
int write_decimal(int32_t h, char* out, size_t cap) {
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, h);
  size_t n = static_cast<size_t>(r.ptr - tmp);
  if (n + 1 > cap) return fail(TPPLFM_ERR_LIMIT, "buffer too small");
  std::memcpy(out, tmp, n);
  out[n] = 0;
  return 0;
}

int item_id(const entry& e, char* out, size_t cap) {
  std::string text;
  try {
    text.reserve(g.backend_id.size() + e.path.size() + e.name.size() + 2);
    text.append(g.backend_id).push_back('\x01');
    text.append(e.path).push_back('\x01');
    text.append(e.name);
  } catch (const std::bad_alloc&) {
    return fail(TPPLFM_ERR_OOM, "out of memory");
  }
  return write_decimal(stable_hash(text.c_str()), out, cap);
}

int item_legacy_id(const entry& e, char* out, size_t cap) {
  char text[kLegacyTextMax + 1];
  if (g.backend_id == "local") {
    if (e.size < 0) {
      out[0] = 0;
      return 0;
    }
    auto r = std::to_chars(text, text + 24, e.size);
    size_t n = static_cast<size_t>(r.ptr - text);
    size_t k = std::min(e.name.size(), kLegacyTextMax - n);
    std::memcpy(text + n, e.name.data(), k);
    text[n + k] = 0;
  } else {
    size_t k = std::min(e.name.size(), kLegacyTextMax);
    std::memcpy(text, e.name.data(), k);
    text[k] = 0;
  }
  return write_decimal(stable_hash(text), out, cap);
}

int resume_key(std::string_view body_folder, bool with_backend, char* out, size_t cap) {
  if (!g.loaded) return fail(TPPLFM_ERR_INVALID, "no listing loaded");
  if (!out || cap == 0) return fail(TPPLFM_ERR_INVALID, "zero-size buffer");
  char text[kResumeTextMax + 1];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    size_t k = std::min(s.size(), kResumeTextMax - n);
    std::memcpy(text + n, s.data(), k);
    n += k;
  };
  if (with_backend) {
    put(g.backend_id);
    put("\x01");
  }
  put(body_folder);
  if (cap < 4 * (n / 3) + 5) return fail(TPPLFM_ERR_LIMIT, "buffer too small");
  b64_encode(reinterpret_cast<const unsigned char*>(text), n, out, cap);
  return 0;
}

bool ieq_bdmv(const std::string& s) {
  static const char kB[] = "bdmv";
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (fold(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(kB[i])) return false;
  return true;
}

int decide(uint32_t detect) {
  if (!g.loaded) return fail(TPPLFM_ERR_INVALID, "no listing loaded");
  if (detect >= 2) return fail(TPPLFM_ERR_INVALID, "invalid detect_bluray");
  if (g.has_listing_error) return TPPLFM_ERROR;
  bool file = false, cue = false;
  for (const entry& e : g.list) {
    if (e.folder) {
      if (detect == 1 && ieq_bdmv(e.name)) return TPPLFM_OPEN_DISC;
      continue;
    }
    if (is_hidden(e.name)) continue;
    file = true;
    if (e.kind == TPPLFM_KIND_CUE) cue = true;
  }
  return cue ? TPPLFM_OPEN_CUE : (file ? TPPLFM_OPEN_FILES : TPPLFM_EMPTY);
}

std::string_view base_name(const std::string& name) {
  size_t dot = name.rfind('.');
  std::string_view b = dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, dot);
  return b.substr(0, std::min(b.size(), kNameMax));
}

const char* const kKindNames[] = {"video", "audio", "subtitle", "picture", "unsupported", "cue", "disc_image",
                                  "unknown"};
const char* const kDecisionNames[] = {"DESCEND", "OPEN_FILES", "OPEN_DISC", "OPEN_CUE", "EMPTY", "ERROR"};

const char* decision_name(int d) { return d >= 0 && d <= 4 ? kDecisionNames[d] : kDecisionNames[5]; }

}  // namespace

}  // namespace tpplfm

using namespace tpplfm;

extern "C" {

int tpplfm_sort(uint32_t key, uint32_t desc) {
  if (key >= 4) return fail(TPPLFM_ERR_INVALID, "invalid sort key");
  if (desc >= 2) return fail(TPPLFM_ERR_INVALID, "invalid desc");
  if (!g.loaded) return fail(TPPLFM_ERR_INVALID, "no listing loaded");
  g.sort_by = key;
  g.sort_desc = desc;
  if (!ensure_presented()) return TPPLFM_ERR_OOM;
  if (g.presented.size() < 2) return 0;
  // Stable, and the comparison is a strict weak order: equal entries keep their order.
  const std::vector<entry>& list = g.list;
  if (desc)
    std::stable_sort(g.presented.begin(), g.presented.end(),
                     [&](uint32_t x, uint32_t y) { return cmp_entries(list[x], list[y], key) > 0; });
  else
    std::stable_sort(g.presented.begin(), g.presented.end(),
                     [&](uint32_t x, uint32_t y) { return cmp_entries(list[x], list[y], key) < 0; });
  return 0;
}

int tpplfm_item_id(int32_t index, char* out, size_t cap) {
  int rc = 0;
  const entry* e = presented_entry(index, out, cap, &rc);
  return e ? item_id(*e, out, cap) : rc;
}

int tpplfm_item_legacy_id(int32_t index, char* out, size_t cap) {
  int rc = 0;
  const entry* e = presented_entry(index, out, cap, &rc);
  return e ? item_legacy_id(*e, out, cap) : rc;
}

int tpplfm_resume_key(char* out, size_t cap) { return resume_key(g.folder_path, true, out, cap); }

int tpplfm_legacy_resume_key(char* out, size_t cap) {
  std::string_view f = g.folder_path;
  size_t slash = f.rfind('/');
  return resume_key(slash == std::string_view::npos ? f : f.substr(slash + 1), false, out, cap);
}

int tpplfm_decide(uint32_t detect_bluray) { return decide(detect_bluray); }

int32_t tpplfm_subs_folder_index(void) {
  for (size_t i = 0; i < g.list.size(); ++i)
    if (g.list[i].folder && g.list[i].name == "Subs") return static_cast<int32_t>(i);
  return -1;
}

int32_t tpplfm_cue_audio_index(int32_t listing_index) {
  if (listing_index < 0 || static_cast<size_t>(listing_index) >= g.list.size()) return -1;
  const entry& cue = g.list[static_cast<size_t>(listing_index)];
  if (cue.folder || cue.kind != TPPLFM_KIND_CUE) return -1;
  std::string_view want = base_name(cue.name);
  for (size_t i = 0; i < g.list.size(); ++i) {
    const entry& e = g.list[i];
    if (e.folder || e.kind != TPPLFM_KIND_AUDIO || is_hidden(e.name)) continue;
    if (base_name(e.name) == want) return static_cast<int32_t>(i);
  }
  return -1;
}

const char* tpplfm_result_json(void) {
  std::string().swap(g.result_json);
  try {
    int64_t visible = 0, hidden = 0;
    int action = TPPLFM_DESCEND;
    if (!g.list.empty()) {
      for (const entry& e : g.list) {
        if (e.folder) continue;
        if (is_hidden(e.name))
          ++hidden;
        else
          ++visible;
      }
      action = decide(1);
      ensure_presented();
    }
    // Folder paths on Linux are bytes: a name that is not UTF-8 must not lose the document.
    tpjson::Writer w(tpjson::Utf8::Replace);
    w.begin_object();
    w.member("action", int64_t(action));
    w.member("action_name", decision_name(action));
    w.member("visible_files", visible);
    w.member("hidden_files", hidden);
    w.member("backend_id", tpplfm_backend_id());
    w.member("folder_path", tpplfm_folder_path());
    w.member("subs_folder_index", int64_t(tpplfm_subs_folder_index()));
    w.key("listing_error");
    if (g.has_listing_error)
      w.string(g.listing_error);
    else
      w.null();
    w.key("items").begin_array();
    if (!g.list.empty()) {
      char id[16];
      for (uint32_t idx : g.presented) {
        const entry& e = g.list[idx];
        w.begin_object();
        w.member("name", e.name);
        w.member("kind", kKindNames[e.kind]);
        w.member("kind_id", int64_t(e.kind));
        w.member("size", e.size);
        w.member("mtime_ms", e.mtime_ms);
        if (item_id(e, id, sizeof id) == 0) w.member("id", id);
        if (item_legacy_id(e, id, sizeof id) == 0) w.member("legacy_id", id);
        w.end_object();
      }
    }
    w.end_array();
    w.end_object();
    if (!w.ok()) return "";
    g.result_json = w.take();
  } catch (const std::bad_alloc&) {
    std::string().swap(g.result_json);
    fail(TPPLFM_ERR_OOM, "out of memory");
    return "";
  }
  return g.result_json.c_str();
}

}  // extern "C"
