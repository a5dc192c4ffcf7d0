/*
 * Checks how a template's items become a flat list of focusable nodes, arranged in rows and
 * columns within sections, and how focus moves between them. Tests add a template, choose the form
 * factor or column setting, build the model and then query nodes by index. The model is shared
 * state inside the library: changing the form factor or rendering a template drops it, so a build
 * has to come before the queries.
 */
#include <string>

#include "util.h"

namespace {

class Focus : public Tptpl {};

// Builds the inside of a JSON array: items(3, "i") gives objects with the keys i0, i1 and i2. The
// comma goes before each object but the first, so the result can be pasted between brackets.
std::string items(int n, const char* prefix) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += std::string(R"({"Key":")") + prefix + std::to_string(i) + "\"}";
  }
  return out;
}

TEST_F(Focus, FormFactorAndSettings) {
  EXPECT_EQ(S(tptpl_form_factor()), "desktop");
  // Names are matched without regard to case and stored in lower case. An unknown or empty name
  // gives 1 and null gives -1, and the previous form factor stays.
  EXPECT_EQ(tptpl_set_form_factor("TV"), 0);
  EXPECT_EQ(S(tptpl_form_factor()), "tv");
  EXPECT_EQ(tptpl_set_form_factor("phone"), 1);
  EXPECT_EQ(tptpl_set_form_factor(""), 1);
  EXPECT_EQ(tptpl_set_form_factor(nullptr), -1);
  EXPECT_EQ(S(tptpl_form_factor()), "tv");

  ASSERT_EQ(tptpl_add_template("t.json", (R"({"Settings":[{"Key":"S","Items":[)" + items(3, "i") + "]}]}").c_str()), 0);
  ASSERT_EQ(tptpl_focus_build("t.json", nullptr), 0);
  EXPECT_EQ(tptpl_focus_count(), 3);
  // The inset is held between 0 and 25, so 40 is reported as 25 and the later -3 as 0.
  tptpl_set_tv_safe_inset(40);
  EXPECT_EQ(tptpl_focus_count(), 3);  // the inset keeps the model
  EXPECT_NE(S(tptpl_tv_layout_json()).find("\"safe_inset\":25,"), std::string::npos);
  tptpl_set_tv_safe_inset(-3);
  EXPECT_NE(S(tptpl_tv_layout_json()).find("\"safe_inset\":0,"), std::string::npos);
  // A new form factor discards the built model, so the count falls to 0, the index to -1 and the
  // focus JSON to null.
  EXPECT_EQ(tptpl_set_form_factor("handheld"), 0);
  EXPECT_EQ(tptpl_focus_count(), 0);
  EXPECT_EQ(tptpl_focus_index(), -1);
  EXPECT_EQ(tptpl_focus_json(), nullptr);

  // Out-of-range settings are accepted but read back as usable numbers: 1 column and 10 rows. The
  // layout JSON works without a model and just lists no sections, while the focus JSON needs one.
  tptpl_set_tv_columns(-3);
  EXPECT_EQ(tptpl_tv_columns(), 1);
  tptpl_set_tv_rows(0);
  EXPECT_EQ(tptpl_tv_rows(), 10);
  EXPECT_EQ(S(tptpl_tv_layout_json()), R"({"form":"handheld","columns":1,"rows":10,"safe_inset":0,"sections":[]})");
}

TEST_F(Focus, AutomaticColumns) {
  // The first two fields are raw JSON, so quoted and bare values can both be tried. Flags ignore
  // case and outer spaces, and counts may be hexadecimal. A count of 33 or none at all gives 5
  // columns, and without UseGrid the count is ignored and the result is 1. A setting of 0 leaves
  // the choice to the template, while 2 wins over its count of 4.
  struct Case {
    const char* use_grid;
    const char* count;  // nullptr: absent
    int setting;
    int cols;
  } cases[] = {
      {"\" TRUE \"", "\"0x4\"", 0, 4}, {"\"true\"", "\"33\"", 0, 5}, {"\"true\"", nullptr, 0, 5},
      {"\"true\"", "\"1\"", 0, 1},     {"\"false\"", "\"4\"", 0, 1}, {nullptr, "\"4\"", 0, 1},
      {"true", "3", 0, 3},             {"\"true\"", "\"4\"", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.use_grid ? c.use_grid : "-") + " " + (c.count ? c.count : "-"));
    tptpl_init();
    tptpl_set_tv_columns(c.setting);
    std::string t = "{";
    if (c.use_grid) t += std::string("\"UseGrid\":") + c.use_grid + ",";
    if (c.count) t += std::string(R"("Extension":{"iOS":{"SuggestColumnCount":)") + c.count + "}},";
    t += R"("Settings":[{"Key":"S","Items":[)" + items(6, "i") + "]}]}";
    ASSERT_EQ(tptpl_add_template("t.json", t.c_str()), 0);
    ASSERT_EQ(tptpl_focus_build("t.json", nullptr), 0) << tptpl_last_error();
    EXPECT_EQ(tptpl_tv_columns(), c.cols);
  }
}

