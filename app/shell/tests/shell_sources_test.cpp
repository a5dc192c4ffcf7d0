/*
 * Drives ShellState's remote side: connecting to a source, walking its folders, publishing
 * listings, keeping the saved sources and resolving an entry for playback. Most tests run on a
 * Fixture whose network functions are lambdas, so validation and listing answers are chosen by
 * words placed in the settings; the keyed TPFS test and the TPMS test talk to local servers
 * instead. A request only starts work, so a test calls connect, openFolder, goUp or play, waits
 * until the shell is no longer busy, and only then reads the listing, the path stack or the error.
 * What the lambdas record is shared with the test and guarded by a mutex where a listing may still
 * be running.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <thread>

#include "linux_platform.h"
#include "shell_state.h"
#include "protocol_registry.h"
#include "test_servers.h"
#include "tpms_file_server.h"
#include "tp_qt_wait.h"
#include "tp_hostile_http.h"
#include "tp_json_helpers.h"
#include "tp_testsupport.h"

#include <filesystem>
#include <fstream>

using namespace tpshell;

namespace {

// The application object is a function-local static, built on the first call and shared by the
// tests of this process. QCoreApplication keeps references to argc and argv, so these are static
// too and outlive it.
QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "shell_sources_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// Gives up after ms milliseconds and then returns false, so callers wrap it in ASSERT_TRUE to stop
// before reading a state that never arrived.
bool waitFor(const std::function<bool()> &done, int ms = 5000) { return tptest::waitUntil(done, ms); }

// Builds a folder entry whose name is the last segment of its path: "/sub/sub" becomes the name
// "sub" with the full path kept for the next listing request.
ProtocolEntry folder(const QString &path) {
  ProtocolEntry e;
  e.name = path.section('/', -1).toStdString();
  e.path = path.toStdString();
  e.isFolder = true;
  return e;
}

// A shell on its own temporary store, with fake validation and listing. The listing callback
// captures this and writes to listed under mu, so the shell that holds the callback has to go
// before those two members do.
struct Fixture {
  tp_test::TempDir tmp{"tpshell-sources-state"};
  std::unique_ptr<ShellState> shell;
  std::vector<QString> listed;  // folder ids the registry was asked for
  std::mutex mu;
  Fixture() {
    // The application object has to exist before the shell, whose results are delivered through
    // Qt.
    app();
    // Set before the shell is built, so that its store opens in the temporary folder and not in
    // the user's own.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    // Tests never reach the desktop's own keyring.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    SourceManager::Network n;
    // A source is refused when its settings contain the word "refuse" anywhere; tests put it there
    // through settingsJSON. Only ok is set, with no error text.
    n.validateViaTprch = [](const QString &s) {
      ProtocolValidationResult r;
      r.ok = !s.contains("refuse");
      return r;
    };
    // Answers every folder with exactly one subfolder, so a walk can go as deep as a test likes:
    // "" gives "/sub", and "/sub" gives "/sub/sub".
    n.listViaTprch = [this](const QString &s, const QString &f, const QString &) {
      {
        // The lock covers only the record. The sleep below runs outside it, so a second listing
        // can be recorded while a slow one is still waiting.
        std::lock_guard<std::mutex> l(mu);
        listed.push_back(f);
      }
      if (s.contains("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ProtocolListResult r;
      r.ok = true;
      // The entry's name tells which source answered: "from-slow" for settings that contain
      // "slow", "sub" for the others.
      r.entries = {folder(f + "/" + (s.contains("slow") ? "from-slow" : "sub"))};
      return r;
    };
    shell->sourceManager().setNetwork(n);
  }
  // The shell is reset by hand because listed and mu are declared after it and would otherwise be
  // destroyed first, while its callback still refers to them.
  ~Fixture() {
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
  }
  // True once the shell has finished its current request, false if it is still busy after the
  // default five seconds.
  bool idle() { return waitFor([this] { return !shell->busy(); }); }
};

// The address is only a label here: the fixture's fakes answer without contacting it. Tests that
// need distinct sources pass different ids, and different URLs where matching by address matters.
MediaSource dav(const char *id, const char *name, const char *url = "http://127.0.0.1:1/dav") {
  return MediaSource(id, name, "WebDAV", url, "", "", "", std::nullopt);
}

}  // namespace

// Each openFolder pushes the folder's path on the stack and each goUp drops the last one and lists
// the level above again.
TEST(ShellSources, PathStackWalk) {
  Fixture f;
  f.shell->connect(dav("A", "A"));
  ASSERT_TRUE(f.idle());
  // The root is an entry of its own, the empty string. A connected source therefore has a stack of
  // one, which differs from the empty stack of a shell that shows no source.
  EXPECT_EQ(f.shell->pathStack(), std::vector<std::string>{""});
  ASSERT_EQ(f.shell->listing().size(), 1u);
  const BrowseItem a = f.shell->listing()[0];
  EXPECT_EQ(a.path, "/sub");
  f.shell->openFolder(a);
  ASSERT_TRUE(f.idle());
  const BrowseItem b = f.shell->listing()[0];
  f.shell->openFolder(b);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->pathStack(), (std::vector<std::string>{"", "/sub", "/sub/sub"}));
  EXPECT_EQ(f.shell->folderPath(), "/sub/sub");
  f.shell->goUp();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->folderPath(), "/sub");
  f.shell->goUp();
  ASSERT_TRUE(f.idle());
  f.shell->goUp();  // at the root: nothing
  // Checked at once, without waiting: a goUp at the root must not even start a request.
  EXPECT_FALSE(f.shell->busy());
  // Five requests for two steps down and two up. "/sub" and "" appear twice because going up asks
  // the source again instead of reusing the earlier listing, and the third goUp adds nothing.
  EXPECT_EQ(f.listed, (std::vector<QString>{"", "/sub", "/sub/sub", "/sub", ""}));
  EXPECT_EQ(f.shell->pathStack(), std::vector<std::string>{""});
}

// A source that fails to validate again keeps its listing; another source that fails shows
// none of the last one's.
TEST(ShellSources, FailedValidationKeepsTheListing) {
  Fixture f;
  f.shell->connect(dav("A", "A"));
  ASSERT_TRUE(f.idle());
  // Same id as the connected source, so this counts as connecting to it again; only the settings
  // differ, and they make the fake refuse.
  MediaSource again = dav("A", "A");
  again.settingsJSON = R"({"refuse":1})";
  f.shell->connect(again);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->listingError(), "connection validation failed");
  EXPECT_EQ(f.shell->listing().size(), 1u);
  EXPECT_EQ(f.shell->pathStack(), std::vector<std::string>{""});

  // A different id, so the listing on screen belongs to another source. The failure must clear
  // both the listing and the path stack, down to the root entry.
  MediaSource bad = dav("B", "B");
  bad.settingsJSON = R"({"refuse":1})";
  f.shell->connect(bad);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->listingError(), "connection validation failed");
  EXPECT_TRUE(f.shell->listing().empty());
  EXPECT_TRUE(f.shell->pathStack().empty());
}

// A DLNA source added by its description URL keeps the UDN the device gave once it
// validated: saved, selected and listed by that UDN, also after a restart.
TEST(ShellSources, DlnaSourceAddedByItsAddressKeepsTheDevicesUdn) {
  // Follows one UDN from the validation answer into the listing request, the selected source, the
  // source list and the store.
  Fixture f;
  std::vector<QString> listedWith;
  SourceManager::Network n;
  // Plays the device: settings that already hold a "uuid:" come back unchanged, others come back
  // replaced by settings that name the device.
  n.validateViaTprch = [](const QString &s) {
    ProtocolValidationResult r;
    r.ok = true;
    r.mergedSettings = s.contains("uuid:") ? s : QStringLiteral(R"({"RuntimeType":"DLNA","UDN":"uuid:4d69-abc"})");
    return r;
  };
  n.listViaTprch = [&](const QString &s, const QString &, const QString &) {
    {
      std::lock_guard<std::mutex> l(f.mu);
      listedWith.push_back(s);
    }
    ProtocolListResult r;
    r.ok = true;
    r.entries = {folder("/64")};
    return r;
  };
  // Replaces the fixture's whole set of network functions, so f.listed stays empty in this test
  // and listedWith takes its place.
  f.shell->sourceManager().setNetwork(n);
  const MediaSource typed("D", "Media", "DLNA", "http://127.0.0.1:8200/rootDesc.xml", "", "", "", std::nullopt);
  // Reads one member of a settings text. Text that is not a JSON object, or a missing member,
  // gives an empty string, so a comparison fails instead of crashing.
  auto member = [](const std::string &settings, const char *key) {
    return tpJSONObject(QString::fromStdString(settings)).value_or(TpJSONObject()).value(key).toString().toStdString();
  };
  // The starting point: until the device has answered, the typed address itself stands in the UDN
  // member.
  ASSERT_EQ(member(typed.settingsJSON, "UDN"), "http://127.0.0.1:8200/rootDesc.xml");
  f.shell->addSource(typed, true, true);
  f.shell->connect(typed);
  ASSERT_TRUE(f.idle());
  ASSERT_EQ(f.shell->sources().size(), 1u);
  // The saved list and the selection are checked separately, since updating just one of them would
  // leave the other with the typed address.
  for (const MediaSource &s : {f.shell->sources()[0], *f.shell->selectedSource()}) {
    EXPECT_EQ(s.id, "D");
    EXPECT_EQ(s.folder, "uuid:4d69-abc");
    EXPECT_EQ(s.serverURL, "http://127.0.0.1:8200/rootDesc.xml");
    EXPECT_EQ(member(s.settingsJSON, "UDN"), "uuid:4d69-abc");
    // The fake's merged settings have no Location, so this value must have been carried over from
    // the source's own address.
    EXPECT_EQ(member(s.settingsJSON, "Location"), "http://127.0.0.1:8200/rootDesc.xml");
  }
  {
    std::lock_guard<std::mutex> l(f.mu);
    // One listing, already made with the UDN: the validated settings have to be taken over before
    // the folder is requested, not after.
    ASSERT_EQ(listedWith.size(), 1u);
    EXPECT_EQ(member(listedWith[0].toStdString(), "UDN"), "uuid:4d69-abc");
  }
  // Reads the sources back from the store, which is what a restart would do.
  const std::vector<MediaSource> reread = f.shell->sourceManager().loadPersisted();
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0].folder, "uuid:4d69-abc");

  // A source that already names its device by UDN stays as it is.
  const MediaSource byUdn("E", "Other", "DLNA", "http://127.0.0.1:8201/d.xml", "uuid:4d69-def", "", "", std::nullopt);
  // These settings contain "uuid:", so validation returns them as they are and the folder must not
  // change.
  f.shell->addSource(byUdn, true, true);
  f.shell->connect(byUdn);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->selectedSource()->folder, "uuid:4d69-def");
}

// Two connects overlap, and the one that was asked for first finishes last. Its late answer must
// be dropped.
TEST(ShellSources, OnlyTheLatestBrowsePublishes) {
  Fixture f;
  MediaSource slow = dav("S", "Slow");
  slow.settingsJSON = R"({"slow":1})";
  f.shell->connect(slow);
  // Let the slow listing start before the second connect.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(f.mu);
    return !f.listed.empty();
  }));
  // The slow listing is now inside its 300 ms sleep, so this connect overtakes a request that is
  // really under way.
  f.shell->connect(dav("Q", "Quick"));
  ASSERT_TRUE(f.idle());
  // Both requests must have reached the fake; otherwise there would be no late answer to drop.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(f.mu);
    return f.listed.size() == 2;
  }));
  // Longer than the 300 ms the slow listing sleeps, so its answer has come back by now;
  // processEvents then delivers whatever is queued for this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  QCoreApplication::processEvents();
  ASSERT_EQ(f.shell->listing().size(), 1u);
  // A late answer that was published would show "from-slow" here.
  EXPECT_EQ(f.shell->listing()[0].name, "sub");
  EXPECT_EQ(f.shell->selectedSource()->id, "Q");
}

// Walks and plays from a real nginx that answers 401 to a request without the key, so each step
// that succeeds shows that the key was sent.
TEST(ShellSources, KeyedTpfsWalkAndPlay) {
  Fixture f;
  tp_test::TempDir dir("tpshell-tpfs-state");
  const std::string www = dir.path + "/www";
  std::filesystem::create_directories(www + "/Movies/sub");
  std::filesystem::create_directories(www + "/Music");
  int made = -1;
  // Three seconds at 25 frames a second with a keyframe every 25 frames: short to make, yet long
  // enough to see the position move.
  const std::string ff = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + www + "/Movies/a.mkv' 2>&1",
      &made);
  ASSERT_EQ(made, 0) << "ffmpeg must be installed: " << ff;
  const std::string key = "state-key-77";
  // The key check sits at server level, ahead of the locations, so it covers the two API answers,
  // the folder indexes and the files alike.
  const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + www + ";\n" +
                              "    if ($http_authorization != \"Bearer " + key + "\") { return 401; }\n" +
                              "    location = /api/Version { default_type text/plain; return 200 \"1.2.0.0\"; }\n" +
                              "    location = /api/Folders { default_type application/json;\n" +
                              "      return 200 '{\"Movies\":\"/m\",\"Music\":\"/u\"}'; }\n" +
                              "    location / { autoindex on; }\n  }\n";
  tp_test::Nginx nginx;
  ASSERT_TRUE(nginx.start(dir.path, servers, 1)) << "nginx did not start";
  MediaSource tpfs("T", "Files", nginx.url(0, "", false), key);

  f.shell->connect(tpfs);
  ASSERT_TRUE(f.idle());
  ASSERT_FALSE(f.shell->listingError()) << *f.shell->listingError();
  ASSERT_EQ(f.shell->listing().size(), 2u);
  EXPECT_EQ(f.shell->listing()[0].name, "Movies");
  f.shell->openFolder(f.shell->listing()[0]);
  ASSERT_TRUE(f.idle());
  // Below the server's root the path splits in two: the first segment is the root key and the rest
  // is the relative path, which is empty at the top of "Movies".
  EXPECT_EQ(f.shell->rootKey(), "Movies");
  EXPECT_EQ(f.shell->relPath(), "");
  ASSERT_EQ(f.shell->listing().size(), 2u) << (f.shell->listingError() ? *f.shell->listingError() : "");
  const BrowseItem sub = f.shell->listing()[0];
  const BrowseItem film = f.shell->listing()[1];
  EXPECT_EQ(sub.name, "sub");
  EXPECT_EQ(film.name, "a.mkv");

  std::optional<PlaybackResolution> got;
  // Catches the resolved address and headers for inspection. Setting the callback to nullptr later
  // lets the shell's own player open the film.
  f.shell->setOpenResolved([&](const PlaybackResolution &r, const std::string &, std::optional<double>) { got = r; });
  f.shell->play(film);
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
  ASSERT_EQ(got->kind, PlaybackResolution::Kind::url);
  // Compares the whole map, so any header besides the key would fail the test as well.
  EXPECT_EQ(got->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer " + key}}));
  int code = -1;
  // curl prints just the status code. The pair 200 with the key and 401 without it proves that the
  // address really is protected, which gives the playback below its meaning.
  const std::string with = tp_test::run_command("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                                                    key + "' '" + got->url + "'", &code);
  EXPECT_EQ(with, "200");
  const std::string without = tp_test::run_command("curl -s -o /dev/null -w '%{http_code}' '" + got->url + "'", &code);
  EXPECT_EQ(without, "401");
  // And the player plays it, sending the key with every request.
  f.shell->setOpenResolved(nullptr);
  f.shell->play(film);
  PlayerEngine &p = f.shell->player();
  // A position past 0.3 shows that the film is running and not merely opened. The limit is raised
  // to ten seconds because opening goes through the server.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > 0.3; }, 10000))
      << p.snapshot().errorText.value_or("no error").toStdString();
  p.close();

  f.shell->openFolder(sub);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->rootKey(), "Movies");
  EXPECT_EQ(f.shell->relPath(), "sub");  // inside the root, which the server's paths name first
  EXPECT_FALSE(f.shell->listingError()) << *f.shell->listingError();
  // Three levels: the server's list of roots, "Movies" and "sub".
  EXPECT_EQ(f.shell->pathStack().size(), 3u);
  f.shell->goUp();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->relPath(), "");
  EXPECT_EQ(f.shell->listing().size(), 2u);
  f.shell->goUp();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->rootKey(), "");
  EXPECT_EQ(f.shell->listing()[0].name, "Movies");
}

// Covers the order of the saved sources and the selection as sources are added, replaced and
// removed, then compares the store with the result.
TEST(ShellSources, AddReplacesAMatchAndRemoveMovesTheSelection) {
  Fixture f;
  f.shell->addSource(dav("A", "A", "http://127.0.0.1:1/a"), true);
  f.shell->addSource(dav("B", "B", "http://127.0.0.1:1/b"), true);
  f.shell->addSource(dav("C", "C", "http://127.0.0.1:1/c"), true);
  // The first source added becomes the selection, and later additions leave it alone.
  EXPECT_EQ(f.shell->selectedSource()->id, "A");
  // Same kind, address and folder under a new id: replaced in place.
  f.shell->addSource(dav("B2", "B two", "http://127.0.0.1:1/b"), true);
  ASSERT_EQ(f.shell->sources().size(), 3u);
  EXPECT_EQ(f.shell->sources()[1].id, "B2");
  EXPECT_EQ(f.shell->selectedSource()->id, "A");
  // Replacing the selected source must also refresh the selection, or it would go on showing the
  // old name.
  f.shell->addSource(dav("A", "A renamed", "http://127.0.0.1:1/a"), true);
  EXPECT_EQ(f.shell->selectedSource()->displayName, "A renamed");

  f.shell->connect(*f.shell->selectedSource());
  ASSERT_TRUE(f.idle());
  // The source passed in has another name and URL than the saved one, so removal has to go by the
  // id.
  f.shell->removeSource(dav("A", ""));
  // With A gone from A, B2, C, the selection moves to B2. The listing and path belonged to A and
  // are cleared with it.
  EXPECT_EQ(f.shell->selectedSource()->id, "B2");
  EXPECT_TRUE(f.shell->listing().empty());
  EXPECT_TRUE(f.shell->pathStack().empty());
  f.shell->removeSource(dav("C", ""));
  // Removing a source that is not selected leaves the selection where it was.
  EXPECT_EQ(f.shell->selectedSource()->id, "B2");

  std::vector<std::string> ids;
  for (const MediaSource &s : f.shell->sourceManager().loadPersisted()) ids.push_back(s.id);
  EXPECT_EQ(ids, std::vector<std::string>{"B2"});
}

// An entry that cannot be resolved must end the request with a message and never reach the open
// callback; the second half gives the same entry a URL and sees it through.
TEST(ShellSources, UnresolvableEntryAlertsAndClearsBusy) {
  Fixture f;
  int opens = 0;
  f.shell->setOpenResolved([&](const PlaybackResolution &, const std::string &, std::optional<double>) { ++opens; });
  BrowseItem e;
  e.name = "x.mkv";
  e.path = "/x.mkv";
  // The entry has no url yet, and a TPFS item is not given one from its path.
  f.shell->playRemote(MediaSource("T", "T", "http://127.0.0.1:1", std::nullopt), e, std::nullopt);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.shell->listingError(), "TPFS item has no URL");
  EXPECT_EQ(f.shell->handlerAlert(), "TPFS item has no URL");
  EXPECT_EQ(opens, 0);

  // A URL with headers is walked to its end through the transport first: it needs a server.
  tp_test::HostileHttpServer server({{"/x.mkv", {tp_test::http_ok("mkv", 3)}}});
  ASSERT_GT(server.port(), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  // The file lies on the source's own origin, so the source's key goes with it.
  e.url = origin + "/x.mkv";
  std::string label;
  std::optional<double> start;
  // label holds the Authorization header here, not the label passed in, and doubles as the sign
  // that the callback has run.
  f.shell->setOpenResolved([&](const PlaybackResolution &r, const std::string &l, std::optional<double> s) {
    label = r.headers.at("Authorization");
    start = s;
  });
  f.shell->playRemote(MediaSource("T", "T", origin, std::string("k")), e, 12.5);
  ASSERT_TRUE(waitFor([&] { return !label.empty(); }));
  EXPECT_EQ(label, "Bearer k");
  // The start position given to playRemote arrives unchanged.
  EXPECT_EQ(start, 12.5);
  EXPECT_EQ(f.shell->sectionRequest(), Section::player);
}

TEST(ShellSources, LabelsAndTheResumeRule) {
  BrowseItem e;
  e.name = "film.mkv";
  // The label is made of the kind in lower case, the source's display name and the file name; the
  // server address "n/s" does not appear in it.
  EXPECT_EQ(ShellState::remoteLabel(MediaSource("1", "NAS", "SMB2", "smb://n/s", "", "", "", std::nullopt), e),
            "smb2://NAS/film.mkv");
  struct Row {
    std::optional<ResumeAction> action;
    double position;
    std::optional<double> start;
  };
  // Only the resume action gives a start, and only past one second: 1.0 starts from the beginning
  // while 1.5 resumes at 1.5. For finished, start or no action the stored position is ignored.
  const Row rows[] = {{ResumeAction::resume, 1.0, std::nullopt},
                      {ResumeAction::resume, 1.5, 1.5},
                      {ResumeAction::finished, 80.0, std::nullopt},
                      {ResumeAction::start, 30.0, std::nullopt},
                      {std::nullopt, 30.0, std::nullopt}};
  for (const Row &r : rows) EXPECT_EQ(ShellState::startPosition(r.action, r.position), r.start) << r.position;
}

// Runs the real home model over a fake SMB 2 listing of two files with stored positions, and
// checks that playing an item also selects it in the model.
TEST(ShellSources, HomeRowsAndResumeWithTheRealModel) {
  Fixture f;
  SourceManager::Network n;
  n.validateViaTpffa = [](const QString &, const QString &, const QString &) {
    ProtocolValidationResult r;
    r.ok = true;
    return r;
  };
  n.listViaTpffa = [](const QString &, const QString &, const QString &, const QString &, const QString &) {
    ProtocolListResult r;
    r.ok = true;
    for (const char *name : {"short.mkv", "long.mkv"}) {
      ProtocolEntry e;
      e.name = name;
      e.path = std::string("/") + name;
      e.size = 5000;
      e.mtimeUnix = 1700000000;
      r.entries.push_back(e);
    }
    return r;
  };
  std::vector<QString> opened;
  // Notes which file was asked for and then fails, so the test sees the order of the opens without
  // needing a stream.
  n.openBridge = [&](const QString &, const QString &, const QString &, const QString &, const QString &,
                     const QString &name, int64_t, const QString &) {
    opened.push_back(name);
    ProtocolStreamBridge::OpenResult r;
    r.error = ProtocolStreamBridge::StreamOpenError{"offline"};
    return r;
  };
  f.shell->sourceManager().setNetwork(n);
  StoreEngine &store = f.shell->store();
  // Stored before connecting, so the model finds them when it is built. The key is made from name,
  // path and size, so 5000 must equal the size the fake lists.
  store.setResumePosition(1.0, store.resumeKey("short.mkv", "smb2:///short.mkv", 5000));
  store.setResumePosition(90, store.resumeKey("long.mkv", "smb2:///long.mkv", 5000));

  const MediaSource smb("S", "NAS", "SMB2", "smb://127.0.0.1/s", "", "", "", std::nullopt);
  int homes = 0;
  QObject::connect(f.shell.get(), &ShellState::homeChanged, [&] { ++homes; });
  f.shell->connect(smb);
  ASSERT_TRUE(f.idle());
  // The home is announced by its own signal, so waiting for the shell to be idle is not enough.
  ASSERT_TRUE(waitFor([&] { return homes > 0; }));
  EXPECT_FALSE(f.shell->homeRows().empty()) << f.shell->home().resultJSON();
  EXPECT_NE(f.shell->homeStats().find("\"items\":2"), std::string::npos) << f.shell->homeStats();
  ASSERT_EQ(f.shell->homeEntryLookup().size(), 2u);

  // The start the play operation chose is the selected item's resume data.
  f.shell->play(f.shell->homeEntryLookup().at("smb2:/short.mkv").entry);
  // Read straight after play: the selection is made within the call, before the open has finished.
  // The stored 1.0 is not past one second, so there is no start.
  DetailResume d = f.shell->home().detailResume();
  EXPECT_EQ(ShellState::startPosition(d.action, d.position), std::nullopt);
  ASSERT_TRUE(f.idle());
  HomeCell cell;
  cell.itemID = "smb2:/long.mkv";
  f.shell->play(cell);
  d = f.shell->home().detailResume();
  EXPECT_EQ(d.action, ResumeAction::resume);
  EXPECT_EQ(ShellState::startPosition(d.action, d.position), 90.0);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(opened, (std::vector<QString>{"short.mkv", "long.mkv"}));
  EXPECT_EQ(f.shell->listingError(), "offline");
}

// Plays two files through one player without closing it in between, so the second open has to
// replace a stream that is still running.
TEST(ShellSources, TwoTpmsItemsInARowBothPlay) {
  tp_test::TempDir dir("tpshell-tpms");
  const std::string clip = dir / "clip.mp4";
  int rc = -1;
  const std::string log = tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -preset ultrafast -g 25 "
      "-pix_fmt yuv420p -c:a aac -b:a 64k '" + clip + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << "ffmpeg must be installed: " << log;
  tptest::TpmsFileServer server;
  server.addFile("/Movies/a.mp4", clip);
  server.addFile("/Movies/b.mp4", clip);
  // Done before the shell is built, so that a plug-in folder set in the environment is not used
  // here.
  unsetenv(ProtocolRegistry::kFrameworksDirVar);
  Fixture f;
  // Puts the real network functions in place of the fixture's fakes; this test needs the TPMS
  // server to be contacted.
  f.shell->sourceManager().setNetwork(SourceManager::Network::shared());
  const std::string url = "tpms://127.0.0.1:" + std::to_string(server.port());
  const MediaSource tpms("M", "Box", "TPMS", url, "", "", "", std::nullopt);
  PlayerEngine &p = f.shell->player();
  for (const char *name : {"a.mp4", "b.mp4"}) {
    SCOPED_TRACE(name);
    BrowseItem e;
    e.name = name;
    e.path = std::string("/Movies/") + name;
    e.size = -1;
    e.sourceID = "M";
    f.shell->playRemote(tpms, e, std::nullopt);
    ASSERT_TRUE(f.idle());
    ASSERT_FALSE(f.shell->listingError()) << *f.shell->listingError();
    ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > 0.3; }, 10000))
        << p.snapshot().errorText.value_or("no error").toStdString();
    // The title tells the two items apart, since both are served from the same clip.
    EXPECT_EQ(p.title(), name);
  }
  p.close();
}
