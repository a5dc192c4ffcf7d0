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
// Works on ASCII letters alone: 'A' (65) becomes 'a' (97), while bytes above 127 pass unchanged,
// so accented letters of different case stay different.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

constexpr size_t kLongRun = 19;  // from here on runs are compared by length, then bytes

}  // namespace

// Compares digit runs by value and other bytes without ASCII case, so "a2" comes before "a10" and
// "A.mkv" equals "a.mkv". Callers may use the sign of the result but not its size, since the byte
// branch returns a plain difference.
int natural_cmp(std::string_view a, std::string_view b) {
  const size_t na = a.size(), nb = b.size();
  // Identical bytes compare equal, digit runs included, as long as a run does not go
  // on past them: skip them, then start over at the run the first difference is in.
  size_t same = 0;
  const size_t n = std::min(na, nb);
  // Eight bytes at a time through memcpy, because the text need not be aligned. The words are
  // tested for equality alone, so the machine's byte order does not matter.
  while (same + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + same, 8);
    std::memcpy(&y, b.data() + same, 8);
    if (x != y) break;
    same += 8;
  }
  while (same < n && a[same] == b[same]) ++same;
  while (same > 0 && is_digit(static_cast<unsigned char>(a[same - 1]))) --same;
  // Both names restart at the head of the run. For "a100" and "a12" the first difference is at
  // offset 2, where "00" against "2" would put 100 first; going back to offset 1 compares 100 with
  // 12.
  size_t i = same, j = same;
  for (;;) {
    // The name that ends first sorts first, and two names that end together are equal.
    if (i == na) return j == nb ? 0 : -1;
    if (j == nb) return 1;
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (is_digit(ca) && is_digit(cb)) {
      size_t ea = i, eb = j;
      while (ea < na && is_digit(static_cast<unsigned char>(a[ea]))) ++ea;
      while (eb < nb && is_digit(static_cast<unsigned char>(b[eb]))) ++eb;
      size_t la = ea - i, lb = eb - j;
      // Between two long runs the length decides first, leading zeros included, so twenty zeros
      // come after nineteen nines. Equal lengths make byte order the same as numeric order.
      if (la >= kLongRun && lb >= kLongRun) {
        if (la != lb) return la < lb ? -1 : 1;
        int c = std::memcmp(a.data() + i, b.data() + j, la);
        if (c) return c < 0 ? -1 : 1;
      } else if (la >= kLongRun || lb >= kLongRun) {
        // A long run is larger than any run that fits 18 digits; comparing it by a
        // prefix instead would make the order cyclic.
        return la >= kLongRun ? 1 : -1;
      } else {
        // At most 18 digits reach this point, so the values stay below 10^18 and cannot overflow.
        uint64_t va = 0, vb = 0;
        for (size_t k = i; k < ea; ++k) va = va * 10 + (static_cast<unsigned char>(a[k]) - '0');
        for (size_t k = j; k < eb; ++k) vb = vb * 10 + (static_cast<unsigned char>(b[k]) - '0');
        if (va != vb) return va < vb ? -1 : 1;
        // This ends the comparison before the rest of the names is read: "007b" comes before "7a".
        if (la != lb) return la > lb ? -1 : 1;  // more leading zeros first
      }
      i = ea;
      j = eb;
      continue;
    }
    // A digit against a non-digit also lands here and is compared as an ordinary byte.
    unsigned char fa = fold(ca), fb = fold(cb);
    if (fa != fb) return int(fa) - int(fb);
    ++i;
    ++j;
  }
}

