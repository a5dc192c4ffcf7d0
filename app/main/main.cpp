// TARVEL PLAYER 2027: the window, the shell state and the player.
#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

#include "player_app.h"
#include "theme.h"

int main(int argc, char **argv) {
  QApplication::setApplicationName("TARVEL PLAYER 2027");
  QApplication::setDesktopFileName("org.tarvelplayer.TarvelPlayer2027");
  QApplication app(argc, argv);
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setPalette(tpviews::Theme::darkPalette());
  QApplication::setWindowIcon(QIcon::fromTheme("org.tarvelplayer.TarvelPlayer2027"));

  QStringList files = PlayerApp::localPaths(app.arguments().mid(1));
  PlayerApp player;
  if (!player.claimOrHandOver(files)) return 0;
  player.start(files);
  return app.exec();
}
