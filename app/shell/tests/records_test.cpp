/*
 * Checks the plain records passed around the shell: browse items, home rows and cells, template
 * nodes, remote state, version lines and the start section. Several are built from JSON, where the
 * rule is to tolerate odd values: a bad field falls back or is dropped, and a row is refused if
 * its kind is outside the table. `RemoteState` is different in that it folds a series of reports
 * into one state, so the order of the reports matters. Identity, equality and hash are tested
 * separately because they do not cover the same fields.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "records.h"
#include "sections.h"
#include "tpjson.h"

using namespace tpshell;

namespace {
tpjson::Document parse(const char *text) {
  tpjson::Document d;
  // A parse failure is recorded but does not stop the helper, so the document is returned either
  // way.
  EXPECT_TRUE(d.parse(std::string_view(text)));
  return d;
}
// Builds an item under "/m/" with zero size and time and no URL, for tests that look at the name
// alone.
BrowseItem file(const std::string &name, bool folder = false) {
  return BrowseItem{name, "/m/" + name, folder, 0, 0, std::nullopt, "", "TPFS", ""};
}
}  // namespace

TEST(Records, BrowseItemTitles) {
  struct Case {
    const char *name;
    bool folder;
    const char *title;
  } cases[] = {
      {"Some_Movie.2019.1080p.mkv", false, "Some Movie 2019 1080p"},
      {"Season.01", true, "Season.01"},
      {"clip", false, "clip"},
      {"a_b", false, "a b"},
      {".hidden", false, " hidden"},
  };
  // A file loses its extension, then dots and underscores become spaces; a folder name is left
  // alone. The leading dot of ".hidden" does not start an extension, so it turns into a space.
  for (const auto &c : cases) EXPECT_EQ(file(c.name, c.folder).title(), c.title) << c.name;
}

TEST(Records, BrowseItemIdentityAndEquality) {
  BrowseItem local{"x.mkv", "/Users/a/Movies/x.mkv", false, 10, 5, "/Users/a/Movies/x.mkv", "", "TPFS", ""};
  EXPECT_EQ(local.id(), ":/Users/a/Movies/x.mkv");
  BrowseItem other = local;
  EXPECT_EQ(local, other);
  EXPECT_EQ(std::hash<BrowseItem>{}(local), std::hash<BrowseItem>{}(other));
  other.url.reset();  // absent equals only absent
  EXPECT_NE(local, other);
  std::unordered_set<BrowseItem> set{local, other};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Records, RawValueTables) {
  // There are 16 kinds with raw values from 0 to 15, so 16 and -1 lie just outside at either end.
  EXPECT_FALSE(rowKindFromRaw(16));
  EXPECT_FALSE(rowKindFromRaw(-1));
  EXPECT_EQ(rowKindFromRaw(8), RowKind::unmatched);
  EXPECT_STREQ(systemImage(RowKind::continueWatching), "play.circle");
  EXPECT_STREQ(systemImage(RowKind::unmatched), "questionmark.folder");
  EXPECT_STREQ(systemImage(RowKind::picture), "photo");
  EXPECT_EQ(allRowKinds().size(), 16u);
  EXPECT_FALSE(resumeActionFromRaw(3));
  EXPECT_EQ(resumeActionFromRaw(1), ResumeAction::resume);
}

TEST(Records, HomeCellFromResultIsLenient) {
  // Mixes wrong types and ranges: the resume action 7 is not in the table and becomes `start`, the
  // year is a number given as text and is converted, and any nonzero `playable` counts as true.
  auto d = parse(R"({"item_id":"tpfs:/a","resume_action":7,"year":"2019","season":null,"episode":3,
                     "playable":2,"progress_fraction":0.5,"poster_url":"","imdb_id":5})");
  HomeCell c = HomeCell::fromJson(d.root());
  EXPECT_EQ(c.itemID, "tpfs:/a");
  EXPECT_EQ(c.title, "(untitled)");
  EXPECT_EQ(c.resume, ResumeAction::start);
  EXPECT_EQ(c.year, 2019);
  EXPECT_FALSE(c.season);
  EXPECT_EQ(c.episode, 3);
  EXPECT_TRUE(c.playable);
  EXPECT_FALSE(c.posterURL);  // the empty text counts as absent
  EXPECT_FALSE(c.imdbID);     // not a text

  HomeCell d2 = c;
  // Progress leaves the id unchanged but alters equality and hash, so a cell can be recognised as
  // the same one and still be seen to have changed.
  d2.progress = 0.6;
  EXPECT_EQ(c.id(), d2.id());
  EXPECT_NE(c, d2);
  EXPECT_NE(std::hash<HomeCell>{}(c), std::hash<HomeCell>{}(d2));
}

TEST(Records, HomeRowKindsOutsideTheTableAreLeftOut) {
  auto d = parse(R"([{"index":3,"kind":16},{"index":4,"kind":"5","cells":[{"title":"t"}],"truncated":1},
                     {"index":5,"cells":[1,2]}])");
  // An unknown kind loses the whole row, unlike an unknown value within a cell.
  EXPECT_FALSE(HomeRow::fromJson(d.root().at(0)));
  auto r = HomeRow::fromJson(d.root().at(1));
  ASSERT_TRUE(r);
  // The kind was given as the text "5" and is read as the number 5.
  EXPECT_EQ(r->kind, RowKind::favourites);
  ASSERT_EQ(r->cells.size(), 1u);
  EXPECT_EQ(r->cells[0].title, "t");
  EXPECT_TRUE(r->truncated);
  auto r2 = HomeRow::fromJson(d.root().at(2));
  ASSERT_TRUE(r2);
  // A row without a kind is accepted and gets this one. Its cells 1 and 2 are not objects and are
  // skipped.
  EXPECT_EQ(r2->kind, RowKind::continueWatching);
  EXPECT_TRUE(r2->cells.empty());
}

TEST(Records, TemplateNodeWidgetsMatchExactly) {
  // The capital in "Section" and the space after "ToggleSwitch" are deliberate near misses:
  // neither is trimmed or folded to match.
  auto d = parse(R"({"kind":"Section","type":"ToggleSwitch ","values_count":4,"default":"on"})");
  TemplateNode n = TemplateNode::fromParser(2, d.root());
  EXPECT_FALSE(n.isSection);
  EXPECT_EQ(n.widget(), TemplateWidget::unsupported);
  EXPECT_EQ(n.children, 4);
  EXPECT_EQ(n.defaultValue, "on");
  // The id is the index given to `fromParser`, not something read from the document.
  EXPECT_EQ(n.id(), 2);
  for (const char *t : {"toggleswitch", "unsupported"}) {
    n.type = t;
    EXPECT_EQ(n.widget(), TemplateWidget::unsupported);
  }
  n.type = "NativeHandlerPreProcess";
  EXPECT_EQ(n.widget(), TemplateWidget::nativeHandlerPreProcess);
  // The raw lookup gives nothing for an unknown name; it is `widget()` that turns this into
  // `unsupported`.
  EXPECT_FALSE(templateWidgetFromRaw("unsupported ").has_value());
}

TEST(Records, RemoteStateFollowsReports) {
  RemoteState s;
  EXPECT_EQ(s.lastCommand, "\u2014");
  EXPECT_EQ(s.playbackState, -1);
  EXPECT_FALSE(s.isPlaying());

  RemoteReport r;
  r.state = 2;
  r.durationMs = 90000;
  r.volumePermille = 1000;
  r.uri = "file:///m/a.mkv";
  r.commandName = "Play";
  // `received` returns the new state, so the result has to be assigned for the next report to
  // build on it.
  s = s.received(r);
  EXPECT_FALSE(s.isPlaying());
  // Volume arrives in thousandths: 1000 becomes 100 percent.
  EXPECT_EQ(s.volumePercent, 100);
  EXPECT_EQ(s.title, "a.mkv");
  EXPECT_EQ(s.lastCommand, "Play");

  // Shows which fields persist. A duration of 0 keeps the earlier 90000 ms, or 90 seconds, and a
  // report without a command keeps "Play". A volume of -1 and a missing address instead clear what
  // was known.
  RemoteReport r2;
  r2.state = 1;
  r2.durationMs = 0;
  r2.volumePermille = -1;
  r2.muted = 3;
  s = s.received(r2);
  EXPECT_TRUE(s.isPlaying());
  EXPECT_DOUBLE_EQ(s.durationSeconds, 90.0);
  EXPECT_FALSE(s.volumePercent);
  EXPECT_EQ(s.muted, true);
  EXPECT_EQ(s.lastCommand, "Play");
  EXPECT_FALSE(s.title);
  EXPECT_EQ(s.datagrams, 2);
}

TEST(Records, FreshVersions) {
  EngineVersions v;
  auto lines = v.asLines();
  ASSERT_EQ(lines.size(), 12u);
  int unknown = 0;
  for (const auto &l : lines) unknown += l.second == "?";
  // Eleven of the twelve lines are unknown at first; the remaining one is a count that starts at
  // "0/11".
  EXPECT_EQ(unknown, 11);
  EXPECT_EQ(lines[10], (std::pair<std::string, std::string>{"protocol-clients (dlopen)", "0/11"}));
  EXPECT_EQ(EngineVersions::remoteText(2, 41), "contract 2, 41 commands");
}

TEST(Sections, StartSectionIsAnExactName) {
  struct Case {
    const char *value;
    std::optional<Section> section;
  } cases[] = {{"diagnostics", Section::diagnostics}, {"Diagnostics", std::nullopt},
               {" player", std::nullopt}, {"", std::nullopt}, {"browse", Section::browse}};
  for (const auto &c : cases) {
    // The final 1 overwrites the value left by the previous case. The variable is shared by the
    // whole process, so it is removed after the loop.
    setenv("TP2027_START_SECTION", c.value, 1);
    // The name is neither trimmed nor folded: "Diagnostics" and " player" select no section.
    EXPECT_EQ(startSectionFromEnvironment(), c.section) << c.value;
  }
  unsetenv("TP2027_START_SECTION");
  EXPECT_FALSE(startSectionFromEnvironment());
  EXPECT_EQ(allSections().size(), 6u);
  EXPECT_STREQ(sectionTitle(Section::remote), "Remote");
}
