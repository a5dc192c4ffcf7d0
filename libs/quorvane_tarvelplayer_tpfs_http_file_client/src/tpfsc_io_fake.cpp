// In-memory imitation of a server, for exercising the listing, redirect and
// key rules without a network.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tpfsc_internal.h"

using std::string;
using std::string_view;

namespace {

// One scripted answer, looked up by URL, plus a record of what the latest request to it carried.
// The tpfsc_fake_ functions create and change entries; fake_get, fake_post and fake_request answer
// from them.
struct Route {
  string url;
  long status = 0;
  string headers;
  // False makes the route fail like a broken transport, with failure as the message; status,
  // headers and body are then not used.
  bool has_body = false;
  string body;
  string failure;
  int64_t calls = 0;
  // Describes the latest request only: fake_request overwrites has_range, range and bearer, while
  // fake_get clears the two flags.
  bool has_range = false;
  string range;
  bool bearer = false;
};

// Guards the three globals below. A Route pointer is good only while this is held, since adding a
// route may move the vector's elements.
std::mutex g_mu;
std::vector<Route> g_routes;
int64_t g_total = 0;
string g_last;

const char* k404 = "<html><body><h1>404 Not Found</h1></body></html>";

// The caller holds g_mu. An exact match wins; otherwise the query is cut off, so a route for
// host/a also answers host/a?x=1 unless that longer URL has its own route.
Route* find_locked(const string& url) {
  for (auto& r : g_routes)
    if (r.url == url) return &r;
  size_t q = url.find('?');
  if (q != string::npos) {
    string base = url.substr(0, q);
    for (auto& r : g_routes)
      if (r.url == base) return &r;
  }
  return nullptr;
}

string strip_userinfo(const string& u) {
  size_t s = u.find("://");
  if (s == string::npos) return u;
  size_t a = s + 3, e = u.find_first_of("/?#", a);
  if (e == string::npos) e = u.size();
  // Searches backwards from the end of the authority, so an @ in the path or query is left alone;
  // the check against a rejects a hit before the host part.
  size_t at = u.rfind('@', e - 1);
  if (at == string::npos || at < a) return u;
  return u.substr(0, a) + u.substr(at + 1);
}

// Uses malloc because fake_free releases the copies with free. Gives null when memory runs out.
char* dup(const string& s) {
  char* p = (char*)malloc(s.size() + 1);
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

string trim_value(string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
  return string(v);
}

// Location line of a header block, if any.
bool location_of(const string& headers, string* out) {
  size_t i = 0;
  while (i < headers.size()) {
    size_t e = headers.find('\n', i);
    if (e == string::npos) e = headers.size();
    string_view line(headers.data() + i, e - i);
    // The colon must follow the eight letters directly, so LOCATION: matches but Location-Hint:
    // does not.
    if (line.size() >= 9 && line[8] == ':' && strncasecmp(line.data(), "location", 8) == 0) {
      *out = trim_value(line.substr(9));
      return true;
    }
    i = e + 1;
  }
  return false;
}

// Makes one lookup per hop and returns only the final answer. A 3xx without a Location line is
// final, and an unknown URL is a successful 404 rather than a failure. The body and message it
// hands out are malloc'd copies.
int fake_get(void*, const char* url, char** body, int64_t* status, char** err) {
  if (body) *body = nullptr;
  if (err) *err = nullptr;
  if (!url) {
    if (err) *err = dup("null url");
    return 1;
  }
  try {
    string cur = strip_userinfo(url);
    for (int redirects = 0;; ++redirects) {
      string out, fail_msg, loc;
      long st = 0;
      bool failed = false, follow = false;
      {
        std::lock_guard<std::mutex> g(g_mu);
        ++g_total;
        Route* r = find_locked(cur);
        if (!r) {
          st = 404;
          out = k404;
        } else {
          ++r->calls;
          // No request headers reach this function, so the flags left by an earlier fake_request
          // must not linger.
          r->has_range = false;
          r->bearer = false;
          if (!r->has_body) {
            failed = true;
            fail_msg = r->failure.empty() ? "fake: transport failure" : r->failure;
          } else {
            st = r->status;
            out = r->body;
            follow = st >= 300 && st <= 399 && location_of(r->headers, &loc);
          }
        }
      }
      if (failed) {
        if (err) *err = dup(fail_msg);
        return 1;
      }
      if (follow) {
        string next;
        if (!tpdlp_resolve_str(cur, loc, next)) {
          if (err) *err = dup("fake: bad Location");
          return 1;
        }
        // Counts redirects already followed. The first request sees 0, so five are followed and a
        // sixth fails, after six counted calls.
        if (redirects >= 5) {
          if (err) *err = dup("Maximum (5) redirects followed");
          return 1;
        }
        cur = next;
        continue;
      }
      if (status) *status = st;
      if (body) {
        *body = dup(out);
        if (!*body) {
          if (err) *err = dup("fake: out of memory");
          return 1;
        }
      }
      return 0;
    }
  } catch (...) {
    if (err) *err = dup("fake: out of memory");
    return 1;
  }
}

int fake_post(void* ctx, const char* url, const char*, const char*, char** body, int64_t* status, char** err) {
  return fake_get(ctx, url, body, status, err);
}

void fake_free(void*, void* p) { free(p); }

// Makes a single lookup and passes a 3xx on unfollowed, unlike fake_get. The callbacks get the
// status first, as a ":status" header, then the header lines, then the body.
int fake_request(void*, const quorvane_http_request* req, int64_t* status, char** err) {
  if (err) *err = nullptr;
  if (!req || req->struct_size < 104 || !req->url) {
    if (err) *err = dup("bad request");
    return 1;
  }
  const quorvane_http_request_short* s = reinterpret_cast<const quorvane_http_request_short*>(req);
  string range, headers, body, fail_msg;
  bool has_range = false, bearer = false, failed = false;
  long st = 404;
  for (uint64_t i = 0; i < s->header_count; ++i) {
    const char* h = s->headers[i];
    if (!h) continue;
    // Matched by exact case with one space after the colon; if the header repeats, the last one is
    // kept.
    if (strncmp(h, "Range: ", 7) == 0) { range = h + 7; has_range = true; }
    if (strncmp(h, "Authorization: Bearer ", 22) == 0) bearer = true;
  }
  {
    // Released before the callbacks run: the mutex is not recursive, so a callback that used a
    // tpfsc_fake_ function would otherwise deadlock.
    std::lock_guard<std::mutex> g(g_mu);
    ++g_total;
    Route* r = find_locked(s->url);
    if (!r) {
      headers = "Content-Type: text/html";
      body = k404;
    } else {
      ++r->calls;
      r->has_range = has_range;
      r->range = range;
      r->bearer = bearer;
      if (!r->has_body) {
        failed = true;
        fail_msg = r->failure.empty() ? "fake: transport failure" : r->failure;
      } else {
        st = r->status;
        headers = r->headers;
        body = r->body;
      }
    }
  }
  if (failed) {
    if (err) *err = dup(fail_msg);
    return 1;
  }
  if (status) *status = st;
  if (s->on_header) {
    string code = std::to_string(st);
    // A nonzero return from a callback ends delivery early, yet the request still counts as
    // successful.
    if (s->on_header(s->ctx, ":status", code.c_str())) return 0;
    size_t i = 0;
    while (i < headers.size()) {
      size_t e = headers.find('\n', i);
      if (e == string::npos) e = headers.size();
      string line = headers.substr(i, e - i);
      i = e + 1;
      size_t colon = line.find(':');
      if (colon == string::npos) continue;
      string name = line.substr(0, colon), value = trim_value(string_view(line).substr(colon + 1));
      if (s->on_header(s->ctx, name.c_str(), value.c_str())) return 0;
    }
  }
  // Delivers pieces of at most 4096 bytes: a 10000-byte body arrives as 4096, 4096 and 1808. An
  // empty body makes no call.
  if (s->on_body)
    for (size_t off = 0; off < body.size(); off += 4096)
      if (s->on_body(s->ctx, body.data() + off, std::min<size_t>(4096, body.size() - off))) break;
  return 0;
}

const quorvane_io kFakeIo = {nullptr, fake_get, fake_post, fake_free};
const quorvane_http kFakeHttp = {32, 1, nullptr, fake_request, fake_free};

}  // namespace

const quorvane_io* tpfsc_fake_io() { return &kFakeIo; }
const quorvane_http* tpfsc_fake_http() { return &kFakeHttp; }

extern "C" {

int tpfsc_fake_reset(void) {
  std::lock_guard<std::mutex> g(g_mu);
  g_routes.clear();
  g_total = 0;
  g_last.clear();
  return 0;
}

// Adds a route or replaces the answer of an existing one, whose call count carries on. Header
// lines are separated by newlines, and null means none. Returns -8 for a null argument and -5 when
// an exception such as running out of memory is caught.
int tpfsc_fake_set(const char* url, int status, const char* header_lines, const char* body) {
  if (!url || !body) return -8;
  try {
    std::lock_guard<std::mutex> g(g_mu);
    Route* r = nullptr;
    for (auto& x : g_routes)
      if (x.url == url) r = &x;
    if (!r) {
      g_routes.emplace_back();
      r = &g_routes.back();
      r->url = url;
    }
    r->status = status;
    r->headers = header_lines ? header_lines : "";
    r->body = body;
    r->has_body = true;
    r->failure.clear();
  } catch (...) {
    return -5;
  }
  return 0;
}

// Makes the URL fail until tpfsc_fake_set gives it an answer again; the call count is kept here
// too.
int tpfsc_fake_fail(const char* url, const char* message) {
  if (!url) return -8;
  try {
    std::lock_guard<std::mutex> g(g_mu);
    Route* r = nullptr;
    for (auto& x : g_routes)
      if (x.url == url) r = &x;
    if (!r) {
      g_routes.emplace_back();
      r = &g_routes.back();
      r->url = url;
    }
    r->headers.clear();
    r->body.clear();
    r->has_body = false;
    r->failure = message ? message : "fake: transport failure";
  } catch (...) {
    return -5;
  }
  return 0;
}

// Null asks for the total, which includes requests that matched no route and each redirect hop.
// Otherwise the URL must equal a route's exactly, without the query fallback of find_locked.
int64_t tpfsc_fake_calls(const char* url) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!url) return g_total;
  for (auto& r : g_routes)
    if (r.url == url) return r.calls;
  return 0;
}

// The result points into g_last, so it lasts only until the next call or a reset; copy it to keep
// it.
const char* tpfsc_fake_last_request(const char* url) {
  std::lock_guard<std::mutex> g(g_mu);
  const Route* r = nullptr;
  if (url)
    for (auto& x : g_routes)
      if (x.url == url) r = &x;
  if (!r) {
    g_last = "{\"calls\":0,\"range\":null,\"bearer\":false}";
    return g_last.c_str();
  }
  g_last = "{\"calls\":" + std::to_string(r->calls) + ",\"range\":";
  // The range goes into the JSON unescaped, so one with a quote or backslash, or of 64 bytes or
  // more, is reported as null.
  bool plain = r->has_range && r->range.size() < 64 && r->range.find_first_of("\"\\") == string::npos;
  if (plain) g_last += "\"" + r->range + "\"";
  else g_last += "null";
  g_last += r->bearer ? ",\"bearer\":true}" : ",\"bearer\":false}";
  return g_last.c_str();
}

}  // extern "C"
