// The "PODCASTS" handler record, the library's exports and its fake transport.
#include <sys/random.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "tpjson.h"
#include "tppod.h"
#include "tprch.h"

namespace {

// Text of the latest failure, handed out by tppod_last_error. Both fail and emit write it, and an
// emit that fits its buffer clears it.
char g_err[512];
// Keeps the whole text of the latest emit even when the caller's buffer was too small, so
// tppod_result_json can still deliver it.
std::string g_result;

// Upper bound on the records in one SourceSet, counting configured addresses, pages and the feeds
// discovered on them.
constexpr int kMaxSources = 256;

// One address of a set, either a configured line or a feed discovered on a page. The feed holds
// raw pointers and there is no destructor here, so moving records inside the vector just copies
// the pointers; SourceSet frees them once at the end.
struct Source {
  std::string url;
  std::string title;  // discovered title, empty when none
  bool has_title = false;
  bool page = false;
  bool failed = false;
  std::string msg;
  // Zero in a failed record means the server answered with a status other than 200; op_list and
  // op_stream_url report that as -4.
  int code = 0;
  tppod_feed feed{};
};

// Owns the parsed feeds in recs for the length of one operation. A copied set would free the same
// feeds twice, so functions take it by reference.
struct SourceSet {
  const quorvane_io* io;
  std::vector<Source> recs;
  // Code and message of the latest load that returned nonzero, reported when an operation ends up
  // with nothing to show.
  int last_code = 0;
  std::string last_msg;
  ~SourceSet() {
    for (auto& r : recs) tppod_feed_free(&r.feed);
  }
};

void str_json(std::string* o, const std::string& s) { tpjson::append_string(*o, s, tpjson::Utf8::Replace); }

// Formats the message into g_err, repairs its bytes and writes it to out as an {"error":...}
// object. It returns code unchanged, so callers can end with a single return statement. If the
// object does not fit, out becomes an empty string and the text remains in g_err.
int fail(int code, char* out, int cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
  // Keep the text UTF-8: whole lead sequences pass, stray high bytes become '?'.
  unsigned char* p = reinterpret_cast<unsigned char*>(g_err);
  for (size_t i = 0; p[i];) {
    unsigned c = p[i];
    // k is how many continuation bytes the lead byte announces: 0xc3 gives 1, 0xe2 gives 2, 0xf0
    // gives 3. Bytes such as 0x80 or 0xc0 give 0 and are replaced.
    int k = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (!k) {
      p[i++] = '?';
      continue;
    }
    ++i;
    // The p[i] test stops at the terminator, so a sequence that vsnprintf cut off at the buffer's
    // end cannot carry i past it.
    for (int j = 0; j < k && p[i]; ++j) ++i;
  }
  std::string e = "{\"error\":";
  str_json(&e, g_err);
  e += '}';
  if (out && cap > 0) {
    if (e.size() + 1 <= size_t(cap)) std::memcpy(out, e.c_str(), e.size() + 1);
    else out[0] = 0;
  }
  return code;
}

// Stores the text in g_result first, then copies it out only if it fits with its terminator: 10
// bytes of text need a cap of 11. Otherwise, and also for a null out, g_err names the size needed
// and the result is -9.
int emit(std::string text, char* out, int cap) {
  g_result = std::move(text);
  size_t need = g_result.size() + 1;
  if (out && cap > 0 && size_t(cap) >= need) {
    std::memcpy(out, g_result.c_str(), need);
    g_err[0] = 0;
    return 0;
  }
  if (out && cap > 0) out[0] = 0;
  std::snprintf(g_err, sizeof g_err, "output buffer too small: need %lu bytes", (unsigned long)need);
  return -9;
}

// Fetches url into record idx, tries the body as a feed, and failing that inserts each feed
// discovered on the page as a new record behind idx. A failed fetch or a page without feeds
// returns nonzero. A status other than 200 marks the record failed but returns 0, so load_set does
// not note it as its last error.
int load_source(SourceSet& set, const std::string& url, size_t idx) {
  {
    Source& r = set.recs[idx];
    // The old feed has to be freed before the assignment below, which would drop its pointers.
    tppod_feed_free(&r.feed);
    r = Source{};
    r.url = url;
  }
  char msg[300];
  char* body = nullptr;
  int64_t status = 0;
  int rc = tppod_get(set.io, url.c_str(), &body, &status, msg, sizeof msg);
  Source* r = &set.recs[idx];
  if (rc != 0) {
    r->failed = true;
    r->code = rc;
    r->msg.assign(msg, std::min<size_t>(std::strlen(msg), 200));
    return rc;
  }
  if (status != 200) {
    std::free(body);
    r->failed = true;
    r->code = 0;
    char m[32];
    std::snprintf(m, sizeof m, "HTTP %ld", long(status));
    r->msg = m;
    return 0;
  }
  size_t len = std::strlen(body);
  char pmsg[160];
  // Parsing doubles as the test for a feed: whatever the parser refuses is treated as a page and
  // goes to discovery.
  if (tppod_feed_parse(body, len, &r->feed, pmsg, sizeof pmsg) == 0) {
    std::free(body);
    ++tppod_stats_get()->parsed;
    return 0;
  }
  char* json = nullptr;
  char dmsg[160];
  int drc = tppod_discover_feeds(body, int64_t(len), url.c_str(), &json, dmsg, sizeof dmsg);
  std::free(body);
  if (drc != 0) {
    r->failed = true;
    r->code = -5;
    r->msg = dmsg[0] ? dmsg : "discovery failed";
    return -5;
  }
  tpjson::Document d;
  bool arr = d.parse(json, std::strlen(json), tpjson::MODE_STRICT) && d.root().is_arr();
  std::free(json);
  if (!arr) {
    r->failed = true;
    r->code = -5;
    r->msg = "discovery returned no array";
    return -5;
  }
  size_t added = 0;
  for (tpjson::Value v : d.root().elements()) {
    // With 255 records one more may still be inserted; with 256 the loop ends and the remaining
    // links are ignored.
    if (set.recs.size() > size_t(kMaxSources - 1)) break;
    tpjson::Value u = v.get("url");
    if (!v.is_obj() || !u.is_str() || u.get_str().empty()) continue;
    Source n;
    n.url = std::string(u.get_str());
    tpjson::Value t = v.get("title");
    if (t.is_str() && !t.get_str().empty()) n.title = std::string(t.get_str()), n.has_title = true;
    // Adding the running count keeps the feeds in page order: with idx 2 the first lands at 3 and
    // the second at 4. The insert may reallocate recs, so r is stale until it is taken again after
    // the loop.
    set.recs.insert(set.recs.begin() + idx + 1 + added, std::move(n));
    ++added;
  }
  r = &set.recs[idx];
  if (!added) {
    r->failed = true;
    r->code = -5;
    r->msg = "no feeds found at page";
    return -5;
  }
  // Reached only after at least one insert, so a discovered feed directly follows the page.
  // op_validate looks for exactly that neighbour.
  r->page = true;
  return 0;
}

// Loads the configured addresses in order. Discovered feeds are only recorded here and are fetched
// later by fetch_feed. Each new record is appended at the end and discovery inserts behind it, so
// idx stays correct during the load.
void load_set(SourceSet& set, const tppod_settings& s) {
  for (int i = 0; i < s.count && set.recs.size() < size_t(kMaxSources); ++i) {
    set.recs.emplace_back();
    size_t idx = set.recs.size() - 1;
    int rc = load_source(set, s.urls[i], idx);
    if (rc != 0) {
      set.last_code = rc;
      set.last_msg = set.recs[idx].msg;
    }
  }
}

// Loads a record on first use and returns at once when its feed is already parsed. A record
// without a feed is fetched again, even if an earlier load failed.
int fetch_feed(SourceSet& set, size_t idx) {
  if (set.recs[idx].feed.kind) return 0;
  // A copy is required: load_source takes the address by reference and resets the record, which
  // would empty the string it is still using.
  std::string url = set.recs[idx].url;
  bool page = set.recs[idx].page;
  int rc = load_source(set, url, idx);
  // The reload cleared the page flag, so the earlier value is merged back in.
  set.recs[idx].page = set.recs[idx].page || page;
  return rc;
}

// Compares whole addresses byte for byte, without normalizing them. The first match wins when an
// address occurs twice, and -1 means none.
int source_find(const SourceSet& set, const std::string& t) {
  for (size_t i = 0; i < set.recs.size(); ++i)
    if (set.recs[i].url == t) return int(i);
  return -1;
}

// Turns a title into a single path segment: a slash becomes the look-alike U+2215 and control
// bytes become spaces.
std::string seg_name(const std::string& t) {
  std::string o;
  size_t i = 0;
  // The limit is tested before each append, so the last character is never split and the result
  // can reach 259 bytes.
  while (i < t.size() && o.size() < 256) {
    unsigned char c = t[i];
    if (c == '/') o += "\xE2\x88\x95", ++i;
    else if (c < 0x20 || c == 0x7f) o += ' ', ++i;
    else {
      size_t k = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      // Keeps i from running past the end when the text stops inside a multi-byte sequence.
      k = std::min(k, t.size() - i);
      o.append(t, i, k);
      i += k;
    }
  }
  return o;
}

// Percent-encodes everything except ASCII letters, digits and "-._~". A guid "a/b c" becomes
// "a%2Fb%20c", so it adds no slash of its own to an episode's path.
std::string pct(const char* g) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(g); *p; ++p) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      o += char(c);
    else
      o += '%', o += hex[c >> 4], o += hex[c & 15];
  }
  return o;
}

