// The TPMS file server of the bridge tests, run as a process of its own for the
// benchmark, beside a plain TCP port that sends the same file as that server sends
// its answers (sendfile):
//   tpms_serve FILE  ->  prints "PORT_TPMS PORT_PLAIN", serves until stdin closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tpms_file_server.h"

namespace {

std::atomic<bool> g_stop{false};

// One connection at a time: the whole file, sent as the TPMS server sends its answers.
void plainServer(int ls, const char* path) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!g_stop) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int f = ::open(path, O_RDONLY);
    struct stat st{};
    off_t off = 0;
    if (f >= 0 && ::fstat(f, &st) == 0)
      while (off < st.st_size && ::sendfile(c, f, &off, size_t(st.st_size - off)) > 0) {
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
