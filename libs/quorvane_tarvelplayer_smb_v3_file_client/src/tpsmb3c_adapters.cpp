// The source handler and the folder backend over the client operations. Each handler
// call works on a session object of its own, and the backend keeps one from open to
// close, so neither takes away the session the application streams from.
#include "tpsmb3c.h"

#include "tp3c_client.h"
#include "tp3c_adapters.h"
#include "tp3c_crypto.h"

#include <source_ids.h>
#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---- answers and code maps ----

int put_out(const std::string &text, char *out, int cap) {
  // Room is needed for the text and its closing NUL, so a 10-byte answer takes cap 11. A buffer
  // that is too small gets -9 and is left untouched rather than holding cut JSON.
  if (!out || cap <= 0) return -9;
  if (text.size() + 1 > size_t(cap)) return -9;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// Returns the code it was given, so a caller can answer and leave in one statement. When the error
// text does not fit, out stays as it was and the code alone tells of the failure.
int put_err(int code, const char *message, char *out, int cap) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("error", message ? message : "error").end_object();
  if (out && cap > 0 && w.str().size() + 1 <= size_t(cap))
    std::memcpy(out, w.str().c_str(), w.str().size() + 1);
  return code;
}

// For negative results: 0 has no case here and would come out as -8, which is why callers test for
// a failure first. Several client codes fold into one, for example -2, -7 and -11 all become -5.
int to_tprch(int code) {
  switch (code) {
    case -1: return -4;
    case -2: return -5;
    case -3: return -1;
    case -4: return -2;
    case -7: return -5;
    case -8: return -6;
    case -11: return -5;
    default: return -8;
  }
}

// Unlike to_tprch this passes 0 through, and its failures are positive numbers. A code without a
// case becomes 5.
int to_tpffa(int code) {
  switch (code) {
    case 0: return 0;
    case -3: return 4;
    case -4: return 3;
    case -5: return 2;
    case -6:
    case -7: return 9;
    case -8: return 6;
    case -11: return 10;
    default: return 5;
  }
}

std::string locator_of(const char *host, int port, const std::string &share, const std::string &path) {
  std::string l = "smb2://";
  l += host;
  if (port) l += ":" + std::to_string(port);
  return l + "/" + share + "/" + path;
}

// ---- handler call scope ----

struct Setup {
  std::string host, domain, user, password;
  int port = 0;
  // Whether this is empty decides if h_validate mints a new ID for its answer.
  std::string id;
};

// The settings of one handler call: 0, or a refusal text.
const char *read_settings(const char *json, Setup *st) {
  // The refusal texts are literals, so the caller has nothing to free. Fields are stored as they
  // are read, which means that after a refusal *st may be partly filled.
  if (!json) return "settings: NULL";
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json))) return "settings: not JSON";
  tpjson::Value root = doc.root();
  if (!root.is_obj()) return "settings: not an object";
  tpjson::Value h = root.get("HostName");
  if (!h.is_str() || h.get_str().empty()) return "settings: HostName is required";
  // A host of 255 bytes is the longest accepted. It is refused rather than cut, because a
  // shortened name would point at another host.
  if (h.get_str().size() >= 256) return "settings: HostName too long";
  st->host = std::string(h.get_str());
  tpjson::Value p = root.get("Port");
  // Port may be a JSON integer or a string of digits. When it is missing or of another type the
  // port stays 0.
  if (p.is_int()) {
    int64_t v = 0;
    if (!p.get_int64(&v) || v < 0 || v > 65535) return "settings: Port out of range";
    st->port = int(v);
  } else if (p.is_str()) {
    // The text form allows leading white space and one sign, but nothing after the digits: " 445"
    // gives 445 and "445 " is refused.
    std::string t(p.get_str());
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
    if (i < t.size()) {
      bool neg = false;
      // The index moves past the sign here, so a sign with nothing behind it is caught by the next
      // test.
      if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
      if (i == t.size()) return "settings: Port out of range";
      long v = 0;
      for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return "settings: Port out of range";
        v = v * 10 + (t[i] - '0');
        // Testing inside the loop keeps v at 65535 or less before the next multiplication, so a
        // long run of digits cannot overflow. "65536" passes as 6553 and is refused at its last
        // digit.
        if (v > 65535) return "settings: Port out of range";
      }
      // "-0" is accepted as 0, and any other negative number is refused.
      if (neg && v != 0) return "settings: Port out of range";
      st->port = int(v);
    } else if (!t.empty()) {
      // Reached when the string holds nothing but white space. An empty string skips this and
      // leaves the port 0.
      return "settings: Port out of range";
    }
  }
  // Optional texts: a missing or non-string value leaves the field empty, and one over the limit
  // is cut without a refusal.
  auto text = [&](const char *key, size_t limit, std::string *out) {
    tpjson::Value v = root.get(key);
    if (v.is_str()) *out = std::string(v.get_str().substr(0, limit));
  };
  text("DomainName", 128, &st->domain);
  text("UserName", 128, &st->user);
  text("Password", 256, &st->password);
  tpjson::Value id = root.get("ID");
  if (id.is_str()) st->id = std::string(id.get_str());
  return nullptr;
}

