// Stream bridge throughput: a 256 MiB file read from a TPMS server on loopback through
// the bridge (engine-sized 64 KiB reads), beside a plain socket copy of the same file
// in the same run. Both call sizes of the library are measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "tpms_file_server.h"
#include "tppe.h"

namespace {

// Shared by the file writer, the sender's loop bound, both length checks and both rates, so the
// two sides are measured over the same byte count.
constexpr size_t kSize = 256u << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference: one TCP connection on loopback, the file sent with sendfile, read in 512 KiB.
double plainCopy(const std::string& path) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(ls, 1);
  socklen_t len = sizeof sa;
  // The port was left at zero, so bind let the kernel pick a free one; this reads it back into sa,
  // which the connect below uses.
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  // Captures by reference, so it must be joined before ls or path go away. accept blocks until the
  // connect further down.
  std::thread sender([&] {
    int c = ::accept(ls, nullptr, nullptr);
    int f = ::open(path.c_str(), O_RDONLY);
    off_t off = 0;
    // The body is empty because sendfile advances off itself. One call may send less than asked,
    // so it repeats until the whole file is out or a call returns 0 or an error.
    while (off < off_t(kSize) && ::sendfile(c, f, &off, kSize - size_t(off)) > 0) {
    }
    ::close(f);
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Started before connect, so connection setup counts here just as open counts in bridgeRead.
  auto t0 = std::chrono::steady_clock::now();
  ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::vector<uint8_t> buf(524288);
  size_t got = 0;
  // recv returns 0 once the sender closes its end, which ends the loop.
  ssize_t n;
  while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0) got += size_t(n);
  double t = seconds(std::chrono::steady_clock::now() - t0);
  sender.join();
  ::close(s);
  ::close(ls);
  if (got != kSize) std::fprintf(stderr, "plain copy got %zu bytes\n", got);
  // Decimal megabytes: 268,435,456 bytes in 0.1 s give about 2684 MB/s.
  return double(kSize) / t / 1e6;
}

double bridgeRead(int port, int32_t callSize, int64_t* calls) {
  // Set per protocol name, not on a bridge, so each run sets it again before its own open.
  ProtocolStreamBridge::setReadCallSize("TPMS", callSize);
  auto t0 = std::chrono::steady_clock::now();
  auto r = ProtocolStreamBridge::open("TPMS", "{}", "tpms://127.0.0.1:" + QString::number(port), "", "/big.bin",
                                      "big.bin", -1, "{}");
  if (!r) {
    std::fprintf(stderr, "open failed: %s\n", qPrintable(r.error->message));
    std::exit(1);
  }
  const tppe_io* io = r.bridge->ioPointer();
  // Stays at 64 KiB for both library call sizes, so only the library side differs between the two
  // bridge rows.
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  int32_t n;
  while ((n = io->read(io->ctx, buf.data(), int32_t(buf.size()))) > 0) got += size_t(n);
  double t = seconds(std::chrono::steady_clock::now() - t0);
  *calls = r.bridge->readCalls();
  // Comes after the last use of io and after the clock has stopped, so teardown is not timed.
  r.bridge->close();
  if (got != kSize) std::fprintf(stderr, "bridge got %zu bytes\n", got);
  return double(kSize) / t / 1e6;
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tp-bridge-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string path = std::string(tmpl) + "/big.bin";
  if (!tpbench::writeRandomFile(path, kSize)) return 1;
  tptest::TpmsFileServer server;
  server.addFile("/big.bin", path);
  ProtocolRegistry::shared().boot(false);

  // Warm the page cache, then alternate so both see the same conditions.
  plainCopy(path);
  double plain = 0, big = 0, small = 0;
  // Overwritten in each round, so the printed counts are the last round's, while the speeds are
  // means.
  int64_t bigCalls = 0, smallCalls = 0;
  const int rounds = 3;
  for (int i = 0; i < rounds; ++i) {
    plain += plainCopy(path);
    big += bridgeRead(server.port(), 524288, &bigCalls);
    small += bridgeRead(server.port(), 65536, &smallCalls);
  }
  plain /= rounds;
  big /= rounds;
  small /= rounds;
  std::printf("256 MiB over loopback, mean of %d runs\n", rounds);
  std::printf("plain socket copy (reference)   %8.0f MB/s\n", plain);
  std::printf("bridge, 512 KiB library calls   %8.0f MB/s  %.2fx  (%lld calls)\n", big, big / plain,
              static_cast<long long>(bigCalls));
  std::printf("bridge, 64 KiB library calls    %8.0f MB/s  %.2fx  (%lld calls)\n", small, small / plain,
              static_cast<long long>(smallCalls));
  std::printf("goal: bridge >= 0.70x the plain copy\n");
  // The file goes first, as rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(tmpl);
  return 0;
}
