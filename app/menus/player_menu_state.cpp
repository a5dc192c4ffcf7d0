/*
 * Holds the state behind the player menu and acts on it while media plays. Through a MenuHost it
 * loads the stored toggles, reads tracks and positions, and seeks or starts the next item; the
 * host's hooks bring snapshots and open events back in. Each snapshot refreshes the info overlay
 * if enabled, then drives the A-B repeat and the end-of-file handling. Separately, rebuildTree
 * renders the registered template level by level into sections, with buildLevel and buildItems
 * calling each other for nested pages. Changes are announced through publish, and the host must be
 * attached before the toggles or playback actions have an effect.
 */
#include "player_menu_state.h"

#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "template_engine.h"

namespace tpmenus {
namespace {

using tpshell::TemplateNode;

// One-shot timers built on QTimer, keyed by the id handed to the caller. The map owns the timers
// still pending; a timer leaves it when it fires or is cancelled. Callbacks run from the event
// loop of the thread that called after.
class SystemClock : public MenuClock {
 public:
  // Deleting the pending timers also drops their callbacks, which capture this clock and must not
  // run once it is gone.
  ~SystemClock() override {
    for (auto &[id, t] : timers_) delete t;
  }
  double now() override {
    using namespace std::chrono;
    // A steady clock does not jump when the system time is changed, so differences between two
    // readings are reliable. The value itself is not a time of day.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  uint64_t after(double seconds, std::function<void()> fn) override {
    // Ids start at 1 and grow with each timer, so an old id does not come to refer to a newer
    // timer.
    uint64_t id = ++next_;
    auto *t = new QTimer();
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, [this, id, fn = std::move(fn)] {
      auto it = timers_.find(id);
      if (it != timers_.end()) {
        // The timer is still emitting its own signal here, so deleteLater must release it; a plain
        // delete would destroy the running closure as well. The entry goes before fn runs, so fn
        // can start or cancel timers without meeting the spent id.
        it->second->deleteLater();
        timers_.erase(it);
      }
      fn();
    });
    timers_[id] = t;
    t->start(int(std::lround(seconds * 1000)));
    return id;
  }
  void cancel(uint64_t id) override {
    auto it = timers_.find(id);
    // Cancelling an id that has already fired or been cancelled does nothing.
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  uint64_t next_ = 0;
  std::map<uint64_t, QTimer *> timers_;
};

// Output longer than 255 characters is cut to fit the buffer. The arguments go straight to
// snprintf, so they must match the format exactly, and strings have to be passed as C strings.
std::string format(const char *fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Spaces and tabs only; line breaks stay.
std::string trimBlanks(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  // Text made only of blanks becomes empty; without this return, substr would throw on the npos
  // start.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Titles for page groups that have no text of their own, looked up by node key. The values go
// through the template translation, whether they are resource keys or plain English.
const std::map<std::string, std::string> &pageGroupTitles() {
  static const std::map<std::string, std::string> t = {
      {"externalAudio", "CM_ExternalAudio"},
      {"liveTranscript", "CM_LiveTranscriptSubtitle"},
      {"CM_DeleteSubtitle", "Delete Subtitle"},
      {"CM_ExternalSubtitle", "External Subtitles"},
      {"transcriptFroms", "Transcript Server"},
  };
  return t;
}

// Titles for leaves, keyed as command, a bar, then parameter. The parameter must match the node's
// character for character, including a leading parenthesis. An entry such as "subItem|" matches
// only an empty parameter.
const std::map<std::string, std::string> &fallbackTitles() {
  static const std::map<std::string, std::string> t = {
      {"LoopCommand|Loop.Current", "CM_Playback_Loop_Video"},
      {"LoopCommand|Loop.Playlist", "CM_Playback_Loop_CurrentList"},
      {"LoopCommand|Loop.SetA", "CM_Playback_Loop_SetAPoint"},
      {"LoopCommand|Loop.SetB", "CM_Playback_Loop_SetBPoint"},
      {"LoopCommand|Loop.ToggleAB", "CM_Playback_StartABLoop"},
      {"CastCommand|Cast.Start", "CM_Playback_Casting_Start"},
      {"CastCommand|Cast.Stop", "CM_Playback_Casting_Stop"},
      {"Toggle2Command|Toggle2.PlaybackInfomationsJSON", "PlaybackInfomationsJSON"},
      {"MiscCommand|(Misc.TryEnterMixedReality", "CM_Playback_MixedReality"},
      {"MiscCommand|(Misc.SearchIMDbId", "SearchIMDbId"},
      {"MiscCommand|(Misc.DetectBlurayFolder", "CM_Open_Bluray_Folder"},
      {"MiscCommand|(Misc.ClearLocalSettings", "Clear Local Settings"},
      {"MiscCommand|(Misc.ClearRoamingSettings", "Clear Roaming Settings"},
      {"MiscCommand|(Misc.Transcode", "Transcode This Video"},
      {"MiscCommand|(Misc.TranscodeList", "Transcode This Playlist"},
      {"Misc2Command|(Misc2.OpenTTS", "Text to Speech (TTS)"},
      {"ToggleCommand|Toggle.PreferEncodingForSubtitleSave", "Prefer Encoding for Subtitle Save"},
      {"EncodingSubtitleCommand|(this.CurrentSubtitle", "CM_EncodingSubtitle"},
      {"InteractiveCommand|(Interactive.Load", "CM_InteractiveMovieLoad"},
      {"InteractiveCommand|(Interactive.SelectSegment", "Select Segment"},
      {"LiveTranslateCommand|(LiveTranslate.Toggle", "CM_LiveTranslateSubtitle"},
      {"LiveTranslateCommand|(LiveTranslate.To", "CM_LiveTranslateSubtitleTo"},
      {"LiveTranscriptCommand|(LiveTranscript.Toggle", "CM_LiveTranscriptSubtitle"},
      {"LiveTranscriptCommand|(LiveTranscript.From", "Source Language"},
      {"LiveTranscriptCommand|(LiveTranscript.Initialization", "CM_LiveTransriptSubtitleInit"},
      {"LiveTranscriptCommand|(LiveTranscript.AudioEncoder", "CM_LiveTranscriptAudioEncoder"},
      {"OpenCCCommand|(OpenCC.Toggle", "Enable OpenCC"},
      {"OpenCCCommand|(OpenCC.Method", "Conversion Method"},
      {"SelectSoundTrackCommand|track.Id", "TrackSelectPage_Audio.Text"},
      {"SelectSubtitleCommand|(item", "CM_Subtitle_Item"},
      {"SelectVLCSubtitleCommand|(item", "VLC Subtitle Track"},
      {"subItem|", "Subtitle Tracks"},
  };
  return t;
}

}  // namespace

std::unique_ptr<MenuClock> systemMenuClock() { return std::make_unique<SystemClock>(); }

const std::vector<PlayerLoopMode> &allLoopModes() {
  static const std::vector<PlayerLoopMode> all = {PlayerLoopMode::off, PlayerLoopMode::current,
                                                   PlayerLoopMode::playlist, PlayerLoopMode::shuffling};
  return all;
}
const char *rawValue(PlayerLoopMode m) {
  // Indexed by the enum's integer value, so the order here and in label must follow the enum
  // declaration. loopModeFromRaw compares against these exact strings, case included.
  static const char *raw[] = {"off", "Current", "Playlist", "Shuffling"};
  return raw[int(m)];
}
const char *label(PlayerLoopMode m) {
  static const char *labels[] = {"Off", "Loop Current", "Loop Playlist", "Shuffle"};
  return labels[int(m)];
}
std::optional<PlayerLoopMode> loopModeFromRaw(const std::string &raw) {
  for (PlayerLoopMode m : allLoopModes())
    if (raw == rawValue(m)) return m;
  return std::nullopt;
}

const char *rawValue(PlayerSheet s) {
  static const char *raw[] = {"mediaInfo", "hardwareInfo", "subtitleDelay", "subtitleTracks", "subtitleDownload"};
  return raw[int(s)];
}
std::optional<PlayerSheet> sheetFromRaw(const std::string &raw) {
  // The loop takes subtitleDownload as the last sheet. A sheet added after it needs a new bound
  // here and a new string in rawValue.
  for (int i = 0; i <= int(PlayerSheet::subtitleDownload); ++i)
    if (raw == rawValue(PlayerSheet(i))) return PlayerSheet(i);
  return std::nullopt;
}

// A null clock selects the system one. Starting the last seek at minus infinity lets the first A-B
// repeat pass the debounce whatever the clock reads.
PlayerMenuState::PlayerMenuState(std::unique_ptr<MenuClock> clock, QObject *parent)
    : QObject(parent),
      clock_(clock ? std::move(clock) : systemMenuClock()),
      lastABSeek_(-std::numeric_limits<double>::infinity()) {}

PlayerMenuState::~PlayerMenuState() {
  // Drops the pending notice timer along with the state.
  if (noticeWork_) clock_->cancel(*noticeWork_);
}

void PlayerMenuState::attach(MenuHost *host) {
  host_ = host;
  loadPersistedToggles();
  if (!host_) return;
  // The host may keep the hooks longer than this object lives, so they hold a guarded pointer and
  // turn into no-ops once it is destroyed.
  QPointer<PlayerMenuState> self(this);
  host_->installHooks(
      [self](const PlayerSnapshot &s) {
        if (self) self->onSnapshot(s);
      },
      [self] {
        if (self) self->onOpen();
      });
}

// The installed hooks stay in place. Snapshots may still arrive afterwards, which is why the
// methods they reach check host_ before using it.
void PlayerMenuState::detach() { host_ = nullptr; }

void PlayerMenuState::loadPersistedToggles() {
  if (!host_) return;
  rememberAudioTrack = host_->storeBool(storeContainer, "RememberLastPlaybackAudioTrack");
  disableSubtitleAutoSelect = host_->storeBool(storeContainer, "DisableSubtitleAutoSelectFeature");
  playbackInfoOverlayEnabled = host_->storeBool(storeContainer, "PlaybackInfomationsJSON");
  // Runs after the three fields are read, because the policy is derived from two of them.
  applyOpenPolicy();
  publish();
}

// Tells the host how to choose tracks when opening media. The stored language is passed on only
// while remembering is enabled; otherwise none is given, though the stored value is kept.
void PlayerMenuState::applyOpenPolicy() {
  if (!host_) return;
  std::optional<std::string> lang;
  if (rememberAudioTrack) lang = host_->storeString(storeContainer, "LastAudioLanguage");
  host_->setOpenPolicy(!disableSubtitleAutoSelect, lang);
}

// Shows a notice for noticeSeconds and also flashes it through the host. Empty text is ignored and
// leaves a current notice standing.
void PlayerMenuState::showNotice(const std::string &text) {
  if (text.empty()) return;
  notice = text;
  // Without this cancel, the timer of the previous notice would clear the new one too early.
  if (noticeWork_) clock_->cancel(*noticeWork_);
  QPointer<PlayerMenuState> self(this);
  noticeWork_ = clock_->after(noticeSeconds, [self] {
    if (!self) return;
    self->noticeWork_.reset();
    self->notice.reset();
    self->publish();
  });
  if (host_) host_->flash(text);
  publish();
}

// Remembers the language of the chosen track, not its index, since indexes differ between media. A
// track without a language leaves the stored one untouched.
void PlayerMenuState::noteSelectedAudioTrack(int64_t index) {
  if (!rememberAudioTrack || !host_) return;
  for (const auto &s : host_->audioStreams()) {
    if (s.index != index) continue;
    if (s.language.empty()) return;
    host_->setStoreString(storeContainer, "LastAudioLanguage", s.language);
    applyOpenPolicy();
    return;
  }
}

// Flips a stored flag and returns its new value; without a host it returns false and changes
// nothing. The old value is read from the store rather than from the fields here, so keys with no
// field of their own work too.
bool PlayerMenuState::togglePersisted(const std::string &key) {
  if (!host_) return false;
  bool value = !host_->storeBool(storeContainer, key);
  host_->setStoreBool(storeContainer, key, value);
  if (key == "RememberLastPlaybackAudioTrack") {
    rememberAudioTrack = value;
    // Switching this on stores the language of the track already playing, so the preference does
    // not have to wait for the next track change.
    if (value) {
      int64_t sel = host_->selectedAudio();
      for (const auto &s : host_->audioStreams()) {
        if (s.index != sel) continue;
        if (!s.language.empty()) host_->setStoreString(storeContainer, "LastAudioLanguage", s.language);
        break;
      }
    }
  } else if (key == "DisableSubtitleAutoSelectFeature") {
    disableSubtitleAutoSelect = value;
  } else if (key == "PlaybackInfomationsJSON") {
    playbackInfoOverlayEnabled = value;
    if (value)
      refreshPlaybackInfo(std::nullopt);
    else
      playbackInfoText.clear();
  }
  // Must follow the store writes above, because it reads LastAudioLanguage back from the store.
  applyOpenPolicy();
  publish();
  return value;
}

// Builds the overlay text line by line and publishes it. Periodic calls pass the snapshot they
// already hold; without one, a fresh snapshot is taken from the host.
void PlayerMenuState::refreshPlaybackInfo(const std::optional<PlayerSnapshot> &given) {
  if (!host_) return;
  PlayerSnapshot s = given ? *given : host_->snapshot();
  std::vector<std::string> lines;
  std::string title = host_->title();
  lines.push_back(title.empty() ? "No media open" : title);
  auto video = host_->videoStreams();
  if (!video.empty()) {
    const auto &v = video.front();
    lines.push_back("Video: " + v.codec + " " + std::to_string(v.width) + "\u00D7" + std::to_string(v.height) +
                    " \u00B7 " + (s.hwFrames > 0 ? "VideoToolbox HW" : "FFmpeg SW"));
  }
  auto audio = host_->audioStreams();
  if (!audio.empty()) {
    // The first audio stream stands in when no stream matches the selected index.
    const tpbk::TppeStream *a = &audio.front();
    int64_t sel = host_->selectedAudio();
    for (const auto &st : audio)
      if (st.index == sel) {
        a = &st;
        break;
      }
    lines.push_back("Audio: " + a->codec + " " + std::to_string(a->channels) + "ch " + std::to_string(a->sampleRate) +
                    " Hz");
  }
  // The counters are cast to long long to match %lld. The rate is printed with two significant
  // digits, so 1 shows as 1 and 1.5 as 1.5.
  lines.push_back(format("Pos %.2f / %.2f s \u00B7 %.2g\u00D7 \u00B7 %lldf / %lldd", s.position, s.duration,
                         host_->rate(), (long long)s.presented, (long long)s.dropped));
  double delay = host_->subtitleDelay();
  // A delay within a millisecond of zero counts as none. The format prints the sign, so half a
  // second reads "+0.50 s".
  if (std::fabs(delay) > 0.001) lines.push_back(format("Sub delay: %+.2f s", delay));
  std::string transform = presentation.transformLabel();
  if (presentation.stretch != tpshell::VideoPresentation::Stretch::uniform || transform != "none")
    lines.push_back(std::string("Display: ") + tpshell::VideoPresentation::rawValue(presentation.stretch) +
                    " \u00B7 " + transform);
  if (loopMode != PlayerLoopMode::off || loopABEnabled) {
    std::string line = std::string("Loop: ") + label(loopMode);
    if (loopABEnabled && loopA && loopB) line += format(" A-B %.1f-%.1fs", *loopA, *loopB);
    lines.push_back(line);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  playbackInfoText = text;
  publish();
}

void PlayerMenuState::onSnapshot(const PlayerSnapshot &s) {
  // The text is rebuilt from snapshots only while the overlay is on, which avoids asking the host
  // for streams at every tick otherwise.
  if (playbackInfoOverlayEnabled) refreshPlaybackInfo(s);
  checkABRepeat(s);
  checkEndOfFile(s);
}

void PlayerMenuState::onOpen() {
  // New media must be able to trigger the end-of-file action even if no snapshot without eof came
  // in between.
  wasEOF_ = false;
  refreshPlaybackInfo(std::nullopt);
}

void PlayerMenuState::setLoopMode(PlayerLoopMode mode) {
  loopMode = mode;
  publish();
}

// Sets A, or B for any other name. Without a delta the point takes the current position; with one
// it moves from its old value, or from the position if unset. At position 12 with no point, a
// delta of -0.5 gives 11.5, and a second call gives 11.
void PlayerMenuState::setLoopPoint(const std::string &which, std::optional<double> delta) {
  double p = host_ ? host_->snapshot().position : 0;
  std::optional<double> &point = which == "A" ? loopA : loopB;
  double v = !delta ? p : (point ? *point + *delta : p + *delta);
  if (v < 0) v = 0;
  point = v;
  // Setting the second point starts the loop by itself once B lies after A. Equal points do not
  // start it.
  if (loopA && loopB && *loopB > *loopA) loopABEnabled = true;
  publish();
}

void PlayerMenuState::resetLoopPoints() {
  loopA.reset();
  loopB.reset();
  loopABEnabled = false;
  publish();
}

bool PlayerMenuState::toggleABLoop() {
  // The loop can only be switched when both points exist and A lies strictly before B; otherwise
  // it is forced off and the result is false.
  if (!loopA || !loopB || !(*loopA < *loopB)) {
    loopABEnabled = false;
    publish();
    return false;
  }
  loopABEnabled = !loopABEnabled;
  if (loopABEnabled && host_) {
    double pos = host_->snapshot().position;
    // B itself counts as outside. With A at 10 and B at 20, position 15 plays on, while 5 or 20
    // jumps to 10.
    if (pos < *loopA || pos >= *loopB) {
      host_->seek(*loopA);
      // Recording this seek keeps checkABRepeat from seeking again on a snapshot that still
      // reports the old position.
      lastABSeek_ = clock_->now();
    }
  }
  publish();
  return loopABEnabled;
}

void PlayerMenuState::checkABRepeat(const PlayerSnapshot &s) {
  if (!loopABEnabled || !loopA || !loopB || !(*loopB > *loopA)) return;
  // A paused player is left alone, so one can step past B without being pulled back.
  if (!s.isPlaying || s.position < *loopB) return;
  double now = clock_->now();
  // Snapshots may still show a position beyond B just after the seek. Ignoring them for
  // abDebounceSeconds prevents a burst of repeated seeks.
  if (now - lastABSeek_ < abDebounceSeconds) return;
  lastABSeek_ = now;
  if (host_) host_->seek(*loopA);
}

// Acts on the change to eof only. Snapshots can repeat the flag while the player rests at the end,
// and without wasEOF_ each would start the next item again.
void PlayerMenuState::checkEndOfFile(const PlayerSnapshot &s) {
  if (!s.eof) {
    wasEOF_ = false;
    return;
  }
  if (wasEOF_) return;
  wasEOF_ = true;
  handleEndOfFile();
}

// Decides what plays next. Off does nothing and current restarts the same media; playlist and
// shuffling pick from the local files if the host has such a list, else from the network listing.
void PlayerMenuState::handleEndOfFile() {
  if (!host_) return;
  switch (loopMode) {
    case PlayerLoopMode::off:
      return;
    case PlayerLoopMode::current:
      host_->seekAndPlay(0);
      return;
    case PlayerLoopMode::playlist:
    case PlayerLoopMode::shuffling:
      break;
  }
  auto local = host_->localFiles();
  std::vector<tpshell::BrowseItem> list;
  if (local) {
    list = *local;
  } else {
    // Folders cannot be played, so they are dropped before the entries are counted and indexed.
    for (auto &item : host_->networkListing())
      if (!item.isFolder) list.push_back(std::move(item));
  }
  if (list.empty()) return;
  // With a single entry the media is rewound instead of being opened again.
  if (list.size() == 1) {
    host_->seekAndPlay(0);
    return;
  }
  std::string current = host_->currentURL().value_or("");
  std::optional<size_t> at;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].path == current || (list[i].url && *list[i].url == current)) {
      at = i;
      break;
    }
  size_t next;
  if (loopMode == PlayerLoopMode::playlist) {
    // Wraps around at the end: with three entries, index 2 is followed by 0. Media not found in
    // the list leads to the first entry.
    next = at ? (*at + 1) % list.size() : 0;
  } else {
    // A linear congruential step that wraps modulo 2^64. The choice uses the upper bits because
    // the low bits of such a generator repeat in short cycles. The current entry is not excluded,
    // so it can be drawn again.
    shuffleState_ = shuffleState_ * 6364136223846793005ull + 1ull;
    next = size_t((shuffleState_ >> 33) % uint64_t(list.size()));
  }
  if (local)
    host_->playLocalFile(list[next].path);
  else
    host_->play(list[next]);
}

// ---- the menu tree ----

bool PlayerMenuState::registerAndBuild(const std::string &json, tpshell::TemplateEngine &templates) {
  loaded = templates.addTemplate(templateName, json);
  if (!loaded) {
    sections.clear();
    totalRenderedRows = 0;
    publish();
    return false;
  }
  rebuildTree(templates);
  return !sections.empty();
}

void PlayerMenuState::rebuildTree(tpshell::TemplateEngine &templates) {
  if (!templates.hasTemplate(templateName)) {
    loaded = false;
    sections.clear();
    totalRenderedRows = 0;
    publish();
    return;
  }
  // This separate render serves only the row count. It counts nodes that are not sections, so it
  // can include page groups that the tree later drops for being empty.
  auto all = templates.renderPage(templateName, std::nullopt, -1);
  totalRenderedRows = 0;
  for (const auto &n : all)
    if (!n.isSection) ++totalRenderedRows;
  sections = buildLevel(templates, std::nullopt, 0, "m");
  // A template that was accepted but yields no sections counts as not loaded.
  loaded = !sections.empty();
  publish();
}

std::vector<PlayerMenuNode> PlayerMenuState::buildLevel(tpshell::TemplateEngine &t,
                                                        const std::optional<std::string> &path, int depth,
                                                        const std::string &idPrefix) {
  // Stops the recursion on deeply nested or circular pages. The top level is depth 0, so nested
  // pages are rendered down to depth 4; a deeper one comes back empty and buildItems drops its
  // page group.
  if (depth > 4) return {};
  auto nodes = t.renderPage(templateName, path, 0);
  if (nodes.empty()) return {};
  // A vector of pairs keeps the groups in order of first appearance, which a map would not. The
  // reference from groupOf is valid only until the next group is added, so callers use it at once.
  std::vector<std::pair<std::string, std::vector<TemplateNode>>> groups;
  auto groupOf = [&groups](const std::string &key) -> std::vector<TemplateNode> & {
    for (auto &g : groups)
      if (g.first == key) return g.second;
    groups.emplace_back(key, std::vector<TemplateNode>{});
    return groups.back().second;
  };
  std::string current;
  for (auto &n : nodes) {
    std::string key = trimBlanks(n.section);
    if (n.isSection) {
      groupOf(key);
      current = key;
    } else {
      // A row with its own section joins that group without changing current. After header A, a
      // row naming B goes to B, and a following row with no section still goes to A.
      groupOf(key.empty() ? current : key).push_back(std::move(n));
    }
  }
  std::vector<PlayerMenuNode> out;
  for (size_t k = 0; k < groups.size(); ++k) {
    // Numbered by group position before empty groups are skipped, so ids may have gaps. A row in
    // the first section gets an id such as "m.s0.3".
    std::string gid = idPrefix + ".s" + std::to_string(k);
    auto entries = buildItems(groups[k].second, t, path, groups[k].first, depth, gid);
    if (entries.empty()) continue;
    // Only the top level shows its groups as sections. Inside a submenu the entries of the groups
    // are joined into one flat list.
    if (path) {
      for (auto &e : entries) out.push_back(std::move(e));
    } else {
      PlayerMenuNode s;
      s.id = gid;
      s.kind = PlayerMenuNode::Kind::section;
      s.title = groups[k].first.empty() ? "Menu" : t.translate(groups[k].first);
      s.sectionKey = groups[k].first;
      s.children = std::move(entries);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<PlayerMenuNode> PlayerMenuState::buildItems(const std::vector<TemplateNode> &nodes,
                                                        tpshell::TemplateEngine &t,
                                                        const std::optional<std::string> &path,
                                                        const std::string &sectionKey, int depth,
                                                        const std::string &idPrefix) {
  std::vector<PlayerMenuNode> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TemplateNode &n = nodes[i];
    PlayerMenuNode e;
    e.id = idPrefix + "." + std::to_string(i);
    if (n.type == "Separator") {
      e.kind = PlayerMenuNode::Kind::separator;
      e.title = "-";
      e.sectionKey = sectionKey;
    } else if (n.type == "PageGroup" && !n.path.empty()) {
      // Paths are relative to the enclosing page: "b" found inside "a" is rendered as "a/b".
      std::string child = !path || path->empty() ? n.path : *path + "/" + n.path;
      e.children = buildLevel(t, child, depth + 1, e.id);
      // A page group without visible children is left out, so no submenu opens empty.
      if (e.children.empty()) continue;
      e.kind = PlayerMenuNode::Kind::submenu;
      e.title = menuTitle(n, t);
      e.sectionKey = n.key;
    } else {
      TemplateNode done = n;
      // Copies the default value into the handler, so that whoever receives the node finds the
      // command in one place.
      if (done.handler.empty() && !done.defaultValue.empty()) done.handler = done.defaultValue;
      e.kind = PlayerMenuNode::Kind::action;
      e.title = menuTitle(done, t);
      e.sectionKey = sectionKey;
      e.node = std::move(done);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Prefers the node's own text, then its key. The title tables are consulted only when that result
// looks like an internal name; if they have no match, it is shown as it is.
std::string PlayerMenuState::menuTitle(const TemplateNode &n, tpshell::TemplateEngine &t) {
  std::string base = n.text.empty() ? n.key : n.text;
  if (n.type == "PageGroup") {
    auto it = pageGroupTitles().find(n.key);
    if (it != pageGroupTitles().end() && base == n.key) return t.translate(it->second);
    return base;
  }
  std::string h = n.handler.empty() ? n.defaultValue : n.handler;
  // For example, a leaf whose text is just its handler "LoopCommand", with parameter
  // "Loop.Current", finds "LoopCommand|Loop.Current" and shows the translation of
  // CM_Playback_Loop_Video. A leaf with a real text skips the lookup.
  bool consult = base == h || (base == n.key && (base.rfind("CM_", 0) == 0 || base == "subItem"));
  if (consult) {
    auto it = fallbackTitles().find(h + "|" + n.parameter);
    if (it != fallbackTitles().end()) return t.translate(it->second);
  }
  return base;
}

}  // namespace tpmenus
