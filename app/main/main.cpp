// TARVEL PLAYER 2027: the window, the shell state and the player.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#include "player_engine.h"
#include "player_view.h"
#include "root_window.h"
#include "shell_state.h"
#include "single_instance.h"
#include "theme.h"
#include "video_view.h"

namespace {

// Command-line arguments as the desktop file's %U gives them: paths or file URLs; other
// URLs are not local files and are left out.
QStringList localPaths(const QStringList &args) {
  QStringList out;
  for (const QString &a : args) {
    if (a.startsWith("file:")) {
      QUrl u(a);
      if (u.isLocalFile()) out << u.toLocalFile();
      continue;
    }
    if (a.contains("://")) continue;
    out << QFileInfo(a).absoluteFilePath();
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  QApplication::setApplicationName("TARVEL PLAYER 2027");
  QApplication::setDesktopFileName("org.tarvelplayer.TarvelPlayer2027");
  QApplication app(argc, argv);
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setPalette(tpviews::Theme::darkPalette());
  QApplication::setWindowIcon(QIcon::fromTheme("org.tarvelplayer.TarvelPlayer2027"));

  QStringList files = localPaths(app.arguments().mid(1));
  QString storeDir = QString::fromStdString(tpshell::ShellState::storeDirectory());
  SingleInstance instance(storeDir);
  if (!instance.claim()) {
    if (SingleInstance::handOver(storeDir, files)) return 0;
    std::fprintf(stderr, "TARVEL PLAYER 2027: another instance holds the store but did not answer\n");
  }

  tpshell::ShellState shell;
  tpviews::VideoView *surface = nullptr;
  PlayerEngine player([&surface] { return tpviews::makeViewPlatform(surface); });
  shell.setOpenMedia([&player](const std::string &path, std::optional<double> start) {
    player.open(QString::fromStdString(path), start);
  });
  tpviews::RootWindow window(&shell, &player);
  surface = window.playerView()->video();
  shell.setFlash([&window](const std::string &t) { window.flash(QString::fromStdString(t)); });
  QObject::connect(&instance, &SingleInstance::filesReceived, &window, [&window](const QStringList &paths) {
    window.openFiles(paths);
    window.raise();
    window.activateWindow();
  });
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &window, [&window](Qt::ApplicationState s) {
    if (s != Qt::ApplicationActive) window.playerView()->showCursor();
  });
  // Closing the window quits; the player closes before anything it draws into goes away.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&player, &window] {
    window.playerView()->showCursor();
    player.close();
  });

  window.show();
  // Files from the command line open once the window is up.
  if (!files.isEmpty()) QTimer::singleShot(0, &window, [&window, files] { window.openFiles(files); });
  return app.exec();
}
