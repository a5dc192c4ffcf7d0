/*
 * Builds a black page with a header of status badges, a card about the peer, the agent control
 * card and a grid of command names. The constructor creates the widgets once; after that refresh
 * copies the remote engine's current state into them, on the engine's changed signal and on
 * showing. The grid is filled at the first showing rather than at construction, and resizing
 * rearranges its cells when another number of columns fits. The shell state is held as a plain
 * pointer and has to outlive the page.
 */
#include "remote_view.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "agent_control_card.h"
#include "remote_engine.h"
#include "shell_state.h"
#include "theme.h"

namespace tpviews {
namespace {

const QColor kGreen = Theme::green();

QString qs(const std::string &s) { return QString::fromStdString(s); }

QLabel *textLabel(const QString &text, int px, QFont::Weight w, const QColor &c, bool mono, QWidget *parent) {
  return themedLabel(text, px, c, parent, w, mono);
}

QFrame *card(QWidget *parent, int radius = 10) {
  auto *f = new QFrame(parent);
  f->setObjectName("card");
  // The id selector confines the background and rounding to the frame itself; a bare rule would
  // cascade to the labels inside.
  f->setStyleSheet(QStringLiteral("#card { background: %1; border-radius: %2px; }")
                       .arg(Theme::rgba(Theme::card()))
                       .arg(radius));
  return f;
}

}  // namespace

RemoteView::RemoteView(tpshell::ShellState *shell, QWidget *parent, int port)
    : QWidget(parent), shell_(shell), port_(port) {
  setObjectName("page-remote");
  setAutoFillBackground(true);
  QPalette pal = palette();
  // Auto-fill paints with the Window role, so this is what turns the page black.
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto *header = new QWidget(this);
  auto *h = new QHBoxLayout(header);
  h->setContentsMargins(16, 10, 16, 10);
  h->setSpacing(10);
  auto *icon = new QLabel(header);
  icon->setPixmap(symbolIcon("dot.radiowaves.left.and.right", Theme::accent(), 32).pixmap(16, 16));
  h->addWidget(icon);
  auto *remote = textLabel(tr("REMOTE"), 12, QFont::Black, Theme::label(), false, header);
  QFont rf = remote->font();
  rf.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  remote->setFont(rf);
  h->addWidget(remote);
  h->addStretch(1);
  status_ = new Badge("stopped", Theme::tertiary(), header);
  h->addWidget(status_);
  device_ = new Badge("", Theme::tertiary(), header);
  h->addWidget(device_);
  column->addWidget(header);

  auto *divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::rgba(Theme::hairline())));
  column->addWidget(divider);

  auto *scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // A permanently shown bar keeps the usable width independent of the content's height, which the
  // fixed allowance in placeCells relies on.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setStyleSheet("QScrollArea { background: black; }");
  auto *content = new QWidget(scroll);
  content->setObjectName("remote-content");
  content->setStyleSheet("#remote-content { background: black; }");
  auto *blocks = new QVBoxLayout(content);
  blocks->setContentsMargins(16, 16, 16, 16);
  blocks->setSpacing(16);

  // Peer card.
  QFrame *peer = card(content);
  peer->setObjectName("card");
  auto *p = new QVBoxLayout(peer);
  p->setContentsMargins(12, 12, 12, 12);
  p->setSpacing(6);
  auto *top = new QHBoxLayout();
  title_ = textLabel("no peer yet", 13, QFont::DemiBold, Theme::label(), false, peer);
  // QLabel guesses the format by default, so text containing markup would be rendered as rich
  // text. Plain text shows it literally, here and in the lines below.
  title_->setTextFormat(Qt::PlainText);
  top->addWidget(title_, 1);
  play_ = new Badge("paused", Theme::secondary(), peer);
  top->addWidget(play_);
  p->addLayout(top);
  last_ = textLabel("", 10, QFont::Normal, Theme::tertiary(), true, peer);
  last_->setTextFormat(Qt::PlainText);
  p->addWidget(last_);
  error_ = textLabel("", 10, QFont::Normal, Theme::orange(), true, peer);
  error_->setTextFormat(Qt::PlainText);
  p->addWidget(error_);
  uri_ = textLabel("", 10, QFont::Normal, Theme::secondary(), true, peer);
  uri_->setTextFormat(Qt::PlainText);
  uri_->setWordWrap(true);
  uri_->setMaximumHeight(uri_->fontMetrics().lineSpacing() * 2 + 2);  // at most two lines
  p->addWidget(uri_);
  blocks->addWidget(peer);

  // The agent control card's place.
  auto *slot = new QWidget(content);
  slot->setObjectName("agent-card-slot");
  agentSlot_ = new QVBoxLayout(slot);
  agentSlot_->setContentsMargins(0, 0, 0, 0);
  agentSlot_->addWidget(new AgentControlCard(&shell->agentControl(), slot));
  blocks->addWidget(slot);

  // Command vocabulary.
  auto *vocab = new QVBoxLayout();
  vocab->setSpacing(8);
  heading_ = textLabel("", 10, QFont::Black, Theme::secondary(), false, content);
  QFont hf = heading_->font();
  hf.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  heading_->setFont(hf);
  vocab->addWidget(heading_);
  grid_ = new QWidget(content);
  gridLayout_ = new QGridLayout(grid_);
  gridLayout_->setContentsMargins(0, 0, 0, 0);
  gridLayout_->setHorizontalSpacing(kCellSpacing);
  gridLayout_->setVerticalSpacing(kCellSpacing);
  vocab->addWidget(grid_);
  blocks->addLayout(vocab);
  blocks->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  // Connected before the first refresh; that call fills the widgets from the present state without
  // waiting for a signal.
  connect(&shell_->remote(), &tpshell::RemoteEngine::changed, this, &RemoteView::refresh);
  refresh();
}

