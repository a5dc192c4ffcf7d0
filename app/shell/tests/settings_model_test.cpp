/*
 * Checks how template nodes turn into settings rows, how row values travel to and from a store,
 * and what the quick-add source and the fixed captions contain. Most cases build nodes in memory
 * and compare the kind, the row spec or a converted slider value. The container case alone touches
 * disk: it binds TemplateRowValues to a store and a container name, and the node's key then picks
 * the value inside that container.
 */
#include <gtest/gtest.h>

#include "settings_model.h"
#include "store_engine.h"
#include "template_rows.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {

// Fields not set here keep TemplateNode's defaults, so a test sets just what it is about. Tests
// that store values pass their own key, since values are kept under it.
TemplateNode node(const std::string &type, const std::string &key = "k") {
  TemplateNode n;
  n.type = type;
  n.key = key;
  n.display = "Shown";
  return n;
}

}  // namespace

TEST(TemplateRows, KindByExactTypeString) {
  using K = TemplateRowKind;
  const std::vector<std::pair<const char *, K>> table = {
      {"PageGroup", K::pageButton},
      {"ToggleSwitch", K::toggle},
      {"TextBox", K::textField},
      {"MultiValue", K::picker},
      {"Slider", K::slider},
      {"RuntimeConfig", K::info},
      {"RuntimeConfigDisclosureIndicator", K::info},
      {"RuntimeConfigDetailDisclosureButton", K::info},
      {"NativeHandler", K::handler},
      {"NativeHandlerButton", K::handler},
      {"NativeHandlerDetailButton", K::handler},
      {"NativeHandlerDisclosureIndicator", K::handler},
      {"NativeHandlerPreProcess", K::handler},
      {"UIElement", K::none},
      {"unsupported", K::none},
      {"toggleswitch", K::none},  // letter case counts
      {"Bogus", K::none},
      {"", K::none},
  };
  for (const auto &[type, kind] : table) EXPECT_EQ(templateRowKind(node(type)), kind) << type;
  // The section flag wins over the type: this node would otherwise be a toggle.
  TemplateNode section = node("ToggleSwitch");
  section.isSection = true;
  EXPECT_EQ(templateRowKind(section), K::header);
}

TEST(TemplateRows, SpecTexts) {
  TemplateNode h = node("");
  h.isSection = true;
  h.display = "Display";
  TemplateRowSpec s = templateRowSpec(h);
  EXPECT_EQ(s.title, "Display");  // no text: the display
  EXPECT_EQ(s.topInset, 14);
  h.text = "Text";
  h.depth = 2;
  s = templateRowSpec(h);
  EXPECT_EQ(s.title, "Text");
  EXPECT_EQ(s.topInset, 6);

  TemplateNode t = node("TextBox");
  EXPECT_EQ(templateRowSpec(t).placeholder, "value");
  t.placeholder = "host";
  EXPECT_EQ(templateRowSpec(t).placeholder, "host");

  TemplateNode p = node("MultiValue");
  // A picker is never left without options: with no values and no default it gets a dash whose key
  // is empty.
  EXPECT_EQ(templateRowSpec(p).options, (std::vector<std::pair<std::string, std::string>>{{"\u2014", ""}}));
  p.defaultValue = "b";
  EXPECT_EQ(templateRowSpec(p).options, (std::vector<std::pair<std::string, std::string>>{{"b", "b"}}));
  // Given values replace the option made from the default. Pairs run label first, then key, so
  // a/Alpha becomes {"Alpha", "a"}, and an empty label falls back to the key.
  p.values = {{"a", "Alpha", false}, {"b", "", true}};
  EXPECT_EQ(templateRowSpec(p).options,
            (std::vector<std::pair<std::string, std::string>>{{"Alpha", "a"}, {"b", "b"}}));

  TemplateNode r = node("NativeHandlerButton");
  EXPECT_EQ(templateRowSpec(r).badge, "");
  r.handler = "GoBack";
  EXPECT_EQ(templateRowSpec(r).badge, "GoBack");
  EXPECT_EQ(templateRowSpec(node("RuntimeConfig")).typeText, "RuntimeConfig");
}