// Sorts newest first, with undated episodes (negative published) behind the dated ones. Equal or
// missing dates fall back to the position in the feed.
bool cmp_mtime_desc(const tppod_episode* a, const tppod_episode* b) {
  bool ha = a->published >= 0, hb = b->published >= 0;
  if (ha != hb) return ha;
  if (ha && a->published != b->published) return a->published > b->published;
  return a->index < b->index;
}

// Listed episodes: a guid and an http(s) enclosure, first of each guid.
std::vector<const tppod_episode*> playable(const tppod_feed& f) {
  // The pointers lead into f.episodes, so the result must not outlive the feed.
  std::vector<const tppod_episode*> v;
  for (int i = 0; i < f.count; ++i) {
    const tppod_episode* e = &f.episodes[i];
    if (!e->enclosure_url || !*e->enclosure_url || !e->guid || !tppod_url_is_http(e->enclosure_url)) continue;
    bool dup = false;
    // Compares only with episodes already kept, so an item skipped for its enclosure does not
    // block a later one with the same guid.
    for (auto* x : v) dup = dup || std::strcmp(x->guid, e->guid) == 0;
    if (!dup) v.push_back(e);
  }
  return v;
}

// Writes one feed's playable episodes as a JSON array in date order and updates the shared
// statistics.
std::string episodes_json(const Source& r) {
  auto v = playable(r.feed);
  std::stable_sort(v.begin(), v.end(), cmp_mtime_desc);
  tppod_stats* st = tppod_stats_get();
  st->kept += v.size();
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    const tppod_episode* e = v[i];
    if (i) o += ',';
    std::string name;
    // The name falls back from title to guid to position after sorting. A guid flagged
    // guid_fallback is not shown as a name, so such an untitled entry in third place is called
    // "episode 3".
    if (e->title && *e->title) name = seg_name(e->title);
    else if (*e->guid && !e->guid_fallback) name = seg_name(e->guid);
    else name = "episode " + std::to_string(i + 1);
    if (e->guid_fallback) ++st->guid_fallback;
    o += "{\"name\":";
    str_json(&o, name);
    o += ",\"path\":";
    str_json(&o, r.url + "/" + pct(e->guid));
    o += ",\"folder\":false,\"size\":";
    tpjson::append_int(o, e->length);
    o += ",\"mtime_ms\":";
    tpjson::append_int(o, e->published);
    o += ",\"id\":";
    str_json(&o, e->guid);
    o += ",\"locator\":";
    str_json(&o, e->enclosure_url);
    o += ",\"duration_s\":";
    tpjson::append_int(o, e->duration);
    o += e->guid_fallback ? ",\"guid_fallback\":true" : ",\"guid_fallback\":false";
    if (e->title) o += ",\"title\":", str_json(&o, e->title);
    if (e->enclosure_type) o += ",\"enclosure_type\":", str_json(&o, e->enclosure_type);
    o += '}';
  }
  o += ']';
  return o;
}

