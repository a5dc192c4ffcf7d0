// Exported functions over the stream session, the source handler (a fresh session per
// call) and the folder backend (its own session from open to close).
#include "tpsftpc.h"

#include "sftpc_internal.h"

#include <source_ids.h>
#include <tpssh/crypto.h>
#include <tpssh/plat.h>
#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace sftpc;

namespace {

// The process-wide sessions live on the heap and are never destroyed: a static destructor
// runs after the crypto library has cleaned up, so it must not say goodbye over the wire.
Session* const g_stream = new Session;
Session& stream() { return *g_stream; }

using Lock = std::lock_guard<std::recursive_mutex>;

thread_local std::string t_text;  // returned texts, valid until the next call of the kind
thread_local std::string t_item;
thread_local std::string t_list;

// ---- handler ----

int to_handler(int c) {
  // The index is the negated session code: -3 reads m[3] and becomes -1, -5 reads m[5] and becomes
  // -2. A positive code or one below -13 has no slot and becomes -8.
  static const int m[] = {0, -4, -4, -1, -5, -2, -1, -8, -8, -5, -6, -8, -8, -5};
  return c <= 0 && c >= -13 ? m[-c] : -8;
}

int to_accessor(int c) {
  // Indexed like the table in to_handler, but with the backend's positive codes: -7 reads m[7] and
  // becomes 2. Codes outside the table become 5.
  static const int m[] = {0, 5, 5, 4, 5, 3, 4, 2, 9, 9, 6, 5, 5, 10};
  return c <= 0 && c >= -13 ? m[-c] : 5;
}

// All or nothing: the text and its ending zero must both fit, so four characters need a cap of 5.
// Otherwise out is left untouched and the result is -9.
int put_out(const std::string& text, char* out, int cap) {
  if (!out || cap <= 0 || text.size() + 1 > size_t(cap)) return -9;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// Returns the given code whether or not the error object fits into out, so a caller can fail in
// one return statement. When it does not fit, out keeps what it held.
int put_err(int code, const char* msg, char* out, int cap) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("error", msg ? msg : "error").end_object();
  if (w.ok() && out && cap > 0 && w.str().size() + 1 <= size_t(cap))
    std::memcpy(out, w.str().c_str(), w.str().size() + 1);
  return code;
}

// "sftp://host[:port]/path"; the port only when it is neither 0 nor 22.
std::string locator_of(const std::string& host, int port, const std::string& path) {
  // Stays empty for the default port, so the append below adds nothing; port 2222 gives ":2222".
  char p[16] = "";
  if (port != 0 && port != 22) std::snprintf(p, sizeof p, ":%d", port);
  std::string l;
  // The 16 covers the scheme's 7 characters and a suffix such as ":65535", 6 more, so the appends
  // need no second allocation.
  l.reserve(16 + host.size() + path.size());
  l.append("sftp://").append(host).append(p).append(path);
  return l;
}

// Values parsed from the settings JSON. Empty text means the key was missing or not a string, port
// 0 asks for the default, and timeout 0 means that no usable one was given.
struct Settings {
  std::string host, user, password, pin, key, path, id;
  int port = 0, timeout = 0;
  ~Settings() {
    // Wiped here because the strings release their memory without clearing it.
    tp_wipe(password.data(), password.size());
    tp_wipe(key.data(), key.size());
  }
};

// Takes a number or a string of digits. Integers outside 0 to 1000000 become -1, which connect
// refuses. A string counts up to its first other character, so "22x" is 22 and "abc" is 0, the
// default. String timeouts are read here too.
int read_port(tpjson::Value v) {
  int64_t iv = 0;
  if (v.is_int() && v.get_int64(&iv)) return iv < 0 || iv > 1000000 ? -1 : int(iv);
  if (v.is_str()) {
    std::string t(v.get_str());
    long n = 0;
    // The limit is tested before each digit is added, so the largest possible result is 1000000 *
    // 10 + 9 = 10000009. That still fits an int, and connect refuses it as a port.
    for (size_t i = 0; i < t.size() && t[i] >= '0' && t[i] <= '9' && n <= 1000000; ++i) n = n * 10 + (t[i] - '0');
    return int(n);
  }
  return 0;
}

// Reads the settings; nullptr, or the refusal text.
const char* read_settings(const char* json, Settings* s, size_t host_limit, bool refuse_long) {
  if (!json) return "settings: NULL";
  tpjson::Document d;
  if (!d.parse(json, std::strlen(json))) return "settings: not JSON";
  tpjson::Value o = d.root();
  if (!o.is_obj()) return "settings: not an object";
  tpjson::Value h = o.get("HostName");
  if (!h.is_str() || h.get_str().empty()) return "settings: HostName is required";
  // The handler asks for a refusal of long names; the backend does not, and its host is cut to
  // host_limit by the next line.
  if (refuse_long && h.get_str().size() >= 1024) return "settings: HostName too long";
  s->host = std::string(h.get_str().substr(0, host_limit));
  // A missing key and one of another type both give empty text; longer text is cut to lim bytes.
  auto text = [&](const char* k, size_t lim) {
    tpjson::Value v = o.get(k);
    return v.is_str() ? std::string(v.get_str().substr(0, lim)) : std::string();
  };
  s->user = text("UserName", 128);
  s->password = text("Password", 256);
  s->pin = text("HostFingerprint", 79);
  s->key = text("PrivateKey", 16383);
  s->path = text("Path", 1023);
  s->id = text("ID", 4096);
  s->port = read_port(o.get("ServerPort"));
  int64_t t = 0;
  tpjson::Value tv = o.get("TimeoutMs");
  // Only values above 0 and below one hour count. Any other integer leaves the timeout at 0, and
  // the caller's default applies.
  if (tv.is_int() && tv.get_int64(&t) && t > 0 && t < 3600000) s->timeout = int(t);
  else if (tv.is_str()) s->timeout = read_port(tv);
  return nullptr;
}

// An empty pin or key is passed as null, which connect stores as empty text again. The caller must
// hold the session's lock.
int connect_with(Session* ss, const Settings& st, int timeout) {
  return ss->connect(st.host.c_str(), st.port, st.user.c_str(), st.password.c_str(),
                     st.pin.empty() ? nullptr : st.pin.c_str(), st.key.empty() ? nullptr : st.key.c_str(),
                     timeout);
}

// One handler call's session: connected by setup, ended with the scope.
struct Call {
  Session s;
  Settings st;
  // Takes the lock itself, so a handler must have let go of its own by now or hold it on the same
  // thread. The session's destructor runs afterwards and frees the SSH object.
  ~Call() {
    Lock g(s.mu);
    s.teardown();
  }
};

// A nonzero result means that the error object has already been offered to out, so the handler
// functions pass the code straight up. On 0 the session in c is connected, and the lock taken here
// has been released.
int h_setup(Call* c, const char* settings, char* out, int cap, bool validating) {
  if (const char* why = read_settings(settings, &c->st, 1023, true)) return put_err(-8, why, out, cap);
  Lock g(c->s.mu);
  // Only validate may connect without a pin. For list and stream a real server without one ends in
  // a host key error.
  c->s.allow_unpinned = validating;
  int rc = connect_with(&c->s, c->st, c->st.timeout > 0 ? c->st.timeout : 15000);
  if (rc < 0) return put_err(to_handler(rc), c->s.err, out, cap);
  return 0;
}

// Proves the settings by connecting and listing "/", then answers with the values the caller
// should add to them. An ID is minted only if the settings had none, and the fingerprint is
// reported only if none was pinned.
int h_validate(const quorvane_io*, const char* settings, char* out, int cap) {
  Call c;
  if (int rc = h_setup(&c, settings, out, cap, true)) return rc;
  // Declared after c and therefore released first, before the destructor of c destroys the mutex
  // this lock refers to.
  Lock g(c.s.mu);
  int n = c.s.list("/");
  if (n < 0) return put_err(to_handler(n), c.s.err, out, cap);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("RuntimeType", "SFTP");
  if (c.st.id.empty()) {
    char id[TP_SOURCE_ID_LEN + 1];
    tp_source_id_mint(id);
    w.member("ID", id);
  }
  if (c.st.pin.empty() && !c.s.fingerprint.empty()) w.member("HostFingerprint", c.s.fingerprint);
  w.end_object();
  if (!w.ok()) return put_err(-5, "cannot write the answer", out, cap);
  return put_out(w.str(), out, cap);
}

int h_list(const quorvane_io*, const char* settings, const char* folder, char* out, int cap) {
  Call c;
  if (int rc = h_setup(&c, settings, out, cap, false)) return rc;
  std::string root = c.st.path.empty() ? "/" : c.st.path;
  std::string f;
  // No folder, an empty one or "/" means the configured root, and a leading slash makes the folder
  // absolute. Anything else is joined with exactly one slash between: "tv" under "/media" or
  // "/media/" gives "/media/tv". The root is never empty here, so back() is valid.
  if (!folder || !*folder || !std::strcmp(folder, "/")) f = root;
  else if (folder[0] == '/') f = folder;
  else f = root + (root.back() == '/' ? "" : "/") + folder;
  // Tested after the join, because a folder that fits alone may be too long behind the root.
  if (f.size() > kMaxPath) return put_err(-8, "path too long", out, cap);
  Lock g(c.s.mu);
  int n = c.s.list(f.c_str());
  if (n < 0) return put_err(to_handler(n), c.s.err, out, cap);
  return put_out(c.s.listing, out, cap);
}

int h_stream(const quorvane_io*, const char* settings, const char* entry, char* out, int cap) {
  // The entry is checked in full before the Call exists, so a bad entry or a folder costs no
  // connection.
  if (!settings || !entry) return put_err(-8, "no entry", out, cap);
  tpjson::Document d;
  if (!d.parse(entry, std::strlen(entry)) || !d.root().is_obj() || !d.root().get("path").is_str() ||
      d.root().get("path").get_str().empty())
    return put_err(-8, "entry has no path", out, cap);
  std::string path(d.root().get("path").get_str());
  if (path.size() > kMaxPath) return put_err(-8, "path too long", out, cap);
  if (d.root().get("folder").is_true())
    return put_err(-2, "entry is a folder: a folder has no stream URL", out, cap);
  Call c;
  if (int rc = h_setup(&c, settings, out, cap, false)) return rc;
  Lock g(c.s.mu);
  // Opening the file makes the session ask for its attributes first, which is where the size comes
  // from. A missing file or a folder therefore fails here.
  int h = c.s.open(path.c_str());
  if (h < 0) return put_err(to_handler(h), c.s.err, out, cap);
  // Handles count from 1, so handle h lives in slot h - 1. The size must be copied before close,
  // which resets that slot.
  int64_t size = c.s.handles[h - 1].size;
  c.s.close(h);
  if (size < 0) return put_err(-2, "the server gave no size for this file", out, cap);
  std::string host = c.st.host.substr(0, 255);
  // The URL holds host, port and path; user and password are left out.
  std::string url = locator_of(host, c.st.port, path);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("url", url).member("size", size).end_object();
  if (!w.ok()) return put_err(-5, "cannot write the answer", out, cap);
  return put_out(w.str(), out, cap);
}

int h_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
  return put_err(-6, "SFTP has no download capability (the legacy DownloadAsync returned null)", out, cap);
}

