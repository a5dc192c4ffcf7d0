/*
 * Builds small menu trees by hand, turns them into display entries with buildPlayerMenuItems and
 * checks the result, either as a compact text outline or entry by entry. The entries depend on
 * three inputs: the tree in menu.sections, the menu state (loop mode, stretch, window mode,
 * toggles) and the player view with its tracks and selections. Check marks are also tested
 * directly through leafChecked, which needs no tree. An entry shows the state at the time of the
 * build, so a test that changes the state builds again before it looks.
 */
#include <gtest/gtest.h>

#include "menu_fakes.h"
#include "player_menu_items.h"

using namespace tpmenus;
using Kind = PlayerMenuNode::Kind;
using SKind = MenuEntry::Kind;
using Stretch = tpshell::VideoPresentation::Stretch;

namespace {

// Leaves the template node and the section key unset. An action made with this alone is therefore
// "nodeless" and is dropped from the built menu; action() below adds what is missing.
PlayerMenuNode node(const std::string &id, Kind kind, const std::string &title, std::vector<PlayerMenuNode> kids = {}) {
  PlayerMenuNode n;
  n.id = id;
  n.kind = kind;
  n.title = title;
  n.children = std::move(kids);
  return n;
}

// The id doubles as title and template key, so an outline shows the id. With viaDefault the
// command goes into defaultValue and handler stays empty, which gives a leaf that has nothing but
// its default value to run.
PlayerMenuNode action(const std::string &id, const std::string &handler, const std::string &parameter,
                      const std::string &section = "CM_Main", bool viaDefault = false) {
  PlayerMenuNode n = node(id, Kind::action, id);
  n.sectionKey = section;
  tpshell::TemplateNode t;
  t.key = id;
  (viaDefault ? t.defaultValue : t.handler) = handler;
  t.parameter = parameter;
  n.node = t;
  return n;
}

// "title[*][-]" per item, submenus as "title{...}", separators "|".
std::string outline(const std::vector<MenuEntry> &items) {
  // Recursing into submenus puts order, nesting, marks and enabled state into one string, so a
  // single comparison covers the whole menu.
  std::string out;
  for (const auto &i : items) {
    // The space depends on the text so far, not on the index: a first entry that adds no text
    // would also get no space after it.
    if (!out.empty()) out += " ";
    switch (i.kind) {
      case SKind::separator: out += "|"; break;
      case SKind::text: out += "'" + i.title + "'"; break;
      case SKind::submenu: out += i.title + "{" + outline(i.children) + "}"; break;
      case SKind::item:
        // The mark comes before the minus, so an entry that is both checked and disabled would
        // read "X*-".
        out += i.title + (i.checked ? "*" : "") + (i.enabled ? "" : "-");
        break;
    }
  }
  return out;
}

// Each test starts with a fresh state that has no host attached and no sections, and with a player
// view that has no tracks.
struct MenuItems : ::testing::Test {
  PlayerMenuState menu{std::make_unique<tpmenus_test::ManualClock>()};
  MenuPlayerView player;
};

TEST_F(MenuItems, EmptyTreeIsTheSingleNotLoadedText) {
  auto items = buildPlayerMenuItems(menu, player);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, SKind::text);
  EXPECT_EQ(items[0].title, "Player menu not loaded");
  // Without an invocation the text is only a message; there is nothing to run when it is chosen.
  EXPECT_FALSE(items[0].invocation);
}

// Submenus four deep counting the section menu; a submenu among level-4 entries goes with
// its children, while actions and separators there stay. Nodeless actions show nothing.
TEST_F(MenuItems, NestingSeparatorsAndDrops) {
  PlayerMenuNode nodeless = node("bare", Kind::action, "Bare");
  // Counting Main as level 1, L1 is 2, L2 is 3 and L3 is 4. L4 would be the fifth level, so it
  // disappears together with Hidden, while B and the separator behind it stay: "L3{B |}". L3 has
  // the section kind but still nests like a submenu, and a section without children still appears,
  // as "Empty{}".
  menu.sections = {
      node("s0", Kind::section, "Empty"),
      node("s1", Kind::section, "Main",
           {action("A", "X", ""), node("sep", Kind::separator, ""), nodeless,
            node("L1", Kind::submenu, "L1",
                 {node("L2", Kind::submenu, "L2",
                       {node("L3", Kind::section, "L3",
                             {action("B", "X", ""), node("sep2", Kind::separator, ""),
                              node("L4", Kind::submenu, "L4", {action("Hidden", "X", "")})})})})}),
  };
  EXPECT_EQ(outline(buildPlayerMenuItems(menu, player)), "Empty{} Main{A | L1{L2{L3{B |}}}}");
}

