// The session-bus services on a private dbus-daemon: a python3 fake screen saver sees the
// inhibitions, playerctl drives the player through MPRIS.
#include <QProcess>

#include "desktop_fixture.h"
#include "now_playing.h"

using namespace desktop_test;

namespace {

// The script takes the log path as its argument, numbers the inhibitions from 1 and logs one line
// per call, line buffered so that the test can read along while it runs. It prints ready after the
// name and the object are on the bus, and the test waits for that line.
const char *kFakeScreenSaver = R"(import sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
log = open(sys.argv[1], 'a', buffering=1)
class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/ScreenSaver')
        self.n = 0
    @dbus.service.method('org.freedesktop.ScreenSaver', in_signature='ss', out_signature='u')
    def Inhibit(self, app, reason):
        self.n += 1
        log.write('inhibit %d %s|%s\n' % (self.n, app, reason))
        return self.n
    @dbus.service.method('org.freedesktop.ScreenSaver', in_signature='u', out_signature='')
    def UnInhibit(self, cookie):
        log.write('uninhibit %d\n' % cookie)
bus = dbus.SessionBus()
name = dbus.service.BusName('org.freedesktop.ScreenSaver', bus)
saver = ScreenSaver(bus)
print('ready', flush=True)
GLib.MainLoop().run()
)";

// A private session bus for this process; set before the first use of the bus.
struct PrivateBus {
  tp_test::Child daemon;
  std::string address;
  // Starts the daemon and puts the address it prints into the environment. Reading that line also
  // serves as the wait until the daemon is up. False means that it did not start or gave no
  // address.
  bool start(const tp_test::TempDir &dir) {
    // With --nofork the daemon stays a direct child of the test, and --print-address=1 sends the
    // address to its standard output, which is read below.
    if (!daemon.start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                       "--address=unix:path=" + (dir / "bus")},
                      dir / "dbus.err"))
      return false;
    char line[512] = {0};
    if (!std::fgets(line, sizeof line, daemon.out)) return false;
    address = line;
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return !address.empty();
  }
};

// Runs a shell command while the main thread keeps serving the bus; its standard output.
std::string runServing(const std::string &cmd, int *exitCode = nullptr) {
  // The command talks back to this process over the bus. A blocking wait for its end would
  // deadlock, with playerctl waiting for an answer that the main thread could not give, so the
  // wait goes through waitFor.
  QProcess p;
  p.start("sh", {"-c", QString::fromStdString(cmd)});
  if (!p.waitForStarted(3000)) return "<did not start>";
  waitFor([&] { return p.state() == QProcess::NotRunning; });
  if (exitCode) *exitCode = p.exitCode();
  return p.readAllStandardOutput().trimmed().toStdString();
}

