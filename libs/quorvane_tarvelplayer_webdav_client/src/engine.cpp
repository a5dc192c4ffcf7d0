// The client record, request URLs, the one request runner, the response sink,
// PROPFIND with its single trailing-slash retry, and the turning of multistatus
// hrefs into safe paths under the base path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpwd_internal.h"

namespace {

const char k_allprop[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propfind xmlns=\"DAV:\"><allprop/></propfind>";
const char k_prop[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propfind xmlns=\"DAV:\"><prop><resourcetype/><getcontentlength/>"
    "<getlastmodified/><creationdate/><displayname/><getcontenttype/><getetag/><iscollection/><ishidden/></prop>"
    "</propfind>";
static_assert(sizeof k_allprop - 1 == 83, "allprop body");
static_assert(sizeof k_prop - 1 == 220, "prop body");

const char k_agent[] = "WebDAVClient/1.0.0.0";

struct Hdrs {
  char* line[TPWD_MAX_HDRS];
  int count = 0;
  ~Hdrs() {
    for (int i = 0; i < count; i++) free(line[i]);
  }
};

int hdr_add(Hdrs& h, const char* name, const char* value) {
  if (h.count >= TPWD_MAX_HDRS) return -1;
  size_t n = strlen(name) + strlen(value) + 3;
  char* p = static_cast<char*>(malloc(n));
  if (!p) return -1;
  snprintf(p, n, "%s: %s", name, value);
  h.line[h.count++] = p;
  return 0;
}

struct Sink {
  int32_t mode = 0;
  int64_t status = 0;
  tpwd_buf body;
  uint64_t cap = 0;
  int32_t truncated = 0;
  char content_range[128] = "";
  int64_t content_length = -1;
  char location[256] = "";
  ~Sink() { tpwd_buf_free(&body); }
};

void copy_field(char* dst, size_t size, const char* v) {
  snprintf(dst, size, "%s", v ? v : "");
}

int sink_header(void* ctx, const char* name, const char* value) {
  Sink* s = static_cast<Sink*>(ctx);
  if (!name) return 0;
  if (!value) value = "";
  if (strcmp(name, ":status") == 0) s->status = strtoll(value, nullptr, 10);
  else if (tpwd_ascii_casecmp(name, "content-range") == 0) copy_field(s->content_range, sizeof s->content_range, value);
  else if (tpwd_ascii_casecmp(name, "content-length") == 0) s->content_length = strtoll(value, nullptr, 10);
  else if (tpwd_ascii_casecmp(name, "location") == 0) copy_field(s->location, sizeof s->location, value);
  return 0;
}

int sink_body(void* ctx, const void* data, uint64_t len) {
  Sink* s = static_cast<Sink*>(ctx);
  uint64_t cap = s->status >= 200 && s->status <= 299 ? s->cap : 4096;
  if (len > cap || s->body.len > cap - len) {
    s->truncated = 1;
    return 1;
  }
  if (tpwd_buf_add(&s->body, data, len) != 0) return 1;
  return 0;
}

// Path part of a URL or of a Location value.
std::string path_of(const char* t) {
  std::string s = t ? t : "";
  if (s.size() >= 4 && tpwd_ascii_ncasecmp(s.c_str(), "http", 4) == 0) {
    size_t a = s.find("://");
    if (a != std::string::npos) {
      size_t sl = s.find('/', a + 3);
      return sl == std::string::npos ? std::string() : s.substr(sl);
    }
  }
  return s;
}

int run(tpwd_client* c, tpwd_result* r, const char* method, const char* url, Hdrs& h, const void* body,
        uint64_t body_len, Sink* sink) {
  if (h.count > 43) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  int engine = h.count;
  if (hdr_add(h, "User-Agent", c->agent ? c->agent : k_agent) != 0)
    return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  for (int i = 0; i < c->hcount; i++) {
    const char* name = c->hname[i];
    bool clash = tpwd_ascii_casecmp(name, "User-Agent") == 0;
    size_t nl = strlen(name);
    for (int j = 0; j < engine && !clash; j++)
      clash = tpwd_ascii_ncasecmp(h.line[j], name, nl) == 0 && h.line[j][nl] == ':';
    if (clash) {
      tpwd_warn(&r->warnings, "custom header %.60s overridden by the engine", name);
      continue;
    }
    if (hdr_add(h, name, c->hvalue[i]) != 0) return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  }
  quorvane_http_request req;
  memset(&req, 0, sizeof req);
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = method;
  req.url = url;
  req.headers = h.line;
  req.header_count = uint64_t(h.count);
  req.body = body_len ? body : nullptr;
  req.body_len = body ? body_len : 0;
  if (c->user) {
    req.username = c->user;
    req.password = c->pass ? c->pass : "";
  }
  req.timeout_ms = 0;
  req.ext1 = 0;
  req.ext2 = strcmp(method, "PROPFIND") == 0 ? 1 : 0;
  req.ext3 = 0;
  req.on_header = sink_header;
  req.on_body = sink_body;
  req.ctx = sink;
  int64_t status = 0;
  char* err = nullptr;
  int rc = c->http->request(c->http->ctx, &req, &status, &err);
  if (rc != 0) {
    tpwd_c_error(c, r, TPWD_ERR_TRANSPORT, "%s %s: transport failure: %s", method, url, err ? err : "unknown");
    if (err && c->http->free_buf) c->http->free_buf(c->http->ctx, err);
    return TPWD_ERR_TRANSPORT;
  }
  if (err && c->http->free_buf) c->http->free_buf(c->http->ctx, err);
  if (!sink->status) sink->status = status;
  r->http = sink->status;
  return 0;
}

int http_error(tpwd_client* c, tpwd_result* r, int code, const char* method, const char* path, const Sink& s) {
  if (s.status >= 300 && s.status <= 399 && s.location[0])
    return tpwd_c_error(c, r, code, "%s %s: HTTP %ld (redirect to %.120s, not followed)", method, path,
                        long(s.status), s.location);
  return tpwd_c_error(c, r, code, "%s %s: HTTP %ld", method, path, long(s.status));
}

int status_code(int64_t st) {
  if (st == 401 || st == 403) return TPWD_ERR_AUTH;
  if (st == 404 || st == 410) return TPWD_ERR_NOT_FOUND;
  if (st == 409 || st == 412 || st == 423) return TPWD_ERR_CONFLICT;
  return TPWD_ERR_HTTP;
}

bool has_ci_prefix(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && tpwd_ascii_ncasecmp(s.c_str(), p.c_str(), p.size()) == 0;
}

// Default port of the client's scheme in text form.
int default_port(const char* scheme) { return strcmp(scheme, "https") == 0 ? 443 : 80; }

int resolve_items(tpwd_client* c, tpwd_result* r, const std::string& req_path, const char* listed, bool listing) {
  tpwd_items& it = r->items;
  uint64_t keep = 0;
  std::string base(c->base);
  if (base.size() > 1) base.pop_back();  // without its final "/"
  for (uint64_t i = 0; i < it.count; i++) {
    tpwd_item item = it.v[i];
    std::string raw = tpwd_items_get(&it, item.raw_href);
    auto drop = [&](const char* why) { tpwd_warn(&r->warnings, "href %.120s dropped: %s", raw.c_str(), why); };
    std::string path;
    bool absolute = tpwd_ascii_ncasecmp(raw.c_str(), "http://", 7) == 0 ||
                    tpwd_ascii_ncasecmp(raw.c_str(), "https://", 8) == 0;
    if (absolute) {
      size_t sch = raw.find("://");
      std::string scheme = raw.substr(0, sch);
      for (char& ch : scheme) ch = char(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      size_t a = sch + 3;
      size_t e = raw.find('/', a);
      std::string auth = raw.substr(a, e == std::string::npos ? std::string::npos : e - a);
      std::string host = auth, port;
      if (!auth.empty() && auth[0] == '[') {
        size_t rb = auth.find(']');
        host = rb == std::string::npos ? auth : auth.substr(0, rb + 1);
        if (rb != std::string::npos && rb + 1 < auth.size() && auth[rb + 1] == ':') port = auth.substr(rb + 2);
      } else {
        size_t colon = auth.find(':');
        if (colon != std::string::npos) host = auth.substr(0, colon), port = auth.substr(colon + 1);
      }
      long pv = port.empty() ? default_port(scheme.c_str()) : strtol(port.c_str(), nullptr, 10);
      bool digits_ok = port.find_first_not_of("0123456789") == std::string::npos;
      if (scheme != c->scheme || host.size() != strlen(c->host) || tpwd_ascii_casecmp(host.c_str(), c->host) != 0 ||
          !digits_ok || pv != c->port) {
        drop("on another origin");
        continue;
      }
      path = e == std::string::npos ? "/" : raw.substr(e);
    } else {
      path = raw;
    }
    if (path.empty() || path[0] != '/') {
      size_t sl = req_path.rfind('/');
      path = (sl == std::string::npos ? std::string("/") : req_path.substr(0, sl + 1)) + path;
    }
    tpwd_buf dec;
    if (tpwd_pct_decode(path.data(), path.size(), &dec) != 0) {
      tpwd_buf_free(&dec);
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    }
    std::string dp(dec.data, size_t(dec.len));
    tpwd_buf_free(&dec);
    if (dp.find('\0') != std::string::npos) {
      drop("decodes to a NUL byte");
      continue;
    }
    std::string rest = dp;
    if (base != "/") {
      if (!has_ci_prefix(dp, base) || (dp.size() > base.size() && dp[base.size()] != '/')) {
        drop("outside the base path");
        continue;
      }
      rest = dp.substr(base.size());
    }
    char norm[4096];
    int trail = 0;
    int nr = tpwd_path_norm(rest.c_str(), norm, sizeof norm, &trail);
    if (nr == TPWD_ERR_UNSAFE_PATH) {
      drop("decodes to an unsafe path ('..', '.', '\\' or a control byte)");
      continue;
    }
    if (nr != 0) {
      drop("too long");
      continue;
    }
    if (listing) {
      if (tpwd_ascii_casecmp(norm, listed) == 0) {
        if (!item.collection) tpwd_warn(&r->warnings, "listed path %.120s is not a collection", listed);
        continue;
      }
      size_t ll = strlen(listed);
      bool below = strcmp(listed, "/") == 0 ? strcmp(norm, "/") != 0
                                            : strlen(norm) > ll + 1 && tpwd_ascii_ncasecmp(norm, listed, ll) == 0 &&
                                                  norm[ll] == '/';
      if (!below) {
        drop("outside the listed collection");
        continue;
      }
    }
    std::string href;
    for (char ch : raw) {
      if (ch == '#') href += "%23";
      else href += ch;
    }
    if (!item.collection)
      while (href.size() > 1 && href.back() == '/') href.pop_back();
    const char* disp = tpwd_items_get(&it, item.displayname);
    std::string name;
    if (*disp) {
      name = disp;
    } else {
      const char* sl = strrchr(norm, '/');
      name = strcmp(norm, "/") == 0 ? "/" : sl + 1;
    }
    if ((item.href = tpwd_items_str(&it, href.data(), href.size())) < 0 ||
        (item.path = tpwd_items_str(&it, norm, strlen(norm))) < 0 ||
        (item.name = tpwd_items_str(&it, name.data(), name.size())) < 0)
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    it.v[keep++] = item;
  }
  it.count = keep;
  return 0;
}

int check_common(tpwd_client* c, tpwd_result* r) {
  if (!c->http) return tpwd_c_error(c, r, TPWD_ERR_NO_IO, "no transport: the quorvane_io has no quorvane_http extension (SPEC D1)");
  if (!c->server_set) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "no server set");
  return 0;
}

int norm_arg(tpwd_client* c, tpwd_result* r, const char* path, char* out, int* trailing) {
  if (!path) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "path is NULL");
  int rc = tpwd_path_norm(path, out, 4096, trailing);
  if (rc == TPWD_ERR_UNSAFE_PATH) return tpwd_c_error(c, r, rc, "unsafe path: '..', '.', '\\' or a control byte");
  if (rc) return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "path too long");
  return 0;
}

int propfind(tpwd_client* c, tpwd_result* r, const char* path, int trailing, int depth, bool listing) {
  const char* dv = depth == 0 ? "0" : depth == 1 ? "1" : "infinity";
  const char* body = c->propfind_mode == 1 ? k_prop : k_allprop;
  bool slash = trailing != 0;
  for (int attempt = 0;; attempt++) {
    tpwd_buf url;
    if (tpwd_c_url(c, path, slash, &url) != 0) {
      tpwd_buf_free(&url);
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    }
    std::string u(url.data, size_t(url.len));
    tpwd_buf_free(&url);
    Hdrs h;
    if (hdr_add(h, "Depth", dv) || hdr_add(h, "translate", "f") || hdr_add(h, "Content-Type", "text/xml"))
      return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
    Sink s;
    s.cap = TPWD_PROPFIND_CAP;
    int rc = run(c, r, "PROPFIND", u.c_str(), h, body, strlen(body), &s);
    if (rc) return rc;
    std::string up = path_of(u.c_str());
    if (attempt == 0 && !slash && (s.status == 301 || s.status == 302 || s.status == 307 || s.status == 308) &&
        path_of(s.location) == up + "/") {
      tpwd_warn(&r->warnings, "%s is a collection: retried with a trailing slash", path);
      slash = true;
      continue;
    }
    if (s.status == 200 || s.status == 207) {
      if (s.truncated)
        return tpwd_c_error(c, r, TPWD_ERR_XML, "PROPFIND %s: response larger than %u bytes", path,
                            unsigned(TPWD_PROPFIND_CAP));
      char err[200];
      int pr = tpwd_dav_parse(s.body.data, s.body.len, &r->items, &r->warnings, err, sizeof err);
      if (pr) return tpwd_c_error(c, r, pr, "%s", err);
      return resolve_items(c, r, up, path, listing);
    }
    return http_error(c, r, status_code(s.status), "PROPFIND", path, s);
  }
}

}  // namespace

