// File-backed test transport: routes from <dir>/routes.txt, answers from files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tpsf.h"

namespace tpsf {

namespace {

// One line of routes.txt. url and body are matched as substrings of the request, and the method
// "ANY" fits both GET and POST.
struct Route {
  std::string method, url, body;  // body empty: any
  int64_t status = 0;
  std::string file;  // "!transport": a simulated failure
};

struct Fake {
  std::string dir;
  std::vector<Route> routes;
  std::string last_url, last_body;
  int64_t count = 0;
};

// Owned here and also used as the context of the installed table, so it must not be freed while
// that table can still be called.
Fake* g_fake = nullptr;

// Uses malloc because the receiver hands the buffer back through fake_free, which calls free.
char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

int fail(char** err_out, const char* text) {
  if (err_out) *err_out = dup(text);
  return -1;
}

int serve(void* ctx, const char* method, const char* url, const char* body, char** body_out, int64_t* status_out,
          char** err_out) {
  // Outputs are cleared first, so a failing call leaves no stale pointer for the caller to free.
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  Fake* f = static_cast<Fake*>(ctx);
  if (!f) return fail(err_out, "fake: not installed");
  try {
    // Recorded before the routes are tried, so a test can also inspect a request that matched
    // nothing.
    ++f->count;
    f->last_url = url ? url : "";
    f->last_body = body ? body : "";
    // The first fitting route wins, so a specific route has to stand above a more general one in
    // routes.txt.
    for (const Route& r : f->routes) {
      if (r.method != "ANY" && r.method != method) continue;
      if (f->last_url.find(r.url) == std::string::npos) continue;
      if (!r.body.empty() && f->last_body.find(r.body) == std::string::npos) continue;
      if (r.file == "!transport") return fail(err_out, "fake: simulated transport failure");
      std::ifstream in(f->dir + "/" + r.file, std::ios::binary);
      if (!in) return fail(err_out, "fake: route file missing");
      std::ostringstream content;
      content << in.rdbuf();
      char* b = dup(content.str());
      if (!b) return fail(err_out, "fake: out of memory");
      if (body_out)
        *body_out = b;
      else
        std::free(b);
      // The status is passed on as written: a route with 404 still returns 0, since an HTTP error
      // is not a transport failure.
      if (status_out) *status_out = r.status;
      return 0;
    }
    return fail(err_out, "fake: no route matches (offline backend never reaches the network)");
  } catch (const std::bad_alloc&) {
    return fail(err_out, "fake: out of memory");
  }
}

int fake_get(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out) {
  return serve(ctx, "GET", url, nullptr, body_out, status_out, err_out);
}

int fake_post(void* ctx, const char* url, const char* body, const char*, char** body_out, int64_t* status_out,
              char** err_out) {
  return serve(ctx, "POST", url, body, body_out, status_out, err_out);
}

void fake_free(void*, void* p) { std::free(p); }

}  // namespace

// Leaves the installed table alone, so the caller must replace or clear it as well.
void fake_release() {
  delete g_fake;
  g_fake = nullptr;
}

int fake_install(const char* dir) {
  if (!dir || !*dir) {
    set_error("set_fake_io: dir is empty");
    return TPSF_ERR_INVALID_ARG;
  }
  State& s = st();
  // The table is cleared before its context is freed. A fake is therefore gone even if the new
  // directory turns out to be unusable, while a real transport stays installed in that case.
  if (s.io_is_fake) {
    s.io = quorvane_io{};
    s.io_installed = false;
    s.io_is_fake = false;
  }
  fake_release();
  if (std::strlen(dir) >= 1024) {
    set_error("fake io: dir path too long");
    return TPSF_ERR_INVALID_ARG;
  }
  std::string routes_path = std::string(dir) + "/routes.txt";
  std::ifstream in(routes_path, std::ios::binary);
  if (!in) {
    set_error("fake io: cannot read %s", routes_path.c_str());
    return TPSF_ERR_INVALID_ARG;
  }
  auto* f = new Fake;
  f->dir = dir;
  std::string line;
  // Reads at most 256 routes; further lines are ignored.
  while (std::getline(in, line) && f->routes.size() < 256) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t i = 0;
    // Splits on spaces and tabs, so no field can contain one. "GET /sub - 200 a.json" answers any
    // GET whose address contains "/sub" with status 200 and the content of a.json.
    while (i < line.size() && fields.size() < 5) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Lines with fewer than five fields are skipped without an error.
    if (fields.size() < 5) continue;
    Route r;
    r.method = fields[0].substr(0, 7);
    r.url = fields[1];
    if (fields[2] != "-") r.body = fields[2];
    r.status = std::strtoll(fields[3].c_str(), nullptr, 10);
    r.file = fields[4];
    f->routes.push_back(std::move(r));
  }
  if (f->routes.empty()) {
    delete f;
    set_error("fake io: %s has no routes", routes_path.c_str());
    return TPSF_ERR_INVALID_ARG;
  }
  // Published only after at least one route was read, so requests never meet an empty route list.
  g_fake = f;
  s.io = quorvane_io{f, fake_get, fake_post, fake_free};
  s.io_installed = true;
  s.io_is_fake = true;
  // A token obtained through the previous transport would mean nothing to the fake server.
  s.osdb_token.clear();
  clear_error();
  return TPSF_OK;
}

// The text changes with the next request and is gone once the fake is released.
const char* fake_last_url() { return g_fake ? g_fake->last_url.c_str() : ""; }
const char* fake_last_body() { return g_fake ? g_fake->last_body.c_str() : ""; }
int64_t fake_count() { return g_fake ? g_fake->count : 0; }

}  // namespace tpsf
