// A transport over the fake server that counts what it hands out and frees,
// and can add a header to the answer of one URL.
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "quorvane_http_helpers.h"

// Stands between the library under test and the fake HTTP server, forwarding requests while
// counting error texts handed out and released. The library receives io, whose ctx leads to the
// http table, and both tables lead back to this object. request() swaps in wrapping callbacks
// through which a header can be injected, and free_buf() checks each pointer against live. Since
// the constructor stores pointers to its own members, an instance must stay at its address and not
// be copied.
struct CountingTransport {
  quorvane_http http{};
  QuorvaneIoHttpCtx ctx{};
  quorvane_io io{};
  int handed = 0;       // error texts handed to the library
  int freed = 0;        // released through our free_buf
  int host_freed = 0;   // released through the io's free_buf (never ours to free)
  int foreign = 0;      // frees of pointers we never handed out
  std::set<void*> live;
  std::string inject_url, inject_name, inject_value;

  // Lives on request()'s stack for one request and ties the wrapped callbacks to the caller's
  // original request.
  struct Wrap {
    CountingTransport* self;
    const quorvane_http_request* req;
    bool injected;
  };

  static int wrap_header(void* c, const char* n, const char* v) {
    auto* w = static_cast<Wrap*>(c);
    int rc = w->req->on_header(w->req->ctx, n, v);
    // Adds the extra header right after ":status", once per request, and not if the caller's
    // callback has already returned nonzero.
    if (rc == 0 && !w->injected && std::strcmp(n, ":status") == 0 && w->self->inject_url == w->req->url) {
      w->injected = true;
      rc = w->req->on_header(w->req->ctx, w->self->inject_name.c_str(), w->self->inject_value.c_str());
    }
    return rc;
  }

  static int wrap_body(void* c, const void* d, uint64_t n) {
    auto* w = static_cast<Wrap*>(c);
    return w->req->on_body ? w->req->on_body(w->req->ctx, d, n) : 0;
  }

  static int request(void* c, const quorvane_http_request* req, int64_t* st, char** err) {
    auto* self = static_cast<CountingTransport*>(c);
    quorvane_http* fake = quorvane_http_fake();
    // Works on a copy, so the caller's request keeps its own callbacks and ctx, which the wrappers
    // still need.
    quorvane_http_request r = *req;
    Wrap w{self, req, false};
    r.on_header = wrap_header;
    r.on_body = wrap_body;
    r.ctx = &w;
    char* e = nullptr;
    int rc = fake->request(fake->ctx, &r, st, &e);
    if (e) {
      self->handed++;
      self->live.insert(e);
    }
    if (err) *err = e;
    else std::free(e);
    return rc;
  }

  static void free_buf(void* c, void* p) {
    auto* self = static_cast<CountingTransport*>(c);
    if (!p) return;
    // A pointer not in live is counted and left alone, since freeing it could corrupt the heap.
    if (!self->live.erase(p)) {
      self->foreign++;
      return;
    }
    self->freed++;
    std::free(p);
  }

  static int host_get(void*, const char*, char** b, int64_t* s, char** e) {
    *b = nullptr;
    *s = 0;
    *e = nullptr;
    // The plain io route fails with empty outputs, so content can come only through the http
    // table.
    return -1;
  }

  static void host_free(void* c, void* p) {
    // The io's callbacks get the io context, not the transport, so the object is reached through
    // user.
    auto* ctx = static_cast<QuorvaneIoHttpCtx*>(c);
    static_cast<CountingTransport*>(ctx->user)->host_freed++;
    (void)p;
  }

  CountingTransport() {
    http.struct_size = QUORVANE_HTTP_SIZE;
    http.abi = QUORVANE_HTTP_ABI;
    http.ctx = this;
    http.request = request;
    http.free_buf = free_buf;
    ctx.magic = QUORVANE_IO_HTTP_CTX_MAGIC;
    ctx.structSize = QUORVANE_IO_HTTP_CTX_SIZE;
    ctx.http = &http;
    ctx.user = this;
    io.ctx = &ctx;
    io.http_get = host_get;
    io.free_buf = host_free;
  }
  ~CountingTransport() {
    for (void* p : live) std::free(p);
  }
};