// One connected session for one handler call; dropped with the scope.
struct Scope {
  // The session is declared before its lock because members are destroyed in reverse order: the
  // lock is released while the session it refers to still exists.
  tp3c_sess s;
  std::unique_ptr<tp3c_sess_lock> lock;
  Setup st;
  ~Scope() {
    // The lock exists once the settings were accepted, so this also drops a session whose connect
    // failed. The destructor body runs before the members go, so the drop happens with the lock
    // held.
    if (lock) tp3c_sess_drop(&s);
    // The wipe has to come before the string frees its memory.
    tp3c_wipe(st.password.data(), st.password.size());
  }
};

// 0 with the scope connected, or the handler code with the answer written.
int h_setup(Scope *sc, const quorvane_io *io, const char *settings, char *out, int cap) {
  // The settings are checked before the lock is made, so a refusal leaves the scope without a lock
  // and its destructor has no session to drop.
  if (const char *why = read_settings(settings, &sc->st)) return put_err(-8, why, out, cap);
  sc->lock = std::make_unique<tp3c_sess_lock>(&sc->s);
  // The registry's table is taken only when it is the library's own test-server table and
  // the library is on sockets; any other table, the application's too, is left aside.
  int mode = 0;
  tp3c_transport_peek(&mode, nullptr);
  if (io && mode == 0 && tp3c_io_own_face(io) == 2) {
    // The pin is set ahead of tp3c_connect, so that it is in place when the connection is made.
    sc->s.pin_mode = 1;
    sc->s.pin_io = io;
  }
  int rc = tp3c_connect(&sc->s, sc->st.host.c_str(), sc->st.port, sc->st.domain.c_str(),
                        sc->st.user.c_str(), sc->st.password.c_str());
  if (rc < 0) return put_err(to_tprch(rc), tp3c_error(), out, cap);
  return 0;
}

// Tests the settings by connecting and asking for the shares; a server that lists none counts as a
// failure. The answer carries an ID when the settings had none, and otherwise just the
// RuntimeType.
int h_validate(const quorvane_io *io, const char *settings, char *out, int cap) {
  Scope sc;
  if (int rc = h_setup(&sc, io, settings, out, cap)) return rc;
  int n = tp3c_shares(&sc.s);
  if (n < 0) return put_err(to_tprch(n), tp3c_error(), out, cap);
  if (n == 0) return put_err(-2, "connected, but the server lists no shares", out, cap);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("RuntimeType", "SMB2");
  if (sc.st.id.empty()) {
    char id[TP_SOURCE_ID_LEN + 1];
    tp_source_id_mint(id);
    w.member("ID", id);
  }
  w.end_object();
  if (!w.ok()) return put_err(-5, "cannot write the answer", out, cap);
  return put_out(w.str(), out, cap);
}

