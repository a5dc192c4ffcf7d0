// Exported functions and the source handler.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "tpdmc.h"
#include "tpffa.h"
#include "tpjson.h"
#include "tprch.h"

namespace tpdmc {
// Offers the DLNA client in two forms: a handler table for the source registry and flat C
// functions. A handler call reads JSON settings, and validation and listing make sure the named
// device is cached before going on; answers go into the caller's buffer as JSON, usually with an
// error object on failure. Browsing fills the shared table g_items, which the stream URL, locator
// and item functions read afterwards, so a browse has to come first. Device and item tables are
// read under the recursive lock(), while flat functions hand out text from static buffers that a
// later call overwrites.
extern char g_err[1024];
}
using namespace tpdmc;

namespace {

// These buffers back the pointers that the exported functions return, so a caller has to copy the
// text before the next call that fills the same buffer.
char g_dev_json[2048];
char g_item_json_buf[2048];
char g_resolved[1280];
char g_best[1200];
std::string g_didl_json;
bool g_didl_json_set = false;

// Titles become names the registry accepts.
std::string item_name(const item& it) {
  // The title is made valid UTF-8 first, so the loop can work byte by byte: bytes from 0x80 up
  // belong to multi-byte characters and pass unchanged. "AC/DC" keeps its look but loses the real
  // slash, and a tab becomes a space.
  std::string src = tpjson::sanitize_utf8(it.title);
  std::string o;
  for (unsigned char c : src) {
    if (c == '/') o += "\xE2\x88\x95";  // U+2215 DIVISION SLASH
    else if (c < 0x20 || c == 0x7F) o += ' ';
    else o += static_cast<char>(c);
  }
  // An empty title counts as blank too, since the loop then finds no other character. The id
  // stands in for it, and the division slash for an empty id, so the result is not empty.
  bool blank = true;
  for (char c : o)
    if (c != ' ') blank = false;
  if (blank) o = tpjson::sanitize_utf8(it.id);
  if (o.empty()) o = "\xE2\x88\x95";
  return o;
}

// Copies the whole text or nothing: a text of 10 bytes needs out_size 11 for its NUL. When it does
// not fit, the buffer is left as an empty string, so no cut JSON reaches the caller.
int copy_out(const std::string& s, char* out, int out_size, bool need_msg) {
  if (!out || out_size <= 0 || s.size() + 1 > static_cast<size_t>(out_size)) {
    if (out && out_size > 0) out[0] = 0;
    if (need_msg) set_err("output buffer too small: need %u bytes", static_cast<unsigned>(s.size() + 1));
    else set_err("output buffer too small");
    return TPRCH_E_BUFFER;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

// A failure's text goes into the answer as {"error":...}, where the registry reads it
// (the last error alone never reaches the user).
int fail_out(int code, char* out, int out_size) {
  // The text comes from g_err, so set_err has to run before this call. The code passed in is
  // returned unchanged, also when there is no buffer or the error object does not fit, in which
  // case the buffer is emptied.
  if (!out || out_size <= 0) return code;
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("error", std::string(tpdmc::g_err)).end_object();
  if (w.ok() && w.str().size() + 1 <= static_cast<size_t>(out_size)) memcpy(out, w.str().c_str(), w.str().size() + 1);
  else out[0] = 0;
  return code;
}

// The registry's transport for the length of one handler call.
struct io_scope {
  // The destructor ends the override on each way out of a handler, early error returns included.
  // The object therefore has to live until the last request of the call is done.
  explicit io_scope(const quorvane_io* io) { io_override(io); }
  ~io_scope() { io_override_clear(); }
  io_scope(const io_scope&) = delete;
  io_scope& operator=(const io_scope&) = delete;
};

// Succeeds only when the text parses strictly and its root is an object, so callers may look up
// members straight away. The document belongs to the caller and has to outlive the values read
// from it.
bool read_settings(const char* settings_json, tpjson::Document& doc) {
  const char* t = settings_json ? settings_json : "";
  return doc.parse(t, strlen(t), tpjson::READ_STRICT) && doc.root().is_obj();
}

// A missing member and one that is not a string both give "". The limit counts bytes; UDN and id
// callers pass 79 because those texts go into 80-byte buffers with a NUL.
std::string str_member(const tpjson::Value& root, const char* key, size_t max) {
  tpjson::Value v = root.get(key);
  if (!v.is_str()) return "";
  std::string s(v.get_str());
  if (s.size() > max) s.resize(max);
  return s;
}

bool http_url(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// Under lock: the cached device that the key names, also when one of them lacks "uuid:".
const device* matching_device_locked(const char* key) {
  // An exact key wins over the looser comparison, which runs only when the exact lookup finds
  // nothing. The pointer leads into the shared table, so it may be used only while the caller
  // holds the lock.
  if (const device* d = device_at_locked(find_device_locked(key))) return d;
  for (int i = 0; i < device_count_locked(); ++i)
    if (device_keys_match(device_at_locked(i)->key, key)) return device_at_locked(i);
  return nullptr;
}

// The device through "Location" when discovery has not cached it, and the UDN to name it by
// in *use_udn. A validation asks the device at "Location" even when it is cached, so a
// server that went away does not pass. Without discovery the description URL is what a
// user has: a "UDN" that is empty or that URL itself takes the UDN the description gives.
int ensure_device(const tpjson::Value& root, const std::string& udn, bool validating, std::string* use_udn) {
  // A URL typed in as the UDN serves as the description address when "Location" holds no http or
  // https URL.
  std::string loc = str_member(root, "Location", 2048);
  if (!http_url(loc) && http_url(udn)) loc = udn.substr(0, 2048);
  bool have_loc = http_url(loc);
  *use_udn = udn;
  // Adopting means taking whatever UDN the description reports. With UDN "uuid:1" and a Location,
  // nothing is adopted and the device has to match that UDN; with an empty UDN and the same
  // Location, the address alone identifies it.
  const bool adopt = have_loc && (udn.empty() || udn == loc);
  if (udn.empty() && !have_loc) {
    set_err("DLNA settings need UDN");
    return TPRCH_E_CONFIG;
  }
  char key[80] = "";
  // When adopting, the key stays empty because there is no UDN to compare with yet.
  if (!adopt) device_key(udn.c_str(), key, sizeof key);
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    const device* d = nullptr;
    // Without a UDN the cache is searched by description URL, which has to be equal character for
    // character.
    if (adopt) {
      for (int i = 0; !d && i < device_count_locked(); ++i)
        if (loc == device_at_locked(i)->location) d = device_at_locked(i);
    } else {
      d = matching_device_locked(key);
    }
    // A cached device settles the matter unless this is a validation that has an address to ask.
    // The caller's spelling of the UDN is replaced only when its key differs from the cached one,
    // so that later exact lookups succeed.
    if (d && !(validating && have_loc)) {
      if (adopt || strcmp(d->key, key) != 0) *use_udn = d->udn;
      return 0;
    }
  }
  if (!have_loc) {
    if (validating)
      set_err("unknown device %s: no device found on the network has this UDN, and the settings give no "
              "description URL to ask",
              udn.c_str());
    else
      set_err("unknown device %s", udn.c_str());
    g_code = -4;
    return TPRCH_E_NOTFOUND;
  }
  char err[1024], found[80] = "";
  // The block holding the lock has ended before this point, so this function does not keep the
  // device table locked while it waits for the network.
  if (devices_add_from_location(loc.c_str(), key, err, sizeof err, found, sizeof found) != 0) {
    if (validating) set_err("%s (description URL %.600s)", err, loc.c_str());
    else set_err("%s", err);
    return TPRCH_E_NETWORK;
  }
  char found_key[80];
  device_key(found, found_key, sizeof found_key);
  // Callers pass the same string as udn and as *use_udn, so it may be overwritten only once udn is
  // no longer needed. Here, as in the cached case above, the return follows at once.
  if (adopt || strcmp(found_key, key) != 0) *use_udn = found;
  return 0;
}

// Validation goes from settings to device to service: the settings must be an object, the device
// must be reachable or cached, and it must offer something to browse. The answer is a normalised
// settings object carrying the UDN that ensure_device settled on, which may differ from the one
// passed in.
int h_validate(const quorvane_io* io, const char* settings_json, char* out, int out_size) {
  startup();
  io_scope scope(io);
  tpjson::Document doc;
  if (!read_settings(settings_json, doc)) {
    set_err("settings_json is not a JSON object");
    return fail_out(TPRCH_E_CONFIG, out, out_size);
  }
  std::string udn = str_member(doc.root(), "UDN", 79);
  if (int rc = ensure_device(doc.root(), udn, true, &udn)) return fail_out(rc, out, out_size);
  // Listing browses the ContentDirectory: a device without one (a renderer) cannot be a source.
  {
    char key[80];
    device_key(udn.c_str(), key, sizeof key);
    std::lock_guard<std::recursive_mutex> g(lock());
    // The device is looked up again because ensure_device hands back a name, not a pointer. It can
    // have left the table in between; d is then null, the loop does not run and the device counts
    // as not browsable.
    const device* d = device_at_locked(find_device_locked(key));
    bool browsable = false;
    for (int i = 0; d && i < d->nsvc; ++i) {
      static const char kCd[] = "ContentDirectory:1";
      size_t tl = strlen(d->svc[i].type);
      // Compares the end of the service type, so "urn:schemas-upnp-org:service:ContentDirectory:1"
      // matches on its last 18 characters. The length test comes first, because a shorter type
      // would put the pointer before the start of the string.
      browsable |= tl >= sizeof kCd - 1 && strcmp(d->svc[i].type + tl - (sizeof kCd - 1), kCd) == 0;
    }
    if (!browsable) {
      set_err("%s (%s) has no ContentDirectory service to browse", d && d->name[0] ? d->name : udn.c_str(),
              d ? d->device_type : "?");
      g_code = -4;
      return fail_out(TPRCH_E_NOTFOUND, out, out_size);
    }
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("RuntimeType", "DLNA").member("UDN", udn).end_object();
  if (!w.ok()) return TPRCH_E_PROTOCOL;
  // A caller without a buffer still gets the verdict: the settings are valid, only the normalised
  // text is not delivered.
  if (!out || out_size <= 0) return 0;
  return copy_out(w.str(), out, out_size, false);
}

// The registry answers a too-small buffer by calling again with a larger one: the
// listing that did not fit is kept for that retry instead of browsing again.
std::string g_pending_key, g_pending_json;
// Time of the last failed delivery from now_ms(). It and the two strings above belong together and
// are touched only under g_pending_mu, which is separate from the table lock.
int64_t g_pending_at = 0;
std::mutex g_pending_mu;

// A listing is either handed over from the kept copy or browsed anew. In the second case the JSON
// entries are produced page by page through a callback, and a result too large for the buffer is
// kept for the next call.
int h_list(const quorvane_io* io, const char* settings_json, const char* path, char* out, int out_size) {
  startup();
  // Settings and path together identify a request; the newline keeps the two parts apart.
  std::string pkey(settings_json ? settings_json : "");
  pkey.push_back('\n');
  pkey.append(path ? path : "");
  {
    std::lock_guard<std::mutex> g(g_pending_mu);
    // The kept listing serves the same request for 10 seconds. Each further attempt with too small
    // a buffer restarts that time, and a successful copy drops the listing, so the next identical
    // request browses again.
    if (!g_pending_key.empty() && pkey == g_pending_key && now_ms() - g_pending_at < 10000) {
      int rc = copy_out(g_pending_json, out, out_size, true);
      if (rc == 0) g_pending_key.clear(), g_pending_json.clear();
      else g_pending_at = now_ms();
      return rc;
    }
    // A different or late request discards the kept listing, so at most one is held in memory.
    g_pending_key.clear();
    g_pending_json.clear();
  }
  // The transport is set only from here on, as a delivery from the kept copy needs no network.
  io_scope scope(io);
  tpjson::Document doc;
  std::string udn;
  if (!read_settings(settings_json, doc)) {
    set_err("DLNA settings need UDN");
    return fail_out(TPRCH_E_CONFIG, out, out_size);
  }
  udn = str_member(doc.root(), "UDN", 79);
  char object[80];
  // The path names the container to list; without one the "ObjectID" setting does, and failing
  // both it is "0", the root container of a ContentDirectory.
  if (path && *path) copy_cut(object, sizeof object, path);
  else copy_cut(object, sizeof object, str_member(doc.root(), "ObjectID", 79).c_str());
  if (!object[0]) copy_cut(object, sizeof object, "0");
  if (int rc = ensure_device(doc.root(), udn, false, &udn)) return fail_out(rc, out, out_size);
  // The entries are written as the pages come in, while the next page is on its way.
  struct listing {
    tpjson::Writer w{tpjson::Utf8::Replace};
    // Counts the table entries already turned into JSON, so take() can run after each page and
    // once more at the end without repeating one. After pages of 256 and 100 items it goes from 0
    // to 256 to 356.
    int written = 0;
    // Reads g_items, so the lock has to be held; browse_invoke holds it while it calls back.
    void take() {
      for (; written < g_items.n; ++written) {
        const item& it = g_items.v[written];
        // The size field also tells whether there is something to play: an entry with a URL has
        // its size, or 0 when the size is negative, and one without a URL has -1. The id appears
        // as both path and backend_id, so an entry can be listed further or looked up later.
        w.begin_object()
            .member("name", item_name(it))
            .member("path", it.id)
            .member("folder", it.folder)
            .member("size", static_cast<int64_t>(!it.url.empty() ? (it.size < 0 ? 0 : it.size) : -1))
            .member("backend_id", it.id)
            .member("locator", it.url)
            .end_object();
      }
    }
  } l;
  l.w.begin_array();
  char err[1024] = "";
  int n = browse_invoke(
      udn.c_str(), object, 0, 0, err, sizeof err, [](void* c) { static_cast<listing*>(c)->take(); }, &l);
  if (n < 0) {
    set_err("%s", err);
    // browse_invoke reports failure as a negative count, so the kind of failure is taken from
    // g_code. Codes without a case of their own are treated as network errors.
    switch (g_code) {
      case -12: return fail_out(TPRCH_E_AUTH, out, out_size);
      case -4: return fail_out(TPRCH_E_NOTFOUND, out, out_size);
      case -9: return fail_out(TPRCH_E_PROTOCOL, out, out_size);
      default: return fail_out(TPRCH_E_NETWORK, out, out_size);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    l.take();  // the last page, or a whole listing served from the cache
    l.w.end_array();
  }
  tpjson::Writer& w = l.w;
  if (!w.ok()) return TPRCH_E_PROTOCOL;
  int rc = copy_out(w.str(), out, out_size, true);
  // Only the size failure keeps the text. The registry's retry then finds it under the same key
  // without asking the device again.
  if (rc == TPRCH_E_BUFFER) {
    std::lock_guard<std::mutex> g(g_pending_mu);
    g_pending_key = pkey;
    g_pending_json = w.str();
    g_pending_at = now_ms();
  }
  return rc;
}

// A locator comes from the caller's JSON and not from the item table, so it is accepted only for
// the host of a device that is cached now.
bool url_on_device_host(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  std::lock_guard<std::recursive_mutex> g(lock());
  for (int i = 0; i < device_count_locked(); ++i) {
    device* d = device_at_locked(i);
    if (same_host(url.c_str(), d->location)) return true;
  }
  return false;
}

// Why a res URL is not for the player, or null: only http and https URLs with a host play
// (a server must not steer it to local files or other schemes).
const char* unplayable_reason(const std::string& url) {
  // The colon has to come before the first slash to end a scheme. "/media/a.mkv" has no colon and
  // "dir/a:b" has it too late, so both are refused as having no scheme.
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && slash < colon))
    return "not a URL with a scheme";
  std::string scheme = url.substr(0, colon);
  for (char& ch : scheme) ch = char(tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return "only http and https URLs are played";
  if (url.compare(colon, 3, "://") != 0 || url.size() == colon + 3 || url[colon + 3] == '/')
    return "no host";
  if (url.find_first_of(" \t\r\n") != std::string::npos) return "white space in the URL";
  return nullptr;
}

// Answers from memory without contacting the device: the entry's id is looked up in the item
// table, then its locator is tried, and the URL found has to pass unplayable_reason before it is
// returned.
int h_stream_url(const quorvane_io*, const char*, const char* entry_json, char* out, int out_size) {
  startup();
  tpjson::Document doc;
  if (!read_settings(entry_json, doc)) {
    set_err("entry_json is not a JSON object");
    return fail_out(TPRCH_E_CONFIG, out, out_size);
  }
  std::string id;
  // The first of these members that is a non-empty string wins. Entries written by h_list carry
  // the same id in the last two.
  for (const char* k : {"id", "backend_id", "path"}) {
    id = str_member(doc.root(), k, 79);
    if (!id.empty()) break;
  }
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    for (int i = 0; i < g_items.n; ++i)
      if (id == g_items.v[i].id) {
        // The URL is copied out under the lock, as a browse on another thread can replace the
        // table once the lock is released.
        url = g_items.v[i].url;
        break;
      }
  }
  // An entry of an earlier listing still plays through its locator on the device's host.
  if (url.empty()) {
    std::string loc = str_member(doc.root(), "locator", 1023);
    if (!loc.empty() && url_on_device_host(loc)) url = loc;
  }
  if (url.empty()) {
    set_err("entry id not in the last listing (browse first)");
    return fail_out(TPRCH_E_NOTFOUND, out, out_size);
  }
  // A protocol failure, not "unsupported": the registry would try other handlers and
  // drop this text.
  if (const char* why = unplayable_reason(url)) {
    set_err("stream URL %.300s refused: %s", url.c_str(), why);
    return fail_out(TPRCH_E_PROTOCOL, out, out_size);
  }
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object().member("url", url).end_object();
  if (!w.ok()) return TPRCH_E_PROTOCOL;
  return copy_out(w.str(), out, out_size, false);
}

int h_download(const quorvane_io*, const char*, const char*, char*, int) {
  startup();
  set_err("DLNA sources do not download");
  return TPRCH_E_NOTSUPPORTED;
}

const tprch_handler g_tprch = {"DLNA", 0x23, h_validate, h_list, h_stream_url, h_download};

// The private accessor's backend lists through the same browse.
struct ffa_ctx {
  std::string udn;
};
// Stores the UDN in the context that tpdmc_tpffa_register allocated. Settings that are no object
// or lack a UDN make the open fail.
int b_open(void* ctx, const char* config_json) {
  tpjson::Document doc;
  if (!read_settings(config_json, doc)) return -1;
  static_cast<ffa_ctx*>(ctx)->udn = str_member(doc.root(), "UDN", 79);
  return static_cast<ffa_ctx*>(ctx)->udn.empty() ? -1 : 0;
}
// The private instance is never reached from outside; listing goes through the handler.
int b_list(void*, const char*, tpffa_page*) { return TPFFA_UNSUPPORTED; }
// Looks for an item with this id and a URL in the present table, so it finds only what the latest
// browse or DIDL parse left there. A URL that does not fit the buffer is refused instead of being
// cut, since a shortened URL would name something else.
int b_locator(void*, const char* path, char* out, size_t cap) {
  if (!path || !out || !cap) return TPFFA_INVALID_ARG;
  std::lock_guard<std::recursive_mutex> g(lock());
  for (int i = 0; i < g_items.n; ++i)
    if (g_items.v[i].id == path && !g_items.v[i].url.empty()) {
      if (g_items.v[i].url.size() >= cap) return TPFFA_INVALID_ARG;
      copy_cut(out, cap, g_items.v[i].url.c_str());
      return TPFFA_OK;
    }
  return TPFFA_NOT_FOUND;
}
// The context is not freed here, because it belongs to the registration and not to one open
// instance.
void b_close(void*) {}

}  // namespace

extern "C" {

const char* tpdmc_version(void) { return "1.0.0"; }
const char* tpdmc_last_error(void) { return tpdmc::g_err; }
int tpdmc_last_code(void) { return g_code; }
// Sets the standing transport; a handler call replaces it for its own length through io_scope.
int tpdmc_set_io(const quorvane_io* io) {
  io_install(io);
  return 0;
}
const tprch_handler* tprch_get(void) { return startup(), &g_tprch; }
const tprch_handler* tpdmc_tprch(void) { return startup(), &g_tprch; }

// On success the context stays allocated for the registered backend, whose callbacks use it. If
// the registration fails nothing refers to it, so it is deleted here.
int tpdmc_tpffa_register(void) {
  startup();
  ffa_ctx* c = new (std::nothrow) ffa_ctx;
  if (!c) {
    set_err("out of memory");
    return -5;
  }
  tpffa_backend b{};
  b.struct_size = sizeof b;
  b.id = "dlna";
  b.ctx = c;
  b.open = b_open;
  b.list = b_list;
  b.locator = b_locator;
  b.close = b_close;
  if (tpffa_register(&b) != 0) {
    delete c;
    set_err("tpffa_register failed");
    return -8;
  }
  return 0;
}

// A refused setting leaves its reason in the last error and -10 as the last code, while the return
// value is the one cfg_set gave.
int tpdmc_config(const char* key, const char* value) {
  startup();
  char err[256];
  int rc = cfg_set(key, value, err, sizeof err);
  if (rc) {
    set_err("%s", err);
    g_code = -10;
  }
  return rc;
}

// Returns the number of devices in the table after the search, including those known before it, or
// a negative code. Both arguments are checked before the table is touched.
int tpdmc_discover(int kind, int timeout_ms) {
  startup();
  if (kind < 1 || kind > 3) {
    set_err("discover: kind must be 1, 2 or 3");
    return -1;
  }
  if (timeout_ms < 100 || timeout_ms > 30000) {
    set_err("discover: timeout_ms must be 100..30000");
    return -1;
  }
  // Purging comes first, so that the count returned at the end does not include entries already
  // due for removal.
  devices_purge();
  bool off;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // The flag is read under the lock, which is released again before the search, as that can last
    // up to the 30 seconds allowed.
    off = g_cfg.ssdp_disable;
  }
  if (off) {
    set_err("ssdp disabled (fake mode): inject packets with tpdmc_fake_ssdp");
    return -2;
  }
  char err[512];
  int rc = ssdp_discover_live(kind, timeout_ms, err, sizeof err);
  if (rc) {
    set_err("%s", err);
    return rc;
  }
  std::lock_guard<std::recursive_mutex> g(lock());
  return device_count_locked();
}

// Purges before counting, so the number can fall between two calls and earlier indexes may no
// longer fit.
int tpdmc_device_count(void) {
  startup();
  devices_purge();
  std::lock_guard<std::recursive_mutex> g(lock());
  return device_count_locked();
}
int tpdmc_find_device(const char* udn) {
  startup();
  if (!udn) {
    set_err("find_device: null udn");
    return -1;
  }
  char key[80];
  // The UDN is turned into a key first, because the table is searched by key. The index returned
  // holds only until the device table changes.
  device_key(udn, key, sizeof key);
  std::lock_guard<std::recursive_mutex> g(lock());
  return find_device_locked(key);
}
int tpdmc_forget(const char* udn) {
  startup();
  if (!udn) {
    set_err("forget: null udn");
    return -1;
  }
  char key[80];
  device_key(udn, key, sizeof key);
  // One lock spans the check and the removal, so another thread cannot take the device away
  // between them.
  std::lock_guard<std::recursive_mutex> g(lock());
  if (find_device_locked(key) < 0) {
    set_err("forget: unknown udn");
    return -4;
  }
  devices_remove_key(key);
  return 0;
}
void tpdmc_devices_clear(void) {
  startup();
  devices_clear();
}
// A bad index gives an empty string and not null, so the result can be used as text without a
// test; the last error tells the two outcomes apart.
const char* tpdmc_device_json(int index) {
  startup();
  std::lock_guard<std::recursive_mutex> g(lock());
  device* d = device_at_locked(index);
  if (!d) {
    set_err("device_json: index out of range");
    g_code = -1;
    g_dev_json[0] = 0;
    return g_dev_json;
  }
  sb o;
  device_json_from(d, &o);
  copy_cut(g_dev_json, sizeof g_dev_json, sb_str(&o));
  set_last_json(g_dev_json);
  sb_free(&o);
  return g_dev_json;
}

int tpdmc_parse_ssdp(const char* packet) {
  startup();
  if (!packet) {
    set_err("parse_ssdp: null packet");
    return -1;
  }
  ssdp_packet p;
  int k = ssdp_parse_packet(packet, strlen(packet), &p);
  // Zero and negative kinds are both refused, so only a recognised reply or alive NOTIFY is turned
  // into JSON.
  if (k <= 0) {
    set_err("parse_ssdp: not an SSDP reply or alive NOTIFY (kind %d)", k);
    g_code = -1;
    return -1;
  }
  sb o;
  sb_printf(&o, "{\"packet_kind\":%d,\"st\":", p.kind);
  sb_json_str(&o, p.st);
  sb_puts(&o, ",\"usn\":");
  sb_json_str(&o, p.usn);
  sb_puts(&o, ",\"location\":");
  sb_json_str(&o, p.location);
  sb_printf(&o, ",\"max_age\":%d}", p.max_age);
  set_last_json(sb_str(&o));
  sb_free(&o);
  g_code = 0;
  return 0;
}

// Parses into a temporary device that does not enter the device table and is deleted on both ways
// out. The JSON is left as the last JSON text, and the return value carries only the status.
int tpdmc_parse_description(const char* xml_text, const char* location) {
  startup();
  if (!xml_text || !location) {
    set_err("parse_description: null arg");
    g_code = -1;
    return -1;
  }
  device* d = new device;
  char err[512];
  int rc = desc_parse(xml_text, strlen(xml_text), location, d, err, sizeof err);
  if (rc) {
    set_err("parse_description: %s", err);
    delete d;
    g_code = -9;
    return -9;
  }
  sb o;
  device_json_from(d, &o);
  set_last_json(sb_str(&o));
  sb_free(&o);
  delete d;
  g_code = 0;
  return 0;
}

// Returns null on failure, unlike the JSON getters with their empty string. A good result lies in
// a static buffer until the next call.
const char* tpdmc_resolve_url(const char* base, const char* relative) {
  startup();
  char err[128];
  if (resolve_url(base, relative, g_resolved, sizeof g_resolved, err, sizeof err) != 0) {
    set_err("%s", err);
    return nullptr;
  }
  return g_resolved;
}

int tpdmc_browse(const char* udn, const char* object, int start, int count, int metadata) {
  startup();
  if (!udn || !object) {
    set_err("browse: null arg");
    return -1;
  }
  if (start < 0 || count < 0) {
    set_err("browse: negative index");
    return -1;
  }
  char err[1024] = "";
  // Failures of the browse are returned as -6 whatever their cause; the last code can be more
  // exact, such as -4 for an unknown device. On success the items are in the shared table for the
  // getters below.
  int n = browse_invoke(udn, object, start, metadata, err, sizeof err);
  if (n < 0) {
    set_err("%s", err);
    return -6;
  }
  return n;
}
int tpdmc_item_count(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return g_items.n;
}
// The total the server reported, which can be larger than the item count: with 1000 matches and a
// cap of 500 the table holds 500. It is -1 after the table was emptied and until a browse sets it.
int tpdmc_total_matches(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return g_items.total;
}
uint32_t tpdmc_update_id(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return g_items.update_id;
}
const char* tpdmc_item_json(int index) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (index < 0 || index >= g_items.n) {
    set_err("item_json: index out of range");
    g_item_json_buf[0] = 0;
    return g_item_json_buf;
  }
  sb o;
  item_json(index, &g_items.v[index], &o);
  copy_cut(g_item_json_buf, sizeof g_item_json_buf, sb_str(&o));
  set_last_json(g_item_json_buf);
  sb_free(&o);
  return g_item_json_buf;
}
// An index out of range and an item without a URL both give an empty string, and neither sets an
// error.
const char* tpdmc_best_res_url(int index) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_best[0] = 0;
  if (index >= 0 && index < g_items.n) copy_cut(g_best, sizeof g_best, g_items.v[index].url.c_str());
  return g_best;
}
void tpdmc_cache_clear(void) { browse_cache_clear(); }

