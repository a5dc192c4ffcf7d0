// The client against the OpenSSH server on 127.0.0.1: one sshd per case, started
// with fresh host keys and stopped by its pidfile. These fail when sshd cannot start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tp_testsupport.h"
#include "tpssh/client.h"
#include "tpssh/conn.h"

namespace {

const char kUser[] = "sshtest";
const char kPass[] = "SshPass123";

int sh(const std::string& cmd) {
  int rc = 0;
  tp_test::run_command(cmd + " >/dev/null 2>&1", &rc);
  return rc;
}

// Keys and the test user, made once for all cases.
struct Keys {
  tp_test::TempDir dir{"tpssh-live"};
  bool ok = false;
  Keys() {
    chmod(dir.path.c_str(), 0755);
    const std::string d = dir.path;
    ok = sh("mkdir -p /run/sshd") == 0 &&
         sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_ed25519") == 0 &&
         sh("ssh-keygen -q -t rsa -b 3072 -N '' -f " + d + "/host_rsa") == 0 &&
         sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/id_ed25519") == 0 &&
         sh("ssh-keygen -q -t rsa -b 3072 -N '' -f " + d + "/id_rsa") == 0 &&
         sh("ssh-keygen -q -t ed25519 -a 2 -N secret -f " + d + "/id_locked") == 0 &&
         sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/id_other") == 0 &&
         sh(std::string("id ") + kUser + " || useradd -m -s /bin/bash " + kUser) == 0 &&
         sh(std::string("echo '") + kUser + ":" + kPass + "' | chpasswd") == 0;
    std::ofstream(dir / "authorized_keys")
        << key("id_ed25519.pub") << key("id_rsa.pub") << key("id_locked.pub");
  }
  std::string key(const char* name) const { return tp_test::read_file(dir / name); }
  std::string host_fp() const {
    int rc = 0;
    std::string out = tp_test::run_command("ssh-keygen -l -E sha256 -f " + dir / "host_ed25519.pub", &rc);
    size_t a = out.find("SHA256:");
    return a == std::string::npos ? "" : out.substr(a, out.find(' ', a) - a);
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

struct Sshd {
  tp_test::TempDir run{"tpssh-sshd"};
  int port = -1;
  pid_t child = -1;
  std::string log;

  // Starts sshd with the base configuration and one -o per extra option.
  bool start(const std::vector<std::string>& opts) {
    Keys& k = keys();
    if (!k.ok) return false;
    chmod(run.path.c_str(), 0755);
    log = run / "sshd.log";
    bool pam = false;
    for (const auto& o : opts) pam = pam || o == "UsePAM=yes";
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", run / "sshd_config"};
    if (!pam) argv.insert(argv.end(), {"-o", "UsePAM=no"});
    for (const auto& o : opts) argv.insert(argv.end(), {"-o", o});
    // sshd must be told its port: started again on another when one is taken meanwhile.
    port = tp_test::start_on_free_port([&](int p) {
      std::ofstream cfg(run / "sshd_config");
      cfg << "Port " << p << "\nListenAddress 127.0.0.1\n"
          << "HostKey " << (k.dir / "host_ed25519") << "\nHostKey " << (k.dir / "host_rsa") << "\n"
          << "PidFile " << (run / "sshd.pid") << "\nAuthorizedKeysFile " << (k.dir / "authorized_keys") << "\n"
          << "StrictModes no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
          << "PermitRootLogin no\nSubsystem sftp internal-sftp\nSubsystem echo /bin/cat\n";
      cfg.close();
      child = fork();
      if (child == 0) {
        tp_test::own_group_in_child();
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
          dup2(fd, 2);
          dup2(fd, 1);
        }
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
      }
      if (child < 0) return tp_test::Listen::failed;
      tp_test::own_group_in_parent(child);
      tp_test::Listen r = tp_test::await_listener(child, p, {log});
      if (r != tp_test::Listen::up) {
        tp_test::stop_group(child);
        child = -1;
      }
      return r;
    });
    return port > 0;
  }

  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::string st = tp_test::read_file("/proc/" + std::string(e->d_name) + "/stat");
      size_t rp = st.rfind(')');
      if (rp == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
    }
    closedir(d);
    return out;
  }

  // The per-connection processes under the listener.
  void kill_sessions() {
    std::vector<pid_t> todo = children_of(child), all;
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      all.push_back(p);
      for (pid_t q : children_of(p)) todo.push_back(q);
    }
    for (pid_t p : all) kill(p, SIGKILL);
  }

