// The "IPTV" handler record and the library's exported functions.
#include <strings.h>
#include <sys/random.h>

#include <cctype>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "quorvane_http_helpers.h"
#include "tpiptv.h"
#include "tpjson.h"
#include "tprch.h"

#ifndef TPIPTV_DEFAULT_URL
// Implements the "IPTV" source: checks settings, lists groups and channels, and answers stream
// URLs, each as JSON in the caller's buffer. An exported call picks a transport with own_io() and
// passes it to the handler record. The handler takes g_lock, reads the settings, gets the playlist
// through ensure(), and ends in emit() for a result or fail() for an error. Both leave their text
// in shared g_err and g_result, readable until a later call replaces it. The transport is picked
// before g_lock is taken, so the I/O locks are not nested inside it.
#define TPIPTV_DEFAULT_URL "https://iptv-org.github.io/iptv/index.m3u"
#endif

// Serialises the handlers and guards the playlist cache, its counters, g_err, g_result and the
// stats buffer. A handler keeps it during a download, so other calls wait for that long.
std::mutex g_lock;

namespace {

char g_err[512];
std::string g_result;

std::mutex g_io_lock;
// Guards the calls that create a transport and those that read the fake's counters. Where both are
// needed, g_io_lock comes first.
std::mutex g_tl;
quorvane_io g_io_copy;
const quorvane_io* g_io = nullptr;
char g_stats_json[768];

// Records an error and returns code unchanged, so handlers can write "return fail(...)". The
// caller must hold g_lock. If the JSON does not fit, out becomes an empty string and the code
// stays the same.
int fail(int code, char* out, int32_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
  // The cut at the buffer's end may split a multi-byte character, which has to be repaired before
  // the text goes into JSON.
  tpiptv_repair_utf8_inplace(g_err, '?');
  ++g_cs.errors;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("error", g_err).end_object();
  g_result = w.ok() ? w.str() : std::string();
  if (out && cap > 0) {
    if (g_result.size() + 1 <= size_t(cap)) std::memcpy(out, g_result.c_str(), g_result.size() + 1);
    else out[0] = 0;
  }
  return code;
}

// Delivers a finished result. The text is moved to g_result before the size check, so after -9 the
// full answer can still be read through tpiptv_result_json().
int emit(tpjson::Writer& w, char* out, int32_t cap) {
  if (!w.ok()) {
    std::snprintf(g_err, sizeof g_err, "out of memory");
    g_result.clear();
    return -5;
  }
  g_result = w.take();
  // Counts the NUL: a 100-character result needs a cap of 101. A null out also ends in -9.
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

struct Settings {
  std::string url;
  bool defaulted = false;
};

// Fills s with a checked URL or returns the code from fail(). doc outlives the call because
// validation later copies the settings from it.
int read_settings(const char* json, tpjson::Document* doc, Settings* s, char* out, int32_t cap) {
  if (!json) return fail(-8, out, cap, "settings_json is NULL");
  if (!doc->parse(json, std::strlen(json), tpjson::MODE_STRICT) || !doc->root().is_obj())
    return fail(-8, out, cap, "settings_json is not a JSON object");
  tpjson::Value u = doc->root().get("URL");
  // Missing, null and empty all select the default URL; defaulted records this so that validation
  // can write it into the result.
  if (!u || u.is_null() || (u.is_str() && u.get_str().empty())) {
    s->url = TPIPTV_DEFAULT_URL;
    s->defaulted = true;
  } else if (!u.is_str()) {
    return fail(-8, out, cap, "URL is not a string");
  } else {
    s->url = std::string(u.get_str());
  }
  // Prepared before the checks, since their messages may show only the redacted form.
  char red[512];
  tpiptv_redact_url(s->url.c_str(), red, sizeof red);
  if (s->url.size() > TPIPTV_URL_MAX) return fail(-8, out, cap, "URL is longer than 2047 characters: %s", red);
  // The URL is passed on as a C string, so an embedded NUL would silently cut it short.
  if (s->url.find('\0') != std::string::npos || !tpiptv_url_is_http(s->url.c_str()))
    return fail(-8, out, cap, "URL is not an absolute http(s) URL: %s", red);
  return 0;
}

bool io_ok(const quorvane_io* io) { return io && io->http_get; }

// Fills 16 bytes from the system, or from a mixed seed if the system gives fewer. ctr has no lock
// of its own; it relies on g_lock, held during validation.
void random_bytes(unsigned char b[16]) {
  static uint64_t ctr = 0;
  if (getrandom(b, 16, 0) == 16) return;
  // The counter makes two calls within the same millisecond start from different seeds.
  uint64_t seed = uint64_t(tpiptv_now_ms()) ^ uint64_t(reinterpret_cast<uintptr_t>(b)) ^
                  (0x9e3779b97f4a7c15ull * ++ctr);
  for (int i = 0; i < 16; ++i) {
    seed += 0x9e3779b97f4a7c15ull;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    b[i] = static_cast<unsigned char>(z);
  }
}

// Builds a random version 4 UUID in its 36-character text form, plus the NUL.
std::string mint_id() {
  unsigned char b[16];
  random_bytes(b);
  // Sets the version digit and keeps the low four bits: 0xA7 becomes 0x47. The next line sets the
  // variant bits in the same way, so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char t[37];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return t;
}

// A listing name: no '/' and no control bytes.
std::string seg_str(const char* s) {
  std::string o;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    // A slash in a name would read as a path separator, so another character takes its place.
    if (c == '/') o += "\xE2\x88\x95";
    else if ((c >= 0x01 && c <= 0x20) || c == 0x7F) o += ' ';
    else o += char(c);
  }
  return o;
}

// Bridges the two error styles: the message ensure() leaves in a local buffer goes through fail().
// It is passed as an argument, not as the format, because it may contain percent signs.
int do_ensure(const quorvane_io* io, const Settings& s, int force, tpiptv_playlist** p, char* out, int32_t cap) {
  char err[400];
  int rc = ensure(io, s.url.c_str(), force, p, err, sizeof err);
  if (rc != 0) return fail(rc, out, cap, "%s", err);
  return 0;
}

// Checks the settings by really loading the playlist, then returns them completed. Settings are
// read before the transport is checked, so bad input is reported even with no backend.
int h_validate(const quorvane_io* io, const char* settings, char* out, int cap) {
  std::lock_guard<std::mutex> l(g_lock);
  tpjson::Document doc;
  Settings s;
  if (int rc = read_settings(settings, &doc, &s, out, cap)) return rc;
  if (!io_ok(io)) return fail(-8, out, cap, "no quorvane_io backend");
  tpiptv_playlist* p = nullptr;
  // force is 1, so a fresh cached copy does not count as proof that the source works now.
  if (int rc = do_ensure(io, s, 1, &p, out, cap)) return rc;
  if (p->channels.empty())
    return fail(-5, out, cap, "playlist has no playable entries (%d skipped)", int(p->skipped));
  tpjson::Value id = doc.root().get("ID");
  // An existing ID is kept, even one that is not a string; only a missing, null or empty one is
  // replaced.
  bool mint = !id || id.is_null() || (id.is_str() && id.get_str().empty());
  tpjson::MValue m = tpjson::MValue::from(doc.root());
  // Erase, then append, leaves a single RuntimeType whatever the caller sent.
  m.erase("RuntimeType");
  m.obj.emplace_back("RuntimeType", tpjson::MValue::string("IPTV"));
  if (s.defaulted) {
    m.erase("URL");
    m.obj.emplace_back("URL", tpjson::MValue::string(s.url));
  }
  if (mint) {
    m.erase("ID");
    m.obj.emplace_back("ID", tpjson::MValue::string(mint_id()));
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  tpjson::write(w, m);
  return emit(w, out, cap);
}

// Writes one channel. The id is the 64-bit number as 16 hex digits with leading zeros, the form
// h_stream_url accepts back.
void channel_item(tpjson::Writer& w, const tpiptv_playlist* p, int32_t c) {
  const tpiptv_channel& ch = p->channels[size_t(c)];
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", (unsigned long long)ch.id);
  std::string group = ch.group >= 0 ? p->str(p->groups[size_t(ch.group)].name) : "";
  // Group "News" and id 255 give "/News/00000000000000ff"; without a group the path is just the
  // slash and the id.
  std::string path = ch.group >= 0 ? "/" + group + "/" + id : std::string("/") + id;
  w.begin_object()
      .member("id", id)
      .member("name", seg_str(p->str(ch.name)))
      .member("path", path)
      .member("folder", false)
      .member("is_folder", false)
      .member("size", -1)
      .member("group", group)
      .member("tvg_id", p->str(ch.tvg_id))
      .member("tvg_name", p->str(ch.tvg_name))
      .member("tvg_logo", p->str(ch.tvg_logo))
      .member("stream_url", p->str(ch.location))
      .end_object();
}

// Lists the root or one group. Null, empty, "/" and "root" all mean the root; any other path must
// name a group.
int h_list(const quorvane_io* io, const char* settings, const char* path, char* out, int cap) {
  std::lock_guard<std::mutex> l(g_lock);
  tpjson::Document doc;
  Settings s;
  if (int rc = read_settings(settings, &doc, &s, out, cap)) return rc;
  if (!io_ok(io)) return fail(-8, out, cap, "no quorvane_io backend");
  tpiptv_playlist* p = nullptr;
  if (int rc = do_ensure(io, s, 0, &p, out, cap)) return rc;
  bool root = !path || !*path || std::strcmp(path, "/") == 0 || std::strcmp(path, "root") == 0;
  int32_t g = -1;
  if (!root) {
    // A flat playlist has no folders, so a non-root path ends as not found. Otherwise "/News" is
    // tried as "News" first and then as given, which also accepts a path without the slash.
    if (!p->flat) {
      if (path[0] == '/') g = group_find(p, path + 1);
      if (g < 0) g = group_find(p, path);
    }
    if (g < 0) return fail(-2, out, cap, "folder not found");
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_array();
  if (root && !p->flat) {
    for (const auto& grp : p->groups) {
      std::string name = p->str(grp.name);
      // id and path carry the raw group name so they can be passed back and matched; only the
      // shown name is cleaned.
      w.begin_object()
          .member("id", "/" + name)
          .member("name", seg_str(name.c_str()))
          .member("path", "/" + name)
          .member("folder", true)
          .member("is_folder", true)
          .member("size", -1)
          .member("count", int64_t(grp.members.size()))
          .end_object();
    }
  } else {
    // At the root this is reached only for a flat playlist, so g is still -1 and must not be used
    // as an index.
    const tpiptv_group& grp = root ? p->ungrouped : p->groups[size_t(g)];
    for (int32_t c : grp.members) channel_item(w, p, c);
  }
  w.end_array();
  return emit(w, out, cap);
}

int stream_answer(const char* url, const char* ua, const char* ref, char* out, int32_t cap) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("url", url).key("headers").begin_object();
  if (ua && *ua) w.member("User-Agent", ua);
  if (ref && *ref) w.member("Referer", ref);
  w.end_object().end_object();
  return emit(w, out, cap);
}

// Finds a stream in one of two ways. A string id is looked up in the playlist and may cause a
// fetch; without one, the entry's own URL is checked and returned, using neither settings nor
// transport.
int h_stream_url(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap) {
  std::lock_guard<std::mutex> l(g_lock);
  tpjson::Document e;
  if (!entry || !e.parse(entry, std::strlen(entry), tpjson::MODE_STRICT) || !e.root().is_obj())
    return fail(-8, out, cap, "entry_json is not a JSON object");
  tpjson::Value id = e.root().get("id");
  if (id.is_str()) {
    std::string_view t = id.get_str();
    uint64_t want = 0;
    // Needs exactly 16 hex digits of either case: "00000000000000ff" gives 255. A bad id fails
    // here and does not fall back to stream_url.
    bool hex = t.size() == 16;
    for (char c : t) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) hex = false;
      want = want << 4 | uint64_t(d & 15);
    }
    if (!hex) return fail(-2, out, cap, "entry id not found");
    tpjson::Document doc;
    Settings s;
    if (int rc = read_settings(settings, &doc, &s, out, cap)) return rc;
    if (!io_ok(io)) return fail(-8, out, cap, "no quorvane_io backend");
    tpiptv_playlist* p = nullptr;
    if (int rc = do_ensure(io, s, 0, &p, out, cap)) return rc;
    for (const auto& ch : p->channels)
      if (ch.id == want) return stream_answer(p->str(ch.location), p->str(ch.user_agent), p->str(ch.referrer), out, cap);
    return fail(-2, out, cap, "entry id not found");
  }
  std::string cand;
  bool have = false;
  tpjson::Value su = e.root().get("stream_url");
  if (su.is_str()) {
    cand = std::string(su.get_str());
    have = true;
  } else {
    // Used only when stream_url is not a string: takes the first "url" member that is a string,
    // passing over others with that key.
    for (tpjson::Member m : e.root().members())
      if (m.key == "url" && m.value.is_str()) {
        cand = std::string(m.value.get_str());
        have = true;
        break;
      }
  }
  // Only the network schemes the engine opens, as in the channel table.
  if (have && cand.find('\0') == std::string::npos && tpiptv_media_scheme_ok(cand.c_str()))
    return stream_answer(cand.c_str(), nullptr, nullptr, out, cap);
  return fail(-8, out, cap, "entry_json has neither id nor an absolute stream_url");
}

