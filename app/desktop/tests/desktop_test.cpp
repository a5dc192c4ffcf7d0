// The desktop integration under the offscreen platform, with the real player.
#include <QAction>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop_fixture.h"
#include "file_drop.h"
#include "frame_png.h"
#include "pip_controller.h"
#include "video_surface.h"

using namespace desktop_test;

namespace {
// Makes the application first, so a test may start with the integration without calling app()
// itself.
DesktopIntegration &desk() {
  app();
  return DesktopIntegration::shared();
}

std::string toastText() { return desk().toast().value_or("<none>").toStdString(); }

// The chunk types of a PNG file, and the bit depth and colour type of its header.
struct PngInfo {
  std::vector<std::string> chunks;
  // Both stay at -1 when no header chunk was read.
  int depth = -1, colour = -1;
};
// Walks the file chunk by chunk: a 4-byte length with the high byte first, a 4-byte type, the data
// and a 4-byte CRC. Bytes without the PNG signature give an empty list, so the checks on it fail.
PngInfo pngInfo(const std::string &bytes) {
  PngInfo info;
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return info;
  size_t at = 8;
  while (at + 8 <= bytes.size()) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be extended
    // with ones and spoil the length.
    uint32_t len = (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) | (uint8_t(bytes[at + 2]) << 8) |
                   uint8_t(bytes[at + 3]);
    std::string type = bytes.substr(at + 4, 4);
    // The header data starts 8 bytes into the chunk with width and height, 4 bytes each, which
    // puts the depth at 16 and the colour type at 17.
    if (type == "IHDR" && at + 18 <= bytes.size()) {
      info.depth = uint8_t(bytes[at + 16]);
      info.colour = uint8_t(bytes[at + 17]);
    }
    info.chunks.push_back(type);
    // Length, type and CRC take 12 bytes beside the data: the header chunk with its 13 bytes leads
    // from 8 to 33.
    at += 12 + size_t(len);
  }
  return info;
}
}  // namespace

TEST(Screenshot, NamesAndTimeTexts) {
  // Seconds are cut, not rounded, so 59.999 gives 00.59. Hours appear from 3600 s on, and a
  // negative, infinite or undefined time gives the fixed text 0:00.
  struct {
    double at;
    const char *text;
  } times[] = {{75.9, "01.15"}, {3725, "1.02.05"}, {0, "00.00"}, {-1, "0:00"}, {59.999, "00.59"},
               {3599, "59.59"}, {36000, "10.00.00"}, {std::nan(""), "0:00"}, {INFINITY, "0:00"}};
  for (auto t : times) EXPECT_EQ(DesktopIntegration::screenshotTimeText(t.at), t.text) << t.at;

  QDateTime at(QDate(2026, 12, 17), QTime(9, 5, 3));
  // The title loses its extension, a slash becomes a dash and a colon a dot. A dot counts as an
  // extension neither at the start of the name nor before the last slash. The colon of 0:00 is
  // replaced as well, so -5 gives 0.00 in the name.
  struct {
    const char *title;
    double pos;
    const char *name;
  } names[] = {{"movie.mkv", 75.9, "movie 01.15 2026-12-17 at 09.05.03.png"},
               {"", 0, "TARVEL PLAYER 00.00 2026-12-17 at 09.05.03.png"},
               {"a/b:c.mp4", 1, "a-b.c 00.01 2026-12-17 at 09.05.03.png"},
               {"film", -5, "film 0.00 2026-12-17 at 09.05.03.png"},
               {"dir.v2/file", 3725, "dir.v2-file 1.02.05 2026-12-17 at 09.05.03.png"},
               {".hidden", 0, ".hidden 00.00 2026-12-17 at 09.05.03.png"}};
  for (auto n : names) EXPECT_EQ(DesktopIntegration::screenshotFileName(n.title, n.pos, at), n.name) << n.title;
}

