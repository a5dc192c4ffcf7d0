/*
 * Sends menu commands from their names or template nodes through the registered tpnh handlers and
 * checks what comes back and what reaches the shell and menu state. The fixture registers the
 * handlers on a FakeShell, then replaces two commands with recorders, so the parameter and section
 * that arrive can be compared. A direct tpnh call goes begin, then item and arguments, then
 * invoke. Command replacements and the shared HandlerContext are not tied to one shell, so they
 * have to be reset after use.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QVariantMap>

#include <cstring>

#include "menu_fakes.h"
#include "player_commands.h"
#include "tpnh.h"

using namespace tpmenus;
using tpmenus_test::FakeShell;
using tpmenus_test::ManualClock;

namespace {

struct MenusCommands : ::testing::Test {
  // Must be declared before shell: the FakeShell constructor writes to it through a reference, and
  // in the other order the nullptr here would overwrite that pointer.
  ManualClock *clock = nullptr;
  std::unique_ptr<FakeShell> shell = std::make_unique<FakeShell>(clock);
  std::vector<std::string> seen;  // "parameter|section"

  void SetUp() override {
    ASSERT_EQ(startHandlers(*shell), 39);
    // Offers three outcomes: "bad" fails with a message, an empty parameter succeeds silently, and
    // anything else succeeds with text.
    setCommand("LoopCommand", [this](CommandShell &, const std::string &p, const std::string &s) {
      seen.push_back(p + "|" + s);
      return p == "bad" ? handlerResultFail("cannot loop") : handlerResultOK(p.empty() ? "" : "looped " + p);
    });
    setCommand("SelectSubtitleCommand", [this](CommandShell &, const std::string &p, const std::string &s) {
      seen.push_back(p + "|" + s);
      return handlerResultOK("ok");
    });
  }
  // The replacements capture this fixture, so they must be removed before it is destroyed.
  void TearDown() override {
    setCommand("LoopCommand", nullptr);
    setCommand("SelectSubtitleCommand", nullptr);
    HandlerContext::shared().uuid = nullptr;
  }
};

TEST_F(MenusCommands, InvocationOutcomes) {
  // A code of -3 means the handler was found but reported failure, which includes commands that
  // are registered without an implementation. An unknown name gives -1 and no message. The name of
  // 1025 characters is refused at the begin step with -5, so no handler is reached.
  struct Case {
    std::string name, parameter;
    int32_t code;
    bool ok, registered;
    std::string message;
  } cases[] = {
      {"LoopCommand", "Loop.Current", 0, true, true, "looped Loop.Current"},
      {"LoopCommand", "bad", -3, false, true, "cannot loop"},
      {"CastCommand", "Cast.Start", -3, false, true, "not implemented: DLNA / Chromecast"},
      {"StretchCommand", "Fill", -3, false, true, "not implemented: video stretch / aspect mode"},
      {"NoSuchCommand", "", -1, false, false, ""},
      {std::string(1025, 'x'), "", -5, false, false, "invoke_begin failed (-5)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    shell->menu().lastMessage = "previous";
    // The call passes no template node and no section; the final true asks for a notice.
    MenuHandlerResult r = invokeMenuHandler(*shell, c.name, c.parameter, nullptr, std::nullopt, true);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.registered, c.registered);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.handler, c.name);
    // A refused begin leaves the menu state alone.
    EXPECT_EQ(shell->menu().lastMessage, c.code == -5 ? "previous" : c.message);
  }

  // Set to true beforehand, because a failure written to the menu state would turn it false. An
  // empty name must return without touching that state.
  shell->menu().lastActionOK = true;
  MenuHandlerResult empty = invokeMenuHandler(*shell, "", "p", nullptr, std::nullopt, true);
  EXPECT_EQ(empty, (MenuHandlerResult{"", "p", -5, false, "empty handler name", false}));
  EXPECT_TRUE(shell->menu().lastActionOK);
}

TEST_F(MenusCommands, NoticesOnlyWhenAskedAndNotEmpty) {
  // The silent calls come first, since a notice left over from the last one would hide a mistake
  // in them.
  invokeMenuHandler(*shell, "LoopCommand", "a", nullptr, std::nullopt, false);
  EXPECT_FALSE(shell->menu().notice);
  invokeMenuHandler(*shell, "LoopCommand", "", nullptr, std::nullopt, true);
  EXPECT_FALSE(shell->menu().notice);
  invokeMenuHandler(*shell, "LoopCommand", "b", nullptr, std::nullopt, true);
  EXPECT_EQ(shell->menu().notice, "looped b");
}

TEST_F(MenusCommands, ParameterPrecedenceAndSection) {
  // The parameter under Extension and UWP wins over the one under AdvanceMenu, and that one over
  // the plain argument. An empty string counts as absent, so the second case falls through to
  // "am", and its lower-case keys show that case is ignored.
  struct Case {
    const char *item;
    const char *argument;
    const char *expect;
  } cases[] = {
      {R"({"Extension":{"UWP":{"NativeHandlerParameter":"ext"}},"AdvanceMenu":{"NativeHandlerParameter":"am"},"Section":"Sec"})",
       "arg", "ext|Sec"},
      {R"({"Extension":{"UWP":{"NativeHandlerParameter":""}},"advancemenu":{"nativehandlerparameter":"am"}})", "arg",
       "am|"},
      {R"({"Section":"S2"})", "arg", "arg|S2"},
      {R"({})", nullptr, "|"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    seen.clear();
    // Uses the tpnh calls directly to hand over an item document of the test's own. The order
    // matters: the item and argument belong to the invocation that begin opened.
    ASSERT_EQ(tpnh_invoke_begin("SelectSubtitleCommand"), 0);
    tpnh_arg_set_item(c.item);
    if (c.argument) tpnh_arg_set("Parameter", c.argument);
    EXPECT_EQ(tpnh_invoke(), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expect);
  }
  // Only the subtitle selection receives the section.
  seen.clear();
  invokeMenuHandler(*shell, "LoopCommand", "p", nullptr, std::string("Sec"), false);
  EXPECT_EQ(seen, (std::vector<std::string>{"p|"}));
}

// Comparing parsed maps keeps key order and spacing in the JSON from mattering.
QVariantMap parsed(const std::string &json) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).toVariant().toMap();
}

TEST_F(MenusCommands, ItemDocument) {
  tpshell::TemplateNode node;
  node.key = "k";
  node.display = "Disp";
  node.type = "NativeHandlerButton";
  node.path = "a/k";
  node.section = "NodeSec";
  // The parameter is written in the place that has the highest precedence when a handler reads it
  // back.
  QVariantMap ext{{"UWP", QVariantMap{{"NativeHandlerParameter", "P"}}}};
  // Without a node, the handler name also fills Key and DisplayName. No section given means the
  // node's own, "NodeSec", but a given empty string replaces it with "". An empty parameter leaves
  // Extension out altogether.
  struct Case {
    const tpshell::TemplateNode *node;
    std::string parameter;
    std::optional<std::string> section;
    QVariantMap expect;
  } cases[] = {
      {nullptr, "", std::nullopt,
       {{"Key", "H"}, {"DisplayName", "H"}, {"Type", "NativeHandlerAdvanceMenu"}, {"DefaultValue", "H"}, {"Path", ""},
        {"Section", ""}}},
      {nullptr, "P", std::string("S"),
       {{"Key", "H"}, {"DisplayName", "H"}, {"Type", "NativeHandlerAdvanceMenu"}, {"DefaultValue", "H"}, {"Path", ""},
        {"Section", "S"}, {"Extension", ext}}},
      {&node, "", std::nullopt,
       {{"Key", "k"}, {"DisplayName", "Disp"}, {"Type", "NativeHandlerButton"}, {"DefaultValue", "H"},
        {"Path", "a/k"}, {"Section", "NodeSec"}}},
      {&node, "P", std::string(""),
       {{"Key", "k"}, {"DisplayName", "Disp"}, {"Type", "NativeHandlerButton"}, {"DefaultValue", "H"},
        {"Path", "a/k"}, {"Section", ""}, {"Extension", ext}}},
  };
  for (const auto &c : cases) EXPECT_EQ(parsed(itemJSON("H", c.parameter, c.node, c.section)), c.expect);
}

TEST_F(MenusCommands, RegistrationTwiceAndShellGone) {
  EXPECT_EQ(shell->registered, 39);
  // Registering again reports the same count, not zero and not a doubled one.
  EXPECT_EQ(registerPlayerMenuHandlers(*shell), 39);
  for (const auto &n : PlayerMenuHandlers::allNames()) EXPECT_TRUE(isHandlerRegistered(n)) << n;
  EXPECT_EQ(PlayerMenuHandlers::allNames().back(), "SubtitleDelayCommand");
  EXPECT_STREQ(tpnh_context_get("Platform"), "Linux");
  EXPECT_STREQ(tpnh_context_get("AppVersion"), "1.0.0");

  // The handlers outlive the shell, so begin still succeeds; it is the invoke that notices the
  // missing shell and fails with a message.
  shell.reset();
  ASSERT_EQ(tpnh_invoke_begin("LoopCommand"), 0);
  EXPECT_EQ(tpnh_invoke(), -3);
  EXPECT_STREQ(tpnh_result_message(), "shell handler context unavailable");
  // Also gives clock a valid target again, as it pointed into the destroyed shell.
  shell = std::make_unique<FakeShell>(clock);
}

TEST_F(MenusCommands, ShellPageHandlers) {
  // Going back drops the last path part and ignores empty parts, so "a//b/" leads to "a"; at the
  // root it does nothing. Handlers that open a page use the node's path and the current template,
  // or settings.json when there is none, and an empty path opens nothing. The last two cases end
  // in an alert instead of a page.
  struct Case {
    std::string page, pageTemplate, name, nodePath;
    std::vector<std::string> opened, alerts;
  } cases[] = {
      {"a/b/c", "settings.json", "GoBack", "", {"settings.json|a/b"}, {}},
      {"a", "settings.json", "DismissViewController", "", {"settings.json|"}, {}},
      {"a//b/", "settings.json", "GoBack", "", {"settings.json|a"}, {}},
      {"", "settings.json", "GoBack", "", {}, {}},
      // The page shown belongs to the add-source template: go back within it.
      {"x/y", "newserver.json", "GoBack", "", {"newserver.json|x"}, {}},
      {"", "newserver.json", "OpenDetails", "d/e", {"newserver.json|d/e"}, {}},
      {"", "", "ServerPage", "p", {"settings.json|p"}, {}},
      {"", "", "OpenThing", "", {}, {}},
      {"", "", "ColorPicker", "", {}, {"Theme colour is a shell surface: pick it in Appearance."}},
      {"", "", "Frobnicate", "", {}, {"\u201CFrobnicate\u201D has no Linux shell implementation yet."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + " " + c.page);
    // The shell is shared by all cases, so its records are cleared before each.
    shell->opened.clear();
    shell->alerts.clear();
    shell->page = c.page;
    shell->pageTemplate = c.pageTemplate;
    tpshell::TemplateNode node;
    node.handler = c.name;
    node.path = c.nodePath;
    runNativeHandler(*shell, node);
    EXPECT_EQ(shell->opened, c.opened);
    EXPECT_EQ(shell->alerts, c.alerts);
  }
}

TEST_F(MenusCommands, TemplateNodesRunRegisteredCommands) {
  tpshell::TemplateNode node;
  // The node's handler is left empty, so the command is found through defaultValue.
  node.defaultValue = "LoopCommand";
  node.parameter = "bad";
  node.section = "S";
  runNativeHandler(*shell, node);
  EXPECT_EQ(seen, (std::vector<std::string>{"bad|"}));
  // A failure started from a template node is shown twice, as a shell alert and as a menu notice.
  EXPECT_EQ(shell->alerts, (std::vector<std::string>{"cannot loop"}));
  EXPECT_EQ(shell->menu().notice, "cannot loop");

  // With neither handler nor default value there is nothing to run, so the count of recorded calls
  // stays at one.
  tpshell::TemplateNode nothing;
  runNativeHandler(*shell, nothing);
  EXPECT_EQ(seen.size(), 1u);

  // The given parameter replaces the node's "bad", which would have failed.
  MenuHandlerResult r = invokeMenuNode(*shell, node, std::string("Loop.Current"), std::nullopt, false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.handler, "LoopCommand");
}

TEST(MenusCallbacks, Uuid) {
  char buf[256];
  // Filled with a letter that the checks below reject, so leftover bytes cannot pass as output.
  std::memset(buf, 'z', sizeof buf);
  ASSERT_EQ(tpmenus_uuid_callback(buf, 255, nullptr), 0);
  std::string u(buf);
  ASSERT_EQ(u.size(), 36u);
  for (size_t i = 0; i < u.size(); ++i) {
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12, and the hex letters
    // must be upper case.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(u[i], '-');
    else
      EXPECT_TRUE(std::isdigit((unsigned char)u[i]) || (u[i] >= 'A' && u[i] <= 'F')) << u;
  }
  EXPECT_EQ(tpmenus_uuid_callback(nullptr, 255, nullptr), -1);
  EXPECT_EQ(tpmenus_uuid_callback(buf, 0, nullptr), -1);
  HandlerContext::shared().uuid = [] { return std::string("abcdef"); };
  // The size includes the terminator: with 4 bytes, "abcdef" is cut to three characters and still
  // ends properly.
  ASSERT_EQ(tpmenus_uuid_callback(buf, 4, nullptr), 0);
  EXPECT_STREQ(buf, "abc");
  // This test has no fixture to clean up after it, so it clears the shared generator itself.
  HandlerContext::shared().uuid = nullptr;
  EXPECT_EQ(tpmenus_translate_callback("k", "f", nullptr), nullptr);
}

TEST(MenusCatalogue, Destructive) {
  // The whole parameter is compared without regard to case. A prefix is not enough:
  // RestartPlayback starts like Restart but is not destructive.
  struct Case {
    const char *p;
    bool d;
  } cases[] = {{"(Misc.ClearRecents", true}, {"(MISC.RESTART", true}, {"(misc.restart", true},
               {"(Misc.RestartPlayback", false}, {"", false}};
  for (const auto &c : cases) EXPECT_EQ(PlayerMenuHandlers::isDestructive(c.p), c.d) << c.p;
  // One fewer than the 39 registered handlers, so the two counts are not interchangeable.
  EXPECT_EQ(PlayerMenuHandlers::catalogue().size(), 38u);
}

TEST_F(MenusCommands, TemplateScan) {
  // Runs in the fixture because a name counts as missing when no handler is registered for it:
  // LoopCommand is there, NotThere is not.
  TemplateScan s = scanTemplateHandlers(
      R"({"Settings":[{"Key":"S","Items":[{"Key":"a","Type":"NativeHandlerButton","DefaultValue":"LoopCommand"},
         {"Key":"b","Type":"NativeHandlerButton","DefaultValue":"NotThere"}]}]})");
  EXPECT_EQ(s.required, 2);
  EXPECT_EQ(s.missing, 1);
  EXPECT_EQ(s.missingNames, (std::vector<std::string>{"NotThere"}));
}

}  // namespace
