/*
 * Lays the shell's home rows out as a column of poster strips, making widgets only as they come
 * near the view. refresh() empties the column, takes a shared snapshot of the rows and makes the
 * first blocks; later resizes and vertical scrolling go through fillRows and makeRow for more,
 * while each strip adds its own tiles through addTiles as it moves sideways. A click travels from
 * the tile to HomeView::play, which hands the cell to the replaced handler or to the shell. rows_,
 * rowsMade_ and madeHeight_ belong together: fillRows does nothing while rows_ is null, and it
 * expects the trailing stretch to be in the column already.
 */
#include "home_view.h"

#include <QFont>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>

#include "poster_loader.h"
#include "poster_tile.h"
#include "shell_state.h"
#include "theme.h"

namespace tpviews {

namespace {

QLabel *text(const QString &t, int pt, QColor c, QWidget *parent, bool bold = false, bool mono = false) {
  auto *l = new QLabel(t, parent);
  QFont f = l->font();
  if (mono) f.setFamily("monospace");
  f.setPointSize(pt);
  f.setBold(bold);
  l->setFont(f);
  l->setStyleSheet(QString("color: %1; background: transparent;").arg(Theme::rgba(c)));
  return l;
}

// A tile that plays its cell on a click; disabled tiles are dimmed and ignore clicks.
class TileButton : public QWidget {
 public:
  TileButton(HomeView *home, tpshell::HomeCell cell, QWidget *parent)
      : QWidget(parent), home_(home), cell_(std::move(cell)) {
    setObjectName("home-tile");
    auto *l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    std::optional<QString> url;
    if (cell_.posterURL) url = QString::fromStdString(*cell_.posterURL);
    const QString cap = HomeView::caption(cell_);
    // An empty caption is passed as no caption at all, not as an empty string.
    auto *tile = new PosterTile(url, QString::fromStdString(cell_.title),
                                cap.isEmpty() ? std::nullopt : std::optional<QString>(cap), cell_.progress, this);
    // The tile covers the whole widget and would be the target of the mouse; letting events
    // through brings them to mouseReleaseEvent below.
    tile->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->addWidget(tile);
    setFixedWidth(118);
    setEnabled(cell_.playable);
    if (!cell_.playable) {
      auto *dim = new QGraphicsOpacityEffect(this);
      dim->setOpacity(0.45);
      setGraphicsEffect(dim);
    }
    setCursor(cell_.playable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  const tpshell::HomeCell &cell() const { return cell_; }

 protected:
  void mouseReleaseEvent(QMouseEvent *e) override {
    // Playing waits for the release, so pressing a tile and letting go outside its rectangle plays
    // nothing.
    if (e->button() == Qt::LeftButton && isEnabled() && rect().contains(e->position().toPoint()))
      home_->play(cell_);
  }

 private:
  HomeView *home_;
  tpshell::HomeCell cell_;
};

}  // namespace

// Joins only the parts that are known: a year below 1 is left out, and a season without an episode
// (or the reverse) gives no "S…E…" part. With none of them the result is empty, which the tile
// constructor tests for.
QString HomeView::caption(const tpshell::HomeCell &c) {
  QStringList parts;
  if (c.year >= 1) parts << QString::number(c.year);
  if (c.season && c.episode) parts << QString("S%1E%2").arg(*c.season).arg(*c.episode);
  // The cast cuts the fraction off, so a progress of 0.456 reads "45%" and 0.999 reads "99%", not
  // "100%".
  if (c.resume == tpshell::ResumeAction::resume) parts << QString::number(int64_t(c.progress * 100)) + "%";
  else if (c.resume == tpshell::ResumeAction::finished) parts << "watched";
  return parts.join(QString::fromUtf8(" \u00B7 "));
}

HomeView::HomeView(tpshell::ShellState *shell, QWidget *parent) : QScrollArea(parent), shell_(shell) {
  PosterLoader::installIfUnset();
  setObjectName("page-home");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setStyleSheet("QScrollArea { background: black; }");
  column_ = new QWidget(this);
  column_->setObjectName("home-column");
  column_->setStyleSheet("#home-column { background: black; }");
  layout_ = new QVBoxLayout(column_);
  layout_->setSpacing(22);
  layout_->setContentsMargins(0, 18, 0, 18);
  setWidget(column_);
  connect(shell_, &tpshell::ShellState::homeChanged, this, &HomeView::refresh);
  // More rows as the page nears its end.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
    // True within two viewport heights of the end: with a 600 px viewport and a maximum of 3000,
    // from v = 1800 on.
    if (v + viewport()->height() * 2 >= verticalScrollBar()->maximum()) fillRows(true);
  });
  refresh();
}

void HomeView::play(const tpshell::HomeCell &cell) {
  if (play_) play_(cell);
  else shell_->play(cell);
}

// Adds the next batch to a strip and advances *made, which is both the next cell to make and the
// layout position for its tile. That holds because the strip's layout has only tiles, in cell
// order, followed by one stretch. A row of 60 cells grows to 24, 48 and then 60 tiles; after that
// the loop doesn't run.
void HomeView::addTiles(QWidget *strip, const tpshell::HomeRow &row, size_t *made) {
  auto *l = static_cast<QHBoxLayout *>(strip->layout());
  const size_t end = std::min(row.cells.size(), *made + size_t(kTileBatch));
  for (; *made < end; ++*made) l->insertWidget(int(*made), new TileButton(this, row.cells[*made], strip));
}

void HomeView::refresh() {
  // Removing rows can scroll the page, which asks for rows: none until the new ones are set.
  rows_.reset();
  while (QLayoutItem *it = layout_->takeAt(0)) {
    if (QWidget *w = it->widget()) {
      // Gone from the tree at once; deleted once any click handler inside it has returned.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() gives the item up to the caller, and deleting it does not delete its widget, so
    // both need their own cleanup.
    delete it;
  }
  rowsMade_ = 0;
  madeHeight_ = 0;
  // Strips still waiting for deletion hold their own pointer to the previous snapshot, so
  // replacing it here doesn't pull the cells from under their scroll handlers.
  rows_ = std::make_shared<const std::vector<tpshell::HomeRow>>(shell_->homeRows());
  if (rows_->empty()) {
    auto *box = new QWidget(column_);
    box->setObjectName("home-empty");
    auto *l = new QVBoxLayout(box);
    l->setSpacing(10);
    l->setContentsMargins(20, 60, 20, 0);
    l->addWidget(text("Nothing to show yet", 22, Theme::label(), box, true));
    auto *why = text("Pick a source in Browse, or open a folder — the home rows are built by the engine from what "
                     "the file client returns.",
                     13, Theme::secondary(), box);
    why->setWordWrap(true);
    l->addWidget(why);
    const std::string &stats = shell_->homeStats();
    // An empty JSON object says as little as an empty string, so neither gets a label.
    if (!stats.empty() && stats != "{}") {
      auto *s = text(QString::fromStdString(stats), 11, Theme::tertiary(), box, false, true);
      s->setObjectName("home-stats");
      s->setTextInteractionFlags(Qt::TextSelectableByMouse);
      s->setWordWrap(true);
      l->addWidget(s);
    }
    layout_->addWidget(box);
    layout_->addStretch(1);
    return;
  }
  // The stretch has to go in first: fillRows inserts each block just before the last item, which
  // keeps the rows in order and pushed to the top.
  layout_->addStretch(1);
  fillRows(false);
}

// A taller viewport can need more rows than were made so far; a smaller one removes none.
void HomeView::resizeEvent(QResizeEvent *e) {
  QScrollArea::resizeEvent(e);
  fillRows(false);
}

// Makes blocks until their summed height reaches two pages; nearEnd makes up to kRowBatch blocks
// even if that height is already reached. With a 700 px viewport the goal is 1400, so blocks of
// 250 px plus 22 px spacing stop after the sixth (5 give 1360, 6 give 1632).
void HomeView::fillRows(bool nearEnd) {
  if (!rows_ || rowsMade_ >= rows_->size()) return;
  // The page's height before the first resize is a guess.
  const int page = std::max(viewport()->height(), 480);
  size_t batch = nearEnd ? size_t(kRowBatch) : 0;
  while (rowsMade_ < rows_->size() && (madeHeight_ < 2 * page || batch > 0)) {
    QWidget *block = makeRow(rowsMade_++);
    layout_->insertWidget(layout_->count() - 1, block);  // before the stretch
    madeHeight_ += block->sizeHint().height() + layout_->spacing();
    // The counter is unsigned: it must stop at 0, since going below would wrap round and make
    // every remaining row.
    if (batch) --batch;
  }
}

QWidget *HomeView::makeRow(size_t index) {
  const tpshell::HomeRow &row = (*rows_)[index];
  auto *block = new QWidget(column_);
  block->setObjectName("home-row");
  auto *bl = new QVBoxLayout(block);
  bl->setSpacing(8);
  bl->setContentsMargins(0, 0, 0, 0);
  auto *header = new QWidget(block);
  auto *hl = new QHBoxLayout(header);
  hl->setSpacing(8);
  hl->setContentsMargins(20, 0, 20, 0);
  auto *icon = new QLabel(header);
  icon->setPixmap(symbolIcon(tpshell::systemImage(row.kind), Theme::accent(), 16).pixmap(14, 14));
  hl->addWidget(icon);
  // A row without a title is headed by its key.
  auto *title = text(QString::fromStdString(row.title.empty() ? row.key : row.title), 14, Theme::label(), header, true);
  title->setObjectName("home-row-title");
  hl->addWidget(title);
  if (row.truncated) {
    auto *cap = new Badge("cap", Theme::tertiary(), header);
    cap->setObjectName("home-row-cap");
    hl->addWidget(cap);
  }
  hl->addStretch(1);
  // Counts the cells in the row, not the tiles made so far.
  auto *count = text(QString::number(row.cells.size()), 11, Theme::tertiary(), header, false, true);
  count->setObjectName("home-row-count");
  hl->addWidget(count);
  bl->addWidget(header);

  auto *scroll = new QScrollArea(block);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet("background: black;");
  auto *strip = new QWidget(scroll);
  auto *sl = new QHBoxLayout(strip);
  sl->setSpacing(12);
  sl->setContentsMargins(20, 0, 20, 0);
  // Added before the tiles so that addTiles can insert ahead of it; it also keeps a short row at
  // the left edge.
  sl->addStretch(1);
  // The count must outlive this function, as the scroll handler below goes on from where the first
  // batch stopped.
  auto made = std::make_shared<size_t>(0);
  addTiles(strip, row, made.get());
  scroll->setWidget(strip);
  // Measured only after the first batch is in, because the tiles give the strip its height.
  scroll->setFixedHeight(strip->sizeHint().height() + 4);
  // More tiles as the strip nears its end; the rows are shared, not copied.
  connect(scroll->horizontalScrollBar(), &QScrollBar::valueChanged, strip,
          [this, strip, rows = rows_, index, made, scroll](int v) {
            // True within two viewport widths of the right end. The strip is the connection's
            // context object, so the handler goes away with it.
            if (v + scroll->viewport()->width() * 2 >= scroll->horizontalScrollBar()->maximum())
              addTiles(strip, (*rows)[index], made.get());
          });
  bl->addWidget(scroll);
  return block;
}

}  // namespace tpviews