TEST(Screenshot, FolderRules) {
  app();
  setenv("TP2027_SCREENSHOT_DIR", "/some/where", 1);
  EXPECT_EQ(DesktopIntegration::screenshotDirectory(), "/some/where");
  setenv("TP2027_SCREENSHOT_DIR", "", 1);
  EXPECT_TRUE(DesktopIntegration::screenshotDirectory().endsWith("/TARVEL PLAYER 2027"));
  // The bare name would mean that the base folder came out empty and the pictures went to the root
  // of the file system.
  EXPECT_NE(DesktopIntegration::screenshotDirectory(), "/TARVEL PLAYER 2027");
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  unsetenv("TP2027_SCREENSHOT_DIR");
}

TEST(Screenshot, SavesTheShownFrameAsRgbaPngInSrgb) {
  tp_test::TempDir dir("tpdesk-test");
  std::string clip = makeClip(dir);
  ASSERT_FALSE(clip.empty());
  // Without a shell: nothing and no toast.
  EXPECT_EQ(desk().saveScreenshot(), std::nullopt);
  EXPECT_FALSE(desk().toast().has_value());

  FakeShell shell;
  desk().attach(&shell, &shell);
  // A shell is attached now but its player has shown nothing, so the refusal comes with a toast.
  EXPECT_EQ(desk().saveScreenshot(), std::nullopt);
  EXPECT_EQ(toastText(), "No video frame to capture");

  // Neither folder level exists yet; saving has to create both.
  std::string folder = dir / "new/shots";
  setenv("TP2027_SCREENSHOT_DIR", folder.c_str(), 1);
  shell.player()->open(QString::fromStdString(clip));
  // Opening returns before a frame is on display, and a screenshot needs one.
  ASSERT_TRUE(waitFor([&] { return shell.player()->lastPresentedFrame() != nullptr; }));
  auto file = desk().saveScreenshot();
  ASSERT_TRUE(file.has_value()) << toastText();
  EXPECT_EQ(desk().lastScreenshot(), file);
  QString name = QFileInfo(*file).fileName();
  // The last digit of the seconds is left open, so a slow start of up to ten seconds still passes.
  EXPECT_TRUE(name.startsWith("clip 00.0")) << name.toStdString();
  EXPECT_EQ(QFileInfo(*file).absolutePath(), QString::fromStdString(folder));
  EXPECT_EQ(toastText(), "Saved " + name.toStdString());
  PngInfo info = pngInfo(tp_test::read_file(file->toStdString()));
  EXPECT_EQ(info.depth, 8);
  EXPECT_EQ(info.colour, 6) << "RGBA";
  // At least header, sRGB and picture data; this also guards the index below.
  ASSERT_GE(info.chunks.size(), 3u);
  // Index 0 is the header, so the colour chunk directly follows it.
  EXPECT_EQ(info.chunks[1], "sRGB");
  QImage img(*file);
  EXPECT_EQ(img.size(), QSize(160, 120));
  // The frame's own pixels: testsrc's colour bars, not an empty picture.
  QColor c = img.pixelColor(80, 40);
  // A black picture would add up to 0 of the possible 765.
  EXPECT_GT(c.red() + c.green() + c.blue(), 200) << c.name().toStdString();

  // The proc file system takes no new folders, not even from root, so this save has to fail.
  setenv("TP2027_SCREENSHOT_DIR", "/proc/no-such-place", 1);
  EXPECT_EQ(desk().saveScreenshot(), std::nullopt);
  EXPECT_EQ(toastText().rfind("Screenshot failed: ", 0), 0u) << toastText();
  // A failed save keeps the last good one.
  EXPECT_EQ(desk().lastScreenshot(), file);
  unsetenv("TP2027_SCREENSHOT_DIR");
}

