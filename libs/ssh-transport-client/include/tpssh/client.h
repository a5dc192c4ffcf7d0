/* The SSH-2 client: one tpsshc_conn per connection. Every operation takes the
 * connection first; each connection has its own lock, buffers, channels,
 * remembered credentials and last-error text. Operations block their caller. */
#ifndef TPSSH_CLIENT_H
#define TPSSH_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tpsshc_conn tpsshc_conn;

/* Return codes */
#define TPSSHC_OK 0
#define TPSSHC_EARG (-1)
#define TPSSHC_ESTATE (-2)
#define TPSSHC_ENET (-3)
#define TPSSHC_EHOSTKEY (-4)
#define TPSSHC_EAUTH (-5)
#define TPSSHC_EPROTO (-6)
#define TPSSHC_EFULL (-7)
#define TPSSHC_EKEY (-8)
#define TPSSHC_ESELFTEST (-9)
#define TPSSHC_ETIMEOUT (-10)

tpsshc_conn* tpsshc_new(void);
/* Disconnects and releases everything, wiping secrets. */
void tpsshc_free(tpsshc_conn* c);

int tpsshc_connect(tpsshc_conn* c, const char* host, int port, const char* pin, int timeout_ms);
void tpsshc_disconnect(tpsshc_conn* c);
const char* tpsshc_last_error(tpsshc_conn* c);
const char* tpsshc_host_fingerprint(tpsshc_conn* c);
const char* tpsshc_negotiated(tpsshc_conn* c);
int tpsshc_is_connected(tpsshc_conn* c);
int tpsshc_version(tpsshc_conn* c, int* major, int* minor, int* patch);
const char* tpsshc_version_string(void);
int tpsshc_read_only(void);
int tpsshc_selftest(tpsshc_conn* c);

int tpsshc_auth_password(tpsshc_conn* c, const char* user, const char* password);
int tpsshc_auth_key(tpsshc_conn* c, const char* user, const char* key_text, const char* passphrase);
int tpsshc_auth_keyboard_interactive(tpsshc_conn* c, const char* user, const char* answer);

int tpsshc_channel_open(tpsshc_conn* c);
int tpsshc_subsystem_open(tpsshc_conn* c, const char* name);
int tpsshc_channel_write(tpsshc_conn* c, int ch, const void* data, int len);
int tpsshc_channel_read(tpsshc_conn* c, int ch, void* buf, int len, int timeout_ms);
void tpsshc_channel_close(tpsshc_conn* c, int ch);

int tpsshc_exec(tpsshc_conn* c, int ch, const char* command, int timeout_ms, int cap);
int tpsshc_exec_argv(tpsshc_conn* c, int ch, const char* const* argv, int argc, int timeout_ms, int cap);
int tpsshc_exec_argv_quote(const char* text, char* out, int outlen);
/* Collected output of the last command; valid until the next call on c. */
const char* tpsshc_exec_stdout(tpsshc_conn* c);
const char* tpsshc_exec_stderr(tpsshc_conn* c);

int tpsshc_set_timeouts(tpsshc_conn* c, int connect_ms, int io_ms, int rekey_interval_ms);
/* The caller's operation ends within timeout_ms from now: sign-in, channel open, subsystem
 * and write waits (and every send) end by then at the latest, until the next call; 0 clears. */
int tpsshc_set_deadline(tpsshc_conn* c, int timeout_ms);
/* Ends the connection without a word, for exit paths where the crypto library may already be
 * gone: closes the socket, sends nothing, calls no crypto. Returns 1 while keys stay allocated
 * (the record must then never be freed), 0 when tpsshc_free is safe. */
int tpsshc_abandon(tpsshc_conn* c);
int tpsshc_keepalive(tpsshc_conn* c, unsigned interval_s);
int tpsshc_reconnect(tpsshc_conn* c, int timeout_ms);

/* Diagnostic modes: a completed session without a peer, and fixed keys. */
int tpsshc_test_skip_kex(tpsshc_conn* c, int authenticated, const char* user);
int tpsshc_test_set_keys(tpsshc_conn* c, int cipher, int mac, const uint8_t material[64]);

#ifdef __cplusplus
}
#endif
#endif
