/*
 * Lets the user search online providers for subtitles and apply one to the open media. The query,
 * language, results and messages live in the SubtitleOperations object, and the widgets mirror it.
 * Typing and picking a language write straight into that object, and the buttons call its search()
 * and downloadAndApply(). Its changed signal then runs refresh(), which brings the widgets back in
 * line with it. The provider choice is the exception: it stays in its combo box and is read when
 * Search is clicked.
 */
#include "subtitle_download_sheet.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "player_engine.h"
#include "subtitle_operations.h"
#include "theme.h"

namespace tpviews {

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

QLabel *heading(const QString &text, QWidget *parent) {
  auto *l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; font-weight: bold; letter-spacing: 0.8px;")
                       .arg(Theme::rgba(Theme::tertiary())));
  return l;
}

// The rule is tied to the object name because QLabel is itself a QFrame: a bare QFrame selector
// would paint the same background and rounding on labels inside the card.
QFrame *card(const QString &name, QWidget *parent) {
  auto *c = new QFrame(parent);
  c->setObjectName(name);
  c->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 10px; }")
                       .arg(name, Theme::rgba(Theme::card())));
  return c;
}

// One line, truncated to the width it is given rather than widening the sheet.
class OneLineLabel : public QLabel {
 public:
  OneLineLabel(Qt::TextElideMode mode, QWidget *parent) : QLabel(parent), mode_(mode) {}
  // A zero width hint keeps a long title or filename from raising the content's minimum width. The
  // height still comes from QLabel, so the row fits the font.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

 protected:
  // The text is elided afresh on each paint from the current width, so a resize shows more or less
  // of it while text() keeps the full string.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QRect r = contentsRect();
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), mode_, r.width()));
  }

 private:
  Qt::TextElideMode mode_;
};

// The colour goes into the palette because OneLineLabel's paintEvent takes its pen from there.
QLabel *oneLine(const QString &name, const QColor &color, int px, int weight, bool monospace, Qt::TextElideMode mode,
                QWidget *parent) {
  auto *l = new OneLineLabel(mode, parent);
  l->setObjectName(name);
  QFont f = monospace ? QFont("DejaVu Sans Mono") : l->font();
  // The hint makes Qt fall back to another fixed-pitch font when the named one is not installed.
  if (monospace) f.setStyleHint(QFont::Monospace);
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

QLabel *mono(const QString &name, const QColor &color, QWidget *parent) {
  auto *l = new QLabel(parent);
  l->setObjectName(name);
  l->setStyleSheet(QStringLiteral("color: %1; font-family: monospace; font-size: 10px;").arg(Theme::rgba(color)));
  return l;
}

// Starts hidden and empty; refresh() fills and shows it. The background is the text colour at 12%
// opacity, so one colour argument sets both.
QLabel *box(const QString &name, const QColor &color, bool medium, QWidget *parent) {
  auto *l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QColor bg = color;
  bg.setAlphaF(0.12f);
  l->setStyleSheet(QStringLiteral("QLabel#%1 { color: %2; background: %3; border-radius: 8px; padding: 10px;"
                                  " font-size: 12px; font-weight: %4; }")
                       .arg(name, Theme::rgba(color), Theme::rgba(bg), medium ? "500" : "normal"));
  l->hide();
  return l;
}

const QString kAccentButton = QStringLiteral(
    "QPushButton { background: %1; color: black; border: none; border-radius: 6px; padding: %2; font-weight: 600; }"
    "QPushButton:disabled { background: %3; color: %4; }");

// Fills the four places of kAccentButton: accent, padding, the accent at 35% opacity for the
// disabled state, and the disabled text colour. The padding is CSS text, such as "6px 14px".
QString accentButtonStyle(const char *padding) {
  QColor dim = Theme::accent();
  dim.setAlphaF(0.35f);
  return kAccentButton.arg(Theme::rgba(Theme::accent()), padding, Theme::rgba(dim), Theme::rgba(Theme::secondary()));
}

}  // namespace

// Pairs of code and label, in the order the combo box shows them. The code is what gets stored in
// the operations object, so refresh() can only select a language listed here.
const std::vector<std::pair<QString, QString>> &SubtitleDownloadBody::languages() {
  static const std::vector<std::pair<QString, QString>> l = {
      {"en", "English"}, {"zh", "Chinese"}, {"ja", "Japanese"}, {"ko", "Korean"},
      {"es", "Spanish"}, {"fr", "French"},  {"de", "German"},   {"all", "All"}};
  return l;
}

