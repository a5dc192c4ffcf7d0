// Requests through the installed transport and the shared HTTP failure rule.
#include <cstring>
#include <new>

#include "quorvane_http_helpers.h"
#include "tpsf.h"

namespace tpsf {

namespace {

// Sends one GET or POST through the transport table held in the shared state and turns its outcome
// into an Answer or a TPSF error code. http() resets the Answer, then uses the request table when
// quorvane_http_of() yields one, and otherwise the plain get and post calls, whose bodies end at a
// NUL. Both routes record the HTTP status per provider and hand transport buffers back through
// free_buf. Judging the status is left to the callers, which pass a refused one to http_fail().
void record_status(int32_t provider, int64_t status) {
  State& s = st();
  s.last_http = status;
  int slot = slot_of(provider);
  if (slot >= 0) s.http[slot] = status;
}

// The recorded status goes back to 0 here, even if one had arrived before the request broke off.
// err is formatted into the message, so callers may free it only after this returns.
int transport_failed(int32_t provider, const char* err) {
  set_error("transport: %s", err && *err ? err : "request failed");
  record_status(provider, 0);
  return TPSF_ERR_TRANSPORT;
}

struct Sink {
  quorvane_collect c;
  bool oom = false;
};

int sink_body(void* ctx, const void* data, uint64_t len) {
  Sink* s = static_cast<Sink*>(ctx);
  int rc = quorvane_collect_body(&s->c, data, len);
  // A refused chunk that did not hit the cap is taken as a failed allocation; hitting the cap
  // shows in truncated instead.
  if (rc != 0 && !s->c.truncated) s->oom = true;
  return rc;
}

int too_large() {
  set_error("answer larger than 16 MiB, refused");
  return TPSF_ERR_PARSE;
}

// Through the request table: the body is counted, so NUL bytes survive. It is capped
// as it arrives: at the caller's cap (the caller judges what it kept), else at 16 MiB.
int http_counted(const quorvane_http* h, int32_t provider, const std::string& url, const std::string* body,
                 const char* content_type, Answer& out, uint64_t cap) {
  const bool own_cap = cap == 0;
  if (own_cap) cap = kMaxPayload + 1;
  quorvane_http_request req;
  std::memset(&req, 0, sizeof req);
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = body ? "POST" : "GET";
  req.url = url.c_str();
  char line[256];
  const char* headers[1] = {line};
  if (body) {
    if (quorvane_header_line("Content-Type", content_type, line, sizeof line) == 0) {
      req.headers = headers;
      req.header_count = 1;
    }
    req.body = body->data();
    req.body_len = body->size();
  }
  Sink sink;
  quorvane_collect_init(&sink.c, cap);
  req.on_header = quorvane_collect_header;
  req.on_body = sink_body;
  req.ctx = &sink;
  int64_t status = 0;
  char* err = nullptr;
  int rc = h->request(h->ctx, &req, &status, &err);
  // If the transport leaves status at 0, the one collected from the headers is used.
  if (status == 0) status = sink.c.status;
  record_status(provider, status);
  // Only the built-in limit turns a cut body into an error. With a caller's cap the kept part is
  // returned as a success, even if rc is nonzero.
  if (sink.c.truncated && own_cap) {
    if (err && h->free_buf) h->free_buf(h->ctx, err);
    quorvane_collect_free(&sink.c);
    return too_large();
  }
  if (rc != 0 && !sink.c.truncated) {  // a transport stopped at the cap has said why already
    int code = transport_failed(provider, err);
    if (err && h->free_buf) h->free_buf(h->ctx, err);
    quorvane_collect_free(&sink.c);
    return code;
  }
  if (err && h->free_buf) h->free_buf(h->ctx, err);
  int code = TPSF_OK;
  if (sink.oom) {
    code = TPSF_ERR_OOM;
  } else {
    try {
      out.body.assign(reinterpret_cast<const char*>(sink.c.body.data ? sink.c.body.data : (const unsigned char*)""),
                      size_t(sink.c.body.len));
    } catch (const std::bad_alloc&) {
      code = TPSF_ERR_OOM;
    }
  }
  quorvane_collect_free(&sink.c);
  if (code) {
    set_error("out of memory");
    return code;
  }
  out.status = status;
  out.counted = true;
  return TPSF_OK;
}

}  // namespace

int http(int32_t provider, const std::string& url, const std::string* body, const char* content_type, Answer& out,
         bool counted, uint64_t cap) {
  State& s = st();
  out.body.clear();
  out.status = 0;
  out.counted = false;
  // Both calls must be present, although a single request needs just one of them.
  if (!s.io_installed || !s.io.http_get || !s.io.http_post) {
    set_error("no transport installed (tpsubfetch_set_io)");
    return TPSF_ERR_NO_IO;
  }
  if (const quorvane_http* h = quorvane_http_of(&s.io)) {
    int rc = http_counted(h, provider, url, body, content_type, out, cap);
    if (rc == TPSF_OK && !counted) {
      // What the plain table would have given: the body up to its first NUL.
      size_t nul = out.body.find('\0');
      if (nul != std::string::npos) out.body.resize(nul);
      out.counted = false;
    }
    return rc;
  }
  char* rb = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  int rc = body ? s.io.http_post(s.io.ctx, url.c_str(), body->c_str(), content_type, &rb, &status, &err)
                : s.io.http_get(s.io.ctx, url.c_str(), &rb, &status, &err);
  record_status(provider, status);
  auto release = [&](char* p) {
    if (p && s.io.free_buf) s.io.free_buf(s.io.ctx, p);
  };
  if (rc != 0) {
    int code = transport_failed(provider, err);
    release(rb);
    release(err);
    return code;
  }
  release(err);
  // The plain table does not tell the length: the body ends at its first NUL.
  try {
    out.body.assign(rb ? rb : "");
  } catch (const std::bad_alloc&) {
    release(rb);
    set_error("out of memory");
    return TPSF_ERR_OOM;
  }
  release(rb);
  // On this route a body over the caller's cap is refused, not cut as on the counted one. A cap of
  // 0 again means the default limit.
  if (out.body.size() > (cap ? cap : kMaxPayload)) {
    out.body.clear();
    return too_large();
  }
  out.status = status;
  return TPSF_OK;
}

// Picks error code and provider status from the HTTP status, and quotes up to 159 bytes of the
// body on one line. With label "osdb", status 404 and body "no\nfile" the message is "osdb: HTTP
// 404: no file", the provider is marked empty and the caller gets TPSF_ERR_NOT_FOUND.
int http_fail(int32_t provider, const char* label, int64_t status, const std::string& body) {
  std::string snippet = body.substr(0, 159);
  for (char& c : snippet)
    if (c == '\r' || c == '\n') c = ' ';
  set_error("%s: HTTP %ld%s%s", label, long(status), snippet.empty() ? "" : ": ", snippet.c_str());
  if (status == 401 || status == 403) {
    set_status(provider, TPSF_ST_RESTRICTED);
    return TPSF_ERR_RESTRICTED;
  }
  if (status == 404) {
    set_status(provider, TPSF_ST_EMPTY);
    return TPSF_ERR_NOT_FOUND;
  }
  set_status(provider, TPSF_ST_DOWN);
  return TPSF_ERR_HTTP;
}

}  // namespace tpsf
