/*
 * Builds the player surface: a video area with a translucent bar above and below it, an
 * empty-state panel, an error line, an information overlay and a toast. State comes in through
 * signals of the engine and the shell; onSnapshot() turns it into the top bar's model and the
 * error line, while the transport bar reads the engine itself in refresh(). Clicks, drags and menu
 * choices go out as calls to the engine, the shell or the PlayerActions callbacks, and the widgets
 * change when the resulting signals arrive. Pointer movement, a 500 ms timer and the playing state
 * together decide whether bars and cursor show. Child geometry is set by hand in layoutChildren(),
 * so a change that alters a child's size has to call it.
 */
#include "player_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "player_engine.h"
#include "player_menu_state.h"
#include "player_menu_view.h"
#include "shell_state.h"
#include "template_shell.h"
#include "theme.h"
#include "video_view.h"

namespace tpviews {
namespace {

// The idle timer ticks each 500 ms, so the controls go between 3.0 and about 3.5 seconds after the
// last activity.
constexpr double kIdleSeconds = 3.0;
const QColor kBarBackground(18, 18, 20, 140);  // a translucent dark strip, 0.55 opaque

QString qs(const std::string &s) { return QString::fromStdString(s); }

// The radius of 17 is half of the 34 pixel side, which makes the background a circle. NoFocus
// matters: a click on a button must not take the keys away from the player view. The hidden menu
// indicator lets buttons with a menu look like those without.
QToolButton *circleButton(const QString &symbol, QWidget *parent) {
  auto *b = new QToolButton(parent);
  b->setFixedSize(34, 34);
  b->setIconSize(QSize(16, 16));
  b->setIcon(symbolIcon(symbol));
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 17px; }"
                                  "QToolButton:hover { background: %2; }"
                                  "QToolButton:pressed { background: %3; }"
                                  "QToolButton::menu-indicator { image: none; width: 0; }")
                       .arg(Theme::rgba(Theme::card()), Theme::rgba(Theme::white(0.14)),
                            Theme::rgba(Theme::white(0.22))));
  return b;
}

// The current name is kept by the caller because two QIcons can't usefully be compared. refresh()
// comes through here on each snapshot, and an unchanged name ends the call before an icon is
// built.
void setSymbol(QToolButton *b, QString &current, const QString &symbol) {
  if (current == symbol) return;
  current = symbol;
  b->setIcon(symbolIcon(symbol));
  b->setProperty("symbol", symbol);
}

void setTextIfChanged(QLabel *l, const QString &t) {
  if (l->text() != t) l->setText(t);
}

// "/films/a.mkv" gives "a.mkv"; a path without a slash comes back whole.
QString fileName(const std::string &path) {
  size_t slash = path.rfind('/');
  return qs(slash == std::string::npos ? path : path.substr(slash + 1));
}

// A click on the groove puts the handle under the pointer and goes on as a drag from
// there, so the click seeks where the button is released, like any drag.
class SeekSlider : public QSlider {
 public:
  using QSlider::QSlider;
  // Receives the slider value of a jump. It is called before the base class sees the press, so the
  // receiver's scrub state is set up by the time a release can follow.
  std::function<void(int)> onJump;

 protected:
  void mousePressEvent(QMouseEvent *e) override {
    bool jumped = false;
    // Only a left press with no other button held can jump, and a slider with an empty range has
    // nowhere to jump to.
    if (e->button() == Qt::LeftButton && e->buttons() == Qt::LeftButton && maximum() > minimum()) {
      QStyleOptionSlider opt;
      initStyleOption(&opt);
      QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
      if (!handle.contains(e->position().toPoint())) {
        QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
        // The pixels the handle's left edge can travel, which is the groove less one handle width;
        // at least 1 even in a very narrow slider.
        int span = std::max(1, groove.width() - handle.width());
        // Half a handle is taken off so that the handle's middle, not its edge, lands under the
        // pointer. With a groove 212 wide starting at 0 and a handle of 12, the span is 200; a
        // click at 106 gives x = 100, which is 500 in a range of 0 to 1000.
        int x = int(e->position().x()) - groove.x() - handle.width() / 2;
        int v = QStyle::sliderValueFromPosition(minimum(), maximum(), x, span, opt.upsideDown);
        // sliderMoved is emitted only while the slider is held down, and here the press has not
        // been handed on yet, so onJump has to report the new value.
        setSliderPosition(v);
        if (onJump) onJump(v);
        jumped = true;
      }
    }
    // Has to come after the jump: the base class now finds the handle under the pointer and starts
    // its ordinary drag.
    QSlider::mousePressEvent(e);
    // Where the handle could not come under the pointer no drag starts: the click ends here.
    if (jumped && !isSliderDown()) emit sliderReleased();
  }
};

// A steady clock, so setting the system time can't hide or hold the controls. Its origin is
// arbitrary; only differences between two readings mean something.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- top bar -------------------------------------------------------------------------------

