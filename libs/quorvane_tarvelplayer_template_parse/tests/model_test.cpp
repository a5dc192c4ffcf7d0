/*
 * Checks how template JSON is parsed, how items are judged for display, and how flags, versions
 * and the platform feed those judgements. The library keeps one process-wide state, so a test sets
 * the platform or flags it needs, adds a template, parses or renders it, and only then reads
 * nodes, warnings and the last error. Several tests go through render_items, which wraps an item
 * list in one section, so that node 0 is the section and node 1 the first item shown.
 */
#include <string>

#include "util.h"

namespace {

class Model : public Tptpl {};

// One visible section "S" holding the given items; renders with clean-empty off.
int render_items(const std::string& items) {
  // The items text goes in verbatim, so it must be a comma-separated run of JSON values. A
  // repeated call replaces the earlier t.json.
  std::string t = R"({"Settings":[{"Key":"S","Items":[)" + items + "]}]}";
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(tptpl_add_template("t.json", t.c_str()), 0);
  // With clean-empty on, a section whose items are all hidden would vanish as well. Off, it stays,
  // so a single item gives a count of 2 when shown and 1 when hidden.
  tptpl_set_clean_empty(0);
  return tptpl_render("t.json", nullptr);
}

TEST_F(Model, FailureReasons) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {" \t\r\n", "empty"}, {"", "empty"}, {"null", "null"}, {"[1]", "root is not an object"},
      {"'x'", "root is not an object"}, {"{", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Adding returns 0 even for broken text; the failure only surfaces when the template is
    // parsed.
    ASSERT_EQ(tptpl_add_template("t.json", c.text), 0);
    EXPECT_EQ(tptpl_parse_template("t.json"), -1);
    EXPECT_EQ(S(tptpl_last_error()), std::string("t.json is not a SetttingsGroup template (") + c.reason + ")");
    // The failure is remembered.
    EXPECT_EQ(tptpl_render("t.json", nullptr), -1);
  }
  // rfind with start position 0 can match only at the front, so this is a prefix test that leaves
  // the exact byte offset open.
  EXPECT_EQ(S(tptpl_warning(0)).rfind("invalid JSON at byte ", 0), 0u);
  // An unknown name gives 1, while an entry that exists but is no template gives -1.
  EXPECT_EQ(tptpl_parse_template("none.json"), 1);
  EXPECT_EQ(S(tptpl_last_error()), "no template named none.json");
  EXPECT_EQ(tptpl_parse_template(nullptr), 1);
  EXPECT_EQ(S(tptpl_last_error()), "no template named (null)");
}

// One text combines comments, single quotes, bare names, trailing commas and names in any case.
// DISPLAYNAME and displayname count as the same property, and the later one, "two", wins.
TEST_F(Model, RelaxedSyntaxAndAnyCaseNames) {
  const char* t = R"(/* head */ {
    SETTINGS: [ { key: 'S', items: [ { 'Key': 'a', DISPLAYNAME: 'one', displayname: "two", }, ], }, ],
    // tail
  })";
  ASSERT_EQ(tptpl_add_template("t.json", t), 0);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0) << tptpl_last_error();
  ASSERT_EQ(tptpl_node_count(), 2);
  EXPECT_EQ(S(tptpl_node_field(1, "display")), "two");
  EXPECT_EQ(S(tptpl_node_field(1, "key")), "a");
  EXPECT_EQ(tptpl_warning_count(), 0) << warnings();
}

// Scalars are kept as written, not converted: 1.50 keeps its zero, and 1e400, too large for a
// double, survives as text.
TEST_F(Model, ScalarsKeepTheirSourceText) {
  ASSERT_EQ(render_items(R"({"Key":"a","Values":[{"DefaultValue":1.50},{"DefaultValue":NaN},
    {"DefaultValue":-Infinity},{"DefaultValue":1e400},{"DefaultValue":false},{"DefaultValue":null},
    {"DefaultValue":"\u0041\u00e9"}]})"),
            0);
  const char* want[] = {"1.50", "NaN", "-Infinity", "1e400", "false", "", "A\xC3\xA9"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(S(tptpl_node_value_field(1, i, "default")), want[i]) << i;
}

