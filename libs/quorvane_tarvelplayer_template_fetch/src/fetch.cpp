// The dictionary, configuration, key check, application of received objects,
// the refresh protocol and the report.
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "tpjson.h"

#ifndef TPTF_DEFAULT_SERVER
#define TPTF_DEFAULT_SERVER "https://templates.invalid"
#endif

namespace tptf {
namespace {

// Both FNV loops below start from these two values. Their results only pick slots in in-memory
// tables; the hash sent to the server comes from tptf_stable_hash.
constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Settings outlive tptf_clear, which leaves them as they are. The strings are owned copies, but io
// is only borrowed, so the caller's table must stay valid for as long as it is set.
struct Config {
  std::string host;  // empty: the default
  std::string cache_dir;
  std::string user;
  const quorvane_io* io = nullptr;
  // Decides three things together: the cast in post, zip=true in the URL, and whether the answer
  // is inflated.
  bool ext = false;  // io is one of our own extended tables
};

// Figures of the latest refresh. They fill in step by step, so a refresh that fails halfway leaves
// the later fields at zero.
struct Record {
  bool refreshed = false;
  bool full = false;
  bool zip = false;
  int64_t http_code = 0;
  uint64_t sent = 0, received = 0, inflated = 0;
  // changed includes fresh: one altered and one new template give changed=2, fresh=1.
  int64_t changed = 0, fresh = 0, unchanged = 0;
  uint64_t unchanged_bytes = 0;
  // Holds at most kKeyListCap keys, while the counter unchanged goes on past that.
  std::vector<std::string> unchanged_keys;
  int64_t refused = 0;
  std::vector<std::string> refused_keys;
  int64_t entries = 0;
  int64_t write_failed = 0;
};

Config g_cfg;
Record g_rec;
// An entry's number is its position here. Entries are only appended until tptf_clear, so numbers
// stay stable, but growth moves the Entry objects and invalidates pointers to them.
std::vector<Entry> g_entries;
// Open-addressing table whose size is a power of two, so that size - 1 works as a mask. upsert
// keeps at least half of it free, which is what ends every probe.
std::vector<int32_t> g_index;  // entry numbers, -1 free
std::string g_error;
std::vector<std::string> g_warnings;
size_t g_dropped = 0;
std::string g_result;

// Folding ASCII case puts "A.html" and "a.html" on the same probe chain, which is how lookup can
// notice the namesake. It must fold exactly as same_ignoring_case does.
uint64_t fnv_folded(const char* s, size_t n) {
  uint64_t h = kFnvStart;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Case-sensitive variant for the duplicate search in apply_dict, where keys differing in case are
// different keys.
uint64_t fnv_exact(const char* s, size_t n) {
  uint64_t h = kFnvStart;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= kFnvPrime;
  }
  return h;
}

// Only ASCII letters are folded; bytes from 0x80 up must match exactly.
bool same_ignoring_case(const char* a, size_t an, const char* b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Exact lookup; *namesake gets the first entry on the probe chain whose key
// matches when ASCII letter case is ignored.
int64_t lookup(const char* key, size_t n, int64_t* namesake) {
  if (namesake) *namesake = -1;
  // With no slots the mask would wrap around to the largest size_t and the first read would be out
  // of bounds.
  if (g_index.empty()) return -1;
  size_t mask = g_index.size() - 1;
  // No loop bound is needed because a free slot always exists; filling the index completely would
  // make a miss spin forever.
  for (size_t s = fnv_folded(key, n) & mask;; s = (s + 1) & mask) {
    int32_t e = g_index[s];
    if (e < 0) return -1;
    const Entry& en = g_entries[static_cast<size_t>(e)];
    if (en.key_len == n && std::memcmp(en.key, key, n) == 0) return e;
    if (namesake && *namesake < 0 && same_ignoring_case(en.key, en.key_len, key, n)) *namesake = e;
  }
}

// The entry must already be in g_entries, absent from this index, and the index must have a free
// slot. The table is a parameter so that upsert can fill a larger one before swapping it in.
void place(std::vector<int32_t>& index, int32_t e) {
  size_t mask = index.size() - 1;
  const Entry& en = g_entries[static_cast<size_t>(e)];
  size_t s = fnv_folded(en.key, en.key_len) & mask;
  while (index[s] >= 0) s = (s + 1) & mask;
  index[s] = e;
}

// Format into at most kMsgMax bytes; a cut never splits a UTF-8 sequence.
std::string vformat(const char* fmt, va_list ap) {
  char buf[kMsgMax + 1];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text would have had, so n can exceed what buf holds.
  size_t len = static_cast<size_t>(n) < kMsgMax ? static_cast<size_t>(n) : kMsgMax;
  if (static_cast<size_t>(n) > kMsgMax) {
    // Step back over continuation bytes to the lead byte and drop the sequence if it is
    // incomplete. If the cut leaves E2 82 of a three-byte character, k stops behind E2, need is 3,
    // only 2 bytes are there, and len moves to just before E2.
    size_t k = len;
    while (k > 0 && (static_cast<unsigned char>(buf[k - 1]) & 0xC0) == 0x80) --k;
    if (k > 0 && static_cast<unsigned char>(buf[k - 1]) >= 0xC0) {
      unsigned char lead = static_cast<unsigned char>(buf[k - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (len - (k - 1) < need) len = k - 1;
    }
  }
  return std::string(buf, len);
}

// Best effort: the lists only feed the report, so a full list or lack of memory must not stop the
// refresh.
void keep_key(std::vector<std::string>& list, std::string_view key) {
  if (list.size() >= kKeyListCap) return;
  try {
    list.emplace_back(key);
  } catch (const std::bad_alloc&) {
  }
}

// The article is part of the name because messages read "value is a number, not a string".
const char* type_name(const tpjson::Value& v) {
  switch (v.type()) {
    case tpjson::Type::Null: return "null";
    case tpjson::Type::Bool: return "a boolean";
    case tpjson::Type::Uint:
    case tpjson::Type::Sint:
    case tpjson::Type::Real:
    case tpjson::Type::Raw: return "a number";
    case tpjson::Type::String: return "a string";
    case tpjson::Type::Array: return "an array";
    case tpjson::Type::Object: return "an object";
  }
  return "unknown";
}

const char* origin_name(int32_t o) {
  switch (o) {
    case ORIGIN_SERVER: return "SERVER";
    case ORIGIN_DISK: return "DISK";
    case ORIGIN_BUNDLE: return "BUNDLE";
  }
  return "";
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Windows reserves device names whatever the extension, so only the part before the first dot
// counts, without trailing spaces. For "nul .txt" base stops at 4, is trimmed to 3, and "NUL"
// matches.
bool is_device(const unsigned char* s, size_t n) {
  if (n == 0 || s[0] == '.') return false;
  size_t base = 0;
  while (base < n && s[base] != '.') ++base;
  while (base > 0 && s[base - 1] == ' ') --base;
  if (base == 0) return false;
  char up[8];
  // The longest name compared is CONOUT$ with 7 bytes, so a longer base cannot match; the test
  // also keeps the copy within up.
  if (base > 7) return false;
  for (size_t i = 0; i < base; ++i) up[i] = static_cast<char>(s[i] >= 'a' && s[i] <= 'z' ? s[i] - 32 : s[i]);
  std::string_view b(up, base);
  if (b == "CON" || b == "PRN" || b == "AUX" || b == "NUL" || b == "CONIN$" || b == "CONOUT$") return true;
  if (base < 4 || (b.substr(0, 3) != "COM" && b.substr(0, 3) != "LPT")) return false;
  if (base == 4) return is_digit(s[3]);
  // Windows also accepts superscript one, two and three as port digits. Each is two bytes in
  // UTF-8, hence a base of 5.
  if (base == 5) return s[3] == 0xC2 && (s[4] == 0xB9 || s[4] == 0xB2 || s[4] == 0xB3);
  return false;
}

// Works byte by byte and keeps only the URL's unreserved characters, so "a b" becomes "a%20b" and
// a UTF-8 character becomes one escape for each of its bytes.
void percent_encode(const std::string& in, std::string* out) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    }
  }
}

// The POST of a refresh. Binary bodies only through our own extended tables.
int post(const std::string& url, const std::string& body, std::string* answer, int64_t* status,
         std::string* err) {
  char* out = nullptr;
  char* etext = nullptr;
  *status = 0;
  int rc;
  if (g_cfg.ext) {
    // The cast is valid only because tptf_set_io sets ext solely for the addresses of the
    // library's own tables.
    const tptf_io_ext* x = reinterpret_cast<const tptf_io_ext*>(g_cfg.io);
    uint64_t len = 0;
    rc = x->post_bytes(x->ctx, url.c_str(), body.data(), body.size(), "application/json", &out, &len, status,
                       &etext);
    // Running out of memory is only noted here, so that both buffers are released before
    // returning.
    bool copied = true;
    try {
      if (etext) err->assign(etext);
      if (rc == 0 && out) answer->assign(out, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      copied = false;
    }
    // Buffers of the extended tables come from malloc and go back through free; a foreign table
    // must release its own through free_buf, as in the other branch.
    std::free(out);
    std::free(etext);
    if (!copied) {
      err->clear();
      return -1;
    }
  } else {
    const quorvane_io* io = g_cfg.io;
    // This interface carries no lengths: the body ends at its first NUL, and so does the answer.
    // Compressed data would be cut short, so refresh asks for zip=false here.
    rc = io->http_post(io->ctx, url.c_str(), body.c_str(), "application/json", &out, status, &etext);
    bool copied = true;
    try {
      if (etext) err->assign(etext);
      if (rc == 0 && out) answer->assign(out);
    } catch (const std::bad_alloc&) {
      copied = false;
    }
    if (out) io->free_buf(io->ctx, out);
    if (etext) io->free_buf(io->ctx, etext);
    if (!copied) {
      err->clear();
      return -1;
    }
  }
  // Backend codes collapse to -1; the detail travels in err, and refresh substitutes "backend
  // failed" when that is empty.
  return rc == 0 ? 0 : -1;
}

// Runs one exchange: send known hashes (or nothing), receive a JSON object of templates, inflate
// it if needed, and hand it to apply_dict. Errors before that step leave the dictionary as it was.
// May throw bad_alloc, so it is called through guarded.
int refresh(bool full) {
  clear_error();
  reset_warnings();
  drop_result();
  // Reset before the first possible failure, so the report never mixes this attempt with figures
  // of the previous one.
  g_rec = Record();
  g_rec.refreshed = true;
  g_rec.full = full;
  if (!g_cfg.io) return fail(TPTF_E_NO_TRANSPORT, "no transport: call tptf_set_io first");
  std::string dir;
  // Resolved before the network is used, so a folder error ends the refresh with nothing sent.
  int rc = folder(&dir);
  if (rc) return rc;
  g_rec.zip = g_cfg.ext;
  if (!g_cfg.ext)
    warn("transport cannot carry binary bodies (quorvane_io has no length): requested zip=false, "
         "uncompressed (SPEC T2)");

  // An empty object tells of no known templates. A diff with an empty dictionary therefore sends
  // the same body as a full refresh.
  std::string body = "{}";
  if (!full && !g_entries.empty()) {
    tpjson::Writer w(tpjson::Utf8::Refuse);
    w.begin_object();
    for (const Entry& e : g_entries) {
      std::string_view k(e.key, e.key_len);
      // Only a cache file name can hold such a key; the server cannot know it.
      if (!tpjson::is_valid_utf8(k)) {
        warn("diff: skipped '%s': key is not valid UTF-8", show(e.key, e.key_len).c_str());
        continue;
      }
      char num[16];
      // to_chars writes no terminating NUL, so the length is taken from the returned end. The hash
      // goes out as a decimal string, not as a JSON number.
      auto end = std::to_chars(num, num + sizeof num, e.hash).ptr;
      w.key(k).string(std::string_view(num, static_cast<size_t>(end - num)));
    }
    w.end_object();
    if (!w.ok()) return fail(TPTF_E_OOM, "out of memory");
    body = w.take();
  }

  std::string url = (g_cfg.host.empty() ? std::string(TPTF_DEFAULT_SERVER) : g_cfg.host);
  url += g_cfg.ext ? "/api/AAA/RuntimeTemplates?zip=true&update=False&userId="
                   : "/api/AAA/RuntimeTemplates?zip=false&update=False&userId=";
  percent_encode(g_cfg.user, &url);
  // Counts the body alone, without URL or headers.
  g_rec.sent = body.size();

  std::string answer, err;
  int64_t status = 0;
  int prc = post(url, body, &answer, &status, &err);
  // Stored before the error check so that the report shows whatever status the transport managed
  // to set, or 0.
  g_rec.http_code = status;
  if (prc != 0) return fail(TPTF_E_TRANSPORT, "transport: %s", err.empty() ? "backend failed" : err.c_str());
  g_rec.received = answer.size();
  if (status < 200 || status > 299) return fail(TPTF_E_HTTP, "http: status %ld", static_cast<long>(status));
  // Success with no changes. Going on would hand an empty text to the inflater or the JSON parser.
  if (answer.empty()) {
    warn("empty %ld body: nothing to apply", static_cast<long>(status));
    return 0;
  }

  // Without compression json points into answer, which must then stay alive until apply_dict
  // returns.
  const char* json = answer.data();
  size_t json_len = answer.size();
  unsigned char* inflated = nullptr;
  if (g_cfg.ext) {
    char ebuf[kMsgMax + 1];
    size_t trailing = 0;
    int zr = tptf_inflate(answer.data(), answer.size(), &inflated, &json_len, &trailing, ebuf, sizeof ebuf);
    if (zr) return fail(zr, "%s", ebuf);
    if (trailing) warn("%zu trailing bytes after the zlib stream ignored", trailing);
    json = reinterpret_cast<const char*>(inflated);
    // Swapping releases the compressed copy at once, which clear() would not do, and lowers peak
    // memory during parsing.
    std::string().swap(answer);
  }
  g_rec.inflated = json_len;
  ApplyCounts c;
  int ar = apply_dict(json, json_len, ORIGIN_SERVER, dir.c_str(), &c);
  std::free(inflated);
  if (ar) return ar;
  // Reached only when apply_dict got through all members. With 3 applied, 1 unsafe key and 1
  // non-string value, refused is 2 and entries is 5; skipped duplicates are in neither.
  g_rec.refused = c.unsafe + c.non_text;
  g_rec.entries = g_rec.refused + c.applied;
  g_rec.write_failed = c.failed_writes;
  return apply_verdict(c, "refresh");
}

// Turns bad_alloc into an error code, because an exception must not cross the extern "C" boundary
// into the caller. Other exception types are not caught.
template <class F>
auto guarded(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(TPTF_E_OOM, "out of memory");
  }
}

}  // namespace

// ---- messages ----

void warn(const char* fmt, ...) {
  try {
    // Past the cap messages are only counted; the report gives the number as warnings_dropped.
    if (g_warnings.size() >= kWarnCap) {
      ++g_dropped;
      return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    g_warnings.push_back(std::move(s));
  } catch (const std::bad_alloc&) {
  }
}

// Replaces the previous error and returns code, so callers can write "return fail(...)". Without
// memory for the text the code is still returned, with an empty message.
int fail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  try {
    g_error = vformat(fmt, ap);
  } catch (const std::bad_alloc&) {
    g_error.clear();
  }
  va_end(ap);
  return code;
}

void clear_error() { g_error.clear(); }

void reset_warnings() {
  g_warnings.clear();
  g_dropped = 0;
}

// Frees the buffer, so a pointer returned earlier by tptf_result_json ends here.
void drop_result() { std::string().swap(g_result); }

// Makes a key printable for messages: quotes, backslashes and control bytes become \xNN, and long
// keys are shortened.
std::string show(const char* key, size_t len) {
  std::string out;
  size_t i = 0;
  // An escape adds four characters, so out can run from 75 to 79. If input remains it is cut back
  // to 76 and "..." added, which again makes 79 at most.
  for (; i < len && out.size() < 76; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (i < len) {
    if (out.size() > 76) out.resize(76);
    out += "...";
  }
  return out;
}

const std::string& cache_dir() { return g_cfg.cache_dir; }
const std::string& user_id() { return g_cfg.user; }

// ---- dictionary ----

int64_t find(const char* key, size_t key_len) { return lookup(key, key_len, nullptr); }
// No range check; the pointer holds only until an upsert adds an entry or tptf_clear runs.
Entry* entry_at(int64_t i) { return &g_entries[static_cast<size_t>(i)]; }
size_t entry_count() { return g_entries.size(); }

// Takes ownership of content on each return path, so the caller must not free it. Returns the
// entry number, -1 without memory, or -2 when the existing entry has a stronger origin.
int64_t upsert(const char* key, size_t key_len, char* content, uint64_t len, int32_t origin) {
  int64_t namesake = -1;
  int64_t e = lookup(key, key_len, &namesake);
  if (e >= 0) {
    Entry& en = g_entries[static_cast<size_t>(e)];
    // Server beats disk and disk beats bundle; equal or stronger origins replace. A bundle text
    // offered for a key loaded from disk is dropped, a newer disk text is taken.
    if ((origin == ORIGIN_DISK && en.origin == ORIGIN_SERVER) ||
        (origin == ORIGIN_BUNDLE && (en.origin == ORIGIN_SERVER || en.origin == ORIGIN_DISK))) {
      std::free(content);
      return -2;
    }
    std::free(en.content);
    en.content = content;
    en.len = len;
    en.origin = origin;
    // The new content has not been written yet; apply_dict sets the flag again once the file
    // matches.
    en.on_disk = false;
    en.hash = tptf_stable_hash(content, static_cast<size_t>(len), 0);
    return e;
  }
  // The entry needs its own key, since the caller's bytes may belong to a parsed document that is
  // about to go away.
  char* kcopy = tptf_memdup(key, key_len);
  if (!kcopy) {
    std::free(content);
    return -1;
  }
  // Everything that can throw while making room happens before the entry is added, so a failure
  // leaves the entries and the index consistent.
  try {
    if (g_entries.capacity() == 0) g_entries.reserve(64);
    else if (g_entries.size() == g_entries.capacity()) g_entries.reserve(g_entries.capacity() * 2);
    // Keeps the index at most half full. With 62 entries need is 128 and the first table suffices;
    // with 63 it is 130 and the table doubles to 256.
    size_t need = 2 * (g_entries.size() + 1) + 2;
    if (g_index.size() < need) {
      size_t slots = g_index.empty() ? 128 : g_index.size();
      while (slots < need) slots *= 2;
      // Built on the side and swapped in when complete, so the old index stays usable if
      // allocation fails.
      std::vector<int32_t> grown(slots, -1);
      for (size_t i = 0; i < g_entries.size(); ++i) place(grown, static_cast<int32_t>(i));
      g_index.swap(grown);
    }
  } catch (const std::bad_alloc&) {
    std::free(kcopy);
    std::free(content);
    return -1;
  }
  // Only a warning: both keys stay separate entries in memory.
  if (namesake >= 0) {
    const Entry& other = g_entries[static_cast<size_t>(namesake)];
    warn("case collision: '%s' and '%s' are one file on a case-insensitive filesystem",
         show(key, key_len).c_str(), show(other.key, other.key_len).c_str());
  }
  Entry en;
  en.key = kcopy;
  en.key_len = key_len;
  en.content = content;
  en.len = len;
  en.origin = origin;
  en.hash = tptf_stable_hash(content, static_cast<size_t>(len), 0);
  g_entries.push_back(en);  // room reserved above
  // place reads the key through g_entries, so it must come after push_back.
  int32_t idx = static_cast<int32_t>(g_entries.size() - 1);
  place(g_index, idx);
  return idx;
}

// Parses the object, drops duplicate keys, then checks, stores and optionally writes each member.
// A JSON error changes nothing, but running out of memory midway keeps the members already
// applied. A null dir means memory only.
int apply_dict(const char* text, size_t len, int32_t origin, const char* dir, ApplyCounts* c) {
  tpjson::Document doc;
  if (!doc.parse(text, len, tpjson::MODE_STRICT))
    return fail(TPTF_E_JSON, "json: %s at byte %zu", doc.error_msg(), doc.error_pos());
  tpjson::Value root = doc.root();
  if (!root.is_obj()) return fail(TPTF_E_JSON, "json: top level is %s, not an object", type_name(root));
  size_t n = root.size();
  if (n > kMaxMembers) return fail(TPTF_E_JSON, "json: %zu entries, limit %d", n, static_cast<int>(kMaxMembers));

  // Copied into a vector so that members can be reached by number and walked from the back.
  std::vector<tpjson::Member> members;
  std::vector<char> skip(n, 0);
  members.reserve(n);
  for (tpjson::Member m : root.members()) members.push_back(m);
  if (n >= 2) {
    // At least twice as many slots as members, so probes end at a free one: 9 members need 18 and
    // get 32.
    size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    std::vector<int32_t> seen(slots, -1);
    size_t mask = slots - 1;
    // Going backwards makes the last occurrence the one recorded. For keys a, b, a the walk stores
    // number 2, then 1, and at 0 finds "a" present and sets skip[0].
    for (size_t i = n; i-- > 0;) {
      std::string_view k = members[i].key;
      for (size_t s = fnv_exact(k.data(), k.size()) & mask;; s = (s + 1) & mask) {
        if (seen[s] < 0) {
          seen[s] = static_cast<int32_t>(i);
          break;
        }
        if (members[static_cast<size_t>(seen[s])].key == k) {
          skip[i] = 1;
          warn("duplicate key '%s': the last occurrence wins", show(k.data(), k.size()).c_str());
          break;
        }
      }
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (skip[i]) continue;
    std::string_view k = members[i].key;
    tpjson::Value v = members[i].value;
    // Checked before anything is stored, because the key becomes a file name inside dir.
    int reason = tptf_key_check(k.data(), k.size());
    if (reason) {
      warn("SECURITY: refused key '%s': %s", show(k.data(), k.size()).c_str(), tptf_key_reason(reason));
      keep_key(g_rec.refused_keys, k);
      ++c->unsafe;
      continue;
    }
    // Counted apart from unsafe keys: apply_verdict does not turn a wrong value type into an
    // error.
    if (!v.is_str()) {
      warn("refused '%s': value is %s, not a string", show(k.data(), k.size()).c_str(), type_name(v));
      keep_key(g_rec.refused_keys, k);
      ++c->non_text;
      continue;
    }
    std::string_view s = v.get_str();
    // The comparison has to precede upsert, which frees the old content.
    int64_t e = find(k.data(), k.size());
    bool identical = false, was_on_disk = false;
    if (e >= 0) {
      const Entry& en = g_entries[static_cast<size_t>(e)];
      identical = en.len == s.size() && std::memcmp(en.content, s.data(), s.size()) == 0;
      // Remembered now because upsert clears on_disk even when the bytes are the same.
      was_on_disk = identical && en.on_disk;
      if (identical && origin == ORIGIN_SERVER) {
        ++g_rec.unchanged;
        g_rec.unchanged_bytes += s.size();
        keep_key(g_rec.unchanged_keys, k);
        warn("server resent '%s' unchanged (%zu bytes, hash %ld we sent was correct)",
             show(k.data(), k.size()).c_str(), s.size(), static_cast<long>(en.hash));
      }
    }
    if (origin == ORIGIN_SERVER && !identical) {
      ++g_rec.changed;
      if (e < 0) ++g_rec.fresh;
    }
    char* copy = tptf_memdup(s.data(), s.size());
    if (!copy) return fail(TPTF_E_OOM, "out of memory");
    // Identical text goes through as well, so an entry first loaded from disk or bundle takes on
    // the new origin. The copy belongs to upsert from here on, whatever it returns.
    int64_t r = upsert(k.data(), k.size(), copy, s.size(), origin);
    if (r == -1) return fail(TPTF_E_OOM, "out of memory");
    // A stronger origin already holds this key; that is neither an error nor counted as applied.
    if (r == -2) continue;
    ++c->applied;
    if (!dir) continue;
    // Fetched again by number, since upsert may have moved the entries.
    Entry& en = g_entries[static_cast<size_t>(r)];
    // The file already holds these bytes, so rewriting it is spared.
    if (identical && was_on_disk) {
      en.on_disk = true;
      continue;
    }
    char err[kWriteErrSize];
    if (tptf_fs_write_atomic(dir, en.key, en.content, static_cast<size_t>(en.len), err, sizeof err) == 0) {
      en.on_disk = true;
    } else {
      // A failed write does not stop the loop. on_disk stays false, so the next arrival of the
      // same text tries the write again.
      warn("cache write failed for '%s': %s", show(en.key, en.key_len).c_str(), err);
      ++c->failed_writes;
    }
  }
  return 0;
}

// Refused keys outrank failed writes: with both, the result is TPTF_E_REFUSED. In either case the
// accepted entries remain in memory.
int apply_verdict(const ApplyCounts& c, const char* word) {
  if (c.unsafe)
    return fail(TPTF_E_REFUSED, "%s: %d unsafe key(s) refused, %d entries applied", word, c.unsafe, c.applied);
  if (c.failed_writes)
    return fail(TPTF_E_FS, "%s: %d cache write(s) failed, memory updated", word, c.failed_writes);
  return 0;
}

}  // namespace tptf

using namespace tptf;

// ---- key check ----

extern "C" int tptf_key_check(const void* bytes, size_t len) {
  const unsigned char* s = static_cast<const unsigned char*>(bytes);
  if (!s || len == 0) return 1;
  if (len > 255) return 2;
  // The first offending byte decides the code: "a/.." gives 3 for the slash, "..\x" gives 4 for
  // the dots. One dot inside a name passes, as in "list.html".
  for (size_t i = 0; i < len; ++i) {
    unsigned char b = s[i];
    if (b == '/' || b == '\\') return 3;
    if (b < 0x20 || b == 0x7F) return 7;
    if (b == '.' && i + 1 < len && s[i + 1] == '.') return 4;
    if (b == '"' || b == '*' || b == '<' || b == '>' || b == '?' || b == '|') return 8;
    if (b == ':') return 6;
  }
  if (s[0] == '.') return 4;
  if (s[0] == '~') return 5;
  // Windows drops trailing dots and spaces, so such a key would share a file with its shortened
  // form.
  if (s[len - 1] == ' ' || s[len - 1] == '.') return 9;
  if (is_device(s, len)) return 10;
  return 0;
}

// The numbers must stay in step with the returns of tptf_key_check.
extern "C" const char* tptf_key_reason(int code) {
  switch (code) {
    case 0: return "ok";
    case 1: return "empty name";
    case 2: return "longer than 255 bytes";
    case 3: return "contains a path separator";
    case 4: return "contains '..' or starts with '.'";
    case 5: return "starts with '~'";
    case 6: return "contains ':' (drive letter / stream)";
    case 7: return "contains a control byte or NUL";
    case 8: return "contains a character invalid on Windows";
    case 9: return "ends with '.' or space";
    case 10: return "is a Windows device name";
  }
  return "unknown";
}

// ---- exported: configuration ----

extern "C" TPTF_API const char* tptf_version(void) { return "1.0.0"; }

extern "C" TPTF_API int tptf_set_io(const void* io) {
  clear_error();
  if (!io) {
    g_cfg.io = nullptr;
    g_cfg.ext = false;
    return 0;
  }
  // Extended tables are read through this type too, so tptf_io_ext has to begin with the layout of
  // quorvane_io.
  const quorvane_io* t = static_cast<const quorvane_io*>(io);
  // Returns before anything is assigned, so a rejected table leaves the previous one in use.
  if (!t->http_post || !t->free_buf) return fail(TPTF_E_ARG, "quorvane_io without http_post/free_buf");
  g_cfg.io = t;
  const void* fake = tptf_io_fake_ext();
  const void* curl = tptf_io_curl_ext();
  // Recognised by address, not content: a caller's copy of an extended table counts as a plain
  // one. The curl table may be null, hence the extra test.
  g_cfg.ext = io == fake || (curl && io == curl);
  return 0;
}

extern "C" TPTF_API int tptf_set_host(const char* url) {
  clear_error();
  return guarded([&]() -> int {
    // Null or an empty text goes back to the default server.
    if (!url || !*url) {
      g_cfg.host.clear();
      return 0;
    }
    std::string_view u(url);
    if (u.substr(0, 8) != "https://" && u.substr(0, 7) != "http://")
      return fail(TPTF_E_ARG, "host must start with http:// or https://");
    for (unsigned char c : u)
      if (c <= 0x20 || c == '#' || c == '?' || c == 0x7F)
        return fail(TPTF_E_ARG, "host contains whitespace, a control byte, '?' or '#'");
    while (u.size() > 8 && u.back() == '/') u.remove_suffix(1);
    g_cfg.host.assign(u);
    return 0;
  });
}

extern "C" TPTF_API int tptf_set_cache_dir(const char* path) {
  clear_error();
  return guarded([&]() -> int {
    if (!path || !*path) {
      g_cfg.cache_dir.clear();
      return 0;
    }
    std::string_view p(path);
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    // Trailing separators are trimmed, but a lone "/" survives because the loop stops at one
    // character.
    g_cfg.cache_dir.assign(p);
    return 0;
  });
}

extern "C" TPTF_API int tptf_set_user_id(const char* user_id) {
  clear_error();
  return guarded([&]() -> int {
    if (!user_id || !*user_id) {
      g_cfg.user.clear();
      return 0;
    }
    size_t n = std::strlen(user_id);
    // The id is used as a path component, so it must pass the same rules as a key. On refusal the
    // previous id stays set.
    int reason = tptf_key_check(user_id, n);
    if (reason)
      return fail(TPTF_E_REFUSED, "user id refused as a path component: %s (SPEC C3)", tptf_key_reason(reason));
    g_cfg.user.assign(user_id, n);
    return 0;
  });
}

// ---- exported: refresh, clear ----

extern "C" TPTF_API int tptf_refresh(void) {
  return guarded([] { return refresh(false); });
}

extern "C" TPTF_API int tptf_refresh_full(void) {
  return guarded([] { return refresh(true); });
}

// Drops the dictionary, report and messages but keeps the configuration. Pointers obtained from
// tptf_key, tptf_content, tptf_warning and tptf_result_json are invalid afterwards.
extern "C" TPTF_API void tptf_clear(void) {
  for (Entry& e : g_entries) {
    std::free(e.key);
    std::free(e.content);
  }
  std::vector<Entry>().swap(g_entries);
  std::vector<int32_t>().swap(g_index);
  g_rec = Record();
  reset_warnings();
  // reset_warnings keeps the vector's capacity; the swap gives that memory back too.
  std::vector<std::string>().swap(g_warnings);
  clear_error();
  drop_result();
}

// ---- exported: dictionary ----

extern "C" TPTF_API int tptf_count(void) { return static_cast<int>(g_entries.size()); }

// Keys come in order of insertion. The pointer stays valid until tptf_clear, even when the vector
// grows, since the key text is a separate allocation.
extern "C" TPTF_API const char* tptf_key(int index) {
  if (index < 0 || static_cast<size_t>(index) >= g_entries.size()) return nullptr;
  return g_entries[static_cast<size_t>(index)].key;
}

static const Entry* entry_of(const char* key) {
  if (!key) return nullptr;
  int64_t e = find(key, std::strlen(key));
  return e < 0 ? nullptr : &g_entries[static_cast<size_t>(e)];
}

// The pointer ends when the entry is replaced, and a refresh replaces it even if the server
// resends the same text.
extern "C" TPTF_API const char* tptf_content(const char* key) {
  const Entry* e = entry_of(key);
  return e ? e->content : nullptr;
}

// -1 means no such key, which keeps it apart from an empty template of length 0.
extern "C" TPTF_API int64_t tptf_content_len(const char* key) {
  const Entry* e = entry_of(key);
  return e ? static_cast<int64_t>(e->len) : -1;
}

extern "C" TPTF_API int64_t tptf_hash(const char* key) {
  const Entry* e = entry_of(key);
  return e ? e->hash : -1;
}

extern "C" TPTF_API int tptf_origin(const char* key) {
  const Entry* e = entry_of(key);
  return e ? e->origin : 0;
}

// ---- exported: last refresh, messages, report ----

extern "C" TPTF_API int64_t tptf_last_refresh_sent(void) { return static_cast<int64_t>(g_rec.sent); }
extern "C" TPTF_API int64_t tptf_last_refresh_received(void) { return static_cast<int64_t>(g_rec.received); }
// Length of the JSON handed to the parser; it equals received when the transport is not extended.
extern "C" TPTF_API int64_t tptf_last_refresh_inflated(void) { return static_cast<int64_t>(g_rec.inflated); }
extern "C" TPTF_API int64_t tptf_last_refresh_changed(void) { return g_rec.changed; }
extern "C" TPTF_API int64_t tptf_last_refresh_unchanged(void) { return g_rec.unchanged; }
extern "C" TPTF_API int64_t tptf_last_http_code(void) { return g_rec.http_code; }
extern "C" TPTF_API const char* tptf_last_error(void) { return g_error.c_str(); }
extern "C" TPTF_API int tptf_warning_count(void) { return static_cast<int>(g_warnings.size()); }

// Valid until another warning is added or the list is reset, since growth may move the strings.
extern "C" TPTF_API const char* tptf_warning(int index) {
  if (index < 0 || static_cast<size_t>(index) >= g_warnings.size()) return nullptr;
  return g_warnings[static_cast<size_t>(index)].c_str();
}

// Builds the whole report anew on each call; the returned text lives until the next call, a
// refresh or tptf_clear.
extern "C" TPTF_API const char* tptf_result_json(void) {
  drop_result();
  try {
    tpjson::Writer w(tpjson::Utf8::Refuse);
    uint64_t bytes = 0, by_origin[4] = {0, 0, 0, 0};
    for (const Entry& e : g_entries) {
      bytes += e.len;
      // Slot 0 is unused. An origin outside 1 to 3 would still count in the totals but under no
      // name.
      if (e.origin >= 1 && e.origin <= 3) ++by_origin[e.origin];
    }
    w.begin_object();
    w.member("version", "1.0.0");
    w.member("host", g_cfg.host.empty() ? std::string_view(TPTF_DEFAULT_SERVER) : std::string_view(g_cfg.host));
    w.member("anonymous", g_cfg.user.empty());
    w.member("binary_transport", g_cfg.ext);
    w.member("count", static_cast<uint64_t>(g_entries.size()));
    w.member("bytes", bytes);
    w.key("origins").begin_object();
    w.member("SERVER", by_origin[1]).member("DISK", by_origin[2]).member("BUNDLE", by_origin[3]);
    w.end_object();
    w.key("entries").begin_array();
    for (const Entry& e : g_entries) {
      w.begin_object();
      w.member("key", std::string_view(e.key, e.key_len));
      w.member("len", e.len);
      w.member("origin", origin_name(e.origin));
      w.member("hash", static_cast<int64_t>(e.hash));
      w.member("on_disk", e.on_disk);
      w.end_object();
    }
    w.end_array();
    // Left out until a refresh has been attempted, so a reader can tell "never" from "failed with
    // zeros".
    if (g_rec.refreshed) {
      const Record& r = g_rec;
      w.key("last_refresh").begin_object();
      w.member("mode", r.full ? "full" : "diff");
      w.member("zip", r.zip);
      w.member("http_code", r.http_code);
      w.member("sent", r.sent).member("received", r.received).member("inflated", r.inflated);
      w.member("entries", r.entries).member("changed", r.changed).member("new", r.fresh);
      w.member("unchanged", r.unchanged).member("unchanged_bytes", r.unchanged_bytes);
      w.key("unchanged_keys").begin_array();
      for (const std::string& k : r.unchanged_keys) w.string(k);
      w.end_array();
      w.member("refused", r.refused);
      w.key("refused_keys").begin_array();
      for (const std::string& k : r.refused_keys) w.string(k);
      w.end_array();
      w.member("write_failed", r.write_failed);
      w.end_object();
    }
    w.key("warnings").begin_array();
    for (const std::string& s : g_warnings) w.string(s);
    w.end_array();
    w.member("warnings_dropped", static_cast<uint64_t>(g_dropped));
    w.member("last_error", g_error);
    w.end_object();
    // A writer that reports an error yields "{}", so callers get a complete JSON object in either
    // case.
    if (w.ok()) g_result = w.take();
    else g_result = "{}";
  } catch (const std::bad_alloc&) {
    // A string literal needs no allocation, so it can be returned even when memory has run out.
    return "{}";
  }
  return g_result.c_str();
}
