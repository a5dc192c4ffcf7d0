/*
 * Shows the player's open sheet over its parent widget: a dimmed backdrop and a centred panel with
 * a title bar and one body widget. The menu state's activeSheet decides what is open; follow()
 * compares it with the sheet on screen and builds, swaps or removes the body. Player signals and a
 * timer call rebuildBody(), which makes a new body from current values and does not edit the old
 * one. Buttons in the delay and track bodies send named menu commands through the template shell.
 * Done and Escape only clear activeSheet, so closing runs through follow() as well.
 */
#include "sheet_host.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include "info_sheet_cache.h"
#include "player_engine.h"
#include "shell_state.h"
#include "subtitle_download_sheet.h"
#include "template_shell.h"
#include "theme.h"

namespace tpviews {

namespace {

using tpmenus::PlayerSheet;

QString qs(const std::string &s) { return QString::fromStdString(s); }

// A painted fill, optionally rounded and outlined. The sheet sits over playing video and
// is repainted with every frame under it, so nothing in it goes through style sheets.
class Fill : public QFrame {
 public:
  // An outline left at its default is an invalid colour, which paintEvent() reads as no outline.
  Fill(const QColor &fill, int radius, QWidget *parent, const QColor &outline = QColor())
      : QFrame(parent), fill_(fill), outline_(outline), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    if (radius_ == 0) {  // square: every pixel covered, so the panel hides what is under it
      p.fillRect(rect(), fill_);
      if (outline_.isValid()) {
        p.setPen(outline_);
        // A one-pixel pen paints one column and one row beyond the rectangle's size, so it is made
        // one smaller: at a width of 100 the line covers columns 0 to 99 and is not cut off at the
        // right.
        p.drawRect(rect().adjusted(0, 0, -1, -1));
      }
      return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(outline_.isValid() ? QPen(outline_, 1) : Qt::NoPen);
    p.setBrush(fill_);
    // The half-pixel inset puts the centre of the line on the centre of the pixels; on whole
    // coordinates antialiasing would smear it over two and clip the outer half. The corners
    // outside the arc stay unpainted and show what lies below.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  QColor fill_, outline_;
  int radius_;
};

QFrame *hairline(QWidget *parent) {
  auto *f = new Fill(Theme::hairline(), 0, parent);
  f->setFixedHeight(1);
  return f;
}

// A label in the given colour and system or monospaced font, by palette and font.
QLabel *styled(QLabel *l, const QColor &color, int px, int weight = QFont::Normal, bool monospace = false,
               double spacing = 0) {
  QFont f = monospace ? QFont("DejaVu Sans Mono") : l->font();
  // If the named font is not installed, the hint steers the font matching to another fixed-width
  // one, so columns of values still line up.
  if (monospace) f.setStyleHint(QFont::Monospace);
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  if (spacing > 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

// A subtitle row: the whole row is the button, its title leading and the check mark at the
// trailing edge.
class TrackRow : public QPushButton {
 public:
  TrackRow(const QString &title, bool marked, QWidget *parent) : QPushButton(title, parent) {
    setFlat(true);
    setProperty("marked", marked);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(13);
    setFont(f);
    // An unmarked row leaves the pixmap null, which paintEvent() takes as the sign to give the
    // title the full width.
    if (marked) mark_ = symbolIcon("checkmark", Theme::accent(), 28).pixmap(14, 14);
  }
  // The width does not depend on the title, so a long track name is shortened when painted and
  // cannot widen the sheet. The height is the font's plus 18: a 17-pixel font gives 35.
  QSize sizeHint() const override { return {200, fontMetrics().height() + 18}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Paints the entire row without the button's own drawing, so the light fill is the only sign of
  // a press.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    if (isDown()) p.fillRect(rect(), Theme::white(0.06));
    QRect r = rect().adjusted(12, 0, -12, 0);
    if (!mark_.isNull()) {
      // Measured in layout units, since on a high-density screen the pixmap holds more pixels than
      // it takes up. In a row 300 wide the content runs from 12 to 287; a mark of 14 is drawn at
      // 273 and the title ends at 265, 8 short of it.
      QSize m = mark_.deviceIndependentSize().toSize();
      p.drawPixmap(r.right() - m.width(), r.center().y() - m.height() / 2, mark_);
      r.setRight(r.right() - m.width() - 8);
    }
    p.setPen(Theme::label());
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
  }

 private:
  QPixmap mark_;
};

QLabel *heading(const QString &text, QWidget *parent) {
  return styled(new QLabel(text, parent), Theme::tertiary(), 10, QFont::Bold, false, 0.8);
}

QFrame *card(QWidget *parent) {
  auto *c = new Fill(Theme::card(), 10, parent);
  c->setObjectName("card");
  return c;
}

// The scroll areas show the panel's black through.
void clearBackground(QScrollArea *scroll) {
  // Call this after setWidget(), which switches the content's background filling on; done earlier,
  // the setting would be undone.
  scroll->viewport()->setAutoFillBackground(false);
  if (scroll->widget()) scroll->widget()->setAutoFillBackground(false);
}

// Uses the steady clock, so a change of the system time cannot make cached data look older or
// newer. Only differences between two results mean anything.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns a widget without a parent; setBody() takes it into the panel. Each section becomes a
// heading and a card, with a fixed label column of 155 and the value in the remaining width.
QWidget *infoBody(const std::vector<tpmenus::InfoSection> &sections) {
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto *content = new QWidget;
  content->setObjectName("infoContent");
  auto *col = new QVBoxLayout(content);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  for (const auto &s : sections) {
    col->addWidget(heading(qs(s.title).toUpper(), content));
    QFrame *c = card(content);
    auto *rows = new QVBoxLayout(c);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (size_t i = 0; i < s.rows.size(); i++) {
      auto *row = new QWidget(c);
      row->setObjectName(qs("row:" + s.rows[i].id));
      auto *h = new QHBoxLayout(row);
      h->setContentsMargins(12, 7, 12, 7);
      h->setSpacing(12);
      auto *l = new QLabel(qs(s.rows[i].label), row);
      l->setFixedWidth(155);
      l->setWordWrap(true);  // a long label wraps inside its column rather than being cut
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      styled(l, Theme::secondary(), 12);
      auto *v = new QLabel(qs(s.rows[i].value), row);
      v->setObjectName("value");
      v->setWordWrap(true);
      v->setTextInteractionFlags(Qt::TextSelectableByMouse);
      v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      styled(v, Theme::label(), 12, QFont::Normal, true);
      h->addWidget(l, 0, Qt::AlignTop);
      h->addWidget(v, 1, Qt::AlignTop);
      rows->addWidget(row);
      // Lines go between rows only: three rows get two, a single row none.
      if (i + 1 < s.rows.size()) rows->addWidget(hairline(c));
    }
    col->addWidget(c);
    col->addSpacing(0);
  }
  // Takes up the spare height, so a short sheet keeps its cards at the top and does not spread
  // them out.
  col->addStretch(1);
  scroll->setWidget(content);
  clearBackground(scroll);
  return scroll;
}

QLabel *groupTitle(const QString &text, QWidget *parent) { return heading(text, parent); }

}  // namespace

// Takes seconds and keeps the sign even for zero: -0.5 gives "-500 ms  (-0.50 s)" and 0 gives "+0
// ms  (+0.00 s)".
QString SheetHost::delayText(double seconds) {
  return QString::asprintf("%+.0f ms  (%+.2f s)", seconds * 1000, seconds);
}

namespace {
}  // namespace

// The switch has no default case, so a compiler can warn when a sheet is added to the enum without
// a title here.
QString SheetHost::title(PlayerSheet s) {
  switch (s) {
    case PlayerSheet::mediaInfo: return "Media Info";
    case PlayerSheet::hardwareInfo: return "Hardware & Codec Info";
    case PlayerSheet::subtitleDelay: return "Subtitle & Audio Delay";
    case PlayerSheet::subtitleTracks: return "Subtitle Tracks";
    case PlayerSheet::subtitleDownload: return QString::fromUtf8("Online Subtitles (Subvault \u00b7 OSDb \u00b7 Shooter)");
  }
  return {};
}

SheetHost::SheetHost(tpshell::ShellState *shell, QWidget *parent) : QWidget(parent), shell_(shell) {
  // The functions below keep plain pointers to the shell and the player, so both must outlive this
  // widget and its cache.
  PlayerEngine *player = &shell->player();
  tpmenus::InfoSources src;
  src.mediaInfo = [shell, player] {
    tpmenus::MediaInfoInputs in;
    in.infoJSON = player->infoJSON();
    in.title = player->title().toStdString();
    in.snapshot = player->snapshot();
    in.rate = player->rate();
    in.forceSoftwareDecode = player->forceSoftwareDecode();
    in.hdr = player->hdr();
    in.hdrDisabled = shell->menu().presentation.hdrDisabled;
    in.streams = player->streams();
    for (const auto &r : player->externalSubtitles()) in.externalSubtitles.push_back({r.index, r.label.toStdString()});
    return in;
  };
  src.configJSON = [player] { return player->configJSON(); };
  src.codecSupport = [player](const std::string &c) { return player->codecSupport(c); };
  // Read once, here. The other inputs are functions, so the cache can ask for current values
  // whenever it builds a sheet.
  src.engineVersion = PlayerEngine::coreVersion();
  src.versions = [shell] { return shell->versions().asLines(); };
  cache_ = std::make_unique<tpmenus::InfoSheetCache>(std::move(src));

  panel_ = new Fill(Qt::black, 0, this, Theme::hairline());
  panel_->setObjectName("sheetPanel");
  panel_->setMinimumSize(minWidth, minHeight);
  panelLayout_ = new QVBoxLayout(panel_);
  // One pixel at each edge stays free, or the bar and the body would cover the panel's outline.
  panelLayout_->setContentsMargins(1, 1, 1, 1);
  panelLayout_->setSpacing(0);
  auto *bar = new Fill(Theme::white(0.04), 0, panel_);
  bar->setObjectName("sheetBar");
  auto *h = new QHBoxLayout(bar);
  h->setContentsMargins(18, 12, 18, 12);
  title_ = styled(new QLabel(bar), Theme::label(), 15, QFont::DemiBold);
  done_ = new QPushButton("Done", bar);
  h->addWidget(title_);
  h->addStretch(1);
  h->addWidget(done_);
  panelLayout_->addWidget(bar);
  panelLayout_->addWidget(hairline(panel_));
  connect(done_, &QPushButton::clicked, this, &SheetHost::dismiss);

  mediaTimer_ = new QTimer(this);
  // The interval comes from the cache's own constant in seconds, so the refresh rate is changed
  // there.
  mediaTimer_->setInterval(int(tpmenus::InfoSheetCache::mediaInfoSeconds * 1000));
  connect(mediaTimer_, &QTimer::timeout, this, &SheetHost::rebuildBody);

  // This signal also reports menu changes that have nothing to do with sheets; follow() returns
  // early for those.
  connect(&shell->menu(), &tpmenus::PlayerMenuState::changed, this, &SheetHost::follow);
  // The hardware sheet changes with the media and the decoding setting only.
  auto hardwareChange = [this] {
    if (shown_ == PlayerSheet::hardwareInfo) rebuildBody();
  };
  connect(player, &PlayerEngine::mediaChanged, this, hardwareChange);
  connect(player, &PlayerEngine::controlsChanged, this, hardwareChange);
  // Delay values and track marks follow what the player publishes.
  auto subtitleChange = [this] {
    if (shown_ == PlayerSheet::subtitleDelay || shown_ == PlayerSheet::subtitleTracks) rebuildBody();
  };
  connect(player, &PlayerEngine::subtitlesChanged, this, subtitleChange);
  connect(player, &PlayerEngine::selectionChanged, this, subtitleChange);
  // This signal is connected to both handlers, but they test for different sheets, so at most one
  // rebuilds.
  connect(player, &PlayerEngine::controlsChanged, this, subtitleChange);
  connect(player, &PlayerEngine::mediaChanged, this, subtitleChange);

  // The host is in no layout and learns of a new size only through this filter. The parent is used
  // unchecked, so it must not be null.
  parent->installEventFilter(this);
  setGeometry(parent->rect());
  hide();
  // Opens at once a sheet that was already active before this host was made.
  follow();
}

// Defined here because unique_ptr can delete the cache only where InfoSheetCache is a complete
// type.
SheetHost::~SheetHost() = default;

// The one place where a sheet opens, changes or closes. It can be called at any time: when the
// wanted sheet is already on screen it does nothing, so that sheet keeps its body and scroll
// position.
void SheetHost::follow() {
  auto want = shell_->menu().activeSheet;
  if (want == shown_) return;
  // Set before rebuildBody(), which reads it to choose the body.
  shown_ = want;
  if (!want) {
    mediaTimer_->stop();
    setBody(nullptr);
    hide();
    return;
  }
  // The cache is told before the first body is built, so that reading already belongs to the new
  // opening.
  cache_->sheetOpened();
  title_->setText(title(*want));
  rebuildBody();
  // The timer runs for the media sheet alone; going from it straight to another sheet has to stop
  // it.
  if (*want == PlayerSheet::mediaInfo) mediaTimer_->start();
  else mediaTimer_->stop();
  // The geometry comes first because layoutPanel() centres the panel in the host's current size.
  setGeometry(parentWidget()->rect());
  show();
  raise();
  layoutPanel();
  // Brings the keyboard into the sheet: a key that the button leaves unused travels up to this
  // widget, where Escape is handled.
  done_->setFocus();
}

void SheetHost::rebuildBody() {
  // Player signals can arrive while no sheet is open.
  if (!shown_) return;
  PlayerEngine &p = shell_->player();
  switch (*shown_) {
    case PlayerSheet::mediaInfo:
      setBody(infoBody(cache_->media(monotonicSeconds())));
      break;
    case PlayerSheet::hardwareInfo:
      // With nothing loaded the address is passed as an empty string.
      setBody(infoBody(cache_->hardware(p.currentURL().value_or("").toStdString(), p.forceSoftwareDecode())));
      break;
    case PlayerSheet::subtitleDelay:
      setBody(delayBody());
      break;
    case PlayerSheet::subtitleTracks:
      setBody(tracksBody());
      break;
    // Neither the timer nor the player signals rebuild this body, so its state lasts until the
    // sheet is closed or changed. When subtitles_ is not set, an empty widget fills the place.
    case PlayerSheet::subtitleDownload:
      // Built once per opening: the provider choice starts at "All Providers" each time.
      if (subtitles_) setBody(new SubtitleDownloadBody(subtitles_, &p));
      else setBody(new QWidget);
      break;
  }
}

// Sends a button's action down the same path as a menu item. An empty section is handed on as no
// section at all, which the receiver can tell apart from a named one.
void SheetHost::invoke(const std::string &name, const std::string &parameter, const std::string &section,
                       bool notice) {
  std::optional<std::string> sec;
  if (!section.empty()) sec = section;
  shell_->templateShell().invokeMenuHandler(name, parameter, nullptr, sec, notice);
}

QWidget *SheetHost::delayBody() {
  PlayerEngine &p = shell_->player();
  auto *w = new QWidget;
  auto *col = new QVBoxLayout(w);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(18);
  struct Group {
    const char *title, *help, *id;
    double value;
    std::vector<std::pair<const char *, const char *>> presets;
  };
  // The delays are read from the player at this moment; the body shows a later value only because
  // the player's signals rebuild it. Each preset pairs a button text with the command parameter,
  // which also becomes the button's object name.
  const Group groups[] = {
      {"SUBTITLE DELAY", "Positive values show subtitles later (core tppe_set_subtitle_delay, \u00b1600 s).", "subtitle",
       p.subtitleDelay(),
       {{"\u2212500 ms", "delay.-0.5"}, {"\u2212100 ms", "delay.-0.1"}, {"Reset", "delay.0"}, {"+100 ms", "delay.+0.1"},
        {"+500 ms", "delay.+0.5"}}},
      {"AUDIO DELAY", "Adjusts audio sync relative to video (tppe_set_audio_delay).", "audio", p.audioDelay(),
       {{"\u2212100 ms", "audio.-0.1"}, {"Reset", "audio.0"}, {"+100 ms", "audio.+0.1"}}},
  };
  for (const auto &g : groups) {
    QFrame *c = card(w);
    auto *v = new QVBoxLayout(c);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(10);
    auto *head = new QHBoxLayout;
    head->addWidget(groupTitle(g.title, c));
    head->addStretch(1);
    auto *value = new QLabel(delayText(g.value), c);
    value->setObjectName(QString("value:") + g.id);
    styled(value, Theme::accent(), 13, QFont::DemiBold, true);
    head->addWidget(value);
    v->addLayout(head);
    auto *help = new QLabel(QString::fromUtf8(g.help), c);
    help->setWordWrap(true);
    styled(help, Theme::secondary(), 11);
    v->addWidget(help);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    for (const auto &[label, param] : g.presets) {
      auto *b = new QPushButton(QString::fromUtf8(label), c);
      b->setObjectName(param);
      // The parameter is copied into the handler under its own name, since before C++20 a
      // structured binding cannot be captured directly.
      connect(b, &QPushButton::clicked, this, [this, param = std::string(param)] {
        // Audio presets use this command too; the part before the dot, "audio" or "delay", tells
        // the two apart.
        invoke("SubtitleDelayCommand", param, "", false);
      });
      buttons->addWidget(b);
    }
    buttons->addStretch(1);
    v->addLayout(buttons);
    col->addWidget(c);
  }
  col->addStretch(1);
  return w;
}

// Builds two cards of the same shape, one for each subtitle slot, from a single reading of the
// track list, so both offer the same tracks.
QWidget *SheetHost::tracksBody() {
  PlayerEngine &p = shell_->player();
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto *content = new QWidget;
  auto *col = new QVBoxLayout(content);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  auto *head = new QHBoxLayout;
  head->addWidget(groupTitle("PRIMARY SUBTITLE", content));
  head->addStretch(1);
  auto *search = new QPushButton(QString::fromUtf8("Search Online\u2026"), content);
  auto *load = new QPushButton(QString::fromUtf8("Load External\u2026"), content);
  connect(search, &QPushButton::clicked, this, [this] { invoke("DowloadSubtitleCommand", "", "", false); });
  connect(load, &QPushButton::clicked, this, [this] { invoke("LoadSubtitleCommand", "", "", true); });
  head->addWidget(search);
  head->addWidget(load);
  col->addLayout(head);
  auto refs = p.subtitleRefs();
  // This function captures by reference and is used only until the body is finished. The click
  // handlers made inside it live longer and therefore hold copies.
  auto addCard = [&](bool secondary) {
    // A negative number means that no track is chosen in this slot, which puts the mark on "Off".
    int64_t current = secondary ? p.selection().sub2 : p.selection().sub;
    QFrame *c = card(content);
    c->setObjectName(secondary ? "secondaryCard" : "primaryCard");
    auto *v = new QVBoxLayout(c);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto row = [&](const QString &title, bool marked, std::function<void()> fn) {
      auto *b = new TrackRow(title, marked, c);
      connect(b, &QPushButton::clicked, this, std::move(fn));
      v->addWidget(b);
    };
    // Switching off names the secondary slot in the parameter, while selecting a track names it in
    // the section because the parameter already carries the track number.
    row("Off", current < 0, [this, secondary] { invoke("CloseSubtitleCommand", secondary ? "secondary" : "", "", true); });
    for (const auto &r : refs) {
      v->addWidget(hairline(c));
      // Track 3 labelled English reads "#3  English". The number is filled in first and the label
      // last, so a percent sign in a label is not taken for a placeholder.
      row(QString("#%1  %2").arg(r.index).arg(r.label), r.index == current, [this, secondary, i = r.index] {
        invoke("SelectSubtitleCommand", std::to_string(i), secondary ? "CM_SecondarySubtitle" : "", true);
      });
    }
    col->addWidget(c);
  };
  addCard(false);
  col->addWidget(groupTitle("SECONDARY SUBTITLE", content));
  addCard(true);
  col->addStretch(1);
  scroll->setWidget(content);
  clearBackground(scroll);
  return scroll;
}

// Takes over the new body and disposes of the old one; null leaves the panel with its title bar
// only.
void SheetHost::setBody(QWidget *w) {
  // Keep the scroll position across a refresh of the same sheet.
  int scroll = -1;
  // The delay sheet is no scroll area, so the position stays at -1 and nothing is restored. The
  // cast also copes with a null body.
  if (auto *old = qobject_cast<QScrollArea *>(body_)) scroll = old->verticalScrollBar()->value();
  if (body_) {
    panelLayout_->removeWidget(body_);
    // Deleted from the event loop, because the click that led to this rebuild may come from a
    // button inside the old body.
    body_->deleteLater();
  }
  body_ = w;
  if (!w) return;
  w->setParent(panel_);
  panelLayout_->addWidget(w, 1);
  if (auto *sa = qobject_cast<QScrollArea *>(w); sa && scroll >= 0) {
    // The bar limits a value to its current range, and a new area has not laid out its content
    // yet. Sizing the content first gives the bar a range that can hold the old position; if the
    // content became shorter, the position ends at its bottom.
    sa->widget()->adjustSize();
    sa->verticalScrollBar()->setValue(scroll);
  }
}

// Changes the state only. Publishing it brings follow() into action, which stops the timer, drops
// the body and hides the host.
void SheetHost::dismiss() {
  auto &m = shell_->menu();
  m.activeSheet.reset();
  m.publish();
}

// Leaves 40 at each side up to a largest size of 720 by 560, but never goes below the minimum. An
// area of 1000 by 600 gives 720 by 520 at (140, 40), provided minHeight is not above 520. In an
// area smaller than the minimum the panel stays centred and reaches past the edges.
void SheetHost::layoutPanel() {
  QSize area = size();
  int w = std::max(minWidth, std::min(720, area.width() - 80));
  int h = std::max(minHeight, std::min(560, area.height() - 80));
  panel_->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

// Only watches: the parent still gets its resize event. The geometry is kept up to date while the
// host is hidden, too.
bool SheetHost::eventFilter(QObject *o, QEvent *e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    layoutPanel();
  }
  return QWidget::eventFilter(o, e);
}

bool SheetHost::event(QEvent *e) {
  // Escape and Return belong to the sheet while it is open, before any window shortcut.
  if (e->type() == QEvent::ShortcutOverride) {
    int key = static_cast<QKeyEvent *>(e)->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
      // Accepting this event tells Qt to deliver the key as an ordinary key press and not to look
      // for a matching shortcut. It also arrives here from a focused child that did not accept it.
      e->accept();
      return true;
    }
  }
  return QWidget::event(e);
}

// Gets the keys that the focused child leaves unused. All but Escape go to the base class, which
// passes them on to the parent.
void SheetHost::keyPressEvent(QKeyEvent *e) {
  if (e->key() == Qt::Key_Escape) {
    dismiss();
    return;
  }
  QWidget::keyPressEvent(e);
}

void SheetHost::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // Black at 45 percent: 0.45 * 255 is 114.75, cut to 114. The panel is a child and paints over
  // this with solid black, so only the area around it looks dimmed.
  p.fillRect(rect(), QColor(0, 0, 0, int(0.45 * 255)));
}

}  // namespace tpviews
