// 1080p60 in the offscreen window with the hardware & codec sheet open: the longest stall of
// the GUI thread and the dropped frames, beside the same clip with no sheet (the reference)
// and with the sheet's inputs read afresh on every snapshot (how the sheet behaved when it
// rebuilt per draw), all from the same run. Goal: under 16 ms, and no more drops than with
// no sheet.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "info_sheet_cache.h"
#include "player_app.h"
#include "player_engine.h"
#include "player_menu_state.h"
#include "player_view.h"
#include "root_window.h"
#include "sheet_host.h"
#include "shell_state.h"
#include "template_shell.h"
#include "tp_testsupport.h"
#include "video_view.h"

namespace {

enum class Mode { noSheet, sheet, readPerSnapshot };

struct Run {
  int64_t presented = 0, dropped = 0;
  double longestStallMs = 0;
  int over16 = 0;  // stalls of 16 ms or more
  int rebuilds = 0;
  int panelPaints = 0;
  double repaintMs = 0, longestRepaintMs = 0;
};

// Counts the paint events of one widget.
struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Paint) paints++;
    return false;
  }
};

// Times the window's repaints (one per update request: every dirty widget painted and
// the backing store flushed).
struct RepaintTimer : QObject {
  int count = 0;
  double totalMs = 0, longestMs = 0;
  bool inside = false;
  bool eventFilter(QObject *o, QEvent *e) override {
    if (e->type() != QEvent::UpdateRequest || inside) return false;
    inside = true;
    QElapsedTimer t;
    t.start();
    QCoreApplication::sendEvent(o, e);
    double ms = t.nsecsElapsed() / 1e6;
    inside = false;
    count++;
    totalMs += ms;
    longestMs = std::max(longestMs, ms);
    return true;
  }
};

// The sheet's inputs as the sheet reads them, with nothing kept between reads.
std::vector<tpmenus::InfoSection> readAfresh(PlayerApp &app) {
  PlayerEngine *player = &app.player();
  tpmenus::InfoSources src;
  src.mediaInfo = [] { return tpmenus::MediaInfoInputs{}; };
  src.configJSON = [player] { return player->configJSON(); };
  src.codecSupport = [player](const std::string &c) { return player->codecSupport(c); };
  src.engineVersion = PlayerEngine::coreVersion();
  src.versions = [&app] { return app.shell().versions().asLines(); };
  tpmenus::InfoSheetCache fresh(std::move(src));
  return fresh.hardware(player->currentURL().value_or("").toStdString(), player->forceSoftwareDecode());
}

Run play(PlayerApp &app, const std::string &clip, Mode mode) {
  PlayerEngine &p = app.player();
  tpviews::SheetHost *host = app.window().sheetHost();
  app.shell().openLocal(clip);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!p.snapshot().isPlaying && std::chrono::steady_clock::now() < end) QTest::qWait(5);
  if (mode != Mode::noSheet)
    app.shell().templateShell().invokeMenuHandler("OpenHardwareInfoCommand", "", nullptr, std::nullopt, false);
  QMetaObject::Connection perSnapshot;
  if (mode == Mode::readPerSnapshot)
    perSnapshot = QObject::connect(&p, &PlayerEngine::snapshotChanged, &p, [&app] { (void)readAfresh(app); });

  // A 1 ms ticker: the longest gap between its ticks is the longest time the GUI thread
  // was busy with something else.
  Run r;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QWidget *body = host->body();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    double stall = (now - last) / 1e6 - 1.0;
    r.longestStallMs = std::max(r.longestStallMs, stall);
    if (stall >= 16) r.over16++;
    last = now;
    if (host->body() != body) {
      body = host->body();
      r.rebuilds++;
    }
  });
  QTest::qWait(200);  // past the opening itself
  PaintCounter counter;
  host->panel()->installEventFilter(&counter);
  RepaintTimer repaints;
  app.window().installEventFilter(&repaints);
  last = clock.nsecsElapsed();
  r.longestStallMs = 0;
  r.over16 = 0;
  tick.start();
  while (!p.snapshot().eof && std::chrono::steady_clock::now() < end) QTest::qWait(5);
  tick.stop();
  host->panel()->removeEventFilter(&counter);
  app.window().removeEventFilter(&repaints);
  r.repaintMs = repaints.count ? repaints.totalMs / repaints.count : 0;
  r.longestRepaintMs = repaints.longestMs;
  r.panelPaints = mode == Mode::noSheet ? 0 : counter.paints;
  QObject::disconnect(perSnapshot);
  r.presented = p.snapshot().presented;
  r.dropped = p.snapshot().dropped;
  auto &m = app.shell().menu();
  m.activeSheet.reset();
  m.publish();
  p.close();
  QTest::qWait(100);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("SDL_AUDIODRIVER", "dummy");
  tp_test::TempDir tmp("tp-menus-sheet");
  qputenv("TP2027_STORE_DIR", QByteArray::fromStdString(tmp / "store"));
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(tmp / "cache"));
  std::string clip = tmp / "1080p60.mp4";
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) +
                           " -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=8 -c:v libx264 "
                           "-preset ultrafast -pix_fmt yuv420p '" + clip + "'",
                       &rc);
  if (rc != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 2;
  }
  QApplication qapp(argc, argv);
  PlayerApp app;
  app.start({});
  app.window().resize(1600, 1000);
  app.window().setSection(tpshell::Section::player);
  // Alternating rounds, so that the load of the machine falls on both alike.
  constexpr int rounds = 3;
  std::vector<Run> none, sheet;
  for (int i = 0; i < rounds; ++i) {
    none.push_back(play(app, clip, Mode::noSheet));
    sheet.push_back(play(app, clip, Mode::sheet));
  }
  Run fresh = play(app, clip, Mode::readPerSnapshot);
  auto print = [](const char *what, const Run &r) {
    std::printf("  %-28s longest GUI stall %7.1f ms, %3d stalls >= 16 ms, presented %lld dropped %lld, sheet rebuilt %d,"
                " panel painted %d; window repaint %.1f ms on average, %.1f ms at most\n",
                what, r.longestStallMs, r.over16, (long long)r.presented, (long long)r.dropped, r.rebuilds,
                r.panelPaints, r.repaintMs, r.longestRepaintMs);
  };
  std::printf("1080p60, 8 s, window 1600x1000 offscreen, %d alternating rounds:\n", rounds);
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    print("hardware sheet open:", sheet[i]);
    print("no sheet (reference):", none[i]);
    ok = ok && sheet[i].dropped <= none[i].dropped;
  }
  print("inputs read per snapshot:", fresh);
  return ok ? 0 : 1;
}
