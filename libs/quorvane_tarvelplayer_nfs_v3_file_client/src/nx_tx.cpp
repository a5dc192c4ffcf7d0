// RPC transports: UDP datagrams and TCP record marking over cached sockets, the
// tunnel through a host quorvane_io table, and a quorvane_io table served by sockets.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "nx.h"

namespace {

// Upper bound on one send() or recv() in the loops below, so the deadline is looked at again at
// least once per mebibyte moved.
constexpr size_t kSlice = 1048576;
// Number of TCP connections kept open, one per host and port pair; tcp_slot() closes an old one to
// make room for a fifth.
constexpr int kSlots = 4;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// each argument list against its format string.
void tx_err(nx_tx* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tx_err(nx_tx* t, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t->error, sizeof t->error, fmt, ap);
  va_end(ap);
}

// One cached TCP connection. The slot is free when fd is -1, and host and port mean something only
// while fd is open.
struct Slot {
  char host[256];
  int port;
  int fd;
  int pending;  // posted calls whose replies were not taken yet
};
struct SockCtx {
  Slot slots[kSlots];
};

// Returns 0 as soon as poll reports anything, including an error or hang-up, so the caller's next
// socket call is what finds out which it was. The time left is worked out again on each pass, so
// signals that interrupt poll do not extend the wait.
int wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - nx_now_ms();
    if (left <= 0) return -1;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, left > 1000000 ? 1000000 : int(left));
    if (r > 0) return 0;
    if (r == 0) return -1;
    if (errno != EINTR) return -1;
  }
}

// Replies still owed on a connection die with it, so pending goes back to zero together with fd.
// Calling it on a free slot does nothing harmful.
void close_slot(Slot* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->pending = 0;
}

}  // namespace

// Deadlines in this file are values of this clock. It is monotonic, so setting the system time
// neither shortens nor stretches a timeout.
int64_t nx_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void nx_sleep_ms(int ms) {
  // For 1500 ms this gives 1 second and 500000000 nanoseconds; nanosleep wants the second part
  // below one billion.
  struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the unslept time back into ts, so the loop sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The socket is non-blocking: try first, wait with poll only when it would block, and
// check the deadline on every slice so a peer that trickles bytes cannot hold us.
// MSG_NOSIGNAL: a peer that closed must give EPIPE here, never a SIGPIPE that ends the player.
int send_all(int fd, const void* bytes, size_t n, int64_t deadline) {
  const uint8_t* p = (const uint8_t*)bytes;
  while (n > 0) {
    if (nx_now_ms() >= deadline) return -1;
    ssize_t w = send(fd, p, n > kSlice ? kSlice : n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_fd(fd, POLLOUT, deadline) != 0) return -1;
        continue;
      }
      return -1;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

// Fills exactly n bytes or fails. After a failure some bytes may already have been taken off the
// stream, so the connection can no longer be read at a record boundary and the callers close it.
int recv_all(int fd, void* bytes, size_t n, int64_t deadline) {
  uint8_t* p = (uint8_t*)bytes;
  while (n > 0) {
    if (nx_now_ms() >= deadline) return -1;
    ssize_t r = recv(fd, p, n > kSlice ? kSlice : n, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_fd(fd, POLLIN, deadline) != 0) return -1;
        continue;
      }
      return -1;
    }
    // Zero means the peer closed its side while bytes were still owed, which counts as a failure
    // here.
    if (r == 0) return -1;
    p += r;
    n -= size_t(r);
  }
  return 0;
}

// Gives the local port in host byte order, or -1 when the socket has no IPv4 or IPv6 name.
// sockaddr_storage is large enough for either family.
int nx_local_port(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, (struct sockaddr*)&ss, &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(((struct sockaddr_in*)&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6*)&ss)->sin6_port);
  return -1;
}

