// The guard: whatever way a test process ends, the servers it started (their whole
// process groups) are stopped and its folders removed. Each case runs a copy of this
// program that starts a server, names it on stdout, and then ends as the case says.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tp_testsupport.h"

namespace {

// A server of two processes: the leader and a worker, both in its group.
const std::vector<std::string> kServer = {"sh", "-c", "sleep 300 & sleep 300; wait"};

// The copy's part: "<folder> <server pgid>" on stdout, then the end the case asks for.
struct Copy {
  Copy() {
    const char* c = getenv("TP_GUARD_CASE");
    if (!c) return;
    std::string mode = c;
    auto* dir = new tp_test::TempDir("tpguard");
    pid_t group = -1;
    if (mode == "command") {
      // A shell command that never ends, run on a thread of its own.
      std::string pidfile = *dir / "pid";
      std::thread([pidfile] {
        int rc;
        tp_test::run_command("echo $$ > " + pidfile + "; sleep 300 & sleep 300", &rc);
      }).detach();
      for (int i = 0; i < 3000 && group <= 0; ++i, usleep(10000))
        group = std::atoi(tp_test::read_file(pidfile).c_str());
    } else {
      auto* server = new tp_test::Child();
      if (server->start(kServer)) group = server->pid;
    }
    printf("%s %d\n", dir->path.c_str(), int(group));
    fflush(stdout);
    if (mode == "exit") {
      // Once the test has seen both, ends leaking them on purpose.
      while (!std::filesystem::exists(*dir / "go")) usleep(10000);
      exit(0);
    }
    pause();  // "killed", "command": the test kills this copy
    _exit(3);
  }
} g_copy;

bool group_alive(pid_t pgid) { return tp_test::group_running(pgid); }

// Waits (bounded, for a loaded machine) until the group is gone and the folder removed.
bool cleaned(pid_t pgid, const std::string& dir) {
  for (int i = 0; i < 6000; ++i) {
    if (!group_alive(pgid) && !std::filesystem::exists(dir)) return true;
    usleep(10000);
  }
  return false;
}

TEST(Guard, StopsTheServerGroupAndRemovesTheFolderHoweverTheTestProcessEnds) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const char* mode : {"killed", "exit", "command"}) {
    SCOPED_TRACE(mode);
    tp_test::Child copy;
    ASSERT_TRUE(copy.start({"env", std::string("TP_GUARD_CASE=") + mode, self}));
    char line[4096] = {};
    ASSERT_TRUE(fgets(line, sizeof line, copy.out));
    char dir[4096] = {};
    int pgid = -1, touch_rc = 0;
    ASSERT_EQ(sscanf(line, "%4095s %d", dir, &pgid), 2) << line;
    ASSERT_GT(pgid, 0);
    ASSERT_TRUE(group_alive(pgid));
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    if (strcmp(mode, "exit") == 0) tp_test::run_command(std::string("touch ") + dir + "/go", &touch_rc);
    else kill(copy.pid, SIGKILL);
    EXPECT_TRUE(cleaned(pgid, dir)) << "server group " << pgid << " or folder " << dir << " left behind";
  }
}

TEST(Guard, StopGroupEndsAServerThatIgnoresSigterm) {
  tp_test::TempDir dir("tpguard");
  tp_test::Child server;
  const std::string ready = dir / "ready";
  ASSERT_TRUE(server.start({"sh", "-c", "trap '' TERM; sleep 300 & sleep 300 & touch " + ready + "; wait"}));
  pid_t pgid = server.pid;
  // The shell has set its trap once the file is there.
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(ready));
  tp_test::stop_group(server.pid);
  server.pid = -1;
  EXPECT_FALSE(group_alive(pgid));
}

TEST(Guard, RunCommandGivesOutputAndExitStatus) {
  int rc = -1;
  EXPECT_EQ(tp_test::run_command("printf 'a\\nb'; exit 7", &rc), "a\nb");
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(tp_test::run_command("kill -9 $$", &rc), "");
  EXPECT_EQ(rc, -1);
}

}  // namespace
