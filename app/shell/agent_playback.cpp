// Playback operations of the agent table: state, open, play and pause, seek, rate,
// volume, tracks and chapters. Arguments are checked on the server's worker thread; all
// player state is read and changed on the GUI thread.
#include <QString>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent_backend.h"
#include "agent_operations.h"
#include "player_texts.h"
#include "recent_items.h"
#include "sections.h"
#include "shell_state.h"

namespace tpshell {

std::string agentTrimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

tpjson::MValue agentStateSnapshot(const PlayerEngine &p) {
  const PlayerSnapshot &s = p.snapshot();
  const PlayerEngine::Selection &sel = p.selection();
  tpjson::MValue o = aj::object();
  o.set("ok", aj::boolean(true));
  o.set("open", aj::boolean(s.isOpen));
  o.set("playing", aj::boolean(s.isPlaying));
  o.set("url", aj::str(p.currentURL() ? p.currentURL()->toStdString() : std::string()));
  o.set("title", aj::str(p.title().toStdString()));
  o.set("position_sec", aj::num(s.position));
  o.set("duration_sec", aj::num(s.duration));
  o.set("eof", aj::boolean(s.eof));
  o.set("rate", aj::num(p.rate()));
  o.set("volume", aj::integer(agentRound(double(p.volume()) * 100.0)));
  o.set("muted", aj::boolean(p.isMuted()));
  o.set("active_video", aj::integer(sel.video));
  o.set("active_audio", aj::integer(sel.audio));
  o.set("active_subtitle", aj::integer(sel.sub));
  o.set("active_subtitle_secondary", aj::integer(sel.sub2));
  o.set("subtitle_delay_ms", aj::integer(agentRound(p.subtitleDelay() * 1000.0)));
  o.set("audio_delay_ms", aj::integer(agentRound(p.audioDelay() * 1000.0)));
  o.set("presented_frames", aj::integer(s.presented));
  o.set("dropped_frames", aj::integer(s.dropped));
  o.set("hw_frames", aj::integer(s.hwFrames));
  o.set("sw_frames", aj::integer(s.swFrames));
  o.set("force_sw", aj::boolean(p.forceSoftwareDecode()));
  o.set("error", aj::str(s.errorText ? s.errorText->toStdString() : std::string()));
  return o;
}

tpjson::MValue agentTrackLists(const PlayerEngine &p) {
  const PlayerEngine::Selection &sel = p.selection();
  auto title = [](const tpbk::TppeStream &st) { return st.title.empty() ? st.label() : st.title; };
  tpjson::MValue video = aj::array(), audio = aj::array(), subs = aj::array();
  for (const tpbk::TppeStream &st : p.videoStreams()) {
    tpjson::MValue o = aj::object();
    o.set("index", aj::integer(st.index));
    o.set("codec", aj::str(st.codec));
    o.set("width", aj::integer(st.width));
    o.set("height", aj::integer(st.height));
    o.set("resolution", aj::str(std::to_string(st.width) + "x" + std::to_string(st.height)));
    o.set("lang", aj::str(st.language));
    o.set("title", aj::str(title(st)));
    o.set("selected", aj::boolean(st.index == sel.video));
    video.push(std::move(o));
  }
  for (const tpbk::TppeStream &st : p.audioStreams()) {
    tpjson::MValue o = aj::object();
    o.set("index", aj::integer(st.index));
    o.set("codec", aj::str(st.codec));
    o.set("channels", aj::integer(st.channels));
    o.set("sample_rate", aj::integer(st.sampleRate));
    o.set("lang", aj::str(st.language));
    o.set("title", aj::str(title(st)));
    o.set("selected", aj::boolean(st.index == sel.audio));
    audio.push(std::move(o));
  }
  for (const tpbk::TppeStream &st : p.subtitleStreams()) {
    tpjson::MValue o = aj::object();
    o.set("index", aj::integer(st.index));
    o.set("codec", aj::str(st.codec));
    o.set("lang", aj::str(st.language));
    o.set("title", aj::str(title(st)));
    o.set("external", aj::boolean(false));
    o.set("selected", aj::boolean(st.index == sel.sub));
    subs.push(std::move(o));
  }
  for (const ::StreamRef &r : p.externalSubtitles()) {
    tpjson::MValue o = aj::object();
    o.set("index", aj::integer(r.index));
    o.set("codec", aj::str("external"));
    o.set("lang", aj::str("ext"));
    o.set("title", aj::str(r.label.toStdString()));
    o.set("external", aj::boolean(true));
    o.set("selected", aj::boolean(r.index == sel.sub));
    subs.push(std::move(o));
  }
  tpjson::MValue o = aj::object();
  o.set("ok", aj::boolean(true));
  o.set("video", std::move(video));
  o.set("audio", std::move(audio));
  o.set("subtitle", std::move(subs));
  return o;
}

namespace {

// The first member of the list present as a number, scaled.
std::optional<double> firstNumber(const tpjson::Value &el, std::initializer_list<std::pair<const char *, double>> keys) {
  for (const auto &[k, scale] : keys) {
    tpjson::Value v = el.get(k);
    if (v.is_num()) return v.get_num() / scale;
  }
  return std::nullopt;
}

}  // namespace

tpjson::MValue agentChapterList(const std::string &infoJSON, double position) {
  tpjson::MValue list = aj::array();
  tpjson::Document doc;
  if (!doc.parse(infoJSON) || !doc.root().is_obj()) return list;
  tpjson::Value chapters = doc.root().get("chapters");
  if (!chapters.is_arr()) return list;
  for (tpjson::Value el : chapters.elements())
    if (!el.is_obj()) return list;
  int64_t index = 0;
  for (tpjson::Value el : chapters.elements()) {
    const double start = firstNumber(el, {{"start", 1}, {"start_ms", 1000}, {"start_ticks", 1e7}}).value_or(0);
    const double end =
        firstNumber(el, {{"end_sec", 1}, {"end", 1}, {"end_ms", 1000}, {"end_ticks", 1e7}}).value_or(start);
    tpjson::Value t = el.get("title");
    tpjson::MValue o = aj::object();
    o.set("index", aj::integer(index));
    o.set("title", aj::str(t.is_str() ? std::string(t.get_str()) : "Chapter " + std::to_string(index + 1)));
    o.set("start_sec", aj::num(start));
    o.set("end_sec", aj::num(end));
    o.set("active", aj::boolean(position >= start && (end <= start || position < end)));
    list.push(std::move(o));
    ++index;
  }
  return list;
}

AgentOpenOptions agentOpenOptions(const char *json) {
  AgentOpenOptions o;
  if (!json) return o;
  tpjson::Document doc;
  if (!doc.parse(json, std::char_traits<char>::length(json)) || !doc.root().is_obj()) return o;
  tpjson::Value r = doc.root();
  if (r.get("start_sec").is_num()) {
    o.start = r.get("start_sec").get_num();
  } else if (r.get("position_sec").is_num()) {
    o.start = r.get("position_sec").get_num();
  }
  if (r.get("autoplay").is_bool()) o.autoplay = r.get("autoplay").get_bool();
  if (r.get("force_sw").is_bool()) o.forceSoftwareDecode = r.get("force_sw").get_bool();
  return o;
}

AgentOpenTarget agentOpenTarget(const std::string &url) {
  if (url.rfind("file://", 0) == 0) {
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (u.isValid() && u.isLocalFile() && (u.host().isEmpty() || u.host() == "localhost") && u.path().startsWith('/'))
      return {true, u.toLocalFile().toStdString(), {}};
    return {false, url, "a file URL names its file from the root: file:///folder/file"};
  }
  if (!url.empty() && url[0] == '/')
    return {true, QUrl::fromLocalFile(QString::fromStdString(url)).toLocalFile().toStdString(), {}};
  const QUrl u(QString::fromStdString(url));
  if (!u.isValid() || u.scheme().size() < 2 || url.find(':') == std::string::npos)
    return {false, url, "a relative path: give an absolute path or a URL"};
  return {false, url, {}};
}

std::optional<PlayerEngine::Kind> agentTrackKind(const std::string &kind) {
  std::string k = kind;
  for (char &c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (k == "video") return PlayerEngine::Kind::video;
  if (k == "audio") return PlayerEngine::Kind::audio;
  if (k == "subtitle" || k == "sub") return PlayerEngine::Kind::subtitle;
  return std::nullopt;
}

namespace {

using Coded = std::pair<int, tpjson::MValue>;

// The open medium's information text, read from the player queue once per medium: its
// chapters do not change while it is open, and the queue is busy decoding, so reading it
// on every request would hold the GUI thread behind each decode step. GUI thread only.
std::string mediaInfo(PlayerEngine &p) {
  static std::weak_ptr<tpbk::Backend> backend;
  static std::string url, info;
  if (!p.snapshot().isOpen) return "{}";
  std::shared_ptr<tpbk::Backend> current = p.backend();
  const std::string currentURL = p.currentURL() ? p.currentURL()->toStdString() : std::string();
  if (info.empty() || backend.lock() != current || url != currentURL) {
    std::string text = p.infoJSON();
    info = text == "{}" ? std::string() : text;  // not ready yet: ask again next time
    backend = current;
    url = currentURL;
    return text;
  }
  return info;
}

// A hop whose body answers a code and an object: no answer -4, a code is passed on.
int codedReply(const std::shared_ptr<AgentControlBridge> &b, const std::function<Coded(ShellState &)> &body,
               char **reply, size_t *len, double seconds = AgentControlBridge::deadlineSeconds) {
  std::optional<Coded> r = b->onMain([body](ShellState &s) { return body(s); }, seconds);
  if (!r) return agentNoAnswer;
  if (r->first != agentOK) {
    // A refusal's reason goes with it.
    if (r->second.type == tpjson::Type::String && agentWriteReplyBytes(r->second.s, reply, len) != agentOK)
      return agentNoMemory;
    return r->first;
  }
  return agentWriteReplyJSON(r->second, reply, len);
}

Coded failed(int code) {
  if (code == agentNotOpen) return {code, aj::str("nothing is open")};
  return {code, tpjson::MValue()};
}
Coded failed(int code, const std::string &why) { return {code, aj::str(why)}; }

// Agent seeks take turns, so a burst of them reaches the engine one at a time instead of
// filling its queue. The turn is waited for within the operation's deadline and given up
// when the server stops.
std::timed_mutex seekTurn;

struct Turn {
  std::unique_lock<std::timed_mutex> lock{seekTurn, std::defer_lock};
  double secondsLeft = 0;
};

std::optional<Turn> takeSeekTurn(const AgentControlBridge &b) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(AgentControlBridge::deadlineSeconds);
  Turn t;
  while (!t.lock.try_lock_for(AgentControlBridge::waitSlice)) {
    if (b.stopping() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  t.secondsLeft = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  return t;
}

int getState(void *ud, char **reply, size_t *len) {
  return AgentControlBridge::replyOnMain(ud, [](ShellState &s) { return agentStateSnapshot(s.player()); }, reply, len);
}

// A refusal with its reason as the reply text.
int refuse(int code, const std::string &why, char **reply, size_t *len) {
  if (agentWriteReplyBytes(why, reply, len) != agentOK) return agentNoMemory;
  return code;
}

// What a local file is, before the player is asked: a missing, empty or folder path is
// refused with its reason. Other files go to the player, which refuses what it cannot read.
std::optional<std::pair<int, std::string>> localRefusal(const std::string &path) {
  struct stat st {};
  const std::string shown = agentEcho(path);
  if (::stat(path.c_str(), &st) != 0)
    return std::pair<int, std::string>{errno == ENOENT || errno == ENOTDIR ? agentNothing : agentUnplayable,
                                       "Cannot open " + shown + ": " + std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return std::pair<int, std::string>{agentBadArguments, "Cannot open " + shown + ": it is a folder"};
  if (S_ISREG(st.st_mode) && st.st_size == 0)
    return std::pair<int, std::string>{agentUnplayable, "Cannot open " + shown + ": the file is empty"};
  return std::nullopt;
}

// The result of one open, as the player reports it: set on the GUI thread, where ok and
// why are read too; done is waited for from the agent's thread.
struct OpenWatch {
  QString url;
  bool ok = false;
  std::string why;
  QMetaObject::Connection opened, failed;
  std::mutex lock;
  std::condition_variable settled;
  bool done = false;

  bool isDone() {
    std::lock_guard<std::mutex> g(lock);
    return done;
  }
  void settle(bool success, std::string reason) {
    std::lock_guard<std::mutex> g(lock);
    if (done) return;
    ok = success;
    why = std::move(reason);
    done = true;
    settled.notify_all();
  }
  void stop() {
    QObject::disconnect(opened);
    QObject::disconnect(failed);
  }
};

int openMedia(void *ud, const char *url, const char *options, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b || !url) return agentBadArguments;
  const std::string text = agentTrimmed(QString::fromUtf8(url).toStdString());
  if (text.empty()) return agentBadArguments;
  const AgentOpenOptions opts = agentOpenOptions(options);
  b->info("open_media " + text);
  const AgentOpenTarget target = agentOpenTarget(text);
  if (!target.refused.empty())
    return refuse(agentBadArguments, "Cannot open " + agentEcho(text) + ": " + target.refused, reply, len);
  if (target.local)
    if (auto r = localRefusal(target.text)) return refuse(r->first, r->second, reply, len);

  auto watch = std::make_shared<OpenWatch>();
  watch->url = QString::fromStdString(target.text);
  std::optional<bool> started = b->onMain([target, opts, watch](ShellState &s) {
    PlayerEngine &p = s.player();
    if (opts.forceSoftwareDecode && *opts.forceSoftwareDecode != p.forceSoftwareDecode())
      p.setForceSoftwareDecode(*opts.forceSoftwareDecode);
    watch->opened = QObject::connect(&p, &PlayerEngine::opened, &p, [watch](const QString &u) {
      if (u == watch->url) watch->settle(true, {});
    });
    watch->failed = QObject::connect(&p, &PlayerEngine::openFailed, &p, [watch](const PlayerEngine::OpenFailure &f) {
      if (f.url != watch->url || watch->isDone()) return;
      watch->settle(false, openFailureText(agentEcho(f.url.toStdString()), f.reason.toStdString()) + " (" +
                               agentEcho(f.reason.toStdString()) + ")");
    });
    // A local file joins the recent files once it has opened.
    if (target.local) {
      s.playLocalFile(target.text, opts.start);
    } else {
      p.open(watch->url, opts.start);
      s.requestSection(Section::player);
    }
    return true;
  });
  if (!started) {
    b->runOnMain([watch] { watch->stop(); });
    return agentNoAnswer;
  }

  // A local file has its answer now; a network open within the open's first seconds.
  // Woken by the player's report; the short slices only notice a server that stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  {
    std::unique_lock<std::mutex> g(watch->lock);
    while (!watch->done && !b->stopping()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      watch->settled.wait_until(g, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  }
  std::optional<std::pair<int, tpjson::MValue>> state = b->onMain([autoplay = opts.autoplay, watch](ShellState &s) {
    watch->stop();
    const bool done = watch->isDone();
    if (done && !watch->ok) return std::pair<int, tpjson::MValue>{agentUnplayable, aj::str(watch->why)};
    std::optional<bool> playing;
    if (watch->ok && !autoplay) playing = s.player().setPlaying(false);
    tpjson::MValue st = agentStateSnapshot(s.player());
    // The pump's published state may lag behind the pause; the engine's answer does not.
    if (playing) st.set("playing", aj::boolean(*playing));
    if (!done) st.set("opening", aj::boolean(true));
    return std::pair<int, tpjson::MValue>{agentOK, std::move(st)};
  });
  if (!state) return agentNoAnswer;
  if (state->first != agentOK) return refuse(state->first, state->second.s, reply, len);
  return agentWriteReplyJSON(state->second, reply, len);
}

int setPlaying(void *ud, int mode, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b) return agentNoAnswer;
  b->info("set_playing mode=" + std::to_string(mode));
  return codedReply(
      b,
      [mode](ShellState &s) {
        PlayerEngine &p = s.player();
        if (!p.snapshot().isOpen) return failed(agentNotOpen);
        if (mode < 0 || mode > 2) return failed(agentBadArguments);
        p.setPlaying(mode == 2 ? !p.snapshot().isPlaying : mode == 1);
        return Coded{agentOK, agentStateSnapshot(p)};
      },
      reply, len);
}

// Starts the engine's seek on the GUI thread and waits for it here, so the window keeps
// drawing while the engine seeks. target answers the time to seek to, or a failure code.
int seekOffMain(const std::shared_ptr<AgentControlBridge> &b, Turn &turn, bool accurate,
                std::function<std::pair<int, double>(ShellState &)> target,
                std::function<void(tpjson::MValue &)> decorate, char **reply, size_t *len) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(turn.secondsLeft);
  auto done = std::make_shared<std::promise<PlayerEngine::SeekResult>>();
  std::future<PlayerEngine::SeekResult> result = done->get_future();
  std::optional<int> started = b->onMain(
      [target = std::move(target), accurate, done](ShellState &s) -> int {
        auto [code, at] = target(s);
        if (code != agentOK) return code;
        s.player().seekThen(at, accurate, [done](PlayerEngine::SeekResult r) { done->set_value(r); });
        return agentOK;
      },
      turn.secondsLeft);
  if (!started) return agentNoAnswer;
  if (*started == agentNotOpen) return refuse(agentNotOpen, "nothing is open", reply, len);
  if (*started != agentOK) return *started;
  PlayerEngine::SeekResult r;
  for (;;) {
    if (result.wait_for(AgentControlBridge::waitSlice) == std::future_status::ready) break;
    if (b->stopping() || std::chrono::steady_clock::now() >= deadline) return agentNoAnswer;
  }
  try {
    r = result.get();
  } catch (const std::future_error &) {  // the player dropped the seek with its medium
    return agentNoAnswer;
  }
  if (r.rc == TPPE_E_STATE) return refuse(agentNotOpen, "nothing is open", reply, len);
  if (r.rc != 0) return agentBadReply;
  const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  return codedReply(
      b,
      [r, decorate = std::move(decorate)](ShellState &s) {
        tpjson::MValue st = agentStateSnapshot(s.player());
        st.set("position_sec", aj::num(r.position));
        if (decorate) decorate(st);
        return Coded{agentOK, std::move(st)};
      },
      reply, len, std::max(left, 0.0));
}

int seek(void *ud, double seconds, int accurate, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b) return agentNoAnswer;
  if (!std::isfinite(seconds) || seconds < 0) return agentBadArguments;
  b->info("seek " + agentFixed(seconds, 3) + "s accurate=" + std::to_string(accurate));
  std::optional<Turn> turn = takeSeekTurn(*b);
  if (!turn) return agentNoAnswer;
  return seekOffMain(
      b, *turn, accurate != 0,
      [seconds](ShellState &s) {
        return std::pair<int, double>{s.player().snapshot().isOpen ? agentOK : agentNotOpen, seconds};
      },
      {}, reply, len);
}

int setRate(void *ud, double rate, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b) return agentNoAnswer;
  if (!std::isfinite(rate) || rate <= 0 || rate > 16) return agentBadArguments;
  b->info("set_rate " + agentFixed(rate, 2));
  return codedReply(
      b,
      [rate](ShellState &s) {
        PlayerEngine &p = s.player();
        if (!p.snapshot().isOpen) return failed(agentNotOpen);
        if (p.setRateNow(rate) != 0) return failed(agentBadArguments);
        return Coded{agentOK, agentStateSnapshot(p)};
      },
      reply, len);
}

int setVolume(void *ud, int volume, int muted, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b) return agentNoAnswer;
  if (volume > 100) return agentBadArguments;
  b->info("set_volume vol=" + std::to_string(volume) + " muted=" + std::to_string(muted));
  std::optional<tpjson::MValue> st = b->onMain([volume, muted](ShellState &s) {
    PlayerEngine &p = s.player();
    if (volume >= 0) p.setVolume(float(volume) / 100.0f);
    if (muted >= 0) p.setMuted(muted != 0);
    return agentStateSnapshot(p);
  });
  if (!st) return agentNoAnswer;
  return agentWriteReplyJSON(*st, reply, len);
}