TopBar::TopBar(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_NoSystemBackground);
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 14, 6);
  row->setSpacing(10);
  auto *product = new QLabel("TARVEL PLAYER 2027", this);
  QFont pf = product->font();
  pf.setPixelSize(12);
  pf.setWeight(QFont::Black);
  pf.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  product->setFont(pf);
  product->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::label())));
  row->addWidget(product);
  title_ = new QLabel(this);
  QFont tf = title_->font();
  tf.setPixelSize(12);
  tf.setWeight(QFont::Medium);
  title_->setFont(tf);
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::secondary())));
  title_->setMinimumWidth(40);
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  title_->hide();
  row->addWidget(title_, 0);
  hdr_ = new Badge("", Theme::accent(), this);
  hdr_->hide();
  row->addWidget(hdr_);
  row->addStretch(1);
  badges_ = new QWidget(this);
  auto *b = new QHBoxLayout(badges_);
  b->setContentsMargins(0, 0, 0, 0);
  b->setSpacing(10);
  row->addWidget(badges_);
}

// Called on each snapshot, so each part is compared with the last model and touched only when it
// differs.
void TopBar::setModel(const tpshell::TopBarModel &m) {
  if (m.title != model_.title) {
    fullTitle_ = qs(m.title);
    title_->setVisible(!m.title.empty());
    title_->setToolTip(fullTitle_);
    elideTitle();
  }
  // A hidden badge keeps its last text; it is set again before it shows with a changed value.
  if (m.hdr != model_.hdr) {
    if (m.hdr) hdr_->set(qs(m.hdr->text), Theme::tint(m.hdr->tint));
    hdr_->setVisible(m.hdr.has_value());
  }
  if (m.trailing != model_.trailing) {
    // The cast relies on the constructor having given badges_ a QHBoxLayout.
    auto *lay = static_cast<QHBoxLayout *>(badges_->layout());
    auto kids = badges_->findChildren<Badge *>(QString(), Qt::FindDirectChildrenOnly);
    // Reuse the chips in place; add or drop only the difference.
    for (size_t i = 0; i < m.trailing.size(); i++) {
      const auto &chip = m.trailing[i];
      if (int(i) < kids.size())
        kids[int(i)]->set(qs(chip.text), Theme::tint(chip.tint));
      else
        lay->addWidget(new Badge(qs(chip.text), Theme::tint(chip.tint), badges_));
    }
    // deleteLater() acts only once control is back in the event loop, so the surplus chips are
    // hidden at once. Going from three chips to one rewrites the first and hides the other two.
    for (int i = int(m.trailing.size()); i < kids.size(); i++) kids[i]->deleteLater(), kids[i]->hide();
    // Counts changes of the trailing chips, not calls of setModel().
    rebuilds_++;
  }
  // Stored last, since the comparisons above need the previous model.
  model_ = m;
}

// Cuts from fullTitle_ and not from the label's own text, so a title that was shortened grows back
// when the bar widens. The room is a third of the bar but at least 40 pixels: a bar 900 wide gives
// the title 300.
void TopBar::elideTitle() {
  QFontMetrics fm(title_->font());
  int room = std::max(40, width() / 3);
  setTextIfChanged(title_, fm.elidedText(fullTitle_, Qt::ElideMiddle, room));
}

void TopBar::resizeEvent(QResizeEvent *e) {
  QWidget::resizeEvent(e);
  elideTitle();
}

void TopBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kBarBackground);
}

// ---- transport bar -------------------------------------------------------------------------

