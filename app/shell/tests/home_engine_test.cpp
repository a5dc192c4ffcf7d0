/*
 * Follows a folder listing on its way to the home screen. homeInputs turns the items, their source
 * and the stored resume positions into one JSON document plus a lookup from id to item, and
 * HomeEngine loads that document into rows, cells and a selectable detail. Tests that use the
 * store open their own in a temporary folder. A position is found again by a key made of name,
 * address and size, so it has to be stored under the same three values before homeInputs runs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "home_engine.h"
#include "tp_json_helpers.h"
#include "tp_testsupport.h"
#include "tpis.h"
#include "tpjson.h"

using namespace tpshell;

namespace {

BrowseItem file(const char* name, const char* path, int64_t mtime = 0, std::optional<std::string> url = {}) {
  BrowseItem b;
  b.name = name;
  b.path = path;
  // A fixed size, because it is part of the resume key: tests that build a key by hand pass the
  // same 1234.
  b.size = 1234;
  b.mtimeUnix = mtime;
  b.url = std::move(url);
  return b;
}

// Text that is no JSON object becomes an empty map, so the checks that follow fail on missing
// values.
QVariantMap parsed(const std::string& json) { return tpJSONObject(QString::fromStdString(json)).value_or(QVariantMap()); }

}  // namespace

TEST(HomeEngine, LoadSelectAndDetails) {
  HomeEngine h;
  // An empty document is valid input: no rows and no error.
  EXPECT_TRUE(h.load("{}").empty());
  EXPECT_EQ(h.lastError, "");
  EXPECT_NE(HomeEngine::version(), "");
  // An unknown id is refused with a message and leaves nothing selected, so the details stay "{}"
  // and there is no address to play.
  EXPECT_FALSE(h.select("nobody:/x"));
  EXPECT_NE(h.lastError, "");
  EXPECT_EQ(h.detailJSON(), "{}");
  EXPECT_FALSE(h.bestSourceURL());

  tp_test::TempDir tmp("tpshell-home");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  MediaSource smb("S", "NAS", "SMB2", "smb://127.0.0.1/s", "", "", "", std::nullopt);
  const HomeInputs in = homeInputs({file("Film.One.2020.mkv", "/Film.One.2020.mkv", 1700000000)}, smb, "", *store);
  h.load(in.json);
  // The refused select above left a message; a load that works clears it.
  EXPECT_EQ(h.lastError, "");
  EXPECT_EQ(h.itemCount, 1);
  EXPECT_FALSE(h.rows.empty());
  EXPECT_TRUE(h.select("smb2:/Film.One.2020.mkv")) << h.lastError;
  EXPECT_EQ(h.lastError, "");
  EXPECT_EQ(h.bestSourceURL(), "smb2:///Film.One.2020.mkv");
  EXPECT_EQ(h.detailSources().size(), 1u);
  EXPECT_NE(h.detailJSON(), "{}");
}

TEST(HomeInputs, DocumentOfAMixedListing) {
  tp_test::TempDir tmp("tpshell-home-in");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  MediaSource smb("S", "NAS", "SMB2", "smb://127.0.0.1/s", "", "", "", std::nullopt);
  BrowseItem dir = file("Season 1", "/share/Season 1", 1);
  dir.isFolder = true;
  const BrowseItem show = file("Show_S01E02.MP4", "/share/Show_S01E02.MP4", 0, std::string("http://127.0.0.1/s.mp4"));
  const BrowseItem bare = file("a.mkv", "/share/a.mkv", 2);
  // Stored before homeInputs is called, under the address that function derives for a.mkv, so that
  // the watch list picks it up.
  store->setResumePosition(1.5, store->resumeKey("a.mkv", "smb2:///share/a.mkv", 1234));

  const HomeInputs in = homeInputs({dir, show, bare}, smb, "/share", *store);
  const QVariantMap doc = parsed(in.json);
  const QVariantList lib = doc["library"].toList(), items = doc["items"].toList(), watch = doc["watch"].toList();
  ASSERT_EQ(lib.size(), 1);
  ASSERT_EQ(items.size(), 2);
  ASSERT_EQ(watch.size(), 1);
  const QVariantMap f = lib[0].toMap(), s = items[0].toMap(), a = items[1].toMap();
  // Folders go to "library" with a "lib:" prefix, while files go to "items" with the bare type and
  // path.
  EXPECT_EQ(f["id"], "lib:smb2:/share/Season 1");
  // Times are kept in seconds and written in milliseconds, so 1 becomes 1000.
  EXPECT_EQ(f["mtime_ms"].toLongLong(), 1000);
  EXPECT_EQ(f["library"], "NAS");
  EXPECT_EQ(f["folder"], "/share");
  EXPECT_EQ(s["title"], "Show S01E02");
  // A time of 0 means unknown and is written as null, not as the year 1970.
  EXPECT_TRUE(s["added_ms"].isNull());
  const QVariantMap src = s["sources"].toList()[0].toMap();
  EXPECT_EQ(src["extension"], "mp4");
  // An address that came with the item is used as it is, in place of one built from the path.
  EXPECT_EQ(src["uri"], "http://127.0.0.1/s.mp4");
  EXPECT_EQ(a["id"], "smb2:/share/a.mkv");
  EXPECT_EQ(a["sources"].toList()[0].toMap()["url"], "smb2:///share/a.mkv");
  EXPECT_EQ(a["added_ms"].toLongLong(), 2000);
  EXPECT_EQ(watch[0].toMap()["position_s"].toDouble(), 1.5);
  EXPECT_EQ(watch[0].toMap()["item_id"], "smb2:/share/a.mkv");
  // The two files; the folder has no entry.
  EXPECT_EQ(in.lookup.size(), 2u);
  EXPECT_EQ(in.lookup.at("smb2:/share/a.mkv").entry, bare);

  // Only folders: only "library"; no source: the default key and nothing to look up.
  const HomeInputs folders = homeInputs({dir}, std::nullopt, "", *store);
  EXPECT_EQ(parsed(folders.json).keys(), QStringList{"library"});
  EXPECT_EQ(parsed(folders.json)["library"].toList()[0].toMap()["library"], "media_citadel");
  const HomeInputs anon = homeInputs({bare}, std::nullopt, "", *store);
  EXPECT_TRUE(anon.lookup.empty());
  EXPECT_EQ(homeInputs(std::vector<BrowseItem>{}, smb, "", *store).json, "{}");
}

TEST(HomeInputs, Titles) {
  const std::pair<const char*, const char*> rows[] = {
      {"My.Movie_2020.mkv", "My Movie 2020"}, {"Show_S01E02.MP4", "Show S01E02"}, {"noext", "noext"}, {".hidden", " hidden"}};
  // The last extension is dropped, then dots and underscores become blanks. In ".hidden" the
  // leading dot does not start an extension, so the name stays and gives " hidden".
  for (const auto& [in, out] : rows) EXPECT_EQ(homeTitle(in), out) << in;
}

// Large listings are written in pieces on several threads: the joined document must
// still hold every file in listing order, each with its own key, and the watch
// entries in order across the pieces.
TEST(HomeInputs, LargeListingKeepsOrderKeysAndWatchAcrossPieces) {
  tp_test::TempDir tmp("tpshell-home-large");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  MediaSource smb("S", "NAS", "SMB2", "smb://127.0.0.1/s", "", "", "", std::nullopt);
  std::vector<BrowseItem> listing;
  std::vector<std::string> watched;
  // The steps 11, 5000 and 3001 spread folders, repeated paths and watched files over the whole
  // listing. The quote in the names forces escaping. Entries 2 and 6004 get a position, but 3003
  // does not: it is 11 * 273, a folder.
  for (int i = 0; i < 40000; ++i) {
    const std::string n = "Ep\"" + std::to_string(i) + (i % 3 ? ".mkv" : "");
    BrowseItem b = file(n.c_str(), ("/s/" + n).c_str(), i);
    b.isFolder = i % 11 == 0;
    if (i % 5000 == 1) b.path = "/s/dup";  // the later entry of an id wins the lookup
    if (!b.isFolder && i % 3001 == 2) {
      store->setResumePosition(2.5, store->resumeKey(b.name, "smb2://" + b.path, b.size));
      watched.push_back("smb2:" + b.path);
    }
    listing.push_back(std::move(b));
  }
  const HomeInputs in = homeInputs(listing, smb, "/s", *store);
  tpjson::Document doc;
  ASSERT_TRUE(doc.parse(in.json.c_str(), tpjson::MODE_STRICT));
  std::vector<const BrowseItem*> files;
  // The pointers stay valid because the listing no longer grows.
  for (const BrowseItem& b : listing)
    if (!b.isFolder) files.push_back(&b);
  size_t i = 0;
  for (tpjson::Value item : doc.root().get("items").elements()) {
    // Stops before reading past the expected files if the document holds too many; the count after
    // the loop catches too few.
    ASSERT_LT(i, files.size());
    const BrowseItem& b = *files[i++];
    ASSERT_EQ(item.get("id").get_str(), "smb2:" + b.path);
    ASSERT_EQ(item.get("title").get_str(), homeTitle(b.name));
    ASSERT_EQ((*item.get("sources").elements().begin()).get("key").get_str(),
              store->resumeKey(b.name, "smb2://" + b.path, b.size));
  }
  EXPECT_EQ(i, files.size());
  std::vector<std::string> seen;
  for (tpjson::Value w : doc.root().get("watch").elements()) seen.emplace_back(w.get("item_id").get_str());
  EXPECT_EQ(seen, watched);
  EXPECT_EQ((*doc.root().get("library").elements().begin()).get("id").get_str(), "lib:smb2:/s/Ep\"0");
  const BrowseItem* lastDup = nullptr;
  for (const BrowseItem* b : files)
    if (b->path == "/s/dup") lastDup = b;
  ASSERT_TRUE(lastDup);
  EXPECT_EQ(in.lookup.at("smb2:/s/dup").entry, *lastDup);
  EXPECT_FALSE(in.lookup.find("smb2:/s/Ep\"0"));  // a folder
  // The same path under another type is a different id.
  EXPECT_FALSE(in.lookup.find("tpfs:/s/Ep\"2.mkv"));
  EXPECT_EQ(in.lookup.at("smb2:/s/Ep\"2.mkv").entry, listing[2]);
}

// A position kept with the medium's length shows how much was watched; a record kept
// without a length (as older stores hold them) still resumes, at 0 %.
TEST(HomeInputs, ContinueWatchingFractionComesFromTheStoredLength) {
  tp_test::TempDir tmp("tpshell-home-fraction");
  auto store = StoreEngine::create(tmp / "store");
  store->open();
  MediaSource smb("S", "NAS", "SMB3", "smb://127.0.0.1/s", "", "", "", std::nullopt);
  struct Case {
    const char* name;
    double position, duration, fraction;
  } cases[] = {{"short.mkv", 9, 20, 0.45}, {"film.mkv", 3600, 5400, 2.0 / 3}, {"old.mkv", 9, 0, 0}};
  std::vector<BrowseItem> listing;
  for (const Case& c : cases) {
    listing.push_back(file(c.name, (std::string("/Films/") + c.name).c_str()));
    const std::string key = store->resumeKey(c.name, std::string("smb3:///Films/") + c.name, 1234);
    if (c.duration > 0) {
      ASSERT_TRUE(store->setResumePosition(c.position, key, c.duration));
    } else {  // only the position, as stores written before lengths were kept
      // Written directly to the property, which counts in milliseconds: 9 s is 9000.
      ASSERT_EQ(tpis_item_prop_set(key.c_str(), "resume.position_ms", "9000"), 0);
    }
    EXPECT_DOUBLE_EQ(store->resumeRecord(key).duration, c.duration) << c.name;
  }
  HomeEngine h;
  h.load(homeInputs(listing, smb, "/Films", *store).json);
  ASSERT_EQ(h.lastError, "");
  const HomeRow* continuing = nullptr;
  for (const HomeRow& r : h.rows)
    if (r.kind == RowKind::continueWatching) continuing = &r;
  ASSERT_TRUE(continuing);
  for (const Case& c : cases) {
    // Looked up by id, since the order of the cells is not what is tested.
    const auto cell = std::find_if(continuing->cells.begin(), continuing->cells.end(),
                                   [&](const HomeCell& x) { return x.itemID == std::string("smb3:/Films/") + c.name; });
    ASSERT_NE(cell, continuing->cells.end()) << c.name;
    EXPECT_EQ(cell->resume, ResumeAction::resume) << c.name;
    EXPECT_DOUBLE_EQ(cell->resumePosition, c.position) << c.name;
    EXPECT_NEAR(cell->progress, c.fraction, 1e-9) << c.name;
  }
}