// Two timers of the test's own look at the toast, one due just before its time and one just
// after: the event loop runs expired timers in the order they fall due, so a busy machine
// delays the looks but cannot reorder them.
TEST(Toast, StaysForTwoPointTwoSecondsAfterTheLastCall) {
  desk().flash("first");
  EXPECT_EQ(toastText(), "first");
  // Lets the first toast use up a second. Its time would then end 1.2 s after the second call, so
  // seeing "second" at 2 s proves that the call started the time anew.
  QTest::qWait(1000);
  std::string before, after;
  QTimer early, late;
  for (QTimer *t : {&early, &late}) {
    t->setSingleShot(true);
    // A coarse timer of 2200 ms may fire between 2090 and 2310 ms. The looks at 2000 and 2400 ms
    // fall outside that span, but only if they are precise themselves.
    t->setTimerType(Qt::PreciseTimer);
  }
  QObject::connect(&early, &QTimer::timeout, [&] { before = toastText(); });
  QObject::connect(&late, &QTimer::timeout, [&] { after = toastText(); });
  // Due before the toast's time even when its (coarse) timer runs 5 % early.
  early.start(2000);
  desk().flash("second");
  EXPECT_EQ(toastText(), "second") << "replaces at once";
  // Due after it even when it runs 5 % late.
  late.start(2400);
  ASSERT_TRUE(waitFor([&] { return !after.empty(); }, 60));
  EXPECT_EQ(before, "second") << "2 s after the second call, 3 s after the first";
  EXPECT_EQ(after, "<none>");
}

TEST(KeyRouting, TypingIsNeverTakenBySingleKeyShortcuts) {
  FakeShell shell;
  desk().attach(&shell, &shell);
  QMainWindow w;
  auto *central = new QWidget(&w);
  auto *v = new QVBoxLayout(central);
  auto *edit = new QLineEdit(central);
  auto *list = new QListWidget(central);
  list->addItems({"a", "b", "c"});
  auto *button = new QPushButton("x", central);
  v->addWidget(edit);
  v->addWidget(list);
  v->addWidget(button);
  w.setCentralWidget(central);
  // One counter per action tells which shortcut ran and how often.
  int single = 0, withCtrl = 0, down = 0;
  auto *a1 = new QAction(&w);
  a1->setShortcut(QKeySequence(Qt::Key_K));
  QObject::connect(a1, &QAction::triggered, [&] { single++; });
  auto *a2 = new QAction(&w);
  a2->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  QObject::connect(a2, &QAction::triggered, [&] { withCtrl++; });
  auto *a3 = new QAction(&w);
  a3->setShortcut(QKeySequence(Qt::Key_Down));
  QObject::connect(a3, &QAction::triggered, [&] { down++; });
  auto *a4 = new QAction(&w);
  a4->setShortcut(QKeySequence(Qt::Key_Space));
  int space = 0;
  QObject::connect(a4, &QAction::triggered, [&] { space++; });
  // An action's shortcut takes effect once the action belongs to a widget, here the window.
  w.addActions({a1, a2, a3, a4});
  w.show();
  QApplication::setActiveWindow(&w);
  // Window shortcuts work in the active window alone, so keys sent sooner would prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));

  edit->setFocus();
  // All three characters are also shortcuts of the window; they have to arrive as text and trigger
  // nothing.
  QTest::keyClicks(edit, "k k");
  EXPECT_EQ(edit->text(), "k k");
  EXPECT_EQ(single, 0);
  EXPECT_EQ(space, 0);
  QTest::keyClick(edit, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(withCtrl, 1) << "with a modifier the shortcut runs";

  list->setFocus();
  list->setCurrentRow(0);
  // Down is both a shortcut and the list's own key, and the list comes first.
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->currentRow(), 1) << "arrows move in the list";
  EXPECT_EQ(down, 0);
  // A list could use a letter to search its rows, yet here the shortcut is to win.
  QTest::keyClick(list, Qt::Key_K);
  EXPECT_EQ(single, 1) << "other single keys reach the shortcuts";

  button->setFocus();
  // Unlike the list, a button does not keep Down for itself, so the same key now reaches the
  // shortcut.
  QTest::keyClick(button, Qt::Key_Down);
  EXPECT_EQ(down, 1);
}

