/*
 * Renders one fixed template as a whole, by page and by section, and compares the node list, the
 * single fields and the JSON result. The fixture loads the template before each test; a test then
 * renders it and reads the nodes, which refer to each other by index. Rendering again replaces the
 * nodes, and a failed render or a bundle change leaves none. The platform is UWP unless a test
 * changes it, which is why b1 and b2 count as hidden.
 */
#include <string>

#include "util.h"

namespace {

// Section A: a1, a2 (opens a group with section C holding c1); section B: only hidden items.
const char* kTemplate = R"({
  "Key": "root", "UseGrid": "true",
  "Settings": [
    {"Key": "A", "DisplayName": "Section A", "Items": [
      {"Key": "a1", "DisplayName": "First", "Type": "NativeHandlerButton", "DefaultValue": "doit",
       "Values": [{"Key": "v1", "DisplayName": "V one", "Extension": {"iOS": {"Enabled": "True", "Icon": "vi"}}},
                  null, {"Key": "v3", "DefaultValue": 3}],
       "SubtitleText": {"Key": "sub", "DisplayName": "Subtitle"},
       "PlaceHolder": {"DisplayName": "Type here"},
       "AdvanceMenu": {"Url": "http://x/", "NativeHandlerCode": "code", "Extra": "e"},
       "Extension": {"FeatureFlag": "", "FallbackIconUrl": "f.png",
                     "UWP": {"Icon": "u.png"}, "iOS": {"Icon": "i.png", "Enabled": "True"}}},
      {"Key": "a2", "Type": "NativeHandle", "AdvanceMenu": {"NativeHandlerCode": "code2"},
       "Group": {"Key": "g2", "DisplayName": "Group two", "Type": "gt", "UseGrid": "false",
         "Settings": [{"Key": "C", "Items": [{"Key": "c1"}]}]}}
    ]},
    {"Key": "B", "Items": [{"Key": "b1", "Extension": {"UWP": {"Enabled": "False"}}},
                           {"Key": "b2", "Extension": {"UWP": {"Enabled": "False"}},
                            "Group": {"Settings": [{"Key": "D", "Items": [{"Key": "d1"}]}]}}]}
  ]})";

class Render : public Tptpl {
 protected:
  void SetUp() override {
    // The library must be initialised before a template can be added. If the ASSERT below fails,
    // gtest skips the test body.
    Tptpl::SetUp();
    ASSERT_EQ(tptpl_add_template("t.json", kTemplate), 0);
  }
};

TEST_F(Render, WholeTemplateCleanEmptyAndDepth) {
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0) << tptpl_last_error();
  // Section B is missing because clean-empty is on and both its items are hidden. The 2 in the
  // last two lines is the node index of a2, whose group they belong to.
  EXPECT_EQ(nodes(),
            "section 0 -1 \n"
            "item 0 -1 a1\n"
            "item 0 -1 a2\n"
            "section 1 2 a2\n"
            "item 1 2 a2/c1\n");
  tptpl_set_clean_empty(0);
  ASSERT_EQ(tptpl_render("t.json", ""), 0);
  // Now the empty section B is kept as node 5. The page "" means the whole template, just like
  // NULL.
  EXPECT_EQ(tptpl_node_count(), 6);
  EXPECT_EQ(S(tptpl_node_field(5, "section")), "B");
  tptpl_set_clean_empty(1);
  tptpl_set_max_depth(0);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  // Depth 0 keeps section A, a1 and a2 and leaves out the group under a2. A negative limit, set
  // below, brings all five nodes back.
  EXPECT_EQ(tptpl_node_count(), 3);
  tptpl_set_max_depth(-1);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  EXPECT_EQ(tptpl_node_count(), 5);
}

