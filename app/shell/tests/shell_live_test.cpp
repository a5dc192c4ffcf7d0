// The shell state against real servers on loopback, the way the window drives it: a
// source is added and connected (validated, root listed), a sub-folder is entered, a
// file in it resolves, opens and presents frames. The plug-ins are the ones built in
// this tree; every server is started here and stopped with its folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "linux_platform.h"
#include "protocol_registry.h"
#include "protocol_stream_bridge.h"
#include "relay.h"
#include "shell_state.h"
#include "smbd.h"
#include "sshd.h"
#include "tp_counter_clip.h"
#include "tp_http_servers.h"
#include "tp_qt_wait.h"
#include "tp_tcp_relay.h"
#include "tp_testsupport.h"
#include "tpms_file_server.h"

using namespace tpshell;
namespace fs = std::filesystem;

namespace {

QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "shell_live_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

bool waitFor(const std::function<bool()> &done, int ms = 20000) { return tptest::waitUntil(done, ms); }

// A 20 s clip of 25 frames a second.
void makeClip(const std::string &path) {
  fs::create_directories(fs::path(path).parent_path());
  int rc = -1;
  const std::string out = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x90:rate=25:duration=20 "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + path + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << "ffmpeg must run: " << out;
}

// A 12 s clip of 25 frames a second, noisy so that most of it is still unread a second in.
void makeBigClip(const std::string &clip) {
  int rc = -1;
  const std::string made = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=12 "
      "-vf noise=alls=20:allf=t -c:v libx264 -preset ultrafast -qp 18 -g 25 -pix_fmt yuv420p '" + clip + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << made;
  ASSERT_GT(fs::file_size(clip), uint64_t(4 * ProtocolStreamBridge::kBlockSize));
}

std::string pinOf(const std::string &settings) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(settings)).object().value("HostFingerprint").toString().toStdString();
}

struct Shell {
  tp_test::TempDir tmp{"tpshell-live"};
  std::unique_ptr<ShellState> shell;
  Shell() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    unsetenv(ProtocolRegistry::kFrameworksDirVar);  // the plug-ins of this build tree
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  }
  ~Shell() {
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
  }
  std::string error() const { return shell->listingError().value_or(""); }
  bool listed() {
    return waitFor([this] { return !shell->busy(); }) && !shell->listing().empty();
  }
  const BrowseItem *entry(const std::string &name) const {
    for (const BrowseItem &b : shell->listing())
      if (b.name == name) return &b;
    return nullptr;
  }
  // Connects and walks the folders by name; false (with the error) when a step lists nothing.
  ::testing::AssertionResult walk(const MediaSource &s, const std::vector<std::string> &folders) {
    shell->addSource(s, true);
    shell->connect(s);
    if (!listed()) return ::testing::AssertionFailure() << "root: " << error();
    for (const std::string &f : folders) {
      const BrowseItem *e = entry(f);
      if (!e) return ::testing::AssertionFailure() << "no folder " << f << " in " << names();
      shell->openFolder(*e);
      if (!listed()) return ::testing::AssertionFailure() << f << ": " << error();
    }
    return ::testing::AssertionSuccess();
  }
  std::string names() const {
    std::string n;
    for (const BrowseItem &b : shell->listing()) n += "[" + b.name + " " + b.path + "]";
    return n;
  }
  // Plays the named entry of the listing and waits for frames on the screen.
  ::testing::AssertionResult plays(const std::string &name) {
    const BrowseItem *e = entry(name);
    if (!e) return ::testing::AssertionFailure() << "no file " << name << " in " << names();
    shell->play(*e);
    PlayerEngine &p = shell->player();
    if (!waitFor([&] { return (p.snapshot().presented > 3 && p.snapshot().isPlaying) || p.snapshot().errorText ||
                              shell->handlerAlert(); }))
      return ::testing::AssertionFailure() << "no frames of " << name;
    if (p.snapshot().errorText) return ::testing::AssertionFailure() << p.snapshot().errorText->toStdString();
    if (shell->handlerAlert()) return ::testing::AssertionFailure() << *shell->handlerAlert();
    return ::testing::AssertionSuccess();
  }
};

