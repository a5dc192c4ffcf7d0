// The request handler: browser-origin and Host checks, CORS preflight, health,
// pairing, the token gate, "/mcp", and the REST routes under "/api/v1".
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpjson.h"
#include "tpctl_args.h"
#include "tpctl_internal.h"

namespace {

// Passed as the extra header text of a 405 answer. Each string is a whole header line with its own
// CRLF, so nothing else has to end it.
const char kAllowAll[] = "Allow: GET, POST, OPTIONS\r\n";
const char kAllowGet[] = "Allow: GET, OPTIONS\r\n";
const char kAllowPost[] = "Allow: POST, OPTIONS\r\n";

// The sizes are compared first, so a prefix never matches. The copies exist because a string_view
// need not end in NUL and the C comparison takes C strings.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && tpctl_strncasecmp(std::string(a).c_str(), std::string(b).c_str(), a.size()) == 0;
}

// An origin has to match a list entry as a whole, apart from letter case. An empty list allows
// none.
bool origin_allowed(const tpctl_cfg& cfg, std::string_view origin) {
  for (const std::string& o : cfg.origin_list)
    if (iequals(o, origin)) return true;
  return false;
}

// A Host header names this server when its name is a loopback name, the bind
// address or the address the connection arrived on, and its port is the port the
// connection arrived on. Anything else is a name some other site resolved to us.
bool host_allowed(const tpctl_cfg& cfg, const tpctl_http_req* req, std::string_view host) {
  // Splits the header into name and port. "[::1]:8080" gives the name "[::1]" with its brackets
  // and the port "8080"; "localhost" gives an empty port.
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a colon and a port may follow, so "[::1]x" is refused.
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      // "localhost:" is refused here, so that an empty port further down can only mean that the
      // header named none.
      if (port.empty()) return false;
    }
  }
  bool name_ok = iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]" ||
                 (!cfg.bind_host.empty() && cfg.bind_host != "0.0.0.0" && iequals(name, cfg.bind_host)) ||
                 (req->local_addr[0] && name == req->local_addr);
  if (!name_ok) return false;
  // The local port stays 0 when it could not be read from the socket; then the name alone decides.
  if (req->local_port == 0) return true;
  // Clients leave the port out of Host when it is HTTP's default, so a missing port means 80.
  if (port.empty()) return req->local_port == 80;
  uint64_t p;
  return parse_uint64_strict(port, &p) == 0 && p == req->local_port;
}