TEST_F(Model, TrailingData) {
  ASSERT_EQ(tptpl_add_template("t.json", "{} {}"), 0);
  EXPECT_EQ(tptpl_parse_template("t.json"), 0);
  // The value {} fills bytes 0 and 1, so the leftover data starts at byte 2.
  EXPECT_EQ(warnings(), "trailing data after the JSON value at byte 2 ignored (legacy throws)\n");
  // Trailing blanks and NUL bytes are no trailing data.
  std::string bundle = R"({"u.json":"{}  \n\u0000\u0000"})";
  // The bundle's own JSON escapes produce the newline and NUL bytes. A C string passed to
  // tptpl_add_template would end at the first NUL and could not carry them.
  ASSERT_EQ(tptpl_load_bundle_bytes(bundle.data(), bundle.size()), 0);
  EXPECT_EQ(tptpl_parse_template("u.json"), 0);
  EXPECT_EQ(tptpl_warning_count(), 0) << warnings();
}

// Duplicate lists behave differently from duplicate scalars: a later null empties section T, while
// a second list is appended in section U, giving both c and d.
TEST_F(Model, WrongTypesBecomeNullsWithWarnings) {
  const char* t = R"({"$type":"x","Settings":[{"Key":"S","Items":[{"Key":"a"}]},
    {"Key":"T","Items":[{"Key":"b"}],"Items":null},
    {"Key":"U","Items":[{"Key":"c"}],"Items":[{"Key":"d"}]},
    {"Key":"V","Items":[3,"a long string element of more than thirty-two bytes","",null,
                        {"Key":"e","DisplayName":{"x":1},"Group":5,"Values":"v"}]}]})";
  ASSERT_EQ(tptpl_add_template("t.json", t), 0);
  // Needed for section T, which has no items left and would otherwise be dropped from the node
  // list.
  tptpl_set_clean_empty(0);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0) << tptpl_last_error();
  // Section lines end in a blank because the path is empty at the top level. An item's parent is
  // -1 here too, since the parent is the item that opened the group, not the section.
  EXPECT_EQ(nodes(),
            "section 0 -1 \n"
            "item 0 -1 a\n"
            "section 0 -1 \n"
            "section 0 -1 \n"
            "item 0 -1 c\n"
            "item 0 -1 d\n"
            "section 0 -1 \n"
            "item 0 -1 e\n");
  EXPECT_EQ(tptpl_node_field_is_null(7, "display"), 1);
  // Parse warnings come first, then one render warning for each null item. The empty string and
  // the literal null become null items without a type warning, so two element warnings face four
  // skipped items. The quoted text is cut after 32 bytes.
  EXPECT_EQ(warnings(),
            "template: Newtonsoft metadata property '$type' ignored\n"
            "template: 'Items' element is not an object (legacy throws) — kept as null\n"
            "template: 'Items' element \"a long string element of more th\" is not an object (legacy throws) — kept "
            "as null\n"
            "template: 'DisplayName' is an object/array (legacy throws) — treated as null\n"
            "template: 'Group' is not an object (legacy throws) — treated as null\n"
            "template: 'Values' is not an array (legacy throws) — treated as null\n"
            "t.json: Settings[3].Items[0] is null (legacy throws NullReferenceException) — skipped\n"
            "t.json: Settings[3].Items[1] is null (legacy throws NullReferenceException) — skipped\n"
            "t.json: Settings[3].Items[2] is null (legacy throws NullReferenceException) — skipped\n"
            "t.json: Settings[3].Items[3] is null (legacy throws NullReferenceException) — skipped\n");
}

