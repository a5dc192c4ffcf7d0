/*
 * Turns the section tree of PlayerMenuState and a view of the player's tracks into nested
 * MenuEntry values, changing neither input. buildPlayerMenuItems makes one submenu per section,
 * level walks the children recursively, and leaf turns an action node into one item or expands it
 * into a list of tracks. Track lists mark an entry by comparing its index with the selected one,
 * while plain leaves ask leafChecked. Chosen items carry a MenuInvocation whose command comes from
 * leafCommand and whose section tells apart uses of the same command.
 */
#include "player_menu_items.h"

namespace tpmenus {

namespace {

using Kind = PlayerMenuNode::Kind;
using Stretch = tpshell::VideoPresentation::Stretch;

MenuEntry separator(const std::string &id) {
  MenuEntry s;
  s.kind = MenuEntry::Kind::separator;
  s.id = id;
  return s;
}

MenuEntry disabledItem(const std::string &id, const std::string &title) {
  MenuEntry s;
  s.id = id;
  s.title = title;
  s.enabled = false;
  return s;
}

// Replaces one template leaf by an entry per track. The track index serves as id suffix, check
// mark test and command parameter: under entry "m.s1.0", index 2 gives id "m.s1.0/2" and parameter
// "2". An empty list leaves one disabled line so that the submenu still shows something.
void trackList(const PlayerMenuNode &entry, const std::string &command, const std::vector<MenuTrack> &tracks,
               int64_t current, const char *emptyText, std::vector<MenuEntry> &out) {
  if (tracks.empty()) {
    out.push_back(disabledItem(entry.id + "/empty", emptyText));
    return;
  }
  for (const auto &t : tracks) {
    MenuEntry s;
    s.id = entry.id + "/" + std::to_string(t.index);
    s.title = t.label;
    s.checked = t.index == current;
    s.invocation = MenuInvocation{command, std::to_string(t.index), entry.node, entry.sectionKey};
    out.push_back(std::move(s));
  }
}

void leaf(const PlayerMenuNode &entry, const PlayerMenuState &menu, const MenuPlayerView &player,
          std::vector<MenuEntry> &out) {
  // An action without a template node has no command to run, so it produces no entry.
  if (!entry.node) return;
  const auto &node = *entry.node;
  std::string command = leafCommand(node);
  // These exact parameters are placeholders in the template, so the leaf is expanded into real
  // tracks instead of being shown itself.
  if (command == "SelectSoundTrackCommand" && node.parameter == "track.Id")
    return trackList(entry, command, player.audioStreams, player.selectedAudio, noAudioTracksText, out);
  if (command == "SelectSubtitleCommand" && node.parameter == "(item") {
    // Primary and secondary subtitles share the command and the track list. Only the section key
    // decides which selection gets the mark, and it travels on in the invocation.
    bool secondary = entry.sectionKey == "CM_SecondarySubtitle";
    return trackList(entry, command, player.subtitleRefs, secondary ? player.selectedSub2 : player.selectedSub,
                     noSubtitleTracksText, out);
  }
  MenuEntry s;
  s.id = entry.id;
  s.title = entry.title;
  s.checked = leafChecked(command, node.parameter, menu, player);
  s.invocation = MenuInvocation{command, node.parameter, node, entry.sectionKey};
  out.push_back(std::move(s));
}

// depth is the level of the entries: the section's children are level 1.
std::vector<MenuEntry> level(const std::vector<PlayerMenuNode> &entries, int depth, const PlayerMenuState &menu,
                                const MenuPlayerView &player) {
  std::vector<MenuEntry> out;
  for (const auto &e : entries) {
    switch (e.kind) {
      case Kind::separator:
        out.push_back(separator(e.id));
        break;
      case Kind::action:
        leaf(e, menu, player, out);
        break;
      case Kind::section:
      case Kind::submenu:
        // Menus nest four deep counting the section menu; deeper submenus are dropped whole.
        if (depth >= 4) break;
        MenuEntry s;
        s.kind = MenuEntry::Kind::submenu;
        s.id = e.id;
        s.title = e.title;
        s.children = level(e.children, depth + 1, menu, player);
        out.push_back(std::move(s));
        break;
    }
  }
  return out;
}

}  // namespace

// Nodes may carry their command in either field, and the handler wins when both are set.
std::string leafCommand(const tpshell::TemplateNode &node) {
  return node.handler.empty() ? node.defaultValue : node.handler;
}

bool leafChecked(const std::string &c, const std::string &p, const PlayerMenuState &m, const MenuPlayerView &pl) {
  if (c == "LoopCommand") {
    if (p == "Loop.Current") return m.loopMode == PlayerLoopMode::current;
    if (p == "Loop.Playlist") return m.loopMode == PlayerLoopMode::playlist;
    if (p == "Loop.Shuffling") return m.loopMode == PlayerLoopMode::shuffling;
    // The A-B mark is independent of the loop mode, so it can appear next to a marked mode.
    if (p == "Loop.ToggleAB") return m.loopABEnabled;
    return false;
  }
  if (c == "StretchCommand") {
    if (p == "Stretch.Uniform") return m.presentation.stretch == Stretch::uniform;
    if (p == "Stretch.UniformToFill") return m.presentation.stretch == Stretch::uniformToFill;
    if (p == "Stretch.Fill") return m.presentation.stretch == Stretch::fill;
    if (p == "Stretch.None") return m.presentation.stretch == Stretch::none;
    return false;
  }
  if (c == "EffectCommand") return p == "Effect.DisableHDR" && m.presentation.hdrDisabled;
  if (c == "DecodeCommand") {
    // The two decode leaves read one flag in opposite senses, so exactly one of them is marked.
    if (p == "Decode.Video") return pl.forceSoftwareDecode;
    if (p == "Decode.System") return !pl.forceSoftwareDecode;
    return false;
  }
  if (c == "ToggleFullScreenModeCommand") return m.windowMode == "fullscreen";
  if (c == "CompactOverlayCommand") return m.windowMode == "pip";
  if (c == "ToggleCommand") {
    if (p == "Toggle.RememberLastPlaybackAudioTrack") return m.rememberAudioTrack;
    if (p == "Toggle.DisableSubtitleAutoSelectFeature") return m.disableSubtitleAutoSelect;
    return false;
  }
  if (c == "Toggle2Command") return p == "Toggle2.PlaybackInfomationsJSON" && m.playbackInfoOverlayEnabled;
  return false;
}

std::vector<MenuEntry> buildPlayerMenuItems(const PlayerMenuState &menu, const MenuPlayerView &player) {
  std::vector<MenuEntry> out;
  // An empty section list yields a single disabled text, so the menu is not blank when it opens.
  if (menu.sections.empty()) {
    MenuEntry t;
    t.kind = MenuEntry::Kind::text;
    t.id = "not-loaded";
    t.title = menuNotLoadedText;
    t.enabled = false;
    out.push_back(std::move(t));
    return out;
  }
  for (const auto &sec : menu.sections) {
    MenuEntry s;
    s.kind = MenuEntry::Kind::submenu;
    s.id = sec.id;
    s.title = sec.title;
    // Depth starts at 1 here: submenus at levels 1 to 3 open the next level, and one met at level
    // 4 is left out.
    s.children = level(sec.children, 1, menu, player);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tpmenus
