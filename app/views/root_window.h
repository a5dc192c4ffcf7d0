// The application's one window: the sidebar of the six sections and the section shown
// beside it; titles from the player, section requests from the shell state, drops, the
// open dialogs, full screen and the toast line.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "sections.h"

class DesktopShell;
class PlayerEngine;
class QListWidget;
class QMenu;
class QStackedWidget;
class QTimer;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class HostKeyPrompt;
class MenuBar;
class SheetHost;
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
  MenuBar *menuBarView() const { return menuBar_; }
  SheetHost *sheetHost() const { return sheets_; }
  QMenu *playerContextMenu() const { return playerContextMenu_; }
  QWidget *page(tpshell::Section s) const;

  // The second half of start-up; runs once per process, however often the window shows.
  void startUp();
  static bool startUpRan();
  // What the desktop integration reaches the shell state through.
  DesktopShell *desktopShell() const { return desktopShell_.get(); }

  QString windowSubtitle() const;
  void refreshTitle();
  // Shows the section and gives the keyboard to its content (a browse listing's rows).
  void focusSection(tpshell::Section s);

 protected:
  void showEvent(QShowEvent *) override;
  void changeEvent(QEvent *) override;
  bool eventFilter(QObject *o, QEvent *e) override;

 private:
  void askHostKey();
  void showStoreAlert();

  tpshell::ShellState *shell_;
  PlayerEngine *player_;
  QListWidget *sidebar_;
  QStackedWidget *stack_;
  PlayerView *player_view_;
  MenuBar *menuBar_ = nullptr;
  SheetHost *sheets_ = nullptr;
  QMenu *playerContextMenu_ = nullptr;
  tpshell::Section section_ = tpshell::Section::home;
  std::unique_ptr<DesktopShell> desktopShell_;
  QPointer<HostKeyPrompt> hostKeyPrompt_;
};

}  // namespace tpviews
