/* The transport tables through which every networked library reaches HTTP.
 *
 * The host owns the only real HTTP transport and hands it to each library as
 * function-pointer tables. Host and libraries are built separately, so every
 * record layout below is ABI (64-bit platform): the static_asserts at the end
 * pin the offsets.
 *
 * Plain C, usable from C and C++. The two probes are static inline so that
 * every party carries its own copy and nothing is exported.
 */
#ifndef QUORVANE_TRANSPORT_H
#define QUORVANE_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- whole-body table ---------------------------------------------------
 * Slots return 0 when a response arrived (any HTTP status), nonzero on a
 * transport failure. body_out gets the body plus one zero byte, err_out an
 * error text or NULL; both are released with free_buf of the same table. */
typedef struct quorvane_io {
  void* ctx;
  int (*http_get)(void* ctx, const char* url, char** body_out, int64_t* status_out, char** err_out);
  int (*http_post)(void* ctx, const char* url, const char* body, const char* content_type,
                   char** body_out, int64_t* status_out, char** err_out);
  void (*free_buf)(void* ctx, void* p);
} quorvane_io;

/* ---- request record ------------------------------------------------------
 * Two forms: 104 bytes, and 128 bytes with three extension words before the
 * callbacks. Readers take the callbacks from the 128-byte offsets when
 * struct_size is 128 or more, otherwise from the 104-byte offsets (so 112 is
 * read as the short form). Writers zero the whole record first. */
#define QUORVANE_HTTP_REQUEST_SIZE_SHORT 104u
#define QUORVANE_HTTP_REQUEST_SIZE 128u

/* Response header callback: ":status" first (decimal text), then each header.
 * Nonzero asks the transport to deliver nothing further. */
typedef int (*quorvane_on_header_fn)(void* ctx, const char* name, const char* value);
/* Response body callback: one piece of the body. Nonzero stops delivery. */
typedef int (*quorvane_on_body_fn)(void* ctx, const void* data, uint64_t len);

typedef struct quorvane_http_request {
  uint32_t struct_size; /* 128 */
  uint32_t pad0;
  const char* method;
  const char* url;
  const char* const* headers; /* "Name: value" lines, no CR/LF */
  uint64_t header_count;
  const void* body;
  uint64_t body_len;
  const char* username;
  const char* password;
  int64_t timeout_ms; /* <= 0: the transport's default */
  int64_t ext1;
  int32_t ext2;
  uint32_t pad1;
  uint64_t ext3; /* always 0 */
  quorvane_on_header_fn on_header;
  quorvane_on_body_fn on_body;
  void* ctx;
} quorvane_http_request;

typedef struct quorvane_http_request_short {
  uint32_t struct_size; /* 104 */
  uint32_t pad0;
  const char* method;
  const char* url;
  const char* const* headers;
  uint64_t header_count;
  const void* body;
  uint64_t body_len;
  const char* username;
  const char* password;
  int64_t timeout_ms;
  quorvane_on_header_fn on_header;
  quorvane_on_body_fn on_body;
  void* ctx;
} quorvane_http_request_short;

/* ---- request table -------------------------------------------------------
 * request() takes either request form (a short record is passed cast to
 * quorvane_http_request*; readers go through quorvane_http_request_callbacks).
 * It returns 0 when a response arrived, nonzero with an error text otherwise;
 * that text is released with free_buf. */
#define QUORVANE_HTTP_ABI 1u
#define QUORVANE_HTTP_SIZE 32u

typedef struct quorvane_http {
  uint32_t struct_size; /* 32; readers require >= 32 */
  uint32_t abi;         /* readers require exactly 1 */
  void* ctx;
  int (*request)(void* ctx, const quorvane_http_request* req, int64_t* status_out, char** err_out);
  void (*free_buf)(void* ctx, void* p);
} quorvane_http;

/* ---- context record ------------------------------------------------------
 * When a quorvane_io's ctx points at one, the io also carries a quorvane_http. */
#define QUORVANE_IO_HTTP_CTX_MAGIC 0x53485848u
#define QUORVANE_IO_HTTP_CTX_SIZE 24u

typedef struct QuorvaneIoHttpCtx {
  uint32_t magic;      /* 0x53485848 */
  uint32_t structSize; /* 24; readers require >= 24 */
  const quorvane_http* http;
  void* user;
} QuorvaneIoHttpCtx;