void tpwd_client_init(tpwd_client* c) {
  memset(c, 0, sizeof *c);
  strcpy(c->base, "/");
}

void tpwd_client_free(tpwd_client* c) {
  auto wipe = [](char*& p) {
    if (p) memset(p, 0, strlen(p));
    free(p);
    p = nullptr;
  };
  wipe(c->user);
  wipe(c->pass);
  free(c->agent);
  c->agent = nullptr;
  for (int i = 0; i < c->hcount; i++) {
    free(c->hname[i]);
    free(c->hvalue[i]);
    c->hname[i] = c->hvalue[i] = nullptr;
  }
  c->hcount = 0;
}

int tpwd_c_add_header(tpwd_client* c, const char* name, const char* value) {
  if (!name || !value) return TPWD_ERR_INVALID_ARG;
  if (!tpwd_header_name_ok(name) || !tpwd_header_value_ok(value)) return TPWD_ERR_UNSAFE_PATH;
  if (c->hcount >= TPWD_MAX_CUSTOM) return TPWD_ERR_INVALID_ARG;
  char* n = tpwd_strdup(name);
  char* v = tpwd_strdup(value);
  if (!n || !v) {
    free(n);
    free(v);
    return TPWD_ERR_OOM;
  }
  c->hname[c->hcount] = n;
  c->hvalue[c->hcount] = v;
  c->hcount++;
  return 0;
}

