// The remote section: the listener's status and port, the last state a peer sent, the
// agent control card and the remote-control command vocabulary. Showing it starts the
// listener when it is not listening; it redraws on each change the listener announces.
#pragma once

#include <QWidget>

#include <vector>

class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class Badge;

class RemoteView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCellMinWidth = 104, kCellSpacing = 6;

  // port: where showing starts the listener (the remote-control port unless a test says).
  explicit RemoteView(tpshell::ShellState *shell, QWidget *parent = nullptr, int port = 3320);

  void refresh();
  // The layout where the agent control card goes (between the peer card and the
  // vocabulary); empty until that card is built.
  QVBoxLayout *agentSlot() const { return agentSlot_; }

  // What the view shows, for tests.
  Badge *statusBadge() const { return status_; }
  Badge *deviceBadge() const { return device_; }
  QLabel *peerTitle() const { return title_; }
  Badge *playBadge() const { return play_; }
  QLabel *lastLine() const { return last_; }
  QLabel *errorLine() const { return error_; }
  QLabel *uriLine() const { return uri_; }
  QLabel *vocabularyHeading() const { return heading_; }
  std::vector<QLabel *> vocabularyCells() const { return cells_; }
  int vocabularyColumns() const { return columns_; }

 protected:
  void showEvent(QShowEvent *e) override;
  void resizeEvent(QResizeEvent *e) override;

 private:
  void buildVocabulary();
  void placeCells();

  tpshell::ShellState *shell_;
  int port_;
  Badge *status_, *device_, *play_;
  QLabel *title_, *last_, *error_, *uri_, *heading_;
  QVBoxLayout *agentSlot_;
  QWidget *grid_;
  QGridLayout *gridLayout_;
  std::vector<QLabel *> cells_;
  int columns_ = 0;
};

}  // namespace tpviews