TransportBar::TransportBar(PlayerEngine *player, PlayerView *view, const PlayerActions &actions)
    : QWidget(view), player_(player), view_(view), actions_(actions) {
  setAttribute(Qt::WA_NoSystemBackground);
  auto *col = new QVBoxLayout(this);
  col->setContentsMargins(16, 8, 16, 12);
  col->setSpacing(8);

  auto *seekArea = new QVBoxLayout;
  seekArea->setSpacing(2);
  auto *seek = new SeekSlider(Qt::Horizontal, this);
  seek_ = seek;
  seek_->setRange(0, 1000);
  // With a page step of 0, a groove press that the base class treats as paging leaves the value
  // where it is, so SeekSlider alone decides where a click goes.
  seek_->setPageStep(0);
  seek_->setFocusPolicy(Qt::NoFocus);
  seek_->setStyleSheet(QStringLiteral(
      "QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
      "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
      "QSlider::handle:horizontal { background: white; width: 12px; height: 12px; margin: -4px 0; border-radius: 6px; }")
                           .arg(Theme::rgba(Theme::white(0.22)), Theme::rgba(Theme::accent())));
  seekArea->addWidget(seek_);
  auto *times = new QHBoxLayout;
  pos_ = new QLabel("00:00", this);
  dur_ = new QLabel("00:00", this);
  for (QLabel *l : {pos_, dur_}) {
    QFont f("DejaVu Sans Mono");
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(10);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::secondary())));
  }
  times->addWidget(pos_);
  times->addStretch(1);
  times->addWidget(dur_);
  seekArea->addLayout(times);
  col->addLayout(seekArea);

  auto *row = new QHBoxLayout;
  row->setSpacing(16);
  play_ = circleButton("play.fill", this);
  // Must name the icon the button was just given, since setSymbol() compares against it; the same
  // holds for muteSymbol_ and fullSymbol_.
  playSymbol_ = "play.fill";
  back_ = circleButton("gobackward.10", this);
  fwd_ = circleButton("goforward.10", this);
  audio_ = circleButton("speaker.wave.2", this);
  subs_ = circleButton("captions.bubble", this);
  // The player menu, the same content as the video's context menu.
  menu_ = circleButton("ellipsis.circle", this);
  menu_->setObjectName("playerMenuButton");
  menu_->setToolTip("Player Menu (playermenu.json)");
  menu_->setIconSize(QSize(18, 18));  // a size up from the other circle buttons
  menu_->setPopupMode(QToolButton::InstantPopup);
  menu_->setMenu(new QMenu(menu_));
  // Needs the view's shell during construction. PlayerView sets shell_ in its initializer list,
  // before its constructor body creates this bar.
  attachPlayerMenu(menu_->menu(), view_->shell());
  mute_ = circleButton("speaker.wave.2.fill", this);
  muteSymbol_ = "speaker.wave.2.fill";
  mute_->setToolTip("Mute (M)");
  volume_ = new QSlider(Qt::Horizontal, this);
  volume_->setRange(0, 1000);
  volume_->setFixedWidth(90);
  volume_->setFocusPolicy(Qt::NoFocus);
  volume_->setToolTip("Volume (\u2191 / \u2193)");
  volume_->setStyleSheet(seek_->styleSheet());
  speed_ = new QToolButton(this);
  speed_->setFixedSize(44, 34);
  speed_->setFocusPolicy(Qt::NoFocus);
  speed_->setToolTip("Playback speed ([ / ] / \\)");
  QFont sf("DejaVu Sans Mono");
  sf.setStyleHint(QFont::Monospace);
  sf.setPixelSize(12);
  sf.setWeight(QFont::DemiBold);
  speed_->setFont(sf);
  speed_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 17px; }"
                                       "QToolButton::menu-indicator { image: none; width: 0; }")
                            .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::card())));
  speed_->setText(qs(tpshell::rateText(1.0)));
  shot_ = circleButton("camera", this);
  shot_->setToolTip("Save frame (Shift+Ctrl+S)");
  full_ = circleButton("arrow.up.left.and.arrow.down.right", this);
  fullSymbol_ = "arrow.up.left.and.arrow.down.right";
  full_->setToolTip("Full screen (F)");
  for (QWidget *w : std::initializer_list<QWidget *>{play_, back_, fwd_}) row->addWidget(w);
  row->addStretch(1);
  for (QWidget *w : std::initializer_list<QWidget *>{audio_, subs_, menu_, mute_, volume_, speed_, shot_, full_})
    row->addWidget(w);
  col->addLayout(row);

  for (QToolButton *b : {audio_, subs_, speed_}) {
    b->setPopupMode(QToolButton::InstantPopup);
    b->setMenu(new QMenu(b));
  }
  // The three menus are refilled each time they are about to show, so streams and check marks are
  // current. The direct calls below fill them once before that first happens.
  connect(audio_->menu(), &QMenu::aboutToShow, this, &TransportBar::buildAudioMenu);
  connect(subs_->menu(), &QMenu::aboutToShow, this, &TransportBar::buildSubtitleMenu);
  connect(speed_->menu(), &QMenu::aboutToShow, this, &TransportBar::buildSpeedMenu);
  buildAudioMenu();
  buildSubtitleMenu();
  buildSpeedMenu();

  connect(play_, &QToolButton::clicked, this, [this] { player_->togglePlay(); });
  connect(back_, &QToolButton::clicked, this, [this] { player_->step(-10); });
  connect(fwd_, &QToolButton::clicked, this, [this] { player_->step(10); });
  connect(mute_, &QToolButton::clicked, this, [this] { player_->setMuted(!player_->isMuted()); });
  connect(volume_, &QSlider::valueChanged, this, [this](int v) {
    float f = float(v) / 1000.0f;
    // One slider step is 0.001, so a difference of up to half a step is rounding and not a choice.
    // An engine volume of 0.5004 shows as 500, and that value alone does not write 0.5 back.
    if (std::fabs(f - player_->volume()) > 0.0005f) player_->setVolume(f);
  });
  connect(shot_, &QToolButton::clicked, this, [this] {
    if (actions_.saveScreenshot) actions_.saveScreenshot();
  });
  connect(full_, &QToolButton::clicked, this, [this] {
    if (actions_.toggleFullScreen) actions_.toggleFullScreen();
  });
  // Dragging (or a click on the groove) shows the scrub position; the one seek happens
  // where the drag ends.
  auto scrub = [this](int v) {
    // Slider steps divided by steps per second give seconds: 90500 at 1000 steps is 90.5 s. The
    // position is set before scrubbing is turned on, so a refresh() that sees isScrubbing() also
    // finds the new position.
    player_->setScrubPosition(v / seekSteps_);
    player_->setScrubbing(true);
  };
  connect(seek_, &QSlider::sliderMoved, this, scrub);
  // A jump and a drag share one handler, so the clock follows both in the same way.
  seek->onJump = scrub;
  connect(seek_, &QSlider::sliderReleased, this, [this] {
    // Pressing the handle and letting go without moving it never started a scrub, so no seek is
    // issued.
    if (!player_->isScrubbing()) return;
    double to = player_->scrubPosition();
    // Listeners hear of the seek before the engine carries it out. Scrubbing ends only after
    // seek() has been called, because refresh() goes back to the snapshot's position as soon as
    // isScrubbing() is false.
    emit view_->seekIssued(to);
    player_->seek(to);
    player_->setScrubbing(false);
  });

  connect(player_, &PlayerEngine::snapshotChanged, this, &TransportBar::refresh);
  connect(player_, &PlayerEngine::controlsChanged, this, &TransportBar::refresh);
  connect(player_, &PlayerEngine::scrubChanged, this, &TransportBar::refresh);
  connect(player_, &PlayerEngine::mediaChanged, this, &TransportBar::refresh);
  refresh();
}

