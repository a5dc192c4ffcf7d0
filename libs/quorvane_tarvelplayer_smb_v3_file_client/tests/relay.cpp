/*
 * Carries SMB messages between a client and a real server over loopback, handing each one to a
 * hook that decides what goes on. An accept thread starts one pump thread per connection; the pump
 * forwards requests and runs a second thread for replies, so the hook is called from several
 * threads. Sockets are recorded under a mutex so that stopping can wake threads blocked in recv,
 * join them, and only then close. A simpler server plays a fixed script to whoever connects, and a
 * ready-made hook applies chosen changes to plain SMB2 frames.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace tp3c_test {

namespace {

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left 0, so bind takes a free one and getsockname reads back which; tests run in
  // parallel do not collide.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool read_all(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process.
    ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += size_t(r);
  }
  return true;
}

bool read_frame(int fd, std::string* out) {
  unsigned char h[4];
  if (!read_all(fd, h, 4)) return false;
  // The length is 24 bits, big-endian: bytes 01 00 08 give 65544. A length of 0 yields an empty
  // frame, not a failure.
  size_t n = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
  out->assign(n, '\0');
  return n == 0 || read_all(fd, out->data(), n);
}

// Waits for a connection, giving up every 100 ms to look at stop.
int accept_one(int lfd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

}  // namespace

std::string nbss(const std::string& m) {
  std::string h(4, '\0');
  h[1] = char(m.size() >> 16);
  h[2] = char(m.size() >> 8);
  h[3] = char(m.size());
  return h + m;
}

bool Relay::start(int server_port, Hook hook) {
  server_port_ = server_port;
  hook_ = std::move(hook);
  listen_fd_ = listen_loopback(&port);
  if (listen_fd_ < 0) return false;
  accept_ = std::thread([this] {
    for (;;) {
      int c = accept_one(listen_fd_, stop_);
      if (c < 0) return;
      int conn = ++connections;
      std::lock_guard<std::mutex> l(mu_);
      pumps_.emplace_back([this, c, conn] { serve(c, conn); });
    }
  });
  return true;
}

void Relay::serve(int client, int conn) {
  int server = connect_loopback(server_port_);
  {
    // Recorded for stop, which closes them after the pumps are joined; a close here could let the
    // number be reused while stop still shuts it down.
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(client);
    if (server >= 0) fds_.push_back(server);
  }
  if (server < 0) return;
  // One message in flight at a time: the client waits for each reply.
  std::thread back([this, client, server, conn] {
    std::string f;
    while (read_frame(server, &f)) {
      // With no hook the frame goes on unchanged; an empty vector from the hook drops it.
      for (const std::string& out : hook_ ? hook_(conn, true, f) : std::vector<std::string>{f})
        if (!write_all(client, nbss(out))) return;
    }
    shutdown(client, SHUT_RDWR);
  });
  std::string f;
  while (read_frame(client, &f)) {
    bool ok = true;
    for (const std::string& out : hook_ ? hook_(conn, false, f) : std::vector<std::string>{f})
      ok = ok && write_all(server, nbss(out));
    if (!ok) break;
  }
  // Wakes the reply thread out of its recv on the server socket; without this the join could wait
  // forever.
  shutdown(server, SHUT_RDWR);
  back.join();
}

void Relay::stop() {
  stop_ = true;
  // The accept thread goes first, so pumps_ can no longer grow and is walked below without the
  // lock.
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : pumps_)
    if (t.joinable()) t.join();
  pumps_.clear();
  for (int fd : fds_) close(fd);
  fds_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool ScriptedPeer::start(std::vector<Step> script) {
  script_ = std::move(script);
  listen_fd_ = listen_loopback(&port);
  if (listen_fd_ < 0) return false;
  thread_ = std::thread([this] {
    for (;;) {
      int c = accept_one(listen_fd_, stop_);
      if (c < 0) return;
      std::vector<Step> steps = script_;
      steps.push_back({"", 50});  // drain the request so closing does not reset the connection
      for (const Step& s : steps) {
        if (!s.bytes.empty() && !write_all(c, s.bytes)) break;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.pause_ms);
        // The pause is spent reading, in 10 ms slices so that stop cuts it short. A peer that
        // closes ends only this wait; the next step is still tried.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          char sink[4096];
          pollfd p{c, POLLIN, 0};
          if (poll(&p, 1, 10) > 0 && recv(c, sink, sizeof sink, 0) <= 0) break;
        }
      }
      close(c);
    }
  });
  return true;
}

void ScriptedPeer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

Relay::Hook attack_hook(Attack attack) {
  // std::function copies its target, so the counter is shared by pointer; it is atomic because
  // connections have their own threads.
  auto reads = std::make_shared<std::atomic<int>>(0);
  return [attack, reads](int, bool from_server, const std::string& f) {
    std::string g = f;
    auto u16 = [&](size_t at) { return unsigned(uint8_t(g[at]) | uint8_t(g[at + 1]) << 8); };
    auto set16 = [&](size_t at, unsigned v) { g[at] = char(v), g[at + 1] = char(v >> 8); };
    // Encrypted messages start with 0xFD and pass untouched, as does anything too short for the
    // 64-byte header and 8 bytes of body.
    bool plain = g.size() >= 64 + 8 && uint8_t(g[0]) == 0xFE;
    if (!plain) return std::vector<std::string>{g};
    unsigned cmd = u16(12);
    uint32_t status = u16(8) | uint32_t(u16(10)) << 16;
    if (!from_server && cmd == 0 && attack.rewrite_dialects && g.size() >= 64 + 38) {
      set16(64 + 2, 1);             // DialectCount
      set16(64 + 36, 0x0210);       // the first dialect
      set16(64 + 32, 0);            // no negotiate contexts
      for (int i = 0; i < 4; ++i) g[64 + 28 + i] = 0;
      g.resize(64 + 38);
    }
    if (from_server && cmd == 1 && status == 0 && attack.guest_flag) set16(64 + 2, u16(64 + 2) | 0x0001);
    // The count moves only for successful READ answers, and the equality holds once: with
    // tamper_read 2 the first passes, the second is changed, later ones pass.
    if (from_server && cmd == 8 && status == 0 && attack.tamper_read && ++*reads == attack.tamper_read)
      g[g.size() - 100] ^= 1;
    return std::vector<std::string>{g};
  };
}

}  // namespace tp3c_test
