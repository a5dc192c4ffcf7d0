// One implementation of the media-server plug-ins, instantiated once per
// plug-in with its traits type. Every static member lives in the instantiation,
// so each plug-in keeps its own cache, transport selection and fake routes.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ms_text.h"
#include "quorvane_http_helpers.h"
#include "quorvane_transport.h"
#include "tpjson.h"
#include "tprch.h"

#ifndef MS_CLIENT_ID
// Turns a settings document into a Cfg, signs in to a media server and answers list, stream and
// validate calls as JSON. A listing or stream call runs from its h_ function through cfg_parse,
// run, transport_get and sess_open to do_list or do_stream, whose requests pass through api down
// to http. finish then removes secrets from errors, fills the caller's buffer and sets the
// per-thread texts. The constant J picks Jellyfin or Emby behaviour at compile time. Token cache,
// transport selection and fake routes each have their own mutex.
#define MS_CLIENT_ID "org.tarvel.player"
#endif

namespace ms {

// base is the normalised server URL without a trailing slash, so request paths can be appended
// directly. tree is 0 when EmbyTree is absent, 1 for "legacy" and 2 for "user"; user_mode treats 0
// and 2 alike.
struct Cfg {
  std::string base, password, device;
  bool has_user = false, has_key = false, has_id = false;
  std::string user, key, id;
  uint32_t tree = 0;
};

// A status of 0 means no HTTP answer was recorded, and map_status turns it into -4.
struct Resp {
  int64_t status = 0;
  std::string body;
};

// display is the cleaned text shown as the entry's name, while name keeps the server's own text
// for the title. A size of -1 means unknown or a folder, and a year of 0 means unknown.
struct Item {
  std::string id, display, parent, type, media_type, container, imdb, tmdb, name;
  bool has_name = false, has_parent = false, has_type = false, has_mt = false, has_cont = false,
       has_imdb = false, has_tmdb = false;
  bool folder = false;
  uint32_t year = 0;
  int64_t size = -1;
};

// v keeps the server's order and ids mirrors the ids in v for quick duplicate checks across pages.
// Whoever adds an item must update both.
struct Items {
  std::vector<Item> v;
  std::unordered_set<std::string> ids;
  bool has(const std::string& id) const { return ids.count(id) != 0; }
};

// sources counts the media sources, but the other fields describe the first one alone.
struct Playback {
  size_t sources = 0;
  int64_t size = -1;
  std::string container, msid;
  bool has_cont = false, has_msid = false;
};

struct Info {
  std::string id, name, version, product;
  bool has_id = false, has_name = false, has_version = false, has_product = false;
};

// Hands json_str a null pointer for an absent field, which keeps it apart from an empty text. The
// pointer belongs to s, so s must outlive the use.
inline const char* opt(bool has, const std::string& s) { return has ? s.c_str() : nullptr; }

template <class T>
struct Ms {
  static constexpr bool J = T::jelly;
  // 32 MiB, that is 32 * 1024 * 1024 bytes.
  static constexpr int64_t kMaxBody = 33554432;

  // ---- per-thread texts ----
  static std::string& t_error() { thread_local std::string s; return s; }
  static std::string& t_result() { thread_local std::string s; return s; }
  // t_scratch holds the text returned by full_url and redact_export, and t_ret the text returned
  // by the fake server's getters. Keeping them apart from t_result lets a caller hold such a
  // pointer while another operation replaces the result.
  static std::string& t_scratch() { thread_local std::string s; return s; }
  static std::string& t_ret() { thread_local std::string s; return s; }

  // ---- settings ----
  static bool read_val(const tpjson::Value& root, const char* key, std::string* out) {
    // Scalars become text, so a port written as 8096 or as "8096" reads the same. Other kinds,
    // such as arrays, objects and fractions, count as absent, and *out then keeps its old value.
    tpjson::Value v = root.get(key);
    if (!v) return false;
    if (v.is_str()) { *out = std::string(v.get_str()); return true; }
    if (v.is_uint()) { *out = std::to_string(v.get_uint()); return true; }
    if (v.is_sint()) { *out = std::to_string(v.get_sint()); return true; }
    if (v.is_bool()) { *out = v.get_bool() ? "true" : "false"; return true; }
    return false;
  }
  // Reads and trims; Emby counts an empty value as absent.
  static bool read_trim(const tpjson::Value& root, const char* key, std::string* out) {
    if (!read_val(root, key, out)) return false;
    *out = trim(*out);
    // This lets cfg_parse go on to the next key: with Emby a blank ServerUrl falls through to
    // HostName, while Jellyfin takes the blank value and norm_base then refuses it for having no
    // host.
    if (!J && out->empty()) return false;
    return true;
  }

  static bool norm_base(const char* text, std::string* out, std::string* err) {
    if (!text) { *err = "FullUrl is empty"; return false; }
    std::string s = trim(text);
    if (!J && s.empty()) { *err = "FullUrl is empty"; return false; }
    if (s.size() > 2048) { *err = "FullUrl is longer than 2048 bytes"; return false; }
    // The loop variable is unsigned so that UTF-8 bytes of 0x80 and above pass; as signed chars
    // they would be negative and fall under the 0x21 limit.
    for (unsigned char c : s)
      if (c < 0x21 || c == '"' || c == '<' || c == '>' || c == '\\' || c == 0x7f) {
        *err = "FullUrl contains a space or a control character";
        return false;
      }
    std::string scheme, rest;
    if (ci_prefix(s, "http://")) scheme = "http", rest = s.substr(7);
    else if (ci_prefix(s, "https://")) scheme = "https", rest = s.substr(8);
    else if (s.find("://") != std::string::npos) { *err = "FullUrl scheme is not http or https"; return false; }
    else scheme = "http", rest = s;
    size_t ae = rest.find_first_of("/?#");
    if (ae == std::string::npos) ae = rest.size();
    std::string auth = rest.substr(0, ae), path = rest.substr(ae);
    // The last '@' ends the user info, so a password that itself holds an '@' is dropped whole:
    // "u:p@ss@nas" leaves "nas".
    size_t at = auth.rfind('@');
    if (at != std::string::npos) auth = auth.substr(at + 1);
    if (auth.empty() || auth[0] == ':') { *err = "FullUrl has no host"; return false; }
    std::string port;
    bool has_port = false;
    // An IPv6 literal has colons of its own, so its port is looked for after the closing bracket.
    // In "[::1]:8096" the bracket is at index 4, the colon at 5 and the port starts at 6.
    if (auth[0] == '[') {
      size_t rb = auth.find(']');
      if (rb == std::string::npos) { *err = "FullUrl has an unterminated IPv6 literal"; return false; }
      if (rb + 1 < auth.size()) {
        if (auth[rb + 1] != ':') { *err = "FullUrl host is malformed"; return false; }
        has_port = true;
        port = auth.substr(rb + 2);
      }
    } else {
      // Splitting at the first colon leaves further colons in the port, where the digit check
      // refuses them. An unbracketed "fe80::1" gives host "fe80" and port ":1" and so fails.
      size_t colon = auth.find(':');
      std::string host = auth.substr(0, colon);
      for (unsigned char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
              c == '%' || c == '-' || c == '.' || c == '_' || c == '~')) {
          *err = "FullUrl host contains an invalid character";
          return false;
        }
      if (colon != std::string::npos) has_port = true, port = auth.substr(colon + 1);
    }
    if (has_port) {
      // At most five digits keeps v at 99999 or less, so the sum can't overflow before the range
      // check below.
      if (port.empty() || port.size() > 5) { *err = "FullUrl port is invalid"; return false; }
      long v = 0;
      for (char c : port) {
        if (c < '0' || c > '9') { *err = "FullUrl port is invalid"; return false; }
        v = v * 10 + (c - '0');
      }
      if (v < 1 || v > 65535) { *err = "FullUrl port is out of range"; return false; }
    }
    // Request paths are appended to the base, and after a '?' or '#' they would land in the query
    // or the fragment instead of the path.
    if (path.find_first_of("?#") != std::string::npos) {
      *err = "FullUrl must not carry a query or a fragment";
      return false;
    }
    if (path.find('@') != std::string::npos) { *err = "FullUrl path must not contain '@'"; return false; }
    while (!path.empty() && path.back() == '/') path.pop_back();
    *out = scheme + "://" + auth + path;
    return true;
  }

  // Takes the text made by read_val, so JSON true arrives as "true" and 1 as "1". Jellyfin matches
  // four exact spellings; Emby compares prefixes, and anything unmatched means http.
  static bool use_https(const std::string& v) {
    if constexpr (J) return v == "true" || v == "True" || v == "TRUE" || v == "1";
    else return v == "1" || ci_prefix(v, "true") || ci_prefix(v, "yes") || ci_prefix(v, "on");
  }

