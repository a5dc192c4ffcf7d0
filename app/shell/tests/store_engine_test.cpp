#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "store_engine.h"
#include "tp_testsupport.h"
#include "tpis.h"

using namespace tpshell;

namespace {
bool fileExists(const std::string &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
void writeFile(const std::string &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(StoreEngine, FirstRunCreatesBothScopeFiles) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp / "nested/store");
  EXPECT_TRUE(store->open());
  EXPECT_EQ(store->lastError(), "");
  EXPECT_FALSE(fileExists(store->scopeFile(0)));
  store->setString("desktop", "k", "v");
  EXPECT_TRUE(fileExists(tmp / "nested/store/local.json"));
  EXPECT_TRUE(fileExists(tmp / "nested/store/roaming.json"));
  EXPECT_EQ(store->lastSaveError(), "");
  EXPECT_NE(tp_test::read_file(tmp / "nested/store/local.json").find("\"v\""), std::string::npos);

  // A second engine over the same folder reads it back.
  auto again = StoreEngine::create(tmp / "nested/store");
  EXPECT_TRUE(again->open());
  EXPECT_EQ(again->string("desktop", "k"), "v");
}

TEST(StoreEngine, UnreadableLocalFileIsReportedOnceAndNeverOverwritten) {
  tp_test::TempDir tmp("tpshell-store");
  writeFile(tmp / "local.json", "{not json");
  auto store = StoreEngine::create(tmp.path);
  std::vector<std::string> reports;
  store->setSaveFailureHandler([&](const std::string &why) { reports.push_back(why); });
  EXPECT_FALSE(store->open());
  EXPECT_FALSE(store->loaded());
  EXPECT_NE(store->lastError(), "");
  store->setString("desktop", "k", "v");
  store->setBool("desktop", "b", true);
  EXPECT_EQ(tp_test::read_file(tmp / "local.json"), "{not json");
  EXPECT_NE(store->lastSaveError(), "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], store->lastSaveError());
  // The change stays in memory for the rest of the run.
  EXPECT_EQ(store->string("desktop", "k"), "v");
}

TEST(StoreEngine, WriteFailureNamesTheFile) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp / "s");
  ASSERT_TRUE(store->open());
  std::string why;
  store->setSaveFailureHandler([&](const std::string &w) { why = w; });
  // The store folder replaced by a plain file: no temporary file can be made in it.
  ASSERT_EQ(::rmdir((tmp / "s").c_str()), 0);
  writeFile(tmp / "s", "x");
  store->setString("c", "k", "v");
  EXPECT_NE(why.find("local.json"), std::string::npos) << why;
  ASSERT_EQ(::unlink((tmp / "s").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "s").c_str(), 0700), 0);
  store->setString("c", "k", "w");
  EXPECT_EQ(store->lastSaveError(), "");
}

TEST(StoreEngine, TypedReadsFallBack) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp.path);
  ASSERT_TRUE(store->open());
  store->setString("c", "text", "yes");
  store->setBool("c", "flag", false);
  EXPECT_TRUE(store->boolValue("c", "text", true));
  EXPECT_FALSE(store->boolValue("c", "flag", true));
  EXPECT_TRUE(store->boolValue("c", "missing", true));
  EXPECT_FALSE(store->string("c", "flag"));
  EXPECT_FALSE(store->string("nope", "x"));
}

TEST(StoreEngine, Favourites) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp.path);
  ASSERT_TRUE(store->open());
  int64_t before = store->favouriteCount();
  EXPECT_FALSE(store->isFavourite(""));
  EXPECT_FALSE(store->toggleFavourite("", "n", "file"));
  EXPECT_EQ(store->favouriteCount(), before);
  EXPECT_TRUE(store->toggleFavourite("/m/a.mkv", "a.mkv", "file"));
  EXPECT_TRUE(store->isFavourite("/m/a.mkv"));
  EXPECT_EQ(store->favouriteCount(), before + 1);
  EXPECT_FALSE(store->toggleFavourite("/m/a.mkv", "a.mkv", "file"));
  EXPECT_EQ(store->favouriteCount(), before);
}

TEST(StoreEngine, ClearScopeCountsRemovedKeys) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp.path);
  ASSERT_TRUE(store->open());
  store->clearScope(false);
  for (const char *c : {"one", "two"})
    for (const char *k : {"a", "b", "c"}) store->setString(c, k, "x");
  EXPECT_EQ(store->clearScope(false), 6);
  EXPECT_EQ(tpis_container_count(0), 0);
  EXPECT_EQ(store->clearScope(false), 0);
}

TEST(StoreEngine, ResumePositions) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp.path);
  ASSERT_TRUE(store->open());
  std::string key = store->resumeKey("a.mkv", "/m/a.mkv", 100);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(store->resumePosition(key), 0);

  tpis_item_prop_set(key.c_str(), "resume.position_ms", "90500");
  EXPECT_DOUBLE_EQ(store->resumePosition(key), 90.5);
  for (const char *bad : {"abc", " 5", "5x"}) {
    tpis_item_prop_set(key.c_str(), "resume.position_ms", bad);
    EXPECT_EQ(store->resumePosition(key), 0) << bad;
  }
  struct Case {
    double seconds;
    const char *stored;
  } cases[] = {{-3, "0"},
               {12.3456, "12345"},
               {std::nan(""), "0"},
               {-std::numeric_limits<double>::infinity(), "0"},
               {std::numeric_limits<double>::infinity(), "9223372036854775807"},
               {1e300, "9223372036854775807"}};
  for (const auto &c : cases) {
    store->setResumePosition(c.seconds, key);
    const char *t = tpis_item_prop_get(key.c_str(), "resume.position_ms");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.stored) << c.seconds;
  }
  EXPECT_EQ(store->resumeKey(std::string("bad\xff", 4), "/m", 1), "");
}
