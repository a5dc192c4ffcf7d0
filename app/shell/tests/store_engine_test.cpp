#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {
// Ten saved sources as the source list keeps them, and a resume position for each.
std::string sourceList(int n) {
  std::string list = "[";
  for (int i = 0; i < n; i++)
    list += std::string(i ? "," : "") + "{\"id\":\"src-" + std::to_string(i) + "\",\"name\":\"Server " +
            std::to_string(i) + "\",\"runtimeType\":\"SMB3\",\"serverUrl\":\"smb://10.0.0." + std::to_string(i) +
            "\",\"folder\":\"/films\",\"user\":\"me\",\"settings\":\"{}\"}";
  return list + "]";
}
std::string itemKey(StoreEngine &s, int i) {
  return s.resumeKey("film" + std::to_string(i) + ".mkv", "smb://10.0.0." + std::to_string(i) + "/films/f.mkv", 1000 + i);
}
std::string keptCopy(const std::string &folder, const std::string &lead) {
  for (const auto &e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(lead + ".damaged-", 0) == 0) return e.path().string();
  return {};
}
}  // namespace

// A local file that does not read, at open: kept aside byte for byte, and the generation its
// last save replaced comes back with every source and position (the last change is lost);
// when that one does not read either, it is kept aside too and the scope starts empty. The
// notice names the byte where reading stopped; saves then work and a second start reads them.
TEST(StoreEngine, DamagedLocalFileGivesBackTheLastGoodGeneration) {
  struct Case {
    const char *what;
    std::function<std::string(std::string)> damage;
    // The byte the notice names, from the damaged file's text.
    std::function<size_t(const std::string &)> failsAt;
    bool lastGoodDamaged = false;
  };
  const auto middleOf = [](const std::string &t) { return t.size() / 2; };
  const std::vector<Case> cases = {
      {"a changed byte at the start", [](std::string t) { return t.replace(0, 1, "x"); },
       [](const std::string &) { return size_t(0); }},
      {"a changed byte in the middle",
       [&](std::string t) {
         t[middleOf(t)] = '\xe9';
         return t;
       },
       middleOf},
      {"a changed byte at the end",
       [](std::string t) {
         t.back() = ']';
         return t;
       },
       [](const std::string &t) { return t.size() - 1; }},
      {"cut in half", [](std::string t) { return t.substr(0, t.size() / 2); },
       [](const std::string &t) { return t.size(); }},
      {"an empty file", [](std::string) { return std::string(); }, [](const std::string &) { return size_t(0); }},
      {"a file of zeros", [](std::string t) { return std::string(t.size(), '\0'); },
       [](const std::string &) { return size_t(0); }},
      {"both generations damaged",
       [&](std::string t) {
         t[middleOf(t)] = '\xe9';
         return t;
       },
       middleOf, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tp_test::TempDir tmp("tpshell-store");
    const std::string local = tmp / "local.json";
    {
      auto first = StoreEngine::create(tmp.path);
      ASSERT_TRUE(first->open());
      ASSERT_TRUE(first->setString("sources", "list", sourceList(10)));
      for (int i = 0; i < 10; i++) ASSERT_TRUE(first->setResumePosition(60.5 + i, itemKey(*first, i), 3600));
      // The last change, which only the damaged file holds.
      ASSERT_TRUE(first->setString("sources", "list", sourceList(11)));
    }
    EXPECT_TRUE(fileExists(tmp / "local.json.prev")) << "no last good generation was kept";
    const std::string damaged = c.damage(tp_test::read_file(local));
    const std::string lastGood = c.lastGoodDamaged ? c.damage(tp_test::read_file(tmp / "local.json.prev"))
                                                   : tp_test::read_file(tmp / "local.json.prev");
    writeFile(local, damaged);
    writeFile(tmp / "local.json.prev", lastGood);

    auto store = StoreEngine::create(tmp.path);
    EXPECT_TRUE(store->open()) << store->lastError();
    const std::string notice = store->recoveryNotice();
    const std::string kept = keptCopy(tmp.path, "local.json");
    ASSERT_NE(kept, "") << notice;
    EXPECT_EQ(tp_test::read_file(kept), damaged);
    EXPECT_NE(notice.find("The local settings could not be read (local: not JSON ("), std::string::npos) << notice;
    EXPECT_NE(notice.find("they were kept as " + kept + " "), std::string::npos) << notice;
    EXPECT_NE(notice.find(" at byte " + std::to_string(c.failsAt(damaged)) + ")"), std::string::npos) << notice;
    if (c.lastGoodDamaged) {
      const std::string keptPrev = keptCopy(tmp.path, "local.json.prev");
      ASSERT_NE(keptPrev, "") << notice;
      EXPECT_EQ(tp_test::read_file(keptPrev), lastGood);
      EXPECT_NE(notice.find("the last good copy could not be read either (local: not JSON ("), std::string::npos)
          << notice;
      EXPECT_NE(notice.find("it was kept as " + keptPrev + " and the player started without them."), std::string::npos)
          << notice;
      EXPECT_EQ(store->string("sources", "list"), std::nullopt);
      EXPECT_EQ(store->resumePosition(itemKey(*store, 3)), 0);
    } else {
      EXPECT_NE(notice.find("and the settings were restored from the copy of "), std::string::npos) << notice;
      EXPECT_NE(notice.find("; changes made after it are lost."), std::string::npos) << notice;
      EXPECT_EQ(store->string("sources", "list"), sourceList(10));
      for (int i = 0; i < 10; i++) EXPECT_DOUBLE_EQ(store->resumePosition(itemKey(*store, i)), 60.5 + i) << i;
    }
    EXPECT_TRUE(store->setString("sources", "list", sourceList(3)));
    EXPECT_EQ(tp_test::read_file(kept), damaged);
    auto again = StoreEngine::create(tmp.path);
    EXPECT_TRUE(again->open()) << again->lastError();
    EXPECT_EQ(again->recoveryNotice(), "");
    EXPECT_EQ(again->string("sources", "list"), sourceList(3));
    EXPECT_DOUBLE_EQ(again->resumePosition(itemKey(*again, 9)), c.lastGoodDamaged ? 0 : 69.5);
  }
}

// Both scope files damaged at once: each comes back from its own last good copy.
TEST(StoreEngine, BothScopeFilesDamagedComeBackFromTheirLastGoodCopies) {
  tp_test::TempDir tmp("tpshell-store");
  {
    auto first = StoreEngine::create(tmp.path);
    ASSERT_TRUE(first->open());
    ASSERT_EQ(tpis_set_str(1, "sync", "k", "roaming value"), 0);
    ASSERT_TRUE(first->setString("sources", "list", sourceList(10)));
    ASSERT_EQ(tpis_set_str(1, "sync", "k", "later"), 0);
    // Each save writes both scopes: this one replaces local 10 and roaming "roaming value".
    ASSERT_TRUE(first->setString("sources", "list", sourceList(11)));
  }
  for (const char *name : {"local.json", "roaming.json"}) writeFile(tmp / name, "{\"format\":");
  auto store = StoreEngine::create(tmp.path);
  EXPECT_TRUE(store->open()) << store->lastError();
  EXPECT_EQ(store->string("sources", "list"), sourceList(10));
  const char *roaming = nullptr;
  EXPECT_EQ(tpis_get_str(1, "sync", "k", &roaming), 0);
  EXPECT_STREQ(roaming, "roaming value");
  const std::string notice = store->recoveryNotice();
  EXPECT_NE(notice.find("The local settings could not be read (local: not JSON"), std::string::npos) << notice;
  EXPECT_NE(notice.find("\nThe roaming settings could not be read (roaming: not JSON"), std::string::npos) << notice;
  EXPECT_NE(keptCopy(tmp.path, "local.json"), "");
  EXPECT_NE(keptCopy(tmp.path, "roaming.json"), "");
}

namespace {
// Files in a folder whose names start with lead.
std::vector<std::string> namesStartingWith(const std::string &folder, const std::string &lead) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(lead, 0) == 0) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The last good copy outlives a start that could not use it: a restore that fails on a full
// disk, and a start that stopped (a crash) after the damaged file was set aside. Saves after
// it never take the good copy's place, and a later start puts it back.
TEST(StoreEngine, LastGoodCopySurvivesARestoreThatFailsOrStops) {
  struct Case {
    const char *what;
    bool crash;  // else the restore meets a full disk
  };
  for (const Case c : {Case{"full disk at the restore", false}, Case{"crash after setting the damaged file aside", true}}) {
    SCOPED_TRACE(c.what);
    tp_test::TempDir tmp("tpshell-store");
    const std::string local = tmp / "local.json";
    {
      auto first = StoreEngine::create(tmp.path);
      ASSERT_TRUE(first->open());
      ASSERT_TRUE(first->setString("sources", "list", sourceList(10)));
      ASSERT_TRUE(first->setString("sources", "list", sourceList(11)));
    }
    const std::string good = tp_test::read_file(tmp / "local.json.prev");
    const std::string damaged = tp_test::read_file(local).substr(0, 40);
    if (c.crash) {
      // What a start leaves that renamed the damaged file aside and stopped there.
      ::unlink(local.c_str());
      writeFile(local + ".damaged-20261227-101500", damaged);
    } else {
      writeFile(local, damaged);
    }

    auto store = StoreEngine::create(tmp.path);
    {
      std::optional<tp_test::FullDisk> full;
      if (!c.crash) full.emplace();
      store->open();
    }
    const std::string notice = store->recoveryNotice();
    if (c.crash) {
      EXPECT_EQ(store->string("sources", "list"), sourceList(10)) << notice;
      EXPECT_NE(notice.find("The local settings were missing; they were restored from the copy of "),
                std::string::npos)
          << notice;
    } else {
      EXPECT_NE(notice.find("the last good copy " + local + ".prev could not be put back (File too large)"),
                std::string::npos)
          << notice;
      // The damaged file stays where the next start looks for it, and also under its second name.
      EXPECT_EQ(tp_test::read_file(local), damaged);
      ASSERT_EQ(namesStartingWith(tmp.path, "local.json.damaged-").size(), 1u);
    }
    // Two saves: the second would rotate the first one's file over the only good copy.
    store->setString("c", "k", "one");
    store->setString("c", "k", "two");
    if (!c.crash) {
      EXPECT_NE(store->lastSaveError().find("could not be put back"), std::string::npos) << store->lastSaveError();
    }
    const bool goodKept = tp_test::read_file(tmp / "local.json.prev") == good ||
                          tp_test::read_file(local).find("Server 9") != std::string::npos;
    EXPECT_TRUE(goodKept) << "no good copy of the sources is left";

    store.reset();
    auto again = StoreEngine::create(tmp.path);
    EXPECT_TRUE(again->open()) << again->lastError();
    EXPECT_EQ(again->string("sources", "list"), sourceList(10)) << again->recoveryNotice();
    // A damaged file kept once is not kept again under a second name.
    EXPECT_EQ(namesStartingWith(tmp.path, "local.json.damaged-").size(), 1u);
    EXPECT_TRUE(again->setString("c", "k", "three"));
  }
}

// A scope file that is a symbolic link (into a synced folder) stays one: saves and a
// recovery write the file it names, and the last good copy sits beside that file.
TEST(StoreEngine, LinkedScopeFileStaysALink) {
  tp_test::TempDir tmp("tpshell-store");
  const std::string store = tmp / "store", sync = tmp / "sync";
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(sync.c_str(), 0700), 0);
  {
    auto first = StoreEngine::create(store);
    ASSERT_TRUE(first->open());
    ASSERT_EQ(tpis_set_str(1, "sync", "k", "one"), 0);
    ASSERT_TRUE(first->setString("c", "k", "v"));
  }
  ASSERT_EQ(std::rename((store + "/roaming.json").c_str(), (sync + "/roaming.json").c_str()), 0);
  ASSERT_EQ(::symlink("../sync/roaming.json", (store + "/roaming.json").c_str()), 0);
  const auto isLink = [](const std::string &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  const auto roamingValue = [] {
    const char *v = nullptr;
    return tpis_get_str(1, "sync", "k", &v) == 0 && v ? std::string(v) : std::string();
  };

  auto engine = StoreEngine::create(store);
  ASSERT_TRUE(engine->open());
  EXPECT_EQ(roamingValue(), "one");
  ASSERT_EQ(tpis_set_str(1, "sync", "k", "two"), 0);
  ASSERT_TRUE(engine->setString("c", "k", "w"));
  ASSERT_EQ(tpis_set_str(1, "sync", "k", "three"), 0);
  ASSERT_TRUE(engine->setString("c", "k", "x"));
  EXPECT_TRUE(isLink(store + "/roaming.json"));
  EXPECT_NE(tp_test::read_file(sync + "/roaming.json").find("three"), std::string::npos);
  EXPECT_FALSE(isLink(sync + "/roaming.json.prev"));
  EXPECT_NE(tp_test::read_file(sync + "/roaming.json.prev").find("two"), std::string::npos);
  EXPECT_FALSE(fileExists(store + "/roaming.json.prev"));

  // A damaged linked file: kept aside and restored beside the file, the link left alone.
  writeFile(sync + "/roaming.json", "{\"format\":");
  engine.reset();
  auto again = StoreEngine::create(store);
  EXPECT_TRUE(again->open()) << again->lastError();
  EXPECT_EQ(roamingValue(), "two") << again->recoveryNotice();
  EXPECT_TRUE(isLink(store + "/roaming.json"));
  EXPECT_EQ(namesStartingWith(sync, "roaming.json.damaged-").size(), 1u);
  EXPECT_TRUE(namesStartingWith(store, "roaming.json.damaged-").empty());
  EXPECT_TRUE(again->setString("c", "k", "y"));
  EXPECT_TRUE(isLink(store + "/roaming.json"));
}

// Two engines on one folder: the second reads the store but writes and removes nothing there,
// and says so; once the first is gone a new one takes the folder.
TEST(StoreEngine, SecondEngineOnAFolderWritesNothing) {
  tp_test::TempDir tmp("tpshell-store");
  auto first = StoreEngine::create(tmp.path);
  ASSERT_TRUE(first->open());
  ASSERT_TRUE(first->setString("c", "k", "first"));
  ASSERT_TRUE(first->setString("c", "k", "first again"));
  EXPECT_FALSE(first->shared());
  EXPECT_EQ(first->sharedNotice(), "");
  // A save of the first one in flight, and its damaged roaming file.
  writeFile(tmp / "local.json.tmp-InFlt1", "{\"half");
  const std::string roaming = tp_test::read_file(tmp / "roaming.json");
  writeFile(tmp / "roaming.json", "{\"format\":");
  const auto before = namesStartingWith(tmp.path, "");
  const std::string local = tp_test::read_file(tmp / "local.json"), prev = tp_test::read_file(tmp / "local.json.prev");

  auto second = StoreEngine::create(tmp.path);
  std::vector<std::string> outcomes;
  second->setSaveOutcomeHandler([&](const std::string &why) { outcomes.push_back(why); });
  second->open();
  EXPECT_TRUE(second->shared());
  EXPECT_NE(second->sharedNotice().find("settings changed here will not be kept"), std::string::npos)
      << second->sharedNotice();
  EXPECT_NE(second->sharedNotice().find(tmp.path), std::string::npos);
  EXPECT_EQ(second->string("c", "k"), "first again");
  EXPECT_FALSE(second->setString("c", "k", "second"));
  EXPECT_EQ(second->lastSaveError(), second->sharedNotice());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], second->sharedNotice());
  EXPECT_EQ(namesStartingWith(tmp.path, ""), before);
  EXPECT_EQ(tp_test::read_file(tmp / "local.json"), local);
  EXPECT_EQ(tp_test::read_file(tmp / "local.json.prev"), prev);

  writeFile(tmp / "roaming.json", roaming);
  ::unlink((tmp / "local.json.tmp-InFlt1").c_str());
  ASSERT_TRUE(first->open());
  EXPECT_TRUE(first->setString("c", "k", "first, later"));
  second.reset();
  first.reset();
  // The first is kept as the process's engine until another opens; then its lock goes.
  auto third = StoreEngine::create(tmp.path);
  EXPECT_TRUE(third->open());
  EXPECT_FALSE(third->shared());
  EXPECT_EQ(third->string("c", "k"), "first, later");
  EXPECT_TRUE(third->setString("c", "k", "third"));
}