  ~Sshd() {
    std::string pid = tp_test::read_file(run / "sshd.pid");
    pid_t p = pid.empty() ? child : pid_t(atoi(pid.c_str()));
    if (p > 0) kill(p, SIGTERM);
    if (child > 0) tp_test::stop_group(child);
  }
};

struct Conn {
  tpsshc_conn* c = tpsshc_new();
  ~Conn() { tpsshc_free(c); }
  operator tpsshc_conn*() const { return c; }
};

std::string err(tpsshc_conn* c) { return tpsshc_last_error(c); }

// SFTP INIT on a fresh sftp channel, answered by VERSION 3: both directions work.
void sftp_hello(tpsshc_conn* c, int ch) {
  const uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  ASSERT_EQ(tpsshc_channel_write(c, ch, init, sizeof init), int(sizeof init)) << err(c);
  uint8_t got[9];
  int have = 0;
  while (have < 9) {
    int n = tpsshc_channel_read(c, ch, got + have, 9 - have, 5000);
    ASSERT_GT(n, 0) << err(c);
    have += n;
  }
  EXPECT_EQ(got[4], 2);  // SSH_FXP_VERSION
  EXPECT_EQ(got[8], 3);
}

struct Row {
  const char* name;
  std::vector<std::string> opts;
  const char* negotiated;  // prefix of the negotiated text
};

class SshLiveAlgorithms : public ::testing::TestWithParam<Row> {};

TEST_P(SshLiveAlgorithms, NegotiatesSignsInAndCarriesSftp) {
  const Row& r = GetParam();
  Sshd d;
  ASSERT_TRUE(d.start(r.opts)) << tp_test::read_file(d.log);
  Conn c;
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
  EXPECT_EQ(std::string(tpsshc_negotiated(c)).rfind(r.negotiated, 0), 0u) << tpsshc_negotiated(c);
  EXPECT_EQ(std::string(tpsshc_host_fingerprint(c)).rfind("SHA256:", 0), 0u);
  ASSERT_EQ(tpsshc_auth_password(c, kUser, kPass), 0) << err(c);
  int ch = tpsshc_subsystem_open(c, "sftp");
  ASSERT_GE(ch, 0) << err(c);
  sftp_hello(c, ch);
  tpsshc_disconnect(c);
  EXPECT_EQ(tpsshc_is_connected(c), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SshLiveAlgorithms,
    ::testing::Values(
        Row{"defaults", {},
            "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=chacha20-poly1305@openssh.com,"
            "s2c=chacha20-poly1305@openssh.com"},
        Row{"libssh_name", {"KexAlgorithms=curve25519-sha256@libssh.org"}, "kex=curve25519-sha256,"},
        Row{"group14_rsa256",
            {"KexAlgorithms=diffie-hellman-group14-sha256", "HostKeyAlgorithms=rsa-sha2-256"},
            "kex=diffie-hellman-group14-sha256,hostkey=rsa-sha2-256,"},
        Row{"group16_rsa512_gcm",
            {"KexAlgorithms=diffie-hellman-group16-sha512", "HostKeyAlgorithms=rsa-sha2-512",
             "Ciphers=aes256-gcm@openssh.com"},
            "kex=diffie-hellman-group16-sha512,hostkey=rsa-sha2-512,c2s=aes256-gcm@openssh.com,"
            "s2c=aes256-gcm@openssh.com"},
        Row{"aes128ctr_etm", {"Ciphers=aes128-ctr", "MACs=hmac-sha2-256-etm@openssh.com"},
            "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=aes128-ctr,s2c=aes128-ctr"},
        Row{"aes256ctr_hmac", {"Ciphers=aes256-ctr", "MACs=hmac-sha2-256"},
            "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=aes256-ctr,s2c=aes256-ctr"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(SshLive, RefusedAlgorithmsAndPins) {
  {
    Sshd d;
    ASSERT_TRUE(d.start({"Ciphers=aes128-cbc"})) << tp_test::read_file(d.log);
    Conn c;
    EXPECT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), -3);
    EXPECT_NE(err(c).find("no common cipher"), std::string::npos) << err(c);
  }
  Sshd d;
  ASSERT_TRUE(d.start({"HostKeyAlgorithms=ssh-ed25519"})) << tp_test::read_file(d.log);
  const std::string fp = keys().host_fp();
  ASSERT_FALSE(fp.empty());
  Conn c;
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, fp.c_str(), 10000), 0) << err(c);
  EXPECT_EQ(tpsshc_host_fingerprint(c), fp);
  tpsshc_disconnect(c);
  std::string off = fp;
  off.back() = off.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, off.c_str(), 10000), -4);
  EXPECT_NE(err(c).find("HOSTKEY_CHANGED: pinned " + off + " but server presented " + fp), std::string::npos)
      << err(c);
  EXPECT_EQ(tpsshc_is_connected(c), 0);
  // A second connection on the same object after the refusal completes.
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
}