const tprch_handler g_handler = {"SFTP", 0x23, h_validate, h_list, h_stream, h_download};

// ---- folder backend ----

struct Entry {
  // One listed item. A size or mtime of -1 means that the listing had none, and b_list then leaves
  // the matching field bit unset.
  std::string name, path;
  bool folder = false;
  int64_t size = -1, mtime = -1;
};

// State of the single folder backend, guarded by mu. A session exists only after a successful
// b_open and until b_close or the next b_open. The configuration and host outlive the session, so
// b_locator can answer without one. Where both locks are needed, mu is taken before the session's
// own.
struct Backend {
  std::mutex mu;
  std::unique_ptr<Session> s;
  std::string config, host;
  int port = 22;
  bool has_config = false;
  std::string cached_path;
  bool cached = false;
  std::vector<Entry> items;
  // Owns the strings that the items of the last page point to. They stay valid until a later
  // b_list refills it.
  std::vector<Entry> page_store;
  char cursor[32] = {};
  // Owns the strings that b_stat hands out through item->path and item->name, until a later b_stat
  // replaces them.
  std::string stat_path, stat_name;
};
// Allocated once and never freed, so the exit code below can use it whatever the order of the
// static destructors.
Backend& g_b = *new Backend;

// At exit (or unload) a session only drops its socket. One that holds no keys any more is
// freed; one that does stays allocated, since freeing its keys would call the crypto library.
void end_quietly(Session* s) {
  if (!s) return;
  std::unique_lock<std::recursive_mutex> l(s->mu, std::try_to_lock);
  if (!l.owns_lock()) return;  // another thread is inside a call: leave it all alone
  if (s->ssh && tpsshc_abandon(s->ssh)) return;
  // The mutex is a member of the session and must not be held when the session is destroyed.
  l.unlock();
  delete s;
}

