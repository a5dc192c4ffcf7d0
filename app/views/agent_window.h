// The window side of the agent operations: the window picture and the window levers.
#pragma once

#include <QImage>

class QWidget;

namespace tpshell {
class ShellState;
}

namespace tpviews {

// The window as drawn, at its logical size, with an in-window sheet over its dimmed body
// (the sheets draw their own 45 % dimming). A null image for no window or an empty one.
QImage captureWindowImage(QWidget *window);
// The window the agent sees: the main window, else the active one, else the first visible
// top-level window, else the first top-level window.
QWidget *agentWindow();
// Installs the window levers of the agent operations (capture, full screen, the add-source
// sheet). GUI thread.
void installAgentWindowHooks(tpshell::ShellState *shell);

}  // namespace tpviews
