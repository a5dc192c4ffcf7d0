/*
 * Checks the logic behind the browse views without any window: listing order, titles, row symbols
 * and detail lines, favourites and the add-source form. Most cases pass plain values to free
 * functions and compare the result, with small helpers to build items and pull out their names.
 * The form cases are different, since AddSourceForm keeps state between calls: fields are filled,
 * a kind is selected, and a source or a validation message is then read from what has built up.
 */
#include "browse_model.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace tpshell;

namespace {

// Without a path the item gets "/" plus its name. it.name is read there because name has already
// been moved from.
BrowseItem item(std::string name, bool folder = false, std::string path = {}) {
  BrowseItem it;
  it.name = std::move(name);
  it.isFolder = folder;
  it.path = path.empty() ? "/" + it.name : std::move(path);
  return it;
}

std::vector<std::string> names(const std::vector<BrowseItem>& v) {
  std::vector<std::string> out;
  for (const auto& it : v) out.push_back(it.name);
  return out;
}

}  // namespace

TEST(BrowseOrder, FoldersFirstThenNaturalCaseInsensitiveAndStable) {
  std::vector<BrowseItem> listing = {item("b.mkv"), item("A Folder", true), item("a.mkv"), item("Episode 10.mkv"),
                                     item("Episode 2.mkv")};
  // This copy lets the test show that browseOrder returns a new list and leaves its argument as it
  // was.
  const auto before = listing;
  // Digit runs compare as numbers, so "Episode 2" comes before "Episode 10", and case is ignored.
  // The folder leads whatever its name.
  EXPECT_EQ(names(browseOrder(listing)),
            (std::vector<std::string>{"A Folder", "a.mkv", "b.mkv", "Episode 2.mkv", "Episode 10.mkv"}));
  EXPECT_EQ(listing, before);

  // Equal names under case folding keep the listing's order.
  auto x = item("same.mkv", false, "/x"), y = item("SAME.mkv", false, "/y"), z = item("Z", true);
  // "Z" comes first only because it is a folder. The other two compare equal, and their paths show
  // which was listed first.
  auto sorted = browseOrder({x, y, z});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].name, "Z");
  EXPECT_EQ(sorted[1].path, "/x");
  EXPECT_EQ(sorted[2].path, "/y");
}

TEST(BrowseHeader, TitlesUpButtonAndChipIcons) {
  struct Case {
    std::string folder;
    std::optional<std::string> source;
    std::string title;
    std::string name = {};  // what the listing called the folder
  } cases[] = {
      {"/Movies/2020/", "NAS", "2020"}, {"/Movies/2020", std::nullopt, "2020"}, {"", "NAS", "NAS"},
      {"", std::nullopt, "Network Sources"}, {"/", "NAS", "/"},
      {"64$0", "NAS", "Clips", "Clips"}, {"http://127.0.0.1/feed.xml", "Casts", "Loopback Cast", "Loopback Cast"},
      {"", "NAS", "NAS", ""},
  };
  // A non-empty listing name wins, then the last part of the folder with a trailing slash ignored,
  // then the source, then the fixed text. The root "/" is shown as it is, even when a source is
  // known.
  for (const auto& c : cases) EXPECT_EQ(networkTitle(c.folder, c.source, c.name), c.title) << c.folder;

  EXPECT_FALSE(networkUpEnabled(0));
  // Up needs a value of at least 2; at 1 it is still off.
  EXPECT_FALSE(networkUpEnabled(1));
  EXPECT_TRUE(networkUpEnabled(2));

  EXPECT_EQ(chipIcon("smb"), iconName(ProtocolKind::smb2));
  // An unknown type gets the tpfs icon instead of none.
  EXPECT_EQ(chipIcon("FOO"), iconName(ProtocolKind::tpfs));
  EXPECT_EQ(chipIcon("jellyfin"), iconName(ProtocolKind::jellyfin));
}

