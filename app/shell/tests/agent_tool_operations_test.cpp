/*
 * Exercises the agent operations in-process, from argument parsing through subtitles, logs,
 * actions, menu commands and templates to the reply and PNG writers. Plain tests call helpers
 * directly, while fixture tests build a ShellState on a temporary store and template bundle. An
 * operation reaches that shell through the fake host, which runs its body inline and records its
 * log lines; the answer is a return code plus a malloc'd buffer that Reply frees. Environment
 * variables and window hooks are shared by the whole process, so they have to be cleared after
 * each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_tool_operations.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "template_shell.h"
#include "tp_json_helpers.h"
#include "tp_testsupport.h"

using namespace tpshell;
namespace fs = std::filesystem;

namespace {

// Built on first use and kept until the process ends. QCoreApplication holds on to argc and argv,
// hence the statics.
QCoreApplication &app() {
  static int argc = 1;
  static char arg0[] = "agent_operations_test";
  static char *argv[] = {arg0, nullptr};
  static QCoreApplication *a = new QCoreApplication(argc, argv);
  return *a;
}

// The bridge as the operations see it: bodies run inline (the test is the GUI thread).
struct FakeHost : AgentOpsHost {
  ShellState *shell = nullptr;
  bool refuse = false;  // the server is stopping
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<AgentLogLine> ring;
  // Returning false means the body never ran. The operations turn that into agentrc::noResult,
  // which the tests provoke by setting refuse.
  bool onMain(std::function<void(ShellState &)> body, double) override {
    if (refuse || !shell) return false;
    body(*shell);
    return true;
  }
  void log(const char *level, const std::string &message) override { lines.emplace_back(level, message); }
  // Returns the newest n entries, oldest first: with 150 in the ring and n = 100, from is 50 and
  // the first entry returned is the 51st. Comparing before subtracting keeps the unsigned
  // difference from wrapping when n exceeds the ring.
  std::vector<AgentLogLine> lastLogs(size_t n) override {
    size_t from = ring.size() > n ? ring.size() - n : 0;
    return {ring.begin() + long(from), ring.end()};
  }
  bool logged(const std::string &level, const std::string &message) const {
    for (auto &l : lines)
      if (l.first == level && l.second == message) return true;
    return false;
  }
};

// Owns the buffer an operation allocates and frees it at the end of the scope; a call that wrote
// nothing leaves buf null, which free accepts.
struct Reply {
  int rc = 0;
  char *buf = nullptr;
  size_t len = 0;
  ~Reply() { std::free(buf); }
  // No buffer, or text that is not a JSON object, gives an empty map, so a lookup in it yields an
  // invalid value and the comparison fails without a crash.
  QVariantMap json() const { return buf ? tpJSONObject(QByteArray(buf, qsizetype(len))).value_or(QVariantMap()) : QVariantMap(); }
};

// The outer object maps template names to template text, and that text is itself JSON inside a
// string, hence the escaped quotes. The five items of settings.json cover one click result each:
// toggle, set_value, noop, handler and navigate_page. "deep" exists only inside the page group
// "more", so seeing it proves that the nested page was reached.
const char *kBundle =
    R"({"settings.json":"{\"Settings\":[{\"Key\":\"General\",\"Items\":[)"
    R"({\"Key\":\"autoplay\",\"DisplayName\":\"Autoplay\",\"Type\":\"ToggleSwitch\"},)"
    R"({\"Key\":\"volume\",\"DisplayName\":\"Volume\",\"Type\":\"TextBox\"},)"
    R"({\"Key\":\"label\",\"DisplayName\":\"Label\",\"Type\":\"UIElement\"},)"
    R"({\"Key\":\"loop\",\"DisplayName\":\"Loop\",\"Type\":\"NativeHandlerButton\",\"DefaultValue\":\"LoopCommand\"},)"
    R"({\"Key\":\"more\",\"DisplayName\":\"More\",\"Type\":\"PageGroup\",\"Group\":{\"Settings\":[{\"Key\":\"Inner\",\"Items\":[{\"Key\":\"deep\",\"Type\":\"TextBox\"}]}]}})"
    R"(]}]}","other.json":"{\"Settings\":[]}"})";

struct AgentOps : ::testing::Test {
  tp_test::TempDir tmp{"agentops"};
  std::unique_ptr<ShellState> shell;
  FakeHost host;

  void SetUp() override {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    fs::create_directories(tmp / "run");
    setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
    // The temporary stream closes the file here, before the variable names it and before the shell
    // is built. Binary mode keeps the bytes exactly as written.
    std::ofstream(tmp / "bundle.txt", std::ios::binary) << kBundle;
    setenv("TP2027_TEMPLATE_BUNDLE", (tmp / "bundle.txt").c_str(), 1);
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    host.shell = shell.get();
  }
  void TearDown() override {
    // The hooks are global and may hold lambdas that capture a finished test's locals by
    // reference, so they are replaced with empty ones before anything else can call them.
    agentWindowHooks() = AgentWindowHooks{};
    shell.reset();
    for (const char *v : {"TP2027_STORE_DIR", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TP2027_TEMPLATE_BUNDLE"})
      unsetenv(v);
  }
  // The code and the text come back together, so a test can check both from one call.
  Reply custom(const char *name, const char *args) {
    Reply r;
    r.rc = agentCustomAction(&host, name, args, &r.buf, &r.len);
    return r;
  }
};

}  // namespace

TEST(AgentArgs, SubSearchDefaultsAndMasks) {
  // args and url are the inputs; query, lang, path and providers are what pickSubSearch has to
  // return for them.
  struct Case {
    const char *args;
    std::optional<QString> url;
    QString query, lang;
    std::optional<QString> path;
    int64_t providers;
  } cases[] = {
      // Nothing given while a local file plays: its title, "en", all providers, its hashes.
      {nullptr, QString("/films/a.mkv"), "A Film", "en", QString("/films/a.mkv"), 7},
      {"not json", QString("/films/a.mkv"), "A Film", "en", QString("/films/a.mkv"), 7},
      {"[1,2]", std::nullopt, "A Film", "en", std::nullopt, 7},
      // A network address is never hashed.
      {"{}", QString("https://host/film.mkv"), "A Film", "en", std::nullopt, 7},
      // "lang" that is no text falls back to "language"; the mask is cut to an integer.
      {R"({"lang":5,"language":"de","provider":2.9})", std::nullopt, "A Film", "de", std::nullopt, 2},
      {R"({"lang":"fr","language":"de","query":"","path":"/x.mkv","provider":"4"})", QString("/a.mkv"), "", "fr",
       QString("/x.mkv"), 7},
  };
  for (const auto &c : cases) {
    // The last row shows the limits of the defaults: a query given as "" stays empty instead of
    // becoming the title, a given path wins over the playing file, and provider "4" is text, not a
    // number, so the mask stays 7.
    SubSearchRequest r = pickSubSearch(agentArgsObject(c.args), c.url, "A Film");
    SCOPED_TRACE(c.args ? c.args : "(null)");
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.language, c.lang);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.providers, c.providers);
  }
}

TEST(AgentArgs, TemplateNamesValuesAndParameters) {
  struct Split {
    const char *name;
    int page;
    std::string tpl;
    std::optional<std::string> page_;
  } splits[] = {
      {"settings.json", 0, "settings.json", std::nullopt},
      {"settings.json", -1, "settings.json", std::nullopt},
      {"settings.json", 3, "settings.json", "3"},
      {"settings.json#audio", 3, "settings.json", "audio"},
      {"settings.json#a#b", 0, "settings.json", "a#b"},
      {"settings.json#", 2, "settings.json", "2"},
      {"#audio", 0, "audio", std::nullopt},
      {"#", 0, "", std::nullopt},
  };
  // The name is cut at the first "#" only, so "settings.json#a#b" has the page "a#b". An empty
  // page text falls back to the number when that is above zero, as "settings.json#" with 2 gives
  // "2". With nothing before the "#", the text after it becomes the template name.
  for (const auto &s : splits) {
    TemplateTarget t = splitTemplateName(s.name, s.page);
    EXPECT_EQ(t.templateName, s.tpl) << s.name;
    EXPECT_EQ(t.page, s.page_) << s.name;
  }

  QVariantMap v = agentArgsObject(R"({"s":"x","i":5,"d":2.5,"t":true,"f":false,"a":[1,"b"],"n":null})");
  EXPECT_EQ(agentValueText(v["s"]), "x");
  EXPECT_EQ(agentValueText(v["i"]), "5");
  EXPECT_EQ(agentValueText(v["d"]), "2.5");
  // Booleans become "1" and "0", not "true" and "false"; the click test below relies on the same
  // form in the store.
  EXPECT_EQ(agentValueText(v["t"]), "1");
  EXPECT_EQ(agentValueText(v["f"]), "0");
  // A list is written as compact JSON, so its elements keep their types.
  EXPECT_EQ(agentValueText(v["a"]), R"([1,"b"])");

  // "param" wins over "value" whatever their order in the object.
  EXPECT_EQ(menuInvokeParameter(agentArgsObject(R"({"value":"v","param":"p"})")), "p");
  // A parameter that is not text is passed over, not converted: the number 1 is skipped and "arg"
  // is taken, still ahead of "value". In the next case the only candidate is a number, which
  // leaves an empty string.
  EXPECT_EQ(menuInvokeParameter(agentArgsObject(R"({"parameter":1,"arg":"a","value":"v"})")), "a");
  EXPECT_EQ(menuInvokeParameter(agentArgsObject(R"({"value":7})")), "");
  EXPECT_EQ(menuInvokeParameter(agentArgsObject("true")), "");
}

TEST(AgentArgs, DownloadedSubtitleNames) {
  // Only the first eight characters of the id are used, so "0123abcd-ffff" gives "0123abcd".
  EXPECT_EQ(agentSubtitleFileName("http://h/subs/film.ass", "0123abcd-ffff"), "tpctl-sub-0123abcd.ass");
  EXPECT_EQ(agentSubtitleFileName("http://h/subs/plain", "0123abcd"), "tpctl-sub-0123abcd.srt");
  // The extension comes from the last path segment alone. Neither the dot in "dir.v2" nor the
  // "a.vtt" in the query counts, so the default .srt is used.
  EXPECT_EQ(agentSubtitleFileName("http://h/dir.v2/plain?x=a.vtt", "0123abcd"), "tpctl-sub-0123abcd.srt");
  // An extension that could steer the path or carry odd bytes is not kept.
  EXPECT_EQ(agentSubtitleFileName("http://h/a.s%2F..%2Fx", "0123abcd"), "tpctl-sub-0123abcd.srt");
  // An overlong extension is replaced by .srt as a whole, not shortened.
  EXPECT_EQ(agentSubtitleFileName("http://h/a." + QString(300, 'x'), "0123abcd"), "tpctl-sub-0123abcd.srt");
}

TEST_F(AgentOps, SubtitleDelayNeedsMediaAndHopsOnlyWhileRunning) {
  Reply r;
  {
    Reply idle;
    idle.rc = agentSubSetDelay(&host, 1500, &idle.buf, &idle.len);
    EXPECT_EQ(idle.rc, agentrc::notOpen);  // nothing open: said so, not a server fault
    EXPECT_EQ(std::string(idle.buf, idle.len), "nothing is open");
  }
  // The request is logged even though it ended in notOpen.
  EXPECT_TRUE(host.logged("info", "sub_set_delay 1500ms"));
  // A null host is answered differently by the two operations: setting a delay reports noResult,
  // while loading treats it as a bad argument.
  EXPECT_EQ(agentSubSetDelay(nullptr, 1, &r.buf, &r.len), agentrc::noResult);
  EXPECT_EQ(agentSubLoad(nullptr, "/x.srt", &r.buf, &r.len), agentrc::badArgs);
  EXPECT_EQ(agentSubLoad(&host, " \n\t", &r.buf, &r.len), agentrc::badArgs);
  EXPECT_EQ(agentSubLoad(&host, nullptr, &r.buf, &r.len), agentrc::badArgs);
  EXPECT_EQ(host.lines.size(), 1u);  // a blank source writes no line
  {
    Reply missing;  // refused with its reason, never handed to the picker
    EXPECT_EQ(agentSubLoad(&host, "/no/such.srt", &missing.buf, &missing.len), agentrc::nothing);
    EXPECT_EQ(std::string(missing.buf, missing.len), "Cannot load /no/such.srt: no such file");
  }
  // Unlike a blank source, a path that does not exist is logged before it is refused.
  EXPECT_TRUE(host.logged("info", "sub_load /no/such.srt"));
  host.refuse = true;
  // The host refuses to run the body, so there is no result and the buffer stays untouched.
  EXPECT_EQ(agentSubSearch(&host, "{}", &r.buf, &r.len), agentrc::noResult);
  EXPECT_EQ(r.buf, nullptr);
}

TEST_F(AgentOps, GetLogsLimits) {
  Reply empty;
  ASSERT_EQ(agentGetLogs(&host, 0, &empty.buf, &empty.len), 0);
  // An empty ring is a success with an empty list. Reading buf without len also relies on the
  // terminator after the text.
  EXPECT_EQ(std::string(empty.buf), R"({"count":0,"logs":[],"ok":true})");
  for (int i = 1; i <= 150; ++i) host.ring.push_back({i, 1.7e9 + i, "info", "tpctl", "line " + std::to_string(i)});
  // Zero and negative limits both mean the default of 100. Of the 150 lines the first 50 are
  // skipped, so seq runs from 51 to 150.
  for (int limit : {0, -5}) {
    Reply r;
    ASSERT_EQ(agentGetLogs(&host, limit, &r.buf, &r.len), 0);
    auto logs = r.json()["logs"].toList();
    ASSERT_EQ(logs.size(), 100);
    EXPECT_EQ(logs.front().toMap()["seq"].toLongLong(), 51);  // the most recent, oldest first
    EXPECT_EQ(logs.back().toMap()["message"].toString(), "line 150");
  }
  // Shrinking keeps the two oldest entries, seq 1 and 2. A limit of 3 then exceeds the ring, and
  // count reports the lines returned, not the limit.
  host.ring.resize(2);
  Reply r;
  ASSERT_EQ(agentGetLogs(&host, 3, &r.buf, &r.len), 0);
  EXPECT_EQ(r.json()["count"].toLongLong(), 2);
  EXPECT_EQ(r.json()["logs"].toList()[1].toMap(),
            (QVariantMap{{"seq", 2}, {"ts", 1.7e9 + 2}, {"level", "info"}, {"source", "tpctl"}, {"message", "line 2"}}));
  EXPECT_EQ(agentGetLogs(nullptr, 3, &r.buf, &r.len), agentrc::noResult);
}

TEST_F(AgentOps, CustomActions) {
  int exits = 0, toggles = 0;
  bool full = true;
  // This is a reference to the global hooks, and the lambdas below capture locals of this test;
  // TearDown has to clear them.
  auto &hooks = agentWindowHooks();
  hooks.isFullScreen = [&] { return full; };
  hooks.exitFullScreen = [&] { ++exits; };
  hooks.toggleFullScreen = [&] { ++toggles; };
  int sheets = 0;
  hooks.showAddSourceSheet = [&] { ++sheets; };

  // The name is trimmed and lower-cased before the lookup, and both the reply and the log show the
  // cleaned form. Null arguments are fine for an action that needs none.
  Reply ping = custom("  PiNg \n", nullptr);
  ASSERT_EQ(ping.rc, 0);
  EXPECT_EQ(std::string(ping.buf), R"({"action":"ping","ok":true,"pong":true})");
  EXPECT_TRUE(host.logged("info", "custom_action ping"));

  Reply nav = custom("navigate", R"({"target":"Settings"})");
  ASSERT_EQ(nav.rc, 0);
  EXPECT_EQ(nav.json()["section"], "settings");
  EXPECT_EQ(shell->sectionRequest(), Section::settings);
  // The section may be given by number as well as by name, and under "section" as well as
  // "target".
  Reply toPlayer = custom("navigate", R"({"section":3})");
  ASSERT_EQ(toPlayer.rc, 0);
  EXPECT_EQ(shell->sectionRequest(), Section::player);
  Reply nowhere = custom("navigate", R"({"section":"kitchen"})");
  // An unknown section is a bad argument and writes no reply text, so buf stays null.
  EXPECT_EQ(nowhere.rc, agentrc::badArgs);
  EXPECT_EQ(nowhere.buf, nullptr);

  Reply add = custom("open_sheet", R"({"name":"ADD_SOURCE"})");
  ASSERT_EQ(add.rc, 0);
  EXPECT_EQ(add.json()["sheet"], "add_source");
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(custom("open_sheet", "{}").rc, agentrc::badArgs);
  EXPECT_EQ(custom("open_sheet", R"({"sheet":"nope"})").rc, agentrc::badArgs);

  // Already in full screen: "enter" changes nothing; "enabled": false wins over the mode.
  Reply enter = custom("fullscreen", R"({"mode":"enter"})");
  ASSERT_EQ(enter.rc, 0);
  EXPECT_EQ(enter.json()["is_fullscreen"], true);
  EXPECT_EQ(toggles + exits, 0);
  // The hooks only count calls and never change full, so the window still reads as full screen
  // here. "enabled": false therefore calls exitFullScreen, and the unknown mode after it falls
  // back to a toggle.
  EXPECT_EQ(custom("fullscreen", R"({"mode":"enter","enabled":false})").rc, 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(custom("fullscreen", R"({"mode":"sideways"})").rc, 0);
  EXPECT_EQ(toggles, 1);
  // With the window no longer full screen, "enabled": true has something to do and goes through
  // the toggle hook, bringing the count from 1 to 2.
  full = false;
  EXPECT_EQ(custom("fullscreen", R"({"enabled":true})").rc, 0);
  EXPECT_EQ(toggles, 2);

  Reply close = custom("close", nullptr);
  EXPECT_EQ(close.rc, 0);
  // An empty or unknown name is a lookup that found nothing; only a null name is a bad argument.
  EXPECT_EQ(custom("", nullptr).rc, agentrc::nothing);
  EXPECT_EQ(custom("reboot", nullptr).rc, agentrc::nothing);
  EXPECT_EQ(custom(nullptr, nullptr).rc, agentrc::badArgs);
  host.refuse = true;
  EXPECT_EQ(custom("ping", nullptr).rc, agentrc::noResult);
}

TEST_F(AgentOps, MenuInvokeRegistersFirstAndReportsTheCommand) {
  // Starting from zero is what gives the later count its meaning: the handlers are registered by
  // the first invoke, not by building the shell.
  ASSERT_EQ(shell->templateShell().registeredHandlerCount(), 0);
  Reply r;
  // An unknown command is a lookup that found nothing, after the commands were registered.
  ASSERT_EQ(agentMenuInvoke(&host, " NoSuchCommand ", R"({"param":"p","value":"v"})", &r.buf, &r.len),
            agentrc::nothing);
  EXPECT_GT(shell->templateShell().registeredHandlerCount(), 0);
  EXPECT_EQ(std::string(r.buf, r.len), "no handler 'NoSuchCommand'");
  // The log shows the trimmed name and the parameter that was chosen, "p" from param and not "v"
  // from value.
  EXPECT_TRUE(host.logged("info", "menu_invoke NoSuchCommand param='p'"));

  Reply longName;
  // A very long name is treated like any other unknown command, not as a bad argument.
  ASSERT_EQ(agentMenuInvoke(&host, std::string(1025, 'A').c_str(), nullptr, &longName.buf, &longName.len),
            agentrc::nothing);

  Reply known;
  ASSERT_EQ(agentMenuInvoke(&host, "LoopCommand", R"({"param":"p"})", &known.buf, &known.len), 0);
  EXPECT_EQ(known.json()["handler"], "LoopCommand");
  EXPECT_EQ(known.json()["parameter"], "p");

  // A name that is blank after trimming counts as missing, the same as null.
  EXPECT_EQ(agentMenuInvoke(&host, "  ", nullptr, &r.buf, &r.len), agentrc::badArgs);
  EXPECT_EQ(agentMenuInvoke(&host, nullptr, nullptr, &r.buf, &r.len), agentrc::badArgs);
  EXPECT_EQ(agentMenuInvoke(nullptr, "LoopCommand", nullptr, &r.buf, &r.len), agentrc::badArgs);
}

TEST_F(AgentOps, TemplateRenderLoadsTheBundleAndSplitsTheName) {
  // Building the shell does not load the bundle; the first render does.
  ASSERT_FALSE(shell->templateShell().bundleLoaded());
  Reply whole;
  ASSERT_EQ(agentTplRender(&host, " settings.json ", 0, &whole.buf, &whole.len), 0);
  QVariantMap w = whole.json();
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(w["bundle_loaded"], true);
  EXPECT_EQ(w["template"], "settings.json");
  EXPECT_EQ(w["page"], 0);
  QStringList names = w["available_templates"].toStringList();
  // Sorted so that the check does not depend on the order in which the templates are listed.
  names.sort();
  EXPECT_EQ(names, (QStringList{"other.json", "settings.json"}));
  auto nodes = w["nodes"].toList();
  // At least five, one for each item of the bundle; the list may hold further nodes, such as
  // sections.
  ASSERT_GE(nodes.size(), 5);
  QVariantMap toggle;
  for (auto &n : nodes)
    if (n.toMap()["key"] == "autoplay") toggle = n.toMap();
  EXPECT_EQ(toggle["type"], "ToggleSwitch");
  EXPECT_EQ(toggle["display"], "Autoplay");
  for (const char *k : {"index", "is_section", "depth", "text", "subtitle", "handler", "parameter", "path", "children"})
    EXPECT_TRUE(toggle.contains(k)) << k;

  Reply neg;
  ASSERT_EQ(agentTplRender(&host, "settings.json", -1, &neg.buf, &neg.len), 0);
  // A negative page renders the same nodes as page 0, yet the reply repeats the number it was
  // given.
  EXPECT_EQ(neg.json()["nodes"], w["nodes"]);
  EXPECT_EQ(neg.json()["page"], -1);

  // The page named after "#" is rendered; the reply keeps the page number as given.
  std::string morePath;
  // The path is taken from the first render instead of being written out, so the test does not
  // depend on how paths are formed.
  for (auto &n : nodes)
    if (n.toMap()["key"] == "more") morePath = n.toMap()["path"].toString().toStdString();
  Reply page;
  // The page named after "#" wins over the number 3, which is only repeated in the reply.
  ASSERT_EQ(agentTplRender(&host, ("settings.json#" + morePath).c_str(), 3, &page.buf, &page.len), 0);
  EXPECT_EQ(page.json()["page"], 3);
  bool deep = false;
  for (auto &n : page.json()["nodes"].toList()) deep |= n.toMap()["key"] == "deep";
  EXPECT_TRUE(deep) << page.buf;

  Reply none;
  ASSERT_EQ(agentTplRender(&host, "absent.json", 0, &none.buf, &none.len), agentrc::nothing);
  EXPECT_EQ(std::string(none.buf, none.len), "no template page 'absent.json'");
  EXPECT_TRUE(shell->templateShell().templateNodes().empty());  // the settings page stays as it was
  EXPECT_EQ(agentTplRender(&host, "   ", 0, &none.buf, &none.len), agentrc::badArgs);
}

TEST_F(AgentOps, TemplateClickKinds) {
  // Every click through this helper must succeed; the clicks expected to fail call the operation
  // directly.
  auto click = [&](const char *path, const char *value) {
    Reply r;
    r.rc = agentTplClick(&host, path, value, &r.buf, &r.len);
    EXPECT_EQ(r.rc, 0) << path;
    return r.json();
  };
  // The text "null" parses to no object, so no value is given and the toggle flips from its unset
  // state, read as false, to true.
  QVariantMap t1 = click("autoplay", "null");
  EXPECT_EQ(t1["action"], "toggle");
  EXPECT_EQ(t1["value"], true);
  EXPECT_TRUE(shell->store().boolValue("settings.json", "autoplay", false));
  EXPECT_EQ(click("autoplay", "true")["value"], false);  // a bare value counts as no object: flips
  EXPECT_EQ(click("autoplay", R"({"value":true})")["value"], true);
  EXPECT_TRUE(host.logged("info", "tpl_click path='autoplay'"));

  QVariantMap set = click("volume", R"({"value":5})");
  // Values are stored as text: the number 5 becomes "5", and true becomes "1" in the click that
  // follows.
  EXPECT_EQ(set["action"], "set_value");
  EXPECT_EQ(set["value"], "5");
  EXPECT_EQ(shell->store().string("settings.json", "volume"), "5");
  click("volume", R"({"value":true})");
  EXPECT_EQ(shell->store().string("settings.json", "volume"), "1");

  QVariantMap noop = click("label", "{}");
  EXPECT_EQ(noop["action"], "noop");
  EXPECT_EQ(noop["widget"], "UIElement");

  QVariantMap handler = click("loop", R"({"parameter":"x"})");
  EXPECT_EQ(handler["action"], "handler");
  EXPECT_EQ(handler["handler"], "LoopCommand");
  EXPECT_TRUE(handler.contains("message"));

  // This click changes which page the settings view shows. "deep" can be clicked only after it, so
  // the order of these steps matters.
  QVariantMap nav = click("more", nullptr);
  EXPECT_EQ(nav["action"], "navigate_page");
  EXPECT_GT(nav["nodes_count"].toLongLong(), 0);
  // The settings view now shows that page: clicks act on its nodes, values still go to the named template.
  EXPECT_EQ(click("deep", R"({"value":"x","template":"other.json"})")["action"], "set_value");
  // The "template" argument picks the store file, so the value lands under other.json although the
  // node belongs to settings.json.
  EXPECT_EQ(shell->store().string("other.json", "deep"), "x");

  // Neither a node nor a page: nothing found, and the page shown stays.
  const size_t shown = shell->templateShell().templateNodes().size();
  Reply nowhere;
  EXPECT_EQ(agentTplClick(&host, " nowhere ", nullptr, &nowhere.buf, &nowhere.len), agentrc::nothing);
  EXPECT_EQ(std::string(nowhere.buf, nowhere.len), "no template node or page 'nowhere'");
  EXPECT_EQ(shell->templateShell().templateNodes().size(), shown);

  Reply bad;
  EXPECT_EQ(agentTplClick(&host, "", nullptr, &bad.buf, &bad.len), agentrc::badArgs);
  EXPECT_EQ(agentTplClick(nullptr, "x", nullptr, &bad.buf, &bad.len), agentrc::badArgs);
}

TEST(AgentReplies, WritersAndPNG) {
  char *buf = nullptr;
  // 99 is a marker: a failed write must leave both outputs alone, so it has to be there
  // afterwards.
  size_t len = 99;
  // JSON has no way to write NaN, so the whole reply is refused instead of sending a changed
  // value.
  EXPECT_EQ(agentOpsWriteJSON(QVariantMap{{"x", std::nan("")}}, &buf, &len), agentrc::badReply);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(agentOpsWriteBytes({}, &buf, &len), agentrc::nothing);
  ASSERT_EQ(agentOpsWriteJSON(QVariantMap{{"b", 1}, {"a", "/"}}, &buf, &len), 0);
  // Keys come out in sorted order whatever the insertion order, and a slash is escaped as "\/".
  EXPECT_EQ(std::string(buf, len), R"({"a":"\/","b":1})");
  // A terminator follows the text but is not counted in len, so the buffer can also be read as a C
  // string.
  EXPECT_EQ(buf[len], '\0');
  std::free(buf);

  // A 4x2 BGRA frame shown at 8x4: PNG of the larger size, channels in RGBA order.
  std::vector<uint8_t> bgra(4 * 2 * 4);
  // Eight pixels of four bytes, all the same colour, so scaling cannot blend in anything else. One
  // row is 4 x 4 = 16 bytes, the stride passed below.
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = 200;      // B
    bgra[i + 1] = 100;  // G
    bgra[i + 2] = 10;   // R
    bgra[i + 3] = 255;
  }
  QByteArray png = framePNG(4, 2, 16, bgra.data(), 8, 4);
  QImage img = QImage::fromData(png, "PNG");
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(8, 4));
  QColor c = img.pixelColor(3, 2);
  // Red reads 10 and blue 200, which would be the other way round if the channels were not
  // swapped. The margin of 3 allows for rounding in the scaler.
  EXPECT_NEAR(c.red(), 10, 3);
  EXPECT_NEAR(c.green(), 100, 3);
  EXPECT_NEAR(c.blue(), 200, 3);
  // Turned a quarter clockwise to stand upright: the frame's top-left pixel lands top-right.
  bgra[0] = 0, bgra[1] = 0, bgra[2] = 255;
  QImage turned = QImage::fromData(framePNG(4, 2, 16, bgra.data(), 4, 2, 90), "PNG");
  // The size is given before turning, so 4x2 comes out as 2x4.
  ASSERT_EQ(turned.size(), QSize(2, 4));
  EXPECT_GT(turned.pixelColor(1, 0).red(), 200);
  // The top-left now holds the frame's bottom-left pixel, whose red is still 10.
  EXPECT_LT(turned.pixelColor(0, 0).red(), 50);
  // A frame without width yields an empty result, not an image.
  EXPECT_TRUE(framePNG(0, 2, 16, bgra.data(), 8, 4).isEmpty());
  EXPECT_TRUE(framePNG(4, 2, 8, bgra.data(), 8, 4).isEmpty());  // a stride shorter than a row
}