  // Makes up a device id on first use and keeps it for the life of the process; nothing is stored
  // on disk. Settings without a DeviceId thus share one id, which also keeps their cache keys
  // equal from call to call.
  static std::string self_device_id() {
    static std::atomic<uint32_t> cached{0};
    // A separate flag is needed because 0 is a possible value of the id itself.
    static std::atomic<bool> have{false};
    static int anchor;
    if (!have.load(std::memory_order_acquire)) {
      uint64_t v = (uint64_t)time(nullptr) ^ (uint64_t)(uintptr_t)&anchor ^
                   (uint64_t)(uintptr_t)&self_device_id;
      // Folds both halves of the 64-bit seed into 32 bits, then stirs them with xorshift steps.
      // This makes ids differ between devices; it is no source of secrets.
      uint32_t x = uint32_t(v) ^ uint32_t(v >> 32);
      for (int i = 0; i < 4; ++i) x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      static std::once_flag once;
      // Threads that race here may compute different values. call_once stores the first and makes
      // the others wait, so they all go on to read the same id.
      std::call_once(once, [&] { cached.store(x); have.store(true, std::memory_order_release); });
    }
    char b[32];
    snprintf(b, sizeof b, "tpjelly-%08x", cached.load());
    return b;
  }

  // Fills *c from the settings text and returns 0, or returns -8 with *err set and *c blank. Each
  // failure after a field has been filled resets *c, so callers don't see half-read settings.
  static int cfg_parse(const char* text, bool need_cred, Cfg* c, std::string* err) {
    *c = Cfg();
    if (!text) return *err = "settings are NULL", -8;
    size_t n = strlen(text);
    if (n > 1048576) return *err = "settings are larger than 1 MiB", -8;
    tpjson::Document d;
    if (!d.parse(text, n, tpjson::READ_STRICT) || !d.root().is_obj())
      return *err = "settings are not a JSON object", -8;
    tpjson::Value r = d.root();
    std::string v;
    if (read_val(r, "RuntimeType", &v) && !v.empty() && v != T::runtime_type)
      return *err = std::string("RuntimeType is not ") + T::runtime_type, -8;
    std::string url;
    // FullUrl wins over ServerUrl and HostName and is used as written, with no default port added.
    // A blank one sends Emby on to the other keys, but is an error for Jellyfin.
    if (read_val(r, "FullUrl", &v) && (J || !trim(v).empty())) {
      if (!norm_base(v.c_str(), &c->base, err)) return *c = Cfg(), -8;
    } else {
      std::string host;
      if (!read_trim(r, "ServerUrl", &host) && !read_trim(r, "HostName", &host))
        return *err = "FullUrl (or ServerUrl / HostName) is required", -8;
      // A scheme typed into the host wins, so UseHttps counts only when there is none.
      if (host.find("://") == std::string::npos) {
        std::string h;
        bool https = read_val(r, "UseHttps", &h) && use_https(h);
        host = (https ? "https://" : "http://") + host;
      }
      // The first pass cleans the host so that its authority can be cut out reliably. The second
      // pass below checks the address again once the port is in place.
      std::string b1;
      if (!norm_base(host.c_str(), &b1, err)) return *c = Cfg(), -8;
      // Authority of the normalised URL, to place the port.
      size_t a = b1.find("://") + 3;
      size_t e = b1.find('/', a);
      if (e == std::string::npos) e = b1.size();
      std::string auth = b1.substr(a, e - a), tail = b1.substr(e);
      std::string hostpart = auth;
      if (auth[0] == '[') hostpart = auth.substr(0, auth.find(']') + 1);
      else if (auth.find(':') != std::string::npos) hostpart = auth.substr(0, auth.find(':'));
      // Comparing lengths tells whether a port was cut off: "nas:9000" has 8 characters against 3
      // for "nas".
      bool had_port = hostpart.size() != auth.size();
      std::string port;
      if (read_trim(r, "ServerPort", &port)) auth = hostpart + ":" + port;
      else if (!had_port) auth = hostpart + ":8096";
      std::string b2 = b1.substr(0, a) + auth + tail;
      // ServerPort was pasted in as raw text, so this pass is what refuses a value such as 70000.
      if (!norm_base(b2.c_str(), &c->base, err)) return *c = Cfg(), -8;
    }
    c->has_user = read_trim(r, "UserName", &c->user);
    // The password is not trimmed, since blanks at its ends may belong to it. A missing one
    // becomes the empty text.
    if (!read_val(r, "Password", &c->password)) c->password.clear();
    c->has_key = read_trim(r, "APIKey", &c->key);
    c->has_id = read_trim(r, "ID", &c->id);
    if constexpr (!J) {
      std::string t;
      if (read_val(r, "EmbyTree", &t) && !t.empty()) {
        if (t == "legacy") c->tree = 1;
        else if (t == "user") c->tree = 2;
        else return *c = Cfg(), *err = "EmbyTree must be \"legacy\" or \"user\"", -8;
      }
    } else {
      std::string dv;
      // The id is placed between quotes in Jellyfin's Authorization line, where a quote, comma,
      // backslash or control byte could break the field apart or split the header.
      if (read_val(r, "DeviceId", &dv) && !dv.empty()) {
        if (dv.size() > 64) return *c = Cfg(), *err = "DeviceId is longer than 64 bytes", -8;
        for (unsigned char ch : dv)
          if (ch < 0x20 || ch == '"' || ch == ',' || ch == '\\' || ch == 0x7f)
            return *c = Cfg(), *err = "DeviceId carries a forbidden byte", -8;
        c->device = dv;
      } else {
        c->device = self_device_id();
      }
    }
    // full_url passes need_cred as false because it needs nothing but the base address.
    if (need_cred && !c->has_key && !c->has_user)
      return *c = Cfg(), *err = "APIKey or UserName is required", -8;
    return 0;
  }

  // ---- requests ----
  // The transport of one call: a request table, or (Emby) a plain io.
  struct Tx {
    // When a plain io is wrapped, http points at bare inside this same object. Copying a Tx
    // therefore leaves the copy pointing at the old one, and sess_open has to re-aim it.
    const quorvane_http* http = nullptr;
    const quorvane_io* io = nullptr;
    quorvane_http bare{};  // Jellyfin's adapter over a plain io
  };

  // Presents a plain io as a request table. A non-empty body selects POST, and the header lines
  // are dropped because a plain io has no parameter for them. A missing get or post function gives
  // -1.
  static int bare_request(void* ctx, const quorvane_http_request* req, int64_t* st, char** err) {
    const quorvane_io* io = (const quorvane_io*)ctx;
    char* body = nullptr;
    char* e = nullptr;
    int rc;
    if (req->body && req->body_len > 0) {
      // The plain io takes a C string, while the request gives a pointer and a length, so the copy
      // supplies the terminating zero.
      std::string b((const char*)req->body, req->body_len);
      rc = io->http_post ? io->http_post(io->ctx, req->url, b.c_str(), "application/json", &body, st, &e) : -1;
    } else {
      rc = io->http_get ? io->http_get(io->ctx, req->url, &body, st, &e) : -1;
    }
    quorvane_on_header_fn oh;
    quorvane_on_body_fn ob;
    void* cb;
    quorvane_http_request_callbacks(req, &oh, &ob, &cb);
    // The whole answer arrives as one chunk. Its length comes from strlen, so a zero byte in the
    // answer ends it.
    if (rc == 0 && body && ob) ob(cb, body, strlen(body));
    auto rel = [&](char* p) {
      if (!p) return;
      if (io->free_buf) io->free_buf(io->ctx, p);
      else free(p);
    };
    rel(body);
    // The error text goes back through our own release, so hand over a copy
    // and release the host's buffer through the host.
    if (e) {
      *err = strdup(e);
      rel(e);
    }
    return rc;
  }
  // Matches the strdup in bare_request; the host's own buffers are released there through the
  // host.
  static void bare_free(void*, void* p) { free(p); }

  // Picks how requests travel and returns 0, or -1 with *err set. Jellyfin needs a request table,
  // the io's own or the adapter around its plain functions.
  static int transport_get(const quorvane_io* io, Tx* tx, std::string* err) {
    tx->io = io;
    if constexpr (J) {
      if (const quorvane_http* h = quorvane_http_of(io)) { tx->http = h; return 0; }
      if (io && (io->http_get || io->http_post)) {
        // The adapter's ctx is the plain io, which bare_request casts back. http then points into
        // *tx, so the Tx must stay in place while it is used.
        tx->bare = quorvane_http{QUORVANE_HTTP_SIZE, QUORVANE_HTTP_ABI, (void*)io, &bare_request, &bare_free};
        tx->http = &tx->bare;
        return 0;
      }
      *err = "the transport must carry request headers: install a quorvane_http-backed io "
             "(quorvane_io_over_http) or call tpjelly_use_curl/tpjelly_use_fake; a bare quorvane_io "
             "cannot authenticate to Jellyfin 12";
      return -1;
    } else {
      // Without a request table http stays null, and Emby requests use the plain functions with
      // the token in the query.
      if (const quorvane_http* h = quorvane_http_of(io)) tx->http = h;
      return 0;
    }
  }

