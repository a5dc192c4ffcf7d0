// Reads a 64 MiB nginx index (about 650000 entries) and reports the time and
// throughput of the directory-index parser.
#include <chrono>
#include <cstdio>
#include <string>

#include "tpfsc.h"

// Builds one index page in memory, exactly as long as the page limit it sets, and parses it three
// times, printing the result code, entry count and speed of each round. Each result is freed
// before the next parse.
int main() {
  const size_t limit = 67108864;
  std::string page = "<html><head><title>Index of /big/</title></head><body><h1>Index of /big/</h1><pre>\n";
  const std::string tail = "</pre></body></html>";
  // An entry line is well under 200 bytes, so stopping 200 short leaves room for the tail and
  // keeps the unsigned padding length below from wrapping around.
  for (int i = 0; page.size() + 200 < limit; ++i)
    page += "<a href=\"file%20" + std::to_string(i) + ".mkv\">file " + std::to_string(i) +
            ".mkv</a>                                  17-Dec-2026 02:21            " + std::to_string(i * 7) + "\n";
  page.append(limit - page.size() - tail.size(), ' ');
  page += tail;
  tpdlp_limits lim{};
  lim.max_page_bytes = int64_t(limit);
  lim.max_entries = 1000000;
  for (int round = 0; round < 3; ++round) {
    tpdlp_result r;
    auto t0 = std::chrono::steady_clock::now();
    int rc = tpdlp_parse(page.data(), page.size(), "http://h/big/", &lim, &r);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("rc=%d entries=%lld bytes=%zu time=%.3f s (%.0f MiB/s)\n", rc, (long long)r.count, page.size(), s,
                double(page.size()) / (1024.0 * 1024.0) / s);
    tpdlp_free(&r);
  }
  return 0;
}