// RuntimeSettings keeps X and x apart and accepts $k as an ordinary key. Extension and its
// platform blocks ignore case, so foo replaces Foo and icon replaces Icon, whatever case the
// lookup uses.
TEST_F(Model, DictionariesAreCaseSensitiveOtherObjectsAreNot) {
  const char* t = R"({"Settings":[{"Key":"S","Items":[{"Key":"a",
    "RuntimeSettings":{"X":"1","x":"2","$k":"3","o":[1]},
    "Extension":{"Foo":"1","foo":"2","FallbackIconUrl":7,"iOS":{"Icon":"i","icon":"j"}}}]}]})";
  ASSERT_EQ(tptpl_add_template("t.json", t), 0);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  EXPECT_EQ(S(tptpl_node_field(1, "rs.X")), "1");
  EXPECT_EQ(S(tptpl_node_field(1, "rs.x")), "2");
  EXPECT_EQ(S(tptpl_node_field(1, "rs.$k")), "3");
  EXPECT_EQ(tptpl_node_field_is_null(1, "rs.o"), 1);
  EXPECT_EQ(S(tptpl_node_field(1, "ext.FOO")), "2");
  EXPECT_EQ(S(tptpl_node_field(1, "fallback_icon_url")), "7");
  EXPECT_EQ(S(tptpl_node_field(1, "ext.ios.ICON")), "j");
  EXPECT_EQ(warnings(), "template: RuntimeSettings/RuntimeFlags value 'o' is an object/array (legacy throws) — ignored\n");
}

// The object has 301 members, P0 to P299 and then p7. The last one must still find P7 among them,
// regardless of case, and replace its value.
TEST_F(Model, ManyPropertiesKeepTheLaterDuplicate) {
  std::string ext = "{";
  for (int i = 0; i < 300; ++i) ext += "\"P" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  ext += "\"p7\":\"late\"}";
  ASSERT_EQ(render_items(R"({"Key":"a","Extension":)" + ext + "}"), 0);
  EXPECT_EQ(S(tptpl_node_field(1, "ext.P7")), "late");
  EXPECT_EQ(S(tptpl_node_field(1, "ext.p299")), "299");
}

// Each opening fragment stops right after "Group":, so the next fragment, or the innermost {},
// becomes its value. The closing run ends the item, Items, the section, Settings and the group, in
// that order.
std::string nested(int groups) {
  std::string t;
  for (int i = 0; i < groups; ++i) t += R"({"Settings":[{"Key":"S","Items":[{"Key":"k","Group":)";
  t += "{}";
  for (int i = 0; i < groups; ++i) t += "}]}]}";
  return t;
}

TEST_F(Model, DeepNestingIsCutAtTheLimitWithOneWarning) {
  // Each group is three object levels: 100 groups reach level 300.
  ASSERT_EQ(tptpl_add_template("t.json", nested(100).c_str()), 0);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0) << tptpl_last_error();
  EXPECT_EQ(warnings(), "template: nesting deeper than 256 levels truncated (legacy Newtonsoft MaxDepth is 64)\n");
  // Levels 0..255 hold complete groups; the group at level 255 has its section at 256
  // and the item at 257 stays empty, so it has no Key and no Group.
  int n = tptpl_node_count();
  // Groups start at levels 0, 3, 6 and so on up to 255, which makes 255 / 3 + 1 = 86, each with
  // one section and one item node. Depth counts from 0, so the last is 85.
  EXPECT_EQ(n, 2 * 86);
  EXPECT_EQ(S(tptpl_node_field(n - 1, "depth")), "85");
  EXPECT_EQ(tptpl_node_field_is_null(n - 1, "key"), 1);
}