void tpwd_result_init(tpwd_result* r) {
  *r = tpwd_result{};
  r->total = -1;
  r->op = "";
}

void tpwd_result_reset(tpwd_result* r, const char* op) {
  r->code = 0;
  r->http = 0;
  r->error[0] = 0;
  r->items.count = 0;
  r->items.pool_len = 0;
  r->warnings.kept = r->warnings.total = 0;
  r->data_len = 0;
  r->total = -1;
  free(r->json);
  r->json = nullptr;
  r->op = op ? op : "";
}

void tpwd_result_free(tpwd_result* r) {
  tpwd_items_free(&r->items);
  free(r->data);
  free(r->json);
  tpwd_result_init(r);
}

int tpwd_c_error(tpwd_client* c, tpwd_result* r, int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->error, sizeof r->error, fmt, ap);
  va_end(ap);
  if (c && c->pass && c->pass[0]) {
    size_t pl = strlen(c->pass);
    for (char* p = strstr(r->error, c->pass); p; p = strstr(p + pl, c->pass)) memset(p, '*', pl);
  }
  char* a = strstr(r->error, "Authorization");
  if (a) *a = 0;
  r->code = code;
  return code;
}

namespace {

// Normalises a decoded path and stores it with its trailing "/".
int store_base(tpwd_client* c, const char* p, size_t len, tpwd_result* r) {
  char norm[4095];
  int rc = strlen(p) != len ? TPWD_ERR_UNSAFE_PATH : tpwd_path_norm(p, norm, sizeof norm, nullptr);
  if (rc == 0 && strcmp(norm, "/") != 0) {
    if (strlen(norm) + 2 > sizeof c->base) rc = TPWD_ERR_INVALID_ARG;
    else strcat(norm, "/");
  }
  if (rc) return tpwd_c_error(c, r, rc, "base path rejected");
  strcpy(c->base, norm);
  return 0;
}

}  // namespace

