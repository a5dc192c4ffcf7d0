// Public interface: server object, configuration, backend table, status, self test.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tpjson.h"
#include "tpctl_internal.h"

// Wraps one tpctl_server in a C interface and guards its parts with separate mutexes: cfg_mu for
// settings and backend, net_mu for the running state, auth_mu for added tokens and the clock,
// err_mu for the last error. Settings arrive as a struct or as JSON, and both routes end in
// tpctl_set_config. Changing settings or backend is refused while the server runs, so the usual
// order is create, configure, start, stop, destroy. tpctl_dispatch_http answers a request held in
// memory without a socket, and the self test uses it before it tries the real listener.
static_assert(sizeof(tpctl_config) == TPCTL_CONFIG_SIZE, "tpctl_config layout");
static_assert(sizeof(tpctl_backend) == TPCTL_BACKEND_SIZE, "tpctl_backend layout");

namespace {

// Reads at most max bytes, so a 200-character bind_host with max 127 keeps its first 127. Null and
// empty input both give the default, or an empty string when the default is null.
std::string cut(const char* s, size_t max, const char* dflt) {
  if (!s || !*s) return dflt ? dflt : "";
  return std::string(s, strnlen(s, max));
}

std::vector<std::string> split_origins(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Takes net_mu itself, so callers must not already hold it.
bool is_running(tpctl_server* s) {
  std::lock_guard<std::mutex> g(s->net_mu);
  return s->running != 0;
}

// Gives tpctl_last_error a buffer per thread, so the returned pointer stays usable after err_mu is
// released, even if another thread records a new error.
thread_local std::string t_err_copy;

}  // namespace

// Copies settings, backend table and fake player under one lock, so the three always belong
// together. The copied shared_ptr keeps the fake player alive for as long as the view exists, even
// if the server drops its own reference.
void tpctl_snapshot(tpctl_server* s, tpctl_view* v) {
  std::lock_guard<std::mutex> g(s->cfg_mu);
  v->cfg = s->cfg;
  v->be = s->backend;
  v->has_backend = s->has_backend;
  v->fake = s->fake;
}

extern "C" {

const char* tpctl_version(void) { return TPCTL_VERSION; }
int tpctl_abi_version(void) { return 1; }

void tpctl_config_init(tpctl_config* c) {
  if (!c) return;
  // Zeroing first leaves the token and origins null and the flags off; the lines below set just
  // the fields whose starting value is not zero.
  std::memset(c, 0, sizeof *c);
  c->struct_size = TPCTL_CONFIG_SIZE;
  c->bind_host = TPCTL_DEFAULT_HOST;
  c->require_auth = -1;
  c->server_name = TPCTL_DEFAULT_NAME;
  c->product_version = TPCTL_VERSION;
  c->max_body_bytes = TPCTL_DEFAULT_BODY;
  c->io_timeout_ms = TPCTL_DEFAULT_TIMEOUT;
}

tpctl_server* tpctl_create(void) {
  // A failed allocation leaves no server to hold the error, so it goes to the global slot, which
  // tpctl_last_error reads when given null.
  tpctl_server* s = new (std::nothrow) tpctl_server();
  if (!s) tpctl_set_global_err(TPCTL_ENOMEM, "Failed to allocate tpctl_server");
  return s;
}

// The order matters: stopping comes first, while the backend and tokens are still in place, then
// the fake player is released, then the tokens, and the memory goes last. The inner block ends the
// cfg_mu guard before the mutex is deleted along with the server.
void tpctl_destroy(tpctl_server* s) {
  if (!s) return;
  tpctl_stop(s);
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    s->fake.reset();
  }
  tpctl_auth_revoke_all(s);
  delete s;
}

// All checks run before anything is stored, and the new settings are built in a local and moved in
// as a whole, so a rejected call leaves the old configuration untouched. Strings are copied, so
// the caller may free its own afterwards.
int tpctl_set_config(tpctl_server* s, const tpctl_config* c) {
  if (!s || !c) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: NULL argument");
    return TPCTL_EINVAL;
  }
  // Catches a caller built against another layout, or one that skipped tpctl_config_init, before
  // later fields are read.
  if (c->struct_size != TPCTL_CONFIG_SIZE) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: struct_size mismatch (%u != %u)", c->struct_size,
                  TPCTL_CONFIG_SIZE);
    return TPCTL_EINVAL;
  }
  if (c->port >= 65536) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: invalid port %d", int(c->port));
    return TPCTL_EINVAL;
  }
  if (c->require_auth < -1 || c->require_auth > 1) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: require_auth must be -1, 0, or 1");
    return TPCTL_EINVAL;
  }
  if (is_running(s)) {
    tpctl_set_err(s, TPCTL_ESTATE, "Cannot reconfigure while server is running");
    return TPCTL_ESTATE;
  }
  tpctl_cfg n;
  n.bind_host = cut(c->bind_host, 127, TPCTL_DEFAULT_HOST);
  n.port = c->port;
  n.enable_mcp = c->enable_mcp ? 1 : 0;
  n.read_only = c->read_only ? 1 : 0;
  // Kept as -1, 0 or 1 rather than folded to a flag, because tpctl_auth_is_active_cfg works out
  // from the whole configuration whether authentication applies.
  n.require_auth = c->require_auth;
  n.allow_unauth_lan = c->allow_unauth_lan ? 1 : 0;
  n.server_name = cut(c->server_name, 127, TPCTL_DEFAULT_NAME);
  n.product_version = cut(c->product_version, 63, TPCTL_VERSION);
  n.static_token = cut(c->static_bearer_token, 127, nullptr);
  // Zero selects the default and anything above TPCTL_MAX_BODY is lowered to it, so neither case
  // is an error.
  n.max_body_bytes = c->max_body_bytes == 0 ? TPCTL_DEFAULT_BODY
                                            : (c->max_body_bytes > TPCTL_MAX_BODY ? TPCTL_MAX_BODY : c->max_body_bytes);
  n.io_timeout_ms = c->io_timeout_ms == 0 ? TPCTL_DEFAULT_TIMEOUT : c->io_timeout_ms;
  n.allowed_origins = cut(c->allowed_origins, 1023, nullptr);
  // Derived from the stored text, so the two must be replaced together.
  n.origin_list = split_origins(n.allowed_origins);
  std::lock_guard<std::mutex> g(s->cfg_mu);
  s->cfg = std::move(n);
  return TPCTL_OK;
}