// Makes two fallback seeds taken in the same millisecond differ.
uint64_t g_mint_n = 0;
std::string random16() {
  unsigned char b[16];
  // If the system does not deliver all 16 bytes, the whole buffer is filled by mixing the clock
  // and the counter instead.
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    uint64_t seed = tppod_now_ms() ^ (0x9e3779b97f4a7c15ull * ++g_mint_n);
    for (int i = 0; i < 16; ++i) {
      uint64_t z = seed + uint64_t(i + 1) * 0x9e3779b97f4a7c15ull;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      b[i] = uint8_t(z ^ (z >> 31));
    }
  }
  // These two lines set the version 4 and variant bits of a UUID: 0xab in b[6] becomes 0x4b, and
  // 0xff in b[8] becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char s[40];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

// Frees the settings strings on every way out of an operation, including the early returns.
struct SettingsGuard {
  tppod_settings s{};
  ~SettingsGuard() { tppod_settings_free(&s); }
};

// Common start of the operations that need settings. On a nonzero result fail has already filled
// out and g_err, so the caller just returns the code. Settings are read first, so a bad document
// is reported even when there is no backend.
int prepare(const quorvane_io* io, const char* json, SettingsGuard* g, char* out, int cap) {
  char msg[300];
  int rc = tppod_read_settings(json, &g->s, msg, sizeof msg);
  if (rc != 0) return fail(rc, out, cap, "%s", msg);
  if (!io || (!io->http_get && !quorvane_http_of(io))) return fail(-8, out, cap, "no quorvane_io backend");
  return 0;
}

