/* Hashes, MACs, key derivation and ciphers of SMB 2 and 3 over OpenSSL 3 libcrypto,
   fetched from a library-private OSSL_LIB_CTX (the host's default context is never
   used). Streaming contexts own an OpenSSL context from init until final. */
#ifndef TP3C_CRYPTO_H
#define TP3C_CRYPTO_H

#include "tp3c_names.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tp3c_sha256_ctx { void *md; } tp3c_sha256_ctx;
typedef struct tp3c_hmac256_ctx { void *mac; } tp3c_hmac256_ctx;
typedef struct tp3c_hmacmd5_ctx { void *mac; } tp3c_hmacmd5_ctx;
/* RC4 keeps its key and the stream position; each call resumes the keystream. */
typedef struct tp3c_rc4_state {
  unsigned char key[256];
  uint32_t key_len;
  uint64_t pos;
} tp3c_rc4_state;

void tp3c_sha256_init(tp3c_sha256_ctx *ctx);
void tp3c_sha256_update(tp3c_sha256_ctx *ctx, const void *data, size_t n);
void tp3c_sha256_final(tp3c_sha256_ctx *ctx, unsigned char out[32]);
void tp3c_sha256(const void *data, size_t n, unsigned char out[32]);
void tp3c_md5(const void *data, size_t n, unsigned char out[16]);
void tp3c_md4(const void *data, size_t n, unsigned char out[16]);

void tp3c_hmac256_init(tp3c_hmac256_ctx *ctx, const void *key, size_t key_len);
void tp3c_hmac256_update(tp3c_hmac256_ctx *ctx, const void *data, size_t n);
void tp3c_hmac256_final(tp3c_hmac256_ctx *ctx, unsigned char out[32]);
void tp3c_hmac256(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[32]);
void tp3c_hmacmd5_init(tp3c_hmacmd5_ctx *ctx, const void *key, size_t key_len);
void tp3c_hmacmd5_update(tp3c_hmacmd5_ctx *ctx, const void *data, size_t n);
void tp3c_hmacmd5_final(tp3c_hmacmd5_ctx *ctx, unsigned char out[16]);
void tp3c_hmacmd5(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[16]);

void tp3c_rc4_init(tp3c_rc4_state *state, const void *key, size_t key_len);
void tp3c_rc4(tp3c_rc4_state *state, void *buf, size_t n);

void tp3c_kdf_ctr_hmacsha256(const void *key, size_t key_len, const char *label_text,
                             const void *context, size_t context_len, unsigned char *out,
                             size_t out_len);

int tp3c_ct_equal(const void *a, const void *b, size_t n);
void tp3c_wipe(void *buf, size_t n);
/* Fills buf from getrandom; 0, or -1 when the system source failed. */
int tp3c_random(void *buf, size_t n);
int tp3c_selftest_run(void);

#ifndef TPSMBC_SMB2_ONLY
typedef struct tp3c_sha512_ctx { void *md; } tp3c_sha512_ctx;
typedef struct tp3c_hmac512_ctx { void *mac; } tp3c_hmac512_ctx;
typedef struct tp3ck_aes128 { unsigned char key[16]; } tp3ck_aes128;
typedef struct tp3ck_cmac_ctx { void *mac; } tp3ck_cmac_ctx;
typedef struct tp3ck_gcm_ctx { unsigned char key[16]; } tp3ck_gcm_ctx;
typedef struct tp3ck_ccm_ctx { unsigned char key[16]; } tp3ck_ccm_ctx;

void tp3c_sha512_init(tp3c_sha512_ctx *ctx);
void tp3c_sha512_update(tp3c_sha512_ctx *ctx, const void *data, size_t n);
void tp3c_sha512_final(tp3c_sha512_ctx *ctx, unsigned char out[64]);
void tp3c_sha512(const void *data, size_t n, unsigned char out[64]);
void tp3c_hmac512_init(tp3c_hmac512_ctx *ctx, const void *key, size_t key_len);
void tp3c_hmac512_update(tp3c_hmac512_ctx *ctx, const void *data, size_t n);
void tp3c_hmac512_final(tp3c_hmac512_ctx *ctx, unsigned char out[64]);
void tp3c_hmac512(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[64]);

void tp3ck_cmac_init(tp3ck_cmac_ctx *ctx, const unsigned char key[16]);
void tp3ck_cmac_update(tp3ck_cmac_ctx *ctx, const void *data, size_t n);
void tp3ck_cmac_final(tp3ck_cmac_ctx *ctx, unsigned char out[16]);
void tp3ck_cmac(const unsigned char key[16], const void *data, size_t n, unsigned char out[16]);

void tp3c_kdf_ctr_hmacsha256_lbl(const void *key, size_t key_len, const void *label,
                                 size_t label_len, const void *context, size_t context_len,
                                 unsigned char *out, size_t out_len);
void tp3c_kdf3_0_ctr_hmacsha256(const void *key, size_t key_len, const char *label_text,
                                const void *context, size_t context_len, unsigned char *out,
                                size_t out_len);

void tp3ck_aes128_setkey(tp3ck_aes128 *schedule, const unsigned char key[16]);
void tp3ck_aes128_encrypt(const tp3ck_aes128 *schedule, const unsigned char in[16],
                          unsigned char out[16]);
void tp3ck_aes128_decrypt(const tp3ck_aes128 *schedule, const unsigned char in[16],
                          unsigned char out[16]);

void tp3ck_gcm_init(tp3ck_gcm_ctx *ctx, const unsigned char key[16]);
void tp3ck_gcm_seal(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *aad,
                    size_t aad_len, void *buf, size_t n, unsigned char tag[16]);
/* On a bad tag: -1 and buf still holds the ciphertext. */
int tp3ck_gcm_open(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *aad,
                   size_t aad_len, void *buf, size_t n, const unsigned char tag[16]);
void tp3ck_gcm_tag_only(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *data,
                        size_t data_len, unsigned char tag[16]);

/* AES-128-GCM over a message that arrives in pieces: additional data first, then the
   pieces, each transformed in place; with additional data alone it is a GMAC. Owns
   an OpenSSL context from begin until end. */
typedef struct tp3ck_gcm_stream { void *c; } tp3ck_gcm_stream;
void tp3ck_gcm_stream_begin(tp3ck_gcm_stream *st, const unsigned char key[16], const unsigned char iv[12],
                            int encrypt);
void tp3ck_gcm_stream_aad(tp3ck_gcm_stream *st, const void *aad, size_t n);
void tp3ck_gcm_stream_crypt(tp3ck_gcm_stream *st, void *buf, size_t n);
/* Decrypting: 0 when the tag matches, else -1. Encrypting: writes the tag, 0. */
int tp3ck_gcm_stream_end(tp3ck_gcm_stream *st, unsigned char tag[16]);

void tp3ck_ccm_init(tp3ck_ccm_ctx *ctx, const unsigned char key[16]);
void tp3ck_ccm_seal(const tp3ck_ccm_ctx *ctx, const unsigned char nonce[11], const void *aad,
                    size_t aad_len, void *buf, size_t n, unsigned char tag[16]);
/* On a bad tag: -1 and buf is all zeros. */
int tp3ck_ccm_open(const tp3ck_ccm_ctx *ctx, const unsigned char nonce[11], const void *aad,
                   size_t aad_len, void *buf, size_t n, const unsigned char tag[16]);
#endif

#ifdef __cplusplus
}
#endif

#endif