TEST_F(Focus, MovesInAGrid) {
  // Section S: 5 entries in 3 columns; E: nothing focusable; T: 2 entries.
  std::string t = R"({"UseGrid":"true","Extension":{"iOS":{"SuggestColumnCount":"3"}},"Settings":[
    {"Key":"S","Items":[)" + items(5, "s") + R"(]},
    {"Key":"E","Items":[{"Key":"p","Type":"ThingPreProcess"},{"Key":"q","Extension":{"UWP":{"Focusable":"false"}}}]},
    {"Key":"T","Items":[)" + items(2, "t") + "]}]}";
  ASSERT_EQ(tptpl_add_template("t.json", t.c_str()), 0);
  ASSERT_EQ(tptpl_focus_build("t.json", nullptr), 0);
  ASSERT_EQ(tptpl_focus_count(), 7);
  // Indexes 0 to 2 form the first row of S, 3 and 4 the second, 5 and 6 the row of T. Down from 2
  // finds no third column and takes the last node, 4. Down from 3 skips the empty section E and
  // keeps its column, reaching 5. Moves do not wrap: right from 4 gives -1. Directions ignore case
  // but not a trailing space, and a start outside the list gives -1.
  struct Case {
    int from;
    const char* dir;
    int to;
  } cases[] = {
      {2, "down", 4}, {4, "up", 1},    {4, "right", -1}, {3, "left", -1}, {0, "right", 1}, {1, "left", 0},
      {0, "up", -1},  {3, "down", 5},  {4, "down", 6},   {5, "up", 3},    {6, "up", 4},    {6, "down", -1},
      {6, "right", -1}, {3, "first", 0}, {0, "last", 6}, {0, "UP", -1},   {1, "Down", 4},  {1, "down ", -1},
      {7, "up", -1},  {-1, "up", -1},  {0, nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tptpl_focus_move(c.from, c.dir), c.to) << c.from << " " << S(c.dir);
  }
  // Section E stays in the output with no items and first -1, so the nodes of T carry section 2.
  // Rows start again at 0 in each section.
  EXPECT_EQ(S(tptpl_focus_json()),
            R"({"form":"desktop","columns":3,"rows":10,"default":0,"current":0,"sections":[)"
            R"({"key":"S","cols":3,"items":5,"first":0},{"key":"E","cols":3,"items":0,"first":-1},)"
            R"({"key":"T","cols":3,"items":2,"first":5}],"nodes":[)"
            R"({"path":"s0","row":0,"col":0,"section":0},{"path":"s1","row":0,"col":1,"section":0},)"
            R"({"path":"s2","row":0,"col":2,"section":0},{"path":"s3","row":1,"col":0,"section":0},)"
            R"({"path":"s4","row":1,"col":1,"section":0},{"path":"t0","row":0,"col":0,"section":2},)"
            R"({"path":"t1","row":0,"col":1,"section":2}]})");
  EXPECT_EQ(S(tptpl_focus_field(4, "row")), "1");
  EXPECT_EQ(S(tptpl_focus_field(4, "col")), "1");
  EXPECT_EQ(S(tptpl_focus_field(4, "grid")), "1");
  EXPECT_EQ(S(tptpl_focus_field(5, "section")), "T");
  EXPECT_EQ(S(tptpl_focus_field(5, "section_index")), "2");
  // This is not the node index, which is 5. The value fits a count from 0 over headings and
  // skipped items too: S 0, s0 to s4 1 to 5, E 6, p 7, q 8, T 9, t0 10.
  EXPECT_EQ(S(tptpl_focus_field(5, "index")), "10");
  EXPECT_EQ(S(tptpl_focus_field(0, "focused")), "1");
  EXPECT_EQ(tptpl_focus_unreachable_count(), 0);
}

TEST_F(Focus, PagesOfOneColumn) {
  std::string t = R"({"Settings":[{"Key":"S","Items":[)" + items(25, "i") + "]}]}";
  ASSERT_EQ(tptpl_add_template("t.json", t.c_str()), 0);
  ASSERT_EQ(tptpl_focus_build("t.json", nullptr), 0);
  // A page is ten rows, here ten nodes. From 20 the target 30 lies past the end and is cut to 24,
  // and paging at the last node returns that node rather than -1.
  EXPECT_EQ(tptpl_focus_move(0, "pagedown"), 10);
  EXPECT_EQ(tptpl_focus_move(20, "pagedown"), 24);
  EXPECT_EQ(tptpl_focus_move(24, "pagedown"), 24);
  EXPECT_EQ(tptpl_focus_move(5, "pageup"), 0);
  EXPECT_EQ(tptpl_focus_move(3, "left"), -1);
  EXPECT_EQ(tptpl_focus_move(3, "right"), -1);
  // Pages count from 0: entry 24 divided by 10 gives page 2, and 25 entries need 3 pages.
  EXPECT_EQ(S(tptpl_focus_field(24, "page")), "2");
  EXPECT_NE(S(tptpl_tv_layout_json()).find(R"({"key":"S","cols":1,"rows":10,"items":25,"pages":3,"first":0})"),
            std::string::npos);
}