// Runs one case of this program again under a wrapper that puts it beside its peer (a
// namespace of its own); it has to pass there.
void runInside(const std::string &wrapper, const char *testCase) {
  int rc = -1;
  const std::string out =
      tp_test::run_command(wrapper + " " TP_SHELL_LIVE_BIN " --gtest_filter=" + testCase + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---- SMB: both plug-ins, the share in the settings' "Path" or browsed into ----

struct SmbCase {
  const char *kind;
  bool shareInPath;
};

void PrintTo(const SmbCase &c, std::ostream *os) { *os << c.kind << (c.shareInPath ? " share in Path" : " share browsed"); }

class SmbLive : public ::testing::TestWithParam<SmbCase> {};

TEST_P(SmbLive, PlaysAFileFromASubFolder) {
  tp3c_test::Smbd smbd;
  ASSERT_TRUE(smbd.start()) << smbd.error;
  makeClip(smbd.share_dir() + "/Shows/S01/Show S01E01.mkv");
  makeClip(smbd.share_dir() + "/top.mkv");
  const std::string base = "smb://127.0.0.1:" + std::to_string(smbd.port);
  const SmbCase c = GetParam();
  Shell s;
  const MediaSource src("smb-" + std::string(c.kind), "NAS", c.kind, c.shareInPath ? base + "/media" : base, "",
                        "smbtest", "Secret123", std::nullopt);
  std::vector<std::string> into = {"Shows", "S01"};
  if (!c.shareInPath) into.insert(into.begin(), "media");
  // The top of the share first: the file there plays too.
  ASSERT_TRUE(s.walk(src, c.shareInPath ? std::vector<std::string>{} : std::vector<std::string>{"media"}));
  ASSERT_TRUE(s.plays("top.mkv"));
  s.shell->player().close();
  ASSERT_TRUE(s.walk(src, into));
  ASSERT_TRUE(s.plays("Show S01E01.mkv"));
  EXPECT_EQ(s.shell->player().currentURL().value_or("").toStdString(),
            std::string(c.kind == std::string("SMB2") ? "smb2" : "smb3") + "://NAS/Show S01E01.mkv");
}

INSTANTIATE_TEST_SUITE_P(Shares, SmbLive,
                         ::testing::Values(SmbCase{"SMB2", true}, SmbCase{"SMB2", false}, SmbCase{"SMB3", true},
                                           SmbCase{"SMB3", false}),
                         [](const auto &i) {
                           return std::string(i.param.kind) + (i.param.shareInPath ? "ShareInPath" : "ShareBrowsed");
                         });

// ---- SMB: the server killed while a file plays ----

// smbd stopped during playback. Started again, the bridge reconnects inside the read it was
// in and playback goes on from the same place to the end; left stopped, playback ends with
// the reason and the position holds.
TEST(SmbDropLive, KilledServerResumesOrSaysWhy) {
  const int32_t window = ProtocolStreamBridge::retryWindowMs();
  for (const char *mode : {"back", "gone"}) {
    SCOPED_TRACE(mode);
    const bool back = std::string(mode) == "back";
    tp3c_test::Smbd smbd;
    ASSERT_TRUE(smbd.start()) << smbd.error;
    // Large enough that most of it is still unread when the server goes.
    ASSERT_NO_FATAL_FAILURE(makeBigClip(smbd.share_dir() + "/big.mkv"));
    // Left stopped, the wait for the server is cut short so the test need not sit it out.
    ProtocolStreamBridge::setRetryWindowMs(back ? window : 2000);
    Shell s;
    const MediaSource src(std::string("smb-drop-") + mode, "NAS", "SMB3",
                          "smb://127.0.0.1:" + std::to_string(smbd.port) + "/media", "", "smbtest", "Secret123",
                          std::nullopt);
    ASSERT_TRUE(s.walk(src, {}));
    ASSERT_TRUE(s.plays("big.mkv"));
    PlayerEngine &p = s.shell->player();
    ASSERT_TRUE(waitFor([&] { return p.snapshot().position > 1.0; }));
    smbd.stop_servers();
    const double stoppedAt = p.snapshot().position;
    if (back) {
      ASSERT_TRUE(smbd.restart()) << smbd.error;
      ASSERT_TRUE(waitFor([&] { return p.snapshot().position > 11.0 || p.snapshot().errorText.has_value(); }, 60000))
          << "stuck at " << p.snapshot().position << " " << p.statusJSON();
      EXPECT_FALSE(p.snapshot().errorText.has_value()) << p.snapshot().errorText->toStdString();
      auto *bridge = dynamic_cast<BridgeStreamSource<ProtocolStreamBridge> *>(p.activeStreamBridge());
      ASSERT_NE(bridge, nullptr);
      EXPECT_GE(bridge->bridge().reconnects(), 1) << "it never lost the server";
      // Every picture after the break was shown: nothing skipped, nothing read twice.
      EXPECT_GT(p.snapshot().presented, int64_t((11.0 - stoppedAt) * 25 * 0.8));
    } else {
      ASSERT_TRUE(waitFor([&] { return p.snapshot().errorText.has_value(); }, 60000))
          << "no word at " << p.snapshot().position << " playing " << p.snapshot().isPlaying << " "
          << p.statusJSON();
      const std::string why = p.snapshot().errorText->toStdString();
      EXPECT_EQ(why.rfind("playback stopped: the connection to the server 127.0.0.1:" + std::to_string(smbd.port) +
                              " was lost (",
                          0),
                0u)
          << why;
      EXPECT_NE(why.find("SMB3 connect rc="), std::string::npos) << "the library's reason is missing: " << why;
      EXPECT_FALSE(p.snapshot().isPlaying);
      const double at = p.snapshot().position;
      EXPECT_LT(at, 11.0) << "it ended early";
      const int64_t pumps = p.snapshot().pumps;
      ASSERT_TRUE(waitFor([&] { return p.snapshot().pumps >= pumps + 20; }));
      EXPECT_EQ(p.snapshot().position, at) << "the clock ran on";
    }
    p.close();
  }
  ProtocolStreamBridge::setRetryWindowMs(window);
}

// smbd stopped mid-film and left away until playback ends early: the place where it stopped
// is kept as the resume position, and Play, once the server is back, opens the film again
// there and plays on, the position followed as before.
TEST(SmbDropLive, PlayAfterTheStopOpensAgainWhereItStopped) {
  const int32_t window = ProtocolStreamBridge::retryWindowMs();
  tp3c_test::Smbd smbd;
  ASSERT_TRUE(smbd.start()) << smbd.error;
  ASSERT_NO_FATAL_FAILURE(makeBigClip(smbd.share_dir() + "/big.mkv"));
  ProtocolStreamBridge::setRetryWindowMs(2000);
  Shell s;
  const MediaSource src("smb-replay", "NAS", "SMB3", "smb://127.0.0.1:" + std::to_string(smbd.port) + "/media", "",
                        "smbtest", "Secret123", std::nullopt);
  ASSERT_TRUE(s.walk(src, {}));
  const BrowseItem item = *s.entry("big.mkv");
  const std::string key = s.shell->resumeKey(s.shell->selectedSource(), item);
  ASSERT_TRUE(s.plays("big.mkv"));
  PlayerEngine &p = s.shell->player();
  bool landed = false;
  p.seekThen(3.0, true, [&](PlayerEngine::SeekResult) { landed = true; });
  ASSERT_TRUE(waitFor([&] { return landed && p.snapshot().position >= 3.5; }));
  smbd.stop_servers();
  ASSERT_TRUE(waitFor([&] { return p.snapshot().endedEarly; }, 60000)) << p.statusJSON();
  const double stoppedAt = p.snapshot().position;
  EXPECT_FALSE(p.snapshot().isPlaying);
  EXPECT_GE(stoppedAt, 3.0);
  EXPECT_NEAR(s.shell->store().resumePosition(key), stoppedAt, 0.5);

  ASSERT_TRUE(smbd.restart()) << smbd.error;
  ProtocolStreamBridge::setRetryWindowMs(window);
  p.togglePlay();
  ASSERT_TRUE(waitFor([&] {
    return (p.snapshot().isPlaying && p.snapshot().presented > 3 && !p.snapshot().endedEarly) || p.snapshot().errorText;
  }, 30000));
  ASSERT_FALSE(p.snapshot().errorText) << p.snapshot().errorText->toStdString();
  EXPECT_GE(p.snapshot().position, stoppedAt - 0.5);
  EXPECT_LT(p.snapshot().position, stoppedAt + 5.0);
  ASSERT_TRUE(waitFor([&] { return p.snapshot().position > stoppedAt + 1.0; }));
  // The reopened film is still the listed item, whose place is followed.
  ASSERT_TRUE(s.shell->resumeTrack().has_value());
  EXPECT_EQ(s.shell->resumeTrack()->key, key);
  EXPECT_GT(s.shell->resumeTrack()->position, stoppedAt + 1.0);
  p.close();
}

// smbd silenced mid-film: a relay in front of it drops every frame from then on, so the
// connection stays up and the player's read waits for an answer that never comes. Closing
// the film, and quitting (the player and its shell going away), end without that answer.
TEST(SmbSilencedLive, CloseAndQuitDoNotWaitForTheServer) {
  for (const char *how : {"close", "quit"}) {
    SCOPED_TRACE(how);
    tp3c_test::Smbd smbd;
    ASSERT_TRUE(smbd.start()) << smbd.error;
    ASSERT_NO_FATAL_FAILURE(makeBigClip(smbd.share_dir() + "/big.mkv"));
    std::atomic<bool> silent{false};
    std::atomic<int> dropped{0};
    tp3c_test::Relay relay;
    ASSERT_TRUE(relay.start(smbd.port, [&](int, bool, const std::string &frame) -> std::vector<std::string> {
      if (!silent) return {frame};
      dropped++;
      return {};
    }));
    auto s = std::make_unique<Shell>();
    const MediaSource src(std::string("smb-silent-") + how, "NAS", "SMB3",
                          "smb://127.0.0.1:" + std::to_string(relay.port) + "/media", "", "smbtest", "Secret123",
                          std::nullopt);
    ASSERT_TRUE(s->walk(src, {}));
    ASSERT_TRUE(s->plays("big.mkv"));
    PlayerEngine &p = s->shell->player();
    ASSERT_TRUE(waitFor([&] { return p.snapshot().position > 1.0; }));
    silent = true;
    // The pump stops turning once its read waits on the server.
    int64_t turns = -1;
    bool waiting = false;
    for (int i = 0; i < 100 && !waiting; i++) {
      waitFor([] { return false; }, 300);
      waiting = dropped > 0 && p.snapshot().pumps == turns;
      turns = p.snapshot().pumps;
    }
    ASSERT_TRUE(waiting) << "the player never waited on the server";
    // The step runs on this (the window's) thread; a watcher gives up on it after a bound.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    auto watcher = std::async(std::launch::async, [&] {
      std::unique_lock<std::mutex> l(m);
      return cv.wait_for(l, std::chrono::seconds(5), [&] { return finished; });
    });
    if (std::string(how) == "close") {
      p.close();
      EXPECT_FALSE(p.isOpen());
    } else {
      s.reset();
    }
    {
      std::lock_guard<std::mutex> l(m);
      finished = true;
    }
    cv.notify_all();
    EXPECT_TRUE(watcher.get()) << how << " waited for the silent server";
    s.reset();
  }
}

