// The in-memory HTTP server behind a quorvane_http table: canned answers,
// byte files with HEAD and Range, failures and slow drip bodies.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_http_helpers.h"

namespace {

// One scripted answer, found by exact method and URL. Setting the same pair again refills the
// route in place and keeps its calls count.
struct Route {
  std::string method, url;
  int32_t kind = QUORVANE_FAKE_CANNED;
  int64_t status = 0;
  std::string headers;
  std::string body;
  int32_t range_mode = 0;
  int32_t chunk_limit = 0;
  std::string message;
  int64_t calls = 0;
};

// Shared by every user of the fake in the process. The setters, counters and requests take mu
// before touching the rest; total also counts requests that match no route.
struct State {
  std::mutex mu;
  std::vector<Route> routes;
  int64_t total = 0;
  int64_t writes = 0;
  std::string last;
  bool has_last = false;
};

State& state() {
  static State* s = new State;  // never destroyed: requests may outlive static teardown
  return *s;
}

constexpr size_t kPiece = 65536;
constexpr size_t kDripChunk = 64;

// The comparison is case-sensitive, so "put" is not counted as a write.
bool is_write(const char* m) {
  static const char* const kWrites[] = {"PUT", "MKCOL", "DELETE", "MOVE", "COPY",
                                        "PROPPATCH", "LOCK", "UNLOCK", "POST"};
  for (const char* w : kWrites)
    if (std::strcmp(m, w) == 0) return true;
  return false;
}

void json_text(std::string& out, const char* s) {
  out += '"';
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(*p));
      out += esc;
    } else if (*p == '"' || *p == '\\') {
      out += '\\';
      out += char(*p);
    } else {
      out += char(*p);
    }
  }
  out += '"';
}

std::string describe(const quorvane_http_request* req) {
  std::string j = "{\"method\":";
  json_text(j, req->method);
  j += ",\"url\":";
  json_text(j, req->url);
  j += ",\"headers\":[";
  if (req->headers) {
    for (uint64_t i = 0; i < req->header_count; ++i) {
      if (i) j += ',';
      json_text(j, req->headers[i] ? req->headers[i] : "");
    }
  }
  j += "],\"body_len\":";
  j += std::to_string(req->body_len);
  j += ",\"credentials\":";
  // Only whether a user name was given is recorded, never the name, just as the body is recorded
  // by length alone.
  j += req->username ? "true" : "false";
  j += '}';
  return j;
}

// The pointer is good only while the lock is held: adding a route may move the vector's elements,
// and a reset destroys them.
Route* find(State& s, const char* method, const char* url) {
  for (Route& r : s.routes)
    if (r.method == method && r.url == url) return &r;
  return nullptr;
}

// Finds or makes the route (method, url); NULL when 256 exist already.
Route* slot(State& s, const char* method, const char* url) {
  if (Route* r = find(s, method, url)) return r;
  if (s.routes.size() >= QUORVANE_FAKE_MAX_ROUTES) return nullptr;
  if (s.routes.capacity() == 0) s.routes.reserve(16);
  s.routes.emplace_back();
  Route& r = s.routes.back();
  r.method = method;
  r.url = url;
  return &r;
}

// Reads a decimal number, saturating instead of overflowing.
bool position(const char*& p, uint64_t& out) {
  // On false p has not moved, which lets the caller tell a missing number from a parsed one.
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t d = uint64_t(*p - '0');
    // Once v is UINT64_MAX, further digits keep it there, so an absurdly long offset is still
    // consumed whole and then compares as past the end of the file.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  out = v;
  return true;
}

// The Range value of the request, after blanks.
const char* req_range(const quorvane_http_request* req) {
  if (!req->headers) return nullptr;
  for (uint64_t i = 0; i < req->header_count; ++i) {
    const char* line = req->headers[i];
    // Any letter case matches and the first Range line wins.
    if (!line || strncasecmp(line, "range:", 6) != 0) continue;
    const char* v = line + 6;
    while (*v == ' ') ++v;
    return v;
  }
  return nullptr;
}

