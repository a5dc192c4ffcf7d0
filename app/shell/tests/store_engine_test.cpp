#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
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

// A damaged scope file is kept aside byte for byte under a name with the time, that scope
// starts empty, the other keeps what it had, the notice names the copy, and saves work.
TEST(StoreEngine, DamagedScopeFileIsKeptAsideAndTheScopeStartsEmpty) {
  struct Case {
    const char *what;
    int scope;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"truncated local", 0, [](std::string t) { return t.substr(0, t.size() / 2); }},
      {"bit-flipped local", 0,
       [](std::string t) {
         t[t.find(':')] ^= 0x20;
         return t;
       }},
      {"invalid UTF-8 in local", 0, [](std::string t) { return t.insert(t.find("\"v\"") + 1, "\xff\xfe"); }},
      {"truncated roaming", 1, [](std::string t) { return t.substr(0, t.size() - 3); }},
      {"empty roaming", 1, [](std::string) { return std::string(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tp_test::TempDir tmp("tpshell-store");
    {
      auto first = StoreEngine::create(tmp.path);
      ASSERT_TRUE(first->open());
      ASSERT_TRUE(first->setString("desktop", "k", "v"));
    }
    const std::string file = tmp / (c.scope == 0 ? "local.json" : "roaming.json");
    const std::string other = tmp / (c.scope == 0 ? "roaming.json" : "local.json");
    const std::string damaged = c.damage(tp_test::read_file(file)), otherBytes = tp_test::read_file(other);
    writeFile(file, damaged);
    // What an interrupted save leaves behind.
    writeFile(file + ".tmp-AbC123", "{\"half");

    auto store = StoreEngine::create(tmp.path);
    std::vector<std::string> reports;
    store->setSaveFailureHandler([&](const std::string &why) { reports.push_back(why); });
    EXPECT_TRUE(store->open()) << store->lastError();
    EXPECT_FALSE(fileExists(file + ".tmp-AbC123"));
    std::string kept;
    for (const auto &e : std::filesystem::directory_iterator(tmp.path))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) kept = e.path().string();
    ASSERT_NE(kept, "");
    EXPECT_EQ(tp_test::read_file(kept), damaged);
    EXPECT_NE(store->recoveryNotice().find(kept), std::string::npos) << store->recoveryNotice();
    EXPECT_EQ(tp_test::read_file(other), otherBytes);
    EXPECT_EQ(store->string("desktop", "k"), c.scope == 0 ? std::nullopt : std::optional<std::string>("v"));
    EXPECT_TRUE(store->setString("desktop", "k2", "w"));
    EXPECT_TRUE(reports.empty());
    auto again = StoreEngine::create(tmp.path);
    EXPECT_TRUE(again->open());
    EXPECT_EQ(again->string("desktop", "k2"), "w");
    EXPECT_EQ(again->recoveryNotice(), "");
  }
}

// A file of a later store version is intact, only newer: left in place and never overwritten.
TEST(StoreEngine, NewerStoreFileIsReportedOnceAndNeverOverwritten) {
  tp_test::TempDir tmp("tpshell-store");
  const std::string newer = "{\"format\":\"quorvane-item-store\",\"version\":2,\"scope\":\"local\"}";
  writeFile(tmp / "local.json", newer);
  auto store = StoreEngine::create(tmp.path);
  std::vector<std::string> reports;
  store->setSaveFailureHandler([&](const std::string &why) { reports.push_back(why); });
  EXPECT_FALSE(store->open());
  EXPECT_EQ(store->recoveryNotice(), "");
  EXPECT_NE(store->lastError(), "");
  EXPECT_FALSE(store->setString("desktop", "k", "v"));
  EXPECT_FALSE(store->setBool("desktop", "b", true));
  EXPECT_EQ(tp_test::read_file(tmp / "local.json"), newer);
  EXPECT_NE(store->lastSaveError(), "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], store->lastSaveError());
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
  EXPECT_FALSE(store->setString("c", "k", "v"));
  EXPECT_NE(why.find("local.json"), std::string::npos) << why;
  ASSERT_EQ(::unlink((tmp / "s").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "s").c_str(), 0700), 0);
  EXPECT_TRUE(store->setString("c", "k", "w"));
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

  // The medium's length is kept beside the position in whole milliseconds; an unknown
  // length (0, not a number) leaves the one kept before.
  EXPECT_EQ(store->resumeRecord(key).duration, 0);
  ASSERT_TRUE(store->setResumePosition(9.5, key, 1234.5678));
  EXPECT_STREQ(tpis_item_prop_get(key.c_str(), "resume.duration_ms"), "1234567");
  for (double unknown : {0.0, -1.0, std::nan("")}) {
    ASSERT_TRUE(store->setResumePosition(10, key, unknown));
    const StoreEngine::ResumeRecord r = store->resumeRecord(key);
    EXPECT_DOUBLE_EQ(r.position, 10);
    EXPECT_DOUBLE_EQ(r.duration, 1234.567) << unknown;
  }
}