int getTracks(void *ud, char **reply, size_t *len) {
  return AgentControlBridge::replyOnMain(ud, [](ShellState &s) { return agentTrackLists(s.player()); }, reply, len);
}

int selectTrack(void *ud, const char *kind, int index, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b || !kind) return agentBadArguments;
  const std::string word = QString::fromUtf8(kind).toStdString();
  std::optional<PlayerEngine::Kind> k = agentTrackKind(word);
  if (!k) return agentBadArguments;
  b->info("select_track " + QString::fromStdString(word).toLower().toStdString() + "=" + std::to_string(index));
  return codedReply(
      b,
      [k, index](ShellState &s) {
        PlayerEngine &p = s.player();
        if (!p.snapshot().isOpen) return failed(agentNotOpen);
        // Only a listed track, or -1 for no subtitles: other values would turn a track
        // off or do nothing.
        if (index == -1 && *k != PlayerEngine::Kind::subtitle)
          return failed(agentBadArguments, "'index' -1 turns subtitles off only; give a listed track's index");
        if (index != -1) {
          std::vector<int64_t> listed;
          if (*k == PlayerEngine::Kind::video)
            for (const auto &st : p.videoStreams()) listed.push_back(st.index);
          if (*k == PlayerEngine::Kind::audio)
            for (const auto &st : p.audioStreams()) listed.push_back(st.index);
          if (*k == PlayerEngine::Kind::subtitle) {
            for (const auto &st : p.subtitleStreams()) listed.push_back(st.index);
            for (const ::StreamRef &r : p.externalSubtitles()) listed.push_back(r.index);
          }
          if (std::find(listed.begin(), listed.end(), int64_t(index)) == listed.end())
            return failed(agentBadArguments, "'index' " + std::to_string(index) + " is not a listed track (see /api/v1/tracks)");
        }
        if (p.selectNow(*k, index) != 0) return failed(agentBadArguments);
        return Coded{agentOK, agentStateSnapshot(p)};
      },
      reply, len);
}