// Brings the whole bar in line with the engine. It takes no arguments from the signals and reads
// everything anew, so it can be called at any time after construction and in any order with them.
void TransportBar::refresh() {
  const PlayerSnapshot &s = player_->snapshot();
  double shown = player_->isScrubbing() ? player_->scrubPosition() : s.position;
  // The clock may run past the end once the media has ended; the bar stops at the end.
  if (s.duration > 0 && shown > s.duration) shown = s.duration;
  // Milliseconds, or coarser steps where the slider's int would not hold a length's.
  constexpr double kMaxSteps = 1e9;
  const double seconds = tpshell::seekRange(s.duration);
  // Slider steps per second. For 7200 seconds it stays at 1000 and the range is 7,200,000. For
  // 2,000,000 seconds that would pass the limit, so it falls to 500 and the range is 1e9, which an
  // int holds. The scrub handler divides by the same value, so the two must stay in step.
  seekSteps_ = seconds * 1000 <= kMaxSteps ? 1000 : kMaxSteps / seconds;
  int range = int(std::lround(seconds * seekSteps_));
  if (seek_->maximum() != range) seek_->setMaximum(range);
  // While the user holds the handle its place is theirs; only the texts follow. Setting the value
  // here starts no seek, since nothing is connected to this slider's valueChanged.
  if (!seek_->isSliderDown()) {
    int v = int(std::lround(std::clamp(shown, 0.0, seconds) * seekSteps_));
    if (seek_->value() != v) seek_->setValue(v);
  }
  setTextIfChanged(pos_, qs(tpshell::timeText(shown)));
  setTextIfChanged(dur_, qs(tpshell::timeText(s.duration)));
  setSymbol(play_, playSymbol_, s.isPlaying ? "pause.fill" : "play.fill");
  setSymbol(mute_, muteSymbol_, tpshell::muteSymbol(player_->isMuted(), player_->volume()));
  // The callback may be unset, which counts as not full screen.
  bool full = actions_.isFullScreen && actions_.isFullScreen();
  setSymbol(full_, fullSymbol_, full ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right");
  int vol = int(std::lround(player_->volume() * 1000));
  if (!volume_->isSliderDown() && volume_->value() != vol) {
    // Without the blocker, showing the engine's volume would fire valueChanged and run the handler
    // that sets the volume.
    QSignalBlocker b(volume_);
    volume_->setValue(vol);
  }
  QString rate = qs(tpshell::rateText(player_->rate()));
  if (speed_->text() != rate) speed_->setText(rate);
}

// clear() deletes the actions the menu owns, and their connections with them, so repeated
// rebuilding does not pile up handlers.
void TransportBar::buildAudioMenu() {
  QMenu *m = audio_->menu();
  m->clear();
  auto streams = player_->audioStreams();
  int64_t selected = player_->selection().audio;
  for (const auto &st : streams) {
    std::string label = st.label();
    // A stream without a label is named by its kind and index, so the entry is never blank.
    if (label.empty()) label = st.kind + " " + std::to_string(st.index);
    QAction *a = m->addAction(menuLabel(label));
    if (st.index == selected) a->setIcon(symbolIcon("checkmark"));
    // The index is copied for the handler because st belongs to a local list that is gone when the
    // user chooses.
    int64_t idx = st.index;
    connect(a, &QAction::triggered, this, [this, idx] { player_->select(PlayerEngine::Kind::audio, idx); });
  }
  if (streams.empty()) m->addAction("none")->setEnabled(false);
}

// The entries take two routes: picking a track calls the engine directly, while the other choices
// run as commands through the template shell.
void TransportBar::buildSubtitleMenu() {
  QMenu *m = subs_->menu();
  m->clear();
  // Off, loading and the delay sheet are player commands, so their notices show.
  auto command = [this](const char *name, const char *parameter) {
    return [this, name, parameter] {
      view_->shell()->templateShell().invokeMenuHandler(name, parameter, nullptr, std::nullopt, true);
    };
  };
  int64_t selected = player_->selection().sub;
  QAction *off = m->addAction("Off");
  // A negative selection means that no subtitle track is chosen.
  if (selected < 0) off->setIcon(symbolIcon("checkmark"));
  connect(off, &QAction::triggered, this, command("CloseSubtitleCommand", ""));
  m->addSeparator();
  auto refs = player_->subtitleRefs();
  for (const auto &r : refs) {
    QAction *a = m->addAction(menuLabel(r.label));
    if (r.index == selected) a->setIcon(symbolIcon("checkmark"));
    int64_t idx = r.index;
    connect(a, &QAction::triggered, this, [this, idx] { player_->select(PlayerEngine::Kind::subtitle, idx); });
  }
  if (refs.empty()) m->addAction("none")->setEnabled(false);
  m->addSeparator();
  connect(m->addAction(QString::fromUtf8("Load External Subtitle\u2026")), &QAction::triggered, this,
          command("LoadSubtitleCommand", ""));
  // Goes through menuLabel() because the text has an "&" that would otherwise be taken as a
  // mnemonic.
  connect(m->addAction(menuLabel(QString::fromUtf8("Subtitle & Audio Delay\u2026"))), &QAction::triggered, this,
          command("OpenCommand", "(Open.Delay"));
}

void TransportBar::buildSpeedMenu() {
  QMenu *m = speed_->menu();
  m->clear();
  for (double r : tpshell::rateSteps()) {
    QAction *a = m->addAction(menuLabel(tpshell::rateText(r)));
    // Rates are doubles, so the check mark allows a small difference instead of asking for
    // equality.
    if (std::fabs(r - player_->rate()) < 0.001) a->setIcon(symbolIcon("checkmark"));
    connect(a, &QAction::triggered, this, [this, r] { player_->setRate(r); });
  }
}

void TransportBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kBarBackground);
}

