// Playlist fetching: a four-slot cache, conditional GETs with stored
// validators, redirects resolved here, and URLs kept out of messages.
#include <strings.h>
#include <time.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "quorvane_http_helpers.h"
#include "tpiptv.h"

// Turns a playlist URL into a parsed playlist, from memory when a copy is fresh and over HTTP
// otherwise. ensure() looks for a young enough cache slot; failing that it sends a request with
// stored validators, follows redirects itself, then either matches the body to the cached one or
// parses it into a slot. A 304 is answered from the body kept beside the validators. The caller of
// ensure() holds g_lock, which guards slots, cache counters and the age limit; g_tlock is taken
// inside it for validators and transport counters, so the order is g_lock, then g_tlock.
std::mutex g_tlock;
tpiptv_cache_stats g_cs{};
tpiptv_transport_stats g_tstats{};
// Seconds a slot may be served without asking the server: 21600 is six hours. Zero turns such hits
// off, so each call goes to the network.
int32_t g_max_age_s = 21600;

namespace {

constexpr int kSlots = 4;
constexpr int kValidators = 8;
constexpr int kMaxRedirects = 8;

// One remembered 200-style answer, keyed by the requested URL, not by a redirect target. The entry
// owns its four buffers. A null url marks it as unused; tick orders entries by last store or 304.
struct Validator {
  char* url;
  char* etag;
  char* last_modified;
  char* body;
  uint64_t body_len;
  uint64_t tick;
};

// Each slot owns its playlist. Pointers given out by ensure() point in here, so they die when the
// slot is replaced, dropped or cleared.
tpiptv_playlist* g_cache[kSlots];
uint64_t g_use_tick = 0;
Validator g_val[kValidators];
uint64_t g_ttick = 0;

void val_clear(Validator* v) {
  std::free(v->url);
  std::free(v->etag);
  std::free(v->last_modified);
  std::free(v->body);
  *v = Validator{};
}

Validator* val_find(const char* url) {
  for (auto& v : g_val)
    if (v.url && std::strcmp(v.url, url) == 0) return &v;
  return nullptr;
}

void put(char* err, size_t cap, const char* fmt, ...) {
  if (!err || !cap) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(err, cap, fmt, ap);
  va_end(ap);
}

// A counter instead of a clock gives each stamp a distinct value, so the search for the least
// recently used slot has no ties.
void stamp(tpiptv_playlist* p) { p->last_use = ++g_use_tick; }

// Maps an HTTP status to the library's error codes, 0 meaning any 2xx. Statuses with no case of
// their own give -5, including a 304 that no stored validator explains and a redirect that was not
// followed.
int code_of(int64_t st) {
  if (st >= 200 && st <= 299) return 0;
  if (st == 401 || st == 403) return -1;
  if (st == 0 || st == 408) return -4;
  if (st == 404 || st == 410) return -2;
  if (st == 429) return -3;
  if (st >= 500 && st <= 599) return -4;
  return -5;
}

bool is_redirect(int64_t st) { return st == 301 || st == 302 || st == 303 || st == 307 || st == 308; }

// Needs g_tlock and a response with a body. The old entry goes first, even when the new answer has
// no validators, so that a later request is not made conditional on an outdated body.
void store_validators(const char* url, tpiptv_response* r) {
  if (Validator* old = val_find(url)) val_clear(old);
  if (!r->etag && !r->last_modified) return;
  Validator* v = nullptr;
  for (auto& e : g_val)
    if (!e.url) {
      v = &e;
      break;
    }
  // With all eight entries taken, the one with the lowest tick is emptied and reused.
  if (!v) {
    v = &g_val[0];
    for (auto& e : g_val)
      if (e.tick < v->tick) v = &e;
    val_clear(v);
  }
  v->url = quorvane_strdup(url);
  v->etag = r->etag ? quorvane_strdup(r->etag) : nullptr;
  v->last_modified = r->last_modified ? quorvane_strdup(r->last_modified) : nullptr;
  v->body = static_cast<char*>(std::malloc(r->body_len + 1));
  if (v->body) {
    std::memcpy(v->body, r->body, r->body_len);
    v->body[r->body_len] = 0;
    v->body_len = r->body_len;
  }
  // An entry is kept whole or not at all. If a copy failed and the validators stayed, a later 304
  // would have no body to stand for it.
  if (!v->url || !v->body || (r->etag && !v->etag) || (r->last_modified && !v->last_modified)) {
    val_clear(v);
    return;
  }
  v->tick = ++g_ttick;
  ++g_tstats.validators_stored;
}

// Replaces every occurrence of what with by, keeping at most 255 characters.
void replace_all(std::string* s, const std::string& what, const std::string& by) {
  // An empty pattern matches at each position without moving forward, so the loop below would
  // never end.
  if (what.empty()) return;
  std::string out;
  size_t i = 0;
  // The search runs over the original string while the result grows in out, so a replacement that
  // contains the pattern is not replaced again.
  for (;;) {
    size_t j = s->find(what, i);
    if (j == std::string::npos) break;
    out.append(*s, i, j - i);
    out += by;
    i = j + what.size();
  }
  out.append(*s, i, std::string::npos);
  if (out.size() > 255) out.resize(255);
  *s = std::move(out);
}

// Frees and empties the slot for this URL. The validators stay, so the next fetch can still be
// conditional and rebuild the playlist from the stored body.
void drop_slot(const char* url) {
  for (auto& s : g_cache)
    if (s && s->url == url) {
      playlist_free(s);
      s = nullptr;
    }
}

}  // namespace