  // Builds Jellyfin's Authorization value, leaving out the Token field when there is no token yet,
  // as during sign-in. Returns false, with *out untouched, if the line is too long.
  static bool auth_header(const Cfg& c, const char* token, std::string* out) {
    char b[2048];
    int n;
    if (token && *token)
      n = snprintf(b, sizeof b,
                   "MediaBrowser Client=\"%s\", Device=\"%s\", DeviceId=\"%s\", Version=\"%s\", Token=\"%s\"",
                   MS_CLIENT_ID, "NativeClient", c.device.c_str(), "1.0", token);
    else
      n = snprintf(b, sizeof b, "MediaBrowser Client=\"%s\", Device=\"%s\", DeviceId=\"%s\", Version=\"%s\"",
                   MS_CLIENT_ID, "NativeClient", c.device.c_str(), "1.0");
    // snprintf returns the length the full text would need. Since 496 is below the buffer size, a
    // line that was cut off can't pass this test.
    if (n < 0 || n > 496) return false;
    *out = b;
    return true;
  }

  // Gathers the body chunks of one exchange; over records that the answer went past kMaxBody.
  struct Collect {
    std::string body;
    bool over = false;
  };
  static int c_header(void*, const char*, const char*) { return 0; }
  static int c_body(void* ctx, const void* d, uint64_t n) {
    Collect* c = (Collect*)ctx;
    // Keeps what still fits and then asks the transport to stop: with 2 bytes left and a 10-byte
    // chunk, 2 are stored. http reports the overflow from the flag, so the error appears even if
    // the transport ignores the return value.
    if (c->body.size() + n > (uint64_t)kMaxBody) {
      c->body.append((const char*)d, kMaxBody - c->body.size());
      c->over = true;
      return 1;
    }
    c->body.append((const char*)d, n);
    return 0;
  }

  // One exchange. headers: extra lines; token used by Jellyfin's Authorization
  // line and Emby's X-Emby-Token line.
  static int http(const Tx& tx, const std::string& url, const char* body, const Cfg& c, const char* token,
                  Resp* r, std::string* err) {
    *r = Resp();
    // A non-null body means POST even if it is empty, so callers pass nullptr for GET.
    const char* method = body ? "POST" : "GET";
    if (!tx.http && !(tx.io && tx.io->http_get && tx.io->http_post)) return *err = "no transport", -1;
    if (url.size() > 8192) return *err = "request URL longer than 8 KiB", -1;
    if (tx.http) {
      std::vector<std::string> lines;
      if constexpr (J) {
        std::string a;
        if (!auth_header(c, token, &a)) return *err = "auth header overflow", -1;
        lines.push_back("Authorization: " + a);
      } else {
        if (token && *token) lines.push_back(std::string("X-Emby-Token: ") + token);
      }
      if (body) lines.push_back("Content-Type: application/json");
      // The pointers are taken after the last line is added, because growing the vector could move
      // the strings and leave earlier pointers dangling.
      std::vector<const char*> lp;
      for (auto& l : lines) lp.push_back(l.c_str());
      Collect col;
      quorvane_http_request req;
      // Zeroing first gives the request fields not set below a defined value.
      memset(&req, 0, sizeof req);
      req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
      req.method = method;
      req.url = url.c_str();
      req.headers = lp.data();
      req.header_count = lp.size();
      if (body) req.body = body, req.body_len = strlen(body);
      req.on_header = &c_header;
      req.on_body = &c_body;
      req.ctx = &col;
      int64_t st = 0;
      char* e = nullptr;
      int rc = tx.http->request(tx.http->ctx, &req, &st, &e);
      // The error is copied before its buffer goes back to the transport that allocated it.
      std::string et = e ? body_line(e, !J) : "";
      if (e && tx.http->free_buf) tx.http->free_buf(tx.http->ctx, e);
      // This comes before the rc test because a transfer stopped for its size may also be reported
      // as failed, and the size is the more useful message.
      if (col.over) return *err = std::string(method) + " " + redact(url).substr(0, 511) + ": response too large", -1;
      if (rc != 0) {
        *err = std::string(method) + " " + redact(url).substr(0, 511) + ": " + (et.empty() ? "transport failure" : et);
        return -1;
      }
      // Any HTTP status counts as a completed exchange here. The callers decide what it means,
      // mostly through map_status.
      r->status = st;
      r->body = std::move(col.body);
      return 0;
    }
    const quorvane_io* io = tx.io;
    char* b = nullptr;
    char* e = nullptr;
    int64_t st = 0;
    int rc = body ? io->http_post(io->ctx, url.c_str(), body, "application/json", &b, &st, &e)
                  : io->http_get(io->ctx, url.c_str(), &b, &st, &e);
    auto rel = [&](char* p) {
      if (!p) return;
      if (io->free_buf) io->free_buf(io->ctx, p);
      else free(p);
    };
    // On the plain path a null body is a failure even when rc is 0, so a transport must return an
    // empty string for an empty answer.
    if (rc != 0 || !b) {
      std::string et = e ? body_line(e, !J) : "";
      rel(b);
      rel(e);
      *err = std::string(method) + " " + redact(url).substr(0, 511) + ": " + (et.empty() ? "transport failure" : et);
      return -1;
    }
    r->body = b;
    r->status = st;
    rel(b);
    rel(e);
    if (J && (int64_t)r->body.size() > kMaxBody) {
      *r = Resp();
      return *err = std::string(method) + " " + redact(url).substr(0, 511) + ": response too large", -1;
    }
    return 0;
  }

  // Turns an HTTP status into a handler code, with 0 for any 2xx. The caller chooses nf, the code
  // for "not found": -2 where an item or folder was asked for, -5 for fixed paths. With nf = -2,
  // 404 gives -2, while 400 gives -2 for Jellyfin but -5 for Emby. Redirects and other leftovers
  // end as -5.
  static int map_status(int64_t s, int nf) {
    if (s >= 200 && s <= 299) return 0;
    if (s == 401 || s == 403) return -1;
    if (s == 404 || s == 410) return nf;
    if (s == 400) return J ? nf : -5;
    if (s == 429) return -3;
    if (s >= 500 || s == 0 || s == 408) return -4;
    return -5;
  }

  static std::string fail_status(const char* word, const std::string& url, const Resp& r) {
    // The message quotes the server's own text, which could repeat a credential; finish scrubs it
    // later. The URL is redacted before it is cut, so the cut can't split a secret ahead of
    // redaction.
    std::string line = body_line(r.body.c_str(), !J);
    return std::string(word) + ": " + redact(url).substr(0, 511) + " answered HTTP " + std::to_string(r.status) +
           (line.empty() ? "" : ": " + line);
  }

  // ---- sign-in and token cache ----
  struct Slot {
    // One remembered sign-in. base, user, pw and, for Jellyfin, dev form the key; token and uid
    // are what the server gave for it. A higher stamp means more recent use.
    bool used = false;
    std::string base, user, pw, dev, token, uid;
    uint64_t stamp = 0;
  };
  // Guards g_cache and g_cache_tick. It is not held during requests, so a slow server doesn't
  // block other threads.
  static inline std::mutex g_cache_lock;
  static inline Slot g_cache[16];
  static inline uint64_t g_cache_tick = 0;

  // The password is part of the key, so changed settings lead to a new sign-in instead of an old
  // token. The device counts for Jellyfin because its id is sent along with the token.
  static bool key_eq(const Slot& s, const Cfg& c) {
    return s.used && s.base == c.base && s.user == c.user && s.pw == c.password && (!J || s.dev == c.device);
  }

  // Uses the first slot that is free or has the same key. If there is none, the slot with the
  // lowest stamp is replaced: with 16 slots stamped 5 to 20, the one stamped 5 goes and the new
  // entry gets 21.
  static void cache_put(const Cfg& c, const std::string& token, const std::string& uid) {
    std::lock_guard<std::mutex> g(g_cache_lock);
    int pick = -1;
    for (int i = 0; i < 16 && pick < 0; ++i)
      if (!g_cache[i].used || key_eq(g_cache[i], c)) pick = i;
    if (pick < 0) {
      pick = 0;
      for (int i = 1; i < 16; ++i)
        if (g_cache[i].stamp < g_cache[pick].stamp) pick = i;
    }
    Slot& s = g_cache[pick];
    s.used = true;
    s.base = c.base, s.user = c.user, s.pw = c.password, s.dev = c.device, s.token = token, s.uid = uid;
    s.stamp = ++g_cache_tick;
  }
  static void cache_clear() {
    std::lock_guard<std::mutex> g(g_cache_lock);
    for (auto& s : g_cache) s = Slot();
  }
  static void cache_drop(const Cfg& c) {
    std::lock_guard<std::mutex> g(g_cache_lock);
    // Goes through the whole array because one key can sit in two slots: cache_put may take a free
    // slot that lies before the matching one.
    for (auto& s : g_cache)
      if (key_eq(s, c)) s = Slot();
  }

