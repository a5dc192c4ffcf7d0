// State, hidden rules, classification, listing load and the presented list.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal.h"
#include "../tpplfm_items.h"
#include "tpjson.h"

namespace tpplfm {

// The functions below read and change this one instance without a lock, so callers must serialise
// their calls.
model g;

// Cuts the message to the buffer and returns the code, so a caller can report and return in one
// statement.
int fail(int code, const char* msg) {
  std::snprintf(g.err, sizeof g.err, "%s", msg);
  return code;
}

// ---- classification ----------------------------------------------------------

namespace {

// classify_name returns kind unchanged, so the numbers in the table must agree with the
// TPPLFM_KIND constants that ensure_presented filters by.
struct ext_kind {
  const char* ext;
  uint8_t kind;
};

constexpr ext_kind kExtensions[] = {
    {"cue", 5},   {"iso", 6},

    {"m4v", 0},   {"mp4", 0},    {"mkv", 0},   {"avi", 0},  {"rmvb", 0},  {"webm", 0},   {"m2ts", 0},
    {"ogv", 0},   {"flv", 0},    {"mpg", 0},   {"m3u", 0},  {"mov", 0},   {"vob", 0},    {"mpeg", 0},
    {"f4v", 0},   {"rm", 0},

    {"wma", 1},   {"m4a", 1},    {"mp3", 1},   {"aac", 1},  {"flac", 1},  {"wav", 1},    {"opus", 1},

    {"aqt", 2},   {"jss", 2},    {"vtt", 2},   {"ttml", 2}, {"gsub", 2},  {"sub", 2},    {"ttxt", 2},
    {"txt", 2},   {"pjs", 2},    {"psb", 2},   {"rt", 2},   {"smi", 2},   {"stl", 2},    {"ssf", 2},
    {"srt", 2},   {"ssa", 2},    {"ass", 2},   {"idx", 2},  {"style", 2}, {"delay", 2},  {"lrc", 2},
    {"json", 2},  {"xml", 2},

    {"jpg", 3},   {"jpeg", 3},   {"png", 3},   {"gif", 3},  {"bmp", 3},   {"heif", 3},   {"heic", 3},

    {"pdf", 4},   {"pptx", 4},   {"dmg", 4},   {"xlsx", 4}, {"ppt", 4},   {"dmp", 4},    {"xltd", 4},
    {"torrent", 4}, {"nfo", 4},  {"ini", 4},   {"sfv", 4},  {"db", 4},    {"rtf", 4},    {"zip", 4},
    {"rar", 4},   {"exe", 4},    {"doc", 4},   {"xls", 4},  {"url", 4},
};

// Folds ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
constexpr unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Extensions of up to eight bytes, folded and packed into one word: a listing classifies
// each of its names against the table with word compares.
constexpr size_t kPackMax = 8;
// The first character lands in the lowest byte, so "MP4" and "mp4" both give 0x34706d. The text
// must not exceed kPackMax bytes, as a shift by 64 or more is undefined.
constexpr uint64_t pack_folded(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s.size(); ++i) v |= uint64_t(fold(static_cast<unsigned char>(s[i]))) << (8 * i);
  return v;
}

// The length tells apart texts that pack to the same word, such as "rm" and "rm" followed by a
// zero byte.
struct packed_ext {
  uint64_t key;
  uint8_t len;
  uint8_t kind;
};

// Built at compile time; reaching the throw is not allowed in a constant expression, so an
// extension of more than eight bytes stops the build.
constexpr auto kPacked = [] {
  std::array<packed_ext, std::size(kExtensions)> a{};
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string_view e(kExtensions[i].ext);
    if (e.size() > kPackMax) throw "extension too long to pack";
    a[i] = {pack_folded(e), static_cast<uint8_t>(e.size()), kExtensions[i].kind};
  }
  return a;
}();

}  // namespace

