// Library state, configuration and the transport choice.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal.h"
#include "quorvane_http_helpers.h"

namespace tpdmc {

char g_err[1024] = "";
int g_code = 0;
char g_last_json[2048] = "";
config g_cfg;

// Formats into a local buffer first, so an argument may point into g_err itself, for example when
// a prefix is put before the current message. Text beyond 1023 characters is cut.
void set_err(const char* fmt, ...) {
  char tmp[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  memcpy(g_err, tmp, sizeof tmp);
}
void set_last_json(const char* s) { copy_cut(g_last_json, sizeof g_last_json, s); }

// The locks are created by startup(), so these pointers must not be used before it has run. The
// first guards library state, the second the choice of transport.
static std::recursive_mutex* g_lock_p;
static std::recursive_mutex* g_io_lock_p;
static std::once_flag g_locks_once;

// Used by startup and by cfg_set. The group and interface strings are not touched here.
static void cfg_defaults_numeric() {
  g_cfg.ssdp_port = 1900;
  g_cfg.ssdp_ttl = 2;
  g_cfg.browse_page = 256;
  g_cfg.browse_max_items = 100000;
  g_cfg.browse_cache_ms = 30000;
  g_cfg.device_max = 64;
  g_cfg.desc_max_bytes = 262144;
  g_cfg.ssdp_disable = false;
}

// May be called repeatedly and from several threads; call_once lets one caller do the work while
// the others wait. The body must not call lock(), which would enter startup again from inside
// call_once and hang. The mutexes are not deleted, so they remain usable while the process exits.
void startup() {
  std::call_once(g_locks_once, [] {
    g_lock_p = new std::recursive_mutex;
    g_io_lock_p = new std::recursive_mutex;
    copy_cut(g_cfg.ssdp_group, sizeof g_cfg.ssdp_group, "239.255.255.250");
    copy_cut(g_cfg.ssdp_if, sizeof g_cfg.ssdp_if, "0.0.0.0");
    cfg_defaults_numeric();
  });
}
// Calls startup itself, so a caller needs no earlier initialisation. The mutex is recursive, so a
// thread that holds it may lock it again.
std::recursive_mutex& lock() {
  startup();
  return *g_lock_p;
}

// Monotonic time suits measuring intervals, since changes to the system date do not move it; the
// value is not a calendar time.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ipv4_literal(const char* s) {
  if (!s) return false;
  size_t n = strlen(s);
  if (n < 1 || n > 63) return false;
  int parts = 0;
  const char* p = s;
  for (;;) {
    int digits = 0, v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      if (++digits > 3) return false;
      ++p;
    }
    if (!digits || v > 255) return false;
    ++parts;
    if (*p == '.') {
      if (parts == 4) return false;
      ++p;
      continue;
    }
    return *p == 0 && parts == 4;
  }
}

// Reads a whole string as a signed decimal; spaces, trailing text or a lone sign make it fail.
static bool parse_i32(const char* s, int* out) {
  const char* p = s;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (!*p) return false;
  long long v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v far from overflow however long the input is. The bound is
    // one above the int maximum so that -2147483648 still passes; the positive form is rejected
    // after the sign is applied.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns 0, or -10 with a message in err. Numbers outside their range are clamped rather than
// refused, so ssdp_port "70000" is stored as 65535, but a value that does not fit an int is an
// error.
int cfg_set(const char* key, const char* value, char* err, size_t err_size) {
  struct num {
    const char* key;
    int* slot;
    int lo, hi;
  } nums[] = {{"ssdp_port", &g_cfg.ssdp_port, 1, 65535},
              {"ssdp_ttl", &g_cfg.ssdp_ttl, 1, 255},
              {"browse_page", &g_cfg.browse_page, 1, 1024},
              {"browse_max_items", &g_cfg.browse_max_items, 1, 1000000},
              {"browse_cache_ms", &g_cfg.browse_cache_ms, 0, 3600000},
              {"device_max", &g_cfg.device_max, 1, 64},
              {"desc_max_bytes", &g_cfg.desc_max_bytes, 1024, 8388608}};
  auto fail = [&](const char* m) {
    snprintf(err, err_size, "%s", m);
    return -10;
  };
  if (!key) return fail("unknown config key");
  bool is_group = strcmp(key, "ssdp_group") == 0, is_if = strcmp(key, "ssdp_if") == 0;
  bool is_dis = strcmp(key, "ssdp_disable") == 0;
  num* n = nullptr;
  for (auto& e : nums)
    if (strcmp(e.key, key) == 0) n = &e;
  if (!is_group && !is_if && !is_dis && !n) return fail("unknown config key");
  // Taking the lock also runs startup, so the defaults are in place before a setting is changed
  // and cannot overwrite it later.
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!value) {
    if (is_group) copy_cut(g_cfg.ssdp_group, sizeof g_cfg.ssdp_group, "239.255.255.250");
    else if (is_if) copy_cut(g_cfg.ssdp_if, sizeof g_cfg.ssdp_if, "0.0.0.0");
    else cfg_defaults_numeric();
    return 0;
  }
  if (is_group || is_if) {
    if (!ipv4_literal(value))
      return fail(is_group ? "ssdp_group must be an IPv4 literal" : "ssdp_if must be an IPv4 literal");
    copy_cut(is_group ? g_cfg.ssdp_group : g_cfg.ssdp_if, 64, value);
    return 0;
  }
  if (is_dis) {
    // Any text other than "1" or "true" turns the flag off instead of giving an error.
    g_cfg.ssdp_disable = strcmp(value, "1") == 0 || strcmp(value, "true") == 0;
    return 0;
  }
  int v;
  if (!parse_i32(value, &v)) {
    snprintf(err, err_size, "%s must be an integer", key);
    return -10;
  }
  if (v < n->lo) v = n->lo;
  if (v > n->hi) v = n->hi;
  *n->slot = v;
  return 0;
}

