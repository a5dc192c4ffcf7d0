// A 100,000-entry network listing connected, shown and scrolled end to end offscreen
// through the shell state and the browse view: the longest GUI-thread stall while it is
// listed, sorted and shown, the longest scroll page, and the favourites lookups made.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "browse_model.h"
#include "browse_view.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "tp_testsupport.h"

namespace {

const int n = 100000;

QList<ProtocolEntry> entries() {
  QList<ProtocolEntry> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    ProtocolEntry e;
    e.isFolder = i % 10 == 0;
    e.name = QString(e.isFolder ? "Folder %1" : "Episode %1.mkv").arg((i * 7919) % n).toStdString();
    e.path = "/share/" + e.name;
    e.size = e.isFolder ? -1 : 1000000 + i;
    e.mtimeUnix = 1700000000 + i;
    out.push_back(std::move(e));
  }
  return out;
}

// The longest gap between beats of a 1 ms timer: how long the GUI thread was blocked.
struct Heartbeat {
  QTimer timer;
  QElapsedTimer clock;
  double last = 0, worst = 0;
  Heartbeat() {
    timer.setInterval(1);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const double now = clock.nsecsElapsed() / 1e6;
      worst = std::max(worst, now - last);
      last = now;
    });
  }
  void start() {
    worst = 0;
    clock.start();
    last = 0;
    timer.start();
  }
  double stop() {
    timer.stop();
    return std::max(worst, clock.nsecsElapsed() / 1e6 - last);
  }
};

}  // namespace

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tp_test::TempDir tmp{"tp-browse-bench"};
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
  QApplication app(argc, argv);
  tpshell::ShellState shell([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  const QList<ProtocolEntry> listing = entries();
  tpshell::SourceManager::Network net;
  net.validateViaTprch = [](const QString &) {
    ProtocolValidationResult r;
    r.ok = true;
    return r;
  };
  net.validateViaTpffa = [](const QString &, const QString &, const QString &) {
    ProtocolValidationResult r;
    r.ok = true;
    return r;
  };
  auto list = [&listing] {
    ProtocolListResult r;
    r.ok = true;
    r.entries = listing;
    return r;
  };
  net.listViaTprch = [list](const QString &, const QString &, const QString &) { return list(); };
  net.listViaTpffa = [list](const QString &, const QString &, const QString &, const QString &, const QString &) {
    return list();
  };
  shell.sourceManager().setNetwork(net);

  tpviews::BrowseView view(&shell, nullptr);
  view.resize(720, 600);
  view.show();
  app.processEvents();
  QListView *list_ = view.networkList();
  tpviews::BrowseListModel *model = view.networkModel();

  QScrollBar *bar = list_->verticalScrollBar();
  const tpshell::MediaSource source("bench", "Bench", "WebDAV", "http://127.0.0.1:1/dav", "", "", "", std::nullopt);
  // Connects and waits until the whole listing is laid out, the GUI thread beating all along.
  auto listOnce = [&](double &stall) {
    Heartbeat beat;
    QElapsedTimer total;
    total.start();
    beat.start();
    int published = 0;
    QMetaObject::Connection c =
        QObject::connect(&shell, &tpshell::ShellState::listingChanged, [&] { published += model->rowCount() == n; });
    shell.connect(source);
    auto laidOut = [&] {
      return published > 0 && model->rowCount() == n && bar->maximum() > 0 &&
             bar->maximum() + bar->pageStep() >= n - 1;
    };
    while (!laidOut() && total.elapsed() < 60000) app.processEvents(QEventLoop::AllEvents, 5);
    list_->viewport()->repaint();
    app.processEvents();
    stall = beat.stop();
    QObject::disconnect(c);
    return laidOut() ? total.nsecsElapsed() / 1e6 : -1.0;
  };
  double firstStall = 0, againStall = 0;
  const double firstMs = listOnce(firstStall);
  const double againMs = listOnce(againStall);  // the same listing replaced by a fresh one
  if (firstMs < 0 || againMs < 0) {
    std::fprintf(stderr, "the listing never arrived (%d rows)\n", model->rowCount());
    return 1;
  }

  // The reference: the same sort run where the view used to run it, on the GUI thread.
  QElapsedTimer s;
  s.start();
  const auto sorted = tpshell::browseOrder(shell.listing());
  const double sortOnGui = s.nsecsElapsed() / 1e6;

  std::vector<int> pages;
  for (int v = 0; v <= bar->maximum(); v += std::max(1, bar->pageStep())) pages.push_back(v);
  pages.push_back(bar->maximum());
  std::vector<double> took;
  took.reserve(pages.size());
  for (int v : pages) {
    QElapsedTimer f;
    f.start();
    bar->setValue(v);
    list_->viewport()->repaint();
    app.processEvents();
    took.push_back(f.nsecsElapsed() / 1e6);
  }
  std::vector<double> byTime = took;
  std::sort(byTime.begin(), byTime.end());
  const double worst = byTime.back();
  const double p999 = byTime[std::min(byTime.size() - 1, size_t(double(byTime.size()) * 0.999))];
  const size_t over = size_t(std::count_if(took.begin(), took.end(), [](double t) { return t > 16; }));
  // The last pages' marks are still on their way from the store.
  QElapsedTimer drain;
  drain.start();
  while (drain.elapsed() < 100) app.processEvents(QEventLoop::AllEvents, 5);
  const size_t lookups = model->favouriteLookups();
  // Drawing the same pages again must not ask the store again.
  for (size_t i = 0; i < pages.size(); i += 50) {
    bar->setValue(pages[i]);
    list_->viewport()->repaint();
    app.processEvents();
  }
  std::printf("browse listing of %d entries, connected, listed, sorted off the GUI thread and laid out: "
              "%.0f ms, longest GUI-thread stall %.2f ms; listed again over it: %.0f ms, longest stall %.2f ms "
              "(goal 16 ms; the same sort on the GUI thread alone takes %.1f ms)\n",
              n, firstMs, firstStall, againMs, againStall, sortOnGui);
  std::printf("scrolled end to end: %zu pages, longest page %.2f ms, 99.9th percentile %.2f ms, %zu pages over "
              "16 ms (goal 16 ms)\n",
              pages.size(), worst, p999, over);
  std::printf("favourites lookups: %zu for %d entries drawn once (reference: one per item); repaint extra %zu "
              "(reference 0)\n",
              lookups, n, model->favouriteLookups() - lookups);
  return sorted.size() == size_t(n) ? 0 : 1;
}