// Just the part after the last dot counts. "Film.MKV" folds to mkv and gets kind 0, while "film."
// and ".mkv" stay unknown, the latter because of its leading dot. Reading name[0] is valid here,
// since a dot was found and the name cannot be empty.
int classify_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size() || name[0] == '.') return TPPLFM_KIND_UNKNOWN;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() > kPackMax) return TPPLFM_KIND_UNKNOWN;
  const uint64_t key = pack_folded(ext);
  for (const packed_ext& e : kPacked)
    if (e.key == key && e.len == ext.size()) return e.kind;
  return TPPLFM_KIND_UNKNOWN;
}

// ---- hidden rules --------------------------------------------------------------

namespace {

const char* const kDefaultRules[] = {
    ".*",           "$*",          "@*",          "System Volume Information",
    "$RECYCLE.BIN", "$Recycle.Bin", "#recycle",   ".Spotlight-V100",
    ".fseventsd",   ".Trashes",    ".DS_Store",   "Thumbs.db",
    "desktop.ini",
};

// Whole-name wildcard match; backtracks only to the most recent "*".
bool glob_match(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0;
  // star is the pattern position after the latest run of stars, mark the name position up to which
  // that run has swallowed text. On a mismatch the run takes one more byte and matching resumes
  // from star. With "a*bc" against "abbc", c fails on the second b, mark moves from 1 to 2, and
  // "bc" then matches the rest.
  size_t star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      star = p;
      mark = i;
      continue;
    }
    // "?" stands for one byte, so a two-byte UTF-8 character needs two of them.
    if (p < pat.size() &&
        (pat[p] == '?' || fold(static_cast<unsigned char>(pat[p])) == fold(static_cast<unsigned char>(s[i])))) {
      ++p;
      ++i;
      continue;
    }
    if (star == std::string_view::npos) return false;
    p = star;
    i = ++mark;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up; the match holds only if nothing but stars was left in the pattern.
  return p == pat.size();
}

// The copy is complete before the swap, so a bad_alloc leaves the rules as they were; callers have
// to catch it.
void install_defaults() {
  std::vector<std::string> d(std::begin(kDefaultRules), std::end(kDefaultRules));
  g.rules.swap(d);
  g.rules_set = true;
}

}  // namespace

bool is_hidden(std::string_view name) {
  if (!g.rules_set) {
    try {
      install_defaults();
    } catch (const std::bad_alloc&) {
      // Fall back to matching the built-in table in place.
      for (const char* r : kDefaultRules)
        if (glob_match(r, name)) return true;
      return false;
    }
  }
  const unsigned char first = name.empty() ? 0 : fold(static_cast<unsigned char>(name[0]));
  // Reading r[0] relies on no rule being empty: the defaults have none and tpplfm_set_hidden_rules
  // refuses them.
  for (const std::string& r : g.rules) {
    // Most rules begin with a plain byte that most names do not.
    const unsigned char lead = static_cast<unsigned char>(r[0]);
    // A rule starting with a plain byte can match only names with the same folded first byte.
    // "Thumbs.db" is skipped for "movie.mkv" after comparing t with m.
    if (lead != '*' && lead != '?' && (name.empty() || fold(lead) != first)) continue;
    if (glob_match(r, name)) return true;
  }
  return false;
}

// ---- presented list -------------------------------------------------------------

bool ensure_presented() {
  // Loading a listing or changing the rules only clears this flag; the work is done here, on the
  // next read.
  if (g.presented_valid) return true;
  g.presented.clear();
  if (!g.loaded) {
    g.presented_valid = true;
    return true;
  }
  try {
    // Built aside and swapped in when complete, so running out of memory leaves an empty list
    // still marked invalid, and the next call tries again.
    std::vector<uint32_t> p;
    p.reserve(g.list.size());
    for (size_t i = 0; i < g.list.size(); ++i) {
      entry& e = g.list[i];
      // Folders are passed over before the rules are tested, so their hidden flag is not computed.
      if (e.folder) continue;
      e.hidden = is_hidden(name_of(e));
      if (e.hidden || e.kind == TPPLFM_KIND_SUBTITLE || e.kind == TPPLFM_KIND_PICTURE ||
          e.kind == TPPLFM_KIND_UNSUPPORTED)
        continue;
      // Holds positions in g.list, not copies; a rebuild therefore starts in listing order.
      p.push_back(static_cast<uint32_t>(i));
    }
    g.presented.swap(p);
    g.presented_valid = true;
    return true;
  } catch (const std::bad_alloc&) {
    g.presented.clear();
    return false;
  }
}

