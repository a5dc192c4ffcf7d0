/*
 * Carries SMB2 messages to a server and back, either over a TCP socket with a four-byte NBSS
 * length header or as base64 bodies posted through a caller's quorvane_io table. A tp3c_net holds
 * the chosen transport as function pointers plus a context, and the frame functions pick the path
 * by comparing those pointers. Socket waits run against a monotonic deadline in short polls, so a
 * thread's cancel flag is noticed between them. The reverse bridge is here too: a quorvane_io
 * table that decodes each post and sends it over one kept, mutex-guarded connection.
 */
#include "tp3c_net.h"

#include "tp3c_fake.h"

#include "tp3c_wire.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Used when the header read ends with nothing received, and also when the peer closes or the read
// fails partway through the header.
const char kNoHeader[] = "no NBSS header from the peer";

// A cancel from another thread ends this thread's waits: they come in short slices then.
thread_local const int *t_cancel = nullptr;
// The acquire load pairs with an atomic store by the cancelling thread. With no flag installed the
// answer is false.
bool cancelled() { return t_cancel && __atomic_load_n(t_cancel, __ATOMIC_ACQUIRE) != 0; }
// Caps one poll. With 120 ms left, a thread that has a cancel flag waits 50 ms, one without waits
// the full 120; with 5000 ms left they wait 50 and 1000.
int slice(int64_t left) {
  const int64_t cap = t_cancel ? 50 : 1000;
  return int(left > cap ? cap : left);
}

// Appends header and message to the file named by the environment variable. The file is opened and
// closed on each call, and a failure to open it is ignored so that tracing cannot fail an
// exchange.
void dump(const char *env, const unsigned char hdr[4], const unsigned char *msg, size_t len) {
  const char *path = std::getenv(env);
  if (!path || !*path) return;
  FILE *f = std::fopen(path, "ab");
  if (!f) return;
  std::fwrite(hdr, 1, 4, f);
  if (len) std::fwrite(msg, 1, len, f);
  std::fclose(f);
}

// Type byte 0, then the length as 24 bits, high byte first: 0x012345 gives 00 01 23 45. Higher
// bits are lost, which is why send_frame checks the size before it builds the header it sends.
void nbss_header(size_t len, unsigned char hdr[4]) {
  hdr[0] = 0;
  hdr[1] = static_cast<unsigned char>(len >> 16);
  hdr[2] = static_cast<unsigned char>(len >> 8);
  hdr[3] = static_cast<unsigned char>(len);
}

// ---- socket transport ----

void sock_close_fd(tp3c_sock *s) {
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
}

// The old descriptor is closed first and the new one stored only on success, so after a failure
// s->fd is -1 and reads and writes are refused.
int sock_connect(void *ctx, const char *host, int port, int timeout_ms) {
  tp3c_sock *s = static_cast<tp3c_sock *>(ctx);
  sock_close_fd(s);
  if (!host || !*host || port < 1 || port > 65535) return tp3c_fail(-1, "bad host or port");
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0 || !res)
    return tp3c_fail(-1, "cannot resolve %.200s", host);
  // The first IPv4 address wins, else the first result of whatever family. Only that one address
  // is tried.
  addrinfo *pick = res;
  for (addrinfo *a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return tp3c_fail(-1, "socket() failed");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Non-blocking mode makes connect, send and recv return at once, leaving the waiting to poll,
  // where deadline and cancel are checked.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = ::connect(fd, pick->ai_addr, pick->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    if (errno != EINPROGRESS) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return tp3c_fail(-1, "connect failed (%d)", e);
    }
    pollfd p{fd, POLLOUT, 0};
    int64_t end = tp3c_now_ms() + timeout_ms;
    for (;;) {
      if (cancelled()) {
        ::close(fd);
        return tp3c_fail(-1, "connect to %.200s:%d cancelled", host, port);
      }
      int64_t left = end - tp3c_now_ms();
      if (left < 0) left = 0;
      rc = poll(&p, 1, slice(left));
      if (rc < 0 && errno == EINTR) continue;
      // Zero from poll with time left means only that a slice ran out, so the wait goes on. Once
      // left is 0 the last poll does not wait, and its zero is the timeout.
      if (rc == 0 && left > 0) continue;
      break;
    }
    if (rc <= 0) {
      ::close(fd);
      return tp3c_fail(-1, "connect to %.200s:%d timed out", host, port);
    }
    // A socket also turns writable when the connect has failed, so SO_ERROR has to tell the two
    // apart.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err) {
      ::close(fd);
      return tp3c_fail(-1, "connection refused (%d)", err);
    }
  }
  s->fd = fd;
  std::snprintf(s->host, sizeof s->host, "%.250s", host);
  s->port = port;
  return 0;
}

