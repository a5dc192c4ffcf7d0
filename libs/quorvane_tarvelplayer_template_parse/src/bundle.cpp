// Process-wide state, bundle loading, entries, translations, warnings and errors.
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "tpjson.h"

namespace tptpl {

// Holds the process-wide parser state and fills its entry store from bundles, files or single
// templates. Bytes with a zlib header are inflated, the JSON is checked as one object of strings,
// and only then are the old entries replaced and the language tables rebuilt from strings.json.
// Templates are parsed on first use by get_parsed, which keeps the tree or the refusal with the
// entry. Exported calls apply the defaults through ensure(), so tptpl_init is optional. Names and
// texts mostly go out through the one buffer G.ret, so the next such call overwrites them.
State G;
// Tells whether the last value given to ret_ss was absent; the returned text cannot show it, as
// ret_s does not return null.
int g_last_null = 0;

namespace {
constexpr size_t kInflateCap = 134217728;  // 128 MiB
constexpr size_t kFileCap = 536870912;     // 512 MiB
}  // namespace

// Folds A to Z by adding 32 and nothing else, so the result does not depend on the locale and
// bytes from 128 up must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

static bool is_blank_or_nul(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Trims blanks and NUL bytes at both ends, then accepts "true" in any case: " True " passes, while
// "1", "yes" and an absent value do not.
bool is_trueish(SV v) {
  if (v.absent()) return false;
  size_t b = 0, e = v.n;
  while (b < e && is_blank_or_nul(v.p[b])) ++b;
  while (e > b && is_blank_or_nul(v.p[e - 1])) --e;
  return ascii_ieq(std::string_view(v.p + b, e - b), "true");
}

// Formats into 512 bytes, so a longer message is cut at 511 characters. Once the list holds kMax
// entries, or when memory runs out, the warning is dropped and the caller carries on.
void Warnings::add(const char* fmt, ...) {
  if (list.size() >= kMax) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  try {
    list.emplace_back(buf);
  } catch (const std::bad_alloc&) {
  }
}

// Appends without formatting, so a percent sign stays literal and the 512-byte cut does not apply.
void Warnings::add_text(const std::string& s) {
  if (list.size() >= kMax) return;
  try {
    list.push_back(s);
  } catch (const std::bad_alloc&) {
  }
}

// ---- arena ------------------------------------------------------------------------

void* Arena::alloc(size_t n) {
  // Failure is sticky: after one failed allocation the later ones return null too, until clear()
  // lifts the mark.
  if (oom_) return nullptr;
  // Rounds up to 16 to keep offsets aligned: 1 becomes 16 and 17 becomes 32. Near the top of
  // size_t the sum wraps to less than n, which the next check treats as out of memory.
  size_t need = n == 0 ? 16 : (n + 15) & ~size_t(15);
  if (need < n) {
    oom_ = true;
    return nullptr;
  }
  constexpr size_t hdr = (sizeof(Block) + 15) & ~size_t(15);
  // Only the newest block is tried, so the tail of an older one stays unused. A request above 64
  // KiB gets a block of exactly its rounded size.
  if (!head_ || head_->size - head_->used < need) {
    size_t size = need > 65536 ? need : 65536;
    // Blocks start zeroed and clear() frees them instead of reusing them, so memory from alloc()
    // reads as zero until it is written.
    Block* b = static_cast<Block*>(std::calloc(1, hdr + size));
    if (!b) {
      oom_ = true;
      return nullptr;
    }
    b->next = head_;
    b->size = size;
    b->used = 0;
    head_ = b;
    total_ += size;
  }
  char* p = reinterpret_cast<char*>(head_) + hdr + head_->used;
  head_->used += need;
  return p;
}

// Copies n bytes, embedded NULs included, and adds a terminator. An empty text still gets its own
// 16 bytes, so a null result means out of memory.
char* Arena::copy(const char* s, size_t n) {
  // Room for the NUL: the next multiple of 16 strictly above the length.
  char* p = static_cast<char*>(alloc((n / 16 + 1) * 16));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// Every pointer handed out by alloc() or copy() dangles after this.
void Arena::clear() {
  while (head_) {
    Block* n = head_->next;
    std::free(head_);
    head_ = n;
  }
  total_ = 0;
  oom_ = false;
}

// ---- translation tables -------------------------------------------------------------

static uint64_t fnv1a(std::string_view s) {
  // The 64-bit FNV-1a constants; the multiplication is meant to wrap, as unsigned arithmetic does.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A slot holds a pair's index plus one, with 0 for free. The capacity starts at 64 and doubles, so
// it stays a power of two and the mask cap - 1 can stand in for a modulo. The new slots are
// swapped in last, so a failed allocation leaves the old table usable.
void TransTable::grow() {
  size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<uint32_t> s(cap, 0);
  for (size_t i = 0; i < pairs_.size(); ++i) {
    size_t at = fnv1a(pairs_[i].first) & (cap - 1);
    while (s[at]) at = (at + 1) & (cap - 1);
    s[at] = uint32_t(i + 1);
  }
  slots_.swap(s);
}

// A repeated key keeps its place in pairs_ and takes the later text.
void TransTable::put(std::string_view key, std::string_view text) {
  if (!slots_.empty()) {
    size_t mask = slots_.size() - 1;
    for (size_t at = fnv1a(key) & mask; slots_[at]; at = (at + 1) & mask) {
      auto& p = pairs_[slots_[at] - 1];
      if (p.first == key) {
        p.second.assign(text);
        return;
      }
    }
  }
  // Keeps at least half of the slots free, which is what ends the probe loops here and in get().
  // With 64 slots the 32nd pair still fits (31 * 2 + 2 = 64); the 33rd needs 66, so the table
  // grows to 128 first.
  if (slots_.size() < pairs_.size() * 2 + 2) grow();
  // The pair goes in before its slot is written, so an exception here leaves no slot that points
  // past the list.
  pairs_.emplace_back(std::string(key), std::string(text));
  size_t mask = slots_.size() - 1;
  size_t at = fnv1a(key) & mask;
  while (slots_[at]) at = (at + 1) & mask;
  slots_[at] = uint32_t(pairs_.size());
}

// Returns a pointer into the table itself; do not hold it across a put().
const std::string* TransTable::get(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  size_t mask = slots_.size() - 1;
  for (size_t at = fnv1a(key) & mask; slots_[at]; at = (at + 1) & mask) {
    const auto& p = pairs_[slots_[at] - 1];
    if (p.first == key) return &p.second;
  }
  return nullptr;
}

// ---- state ----------------------------------------------------------------------------

static void apply_defaults() {
  G.initialised = 1;
  G.ctx = Ctx();
  G.clean_empty = 1;
  G.max_depth = -1;
  try {
    G.language = std::string("en");
  } catch (const std::bad_alloc&) {
    // Without a language translate_key goes straight to its English fallbacks.
    G.language.reset();
  }
}

void ensure() {
  if (!G.initialised) apply_defaults();
}

// Stores the message, cut to the size of last_error, and hands the code back so that callers can
// return it in one statement. A later success does not clear the message.
int fail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(G.last_error, sizeof G.last_error, fmt, ap);
  va_end(ap);
  return code;
}

// The pointer holds until the next call that writes G.ret. Out of memory gives "" and not null.
const char* ret_s(std::string_view s) {
  try {
    if (G.ret.capacity() < 256) G.ret.reserve(256);
    G.ret.assign(s);
    return G.ret.c_str();
  } catch (const std::bad_alloc&) {
    return "";
  }
}

const char* ret_ss(SV s) {
  g_last_null = s.absent() ? 1 : 0;
  return ret_s(s.view());
}

// Nodes hold pointers to parsed objects, which live in the arenas of the entries, so this has to
// run before entries are replaced or freed.
void drop_nodes() {
  G.nodes.clear();
  G.page_group = nullptr;
}

// Entries are held by unique_ptr, so the pointer survives growth of the list and dies only when
// the entries are cleared.
Entry* find_entry(std::string_view name) {
  auto it = G.by_name.find(std::string(name));
  return it == G.by_name.end() ? nullptr : G.entries[it->second].get();
}

// Goes by the suffix alone, in lower case, so strings.json and fftp.json count as templates too.
static bool is_template_name(const std::string& n) {
  return n.size() >= 5 && n.compare(n.size() - 5, 5, ".json") == 0;
}

// Names are NUL-terminated copies: a name read with an embedded NUL ends there.
static std::string_view c_name(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

static void entry_add(std::string_view name, std::string_view text) {
  name = c_name(name);
  if (Entry* e = find_entry(name)) {
    // Replacing keeps the entry's index; without the reset get_parsed would go on serving the tree
    // of the old text.
    e->text.assign(text);
    e->reset_parse();
    return;
  }
  auto e = std::make_unique<Entry>();
  e->name.assign(name);
  e->text.assign(text);
  if (G.entries.capacity() == G.entries.size()) G.entries.reserve(G.entries.empty() ? 64 : G.entries.size() * 2);
  // The name is mapped before the entry is stored. If the push throws, the catch removes the name
  // again, so by_name does not refer to an index past the list.
  G.by_name.emplace(e->name, G.entries.size());
  try {
    G.entries.push_back(std::move(e));
  } catch (...) {
    G.by_name.erase(std::string(name));
    throw;
  }
}

// Rebuilds the tables from nothing. No strings.json, or a root that is not an object, silently
// leaves no languages; invalid JSON also adds a warning.
static void load_strings() {
  G.languages.clear();
  Entry* e = find_entry("strings.json");
  if (!e) return;
  tpjson::Document doc;
  if (!doc.parse(e->text.data(), e->text.size(), tpjson::MODE_STRINGS)) {
    G.warnings.add("strings.json is not valid JSON — translation disabled");
    return;
  }
  tpjson::Value root = doc.root();
  if (!root.is_obj()) return;
  // Maps a language name to its table, so a name that occurs twice in the file is merged into one
  // table where later texts win.
  std::unordered_map<std::string, size_t> seen;
  try {
    for (tpjson::Member m : root.members()) {
      if (!m.value.is_obj()) continue;
      std::string lname(c_name(m.key));
      auto it = seen.find(lname);
      size_t li;
      if (it == seen.end()) {
        li = G.languages.size();
        G.languages.push_back(Lang{lname, TransTable()});
        seen.emplace(lname, li);
      } else {
        li = it->second;
      }
      for (tpjson::Member t : m.value.members()) {
        if (!t.value.is_str() && !t.value.is_raw() && !t.value.is_num()) continue;
        std::string text;
        if (t.value.is_str() || t.value.is_raw()) {
          text.assign(t.value.get_str());
        } else {
          // Numbers are read as their source text; this is only a fallback.
          tpjson::Writer w(tpjson::Utf8::Pass, tpjson::WRITE_ALLOW_INF_NAN);
          w.value(t.value);
          text = w.take();
        }
        G.languages[li].table.put(t.key, text);
      }
    }
  } catch (const std::bad_alloc&) {
    // Drops the half-filled tables as a whole, so running out of memory turns translation off
    // instead of losing an arbitrary part of it.
    G.languages.clear();
  }
}

// An empty text counts as missing, which lets translate_key move on to the next language.
static const std::string* tool_get(std::string_view lang, std::string_view key) {
  for (const Lang& l : G.languages) {
    if (l.name == lang) {
      const std::string* t = l.table.get(key);
      return t && !t->empty() ? t : nullptr;
    }
  }
  return nullptr;
}

// Tries the chosen language, its part before the first dash, en-US and en. A text equal to the key
// counts as untranslated. For "de-AT" the order is de-AT, de, en-US, en, and if none of them
// differs from the key, the key itself comes back.
std::string translate_key(std::string_view key) {
  auto differs = [&](std::string_view lang, std::string* out) {
    const std::string* t = tool_get(lang, key);
    if (t && *t != key) {
      *out = *t;
      return true;
    }
    return false;
  };
  std::string out;
  if (G.language) {
    const std::string& lang = *G.language;
    if (differs(lang, &out)) return out;
    size_t dash = lang.find('-');
    if (dash != std::string::npos && differs(std::string_view(lang).substr(0, dash < 63 ? dash : 63), &out)) return out;
  }
  if (differs("en-US", &out) || differs("en", &out)) return out;
  return std::string(key);
}

// Parses on first use and remembers the outcome in state: 0 not tried, 1 parsed, -1 refused. The
// code is 0 on success, 1 when no such entry exists and -1 for a refused text. found is filled
// even when parsing fails, so the caller can still read the entry's warnings.
Obj* get_parsed(const char* name, int* code, Entry** found) {
  Entry* e = name ? find_entry(name) : nullptr;
  if (found) *found = e;
  if (!e) {
    *code = fail(1, "no template named %s", name ? name : "(null)");
    return nullptr;
  }
  if (e->state == 0) {
    e->reset_parse();
    const char* reason = nullptr;
    Obj* root = model_parse(e->arena, e->text.data(), e->text.size(), e->warnings, &reason);
    if (root) {
      e->root = root;
      e->state = 1;
    } else {
      // Frees whatever the failed parse had built; state -1 then keeps later calls from trying
      // again until the text is replaced.
      e->arena.clear();
      e->state = -1;
      e->reason = reason;
    }
  }
  if (e->state < 0) {
    *code = fail(-1, "%s is not a SetttingsGroup template (%s)", e->name.c_str(), e->reason ? e->reason : "?");
    return nullptr;
  }
  *code = 0;
  return e->root;
}

static int load_json_bundle(const char* data, size_t len) {
  tpjson::Document doc;
  if (!doc.parse(data, len, tpjson::MODE_BUNDLE)) {
    const char* msg = doc.error_msg();
    return fail(1, "bundle is not valid JSON (byte %zu: %s)", doc.error_pos(), msg && *msg ? msg : "?");
  }
  tpjson::Value root = doc.root();
  if (!root.is_obj()) return fail(1, "bundle root is not a JSON object");
  // This pass only checks, so a bundle with a non-string value is refused while the old entries
  // are still whole.
  for (tpjson::Member m : root.members()) {
    if (!m.value.is_str()) {
      // The key is a view that need not end in NUL, so the precision bounds the print, at 60 bytes
      // or fewer.
      int n = m.key.size() > 60 ? 60 : int(m.key.size());
      return fail(1,
                  "not a bundle: value of \"%.*s\" is not a string (is this a single template? use "
                  "tptpl_add_template)",
                  n, m.key.data());
    }
  }
  // From here on the old content is gone, nodes first because they point into the entries. If
  // memory runs out below, the entries added so far remain and no languages are loaded.
  drop_nodes();
  G.entries.clear();
  G.by_name.clear();
  G.languages.clear();
  G.warnings.clear();
  try {
    for (tpjson::Member m : root.members()) entry_add(m.key, m.value.get_str());
  } catch (const std::bad_alloc&) {
    return fail(-1, "out of memory");
  }
  load_strings();
  return 0;
}

// Inflates one zlib stream under the size and ratio caps; the checksum is verified.
static int inflate_bundle(const unsigned char* data, size_t len, std::string* out) {
  // DEFLATE expands at most about 1032 to 1, so 1040 times the input plus 64 KiB leaves room for a
  // genuine stream. The switch comes where that product would pass the cap: 128992 bytes give
  // 134217216, just under 134217728, and one byte more would exceed it.
  const size_t limit = len < 128993 ? len * 1040 + 65536 : kInflateCap;
  // Starts at four times the input, but at least 64 KiB and at most the limit: 100 bytes start at
  // 65536 under a limit of 169536. Comparing with limit / 4 avoids overflow in len * 4.
  size_t size = len > limit / 4 ? limit : len * 4;
  if (size < 65536) size = 65536 < limit ? 65536 : limit;
  try {
    out->resize(size + 1);
  } catch (const std::bad_alloc&) {
    return fail(-1, "out of memory");
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return fail(-1, "out of memory");
  // Releases zlib's own state on every way out, the early error returns included.
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};
  size_t in_off = 0;
  auto feed = [&] {
    if (zs.avail_in == 0 && in_off < len) {
      // avail_in is only an unsigned int, so the input goes in pieces of at most 1 GiB.
      size_t chunk = len - in_off > (1u << 30) ? (1u << 30) : len - in_off;
      zs.next_in = const_cast<unsigned char*>(data + in_off);
      zs.avail_in = uInt(chunk);
      in_off += chunk;
    }
  };
  auto input_done = [&] { return zs.avail_in == 0 && in_off == len; };
  const int corrupt_code = 1;
  size_t produced = 0;
  for (;;) {
    if (produced < size) {
      feed();
      unsigned char* base = reinterpret_cast<unsigned char*>(out->data());
      zs.next_out = base + produced;
      zs.avail_out = uInt(size - produced);
      int rc = inflate(&zs, Z_NO_FLUSH);
      produced = size_t(zs.next_out - base);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_MEM_ERROR) return fail(-1, "out of memory");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(corrupt_code, "zlib inflate failed (corrupt or truncated stream)");
      // Output room left but no input left means the stream was cut short. Without this check
      // inflate would report Z_BUF_ERROR forever and the loop would not end.
      if (produced < size && input_done()) return fail(corrupt_code, "zlib inflate failed (corrupt or truncated stream)");
      continue;
    }
    if (size < limit) {
      // Doubles up to the limit. The resize may move the buffer, which is why base is taken afresh
      // on each pass and progress is kept as an offset.
      size = size * 2 > limit ? limit : size * 2;
      try {
        out->resize(size + 1);
      } catch (const std::bad_alloc&) {
        return fail(-1, "out of memory");
      }
      continue;
    }
    // Full at the limit: look one byte ahead, since a stream may end exactly here.
    unsigned char probe;
    feed();
    zs.next_out = &probe;
    zs.avail_out = 1;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // A byte landed in the probe, so the stream holds more than the limit allows.
    if (zs.avail_out == 0) {
      return fail(1, "inflated bundle exceeds the DEFLATE ratio or %zu-byte cap (zlib bomb or truncated stream)",
                  kInflateCap);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return fail(-1, "out of memory");
    // Neither a byte nor the end of the stream: another pass makes sense only while input is left.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || input_done()) {
      return fail(corrupt_code, "zlib inflate failed (corrupt or truncated stream)");
    }
  }
  out->resize(produced);
  return 0;
}

}  // namespace tptpl

using namespace tptpl;

extern "C" {

// On a running library this is a full reset: entries, flags, settings and the TV state go as well.
int tptpl_init(void) {
  if (G.initialised) tptpl_cleanup();
  apply_defaults();
  return 0;
}

// Clears nodes before the entries they point into. With initialised back at 0, the next call that
// runs ensure() starts from the defaults again.
void tptpl_cleanup(void) {
  G.nodes.clear();
  G.nodes.shrink_to_fit();
  G.entries.clear();
  G.entries.shrink_to_fit();
  G.by_name.clear();
  G.languages.clear();
  G.languages.shrink_to_fit();
  G.language.reset();
  G.ctx = Ctx();
  G.page_group = nullptr;
  G.warnings.clear();
  G.last_error[0] = 0;
  std::string().swap(G.ret);
  G.result_json.reset();
  G.normalized[0] = 0;
  G.clean_empty = 1;
  G.max_depth = -1;
  G.initialised = 0;
  g_last_null = 0;
  tv_cleanup();
}

const char* tptpl_version(void) {
  ensure();
  return "1.1.1";
}

int tptpl_load_bundle_bytes(const void* bytes, size_t len) {
  ensure();
  if (!bytes || len == 0) return fail(-1, "empty buffer");
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  // Recognises a zlib header: low nibble 8 in the first byte, and the first two bytes as a
  // big-endian number divisible by 31. For example 0x78 0x9C is 30876 = 31 * 996. Plain JSON
  // starts with '{' (0x7B) or a blank, whose low nibble is not 8.
  if (len >= 2 && (b[0] & 0x0f) == 8 && ((unsigned(b[0]) * 256 + b[1]) % 31) == 0) {
    std::string inflated;
    int rc = inflate_bundle(b, len, &inflated);
    if (rc != 0) return rc;
    return load_json_bundle(inflated.data(), inflated.size());
  }
  return load_json_bundle(static_cast<const char*>(bytes), len);
}

int tptpl_load_bundle_file(const char* path) {
  ensure();
  if (!path) return fail(-1, "path is NULL");
  FILE* f = std::fopen(path, "rb");
  if (!f) return fail(1, "cannot open %s", path);
  std::string buf;
  size_t used = 0;
  try {
    buf.resize(1048576);
    for (;;) {
      if (used == buf.size()) {
        // Checked only when the buffer is full: 1 MiB doubles nine times to 512 MiB, and a file
        // that fills this exactly is refused as well.
        if (buf.size() >= kFileCap) {
          std::fclose(f);
          return fail(1, "file too large");
        }
        buf.resize(buf.size() * 2);
      }
      size_t got = std::fread(&buf[used], 1, buf.size() - used, f);
      if (got == 0) break;
      used += got;
    }
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return fail(-1, "out of memory");
  }
  std::fclose(f);
  // An empty file is passed on as null and so ends in the "empty buffer" error.
  return tptpl_load_bundle_bytes(used ? buf.data() : nullptr, used);
}

// Adds or replaces one entry and keeps the others, whereas a bundle load replaces them all.
int tptpl_add_template(const char* name, const char* json) {
  ensure();
  if (!name || !*name || !json) return fail(-1, "name and json are required");
  drop_nodes();
  try {
    entry_add(name, json);
  } catch (const std::bad_alloc&) {
    return fail(-1, "out of memory");
  }
  // The tables are separate copies of strings.json, so a new text has to rebuild them.
  if (std::strcmp(name, "strings.json") == 0) load_strings();
  return 0;
}

int tptpl_entry_count(void) {
  ensure();
  return int(G.entries.size());
}

const char* tptpl_entry_name(int index) {
  ensure();
  if (index < 0 || size_t(index) >= G.entries.size()) return nullptr;
  return ret_s(G.entries[index]->name);
}

const char* tptpl_entry_text(const char* name) {
  ensure();
  if (!name) return nullptr;
  Entry* e = find_entry(name);
  return e ? ret_s(e->text) : nullptr;
}

int tptpl_template_count(void) {
  ensure();
  int n = 0;
  for (auto& e : G.entries) n += is_template_name(e->name);
  return n;
}

// Counts index down over the matching entries in insertion order, so each call walks the list from
// its start.
const char* tptpl_template_name(int index) {
  ensure();
  if (index < 0) return nullptr;
  for (auto& e : G.entries) {
    if (is_template_name(e->name) && index-- == 0) return ret_s(e->name);
  }
  return nullptr;
}

int tptpl_has_template(const char* name) {
  ensure();
  return name && find_entry(name) ? 1 : 0;
}

// The language is stored even when no loaded table has that name; the result 1 only reports this.
// With "de-AT" set and just "de" loaded it returns 1, yet texts are still found through the
// prefix.
int tptpl_set_language(const char* language) {
  ensure();
  if (!language || !*language) return fail(-1, "language is empty");
  try {
    G.language = std::string(language);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (const Lang& l : G.languages) {
    if (l.name == language) return 0;
  }
  return 1;
}

const char* tptpl_language(void) {
  ensure();
  return G.language ? ret_s(*G.language) : nullptr;
}

int tptpl_language_count(void) {
  ensure();
  return int(G.languages.size());
}

const char* tptpl_language_name(int index) {
  ensure();
  if (index < 0 || size_t(index) >= G.languages.size()) return nullptr;
  return ret_s(G.languages[index].name);
}

const char* tptpl_translate(const char* key) {
  ensure();
  if (!key || !*key) return ret_s("");
  try {
    return ret_s(translate_key(key));
  } catch (const std::bad_alloc&) {
    return "";
  }
}

int tptpl_warning_count(void) {
  ensure();
  return int(G.warnings.list.size());
}

const char* tptpl_warning(int index) {
  ensure();
  if (index < 0 || size_t(index) >= G.warnings.list.size()) return nullptr;
  return ret_s(G.warnings.list[index]);
}

const char* tptpl_last_error(void) {
  ensure();
  return G.last_error;
}

// Replaces the global warnings with those kept in the entry, so a cached parse reports them again
// and a refused template reports them too.
int tptpl_parse_template(const char* name) {
  ensure();
  G.warnings.clear();
  int code = 0;
  Entry* e = nullptr;
  get_parsed(name, &code, &e);
  if (e) {
    for (const auto& w : e->warnings.list) G.warnings.add_text(w);
  }
  return code;
}

}  // extern "C"
