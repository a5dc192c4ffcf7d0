/*
 * Publishes the player on the session bus through MPRIS, so that desktop media controls can read
 * and drive it. Values come from the now-playing info and the player; transport commands go
 * through NowPlayingCentre, while rate and volume are set on the player directly. Each info change
 * is compared with the last title and status, and a difference is announced as PropertiesChanged,
 * provided registerOnBus has succeeded. The centre's player may be null, so it is checked before
 * use.
 */
#include "mpris.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <cmath>

#include "now_playing.h"
#include "player_engine.h"

namespace {
using Cmd = NowPlayingCentre::Command;
constexpr const char *kPlayerIface = "org.mpris.MediaPlayer2.Player";
}  // namespace

MprisService::MprisService(NowPlayingCentre &centre) : centre_(centre) {
  // An adaptor attaches itself to its parent, which also deletes it; registerObject then exports
  // the interfaces of both.
  new MprisRootAdaptor(this);
  new MprisPlayerAdaptor(this);
  connect(&centre_, &NowPlayingCentre::infoChanged, this, &MprisService::infoChanged);
}

MprisService::~MprisService() {
  if (!registered_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(kMprisPath);
  bus.unregisterService(kMprisService);
}

bool MprisService::registerOnBus() {
  if (registered_) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // The object goes up before the name, so a client that reacts to the name finds it in place. If
  // the name cannot be had, the object is withdrawn and a later call can try again.
  if (!bus.registerObject(kMprisPath, this)) return false;
  if (!bus.registerService(kMprisService)) {
    bus.unregisterObject(kMprisPath);
    return false;
  }
  registered_ = true;
  return true;
}

QString MprisService::playbackStatus() const {
  PlayerEngine *p = centre_.player;
  // Empty info means stopped, even while a player object exists.
  if (!p || centre_.info().isEmpty()) return QStringLiteral("Stopped");
  return p->snapshot().isPlaying ? QStringLiteral("Playing") : QStringLiteral("Paused");
}

QDBusObjectPath MprisService::trackId() const {
  if (centre_.info().isEmpty()) return QDBusObjectPath("/org/mpris/MediaPlayer2/TrackList/NoTrack");
  return QDBusObjectPath("/org/tarvelplayer/track/" + QString::number(track_));
}

QVariantMap MprisService::metadata() const {
  QVariantMap m;
  const QVariantMap &i = centre_.info();
  m["mpris:trackid"] = QVariant::fromValue(trackId());
  if (i.isEmpty()) return m;
  m["xesam:title"] = i.value(NowPlayingCentre::keyTitle).toString();
  m["xesam:artist"] = QStringList{i.value(NowPlayingCentre::keyArtist).toString()};
  // MPRIS counts in microseconds: 20 s becomes 20000000.
  m["mpris:length"] = qlonglong(std::llround(i.value(NowPlayingCentre::keyDuration).toDouble() * 1e6));
  return m;
}

qlonglong MprisService::positionUs() const {
  return qlonglong(std::llround(centre_.info().value(NowPlayingCentre::keyElapsed).toDouble() * 1e6));
}

double MprisService::rate() const { return centre_.player ? centre_.player->rate() : 1.0; }

void MprisService::setRate(double r) {
  if (centre_.player && r > 0) centre_.player->setRate(r);
}

void MprisService::seeked(qlonglong us) {
  QDBusMessage sig = QDBusMessage::createSignal(kMprisPath, kPlayerIface, "Seeked");
  sig << us;
  QDBusConnection::sessionBus().send(sig);
}

void MprisService::infoChanged() {
  const QVariantMap &i = centre_.info();
  QString title = i.value(NowPlayingCentre::keyTitle).toString();
  // A new title gets a new track number, so a SetPosition that still carries the old track id is
  // ignored. The same title twice in a row keeps its number unless the info was empty in between,
  // because that clears lastTitle_.
  if (!i.isEmpty() && title != lastTitle_) track_++;
  bool trackChanged = title != lastTitle_;
  lastTitle_ = i.isEmpty() ? QString() : title;
  // Title and track number are kept current off the bus too, so they are right when registration
  // comes later.
  if (!registered_) return;
  QVariantMap changed;
  QString status = playbackStatus();
  // An update that changes neither title nor status, such as a new elapsed time, sends nothing.
  if (status != lastStatus_ || trackChanged) {
    changed["PlaybackStatus"] = status;
    changed["Metadata"] = metadata();
    changed["Rate"] = rate();
  }
  lastStatus_ = status;
  if (changed.isEmpty()) return;  // Position is read on demand, as the interface wants
  QDBusMessage sig =
      QDBusMessage::createSignal(kMprisPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
  // The arguments are the interface, the changed values and the names of invalidated properties,
  // of which there are none.
  sig << QString(kPlayerIface) << changed << QStringList();
  QDBusConnection::sessionBus().send(sig);
}

double MprisPlayerAdaptor::volume() const {
  PlayerEngine *p = s_->centre().player;
  // MPRIS has no mute property, so a muted player reads as volume 0.
  return p ? (p->isMuted() ? 0.0 : double(p->volume())) : 1.0;
}

void MprisPlayerAdaptor::setVolume(double v) {
  if (PlayerEngine *p = s_->centre().player) p->setVolume(float(v));
}

bool MprisPlayerAdaptor::hasPlayer() const { return s_->centre().player != nullptr; }

void MprisPlayerAdaptor::Play() { s_->centre().handle(Cmd::play); }
void MprisPlayerAdaptor::Pause() { s_->centre().handle(Cmd::pause); }
void MprisPlayerAdaptor::PlayPause() { s_->centre().handle(Cmd::togglePlayPause); }
// The player has no stopped state of its own: stop pauses.
void MprisPlayerAdaptor::Stop() { s_->centre().handle(Cmd::pause); }

// Relative seeks are the skip commands: the direction counts, the step is always 10 s.
void MprisPlayerAdaptor::Seek(qlonglong offsetUs) {
  // Zero has no direction and would otherwise count as a skip backward.
  if (offsetUs == 0) return;
  s_->centre().handle(offsetUs > 0 ? Cmd::skipForward : Cmd::skipBackward);
  if (PlayerEngine *p = s_->centre().player) {
    const PlayerSnapshot &snap = p->snapshot();
    double target = snap.position + (offsetUs > 0 ? 1 : -1) * NowPlayingCentre::skipInterval;
    // The reported target stays a quarter second short of a known end and never falls below 0:
    // from 15 s in a 20 s medium, a step of 10 is reported as 19.75 s.
    if (snap.duration > 0) target = std::min(target, snap.duration - 0.25);
    s_->seeked(qlonglong(std::llround(std::max(target, 0.0) * 1e6)));
  }
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath &trackId, qlonglong positionUs) {
  // A position for another track, or outside the medium, is ignored.
  if (trackId != s_->trackId() || positionUs < 0) return;
  // Clients hear of the jump only when the command was carried out.
  if (s_->centre().handle(Cmd::changePlaybackPosition, double(positionUs) / 1e6) == NowPlayingCentre::statusSuccess)
    s_->seeked(positionUs);
}
