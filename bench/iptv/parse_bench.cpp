// parse_body over a generated 50,000-entry playlist; the reference beside it
// is a bare line count of the same bytes (the least any reader must do).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

// Times parse_body on one generated playlist over five rounds and keeps the fastest, next to the
// fastest newline count. The exit code is 0 below half a second, 2 otherwise and 1 when parsing
// fails.
int main() {
  const int n = 50000;
  const std::string m3u = make_m3u(n, 500);
  double best = 1e9, ref_best = 1e9;
  size_t channels = 0;
  for (int round = 0; round < 5; ++round) {
    // Each round gets a fresh writable copy, made before the clock starts; the extra byte holds
    // the terminating NUL.
    char* body = static_cast<char*>(std::malloc(m3u.size() + 1));
    std::memcpy(body, m3u.c_str(), m3u.size() + 1);
    tpiptv_playlist* p = nullptr;
    char err[400];
    double t0 = now_s();
    int rc = parse_body("http://h/bench.m3u", body, m3u.size(), 0, &p, err, sizeof err);
    double t1 = now_s();
    if (rc != 0) {
      std::printf("parse_body failed: %s\n", err);
      return 1;
    }
    channels = p->channels.size();
    playlist_free(p);
    best = std::min(best, t1 - t0);

    double r0 = now_s();
    size_t lines = 0;
    for (char c : m3u) lines += c == '\n';
    // The volatile store keeps the optimiser from dropping the count as unused.
    volatile size_t sink = lines;
    (void)sink;
    ref_best = std::min(ref_best, now_s() - r0);
  }
  std::printf("iptv parse_body: %d entries, %.1f MiB, %zu channels\n", n, m3u.size() / 1048576.0, channels);
  std::printf("  ours      %.3f s (goal < 0.500 s)\n", best);
  std::printf("  reference %.3f s (line count of the same bytes)\n", ref_best);
  std::printf("  peak RSS  %ld KiB\n", peak_rss_kib());
  return best < 0.5 ? 0 : 2;
}