// Resolves the host, creates the socket, binds it to a low port if asked, and connects within
// timeout_ms. The descriptor it returns is non-blocking and belongs to the caller; on -1 nothing
// is left open and t->error says why.
int open_sock(nx_tx* t, const char* host, int port, int udp, int timeout_ms) {
  char ps[16];
  snprintf(ps, sizeof ps, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, ps, &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    tx_err(t, "cannot resolve host");
    return -1;
  }
  // The first IPv4 address wins; without one, the first result of any family is used. Only this
  // one address is tried.
  struct addrinfo* ai = res;
  for (struct addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      ai = a;
      break;
    }
  int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    tx_err(t, "socket() failed");
    return -1;
  }
  // NFS servers commonly accept only clients on ports below 1024. The bind has to come before
  // connect, which would otherwise pick an ephemeral port itself.
  if (t->reserved_port) {
    int bound = 0;
    for (int p = 1023; p >= 600; --p) {
      struct sockaddr_storage ss;
      memset(&ss, 0, sizeof ss);
      socklen_t len;
      if (ai->ai_family == AF_INET6) {
        struct sockaddr_in6* s6 = (struct sockaddr_in6*)&ss;
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_any;
        s6->sin6_port = htons(uint16_t(p));
        len = sizeof *s6;
      } else {
        struct sockaddr_in* s4 = (struct sockaddr_in*)&ss;
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_ANY);
        s4->sin_port = htons(uint16_t(p));
        len = sizeof *s4;
      }
      if (bind(fd, (struct sockaddr*)&ss, len) == 0) {
        bound = 1;
        break;
      }
      // Only a port in use is worth trying the next one for. Another error, such as missing
      // privilege, would come back for each port in the range.
      if (errno != EADDRINUSE) break;
    }
    // Not fatal: the connection goes on from an ordinary port, and the flag records that the
    // reserved one was not obtained.
    if (!bound) t->bind_failed = 1;
  }
  if (!udp) {
    int one = 1;
    // send_record() writes the 4-byte header and the call separately; with Nagle's algorithm on,
    // the second write could wait for the first to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rcv = 4194304;
    // Set before connect because TCP settles its window scale during the handshake, and a larger
    // buffer set later could not be fully advertised.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  // Makes connect return at once with EINPROGRESS, so the wait can be bounded by timeout_ms
  // instead of the system's own connect timeout.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(res);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) {
    tx_err(t, "connect to port %d failed (%d)", port, errno);
    close(fd);
    return -1;
  }
  if (wait_fd(fd, POLLOUT, nx_now_ms() + (timeout_ms > 0 ? timeout_ms : 1)) != 0) {
    tx_err(t, "connect to port %d timed out", port);
    close(fd);
    return -1;
  }
  // A socket turns writable when the connect has failed as well as when it succeeded; SO_ERROR
  // tells the two apart.
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) {
    tx_err(t, "connection to port %d refused (%d)", port, err);
    close(fd);
    return -1;
  }
  return fd;
}

// ---- socket transport ------------------------------------------------------

static int tcp_callv(nx_tx* t, const char* host, int port, int timeout_ms, const uint8_t* const* calls,
                     const size_t* lens, int count, nbuf* replies);

static int udp_call(nx_tx* t, const char* host, int port, int timeout_ms, const uint8_t* call, size_t len,
                    nbuf* reply) {
  // Opens a fresh socket for each call and resends the same bytes, xid included, until a matching
  // reply or the deadline. The waits are 500, 1000, 2000 and then 4000 ms: with a timeout of 5000
  // the call goes out at about 0, 500, 1500 and 3500 ms, and the last wait is cut to 1500.
  int64_t deadline = nx_now_ms() + timeout_ms;
  int fd = open_sock(t, host, port, 1, timeout_ms);
  if (fd < 0) return -1;
  // Larger than the payload of any ordinary UDP datagram, so a reply is not cut short.
  uint8_t* buf = (uint8_t*)malloc(65536);
  if (!buf) {
    close(fd);
    tx_err(t, "no UDP reply from port %d", port);
    return -1;
  }
  int interval = 500;
  int result = -1;
  while (nx_now_ms() < deadline && result != 0) {
    if (send(fd, call, len, MSG_NOSIGNAL) < 0 && errno != EINTR) break;
    int64_t wait_until = nx_now_ms() + interval;
    if (wait_until > deadline) wait_until = deadline;
    bool failed = false;
    for (;;) {
      // Nothing matching arrived in this interval: leave the inner loop and send again.
      if (wait_fd(fd, POLLIN, wait_until) != 0) break;
      ssize_t r = recv(fd, buf, 65536, 0);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failed = true;
        break;
      }
      // The first four bytes of an RPC message are its xid. A datagram with another xid is ignored
      // and the wait goes on without a resend, while a late answer to an earlier send still
      // matches.
      if (r >= 4 && len >= 4 && memcmp(buf, call, 4) == 0) {
        reply->length = 0;
        if (nbuf_put(reply, buf, size_t(r)) == 0) result = 0;
        else failed = true;
        break;
      }
    }
    if (failed) break;
    if (interval < 4000) interval = interval * 2 > 4000 ? 4000 : interval * 2;
  }
  free(buf);
  close(fd);
  if (result != 0) tx_err(t, "no UDP reply from port %d", port);
  return result;
}