struct Answer {
  int64_t status = 0;
  std::string headers;
  std::string body;
};

// Answers from the stored bytes: 200 with the whole file, 206 with a part, or 416. For a 36-byte
// file, "bytes=10-19" gives 206, "Content-Range: bytes 10-19/36" and 10 bytes. HEAD gets the same
// status and headers with an empty body.
void file_answer(const Route& r, const quorvane_http_request* req, bool head, Answer& a) {
  const uint64_t size = r.body.size();
  char block[160];
  a.status = 200;
  std::snprintf(block, sizeof block, "Content-Length: %llu\nAccept-Ranges: bytes\n", (unsigned long long)size);
  a.headers = block;
  bool whole = true;
  const char* range = r.range_mode != QUORVANE_RANGE_IGNORE ? req_range(req) : nullptr;
  if (range && std::strncmp(range, "bytes=", 6) == 0) {
    const char* p = range + 6;
    uint64_t first = 0, last = 0;
    // A suffix or otherwise unreadable range is ignored: the whole file.
    if (position(p, first)) {
      // From here the answer is 206 or 416. "bytes=-5" does not get this far, because no digit
      // follows the equals sign.
      whole = false;
      bool open_end = true;
      if (*p == '-') {
        ++p;
        open_end = !position(p, last);
      }
      // "bytes=30-" on 36 bytes gives last = 35. An empty file gets 0 here and is then refused,
      // since any first is >= 0.
      if (open_end) last = size ? size - 1 : 0;
      // With 36 bytes, "bytes=30-50" is refused in strict mode but cut to 30-35 in clamp mode. A
      // start past the end or a reversed range is refused in both.
      bool refuse = first >= size || (r.range_mode == QUORVANE_RANGE_STRICT && last >= size) || last < first;
      if (refuse) {
        a.status = 416;
        std::snprintf(block, sizeof block, "Content-Range: bytes */%llu\n", (unsigned long long)size);
        a.headers = block;
      } else {
        // size is at least 1 here, because first >= size was refused above, so the subtraction
        // cannot wrap.
        if (last >= size) last = size - 1;
        a.status = 206;
        std::snprintf(block, sizeof block, "Content-Range: bytes %llu-%llu/%llu\nContent-Length: %llu\n",
                      (unsigned long long)first, (unsigned long long)last, (unsigned long long)size,
                      (unsigned long long)(last - first + 1));
        a.headers = block;
        if (!head) a.body.assign(r.body, size_t(first), size_t(last - first + 1));
      }
    }
  }
  if (whole && !head) a.body = r.body;
}

// Calls on_header for ":status" and each line of the block; false when a
// callback asked to stop.
bool deliver_headers(const quorvane_http_request* req, int64_t status, const std::string& block) {
  // Without a header callback the body is still delivered.
  if (!req->on_header) return true;
  char code[24];
  std::snprintf(code, sizeof code, "%lld", (long long)status);
  if (req->on_header(req->ctx, ":status", code)) return false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find('\n', pos);
    // The last line needs no newline at its end.
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    std::string value = line.substr(v);
    // Lets a block written with CRLF line ends give the same values as one with plain newlines.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // Overlong headers are left out whole rather than cut short.
    if (name.size() > 127 || value.size() > 511) continue;
    if (req->on_header(req->ctx, name.c_str(), value.c_str())) return false;
  }
  return true;
}

// Hands over the headers, then the body in pieces of at most kPiece: 70000 bytes arrive as 65536
// and 4464. A callback that returns nonzero ends the delivery, and a stop during the headers means
// no body at all.
void deliver(const quorvane_http_request* req, const Answer& a) {
  if (!deliver_headers(req, a.status, a.headers)) return;
  for (size_t off = 0; off < a.body.size() && req->on_body; off += kPiece) {
    size_t n = a.body.size() - off < kPiece ? a.body.size() - off : kPiece;
    if (req->on_body(req->ctx, a.body.data() + off, n)) return;
  }
}