TEST_F(Focus, DefaultFocusUnreachableAndFields) {
  // The three items get their fields from different places: a has its handler in DefaultValue, b
  // in AdvanceMenu, and extension values are read from iOS as well as UWP. The raw string leaves
  // the escapes in the section key for the JSON parser to decode.
  const char* t = R"({"Settings":[
    {"Key":"S\"\t\u0001","Items":[{"Key":"a","Type":"NativeHandler","DefaultValue":"h",
                                  "Extension":{"iOS":{"FakeButton":"fb","Enabled":"True"}}},
                                 {"Key":"b","Type":"Button","AdvanceMenu":{"NativeHandlerCode":"nc","Url":"u"}},
                                 {"Key":"c","Extension":{"UWP":{"DefaultFocus":" true","Icon":"ic"}},
                                  "Group":{"Settings":[{"Key":"In","Items":[{"Key":"x"}]}]}}]}]})";
  ASSERT_EQ(tptpl_add_template("t.json", t), 0);
  tptpl_set_tv_columns(2);
  ASSERT_EQ(tptpl_focus_build("t.json", nullptr), 0);
  EXPECT_EQ(tptpl_focus_count(), 3);  // nested group items are not entries
  // The leading space in " true" is ignored, so c is the default, and the build also makes it the
  // current entry.
  EXPECT_EQ(tptpl_focus_default(), 2);
  EXPECT_EQ(tptpl_focus_index(), 2);
  EXPECT_EQ(tptpl_focus_unreachable_count(), 0);
  EXPECT_EQ(S(tptpl_focus_field(0, "handler")), "h");
  EXPECT_EQ(S(tptpl_focus_field(1, "handler")), "nc");
  EXPECT_EQ(S(tptpl_focus_field(1, "url")), "u");
  EXPECT_EQ(S(tptpl_focus_field(0, "fake_button")), "fb");
  EXPECT_EQ(S(tptpl_focus_field(0, "enabled")), "True");
  EXPECT_EQ(S(tptpl_focus_field(2, "icon")), "ic");
  EXPECT_EQ(S(tptpl_focus_field(2, "has_group")), "1");
  // An entry with a group names the page it opens; one without gives an empty text, not null.
  EXPECT_EQ(S(tptpl_focus_field(2, "child_page")), "c");
  EXPECT_EQ(S(tptpl_focus_child_page(0)), "");
  // Field names and keys are matched by case; an unknown field or an index past the end gives
  // null.
  EXPECT_EQ(tptpl_focus_field(2, "Key"), nullptr);
  EXPECT_EQ(tptpl_focus_field(3, "key"), nullptr);
  EXPECT_EQ(tptpl_focus_find("C"), -1);
  EXPECT_EQ(tptpl_focus_find("c"), 2);
  EXPECT_EQ(tptpl_focus_parent(2), -1);
  EXPECT_EQ(tptpl_focus_set(1), 0);
  // An index past the end is refused with 1 and the focus stays on entry 1.
  EXPECT_EQ(tptpl_focus_set(3), 1);
  EXPECT_EQ(tptpl_focus_index(), 1);
  // The decoded quote, tab and control character are escaped again, since written raw they would
  // break the JSON.
  EXPECT_NE(S(tptpl_focus_json()).find(R"("key":"S\"\t\u0001")"), std::string::npos);

  EXPECT_EQ(tptpl_focus_unreachable(0), nullptr);

  // A host render drops the model.
  ASSERT_EQ(tptpl_render("t.json", nullptr), 0);
  EXPECT_EQ(tptpl_focus_count(), 0);
}

TEST_F(Focus, EmptyPage) {
  // The only item is of a preprocess type and takes no focus. The build still succeeds, with -1
  // for the default and current entry and the section listed as empty.
  ASSERT_EQ(tptpl_add_template("t.json", R"({"Settings":[{"Key":"S","Items":[{"Key":"p","Type":"XPreProcess"}]}]})"), 0);
  ASSERT_EQ(tptpl_focus_build("t.json", nullptr), 0);
  EXPECT_EQ(tptpl_focus_count(), 0);
  EXPECT_EQ(tptpl_focus_default(), -1);
  EXPECT_EQ(S(tptpl_focus_json()),
            R"({"form":"desktop","columns":1,"rows":10,"default":-1,"current":-1,"sections":[)"
            R"({"key":"S","cols":1,"items":0,"first":-1}],"nodes":[]})");
  // A null name gives -1 and an unknown template 1.
  EXPECT_EQ(tptpl_focus_build(nullptr, nullptr), -1);
  EXPECT_EQ(tptpl_focus_build("missing.json", nullptr), 1);
  EXPECT_EQ(tptpl_focus_count(), 0);
}

}  // namespace
