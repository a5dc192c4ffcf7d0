// 256 MiB read through the sftp subsystem channel (batches of 32 KiB READ requests: two
// for the player's 64 KiB reads, sixteen for the full pipeline) beside `ssh ... cat file >/dev/null`
// and OpenSSH's sftp at the same depth, against the same sshd in the same run.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tp_testsupport.h"
#include "tpssh/client.h"

namespace {

// Starts a private sshd on loopback with a random file and measures how fast that file can be read
// over SSH in three ways. Peer owns the temporary directory, the generated keys and the server
// process, and its start must succeed before the rest, which uses its port and key. ours speaks
// SFTP itself over a tpsshc channel, while the two reference functions time the ssh and sftp
// programs. All three count connecting and logging in, and yield 0 on failure.
const uint64_t kSize = 256ull << 20;

int sh(const std::string& cmd) {
  int rc = 0;
  tp_test::run_command(cmd + " >/dev/null 2>&1", &rc);
  return rc;
}

// The destructor body runs before dir is destroyed, so the server is stopped and reaped before its
// files go away.
struct Peer {
  tp_test::TempDir dir{"tpssh-bench"};
  int port = -1;
  pid_t pid = -1;
  bool start() {
    const std::string d = dir.path;
    chmod(d.c_str(), 0755);
    // The chain stops at the first command with a nonzero status. The public half of the client
    // key becomes the "auth" file that the configuration names as AuthorizedKeysFile.
    if (sh("mkdir -p /run/sshd") || sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host") ||
        sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/id") || sh("cp " + d + "/id.pub " + d + "/auth") ||
        sh("dd if=/dev/urandom of=" + d + "/file bs=1M count=" + std::to_string(kSize >> 20)))
      return false;
    port = tp_test::free_port();
    // The unnamed stream is closed at the end of this statement, so the configuration is complete
    // on disk before sshd starts.
    std::ofstream(d + "/cfg") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host\n"
                              << "PidFile " << d << "/pid\nAuthorizedKeysFile " << d << "/auth\n"
                              << "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                              << "Subsystem sftp internal-sftp\n";
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      // sshd insists on being started by an absolute path, and -D keeps it in the foreground so
      // that pid is the daemon itself. execl returns only on failure; _exit then ends the child
      // without running the parent's cleanup.
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/cfg").c_str(), (char*)nullptr);
      _exit(127);
    }
    // 250 tries 20 ms apart give the server about five seconds. An sshd that failed to start shows
    // up here as a port that never opens.
    for (int i = 0; i < 250; ++i) {
      if (tp_test::can_connect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  ~Peer() {
    // pid is -1 until fork, and kill with -1 would signal every process the user may reach.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// SFTP integers are big-endian: 32768 goes out as 00 00 80 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A channel read may return fewer bytes than asked for, so it is repeated until n bytes are in.
// Zero or a negative result ends it as a failure.
bool read_full(tpsshc_conn* c, int ch, uint8_t* p, size_t n) {
  while (n) {
    int got = tpsshc_channel_read(c, ch, p, int(n), 10000);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// One SFTP reply into buf; its type.
int reply(tpsshc_conn* c, int ch, std::vector<uint8_t>& buf) {
  uint8_t len[4];
  if (!read_full(c, ch, len, 4)) return -1;
  // The length prefix does not count itself, so buf starts at the type byte, with the request id
  // in the four bytes after it.
  buf.resize(get32(len));
  if (buf.empty() || !read_full(c, ch, buf.data(), buf.size())) return -1;
  return buf[0];
}

// Prefix and body go out in a single write, and anything short of the full length counts as
// failure.
bool send(tpsshc_conn* c, int ch, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> pk;
  put32(pk, uint32_t(body.size()));
  pk.insert(pk.end(), body.begin(), body.end());
  return tpsshc_channel_write(c, ch, pk.data(), int(pk.size())) == int(pk.size());
}

// MB/s of the whole file read in batches of `depth` READs of 32 KiB; 0 on failure.
double ours(const Peer& p, int depth) {
  tpsshc_conn* c = tpsshc_new();
  // What the code after a goto needs is declared before the first one, because C++ forbids jumping
  // past an initialised variable. The braces around the handshake keep its own variables out of
  // that scope.
  double rate = 0;
  std::vector<uint8_t> buf, handle;
  auto t0 = std::chrono::steady_clock::now();
  int ch = -1;
  uint64_t off = 0;
  uint32_t id = 1;
  if (tpsshc_connect(c, "127.0.0.1", p.port, nullptr, 10000) != 0 ||
      tpsshc_auth_key(c, "root", tp_test::read_file(p.dir / "id").c_str(), nullptr) != 0 ||
      (ch = tpsshc_subsystem_open(c, "sftp")) < 0) {
    std::fprintf(stderr, "setup: %s\n", tpsshc_last_error(c));
    goto out;
  }
  {
    std::vector<uint8_t> init = {1};
    put32(init, 3);
    if (!send(c, ch, init) || reply(c, ch, buf) != 2) {
      std::fprintf(stderr, "sftp init: %s\n", tpsshc_last_error(c));
      goto out;
    }
    std::vector<uint8_t> open = {3};
    put32(open, id++);
    std::string path = p.dir / "file";
    put32(open, uint32_t(path.size()));
    open.insert(open.end(), path.begin(), path.end());
    put32(open, 1);  // READ
    put32(open, 0);
    if (!send(c, ch, open) || reply(c, ch, buf) != 102) {
      std::fprintf(stderr, "sftp open: %s\n", tpsshc_last_error(c));
      goto out;
    }
    // Five bytes, the type and the request id, are skipped. The handle keeps its own length
    // prefix, so each READ can insert it unchanged.
    handle.assign(buf.begin() + 5, buf.end());
  }
  while (off < kSize) {
    int k = 0;
    // Offsets within a batch follow from off: at depth 2 they are off and off + 32768. The second
    // condition stops a batch from asking beyond the end of the file.
    for (; k < depth && off + uint64_t(k) * 32768 < kSize; ++k) {
      std::vector<uint8_t> rd = {5};
      put32(rd, id++);
      rd.insert(rd.end(), handle.begin(), handle.end());
      put64(rd, off + uint64_t(k) * 32768);
      put32(rd, 32768);
      if (!send(c, ch, rd)) goto out;
    }
    // All k replies are taken before the next batch is sent. They are counted, not matched by
    // request id.
    for (int i = 0; i < k; ++i) {
      if (reply(c, ch, buf) != 103) {
        std::fprintf(stderr, "sftp read at %llu: %s\n", (unsigned long long)off, tpsshc_last_error(c));
        goto out;
      }
      if (buf.size() < 9) goto out;
      // The data length follows the type and id, at byte 5, which is why a reply under 9 bytes is
      // refused. A full reply moves off on by 32768.
      off += get32(buf.data() + 5);
    }
  }
  rate = double(kSize) / 1e6 /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
// Success and failure both leave through here, so the connection is freed once, and rate is still
// 0 unless the whole loop finished.
out:
  tpsshc_free(c);
  return rate;
}

double reference(const Peer& p) {
  // BatchMode keeps ssh from stopping the run with a prompt. The host key is new in each run, so
  // it is accepted as it comes and not remembered.
  std::string cmd = "ssh -p " + std::to_string(p.port) + " -i " + (p.dir / "id") +
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
                    " -o UserKnownHostsFile=/dev/null -o Ciphers=chacha20-poly1305@openssh.com root@127.0.0.1 cat " +
                    (p.dir / "file") + " >/dev/null 2>/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return double(kSize) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// OpenSSH's own sftp client with the same request size and depth.
double reference_sftp(const Peer& p, int depth) {
  std::ofstream(p.dir / "batch") << "get " << (p.dir / "file") << " /dev/null\n";
  std::string cmd = "sftp -q -P " + std::to_string(p.port) + " -i " + (p.dir / "id") + " -R " + std::to_string(depth) +
                    " -B 32768 -b " + (p.dir / "batch") +
                    " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " -o Ciphers=chacha20-poly1305@openssh.com root@127.0.0.1 >/dev/null 2>/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return double(kSize) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  Peer p;
  if (!p.start()) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  // Rounds alternate so that a busy machine weighs on both sides alike.
  for (int round = 1; round <= 3; ++round) {
    // One ssh figure per round serves as the reference for both depths. If it is 0, the ratio is
    // printed as 0.
    double ref = reference(p);
    std::printf("round %d: ssh cat (chacha20-poly1305): %.0f MB/s\n", round, ref);
    for (int depth : {2, 16}) {
      double r = ours(p, depth);
      double sftp = reference_sftp(p, depth);
      std::printf("round %d: tpsshc sftp READ x%-2d         : %.0f MB/s (%.2f of ssh cat; sftp -R %d: %.0f MB/s)\n",
                  round, depth, r, ref > 0 ? r / ref : 0, depth, sftp);
    }
  }
  return 0;
}