// A WebDAV folder the server refuses and a password it refuses are said in words, the
// request and its status in brackets, as the window shows them.
TEST(WebDavLive, RefusalsAreSaidInWords) {
  tp_test::TempDir dir("tpshell-dav-refusals");
  const std::string www = dir / "www";
  makeClip(www + "/dav/Films/Clip.mkv");
  makeClip(www + "/dav/Secret/Hidden.mkv");
  makeClip(www + "/locked/Clip.mkv");
  int rc = -1;
  const std::string hash = tp_test::run_command("openssl passwd -apr1 Secret123", &rc);
  ASSERT_EQ(rc, 0) << hash;
  std::ofstream(dir / "htpasswd") << "davuser:" << hash;
  tp_test::Nginx nginx;
  nginx.main_lines = "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
  ASSERT_TRUE(nginx.start(dir.path, tp_test::Nginx::site(
                                        www, "    location /dav/ { dav_ext_methods PROPFIND OPTIONS; }\n"
                                             "    location /dav/Secret/ { deny all; }\n"
                                             "    location /locked/ { dav_ext_methods PROPFIND OPTIONS;\n"
                                             "      auth_basic \"films\"; auth_basic_user_file " +
                                                 (dir / "htpasswd") + "; }\n")))
      << nginx.error;
  {
    Shell s;
    ASSERT_TRUE(s.walk(MediaSource("dav-open", "DAV", "WebDAV", nginx.url("/dav"), "", "", "", std::nullopt), {}));
    const BrowseItem *secret = s.entry("Secret");
    ASSERT_NE(secret, nullptr) << s.names();
    s.shell->openFolder(*secret);
    ASSERT_TRUE(waitFor([&] { return !s.shell->busy(); }));
    EXPECT_EQ(s.error(), "the server refused access to the folder \"/dav/Secret\" (PROPFIND /dav/Secret: HTTP 403)");
  }
  {
    Shell s;
    const MediaSource wrong("dav-wrong", "DAV", "WebDAV", nginx.url("/locked"), "", "davuser", "WrongPass", std::nullopt);
    s.shell->addSource(wrong, true);
    s.shell->connect(wrong);
    ASSERT_TRUE(waitFor([&] { return !s.shell->busy(); }));
    EXPECT_EQ(s.error(), "the server refused the user name or password (PROPFIND /locked: HTTP 401)");
    // The right password lists the folder.
    ASSERT_TRUE(s.walk(MediaSource("dav-right", "DAV", "WebDAV", nginx.url("/locked"), "", "davuser", "Secret123",
                                   std::nullopt),
                       {}))
        << s.error();
  }
}

