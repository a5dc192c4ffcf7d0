// The plug-in against nfs-ganesha on loopback (started in a private network namespace
// by the live-test script), each figure beside a reference from the same run:
// - a 256 MiB file through the stream exports in 64 KiB calls (as the player makes them,
//   through the read-ahead) and in 512 KiB calls, beside a plain pipelined client written
//   here (8 READs of 1 MiB in flight on one TCP connection);
// - a 10,000-entry folder listed through the accessor backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nx.h"
#include "tpffa.h"
#include "tpnfsc.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kSize = 268435456;

// The machine's load average, which moves every figure on a shared host.
std::string loadavg() {
  char b[64] = {};
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (!fgets(b, sizeof b, f)) b[0] = 0;
    fclose(f);
  }
  std::string s(b);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool read_full(int fd, void* p, size_t n) {
  uint8_t* q = (uint8_t*)p;
  while (n) {
    ssize_t r = recv(fd, q, n, 0);
    if (r <= 0) return false;
    q += r;
    n -= size_t(r);
  }
  return true;
}

// The reference: its own RPC records, 8 READs of 1 MiB kept in flight.
double reference_mbps(const nx_fh& fh, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const uint32_t chunk = 1048576;
  std::vector<uint8_t> sink(chunk), rec;
  uint64_t next = 0, done = 0;
  uint32_t xid = 1;
  auto send_read = [&](uint64_t off) {
    std::vector<uint8_t> c;
    put32(c, 0);
    put32(c, xid++);
    for (uint32_t v : {0u, 2u, 100003u, 3u, 6u, 1u, 20u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}) put32(c, v);
    put32(c, fh.length);
    c.insert(c.end(), fh.bytes, fh.bytes + fh.length);
    while (c.size() % 4) c.push_back(0);
    put32(c, uint32_t(off >> 32));
    put32(c, uint32_t(off));
    put32(c, chunk);
    uint32_t mark = uint32_t(c.size() - 4) | 0x80000000u;
    for (int i = 0; i < 4; ++i) c[size_t(i)] = uint8_t(mark >> (24 - 8 * i));
    return send(fd, c.data(), c.size(), 0) == ssize_t(c.size());
  };
  auto start = clock_type::now();
  int inflight = 0;
  while (done < kSize) {
    while (inflight < 8 && next < kSize) {
      if (!send_read(next)) return -1;
      next += chunk;
      ++inflight;
    }
    rec.clear();
    for (bool last = false; !last;) {
      uint8_t h[4];
      if (!read_full(fd, h, 4)) return -1;
      uint32_t m = get32(h);
      last = m & 0x80000000u;
      size_t n = m & 0x7FFFFFFFu, at = rec.size();
      rec.resize(at + n);
      if (!read_full(fd, rec.data() + at, n)) return -1;
    }
    // xid, REPLY, accepted, verifier, success, NFS3_OK, attributes, count, eof, data.
    if (rec.size() < 40 || get32(&rec[20]) != 0) return -1;
    size_t p = 24 + 4;
    if (get32(&rec[p]) == 1) p += 84;
    p += 4;
    uint32_t count = get32(&rec[p]);
    p += 12;
    if (p + count > rec.size()) return -1;
    memcpy(sink.data(), &rec[p], count);
    done += count;
    --inflight;
  }
  double el = seconds_since(start);
  close(fd);
  return double(kSize) / el / 1e6;
}

// Also counts the RPCs the pass sent (READs, after the open), which shows the READ size
// the read-ahead chose.
double ours_mbps(int h, int32_t call, uint64_t* rpcs) {
  std::vector<char> buf(static_cast<size_t>(call));
  const uint64_t rpc0 = tpnfsc_rpc_count();
  auto start = clock_type::now();
  int64_t off = 0;
  while (off < int64_t(kSize)) {
    int32_t n = tpnfsc_read_at(uint32_t(h), off, buf.data(), call);
    if (n <= 0) {
      std::fprintf(stderr, "read at %lld: %d %s\n", (long long)off, n, tpnfsc_last_error());
      return -1;
    }
    off += n;
  }
  double mbps = double(kSize) / seconds_since(start) / 1e6;
  *rpcs = tpnfsc_rpc_count() - rpc0;
  return mbps;
}