void RemoteView::showEvent(QShowEvent *e) {
  QWidget::showEvent(e);
  // Each showing starts a listener that is not listening (a failed start is tried again).
  if (!shell_->remote().listening()) shell_->remote().start(port_);
  // The names are read once and kept for later showings. If the list came back empty, the next
  // showing asks again.
  if (cells_.empty()) buildVocabulary();
  // Redraws even when nothing was started, so the page also shows the state of a listener that was
  // already running.
  refresh();
}

// Rewrites each line from the engine's state and remembers nothing between calls, so it can run at
// any time and repeatedly.
void RemoteView::refresh() {
  const tpshell::RemoteEngine &r = shell_->remote();
  const tpshell::RemoteState &s = r.state();
  // Shows the port actually bound, as reported by the engine, not the one requested in port_.
  if (r.listening()) status_->set("listening :" + QString::number(r.boundPort()), kGreen);
  else status_->set("stopped", Theme::tertiary());
  const QString code = qs(r.deviceCode());
  device_->set(code, Theme::tertiary());
  device_->setVisible(!code.isEmpty());
  // The placeholder stands for an absent title; a title that is present but empty is shown as an
  // empty line.
  title_->setText(s.title ? qs(*s.title) : QString("no peer yet"));
  if (s.isPlaying()) play_->set("playing", kGreen);
  else play_->set("paused", Theme::secondary());
  last_->setText(tr("last: ") + qs(s.lastCommand) + QString::fromUtf8(" \u00b7 datagrams ") +
                 QString::number(s.datagrams));
  error_->setText(qs(r.lastError()));
  error_->setVisible(!r.lastError().empty());
  // A missing and an empty address are treated alike: the line is hidden and takes no room in the
  // card.
  const bool uri = s.uri && !s.uri->empty();
  uri_->setText(uri ? qs(*s.uri) : QString());
  uri_->setVisible(uri);
}

void RemoteView::buildVocabulary() {
  const std::vector<std::string> names = shell_->remote().commandNames();
  heading_->setText(tr("COMMAND VOCABULARY (") + QString::number(shell_->remote().commandCount()) + ")");
  for (const std::string &n : names) {
    QLabel *cell = textLabel(qs(n), 10, QFont::Normal, Theme::label(), true, grid_);
    cell->setObjectName("vocab-cell");
    cell->setStyleSheet(QStringLiteral("#vocab-cell { color: %1; background: %2; border-radius: 6px;"
                                       " padding: 5px 7px; }")
                            .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::card())));
    cell->setMinimumWidth(kCellMinWidth);
    cells_.push_back(cell);
  }
  // Zero matches no real column count, so placeCells cannot return early and the new cells do get
  // placed.
  columns_ = 0;
  placeCells();
}

void RemoteView::resizeEvent(QResizeEvent *e) {
  QWidget::resizeEvent(e);
  placeCells();
}

// Adaptive columns: as many cells of at least 104 points as the width holds.
void RemoteView::placeCells() {
  // Resizes can arrive before the first showing, when there are no cells; buildVocabulary does the
  // placing then.
  if (cells_.empty()) return;
  const int width = this->width() - 32 - 16;  // the content's margins and the scroll bar
  // A row of n cells needs n widths but n - 1 gaps, so one gap is added before dividing. A 980
  // wide view leaves 932, and 938 / 110 gives 8 columns. The lower bound of 1 keeps a narrow view
  // from dividing by zero below.
  const int columns = std::max(1, (width + kCellSpacing) / (kCellMinWidth + kCellSpacing));
  // Most small width changes keep the count, and the layout stretches the columns without any
  // rearranging.
  if (columns == columns_) return;
  columns_ = columns;
  // This takes the labels out of the layout without deleting them; they remain children of grid_
  // and are added again at their new places.
  for (QLabel *c : cells_) gridLayout_->removeWidget(c);
  // Fills row by row: with 8 columns, index 10 lands in row 1, column 2.
  for (size_t i = 0; i < cells_.size(); ++i)
    gridLayout_->addWidget(cells_[i], int(i) / columns, int(i) % columns);
  for (int c = 0; c < columns; ++c) gridLayout_->setColumnStretch(c, 1);
}

}  // namespace tpviews