struct QuietExit {
  ~QuietExit() {
    // If another thread is inside a backend call, its session is left alone, but the stream
    // session still gets its turn. release() hands over the pointer, so nothing else can free it a
    // second time.
    std::unique_lock<std::mutex> l(g_b.mu, std::try_to_lock);
    if (l.owns_lock()) end_quietly(g_b.s.release());
    end_quietly(g_stream);
  }
} g_quiet_exit;

// Ends the previous session and drops the cached listing before looking at the new configuration,
// so a failed open leaves no old session behind. A missing, empty, oversized or refused
// configuration gives 8; connection errors go through to_accessor.
int b_open(void*, const char* config) {
  std::lock_guard<std::mutex> g(g_b.mu);
  if (g_b.s) {
    // Held only in this inner scope: reset() below destroys the session together with its mutex.
    Lock l(g_b.s->mu);
    g_b.s->teardown();
  }
  g_b.s.reset();
  g_b.cached = false;
  g_b.items.clear();
  if (!config || !*config || std::strlen(config) >= 8192) return 8;
  Settings st;
  if (read_settings(config, &st, 255, false)) return 8;
  // The raw text is kept because b_locator reads its Path again. It is stored before the
  // connection attempt, so locators work even when the server cannot be reached.
  g_b.config = config;
  g_b.host = st.host;
  g_b.port = st.port == 0 ? 22 : st.port;
  g_b.has_config = true;
  auto s = std::make_unique<Session>();
  // The lock is declared after s, so on a failed connect it is released before s is destroyed. On
  // success the move changes only the owner; the session and its mutex stay at the same address.
  Lock l(s->mu);
  int rc = connect_with(s.get(), st, 15000);
  if (rc < 0) return to_accessor(rc);
  g_b.s = std::move(s);
  return 0;
}