// Sends everything before `end` (monotonic ms).
int fd_write(int fd, const void *data, size_t len, int64_t end) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = end - tp3c_now_ms();
      if (left <= 0 || cancelled()) return -1;
      pollfd pf{fd, POLLOUT, 0};
      int rc = poll(&pf, 1, slice(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

// Sends the NBSS header and its message in one segment where the socket takes it whole.
int fd_write2(int fd, const unsigned char hdr[4], const unsigned char *msg, size_t len, int64_t end) {
  iovec iov[2] = {{const_cast<unsigned char *>(hdr), 4}, {const_cast<unsigned char *>(msg), len}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = len ? 2 : 1;
  ssize_t n;
  do n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  // The kernel may take only part of the two pieces. If 2 bytes went out, the last 2 header bytes
  // follow and then the whole message; if 10 went out, the header is done and the message resumes
  // at byte 6.
  size_t sent = n > 0 ? size_t(n) : 0;
  if (sent < 4 && fd_write(fd, hdr + sent, 4 - sent, end) != 0) return -1;
  size_t in_msg = sent > 4 ? sent - 4 : 0;
  return fd_write(fd, msg + in_msg, len - in_msg, end);
}

int sock_write(void *ctx, const void *data, size_t len) {
  tp3c_sock *s = static_cast<tp3c_sock *>(ctx);
  if (!len) return 0;
  if (s->fd < 0) return -1;
  // A write_end of 0, as calloc leaves it, means no frame has set a deadline yet, and the write
  // gets 30 seconds.
  return fd_write(s->fd, data, len, s->write_end ? s->write_end : tp3c_now_ms() + 30000);
}

// Returns the bytes read, 0 when the peer closed, -1 on error or cancel and -2 on timeout; read_to
// and read_header depend on these codes. Since recv comes before the first wait, data already
// buffered is returned even with no time left.
long fd_read(int fd, void *buf, size_t len, int timeout_ms) {
  int64_t end = tp3c_now_ms() + timeout_ms;
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    for (;;) {
      int64_t left = end - tp3c_now_ms();
      if (cancelled()) return -1;
      if (left <= 0) return -2;
      pollfd pf{fd, POLLIN, 0};
      int rc = poll(&pf, 1, slice(left));
      if (rc < 0 && errno != EINTR) return -1;
      if (rc > 0) break;
    }
  }
}

long sock_read(void *ctx, void *buf, size_t len, int timeout_ms) {
  tp3c_sock *s = static_cast<tp3c_sock *>(ctx);
  if (s->fd < 0) return -1;
  return fd_read(s->fd, buf, len, timeout_ms);
}

// Returns the bytes waiting, or -1 when that cannot be told. From a quarter of the reported buffer
// size upwards it returns LONG_MAX instead: with 131072 reported, 32768 waiting bytes are enough.
long sock_ready(void *ctx) {
  tp3c_sock *s = static_cast<tp3c_sock *>(ctx);
  int n = 0, cap = 0;
  socklen_t len = sizeof cap;
  if (s->fd < 0 || ioctl(s->fd, FIONREAD, &n) != 0) return -1;
  // A receive buffer half full holds back the rest: the wire is ahead of its reader.
  if (getsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &cap, &len) == 0 && cap > 0 && n >= cap / 4) return LONG_MAX;
  return n;
}

void sock_close(void *ctx) {
  tp3c_sock *s = static_cast<tp3c_sock *>(ctx);
  if (!s) return;
  sock_close_fd(s);
  std::free(s);
}

// ---- tunnel transport ----

struct Tunnel {
  // Borrowed: tun_close frees the Tunnel but not this table, which has to outlive it.
  const quorvane_io *io;
};

// Opens nothing and only checks that posts are possible. Its address also marks a record as a
// tunnel for tp3c_net_is_tunnel.
int tun_connect(void *ctx, const char *, int, int) {
  Tunnel *t = static_cast<Tunnel *>(ctx);
  return t && t->io && t->io->http_post ? 0 : tp3c_fail(-1, "no transport installed");
}
int tun_write(void *, const void *, size_t) { return 0; }
long tun_read(void *, void *, size_t, int) { return 0; }
void tun_close(void *ctx) { std::free(ctx); }

// Buffers go back through the table that supplied them, since its allocator may differ; plain free
// serves only tables without free_buf.
void io_release(const quorvane_io *io, void *p) {
  if (!p) return;
  if (io->free_buf)
    io->free_buf(io->ctx, p);
  else
    std::free(p);
}

// ---- NBSS reading over a transport's read ----

// The time left before `end`, at least 0.
int left_ms(int64_t end) {
  int64_t left = end - tp3c_now_ms();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int(left);
}

// Loops over short reads, asking for at most 4 MiB at a time. On failure dst may already hold part
// of the data.
int read_to(tp3c_net *net, void *dst, size_t n, int64_t end, int timeout_ms) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  size_t got = 0;
  while (got < n) {
    size_t want = n - got > (4u << 20) ? (4u << 20) : n - got;
    int left = left_ms(end);
    long r = left ? net->read(net->ctx, p + got, want, left) : -2;
    if (r == 0) return tp3c_fail(-1, "connection closed by the peer");
    if (r == -2) return tp3c_fail(-1, "no reply within %d ms", timeout_ms);
    if (r < 0) return tp3c_fail(-1, "read failed");
    got += size_t(r);
  }
  return 0;
}

