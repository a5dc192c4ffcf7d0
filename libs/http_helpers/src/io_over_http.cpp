/*
 * Offers a simple get/post interface on top of a callback-based HTTP transport.
 * quorvane_io_over_http stores the transport in a shared context, io_get and io_post pass that
 * context to run, and run collects the streamed body into one zero-terminated string. There is one
 * context and one table for the whole process, so a later call rebinds the pointers handed out
 * earlier.
 */
#include <cstdlib>
#include <cstring>

#include "quorvane_http_helpers.h"

namespace {

QuorvaneIoHttpCtx g_ctx;
quorvane_io g_io;

char* dup_error(const char* text) { return quorvane_strdup(text); }

// The whole body is kept here, so it is capped as it arrives, as the host caps its own.
constexpr uint64_t kBodyCap = uint64_t(32) << 20;

struct Kept {
  quorvane_buf buf{};
  bool too_large = false;
};

int str_body(void* ctx, const void* data, uint64_t len) {
  auto* k = static_cast<Kept*>(ctx);
  // A body of exactly 33554432 bytes is kept; the piece that would pass the cap is dropped whole
  // and the transfer told to stop.
  if (k->buf.len + len > kBodyCap) {
    k->too_large = true;
    return 1;
  }
  return quorvane_buf_add(&k->buf, data, len) == 0 ? 0 : 1;
}

int run(void* ctx, const char* method, const char* url, const char* body, const char* content_type,
        char** body_out, int64_t* status_out, char** err_out) {
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  const quorvane_http* http = quorvane_http_from_ctx(ctx);
  if (!http) {
    if (err_out) *err_out = dup_error("io_over_http: no transport installed");
    return -1;
  }
  quorvane_http_request req;
  std::memset(&req, 0, sizeof req);
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = method;
  req.url = url;
  char line[256];
  const char* headers[1] = {line};
  if (body) {
    // The prefix takes 14 characters and the terminator one, so a content type of up to 241
    // characters fits in line.
    if (quorvane_header_line("Content-Type", content_type ? content_type : "application/x-www-form-urlencoded",
                             line, sizeof line) != 0) {
      if (err_out) *err_out = dup_error("bad content type");
      return -1;
    }
    req.headers = headers;
    req.header_count = 1;
    req.body = body;
    req.body_len = std::strlen(body);
  }
  Kept kept;
  quorvane_buf& buf = kept.buf;
  req.on_body = str_body;
  req.ctx = &kept;
  int rc = http->request(http->ctx, &req, status_out, err_out);
  // A stop asked for by the body callback need not make the transport fail, so too_large is
  // checked besides rc.
  if (rc != 0 || kept.too_large) {
    quorvane_buf_free(&buf);
    if (rc != 0) return rc;
    if (status_out) *status_out = 0;
    // The number repeats kBodyCap and has to change with it.
    if (err_out) *err_out = dup_error("answer larger than 33554432 bytes");
    return -1;
  }
  // Callers get a C string, so a zero is appended; it does not count against the cap.
  if (quorvane_buf_add(&buf, "", 1) != 0) {
    quorvane_buf_free(&buf);
    if (err_out) *err_out = dup_error("oom");
    return -1;
  }
  // Ownership moves to the caller, who releases the body through free_buf.
  if (body_out)
    *body_out = reinterpret_cast<char*>(buf.data);
  else
    quorvane_buf_free(&buf);
  return 0;
}

int io_get(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out) {
  return run(ctx, "GET", url, nullptr, nullptr, body_out, status_out, err_out);
}

int io_post(void* ctx, const char* url, const char* body, const char* content_type, char** body_out,
            int64_t* status_out, char** err_out) {
  // An empty string in place of null makes run send the Content-Type header even without a body.
  return run(ctx, "POST", url, body ? body : "", content_type, body_out, status_out, err_out);
}

void io_free_buf(void*, void* p) { std::free(p); }

}  // namespace

extern "C" quorvane_io* quorvane_io_over_http(const quorvane_http* http, void* user) {
  // A null transport leaves an earlier binding untouched.
  if (!http) return nullptr;
  g_ctx.magic = QUORVANE_IO_HTTP_CTX_MAGIC;
  g_ctx.structSize = QUORVANE_IO_HTTP_CTX_SIZE;
  g_ctx.http = http;
  g_ctx.user = user;
  g_io.ctx = &g_ctx;
  g_io.http_get = io_get;
  g_io.http_post = io_post;
  g_io.free_buf = io_free_buf;
  return &g_io;
}

extern "C" quorvane_http* quorvane_http_winhttp(void) { return nullptr; }
extern "C" quorvane_http* quorvane_http_curl(void) { return nullptr; }
