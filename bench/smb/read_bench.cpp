// Streaming reads from smbd on loopback on the player's path: the stream bridge opened
// as the source layer opens it and read through its engine table in the engine's 64 KiB
// pieces (the plug-in filling each 512 KiB block in calls of the size shown), and the
// plug-in's exported read function called block by block without the bridge, beside
// `smbclient -c 'get ...'` of the same file at the same dialect, signing and encryption.
// Every side runs as a process of its own, timed from start to exit, with the CPU time
// the kernel counts for it; rounds alternate and medians are printed.
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "smbd.h"
#include "tp_testsupport.h"
#include "tppe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

constexpr size_t kSize = 512u << 20;
constexpr int64_t kBlock = 512 << 10;  // the bridge's block
constexpr int kRounds = 7;

// ---- child: one stream through the plug-in ----

template <class F>
F sym(void* lib, const std::string& name) {
  return reinterpret_cast<F>(dlsym(lib, name.c_str()));
}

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

// argv: --child plugin prefix port share file call_size verify
int child(char** argv) {
  std::string prefix = argv[3];
  int port = std::atoi(argv[4]);
  const char* share = argv[5];
  const char* file = argv[6];
  int64_t call = std::atoll(argv[7]);
  bool verify = std::atoi(argv[8]) != 0;
  void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto last_error = sym<const char* (*)()>(lib, prefix + "_last_error");
  auto connect = sym<int (*)(const char*, int, const char*, const char*, const char*)>(lib, prefix + "_connect");
  auto open = sym<int (*)(const char*, const char*)>(lib, prefix + "_open");
  auto size = sym<int64_t (*)(int)>(lib, prefix + "_size");
  auto read_at = sym<int64_t (*)(int, int64_t, void*, int64_t)>(lib, prefix + "_read_at");
  auto close = sym<int (*)(int)>(lib, prefix + "_close");
  auto disconnect = sym<void (*)()>(lib, prefix + "_disconnect");
  if (!(last_error && connect && open && size && read_at && close && disconnect)) return 2;
  if (connect("127.0.0.1", port, "", "smbtest", "Secret123") != 0) {
    std::fprintf(stderr, "connect: %s\n", last_error());
    return 1;
  }
  int h = open(share, file);
  if (h <= 0) {
    std::fprintf(stderr, "open: %s\n", last_error());
    return 1;
  }
  int64_t total = size(h);
  std::vector<unsigned char> block(kBlock);
  EVP_MD_CTX* md = verify ? EVP_MD_CTX_new() : nullptr;
  if (md) EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (int64_t off = 0; off < total; off += kBlock) {
    int64_t want = std::min<int64_t>(kBlock, total - off), filled = 0;
    while (filled < want) {
      int64_t got = read_at(h, off + filled, block.data() + filled, std::min<int64_t>(want - filled, call));
      if (got <= 0) {
        std::fprintf(stderr, "read at %lld: %s\n", (long long)(off + filled), last_error());
        return 1;
      }
      filled += got;
    }
    if (md) EVP_DigestUpdate(md, block.data(), size_t(want));
  }
  close(h);
  disconnect();
  printDigest(md);
  return 0;
}

// argv: --bridge type port share file call_size verify
int bridgeChild(char** argv) {
  const QString type = argv[2];
  const int port = std::atoi(argv[3]);
  const QString item = QString(argv[4]) + "/" + argv[5];
  const int32_t call = int32_t(std::atoll(argv[6]));
  const bool verify = std::atoi(argv[7]) != 0;
  ProtocolStreamBridge::setReadCallSize(type, call);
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
  double wall = -1, cpu = -1;  // seconds
};

// Runs argv as a child process: wall time from spawn to exit, and its CPU time.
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
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.wall = wall;
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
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

struct Row {
  const char* name;
  const char* type;  // the runtime type the bridge opens
  const char* plugin;
  const char* prefix;
  const char* share;
  std::vector<std::string> smbclient_opts;
};