// Succeeds when at least one source is a feed with episodes or a page with discovered feeds. It
// then returns the settings as JSON with RuntimeType set, Title taken from a feed if one was
// found, and ID filled in if it was empty.
int op_validate(const quorvane_io* io, const char* json, char* out, int cap) {
  SettingsGuard g;
  if (int rc = prepare(io, json, &g, out, cap)) return rc;
  SourceSet set{io, {}, 0, {}};
  load_set(set, g.s);
  bool ok = false;
  std::string title;
  for (size_t i = 0; i < set.recs.size(); ++i) {
    const Source& r = set.recs[i];
    if (r.failed) continue;
    if (r.feed.kind && r.feed.count > 0) {
      ok = true;
      title = r.feed.title ? r.feed.title : "";
    } else if (r.page && i + 1 < set.recs.size() && !set.recs[i + 1].page) {
      ok = true;
    }
  }
  if (!ok) {
    if (set.last_code) return fail(set.last_code, out, cap, "%s", set.last_msg.c_str());
    return fail(-5, out, cap, "no episodes and no discovered feeds");
  }
  tpjson::Document d;
  d.parse(json, std::strlen(json), tpjson::MODE_STRICT);
  std::vector<std::pair<std::string, std::string>> kv;  // value as JSON text
  // Strings are escaped anew and nulls are kept; members with other kinds of value do not enter
  // the result.
  for (tpjson::Member m : d.root().members()) {
    if (m.value.is_str()) {
      std::string v;
      str_json(&v, std::string(m.value.get_str()));
      kv.emplace_back(std::string(m.key), v);
    } else if (m.value.is_null()) {
      kv.emplace_back(std::string(m.key), "null");
    }
  }
  // Removing every entry of a key before add appends it leaves that key exactly once in the
  // output.
  auto drop = [&](const char* k) {
    kv.erase(std::remove_if(kv.begin(), kv.end(), [&](auto& p) { return p.first == k; }), kv.end());
  };
  auto add = [&](const char* k, const std::string& v) {
    std::string j;
    str_json(&j, v);
    kv.emplace_back(k, j);
  };
  drop("RuntimeType");
  add("RuntimeType", "PODCASTS");
  if (!title.empty()) drop("Title"), add("Title", title);
  // An existing ID is kept, so validating the returned settings again does not change it.
  if (!g.s.id || !*g.s.id) drop("ID"), add("ID", random16());
  std::string o = "{";
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i) o += ',';
    str_json(&o, kv[i].first);
    o += ':';
    o += kv[i].second;
  }
  o += '}';
  return emit(std::move(o), out, cap);
}