// ---- the surface ---------------------------------------------------------------------------

PlayerView::PlayerView(tpshell::ShellState *shell, PlayerEngine *player, PlayerActions actions, QWidget *parent)
    : QWidget(parent), shell_(shell), player_(player), actions_(std::move(actions)), clock_(steadySeconds) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  setMouseTracking(true);
  // Needs clock_, which the initializer list has already set. Starting from the present gives the
  // controls their full idle time from the beginning.
  lastActivity_ = now();
  // A public hook that can be replaced; idleCheck() also copes with it being empty.
  isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };

  // The player takes the keys while it shows (the arrows are the volume, not a list's);
  // a click on the video gives them back to it.
  setFocusPolicy(Qt::StrongFocus);
  // Siblings stack in the order they are created, so the video comes first and everything made
  // after it lies on top.
  video_ = new VideoView(this);
  video_->setFocusPolicy(Qt::ClickFocus);
  video_->setFocusProxy(this);
  // The filter sees the video's mouse events before the video does, which lets eventFilter()
  // withhold a click that began elsewhere.
  video_->installEventFilter(this);
  connect(video_, &VideoView::clicked, this, &PlayerView::onVideoClicked);
  connect(video_, &VideoView::doubleClicked, this, [this] {
    if (actions_.toggleFullScreen) actions_.toggleFullScreen();
  });
  connect(video_, &VideoView::pointerMoved, this, [this] {
    // idleCheck() hides nothing until the pointer has moved over the video, and stops doing so
    // once pointerLeft arrives.
    pointerInside_ = true;
    markActivity();
  });
  connect(video_, &VideoView::pointerLeft, this, [this] {
    pointerInside_ = false;
    showCursor();
  });

  // Empty state.
  empty_ = new QWidget(this);
  auto *col = new QVBoxLayout(empty_);
  col->setSpacing(14);
  col->setAlignment(Qt::AlignCenter);
  auto *icon = new QLabel(empty_);
  icon->setPixmap(symbolIcon("play.rectangle.on.rectangle", Theme::tertiary(), 48).pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  auto *nothing = new QLabel("Nothing playing", empty_);
  QFont nf = nothing->font();
  nf.setPixelSize(15);
  nf.setWeight(QFont::DemiBold);
  nothing->setFont(nf);
  nothing->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::secondary())));
  auto *hint = new QLabel("Drop a video or a folder here, or", empty_);
  QFont hf = hint->font();
  hf.setPixelSize(12);
  hint->setFont(hf);
  hint->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::tertiary())));
  for (QLabel *l : {nothing, hint}) l->setAlignment(Qt::AlignCenter);
  auto *buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  auto *openFile = new QPushButton("Open File\u2026", empty_);
  auto *openFolder = new QPushButton("Open Folder\u2026", empty_);
  openFile->setDefault(true);
  openFile->setAutoDefault(true);
  for (QPushButton *b : {openFile, openFolder}) {
    b->setMinimumHeight(32);
    b->setMinimumWidth(120);
  }
  openFile->setObjectName("openFile");
  openFolder->setObjectName("openFolder");
  connect(openFile, &QPushButton::clicked, this, [this] {
    if (actions_.openFile) actions_.openFile();
  });
  // Return opens a file while nothing plays.
  auto *ret = new QShortcut(QKeySequence(Qt::Key_Return), this);
  // The shortcut answers anywhere in the window, so the handler has to check for itself that the
  // empty state is on screen.
  ret->setContext(Qt::WindowShortcut);
  connect(ret, &QShortcut::activated, this, [this, openFile] {
    if (empty_->isVisible()) openFile->click();
  });
  connect(openFolder, &QPushButton::clicked, this, [this] {
    if (actions_.openFolder) actions_.openFolder();
  });
  buttons->addStretch(1);
  buttons->addWidget(openFile);
  buttons->addWidget(openFolder);
  buttons->addStretch(1);
  recentButton_ = new QPushButton(empty_);
  recentButton_->setObjectName("recent");
  recentButton_->setFlat(true);
  recentButton_->setCursor(Qt::PointingHandCursor);
  recentButton_->setIcon(symbolIcon("clock.arrow.circlepath", Theme::accent(), 16));
  recentButton_->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 12px; border: none; }")
                                   .arg(Theme::rgba(Theme::accent())));
  connect(recentButton_, &QPushButton::clicked, this, [this] {
    // openLocal takes its path by value: playing the file publishes the recent list anew.
    if (!shell_->recentFiles().empty()) shell_->openLocal(shell_->recentFiles().front());
  });
  failure_ = new QLabel(empty_);
  failure_->setObjectName("openFailure");
  failure_->setWordWrap(true);
  failure_->setAlignment(Qt::AlignCenter);
  failure_->setFixedWidth(420);
  failure_->setStyleSheet(QStringLiteral("QLabel { color: rgb(255,149,0); font-size: 13px; }"));
  failure_->hide();
  // onSnapshot() is run as well because showsErrorLine() depends on whether there is an open
  // failure.
  connect(shell_, &tpshell::ShellState::openFailureChanged, this, [this] {
    refreshEmptyState();
    onSnapshot(player_->snapshot());
  });
  col->addWidget(icon);
  col->addWidget(failure_, 0, Qt::AlignCenter);
  col->addWidget(nothing);
  col->addWidget(hint);
  col->addLayout(buttons);
  col->addWidget(recentButton_, 0, Qt::AlignCenter);

  info_ = new QLabel(this);
  info_->setObjectName("playbackInfo");
  // Lets clicks and movement pass through to the video under the overlay.
  info_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont inf("DejaVu Sans Mono");
  inf.setStyleHint(QFont::Monospace);
  inf.setPixelSize(11);
  info_->setFont(inf);
  info_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(0,0,0,0.72); border: 1px solid %2;"
                                      " border-radius: 8px; padding: 10px; }")
                           .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::hairline())));
  info_->hide();

  top_ = new TopBar(this);
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  QFont ef("DejaVu Sans Mono");
  ef.setStyleHint(QFont::Monospace);
  ef.setPixelSize(11);
  error_->setFont(ef);
  error_->setStyleSheet(
      "QLabel { color: rgb(255,149,0); background: rgba(0,0,0,0.7); border-radius: 8px; padding: 8px; }");
  error_->hide();
  transport_ = new TransportBar(player_, this, actions_);
  // The filter watches these for Enter and Leave, so the controls stay while the pointer rests on
  // them.
  for (QWidget *w : std::initializer_list<QWidget *>{top_, transport_, error_}) {
    w->installEventFilter(this);
    w->setMouseTracking(true);
  }

  toast_ = new QLabel(this);
  toast_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont tf = toast_->font();
  tf.setPixelSize(12);
  tf.setWeight(QFont::DemiBold);
  toast_->setFont(tf);
  toast_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(0,0,0,0.75); border-radius: 14px;"
                                       " padding: 7px 12px; }")
                            .arg(Theme::rgba(Theme::label())));
  toast_->hide();

  idle_ = new QTimer(this);
  idle_->setInterval(500);
  idle_->setTimerType(Qt::CoarseTimer);
  connect(idle_, &QTimer::timeout, this, &PlayerView::idleCheck);
  idle_->start();

  connect(player_, &PlayerEngine::snapshotChanged, this, &PlayerView::onSnapshot);
  // These signals are treated like a new snapshot, since title, rate, mute and subtitle delay are
  // read from the engine and not from the snapshot.
  auto refreshTop = [this] { onSnapshot(player_->snapshot()); };
  connect(player_, &PlayerEngine::mediaChanged, this, refreshTop);
  connect(player_, &PlayerEngine::controlsChanged, this, refreshTop);
  connect(player_, &PlayerEngine::subtitlesChanged, this, refreshTop);
  connect(player_, &PlayerEngine::mediaChanged, this, [this] {
    // A medium opened or closed by a click elsewhere: that click is not the video's.
    videoClickEnded_ = false;
    // A closed medium leaves no picture behind (an open clears it when it begins).
    if (!player_->isOpen()) video_->clear();
    if (auto b = player_->backend()) video_->setVideoSize(b->videoSizeNow());
  });
  connect(shell_, &tpshell::ShellState::recentFilesChanged, this, &PlayerView::refreshEmptyState);
  connect(&shell_->menu(), &tpmenus::PlayerMenuState::changed, this, &PlayerView::onMenuChanged);
  // Set before the first onSnapshot(), so that call does not take the initial state for playback
  // having stopped.
  wasPlaying_ = player_->snapshot().isPlaying;
  onSnapshot(player_->snapshot());
  onMenuChanged();
  layoutChildren();
}

