#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QSet>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QGraphicsEffect>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browse_view.h"
#include "desktop_integration.h"
#include "menu_bar.h"
#include "player_engine.h"
#include "player_menu_state.h"
#include "player_menu_view.h"
#include "player_view.h"
#include "poster_tile.h"
#include "root_window.h"
#include "shell_state.h"
#include "theme.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "video_view.h"
#include "views_test_app.h"

using namespace tpviews;
using tpshell::Section;

namespace {

QApplication &app() { return viewsTestApp("tp_views_tests"); }

// The window as the application builds it, over a temporary store.
struct Window {
  tp_test::TempDir tmp{"tpviews"};
  std::unique_ptr<tpshell::ShellState> shell;
  VideoView *surface = nullptr;
  PlayerEngine *player = nullptr;
  std::unique_ptr<RootWindow> window;
  double clock = 1000;
  int fullScreenToggles = 0;

  Window() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    shell = std::make_unique<tpshell::ShellState>([this] { return makeViewPlatform(surface); });
    player = &shell->player();
    window = std::make_unique<RootWindow>(shell.get(), player);
    surface = window->playerView()->video();
    view()->setClock([this] { return clock; });
    view()->isApplicationActive = [] { return true; };
    window->resize(1180, 760);
  }
  // The real open panel, which some tests replace.
  decltype(DesktopIntegration::runPanel) panel = DesktopIntegration::shared().runPanel;

  ~Window() {
    DesktopIntegration::shared().runPanel = panel;
    if (DesktopIntegration::shared().isFloating()) DesktopIntegration::shared().setFloating(false, window.get());
    player->close();
    window.reset();
    unsetenv("TP2027_STORE_DIR");
    unsetenv("XDG_CACHE_HOME");
  }
  PlayerView *view() const { return window->playerView(); }
  // Pumps the event loop until pred holds or the time runs out.
  bool waitFor(const std::function<bool()> &pred, int ms = 20000) { return tptest::waitUntil(pred, ms); }
  std::string clip(const std::string &name, const std::string &extra = "") {
    std::string path = tmp / name;
    int rc = 0;
    tp_test::run_command(std::string(TP_FFMPEG) +
                             " -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=6 -f lavfi -i "
                             "sine=frequency=440:duration=6 " + extra + " -c:v mpeg4 -q:v 5 -c:a aac -shortest '" +
                             path + "'",
                         &rc);
    EXPECT_EQ(rc, 0) << "ffmpeg could not make " << path;
    return path;
  }
  void playClip() {
    shell->openLocal(clip("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return player->snapshot().isPlaying && player->snapshot().presented > 3; }))
        << player->snapshot().errorText.value_or("no error").toStdString();
  }
  void save(const char *name) {
    QDir().mkpath(TP_ARTIFACTS);
    ASSERT_TRUE(window->grab().save(QString(TP_ARTIFACTS) + "/" + name, "PNG"));
  }
};

}  // namespace

TEST(RootWindow, SectionsTitlesAndRequests) {
  Window w;
  w.window->show();
  EXPECT_EQ(w.window->section(), Section::home);
  EXPECT_EQ(w.window->sidebar()->count(), 6);
  EXPECT_EQ(w.window->sidebar()->item(3)->text(), "Remote");
  EXPECT_EQ(w.window->windowTitle(), "TARVEL PLAYER 2027");

  for (int round = 0; round < 2; round++) {
    w.shell->requestSection(Section::diagnostics);
    EXPECT_EQ(w.window->section(), Section::diagnostics);
    EXPECT_FALSE(w.shell->sectionRequest());
  }
  w.window->sidebar()->setCurrentRow(1);
  EXPECT_EQ(w.window->section(), Section::browse);
  // The browse section with a local folder shows the folder after the title.
  w.shell->openLocalFolder(w.tmp.path);
  EXPECT_EQ(w.window->windowTitle(), QString("TARVEL PLAYER 2027 \u2014 ") + QString::fromStdString(w.tmp.path));
  w.shell->requestSection(Section::home);
  EXPECT_EQ(w.window->windowTitle(), "TARVEL PLAYER 2027");
}

TEST(RootWindow, StartUpRunsOncePerProcessAndAppliesTheStartSection) {
  setenv("TP2027_START_SECTION", "player", 1);
  Window w;
  EXPECT_FALSE(RootWindow::startUpRan());
  w.window->show();
  EXPECT_TRUE(RootWindow::startUpRan());
  EXPECT_EQ(w.window->section(), Section::player);
  // Showing the window again does not run it again.
  w.window->setSection(Section::home);
  w.window->hide();
  w.window->show();
  EXPECT_EQ(w.window->section(), Section::home);
  unsetenv("TP2027_START_SECTION");
  // A first start with nothing opened lists the default local folder.
  ASSERT_TRUE(w.shell->localListing());
  EXPECT_EQ(w.shell->localListing()->folder, w.shell->localFolderForPanels());
}

// A damaged store file kept aside at start is said over the window, naming the kept copy.
TEST(RootWindow, DamagedStoreIsSaidAtStart) {
  app();
  tp_test::TempDir tmp{"tpviews"};
  std::filesystem::create_directories(tmp / "store");
  std::ofstream(tmp / "store/roaming.json") << "{\"format\":";
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  VideoView *surface = nullptr;
  tpshell::ShellState shell([&] { return makeViewPlatform(surface); });
  RootWindow window(&shell, &shell.player());
  window.resize(1180, 760);
  window.show();
  auto *box = window.findChild<QMessageBox *>("storeAlert");
  ASSERT_TRUE(box);
  EXPECT_TRUE(tptest::waitUntil([&] { return box->isVisible(); }, 20000));
  EXPECT_TRUE(box->text().contains(QString::fromStdString(tmp / "store/roaming.json.damaged-"))) << box->text().toStdString();
  QDir().mkpath(TP_ARTIFACTS);
  window.grab().save(QString(TP_ARTIFACTS) + "/store-alert.png", "PNG");
  box->grab().save(QString(TP_ARTIFACTS) + "/store-alert-box.png", "PNG");
  shell.player().close();
  unsetenv("TP2027_STORE_DIR");
  unsetenv("XDG_CACHE_HOME");
}

TEST(PlayerView, EmptyStateAndRecentFile) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  PlayerView *v = w.view();
  EXPECT_TRUE(v->emptyState()->isVisible());
  auto *recent = v->emptyState()->findChild<QPushButton *>("recent");
  ASSERT_TRUE(recent);
  EXPECT_FALSE(recent->isVisible());
  w.save("player-empty.png");