static int sock_call(nx_tx* t, const char* host, int port, int udp, int timeout_ms, const uint8_t* call,
                     size_t len, nbuf* reply) {
  // TCP has no resend loop of its own; a single call is a batch of one in tcp_callv().
  if (udp) return udp_call(t, host, port, timeout_ms, call, len, reply);
  return tcp_callv(t, host, port, timeout_ms, &call, &len, 1, reply);
}

// The cached connection to host:port, or a new one. A connection with posted calls
// is kept for take(); one with bytes waiting that nobody expects is out of step with
// us (or closed) and is replaced, as is one whose posted replies were never taken.
static Slot* tcp_slot(nx_tx* t, const char* host, int port, int timeout_ms, bool posting, bool* reused) {
  SockCtx* c = (SockCtx*)t->context;
  Slot* slot = nullptr;
  *reused = false;
  for (auto& s : c->slots)
    if (s.fd >= 0 && s.port == port && strcmp(s.host, host) == 0) {
      slot = &s;
      break;
    }
  // When posting onto a connection that already has calls pending, waiting bytes are simply their
  // replies, so the check is skipped. In other cases the connection must be idle: a zero-timeout
  // poll that reports anything means stray bytes, a close or an error.
  if (slot && !(posting && slot->pending > 0)) {
    struct pollfd p = {slot->fd, POLLIN, 0};
    if (slot->pending > 0 || poll(&p, 1, 0) != 0) {
      close_slot(slot);
      slot = nullptr;
    }
  }
  if (slot) {
    *reused = true;
    return slot;
  }
  for (auto& s : c->slots)
    if (s.fd < 0) {
      slot = &s;
      break;
    }
  // With each slot taken, the first is given up, whatever its state, along with any replies still
  // owed on it.
  if (!slot) {
    slot = &c->slots[0];
    close_slot(slot);
  }
  // The slot is filled in only after the connect succeeds, so a failure leaves it free with fd at
  // -1.
  int fd = open_sock(t, host, port, 0, timeout_ms);
  if (fd < 0) return nullptr;
  slot->fd = fd;
  slot->port = port;
  slot->pending = 0;
  snprintf(slot->host, sizeof slot->host, "%s", host);
  return slot;
}