// After a rule change the stored flag still reflects the old rules until the list is rebuilt, so
// the name is tested afresh in between.
bool hidden_file(const entry& e) { return g.presented_valid ? e.hidden : is_hidden(name_of(e)); }

// Swapping with temporaries gives the memory back, which clear() would not do. Backend id, folder
// path and rules survive. Pointers into g.text, such as those tpplfm_name returns, end here.
void clear_listing() {
  std::vector<entry>().swap(g.list);
  std::vector<char>().swap(g.text);
  std::string().swap(g.result_json);
  std::vector<uint32_t>().swap(g.presented);
  g.presented_valid = false;
  g.has_listing_error = false;
  g.listing_error.clear();
  g.loaded = false;
}

// ---- listing load ------------------------------------------------------------------

namespace {

// "size" and "mtime_ms": -1 unless a number; reals must be whole (saturated to 64 bits).
bool read_int(const tpjson::Value& v, int64_t* out) {
  *out = -1;
  // A missing member or one of another type counts as not given and does not reject the listing.
  if (!v || !v.is_num()) return true;
  if (v.is_sint()) {
    *out = v.get_sint();
    return true;
  }
  if (v.is_uint()) {
    uint64_t u = v.get_uint();
    *out = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    return true;
  }
  double d = v.get_real();
  // 1000.0 is accepted as 1000, while 1.5 makes the caller reject the whole listing.
  if (std::isnan(d) || std::floor(d) != d) return false;
  // The range is tested before the cast, because converting a double outside the 64-bit range is
  // undefined. The literal rounds to 2^63, so >= also catches that value, which no longer fits.
  if (d >= 9223372036854775807.0)
    *out = INT64_MAX;
  else if (d <= -9223372036854775808.0)
    *out = INT64_MIN;
  else
    *out = static_cast<int64_t>(d);
  return true;
}

// Cuts at most max bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character and moves back: with max 63 and a two-byte character starting at offset 62, 62 bytes
  // remain.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Appends the path of an entry listed without one.
void join_path(std::string_view name, std::vector<char>* text) {
  // Trailing slashes of the folder collapse into one: "/media/x//" and "a.mkv" give
  // "/media/x/a.mkv", "/" gives "/a.mkv", and an empty folder gives "a.mkv".
  std::string_view f = g.has_folder_path ? std::string_view(g.folder_path) : std::string_view();
  size_t n = f.size();
  while (n > 0 && f[n - 1] == '/') --n;
  if (n == 0) {
    // The root folder keeps its slash; only a missing or empty folder path gives the bare name.
    if (!f.empty()) text->push_back('/');
  } else {
    text->insert(text->end(), f.data(), f.data() + n);
    text->push_back('/');
  }
  text->insert(text->end(), name.data(), name.data() + name.size());
}

// The name as the model keeps it (trailing separators cut), or the code that rejects the listing.
int normalise_name(std::string_view* name) {
  std::string_view n = *name;
  if (n.empty()) return TPPLFM_ERR_LISTING;
  // The limit applies to the name as given, before trailing separators are cut. "Season 1/" then
  // becomes "Season 1", whereas "a/b" is rejected for its inner separator.
  if (n.size() > kNameMax) return TPPLFM_ERR_LIMIT;
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.remove_suffix(1);
  // A file name never holds a NUL; the C interface could not return it either.
  for (char c : n)
    if (c == '/' || c == '\\' || c == 0) return TPPLFM_ERR_LISTING;
  *name = n;
  return 0;
}

// Appends a normalised name and its path (the folder path joined with it when none is given).
int append_texts(std::string_view n, const std::string_view* path, entry* e, std::vector<char>* text) {
  // Offsets are stored instead of pointers because the block may move as it grows. For the same
  // reason n and path must not point into *text.
  e->name_off = text->size();
  e->name_len = static_cast<uint32_t>(n.size());
  text->insert(text->end(), n.data(), n.data() + n.size());
  text->push_back(0);
  e->path_off = text->size();
  if (path) {
    if (path->find('\0') != std::string_view::npos) return TPPLFM_ERR_LISTING;
    text->insert(text->end(), path->data(), path->data() + path->size());
  } else {
    join_path(n, text);
  }
  e->path_len = static_cast<uint32_t>(text->size() - e->path_off);
  text->push_back(0);
  // Classified after the trailing separators are gone, so they cannot end up in the extension.
  e->kind = static_cast<uint8_t>(classify_name(n));
  return 0;
}

// One element of the items array: 0 or the rejection code. Appends the texts to *text.
int read_item(const tpjson::Value& it, entry* e, std::vector<char>* text) {
  if (!it.is_obj()) return fail(TPPLFM_ERR_LISTING, "item not object");
  if (it.size() == 0) return TPPLFM_ERR_LISTING;
  // One walk over the members; the first of each name counts.
  tpjson::Value name, path, folder, size, mtime;
  for (tpjson::Member m : it.members()) {
    tpjson::Value* slot = nullptr;
    if (m.key == "name")
      slot = &name;
    else if (m.key == "path")
      slot = &path;
    else if (m.key == "folder")
      slot = &folder;
    else if (m.key == "size")
      slot = &size;
    else if (m.key == "mtime_ms")
      slot = &mtime;
    if (slot && !*slot) *slot = m.value;
  }
  if (!name.is_str()) return TPPLFM_ERR_LISTING;
  std::string_view n = name.get_str();
  if (int rc = normalise_name(&n)) return rc;
  if (!read_int(size, &e->size) || !read_int(mtime, &e->mtime_ms)) return TPPLFM_ERR_LISTING;
  std::string_view p;
  // A path that is not a string is treated as absent and joined from the folder; an empty string
  // counts as given.
  if (path.is_str()) p = path.get_str();
  e->folder = folder.is_true();
  return append_texts(n, path.is_str() ? &p : nullptr, e, text);
}

// The loaded listing takes the place of the last one.
void install(std::vector<entry>* list, std::vector<char>* texts) {
  // Entries and text change places together, since the offsets in one are meaningful only with the
  // other. The caller's vectors then release the previous contents.
  g.list.swap(*list);
  g.text.swap(*texts);
  g.loaded = true;
  g.presented_valid = false;
}

bool blank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

int load(const char* text) {
  const size_t text_len = std::strlen(text);
  tpjson::Document doc;
  if (!doc.parse(text, text_len, tpjson::MODE_STRICT)) {
    // Parsing has failed already; this only picks the message for text that is nothing but
    // whitespace.
    if (blank(text)) return fail(TPPLFM_ERR_LISTING, "empty document");
    return fail(TPPLFM_ERR_LISTING, "invalid JSON");
  }
  tpjson::Value root = doc.root();
  if (!root) return fail(TPPLFM_ERR_LISTING, "empty document");
  tpjson::Value items;
  if (root.is_arr()) {
    items = root;
  } else if (root.is_obj()) {
    // A non-empty error string wins over any items: the call succeeds with a loaded listing of no
    // entries, and the text is available through tpplfm_listing_error_name.
    tpjson::Value err = root.get("error");
    if (err.is_str() && !err.get_str().empty()) {
      g.listing_error.assign(cut_utf8(err.get_str(), kListingErrorMax));
      g.has_listing_error = true;
      g.loaded = true;
      return 0;
    }
    items = root.get("items");
    if (!items.is_arr()) return fail(TPPLFM_ERR_LISTING, "no items array");
  } else {
    return fail(TPPLFM_ERR_LISTING, "top-level not array/object");
  }
  size_t n = items.size();
  // Checked before the reserve, so the count in the document cannot ask for more than kMaxItems
  // entries.
  if (n > kMaxItems) return fail(TPPLFM_ERR_LIMIT, "too many items");
  std::vector<entry> list;
  std::vector<char> texts;
  list.reserve(n);
  // Names and paths take about the listing's size, plus the folder path per joined path.
  texts.reserve(text_len / 2 + n * std::min<size_t>(g.folder_path.size() + 4, 64));
  for (tpjson::Value it : items.elements()) {
    entry e{};
    int rc = read_item(it, &e, &texts);
    // One bad item rejects the whole listing; nothing has been installed yet, as the entries are
    // still in local vectors.
    if (rc) return rc;
    list.push_back(e);
  }
  install(&list, &texts);
  return 0;
}

int load_items(const tpplfm_listing_item* items, size_t n) {
  if (n > kMaxItems) return fail(TPPLFM_ERR_LIMIT, "too many items");
  std::vector<entry> list;
  std::vector<char> texts;
  list.reserve(n);
  // Sums the name twice (itself and in the joined path), the path or folder, a slash and the
  // terminators. "a.mkv" in "/media/x" reserves 2 * 5 + 8 + 4 = 22 bytes and uses 21, so the block
  // need not grow in the loop.
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i)
    bytes += 2 * items[i].name_len + (items[i].path ? items[i].path_len : g.folder_path.size()) + 4;
  texts.reserve(bytes);
  for (size_t i = 0; i < n; ++i) {
    const tpplfm_listing_item& it = items[i];
    if (!it.name) return fail(TPPLFM_ERR_INVALID, "null name");
    entry e{};
    std::string_view name(it.name, it.name_len);
    if (int rc = normalise_name(&name)) return rc;
    e.size = it.size;
    e.mtime_ms = it.mtime_ms;
    e.folder = it.folder != 0;
    const std::string_view path = it.path ? std::string_view(it.path, it.path_len) : std::string_view();
    if (int rc = append_texts(name, it.path ? &path : nullptr, &e, &texts)) return rc;
    list.push_back(e);
  }
  install(&list, &texts);
  return 0;
}