  std::string path = w.tmp / "gone/film.mkv";
  w.shell->store().setString("desktop", "recent_files", "[\"" + path + "\"]");
  w.shell->clearRecents();  // republishes from the store: now empty
  EXPECT_FALSE(recent->isVisible());
  w.shell->store().setString("desktop", "recent_files", "[\"" + path + "\"]");
  w.shell->reloadRecents();
  // A file that does not open: the start screen stays, saying which file and why, and the
  // recent files stay as they were.
  std::ofstream(w.tmp / "x.mkv") << "not a film";
  w.shell->playLocalFile(w.tmp / "x.mkv");
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().errorText.has_value(); }));
  EXPECT_TRUE(v->emptyState()->isVisible());
  auto *failure = v->emptyState()->findChild<QLabel *>("openFailure");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->isVisible());
  EXPECT_EQ(failure->text().toStdString(),
            "\u201Cx.mkv\u201D could not be played: it is not a media file the player can read, or it is damaged.");
  EXPECT_FALSE(v->errorBanner()->isVisible());
  EXPECT_EQ(w.shell->recentFiles(), std::vector<std::string>{path});
  EXPECT_TRUE(recent->isVisible());
  EXPECT_EQ(recent->text(), "film.mkv");
  w.save("player-open-failed.png");

  // Open File… goes to the dialog, whose choice is opened.
  std::string clip = w.clip("chosen.mp4");
  QString startDir, title;
  DesktopIntegration::shared().runPanel = [&](const DesktopIntegration::PanelRequest &r) -> std::optional<QString> {
    startDir = r.startFolder.value_or("");
    title = r.title;
    if (r.folders) return std::nullopt;
    return QString::fromStdString(clip);
  };
  w.player->close();
  ASSERT_TRUE(w.waitFor([&] { return v->emptyState()->isVisible(); }));
  auto *openFile = v->emptyState()->findChild<QPushButton *>("openFile");
  ASSERT_TRUE(openFile && openFile->isDefault());
  EXPECT_TRUE(recent->isVisible());
  EXPECT_EQ(recent->text(), "film.mkv");
  QTest::mouseClick(openFile, Qt::LeftButton);
  EXPECT_EQ(startDir.toStdString(), w.tmp.path);
  EXPECT_EQ(title, "Open Media File");
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  EXPECT_EQ(w.player->currentURL(), QString::fromStdString(clip));
  EXPECT_EQ(w.window->windowTitle(), "chosen.mp4 \u2014 TARVEL PLAYER 2027");
}

TEST(PlayerView, ClicksOnTheVideo) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  PlayerView *v = w.view();
  int toggles = 0;
  PlayerActions a;
  QObject::connect(v->video(), &VideoView::doubleClicked, [&] { toggles++; });
  ASSERT_TRUE(v->controlsShown());
  QTest::mouseClick(v->video(), Qt::LeftButton, {}, QPoint(400, 300));
  EXPECT_TRUE(v->controlsShown());  // a single click waits out the double-click time
  ASSERT_TRUE(w.waitFor([&] { return !v->controlsShown(); }, 2000));
  QTest::mouseClick(v->video(), Qt::LeftButton, {}, QPoint(400, 300));
  ASSERT_TRUE(w.waitFor([&] { return v->controlsShown(); }, 2000));

  QTest::mouseClick(v->video(), Qt::LeftButton, {}, QPoint(400, 300));
  QTest::mouseDClick(v->video(), Qt::LeftButton, {}, QPoint(400, 300));
  QTest::qWait(QApplication::doubleClickInterval() + 150);
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(v->controlsShown());
}

TEST(PlayerView, ControlsHideAfterThreeSecondsOfStillness) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  PlayerView *v = w.view();
  // Not playing: never hides.
  emit v->video()->pointerMoved();
  w.clock += 60;
  v->idleCheck();
  EXPECT_TRUE(v->controlsShown());

  w.playClip();
  emit v->video()->pointerMoved();
  w.clock += 2.9;
  v->idleCheck();
  EXPECT_TRUE(v->controlsShown());
  EXPECT_FALSE(v->cursorHidden());
  w.clock += 0.6;  // 3.5 s: the tick after 3.0 s hides them
  v->idleCheck();
  EXPECT_FALSE(v->controlsShown());
  EXPECT_TRUE(v->cursorHidden());
  EXPECT_TRUE(v->topBar()->isVisible());  // fading out over 0.25 s
  ASSERT_TRUE(w.waitFor([&] { return !v->topBar()->isVisible() && !v->transport()->isVisible(); }, 2000));
  EXPECT_FALSE(v->topBar()->graphicsEffect());
  w.save("player-playing-hidden.png");

  // Movement brings both back; resting on a bar keeps them.
  emit v->video()->pointerMoved();
  EXPECT_TRUE(v->controlsShown());
  EXPECT_TRUE(v->topBar()->isVisible());
  EXPECT_FALSE(v->cursorHidden());
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(v->transport(), &enter);
  w.clock += 10;
  v->idleCheck();
  EXPECT_TRUE(v->controlsShown());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(v->transport(), &leave);
  v->idleCheck();
  EXPECT_FALSE(v->controlsShown());

  // The pointer outside the surface: never hides.
  emit v->video()->pointerMoved();
  emit v->video()->pointerLeft();
  w.clock += 10;
  v->idleCheck();
  EXPECT_TRUE(v->controlsShown());

  // Pausing while hidden brings the controls back.
  emit v->video()->pointerMoved();
  w.clock += 4;
  v->idleCheck();
  ASSERT_FALSE(v->controlsShown());
  w.player->togglePlay();
  ASSERT_TRUE(w.waitFor([&] { return !w.player->snapshot().isPlaying; }));
  EXPECT_TRUE(v->controlsShown());
  w.clock += 10;
  v->idleCheck();
  EXPECT_TRUE(v->controlsShown());
}

TEST(PlayerView, PlayingShowsTheBarsAndOneSeekPerDrag) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  w.playClip();
  PlayerView *v = w.view();
  EXPECT_FALSE(v->emptyState()->isVisible());
  EXPECT_EQ(v->topBar()->titleLabel()->text(), "clip.mp4");
  EXPECT_EQ(v->transport()->playSymbol(), "pause.fill");
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().duration > 5; }));
  EXPECT_EQ(v->transport()->durationLabel()->text(), "00:06");
  ASSERT_TRUE(w.waitFor([&] { return v->video()->painted() > 2; }));
  w.save("player-playing.png");

  std::vector<double> seeks;
  QObject::connect(v, &PlayerView::seekIssued, [&](double s) { seeks.push_back(s); });
  QSlider *seek = v->transport()->seekSlider();
  QStyleOptionSlider opt;
  opt.initFrom(seek);
  seek->setSliderDown(true);
  for (int ms : {1000, 2000, 3000, 4000}) {
    seek->setSliderPosition(ms);
    EXPECT_TRUE(w.player->isScrubbing());
    EXPECT_DOUBLE_EQ(w.player->scrubPosition(), ms / 1000.0);
    QTest::qWait(60);  // snapshots keep arriving and must not move the thumb
    EXPECT_EQ(seek->sliderPosition(), ms);
    EXPECT_EQ(v->transport()->positionLabel()->text(), QString("00:0%1").arg(ms / 1000));
  }
  seek->setSliderDown(false);
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_DOUBLE_EQ(seeks[0], 4.0);
  EXPECT_FALSE(w.player->isScrubbing());
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().position >= 3.9; }));

  // The speed button shows the rate; the rate badge appears off 1×.
  w.player->setRate(1.25);
  ASSERT_TRUE(w.waitFor([&] { return v->transport()->speedButton()->text() == "1.25\u00d7"; }));
  bool badge = false;
  for (const auto &b : v->topBar()->model().trailing) badge = badge || b.text == "1.25\u00d7";
  EXPECT_TRUE(badge);
  w.player->setMuted(true);
  EXPECT_EQ(v->transport()->muteSymbol(), "speaker.slash.fill");

  // Closing the window quits the player's medium with it.
  w.window->close();
  w.player->close();
  EXPECT_FALSE(w.player->isOpen());
}

