// A stream URL with credential headers as playback opens it: the redirect walked through
// the host transport, then the engine's own HTTP input (FFmpeg, redirects off, the
// engine's protocol options) reading the whole final URL, beside curl(1) fetching the
// same URL with the same header, in one run: medians of alternating runs.
extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "quorvane_io.h"
#include "test_servers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tp_test;

namespace {

constexpr int64_t kFileBytes = int64_t(1) << 30;
constexpr int kRuns = 9;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours: resolve, then read every byte of the final URL through FFmpeg's HTTP input.
int64_t ours(const std::string& url, const std::string& header) {
  std::string error;
  auto to = QuorvaneIO::shared().resolveStream(url, {header}, 15000, &error);
  if (!to) {
    std::fprintf(stderr, "resolve: %s\n", error.c_str());
    return -1;
  }
  std::string headers;
  for (const std::string& l : to->headerLines) headers += l + "\r\n";
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "http,https,tls,tcp", 0);
  av_dict_set(&opts, "headers", headers.c_str(), 0);
  av_dict_set(&opts, "max_redirects", "0", 0);
  av_dict_set_int(&opts, "rw_timeout", 31000000, 0);
  AVIOContext* io = nullptr;
  int rc = avio_open2(&io, to->url.c_str(), AVIO_FLAG_READ, nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return -1;
  std::vector<unsigned char> buf(65536);
  int64_t total = 0;
  for (;;) {
    int n = avio_read(io, buf.data(), int(buf.size()));
    if (n <= 0) break;
    total += n;
  }
  avio_closep(&io);
  return total;
}

bool curlFetch(const std::string& url, const std::string& header) {
  int rc = 0;
  run_command("curl -sS -f -L -o /dev/null -H '" + header + "' '" + url + "'", &rc);
  return rc == 0;
}

}  // namespace

int main() {
  TempDir dir("tpbind-stream-bench");
  std::filesystem::create_directories(dir.path + "/www/a");
  {
    std::FILE* f = std::fopen((dir.path + "/www/a/v.bin").c_str(), "wb");
    std::vector<char> block(1 << 20, 'v');
    for (int64_t at = 0; f && at < kFileBytes; at += int64_t(block.size())) std::fwrite(block.data(), 1, block.size(), f);
    if (f) std::fclose(f);
  }
  Nginx nginx;
  const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + dir.path +
                              "/www;\n    access_log off;\n    location = /play { return 302 /a/v.bin; }\n  }\n";
  if (!nginx.start(dir.path, servers, 1)) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.error.c_str());
    return 1;
  }
  const std::string url = nginx.url(0, "/play");
  const std::string header = "X-Emby-Token: bench-token";
  ours(url, header);  // warm the page cache and both paths
  curlFetch(url, header);
  std::vector<double> mine, theirs;
  bool ok = true;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ok = ours(url, header) == kFileBytes && ok;
    mine.push_back(double(kFileBytes) / seconds(t0) / 1e6);
    t0 = std::chrono::steady_clock::now();
    ok = curlFetch(url, header) && ok;
    theirs.push_back(double(kFileBytes) / seconds(t0) / 1e6);
  }
  const double a = median(mine), b = median(theirs);
  std::printf("stream of %lld MiB behind a redirect, median of %d alternating runs\n", (long long)(kFileBytes >> 20),
              kRuns);
  std::printf("host transport redirect walk + engine HTTP input: %8.0f MB/s\n", a);
  std::printf("curl -L -o /dev/null:                              %8.0f MB/s\n", b);
  std::printf("ratio %.2f; goal (>= 0.9 x curl): %s\n", a / b, a >= 0.9 * b ? "met" : "NOT met");
  return ok ? 0 : 1;
}
