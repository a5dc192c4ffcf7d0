// The window's menu bar: File, Playback, Audio, Video, Subtitles, View and Player Menu.
// Titles and enabled states follow the signals that change them; the player menu is
// rebuilt each time it opens. Bare-key shortcuts are window shortcuts, which a focused
// text field takes first.
#pragma once

#include <QMenuBar>

#include <functional>
#include <string>

class PlayerEngine;
class QAction;

namespace tpshell {
class ShellState;
}

namespace tpviews {

// What the bar does through the window and the desktop integration.
struct MenuBarActions {
  std::function<void()> openFile, openFolder, saveFrame, toggleFullScreen, exitFullScreen, quit;
  std::function<bool()> isFullScreen, isFloating;
  std::function<bool()> sidebarShown;
  std::function<void(bool)> showSidebar;
};

class MenuBar : public QMenuBar {
  Q_OBJECT
 public:
  MenuBar(tpshell::ShellState *shell, MenuBarActions actions, QWidget *parent = nullptr);

  // The action titled title (first match, menus searched depth first), for tests and the window.
  QAction *action(const QString &title) const;
  QMenu *menuTitled(const QString &title) const;
  QMenu *recentMenu() const { return recent_; }

  // Titles and enabled states from the current state.
  void refresh();

 private:
  QAction *add(QMenu *m, const QString &title, const QKeySequence &key, std::function<void()> fn,
               bool needsMedia = false);
  void invoke(const std::string &name, const std::string &parameter);
  void buildRecent();

  tpshell::ShellState *shell_;
  PlayerEngine *player_;
  MenuBarActions actions_;
  QList<QAction *> mediaActions_;
  QMenu *recent_ = nullptr;
  QAction *mute_ = nullptr, *floating_ = nullptr, *exitFull_ = nullptr, *sidebar_ = nullptr;
};

}  // namespace tpviews
