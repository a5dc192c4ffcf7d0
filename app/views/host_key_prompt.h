// The question put to the user about an SFTP server's host key, as an in-window overlay
// (the window dimmed, the panel centred): a key not trusted yet offers "Trust" and
// "Don't Trust"; a changed key is only a warning with "OK", never an override.
#pragma once

#include "dim_overlay.h"
#include "source_manager.h"

class QLabel;

namespace tpviews {

class HostKeyPrompt : public DimOverlay {
  Q_OBJECT
 public:
  // Covers host until answered; deletes itself then. server: the source's name and address.
  HostKeyPrompt(const tpshell::HostKeyCheck &key, const QString &server, QWidget *host);
  const tpshell::HostKeyCheck &key() const { return key_; }
  void answer(bool trust);

 signals:
  // trust is false for every answer to a changed key.
  void answered(bool trust);

 protected:
  void keyPressEvent(QKeyEvent *e) override;

 private:
  tpshell::HostKeyCheck key_;
  bool answered_ = false;
};

}  // namespace tpviews
