// Record buffers, XDR (RFC 4506), base64 (RFC 4648) and the read-only procedure table.
#include <stdlib.h>
#include <string.h>

#include "nx.h"

// Zeroing makes a valid empty buffer: no storage, zero length, not failed. The first nbuf_put then
// allocates.
void nbuf_init(nbuf* b) { memset(b, 0, sizeof *b); }

void nbuf_free(nbuf* b) {
  // Wiping after the free also clears the failed flag, so the buffer can be filled again and a
  // second nbuf_free does nothing.
  free(b->data);
  memset(b, 0, sizeof *b);
}

// Appends a copy of the bytes. Failure is sticky: once set, later puts are refused, so a run of
// writes can be checked once at the end through the flag.
int nbuf_put(nbuf* b, const void* bytes, size_t n) {
  if (b->failed) return -1;
  // Written as a subtraction so that length + n + 1 below cannot wrap.
  if (n > SIZE_MAX - b->length - 1) {
    b->failed = 1;
    return -1;
  }
  // The extra byte holds a terminating zero that length does not count, which lets the data be
  // read as a C string.
  size_t need = b->length + n + 1;
  if (need > b->capacity) {
    size_t cap = b->capacity ? b->capacity : 256;
    // Capacity doubles until it fits: a first put of 600 bytes needs 601 and goes 256, 512, 1024.
    while (cap < need) {
      if (cap > SIZE_MAX / 2) {
        b->failed = 1;
        return -1;
      }
      cap *= 2;
    }
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and nbuf_free must still find it in data.
    uint8_t* p = (uint8_t*)realloc(b->data, cap);
    if (!p) {
      b->failed = 1;
      return -1;
    }
    b->data = p;
    b->capacity = cap;
  }
  if (n) memcpy(b->data + b->length, bytes, n);
  b->length += n;
  b->data[b->length] = 0;
  return 0;
}

int nbuf_puts(nbuf* b, const char* text) { return nbuf_put(b, text, text ? strlen(text) : 0); }

char* nx_strndup(const char* bytes, size_t n) {
  char* p = (char*)malloc(n + 1);
  if (!p) return nullptr;
  if (n) memcpy(p, bytes, n);
  p[n] = 0;
  return p;
}

char* nx_strdup(const char* text) { return text ? nx_strndup(text, strlen(text)) : nullptr; }

// Most significant byte first, as XDR requires. The put's result is dropped here because the
// buffer's failed flag records it.
void xe_u32(nbuf** w, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  nbuf_put(*w, b, 4);
}

void xe_u64(nbuf** w, uint64_t v) {
  xe_u32(w, uint32_t(v >> 32));
  xe_u32(w, uint32_t(v));
}

void xe_opaque_fixed(nbuf** w, const void* bytes, size_t n) {
  static const uint8_t zero[4] = {0, 0, 0, 0};
  nbuf_put(*w, bytes, n);
  // Pads to a multiple of four: 5 bytes get 3 zeros, 8 get none because of the outer % 4.
  nbuf_put(*w, zero, (4 - n % 4) % 4);
}

void xe_opaque(nbuf** w, const void* bytes, size_t n) {
  // The length word holds the unpadded count, so a reader can tell data from padding.
  xe_u32(w, uint32_t(n));
  xe_opaque_fixed(w, bytes, n);
}

void xe_string(nbuf** w, const char* text) { xe_opaque(w, text, text ? strlen(text) : 0); }

void xd_init(xdr_reader* r, const void* bytes, size_t size) {
  r->data = (const uint8_t*)bytes;
  // Null bytes become an empty reader, so the first integer read sets error instead of touching
  // memory.
  r->size = bytes ? size : 0;
  r->position = 0;
  r->error = 0;
}

int xd_ok(const xdr_reader* r) { return r->error == 0; }