// ---- kinds served over HTTP by one nginx: WebDAV folders, an IPTV playlist's groups,
// a podcast feed's episodes, a TPFS server's folders (its API and directory index) ----

struct HttpCase {
  const char *kind;
  const char *url;                   // from the server's root
  std::vector<std::string> folders;  // entered from the root
  const char *file;                  // played from the last one
};

void PrintTo(const HttpCase &c, std::ostream *os) { *os << c.kind; }

class HttpKindsLive : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpKindsLive, PlaysAFileFromASubFolder) {
  tp_test::TempDir dir("tpshell-http-kinds");
  const std::string www = dir / "www";
  makeClip(www + "/dav/Movies/Clip.mkv");
  makeClip(www + "/media/clip.mkv");
  makeClip(www + "/Movies/Extras/Trailer.mkv");
  tp_test::Nginx nginx;
  nginx.main_lines = "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
  ASSERT_TRUE(nginx.start(dir.path, tp_test::Nginx::site(
                                        www, "    location /dav/ { dav_ext_methods PROPFIND OPTIONS; }\n"
                                             "    location = /api/Version { default_type text/plain; return 200 \"1.2.0.0\"; }\n"
                                             "    location = /api/Folders { default_type application/json;\n"
                                             "      return 200 '{\"Movies\":\"/Movies\"}'; }\n"
                                             "    location /Movies/ { autoindex on; }\n")))
      << nginx.error;
  const std::string clip = nginx.url("/media/clip.mkv");
  std::ofstream(www + "/list.m3u") << "#EXTM3U\n#EXTINF:-1 group-title=\"Films\",Clip\n" << clip << "\n";
  std::ofstream(www + "/feed.xml")
      << "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Show</title><item><title>Episode 1</title>"
         "<guid>ep1</guid><enclosure url=\""
      << clip << "\" type=\"video/x-matroska\" length=\"1\"/></item></channel></rss>\n";

  const HttpCase c = GetParam();
  Shell s;
  const MediaSource src(std::string("src-") + c.kind, c.kind, c.kind, nginx.url(c.url), "", "", "", std::nullopt);
  ASSERT_TRUE(s.walk(src, c.folders));
  ASSERT_TRUE(s.plays(c.file));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HttpKindsLive,
                         ::testing::Values(HttpCase{"WebDAV", "/dav/", {"Movies"}, "Clip.mkv"},
                                           HttpCase{"IPTV", "/list.m3u", {"Films"}, "Clip"},
                                           HttpCase{"PODCASTS", "/feed.xml", {"Show"}, "Episode 1"},
                                           HttpCase{"TPFS", "", {"Movies", "Extras"}, "Trailer.mkv"}),
                         [](const auto &i) { return std::string(i.param.kind); });

// Apache's mod_dav behind Basic authentication: the source's user and password sign in.
TEST(WebDavLive, ApacheWithAPasswordPlaysAFileFromASubFolder) {
  tp_test::TempDir dir("tpshell-apache");
  chmod(dir.path.c_str(), 0755);
  const std::string media = dir / "media", a = dir / "apache";
  makeClip(media + "/Films/Clip.mkv");
  fs::create_directories(a + "/run");
  int rc = -1;
  tp_test::run_command("htpasswd -bc '" + a + "/htpasswd' davuser davpass 2>&1", &rc);
  ASSERT_EQ(rc, 0) << "htpasswd must run";
  tp_test::run_command("chmod -R a+rX '" + media + "' && chown -R www-data:www-data '" + a + "/run'", &rc);
  // apache must be told its port: started again on another when one is taken meanwhile.
  tp_test::Child apache;
  const int port = tp_test::start_on_free_port([&](int port) {
    std::ofstream conf(a + "/httpd.conf");
    conf << "ServerRoot " << a << "\nDefaultRuntimeDir " << a << "/run\nPidFile " << a << "/run/httpd.pid\n"
         << "Listen 127.0.0.1:" << port << "\nServerName 127.0.0.1\nErrorLog " << a << "/error.log\n";
    for (const char *m : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user", "mime",
                          "dav", "dav_fs"})
      conf << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
    conf << "TypesConfig /etc/mime.types\nUser www-data\nGroup www-data\nDavLockDB " << a << "/run/davlock\n"
         << "DocumentRoot " << media << "\n<Directory " << media << ">\n  Dav On\n  AuthType Basic\n  AuthName dav\n"
         << "  AuthUserFile " << a << "/htpasswd\n  Require valid-user\n</Directory>\n";
    conf.close();
    return tp_test::start_listening(apache, {"apache2", "-f", a + "/httpd.conf", "-DFOREGROUND"}, port, a + "/stderr",
                                    {a + "/error.log"});
  });
  ASSERT_GT(port, 0) << tp_test::read_file(a + "/stderr") << tp_test::read_file(a + "/error.log");
  Shell s;
  const MediaSource src("dav-apache", "Apache", "WebDAV", "http://127.0.0.1:" + std::to_string(port) + "/", "",
                        "davuser", "davpass", std::nullopt);
  ASSERT_TRUE(s.walk(src, {"Films"}));
  ASSERT_TRUE(s.plays("Clip.mkv"));
}