TEST(TemplateRows, SwitchDefaultsAndSliderTexts) {
  for (const char *on : {"True", "true"}) EXPECT_TRUE(switchDefault(on)) << on;
  for (const char *off : {"TRUE", "tRue", "", "1", "yes", " true"}) EXPECT_FALSE(switchDefault(off)) << off;

  // The whole text must be a finite number. A stray space or letter, "nan" or "inf" gives the
  // middle, 0.5.
  const std::vector<std::pair<std::optional<std::string>, double>> reads = {
      {std::nullopt, 0.5}, {"", 0.5},   {"0.25", 0.25}, {"1", 1},      {"0", 0},
      {" 0.3", 0.5},       {"0.3 ", 0.5}, {"0.3x", 0.5},  {"abc", 0.5}, {"nan", 0.5}, {"inf", 0.5},
  };
  for (const auto &[text, value] : reads) EXPECT_EQ(sliderValue(text), value) << text.value_or("(none)");
  EXPECT_EQ(sliderText(0.25), "0.25");
  EXPECT_EQ(sliderText(0.1), "0.1");
  // Exact equality is meant: the text needs enough digits to read back as the same double, yet 0.1
  // must still print as "0.1".
  for (double v : {1.0 / 3, 0.001, 0.999, 0.7}) EXPECT_EQ(sliderValue(sliderText(v)), v);
  // Positions run from 0 to 1000, so 250 gives 250 / 1000 = 0.25, and anything outside is clamped
  // to the ends.
  EXPECT_EQ(sliderValueAt(250), 0.25);
  EXPECT_EQ(sliderValueAt(-5), 0);
  EXPECT_EQ(sliderValueAt(1001), 1);
  for (int pos : {0, 1, 333, 999, 1000}) EXPECT_EQ(sliderPosition(sliderValueAt(pos)), pos);
  EXPECT_EQ(sliderPosition(7.0), 1000);
  EXPECT_EQ(sliderPosition(-1.0), 0);
}

TEST(TemplateRows, ValuesLiveInTheTemplatesContainer) {
  tp_test::TempDir tmp("tpshell-template-rows");
  auto store = StoreEngine::create(tmp / "store");
  ASSERT_TRUE(store->open());
  TemplateRowValues values(*store, "settings.json");

  TemplateNode sw = node("ToggleSwitch", "autoplay");
  sw.defaultValue = "true";
  EXPECT_TRUE(values.switchOn(sw));
  values.setSwitch(sw, false);
  EXPECT_FALSE(values.switchOn(sw));
  // The fallback passed is true, so false can only come from the stored value.
  EXPECT_FALSE(store->boolValue("settings.json", "autoplay", true));
  EXPECT_TRUE(TemplateRowValues(*store, "other.json").switchOn(sw));  // another template's container

  TemplateNode pick = node("MultiValue", "quality");
  pick.defaultValue = "hd";
  EXPECT_EQ(values.pickerKey(pick), "hd");
  values.setPickerKey(pick, "");
  EXPECT_EQ(values.pickerKey(pick), "");  // a stored empty key is a choice

  TemplateNode sl = node("Slider", "volume");
  EXPECT_EQ(values.slider(sl), 0.5);
  values.setSlider(sl, 0.25);
  EXPECT_EQ(store->string("settings.json", "volume"), "0.25");
  // Written past setSlider to plant text that is no number; reading it gives 0.5 again.
  store->setString("settings.json", "volume", "loud");
  EXPECT_EQ(values.slider(sl), 0.5);

  TemplateNode tx = node("TextBox", "host");
  EXPECT_EQ(values.text(tx), "");
  values.setText(tx, " a b ");
  EXPECT_EQ(values.text(tx), " a b ");

  // Every write is saved: a fresh store reads them back.
  auto again = StoreEngine::create(tmp / "store");
  // The first store is still alive here, so the values must have reached the disk without its
  // closing.
  ASSERT_TRUE(again->open());
  EXPECT_EQ(again->string("settings.json", "host"), " a b ");
  EXPECT_FALSE(again->boolValue("settings.json", "autoplay", true));
}

TEST(SettingsModel, QuickAddAndTexts) {
  const MediaSource s = quickAddSource(" Den ", "");
  EXPECT_EQ(s.id, "tpfs");
  EXPECT_EQ(s.displayName, " Den ");  // taken as typed
  EXPECT_EQ(s.runtimeType, "TPFS");
  // An empty address stays empty; the default URL is not filled in.
  EXPECT_EQ(s.serverURL, "");
  EXPECT_EQ(s.key, std::nullopt);
  EXPECT_TRUE(s.folder.empty() && s.userName.empty() && s.password.empty());
  EXPECT_EQ(s.settingsJSON, buildSettingsJSON("TPFS", " Den ", "", "", "", "", std::nullopt));
  EXPECT_EQ(std::string(quickAddDefaultURL), "http://localhost:3323");

  EXPECT_EQ(savedBadge(0), "0 saved");
  EXPECT_EQ(templatesBadge(12), "12 templates");
  EXPECT_EQ(previewCaption(3), "SERVER TEMPLATE: newserver.json (3 nodes)");
  EXPECT_EQ(templateEmptyText(std::nullopt), "This template rendered no rows for this platform.");
  EXPECT_EQ(templateEmptyText(std::string("bad page")), "bad page");
}
