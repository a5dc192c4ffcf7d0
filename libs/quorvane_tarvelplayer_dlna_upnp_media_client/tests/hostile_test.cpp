// A hostile HTTP server on 127.0.0.1 reached through libcurl: short and
// over-long bodies, trickled bytes, redirects elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "curl_transport.h"
#include "dlna_fixture.h"
#include "quorvane_http_helpers.h"
#include "tprch.h"

using namespace dlnatest;

namespace {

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
  void set(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[path] = std::move(a);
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
      size_t cl = req.find("Content-Length: ");
      if (cl != std::string::npos) {
        size_t want = std::stoul(req.substr(cl + 16)), have = req.size() - req.find("\r\n\r\n") - 4;
        while (have < want) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          have += size_t(n);
        }
      }
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      Answer a;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = routes_.find(path);
        a = it == routes_.end() ? Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"} : it->second;
      }
      if (a.trickle) {
        for (char ch : a.bytes) {
          if (send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
          usleep(200);
        }
      } else {
        send(c, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  std::mutex mu_;
  std::map<std::string, Answer> routes_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::string http(const std::string& body, const std::string& extra_headers = "", long claimed = -1) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(claimed < 0 ? long(body.size()) : claimed) + "\r\n" + extra_headers + "\r\n" + body;
}

TEST(DlnaHostile, DescriptionsAndAnswers) {
  reset_library();
  HostileServer srv({});
  ASSERT_GT(srv.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  std::string desc = description("uuid:H", "urn:schemas-upnp-org:device:MediaServer:1", "/cd");
  std::string didl = "<DIDL-Lite><item id=\"1\"><dc:title>one</dc:title><res protocolInfo=\"http-get:*:video/mp4:*\">" +
                     base + "/v.mp4</res></item></DIDL-Lite>";
  std::string browse = soap_ok("Browse", "<Result>" + esc(didl) + "</Result><NumberReturned>1</NumberReturned>"
                                         "<TotalMatches>1</TotalMatches><UpdateID>1</UpdateID>");
  const quorvane_io* io = quorvane_io_over_http(test_curl_http(), nullptr);
  const tprch_handler* h = tprch_get();
  static char out[65536];
  std::string settings = "{\"UDN\":\"uuid:H\",\"Location\":\"" + base + "/d.xml\"}";

  struct Case {
    const char* what;
    Answer d, cd;
    int rc;
    const char* err;  // prefix
  } cases[] = {
      {"trickled", {http(desc), true}, {http(browse), true}, 0, ""},
      {"extra bytes", {http(desc) + "GARBAGE"}, {http(browse) + "<x>"}, 0, ""},
      {"short description", {http(desc, "", long(desc.size()) + 100)}, {http(browse)}, TPRCH_E_NETWORK,
       "description fetch failed: "},
      {"redirect elsewhere", {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:1/d.xml\r\nContent-Length: 0\r\n\r\n"},
       {http(browse)}, TPRCH_E_NETWORK, "description fetch failed: HTTP 302"},
      {"short answer", {http(desc)}, {http(browse, "", long(browse.size()) + 50)}, TPRCH_E_NETWORK, "transport: "},
      {"answer cut mid-XML", {http(desc)}, {http(browse.substr(0, browse.size() / 2))}, TPRCH_E_PROTOCOL, "SOAP Browse"},
  };
  for (const auto& c : cases) {
    tpdmc_devices_clear();
    tpdmc_cache_clear();
    srv.set("/d.xml", c.d);
    srv.set("/cd", c.cd);
    int rc = h->list(io, settings.c_str(), "0", out, sizeof out);
    EXPECT_EQ(rc, c.rc) << c.what << ": " << tpdmc_last_error();
    if (rc == 0) EXPECT_NE(std::string(out).find("\"name\":\"one\""), std::string::npos) << c.what;
    else EXPECT_EQ(std::string(tpdmc_last_error()).rfind(c.err, 0), 0u) << c.what << ": " << tpdmc_last_error();
    if (std::string(c.err).rfind("description", 0) == 0) EXPECT_EQ(tpdmc_device_count(), 0) << c.what;
  }
}

}  // namespace