static int send_record(Slot* slot, const uint8_t* call, size_t len, int64_t deadline) {
  // Record marking puts a 4-byte big-endian header before the data: the top bit marks the last
  // fragment, the other 31 give its length. A call of 100 bytes goes out as one fragment with
  // header 80 00 00 64.
  uint32_t n = uint32_t(len) | 0x80000000u;
  uint8_t hdr[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return send_all(slot->fd, hdr, 4, deadline) != 0 || send_all(slot->fd, call, len, deadline) != 0 ? -1 : 0;
}

// Reads one whole record (its fragments joined) into rec: 0, -1 on failure, -3 when it
// exceeds the record limit.
static int read_record(Slot* slot, int64_t deadline, nbuf* rec, bool* got_any) {
  // The length restarts at zero but the storage stays, so a buffer used again for records of
  // similar size needs no new allocation.
  rec->length = 0;
  for (bool last = false; !last;) {
    uint8_t hdr[4];
    if (recv_all(slot->fd, hdr, 4, deadline) != 0) return -1;
    *got_any = true;
    uint32_t h = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    last = (h & 0x80000000u) != 0;
    uint32_t flen = h & 0x7FFFFFFFu;
    // Checked before any memory is asked for, since the header alone can claim up to 2 GiB. The
    // 64-bit sum cannot wrap.
    if (uint64_t(rec->length) + flen > NX_MAX_RECORD) return -3;
    // The extra byte holds the terminating zero. A fragment of 1024 bytes in an empty buffer needs
    // 1025, so the capacity becomes 2048; a last fragment of 100 then needs 1125 and fits without
    // growing.
    size_t need = rec->length + flen + 1;
    if (need > rec->capacity) {
      size_t cap = rec->capacity < 1024 ? 1024 : rec->capacity;
      while (cap < need) cap *= 2;
      uint8_t* p = (uint8_t*)realloc(rec->data, cap);
      // A failed realloc leaves the old block valid and still owned by rec, so the caller's nbuf
      // remains fit to be freed.
      if (!p) return -1;
      rec->data = p;
      rec->capacity = cap;
    }
    if (flen && recv_all(slot->fd, rec->data + rec->length, flen, deadline) != 0) return -1;
    rec->length += flen;
    rec->data[rec->length] = 0;
  }
  return 0;
}

static int tcp_callv(nx_tx* t, const char* host, int port, int timeout_ms, const uint8_t* const* calls,
                     const size_t* lens, int count, nbuf* replies) {
  if (count <= 0) return 0;
  // One deadline for the call: a retry on a fresh connection gets what is left of it.
  const int64_t deadline = nx_now_ms() + timeout_ms;
  // The second attempt exists for a cached connection the server has dropped in the meantime; a
  // fresh connection that fails is not tried again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int64_t left = deadline - nx_now_ms();
    // A reused connection that stayed silent until the deadline comes back here with nothing left
    // and ends in the error after the loop.
    if (attempt > 0 && left <= 0) break;
    bool reused = false;
    Slot* slot = tcp_slot(t, host, port, int(left > 0 ? left : 1), false, &reused);
    if (!slot) return -1;
    bool sent = true;
    // The whole batch is written before any reply is read, so the server can work on all the calls
    // during one round trip.
    for (int i = 0; i < count && sent; ++i)
      if (send_record(slot, calls[i], lens[i], deadline) != 0) sent = false;
    if (!sent) {
      close_slot(slot);
      if (reused && attempt == 0) continue;
      tx_err(t, "send to port %d failed", port);
      return -1;
    }
    for (int i = 0; i < count; ++i) replies[i].length = 0;
    char* done = (char*)calloc(size_t(count), 1);
    nbuf rec;
    nbuf_init(&rec);
    int have = 0;
    bool got_any = false;
    // If the bookkeeping array cannot be allocated, the calls are already on the wire, so this
    // takes the failure path, which closes the connection rather than leave their replies unread.
    bool read_failed = !done;
    while (!read_failed && have < count) {
      int rc = read_record(slot, deadline, &rec, &got_any);
      if (rc == -3) {
        close_slot(slot);
        free(done);
        nbuf_free(&rec);
        tx_err(t, "reply record exceeds %u bytes", NX_MAX_RECORD);
        return -3;
      }
      if (rc != 0) {
        read_failed = true;
        break;
      }
      // Too short to hold an xid, so it cannot be matched to a call.
      if (rec.length < 4) continue;
      // Replies may come in any order and are paired by xid. One that matches no open call,
      // including a second reply to a finished one, is dropped when the next record overwrites
      // rec.
      for (int i = 0; i < count; ++i)
        if (!done[i] && lens[i] >= 4 && memcmp(calls[i], rec.data, 4) == 0) {
          // The record becomes the reply; the reply's old storage takes the next record.
          nbuf old = replies[i];
          replies[i] = rec;
          replies[i].failed = 0;
          rec = old;
          rec.length = 0;
          rec.failed = 0;
          done[i] = 1;
          ++have;
          break;
        }
    }
    free(done);
    // After the swaps rec owns whichever storage was exchanged last, so this frees that block and
    // not a reply handed to the caller.
    nbuf_free(&rec);
    if (!read_failed) return 0;
    close_slot(slot);
    // Tried again only if not even one record header arrived. Once the server has begun to answer,
    // the batch is not sent a second time.
    if (reused && !got_any && attempt == 0) continue;
    tx_err(t, "no reply from port %d (timeout or connection closed)", port);
    return -1;
  }
  tx_err(t, "no reply from port %d (timeout or connection closed)", port);
  return -1;
}