// A frame whose top-left quadrant is white, the rest black: where the white lands on screen
// says how the picture was stretched, turned and mirrored.
// However the player comes to show, Up and Down are the volume; in a list (the sidebar
// elsewhere) they stay the list's.
TEST(PlayerView, ArrowKeysAreTheVolumeWhileThePlayerShows) {
  Window w;
  w.window->show();
  QApplication::setActiveWindow(w.window.get());
  w.window->setSection(Section::player);
  w.playClip();
  QListWidget *sidebar = w.window->sidebar();
  auto key = [](Qt::Key k) {
    QWidget *to = QApplication::focusWidget();
    ASSERT_TRUE(to);
    QTest::keyClick(to, k);
  };
  auto focusSidebar = [&] {
    sidebar->setFocus();
    ASSERT_TRUE(w.waitFor([&] { return sidebar->hasFocus(); }, 2000));
  };
  struct Case {
    const char *name;
    std::function<void()> reach;
  };
  const Case cases[] = {
      {"sidebar click",
       [&] {
         w.window->setSection(Section::home);
         focusSidebar();
         QRect r = sidebar->visualItemRect(sidebar->item(int(Section::player)));
         QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, r.center());
       }},
      {"sidebar arrow key",
       [&] {
         w.window->setSection(Section::browse);
         focusSidebar();
         key(Qt::Key_Down);
       }},
      {"section request",
       [&] {
         w.window->setSection(Section::home);
         focusSidebar();
         w.shell->requestSection(Section::player);
       }},
      {"click on the video",
       [&] {
         focusSidebar();
         QTest::mouseClick(w.view()->video(), Qt::LeftButton, {}, QPoint(300, 200));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    w.player->setVolume(0.5f);
    c.reach();
    ASSERT_EQ(w.window->section(), Section::player);
    EXPECT_EQ(QApplication::focusWidget(), w.view());
    key(Qt::Key_Up);
    EXPECT_NEAR(w.player->volume(), 0.6f, 1e-4);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_NEAR(w.player->volume(), 0.4f, 1e-4);
    EXPECT_EQ(w.window->section(), Section::player);
  }

  // The list rule: in the sidebar the arrows move the selection, not the volume.
  w.window->setSection(Section::home);
  focusSidebar();
  w.player->setVolume(0.5f);
  key(Qt::Key_Down);
  EXPECT_EQ(w.window->section(), Section::browse);
  EXPECT_NEAR(w.player->volume(), 0.5f, 1e-4);
}

// A click on the groove jumps there and seeks once, on release; a click on the handle
// alone does not seek; a press, drag and release seeks once where it ends.
TEST(PlayerView, AClickOnTheSeekBarSeeksThere) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  w.playClip();
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().duration > 5; }));
  PlayerView *v = w.view();
  QSlider *seek = v->transport()->seekSlider();
  std::vector<double> seeks;
  QObject::connect(v, &PlayerView::seekIssued, [&](double s) { seeks.push_back(s); });
  const double range = seek->maximum() / 1000.0;
  const double slack = range * 16 / seek->width();  // half a handle and a pixel
  auto at = [&](double share) { return QPoint(int(seek->width() * share), seek->height() / 2); };

  struct Case {
    const char *name;
    double press, release;  // shares of the bar's width
  } cases[] = {{"click at three quarters", 0.75, 0.75}, {"click near the start", 0.1, 0.1},
               {"press, drag, release", 0.3, 0.6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = seeks.size();
    QTest::mousePress(seek, Qt::LeftButton, {}, at(c.press));
    if (c.release != c.press) QTest::mouseMove(seek, at(c.release));
    EXPECT_EQ(seeks.size(), before);  // nothing before the release
    QTest::mouseRelease(seek, Qt::LeftButton, {}, at(c.release));
    ASSERT_EQ(seeks.size(), before + 1);
    EXPECT_NEAR(seeks.back(), c.release * range, slack);
    EXPECT_FALSE(w.player->isScrubbing());
    ASSERT_TRUE(w.waitFor([&] { return std::abs(w.player->snapshot().position - seeks.back()) < 1.0; }));
  }

  w.player->setPlaying(false);
  ASSERT_TRUE(w.waitFor([&] { return !w.player->snapshot().isPlaying; }));
  QStyleOptionSlider opt;
  opt.initFrom(seek);
  opt.minimum = seek->minimum();
  opt.maximum = seek->maximum();
  opt.sliderPosition = seek->sliderPosition();
  opt.orientation = Qt::Horizontal;
  QRect handle = seek->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, seek);
  size_t before = seeks.size();
  QTest::mouseClick(seek, Qt::LeftButton, {}, handle.center());
  EXPECT_EQ(seeks.size(), before);
}

// A file whose header states a length of 4,294,969 s but holds 3 s: the seek bar's thumb
// stands at the start, a click in the middle asks for the middle, and playback ends at the
// last picture and stays there, neither playing nor called stalled.
TEST(PlayerView, AFileThatEndsLongBeforeItsStatedLength) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  const std::string made = w.tmp / "made.mkv", path = w.tmp / "long-stated.mkv";
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) + " -v error -y " + tp_test::numbered_frames("3", 0, "320x180") +
                           " -c:v mpeg4 -q:v 5 '" + made + "'",
                       &rc);
  ASSERT_EQ(rc, 0);
  std::string bytes = tp_test::read_file(made);
  ASSERT_TRUE(tp_test::set_matroska_duration(bytes, 4294969));
  std::ofstream(path, std::ios::binary) << bytes;

  w.shell->openLocal(path);
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying && w.player->snapshot().presented > 3; }));
  ASSERT_GT(w.player->snapshot().duration, 4294968);
  PlayerView *v = w.view();
  QSlider *seek = v->transport()->seekSlider();
  EXPECT_EQ(v->transport()->durationLabel()->text(), "1193:02:49");
  ASSERT_GT(seek->maximum(), 0);
  EXPECT_LT(double(seek->value()) / seek->maximum(), 0.001);
  w.save("player-long-stated-start.png");

  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().lastPumpRC == 2; }));
  // Later snapshots keep the end where it was.
  const double end = w.player->snapshot().position;
  int snapshots = 0;
  QObject::connect(w.player, &PlayerEngine::snapshotChanged, [&] { snapshots++; });
  ASSERT_TRUE(w.waitFor([&] { return snapshots > 40; }));
  const PlayerSnapshot s = w.player->snapshot();
  EXPECT_FALSE(s.isPlaying);
  EXPECT_GE(end, 2.9);
  EXPECT_LE(s.position, 3.05);
  EXPECT_EQ(s.position, end);
  EXPECT_FALSE(s.errorText) << s.errorText.value_or("").toStdString();
  EXPECT_FALSE(v->errorBanner()->isVisible());
  EXPECT_EQ(v->transport()->playSymbol(), "play.fill");
  w.save("player-long-stated-end.png");

  std::vector<double> seeks;
  QObject::connect(v, &PlayerView::seekIssued, [&](double to) { seeks.push_back(to); });
  const QPoint middle(seek->width() / 2, seek->height() / 2);
  QTest::mousePress(seek, Qt::LeftButton, {}, middle);
  QTest::mouseRelease(seek, Qt::LeftButton, {}, middle);
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_NEAR(seeks[0], s.duration / 2, s.duration * 16 / seek->width());
}

