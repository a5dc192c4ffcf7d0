// The TPMS file server of the bridge tests, run as a process of its own for the
// benchmark, beside a plain TCP port that streams the same file with the same reads:
//   tpms_serve FILE  ->  prints "PORT_TPMS PORT_PLAIN", serves until stdin closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tpms_file_server.h"

namespace {

std::atomic<bool> g_stop{false};

// One connection at a time: the whole file in 512 KiB reads, each sent as it is read.
void plainServer(int ls, const char* path) {
  std::vector<uint8_t> buf(524288);
  while (!g_stop) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int f = ::open(path, O_RDONLY);
    off_t off = 0;
    for (ssize_t n; f >= 0 && (n = ::pread(f, buf.data(), buf.size(), off)) > 0; off += n) {
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(c, buf.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
    }
    if (f >= 0) ::close(f);
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  tptest::TpmsFileServer server;
  server.addFile("/big.bin", argv[1]);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 1;
  std::thread plain(plainServer, ls, argv[1]);
  std::printf("%d %d\n", server.port(), int(ntohs(sa.sin_port)));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  g_stop = true;
  plain.join();
  ::close(ls);
  return 0;
}
