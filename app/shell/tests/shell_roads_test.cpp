// The shell state over real libraries: the accessor road with the accessor's fake tree
// standing in for the SMB 2 backend (and the fake SMB 2 plug-in serving the stream),
// and the TPFS client against a hostile directory-index server.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <mutex>
#include <thread>

#include "linux_platform.h"
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "shell_state.h"
#include "tp_hostile_http.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "tpffa_fake.h"

using namespace tpshell;

namespace {

QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "shell_roads_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

bool waitFor(const std::function<bool()> &done, int ms = 8000) { return tptest::waitUntil(done, ms); }

struct Fixture {
  tp_test::TempDir tmp{"tpshell-roads"};
  std::unique_ptr<ShellState> shell;
  int homes = 0;
  // plugins: the folder of plug-ins the registry boots from ("" for none).
  explicit Fixture(const std::string &plugins) {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    setenv(ProtocolRegistry::kFrameworksDirVar, plugins.empty() ? (tmp / "none").c_str() : plugins.c_str(), 1);
    ProtocolRegistry::setExecutableDirForTesting("");
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    shell->sourceManager().setNetwork(SourceManager::Network::shared());
    QObject::connect(shell.get(), &ShellState::homeChanged, [this] { ++homes; });
  }
  ~Fixture() {
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
    unsetenv(ProtocolRegistry::kFrameworksDirVar);
  }
  bool idle() { return waitFor([this] { return !shell->busy(); }); }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const BrowseItem &b : shell->listing()) v.push_back(b.name);
    return v;
  }
  std::string error() const { return shell->listingError().value_or(""); }
};

template <class Fn>
Fn pluginSymbol(const char *file, const char *name) {
  void *h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  Fn f = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);
  return f;
}

// One fixed answer to every connection, and the requests it was sent.
class RecordingServer {
 public:
  explicit RecordingServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(req);
        }
        send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        close(c);
      }
    });
  }
  ~RecordingServer() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  std::string answer_;
  int fd_ = -1, port_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread th_;
};

std::string jsonOk(const std::string &body, const std::string &extra = "", long declared = -1) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declared < 0 ? long(body.size()) : declared) + "\r\n\r\n" + body + extra;
}

const char *kListing =
    R"({"items":[{"name":"b.mkv","kind":"file","size":5,"mtime_unix":1700000000},)"
    R"({"name":"a.mkv","kind":"file","size":7,"mtime_unix":1700000001}],"next":""})";

}  // namespace

// Listing through the accessor with its fake tree as the SMB 2 backend, then playing a
// listed file through the stream bridge of the (fake) SMB 2 plug-in.
TEST(ShellRoads, AccessorRoadListsAndPlaysAsSmb2) {
  Fixture f(TP_FAKES_DIR "/all");
  ASSERT_EQ(tpffa_fake_load_tree(R"({"name":"","children":[
      {"name":"share","children":[
        {"name":"Season 10","children":[]},{"name":"b.mkv","size":4096,"mtime_ms":1700000000000},
        {"name":"Season 9","children":[]},{"name":"a.mkv","size":4096},{"name":"notes.txt","size":3}]}]})"),
            0);
  ASSERT_EQ(tpffa_fake_register_as("smb2"), 0) << tpffa_last_error();
  const std::string plugin = std::string(TP_FAKES_DIR "/all/") +
                             ProtocolRegistry::libraryFileName("quorvane_tarvelplayer_smb_v2_file_client").toStdString();
  auto set = pluginSymbol<void (*)(const char *, int64_t)>(plugin.c_str(), "tpsmbc_fake_set");
  auto log = pluginSymbol<const char *(*)()>(plugin.c_str(), "tpsmbc_fake_log");
  ASSERT_TRUE(set && log) << "the fake SMB 2 plug-in is not loaded from " << plugin;
  set("reset", 0);
  set("size", 4096);

  const MediaSource smb("S", "NAS", "SMB2", "smb://127.0.0.1/share", "share", "", "", std::nullopt);
  f.shell->connect(smb);
  ASSERT_TRUE(f.idle());
  ASSERT_EQ(f.error(), "");
  EXPECT_EQ(f.names(), std::vector<std::string>{"share"});
  f.shell->openFolder(f.shell->listing()[0]);
  ASSERT_TRUE(f.idle());
  ASSERT_EQ(f.error(), "");
  // Folders first in natural order, then the playable files; the text file is left out.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Season 9", "Season 10", "a.mkv", "b.mkv"}));
  EXPECT_EQ(f.shell->pathStack(), (std::vector<std::string>{"", "/share"}));
  ASSERT_TRUE(waitFor([&] { return f.shell->homeEntryLookup().size() == 2; }));
  EXPECT_TRUE(f.shell->homeEntryLookup().find("smb2:/share/a.mkv"));

  std::optional<PlaybackResolution> got;
  std::string label;
  f.shell->setOpenResolved([&](const PlaybackResolution &r, const std::string &l, std::optional<double>) {
    got = r;
    label = l;
  });
  f.shell->play(f.shell->listing()[2]);
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
  ASSERT_EQ(got->kind, PlaybackResolution::Kind::ioBridge) << got->message;
  EXPECT_EQ(label, "smb2://NAS/a.mkv");
  ASSERT_TRUE(got->bridge);
  EXPECT_EQ(got->bridge->fileSize(), 4096);
  EXPECT_NE(std::string(log()).find("open share|a.mkv"), std::string::npos) << log();
  EXPECT_EQ(f.shell->sectionRequest(), Section::player);
  got->bridge->close();

  // A listing the backend fails says so and keeps nothing of it; the level above lists again.
  ASSERT_EQ(tpffa_fake_set_fault(2, 5), 0);
  f.shell->openFolder(f.shell->listing()[0]);
  ASSERT_TRUE(f.idle());
  EXPECT_NE(f.error(), "");
  EXPECT_TRUE(f.shell->listing().empty());
  tpffa_fake_set_fault(0, 0);
  f.shell->goUp();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.error(), "");
  EXPECT_EQ(f.names().size(), 4u);
}

