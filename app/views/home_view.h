// The home section: the shell's home rows as strips of poster tiles, or an
// explanation with the model's statistics while there are none.
#pragma once

#include <QScrollArea>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "records.h"

class QVBoxLayout;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class PosterTile;

class HomeView : public QScrollArea {
  Q_OBJECT
 public:
  explicit HomeView(tpshell::ShellState *shell, QWidget *parent = nullptr);

  // "2019 · S2E5 · 45%", "watched", "".
  static QString caption(const tpshell::HomeCell &cell);
  // Tiles are made in batches as a strip scrolls, rows in batches as the page scrolls.
  static constexpr int kTileBatch = 24;
  static constexpr int kRowBatch = 3;

  // What a click on a playable tile does; the shell's play(cell:) unless replaced.
  void setPlayHandler(std::function<void(const tpshell::HomeCell &)> f) { play_ = std::move(f); }
  void play(const tpshell::HomeCell &cell);
  // Rebuilds from the shell's published rows.
  void refresh();
  // Row blocks made so far.
  size_t rowsMade() const { return rowsMade_; }

 protected:
  void resizeEvent(QResizeEvent *e) override;

 private:
  using Rows = std::shared_ptr<const std::vector<tpshell::HomeRow>>;
  // Makes row blocks until they fill the page and a batch beyond, or a batch when scrolled near the end.
  void fillRows(bool nearEnd);
  QWidget *makeRow(size_t index);
  void addTiles(QWidget *strip, const tpshell::HomeRow &row, size_t *made);
  tpshell::ShellState *shell_;
  QWidget *column_;
  QVBoxLayout *layout_;
  Rows rows_;
  size_t rowsMade_ = 0;
  int madeHeight_ = 0;
  std::function<void(const tpshell::HomeCell &)> play_;
};

}  // namespace tpviews
