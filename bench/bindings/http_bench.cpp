// 1,000 sequential small GETs to nginx on loopback through the host
// transport's request table, beside ab(1) against the same server in the
// same run. Also counts the connections nginx accepted for our requests.
#include "quorvane_io.h"
#include "test_servers.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

using namespace tp_test;

namespace {

constexpr int kRequests = 1000;

// user is the pointer run() puts in q.ctx, so it must point at a live uint64_t. The data is
// dropped and only its length is added up.
int onBody(void* user, const void*, uint64_t len) {
  *static_cast<uint64_t*>(user) += len;
  return 0;
}

// Gives nginx's count of accepted connections, or -1 when the request fails or the page doesn't
// match; main prints the difference only when both readings are valid.
int64_t accepted(const std::string& statusURL) {
  quorvane_io* io = QuorvaneIO::shared().ioPointer();
  char *body = nullptr, *err = nullptr;
  int64_t status = 0;
  int64_t n = -1;
  if (io->http_get(io->ctx, statusURL.c_str(), &body, &status, &err) == 0 && body) {
    // "server accepts handled requests\n A H R"
    std::cmatch m;
    // The \s+ runs over the line break after the heading, so the first number is captured:
    // "requests\n 5 5 9" gives 5, the accepts column.
    if (std::regex_search(body, m, std::regex("requests\\s+(\\d+)"))) n = std::stoll(m[1]);
  }
  io->free_buf(io->ctx, body);
  io->free_buf(io->ctx, err);
  return n;
}

// -c 1 keeps ab sequential like our loop. A failed run or output without a rate line gives -1.
double abRate(const std::string& url, bool keepAlive) {
  int rc = 0;
  std::string out = run_command(std::string("ab -q ") + (keepAlive ? "-k " : "") + "-n " + std::to_string(kRequests) +
                                    " -c 1 " + url + " 2>&1",
                                &rc);
  std::smatch m;
  if (rc != 0 || !std::regex_search(out, m, std::regex("Requests per second:\\s+([0-9.]+)"))) return -1;
  return std::stod(m[1]);
}

}  // namespace

int main() {
  TempDir dir("tpbind-bench");
  std::filesystem::create_directories(dir.path + "/www");
  write_text(dir.path + "/www/small.txt", std::string(512, 's'));
  Nginx nginx;
  // nginx closes a connection once it has served keepalive_requests, so the limit is set far above
  // the warm-up, the 1,000 timed GETs and the status reads.
  const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + dir.path +
                              "/www;\n    keepalive_requests 100000;\n"
                              "    location = /status { stub_status; }\n  }\n";
  if (!nginx.start(dir.path, servers, 1)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = nginx.url(0, "/small.txt");
  QuorvaneIO::shared().install();
  const quorvane_http* h = QuorvaneIO::shared().httpPointer();

  // True only for a 200, so an error page doesn't count as ok. It adds to *bytes without resetting
  // it.
  auto run = [&](uint64_t* bytes) {
    quorvane_http_request q;
    std::memset(&q, 0, sizeof q);
    q.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
    q.method = "GET";
    q.url = url.c_str();
    q.on_body = onBody;
    q.ctx = bytes;
    int64_t status = 0;
    char* err = nullptr;
    int rc = h->request(h->ctx, &q, &status, &err);
    h->free_buf(h->ctx, err);
    return rc == 0 && status == 200;
  };
  uint64_t bytes = 0;
  for (int i = 0; i < 20; ++i) run(&bytes);  // warm-up

  const int64_t before = accepted(nginx.url(0, "/status"));
  // Drops the warm-up's bytes; a full run then prints 1,000 x 512 = 512000.
  bytes = 0;
  int ok = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) ok += run(&bytes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read before ab starts, or ab's own connections would be counted as ours.
  const int64_t after = accepted(nginx.url(0, "/status"));

  const double ours = kRequests / secs;
  const double ab = abRate(url, false);
  const double abKeepAlive = abRate(url, true);
  std::printf("sequential GETs: %d of %d ok, %llu body bytes\n", ok, kRequests, (unsigned long long)bytes);
  std::printf("quorvane_http request:  %8.0f req/s\n", ours);
  std::printf("ab -n %d -c 1:        %8.0f req/s (new connection per request)\n", kRequests, ab);
  std::printf("ab -k -n %d -c 1:     %8.0f req/s (keep-alive)\n", kRequests, abKeepAlive);
  if (before >= 0 && after >= 0)
    std::printf("connections nginx accepted during the run: %lld (the status requests share them)\n",
                (long long)(after - before));
  // The bar is ab without keep-alive: at 12000 req/s we need 6000. Without the ab > 0 test, a
  // failed ab (-1) would be beaten by any rate.
  std::printf("goal (>= half of ab): %s\n", ab > 0 && ours >= ab / 2 ? "met" : "NOT met");
  // The exit code reports failed requests only; a missed goal is just printed.
  return ok == kRequests ? 0 : 1;
}