  static int parse_auth(const std::string& body, std::string* token, std::string* uid, std::string* err) {
    // Cleared first, so a refused answer leaves both outputs empty.
    token->clear(), uid->clear();
    tpjson::Document d;
    if (!d.parse(body.data(), body.size(), tpjson::READ_STRICT) || !d.root().is_obj())
      return *err = "AuthenticateByName answered something that is not a JSON object", -5;
    tpjson::Value t = d.root().get("AccessToken");
    tpjson::Value u = d.root().get("User");
    std::string id;
    bool hid = u.is_obj() && id_of(u, "Id", &id);
    // The user id goes into request paths, so it has to pass id_ok before it is accepted.
    if (!t.is_str() || !hid || !id_ok(id))
      return *err = "AuthenticateByName answer has no AccessToken / User.Id", -5;
    // The token is written into header lines and, for Jellyfin, between quotes. Limiting it to
    // letters, digits, '-', '.' and '_' keeps it from ending the field or the line.
    for (char ch : t.get_str())
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_'))
        return *err = "AuthenticateByName returned a malformed AccessToken", -5;
    *token = std::string(t.get_str());
    *uid = id;
    return 0;
  }

  // Signs in with name and password and returns 0 or a handler code. Emby gets the client details
  // in the query, Jellyfin in the Authorization line that http builds. Storing the token in the
  // cache is left to the caller.
  static int authenticate(const Tx& tx, const Cfg& c, std::string* token, std::string* uid, std::string* err) {
    std::string url = c.base + "/Users/AuthenticateByName";
    if constexpr (!J) {
      query(url, "X-Emby-Client", MS_CLIENT_ID);
      query(url, "X-Emby-Device-Name", "NativeClient");
      query(url, "X-Emby-Device-Id", "XXXXXX");
      query(url, "X-Emby-Client-Version", "1.0");
    }
    std::string body = "{\"Username\":";
    json_str(body, c.user);
    body += ",\"Pw\":";
    json_str(body, c.password);
    body += "}";
    Resp r;
    int rc = http(tx, url, body.c_str(), c, nullptr, &r, err);
    // The body carries the password.
    memset(&body[0], 0, body.size());
    if (rc != 0) return -4;
    // A 404 here means the sign-in path is missing, not an item, hence -5. A 401 or 403 gives -1.
    int code = map_status(r.status, -5);
    if (code != 0) return *err = fail_status("login", url, r), code;
    return parse_auth(r.body, token, uid, err);
  }

  // State of one operation. cfg is borrowed and must outlive the session. from_cache marks a token
  // that may have expired, which is what allows api_get to sign in once more.
  struct Sess {
    Tx tx;
    const Cfg* cfg = nullptr;
    std::string token, uid;
    bool has_uid = false, from_cache = false;
  };

  static int sess_open(Sess* s, const Tx& tx, const Cfg& c, std::string* err) {
    s->tx = tx;
    // The copied pointer still aims at the caller's adapter, so it is moved to the copy held by
    // this session.
    if (tx.http == &tx.bare) s->tx.http = &s->tx.bare;
    s->cfg = &c;
    // An API key wins over a user name and needs no sign-in. It also leaves has_uid false, so
    // later requests use the paths without a user.
    if (c.has_key) { s->token = c.key; return 0; }
    if (!c.has_user) return *err = "APIKey or UserName is required", -8;
    {
      std::lock_guard<std::mutex> g(g_cache_lock);
      for (auto& sl : g_cache)
        if (key_eq(sl, c)) {
          s->token = sl.token, s->uid = sl.uid, s->has_uid = true, s->from_cache = true;
          // Refreshing the stamp on a hit makes the eviction in cache_put least-recently-used
          // instead of oldest-first.
          sl.stamp = ++g_cache_tick;
          return 0;
        }
    }
    // The lock is released by now. Two threads with the same settings may both sign in, and each
    // goes on with its own token.
    int rc = authenticate(s->tx, c, &s->token, &s->uid, err);
    if (rc != 0) return rc;
    s->has_uid = true;
    cache_put(c, s->token, s->uid);
    return 0;
  }

  static int send(Sess* s, const std::string& url, const char* body, Resp* r, std::string* err) {
    std::string u = url;
    // The plain io can't carry headers, so Emby's token goes into the query. Adding it to a copy
    // here lets a repeat after a new sign-in use the new token, and keeps it out of the URL that
    // callers quote in errors.
    if (!J && !s->tx.http) query(u, "api_key", s->token);
    return http(s->tx, u, body, *s->cfg, s->token.c_str(), r, err);
  }

  // 0 answer, -1 transport failure, -2 re-sign-in failed (code in *code).
  static int api_get(Sess* s, const std::string& url, const char* body, Resp* r, int* code, std::string* err) {
    if (send(s, url, body, r, err) != 0) return -1;
    // A token from the cache may have expired, so it gets one new sign-in and one repeat. With a
    // fresh token or an API key the 401 or 403 goes back to the caller, since signing in again
    // wouldn't help.
    if ((r->status == 401 || r->status == 403) && s->from_cache) {
      cache_drop(*s->cfg);
      std::string tok, uid;
      int rc = authenticate(s->tx, *s->cfg, &tok, &uid, err);
      if (rc != 0) { *r = Resp(); *code = rc; return -2; }
      cache_put(*s->cfg, tok, uid);
      s->token = tok, s->uid = uid, s->has_uid = true, s->from_cache = false;
      if (send(s, url, body, r, err) != 0) return -1;
    }
    return 0;
  }
  // api_get with its results as a handler code.
  static int api(Sess* s, const std::string& url, const char* body, Resp* r, std::string* err) {
    // A result of 0 says that an answer arrived, whatever its status; the caller still has to
    // check r->status.
    int code = 0;
    int rc = api_get(s, url, body, r, &code, err);
    if (rc == -1) return -4;
    if (rc == -2) return code;
    return 0;
  }

  // ---- answers ----
  static bool str_of(const tpjson::Value& o, const char* k, std::string* out) {
    tpjson::Value v = o.get(k);
    if (!v.is_str()) return false;
    *out = std::string(v.get_str());
    return true;
  }
  // Reads an id given as number or text and returns it as text, so 42 and "42" compare equal
  // afterwards.
  static bool id_of(const tpjson::Value& o, const char* k, std::string* out) {
    tpjson::Value v = o.get(k);
    if (v.is_uint()) { *out = std::to_string(v.get_uint()); return true; }
    if (v.is_sint()) { *out = std::to_string(v.get_sint()); return true; }
    return str_of(o, k, out);
  }
  static int64_t num_of(const tpjson::Value& o, const char* k, int64_t def) {
    tpjson::Value v = o.get(k);
    int64_t i;
    if (v.is_int() && v.get_int64(&i)) return i;
    // Fractions are cut, so 12.7 gives 12, and negative reals give def. The upper limit lies just
    // below 2^63, which keeps the cast in range.
    if (v.is_real()) {
      double d = v.get_real();
      if (d >= 0 && d < 9.2e18) return (int64_t)d;
    }
    return def;
  }
  static bool provider(const tpjson::Value& o, const char* name, std::string* out) {
    tpjson::Value p = o.get("ProviderIds");
    if (!p.is_obj()) return false;
    for (tpjson::Member m : p.members()) {
      // Equal length plus a case-blind prefix makes a case-blind comparison of the whole key:
      // "Imdb" matches "imdb", "ImdbId" doesn't. An empty value is passed over and the search goes
      // on.
      if (m.key.size() == strlen(name) && ci_prefix(m.key, name) && m.value.is_str() && !m.value.get_str().empty()) {
        *out = std::string(m.value.get_str());
        return true;
      }
    }
    return false;
  }

  // Fills an Item from one server object, shared by the list and single-item parsers. The caller
  // has already checked id, and missing fields leave their flag false.
  static void fill_item(const tpjson::Value& o, const std::string& id, Item* it) {
    it->id = id;
    it->has_name = str_of(o, "Name", &it->name);
    tpjson::Value f = o.get("IsFolder");
    it->folder = f.is_true() || (f.is_str() && f.get_str().size() == 4 && ci_prefix(f.get_str(), "true"));
    it->has_parent = id_of(o, "ParentId", &it->parent);
    it->has_type = str_of(o, "Type", &it->type);
    it->has_mt = str_of(o, "MediaType", &it->media_type);
    it->has_cont = str_of(o, "Container", &it->container);
    if (it->folder) it->size = -1;
    else {
      int64_t sz = num_of(o, "Size", -1);
      if constexpr (J) {
        tpjson::Value ms = o.get("MediaSources");
        // Jellyfin items without a usable Size take the size of their first media source, which is
        // why pages asks for MediaSources.
        if (sz < 0 && ms.is_arr() && ms.size() > 0 && ms.at(0).is_obj()) sz = num_of(ms.at(0), "Size", -1);
      }
      it->size = sz < -1 ? -1 : sz;
    }
    int64_t y = num_of(o, "ProductionYear", 0);
    // Years outside 1800 to 9999 count as unknown, so item_json writes null and marks the item as
    // not available.
    it->year = (y >= 1800 && y <= 9999) ? uint32_t(y) : 0;
    it->has_imdb = provider(o, "imdb", &it->imdb);
    it->has_tmdb = provider(o, "tmdb", &it->tmdb);
    name_clean(it->display, it->has_name ? it->name.c_str() : nullptr, it->id.c_str(), T::max_cp);
  }