// Command, parameter and state → whether the mark shows; the first row is the unchecked state.
TEST_F(MenuItems, CheckRules) {
  struct Row {
    const char *command, *parameter;
    std::function<void(PlayerMenuState &, MenuPlayerView &)> set;  // state under which the mark shows
    // True for Stretch.Uniform only: a fresh state already has that stretch, so the check for
    // "unmarked before" would fail there.
    bool markedBefore = false;
  };
  std::vector<Row> rows = {
      {"LoopCommand", "Loop.Current", [](auto &m, auto &) { m.loopMode = PlayerLoopMode::current; }},
      {"LoopCommand", "Loop.Playlist", [](auto &m, auto &) { m.loopMode = PlayerLoopMode::playlist; }},
      {"LoopCommand", "Loop.Shuffling", [](auto &m, auto &) { m.loopMode = PlayerLoopMode::shuffling; }},
      {"LoopCommand", "Loop.ToggleAB", [](auto &m, auto &) { m.loopABEnabled = true; }},
      {"StretchCommand", "Stretch.UniformToFill", [](auto &m, auto &) { m.presentation.stretch = Stretch::uniformToFill; }},
      {"StretchCommand", "Stretch.Fill", [](auto &m, auto &) { m.presentation.stretch = Stretch::fill; }},
      {"StretchCommand", "Stretch.None", [](auto &m, auto &) { m.presentation.stretch = Stretch::none; }},
      {"StretchCommand", "Stretch.Uniform", [](auto &m, auto &) { m.presentation.stretch = Stretch::uniform; }, true},
      {"EffectCommand", "Effect.DisableHDR", [](auto &m, auto &) { m.presentation.hdrDisabled = true; }},
      {"DecodeCommand", "Decode.Video", [](auto &, auto &p) { p.forceSoftwareDecode = true; }},
      {"ToggleFullScreenModeCommand", "anything", [](auto &m, auto &) { m.windowMode = "fullscreen"; }},
      {"CompactOverlayCommand", "", [](auto &m, auto &) { m.windowMode = "pip"; }},
      {"ToggleCommand", "Toggle.RememberLastPlaybackAudioTrack", [](auto &m, auto &) { m.rememberAudioTrack = true; }},
      {"ToggleCommand", "Toggle.DisableSubtitleAutoSelectFeature",
       [](auto &m, auto &) { m.disableSubtitleAutoSelect = true; }},
      {"Toggle2Command", "Toggle2.PlaybackInfomationsJSON",
       [](auto &m, auto &) { m.playbackInfoOverlayEnabled = true; }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.command) + " " + r.parameter);
    // A new state for each row keeps a mark set by one row from carrying over into the next.
    PlayerMenuState m{std::make_unique<tpmenus_test::ManualClock>()};
    MenuPlayerView p;
    if (!r.markedBefore) EXPECT_FALSE(leafChecked(r.command, r.parameter, m, p));
    r.set(m, p);
    EXPECT_TRUE(leafChecked(r.command, r.parameter, m, p));
  }
  // Software decoding off marks "Decode.System"; on, only "Decode.Video".
  MenuPlayerView p;
  EXPECT_TRUE(leafChecked("DecodeCommand", "Decode.System", menu, p));
  p.forceSoftwareDecode = true;
  EXPECT_FALSE(leafChecked("DecodeCommand", "Decode.System", menu, p));

  // Combinations outside the table never carry the mark, whatever the state.
  menu.loopMode = PlayerLoopMode::off;
  // The state is set to agree with the pairs below where it can: loop mode off for "Loop.Off", a
  // 16:9 stretch for "Stretch.16:9". They must stay unmarked all the same. The Toggle2Command row
  // pairs a known parameter with the wrong command, and CompactOverlayCommand is unmarked because
  // its mark needs "pip", not "fullscreen".
  menu.presentation.stretch = Stretch::aspect16x9;
  menu.windowMode = "fullscreen";
  menu.rememberAudioTrack = menu.playbackInfoOverlayEnabled = true;
  for (auto [c, par] : std::vector<std::pair<const char *, const char *>>{
           {"LoopCommand", "Loop.Off"}, {"StretchCommand", "Stretch.16:9"}, {"ToggleCommand", "Toggle.Other"},
           {"Toggle2Command", "Toggle.RememberLastPlaybackAudioTrack"}, {"SelectSoundTrackCommand", "1"},
           {"loopcommand", "Loop.Off"}, {"CompactOverlayCommand", ""}})
    EXPECT_FALSE(leafChecked(c, par, menu, p)) << c << " " << par;
}