// A keyed TPFS source against a directory-index server that lies: each answer of the
// listing either fails with a clear error that never shows the key, or lists exactly
// what the server meant; the saved source and the level above stay usable.
TEST(ShellRoads, TpfsAgainstAHostileIndexServer) {
  const std::string key = "hostile-key-4242";
  RecordingServer elsewhere(jsonOk(R"({"items":[{"name":"far.mkv","kind":"file","size":9}],"next":""})"));
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  struct Case {
    const char *what;
    tp_test::HostileAnswer answer;
    std::vector<std::string> names;  // empty: the listing must fail
  };
  const std::string body = kListing;
  const Case cases[] = {
      {"length longer than the body", {jsonOk(body, "", long(body.size()) + 40)}, {}},
      {"length shorter than the body", {jsonOk(body, "", long(body.size()) - 12)}, {}},
      {"bytes after the body", {jsonOk(body, R"({"items":[{"name":"extra.mkv","kind":"file"}]})")}, {"a.mkv", "b.mkv"}},
      {"trickled", {jsonOk(body), true}, {"a.mkv", "b.mkv"}},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, {}},
      {"redirect to another port",
       {"HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: " + other +
        "/Movies/?format=json&limit=1000\r\nContent-Length: 0\r\n\r\n"},
       {"far.mkv"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tp_test::HostileHttpServer server({
        {"/api/Version", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
                          "1.2.0.0"}},
        {"/api/Folders", {jsonOk(R"({"Movies":"/m"})")}},
        {"/Movies/?format=json&limit=1000", c.answer},
    });
    Fixture f("");
    const MediaSource tpfs("T", "Files", "http://127.0.0.1:" + std::to_string(server.port()), key);
    f.shell->addSource(tpfs, true);
    f.shell->connect(tpfs);
    ASSERT_TRUE(f.idle());
    ASSERT_EQ(f.error(), "");
    ASSERT_EQ(f.names(), std::vector<std::string>{"Movies"});
    const int homes = f.homes;
    f.shell->openFolder(f.shell->listing()[0]);
    ASSERT_TRUE(f.idle());
    if (c.names.empty()) {
      EXPECT_NE(f.error(), "");
      EXPECT_EQ(f.error().find(key), std::string::npos) << f.error();
      EXPECT_TRUE(f.shell->listing().empty());
    } else {
      EXPECT_EQ(f.error(), "");
      EXPECT_EQ(f.names(), c.names);
      // The key goes with a file of the server's own origin only.
      std::optional<PlaybackResolution> got;
      f.shell->setOpenResolved([&](const PlaybackResolution &r, const std::string &, std::optional<double>) { got = r; });
      f.shell->play(f.shell->listing()[0]);
      ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
      ASSERT_EQ(got->kind, PlaybackResolution::Kind::url) << got->message;
      const bool home = got->url.rfind(tpfs.serverURL + "/", 0) == 0;
      EXPECT_EQ(got->headers.count("Authorization"), home ? 1u : 0u) << got->url;
      f.shell->setOpenResolved(nullptr);
    }
    // The home follows every listing, failed or not.
    EXPECT_TRUE(waitFor([&] { return f.homes > homes; }));
    ASSERT_EQ(f.shell->sources().size(), 1u);
    EXPECT_EQ(f.shell->sources()[0].key, key);
    f.shell->goUp();
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.names(), std::vector<std::string>{"Movies"});
  }
  // The redirected listing was fetched elsewhere without the key.
  for (const std::string &r : elsewhere.requests()) EXPECT_EQ(r.find(key), std::string::npos) << r;
  ASSERT_FALSE(elsewhere.requests().empty());
}

// Rebuilds asked for in a row: the rows shown and the model's selection both come
// from the last listing, whatever order the workers run in.
TEST(ShellRoads, OnlyTheLatestRebuildReachesTheModel) {
  Fixture f("");
  auto listing = [](const char *name) {
    BrowseItem b;
    b.name = name;
    b.path = std::string("/") + name;
    b.size = 10;
    return std::vector<BrowseItem>{b};
  };
  for (int round = 0; round < 5; ++round) {
    const int homes = f.homes;
    f.shell->rebuildHome(listing("first.mkv"));
    f.shell->rebuildHome(listing("second.mkv"));
    f.shell->rebuildHome(listing("last.mkv"));
    ASSERT_TRUE(waitFor([&] { return f.homes > homes; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.homes, homes + 1);
    EXPECT_NE(f.shell->homeStats().find("\"items\":1"), std::string::npos) << f.shell->homeStats();
    EXPECT_TRUE(f.shell->home().select("tpfs:/last.mkv")) << f.shell->home().lastError;
    EXPECT_FALSE(f.shell->home().select("tpfs:/first.mkv"));
    EXPECT_FALSE(f.shell->home().select("tpfs:/second.mkv"));
  }
}