TEST(FileDropZone, ThreeFilesOpenInOrderAndWebLinksAreRefused) {
  tp_test::TempDir dir("tpdesk-test");
  FakeShell shell;
  desk().attach(&shell, &shell);
  QWidget content;
  content.resize(400, 240);
  content.setStyleSheet("background: #202020;");
  // The content is the parent and deletes the filter together with the overlay.
  auto *drop = new FileDrop(&content);
  content.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&content));

  // The web link stands second, so the test sees both that it is dropped and that the files around
  // it keep their order.
  QList<QUrl> urls = {QUrl::fromLocalFile(QString::fromStdString(dir / "one.mkv")), QUrl("https://example.org/x.mp4"),
                      QUrl::fromLocalFile(QString::fromStdString(dir / "two.mkv")),
                      QUrl::fromLocalFile(QString::fromStdString(dir / "three"))};
  QMimeData mime;
  mime.setUrls(urls);
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // Sent straight to the widget, the event passes its event filter just as a real drag would,
  // without needing a window system.
  QApplication::sendEvent(&content, &enter);
  EXPECT_TRUE(drop->targeted());
  EXPECT_TRUE(drop->overlay()->isVisible());
  // Grabbing renders the overlay, which runs its painting code; the picture lands in the temporary
  // folder.
  content.grab().save(QString::fromStdString(dir / "drop.png"));
  // The variable names a folder in which to keep the picture after the test.
  if (const char *keep = std::getenv("TP_KEEP_SCREENSHOTS")) content.grab().save(QString(keep) + "/drop-overlay.png");

  QDropEvent ev(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&content, &ev);
  EXPECT_FALSE(drop->targeted());
  EXPECT_TRUE(ev.isAccepted());
  ASSERT_EQ(shell.opened.size(), 1u);
  // Entries 0, 2 and 3 of the dropped list arrive in one call.
  EXPECT_EQ(shell.opened[0], (QList<QUrl>{urls[0], urls[2], urls[3]}));

  QMimeData web;
  web.setUrls({QUrl("https://example.org/x.mp4")});
  QDropEvent ev2(QPointF(50, 50), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  // Cleared first, so an acceptance seen below could only come from the handling of the drop.
  ev2.setAccepted(false);
  QApplication::sendEvent(&content, &ev2);
  EXPECT_FALSE(ev2.isAccepted());
  EXPECT_EQ(shell.opened.size(), 1u);
}

TEST(FileIntake, FilesBeforeAttachWaitAndArriveOnce) {
  // No shell is attached at this point, so local files would be queued, but a web link is not even
  // kept for later.
  desk().open({QUrl("https://example.org/a.mp4")});
  EXPECT_TRUE(desk().pendingURLs().isEmpty());
  QList<QUrl> a = {QUrl::fromLocalFile("/m/a.mkv")}, b = {QUrl::fromLocalFile("/m/b.mkv"), QUrl("http://x/y")};
  desk().open(a);
  desk().open(b);
  // One file from each call; the link in b is left out.
  EXPECT_EQ(desk().pendingURLs().size(), 2);
  FakeShell shell;
  desk().attach(&shell, &shell);
  // Both waiting files arrive in a single call, in the order in which they came.
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0], (QList<QUrl>{a[0], b[0]}));
  // The queue was emptied by the first delivery, so attaching again must not open the files twice.
  desk().attach(&shell, &shell);
  EXPECT_EQ(shell.opened.size(), 1u);
  desk().open(a);
  EXPECT_EQ(shell.opened.size(), 2u) << "attached: straight to the shell";
  // A shell that goes away reads as none; files wait again.
  auto gone = std::make_unique<FakeShell>();
  desk().attach(gone.get(), gone.get());
  // The shell is destroyed without telling the integration, which has to notice by itself and not
  // keep a dangling pointer.
  gone.reset();
  EXPECT_EQ(desk().shell(), nullptr);
  desk().open(a);
  EXPECT_EQ(desk().pendingURLs().size(), 1);
}