// Pairs of filter value and label. The first entry is what a new combo box starts on, so a fresh
// body searches with 0, "All Providers".
const std::vector<std::pair<int64_t, QString>> &SubtitleDownloadBody::providers() {
  static const std::vector<std::pair<int64_t, QString>> p = {
      {0, "All Providers"}, {4, "Subvault"}, {2, "OpenSubtitles"}, {1, "Shooter"}};
  return p;
}

QColor SubtitleDownloadBody::green() { return Theme::green(); }

// Code 1 is green and 2 is muted; any other value, 0 and negatives included, falls through to
// orange.
QColor SubtitleDownloadBody::statusTint(int64_t code) {
  if (code == 1) return green();
  if (code == 2) return Theme::secondary();
  return Theme::orange();
}

// Both pointers are used before the constructor returns, by the connects and by refresh(), so
// neither may be null.
SubtitleDownloadBody::SubtitleDownloadBody(tpshell::SubtitleOperations *ops, PlayerEngine *player, QWidget *parent)
    : QScrollArea(parent), ops_(ops), player_(player) {
  setObjectName("subtitleDownload");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // A permanent scroll bar keeps the viewport width constant as the result list grows and shrinks.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto *content = new QWidget;
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(18, 18, 18, 18);
  column_->setSpacing(14);

  // Identity card.
  identity_ = card("identityCard", content);
  auto *id = new QVBoxLayout(identity_);
  id->setContentsMargins(12, 12, 12, 12);
  id->setSpacing(5);
  id->addWidget(heading("MEDIA IDENTITY (TPMHASH)", identity_));
  identityTitle_ = oneLine("identityTitle", Theme::label(), 12, QFont::Medium, false, Qt::ElideRight, identity_);
  id->addWidget(identityTitle_);
  hashRow_ = new QWidget(identity_);
  auto *hr = new QHBoxLayout(hashRow_);
  hr->setContentsMargins(0, 0, 0, 0);
  hr->setSpacing(12);
  osdb_ = mono("osdbHash", Theme::secondary(), hashRow_);
  size_ = mono("fileSize", Theme::tertiary(), hashRow_);
  hr->addWidget(osdb_);
  hr->addWidget(size_);
  hr->addStretch(1);
  id->addWidget(hashRow_);
  shooter_ = oneLine("shooterHash", Theme::tertiary(), 10, QFont::Normal, true, Qt::ElideMiddle, identity_);
  id->addWidget(shooter_);
  remote_ = new QLabel(QString::fromUtf8("Remote stream \u2014 searching by title / query"), identity_);
  remote_->setObjectName("remoteLine");
  remote_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(Theme::rgba(Theme::tertiary())));
  id->addWidget(remote_);
  column_->addWidget(identity_);

  // Query card.
  QFrame *qc = card("queryCard", content);
  auto *qv = new QVBoxLayout(qc);
  qv->setContentsMargins(12, 12, 12, 12);
  qv->setSpacing(8);
  qv->addWidget(heading("SEARCH QUERY", qc));
  auto *qrow = new QHBoxLayout;
  qrow->setSpacing(8);
  query_ = new QLineEdit(qc);
  query_->setObjectName("queryField");
  query_->setPlaceholderText("Movie or episode title");
  query_->setFrame(false);
  query_->setStyleSheet(QStringLiteral("QLineEdit { color: %1; font-size: 13px; padding: 8px; border-radius: 7px;"
                                       " background: %2; }")
                            .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::white(0.06))));
  // textEdited fires for user edits only, so the setText() in refresh() does not come back through
  // here.
  connect(query_, &QLineEdit::textEdited, this, [this](const QString &t) { ops_->query = t.toStdString(); });
  // Return only ends the edit; searching is the button's.
  connect(query_, &QLineEdit::returnPressed, query_, [this] { query_->clearFocus(); });
  qrow->addWidget(query_, 1);
  search_ = new QPushButton("Search", qc);
  search_->setObjectName("searchButton");
  search_->setStyleSheet(accentButtonStyle("6px 14px"));
  // The caption is blanked during a search, so a minimum width keeps room for the spinner.
  search_->setMinimumWidth(84);
  auto *sl = new QHBoxLayout(search_);
  sl->setContentsMargins(14, 0, 14, 0);
  spinner_ = new QProgressBar(search_);
  // An equal minimum and maximum of 0 turns the bar into Qt's moving busy indicator.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedHeight(6);
  spinner_->hide();
  sl->addWidget(spinner_);
  connect(search_, &QPushButton::clicked, this, [this] {
    ops_->search(ops_->query, ops_->language, providerFilter());
  });
  qrow->addWidget(search_);
  qv->addLayout(qrow);
  auto *prow = new QHBoxLayout;
  prow->setSpacing(10);
  language_ = new QComboBox(qc);
  language_->setObjectName("language");
  language_->setAccessibleName("Language");
  for (const auto &[code, label] : languages()) language_->addItem(label, code);
  language_->setFixedWidth(140);
  // activated fires on a user's choice only, so refresh() can set the index without writing the
  // language back.
  connect(language_, &QComboBox::activated, this,
          [this](int i) { ops_->language = language_->itemData(i).toString().toStdString(); });
  provider_ = new QComboBox(qc);
  provider_->setObjectName("provider");
  provider_->setAccessibleName("Provider");
  for (const auto &[mask, label] : providers()) provider_->addItem(label, qlonglong(mask));
  provider_->setFixedWidth(160);
  prow->addWidget(language_);
  prow->addWidget(provider_);
  prow->addStretch(1);
  qv->addLayout(prow);
  column_->addWidget(qc);

  badges_ = new QWidget(content);
  badges_->setObjectName("statusBadges");
  auto *bl = new QHBoxLayout(badges_);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(6);
  column_->addWidget(badges_);

  notice_ = box("notice", green(), true, content);
  error_ = box("error", Theme::orange(), false, content);
  column_->addWidget(notice_);
  column_->addWidget(error_);

  // The header stays first in this column; refreshResults() replaces the one widget below it.
  auto *rv = resultsColumn_ = new QVBoxLayout;
  rv->setSpacing(6);
  resultsHeader_ = heading("", content);
  resultsHeader_->setObjectName("resultsHeader");
  rv->addWidget(resultsHeader_);
  column_->addLayout(rv);
  // Takes up spare height so the cards stay at the top when the content is shorter than the
  // viewport.
  column_->addStretch(1);
  // The scroll area takes ownership of content here. The layout has to be installed before this
  // call.
  setWidget(content);
  viewport()->setAutoFillBackground(false);  // the sheet's black shows through
  // setWidget() switches this flag on for the widget it is given, so it must be cleared
  // afterwards.
  content->setAutoFillBackground(false);

  connect(ops_, &tpshell::SubtitleOperations::changed, this, &SubtitleDownloadBody::refresh);
  connect(player_, &PlayerEngine::mediaChanged, this, &SubtitleDownloadBody::refreshIdentity);
  // Has to come last, since it touches the widgets created above.
  refresh();
}