int tpwd_c_set_server(tpwd_client* c, const char* url, tpwd_result* r) {
  tpwd_url u;
  if (!url || tpwd_url_parse(url, &u) != 0)
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG,
                        "server must be http(s)://host[:port][/path] without userinfo, query or fragment");
  strcpy(c->scheme, u.scheme);
  strcpy(c->host, u.host);
  c->port = u.port;
  c->server_set = 1;
  if (!u.path[0] || strcmp(u.path, "/") == 0) return 0;
  tpwd_buf dec;
  if (tpwd_pct_decode(u.path, strlen(u.path), &dec) != 0) {
    tpwd_buf_free(&dec);
    return tpwd_c_error(c, r, TPWD_ERR_OOM, "out of memory");
  }
  int rc = store_base(c, dec.data, size_t(dec.len), r);
  tpwd_buf_free(&dec);
  if (rc) c->server_set = 0;
  return rc;
}

int tpwd_c_set_base(tpwd_client* c, const char* path, tpwd_result* r) {
  const char* p = path ? path : "";
  return store_base(c, p, strlen(p), r);
}

int tpwd_c_url(const tpwd_client* c, const char* path, int trailing_slash, tpwd_buf* out) {
  out->len = 0;
  char port[16] = "";
  if (!((strcmp(c->scheme, "http") == 0 && c->port == 80) || (strcmp(c->scheme, "https") == 0 && c->port == 443)))
    snprintf(port, sizeof port, ":%d", int(c->port));
  std::string p(c->base);
  if (!p.empty() && p.back() == '/') p.pop_back();
  p += path ? path : "";
  if (trailing_slash) {
    if (p.empty() || p.back() != '/') p += '/';
  } else if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  if (tpwd_buf_adds(out, c->scheme) || tpwd_buf_adds(out, "://") || tpwd_buf_adds(out, c->host) ||
      tpwd_buf_adds(out, port) || tpwd_path_encode(p.c_str(), out))
    return -1;
  return 0;
}

