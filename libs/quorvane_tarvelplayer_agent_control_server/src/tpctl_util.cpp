// Buffers, strings, encoders, clock, random bytes, the test PNG and last errors.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tpctl_internal.h"

// Provides shared low-level helpers: a growing byte buffer, string copies and comparisons, hex and
// base64 encoders, a clock, random bytes, a PNG builder and error storage. The buffer keeps one
// byte beyond its length for a terminating zero, so its contents can also be read as a C string.
// It must be initialised before the first append, and freeing it returns it to that empty state.
// The PNG builder writes its chunks through this buffer and hands the memory to its caller. Errors
// go to the server under its lock, or to thread-local storage when there is no server.
void tpctl_buf_init(tpctl_buf* b) {
  b->data = nullptr;
  b->length = 0;
  b->capacity = 0;
}

void tpctl_buf_free(tpctl_buf* b) {
  std::free(b->data);
  tpctl_buf_init(b);
}

// Makes room for extra more bytes plus the terminator, doubling from 256: length 250 with extra 10
// needs 261, so capacity becomes 512. The first test keeps that sum from wrapping.
int tpctl_buf_reserve(tpctl_buf* b, size_t extra) {
  if (extra > SIZE_MAX - b->length - 1) return -1;
  size_t need = b->length + extra + 1;
  if (need <= b->capacity) return 0;
  size_t cap = b->capacity ? b->capacity : 256;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) return -1;
    cap *= 2;
  }
  // On failure realloc leaves the old block alone, so b still owns its data and must still be
  // freed.
  char* p = static_cast<char*>(std::realloc(b->data, cap));
  if (!p) return -1;
  b->data = p;
  b->capacity = cap;
  return 0;
}

// The source must not lie inside b's own data, since growing can move that block. With n of 0 a
// null source is accepted, and the buffer still ends up allocated and terminated.
int tpctl_buf_append(tpctl_buf* b, const void* bytes, size_t n) {
  if (tpctl_buf_reserve(b, n) != 0) return -1;
  if (n) std::memcpy(b->data + b->length, bytes, n);
  b->length += n;
  b->data[b->length] = 0;
  return 0;
}

int tpctl_buf_append_str(tpctl_buf* b, const char* s) {
  if (!s) return 0;
  return tpctl_buf_append(b, s, std::strlen(s));
}

int tpctl_buf_appendf(tpctl_buf* b, const char* fmt, ...) {
  char stack[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(stack, sizeof stack, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof stack) return tpctl_buf_append(b, stack, static_cast<size_t>(n));
  // n excludes the terminator, so 511 characters fit the stack buffer and 512 come here. The first
  // pass used up ap, which is why it is started again.
  char* heap = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!heap) return -1;
  va_start(ap, fmt);
  int m = std::vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  int rc = m == n ? tpctl_buf_append(b, heap, static_cast<size_t>(n)) : -1;
  std::free(heap);
  return rc;
}

char* tpctl_strdup(const char* s) {
  if (!s) return nullptr;
  return tpctl_strndup(s, std::strlen(s));
}

// Reads at most max bytes, so s needs no terminator within them. The caller frees the copy.
char* tpctl_strndup(const char* s, size_t max) {
  if (!s) return nullptr;
  size_t n = strnlen(s, max);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) return nullptr;
  std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

static int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Folds ASCII letters only, whatever the locale. A null sorts before a string, and two nulls are
// equal.
int tpctl_strcasecmp(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    int ca = lower(static_cast<unsigned char>(*a)), cb = lower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int tpctl_strncasecmp(const char* a, const char* b, size_t n) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (size_t i = 0; i < n; ++i) {
    int ca = lower(static_cast<unsigned char>(a[i])), cb = lower(static_cast<unsigned char>(b[i]));
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

bool tpctl_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Gathers differences in acc over the longer length instead of returning at the first mismatch, so
// the number of rounds does not depend on where the strings differ. Unequal lengths start acc at
// 1. Two nulls give 0 here, unlike in tpctl_strcasecmp.
int tpctl_ct_equal(const char* a, const char* b) {
  if (!a || !b) return 0;
  size_t la = std::strlen(a), lb = std::strlen(b);
  size_t n = la > lb ? la : lb;
  volatile unsigned char acc = la != lb;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < la ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    acc = acc | (x ^ y);
  }
  return acc == 0;
}

int tpctl_is_loopback_host(const char* host) {
  if (!host || !*host) return 1;
  return std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "::1") == 0 ||
         tpctl_strcasecmp(host, "localhost") == 0;
}

// The clock function and its argument are copied as a pair under auth_mu and called after the lock
// is released. A caller must not already hold auth_mu, as std::mutex is not recursive.
int64_t tpctl_now_ms(tpctl_server* s) {
  if (s) {
    int64_t (*fn)(void*);
    void* user;
    {
      std::lock_guard<std::mutex> g(s->auth_mu);
      fn = s->clock_fn;
      user = s->clock_user;
    }
    if (fn) return fn(user);
  }
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return int64_t(std::time(nullptr)) * 1000;
}

