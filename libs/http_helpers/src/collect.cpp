/*
 * Gathers one HTTP response through two callbacks: one takes the number out of ":status" and
 * stores other headers as pairs, the other appends body bytes up to the cap. The collector must be
 * initialised before either runs and freed afterwards. Both return 1 when they cannot take what
 * they were given. The MD5 functions only forward to tpm_md5.
 */
#include <cstring>

#include "quorvane_http_helpers.h"

extern "C" void quorvane_collect_init(quorvane_collect* c, uint64_t cap) {
  if (!c) return;
  std::memset(c, 0, sizeof *c);
  c->cap = cap;
}

extern "C" int quorvane_collect_header(void* ctx, const char* name, const char* value) {
  quorvane_collect* c = static_cast<quorvane_collect*>(ctx);
  if (!c) return 1;
  if (!name) name = "";
  if (!value) value = "";
  if (std::strcmp(name, ":status") == 0) {
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // Stops before the digit that would overflow and keeps the value so far.
      if (v > (INT64_MAX - (*p - '0')) / 10) break;
      v = v * 10 + (*p - '0');
    }
    c->status = neg ? -v : v;
    return 0;
  }
  uint64_t keep = c->headers.len;
  if (quorvane_buf_add(&c->headers, name, std::strlen(name) + 1) != 0 ||
      quorvane_buf_add(&c->headers, value, std::strlen(value) + 1) != 0) {
    if (c->headers.data) {  // never leave half a pair behind
      c->headers.len = keep;
      c->headers.data[keep] = 0;
    }
    return 1;
  }
  return 0;
}

extern "C" int quorvane_collect_body(void* ctx, const void* data, uint64_t len) {
  quorvane_collect* c = static_cast<quorvane_collect*>(ctx);
  if (!c) return 1;
  if (!len) return 0;  // an empty piece adds nothing, even at the cap
  // Comparing len with the space left avoids a sum that could overflow. With cap 10 and 8 bytes
  // held, a piece of 5 has 2 bytes kept, sets truncated and returns 1.
  if (c->cap && (c->body.len >= c->cap || len > c->cap - c->body.len)) {
    uint64_t room = c->body.len < c->cap ? c->cap - c->body.len : 0;
    if (room) quorvane_buf_add(&c->body, data, room);
    c->truncated = 1;
    return 1;
  }
  return quorvane_buf_add(&c->body, data, len) == 0 ? 0 : 1;
}

extern "C" void quorvane_collect_free(quorvane_collect* c) {
  if (!c) return;
  quorvane_buf_free(&c->body);
  quorvane_buf_free(&c->headers);
}

extern "C" void quorvane_md5_init(quorvane_md5_ctx* c) { tpm_md5_init(c); }
extern "C" void quorvane_md5_update(quorvane_md5_ctx* c, const void* data, size_t len) {
  tpm_md5_update(c, data, len);
}
extern "C" void quorvane_md5_final(quorvane_md5_ctx* c, uint8_t out[16]) { tpm_md5_final(c, out); }
extern "C" void quorvane_md5(const void* data, size_t len, uint8_t out[16]) { tpm_md5(data, len, out); }
