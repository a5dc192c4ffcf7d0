// The player section: the video, the empty state, the controls overlay (top bar, error
// banner, transport bar) that hides itself while the user watches, and the toast line.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "player_texts.h"

class PlayerEngine;
struct PlayerSnapshot;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QToolButton;
class QTimer;

namespace tpshell {
class ShellState;
}

namespace tpviews {

class Badge;
class VideoView;

// What the player view asks of the desktop integration.
struct PlayerActions {
  std::function<void()> openFile;
  std::function<void()> openFolder;
  std::function<void()> toggleFullScreen;
  std::function<bool()> isFullScreen;
  std::function<void()> saveScreenshot;
};

class TopBar;
class TransportBar;

class PlayerView : public QWidget {
  Q_OBJECT
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  PlayerView(tpshell::ShellState *shell, PlayerEngine *player, PlayerActions actions, QWidget *parent = nullptr);
  ~PlayerView() override;

  VideoView *video() const { return video_; }
  tpshell::ShellState *shell() const { return shell_; }
  QLabel *playbackInfo() const { return info_; }
  TopBar *topBar() const { return top_; }
  TransportBar *transport() const { return transport_; }
  QWidget *emptyState() const { return empty_; }
  QLabel *errorBanner() const { return error_; }
  QLabel *toastLabel() const { return toast_; }

  bool controlsShown() const { return showControls_; }
  bool cursorHidden() const { return cursorHidden_; }
  void setClock(Clock c);
  void setPresentation(const tpshell::VideoPresentation &p);
  const tpshell::VideoPresentation &presentation() const { return presentation_; }
  void setToast(const std::optional<QString> &text);
  // Shows the cursor again (leaving, hiding, the application losing focus).
  void showCursor();
  // The idle check, also run by the 0.5 s timer.
  void idleCheck();
  // Activity: the pointer moved over the video or entered the controls, playback stopped.
  void markActivity();
  // Where the view asks whether the application is active (tests replace it).
  std::function<bool()> isApplicationActive;

 signals:
  void seekIssued(double seconds);
  void controlsShownChanged(bool shown);

 protected:
  void resizeEvent(QResizeEvent *) override;
  void showEvent(QShowEvent *) override;
  void hideEvent(QHideEvent *) override;
  bool eventFilter(QObject *o, QEvent *e) override;

 private:
  void layoutChildren();
  void setControlsShown(bool on, double seconds);
  void fade(QWidget *w, bool in, double seconds);
  void onSnapshot(const PlayerSnapshot &s);
  void onMenuChanged();
  void refreshEmptyState();
  void onVideoClicked();
  double now() const { return clock_(); }

  tpshell::ShellState *shell_;
  PlayerEngine *player_;
  PlayerActions actions_;
  VideoView *video_;
  QWidget *empty_;
  QPushButton *recentButton_;
  QLabel *failure_;  // why the last open failed, on the start screen
  // The error line over the video: a playing medium's failure (a failed open shows on the
  // start screen instead).
  bool showsErrorLine() const;
  QLabel *info_;
  TopBar *top_;
  QLabel *error_;
  TransportBar *transport_;
  QLabel *toast_;
  QTimer *idle_;
  Clock clock_;
  tpshell::VideoPresentation presentation_;
  bool showControls_ = true;
  double lastActivity_ = 0;
  bool overControls_ = false;
  bool pointerInside_ = false;
  bool wasPlaying_ = false;
  bool cursorHidden_ = false;
  // A double click is the video's only when its first click ended on the video: the click
  // that opened a file elsewhere (a list row, the recent link) and showed the player does
  // not carry into it.
  bool videoClickEnded_ = false;
  bool dropVideoRelease_ = false;
};

class TopBar : public QWidget {
  Q_OBJECT
 public:
  explicit TopBar(QWidget *parent = nullptr);
  void setModel(const tpshell::TopBarModel &m);
  const tpshell::TopBarModel &model() const { return model_; }
  // How many times the badges were rebuilt (they are rebuilt only when they change).
  int rebuilds() const { return rebuilds_; }
  QLabel *titleLabel() const { return title_; }

 protected:
  void paintEvent(QPaintEvent *) override;
  void resizeEvent(QResizeEvent *) override;

 private:
  void elideTitle();
  tpshell::TopBarModel model_;
  QLabel *title_;
  Badge *hdr_;
  QWidget *badges_;
  QString fullTitle_;
  int rebuilds_ = 0;
};

class TransportBar : public QWidget {
  Q_OBJECT
 public:
  TransportBar(PlayerEngine *player, PlayerView *view, const PlayerActions &actions);
  void refresh();
  QSlider *seekSlider() const { return seek_; }
  QSlider *volumeSlider() const { return volume_; }
  QToolButton *playButton() const { return play_; }
  QToolButton *speedButton() const { return speed_; }
  QToolButton *audioButton() const { return audio_; }
  QToolButton *subtitleButton() const { return subs_; }
  QToolButton *playerMenuButton() const { return menu_; }
  QToolButton *muteButton() const { return mute_; }
  QToolButton *fullScreenButton() const { return full_; }
  QLabel *positionLabel() const { return pos_; }
  QLabel *durationLabel() const { return dur_; }
  QString playSymbol() const { return playSymbol_; }
  QString muteSymbol() const { return muteSymbol_; }

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  void buildAudioMenu();
  void buildSubtitleMenu();
  void buildSpeedMenu();

  PlayerEngine *player_;
  PlayerView *view_;
  PlayerActions actions_;
  QSlider *seek_;
  QLabel *pos_, *dur_;
  QToolButton *play_, *back_, *fwd_, *audio_, *subs_, *menu_, *mute_, *speed_, *shot_, *full_;
  QSlider *volume_;
  QString playSymbol_, muteSymbol_, fullSymbol_;
  double seekSteps_ = 1000;  // seek slider steps per second
};

}  // namespace tpviews