  // Adds one page to *list, which may already hold earlier pages. *total is -1 if the server gives
  // none.
  static int parse_items_page(const std::string& body, Items* list, size_t* count, int64_t* total, std::string* err) {
    *count = 0, *total = -1;
    tpjson::Document d;
    if (!d.parse(body.data(), body.size(), tpjson::READ_STRICT) || !d.root().is_obj())
      return *err = "/Items answered something that is not a JSON object", -5;
    tpjson::Value arr = d.root().get("Items");
    if (!arr.is_arr()) return *err = "/Items answer has no Items array", -5;
    *total = num_of(d.root(), "TotalRecordCount", -1);
    for (tpjson::Value e : arr.elements()) {
      if (!e.is_obj()) continue;
      // Counted before the id checks, because pages uses this number to move on. If 500 entries
      // hold 3 duplicates, the list grows by 497, yet the count stays 500 and the next page is
      // still fetched.
      ++*count;
      std::string id;
      if (!id_of(e, "Id", &id) || !id_ok(id) || list->has(id)) continue;
      // The limit covers the list as a whole, not a single page, since pages passes the same list
      // each time.
      if (list->v.size() >= 100000) return *err = "folder has more than 100000 items", -5;
      Item it;
      fill_item(e, id, &it);
      list->ids.insert(id);
      list->v.push_back(std::move(it));
    }
    return 0;
  }

  static int parse_item(const std::string& body, Item* it, std::string* err) {
    tpjson::Document d;
    if (!d.parse(body.data(), body.size(), tpjson::READ_STRICT) || !d.root().is_obj())
      return *err = "item answer is not a JSON object", -5;
    std::string id;
    if (!id_of(d.root(), "Id", &id) || !id_ok(id)) return *err = "item answer has no valid Id", -5;
    fill_item(d.root(), id, it);
    return 0;
  }

  // Id and Version are required, as do_validate reports them. The fields are filled before that
  // check, so they may be set even when the answer is refused.
  static int parse_info(const std::string& body, Info* in, std::string* err) {
    tpjson::Document d;
    if (!d.parse(body.data(), body.size(), tpjson::READ_STRICT) || !d.root().is_obj())
      return *err = "System/Info/Public answered something that is not a JSON object", -5;
    tpjson::Value r = d.root();
    in->has_id = str_of(r, "Id", &in->id);
    in->has_name = str_of(r, "ServerName", &in->name);
    in->has_version = str_of(r, "Version", &in->version);
    in->has_product = str_of(r, "ProductName", &in->product);
    if (!in->has_id || !in->has_version) return *err = T::info_refusal, -5;
    return 0;
  }

  static int parse_playback(const std::string& body, Playback* p, std::string* err) {
    tpjson::Document d;
    if (!d.parse(body.data(), body.size(), tpjson::READ_STRICT) || !d.root().is_obj())
      return *err = "PlaybackInfo answered something that is not a JSON object", -5;
    tpjson::Value ms = d.root().get("MediaSources");
    // A missing MediaSources is not an error here: it leaves sources at 0, and do_stream answers
    // -6. A value of another kind, such as a text, is refused with -5.
    if (ms && !ms.is_arr()) return *err = "PlaybackInfo MediaSources is not an array", -5;
    p->sources = ms.is_arr() ? ms.size() : 0;
    if (p->sources && ms.at(0).is_obj()) {
      tpjson::Value f = ms.at(0);
      int64_t sz = num_of(f, "Size", -1);
      p->size = sz < 0 ? -1 : sz;
      p->has_cont = str_of(f, "Container", &p->container);
      p->has_msid = str_of(f, "Id", &p->msid);
    }
    return 0;
  }

  // Gets the item id from an entry that is a JSON object or a JSON string; a bare number or
  // unquoted text is refused. item_json writes the id under both "path" and "id", so a listed item
  // can be passed back as it is.
  static int entry_id(const char* entry, std::string* id, std::string* err) {
    if (!entry) return *err = "entry is NULL", -2;
    tpjson::Document d;
    if (d.parse(entry, strlen(entry), tpjson::READ_STRICT)) {
      tpjson::Value r = d.root();
      if (r.is_obj()) {
        // The keys are tried in this order, and a value that fails id_ok doesn't end the search,
        // so a later key can still supply the id.
        for (const char* k : {"id", "path", "Key", "key", "backend_id"}) {
          std::string v;
          if (id_of(r, k, &v) && id_ok(v)) { *id = v; return 0; }
        }
      } else if (r.is_str() && id_ok(std::string(r.get_str()))) {
        *id = std::string(r.get_str());
        return 0;
      }
    }
    return *err = "entry has no Emby item id (\"id\", \"path\" or \"Key\")", -2;
  }

  // Appends one entry to o. "name" holds the cleaned display text and "title" the server's own.
  // "path" is the item id, because that is what list and stream_url take back.
  static void item_json(std::string& o, const Item& it) {
    o += "{\"name\":";
    json_str(o, it.display);
    o += ",\"path\":";
    json_str(o, it.id);
    o += it.folder ? ",\"folder\":true,\"kind\":\"dir\"" : ",\"folder\":false,\"kind\":\"file\"";
    o += ",\"size\":" + std::to_string(it.size) + ",\"mtime_ms\":-1,\"id\":";
    json_str(o, it.id);
    o += ",\"parent_id\":";
    json_str(o, opt(it.has_parent, it.parent));
    o += ",\"title\":";
    json_str(o, opt(it.has_name, it.name));
    o += ",\"year\":";
    o += it.year ? std::to_string(it.year) : "null";
    o += ",\"type\":";
    json_str(o, opt(it.has_type, it.type));
    o += ",\"media_type\":";
    json_str(o, opt(it.has_mt, it.media_type));
    o += ",\"container\":";
    json_str(o, opt(it.has_cont, it.container));
    o += ",\"imdb\":";
    json_str(o, opt(it.has_imdb, it.imdb));
    o += ",\"tmdb\":";
    json_str(o, opt(it.has_tmdb, it.tmdb));
    // Both a title and a year are needed: an item with a Name but no ProductionYear gets
    // "available":false.
    o += (it.has_name && it.year) ? ",\"available\":true}" : ",\"available\":false}";
  }
  static void items_json(std::string& o, const Items& l) {
    o += "{\"items\":[";
    for (size_t i = 0; i < l.v.size(); ++i) {
      if (i) o += ',';
      item_json(o, l.v[i]);
    }
    o += "]}";
  }

  // ---- browse, playback, validation ----
  static bool user_mode(const Sess* s) { return !J && s->has_uid && s->cfg->tree != 1; }

  // The pointer refers into l and is valid until the list changes.
  static const Item* find(const Items& l, const std::string& id) {
    for (auto& it : l.v)
      if (it.id == id) return &it;
    return nullptr;
  }

  // Asks the server for one item. Returns 1 if it is now in *l, 0 if it doesn't exist, or a
  // negative code with *err set, so callers must test for below zero before testing for 0.
  static int lookup(Sess* s, const std::string& id, Items* l, std::string* err) {
    const std::string& b = s->cfg->base;
    std::string url;
    bool single = J && s->has_uid;
    if (single) url = b + "/Users/" + s->uid + "/Items/" + id;
    else {
      url = b + "/Items";
      if (user_mode(s)) query(url, "UserId", s->uid);
      query(url, "Ids", id);
      query(url, "Fields", "ParentId,Size,Container");
    }
    Resp r;
    int rc = api(s, url, nullptr, &r, err);
    if (rc) return rc;
    // For Jellyfin a 404 is a plain "no", reported without an error text. Emby's 404 goes through
    // map_status and comes back as -2.
    if (J && r.status == 404) return 0;
    int code = map_status(r.status, -2);
    if (code) return *err = fail_status("lookup", url, r), code;
    if (single) {
      Item it;
      if ((rc = parse_item(r.body, &it, err))) return rc;
      if (!l->has(it.id)) l->ids.insert(it.id), l->v.push_back(std::move(it));
    } else {
      size_t n;
      int64_t t;
      if ((rc = parse_items_page(r.body, l, &n, &t, err))) return rc;
    }
    // The server may answer with other items than the one asked for, so success depends on finding
    // this id and not on the list being non-empty.
    return find(*l, id) ? 1 : 0;
  }

