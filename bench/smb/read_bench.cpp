// Streaming reads from smbd on loopback on the player's path: the stream bridge opened
// as the source layer opens it (its own block and call sizes) and read through its
// engine table in the engine's 64 KiB pieces, beside `smbclient -m SMB3_11 -c 'get ...'`
// of the same file from the same share. Each side is a process of its own, timed from
// spawn to exit; the two alternate round by round. Every round prints both figures, the
// load, and the CPU time and page faults of the smbd process that served each side,
// since the server's work sets the pace on loopback. Optional arguments: the file size in
// MiB, the number of rounds, and "all" to add the signed and SMB-2-only rows (the default
// is the encrypted share alone); a call size after them replaces the bridge's own.
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "smbd.h"
#include "tp_testsupport.h"
#include "tppe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

extern char** environ;

namespace {


// ---- child: one stream through the bridge ----

// Prints the stream's SHA-256 (when one was taken) for the parent to compare.
void printDigest(EVP_MD_CTX* md) {
  if (!md) return;
  unsigned char d[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  for (unsigned i = 0; i < n; ++i) std::printf("%02x", d[i]);
  std::printf("\n");
}

// argv: --bridge type port share file call_size verify
int bridgeChild(char** argv) {
  const QString type = argv[2];
  const int port = std::atoi(argv[3]);
  const QString item = QString(argv[4]) + "/" + argv[5];
  const int32_t call = int32_t(std::atoll(argv[6]));
  const bool verify = std::atoi(argv[7]) != 0;
  if (call > 0) ProtocolStreamBridge::setReadCallSize(type, call);  // 0: the bridge's own
  const QString settings =
      QString(R"({"HostName":"127.0.0.1","Port":%1,"UserName":"smbtest","Password":"Secret123"})").arg(port);
  auto r = ProtocolStreamBridge::open(type, settings, "", "", item, argv[5], -1, "{}");
  if (!r) {
    std::fprintf(stderr, "open: %s\n", qPrintable(r.error->message));
    return 1;
  }
  const tppe_io* io = r.bridge->ioPointer();
  std::vector<unsigned char> buf(64 << 10);  // the engine's read
  EVP_MD_CTX* md = verify ? EVP_MD_CTX_new() : nullptr;
  if (md) EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  int64_t total = 0;
  int32_t n;
  while ((n = io->read(io->ctx, buf.data(), int32_t(buf.size()))) > 0) {
    if (md) EVP_DigestUpdate(md, buf.data(), size_t(n));
    total += n;
  }
  r.bridge->close();
  if (n < 0 || total != r.bridge->fileSize()) {
    std::fprintf(stderr, "read stopped at %lld\n", (long long)total);
    return 1;
  }
  printDigest(md);
  return 0;
}

// ---- parent ----

struct Run {
  double wall = -1;  // seconds
};

// Runs argv as a child process: wall time from spawn to exit.
Run timed(const std::vector<std::string>& args, const std::string& out_path = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Run r;
  if (rc != 0) return r;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return r;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.wall = wall;
  return r;
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load1() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// What smbd's finished connection processes cost: CPU seconds and minor page faults,
// summed by the kernel over the children smbd has reaped.
struct ServerCost {
  double cpu = 0;
  double faults = 0;
};

ServerCost server_cost(int pid) {
  ServerCost c;
  std::string stat = tp_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return c;
  std::vector<std::string> f;  // fields from the state on: f[0] is field 3
  std::string cur;
  for (size_t i = paren + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += stat[i];
    }
  }
  if (f.size() < 15) return c;
  const double tick = double(sysconf(_SC_CLK_TCK));
  c.faults = std::atof(f[11 - 3].c_str());  // cminflt
  c.cpu = (std::atof(f[16 - 3].c_str()) + std::atof(f[17 - 3].c_str())) / tick;  // cutime + cstime
  return c;
}

// smbd's children, as a text to compare: a connection's process is gone and reaped
// once the list is back to what it was before the client started.
std::string server_children(int pid) {
  const std::string p = std::to_string(pid);
  return tp_test::read_file("/proc/" + p + "/task/" + p + "/children");
}

void await_children(int pid, const std::string& before) {
  for (int i = 0; i < 200 && server_children(pid) != before; ++i) usleep(10000);
}

struct Row {
  const char* name;
  const char* type;  // the runtime type the bridge opens
  const char* share;
  std::vector<std::string> smbclient_opts;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && !std::strcmp(argv[1], "--bridge")) return bridgeChild(argv);
  const size_t size = size_t(argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024) << 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const bool all_rows = argc > 3 && !std::strcmp(argv[3], "all");
  const std::string call = argc > 4 ? argv[4] : "0";
  tp3c_test::Smbd server;
  if (!server.start("", "")) {
    std::fprintf(stderr, "smbd: %s\n", server.error.c_str());
    return 1;
  }
  const int smbd_pid = std::atoi(tp_test::read_file(server.dir + "/pid/smbd.pid").c_str());
  std::string digest;
  {
    std::string data = tp3c_test::pattern_bytes(size, 7);
    digest = tp3c_test::sha256_hex(data.data(), data.size());
    for (const char* d : {"/share", "/secure"}) std::ofstream(server.dir + d + "/big.bin", std::ios::binary) << data;
  }

  const std::string self = self_path(), port = std::to_string(server.port);
  std::vector<Row> rows = {{"3.1.1 encrypted share (AES-128-GCM)", "SMB3", "secure", {"-m", "SMB3_11"}}};
  if (all_rows) {
    rows.push_back({"3.1.1 signed (AES-GMAC)", "SMB3", "media", {"-m", "SMB3_11", "--client-protection=sign"}});
    rows.push_back({"2.1 signed (HMAC-SHA256), SMB-2-only plug-in", "SMB2", "media",
                    {"--client-protection=sign", "--option=client max protocol=SMB2_10"}});
  }
  auto ours_args = [&](const Row& r, bool verify) {
    return std::vector<std::string>{self, "--bridge", r.type, port, r.share, "big.bin", call, verify ? "1" : "0"};
  };
  auto smbclient_args = [&](const Row& r) {
    std::vector<std::string> a = {"/usr/bin/smbclient", "-p", port, "//127.0.0.1/" + std::string(r.share),
                                  "-U", "smbtest%Secret123"};
    a.insert(a.end(), r.smbclient_opts.begin(), r.smbclient_opts.end());
    a.insert(a.end(), {"-c", "get big.bin /dev/null"});
    return a;
  };

  const double mb = double(size) / 1e6;
  std::printf("%zu MiB file; ours: the stream bridge as the player opens it (%s calls), read in 64 KiB pieces;\n"
              "smbclient: get to /dev/null. Whole process each side, alternating, %d rounds; MB/s = 10^6 bytes/s.\n"
              "srv = CPU seconds and page faults of the smbd process that served that side.\n",
              size >> 20, call == "0" ? "its own" : (call + "-byte").c_str(), rounds);
  for (const Row& r : rows) {
    std::string out = server.dir + "/digest.txt";
    const std::string kids = server_children(smbd_pid);
    Run v = timed(ours_args(r, true), out);
    await_children(smbd_pid, kids);
    std::string got = tp_test::read_file(out);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    if (v.wall < 0 || got != digest) {
      std::fprintf(stderr, "%s: the stream failed or its bytes differ\n", r.name);
      return 1;
    }
    std::printf("\n%s\n%5s %6s %9s %9s %6s %8s %8s %9s %9s\n", r.name, "round", "load", "ours", "smbclient",
                "ratio", "srv s", "srv s", "srv flt", "srv flt");
    std::printf("%5s %6s %9s %9s %6s %8s %8s %9s %9s\n", "", "", "MB/s", "MB/s", "", "ours", "ref", "ours", "ref");
    std::vector<double> ours, ref, ratios, loads;
    for (int i = 0; i < rounds; ++i) {
      const double load = load1();
      loads.push_back(load);
      double w[2], cpu[2], flt[2];
      for (int side = 0; side < 2; ++side) {
        // Alternate which side goes first, so neither always follows the other.
        const bool is_ours = (side == 0) == (i % 2 == 0);
        const std::string kids = server_children(smbd_pid);
        ServerCost a = server_cost(smbd_pid);
        Run run = timed(is_ours ? ours_args(r, false) : smbclient_args(r));
        await_children(smbd_pid, kids);
        ServerCost b = server_cost(smbd_pid);
        const int k = is_ours ? 0 : 1;
        w[k] = run.wall;
        cpu[k] = b.cpu - a.cpu;
        flt[k] = b.faults - a.faults;
      }
      ours.push_back(w[0] > 0 ? mb / w[0] : -1);
      ref.push_back(w[1] > 0 ? mb / w[1] : -1);
      ratios.push_back(w[0] > 0 && w[1] > 0 ? w[1] / w[0] : -1);
      std::printf("%5d %6.1f %9.1f %9.1f %6.2f %8.2f %8.2f %9.0f %9.0f\n", i + 1, load, ours.back(), ref.back(),
                  ratios.back(), cpu[0], cpu[1], flt[0], flt[1]);
      std::fflush(stdout);
    }
    const double mo = median(ours), mr = median(ref);
    std::printf("%5s %6.1f %9.1f %9.1f %6.2f   (medians; ratio of medians %.2f, per-round ratios %.2f-%.2f)\n",
                "med", median(loads), mo, mr, median(ratios), mr > 0 ? mo / mr : 0.0,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
  }
  std::printf("\nload = 1-minute load average at each round's start, on %ld cores\n", sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