// Serves a folder in pages. A call without a cursor lists the folder on the server and caches the
// items; calls with a cursor continue from that cache, unless the path differs or nothing is
// cached, in which case the folder is listed again.
int b_list(void*, const char* path, tpffa_page* page) {
  if (!page || !page->items || page->cap == 0) return 9;
  std::lock_guard<std::mutex> g(g_b.mu);
  if (!g_b.s) return 2;
  Session& s = *g_b.s;
  Lock l(s.mu);
  std::string p = path && *path ? path : "/";
  size_t start = 0;
  bool first = !page->cursor || !*page->cursor;
  if (!first) {
    char* end = nullptr;
    unsigned long v = std::strtoul(page->cursor, &end, 10);
    // strtoul accepts leading spaces and a sign, hence the test of the first character. "-1", " 5"
    // and "12x" all return 9.
    if (!end || *end || page->cursor[0] < '0' || page->cursor[0] > '9') return 9;
    start = v;
  }
  if (first || !g_b.cached || g_b.cached_path != p) {
    // Marked invalid before the request, so a listing that fails halfway is not taken for a
    // complete one by the next page.
    g_b.cached = false;
    g_b.items.clear();
    int n = s.list(p.c_str());
    if (n < 0) return to_accessor(n);
    tpjson::Document d;
    if (!d.parse(s.listing) || !d.root().get("items").is_arr()) return 5;
    try {
      for (tpjson::Value e : d.root().get("items").elements()) {
        Entry it;
        // A malformed element keeps its place in items with an empty path, and the page loop
        // passes over it.
        if (!e.is_obj() || !e.get("name").is_str() || !e.get("path").is_str()) {
          it.name.clear();
          it.path.clear();
        } else {
          it.name = std::string(e.get("name").get_str());
          it.path = std::string(e.get("path").get_str());
        }
        it.folder = e.get("folder").is_true();
        int64_t v = 0;
        if (e.get("size").is_int() && e.get("size").get_int64(&v)) it.size = v;
        if (e.get("mtime_ms").is_int() && e.get("mtime_ms").get_int64(&v)) it.mtime = v;
        g_b.items.push_back(std::move(it));
      }
    } catch (...) {
      // An exception while the items are built, such as a failed allocation, becomes a return code
      // here and does not cross into the caller.
      return 10;
    }
    g_b.cached = true;
    g_b.cached_path = p;
  }
  size_t end_index = g_b.items.size();
  size_t filled = 0, j = start;
  // Sized for the whole page before any pointer is taken. Growing it inside the loop would move
  // the strings and leave earlier items pointing at freed memory. The pointers of the previous
  // page end here.
  g_b.page_store.assign(std::min<size_t>(256, page->cap), Entry());
  for (; j < end_index && filled < 256 && filled < page->cap; ++j) {
    if (page->cancel && *page->cancel) return 7;
    const Entry& e = g_b.items[j];
    if (e.path.empty()) continue;
    g_b.page_store[filled] = e;
    Entry& st = g_b.page_store[filled];
    tpffa_item* it = &page->items[filled];
    it->name = st.name.data();
    it->path = st.path.data();
    it->is_folder = st.folder ? 1 : 0;
    it->fields = 0;
    it->size = -1;
    it->mtime_ms = -1;
    if (st.size >= 0) it->size = st.size, it->fields |= TPFFA_F_SIZE;
    if (st.mtime >= 0) it->mtime_ms = st.mtime, it->fields |= TPFFA_F_MTIME;
    ++filled;
  }
  page->count = filled;
  if (j < end_index) {
    page->more = 1;
    // The cursor is an index into items, so skipped elements count too. With 600 good items and a
    // cap of 256 or more, the pages stop at "256" and "512", and the third returns 88 items with
    // more set to 0. A cursor past the end gives an empty last page.
    std::snprintf(g_b.cursor, sizeof g_b.cursor, "%zu", j);
    page->next_cursor = g_b.cursor;
  } else {
    page->more = 0;
    g_b.cursor[0] = 0;
    page->next_cursor = g_b.cursor;
  }
  return 0;
}