// The presentation, the loop badges and the information overlay follow the menu state.
void PlayerView::onMenuChanged() {
  const auto &m = shell_->menu();
  // setPresentation() runs onSnapshot() itself, so either branch refreshes the top bar once.
  if (m.presentation != presentation_) setPresentation(m.presentation);
  else onSnapshot(player_->snapshot());
  bool show = m.playbackInfoOverlayEnabled && !m.playbackInfoText.empty();
  QString text = qs(m.playbackInfoText);
  // A new layout is needed when the overlay appears, disappears or changes its text while showing.
  // isHidden() is the label's own state; isVisible() would also be false whenever a parent is not
  // shown.
  bool resize = show != !info_->isHidden() || (show && info_->text() != text);
  if (show) setTextIfChanged(info_, text);
  // Comes before layoutChildren(), which skips the overlay while it is hidden.
  info_->setVisible(show);
  if (resize) layoutChildren();
}

PlayerView::~PlayerView() = default;

// Times from two clocks can't be compared, so the last activity is taken again from the new one.
void PlayerView::setClock(Clock c) {
  clock_ = std::move(c);
  lastActivity_ = now();
}

void PlayerView::setPresentation(const tpshell::VideoPresentation &p) {
  presentation_ = p;
  video_->setPresentation(p);
  onSnapshot(player_->snapshot());
}