TEST(SshLive, IdentitiesAndExec) {
  Sshd d;
  ASSERT_TRUE(d.start({})) << tp_test::read_file(d.log);
  struct Case {
    const char* name;
    const char* key;   // null: password
    const char* secret;
    int want;
    const char* text;  // expected in the error text
  };
  const Case cases[] = {
      {"password", nullptr, kPass, 0, ""},
      {"wrong password", nullptr, "nope", -5, "auth failed (server offers: publickey,password"},
      {"ed25519", "id_ed25519", nullptr, 0, ""},
      {"rsa", "id_rsa", nullptr, 0, ""},
      {"locked, no passphrase", "id_locked", nullptr, -8, "passphrase required"},
      {"locked, passphrase", "id_locked", "secret", 0, ""},
      {"unknown key", "id_other", nullptr, -5, "auth_key: server refused key (publickey,password"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
    int rc = k.key ? tpsshc_auth_key(c, kUser, keys().key(k.key).c_str(), k.secret)
                   : tpsshc_auth_password(c, kUser, k.secret);
    EXPECT_EQ(rc, k.want) << err(c) << "\n" << tp_test::read_file(d.log);
    EXPECT_NE(err(c).find(k.text), std::string::npos) << err(c);
    if (rc != 0) continue;
    int ch = tpsshc_channel_open(c);
    ASSERT_GE(ch, 0) << err(c);
    EXPECT_EQ(tpsshc_exec(c, ch, "printf 'out:%s' \"$USER\"; printf err >&2; exit 3", 10000, 0), 3) << err(c);
    EXPECT_STREQ(tpsshc_exec_stdout(c), "out:sshtest");
    EXPECT_STREQ(tpsshc_exec_stderr(c), "err");
    EXPECT_EQ(tpsshc_subsystem_open(c, "nosuch"), -6);
    EXPECT_NE(err(c).find("refused the nosuch subsystem"), std::string::npos) << err(c);
  }
}

// Connections are independent: two threads at once, each its own state and error text.
TEST(SshLive, TwoConnectionsOnTwoThreads) {
  Sshd d;
  ASSERT_TRUE(d.start({})) << tp_test::read_file(d.log);
  Conn a, b;
  auto session = [&](tpsshc_conn* c, bool good) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
      if (!good) {
        EXPECT_EQ(tpsshc_auth_password(c, kUser, "wrong"), -5);
        tpsshc_disconnect(c);
        continue;
      }
      ASSERT_EQ(tpsshc_auth_password(c, kUser, kPass), 0) << err(c);
      int ch = tpsshc_subsystem_open(c, "sftp");
      ASSERT_GE(ch, 0) << err(c);
      sftp_hello(c, ch);
      tpsshc_disconnect(c);
    }
  };
  std::thread ta([&] { session(a, true); });
  std::thread tb([&] { session(b, false); });
  ta.join();
  tb.join();
  EXPECT_EQ(err(a), "");
  EXPECT_NE(err(b).find("auth failed"), std::string::npos) << err(b);
}

TEST(SshLive, ExecOutputBeyondTheFirstWindowAndReconnect) {
  Sshd d;
  ASSERT_TRUE(d.start({})) << tp_test::read_file(d.log);
  Conn c;
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
  ASSERT_EQ(tpsshc_auth_key(c, kUser, keys().key("id_ed25519").c_str(), nullptr), 0) << err(c);
  int ch = tpsshc_channel_open(c);
  ASSERT_GE(ch, 0);
  // 5 MiB: more than twice the window, ends by its exit status, not the deadline.
  const char* argv[] = {"head", "-c", "5242880", "/dev/zero"};
  EXPECT_EQ(tpsshc_exec_argv(c, ch, argv, 4, 20000, 8 << 20), 0) << err(c);
  EXPECT_EQ(c.c->cmd_out.len, 5242880u);
  ch = tpsshc_channel_open(c);
  EXPECT_EQ(tpsshc_exec_argv(c, ch, argv, 4, 20000, 1 << 20), 125);
  // Reconnect replays the key sign-in.
  d.kill_sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char buf[16];
  ch = tpsshc_channel_open(c);
  if (ch >= 0) {
    EXPECT_LT(tpsshc_channel_read(c, ch, buf, sizeof buf, 5000), 0);
  }
  ASSERT_EQ(tpsshc_reconnect(c, 10000), 0) << err(c);
  EXPECT_EQ(c.c->method_used, 2u);
  EXPECT_GE(tpsshc_subsystem_open(c, "sftp"), 0) << err(c);
}

