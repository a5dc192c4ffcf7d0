/*
 * Shows the playing video in a small frameless window that stays on top, with buttons to pause and
 * skip. attach builds a fresh hidden window for a player and detach destroys it; toggle shows or
 * hides it and starts or stops the frame timer with it. On each tick the player's last presented
 * frame goes to the window's surface if it is new. Button clicks come back as signals and become
 * player calls, while player snapshots set the button's text.
 */
#include "pip_controller.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "video_surface.h"

PiPWindow::PiPWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Picture in Picture"));
  // Closing merely hides the window; attach and detach decide when it is destroyed.
  setAttribute(Qt::WA_DeleteOnClose, false);
  resize(480, 270);
  auto *v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  surface_ = new tpbk::VideoSurface(this);
  v->addWidget(surface_, 1);
  auto *bar = new QHBoxLayout();
  bar->setContentsMargins(6, 4, 6, 4);
  auto *back = new QPushButton(QStringLiteral("-10"), this);
  play_ = new QPushButton(QStringLiteral("Pause"), this);
  auto *fwd = new QPushButton(QStringLiteral("+10"), this);
  bar->addStretch();
  bar->addWidget(back);
  bar->addWidget(play_);
  bar->addWidget(fwd);
  bar->addStretch();
  v->addLayout(bar);
  setStyleSheet(QStringLiteral("PiPWindow { background: black; } QPushButton { color: white; background: #333; "
                               "border: none; padding: 3px 10px; }"));
  connect(play_, &QPushButton::clicked, this, &PiPWindow::playToggled);
  connect(back, &QPushButton::clicked, this, [this] { emit skipped(-10); });
  connect(fwd, &QPushButton::clicked, this, [this] { emit skipped(10); });
}

void PiPWindow::showState(bool playing) { play_->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play")); }

// No frame to drag by: the window moves with the pointer.
void PiPWindow::mousePressEvent(QMouseEvent *e) {
  // Keeps the grabbed point under the pointer: a press at (500, 300) on a window at (400, 200)
  // stores (100, 100), and a move to (520, 310) puts the window at (420, 210).
  dragFrom_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
}
void PiPWindow::mouseMoveEvent(QMouseEvent *e) {
  if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint() - dragFrom_);
}

PiPController &PiPController::shared() {
  static PiPController *c = new PiPController();
  return *c;
}

// Widgets need a GUI application; under a plain QCoreApplication, or none, no window may be made.
bool PiPController::isPossible() const { return qobject_cast<QGuiApplication *>(QCoreApplication::instance()); }

void PiPController::attach(PlayerEngine *player) {
  player_ = player;
  if (!isPossible()) return;
  // A new open always follows a close, so the old window never carries over.
  delete window_.data();
  window_ = new PiPWindow();
  connect(window_, &PiPWindow::playToggled, this, [this] { setPlaying(isPlaybackPaused()); });
  connect(window_, &PiPWindow::skipped, this, [this](double s) { skipByInterval(s, [] {}); });
  // The controller outlives a medium, so without this each attach would leave one more handler
  // connected.
  QObject::disconnect(snapConn_);
  snapConn_ = connect(player, &PlayerEngine::snapshotChanged, this, [this](const PlayerSnapshot &s) {
    if (window_) window_->showState(s.isPlaying);
  });
  // The signal tells of later changes, so the button needs the present state now.
  window_->showState(player->snapshot().isPlaying);
  // One timer serves all later windows. It is made here but started by toggle, so a hidden new
  // window costs no polling.
  if (!frames_) {
    frames_ = new QTimer(this);
    frames_->setInterval(15);
    connect(frames_, &QTimer::timeout, this, &PiPController::showFrame);
  }
  // Another medium may repeat a serial already seen; after the reset its first frame still counts
  // as new.
  lastSerial_.reset();
}

void PiPController::detach() {
  QObject::disconnect(snapConn_);
  if (frames_) frames_->stop();
  delete window_.data();
  window_ = nullptr;
  player_ = nullptr;
  lastSerial_.reset();
}

void PiPController::toggle() {
  if (!window_) return;
  if (window_->isVisible()) {
    window_->hide();
    frames_->stop();
  } else {
    window_->show();
    frames_->start();
    // Fills the surface at once instead of leaving it until the first tick.
    showFrame();
  }
}

bool PiPController::isActive() const { return window_ && window_->isVisible(); }

// The surface's mailbox gets the frame the backend last handed to the display, when it is new.
void PiPController::showFrame() {
  if (!window_ || !player_) return;
  std::shared_ptr<const tpbk::Frame> f = player_->lastPresentedFrame();
  // Pooled buffers are reused, so a frame is told apart by its serial.
  if (!f || f->serial == lastSerial_) return;
  lastSerial_ = f->serial;
  window_->surface()->setFrame(std::move(f));
}

std::pair<double, double> PiPController::timeRangeForPlayback() const {
  double d = player_ ? player_->snapshot().duration : 0;
  // The range is never empty: an unknown duration gives 0 to 1.
  return {0.0, d > 0 ? d : 1.0};
}

bool PiPController::isPlaybackPaused() const { return !player_ || !player_->snapshot().isPlaying; }

void PiPController::setPlaying(bool playing) {
  // The player is switched by a toggle, so a request for the state it already has must do nothing.
  if (player_ && player_->snapshot().isPlaying != playing) player_->togglePlay();
}

void PiPController::skipByInterval(double seconds, const std::function<void()> &completion) {
  if (player_) player_->step(seconds);
  // Runs without a player too, so a caller waiting for it is not left hanging.
  if (completion) completion();
}
