/*
 * Turns settings templates into the player menu tree and checks its shape, ids and titles.
 * registerAndBuild reads the template JSON, makes sections from the groups and submenus from the
 * page groups, and drops entries with nothing to show. Titles are looked up through the template
 * engine, so the fixture loads a small string bundle first. Each test gets a fresh engine and
 * menu.
 */
#include <gtest/gtest.h>

#include "menu_fakes.h"
#include "template_engine.h"

using namespace tpmenus;
using Kind = PlayerMenuNode::Kind;

namespace {

struct MenusTree : ::testing::Test {
  tpshell::TemplateEngine engine;
  PlayerMenuState menu{std::make_unique<tpmenus_test::ManualClock>()};
  // The bundle's words differ from their keys on purpose: "Repeat This" and "Sound" in a result
  // prove that the title went through the bundle.
  void SetUp() override {
    ASSERT_TRUE(engine.loadBundle(R"({"strings.json":"{\"en\":{\"CM_Playback_Loop_Video\":\"Repeat This\",\"Audio\":\"Sound\"}}"})",
                                  "en", "iOS", "desktop"));
  }
};

// Titles and kinds of a node list, one line each, children indented.
std::string outline(const std::vector<PlayerMenuNode> &nodes, int indent = 0) {
  std::string out;
  for (const auto &n : nodes) {
    // Indexed by the enum's value, so the names must stay in the order of PlayerMenuNode::Kind.
    static const char *kinds[] = {"section", "submenu", "action", "separator"};
    out += std::string(indent, ' ') + n.id + " " + kinds[int(n.kind)] + " " + n.title + "\n";
    out += outline(n.children, indent + 1);
  }
  return out;
}

// A page group whose page renders nothing is no entry, a group left empty goes, and the
// numbering keeps the gaps of dropped groups.
TEST_F(MenusTree, GroupsTitlesAndIds) {
  // The group without a key becomes "Menu". The key "  Audio " is trimmed, so the later Audio
  // group joins it: subItem becomes m.s1.3 and that group takes no number of its own. Empty uses
  // up number 2 before it is dropped, which makes Late m.s3. The externalAudio page group has no
  // page and leaves no entry.
  const char *tmpl = R"({"Settings":[
    {"Key":"","Items":[{"Key":"first","DisplayName":"First","Type":"NativeHandlerButton","DefaultValue":"OpenCommand"}]},
    {"Key":"  Audio ","Items":[
      {"Key":"loop","DisplayName":"LoopCommand","Type":"NativeHandlerButton","DefaultValue":"LoopCommand",
       "Extension":{"UWP":{"NativeHandlerParameter":"Loop.Current"}}},
      {"Key":"sep","Type":"Separator"},
      {"Key":"CM_Other","DisplayName":"CM_Other","Type":"NativeHandlerButton","DefaultValue":"MiscCommand"}]},
    {"Key":"Empty","Items":[{"Key":"hollow","Type":"PageGroup","Group":{"Settings":[]}}]},
    {"Key":"Audio","Items":[{"Key":"subItem","Type":"NativeHandlerButton","DefaultValue":"subItem"},
      {"Key":"externalAudio","Type":"PageGroup"}]},
    {"Key":"Late","Items":[{"Key":"late","DisplayName":"Late","Type":"NativeHandlerButton","DefaultValue":"preview"}]}
  ]})";
  ASSERT_TRUE(menu.registerAndBuild(tmpl, engine));
  EXPECT_TRUE(menu.loaded);
  EXPECT_EQ(outline(menu.sections),
            "m.s0 section Menu\n"
            " m.s0.0 action First\n"
            "m.s1 section Sound\n"
            " m.s1.0 action Repeat This\n"
            " m.s1.1 separator -\n"
            " m.s1.2 action CM_Other\n"
            " m.s1.3 action Subtitle Tracks\n"
            "m.s3 section Late\n"
            " m.s3.0 action Late\n");
  EXPECT_EQ(menu.sections[1].sectionKey, "Audio");
  // Checked with an assertion that stops the test, because the next line dereferences it.
  ASSERT_TRUE(menu.sections[0].children[0].node);
  EXPECT_EQ(menu.sections[0].children[0].node->handler, "OpenCommand");
  // The outline has nine lines; three sections and five actions make eight, with the separator
  // left out.
  EXPECT_EQ(menu.totalRenderedRows, 8);
}

