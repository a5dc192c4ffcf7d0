// TARVEL PLAYER 2027: the window, the shell state and the player.
#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "player_app.h"
#include "theme.h"

namespace {

int g_quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  char c = 1;
  ssize_t n = ::write(g_quitPipe[1], &c, 1);
  (void)n;
}

// SIGTERM and SIGINT end the run the way closing the window does, teardown included.
void quitOnSignals(QApplication &app) {
  if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto *n = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(n, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  // SDL would otherwise take SIGTERM and SIGINT for its own event queue, which nothing reads.
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
  QApplication::setApplicationName("TARVEL PLAYER 2027");
  QApplication::setDesktopFileName("tarvelplayer2027");
  QApplication app(argc, argv);
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setPalette(tpviews::Theme::darkPalette());
  QApplication::setWindowIcon(tpviews::appIcon());
  quitOnSignals(app);

  QStringList files = PlayerApp::localPaths(app.arguments().mid(1));
  PlayerApp::openEarly(files);
  PlayerApp player;
  if (!player.claimOrHandOver(files)) return 0;
  player.start(files);
  return app.exec();
}
