// The GUI-thread hop: inline on the GUI thread, a deadline that leaves the body unrun,
// stopping that releases every waiting worker, and late blocks after the bridge is gone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "agent_backend.h"
#include "tpctl.h"

using namespace tpshell;
using Clock = std::chrono::steady_clock;

namespace {

QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "agent_hop_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

void pump(double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Fixture {
  QObject shellStandIn;
  std::shared_ptr<AgentControlBridge> bridge;
  Fixture() {
    app();
    bridge = AgentControlBridge::createDetached(&shellStandIn, std::make_shared<AgentLogBuffer>(64));
  }
};

}  // namespace

TEST(AgentHop, InlineOnTheGuiThread) {
  Fixture f;
  int runs = 0;
  EXPECT_TRUE(f.bridge->runOnMain([&] { ++runs; }, 0));
  EXPECT_EQ(runs, 1);
  f.bridge->setStopping();
  EXPECT_FALSE(f.bridge->runOnMain([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(AgentHop, WorkerWaitsForTheBodyOnTheGuiThread) {
  Fixture f;
  bool onGui = false;
  std::atomic<bool> ran{false};
  std::thread worker([&] { ran = f.bridge->runOnMain([&] { onGui = AgentControlBridge::onGuiThread(); }, 5.0); });
  pump(0.2);
  worker.join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(onGui);
}

// A hop that gave up must not act later: a retried toggle would otherwise act twice.
TEST(AgentHop, GivenUpBodyNeverRuns) {
  Fixture f;
  std::atomic<int> runs{0};
  std::atomic<bool> answered{false};
  std::atomic<double> waited{0};
  std::thread worker([&] {
    const auto t = Clock::now();
    const bool ran = f.bridge->runOnMain([&] { ++runs; }, AgentControlBridge::deadlineSeconds);
    waited = since(t);
    answered = !ran;
  });
  // The GUI thread is busy past the deadline.
  while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.join();
  EXPECT_GE(waited.load(), 5.0);
  pump(0.2);
  EXPECT_EQ(runs.load(), 0);

  // A body that is already running when the deadline passes is waited for.
  std::atomic<bool> ran{false};
  std::thread slow([&] {
    ran = f.bridge->runOnMain([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, 0.1);
  });
  pump(0.6);
  slow.join();
  EXPECT_TRUE(ran.load());
}

TEST(AgentHop, LateBlockAfterTheBridgeIsGone) {
  Fixture f;
  std::atomic<int> runs{0};
  std::thread worker([b = f.bridge, &runs] { EXPECT_FALSE(b->runOnMain([&] { ++runs; }, 0.05)); });
  worker.join();
  // A block whose worker still waits, then the bridge goes before the GUI thread runs it.
  std::thread waiting([b = std::weak_ptr<AgentControlBridge>(f.bridge), &runs] {
    if (auto s = b.lock()) s->runOnMain([&] { ++runs; }, 0.2);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.bridge.reset();
  waiting.join();
  pump(0.1);
  EXPECT_EQ(runs.load(), 0);
}

// The real server with sixteen requests waiting in hops: stopping releases them within a
// slice, the server joins its workers, and none of the bodies runs afterwards.
TEST(AgentHop, StopReleasesSixteenWaitingWorkers) {
  Fixture f;
  static std::atomic<int> entered{0}, bodies{0};
  entered = 0;
  bodies = 0;
  tpctl_server *server = tpctl_create();
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(tpctl_set_config_json(server, "{\"bind_host\":\"127.0.0.1\",\"port\":0,\"require_auth\":false}"), 0);
  void *opaque = AgentControlBridge::retain(f.bridge);
  tpctl_backend table = AgentControlBridge::makeVTable(opaque);
  table.get_state = [](void *ud, char **reply, size_t *len) -> int {
    auto b = AgentControlBridge::from(ud);
    ++entered;
    if (!b->runOnMain([] { ++bodies; })) return agentNoAnswer;
    return agentWriteReplyJSON(aj::object(), reply, len);
  };
  ASSERT_EQ(tpctl_set_backend(server, &table), 0);
  ASSERT_EQ(tpctl_start(server), 0);
  const int port = tpctl_bound_port(server);

  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([port] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string req = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
    });
  }
  const auto waitStart = Clock::now();
  while (entered < 16 && since(waitStart) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(entered.load(), 16);

  const auto t = Clock::now();
  f.bridge->setStopping();
  tpctl_stop(server);
  const double stopped = since(t);
  tpctl_destroy(server);
  AgentControlBridge::release(opaque);
  for (auto &c : clients) c.join();
  // Every worker left at its next slice; one that sat out its hop's deadline takes all of it.
  EXPECT_LT(stopped, AgentControlBridge::deadlineSeconds / 2) << "stop took " << stopped << " s";
  pump(0.1);
  EXPECT_EQ(bodies.load(), 0);
}
