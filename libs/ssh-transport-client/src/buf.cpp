// Wire buffers and name-lists.
#include "tpssh/buf.h"

#include <cstdlib>
#include <cstring>

#include "tpssh/crypto.h"

extern "C" {

// A zero max selects WB_DEFAULT_MAX, and no memory is taken until the first write. An old data
// pointer is overwritten without being freed, so a used buffer must go through wb_free first.
void wb_init(wbuf* b, size_t max) {
  std::memset(b, 0, sizeof *b);
  b->max = max ? max : WB_DEFAULT_MAX;
}

// Keeps the block for reuse, and its old bytes stay in memory until overwritten or wiped.
void wb_reset(wbuf* b) {
  b->len = 0;
  b->failed = 0;
}

// Wipes the whole capacity, since bytes dropped by wb_reset or wb_consume still lie past len. The
// failed flag is left as it was.
void wb_free(wbuf* b) {
  if (b->data) {
    tp_wipe(b->data, b->cap);
    std::free(b->data);
  }
  b->data = nullptr;
  b->len = b->cap = 0;
}

// Failure is sticky: later writes do nothing, so a caller can chain many puts and test failed once
// at the end.
int wb_reserve(wbuf* b, size_t n) {
  if (b->failed) return -1;
  // Testing max < n first keeps the subtraction from wrapping.
  if (b->max < n || b->max - n < b->len) {
    b->failed = 1;
    return -1;
  }
  size_t need = b->len + n;
  if (need <= b->cap) return 0;
  // Doubles from 256, so a need of 700 gives 512, then 1024. Past half of max it jumps straight to
  // max, which ends the loop because need is at most max.
  size_t cap = b->cap ? b->cap : 256;
  while (cap < need) cap = cap > b->max / 2 ? b->max : cap * 2;
  if (cap > b->max) cap = b->max;
  // Grow by copy so the old block can be wiped: it may hold key material.
  auto* p = static_cast<uint8_t*>(std::malloc(cap));
  if (!p) {
    b->failed = 1;
    return -1;
  }
  if (b->data) {
    std::memcpy(p, b->data, b->len);
    tp_wipe(b->data, b->cap);
    std::free(b->data);
  }
  b->data = p;
  b->cap = cap;
  return 0;
}

void wb_put(wbuf* b, const void* p, size_t n) {
  if (n == 0 || wb_reserve(b, n) != 0) return;
  std::memcpy(b->data + b->len, p, n);
  b->len += n;
}

void wb_u8(wbuf* b, uint8_t v) { wb_put(b, &v, 1); }

void wb_u32(wbuf* b, uint32_t v) {
  uint8_t t[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  wb_put(b, t, 4);
}

void wb_u64(wbuf* b, uint64_t v) {
  wb_u32(b, uint32_t(v >> 32));
  wb_u32(b, uint32_t(v));
}

void wb_str(wbuf* b, const void* p, size_t n) {
  if (n > 0xFFFFFFFFu) {
    b->failed = 1;
    return;
  }
  wb_u32(b, uint32_t(n));
  wb_put(b, p, n);
}

void wb_cstr(wbuf* b, const char* s) { wb_str(b, s, std::strlen(s)); }

// Drops leading zeros, then adds one zero byte if the top bit is set, so the value reads as
// positive: 00 00 80 01 is written as length 3 and 00 80 01.
void wb_mpint(wbuf* b, const uint8_t* p, size_t n) {
  while (n && *p == 0) {
    ++p;
    --n;
  }
  if (n == 0) {
    wb_u32(b, 0);
  } else if (p[0] & 0x80) {
    wb_u32(b, uint32_t(n + 1));
    wb_u8(b, 0);
    wb_put(b, p, n);
  } else {
    wb_str(b, p, n);
  }
}

void wb_consume(wbuf* b, size_t n) {
  if (n >= b->len) {
    b->len = 0;
    return;
  }
  std::memmove(b->data, b->data + n, b->len - n);
  b->len -= n;
}

void rb_init(rbuf* r, const void* p, size_t n) {
  r->data = static_cast<const uint8_t*>(p);
  r->len = n;
  r->pos = 0;
  r->failed = 0;
}

size_t rb_left(const rbuf* r) { return r->failed ? 0 : r->len - r->pos; }

// Comparing against the bytes left avoids computing pos + n, which could wrap for a huge n.
const uint8_t* rb_raw(rbuf* r, size_t n) {
  if (r->failed || r->len - r->pos < n) {
    r->failed = 1;
    return nullptr;
  }
  const uint8_t* p = r->data + r->pos;
  r->pos += n;
  return p;
}

uint8_t rb_u8(rbuf* r) {
  const uint8_t* p = rb_raw(r, 1);
  return p ? p[0] : 0;
}

uint32_t rb_u32(rbuf* r) {
  const uint8_t* p = rb_raw(r, 4);
  return p ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3] : 0;
}

int rb_bool(rbuf* r) { return rb_u8(r) != 0; }

// The result points into the input. On failure the position goes back to before the length field.
const uint8_t* rb_str(rbuf* r, size_t* len) {
  *len = 0;
  size_t save = r->pos;
  uint32_t n = rb_u32(r);
  const uint8_t* p = r->failed ? nullptr : rb_raw(r, n);
  if (!p) {
    r->pos = save;
    r->failed = 1;
    return nullptr;
  }
  *len = n;
  return p;
}

// An embedded zero byte is refused because it would silently shorten the C string; cap must leave
// room for the terminator.
int rb_cstr(rbuf* r, char* dst, size_t cap) {
  size_t n = 0;
  if (cap) dst[0] = 0;
  const uint8_t* p = rb_str(r, &n);
  if (!p || n >= cap || std::memchr(p, 0, n)) {
    r->failed = 1;
    return -1;
  }
  std::memcpy(dst, p, n);
  dst[n] = 0;
  return 0;
}

const uint8_t* rb_mpint(rbuf* r, size_t* len) {
  size_t n = 0;
  const uint8_t* p = rb_str(r, &n);
  *len = 0;
  if (!p) return nullptr;
  if (n && (p[0] & 0x80)) {
    r->failed = 1;
    return nullptr;
  }
  while (n && *p == 0) {
    ++p;
    --n;
  }
  *len = n;
  return p;  // points into the input even for zero (n == 0)
}

// Compares whole elements, so "aes" does not match "aes128".
int nl_contains(const char* list, size_t len, const char* name) {
  size_t nlen = std::strlen(name);
  size_t i = 0;
  while (i <= len) {
    size_t j = i;
    while (j < len && list[j] != ',') ++j;
    if (j - i == nlen && std::memcmp(list + i, name, nlen) == 0) return 1;
    i = j + 1;
  }
  return 0;
}

// The client's order decides: the first client name the server also lists wins. Names that are
// empty, over 127 bytes or too long for out are skipped, not cut.
int nl_pick(const char* client, size_t clen, const char* server, char* out, size_t cap) {
  if (cap) out[0] = 0;
  if (clen == 0 || cap == 0) return -1;
  size_t slen = std::strlen(server);
  char name[128];
  size_t i = 0;
  while (i < clen) {
    size_t j = i;
    while (j < clen && client[j] != ',') ++j;
    size_t n = j - i;
    if (n && n < cap && n <= 127) {
      std::memcpy(name, client + i, n);
      name[n] = 0;
      if (nl_contains(server, slen, name)) {
        std::memcpy(out, name, n + 1);
        return 0;
      }
    }
    i = j + 1;
  }
  return -1;
}

}  // extern "C"
