// What the desktop integration needs of the application's shell state.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

class PlayerEngine;

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The shell's one player.
  virtual PlayerEngine *player() = 0;
  // Opens the first URL that is not a folder (the first one when all are); the shell decides.
  virtual void openLocal(const QList<QUrl> &urls) = 0;
  // The last opened local folder, if one is stored.
  virtual std::optional<QString> lastLocalFolder() = 0;
  // Stops the agent control server (at termination).
  virtual void stopAgentControl() {}
};