TEST(OpenPanels, RequestsStartFoldersAndSubtitleToasts) {
  tp_test::TempDir dir("tpdesk-test");
  std::string clip = makeClip(dir, "film.mkv");
  ASSERT_FALSE(clip.empty());
  std::string srt = dir / "film.en.srt";
  writeFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
  FakeShell shell;
  shell.lastFolder = "/media/last";
  std::vector<DesktopIntegration::PanelRequest> asked;
  std::optional<QString> answer;
  // Takes the place of the file dialog, which would wait for a user, and records each request for
  // the checks below.
  desk().runPanel = [&](const DesktopIntegration::PanelRequest &r) {
    asked.push_back(r);
    return answer;
  };

  answer = QString::fromStdString(clip);
  desk().presentOpenFile(shell);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Open Media File");
  EXPECT_EQ(asked[0].prompt, "Play");
  EXPECT_FALSE(asked[0].folders);
  EXPECT_EQ(asked[0].startFolder, QString("/media/last"));
  ASSERT_EQ(asked[0].nameFilters.size(), 1);
  for (const char *ext : {"*.mkv", "*.opus", "*.m2ts"}) EXPECT_TRUE(asked[0].nameFilters[0].contains(ext)) << ext;
  // The shell merely records the path, since playOnOpen is off. The player thus stays closed,
  // which the first subtitle attempt below depends on.
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0].first().toLocalFile(), QString::fromStdString(clip));

  answer.reset();
  desk().presentOpenFolder(shell);
  EXPECT_EQ(asked[1].title, "Open Folder");
  EXPECT_EQ(asked[1].prompt, "Browse");
  // The same request type serves files and folders; this flag tells them apart.
  EXPECT_TRUE(asked[1].folders);
  EXPECT_EQ(shell.opened.size(), 1u) << "cancelled: nothing";

  // Nothing open: the player's own answer.
  answer = QString::fromStdString(srt);
  desk().presentOpenSubtitle(shell);
  EXPECT_EQ(asked[2].title, "Load External Subtitle");
  EXPECT_EQ(asked[2].prompt, "Load");
  EXPECT_EQ(asked[2].startFolder, QString("/media/last"));
  // The panel is shown even with nothing open, and the refusal comes from the player afterwards.
  EXPECT_EQ(toastText(), "Subtitle load failed: nothing is open");

  shell.player()->open(QString::fromStdString(clip));
  ASSERT_TRUE(shell.player()->isOpen());
  desk().presentOpenSubtitle(shell);
  EXPECT_EQ(asked[3].startFolder, QString::fromStdString(dir.path)) << "the playing file's folder";
  ASSERT_EQ(shell.player()->externalSubtitles().size(), 1u);
  // The number is taken from the player, so the test does not depend on how subtitles are counted.
  int64_t n = shell.player()->externalSubtitles()[0].index;
  EXPECT_EQ(toastText(), "Loaded subtitle film.en.srt (#" + std::to_string(n) + ")");
  // The selection follows some time after the load, hence the wait.
  ASSERT_TRUE(waitFor([&] { return shell.player()->selection().sub == n; })) << "selected";

  // A network stream: start in the last local folder.
  shell.player()->open("http://127.0.0.1:1/x.mkv");
  // No server is expected at that address, so the open fails. The panel must still start in the
  // last local folder and not in one made out of the stream's address.
  EXPECT_FALSE(shell.player()->isOpen());
  desk().presentOpenSubtitle(shell);
  EXPECT_EQ(asked[4].startFolder, QString("/media/last"));
}

