/* Hashes, MAC, AES (CTR, GCM), big numbers, RSA PKCS#1 v1.5, the curve and stream
 * primitives and random bytes of the SSH client. OpenSSL libcrypto and libsodium do
 * the work (random bytes come from getrandom); these records only hold their contexts.
 *
 * Contexts that own a library object are released by their final call (hashes) or
 * by their _free call (MAC, AES, CTR, GCM); freeing a zeroed record is safe. */
#ifndef TPSSH_CRYPTO_H
#define TPSSH_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tp_sha256_ctx {
  void* md; /* EVP_MD_CTX */
} tp_sha256_ctx;

typedef struct tp_hash_ctx {
  uint32_t sel; /* 0 SHA-256, otherwise SHA-512 */
  void* md;
} tp_hash_ctx;

typedef struct tp_hmac256_ctx {
  void* mac; /* EVP_MAC_CTX, keyed once */
} tp_hmac256_ctx;

typedef struct tp_aes_ctx {
  void* evp; /* ECB encryption */
  uint32_t rounds;
} tp_aes_ctx;

typedef struct tp_aesctr_ctx {
  void* evp; /* CTR, keeps the counter and the unused key stream */
} tp_aesctr_ctx;

typedef struct tp_gcm_ctx {
  void* evp;
  uint8_t iv[12]; /* bytes 4..11: the invocation counter */
} tp_gcm_ctx;

#define TP_BN_LIMBS 260
#define TP_BN_MAX_BYTES (TP_BN_LIMBS * 4)
typedef struct tp_bn {
  uint32_t v[TP_BN_LIMBS]; /* least significant first; beyond n all zero */
  uint32_t n;
} tp_bn;

void tp_sha256_init(tp_sha256_ctx* c);
void tp_sha256_update(tp_sha256_ctx* c, const void* p, size_t n);
void tp_sha256_final(tp_sha256_ctx* c, uint8_t out[32]);
void tp_sha256(const void* p, size_t n, uint8_t out[32]);
void tp_sha512(const void* p, size_t n, uint8_t out[64]);

void tp_hash_init(tp_hash_ctx* c, int sel);
void tp_hash_update(tp_hash_ctx* c, const void* p, size_t n);
void tp_hash_final(tp_hash_ctx* c, uint8_t* out);
size_t tp_hash_len(int sel);

void tp_hmac256_init(tp_hmac256_ctx* c, const void* key, size_t klen);
void tp_hmac256_update(tp_hmac256_ctx* c, const void* p, size_t n);
/* Writes the MAC and releases the context. */
void tp_hmac256_final(tp_hmac256_ctx* c, uint8_t out[32]);
/* Kept-context use (one key, many messages): restart, update, final_keep; then free. */
void tp_hmac256_restart(tp_hmac256_ctx* c);
void tp_hmac256_final_keep(tp_hmac256_ctx* c, uint8_t out[32]);
void tp_hmac256_free(tp_hmac256_ctx* c);

void tp_wipe(void* p, size_t n);
int tp_ct_eq(const void* a, const void* b, size_t n);

void tp_aes_setkey(tp_aes_ctx* c, const uint8_t* key, int bits);
void tp_aes_encrypt(const tp_aes_ctx* c, const uint8_t in[16], uint8_t out[16]);
void tp_aes_free(tp_aes_ctx* c);

void tp_aesctr_init(tp_aesctr_ctx* c, const uint8_t* key, int bits, const uint8_t ctr[16]);
void tp_aesctr_xor(tp_aesctr_ctx* c, uint8_t* buf, size_t n);
void tp_aesctr_free(tp_aesctr_ctx* c);

void tp_gcm_init(tp_gcm_ctx* c, const uint8_t* key, int bits, const uint8_t iv[12]);
void tp_gcm_seal(tp_gcm_ctx* c, const uint8_t* aad, size_t alen, uint8_t* buf, size_t n,
                 uint8_t tag[16]);
int tp_gcm_open(tp_gcm_ctx* c, const uint8_t* aad, size_t alen, uint8_t* buf, size_t n,
                const uint8_t tag[16]);
void tp_gcm_free(tp_gcm_ctx* c);

int tp_bn_from_bytes(tp_bn* a, const uint8_t* p, size_t n);
void tp_bn_to_bytes(const tp_bn* a, uint8_t* out, size_t n);
size_t tp_bn_bits(const tp_bn* a);
size_t tp_bn_bytes(const tp_bn* a);
int tp_bn_cmp(const tp_bn* a, const tp_bn* b);
int tp_bn_is_zero(const tp_bn* a);
void tp_bn_set_u32(tp_bn* a, uint32_t v);
void tp_bn_sub_u32(tp_bn* a, uint32_t v);
/* r = b^e mod m in constant time in e; -1 for a zero or even m or b >= m. */
int tp_bn_modexp(tp_bn* r, const tp_bn* b, const tp_bn* e, const tp_bn* m);

int tp_rsa_verify(const uint8_t* n, size_t nlen, const uint8_t* e, size_t elen, int hash_bits,
                  const uint8_t* msg, size_t mlen, const uint8_t* sig, size_t slen);
/* The signature length (the modulus length) or -1. e lets the library blind. */
int tp_rsa_sign(const uint8_t* n, size_t nlen, const uint8_t* e, size_t elen, const uint8_t* d,
                size_t dlen, int hash_bits, const uint8_t* msg, size_t mlen, uint8_t* out);

int tp_random(void* buf, size_t n);

/* X25519 and Ed25519 (libsodium); ChaCha20 and Poly1305 */
int tp_x25519(uint8_t shared[32], const uint8_t priv[32], const uint8_t pub[32]); /* -1: zero */
void tp_x25519_public_key(uint8_t pub[32], const uint8_t priv[32]);
void tp_ed25519_key_pair(uint8_t sk[64], uint8_t pk[32], const uint8_t seed[32]);
void tp_ed25519_sign(uint8_t sig[64], const uint8_t sk[64], const uint8_t* msg, size_t n);
int tp_ed25519_check(const uint8_t sig[64], const uint8_t pk[32], const uint8_t* msg, size_t n);
/* XORs the ChaCha20 stream (64-bit nonce, 64-bit block counter) into out. */
void tp_chacha20_djb(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[32],
                     const uint8_t nonce[8], uint64_t ctr);
void tp_poly1305(uint8_t tag[16], const uint8_t* msg, size_t n, const uint8_t key[32]);

#ifdef __cplusplus
}
#endif
#endif