  // Fetches a listing in steps of 500 into one list; a null folder means the root. nf is the code
  // used when the server answers "not found".
  static int pages(Sess* s, const char* folder, Items* l, int nf, std::string* err) {
    int64_t start = 0;
    for (int page = 1;; ++page) {
      std::string url = s->cfg->base + "/Items";
      if (user_mode(s)) query(url, "UserId", s->uid);
      if (folder) query(url, "ParentId", folder);
      query(url, "Fields", J ? "ParentId,ProductionYear,Size,ProviderIds,Container,MediaSources"
                             : "ParentId,ProductionYear,Size,ProviderIds,Container");
      query(url, "SortBy", "SortName");
      query(url, "SortOrder", "Ascending");
      query(url, "StartIndex", std::to_string(start));
      query(url, "Limit", "500");
      Resp r;
      int rc = api(s, url, nullptr, &r, err);
      if (rc) return rc;
      int code = map_status(r.status, nf);
      if (code) return *err = fail_status("list", url, r), code;
      size_t n;
      int64_t total;
      if ((rc = parse_items_page(r.body, l, &n, &total, err))) return rc;
      // Stops at a short page or once the reported total is reached. For 1000 items the second
      // page ends at 500 + 500, which saves an empty third request; without a total, that third
      // request is what ends the loop.
      if (n < 500 || (total >= 0 && start + (int64_t)n >= total)) return 0;
      // Ends the loop for a server that keeps sending the same full page: duplicates don't grow
      // the list, so the item limit would not stop it.
      if (page == 1000) return *err = "folder needs more than 1000 pages", -5;
      start += n;
    }
  }

  static int do_list(Sess* s, const char* folder, Items* l, std::string* err) {
    bool root = !folder || !*folder;
    // Jellyfin's root is the set of views, fetched in a single request. Below this block root can
    // be true only for Emby.
    if (J && root) {
      std::string url = s->cfg->base + "/UserViews";
      Resp r;
      int rc = api(s, url, nullptr, &r, err);
      if (rc) return rc;
      int code = map_status(r.status, -5);
      if (code) return *err = fail_status("views", url, r), code;
      size_t n;
      int64_t t;
      return parse_items_page(r.body, l, &n, &t, err);
    }
    if (!root && !id_ok(folder)) return *err = T::bad_folder, -2;
    std::string f = root ? "" : folder;
    // Jellyfin checks the folder before listing it. Emby lists first and checks afterwards, and
    // then only if the result looks doubtful.
    if (J) {
      Items probe;
      int rc = lookup(s, f, &probe, err);
      if (rc < 0) return rc;
      if (rc == 0) return *err = "folder " + f + " does not exist", -2;
      if (!find(probe, f)->folder) return *err = f + " is a file, not a folder", -2;
    }
    int rc = pages(s, root ? nullptr : f.c_str(), l, root ? -5 : -2, err);
    if (rc) return rc;
    if (root) return 0;
    // An empty list could mean an empty folder, a file or an unknown id. For Emby, an item whose
    // parent is missing or differs from f is doubtful too, as the server may have answered for
    // something else.
    bool ok = !l->v.empty();
    if (!J)
      for (auto& it : l->v) ok = ok && it.has_parent && it.parent == f;
    if (ok) return 0;
    int exists = 0;
    bool file = false;
    if (!J && user_mode(s)) {
      std::string url = s->cfg->base + "/Users/" + s->uid + "/Items/" + f;
      Resp r;
      if ((rc = api(s, url, nullptr, &r, err))) return rc;
      // A 404 leaves exists at 0, which leads to the "does not exist" answer below instead of a
      // generic status error.
      if (r.status != 404) {
        int code = map_status(r.status, -2);
        if (code) return *err = fail_status("item", url, r), code;
        Item it;
        if ((rc = parse_item(r.body, &it, err))) return rc;
        if (it.id == f) exists = 1, file = !it.folder;
      }
    } else {
      Items probe;
      exists = lookup(s, f, &probe, err);
      if (exists < 0) return exists;
      if (exists) file = !find(probe, f)->folder;
    }
    // The folder is confirmed, so the list stands as it came, empty or not.
    if (exists && !file) return 0;
    *l = Items();
    return *err = "folder " + f + " does not exist" + (exists ? " (it is a file)" : ""), -2;
  }

  // Checks that the item exists and is a file, asks for its playback info and writes the stream
  // URL, headers and details to *out.
  static int do_stream(Sess* s, const std::string& id, std::string* out, std::string* err) {
    Items l;
    int rc = lookup(s, id, &l, err);
    if (rc < 0) return rc;
    if (rc == 0) return *err = "item " + id + " does not exist", -2;
    const Item it = *find(l, id);
    if (it.folder) return *err = "item " + id + " is a folder, not a playable file", -2;
    std::string url = s->cfg->base + "/Items/" + id + "/PlaybackInfo";
    if (user_mode(s)) query(url, "UserId", s->uid);
    Resp r;
    if ((rc = api(s, url, nullptr, &r, err))) return rc;
    // Some servers don't answer this path by GET, so it is asked again by POST; the "{}" body is
    // what makes http send a POST.
    if (r.status == 404 || r.status == 405) {
      if ((rc = api(s, url, "{}", &r, err))) return rc;
      // The lookup has just found the item, so a second refusal is reported as a bad answer (-5)
      // and not as a missing item (-2).
      if (J && (r.status == 404 || r.status == 405)) return *err = "playback info: no answer", -5;
    }
    int code = map_status(r.status, -2);
    if (code) return *err = fail_status(J ? "playback info" : "PlaybackInfo", url, r), code;
    Playback p;
    if ((rc = parse_playback(r.body, &p, err))) return rc;
    if (!p.sources)
      return *err = "item " + id + (J ? " has no MediaSources to stream" : " has no media source"), -6;
    // The token travels in the answer's header, never in the URL.
    std::string su = s->cfg->base + "/videos/" + id + "/stream?static=true";
    if constexpr (J) {
      std::string a;
      if (!auth_header(*s->cfg, s->token.c_str(), &a)) return *err = "auth header overflow", -5;
      // The source id comes from the server and goes into the URL unescaped, so it must pass
      // id_ok; otherwise the item id takes its place.
      su += "&MediaSourceId=" + ((p.has_msid && id_ok(p.msid)) ? p.msid : id);
      *out = "{\"url\":";
      json_str(*out, su);
      *out += ",\"headers\":{\"Authorization\":";
      json_str(*out, a);
      *out += "},\"size\":" + std::to_string(p.size) + ",\"container\":";
      json_str(*out, opt(p.has_cont, p.container));
      *out += ",\"id\":";
      json_str(*out, id);
      *out += ",\"name\":";
      json_str(*out, it.has_name ? it.name : it.display);
      *out += ",\"year\":" + (it.year ? std::to_string(it.year) : std::string("null")) + "}";
    } else {
      *out = "{\"url\":";
      json_str(*out, su);
      *out += ",\"headers\":{\"X-Emby-Token\":";
      json_str(*out, s->token);
      *out += "},\"id\":";
      json_str(*out, id);
      *out += ",\"name\":";
      json_str(*out, it.display);
      *out += ",\"size\":" + std::to_string(p.size >= 0 ? p.size : it.size) + ",\"container\":";
      // PlaybackInfo comes first and the looked-up item fills the gap: with no Container there and
      // "mkv" on the item, the answer says "mkv". The size above works the same way.
      json_str(*out, p.has_cont ? p.container.c_str() : opt(it.has_cont, it.container));
      *out += ",\"media_source_id\":";
      json_str(*out, opt(p.has_msid, p.msid));
      *out += "}";
    }
    return 0;
  }

  // Reads the server's public info, which needs no token. *st stays 0 if the transport fails, so
  // do_validate can tell that from a real 404.
  static int public_info(const Tx& tx, const Cfg& c, const std::string& base, Info* in, int64_t* st,
                         std::string* err) {
    std::string url = base + "/System/Info/Public";
    Resp r;
    *st = 0;
    if (http(tx, url, nullptr, c, nullptr, &r, err)) return -4;
    *st = r.status;
    // For Emby a missing path points to a wrong FullUrl, hence the settings code -8; Jellyfin
    // reports -4.
    int code = map_status(r.status, J ? -4 : -8);
    if (code) return *err = fail_status("server info", url, r), code;
    return parse_info(r.body, in, err);
  }

