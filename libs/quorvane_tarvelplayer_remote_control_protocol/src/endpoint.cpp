// The UDP endpoint: one loopback socket (or a host transport), a 64-entry peer table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace tprc {
namespace {

// Takes datagrams from one IPv4 loopback socket, or from a host's callbacks, and passes them to
// tprc_decode. tprc_listen binds, then each tprc_poll waits for one datagram, notes its sender,
// applies the peer filter and decodes. tprc_send_to answers by peer index, which for the socket is
// a slot in the table. Listening again or stopping empties that table, so indices must not be kept
// across either.
constexpr int kPeers = 64;
constexpr size_t kRecvBuf = 65536;

struct Endpoint {
  // Stays -1 when a transport's bind is used, because no socket is opened then.
  int fd = -1;
  int bound_port = 0;
  bool have_transport = false;
  tprc_transport transport{};
  sockaddr_in peers[kPeers];
  bool used[kPeers] = {false};
  int last_peer = -1;
  tprc_peer_filter_fn filter = nullptr;
  void* filter_ctx = nullptr;
  uint8_t buf[kRecvBuf];
};

Endpoint& E() {
  static Endpoint* e = new Endpoint;
  return *e;
}

void clear_peers() {
  Endpoint& e = E();
  std::memset(e.peers, 0, sizeof e.peers);
  for (bool& u : e.used) u = false;
}

void close_socket() {
  Endpoint& e = E();
  if (e.fd >= 0) close(e.fd);
  e.fd = -1;
}

// Finds the sender's slot or takes the first free one. Slots are not recycled while the endpoint
// runs, so a 65th sender gets -1.
int peer_index(const sockaddr_in& a) {
  Endpoint& e = E();
  for (int i = 0; i < kPeers; ++i)
    if (e.used[i] && std::memcmp(&e.peers[i], &a, sizeof a) == 0) return i;
  for (int i = 0; i < kPeers; ++i)
    if (!e.used[i]) {
      e.peers[i] = a;
      e.used[i] = true;
      return i;
    }
  return -1;
}

}  // namespace
}  // namespace tprc

using namespace tprc;

extern "C" {

int tprc_set_transport(const tprc_transport* table) {
  Endpoint& e = E();
  if (e.fd >= 0) {
    if (e.have_transport && e.transport.close) e.transport.close(e.transport.user);
    close_socket();
    clear_peers();
    e.bound_port = 0;
  }
  e.have_transport = table != nullptr;
  // The table is copied, so the caller may drop its struct, but what its user pointer refers to
  // must outlive the use.
  e.transport = table ? *table : tprc_transport{};
  return 0;
}

int tprc_listen(int port) {
  Endpoint& e = E();
  if (port < 0 || port > 65535) return set_error(TPRC_ERR_INVALID_ARG);
  if (e.fd >= 0) return set_error(TPRC_ERR_BIND);
  if (e.have_transport && e.transport.bind) {
    int bound = 0;
    if (e.transport.bind(e.transport.user, port, &bound) != 0) return set_error(TPRC_ERR_BIND);
    e.bound_port = bound;
    clear_peers();
    return set_error(0);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return set_error(TPRC_ERR_BIND);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return set_error(TPRC_ERR_BIND);
  }
  sockaddr_in got{};
  socklen_t gl = sizeof got;
  // Port 0 lets the system choose, so the real number has to be read back from the socket.
  e.bound_port = getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0 ? ntohs(got.sin_port) : -1;
  e.fd = fd;
  clear_peers();
  return set_error(0);
}

int tprc_listen_bound_port(void) { return E().bound_port; }

int tprc_poll(int timeout_ms) {
  Endpoint& e = E();
  size_t len = 0;
  int peer = -1;
  bool from_socket = false;
  if (e.have_transport && e.transport.recv) {
    int rc = e.transport.recv(e.transport.user, timeout_ms, e.buf, sizeof e.buf, &len, &peer);
    // The callback returns 0 for a timeout, a negative value for failure and a positive one for a
    // datagram.
    if (rc == 0) return set_error(TPRC_ERR_TIMEOUT);
    if (rc < 0) return set_error(TPRC_ERR_BIND);
    // The callback reports its own length, and the decoder will read that many bytes from buf.
    if (len > sizeof e.buf) len = sizeof e.buf;
    if (peer < 0) peer = -1;
  } else {
    if (e.fd < 0) return set_error(TPRC_ERR_BIND);
    pollfd p{e.fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    // An interrupted wait counts as a timeout, so the caller simply polls again.
    if (n == 0 || (n < 0 && errno == EINTR)) return set_error(TPRC_ERR_TIMEOUT);
    if (n < 0) return set_error(TPRC_ERR_BIND);
    sockaddr_in from;
    // peer_index compares whole structs with memcmp, so padding must be zero or one sender would
    // fill several slots.
    std::memset(&from, 0, sizeof from);
    socklen_t fl = sizeof from;
    ssize_t got = recvfrom(e.fd, e.buf, sizeof e.buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) return set_error(TPRC_ERR_BIND);
    len = size_t(got);
    peer = peer_index(from);
    from_socket = true;
  }
  // Recorded before the filter runs, so a rejected sender can still be looked up.
  e.last_peer = peer;
  if (e.filter) {
    // A nonzero filter result rejects. With a filter set, a socket sender without a slot is
    // rejected too, since there is no index to ask about.
    if (peer >= 0 ? e.filter(peer, e.filter_ctx) != 0 : from_socket) return set_error(TPRC_ERR_PEER_REJECTED);
  }
  return tprc_decode(e.buf, len);
}

int tprc_send_to(int peer, const uint8_t* data, size_t len) {
  Endpoint& e = E();
  if (e.have_transport && e.transport.send) {
    if (e.transport.send(e.transport.user, peer, data, len) != 0) return set_error(TPRC_ERR_BIND);
    e.last_peer = peer;
    return set_error(0);
  }
  // Null data is accepted only with length 0, which sends an empty datagram.
  if (e.fd < 0 || peer < 0 || peer >= kPeers || !e.used[peer] || (!data && len)) return set_error(TPRC_ERR_BIND);
  ssize_t sent = sendto(e.fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&e.peers[peer]),
                        sizeof e.peers[peer]);
  if (sent < 0 || size_t(sent) != len) return set_error(TPRC_ERR_BIND);
  e.last_peer = peer;
  return set_error(0);
}

int tprc_stop(void) {
  Endpoint& e = E();
  if (e.have_transport && e.transport.close) e.transport.close(e.transport.user);
  close_socket();
  clear_peers();
  // Stopping an endpoint that is not open still succeeds.
  e.bound_port = 0;
  return set_error(0);
}

void tprc_set_peer_filter(tprc_peer_filter_fn fn, void* ctx) {
  E().filter = fn;
  // Removing the filter also drops its context, so no stale pointer is kept.
  E().filter_ctx = fn ? ctx : nullptr;
}

int tprc_last_peer(void) { return E().last_peer; }
int tprc_last_peer_count(void) { return 1; }

}  // extern "C"
