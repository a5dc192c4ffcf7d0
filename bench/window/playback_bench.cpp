// 1080p60 in the offscreen window: frames presented, dropped and painted with the bars shown,
// beside the same clip with the bars hidden, from the same run, and how often the top bar's
// badges were rebuilt. Goal: the bars add no drops.
#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdio>

#include "player_app.h"
#include "player_engine.h"
#include "player_view.h"
#include "root_window.h"
#include "shell_state.h"
#include "tp_testsupport.h"
#include "video_view.h"

namespace {
// Figures of one play of the clip: painted and rebuilds are differences over the run, presented
// and dropped are the engine's counts as they stand at its end.
struct Run {
  int64_t presented = 0, dropped = 0, painted = 0;
  int rebuilds = 0;
  double paintMs = 0;
};

Run play(PlayerApp &app, const std::string &clip, bool bars) {
  PlayerEngine &p = app.player();
  tpviews::PlayerView *v = app.window().playerView();
  app.shell().openLocal(clip);
  // One 20 s limit covers both the wait for the start and the wait for the end of the 8 s clip, so
  // a stalled player ends the run instead of hanging it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p.snapshot().isPlaying && std::chrono::steady_clock::now() < end) QTest::qWait(5);
  // Both runs share one window, so its running counts are taken here and subtracted at the end.
  int64_t painted0 = v->video()->painted();
  int rebuilds0 = v->topBar()->rebuilds();
  if (!bars) QTest::mouseClick(v->video(), Qt::LeftButton);
  // Waiting past the double-click interval keeps this click from pairing with the later one. The
  // run with bars waits as well, so both have the same timing.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  while (!p.snapshot().eof && std::chrono::steady_clock::now() < end) QTest::qWait(5);
  Run r;
  r.presented = p.snapshot().presented;
  r.dropped = p.snapshot().dropped;
  r.painted = v->video()->painted() - painted0;
  r.rebuilds = v->topBar()->rebuilds() - rebuilds0;
  // A second click undoes the first, so the next run starts from the same bars.
  if (!bars) QTest::mouseClick(v->video(), Qt::LeftButton);
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  p.close();
  return r;
}
}  // namespace

int main(int argc, char **argv) {
  // Qt picks its platform plugin when QApplication is constructed, so this has to be set before
  // that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("SDL_AUDIODRIVER", "dummy");
  tp_test::TempDir tmp("tp-window-play");
  qputenv("TP2027_STORE_DIR", QByteArray::fromStdString(tmp / "store"));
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
  Run hidden = play(app, clip, false);
  Run shown = play(app, clip, true);
  std::printf("1080p60, 8 s, window 1600x1000 offscreen:\n");
  std::printf("  bars shown : presented %lld dropped %lld painted %lld, top-bar rebuilds %d\n",
              (long long)shown.presented, (long long)shown.dropped, (long long)shown.painted, shown.rebuilds);
  std::printf("  bars hidden: presented %lld dropped %lld painted %lld (reference)\n", (long long)hidden.presented,
              (long long)hidden.dropped, (long long)hidden.painted);
  // Equal drops pass: 3 against 3 exits 0, 4 against 3 exits 1.
  return shown.dropped <= hidden.dropped ? 0 : 1;
}