TEST_F(MenusTree, NestingStopsAtFourLevels) {
  // Five nested pages: the fifth submenu has nothing to show at depth five and goes.
  std::string inner = R"({"Key":"leaf","Type":"NativeHandlerButton","DefaultValue":"LoopCommand"})";
  // Wraps from the inside out, so g5 holds the leaf and g1 ends up outermost. Each page also has
  // an action of its own, so a page within the limit has something to show even when its submenu
  // is dropped.
  for (int level = 5; level >= 1; --level)
    inner = R"({"Key":"g)" + std::to_string(level) + R"(","Type":"PageGroup","Group":{"Settings":[{"Key":"S","Items":[)" +
            R"({"Key":"x)" + std::to_string(level) + R"(","Type":"NativeHandlerButton","DefaultValue":"LoopCommand"},)" +
            inner + "]}]}}";
  ASSERT_TRUE(menu.registerAndBuild(R"({"Settings":[{"Key":"Top","Items":[)" + inner + "]}]}", engine));
  int depth = 0;
  const PlayerMenuNode *n = &menu.sections[0];
  std::string lastId;
  while (true) {
    const PlayerMenuNode *sub = nullptr;
    // Follows the one submenu of each page downwards, counting levels until a page has none.
    for (const auto &c : n->children)
      if (c.kind == Kind::submenu) sub = &c;
    if (!sub) break;
    ++depth;
    lastId = sub->id;
    n = sub;
  }
  EXPECT_EQ(depth, 4);
  // g1 is the sole item of Top, hence m.s0.0. Each further page adds ".s0.1", its first section
  // and second item, so three of them lead to g4.
  EXPECT_EQ(lastId, "m.s0.0.s0.1.s0.1.s0.1");
}

TEST_F(MenusTree, RefusedAndEmptyTemplates) {
  // This build has to succeed first: the checks below then show that a refused template clears the
  // old tree instead of leaving it in place.
  ASSERT_TRUE(menu.registerAndBuild(R"({"Settings":[{"Key":"A","Items":[{"Key":"a","Type":"NativeHandlerButton"}]}]})",
                                    engine));
  EXPECT_FALSE(menu.registerAndBuild("{not json", engine));
  EXPECT_FALSE(menu.loaded);
  EXPECT_TRUE(menu.sections.empty());
  EXPECT_EQ(menu.totalRenderedRows, 0);

  // Valid JSON is refused too when nothing is left to show: the inner group is empty, so its page
  // goes, and with it the outer group.
  EXPECT_FALSE(menu.registerAndBuild(R"({"Settings":[{"Key":"A","Items":[{"Key":"p","Type":"PageGroup",
      "Group":{"Settings":[{"Key":"B","Items":[]}]}}]}]})", engine));
  EXPECT_FALSE(menu.loaded);
}

TEST_F(MenusTree, TitleRule) {
  auto node = [](std::string text, std::string key, std::string handler, std::string param, std::string type = "") {
    tpshell::TemplateNode n;
    n.text = text, n.key = key, n.handler = handler, n.parameter = param, n.type = type;
    return n;
  };
  // A node's own text wins unless it merely repeats the handler name: "LoopCommand" yields to the
  // title for Loop.Current, while "Loop" stays. An untranslated text such as "CM_X" also beats the
  // parameter. With no text, the parameter's title is used for CM_Y, and subItem and
  // CM_DeleteSubtitle have titles without a parameter.
  struct Case {
    tpshell::TemplateNode n;
    const char *title;
  } cases[] = {
      {node("LoopCommand", "k", "LoopCommand", "Loop.Current"), "Repeat This"},
      {node("", "subItem", "subItem", ""), "Subtitle Tracks"},
      {node("CM_X", "k", "MiscCommand", "(Misc.Transcode"), "CM_X"},
      {node("", "CM_Y", "MiscCommand", "(Misc.Transcode"), "Transcode This Video"},
      {node("Loop", "k", "LoopCommand", "Loop.Current"), "Loop"},
      {node("", "CM_DeleteSubtitle", "", "", "PageGroup"), "Delete Subtitle"},
      {node("Mine", "CM_DeleteSubtitle", "", "", "PageGroup"), "Mine"},
  };
  for (const auto &c : cases) EXPECT_EQ(PlayerMenuState::menuTitle(c.n, engine), c.title) << c.n.key;
}

}  // namespace
