// bcrypt_pbkdf as OpenSSH defines it, with its own Blowfish: the expensive key
// schedule over salt and key is not offered by any library we link.
#include <cstdlib>
#include <cstring>

#include "tpssh/crypto.h"
#include "tpssh/keys.h"

namespace {

#include "bf_init.inc"

// Stretches a passphrase and a salt into key bytes with a deliberately slow Blowfish hash.
// bcrypt_pbkdf digests the passphrase once, then for each 32-byte block digests salt plus block
// counter, runs bcrypt_hash on both digests and XORs the results of the rounds. bcrypt_hash
// reloads the cipher tables on entry, so the one heap-held state carries nothing between rounds.
struct Blf {
  uint32_t S[4][256];
  uint32_t P[18];
};

inline uint32_t bf_f(const Blf& c, uint32_t x) {
  return ((c.S[0][x >> 24] + c.S[1][(x >> 16) & 0xff]) ^ c.S[2][(x >> 8) & 0xff]) + c.S[3][x & 0xff];
}

void bf_encipher(const Blf& c, uint32_t* xl, uint32_t* xr) {
  uint32_t l = *xl ^ c.P[0], r = *xr;
  for (int i = 1; i <= 16; i += 2) {
    r ^= bf_f(c, l) ^ c.P[i];
    l ^= bf_f(c, r) ^ c.P[i + 1];
  }
  *xl = r ^ c.P[17];
  *xr = l;
}

// Four bytes of data as a big-endian word, cycling through the data.
uint32_t stream2word(const uint8_t* d, size_t n, size_t* pos) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    // The position belongs to the caller, so words continue where the last one ended: with n = 64
    // the 17th word starts at byte 0 again. n must not be zero.
    if (*pos >= n) *pos = 0;
    w = (w << 8) | d[(*pos)++];
  }
  return w;
}

void bf_init(Blf& c) {
  std::memcpy(c.S, BF_INIT_S, sizeof c.S);
  std::memcpy(c.P, BF_INIT_P, sizeof c.P);
}

// Key schedule; with data (the salt) mixed in when given.
void bf_expand(Blf& c, const uint8_t* data, size_t dlen, const uint8_t* key, size_t klen) {
  size_t j = 0;
  for (int i = 0; i < 18; ++i) c.P[i] ^= stream2word(key, klen, &j);
  uint32_t l = 0, r = 0;
  // The position restarts once for the data and then runs on through P and S without another
  // reset.
  j = 0;
  for (int i = 0; i < 18; i += 2) {
    if (data) {
      l ^= stream2word(data, dlen, &j);
      r ^= stream2word(data, dlen, &j);
    }
    bf_encipher(c, &l, &r);
    c.P[i] = l;
    c.P[i + 1] = r;
  }
  for (int s = 0; s < 4; ++s)
    for (int k = 0; k < 256; k += 2) {
      if (data) {
        l ^= stream2word(data, dlen, &j);
        r ^= stream2word(data, dlen, &j);
      }
      bf_encipher(c, &l, &r);
      c.S[s][k] = l;
      c.S[s][k + 1] = r;
    }
}

void bcrypt_hash(Blf& st, const uint8_t pass[64], const uint8_t salt[64], uint8_t out[32]) {
  static const uint8_t magic[33] = "OxychromaticBlowfishSwatDynamite";
  uint32_t cdata[8];
  bf_init(st);
  bf_expand(st, salt, 64, pass, 64);
  // Salt and passphrase take turns as the key, salt first; another order or count would derive
  // different keys.
  for (int i = 0; i < 64; ++i) {
    bf_expand(st, nullptr, 0, salt, 64);
    bf_expand(st, nullptr, 0, pass, 64);
  }
  size_t j = 0;
  for (auto& w : cdata) w = stream2word(magic, 32, &j);
  for (int i = 0; i < 64; ++i)
    for (int b = 0; b < 8; b += 2) bf_encipher(st, &cdata[b], &cdata[b + 1]);
  // Words were read high byte first but go out low byte first: 0x11223344 is written as 44 33 22
  // 11.
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = uint8_t(cdata[i] >> 24);
    out[4 * i + 2] = uint8_t(cdata[i] >> 16);
    out[4 * i + 1] = uint8_t(cdata[i] >> 8);
    out[4 * i + 0] = uint8_t(cdata[i]);
  }
  tp_wipe(cdata, sizeof cdata);
}

}  // namespace

extern "C" int bcrypt_pbkdf(const char* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* key,
                            size_t keylen, unsigned int rounds) {
  if (rounds < 1 || !pass || !salt || !key || passlen == 0 || saltlen == 0 || keylen == 0 || keylen > 1024 ||
      saltlen > (1u << 20))
    return -1;
  auto* countsalt = static_cast<uint8_t*>(std::calloc(1, saltlen + 4));
  auto* st = static_cast<Blf*>(std::malloc(sizeof(Blf)));
  if (!countsalt || !st) {
    std::free(countsalt);
    std::free(st);
    return -1;
  }
  uint8_t sha2pass[64], sha2salt[64], out[32], tmp[32];
  // stride is the number of 32-byte blocks needed and amt the bytes taken from each. For 48 bytes
  // they are 2 and 24: block 1 fills offsets 0, 2 to 46 and block 2 fills 1, 3 to 47.
  const size_t stride = (keylen + 31) / 32;
  size_t amt = (keylen + stride - 1) / stride;
  const size_t origlen = keylen;
  std::memcpy(countsalt, salt, saltlen);
  tp_sha512(pass, passlen, sha2pass);
  for (uint32_t count = 1; keylen > 0; ++count) {
    countsalt[saltlen + 0] = uint8_t(count >> 24);
    countsalt[saltlen + 1] = uint8_t(count >> 16);
    countsalt[saltlen + 2] = uint8_t(count >> 8);
    countsalt[saltlen + 3] = uint8_t(count);
    tp_sha512(countsalt, saltlen + 4, sha2salt);
    bcrypt_hash(*st, sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, 32);
    for (unsigned r = 1; r < rounds; ++r) {
      // Later rounds use the digest of the previous result as salt, so they can't be run in
      // parallel.
      tp_sha512(tmp, 32, sha2salt);
      bcrypt_hash(*st, sha2pass, sha2salt, tmp);
      for (int j = 0; j < 32; ++j) out[j] ^= tmp[j];
    }
    // Spread the block over the key with the stride (the scheme's deviation from PBKDF2).
    if (amt > keylen) amt = keylen;
    size_t i;
    for (i = 0; i < amt; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= origlen) break;
      key[dest] = out[i];
    }
    // i is the number of bytes really stored, so the loop ends when the key is full.
    keylen -= i;
  }
  tp_wipe(st, sizeof(Blf));
  std::free(st);
  tp_wipe(countsalt, saltlen + 4);
  std::free(countsalt);
  tp_wipe(sha2pass, sizeof sha2pass);
  tp_wipe(sha2salt, sizeof sha2salt);
  tp_wipe(out, sizeof out);
  tp_wipe(tmp, sizeof tmp);
  return 0;
}