// Reads and header share one deadline (`end`): a peer that trickles bytes cannot
// stretch a frame past the timeout the caller gave (`timeout_ms`, for the message).
int read_exact(tp3c_net *net, tp3c_buf *buf, size_t n, int64_t end, int timeout_ms) {
  if (n > TP3C_NBSS_MAX) return tp3c_fail(-7, "the peer announced a %u-byte frame", unsigned(n));
  // Grows while cap <= n, not < n, to keep room for the zero byte at data[n]: a 1024-byte frame in
  // a 1024-byte buffer moves to 2048. If realloc fails, the old block is still owned by buf.
  if (buf->cap <= n) {
    size_t cap = buf->cap ? buf->cap : 1024;
    while (cap <= n) cap *= 2;
    void *p = std::realloc(buf->data, cap);
    if (!p) return tp3c_fail(-11, "out of memory");
    buf->data = static_cast<unsigned char *>(p);
    buf->cap = cap;
  }
  int rc = read_to(net, buf->data, n, end, timeout_ms);
  if (rc) return rc;
  buf->len = n;
  buf->data[n] = 0;
  return 0;
}

// A timeout after 1 to 3 bytes is reported as a timeout, while one before the first byte gives
// kNoHeader, so a caller can tell silence from a broken header.
int read_header(tp3c_net *net, unsigned char hdr[4], int64_t end, int timeout_ms) {
  size_t got = 0;
  while (got < 4) {
    int left = left_ms(end);
    long r = left ? net->read(net->ctx, hdr + got, 4 - got, left) : -2;
    if (r == -2 && got) return tp3c_fail(-1, "no reply within %d ms", timeout_ms);
    if (r <= 0) return tp3c_fail(-1, kNoHeader);
    got += size_t(r);
  }
  return 0;
}

// Reads one NBSS frame: one zero-length keep-alive is skipped, a second is refused.
int next_len(tp3c_net *net, size_t *len, int64_t end, int timeout_ms, unsigned char hdr[4]) {
  for (int round = 0;; ++round) {
    int rc = read_header(net, hdr, end, timeout_ms);
    if (rc) return rc;
    if (hdr[0] != 0) return tp3c_fail(-2, "NBSS type byte %02x", hdr[0]);
    size_t n = size_t(hdr[1]) << 16 | size_t(hdr[2]) << 8 | hdr[3];
    if (n == 0 && round == 0) continue;
    // An SMB2 header is 64 bytes. A second keep-alive, with n equal to 0, ends up here too.
    if (n < 64) return tp3c_fail(-2, "NBSS frame shorter than an SMB2 header");
    *len = n;
    return 0;
  }
}

int read_frame(tp3c_net *net, tp3c_buf *reply, int64_t end, int timeout_ms, unsigned char hdr[4]) {
  size_t n = 0;
  int rc = next_len(net, &n, end, timeout_ms, hdr);
  return rc ? rc : read_exact(net, reply, n, end, timeout_ms);
}