// Sends 64 bytes at a time with 10 ms between pieces: 200 bytes arrive as 64, 64, 64 and 8 with
// three pauses. A limit of 2 ends the body after 128 bytes; 0 or less means no limit. A body cut
// this way still counts as a successful request.
void drip(const quorvane_http_request* req, const Answer& a, int32_t limit) {
  if (!deliver_headers(req, a.status, a.headers)) return;
  int64_t sent = 0;
  for (size_t off = 0; off < a.body.size(); off += kDripChunk) {
    size_t n = a.body.size() - off < kDripChunk ? a.body.size() - off : kDripChunk;
    if (req->on_body && req->on_body(req->ctx, a.body.data() + off, n)) return;
    ++sent;
    if (limit > 0 && sent >= limit) return;
    if (off + n < a.body.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Checks the request, counts and records it, builds the answer under the lock, then delivers it
// with the lock released. Returns 0 for any HTTP status, 404 included; -1 is kept for bad requests
// and failure routes, which make no callbacks. Error texts are malloc copies that the caller
// frees.
int fake_request(void*, const quorvane_http_request* req, int64_t* status_out, char** err_out) {
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  if (!req || req->struct_size < QUORVANE_HTTP_REQUEST_SIZE || !req->method || !req->url) {
    if (err_out) *err_out = quorvane_strdup("fake: bad request");
    return -1;
  }
  if (!quorvane_method_ok(req->method)) {
    if (err_out) *err_out = quorvane_strdup("fake: bad method");
    return -1;
  }
  State& s = state();
  // A copy of the route's data, so delivery does not depend on the route still existing. Callbacks
  // may therefore call the fake's own functions without deadlock, and a slow drip does not hold up
  // other threads.
  Answer a;
  int32_t kind = -1;
  int32_t limit = 0;
  bool head = std::strcmp(req->method, "HEAD") == 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Counted before the look-up, so a 404 counts too; requests rejected above do not.
    ++s.total;
    if (is_write(req->method)) ++s.writes;
    try {
      s.last = describe(req);
      s.has_last = true;
    } catch (const std::bad_alloc&) {
      s.last.clear();
    }
    Route* r = find(s, req->method, req->url);
    // HEAD uses its own route if there is one and otherwise the GET route. In the second case the
    // call is added to the GET route, so asking for the calls of "HEAD" on that URL gives 0.
    if (!r && head) r = find(s, "GET", req->url);
    if (!r) {
      // kind stays -1, so this goes out through deliver() with a ":status" of 404, no other
      // headers and no body.
      a.status = 404;
    } else {
      ++r->calls;
      kind = r->kind;
      try {
        switch (r->kind) {
          case QUORVANE_FAKE_FAIL:
            if (err_out) *err_out = quorvane_strdup(r->message.c_str());
            return -1;
          case QUORVANE_FAKE_FILE:
            file_answer(*r, req, head, a);
            break;
          default:  // canned and drip
            a.status = r->status;
            a.headers = r->headers;
            a.body = r->body;
            limit = r->chunk_limit;
            break;
        }
      } catch (const std::bad_alloc&) {
        a.body.clear();  // answered without a body
      }
    }
  }
  if (kind == QUORVANE_FAKE_DRIP)
    drip(req, a, limit);
  else
    deliver(req, a);
  if (status_out) *status_out = a.status;
  return 0;
}

void fake_free(void*, void* p) { std::free(p); }

// The table carries no context because the functions reach their data through state(). Its free
// function matches the malloc used for error texts.
quorvane_http g_table = {32, 1, nullptr, fake_request, fake_free};

// Common part of the setters; fills the route under the lock.
template <class Fill>
int set_route(const char* method, const char* url, Fill fill) {
  // fill runs with the mutex held, so it must not call any fake function that locks. The result is
  // -1 when the table is full or memory runs out, otherwise whatever fill returns.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  try {
    Route* r = slot(s, method, url);
    if (!r) return -1;
    return fill(*r);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

std::string copy_body(const void* bytes, uint64_t size, bool& ok) {
  // ok separates a failed copy from a body that is empty on purpose; both return an empty string.
  ok = true;
  if (!bytes || !size) return {};
  try {
    return std::string(static_cast<const char*>(bytes), size_t(size));
  } catch (const std::bad_alloc&) {
    ok = false;
    return {};
  }
}

}  // namespace

extern "C" quorvane_http* quorvane_http_fake(void) { return &g_table; }

extern "C" void quorvane_fake_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.routes.clear();
  // Also gives back the storage, so the next route added reserves its 16 places afresh.
  s.routes.shrink_to_fit();
  s.total = 0;
  s.writes = 0;
  s.last.clear();
  s.has_last = false;
}

extern "C" int quorvane_fake_set(const char* method, const char* url, int64_t status, const char* headers,
                                 const void* body, uint64_t size) {
  if (!method || !url || !quorvane_method_ok(method)) return -1;
  return set_route(method, url, [&](Route& r) {
    bool ok;
    r.kind = QUORVANE_FAKE_CANNED;
    r.status = status;
    r.headers = headers ? headers : "";
    r.body = copy_body(body, size, ok);
    r.message.clear();
    return 0;
  });
}

extern "C" int quorvane_fake_file(const char* url, const void* bytes, uint64_t size, int32_t range_mode) {
  if (!url) return -1;
  return set_route("GET", url, [&](Route& r) {
    bool ok;
    r.kind = QUORVANE_FAKE_FILE;
    r.status = 200;
    r.headers.clear();
    r.body = copy_body(bytes, size, ok);
    r.range_mode = range_mode;
    r.message.clear();
    // On a failed copy the route exists all the same, as an empty file.
    return ok ? 0 : -1;
  });
}

extern "C" int quorvane_fake_drip(const char* url, int64_t status, const void* bytes, uint64_t size,
                                  int32_t chunk_limit) {
  if (!url) return -1;
  return set_route("GET", url, [&](Route& r) {
    bool ok;
    r.kind = QUORVANE_FAKE_DRIP;
    r.status = status;
    r.headers = "Content-Type: application/octet-stream\n";
    r.body = copy_body(bytes, size, ok);
    r.chunk_limit = chunk_limit;
    r.message.clear();
    return 0;
  });
}

extern "C" int quorvane_fake_fail(const char* method, const char* url, const char* message) {
  if (!method || !url) return -1;
  return set_route(method, url, [&](Route& r) {
    r.kind = QUORVANE_FAKE_FAIL;
    r.status = 0;
    r.headers.clear();
    r.body.clear();
    // This text reaches the requester through err_out.
    r.message = message ? message : "fake: transport failure";
    return 0;
  });
}

extern "C" int64_t quorvane_fake_calls(const char* method, const char* url) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Leaving out either argument asks for all valid requests, matched or not.
  if (!method || !url) return s.total;
  const Route* r = find(s, method, url);
  return r ? r->calls : 0;
}

extern "C" int64_t quorvane_fake_calls_method(const char* method) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!method) return s.total;
  // Sums over routes, so requests that matched none are missing here although they are in the
  // total.
  int64_t n = 0;
  for (const Route& r : s.routes)
    if (r.method == method) n += r.calls;
  return n;
}

extern "C" int64_t quorvane_fake_writes_sent(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.writes;
}

extern "C" const char* quorvane_fake_last_request(void) {
  State& s = state();
  // Points into the stored string without taking the lock, so the next request or a reset can
  // change or invalidate it. Copy the text if it is needed for longer.
  return s.has_last ? s.last.c_str() : nullptr;
}
