/*
 * Checks the list of recent files and the last folder, both kept as text in a store. `RecentItems`
 * is driven through its public calls, while the fixture reads and writes the same store keys
 * directly, to see what was saved and to plant odd contents. Planted values are picked up by an
 * existing object, so the list is read from the store on each check.
 */
#include <gtest/gtest.h>

#include "recent_items.h"
#include "store_engine.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {
// Members are built in the order declared, so `tmp` must stay before `store`, which needs its
// path. They are destroyed in reverse, so the fixture lets go of the store before the directory.
struct Fixture {
  tp_test::TempDir tmp{"tpshell-recent"};
  std::shared_ptr<StoreEngine> store = [this] {
    auto s = StoreEngine::create(tmp.path);
    s->open();
    return s;
  }();
  // The marker tells a missing value from a saved empty list, which reads "[]".
  std::string stored() { return store->string("desktop", "recent_files").value_or("<none>"); }
};
std::vector<std::string> paths(std::initializer_list<const char *> l) { return {l.begin(), l.end()}; }
}  // namespace

TEST(RecentItems, NoteMovesToFrontAndTrims) {
  Fixture f;
  RecentItems r(f.store, 12);
  // Noted from last to first, because each new file goes to the front.
  for (const char *p : {"/c", "/b", "/a"}) r.noteFile(p);
  EXPECT_EQ(r.files(), paths({"/a", "/b", "/c"}));
  r.noteFile("/c");
  EXPECT_EQ(r.files(), paths({"/c", "/a", "/b"}));
  EXPECT_EQ(f.stored(), R"(["\/c","\/a","\/b"])");
  // Twelve new names fill the limit exactly and push out all three older ones.
  for (int i = 0; i < 12; i++) r.noteFile("/n" + std::to_string(i));
  ASSERT_EQ(r.files().size(), 12u);
  EXPECT_EQ(r.files().front(), "/n11");
  EXPECT_EQ(r.files().back(), "/n0");
}

TEST(RecentItems, StoredListsAreReadAsTheyAre) {
  Fixture f;
  RecentItems r(f.store, 12);
  struct Case {
    const char *stored;
    // Duplicates survive reading, but one element that is not text makes the whole list read as
    // empty.
    std::vector<std::string> read;
  } cases[] = {{R"(["/a","/a","/b"])", paths({"/a", "/a", "/b"})},
               {R"(["/a",3])", {}},
               {R"({"a":"/a"})", {}},
               {"not json", {}},
               {"[]", {}}};
  for (const auto &c : cases) {
    f.store->setString("desktop", "recent_files", c.stored);
    EXPECT_EQ(r.files(), c.read) << c.stored;
  }
  f.store->setString("desktop", "recent_files", R"(["/a","/b","/a"])");
  // Noting a file removes all its earlier copies, not just the first.
  r.noteFile("/a");
  EXPECT_EQ(r.files(), paths({"/a", "/b"}));
  // Canonically equivalent spellings are one file.
  r.noteFile("/caf\u00e9");
  // Here the accent is a separate combining character. The entry is replaced, and the spelling
  // noted last is the one kept.
  r.noteFile("/cafe\u0301");
  EXPECT_EQ(r.files(), paths({"/cafe\u0301", "/a", "/b"}));
  r.clear();
  EXPECT_TRUE(r.files().empty());
  EXPECT_EQ(f.stored(), "[]");
}

TEST(RecentItems, LastFolderAndZeroLimit) {
  Fixture f;
  RecentItems r(f.store, 0);
  r.noteFile("/a");
  // With a limit of zero the call still writes, but nothing stays in the list.
  EXPECT_EQ(f.stored(), "[]");
  EXPECT_FALSE(r.lastFolder());
  r.setLastFolder("/media/films");
  EXPECT_EQ(r.lastFolder(), "/media/films");
  r.setLastFolder(std::nullopt);
  // Clearing overwrites the value instead of removing the key, and `lastFolder` must read that as
  // no folder.
  EXPECT_EQ(f.store->string("desktop", "last_local_folder"), "");
  EXPECT_FALSE(r.lastFolder());
}
