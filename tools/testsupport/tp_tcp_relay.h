// A TCP relay on 127.0.0.1 in front of a real server, for network outages: silence() stops
// every byte either way on every connection, new ones included (they are left unaccepted),
// as a network that drops every packet; kill() ends every connection and stops listening,
// so that connecting is refused, as a server that died; restore() passes bytes again and
// listens on the same port. Bytes held back while silent are passed on after it, as TCP
// would deliver them once the network is back.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tp_test {

class TcpRelay {
 public:
  int port = -1;
  std::atomic<int64_t> toClient{0};  // bytes passed from the server

  bool start(int target_port) {
    target_ = target_port;
    if (!listen_on(0)) return false;
    accept_ = std::thread([this] { acceptLoop(); });
    return true;
  }
  void silence() { silent_ = true; }
  void kill() {
    std::lock_guard<std::mutex> l(mu_);
    dead_ = true;
    for (auto &c : conns_) c->end();
  }
  void restore() {
    {
      std::lock_guard<std::mutex> l(mu_);
      dead_ = false;
    }
    silent_ = false;
  }
  void stop() {
    stop_ = true;
    kill();
    if (accept_.joinable()) accept_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto &c : conns_) c->join();
    conns_.clear();
  }
  ~TcpRelay() { stop(); }

 private:
  struct Conn {
    int a = -1, b = -1;
    std::thread up, down;
    std::atomic<int> left{2};
    void end() {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
    }
    void join() {
      end();
      if (up.joinable()) up.join();
      if (down.joinable()) down.join();
      ::close(a);
      ::close(b);
    }
  };

  bool listen_on(int want) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(want));
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
      ::close(fd);
      return false;
    }
    if (want == 0) port = ntohs(sa.sin_port);
    lfd_ = fd;
    return true;
  }

  int connectTarget() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(target_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Waits while silent; false once the connection is to end.
  bool passing() {
    while (silent_ && !stop_ && !dead_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !stop_ && !dead_;
  }

  void pump(Conn *c, int from, int to, bool fromServer) {
    std::vector<char> buf(65536);
    for (;;) {
      if (!passing()) break;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0 || !passing()) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          n = -1;
          break;
        }
        off += w;
      }
      if (n < 0) break;
      if (fromServer) toClient += n;
    }
    c->end();
  }

  void acceptLoop() {
    while (!stop_) {
      if (dead_) {
        if (lfd_ >= 0) {
          ::close(lfd_);
          lfd_ = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (lfd_ < 0 && !listen_on(port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (silent_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int a = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) continue;
      int b = connectTarget();
      if (b < 0) {
        ::close(a);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->a = a;
      c->b = b;
      std::lock_guard<std::mutex> l(mu_);
      if (dead_) {
        c->end();
        ::close(a);
        ::close(b);
        continue;
      }
      c->up = std::thread([this, c] { pump(c.get(), c->a, c->b, false); });
      c->down = std::thread([this, c] { pump(c.get(), c->b, c->a, true); });
      conns_.push_back(c);
    }
    if (lfd_ >= 0) ::close(lfd_);
    lfd_ = -1;
  }

  int target_ = -1;
  int lfd_ = -1;
  std::atomic<bool> silent_{false}, dead_{false}, stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::thread accept_;
};

}  // namespace tp_test