// Without a path this lists the feeds as folders; with one it lists the episodes of the record
// whose address equals it. Both cases load the configured sources first, because discovered feeds
// become known only once their page has been read.
int op_list(const quorvane_io* io, const char* json, const char* path, char* out, int cap) {
  SettingsGuard g;
  if (int rc = prepare(io, json, &g, out, cap)) return rc;
  SourceSet set{io, {}, 0, {}};
  load_set(set, g.s);
  if (!path || !*path) {
    bool any = false;
    // One record that did not fail is enough for a listing; failed ones are then left out of it.
    for (auto& r : set.recs) any = any || !r.failed;
    if (!any) {
      if (set.last_code) return fail(set.last_code, out, cap, "%s", set.last_msg.c_str());
      return fail(-5, out, cap, "no feeds found");
    }
    std::string o = "[";
    bool first = true;
    for (auto& r : set.recs) {
      if (r.failed || r.page) continue;
      std::string n;
      // A parsed feed's own title comes first. The title from discovery serves only feeds not
      // loaded yet, and the address fills in when neither gives a name.
      if (r.feed.kind && r.feed.title) n = r.feed.title;
      else if (!r.feed.kind && r.has_title) n = r.title;
      if (n.empty()) n = r.url;
      if (!first) o += ',';
      first = false;
      o += "{\"name\":";
      str_json(&o, seg_name(n));
      o += ",\"path\":";
      str_json(&o, r.url);
      o += ",\"id\":";
      str_json(&o, r.url);
      o += ",\"folder\":true,\"size\":-1";
      if (r.feed.image) o += ",\"image\":", str_json(&o, r.feed.image);
      o += '}';
    }
    o += ']';
    return emit(std::move(o), out, cap);
  }
  int idx = source_find(set, path);
  if (idx < 0) {
    char red[256];
    // The path may carry credentials or a query, so the message gets only the redacted form.
    tppod_redact_url(path, red, sizeof red);
    return fail(-2, out, cap, "folder not found: %s", red);
  }
  int rc = fetch_feed(set, size_t(idx));
  // Taken only after fetch_feed, which may insert records and move the vector's storage.
  const Source& r = set.recs[size_t(idx)];
  if (rc != 0 || r.failed) {
    int code = r.failed ? r.code : rc;
    if (code == 0) code = rc ? rc : -4;
    return fail(code, out, cap, "%s", r.msg.empty() ? "feed fetch failed" : r.msg.c_str());
  }
  // A page's own address lists nothing: its feeds are the folders.
  if (!r.feed.kind) return emit("[]", out, cap);
  return emit(episodes_json(r), out, cap);
}

// Answers straight from the entry when it carries an http(s) address, without reading settings or
// fetching anything. Otherwise the id is looked up in the feed that path names.
int op_stream_url(const quorvane_io* io, const char* json, const char* entry, char* out, int cap) {
  tpjson::Document e;
  if (!entry || !e.parse(entry, std::strlen(entry), tpjson::MODE_STRICT) || !e.root().is_obj())
    return fail(-8, out, cap, "entry_json is not a JSON object");
  tpjson::Value root = e.root();
  std::string id, path, cand;
  bool has_id = false;
  if (root.get("id").is_str()) id = std::string(root.get("id").get_str()), has_id = !id.empty();
  if (root.get("path").is_str()) path = std::string(root.get("path").get_str());
  for (const char* k : {"stream_url", "locator", "url"})
    if (root.get(k).is_str()) {
      cand = std::string(root.get(k).get_str());
      break;
    }
  if (cand.empty() && !has_id) return fail(-8, out, cap, "entry_json has neither id nor a stream_url");
  auto answer = [&](const std::string& u) {
    std::string o = "{\"url\":";
    str_json(&o, u);
    o += ",\"headers\":{}}";
    return emit(std::move(o), out, cap);
  };
  // c_str() ends at the first zero byte, so a string containing one would be tested only in part
  // yet returned whole; the find call excludes it.
  if (!cand.empty() && cand.find('\0') == std::string::npos && tppod_url_is_http(cand.c_str())) return answer(cand);
  if (!has_id) return fail(-8, out, cap, "entry_json has neither id nor a stream_url");
  SettingsGuard g;
  if (int rc = prepare(io, json, &g, out, cap)) return rc;
  SourceSet set{io, {}, 0, {}};
  load_set(set, g.s);
  int code = 0;
  int idx = path.empty() ? -1 : source_find(set, path);
  if (idx >= 0) {
    int rc = fetch_feed(set, size_t(idx));
    const Source& r = set.recs[size_t(idx)];
    if (rc != 0 || r.failed) {
      code = r.failed ? (r.code ? r.code : -4) : 0;
    } else {
      for (int i = 0; i < r.feed.count; ++i) {
        const tppod_episode& ep = r.feed.episodes[i];
        // The id is compared with the raw guid, not with the percent-encoded form used in paths.
        if (ep.guid && id == ep.guid) {
          // The engine is handed web addresses only.
          if (!ep.enclosure_url || !tppod_url_is_http(ep.enclosure_url))
            return fail(-6, out, cap, "enclosure is not an http(s) URL");
          return answer(ep.enclosure_url);
        }
      }
    }
  }
  return fail(code ? code : -2, out, cap, "entry id not found in feed");
}

