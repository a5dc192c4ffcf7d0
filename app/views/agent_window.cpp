/*
 * Chooses one of the application's top-level widgets as the window to act on, turns it into a
 * picture, and fills a shared hook table with closures that do this when called. The window is
 * looked up again at each call, so no window pointer is held in between.
 */
#include "agent_window.h"
#include "snapshot_hook.h"

#include <QApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>

#include "add_source_sheet.h"
#include "agent_tool_operations.h"
#include "desktop_integration.h"
#include "root_window.h"
#include "shell_state.h"

namespace tpviews {

QImage captureWindowImage(QWidget *window) {
  QImage img = SnapshotHook::capture(window);
  // This changes the image's scale tag and leaves its pixels alone.
  img.setDevicePixelRatio(1.0);
  return img;
}

QWidget *agentWindow() {
  const auto tops = QApplication::topLevelWidgets();
  for (QWidget *w : tops)
    if (qobject_cast<RootWindow *>(w)) return w;
  if (QWidget *active = QApplication::activeWindow()) return active;
  for (QWidget *w : tops)
    if (w->isVisible() && w->isWindow()) return w;
  for (QWidget *w : tops)
    if (w->isWindow()) return w;
  return nullptr;
}

void installAgentWindowHooks(tpshell::ShellState *shell) {
  QPointer<tpshell::ShellState> alive(shell);
  auto &hooks = tpshell::agentWindowHooks();
  hooks.captureWindow = [] { return captureWindowImage(agentWindow()); };
  hooks.isFullScreen = [] { return DesktopIntegration::shared().isFullScreen(); };
  hooks.exitFullScreen = [] { DesktopIntegration::shared().exitFullScreen(); };
  hooks.toggleFullScreen = [] { DesktopIntegration::shared().toggleFullScreen(); };
  // The hook can outlive the shell, so it holds a guarded pointer that turns null with it.
  hooks.showAddSourceSheet = [alive] {
    tpshell::ShellState *shell = alive.data();
    if (!shell) return;
    QWidget *win = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (qobject_cast<RootWindow *>(w)) win = w;
    // An open sheet found under the window stops a second one.
    if (win && !win->findChild<AddSourceSheet *>()) new AddSourceSheet(shell, win);
  };
}

}  // namespace tpviews
