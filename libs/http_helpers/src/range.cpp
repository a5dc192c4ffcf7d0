#include <cstdio>
#include <cstring>
#include <strings.h>

#include "quorvane_http_helpers.h"

namespace {

// Sits between the transport and the caller's collector: it learns from the
// status and Content-Range where the body starts and drops everything before
// the requested first byte as it arrives, so the collector's cap counts only
// bytes of the requested range.
struct RangeFilter {
  quorvane_collect* c;
  int64_t first;
  int64_t status = 0;
  int64_t start = -1;  // offset of the first body byte, -1 until known
  bool started = false;
  uint64_t skip = 0;
  bool drop_all = false;
};

int filter_header(void* ctx, const char* name, const char* value) {
  RangeFilter* f = static_cast<RangeFilter*>(ctx);
  if (name && std::strcmp(name, ":status") == 0) {
    int rc = quorvane_collect_header(f->c, name, value);
    f->status = f->c->status;
    return rc;
  }
  if (name && value && f->start < 0 && strcasecmp(name, "Content-Range") == 0) {
    int64_t a, b, t;
    if (quorvane_content_range(value, &a, &b, &t) == 0 && a >= 0) f->start = a;
  }
  return quorvane_collect_header(f->c, name, value);
}

int filter_body(void* ctx, const void* data, uint64_t len) {
  RangeFilter* f = static_cast<RangeFilter*>(ctx);
  if (!f->started) {
    f->started = true;
    // A whole resource (200) starts at 0; a partial answer where its
    // Content-Range says. An answer starting past the request holds none of
    // the requested bytes at their place.
    int64_t at = f->status == 200 ? 0 : (f->status == 206 ? f->start : f->first);
    if (at < 0) at = f->first;
    if (at > f->first)
      f->drop_all = true;
    else
      f->skip = uint64_t(f->first - at);
  }
  if (f->drop_all) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (f->skip) {
    uint64_t n = len < f->skip ? len : f->skip;
    f->skip -= n;
    p += n;
    len -= n;
    if (!len) return 0;
  }
  return quorvane_collect_body(f->c, p, len);
}

}  // namespace

extern "C" int quorvane_http_range(const quorvane_http* http, const char* url, int64_t first, int64_t last,
                                   quorvane_collect* c, int64_t* status_out, char** err_out) {
  if (last < first || first < 0 || !http || !url || !c) {
    if (err_out) *err_out = quorvane_strdup("bad range args");
    return -1;
  }
  char line[96];
  std::snprintf(line, sizeof line, "Range: bytes=%lld-%lld", (long long)first, (long long)last);
  const char* headers[1] = {line};
  RangeFilter filter{c, first};
  quorvane_http_request req;
  std::memset(&req, 0, sizeof req);
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  req.header_count = 1;
  req.on_header = filter_header;
  req.on_body = filter_body;
  req.ctx = &filter;
  int64_t status = 0;
  int rc = http->request(http->ctx, &req, &status, err_out);
  if (status_out) *status_out = status;
  return rc;
}
