// Process state of the client and its public entry points.
#include <cstdlib>
#include <cstring>

#include "tpfsc_internal.h"

using std::string;

namespace {

// Keeps the process-wide transport, key, server record and last listing, and offers them through a
// C interface. A network call normalises its URL, takes a copy of the installed transport, builds
// a tpfsc_ctx with the stored key, runs the engine and publishes the outcome. Successful listings
// end in publish_listing, and tpfsc_count and tpfsc_item_json then read from the stored copy. The
// handler entry points take their key from the settings instead and leave the stored key and
// listing alone. A transport has to be installed before a network call can succeed.
std::mutex g_io_mu;
quorvane_io g_io{};
bool g_io_set = false;

// Guards the error text and result JSON so that they change as a pair, and also the two buffers
// that readers copy them into.
std::mutex g_res_mu;
string g_last_error;
string g_result = "{}";
// One byte more than the 511 that tpfsc_publish_raw keeps, which leaves room for the terminating
// NUL.
char g_err_copy[512];
string g_result_copy;

// Unlocked state: callers serialise.
string g_key;
bool g_has_key = false;
tpfsc_listing g_listing;
struct ServerRec {
  bool any = false;
  string url;
  string version;
  // -1 means no listing was fetched from this URL yet, 1 that the last one came as JSON, 0 that it
  // came in another form.
  int json_listing = -1;
  bool key_sent = false;
} g_server;
string g_full_url_out;
bool g_full_url_valid = false;
string g_server_out;
string g_item_out;

string error_json(int code, std::string_view msg) {
  string o = "{\"error\":";
  tpfsc_json_str(o, msg);
  o += ",\"code\":" + std::to_string(code) + "}";
  return o;
}

tpfsc_ctx make_ctx(const quorvane_io* io, int64_t timeout) {
  tpfsc_ctx c;
  c.io = io;
  c.http = tpfsc_http_for(io);
  // Borrows the bytes of g_key, so tpfsc_set_key must not run while a request still uses this
  // context.
  c.key = g_has_key ? g_key.c_str() : nullptr;
  c.timeout_ms = timeout;
  return c;
}

// A changed URL drops the version and listing kind, which described the previous server. Callers
// set key_sent themselves right afterwards.
void record_url(const string& url) {
  if (!g_server.any || g_server.url != url) {
    g_server.url = url.substr(0, 8192);
    g_server.version.clear();
    g_server.json_listing = -1;
  }
  g_server.any = true;
}

// Stores the listing for tpfsc_item_json and publishes the document without its items. The return
// value is the item count, so zero is an empty folder and a negative value is an error code.
int publish_listing(tpfsc_listing&& l) {
  g_listing = std::move(l);
  string doc;
  if (!tpfsc_listing_json(doc, g_listing, true, false)) return tpfsc_publish_fail(-5, "out of memory");
  tpfsc_publish_ok(doc);
  return int(g_listing.items.size());
}

}  // namespace

// Hands out a copy, so g_io_mu is not held during a request and a later tpfsc_set_io does not
// change a call already running.
bool tpfsc_installed_io(quorvane_io* out) {
  std::lock_guard<std::mutex> g(g_io_mu);
  if (!g_io_set) return false;
  *out = g_io;
  return true;
}

void tpfsc_publish_raw(const string& error, const string& result) {
  std::lock_guard<std::mutex> g(g_res_mu);
  g_last_error = error.substr(0, 511);
  g_result = result;
}

void tpfsc_publish_ok(const string& result) { tpfsc_publish_raw("", result); }

// Puts the message on both channels, as plain text and inside the error JSON, and returns the code
// so that callers can fail in one statement.
int tpfsc_publish_fail(int code, std::string_view msg) {
  string m(msg.substr(0, 511));
  tpfsc_publish_raw(m, error_json(code, m));
  return code;
}