int b_stat(void*, const char* path, tpffa_item* item) {
  if (!item) return 9;
  // The item gets defined values before anything can fail, so after an error the caller finds null
  // pointers and -1, not leftovers.
  item->struct_size = TPFFA_ITEM_V1_SIZE;
  item->fields = 0;
  item->name = item->path = item->title = item->id = item->locator = nullptr;
  item->is_folder = 0;
  item->year = 0;
  item->size = -1;
  item->mtime_ms = -1;
  std::lock_guard<std::mutex> g(g_b.mu);
  if (!g_b.s) return 2;
  Session& s = *g_b.s;
  Lock l(s.mu);
  char buf[4096];
  int rc = s.stat(path, buf, sizeof buf);
  if (rc < 0) {
    // Matches to_accessor except for -11, which gives 9 here and 5 there. Keep both in mind when a
    // code is added.
    switch (rc) {
      case -13: return 10;
      case -11: case -9: case -8: return 9;
      case -10: return 6;
      case -7: return 2;
      case -6: case -3: return 4;
      case -5: return 3;
      default: return 5;
    }
  }
  tpjson::Document d;
  if (!d.parse(buf, std::strlen(buf)) || !d.root().is_obj()) return 5;
  tpjson::Value o = d.root();
  // Prefers the path in the answer and falls back to the argument. The copy lives in the backend
  // because buf and d end with this call.
  g_b.stat_path = o.get("path").is_str() ? std::string(o.get("path").get_str()) : std::string(path ? path : "");
  g_b.stat_name = basename_of(g_b.stat_path).substr(0, 257);
  item->path = g_b.stat_path.data();
  item->name = g_b.stat_name.data();
  item->is_folder = o.get("folder").is_true() ? 1 : 0;
  int64_t v = 0;
  if (o.get("size").is_int() && o.get("size").get_int64(&v)) item->size = v, item->fields |= TPFFA_F_SIZE;
  if (o.get("mtime_ms").is_int() && o.get("mtime_ms").get_int64(&v))
    item->mtime_ms = v, item->fields |= TPFFA_F_MTIME;
  return 0;
}