// The root, given as null, "" or "/", lists the server's shares, and any other path lists a folder
// inside a share. A failure after the writer was started drops the half-built text, since put_err
// writes an answer of its own.
int h_list(const quorvane_io *io, const char *settings, const char *path, char *out, int cap) {
  if (!path) path = "";
  Scope sc;
  if (int rc = h_setup(&sc, io, settings, out, cap)) return rc;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("path", path).key("items").begin_array();
  if (!*path || !std::strcmp(path, "/")) {
    int n = tp3c_shares(&sc.s);
    if (n < 0) return put_err(to_tprch(n), tp3c_error(), out, cap);
    for (const std::string &name : sc.s.shares)
      w.begin_object().member("name", name).member("path", name).member("folder", true)
          .member("size", -1).end_object();
  } else {
    // A share name has at most 81 characters plus the NUL, the same limit tp3c_stream_target
    // applies to a share taken from a locator.
    char share[82], folder[1025];
    if (tp3c_split_path(path, share, sizeof share, folder, sizeof folder) < 0)
      return put_err(-2, tp3c_error(), out, cap);
    int n = tp3c_list(&sc.s, share, folder);
    if (n < 0) return put_err(to_tprch(n), tp3c_error(), out, cap);
    for (const std::string &text : sc.s.listing.items) {
      // Every listing item is a JSON text of its own and is parsed separately.
      tpjson::Document d;
      tpjson::Value e;
      if (d.parse(text)) e = d.root();
      std::string p(e.get("path").is_str() ? e.get("path").get_str() : "");
      bool folder_item = e.get("folder").is_true();
      // Members that are missing or of the wrong type become 0 here, while share entries report
      // size -1.
      tpjson::Value sz = e.get("size"), mt = e.get("mtime_ms");
      w.begin_object()
          .member("name", e.get("name").is_str() ? e.get("name").get_str() : "")
          .member("path", p)
          .member("folder", folder_item)
          .member("size", sz.is_int() ? sz.get_sint() : int64_t(0))
          .member("mtime_ms", mt.is_int() ? mt.get_sint() : int64_t(0));
      // Folders get no locator, in line with tp3c_stream_target, which refuses a folder entry for
      // streaming.
      if (!folder_item) w.member("locator", locator_of(sc.st.host.c_str(), sc.st.port, share, p));
      w.end_object();
    }
  }
  w.end_array().end_object();
  if (!w.ok()) return put_err(-5, "cannot write the answer", out, cap);
  return put_out(w.str(), out, cap);
}

// Opens, sizes and closes share/path in a fresh scope. 0 with *size, or the code written.
int stat_file(const quorvane_io *io, const char *settings, const std::string &share, const std::string &path, int64_t *size,
              std::string *host, int *port, char *out, int cap) {
  // The session lasts for this call alone: the open shows that the file can be reached, and the
  // handle is closed again before the answer is used. The outputs count only when the result is 0.
  Scope sc;
  if (int rc = h_setup(&sc, io, settings, out, cap)) return rc;
  int h = tp3c_open(&sc.s, share.c_str(), path.c_str());
  if (h < 0) return put_err(to_tprch(h), tp3c_error(), out, cap);
  *size = tp3c_size(&sc.s, h);
  // The error text is copied before tp3c_close runs, so that nothing the close does can replace
  // the reason for the failed size.
  std::string why = *size < 0 ? tp3c_error() : "";
  tp3c_close(&sc.s, h);
  if (*size < 0) return put_err(-2, why.c_str(), out, cap);
  *host = sc.st.host;
  *port = sc.st.port;
  return 0;
}

int url_answer(const std::string &url, int64_t size, char *out, int cap) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("url", url).member("size", size).end_object();
  if (!w.ok()) return put_err(-5, "cannot write the answer", out, cap);
  return put_out(w.str(), out, cap);
}

}  // namespace

// Where a stream URL entry points: 0 with share and inner path (and url_path, the part
// the URL carries after the host), or a handler code with *why.
int tp3c_stream_target(const char *entry, tp3c_stream_entry *t, std::string *why) {
  // The returns with a comma store the text in *why first and then yield the number as the result.
  if (!entry) return *why = "no entry", -8;
  tpjson::Document d;
  if (!d.parse(entry, std::strlen(entry)) || !d.root().is_obj() || !d.root().get("path").is_str() ||
      d.root().get("path").get_str().empty())
    return *why = "entry has no path", -8;
  std::string path(d.root().get("path").get_str().substr(0, 2055));
  // A path without a slash names no file inside a share, so share and inner path are taken from
  // the locator when it has both. A locator that does not fit falls through to the checks below.
  if (path.find('/') == std::string::npos) {
    tpjson::Value loc = d.root().get("locator");
    std::string l(loc.is_str() ? loc.get_str() : "");
    if (l.rfind("smb2://", 0) == 0) {
      size_t a = l.find('/', 7);
      size_t b = a == std::string::npos ? a : l.find('/', a + 1);
      // Asks for a share of 1 to 81 characters and at least one character behind its slash.
      if (b != std::string::npos && b - a - 1 >= 1 && b - a - 1 <= 81 && b + 1 < l.size()) {
        t->share = l.substr(a + 1, b - a - 1);
        t->inner = l.substr(b + 1);
        t->url_path = t->share + "/" + t->inner;
        return 0;
      }
    }
  }
  if (d.root().get("folder").is_true())
    return *why = "entry is a folder: a folder has no stream URL", -2;
  char share[82], inner[1025];
  if (tp3c_split_path(path.c_str(), share, sizeof share, inner, sizeof inner) < 0)
    return *why = tp3c_error(), -2;
  t->share = share;
  t->inner = inner;
  // The URL keeps the path as the entry spelled it, whatever form the split gave to share and
  // inner.
  t->url_path = path;
  return 0;
}