// Full screen shows the picture and the sidebar; the menu bar comes back on leaving, and
// its keys work while it is hidden.
TEST(RootWindow, FullScreenHidesTheMenuBar) {
  Window w;
  w.window->show();
  QApplication::setActiveWindow(w.window.get());
  w.window->setSection(Section::player);
  QMenuBar *bar = w.window->menuBar();
  struct Case {
    const char *name;
    Qt::Key enter, leave;
  } cases[] = {{"F then Escape", Qt::Key_F, Qt::Key_Escape}, {"F twice", Qt::Key_F, Qt::Key_F},
               {"F11 then Escape", Qt::Key_F11, Qt::Key_Escape}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bar->isVisible());
    QTest::keyClick(QApplication::focusWidget(), c.enter);
    ASSERT_TRUE(w.waitFor([&] { return w.window->isFullScreen(); }, 5000));
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(w.window->sidebar()->isVisible());
    w.save("player-full-screen.png");
    QTest::keyClick(QApplication::focusWidget(), c.leave);
    ASSERT_TRUE(w.waitFor([&] { return !w.window->isFullScreen(); }, 5000));
    EXPECT_TRUE(bar->isVisible());
  }
}

// Every menu label shows its text as it stands: none has a mnemonic that would eat an "&".
TEST(Menus, LabelsKeepTheirAmpersands) {
  Window w;
  w.window->show();
  w.shell->openLocal(w.clip("Tom & Jerry.mp4"));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }));
  // A player menu as the menu file gives it, with "&" in a section and an item.
  tpmenus::MenuEntry item;
  item.title = "Subtitle & Audio Delay\u2026";
  tpmenus::MenuEntry section;
  section.kind = tpmenus::MenuEntry::Kind::submenu;
  section.title = "Picture & Sound";
  section.children = {item};
  QMenu fromFile;
  fillMenu(&fromFile, {section}, [](const tpmenus::MenuInvocation &) {});

  TransportBar *t = w.view()->transport();
  std::vector<QMenu *> menus = {&fromFile, t->audioButton()->menu(), t->subtitleButton()->menu(),
                                t->speedButton()->menu(), t->playerMenuButton()->menu()};
  for (QAction *a : w.window->menuBarView()->actions())
    if (a->menu()) menus.push_back(a->menu());
  for (QMenu *m : menus) emit m->aboutToShow();
  QStringList shown;
  std::function<void(QMenu *)> walk = [&](QMenu *m) {
    for (QAction *a : m->actions()) {
      if (a->isSeparator()) continue;
      EXPECT_TRUE(QKeySequence::mnemonic(a->text()).isEmpty()) << a->text().toStdString();
      shown << shownLabel(a->text());
      if (a->menu()) walk(a->menu());
    }
  };
  for (QMenu *m : menus) walk(m);
  for (const char *label : {"Aspect & Stretch", "Rotate & Flip", "Hardware & Codec Info\u2026",
                            "Subtitle & Audio Delay\u2026", "Picture & Sound", "Tom & Jerry.mp4"})
    EXPECT_TRUE(shown.contains(QString::fromUtf8(label))) << label;
}

// The open panels are children of the window they are asked from, and stay above it when
// it is kept on top.
TEST(RootWindow, OpenPanelsOpenAboveTheWindow) {
  Window w;
  w.window->show();
  QApplication::setActiveWindow(w.window.get());
  ASSERT_TRUE(w.waitFor([&] { return QApplication::activeWindow() == w.window.get(); }, 5000));
  MenuBar *bar = w.window->menuBarView();
  struct Case {
    const char *action;
    bool onTop;
    const char *title;
  } cases[] = {{"Open Folder\u2026", true, "Open Folder"},
               {"Open File\u2026", true, "Open Media File"},
               {"Open Folder\u2026", false, "Open Folder"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    DesktopIntegration::shared().setFloating(c.onTop, w.window.get());
    QApplication::setActiveWindow(w.window.get());
    QPointer<QWidget> seen;
    bool seenOnTop = false;
    QString seenTitle;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
      if (!d) return;
      seen = d->parentWidget();
      seenOnTop = d->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      seenTitle = d->windowTitle();
      d->reject();
    });
    poll.start();
    QAction *a = bar->action(QString::fromUtf8(c.action));
    ASSERT_TRUE(a);
    a->trigger();  // returns once the panel is gone
    poll.stop();
    EXPECT_EQ(seen.data(), w.window.get());
    EXPECT_EQ(seenOnTop, c.onTop);
    EXPECT_EQ(seenTitle, c.title);
  }
}

