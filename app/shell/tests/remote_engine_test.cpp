#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "credential_store.h"
#include "remote_engine.h"
#include "remote_test_support.h"
#include "tp_qt_wait.h"

using namespace tpshell;

namespace {

QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "remote_engine_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

bool waitFor(const std::function<bool()> &done, int ms = 10000) { return tptest::waitUntil(done, ms); }

const std::string kSecret = "test-secret-of-the-listener";

struct Listener {
  MemoryCredentialStore creds;
  RemoteEngine engine{creds};
  int changes = 0;
  std::vector<std::string> commands;
  Listener() {
    app();
    unsetenv(RemoteEngine::kSecretVar);
    QObject::connect(&engine, &RemoteEngine::changed, [this] { ++changes; });
    engine.onCommand = [this](const std::string &c) { commands.push_back(c); };
  }
  bool start() { return engine.start(0, kSecret); }
  bool send(const std::string &json, const std::string &secret = kSecret) {
    return tp_test::sendUDP(engine.boundPort(), tp_test::remoteDatagram(secret, json));
  }
  bool sendAndWait(const std::string &json) {
    const int64_t before = engine.state().datagrams;
    return send(json) && waitFor([&] { return engine.state().datagrams > before; });
  }
};

// A pause the test releases: shows that the loop does nothing while it lasts.
struct HeldPause {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> asked;
  bool released = false;
  void operator()(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    asked.push_back(d);
    cv.notify_all();
    cv.wait(l, [this] { return released; });
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return asked.size();
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(RemoteListener, DatagramsBuildTheState) {
  Listener l;
  ASSERT_TRUE(l.start()) << l.engine.lastError();
  EXPECT_TRUE(l.engine.listening());
  EXPECT_GT(l.engine.boundPort(), 0);
  EXPECT_EQ(l.engine.state().lastCommand, "\u2014");

  struct Case {
    std::string json;
    int64_t playbackState;
    double position, duration;
    std::optional<std::string> title;
    std::optional<int64_t> volume;
    std::optional<bool> muted;
    std::string lastCommand, deviceCode;
  };
  const Case cases[] = {
      {R"({"Command":"CurrentState","State":1,"Position":1500,"Progress":{"Duration":"00:01:40"},)"
       R"("Uri":"smb://nas/Movies/film.mkv","IMDbID":"tt0111161","Volume":0.755,"IsMuted":false,"DeivceCode":"LIV-7"})",
       1, 1.5, 100, "film.mkv", 75, false, "CurrentState", "LIV-7"},
      // A zero duration keeps the last; no URI, volume or mute clears them.
      {R"({"Command":"Pause","State":2,"Position":2000,"Progress":{"Duration":"00:00:00"}})", 2, 2, 100,
       std::nullopt, std::nullopt, std::nullopt, "Pause", ""},
      {R"({"Command":24,"State":1,"Volume":0.0,"IsMuted":true,"Uri":"http://h/a/b/"})", 1, 0, 100, "b", 0, true,
       "Volume", ""},
  };
  int64_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(l.sendAndWait(c.json));
    const RemoteState &s = l.engine.state();
    EXPECT_EQ(s.datagrams, ++n);
    EXPECT_EQ(s.playbackState, c.playbackState);
    EXPECT_DOUBLE_EQ(s.positionSeconds, c.position);
    EXPECT_DOUBLE_EQ(s.durationSeconds, c.duration);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.volumePercent, c.volume);
    EXPECT_EQ(s.muted, c.muted);
    EXPECT_EQ(s.lastCommand, c.lastCommand);
    EXPECT_EQ(l.engine.deviceCode(), c.deviceCode);
    EXPECT_TRUE(l.engine.lastError().empty());
  }
  EXPECT_EQ(l.engine.state().imdbID, std::nullopt);
  EXPECT_EQ(l.commands, (std::vector<std::string>{"CurrentState", "Pause", "Volume"}));
  EXPECT_GE(l.changes, 4);  // the start and each datagram
  EXPECT_EQ(l.engine.version(), "contract 0, 41 commands");
  const auto names = l.engine.commandNames();
  ASSERT_EQ(names.size(), 41u);
  EXPECT_EQ(names.front(), "TogglePlayPause");
  EXPECT_EQ(names.back(), "PlayUri");
}

// Refused datagrams: the error shows at once, the state of the last good one stays, and
// the loop pauses 0.5 s before it reads again.
TEST(RemoteListener, RefusedDatagramSetsTheErrorAndPauses) {
  struct Case {
    const char *what;
    std::string secret, json, error;
    std::optional<std::string> raw;  // sent as it stands, unsigned
  };
  const Case cases[] = {
      {"wrong secret", "another-secret", R"({"Command":"Play"})", "ERR_UNAUTHENTICATED"},
      {"shorter than the prefix", "", "", "ERR_UNAUTHENTICATED", std::string("\x01\x02\x03")},
      {"empty datagram", "", "", "ERR_INVALID_ARG", std::string()},
      {"signed but not JSON", kSecret, "not json at all", "ERR_JSON"},
      {"no command", kSecret, R"({"State":1})", "ERR_UNKNOWN_COMMAND"},
      // Commands that open URIs stay refused.
      {"URI command", kSecret, R"({"Command":"PlayUri","Uri":"http://example.invalid/x"})", "ERR_NOT_ARMED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Listener l;
    auto pause = std::make_shared<HeldPause>();
    l.engine.setPause([pause](std::chrono::milliseconds d) { (*pause)(d); });
    struct Release {
      std::shared_ptr<HeldPause> p;
      ~Release() { p->release(); }
    } release{pause};  // before the listener's stop, however the case ends
    ASSERT_TRUE(l.start());
    ASSERT_TRUE(l.sendAndWait(R"({"Command":"Play","State":1})"));
    ASSERT_TRUE(c.raw ? tp_test::sendUDP(l.engine.boundPort(), *c.raw) : l.send(c.json, c.secret));
    ASSERT_TRUE(waitFor([&] { return l.engine.lastError() == c.error; })) << l.engine.lastError();
    EXPECT_EQ(l.engine.state().lastError, c.error);
    ASSERT_TRUE(waitFor([&] { return pause->count() == 1; }));
    EXPECT_EQ(pause->asked[0], std::chrono::milliseconds(500));
    // A good datagram during the pause waits for its end.
    ASSERT_TRUE(l.send(R"({"Command":"Stop","State":0})"));
    waitFor([] { return false; }, 50);
    EXPECT_EQ(l.engine.state().datagrams, 1);
    EXPECT_EQ(l.engine.state().lastCommand, "Play");
    pause->release();
    ASSERT_TRUE(waitFor([&] { return l.engine.state().datagrams == 2; }));
    EXPECT_EQ(l.engine.state().lastCommand, "Stop");
    EXPECT_EQ(l.engine.state().playbackState, 0);
  }
}

namespace {
// A loopback UDP socket on a free port, with or without address reuse.
int holdPort(bool reuse, int *port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  socklen_t al = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
  *port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

TEST(RemoteListener, PortThatCannotBeBoundFails) {
  Listener l;
  // A port another socket holds; one that allows address reuse must not be shared either
  // (each listener would get a share of the datagrams).
  int taken = 0, shared = 0;
  const int holder = holdPort(false, &taken), reusing = holdPort(true, &shared);
  ASSERT_GE(holder, 0);
  ASSERT_GE(reusing, 0);

  struct Case {
    int port;
    const char *error;
  };
  for (const Case &c : {Case{taken, "ERR_BIND"}, Case{shared, "ERR_BIND"}, Case{70000, "ERR_INVALID_ARG"}}) {
    SCOPED_TRACE(c.port);
    EXPECT_FALSE(l.engine.start(c.port, kSecret));
    EXPECT_FALSE(l.engine.listening());
    EXPECT_EQ(l.engine.lastError(), c.error);
  }
  ::close(reusing);
  // Once the port is free again the next start takes it.
  ::close(holder);
  ASSERT_TRUE(l.engine.start(taken, kSecret)) << l.engine.lastError();
  EXPECT_EQ(l.engine.boundPort(), taken);
  EXPECT_TRUE(l.engine.lastError().empty());
  l.engine.stop();
  EXPECT_FALSE(l.engine.listening());
  EXPECT_EQ(l.engine.boundPort(), 0);
}

TEST(RemoteListener, SecretPrecedence) {
  app();
  const std::string item = RemoteEngine::secretItemName();
  EXPECT_EQ(item, "org.tarvelplayer.TarvelPlayer2027.remote.secret");
  struct Case {
    const char *what;
    std::optional<std::string> env, stored;
    bool readFails;
    std::optional<std::string> expect;  // none: a new secret
    bool storesNew;
  };
  const Case cases[] = {
      {"environment first", "from-env", "from-keyring", false, "from-env", false},
      {"empty environment ignored", "", "from-keyring", false, "from-keyring", false},
      {"keyring", std::nullopt, "from-keyring", false, "from-keyring", false},
      {"generated and stored", std::nullopt, std::nullopt, false, std::nullopt, true},
      {"empty item replaced", std::nullopt, "", false, std::nullopt, true},
      {"unreadable keyring left alone", std::nullopt, "held", true, std::nullopt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env) setenv(RemoteEngine::kSecretVar, c.env->c_str(), 1);
    else unsetenv(RemoteEngine::kSecretVar);
    MemoryCredentialStore creds(true);
    if (c.stored) creds.write(item, SecretKind::key, *c.stored);
    if (c.readFails) creds.failReadsOf(item);
    const int writesBefore = creds.writes();
    RemoteEngine engine(creds);
    const std::string got = engine.persistedSecret();
    if (c.expect) {
      EXPECT_EQ(got, *c.expect);
    } else {
      EXPECT_EQ(got.size(), 44u);
      EXPECT_EQ(got.back(), '=');
      EXPECT_NE(got, c.stored.value_or(""));
    }
    EXPECT_EQ(creds.writes() > writesBefore, c.storesNew);
    if (c.storesNew) {
      EXPECT_EQ(creds.read(item, SecretKind::key).value, got);
      EXPECT_EQ(engine.persistedSecret(), got);  // the next start finds it
    }
  }
  unsetenv(RemoteEngine::kSecretVar);
}

// Without a secret the listener authenticates with the persisted one.
TEST(RemoteListener, StartsWithThePersistedSecret) {
  Listener l;
  setenv(RemoteEngine::kSecretVar, "env-secret-9", 1);
  ASSERT_TRUE(l.engine.start(0, std::string()));  // empty: the persisted one
  unsetenv(RemoteEngine::kSecretVar);
  ASSERT_TRUE(l.send(R"({"Command":"Play"})", "env-secret-9"));
  ASSERT_TRUE(waitFor([&] { return l.engine.state().datagrams == 1; }));
  EXPECT_TRUE(l.engine.lastError().empty());
}

// While the loop waits for a datagram, the library's executor is free: a call from the
// GUI thread returns before that wait ends.
TEST(RemoteListener, CallsDoNotWaitForThePoll) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  Listener l;  // stops its loop before the events go
  l.engine.setWaitTimeout(std::chrono::seconds(60));
  l.engine.setWaitHook([&](bool begins) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(begins ? "wait begins" : "wait ends");
    cv.notify_all();
  });
  ASSERT_TRUE(l.start());
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return !events.empty(); });
  }
  const int count = l.engine.commandCount();  // enters the library's executor
  const std::string code = l.engine.deviceCode();
  {
    std::lock_guard<std::mutex> g(mu);
    events.push_back("call returned");
  }
  EXPECT_EQ(count, 41);
  EXPECT_EQ(code, "");
  ASSERT_TRUE(l.sendAndWait(R"({"Command":"Ping"})"));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "wait begins");
  EXPECT_EQ(events[1], "call returned");
  EXPECT_EQ(events[2], "wait ends");
}

// Stopping wakes the loop at once, however long its wait.
TEST(RemoteListener, StopEndsTheLoopAndAllowsAnotherStart) {
  Listener l;
  l.engine.setWaitTimeout(std::chrono::hours(1));
  ASSERT_TRUE(l.start());
  l.engine.stop();  // would hang for the hour if the wait were not woken
  EXPECT_FALSE(l.engine.listening());
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.sendAndWait(R"({"Command":"Next"})"));
  EXPECT_EQ(l.engine.state().lastCommand, "Next");
}
