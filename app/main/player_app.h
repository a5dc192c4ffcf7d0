// The application as main() runs it: the shell state, the player, the window and the
// single-instance hand-over, wired together. Tests build it the same way.
#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class PlayerEngine;
class SingleInstance;
namespace tpmenus {
class ShellCommandHost;
}

namespace tpshell {
class ShellState;
}
namespace tpviews {
class RootWindow;
class VideoView;
}  // namespace tpviews

class PlayerApp : public QObject {
  Q_OBJECT
 public:
  PlayerApp();
  ~PlayerApp() override;

  // Command-line arguments as the desktop file's %U gives them: paths or file URLs; other
  // URLs are not local files and are left out.
  static QStringList localPaths(const QStringList &args);

  // Starts the engine's open of the file start() will open first, on a thread of its own, so
  // that it runs while the window is built; called before the application is made.
  static void openEarly(const QStringList &files);
  // Claims the store's bus name; false when another instance took the files instead.
  bool claimOrHandOver(const QStringList &files);
  // The line a second launch prints once the running player took its files.
  static QString handOverLine(qsizetype files);
  // Shows the window and opens the files once it is up.
  void start(const QStringList &files);
  // Runs once at quit: the desktop integration's teardown (sleep inhibit released, the
  // player closed), the cursor back.
  void teardown();
  bool tornDown() const { return tornDown_; }

  tpshell::ShellState &shell() { return *shell_; }
  PlayerEngine &player() { return *player_; }
  tpviews::RootWindow &window() { return *window_; }

 private:
  // Restores the window from minimised and raises it, as for files handed over.
  void bringForward();

  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<tpshell::ShellState> shell_;
  std::unique_ptr<tpmenus::ShellCommandHost> commands_;
  tpviews::VideoView *surface_ = nullptr;
  PlayerEngine *player_ = nullptr;
  std::unique_ptr<tpviews::RootWindow> window_;
  bool tornDown_ = false;
  bool started_ = false;
};
