/*
 * Grows a malloc-backed byte buffer by doubling and makes zero-terminated copies of text. The
 * other two add functions go through quorvane_buf_add, which keeps the zero byte after the
 * contents. A failed add leaves the buffer as it was, still to be freed by its owner.
 */
#include <cstdlib>
#include <cstring>

#include "quorvane_http_helpers.h"

namespace {
constexpr uint64_t kSignedMax = uint64_t(INT64_MAX);
}

extern "C" int quorvane_buf_add(quorvane_buf* b, const void* data, uint64_t len) {
  if (!b || (!data && len)) return -1;
  if (len > kSignedMax || b->len > kSignedMax - len - 1) return -1;
  uint64_t need = b->len + len + 1;
  // need counts the zero byte: 100 bytes into an empty buffer need 101, so cap goes from 64 to
  // 128.
  if (need > b->cap) {
    uint64_t cap = b->cap ? b->cap : 64;
    while (cap < need) {
      if (cap > kSignedMax / 2) return -1;
      cap *= 2;
    }
    if (cap > SIZE_MAX) return -1;
    void* p = std::realloc(b->data, size_t(cap));
    if (!p) return -1;
    b->data = static_cast<unsigned char*>(p);
    b->cap = cap;
  }
  if (len) std::memcpy(b->data + b->len, data, size_t(len));
  b->len += len;
  b->data[b->len] = 0;
  return 0;
}

extern "C" int quorvane_buf_addc(quorvane_buf* b, unsigned char c) { return quorvane_buf_add(b, &c, 1); }

extern "C" int quorvane_buf_adds(quorvane_buf* b, const char* text) {
  if (!text) return -1;
  return quorvane_buf_add(b, text, std::strlen(text));
}

extern "C" void quorvane_buf_free(quorvane_buf* b) {
  if (!b) return;
  std::free(b->data);
  b->data = nullptr;
  b->len = 0;
  b->cap = 0;
}

extern "C" char* quorvane_strndup(const char* s, uint64_t len) {
  // SIZE_MAX itself is refused because the extra zero byte would wrap the size to 0.
  if ((!s && len) || len >= SIZE_MAX) return nullptr;
  char* p = static_cast<char*>(std::malloc(size_t(len) + 1));
  if (!p) return nullptr;
  if (len) std::memcpy(p, s, size_t(len));
  p[len] = 0;
  return p;
}

extern "C" char* quorvane_strdup(const char* s) {
  if (!s) return nullptr;
  return quorvane_strndup(s, std::strlen(s));
}
