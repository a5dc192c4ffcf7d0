// Seeks on the player's path: 64 KiB engine reads at random offsets of a 256 MiB file
// through the stream bridge, over SMB (smbd) and NFS (nfs-ganesha), beside the same
// reads made directly through the plug-in's own read export. Further series seek while
// the stream plays on, so the plug-in's read-ahead is under way when the seek comes:
// 16 MiB read in order as fast as it goes, then the engine's reads at a playing
// stream's pace (8 MB/s, about a 4K stream, and 1.5 MB/s, about 1080p) for 2 s, each
// read sleeping to its slot of the schedule. Runs inside the private
// network namespace of the NFS live script (which it starts), so the loopback counters
// of that namespace are the bytes on the wire of these two servers alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "smbd.h"
#include "tppe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRead = 65536;
constexpr int kSeeks = 24;
constexpr int kRounds = 5;
constexpr int kPacedSeeks = 4;         // each after 2 s of playing
constexpr double kPlaySeconds = 2.0;

// How the stream is read before each seek: not at all, flat out, or at a pace.
struct Play {
  const char* name;
  int64_t bytes;        // read in order before each seek
  double bytesPerSec;   // 0: as fast as it goes
  int seeks;
};

const Play kPlays[] = {
    {"at rest", 0, 0, kSeeks},
    {"flat out, 16 MiB", 16 << 20, 0, kSeeks},
    {"paced 8 MB/s", int64_t(8e6 * kPlaySeconds) / kRead * kRead, 8e6, kPacedSeeks},
    {"paced 1.5 MB/s", int64_t(1.5e6 * kPlaySeconds) / kRead * kRead, 1.5e6, kPacedSeeks},
};
constexpr size_t kNPlays = sizeof kPlays / sizeof kPlays[0];

// Bytes that crossed the namespace's loopback (each packet counted once).
int64_t wireBytes() {
  std::ifstream f("/proc/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") return std::strtoll(line.c_str() + c + 1, nullptr, 10);
  }
  return -1;
}

// In-flight answers settle before the counters are read.
int64_t settledWireBytes() {
  int64_t last = wireBytes();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t now = wireBytes();
    if (now == last) return now;
    last = now;
  }
}

struct Series {
  double bytesPerSeek = 0;  // on the wire, requests and headers included
  double msPerSeek = 0;     // median time of one seek and 64 KiB read
};

struct Target {
  const char* type;
  QString settings, folder, item;
  int64_t size;
};

std::vector<int64_t> offsets(int64_t size, uint32_t seed, int n) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(int64_t(rng() % uint64_t(size - kRead)));
  return v;
}

// The player's path: the bridge opened as the source layer opens it, the engine's reads.
// While playing, each seek follows play.bytes read in order 32 MiB away; those bytes
// are left out of the count, so what remains is the seek's own cost (read-ahead that
// crossed the wire for nothing included) and the time of the seek and its read.
Series throughBridge(const Target& t, const std::vector<int64_t>& at, const Play& play) {
  auto r = ProtocolStreamBridge::open(t.type, t.settings, "", t.folder, t.item, "f", -1, "{}");
  if (!r) {
    std::fprintf(stderr, "%s open: %s\n", t.type, qPrintable(r.error->message));
    std::exit(1);
  }
  const tppe_io* io = r.bridge->ioPointer();
  std::vector<uint8_t> buf(kRead);
  if (io->read(io->ctx, buf.data(), int32_t(kRead)) != kRead) std::exit(1);  // the engine's probe at 0
  std::vector<double> ms;
  int64_t w0 = settledWireBytes();
  for (int64_t off : at) {
    if (play.bytes) {
      io->seek(io->ctx, off >= (64 << 20) ? off - (48 << 20) : off + (32 << 20), 0);
      const auto start = Clock::now();
      for (int64_t got = 0; got < play.bytes; got += kRead) {
        if (play.bytesPerSec > 0)
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(double(got) / play.bytesPerSec)));
        if (io->read(io->ctx, buf.data(), int32_t(kRead)) != kRead) std::exit(1);
      }
    }
    auto t0 = Clock::now();
    io->seek(io->ctx, off, 0);
    int32_t n = io->read(io->ctx, buf.data(), int32_t(kRead));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (n <= 0) {
      std::fprintf(stderr, "%s read at %lld failed\n", t.type, (long long)off);
      std::exit(1);
    }
  }
  int64_t w1 = settledWireBytes();
  r.bridge->close();
  const int64_t n = int64_t(at.size());
  return {double(w1 - w0 - play.bytes * n) / double(n), tpbench::median(ms)};
}

