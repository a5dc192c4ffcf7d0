// The application's one player object: at most one open medium (one engine facade over one
// backend), driven from a serial queue of its own; its state is published on the main thread.
#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend.h"
#include "facade.h"
#include "player_snapshot.h"
#include "stream_ref.h"
#include "stream_source.h"

class PlayerEngine;
class PlayerPlatform;
class SerialQueue;

// The picture-in-picture controller as the player sees it; the desktop layer fills it.
class PictureInPictureHost {
 public:
  virtual ~PictureInPictureHost() = default;
  virtual void attach(PlayerEngine *player) = 0;
  virtual void detach() = 0;
};

class PlayerEngine : public QObject {
  Q_OBJECT

 public:
  struct OpenPolicy {
    bool autoSelectSubtitle = true;
    std::optional<QString> preferredAudioLanguage;  // none means "eng"
    bool operator==(const OpenPolicy &) const = default;
  };
  enum class Kind { video, audio, subtitle };
  struct Selection {
    int64_t video = -1, audio = -1, sub = -1, sub2 = -1;
    bool operator==(const Selection &) const = default;
  };
  struct SeekResult {
    int32_t rc = 0;
    double position = 0;
  };
  struct SinkVolume {
    float volume = 1;
    bool muted = false;
  };
  // An open that did not succeed, and the local file it replaced (to go back to).
  struct OpenFailure {
    QString url;
    QString reason;  // the engine's words
    std::optional<QString> previousFile;
    double previousPosition = 0;
    bool previousPlaying = false;
  };
  // Makes the platform of each new backend (the window hands it the video surface).
  using PlatformFactory = std::function<std::unique_ptr<tpbk::Platform>()>;
  using Headers = std::vector<std::pair<QString, QString>>;
  using EngineOptions = tpbk::Options;

  static const std::vector<double> rateSteps;

  explicit PlayerEngine(PlatformFactory platforms, QObject *parent = nullptr);
  ~PlayerEngine() override;

  // ---- open and close (main thread) ----
  // title: what the player shows for the medium (a listed entry's name); empty gives the
  // URL's file name.
  void open(const QString &url, std::optional<double> startingAt = std::nullopt, const Headers &headers = {},
            const QString &title = {});
  void open(std::shared_ptr<StreamSource> ioBridge, const QString &title,
            std::optional<QString> urlLabel = std::nullopt, std::optional<double> startingAt = std::nullopt);
  void close();
  // Starts the engine's open of a local file on a thread of its own before any player exists
  // (while the window is built); the first open of that path with the same options takes it
  // over, any other open drops it. Main thread.
  static void openEarly(const QString &path);
  static QString displayTitle(const QString &url);
  // Defaults, then the members of TP2027_TPPE_CONFIG.
  static EngineOptions engineConfig();
  // The read deadline of network inputs (30 s): reading that gets nothing for this long
  // ends; settable for tests.
  static int32_t networkReadTimeoutMs();
  static void setNetworkReadTimeoutMs(int32_t ms);
  // The options the last open attempt handed to the engine.
  const EngineOptions &lastOpenOptions() const { return lastOpenOptions_; }

  // ---- published state (main thread) ----
  const PlayerSnapshot &snapshot() const { return snapshot_; }
  const std::vector<tpbk::TppeStream> &streams() const { return streams_; }
  const std::optional<tpbk::TppeHdr> &hdr() const { return hdr_; }
  bool isScrubbing() const { return isScrubbing_; }
  void setScrubbing(bool on);
  double scrubPosition() const { return scrubPosition_; }
  void setScrubPosition(double seconds);
  // Backend of the current (or last) medium; never null.
  std::shared_ptr<tpbk::Backend> backend() const { return backend_; }
  const std::optional<QString> &currentURL() const { return currentURL_; }
  const Selection &selection() const { return selection_; }
  double subtitleDelay() const { return subtitleDelay_; }
  double audioDelay() const { return audioDelay_; }
  const std::vector<StreamRef> &externalSubtitles() const { return externalSubtitles_; }
  bool forceSoftwareDecode() const { return forceSoftwareDecode_; }
  double rate() const { return rate_; }
  std::optional<double> requestedRate() const { return requestedRate_; }
  float volume() const { return volume_; }
  bool isMuted() const { return isMuted_; }
  const QString &title() const { return title_; }
  const QString &lastMenuError() const { return lastMenuError_; }
  void setLastMenuError(const QString &text);
  const std::vector<QString> &externalPaths() const { return externalPaths_; }
  bool isOpen() const { return engine_ != nullptr; }
  // A network URL or stream source is being opened off the main thread; a new open or a
  // close cancels it.
  bool isOpening() const { return pending_ != nullptr; }
  StreamSource *activeStreamBridge() const { return activeStreamBridge_.get(); }

