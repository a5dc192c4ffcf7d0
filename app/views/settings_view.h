// The settings section: the saved network sources with the one-line TPFS quick add, the
// agent control card's place, and one page of the template bundle. It shows the "Handler"
// alert that native handlers and shell operations raise, while the section is shown.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "dim_overlay.h"

class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class Badge;
class TemplateView;

// The alert as an in-window overlay: the window dimmed, the title ("Handler" unless given),
// the text and "OK". OK, Return, Escape and Space clear the shell's alert (or run dismiss when given).
class HandlerAlert : public DimOverlay {
  Q_OBJECT
 public:
  HandlerAlert(tpshell::ShellState *shell, QWidget *host, const QString &title = QStringLiteral("Handler"),
               std::function<void()> dismiss = {});
  void setMessage(const QString &text);
  QString message() const;
  void accept();

 protected:
  void keyPressEvent(QKeyEvent *e) override;

 private:
  tpshell::ShellState *shell_;
  std::function<void()> dismiss_;
  QLabel *message_;
};

// Puts the shell's alert, and a failed save of the settings, over a window as soon as it
// is raised, whatever section shows, and takes it down when it is cleared. One per window.
class HandlerAlertPresenter : public QObject {
  Q_OBJECT
 public:
  static HandlerAlertPresenter *attach(tpshell::ShellState *shell, QWidget *window);
  HandlerAlert *alert() const { return alert_; }
  HandlerAlert *saveAlert() const { return saveAlert_; }

 private:
  HandlerAlertPresenter(tpshell::ShellState *shell, QWidget *window);
  void sync();
  void syncSave();

  tpshell::ShellState *shell_;
  QWidget *window_;
  QPointer<HandlerAlert> alert_;
  QPointer<HandlerAlert> saveAlert_;
};

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(tpshell::ShellState *shell, QWidget *parent = nullptr);

  void quickAddTPFS();
  void selectTemplate(const std::string &name);
  const std::string &templateName() const { return templateName_; }
  QLineEdit *nameField() const { return nameField_; }
  QLineEdit *urlField() const { return urlField_; }
  TemplateView *templateView() const { return templateView_; }
  QMenu *templateMenu() const { return templateMenu_; }
  // Where the agent control card goes: an empty column between the two cards.
  QWidget *agentControlSlot() const { return agentSlot_; }
  HandlerAlert *alert() const { return presenter_ ? presenter_->alert() : nullptr; }

 signals:
  void addSourceRequested();

 protected:
  void showEvent(QShowEvent *e) override;
  void hideEvent(QHideEvent *e) override;

 private:
  QWidget *buildSourcesCard(QWidget *parent);
  QWidget *buildTemplatesCard(QWidget *parent);
  void refreshSources();
  void refreshTemplates();
  // The fields start again from their first values, as for a view made anew.
  void resetFields();

  tpshell::ShellState *shell_;
  std::string templateName_;
  QLineEdit *nameField_, *urlField_;
  Badge *savedBadge_, *templatesBadge_;
  QVBoxLayout *sourceRows_;
  QWidget *sourceList_ = nullptr;
  QWidget *agentSlot_;
  QToolButton *templateButton_;
  QMenu *templateMenu_;
  TemplateView *templateView_;
  QPointer<HandlerAlertPresenter> presenter_;
};

}  // namespace tpviews