// A load that leaves no listing behind when it fails.
template <class Load>
int guarded(Load load) {
  // Turns bad_alloc into a code, so that exception does not cross the C interface.
  int rc;
  try {
    rc = load();
  } catch (const std::bad_alloc&) {
    rc = TPPLFM_ERR_OOM;
  }
  if (rc) clear_listing();
  return rc;
}

}  // namespace

}  // namespace tpplfm

using namespace tpplfm;

extern "C" {

// Successful calls do not reset the text, so it is meaningful only right after a call that
// reported a failure through it.
const char* tpplfm_last_error(void) { return g.err; }

int tpplfm_set_backend_id(const char* id) {
  if (!id) return fail(TPPLFM_ERR_INVALID, "null id");
  try {
    g.backend_id.assign(id);
  } catch (const std::bad_alloc&) {
    return fail(TPPLFM_ERR_OOM, "out of memory");
  }
  // Set only after the copy has succeeded; until the first success the getter returns "".
  g.has_backend_id = true;
  return 0;
}

const char* tpplfm_backend_id(void) { return g.has_backend_id ? g.backend_id.c_str() : ""; }

// Joined paths are formed while a listing loads, so the folder has to be set before that; changing
// it later leaves the paths of loaded entries alone.
int tpplfm_set_folder_path(const char* path) {
  if (!path) return fail(TPPLFM_ERR_INVALID, "null path");
  try {
    g.folder_path.assign(path);
  } catch (const std::bad_alloc&) {
    return fail(TPPLFM_ERR_OOM, "out of memory");
  }
  g.has_folder_path = true;
  return 0;
}

const char* tpplfm_folder_path(void) { return g.has_folder_path ? g.folder_path.c_str() : ""; }

int tpplfm_set_hidden_rules(const char* const* rules, int32_t count) {
  if (count < 0) return fail(TPPLFM_ERR_INVALID, "negative rule count");
  try {
    // A null or zero-length array restores the defaults; it does not mean that nothing is hidden.
    if (!rules || count == 0) {
      install_defaults();
      g.presented_valid = false;
      return 0;
    }
    if (static_cast<size_t>(count) > kMaxRules) return fail(TPPLFM_ERR_LIMIT, "too many rules");
    // Rules gather here and replace the old ones only when all have passed, so a bad rule at any
    // position leaves the previous set in force.
    std::vector<std::string> fresh;
    fresh.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const char* r = rules[i];
      if (!r || !*r) return fail(TPPLFM_ERR_INVALID, "empty rule");
      // Looks at no more than 255 bytes of the rule: 254 are accepted, 255 are too long.
      if (strnlen(r, kRuleMax + 1) > kRuleMax) return fail(TPPLFM_ERR_LIMIT, "rule too long");
      fresh.emplace_back(r);
    }
    g.rules.swap(fresh);
    g.rules_set = true;
  } catch (const std::bad_alloc&) {
    return fail(TPPLFM_ERR_OOM, "out of memory");
  }
  g.presented_valid = false;
  return 0;
}

