/*
 * Builds a scrolling page that shows the state of the shell's engines: a card of version lines, a
 * card with one row per protocol, and a picker that chooses which engine's result is shown as
 * plain text. The constructor lays out the page and fills the version and fleet cards, but reads
 * no document. The document is a snapshot, pulled from the shell each time the page is shown or a
 * segment is picked, whereas the stats line follows the shell's homeChanged signal. The shell is
 * held by plain pointer and read on every show, so it must outlive the page.
 */
#include "diagnostics_view.h"

#include <QAbstractTextDocumentLayout>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

#include "remote_engine.h"
#include "shell_state.h"
#include "template_engine.h"
#include "template_fetcher.h"
#include "theme.h"

namespace tpviews {
namespace {

// Copied once at program start, so a later change of the theme's green would not reach it, unlike
// the orange, which is asked for at each use.
const QColor kGreen = Theme::green();

QString qs(const std::string &s) { return QString::fromStdString(s); }

QLabel *textLabel(const QString &text, int px, QFont::Weight w, const QColor &c, bool mono, QWidget *parent) {
  QLabel *l = themedLabel(text, px, c, parent, w, mono);
  // With QLabel's default automatic format, an error or version that looks like markup would be
  // rendered as rich text instead of shown literally.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLabel *caption(const QString &text, QWidget *parent) {
  QLabel *l = textLabel(text, 10, QFont::Black, Theme::secondary(), false, parent);
  QFont f = l->font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  l->setFont(f);
  return l;
}

// The object name doubles as the style sheet selector, so the background and radius apply to this
// frame and do not spread to the widgets inside it.
QFrame *card(QWidget *parent, const char *name, int radius = 10) {
  auto *f = new QFrame(parent);
  f->setObjectName(name);
  f->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: %3px; }")
                       .arg(name, Theme::rgba(Theme::card()))
                       .arg(radius));
  return f;
}

// A filled circle with a check mark or a cross, drawn so it never depends on the icon theme.
QPixmap statusMark(bool ok, int px = 12) {
  // The pixmap holds twice the pixels for sharp edges: 12 px gives a 24 by 24 buffer. The ratio is
  // set before the painter opens, so drawing still uses coordinates from 0 to 12.
  const qreal dpr = 2;
  QPixmap pm(int(px * dpr), int(px * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(ok ? kGreen : Theme::orange());
  p.drawEllipse(QRectF(0, 0, px, px));
  p.setPen(QPen(Qt::black, px / 7.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The mark is designed on a 12-unit grid and scaled: at px 24, u is 2 and the point 3.3 lands on
  // 6.6.
  const qreal u = px / 12.0;
  if (ok) {
    p.drawPolyline(QPolygonF({QPointF(3.3 * u, 6.2 * u), QPointF(5.2 * u, 8.1 * u), QPointF(8.8 * u, 4.2 * u)}));
  } else {
    p.drawLine(QPointF(4 * u, 4 * u), QPointF(8 * u, 8 * u));
    p.drawLine(QPointF(8 * u, 4 * u), QPointF(4 * u, 8 * u));
  }
  return pm;
}

}  // namespace

WrappedText::WrappedText(int px, const QColor &color, QWidget *parent) : QTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  // Long unbroken runs, common in JSON, split mid-word when they must; with no horizontal scroll
  // bar their ends would otherwise be out of sight.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setAcceptRichText(false);
  document()->setDocumentMargin(0);
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(px);
  setFont(f);
  setStyleSheet(QStringLiteral("QTextEdit { color: %1; background: transparent; }").arg(Theme::rgba(color)));
  viewport()->setAutoFillBackground(false);
  // No width of its own: the card gives it one, and its height follows the wrapped lines.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setMinimumWidth(40);
  // The layout sets the width, the text wraps to it, and the resulting document height becomes the
  // widget's fixed height. Rounding up keeps the last line whole: 25.2 becomes 26.
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this](const QSizeF &size) { setFixedHeight(int(std::ceil(size.height())) + 2 * frameWidth()); });
  setFixedHeight(fontMetrics().lineSpacing());
}

// Setting the text again would drop the reader's selection, so a reload that brings the same text
// leaves the widget alone.
void WrappedText::setText(const QString &text) {
  if (text != toPlainText()) setPlainText(text);
}

// An ignored wheel event goes on to the parent, so the page keeps scrolling while the pointer is
// over the text.
void WrappedText::wheelEvent(QWheelEvent *e) { e->ignore(); }