  static int do_validate(const Tx& tx, Cfg& c, std::string* out, std::string* err) {
    Info in;
    int64_t st;
    int rc = public_info(tx, c, c.base, &in, &st, err);
    if constexpr (!J) {
      size_t n = c.base.size();
      bool ends = n >= 5 && (c.base.compare(n - 5, 5, "/emby") == 0 || c.base.compare(n - 5, 5, "/Emby") == 0 ||
                             c.base.compare(n - 5, 5, "/EMBY") == 0);
      // Emby may be served below /emby. A 404 on a base without that ending is tried once more
      // with it added. On success c.base changes, so the sign-in and the reported FullUrl use the
      // new address; on failure the first error is kept.
      if (rc && st == 404 && !ends) {
        Info in2;
        int64_t st2;
        std::string e2;
        if (public_info(tx, c, c.base + "/emby", &in2, &st2, &e2) == 0) {
          c.base += "/emby";
          in = in2;
          rc = 0;
        }
      }
    }
    if (rc) return rc;
    if (!J && in.has_product && ci_contains(in.product, "jellyfin"))
      return *err = "the server at FullUrl is Jellyfin, not Emby: use the JELLYFIN handler", -8;
    // The public info says nothing about credentials, so a key is tested against /System/Info,
    // which is requested with it.
    if (c.has_key) {
      std::string url = c.base + "/System/Info";
      // This request goes to http directly and not through send, so the query token has to be
      // added here.
      if (!J && !tx.http) query(url, "api_key", c.key);
      Resp r;
      if (http(tx, url, nullptr, c, c.key.c_str(), &r, err)) return -4;
      int code = map_status(r.status, -5);
      if (code) return *err = fail_status("APIKey check", url, r), code;
    } else if (!c.has_user) {
      return *err = "APIKey or UserName is required", -8;
    } else {
      std::string tok, uid;
      // Signs in afresh without looking in the cache, so the password in the settings is really
      // tested. The new token is then stored for the calls that follow.
      if ((rc = authenticate(tx, c, &tok, &uid, err))) return rc;
      cache_put(c, tok, uid);
    }
    *out = "{\"FullUrl\":";
    json_str(*out, c.base);
    // The server's id is offered only if the settings have none, so a chosen ID is not replaced.
    if (!(c.has_id && !c.id.empty())) {
      *out += ",\"ID\":";
      json_str(*out, in.id);
    }
    if (J) {
      if (in.has_name) *out += ",\"ServerName\":", json_str(*out, in.name);
      *out += ",\"ServerVersion\":";
      json_str(*out, in.version);
    }
    *out += "}";
    return 0;
  }

  // ---- handler frame ----
  static int finish(int code, const std::string& output, std::string err, const Cfg* c, const std::string* token,
                    char* out, int cap) {
    // Each operation except download ends here. On failure the error goes to the buffer as JSON
    // and to t_error as plain text, and t_result is cleared; on success it is the other way round.
    // Passing no buffer is allowed.
    bool buf = out && cap > 0;
    if (code != 0) {
      // Error texts may quote the server or the transport, so known secrets are removed before the
      // text is stored anywhere. c is null if the settings were refused, because there are no
      // secrets to look for then.
      if (c) {
        scrub_one(err, c->password);
        if (c->has_key) scrub_one(err, c->key);
        if (J) scrub_one(err, c->device);
      }
      if (token) scrub_one(err, *token);
      std::string obj = "{\"error\":";
      json_str(obj, err);
      obj += "}";
      if (buf) {
        // The extra byte is for the terminating zero, so 10 characters need a cap of 11. A text
        // that doesn't fit leaves an empty string, since half a JSON object would be useless.
        if ((int64_t)obj.size() + 1 <= cap) memcpy(out, obj.c_str(), obj.size() + 1);
        else out[0] = 0;
      }
      t_error() = err;
      t_result().clear();
      return code;
    }
    std::string ans = output.empty() ? "{}" : output;
    if (buf && (int64_t)ans.size() + 1 <= cap) {
      memcpy(out, ans.c_str(), ans.size() + 1);
      t_error().clear();
      t_result() = ans;
      return 0;
    }
    // The whole answer stays in t_result despite the -9, so the caller can fetch it there without
    // repeating the request. exported depends on this.
    if (buf) out[0] = 0;
    t_error() = "output buffer too small";
    t_result() = ans;
    return -9;
  }

  enum Op { OP_LIST, OP_STREAM };

  // Shared course of list and stream: transport, session, operation, finish. root is passed apart
  // from arg so that do_list gets a null folder for the root.
  static int run(Op op, const quorvane_io* io, Cfg& c, const std::string& arg, bool root, char* out, int cap) {
    std::string err;
    if (!io) return finish(-4, "", "no transport", &c, nullptr, out, cap);
    Tx tx;
    if (transport_get(io, &tx, &err)) return finish(-6, "", err, &c, nullptr, out, cap);
    Sess s;
    int rc = sess_open(&s, tx, c, &err);
    std::string output;
    if (rc == 0) {
      if (op == OP_LIST) {
        Items l;
        rc = do_list(&s, root ? nullptr : arg.c_str(), &l, &err);
        if (rc == 0) items_json(output, l);
      } else {
        rc = do_stream(&s, arg, &output, &err);
      }
    }
    // The session's token is passed along so that finish can remove it from an error text.
    return finish(rc, output, err, &c, &s.token, out, cap);
  }

  static int h_validate(const quorvane_io* io, const char* settings, char* out, int cap) {
    Cfg c;
    std::string err;
    if (cfg_parse(settings, true, &c, &err)) return finish(-8, "", err, nullptr, nullptr, out, cap);
    if (!io) return finish(-4, "", "no transport", &c, nullptr, out, cap);
    Tx tx;
    if (transport_get(io, &tx, &err)) return finish(-6, "", err, &c, nullptr, out, cap);
    std::string output;
    int rc = do_validate(tx, c, &output, &err);
    // No token is passed because nothing in do_validate can fail after a successful sign-in; an
    // API key is scrubbed through c.
    return finish(rc, output, err, &c, nullptr, out, cap);
  }
  static int h_list(const quorvane_io* io, const char* settings, const char* path, char* out, int cap) {
    Cfg c;
    std::string err;
    if (cfg_parse(settings, true, &c, &err)) return finish(-8, "", err, nullptr, nullptr, out, cap);
    return run(OP_LIST, io, c, path ? path : "", !path || !*path, out, cap);
  }
  static int h_stream_url(const quorvane_io* io, const char* settings, const char* entry, char* out, int cap) {
    Cfg c;
    std::string err, id;
    if (cfg_parse(settings, true, &c, &err)) return finish(-8, "", err, nullptr, nullptr, out, cap);
    // The entry is checked before the transport, so a bad entry gives -2 even when no transport is
    // set, and costs no request.
    if (entry_id(entry, &id, &err)) return finish(-2, "", err, &c, nullptr, out, cap);
    return run(OP_STREAM, io, c, id, false, out, cap);
  }
  // Refuses without looking at its arguments, but fills buffer and per-thread texts as a failing
  // finish would. The message is pasted into the JSON unescaped, so runtime_type must hold no
  // quote or backslash.
  static int h_download(const quorvane_io*, const char*, const char*, char* out, int cap) {
    std::string msg = std::string(T::runtime_type) + " does not download";
    std::string obj = "{\"error\":\"" + msg + "\"}";
    if (out && cap > 0) {
      if ((int64_t)obj.size() + 1 <= cap) memcpy(out, obj.c_str(), obj.size() + 1);
      else out[0] = 0;
    }
    t_error() = msg;
    t_result().clear();
    return -6;
  }

  // Has static storage, so tprch_get can hand out its address for the life of the plug-in.
  static inline const tprch_handler handler = {T::runtime_type, 0x33, &h_validate, &h_list, &h_stream_url,
                                               &h_download};

  // ---- transport selection ----
  static inline std::mutex g_io_lock;
  // set_io copies the caller's table here, so that struct needn't outlive the call; whatever its
  // ctx points to still must. g_io is null or points to this copy or to g_fake.
  static inline quorvane_io g_user_io{};
  static inline const quorvane_io* g_io = nullptr;

  static const quorvane_io* selected() {
    std::lock_guard<std::mutex> g(g_io_lock);
    return g_io;
  }
  static int set_io(const quorvane_io* io) {
    std::lock_guard<std::mutex> g(g_io_lock);
    // Null takes the transport away, after which operations answer -4.
    if (!io) { g_io = nullptr; return 0; }
    // Refused here, a transport that can't carry headers shows up at once and not at the first
    // request. Emby asks for both plain functions instead, as http needs the pair. A refused io
    // leaves the earlier selection in place.
    if (J && !quorvane_http_of(io)) return -6;
    if (!J && (!io->http_get || !io->http_post)) return -8;
    g_user_io = *io;
    g_io = &g_user_io;
    return 0;
  }

  template <class F>
  static int exported(F call, char* out, int cap) {
    // Without a buffer finish has nowhere to write and answers -9, though t_result holds the
    // answer. That case becomes 0 below, while a real buffer that is too small keeps its -9.
    if (out && cap > 0) return call(out, cap);
    int rc = call(nullptr, 0);
    if (rc == -9 && !t_result().empty()) { t_error().clear(); return 0; }
    return rc;
  }

  // Returns the normalised address without contacting the server, or null if the settings are
  // refused.
  static const char* full_url(const char* settings) {
    Cfg c;
    std::string err;
    if (cfg_parse(settings, false, &c, &err)) {
      t_error() = err;
      t_result().clear();
      return nullptr;
    }
    t_scratch() = c.base;
    t_result() = c.base;
    t_error().clear();
    return t_scratch().c_str();
  }

