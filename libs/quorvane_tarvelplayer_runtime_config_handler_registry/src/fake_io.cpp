// In-memory transport answering from a table of routes keyed by exact URL.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"
#include "tpjson.h"

namespace tprch {
namespace {

// Answers transport calls from a loaded JSON object instead of a network, and notes how many calls
// were made and the last URL. GET and POST both end in fake_do, which tries the exact URL, then
// the "*" entry, then reports 404. The routes, counter and URL are shared by the whole process
// without locking. Loading replaces the routes alone; tprch_fake_io_reset clears all three.
std::unique_ptr<tpjson::Document> s_routes;
int s_calls = 0;
char s_last_url[2048];

// Uses malloc because the receiver returns the block through fake_free. An empty view may have a
// null data pointer, hence the test before memcpy.
char* dup(std::string_view s) {
  char* p = (char*)malloc(s.size() + 1);
  if (!p) return nullptr;
  if (!s.empty()) memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

int fake_do(const char* url, char** body, int64_t* status, char** err) {
  if (body) *body = nullptr;
  if (err) *err = nullptr;
  s_calls++;
  const char* u = url ? url : "";
  // The recorded copy is cut to 2047 bytes, but the route lookup below uses the full URL.
  size_t n = strnlen(u, sizeof s_last_url - 1);
  memcpy(s_last_url, u, n);
  s_last_url[n] = 0;
  tpjson::Value route;
  if (s_routes) {
    tpjson::Value root = s_routes->root();
    route = root.get(u);
    if (!route) route = root.get("*");
  }
  if (!route) {
    if (status) *status = 404;
    if (body && !(*body = dup(""))) return -1;
    return 0;
  }
  // A route that is not an object, or is an empty one, stands for a plain 200 with an empty body.
  if (!route.is_obj() || route.size() == 0) {
    if (status) *status = 200;
    if (body && !(*body = dup(""))) return -1;
    return 0;
  }
  // A string under "fail" simulates a transport failure: -1 is returned and neither status nor
  // body is set from the route. The error text is that string followed by the URL in parentheses.
  tpjson::Value f = route.get("fail");
  if (f.is_str()) {
    if (err) {
      std::string m(f.get_str());
      m += " (";
      m += u;
      m += ")";
      *err = dup(m);
    }
    return -1;
  }
  tpjson::Value code = route.get("code");
  int64_t c = 200;
  if (code.is_int()) code.get_int64(&c);
  if (status) *status = c;
  tpjson::Value b = route.get("body");
  if (body && !(*body = dup(b.is_str() ? b.get_str() : std::string_view()))) return -1;
  return 0;
}

int fake_get(void*, const char* url, char** body, int64_t* status, char** err) {
  return fake_do(url, body, status, err);
}
int fake_post(void*, const char* url, const char*, const char*, char** body, int64_t* status, char** err) {
  return fake_do(url, body, status, err);
}
void fake_free(void*, void* p) { free(p); }

const quorvane_io k_fake_io = {nullptr, fake_get, fake_post, fake_free};

}  // namespace
}  // namespace tprch

using namespace tprch;

extern "C" {

TPRCH_API const quorvane_io* tprch_fake_io(void) { return &k_fake_io; }

TPRCH_API int tprch_fake_io_load(const char* routes_json) {
  clear_error();
  if (!routes_json) return fail(-8, "fake io: NULL routes");
  try {
    auto doc = std::make_unique<tpjson::Document>();
    if (!doc->parse(routes_json, strlen(routes_json)) || !doc->root().is_obj())
      return fail(-8, "fake io: routes must be a JSON object");
    // Replaced only after the new text has parsed as an object, so a failed load leaves the
    // earlier routes working.
    s_routes = std::move(doc);
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(-8, "out of memory");
  }
}

TPRCH_API void tprch_fake_io_reset(void) {
  s_routes.reset();
  s_calls = 0;
  s_last_url[0] = 0;
}

TPRCH_API int tprch_fake_io_calls(void) { return s_calls; }
TPRCH_API const char* tprch_fake_io_last_url(void) { return s_last_url; }

}  // extern "C"