// Monotonic time, so a change of the wall clock neither ages nor refreshes a cached playlist. The
// values only make sense as differences.
int64_t tpiptv_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Frees what the response owns and zeroes the whole struct, including the header block and the
// too_large mark, which makes it ready for the next hop.
void response_free(tpiptv_response* r) {
  std::free(r->etag);
  std::free(r->last_modified);
  std::free(r->body);
  std::memset(r, 0, sizeof *r);
}

// Transport callback that keeps just the three headers used here; a nonzero return reports
// failure. Location stays in the header block for the redirect loop, while ETag and Last-Modified
// are also copied to their own fields.
int on_header(void* collector, const char* name, const char* value) {
  auto* r = static_cast<tpiptv_response*>(collector);
  if (!name || !value) return 0;
  // Over HTTP/2 the names arrive in lower case: compare ignoring case.
  bool loc = strcasecmp(name, "Location") == 0;
  bool etag = strcasecmp(name, "ETag") == 0;
  bool lm = strcasecmp(name, "Last-Modified") == 0;
  if (!loc && !etag && !lm) return 0;
  size_t nl = std::strlen(name), vl = std::strlen(value);
  // Name and value are stored back to back, each with its NUL: "ETag" and "x1" take 4 + 2 + 2 = 8
  // bytes. A header that does not fit is skipped and the transfer goes on.
  if (nl + vl + r->hdrs_used + 2 > sizeof r->hdrs) return 0;
  std::memcpy(r->hdrs + r->hdrs_used, name, nl + 1);
  std::memcpy(r->hdrs + r->hdrs_used + nl + 1, value, vl + 1);
  r->hdrs_used += nl + vl + 2;
  if (!*value || loc) return 0;
  char** slot = etag ? &r->etag : &r->last_modified;
  char* copy = quorvane_strdup(value);
  if (!copy) return 1;
  // A repeated header replaces the earlier value. The copy is made first, so running out of memory
  // leaves the old one in place.
  std::free(*slot);
  *slot = copy;
  return 0;
}

// Appends a chunk and keeps the buffer NUL-terminated. Going over the cap sets too_large before
// returning 1, which lets the sender tell its own stop from a network failure.
int on_body(void* collector, const void* data, uint64_t len) {
  auto* r = static_cast<tpiptv_response*>(collector);
  if (r->body_len + len > TPIPTV_BODY_CAP) {
    r->too_large = 1;
    return 1;
  }
  uint64_t need = r->body_len + len;
  // Using <= leaves room for the NUL: a first chunk of exactly 65536 bytes grows the buffer to
  // 131072.
  if (r->body_cap <= need) {
    uint64_t cap = r->body_cap ? r->body_cap : 65536;
    while (cap <= need) cap *= 2;
    char* b = static_cast<char*>(std::realloc(r->body, cap));
    if (!b) return 1;
    r->body = b;
    r->body_cap = cap;
  }
  if (len) std::memcpy(r->body + r->body_len, data, len);
  r->body_len = need;
  r->body[need] = 0;
  return 0;
}