int op_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
  return fail(-6, out, cap, "PODCASTS is read-only (episodes play from their enclosure; nothing is downloaded)");
}

// The name and the 0x23u value are repeated in tppod_runtime_type and tppod_caps, so a change has
// to reach both places.
const tprch_handler g_handler = {"PODCASTS", 0x23u, op_validate, op_list, op_stream_url, op_download};

// ---- transport choice and the fake --------------------------------------------
std::mutex g_io_lock;
// Borrowed from the caller of tppod_set_io, who must keep it alive while operations may use it.
// Null selects the fake.
const quorvane_io* g_io = nullptr;

// One scripted answer. A non-null body means success with status; otherwise the call fails with
// the failure text. The strings are malloc'd and have no destructor, so upsert and
// tppod_fake_reset free them by hand.
struct Route {
  char* url;
  int32_t status;
  char* body;
  char* failure;
  uint64_t calls;
};
std::mutex g_fake_lock;
std::vector<Route> g_routes;
uint64_t g_fake_total = 0;

// Finds or creates the route for url and clears its previous answer, while the call count
// survives. The caller must hold g_fake_lock, and the pointer is good only until g_routes changes.
Route* upsert(const char* url) {
  for (auto& r : g_routes)
    if (std::strcmp(r.url, url) == 0) {
      std::free(r.body);
      std::free(r.failure);
      r.body = r.failure = nullptr;
      return &r;
    }
  char* u = xstrdup_u(url);
  if (!u) return nullptr;
  g_routes.push_back(Route{u, 0, nullptr, nullptr, 0});
  return &g_routes.back();
}

int fake_get(void*, const char* url, char** body, int64_t* status, char** err) {
  if (body) *body = nullptr;
  if (status) *status = 0;
  if (err) *err = nullptr;
  std::lock_guard<std::mutex> l(g_fake_lock);
  // Counted before the lookup, so requests without a route are part of the total.
  ++g_fake_total;
  for (auto& r : g_routes) {
    if (!url || std::strcmp(r.url, url) != 0) continue;
    ++r.calls;
    if (r.body) {
      // The receiver gets its own copy to release through fake_free, while the route keeps its
      // body for the next call.
      char* c = xstrdup_u(r.body);
      if (!c) {
        if (err) *err = xstrdup_u("fake: out of memory");
        return -1;
      }
      if (body) *body = c;
      else std::free(c);
      if (status) *status = r.status;
      return 0;
    }
    if (err) *err = xstrdup_u(r.failure ? r.failure : "fake: transport failure");
    return -1;
  }
  if (err) *err = xstrdup_u("fake: no route for this URL");
  return -1;
}

// Ignores the payload and shares routes and counters with fake_get.
int fake_post(void* ctx, const char* url, const char*, const char*, char** body, int64_t* status, char** err) {
  return fake_get(ctx, url, body, status, err);
}

