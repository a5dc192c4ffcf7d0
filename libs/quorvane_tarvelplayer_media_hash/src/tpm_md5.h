/* MD5 (RFC 1321) over a caller-owned state. Internal to the libraries that
 * compile these sources; never exported. */
#ifndef TPM_MD5_H
#define TPM_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tpm_md5_ctx {
  uint32_t state[4]; /* chaining words a, b, c, d */
  uint64_t count;    /* bytes fed */
  uint8_t block[64];
  uint32_t fill; /* bytes waiting in block */
} tpm_md5_ctx;

void tpm_md5_init(tpm_md5_ctx* c);
void tpm_md5_update(tpm_md5_ctx* c, const void* data, size_t len);
void tpm_md5_final(tpm_md5_ctx* c, uint8_t out[16]);
void tpm_md5(const void* data, size_t len, uint8_t out[16]);

#ifdef __cplusplus
}
#endif

#endif /* TPM_MD5_H */