int64_t SubtitleDownloadBody::providerFilter() const { return provider_->currentData().toLongLong(); }

// Hiding the body and showing it again from code also counts as an opening and calls prepare()
// again.
void SubtitleDownloadBody::showEvent(QShowEvent *e) {
  QScrollArea::showEvent(e);
  // Each opening reads the open media afresh; a window restored from the taskbar is not one.
  if (!e->spontaneous()) ops_->prepare();
}

// Combines the player's title with the hashes held by the operations object. With a title but no
// hashes, the card shows the title and the remote line; with hashes but no title, only the hash
// lines; with neither, the whole card is hidden.
void SubtitleDownloadBody::refreshIdentity() {
  const MediaHashResult &h = ops_->hashes;
  QString title = player_->title();
  bool hashes = h.hasHashes();
  identity_->setVisible(hashes || !title.isEmpty());
  identityTitle_->setVisible(!title.isEmpty());
  identityTitle_->setText(title);
  hashRow_->setVisible(hashes);
  osdb_->setVisible(!h.osdbHash.isEmpty());
  osdb_->setText("OSDb: " + h.osdbHash);
  size_->setVisible(h.fileSize >= 1);
  size_->setText(QString::asprintf("Size: %lld B", (long long)h.fileSize));
  // This label sits outside hashRow_, so hiding that row does not cover it and it must test for
  // hashes itself.
  shooter_->setVisible(hashes && !h.shooterHash.isEmpty());
  shooter_->setText("Shooter: " + h.shooterHash);
  remote_->setVisible(!hashes);
}