// An empty optional hides the toast and leaves its old text in place. The text is set before the
// layout, which centres the toast by its size hint.
void PlayerView::setToast(const std::optional<QString> &text) {
  if (text) toast_->setText(*text);
  toast_->setVisible(text.has_value());
  toast_->adjustSize();
  layoutChildren();
  toast_->raise();
}

void PlayerView::refreshEmptyState() {
  const PlayerSnapshot &s = player_->snapshot();
  empty_->setVisible(!s.isOpen);
  const auto &failure = shell_->openFailure();
  const bool hadFailure = !failure_->isHidden();
  if (failure) setTextIfChanged(failure_, QString::fromStdString(*failure));
  failure_->setVisible(failure.has_value());
  // The failure text changes the panel's height both when it comes and when it goes, so the old
  // state counts too.
  if (hadFailure || failure) layoutChildren();
  const auto &recents = shell_->recentFiles();
  recentButton_->setVisible(!recents.empty());
  // Names the same entry that a click on the button opens.
  if (!recents.empty()) recentButton_->setText(fileName(recents.front()));
}

// With nothing open, a failed open is told in the empty-state panel, so the engine's error line
// stays away. Once a medium is open that panel is hidden and the line may show again.
bool PlayerView::showsErrorLine() const {
  const PlayerSnapshot &s = player_->snapshot();
  return s.errorText.has_value() && (s.isOpen || !shell_->openFailure());
}

// The central update, also called directly when something other than the snapshot has changed. It
// may therefore run several times with the same snapshot, and it changes only what differs.
void PlayerView::onSnapshot(const PlayerSnapshot &s) {
  // Playback stopping brings the controls back.
  if (wasPlaying_ && !s.isPlaying) markActivity();
  wasPlaying_ = s.isPlaying;

  tpshell::TopBarInputs in;
  in.title = player_->title().toStdString();
  if (const auto &h = player_->hdr(); h && h->present && h->transfer != 0) in.hdrLabel = h->shortLabel();
  in.presentation = presentation_;
  const auto &menu = shell_->menu();
  if (menu.loopMode != tpmenus::PlayerLoopMode::off) in.loopLabel = tpmenus::label(menu.loopMode);
  in.loopAB = menu.loopABEnabled;
  in.subtitleDelay = player_->subtitleDelay();
  in.rate = player_->rate();
  in.muted = player_->isMuted();
  in.hwFrames = s.hwFrames;
  in.presented = s.presented;
  in.dropped = s.dropped;
  top_->setModel(tpshell::topBar(in));

  bool hadError = !error_->isHidden();
  if (s.errorText) setTextIfChanged(error_, *s.errorText);
  // While a fade runs, the graphics effect is set and the fade owns the label's visibility;
  // changing it here would cut the transition short.
  if (error_->graphicsEffect() == nullptr) error_->setVisible(showsErrorLine() && showControls_);
  refreshEmptyState();
  if (hadError != !error_->isHidden()) layoutChildren();
  if (auto b = player_->backend()) video_->setVideoSize(b->videoSizeNow());
}

void PlayerView::setControlsShown(bool on, double seconds) {
  // Repeated calls with the same state stop here, so pointer movement does not restart the fade.
  if (on == showControls_) return;
  showControls_ = on;
  // A leftover true would keep idleCheck() from hiding the controls the next time.
  if (!on) overControls_ = false;
  // Subtitles that would lie under the transport bar move above it while it shows.
  video_->setSubtitleFloor(on ? transport_->height() : 0);
  std::vector<QWidget *> parts = {top_, transport_};
  // The error line fades with the bars only if it has something to show; otherwise it is hidden at
  // once below.
  if (showsErrorLine()) parts.push_back(error_);
  for (QWidget *w : parts) fade(w, on, seconds);
  if (!showsErrorLine()) error_->hide();
  emit controlsShownChanged(on);
}

// An ease-in-out opacity transition; the effect is dropped at the end so that the shown
// bars are drawn directly over the video.
void PlayerView::fade(QWidget *w, bool in, double seconds) {
  if (auto *old = w->findChild<QPropertyAnimation *>("fade", Qt::FindDirectChildrenOnly)) {
    // stop() does not emit finished, so an interrupted fade-out can't hide a widget that is now
    // fading in.
    old->stop();
    old->deleteLater();
  }
  if (!w->isVisible() && !in) return;
  auto *effect = new QGraphicsOpacityEffect(w);
  effect->setOpacity(in ? 0.0 : 1.0);
  // The widget takes ownership of the effect and deletes the one it had, so the animation that
  // drove the old effect has to be stopped first.
  w->setGraphicsEffect(effect);
  w->setVisible(true);
  auto *a = new QPropertyAnimation(effect, "opacity", w);
  a->setObjectName("fade");
  // Seconds become milliseconds: 0.15 gives 150.
  a->setDuration(int(seconds * 1000));
  a->setStartValue(in ? 0.0 : 1.0);
  a->setEndValue(in ? 1.0 : 0.0);
  a->setEasingCurve(QEasingCurve::InOutQuad);
  connect(a, &QPropertyAnimation::finished, w, [w, in, a] {
    // Dropping the effect also hands the error line's visibility back to onSnapshot().
    w->setGraphicsEffect(nullptr);
    if (!in) w->hide();
    a->deleteLater();
  });
  a->start();
}