int run_inside() {
  const char* settings = R"({"HostName":"127.0.0.1","UseSecuePort":false,"Path":"/bench"})";
  if (tpnfsc_connect_json(settings) != 0) {
    std::fprintf(stderr, "connect: %s\n", tpnfsc_last_error());
    return 1;
  }
  // The reference needs the file's handle: one lookup through the engine.
  nx_sess s;
  nx_sess_init(&s);
  s.tx = nx_tx_sockets();
  s.owns_tx = 1;
  nx_fh fh;
  if (nx_connect(&s, "127.0.0.1", 0, 0, 5000, 0) || nx_mount(&s, "/bench") || nx_resolve(&s, "256m.bin", &fh, nullptr)) {
    std::fprintf(stderr, "engine: %s\n", s.last_error);
    return 1;
  }
  int nfs_port = s.nfs_port;
  std::printf("server READ size %u (rtmax %u, rtpref %u)\n", nx_rsize(&s), s.rtmax, s.rtpref);
  nx_umount(&s);
  nx_sess_free(&s);

  // Rounds alternate the clients; the machine's load moves every figure, so the
  // medians are what to read.
  std::printf("load average before: %s\n", loadavg().c_str());
  std::vector<double> refs, smalls, larges;
  for (int round = 0; round < 7; ++round) {
    double ref = reference_mbps(fh, nfs_port);
    int h = tpnfsc_open("256m.bin");
    uint64_t small_rpcs = 0, large_rpcs = 0;
    double small = ours_mbps(h, 65536, &small_rpcs);
    tpnfsc_close(uint32_t(h));
    h = tpnfsc_open("256m.bin");
    double large = ours_mbps(h, 524288, &large_rpcs);
    tpnfsc_close(uint32_t(h));

    std::printf("read 256 MiB  64 KiB calls %7.0f MB/s (%.2fx, %5llu READs)   512 KiB calls %7.0f MB/s (%.2fx, %5llu READs)"
                "   reference 8x1MiB in flight %7.0f MB/s\n",
                small, small / ref, (unsigned long long)small_rpcs, large, large / ref,
                (unsigned long long)large_rpcs, ref);
    refs.push_back(ref);
    smalls.push_back(small);
    larges.push_back(large);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("load average after:  %s\n", loadavg().c_str());
  double mr = median(refs), ms = median(smalls), ml = median(larges);
  std::printf("median        64 KiB calls %7.0f MB/s (%.2fx)   512 KiB calls %7.0f MB/s (%.2fx)   reference %7.0f MB/s\n",
              ms, ms / mr, ml, ml / mr, mr);
  // Each round's ratio compares figures taken seconds apart, so it moves less with load.
  std::vector<double> rs, rl;
  for (size_t i = 0; i < refs.size(); ++i) {
    rs.push_back(smalls[i] / refs[i]);
    rl.push_back(larges[i] / refs[i]);
  }
  std::printf("median of the rounds' ratios: 64 KiB calls %.2fx   512 KiB calls %.2fx   (goal >= 0.80x)\n", median(rs),
              median(rl));

  static bool reg = tpffa_register(tpnfsc_tpffa_backend()) == 0;
  if (!reg || tpffa_open("nfs", R"({"HostName":"127.0.0.1","UseSecuePort":false})") != 0) {
    std::fprintf(stderr, "backend: %s\n", tpffa_last_error());
    return 1;
  }
  for (int round = 0; round < 3; ++round) {
    auto start = clock_type::now();
    int rc = tpffa_list_all("/bench//folder");
    double el = seconds_since(start);
    std::printf("list 10,000-entry folder through the backend: %d items in %.3f s (goal < 1 s)%s\n", tpffa_count(),
                el, rc ? " FAILED" : "");
  }
  tpffa_close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("TPNFS_LIVE_DIR")) return run_inside();
  (void)argc;
  std::string cmd = std::string("bash ") + TPNFS_LIVE_SCRIPT + " --bench -- " + argv[0];
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
