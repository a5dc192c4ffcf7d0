/* SSH binary packets: per-direction keys, the packet writer with holding during a
 * key exchange, and the packet reader. ssh_pkt holds the packet fields of one
 * connection; the transport embeds it in its connection record. */
#ifndef TPSSH_PACKET_H
#define TPSSH_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "tpssh/buf.h"
#include "tpssh/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CIPHER_NONE 0u
#define CIPHER_CHACHAPOLY 1u /* chacha20-poly1305@openssh.com */
#define CIPHER_AES128_GCM 2u /* aes128-gcm@openssh.com */
#define CIPHER_AES256_GCM 3u /* aes256-gcm@openssh.com */
#define CIPHER_AES128_CTR 4u
#define CIPHER_AES256_CTR 5u
#define MAC_NONE 0u
#define MAC_HMAC_SHA256 1u
#define MAC_HMAC_SHA256_ETM 2u

#define SSH_MAX_PACKET 262144u
#define SSH_MAX_HELD_PAYLOAD 262080u

typedef struct dir_state {
  uint32_t cipher;
  uint32_t mac;
  uint8_t k1[32]; /* ChaCha20 header key */
  uint8_t k2[32]; /* ChaCha20 main key */
  tp_gcm_ctx gcm;
  tp_aesctr_ctx ctr;
  uint8_t mac_key[32];
  tp_hmac256_ctx hmac; /* keyed once with mac_key */
} dir_state;

/* Payload handed over by the reader; 0, or -1 to stop reading. */
typedef int (*ssh_dispatch_fn)(void* user, const uint8_t* payload, size_t len);
/* Called once by the close routine before the connection is marked closed
 * (the transport sends DISCONNECT from here). */
typedef void (*ssh_close_fn)(void* user, int code, const char* reason);

typedef struct ssh_pkt {
  int sock; /* -1 when none */
  uint32_t io_timeout_ms;
  uint64_t deadline_ms; /* the running operation's end (monotonic ms, 0 none): sends wait no longer */
  uint32_t loopback; /* packets go to output instead of the socket */
  uint32_t plain;    /* incoming packets unencrypted, block size 8, no MAC */
  dir_state in, out, next_in, next_out;
  uint32_t seq_in, seq_out;
  uint64_t first_block_opened; /* 16 while an AES-CTR first block is decrypted in place */
  wbuf input;  /* received, not yet consumed (64 MiB ceiling) */
  wbuf output; /* loopback packets */
  wbuf held;   /* 32-bit length + payload, repeated */
  wbuf tx;     /* the packet being built */
  uint64_t bytes_since_kex;
  uint32_t kexinit_sent, newkeys_sent; /* holding while KEXINIT is out and NEWKEYS is not */
  uint32_t strict;
  uint32_t exchanges; /* NEWKEYS received */
  uint32_t closed;
  int close_code;
  char close_reason[160];
  ssh_dispatch_fn dispatch;
  ssh_close_fn on_close;
  void* user;
} ssh_pkt;

void setup_dir(dir_state* d, int cipher, int mac, const uint8_t iv[16], const uint8_t key[64],
               const uint8_t mac_key[32]);
void dir_free(dir_state* d);

void pkt_init(ssh_pkt* p);
void pkt_free(ssh_pkt* p);
/* The close routine: records code and reason once and marks the connection closed. */
void pkt_fail(ssh_pkt* p, int code, const char* reason);
/* NEWKEYS: the next keys of a direction become current. */
void pkt_switch_out(ssh_pkt* p);
void pkt_switch_in(ssh_pkt* p);
/* Appends received bytes to the input buffer; -1 ("input buffer overflow") when full. */
int pkt_input(ssh_pkt* p, const void* data, size_t n);

void send_raw_packet(ssh_pkt* p, const uint8_t* payload, size_t len);
void flush_held(ssh_pkt* p);
int conn_feed(ssh_pkt* p);

/* The last-error text (512 bytes): the running connection operation's own, else the thread's. */
void set_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* tpssh_last_error(void);
char* tpssh_err_scope(char* target); /* returns the previous target */

#ifdef __cplusplus
}
#endif
#endif