// Writes a copy without user info, query or fragment, cut to cap - 1 characters and terminated.
// After a scheme, user:pw@host becomes host, and /list?token=1 keeps /list followed by a marker.
extern "C" void tpiptv_redact_url(const char* url, char* out, size_t cap) {
  if (!out || !cap) return;
  std::string o;
  if (url) {
    const char* p = url;
    size_t i = 0;
    bool scheme = (p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z');
    if (scheme) {
      i = 1;
      while (std::isalnum(static_cast<unsigned char>(p[i])) || p[i] == '+' || p[i] == '-' || p[i] == '.') ++i;
      scheme = std::strncmp(p + i, "://", 3) == 0;
    }
    if (scheme) {
      o.assign(p, i + 3);
      const char* a = p + i + 3;
      size_t n = std::strcspn(a, "/?#");
      std::string auth(a, n);
      // The last @ ends the user info, so a password that itself holds an @ is removed in full.
      size_t at = auth.rfind('@');
      if (at != std::string::npos) auth.erase(0, at + 1);
      o += auth;
      p = a + n;
    }
    size_t n = std::strcspn(p, "?#");
    o.append(p, n);
    if (p[n]) o += "?<redacted>";
  }
  size_t k = o.size() < cap - 1 ? o.size() : cap - 1;
  std::memcpy(out, o.data(), k);
  out[k] = 0;
}

// Removes parts of the failed URL from a transport's message. It goes from long to short: whole
// URL, user info, password, whole query, then single values. Replacing a short part first would
// break up the longer text and keep it from matching.
std::string tpiptv_scrub(const char* text, const char* failed_url, const char* redacted) {
  std::string m(text ? text : "transport failure");
  if (m.size() > 255) m.resize(255);
  std::string furl(failed_url ? failed_url : "");
  replace_all(&m, furl, redacted);
  size_t sch = furl.find("://");
  if (sch != std::string::npos) {
    std::string rest = furl.substr(sch + 3);
    std::string auth = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = auth.rfind('@');
    if (at != std::string::npos && at >= 1) {
      std::string ui = auth.substr(0, at);
      if (ui.size() > 255) ui.resize(255);
      replace_all(&m, ui, "<redacted>");
      size_t c = ui.find(':');
      if (c != std::string::npos && c + 1 < ui.size()) replace_all(&m, ui.substr(c + 1), "<redacted>");
    }
  }
  size_t q = furl.find_first_of("?#");
  if (q != std::string::npos && q + 1 < furl.size()) {
    std::string tail = furl.substr(q + 1);
    replace_all(&m, tail, "<redacted>");
    size_t i = 0;
    // For "user=bob&key=42" this replaces bob and then 42. The last part has no separator, so j is
    // set to the end and i steps past it to finish the loop.
    while (i <= tail.size()) {
      size_t j = tail.find_first_of("&#", i);
      if (j == std::string::npos) j = tail.size();
      std::string part = tail.substr(i, j - i);
      size_t eq = part.find('=');
      if (eq != std::string::npos) {
        std::string v = part.substr(eq + 1);
        if (!v.empty() && v.size() <= 255) replace_all(&m, v, "<redacted>");
      }
      i = j + 1;
    }
  }
  return m;
}

namespace {

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string in) {
  // Consumes in from the left and builds out. For "/a/b/../c", out grows to "/a/b", the "/../"
  // step cuts it back to "/a", and "/c" is added, giving "/a/c". A ".." with nothing left to
  // remove is dropped.
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.erase(0, 3);
    else if (in.rfind("./", 0) == 0) in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0) in.replace(0, 3, "/");
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      size_t k = out.rfind('/');
      out.erase(k == std::string::npos ? 0 : k);
    } else if (in == "." || in == "..") in.clear();
    else {
      size_t k = in.find('/', in[0] == '/' ? 1 : 0);
      if (k == std::string::npos) k = in.size();
      out += in.substr(0, k);
      in.erase(0, k);
    }
  }
  return out;
}