// Where two keys differ, their byte order must agree with natural_cmp; where they tie, the names
// may still differ past the cut, and the caller has to compare them in full. For example "Ep 7"
// becomes 'e', 'p', ' ', 0x30, 1, '7', 254 and then zeros. Any change to natural_cmp needs the
// matching change here.
void natural_key(std::string_view s, unsigned char* out, size_t cap) {
  // The first cap bytes of an encoding whose byte order is the natural order: a folded
  // byte per other character; a run up to 18 digits as 0x30, its significant digit
  // count, those digits and 255 minus its length; a longer run as 0x31, its length in
  // two bytes and its digits. Both markers sort among the digits, as a run's first
  // digit does against other bytes. Zero padding keeps shorter names first.
  size_t o = 0;
  // Bytes past cap are dropped here, so the checks on o in the loops merely stop the work early.
  auto put = [&](unsigned char b) {
    if (o < cap) out[o++] = b;
  };
  for (size_t i = 0; i < s.size() && o < cap;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!is_digit(c)) {
      put(fold(c));
      ++i;
      continue;
    }
    size_t e = i;
    while (e < s.size() && is_digit(static_cast<unsigned char>(s[e]))) ++e;
    size_t len = e - i;
    if (len >= kLongRun) {
      put(0x31);
      // High byte first, so that comparing bytes orders the lengths as numbers: 19 is 0x00 0x13
      // and 300 is 0x01 0x2C.
      put(static_cast<unsigned char>(len >> 8));
      put(static_cast<unsigned char>(len & 0xFF));
      for (size_t k = i; k < e && o < cap; ++k) put(static_cast<unsigned char>(s[k]));
    } else {
      size_t z = i;
      while (z < e && s[z] == '0') ++z;
      put(0x30);
      // The digit count goes before the digits, so 9 (count 1) sorts before 10 (count 2). A run of
      // zeros has count 0 and sorts below every other short run.
      put(static_cast<unsigned char>(e - z));
      for (size_t k = z; k < e && o < cap; ++k) put(static_cast<unsigned char>(s[k]));
      // Breaks ties between equal values as natural_cmp does: "007" ends in 252 and "7" in 254, so
      // more leading zeros come first.
      put(static_cast<unsigned char>(255 - len));
    }
    i = e;
  }
  if (o < cap) std::memset(out + o, 0, cap - o);
}

// Writes padded Base64 and ends it with a zero whenever cap is not 0. A short buffer gets a cut
// text and no error, so a caller that needs the whole text must check the size first, as
// resume_key does.
void b64_encode(const unsigned char* in, size_t n, char* out, size_t cap) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (cap == 0) return;
  size_t o = 0, i = 0;
  // The test leaves out the terminator, so a group may fill the buffer to its last byte.
  while (n - i >= 3 && o + 4 <= cap) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
    i += 3;
  }
  size_t rest = n - i;
  // If the loop stopped for lack of room, three or more bytes can remain and no tail is written.
  // One remaining byte gives two characters and "==", two give three characters and "=".
  if ((rest == 1 || rest == 2) && o + 4 <= cap) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  // In a buffer filled exactly, the terminator replaces the last character: "abc" with cap 4 gives
  // "YWJ".
  out[o < cap ? o : cap - 1] = 0;
}

int32_t stable_hash(const char* text) {
  int32_t h = 0;
  // Text that the strict UTF-8 check refuses hashes to 0, so its id is written as "0".
  if (!tp_stable_hash::strict_utf8(text, &h)) return 0;
  return h;
}