int getChapters(void *ud, char **reply, size_t *len) {
  return AgentControlBridge::replyOnMain(
      ud,
      [](ShellState &s) {
        tpjson::MValue o = aj::object();
        o.set("ok", aj::boolean(true));
        o.set("chapters", agentChapterList(mediaInfo(s.player()), s.player().snapshot().position));
        return o;
      },
      reply, len);
}

int jumpChapter(void *ud, int index, char **reply, size_t *len) {
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b) return agentNoAnswer;
  b->info("jump_chapter " + std::to_string(index));
  std::optional<Turn> turn = takeSeekTurn(*b);
  if (!turn) return agentNoAnswer;
  return seekOffMain(
      b, *turn, true,
      [index](ShellState &s) {
        PlayerEngine &p = s.player();
        if (!p.snapshot().isOpen) return std::pair<int, double>{agentNotOpen, 0};
        tpjson::MValue list = agentChapterList(mediaInfo(p), p.snapshot().position);
        if (index < 0 || size_t(index) >= list.arr.size()) return std::pair<int, double>{agentBadArguments, 0};
        const tpjson::MValue *start = list.arr[size_t(index)].find("start_sec");
        return std::pair<int, double>{agentOK, start ? start->d : 0};
      },
      [index](tpjson::MValue &st) { st.set("current_chapter", aj::integer(index)); }, reply, len);
}

}  // namespace

void agentFillPlaybackSlots(tpctl_backend &t) {
  t.get_state = getState;
  t.open_media = openMedia;
  t.set_playing = setPlaying;
  t.seek = seek;
  t.set_rate = setRate;
  t.set_volume = setVolume;
  t.get_tracks = getTracks;
  t.select_track = selectTrack;
  t.get_chapters = getChapters;
  t.jump_chapter = jumpChapter;
}

}  // namespace tpshell