// Bytes that are not valid UTF-8 are replaced in the answers built here, so a badly encoded server
// name does not spoil the JSON.
tpjson::Writer new_writer() { return tpjson::Writer(tpjson::Utf8::Replace); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Writes the whole 400 answer itself, so a caller has to return right after it.
void nul_refused(tpctl_buf* out, const char* field) {
  std::string msg = std::string("'") + field + "' must not contain a NUL byte";
  tpctl_http_build_json_err(out, 400, "bad_request", msg.c_str(), nullptr);
}

// The extra text goes in among the headers, so it has to consist of complete lines ending in CRLF,
// or be null.
void send_json_text(tpctl_buf* out, int status, const std::string& body, const char* extra = nullptr) {
  tpctl_http_build_response(out, status, nullptr, TPCTL_JSON_CT, extra, body.data(), body.size());
}

// Answered ahead of the token check in route(), so a client can learn from auth_required whether
// it needs a token at all. Empty name and version settings fall back to the built-in ones.
void send_health(const tpctl_view& v, tpctl_buf* out) {
  auto w = new_writer();
  w.begin_object()
      .member("ok", true)
      .member("product", TPCTL_DEFAULT_NAME)
      .member("server_name", v.cfg.server_name.empty() ? TPCTL_DEFAULT_NAME : v.cfg.server_name.c_str())
      .member("version", v.cfg.product_version.empty() ? TPCTL_VERSION : v.cfg.product_version.c_str())
      .member("abi_version", 1)
      .member("mcp_enabled", v.cfg.enable_mcp != 0)
      .member("read_only", v.cfg.read_only != 0)
      .member("auth_required", tpctl_auth_is_active_cfg(v.cfg) != 0)
      .end_object();
  // The writer is asked once at the end rather than after each member; a failed one gives a 500
  // instead of a cut-off body.
  if (!w.ok()) {
    tpctl_http_build_json_err(out, 500, "nomem", "Out of memory", nullptr);
    return;
  }
  send_json_text(out, 200, w.str());
}

// Trades a pairing code for a Bearer token. The caller has no token yet, so the code is its only
// credential, and route() calls this before the token gate.
void handle_pair_verify(tpctl_server* s, const tpctl_view& v, const tpctl_http_req* req, tpctl_buf* out) {
  if (!req->body || req->body_length == 0) {
    tpctl_http_build_json_err(out, 400, "bad_request", "Expected JSON body with 'code'", nullptr);
    return;
  }
  tpjson::Document doc;
  if (!doc.parse(req->body, req->body_length)) {
    tpctl_http_build_json_err(out, 400, "bad_request", "Invalid JSON body", nullptr);
    return;
  }
  tpjson::Value code = doc.root().get("code");
  if (!code.is_str()) {
    tpctl_http_build_json_err(out, 400, "bad_request", "Missing string field 'code'", nullptr);
    return;
  }
  // Both texts go on as C strings, where a NUL byte would end them early: "1234\0x" would be
  // checked as "1234".
  if (has_nul(code.get_str())) return nul_refused(out, "code");
  tpjson::Value client = doc.root().get("client");
  if (client.is_str() && has_nul(client.get_str())) return nul_refused(out, "client");
  // The client name is optional. A missing one, or one that is not a string, becomes "remote" and
  // is no error.
  std::string label = client.is_str() ? std::string(client.get_str()) : "remote";
  std::string code_text(code.get_str());
  char token[128] = {0};
  int rc = tpctl_auth_pair_verify(s, code_text.c_str(), label.c_str(), token, sizeof token);
  // Told apart from a plain wrong code because trying again with the same code is pointless once
  // it has ended. Other failures share the 401 below.
  if (rc == TPCTL_ERATE) {
    tpctl_http_build_json_err(out, 429, "rate_limited",
                              "Too many wrong pairing codes: the code has ended; start pairing again", nullptr);
    return;
  }
  if (rc != 0) {
    tpctl_http_build_json_err(out, 401, "invalid_pairing_code", "Invalid or expired pairing code", nullptr);
    return;
  }
  auto w = new_writer();
  w.begin_object()
      .member("ok", true)
      .member("token", token)
      .member("token_type", "Bearer")
      .member("read_only", v.cfg.read_only != 0)
      .end_object();
  std::memset(token, 0, sizeof token);
  if (!w.ok()) {
    tpctl_http_build_json_err(out, 500, "nomem", "Out of memory", nullptr);
    return;
  }
  send_json_text(out, 200, w.str());
}

void handle_pair_start(tpctl_server* s, const tpctl_http_req* req, bool token_ok, bool token_ro, tpctl_buf* out) {
  // The code is the credential of a new token, so only a holder of a writing token
  // may read it here; otherwise the player shows it to the user.
  if (!token_ok || token_ro) {
    tpctl_http_build_json_err(out, 403, "forbidden", "Pairing start requires existing Bearer auth", nullptr);
    return;
  }
  // The body is optional: when it is missing, is not a JSON object or holds no integer
  // ttl_seconds, the lifetime stays at 300 seconds.
  int ttl = 300;
  tpjson::Document doc;
  if (req->body && req->body_length && doc.parse(req->body, req->body_length) && doc.root().is_obj()) {
    tpjson::Value t = doc.root().get("ttl_seconds");
    if (t.is_int()) {
      uint64_t u = t.is_uint() ? t.get_uint() : uint64_t(t.get_sint());
      int v = int(int32_t(uint32_t(u)));
      // Keeps the lifetime within 1 to 3600 seconds: 0 or -5 becomes 300, 7200 becomes 3600. The
      // result is also what expires_in reports.
      ttl = v <= 0 ? 300 : (v > 3600 ? 3600 : v);
    }
  }
  char code[16] = {0};
  int rc = tpctl_auth_pair_begin(s, code, sizeof code, ttl);
  if (rc != 0) {
    tpctl_http_build_json_err(out, 500, "pair_error", tpctl_strerror(rc), nullptr);
    return;
  }
  auto w = new_writer();
  w.begin_object().member("ok", true).member("code", code).member("expires_in", ttl).end_object();
  std::memset(code, 0, sizeof code);
  if (!w.ok()) {
    tpctl_http_build_json_err(out, 500, "nomem", "Out of memory", nullptr);
    return;
  }
  send_json_text(out, 200, w.str());
}

// Decimal read of a query value: leading blanks, optional sign, leading digits.
long long query_int(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long long v = 0;
  while (*s >= '0' && *s <= '9') {
    // Digits stop counting once the value reaches 10^12, so it never passes 9999999999999 and
    // cannot overflow, however long the text. That is still far above the limits the callers clamp
    // to. "12abc" gives 12, "abc" gives 0.
    if (v < 1000000000000LL) v = v * 10 + (*s - '0');
    ++s;
  }
  return neg ? -v : v;
}

// Compact text of a member, empty when missing or null.
bool write_subval(tpjson::Value v, std::string* out) {
  // Returning false for null as well lets the caller's default stand in for an explicit null.
  if (!v || v.is_null()) return false;
  bool ok = true;
  *out = tpjson::to_string(v, tpjson::Utf8::Pass, &ok);
  return ok;
}

// Reads one function pointer out of the table by its byte offset. This lets handle_get keep a
// static route list although the backend comes with each request. memcpy avoids reading the
// pointer through an unrelated type.
const void* route_slot(const tpctl_backend& be, size_t offset) {
  const void* p;
  std::memcpy(&p, reinterpret_cast<const char*>(&be) + offset, sizeof p);
  return p;
}

// Takes over the reply: it is freed at the end on every path, so the caller must not touch it
// afterwards.
void send_png(const tpctl_backend* be, int rc, char* reply, size_t len, tpctl_buf* out) {
  if (rc == 0 && reply && len > 0) {
    tpctl_http_build_response(out, 200, nullptr, "image/png", "Cache-Control: no-store\r\n", reply, len);
  } else if (rc == TPCTL_ENOTFOUND || rc == TPCTL_ECONFLICT) {
    // No picture to take: nothing is open, or nothing was shown yet.
    tpctl_http_build_json_err(out, 404, "not_found", "nothing is open", nullptr);
  } else {
    // A backend that reports success but hands over no picture is answered as TPCTL_EBACKEND with
    // 500, since the text for code 0 would not describe a failure.
    tpctl_http_build_json_err(out, rc == TPCTL_ENOTIMPL ? 501 : 500, "capture_failed",
                              tpctl_strerror(rc == 0 ? TPCTL_EBACKEND : rc), nullptr);
  }
  tpctl_backend_free(be, reply);
}

// Returns 0 with the root set, or -1 with the 400 answer already written, so the caller only has
// to return. The document belongs to the caller and so outlives this call together with the root.
int parse_body_obj(const tpctl_http_req* req, tpjson::Document* doc, tpjson::Value* root, tpctl_buf* out) {
  if (!req->body || req->body_length == 0) {
    tpctl_http_build_json_err(out, 400, "bad_request", "Expected JSON object body", nullptr);
    return -1;
  }
  if (!doc->parse(req->body, req->body_length) || !doc->root().is_obj()) {
    tpctl_http_build_json_err(out, 400, "bad_request", "Invalid JSON object body", nullptr);
    return -1;
  }
  *root = doc->root();
  return 0;
}

void not_impl(tpctl_buf* out, bool png = false) {
  tpctl_http_build_json_err(out, 501, "not_implemented",
                            png ? "PNG capture not implemented by backend" : "Not implemented by backend", nullptr);
}

void bad_request(tpctl_buf* out, const char* msg) { tpctl_http_build_json_err(out, 400, "bad_request", msg, nullptr); }

// Gives the offset of a backend entry, for route_slot().
#define SLOT(name) offsetof(tpctl_backend, name)

// Reads a query parameter into buf, which keeps its default when the query does not hold
// it. A value that does not decode whole is refused (answered here), never read in part.
bool query_param(const tpctl_http_req* req, const char* name, char* buf, size_t cap, tpctl_buf* out) {
  char value[1024];
  // The limit is the smaller of the two buffers, so whatever decodes into value also fits into
  // buf. With a 32-byte buf, 32 is passed and the copy below cannot run past its end.
  int r = tpctl_query_get(req->query, name, value, cap < sizeof value ? cap : sizeof value);
  // Zero means the query does not hold the parameter, which is no error: buf keeps the default its
  // caller put there.
  if (r == 0) return true;
  if (r < 0) {
    std::string msg = std::string("Query param '") + name +
                      "' does not decode (a bad or NUL escape, or too long)";
    bad_request(out, msg.c_str());
    return false;
  }
  std::memcpy(buf, value, std::strlen(value) + 1);
  return true;
}


// Answers the reading routes. An operation the backend lacks is answered with 501 before any
// parameter is looked at, and each reply goes to send_backend_json() or send_png(), which also
// free it.
void handle_get(const tpctl_view& v, const tpctl_http_req* req, tpctl_buf* out) {
  const tpctl_backend& be = v.be;
  void* ud = be.user_data;
  std::string_view p = req->path;
  struct Simple {
    const char* path;
    size_t slot;
  };
  static const Simple simple[] = {{"/api/v1/state", SLOT(get_state)},   {"/api/v1/tracks", SLOT(get_tracks)},
                                  {"/api/v1/chapters", SLOT(get_chapters)}, {"/api/v1/home", SLOT(get_home)},
                                  {"/api/v1/sources", SLOT(get_sources)}};
  char* reply = nullptr;
  size_t len = 0;
  for (const Simple& r : simple) {
    if (p != r.path) continue;
    // Without a backend the slots are not read at all.
    const void* fn = v.has_backend ? route_slot(be, r.slot) : nullptr;
    if (!fn) return not_impl(out);
    using Op = int (*)(void*, char**, size_t*);
    Op op;
    // Turns the bits back into a callable pointer. The operations in the table above must all have
    // exactly this signature; one with other parameters needs its own branch, as browse has.
    std::memcpy(&op, &fn, sizeof op);
    int rc = op(ud, &reply, &len);
    return send_backend_json(&be, rc, reply, len, out);
  }
  if (p == "/api/v1/browse") {
    if (!v.has_backend || !be.browse) return not_impl(out);
    char source[256] = {0}, path[512] = "/";
    if (!query_param(req, "source", source, sizeof source, out)) return;
    if (!query_param(req, "path", path, sizeof path, out)) return;
    // An absent source and an empty one both end up here, because the buffer starts out empty. The
    // path may be left out and is then "/".
    if (!source[0]) return bad_request(out, "Missing query param 'source'");
    int rc = be.browse(ud, source, path, &reply, &len);
    return send_backend_json(&be, rc, reply, len, out);
  }
  if (p == "/api/v1/templates") {
    if (!v.has_backend || !be.tpl_render) return not_impl(out);
    char name[256] = {0}, page[32] = "0";
    if (!query_param(req, "name", name, sizeof name, out)) return;
    if (!query_param(req, "page", page, sizeof page, out)) return;
    if (!name[0]) return bad_request(out, "Missing query param 'name'");
    long long pg = query_int(page);
    // Pages run from 0 to the largest int: "-3" or "abc" gives 0, and 9999999999 gives 2147483647
    // instead of wrapping in the cast.
    int rc = be.tpl_render(ud, name, pg < 1 ? 0 : int(pg > 2147483647 ? 2147483647 : pg), &reply, &len);
    return send_backend_json(&be, rc, reply, len, out);
  }
  if (p == "/api/v1/logs") {
    if (!v.has_backend || !be.get_logs) return not_impl(out);
    char limit[32] = "100";
    if (!query_param(req, "limit", limit, sizeof limit, out)) return;
    long long n = query_int(limit);
    // A limit below 1 or without digits falls back to 100, and 5000 is cut to 2000.
    int rc = be.get_logs(ud, n < 1 ? 100 : (n > 2000 ? 2000 : int(n)), &reply, &len);
    return send_backend_json(&be, rc, reply, len, out);
  }
  if (p == "/api/v1/debug/frame.png" || p == "/api/v1/debug/ui.png") {
    bool frame = p == "/api/v1/debug/frame.png";
    auto op = frame ? be.capture_frame_png : be.capture_ui_png;
    if (!v.has_backend || !op) return not_impl(out, true);
    int rc = op(ud, &reply, &len);
    return send_png(&be, rc, reply, len, out);
  }
  tpctl_http_build_json_err(out, 404, "not_found", "Unknown endpoint", nullptr);
}

// Answers the acting routes. After two routes with rules of their own, the path is looked up, the
// backend entry checked, the body parsed, and only then are the fields of that route read. One
// operation runs per request, and its reply is sent at the end.
void handle_post(const tpctl_view& v, const tpctl_http_req* req, tpctl_buf* out) {
  const tpctl_backend& be = v.be;
  void* ud = be.user_data;
  std::string_view p = req->path;
  char* reply = nullptr;
  size_t len = 0;
  int rc;
  auto has = [&](const void* fn) { return v.has_backend && fn; };

  if (p == "/api/v1/play" || p == "/api/v1/pause" || p == "/api/v1/toggle") {
    if (!has(reinterpret_cast<const void*>(be.set_playing))) return not_impl(out);
    // One backend call serves three paths: 1 plays, 0 pauses and 2 toggles. The body is ignored.
    rc = be.set_playing(ud, p == "/api/v1/play" ? 1 : p == "/api/v1/pause" ? 0 : 2, &reply, &len);
    return send_backend_json(&be, rc, reply, len, out);
  }
  if (p == "/api/v1/subtitles/search") {
    if (!has(reinterpret_cast<const void*>(be.sub_search))) return not_impl(out);
    const char* args = "{}";
    if (req->body && req->body_length) {
      tpjson::Document doc;
      // Parsed only to refuse bad JSON; the backend gets the body text itself. That text belongs
      // to the request, so args stays valid after doc is gone. An empty body becomes "{}".
      if (!doc.parse(req->body, req->body_length)) return bad_request(out, "Invalid JSON body");
      args = req->body;
    }
    rc = be.sub_search(ud, args, &reply, &len);
    return send_backend_json(&be, rc, reply, len, out);
  }

  struct Route {
    const char* path;
    const void* fn;
  };
  // Built anew for each call, since the pointers come from this request's backend. They are only
  // tested for null; the typed calls are made in the branches below, so a new route needs an entry
  // here and a branch there.
  const Route routes[] = {
      {"/api/v1/open", reinterpret_cast<const void*>(be.open_media)},
      {"/api/v1/seek", reinterpret_cast<const void*>(be.seek)},
      {"/api/v1/rate", reinterpret_cast<const void*>(be.set_rate)},
      {"/api/v1/volume", reinterpret_cast<const void*>(be.set_volume)},
      {"/api/v1/track", reinterpret_cast<const void*>(be.select_track)},
      {"/api/v1/chapter", reinterpret_cast<const void*>(be.jump_chapter)},
      {"/api/v1/subtitles/load", reinterpret_cast<const void*>(be.sub_load)},
      {"/api/v1/subtitles/delay", reinterpret_cast<const void*>(be.sub_set_delay)},
      {"/api/v1/templates/click", reinterpret_cast<const void*>(be.tpl_click)},
      {"/api/v1/menu/invoke", reinterpret_cast<const void*>(be.menu_invoke)},
      {"/api/v1/action", reinterpret_cast<const void*>(be.custom_action)},
  };
  const Route* route = nullptr;
  for (const Route& r : routes)
    if (p == r.path) route = &r;
  if (!route) return tpctl_http_build_json_err(out, 404, "not_found", "Unknown endpoint", nullptr), void();
  if (!has(route->fn)) return not_impl(out);

  tpjson::Document doc;
  tpjson::Value root;
  if (parse_body_obj(req, &doc, &root, out) != 0) return;
  // A text the operation gets as a C string: none may hold a NUL byte, which would cut it.
  for (tpjson::Member m : root.members())
    if (m.value.is_str() && has_nul(m.value.get_str())) return nul_refused(out, std::string(m.key.substr(0, 64)).c_str());
  // Takes field a, or field b when a is missing or not a string: {"url":5,"path":"x"} gives "x". A
  // null b means there is no second name.
  auto str2 = [&](const char* a, const char* b, std::string* s) {
    tpjson::Value x = root.get(a);
    if (!x.is_str() && b) x = root.get(b);
    if (!x.is_str()) return false;
    *s = std::string(x.get_str());
    return true;
  };
  // Passes a nested value on as JSON text, so {"options":{"a":1}} arrives as an object in text
  // form. The default steps in when the field is missing, null or cannot be written.
  auto json_or = [&](const char* k, const char* dflt) {
    std::string s;
    return write_subval(root.get(k), &s) ? s : std::string(dflt);
  };
  std::string s1, s2;
  if (p == "/api/v1/open") {
    if (!str2("url", "path", &s1)) return bad_request(out, "Missing string field 'url'");
    s2 = json_or("options", "{}");
    rc = be.open_media(ud, s1.c_str(), s2.c_str(), &reply, &len);
  } else if (p == "/api/v1/seek") {
    tpjson::Value sec = root.get("seconds"), acc = root.get("accurate");
    // A wrong type and a number out of range get different messages, so the type is tested before
    // num_in.
    if (!sec.is_num()) return bad_request(out, "Missing numeric field 'seconds'");
    double at;
    if (!tpctl_args::num_in(sec, 0, tpctl_args::kSeekMaxS, &at)) return bad_request(out, tpctl_args::seconds_words());
    // Only a JSON true asks for an accurate seek; a missing field, 1 or "true" counts as no.
    rc = be.seek(ud, at, acc.is_true() ? 1 : 0, &reply, &len);
  } else if (p == "/api/v1/rate") {
    tpjson::Value r = root.get("rate");
    if (!r.is_num()) return bad_request(out, "Missing numeric field 'rate'");
    double rate;
    if (!tpctl_args::num_in(r, tpctl_args::kRateMin, tpctl_args::kRateMax, &rate))
      return bad_request(out, tpctl_args::rate_words());
    rc = be.set_rate(ud, rate, &reply, &len);
  } else if (p == "/api/v1/volume") {
    int volume, muted;
    // Returns the reason for a refusal, or null when both values are set and usable.
    if (const char* why = tpctl_args::volume_args(root.get("volume"), root.get("muted"), &volume, &muted))
      return bad_request(out, why);
    rc = be.set_volume(ud, volume, muted, &reply, &len);
  } else if (p == "/api/v1/track") {
    tpjson::Value k = root.get("kind"), i = root.get("index");
    if (!k.is_str() || !i.is_int()) return bad_request(out, "Missing 'kind' (string) and 'index' (int)");
    int64_t index;
    // A track index may be -1, while a chapter index starts at 0. kIndexMax has to fit an int,
    // because the checked value is narrowed in the call.
    if (!tpctl_args::int_in(i, -1, tpctl_args::kIndexMax, &index)) return bad_request(out, tpctl_args::track_index_words());
    s1 = std::string(k.get_str());
    rc = be.select_track(ud, s1.c_str(), int(index), &reply, &len);
  } else if (p == "/api/v1/chapter") {
    tpjson::Value i = root.get("index");
    if (!i.is_int()) return bad_request(out, "Missing integer field 'index'");
    int64_t index;
    if (!tpctl_args::int_in(i, 0, tpctl_args::kIndexMax, &index)) return bad_request(out, tpctl_args::chapter_index_words());
    rc = be.jump_chapter(ud, int(index), &reply, &len);
  } else if (p == "/api/v1/subtitles/load") {
    if (!str2("path", "url", &s1)) return bad_request(out, "Missing string field 'path' or 'url'");
    rc = be.sub_load(ud, s1.c_str(), &reply, &len);
  } else if (p == "/api/v1/subtitles/delay") {
    tpjson::Value d = root.get("delay_ms");
    // "ms" is accepted as a second name, used when delay_ms is missing or not an integer.
    if (!d.is_int()) d = root.get("ms");
    if (!d.is_int()) return bad_request(out, "Missing integer field 'delay_ms'");
    int64_t ms;
    if (!tpctl_args::int_in(d, -tpctl_args::kDelayMaxMs, tpctl_args::kDelayMaxMs, &ms))
      return bad_request(out, tpctl_args::delay_words());
    rc = be.sub_set_delay(ud, int(ms), &reply, &len);
  } else if (p == "/api/v1/templates/click") {
    if (!str2("path", nullptr, &s1)) return bad_request(out, "Missing string field 'path'");
    s2 = json_or("value", "null");
    rc = be.tpl_click(ud, s1.c_str(), s2.c_str(), &reply, &len);
  } else if (p == "/api/v1/menu/invoke") {
    if (!str2("handler", "path", &s1)) return bad_request(out, "Missing string field 'handler'");
    s2 = json_or("args", "{}");
    rc = be.menu_invoke(ud, s1.c_str(), s2.c_str(), &reply, &len);
  } else {
    if (!str2("name", nullptr, &s1)) return bad_request(out, "Missing string field 'name'");
    s2 = json_or("args", "{}");
    rc = be.custom_action(ud, s1.c_str(), s2.c_str(), &reply, &len);
  }
  send_backend_json(&be, rc, reply, len, out);
}

// The order of the checks matters: origin and Host come first and cover every path, then the
// routes that work without a token, then the token gate, and the read-only rule last.
void route(tpctl_server* s, const tpctl_view& v, tpctl_http_req* req, tpctl_buf* out) {
  std::string_view method = req->method, path = req->path;

  const char* origin = tpctl_http_header(req, "Origin");
  const char* fetch_site = tpctl_http_header(req, "Sec-Fetch-Site");
  // An Origin header alone decides when there is one. Without it, only a request that the browser
  // marks as cross-site is refused; a client that sends neither header, such as a command-line
  // tool, goes on.
  if (origin ? !origin_allowed(v.cfg, origin) : (fetch_site && tpctl_strcasecmp(fetch_site, "cross-site") == 0)) {
    tpctl_http_build_json_err(out, 403, "forbidden", "Cross-origin request refused", nullptr);
    return;
  }
  const char* host = tpctl_http_header(req, "Host");
  if (host && !host_allowed(v.cfg, req, host)) {
    tpctl_http_build_json_err(out, 403, "forbidden", "Host not allowed", nullptr);
    return;
  }

  // Browsers send a preflight without the Authorization header, so it has to be answered before
  // the token check. tpctl_handle_http_request adds the CORS headers to it.
  if (method == "OPTIONS") {
    tpctl_http_build_response(out, 204, nullptr, nullptr, nullptr, nullptr, 0);
    return;
  }
  if (path == "/api/v1/health") {
    if (method != "GET") return tpctl_http_build_json_err(out, 405, "method_not_allowed", "Use GET", kAllowGet), void();
    return send_health(v, out);
  }
  if (path == "/api/v1/pair/verify") {
    if (method != "POST") return tpctl_http_build_json_err(out, 405, "method_not_allowed", "Use POST", kAllowPost), void();
    return handle_pair_verify(s, v, req, out);
  }
  int token_ro = 0;
  bool token_ok = tpctl_auth_check_request(s, v, req, &token_ro) != 0;
  if (path == "/api/v1/pair/start") {
    if (method != "POST") return tpctl_http_build_json_err(out, 405, "method_not_allowed", "Use POST", kAllowPost), void();
    return handle_pair_start(s, req, token_ok, token_ro != 0, out);
  }
  // Comes before the token gate, so a switched-off MCP endpoint answers 404 whether or not the
  // client has a token.
  if (path == "/mcp" && !v.cfg.enable_mcp)
    return tpctl_http_build_json_err(out, 404, "mcp_disabled", "MCP server is disabled", nullptr), void();
  if (tpctl_auth_is_active_cfg(v.cfg) && !token_ok) {
    tpctl_http_build_json_err(out, 401, "unauthorized", "Missing or invalid Bearer token",
                              "WWW-Authenticate: Bearer realm=\"" TPCTL_DEFAULT_NAME "\"\r\n");
    return;
  }
  // Either side can take writing away: a read-only server overrides a writing token, and a
  // read-only token stays so on a writable server.
  int read_only = (v.cfg.read_only || (token_ok && token_ro)) ? 1 : 0;
  if (path == "/mcp") return tpctl_handle_mcp(s, v, req, read_only, out);
  if (method == "GET") return handle_get(v, req, out);
  if (method == "POST") {
    // Subtitle search is the one POST route open in read-only mode.
    if (read_only && path != "/api/v1/subtitles/search")
      return tpctl_http_build_json_err(out, 403, "read_only", "Server or token is in read-only mode", nullptr), void();
    return handle_post(v, req, out);
  }
  tpctl_http_build_json_err(out, 405, "method_not_allowed", "Method not allowed", kAllowAll);
}

}  // namespace

