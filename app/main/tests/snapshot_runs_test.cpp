// Whole runs of the player as a new user starts it: a fresh store and XDG folders, the
// launch variables, and the window's PNG written before it quits by itself.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <QImage>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "remote_test_support.h"
#include "test_servers.h"
#include "tp_testsupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kSecret = "snapshot-run-secret";

std::string artifactDir() {
  const char *env = std::getenv("TP2027_ARTIFACT_DIR");
  std::string d = env && *env ? std::string(env) : std::string(TP_ARTIFACTS);
  fs::create_directories(d);
  return d;
}

// One player process with nothing from the test's own environment but the sanitizer
// settings; a folder of its own for the store, home and XDG folders.
struct PlayerRun {
  std::string name, dir, png;
  std::vector<std::string> vars;
  tp_test::Child child;
  int status = -1;

  PlayerRun(const std::string &root, std::string n, std::vector<std::string> extra) : name(std::move(n)) {
    dir = root + "/" + name;
    for (const char *d : {"store", "home", "config", "data", "cache", "runtime"}) fs::create_directories(dir + "/" + d);
    fs::permissions(dir + "/runtime", fs::perms::owner_all);
    png = dir + "/window.png";
    vars = {"PATH=/usr/bin:/bin",
            "HOME=" + dir + "/home",
            "XDG_CONFIG_HOME=" + dir + "/config",
            "XDG_DATA_HOME=" + dir + "/data",
            "XDG_CACHE_HOME=" + dir + "/cache",
            "XDG_RUNTIME_DIR=" + dir + "/runtime",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus",
            "QT_QPA_PLATFORM=offscreen",
            "SDL_AUDIODRIVER=dummy",
            "TP2027_STORE_DIR=" + dir + "/store",
            "TP2027_SNAPSHOT_PATH=" + png};
    for (const char *v : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char *x = std::getenv(v)) vars.push_back(std::string(v) + "=" + x);
    vars.insert(vars.end(), extra.begin(), extra.end());
  }
  bool start() {
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.push_back(TP_PLAYER_BIN);
    return child.start(argv, dir + "/stderr.log");
  }
  // True when the process ended by itself within the time.
  bool wait(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        child.pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string log() const { return tp_test::read_file(dir + "/stderr.log"); }
  void keep() const {
    if (fs::exists(png)) fs::copy_file(png, artifactDir() + "/" + name + ".png", fs::copy_options::overwrite_existing);
  }
};

// A network namespace of this process's own, its loopback up, for the run and the players it
// starts: the remote section's fixed port then meets no other run's on this machine.
bool ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return up;
}

// The listener's loopback port in the kernel's UDP table.
bool udpBound(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  return tp_test::read_file("/proc/net/udp").find(want) != std::string::npos;
}

void expectWindowPNG(PlayerRun &r) {
  SCOPED_TRACE(r.name);
  ASSERT_TRUE(r.wait(90)) << "the run did not quit by itself\n" << r.log();
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.log();
  QImage img(QString::fromStdString(r.png));
  ASSERT_FALSE(img.isNull()) << "no PNG at " << r.png << "\n" << r.log();
  EXPECT_EQ(img.size(), QSize(1180, 760));
  r.keep();
}

}  // namespace