// Needs a configuration but no session. A null or empty path stands for the configured Path, or
// "/" if there is none.
int b_locator(void*, const char* path, char* out, size_t cap) {
  if (!out || cap < 16) return 9;
  std::lock_guard<std::mutex> g(g_b.mu);
  if (!g_b.has_config) return 8;
  std::string p = path && *path ? path : "";
  if (p.empty()) {
    Settings st;
    // The result can go unchecked: b_open stored this text only after it had passed the same
    // reader with the same limits.
    read_settings(g_b.config.c_str(), &st, 255, false);
    p = st.path.empty() ? "/" : st.path;
  }
  std::string loc = locator_of(g_b.host, g_b.port, p);
  std::snprintf(out, cap, "%s", loc.c_str());
  return 0;
}

// May be called without an open session or twice in a row. The configuration stays, so b_locator
// keeps answering.
void b_close(void*) {
  std::lock_guard<std::mutex> g(g_b.mu);
  if (g_b.s) {
    Lock l(g_b.s->mu);
    g_b.s->teardown();
  }
  g_b.s.reset();
}

const tpffa_backend g_backend = {72, "sftp", 0x13, nullptr, b_open, b_list, b_stat, b_locator, b_close};

}  // namespace

namespace {
// Set by tpsftpc_cancel: the stream session's waits end at once.
int g_cancel = 0;

// The stream session's lock, with its waits watching the cancel.
struct StreamCall {
  // Declared first, so the lock is taken before the watch is set. The destructor body puts the
  // watch back before the members, and with them the lock, are released.
  Lock g;
  const int* watched;
  StreamCall() : g(stream().mu), watched(plat_watch_cancel(&g_cancel)) {}
  // Hands back what the constructor's call returned.
  ~StreamCall() { plat_watch_cancel(watched); }
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
};
}  // namespace