// A leaf without a handler runs its default value, and the built item carries the mark.
TEST_F(MenuItems, DefaultValueLeafRunsAndChecks) {
  menu.sections = {node("s", Kind::section, "S", {action("Repeat", "LoopCommand", "Loop.Current", "CM_Loop", true)})};
  menu.loopMode = PlayerLoopMode::current;
  auto items = buildPlayerMenuItems(menu, player);
  // at() throws when the section came out empty, so the test fails there instead of reading past
  // the end.
  const auto &item = items[0].children.at(0);
  EXPECT_TRUE(item.checked);
  ASSERT_TRUE(item.invocation);
  EXPECT_EQ(item.invocation->name, "LoopCommand");
  EXPECT_EQ(item.invocation->parameter, "Loop.Current");
  EXPECT_EQ(item.invocation->section, "CM_Loop");
  // The entries built above keep their mark, so the new mode is checked on a second build.
  menu.loopMode = PlayerLoopMode::playlist;
  EXPECT_FALSE(buildPlayerMenuItems(menu, player)[0].children.at(0).checked);
}

TEST_F(MenuItems, TrackListsAndPlaceholders) {
  // The parameter decides whether a leaf expands into a track list: "track.Id" and "(item" do,
  // while "next" with the same audio command stays one plain entry.
  auto audio = action("AudioList", "SelectSoundTrackCommand", "track.Id", "CM_Audio");
  auto sub1 = action("Subs", "SelectSubtitleCommand", "(item", "CM_Subtitle");
  auto sub2 = action("Subs2", "SelectSubtitleCommand", "(item", "CM_SecondarySubtitle");
  auto plainAudio = action("Plain", "SelectSoundTrackCommand", "next", "CM_Audio");
  menu.sections = {node("a", Kind::section, "Audio", {audio, plainAudio}),
                   node("s", Kind::section, "Subtitles", {sub1, node("x", Kind::separator, ""), sub2})};

  // With no tracks, each list leaf leaves one disabled placeholder, so the section does not lose
  // its place for the list.
  EXPECT_EQ(outline(buildPlayerMenuItems(menu, player)),
            "Audio{No audio tracks- Plain} Subtitles{No subtitle tracks- | No subtitle tracks-}");
  auto empty = buildPlayerMenuItems(menu, player);
  EXPECT_FALSE(empty[0].children[0].invocation);

  // The numbers are stream ids, not positions: the second audio entry has id 3, and that id is
  // what its invocation passes on.
  player.audioStreams = {{1, "English"}, {3, "Deutsch"}};
  player.selectedAudio = 1;
  player.subtitleRefs = {{2, "English"}, {5, "movie.srt"}};
  // The two subtitle lists show the same streams but follow different selections. Id 2 marks
  // English in the first list and id 5 marks movie.srt in the second.
  player.selectedSub = 2;
  player.selectedSub2 = 5;
  auto items = buildPlayerMenuItems(menu, player);
  EXPECT_EQ(outline(items), "Audio{English* Deutsch Plain} Subtitles{English* movie.srt | English movie.srt*}");

  // Choosing track 3 passes "3" with the leaf's own node and section.
  const auto &de = items[0].children[1];
  ASSERT_TRUE(de.invocation);
  EXPECT_EQ(*de.invocation, (MenuInvocation{"SelectSoundTrackCommand", "3", audio.node, "CM_Audio"}));
  // The secondary list runs the same command; only the section key differs.
  const auto &srt2 = items[1].children[4];
  // Index 4 is the second entry of the secondary list: the primary list takes 0 and 1, the
  // separator 2, and the secondary list 3 and 4.
  EXPECT_EQ(*srt2.invocation, (MenuInvocation{"SelectSubtitleCommand", "5", sub2.node, "CM_SecondarySubtitle"}));
  EXPECT_EQ(items[1].children[1].invocation->section, "CM_Subtitle");
}

}  // namespace