// The has_ flags tell an empty part from an absent one: "x?" has a query that is empty, "x" has
// none, and the two must be rebuilt differently.
struct Parts {
  std::string scheme, authority, path, query, fragment;
  bool has_auth = false, has_query = false, has_frag = false;
};

// Cuts the fragment first and the query next, so that a ':' or '/' inside them cannot be taken for
// a scheme or an authority.
Parts split(const std::string& u) {
  Parts p;
  std::string s = u;
  size_t h = s.find('#');
  if (h != std::string::npos) {
    p.has_frag = true;
    p.fragment = s.substr(h + 1);
    s.erase(h);
  }
  size_t q = s.find('?');
  if (q != std::string::npos) {
    p.has_query = true;
    p.query = s.substr(q + 1);
    s.erase(q);
  }
  // A colon counts as the scheme's end only if it comes before any slash, so "./a:b" is a plain
  // path.
  size_t c = s.find_first_of(":/");
  if (c != std::string::npos && s[c] == ':' && c > 0) {
    p.scheme = s.substr(0, c);
    s.erase(0, c + 1);
  }
  if (s.rfind("//", 0) == 0) {
    p.has_auth = true;
    size_t e = s.find('/', 2);
    p.authority = s.substr(2, e == std::string::npos ? std::string::npos : e - 2);
    s = e == std::string::npos ? "" : s.substr(e);
  }
  p.path = s;
  return p;
}

}  // namespace