TEST(LocalHeader, NameParentCountsAndUpButton) {
  EXPECT_EQ(localTitle("/"), "/");
  EXPECT_FALSE(localUpEnabled("/"));
  EXPECT_TRUE(localUpEnabled("/home"));
  EXPECT_EQ(localTitle("/Users/me/Movies"), "Movies");
  EXPECT_EQ(localParentLine("/Users/me/Movies"), "/Users/me");
  // A trailing slash does not count as a level, so the parent is the same with or without it.
  EXPECT_EQ(localParentLine("/Users/me/Movies/"), "/Users/me");
  EXPECT_EQ(localParentLine("/Users"), "/");
  // The hidden part is left out when it is zero. The nouns do not change with the number, hence "1
  // folders".
  EXPECT_EQ(localCounts(2, 5, 3), "2 folders \u00B7 5 media \u00B7 3 hidden");
  EXPECT_EQ(localCounts(2, 5, 0), "2 folders \u00B7 5 media");
  EXPECT_EQ(localCounts(1, 1, 0), "1 folders \u00B7 1 media");
}

TEST(ItemRow, SymbolsCurrentItemAndDetailLine) {
  // The extension is matched without regard to case, and a name without one gets the video symbol.
  EXPECT_EQ(rowSymbol(item("Song.FLAC")), "music.note");
  EXPECT_EQ(rowSymbol(item("clip.MKV")), "play.rectangle");
  EXPECT_EQ(rowSymbol(item("noext")), "play.rectangle");
  // The folder flag is looked at before the extension.
  EXPECT_EQ(rowSymbol(item("music.mp3", true)), "folder");

  auto a = item("a.mkv", false, "/Users/me/Movies/a.mkv");
  EXPECT_TRUE(isCurrentItem(a, true, "/Users/me/Movies/a.mkv"));
  EXPECT_FALSE(isCurrentItem(a, false, "/Users/me/Movies/a.mkv"));
  // A folder is never the current item, even when its path equals the one playing.
  EXPECT_FALSE(isCurrentItem(item("Movies", true, "/Users/me/Movies/a.mkv"), true, "/Users/me/Movies/a.mkv"));

  // Locale and zone are fixed so that the expected text does not depend on the machine running the
  // test.
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const QTimeZone utc = QTimeZone::utc();
  auto f = item("x.mkv");
  // With neither size nor date a single dash is shown; once the date is known, the dash stands for
  // the missing size alone.
  EXPECT_EQ(detailLine(f, en, utc), QStringLiteral("\u2014"));
  f.mtimeUnix = 1798243200;  // 2026-12-26 00:00 UTC
  EXPECT_EQ(detailLine(f, en, utc), QStringLiteral("\u2014 \u00B7 Dec 26, 2026"));
  f.size = 1500000;
  // Sizes use decimal units: 1500000 / 1000000 = 1.5 MB.
  EXPECT_EQ(detailLine(f, en, utc), QStringLiteral("1.5 MB \u00B7 Dec 26, 2026"));
  // The user's zone decides the day.
  EXPECT_EQ(detailLine(f, en, QTimeZone(-3600)), QStringLiteral("1.5 MB \u00B7 Dec 25, 2026"));
  // Folders get no detail line at all, not even the dash.
  EXPECT_TRUE(detailLine(item("dir", true), en, utc).isEmpty());
}

TEST(Favourites, TokenMetadataAndMenuTitle) {
  auto net = item("a.mkv", false, "/share/a.mkv");
  net.url = "tpfs://host/a.mkv";
  // The URL is preferred as the token; the path is used only when there is no URL.
  EXPECT_EQ(favouriteToken(net), "tpfs://host/a.mkv");
  EXPECT_EQ(favouriteToken(item("b.mkv", false, "/share/b.mkv")), "/share/b.mkv");
  EXPECT_STREQ(favouriteMetadata(item("d", true)), "folder");
  EXPECT_STREQ(favouriteMetadata(net), "file");
  EXPECT_EQ(favouriteTitle(true, true), "Add to Favourites");
  EXPECT_EQ(favouriteTitle(false, false), "Add to Favourites");
  EXPECT_EQ(favouriteTitle(false, true), "Remove from Favourites");
}

