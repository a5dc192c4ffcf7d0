// The commands against the real player, store and desktop, with a generated clip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <thread>

#include "desktop_integration.h"
#include "linux_platform.h"
#include "player_command_handlers.h"
#include "player_commands.h"
#include "player_menu_items.h"
#include "player_menu_state.h"
#include "shell_command_host.h"
#include "credential_store.h"
#include "media_source.h"
#include "shell_state.h"
#include "source_manager.h"
#include "subtitle_operations.h"
#include "template_shell.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"

using namespace tpmenus;

namespace {

// QApplication keeps a reference to argc and the argv pointer, so both are static and outlive this
// call. The application is built on the first call, shared by each later caller and not deleted.
QApplication &app() {
  static int argc = 1;
  static char arg0[] = "commands_player_test";
  static char *argv[] = {arg0, nullptr};
  static QApplication *a = new QApplication(argc, argv);
  return *a;
}

// Seconds become whole milliseconds, so 0.5 would wait up to 500 ms and the default up to 30000.
bool waitFor(const std::function<bool()> &pred, double seconds = 30) { return tptest::waitUntil(pred, int(seconds * 1000)); }

// Binary mode writes the bytes as given. A path that cannot be opened leaves no file and reports
// nothing, so a test notices only at a later step.
void writeFile(const std::string &path, const std::string &text) {
  if (FILE *f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// The exit code starts at -1, so a command whose code is not filled in does not read as success.
// The output is dropped.
int sh(const std::string &cmd) {
  int rc = -1;
  tp_test::run_command(cmd + " 2>&1", &rc);
  return rc;
}

// A picture and two sound streams.
int makeTwoAudioClip(const std::string &path, int seconds) {
  // The generated sources have no end of their own, so -t sets the length. The -map order puts the
  // picture first and the 440 Hz and 880 Hz tones after it. The path sits in single quotes and
  // must not contain one.
  return sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=880:sample_rate=48000 "
            "-map 0 -map 1 -map 2 -t " + std::to_string(seconds) +
            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac -ac 2 '" + path + "'");
}

// Holds the shell by reference and asks it for the player at each call, so it must not be used
// once the shell is gone. Opening files does nothing here and there is no last folder.
struct DesktopAdapter : DesktopShell {
  explicit DesktopAdapter(tpshell::ShellState &s) : shell(s) {}
  tpshell::ShellState &shell;
  PlayerEngine *player() override { return &shell.player(); }
  void openLocal(const QList<QUrl> &) override {}
  std::optional<QString> lastLocalFolder() override { return std::nullopt; }
};

// One run of the program on a given folder. The folder is borrowed and must outlive this object;
// two of these built in turn on the same folder share its store.
struct Running {
  tp_test::TempDir &dir;
  std::unique_ptr<tpshell::ShellState> shell;
  std::unique_ptr<DesktopAdapter> desktopShell;
  std::unique_ptr<ShellCommandHost> host;
  QObject lifetime;

  explicit Running(tp_test::TempDir &d) : dir(d) {
    app();
    // Set before the shell is built, so that the shell comes up on the store in the test's folder.
    setenv("TP2027_STORE_DIR", (dir / "store").c_str(), 1);
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    // The order follows the references: the adapter needs the shell, the host needs the shell and
    // the attached desktop, and the commands need the host before the handlers start.
    desktopShell = std::make_unique<DesktopAdapter>(*shell);
    DesktopIntegration::shared().attach(desktopShell.get(), &lifetime);
    host = std::make_unique<ShellCommandHost>(*shell, DesktopIntegration::shared());
    installPlayerCommands(host.get());
    startHandlers(shell->templateShell());
  }
  ~Running() {
    // Teardown runs backwards. The commands let go of the host first, the player closes while its
    // shell still exists, the desktop drops the adapter, and the host goes before the shell it
    // refers to.
    installPlayerCommands(nullptr);
    shell->player().close();
    DesktopIntegration::shared().attach(nullptr, nullptr);
    host.reset();
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
  }
  // Sends a command by name through the template shell's handlers, as the menu does, but with no
  // menu node and no section.
  MenuHandlerResult run(const std::string &name, const std::string &parameter) {
    return invokeMenuHandler(shell->templateShell(), name, parameter, nullptr, std::nullopt, false);
  }
};

// The steps build on one another over a single open film: the stream count further down, for
// example, includes the subtitle loaded earlier.
TEST(MenusCommandsPlayer, TracksDelaySubtitleScreenshotRestart) {
  tp_test::TempDir dir("cmds-player");
  std::string clip = dir / "two.mkv";
  ASSERT_EQ(makeTwoAudioClip(clip, 3), 0) << "ffmpeg could not make the clip";
  std::string srt = dir / "two.srt";
  writeFile(srt, "1\n00:00:00,000 --> 00:00:02,500\nHello\n");

  Running r(dir);
  PlayerEngine &p = r.shell->player();
  p.open(QString::fromStdString(clip));
  // The open's selection reaches the player after its first picture may have: "next" counts
  // from it.
  ASSERT_TRUE(waitFor([&] {
    return p.audioStreams().size() == 2 && p.lastPresentedFrame() != nullptr && p.selection().audio >= 0;
  }));
  auto audio = p.audioStreams();

  // From the first sound stream, "next" must land on the second. The message carries that stream's
  // own index, not its place in the list.
  auto next = r.run("SelectSoundTrackCommand", "next");
  EXPECT_EQ(next.code, 0);
  EXPECT_EQ(next.message, "Audio track #" + std::to_string(audio[1].index));
  // The command can answer before the player has switched, so the selection is polled.
  EXPECT_TRUE(waitFor([&] { return p.selection().audio == audio[1].index; }));

  // The command takes milliseconds while the player holds seconds: 250 ms must arrive as 0.25,
  // compared with a small tolerance because it is a floating-point value.
  EXPECT_EQ(r.run("SubtitleDelayCommand", "set:250ms").message, "Subtitle delay +250 ms");
  EXPECT_TRUE(waitFor([&] { return std::abs(p.subtitleDelay() - 0.25) < 1e-6; })) << p.subtitleDelay();

  auto load = r.run("LoadSubtitleCommand", srt);
  EXPECT_EQ(load.code, 0) << load.message;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"
  // without searching the rest.
  EXPECT_EQ(load.message.rfind("Loaded external subtitle (#", 0), 0u) << load.message;
  EXPECT_TRUE(waitFor([&] { return !p.externalSubtitles().empty(); }));

  setenv("TP2027_SCREENSHOT_DIR", (dir / "shots").c_str(), 1);
  auto shot = r.run("ScreenshotCommand", "");
  ASSERT_EQ(shot.code, 0) << shot.message;
  ASSERT_EQ(shot.message.rfind("Saved ", 0), 0u);
  // "Saved " is six characters, so substr(6) leaves the file name: "Saved a.png" gives "a.png".
  // The check below compares the eight-byte signature that opens a PNG file.
  std::string png = tp_test::read_file(dir / ("shots/" + shot.message.substr(6)));
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A write that fails answers the desktop's reason.
  setenv("TP2027_SCREENSHOT_DIR", "/proc/no-such-place", 1);
  // The kernel does not let folders be made under /proc, so this fails whatever rights the test
  // runs with.
  auto failed = r.run("ScreenshotCommand", "");
  EXPECT_EQ(failed.code, -3);
  EXPECT_EQ(failed.message.rfind("Screenshot failed: ", 0), 0u) << failed.message;
  unsetenv("TP2027_SCREENSHOT_DIR");

  // The sheets read the real engine.
  auto media = mediaInfoSections(r.host->mediaInfo());
  // An assert, because the lines below index into the list and must not run on a shorter one.
  ASSERT_GE(media.size(), 2u);
  // FFmpeg has one demuxer for both containers and gives it this joined name.
  EXPECT_EQ(media[0].rows[1].value, "matroska,webm");
  EXPECT_EQ(media[1].title, "Streams (4)");  // video, two audio, the loaded file
  auto hardware = hardwareInfoSections(r.host->hardwareInfo());
  ASSERT_EQ(hardware.size(), 2u);
  EXPECT_EQ(hardware[1].rows[0].value, "Software (FFmpeg)");

  // The download sheet's search is prepared from the open file.
  EXPECT_EQ(r.run("DowloadSubtitleCommand", "").message, "Online Subtitles");
  auto &subs = r.host->subtitleOperations();
  // The query is the title up to its last dot, so "two.mkv" gives "two". With no dot, rfind
  // returns npos and substr keeps the whole title.
  EXPECT_EQ(subs.query, p.title().toStdString().substr(0, p.title().toStdString().rfind('.')));
  // The file size is read only after the operations are idle, so the check does not race their
  // work.
  subs.waitForIdle();
  EXPECT_GT(subs.hashes.fileSize, 0);

  // Playback must first pass 0.6 s. Otherwise a film still near its start would meet the "below
  // 0.4" check without having been restarted.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().position > 0.6; }));
  EXPECT_EQ(r.run("MiscCommand", "(Misc.RestartPlayback").message, "Restarted playback at 0:00");
  EXPECT_TRUE(waitFor([&] { return p.snapshot().position < 0.4; })) << p.snapshot().position;
}

// Three runs follow one another on one folder. Each scope tears its shell down before the next
// opens the store, so what a later run sees must have come from disk.
TEST(MenusCommandsPlayer, TogglesSurviveARestartOnOneStore) {
  tp_test::TempDir dir("cmds-store");
  {
    Running r(dir);
    EXPECT_EQ(r.run("ToggleCommand", "RememberLastPlaybackAudioTrack").message, "RememberLastPlaybackAudioTrack = on");
    EXPECT_EQ(r.run("Toggle2Command", "Toggle2.PlaybackInfomationsJSON").message, "Playback info overlay on");
  }
  {
    Running r(dir);
    EXPECT_TRUE(r.shell->menu().rememberAudioTrack);
    EXPECT_TRUE(r.shell->menu().playbackInfoOverlayEnabled);
    // Clearing takes the in-memory switches and recents along.
    r.shell->store().setString("desktop", "recent_files", "[\"/a.mkv\"]");
    // The list was written straight to the store, behind the shell's back, so the shell has to
    // read it again before its own copy shows the entry.
    r.shell->reloadRecents();
    ASSERT_EQ(r.shell->recentFiles().size(), 1u);
    auto cleared = r.run("MiscCommand", "(Misc.ClearLocalSettings");
    EXPECT_EQ(cleared.code, 0);
    EXPECT_FALSE(r.shell->menu().rememberAudioTrack);
    EXPECT_TRUE(r.shell->recentFiles().empty());
    // A second clear that counts 0 shows that the first one left nothing to remove.
    EXPECT_EQ(r.run("MiscCommand", "(Misc.ClearLocalSettings").message, "Cleared 0 local setting(s)");

    // A source saved before the clear does not come back with the next save, nor its password.
    tpshell::MediaSource old("old-id", "Old NAS", "SMB", "smb://127.0.0.1/old", "", "u", "secret", std::nullopt);
    r.shell->addSource(old, true, true);
    // Proves the password was stored under the source's id and kind. Without this, the check after
    // the clear could pass on a secret that was never saved.
    ASSERT_EQ(r.shell->sourceManager().credentials().read("old-id", tpshell::SecretKind::password).value, "secret");
    r.run("MiscCommand", "(Misc.ClearLocalSettings");
    EXPECT_TRUE(r.shell->sources().empty());
    EXPECT_FALSE(r.shell->selectedSource());
    EXPECT_NE(r.shell->sourceManager().credentials().read("old-id", tpshell::SecretKind::password).status,
              tpshell::SecretRead::Status::found);
    // Saving another source is what would write a leftover "old-id" back. The next run must
    // therefore find exactly one source, "new-id".
    tpshell::MediaSource fresh("new-id", "New NAS", "SMB", "smb://127.0.0.1/new", "", "u", "pw", std::nullopt);
    r.shell->addSource(fresh, true, true);
  }
  Running r(dir);
  EXPECT_FALSE(r.shell->menu().rememberAudioTrack);
  ASSERT_EQ(r.shell->sources().size(), 1u);
  EXPECT_EQ(r.shell->sources()[0].id, "new-id");
}

TEST(MenusCommandsPlayer, WindowModeFollowsFullScreenEnteredElsewhere) {
  tp_test::TempDir dir("cmds-window");
  Running r(dir);
  auto &desk = DesktopIntegration::shared();
  // The window is not handed to the desktop object; it has to be found, and its changes noticed,
  // because it belongs to the application.
  QWidget window;
  window.resize(320, 240);
  window.show();
  // As a double click would: straight on the window, not through the command.
  window.showFullScreen();
  // Window state can change some time after the request, so it is polled for up to 3 seconds.
  ASSERT_TRUE(waitFor([&] { return desk.isFullScreen(); }, 3));
  EXPECT_EQ(r.shell->menu().windowMode, "fullscreen");
  // The toggle must start from the real state. Had the mode still been "windowed", this call would
  // have answered "Window: fullscreen".
  EXPECT_EQ(r.run("ToggleFullScreenModeCommand", "").message, "Window: windowed");
  ASSERT_TRUE(waitFor([&] { return !desk.isFullScreen(); }, 3));
  EXPECT_EQ(r.shell->menu().windowMode, "windowed");
  EXPECT_EQ(r.run("ToggleFullScreenModeCommand", "").message, "Window: fullscreen");
  window.showNormal();  // Escape
  ASSERT_TRUE(waitFor([&] { return !desk.isFullScreen(); }, 3));
  EXPECT_EQ(r.shell->menu().windowMode, "windowed");
}

TEST(MenusCommandsPlayer, RestartStartsOneChildWithoutTheHooks) {
  tp_test::TempDir dir("cmds-restart");
  Running r(dir);
  auto &desk = DesktopIntegration::shared();
  // The desktop object is shared by the tests in this process, and the replacements capture locals
  // by reference, so the originals are kept here and put back at the end.
  auto startProcess = desk.startProcess;
  auto quit = desk.quitApplication;
  int starts = 0, quits = 0;
  // Optional, so that a variable that is not set differs from one set to an empty text.
  std::optional<std::string> hookSeen, storeSeen;
  desk.startProcess = [&](const QString &, const QStringList &, QString *) {
    ++starts;
    // The environment is read at the moment of the start, which is what a child would inherit.
    // Either hook still being set fills hookSeen.
    if (const char *v = getenv("TP2027_MENU_INVOKE")) hookSeen = v;
    if (const char *v = getenv("TP2027_SOURCE_HOST")) hookSeen = v;
    if (const char *v = getenv("TP2027_STORE_DIR")) storeSeen = v;
    return true;
  };
  desk.quitApplication = [&] { ++quits; };
  // The value names the restart command itself, so a child that inherited it would be told to
  // restart again.
  setenv("TP2027_MENU_INVOKE", "MiscCommand|(Misc.Restart", 1);
  setenv("TP2027_SOURCE_HOST", "127.0.0.1", 1);
  EXPECT_EQ(r.run("MiscCommand", "(Misc.Restart").message, "Restarting");
  // The result is not checked here: if quitting never comes, the count below fails and says so.
  waitFor([&] { return quits > 0; }, 2);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(hookSeen, std::nullopt);
  // Unlike the hooks, the store folder must reach the child, so that it opens the same settings.
  EXPECT_EQ(storeSeen, dir / "store");
  desk.startProcess = startProcess;
  desk.quitApplication = quit;
  unsetenv("TP2027_MENU_INVOKE");
  unsetenv("TP2027_SOURCE_HOST");
}

// Every leaf of the shipped player menu, as the menu hands it over, with a film open and an
// external subtitle loaded: each answers, none with "not implemented", and each picker leaf
// asks for its panel.
TEST(MenusCommandsPlayer, EveryShippedMenuLeafRuns) {
  tp_test::TempDir dir("cmds-menu");
  std::string clip = dir / "film.mkv";
  ASSERT_EQ(makeTwoAudioClip(clip, 8), 0) << "ffmpeg could not make the clip";
  std::string srt = dir / "film.srt";
  writeFile(srt, "1\n00:00:00,000 --> 00:00:05,000\nHello\n");
  std::string text = tp_test::read_file(std::string(TP_RESOURCE_DIR) + "/playermenu.json");
  ASSERT_FALSE(text.empty());

  Running r(dir);
  auto &desk = DesktopIntegration::shared();
  auto runPanel = desk.runPanel;
  std::vector<QString> panels;
  // Records the title and returns no choice, so no real panel opens and waits for a user.
  desk.runPanel = [&](const DesktopIntegration::PanelRequest &req) -> std::optional<QString> {
    panels.push_back(req.title);
    return std::nullopt;
  };
  setenv("TP2027_SCREENSHOT_DIR", (dir / "shots").c_str(), 1);
  ASSERT_TRUE(r.shell->menu().registerAndBuild(text, r.shell->templates()));
  PlayerEngine &p = r.shell->player();
  p.open(QString::fromStdString(clip));
  ASSERT_TRUE(waitFor([&] { return p.audioStreams().size() == 2 && p.lastPresentedFrame() != nullptr; }));
  ASSERT_EQ(r.run("LoadSubtitleCommand", srt).code, 0);
  ASSERT_TRUE(waitFor([&] { return !r.host->subtitleRefs().empty(); }));

  MenuPlayerView view;
  // The menu builder gets the live tracks and subtitles, so the entries that depend on them are
  // built too.
  for (const auto &s : r.host->audioStreams()) view.audioStreams.push_back({s.index, s.label()});
  for (const auto &s : r.host->subtitleRefs()) view.subtitleRefs.push_back({s.index, s.label});
  std::vector<std::pair<std::string, MenuInvocation>> leaves;
  // A std::function rather than auto, since the lambda calls itself by name. An entry's own
  // invocation and its children are both collected, and the titles joined on the way down name the
  // leaf in a failure.
  std::function<void(const std::vector<MenuEntry> &, const std::string &)> collect =
      [&](const std::vector<MenuEntry> &entries, const std::string &where) {
        for (const auto &e : entries) {
          if (e.invocation) leaves.push_back({where + " > " + e.title, *e.invocation});
          collect(e.children, where + " > " + e.title);
        }
      };
  collect(buildPlayerMenuItems(r.shell->menu(), view), "");
  // Guards the loop below, which would pass without checking anything if the menu came out empty.
  ASSERT_GT(leaves.size(), 40u);

  size_t pickers = 0;
  for (const auto &[where, inv] : leaves) {
    SCOPED_TRACE(where + " (" + inv.name + " " + inv.parameter + ")");
    std::optional<std::string> section;
    if (!inv.section.empty()) section = inv.section;
    // The node pointer points into the collected list, which must not grow while this loop runs.
    // An empty section is passed as none.
    auto res = invokeMenuHandler(r.shell->templateShell(), inv.name, inv.parameter, inv.node ? &*inv.node : nullptr,
                                 section, false);
    EXPECT_EQ(res.message.rfind("not implemented", 0), std::string::npos) << res.message;
    EXPECT_EQ(res.code, 0) << res.message;
    if (res.message == "Open File" || res.message == "Open Folder" || res.message == "Subtitle picker") {
      ++pickers;
      // The panel may be asked for after the command has answered. Comparing totals ties one panel
      // to each picker: after the second picker there must be exactly two.
      EXPECT_TRUE(waitFor([&] { return panels.size() == pickers; }, 5)) << "no panel for " << res.message;
    }
    // A decoder change reopens the film; the leaves after it need it open and showing.
    EXPECT_TRUE(waitFor([&] { return p.isOpen() && p.currentURL() && p.lastPresentedFrame() != nullptr; }))
        << "the film closed";
  }
  EXPECT_EQ(pickers, 4u);  // Open File, Open Folder and both subtitle loaders
  desk.runPanel = runPanel;
  unsetenv("TP2027_SCREENSHOT_DIR");
}

}  // namespace