void fake_free(void*, void* p) { std::free(p); }

const quorvane_io g_fake_io = {nullptr, fake_get, fake_post, fake_free};

const quorvane_io* pick_io() {
  // The lock covers only reading the pointer; the operation runs after it is released.
  std::lock_guard<std::mutex> l(g_io_lock);
  return g_io ? g_io : &g_fake_io;  // no built-in transport on this platform
}

}  // namespace

const quorvane_io* tppod_fake_io() { return &g_fake_io; }

// Accepts null, and leaves the struct empty so that a second call frees nothing.
void tppod_settings_free(tppod_settings* s) {
  if (!s) return;
  for (int i = 0; i < s->count; ++i) std::free(s->urls[i]);
  std::free(s->id);
  *s = tppod_settings{};
}

// Fills s from the URL lines and ID of the settings. It overwrites s without freeing, so s must
// not own strings on entry, and after a failure it holds none. Bad input gives -8, lack of memory
// -5.
int tppod_read_settings(const char* json, tppod_settings* s, char* msg, size_t cap) {
  auto m = [&](int code, const char* text) {
    if (msg && cap) std::snprintf(msg, cap, "%s", text);
    return code;
  };
  *s = tppod_settings{};
  if (!json) return m(-8, "settings_json is NULL");
  tpjson::Document d;
  if (!d.parse(json, std::strlen(json), tpjson::MODE_STRICT) || !d.root().is_obj())
    return m(-8, "settings_json is not a JSON object");
  tpjson::Value u = d.root().get("URL");
  if (!u.node()) return m(-8, "settings need a non-empty URL");
  if (!u.is_str()) return m(-8, "URL is not a string");
  std::string v(u.get_str());
  if (v.empty()) return m(-8, "settings need a non-empty URL");
  size_t i = 0;
  // Stops at 64 lines, the size of urls, and ignores the rest. CR or LF ends a line; for "\r\n"
  // the second byte produces an empty line, which is skipped.
  while (i < v.size() && s->count < 64) {
    while (i < v.size() && (v[i] == '\t' || v[i] == '\r' || v[i] == ' ')) ++i;
    size_t b = i;
    while (i < v.size() && v[i] != '\n' && v[i] != '\r') ++i;
    size_t e = i;
    if (i < v.size()) ++i;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    if (e == b) continue;
    std::string line = v.substr(b, e - b);
    // One unusable line fails the whole settings. The zero-byte test is needed because the copy
    // below would end there.
    if (line.find('\0') != std::string::npos || !tppod_url_is_http(line.c_str())) {
      char red[256];
      tppod_redact_url(line.c_str(), red, sizeof red);
      if (msg && cap) std::snprintf(msg, cap, "URL line is not an absolute http(s) URL: %s", red);
      tppod_settings_free(s);
      return -8;
    }
    char* c = xstrdup_u(line.c_str());
    if (!c) {
      tppod_settings_free(s);
      return m(-5, "out of memory");
    }
    s->urls[s->count++] = c;
  }
  if (!s->count) return m(-8, "URL has no usable lines");
  tpjson::Value id = d.root().get("ID");
  // The temporary string lives until the end of this statement, long enough to be copied. A
  // missing ID becomes "", which makes op_validate mint one.
  s->id = xstrdup_u(id.is_str() ? std::string(id.get_str()).c_str() : "");
  return 0;
}

