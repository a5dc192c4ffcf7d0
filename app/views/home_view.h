// The home section: the shell's home rows as strips of poster tiles, or an
// explanation with the model's statistics while there are none.
#pragma once

#include <QScrollArea>
#include <QString>

#include <functional>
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
  // Tiles are made in batches as a strip scrolls.
  static constexpr int kTileBatch = 24;

  // What a click on a playable tile does; the shell's play(cell:) unless replaced.
  void setPlayHandler(std::function<void(const tpshell::HomeCell &)> f) { play_ = std::move(f); }
  void play(const tpshell::HomeCell &cell);
  // Rebuilds from the shell's published rows.
  void refresh();

 private:
  void addTiles(QWidget *strip, const tpshell::HomeRow &row, size_t *made);
  tpshell::ShellState *shell_;
  QWidget *column_;
  QVBoxLayout *layout_;
  std::vector<tpshell::HomeRow> rows_;
  std::function<void(const tpshell::HomeCell &)> play_;
};

}  // namespace tpviews