void SubtitleDownloadBody::refresh() {
  refreshIdentity();
  // Set only when different: while the user types the two already match, and an unneeded setText()
  // would throw the cursor to the end of the field.
  if (query_->text().toStdString() != ops_->query) query_->setText(qs(ops_->query));
  // A language code that is not in the list matches nothing and leaves the current selection
  // alone.
  for (int i = 0; i < language_->count(); ++i)
    if (language_->itemData(i).toString().toStdString() == ops_->language && language_->currentIndex() != i)
      language_->setCurrentIndex(i);
  search_->setEnabled(!ops_->busy);
  search_->setText(ops_->busy ? QString() : QStringLiteral("Search"));
  spinner_->setVisible(ops_->busy);

  auto *bl = static_cast<QHBoxLayout *>(badges_->layout());
  // takeAt() hands over the layout item but not its widget, so both are deleted. The trailing
  // stretch has no widget, and deleting null does nothing.
  while (QLayoutItem *it = bl->takeAt(0)) {
    delete it->widget();
    delete it;
  }
  for (const auto &st : ops_->statuses) {
    auto *b = new Badge(st.providerName + ": " + st.statusName, statusTint(st.statusCode), badges_);
    b->setObjectName("status:" + QString::number(st.providerBit));
    bl->addWidget(b);
  }
  // The loop above removed the previous stretch along with the badges, so it is added again to
  // keep them to the left.
  bl->addStretch(1);
  badges_->setVisible(!ops_->statuses.isEmpty());

  // Whether the optional holds a value decides visibility, not whether its text is empty.
  notice_->setVisible(ops_->notice.has_value());
  notice_->setText(qs(ops_->notice.value_or("")));
  error_->setVisible(ops_->error.has_value());
  error_->setText(qs(ops_->error.value_or("")));
  refreshResults();
}

// Rebuilds the list from scratch on each change, leaving exactly one widget under the header: a
// placeholder or the card of results.
void SubtitleDownloadBody::refreshResults() {
  resultsHeader_->setText(QString::asprintf("RESULTS (%lld)", (long long)ops_->results.size()));
  QVBoxLayout *rv = resultsColumn_;
  if (results_) {
    // A click on one of its buttons may be what is being handled: out of the tree now,
    // deleted once that is done.
    rv->removeWidget(results_);
    results_->hide();
    // From here no parent owns the old widget, so the deleteLater() below is what frees it. Being
    // out of the tree, it also cannot be found by object name alongside its replacement.
    results_->setParent(nullptr);
    results_->deleteLater();
    results_ = nullptr;
  }
  QWidget *parent = resultsHeader_->parentWidget();
  if (ops_->results.isEmpty()) {
    auto *l = new QLabel(ops_->busy ? QString::fromUtf8("Searching providers\u2026")
                                    : QStringLiteral("Tap Search to query online subtitle providers."),
                         parent);
    l->setObjectName("placeholder");
    l->setStyleSheet(QStringLiteral("QLabel#placeholder { color: %1; background: %2; border-radius: 10px;"
                                    " padding: 14px; font-size: 12px; }")
                         .arg(Theme::rgba(Theme::secondary()), Theme::rgba(Theme::card())));
    results_ = l;
  } else {
    QFrame *c = card("resultsCard", parent);
    auto *v = new QVBoxLayout(c);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    for (qsizetype i = 0; i < ops_->results.size(); ++i) {
      const SubtitleSearchItem &r = ops_->results[i];
      auto *row = new QWidget(c);
      row->setObjectName("result:" + QString::number(r.id));
      auto *h = new QHBoxLayout(row);
      h->setContentsMargins(12, 9, 12, 9);
      h->setSpacing(10);
      auto *text = new QVBoxLayout;
      text->setSpacing(3);
      QLabel *name = oneLine("filename", Theme::label(), 12, QFont::Medium, false, Qt::ElideRight, row);
      name->setText(r.filename);
      text->addWidget(name);
      auto *tags = new QHBoxLayout;
      tags->setSpacing(6);
      tags->addWidget(new Badge(r.providerName, Theme::accent(), row));
      if (!r.language.isEmpty()) tags->addWidget(new Badge(r.language.toUpper(), Theme::secondary(), row));
      if (!r.ext.isEmpty()) tags->addWidget(new Badge(r.ext.toUpper(), Theme::tertiary(), row));
      tags->addStretch(1);
      text->addLayout(tags);
      h->addLayout(text, 1);
      // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut.
      auto *dl = new QPushButton("Download && Apply", row);
      dl->setObjectName("download:" + QString::number(r.id));
      dl->setStyleSheet(accentButtonStyle("3px 10px"));
      dl->setEnabled(!ops_->busy);
      // The id is copied into the handler because r refers to an element of a list that may have
      // changed by the time of the click.
      connect(dl, &QPushButton::clicked, this, [this, id = r.id] { ops_->downloadAndApply(id); });
      h->addWidget(dl);
      v->addWidget(row);
      // Hairlines go between rows only: three results get two lines, a single result none.
      if (i + 1 < ops_->results.size()) {
        auto *line = new QFrame(c);
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::rgba(Theme::hairline())));
        v->addWidget(line);
      }
    }
    results_ = c;
  }
  // Adding it to the layout also gets it shown; a child created under an already visible parent
  // otherwise stays hidden.
  rv->addWidget(results_);
}

}  // namespace tpviews
