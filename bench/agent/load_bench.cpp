// A bounded agent load: 16 clients, a fixed number of requests each, against the running
// player (window offscreen, a clip playing), beside the same load on the server's built-in
// backend, which answers without the GUI thread, from the same run. Printed: errors, time,
// requests per second, latency, and the longest GUI-thread stall (goal under 50 ms).
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_control_engine.h"
#include "player_app.h"
#include "player_engine.h"
#include "shell_state.h"
#include "tp_testsupport.h"
#include "tpctl.h"

namespace {

constexpr int kClients = 16;
constexpr int kRequestsEach = 250;

// Filled by load() and read by print(); latencyMs must be sorted ascending by then, because pct()
// indexes straight into it.
struct Result {
  int ok = 0, errors = 0;
  double seconds = 0;
  std::vector<double> latencyMs;
  double maxStallMs = 0;
  std::vector<std::pair<std::string, double>> slowest;  // per route: the longest answer
};

// One request on its own connection; the HTTP status, or 0 when the exchange failed.
int request(int port, const std::string &method, const std::string &path, const std::string &body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    // "Connection: close" asks the server to end the connection after its answer, which is what
    // ends the recv loop below; there is no parsing of the reply's length.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      std::string in;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, size_t(n));
      // The status digits start at offset 9, right after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
      // 200. A reply with any other beginning leaves status at 0, which load() counts as an error.
      if (in.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(in.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

struct Req {
  const char *method, *path, *body;
};

// Must run on the GUI thread: the clients block on sockets in their own threads while this one
// keeps processing events, so that requests needing the GUI thread can be answered and the stall
// timer can fire. Returns once every client has merged its figures.
Result load(int port, bool seeks) {
  static const Req readMix[] = {{"GET", "/api/v1/state", ""},    {"GET", "/api/v1/tracks", ""},
                                {"GET", "/api/v1/chapters", ""}, {"GET", "/api/v1/sources", ""},
                                {"GET", "/api/v1/home", ""},     {"POST", "/api/v1/volume", "{\"volume\":40}"},
                                {"GET", "/api/v1/state", ""},    {"GET", "/api/v1/state", ""}};
  // Same as readMix but for the last slot, where a seek replaces a state read, so the difference
  // between the two runs comes from the seeks.
  static const Req seekMix[] = {{"GET", "/api/v1/state", ""},       {"GET", "/api/v1/tracks", ""},
                            {"GET", "/api/v1/chapters", ""},    {"GET", "/api/v1/sources", ""},
                            {"GET", "/api/v1/home", ""},        {"POST", "/api/v1/volume", "{\"volume\":40}"},
                            {"GET", "/api/v1/state", ""},       {"POST", "/api/v1/seek", "{\"seconds\":1.0}"}};
  const Req *mix = seeks ? seekMix : readMix;
  Result r;
  std::mutex mu;
  std::atomic<bool> done{false};
  // The GUI thread's longest gap between 2 ms ticks, less the tick itself.
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer tick;
  tick.setInterval(2);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    // Ticks 12 ms apart count as a 10 ms stall. The slot runs on the thread that calls load() and
    // the clients never touch maxStallMs, so it needs no lock.
    r.maxStallMs = std::max(r.maxStallMs, double(now - last) / 1e6 - 2.0);
    last = now;
  });
  tick.start();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> running{kClients};
  // Must equal the length of both mixes, since it bounds the index into whichever one is used.
  constexpr size_t kinds = 8;
  std::vector<double> worst(kinds, 0.0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<double> lat;
      int ok = 0, bad = 0;
      for (int i = 0; i < kRequestsEach; ++i) {
        // Starting each client at its own offset spreads the routes at any moment. With 16 clients
        // and 8 slots every step covers each slot twice, so a run sends each slot 2 x 250 = 500
        // times.
        const Req &q = mix[size_t(c + i) % kinds];
        auto s = std::chrono::steady_clock::now();
        int st = request(port, q.method, q.path, q.body);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
        lat.push_back(ms);
        (st == 200 ? ok : bad)++;
        // Taken after the time was measured, so waiting for the other clients here does not count
        // as latency.
        std::lock_guard<std::mutex> l(mu);
        size_t k = size_t(c + i) % kinds;
        worst[k] = std::max(worst[k], ms);
      }
      std::lock_guard<std::mutex> l(mu);
      r.ok += ok;
      r.errors += bad;
      r.latencyMs.insert(r.latencyMs.end(), lat.begin(), lat.end());
      // The last client sets done only after its own figures are merged, still under mu, so the
      // event loop above the joins cannot end early.
      if (--running == 0) done = true;
    });
  }
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
  for (auto &t : clients) t.join();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  tick.stop();
  // One row per slot, not per distinct route: the state route fills three slots of readMix and so
  // appears three times.
  for (size_t k = 0; k < kinds; ++k) r.slowest.emplace_back(std::string(mix[k].method) + " " + mix[k].path, worst[k]);
  std::sort(r.latencyMs.begin(), r.latencyMs.end());
  return r;
}

