/*
 * Checks how key names and codes from several input maps turn into named actions, and how those
 * actions drive focus through nested pages. The navigation tests start from a built root page;
 * entering a group saves the current place on a stack and builds the child page, while back and
 * home pop saved places and build the page again. Since pages are rebuilt from the template's
 * current text, replacing that text changes what a return finds.
 */
#include <string>

#include "util.h"

namespace {

class Keys : public Tptpl {};

TEST_F(Keys, ActionFromKey) {
  // Map and key names ignore case. Codes may be decimal or hexadecimal, so 38 and 0x26 both mean
  // nav_up; leading spaces and trailing characters are tolerated, but a sign or a number too large
  // is not. Code 0 is a real key in "cec". The "linux" map gives nothing here and is reached by
  // its own function below.
  struct Case {
    const char* map;
    const char* key;
    const char* action;  // nullptr: NULL
  } cases[] = {
      {"keyboard", "Up", "nav_up"},        {"keyboard", "up", "nav_up"},       {"keyboard", "38", "nav_up"},
      {"keyboard", "0x26", "nav_up"},      {"keyboard", " 38x", "nav_up"},     {"XBOX", "GamepadA", "confirm"},
      {"keyboard", "F1", nullptr},         {"keyboard", "-38", nullptr},       {"keyboard", "M", nullptr},
      {"keyboard", "+38", nullptr},        {"keyboard", "99999999999", nullptr},
      {"androidtv", "DPAD_CENTER", "confirm"}, {"androidtv", "66", "confirm"}, {"androidtv", "MOVE_HOME", "first"},
      {"androidtv", "PROG_RED", "red"},    {"androidtv", "183", "red"},        {"androidtv", "prog_green", "green"},
      {"androidtv", "184", "green"},       {"androidtv", "PROG_YELLOW", "yellow"}, {"androidtv", "185", "yellow"},
      {"androidtv", "PROG_BLUE", "blue"},  {"androidtv", "186", "blue"},       {"androidtv", "187", nullptr},
      {"androidtv", "188", nullptr},       {"cec", "0", "confirm"},            {"cec", "0x0", "confirm"},
      {"cec", "0X2B", "confirm"},          {"cec", "9", "home"},               {"cec", "0x40", "home"},
      {"cec", "0x72", "red"},              {"cec", "select", nullptr},         {"siri", "Select", "confirm"},
      {"siri", "menu", "back"},            {"siri", "tv", "home"},             {"siri", "12", nullptr},
      {"siri", "5", nullptr},              {"linux", "103", nullptr},          {"", "Up", nullptr},
      {nullptr, "Up", nullptr},            {"keyboard", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = tptpl_action_from_key(c.map, c.key);
    if (c.action) {
      EXPECT_EQ(S(got), c.action) << S(c.map) << " " << S(c.key);
    } else {
      EXPECT_EQ(got, nullptr) << S(c.map) << " " << S(c.key) << " gave " << S(got);
    }
  }
  EXPECT_EQ(S(tptpl_action_from_linux_keycode(103)), "nav_up");
  EXPECT_EQ(S(tptpl_action_from_linux_keycode(1)), "back");
  EXPECT_EQ(S(tptpl_action_from_linux_keycode(398)), "red");
  // Unlike in the "cec" map, code 0 means nothing here.
  EXPECT_EQ(tptpl_action_from_linux_keycode(0), nullptr);
  EXPECT_EQ(S(tptpl_action_from_virtual_key(195)), "confirm");
  EXPECT_EQ(S(tptpl_action_from_android_keycode(183)), "red");
  EXPECT_EQ(S(tptpl_action_from_cec(0x71)), "blue");
  EXPECT_EQ(tptpl_action_from_cec(0x75), nullptr);
}

TEST_F(Keys, KeyNameOfAction) {
  // Several keys may lead to one action, but only one is reported: "cec" gives 0x09 for home
  // although 0x40 means home too. The argument must be an action, so "menu", which is only a key
  // name, gives null. So does play, a known action with no key on the keyboard map.
  struct Case {
    const char* map;
    const char* action;
    const char* key;
  } cases[] = {
      {"keyboard", "confirm", "Enter"}, {"xbox", "home", "NavigationMenu"}, {"androidtv", "home", "HOME"},
      {"androidtv", "RED", "PROG_RED"}, {"androidtv", "blue", "PROG_BLUE"}, {"siri", "menu", nullptr},
      {"siri", "confirm", "select"},    {"siri", "info", "info"},           {"cec", "home", "0x09"},
      {"cec", "red", "0x72"},           {"keyboard", "play", nullptr},      {"keyboard", "nav_up", "Up"},
      {"linux", "nav_up", nullptr},     {"keyboard", "bogus", nullptr},
  };
  for (const Case& c : cases) {
    const char* got = tptpl_action_key_name(c.map, c.action);
    if (c.key) {
      EXPECT_EQ(S(got), c.key) << c.map << " " << c.action;
    } else {
      EXPECT_EQ(got, nullptr) << c.map << " " << c.action;
    }
  }
}

TEST_F(Keys, ActionTable) {
  EXPECT_EQ(tptpl_action_count(), 41);
  EXPECT_EQ(tptpl_action_find("PLAY_PAUSE"), 16);
  EXPECT_EQ(tptpl_action_find("nope"), -1);
  EXPECT_EQ(tptpl_action_find(nullptr), -1);
  // With 41 actions the last index is 40, so 41 is the first one refused.
  EXPECT_EQ(tptpl_action_field(41, "name"), nullptr);
  EXPECT_EQ(S(tptpl_action_field(9, "legacy")), "HotkeyAction_action_unlock_screen_exit_full_screen");
  EXPECT_EQ(S(tptpl_action_field(30, "description")), "F1 blue");
  // Field names are matched by case, while action names above are not.
  EXPECT_EQ(tptpl_action_field(0, "Name"), nullptr);
  std::string json = S(tptpl_action_json());
  // Searching backwards from position 0 can match only at the start, so this fixes the first
  // action and the order of its fields.
  EXPECT_EQ(json.rfind(R"({"actions":[{"name":"nav_up","legacy":"","direction":"up","family":"focus",)"
                       R"("description":"D-pad up"},)", 0),
            0u);
  // The closing bracket after number_9 shows that it is the last action. The list of maps leaves
  // out "linux", in line with the null results for that name.
  EXPECT_NE(json.find(R"({"name":"number_9","legacy":"","direction":"","family":"digit","description":"digit 9"}],)"
                      R"("maps":["keyboard","xbox","siri","androidtv","cec"]})"),
            std::string::npos);
}

// Root: sections with a, b (b opens page b: x, y (y opens b/y: z)).
const char* kNav = R"({"Settings":[{"Key":"S","Items":[{"Key":"a"},
  {"Key":"b","Group":{"Settings":[{"Key":"T","Items":[{"Key":"x"},
    {"Key":"y","Group":{"Settings":[{"Key":"U","Items":[{"Key":"z","Group":{"Settings":[{"Items":[{"Key":"w"}]}]}}]}]}}]}]}}]}]})";