// Part of the handler record but not supported here; it answers -6 without reading its arguments.
int h_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
  std::lock_guard<std::mutex> l(g_lock);
  return fail(-6, out, cap, "IPTV sources do not download");
}

const tprch_handler g_handler = {"IPTV", 0x23u, h_validate, h_list, h_stream_url, h_download};

// Prefers the transport set by the host or the fake, then tries curl, then WinHTTP. Null is a
// valid outcome that the handlers report as a missing backend.
const quorvane_io* own_io() {
  std::lock_guard<std::mutex> l(g_io_lock);
  if (g_io) return g_io;
  std::lock_guard<std::mutex> t(g_tl);
  quorvane_http* h = quorvane_http_curl();
  if (!h) h = quorvane_http_winhttp();
  return h ? quorvane_io_over_http(h, nullptr) : nullptr;
}

int64_t fake_total_calls() {
  std::lock_guard<std::mutex> t(g_tl);
  return quorvane_fake_calls_method(nullptr);
}

}  // namespace

// Accepts http or https in any letter case, followed by "://", and leaves the rest to the general
// absolute URI check. Redirect targets pass through it too.
extern "C" int tpiptv_url_is_http(const char* t) {
  if (!t) return 0;
  size_t i = 0;
  if (!((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return 0;
  while (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.') ++i;
  // Only lengths 4 and 5 can match, so the comparisons below cover the whole scheme and not a
  // prefix of a longer one.
  if (i != 4 && i != 5) return 0;
  if (!((i == 4 && strncasecmp(t, "http", 4) == 0) || (i == 5 && strncasecmp(t, "https", 5) == 0))) return 0;
  if (std::strncmp(t + i, "://", 3) != 0) return 0;
  return tpiptv_uri_is_absolute(t);
}

extern "C" {

const tprch_handler* tprch_get(void) { return &g_handler; }
const char* tpiptv_version(void) { return "1.1.0"; }
const char* tpiptv_runtime_type(void) { return g_handler.runtime_type; }
uint32_t tpiptv_caps(void) { return g_handler.caps; }
const char* tpiptv_last_error(void) { return g_err; }
const char* tpiptv_result_json(void) { return g_result.c_str(); }

// Keeps a shallow copy, so the caller's struct may go away, but what its pointers refer to must
// stay alive. Null returns to the built-in choice and also ends use of the fake.
int tpiptv_set_io(const quorvane_io* io) {
  std::lock_guard<std::mutex> l(g_io_lock);
  if (!io) {
    g_io = nullptr;
  } else {
    g_io_copy = *io;
    g_io = &g_io_copy;
  }
  return 0;
}

int tpiptv_validate(const char* settings, char* out, int32_t cap) { return g_handler.validate(own_io(), settings, out, cap); }
int tpiptv_list(const char* settings, const char* path, char* out, int32_t cap) {
  return g_handler.list(own_io(), settings, path, out, cap);
}
int tpiptv_stream_url(const char* settings, const char* entry, char* out, int32_t cap) {
  return g_handler.stream_url(own_io(), settings, entry, out, cap);
}
int tpiptv_download(const char* settings, const char* entry, char* out, int32_t cap) {
  return g_handler.download(own_io(), settings, entry, out, cap);
}

// Copies each group of counters under its own lock, one after another, so the figures may come
// from slightly different moments. The returned buffer is rewritten by the next call.
const char* tpiptv_stats_json(void) {
  tpiptv_cache_stats cs;
  int entries;
  int32_t max_age;
  {
    std::lock_guard<std::mutex> l(g_lock);
    cs = g_cs;
    entries = tpiptv_cache_entries();
    max_age = g_max_age_s;
  }
  tpiptv_transport_stats ts;
  {
    std::lock_guard<std::mutex> l(g_tlock);
    ts = g_tstats;
  }
  int32_t calls = int32_t(fake_total_calls());
  // Taken again because g_stats_json is shared as well; the earlier lock was released so that it
  // is not held while the others are taken.
  std::lock_guard<std::mutex> l(g_lock);
  std::snprintf(g_stats_json, sizeof g_stats_json,
                "{\"cache\":{\"hits\":%lu,\"misses\":%lu,\"revalidated\":%lu,\"parses\":%lu,\"evictions\":%lu,"
                "\"errors\":%lu,\"entries\":%lu,\"vlcopt_mismatch\":%lu,\"max_age_s\":%d},\"http\":{\"requests\":%lu,"
                "\"not_modified\":%lu,\"validators_stored\":%lu,\"transport_errors\":%lu},\"fake\":{\"calls\":%lu}}",
                (unsigned long)cs.hits, (unsigned long)cs.misses, (unsigned long)cs.revalidated,
                (unsigned long)cs.parses, (unsigned long)cs.evictions, (unsigned long)cs.errors,
                (unsigned long)entries, (unsigned long)cs.vlcopt_mismatch, int(max_age), (unsigned long)ts.requests,
                (unsigned long)ts.not_modified, (unsigned long)ts.validators_stored,
                (unsigned long)ts.transport_errors, (unsigned long)(uint32_t)calls);
  return g_stats_json;
}

// Routes later calls to the fake transport until tpiptv_set_io() replaces it.
int tpiptv_use_fake(void) {
  std::lock_guard<std::mutex> l(g_io_lock);
  std::lock_guard<std::mutex> t(g_tl);
  g_io = quorvane_io_over_http(quorvane_http_fake(), nullptr);
  return 0;
}

void tpiptv_fake_reset(void) { quorvane_fake_reset(); }

// Registers a canned GET answer without extra headers. The length comes from strlen, so the body
// ends at its first NUL.
int tpiptv_fake_set(const char* url, int32_t status, const char* body) {
  if (!url || !body) return -8;
  return quorvane_fake_set("GET", url, status, nullptr, body, std::strlen(body)) == 0 ? 0 : -5;
}

int tpiptv_fake_fail(const char* url, const char* message) {
  if (!url) return -8;
  return quorvane_fake_fail("GET", url, message) == 0 ? 0 : -5;
}

// Counts GET calls for one URL, or all recorded calls when url is null.
int32_t tpiptv_fake_calls(const char* url) {
  std::lock_guard<std::mutex> t(g_tl);
  return int32_t(url ? quorvane_fake_calls("GET", url) : quorvane_fake_calls_method(nullptr));
}

}  // extern "C"