namespace {

// ---- sorting ----------------------------------------------------------------

int cmp_num(int64_t x, int64_t y) {
  // Negative values count as 0, so an entry of unknown size (-1) ties with an empty file and the
  // names decide.
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int cmp_bytes(std::string_view x, std::string_view y) {
  int c = x.compare(y);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The slow path of tpplfm_sort, used when there is no memory for sort records. It has to give the
// same order as cmp_recs, natural order on ties included.
int cmp_entries(const entry& x, const entry& y, uint32_t key) {
  int c = 0;
  switch (key) {
    case TPPLFM_SORT_BYTES: c = cmp_bytes(name_of(x), name_of(y)); break;
    case TPPLFM_SORT_SIZE: c = cmp_num(x.size, y.size); break;
    case TPPLFM_SORT_MTIME: c = cmp_num(x.mtime_ms, y.mtime_ms); break;
    default: break;
  }
  if (c == 0) c = natural_cmp(name_of(x), name_of(y));
  return c;
}

// What the comparison needs of one entry, side by side: most comparisons end on the
// prefixes without reaching the names.
constexpr size_t kKeyBytes = 40;  // long enough for "Show S01E01 1080p"-like common starts

// A record borrows the name and owns nothing, so it must not outlive the loaded listing. idx is a
// position in g.list, not in g.presented.
struct sort_rec {
  uint64_t nat[kKeyBytes / 8];  // natural_key of the name, as big-endian words
  uint64_t aux;  // key 1: the first 8 name bytes; keys 2 and 3: the value, 0 when negative
  const char* name;
  uint32_t len;
  uint32_t idx;
};

int cmp_u64(uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

// Cheapest test first: the value or leading bytes in aux, then the words of the natural key, then
// the names themselves. A tie in aux under the byte key means just that the first eight bytes
// match, so the full names follow.
int cmp_recs(const sort_rec& x, const sort_rec& y, uint32_t key) {
  int c = 0;
  if (key != TPPLFM_SORT_NATURAL) {
    c = cmp_u64(x.aux, y.aux);
    if (c == 0 && key == TPPLFM_SORT_BYTES) c = cmp_bytes({x.name, x.len}, {y.name, y.len});
  }
  if (c == 0) {
    for (size_t k = 0; k < kKeyBytes / 8 && c == 0; ++k) c = cmp_u64(x.nat[k], y.nat[k]);
    // Equal words may come from names that differ after the 40 bytes, so the full comparison has
    // the last word.
    if (c == 0) c = natural_cmp({x.name, x.len}, {y.name, y.len});
  }
  return c;
}

sort_rec make_rec(uint32_t idx, uint32_t key) {
  const entry& e = g.list[idx];
  sort_rec r;
  unsigned char key_bytes[kKeyBytes];
  natural_key(name_of(e), key_bytes, kKeyBytes);
  for (size_t k = 0; k < kKeyBytes / 8; ++k) {
    uint64_t w = 0;
    // The first byte ends up highest in the word, which makes an integer comparison give the byte
    // order of the key.
    for (size_t b = 0; b < 8; ++b) w = (w << 8) | key_bytes[k * 8 + b];
    r.nat[k] = w;
  }
  r.aux = 0;
  r.name = name_cstr(e);
  r.len = e.name_len;
  r.idx = idx;
  if (key == TPPLFM_SORT_BYTES) {
    // Shorter names are padded with zeros: "ab" becomes 0x6162000000000000.
    for (size_t k = 0; k < 8; ++k) r.aux = (r.aux << 8) | (k < e.name_len ? static_cast<unsigned char>(r.name[k]) : 0);
  } else if (key == TPPLFM_SORT_SIZE || key == TPPLFM_SORT_MTIME) {
    int64_t v = key == TPPLFM_SORT_SIZE ? e.size : e.mtime_ms;
    r.aux = v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return r;
}

// Stable, over a comparison that is a strict weak order: the order of a stable
// insertion sort, equal entries keeping the order they had.
template <class T, class Cmp>
void stable_order(std::vector<T>& v, uint32_t desc, Cmp cmp) {
  // Descending order turns the comparison round instead of reversing the result, so equal entries
  // keep their earlier order in both directions.
  if (desc)
    std::stable_sort(v.begin(), v.end(), [&](const T& x, const T& y) { return cmp(x, y) > 0; });
  else
    std::stable_sort(v.begin(), v.end(), [&](const T& x, const T& y) { return cmp(x, y) < 0; });
}

// ---- ids and keys ---------------------------------------------------------------

const entry* presented_entry(int32_t index, char* out, size_t cap, int* rc) {
  ensure_presented();
  // A null buffer with a size is refused here; with size 0 it gets the message below. The returned
  // pointer leads into g.list.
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
  // The longest value, "-2147483648", has 11 characters and fits tmp. to_chars adds no terminator,
  // hence the extra byte: "123" needs a cap of 4.
  if (n + 1 > cap) return fail(TPPLFM_ERR_LIMIT, "buffer too small");
  std::memcpy(out, tmp, n);
  out[n] = 0;
  return 0;
}

// Hashes backend id, path and name, with a 0x01 byte between them so that "ab" and "c" do not read
// like "a" and "bc". The text is built in g.scratch, which successive calls share and overwrite.
int item_id(const entry& e, char* out, size_t cap) {
  std::string& text = g.scratch;
  try {
    text.clear();
    text.append(g.backend_id).push_back('\x01');
    text.append(path_of(e)).push_back('\x01');
    text.append(name_of(e));
  } catch (const std::bad_alloc&) {
    return fail(TPPLFM_ERR_OOM, "out of memory");
  }
  return write_decimal(stable_hash(text.c_str()), out, cap);
}

// For the backend "local" the hashed text is the size in decimal followed by the name, so 5 bytes
// of "a.mkv" give "5a.mkv"; for other backends it is the name alone. The caller must pass a buffer
// of at least one byte.
int item_legacy_id(const entry& e, char* out, size_t cap) {
  char text[kLegacyTextMax + 1];
  if (g.backend_id == "local") {
    // Without a size there is no such id: the result is an empty string and still a success.
    if (e.size < 0) {
      out[0] = 0;
      return 0;
    }
    auto r = std::to_chars(text, text + 24, e.size);
    size_t n = static_cast<size_t>(r.ptr - text);
    // The digits count towards the limit, so the name is cut that much sooner.
    size_t k = std::min<size_t>(e.name_len, kLegacyTextMax - n);
    std::memcpy(text + n, name_cstr(e), k);
    text[n + k] = 0;
  } else {
    size_t k = std::min<size_t>(e.name_len, kLegacyTextMax);
    std::memcpy(text, name_cstr(e), k);
    text[k] = 0;
  }
  return write_decimal(stable_hash(text), out, cap);
}

// Encodes the folder, with the backend id and a 0x01 byte before it if asked. Text beyond
// kResumeTextMax is cut off before encoding, while a buffer that is too small is an error.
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
  // For n = 4 this asks for 9 bytes: eight characters and the terminator. A multiple of three asks
  // for one group more than it fills, so n = 3 also needs 9.
  if (cap < 4 * (n / 3) + 5) return fail(TPPLFM_ERR_LIMIT, "buffer too small");
  b64_encode(reinterpret_cast<const unsigned char*>(text), n, out, cap);
  return 0;
}

bool ieq_bdmv(std::string_view s) {
  static const char kB[] = "bdmv";
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (fold(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(kB[i])) return false;
  return true;
}

// A listing error comes before everything else, then a disc folder, a cue sheet, other visible
// files, and last an empty result. Folders never count as files, so a listing of plain folders is
// EMPTY.
int decide(uint32_t detect) {
  if (!g.loaded) return fail(TPPLFM_ERR_INVALID, "no listing loaded");
  if (detect >= 2) return fail(TPPLFM_ERR_INVALID, "invalid detect_bluray");
  if (g.has_listing_error) return TPPLFM_ERROR;
  bool file = false, cue = false;
  for (const entry& e : g.list) {
    if (e.folder) {
      // A disc folder settles the answer at once, even after a cue sheet was seen. The hidden
      // rules are not asked about folders here.
      if (detect == 1 && ieq_bdmv(name_of(e))) return TPPLFM_OPEN_DISC;
      continue;
    }
    if (hidden_file(e)) continue;
    file = true;
    if (e.kind == TPPLFM_KIND_CUE) cue = true;
  }
  return cue ? TPPLFM_OPEN_CUE : (file ? TPPLFM_OPEN_FILES : TPPLFM_EMPTY);
}

// Cuts at the last dot: "a.b.cue" gives "a.b", and a name without a dot stays whole up to kNameMax
// bytes.
std::string_view base_name(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view b = dot == std::string_view::npos ? name : name.substr(0, dot);
  return b.substr(0, std::min(b.size(), kNameMax));
}

// Indexed directly by an entry's kind, so the order must follow the TPPLFM_KIND values.
const char* const kKindNames[] = {"video", "audio", "subtitle", "picture", "unsupported", "cue", "disc_image",
                                  "unknown"};
const char* const kDecisionNames[] = {"DESCEND", "OPEN_FILES", "OPEN_DISC", "OPEN_CUE", "EMPTY", "ERROR"};

// Values outside 0 to 4 read as "ERROR", which keeps the index inside the table.
const char* decision_name(int d) { return d >= 0 && d <= 4 ? kDecisionNames[d] : kDecisionNames[5]; }

}  // namespace

}  // namespace tpplfm

using namespace tpplfm;

extern "C" {

int tpplfm_sort(uint32_t key, uint32_t desc) {
  if (key >= 4) return fail(TPPLFM_ERR_INVALID, "invalid sort key");
  if (desc >= 2) return fail(TPPLFM_ERR_INVALID, "invalid desc");
  if (!g.loaded) return fail(TPPLFM_ERR_INVALID, "no listing loaded");
  // Recorded before any sorting, so the choice stays in force even if the order cannot be built or
  // has fewer than two entries.
  g.sort_by = key;
  g.sort_desc = desc;
  if (!ensure_presented()) return TPPLFM_ERR_OOM;
  std::vector<uint32_t>& p = g.presented;
  if (p.size() < 2) return 0;
  std::vector<sort_rec> recs;
  try {
    // The one allocation for the records happens here, so the push_back calls below cannot throw
    // outside the try.
    recs.reserve(p.size());
  } catch (const std::bad_alloc&) {
    // Without room for the records, sort the indices themselves.
    stable_order(p, desc, [&](uint32_t x, uint32_t y) { return cmp_entries(g.list[x], g.list[y], key); });
    return 0;
  }
  for (uint32_t idx : p) recs.push_back(make_rec(idx, key));
  stable_order(recs, desc, [&](const sort_rec& x, const sort_rec& y) { return cmp_recs(x, y, key); });
  // Writes the order back in place. The next sort starts from it, and entries equal under that
  // sort keep it.
  for (size_t i = 0; i < p.size(); ++i) p[i] = recs[i].idx;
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

// Uses the last part of the path without the backend id: "/media/x" gives the key of "x". A path
// without a slash is used whole.
int tpplfm_legacy_resume_key(char* out, size_t cap) {
  std::string_view f = g.folder_path;
  size_t slash = f.rfind('/');
  return resume_key(slash == std::string_view::npos ? f : f.substr(slash + 1), false, out, cap);
}

int tpplfm_decide(uint32_t detect_bluray) { return decide(detect_bluray); }

int32_t tpplfm_subs_folder_index(void) {
  // The match is exact, case included, and the first one wins. The result is a position in the
  // listing, since folders are not presented.
  for (size_t i = 0; i < g.list.size(); ++i)
    if (g.list[i].folder && name_of(g.list[i]) == "Subs") return static_cast<int32_t>(i);
  return -1;
}

// Finds the first visible audio file with the cue sheet's base name, so "album.cue" finds
// "album.flac" but not "Album.flac". Both the argument and the result are listing positions; -1
// covers a bad index, an entry that is no cue sheet and no match.
int32_t tpplfm_cue_audio_index(int32_t listing_index) {
  if (listing_index < 0 || static_cast<size_t>(listing_index) >= g.list.size()) return -1;
  const entry& cue = g.list[static_cast<size_t>(listing_index)];
  if (cue.folder || cue.kind != TPPLFM_KIND_CUE) return -1;
  std::string_view want = base_name(name_of(cue));
  for (size_t i = 0; i < g.list.size(); ++i) {
    const entry& e = g.list[i];
    if (e.folder || e.kind != TPPLFM_KIND_AUDIO || hidden_file(e)) continue;
    if (base_name(name_of(e)) == want) return static_cast<int32_t>(i);
  }
  return -1;
}

const char* tpplfm_result_json(void) {
  // The swap releases the old document's memory, which clear() would keep, before the new one is
  // built. Pointers from an earlier call end here.
  std::string().swap(g.result_json);
  try {
    int64_t visible = 0, hidden = 0;
    int action = TPPLFM_DESCEND;
    // With no entries the action stays DESCEND, whereas decide answers EMPTY for a loaded listing
    // without entries.
    if (!g.list.empty()) {
      ensure_presented();
      // One walk for both counts and the decision with disc folders detected.
      bool disc = false, cue = false;
      for (const entry& e : g.list) {
        if (e.folder) {
          // Unlike decide, the walk goes on after a disc folder, because the counts need every
          // entry.
          disc = disc || ieq_bdmv(name_of(e));
        } else if (hidden_file(e)) {
          ++hidden;
        } else {
          ++visible;
          cue = cue || e.kind == TPPLFM_KIND_CUE;
        }
      }
      action = disc ? TPPLFM_OPEN_DISC : cue ? TPPLFM_OPEN_CUE : visible ? TPPLFM_OPEN_FILES : TPPLFM_EMPTY;
    }
    // Written by hand into one buffer sized up front: a big folder's document is tens
    // of megabytes. Folder paths on Linux are bytes: text that is not UTF-8 is replaced
    // rather than losing the document.
    constexpr auto kUtf8 = tpjson::Utf8::Replace;
    std::string& out = g.result_json;
    size_t estimate = 512 + g.backend_id.size() + g.folder_path.size();
    // 160 bytes stand for the fixed text and numbers of an item. It is an estimate: names that
    // need escapes can make the string grow further.
    for (uint32_t idx : g.presented) estimate += g.list[idx].name_len + 160;
    out.reserve(estimate);
    // Puts a comma first, so it cannot write the first member of an object; "action" and "name"
    // are written by hand.
    auto key = [&](const char* k) {
      out += ",\"";
      out += k;
      out += "\":";
    };
    out += "{\"action\":";
    tpjson::append_int(out, action);
    key("action_name");
    tpjson::append_string(out, decision_name(action), kUtf8);
    key("visible_files");
    tpjson::append_int(out, visible);
    key("hidden_files");
    tpjson::append_int(out, hidden);
    key("backend_id");
    tpjson::append_string(out, tpplfm_backend_id(), kUtf8);
    key("folder_path");
    tpjson::append_string(out, tpplfm_folder_path(), kUtf8);
    key("subs_folder_index");
    tpjson::append_int(out, tpplfm_subs_folder_index());
    key("listing_error");
    if (g.has_listing_error)
      tpjson::append_string(out, g.listing_error, kUtf8);
    else
      out += "null";
    out += ",\"items\":[";
    if (!g.list.empty()) {
      char id[16];
      bool first = true;
      const std::vector<uint32_t>& p = g.presented;
      for (size_t i = 0; i < p.size(); ++i) {
        // In sorted order the entries and their texts are scattered: fetch ahead.
        if (i + 8 < p.size()) __builtin_prefetch(&g.list[p[i + 8]]);
        if (i + 4 < p.size()) {
          const entry& ahead = g.list[p[i + 4]];
          __builtin_prefetch(g.text.data() + ahead.name_off);
          __builtin_prefetch(g.text.data() + ahead.path_off);
        }
        const entry& e = g.list[p[i]];
        out += first ? "{\"name\":" : ",{\"name\":";
        first = false;
        tpjson::append_string(out, name_of(e), kUtf8);
        out += ",\"kind\":\"";
        out += kKindNames[e.kind];
        out += "\",\"kind_id\":";
        tpjson::append_int(out, e.kind);
        key("size");
        tpjson::append_int(out, e.size);
        key("mtime_ms");
        tpjson::append_int(out, e.mtime_ms);
        // The 16 bytes hold any 32-bit number, so a short buffer cannot be the cause of a failure.
        // An id that fails is left out and the item stays.
        if (item_id(e, id, sizeof id) == 0) {
          out += ",\"id\":\"";
          out += id;
          out += '"';
        }
        if (item_legacy_id(e, id, sizeof id) == 0) {
          out += ",\"legacy_id\":\"";
          out += id;
          out += '"';
        }
        out += '}';
      }
    }
    out += "]}";
  } catch (const std::bad_alloc&) {
    std::string().swap(g.result_json);
    fail(TPPLFM_ERR_OOM, "out of memory");
    // The half-built text is freed and the caller gets an empty string, not null.
    return "";
  }
  return g.result_json.c_str();
}

}  // extern "C"