// Starts each test on the root page of kNav, with two entries in one column and the focus on a,
// index 0.
class Nav : public Tptpl {
 protected:
  void SetUp() override {
    Tptpl::SetUp();
    // A failed ASSERT during set-up keeps the test body from running, so the tests can rely on the
    // built page.
    ASSERT_EQ(tptpl_add_template("n.json", kNav), 0);
    ASSERT_EQ(tptpl_focus_build("n.json", nullptr), 0);
  }
};

TEST_F(Nav, ApplyWithoutEffect) {
  // The results tell the outcomes apart: 0 means done, 1 that the action changed nothing, 2 that
  // confirm found no page to enter, 3 that there is nothing to go back to, and -1 that the action
  // is unknown.
  EXPECT_EQ(tptpl_focus_apply("play"), 1);
  EXPECT_EQ(tptpl_focus_apply("nav_right"), 1);  // one column
  EXPECT_EQ(tptpl_focus_apply("back"), 3);
  EXPECT_EQ(tptpl_focus_apply("home"), 3);
  EXPECT_EQ(tptpl_focus_apply("confirm"), 2);  // a has no group
  EXPECT_EQ(tptpl_focus_apply("bogus"), -1);
  EXPECT_EQ(tptpl_focus_apply(nullptr), -1);
  EXPECT_EQ(tptpl_focus_apply("LAST"), 0);
  EXPECT_EQ(tptpl_focus_index(), 1);
  // The focus is already on the last entry, so there is nowhere to move.
  EXPECT_EQ(tptpl_focus_apply("nav_down"), 1);
  EXPECT_EQ(tptpl_focus_apply("first"), 0);
  EXPECT_EQ(tptpl_focus_index(), 0);
}