// A parser or renderer that called itself once per level would run out of stack here. Each
// fragment opens three objects and two arrays, so levels / 5 repeats reach a million levels.
TEST_F(Model, HostileDepthNeitherCrashesNorRecurses) {
  const int levels = 1000000;
  std::string t;
  // A fragment pair takes 32 + 5 bytes for five levels, about 7.4 per level, so 8 per level avoids
  // regrowth.
  t.reserve(levels * 8);
  for (int i = 0; i < levels / 5; ++i) t += R"({"Settings":[{"Items":[{"Group":)";
  t += "{}";
  for (int i = 0; i < levels / 5; ++i) t += "}]}]}";
  ASSERT_EQ(tptpl_add_template("deep.json", t.c_str()), 0);
  EXPECT_EQ(tptpl_render("deep.json", nullptr), 0) << tptpl_last_error();
  EXPECT_EQ(tptpl_warning_count(), 1) << warnings();
  // Arrays nested in a list and deep values under undeclared names are passed over.
  std::string arrays = "{\"Settings\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"x\":" +
                       std::string(levels, '[') + std::string(levels, ']') + "}";
  ASSERT_EQ(tptpl_add_template("arrays.json", arrays.c_str()), 0);
  EXPECT_EQ(tptpl_render("arrays.json", nullptr), 0) << tptpl_last_error();
  EXPECT_EQ(tptpl_node_count(), 0);
}

// One row of the verdict table. A null app_version or device is handed to its setter as NULL,
// meaning none is set; ext is the item's whole Extension object.
struct VerdictCase {
  const char* what;
  const char* platform;
  const char* app_version;
  const char* device;
  const char* ext;
  bool shown;
};

// A version bound overrides Enabled, and MaxVersion overrides MinVersion: app 2.0 is below 3.0 but
// still shown, as it is within 5.0. A bound of "3" is no valid version and is ignored. On tvOS a
// "False" in either the tvOS or the iOS block hides the item. Plat counts only once Enabled or a
// version bound has given a result.
TEST_F(Model, ItemVerdicts) {
  const VerdictCase cases[] = {
      {"no rules", "iOS", nullptr, nullptr, "{}", true},
      {"iOS disabled", "iOS", nullptr, nullptr, R"({"iOS":{"Enabled":"False"}})", false},
      {"MinVersion replaces Enabled", "iOS", "2.0", nullptr, R"({"iOS":{"Enabled":"False","MinVersion":"1.0"}})", true},
      {"MaxVersion replaces MinVersion", "iOS", "2.0", nullptr, R"({"iOS":{"MinVersion":"3.0","MaxVersion":"5.0"}})", true},
      {"above MaxVersion", "iOS", "6.0", nullptr, R"({"iOS":{"MaxVersion":"5.0"}})", false},
      {"no app version", "iOS", nullptr, nullptr, R"({"iOS":{"MinVersion":"3.0"}})", true},
      {"invalid app version", "iOS", "x", nullptr, R"({"iOS":{"MinVersion":"3.0"}})", true},
      {"invalid bound ignored", "iOS", "2.0", nullptr, R"({"iOS":{"MinVersion":"3"}})", true},
      {"boolean true hides", "iOS", nullptr, nullptr, R"({"iOS":{"Enabled":true}})", false},
      {"string True shows", "iOS", nullptr, nullptr, R"({"iOS":{"Enabled":"True"}})", true},
      {"tvOS off", "tvOS", nullptr, nullptr, R"({"tvOS":{"Enabled":"False"},"iOS":{"Enabled":"True"}})", false},
      {"tvOS on keeps iOS off", "tvOS", nullptr, nullptr, R"({"tvOS":{"Enabled":"True"},"iOS":{"Enabled":"False"}})", false},
      {"tvOS version", "tvOS", "1.0", nullptr, R"({"tvOS":{"MinVersion":"1.5"}})", false},
      {"Droid off", "Droid", nullptr, nullptr, R"({"Droid":{"Enabled":"False"}})", false},
      {"UWP Plat without device", "UWP", nullptr, nullptr, R"({"UWP":{"Enabled":"True","Plat":"Xbox"}})", false},
      {"UWP Plat with device", "UWP", nullptr, "Xbox", R"({"UWP":{"Enabled":"True","Plat":"Xbox"}})", true},
      {"UWP Plat without Enabled", "UWP", nullptr, nullptr, R"({"UWP":{"Plat":"Xbox"}})", true},
      {"UWP Plat after version", "UWP", "2.0", nullptr, R"({"UWP":{"Plat":"Xbox","MinVersion":"1.0"}})", false},
      {"UWP edition", "UWP", nullptr, "Xbox", R"({"UWP":{"Enabled":"True","Plat":"Xbox","PlatEdition":"S"}})", false},
      {"Common ignored", "UWP", nullptr, nullptr, R"({"Common":{"Enabled":"False"}})", true},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a new init and sets platform, version and device itself, so rows can be
    // added or reordered freely.
    tptpl_init();
    ASSERT_EQ(tptpl_set_platform(c.platform), 0);
    tptpl_set_app_version(c.app_version);
    tptpl_set_device(c.device);
    ASSERT_EQ(render_items(std::string(R"({"Key":"a","Extension":)") + c.ext + "}"), 0) << tptpl_last_error();
    EXPECT_EQ(tptpl_node_count(), c.shown ? 2 : 1);
  }
}

