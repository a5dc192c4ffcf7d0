// The add-source sheet: an in-window overlay (the window dimmed, the panel
// centred, Escape closes) over the UI-free AddSourceForm.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "browse_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tpshell {
class ShellState;
struct HostKeyCheck;
struct MediaSource;
}

namespace tpviews {

class AddSourceSheet : public QWidget {
  Q_OBJECT
 public:
  // Covers host until closed; deletes itself then.
  AddSourceSheet(tpshell::ShellState *shell, QWidget *host);

  const tpshell::AddSourceForm &form() const { return form_; }
  void selectKind(tpshell::ProtocolKind k);
  void validate();
  // A save that would replace a saved source asks first, and replaces it only after the
  // new settings validate.
  void saveAndBrowse();
  // The question shown before a replacing save, while it is asked.
  QWidget *replacePrompt() const;
  void cancel();
  void toggleTemplatePreview();
  bool showsTemplatePreview() const { return showTemplatePreview_; }

 signals:
  void closed();

 protected:
  bool eventFilter(QObject *o, QEvent *e) override;
  void keyPressEvent(QKeyEvent *e) override;
  void paintEvent(QPaintEvent *e) override;

 private:
  void sync();
  void commit(const tpshell::MediaSource &candidate);
  void replaceAfterValidation(const tpshell::MediaSource &candidate, const tpshell::MediaSource &replaced);
  // Asks the user about the server's key; a trusted one is pinned and validated again.
  void askHostKey(const tpshell::HostKeyCheck &key, const tpshell::MediaSource &candidate);

  tpshell::ShellState *shell_;
  tpshell::AddSourceForm form_;
  // Shared with a running validation, which reports only while the sheet lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<QPushButton *> kindButtons_;
  QLineEdit *name_, *url_, *folder_, *user_, *password_, *key_;
  QLabel *folderLabel_, *userLabel_, *passwordLabel_, *keyLabel_, *banner_;
  QPushButton *validate_, *save_;
  QPushButton *preview_;
  bool showTemplatePreview_ = false;
  QStackedWidget *body_;
  QVBoxLayout *previewLayout_;
  QLabel *previewCaption_;
  class TemplateView *previewView_ = nullptr;
};

}  // namespace tpviews