extern "C" {

const char* tpsftpc_version(void) { return "1.0.0"; }

// Takes no lock, because the call to be ended is holding the stream lock. The flag reaches calls
// made through StreamCall and stays set until this is called with 0.
void tpsftpc_cancel(int on) { __atomic_store_n(&g_cancel, on ? 1 : 0, __ATOMIC_RELEASE); }

int tpsftpc_use_ssh(void) {
  Lock g(stream().mu);
  // The session ends while the fake server is still there, and the mode changes last. A later
  // connect picks up the new mode.
  stream().teardown();
  fake_stop();
  set_global_mode(0);
  return 0;
}

int tpsftpc_use_fake(const char* tree) {
  Session& s = stream();
  Lock g(s.mu);
  s.reset_code();
  s.teardown();
  // A bad tree leaves the global mode as it was, though the stream session has already ended.
  if (fake_start(tree) < 0) return s.fail(E_INVALID, "fake tree JSON is invalid");
  set_global_mode(1);
  return 0;
}

int tpsftpc_fake_set_fault(const char* name, int value) { return fake_set_fault(name, value); }
int64_t tpsftpc_fake_calls(int type) { return fake_calls(type); }

int tpsftpc_connect(const char* host, int port, const char* user, const char* password, const char* pin,
                    const char* key, int timeout_ms) {
  StreamCall g;
  return stream().connect(host, port, user, password, pin, key, timeout_ms);
}
int tpsftpc_connect_json(const char* settings) {
  StreamCall g;
  return stream().connect_json(settings);
}
int tpsftpc_reconnect(void) {
  StreamCall g;
  return stream().reconnect();
}
void tpsftpc_disconnect(void) {
  StreamCall g;
  stream().teardown();
}
int tpsftpc_is_connected(void) {
  Lock g(stream().mu);
  return stream().live() ? 1 : 0;
}
const char* tpsftpc_host_fingerprint(void) {
  Lock g(stream().mu);
  // The copy belongs to the thread, so it survives the release of the lock. The fingerprint,
  // negotiated and session texts share t_text: fetching one on the same thread replaces the
  // others.
  t_text = global_mode() == 1 ? "SHA256:fake" : stream().fingerprint;
  return t_text.c_str();
}
const char* tpsftpc_negotiated(void) {
  Session& s = stream();
  Lock g(s.mu);
  s.reset_code();
  if (global_mode() == 1) t_text = "kex=fake,hostkey=fake,c2s=none,s2c=none";
  else t_text = s.ssh && tpsshc_negotiated(s.ssh) ? tpsshc_negotiated(s.ssh) : "";
  return t_text.c_str();
}
int tpsftpc_open(const char* path) {
  StreamCall g;
  return stream().open(path);
}
int64_t tpsftpc_size(int h) {
  StreamCall g;
  return stream().size(h);
}
int tpsftpc_read_at(int h, int64_t off, void* buf, int n) {
  StreamCall g;
  return stream().read_at(h, off, buf, n);
}
void tpsftpc_close(int h) {
  StreamCall g;
  stream().close(h);
}
int tpsftpc_set_pipeline(int d) {
  Lock g(stream().mu);
  return stream().set_pipeline(d);
}
int tpsftpc_pipeline_depth(void) {
  Lock g(stream().mu);
  return stream().last_batch;
}
int64_t tpsftpc_frame_count(void) {
  Lock g(stream().mu);
  return int64_t(stream().frames);
}
int64_t tpsftpc_read_file(const char* path, void* buf, int cap, char* digest, int dcap) {
  Lock g(stream().mu);
  return stream().read_file(path, buf, cap, digest, dcap);
}
int tpsftpc_is_hidden_name(const char* name) { return is_hidden_name(name) ? 1 : 0; }
int tpsftpc_split_path(const char* path, char* out, int cap) {
  Session& s = stream();
  Lock g(s.mu);
  s.reset_code();
  // fail_silent sets the code but leaves the last error text as it was.
  if (!path || !out || cap < 1) return s.fail_silent(E_INVALID);
  if (norm_path(path, out, size_t(cap))) return s.fail_silent(E_INVALID);
  return 0;
}
// Error text and code belong to the calling thread and need no lock, while the last status below
// belongs to the stream session.
const char* tpsftpc_last_error(void) { return thread_error(); }
int tpsftpc_last_code(void) { return thread_code(); }
uint32_t tpsftpc_last_status(void) {
  Lock g(stream().mu);
  return stream().last_status;
}
const char* tpsftpc_strerror(int code) { return strerror_of(code); }
const char* tpsftpc_status_name(uint32_t st) { return status_name(st); }
const char* tpsftpc_session_json(void) {
  Lock g(stream().mu);
  t_text = stream().session_json();
  return t_text.c_str();
}
int tpsftpc_selftest(void) {
  Lock g(stream().mu);
  int bad = selftest_failures();
  if (bad) return stream().fail(E_PROTOCOL, "selftest: %d codec checks failed", bad);
  return 0;
}

int tpsftpc_list(const char* path) {
  Lock g(stream().mu);
  return stream().list(path);
}
const char* tpsftpc_list_json(void) {
  Lock g(stream().mu);
  // Ending the session clears has_listing, so "{}" is the answer until the next listing.
  t_list = stream().has_listing ? stream().listing : "{}";
  return t_list.c_str();
}
int tpsftpc_list_count(void) {
  Lock g(stream().mu);
  stream().reset_code();
  return stream().listed;
}
int tpsftpc_list_hidden_count(void) {
  Lock g(stream().mu);
  stream().reset_code();
  return stream().hidden;
}
// Returns empty text, never null, for an index out of range, a missing listing or a failed parse.
// Each call parses the whole listing again, so walking n items costs n parses.
const char* tpsftpc_item_json(int index) {
  Session& s = stream();
  Lock g(s.mu);
  t_item.clear();
  if (index < 0 || index >= s.listed || !s.has_listing) return t_item.c_str();
  tpjson::Document d;
  if (!d.parse(s.listing)) return t_item.c_str();
  tpjson::Value items = d.root().get("items");
  if (!items.is_arr() || size_t(index) >= items.size()) return t_item.c_str();
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.value(items.at(size_t(index)));
  if (w.ok()) t_item = w.str().substr(0, 2367);
  return t_item.c_str();
}
int tpsftpc_stat(const char* path, char* out, int cap) {
  Lock g(stream().mu);
  return stream().stat(path, out, cap);
}
int tpsftpc_realpath(const char* path, char* out, int cap) {
  Lock g(stream().mu);
  return stream().path_query(FX_REALPATH, path, out, cap);
}
int tpsftpc_readlink(const char* path, char* out, int cap) {
  Lock g(stream().mu);
  return stream().path_query(FX_READLINK, path, out, cap);
}

// This getter and the next return the same static table; the caller must not free it.
const tprch_handler* tprch_get(void) { return &g_handler; }
const tprch_handler* tpsftpc_tprch_handler(void) { return &g_handler; }
const tpffa_backend* tpsftpc_tpffa_backend(void) { return &g_backend; }

}  // extern "C"