int send_frame(tp3c_net *net, const unsigned char *message, size_t len, int64_t end) {
  if (len > TP3C_NBSS_MAX) return tp3c_fail(-7, "frame larger than %u bytes", TP3C_NBSS_MAX);
  unsigned char hdr[4];
  nbss_header(len, hdr);
  // Only the socket transport can carry the deadline and join header and message in one call. Any
  // other transport gets two plain writes through its pointer.
  if (net->write == sock_write) {
    tp3c_sock *sock = static_cast<tp3c_sock *>(net->ctx);
    sock->write_end = end;
    if (sock->fd < 0 || fd_write2(sock->fd, hdr, message, len, end) != 0) return tp3c_fail(-1, "write failed");
    return 0;
  }
  if (net->write(net->ctx, hdr, 4) != 0 || net->write(net->ctx, message, len) != 0)
    return tp3c_fail(-1, "write failed");
  return 0;
}

// The message travels without its NBSS header. HTTP 401 and 403 give -3, status 200 with an
// undecodable body gives -2, and other statuses or a failed post give -1.
int tunnel_frame(tp3c_net *net, const unsigned char *message, size_t len, tp3c_buf *reply) {
  const quorvane_io *io = static_cast<Tunnel *>(net->ctx)->io;
  if (!io || !io->http_post) return tp3c_fail(-1, "no transport installed");
  char url[320];
  std::snprintf(url, sizeof url, "smbrpc://%s:%d/frame", net->host, net->port ? net->port : 445);
  char *body = tp3c_b64enc(message, len);
  if (!body) return tp3c_fail(-11, "out of memory");
  char *out = nullptr, *err = nullptr;
  int64_t status = 0;
  int rc = io->http_post(io->ctx, url, body, "application/x-smb2-nbss+base64", &out, &status, &err);
  std::free(body);
  io_release(io, err);
  if (rc != 0) {
    io_release(io, out);
    return tp3c_fail(-1, "transport failure");
  }
  int result;
  if (status == 401 || status == 403) {
    result = tp3c_fail(-3, "transport refused credentials (HTTP %ld)", long(status));
  } else if (status == 200) {
    // Length and failure mark are reset first, so the check below judges this body and not an
    // earlier use of the buffer.
    reply->len = 0;
    reply->failed = 0;
    if (!out || tp3c_b64dec(out, reply) != 0 || reply->failed)
      result = tp3c_fail(-2, "transport returned a body that is not base64 NBSS");
    else
      result = 0;
  } else {
    result = tp3c_fail(-1, "transport status %ld", long(status));
  }
  io_release(io, out);
  return result;
}

// ---- the library's socket table ----

// Kept connection for tunnel posts: SMB binds its state to the TCP connection, so
// every message after NEGOTIATE has to reach the server over the same one.
struct Kept {
  std::mutex mu;
  tp3c_net net{};
  tp3c_sock *sock = nullptr;
};
// Created on first use and not destroyed, so a post still running while the process exits keeps a
// valid mutex and connection.
Kept &kept() {
  static Kept *k = new Kept;
  return *k;
}

int sio_get(void *, const char *, char **, int64_t *status, char **err) {
  if (status) *status = 0;
  if (err) *err = strdup("smbrpc transport: GET is not used");
  return -1;
}

void set_err(char **err, const char *text) {
  if (err) *err = strdup(text);
}

// Decodes the post, sends it as one NBSS frame, reads one frame back and returns it as base64. The
// texts placed in reply and err belong to the caller, who releases them with sio_free.
int sio_post(void *, const char *url, const char *body, const char *, char **reply, int64_t *status,
             char **err) {
  if (reply) *reply = nullptr;
  if (status) *status = 0;
  if (err) *err = nullptr;
  char host[256];
  int port = 0;
  if (tp3c_parse_smb_url(url, host, sizeof host, &port) != 0) {
    set_err(err, "bad smbrpc url");
    return -1;
  }
  tp3c_buf msg{};
  if (tp3c_b64dec(body ? body : "", &msg) != 0 || msg.failed) {
    tp3c_buf_free(&msg);
    set_err(err, "bad base64 body");
    return -1;
  }
  Kept &k = kept();
  // Held for the whole exchange, so posts from several threads run one after another and each
  // reads its own reply.
  std::lock_guard<std::mutex> lock(k.mu);
  // Bytes 12 and 13 of an SMB2 header hold the command, and 0 is NEGOTIATE; hence at least 14
  // bytes are needed before looking.
  bool fresh = msg.len >= 14 && tp3c_r16(msg.data + 12) == 0;  // NEGOTIATE starts a connection
  bool same = k.sock && k.sock->fd >= 0 && std::strcmp(k.net.host, host) == 0 && k.net.port == port;
  int rc = 0;
  // A new target or a closed descriptor also forces a connect. The socket record is allocated once
  // and reused, as connect closes the previous descriptor itself.
  if (fresh || !same) {
    if (!k.sock) {
      if (tp3c_net_io_socket(&k.net) != 0) rc = tp3c_fail(-11, "out of memory");
      k.sock = static_cast<tp3c_sock *>(k.net.ctx);
    }
    if (!rc) rc = k.net.connect(k.net.ctx, host, port, 30000);
    std::snprintf(k.net.host, sizeof k.net.host, "%s", host);
    k.net.port = port;
  }
  tp3c_buf rep{};
  // An empty message asks only for the next frame (the final reply after STATUS_PENDING).
  int64_t end = tp3c_now_ms() + 30000;
  if (!rc && msg.len) rc = send_frame(&k.net, msg.data, msg.len, end);
  unsigned char hdr[4];
  if (!rc) rc = read_frame(&k.net, &rep, end, 30000, hdr);
  tp3c_buf_free(&msg);
  if (rc) {
    // After a failure the stream may stop in mid-frame or still deliver a late reply. Closing it
    // makes the next post reconnect instead of reading that as its answer.
    if (k.sock) sock_close_fd(k.sock);
    tp3c_buf_free(&rep);
    set_err(err, tp3c_error());
    return -1;
  }
  char *text = tp3c_b64enc(rep.data, rep.len);
  tp3c_buf_free(&rep);
  if (!text) return -1;
  if (reply) *reply = text;
  else std::free(text);
  if (status) *status = 200;
  return 0;
}