// A new open takes the old picture away, whether the new medium has no video or does not
// open at all; closing does too.
TEST(VideoView, ANewOpenClearsThePicture) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  std::string audio = w.clip("audio.m4a", "-vn");
  std::string broken = w.tmp / "broken.mp4";
  std::ofstream(broken) << "not a movie at all";
  auto blackCentre = [&] {
    QImage img = w.view()->video()->grab().toImage();
    return img.pixelColor(img.width() / 4, img.height() / 4) == QColor(Qt::black);
  };
  struct Case {
    const char *name;
    std::function<void()> next;
    bool back = false;  // the file that played opens again
  } cases[] = {
      {"audio only", [&] { w.shell->openLocal(audio); }},
      {"failed open", [&] { w.shell->playLocalFile(broken); }, true},
      {"close", [&] { w.player->close(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    w.playClip();
    ASSERT_TRUE(w.waitFor([&] { return w.view()->video()->shownFrame() && !blackCentre(); }));
    c.next();
    EXPECT_FALSE(w.view()->video()->shownFrame());
    if (c.back) {
      // Back to the clip, which shows again as a medium of its own.
      EXPECT_TRUE(w.player->isOpen());
      ASSERT_TRUE(w.waitFor([&] { return w.view()->video()->shownFrame() && !blackCentre(); }));
      w.save("player-failed-open-back.png");
      continue;
    }
    // Whatever the new medium does meanwhile, no frame of the old one comes back.
    QTest::qWait(300);
    EXPECT_FALSE(w.view()->video()->shownFrame());
    EXPECT_TRUE(blackCentre());
  }
  w.save("player-after-audio.png");
}

// A screenshot is the picture at the video's size, also while the window shows it smaller.
TEST(Screenshots, HaveTheVideosSize) {
  Window w;
  setenv("TP2027_SCREENSHOT_DIR", (w.tmp / "shots").c_str(), 1);
  w.window->show();
  w.window->setSection(Section::player);
  w.shell->openLocal(w.clip("big.mp4", "-s 1280x720"));
  // The window shows the video smaller than its size once it knows where it lands.
  ASSERT_TRUE(w.waitFor([&] {
    auto f = w.player->lastPresentedFrame();
    return f && f->aspect.width == 1280 && f->width < 1280;
  }));
  auto file = DesktopIntegration::shared().saveScreenshot();
  unsetenv("TP2027_SCREENSHOT_DIR");
  ASSERT_TRUE(file);
  QImage png(*file);
  EXPECT_EQ(png.size(), QSize(1280, 720));
  // The picture, not an empty canvas: the test pattern has many colours.
  QSet<QRgb> colours;
  for (int x = 0; x < png.width(); x += 40) colours.insert(png.pixel(x, png.height() / 4));
  EXPECT_GT(colours.size(), 4);
}

namespace {

// A blue clip with a red block in its top-left corner and a green one in its top-right, of the
// coded size and sample aspect given, turned by the container's rotate tag unless it is empty.
std::string markedClip(Window &w, const std::string &name, const std::string &size, const std::string &sar,
                       const std::string &rotate) {
  std::string plain = w.tmp / (name + (rotate.empty() ? ".mp4" : "-unturned.mp4")), turned = w.tmp / (name + ".mp4");
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) + " -v error -y -f lavfi -i 'color=c=blue:size=" + size +
                           ":rate=25:duration=30,drawbox=x=0:y=0:w=iw/4:h=ih/4:color=red:t=fill,"
                           "drawbox=x=iw*3/4:y=0:w=iw/4:h=ih/4:color=lime:t=fill,setsar=" + sar +
                           "' -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + plain + "'",
                       &rc);
  EXPECT_EQ(rc, 0) << "ffmpeg could not make " << plain;
  if (rotate.empty()) return plain;
  tp_test::run_command(std::string(TP_FFMPEG) + " -v error -y -i '" + plain + "' -c copy -metadata:s:v rotate=" +
                           rotate + " '" + turned + "'",
                       &rc);
  EXPECT_EQ(rc, 0) << "ffmpeg could not make " << turned;
  return turned;
}

// The colours a tenth of the way into each corner of r (top-left, top-right, bottom-left,
// bottom-right): R, G or B, ? for anything else, - outside the image.
std::string cornerColours(const QImage &img, QRectF r) {
  std::string out;
  for (QPointF at : {QPointF(0.1, 0.1), QPointF(0.9, 0.1), QPointF(0.1, 0.9), QPointF(0.9, 0.9)}) {
    QPoint p(int(r.x() + at.x() * r.width()), int(r.y() + at.y() * r.height()));
    if (!img.rect().contains(p)) {
      out += '-';
      continue;
    }
    QColor c = img.pixelColor(p);
    bool r_ = c.red() > 160, g = c.green() > 160, b = c.blue() > 160;
    out += r_ && !g && !b ? 'R' : g && !r_ && !b ? 'G' : b && !r_ && !g ? 'B' : '?';
  }
  return out;
}

// Where the picture lands in the view, turned and all.
QRectF shownRect(const VideoView &v) { return v.pictureTransform().mapRect(v.pictureRect()); }

}  // namespace

// The picture keeps the shape the file gives it, in the window and in its screenshots: the
// sample aspect stretches it and the display matrix turns it upright.
TEST(VideoView, PictureKeepsTheFilesShape) {
  Window w;
  setenv("TP2027_SCREENSHOT_DIR", (w.tmp / "shots").c_str(), 1);
  w.window->show();
  w.window->setSection(Section::player);
  const struct Case {
    const char *name, *size, *sar, *rotate;
    QSize shown;          // the screenshot's size
    const char *corners;  // as cornerColours reads them
    bool scaled = false;  // the window shows it so much smaller that frames come scaled down
  } cases[] = {
      {"square", "640x360", "1", "", {640, 360}, "RGBB"},
      {"anamorphic", "480x360", "4/3", "", {640, 360}, "RGBB"},
      // The tag is written as a matrix that turns the picture counterclockwise by its angle;
      // ffmpeg's own decoding shows these clips so.
      {"turned90", "640x360", "1", "90", {360, 640}, "GBRB"},
      {"turned180", "640x360", "1", "180", {640, 360}, "BBGR"},
      {"turned270", "640x360", "1", "270", {360, 640}, "BRBG"},
      {"anamorphic-turned270", "480x360", "4/3", "270", {360, 640}, "BRBG"},
      {"large-turned90", "1280x720", "1", "90", {720, 1280}, "GBRB", true},
  };
  VideoView *v = w.view()->video();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    w.shell->openLocal(markedClip(w, c.name, c.size, c.sar, c.rotate));
    ASSERT_TRUE(w.waitFor([&] { return v->shownFrame() && w.player->snapshot().presented > 3; }))
        << w.player->snapshot().errorText.value_or("no error").toStdString();
    QRectF r = shownRect(*v);
    EXPECT_NEAR(r.width() / r.height(), double(c.shown.width()) / c.shown.height(), 0.01);
    if (c.scaled) {
      // Scaled to the size the picture lands at before its turn.
      QSizeF unturned = QSizeF(v->pictureRect().size());
      ASSERT_TRUE(w.waitFor([&] {
        auto f = w.player->lastPresentedFrame();
        return f && f->width == int(unturned.width()) && f->height == int(unturned.height());
      })) << unturned.width() << "x" << unturned.height();
    }
    EXPECT_EQ(cornerColours(v->grab().toImage(), r), c.corners);
    w.save((std::string("shape-") + c.name + ".png").c_str());
    auto file = DesktopIntegration::shared().saveScreenshot();
    ASSERT_TRUE(file);
    QImage png(*file);
    EXPECT_EQ(std::pair(png.width(), png.height()), std::pair(c.shown.width(), c.shown.height()));
    EXPECT_EQ(cornerColours(png, QRectF(png.rect())), c.corners);
    w.player->close();
    ASSERT_FALSE(v->shownFrame());
  }
  unsetenv("TP2027_SCREENSHOT_DIR");
}

