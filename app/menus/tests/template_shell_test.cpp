/*
 * Runs TemplateShell on real files in a temporary folder: which bundle and player menu are picked,
 * what a failed load leaves in place, and how a fetched bundle and its cache rank against files on
 * disk. It also checks that the shipped templates render and that their menu matches the known
 * commands. The environment is set up first in each test, because paths come from environment
 * variables, the working directory and the executable's folder. Tests that need the Qt event loop
 * or the complete shell state create their own QCoreApplication.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QThread>

#include "linux_platform.h"
#include "quorvane_io.h"
#include "test_servers.h"
#include "player_menu_state.h"
#include "shell_state.h"
#include "template_engine.h"
#include "template_fetcher.h"
#include "template_shell.h"
#include "tp_testsupport.h"
#include "tpjson.h"
#include "tptf.h"
#include "engine_queue.h"

using namespace tpmenus;
namespace fs = std::filesystem;

namespace {

void write(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step reads it.
  std::ofstream(path, std::ios::binary) << text;
}

const char *kMenu = R"({"Settings":[{"Key":"Playback","Items":[
  {"Key":"loop","DisplayName":"Loop","Type":"NativeHandlerButton","DefaultValue":"LoopCommand"}]}]})";

// Environment and working directory of one test, put back afterwards.
struct Env {
  tp_test::TempDir tmp{"tpmenus-shell"};
  // Initialised before the constructor body changes directory, so it holds the place to return to.
  fs::path cwd = fs::current_path();
  Env() {
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    unsetenv("TP2027_TEMPLATE_BUNDLE");
    unsetenv("TP2027_PLAYER_MENU");
    fs::create_directories(tmp / "work");
    // Relative bundle paths such as "Resources/..." are looked up from here, so files in the
    // directory the tests were started from are not picked up.
    fs::current_path(tmp / "work");
  }
  ~Env() {
    // Runs before the member tmp is destroyed, so the process is no longer inside the temporary
    // folder by then.
    fs::current_path(cwd);
    for (const char *v : {"XDG_CACHE_HOME", "TP2027_STORE_DIR", "TP2027_TEMPLATE_BUNDLE", "TP2027_PLAYER_MENU"})
      unsetenv(v);
  }
};

// The order matters: env is built first, so the paths are set before the objects that may use
// them, and the shell is destroyed first because it works on the engine, menu and fetcher above
// it.
struct MenusShell : ::testing::Test {
  Env env;
  tpshell::TemplateEngine engine;
  PlayerMenuState menu;
  TemplateFetcher fetcher;
  std::vector<std::optional<std::string>> errors;
  std::unique_ptr<TemplateShell> shell;
  void SetUp() override {
    // The first hook records each error report, including the empty one that stands for success.
    // The last one gives the server URL; an empty URL means nothing is fetched.
    shell = std::make_unique<TemplateShell>(engine, menu, fetcher,
                                            TemplateShell::Hooks{[this](auto e) { errors.push_back(e); }, {}, {},
                                                                 [] { return std::string(); }});
    shell->setExecutableDirectory(env.tmp / "bin");
  }
  // Empty both when nothing was reported yet and when the last report was a success.
  std::optional<std::string> lastError() const { return errors.empty() ? std::nullopt : errors.back(); }
};

TEST_F(MenusShell, AppliedBundlePublishesJsonNamesAndMenu) {
  write(shareDirectory(env.tmp / "bin") + "/playermenu.json", kMenu);
  std::string bundle = R"({"settings.json":"{}","strings.json":"{}","notes.txt":"x","Menu.JSON":"{}"})";
  // The second round shows that a reload gives the same result: playermenu.json is added once more
  // after the reset, and neither names nor sections pile up.
  for (int i = 0; i < 2; ++i) {
    shell->applyTemplateBundle(bundle);
    EXPECT_TRUE(shell->bundleLoaded());
    // The player menu joins the templates before the names are read.
    EXPECT_EQ(shell->templateNames(), (std::vector<std::string>{"settings.json", "strings.json", "playermenu.json"}));
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(shell->playerMenuJSON(), std::string(kMenu));
    ASSERT_EQ(menu.sections.size(), 1u);  // rebuilt after the reset of each load
  }
  shell->applyTemplateBundle("not a bundle");
  // A bundle that cannot be read clears the template names and reports the engine's error, but the
  // player menu built earlier remains usable.
  EXPECT_FALSE(shell->bundleLoaded());
  EXPECT_TRUE(shell->templateNames().empty());
  EXPECT_EQ(lastError(), engine.lastError());
  EXPECT_FALSE(lastError()->empty());
  EXPECT_EQ(shell->playerMenuJSON(), std::string(kMenu));
  EXPECT_EQ(menu.sections.size(), 1u);  // the previous menu stays
}

TEST_F(MenusShell, PlayerMenuCandidates) {
  std::string shipped = shareDirectory(env.tmp / "bin") + "/playermenu.json";
  write(shipped, kMenu);
  write(env.tmp / "empty.json", "");
  write(env.tmp / "mine.json", R"({"Settings":[{"Key":"Mine","Items":[{"Key":"a","Type":"NativeHandlerButton"}]}]})");
  ASSERT_TRUE(engine.loadBundle(R"({"a.json":"{}"})", "en", "iOS", "desktop"));
  // Only a file with content takes the place of the shipped menu. An empty variable, an empty file
  // and a missing file all lead back to the shipped one with its "Playback" section.
  struct Case {
    const char *env;  // nullptr: unset
    std::string section;
  } cases[] = {{"", "Playback"}, {"empty.json", "Playback"}, {"mine.json", "Mine"}, {"missing.json", "Playback"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.env);
    // Looks at the first character: an empty case sets an empty variable instead of the path of
    // the temporary folder itself.
    setenv("TP2027_PLAYER_MENU", *c.env ? (env.tmp / c.env).c_str() : "", 1);
    ASSERT_TRUE(shell->loadPlayerMenu(std::nullopt));
    EXPECT_EQ(menu.sections.at(0).sectionKey, c.section);
  }
  // A refused menu text is kept but builds nothing.
  write(env.tmp / "bad.json", "{");
  EXPECT_FALSE(shell->loadPlayerMenu(env.tmp / "bad.json"));
  EXPECT_EQ(shell->playerMenuJSON(), "{");
  EXPECT_FALSE(menu.loaded);

  fs::remove(shipped);
  unsetenv("TP2027_PLAYER_MENU");
  // With the variable gone and the shipped file removed there is no candidate left, so the call
  // reports failure.
  EXPECT_FALSE(shell->loadPlayerMenu(std::nullopt));
}

TEST_F(MenusShell, BundleFilesAreCappedAndOrdered) {
  std::string data;
  EXPECT_FALSE(readTemplateFile("/dev/zero", data));  // endless
  std::string big = env.tmp / "big.txt";
  {
    std::ofstream(big) << "";
    // Stretches the file to one byte over the limit without writing that much data.
    ASSERT_EQ(::truncate(big.c_str(), off_t(kMaxTemplateFileBytes) + 1), 0);
  }
  EXPECT_FALSE(readTemplateFile(big, data));
  EXPECT_FALSE(readTemplateFile(env.tmp / "nothing", data));

  setenv("TP2027_TEMPLATE_BUNDLE", big.c_str(), 1);
  write(env.tmp / "work/Resources/runtimetemplatebundle.txt", R"({"last.json":"{}"})");
  EXPECT_EQ(templateBundleCandidates(env.tmp / "bin"),
            (std::vector<std::string>{big, "Resources/runtimetemplatebundle.txt"}));
  // The file named by the variable comes first but is over the limit, so loading moves on to the
  // next candidate.
  shell->loadTemplates(false);
  EXPECT_EQ(shell->templateNames(), (std::vector<std::string>{"last.json"}));

  fs::remove(env.tmp / "work/Resources/runtimetemplatebundle.txt");
  shell->loadTemplates(true);  // no server URL: nothing is fetched
  EXPECT_EQ(lastError(), std::string(TemplateShell::noBundleError));
  // Finding no bundle is reported as an error, yet the templates loaded before stay in place.
  EXPECT_EQ(shell->templateNames(), (std::vector<std::string>{"last.json"}));
  EXPECT_EQ(templateCacheDirectory(), env.tmp / "cache/TARVEL PLAYER 2027/runtimetemplates");
}

TEST(MenusRefresh, NetworkBundleIsAppliedOnTheGuiThreadThenTheCacheIsPreferred) {
  Env env;
  int argc = 1;
  char arg0[] = "tp_menus_tests";
  // Qt keeps using argc and argv for as long as the application object lives, so they are locals
  // declared before it.
  char *argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  tp_test::PythonServer server;
  std::string served = env.tmp / "served";
  fs::create_directories(served);
  write(served + "/answer-1.json", R"({"net.json":"{}"})");
  ASSERT_TRUE(server.start(TP_TPTF_STUB_SERVER, {served})) << "python3 template server did not start";
  QuorvaneIO::shared().install();
  // A usable bundle on disk. If it were picked, the names would read file.json, so net.json below
  // proves that the network or the cache came first.
  write(env.tmp / "work/Resources/runtimetemplatebundle.txt", R"({"file.json":"{}"})");

  tpshell::TemplateEngine engine;
  PlayerMenuState menu;
  TemplateFetcher fetcher;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port);
  TemplateShell shell(engine, menu, fetcher, TemplateShell::Hooks{{}, {}, {}, [&] { return url; }});
  shell.setExecutableDirectory(env.tmp / "bin");
  // The result arrives through the event loop of this thread, so the wait has to process events
  // instead of blocking. It gives up after 2000 rounds of 5 ms, about 10 s, and then returns
  // false.
  auto load = [&] {
    bool done = false;
    shell.loadTemplates(true, [&] { done = true; });
    for (int i = 0; i < 2000 && !done; ++i) {
      QCoreApplication::processEvents();
      if (!done) QThread::msleep(5);
    }
    return done;
  };
  ASSERT_TRUE(load());
  EXPECT_EQ(shell.templateNames(), (std::vector<std::string>{"net.json"}));
  // The server has nothing more: the cached bundle wins over the bundle files.
  ASSERT_TRUE(load());
  EXPECT_EQ(shell.templateNames(), (std::vector<std::string>{"net.json"}));
  // The cached bundle lies directly in the template cache folder.
  bool cachedHere = false;
  for (const auto &f : fs::directory_iterator(templateCacheDirectory())) cachedHere |= f.is_regular_file();
  EXPECT_TRUE(cachedHere);
  // The library's dictionary is process-wide; drop it so the leak check sees no leftovers.
  EngineQueue::sync(EngineQueue::Lib::TemplateFetch, [] { tptf_clear(); });
}

// Renders a page and every page below it; gives the pages that failed.
std::vector<std::string> failingPages(tpshell::TemplateEngine &e, const std::string &name, const std::string &page) {
  std::vector<std::string> failed;
  // An empty page name stands for the top page. The node list is a copy, so the renders made
  // further down do not disturb the loop over it.
  auto nodes = e.render(name, page.empty() ? std::nullopt : std::optional<std::string>(page));
  // A page counts as failed when it reports an error and also when it renders nothing. The pages
  // below it are then not tried.
  if (!e.lastError().empty() || nodes.empty()) return {name + ":" + page + " " + e.lastError()};
  for (const auto &n : nodes)
    if (n.type == "PageGroup" && n.depth == 0) {
      // Only groups at depth 0 are followed; deeper ones get their turn when their parent page is
      // rendered. Paths are relative to the rendered page, so "b" found on page "a" is rendered as
      // "a/b".
      auto sub = failingPages(e, name, page.empty() ? n.path : page + "/" + n.path);
      failed.insert(failed.end(), sub.begin(), sub.end());
    }
  return failed;
}

// Walks the tree depth first and collects the handler of each entry that has a template node;
// entries without one are passed over, but their children are still visited.
void actions(const std::vector<PlayerMenuNode> &nodes, std::vector<std::string> &out) {
  for (const auto &n : nodes) {
    if (n.node) out.push_back(n.node->handler);
    actions(n.children, out);
  }
}

TEST_F(MenusShell, ShippedFilesFromBuildAndInstallTrees) {
  // Imitates an installed program, with bin next to share/tarvelplayer2027. The loop below then
  // runs the same checks for the build tree and for this one.
  std::string install = env.tmp / "inst";
  fs::create_directories(install + "/bin");
  fs::create_directories(install + "/share/tarvelplayer2027");
  for (const char *f : {"runtimetemplatebundle.txt", "playermenu.json"})
    fs::copy_file(std::string(TP_RESOURCE_DIR) + "/" + f, install + "/share/tarvelplayer2027/" + f);
  for (const std::string &exeDir : {std::string(TP_SHARE_DIR) + "/../../app", install + "/bin"}) {
    SCOPED_TRACE(exeDir);
    shell->setExecutableDirectory(exeDir);
    shell->loadTemplates(false);
    ASSERT_TRUE(shell->bundleLoaded()) << lastError().value_or("");
    auto names = shell->templateNames();
    // The comparison is about which templates exist, not about their order in the bundle.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"newserver.json", "playermenu.json", "settings.json", "strings.json"}));
    EXPECT_EQ(failingPages(engine, "settings.json", ""), std::vector<std::string>{});
    EXPECT_EQ(failingPages(engine, "newserver.json", ""), std::vector<std::string>{});

    std::vector<std::string> titles;
    for (const auto &s : menu.sections) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Playback", "Video", "Audio", "Subtitles", "Window", "Information"}));
    std::vector<std::string> handlers;
    actions(menu.sections, handlers);
    // Guards the loop below, which would pass without checking anything if the menu came out
    // empty.
    EXPECT_GT(handlers.size(), 40u);
    auto all = PlayerMenuHandlers::allNames();
    for (const auto &h : handlers) EXPECT_NE(std::find(all.begin(), all.end(), h), all.end()) << h;
    // Every command that does something is offered; the ones without a handler are not.
    for (const auto &n : all) {
      const bool offered = std::find(handlers.begin(), handlers.end(), n) != handlers.end();
      // Works in both directions: a command that is implemented but not in the menu fails, and so
      // does one that is in the menu but marked as unimplemented.
      EXPECT_EQ(offered, !PlayerMenuHandlers::isUnimplemented(n)) << n;
    }
  }
}

TEST(MenusStartUp, RunsOnceWithTheShellState) {
  Env env;
  int argc = 1;
  char arg0[] = "tp_menus_tests";
  char *argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  tpshell::ShellState state([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  TemplateShell &t = state.templateShell();
  t.setExecutableDirectory(std::string(TP_SHARE_DIR) + "/../../app");
  // The flag belongs to the process, not to this shell, so the test needs a process in which
  // start-up has not run yet.
  ASSERT_FALSE(TemplateShell::startUpRan());
  t.startUp();
  EXPECT_TRUE(TemplateShell::startUpRan());
  // Pins the number of registered handlers, so adding or removing one means changing this number
  // too.
  EXPECT_EQ(t.registeredHandlerCount(), 39);
  EXPECT_TRUE(t.bundleLoaded());
  EXPECT_TRUE(state.menu().loaded);
  EXPECT_EQ(state.templateError(), std::nullopt);
  EXPECT_NE(state.versions().templateParse, "?");

  // Once per process: a second run changes nothing.
  t.setRegisteredHandlerCount(0);
  t.startUp();
  EXPECT_EQ(t.registeredHandlerCount(), 0);

  MenuHandlerResult r = t.invokeMenuHandler("CastCommand", "", nullptr, std::nullopt, true);
  // A known command without an implementation still answers with a message, and the same text
  // appears as the menu's notice.
  EXPECT_EQ(r.message, "not implemented: DLNA / Chromecast");
  EXPECT_EQ(state.menu().notice, r.message);

  t.openTemplatePage("no/such/page", "settings.json");
  EXPECT_TRUE(state.templateError());
  // Opening a page that exists clears the error left by the failed one.
  t.openTemplatePage("", "settings.json");
  EXPECT_EQ(state.templateError(), std::nullopt);
  EXPECT_EQ(t.templatePage(), "");
  EXPECT_FALSE(t.templateNodes().empty());

  // A template button that is no command goes to the page handlers of the page's template.
  t.openTemplatePage("", "newserver.json");
  // Only the handler is filled in, which is enough to choose the page handler. Its answer reaches
  // the user as an alert in the shell state, not as a menu notice.
  tpshell::TemplateNode colour;
  colour.handler = "ColorPicker";
  t.runNativeHandler(colour);
  EXPECT_EQ(state.handlerAlert(), "Theme colour is a shell surface: pick it in Appearance.");
}

}  // namespace
