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
#include "theme.h"

namespace tpviews {

namespace {

using tpmenus::PlayerSheet;

QString qs(const std::string &s) { return QString::fromStdString(s); }

QFrame *hairline(QWidget *parent) {
  auto *f = new QFrame(parent);
  f->setFixedHeight(1);
  f->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::rgba(Theme::hairline())));
  return f;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
    auto *head = new QLabel(qs(s.title).toUpper(), content);
    head->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; font-weight: bold; letter-spacing: 0.8px;")
                            .arg(Theme::rgba(Theme::tertiary())));
    col->addWidget(head);
    auto *card = new QFrame(content);
    card->setObjectName("card");
    card->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border-radius: 10px; }")
                            .arg(Theme::rgba(Theme::card())));
    auto *rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (size_t i = 0; i < s.rows.size(); i++) {
      auto *row = new QWidget(card);
      row->setObjectName(qs("row:" + s.rows[i].id));
      auto *h = new QHBoxLayout(row);
      h->setContentsMargins(12, 7, 12, 7);
      h->setSpacing(12);
      auto *l = new QLabel(qs(s.rows[i].label), row);
      l->setFixedWidth(155);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      l->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Theme::rgba(Theme::secondary())));
      auto *v = new QLabel(qs(s.rows[i].value), row);
      v->setObjectName("value");
      v->setWordWrap(true);
      v->setTextInteractionFlags(Qt::TextSelectableByMouse);
      v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      v->setStyleSheet(QStringLiteral("color: %1; font-family: monospace; font-size: 12px;")
                           .arg(Theme::rgba(Theme::label())));
      h->addWidget(l, 0, Qt::AlignTop);
      h->addWidget(v, 1, Qt::AlignTop);
      rows->addWidget(row);
      if (i + 1 < s.rows.size()) rows->addWidget(hairline(card));
    }
    col->addWidget(card);
    col->addSpacing(0);
  }
  col->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

}  // namespace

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
  src.engineVersion = PlayerEngine::coreVersion();
  src.versions = [shell] { return shell->versions().asLines(); };
  cache_ = std::make_unique<tpmenus::InfoSheetCache>(std::move(src));

  panel_ = new QWidget(this);
  panel_->setObjectName("sheetPanel");
  panel_->setAttribute(Qt::WA_StyledBackground);
  panel_->setStyleSheet(QStringLiteral("QWidget#sheetPanel { background: black; border: 1px solid %1; }")
                            .arg(Theme::rgba(Theme::hairline())));
  panel_->setMinimumSize(minWidth, minHeight);
  panelLayout_ = new QVBoxLayout(panel_);
  panelLayout_->setContentsMargins(0, 0, 0, 0);
  panelLayout_->setSpacing(0);
  auto *bar = new QWidget(panel_);
  bar->setObjectName("sheetBar");
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("QWidget#sheetBar { background: %1; }").arg(Theme::rgba(Theme::white(0.04))));
  auto *h = new QHBoxLayout(bar);
  h->setContentsMargins(18, 12, 18, 12);
  title_ = new QLabel(bar);
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 600;").arg(Theme::rgba(Theme::label())));
  done_ = new QPushButton("Done", bar);
  h->addWidget(title_);
  h->addStretch(1);
  h->addWidget(done_);
  panelLayout_->addWidget(bar);
  panelLayout_->addWidget(hairline(panel_));
  connect(done_, &QPushButton::clicked, this, &SheetHost::dismiss);

  mediaTimer_ = new QTimer(this);
  mediaTimer_->setInterval(int(tpmenus::InfoSheetCache::mediaInfoSeconds * 1000));
  connect(mediaTimer_, &QTimer::timeout, this, &SheetHost::rebuildBody);

  connect(&shell->menu(), &tpmenus::PlayerMenuState::changed, this, &SheetHost::follow);
  // The hardware sheet changes with the media and the decoding setting only.
  auto hardwareChange = [this] {
    if (shown_ == PlayerSheet::hardwareInfo) rebuildBody();
  };
  connect(player, &PlayerEngine::mediaChanged, this, hardwareChange);
  connect(player, &PlayerEngine::controlsChanged, this, hardwareChange);

  parent->installEventFilter(this);
  setGeometry(parent->rect());
  hide();
  follow();
}

SheetHost::~SheetHost() = default;

void SheetHost::follow() {
  auto want = shell_->menu().activeSheet;
  if (want == shown_) return;
  shown_ = want;
  if (!want) {
    mediaTimer_->stop();
    setBody(nullptr);
    hide();
    return;
  }
  cache_->sheetOpened();
  title_->setText(title(*want));
  rebuildBody();
  if (*want == PlayerSheet::mediaInfo) mediaTimer_->start();
  else mediaTimer_->stop();
  setGeometry(parentWidget()->rect());
  layoutPanel();
  show();
  raise();
  done_->setFocus();
}

void SheetHost::rebuildBody() {
  if (!shown_) return;
  PlayerEngine &p = shell_->player();
  switch (*shown_) {
    case PlayerSheet::mediaInfo:
      setBody(infoBody(cache_->media(monotonicSeconds())));
      break;
    case PlayerSheet::hardwareInfo:
      setBody(infoBody(cache_->hardware(p.currentURL().value_or("").toStdString(), p.forceSoftwareDecode())));
      break;
    default:
      setBody(new QWidget);
      break;
  }
}

void SheetHost::setBody(QWidget *w) {
  // Keep the scroll position across a refresh of the same sheet.
  int scroll = -1;
  if (auto *old = qobject_cast<QScrollArea *>(body_)) scroll = old->verticalScrollBar()->value();
  if (body_) {
    panelLayout_->removeWidget(body_);
    body_->deleteLater();
  }
  body_ = w;
  if (!w) return;
  w->setParent(panel_);
  panelLayout_->addWidget(w, 1);
  if (auto *sa = qobject_cast<QScrollArea *>(w); sa && scroll >= 0) {
    sa->widget()->adjustSize();
    sa->verticalScrollBar()->setValue(scroll);
  }
}

void SheetHost::dismiss() {
  auto &m = shell_->menu();
  m.activeSheet.reset();
  m.publish();
}

void SheetHost::layoutPanel() {
  QSize area = size();
  int w = std::max(minWidth, std::min(720, area.width() - 80));
  int h = std::max(minHeight, std::min(560, area.height() - 80));
  panel_->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

bool SheetHost::eventFilter(QObject *o, QEvent *e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    layoutPanel();
  }
  return QWidget::eventFilter(o, e);
}

bool SheetHost::event(QEvent *e) {
  // Escape belongs to the sheet while it is open, before any window shortcut.
  if (e->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

void SheetHost::keyPressEvent(QKeyEvent *e) {
  if (e->key() == Qt::Key_Escape) {
    dismiss();
    return;
  }
  QWidget::keyPressEvent(e);
}

void SheetHost::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, int(0.45 * 255)));
}

}  // namespace tpviews