int tpwd_c_list(tpwd_client* c, tpwd_result* r, const char* path, int depth) {
  if (int rc = check_common(c, r)) return rc;
  if (depth != 0 && depth != 1 && depth != -1)
    return tpwd_c_error(c, r, TPWD_ERR_INVALID_ARG, "depth must be 0, 1 or -1 (infinity)");
  char norm[4096];
  if (int rc = norm_arg(c, r, path, norm, nullptr)) return rc;
  return propfind(c, r, norm, 1, depth, depth != 0);
}

int tpwd_c_stat(tpwd_client* c, tpwd_result* r, const char* path) {
  if (int rc = check_common(c, r)) return rc;
  char norm[4096];
  int trailing = 0;
  if (int rc = norm_arg(c, r, path, norm, &trailing)) return rc;
  if (strcmp(norm, "/") == 0) trailing = 1;
  if (int rc = propfind(c, r, norm, trailing, 0, false)) return rc;
  tpwd_items& it = r->items;
  uint64_t others = 0;
  int64_t match = -1;
  for (uint64_t i = 0; i < it.count; i++) {
    if (tpwd_ascii_casecmp(tpwd_items_get(&it, it.v[i].path), norm) == 0) {
      if (match < 0) match = int64_t(i);
    } else {
      others++;
    }
  }
  if (others) tpwd_warn(&r->warnings, "Depth 0 answer carried %lu other resource(s)", static_cast<unsigned long>(others));
  if (match < 0) {
    it.count = 0;
    return tpwd_c_error(c, r, TPWD_ERR_XML, "PROPFIND %s: the multistatus does not describe the resource", norm);
  }
  it.v[0] = it.v[match];
  it.count = 1;
  return 0;
}