// nfs-ganesha and rpcbind run in a private network namespace (the NFS library's
// live_server.sh); this case runs itself again inside it.
TEST(NfsLive, PlaysAFileFromASubFolder) {
  const char *inside = std::getenv("TPNFS_LIVE_DIR");
  if (!inside) {
    runInside("bash " TP_NFS_LIVE_SCRIPT " --", "NfsLive.PlaysAFileFromASubFolder");
    return;
  }
  const std::string exported = std::string(inside) + "/export";
  makeClip(exported + "/Shows/Clip.mkv");
  Shell s;
  const MediaSource src("nfs-1", "Files", "NFS", "nfs://127.0.0.1/export", "/export", "", "", std::nullopt);
  ASSERT_TRUE(s.walk(src, {"Shows"}));
  ASSERT_TRUE(s.plays("Clip.mkv"));
}

// minidlna cannot keep SSDP off the host's network: it runs in a loopback-only namespace
// made here, and this case runs itself again inside it.
TEST(DlnaLive, PlaysAFileFromASubFolder) {
  if (!std::getenv("TP_SHELL_DLNA_INSIDE")) {
    const std::string ns = "tpshdl" + std::to_string(getpid());
    int rc = -1;
    tp_test::run_command("ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up 2>&1", &rc);
    ASSERT_EQ(rc, 0) << "cannot make a network namespace";
    runInside("ip netns exec " + ns + " env TP_SHELL_DLNA_INSIDE=1", "DlnaLive.PlaysAFileFromASubFolder");
    tp_test::run_command("ip netns del " + ns + " 2>&1", &rc);
    return;
  }
  tp_test::TempDir d("tpshell-dlna");
  int rc = -1;
  tp_test::run_command("mkdir -p '" + (d / "db") + "' '" + (d / "log") + "' && chmod 755 '" + d.path + "'", &rc);
  makeClip(d / "media/Shows/Clip.mkv");
  tp_test::run_command("chmod -R a+rX '" + (d / "media") + "'", &rc);
  std::ofstream(d / "minidlna.conf") << "media_dir=V," << (d / "media") << "\ndb_dir=" << (d / "db")
                                     << "\nlog_dir=" << (d / "log")
                                     << "\nport=8200\nnetwork_interface=lo\nfriendly_name=TestDLNA\ninotify=no\n";
  tp_test::Child server;
  ASSERT_TRUE(server.start({"minidlnad", "-S", "-f", d / "minidlna.conf", "-P", d / "minidlna.pid"}, d / "err.log"));
  ASSERT_TRUE(waitFor([] { return tp_test::can_connect(8200); }, 10000)) << tp_test::read_file(d / "err.log");
  ASSERT_TRUE(waitFor([&] { return tp_test::read_file(d / "log/minidlna.log").find("finished") != std::string::npos; }))
      << "minidlna did not finish scanning";
  const std::string desc = tp_test::run_command("curl -s http://127.0.0.1:8200/rootDesc.xml", &rc);
  const size_t at = desc.find("<UDN>");
  ASSERT_NE(at, std::string::npos) << desc;
  const std::string udn = desc.substr(at + 5, desc.find('<', at + 5) - at - 5);
  Shell s;
  const MediaSource src("dlna-1", "TV", "DLNA", "http://127.0.0.1:8200/rootDesc.xml", udn, "", "", std::nullopt);
  ASSERT_TRUE(s.walk(src, {"Video", "Folders", "Shows"}));
  ASSERT_TRUE(s.plays("Clip"));
}

// ---- TPMS: the test server lists the folders of the files it serves ----

TEST(TpmsLive, PlaysAFileFromASubFolder) {
  tp_test::TempDir dir("tpshell-tpms");
  makeClip(dir / "clip.mkv");
  tptest::TpmsFileServer server;
  server.addFile("/Shows/S01/Show S01E01.mkv", dir / "clip.mkv");
  server.addFile("/Shows/S01/Show S01E02.mkv", dir / "clip.mkv");
  server.addFile("/Movies/Film.mkv", dir / "clip.mkv");
  Shell s;
  const MediaSource src("tpms-1", "Box", "TPMS", "tpms://127.0.0.1:" + std::to_string(server.port()), "", "", "",
                        std::nullopt);
  ASSERT_TRUE(s.walk(src, {"Shows", "S01"}));
  ASSERT_EQ(s.shell->listing().size(), 2u) << s.names();
  ASSERT_TRUE(s.plays("Show S01E02.mkv"));
  EXPECT_EQ(s.shell->player().title(), "Show S01E02.mkv");
}

// ---- Jellyfin and Emby: the media-server stand-in, its folder and an item in it ----

class MediaServerLive : public ::testing::TestWithParam<const char *> {};

