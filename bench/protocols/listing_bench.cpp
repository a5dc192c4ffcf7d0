// 10,000-entry folders listed on the player's path, SourceManager::browse with its
// connect, beside the reference clients on the same servers: smbclient `ls` on smbd,
// OpenSSH's sftp `ls` on sshd and nfs-ls on nfs-ganesha. Each side is timed as a whole process (this program runs
// itself with --list for ours); rounds alternate; medians. Runs inside the NFS live
// script's namespace, which it starts.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "smbd.h"
#include "sshd.h"
#include "source_manager.h"
#include "tp_testsupport.h"

extern char** environ;
using namespace tpshell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 5;

// Ours, in a process of its own: one browse, its item count on stdout.
int listOnce(const char* type, const char* settings, const char* path) {
  int argc = 1;
  char name[] = "listing";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  tp_test::TempDir tmp("tp-listing");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  FileClient files;
  SourceManager mgr(store, &files, std::make_shared<MemoryCredentialStore>(true));
  MediaSource src("L", "bench", type, "", "", "", "", std::nullopt, std::string(settings));
  BrowseOutcome out = mgr.browse(src, path, "");
  if (out.error) {
    std::fprintf(stderr, "%s\n", out.error->c_str());
    return 1;
  }
  std::printf("%zu\n", out.items.size());
  return 0;
}

// Runs argv to its end with stdout to a file; the wall time in ms, -1 on failure.
double runTimed(const std::vector<std::string>& args, std::string* output) {
  char tmpl[] = "/tmp/tp-listing-out-XXXXXX";
  int fd = mkstemp(tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  int st = -1;
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) == 0) waitpid(pid, &st, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  std::ifstream in(tmpl);
  output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(tmpl);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

int countLines(const std::string& s, const char* mark) {
  int n = 0;
  for (size_t p = 0; (p = s.find(mark, p)) != std::string::npos; ++p) ++n;
  return n;
}

int runInside(const char* self) {
  tp3c_test::Smbd smbd;
  if (!smbd.start()) {
    std::fprintf(stderr, "smbd: %s\n", smbd.error.c_str());
    return 1;
  }
  std::filesystem::create_directories(smbd.share_dir() + "/many");
  for (int i = 0; i < kEntries; ++i) std::ofstream(smbd.share_dir() + "/many/item" + std::to_string(i) + ".mkv");
  // sshd with a password login; the reference answers its password through SSH_ASKPASS.
  sftpc_test::Sshd sshd;
  const std::string fp = sftpc_test::make_host_key(sshd.run / "host_ed25519");
  if (fp.empty() || !sshd.start(sshd.run / "host_ed25519")) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  const std::string sftpDir = sshd.run / "many";
  std::filesystem::create_directories(sftpDir);
  chmod(sftpDir.c_str(), 0755);
  for (int i = 0; i < kEntries; ++i) std::ofstream(sftpDir + "/item" + std::to_string(i) + ".mkv");
  const std::string askpass = sshd.run / "askpass";
  std::ofstream(askpass) << "#!/bin/sh\necho " << sftpc_test::kPass << "\n";
  chmod(askpass.c_str(), 0755);
  const std::string batch = sshd.run / "batch";
  std::ofstream(batch) << "ls -1 " << sftpDir << "\n";
  setenv("SSH_ASKPASS", askpass.c_str(), 1);
  setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  const std::string sshPort = std::to_string(sshd.port);
  const std::string sftpSettings = R"({"HostName":"127.0.0.1","ServerPort":)" + sshPort +
                                   R"(,"UserName":"sshtest","Password":"SshPass123","HostFingerprint":")" + fp +
                                   R"("})";

  const std::string port = std::to_string(smbd.port);
  const std::string smbSettings =
      R"({"HostName":"127.0.0.1","Port":)" + port + R"(,"UserName":"smbtest","Password":"Secret123"})";
  struct Row {
    const char* what;
    std::vector<std::string> ours, ref;
    const char* refMark;  // one per listed entry in the reference's output
  } rows[] = {
      {"SMB 3 (smbclient ls)",
       {self, "--list", "SMB3", smbSettings, "/media/many"},
       {"smbclient", "//127.0.0.1/media", "-p", port, "-U", "smbtest%Secret123", "-c", "ls many/*"},
       ".mkv"},
      {"SFTP (OpenSSH sftp ls)",
       {self, "--list", "SFTP", sftpSettings, sftpDir},
       {"sftp", "-o", "BatchMode=no", "-b", batch, "-P", sshPort, "-o", "PubkeyAuthentication=no", "-o",
        "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "sshtest@127.0.0.1"},
       ".mkv"},
      {"NFS 3 (nfs-ls)",
       {self, "--list", "NFS", R"({"HostName":"127.0.0.1","UseSecuePort":false})", "/bench//folder"},
       {"nfs-ls", "nfs://127.0.0.1/bench/folder"},
       ".mkv"},
  };
  std::printf("%d-entry folders, whole processes, connect included, median of %d alternating rounds (load %s)\n",
              kEntries, kRounds, tpbench::loadavg().c_str());
  for (const Row& r : rows) {
    std::vector<double> ours, ref;
    std::string out;
    int oursItems = 0, refItems = 0;
    for (int i = 0; i < kRounds; ++i) {
      ours.push_back(runTimed(r.ours, &out));
      oursItems = std::atoi(out.c_str());
      ref.push_back(runTimed(r.ref, &out));
      refItems = countLines(out, r.refMark);
    }
    double o = tpbench::median(ours), f = tpbench::median(ref);
    std::printf("%-22s SourceManager::browse %7.1f ms (%d items)   reference %7.1f ms (%d entries)   %.2fx   "
                "(goal <= 1.5x)\n",
                r.what, o, oursItems, f, refItems, o / f);
  }
  std::printf("load after: %s\n", tpbench::loadavg().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--list") == 0) return listOnce(argv[2], argv[3], argv[4]);
  if (std::getenv("TPNFS_LIVE_DIR")) return runInside(argv[0]);
  std::string cmd = std::string("bash ") + TPNFS_LIVE_SCRIPT + " --bench -- " + argv[0];
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
