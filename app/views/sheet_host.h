// The in-window sheets: the window dimmed, a panel centred over it with a title bar and
// "Done", the body chosen by the menu state's active sheet. Done and Escape clear it.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "player_menu_state.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tpmenus {
class InfoSheetCache;
}
namespace tpshell {
class ShellState;
class SubtitleOperations;
}

namespace tpviews {

class SheetHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr int minWidth = 520, minHeight = 380;

  // Covers parent and follows its size.
  SheetHost(tpshell::ShellState *shell, QWidget *parent);
  ~SheetHost() override;

  // The online search the download sheet shows; the command host owns it.
  void setSubtitleOperations(tpshell::SubtitleOperations *ops) { subtitles_ = ops; }

  std::optional<tpmenus::PlayerSheet> shown() const { return shown_; }
  QWidget *body() const { return body_; }
  QWidget *panel() const { return panel_; }
  QPushButton *doneButton() const { return done_; }
  QLabel *titleLabel() const { return title_; }
  static QString title(tpmenus::PlayerSheet s);
  // "%+.0f ms  (%+.2f s)" of a delay in seconds.
  static QString delayText(double seconds);

 protected:
  bool event(QEvent *e) override;
  bool eventFilter(QObject *o, QEvent *e) override;
  void keyPressEvent(QKeyEvent *e) override;
  void paintEvent(QPaintEvent *) override;
  void mousePressEvent(QMouseEvent *) override {}

 private:
  void follow();
  void dismiss();
  void layoutPanel();
  void rebuildBody();
  void setBody(QWidget *w);
  QWidget *delayBody();
  QWidget *tracksBody();
  void invoke(const std::string &name, const std::string &parameter, const std::string &section, bool notice);

  tpshell::ShellState *shell_;
  tpshell::SubtitleOperations *subtitles_ = nullptr;
  std::unique_ptr<tpmenus::InfoSheetCache> cache_;
  std::optional<tpmenus::PlayerSheet> shown_;
  QWidget *panel_;
  QLabel *title_;
  QPushButton *done_;
  QVBoxLayout *panelLayout_;
  QWidget *body_ = nullptr;
  QTimer *mediaTimer_;
};

}  // namespace tpviews
