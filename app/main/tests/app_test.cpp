/*
 * Runs the player end to end, once as a separate process and once built inside the test the way
 * main() builds it, with a check of argument parsing in between. Both runs use a temporary store
 * and cache and clips made by ffmpeg, and take their settings from environment variables set
 * before the player starts. Results are polled against deadlines, since playback, the bus and the
 * child processes answer in their own time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <thread>

#include "player_app.h"
#include "player_engine.h"
#include "root_window.h"
#include "shell_state.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"

namespace {

bool waitFor(const std::function<bool()> &pred, int ms = 20000) { return tptest::waitUntil(pred, ms); }

// The path goes to the command in single quotes, so it must not contain one itself. A failed
// ffmpeg run marks the test as failed, but the path is still returned and the test goes on.
std::string makeClip(const std::string &path, int seconds) {
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) + " -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=" +
                           std::to_string(seconds) + " -f lavfi -i sine=frequency=440:duration=" +
                           std::to_string(seconds) + " -c:v mpeg4 -q:v 5 -c:a aac -shortest '" + path + "'",
                       &rc);
  EXPECT_EQ(rc, 0) << "ffmpeg could not make " << path;
  return path;
}

}  // namespace

// The executable as a user starts it: it plays its command-line file and a SIGTERM ends it
// cleanly, like closing the window.
TEST(PlayerApp, ExecutablePlaysItsArgumentAndQuitsOnSigterm) {
  tp_test::TempDir tmp("tpapp-exe");
  std::string clip = makeClip(tmp / "arg.mp4", 4);
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Nothing listens on this socket path, so claim() finds no session bus and the player runs
  // alone.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp / "no-bus").c_str(), 1);
  tp_test::Child exe;
  ASSERT_TRUE(exe.start({TP_PLAYER_BIN, clip}, tmp / "exe.log"));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string stored;
  // The clip's name in the store file is the outside sign that the player has taken its argument.
  while (stored.find("arg.mp4") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stored = tp_test::read_file(tmp / "store/local.json");
  }
  ASSERT_NE(stored.find("arg.mp4"), std::string::npos) << tp_test::read_file(tmp / "exe.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(exe.pid, SIGTERM), 0);
  int status = -1;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // WNOHANG returns 0 while the child still runs. On a timeout status keeps its -1, for which
  // WIFEXITED is false, so the next assertion fails.
  while (waitpid(exe.pid, &status, WNOHANG) != exe.pid && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << "still running or killed: " << status;
  exe.pid = -1;
  EXPECT_EQ(WEXITSTATUS(status), 0) << tp_test::read_file(tmp / "exe.log");
}

TEST(PlayerApp, CommandLineArguments) {
  // The file URL is decoded, %20 becoming a space; the https one is dropped; the relative name is
  // made absolute against the working directory. Four arguments give three paths.
  QStringList got = PlayerApp::localPaths({"/m/a.mkv", "file:///m/b%20c.mp4", "https://example.org/x.mp4", "rel.mkv"});
  ASSERT_EQ(got.size(), 3);
  EXPECT_EQ(got[0], "/m/a.mkv");
  EXPECT_EQ(got[1], "/m/b c.mp4");
  EXPECT_TRUE(got[2].endsWith("/rel.mkv") && got[2].startsWith("/"));
}

// The whole application over the real item store, folder model, engine and backend, with
// SDL writing its sound to a file and a private session bus.
TEST(PlayerApp, PlaysPausesSeeksTakesASecondLaunchAndTearsDown) {
  tp_test::TempDir tmp("tpapp");
  tp_test::Child bus;
  ASSERT_TRUE(bus.start({TP_DBUS_DAEMON, "--session", "--nofork", "--print-address=1",
                         "--address=unix:path=" + tmp / "bus"}));
  char line[512] = {0};
  // The daemon prints its address on standard output, so this read also waits until it is up.
  ASSERT_TRUE(bus.out && fgets(line, sizeof line, bus.out)) << "dbus-daemon did not start";
  std::string address(line);
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  // Must come before the first use of the session bus in this process, because QtDBus then keeps
  // that connection.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (tmp / "sound.raw").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", tmp.path.c_str(), 1);
  // Eight seconds leave room to seek to 5.0 and play on past 5.2.
  std::string first = makeClip(tmp / "first.mp4", 8);
  std::string second = makeClip(tmp / "second.mp4", 3);

  int argc = 1;
  char name[] = "tp_app_tests";
  char *argv[] = {name, nullptr};
  // QApplication keeps references to argc and argv, so they must outlive it. PlayerApp uses qApp,
  // so it is made after it and destroyed before it.
  QApplication qapp(argc, argv);
  PlayerApp app;
  QStringList files = PlayerApp::localPaths({QString::fromStdString(first)});
  ASSERT_TRUE(app.claimOrHandOver(files));
  app.start(files);
  PlayerEngine &p = app.player();
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > 0.5; }))
      << p.snapshot().errorText.value_or("no error").toStdString();
  EXPECT_EQ(app.window().section(), tpshell::Section::player);
  EXPECT_EQ(app.window().windowTitle(), "first.mp4 \u2014 TARVEL PLAYER 2027");
  EXPECT_EQ(app.shell().recentFiles().front(), first);

  p.togglePlay();
  ASSERT_TRUE(waitFor([&] { return !p.snapshot().isPlaying; }));
  // The first paused snapshot may carry a position from just before the pause reached the
  // engine; once it has, the position holds.
  QTest::qWait(300);
  double held = p.snapshot().position;
  QTest::qWait(300);
  // Had playback gone on, 300 ms would have moved the position by about 0.3, well past the
  // tolerance.
  EXPECT_NEAR(p.snapshot().position, held, 0.05);
  p.seek(5.0);
  ASSERT_TRUE(waitFor([&] { return std::abs(p.snapshot().position - 5.0) < 0.1; }));
  p.togglePlay();
  // The seek was accepted up to 5.1, so passing 5.2 shows that playback moved on.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > 5.2; }));
  struct stat st {};
  EXPECT_TRUE(::stat((tmp / "sound.raw").c_str(), &st) == 0 && st.st_size > 0);

  // A second launch on the same store hands its file over, brings the minimised window
  // back and says where the file went.
  app.window().showMinimized();
  ASSERT_TRUE(waitFor([&] { return app.window().isMinimized(); }));
  tp_test::Child again;
  ASSERT_TRUE(again.start({TP_PLAYER_BIN, second}, tmp / "second.log"));
  // The second process blocks until this one answers Open, so the wait has to let this process
  // handle its events.
  ASSERT_TRUE(waitFor([&] { return p.currentURL() == QString::fromStdString(second); }))
      << tp_test::read_file(tmp / "second.log");
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return waitpid(again.pid, &status, WNOHANG) == again.pid; }));
  again.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tp_test::read_file(tmp / "second.log");
  char said[256] = {0};
  // The printed line stays in the pipe after the process has ended, so it can be read once the
  // child is reaped.
  ASSERT_TRUE(again.out && fgets(said, sizeof said, again.out)) << "the second launch printed nothing";
  EXPECT_STREQ(said, "TARVEL PLAYER 2027 is already running: the file was opened in the running player\n");
  EXPECT_FALSE(app.window().isMinimized());
  EXPECT_TRUE(app.window().isVisible());
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying; }));

  // Closing the window quits and closes the player.
  QTimer::singleShot(50, &app.window(), [&] { app.window().close(); });
  // A fallback: if closing the window does not end the loop, exit code 3 fails the check instead
  // of hanging the test.
  QTimer::singleShot(10000, &qapp, [] { QCoreApplication::exit(3); });
  EXPECT_EQ(qapp.exec(), 0);
  // aboutToQuit has already run teardown() when exec() returns, while app and its player still
  // exist to be inspected.
  EXPECT_TRUE(app.tornDown());
  EXPECT_FALSE(p.isOpen());
  EXPECT_FALSE(p.snapshot().isOpen);
}