TEST(AddSourceForm, SelectKindKeepsTheUrlFieldAsTyped) {
  AddSourceForm form;
  // A finished validation is faked first, to show that choosing another kind discards it.
  form.validationMessage = "Connection validated (TPFS)";
  form.validationOK = true;
  form.selectKind(ProtocolKind::sftp);
  EXPECT_EQ(form.serverURL, "");  // the example is only a placeholder
  EXPECT_FALSE(form.validationMessage);
  EXPECT_FALSE(form.validationOK);
  EXPECT_FALSE(form.canSubmit());
  form.serverURL = " \n";
  form.selectKind(ProtocolKind::nfs);
  EXPECT_EQ(form.serverURL, " \n");
  // A URL of blanks alone counts as empty for submitting, though the typed text itself is left
  // alone.
  EXPECT_FALSE(form.canSubmit());
  form.serverURL = "http://127.0.0.1:1";
  EXPECT_TRUE(form.canSubmit());
  form.validating = true;
  // A running validation blocks submitting even with a usable URL.
  EXPECT_FALSE(form.canSubmit());
}

TEST(AddSourceForm, MakeSourceTrimsAllButSecrets) {
  AddSourceForm form;
  form.selectKind(ProtocolKind::smb2);
  form.userName = "  me ";  // typed under SMB2, kept after switching to a kind without the row
  form.selectKind(ProtocolKind::jellyfin);
  form.name = "   ";
  form.serverURL = " http://localhost:8096 \n";
  form.folder = " /x ";
  form.password = " pw ";
  form.apiKey = "   ";
  auto a = form.makeSource();
  // A name of blanks falls back to the label of the selected kind.
  EXPECT_EQ(a.displayName, "Jellyfin");
  EXPECT_EQ(a.runtimeType, "JELLYFIN");
  EXPECT_EQ(a.serverURL, "http://localhost:8096");
  EXPECT_EQ(a.folder, "/x");
  EXPECT_EQ(a.userName, "me");
  // Spaces may be part of a secret, so the password is passed on exactly as typed.
  EXPECT_EQ(a.password, " pw ");
  // A key of blanks alone means no key, yet " k " further down keeps its spaces: blankness is
  // tested without trimming the value.
  EXPECT_FALSE(a.key);
  EXPECT_FALSE(a.settingsJSON.empty());
  form.apiKey = " k ";
  auto b = form.makeSource();
  EXPECT_EQ(b.key, std::optional<std::string>(" k "));
  // Each call makes a new id, so two sources built from the same form stay distinct.
  EXPECT_NE(a.id, b.id);
  EXPECT_STREQ(form.keyLabel(), "API Key");
  form.selectKind(ProtocolKind::tpfs);
  EXPECT_STREQ(form.keyLabel(), "Server Key");
  form.selectKind(ProtocolKind::nfs);
  // A kind without a key row has no label, so the pointer itself is compared with null.
  EXPECT_EQ(form.keyLabel(), nullptr);
}

TEST(AddSourceForm, ValidationBanner) {
  AddSourceForm form;
  form.selectKind(ProtocolKind::webdav);
  form.serverURL = "http://127.0.0.1:1";
  auto c = form.makeSource();
  form.validating = true;
  // Finishing clears the validating flag and names the runtime type of the source that was
  // checked.
  form.finishValidation(c, true, "");
  EXPECT_FALSE(form.validating);
  EXPECT_TRUE(form.validationOK);
  EXPECT_EQ(form.validationMessage, "Connection validated (" + c.runtimeType + ")");
  form.finishValidation(c, false, "");
  // A failure without a reason gets a general message; a given reason is shown unchanged. Each
  // result replaces the one before.
  EXPECT_EQ(form.validationMessage, std::optional<std::string>("Validation failed"));
  form.finishValidation(c, false, "refused");
  EXPECT_EQ(form.validationMessage, std::optional<std::string>("refused"));
}

TEST(BrowseOrder, NaturalCompareCases) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"Episode 2", "Episode 10", -1}, {"a", "B", -1}, {"ABC", "abc", 0}, {"x007", "x7", 0},
      {"x9", "x10a", -1},              {"ab", "a", 1}, {"2", "a", -1},    {"file 99999999999999999999", "file 100000000000000000000", -1},
  };
  for (const auto& c : cases) {
    // Leading zeros do not count, so "x007" equals "x7". The 20-digit numbers do not fit in 64
    // bits, so digit runs must be compared without converting them to such an integer.
    EXPECT_EQ(naturalCompare(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result exactly; sorting relies on the two directions
    // agreeing.
    EXPECT_EQ(naturalCompare(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}