// Memory goes back to whoever made it: a backend with free_buf gets its own buffer, and one
// without must have used malloc.
void tpctl_backend_free(const tpctl_backend* be, void* buf) {
  if (!buf) return;
  if (be && be->free_buf) be->free_buf(be->user_data, buf);
  else std::free(buf);
}

// Turns a backend's code and reply into the HTTP answer and takes over the reply, which is freed
// last. On success the reply is the JSON body; on failure it is the error message, with a stock
// text when it is empty.
void send_backend_json(const tpctl_backend* be, int code, char* reply, size_t reply_len, tpctl_buf* out) {
  // A backend may leave the length at 0; its reply is then measured as a C string and must end in
  // NUL.
  if (reply && reply_len == 0) reply_len = std::strlen(reply);
  bool has_reply = reply && reply_len > 0;
  // The copy ends in NUL, which a reply given with a length need not do, and the error builder
  // takes a C string.
  std::string msg = has_reply ? std::string(reply, reply_len) : std::string();
  if (code == 0) {
    if (has_reply) tpctl_http_build_response(out, 200, nullptr, TPCTL_JSON_CT, nullptr, reply, reply_len);
    else tpctl_http_build_response(out, 200, nullptr, TPCTL_JSON_CT, nullptr, "{\"ok\":true}", 11);
  } else if (code == TPCTL_EINVAL || code == TPCTL_EBADREQ) {
    tpctl_http_build_json_err(out, 400, "bad_request", has_reply ? msg.c_str() : tpctl_strerror(code), nullptr);
  } else if (code == TPCTL_ENOTFOUND) {
    tpctl_http_build_json_err(out, 404, "not_found", has_reply ? msg.c_str() : "not found", nullptr);
  } else if (code == TPCTL_ECONFLICT) {
    tpctl_http_build_json_err(out, 409, "conflict", has_reply ? msg.c_str() : "nothing is open", nullptr);
  } else if (code == TPCTL_EUNPLAYABLE) {
    tpctl_http_build_json_err(out, 422, "open_failed", has_reply ? msg.c_str() : tpctl_strerror(code), nullptr);
  } else if (code == TPCTL_EUPSTREAM) {
    tpctl_http_build_json_err(out, 502, "upstream_failed", has_reply ? msg.c_str() : tpctl_strerror(code), nullptr);
  } else if (code == TPCTL_ENOTIMPL) {
    tpctl_http_build_json_err(out, 501, "not_implemented", has_reply ? msg.c_str() : "Not implemented by backend",
                              nullptr);
  } else {
    tpctl_http_build_json_err(out, 500, "backend_error", has_reply ? msg.c_str() : tpctl_strerror(code), nullptr);
  }
  tpctl_backend_free(be, reply);
}