TEST(SnapshotRuns, SectionsAsANewUserSeesThem) {
  ASSERT_TRUE(ownNetwork()) << "cannot make a network namespace";
  tp_test::TempDir tmp("tp-snapshot-runs");
  // A local folder with a clip that plays.
  const std::string media = tmp.path + "/media";
  fs::create_directories(media + "/Holiday");
  int made = -1;
  const std::string ff = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=20 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + media + "/Test Pattern.mkv' 2>&1", &made);
  ASSERT_EQ(made, 0) << "ffmpeg must be installed: " << ff;
  std::ofstream(media + "/notes.txt") << "not media\n";

  std::vector<std::unique_ptr<PlayerRun>> runs;
  auto add = [&](const char *name, std::vector<std::string> vars) {
    runs.push_back(std::make_unique<PlayerRun>(tmp.path, name, std::move(vars)));
  };
  add("home", {});
  add("browse-local-folder", {"TP2027_OPEN_LOCAL=" + media});
  add("add-source-sheet", {"TP2027_SHOW_ADD_SOURCE=1"});
  add("playing-clip", {"TP2027_OPEN_LOCAL=" + media + "/Test Pattern.mkv"});
  add("diagnostics", {"TP2027_START_SECTION=diagnostics"});
  add("remote-one-datagram", {"TP2027_START_SECTION=remote", "TP2027_REMOTE_SECRET=" + kSecret});
  for (auto &r : runs) ASSERT_TRUE(r->start()) << r->name;

  // The remote section binds the loopback port when it shows: then one datagram. Six
  // players start at once, so on a busy machine that can take a while.
  bool bound = false;
  for (int i = 0; i < 90 * 50 && !bound; ++i) {
    bound = udpBound(3320);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(bound) << runs.back()->log();
  ASSERT_TRUE(tp_test::sendUDP(
      3320, tp_test::remoteDatagram(kSecret, R"({"Command":"CurrentState","State":1,"Position":61000,)"
                                             R"("Uri":"http://127.0.0.1/Movies/Night%20Walk.mkv","DeivceCode":"LIVING-ROOM"})")));
  for (auto &r : runs) expectWindowPNG(*r);
}

// Without a picture the hook leaves no file, but an unwritable path still quits.
TEST(SnapshotRuns, UnwritablePathStillQuits) {
  ASSERT_TRUE(ownNetwork()) << "cannot make a network namespace";
  tp_test::TempDir tmp("tp-snapshot-unwritable");
  PlayerRun r(tmp.path, "unwritable", {});
  const std::string bad = tmp.path + "/no-such-folder/window.png";
  r.vars.push_back("TP2027_SNAPSHOT_PATH=" + bad);  // the later one wins in env(1)
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.wait(90)) << r.log();
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.log();
  EXPECT_FALSE(fs::exists(bad));
}

// A first run pointed at a TPFS server: the source is added, saved and browsed, a folder
// entered and a player command run, all from the environment.
TEST(SnapshotRuns, NewUserTpfsSource) {
  ASSERT_TRUE(ownNetwork()) << "cannot make a network namespace";
  tp_test::TempDir dir("tp-snapshot-tpfs");
  const std::string www = dir.path + "/www";
  fs::create_directories(www + "/Movies/Extras");
  for (const char *f : {"Movies/Arrival.mkv", "Movies/Blade Runner.mp4", "Movies/Extras/Trailer.mkv"})
    std::ofstream(www + "/" + f) << "x";
  const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + www + ";\n" +
                              "    location = /api/Version { default_type text/plain; return 200 \"1.2.0.0\"; }\n" +
                              "    location = /api/Folders { default_type application/json;\n" +
                              "      return 200 '{\"Movies\":\"/Movies\"}'; }\n" +
                              "    location / { autoindex on; }\n  }\n";
  tp_test::Nginx nginx;
  ASSERT_TRUE(nginx.start(dir.path, servers, 1)) << "nginx did not start";
  const std::string url = nginx.url(0, "", false);

  PlayerRun r(dir.path, "new-user-tpfs-source",
              {"TP2027_SOURCE_URL=" + url, "TP2027_SOURCE_NAME=Home Server", "TP2027_SOURCE_USER=ann",
               "TP2027_SOURCE_PASS=tpfs-pass-5", "TP2027_OPEN_FOLDER=Movies",
               "TP2027_MENU_INVOKE=StretchCommand|Stretch.Fill", "TP2027_START_SECTION=browse"});
  ASSERT_TRUE(r.start());
  expectWindowPNG(r);
  // One saved source with the server's URL; the password stays out of every store file.
  std::string stored;
  for (const auto &f : fs::recursive_directory_iterator(r.dir + "/store"))
    if (f.is_regular_file()) stored += tp_test::read_file(f.path().string());
  EXPECT_NE(stored.find("127.0.0.1:" + std::to_string(nginx.ports[0])), std::string::npos) << stored;
  EXPECT_NE(stored.find("Home Server"), std::string::npos);
  EXPECT_EQ(stored.find("tpfs-pass-5"), std::string::npos);
  EXPECT_EQ(r.log().find("tpfs-pass-5"), std::string::npos);
}

// The delayed hooks on the application's own timers: a subtitle file loaded at 0.8 s, an
// automatic search of the subvault hub at 1 s, both before the picture at 6 s.
TEST(SnapshotRuns, SubtitleHooksOnAPlayingClip) {
  ASSERT_TRUE(ownNetwork()) << "cannot make a network namespace";
  tp_test::TempDir tmp("tp-snapshot-subs");
  const std::string clip = tmp.path + "/Holiday.Trip.2019.mkv";
  int made = -1;
  const std::string ff = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=20 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + clip + "' 2>&1", &made);
  ASSERT_EQ(made, 0) << "ffmpeg must be installed: " << ff;
  const std::string srt = tmp.path + "/side.srt";
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:30,000\nLOADED FROM THE LAUNCH HOOK\n";
  tp_test::PythonServer hub;
  ASSERT_TRUE(hub.start(TP_SUBVAULT_HUB, {tmp.path + "/hub.log", srt})) << "python3 hub did not start";

  PlayerRun r(tmp.path, "subtitle-hooks",
              {"TP2027_OPEN_LOCAL=" + clip, "TP2027_EXT_SUB=" + srt, "TP2027_SUB_MOCK_URL=" + hub.url("/api/hub"),
               "TP2027_SUB_AUTO_SEARCH=1", "TP2027_SUB_QUERY=Holiday.Trip.2019"});
  ASSERT_TRUE(r.start());
  expectWindowPNG(r);
  const std::string asked = tp_test::read_file(tmp.path + "/hub.log");
  EXPECT_NE(asked.find("GET /api/hub?"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Holiday.Trip.2019"), std::string::npos) << asked;
}