TEST_F(Model, FeatureFlagVerdicts) {
  // Renders an item that iOS enables, so the feature flag alone decides whether the second node
  // appears.
  auto shown = [](const char* flag) {
    std::string item = std::string(R"({"Key":"a","Extension":{"FeatureFlag":")") + flag +
                       R"(","iOS":{"Enabled":"True"}}})";
    EXPECT_EQ(render_items(item), 0);
    return tptpl_node_count() == 2;
  };
  tptpl_set_platform("iOS");
  EXPECT_FALSE(shown("beta"));
  ASSERT_EQ(tptpl_set_global_flag("beta", 1), 0);
  EXPECT_TRUE(shown("beta"));
  EXPECT_EQ(tptpl_eval_global_flag("beta"), 1);
  ASSERT_EQ(tptpl_set_global_flag("beta", 0), 0);
  EXPECT_EQ(tptpl_set_global_flag("never", 0), 0);
  // With global flags switched off as a whole, the item shows although beta is off, while
  // tptpl_eval_global_flag still reports the stored 0.
  tptpl_set_global_flags_enabled(0);
  EXPECT_TRUE(shown("beta"));
  EXPECT_EQ(tptpl_eval_global_flag("beta"), 0);
  tptpl_set_global_flags_enabled(1);
  ASSERT_EQ(tptpl_set_flag("mode", "fast"), 0);
  EXPECT_TRUE(shown("mode:fast"));  // runtime test overrides the global "False"
  EXPECT_EQ(tptpl_has_feature_flag("mode:fast"), 1);
  ASSERT_EQ(tptpl_set_flag("mode", "slow"), 0);
  // The text splits into key and wanted value, so mode:fast fails once mode holds slow. An extra
  // part, as in mode:slow:x, does not match either.
  EXPECT_FALSE(shown("mode:fast"));
  EXPECT_FALSE(shown("mode:slow:x"));
  EXPECT_EQ(tptpl_has_feature_flag(":slow"), 0);
  EXPECT_EQ(tptpl_has_feature_flag(nullptr), 0);
  // Setting mode twice replaced its value, and global flags are not counted here.
  EXPECT_EQ(tptpl_flag_count(), 1);
  EXPECT_EQ(tptpl_set_flag("missing", nullptr), 1);
  EXPECT_EQ(tptpl_set_flag("mode", nullptr), 0);
  EXPECT_EQ(tptpl_set_flag(nullptr, "x"), -1);
  EXPECT_EQ(S(tptpl_last_error()), "flag key is NULL");
  EXPECT_EQ(tptpl_set_global_flag(nullptr, 1), -1);
  EXPECT_EQ(S(tptpl_last_error()), "flag name is NULL");
}