// Every save keeps the file it replaces as the last good generation, unless that file does
// not read: a damaged one is never made the last good copy.
TEST(StoreEngine, EachSaveKeepsTheGenerationItReplacesWhenThatOneReads) {
  tp_test::TempDir tmp("tpshell-store");
  auto store = StoreEngine::create(tmp.path);
  ASSERT_TRUE(store->open());
  ASSERT_TRUE(store->setString("c", "k", "one"));
  EXPECT_FALSE(fileExists(tmp / "local.json.prev"));
  const std::string one = tp_test::read_file(tmp / "local.json");
  ASSERT_TRUE(store->setString("c", "k", "two"));
  EXPECT_EQ(tp_test::read_file(tmp / "local.json.prev"), one);
  const std::string two = tp_test::read_file(tmp / "local.json");
  ASSERT_TRUE(store->setString("c", "k", "three"));
  EXPECT_EQ(tp_test::read_file(tmp / "local.json.prev"), two);
  EXPECT_NE(tp_test::read_file(tmp / "roaming.json.prev"), "");

  // Changed under the running player: a file that reads is kept, one that does not is not.
  for (const std::string &other : {std::string("{\"format\":\"quorvane-item-store\",\"version\":1,\"scope\":\"local\","
                                               "\"containers\":{},\"favourites\":{},\"item_props\":{}}"),
                                   std::string("{\"format\":\"quorvane-item-store\",\"ver")}) {
    SCOPED_TRACE(other);
    const std::string before = tp_test::read_file(tmp / "local.json.prev");
    ::unlink((tmp / "local.json").c_str());
    writeFile(tmp / "local.json", other);
    ASSERT_TRUE(store->setString("c", "k", other));
    EXPECT_EQ(tp_test::read_file(tmp / "local.json.prev"), other.back() == '}' ? other : before);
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