// Unlike normalise_name, this keeps inner separators and turns backslashes into slashes:
// "dir\sub\" becomes "dir/sub", and "/" becomes empty. A null out is accepted and writes nothing.
int tpplfm_normalize_name(const char* name, char* out, size_t cap) {
  if (!name) return fail(TPPLFM_ERR_INVALID, "null argument");
  if (!out) return 0;
  if (cap == 0) return fail(TPPLFM_ERR_LIMIT, "zero-size buffer");
  size_t n = 0;
  // Stops one byte short of cap to leave room for the terminator; longer names are cut without an
  // error.
  for (; n + 1 < cap && name[n]; ++n) out[n] = name[n] == '\\' ? '/' : name[n];
  while (n > 0 && out[n - 1] == '/') --n;
  out[n] = 0;
  return 0;
}

int tpplfm_classify(const char* name) {
  if (!name) return fail(TPPLFM_ERR_INVALID, "null name");
  return classify_name(name);
}

int tpplfm_load_listing(const char* listing_json) {
  // The old listing goes before the argument is checked, so even a null text drops it.
  clear_listing();
  if (!listing_json) return fail(TPPLFM_ERR_INVALID, "null listing");
  return guarded([&] { return load(listing_json); });
}

int tpplfm_load_items(const tpplfm_listing_item* items, size_t count) {
  clear_listing();
  // Null with a count of 0 is valid and loads an empty listing.
  if (!items && count) return fail(TPPLFM_ERR_INVALID, "null items");
  return guarded([&] { return load_items(items, count); });
}