TEST_F(Model, BundleFeatureFlagDefaults) {
  // Without fftp.json the result is 0 flags, not an error code, though the last error is still
  // set.
  EXPECT_EQ(tptpl_use_bundle_feature_flags(), 0);
  EXPECT_EQ(S(tptpl_last_error()), "no template named fftp.json");
  const char* fftp = R"({"Settings":[{"Key":"A","DefaultValue":" TRUE\n"},{"Key":"A","DefaultValue":"False"},
    {"Key":"B","DefaultValue":"yes"},null,{"DefaultValue":"true"},{"key":"C","defaultvalue":true}]})";
  ASSERT_EQ(tptpl_add_template("fftp.json", fftp), 0);
  // Counts the flags turned on, A and C. Blanks and case around TRUE are ignored, a boolean true
  // works, and the later "False" does not undo A. B's "yes", the null entry and the entry without
  // a key add nothing.
  EXPECT_EQ(tptpl_use_bundle_feature_flags(), 2);
  EXPECT_EQ(tptpl_eval_global_flag("A"), 1);
  EXPECT_EQ(tptpl_eval_global_flag("B"), 0);
  EXPECT_EQ(tptpl_eval_global_flag("C"), 1);
  ASSERT_EQ(tptpl_add_template("fftp.json", "[]"), 0);
  EXPECT_EQ(tptpl_use_bundle_feature_flags(), -1);
  tptpl_clear_global_flags();
  EXPECT_EQ(tptpl_eval_global_flag("A"), 0);
}

// The result is -1, 0 or 1 for the order and -2 if a side does not parse. A version needs two to
// four parts, each from 0 to 2147483647. A part left out counts as -1, which puts 1.2 below 1.2.0.
TEST_F(Model, Versions) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"1.2", "1.2.0", -1},     {"1.2.3.4", "1.2.3.4", 0}, {"1", "1.0", -2},      {" 2 . +3 ", "2.3", 0},
      {"1.-1", "1.0", -2},      {"2147483648.0", "1.0", -2}, {"2147483647.0", "1.0", 1}, {"-0.1", "0.1", 0},
      {"1.2.3.4.5", "1.0", -2}, {"1.", "1.0", -2},         {"1.x", "1.0", -2},    {"10.0", "9.9", 1},
      {nullptr, "1.0", -2},
  };
  // S also protects the message, since streaming a null char pointer is undefined.
  for (const Case& c : cases) EXPECT_EQ(tptpl_version_compare(c.a, c.b), c.cmp) << S(c.a) << " vs " << c.b;
  EXPECT_EQ(tptpl_version_parse("1.2"), 0);
  EXPECT_EQ(S(tptpl_version_normalized()), "1.2.-1.-1");
  EXPECT_EQ(tptpl_version_parse("1"), 1);
  // A failed parse clears the normalized text instead of keeping 1.2 from before.
  EXPECT_EQ(S(tptpl_version_normalized()), "");
  EXPECT_EQ(tptpl_version_parse(nullptr), 1);
}

// Platform names are case-sensitive, and a rejected name leaves the current platform in place.
TEST_F(Model, PlatformAndSettings) {
  EXPECT_EQ(tptpl_set_platform("ios"), 1);
  EXPECT_EQ(S(tptpl_last_error()), "unknown platform 'ios' (UWP|iOS|tvOS|Droid|SkiaMacOS)");
  EXPECT_EQ(tptpl_set_platform(nullptr), -1);
  EXPECT_EQ(S(tptpl_last_error()), "platform is NULL");
  // Still UWP: a UWP rule applies.
  ASSERT_EQ(render_items(R"({"Key":"a","Extension":{"UWP":{"Enabled":"False"}}})"), 0);
  EXPECT_EQ(tptpl_node_count(), 1);
  EXPECT_EQ(tptpl_set_max_depth(-5), 0);
}

}  // namespace
