// Picture-in-picture: a frameless window above the others showing the player's video, with
// its questions (time range, paused) answered from the player's snapshot.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "player_engine.h"

class QPushButton;
class QTimer;

namespace tpbk {
class VideoSurface;
}

// Holds no player: the state comes in through showState(), and the user's wishes go out as
// playToggled and skipped.
class PiPWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PiPWindow(QWidget *parent = nullptr);
  tpbk::VideoSurface *surface() const { return surface_; }
  QPushButton *playButton() const { return play_; }
  void showState(bool playing);

 signals:
  void playToggled();
  void skipped(double seconds);

 protected:
  void mousePressEvent(QMouseEvent *e) override;
  void mouseMoveEvent(QMouseEvent *e) override;

 private:
  tpbk::VideoSurface *surface_;
  QPushButton *play_;
  QPoint dragFrom_;
};

// Implements the engine's PictureInPictureHost; DesktopIntegration::attach() hands the shared
// instance to the player. QObject must stay the first base class, as moc requires.
class PiPController : public QObject, public PictureInPictureHost {
  Q_OBJECT

 public:
  static PiPController &shared();

  void attach(PlayerEngine *player) override;
  void detach() override;
  void toggle();
  bool isPossible() const;
  bool isActive() const;
  PiPWindow *window() const { return window_.data(); }

  // The controller's questions and requests.
  std::pair<double, double> timeRangeForPlayback() const;  // start, duration (seconds)
  bool isPlaybackPaused() const;
  void setPlaying(bool playing);
  void skipByInterval(double seconds, const std::function<void()> &completion);

 private:
  PiPController() = default;
  void showFrame();

  // Both are QPointers because the window and the player can be destroyed elsewhere; they then
  // read as null, and window() returns null too.
  QPointer<PiPWindow> window_;
  QPointer<PlayerEngine> player_;
  QMetaObject::Connection snapConn_;
  QTimer *frames_ = nullptr;
  std::optional<uint64_t> lastSerial_;
};