// The user's stretch, turns and mirrors act on the picture as the file shows it: here an
// anamorphic 480x360 clip (640x360 on screen) turned upright to 360x640.
TEST(VideoView, PresentationActsOnTheUprightPicture) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  w.shell->openLocal(markedClip(w, "turned", "480x360", "4/3", "270"));
  VideoView *v = w.view()->video();
  ASSERT_TRUE(w.waitFor([&] { return v->shownFrame() && w.player->snapshot().presented > 3; }))
      << w.player->snapshot().errorText.value_or("no error").toStdString();
  const QRectF view(v->rect());
  using S = tpshell::VideoPresentation::Stretch;
  const struct Case {
    const char *name;
    S stretch;
    int64_t rotation;
    bool fx, fy;
    std::optional<QSizeF> size;  // else the aspect-fit box of `aspect` in the view
    double aspect;
    const char *corners;
  } cases[] = {
      {"as the file says", S::uniform, 0, false, false, {}, 9.0 / 16, "BRBG"},
      {"turned right", S::uniform, 90, false, false, {}, 16.0 / 9, "BBGR"},
      {"turned over", S::uniform, 180, false, false, {}, 9.0 / 16, "GBRB"},
      {"turned left", S::uniform, 270, false, false, {}, 16.0 / 9, "RGBB"},
      {"mirrored", S::uniform, 0, true, false, {}, 9.0 / 16, "RBGB"},
      {"upside down", S::uniform, 0, false, true, {}, 9.0 / 16, "BGBR"},
      {"mirrored, turned right", S::uniform, 90, true, false, {}, 16.0 / 9, "GRBB"},
      {"both mirrors", S::uniform, 0, true, true, {}, 9.0 / 16, "GBRB"},
      {"own size", S::none, 0, false, false, QSizeF(360, 640), 0, nullptr},
      {"own size, turned right", S::none, 90, false, false, QSizeF(640, 360), 0, "BBGR"},
      // A forced aspect replaces the file's, before the turn.
      {"forced 4:3", S::aspect4x3, 0, false, false, {}, 3.0 / 4, "BRBG"},
      {"forced 16:9, turned right", S::aspect16x9, 90, false, false, {}, 16.0 / 9, "BBGR"},
      {"fill", S::fill, 0, false, false, view.size(), 0, "BRBG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tpshell::VideoPresentation p;
    p.stretch = c.stretch, p.rotation = c.rotation, p.flipX = c.fx, p.flipY = c.fy;
    w.shell->menu().presentation = p;
    w.shell->menu().publish();
    QRectF r = shownRect(*v);
    EXPECT_NEAR(r.center().x(), view.center().x(), 1);
    EXPECT_NEAR(r.center().y(), view.center().y(), 1);
    if (c.size) {
      EXPECT_NEAR(r.width(), c.size->width(), 1);
      EXPECT_NEAR(r.height(), c.size->height(), 1);
    } else {
      EXPECT_NEAR(r.width() / r.height(), c.aspect, 0.01);
      // Fitted: as wide or as high as the view.
      EXPECT_TRUE(std::abs(r.width() - view.width()) < 1 || std::abs(r.height() - view.height()) < 1);
      EXPECT_LE(r.width(), view.width() + 1);
      EXPECT_LE(r.height(), view.height() + 1);
    }
    if (c.corners) {
      EXPECT_EQ(cornerColours(v->grab().toImage(), r), c.corners);
    }
  }
  // Filling covers the view in the upright picture's shape.
  tpshell::VideoPresentation p;
  p.stretch = S::uniformToFill;
  w.shell->menu().presentation = p;
  w.shell->menu().publish();
  QRectF r = shownRect(*v);
  EXPECT_NEAR(r.width() / r.height(), 9.0 / 16, 0.01);
  EXPECT_TRUE(r.contains(view.adjusted(1, 1, -1, -1)));
}

TEST(VideoView, MarkerLandsInTheRightQuadrant) {
  app();
  auto frame = std::make_shared<tpbk::Frame>();
  frame->width = 160;
  frame->height = 90;
  frame->stride = 160 * 4;
  frame->bytes.assign(size_t(frame->stride) * 90, 0);
  for (int y = 0; y < 45; y++)
    for (int x = 0; x < 80; x++) {
      uint8_t *p = frame->bytes.data() + y * frame->stride + x * 4;
      p[0] = p[1] = p[2] = p[3] = 255;
    }
  using S = tpshell::VideoPresentation::Stretch;
  struct Case {
    const char *what;
    S stretch;
    int64_t rotation;
    bool fx, fy;
    int quadrant;  // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right
  } cases[] = {
      {"plain", S::uniform, 0, false, false, 0},        {"flip H", S::uniform, 0, true, false, 1},
      {"flip V", S::fill, 0, false, true, 2},           {"both", S::uniformToFill, 0, true, true, 3},
      {"90", S::uniform, 90, false, false, 1},          {"180", S::aspect4x3, 180, false, false, 3},
      {"270", S::aspect16x9, 270, false, false, 2},     {"90 flip H", S::uniform, 90, true, false, 3},
      {"none", S::none, 0, false, false, 0},
  };
  for (const auto &c : cases) {
    VideoView v;
    v.resize(400, 300);
    v.setVideoSize({160, 90});
    tpshell::VideoPresentation p;
    p.stretch = c.stretch, p.rotation = c.rotation, p.flipX = c.fx, p.flipY = c.fy;
    v.setPresentation(p);
    v.setFrame(frame);
    QImage img = v.grab().toImage();
    // Sample each quadrant a quarter of the way in from the centre of the picture.
    QRectF r = v.pictureTransform().mapRect(v.pictureRect());
    QPointF c0 = r.center();
    double dx = std::min(r.width(), 400.0) / 4, dy = std::min(r.height(), 300.0) / 4;
    QPointF at[4] = {{c0.x() - dx, c0.y() - dy}, {c0.x() + dx, c0.y() - dy}, {c0.x() - dx, c0.y() + dy},
                     {c0.x() + dx, c0.y() + dy}};
    for (int q = 0; q < 4; q++) {
      int lum = qGray(img.pixel(at[q].toPoint()));
      if (q == c.quadrant)
        EXPECT_GT(lum, 200) << c.what << " quadrant " << q;
      else
        EXPECT_LT(lum, 50) << c.what << " quadrant " << q;
    }
  }
  // Subtitles stay on the untransformed aspect-fit rectangle.
  VideoView v;
  v.resize(400, 300);
  v.setVideoSize({160, 90});
  tpshell::VideoPresentation p;
  p.rotation = 90;
  v.setPresentation(p);
  EXPECT_EQ(v.subtitleRect(), QRectF(0, 37.5, 400, 225));
  EXPECT_EQ(v.displaySize().width, 300 * 0 + int(v.pictureRect().width()));
}

TEST(PosterTile, ProgressPlaceholderAndLines) {
  app();
  struct Case {
    double progress;
    std::optional<double> width;
  } cases[] = {{0, std::nullopt}, {0.01, std::nullopt}, {-1, std::nullopt}, {0.5, 50.0}, {1.7, 100.0}};
  for (const auto &c : cases) EXPECT_EQ(PosterTile::progressWidth(100, c.progress), c.width) << c.progress;

  std::vector<QString> asked;
  PosterTile::setLoader([&](const QString &url, QObject *, std::function<void(QImage)> done) {
    asked.push_back(url);
    done(url.endsWith("bad") ? QImage() : QImage(20, 30, QImage::Format_RGB32));
  });
  for (std::optional<QString> url : {std::optional<QString>(), std::optional<QString>(""),
                                     std::optional<QString>("not a url")}) {
    PosterTile t(url, "Title");
    EXPECT_FALSE(t.loadStarted());
    EXPECT_FALSE(t.hasImage());
  }
  EXPECT_TRUE(asked.empty());
  PosterTile bad(QString("http://127.0.0.1/bad"), "T");
  EXPECT_TRUE(bad.loadStarted());
  EXPECT_FALSE(bad.hasImage());
  PosterTile good(QString("http://127.0.0.1/p.jpg"), "T", QString(""), 0.5);
  EXPECT_TRUE(good.hasImage());
  EXPECT_TRUE(good.subtitleLabel()->isHidden());
  PosterTile captioned(std::nullopt, "T", QString("2019"));
  EXPECT_FALSE(captioned.subtitleLabel()->isHidden());
  PosterTile::setLoader(nullptr);
}