extern "C" {

const char* tpfsc_version(void) { return "1.0.0"; }
const char* tpfsc_runtime_type(void) { return "TPFS"; }
// Same value as in the handler record kHandler; the two have to change together.
int tpfsc_caps(void) { return 35; }

// Null uninstalls the transport. The struct is copied, but what its ctx points to stays with the
// caller and must outlive its use here. A table without http_get gives -8 and leaves the earlier
// transport in place.
int tpfsc_set_io(const quorvane_io* io) {
  std::lock_guard<std::mutex> g(g_io_mu);
  if (!io) {
    g_io_set = false;
    g_io = quorvane_io{};
    return 0;
  }
  if (!io->http_get) return -8;
  g_io = *io;
  g_io_set = true;
  return 0;
}

int tpfsc_use_curl(void) { return -6; }

int tpfsc_use_fake(void) { return tpfsc_set_io(tpfsc_fake_io()); }

int tpfsc_set_key(const char* key) {
  // The old key goes first, so a rejected new key leaves the client with no key rather than the
  // previous one.
  tpfsc_wipe(g_key);
  g_has_key = false;
  if (!key || !*key) return 0;
  size_t n = strlen(key);
  if (n > 4096) return tpfsc_publish_fail(-8, "ServerKey is longer than 4096 bytes");
  for (size_t i = 0; i < n; ++i)
    if ((unsigned char)key[i] < 0x20 || (unsigned char)key[i] > 0x7E)
      return tpfsc_publish_fail(-8, "ServerKey must be printable ASCII (it travels in an HTTP header)");
  try {
    g_key.reserve(n);
    g_key.assign(key, n);
  } catch (...) {
    return tpfsc_publish_fail(-5, "out of memory");
  }
  g_has_key = true;
  return 0;
}

const char* tpfsc_full_url(const char* server_url, const char* server_port, int use_https) {
  g_full_url_valid = false;
  g_full_url_out.clear();
  string out, msg;
  try {
    if (tpfsc_build_full_url(server_url, server_port, use_https, &out, &msg) != 0) {
      tpfsc_publish_fail(-8, msg.substr(0, 255));
      return nullptr;
    }
    g_full_url_out = std::move(out);
  } catch (...) {
    tpfsc_publish_fail(-8, "out of memory");
    return nullptr;
  }
  g_full_url_valid = true;
  tpfsc_publish_ok("{\"op\":\"full_url\",\"code\":0}");
  return g_full_url_out.c_str();
}

int tpfsc_validate(const char* full_url, int timeout_ms) {
  string base, msg;
  if (tpfsc_norm_base(full_url, &base, &msg) != 0) return tpfsc_publish_fail(-8, msg);
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  // The context points at the local io copy and is used only within this call. A timeout of zero
  // or less becomes 5000 ms.
  tpfsc_ctx c = make_ctx(have ? &io : nullptr, timeout_ms <= 0 ? 5000 : timeout_ms);
  string version;
  int64_t nums[4];
  bool sent = false;
  int rc = tpfsc_do_version(&c, base, &version, nums, &sent, &msg);
  if (rc != 0) return tpfsc_publish_fail(rc, msg);
  // Recorded only after success, so a failed attempt leaves the earlier server record as it was.
  record_url(base);
  g_server.version = version.substr(0, 63);
  g_server.key_sent = sent;
  string doc = "{\"op\":\"validate\",\"code\":0,\"full_url\":";
  tpfsc_json_str(doc, base);
  doc += ",\"version\":";
  tpfsc_json_str(doc, version);
  doc += '}';
  tpfsc_publish_ok(doc);
  return 0;
}

// The returned text lives in a shared buffer and holds until the next call of this function.
const char* tpfsc_server_json(void) {
  if (!g_server.any) return "{}";
  try {
    string o = "{\"full_url\":";
    tpfsc_json_str(o, g_server.url);
    o += ",\"version\":";
    if (g_server.version.empty()) o += "null";
    else tpfsc_json_str(o, g_server.version);
    o += ",\"json_listing\":";
    o += g_server.json_listing < 0 ? "null" : g_server.json_listing ? "true" : "false";
    o += g_server.key_sent ? ",\"key_sent\":true}" : ",\"key_sent\":false}";
    g_server_out = std::move(o);
  } catch (...) {
    return "{}";
  }
  return g_server_out.c_str();
}

int tpfsc_folders(const char* full_url) {
  string base, msg;
  if (tpfsc_norm_base(full_url, &base, &msg) != 0) return tpfsc_publish_fail(-8, msg);
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  tpfsc_ctx c = make_ctx(have ? &io : nullptr, 120000);
  tpfsc_listing l;
  int rc = tpfsc_do_folders(&c, base, &l, &msg);
  // Leaving here keeps the earlier listing, so tpfsc_count and tpfsc_item_json still answer from
  // it after a failure.
  if (rc != 0) return tpfsc_publish_fail(rc, msg);
  record_url(base);
  g_server.key_sent = l.key_sent;
  return publish_listing(std::move(l));
}

int tpfsc_list(const char* full_url, const char* folder_key, const char* rel_path) {
  string base, msg, rel;
  if (tpfsc_norm_base(full_url, &base, &msg) != 0) return tpfsc_publish_fail(-8, msg);
  if (tpfsc_path_norm(rel_path, &rel) != 0)
    return tpfsc_publish_fail(-2, "relpath is not a valid path (., .., control characters or invalid UTF-8)");
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  tpfsc_ctx c = make_ctx(have ? &io : nullptr, 120000);
  tpfsc_listing l;
  // A null folder key is passed on as an empty one, and the 0 means no date order hint.
  int rc = tpfsc_do_list(&c, base, folder_key ? folder_key : "", rel, 0, &l, &msg);
  if (rc != 0) return tpfsc_publish_fail(rc, msg);
  record_url(base);
  g_server.json_listing = l.source == "json" ? 1 : 0;
  g_server.key_sent = l.key_sent;
  return publish_listing(std::move(l));
}

int tpfsc_parse_listing_html(const char* html, const char* page_url) {
  string msg;
  tpfsc_listing l;
  int rc = tpfsc_do_parse_html(html, html ? strlen(html) : 0, page_url, &l, &msg);
  if (rc != 0) return tpfsc_publish_fail(rc, msg);
  return publish_listing(std::move(l));
}

int tpfsc_count(void) { return int(g_listing.items.size()); }

const char* tpfsc_item_json(int index) {
  if (index < 0 || size_t(index) >= g_listing.items.size()) return nullptr;
  try {
    g_item_out.clear();
    tpfsc_item_append_json(g_item_out, g_listing, size_t(index));
  } catch (...) {
    return nullptr;
  }
  return g_item_out.c_str();
}

const char* tpfsc_last_error(void) {
  std::lock_guard<std::mutex> g(g_res_mu);
  // The copy lets the caller read without the lock, but the next call overwrites the same buffer.
  snprintf(g_err_copy, sizeof g_err_copy, "%s", g_last_error.c_str());
  return g_err_copy;
}

const char* tpfsc_result_json(void) {
  std::lock_guard<std::mutex> g(g_res_mu);
  try {
    g_result_copy = g_result;
  } catch (...) {
    if (g_result_copy.empty()) return "{}";
  }
  return g_result_copy.c_str();
}

int64_t tpfsc_parse_size(const char* text) { return text ? tpdlp_parse_size(text, strlen(text)) : -1; }

int64_t tpfsc_parse_mtime_order(const char* text, const char* order) {
  if (!text) return -1;
  if (order && (strcmp(order, "dmy") == 0 || strcmp(order, "mdy") == 0)) {
    // The date parser yields milliseconds and this interface returns seconds, hence the division;
    // a negative result becomes -1.
    int64_t ms = tpdlp_parse_date(text, strlen(text), order[0] == 'd' ? TPDLP_ORDER_DMY : TPDLP_ORDER_MDY);
    return ms < 0 ? -1 : ms / 1000;
  }
  return tpfsc_parse_mtime(text);
}

// Guesses the day and month order from the first two numbers: 13/05/2024 must be day first,
// 05/13/2024 month first, and 05.04.2024 is taken as day first because of its dot. 05/04/2024
// gives no hint, so order stays 0.
int64_t tpfsc_parse_mtime(const char* text) {
  if (!text) return -1;
  size_t len = strlen(text);
  int order = 0;
  const char* p = text;
  while (*p && !(*p >= '0' && *p <= '9')) ++p;
  if (*p) {
    const char* q = p;
    int64_t a = 0;
    while (*q >= '0' && *q <= '9') {
      // Stops growing at seven digits, so a long digit run cannot overflow.
      if (a < 1000000) a = a * 10 + (*q - '0');
      ++q;
    }
    // A first number of four or more digits, such as the year in 2024-05-13, says nothing about
    // day and month order.
    if (q - p <= 3) {
      char sep = *q;
      const char* r = sep ? q + 1 : q;
      int64_t b = -1;
      if (*r >= '0' && *r <= '9') {
        b = 0;
        while (*r >= '0' && *r <= '9' && b < 1000000) b = b * 10 + (*r++ - '0');
      }
      if (a > 12) order = TPDLP_ORDER_DMY;
      else if (b > 12) order = TPDLP_ORDER_MDY;
      else if (sep == '-' || sep == '.') order = TPDLP_ORDER_DMY;
    }
  }
  int64_t ms = tpdlp_parse_date(text, len, order);
  if (ms >= 0) return ms / 1000;
  if (order) return -1;
  // Without a hint both orders are tried. If both parse but differ, as 5 April and 4 May do for
  // 05/04/2024, the answer is -2 for ambiguous; 05/05/2024 agrees either way.
  int64_t d = tpdlp_parse_date(text, len, TPDLP_ORDER_DMY), m = tpdlp_parse_date(text, len, TPDLP_ORDER_MDY);
  if (d >= 0 && m >= 0) return d == m ? d / 1000 : -2;
  return -1;
}

int tpfsc_handler_validate(const char* settings, char* out, int cap) {
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  return tpfsc_h_validate(have ? &io : nullptr, settings, out, cap);
}
int tpfsc_handler_list(const char* settings, const char* folder_id, char* out, int cap) {
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  return tpfsc_h_list(have ? &io : nullptr, settings, folder_id, out, cap);
}
int tpfsc_handler_stream_url(const char* settings, const char* entry, char* out, int cap) {
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  return tpfsc_h_stream_url(have ? &io : nullptr, settings, entry, out, cap);
}
int tpfsc_handler_download(const char* settings, const char* arg, char* out, int cap) {
  quorvane_io io;
  bool have = tpfsc_installed_io(&io);
  return tpfsc_h_download(have ? &io : nullptr, settings, arg, out, cap);
}

}  // extern "C"
