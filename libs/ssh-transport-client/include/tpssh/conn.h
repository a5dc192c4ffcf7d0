/* The connection record behind tpsshc_conn, shared by the transport and the
 * user-authentication/connection halves of the client (and by their tests). */
#ifndef TPSSH_CONN_H
#define TPSSH_CONN_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "tpssh/buf.h"
#include "tpssh/client.h"
#include "tpssh/crypto.h"
#include "tpssh/packet.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TPSSHC_CHANNELS 8
#define TPSSHC_WINDOW 2097152u
#define TPSSHC_CHUNK 32704u

typedef struct chan {
  uint32_t in_use;
  uint32_t local_id;
  uint32_t remote_id;
  uint32_t recv_window;
  uint32_t send_window;
  uint32_t confirmed;
  uint32_t eof_sent, close_sent;
  uint32_t peer_finished;
  uint32_t mode; /* 0 none, 1 subsystem, 2 command */
  uint32_t reply_pending;
  int32_t reply;
  wbuf data;
  size_t data_pos; /* bytes of data already read; compacted lazily */
} chan;

struct tpsshc_conn {
  pthread_mutex_t lock;
  char host[256];
  int port;
  uint32_t connected;
  char pin[65];
  char fingerprint[80];
  char negotiated[384];
  char server_version[256];
  uint32_t version_received;
  uint32_t lines_before_version;
  /* user authentication */
  uint32_t service_accepted, pk_accepted, exit_received;
  char methods[192];
  char kbd_answer[257];
  uint32_t kbd_pending, pk_pending;
  uint32_t kbd_answered, kbd_empty_rounds, kbd_refused; /* the keyboard-interactive attempt */
  /* key exchange */
  ssh_pkt p; /* socket, keys, sequence numbers, input/output/held, strict, closed */
  uint32_t server_kexinit, newkeys_received, reply_processed;
  wbuf ic, is;
  uint32_t kex_method;
  char hostkey_alg[32];
  uint32_t cipher_out, cipher_in, mac_out, mac_in;
  uint8_t session_id[68];
  uint64_t session_id_len;
  uint8_t hash[64];
  uint64_t hash_len;
  wbuf shared_secret;
  uint8_t x_priv[32], x_pub[32];
  tp_bn dh_x;
  wbuf dh_e;
  /* authentication state and remembered credentials */
  uint32_t authenticated;
  char user[65];
  uint32_t method_used; /* 0 none, 1 password, 2 key, 3 keyboard-interactive */
  char password[257];
  char* key_text;
  char passphrase[257];
  chan ch[TPSSHC_CHANNELS];
  wbuf cmd_out, cmd_err;
  int exit_code;
  uint64_t exec_cap; /* collection limit of the running command */
  uint32_t connect_timeout_ms, io_timeout_ms, rekey_interval_s;
  uint64_t rekey_limit;
  uint32_t keepalive_s;
  uint64_t last_keepalive_ms;
  uint32_t recv_step; /* bytes reserved per socket read */
  char err[512];
  char ret_out[65536], ret_err[65536];
};

/* Transport internals used by the other half. */
void conn_lock(tpsshc_conn* c);
void conn_unlock(tpsshc_conn* c);
void conn_send(tpsshc_conn* c, const wbuf* payload); /* through the packet writer */
void conn_close(tpsshc_conn* c, int code, const char* reason);
/* One pass of a read loop: 0 nothing new or dispatched, -1 read failure, -2 packet-reader failure. */
int conn_step(tpsshc_conn* c);
/* Runs the version phase and the packet reader over the buffered input. */
int conn_feed_all(tpsshc_conn* c);
int conn_dispatch(tpsshc_conn* c, const uint8_t* payload, size_t len);
void conn_tick(tpsshc_conn* c);
/* The end of an operation starting now: its I/O timeout, or the caller's deadline when sooner. */
uint64_t conn_deadline(const tpsshc_conn* c);
void conn_reset_session(tpsshc_conn* c); /* auth state, channels, command buffers */
void conn_release_channels(tpsshc_conn* c);

int handle_userauth_reply(tpsshc_conn* c, const uint8_t* p, size_t n);
int handle_service_accept(tpsshc_conn* c, const uint8_t* p, size_t n);
int handle_connection_msg(tpsshc_conn* c, const uint8_t* p, size_t n);

#ifdef __cplusplus
}
#endif
#endif