// Overlays the given keys on the current settings and hands the result to tpctl_set_config, which
// does the running check and the final limits. {"read_only":true} therefore changes that one flag
// and keeps the port, token and the rest.
int tpctl_set_config_json(tpctl_server* s, const char* json) {
  if (!s || !json) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config_json: NULL argument");
    return TPCTL_EINVAL;
  }
  tpjson::Document doc;
  if (!doc.parse(json, std::strlen(json), tpjson::MODE_STRICT) || !doc.root().is_obj()) {
    tpctl_set_err(s, TPCTL_EBADREQ, "tpctl_set_config_json: invalid JSON object");
    return TPCTL_EBADREQ;
  }
  tpctl_cfg cur;
  {
    // The lock covers the copy alone; tpctl_set_config locks cfg_mu again, and holding it until
    // then would deadlock.
    std::lock_guard<std::mutex> g(s->cfg_mu);
    cur = s->cfg;
  }
  tpjson::Value root = doc.root();
  // Accepts a bool or an integer, where any nonzero number counts as 1, even -1. Other types leave
  // the field as it was.
  auto flag = [&](const char* key, uint32_t* field) {
    tpjson::Value v = root.get(key);
    if (v.is_bool()) *field = v.get_bool() ? 1 : 0;
    else if (v.is_int()) *field = (v.is_uint() ? v.get_uint() != 0 : v.get_sint() != 0) ? 1 : 0;
  };
  auto text = [&](const char* key, std::string* field) {
    tpjson::Value v = root.get(key);
    if (v.is_str()) *field = std::string(v.get_str());
  };
  text("bind_host", &cur.bind_host);
  tpjson::Value port = root.get("port");
  // Numbers outside 0 to 65535 are refused, not clamped. The check comes before the cast, which
  // would turn 4294967376 into 80.
  if (port.is_uint()) {
    if (port.get_uint() > 65535) {
      tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: invalid port %" PRIu64, port.get_uint());
      return TPCTL_EINVAL;
    }
    cur.port = uint32_t(port.get_uint());
  } else if (port.is_sint()) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: invalid port %" PRId64, port.get_sint());
    return TPCTL_EINVAL;
  }
  flag("enable_mcp", &cur.enable_mcp);
  flag("read_only", &cur.read_only);
  tpjson::Value ra = root.get("require_auth");
  if (ra.is_bool()) {
    cur.require_auth = ra.get_bool() ? 1 : 0;
  } else if (ra.is_int()) {
    int64_t x;
    // Fails on numbers that do not fit int64_t as well as on those outside -1 to 1, so the
    // narrowing below cannot change the value.
    if (!ra.get_int64(&x) || x < -1 || x > 1) {
      tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_config: require_auth must be -1, 0, or 1");
      return TPCTL_EINVAL;
    }
    cur.require_auth = int32_t(x);
  }
  flag("allow_unauth_lan", &cur.allow_unauth_lan);
  text("server_name", &cur.server_name);
  text("product_version", &cur.product_version);
  text("static_bearer_token", &cur.static_token);
  tpjson::Value mb = root.get("max_body_bytes");
  // Compared at 64 bits before narrowing, since 4294967297 would otherwise become 1. Negative and
  // non-integer values are ignored.
  if (mb.is_uint()) cur.max_body_bytes = mb.get_uint() > TPCTL_MAX_BODY ? TPCTL_MAX_BODY : uint32_t(mb.get_uint());
  tpjson::Value to = root.get("io_timeout_ms");
  if (to.is_uint()) cur.io_timeout_ms = to.get_uint() > UINT32_MAX ? UINT32_MAX : uint32_t(to.get_uint());
  tpjson::Value ao = root.get("allowed_origins");
  if (ao.is_str()) {
    cur.allowed_origins = std::string(ao.get_str());
  } else if (ao.is_arr()) {
    std::string joined;
    for (tpjson::Value e : ao.elements())
      if (e.is_str()) {
        if (!joined.empty()) joined += ',';
        joined += std::string(e.get_str());
      }
    cur.allowed_origins = joined;
  }

  // The struct borrows pointers into the strings of cur, so cur must stay alive and unchanged
  // until tpctl_set_config has copied them.
  tpctl_config c;
  tpctl_config_init(&c);
  c.bind_host = cur.bind_host.c_str();
  c.port = cur.port;
  c.enable_mcp = cur.enable_mcp;
  c.read_only = cur.read_only;
  c.require_auth = cur.require_auth;
  c.allow_unauth_lan = cur.allow_unauth_lan;
  c.server_name = cur.server_name.c_str();
  c.product_version = cur.product_version.c_str();
  c.static_bearer_token = cur.static_token.empty() ? nullptr : cur.static_token.c_str();
  c.max_body_bytes = cur.max_body_bytes;
  c.io_timeout_ms = cur.io_timeout_ms;
  c.allowed_origins = cur.allowed_origins.c_str();
  return tpctl_set_config(s, &c);
}

