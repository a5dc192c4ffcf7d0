// Against one sshd on loopback in the same run: 256 MiB read by sequential 64 KiB
// tpsftpc_read_at calls (the stream bridge's pattern) beside OpenSSH's sftp get, and a
// folder of 10,000 entries listed by the handler and paged by the backend.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tp_testsupport.h"
#include "tpsftpc.h"

namespace {

// This is 4096 calls of 64 KiB. It must stay a whole number of MiB, because dd writes kSize >> 20
// blocks of 1 MiB and ours() accepts a run only when it has read exactly kSize bytes.
const int64_t kSize = 256ll << 20;

// Returns the command's result code with its output thrown away. start() takes zero as success,
// which lets it chain the steps with || and stop at the first that fails.
int sh(const std::string& cmd) {
  int rc = 0;
  tp_test::run_command(cmd + " >/dev/null 2>&1", &rc);
  return rc;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One sshd with its own keys, configuration and test files in a temporary directory. The
// destructor body runs before the members are destroyed, so sshd is stopped and reaped while dir
// still exists.
struct Peer {
  tp_test::TempDir dir{"tpsftp-bench"};
  int port = -1;
  pid_t pid = -1;
  std::string fp;
  bool start() {
    const std::string d = dir.path;
    chmod(d.c_str(), 0755);
    // The public half of the client key becomes the authorized keys file named in the
    // configuration below. The folder gets 10,000 empty files, entry00001.mkv to entry10000.mkv.
    if (sh("mkdir -p /run/sshd " + d + "/many") || sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host") ||
        sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/id") || sh("cp " + d + "/id.pub " + d + "/auth") ||
        sh("dd if=/dev/urandom of=" + d + "/file bs=1M count=" + std::to_string(kSize >> 20)) ||
        sh("cd " + d + "/many && seq -f 'entry%05g.mkv' 1 10000 | xargs touch"))
      return false;
    int rc = 0;
    std::string out = tp_test::run_command("ssh-keygen -lf " + d + "/host.pub -E sha256", &rc);
    size_t a = out.find("SHA256:");
    if (a == std::string::npos) return false;
    // Cuts the second word out of a line such as "256 SHA256:abc comment (ED25519)", giving
    // "SHA256:abc" with its prefix kept.
    fp = out.substr(a, out.find(' ', a) - a);
    port = tp_test::free_port();
    std::ofstream(d + "/cfg") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host\n"
                              << "PidFile " << d << "/pid\nAuthorizedKeysFile " << d << "/auth\n"
                              << "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                              << "Subsystem sftp internal-sftp\n";
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      // With -D sshd stays in the foreground, so pid is the server itself and the destructor's
      // kill and waitpid reach it.
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/cfg").c_str(), (char*)nullptr);
      // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
      // the parent, which a plain exit would run and flush a second time.
      _exit(127);
    }
    // Polls until the port accepts connections, sleeping at most 250 x 20 ms = 5 s in total. On a
    // timeout pid is already set, so the destructor still ends the child.
    for (int i = 0; i < 250; ++i) {
      if (tp_test::can_connect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Carries the private key's text, not its path, and the port as a string. It is valid only after
  // start() has filled in port and fp.
  std::string settings() const {
    tpjson::Writer w;
    w.begin_object().member("HostName", "127.0.0.1").member("ServerPort", std::to_string(port))
        .member("UserName", "root").member("PrivateKey", tp_test::read_file(dir / "id"))
        .member("HostFingerprint", fp).end_object();
    return w.str();
  }
  ~Peer() {
    // The check matters because pid is -1 before the fork and after a failed one, and kill(-1)
    // would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// MB/s of the whole file in sequential 64 KiB calls; 0 on failure.
double ours(const Peer& p, int depth) {
  tpsftpc_set_pipeline(depth);
  if (tpsftpc_connect_json(p.settings().c_str()) != 0) {
    std::fprintf(stderr, "connect: %s\n", tpsftpc_last_error());
    return 0;
  }
  int h = tpsftpc_open((p.dir / "file").c_str());
  if (h < 1) {
    std::fprintf(stderr, "open: %s\n", tpsftpc_last_error());
    return 0;
  }
  std::vector<uint8_t> buf(65536);
  // Connecting and opening are done before the clock starts, so the figure covers the reads alone.
  auto t0 = std::chrono::steady_clock::now();
  int64_t off = 0;
  for (;;) {
    int n = tpsftpc_read_at(h, off, buf.data(), 65536);
    if (n < 0) {
      std::fprintf(stderr, "read at %lld: %s\n", (long long)off, tpsftpc_last_error());
      return 0;
    }
    if (n == 0) break;
    // A call may return fewer bytes than asked for, so the next offset follows the count returned.
    // Zero marks the end of the file, a negative value an error.
    off += n;
  }
  double t = since(t0);
  tpsftpc_close(h);
  tpsftpc_disconnect();
  if (off != kSize) std::fprintf(stderr, "read ended at %lld: %s\n", (long long)off, tpsftpc_last_error());
  // A file that ended early gives 0, not a rate over fewer bytes. A full read in 2 s gives 268.4 /
  // 2 = 134.2 MB/s.
  return off == kSize ? double(kSize) / 1e6 / t : 0;
}

// Times the whole sftp process, login included, and returns 0 if it fails. Batch mode stops with
// an error when the get fails, so a broken transfer can't pass as a fast one.
double reference_sftp(const Peer& p, const char* extra) {
  std::ofstream(p.dir / "batch") << "get " << (p.dir / "file") << " /dev/null\n";
  std::string cmd = "sftp -q -P " + std::to_string(p.port) + " -i " + (p.dir / "id") + " -b " + (p.dir / "batch") +
                    " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null " + extra +
                    " root@127.0.0.1 >/dev/null 2>/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return double(kSize) / 1e6 / since(t0);
}

}  // namespace

int main() {
  Peer p;
  if (!p.start()) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  tpsftpc_use_ssh();
  // Rounds alternate so that a busy machine weighs on both sides alike.
  for (int round = 1; round <= 3; ++round) {
    double ref = reference_sftp(p, "");
    double ref_cc = reference_sftp(p, "-o Ciphers=chacha20-poly1305@openssh.com");
    // The two depths run one after the other, each over its own connection. In the ratios printed
    // below, above 1 means ours was faster, and 0 stands for a reference that failed.
    double r = ours(p, 16), r64 = ours(p, 64);
    std::printf("round %d: tpsftpc_read_at 64 KiB x 4096, depth 16: %.0f MB/s, depth 64: %.0f MB/s | "
                "sftp get: %.0f MB/s (%.2f, %.2f) | sftp get chacha20-poly1305: %.0f MB/s (%.2f, %.2f)\n",
                round, r, r64, ref, ref > 0 ? r / ref : 0, ref > 0 ? r64 / ref : 0, ref_cc,
                ref_cc > 0 ? r / ref_cc : 0, ref_cc > 0 ? r64 / ref_cc : 0);
  }
  std::string s = p.settings();
  std::string many = p.dir / "many";
  std::vector<char> out(4 << 20);
  for (int round = 1; round <= 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = tprch_get()->list(nullptr, s.c_str(), many.c_str(), out.data(), int(out.size()));
    // Taken before the JSON is parsed, so counting the entries adds nothing to the handler's time.
    // A failed list or parse shows as 0 entries.
    double th = since(t0);
    tpjson::Document d;
    size_t n = rc == 0 && d.parse(out.data(), std::strlen(out.data())) ? d.root().get("items").size() : 0;
    const tpffa_backend* b = tpsftpc_tpffa_backend();
    // The backend's time includes open and close as well as the pages.
    t0 = std::chrono::steady_clock::now();
    size_t paged = 0;
    int orc = b->open(nullptr, s.c_str());
    if (orc != 0) std::fprintf(stderr, "backend open: %d %s\n", orc, tpsftpc_last_error());
    if (orc == 0) {
      std::vector<tpffa_item> items(256);
      tpffa_page page{};
      page.items = items.data();
      page.cap = items.size();
      std::string cursor;
      do {
        if (int lrc = b->list(nullptr, many.c_str(), &page)) {
          std::fprintf(stderr, "backend list: %d %s\n", lrc, tpsftpc_last_error());
          break;
        }
        paged += page.count;
        // The cursor is copied into our own string before the page points at it, so it doesn't
        // rely on the backend's text during the next call. 10,000 entries take 40 pages: 39 full
        // ones (9984) and a last one of 16.
        cursor = page.next_cursor ? page.next_cursor : "";
        page.cursor = cursor.c_str();
      } while (page.more);
      b->close(nullptr);
    }
    double tb = since(t0);
    std::printf("round %d: handler list %zu entries: %.3f s (goal < 1 s) | backend %zu entries in pages of 256: "
                "%.3f s (goal < 1 s)\n", round, n, th, paged, tb);
  }
  return 0;
}