// Handles one request from start to end. The settings are copied once into the view, so a change
// made meanwhile cannot make two checks of the same request disagree.
void tpctl_handle_http_request(tpctl_server* s, tpctl_http_req* req, tpctl_buf* out) {
  tpctl_view v;
  tpctl_snapshot(s, &v);
  {
    std::lock_guard<std::mutex> g(s->cfg_mu);
    ++s->requests_total;
  }
  // Marks where this answer begins, so that bytes already in the buffer are never taken for its
  // status line.
  size_t start = out->length;
  route(s, v, req, out);
  // CORS headers go only to an allowed origin (the check above refused any other).
  const char* origin = tpctl_http_header(req, "Origin");
  if (!origin || out->length == start || !origin_allowed(v.cfg, origin)) return;
  std::string cors = "Access-Control-Allow-Origin: ";
  cors += origin;
  cors +=
      "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"
      "Access-Control-Max-Age: 86400\r\n";
  std::string_view resp(out->data + start, out->length - start);
  size_t eol = resp.find("\r\n");
  if (eol == std::string_view::npos) return;
  // The headers go in right after the status line. For "HTTP/1.1 200 OK" eol is 15, so they start
  // 17 bytes into the answer. The body is only shifted, so its Content-Length still holds.
  size_t at = start + eol + 2;
  // Growing may move the buffer, so the place is kept as an offset and resp must not be used from
  // here on. If there is no memory, the answer goes out without CORS headers.
  if (tpctl_buf_reserve(out, cors.size()) != 0) return;
  // The ranges overlap, hence memmove. The extra byte takes along the one just past the length, so
  // a terminating NUL there stays at the end.
  std::memmove(out->data + at + cors.size(), out->data + at, out->length - at + 1);
  std::memcpy(out->data + at, cors.data(), cors.size());
  out->length += cors.size();
}
