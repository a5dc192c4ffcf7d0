// A hostile HTTP/1.1 server on 127.0.0.1 for client tests: each path answers a fixed byte
// string, sent whole or one byte at a time, then the connection is closed. Wrong lengths,
// extra bytes, redirects elsewhere and garbage are written into the answers by the test;
// set() replaces one while the server runs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tp_test {

struct HostileAnswer {
  std::string bytes;
  bool trickle = false;
  bool endless = false;  // after the bytes, filler until the client goes away
};

class HostileHttpServer {
 public:
  explicit HostileHttpServer(std::map<std::string, HostileAnswer> routes) : routes_(std::move(routes)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~HostileHttpServer() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void set(const std::string& path, HostileAnswer a) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[path] = std::move(a);
  }
  // The request heads received so far, oldest first.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      // Read a request body fully so the client sees our answer, not a reset.
      size_t cl = req.find("Content-Length: "), end = req.find("\r\n\r\n");
      if (cl != std::string::npos && end != std::string::npos) {
        size_t want = std::strtoul(req.c_str() + cl + 16, nullptr, 10), have = req.size() - end - 4;
        while (have < want) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          have += size_t(n);
        }
      }
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      HostileAnswer a;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req.substr(0, end));
        auto it = routes_.find(path);
        a = it == routes_.end() ? HostileAnswer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"} : it->second;
      }
      const std::string& out = a.bytes;
      if (a.trickle) {
        for (char ch : out) {
          if (send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
          usleep(500);
        }
      } else {
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      if (a.endless) {
        const std::string filler(65536, 'x');
        while (!stop_) {
          pollfd w{c, POLLOUT, 0};
          if (poll(&w, 1, 20) <= 0) continue;
          if (send(c, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0 && errno != EAGAIN) break;
        }
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  std::mutex mu_;
  std::map<std::string, HostileAnswer> routes_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A 200 answer that declares `declared` bytes and sends the body, then `extra`.
inline std::string http_ok(const std::string& body, size_t declared, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + body + extra;
}

}  // namespace tp_test