// A null table removes the backend. A given table is copied, so the caller's struct need not
// outlive the call, though whatever its pointers refer to must.
int tpctl_set_backend(tpctl_server* s, const tpctl_backend* t) {
  if (!s) {
    tpctl_set_global_err(TPCTL_EINVAL, "tpctl_set_backend: NULL server");
    return TPCTL_EINVAL;
  }
  if (t && t->struct_size != TPCTL_BACKEND_SIZE) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_backend: struct_size mismatch (%u != %u)", t->struct_size,
                  TPCTL_BACKEND_SIZE);
    return TPCTL_EINVAL;
  }
  if (t && t->abi_version != TPCTL_BACKEND_ABI) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_set_backend: unsupported abi_version %u", t->abi_version);
    return TPCTL_EINVAL;
  }
  // Workers read the table without a lock; it must not change under them.
  if (is_running(s)) {
    tpctl_set_err(s, TPCTL_ESTATE, "Cannot replace backend while server is running");
    return TPCTL_ESTATE;
  }
  // Declared before the guard so that it is destroyed after it: cfg_mu is already released when
  // the last reference goes and tpctl_fake_destroy runs.
  std::shared_ptr<FakePlayer> old;
  std::lock_guard<std::mutex> g(s->cfg_mu);
  old = std::move(s->fake);
  if (t) {
    std::memcpy(&s->backend, t, sizeof *t);
    s->has_backend = true;
  } else {
    std::memset(&s->backend, 0, sizeof s->backend);
    s->has_backend = false;
  }
  return TPCTL_OK;
}

