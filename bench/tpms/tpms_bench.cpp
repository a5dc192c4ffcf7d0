// Reads a 256 MiB file through the stream exports from the local test server, in the
// 64 KiB reads the stream bridge makes, beside a plain TCP copy of the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include "test_server.h"
#include "tpms3c.h"

namespace {

constexpr uint64_t kSize = 256ull << 20;
constexpr int kChunk = 65536;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double plain_tcp() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(ls, 1);
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread server([&] {
    int fd = accept(ls, nullptr, nullptr);
    std::vector<uint8_t> buf(kChunk);
    const std::string name = "/Bench/big.bin";
    for (uint64_t off = 0; off < kSize; off += kChunk) {
      for (int i = 0; i < kChunk; ++i) buf[size_t(i)] = tpmstest::file_byte(name, off + uint64_t(i));
      for (size_t sent = 0; sent < buf.size();) sent += size_t(send(fd, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL));
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(kChunk);
  uint64_t got = 0;
  for (ssize_t r; (r = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += uint64_t(r);
  double s = seconds_since(t0);
  server.join();
  close(fd);
  close(ls);
  if (got != kSize) std::fprintf(stderr, "plain copy got %llu bytes\n", (unsigned long long)got);
  return s;
}

double through_client(const char* dialect) {
  tpmstest::Server srv(dialect);
  srv.tree["/Bench"] = tpmstest::Folder{"Bench", "/Bench", {}, {}};
  srv.add_file("/Bench", "big.bin", kSize);
  if (tpms3c_connect("127.0.0.1", srv.port(), 10000) <= 0 ||
      tpms3c_open(R"({"FullName":"/Bench/big.bin","Name":"big.bin"})") != 0) {
    std::fprintf(stderr, "open failed: %s\n", tpms3c_last_error());
    return -1;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(kChunk);
  int64_t off = 0;
  for (int32_t n; (n = tpms3c_read_at(off, buf.data(), kChunk)) > 0;) off += n;
  double s = seconds_since(t0);
  if (uint64_t(off) != kSize) std::fprintf(stderr, "read stopped at %lld: %s\n", (long long)off, tpms3c_last_error());
  tpms3c_close();
  return s;
}

}  // namespace

int main() {
  double mb = double(kSize) / 1e6;
  double plain = plain_tcp();
  std::printf("plain TCP copy      : %8.1f MB/s\n", mb / plain);
  for (const char* d : {"core", "cli"}) {
    double s = through_client(d);
    std::printf("stream exports (%s): %8.1f MB/s  (%.2f of plain)\n", d, mb / s, plain / s);
  }
  return 0;
}