double pct(const std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void print(const char *name, const Result &r) {
  std::printf("%-34s %6d ok %4d errors %7.2f s %8.0f req/s  p50 %6.2f ms  p99 %7.2f ms  max GUI stall %6.2f ms\n",
              name, r.ok, r.errors, r.seconds, double(r.ok + r.errors) / r.seconds, pct(r.latencyMs, 0.5),
              pct(r.latencyMs, 0.99), r.maxStallMs);
  for (const auto &[route, ms] : r.slowest) std::printf("    slowest %-22s %8.2f ms\n", route.c_str(), ms);
}

}  // namespace

int main(int argc, char **argv) {
  // Qt picks its platform plugin when QApplication is constructed, so this has to be set before
  // that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("SDL_AUDIODRIVER", "dummy");
  // Declared before the app, so it is destroyed after it and the store directory outlives its
  // user.
  tp_test::TempDir tmp("tp-agent-load");
  qputenv("TP2027_STORE_DIR", QByteArray::fromStdString(tmp / "store"));
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus");
  const std::string clip = tmp / "clip.mp4";
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) +
                           " -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -f lavfi "
                           "-i sine=frequency=440:duration=60 -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p "
                           "-c:a aac '" + clip + "'",
                       &rc);
  if (rc != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  QApplication qapp(argc, argv);
  PlayerApp app;
  app.start({});
  app.shell().openLocal(clip);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!app.player().snapshot().isPlaying && std::chrono::steady_clock::now() < end) QTest::qWait(5);
  if (!app.player().snapshot().isPlaying) {
    std::fprintf(stderr, "the clip did not start\n");
    return 1;
  }

  // Reference: the server's own backend, no hop to the GUI thread.
  tpctl_server *ref = tpctl_create();
  // Port 0 lets the system choose a free port, which is why the real one is asked for only after
  // the start.
  tpctl_set_config_json(ref, "{\"bind_host\":\"127.0.0.1\",\"port\":0,\"require_auth\":false}");
  tpctl_install_fake_backend(ref);
  if (tpctl_start(ref) != 0) {
    std::fprintf(stderr, "reference server did not start\n");
    return 1;
  }
  Result reference = load(tpctl_bound_port(ref), true);
  // The reference server is gone before the player's own starts, so the two never compete during a
  // measurement.
  tpctl_destroy(ref);

  tpshell::AgentControlConfig c;
  c.port = 0;
  c.requireAuth = false;  // loopback, as the user may choose; tokens are not what is measured
  if (!app.shell().agentControl().start(c)) {
    std::fprintf(stderr, "agent server: %s\n", app.shell().agentControl().lastError().c_str());
    return 1;
  }
  Result reads = load(app.shell().agentControl().boundPort(), false);
  Result ours = load(app.shell().agentControl().boundPort(), true);
  app.shell().agentControl().stop();

  std::printf("%d clients x %d requests, clip playing in the offscreen window\n", kClients, kRequestsEach);
  print("reference (built-in backend)", reference);
  print("ours, reads and volume", reads);
  print("ours, with a seek in 8 requests", ours);
  std::printf("GUI-thread stall goal: under 50 ms -> reads %s, with seeks %s\n", reads.maxStallMs < 50 ? "met" : "NOT met",
              ours.maxStallMs < 50 ? "met" : "NOT met");
  app.teardown();
  // Only failed requests against the player's server give 2; a missed stall goal is printed but
  // does not change the exit code, and neither do errors of the reference run. Setup failures
  // return 1 earlier.
  return ours.errors == 0 && reads.errors == 0 ? 0 : 2;
}
