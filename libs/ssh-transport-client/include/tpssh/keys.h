/* OpenSSH private keys ("openssh-key-v1"), fingerprints, signatures, Base64 and
 * bcrypt_pbkdf. */
#ifndef TPSSH_KEYS_H
#define TPSSH_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "tpssh/buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares one key record and the calls that share it: key_parse_private fills an ssh_key,
   key_sign reads one and writes to a wbuf, while key_verify needs no record and works from raw
   host-key and signature blobs. */
enum { KEY_NONE = 0, KEY_ED25519 = 1, KEY_RSA = 2 };

typedef struct ssh_key {
  uint32_t type;
  uint8_t ed_pub[32];
  uint8_t ed_sec[64]; /* seed, then public key */
  uint8_t* n;
  uint8_t* e;
  uint8_t* d;
  uint64_t n_len, e_len, d_len;
  uint8_t blob[1104];
  uint64_t blob_len;
} ssh_key;

int key_parse_private(const char* text, const char* want_type, const char* passphrase, ssh_key* k,
                      char* err, size_t errlen);
void key_free(ssh_key* k);
void key_fingerprint(const uint8_t* blob, size_t len, char* out, size_t outlen);
int key_sign(const ssh_key* k, const char* alg, const uint8_t* data, size_t len, wbuf* out);
int key_verify(const uint8_t* hostkey, size_t hklen, const char* alg, const uint8_t* sig, size_t siglen,
               const uint8_t* data, size_t len);

int b64_encode(const uint8_t* p, size_t n, char* out, size_t outlen);
int b64_decode(const char* s, size_t n, uint8_t* out, size_t outlen);

/* Takes at least one round, 1 to 1024 output bytes, a non-empty passphrase and a salt of 1 byte to
   1 MiB; everything else gives -1. */
int bcrypt_pbkdf(const char* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* out,
                 size_t outlen, unsigned int rounds);

#ifdef __cplusplus
}
#endif
#endif