TEST(SshLive, KeyboardInteractiveOnlyServerTakesThePassword) {
  Sshd d;
  ASSERT_TRUE(d.start({"UsePAM=yes", "PasswordAuthentication=no", "KbdInteractiveAuthentication=yes",
                       "PubkeyAuthentication=no"}))
      << tp_test::read_file(d.log);
  Conn c;
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
  ASSERT_EQ(tpsshc_auth_password(c, kUser, kPass), 0) << err(c);
  EXPECT_EQ(c.c->method_used, 1u);
  EXPECT_EQ(tpsshc_auth_password(c, kUser, kPass), -2);
  tpsshc_disconnect(c);
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
  EXPECT_EQ(tpsshc_auth_keyboard_interactive(c, kUser, "wrong"), -5);
}

// Server-started re-keys every megabyte while 20 MiB go to cat and back.
TEST(SshLive, RekeysUnderLoadKeepTheStreamIntact) {
  Sshd d;
  ASSERT_TRUE(d.start({"Ciphers=aes128-gcm@openssh.com", "RekeyLimit=1M", "LogLevel=DEBUG1"}))
      << tp_test::read_file(d.log);
  Conn c;
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
  ASSERT_EQ(tpsshc_auth_password(c, kUser, kPass), 0) << err(c);
  int ch = tpsshc_subsystem_open(c, "echo");
  ASSERT_GE(ch, 0) << err(c);
  const size_t total = 20u << 20, step = 65536;
  std::vector<uint8_t> chunk(step), back(step);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < total; done += step) {
    for (auto& b : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = uint8_t(x);
    }
    ASSERT_EQ(tpsshc_channel_write(c, ch, chunk.data(), int(step)), int(step)) << err(c);
    size_t have = 0;
    while (have < step) {
      int n = tpsshc_channel_read(c, ch, back.data() + have, int(step - have), 10000);
      ASSERT_GT(n, 0) << err(c) << " at " << done;
      have += size_t(n);
    }
    ASSERT_EQ(back, chunk) << "at " << done;
  }
  EXPECT_GE(c.c->p.exchanges, 20u);
  tpsshc_disconnect(c);
  std::string log = tp_test::read_file(d.log);
  size_t n = 0;
  for (size_t at = log.find("SSH2_MSG_NEWKEYS received"); at != std::string::npos;
       at = log.find("SSH2_MSG_NEWKEYS received", at + 1))
    ++n;
  EXPECT_GE(n, 20u);
}

TEST(SshLive, PeerKilledDuringReadAndSilentPeer) {
  Sshd d;
  ASSERT_TRUE(d.start({})) << tp_test::read_file(d.log);
  Conn c;
  ASSERT_EQ(tpsshc_connect(c, "127.0.0.1", d.port, nullptr, 10000), 0) << err(c);
  ASSERT_EQ(tpsshc_auth_password(c, kUser, kPass), 0) << err(c);
  int ch = tpsshc_subsystem_open(c, "sftp");
  ASSERT_GE(ch, 0) << err(c);
  auto prev = signal(SIGPIPE, SIG_DFL);  // a send without MSG_NOSIGNAL would end the test here
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    d.kill_sessions();
  });
  char buf[64];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tpsshc_channel_read(c, ch, buf, sizeof buf, 20000), -3) << err(c);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  killer.join();
  EXPECT_LT(ms, 20000 / 2) << "the read waited for its timeout, not for the session's end";
  for (int i = 0; i < 3; ++i) EXPECT_LT(tpsshc_channel_write(c, ch, buf, sizeof buf), 0);
  tpsshc_disconnect(c);
  signal(SIGPIPE, prev);

  // A listener that accepts and never speaks.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tpsshc_connect(c, "127.0.0.1", ntohs(a.sin_port), nullptr, 400), -3);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(err(c), "connect: timed out");
  EXPECT_GE(ms, 350);
  EXPECT_LT(ms, 3000);
  close(ls);
}

}  // namespace
