// Every request of the client: one GET through the host's tables, with the
// redirect, key-forwarding and body-cap rules enforced here whatever the host
// transport does.
#include <strings.h>

#include <cstring>

#include "tpfsc_internal.h"

using std::string;

namespace {

// Performs the client's GET requests and turns their outcome into result codes and messages.
// tpfsc_get calls tpfsc_fetch, which loops over redirects through a quorvane_http table, or falls
// back to fetch_plain when the context has none. In the loop, x_header and x_body fill a fresh
// Collector for each hop, and the loop then decides whether to follow and whether the key may go
// along. tpfsc_bind_http pairs a plain transport with such a table under g_bind_mu, and
// tpfsc_http_for looks the pair up when a context is built.
struct Binding {
  decltype(quorvane_io::http_get) fn = nullptr;
  void* ctx = nullptr;
  const quorvane_http* http = nullptr;
};
std::mutex g_bind_mu;
// A slot with a null fn is free. When all eight are taken, a new binding is refused with -8.
Binding g_bind[8];

struct Collector {
  string body;
  uint64_t cap = 0;
  bool overflow = false;
  bool oom = false;
  long status = 0;
  bool has_status = false;
  string location;
  bool has_location = false;
  string content_type;
};

bool ieq(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Header names are matched without regard to case. Exceptions stop here because they must not
// unwind through the host transport that made the call.
int x_header(void* ctx, const char* name, const char* value) {
  Collector* c = static_cast<Collector*>(ctx);
  if (!name) return 0;
  if (!value) value = "";
  try {
    // A status delivered this way takes precedence over the one the request call returns.
    if (strcmp(name, ":status") == 0) {
      c->status = strtol(value, nullptr, 10);
      c->has_status = true;
    } else if (ieq(name, "location")) {
      c->location = value;
      c->has_location = true;
    } else if (ieq(name, "content-type")) {
      c->content_type.assign(value, strnlen(value, 95));
    }
  } catch (...) {
  }
  return 0;
}

int x_body(void* ctx, const void* data, uint64_t len) {
  Collector* c = static_cast<Collector*>(ctx);
  if (c->overflow) return 1;
  try {
    // Keeps the part that still fits. With a cap of 10 and 8 bytes held, a chunk of 5 adds 2, sets
    // overflow and returns 1; later chunks are then refused at the top.
    if (c->body.size() + len > c->cap) {
      c->body.append((const char*)data, size_t(c->cap - c->body.size()));
      c->overflow = true;
      return 1;
    }
    c->body.append((const char*)data, size_t(len));
  } catch (...) {
    c->oom = true;
    return 1;
  }
  return 0;
}

// The reason may be the transport's own text, so the finished message goes through tpfsc_scrub as
// well as having its URL redacted.
void set_err(tpfsc_resp* r, const string& url, const char* reason, const char* key) {
  string m = "GET " + tpfsc_redacted(url) + ": " + reason;
  if (m.size() > 319) m.resize(319);
  tpfsc_scrub(m, key);
  r->error = m;
}

}  // namespace

void tpfsc_resp_free(tpfsc_resp* r) { *r = tpfsc_resp{}; }

// Null http removes the binding, and removing one that does not exist still returns 0. The table
// is kept by pointer, so it must stay alive until it is unbound.
extern "C" int tpfsc_bind_http(const quorvane_io* io, const quorvane_http* http) {
  if (!io || !io->http_get) return -8;
  if (http && (http->struct_size < 32 || http->abi != 1 || !http->request)) return -8;
  std::lock_guard<std::mutex> g(g_bind_mu);
  for (auto& b : g_bind) {
    // A transport is identified by function and ctx together, so one function with two ctx values
    // takes two slots.
    if (b.fn == io->http_get && b.ctx == io->ctx) {
      if (!http) b = Binding{};
      else b.http = http;
      return 0;
    }
  }
  if (!http) return 0;
  for (auto& b : g_bind) {
    if (!b.fn) {
      b.fn = io->http_get;
      b.ctx = io->ctx;
      b.http = http;
      return 0;
    }
  }
  return -8;
}

const quorvane_http* tpfsc_http_for(const quorvane_io* io) {
  if (!io) return nullptr;
  const quorvane_io* f = tpfsc_fake_io();
  // Comes before the table lookup, so a binding made for the fake transport has no effect.
  if (io->http_get == f->http_get && io->ctx == f->ctx) return tpfsc_fake_http();
  std::lock_guard<std::mutex> g(g_bind_mu);
  for (auto& b : g_bind)
    if (b.fn && b.fn == io->http_get && b.ctx == io->ctx) return b.http;
  return nullptr;
}

// The plain call takes neither headers nor a timeout, so the accept value, the key and timeout_ms
// go unused for the request. A null body counts as a failure even when rc is 0.
static int fetch_plain(const tpfsc_ctx* c, const char* url, uint64_t cap, tpfsc_resp* r) {
  char* body = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  int rc = c->io->http_get(c->io->ctx, url, &body, &status, &err);
  int out = 0;
  try {
    if (rc != 0 || !body) {
      set_err(r, url, err && *err ? err : "transport failure", c->key);
      out = -1;
    } else {
      size_t n = strlen(body);
      r->status = long(status);
      if (n > cap) r->truncated = true;
      else r->body.assign(body, n);
      // This transport does not report redirects, so -1 marks the count as unknown.
      r->redirects = -1;
      r->final_url = url;
      r->key_sent = false;
    }
  } catch (...) {
    r->error = "out of memory";
    out = -1;
  }
  // Runs after success and failure alike, and returns the buffers to the transport that allocated
  // them.
  if (body && c->io->free_buf) c->io->free_buf(c->io->ctx, body);
  if (err && c->io->free_buf) c->io->free_buf(c->io->ctx, err);
  return out;
}

// Returns 0 for any final HTTP response, even a 404; -1 means no transport, a transport failure or
// no memory, and -2 a redirect that broke a rule.
int tpfsc_fetch(const tpfsc_ctx* c, const char* url, const char* accept, uint64_t cap, tpfsc_resp* r) {
  tpfsc_resp_free(r);
  if (!c || !c->io || !c->io->http_get || !url) {
    r->error = "no transport installed";
    return -1;
  }
  if (!c->http) return fetch_plain(c, url, cap, r);
  const quorvane_http* h = c->http;
  try {
    string auth, acc;
    const string home = c->key_origin ? c->key_origin : url;
    // The key may go to the home origin or its https upgrade, and nowhere else.
    auto key_may_go = [&home](const string& to) {
      return tpfsc_same_origin(home.c_str(), to.c_str()) || tpfsc_is_https_upgrade(home.c_str(), to.c_str());
    };
    bool forward = c->key && *c->key && key_may_go(url);
    if (c->key && *c->key) auth = string("Authorization: Bearer ") + c->key;
    if (accept) acc = string("Accept: ") + accept;
    string cur = url, key_origin = url;
    int redirects = 0;
    Collector col;
    bool sent = false;
    for (;;) {
      const char* lines[3];
      uint64_t n = 0;
      if (accept) lines[n++] = acc.c_str();
      lines[n++] = "User-Agent: quorvane-tpfs/1.0.0";
      if (forward) lines[n++] = auth.c_str();
      sent = forward;
      quorvane_http_request_short req;
      memset(&req, 0, sizeof req);
      // The short request is passed through a pointer to the full type, so the transport has to go
      // by struct_size and read no further.
      req.struct_size = QUORVANE_HTTP_REQUEST_SIZE_SHORT;
      req.method = "GET";
      req.url = cur.c_str();
      req.headers = lines;
      req.header_count = n;
      // Applies to each hop, so a chain of redirects can take several times this long.
      req.timeout_ms = c->timeout_ms < 1 ? 120000 : c->timeout_ms;
      req.on_header = x_header;
      req.on_body = x_body;
      // Without a new collector, the body and Location of a redirect reply would carry over into
      // the next hop.
      col = Collector{};
      col.cap = cap;
      req.ctx = &col;
      int64_t status = 0;
      char* err = nullptr;
      int rc = h->request(h->ctx, reinterpret_cast<const quorvane_http_request*>(&req), &status, &err);
      if (rc != 0) {
        set_err(r, cur, err && *err ? err : "transport failure", c->key);
        if (err && h->free_buf) h->free_buf(h->ctx, err);
        tpfsc_wipe(auth);
        return -1;
      }
      if (err && h->free_buf) h->free_buf(h->ctx, err);
      if (col.oom) {
        set_err(r, cur, "out of memory", c->key);
        tpfsc_wipe(auth);
        return -1;
      }
      long st = col.has_status ? col.status : long(status);
      col.status = st;
      // A redirect status without a Location ends the loop as the final response, which tpfsc_get
      // then reports as not followed.
      bool redirect = (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && col.has_location &&
                      !col.location.empty();
      if (!redirect) break;
      const char* why = nullptr;
      string next;
      // Five redirects are followed, so one fetch sends at most six requests.
      if (redirects >= 5) {
        set_err(r, url, "more than 5 redirects", c->key);
        tpfsc_wipe(auth);
        return -2;
      }
      if (!tpdlp_resolve_str(cur, col.location, next)) why = "redirect Location is not a usable URL";
      if (!why) {
        // The fragment is meant for the client and is not part of an HTTP request.
        size_t hash = next.find('#');
        if (hash != string::npos) next.resize(hash);
        if (!tpfsc_url_is_http(next.c_str()) || next.size() > 8192) why = "redirect to a URL that is not http(s)";
      }
      if (!why && tpfsc_url_is_https(cur.c_str()) && !tpfsc_url_is_https(next.c_str()))
        why = "redirect from https to http refused";
      if (why) {
        set_err(r, cur, why, c->key);
        tpfsc_wipe(auth);
        return -2;
      }
      // Once dropped, the key stays dropped: going from a to another origin b and back to a, the
      // last request goes without it.
      if (forward) {
        if ((tpfsc_same_origin(key_origin.c_str(), next.c_str()) ||
             tpfsc_is_https_upgrade(key_origin.c_str(), next.c_str())) && key_may_go(next))
          key_origin = next;
        else
          forward = false;
      }
      ++redirects;
      cur = next;
    }
    r->status = col.status;
    r->truncated = col.overflow;
    r->content_type = col.content_type;
    r->key_sent = sent;
    // An oversized body is left empty, so callers see truncated instead of a partial document.
    if (!col.overflow) r->body = std::move(col.body);
    r->final_url = cur;
    r->redirects = redirects;
    tpfsc_wipe(auth);
    return 0;
  } catch (...) {
    tpfsc_resp_free(r);
    r->error = "out of memory";
    return -1;
  }
}

// Codes outside the listed groups, such as 400 or an unfollowed 302, end as -5.
int tpfsc_map_status(long s) {
  if (s >= 200 && s <= 299) return 0;
  if (s == 401 || s == 403 || s == 407) return -1;
  if (s == 404 || s == 410) return -2;
  if (s == 429) return -3;
  if (s == 408 || s >= 500) return -4;
  return -5;
}

// Fetch failures become -4 and broken redirect rules -5; otherwise the status decides.
int tpfsc_get(const tpfsc_ctx* c, const char* url, const char* accept, uint64_t cap, tpfsc_resp* r, string* msg) {
  string red = tpfsc_redacted(url ? url : "");
  int rc = tpfsc_fetch(c, url, accept, cap, r);
  if (rc == -2) { *msg = r->error; return -5; }
  if (rc != 0) { *msg = r->error; return -4; }
  int code = tpfsc_map_status(r->status);
  char tmp[640];
  if (code == 0) {
    // Tested only for a successful status, so an oversized error page still reports its HTTP code.
    if (r->truncated) {
      snprintf(tmp, sizeof tmp, "GET %s: the response is larger than %lu MiB", red.c_str(),
               (unsigned long)(cap / (1024 * 1024)));
      *msg = tmp;
      tpfsc_scrub(*msg, c->key);
      return -5;
    }
    return 0;
  }
  if (r->status >= 300 && r->status <= 399) {
    snprintf(tmp, sizeof tmp, "GET %s: HTTP %ld redirect was not followed", red.c_str(), r->status);
    code = -5;
  } else if (code == -1) {
    const char* why;
    // fetch_plain reports key_sent as false in every case, so without an http table that flag
    // cannot show that the key was held back.
    bool has_key = c->key && *c->key;
    if (!has_key) why = "the server wants a ServerKey";
    else if (r->key_sent) why = "the server refused the ServerKey";
    else why = c->http ? "the ServerKey was not sent" : "the server refused the ServerKey";
    snprintf(tmp, sizeof tmp, "GET %s: HTTP %ld (%s)", red.c_str(), r->status, why);
  } else {
    snprintf(tmp, sizeof tmp, "GET %s: HTTP %ld", red.c_str(), r->status);
  }
  *msg = tmp;
  tpfsc_scrub(*msg, c->key);
  return code;
}