TEST_F(Nav, EnterAndBack) {
  EXPECT_EQ(S(tptpl_focus_root()), "n.json");
  ASSERT_EQ(tptpl_focus_apply("nav_down"), 0);
  EXPECT_EQ(tptpl_nav_depth(), 0);
  ASSERT_EQ(tptpl_focus_apply("confirm"), 0) << tptpl_last_error();
  EXPECT_EQ(tptpl_nav_depth(), 1);
  // The saved record describes the page that was left: an empty page name stands for the root, and
  // b is the entry that was opened.
  EXPECT_EQ(S(tptpl_nav_field(0, "template")), "n.json");
  EXPECT_EQ(S(tptpl_nav_field(0, "page")), "");
  EXPECT_EQ(S(tptpl_nav_field(0, "focus_path")), "b");
  EXPECT_EQ(S(tptpl_nav_field(0, "focus_index")), "1");
  EXPECT_EQ(S(tptpl_focus_field(0, "key")), "x");
  // Page names are the keys on the way down joined by slashes, so y on page b opens b/y.
  EXPECT_EQ(S(tptpl_focus_child_page(1)), "b/y");
  // The index names the entry to open directly; the focus need not be moved to y first.
  EXPECT_EQ(tptpl_focus_enter(1), 0);
  EXPECT_EQ(S(tptpl_focus_field(0, "key")), "z");
  EXPECT_EQ(S(tptpl_nav_field(1, "page")), "b");
  EXPECT_EQ(S(tptpl_focus_child_page(0)), "b/y/z");
  EXPECT_EQ(tptpl_focus_enter(0), 0);
  EXPECT_EQ(tptpl_nav_depth(), 3);
  EXPECT_EQ(S(tptpl_focus_root()), "n.json");

  EXPECT_EQ(tptpl_focus_back(), 0);
  EXPECT_EQ(tptpl_nav_depth(), 2);
  // Going back builds b/y again and puts the focus on z, the entry through which it was left.
  EXPECT_EQ(S(tptpl_focus_field(tptpl_focus_index(), "key")), "z");
  // The record just popped can still be read at the index equal to the new depth, but only through
  // its popped fields. The next index, or a normal field such as template, gives null.
  EXPECT_EQ(S(tptpl_nav_field(2, "popped_path")), "z");
  EXPECT_EQ(S(tptpl_nav_field(2, "popped_index")), "0");
  EXPECT_EQ(tptpl_nav_field(3, "popped_path"), nullptr);
  EXPECT_EQ(tptpl_nav_field(2, "template"), nullptr);
  EXPECT_EQ(tptpl_nav_field(-1, "template"), nullptr);

  // Home unwinds both remaining levels at once, so the last record popped is the root's.
  EXPECT_EQ(tptpl_focus_apply("home"), 0);
  EXPECT_EQ(tptpl_nav_depth(), 0);
  EXPECT_EQ(tptpl_focus_index(), 1);  // b, the entry entered from the root
  EXPECT_EQ(S(tptpl_nav_field(0, "popped_path")), "b");
}

TEST_F(Nav, BackToAChangedPage) {
  ASSERT_EQ(tptpl_focus_enter(1), 0);
  // The entered entry is gone when coming back: the default focus is taken.
  ASSERT_EQ(tptpl_add_template("n.json", R"({"Settings":[{"Key":"S","Items":[{"Key":"p"},{"Key":"q",
    "Extension":{"UWP":{"DefaultFocus":"true"}}}]}]})"), 0);
  // Replacing the template has dropped the nodes, so there is nothing to enter and the stack stays
  // at depth 1.
  EXPECT_EQ(tptpl_focus_enter(0), 1);  // the node list is gone
  EXPECT_EQ(tptpl_nav_depth(), 1);
  EXPECT_EQ(tptpl_focus_apply("back"), 0);
  EXPECT_EQ(tptpl_focus_index(), 1);
  // The popped path names the entry that really got the focus, q, and not the saved b.
  EXPECT_EQ(S(tptpl_nav_field(0, "popped_path")), "q");
}

TEST_F(Nav, FailedBuilds) {
  ASSERT_EQ(tptpl_focus_enter(1), 0);
  ASSERT_EQ(tptpl_focus_enter(1), 0);
  ASSERT_EQ(tptpl_nav_depth(), 2);
  // The new text has neither b nor y, while the stack still holds the places left on the root page
  // and on page b.
  ASSERT_EQ(tptpl_add_template("n.json", R"({"Settings":[{"Key":"S","Items":[{"Key":"a\u0000b","Group":{}}]}]})"), 0);
  // Page b is gone: the entry stays popped and the build's 1 reads as nothing to go back to.
  EXPECT_EQ(tptpl_focus_apply("back"), 3);
  EXPECT_EQ(S(tptpl_last_error()), "page 'b' not found in n.json");
  EXPECT_EQ(tptpl_nav_depth(), 1);
  // The remaining record is for the root page, which the new template does have, so this return
  // succeeds.
  EXPECT_EQ(tptpl_focus_back(), 0);
  EXPECT_EQ(tptpl_nav_depth(), 0);
  // The child page "a" (the key up to its NUL) cannot be built: nothing is pushed.
  EXPECT_EQ(S(tptpl_focus_child_page(0)), "a");
  // A child page that cannot be built gives the same 2 as an entry without a group, and the focus
  // stays where it was.
  EXPECT_EQ(tptpl_focus_apply("confirm"), 2);
  EXPECT_EQ(tptpl_nav_depth(), 0);
  EXPECT_EQ(tptpl_focus_index(), 0);
}

TEST_F(Nav, PushAndClear) {
  // The result is the new depth. Null arguments are stored as empty texts, and no focus index is
  // known, hence -1.
  EXPECT_EQ(tptpl_nav_push(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(S(tptpl_nav_field(0, "template")), "");
  EXPECT_EQ(S(tptpl_nav_field(0, "focus_index")), "-1");
  // The root name follows the record just pushed and is empty, although the set-up built n.json.
  EXPECT_EQ(S(tptpl_focus_root()), "");
  EXPECT_EQ(tptpl_nav_push("n.json", "b", "x"), 2);
  tptpl_nav_clear();
  EXPECT_EQ(tptpl_nav_depth(), 0);
  // Nothing has been popped in this test, so the index reads -1 and not null, even with an empty
  // stack.
  EXPECT_EQ(S(tptpl_nav_field(0, "popped_index")), "-1");
}

}  // namespace
