/*
 * Runs the whole player window on a real ShellState and engine and checks its menus, sheets and
 * transport bar by what they show. A typical test opens a clip made by ffmpeg, waits for playback,
 * triggers a menu action or a named command, then reads the shell's menu state and the widgets
 * found by object name. Playback and network results arrive later and are polled with waitFor,
 * while menu and sheet changes are mostly checked at once. The environment, the installed commands
 * and DesktopIntegration are shared by the whole process, so Window sets them up and puts them
 * back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QMenu>
#include <QTest>
#include <QShortcut>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "desktop_integration.h"
#include "menu_bar.h"
#include "player_command_handlers.h"
#include "player_engine.h"
#include "player_menu_state.h"
#include "player_menu_view.h"
#include "player_view.h"
#include "root_window.h"
#include "shell_command_host.h"
#include "sheet_host.h"
#include "subtitle_download_sheet.h"
#include "subtitle_operations.h"
#include "subtitle_search_engine.h"
#include "shell_state.h"
#include "template_shell.h"
#include "theme.h"
#include "tp_qt_wait.h"
#include "subvault_hub.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"
#include "video_view.h"
#include "views_test_app.h"

using namespace tpviews;

namespace {

QApplication &app() { return viewsTestApp("tp_menubar_tests"); }

// Wires shell, window and commands together for one test. The order in the constructor matters:
// the window needs the shell and its player, and the commands need the shell.
struct Window {
  tp_test::TempDir tmp{"tpmenubar"};
  std::unique_ptr<tpshell::ShellState> shell;
  // The shell is made before the window that holds the video view, so this is null at first and
  // set as soon as the window exists. Both raw pointers are borrowed, from the window and from the
  // shell.
  VideoView *surface = nullptr;
  PlayerEngine *player = nullptr;
  std::unique_ptr<RootWindow> window;
  std::unique_ptr<tpmenus::ShellCommandHost> commands;

  Window() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    // The lambda holds this and reads surface when it is called, so a Window must stay at the
    // address where it was built.
    shell = std::make_unique<tpshell::ShellState>([this] { return makeViewPlatform(surface); });
    player = &shell->player();
    window = std::make_unique<RootWindow>(shell.get(), player);
    surface = window->playerView()->video();
    commands = std::make_unique<tpmenus::ShellCommandHost>(*shell, DesktopIntegration::shared());
    // The commands are installed for the whole process by raw pointer, which is why the destructor
    // installs null before deleting them.
    tpmenus::installPlayerCommands(commands.get());
    // The download sheet and the commands share one operations object, so a test can read there
    // what a click in the sheet did.
    window->sheetHost()->setSubtitleOperations(&commands->subtitleOperations());
    window->resize(1180, 760);
    window->show();
    // Focus and shortcuts work only in an active window, and a test run may have no window manager
    // to activate it.
    QApplication::setActiveWindow(window.get());
  }
  // Takes things down in the reverse of their dependence. The player closes while the window and
  // its video view still exist, the commands are uninstalled before they are deleted, and the
  // window goes before the shell it points to. Floating is switched off because DesktopIntegration
  // outlives this test.
  ~Window() {
    DesktopIntegration::shared().setFloating(false);
    player->close();
    tpmenus::installPlayerCommands(nullptr);
    commands.reset();
    window.reset();
    unsetenv("TP2027_STORE_DIR");
    unsetenv("XDG_CACHE_HOME");
  }
  MenuBar *bar() const { return window->menuBarView(); }
  // A title that is not found fails the test even where false is the expected answer, so a renamed
  // item cannot pass for a disabled one.
  bool enabled(const char *title) const {
    QAction *a = bar()->action(QString::fromUtf8(title));
    EXPECT_TRUE(a) << title;
    return a && a->isEnabled();
  }
  bool waitFor(const std::function<bool()> &pred, int ms = 20000) { return tptest::waitUntil(pred, ms); }
  // Makes a six-second clip with one video and one audio stream, 25 frames a second and a 440 Hz
  // tone. The path goes to the shell in single quotes, so the name must not contain one. After a
  // failure the path is still returned and the test goes on to its playback wait.
  std::string clip(const std::string &name) {
    std::string path = tmp / name;
    int rc = 0;
    tp_test::run_command(std::string(TP_FFMPEG) +
                             " -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=6 -f lavfi -i "
                             "sine=frequency=440:duration=6 -c:v mpeg4 -q:v 5 -c:a aac -shortest '" + path + "'",
                         &rc);
    EXPECT_EQ(rc, 0) << "ffmpeg could not make " << path;
    return path;
  }
  // ASSERT in a helper leaves just the helper: a failed save marks the test as failed but does not
  // stop it.
  void save(QWidget *w, const char *name) {
    QDir().mkpath(TP_ARTIFACTS);
    ASSERT_TRUE(w->grab().save(QString(TP_ARTIFACTS) + "/" + name, "PNG"));
  }
};

// Items are found by the title they show at that moment, so both lists hold only while the sound
// is on and the window is not on top. Once muted, for example, "Mute" is no longer found.
const char *mediaItems[] = {"Close Video", "Play / Pause", "Back 10 s", "Skip Forward 10 s", "Faster",
                            "Next Subtitle Track", "Save Frame…", "Volume Up", "Mute", "Search Online Subtitles…",
                            "Disable Subtitle"};
const char *alwaysItems[] = {"Open File…", "Open Folder…", "Open Recent", "Aspect & Stretch", "Always on Top",
                             "Media Info…", "Toggle Full Screen", "Quit"};

}  // namespace

// Media items follow the open clip; the Mute, Always on Top and recent titles follow their
// signals without the menu being opened.
TEST(MenuBar, EnabledStatesTitlesAndRecents) {
  Window w;
  for (auto t : mediaItems) EXPECT_FALSE(w.enabled(t)) << t;
  for (auto t : alwaysItems) EXPECT_TRUE(w.enabled(t)) << t;
  EXPECT_FALSE(w.enabled("Exit Full Screen"));

  // Separators become "|", so a single string compares order and grouping together.
  auto recentTitles = [&] {
    QStringList out;
    for (QAction *a : w.bar()->recentMenu()->actions()) out << (a->isSeparator() ? "|" : a->text());
    return out.join(",");
  };
  EXPECT_EQ(recentTitles(), "Clear Menu");
  // With no recent files the item stays in the menu but is disabled.
  EXPECT_FALSE(w.enabled("Clear Menu"));

  std::string path = w.clip("clip.mp4");
  w.shell->openLocal(path);
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  for (auto t : mediaItems) EXPECT_TRUE(w.enabled(t)) << t;
  EXPECT_EQ(recentTitles(), "clip.mp4,|,Clear Menu");
  EXPECT_TRUE(w.enabled("Clear Menu"));

  w.bar()->action("Mute")->trigger();
  EXPECT_TRUE(w.player->isMuted());
  // Finding the action under its new title is the check itself; the old title no longer leads to
  // it.
  ASSERT_TRUE(w.bar()->action("Unmute"));
  w.bar()->action("Unmute")->trigger();
  EXPECT_TRUE(w.bar()->action("Mute"));

  DesktopIntegration::shared().setFloating(true);
  EXPECT_TRUE(w.bar()->action("Exit Always on Top"));
  DesktopIntegration::shared().setFloating(false);
  EXPECT_TRUE(w.bar()->action("Always on Top"));

  w.bar()->action("Close Video")->trigger();
  // The engine closes in its own time, and the items are checked only once the URL is gone.
  ASSERT_TRUE(w.waitFor([&] { return !w.player->currentURL(); }));
  for (auto t : mediaItems) EXPECT_FALSE(w.enabled(t)) << t;

  w.bar()->action("Clear Menu")->trigger();
  EXPECT_EQ(recentTitles(), "Clear Menu");
}

// "16:9" runs the stretch command, whose message shows as the notice.
TEST(MenuBar, StretchRunsTheNamedCommandWithItsNotice) {
  Window w;
  QMenu *video = w.bar()->menuTitled("Video");
  ASSERT_TRUE(video);
  w.bar()->action("16:9")->trigger();
  // The command leaves its result in three places: the presentation, the notice on show and the
  // last message.
  EXPECT_EQ(w.shell->menu().presentation.stretch, tpshell::VideoPresentation::Stretch::aspect16x9);
  EXPECT_TRUE(w.shell->menu().notice.has_value());
  EXPECT_EQ(w.shell->menu().lastMessage, "Stretch: 16:9");
  w.save(w.window.get(), "stretch-notice.png");
}

// Bare keys act on the player except while a text field has the focus.
TEST(MenuBar, BareKeysLeaveTextFieldsAlone) {
  Window w;
  // The field sits in the same window as the player, so the player's bare-key shortcuts compete
  // with it for the keys.
  auto *field = new QLineEdit(w.window->centralWidget());
  field->setGeometry(10, 10, 200, 24);
  field->show();
  w.shell->openLocal(w.clip("keys.mp4"));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));

  field->setFocus();
  ASSERT_TRUE(w.waitFor([&] { return field->hasFocus(); }, 2000));
  // The text ends as "abm " because Space makes "ab ", Left steps back over that space, and M is
  // then typed in front of it.
  QTest::keyClicks(field, "ab");
  QTest::keyClick(field, Qt::Key_Space);
  QTest::keyClick(field, Qt::Key_Left);
  QTest::keyClick(field, Qt::Key_M);
  EXPECT_EQ(field->text(), "abm ");
  EXPECT_FALSE(w.player->isMuted());
  // A pause may show up only in a later snapshot, so give a leaked Space time to take effect
  // before looking.
  QTest::qWait(50);
  EXPECT_TRUE(w.player->snapshot().isPlaying);

  // With the focus elsewhere the same key mutes.
  w.window->playerView()->setFocus();
  QTest::keyClick(w.window->playerView(), Qt::Key_M);
  EXPECT_TRUE(w.player->isMuted());
}

// Without a tree the menu says so; with the shipped tree it shows one submenu per section,
// rebuilt on the next opening. The shot is the open menu.
TEST(MenuBar, PlayerMenuOpensFromTheBar) {
  Window w;
  QMenu *pm = w.bar()->menuTitled("Player Menu");
  ASSERT_TRUE(pm);
  auto titles = [&] {
    QStringList out;
    for (QAction *a : pm->actions()) out << a->text();
    return out;
  };
  // The menu is filled when it is about to show, so emitting the signal rebuilds it without
  // opening a popup.
  w.shell->menu().sections.clear();
  emit pm->aboutToShow();
  EXPECT_EQ(titles().join(","), "Player menu not loaded");
  EXPECT_FALSE(pm->actions().at(0)->isEnabled());

  QFile f(TP_SHARE_DIR "/playermenu.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  ASSERT_TRUE(w.shell->menu().registerAndBuild(f.readAll().toStdString(), w.shell->templates()));
  ASSERT_FALSE(w.shell->menu().sections.empty());
  // popup() returns at once, where exec() would block the test in a loop of its own. It emits
  // aboutToShow itself, and the exact comparison below proves that the "not loaded" entry was
  // removed.
  pm->popup(w.window->mapToGlobal(QPoint(320, 20)));
  ASSERT_TRUE(w.waitFor([&] { return pm->isVisible(); }, 3000));
  QStringList want;
  for (const auto &s : w.shell->menu().sections) want << QString::fromStdString(s.title);
  EXPECT_EQ(titles(), want);
  for (QAction *a : pm->actions()) EXPECT_TRUE(a->menu()) << a->text().toStdString();
  w.save(pm, "player-menu.png");
  pm->hide();

  // The video's context menu shows the same content.
  w.window->setSection(tpshell::Section::player);
  // Emitting the signal stands in for a right click; the point is in the video view's coordinates.
  emit w.window->playerView()->video()->customContextMenuRequested(QPoint(20, 20));
  QMenu *ctx = w.window->playerContextMenu();
  ASSERT_TRUE(w.waitFor([&] { return ctx->isVisible(); }, 3000));
  QStringList ctxTitles;
  for (QAction *a : ctx->actions()) ctxTitles << a->text();
  EXPECT_EQ(ctxTitles, want);
  ctx->hide();
}

// Each information sheet opens from its command over the dimmed window with the builders'
// rows; Escape and Done both clear the active sheet.
TEST(Sheets, InformationSheetsOpenAndClose) {
  Window w;
  w.window->setSection(tpshell::Section::player);
  w.shell->openLocal(w.clip("info.mp4"));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  SheetHost *host = w.window->sheetHost();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->isVisible());

  // The labels are collected again on each call, because the panel's content changes with the
  // sheet.
  auto labels = [&] {
    QStringList out;
    for (auto *l : host->panel()->findChildren<QLabel *>()) out << l->text();
    return out;
  };
  w.bar()->action("Media Info…")->trigger();
  // No wait is needed: the sheet is set and shown before trigger() returns.
  ASSERT_EQ(w.shell->menu().activeSheet, tpmenus::PlayerSheet::mediaInfo);
  EXPECT_TRUE(host->isVisible());
  EXPECT_EQ(host->titleLabel()->text(), "Media Info");
  EXPECT_GE(host->panel()->width(), SheetHost::minWidth);
  EXPECT_GE(host->panel()->height(), SheetHost::minHeight);
  EXPECT_TRUE(labels().contains("STREAMS (2)")) << labels().join("|").toStdString();
  EXPECT_TRUE(labels().contains("info.mp4"));
  QTest::qWait(100);
  w.save(w.window.get(), "sheet-media-info.png");
  // Escape is sent to the Done button, so it has to work from a control inside the sheet, not just
  // from the host.
  QTest::keyClick(host->doneButton(), Qt::Key_Escape);
  EXPECT_FALSE(w.shell->menu().activeSheet);
  EXPECT_FALSE(host->isVisible());

  w.bar()->action("Hardware & Codec Info…")->trigger();
  EXPECT_EQ(host->titleLabel()->text(), "Hardware & Codec Info");
  // The break counts a codec once however many rows name it, so twelve names have to give exactly
  // 12.
  int codecRows = 0;
  for (const char *c : {"h264", "hevc", "vp9", "av1", "mpeg2video", "aac", "ac3", "eac3", "dts", "truehd", "flac", "opus"})
    for (auto *row : host->panel()->findChildren<QWidget *>())
      if (row->objectName().startsWith("row:") && row->objectName().contains(c)) {
        codecRows++;
        break;
      }
  EXPECT_EQ(codecRows, 12);
  QTest::qWait(100);
  w.save(w.window.get(), "sheet-hardware.png");
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);
  EXPECT_FALSE(w.shell->menu().activeSheet);
  EXPECT_FALSE(host->isVisible());
  // Reopening by command shows it again.
  w.bar()->action("Hardware & Codec Info…")->trigger();
  EXPECT_TRUE(host->isVisible());
}

// Presets reach the engine and the value follows; with no subtitle both cards mark "Off".
TEST(Sheets, DelayAndSubtitleTracks) {
  // The sign is written for zero too, and the same delay appears in both units: -0.1 s gives -100
  // ms and -0.10 s.
  EXPECT_EQ(SheetHost::delayText(-0.1), "-100 ms  (-0.10 s)");
  EXPECT_EQ(SheetHost::delayText(0), "+0 ms  (+0.00 s)");
  Window w;
  w.window->setSection(tpshell::Section::player);
  w.shell->openLocal(w.clip("delay.mp4"));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  SheetHost *host = w.window->sheetHost();

  w.bar()->action("Subtitle & Audio Delay…")->trigger();
  ASSERT_EQ(w.shell->menu().activeSheet, tpmenus::PlayerSheet::subtitleDelay);
  EXPECT_EQ(host->titleLabel()->text(), "Subtitle & Audio Delay");
  // The object names carry the step in seconds: "delay." buttons move the subtitles and "audio."
  // buttons the sound.
  auto *plus = host->panel()->findChild<QPushButton *>("delay.+0.5");
  auto *audioMinus = host->panel()->findChild<QPushButton *>("audio.-0.1");
  ASSERT_TRUE(plus && audioMinus);
  // The button is labelled with the typographic minus U+2212, while the value labels use a plain
  // hyphen, so the two strings cannot be compared with each other.
  EXPECT_EQ(audioMinus->text(), QString::fromUtf8("\u2212100 ms"));
  QTest::mouseClick(plus, Qt::LeftButton);
  ASSERT_TRUE(w.waitFor([&] { return std::abs(w.player->subtitleDelay() - 0.5) < 1e-9; }, 3000));
  // Looked up again instead of through audioMinus, so this step does not rely on the button
  // surviving the first change.
  QTest::mouseClick(host->panel()->findChild<QPushButton *>("audio.-0.1"), Qt::LeftButton);
  ASSERT_TRUE(w.waitFor([&] { return std::abs(w.player->audioDelay() + 0.1) < 1e-9; }, 3000));
  // The engine's value can be right before the label shows it. The label is searched for on each
  // poll and may be null in between.
  ASSERT_TRUE(w.waitFor([&] {
    auto *v = host->panel()->findChild<QLabel *>("value:subtitle");
    return v && v->text() == "+500 ms  (+0.50 s)";
  }, 3000));
  EXPECT_EQ(host->panel()->findChild<QLabel *>("value:audio")->text(), "-100 ms  (-0.10 s)");
  QTest::qWait(50);
  w.save(w.window.get(), "sheet-delay.png");
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);

  w.bar()->action("Subtitle Tracks…")->trigger();
  ASSERT_EQ(w.shell->menu().activeSheet, tpmenus::PlayerSheet::subtitleTracks);
  // The clip has no subtitle stream, so "Off" is the single row in both cards. The mark is a
  // dynamic property on the button.
  for (const char *cardName : {"primaryCard", "secondaryCard"}) {
    auto *card = host->panel()->findChild<QWidget *>(cardName);
    ASSERT_TRUE(card) << cardName;
    auto rows = card->findChildren<QPushButton *>();
    ASSERT_EQ(rows.size(), 1) << cardName;
    EXPECT_EQ(rows[0]->text(), "Off");
    EXPECT_TRUE(rows[0]->property("marked").toBool()) << cardName;
  }
  QTest::qWait(50);
  w.save(w.window.get(), "sheet-subtitle-tracks.png");
}

namespace {

// Finds a descendant at whatever depth, or null. Both the type and the object name must fit, so a
// label asked for as a button is not found.
template <class T>
T *named(QWidget *root, const char *name) {
  return root->findChild<T *>(QString::fromUtf8(name));
}

}  // namespace

// The download sheet over a loopback hub (the two other providers point at a closed
// loopback port): identity, badges, results, Download & Apply, and what a reopening keeps.
TEST(Sheets, OnlineSubtitlesAgainstALoopbackHub) {
  Window w;
  std::filesystem::create_directories(w.tmp / "run");
  // Moves the runtime directory into the test's own folder, which has to exist first; the variable
  // is unset again at the end of the test.
  setenv("XDG_RUNTIME_DIR", (w.tmp / "run").c_str(), 1);
  std::string subText = "1\n00:00:01,000 --> 00:00:03,000\nHello from the hub\n";
  std::ofstream(w.tmp / "hub.srt", std::ios::binary) << subText;
  SubvaultHub hub;
  ASSERT_TRUE(hub.start(w.tmp / "hub.log", w.tmp / "hub.srt")) << "python3 hub did not start";
  // Connections to this port are refused, so the two other providers fail on the spot instead of
  // going out to public services.
  tp_test::ClosedPort nobody;
  QString closed = "http://127.0.0.1:" + QString::number(nobody.port) + "/";
  auto &engine = w.shell->subtitles();
  ASSERT_TRUE(engine.setHost(SubtitleSearchEngine::providerSubvault, hub.url()));
  ASSERT_TRUE(engine.setHost(SubtitleSearchEngine::providerShooter, closed));
  ASSERT_TRUE(engine.setHost(SubtitleSearchEngine::providerOSDb, closed));
  w.window->setSection(tpshell::Section::player);
  SheetHost *host = w.window->sheetHost();
  auto &ops = w.commands->subtitleOperations();
  // Looks the body up on each call, since closing and reopening the sheet may replace it. It is
  // null while a different sheet is shown.
  auto body = [&] { return qobject_cast<SubtitleDownloadBody *>(host->body()); };

  // Nothing open: no identity card, nothing found yet.
  w.shell->templateShell().invokeMenuHandler("DowloadSubtitleCommand", "", nullptr, std::nullopt, false);
  // The menu item is disabled while nothing is open, so the command is invoked by name instead,
  // and the sheet opens all the same.
  ASSERT_EQ(w.shell->menu().activeSheet, tpmenus::PlayerSheet::subtitleDownload);
  EXPECT_EQ(host->titleLabel()->text(), QString::fromUtf8("Online Subtitles (Subvault \u00b7 OSDb \u00b7 Shooter)"));
  ASSERT_TRUE(body());
  EXPECT_TRUE(named<QWidget>(body(), "identityCard")->isHidden());
  EXPECT_EQ(named<QLabel>(body(), "resultsHeader")->text(), "RESULTS (0)");
  EXPECT_EQ(named<QLabel>(body(), "placeholder")->text(), "Tap Search to query online subtitle providers.");
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);

  std::string path = w.clip("Holiday.Trip.2019.mp4");
  w.shell->openLocal(path);
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  // A leftover query from before: opening the sheet has to replace it with the clip's file name
  // without the extension.
  ops.query = "typed earlier";
  w.bar()->action("Search Online Subtitles…")->trigger();
  ASSERT_TRUE(body());
  // Points at the body of this opening. After the sheet is closed and reopened near the end,
  // body() is asked again instead.
  QWidget *b = body();
  EXPECT_EQ(b->findChildren<QPushButton *>().size(), 1);  // the search button only
  EXPECT_EQ(body()->queryField()->text(), "Holiday.Trip.2019");
  // The hashes are not ready when the sheet opens; the identity lines below depend on them.
  ASSERT_TRUE(w.waitFor([&] { return ops.hashes.hasHashes(); }, 5000));
  EXPECT_FALSE(named<QWidget>(b, "identityCard")->isHidden());
  EXPECT_EQ(named<QLabel>(b, "identityTitle")->text(), "Holiday.Trip.2019.mp4");
  EXPECT_EQ(named<QLabel>(b, "fileSize")->text(),
            QString("Size: %1 B").arg(qlonglong(std::filesystem::file_size(path))));
  EXPECT_EQ(named<QLabel>(b, "osdbHash")->text(), "OSDb: " + ops.hashes.osdbHash);
  // The line about searching by title is for media without hashes, and this local file has them.
  EXPECT_TRUE(named<QLabel>(b, "remoteLine")->isHidden());

  // The typed query and the chosen language are what the search sends.
  QTest::keyClick(body()->queryField(), Qt::Key_End);
  QTest::keyClicks(body()->queryField(), "m");
  QTest::keyClick(body()->queryField(), Qt::Key_Space);  // bare keys of the player edit the field only
  EXPECT_EQ(ops.query, "Holiday.Trip.2019m ");
  QTest::qWait(50);
  EXPECT_TRUE(w.player->snapshot().isPlaying);
  EXPECT_FALSE(w.player->isMuted());
  // Two Backspaces take off the space and the "m", so the search goes out with the plain name that
  // is later looked for in the hub's log.
  QTest::keyClick(body()->queryField(), Qt::Key_Backspace);
  QTest::keyClick(body()->queryField(), Qt::Key_Backspace);
  // Return in the field ends the edit only (no search); anywhere in the sheet it reaches no
  // window shortcut behind it.
  QShortcut probe(QKeySequence(Qt::Key_Return), w.window.get());
  int behind = 0;
  // When two shortcuts share a key, Qt emits activatedAmbiguously in place of activated, so both
  // signals have to be counted.
  QObject::connect(&probe, &QShortcut::activated, [&] { behind++; });
  QObject::connect(&probe, &QShortcut::activatedAmbiguously, [&] { behind++; });  // beside the player's own
  QTest::keyClick(body()->queryField(), Qt::Key_Return);
  QTest::keyClick(host->doneButton(), Qt::Key_Return);
  EXPECT_EQ(behind, 0);
  EXPECT_FALSE(ops.busy);
  EXPECT_EQ(w.shell->menu().activeSheet, tpmenus::PlayerSheet::subtitleDownload);
  // activated is emitted for a user's choice and not when code changes the index, so the test
  // emits it directly. Entry 5 is the one whose code is "fr".
  emit body()->languagePicker()->activated(5);
  EXPECT_EQ(ops.language, "fr");
  QTest::mouseClick(body()->searchButton(), Qt::LeftButton);
  // Busy is set before the click returns. The checks up to waitFor run without a turn of the event
  // loop, so the hub's answer cannot have changed the sheet yet.
  EXPECT_TRUE(ops.busy);
  EXPECT_FALSE(body()->searchButton()->isEnabled());
  EXPECT_FALSE(body()->searchSpinner()->isHidden());
  EXPECT_EQ(named<QLabel>(b, "placeholder")->text(), QString::fromUtf8("Searching providers\u2026"));
  ASSERT_TRUE(w.waitFor([&] { return !ops.busy; }, 15000));
  EXPECT_TRUE(body()->searchButton()->isEnabled());
  EXPECT_TRUE(body()->searchSpinner()->isHidden());
  // One result is expected, as only the hub has a server behind it. On failure the operation's
  // error and the hub's log are printed.
  ASSERT_EQ(ops.results.size(), 1) << ops.error.value_or("") << tp_test::read_file(hub.log);
  EXPECT_NE(tp_test::read_file(hub.log).find("Holiday.Trip.2019"), std::string::npos);
  EXPECT_EQ(named<QLabel>(b, "resultsHeader")->text(), "RESULTS (1)");
  auto *row = named<QWidget>(b, "result:0");
  ASSERT_TRUE(row);
  EXPECT_EQ(named<QLabel>(row, "filename")->text(), "Holiday.Trip.2019.srt");
  // A doubled ampersand shows as one in Qt; a single one would turn the next character into a
  // shortcut mark.
  EXPECT_EQ(named<QPushButton>(row, "download:0")->text(), "Download && Apply");
  // Providers that failed report a status too, so there are three statuses for one result. The
  // badge is found by the provider's bit, not by position.
  ASSERT_EQ(ops.statuses.size(), 3);
  for (const auto &st : ops.statuses) {
    auto *badge = b->findChild<Badge *>("status:" + QString::number(st.providerBit));
    ASSERT_TRUE(badge) << st.providerBit;
    EXPECT_EQ(badge->text(), st.providerName + ": " + st.statusName);
    EXPECT_EQ(badge->tint(), SubtitleDownloadBody::statusTint(st.statusCode));
    // Code 1 means working. For the two refused providers the test leaves open which other code
    // they report.
    if (st.providerBit == SubtitleSearchEngine::providerSubvault) EXPECT_EQ(st.statusCode, 1);
    else EXPECT_NE(st.statusCode, 1);
  }
  QTest::qWait(50);
  w.save(w.window.get(), "sheet-online-subtitles.png");

  // Download & Apply loads the file into the player and shows the notice.
  QTest::mouseClick(named<QPushButton>(b, "download:0"), Qt::LeftButton);
  // Downloading uses the same busy flag as searching, so both buttons are locked until it ends.
  EXPECT_TRUE(ops.busy);
  EXPECT_FALSE(named<QPushButton>(b, "download:0")->isEnabled());
  EXPECT_FALSE(body()->searchButton()->isEnabled());
  ASSERT_TRUE(w.waitFor([&] { return !ops.busy; }, 10000));
  ASSERT_TRUE(ops.notice) << ops.error.value_or("");
  EXPECT_FALSE(named<QLabel>(b, "notice")->isHidden());
  EXPECT_TRUE(named<QLabel>(b, "notice")->text().startsWith("Loaded "));
  EXPECT_TRUE(named<QLabel>(b, "error")->isHidden());
  // The notice can be there before the player lists the new file, so this gets a wait of its own.
  ASSERT_TRUE(w.waitFor([&] { return w.player->externalSubtitles().size() == 1; }, 3000));
  QTest::qWait(50);
  w.save(w.window.get(), "sheet-online-subtitles-applied.png");

  // Reopening: the provider is back at "All Providers", the language stays.
  body()->providerPicker()->setCurrentIndex(3);
  // The picker's index is not the filter's value: entry 3 stands for filter 1, and filter 0 is
  // "All Providers".
  EXPECT_EQ(body()->providerFilter(), 1);
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);
  w.bar()->action("Search Online Subtitles…")->trigger();
  ASSERT_TRUE(body());
  EXPECT_EQ(body()->providerFilter(), 0);
  EXPECT_EQ(body()->languagePicker()->currentData().toString(), "fr");
  EXPECT_TRUE(named<QLabel>(body(), "notice")->isHidden());  // the opening clears it
  unsetenv("XDG_RUNTIME_DIR");
}

// Status tints: working green, empty secondary, every other code orange.
TEST(Sheets, ProviderStatusTints) {
  EXPECT_EQ(SubtitleDownloadBody::statusTint(1), SubtitleDownloadBody::green());
  EXPECT_EQ(SubtitleDownloadBody::statusTint(2), Theme::secondary());
  for (int64_t c : {0, 3, 4, 5, 9, -1}) EXPECT_EQ(SubtitleDownloadBody::statusTint(c), Theme::orange()) << c;
}

// The dim behind a sheet is part of what a grab of the window shows; the sheet itself is
// drawn at full brightness.
TEST(Sheets, DimShowsInWindowGrabs) {
  Window w;
  w.window->setSection(tpshell::Section::player);
  w.shell->openLocal(w.clip("dim.mp4"));
  // Waits for frames that were really presented, so the grab below has a picture in it and not
  // just a playing state.
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().presented > 3; }));
  // Paused so that both grabs show the same frame; otherwise a change in the picture could pass
  // for the dim.
  w.player->togglePlay();
  ASSERT_TRUE(w.waitFor([&] { return !w.player->snapshot().isPlaying; }));
  QTest::qWait(100);
  // A point in the video, 150 pixels under its centre, mapped to the window because the grabs are
  // of the window.
  QPoint overVideo = w.window->playerView()->mapTo(w.window.get(), w.window->playerView()->rect().center() + QPoint(0, 150));
  // The selected section's highlight: a lit part of the window outside the sheet.
  QListWidget *list = w.window->sidebar();
  QRect item = list->visualItemRect(list->currentItem());
  // Taken near the right end of the item, where its text is least likely to cover the highlight.
  QPoint sidebar = list->viewport()->mapTo(w.window.get(), QPoint(item.right() - 8, item.center().y()));
  QImage before = w.window->grab().toImage();
  w.bar()->action("Media Info…")->trigger();
  SheetHost *host = w.window->sheetHost();
  ASSERT_TRUE(host->isVisible());
  QTest::qWait(50);
  QImage after = w.window->grab().toImage();
  QColor was = before.pixelColor(sidebar), now = after.pixelColor(sidebar);
  // The dim has to take more than 30% of the lightness: a pixel at 200 must fall below 140.
  EXPECT_LT(now.lightness(), was.lightness() * 0.7) << was.name().toStdString() << " " << now.name().toStdString();
  EXPECT_GT(was.lightness(), 0);
  QColor videoWas = before.pixelColor(overVideo), videoNow = after.pixelColor(overVideo);
  EXPECT_LT(videoNow.lightness(), videoWas.lightness() * 0.7)
      << videoWas.name().toStdString() << " " << videoNow.name().toStdString();

  QPoint inBar(40, 20);  // the sheet's title bar, in the panel's coordinates
  // Grabbing the panel alone leaves out whatever other widgets draw over it, so equal colours in
  // both grabs show that the dim does not cover the sheet.
  QImage panel = host->panel()->grab().toImage();
  QPoint inWindow = host->panel()->mapTo(w.window.get(), inBar);
  // Images are indexed in device pixels and widgets in logical ones. At a ratio of 2 the point
  // (40, 20) is read at (80, 40).
  qreal dpr = after.devicePixelRatio();
  EXPECT_EQ(after.pixelColor(inWindow * dpr).name(), panel.pixelColor(inBar * panel.devicePixelRatio()).name());
  w.save(w.window.get(), "sheet-dim.png");
}

namespace {

// The titles as the menu shows them.
QStringList menuTitles(QMenu *m) {
  QStringList out;
  for (QAction *a : m->actions()) out << (a->isSeparator() ? QString("|") : shownLabel(a->text()));
  return out;
}

// Each text ends in a comma, so a search for "Fill," matches only where a badge's text ends.
std::string badgeTexts(TopBar *bar) {
  std::string out;
  for (const auto &b : bar->model().trailing) out += b.text + ",";
  return out;
}

// Runs a command by its template name, past the menus, so a test can use it without loading the
// menu tree. The parameter is a string such as "Loop.Off".
void invoke(Window &w, const char *name, const std::string &parameter) {
  w.shell->templateShell().invokeMenuHandler(name, parameter, nullptr, std::nullopt, true);
}

}  // namespace

// The transport bar's menu button shows the player menu, the same as the context menu.
TEST(PlayerControls, MenuButtonShowsThePlayerMenu) {
  Window w;
  w.window->setSection(tpshell::Section::player);
  QToolButton *button = w.window->playerView()->transport()->playerMenuButton();
  ASSERT_TRUE(button && button->menu());
  EXPECT_TRUE(button->isVisible());
  EXPECT_EQ(button->toolTip(), "Player Menu (playermenu.json)");
  w.shell->menu().sections.clear();
  emit button->menu()->aboutToShow();
  EXPECT_EQ(menuTitles(button->menu()), QStringList{"Player menu not loaded"});

  QFile f(TP_SHARE_DIR "/playermenu.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  ASSERT_TRUE(w.shell->menu().registerAndBuild(f.readAll().toStdString(), w.shell->templates()));
  QMenu *m = button->menu();
  m->popup(button->mapToGlobal(QPoint(0, -m->sizeHint().height())));
  ASSERT_TRUE(w.waitFor([&] { return m->isVisible(); }, 3000));
  QStringList want;
  for (const auto &s : w.shell->menu().sections) want << QString::fromStdString(s.title);
  EXPECT_EQ(menuTitles(m), want);
  // The context menu is a separate QMenu with its own filling step, so it is made to rebuild
  // before the two are compared.
  emit w.window->playerContextMenu()->aboutToShow();
  EXPECT_EQ(menuTitles(w.window->playerContextMenu()), want);
  QTest::qWait(50);
  w.save(m, "player-menu-button.png");
  m->hide();
}

// Badges and the picture follow the menu state; the information overlay shows its text at
// the top leading corner and lets clicks through.
TEST(PlayerControls, MenuStateBadgesAndInformationOverlay) {
  Window w;
  w.window->setSection(tpshell::Section::player);
  PlayerView *view = w.window->playerView();
  w.shell->openLocal(w.clip("badges.mp4"));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  EXPECT_EQ(badgeTexts(view->topBar()).find("LOOP"), std::string::npos);

  // The badges are read right after these calls with no wait, so the view has to follow the menu
  // state before a command returns.
  invoke(w, "LoopCommand", "Loop.Current");
  invoke(w, "StretchCommand", "Stretch.Fill");
  invoke(w, "FlipCommand", "RotationX.Right90");
  invoke(w, "EffectCommand", "Effect.DisableHDR");
  std::string badges = badgeTexts(view->topBar());
  for (const char *b : {"LOOP CURRENT,", "Fill,", "SDR,"}) EXPECT_NE(badges.find(b), std::string::npos) << b << badges;
  // The expected text comes from the state's own label, so the wording of the rotation badge is
  // not fixed here.
  EXPECT_NE(badges.find(w.shell->menu().presentation.transformLabel()), std::string::npos) << badges;
  EXPECT_EQ(view->presentation(), w.shell->menu().presentation);
  EXPECT_EQ(view->presentation().stretch, tpshell::VideoPresentation::Stretch::fill);
  invoke(w, "LoopCommand", "Loop.Off");
  EXPECT_EQ(badgeTexts(view->topBar()).find("LOOP"), std::string::npos);

  QLabel *info = view->playbackInfo();
  EXPECT_TRUE(info->isHidden());
  // One command both shows and hides the overlay; the same call at the end of the test switches it
  // off.
  invoke(w, "Toggle2Command", "Toggle2.PlaybackInfomationsJSON");
  ASSERT_TRUE(w.shell->menu().playbackInfoOverlayEnabled);
  EXPECT_FALSE(info->isHidden());
  EXPECT_TRUE(info->text().startsWith("badges.mp4\n")) << info->text().toStdString();
  EXPECT_EQ(info->geometry().topLeft(), QPoint(14, 52));
  EXPECT_TRUE(info->testAttribute(Qt::WA_TransparentForMouseEvents));
  // The text follows the snapshots.
  QString first = info->text();
  ASSERT_TRUE(w.waitFor([&] { return info->text() != first; }, 3000));
  QTest::qWait(50);
  w.save(w.window.get(), "player-info-overlay.png");
  invoke(w, "Toggle2Command", "Toggle2.PlaybackInfomationsJSON");
  EXPECT_TRUE(info->isHidden());
}

// A clip with two audio tracks and an external SRT: three streams in the media sheet, the
// SRT in both subtitle cards and the subtitle menu, whose command rows run their commands.
TEST(PlayerControls, TwoAudioTracksAndAnExternalSubtitle) {
  Window w;
  w.window->setSection(tpshell::Section::player);
  std::string clip = w.tmp / "two-audio.mka";
  int rc = 0;
  // Both -map options are needed: left to itself ffmpeg would keep just one of the two audio
  // inputs. The second track is marked as French.
  tp_test::run_command(std::string(TP_FFMPEG) +
                           " -v error -y -f lavfi -i sine=frequency=440:duration=6 -f lavfi -i "
                           "sine=frequency=880:duration=6 -map 0 -map 1 -c:a aac -metadata:s:a:1 language=fra '" +
                           clip + "'",
                       &rc);
  ASSERT_EQ(rc, 0);
  std::string srt = w.tmp / "two-audio.srt";
  // The stream is a temporary, so the file is written out and closed by the end of this statement,
  // before the player reads it.
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:05,000\nBonjour\n";
  w.shell->openLocal(clip);
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  ASSERT_EQ(w.player->audioStreams().size(), 2u);
  invoke(w, "LoadSubtitleCommand", srt);
  ASSERT_TRUE(w.waitFor([&] { return w.player->subtitleRefs().size() == 1; }, 3000)) << w.shell->menu().lastMessage;
  // The engine chooses the index of an external track, so the test asks for it rather than
  // assuming that it follows the audio streams.
  int64_t extIndex = w.player->subtitleRefs()[0].index;

  SheetHost *host = w.window->sheetHost();
  w.bar()->action("Media Info…")->trigger();
  QStringList labels;
  for (auto *l : host->panel()->findChildren<QLabel *>()) labels << l->text();
  EXPECT_TRUE(labels.contains("STREAMS (3)")) << labels.join("|").toStdString();
  EXPECT_TRUE(labels.contains(QString("#%1 Subtitle").arg(extIndex)));
  QTest::qWait(50);
  w.save(w.window.get(), "sheet-media-info-streams.png");
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);

  w.bar()->action("Subtitle Tracks…")->trigger();
  for (const char *cardName : {"primaryCard", "secondaryCard"}) {
    auto rows = host->panel()->findChild<QWidget *>(cardName)->findChildren<QPushButton *>();
    // "Off" comes first, so the track is rows[1] in both cards.
    ASSERT_EQ(rows.size(), 2) << cardName;
    EXPECT_EQ(rows[1]->text(), QString("#%1  %2").arg(extIndex).arg(w.player->subtitleRefs()[0].label));
  }
  // A click on the secondary card's track sets the secondary subtitle only; the marks follow.
  int64_t primary = w.player->selection().sub;
  QTest::mouseClick(host->panel()->findChild<QWidget *>("secondaryCard")->findChildren<QPushButton *>()[1],
                    Qt::LeftButton);
  ASSERT_TRUE(w.waitFor([&] { return w.player->selection().sub2 == extIndex; }, 3000));
  EXPECT_EQ(w.player->selection().sub, primary);
  // The marks may change after the selection does. The rows are fetched again on each poll, and
  // the size check guards the indexing while the card has a different number of them.
  ASSERT_TRUE(w.waitFor([&] {
    auto rows = host->panel()->findChild<QWidget *>("secondaryCard")->findChildren<QPushButton *>();
    return rows.size() == 2 && rows[1]->property("marked").toBool() && !rows[0]->property("marked").toBool();
  }, 3000));
  QTest::qWait(50);
  w.save(w.window.get(), "sheet-subtitle-tracks-srt.png");
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);

  // The transport bar's menus: both audio tracks; the SRT between Off and the commands.
  TransportBar *bar = w.window->playerView()->transport();
  // These menus are filled when about to show as well, so the signal is emitted before their
  // entries are counted.
  emit bar->audioButton()->menu()->aboutToShow();
  EXPECT_EQ(bar->audioButton()->menu()->actions().size(), 2);
  QMenu *subs = bar->subtitleButton()->menu();
  emit subs->aboutToShow();
  QStringList want{"Off", "|", w.player->subtitleRefs()[0].label, "|", "Load External Subtitle…",
                   "Subtitle & Audio Delay…"};
  EXPECT_EQ(menuTitles(subs), want);
  // Entry 2 is the track, after "Off" and a separator.
  subs->actions()[2]->trigger();
  ASSERT_TRUE(w.waitFor([&] { return w.player->selection().sub == extIndex; }, 3000));
  // Emitted again before the next pick, as a real opening would do, and the actions are then
  // fetched anew.
  emit subs->aboutToShow();
  subs->actions()[0]->trigger();  // Off, through the command
  // A negative index means that no subtitle is selected.
  ASSERT_TRUE(w.waitFor([&] { return w.player->selection().sub < 0; }, 3000));
  EXPECT_TRUE(w.shell->menu().notice.has_value());
  emit subs->aboutToShow();
  subs->actions().last()->trigger();
  EXPECT_EQ(w.shell->menu().activeSheet, tpmenus::PlayerSheet::subtitleDelay);
  EXPECT_TRUE(host->isVisible());
}

// The identity card's lines by what is known of the media.
TEST(Sheets, OnlineSubtitlesIdentityLines) {
  Window w;
  // An engine and operations apart from the window's own. The media function returns an empty
  // Media, so the lines depend on the hashes filled in by hand; the window is needed just for its
  // player.
  SubtitleSearchEngine engine;
  tpshell::SubtitleOperations ops(engine, [] { return tpshell::SubtitleOperations::Media{}; }, nullptr);
  SubtitleDownloadBody body(&ops, w.player);
  // Two hashes and a size, then which parts should be showing. isHidden() reads a widget's own
  // flag and not its parent's, so in the first case the remote line counts as shown although its
  // card is hidden. For the same reason the body need not be on screen.
  struct Case {
    const char *shooter, *osdb;
    int64_t size;
    bool card, osdbShown, sizeShown, shooterShown, remote;
  } cases[] = {
      {"", "", 0, false, false, false, false, true},
      {"s1;s2", "", 0, true, false, false, true, false},
      {"", "0123456789abcdef", 0, true, true, false, false, false},
      {"s1", "0123456789abcdef", 4096, true, true, true, true, false},
  };
  for (const auto &c : cases) {
    ops.hashes = MediaHashResult{c.shooter, c.osdb, c.size};
    // Writing to the field tells nobody; the signal is what makes the body refresh its lines.
    emit ops.changed();
    SCOPED_TRACE(std::string(c.shooter) + "|" + c.osdb + "|" + std::to_string(c.size));
    EXPECT_EQ(!named<QWidget>(&body, "identityCard")->isHidden(), c.card);
    EXPECT_EQ(!named<QLabel>(&body, "osdbHash")->isHidden(), c.osdbShown);
    EXPECT_EQ(!named<QLabel>(&body, "fileSize")->isHidden(), c.sizeShown);
    EXPECT_EQ(!named<QLabel>(&body, "shooterHash")->isHidden(), c.shooterShown);
    EXPECT_EQ(!named<QLabel>(&body, "remoteLine")->isHidden(), c.remote);
  }
  EXPECT_EQ(named<QLabel>(&body, "fileSize")->text(), "Size: 4096 B");
}

namespace {
// Counts paint events of the widget it is installed on, not those of its children, and returns
// false so that they are still delivered.
struct PaintCount : QObject {
  int paints = 0;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Paint) paints++;
    return false;
  }
};
}  // namespace

// While a sheet is open over playing video, frames keep painting around it but the panel
// is not repainted with them; once it closes the whole picture repaints again.
TEST(Sheets, PanelIsNotRepaintedWithEachFrame) {
  Window w;
  w.window->setSection(tpshell::Section::player);
  w.shell->openLocal(w.clip("frames.mp4"));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  w.bar()->action("Hardware & Codec Info…")->trigger();
  SheetHost *host = w.window->sheetHost();
  QTest::qWait(100);
  w.bar()->action("Show Sidebar")->trigger();  // the video moves under the open sheet
  ASSERT_TRUE(w.window->sidebar()->isHidden());
  // Lets the repaints caused by opening the sheet and hiding the sidebar finish before counting
  // starts.
  QTest::qWait(100);
  PaintCount count;
  host->panel()->installEventFilter(&count);
  int64_t painted = w.window->playerView()->video()->painted();
  // At 25 frames a second 600 ms is about 15 frames. Asking for more than 5 leaves room for a slow
  // machine, while the panel may repaint once at most.
  QTest::qWait(600);
  EXPECT_GT(w.window->playerView()->video()->painted(), painted + 5);
  EXPECT_LE(count.paints, 1);
  host->panel()->removeEventFilter(&count);
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);
  QTest::qWait(100);
  // The area the panel covered shows the video again.
  QImage shot = w.window->grab().toImage();
  QPoint mid = w.window->playerView()->mapTo(w.window.get(), w.window->playerView()->rect().center());
  EXPECT_GT(shot.pixelColor(mid * shot.devicePixelRatio()).lightness(), 0);
}

// A stream over HTTP has a title but no hashes: the identity card shows the title and
// says the search goes by title.
TEST(Sheets, OnlineSubtitlesForANetworkStream) {
  Window w;
  // The index at the front: the plain HTTP server answers no range requests.
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) + " -v error -y -i '" + w.clip("source.mp4") +
                           "' -c copy -movflags +faststart '" + (w.tmp / "Remote.Show.S01E02.mp4") + "'",
                       &rc);
  ASSERT_EQ(rc, 0);
  tp_test::PythonHttpServer server;
  // Serves the whole temporary directory, so the remuxed file is reached by its bare name.
  ASSERT_TRUE(server.start(w.tmp.path, w.tmp / "http.log")) << "python3 http.server did not start";
  const int port = server.port;
  w.window->setSection(tpshell::Section::player);
  // Goes to the player directly, as openLocal is given file paths in the other tests. The last
  // part of the address later becomes the search text.
  w.player->open(QString("http://127.0.0.1:%1/Remote.Show.S01E02.mp4").arg(port));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  w.bar()->action("Search Online Subtitles…")->trigger();
  auto *body = qobject_cast<SubtitleDownloadBody *>(w.window->sheetHost()->body());
  ASSERT_TRUE(body);
  // Missing hashes cannot be polled for, so a fixed wait gives them the chance to turn up wrongly.
  QTest::qWait(100);
  EXPECT_FALSE(named<QWidget>(body, "identityCard")->isHidden());
  EXPECT_FALSE(named<QLabel>(body, "identityTitle")->isHidden());
  EXPECT_EQ(named<QLabel>(body, "identityTitle")->text(), w.player->title());
  EXPECT_FALSE(named<QLabel>(body, "remoteLine")->isHidden());
  EXPECT_TRUE(named<QLabel>(body, "osdbHash")->isHidden());
  EXPECT_EQ(body->queryField()->text(), "Remote.Show.S01E02");
  w.save(w.window.get(), "sheet-online-subtitles-stream.png");
  // The server is declared after the window and so is destroyed first; closing here ends the
  // stream while the server is still running.
  w.player->close();
}