// This order is the order of the picker's segments. A document left out of the list gets no
// segment and cannot be found by docNamed.
const std::vector<DiagnosticsView::Doc> &DiagnosticsView::allDocs() {
  static const std::vector<Doc> docs = {Doc::home, Doc::templates, Doc::listing, Doc::remote, Doc::bundle};
  return docs;
}

// The titles are both segment labels and the keys docNamed compares, so they must stay distinct.
QString DiagnosticsView::docTitle(Doc d) {
  switch (d) {
    case Doc::home: return "home rows";
    case Doc::templates: return "template render";
    case Doc::listing: return "listing server";
    case Doc::remote: return "remote status";
    case Doc::bundle: return "bundle cache";
  }
  return QString();
}

// The match is exact, case included: "bundle cache" finds Doc::bundle, "Bundle cache" finds
// nothing.
std::optional<DiagnosticsView::Doc> DiagnosticsView::docNamed(const QString &title) {
  for (Doc d : allDocs())
    if (docTitle(d) == title) return d;
  return std::nullopt;
}

QString DiagnosticsView::documentText(tpshell::ShellState &shell, Doc d) {
  switch (d) {
    case Doc::home: return qs(shell.home().resultJSON());
    case Doc::templates: return qs(shell.templates().resultJSON());
    case Doc::listing: return qs(shell.files().serverJSON);
    case Doc::remote: {
      const tpshell::RemoteEngine &r = shell.remote();
      QString line = QString("listening=") + (r.listening() ? "true" : "false") +
                     " port=" + QString::number(r.boundPort()) + " device=";
      // A separate statement keeps the order certain, since C++ does not fix the order in which
      // the operands of + are evaluated.
      return line + qs(r.deviceCode());  // read last
    }
    case Doc::bundle: return shell.fetcher().resultJSON();
  }
  return QString();
}

QString DiagnosticsView::fleetText(int loaded, int total) {
  return QString::number(loaded) + "/" + QString::number(total) + " loaded";
}

DiagnosticsView::DiagnosticsView(tpshell::ShellState *shell, QWidget *parent) : QScrollArea(parent), shell_(shell) {
  setObjectName("page-diagnostics");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // A bar that came and went would change the width of the wrapped text, and with it the heights
  // that decide whether the bar is needed.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet("QScrollArea { background: black; }");
  auto *content = new QWidget(this);
  content->setObjectName("diagnostics-content");
  content->setStyleSheet("#diagnostics-content { background: black; }");
  auto *blocks = new QVBoxLayout(content);
  blocks->setContentsMargins(16, 16, 16, 16);
  blocks->setSpacing(16);

  // Versions.
  QFrame *versions = card(content, "versions-card");
  auto *v = new QVBoxLayout(versions);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(5);
  v->addWidget(caption("SHIPPED ENGINES", versions));
  for (const auto &[label, version] : shell_->versions().asLines()) {
    auto *row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(textLabel(qs(label), 11, QFont::Normal, Theme::secondary(), true, versions));
    row->addStretch(1);
    row->addWidget(textLabel(qs(version), 11, QFont::DemiBold, Theme::label(), true, versions));
    v->addLayout(row);
  }
  stats_ = new WrappedText(10, Theme::tertiary(), versions);
  v->addWidget(stats_);
  blocks->addWidget(versions);

  // Protocol fleet.
  QFrame *fleet = card(content, "fleet-card");
  auto *f = new QVBoxLayout(fleet);
  f->setContentsMargins(12, 12, 12, 12);
  f->setSpacing(6);
  auto *head = new QHBoxLayout();
  head->addWidget(caption(QString::fromUtf8("PROTOCOL FLEET (DLOPEN \u00b7 RTLD_LOCAL)"), fleet));
  head->addStretch(1);
  fleetBadge_ = new Badge("", kGreen, fleet);
  head->addWidget(fleetBadge_);
  f->addLayout(head);
  fleetRows_ = new QWidget(fleet);
  fleetLayout_ = new QVBoxLayout(fleetRows_);
  fleetLayout_->setContentsMargins(0, 0, 0, 0);
  fleetLayout_->setSpacing(6);
  f->addWidget(fleetRows_);
  blocks->addWidget(fleet);

  // Document picker: one segment per document.
  auto *picker = new QHBoxLayout();
  picker->setSpacing(0);
  segments_ = new QButtonGroup(this);
  segments_->setExclusive(true);
  for (Doc d : allDocs()) {
    auto *b = new QPushButton(docTitle(d), content);
    b->setCheckable(true);
    b->setChecked(d == document_);
    b->setObjectName("segment");
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; padding: 4px 10px;"
                                    " font-size: 11px; }"
                                    "QPushButton:checked { background: %4; color: white; }")
                         .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::card()), Theme::rgba(Theme::hairline()),
                              Theme::rgba(Theme::white(0.22))));
    // The button's id is the enum value itself, which the click handler casts back to a Doc.
    segments_->addButton(b, int(d));
    picker->addWidget(b);
  }
  picker->addStretch(1);
  // idClicked comes from clicks and not from setChecked, so setDocument can check a segment
  // without calling itself again.
  connect(segments_, &QButtonGroup::idClicked, this, [this](int id) { setDocument(Doc(id)); });
  blocks->addLayout(picker);

  // Document text.
  QFrame *doc = card(content, "document-card", 8);
  auto *d = new QVBoxLayout(doc);
  d->setContentsMargins(10, 10, 10, 10);
  docLabel_ = new WrappedText(10, Theme::secondary(), doc);
  docLabel_->setText(QString::fromUtf8("\u2014"));
  d->addWidget(docLabel_);
  blocks->addWidget(doc);
  blocks->addStretch(1);
  setWidget(content);

  connect(shell_, &tpshell::ShellState::homeChanged, this, &DiagnosticsView::refreshStats);
  // The signal reports only later changes, so stats that already exist are read here.
  refreshStats();
  refreshFleet();
}