// The recent-file link after Close Video plays that file again (the link's path outlives
// the recent list it came from, which playing it publishes anew).
TEST(PlayerView, RecentLinkAfterCloseVideoPlaysIt) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  const std::string clip = w.clip("again.mp4");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 0) w.shell->openLocal(clip);
    ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isPlaying; }))
        << w.player->snapshot().errorText.value_or("no error").toStdString();
    w.window->menuBarView()->action("Close Video")->trigger();
    auto *recent = w.view()->emptyState()->findChild<QPushButton *>("recent");
    ASSERT_TRUE(w.waitFor([&] { return w.view()->emptyState()->isVisible() && recent->isVisible(); }));
    EXPECT_EQ(recent->text(), "again.mp4");
    QTest::mouseClick(recent, Qt::LeftButton);
    EXPECT_EQ(w.player->currentURL(), QString::fromStdString(clip));
    ASSERT_EQ(w.shell->recentFiles().size(), 1u);
    EXPECT_EQ(w.shell->recentFiles().front(), clip);
  }
}

// The playback information overlay shows the medium that is open: once it closed or an
// open failed, no line of the last one remains.
TEST(PlayerView, InformationOverlayFollowsTheMedium) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  ASSERT_TRUE(w.shell->menu().togglePersisted("PlaybackInfomationsJSON"));
  QLabel *info = w.view()->playbackInfo();
  struct Case {
    const char *name;
    std::function<void()> end;
    bool emptyState;
  } cases[] = {
      {"Close Video", [&] { w.window->menuBarView()->action("Close Video")->trigger(); }, true},
      // With nothing to go back to, a failed open shows the start screen.
      {"failed open", [&] { w.player->close(); w.shell->playLocalFile(w.tmp / "missing.mkv"); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    w.playClip();
    ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().position > 0.3; }));
    ASSERT_TRUE(w.waitFor([&] { return info->isVisible() && info->text().startsWith("clip.mp4"); }))
        << info->text().toStdString();
    c.end();
    ASSERT_TRUE(w.waitFor([&] { return !w.player->isOpen() && !w.player->isOpening(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(info->text().contains("clip.mp4")) << info->text().toStdString();
    EXPECT_FALSE(info->text().contains("Video:")) << info->text().toStdString();
    EXPECT_TRUE(info->text().contains("Pos 0.00 / 0.00 s")) << info->text().toStdString();
    EXPECT_EQ(w.view()->emptyState()->isVisible(), c.emptyState);
    w.save(c.emptyState ? "player-info-closed.png" : "player-info-failed.png");
  }
}

// A click that opens a file elsewhere shows the player under the pointer; the second click
// of that double click lands on the video and must neither toggle full screen nor the
// controls. A double click made on the video still toggles full screen.
TEST(PlayerView, AClickThatOpenedAnItemDoesNotCarryIntoThePlayer) {
  Window w;
  w.window->show();
  QApplication::setActiveWindow(w.window.get());
  const std::string folder = w.tmp / "films";
  std::filesystem::create_directories(folder);
  std::filesystem::rename(w.clip("one.mp4"), folder + "/one.mp4");
  int toggles = 0;
  QObject::connect(w.view()->video(), &VideoView::doubleClicked, [&] { ++toggles; });
  auto *browse = qobject_cast<BrowseView *>(w.window->page(Section::browse));
  ASSERT_TRUE(browse);
  // The rest of a double click, as the window delivers it to what is under the pointer now.
  auto secondClick = [&](QPoint at) {
    QTest::mousePress(w.view()->video(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(w.view()->video(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(w.view()->video(), Qt::LeftButton, {}, at);
  };
  struct Case {
    const char *name;
    std::function<QPoint()> open;  // clicks what opens the file, gives where the pointer is
  } cases[] = {
      {"list row",
       [&] {
         w.shell->openLocalFolder(folder);
         w.window->setSection(Section::browse);
         QListView *list = browse->localList();
         const QPoint at = list->visualRect(browse->localModel()->index(0)).center();
         QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
         return w.view()->video()->mapFromGlobal(list->viewport()->mapToGlobal(at));
       }},
      {"recent link",
       [&] {
         w.player->close();
         auto *recent = w.view()->emptyState()->findChild<QPushButton *>("recent");
         EXPECT_TRUE(recent->isVisible());
         QTest::mouseClick(recent, Qt::LeftButton);
         return w.view()->video()->mapFromGlobal(recent->mapToGlobal(recent->rect().center()));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    toggles = 0;
    ASSERT_TRUE(w.view()->controlsShown());
    const QPoint at = c.open();
    ASSERT_EQ(w.window->section(), Section::player);
    ASSERT_TRUE(w.player->isOpen());
    secondClick(at);
    QTest::qWait(QApplication::doubleClickInterval() + 150);
    EXPECT_EQ(toggles, 0);
    EXPECT_TRUE(w.view()->controlsShown());
    // A double click of the video's own.
    QTest::mouseClick(w.view()->video(), Qt::LeftButton, {}, at);
    secondClick(at);
    QTest::qWait(QApplication::doubleClickInterval() + 150);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(w.view()->controlsShown());
    if (w.window->isFullScreen()) w.window->showNormal();
  }
}

// A click on a section in the sidebar gives the keyboard to the section: in Browse the
// keys move in the listing and Return opens; Tab from the sidebar goes there too.
TEST(RootWindow, ASidebarClickHandsTheKeysToTheListing) {
  Window w;
  const std::string folder = w.tmp / "keys";
  std::filesystem::create_directories(folder);
  for (const char *n : {"a.mkv", "b.mkv", "c.mkv", "d.mkv", "e.mkv"}) std::ofstream(folder + "/" + n) << "x";
  w.shell->openLocalFolder(folder);
  w.window->show();
  QApplication::setActiveWindow(w.window.get());
  auto *browse = qobject_cast<BrowseView *>(w.window->page(Section::browse));
  ASSERT_TRUE(browse);
  QListView *list = browse->localList();
  QListWidget *sidebar = w.window->sidebar();
  auto clickBrowse = [&] {
    w.window->setSection(Section::home);
    sidebar->setFocus();
    QRect r = sidebar->visualItemRect(sidebar->item(int(Section::browse)));
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, r.center());
  };
  struct Case {
    const char *name;
    std::vector<Qt::Key> keys;
    int row;
  } cases[] = {
      {"Down", {Qt::Key_Down}, 1},          {"Down, Down, Up", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}, 1},
      {"End", {Qt::Key_End}, 4},            {"End, Home", {Qt::Key_End, Qt::Key_Home}, 0},
      {"PageDown", {Qt::Key_PageDown}, 4},  {"PageDown, PageUp", {Qt::Key_PageDown, Qt::Key_PageUp}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clickBrowse();
    ASSERT_EQ(w.window->section(), Section::browse);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(list->currentIndex().row(), 0);
    for (Qt::Key k : c.keys) QTest::keyClick(QApplication::focusWidget(), k);
    EXPECT_EQ(w.window->section(), Section::browse);
    EXPECT_EQ(list->currentIndex().row(), c.row);
    list->setCurrentIndex(QModelIndex());
  }

  // Tab from the sidebar reaches the listing as well; the sidebar keeps its own arrows.
  w.window->setSection(Section::browse);
  sidebar->setFocus();
  QTest::keyClick(sidebar, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), list);
  sidebar->setFocus();
  QTest::keyClick(sidebar, Qt::Key_Up);
  EXPECT_EQ(w.window->section(), Section::home);

  // Return opens the row the keys chose.
  clickBrowse();
  int opened = 0;
  std::string which;
  w.shell->setOpenMedia([&](const std::string &p, std::optional<double>) { ++opened, which = p; });
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(which, folder + "/c.mkv");
  EXPECT_EQ(w.window->section(), Section::player);
}

// A portrait picture fills the window's height: while the transport controls show, its
// subtitles end above them, keeping their shape and the lines at the top, and come back
// down when the controls hide.
TEST(PlayerView, SubtitlesStayAboveTheShownControls) {
  Window w;
  w.window->show();
  w.window->setSection(Section::player);
  w.shell->openLocal(w.clip("portrait.mp4", "-vf transpose=1"));
  PlayerView *v = w.view();
  VideoView *video = v->video();
  ASSERT_TRUE(w.waitFor([&] {
    auto f = video->shownFrame();
    return w.player->snapshot().isPlaying && f && f->height > f->width;
  }));
  ASSERT_TRUE(v->controlsShown());
  const QRectF pictureRect = video->subtitleRect();
  const double controlsTop = v->transport()->geometry().top();
  ASSERT_GT(pictureRect.bottom(), controlsTop) << "the picture does not reach under the controls";
  EXPECT_LE(video->subtitlePlaneRect().bottom(), controlsTop + 0.5) << video->subtitleFloor();

  // A subtitle line along the bottom of the plane, drawn over the black video view.
  auto plane = std::make_shared<tpbk::Frame>();
  ASSERT_TRUE(plane->allocate(90, 160));
  std::fill(plane->bytes.begin(), plane->bytes.end(), 0);
  for (int y : {1, 2, 150, 151, 152, 153, 154, 155, 156, 157})  // a sign at the top and a line at the bottom
    for (int x = 10; x < 80; x++) std::memset(plane->bytes.data() + y * plane->stride + x * 4, 255, 4);
  VideoView shown;
  shown.resize(video->size());
  shown.setVideoSize({180, 320});
  auto black = std::make_shared<tpbk::Frame>();
  ASSERT_TRUE(black->allocate(180, 320));
  std::fill(black->bytes.begin(), black->bytes.end(), 0);
  shown.setFrame(black);
  shown.setOverlayPlane(plane);
  shown.setSubtitleFloor(video->subtitleFloor());
  QCoreApplication::processEvents();
  const QImage img = shown.grab().toImage();
  int lowestInk = -1, highestInk = -1;
  const int cx = int(shown.subtitleRect().center().x());
  for (int y = 0; y < img.height(); y++)
    if (qRed(img.pixel(cx, y)) > 250 && qGreen(img.pixel(cx, y)) > 250 && qBlue(img.pixel(cx, y)) > 250) {
      if (highestInk < 0) highestInk = y;
      lowestInk = y;
    }
  ASSERT_GE(highestInk, 0) << "the line at the top went out of sight";
  EXPECT_LT(highestInk, 20);
  EXPECT_LT(lowestInk, controlsTop) << "the subtitle lies under the transport controls";
  const QRectF planeRect = video->subtitlePlaneRect();
  EXPECT_DOUBLE_EQ(planeRect.top(), pictureRect.top());
  EXPECT_NEAR(planeRect.width() / planeRect.height(), pictureRect.width() / pictureRect.height(), 1e-9);
  EXPECT_NEAR(planeRect.center().x(), pictureRect.center().x(), 1e-9);

  // Controls hidden: the plane covers the picture again.
  emit video->pointerMoved();
  w.clock += 60;
  v->idleCheck();
  ASSERT_FALSE(v->controlsShown());
  EXPECT_EQ(video->subtitlePlaneRect(), video->subtitleRect());
}

// An alert over the window takes the keys from the section behind it (which took them
// after it came up, as at a start in the player section); Return, Escape and Space each
// dismiss it without reaching the window's own keys, and the keys go back where they were.
// A deleted file picked in Open Recent names itself, and a dismissed alert stays gone.
TEST(RootWindow, AlertsTakeTheKeysAndGiveThemBack) {
  Window w;
  int panels = 0;
  DesktopIntegration::shared().runPanel = [&](const DesktopIntegration::PanelRequest &) -> std::optional<QString> {
    ++panels;
    return std::nullopt;
  };
  w.window->show();
  QApplication::setActiveWindow(w.window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));
  auto shownAlert = [&]() -> QWidget * {
    for (auto *a : w.window->findChildren<QWidget *>("handler-alert"))
      if (a->isVisible()) return a;
    return nullptr;
  };
  auto holdsKeys = [](QWidget *a) { return a && (QApplication::focusWidget() == a || a->isAncestorOf(QApplication::focusWidget())); };
  int n = 0;
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    const std::string missing = w.tmp / ("missing-" + std::to_string(n++) + ".mp4");
    w.shell->openLocal(missing);
    w.window->setSection(Section::player);
    QWidget *alert = shownAlert();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(w.waitFor([&] { return holdsKeys(alert); }, 3000)) << "the keys stay behind the alert";
    if (n == 1) w.save("alert-over-player.png");
    QTest::keyClick(w.window->windowHandle(), key);
    EXPECT_FALSE(w.shell->handlerAlert());
    EXPECT_TRUE(w.waitFor([&] { return !shownAlert(); }, 3000));
    EXPECT_EQ(QApplication::focusWidget(), w.view()) << "the keys went elsewhere";
    EXPECT_EQ(panels, 0) << "the key reached the player's Open File";
  }

  // A deleted file picked in Open Recent, its alert closed with the mouse: the keys go back
  // to the player, so a Space afterwards reaches no button of its start screen.
  const std::string gone = w.tmp / "gone.mp4", other = w.tmp / "other.mp4";
  w.shell->store().setString("desktop", "recent_files", "[\"" + gone + "\",\"" + other + "\"]");
  w.shell->reloadRecents();
  for (const std::string &path : {other, gone}) {
    SCOPED_TRACE(path);
    QAction *item = w.window->menuBarView()->action(QString::fromStdString(std::filesystem::path(path).filename()));
    ASSERT_TRUE(item);
    item->trigger();
    QWidget *alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(w.waitFor([&] { return holdsKeys(alert); }, 3000));
    EXPECT_EQ(alert->findChild<QLabel *>("handler-alert-message")->text().toStdString(), "Not found: " + path);
    QTest::mouseClick(alert->findChild<QPushButton *>("handler-alert-ok"), Qt::LeftButton);
    EXPECT_TRUE(w.waitFor([&] { return !shownAlert(); }, 3000));
    EXPECT_EQ(QApplication::focusWidget(), w.view());
    QTest::keyClick(w.window->windowHandle(), Qt::Key_Space);
    EXPECT_FALSE(w.shell->handlerAlert()) << *w.shell->handlerAlert();
    EXPECT_FALSE(shownAlert());
  }
  EXPECT_EQ(panels, 0);
}