// ---- transport ----
static quorvane_io g_io_copy;
static const quorvane_io* g_io = nullptr;
static const quorvane_io* g_io_ovr = nullptr;

// Copies the table, so the caller's struct may go away afterwards, though whatever its members
// point to must stay valid. Null removes the installed backend.
void io_install(const quorvane_io* io) {
  startup();
  std::lock_guard<std::recursive_mutex> g(*g_io_lock_p);
  if (!io) {
    g_io = nullptr;
    return;
  }
  // A table that is already the internal copy needs no copying onto itself.
  if (io != &g_io_copy) g_io_copy = *io;
  g_io = &g_io_copy;
}
// Keeps the pointer itself, unlike io_install, so the table must outlive its use.
void io_install_table(const quorvane_io* io) {
  startup();
  std::lock_guard<std::recursive_mutex> g(*g_io_lock_p);
  g_io = io;
}
// An override wins over the installed backend, and clearing it brings the installed one back
// without a new install.
const quorvane_io* io_current() {
  startup();
  std::lock_guard<std::recursive_mutex> g(*g_io_lock_p);
  return g_io_ovr ? g_io_ovr : g_io;
}
void io_override(const quorvane_io* io) {
  startup();
  std::lock_guard<std::recursive_mutex> g(*g_io_lock_p);
  g_io_ovr = io;
}
void io_override_clear() { io_override(nullptr); }

// Sends one request through the streaming interface and returns the body in malloc memory with a
// terminating zero. Failure gives -1 with text in err; a body longer than max gives -2 and leaves
// err untouched.
static int via_request(const quorvane_http* http, const char* method, const char* url, const char* const* hdrs,
                       uint64_t nh, const char* body, size_t max, char** out, size_t* len, int64_t* status,
                       char* err, size_t err_size) {
  quorvane_collect c;
  // One byte beyond max is collected so that an oversized body can be told from one that fits
  // exactly: with max 4096, a length of 4097 is refused.
  quorvane_collect_init(&c, static_cast<uint64_t>(max) + 1);
  quorvane_http_request req;
  memset(&req, 0, sizeof req);
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = method;
  req.url = url;
  req.headers = hdrs;
  req.header_count = nh;
  req.body = body;
  req.body_len = body ? strlen(body) : 0;
  req.on_header = quorvane_collect_header;
  req.on_body = quorvane_collect_body;
  req.ctx = &c;
  char* e = nullptr;
  int64_t st = 0;
  int rc = http->request(http->ctx, &req, &st, &e);
  if (rc != 0) {
    snprintf(err, err_size, "%s", e && *e ? e : "transport error");
    if (e && http->free_buf) http->free_buf(http->ctx, e);
    quorvane_collect_free(&c);
    return -1;
  }
  // A backend may set the message even on success, so it is released here too.
  if (e && http->free_buf) http->free_buf(http->ctx, e);
  *status = st ? st : c.status;
  if (c.truncated || c.body.len > max) {
    quorvane_collect_free(&c);
    return -2;
  }
  *len = c.body.len;
  char* b = static_cast<char*>(malloc(c.body.len + 1));
  if (!b) {
    quorvane_collect_free(&c);
    snprintf(err, err_size, "out of memory");
    return -1;
  }
  // An empty body may have no data pointer, so the copy is skipped and the result is an empty
  // string.
  if (c.body.len) memcpy(b, c.body.data, c.body.len);
  b[c.body.len] = 0;
  quorvane_collect_free(&c);
  *out = b;
  return 0;
}

