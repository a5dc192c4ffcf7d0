/*
 * Turns playback commands into calls on the current player and keeps a map of title, duration,
 * position and rate, signalling when it changes. The engine sets player once an open has finished,
 * then calls install and refresh; later snapshots arrive through update. On close the engine nulls
 * player before clearing the map, so the handlers stay installed but find no player.
 */
#include "now_playing.h"

#include "player_engine.h"

// Allocated once and never deleted, so a player closed during process exit can still reach it.
NowPlayingCentre &NowPlayingCentre::shared() {
  static NowPlayingCentre *centre = new NowPlayingCentre();
  return *centre;
}

void NowPlayingCentre::install() {
  // Every finished open calls this; without the guard the handlers would pile up.
  if (installed_) return;
  installed_ = true;
  // Read when a command arrives, so play on a snapshot already playing succeeds without toggling
  // it to pause.
  auto playing = [this] { return player && player->snapshot().isPlaying; };
  handlers_.push_back({Command::play, [this, playing](std::optional<double>) {
                         if (!player) return statusCommandFailed;
                         if (!playing()) player->togglePlay();
                         return statusSuccess;
                       }});
  handlers_.push_back({Command::pause, [this, playing](std::optional<double>) {
                         if (!player) return statusCommandFailed;
                         if (playing()) player->togglePlay();
                         return statusSuccess;
                       }});
  handlers_.push_back({Command::togglePlayPause, [this](std::optional<double>) {
                         if (!player) return statusCommandFailed;
                         player->togglePlay();
                         return statusSuccess;
                       }});
  // The skips ignore any interval the event carries.
  handlers_.push_back({Command::skipForward, [this](std::optional<double>) {
                         // step clamps the target: a skip past the end of a 100 s medium seeks to
                         // 99.75.
                         if (player) player->step(skipInterval);
                         return statusSuccess;
                       }});
  handlers_.push_back({Command::skipBackward, [this](std::optional<double>) {
                         if (player) player->step(-skipInterval);
                         return statusSuccess;
                       }});
  handlers_.push_back({Command::changePlaybackPosition, [this](std::optional<double> at) {
                         if (!at || !player) return statusCommandFailed;
                         // The seek is queued, so success means accepted, not that the position
                         // was reached.
                         player->seek(*at);
                         return statusSuccess;
                       }});
  emit commandsInstalled();
}

int NowPlayingCentre::handle(Command command, std::optional<double> positionTime) {
  for (auto &[c, h] : handlers_)
    if (c == command) return h(positionTime);
  return statusCommandFailed;
}

void NowPlayingCentre::refresh() {
  if (player) {
    const PlayerSnapshot &s = player->snapshot();
    update(s.isPlaying, s.position, s.duration);
  } else {
    update(false, 0, 0);
  }
}

void NowPlayingCentre::update(bool playing, double position, double duration) {
  // With no player the map is left alone, so what clearInfo emptied stays empty.
  if (!player) return;
  info_[keyTitle] = title;
  info_[keyArtist] = QStringLiteral("TARVEL PLAYER 2027");
  info_[keyDuration] = duration;
  info_[keyElapsed] = position;
  info_[keyRate] = playing ? QVariant(lastRate) : QVariant(int(0));
  emit infoChanged();
}

void NowPlayingCentre::clearInfo() {
  info_.clear();
  emit infoChanged();
}

void NowPlayingCentre::setInfo(const QVariantMap &info) {
  info_ = info;
  emit infoChanged();
}