int tpctl_random_bytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until n reaches 0. After a -1 the buffer may be partly filled.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// out must hold 2 * n + 1 characters.
void tpctl_hex_encode(const uint8_t* bytes, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

char* tpctl_base64_encode(const uint8_t* bytes, size_t n, size_t* len_out) {
  static const char al[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!bytes && n) return nullptr;
  if (n > (SIZE_MAX - 1) / 4 * 3 - 3) return nullptr;
  // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // The bound above keeps this and the terminator from overflowing.
  size_t len = (n + 2) / 3 * 4;
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (!out) return nullptr;
  size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out[o++] = al[v >> 18];
    out[o++] = al[(v >> 12) & 63];
    out[o++] = al[(v >> 6) & 63];
    out[o++] = al[v & 63];
  }
  // One byte left over fills two characters and two pads: 'M' (0x4D) gives indexes 19 and 16,
  // hence "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out[o++] = al[v >> 18];
    out[o++] = al[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out[o++] = al[v >> 18];
    out[o++] = al[(v >> 12) & 63];
    out[o++] = al[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = 0;
  if (len_out) *len_out = o;
  return out;
}

// Inverting on entry and exit lets calls be chained: passing one result as the next crc gives the
// checksum of the joined data.
static uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The checksum covers the type and the data but not the length field. A failure can leave part of
// a chunk in b, so the caller should discard the buffer.
int png_append_chunk(tpctl_buf* b, const char type[4], const uint8_t* data, size_t n) {
  if (n > 0x7fffffffu) return -1;
  uint8_t len[4], crc[4];
  put_be32(len, uint32_t(n));
  uint32_t c = crc32_update(0, reinterpret_cast<const uint8_t*>(type), 4);
  c = crc32_update(c, data, n);
  put_be32(crc, c);
  if (tpctl_buf_append(b, len, 4) || tpctl_buf_append(b, type, 4) || (n && tpctl_buf_append(b, data, n)) ||
      tpctl_buf_append(b, crc, 4))
    return -1;
  return 0;
}

// The pixels are not uniform: red varies by column and green by row, while blue and alpha stay
// fixed. With r = 255 the columns hold 255, 239, 223 and 207.
uint8_t* tpctl_make_solid_png_4x4(uint8_t r, uint8_t g, uint8_t bl, uint8_t a, size_t* len_out) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  uint8_t ihdr[13] = {0};
  put_be32(ihdr, 4);
  put_be32(ihdr + 4, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  // Four rows of 17 bytes: a filter byte of 0, then four RGBA pixels.
  uint8_t raw[68];
  for (int y = 0; y < 4; ++y) {
    uint8_t* row = raw + y * 17;
    row[0] = 0;
    for (int x = 0; x < 4; ++x) {
      row[1 + 4 * x] = uint8_t(r ^ (16 * x));
      row[2 + 4 * x] = uint8_t(g ^ (16 * y));
      row[3 + 4 * x] = bl;
      row[4 + 4 * x] = a;
    }
  }
  // Adler-32 of the raw rows, which the zlib stream must end with.
  uint32_t s1 = 1, s2 = 0;
  for (uint8_t v : raw) {
    s1 = (s1 + v) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  // The pixels are stored uncompressed: 2 bytes of zlib header, 5 of stored-block header, 68 of
  // rows and 4 of checksum make 79. Bytes 3 to 6 hold the length 68 and its complement, low byte
  // first, so a change to the image size must update them too.
  uint8_t idat[79];
  idat[0] = 0x78;
  idat[1] = 0x01;
  idat[2] = 0x01;
  idat[3] = 68;
  idat[4] = 0;
  idat[5] = 0xBB;
  idat[6] = 0xFF;
  std::memcpy(idat + 7, raw, 68);
  put_be32(idat + 75, (s2 << 16) | s1);
  tpctl_buf b;
  tpctl_buf_init(&b);
  if (tpctl_buf_append(&b, sig, 8) || png_append_chunk(&b, "IHDR", ihdr, 13) ||
      png_append_chunk(&b, "IDAT", idat, 79) || png_append_chunk(&b, "IEND", nullptr, 0)) {
    tpctl_buf_free(&b);
    return nullptr;
  }
  if (len_out) *len_out = b.length;
  // The buffer is not freed here: its memory passes to the caller, who releases it with free.
  return reinterpret_cast<uint8_t*>(b.data);
}

namespace {
// The last error of failures without a server is kept per thread.
thread_local int g_err_code = 0;
thread_local char g_err_msg[512] = {0};
}  // namespace

// dst must have room for 512 bytes; longer messages are cut to 511 characters.
static void vset(char* dst, const char* fmt, va_list ap) {
  if (!fmt) {
    dst[0] = 0;
    return;
  }
  if (std::vsnprintf(dst, 512, fmt, ap) < 0) dst[0] = 0;
}

// Formatting into a local array first keeps err_mu held only for the copy, and lets an argument
// point at the previous message.
void tpctl_set_err(tpctl_server* s, int code, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vset(msg, fmt, ap);
  va_end(ap);
  if (!s) {
    g_err_code = code;
    std::memcpy(g_err_msg, msg, sizeof msg);
    return;
  }
  std::lock_guard<std::mutex> g(s->err_mu);
  s->err_code = code;
  std::memcpy(s->err_msg, msg, sizeof msg);
}

void tpctl_set_global_err(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vset(g_err_msg, fmt, ap);
  va_end(ap);
  g_err_code = code;
}

// The pointer refers to the calling thread's own buffer, and the next error stored there
// overwrites the text.
const char* tpctl_get_global_err() { return g_err_msg; }
int tpctl_get_global_err_code() { return g_err_code; }

// cap must be at least 1, since cap - 1 would wrap at 0. Longer text is cut: cap 8 keeps 7
// characters. A null src gives an empty field.
void tpctl_copy_field(char* dst, size_t cap, const char* src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}