uint32_t xd_u32(xdr_reader* r) {
  if (r->error) return 0;
  // position never passes size, so the subtraction cannot wrap.
  if (r->size - r->position < 4) {
    r->error = 1;
    return 0;
  }
  const uint8_t* p = r->data + r->position;
  r->position += 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t xd_u64(xdr_reader* r) {
  if (r->error) return 0;
  // Checking all eight bytes first keeps a short value from being half consumed.
  if (r->size - r->position < 8) {
    r->error = 1;
    return 0;
  }
  // The high half is read in its own statement because the operands of | have no fixed evaluation
  // order.
  uint64_t hi = xd_u32(r);
  return hi << 32 | xd_u32(r);
}

int xd_bool(xdr_reader* r) {
  if (r->error) return 0;
  size_t at = r->position;
  uint32_t v = xd_u32(r);
  if (r->error) return 0;
  if (v > 1) {
    // Any value but 0 or 1 is an error, and position returns to the offending word.
    r->position = at;
    r->error = 1;
    return 0;
  }
  return int(v);
}

const uint8_t* xd_opaque_fixed(xdr_reader* r, size_t n) {
  if (r->error) return nullptr;
  size_t pad = (4 - n % 4) % 4;
  size_t left = r->size - r->position;
  // Two comparisons avoid overflow in n + pad. With 7 bytes left, n = 6 passes the first but fails
  // the second, as its 2 bytes of padding do not fit.
  if (n > left || pad > left - n) {
    r->error = 1;
    return nullptr;
  }
  // Points into the reader's own buffer, so it must not be freed and is valid only as long as that
  // buffer.
  const uint8_t* p = r->data + r->position;
  r->position += n + pad;
  return p;
}

const uint8_t* xd_opaque(xdr_reader* r, uint32_t* out_length, uint32_t limit) {
  if (r->error) return nullptr;
  size_t at = r->position;
  uint32_t n = xd_u32(r);
  if (r->error) return nullptr;
  if (n > limit) {
    r->position = at;
    // Code 2 marks a length above the caller's limit, while 1 marks short or malformed data.
    r->error = 2;
    return nullptr;
  }
  const uint8_t* p = xd_opaque_fixed(r, n);
  if (!p) {
    r->position = at;
    return nullptr;
  }
  if (out_length) *out_length = n;
  return p;
}

char* nx_b64enc(const void* bytes, size_t n) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (n > (SIZE_MAX - 1) / 4 * 3 - 3) return nullptr;
  const uint8_t* p = (const uint8_t*)bytes;
  size_t out_len = (n + 2) / 3 * 4;
  char* out = (char*)malloc(out_len + 1);
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    // A lone byte 0x4D becomes 0x4D0000, whose first two groups are 19 and 16, giving "TQ==".
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out[o++] = abc[v >> 18 & 63];
    out[o++] = abc[v >> 12 & 63];
    out[o++] = i + 1 < n ? abc[v >> 6 & 63] : '=';
    out[o++] = i + 2 < n ? abc[v & 63] : '=';
  }
  out[o] = 0;
  return out;
}

// Appends decoded bytes to out, taking both the standard and the URL-safe alphabet. Leftover bits
// are dropped, so "TQ" and "TQ==" both give 0x4D. After a bad character, the bytes decoded before
// it stay in out.
int nx_b64dec(const char* text, nbuf* out) {
  if (!text) return 0;
  uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    unsigned c = *p;
    int v;
    if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    if (c >= 'A' && c <= 'Z') v = int(c - 'A');
    else if (c >= 'a' && c <= 'z') v = int(c - 'a') + 26;
    else if (c >= '0' && c <= '9') v = int(c - '0') + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return -1;
    acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      uint8_t byte = uint8_t(acc >> bits);
      if (nbuf_put(out, &byte, 1) != 0) return -1;
    }
  }
  return out->failed ? -1 : 0;
}

const nx_proc nx_procs[] = {
    {100000, 2, 0, "PMAPPROC_NULL"},       {100000, 2, 3, "PMAPPROC_GETPORT"},
    {100005, 3, 0, "MOUNTPROC3_NULL"},     {100005, 3, 1, "MOUNTPROC3_MNT"},
    {100005, 3, 3, "MOUNTPROC3_UMNT"},     {100005, 3, 5, "MOUNTPROC3_EXPORT"},
    {100003, 3, 0, "NFSPROC3_NULL"},       {100003, 3, 1, "NFSPROC3_GETATTR"},
    {100003, 3, 3, "NFSPROC3_LOOKUP"},     {100003, 3, 5, "NFSPROC3_READLINK"},
    {100003, 3, 6, "NFSPROC3_READ"},       {100003, 3, 16, "NFSPROC3_READDIR"},
    {100003, 3, 17, "NFSPROC3_READDIRPLUS"}, {100003, 3, 19, "NFSPROC3_FSINFO"},
};
const int nx_nprocs = int(sizeof nx_procs / sizeof nx_procs[0]);

// All three numbers must match one table row: 100003, 3, 6 is accepted, while 100003, 3, 7 is not.
int nx_proc_allowed(uint32_t program, uint32_t version, uint32_t procedure) {
  for (int i = 0; i < nx_nprocs; ++i)
    if (nx_procs[i].program == program && nx_procs[i].version == version &&
        nx_procs[i].procedure == procedure)
      return 1;
  return 0;
}