struct Side {
  std::vector<double> wall, cpu;
  void add(const Run& r) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && !std::strcmp(argv[1], "--child")) return child(argv);
  if (argc == 8 && !std::strcmp(argv[1], "--bridge")) return bridgeChild(argv);
  tp3c_test::Smbd server;
  if (!server.start("", "")) {
    std::fprintf(stderr, "smbd: %s\n", server.error.c_str());
    return 1;
  }
  std::string data = tp3c_test::pattern_bytes(kSize, 7);
  std::string digest = tp3c_test::sha256_hex(data.data(), data.size());
  for (const char* d : {"/share", "/secure"}) std::ofstream(server.dir + d + "/big.bin", std::ios::binary) << data;
  data.clear();
  data.shrink_to_fit();

  const std::string self = self_path(), port = std::to_string(server.port);
  const std::vector<Row> rows = {
      {"3.1.1 signed (AES-GMAC)", "SMB3", TP3C_PLUGIN, "tpsmb3c", "media", {"--client-protection=sign"}},
      {"3.1.1 encrypted (AES-128-GCM)", "SMB3", TP3C_PLUGIN, "tpsmb3c", "secure", {"--client-protection=encrypt"}},
      {"2.1 signed (HMAC-SHA256), SMB-2-only plug-in", "SMB2", TPC_PLUGIN, "tpsmbc", "media",
       {"--client-protection=sign", "--option=client max protocol=SMB2_10"}},
  };
  // Ours: the bridge at its call size for SMB (whole blocks) and at the former 64 KiB,
  // then the plug-in without the bridge at both.
  struct Ours {
    bool bridge;
    int64_t call;
  };
  const Ours ours_sides[] = {{true, kBlock}, {true, 64 << 10}, {false, kBlock}, {false, 64 << 10}};
  const size_t n_ours = sizeof ours_sides / sizeof ours_sides[0];
  const double gib = double(kSize) / double(1u << 30), mib = double(kSize) / double(1u << 20);
  auto ours_args = [&](const Row& r, const Ours& o, bool verify) {
    if (o.bridge)
      return std::vector<std::string>{self, "--bridge", r.type, port, r.share, "big.bin", std::to_string(o.call),
                                      verify ? "1" : "0"};
    return std::vector<std::string>{self, "--child", r.plugin, r.prefix, port, r.share, "big.bin",
                                    std::to_string(o.call), verify ? "1" : "0"};
  };
  auto ours_label = [](const Ours& o) {
    char label[64];
    std::snprintf(label, sizeof label, "%s, %lld KiB calls", o.bridge ? "bridge" : "plug-in", (long long)(o.call >> 10));
    return std::string(label);
  };
  auto smbclient_args = [&](const Row& r) {
    std::vector<std::string> a = {"/usr/bin/smbclient", "-p", port, "//127.0.0.1/" + std::string(r.share),
                                  "-U", "smbtest%Secret123"};
    a.insert(a.end(), r.smbclient_opts.begin(), r.smbclient_opts.end());
    a.insert(a.end(), {"-c", "get big.bin /dev/null"});
    return a;
  };

  std::printf("%zu MiB file, %d alternating rounds, medians; whole process on every side (spawn to exit),\n"
              "CPU = user + system time of that process. Ours: 512 KiB blocks, filled by calls of the size shown;\n"
              "the bridge read through its engine table in 64 KiB pieces, the plug-in without it block by block.\n\n",
              kSize >> 20, kRounds);
  std::printf("%-46s %-22s %9s %9s %7s %9s\n", "row", "client", "MiB/s", "CPU s/GiB", "ratio", "CPU ratio");
  std::vector<double> loads;
  for (const Row& r : rows) {
    for (const Ours& o : ours_sides) {
      std::string out = server.dir + "/digest.txt";
      Run v = timed(ours_args(r, o, true), out);
      std::string got = tp_test::read_file(out);
      while (!got.empty() && (got.back() == '\n')) got.pop_back();
      if (v.wall < 0 || got != digest) {
        std::fprintf(stderr, "%s, %s: the stream failed or its bytes differ\n", r.name, ours_label(o).c_str());
        return 1;
      }
    }
    std::vector<Side> ours(n_ours);
    Side ref;
    for (int i = 0; i < kRounds; ++i) {
      loads.push_back(load1());
      for (size_t c = 0; c < n_ours; ++c) ours[c].add(timed(ours_args(r, ours_sides[c], false)));
      ref.add(timed(smbclient_args(r)));
    }
    double ref_wall = median(ref.wall), ref_cpu = median(ref.cpu);
    for (size_t c = 0; c < n_ours; ++c) {
      double w = median(ours[c].wall), cpu = median(ours[c].cpu);
      std::printf("%-46s %-22s %9.1f %9.3f %7.2f %9.2f\n", r.name, ours_label(ours_sides[c]).c_str(), mib / w,
                  cpu / gib, ref_wall / w, cpu / ref_cpu);
    }
    std::printf("%-46s %-22s %9.1f %9.3f\n", r.name, "smbclient get", mib / ref_wall, ref_cpu / gib);
    std::fflush(stdout);
  }
  std::printf("\nload (1 min) at the rounds' start: median %.1f, min %.1f, max %.1f on %ld cores\n", median(loads),
              *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()),
              sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
