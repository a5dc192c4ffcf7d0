// A 100,000-entry network listing sorted, shown and scrolled end to end
// offscreen: the longest GUI-thread stall and the favourites lookups made.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "browse_model.h"
#include "browse_view.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "tp_testsupport.h"

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tp_test::TempDir tmp{"tp-browse-bench"};
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
  QApplication app(argc, argv);
  tpshell::ShellState shell([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });

  std::vector<tpshell::BrowseItem> listing;
  const int n = 100000;
  listing.reserve(n);
  for (int i = 0; i < n; ++i) {
    tpshell::BrowseItem it;
    it.isFolder = i % 10 == 0;
    it.name = (it.isFolder ? "Folder " : "Episode ") + std::to_string((i * 7919) % n) + (it.isFolder ? "" : ".mkv");
    it.path = "/share/" + it.name;
    it.size = 1000000 + i;
    it.mtimeUnix = 1700000000 + i;
    listing.push_back(std::move(it));
  }

  tpviews::BrowseListModel model(&shell.store());
  QListView view;
  view.setModel(&model);
  view.setItemDelegate(new tpviews::BrowseRowDelegate(&view));
  view.setUniformItemSizes(true);
  view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view.resize(720, 600);
  view.show();
  app.processEvents();

  QElapsedTimer t;
  t.start();
  model.setItems(tpshell::browseOrder(listing));
  view.viewport()->repaint();
  const double showMs = t.nsecsElapsed() / 1e6;

  QScrollBar *bar = view.verticalScrollBar();
  double worst = 0;
  int frames = 0;
  for (int v = 0; v <= bar->maximum(); v += view.viewport()->height()) {
    QElapsedTimer f;
    f.start();
    bar->setValue(v);
    view.viewport()->repaint();
    app.processEvents();
    worst = std::max(worst, f.nsecsElapsed() / 1e6);
    ++frames;
  }
  const size_t lookups = model.favouriteLookups();
  // Repainting every page again must not ask the store again.
  for (int v = 0; v <= bar->maximum(); v += view.viewport()->height() * 50) {
    bar->setValue(v);
    view.viewport()->repaint();
  }
  std::printf("browse listing of %d entries: sort+show %.1f ms, %d pages scrolled, longest page %.2f ms "
              "(goal 16 ms)\n",
              n, showMs, frames, worst);
  std::printf("favourites lookups: %zu for %d entries drawn once (reference: one per item); repaint extra %zu "
              "(reference 0)\n",
              lookups, n, model.favouriteLookups() - lookups);
  return 0;
}
