/*
 * Checks how start-up variables become actions on the shell. LaunchEnvironment::apply calls the
 * target at once for some hooks and queues the others on a clock that the tests move by hand, so
 * the delays cost no real time. Recorder notes each call with the clock's time, and comparing the
 * whole list checks order, timing and the absence of extra calls together. The last test uses the
 * process environment and a real ShellState instead, so it needs a Qt application and unsets the
 * launch variables it set.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <filesystem>
#include <thread>

#include "launch_environment.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "tp_testsupport.h"

using namespace tpshell;

namespace {

// Records what the hooks did, with the clock's time.
struct Recorder : LaunchTarget {
  // Not owned, and it must outlive the recorder's use of it. Without a clock, events are noted at
  // 0.00.
  ManualLaunchClock *clock = nullptr;
  std::vector<std::string> events;
  std::vector<MediaSource> added;
  // What the folder step looks at while it waits: tests change this flag and the entries between
  // two looks.
  bool busyNow = false;
  std::vector<BrowseItem> entries;
  void note(const std::string &e) {
    char at[16];
    // Two decimals hide the rounding of added delays, so four looks of 0.15 s read as exactly
    // "0.60".
    std::snprintf(at, sizeof at, "%.2f ", clock ? clock->now() : 0.0);
    events.push_back(at + e);
  }
  void playURL(const std::string &u) override { note("play " + u); }
  void openLocal(const std::string &p) override { note("local " + p); }
  void invokeCommand(const std::string &n, const std::string &p) override { note("invoke " + n + "(" + p + ")"); }
  void showAddSourceSheet() override { note("add-source sheet"); }
  void setSubtitleHubURL(const std::string &u) override { note("hub " + u); }
  void searchSubtitles(const std::string &q) override { note("search " + q); }
  void addSource(const MediaSource &s) override {
    added.push_back(s);
    note("add " + s.displayName);
  }
  void connect(const MediaSource &s) override { note("connect " + s.displayName); }
  bool busy() const override { return busyNow; }
  std::vector<BrowseItem> listing() const override { return entries; }
  void openFolder(const BrowseItem &e) override { note("open " + e.path); }
};

// The target points at the clock in this same object, so a LaunchRun must stay where it was built.
// The hooks that run at once have already been noted when the constructor returns.
struct LaunchRun {
  ManualLaunchClock clock;
  std::shared_ptr<Recorder> target = std::make_shared<Recorder>();
  explicit LaunchRun(const LaunchVariables &vars) {
    target->clock = &clock;
    LaunchEnvironment::apply(vars, target, clock, [this] { target->note("agent"); });
  }
  std::vector<std::string> &events() { return target->events; }
};

BrowseItem entry(const std::string &name, const std::string &path) {
  BrowseItem b;
  b.name = name;
  b.path = path;
  b.isFolder = true;
  return b;
}

}  // namespace

TEST(LaunchEnvironment, MenuInvokeGrammar) {
  using V = std::vector<MenuInvocation>;
  struct Case {
    std::string value;
    V expect;
  };
  // Parts are split at semicolons, and an empty part is dropped before trimming. So ";;" gives
  // nothing, while a part made of two blanks is kept as an entry with an empty name and parameter.
  const Case cases[] = {
      {"OpenCommand|Subtitle;ToggleCommand", V{{"OpenCommand", "Subtitle"}, {"ToggleCommand", ""}}},
      {";;", V{}},
      {";StretchCommand|Stretch.Fill;", V{{"StretchCommand", "Stretch.Fill"}}},
      // Cut at the first bar only; the parameter keeps its blanks and bars.
      {"  ToggleCommand |a|b", V{{"ToggleCommand", "a|b"}}},
      {"\tSeek\t| +10 ", V{{"Seek", " +10 "}}},
      // Only spaces and tabs are trimmed: a line break stays part of the name.
      {"\nNext\n", V{{"\nNext\n", ""}}},
      {"|orphan;  ", V{{"", "orphan"}, {"", ""}}},
  };
  for (const Case &c : cases) EXPECT_EQ(parseMenuInvocations(c.value), c.expect) << c.value;
}

TEST(LaunchEnvironment, HooksRunInOrderWithTheirDelays) {
  // All of the hooks that need no source, set together. The menu value contains an empty part,
  // which must not turn into a command.
  LaunchRun r({{"TP2027_PLAY_URL", "http://127.0.0.1:9/a.mkv"},
         {"TP2027_OPEN_LOCAL", "/media/film.mkv"},
         {"TP2027_EXT_SUB", "/media/film.srt"},
         {"TP2027_MENU_INVOKE", "StretchCommand|Stretch.Fill;;  ToggleCommand |a|b"},
         {"TP2027_SHOW_ADD_SOURCE", "1"},
         {"TP2027_SUB_MOCK_URL", "http://127.0.0.1:9/hub"},
         {"TP2027_SUB_AUTO_SEARCH", "1"}});
  // At once, in order, the agent control's step last.
  EXPECT_EQ(r.events(), (std::vector<std::string>{"0.00 play http://127.0.0.1:9/a.mkv", "0.00 local /media/film.mkv",
                                                  "0.00 add-source sheet", "0.00 hub http://127.0.0.1:9/hub",
                                                  "0.00 agent"}));
  // Leaves just the delayed steps for the comparison below.
  r.events().clear();
  // Just short of the first delay, 0.80 s, so nothing may have run yet.
  r.clock.advance(0.79);
  EXPECT_TRUE(r.events().empty());
  // Moves the clock to 3.79 s, past the last delay of 2.50 s. No query was given, so the search
  // uses the default text "Demo Movie".
  r.clock.advance(3);
  EXPECT_EQ(r.events(), (std::vector<std::string>{"0.80 invoke LoadSubtitleCommand(/media/film.srt)",
                                                  "1.00 search Demo Movie", "2.50 invoke StretchCommand(Stretch.Fill)",
                                                  "2.50 invoke ToggleCommand(a|b)"}));
  EXPECT_EQ(r.clock.pending(), 0u);
}

TEST(LaunchEnvironment, FlagsCountOnlyTheTextOne) {
  for (const char *v : {"1", "true", "yes", "01", " 1", ""}) {
    SCOPED_TRACE(v);
    LaunchRun r({{"TP2027_SHOW_ADD_SOURCE", v}, {"TP2027_SUB_AUTO_SEARCH", v}});
    r.clock.advance(5);
    // The text is compared exactly, without trimming or reading it as a number: " 1" and "01"
    // leave the flag off. The agent step runs either way.
    const bool on = std::string(v) == "1";
    const std::vector<std::string> expect =
        on ? std::vector<std::string>{"0.00 add-source sheet", "0.00 agent", "1.00 search Demo Movie"}
           : std::vector<std::string>{"0.00 agent"};
    EXPECT_EQ(r.events(), expect);
  }
}

TEST(LaunchEnvironment, EmptyValues) {
  // Empty hooks are ignored, but the query and the source's own fields count when empty.
  LaunchRun r({{"TP2027_PLAY_URL", ""},
         {"TP2027_OPEN_LOCAL", ""},
         {"TP2027_EXT_SUB", ""},
         {"TP2027_MENU_INVOKE", ""},
         {"TP2027_SUB_MOCK_URL", ""},
         {"TP2027_SUB_AUTO_SEARCH", "1"},
         {"TP2027_SUB_QUERY", ""},
         {"TP2027_SOURCE_URL", "http://127.0.0.1:9"},
         {"TP2027_SOURCE_NAME", ""},
         {"TP2027_SOURCE_TYPE", ""}});
  r.clock.advance(5);
  // The blank at the end of "add ", "connect " and "search " is followed by the empty name or
  // query, which shows that the empty text was passed on and no default took its place.
  EXPECT_EQ(r.events(),
            (std::vector<std::string>{"0.00 add ", "0.00 connect ", "0.00 agent", "1.00 search "}));
  ASSERT_EQ(r.target->added.size(), 1u);
  EXPECT_EQ(r.target->added[0].displayName, "");
  EXPECT_EQ(r.target->added[0].runtimeType, "TPFS");  // an empty type canonicalises to TPFS

  // An empty address adds no source, and without a source the folder step does not run, even after
  // 10 s.
  LaunchRun none({{"TP2027_SOURCE_URL", ""}, {"TP2027_OPEN_FOLDER", "Movies"}});
  none.clock.advance(10);
  EXPECT_EQ(none.events(), std::vector<std::string>{"0.00 agent"});
}

TEST(LaunchEnvironment, AddedSource) {
  LaunchRun plain(LaunchVariables{{"TP2027_SOURCE_URL", "http://127.0.0.1:9"}});
  // With just an address given, the name and type get defaults, and the key is absent, not an
  // empty text.
  ASSERT_EQ(plain.target->added.size(), 1u);
  const MediaSource &d = plain.target->added[0];
  EXPECT_EQ(d.displayName, "Media Citadel");
  EXPECT_EQ(d.runtimeType, "TPFS");
  EXPECT_EQ(d.serverURL, "http://127.0.0.1:9");
  EXPECT_EQ(d.folder, "");
  EXPECT_EQ(d.key, std::nullopt);
  // The id has the upper-case UUID form, with groups of 8, 4, 4, 4 and 12 hex digits.
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                  .match(QString::fromStdString(d.id))
                  .hasMatch())
      << d.id;

  LaunchRun full({{"TP2027_SOURCE_URL", "smb://127.0.0.1/share"},
            {"TP2027_SOURCE_NAME", "Attic"},
            {"TP2027_SOURCE_TYPE", " smb3 "},
            {"TP2027_SOURCE_FOLDER", "Films"},
            {"TP2027_SOURCE_USER", "ann"},
            {"TP2027_SOURCE_PASS", "pa55"}});
  ASSERT_EQ(full.target->added.size(), 1u);
  const MediaSource &s = full.target->added[0];
  // The blanks around " smb3 " do not matter: the type comes out the same as for "smb3".
  EXPECT_EQ(s.runtimeType, canonicalRuntimeType("smb3"));
  EXPECT_EQ(s.folder, "Films");
  EXPECT_EQ(s.userName, "ann");
  EXPECT_EQ(s.password, "pa55");
  // The settings text is built from the canonical type, not from the variable as it was typed.
  EXPECT_EQ(s.settingsJSON, buildSettingsJSON(s.runtimeType, "Attic", "smb://127.0.0.1/share", "Films", "ann", "pa55",
                                              std::nullopt));
  // Each run makes its own id.
  EXPECT_NE(s.id, d.id);
}

TEST(LaunchEnvironment, OpenFolderAfterTheListing) {
  const LaunchVariables base = {{"TP2027_SOURCE_URL", "http://127.0.0.1:9"}};
  // Adds the wanted folder to a copy of the base variables, which include the source address the
  // folder step depends on.
  auto with = [&](const std::string &folder) {
    LaunchVariables v = base;
    v["TP2027_OPEN_FOLDER"] = folder;
    return v;
  };
  const std::vector<BrowseItem> listing = {entry("Films", "Movies"), entry("Movies", "/m"), entry("Shows", "/s")};

  // By path first in listing order: "Movies" is the first entry's path, earlier than the
  // entry named so.
  for (auto [wanted, opened] :
       {std::pair<std::string, std::string>{"Movies", "Movies"}, {"Shows", "/s"}, {"Nope", ""}}) {
    SCOPED_TRACE(wanted);
    ManualLaunchClock clock;
    auto t = std::make_shared<Recorder>();
    t->clock = &clock;
    // The listing counts as unfinished from the start, so the first looks have to wait.
    t->busyNow = true;
    LaunchEnvironment::apply(with(wanted), t, clock);
    // Drops the add and connect notes, which are not what this test compares.
    t->events.clear();
    // The step looks again after each 0.15 s. Three looks, up to 0.45 s, find the target busy, and
    // the fourth, at 0.60 s, finds the listing ready.
    clock.advance(0.15 * 3);
    EXPECT_TRUE(t->events.empty());
    t->entries = listing;
    t->busyNow = false;
    clock.advance(0.15);
    // "Nope" is neither a path nor a name, so nothing is opened; the check for pending steps then
    // shows that the waiting has ended all the same.
    const std::vector<std::string> expect =
        opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{"0.60 open " + opened};
    EXPECT_EQ(t->events, expect);
    EXPECT_EQ(clock.pending(), 0u);
  }

  // A listing that never ends: after 40 looks (6 s) the folder step gives up waiting
  // and searches what is listed then.
  ManualLaunchClock clock;
  auto t = std::make_shared<Recorder>();
  t->clock = &clock;
  t->busyNow = true;
  t->entries = listing;
  LaunchEnvironment::apply(with("Shows"), t, clock);
  t->events.clear();
  // Look 39 falls at 5.85 s and look 40 at 6.00 s, so at 5.9 s the step is still waiting.
  clock.advance(5.9);
  EXPECT_TRUE(t->events.empty());
  clock.advance(0.1);
  // Opened although the target still reports busy, from the entries it lists at that moment.
  EXPECT_EQ(t->events, std::vector<std::string>{"6.00 open /s"});
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(LaunchEnvironment, StepsDropWhenTheTargetIsGone) {
  // Built by hand and not with LaunchRun, which would keep the target alive itself.
  ManualLaunchClock clock;
  auto t = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> weak = t;
  t->busyNow = true;
  LaunchEnvironment::apply({{"TP2027_EXT_SUB", "/a.srt"},
                            {"TP2027_MENU_INVOKE", "ToggleCommand"},
                            {"TP2027_SUB_AUTO_SEARCH", "1"},
                            {"TP2027_SOURCE_URL", "http://127.0.0.1:9"},
                            {"TP2027_OPEN_FOLDER", "x"}},
                           t, clock);
  t.reset();
  // The queued steps hold no owning reference, or the target would still exist here.
  ASSERT_TRUE(weak.expired());
  // Ten seconds pass the 0.80, 1.00 and 2.50 s steps and the 6 s limit of the folder step, so each
  // one comes due with its target gone.
  clock.advance(10);  // nothing left to call: no crash, nothing pending
  EXPECT_EQ(clock.pending(), 0u);
}

namespace {

// Built on first use and kept until the program ends. QCoreApplication keeps referring to argc and
// argv, so these are static as well.
QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "launch_environment_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

}  // namespace

// Through the shell state: a repeated run replaces its source, and the password lands in
// the keyring, never in the store.
TEST(LaunchEnvironment, ShellStateRunsReplaceTheirSource) {
  // The application has to exist before the shell, whose events are processed further down.
  app();
  tp_test::TempDir tmp("tp-launch-shell");
  // Set before the shell is created, so that it works in the temporary folder and not in the
  // user's own store.
  setenv("TP2027_STORE_DIR", (tmp.path + "/store").c_str(), 1);
  // With no session bus to reach, secrets are held for this run and the user's real keyring is
  // left alone.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
  // Provides a port that nobody serves, so the connection attempts end in failure without a
  // server.
  tp_test::ClosedPort nobody;
  const int closed = nobody.port;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed);
  setenv("TP2027_SOURCE_URL", url.c_str(), 1);
  setenv("TP2027_SOURCE_PASS", "launch-pass-31", 1);
  setenv("TP2027_SOURCE_USER", "ann", 1);
  {
    ShellState shell([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    // This clock is never moved, so delayed steps do not run during the test.
    shell.setLaunchClock(std::make_unique<ManualLaunchClock>());
    int agent = 0;
    shell.agentLaunchEnvironment = [&] { ++agent; };
    shell.applyLaunchEnvironment();
    // A copy, because the second run replaces the source this id belongs to.
    const std::string first = shell.sources().at(0).id;
    shell.applyLaunchEnvironment();
    EXPECT_EQ(agent, 2);
    ASSERT_EQ(shell.sources().size(), 1u);
    const MediaSource &s = shell.sources()[0];
    // The one source left is the one from the second run: it has a new id, is selected, and its
    // password is stored under that id.
    EXPECT_NE(s.id, first);
    EXPECT_EQ(shell.selectedSource()->id, s.id);
    EXPECT_EQ(shell.sourceManager().credentials().read(s.id, SecretKind::password).value, "launch-pass-31");
    QElapsedTimer t;
    t.start();
    // Completions arrive through the event loop, so it has to be run by hand until the connection
    // attempts end. The 10 s limit turns a hang into a failed check.
    while (shell.busy() && t.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(shell.busy());
  }
  // Runs after the block has destroyed the shell, so files written while it closed are searched
  // for the password too.
  for (const auto &f : std::filesystem::recursive_directory_iterator(tmp.path + "/store"))
    if (f.is_regular_file())
      EXPECT_EQ(tp_test::read_file(f.path().string()).find("launch-pass-31"), std::string::npos) << f.path();
  // The variables belong to the whole process, and a shell created later would otherwise read
  // them.
  for (const char *v : {"TP2027_STORE_DIR", "TP2027_SOURCE_URL", "TP2027_SOURCE_PASS", "TP2027_SOURCE_USER"}) unsetenv(v);
}
