// The state behind the player's menus and commands: the menu tree, loop modes and A-B
// repeat, the picture and window mode, persisted toggles and the open policy they imply,
// the playback-information overlay, the open sheet, the last command's outcome and a
// short-lived notice. GUI thread only.
#pragma once

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menu_host.h"
#include "presentation.h"

namespace tpshell {
class TemplateEngine;
}

namespace tpmenus {

enum class PlayerLoopMode { off, current, playlist, shuffling };
const std::vector<PlayerLoopMode> &allLoopModes();
const char *rawValue(PlayerLoopMode m);
const char *label(PlayerLoopMode m);
std::optional<PlayerLoopMode> loopModeFromRaw(const std::string &raw);

enum class PlayerSheet { mediaInfo, hardwareInfo, subtitleDelay, subtitleTracks, subtitleDownload };
const char *rawValue(PlayerSheet s);
std::optional<PlayerSheet> sheetFromRaw(const std::string &raw);

struct PlayerMenuNode {
  enum class Kind { section, submenu, action, separator };
  std::string id;
  Kind kind = Kind::action;
  std::string title;
  std::string sectionKey;
  std::optional<tpshell::TemplateNode> node;
  std::vector<PlayerMenuNode> children;
  bool operator==(const PlayerMenuNode &) const = default;
};

class PlayerMenuState : public QObject {
  Q_OBJECT
 public:
  static constexpr const char *templateName = "playermenu.json";
  static constexpr const char *storeContainer = "menu";
  static constexpr double noticeSeconds = 2.4;
  static constexpr double abDebounceSeconds = 0.35;

  explicit PlayerMenuState(std::unique_ptr<MenuClock> clock = nullptr, QObject *parent = nullptr);
  ~PlayerMenuState() override;

  // Published state.
  std::vector<PlayerMenuNode> sections;
  int64_t totalRenderedRows = 0;
  bool loaded = false;
  PlayerLoopMode loopMode = PlayerLoopMode::off;
  std::optional<double> loopA, loopB;
  bool loopABEnabled = false;
  double audioBalance = 0;
  tpshell::VideoPresentation presentation;
  std::string windowMode = "windowed";
  bool playbackInfoOverlayEnabled = false;
  std::string playbackInfoText;
  std::optional<PlayerSheet> activeSheet;
  std::string lastMessage;
  bool lastActionOK = true;
  std::optional<std::string> notice;
  bool rememberAudioTrack = false;
  bool disableSubtitleAutoSelect = false;

  // Binds the shell, loads the toggles and installs the player hooks. detach() is the
  // shell going away.
  void attach(MenuHost *host);
  void detach();
  MenuHost *host() const { return host_; }

  void loadPersistedToggles();
  void showNotice(const std::string &text);
  void noteSelectedAudioTrack(int64_t index);
  bool togglePersisted(const std::string &key);
  void refreshPlaybackInfo(const std::optional<PlayerSnapshot> &snapshot);
  void onSnapshot(const PlayerSnapshot &snapshot);
  void onOpen();

  void setLoopMode(PlayerLoopMode mode);
  void setLoopPoint(const std::string &which, std::optional<double> delta);
  void resetLoopPoints();
  bool toggleABLoop();

  bool registerAndBuild(const std::string &json, tpshell::TemplateEngine &templates);
  void rebuildTree(tpshell::TemplateEngine &templates);
  static std::string menuTitle(const tpshell::TemplateNode &node, tpshell::TemplateEngine &templates);

  // Notifies observers after a change made by plain assignment.
  void publish() { emit changed(); }

 signals:
  void changed();

 private:
  void applyOpenPolicy();
  void checkABRepeat(const PlayerSnapshot &s);
  void checkEndOfFile(const PlayerSnapshot &s);
  void handleEndOfFile();
  std::vector<PlayerMenuNode> buildLevel(tpshell::TemplateEngine &t, const std::optional<std::string> &path,
                                         int depth, const std::string &idPrefix);
  std::vector<PlayerMenuNode> buildItems(const std::vector<tpshell::TemplateNode> &nodes,
                                         tpshell::TemplateEngine &t, const std::optional<std::string> &path,
                                         const std::string &sectionKey, int depth, const std::string &idPrefix);

  MenuHost *host_ = nullptr;
  std::unique_ptr<MenuClock> clock_;
  double lastABSeek_;
  bool wasEOF_ = false;
  uint64_t shuffleState_ = 0x5EED2027u;
  std::optional<uint64_t> noticeWork_;
};

}  // namespace tpmenus