TEST(WindowModes, FloatingFullScreenAndRelaunch) {
  app();
  EXPECT_TRUE(desk().setFloating(true));
  EXPECT_TRUE(desk().isFloating());
  EXPECT_EQ(toastText(), "Always on Top") << "no window at all: still the state and the toast";
  QWidget a, b;
  a.show();
  b.show();
  // With a window given, the flag is set on that window as well as in the state.
  EXPECT_FALSE(desk().setFloating(false, &a));
  EXPECT_FALSE(a.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(desk().toggleCompactOverlay(&a));
  EXPECT_TRUE(a.windowFlags() & Qt::WindowStaysOnTopHint);
  // Qt hides a window when its flags change, so this proves that it was shown again afterwards.
  EXPECT_TRUE(a.isVisible());
  EXPECT_EQ(toastText(), "Always on Top");

  FakeShell shell;
  desk().attach(&shell, &shell);  // the window-state watcher
  a.showFullScreen();
  b.showFullScreen();
  ASSERT_TRUE(waitFor([&] { return desk().isFullScreen(); }));
  desk().exitFullScreen();
  // Each call takes one window out of full screen. Which one goes first is left open, so the test
  // asks only that the two differ.
  EXPECT_NE(a.isFullScreen(), b.isFullScreen()) << "one window left full screen";
  desk().exitFullScreen();
  ASSERT_TRUE(waitFor([&] { return !desk().isFullScreen(); }));

  int quits = 0;
  QStringList started;
  // Both hooks are replaced so that the test neither ends itself nor starts a second copy.
  desk().quitApplication = [&] { quits++; };
  desk().startProcess = [&](const QString &program, const QStringList &, QString *error) {
    started.append(program);
    *error = "no such file";
    return false;
  };
  desk().relaunch();
  // A quit would come from the event loop, so the loop has to run before its absence means
  // anything.
  QTest::qWait(20);
  EXPECT_EQ(quits, 0) << "the player stays";
  EXPECT_EQ(toastText(), "Relaunch failed: no such file");
  desk().startProcess = [&](const QString &program, const QStringList &, QString *) {
    started.append(program);
    return true;
  };
  desk().relaunch();
  // The count is still 0 right after the call and becomes 1 once the loop has run.
  EXPECT_EQ(quits, 0) << "quits from the event loop";
  QTest::qWait(20);
  EXPECT_EQ(quits, 1);
  // The failed attempt counts too: one start for each relaunch.
  EXPECT_EQ(started.size(), 2);
  EXPECT_EQ(started[1], QCoreApplication::applicationFilePath());
}

TEST(Teardown, StopsTheAgentAndClosesThePlayer) {
  tp_test::TempDir dir("tpdesk-test");
  std::string clip = makeClip(dir);
  ASSERT_FALSE(clip.empty());
  FakeShell shell;
  desk().attach(&shell, &shell);
  shell.player()->open(QString::fromStdString(clip));
  ASSERT_TRUE(shell.player()->isOpen());
  desk().teardown();
  // Exactly one stop, and the player is closed although the shell is still there.
  EXPECT_EQ(shell.agentStops, 1);
  EXPECT_FALSE(shell.player()->isOpen());
  EXPECT_FALSE(desk().holdsSleepAssertion());
}

TEST(PictureInPicture, OpensFollowsPlayPauseAndClosesWithTheMedium) {
  tp_test::TempDir dir("tpdesk-test");
  std::string clip = makeClip(dir, "clip.mkv", 3);
  ASSERT_FALSE(clip.empty());
  FakeShell shell;
  desk().attach(&shell, &shell);
  PiPController &pip = PiPController::shared();
  EXPECT_TRUE(pip.isPossible());
  EXPECT_FALSE(pip.isActive());
  // The placeholder range used when there is no duration.
  EXPECT_EQ(pip.timeRangeForPlayback(), std::make_pair(0.0, 1.0)) << "no player";
  EXPECT_TRUE(pip.isPlaybackPaused());

  PlayerEngine &p = *shell.player();
  p.open(QString::fromStdString(clip));
  // Opening a medium is enough to create the window; it stays hidden until the toggle.
  ASSERT_NE(pip.window(), nullptr);
  pip.toggle();
  EXPECT_TRUE(pip.isActive());
  EXPECT_TRUE(pip.window()->testAttribute(Qt::WA_WState_Visible));
  EXPECT_TRUE(pip.window()->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(pip.window()->windowFlags() & Qt::FramelessWindowHint);
  // Waits for both, since the player may report playing before a frame has gone through the timer
  // to the surface.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && pip.window()->surface()->current() != nullptr; }));
  EXPECT_NEAR(pip.timeRangeForPlayback().second, 3.0, 0.1);
  EXPECT_FALSE(pip.isPlaybackPaused());
  EXPECT_EQ(pip.window()->playButton()->text(), "Pause");
  // A frame handed over is not yet a frame drawn; this waits for the drawing.
  ASSERT_TRUE(waitFor([&] { return pip.window()->surface()->painted() > 0; }));
  if (const char *keep = std::getenv("TP_KEEP_SCREENSHOTS")) pip.window()->grab().save(QString(keep) + "/pip.png");

  pip.setPlaying(false);
  ASSERT_TRUE(waitFor([&] { return !p.snapshot().isPlaying; }));
  // The text follows the player's snapshot, not the request, so it is checked after the state has
  // changed.
  EXPECT_EQ(pip.window()->playButton()->text(), "Play");
  EXPECT_TRUE(pip.isPlaybackPaused());
  // The click runs the whole way round: button, signal, controller, player and back to the text.
  QTest::mouseClick(pip.window()->playButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying; }));
  EXPECT_EQ(pip.window()->playButton()->text(), "Pause");
  bool done = false;
  // The callback runs before the call returns, so done can be checked without a wait.
  pip.skipByInterval(-10, [&] { done = true; });
  EXPECT_TRUE(done);

  p.close();
  // Closing the medium destroys the window instead of just hiding it.
  EXPECT_EQ(pip.window(), nullptr);
  EXPECT_FALSE(pip.isActive());
}

