// OpenSSH's sshd on 127.0.0.1 and a free port, for the live cases: started with the given
// host key (and optionally its own SFTP subsystem command and sign-in lines) in a process
// group of its own, stopped with that whole group. start() is false when it cannot run.
#ifndef SFTPC_TEST_SSHD_H
#define SFTPC_TEST_SSHD_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tp_testsupport.h"

namespace sftpc_test {

constexpr char kUser[] = "sshtest";
constexpr char kPass[] = "SshPass123";

inline int sh(const std::string& cmd) {
  int rc = 0;
  tp_test::run_command(cmd + " >/dev/null 2>&1", &rc);
  return rc;
}

// A host key of its own, with the fingerprint ssh-keygen gives for it.
inline std::string make_host_key(const std::string& file) {
  if (sh("ssh-keygen -q -t ed25519 -N '' -f " + file)) return "";
  int rc = 0;
  std::string out = tp_test::run_command("ssh-keygen -lf " + file + ".pub -E sha256", &rc);
  size_t a = out.find("SHA256:");
  return a == std::string::npos ? "" : out.substr(a, out.find(' ', a) - a);
}

struct Sshd {
  tp_test::TempDir run{"tpsftp-sshd"};
  int port = -1;
  pid_t child = -1;

  static constexpr const char* kPasswordSignIn =
      "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n";

  bool start(const std::string& host_key, const std::string& authorized_keys = "",
             const std::string& subsystem = "internal-sftp", const std::string& sign_in = kPasswordSignIn) {
    chmod(run.path.c_str(), 0755);
    if (sh("mkdir -p /run/sshd") ||
        sh(std::string("id ") + kUser + " || useradd -m -s /bin/bash " + kUser) ||
        sh(std::string("echo '") + kUser + ":" + kPass + "' | chpasswd"))
      return false;
    // sshd must be told its port: started again on another when one is taken meanwhile.
    port = tp_test::start_on_free_port([&](int p) {
      std::ofstream cfg(run / "sshd_config");
      cfg << "Port " << p << "\nListenAddress 127.0.0.1\nHostKey " << host_key << "\nPidFile "
          << (run / "sshd.pid") << "\nStrictModes no\n" << sign_in << "PermitRootLogin no\nSubsystem sftp "
          << subsystem << "\n";
      if (!authorized_keys.empty()) cfg << "AuthorizedKeysFile " << authorized_keys << "\n";
      cfg.close();
      std::string cfgp = run / "sshd_config", logp = run / "sshd.log";
      child = fork();
      if (child == 0) {
        tp_test::own_group_in_child();
        int fd = ::open(logp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) dup2(fd, 2);
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfgp.c_str(), (char*)nullptr);
        _exit(127);
      }
      if (child < 0) return tp_test::Listen::failed;
      tp_test::own_group_in_parent(child);
      tp_test::Listen r = tp_test::await_listener(child, p, {logp});
      if (r != tp_test::Listen::up) {
        tp_test::stop_group(child);
        child = -1;
      }
      return r;
    });
    return port > 0;
  }

  ~Sshd() {
    std::string pid = tp_test::read_file(run / "sshd.pid");
    if (!pid.empty() && atoi(pid.c_str()) == child) kill(child, SIGTERM);
    else if (child > 0) kill(child, SIGTERM);
    if (child > 0) tp_test::stop_group(child);
  }
};

}  // namespace sftpc_test

#endif
