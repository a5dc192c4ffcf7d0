// The agent control card of the settings and remote sections: the embedded server's
// switch, address and modes, its addresses and status, pairing and token revocation.
// It shows the engine's published state and calls the engine; two cards may share one.
#pragma once

#include <QFrame>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace tpshell {
class AgentControlEngine;
}

namespace tpviews {

class Badge;

class AgentControlCard : public QFrame {
  Q_OBJECT
 public:
  explicit AgentControlCard(tpshell::AgentControlEngine *agent, QWidget *parent = nullptr);
  ~AgentControlCard() override;

  // The parts a user reaches (tests drive them).
  QCheckBox *serverSwitch() const { return server_; }
  QLineEdit *hostField() const { return host_; }
  QLineEdit *portField() const { return port_; }
  QPushButton *applyButton() const { return apply_; }
  QCheckBox *mcpToggle() const { return mcp_; }
  QCheckBox *authToggle() const { return auth_; }
  QCheckBox *readOnlyToggle() const { return readOnly_; }
  QLabel *warningLine() const { return warning_; }
  QPushButton *pairButton() const { return pair_; }
  QLabel *pairingCodeLabel() const { return code_; }
  QLabel *tokenLine() const { return tokens_; }
  QPushButton *revokeButton() const { return revoke_; }
  QLabel *errorLine() const { return error_; }
  Badge *statusBadge() const { return status_; }
  Badge *mcpBadge() const { return mcpBadge_; }
  Badge *readOnlyBadge() const { return roBadge_; }
  QWidget *addressBox() const { return addresses_; }
  QLabel *restAddress() const { return rest_; }
  QLabel *mcpAddress() const { return mcpURL_; }

 protected:
  void showEvent(QShowEvent *e) override;
  void hideEvent(QHideEvent *e) override;

 private:
  void commitFields();
  void applyAndRun();
  void saveAndRestartIfRunning();
  void sync();
  void followBoundPort();

  tpshell::AgentControlEngine *agent_;
  bool synced_ = false;
  QTimer *poll_;
  Badge *status_, *mcpBadge_, *roBadge_;
  QWidget *addresses_, *mcpLine_;
  QLabel *rest_, *mcpURL_;
  QCheckBox *server_, *mcp_, *auth_, *readOnly_;
  QLineEdit *host_, *port_;
  QPushButton *apply_, *pair_, *revoke_;
  QLabel *warning_, *code_, *tokens_, *error_;
};

}  // namespace tpviews
