// The player menu as plain data: what the menu bar's "Player Menu", the menu button and the
// video's context menu show, built fresh from the published state each time one opens.
// The widget side only turns it into menus and runs the invocation of the item chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player_menu_state.h"

namespace tpmenus {

struct MenuTrack {
  int64_t index = 0;
  std::string label;
};

// What the check marks and track lists read of the player.
struct MenuPlayerView {
  std::vector<MenuTrack> audioStreams;
  std::vector<MenuTrack> subtitleRefs;  // engine subtitles, then the external ones
  int64_t selectedAudio = -1, selectedSub = -1, selectedSub2 = -1;
  bool forceSoftwareDecode = false;
};

// One call of the shell's menu handler.
struct MenuInvocation {
  std::string name;
  std::string parameter;
  std::optional<tpshell::TemplateNode> node;
  std::string section;
  bool operator==(const MenuInvocation &) const = default;
};

struct MenuEntry {
  enum class Kind { submenu, item, separator, text };
  Kind kind = Kind::item;
  std::string id;
  std::string title;
  bool checked = false;
  bool enabled = true;
  std::optional<MenuInvocation> invocation;  // none: choosing it does nothing
  std::vector<MenuEntry> children;
};

inline constexpr const char *menuNotLoadedText = "Player menu not loaded";
inline constexpr const char *noAudioTracksText = "No audio tracks";
inline constexpr const char *noSubtitleTracksText = "No subtitle tracks";

// The content: one submenu per section, or the single text "Player menu not loaded".
std::vector<MenuEntry> buildPlayerMenuItems(const PlayerMenuState &menu, const MenuPlayerView &player);

// The leaf's command name: the handler, else the default value.
std::string leafCommand(const tpshell::TemplateNode &node);

// Whether a plain leaf with this command and parameter carries the check mark.
bool leafChecked(const std::string &command, const std::string &parameter, const PlayerMenuState &menu,
                 const MenuPlayerView &player);

}  // namespace tpmenus
