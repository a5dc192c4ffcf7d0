// TPMS streaming on the player's path: a 256 MiB file read through the stream bridge in
// the engine's 64 KiB reads (the TPMS plug-in loaded as the player loads it), beside a
// plain TCP copy of the same file, both from one server process of their own
// (tpms_serve). Both are timed from connect to the last byte; rounds alternate; medians.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "tppe.h"

// Starts the server program as a child and reads the same random file from it through a bare
// socket, the stream bridge and the plug-in's read export, comparing speed and client CPU. Each
// reader takes a port and returns the bytes it received; timed wraps one call and turns it into a
// Figure. The child's ports must be read before a reader can run, and the registry is booted
// before the two plug-in paths. At the end the child's stdin is closed before it is waited for.
extern char** environ;

namespace {

constexpr size_t kSize = 256u << 20;
constexpr int kRounds = 7;

struct Figure {
  double mbps = 0, cpuPerGiB = 0;
};

// User plus system time of the calling thread only; work done on other threads is not in it.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs fn once between paired readings of both clocks, so its connect and close are included. The
// rate divides by kSize, so a read of another length would give a false figure and ends the
// program instead.
template <class Fn>
Figure timed(Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  size_t got = fn();
  double cpu = cpuSeconds() - c0;
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (got != kSize) {
    std::fprintf(stderr, "read %zu of %zu bytes\n", got, kSize);
    std::exit(1);
  }
  // Speed is in decimal megabytes but CPU is per binary GiB: 256 MiB is 0.25 GiB, so 0.1 s of CPU
  // is reported as 0.4 s/GiB.
  return {double(kSize) / t / 1e6, cpu / (double(kSize) / double(1u << 30))};
}

// The stream carries no length: the server closes the connection after the file, and recv then
// returns 0. A failed connect returns 0 bytes, which timed rejects.
size_t plainCopy(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (ssize_t n; (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
  ::close(s);
  return got;
}

size_t bridgeRead(int port) {
  auto r = ProtocolStreamBridge::open("TPMS", "{}", "tpms://127.0.0.1:" + QString::number(port), "", "/big.bin",
                                      "big.bin", -1, "{}");
  if (!r) {
    std::fprintf(stderr, "open failed: %s\n", qPrintable(r.error->message));
    std::exit(1);
  }
  // The table comes from the bridge, so it is used only until the bridge is closed below.
  const tppe_io* io = r.bridge->ioPointer();
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (int32_t n; (n = io->read(io->ctx, buf.data(), int32_t(buf.size()))) > 0;) got += size_t(n);
  r.bridge->close();
  return got;
}

// The plug-in's own read export in 64 KiB calls, without the bridge's blocks.
size_t directRead(int port) {
  auto s = ProtocolRegistry::shared().lookupSocketSymbols("TPMS");
  s->disconnect();
  if (s->connectHostPortTimeout("127.0.0.1", port, 10000) < 0 ||
      s->openSinglePath(R"({"FullName":"/big.bin","Name":"big.bin"})") != 0)
    return 0;
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  // got is also the file offset of the next read, so a short read continues at the right byte.
  for (int32_t n; (n = s->readNoArg(int64_t(got), buf.data(), int32_t(buf.size()))) > 0;) got += size_t(n);
  s->closeNoArg();
  s->disconnect();
  return got;
}

}  // namespace

int main() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/tp-tpms-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string path = std::string(tmpl) + "/big.bin";
  if (!tpbench::writeRandomFile(path, kSize)) return 1;
  // The server process: its ports on its stdout, its end when its stdin closes.
  int toServer[2], fromServer[2];
  if (pipe(toServer) != 0 || pipe(fromServer) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toServer[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromServer[1], 1);
  // If the child kept the write end of its own stdin, it would never see end of file there and
  // would not stop.
  posix_spawn_file_actions_addclose(&fa, toServer[1]);
  posix_spawn_file_actions_addclose(&fa, fromServer[0]);
  pid_t pid;
  char* args[] = {const_cast<char*>(TP_TPMS_SERVE), const_cast<char*>(path.c_str()), nullptr};
  if (posix_spawn(&pid, TP_TPMS_SERVE, &fa, nullptr, args, environ) != 0) return 1;
  ::close(toServer[0]);
  ::close(fromServer[1]);
  // The parent's copies of the child's pipe ends are closed by now, so a server that dies before
  // printing gives end of file here instead of a wait without end.
  FILE* ports = fdopen(fromServer[0], "r");
  int tpmsPort = 0, plainPort = 0;
  if (std::fscanf(ports, "%d %d", &tpmsPort, &plainPort) != 2) return 1;

  ProtocolRegistry::shared().boot(false);
  plainCopy(plainPort);  // the page cache and both paths warm
  bridgeRead(tpmsPort);
  std::vector<double> plain, ours, plainCpu, oursCpu, lib, libCpu;
  for (int i = 0; i < kRounds; ++i) {
    Figure p = timed([&] { return plainCopy(plainPort); });
    Figure b = timed([&] { return bridgeRead(tpmsPort); });
    Figure d = timed([&] { return directRead(tpmsPort); });
    plain.push_back(p.mbps);
    plainCpu.push_back(p.cpuPerGiB);
    ours.push_back(b.mbps);
    oursCpu.push_back(b.cpuPerGiB);
    lib.push_back(d.mbps);
    libCpu.push_back(d.cpuPerGiB);
  }
  std::printf("TPMS, 256 MiB from a server process on loopback, median of %d alternating rounds (load %s)\n",
              kRounds, tpbench::loadavg().c_str());
  std::printf("plain TCP copy (reference)         %7.0f MB/s  client CPU %.2f s/GiB\n", tpbench::median(plain),
              tpbench::median(plainCpu));
  // The factor is a ratio of two medians, not the median of the per-round ratios.
  std::printf("stream bridge, 64 KiB engine reads %7.0f MB/s  client CPU %.2f s/GiB  %.2fx\n", tpbench::median(ours),
              tpbench::median(oursCpu), tpbench::median(ours) / tpbench::median(plain));
  std::printf("plug-in's read export, 64 KiB calls %7.0f MB/s  client CPU %.2f s/GiB  %.2fx\n", tpbench::median(lib),
              tpbench::median(libCpu), tpbench::median(lib) / tpbench::median(plain));
  std::printf("goal: >= 0.80x the plain copy\n");
  ::close(toServer[1]);
  // Closing the pipe just above is what tells the server to finish; waiting first would block both
  // sides.
  waitpid(pid, nullptr, 0);
  // The file goes first because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(tmpl);
  return 0;
}