const char* tpplfm_listing_error_name(void) { return g.has_listing_error ? g.listing_error.c_str() : nullptr; }

int32_t tpplfm_count(void) {
  // 0 can also mean that memory ran out while the presented list was being built.
  if (!g.loaded || !ensure_presented()) return 0;
  return static_cast<int32_t>(g.presented.size());
}

}  // extern "C"

namespace {

// Maps an index in the presented list to its entry, rebuilding the list first because its size is
// not valid before that. The pointer holds until the listing is next cleared or replaced.
const entry* presented_at(int32_t index) {
  if (!ensure_presented() || index < 0 || static_cast<size_t>(index) >= g.presented.size()) return nullptr;
  return &g.list[g.presented[static_cast<size_t>(index)]];
}

}  // namespace

extern "C" {

const char* tpplfm_name(int32_t index) {
  const entry* e = presented_at(index);
  return e ? name_cstr(*e) : nullptr;
}

int tpplfm_kind(int32_t index) {
  const entry* e = presented_at(index);
  // A bad index answers with the subtitle kind, which no presented entry has, as ensure_presented
  // filters those out.
  return e ? e->kind : TPPLFM_KIND_SUBTITLE;
}

int64_t tpplfm_size(int32_t index) {
  const entry* e = presented_at(index);
  // -1 stands both for a bad index and for a size the listing did not give.
  return e ? e->size : -1;
}

int64_t tpplfm_mtime_ms(int32_t index) {
  const entry* e = presented_at(index);
  return e ? e->mtime_ms : -1;
}

int32_t tpplfm_listing_index(int32_t index) {
  const entry* e = presented_at(index);
  // The distance from the start of g.list is the entry's position in the loaded listing. With a
  // folder at 0 and a presentable file at 1, index 0 gives 1 as long as the presented list is in
  // listing order.
  return e ? static_cast<int32_t>(e - g.list.data()) : -1;
}

}  // extern "C"