// The reference: the plug-in's own read export, one 64 KiB call at each offset; with a
// pause, each after the idle time between two engine reads of a stream at 8 MB/s, so
// that the server and the client wake as they do for a seek while playing.
Series direct(const Target& t, const std::vector<int64_t>& at, bool pause) {
  auto s = ProtocolRegistry::shared().lookupSocketSymbols(t.type);
  const std::string settings = t.settings.toStdString();
  if (s->disconnect) s->disconnect();
  if (s->connectJson(settings.c_str()) != 0) std::exit(1);
  int32_t h;
  if (std::string(t.type) != "NFS") {
    auto sp = ProtocolStreamBridge::smbSharePath(t.item, t.folder);
    h = s->openSharePath(sp.first.toUtf8().constData(), sp.second.toUtf8().constData());
  } else {
    auto ep = ProtocolStreamBridge::nfsExportPath(t.item, t.folder);
    if (s->mount(ep.first.toUtf8().constData()) != 0) std::exit(1);
    h = s->openSinglePath(ep.second.toUtf8().constData());
  }
  if (h < 1) std::exit(1);
  std::vector<uint8_t> buf(kRead);
  if (s->readAt(h, 0, buf.data(), int32_t(kRead)) != kRead) std::exit(1);
  std::vector<double> ms;
  int64_t w0 = settledWireBytes();
  for (int64_t off : at) {
    if (pause) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(kRead * 1e6 / 8e6)));
    auto t0 = Clock::now();
    int64_t n = s->readAt(h, off, buf.data(), int32_t(kRead));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (n <= 0) std::exit(1);
  }
  int64_t w1 = settledWireBytes();
  s->closeFile(h);
  s->disconnect();
  return {double(w1 - w0) / double(at.size()), tpbench::median(ms)};
}

int runInside() {
  tp3c_test::Smbd smbd;
  if (!smbd.start()) {
    std::fprintf(stderr, "smbd: %s\n", smbd.error.c_str());
    return 1;
  }
  const int64_t size = 256ll << 20;
  {
    std::ofstream out(smbd.share_dir() + "/big.bin", std::ios::binary);
    std::string block = tp3c_test::pattern_bytes(1 << 20, 3);
    for (int i = 0; i < 256; ++i) out << block;
  }
  ProtocolRegistry::shared().boot(false);
  const Target targets[] = {
      {"SMB3",
       QString(R"({"HostName":"127.0.0.1","Port":%1,"UserName":"smbtest","Password":"Secret123"})").arg(smbd.port),
       "", "media/big.bin", size},
      {"SMB2",
       QString(R"({"HostName":"127.0.0.1","Port":%1,"UserName":"smbtest","Password":"Secret123"})").arg(smbd.port),
       "", "media/big.bin", size},
      {"NFS", R"({"HostName":"127.0.0.1","UseSecuePort":false})", "", "/bench//256m.bin", size},
  };
  std::printf("seek + one 64 KiB engine read; %d seeks per series (%d after each 2 s paced), median of %d"
              " alternating rounds (load %s)\n"
              "SMB3: 3.1.1 signed; SMB2: the SMB-2-only plug-in, 2.1 signed; goal <= 1 MiB and <= 2x the direct read\n",
              kSeeks, kPacedSeeks, kRounds, tpbench::loadavg().c_str());
  const char* only = std::getenv("TP_SEEK_ONLY");  // e.g. "NFS" or "SMB3,SMB2"
  for (const Target& t : targets) {
    if (only && !QString(only).split(',').contains(t.type)) continue;
    std::vector<double> bytes[kNPlays], ms[kNPlays], db, dt, pt;
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t seed = uint32_t(round + 1);
      for (size_t p = 0; p < kNPlays; ++p) {
        Series s = throughBridge(t, offsets(t.size, seed, kPlays[p].seeks), kPlays[p]);
        bytes[p].push_back(s.bytesPerSeek);
        ms[p].push_back(s.msPerSeek);
      }
      Series d = direct(t, offsets(t.size, seed, kSeeks), false);
      db.push_back(d.bytesPerSeek);
      dt.push_back(d.msPerSeek);
      pt.push_back(direct(t, offsets(t.size, seed, kSeeks), true).msPerSeek);
    }
    const double direct_ms = tpbench::median(dt), paused_ms = tpbench::median(pt);
    std::printf("%-5s plug-in direct: %8.0f B on the wire, %6.3f ms; each after an 8 ms pause %6.3f ms\n", t.type,
                tpbench::median(db), direct_ms, paused_ms);
    for (size_t p = 0; p < kNPlays; ++p) {
      std::printf("%-5s bridge, seek %-17s %9.0f B beyond the bytes played, %6.3f ms   time %5.2fx", t.type,
                  kPlays[p].name, tpbench::median(bytes[p]), tpbench::median(ms[p]),
                  tpbench::median(ms[p]) / direct_ms);
      if (kPlays[p].bytesPerSec > 0)
        std::printf(" (%5.2fx the direct read after a pause)", tpbench::median(ms[p]) / paused_ms);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  std::printf("load after: %s\n", tpbench::loadavg().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("TPNFS_LIVE_DIR")) return runInside();
  (void)argc;
  std::string cmd = std::string("bash ") + TPNFS_LIVE_SCRIPT + " --bench -- " + argv[0];
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
