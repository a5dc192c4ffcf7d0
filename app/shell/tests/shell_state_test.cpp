/*
 * Drives ShellState's local side: opening files and folders, the recent files, the store
 * directory, the store and save alerts, and the versions read at start. The Fixture catches opened
 * files in a list and counts listing changes, so no media is played. The calls finish before they
 * return, so results are checked at once without waiting. The store directory comes from an
 * environment variable that must be set before a ShellState is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <fstream>

#include "linux_platform.h"
#include "shell_state.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {
PlayerEngine::PlatformFactory headless() {
  return [] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); };
}

// Holds a shell, a temporary store and three small files in two folders. The shell is declared
// last and so destroyed first, while the members its callbacks write to still exist.
struct Fixture {
  tp_test::TempDir tmp{"tpshell-state"};
  std::vector<std::string> opened;
  int listings = 0;
  std::unique_ptr<ShellState> shell;
  Fixture() {
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    shell = std::make_unique<ShellState>(headless());
    // Takes the place of the player: a file that would be played is only noted.
    shell->setOpenMedia([this](const std::string &p, std::optional<double>) { opened.push_back(p); });
    QObject::connect(shell.get(), &ShellState::localListingChanged, [this] { listings++; });
    ::mkdir((tmp / "films").c_str(), 0755);
    ::mkdir((tmp / "other").c_str(), 0755);
    // One byte is enough, since only the names and the existence of the files matter.
    for (const char *f : {"films/a.mkv", "films/b.mkv", "other/c.mp4"}) std::ofstream(tmp / f) << "x";
  }
  ~Fixture() { unsetenv("TP2027_STORE_DIR"); }
};
}  // namespace

// However many paths are handed over, at most one is acted on: a file wins over a folder, and a
// missing path ends the call.
TEST(ShellState, OpenLocalPicksOne) {
  Fixture f;
  // The folder comes first, yet the file is the one opened.
  f.shell->openLocal(std::vector<std::string>{f.tmp / "films", f.tmp / "films/a.mkv"});
  EXPECT_EQ(f.opened, std::vector<std::string>{f.tmp / "films/a.mkv"});
  EXPECT_EQ(f.shell->sectionRequest(), Section::player);
  EXPECT_EQ(f.shell->recentFiles(), std::vector<std::string>{f.tmp / "films/a.mkv"});

  // With folders alone the first is listed, its trailing slash kept, and nothing is added to the
  // opened files.
  f.shell->openLocal(std::vector<std::string>{f.tmp / "other/", f.tmp / "films"});
  EXPECT_EQ(f.opened.size(), 1u);
  ASSERT_TRUE(f.shell->localListing());
  EXPECT_EQ(f.shell->localListing()->folder, f.tmp / "other/");
  EXPECT_EQ(f.shell->sectionRequest(), Section::browse);

  // The missing path raises the alert and the existing b.mkv after it is not opened, so the count
  // stays at one.
  f.shell->openLocal(std::vector<std::string>{f.tmp / "gone.mkv", f.tmp / "films/b.mkv"});
  // The slash operator binds tighter than the plus, so the path is joined first and the text put
  // in front of it.
  EXPECT_EQ(f.shell->handlerAlert(), "Not found: " + f.tmp / "gone.mkv");
  EXPECT_EQ(f.opened.size(), 1u);
  f.shell->openLocal(std::vector<std::string>{});
  EXPECT_EQ(f.opened.size(), 1u);
}

// Playing a file lists its folder only when that folder is not the one already shown; a.mkv and
// b.mkv share one listing, and c.mp4 causes the second.
TEST(ShellState, PlayingListsItsFolderOnce) {
  Fixture f;
  f.shell->playLocalFile(f.tmp / "films/a.mkv");
  EXPECT_EQ(f.listings, 1);
  f.shell->playLocalFile(f.tmp / "films/b.mkv");
  EXPECT_EQ(f.listings, 1);
  f.shell->playLocalFile(f.tmp / "other/c.mp4");
  EXPECT_EQ(f.listings, 2);
  EXPECT_EQ(f.shell->localListing()->folder, f.tmp / "other");
  EXPECT_EQ(f.shell->recentFiles().front(), f.tmp / "other/c.mp4");
  EXPECT_EQ(f.shell->recents().lastFolder(), f.tmp / "other");

  // A folder that fails to list is shown, and the stored folder stays.
  f.shell->openLocalFolder(f.tmp / "missing");
  EXPECT_TRUE(f.shell->localListing()->error);
  EXPECT_EQ(f.shell->recents().lastFolder(), f.tmp / "other");

  f.shell->clearRecents();
  EXPECT_TRUE(f.shell->recentFiles().empty());
  // Clearing writes an empty JSON array to the store as well, so the list stays empty after a
  // restart.
  EXPECT_EQ(f.shell->store().string("desktop", "recent_files"), "[]");
}

TEST(ShellState, LocalUpStopsAtTheRoot) {
  Fixture f;
  // With no folder open there is nothing to go up from, so no listing is made.
  f.shell->localUp();
  EXPECT_EQ(f.listings, 0);
  f.shell->openLocalFolder(f.tmp / "films");
  f.shell->localUp();
  EXPECT_EQ(f.shell->localListing()->folder, f.tmp.path);
  f.shell->openLocalFolder("/");
  int before = f.listings;
  // The root has no parent, so the call must not list it again or signal a change.
  f.shell->localUp();
  EXPECT_EQ(f.listings, before);
  f.shell->closeLocalFolder();
  EXPECT_FALSE(f.shell->localListing());
}

// The default folder is listed for display only and is not stored as the last folder; a folder the
// user opens is stored and then takes precedence.
TEST(ShellState, FirstStartListsTheDefaultFolder) {
  Fixture f;
  setenv("HOME", f.tmp.path.c_str(), 1);
  setenv("XDG_VIDEOS_DIR", (f.tmp / "films").c_str(), 1);
  EXPECT_EQ(ShellState::storeDirectory(), f.tmp / "store");
  // Taken from the shell and compared with the later listing, so the test holds whichever default
  // folder the shell picks.
  std::string start = f.shell->localFolderForPanels();
  f.shell->listDefaultFolderIfNothingOpen();
  ASSERT_TRUE(f.shell->localListing());
  EXPECT_EQ(f.shell->localListing()->folder, start);
  EXPECT_FALSE(f.shell->recents().lastFolder());  // listing it is not choosing it
  f.shell->openLocalFolder(f.tmp / "other");
  EXPECT_EQ(f.shell->localFolderForPanels(), f.tmp / "other");
}

// A relative directory is resolved against the working directory: started in /work, "rel/store"
// becomes "/work/rel/store".
TEST(ShellState, RelativeStoreDirectory) {
  setenv("TP2027_STORE_DIR", "rel/store", 1);
  std::string d = ShellState::storeDirectory();
  unsetenv("TP2027_STORE_DIR");
  EXPECT_EQ(d, std::filesystem::current_path().string() + "/rel/store");
}

// A store file of a later version is protected: saves fail, and that is flashed once.
// Every save that fails is said in the window's save alert (not a passing notice), with the
// file and the reason; a file of a later store version stays as it is.
TEST(ShellState, EveryFailedSaveIsSaidInTheSaveAlert) {
  tp_test::TempDir tmp("tpshell-state");
  ::mkdir((tmp / "store").c_str(), 0700);
  // Version 2 is later than what this shell writes, so its saves are refused.
  const std::string newer = "{\"format\":\"quorvane-item-store\",\"version\":2,\"scope\":\"local\"}";
  std::ofstream(tmp / "store/local.json") << newer;
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  // The directory is read while the shell is being built, so the variable can be unset straight
  // after.
  ShellState shell(headless());
  unsetenv("TP2027_STORE_DIR");
  EXPECT_EQ(shell.storeAlert(), "");
  std::vector<std::string> flashes;
  shell.setFlash([&](const std::string &t) { flashes.push_back(t); });
  int alerts = 0;
  // Dismissing an alert signals a change too, so only changes that leave an alert standing are
  // counted: two failed saves give two.
  QObject::connect(&shell, &ShellState::saveAlertChanged, [&] { alerts += shell.saveAlert() ? 1 : 0; });
  for (int i = 0; i < 2; i++) {
    shell.clearRecents();
    ASSERT_TRUE(shell.saveAlert());
    const std::string lead = "The settings could not be saved: " + (tmp / "store/local.json") + ": ";
    EXPECT_EQ(shell.saveAlert()->rfind(lead, 0), 0u) << *shell.saveAlert();
    // The lead must be followed by a reason of more than 40 characters, so an empty or one-word
    // reason fails.
    EXPECT_GT(shell.saveAlert()->size(), lead.size() + 40);
    shell.dismissSaveAlert();
    EXPECT_FALSE(shell.saveAlert());
  }
  EXPECT_EQ(alerts, 2);
  // Nothing goes to the passing notice; the dismissible alert is the only place where the failure
  // is told.
  EXPECT_TRUE(flashes.empty());
  EXPECT_EQ(tp_test::read_file(tmp / "store/local.json"), newer);
}

// A second player on the store (no session bus to hand over to) says at start that its
// changes will not be kept, then writes nothing; what it adds is marked as not saved.
TEST(ShellState, ASecondPlayerOnTheStoreSaysItWritesNothing) {
  Fixture first;
  // Makes the first player write its store, so there is a file whose bytes can be compared at the
  // end.
  first.shell->store().setString("desktop", "k", "first");
  const std::string before = tp_test::read_file(first.tmp / "store/local.json");
  setenv("TP2027_STORE_DIR", (first.tmp / "store").c_str(), 1);
  auto second = std::make_unique<ShellState>(headless());
  EXPECT_NE(second->storeAlert().find("settings changed here will not be kept"), std::string::npos)
      << second->storeAlert();
  second->addSource(MediaSource("S-2", "Den", "SMB3", "smb://127.0.0.1", "films", "me", "", std::nullopt), true);
  // The source is added for this session but marked as unsaved, because this player does not write
  // to the store.
  EXPECT_TRUE(second->sourceUnsaved("S-2"));
  EXPECT_FALSE(second->saveAlert());  // said once, at start
  EXPECT_EQ(tp_test::read_file(first.tmp / "store/local.json"), before);
  second.reset();
}

// A damaged store file is kept aside, said at start with the kept copy's name, and saves work.
TEST(ShellState, ADamagedStoreIsKeptAsideAndSaidAtStart) {
  tp_test::TempDir tmp("tpshell-state");
  ::mkdir((tmp / "store").c_str(), 0700);
  std::ofstream(tmp / "store/local.json") << "{broken";
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  ShellState shell(headless());
  unsetenv("TP2027_STORE_DIR");
  const std::string alert = shell.storeAlert();
  // The kept copy's name starts with the store's name plus ".damaged-". What follows varies, so
  // the full name is cut from the alert up to the next space.
  const size_t at = alert.find(tmp / "store/local.json.damaged-");
  ASSERT_NE(at, std::string::npos) << alert;
  const std::string kept = alert.substr(at, alert.find(' ', at) - at);
  EXPECT_EQ(tp_test::read_file(kept), "{broken");
  std::vector<std::string> flashes;
  shell.setFlash([&](const std::string &t) { flashes.push_back(t); });
  shell.clearRecents();
  EXPECT_TRUE(flashes.empty());
  EXPECT_EQ(shell.store().lastSaveError(), "");
  // The next save has put a new, readable store file in the old place.
  EXPECT_NE(tp_test::read_file(tmp / "store/local.json").find("quorvane-item-store"), std::string::npos);
}

// Checks the versions gathered while the shell is built, with no source connected.
TEST(ShellState, VersionsAtStart) {
  Fixture f;
  const EngineVersions &v = f.shell->versions();
  EXPECT_EQ(v.remote, "contract 0, 41 commands");
  // Counted from the statuses, so the test passes whichever plug-ins are present: with 3 of them
  // loaded the text must be "3/11".
  int loaded = 0;
  for (const auto &st : f.shell->protocolStatuses()) loaded += st.loaded;
  EXPECT_EQ(f.shell->protocolStatuses().size(), 11);
  EXPECT_EQ(v.protocolClients, std::to_string(loaded) + "/11");
  for (const auto &[label, text] : v.asLines()) EXPECT_FALSE(text.empty()) << label;
  EXPECT_NE(v.itemStore, "?");
  EXPECT_NE(v.templateParse, "?");
}