TEST_P(MediaServerLive, PlaysAnItemFromAFolder) {
  tp_test::TempDir dir("tpshell-ms");
  const std::string clip = dir / "clip.mkv";
  makeClip(clip);
  tp_test::Child server;
  ASSERT_TRUE(server.start({"python3", TP_MS_STANDIN, "0", dir / "requests.log", clip, "3"}, dir / "server.err"));
  char line[64] = {0};
  ASSERT_TRUE(server.out && fgets(line, sizeof line, server.out) && std::string(line).rfind("ready ", 0) == 0)
      << tp_test::read_file(dir / "server.err");
  const int port = std::atoi(line + 6);
  Shell s;
  const MediaSource src(std::string("ms-") + GetParam(), "Media", GetParam(), "http://127.0.0.1:" + std::to_string(port),
                        "", "alice", "wonder-pw", std::nullopt);
  ASSERT_TRUE(s.walk(src, {"item 2000"}));
  ASSERT_TRUE(s.plays("item 100001"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MediaServerLive, ::testing::Values("JELLYFIN", "EMBY"),
                         [](const auto &i) { return std::string(i.param); });

// ---- SFTP: trust on first use, and a changed key refused ----

TEST(SftpLive, FirstUseAsksTrustPinsAndAChangedKeyIsRefused) {
  tp_test::TempDir keys("tpshell-sftp-keys");
  const std::string fp = sftpc_test::make_host_key(keys / "host");
  ASSERT_FALSE(fp.empty());
  sftpc_test::Sshd sshd;
  ASSERT_TRUE(sshd.start(keys / "host")) << tp_test::read_file(sshd.run / "sshd.log");
  const std::string media = sshd.run / "media";
  makeClip(media + "/Movies/Clip.mkv");
  int rc = 0;
  tp_test::run_command("chmod -R a+rX '" + media + "'", &rc);

  Shell s;
  const MediaSource src("sftp-1", "Box", "SFTP", "sftp://127.0.0.1:" + std::to_string(sshd.port), media,
                        sftpc_test::kUser, sftpc_test::kPass, std::nullopt);
  s.shell->addSource(src, true);
  s.shell->connect(src);
  ASSERT_TRUE(waitFor([&] { return s.shell->hostKeyQuestion().has_value(); })) << s.error();
  {
    const auto &q = *s.shell->hostKeyQuestion();
    EXPECT_EQ(q.key.presented, fp);
    EXPECT_FALSE(q.key.changed());
    EXPECT_NE(s.error().find(fp), std::string::npos) << s.error();
  }
  // Trusting pins the key in the saved source and connects again.
  s.shell->answerHostKey(true);
  ASSERT_TRUE(s.listed()) << s.error();
  ASSERT_EQ(s.shell->sources().size(), 1u);
  EXPECT_EQ(pinOf(s.shell->sources()[0].settingsJSON), fp);
  const std::string stored = s.shell->store().string(SourceManager::kContainer, SourceManager::kListKey).value_or("");
  const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(stored)).array();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(pinOf(list[0].toObject().value("settings").toString().toStdString()), fp);
  EXPECT_EQ(stored.find(sftpc_test::kPass), std::string::npos) << "the password stays in the keyring";
  const BrowseItem *movies = s.entry("Movies");
  ASSERT_TRUE(movies) << s.names();
  s.shell->openFolder(*movies);
  ASSERT_TRUE(s.listed()) << s.error();
  ASSERT_TRUE(s.plays("Clip.mkv"));
  s.shell->player().close();

  // The same address with another host key: refused, naming both keys, nothing to override.
  const MediaSource pinned = s.shell->sources()[0];
  tp_test::TempDir other("tpshell-sftp-other");
  const std::string fp2 = sftpc_test::make_host_key(other / "host");
  sftpc_test::Sshd impostor;
  ASSERT_TRUE(impostor.start(other / "host")) << tp_test::read_file(impostor.run / "sshd.log");
  MediaSource moved = pinned;
  moved.settingsJSON = [&] {
    std::string t = pinned.settingsJSON;
    const std::string from = "\"ServerPort\":" + std::to_string(sshd.port);
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << t;
    if (at != std::string::npos) t.replace(at, from.size(), "\"ServerPort\":" + std::to_string(impostor.port));
    return t;
  }();
  s.shell->connect(moved);
  ASSERT_TRUE(waitFor([&] { return s.shell->hostKeyQuestion().has_value(); })) << s.error();
  const auto q = *s.shell->hostKeyQuestion();
  EXPECT_TRUE(q.key.changed());
  EXPECT_EQ(q.key.pinned, fp);
  EXPECT_EQ(q.key.presented, fp2);
  EXPECT_NE(s.error().find(fp), std::string::npos);
  EXPECT_NE(s.error().find(fp2), std::string::npos);
  // Even "trust" leaves the pin and connects nowhere.
  s.shell->answerHostKey(true);
  EXPECT_FALSE(s.shell->hostKeyQuestion());
  EXPECT_FALSE(s.shell->busy());
  EXPECT_EQ(s.shell->sources()[0].settingsJSON, pinned.settingsJSON);
  EXPECT_EQ(pinOf(s.shell->sources()[0].settingsJSON), fp);
}

// ---- outages: every kind of server silenced or killed while a file plays ----

struct OutageCase {
  const char *kind;  // "SMB3", "SFTP", "WebDAV", or "HTTP" (a URL opened directly)
  bool silent;       // silenced (every byte held back) or killed (connections ended, refused)
  bool back;         // restored once the input has starved, or left away
};

void PrintTo(const OutageCase &c, std::ostream *os) {
  *os << c.kind << (c.silent ? " silenced" : " killed") << (c.back ? " and back" : " and left away");
}

class OutageLive : public ::testing::TestWithParam<OutageCase> {};

// The server is reached through a relay that the test silences or kills once the file
// plays. Back again, playback goes on from the picture where it stopped, picture and sound
// together, few pictures dropped, the clock never ahead of them; left away, it stops within
// the deadline with the clock held where the picture stands, and the user is told that the
// connection to the server was lost. The pictures are told apart by the number each carries.
TEST_P(OutageLive, PlaysOnWhereItStoppedOrSaysTheConnectionWasLost) {
  const OutageCase c = GetParam();
  const std::string kind = c.kind;
  tp_test::TempDir dir("tpshell-outage");
  chmod(dir.path.c_str(), 0755);
  std::optional<tp3c_test::Smbd> smbd;
  std::optional<sftpc_test::Sshd> sshd;
  std::optional<tp_test::Nginx> nginx;
  std::string folder;  // where the clip is served from
  std::string hostKey;
  int serverPort = -1;
  if (kind == "SMB3") {
    smbd.emplace();
    ASSERT_TRUE(smbd->start()) << smbd->error;
    folder = smbd->share_dir();
    serverPort = smbd->port;
  } else if (kind == "SFTP") {
    hostKey = sftpc_test::make_host_key(dir / "host");
    ASSERT_FALSE(hostKey.empty());
    sshd.emplace();
    ASSERT_TRUE(sshd->start(dir / "host")) << tp_test::read_file(sshd->run / "sshd.log");
    folder = sshd->run / "media";
    serverPort = sshd->port;
  } else {
    folder = dir / "www/dav";
    nginx.emplace();
    nginx->main_lines = "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
    ASSERT_TRUE(nginx->start(dir / "nginx", tp_test::Nginx::site(dir / "www", "    location /dav/ { dav_ext_methods PROPFIND OPTIONS; }\n")))
        << nginx->error;
    serverPort = nginx->port();
  }
  fs::create_directories(folder);
  int rc = -1;
  const std::string made = tp_test::run_command(tp_test::counter_clip_command(folder + "/clip.mkv", 20, 20) +
                                                    " 2>&1 && chmod -R a+rX '" + folder + "'",
                                                &rc);
  ASSERT_EQ(rc, 0) << made;
  tp_test::TcpRelay relay;
  ASSERT_TRUE(relay.start(serverPort));
  const std::string server = "127.0.0.1:" + std::to_string(relay.port);

  // Left away, the deadlines are cut short so the test need not sit them out.
  const int32_t window = ProtocolStreamBridge::retryWindowMs(), deadline = PlayerEngine::networkReadTimeoutMs();
  if (!c.back) {
    ProtocolStreamBridge::setRetryWindowMs(4000);
    PlayerEngine::setNetworkReadTimeoutMs(6000);
  }
  struct Restore {
    int32_t window, deadline;
    ~Restore() {
      ProtocolStreamBridge::setRetryWindowMs(window);
      PlayerEngine::setNetworkReadTimeoutMs(deadline);
    }
  } restore{window, deadline};

  Shell s;
  PlayerEngine &p = s.shell->player();
  if (kind == "HTTP") {
    p.open(QString::fromStdString("http://" + server + "/dav/clip.mkv"));
    ASSERT_TRUE(waitFor([&] { return (p.snapshot().presented > 3 && p.snapshot().isPlaying) || p.snapshot().errorText; }));
    ASSERT_FALSE(p.snapshot().errorText) << p.snapshot().errorText->toStdString();
  } else if (kind == "SFTP") {
    const MediaSource src("outage-sftp", "Box", "SFTP", "sftp://" + server, folder, sftpc_test::kUser,
                          sftpc_test::kPass, std::nullopt);
    s.shell->addSource(src, true);
    s.shell->connect(src);
    ASSERT_TRUE(waitFor([&] { return s.shell->hostKeyQuestion().has_value(); })) << s.error();
    s.shell->answerHostKey(true);
    ASSERT_TRUE(s.listed()) << s.error();
    ASSERT_TRUE(s.plays("clip.mkv"));
  } else {
    const std::string url = kind == "SMB3" ? "smb://" + server + "/media" : "http://" + server + "/dav/";
    const MediaSource src("outage-" + kind, "Server", kind, url, "", kind == "SMB3" ? "smbtest" : "",
                          kind == "SMB3" ? "Secret123" : "", std::nullopt);
    ASSERT_TRUE(s.walk(src, {}));
    ASSERT_TRUE(s.plays("clip.mkv"));
  }
  auto shown = [&p] {
    auto f = p.lastPresentedFrame();
    return f ? tp_test::counter_of(*f) : -1;
  };
  ASSERT_TRUE(waitFor([&] { return p.snapshot().position > 1.0; }));
  ASSERT_GE(shown(), 0) << "the pictures carry no number";
  c.silent ? relay.silence() : relay.kill();

  // The input has starved once no new picture came for a second and a half.
  int64_t lastCount = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    const int64_t n = p.snapshot().presented;
    if (n != lastCount) {
      lastCount = n;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500) || p.snapshot().errorText;
  }, 40000))
      << "the pictures never stopped";
  if (c.back) {
    ASSERT_FALSE(p.snapshot().errorText) << p.snapshot().errorText->toStdString();
    const PlayerSnapshot before = p.snapshot();
    const int stoppedAt = shown();
    relay.restore();
    int firstAfter = -1;
    double clockThen = 0;
    ASSERT_TRUE(waitFor([&] {
      if (p.snapshot().presented > before.presented && firstAfter < 0) {
        firstAfter = shown();
        clockThen = p.snapshot().position;
      }
      return p.snapshot().presented >= before.presented + 100 || p.snapshot().errorText;
    }, 60000))
        << "no pictures after the break at " << p.snapshot().position << " " << p.statusJSON();
    EXPECT_FALSE(p.snapshot().errorText) << p.snapshot().errorText->toStdString();
    EXPECT_GE(firstAfter, stoppedAt);
    EXPECT_LE(firstAfter, stoppedAt + 12) << "it did not go on where it stopped";
    EXPECT_LT(clockThen, before.position + 1.0) << "the clock ran on over the break";
    EXPECT_LE(p.snapshot().dropped - before.dropped, 15) << p.statusJSON();
    EXPECT_NEAR(double(shown()), p.snapshot().position * 25, 10) << "picture and clock apart: " << p.statusJSON();
    EXPECT_TRUE(p.snapshot().isPlaying);
  } else {
    // No position published on the way may lie beyond the picture it stops at.
    double furthest = 0;
    ASSERT_TRUE(waitFor([&] {
      furthest = std::max(furthest, p.snapshot().position);
      return p.snapshot().errorText.has_value();
    }, 30000))
        << "no word at " << p.snapshot().position << " playing " << p.snapshot().isPlaying << " " << p.statusJSON();
    EXPECT_LT(furthest, shown() / 25.0 + 1.0) << "a position beyond the picture was published";
    const std::string why = p.snapshot().errorText->toStdString();
    EXPECT_EQ(why.rfind("playback stopped: the connection to the server " + server + " was lost (", 0), 0u) << why;
    EXPECT_EQ(why.find("looping"), std::string::npos) << why;
    EXPECT_FALSE(p.snapshot().isPlaying);
    const double at = p.snapshot().position;
    EXPECT_NEAR(at, shown() / 25.0, 0.5) << "the clock is not where the picture stands";
    const int64_t pumps = p.snapshot().pumps;
    ASSERT_TRUE(waitFor([&] { return p.snapshot().pumps >= pumps + 20; }));
    EXPECT_EQ(p.snapshot().position, at) << "the clock ran on";
    EXPECT_FALSE(p.snapshot().isPlaying);
  }
  p.close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutageLive,
                         ::testing::ValuesIn([] {
                           std::vector<OutageCase> v;
                           for (const char *k : {"SMB3", "SFTP", "WebDAV", "HTTP"})
                             for (bool silent : {true, false})
                               for (bool back : {true, false}) v.push_back(OutageCase{k, silent, back});
                           return v;
                         }()),
                         [](const auto &i) {
                           return std::string(i.param.kind) + (i.param.silent ? "Silenced" : "Killed") +
                                  (i.param.back ? "Back" : "Away");
                         });