int tpctl_install_fake_backend(tpctl_server* s) {
  if (!s) {
    tpctl_set_global_err(TPCTL_EINVAL, "tpctl_install_fake_backend: NULL server");
    return TPCTL_EINVAL;
  }
  if (is_running(s)) {
    tpctl_set_err(s, TPCTL_ESTATE, "Cannot replace backend while server is running");
    return TPCTL_ESTATE;
  }
  FakePlayer* raw = tpctl_fake_create();
  if (!raw) {
    tpctl_set_err(s, TPCTL_ENOMEM, "Failed to allocate fake backend");
    return TPCTL_ENOMEM;
  }
  // Ownership is taken at once, with tpctl_fake_destroy as the deleter, so the player is freed on
  // every path from here on.
  std::shared_ptr<FakePlayer> p(raw, tpctl_fake_destroy);
  std::shared_ptr<FakePlayer> old;
  std::lock_guard<std::mutex> g(s->cfg_mu);
  old = std::move(s->fake);
  // Stored in the same locked section as the table filled for raw, so tpctl_snapshot can never
  // pair one player's table with another player.
  s->fake = p;
  tpctl_fake_fill_vtable(raw, &s->backend);
  s->has_backend = true;
  return TPCTL_OK;
}

int tpctl_start(tpctl_server* s) {
  if (!s) {
    tpctl_set_global_err(TPCTL_EINVAL, "tpctl_start: NULL server");
    return TPCTL_EINVAL;
  }
  if (is_running(s)) {
    tpctl_set_err(s, TPCTL_ESTATE, "Server is already running");
    return TPCTL_ESTATE;
  }
  return tpctl_net_start(s);
}

int tpctl_stop(tpctl_server* s) {
  if (!s) {
    tpctl_set_global_err(TPCTL_EINVAL, "tpctl_stop: NULL server");
    return TPCTL_EINVAL;
  }
  return tpctl_net_stop(s);
}

int tpctl_is_running(tpctl_server* s) { return s && is_running(s) ? 1 : 0; }

int tpctl_bound_port(tpctl_server* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->net_mu);
  // The stored port counts only while running; a stopped server reports 0.
  return s->running ? int(s->bound_port) : 0;
}

// Reads net_mu and cfg_mu one after the other, never nested. The text belongs to the server and is
// replaced by the next successful call, so callers must not free it and should copy it to keep it.
const char* tpctl_status_json(tpctl_server* s) {
  if (!s) return "{\"ok\":false,\"error\":\"null server\"}";
  bool running;
  unsigned port;
  {
    std::lock_guard<std::mutex> g(s->net_mu);
    running = s->running != 0;
    port = running ? s->bound_port : 0;
  }
  std::lock_guard<std::mutex> g(s->cfg_mu);
  tpjson::Writer w(tpjson::Utf8::Replace);
  w.begin_object()
      .member("ok", true)
      .member("version", TPCTL_VERSION)
      .member("abi_version", 1)
      .member("running", running)
      .member("bind_host", s->cfg.bind_host)
      .member("bound_port", uint64_t(port))
      .member("mcp_enabled", s->cfg.enable_mcp != 0)
      .member("read_only", s->cfg.read_only != 0)
      .member("auth_required", tpctl_auth_is_active_cfg(s->cfg) != 0)
      .member("has_backend", s->has_backend)
      .member("requests_total", s->requests_total)
      .member("mcp_requests_total", s->mcp_requests_total)
      .member("active_tokens", tpctl_auth_count(s))
      .end_object();
  if (!w.ok()) return "{\"ok\":false}";
  s->status_text = w.take();
  return s->status_text.c_str();
}

int tpctl_pair_begin(tpctl_server* s, char* buf, size_t cap, int ttl) { return tpctl_auth_pair_begin(s, buf, cap, ttl); }

int tpctl_pair_verify(tpctl_server* s, const char* code, const char* label, char* buf, size_t cap) {
  return tpctl_auth_pair_verify(s, code, label, buf, cap);
}