int tpdmc_parse_didl(const char* text) {
  startup();
  if (!text) {
    set_err("parse_didl: null didl");
    g_code = -1;
    return -1;
  }
  // The lock is held to the end, so the items written to JSON are the ones just parsed. The text
  // replaces the current listing, and the table stays changed when the parse fails.
  std::lock_guard<std::recursive_mutex> g(lock());
  items_clear_locked();
  g_items.limit = 4096;
  char err[512];
  int n = didl_parse(text, strlen(text), err, sizeof err);
  // Going over the cap is an error here, whereas browse_invoke returns the shortened listing as a
  // success. Text with 4097 items therefore gives -9.
  if (n >= 0 && g_items.partial) {
    snprintf(err, sizeof err, "DIDL over the item cap");
    n = -1;
  }
  if (n < 0) {
    set_err("parse_didl: %s", err);
    g_code = -9;
    return -9;
  }
  sb o;
  sb_printf(&o, "{\"count\":%d,\"items\":[", g_items.n);
  for (int i = 0; i < g_items.n; ++i) {
    if (i) sb_putc(&o, ',');
    item_json(i, &g_items.v[i], &o);
  }
  sb_puts(&o, "]}");
  g_didl_json = sb_str(&o);
  g_didl_json_set = true;
  sb_free(&o);
  g_code = 0;
  return 0;
}
const char* tpdmc_last_json(void) { return g_didl_json_set ? g_didl_json.c_str() : tpdmc::g_last_json; }

}  // extern "C"