  OpenPolicy openPolicy;
  std::function<void(const PlayerSnapshot &)> onSnapshot;
  std::function<void()> onOpen;
  void setPictureInPicture(PictureInPictureHost *pip) { pip_ = pip; }

  // ---- playback commands (main thread) ----
  std::optional<bool> setPlaying(bool wanted);
  void togglePlay();
  void seek(double seconds);
  SeekResult seekNow(double seconds, bool accurate);
  // The same seek without holding the caller: done runs once on the engine's queue, with
  // TPPE_E_STATE when no medium is open by then.
  void seekThen(double seconds, bool accurate, std::function<void(SeekResult)> done);
  void step(double delta);
  void seekAndPlay(double seconds);
  void setRate(double rate);
  int32_t setRateNow(double rate);
  void stepRate(int steps);
  void resetRate() { setRate(1.0); }
  void setVolume(float v);
  void stepVolume(float delta) { setVolume(volume_ + delta); }
  void setMuted(bool muted);
  void toggleMute() { setMuted(!isMuted_); }
  SinkVolume sinkVolume() const;
  void setSubtitleDelay(double seconds);
  std::optional<double> setSubtitleDelayNow(double seconds);
  void setAudioDelay(double seconds);
  void setForceSoftwareDecode(bool on);
  std::string infoJSON();
  std::string statusJSON();
  std::string configJSON();
  int32_t codecSupport(const std::string &codec);
  static std::string coreVersion();
  // The frame the backend last handed to the display; null before the first one.
  std::shared_ptr<const tpbk::Frame> lastPresentedFrame() const;

  // ---- tracks and subtitle files (main thread) ----
  std::vector<tpbk::TppeStream> videoStreams() const { return ofKind("video"); }
  std::vector<tpbk::TppeStream> audioStreams() const { return ofKind("audio"); }
  std::vector<tpbk::TppeStream> subtitleStreams() const { return ofKind("subtitle"); }
  void select(Kind kind, int64_t index);
  int32_t selectNow(Kind kind, int64_t index);
  void selectSecondarySubtitle(int64_t index);
  std::optional<int64_t> cycleAudio();
  std::optional<int64_t> cycleSubtitle();
  std::vector<StreamRef> subtitleRefs() const;
  std::optional<int64_t> addExternalSubtitle(const QString &path, bool select);

  // ---- pure rules, shared with tests ----
  // Default (video, audio, primary subtitle) for a stream list and policy; -2 means none.
  struct Defaults {
    int32_t video = -2, audio = -2, sub = -2;
    bool operator==(const Defaults &) const = default;
  };
  static Defaults defaultStreams(const std::vector<tpbk::TppeStream> &streams, const OpenPolicy &policy);
  static size_t rateStepIndex(double current);
  static std::array<int32_t, 4> selectionArgs(Kind kind, int64_t index);
  // "Name: value" lines joined and ended with CR LF.
  static std::string headerBlock(const Headers &headers);

  // Runs on the player queue and waits (tests and the agent control use it to order work).
  void syncOnQueue(const std::function<void()> &work);
  // The open engine context, for diagnostics inside syncOnQueue only; null while closed.
  tppe_ctx *engineHandle() const;

