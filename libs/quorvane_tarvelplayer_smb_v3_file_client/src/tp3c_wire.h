/* SMB2 wire layer: little-endian fields, the 64-byte header, NTSTATUS names, signing
   and cipher keys per dialect, message signing, the 3.1.1 pre-authentication hash and
   the TRANSFORM_HEADER of encrypted messages. */
#ifndef TP3C_WIRE_H
#define TP3C_WIRE_H

#include "tp3c_crypto.h"
#include "tp3c_util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TP3C_FLAGS_SERVER_TO_REDIR 0x00000001u
#define TP3C_FLAGS_SIGNED 0x00000008u

/* The parts of the session the wire routines read: the dialect, the signing
   algorithm (0 HMAC-SHA256, 1 AES-CMAC, 2 AES-GMAC) and the pre-authentication hash.
   Each session owns one and binds it to its thread while it works (tp3c_ws_bind);
   a thread with none bound uses a private one of its own. */
typedef struct tp3c_wire_state {
  int dialect;
#ifndef TPSMBC_SMB2_ONLY
  int sign_algo;
  int preauth_known;
  unsigned char preauth_hash[64];
#endif
} tp3c_wire_state;

/* Binds state to the calling thread (NULL: its own private one); returns the previous. */
tp3c_wire_state *tp3c_ws_bind(tp3c_wire_state *state);
tp3c_wire_state *tp3c_ws_current(void);
#define tp3c_ws (*tp3c_ws_current())

typedef struct tp3c_hdr {
  uint16_t command;
  uint32_t status;
  uint32_t flags;
  uint16_t credits;
  uint32_t tree_id;
  uint64_t session_id;
  uint64_t message_id;
  unsigned char signature[16];
  int is_signed;
  const unsigned char *body;
  size_t body_len;
  const unsigned char *frame;
  size_t frame_len;
} tp3c_hdr;

void tp3c_w16(tp3c_buf *buf, uint64_t v);
void tp3c_w32(tp3c_buf *buf, uint64_t v);
void tp3c_w64(tp3c_buf *buf, uint64_t v);
uint16_t tp3c_r16(const void *p);
uint32_t tp3c_r32(const void *p);
uint64_t tp3c_r64(const void *p);

const char *tp3c_ntstatus_name(uint32_t code);
/* "2.0.2" ... "3.1.1" for the dialects this variant speaks, else "none". */
const char *tp3c_dialect_name(int dialect);

void hdr_build(tp3c_buf *buf, uint16_t command, uint16_t credit_charge, uint32_t tree_id,
               uint64_t session_id, uint64_t message_id);
int tp3c_hdr_parse(const unsigned char *frame, size_t len, tp3c_hdr *out);

void tp3c_signing_key(int dialect, const unsigned char session_key[16],
                      const unsigned char *session_id_bytes, unsigned char out16[16]);
void tp3c_sign_frame(const unsigned char signing_key[16], unsigned char *frame, size_t len);
/* 1 valid, 0 not, -1 shorter than a header or not marked signed. Replies only: with
   AES-GMAC the reply role is part of the nonce, so a reflected request fails. */
int tp3c_verify_frame(unsigned char *frame, size_t len, const unsigned char signing_key[16]);

/* The signature check of a reply that arrives in pieces: the 64-byte header first
   (its signature field counts as zero), then the rest of the message in order. */
typedef struct tp3c_sig_stream {
  int kind; /* 0 HMAC-SHA256, 1 AES-CMAC, 2 AES-GMAC */
  tp3c_hmac256_ctx hmac;
#ifndef TPSMBC_SMB2_ONLY
  tp3ck_cmac_ctx cmac;
  tp3ck_gcm_stream gmac;
#endif
} tp3c_sig_stream;
void tp3c_sig_begin(tp3c_sig_stream *st, const unsigned char signing_key[16], const unsigned char header[64]);
void tp3c_sig_update(tp3c_sig_stream *st, const void *data, size_t n);
/* 1 when the header's signature matches, else 0; releases the stream. */
int tp3c_sig_end(tp3c_sig_stream *st, const unsigned char header[64]);

#ifndef TPSMBC_SMB2_ONLY
void tp3c_cipher_keys(int dialect, int is_gcm, const unsigned char session_key[16],
                      unsigned char out_server_to_client16[16],
                      unsigned char out_client_to_server16[16]);
void tp3c_preauth_update(const unsigned char *message, size_t len);
int tp3c_encrypt_frame(const unsigned char key16[16], int is_gcm, uint64_t session_id,
                       const unsigned char *message, size_t len, uint64_t message_id,
                       tp3c_buf *out_buf);
/* Opens in place; *out_plain points into frame. session_id 0 accepts any. */
long tp3c_decrypt_frame(unsigned char *frame, size_t len, const unsigned char key16[16], int is_gcm,
                        uint64_t session_id, unsigned char **out_plain, size_t *out_len);
#endif

#ifdef __cplusplus
}
#endif

#endif