int tpctl_add_token(tpctl_server* s, const char* token, const char* label, int read_only) {
  // A token must have 1 to 127 characters. Longer ones are refused, unlike the static token, which
  // tpctl_set_config shortens.
  if (!s || !token || !*token || strnlen(token, 128) >= 128) return TPCTL_EINVAL;
  // The time is taken before auth_mu is locked, so nothing tpctl_now_ms does runs while this
  // function holds the token lock.
  int64_t now = tpctl_now_ms(s);
  std::lock_guard<std::mutex> g(s->auth_mu);
  return add_token_locked(s, token, label, read_only, now);
}

int tpctl_revoke_tokens(tpctl_server* s) {
  if (!s) return TPCTL_EINVAL;
  return tpctl_auth_revoke_all(s);
}

int tpctl_active_token_count(tpctl_server* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->cfg_mu);
  // Called with cfg_mu held, here and in tpctl_status_json, so tpctl_auth_count must not lock that
  // mutex itself.
  return tpctl_auth_count(s);
}

// A null fn also clears the user pointer, so no stale pointer stays behind.
void tpctl_set_clock(tpctl_server* s, int64_t (*fn)(void*), void* user) {
  if (!s) return;
  std::lock_guard<std::mutex> g(s->auth_mu);
  s->clock_fn = fn;
  s->clock_user = fn ? user : nullptr;
}

// A request that fails to parse still returns TPCTL_OK, with the HTTP error as the response; the
// return code covers bad arguments and lack of memory. On success the caller owns *out and
// releases it with tpctl_free.
int tpctl_dispatch_http(tpctl_server* s, const char* request, size_t length, char** out, size_t* out_len) {
  if (!s || !out || !out_len) {
    tpctl_set_err(s, TPCTL_EINVAL, "tpctl_dispatch_http: NULL argument");
    return TPCTL_EINVAL;
  }
  *out = nullptr;
  *out_len = 0;
  size_t max_body;
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    max_body = s->cfg.max_body_bytes;
  }
  std::unique_ptr<tpctl_http_req> req(new (std::nothrow) tpctl_http_req);
  tpctl_buf resp;
  tpctl_buf_init(&resp);
  if (req) {
    int status;
    const char* msg;
    // status and msg start uninitialised and are read just on failure, so the parser must set both
    // before it returns nonzero.
    if (tpctl_http_parse(request, length, max_body, req.get(), &status, &msg) != 0) {
      tpctl_http_build_json_err(&resp, status, "http_error", msg ? msg : "Bad Request", nullptr);
    } else {
      // There is no socket to take a peer address from, so the request is marked as coming from
      // loopback.
      req->peer_loopback = 1;
      tpctl_handle_http_request(s, req.get(), &resp);
      tpctl_http_req_free(req.get());
    }
  }
  // An empty response means that the request object could not be allocated or that nothing was
  // written to the buffer; both are reported as out of memory.
  if (!resp.data || resp.length == 0) {
    tpctl_buf_free(&resp);
    tpctl_set_err(s, TPCTL_ENOMEM, "Out of memory building HTTP response");
    return TPCTL_ENOMEM;
  }
  *out = resp.data;
  *out_len = resp.length;
  return TPCTL_OK;
}

// Uses std::free, so buffers handed to callers must come from the malloc family, not from new.
void tpctl_free(void* p) { std::free(p); }

const char* tpctl_last_error(tpctl_server* s) {
  if (!s) return tpctl_get_global_err();
  std::lock_guard<std::mutex> g(s->err_mu);
  t_err_copy = s->err_msg;
  return t_err_copy.c_str();
}

int tpctl_last_error_code(tpctl_server* s) {
  if (!s) return tpctl_get_global_err_code();
  std::lock_guard<std::mutex> g(s->err_mu);
  return s->err_code;
}

// The codes are written as plain numbers, so a new error code needs its own case here or it reads
// as "unknown error".
const char* tpctl_strerror(int code) {
  switch (code) {
    case 0: return "ok";
    case -1: return "invalid argument";
    case -2: return "out of memory";
    case -3: return "socket bind/listen failed";
    case -4: return "invalid server state";
    case -5: return "authentication failed";
    case -6: return "rate limit exceeded";
    case -7: return "read-only mode";
    case -8: return "not implemented";
    case -9: return "backend error";
    case -10: return "internal error";
    case -11: return "not found";
    case -12: return "bad request";
    case -13: return "nothing is open";
    case -14: return "cannot be played";
    case -15: return "the service asked failed";
    default: return "unknown error";
  }
}

}  // extern "C"

