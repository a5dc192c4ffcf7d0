// A hostile HTTP server on 127.0.0.1 reached through libcurl: short and
// over-long bodies, trickled bytes, redirects to other schemes, endless headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tpiptv.h"

namespace {

const std::string kList = "#EXTM3U\n#EXTINF:-1,One\nhttp://m/1\n";

struct Answer {
  std::string bytes;
  bool trickle = false;
};

class HostileServer {
 public:
  explicit HostileServer(std::map<std::string, Answer> routes) : routes_(std::move(routes)) {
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
  ~HostileServer() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  int port() const { return port_; }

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
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      auto it = routes_.find(path);
      std::string out = it == routes_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second.bytes;
      if (it != routes_.end() && it->second.trickle) {
        for (char ch : out) {
          if (send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
          usleep(500);
        }
      } else {
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  std::map<std::string, Answer> routes_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::string ok(const std::string& body, size_t declared, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + body + extra;
}

TEST(IptvHostileServer, LengthsTrickleRedirectsAndHeaders) {
  std::string endless = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 2000; ++i) endless += "ETag: \"" + std::string(100, 'e') + "\"\r\n";
  endless += "Content-Length: " + std::to_string(kList.size()) + "\r\n\r\n" + kList;
  HostileServer srv({
      {"/short.m3u", {ok(kList, 1000)}},
      {"/extra.m3u", {ok(kList, kList.size(), "#EXTINF:-1,Smuggled\nhttp://m/evil\n")}},
      {"/trickle.m3u", {ok(kList, kList.size()), true}},
      {"/file.m3u", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}},
      {"/gopher.m3u", {"HTTP/1.1 302 Found\r\nLocation: gopher://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"}},
      {"/headers.m3u", {endless}},
      {"/garbage.m3u", {"SSH-2.0-OpenSSH_9\r\n\r\n"}},
  });
  ASSERT_GT(srv.port(), 0);
  tpiptv_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  tpiptv_cache_set_max_age(0);
  auto url = [&](const char* p) { return "{\"URL\":\"http://127.0.0.1:" + std::to_string(srv.port()) + p + "\"}"; };
  char buf[8192];
  struct {
    const char* path;
    int code;
    const char* needle;
  } cases[] = {
      {"/short.m3u", -4, "network: "},
      {"/extra.m3u", 0, "\"One\""},
      {"/trickle.m3u", 0, "\"One\""},
      {"/file.m3u", -5, "HTTP 302 from"},
      {"/gopher.m3u", -5, "HTTP 302 from"},
      {"/headers.m3u", 0, "\"One\""},
      {"/garbage.m3u", -4, "network: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    int rc = tpiptv_list(url(c.path).c_str(), "", buf, sizeof buf);
    EXPECT_EQ(rc, c.code) << buf;
    EXPECT_NE(std::string(buf).find(c.needle), std::string::npos) << buf;
    EXPECT_EQ(std::string(buf).find("Smuggled"), std::string::npos);
  }
  tpiptv_set_io(nullptr);
  tpiptv_cache_clear();
}

}  // namespace
