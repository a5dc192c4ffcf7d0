#include "player_engine.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "main_thread.h"
#include "now_playing.h"
#include "player_platform.h"
#include "serial_queue.h"
#include "tpjson.h"

using tpbk::TppeEngine;
using tpbk::TppeStream;

namespace {
using Clock = std::chrono::steady_clock;

// The status trace is looked up once per process.
bool trace_status() {
  static const bool on = std::getenv("TP2027_TRACE_STATUS") != nullptr;
  return on;
}

std::string textOr(const char *s, const char *fallback) { return s && *s ? s : fallback; }

QString last_component(const QString &path) {
  QString p = path;
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  qsizetype at = p.lastIndexOf('/');
  return at < 0 ? p : p.mid(at + 1);
}

constexpr int32_t kNetworkOpenTimeoutMs = 30000;

// A URL with a scheme other than "file" (as the engine tells them apart).
bool isNetworkURL(const QString &url) {
  qsizetype colon = url.indexOf(':');
  if (colon <= 0 || !url[0].isLetter()) return false;
  for (qsizetype i = 0; i < colon; i++) {
    const QChar ch = url[i];
    if (!(ch.isLetterOrNumber() && ch.unicode() < 128) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return url.left(colon).compare("file", Qt::CaseInsensitive) != 0;
}

// Converts one JSON member of TP2027_TPPE_CONFIG into an option value; nested values travel
// as their JSON text.
tpbk::OptionValue option_of(const tpjson::Value &v) {
  if (v.is_null()) return nullptr;
  if (v.is_bool()) return v.get_bool();
  if (v.is_int()) {
    int64_t i = 0;
    if (v.get_int64(&i)) return i;
  }
  if (v.is_num()) return v.get_num();  // a Uint beyond int64 becomes a double
  if (v.is_str()) return std::string(v.get_str());
  return nullptr;
}

// Why playback ended before the end of the medium. Read from a server, the connection was
// lost: the server named, with the source's own reason when it has one, else the engine's.
std::string earlyEndText(const TppeEngine &e, const StreamSource *source, const std::string &server) {
  std::string why = e.lastError().second;
  const std::string detail = source ? source->lastError() : std::string();
  if (!server.empty()) {
    std::string text = "playback stopped: the connection to the server " + server + " was lost";
    const std::string &reason = detail.empty() ? why : detail;
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
  }
  std::string text = "playback stopped: the input could not be read any more";
  if (!why.empty()) text += " (" + why + ")";
  if (!detail.empty()) text += ": " + detail;
  return text;
}

// An open begun before the player was made, on a thread of its own.
struct EarlyOpen {
  QString path;
  PlayerEngine::EngineOptions options;
  std::atomic<bool> cancel{false};
  tppe_ctx *ctx = nullptr;
  std::optional<tpbk::EngineError> error;
  std::thread thread;
  ~EarlyOpen() {
    cancel = true;
    if (thread.joinable()) thread.join();
    if (ctx) tppe_close(ctx);
  }
};

std::unique_ptr<EarlyOpen> &early_open() {
  static std::unique_ptr<EarlyOpen> e;
  return e;
}

// The early open's context when it was of this path with these options (throws its error);
// null when there was none. Either way it is gone afterwards.
tppe_ctx *take_early_open(const QString &path, const PlayerEngine::EngineOptions &options) {
  std::unique_ptr<EarlyOpen> e = std::move(early_open());
  if (!e || e->path != path || e->options != options) return nullptr;
  e->thread.join();
  if (e->error) throw *e->error;
  return std::exchange(e->ctx, nullptr);
}

// "host" or "host:port" of a network URL; empty for a local one.
std::string serverOfURL(const QString &url) {
  const QUrl u(url);
  if (!u.isValid() || u.host().isEmpty() || u.isLocalFile()) return {};
  QString host = u.host();
  if (host.contains(':')) host = "[" + host + "]";
  return (u.port() > 0 ? host + ":" + QString::number(u.port()) : host).toStdString();
}

std::atomic<int32_t> g_networkReadTimeoutMs{30000};

}  // namespace

// One opened medium: platform, backend and facade, shared with the pump and queued work.
struct PlayerEngine::Medium {
  std::shared_ptr<PlayerPlatform> platform;
  std::shared_ptr<tpbk::Backend> backend;
  std::unique_ptr<TppeEngine> engine;
};

// An open running off the main thread. The opener thread writes medium and error, then
// hands the record to the main thread; cancelled and done are read across threads.
struct PlayerEngine::PendingOpen {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::shared_ptr<Medium> medium;
  std::shared_ptr<StreamSource> bridge;
  std::optional<tpbk::EngineError> error;
  // Main thread only.
  PlayerEngine::OpenFailure failure;
  QPointer<PlayerEngine> owner;
  std::function<void()> onOpened;
};

struct PlayerEngine::SnapshotBox {
  std::mutex lock;
  PlayerSnapshot storage;
  uint64_t pushes = 0;  // how many times storage was written
  std::atomic<bool> running{true};
};

struct PlayerEngine::PumpLoop {
  std::shared_ptr<Medium> medium;
  std::shared_ptr<StreamSource> source;  // the stream source feeding the engine, if any
  std::string server;                    // the server read from, if any
  std::shared_ptr<SnapshotBox> box;
  SerialQueue *queue = nullptr;
  QPointer<PlayerEngine> player;
  uint64_t generation = 0;
  int64_t iterations = 0;
  std::optional<Clock::time_point> lastPush, lastTrace;
  bool lastTerminal = false;
  // The stall watch: seconds of a running clock over which the input gave nothing and
  // nothing played.
  int64_t watchPresented = -1, watchBytes = -1, watchPackets = -1;
  double watchClock = 0, quietFor = 0, clockAtProgress = 0;
  std::optional<double> stalledAt;  // where the clock was held when a stall was called

  // A clock that runs on while the input gives no packet for the played streams, no sound
  // plays and the last picture's time is over (a seek the demuxer cannot do lands on
  // nothing) is called a stall: the clock stops where the last picture or packet came, and
  // the user is told. A picture that stands still for its own long duration, or sound over
  // a picture, is playback. Waiting for data blocks the pump, so it never counts as a stall.
  void watchForStall(TppeEngine &e, PlayerSnapshot &s, int32_t rc, int64_t bytes, bool hasVideo) {
    const int64_t ticks = e.clockTicks();
    const double clock = tpbk::ticksToSeconds(ticks);
    const bool moving = e.isPlaying();
    tppe_ctx *h = e.handle();
    const int64_t packets = h ? tppe_packets_read(h) : 0;
    const bool playing = h && ticks < tppe_playing_until_ticks(h);
    if (stalledAt && moving) {
      // Playing again after a stall: the watch starts over.
      stalledAt.reset();
      quietFor = 0;
      clockAtProgress = clock;
    }
    if (s.presented != watchPresented || bytes != watchBytes || packets != watchPackets || playing) {
      watchPresented = s.presented;
      watchBytes = bytes;
      watchPackets = packets;
      quietFor = 0;
      clockAtProgress = clock;
    } else if (moving) {
      const double d = clock - watchClock;
      if (d > 0 && d < 1.0) {
        quietFor += d;
      } else if (d != 0) {
        // A seek or a clock that jumped: the watch starts from there.
        quietFor = 0;
        clockAtProgress = clock;
      }
    }
    watchClock = clock;
    // The end of the medium is not a stall, nor is an end whose length was never known.
    const bool atEnd = rc == 2 && (s.duration <= 0 || clockAtProgress >= s.duration - kStallSeconds);
    if (!stalledAt && hasVideo && moving && !atEnd && quietFor >= kStallSeconds) {
      stalledAt = clockAtProgress;
      e.pause();
    }
    if (stalledAt) {
      s.isPlaying = false;
      s.position = *stalledAt;
      if (!s.errorText)
        s.errorText = QString("playback stalled: nothing was shown for %1 seconds").arg(int(kStallSeconds));
    }
  }
  static constexpr double kStallSeconds = 6.0;

  // A cover picture (an attached picture stream) is shown once, while the sound plays on.
  int64_t checkedVideo = -1;
  bool stillPicture = false;
  bool isStillPicture(TppeEngine &e, int64_t video) {
    if (video == checkedVideo) return stillPicture;
    checkedVideo = video;
    stillPicture = false;
    const char *json = e.handle() ? tppe_stream_json(e.handle(), int32_t(video)) : nullptr;
    tpjson::Document d;
    int64_t disposition = 0;
    if (json && d.parse(json) && d.root().is_obj() && d.root().get("disposition").get_int64(&disposition))
      stillPicture = (disposition & kAttachedPicture) != 0;
    return stillPicture;
  }
  static constexpr int64_t kAttachedPicture = 0x0400;  // FFmpeg's value

  static void tick(const std::shared_ptr<PumpLoop> &self) {
    PumpLoop &l = *self;
    if (!l.box->running) return;
    TppeEngine &e = *l.medium->engine;
    const auto deadline = Clock::now() + std::chrono::milliseconds(10);
    int32_t rc = 0;
    for (;;) {
      rc = e.pump(4);
      l.iterations++;
      if (!l.box->running) return;
      if (rc < 0 || rc == 2) break;
      if (Clock::now() >= deadline) break;
    }
    const bool terminal = rc < 0 || rc == 2;
    const auto now = Clock::now();
    if (terminal != l.lastTerminal || !l.lastPush || now - *l.lastPush >= std::chrono::milliseconds(50)) {
      l.lastTerminal = terminal;
      l.lastPush = now;
      PlayerSnapshot s;
      s.isOpen = true;
      s.isPlaying = !terminal && e.isPlaying();
      s.position = e.seconds();
      s.duration = e.durationSeconds();
      // Once playback has finished the clock may run on (silence, the system clock): the
      // position stays at the end.
      if (rc == 2 && s.duration > 0 && s.position > s.duration) s.position = s.duration;
      s.eof = rc == 2 || e.isEOF();
      s.pumps = l.iterations;
      s.lastPumpRC = rc;
      // Playback that fails (input that ends with nothing decoded, a decoder that gives up)
      // says why, as a failed open does; an abort is the close on its way.
      if (rc < 0 && rc != TPPE_E_CLOSED) {
        std::string why = e.lastError().second;
        if (!why.empty()) s.errorText = QString::fromStdString(why);
      }
      std::string status = e.statusJSON();
      if (trace_status() && (!l.lastTrace || now - *l.lastTrace >= std::chrono::milliseconds(500))) {
        l.lastTrace = now;
        std::string line = "[tppe-status] " + status + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
      tpjson::Document doc;
      bool endedEarly = false, hasVideo = false;
      int64_t bytes = 0;
      if (doc.parse(status) && doc.root().is_obj()) {
        tpjson::Value r = doc.root();
        s.presented = tpbk::lenientInt(r.get("presented"));
        s.dropped = tpbk::lenientInt(r.get("dropped"));
        s.hwFrames = tpbk::lenientInt(r.get("hw_frames"));
        s.swFrames = tpbk::lenientInt(r.get("sw_frames"));
        endedEarly = tpbk::lenientInt(r.get("demux_guard_tripped")) != 0;
        bytes = tpbk::lenientInt(r.get("bytes_read"));
        tpjson::Value sel = r.get("selected");
        int64_t video = -1;
        hasVideo = sel.is_obj() && sel.get("video").get_int64(&video) && video >= 0 && !l.isStillPicture(e, video);
      }
      // Input that could not be read to its end (a connection that stayed gone, a read that
      // timed out) finishes with its clock stopped; the user is told why it stopped.
      if (rc == 2 && endedEarly) {
        s.errorText = QString::fromStdString(earlyEndText(e, l.source.get(), l.server));
        s.endedEarly = true;
      }
      if (rc >= 0) l.watchForStall(e, s, rc, bytes, hasVideo);
      {
        std::lock_guard<std::mutex> g(l.box->lock);
        l.box->storage = s;
        l.box->pushes++;
      }
      onMain([box = l.box, player = l.player, gen = l.generation] {
        Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
        PlayerSnapshot copy;
        uint64_t push;
        {
          std::lock_guard<std::mutex> g(box->lock);
          copy = box->storage;
          push = box->pushes;
        }
        if (player) player->publishSnapshot(copy, gen, push);
      });
    }
    if (terminal)
      l.queue->asyncAfter(0.05, [self] { tick(self); });
    else
      l.queue->async([self] { tick(self); });
  }
};

int32_t PlayerEngine::networkReadTimeoutMs() { return g_networkReadTimeoutMs.load(); }

void PlayerEngine::setNetworkReadTimeoutMs(int32_t ms) { g_networkReadTimeoutMs.store(std::max<int32_t>(ms, 1)); }

const std::vector<double> PlayerEngine::rateSteps = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0};

void PlayerEngine::onMain(std::function<void()> work) { postToMainThread(std::move(work)); }

PlayerEngine::PlayerEngine(PlatformFactory platforms, QObject *parent)
    : QObject(parent), platforms_(std::move(platforms)), engineQueue_(std::make_unique<SerialQueue>("player")) {
  auto m = makeMedium();
  backend_ = m->backend;
  platform_ = m->platform;
}

PlayerEngine::~PlayerEngine() {
  close();
  early_open().reset();
  // Cancelled opens end at their next interrupt check.
  for (auto &o : openers_) o.second.join();
  openers_.clear();
  engineQueue_.reset();
}

std::shared_ptr<PlayerEngine::Medium> PlayerEngine::makeMedium() {
  auto m = std::make_shared<Medium>();
  m->platform = std::make_shared<PlayerPlatform>(platforms_());
  // The backend keeps its platform alive for as long as anyone holds it.
  std::shared_ptr<PlayerPlatform> p = m->platform;
  m->backend = std::shared_ptr<tpbk::Backend>(new tpbk::Backend(*p), [p](tpbk::Backend *b) { delete b; });
  m->engine = std::make_unique<TppeEngine>(*m->backend);
  return m;
}

// ---- options ----------------------------------------------------------------------------

PlayerEngine::EngineOptions PlayerEngine::engineConfig() {
  EngineOptions o;
  o["clock_system"] = false;
  o["drop_ms"] = int64_t(120);
  const char *env = std::getenv("TP2027_TPPE_CONFIG");
  if (!env) return o;
  tpjson::Document doc;
  if (!doc.parse(std::string_view(env)) || !doc.root().is_obj()) return o;
  for (tpjson::Member m : doc.root().members()) {
    // The options are scalars; a nested value has no form the facade can carry.
    if (m.value.is_ctn()) continue;
    o[std::string(m.key)] = option_of(m.value);
  }
  return o;
}

std::string PlayerEngine::headerBlock(const Headers &headers) {
  std::string out;
  for (size_t i = 0; i < headers.size(); i++) {
    if (i) out += "\r\n";
    out += headers[i].first.toStdString() + ": " + headers[i].second.toStdString();
  }
  return out + "\r\n";
}

QString PlayerEngine::displayTitle(const QString &url) {
  QUrl u(url);
  if (u.isValid() && !u.scheme().isEmpty()) {
    QString name = u.fileName(QUrl::FullyDecoded);
    if (!name.isEmpty()) return name;
  }
  return last_component(url);
}

// ---- open and close ------------------------------------------------------------------------

void PlayerEngine::open(const QString &url, std::optional<double> startingAt, const Headers &headers,
                        const QString &title) {
  std::vector<QString> kept;
  if (currentURL_ && *currentURL_ == url) kept = externalPaths_;
  OpenFailure failure = failureFor(url);
  close();
  auto m = makeMedium();
  EngineOptions opts = engineConfig();
  if (forceSoftwareDecode_) opts["force_sw"] = true;
  if (url.toLower().startsWith("http")) opts["read_timeout_ms"] = int64_t(networkReadTimeoutMs());
  // Headers go to the URL given only: the caller resolved its redirects already.
  if (!headers.empty()) {
    opts["http_headers"] = headerBlock(headers);
    opts["follow_redirects"] = false;
  }
  const bool network = isNetworkURL(url);
  // A network open is bounded as a whole, not only read by read.
  if (network && !opts.count("open_timeout_ms")) opts["open_timeout_ms"] = int64_t(kNetworkOpenTimeoutMs);
  lastOpenOptions_ = opts;
  auto opened = [this, m, url, kept, startingAt, headers, title] {
    openHeaders_ = headers;
    finishOpen(m, title.isEmpty() ? displayTitle(url) : title, url, kept, startingAt);
  };
  if (network) {
    early_open().reset();
    const std::string path = url.toStdString();
    openInBackground(m, nullptr,
                     [path, opts](TppeEngine &e, const std::atomic<bool> &cancel) { e.open(path, opts, &cancel); },
                     std::move(opened));
    pending_->failure = std::move(failure);
    return;
  }
  // A local path opens at once: FIFOs and other files that would block are refused.
  try {
    if (tppe_ctx *early = take_early_open(url, opts))
      m->engine->adopt(early);
    else
      m->engine->open(url.toStdString(), opts);
  } catch (const tpbk::EngineError &e) {
    failOpen(e, std::move(failure));
    return;
  }
  opened();
}

void PlayerEngine::open(std::shared_ptr<StreamSource> ioBridge, const QString &title, std::optional<QString> urlLabel,
                        std::optional<double> startingAt) {
  if (!ioBridge) return;
  openSource(ioBridge, nullptr, title, urlLabel, startingAt);
}

void PlayerEngine::openSource(std::shared_ptr<StreamSource> ioBridge, std::shared_ptr<StreamSource> reopenFrom,
                              const QString &title, std::optional<QString> urlLabel, std::optional<double> startingAt) {
  const StreamSource &named = ioBridge ? *ioBridge : *reopenFrom;
  QString label = urlLabel ? *urlLabel : QString::fromStdString(named.runtimeType()).toLower() + "://" + title;
  std::vector<QString> kept;
  if (currentURL_ && *currentURL_ == label) kept = externalPaths_;
  OpenFailure failure = failureFor(label);
  close();
  early_open().reset();
  auto m = makeMedium();
  EngineOptions opts = engineConfig();
  opts["read_timeout_ms"] = int64_t(networkReadTimeoutMs());
  if (forceSoftwareDecode_) opts["force_sw"] = true;
  opts.erase("http_headers");
  if (!opts.count("open_timeout_ms")) opts["open_timeout_ms"] = int64_t(kNetworkOpenTimeoutMs);
  lastOpenOptions_ = opts;
  const std::string hint = title.toStdString();
  // Written on the opener thread when the source is made there, read once it handed over.
  auto source = std::make_shared<std::shared_ptr<StreamSource>>(ioBridge);
  // A close cancels the old source too: its library's cancel ends a reconnect in progress.
  openInBackground(
      m, ioBridge ? ioBridge : reopenFrom,
      // The source's interrupt entry reports the cancel (close() cancels the source).
      [source, reopenFrom, hint, opts](TppeEngine &e, const std::atomic<bool> &cancel) {
        if (!*source) {
          // A fresh connection, made here: the server may take its time or be away still.
          *source = reopenFrom->reopen();
          if (!*source) {
            const std::string why = reopenFrom->lastError();
            throw tpbk::EngineError::openFailed(
                TPPE_E_OPEN, "the server could not be reached again" + (why.empty() ? std::string() : ": " + why));
          }
          if (cancel) {
            (*source)->close();
            throw tpbk::EngineError::openFailed(TPPE_E_OPEN, "cancelled");
          }
        }
        e.open((*source)->ioPointer(), hint, opts);
      },
      [this, m, source, title, label, kept, startingAt] {
        activeStreamBridge_ = *source;
        openHeaders_.clear();
        finishOpen(m, title, label, kept, startingAt);
      });
  pending_->failure = std::move(failure);
}

void PlayerEngine::openEarly(const QString &path) {
  auto e = std::make_unique<EarlyOpen>();
  e->path = path;
  e->options = engineConfig();
  EarlyOpen *raw = e.get();
  e->thread = std::thread([raw] {
    try {
      raw->ctx = TppeEngine::openContext(raw->path.toStdString(), raw->options, &raw->cancel);
    } catch (const tpbk::EngineError &x) {
      raw->error = x;
    }
  });
  early_open() = std::move(e);
}

PlayerEngine::OpenFailure PlayerEngine::failureFor(const QString &url) const {
  OpenFailure f;
  f.url = url;
  // Only a local file can be opened again as it was; a network medium may need its
  // source's headers or stream.
  if (engine_ && currentURL_ && currentURL_->startsWith('/') && !activeStreamBridge_) {
    f.previousFile = *currentURL_;
    f.previousPosition = snapshot_.position;
    f.previousPlaying = snapshot_.isPlaying;
  }
  return f;
}

void PlayerEngine::failOpen(const tpbk::EngineError &e, OpenFailure failure) {
  snapshot_.errorText = QString::fromUtf8(e.what());
  emit snapshotChanged(snapshot_);
  failure.reason = *snapshot_.errorText;
  emit openFailed(failure);
}

void PlayerEngine::openInBackground(std::shared_ptr<Medium> m, std::shared_ptr<StreamSource> bridge,
                                    std::function<void(TppeEngine &, const std::atomic<bool> &)> open,
                                    std::function<void()> onOpened) {
  auto p = std::make_shared<PendingOpen>();
  p->medium = std::move(m);
  p->bridge = std::move(bridge);
  p->owner = this;
  p->onOpened = std::move(onOpened);
  pending_ = p;
  // Threads of opens that have ended are joined here; one still unwinding a cancel stays.
  for (auto it = openers_.begin(); it != openers_.end();) {
    if (it->first->done) {
      it->second.join();
      it = openers_.erase(it);
    } else {
      ++it;
    }
  }
  std::thread th([p, open = std::move(open)] {
    try {
      open(*p->medium->engine, p->cancelled);
    } catch (const tpbk::EngineError &e) {
      p->error = e;
    }
    onMain([p] { settleOpen(p); });
    p->done = true;
  });
  openers_.emplace_back(p, std::move(th));
}

void PlayerEngine::settleOpen(const std::shared_ptr<PendingOpen> &p) {
  PlayerEngine *self = p->owner.data();
  const bool current = self && self->pending_ == p && !p->cancelled;
  if (self && self->pending_ == p) self->pending_.reset();
  if (!current) {
    // Superseded by a close or a newer open: nothing of it is published.
    p->medium->engine->close();
    if (p->bridge) p->bridge->close();
    return;
  }
  if (p->error) {
    if (p->bridge) p->bridge->close();
    self->failOpen(*p->error, p->failure);
    return;
  }
  std::function<void()> opened = std::move(p->onOpened);
  opened();
}

void PlayerEngine::finishOpen(std::shared_ptr<Medium> m, const QString &title, const QString &url,
                              const std::vector<QString> &kept, std::optional<double> startingAt) {
  generation_++;
  backend_ = m->backend;
  platform_ = m->platform;
  engine_ = m;
  platform_->setVolume(volume_);
  platform_->setMuted(isMuted_);
  rate_ = 1.0;
  title_ = title;
  NowPlayingCentre &npc = NowPlayingCentre::shared();
  npc.title = title;
  npc.refresh();
  streams_ = m->engine->streams();
  hdr_ = m->engine->hdr();
  // Read here, before the pump runs: asked later, the answers must not wait behind a read.
  infoJSON_ = textOr(tppe_info_json(m->engine->handle()), "{}");
  configJSON_ = textOr(tppe_get_config(m->engine->handle()), "{}");
  infoRefreshQueued_ = false;
  playCommandsPending_ = 0;
  currentURL_ = url;
  snapshot_ = PlayerSnapshot{};
  snapshot_.isOpen = true;
  snapshot_.duration = double(m->engine->durationTicks()) / double(tpbk::tppeTicksPerSecond);
  scrubPosition_ = 0;
  Defaults d = defaultStreams(streams_, openPolicy);
  // An input made of variants opens on its best one with the sound beside it: that choice
  // stands, and so does its sound when it speaks the language the rule chose.
  const int64_t engineVideo = m->engine->selected(0), engineAudio = m->engine->selected(1);
  if (engineVideo >= 0 && d.video >= 0) d.video = int32_t(engineVideo);
  if (engineAudio >= 0 && d.audio >= 0 && engineAudio != d.audio) {
    auto language = [this](int64_t index) {
      for (const tpbk::TppeStream &s : streams_)
        if (s.index == index) return s.language;
      return std::string();
    };
    if (language(engineAudio) == language(d.audio)) d.audio = int32_t(engineAudio);
  }
  externalPaths_.clear();
  externalSubtitles_.clear();
  subtitleDelay_ = 0;
  audioDelay_ = 0;
  requestedRate_.reset();
  emit mediaChanged();
  emit snapshotChanged(snapshot_);
  emit controlsChanged();
  emit scrubChanged();
  emit subtitlesChanged();
  for (const QString &p : kept) addExternalSubtitle(p, false);

  onEngine([d, startingAt, self = QPointer<PlayerEngine>(this), this](TppeEngine &e) {
    e.select(d.video, d.audio, d.sub, -1);
    if (startingAt) e.seek(*startingAt, true);
    e.play();
    Selection s{e.selected(0), e.selected(1), e.selected(2), e.selected(3)};
    onMain([self, s] {
      if (self) self->applySelection(s);
    });
  });
  startPump();
  npc.player = this;
  npc.install();
  npc.refresh();
  if (pip_) pip_->attach(this);
  if (onOpen) onOpen();
  emit opened(url);
}

void PlayerEngine::startPump() {
  if (pumpRunning_) return;
  pumpRunning_ = true;
  pumpBox_ = std::make_shared<SnapshotBox>();
  pushesBeforeCommand_ = 0;
  if (!engine_) return;
  auto loop = std::make_shared<PumpLoop>();
  loop->medium = engine_;
  loop->source = activeStreamBridge_;
  loop->server = activeStreamBridge_ ? activeStreamBridge_->server() : currentURL_ ? serverOfURL(*currentURL_) : "";
  loop->box = pumpBox_;
  loop->queue = engineQueue_.get();
  loop->player = this;
  loop->generation = generation_;
  engineQueue_->async([loop] { PumpLoop::tick(loop); });
}

void PlayerEngine::publishSnapshot(const PlayerSnapshot &s, uint64_t generation, uint64_t push) {
  // A delivery queued before a close or a newer open belongs to a medium that is gone; one
  // made before a play or pause command would undo what the command published.
  if (generation != generation_ || !pumpRunning_ || push <= pushesBeforeCommand_) return;
  const bool commanded = snapshot_.isPlaying;
  snapshot_ = s;
  // A play or pause not yet done by the engine stands until it is.
  if (playCommandsPending_ > 0) snapshot_.isPlaying = commanded;
  emit snapshotChanged(snapshot_);
  if (onSnapshot) onSnapshot(snapshot_);
  NowPlayingCentre::shared().update(snapshot_.isPlaying, snapshot_.position, snapshot_.duration);
}

void PlayerEngine::close() {
  if (std::shared_ptr<PendingOpen> p = std::move(pending_)) {
    p->cancelled = true;
    if (p->bridge) p->bridge->cancel();
  }
  pumpRunning_ = false;
  if (pumpBox_) pumpBox_->running = false;
  pumpBox_.reset();
  generation_++;
  if (activeStreamBridge_) activeStreamBridge_->cancel();
  if (std::shared_ptr<Medium> m = std::move(engine_)) {
    // A read blocked on a stalled server returns at once; the engine is closed right after.
    if (tppe_ctx *h = m->engine->handle()) tppe_abort(h);
    engineQueue_->sync([&] { m->engine->close(); });
  }
  if (activeStreamBridge_) {
    activeStreamBridge_->close();
    activeStreamBridge_.reset();
  }
  if (pip_) pip_->detach();
  NowPlayingCentre &npc = NowPlayingCentre::shared();
  if (npc.player == this) npc.player = nullptr;
  npc.clearInfo();
  streams_.clear();
  hdr_.reset();
  currentURL_.reset();
  title_.clear();
  rate_ = 1.0;
  requestedRate_.reset();
  snapshot_ = PlayerSnapshot{};
  playCommandsPending_ = 0;
  infoJSON_ = configJSON_ = "{}";
  selection_ = Selection{};
  externalSubtitles_.clear();
  subtitleDelay_ = 0;
  audioDelay_ = 0;
  emit mediaChanged();
  emit snapshotChanged(snapshot_);
  emit selectionChanged();
  emit subtitlesChanged();
  emit controlsChanged();
}

// ---- default streams and selection ----------------------------------------------------------

PlayerEngine::Defaults PlayerEngine::defaultStreams(const std::vector<TppeStream> &streams,
                                                    const OpenPolicy &policy) {
  Defaults d;
  const std::string lang = policy.preferredAudioLanguage ? policy.preferredAudioLanguage->toStdString() : "eng";
  const TppeStream *first_audio = nullptr, *preferred = nullptr, *english = nullptr;
  for (const TppeStream &s : streams) {
    if (s.kind == "video" && d.video == -2) d.video = int32_t(s.index);
    if (s.kind == "subtitle" && d.sub == -2 && policy.autoSelectSubtitle) d.sub = int32_t(s.index);
    if (s.kind != "audio") continue;
    if (!first_audio) first_audio = &s;
    if (!preferred && s.language == lang) preferred = &s;
    if (!english && s.language == "eng") english = &s;
  }
  const TppeStream *a = preferred ? preferred : english ? english : first_audio;
  if (a) d.audio = int32_t(a->index);
  return d;
}

std::array<int32_t, 4> PlayerEngine::selectionArgs(Kind kind, int64_t index) {
  int32_t i = int32_t(index);
  switch (kind) {
    case Kind::video:
      return {i, -1, -1, -1};
    case Kind::audio:
      return {-1, i, -1, -1};
    case Kind::subtitle:
      return {-1, -1, i < 0 ? -2 : i, -1};
  }
  return {-1, -1, -1, -1};
}

void PlayerEngine::applySelection(const Selection &s) {
  selection_ = s;
  emit selectionChanged();
}

void PlayerEngine::onEngine(std::function<void(TppeEngine &)> work) {
  std::weak_ptr<Medium> wm = engine_;
  engineQueue_->async([wm, work = std::move(work)] {
    std::shared_ptr<Medium> m = wm.lock();
    if (!m || !m->engine->handle()) return;
    work(*m->engine);
  });
}

void PlayerEngine::syncOnQueue(const std::function<void()> &work) { engineQueue_->sync(work); }

tppe_ctx *PlayerEngine::engineHandle() const { return engine_ ? engine_->engine->handle() : nullptr; }

std::vector<TppeStream> PlayerEngine::ofKind(const char *kind) const {
  std::vector<TppeStream> out;
  for (const TppeStream &s : streams_)
    if (s.kind == kind) out.push_back(s);
  return out;
}

void PlayerEngine::select(Kind kind, int64_t index) {
  auto a = selectionArgs(kind, index);
  QPointer<PlayerEngine> self(this);
  onEngine([a, self, this](TppeEngine &e) {
    e.select(a[0], a[1], a[2], a[3]);
    Selection s{e.selected(0), e.selected(1), e.selected(2), e.selected(3)};
    onMain([self, s] {
      if (self) self->applySelection(s);
    });
  });
}

int32_t PlayerEngine::selectNow(Kind kind, int64_t index) {
  if (!engine_) return TPPE_E_STATE;
  auto a = selectionArgs(kind, index);
  int32_t rc = 0;
  Selection s;
  engineQueue_->sync([&] {
    TppeEngine &e = *engine_->engine;
    rc = e.select(a[0], a[1], a[2], a[3]);
    s = {e.selected(0), e.selected(1), e.selected(2), e.selected(3)};
  });
  applySelection(s);
  return rc;
}

void PlayerEngine::selectSecondarySubtitle(int64_t index) {
  int32_t j = index < 0 ? -2 : int32_t(index);
  QPointer<PlayerEngine> self(this);
  onEngine([j, self, this](TppeEngine &e) {
    e.select(-1, -1, -1, j);
    Selection s{e.selected(0), e.selected(1), e.selected(2), e.selected(3)};
    onMain([self, s] {
      if (self) self->applySelection(s);
    });
  });
}

std::optional<int64_t> PlayerEngine::cycleAudio() {
  std::vector<int64_t> l;
  for (const TppeStream &s : audioStreams()) l.push_back(s.index);
  if (l.size() < 2) return std::nullopt;
  int64_t next = l[0];
  for (size_t i = 0; i < l.size(); i++)
    if (l[i] == selection_.audio) {
      next = l[(i + 1) % l.size()];
      break;
    }
  select(Kind::audio, next);
  return next;
}

std::optional<int64_t> PlayerEngine::cycleSubtitle() {
  std::vector<int64_t> l;
  for (const StreamRef &r : subtitleRefs()) l.push_back(r.index);
  l.push_back(-1);
  if (l.size() < 2) return std::nullopt;
  int64_t current = selection_.sub >= 0 ? selection_.sub : -1;
  int64_t next = l[0];
  for (size_t i = 0; i < l.size(); i++)
    if (l[i] == current) {
      next = l[(i + 1) % l.size()];
      break;
    }
  select(Kind::subtitle, next);
  return next;
}

std::vector<StreamRef> PlayerEngine::subtitleRefs() const {
  std::vector<StreamRef> out;
  for (const TppeStream &s : subtitleStreams()) {
    QString label = QString::fromStdString(s.label());
    if (label.isEmpty()) label = QString::fromStdString(s.kind) + " " + QString::number(s.index);
    out.push_back({s.index, label});
  }
  out.insert(out.end(), externalSubtitles_.begin(), externalSubtitles_.end());
  return out;
}

std::optional<int64_t> PlayerEngine::addExternalSubtitle(const QString &path, bool selectIt) {
  if (!engine_) {
    setLastMenuError("nothing is open");
    return std::nullopt;
  }
  int32_t rc = -1;
  std::string message, info;
  engineQueue_->sync([&] {
    tppe_ctx *h = engine_->engine->handle();
    if (!h) return;
    rc = tppe_add_external_subtitle(h, path.toStdString().c_str());
    if (rc < 0) {
      const char *m = tppe_last_error(h);
      message = m ? m : "";
    } else {
      info = textOr(tppe_info_json(h), "{}");
    }
  });
  if (!info.empty()) infoJSON_ = info;
  if (rc < 0) {
    setLastMenuError(message.empty() ? "tppe rc " + QString::number(rc) : QString::fromStdString(message));
    return std::nullopt;
  }
  externalSubtitles_.push_back({rc, QString::fromUtf8("External \u2014 ") + last_component(path)});
  if (std::find(externalPaths_.begin(), externalPaths_.end(), path) == externalPaths_.end())
    externalPaths_.push_back(path);
  emit subtitlesChanged();
  if (selectIt) select(Kind::subtitle, rc);
  return rc;
}

void PlayerEngine::setLastMenuError(const QString &text) {
  lastMenuError_ = text;
  emit subtitlesChanged();
}

void PlayerEngine::setScrubbing(bool on) {
  isScrubbing_ = on;
  emit scrubChanged();
}

void PlayerEngine::setScrubPosition(double seconds) {
  scrubPosition_ = seconds;
  emit scrubChanged();
}

// ---- playback commands ----------------------------------------------------------------------

std::optional<bool> PlayerEngine::setPlaying(bool wanted) {
  if (!engine_) return std::nullopt;
  // Playing starts once the medium is open again.
  if (wanted && reopenAfterEarlyEnd()) return true;
  // Published at once and done on the queue: the pump may sit in a read of a silent server.
  playCommandsPending_++;
  showPlaying(wanted);
  std::weak_ptr<Medium> wm = engine_;
  engineQueue_->async([wm, wanted, box = pumpBox_, self = QPointer<PlayerEngine>(this), gen = generation_] {
    std::shared_ptr<Medium> m = wm.lock();
    bool playing = wanted;
    uint64_t pushes = 0;
    if (m && m->engine->handle()) {
      TppeEngine &e = *m->engine;
      if (e.isPlaying() != wanted) wanted ? e.play() : e.pause();
      playing = e.isPlaying();
    }
    if (box) {
      std::lock_guard<std::mutex> g(box->lock);
      pushes = box->pushes;
    }
    onMain([self, gen, playing, pushes] {
      if (!self || self->generation_ != gen) return;
      // Pump snapshots made before the command would undo it.
      self->pushesBeforeCommand_ = std::max(self->pushesBeforeCommand_, pushes);
      if (--self->playCommandsPending_ > 0 || self->snapshot_.isPlaying == playing) return;
      self->showPlaying(playing);
    });
  });
  return wanted;
}

void PlayerEngine::showPlaying(bool playing) {
  snapshot_.isPlaying = playing;
  emit snapshotChanged(snapshot_);
  if (playing)
    backend_->setPlaybackRate(float(rate_));
  else
    backend_->pauseAudio();
}

bool PlayerEngine::reopenAfterEarlyEnd() {
  if (!engine_ || !snapshot_.endedEarly || !currentURL_) return false;
  const std::optional<double> at = snapshot_.position > 0.5 ? std::optional(snapshot_.position) : std::nullopt;
  // Copies: the open closes first, which resets the published title and URL.
  const QString url = *currentURL_, title = title_;
  if (std::shared_ptr<StreamSource> old = activeStreamBridge_) {
    // The old connection goes first (a library keeps one); the new one is made off this thread.
    close();
    openSource(nullptr, std::move(old), title, url, at);
  } else {
    Headers headers = openHeaders_;
    open(url, at, headers, title);
  }
  return true;
}

void PlayerEngine::togglePlay() {
  if (reopenAfterEarlyEnd()) return;
  QPointer<PlayerEngine> self(this);
  onEngine([self, this](TppeEngine &e) {
    e.isPlaying() ? e.pause() : e.play();
    bool playing = e.isPlaying();
    onMain([self, playing] {
      if (!self) return;
      self->showPlaying(playing);
    });
  });
}

void PlayerEngine::seek(double seconds) {
  onEngine([seconds](TppeEngine &e) { e.seek(seconds, true); });
}

PlayerEngine::SeekResult PlayerEngine::seekNow(double seconds, bool accurate) {
  if (!engine_) return {TPPE_E_STATE, 0};
  SeekResult r;
  engineQueue_->sync([&] {
    r.rc = engine_->engine->seek(seconds, accurate);
    r.position = engine_->engine->seconds();
  });
  return r;
}

void PlayerEngine::seekThen(double seconds, bool accurate, std::function<void(SeekResult)> done) {
  if (!engine_) {
    done({TPPE_E_STATE, 0});
    return;
  }
  std::weak_ptr<Medium> wm = engine_;
  engineQueue_->async([wm, seconds, accurate, done = std::move(done)] {
    std::shared_ptr<Medium> m = wm.lock();
    if (!m || !m->engine->handle()) return done({TPPE_E_STATE, 0});
    SeekResult r;
    r.rc = m->engine->seek(seconds, accurate);
    r.position = m->engine->seconds();
    done(r);
  });
}

void PlayerEngine::step(double delta) {
  double target = snapshot_.position + delta;
  if (snapshot_.duration > 0) target = std::min(target, snapshot_.duration - 0.25);
  target = std::max(target, 0.0);
  seek(target);
}

void PlayerEngine::seekAndPlay(double seconds) {
  const double r = rate_;
  QPointer<PlayerEngine> self(this);
  onEngine([seconds, r, self, this](TppeEngine &e) {
    e.seek(seconds, true);
    e.play();
    onMain([self, r] {
      if (self) self->backend_->setPlaybackRate(float(r));
    });
  });
}

void PlayerEngine::setRate(double r) {
  requestedRate_ = r;
  emit controlsChanged();
  QPointer<PlayerEngine> self(this);
  onEngine([r, self, this](TppeEngine &e) {
    int32_t rc = e.setRate(r);
    bool playing = e.isPlaying();
    onMain([self, r, rc, playing] {
      if (!self || rc != 0) return;
      self->rate_ = r;
      if (playing) self->backend_->setPlaybackRate(float(r));
      emit self->controlsChanged();
    });
  });
}

int32_t PlayerEngine::setRateNow(double r) {
  if (!engine_) return TPPE_E_STATE;
  int32_t rc = 0;
  bool playing = false;
  engineQueue_->sync([&] {
    rc = engine_->engine->setRate(r);
    playing = engine_->engine->isPlaying();
  });
  if (rc == 0) {
    requestedRate_ = r;
    rate_ = r;
    if (playing) backend_->setPlaybackRate(float(r));
    emit controlsChanged();
  }
  return rc;
}

size_t PlayerEngine::rateStepIndex(double current) {
  for (size_t i = 0; i < rateSteps.size(); i++)
    if (std::fabs(rateSteps[i] - current) < 0.001) return i;
  size_t best = 0;
  for (size_t i = 1; i < rateSteps.size(); i++)
    if (std::fabs(rateSteps[i] - current) < std::fabs(rateSteps[best] - current)) best = i;
  return best;
}

void PlayerEngine::stepRate(int steps) {
  double current = requestedRate_ ? *requestedRate_ : rate_;
  long k = long(rateStepIndex(current)) + steps;
  k = std::clamp(k, 0L, long(rateSteps.size()) - 1);
  setRate(rateSteps[size_t(k)]);
}

void PlayerEngine::setVolume(float v) {
  if (!(v == v)) v = 0;  // NaN
  if (v >= 1) v = 1;
  if (v < 0) v = 0;
  volume_ = v;
  platform_->setVolume(v);
  if (v > 0 && isMuted_) {
    isMuted_ = false;
    platform_->setMuted(false);
  }
  emit controlsChanged();
}

void PlayerEngine::setMuted(bool muted) {
  isMuted_ = muted;
  platform_->setMuted(muted);
  emit controlsChanged();
}

PlayerEngine::SinkVolume PlayerEngine::sinkVolume() const { return {platform_->volume(), platform_->muted()}; }

void PlayerEngine::setSubtitleDelay(double seconds) {
  QPointer<PlayerEngine> self(this);
  onEngine([seconds, self, this](TppeEngine &e) {
    tppe_set_subtitle_delay(e.handle(), tpbk::secondsToTicks(seconds));
    double applied = tpbk::ticksToSeconds(tppe_subtitle_delay(e.handle()));
    onMain([self, applied] {
      if (!self) return;
      self->subtitleDelay_ = applied;
      emit self->subtitlesChanged();
    });
  });
}

std::optional<double> PlayerEngine::setSubtitleDelayNow(double seconds) {
  if (!engine_) return std::nullopt;
  std::optional<double> applied;
  engineQueue_->sync([&] {
    tppe_ctx *h = engine_->engine->handle();
    if (!h) return;
    tppe_set_subtitle_delay(h, tpbk::secondsToTicks(seconds));
    applied = tpbk::ticksToSeconds(tppe_subtitle_delay(h));
  });
  if (applied) {
    subtitleDelay_ = *applied;
    emit subtitlesChanged();
  }
  return applied;
}

void PlayerEngine::setAudioDelay(double seconds) {
  QPointer<PlayerEngine> self(this);
  onEngine([seconds, self, this](TppeEngine &e) {
    int32_t rc = e.setAudioDelay(seconds);
    onMain([self, rc, seconds] {
      if (!self || rc != 0) return;
      self->audioDelay_ = seconds;
      emit self->controlsChanged();
    });
  });
}

void PlayerEngine::setForceSoftwareDecode(bool on) {
  forceSoftwareDecode_ = on;
  emit controlsChanged();
  if (!currentURL_) return;
  const double p = snapshot_.position;
  // Copies: the open below closes first, which resets the published title and URL.
  const QString url = *currentURL_, title = title_;
  std::optional<double> start;
  if (p > 0.5) start = p;
  if (activeStreamBridge_) {
    // The label is no URL: the same item is read again through a fresh source.
    std::shared_ptr<StreamSource> fresh = activeStreamBridge_->reopen();
    if (!fresh) return;
    open(std::move(fresh), title, url, start);
    return;
  }
  // The headers of the open item go with it again, so a protected item still opens.
  Headers headers = openHeaders_;
  open(url, start, headers);
}

std::string PlayerEngine::infoJSON() {
  if (!engine_) return "{}";
  // The last answer, asked again on the queue for the next call.
  if (!infoRefreshQueued_) {
    infoRefreshQueued_ = true;
    onEngine([self = QPointer<PlayerEngine>(this), gen = generation_](TppeEngine &e) {
      std::string text = textOr(tppe_info_json(e.handle()), "{}");
      onMain([self, gen, text = std::move(text)] {
        if (!self || self->generation_ != gen) return;
        self->infoJSON_ = text;
        self->infoRefreshQueued_ = false;
      });
    });
  }
  return infoJSON_;
}

std::string PlayerEngine::statusJSON() {
  if (!engine_) return "{}";
  std::string out;
  engineQueue_->sync([&] { out = engine_->engine->statusJSON(); });
  return out;
}

std::string PlayerEngine::configJSON() {
  // Set by the open and not changed while the medium is open.
  return engine_ ? configJSON_ : "{}";
}

int32_t PlayerEngine::codecSupport(const std::string &codec) {
  // Reads only the backend table, fixed before the open: safe beside the queue.
  return tppe_codec_supported(engine_ ? engine_->engine->handle() : nullptr, codec.c_str());
}

std::string PlayerEngine::coreVersion() {
  const char *v = tppe_version();
  return v ? v : "";
}

std::shared_ptr<const tpbk::Frame> PlayerEngine::lastPresentedFrame() const { return backend_->lastPresented(); }
