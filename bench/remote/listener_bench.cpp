// How long a call into the remote-control library from the GUI thread waits while the
// listener runs: our loop (waits for its socket outside the library's executor) beside
// the reference loop (a 100 ms poll inside the executor, then again at once).
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "credential_store.h"
#include "engine_call.h"
#include "remote_engine.h"
#include "remote_test_support.h"
#include "tprc.h"

using Clock = std::chrono::steady_clock;
using L = EngineQueue::Lib;
using tpshell::onEngine;

namespace {

constexpr int kCalls = 300;
const std::string kSecret = "bench-secret";

struct Figures {
  double mean, p50, p99, max;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {sum / double(us.size()), at(0.5), at(0.99), us.back()};
}

// GUI-thread calls at random moments, while a peer sends 50 datagrams a second or while
// nothing comes.
std::vector<double> measure(int port, bool peerSends) {
  std::atomic<bool> sending{peerSends};
  std::thread peer([&] {
    while (sending) {
      tp_test::sendUDP(port, tp_test::remoteDatagram(kSecret, R"({"Command":"CurrentState","State":1})"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(0, 7000);
  std::vector<double> waits;
  for (int i = 0; i < kCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
    auto t0 = Clock::now();
    volatile int n = onEngine(L::RemoteControl, [] { return tprc_command_count(); });
    (void)n;
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    QCoreApplication::processEvents();
  }
  sending = false;
  peer.join();
  return waits;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);

  // Ours.
  std::vector<double> ours, oursIdle, refIdle;
  {
    tpshell::MemoryCredentialStore creds;
    tpshell::RemoteEngine engine(creds);
    if (!engine.start(0, kSecret)) {
      std::fprintf(stderr, "listen failed: %s\n", engine.lastError().c_str());
      return 1;
    }
    ours = measure(engine.boundPort(), true);
    oursIdle = measure(engine.boundPort(), false);
    std::printf("ours: %lld datagrams decoded\n", (long long)engine.state().datagrams);
  }

  // Reference: the library's own socket polled for 100 ms inside the executor.
  std::vector<double> ref;
  {
    int port = 0;
    onEngine(L::RemoteControl, [&] {
      tprc_set_transport(nullptr);
      tprc_set_shared_secret(kSecret.c_str());
      tprc_listen(0);
      port = tprc_listen_bound_port();
    });
    std::atomic<bool> run{true};
    std::atomic<int> decoded{0};
    std::thread loop([&] {
      while (run) {
        int rc = onEngine(L::RemoteControl, [] { return tprc_poll(100); });
        if (rc == 0) ++decoded;
      }
    });
    ref = measure(port, true);
    refIdle = measure(port, false);
    run = false;
    loop.join();
    onEngine(L::RemoteControl, [] { tprc_stop(); });
    std::printf("reference: %d datagrams decoded\n", decoded.load());
  }

  std::printf("GUI-thread call into the remote library while listening, %d calls (microseconds)\n", kCalls);
  std::printf("%-28s %10s %10s %10s %10s\n", "", "mean", "p50", "p99", "max");
  auto line = [](const char *what, const std::vector<double> &v) {
    const Figures f = figures(v);
    std::printf("%-28s %10.1f %10.1f %10.1f %10.1f\n", what, f.mean, f.p50, f.p99, f.max);
  };
  line("ours, 50 datagrams/s", ours);
  line("reference, 50 datagrams/s", ref);
  line("ours, no datagrams", oursIdle);
  line("reference, no datagrams", refIdle);
  return 0;
}