// Sends one call without waiting for its reply; take() reads the replies in the order
// the server sends them.
static int tcp_post(nx_tx* t, const char* host, int port, int timeout_ms, const uint8_t* call, size_t len) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    Slot* slot = tcp_slot(t, host, port, timeout_ms, true, &reused);
    if (!slot) return -1;
    // Read before the send, because close_slot() clears pending and would hide that earlier calls
    // were lost.
    bool first = slot->pending == 0;
    if (send_record(slot, call, len, nx_now_ms() + timeout_ms) == 0) {
      ++slot->pending;
      return 0;
    }
    close_slot(slot);
    // A cached connection the server has closed: once more on a new one, unless calls
    // already posted on it were lost with it.
    if (!(reused && first && attempt == 0)) break;
  }
  tx_err(t, "send to port %d failed", port);
  return -1;
}

// Hands over the next record whatever its xid; matching it to a call is the caller's work, as
// take_until() does for streams.
static int tcp_take(nx_tx* t, const char* host, int port, int timeout_ms, nbuf* reply) {
  SockCtx* c = (SockCtx*)t->context;
  Slot* slot = nullptr;
  for (auto& s : c->slots)
    if (s.fd >= 0 && s.port == port && strcmp(s.host, host) == 0) {
      slot = &s;
      break;
    }
  // Also reached after a failed post or take has closed the connection. The error lets
  // take_until() mark its remaining posted slots as failed instead of waiting for replies that
  // cannot come.
  if (!slot || slot->pending <= 0) {
    tx_err(t, "no call waiting for a reply on port %d", port);
    return -1;
  }
  bool got_any = false;
  int rc = read_record(slot, nx_now_ms() + timeout_ms, reply, &got_any);
  // A failure may leave the stream in the middle of a record, where the next bytes would be
  // misread as a header, so the connection is closed and the other posted replies go with it.
  if (rc != 0) {
    close_slot(slot);
    if (rc == -3) tx_err(t, "reply record exceeds %u bytes", NX_MAX_RECORD);
    else tx_err(t, "no reply from port %d (timeout or connection closed)", port);
    return rc;
  }
  reply->failed = 0;
  --slot->pending;
  return 0;
}

// Counts bytes waiting in the kernel without reading them. No open connection gives 0, and -1
// means the count is not available, on which follow() falls back to the full pipeline.
static long tcp_ready(nx_tx* t, const char* host, int port) {
  SockCtx* c = (SockCtx*)t->context;
  for (auto& s : c->slots)
    if (s.fd >= 0 && s.port == port && strcmp(s.host, host) == 0) {
      int n = 0, cap = 0;
      socklen_t len = sizeof cap;
      if (ioctl(s.fd, FIONREAD, &n) != 0) return -1;
      // A receive buffer half full holds back the rest: the wire is ahead of its reader.
      if (getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &cap, &len) == 0 && cap > 0 && n >= cap / 4) return LONG_MAX;
      return n;
    }
  return 0;
}

// Closes each cached connection, not just one host's. The context stays, so the transport can be
// used again and reconnects on the next call.
static void sock_reset(nx_tx* t) {
  SockCtx* c = (SockCtx*)t->context;
  for (auto& s : c->slots) close_slot(&s);
}

static void sock_destroy(nx_tx* t) {
  if (!t) return;
  sock_reset(t);
  free(t->context);
  free(t);
}

// Both blocks come from calloc, so the error text starts empty and anything not set below is zero.
// The caller releases the result through its destroy pointer.
nx_tx* nx_tx_sockets() {
  nx_tx* t = (nx_tx*)calloc(1, sizeof(nx_tx));
  SockCtx* c = (SockCtx*)calloc(1, sizeof(SockCtx));
  if (!t || !c) {
    free(t);
    free(c);
    return nullptr;
  }
  // Needed because calloc leaves fd at 0, which is a valid descriptor: the slots would look open,
  // and close_slot() would close standard input.
  for (auto& s : c->slots) s.fd = -1;
  t->context = c;
  t->call = sock_call;
  t->callv = tcp_callv;
  t->post = tcp_post;
  t->take = tcp_take;
  t->ready = tcp_ready;
  t->reset = sock_reset;
  t->destroy = sock_destroy;
  return t;
}