// Finishes a call to the simpler callbacks and releases the backend's buffers through its own
// free_buf. The result is copied to malloc memory, so callers own the same kind of buffer on
// either path.
static int finish_plain(const quorvane_io* io, int rc, char* b, char* e, size_t max, char** out, size_t* len,
                        char* err, size_t err_size) {
  if (rc != 0 || !b) {
    snprintf(err, err_size, "%s", e && *e ? e : "transport error");
    if (e && io->free_buf) io->free_buf(io->ctx, e);
    if (b && io->free_buf) io->free_buf(io->ctx, b);
    return -1;
  }
  if (e && io->free_buf) io->free_buf(io->ctx, e);
  // These callbacks give no length, so the body ends at its first zero byte, and max can be
  // checked only after the whole body has arrived.
  size_t n = strlen(b);
  if (n > max) {
    if (io->free_buf) io->free_buf(io->ctx, b);
    return -2;
  }
  char* c = static_cast<char*>(malloc(n + 1));
  if (!c) {
    if (io->free_buf) io->free_buf(io->ctx, b);
    snprintf(err, err_size, "out of memory");
    return -1;
  }
  memcpy(c, b, n + 1);
  if (io->free_buf) io->free_buf(io->ctx, b);
  *out = c;
  *len = n;
  return 0;
}

int http_get_bounded(const char* url, size_t max, char** body, size_t* len, int64_t* status, char* err,
                     size_t err_size) {
  *body = nullptr;
  *len = 0;
  *status = 0;
  const quorvane_io* io = io_current();
  if (!io) {
    snprintf(err, err_size, "no quorvane_io backend");
    return -3;
  }
  // The streaming interface is preferred because it can limit the body while receiving; http_get
  // is the fallback. A backend with neither gives -3, as does having none.
  if (const quorvane_http* http = quorvane_http_of(io))
    return via_request(http, "GET", url, nullptr, 0, nullptr, max, body, len, status, err, err_size);
  if (!io->http_get) {
    snprintf(err, err_size, "no quorvane_io backend");
    return -3;
  }
  char* b = nullptr;
  char* e = nullptr;
  int rc = io->http_get(io->ctx, url, &b, status, &e);
  return finish_plain(io, rc, b, e, max, body, len, err, err_size);
}

int http_soap_post(const char* url, const char* body, const char* soapaction, size_t max, char** answer,
                   size_t* len, int64_t* status, char* err, size_t err_size) {
  *answer = nullptr;
  *len = 0;
  *status = 0;
  const quorvane_io* io = io_current();
  if (!io) {
    snprintf(err, err_size, "no quorvane_io backend");
    return -3;
  }
  if (const quorvane_http* http = quorvane_http_of(io)) {
    char ct[128], sa[600];
    // A header that cannot be built ends the call with -1 before anything is sent.
    if (quorvane_header_line("Content-Type", "text/xml; charset=\"utf-8\"", ct, sizeof ct) != 0 ||
        quorvane_header_line("SOAPACTION", soapaction, sa, sizeof sa) != 0) {
      snprintf(err, err_size, "bad SOAPACTION");
      return -1;
    }
    const char* hdrs[2] = {ct, sa};
    return via_request(http, "POST", url, hdrs, 2, body, max, answer, len, status, err, err_size);
  }
  if (!io->http_post) {
    snprintf(err, err_size, "no quorvane_io backend");
    return -3;
  }
  char ct[700];
  // http_post takes a content type but no header list, so SOAPACTION travels in the same string as
  // a second header line after the CRLF. This relies on the backend writing the string unchanged.
  snprintf(ct, sizeof ct, "text/xml; charset=\"utf-8\"\r\nSOAPACTION: %s", soapaction);
  char* b = nullptr;
  char* e = nullptr;
  int rc = io->http_post(io->ctx, url, body, ct, &b, status, &e);
  return finish_plain(io, rc, b, e, max, answer, len, err, err_size);
}

}  // namespace tpdmc
