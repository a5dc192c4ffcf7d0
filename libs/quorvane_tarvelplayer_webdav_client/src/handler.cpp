// The source handler record: validate, list and stream_url over a private
// client built from each call's settings; download is refused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "tpwd_internal.h"

namespace {

// Implements a WebDAV source on three working entry points, h_validate, h_list and h_stream_url,
// which tprch_get hands out in one constant record. Each puts a Call on its stack, has load fill
// the client from the settings JSON, and uses that client only if load returned 0. Results leave
// as one NUL-terminated JSON object in the caller's buffer. Engine codes pass through
// tpwd_to_tprch, while load already returns handler codes. Two things outlive a call: the last
// error under g_hlock, and one oversized listing in g_kept under its own lock.
std::mutex g_hlock;
char g_herr[512];
int64_t g_hhttp;

// The registry answers -9 by repeating the call with a buffer four times
// larger; a listing that did not fit is kept for that retry so a large folder
// costs one PROPFIND, not four.
struct Kept {
  std::mutex lock;
  // Empty means nothing is kept; there is no separate flag.
  std::string key;
  std::string answer;
  int64_t http = 0;
  std::chrono::steady_clock::time_point until;
  // Call with lock held. std::string::clear only resets the length, so the characters are
  // overwritten first.
  void clear() {
    std::fill(key.begin(), key.end(), '\0');  // the key holds the settings, password included
    key.clear();
    answer.clear();
  }
} g_kept;
// Measured on the steady clock, so a change of the system time neither stretches nor cuts it.
constexpr std::chrono::seconds kKeepFor{3};

// The NULs between the parts cannot occur inside a C string, so two different triples never share
// a key. A null or empty path counts as "/", just as h_list treats it.
std::string kept_key(const quorvane_io* io, const char* settings, const char* path) {
  char who[32];
  snprintf(who, sizeof who, "%p", static_cast<const void*>(io));
  return std::string(who) + '\0' + (settings ? settings : "") + '\0' + (path && *path ? path : "/");
}

// State of one handler call. The destructor frees client and result on every return path, so error
// texts taken from r must be copied out before the Call goes away.
struct Call {
  tpwd_client c;
  tpwd_result r;
  // Set near the end of load; empty if load failed before that.
  std::string full_url;
  // Stays empty unless the settings hold a string "ID"; h_validate then makes a new one.
  std::string id;
  tpjson::Document doc;
  Call(const char* op) {
    tpwd_client_init(&c);
    tpwd_result_init(&r);
    tpwd_result_reset(&r, op);
  }
  ~Call() {
    tpwd_client_free(&c);
    tpwd_result_free(&r);
  }
};

// A settings value as text; false when absent or of a type that does not count.
bool setting(const tpjson::Value& root, const char* key, std::string* out) {
  tpjson::Value v = root.get(key);
  if (v.is_str()) {
    *out = std::string(v.get_str());
    return true;
  }
  if (v.is_uint()) {
    *out = std::to_string(v.get_uint());
    return true;
  }
  if (v.is_sint()) {
    *out = std::to_string(v.get_sint());
    return true;
  }
  // Spelled as words so that flag_of reads a JSON true and the string "true" alike.
  if (v.is_bool()) {
    *out = v.get_bool() ? "True" : "False";
    return true;
  }
  // The caller's string is left as it was.
  return false;
}

// Absent and empty settings both come back as "", which is why load tests only for empty.
std::string text_of(const tpjson::Value& root, const char* key) {
  std::string s;
  setting(root, key, &s);
  return s;
}

// Texts over 511 bytes are cut. Successful answers store "" here, which wipes the error of an
// earlier call.
void store_last(const char* err, int64_t http) {
  std::lock_guard<std::mutex> lk(g_hlock);
  snprintf(g_herr, sizeof g_herr, "%s", err ? err : "");
  g_hhttp = http;
}

// Records the error, writes {"error": text} if it fits, and returns the code unchanged so callers
// can return the result directly.
int fail(int code, const char* text, int64_t http, char* out, int out_size) {
  const char* t = text && *text ? text : "error";
  store_last(t, http);
  // The buffer has just proved too small and the caller will come again with a larger one, so out
  // is left untouched.
  if (code == TPRCH_E_BUFFER) return code;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object();
  tpwd_json_add_str(w, "error", t);
  w.end_object();
  const std::string& s = w.str();
  // An error object that does not fit is dropped; the text can still be read through tpwd_h_last.
  if (out && out_size > 0 && s.size() + 1 <= size_t(out_size)) memcpy(out, s.c_str(), s.size() + 1);
  return code;
}

int answer_text(const std::string& s, int64_t http, char* out, int out_size) {
  // The extra byte is the final NUL: a 100-byte answer needs out_size 101. A null or zero-sized
  // buffer also counts as too small.
  if (!out || out_size <= 0 || s.size() + 1 > size_t(out_size))
    return fail(TPRCH_E_BUFFER, "output does not fit", http, out, out_size);
  memcpy(out, s.c_str(), s.size() + 1);
  store_last("", http);
  return 0;
}

int answer(const tpjson::Writer& w, int64_t http, char* out, int out_size) {
  // A writer that failed would fail again with any buffer, so this must not return TPRCH_E_BUFFER,
  // which would set off the retry.
  if (!w.ok()) return fail(TPRCH_E_NETWORK, "output does not fit", http, out, out_size);
  return answer_text(w.str(), http, out, out_size);
}

int port_of(const std::string& s) {
  // Five digits at most keep v at or below 99999, so it cannot overflow. "00080" gives 80; "0",
  // "70000" and "+80" give -1.
  if (s.empty() || s.size() > 5) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? int(v) : -1;
}

// "true"/"false" in any case, after leading spaces, followed by the end or a space.
int flag_of(const std::string& s) {
  size_t i = s.find_first_not_of(' ');
  // -1 means no usable setting, and load then keeps the scheme taken from ServerUrl.
  if (i == std::string::npos) return -1;
  auto word = [&](const char* w) {
    size_t n = strlen(w);
    // The length test comes first so that s[i + n] stays in range. " True x" matches "true";
    // "trueish" does not.
    return s.size() - i >= n && tpwd_ascii_ncasecmp(s.c_str() + i, w, n) == 0 && (s.size() == i + n || s[i + n] == ' ');
  };
  if (word("true")) return 1;
  if (word("false")) return 0;
  return -1;
}

int config_fail(tpwd_client* c, tpwd_result* r) {
  // Copied first because tpwd_c_error writes to the same result the text comes from.
  std::string t = r->error;
  return tpwd_c_error(c, r, TPRCH_E_CONFIG, "%s", t.c_str());
}

// Loads the settings into the call's client; 0 or a handler code with the error text in the result.
int load(Call& k, const quorvane_io* io, const char* settings_json) {
  tpwd_client* c = &k.c;
  tpwd_result* r = &k.r;
  if (!settings_json) return tpwd_c_error(c, r, TPRCH_E_CONFIG, "settings_json is NULL");
  if (!k.doc.parse(settings_json, tpjson::MODE_STRICT) || !k.doc.root().is_obj())
    return tpwd_c_error(c, r, TPRCH_E_CONFIG, "settings_json is not a JSON object");
  tpjson::Value root = k.doc.root();
  std::string full = text_of(root, "FullUrl"), server = text_of(root, "ServerUrl"),
              port = text_of(root, "ServerPort"), https = text_of(root, "UseHttps"), path = text_of(root, "Path"),
              user = text_of(root, "UserName"), pass = text_of(root, "Password");
  // BasePath counts only when Path is absent or empty.
  if (path.empty()) path = text_of(root, "BasePath");
  tpjson::Value idv = root.get("ID");
  if (idv.is_str()) k.id = std::string(idv.get_str());
  // FullUrl wins outright: ServerUrl, ServerPort, UseHttps and both path settings are then
  // ignored.
  if (!full.empty()) {
    if (tpwd_c_set_server(c, full.c_str(), r) != 0) return config_fail(c, r);
  } else {
    if (server.empty()) return tpwd_c_error(c, r, TPRCH_E_CONFIG, "settings need FullUrl or ServerUrl");
    tpwd_url u;
    bool secure = false;
    if (tpwd_url_parse(server.c_str(), &u) == 0) {
      secure = strcmp(u.scheme, "https") == 0;
    } else if (tpwd_url_parse(("http://" + server).c_str(), &u) != 0) {
      return tpwd_c_error(c, r, TPRCH_E_CONFIG, "ServerUrl is not a host or an http(s) URL");
    }
    int f = flag_of(https);
    if (f >= 0) secure = f == 1;
    long pv = u.explicit_port ? u.port : secure ? 443 : 80;
    if (!port.empty()) {
      pv = port_of(port);
      if (pv < 0) return tpwd_c_error(c, r, TPRCH_E_CONFIG, "ServerPort is not a port number");
    }
    char srv[512];
    snprintf(srv, sizeof srv, "%s://%s:%ld", secure ? "https" : "http", u.host, pv);
    if (tpwd_c_set_server(c, srv, r) != 0) return config_fail(c, r);
    std::string base = path;
    // A path inside ServerUrl is the fallback for an empty Path. It arrives percent-encoded while
    // the client's base is plain text, encoded again further down, so "/My%20Films" must become
    // "/My Films" here.
    if (base.empty() && u.path[0]) {
      tpwd_buf dec;
      if (tpwd_pct_decode(u.path, strlen(u.path), &dec) != 0) {
        tpwd_buf_free(&dec);
        return tpwd_c_error(c, r, TPRCH_E_CONFIG, "out of memory");
      }
      base.assign(dec.data, size_t(dec.len));
      tpwd_buf_free(&dec);
      // A decoded %00 would cut the base short at c_str() and point the source at another folder.
      if (strlen(base.c_str()) != base.size()) return tpwd_c_error(c, r, TPRCH_E_CONFIG, "base path rejected");
    }
    if (base.empty()) base.push_back('/');
    if (tpwd_c_set_base(c, base.c_str(), r) != 0) return config_fail(c, r);
  }
  // A password without a user name is ignored. c->user then stays unset, and h_stream_url sends no
  // Authorization header.
  if (!user.empty()) {
    c->user = tpwd_strdup(user.c_str());
    c->pass = tpwd_strdup(pass.c_str());
    if (!c->user || !c->pass) return tpwd_c_error(c, r, TPRCH_E_CONFIG, "out of memory");
  }
  tpwd_buf enc;
  if (tpwd_path_encode(c->base, &enc) != 0) {
    tpwd_buf_free(&enc);
    return tpwd_c_error(c, r, TPRCH_E_CONFIG, "out of memory");
  }
  // Built from the client's own fields rather than the raw settings, so the port is always written
  // out. h_validate returns it as FullUrl, which load accepts through its first branch.
  char head[300];
  snprintf(head, sizeof head, "%s://%s:%d", c->scheme, c->host, int(c->port));
  k.full_url = std::string(head) + enc.data;
  tpwd_buf_free(&enc);
  // Checked last, so faulty settings are reported before a missing HTTP extension.
  c->http = tpwd_http_for(io);
  if (!c->http)
    return tpwd_c_error(c, r, TPRCH_E_NOTSUPPORTED, "the quorvane_io has no quorvane_http extension bound (SPEC D1)");
  return 0;
}

// The item name as the registry takes it, into *o: no '/', never empty.
void item_name(const char* name, const char* path, std::string* o) {
  const char* n = name ? name : "";
  // Falls back to the last path segment: "/Films/a.mkv" gives "a.mkv".
  if (!*n || strcmp(n, "/") == 0) {
    const char* sl = strrchr(path, '/');
    n = sl ? sl + 1 : path;
  }
  o->clear();
  // Copying byte by byte is fine in UTF-8, where '/' never occurs inside a longer sequence.
  // "AC/DC" stays one name instead of reading as two path levels.
  for (const char* p = n; *p; p++) {
    if (*p == '/') *o += "\xE2\x88\x95";  // U+2215 DIVISION SLASH
    else *o += *p;
  }
  if (o->empty()) *o = "\xE2\x88\x95";  // the root itself
}

// The engine names a folder by its path below the base path; the user knows it by its path
// on the server ("PROPFIND /Media/Nope: HTTP 404", not "PROPFIND /: ...").
void name_folder_on_server(Call& k, int code) {
  static const char kHead[] = "PROPFIND /";
  std::string base(k.c.base);
  const char* e = k.r.error;
  // With base "/" both paths are the same, so the text stays.
  if (base.size() <= 1 || strncmp(e, kHead, sizeof kHead - 1) != 0) return;
  // sizeof counts the NUL, so minus 2 lands on the "/" that starts the listed path.
  const char* colon = strstr(e + sizeof kHead - 2, ": ");
  if (!colon) return;
  base.pop_back();  // its final "/"
  std::string listed(e + sizeof kHead - 2, size_t(colon - (e + sizeof kHead - 2)));
  // With base "/Media/", "PROPFIND /Nope: HTTP 404" turns into "PROPFIND /Media/Nope: HTTP 404",
  // and a listed "/" into plain "/Media". The text is complete before tpwd_c_error overwrites the
  // error that e and colon point into.
  std::string text = "PROPFIND " + base + (listed == "/" ? "" : listed) + colon;
  tpwd_c_error(&k.c, &k.r, code, "%s", text.c_str());  // masks the password again
}

// A listing the server refused, said in words as the user sees it, the request in brackets:
// "the server refused access to the folder "/Secret" (PROPFIND /Secret: HTTP 403)".
void say_refusal(Call& k, int code) {
  static const char kHead[] = "PROPFIND ";
  const char* e = k.r.error;
  if ((k.r.http != 401 && k.r.http != 403) || strncmp(e, kHead, sizeof kHead - 1) != 0) return;
  const char* colon = strstr(e, ": HTTP ");
  // Anything after the status already says more than the status does.
  if (!colon || colon[strlen(": HTTP 401")] != '\0') return;
  // Both are copies because the calls below overwrite the text e points to.
  const std::string request(e), folder(e + sizeof kHead - 1, size_t(colon - (e + sizeof kHead - 1)));
  if (k.r.http == 401)
    tpwd_c_error(&k.c, &k.r, code, "the server refused the user name or password (%s)", request.c_str());
  else
    tpwd_c_error(&k.c, &k.r, code, "the server refused access to the folder \"%s\" (%s)", folder.c_str(),
                 request.c_str());
}

int h_validate(const quorvane_io* io, const char* settings_json, char* out, int out_size) {
  Call k("validate");
  if (int rc = load(k, io, settings_json)) return fail(rc, k.r.error, k.r.http, out, out_size);
  // Listing the base folder tests address, login and base path in one request.
  int rc = tpwd_c_list(&k.c, &k.r, "/", 1);
  // Must run before say_refusal, which replaces the "PROPFIND /" opening that this step looks for.
  if (rc) name_folder_on_server(k, rc);
  if (rc) say_refusal(k, rc);
  if (rc) return fail(tpwd_to_tprch(rc, k.r.http), k.r.error, k.r.http, out, out_size);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object();
  tpwd_json_add_str(w, "FullUrl", k.full_url.c_str());
  w.member("RuntimeType", "WebDAV");
  if (k.id.empty()) {
    unsigned char b[16];
    // If no random bytes are to be had, the ID is simply left out and validation still succeeds.
    if (tpwd_random(b, sizeof b) == 0) {
      // Sets the version 4 and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF
      // becomes 0xBF in the next line.
      b[6] = (b[6] & 0x0F) | 0x40;
      b[8] = (b[8] & 0x3F) | 0x80;
      char id[40];
      snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
               b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
      w.member("ID", id);
    }
  }
  w.end_object();
  return answer(w, k.r.http, out, out_size);
}

int h_list(const quorvane_io* io, const char* settings_json, const char* path, char* out, int out_size) {
  {
    // The lock covers only this block, so no other call waits on it during the network request.
    std::lock_guard<std::mutex> lk(g_kept.lock);
    // Testing for empty first avoids building a key, password included, when nothing is kept.
    if (!g_kept.key.empty()) {
      bool hit = std::chrono::steady_clock::now() < g_kept.until && g_kept.key == kept_key(io, settings_json, path);
      if (hit) {
        // If the buffer is still too small the listing stays for the next try, with its deadline
        // unchanged. This takes g_hlock while holding g_kept.lock; no code here takes them in the
        // opposite order.
        int rc = answer_text(g_kept.answer, g_kept.http, out, out_size);
        if (rc == 0) g_kept.clear();
        return rc;
      }
      // There is one slot, so a call for anything else, or one that comes too late, empties it.
      g_kept.clear();
    }
  }
  Call k("list");
  if (int rc = load(k, io, settings_json)) return fail(rc, k.r.error, k.r.http, out, out_size);
  int rc = tpwd_c_list(&k.c, &k.r, path && *path ? path : "/", 1);
  if (rc) name_folder_on_server(k, rc);
  if (rc) say_refusal(k, rc);
  if (rc) return fail(tpwd_to_tprch(rc, k.r.http), k.r.error, k.r.http, out, out_size);
  // Every text goes in through tpwd_json_add_str, which has already made it valid UTF-8.
  tpjson::Writer w(tpjson::Utf8::Pass);
  w.begin_object().key("items").begin_array();
  const tpwd_items& it = k.r.items;
  std::string name;
  for (uint64_t i = 0; i < it.count; i++) {
    const tpwd_item& e = it.v[i];
    const char* p = tpwd_items_get(&it, e.path);
    // The path is what h_stream_url gets back later. Replacing bad bytes would make it name a
    // different file, so the item is skipped.
    if (!tpwd_utf8_valid(p, strlen(p))) {
      tpwd_warn(&k.r.warnings, "item with a non-UTF-8 path left out of the tprch listing");
      continue;
    }
    w.begin_object();
    item_name(tpwd_items_get(&it, e.name), p, &name);
    tpwd_json_add_str(w, "name", name.c_str());
    tpwd_json_add_str(w, "path", p);
    w.member("folder", bool(e.collection));
    // A negative size makes h_stream_url ask the server instead of trusting the entry.
    w.member("size", e.collection ? int64_t(-1) : e.content_length);
    w.member("mtime_ms", e.last_modified);
    // Negative offsets mean the server gave no such value, and the member is left out.
    if (e.content_type >= 0) tpwd_json_add_str(w, "content_type", tpwd_items_get(&it, e.content_type));
    if (e.etag >= 0) tpwd_json_add_str(w, "etag", tpwd_items_get(&it, e.etag));
    w.end_object();
  }
  w.end_array().end_object();
  rc = answer(w, k.r.http, out, out_size);
  if (rc == TPRCH_E_BUFFER) {
    std::lock_guard<std::mutex> lk(g_kept.lock);
    g_kept.clear();
    // Must match the key the retry builds at the top, so it uses the path as passed in.
    g_kept.key = kept_key(io, settings_json, path);
    // Comes after answer, which still needed the writer's text.
    g_kept.answer = w.take();
    g_kept.http = k.r.http;
    g_kept.until = std::chrono::steady_clock::now() + kKeepFor;
  }
  return rc;
}

int h_stream_url(const quorvane_io* io, const char* settings_json, const char* entry_json, char* out, int out_size) {
  Call k("stream_url");
  if (int rc = load(k, io, settings_json)) return fail(rc, k.r.error, k.r.http, out, out_size);
  const char* need = "entry_json needs a \"path\" from list";
  tpjson::Document e;
  if (!entry_json || !e.parse(entry_json, tpjson::MODE_STRICT) || !e.root().is_obj() || e.root().size() == 0)
    return fail(TPRCH_E_NOTFOUND, need, 0, out, out_size);
  tpjson::Value pv = e.root().get("path");
  if (!pv.is_str() || pv.get_str().empty()) return fail(TPRCH_E_NOTFOUND, need, 0, out, out_size);
  // Refused before any request is made; only a JSON true counts.
  if (e.root().get("folder").is_true()) return fail(TPRCH_E_NOTFOUND, "entry is a folder, not a stream", 0, out, out_size);
  std::string raw(pv.get_str());
  char norm[4096];
  int nr = strlen(raw.c_str()) != raw.size() ? TPWD_ERR_UNSAFE_PATH : tpwd_path_norm(raw.c_str(), norm, sizeof norm, nullptr);
  if (nr) return fail(tpwd_to_tprch(nr, 0), "entry path rejected", 0, out, out_size);
  int64_t size = -1;
  tpjson::Value sv = e.root().get("size");
  int64_t given;
  // A size from the listing saves a request, but then nothing here checks that the file still
  // exists.
  if (sv.is_int() && sv.get_int64(&given) && given >= 0) {
    size = given;
  } else {
    int rc = tpwd_c_stat(&k.c, &k.r, norm);
    if (rc) return fail(tpwd_to_tprch(rc, k.r.http), k.r.error, k.r.http, out, out_size);
    const tpwd_item& it = k.r.items.v[0];
    if (it.collection) return fail(TPRCH_E_NOTFOUND, "entry is a collection, not a stream", k.r.http, out, out_size);
    size = it.content_length;
  }
  tpwd_buf url;
  if (tpwd_c_url(&k.c, norm, 0, &url) != 0) {
    tpwd_buf_free(&url);
    return fail(TPRCH_E_NETWORK, "output does not fit", k.r.http, out, out_size);
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object();
  tpwd_json_add_str(w, "url", url.data);
  tpwd_buf_free(&url);
  // "Translate: f" asks servers such as IIS for the stored file itself, not the output of running
  // it.
  w.key("headers").begin_object().member("translate", "f");
  if (k.c.user) {
    // Basic authentication is the base64 of user, colon and password: "a:b" gives "Basic YTpi".
    tpwd_buf pair, b64;
    tpwd_buf_adds(&pair, k.c.user);
    tpwd_buf_addc(&pair, ':');
    tpwd_buf_adds(&pair, k.c.pass ? k.c.pass : "");
    tpwd_buf_adds(&b64, "Basic ");
    tpwd_base64(pair.data, pair.len, &b64);
    w.member("Authorization", b64.data ? b64.data : "");
    // Clears up to cap, not len, to cover the whole allocation, and must come before the frees
    // below.
    if (pair.data) memset(pair.data, 0, size_t(pair.cap));
    if (b64.data) memset(b64.data, 0, size_t(b64.cap));
    tpwd_buf_free(&pair);
    tpwd_buf_free(&b64);
  }
  w.end_object();
  w.member("size", size);
  w.end_object();
  return answer(w, k.r.http, out, out_size);
}

int h_download(const quorvane_io*, const char*, const char*, char* out, int out_size) {
  return fail(TPRCH_E_NOTSUPPORTED, "WebDAV sources have no download capability; play the stream URL instead", 0, out,
              out_size);
}

// Initialised by position, so the order must follow the fields of tprch_handler.
const tprch_handler g_handler = {"WebDAV", 0x2b, h_validate, h_list, h_stream_url, h_download};

}  // namespace

// Takes engine codes only; the codes load returns are already translated and must not go through
// here.
int tpwd_to_tprch(int code, int64_t http) {
  switch (code) {
    case TPWD_OK: return TPRCH_OK;
    case TPWD_ERR_TRANSPORT:
    case TPWD_ERR_OOM: return TPRCH_E_NETWORK;
    // The one case where the status decides: 429 is a rate limit, 503 a network error, 405 a
    // protocol error.
    case TPWD_ERR_HTTP: return http == 429 ? TPRCH_E_RATELIMIT : http >= 500 ? TPRCH_E_NETWORK : TPRCH_E_PROTOCOL;
    case TPWD_ERR_XML: return TPRCH_E_PROTOCOL;
    case TPWD_ERR_AUTH: return TPRCH_E_AUTH;
    case TPWD_ERR_NOT_FOUND:
    case TPWD_ERR_UNSAFE_PATH: return TPRCH_E_NOTFOUND;
    case TPWD_ERR_CONFLICT:
    case TPWD_ERR_NOT_ARMED: return TPRCH_E_PROTOCOL;
    case TPWD_ERR_NO_IO: return TPRCH_E_NOTSUPPORTED;
    case TPWD_ERR_INVALID_ARG: return TPRCH_E_CONFIG;
    default: return TPRCH_E_PROTOCOL;
  }
}

// Reports the latest call from any thread, so another call in between replaces it. Either pointer
// may be null, and a long text is cut to err_size.
int tpwd_h_last(char* err, size_t err_size, int64_t* http) {
  std::lock_guard<std::mutex> lk(g_hlock);
  if (err && err_size) snprintf(err, err_size, "%s", g_herr);
  if (http) *http = g_hhttp;
  return 0;
}

// The record has static storage, so the caller must not free it.
extern "C" TPWD_API const tprch_handler* tprch_get(void) { return &g_handler; }