/* ---- probes ----------------------------------------------------------------
 * The quorvane_http behind a context pointer or a quorvane_io, or NULL when
 * any condition fails. They only read. */
static inline const quorvane_http* quorvane_http_from_ctx(const void* ctx) {
  const QuorvaneIoHttpCtx* c = (const QuorvaneIoHttpCtx*)ctx;
  const quorvane_http* h;
  if (!c) return NULL;
  if (c->magic != QUORVANE_IO_HTTP_CTX_MAGIC) return NULL;
  if (c->structSize < QUORVANE_IO_HTTP_CTX_SIZE) return NULL;
  h = c->http;
  if (!h) return NULL;
  if (h->struct_size < QUORVANE_HTTP_SIZE || h->abi != QUORVANE_HTTP_ABI || !h->request) return NULL;
  return h;
}

static inline const quorvane_http* quorvane_http_of(const quorvane_io* io) {
  if (!io || !io->ctx) return NULL;
  return quorvane_http_from_ctx(io->ctx);
}

/* The callbacks and their context of a request record of either form. */
static inline void quorvane_http_request_callbacks(const quorvane_http_request* req,
                                                   quorvane_on_header_fn* on_header,
                                                   quorvane_on_body_fn* on_body, void** ctx) {
  const unsigned char* p = (const unsigned char*)req;
  size_t base = req->struct_size >= QUORVANE_HTTP_REQUEST_SIZE ? 104u : 80u;
  memcpy(on_header, p + base, sizeof *on_header);
  memcpy(on_body, p + base + 8, sizeof *on_body);
  memcpy(ctx, p + base + 16, sizeof *ctx);
}

/* ---- pinned layouts ------------------------------------------------------- */
#ifdef __cplusplus
#define QUORVANE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QUORVANE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

QUORVANE_STATIC_ASSERT(sizeof(void*) == 8, "64-bit platform only");
QUORVANE_STATIC_ASSERT(sizeof(quorvane_io) == 32, "quorvane_io size");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_io, http_get) == 8, "quorvane_io.http_get");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_io, http_post) == 16, "quorvane_io.http_post");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_io, free_buf) == 24, "quorvane_io.free_buf");

QUORVANE_STATIC_ASSERT(sizeof(quorvane_http) == 32, "quorvane_http size");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http, abi) == 4, "quorvane_http.abi");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http, ctx) == 8, "quorvane_http.ctx");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http, request) == 16, "quorvane_http.request");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http, free_buf) == 24, "quorvane_http.free_buf");

QUORVANE_STATIC_ASSERT(sizeof(QuorvaneIoHttpCtx) == 24, "QuorvaneIoHttpCtx size");
QUORVANE_STATIC_ASSERT(offsetof(QuorvaneIoHttpCtx, structSize) == 4, "ctx.structSize");
QUORVANE_STATIC_ASSERT(offsetof(QuorvaneIoHttpCtx, http) == 8, "ctx.http");
QUORVANE_STATIC_ASSERT(offsetof(QuorvaneIoHttpCtx, user) == 16, "ctx.user");

QUORVANE_STATIC_ASSERT(sizeof(quorvane_http_request) == 128, "request size");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, method) == 8, "request.method");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, url) == 16, "request.url");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, headers) == 24, "request.headers");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, header_count) == 32, "request.header_count");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, body) == 40, "request.body");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, body_len) == 48, "request.body_len");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, username) == 56, "request.username");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, password) == 64, "request.password");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, timeout_ms) == 72, "request.timeout_ms");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, ext1) == 80, "request.ext1");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, ext2) == 88, "request.ext2");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, ext3) == 96, "request.ext3");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, on_header) == 104, "request.on_header");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, on_body) == 112, "request.on_body");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request, ctx) == 120, "request.ctx");

QUORVANE_STATIC_ASSERT(sizeof(quorvane_http_request_short) == 104, "short request size");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request_short, timeout_ms) == 72, "short.timeout_ms");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request_short, on_header) == 80, "short.on_header");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request_short, on_body) == 88, "short.on_body");
QUORVANE_STATIC_ASSERT(offsetof(quorvane_http_request_short, ctx) == 96, "short.ctx");

#undef QUORVANE_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_TRANSPORT_H */