// ---- resume: a position kept on pause and close, and the next open starting there ----

TEST(ResumeLive, PausedAtNineSecondsReopensAtNineSeconds) {
  tp3c_test::Smbd smbd;
  ASSERT_TRUE(smbd.start()) << smbd.error;
  makeClip(smbd.share_dir() + "/Films/Long.mkv");
  Shell s;
  const MediaSource src("smb-resume", "NAS", "SMB3", "smb://127.0.0.1:" + std::to_string(smbd.port) + "/media", "",
                        "smbtest", "Secret123", std::nullopt);
  ASSERT_TRUE(s.walk(src, {"Films"}));
  const BrowseItem item = *s.entry("Long.mkv");
  const std::string key = s.shell->resumeKey(s.shell->selectedSource(), item);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(s.plays("Long.mkv"));
  PlayerEngine &p = s.shell->player();

  bool landed = false;
  p.seekThen(9.0, true, [&](PlayerEngine::SeekResult) { landed = true; });
  ASSERT_TRUE(waitFor([&] { return landed && p.snapshot().position >= 9.0; }));
  p.setPlaying(false);
  ASSERT_TRUE(waitFor([&] { return s.shell->store().resumePosition(key) >= 9.0; }));
  const double paused = p.snapshot().position;
  p.close();
  const double kept = s.shell->store().resumePosition(key);
  EXPECT_NEAR(kept, paused, 0.5);
  EXPECT_NEAR(kept, 9.0, 1.0);

  // The home rows carry the position of the item and, from the clip's length kept
  // with it, how much of it was watched.
  EXPECT_NEAR(s.shell->store().resumeRecord(key).duration, 20.0, 0.5);
  std::optional<HomeCell> cell;
  ASSERT_TRUE(waitFor([&] {
    for (const HomeRow &r : s.shell->homeRows())
      for (const HomeCell &c : r.cells)
        if (c.resumePosition > 8.5) cell = c;
    return cell.has_value();
  }));
  EXPECT_EQ(cell->resume, ResumeAction::resume);
  EXPECT_NEAR(cell->progress, kept / 20.0, 0.03);

  // Reopened from the listing, it starts where it stopped.
  s.shell->play(item);
  ASSERT_TRUE(waitFor([&] { return p.snapshot().presented > 3 || p.snapshot().errorText; }));
  ASSERT_FALSE(p.snapshot().errorText);
  EXPECT_GE(p.snapshot().position, kept - 0.5);
  EXPECT_LT(p.snapshot().position, kept + 5.0);

  // Played to the end it counts as watched: the next open starts at the beginning.
  p.seekThen(19.5, true, [](PlayerEngine::SeekResult) {});
  ASSERT_TRUE(waitFor([&] { return p.snapshot().eof; }, 30000));
  ASSERT_TRUE(waitFor([&] { return s.shell->store().resumePosition(key) == 0; }));
  p.close();
  EXPECT_EQ(s.shell->store().resumePosition(key), 0);
}

}  // namespace
