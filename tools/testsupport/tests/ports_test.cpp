// Loopback ports that another process (a concurrent test run) cannot take from a test: a
// refused port held bound, and a daemon that must be told its port started again on another
// when the one it was given is taken before it binds it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tp_testsupport.h"

namespace {

// A daemon that must be told its port: it binds the port it is given, or says why not (as
// the daemons of the live tests do) and exits.
const char kDaemon[] = R"PY(import socket, sys, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    sys.stderr.write("bind to port %s failed: %s\n" % (sys.argv[1], e.strerror))
    sys.exit(1)
s.listen(8)
time.sleep(300)
)PY";

// A listening socket of this process on a loopback port; -1 when the port cannot be had.
int listen_on(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST(Ports, AClosedPortRefusesConnectionsAndCannotBeTaken) {
  tp_test::ClosedPort closed;
  ASSERT_GT(closed.port, 0);
  EXPECT_FALSE(tp_test::can_connect(closed.port));
  // Not even by a socket that asks to reuse the address.
  EXPECT_EQ(listen_on(closed.port), -1);
}

TEST(Ports, ADaemonGivenATakenPortIsStartedAgainOnAnother) {
  tp_test::TempDir dir("tpports");
  ASSERT_FALSE(dir.path.empty());
  const std::string script = dir / "daemon.py", log = dir / "daemon.log";
  std::ofstream(script) << kDaemon;
  tp_test::Child daemon;
  std::vector<int> tried;
  int taken = -1, holder = -1;
  int port = tp_test::start_on_free_port([&](int p) {
    tried.push_back(p);
    // Another process binds the first port before the daemon does.
    if (tried.size() == 1) holder = listen_on(taken = p);
    return tp_test::start_listening(daemon, {"python3", script, std::to_string(p)}, p, log);
  });
  ASSERT_GT(holder, 0);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(port, tried[1]);
  EXPECT_NE(port, taken);
  EXPECT_TRUE(tp_test::listens_on(daemon.pid, port));
  EXPECT_FALSE(tp_test::listens_on(daemon.pid, taken));
  close(holder);
}

TEST(Ports, AListenerOfAnotherProcessIsNotTheServerComingUp) {
  // The port's listener is this process's; the "server" never binds it.
  int port = -1, holder = -1;
  for (int i = 0; i < 20 && holder < 0; ++i) holder = listen_on(port = tp_test::free_port());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(tp_test::can_connect(port));
  EXPECT_TRUE(tp_test::listens_on(getpid(), port));
  tp_test::Child idle;
  ASSERT_TRUE(idle.start({"sleep", "300"}));
  EXPECT_EQ(tp_test::await_listener(idle.pid, port, {}, 1), tp_test::Listen::failed);
  close(holder);
}

TEST(Ports, ADaemonThatFailsOtherwiseIsNotStartedAgain) {
  tp_test::TempDir dir("tpports");
  const std::string log = dir / "daemon.log";
  int attempts = 0;
  int port = tp_test::start_on_free_port([&](int) {
    ++attempts;
    tp_test::Child bad;
    return tp_test::start_listening(bad, {"sh", "-c", "echo 'bad configuration' >&2; exit 1"}, 1, log);
  });
  EXPECT_EQ(port, -1);
  EXPECT_EQ(attempts, 1);
}

}  // namespace
