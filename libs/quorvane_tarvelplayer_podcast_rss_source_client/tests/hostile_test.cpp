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
#include "tppod.h"

namespace {

const std::string kList =
    "<rss><channel><title>One</title><item><guid>g</guid><enclosure url=\"http://m/1\"/></item></channel></rss>";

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

TEST(PodcastHostileServer, LengthsTrickleRedirectsAndHeaders) {
  std::string endless = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 2000; ++i) endless += "X-Pad: " + std::string(100, 'e') + "\r\n";
  endless += "Content-Length: " + std::to_string(kList.size()) + "\r\n\r\n" + kList;
  HostileServer srv({
      {"/short.xml", {ok(kList, 1000)}},
      {"/extra.xml", {ok(kList, kList.size(), "<item><title>Smuggled</title></item>")}},
      {"/trickle.xml", {ok(kList, kList.size()), true}},
      {"/file.xml", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}},
      {"/gopher.xml", {"HTTP/1.1 302 Found\r\nLocation: gopher://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"}},
      {"/headers.xml", {endless}},
      {"/garbage.xml", {"SSH-2.0-OpenSSH_9\r\n\r\n"}},
  });
  ASSERT_GT(srv.port(), 0);
  tppod_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  tppod_cache_set_max_age(0);
  auto url = [&](const char* p) { return "{\"URL\":\"http://127.0.0.1:" + std::to_string(srv.port()) + p + "\"}"; };
  char buf[8192];
  struct {
    const char* path;
    int code;
    const char* needle;
  } cases[] = {
      {"/short.xml", -4, "transport failure for "},
      {"/extra.xml", 0, "\"One\""},
      {"/trickle.xml", 0, "\"One\""},
      {"/file.xml", -5, "HTTP 302 from"},
      {"/gopher.xml", -5, "HTTP 302 from"},
      {"/headers.xml", 0, "\"One\""},
      {"/garbage.xml", -4, "transport failure for "},
  };
  for (bool follow : {false, true}) {
    test_curl_follow_redirects(follow);
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (follow ? " following" : ""));
      int rc = tppod_list(url(c.path).c_str(), "", buf, sizeof buf);
      std::string out = buf;
      if (follow && (std::string(c.path) == "/file.xml" || std::string(c.path) == "/gopher.xml")) {
        EXPECT_NE(rc, 0) << out;  // the transport refuses to go there
        EXPECT_EQ(out.find("root:"), std::string::npos);
        continue;
      }
      EXPECT_EQ(rc, c.code) << out;
      EXPECT_NE(out.find(c.needle), std::string::npos) << out;
      EXPECT_EQ(out.find("Smuggled"), std::string::npos);
    }
  }
  test_curl_follow_redirects(false);
  tppod_set_io(nullptr);
  tppod_cache_clear();
  tppod_cache_set_max_age(21600);
}

}  // namespace
