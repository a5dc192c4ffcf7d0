/*
 * Checks and builds header lines, and looks values up in request headers, stored header blocks and
 * Content-Range text. The small parsers at the top carry the rules for the exported functions:
 * token vets methods and header names, ieq compares names without regard to case, and number reads
 * digits while moving the caller's pointer on. Nothing is kept between calls. The lookups return
 * pointers into the caller's own data, so a result lasts only as long as that data.
 */
#include <cstdio>
#include <cstring>

#include "quorvane_http_helpers.h"

namespace {

bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero of its set, so a zero byte has to be ruled out first.
  return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(const char* s, size_t max_len) {
  if (!s || !*s) return false;
  size_t n = 0;
  for (; s[n]; ++n) {
    // With max_len 32, 32 characters pass; a 33rd is met at n = 32 and fails.
    if (n >= max_len || !token_char(static_cast<unsigned char>(s[n]))) return false;
  }
  return true;
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool ieq(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A non-negative decimal number without sign; false for no digits, a sign or
// an overflow.
bool number(const char*& p, int64_t& out) {
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    int d = *p - '0';
    // Tested before multiplying, so v cannot overflow: after 922337203685477580 a digit 7 still
    // fits, while 8 lowers the bound to 922337203685477579 and is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++p;
  }
  out = v;
  return true;
}

}  // namespace

extern "C" int quorvane_method_ok(const char* method) { return token(method, 32) ? 1 : 0; }

extern "C" int quorvane_header_line(const char* name, const char* value, char* out, size_t out_size) {
  if (!name || !out || out_size < 4) return -1;
  if (!token(name, SIZE_MAX)) return -1;
  if (!value) value = "";
  // A CR or LF in the value would start another header line. Tab is refused too; bytes from 0x80
  // up pass.
  for (const unsigned char* v = reinterpret_cast<const unsigned char*>(value); *v; ++v)
    if (*v < 0x20 || *v == 0x7F) return -1;
  int n = std::snprintf(out, out_size, "%s: %s", name, value);
  if (n < 0 || size_t(n) >= out_size) return -1;
  return 0;
}

extern "C" const char* quorvane_header_get(const quorvane_http_request* req, const char* name) {
  if (!req || !name || !*name || !req->headers) return nullptr;
  size_t n = std::strlen(name);
  for (uint64_t i = 0; i < req->header_count; ++i) {
    const char* line = req->headers[i];
    if (!line) continue;
    // The length test comes first so that ieq and line[n] stay inside the line.
    if (std::strlen(line) <= n || !ieq(line, name, n) || line[n] != ':') continue;
    const char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') ++v;
    return v;
  }
  return nullptr;
}

extern "C" const char* quorvane_hdrs_get(const quorvane_buf* block, const char* name) {
  if (!block || !block->data || !name) return nullptr;
  size_t n = std::strlen(name);
  const char* base = reinterpret_cast<const char*>(block->data);
  uint64_t off = 0;
  while (off < block->len) {
    const char* key = base + off;
    size_t klen = std::strlen(key);  // data[len] is always zero
    uint64_t voff = off + klen + 1;
    // The block is a run of key, zero, value, zero. A key cut off by the end of the block has no
    // value.
    if (voff > block->len) break;
    const char* value = base + voff;
    if (klen == n && ieq(key, name, n)) return value;
    off = voff + std::strlen(value) + 1;
  }
  return nullptr;
}

extern "C" int quorvane_content_range(const char* value, int64_t* first, int64_t* last, int64_t* total) {
  int64_t f = -1, l = -1, t = -1;
  // Also used on failure, so the outputs may then hold the parts read so far: "bytes 9-3/15"
  // returns -1 with first 9 and last 3.
  auto done = [&](int rc) {
    if (first) *first = f;
    if (last) *last = l;
    if (total) *total = t;
    return rc;
  };
  if (first) *first = -1;
  if (last) *last = -1;
  if (total) *total = -1;
  if (!value || std::strncmp(value, "bytes", 5) != 0) return -1;
  const char* p = value + 5;
  while (*p == ' ') ++p;
  if (*p == '*') {
    ++p;
  } else if (*p) {
    int64_t v;
    if (!number(p, v) || *p != '-') return done(-1);
    f = v;
    ++p;
    if (*p == '*') {
      ++p;
    } else {
      if (!number(p, v) || (*p != '/' && *p)) return done(-1);
      l = v;
      if (l < f) return done(-1);
    }
  }
  // The total may be absent: "bytes 0-4" succeeds and leaves it at -1.
  if (!*p) return done(0);
  if (*p != '/') return done(-1);
  ++p;
  if (*p == '*') return done(0);
  int64_t v;
  if (!number(p, v) || *p) return done(-1);
  if (f != -1 && l != -1 && v < f) return done(-1);
  t = v;
  return done(0);
}
