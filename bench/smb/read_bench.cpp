// Streaming reads against smbd on loopback: 256 MiB by sequential 64 KiB calls, signed
// (3.1.1, GMAC) and on an encrypted share, beside `smbclient -c 'get ...'` of the same
// file in the same run; then connect, open a share and list 10,000 entries.
#include "smbd.h"

#include "tpsmb3c.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

namespace {

constexpr size_t kSize = 256u << 20;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double our_read(int port, const char* share) {
  if (tpsmb3c_connect("127.0.0.1", port, "", "smbtest", "Secret123") != 0) {
    std::fprintf(stderr, "connect: %s\n", tpsmb3c_last_error());
    return -1;
  }
  auto t0 = clock_type::now();
  int h = tpsmb3c_open(share, "big.bin");
  if (h <= 0) {
    std::fprintf(stderr, "open: %s\n", tpsmb3c_last_error());
    return -1;
  }
  std::vector<char> buf(65536);
  int64_t off = 0;
  while (off < int64_t(kSize)) {
    int64_t n = tpsmb3c_read_at(h, off, buf.data(), 65536);
    if (n <= 0) {
      std::fprintf(stderr, "read: %s\n", tpsmb3c_last_error());
      return -1;
    }
    off += n;
  }
  tpsmb3c_close(h);
  double s = seconds_since(t0);
  tpsmb3c_disconnect();
  return s;
}

}  // namespace

int main() {
  tp3c_test::Smbd server;
  if (!server.start("", "")) {
    std::fprintf(stderr, "smbd: %s\n", server.error.c_str());
    return 1;
  }
  std::string data = tp3c_test::pattern_bytes(kSize, 7);
  for (const char* d : {"/share", "/secure"}) std::ofstream(server.dir + d + "/big.bin", std::ios::binary) << data;
  std::filesystem::create_directories(server.dir + "/share/many");
  for (int i = 0; i < 10000; ++i) std::ofstream(server.dir + "/share/many/file" + std::to_string(i) + ".mkv");

  double mib = double(kSize) / (1 << 20);
  struct Row {
    const char* name;
    const char* share;
  } rows[] = {{"signed (3.1.1, AES-GMAC)", "media"}, {"encrypted share (3.1.1, AES-128-GCM)", "secure"}};
  for (const Row& r : rows) {
    double best_ours = 1e9, best_ref = 1e9;
    for (int i = 0; i < 3; ++i) {
      double o = our_read(server.port, r.share);
      double c = server.smbclient_get_seconds(r.share, "big.bin", "");
      if (o > 0 && o < best_ours) best_ours = o;
      if (c > 0 && c < best_ref) best_ref = c;
    }
    std::printf("%-40s ours %8.1f MiB/s   smbclient get %8.1f MiB/s   ratio %.2f\n", r.name,
                mib / best_ours, mib / best_ref, best_ref / best_ours);
  }

  double best = 1e9;
  int items = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = clock_type::now();
    if (tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123") != 0) return 1;
    items = tpsmb3c_list("media", "many");
    double s = seconds_since(t0);
    tpsmb3c_disconnect();
    if (s < best) best = s;
  }
  std::printf("%-40s %d items in %.3f s (goal: under 1 s)\n", "connect, open share, list", items, best);
  return 0;
}