void DiagnosticsView::showEvent(QShowEvent *e) {
  QScrollArea::showEvent(e);
  reload();
}

void DiagnosticsView::setDocument(Doc d) {
  document_ = d;
  // After a click the segment is already checked; this moves the mark when the document is chosen
  // from code. The exclusive group unchecks the previous one.
  if (auto *b = segments_->button(int(d)); b && !b->isChecked()) b->setChecked(true);
  reload();
}

void DiagnosticsView::reload() {
  // text_ keeps the document as it was read, empty included; the dash is only for display.
  text_ = documentText(*shell_, document_);
  docLabel_->setText(text_.isEmpty() ? QString::fromUtf8("\u2014") : text_);
}

void DiagnosticsView::refreshStats() {
  const std::string &s = shell_->homeStats();
  // An empty JSON object counts as no stats, and the line is then hidden so that it takes no room
  // in the card.
  const bool show = !s.empty() && s != "{}";
  stats_->setText(show ? qs(s) : QString());
  stats_->setVisible(show);
}

// Rows are appended and earlier ones are not removed, so a second call on the same page would list
// each protocol twice.
void DiagnosticsView::refreshFleet() {
  const QList<ProtocolLoadStatus> &all = shell_->protocolStatuses();
  int loaded = 0;
  for (const ProtocolLoadStatus &st : all) loaded += st.loaded ? 1 : 0;
  // With 3 of 5 loaded the badge reads "3/5 loaded" in orange. It is green only when the counts
  // match, which includes an empty list, "0/0 loaded".
  fleetBadge_->set(fleetText(loaded, int(all.size())), loaded == all.size() ? kGreen : Theme::orange());
  for (const ProtocolLoadStatus &st : all) {
    auto *row = new QWidget(fleetRows_);
    row->setObjectName("fleet-" + st.runtimeType);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto *mark = new QLabel(row);
    mark->setObjectName(st.loaded ? "loaded" : "missing");
    mark->setPixmap(statusMark(st.loaded));
    h->addWidget(mark);
    QLabel *type = textLabel(st.runtimeType, 11, QFont::DemiBold, Theme::label(), true, row);
    type->setFixedWidth(78);
    h->addWidget(type);
    QLabel *detail = textLabel(st.loaded ? "v" + st.version : st.error, 10, QFont::Normal, Theme::secondary(), true, row);
    detail->setObjectName("detail");
    // The ignored width hint keeps a long error from widening the row; the tooltip carries the
    // full text.
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // one line, cut at the row's end
    detail->setToolTip(detail->text());
    h->addWidget(detail, 1);
    // The two badges depend on their own flags, not on the loaded mark, so a row can carry both,
    // one or neither.
    if (st.tprchRegistered) h->addWidget(new Badge("tprch", Theme::accent(), row));
    if (st.tpffaRegistered) h->addWidget(new Badge("tpffa", kGreen, row));
    fleetLayout_->addWidget(row);
  }
}

}  // namespace tpviews