int nx_tx_cached_fd(nx_tx* t, const char* host, int port) {
  // The reset pointer serves as a type tag. Only a socket transport has this function there, so
  // only then is the context a SockCtx. The descriptor returned still belongs to the transport.
  if (!t || t->reset != sock_reset) return -1;
  SockCtx* c = (SockCtx*)t->context;
  for (auto& s : c->slots)
    if (s.fd >= 0 && s.port == port && strcmp(s.host, host) == 0) return s.fd;
  return -1;
}

// ---- tunnel through a host table --------------------------------------------

static int io_call(nx_tx* t, const char* host, int port, int udp, int timeout_ms, const uint8_t* call,
                   size_t len, nbuf* reply) {
  // The context is a small cell that holds the table's address, not the table itself.
  const quorvane_io* io = *(const quorvane_io* const*)t->context;
  if (!io || !io->http_post) {
    tx_err(t, "no transport installed");
    return -1;
  }
  char url[400];
  // No brackets are put around an IPv6 host; parse_nfsrpc_url() copes because it takes the last
  // colon before the slash as the port separator.
  snprintf(url, sizeof url, "nfsrpc://%s:%d/%s", host, port, udp ? "udp" : "tcp");
  char* body = nx_b64enc(call, len);
  if (!body) {
    tx_err(t, "out of memory");
    return -1;
  }
  char* resp = nullptr;
  char* err = nullptr;
  int64_t status = 0;
  int rc = io->http_post(io->ctx, url, body, "application/x-onc-rpc+base64", &resp, &status, &err);
  free(body);
  int result;
  // The result codes keep the causes apart: -1 for a failed or oddly answered request, -4 for
  // refused credentials, -2 for a body that does not decode.
  if (rc != 0) {
    tx_err(t, "transport failure: %s", err && *err ? err : "unknown");
    result = -1;
  } else if (status == 401 || status == 403) {
    tx_err(t, "transport refused credentials (HTTP %ld)", long(status));
    result = -4;
  } else if (status == 200) {
    reply->length = 0;
    if (reply->data) reply->data[0] = 0;
    if (!resp || nx_b64dec(resp, reply) != 0) {
      tx_err(t, "transport returned a body that is not base64 RPC");
      result = -2;
    } else {
      result = 0;
    }
  } else {
    tx_err(t, "transport status %ld", long(status));
    result = -1;
  }
  // Both strings came from the host's table and go back through its own release function, after
  // the last use of err above. The request body was allocated here and is freed directly.
  if (io->free_buf) {
    if (err) io->free_buf(io->ctx, err);
    if (resp) io->free_buf(io->ctx, resp);
  }
  return result;
}

// Frees the cell but not the table, which the host owns and must keep alive as long as the
// transport.
static void io_destroy(nx_tx* t) {
  if (!t) return;
  free(t->context);
  free(t);
}

// post, take, ready and reset stay null from calloc. Streams therefore send each READ through call
// and wait for it, and ready_bytes() reports -1.
nx_tx* nx_tx_io(const quorvane_io* table) {
  nx_tx* t = (nx_tx*)calloc(1, sizeof(nx_tx));
  const quorvane_io** c = (const quorvane_io**)calloc(1, sizeof(const quorvane_io*));
  if (!t || !c) {
    free(t);
    free(c);
    return nullptr;
  }
  *c = table;
  t->context = (void*)c;
  t->call = io_call;
  t->destroy = io_destroy;
  return t;
}

// ---- quorvane_io table served by sockets --------------------------------------

namespace {
std::mutex g_iosock_mu;  // the one transport is shared by every caller of the table
// Created by the first iosock_post() and kept from then on, so its cached connections survive
// between requests. Use it only with g_iosock_mu held.
nx_tx* g_iosock_tx;

char* dup_err(const char* s) { return nx_strdup(s); }
}  // namespace

