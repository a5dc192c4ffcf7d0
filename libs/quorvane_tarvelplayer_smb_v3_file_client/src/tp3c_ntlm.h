/* NTLMv2 (NEGOTIATE, CHALLENGE, AUTHENTICATE) inside SPNEGO tokens, and the check of
   an AUTHENTICATE message for the in-process test server. */
#ifndef TP3C_NTLM_H
#define TP3C_NTLM_H

#include "tp3c_util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tp3c_ntlm_challenge {
  unsigned char server_challenge[8];
  unsigned char target_info[512];
  uint32_t target_info_len;
  uint32_t flags;
} tp3c_ntlm_challenge;

int tp3c_ntlm_build_type1(tp3c_buf *buf);
int tp3c_spnego_wrap_type1(const unsigned char *token, size_t n, tp3c_buf *buf);
int tp3c_spnego_unwrap_resp(const unsigned char *data, size_t n, const unsigned char **token,
                            size_t *token_len, int *raw);
int tp3c_ntlm_parse_type2(const unsigned char *msg, size_t n, tp3c_ntlm_challenge *challenge);
int tp3c_ntlm_build_type3(const tp3c_ntlm_challenge *challenge, const char *domain, const char *user,
                          const char *password, int64_t unix_time, tp3c_buf *buf,
                          unsigned char session_key[16]);
int tp3c_spnego_wrap_type3(const unsigned char *token, size_t n, tp3c_buf *buf);
void tp3c_ntlm_hashes_dom(const char *user, const char *domain, const char *password,
                          unsigned char nt_hash[16], unsigned char ntlmv2_hash[16]);
void tp3c_ntlm_hashes(const char *user, const char *password, unsigned char nt_hash[16],
                      unsigned char ntlmv2_hash[16]);

/* The 8 bytes the test server sent in its CHALLENGE; verification checks against them. */
void tp3c_ntlm_set_server_challenge(const unsigned char challenge[8]);
/* 0 authenticated, 1 wrong user or proof, 2 no NT response (anonymous), -1 malformed. */
int tp3c_ntlm_verify_type3(const unsigned char *msg, size_t n, const char *expected_user,
                           const char *password, unsigned char session_key[16]);

#ifdef __cplusplus
}
#endif

#endif
