/*
 * Computes four kinds of hash over buffers or files: a stable hash of text, a digest of four
 * sampled blocks, a 64-bit sum of both ends, and MD5. Apart from the stable hash, which goes to
 * the caller's variable, results are left as text in one static buffer, and error messages in
 * another. Each hashing entry point clears the message first but not the old result, so check the
 * return code before reading it. The buffers are shared, so calls must not overlap, and a result
 * must be copied before the next call.
 */
#include "tpmhash.h"

#include <cstdio>
#include <cstring>

#include "tp_stable_hash.hpp"
#include "tpm_md5.h"

namespace {

char g_result[256];
char g_error[128];

constexpr uint64_t kShooterBlock = 4096;
constexpr uint64_t kShooterMin = 8192;
constexpr uint64_t kOsdbChunk = 65536;

// Passes the code through, so a caller can record the message and return in one statement.
int32_t fail(int32_t code, const char* text) {
  std::snprintf(g_error, sizeof g_error, "%s", text);
  return code;
}

void begin() { g_error[0] = 0; }

// Needs room for 2n + 1 characters at out, counting the closing zero.
void hex(const uint8_t* d, size_t n, bool upper, char* out) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[2 * n] = 0;
}

int32_t stable(const char* text, int32_t* out) {
  if (!text || !out) return fail(TPMHASH_ENULL, "null argument");
  if (!tp_stable_hash::strict_utf8(text, out)) return fail(TPMHASH_EUTF8, "invalid UTF-8");
  return TPMHASH_OK;
}

// Small contents: the decimal stable hash of the fallback text, or code 2.
int32_t shooter_small(const char* fallback) {
  // The contents play no part here, so small files with the same fallback text get the same
  // result.
  if (!fallback) return fail(TPMHASH_ETOOSMALL, "file too small for shooter hash and no fallback name");
  int32_t h = 0;
  int32_t rc = stable(fallback, &h);
  if (rc) return rc;
  std::snprintf(g_result, sizeof g_result, "%d", int(h));
  return TPMHASH_OK;
}

// The length must be above 8192, or the last subtraction would wrap. For 9000 the offsets are
// 4096, 6000, 3000 and 808, which are not in ascending order.
void shooter_offsets(uint64_t len, uint64_t off[4]) {
  off[0] = 4096;
  off[1] = (len / 3) * 2;
  off[2] = len / 3;
  off[3] = len - 8192;
}

// Joins the four block digests; a block that is not all there stays zero.
void shooter_join(const uint8_t blocks[4][kShooterBlock]) {
  char* w = g_result;
  for (int i = 0; i < 4; ++i) {
    uint8_t d[16];
    tpm_md5(blocks[i], kShooterBlock, d);
    // The separator overwrites the zero that hex wrote after the previous digest. The whole text
    // takes 4 * 32 + 3 = 131 characters.
    if (i) *w++ = ';';
    hex(d, 16, false, w);
    w += 32;
  }
}

// Adds N bytes as little-endian 64-bit words, the last one zero-padded.
uint64_t word_sum(const uint8_t* p, size_t n) {
  // The sum wraps modulo 2^64. Nine bytes make two words, the second holding only the last byte.
  uint64_t s = 0;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = 0;
    size_t k = n - i < 8 ? n - i : 8;
    for (size_t j = 0; j < k; ++j) w |= uint64_t(p[i + j]) << (8 * j);
    s += w;
  }
  return s;
}

void osdb_result(uint64_t s) { std::snprintf(g_result, sizeof g_result, "%016llx", (unsigned long long)s); }

// Closes the handle on every way out of a function, including the early error returns.
struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Opens the file and takes its size; 0 or an I/O failure code.
int32_t open_sized(const char* path, File& file, uint64_t& size) {
  if (!path) return fail(TPMHASH_ENULL, "null path");
  file.f = std::fopen(path, "rb");
  if (!file.f) return fail(TPMHASH_EIO, "cannot open file");
  if (fseeko(file.f, 0, SEEK_END) != 0) return fail(TPMHASH_EIO, "seek failed");
  off_t end = ftello(file.f);
  if (end < 0) return fail(TPMHASH_EIO, "ftell failed");
  // The rewind matters because callers may read from the start without seeking again.
  if (fseeko(file.f, 0, SEEK_SET) != 0) return fail(TPMHASH_EIO, "seek failed");
  size = uint64_t(end);
  return TPMHASH_OK;
}