void PlayerView::markActivity() {
  lastActivity_ = now();
  showCursor();
  setControlsShown(true, 0.15);
}

// Toggles the controls. The time is noted in either case, so controls brought up by a click get
// their full idle time.
void PlayerView::onVideoClicked() {
  setControlsShown(!showControls_, 0.18);
  lastActivity_ = now();
}

void PlayerView::showCursor() {
  if (!cursorHidden_) return;
  cursorHidden_ = false;
  video_->unsetCursor();
}

// Hiding needs all of these at once: playing, pointer over the video and not over a bar, and no
// scrub under way.
void PlayerView::idleCheck() {
  if (!player_->snapshot().isPlaying || !pointerInside_ || overControls_ || player_->isScrubbing()) return;
  // With the last activity at 10.0, a tick at 12.9 does nothing and one at 13.4 hides the
  // controls.
  if (now() - lastActivity_ < kIdleSeconds) return;
  setControlsShown(false, 0.25);
  // The cursor is blanked only while the application is active, and only over the video. The flag
  // is what lets showCursor() undo it.
  if (isApplicationActive && isApplicationActive() && !cursorHidden_) {
    cursorHidden_ = true;
    video_->setCursor(Qt::BlankCursor);
  }
}

// Does two jobs: it withholds video clicks that began elsewhere, and it tracks whether the pointer
// is over a bar.
bool PlayerView::eventFilter(QObject *o, QEvent *e) {
  if (o == video_) {
    const auto t = e->type();
    if (t != QEvent::MouseButtonRelease && t != QEvent::MouseButtonDblClick) return QWidget::eventFilter(o, e);
    if (static_cast<QMouseEvent *>(e)->button() != Qt::LeftButton) return QWidget::eventFilter(o, e);
    if (t == QEvent::MouseButtonDblClick) {
      // An earlier release on the video means that both clicks were made here, so the double click
      // goes through. After a double click on something else that opened the medium, no release
      // has arrived yet and the event is swallowed.
      if (videoClickEnded_) return QWidget::eventFilter(o, e);
      // The first click of this double click opened what now plays: neither full screen
      // nor the controls follow from it.
      dropVideoRelease_ = true;
      return true;
    }
    // Takes the flag and clears it in one step: just the release that belongs to the swallowed
    // double click is dropped, and the next click works as usual.
    if (std::exchange(dropVideoRelease_, false)) return true;
    videoClickEnded_ = true;
    return QWidget::eventFilter(o, e);
  }
  if (e->type() == QEvent::Enter) {
    overControls_ = true;
    markActivity();
  } else if (e->type() == QEvent::Leave) {
    overControls_ = false;
  }
  return QWidget::eventFilter(o, e);
}

void PlayerView::showEvent(QShowEvent *e) {
  // Showing the view starts a fresh click history, so the rest of a click that brought it up is
  // not taken for one on the video.
  videoClickEnded_ = false;
  dropVideoRelease_ = false;
  QWidget::showEvent(e);
}

void PlayerView::hideEvent(QHideEvent *e) {
  // The cursor must not stay blank when the view comes back.
  showCursor();
  QWidget::hideEvent(e);
}

void PlayerView::resizeEvent(QResizeEvent *) { layoutChildren(); }

// Places all children by hand and can be called at any time once the constructor has made them. It
// reads size hints, so texts have to be set beforehand.
void PlayerView::layoutChildren() {
  int w = width(), h = height();
  video_->setGeometry(0, 0, w, h);
  QSize es = empty_->sizeHint();
  // The failed open's words wrap: the height for the width holds all their lines.
  if (empty_->hasHeightForWidth()) es.setHeight(std::max(es.height(), empty_->heightForWidth(es.width())));
  empty_->setGeometry((w - es.width()) / 2, (h - es.height()) / 2, es.width(), es.height());
  int th = top_->sizeHint().height();
  top_->setGeometry(0, 0, w, th);
  int bh = transport_->sizeHint().height();
  transport_->setGeometry(0, h - bh, w, bh);
  // Keeps the subtitle floor right when the bar's height changes; setControlsShown() sets it when
  // the bar comes or goes.
  video_->setSubtitleFloor(showControls_ ? bh : 0);
  int ew = std::max(0, w - 32);
  int eh = error_->heightForWidth(ew);
  // A negative result means that the label has no height for a given width, so its size hint is
  // used.
  if (eh < 0) eh = error_->sizeHint().height();
  // Sits 6 pixels above the transport bar with 16 at each side. With h = 600, bh = 90 and eh = 30
  // the top is at 474.
  error_->setGeometry(16, h - bh - eh - 6, ew, eh);
  if (!info_->isHidden()) {
    QSize is = info_->sizeHint();
    // Never wider than the view less 14 pixels at each side, and not below zero in a tiny window.
    info_->setGeometry(14, 52, std::min(is.width(), std::max(0, w - 28)), is.height());
  }
  QSize ts = toast_->sizeHint();
  toast_->setGeometry((w - ts.width()) / 2, 52, ts.width(), ts.height());
  toast_->raise();
}

}  // namespace tpviews