// The outputs are set even though the call fails, so the caller never reads an uninitialised
// pointer.
static int iosock_get(void*, const char*, char** body_out, int64_t* status_out, char** err_out) {
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = dup_err("nfsrpc transport: GET is not used");
  return -1;
}

// Splits "nfsrpc://host:port/rest"; host without brackets. 0 on success.
static int parse_nfsrpc_url(const char* url, char* host, size_t host_size, int* port, int* udp) {
  static const char scheme[] = "nfsrpc://";
  if (!url || strncmp(url, scheme, sizeof scheme - 1) != 0) return -1;
  const char* hp = url + sizeof scheme - 1;
  const char* slash = strchr(hp, '/');
  if (!slash) return -1;
  const char* colon = nullptr;
  // Keeps the last colon before the slash, since an IPv6 host has colons of its own.
  for (const char* p = hp; p < slash; ++p)
    if (*p == ':') colon = p;
  if (!colon) return -1;
  const char* hs = hp;
  const char* he = colon;
  if (he - hs < 1 || he - hs > 255) return -1;
  // Brackets are stripped because the resolver takes a bare address. The length check demands at
  // least one character between them.
  if (*hs == '[') {
    if (he[-1] != ']' || he - hs < 3) return -1;
    ++hs;
    --he;
  }
  if (size_t(he - hs) >= host_size) return -1;
  long v = 0;
  const char* p = colon + 1;
  if (p == slash) return -1;
  for (; p < slash; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits is rejected before v can overflow: 70000
    // passes 7000 and stops at the fifth digit.
    if (v > 65535) return -1;
  }
  if (v < 1) return -1;
  // The copy fits with its terminator because the length was checked to be below host_size. After
  // it, only a path of exactly "/udp" selects UDP; any other means TCP.
  memcpy(host, hs, size_t(he - hs));
  host[he - hs] = 0;
  *port = int(v);
  *udp = strcmp(slash, "/udp") == 0;
  return 0;
}

static int iosock_post(void*, const char* url, const char* body, const char*, char** body_out,
                       int64_t* status_out, char** err_out) {
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (err_out) *err_out = nullptr;
  char host[256];
  int port = 0, udp = 0;
  if (parse_nfsrpc_url(url, host, sizeof host, &port, &udp) != 0) {
    if (err_out) *err_out = dup_err("bad nfsrpc url");
    return -1;
  }
  nbuf call;
  nbuf_init(&call);
  if (nx_b64dec(body ? body : "", &call) != 0) {
    nbuf_free(&call);
    if (err_out) *err_out = dup_err("bad base64 body");
    return -1;
  }
  // Held through the network call and until the error text is copied, because sockets and error
  // buffer are shared. Requests through this table therefore run one at a time.
  std::lock_guard<std::mutex> lock(g_iosock_mu);
  if (!g_iosock_tx) g_iosock_tx = nx_tx_sockets();
  if (!g_iosock_tx) {
    nbuf_free(&call);
    if (err_out) *err_out = dup_err("out of memory");
    return -1;
  }
  nbuf reply;
  nbuf_init(&reply);
  g_iosock_tx->error[0] = 0;
  // The table's interface carries no timeout, so a fixed 30 seconds applies to each request.
  int rc = g_iosock_tx->call(g_iosock_tx, host, port, udp, 30000, call.data, call.length, &reply);
  nbuf_free(&call);
  if (rc != 0) {
    nbuf_free(&reply);
    if (err_out) *err_out = dup_err(g_iosock_tx->error);
    return -1;
  }
  char* out = nx_b64enc(reply.data, reply.length);
  nbuf_free(&reply);
  if (!out) return -1;
  if (body_out) *body_out = out;
  else free(out);
  // io_call() decodes the body only under status 200; a transport failure has already returned -1
  // with its message.
  if (status_out) *status_out = 200;
  return 0;
}

// Bodies and error strings handed out by this table come from the C heap, so plain free is the
// matching release.
static void iosock_free(void*, void* p) { free(p); }

const quorvane_io* nx_io_socket() {
  static const quorvane_io table = {nullptr, iosock_get, iosock_post, iosock_free};
  return &table;
}
