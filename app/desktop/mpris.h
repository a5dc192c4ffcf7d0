// MPRIS 2 on the session bus: the now-playing information as the player's Metadata,
// PlaybackStatus, Position and Rate, and the remote commands as its methods.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class NowPlayingCentre;

// MPRIS clients find players by the prefix org.mpris.MediaPlayer2, so that part must stay; only
// the last part is this player's own.
inline constexpr const char *kMprisService = "org.mpris.MediaPlayer2.tarvelplayer";
// The path is fixed by MPRIS, whatever the bus name is.
inline constexpr const char *kMprisPath = "/org/mpris/MediaPlayer2";

// Both adaptors below take this object as their QObject parent, which is how QtDBus finds the
// interfaces to export with it. It answers the player adaptor's questions.
class MprisService : public QObject {
  Q_OBJECT

 public:
  // The centre is kept by reference, so it must outlive the service.
  explicit MprisService(NowPlayingCentre &centre);
  ~MprisService() override;
  // Takes the bus name; false without a session bus or when the name is taken.
  bool registerOnBus();
  bool registered() const { return registered_; }

  NowPlayingCentre &centre() { return centre_; }
  QString playbackStatus() const;
  QVariantMap metadata() const;
  qlonglong positionUs() const;
  double rate() const;
  void setRate(double r);
  QDBusObjectPath trackId() const;
  void seeked(qlonglong us);

 private:
  void infoChanged();
  NowPlayingCentre &centre_;
  bool registered_ = false;
  quint64 track_ = 0;
  QString lastTitle_;
  QString lastStatus_;
};

// Property and slot names here are the names on the bus, so renaming one breaks clients. CanQuit
// and CanRaise answer false, matching the empty Raise() and Quit(), which stay because the
// interface requires them.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ canQuit)
  Q_PROPERTY(bool CanRaise READ canRaise)
  Q_PROPERTY(bool HasTrackList READ hasTrackList)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)

 public:
  explicit MprisRootAdaptor(MprisService *parent) : QDBusAbstractAdaptor(parent) {}
  bool canQuit() const { return false; }
  bool canRaise() const { return false; }
  bool hasTrackList() const { return false; }
  QString identity() const { return QStringLiteral("TARVEL PLAYER 2027"); }
  // MPRIS wants the base name of the .desktop file here, without the suffix.
  QString desktopEntry() const { return QStringLiteral("tarvelplayer2027"); }
  // Both lists are empty because OpenUri() in the player adaptor does nothing.
  QStringList supportedUriSchemes() const { return {}; }
  QStringList supportedMimeTypes() const { return {}; }

 public slots:
  void Raise() {}
  void Quit() {}
};

// Mostly a forwarding layer over the service. The parent pointer is also stored in s_; the parent
// owns the adaptor, so s_ stays valid for as long as the adaptor lives.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ rate WRITE setRate)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(double Volume READ volume WRITE setVolume)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(double MinimumRate READ minimumRate)
  Q_PROPERTY(double MaximumRate READ maximumRate)
  Q_PROPERTY(bool CanGoNext READ no)
  Q_PROPERTY(bool CanGoPrevious READ no)
  Q_PROPERTY(bool CanPlay READ hasPlayer)
  Q_PROPERTY(bool CanPause READ hasPlayer)
  Q_PROPERTY(bool CanSeek READ hasPlayer)
  Q_PROPERTY(bool CanControl READ yes)

 public:
  explicit MprisPlayerAdaptor(MprisService *parent) : QDBusAbstractAdaptor(parent), s_(parent) {}
  QString playbackStatus() const { return s_->playbackStatus(); }
  double rate() const { return s_->rate(); }
  void setRate(double r) { s_->setRate(r); }
  QVariantMap metadata() const { return s_->metadata(); }
  double volume() const;
  void setVolume(double v);
  qlonglong position() const { return s_->positionUs(); }
  double minimumRate() const { return 0.25; }
  double maximumRate() const { return 4.0; }
  // One getter serves both CanGoNext and CanGoPrevious, in step with the empty Next() and
  // Previous().
  bool no() const { return false; }
  bool yes() const { return true; }
  bool hasPlayer() const;

 public slots:
  void Play();
  void Pause();
  void PlayPause();
  void Stop();
  void Next() {}
  void Previous() {}
  void Seek(qlonglong offsetUs);
  void SetPosition(const QDBusObjectPath &trackId, qlonglong positionUs);
  void OpenUri(const QString &) {}

 signals:
  // Clients work out the running position from Rate by themselves, so MPRIS uses this signal to
  // tell them of a jump.
  void Seeked(qlonglong Position);

 private:
  MprisService *s_;
};
