// Network opens: request headers, TLS verification, protocol limits, deadlines and abort.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "helpers.h"
#include "tp_hostile_http.h"
#include "tp_http_servers.h"
#include "tpjson.h"

namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1 that serves one body.
class HttpServer {
 public:
  std::string body;
  std::string required_header;  // "Name: value"; 401 without it
  size_t stall_after = std::string::npos;  // body bytes sent before the server stops answering
  bool no_response = false;              // read the request, then say nothing

  std::atomic<int> accepted{0};
  std::atomic<bool> stalled{false};

  HttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HttpServer() { stop(); }

  void start() { thread_ = std::thread([this] { loop(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  std::string url(const std::string &path = "/clip.ts") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  void hold() {
    stalled = true;
    while (!stop_) usleep(10000);
  }
  bool send_all(int fd, const char *p, size_t n) {
    while (n) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(c)) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_ += req;
    }
    if (no_response) return hold();
    if (!required_header.empty() && req.find("\r\n" + required_header + "\r\n") == std::string::npos) {
      std::string r = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(c, r.data(), r.size());
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(c, head.data(), head.size())) return;
    size_t n = stall_after < body.size() ? stall_after : body.size();
    if (!send_all(c, body.data(), n)) return;
    if (n < body.size()) hold();
  }
  void loop() {
    while (wait_readable(fd_)) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted++;
      serve(c);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string requests_;
};

class EngineNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    clip_ = tt::read_file(tt::make_av_clip(*dir_, "clip.ts"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static tt::TempDir *dir_;
  static std::string clip_;
};
tt::TempDir *EngineNet::dir_ = nullptr;
std::string EngineNet::clip_;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(EngineNet, RequestHeadersReachTheServer) {
  const struct {
    const char *options;
    bool opens;
  } cases[] = {
      {nullptr, false},
      {"{\"http_headers\":{\"X-Token\":\"s3cret\",\"Accept-Language\":\"en\"}}", true},
      {"{\"http_headers\":\"X-Token: s3cret\\r\\nAccept-Language: en\"}", true},
      {"{\"http_headers\":\"X-Token: s3cret\\n\"}", true},
      // A value that would smuggle another header line is dropped, not sent.
      {"{\"http_headers\":{\"X-Token\":\"s3cret\\r\\nX-Evil: 1\"}}", false},
      {"{\"http_headers\":{\"Bad Name\":\"s3cret\"}}", false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.options ? k.options : "no options");
    HttpServer srv;
    srv.body = clip_;
    srv.required_header = "X-Token: s3cret";
    srv.start();
    tppe_ctx *c = tppe_open_path(srv.url().c_str(), k.options);
    EXPECT_EQ(c != nullptr, k.opens) << tppe_last_open_error();
    if (!k.opens) {
      EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
      EXPECT_NE(std::string(tppe_last_open_error()).find("401"), std::string::npos) << tppe_last_open_error();
    }
    EXPECT_EQ(srv.requests().find("X-Evil"), std::string::npos);
    if (c) {
      ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
      EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
      EXPECT_GT(c->stats.presented, 0);
      EXPECT_EQ(c->bytes_read, 0);  // counted for byte sources only
      tppe_close(c);
    }
    srv.stop();
  }
}

TEST_F(EngineNet, ReadDeadlineEndsAStalledStream) {
  HttpServer srv;
  srv.body = clip_;
  srv.stall_after = clip_.size() * 3 / 4;
  srv.start();
  tppe_ctx *c = tppe_open_path(srv.url().c_str(), "{\"read_timeout_ms\":300}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  EXPECT_EQ(tt::play_to_end(c), 2);
  EXPECT_TRUE(srv.stalled);
  EXPECT_EQ(c->guard_tripped, 1);
  EXPECT_STREQ(tppe_last_error(c), "av_read_frame: no data from the server for 300 ms");
  EXPECT_GT(c->stats.presented + c->stats.dropped, 0);
  tppe_close(c);
}

TEST_F(EngineNet, AbortReleasesABlockedPumpAndClose) {
  HttpServer srv;
  srv.body = clip_;
  srv.stall_after = clip_.size() * 3 / 4;
  srv.start();
  tppe_ctx *c = tppe_open_path(srv.url().c_str(), "{\"read_timeout_ms\":30000}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  std::atomic<int32_t> result{0};
  std::thread pump([&] {
    int32_t r;
    while ((r = tppe_pump(c, 20)) >= 0 && r != 2) {
    }
    result = r;
  });
  while (!srv.stalled) usleep(5000);
  usleep(100000);  // let the pump block in its read
  auto t0 = std::chrono::steady_clock::now();
  tppe_abort(c);
  pump.join();
  tppe_close(c);
  double took = seconds_since(t0);
  EXPECT_EQ(result, TPPE_E_CLOSED);
  EXPECT_LT(took, 30.0 / 2) << "the read deadline, not the abort, released the pump";
}

TEST_F(EngineNet, InterruptReleasesABlockedOpen) {
  HttpServer srv;
  srv.no_response = true;
  srv.start();
  std::atomic<int32_t> cancel{0};
  tppe_ctx *c = reinterpret_cast<tppe_ctx *>(1);
  int32_t code = 0;
  std::string error;  // the open error is the opening thread's
  std::thread opener([&] {
    c = tppe_open_path_interruptible(
        srv.url().c_str(), "{\"open_timeout_ms\":30000,\"read_timeout_ms\":30000}",
        [](void *p) -> int32_t { return static_cast<std::atomic<int32_t> *>(p)->load(); }, &cancel);
    code = tppe_last_open_error_code();
    error = tppe_last_open_error();
  });
  while (srv.requests().empty()) usleep(5000);
  auto t0 = std::chrono::steady_clock::now();
  cancel = 1;
  opener.join();
  EXPECT_LT(seconds_since(t0), 30.0 / 2) << "a deadline, not the cancel, ended the open";
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(code, TPPE_E_OPEN);
  EXPECT_EQ(error, "avformat_open_input: cancelled");
}

TEST_F(EngineNet, OpenDeadline) {
  HttpServer srv;
  srv.no_response = true;
  srv.start();
  tppe_ctx *c = tppe_open_path(srv.url().c_str(), "{\"open_timeout_ms\":200,\"read_timeout_ms\":30000}");
  EXPECT_EQ(c, nullptr);
  EXPECT_STREQ(tppe_last_open_error(), "avformat_open_input: timed out after 200 ms");

  // A server that accepts at the socket level and never reads (no accept call at all).
  int port = 0;
  int hole = tp_test::silent_listener(&port);
  ASSERT_GE(hole, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.mp4";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tppe_open_path(url.c_str(), "{\"open_timeout_ms\":300,\"read_timeout_ms\":30000}"), nullptr);
  EXPECT_LT(seconds_since(t0), 30.0 / 2) << "the read deadline, not the open deadline, ended the open";
  EXPECT_STREQ(tppe_last_open_error(), "avformat_open_input: timed out after 300 ms");
  close(hole);
}

TEST_F(EngineNet, UrlsThatWouldListenAreRefused) {
  // A port nobody uses: taken and given back. Another process may bind it meanwhile, so
  // only a listener of this process counts.
  int port = tp_test::free_port();
  ASSERT_GT(port, 0);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const char *const refused_msg = "refused: the URL would make the player listen for connections";
  const std::vector<std::string> refused = {
      "tcp://" + at + "?listen=1",      "tcp://" + at + "?listen",         "TCP://" + at + "?Listen=2",
      "tcp://" + at + "?timeout=5&listen=1", "tls://" + at + "?listen=1",  "crypto:tcp://" + at + "?listen=1",
      "rtmp://" + at + "/live?listen=1", "udp://@" + at + "?listen=1",     "srt://" + at + "?mode=listener",
  };
  for (const std::string &url : refused) {
    SCOPED_TRACE(url);
    std::atomic<bool> done{false};
    bool listened = false;
    tppe_ctx *c = nullptr;
    int32_t code = 0;
    std::string error;  // the open error is the opening thread's
    std::thread opener([&] {
      c = tppe_open_path(url.c_str(), "{\"open_timeout_ms\":3000}");
      code = tppe_last_open_error_code();
      error = tppe_last_open_error();
      done = true;
    });
    while (!done) {
      if (tp_test::listens_on(getpid(), port)) listened = true;
      usleep(2000);
    }
    opener.join();
    EXPECT_FALSE(listened);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(code, TPPE_E_OPEN);
    EXPECT_EQ(error, refused_msg);
  }

  // Receiving addresses and HTTP queries are no server: they fail only by their deadline.
  for (const std::string &url : {"udp://@" + at, "rtp://" + at, "udp://" + at + "?localport=" + std::to_string(port)}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(tppe_open_path(url.c_str(), "{\"open_timeout_ms\":300}"), nullptr);
    EXPECT_STREQ(tppe_last_open_error(), "avformat_open_input: timed out after 300 ms");
  }
  HttpServer srv;
  srv.body = clip_;
  srv.start();
  tppe_ctx *c = tppe_open_path(srv.url("/clip.ts?listen=1&mode=server").c_str(), nullptr);
  EXPECT_NE(c, nullptr) << tppe_last_open_error();
  tppe_close(c);
}

TEST_F(EngineNet, OnlyStreamingProtocolsForUrls) {
  // A listener that would see any connection attempt.
  HttpServer probe;
  probe.no_response = true;
  probe.start();
  std::string port = std::to_string(probe.port());
  const std::vector<std::string> urls = {"ftp://127.0.0.1:" + port + "/x.ts", "gopher://127.0.0.1:" + port + "/x",
                                         "unix:/tmp/nothing-here.sock", "concat:/etc/hostname|/etc/hostname"};
  for (const std::string &url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(tppe_open_path(url.c_str(), nullptr), nullptr);
    EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
  }
  probe.stop();
  EXPECT_EQ(probe.accepted, 0);

  // A local file opens by path and as a file URL.
  std::string path = dir_->file("clip.ts");
  for (const std::string &p : {path, "file:" + path}) {
    tppe_ctx *c = tppe_open_path(p.c_str(), nullptr);
    EXPECT_NE(c, nullptr) << p << ": " << tppe_last_open_error();
    tppe_close(c);
  }
}

// A self-signed certificate for 127.0.0.1 as dir/cert.pem, its key as dir/key.pem.
void make_self_signed(const tt::TempDir &dir) {
  std::string log;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' 2>&1";
  EXPECT_EQ(tt::run(cmd, &log), 0) << log;
}

// An https server with a self-signed certificate, run by python3.
class HttpsPeer {
 public:
  explicit HttpsPeer(const tt::TempDir &dir) {
    make_self_signed(dir);
    cert = dir.file("cert.pem");
    std::string script =
        "import http.server, ssl, sys, os\n"
        "os.chdir(sys.argv[1])\n"
        "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self, *a): pass\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n";
    std::ofstream(dir.file("srv.py")) << script;
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      tp_test::own_group_in_child();
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", dir.file("srv.py").c_str(), dir.path().c_str(), dir.file("cert.pem").c_str(),
             dir.file("key.pem").c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid_ > 0) tp_test::own_group_in_parent(pid_);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    port = std::atoi(line.c_str());
    EXPECT_GT(port, 0) << "python3 https server did not start";
  }
  ~HttpsPeer() { tp_test::stop_group(pid_); }
  std::string cert;
  int port = 0;

 private:
  pid_t pid_ = -1;
};

TEST_F(EngineNet, TlsIsVerifiedByDefault) {
  HttpsPeer peer(*dir_);
  ASSERT_GT(peer.port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(peer.port) + "/clip.ts";
  EXPECT_EQ(tppe_open_path(url.c_str(), nullptr), nullptr);
  EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);

  std::string trusted = "{\"ca_file\":\"" + peer.cert + "\"}";
  for (const std::string &options : {std::string("{\"tls_verify\":false}"), trusted}) {
    tppe_ctx *c = tppe_open_path(url.c_str(), options.c_str());
    EXPECT_NE(c, nullptr) << options << ": " << tppe_last_open_error();
    tppe_close(c);
  }
}

// A caller that walked the redirects itself opens the final URL only: a redirect there
// fails the open rather than taking the headers elsewhere.
TEST_F(EngineNet, RedirectsCanBeRefused) {
  HttpServer elsewhere;
  elsewhere.body = clip_;
  elsewhere.start();
  tp_test::HostileHttpServer origin(
      {{"/clip.ts", {"HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() + "\r\nContent-Length: 0\r\n\r\n"}}});
  ASSERT_GT(origin.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/clip.ts";
  tppe_ctx *c = tppe_open_path(url.c_str(), "{\"http_headers\":{\"X-Token\":\"s3cret\"},\"follow_redirects\":false}");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
  EXPECT_EQ(elsewhere.requests(), "");
  tppe_close(c);
  // Without it the engine follows, as for a URL typed in.
  c = tppe_open_path(url.c_str(), nullptr);
  EXPECT_NE(c, nullptr) << tppe_last_open_error();
  tppe_close(c);
  EXPECT_NE(elsewhere.requests(), "");
  elsewhere.stop();
}

// One nginx with three servers: an https "home", a plain http "home" and a plain http
// server elsewhere, all logging each request's token and cookie. The homes set a cookie with
// every playlist. Four one-second segments follow each other in time.
class EngineOrigins : public ::testing::Test {
 protected:
  enum { kTls, kElsewhere, kHome };
  static void SetUpTestSuite() {
    www_ = new tt::TempDir();
    prefix_ = new tt::TempDir();
    seen_ = 0;
    make_self_signed(*prefix_);
    tt::make_clip(*www_, "seg%d.ts", "160x120:rate=25", "48000:2", 4, "-f segment -segment_time 1");
    const std::string log = " access_log " + prefix_->file("seen.log") + " seen;\n";
    const std::string cookie = "    location ~ \\.m3u8$ { add_header Set-Cookie \"home=c00kie; Path=/\"; }\n";
    const std::string servers =
        "  log_format seen '$server_port $request_uri t=$http_x_token c=$http_cookie';\n"
        "  server {\n    listen 127.0.0.1:@PORT0@ ssl;\n    root " + www_->path() + ";\n" + log +
        "    ssl_certificate " + prefix_->file("cert.pem") + ";\n    ssl_certificate_key " + prefix_->file("key.pem") +
        ";\n" + cookie +
        "    location = /to-http.ts { return 302 http://127.0.0.1:@PORT1@/seg3.ts; }\n"
        "    location = /to-self.ts { return 302 /seg0.ts; }\n  }\n"
        "  server {\n    listen 127.0.0.1:@PORT1@;\n    root " + www_->path() + ";\n" + log +
        "    location = /to-plain.ts { return 302 http://127.0.0.1:@PORT2@/seg0.ts; }\n"
        "    location = /to-https.ts { return 302 https://127.0.0.1:@PORT0@/seg0.ts; }\n  }\n"
        "  server {\n    listen 127.0.0.1:@PORT2@;\n    root " + www_->path() + ";\n" + log + cookie +
        "    location = /moved.ts { return 302 http://127.0.0.1:@PORT1@/seg2.ts; }\n  }\n";
    nginx_ = new tp_test::Nginx();
    if (!nginx_->start(prefix_->path(), servers, 3)) FAIL() << nginx_->error;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete prefix_;
    delete www_;
  }
  void SetUp() override { ASSERT_TRUE(nginx_ && !nginx_->ports.empty() && nginx_->child) << "nginx did not start"; }

  static std::string url(int server, const std::string &path) { return nginx_->url(server, path, server == kTls); }
  static void write_playlist(const std::string &name, const std::vector<std::string> &entries, bool master = false) {
    std::ofstream out(www_->file(name));
    out << "#EXTM3U\n#EXT-X-VERSION:3\n";
    if (!master) out << "#EXT-X-TARGETDURATION:2\n";
    for (const std::string &e : entries) out << (master ? "#EXT-X-STREAM-INF:BANDWIDTH=200000\n" : "#EXTINF:1.0,\n") << e << "\n";
    if (!master) out << "#EXT-X-ENDLIST\n";
  }
  // The requests logged since the last call, as "port path t=token c=cookie" lines.
  static std::vector<std::string> new_requests() {
    std::vector<std::string> out;
    std::istringstream all(tt::read_file(prefix_->file("seen.log")));
    std::string line;
    for (size_t n = 0; std::getline(all, line); n++) {
      if (n >= seen_) out.push_back(line);
    }
    seen_ += out.size();
    return out;
  }
  static int port_of(const std::string &line) { return std::atoi(line.c_str()); }

  static tt::TempDir *www_, *prefix_;
  static tp_test::Nginx *nginx_;
  static size_t seen_;
};
tt::TempDir *EngineOrigins::www_ = nullptr;
tt::TempDir *EngineOrigins::prefix_ = nullptr;
tp_test::Nginx *EngineOrigins::nginx_ = nullptr;
size_t EngineOrigins::seen_ = 0;

// A playlist hands the source's headers and its server's cookies to every entry and segment:
// they reach only the playlist's own origin (scheme, host and port), never another server nor
// plain http after https, and the playlist's cookies survive the segments fetched elsewhere.
// A segment at home that redirects elsewhere is fetched there without them.
TEST_F(EngineOrigins, PlaylistEntriesGetHeadersAndCookiesOnlyOnTheirOrigin) {
  const std::string there = "http://127.0.0.1:" + std::to_string(nginx_->port(kElsewhere));
  write_playlist("mixed.m3u8", {"seg0.ts", there + "/seg1.ts", there + "/seg2.ts", "seg3.ts"});
  write_playlist("master.m3u8", {there + "/variant.m3u8"}, true);
  write_playlist("variant.m3u8", {"seg0.ts", "seg1.ts", "seg2.ts", "seg3.ts"});
  write_playlist("tls.m3u8", {"seg0.ts", there + "/seg1.ts", "seg2.ts", "seg3.ts"});
  write_playlist("moved.m3u8", {"seg0.ts", "seg1.ts", "moved.ts", "seg3.ts"});
  const struct {
    std::string url;
    int home;
    size_t requests;  // playlists and segments
  } cases[] = {
      {url(kHome, "/mixed.m3u8"), kHome, 5},
      {url(kHome, "/master.m3u8"), kHome, 6},
      {url(kTls, "/tls.m3u8"), kTls, 5},
      {url(kHome, "/moved.m3u8"), kHome, 6},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.url);
    new_requests();
    tppe_ctx *c = tppe_open_path(
        k.url.c_str(), "{\"http_headers\":{\"X-Token\":\"s3cret\"},\"tls_verify\":false,\"open_timeout_ms\":20000}");
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    EXPECT_EQ(tt::play_to_end(c), 2) << tppe_last_error(c);
    EXPECT_GT(c->stats.presented + c->stats.dropped, 75);  // all four segments
    tppe_close(c);
    const std::vector<std::string> got = new_requests();
    EXPECT_GE(got.size(), k.requests);
    const int home = nginx_->port(k.home);
    bool first_home = true;
    for (const std::string &line : got) {
      const bool at_home = port_of(line) == home;
      if (line.find(" /moved.ts ") != std::string::npos) continue;  // asked with the token, then without
      EXPECT_EQ(line.find("t=s3cret") != std::string::npos, at_home) << line;
      // The cookie comes with the playlist; every later request at home sends it back.
      if (!first_home || !at_home) {
        EXPECT_EQ(line.find("c=home=c00kie") != std::string::npos, at_home) << line;
      }
      first_home &= !at_home;
    }
  }
}

// Redirects FFmpeg follows itself never lead from https to plain http: the open, or the
// segment, is refused. Every other way keeps working.
TEST_F(EngineOrigins, RedirectsNeverGoFromHttpsToPlainHttp) {
  const struct {
    std::string url;
    bool opens;
  } opens[] = {
      {url(kTls, "/to-http.ts"), false},
      {url(kTls, "/to-self.ts"), true},
      {url(kElsewhere, "/to-plain.ts"), true},
      {url(kElsewhere, "/to-https.ts"), true},
  };
  for (const auto &k : opens) {
    SCOPED_TRACE(k.url);
    tppe_ctx *c = tppe_open_path(k.url.c_str(), "{\"tls_verify\":false}");
    EXPECT_EQ(c != nullptr, k.opens) << tppe_last_open_error();
    if (!k.opens) {
      EXPECT_EQ(tppe_last_open_error_code(), TPPE_E_OPEN);
      EXPECT_STREQ(tppe_last_open_error(), "refused: the server redirected from https to plain http");
    }
    tppe_close(c);
  }

  // The third segment of an https playlist redirects to plain http: it is refused, and the
  // source's headers never go along.
  write_playlist("downgrade.m3u8", {"seg0.ts", "seg1.ts", "to-http.ts", "seg3.ts"});
  for (const char *options : {"{\"tls_verify\":false}", "{\"tls_verify\":false,\"http_headers\":\"X-Token: s3cret\"}"}) {
    SCOPED_TRACE(options);
    new_requests();
    tppe_ctx *c = tppe_open_path(url(kTls, "/downgrade.m3u8").c_str(), options);
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    tt::play_to_end(c);
    EXPECT_GT(c->stats.presented + c->stats.dropped, 45);
    EXPECT_LT(c->stats.presented + c->stats.dropped, 90);  // three segments of four
    tppe_close(c);
    for (const std::string &line : new_requests()) {
      if (port_of(line) == nginx_->port(kElsewhere)) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      }
    }
  }
}

// A playlist hands on no TLS options: its https segments are verified as the URL given to
// the open would be, also when that URL is plain http.
TEST_F(EngineOrigins, SegmentsAreVerifiedLikeTheUrlOpened) {
  const std::string tls = "https://127.0.0.1:" + std::to_string(nginx_->port(kTls));
  write_playlist("verify.m3u8", {tls + "/seg0.ts", tls + "/seg1.ts", tls + "/seg2.ts", tls + "/seg3.ts"});
  const std::string trusted = "{\"ca_file\":\"" + prefix_->file("cert.pem") + "\"}";
  for (const std::string &options : {std::string("{}"), trusted}) {
    SCOPED_TRACE(options);
    const bool verified = options == trusted;
    tppe_ctx *c = tppe_open_path(url(kHome, "/verify.m3u8").c_str(), options.c_str());
    if (!c) {
      EXPECT_FALSE(verified) << tppe_last_open_error();
      continue;
    }
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    tt::play_to_end(c);
    if (verified)
      EXPECT_GT(c->stats.presented + c->stats.dropped, 75);
    else
      EXPECT_EQ(c->stats.presented + c->stats.dropped, 0);
    tppe_close(c);
  }
}

// An MP4 whose index follows its samples, from a server that answers no range requests:
// the index is reached by reading through the samples, which then cannot be read again.
// Opening may succeed; playing ends with an error that says why, never as a silent end.
TEST_F(EngineNet, IndexAtTheEndWithoutRangesIsAnError) {
  tt::TempDir dir;
  tt::make_clip(dir, "late-index.mp4", "320x240:rate=25", "48000:2", 3);
  tt::make_clip(dir, "front-index.mp4", "320x240:rate=25", "48000:2", 3, "-movflags +faststart");
  tp_test::PythonHttpServer srv;
  ASSERT_TRUE(srv.start(dir.path(), dir.file("http.log"))) << "python3 http.server did not start";
  const struct {
    const char *name;
    bool plays;
  } cases[] = {{"/late-index.mp4", false}, {"/front-index.mp4", true}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    tppe_ctx *c = tppe_open_path(srv.url(k.name).c_str(), "{\"open_timeout_ms\":20000}");
    if (!c) {
      EXPECT_FALSE(k.plays) << tppe_last_open_error();
      EXPECT_NE(std::string(tppe_last_open_error()), "");
      continue;
    }
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    int32_t r = tt::play_to_end(c);
    if (k.plays) {
      EXPECT_EQ(r, 2) << tppe_last_error(c);
      EXPECT_GT(c->stats.presented + c->stats.dropped, 50);
    } else {
      EXPECT_EQ(r, TPPE_E_DEMUX);
      EXPECT_EQ(c->stats.presented, 0);
      EXPECT_STREQ(tppe_last_error(c), "cannot play: the server does not allow seeking in this file");
    }
    tppe_close(c);
  }
}

// Playback that fails stops the clock where it was to start: the position does not run on
// while the failed medium stays open, with sound and picture or sound alone.
TEST_F(EngineNet, FailedPlaybackStopsTheClock) {
  tt::TempDir dir;
  tt::make_clip(dir, "late-index.mp4", "320x240:rate=25", "48000:2", 3);
  tp_test::PythonHttpServer srv;
  ASSERT_TRUE(srv.start(dir.path(), dir.file("http.log"))) << "python3 http.server did not start";
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "video and audio" : "audio only");
    tppe_ctx *c = tppe_open_path(srv.url("/late-index.mp4").c_str(), "{\"open_timeout_ms\":20000}");
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    if (!video) {
      ASSERT_EQ(tppe_select(c, -2, -1, -1, -1), 0);
    }
    ASSERT_EQ(tt::play_to_end(c), TPPE_E_DEMUX);
    ASSERT_STREQ(tppe_last_error(c), "cannot play: the server does not allow seeking in this file");
    const int64_t at = tppe_clock_now(c);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(tppe_is_playing(c), 0);
    // Longer than a held clock waits for a first picture.
    for (int i = 0; i < 300; i++) EXPECT_EQ(tppe_pump(c, 10), TPPE_E_DEMUX);
    EXPECT_EQ(tppe_clock_now(c), at);
    tpjson::Document doc;
    ASSERT_TRUE(doc.parse(tppe_status_json(c)));
    EXPECT_EQ(doc.root().get("clock_ticks").get_sint(), at);
    EXPECT_EQ(doc.root().get("playing").get_sint(), 0);
    tppe_close(c);
  }
}

}  // namespace