namespace {

// Returns a view into resp, which must outlive it. In "HTTP/1.1 200 OK\r\n\r\n{}" the blank line
// is found at 15 and the body starts at 19. Without a blank line the result is empty.
std::string_view body_of(std::string_view resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string_view::npos ? std::string_view() : resp.substr(p + 4);
}

bool dispatch(tpctl_server* s, const std::string& req, std::string* resp) {
  char* out = nullptr;
  size_t len = 0;
  if (tpctl_dispatch_http(s, req.data(), req.size(), &out, &len) != 0) return false;
  // Copied by length, because the body may be a PNG with zero bytes in it.
  resp->assign(out, len);
  tpctl_free(out);
  return true;
}

// Each stage has its own negative result, separate from the error codes in tpctl_strerror: -2 here
// means the fake backend could not be installed, not a lack of memory. Later stages rely on
// earlier ones, since the frame and MCP requests need the token obtained by pairing.
int selftest_steps(tpctl_server* s) {
  if (tpctl_install_fake_backend(s) != 0) return -2;
  tpctl_config c;
  tpctl_config_init(&c);
  c.bind_host = "127.0.0.1";
  // Port 0 leaves the choice to the system, so the test does not depend on a fixed port being
  // free; the later check expects tpctl_bound_port to report the real one.
  c.port = 0;
  c.enable_mcp = 1;
  c.require_auth = 1;
  if (tpctl_set_config(s, &c) != 0) return -3;

  std::string resp;
  if (!dispatch(s, "GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", &resp)) return -4;
  {
    tpjson::Document d;
    // This view points into resp, which the next dispatch overwrites, so it is confined to this
    // block.
    std::string_view b = body_of(resp);
    if (resp.find("200 OK") == std::string::npos || !d.parse(b) || !d.root().get("mcp_enabled").is_true()) return -4;
  }
  // Sent without a token on purpose: with require_auth set to 1, anything but a 401 fails the
  // test.
  if (!dispatch(s, "GET /api/v1/state HTTP/1.1\r\nHost: localhost\r\n\r\n", &resp) ||
      resp.find("401 Unauthorized") == std::string::npos)
    return -5;
  char code[16], token[128];
  if (tpctl_pair_begin(s, code, sizeof code, 60) != 0 || tpctl_pair_verify(s, code, "selftest", token, sizeof token) != 0)
    return -6;
  std::string auth = std::string("Authorization: Bearer ") + token + "\r\n";
  std::memset(token, 0, sizeof token);
  if (!dispatch(s, "GET /api/v1/debug/frame.png HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n", &resp)) return -7;
  {
    std::string_view b = body_of(resp);
    // Compares the eight-byte PNG signature, after a length check that also rejects a body too
    // short to be a real image.
    if (b.size() < 32 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return -8;
  }
  std::string rpc = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"player_capture_frame\",\"arguments\":{}}}";
  std::string post = "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + auth +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(rpc.size()) + "\r\n\r\n" + rpc;
  if (!dispatch(s, post, &resp)) return -9;
  {
    tpjson::Document d;
    if (!d.parse(body_of(resp))) return -9;
    // The tool's image is expected as the first entry of result.content, where MCP puts tool
    // output.
    tpjson::Value item = d.root().get("result").get("content").at(0);
    if (item.get("type").get_str() != "image" || item.get("mimeType").get_str() != "image/png") return -9;
  }
  if (tpctl_start(s) != 0 || tpctl_bound_port(s) <= 0 || !tpctl_is_running(s)) return -10;
  if (tpctl_stop(s) != 0 || tpctl_is_running(s)) return -11;
  return 0;
}

}  // namespace

extern "C" int tpctl_selftest(void) {
  tpctl_server* s = tpctl_create();
  if (!s) return -1;
  int rc = selftest_steps(s);
  // Runs whatever the result, and tpctl_destroy stops the server first, so a failure after
  // tpctl_start leaves no listener behind.
  tpctl_destroy(s);
  return rc;
}
