/*
 * Loads a small bundle of templates into TemplateEngine and checks what it lists, renders and
 * reports as errors. A bundle is a JSON object whose values are whole files as strings, and the
 * fixture loads one before each test. Rendering returns a list of nodes and also leaves it in the
 * engine as the current one, which the next render replaces, even a failed one. Nodes a caller has
 * kept must stay usable after that.
 */
#include <gtest/gtest.h>

#include "template_engine.h"
#include "tpjson.h"

using tpshell::TemplateEngine;
using tpshell::TemplateNode;

namespace {

// Escapes a page into a JSON string literal, because the bundle holds each file as text and not as
// a nested object.
std::string quoted(const std::string &s) {
  tpjson::MValue v = tpjson::MValue::string(s);
  return tpjson::to_string(v);
}

// Without a depth limit this gives seven nodes: the section, its four items, and then the section
// and text box of the nested page "sub". At depth 0 only the first five remain.
const char *kPage = R"({"Settings":[
  {"Key":"S","DisplayName":"Section","Items":[
    {"Key":"pick","Type":"MultiValue","DisplayName":"Pick","Values":[
       {"Key":"a","DisplayName":"A","DefaultValue":"true"},{"Key":"b","DisplayName":"B","DefaultValue":"True"}]},
    {"Key":"both","Type":"NativeHandlerButton","DefaultValue":"Cmd",
     "Extension":{"UWP":{"NativeHandlerParameter":"ext"}},"AdvanceMenu":{"NativeHandlerParameter":"am"}},
    {"Key":"amOnly","Type":"NativeHandle","AdvanceMenu":{"NativeHandlerParameter":"am2","NativeHandlerCode":"Code2"}},
    {"Key":"sub","Type":"PageGroup","Group":{"Settings":[{"Key":"T","Items":[{"Key":"deep","Type":"TextBox"}]}]}}
  ]}]})";

const char *kOther = R"({"Settings":[{"Key":"O","Items":[{"Key":"o1","Type":"MultiValue","Values":[{"Key":"x"}]},
  {"Key":"o2","Type":"MultiValue","Values":[{"Key":"y","DisplayName":"Y"}]}]}]})";

std::string bundle() {
  return "{\"page.json\":" + quoted(kPage) + ",\"other.json\":" + quoted(kOther) +
         ",\"strings.json\":" + quoted(R"({"en":{"Hello":"Hi"}})") + ",\"notes.txt\":\"x\"}";
}

struct MenusEngine : ::testing::Test {
  TemplateEngine e;
  // A fatal failure in SetUp keeps the test body from running on an engine without templates.
  void SetUp() override { ASSERT_TRUE(e.loadBundle(bundle(), "en", "iOS", "desktop")) << e.lastError(); }
};

TEST_F(MenusEngine, LoadListsJsonEntriesAndResets) {
  EXPECT_EQ(e.templateNames(), (std::vector<std::string>{"page.json", "other.json", "strings.json"}));
  // The count covers notes.txt as well, while the names above leave it out.
  EXPECT_EQ(e.entryCount(), 4);
  EXPECT_EQ(e.translate("Hello"), "Hi");
  EXPECT_EQ(e.translate("Nope"), "Nope");

  EXPECT_FALSE(e.loadBundle("", "en", "iOS", "desktop"));
  EXPECT_FALSE(e.lastError().empty());
  EXPECT_TRUE(e.templateNames().empty());  // reset before the failed load

  // A platform the parser does not know does not stop the load.
  EXPECT_TRUE(e.loadBundle(bundle(), "xx", "Amiga", "desktop"));
  EXPECT_EQ(e.lastError(), "");
  EXPECT_EQ(e.platform(), "Amiga");
}

TEST_F(MenusEngine, RenderReadsNodesAndErrors) {
  auto none = e.render("page.json", std::nullopt);
  // No page and an empty page path both mean the top page.
  EXPECT_EQ(e.render("page.json", std::string()), none);
  ASSERT_GE(none.size(), 5u);
  EXPECT_TRUE(none[0].isSection);
  // The count is for the choices of a value row: "pick" has two, while a section reports 0
  // although it has items.
  EXPECT_EQ(none[0].children, 0);
  EXPECT_EQ(none[1].children, 2);
  EXPECT_EQ(none[1].index, 1);
  const TemplateNode &deep = none.back();
  EXPECT_EQ(deep.key, "deep");
  EXPECT_EQ(deep.depth, 1);
  EXPECT_EQ(deep.path, "sub/deep");

  EXPECT_TRUE(e.render("missing.json", std::nullopt).empty());
  EXPECT_TRUE(e.nodes().empty());
  EXPECT_FALSE(e.lastError().empty());
  EXPECT_FALSE(e.render("page.json", std::string("sub")).empty());
  EXPECT_EQ(e.lastError(), "");
  // Rendering "sub" directly gives only its own section and text box.
  EXPECT_EQ(e.nodes().size(), 2u);
}

TEST_F(MenusEngine, RenderPageFillsParametersAndRestoresDepth) {
  auto nodes = e.renderPage("page.json", std::nullopt, 0);
  ASSERT_EQ(nodes.size(), 5u);  // the nested page is left out at depth 0
  EXPECT_EQ(nodes[0].handler, "");
  // "both" has a parameter in two places, and the one under Extension wins over the one in
  // AdvanceMenu. "amOnly" below falls back to AdvanceMenu for its parameter and its handler.
  EXPECT_EQ(nodes[2].parameter, "ext");
  EXPECT_EQ(nodes[2].handler, "Cmd");
  EXPECT_EQ(nodes[3].parameter, "am2");
  EXPECT_EQ(nodes[3].handler, "Code2");
  // The parameters are filled in on the returned copy only; the engine's own nodes stay without
  // them.
  for (const auto &n : e.nodes()) EXPECT_EQ(n.parameter, "");
  // A failed limited render still restores "no limit".
  EXPECT_TRUE(e.renderPage("missing.json", std::nullopt, 0).empty());
  EXPECT_EQ(e.render("page.json", std::nullopt).size(), 7u);
}

TEST_F(MenusEngine, ValuesStayWithTheirNodeAfterAnotherRender) {
  auto page = e.render("page.json", std::nullopt);
  auto values = TemplateEngine::values(page[1]);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].key, "a");
  EXPECT_FALSE(values[0].isDefault);  // only "True" counts
  EXPECT_TRUE(values[1].isDefault);
  EXPECT_TRUE(TemplateEngine::values(page[0]).empty());

  // The other template's node 1 has other choices; the settings row keeps its own.
  (void)e.render("other.json", std::nullopt);
  ASSERT_EQ(TemplateEngine::values(page[1]).size(), 2u);
  EXPECT_EQ(TemplateEngine::values(page[1])[1].display, "B");
  // The lookup by index reads the current render, now other.json, where node 1 is "o1". Its choice
  // has no display name and so gives an empty one.
  EXPECT_EQ(e.values(1), (std::vector<std::pair<std::string, std::string>>{{"x", ""}}));
}

}  // namespace
