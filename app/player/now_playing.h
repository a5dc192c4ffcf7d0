// The now-playing information and the remote media commands (media keys, the panel's
// controls). The desktop layer publishes both on the session bus.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

class PlayerEngine;

class NowPlayingCentre : public QObject {
  Q_OBJECT

 public:
  enum class Command { play, pause, togglePlayPause, skipForward, skipBackward, changePlaybackPosition };
  static constexpr int statusSuccess = 0;
  static constexpr int statusCommandFailed = 200;
  // Keys of the now-playing information.
  static constexpr const char *keyTitle = "title";
  static constexpr const char *keyArtist = "artist";
  static constexpr const char *keyDuration = "playbackDuration";
  static constexpr const char *keyElapsed = "elapsedPlaybackTime";
  static constexpr const char *keyRate = "playbackRate";
  static constexpr double skipInterval = 10;

  static NowPlayingCentre &shared();

  QPointer<PlayerEngine> player;
  QString title = "TARVEL PLAYER";
  double lastRate = 1.0;

  bool installed() const { return installed_; }
  size_t handlerCount() const { return handlers_.size(); }
  void install();
  void refresh();
  void update(bool playing, double position, double duration);
  // Removes the whole now-playing information (the player's close).
  void clearInfo();
  const QVariantMap &info() const { return info_; }
  // Another writer's entries, kept across updates.
  void setInfo(const QVariantMap &info);
  // The remote command as the system delivers it; positionTime only for a position change
  // (none means the event is not a position-change event). Returns a status above.
  int handle(Command command, std::optional<double> positionTime = std::nullopt);

 signals:
  void infoChanged();
  void commandsInstalled();

 private:
  NowPlayingCentre() = default;
  bool installed_ = false;
  QVariantMap info_;
  std::vector<std::pair<Command, std::function<int(std::optional<double>)>>> handlers_;
};