// Resolves a Location value against the URL it came from. Returns false, leaving *out untouched,
// when the base lacks a scheme or authority or the result is longer than max.
bool tpiptv_resolve_url(const std::string& base, const std::string& ref, std::string* out, size_t max) {
  Parts b = split(base), r = split(ref);
  bool ref_scheme = !r.scheme.empty();
  for (char c : r.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) ref_scheme = false;
  if (ref_scheme && !std::isalpha(static_cast<unsigned char>(r.scheme[0]))) ref_scheme = false;
  if (!ref_scheme && !r.scheme.empty()) r = split("./" + ref);  // "a:b" without a valid scheme is a path
  if (b.scheme.empty() || !b.has_auth) return false;
  Parts t;
  if (ref_scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.has_auth) {
      t.has_auth = true;
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      t.has_auth = b.has_auth;
      t.authority = b.authority;
      // An empty path means the same document, so the base query is kept unless the reference
      // brings its own.
      if (r.path.empty()) {
        t.path = b.path;
        t.has_query = r.has_query ? true : b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.has_auth && b.path.empty()) merged = "/" + r.path;
          else {
            size_t k = b.path.rfind('/');
            // The reference replaces what follows the last slash: base "/x/list" with "b" gives
            // "/x/b".
            merged = (k == std::string::npos ? std::string() : b.path.substr(0, k + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
    }
    t.has_frag = r.has_frag;
    t.fragment = r.fragment;
  }
  std::string o = t.scheme + ":";
  if (t.has_auth) o += "//" + t.authority;
  o += t.path;
  if (t.has_query) o += "?" + t.query;
  if (t.has_frag) o += "#" + t.fragment;
  if (o.size() > max) return false;
  *out = std::move(o);
  return true;
}

// Takes no lock itself; the caller must hold g_lock.
int tpiptv_cache_entries() {
  int n = 0;
  for (auto* s : g_cache)
    if (s) ++n;
  return n;
}

void tpiptv_validators_clear_for_tests() {
  std::lock_guard<std::mutex> l(g_tlock);
  for (auto& v : g_val) val_clear(&v);
  g_tstats = tpiptv_transport_stats{};
}

// Frees the playlists and zeroes the cache counters, but leaves validators and transport counters
// alone. Playlist pointers obtained earlier are invalid afterwards.
extern "C" void tpiptv_cache_clear(void) {
  std::lock_guard<std::mutex> l(g_lock);
  for (auto& s : g_cache) {
    playlist_free(s);
    s = nullptr;
  }
  g_cs = tpiptv_cache_stats{};
}

extern "C" int tpiptv_cache_set_max_age(int32_t seconds) {
  if (seconds < 0) return -8;
  std::lock_guard<std::mutex> l(g_lock);
  g_max_age_s = seconds;
  return 0;
}

namespace {

// The playlist put in *out still belongs to the cache. Callers use it while they hold g_lock and
// do not free it.
int ensure_inner(const quorvane_io* io, const char* url_in, int force, tpiptv_playlist** out, char* err,
                 size_t cap) {
  std::string url(url_in ? url_in : "");
  if (url.size() > TPIPTV_URL_MAX) url.resize(TPIPTV_URL_MAX);
  int slot = -1;
  for (int i = 0; i < kSlots; ++i)
    if (g_cache[i] && g_cache[i]->url == url_in) {
      slot = i;
      break;
    }
  // Read before the request and stored as fetched_ms later, so a playlist's age counts from the
  // start of its fetch, including download time.
  int64_t now = tpiptv_now_ms();
  if (!force && slot >= 0 && g_max_age_s > 0 && now - g_cache[slot]->fetched_ms < int64_t(g_max_age_s) * 1000) {
    ++g_cs.hits;
    stamp(g_cache[slot]);
    *out = g_cache[slot];
    return 0;
  }
  if (slot < 0) ++g_cs.misses;
  char red[512];
  tpiptv_redact_url(url_in, red, sizeof red);
  const quorvane_http* http = quorvane_http_of(io);
  if (!http) {
    put(err, cap, "the quorvane_io carries no quorvane_http transport (%s)", red);
    return -6;
  }
  // Held through the whole transfer, so v stays valid until the 304 case below and fetches run one
  // at a time. Error returns release it through the destructor.
  std::unique_lock<std::mutex> tl(g_tlock);
  ++g_tstats.requests;
  Validator* v = val_find(url_in);
  char l_inm[512], l_ims[512], l_ua[64];
  const char* lines[3];
  uint64_t nlines = 0;
  // A validator whose line cannot be built is left out, and the request is still sent. The lines
  // are local copies that serve for each hop.
  if (v && v->etag && quorvane_header_line("If-None-Match", v->etag, l_inm, sizeof l_inm) == 0)
    lines[nlines++] = l_inm;
  if (v && v->last_modified && quorvane_header_line("If-Modified-Since", v->last_modified, l_ims, sizeof l_ims) == 0)
    lines[nlines++] = l_ims;
  if (quorvane_header_line("User-Agent", "quorvane-iptv/1.1.0", l_ua, sizeof l_ua) == 0) lines[nlines++] = l_ua;

  tpiptv_response resp;
  std::memset(&resp, 0, sizeof resp);
  std::string cur = url;
  int64_t status = 0;
  // Sends one GET for cur and fills status and resp. On failure it has already written err and
  // freed resp, so callers just return its code.
  auto send = [&]() -> int {
    quorvane_http_request req;
    std::memset(&req, 0, sizeof req);
    req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
    req.method = "GET";
    req.url = cur.c_str();
    req.headers = lines;
    req.header_count = nlines;
    req.timeout_ms = 120000;
    req.ext1 = 15000;
    req.on_header = on_header;
    req.on_body = on_body;
    req.ctx = &resp;
    char* terr = nullptr;
    status = 0;
    int rc = http->request(http->ctx, &req, &status, &terr);
    if (rc != 0 && resp.too_large) {
      // We stopped the transfer ourselves: say why rather than how the transport saw it.
      if (terr && http->free_buf) http->free_buf(http->ctx, terr);
      put(err, cap, "body exceeds 64 MiB from %s", red);
      response_free(&resp);
      return -5;
    }
    if (rc != 0) {
      // The message is scrubbed against cur, the hop that failed, which may differ from the
      // configured URL.
      std::string m = tpiptv_scrub(terr ? terr : nullptr, cur.c_str(), red);
      if (terr && http->free_buf) http->free_buf(http->ctx, terr);
      put(err, cap, "network: %s (%s)", m.c_str(), red);
      response_free(&resp);
      ++g_tstats.transport_errors;
      return -4;
    }
    if (terr && http->free_buf) http->free_buf(http->ctx, terr);
    return 0;
  };
  if (int rc = send()) return rc;
  // Follows up to eight redirects, so at most nine requests. A missing, overlong, unresolvable or
  // non-http target ends the loop, and the redirect status is then reported as an HTTP error.
  for (int hops = 0; is_redirect(status) && hops < kMaxRedirects; ++hops) {
    quorvane_buf block{reinterpret_cast<unsigned char*>(resp.hdrs), resp.hdrs_used, sizeof resp.hdrs};
    const char* loc = quorvane_hdrs_get(&block, "Location");
    if (!loc || !*loc || std::strlen(loc) > TPIPTV_URL_MAX) break;
    std::string next;
    if (!tpiptv_resolve_url(cur, loc, &next, TPIPTV_URL_MAX)) break;
    // The playlist comes over http(s) only, wherever a server points.
    if (!tpiptv_url_is_http(next.c_str())) break;
    // Reset only after next is built, because loc was read from this header block. It also keeps
    // validators of the redirect answer from being stored with the final body.
    response_free(&resp);
    cur = next;
    if (int rc = send()) return rc;
  }
  char* body = nullptr;
  uint64_t body_len = 0;
  // Without a stored entry a 304 has nothing to stand for, so it falls to the error branch.
  if (status == 304 && v) {
    if (!v->body) {
      response_free(&resp);
      put(err, cap, "HTTP %ld from %s", long(status), red);
      return -5;
    }
    body = static_cast<char*>(std::malloc(v->body_len + 1));
    if (!body) {
      response_free(&resp);
      put(err, cap, "out of memory");
      return -5;
    }
    std::memcpy(body, v->body, v->body_len + 1);
    body_len = v->body_len;
    v->tick = ++g_ttick;
    ++g_tstats.not_modified;
    response_free(&resp);
  } else {
    int code = code_of(status);
    if (code == 0 && !resp.too_large && resp.body_len > 0) {
      store_validators(url_in, &resp);
      body = resp.body;
      body_len = resp.body_len;
      // The buffer now belongs to body; clearing the pointer keeps response_free from releasing
      // it.
      resp.body = nullptr;
      response_free(&resp);
    } else {
      if (code != 0) put(err, cap, "HTTP %ld from %s", long(status), red);
      else if (resp.too_large) put(err, cap, "body exceeds 64 MiB from %s", red);
      else put(err, cap, "empty body from %s", red);
      response_free(&resp);
      return code != 0 ? code : -5;
    }
  }
  // Parsing needs no transport state, so the lock ends here. v must not be used below this point.
  tl.unlock();
  uint64_t hash = tpiptv_fnv1a(body, body_len, TPIPTV_FNV_BASIS);
  // Same length and hash as the cached body: the parsed playlist is kept and only its age is
  // renewed. This covers servers that send a full 200 for unchanged content.
  if (slot >= 0 && g_cache[slot]->body_len == body_len && g_cache[slot]->body_hash == hash) {
    std::free(body);
    ++g_cs.revalidated;
    g_cache[slot]->fetched_ms = now;
    stamp(g_cache[slot]);
    *out = g_cache[slot];
    return 0;
  }
  tpiptv_playlist* p = nullptr;
  int rc = parse_body(url_in, body, body_len, hash, &p, err, cap);
  if (rc != 0) return rc;
  ++g_cs.parses;
  p->fetched_ms = now;
  stamp(p);
  if (slot < 0) {
    for (int i = 0; i < kSlots; ++i)
      if (!g_cache[i]) {
        slot = i;
        break;
      }
    // No free slot: the playlist with the smallest last_use makes way.
    if (slot < 0) {
      slot = 0;
      for (int i = 1; i < kSlots; ++i)
        if (g_cache[i]->last_use < g_cache[slot]->last_use) slot = i;
      ++g_cs.evictions;
    }
  }
  playlist_free(g_cache[slot]);
  g_cache[slot] = p;
  *out = p;
  return 0;
}

}  // namespace

// Entry point for the handlers. Clears *out and err first, so a failure leaves a null playlist and
// a terminated message.
int ensure(const quorvane_io* io, const char* url, int force, tpiptv_playlist** out, char* err, size_t cap) {
  *out = nullptr;
  if (err && cap) err[0] = 0;
  int rc = ensure_inner(io, url, force, out, err, cap);
  // A failed refresh leaves no stale copy behind.
  if (rc != 0 && url) drop_slot(url);
  return rc;
}