std::vector<std::string> logLines(const std::string &path) {
  std::vector<std::string> out;
  std::string all = tp_test::read_file(path), cur;
  // A line counts once its newline is there, so a half-written last line is left for a later read:
  // "inhibit 1 x", a newline and "uninh" give one line.
  for (char c : all) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

TEST(SessionBus, ScreenSaverInhibitFollowsPlayback) {
  tp_test::TempDir dir("tpdesk-bus");
  std::string clip = makeClip(dir, "clip.mkv", 4);
  ASSERT_FALSE(clip.empty());
  PrivateBus bus;
  ASSERT_TRUE(bus.start(dir)) << tp_test::read_file(dir / "dbus.err");
  std::string script = dir / "saver.py", log = dir / "saver.log";
  writeFile(script, kFakeScreenSaver);
  tp_test::Child saver;
  ASSERT_TRUE(saver.start({"/usr/bin/python3", script, log}, dir / "saver.err"));
  char line[32] = {0};
  // Blocks until the saver reports ready. Opening the clip sooner could send the inhibition before
  // anyone owns the name, and the fake would miss it.
  ASSERT_TRUE(std::fgets(line, sizeof line, saver.out)) << tp_test::read_file(dir / "saver.err");

  FakeShell shell;
  DesktopIntegration &d = DesktopIntegration::shared();
  d.attach(&shell, &shell);
  EXPECT_FALSE(d.holdsSleepAssertion()) << "closed player: nothing held";
  PlayerEngine &p = *shell.player();
  // Reads the log afresh at each call, so the waits below see what the other process has added.
  auto lines = [&] { return logLines(log); };
  auto dump = [&] {
    std::string all;
    for (auto &l : lines()) all += l + "\n";
    return all;
  };

  p.open(QString::fromStdString(clip));
  ASSERT_TRUE(waitFor([&] { return lines().size() == 1; })) << dump();
  // The fake's cookie comes first, then the application name and, after the bar, the reason.
  EXPECT_EQ(lines()[0], "inhibit 1 TARVEL PLAYER 2027|TARVEL PLAYER 2027 is playing video");
  EXPECT_TRUE(d.holdsSleepAssertion());
  // The whole small clip is read long before it ends; the screen stays awake while it plays.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().position > 0.8; }));
  // Still one line: playing on does not repeat the call.
  EXPECT_EQ(lines().size(), 1u);

  p.setPlaying(false);
  ASSERT_TRUE(waitFor([&] { return lines().size() == 2; })) << dump();
  EXPECT_EQ(lines()[1], "uninhibit 1");
  p.setPlaying(true);
  ASSERT_TRUE(waitFor([&] { return lines().size() == 3; })) << dump();
  // Searching backward from position 0 makes this a prefix test; the name and reason were checked
  // in full above.
  EXPECT_EQ(lines()[2].rfind("inhibit 2 ", 0), 0u);
  // The end of the medium releases it.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().lastPumpRC == 2; })) << dump();
  ASSERT_TRUE(waitFor([&] { return lines().size() == 4; })) << dump();
  EXPECT_EQ(lines()[3], "uninhibit 2");
  // Playing again after the end has to take a third inhibition, which close then releases.
  p.seekAndPlay(0.2);
  ASSERT_TRUE(waitFor([&] { return lines().size() == 5; })) << dump();
  p.close();
  ASSERT_TRUE(waitFor([&] { return lines().size() == 6; })) << dump();
  EXPECT_EQ(lines()[5], "uninhibit 3");
  EXPECT_FALSE(d.holdsSleepAssertion());
  // Repeated equal states make no further calls.
  p.close();
  // The predicate is never true, so this just lets 0.2 s pass, in which an unwanted call would
  // reach the log.
  waitFor([] { return false; }, 0.2);
  EXPECT_EQ(lines().size(), 6u);
}

TEST(SessionBus, PlayerctlReadsMetadataAndDrivesThePlayer) {
  tp_test::TempDir dir("tpdesk-bus");
  // Twenty seconds leave room for the seeks to 4 and 7 without touching the end.
  std::string clip = makeClip(dir, "movie.mkv", 20);
  ASSERT_FALSE(clip.empty());
  PrivateBus bus;
  ASSERT_TRUE(bus.start(dir)) << tp_test::read_file(dir / "dbus.err");
  FakeShell shell;
  DesktopIntegration::shared().attach(&shell, &shell);
  PlayerEngine &p = *shell.player();
  p.open(QString::fromStdString(clip));
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying; }));
  const std::string ctl = "playerctl -p tarvelplayer ";

  int rc = -1;
  std::string meta = runServing(ctl + "metadata --format '{{xesam:title}}|{{xesam:artist}}|{{mpris:length}}'", &rc);
  EXPECT_EQ(rc, 0);
  // Split at the last bar: title and artist are compared exactly, the length with a tolerance.
  EXPECT_EQ(meta.substr(0, meta.rfind('|')), "movie.mkv|TARVEL PLAYER 2027");
  // The length is in microseconds, so 20 s is 20e6 and the allowance is 0.2 s.
  EXPECT_NEAR(std::atof(meta.substr(meta.rfind('|') + 1).c_str()), 20e6, 0.2e6) << meta;
  EXPECT_EQ(runServing(ctl + "status"), "Playing");

  runServing(ctl + "pause");
  // The command's effect is read from the player itself, since playerctl's exit alone does not
  // show that the state changed.
  ASSERT_TRUE(waitFor([&] { return !p.snapshot().isPlaying; }));
  EXPECT_EQ(runServing(ctl + "status"), "Paused");
  runServing(ctl + "play");
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying; }));
  runServing(ctl + "play-pause");
  ASSERT_TRUE(waitFor([&] { return !p.snapshot().isPlaying; }));

  // Set-position, then relative seeks by the offset given, kept inside the medium.
  runServing(ctl + "position 4");
  // The player was paused just before, so the position stays where the seek put it and can be
  // compared.
  ASSERT_TRUE(waitFor([&] { return std::fabs(p.snapshot().position - 4) < 0.35; })) << p.snapshot().position;
  EXPECT_NEAR(std::atof(runServing(ctl + "position").c_str()), p.snapshot().position, 0.2);
  runServing(ctl + "position 3+");
  ASSERT_TRUE(waitFor([&] { return std::fabs(p.snapshot().position - 7) < 0.35; })) << p.snapshot().position;
  // From 7 s this would lead to -23 s; it has to stop at the start.
  runServing(ctl + "position 30-");
  ASSERT_TRUE(waitFor([&] { return p.snapshot().position < 0.35; })) << p.snapshot().position;

  p.close();
  // The service stays on the bus after the close, so playerctl still gets an answer, now from
  // empty info.
  EXPECT_EQ(runServing(ctl + "status"), "Stopped");
  // Commands with no player answer failure; the player stays closed.
  runServing(ctl + "play");
  EXPECT_FALSE(p.isOpen());
  // With nothing open, play reports failure while a skip still reports success.
  EXPECT_EQ(NowPlayingCentre::shared().handle(NowPlayingCentre::Command::play), NowPlayingCentre::statusCommandFailed);
  EXPECT_EQ(NowPlayingCentre::shared().handle(NowPlayingCentre::Command::skipForward), NowPlayingCentre::statusSuccess);
}

TEST(SessionBus, NoBusIsNoError) {
  tp_test::TempDir dir("tpdesk-bus");
  std::string clip = makeClip(dir);
  ASSERT_FALSE(clip.empty());
  // No daemon listens at this path, so the session bus cannot be reached. Playback has to start
  // all the same, just without a hold on the screen.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "absent")).c_str(), 1);
  FakeShell shell;
  DesktopIntegration &d = DesktopIntegration::shared();
  d.attach(&shell, &shell);
  shell.player()->open(QString::fromStdString(clip));
  ASSERT_TRUE(waitFor([&] { return shell.player()->snapshot().isPlaying; }));
  EXPECT_FALSE(d.holdsSleepAssertion());
  shell.player()->close();
}