  // Runs the page parser on a given text, without transport or session. The result is stored
  // before the size check, so it can be read from t_result even after a -9.
  static int parse_items_export(const char* body, char* out, int cap) {
    if (!body) { t_error() = "body is NULL"; t_result().clear(); return -5; }
    Items l;
    size_t n;
    int64_t t;
    std::string err;
    int rc = parse_items_page(body, &l, &n, &t, &err);
    if (rc) { t_error() = err; t_result().clear(); return rc; }
    std::string j;
    items_json(j, l);
    t_result() = j;
    t_error().clear();
    if (out && cap > 0) {
      if ((int64_t)j.size() + 1 <= cap) memcpy(out, j.c_str(), j.size() + 1);
      else { out[0] = 0; t_error() = "output buffer too small"; return -9; }
    }
    return 0;
  }

  static const char* redact_export(const char* text) {
    t_scratch() = text ? redact(text) : "";
    return t_scratch().c_str();
  }

  // A flag of 0 is accepted, as it asks for nothing; any other value is refused with -6.
  static int allow_writes(int flag) {
    t_result().clear();
    if (flag) { t_error() = T::no_writes; return -6; }
    t_error().clear();
    return 0;
  }

  // ---- fake server ----
  struct Route {
    // method and url must stay the first two members, in this order, because route_add fills them
    // by position.
    std::string method, url, body, fail, last_req_body;
    bool has_body = false, has_fail = false, got_body = false;
    int64_t status = 0;
    uint32_t calls = 0;
  };
  // Guards the routes, the counter and the last-request texts. route and route_add don't lock, so
  // their callers must hold it.
  static inline std::mutex g_fl;
  static inline std::vector<Route> g_r;
  static inline uint64_t g_total = 0;
  static inline std::string g_last_url, g_last_headers, g_last_body;

  // Matches the full URL exactly, query included, so a route must list the parameters in the order
  // the code adds them. The pointer is valid until a route is added or the routes are cleared.
  static Route* route(const std::string& m, const std::string& u) {
    for (auto& r : g_r)
      if (r.method == m && r.url == u) return &r;
    return nullptr;
  }
  static Route& route_add(const char* m, const char* u) {
    if (Route* r = route(m, u)) return *r;
    g_r.push_back(Route{m, u});
    return g_r.back();
  }

  // Leaves the transport selection and the token cache alone, so a test that wants a fresh sign-in
  // must also call cache_clear.
  static void fake_reset() {
    std::lock_guard<std::mutex> g(g_fl);
    g_r.clear();
    g_total = 0;
    g_last_url.clear(), g_last_headers.clear(), g_last_body.clear();
  }
  static int fake_set(const char* m, const char* u, int64_t st, const char* body) {
    if constexpr (J) {
      if (!m || !u || st < 100 || st > 599) return -8;
    } else {
      if (!m || !u || (strcmp(m, "GET") != 0 && strcmp(m, "POST") != 0)) return -8;
    }
    std::lock_guard<std::mutex> g(g_fl);
    Route& r = route_add(m, u);
    // Clearing has_fail lets a route that was set to fail answer again. The call count and the
    // last request body carry over.
    r.status = st, r.body = body ? body : "", r.has_body = true, r.has_fail = false;
    return 0;
  }
  static int fake_fail(const char* m, const char* u, const char* e) {
    if constexpr (J) {
      if (!m || !u || !e) return -8;
    } else {
      if (!m || !u || (strcmp(m, "GET") != 0 && strcmp(m, "POST") != 0)) return -8;
      if (!e) e = "connection refused";
    }
    std::lock_guard<std::mutex> g(g_fl);
    Route& r = route_add(m, u);
    // has_fail is tested before the stored body, so the route fails until fake_set is called for
    // it again.
    r.fail = e, r.has_fail = true, r.status = 0;
    return 0;
  }
  static int fake_calls(const char* m, const char* u) {
    std::lock_guard<std::mutex> g(g_fl);
    if constexpr (J) {
      // The total also counts requests that matched no route. Jellyfin returns it if either
      // argument is null; Emby does so only for a null URL and takes a null method as "any
      // method", adding up the counts.
      if (!m || !u) return (int)g_total;
      Route* r = route(m, u);
      return r ? (int)r->calls : 0;
    } else {
      if (!u) return (int)g_total;
      int n = 0;
      for (auto& r : g_r)
        if (r.url == u && (!m || r.method == m)) n += r.calls;
      return n;
    }
  }
  // Moves the text into a per-thread string, so the pointer stays good after the lock is released,
  // until the next such getter on this thread.
  static const char* ret(std::string s) {
    t_ret() = std::move(s);
    return t_ret().c_str();
  }
  static const char* fake_last_body(const char* u) {
    std::lock_guard<std::mutex> g(g_fl);
    Route* r = u ? route("POST", u) : nullptr;
    if (!r) return ret("");
    if (r->got_body) return ret(r->last_req_body);
    // The route exists but has received no body yet: Jellyfin gets the route's configured answer,
    // Emby an empty text.
    return ret(J ? r->body : "");
  }
  static const char* fake_last_url() {
    std::lock_guard<std::mutex> g(g_fl);
    return ret(g_last_url);
  }
  static const char* fake_last_headers() {
    std::lock_guard<std::mutex> g(g_fl);
    return ret(g_last_headers);
  }

  // One request against the routes: 0 with status and body, -1 with error.
  static int fake_do(const char* method, const char* url, const char* hdr_block, const char* body, size_t blen,
                     int64_t* st, std::string* rb, std::string* e) {
    if (!url) return *e = "null url", -1;
    std::lock_guard<std::mutex> g(g_fl);
    // Counted and recorded before the route is looked up, so unmatched requests show up in the
    // total and in the last URL.
    ++g_total;
    g_last_url = url;
    if (J) {
      g_last_headers = hdr_block ? hdr_block : "";
      g_last_body = body ? std::string(body, blen) : "";
    }
    Route* r = route(method, url);
    // An unknown URL is a proper 404 answer and not a transport failure, so the code under test
    // handles it as it would a real server's.
    if (!r) {
      *st = 404;
      *rb = J ? "Not Found" : "The requested resource could not be found.";
      return 0;
    }
    // Recorded ahead of the failure check, so a test can see what was sent to a failing route too.
    if (body) r->last_req_body.assign(body, blen), r->got_body = true;
    ++r->calls;
    if (r->has_fail) return *e = r->fail, -1;
    if (!r->has_body) return *e = "fake: no body", -1;
    *st = r->status;
    *rb = r->body;
    return 0;
  }

  // Serves requests that come through the request table. The header lines are joined with newlines
  // so that a test can read them back as one text.
  static int fake_request(void*, const quorvane_http_request* req, int64_t* st, char** err) {
    std::string hb;
    for (uint64_t i = 0; i < req->header_count; ++i) hb += std::string(req->headers[i]) + "\n";
    std::string rb, e;
    int rc = fake_do(req->method, req->url, hb.c_str(), (const char*)req->body, req->body ? req->body_len : 0, st,
                     &rb, &e);
    if (rc) {
      *err = strdup(e.c_str());
      return -1;
    }
    quorvane_on_header_fn oh;
    quorvane_on_body_fn ob;
    void* cb;
    quorvane_http_request_callbacks(req, &oh, &ob, &cb);
    // An empty answer makes no callback, which leaves the body in Collect empty.
    if (ob && !rb.empty()) ob(cb, rb.data(), rb.size());
    return 0;
  }
  static void fake_free(void*, void* p) { free(p); }
  static int f_get(void*, const char* url, char** body, int64_t* st, char** err) {
    return f_common("GET", url, nullptr, body, st, err);
  }
  // A null body becomes an empty text, because fake_do takes null to mean that no body was sent.
  static int f_post(void*, const char* url, const char* b, const char*, char** body, int64_t* st, char** err) {
    return f_common("POST", url, b ? b : "", body, st, err);
  }
  static int f_common(const char* m, const char* url, const char* b, char** body, int64_t* st, char** err) {
    *body = nullptr, *err = nullptr;
    std::string rb, e;
    // The copies made below are released by fake_free through the io's free_buf. An empty answer
    // still gives a non-null body, which http requires on the plain path.
    int rc = fake_do(m, url, "", b, b ? strlen(b) : 0, st, &rb, &e);
    if (rc) { *err = strdup(e.c_str()); return -1; }
    *body = strdup(rb.c_str());
    return 0;
  }
  static inline quorvane_http g_fake_http = {QUORVANE_HTTP_SIZE, QUORVANE_HTTP_ABI, nullptr, &fake_request,
                                             &fake_free};
  static inline QuorvaneIoHttpCtx g_fake_ctx = {QUORVANE_IO_HTTP_CTX_MAGIC, QUORVANE_IO_HTTP_CTX_SIZE,
                                                &g_fake_http, nullptr};
  // For Jellyfin the ctx leads through g_fake_ctx to the request table g_fake_http. For Emby it is
  // null, which leaves the plain get and post functions.
  static inline quorvane_io g_fake = {J ? (void*)&g_fake_ctx : nullptr, &f_get, &f_post, &fake_free};
  // Only switches the selection; routes set earlier stay in place, so the two can be done in
  // either order.
  static int use_fake() {
    std::lock_guard<std::mutex> g(g_io_lock);
    g_io = &g_fake;
    return 0;
  }
};

}  // namespace ms