TEST(FramePng, MarksSrgbOnceAndRefusesAnEmptyFrame) {
  tpbk::Frame f;
  // A frame as constructed holds no picture, and the result is empty bytes, not a broken file.
  EXPECT_TRUE(framePng(f).isEmpty());
  f.width = 2;
  f.height = 1;
  // Two pixels of 4 bytes, with no padding at the end of the row.
  f.stride = 8;
  f.bytes = {0, 0, 255, 255, 255, 0, 0, 255};  // BGRA: red, blue
  QByteArray png = framePng(f);
  PngInfo info = pngInfo(png.toStdString());
  // Holds whether the encoder wrote the chunk or it was added afterwards; two of them would be
  // wrong.
  EXPECT_EQ(std::count(info.chunks.begin(), info.chunks.end(), "sRGB"), 1);
  QImage img = QImage::fromData(png);
  // Red and blue would trade places if the byte order were misread.
  EXPECT_EQ(img.pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(img.pixelColor(1, 0), QColor(0, 0, 255));
}

// Screenshots and the picture-in-picture surface show a frame in the picture's display shape
// (its aspect size) and turned upright, whatever size the frame itself has.
TEST(FramePictures, ShowTheDisplayShapeUpright) {
  app();
  // The order carries meaning: the low bit says right, the high bit says bottom. bottomLeft is 2,
  // so 2 % 2 = 0 gives left and 2 / 2 = 1 gives bottom.
  enum { topLeft, topRight, bottomLeft, bottomRight };
  const struct Case {
    const char *what;
    int32_t width, height;
    tpbk::Size aspect;
    int32_t rotation;
    QSize shown;
    int red;  // the corner the red top-left block lands in
  } cases[] = {
      {"square", 160, 90, {160, 90}, 0, {160, 90}, topLeft},
      {"anamorphic", 120, 90, {160, 90}, 0, {160, 90}, topLeft},
      {"shrunk for the window", 80, 45, {160, 90}, 0, {160, 90}, topLeft},
      {"turned 90", 160, 90, {160, 90}, 90, {90, 160}, topRight},
      {"turned 180", 160, 90, {160, 90}, 180, {160, 90}, bottomRight},
      {"turned 270", 160, 90, {160, 90}, 270, {90, 160}, bottomLeft},
      {"anamorphic, turned 90", 120, 90, {160, 90}, 90, {90, 160}, topRight},
      {"no aspect, turned 90", 160, 90, {}, 90, {90, 160}, topRight},
  };
  auto redAt = [](const QImage &img, QRectF r, int corner) {
    // The red block covers a quarter of each side, so a point a tenth in from its corner lies well
    // inside it, and the points near the other corners lie well outside.
    double x = corner % 2 ? 0.9 : 0.1, y = corner / 2 ? 0.9 : 0.1;
    QColor c = img.pixelColor(int(r.x() + x * r.width()), int(r.y() + y * r.height()));
    // The limits leave room for the softening that scaling brings.
    return c.red() > 160 && c.green() < 90 && c.blue() < 90;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto f = std::make_shared<tpbk::Frame>();
    f->width = c.width, f->height = c.height, f->stride = c.width * 4;
    f->aspect = c.aspect;
    f->rotation = c.rotation;
    f->bytes.assign(size_t(f->stride) * size_t(c.height), 0);
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) {
        uint8_t *p = f->bytes.data() + y * f->stride + x * 4;
        // For 160x90 the block is 40 wide and 22 high, because 90 / 4 is cut to 22.
        bool red = x < c.width / 4 && y < c.height / 4;
        p[0] = red ? 0 : 255, p[1] = 0, p[2] = red ? 255 : 0, p[3] = 255;  // BGRA
      }
    QImage shot = shownImage(*f);
    EXPECT_EQ(std::pair(shot.width(), shot.height()), std::pair(c.shown.width(), c.shown.height()));
    // All four corners are looked at, so a picture that is red all over or turned the wrong way
    // fails too.
    for (int corner = 0; corner < 4; corner++)
      EXPECT_EQ(redAt(shot, QRectF(shot.rect()), corner), corner == c.red) << "corner " << corner;

    tpbk::VideoSurface surface;
    surface.resize(300, 300);
    surface.setFrame(f);
    QImage img = surface.grab().toImage();
    // The surface fits the turned picture into its square and centres it. For 160x90, k is 1.875
    // and the picture is 300 by 168.75, starting 65.625 from the top.
    double k = std::min(300.0 / c.shown.width(), 300.0 / c.shown.height());
    QSizeF fit(c.shown.width() * k, c.shown.height() * k);
    QRectF r(QPointF((300 - fit.width()) / 2, (300 - fit.height()) / 2), fit);
    for (int corner = 0; corner < 4; corner++)
      EXPECT_EQ(redAt(img, r, corner), corner == c.red) << "surface corner " << corner;
    // The backend scales the next frames to the picture before its turn.
    tpbk::Size d = surface.displaySize();
    // The size asked of the backend is the one before the turn, so at 90 and 270 degrees the sides
    // are swapped: a shown 168.75 by 300 is compared as 300 / 168.75.
    bool turned = c.rotation % 180 != 0;
    EXPECT_NEAR(double(d.width) / d.height, turned ? fit.height() / fit.width() : fit.width() / fit.height(), 0.02);
  }
}

TEST(StartupScreenshot, WholeNumbersOnly) {
  app();
  // The whole text has to be a number for a screenshot to be scheduled: 0.2 and -1 count, while a
  // leading space or a trailing s rules the value out.
  struct {
    const char *value;
    bool scheduled;
  } cases[] = {{"0.2", true}, {" 0.2", false}, {"0.2s", false}, {"-1", true}, {"", false}};
  for (auto c : cases) {
    FakeShell shell;  // no frame yet: a scheduled screenshot shows its toast
    setenv("TP2027_SCREENSHOT_AFTER", c.value, 1);
    // Overwrites the toast of the case before, which could otherwise pass for this one's result.
    desk().flash("idle");
    desk().attach(&shell, &shell);
    // Twice the 0.2 s of the longest delay in the table.
    QTest::qWait(400);
    EXPECT_EQ(toastText() == "No video frame to capture", c.scheduled) << "'" << c.value << "'";
  }
  unsetenv("TP2027_SCREENSHOT_AFTER");
}
