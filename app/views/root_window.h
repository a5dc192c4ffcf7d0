// The application's one window: the sidebar of the six sections and the section shown
// beside it; titles from the player, section requests from the shell state, drops, the
// open dialogs, full screen and the toast line.
#pragma once

#include <QMainWindow>

#include <functional>
#include <optional>

#include "sections.h"

class PlayerEngine;
class QListWidget;
class QStackedWidget;
class QTimer;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class PlayerView;
class VideoView;

class RootWindow : public QMainWindow {
  Q_OBJECT
 public:
  RootWindow(tpshell::ShellState *shell, PlayerEngine *player, QWidget *parent = nullptr);
  ~RootWindow() override;

  tpshell::Section section() const { return section_; }
  void setSection(tpshell::Section s);
  PlayerView *playerView() const { return player_view_; }
  QListWidget *sidebar() const { return sidebar_; }
  QWidget *page(tpshell::Section s) const;

  // The second half of start-up; runs once per process, however often the window shows.
  void startUp();
  static bool startUpRan();
  // Hands files to the shell state: the first one that is not a folder plays.
  void openFiles(const QStringList &paths);

  void presentOpenFile();
  void presentOpenFolder();
  void toggleFullScreen();
  void flash(const QString &text);
  std::optional<QString> toast() const { return toast_; }
  void saveScreenshot();

  QString windowSubtitle() const;
  void refreshTitle();

  // The open dialogs' choice is taken from here when set (tests).
  std::function<QString(bool folder, const QString &startDir)> chooseForTests;

 protected:
  void showEvent(QShowEvent *) override;
  void dragEnterEvent(QDragEnterEvent *) override;
  void dropEvent(QDropEvent *) override;
  void changeEvent(QEvent *) override;

 private:
  tpshell::ShellState *shell_;
  PlayerEngine *player_;
  QListWidget *sidebar_;
  QStackedWidget *stack_;
  PlayerView *player_view_;
  tpshell::Section section_ = tpshell::Section::home;
  std::optional<QString> toast_;
  QTimer *toastTimer_;
};

}  // namespace tpviews