// A page is named by item keys joined with slashes, and its last item must open a group. Depth,
// parent and path start afresh inside the page, so c1 is at depth 0 without the a2/ prefix.
TEST_F(Render, PagesAndSections) {
  ASSERT_EQ(tptpl_render("t.json", "a2"), 0) << tptpl_last_error();
  EXPECT_EQ(nodes(), "section 0 -1 \nitem 0 -1 c1\n");
  EXPECT_EQ(tptpl_warning_count(), 0);
  ASSERT_EQ(tptpl_render("t.json", "a2/"), 0);
  EXPECT_EQ(tptpl_node_count(), 2);

  EXPECT_EQ(tptpl_render("t.json", "a1"), 1);  // exists, but opens no group
  EXPECT_EQ(S(tptpl_last_error()), "page 'a1' not found in t.json");
  // The nodes of the earlier successful render are gone after a failure.
  EXPECT_EQ(tptpl_node_count(), 0);
  EXPECT_EQ(tptpl_render("t.json", "a2/c1"), 1);
  EXPECT_EQ(S(tptpl_last_error()), "page 'a2/c1' not found in t.json");

  ASSERT_EQ(tptpl_render("t.json", "b2"), 0);  // hidden, rendered anyway
  EXPECT_EQ(nodes(), "section 0 -1 \nitem 0 -1 d1\n");
  EXPECT_EQ(warnings(), "page 'b2' is hidden on this platform/flags; rendered anyway\n");

  ASSERT_EQ(tptpl_render_section("t.json", nullptr, "A"), 0);
  EXPECT_EQ(tptpl_node_count(), 5);  // nested sections are not filtered
  // The filter looks only at the sections directly on the page. C lies inside the group of a2, so
  // nothing matches, yet the call succeeds with zero nodes.
  ASSERT_EQ(tptpl_render_section("t.json", nullptr, "C"), 0);
  EXPECT_EQ(tptpl_node_count(), 0);
  EXPECT_EQ(tptpl_render_section("t.json", nullptr, nullptr), -1);
  EXPECT_EQ(S(tptpl_last_error()), "section is NULL");
  EXPECT_EQ(tptpl_render("missing.json", nullptr), 1);
  EXPECT_EQ(S(tptpl_last_error()), "no template named missing.json");
}

TEST_F(Render, NodeFields) {
  // Translations are grouped by language, then by key. English applies at first, so "sub" replaces
  // the subtitle's own DisplayName.
  ASSERT_EQ(tptpl_add_template("strings.json", R"({"en":{"sub":"Translated sub"},"de":{"a1":"Erste"}})"), 0);
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  // is_null is 0 for a value, 1 for a field that is absent and reads as "", and -1 for an unknown
  // field or node, where the text is a NULL pointer. The handler of a1, a NativeHandlerButton, is
  // its DefaultValue "doit", not the menu's "code"; a2 takes "code2" from its menu. Without a
  // DisplayName, text falls back to the key.
  struct Case {
    int node;
    const char* field;
    const char* value;  // nullptr: NULL
    int is_null;
  } cases[] = {
      {0, "kind", "section", 0},   {0, "text", "Section A", 0},   {0, "section_text", "Section A", 0},
      {1, "kind", "item", 0},      {1, "depth", "0", 0},          {1, "parent", "-1", 0},
      {1, "key", "a1", 0},         {1, "Key", nullptr, -1},       {1, "type", "NativeHandlerButton", 0},
      {1, "display", "First", 0},  {1, "text", "First", 0},       {1, "default", "doit", 0},
      {1, "subtitle", "Translated sub", 0}, {1, "placeholder", "Type here", 0},
      {1, "icon", "u.png", 0},     {1, "fallback_icon_url", "f.png", 0}, {1, "feature_flag", "", 0},
      {1, "enabled", "True", 0},   {1, "url", "http://x/", 0},    {1, "handler", "doit", 0},
      {1, "has_group", "0", 0},    {1, "values_count", "3", 0},   {1, "am.extra", "e", 0},
      {1, "ext.FALLBACKICONURL", "f.png", 0}, {1, "ext.IOS.icon", "i.png", 0},
      {1, "ext.Windows.Icon", "", 1}, {1, "ext.Common.Icon", "", 1},
      {1, "ext.abcdefghijklmnopqrstuvwxyz012345.x", nullptr, -1},
      {1, "section", "A", 0},      {1, "section_text", "Section A", 0}, {1, "verdict", "True", 0},
      {1, "group_key", "", 1},     {1, "bogus", nullptr, -1},
      {2, "handler", "code2", 0},  {2, "has_group", "1", 0},      {2, "group_key", "g2", 0},
      {2, "group_text", "Group two", 0}, {2, "group_type", "gt", 0}, {2, "group_use_grid", "false", 0},
      {2, "text", "a2", 0},        {2, "display", "", 1},         {2, "values_count", "0", 0},
      {4, "path", "a2/c1", 0},     {4, "section", "C", 0},        {5, "kind", nullptr, -1},
      {-1, "kind", nullptr, -1},   {1, nullptr, nullptr, -1},
  };
  for (const Case& c : cases) {
    // S is needed around the field because the last row passes a null one.
    SCOPED_TRACE(std::to_string(c.node) + " " + S(c.field));
    const char* v = tptpl_node_field(c.node, c.field);
    if (c.value) {
      EXPECT_EQ(S(v), c.value);
    } else {
      EXPECT_EQ(v, nullptr);
    }
    EXPECT_EQ(tptpl_node_field_is_null(c.node, c.field), c.is_null);
  }
  // Fields follow the language and platform at reading time.
  tptpl_set_language("de");
  EXPECT_EQ(S(tptpl_node_field(1, "text")), "Erste");
  tptpl_set_platform("iOS");
  EXPECT_EQ(S(tptpl_node_field(1, "icon")), "i.png");
  EXPECT_EQ(S(tptpl_node_field(1, "verdict")), "True");  // fixed at render time

  // A section has no values and gives 0; an index past the nodes gives -1.
  EXPECT_EQ(tptpl_node_value_count(0), 0);
  EXPECT_EQ(tptpl_node_value_count(1), 3);
  EXPECT_EQ(tptpl_node_value_count(9), -1);
  EXPECT_EQ(S(tptpl_node_value_field(1, 0, "text")), "V one");
  // This icon sits in the value's iOS block and is found because the platform was switched to iOS
  // above.
  EXPECT_EQ(S(tptpl_node_value_field(1, 0, "icon")), "vi");
  // The null element keeps its place in the list, so v3 stays at index 2, and its fields read as
  // "" rather than NULL.
  EXPECT_EQ(S(tptpl_node_value_field(1, 1, "key")), "");
  EXPECT_EQ(S(tptpl_node_value_field(1, 2, "default")), "3");
  EXPECT_EQ(tptpl_node_value_field(1, 1, "bogus"), nullptr);
  EXPECT_EQ(tptpl_node_value_field(1, 0, "kind"), nullptr);
  EXPECT_EQ(tptpl_node_value_field(1, 3, "key"), nullptr);
  EXPECT_EQ(tptpl_node_value_field(0, 0, "key"), nullptr);
}