void sio_free(void *, void *p) { std::free(p); }

const quorvane_io g_sio_socket = {nullptr, sio_get, sio_post, sio_free};

}  // namespace

extern "C" {

// Deadlines throughout are built from this clock, which changes of the wall clock do not move.
// They must not be mixed with tp3c_unix_now.
int64_t tp3c_now_ms(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t tp3c_unix_now(void) { return int64_t(std::time(nullptr)); }

// Applies to the calling thread only and returns the previous flag, so a nested caller can put it
// back. The flag has to stay valid until it is replaced or cleared with null.
const int *tp3c_net_watch_cancel(const int *flag) {
  const int *before = t_cancel;
  t_cancel = flag;
  return before;
}

int tp3c_net_io_socket(tp3c_net *net) {
  std::memset(net, 0, sizeof *net);
  tp3c_sock *s = static_cast<tp3c_sock *>(std::calloc(1, sizeof(tp3c_sock)));
  if (!s) return -1;
  // The zero from calloc would be a valid descriptor, and the first connect would close it.
  s->fd = -1;
  net->ctx = s;
  net->connect = sock_connect;
  net->write = sock_write;
  net->read = sock_read;
  net->ready = sock_ready;
  net->close = sock_close;
  return 0;
}

// ready stays null after the memset, so tp3c_net_ready answers -1 for a tunnel.
int tp3c_net_io_from_quorvane(tp3c_net *net, const quorvane_io *io) {
  std::memset(net, 0, sizeof *net);
  if (!io || !io->http_post) return tp3c_fail(-6, "io without http_post");
  Tunnel *t = static_cast<Tunnel *>(std::calloc(1, sizeof(Tunnel)));
  if (!t) return -1;
  t->io = io;
  net->ctx = t;
  net->connect = tun_connect;
  net->write = tun_write;
  net->read = tun_read;
  net->close = tun_close;
  return 0;
}

int tp3c_net_is_tunnel(const tp3c_net *net) { return net && net->connect == tun_connect; }

void tp3c_net_close(tp3c_net *net) {
  if (!net) return;
  if (net->close) net->close(net->ctx);
  // Clearing the pointers makes a second close harmless and later frame calls fail with "no
  // transport". The record itself stays with the caller.
  std::memset(net, 0, sizeof *net);
}

int tp3c_net_frame(tp3c_net *net, const unsigned char *message, size_t len, tp3c_buf *reply,
                   int timeout_ms) {
  return tp3c_net_frame_until(net, message, len, reply, tp3c_now_ms() + timeout_ms, timeout_ms);
}

// With len 0 nothing is written to a stream and the call just waits for the next frame, as needed
// for a final reply after an interim one. A tunnel posts the empty body instead and does not use
// end.
int tp3c_net_frame_until(tp3c_net *net, const unsigned char *message, size_t len, tp3c_buf *reply,
                         int64_t end, int timeout_ms) {
  if (!net || !net->connect) return tp3c_fail(-5, "no transport");
  unsigned char hdr[4];
  if (len) {
    nbss_header(len, hdr);
    dump(TP3C_ENV("DUMP"), hdr, message, len);
  }
  if (tp3c_net_is_tunnel(net)) return tunnel_frame(net, message, len, reply);
  if (len) {
    int rc = send_frame(net, message, len, end);
    if (rc) return rc;
  }
  int rc = read_frame(net, reply, end, timeout_ms, hdr);
  if (rc) return rc;
  dump(TP3C_ENV("RDUMP"), hdr, reply->data, reply->len);
  return 0;
}

int tp3c_net_streams(const tp3c_net *net) {
  return net && net->connect && net->write && net->read && !tp3c_net_is_tunnel(net);
}

long tp3c_net_ready(const tp3c_net *net) {
  return net && net->ready && tp3c_net_streams(net) ? net->ready(net->ctx) : -1;
}

// Sends without waiting for a reply, which lets a caller have several requests outstanding before
// it reads.
int tp3c_net_send_until(tp3c_net *net, const unsigned char *message, size_t len, int64_t end) {
  if (!tp3c_net_streams(net)) return tp3c_fail(-5, "no transport");
  unsigned char hdr[4];
  nbss_header(len, hdr);
  dump(TP3C_ENV("DUMP"), hdr, message, len);
  return send_frame(net, message, len, end);
}

// Consumes the header only. Exactly *len bytes must then be taken with tp3c_net_read_to before the
// next call, or message bytes would be parsed as a header.
int tp3c_net_next_len(tp3c_net *net, size_t *len, int64_t end, int timeout_ms) {
  if (!tp3c_net_streams(net)) return tp3c_fail(-5, "no transport");
  unsigned char hdr[4];
  return next_len(net, len, end, timeout_ms, hdr);
}

int tp3c_net_read_to(tp3c_net *net, void *dst, size_t n, int64_t end, int timeout_ms) {
  if (!tp3c_net_streams(net)) return tp3c_fail(-5, "no transport");
  return read_to(net, dst, n, end, timeout_ms);
}

int tp3c_net_socket_roundtrip(const char *host, int port, const unsigned char *message, size_t len,
                              tp3c_buf *reply) {
  tp3c_net net;
  if (tp3c_net_io_socket(&net) != 0) return tp3c_fail(-11, "out of memory");
  int rc = net.connect(net.ctx, host, port, 30000);
  // Taken after connect returns, so the exchange has its own 30 seconds on top of those allowed
  // for connecting.
  int64_t end = tp3c_now_ms() + 30000;
  if (!rc) rc = send_frame(&net, message, len, end);
  unsigned char hdr[4];
  if (!rc) rc = read_frame(&net, reply, end, 30000, hdr);
  tp3c_net_close(&net);
  return rc;
}

int tp3c_parse_smb_url(const char *url, char *host, size_t host_cap, int *port) {
  static const char kScheme[] = "smbrpc://";
  if (!url || std::strncmp(url, kScheme, 9) != 0) return -1;
  const char *a = url + 9;
  const char *slash = std::strchr(a, '/');
  const char *end = slash ? slash : a + std::strlen(a);
  const char *colon = nullptr;
  for (const char *p = a; p < end; ++p)
    if (*p == ':') colon = p;
  if (!colon || colon == a) return -1;
  const char *h = a, *he = colon;
  if (*h == '[') {
    if (he[-1] != ']' || he - h < 2) return -1;
    ++h;
    --he;
  }
  size_t hl = size_t(he - h);
  // The host must leave one byte of host_cap for the terminator.
  if (hl == 0 || hl > 255 || hl >= host_cap) return -1;
  long p = 0;
  const char *d = colon + 1;
  if (d == end) return -1;
  for (; d < end; ++d) {
    if (*d < '0' || *d > '9') return -1;
    p = p * 10 + (*d - '0');
    // Checked after each digit, so a long run of digits is refused before p can overflow.
    if (p > 65535) return -1;
  }
  if (p < 1) return -1;
  std::memcpy(host, h, hl);
  host[hl] = 0;
  *port = int(p);
  return 0;
}

const quorvane_io *tp3c_quorvane_io_socket(void) { return &g_sio_socket; }

// Returns 1 for the socket table, 2 for the in-process server's table and 0 for another table or
// null. Tables are told apart by address, so a copy of one counts as foreign.
int tp3c_io_own_face(const quorvane_io *io) {
  return io == &g_sio_socket ? 1 : io && io == tp3c_quorvane_io_fake() ? 2 : 0;
}

}  // extern "C"