 signals:
  void snapshotChanged(const PlayerSnapshot &snapshot);
  // streams, hdr, currentURL, title or backend
  void mediaChanged();
  void selectionChanged();
  // externalSubtitles, subtitleDelay, lastMenuError
  void subtitlesChanged();
  // rate, volume, mute, audioDelay, forceSoftwareDecode
  void controlsChanged();
  void scrubChanged();
  // Each open ends in one of these (none when a close or a newer open supersedes it).
  void opened(const QString &url);
  void openFailed(const PlayerEngine::OpenFailure &failure);

 private:
  struct Medium;
  struct PendingOpen;
  struct SnapshotBox;
  struct PumpLoop;
  friend struct PumpLoop;

  std::vector<tpbk::TppeStream> ofKind(const char *kind) const;
  std::shared_ptr<Medium> makeMedium();
  void failOpen(const tpbk::EngineError &e, OpenFailure failure);
  OpenFailure failureFor(const QString &url) const;
  // Runs open on a thread of its own; onOpened runs on the main thread when it succeeded and
  // nothing superseded it.
  void openInBackground(std::shared_ptr<Medium> m, std::shared_ptr<StreamSource> bridge,
                        std::function<void(tpbk::TppeEngine &, const std::atomic<bool> &cancel)> open,
                        std::function<void()> onOpened);
  static void settleOpen(const std::shared_ptr<PendingOpen> &p);
  void finishOpen(std::shared_ptr<Medium> medium, const QString &title, const QString &url,
                  const std::vector<QString> &kept, std::optional<double> startingAt);
  // Opens a stream source; with ioBridge null, a fresh one that reopenFrom makes on the opener thread.
  void openSource(std::shared_ptr<StreamSource> ioBridge, std::shared_ptr<StreamSource> reopenFrom,
                  const QString &title, std::optional<QString> urlLabel, std::optional<double> startingAt);
  // After input that ended early, the medium opens again where it stopped; false otherwise.
  bool reopenAfterEarlyEnd();
  // Publishes the playing state and sets the sound to match.
  void showPlaying(bool playing);
  void startPump();
  void publishSnapshot(const PlayerSnapshot &s, uint64_t generation, uint64_t push);
  void applySelection(const Selection &s);
  // Queue work on the player queue that needs the open engine; nothing when it is gone.
  void onEngine(std::function<void(tpbk::TppeEngine &)> work);
  // Runs work on the main thread later, after the work handed over before it; touches no
  // member, so the player queue may call it.
  static void onMain(std::function<void()> work);

  PlatformFactory platforms_;
  PlayerSnapshot snapshot_;
  std::vector<tpbk::TppeStream> streams_;
  std::optional<tpbk::TppeHdr> hdr_;
  bool isScrubbing_ = false;
  double scrubPosition_ = 0;
  std::shared_ptr<tpbk::Backend> backend_;
  std::shared_ptr<PlayerPlatform> platform_;  // of backend_
  std::optional<QString> currentURL_;
  Selection selection_;
  double subtitleDelay_ = 0;
  double audioDelay_ = 0;
  std::vector<StreamRef> externalSubtitles_;
  bool forceSoftwareDecode_ = false;
  double rate_ = 1.0;
  float volume_ = 1.0f;
  bool isMuted_ = false;
  QString title_;
  std::shared_ptr<Medium> engine_;
  std::shared_ptr<PendingOpen> pending_;
  std::vector<std::pair<std::shared_ptr<PendingOpen>, std::thread>> openers_;
  std::unique_ptr<SerialQueue> engineQueue_;
  std::optional<double> requestedRate_;
  std::vector<QString> externalPaths_;
  bool pumpRunning_ = false;
  std::shared_ptr<SnapshotBox> pumpBox_;
  std::shared_ptr<StreamSource> activeStreamBridge_;
  QString lastMenuError_;
  PictureInPictureHost *pip_ = nullptr;
  EngineOptions lastOpenOptions_;
  Headers openHeaders_;
  // Bumped by every open and close: a snapshot made for an earlier medium is never published.
  uint64_t generation_ = 0;
  uint64_t pushesBeforeCommand_ = 0;  // pump snapshots older than the last setPlaying
  int playCommandsPending_ = 0;        // setPlaying calls the queue has not done yet
  std::string infoJSON_ = "{}", configJSON_ = "{}";
  bool infoRefreshQueued_ = false;
};