// Null and empty fields are left out, such as a1's empty feature_flag and the path of section A,
// and has_group appears only when true. A null value becomes {} to hold its position.
TEST_F(Render, ResultJson) {
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  EXPECT_EQ(S(tptpl_result_json()),
            R"([{"kind":"section","depth":0,"parent":-1,"key":"A","display":"Section A","text":"Section A",)"
            R"("section":"A"},)"
            R"({"kind":"item","depth":0,"parent":-1,"key":"a1","type":"NativeHandlerButton","display":"First",)"
            R"("text":"First","subtitle":"Subtitle","placeholder":"Type here","default":"doit","icon":"u.png",)"
            R"("fallback_icon_url":"f.png","handler":"doit","url":"http://x/","section":"A","path":"a1",)"
            R"("values":[{"key":"v1","display":"V one","text":"V one","enabled":"True"},{},)"
            R"({"key":"v3","text":"v3","default":"3"}]},)"
            R"({"kind":"item","depth":0,"parent":-1,"key":"a2","type":"NativeHandle","text":"a2",)"
            R"("handler":"code2","section":"A","path":"a2","group_key":"g2","group_type":"gt",)"
            R"("group_use_grid":"false","has_group":true},)"
            R"({"kind":"section","depth":1,"parent":2,"key":"C","text":"C","section":"C","path":"a2"},)"
            R"({"kind":"item","depth":1,"parent":2,"key":"c1","text":"c1","section":"C","path":"a2/c1"}])");
  ASSERT_EQ(tptpl_render("t.json", "a1"), 1);
  // A failed render still gives valid JSON, an empty array.
  EXPECT_EQ(S(tptpl_result_json()), "[]");
}

// Adding even an unrelated entry discards the nodes, so load everything first and render
// afterwards.
TEST_F(Render, BundleChangesDropTheNodes) {
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  ASSERT_EQ(tptpl_add_template("other.json", "{}"), 0);
  EXPECT_EQ(tptpl_node_count(), 0);
  EXPECT_EQ(tptpl_node_field(0, "kind"), nullptr);
}

}  // namespace