extern "C" {

const tprch_handler* tprch_get(void) { return &g_handler; }
const char* tppod_version(void) { return "1.0.0"; }
const char* tppod_runtime_type(void) { return "PODCASTS"; }
uint32_t tppod_caps(void) { return 0x23u; }
const char* tppod_last_error(void) { return g_err; }
// The pointer may dangle once the next result is stored, so callers should copy the text before
// that.
const char* tppod_result_json(void) { return g_result.c_str(); }

int tppod_set_io(const quorvane_io* io) {
  std::lock_guard<std::mutex> l(g_io_lock);
  g_io = io;
  return 0;
}
int tppod_use_fake(void) { return tppod_set_io(&g_fake_io); }

int tppod_validate(const char* s, char* out, int32_t cap) { return op_validate(pick_io(), s, out, cap); }
int tppod_list(const char* s, const char* path, char* out, int32_t cap) {
  return op_list(pick_io(), s, path, out, cap);
}
int tppod_stream_url(const char* s, const char* e, char* out, int32_t cap) {
  return op_stream_url(pick_io(), s, e, out, cap);
}
int tppod_download(const char* s, const char* a, char* out, int32_t cap) {
  return op_download(pick_io(), s, a, out, cap);
}

// Converts feed text to JSON without fetching. Items stay in feed order and include those that
// playable would leave out. Missing strings are written as "".
int tppod_parse_feed(const char* text, uint64_t len, char** json_out, char* msg, int32_t msg_cap) {
  if (msg && msg_cap > 0) msg[0] = 0;
  if (!json_out) return -1;
  *json_out = nullptr;
  tppod_feed f;
  if (tppod_feed_parse(text, len, &f, msg, msg_cap > 0 ? size_t(msg_cap) : 0) != 0) return -1;
  static const char* formats[] = {"none", "rss2", "rdf", "atom"};
  auto s = [](const char* t) { return std::string(t ? t : ""); };
  std::string o = "{\"title\":";
  str_json(&o, s(f.title));
  o += ",\"image\":";
  str_json(&o, s(f.image));
  o += ",\"format\":\"";
  // The index follows tppod_feed.kind; a value outside 1 to 3 reads as "none".
  o += formats[f.kind >= 1 && f.kind <= 3 ? f.kind : 0];
  o += "\",\"items\":[";
  for (int i = 0; i < f.count; ++i) {
    const tppod_episode& e = f.episodes[i];
    if (i) o += ',';
    o += "{\"title\":";
    str_json(&o, s(e.title));
    o += ",\"id\":";
    str_json(&o, s(e.guid));
    o += e.guid_fallback ? ",\"id_fallback\":true" : ",\"id_fallback\":false";
    o += ",\"url\":";
    str_json(&o, s(e.enclosure_url));
    o += ",\"size\":";
    tpjson::append_int(o, e.length);
    o += ",\"mtime_ms\":";
    tpjson::append_int(o, e.published);
    o += ",\"duration_s\":";
    tpjson::append_int(o, e.duration);
    o += ",\"enclosure_type\":";
    str_json(&o, s(e.enclosure_type));
    o += '}';
  }
  o += "]}";
  // o already holds copies of the feed's strings, so freeing here serves both the success and the
  // out-of-memory return.
  tppod_feed_free(&f);
  *json_out = xstrdup_u(o.c_str());
  if (!*json_out) {
    if (msg && msg_cap > 0) std::snprintf(msg, size_t(msg_cap), "out of memory");
    return -1;
  }
  return 0;
}

// upsert has already dropped the old answer, so if copying the body fails the route reports a
// transport failure and not the earlier body.
int tppod_fake_set(const char* url, int32_t status, const char* body) {
  if (!url || !body) return -8;
  std::lock_guard<std::mutex> l(g_fake_lock);
  Route* r = upsert(url);
  if (!r) return -5;
  r->body = xstrdup_u(body);
  if (!r->body) return -5;
  r->status = status;
  return 0;
}

int tppod_fake_fail(const char* url, const char* message) {
  if (!url) return -8;
  std::lock_guard<std::mutex> l(g_fake_lock);
  Route* r = upsert(url);
  if (!r) return -5;
  r->failure = xstrdup_u(message ? message : "fake: transport failure");
  return r->failure ? 0 : -5;
}

// A null url asks for the total over all requests, including those that matched no route.
int32_t tppod_fake_calls(const char* url) {
  std::lock_guard<std::mutex> l(g_fake_lock);
  if (!url) return int32_t(g_fake_total);
  for (auto& r : g_routes)
    if (std::strcmp(r.url, url) == 0) return int32_t(r.calls);
  return 0;
}

void tppod_fake_reset(void) {
  std::lock_guard<std::mutex> l(g_fake_lock);
  for (auto& r : g_routes) {
    std::free(r.url);
    std::free(r.body);
    std::free(r.failure);
  }
  g_routes.clear();
  g_routes.shrink_to_fit();
  g_fake_total = 0;
}

}  // extern "C"
