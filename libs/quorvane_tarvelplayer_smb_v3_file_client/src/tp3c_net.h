/* Network layer of the SMB client: one SMB2 message out, one reply back, over a TCP
   socket with NBSS framing or through the host's transport table (base64 posts to
   smbrpc:// addresses). Also the library's own socket table that answers such posts. */
#ifndef TP3C_NET_H
#define TP3C_NET_H

#include "tp3c_util.h"

#include <quorvane_transport.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TP3C_NBSS_MAX 0x400000u

typedef struct tp3c_net {
  void *ctx;
  int (*connect)(void *ctx, const char *host, int port, int timeout_ms);
  int (*write)(void *ctx, const void *data, size_t len);
  long (*read)(void *ctx, void *buf, size_t len, int timeout_ms);
  void (*close)(void *ctx);
  /* Bytes that read would give now without waiting (LONG_MAX when the receive buffer
     is too full to take more); -1 when the transport cannot tell (or null). */
  long (*ready)(void *ctx);
  /* Peer for the tunnel address; set by connect of every transport. */
  char host[256];
  int port;
} tp3c_net;

typedef struct tp3c_sock {
  int fd;
  char host[256];
  int port;
  int64_t write_end; /* deadline of the frame being sent (monotonic ms), 0 none */
} tp3c_sock;

int tp3c_net_io_socket(tp3c_net *net);
int tp3c_net_io_from_quorvane(tp3c_net *net, const quorvane_io *io);
/* 1 when net is the tunnel transport. */
int tp3c_net_is_tunnel(const tp3c_net *net);
/* Empties the record; the host's table is never released. */
void tp3c_net_close(tp3c_net *net);

int tp3c_net_frame(tp3c_net *net, const unsigned char *message, size_t len, tp3c_buf *reply,
                   int timeout_ms);
/* The same with a deadline (monotonic ms) shared by the send and every piece of the
   reply; timeout_ms is only named in the error text. */
int tp3c_net_frame_until(tp3c_net *net, const unsigned char *message, size_t len, tp3c_buf *reply,
                         int64_t end, int timeout_ms);
/* The halves of a frame for requests kept in flight, on transports that carry a byte
   stream (not the tunnel, whose posts answer each message at once). */
int tp3c_net_streams(const tp3c_net *net);
int tp3c_net_send_until(tp3c_net *net, const unsigned char *message, size_t len, int64_t end);
/* The next frame's message length (64 .. TP3C_NBSS_MAX), one keep-alive skipped. */
int tp3c_net_next_len(tp3c_net *net, size_t *len, int64_t end, int timeout_ms);
/* Bytes the stream holds now, or -1 when the transport cannot tell. */
long tp3c_net_ready(const tp3c_net *net);
/* Exactly n bytes of the stream into dst. */
int tp3c_net_read_to(tp3c_net *net, void *dst, size_t n, int64_t end, int timeout_ms);
int tp3c_net_socket_roundtrip(const char *host, int port, const unsigned char *message, size_t len,
                              tp3c_buf *reply);

/* smbrpc://host:port/... -> 0, or -1. host gets at most 255 bytes. */
int tp3c_parse_smb_url(const char *url, char *host, size_t host_cap, int *port);

const quorvane_io *tp3c_quorvane_io_socket(void);
/* 1 for the library's socket table, 2 for its test-server table, 0 otherwise. */
int tp3c_io_own_face(const quorvane_io *io);

int64_t tp3c_now_ms(void);
int64_t tp3c_unix_now(void);

/* The socket waits of the calling thread end as failures once *flag is non-zero (null: none);
   gives the flag watched before. */
const int *tp3c_net_watch_cancel(const int *flag);

#ifdef __cplusplus
}
#endif

#endif