// A count below want means end of file or a read error; the caller cannot tell which from the
// count.
size_t read_full(FILE* f, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    size_t n = std::fread(buf + got, 1, want - got, f);
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

extern "C" const char* tpmhash_result(void) { return g_result; }
extern "C" const char* tpmhash_last_error(void) { return g_error; }

extern "C" int32_t tpmhash_stable_utf8(const char* text, int32_t* out) {
  begin();
  return stable(text, out);
}

extern "C" int32_t tpmhash_shooter_buffer(const void* data, uint64_t len, const char* fallback) {
  begin();
  if (!data && len) return fail(TPMHASH_ENULL, "null data with nonzero len");
  if (len <= kShooterMin) return shooter_small(fallback);
  static uint8_t blocks[4][kShooterBlock];
  uint64_t off[4];
  shooter_offsets(len, off);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < 4; ++i) {
    // Testing the offset first keeps the unsigned subtraction from wrapping. At length 9000 the
    // block at 6000 has only 3000 bytes left, so it is zeroed, while the other three are copied.
    if (off[i] < len && len - off[i] >= kShooterBlock)
      std::memcpy(blocks[i], p + off[i], kShooterBlock);
    else
      std::memset(blocks[i], 0, kShooterBlock);
  }
  shooter_join(blocks);
  return TPMHASH_OK;
}

extern "C" int32_t tpmhash_shooter_file(const char* path, const char* fallback) {
  begin();
  File file;
  uint64_t size = 0;
  int32_t rc = open_sized(path, file, size);
  if (rc) return rc;
  if (size <= kShooterMin) return shooter_small(fallback);
  static uint8_t blocks[4][kShooterBlock];
  uint64_t off[4];
  shooter_offsets(size, off);
  for (int i = 0; i < 4; ++i) {
    std::memset(blocks[i], 0, kShooterBlock);
    if (fseeko(file.f, off_t(off[i]), SEEK_SET) != 0) return fail(TPMHASH_EIO, "seek failed");
    if (!(off[i] < size && size - off[i] >= kShooterBlock)) continue;
    // A short read clears the whole block, so no partly read data enters the digest; a failed seek
    // ends the call instead.
    if (read_full(file.f, blocks[i], kShooterBlock) != kShooterBlock) std::memset(blocks[i], 0, kShooterBlock);
  }
  shooter_join(blocks);
  return TPMHASH_OK;
}

extern "C" int32_t tpmhash_opensubtitles_buffer(const void* data, uint64_t len) {
  begin();
  if (!data && len) return fail(TPMHASH_ENULL, "null data with nonzero len");
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t n = len < kOsdbChunk ? len : kOsdbChunk;
  // Up to 65536 bytes the tail starts at 0, so the same bytes are added twice. At 70000 it starts
  // at 4464 and the two ranges overlap.
  uint64_t tail = len > kOsdbChunk ? len - kOsdbChunk : 0;
  uint64_t s = len;
  if (n) s += word_sum(p, n) + word_sum(p + tail, n);
  osdb_result(s);
  return TPMHASH_OK;
}

extern "C" int32_t tpmhash_opensubtitles_file(const char* path) {
  begin();
  File file;
  uint64_t size = 0;
  int32_t rc = open_sized(path, file, size);
  if (rc) return rc;
  static uint8_t buf[kOsdbChunk];
  uint64_t s = size;
  // The read is an argument of word_sum, so buf is filled before the summing starts.
  s += word_sum(buf, read_full(file.f, buf, kOsdbChunk));
  uint64_t tail = size > kOsdbChunk ? size - kOsdbChunk : 0;
  if (fseeko(file.f, off_t(tail), SEEK_SET) != 0) return fail(TPMHASH_EIO, "seek failed");
  // The size taken at opening limits this read, and it never exceeds the buffer.
  uint64_t want = size - tail < kOsdbChunk ? size - tail : kOsdbChunk;
  s += word_sum(buf, read_full(file.f, buf, size_t(want)));
  osdb_result(s);
  return TPMHASH_OK;
}

extern "C" int32_t tpmhash_md5_buffer(const void* data, uint64_t len) {
  begin();
  if (!data && len) return fail(TPMHASH_ENULL, "null data with nonzero len");
  uint8_t d[16];
  tpm_md5(data, size_t(len), d);
  // MD5 text is upper case, unlike the lower-case block digests.
  hex(d, 16, true, g_result);
  return TPMHASH_OK;
}

extern "C" int32_t tpmhash_md5_file(const char* path) {
  begin();
  if (!path) return fail(TPMHASH_ENULL, "null path");
  File file;
  file.f = std::fopen(path, "rb");
  if (!file.f) return fail(TPMHASH_EIO, "cannot open file");
  static uint8_t buf[kOsdbChunk];
  tpm_md5_ctx c;
  tpm_md5_init(&c);
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file.f);
    if (n) tpm_md5_update(&c, buf, n);
    // A short read is either the end or an error, and ferror tells them apart. A file of exactly
    // 65536 bytes needs a second read, which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(file.f)) return fail(TPMHASH_EIO, "read error");
      break;
    }
  }
  uint8_t d[16];
  tpm_md5_final(&c, d);
  hex(d, 16, true, g_result);
  return TPMHASH_OK;
}
