/*
 * Computes MD5 digests, either in one call or in steps: init, then updates with pieces of any
 * size, then final. The context carries the four state words, the byte count and a partly filled
 * block between calls. Final sends its padding through update and so alters the state; run init
 * again before reusing a context.
 */
#include "tpm_md5.h"

#include <cstring>

namespace {

constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr unsigned S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The shift n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the
// counts in S run from 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t st[4], const uint8_t* p) {
  uint32_t m[16];
  // Words are assembled byte by byte as little-endian, so neither host byte order nor alignment of
  // p matters.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The mask keeps the word index in 0 to 15: for i = 16, 81 & 15 gives 1.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + K[i] + m[g], S[i]);
    a = t;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

extern "C" void tpm_md5_init(tpm_md5_ctx* c) {
  c->state[0] = 0x67452301;
  c->state[1] = 0xefcdab89;
  c->state[2] = 0x98badcfe;
  c->state[3] = 0x10325476;
  c->count = 0;
  c->fill = 0;
  std::memset(c->block, 0, sizeof c->block);
}

extern "C" void tpm_md5_update(tpm_md5_ctx* c, const void* data, size_t len) {
  if (!len) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  c->count += len;
  // A partial block is topped up first. With fill 60 and 10 new bytes, 4 complete the block and 6
  // are kept for later.
  if (c->fill) {
    size_t take = 64 - c->fill;
    if (take > len) take = len;
    std::memcpy(c->block + c->fill, p, take);
    c->fill += uint32_t(take);
    p += take;
    len -= take;
    if (c->fill < 64) return;
    compress(c->state, c->block);
    c->fill = 0;
  }
  for (; len >= 64; p += 64, len -= 64) compress(c->state, p);
  if (len) {
    std::memcpy(c->block, p, len);
    c->fill = uint32_t(len);
  }
}

extern "C" void tpm_md5_final(tpm_md5_ctx* c, uint8_t out[16]) {
  uint64_t bits = c->count * 8;
  uint8_t pad[72] = {0x80};
  // Padding leaves the fill at 56, with room for the 8 length bytes. Fill 55 needs 1 byte, while
  // fill 56 needs 64.
  size_t padlen = (c->fill < 56) ? 56 - c->fill : 120 - c->fill;
  uint8_t lenle[8];
  for (int i = 0; i < 8; ++i) lenle[i] = uint8_t(bits >> (8 * i));
  // Update also counts the padding, so the message's own byte count is put back afterwards.
  uint64_t keep = c->count;
  tpm_md5_update(c, pad, padlen);
  tpm_md5_update(c, lenle, 8);
  c->count = keep;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(c->state[i] >> (8 * j));
}

extern "C" void tpm_md5(const void* data, size_t len, uint8_t out[16]) {
  tpm_md5_ctx c;
  tpm_md5_init(&c);
  tpm_md5_update(&c, data, len);
  tpm_md5_final(&c, out);
}