// Applies the same checks as the handler calls without connecting. *why is written on a refusal
// and left alone otherwise.
int tp3c_handler_settings(const char *json, std::string *why) {
  Setup st;
  const char *w = read_settings(json, &st);
  if (w) *why = w;
  return w ? -8 : 0;
}

namespace {

// The entry is resolved before a session is opened, so a bad one costs no connection. stat_file
// then opens the file for its size, and the URL is built from host, port and path, without the
// user name or password.
int h_stream(const quorvane_io *io, const char *settings, const char *entry, char *out, int cap) {
  if (!settings || !entry) return put_err(-8, "no entry", out, cap);
  tp3c_stream_entry t;
  std::string why;
  if (int rc = tp3c_stream_target(entry, &t, &why)) return put_err(rc, why.c_str(), out, cap);
  int64_t size = 0;
  std::string host;
  int port = 0;
  if (int rc = stat_file(io, settings, t.share, t.inner, &size, &host, &port, out, cap)) return rc;
  std::string url = "smb2://" + host + (port ? ":" + std::to_string(port) : "") + "/" + t.url_path;
  return url_answer(url, size, out, cap);
}

int h_download(const quorvane_io *, const char *, const char *, char *out, int cap) {
  return put_err(-6, "SMB2 has no download capability (the legacy DownloadAsync returned null)", out,
                 cap);
}

// The initialiser is positional, so the functions must stay in the field order of tprch_handler.
const tprch_handler g_handler = {"SMB2", 0x23, h_validate, h_list, h_stream, h_download};

// ---- folder backend ----

struct Entry {
  // The has_ flags keep a missing member apart from an empty one: fill_page hands out a null
  // pointer for the first and "" for the second. A size or time of -1 means unknown.
  std::string name, path, locator;
  bool has_name = false, has_path = false, has_locator = false, folder = false;
  int64_t size = -1, mtime_ms = -1;
};

// State of the one open folder context. Pages and stat results point into the strings held here,
// so changing them ends the life of what was handed out.
struct Backend {
  std::unique_ptr<tp3c_sess> s;
  int connected = 0;
  // Empty until the config's Path or the first listed path below the root names a share, then kept
  // until the next open or close. While it is empty, the root lists the server's shares.
  std::string share;
  // The path as the caller gave it, with the root stored as ""; f_list compares it to decide
  // whether the cache can serve a request.
  std::string listed;
  bool cached = false;
  std::vector<Entry> items;
  // The folder being read while its pages are asked for; items holds what came so far.
  std::unique_ptr<tp3c_dir_reader> dir;
  size_t taken = 0;  // items of dir->l already in items
  // Large enough for any 64-bit number, which has at most 20 digits plus the NUL.
  char cursor[32] = {};
  std::string stat_name, stat_path, stat_locator;
} g_f;

// Guards g_f and the filling of g_backend. The backend calls take it before the session lock, and
// new code has to keep that order to avoid a deadlock.
std::mutex g_f_mu;

bool is_root(const char *path) { return !path || !*path || !std::strcmp(path, "/"); }

// Closing a folder that is still open needs the session, so this has to run before f->s is reset.
// grow calls it with the session lock already held, so the lock taken here is then nested.
void drop_listing(Backend *f) {
  if (f->dir) {
    if (f->dir->open && f->s) {
      tp3c_sess_lock l(f->s.get());
      tp3c_dir_close(f->s.get(), f->dir.get());
    }
    f->dir.reset();
  }
  f->taken = 0;
  f->cached = false;
  f->listed.clear();
  f->items.clear();
}

Entry entry_of(tpjson::Value e) {
  Entry it;
  if (e.get("name").is_str()) it.has_name = true, it.name = std::string(e.get("name").get_str());
  if (e.get("path").is_str()) it.has_path = true, it.path = std::string(e.get("path").get_str());
  if (e.get("locator").is_str()) it.has_locator = true, it.locator = std::string(e.get("locator").get_str());
  it.folder = e.get("folder").is_true();
  int64_t v = 0;
  // A negative or unreadable number leaves the field at -1, which fill_page reports as not
  // present.
  if (e.get("size").is_int() && e.get("size").get_int64(&v) && v >= 0) it.size = v;
  if (e.get("mtime_ms").is_int() && e.get("mtime_ms").get_int64(&v) && v >= 0) it.mtime_ms = v;
  return it;
}

// Parses a listing {"items":[...]} into the cache. false on a parse failure.
bool cache_listing(Backend *f, const std::string &text) {
  // The text is parsed before the old items are cleared, so a failed parse leaves the cache as it
  // was. A document without an "items" array counts as an empty listing and gives true.
  tpjson::Document d;
  if (!d.parse(text)) return false;
  f->items.clear();
  tpjson::Value items = d.root().get("items");
  if (items.is_arr())
    for (tpjson::Value e : items.elements()) f->items.push_back(entry_of(e));
  f->cached = true;
  return true;
}

// Reads pages of the folder being read until the cache holds `want` items or the folder
// ends, so that a page asks the server for no more than it shows. 0 or an accessor code.
int grow(Backend *f, size_t want) {
  // Without a reader there is nothing more to fetch: the items are a list of shares, or the folder
  // was read to its end.
  if (!f->dir) return 0;
  tp3c_sess *s = f->s.get();
  tp3c_sess_lock l(s);
  tp3c_dir_reader *r = f->dir.get();
  while (f->items.size() < want && !r->done) {
    int rc = tp3c_failed(s, tp3c_dir_next(s, r));
    // drop_listing closes the handle when it is still open.
    if (rc < 0) {
      // This frees the reader that r points to, so nothing may use r afterwards; rc is a copy and
      // can still be mapped.
      drop_listing(f);
      return to_tpffa(rc);
    }
    // taken marks where the last round stopped, which relies on r->l.items growing at its end.
    // With 100 items taken and 250 present, items 100 to 249 are parsed.
    for (; f->taken < r->l.items.size(); ++f->taken) {
      tpjson::Document d;
      if (!d.parse(r->l.items[f->taken])) {
        // One unreadable item gives up the whole listing. That clears the cached flag, so the next
        // f_list fetches the folder anew instead of serving a part of it.
        drop_listing(f);
        return 10;
      }
      f->items.push_back(entry_of(d.root()));
    }
  }
  // Just the reader is released here. The items stay cached, so later pages of the folder come
  // from memory.
  if (r->done) f->dir.reset();
  return 0;
}

// The path inside the context's share: "share/rest" gives rest, any other path is inner as
// a whole. 0, or 3 when the share part does not split.
int inner_path(Backend *f, const char *path, std::string *inner) {
  size_t n = f->share.size();
  // With share "media", "media/a" gives "a", but "media2/a" is taken as a whole because the
  // character after the match is not a slash. Reading path[n] is within bounds, since the first n
  // characters were found equal. Callers make sure the share is not empty.
  if (!std::strncmp(path, f->share.c_str(), n) && path[n] == '/') {
    char share[82], rest[1025];
    if (tp3c_split_path(path, share, sizeof share, rest, sizeof rest) < 0) return 3;
    *inner = rest;
    return 0;
  }
  char rest[1025];
  if (tp3c_vpath(path, rest, sizeof rest) < 0) return 3;
  *inner = rest;
  return 0;
}

void f_clear_stat(Backend *f) {
  f->stat_name.clear();
  f->stat_path.clear();
  f->stat_locator.clear();
}

// The caller must hold g_f_mu. The listing goes first, because closing its folder handle still
// needs the connected session.
void close_locked(Backend *f) {
  drop_listing(f);
  f_clear_stat(f);
  if (f->connected && f->s) {
    // The lock lives in this inner block so that it is released before the reset below destroys
    // the session it refers to.
    tp3c_sess_lock l(f->s.get());
    tp3c_sess_drop(f->s.get());
  }
  f->s.reset();
  f->connected = 0;
  f->share.clear();
}

void f_close(void *) {
  std::lock_guard<std::mutex> g(g_f_mu);
  close_locked(&g_f);
}

// Whatever was open is closed first, even when the new config is then refused, so a failed open
// leaves the backend closed.
int f_open(void *, const char *config) {
  std::lock_guard<std::mutex> g(g_f_mu);
  Backend *f = &g_f;
  close_locked(f);
  if (!config) return 8;
  tpjson::Document d;
  // Path is optional, and without it the backend starts at the list of shares. Text that does not
  // parse is not refused here, as tp3c_connect_json gets the same config and gives its own result.
  if (d.parse(config, std::strlen(config)) && d.root().is_obj() && d.root().get("Path").is_str() &&
      !d.root().get("Path").get_str().empty()) {
    std::string p(d.root().get("Path").get_str());
    char share[82];
    // Just the share part is kept: "media/films" sets the share to "media".
    if (tp3c_split_path(p.c_str(), share, sizeof share, nullptr, 0) < 0) return 8;
    f->share = share;
  }
  f->s = std::make_unique<tp3c_sess>();
  int rc;
  {
    tp3c_sess_lock l(f->s.get());
    rc = tp3c_failed(f->s.get(), tp3c_connect_json(f->s.get(), config));
  }
  if (rc < 0) {
    f->s.reset();
    f->share.clear();
    return to_tpffa(rc);
  }
  f->connected = 1;
  return 0;
}

// Fetches the listing of path into the cache. 0 or an accessor code.
int fetch(Backend *f, const char *path, bool had_share, const std::string &adopted_rest) {
  // Without a share this caches the complete list of shares. With one it merely begins reading the
  // folder and leaves the items empty, and grow brings in the entries as pages ask for them.
  tp3c_sess *s = f->s.get();
  tp3c_sess_lock l(s);
  if (f->share.empty()) {
    int n = tp3c_failed(s, tp3c_shares(s));
    if (n < 0) return to_tpffa(n);
    tpjson::Writer w(tpjson::Utf8::Replace);
    w.begin_object().key("items").begin_array();
    for (const std::string &name : s->shares)
      w.begin_object().member("name", name).member("path", name).member("folder", true)
          .member("size", -1).end_object();
    w.end_array().end_object();
    // The shares go through the same JSON form and parser as other listings, so entry_of builds
    // the entries in both cases.
    if (!w.ok() || !cache_listing(f, w.str())) return 10;
    return 0;
  }
  // When f_list has just adopted a share, the path is already split and its rest is used as it is.
  // Otherwise the path still has to be reduced to its part inside the share.
  std::string folder = adopted_rest;
  if (had_share) {
    if (int rc = inner_path(f, path, &folder)) return rc;
  }
  auto dir = std::make_unique<tp3c_dir_reader>();
  // The reader stays local until the folder is open, so a failed begin leaves no half-made reader
  // in the cache.
  int rc = tp3c_failed(s, tp3c_list_begin(s, f->share.c_str(), folder.c_str(), dir.get()));
  if (rc < 0) return to_tpffa(rc);
  f->items.clear();
  f->dir = std::move(dir);
  f->taken = 0;
  f->cached = true;
  return 0;
}

// The page's start index: the cursor's leading digits (0 without any); *whole is false when
// the cursor is not a number as a whole, which forces a refetch.
size_t cursor_start(const char *cursor, bool *whole) {
  *whole = true;
  if (!cursor || !*cursor) return 0;
  // strtoull would also accept white space and a sign, so the first character is checked here.
  // "abc" gives 0 and "12x" gives 12, both with *whole false; an empty cursor gives 0 and counts
  // as whole.
  if (cursor[0] < '0' || cursor[0] > '9') return *whole = false, 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(cursor, &end, 10);
  *whole = end && !*end;
  return size_t(v);
}

int fill_page(Backend *f, size_t start, tpffa_page *page);

// Serves one page, from the cache when it can. The name, path and locator pointers lead into the
// cache, so a later list, open or close may end their life and the caller has to copy what it
// keeps.
int f_list(void *, const char *path, tpffa_page *page) {
  std::lock_guard<std::mutex> g(g_f_mu);
  Backend *f = &g_f;
  if (!f->connected) return 2;
  if (!page) return 9;
  std::string given = is_root(path) ? "" : path;
  // Noted before a share is adopted below, since fetch must know whether the path was already
  // split.
  bool had_share = !f->share.empty();
  std::string adopted_rest;
  bool force = false;
  // With no share set, the first path below the root chooses it: "media/films" sets share "media"
  // and reads folder "films". The cached list of shares no longer applies and is dropped.
  if (!had_share && !given.empty()) {
    char share[82], rest[1025];
    if (tp3c_split_path(given.c_str(), share, sizeof share, rest, sizeof rest) < 0) return 3;
    f->share = share;
    adopted_rest = rest;
    drop_listing(f);
    force = true;
  }
  bool whole = true;
  size_t start = cursor_start(page->cursor, &whole);
  // The same path with a whole cursor is answered from the cache, and that includes asking for the
  // first page again. A different spelling of the path causes a new fetch.
  bool reuse = !force && f->cached && f->listed == given && whole;
  if (!reuse) {
    drop_listing(f);
    if (int rc = fetch(f, given.c_str(), had_share, adopted_rest)) return rc;
    // Stored after the fetch succeeded; on a failure it stays cleared along with the cached flag.
    f->listed = given;
  }
  // One item past the page tells whether more follow.
  if (int rc = grow(f, start + page->cap + 1)) return rc;
  return fill_page(f, start, page);
}

// Copies items from start until the page is full or the cache ends. With cap 50 and start 0,
// f_list has asked grow for 51 items, so finding item 50 sets more and the cursor "50". Exactly 50
// items end the loop with more at 0, and a start past the end gives an empty page.
int fill_page(Backend *f, size_t start, tpffa_page *page) {
  page->count = 0;
  page->more = 0;
  page->next_cursor = nullptr;
  for (size_t i = start; i < f->items.size(); ++i) {
    if (page->count == page->cap) {
      page->more = 1;
      // The buffer belongs to the Backend and is overwritten by the next page. Both callers read
      // the incoming cursor before coming here, so the caller may pass this same pointer back.
      std::snprintf(f->cursor, sizeof f->cursor, "%lu", (unsigned long)i);
      page->next_cursor = f->cursor;
      return 0;
    }
    // A cancelled page keeps its count of the items filled so far, and the cache is left intact.
    if (page->cancel && *page->cancel) return 7;
    const Entry &e = f->items[i];
    tpffa_item *it = &page->items[page->count];
    it->fields = 0;
    // The casts serve the field types of tpffa_item. The strings still belong to the cache and
    // must not be written to or freed by the caller.
    it->name = e.has_name ? const_cast<char *>(e.name.c_str()) : nullptr;
    it->path = e.has_path ? const_cast<char *>(e.path.c_str()) : nullptr;
    it->is_folder = e.folder ? 1 : 0;
    it->size = -1;
    it->mtime_ms = -1;
    it->locator = nullptr;
    if (e.size >= 0) it->size = e.size, it->fields |= TPFFA_F_SIZE;
    if (e.mtime_ms >= 0) it->mtime_ms = e.mtime_ms, it->fields |= TPFFA_F_MTIME;
    if (e.has_locator) it->locator = const_cast<char *>(e.locator.c_str()), it->fields |= TPFFA_F_LOCATOR;
    ++page->count;
  }
  return 0;
}

std::string last_segment(const std::string &p) {
  size_t k = p.find_last_of('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

// The strings are stored in the Backend before out points at them, so each stat replaces the
// strings of the one before. When storing them throws, the result is 10 and out is untouched.
int stat_fill(Backend *f, tpffa_item *out, const std::string &name, const char *path, bool folder,
              int64_t size, const std::string &locator) {
  try {
    f->stat_name = name;
    f->stat_path = path;
    f->stat_locator = locator;
  } catch (...) {
    return 10;
  }
  // The modification time is not reported by this route, so its flag stays off and the value is
  // -1.
  out->fields = folder ? 0 : (TPFFA_F_SIZE | TPFFA_F_LOCATOR);
  out->name = const_cast<char *>(f->stat_name.c_str());
  out->path = const_cast<char *>(f->stat_path.c_str());
  out->is_folder = folder ? 1 : 0;
  out->size = folder ? -1 : size;
  out->mtime_ms = -1;
  out->locator = folder ? nullptr : const_cast<char *>(f->stat_locator.c_str());
  return 0;
}

int f_stat(void *, const char *path, tpffa_item *out) {
  std::lock_guard<std::mutex> g(g_f_mu);
  Backend *f = &g_f;
  if (!f->connected) return 2;
  if (!out) return 9;
  // The root is answered without asking the server.
  if (is_root(path)) return stat_fill(f, out, "", "/", true, -1, "");
  if (f->share.empty()) {
    char share[82], rest[1025];
    // Unlike f_list, this does not adopt a share. A bare share name is reported as a folder
    // without asking the server, and a path that goes deeper gives 3.
    if (tp3c_split_path(path, share, sizeof share, rest, sizeof rest) < 0 || rest[0]) return 3;
    return stat_fill(f, out, share, path, true, -1, "");
  }
  std::string inner;
  if (inner_path(f, path, &inner)) return 3;
  if (inner.empty()) return stat_fill(f, out, f->share, path, true, -1, "");
  tp3c_sess *s = f->s.get();
  tp3c_sess_lock l(s);
  // A path is tried as a file first. If that does not open, it is tried as a folder below, and the
  // code returned is then the one from the listing.
  int h = tp3c_failed(s, tp3c_open(s, f->share.c_str(), inner.c_str()));
  if (h > 0) {
    int64_t size = tp3c_size(s, h);
    // A negative size is an error code. It goes to tp3c_failed before the close, so that the close
    // comes after the failure was dealt with.
    if (size < 0) tp3c_failed(s, int(size));
    tp3c_close(s, h);
    if (size < 0) return to_tpffa(int(size));
    return stat_fill(f, out, last_segment(inner), path, false, size,
                     locator_of(s->host, s->port, f->share, inner));
  }
  // The listing serves to show that the folder exists; its items are not used.
  int n = tp3c_failed(s, tp3c_list(s, f->share.c_str(), inner.c_str()));
  if (n < 0) return to_tpffa(n);
  return stat_fill(f, out, last_segment(inner), path, true, -1, "");
}

// Opens the file and reads its size before answering, so a locator is given just for a path that
// opens as a file. It needs a share to be set already and does not adopt one from the path.
int f_locator(void *, const char *path, char *out, size_t cap) {
  std::lock_guard<std::mutex> g(g_f_mu);
  Backend *f = &g_f;
  if (!f->connected) return 2;
  if (!path || !out || cap == 0 || is_root(path)) return 9;
  if (f->share.empty()) return 3;
  std::string inner;
  if (inner_path(f, path, &inner) || inner.empty()) return 3;
  tp3c_sess *s = f->s.get();
  tp3c_sess_lock l(s);
  int h = tp3c_failed(s, tp3c_open(s, f->share.c_str(), inner.c_str()));
  if (h < 0) return to_tpffa(h);
  int64_t size = tp3c_size(s, h);
  if (size < 0) tp3c_failed(s, int(size));
  tp3c_close(s, h);
  if (size < 0) return to_tpffa(int(size));
  std::string loc = locator_of(s->host, s->port, f->share, inner);
  // The locator must be shorter than 2112 characters and fit with its NUL. Otherwise the result is
  // 9 and out is not written.
  if (loc.size() >= 2112 || loc.size() + 1 > cap) return 9;
  std::memcpy(out, loc.c_str(), loc.size() + 1);
  return 0;
}

tpffa_backend g_backend;

}  // namespace

// Pages through a listing held in memory. Its Backend has no session and no reader, so just the
// cached items and the cursor buffer are in use.
struct tp3c_listing_pager {
  Backend f;
};

// Gives null for a null or unparsable listing. The entries hold copies of their strings, so the
// caller may free the text afterwards.
tp3c_listing_pager *tp3c_pager_new(const char *listing_json) {
  auto *p = new tp3c_listing_pager;
  if (!listing_json || !cache_listing(&p->f, listing_json)) {
    delete p;
    return nullptr;
  }
  return p;
}

// Pages served by this pager point into its entries and end with it. A null pointer is accepted.
void tp3c_pager_free(tp3c_listing_pager *p) { delete p; }

// There is nothing to fetch again, so the whole flag is not looked at and a cursor "12x" simply
// starts at item 12. No lock is taken, so two threads must not page the same pager at once.
int tp3c_pager_list(tp3c_listing_pager *p, tpffa_page *page) {
  if (!p || !page) return 9;
  bool whole = true;
  size_t start = cursor_start(page->cursor, &whole);
  return fill_page(&p->f, start, page);
}

extern "C" {

const tprch_handler *tprch_get(void) { return &g_handler; }
const tprch_handler *tpsmb3c_tprch_handler(void) { return &g_handler; }

// The table is static and each call fills in the same values under the mutex, so the pointer stays
// valid and is not the caller's to free. The functions ignore the ctx they are passed and work on
// g_f directly, so there is one folder context per process.
const tpffa_backend *tpsmb3c_tpffa_backend(void) {
  std::lock_guard<std::mutex> g(g_f_mu);
  g_backend.struct_size = TPFFA_BACKEND_V1_SIZE;
  g_backend.id = "smb2";
  g_backend.caps = TPFFA_CAP_STAT;
  g_backend.ctx = &g_f;
  g_backend.open = f_open;
  g_backend.list = f_list;
  g_backend.stat = f_stat;
  g_backend.locator = f_locator;
  g_backend.close = f_close;
  return &g_backend;
}

}  // extern "C"
