// An agent's session end to end: the real server on a free loopback port, curl as the
// agent, the player offscreen with a generated clip, a local folder and a TPFS source.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "agent_control_engine.h"
#include "linux_platform.h"
#include "media_source.h"
#include "shell_state.h"
#include "subtitle_search_engine.h"
#include "test_servers.h"
#include "tp_testsupport.h"
#include "tpjson.h"

using namespace tpshell;
using Clock = std::chrono::steady_clock;

namespace {

QCoreApplication &app() {
  static int argc = 1;
  static char name[] = "agent_e2e_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

struct Answer {
  int status = 0;
  std::string body;
  tpjson::Document doc;
  tpjson::Value root() const { return doc.root(); }
};

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Session {
  tp_test::TempDir tmp{"tpshell-agent-e2e"};
  std::unique_ptr<ShellState> shell;
  std::string base, token;

  Session() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  }
  ~Session() {
    shell->agentControl().stop();
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
  }
  AgentControlEngine &engine() { return shell->agentControl(); }

  // curl runs beside the GUI thread, which keeps serving the hops meanwhile.
  Answer curl(const std::string &args, bool withToken = true) {
    std::string cmd = "curl -s --max-time 20 -w '\\n%{http_code}' ";
    if (withToken && !token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    cmd += args;
    std::string out;
    int rc = -1;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = tp_test::run_command(cmd, &rc);
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    t.join();
    Answer a;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    a.doc.parse(a.body);
    return a;
  }
  Answer get(const std::string &path, bool withToken = true) { return curl(quoted(base + path), withToken); }
  Answer post(const std::string &path, const std::string &json) {
    return curl("-X POST -H 'Content-Type: application/json' -d " + quoted(json) + " " + quoted(base + path));
  }

  void startAndPair(bool mcp = false) {
    AgentControlConfig c;
    c.port = 0;
    c.enableMCP = mcp;
    ASSERT_TRUE(engine().start(c)) << engine().lastError();
    ASSERT_TRUE(engine().running());
    base = "http://127.0.0.1:" + std::to_string(engine().boundPort());
    std::optional<std::string> code = engine().generatePairingCode(180);
    ASSERT_TRUE(code);
    EXPECT_EQ(engine().pairingCode(), *code);
    Answer a = post("/api/v1/pair/verify", "{\"code\":\"" + engine().pairingCode() + "\",\"client\":\"e2e\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    token = std::string(a.root().get("token").get_str());
    ASSERT_FALSE(token.empty());
  }

  // A tools/call; the answer's text and whether it is an error or a JSON-RPC error.
  struct Tool {
    int status = 0;
    bool isError = false;
    int rpcError = 0;
    std::string text, body;
  };
  Tool tool(const std::string &name, const std::string &args) {
    Answer a = post("/mcp", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"" +
                                name + "\",\"arguments\":" + args + "}}");
    Tool t;
    t.status = a.status;
    t.body = a.body;
    tpjson::Value r = a.root().get("result");
    t.isError = r.get("isError").is_true();
    if (r.get("content").at(0).get("text").is_str()) t.text = std::string(r.get("content").at(0).get("text").get_str());
    if (a.root().get("error").get("code").is_int()) t.rpcError = int(a.root().get("error").get("code").get_sint());
    return t;
  }

  // The state once the player reports the medium open with its sound chosen (or the last
  // state after 10 s).
  Answer stateOnceOpen() {
    Answer st;
    for (int i = 0; i < 200; ++i) {
      st = get("/api/v1/state");
      if (st.root().get("open").get_bool() && st.root().get("active_audio").get_sint() >= 0) break;
      pump(0.05);
    }
    return st;
  }

  void pump(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
};

// Six seconds, three chapters, two audio tracks.
std::string makeClip(const tp_test::TempDir &dir) {
  const std::string meta = dir / "chapters.txt";
  std::ofstream(meta) << ";FFMETADATA1\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=Opening\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Middle\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=6000\ntitle=End\n";
  const std::string clip = dir / "chapters clip.mkv";
  int rc = -1;
  tp_test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
      "-i " + quoted(meta) + " -t 6 -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 "
      "-metadata:s:a:0 language=fre -metadata:s:a:1 language=eng " + quoted(clip) + " 2>&1",
      &rc);
  return rc == 0 ? clip : std::string();
}

}  // namespace

TEST(AgentEndToEnd, PairedAgentDrivesThePlayer) {
  Session s;
  const std::string clip = makeClip(s.tmp);
  ASSERT_FALSE(clip.empty()) << "ffmpeg must be installed";
  s.startAndPair();

  // Authentication is on by default on loopback too.
  EXPECT_EQ(s.get("/api/v1/state", false).status, 401);
  EXPECT_NE(s.engine().statusJSON().find("\"auth_required\":true"), std::string::npos) << s.engine().statusJSON();

  Answer opened = s.post("/api/v1/open", "{\"url\":\"  " + QUrl::fromLocalFile(QString::fromStdString(clip)).toString(QUrl::FullyEncoded).toStdString() +
                                             "\\n\",\"options\":{\"autoplay\":false}}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  if (opened.root().get("open").get_bool()) {
    EXPECT_FALSE(opened.root().get("playing").get_bool());
  }
  EXPECT_EQ(s.shell->sectionRequest(), Section::player);
  ASSERT_FALSE(s.shell->recentFiles().empty());
  EXPECT_EQ(s.shell->recentFiles().front(), clip);
  Answer st = s.stateOnceOpen();
  ASSERT_TRUE(st.root().get("open").get_bool()) << st.body;
  EXPECT_EQ(st.root().get("error").get_str(), "");
  EXPECT_NEAR(st.root().get("duration_sec").get_num(), 6.0, 0.2);

  Answer tracks = s.get("/api/v1/tracks");
  ASSERT_EQ(tracks.status, 200);
  ASSERT_EQ(tracks.root().get("audio").size(), 2u) << tracks.body;
  ASSERT_EQ(tracks.root().get("video").size(), 1u);
  EXPECT_EQ(tracks.root().get("video").at(0).get("resolution").get_str(), "160x120");
  const int64_t second = tracks.root().get("audio").at(1).get("index").get_sint();
  EXPECT_EQ(tracks.root().get("audio").at(1).get("lang").get_str(), "eng");

  Answer sel = s.post("/api/v1/track", "{\"kind\":\"AUDIO\",\"index\":" + std::to_string(second) + "}");
  ASSERT_EQ(sel.status, 200) << sel.body;
  EXPECT_EQ(sel.root().get("active_audio").get_sint(), second);
  EXPECT_TRUE(s.get("/api/v1/tracks").root().get("audio").at(1).get("selected").get_bool());

  // A subtitle file comes last in the subtitle list, marked external.
  const std::string srt = s.tmp / "extra.srt";
  std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,000\nextra line\n\n";
  std::optional<int64_t> ext = s.shell->player().addExternalSubtitle(QString::fromStdString(srt), true);
  ASSERT_TRUE(ext);
  Answer withSub = s.get("/api/v1/tracks");
  const tpjson::Value subs = withSub.root().get("subtitle");
  ASSERT_GE(subs.size(), 1u) << withSub.body;
  const tpjson::Value last = subs.at(subs.size() - 1);
  EXPECT_EQ(last.get("codec").get_str(), "external");
  EXPECT_EQ(last.get("lang").get_str(), "ext");
  EXPECT_TRUE(last.get("external").get_bool());
  EXPECT_EQ(last.get("index").get_sint(), *ext);

  Answer chapters = s.get("/api/v1/chapters");
  ASSERT_EQ(chapters.root().get("chapters").size(), 3u) << chapters.body;
  EXPECT_EQ(chapters.root().get("chapters").at(1).get("title").get_str(), "Middle");
  EXPECT_NEAR(chapters.root().get("chapters").at(2).get("start_sec").get_num(), 4.0, 1e-6);
  EXPECT_TRUE(chapters.root().get("chapters").at(0).get("active").get_bool());

  Answer seek = s.post("/api/v1/seek", "{\"seconds\":3.0,\"accurate\":true}");
  ASSERT_EQ(seek.status, 200) << seek.body;
  const double answered = seek.root().get("position_sec").get_num();
  EXPECT_NEAR(answered, 3.0, 0.1);

  Answer jump = s.post("/api/v1/chapter", "{\"index\":1}");
  ASSERT_EQ(jump.status, 200) << jump.body;
  EXPECT_EQ(jump.root().get("current_chapter").get_sint(), 1);
  EXPECT_NEAR(jump.root().get("position_sec").get_num(), 2.0, 0.1);
  EXPECT_EQ(s.post("/api/v1/chapter", "{\"index\":3}").status, 400);
  EXPECT_EQ(s.post("/api/v1/chapter", "{\"index\":-1}").status, 400);

  // 16 passes the agent's check; the engine itself stops at 8 and refuses it.
  EXPECT_EQ(s.post("/api/v1/rate", "{\"rate\":16}").status, 400);
  EXPECT_EQ(s.post("/api/v1/rate", "{\"rate\":16.01}").status, 400);
  Answer rate = s.post("/api/v1/rate", "{\"rate\":1.5}");
  EXPECT_DOUBLE_EQ(rate.root().get("rate").get_num(), 1.5);
  EXPECT_EQ(s.post("/api/v1/toggle", "{}").root().get("playing").get_bool(), true);
  EXPECT_EQ(s.post("/api/v1/pause", "{}").root().get("playing").get_bool(), false);

  // The log names what the agent asked for.
  bool logged = false;
  for (const AgentLogEntry &e : s.engine().log()->recent(50)) logged = logged || e.message == "seek 3.000s accurate=1";
  EXPECT_TRUE(logged);

  // A missing file is refused with its reason, and the clip stays open.
  Answer missing = s.post("/api/v1/open", "{\"url\":\"" + (s.tmp / "gone.mkv") + "\"}");
  ASSERT_EQ(missing.status, 404) << missing.body;
  EXPECT_NE(std::string(missing.root().get("error").get_str()).find("No such file"), std::string::npos);
  EXPECT_TRUE(s.get("/api/v1/state").root().get("open").get_bool());

  // Credentials written in a URL never reach the log that agents read back.
  ASSERT_EQ(s.post("/api/v1/open", "{\"url\":\"http://viewer:hunter2@127.0.0.1:1/film.mkv\"}").status, 422);
  bool openLogged = false;
  for (const AgentLogEntry &e : s.engine().log()->recent(2000)) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    openLogged = openLogged || e.message == "open_media http://127.0.0.1:1/film.mkv";
  }
  EXPECT_TRUE(openLogged);

  s.engine().stop();
  EXPECT_FALSE(s.engine().running());
  EXPECT_EQ(s.engine().pairingCode(), "");
}

TEST(AgentEndToEnd, SourcesCarryNoSecretsAndBrowseLocalAndTpfs) {
  Session s;
  namespace fs = std::filesystem;
  const std::string www = s.tmp / "www";
  fs::create_directories(www + "/Movies");
  fs::create_directories(www + "/Music");
  std::ofstream(www + "/Movies/a.mkv") << "x";
  const std::string key = "tpfs-key-secret-31";
  const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + www + ";\n" +
                              "    if ($http_authorization != \"Bearer " + key + "\") { return 401; }\n" +
                              "    location = /api/Version { default_type text/plain; return 200 \"1.2.0.0\"; }\n" +
                              "    location = /api/Folders { default_type application/json;\n" +
                              "      return 200 '{\"Movies\":\"/m\",\"Music\":\"/u\"}'; }\n" +
                              "    location / { autoindex on; }\n  }\n";
  tp_test::Nginx nginx;
  ASSERT_TRUE(nginx.start(s.tmp.path, servers, 1)) << "nginx did not start";
  s.shell->addSource(MediaSource("T-1", "Files", nginx.url(0, "", false), key), false);
  s.shell->addSource(MediaSource("S-2", "NAS", "SMB2", "smb://127.0.0.1:1", "Films", "bob", "smb-password-secret",
                                 std::nullopt),
                     false);
  s.startAndPair();

  Answer src = s.get("/api/v1/sources");
  ASSERT_EQ(src.status, 200) << src.body;
  ASSERT_EQ(src.root().get("sources").size(), 2u);
  EXPECT_EQ(src.root().get("sources").at(1).get("folder").get_str(), "Films");
  for (const char *secret : {"tpfs-key-secret-31", "smb-password-secret", "bob"})
    EXPECT_EQ(src.body.find(secret), std::string::npos) << secret;
  EXPECT_EQ(src.root().get("selected_id").get_str(), s.shell->selectedSource() ? s.shell->selectedSource()->id : "");
  s.shell->connect(s.shell->sources()[1]);
  EXPECT_EQ(s.get("/api/v1/sources").root().get("selected_id").get_str(), "S-2");
  while (s.shell->busy()) s.pump(0.02);

  fs::create_directories(s.tmp / "folder/inner");
  std::ofstream(s.tmp / "folder/clip.mp4") << "x";
  Answer local = s.get("/api/v1/browse?source=" +
                       QUrl::toPercentEncoding(QString::fromStdString(s.tmp / "folder")).toStdString());
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_TRUE(local.root().get("ok").get_bool());
  ASSERT_EQ(local.root().get("items").size(), 2u) << local.body;
  EXPECT_EQ(local.root().get("items").at(0).get("name").get_str(), "inner");
  EXPECT_EQ(local.root().get("items").at(1).get("url").get_str(), s.tmp / "folder/clip.mp4");

  Answer remote = s.get("/api/v1/browse?source=files&path=/");
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_TRUE(remote.root().get("ok").get_bool()) << remote.body;
  EXPECT_EQ(remote.root().get("source_id").get_str(), "T-1");
  EXPECT_EQ(remote.root().get("path").get_str(), "/");
  ASSERT_EQ(remote.root().get("items").size(), 2u) << remote.body;
  EXPECT_EQ(remote.root().get("items").at(0).get("name").get_str(), "Movies");
  EXPECT_EQ(remote.body.find(key), std::string::npos);

  // An unreachable server is a failed service, with its error.
  Answer down = s.get("/api/v1/browse?source=NAS&path=/");
  ASSERT_EQ(down.status, 502) << down.body;
  EXPECT_EQ(down.root().get("code").get_str(), "upstream_failed");
  EXPECT_NE(std::string(down.root().get("error").get_str()).find("NAS: "), std::string::npos) << down.body;
  EXPECT_EQ(s.get("/api/v1/browse?source=nothing").status, 404);
  // The log answers through the table too.
  Answer logs = s.get("/api/v1/logs");
  EXPECT_EQ(logs.status, 200) << logs.body;
}

TEST(AgentEndToEnd, EngineStartRules) {
  Session s;
  // A wildcard host: authentication forced on, the URL shown on loopback.
  AgentControlConfig c;
  c.bindHost = " 0.0.0.0 ";
  c.port = 0;
  c.requireAuth = false;
  ASSERT_TRUE(s.engine().start(c)) << s.engine().lastError();
  EXPECT_EQ(s.engine().boundHost(), "0.0.0.0");
  EXPECT_TRUE(s.engine().config().requireAuth);
  EXPECT_NE(s.engine().statusJSON().find("\"auth_required\":true"), std::string::npos);
  EXPECT_EQ(s.engine().restBaseURL(), "http://127.0.0.1:" + std::to_string(s.engine().boundPort()) + "/api/v1");
  EXPECT_EQ(s.engine().mcpURL(), "");
  s.engine().stop();
  EXPECT_EQ(s.engine().restBaseURL(), "");
  EXPECT_EQ(s.engine().statusJSON(), "{}");

  // Loopback with a stored false: off, as asked.
  c.bindHost = "LocalHost";
  c.enableMCP = true;
  ASSERT_TRUE(s.engine().start(c)) << s.engine().lastError();
  EXPECT_NE(s.engine().statusJSON().find("\"auth_required\":false"), std::string::npos);
  EXPECT_FALSE(s.engine().mcpURL().empty());
  const size_t before = s.engine().log()->recent(5000).size();
  s.engine().stop();
  s.engine().stop();
  std::vector<AgentLogEntry> after = s.engine().log()->recent(5000);
  ASSERT_EQ(after.size(), before + 1);  // "stopped" once
  EXPECT_EQ(after.back().message, "stopped");

  c.bindHost = "::1";
  c.port = 70000;
  EXPECT_FALSE(s.engine().start(c));
  EXPECT_EQ(s.engine().lastError(), "tpctl_start failed on ::1:70000 (rc=-3)");
  EXPECT_EQ(s.engine().log()->recent(1)[0].level, "error");
  EXPECT_FALSE(s.engine().generatePairingCode(180));
  EXPECT_EQ(s.engine().lastError(), "server not running");

  // While the environment overrides, an unforced save writes nothing.
  QProcessEnvironment env;
  env.insert("TP2027_AGENT_READONLY", "1");
  s.engine().applyLaunchEnvironment(env);
  EXPECT_TRUE(s.engine().envOverrideActive());
  s.engine().saveConfig(false);
  EXPECT_FALSE(s.shell->store().string(AgentControlConfig::container, "bind_host"));
  s.engine().saveConfig(true);
  EXPECT_EQ(s.shell->store().string(AgentControlConfig::container, "bind_host"), "::1");
}

// The shell's launch hooks end with the agent's: the environment alone starts the server,
// with authentication on.
TEST(AgentEndToEnd, LaunchEnvironmentStartsTheServer) {
  Session s;
  setenv("TP2027_AGENT_SERVER", "1", 1);
  setenv("TP2027_AGENT_PORT", "0", 1);
  s.shell->applyLaunchEnvironment();
  for (int i = 0; i < 3000 && !s.engine().running(); ++i) s.pump(0.01);
  unsetenv("TP2027_AGENT_SERVER");
  unsetenv("TP2027_AGENT_PORT");
  ASSERT_TRUE(s.engine().running()) << s.engine().lastError();
  EXPECT_TRUE(s.engine().envOverrideActive());
  s.base = "http://127.0.0.1:" + std::to_string(s.engine().boundPort());
  EXPECT_EQ(s.get("/api/v1/state", false).status, 401);
  // Values from the environment are not saved.
  s.engine().saveConfig(false);
  EXPECT_FALSE(s.shell->store().string(AgentControlConfig::container, "port"));
}

// Every refused request says why with the right status, and leaves the player and the
// recent files as they were; a failed open is never "ok" and never a recent file.
TEST(AgentEndToEnd, RefusalsTellTheTruthAndChangeNothing) {
  namespace fs = std::filesystem;
  Session s;
  const std::string clip = makeClip(s.tmp);
  ASSERT_FALSE(clip.empty()) << "ffmpeg must be installed";
  s.startAndPair(true);
  auto error = [](const Answer &a) {
    return a.root().get("error").is_str() ? std::string(a.root().get("error").get_str()) : std::string();
  };
  std::ofstream(s.tmp / "subs.srt") << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";

  // Nothing open: 409 (the frame 404), never a server error.
  struct Row {
    const char *method, *path, *body;
    int status;
    const char *error;
  };
  const std::string subs = "{\"path\":\"" + s.tmp / "subs.srt" + "\"}";
  const Row idle[] = {
      {"POST", "/api/v1/seek", "{\"seconds\":1}", 409, "nothing is open"},
      {"POST", "/api/v1/toggle", "{}", 409, "nothing is open"},
      {"POST", "/api/v1/play", "{}", 409, "nothing is open"},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":1}", 409, "nothing is open"},
      {"POST", "/api/v1/chapter", "{\"index\":0}", 409, "nothing is open"},
      {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":100}", 409, "nothing is open"},
      {"POST", "/api/v1/subtitles/load", subs.c_str(), 409, "nothing is open"},
      {"GET", "/api/v1/debug/frame.png", nullptr, 404, "nothing is open"},
  };
  for (const Row &r : idle) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    Answer a = std::string(r.method) == "GET" ? s.get(r.path) : s.post(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(error(a), r.error) << a.body;
  }
  Session::Tool idleSeek = s.tool("player_seek", "{\"seconds\":1}");
  EXPECT_TRUE(idleSeek.isError) << idleSeek.body;
  EXPECT_EQ(idleSeek.text, "nothing is open");

  // Opens that fail, with nothing open before: an error with the reason, nothing recorded.
  fs::create_directories(s.tmp / "folder");
  std::ofstream(s.tmp / "empty.mp4").close();
  std::ofstream(s.tmp / "text.mp4") << "this is a text file, not a film\n";
  ASSERT_EQ(::mkfifo((s.tmp / "pipe.mp4").c_str(), 0600), 0);
  tp_test::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port) + "/a.mp4";
  struct Open {
    std::string url;
    int status;
    const char *says;
  } opens[] = {
      {s.tmp / "missing.mp4", 404, "No such file"},
      {s.tmp / "folder", 400, "it is a folder"},
      {s.tmp / "empty.mp4", 422, "the file is empty"},
      {s.tmp / "text.mp4", 422, "\u201Ctext.mp4\u201D could not be played"},
      {s.tmp / "pipe.mp4", 422, "could not be played"},
      {"/dev/zero", 422, "could not be played"},
      {refused, 422, "could not be played"},
      {"file://relative/x.mp4", 400, "file:///folder/file"},
      {"relative/x.mp4", 400, "a relative path"},
  };
  for (const Open &o : opens) {
    SCOPED_TRACE(o.url);
    Answer a = s.post("/api/v1/open", "{\"url\":\"" + o.url + "\"}");
    EXPECT_EQ(a.status, o.status) << a.body;
    EXPECT_NE(error(a).find(o.says), std::string::npos) << a.body;
    EXPECT_TRUE(s.shell->recentFiles().empty());
    EXPECT_FALSE(s.shell->player().snapshot().isOpen);
  }
  Session::Tool failedOpen = s.tool("player_open", "{\"url\":\"" + s.tmp / "text.mp4" + "\"}");
  EXPECT_TRUE(failedOpen.isError) << failedOpen.body;
  EXPECT_NE(failedOpen.text.find("could not be played"), std::string::npos) << failedOpen.body;
  // The window says which file and why, on the start screen.
  ASSERT_TRUE(s.shell->openFailure());
  EXPECT_EQ(*s.shell->openFailure(),
            "\u201Ctext.mp4\u201D could not be played: it is not a media file the player can read, or it is damaged.");
  EXPECT_TRUE(s.shell->recentFiles().empty());

  // A real open is recorded and clears the failure.
  Answer opened = s.post("/api/v1/open", "{\"url\":\"" + clip + "\"}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(s.shell->recentFiles(), std::vector<std::string>{clip});
  EXPECT_FALSE(s.shell->openFailure());
  Answer before = s.stateOnceOpen();
  ASSERT_TRUE(before.root().get("open").get_bool()) << before.body;
  ASSERT_EQ(s.post("/api/v1/volume", "{\"volume\":40}").status, 200);
  const int64_t audio = before.root().get("active_audio").get_sint();

  // Values the player does not take: 400 naming the field and its range.
  const Row refusals[] = {
      {"POST", "/api/v1/volume", "{\"volume\":4294967346}", 400, "'volume' must be a number from 0 to 100"},
      {"POST", "/api/v1/volume", "{\"volume\":-5}", 400, "'volume' must be a number from 0 to 100"},
      {"POST", "/api/v1/volume", "{\"volume\":\"50\"}", 400, "'volume' must be a number from 0 to 100"},
      {"POST", "/api/v1/volume", "{}", 400, "Give 'volume' (0 to 100) or 'muted' (true or false)"},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":4294967297}", 400,
       "'index' must be an integer from -1 (subtitles off) to 2147483647"},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":-2}", 400,
       "'index' must be an integer from -1 (subtitles off) to 2147483647"},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":-1}", 400,
       "'index' -1 turns subtitles off only; give a listed track's index"},
      {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":77}", 400,
       "'index' 77 is not a listed track (see /api/v1/tracks)"},
      {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":9223372036854775807}", 400,
       "'delay_ms' must be an integer from -3600000 to 3600000"},
      {"POST", "/api/v1/rate", "{\"rate\":1e-300}", 400, "'rate' must be a number from 0.25 to 4"},
      {"POST", "/api/v1/subtitles/load", "{\"path\":\"/nonexistent.srt\"}", 404,
       "Cannot load /nonexistent.srt: no such file"},
      {"GET", "/api/v1/browse?source=local&path=../../", nullptr, 400, nullptr},
      {"GET", "/api/v1/browse?source=local&path=/../../etc", nullptr, 400, nullptr},
      {"GET", "/api/v1/browse?source=local&path=%2e%2e%2f", nullptr, 400, nullptr},
  };
  for (const Row &r : refusals) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + (r.body ? r.body : ""));
    Answer a = std::string(r.method) == "GET" ? s.get(r.path) : s.post(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    if (r.error) EXPECT_EQ(error(a), r.error) << a.body;
    else EXPECT_NE(error(a).find("leads outside the local folder"), std::string::npos) << a.body;
  }
  const Session::Tool mcpRows[] = {
      s.tool("player_set_volume", "{\"volume\":4294967346}"),
      s.tool("player_select_track", "{\"kind\":\"audio\",\"index\":4294967297}"),
      s.tool("player_set_subtitle_delay", "{\"delay_ms\":9223372036854775807}"),
      s.tool("player_set_rate", "{\"rate\":1e-300}"),
  };
  for (const Session::Tool &t : mcpRows) EXPECT_EQ(t.rpcError, -32602) << t.body;
  Session::Tool mcpSub = s.tool("player_load_subtitle", "{\"path\":\"/nonexistent.srt\"}");
  EXPECT_TRUE(mcpSub.isError) << mcpSub.body;
  // Inside the local folder browsing still works.
  EXPECT_EQ(s.get("/api/v1/browse?source=local&path=/").status, 200);

  // A failed open while the clip plays: the error, then the clip again at its place.
  Answer bad = s.post("/api/v1/open", "{\"url\":\"" + s.tmp / "text.mp4" + "\"}");
  EXPECT_EQ(bad.status, 422) << bad.body;
  Answer after = s.stateOnceOpen();
  EXPECT_TRUE(after.root().get("open").get_bool()) << after.body;
  EXPECT_EQ(after.root().get("url").get_str(), clip);
  EXPECT_EQ(after.root().get("volume").get_sint(), 40) << after.body;
  EXPECT_EQ(after.root().get("active_audio").get_sint(), audio) << after.body;
  EXPECT_EQ(after.root().get("rate").get_num(), 1.0);
  EXPECT_EQ(after.root().get("subtitle_delay_ms").get_sint(), 0);
  EXPECT_EQ(s.shell->recentFiles(), std::vector<std::string>{clip});
}


// Lookups that find nothing, texts with a NUL or an escape that does not decode, and tool
// arguments of the wrong type are refused with their status; none changes the player.
TEST(AgentEndToEnd, LookupsStringsAndTypesAreRefused) {
  Session s;
  const std::string clip = makeClip(s.tmp);
  ASSERT_FALSE(clip.empty()) << "ffmpeg must be installed";
  s.startAndPair(true);
  ASSERT_EQ(s.post("/api/v1/open", "{\"url\":\"" + clip + "\",\"options\":{\"autoplay\":false}}").status, 200);
  Answer before = s.stateOnceOpen();
  ASSERT_TRUE(before.root().get("open").get_bool()) << before.body;
  ASSERT_EQ(s.post("/api/v1/volume", "{\"volume\":40}").status, 200);
  tp_test::ClosedPort closed;
  ASSERT_TRUE(s.shell->subtitles().setHost(SubtitleSearchEngine::providerSubvault,
                                           QString::fromStdString("http://127.0.0.1:" + std::to_string(closed.port) + "/hub")));
  const std::string code = *s.engine().generatePairingCode(180);

  struct Row {
    std::string method, path, body;
    int status;
    std::string says;
  };
  const Row rows[] = {
      {"GET", "/api/v1/templates?name=nope", "", 404, "no template page 'nope'"},
      {"POST", "/api/v1/templates/click", "{\"path\":\"nope\"}", 404, "no template node or page 'nope'"},
      {"GET", "/api/v1/browse?source=local&path=/nope", "", 404, "no folder "},
      {"POST", "/api/v1/menu/invoke", "{\"handler\":\"x\"}", 404, "no handler 'x'"},
      {"POST", "/api/v1/subtitles/search", "{\"query\":\"film\",\"provider\":4}", 502, "subtitle search failed"},
      {"POST", "/api/v1/open", "{\"url\":\"" + clip + "\\u0000.txt\"}", 400, "'url' must not contain a NUL byte"},
      {"POST", "/api/v1/pair/verify", "{\"code\":\"" + code + "\\u0000zz\"}", 400, "'code' must not contain a NUL byte"},
      {"GET", "/api/v1/browse?source=local&path=/sub1%zz", "", 400, "Query param 'path' does not decode"},
      {"GET", "/api/v1/browse?source=local&path=%00", "", 400, "Query param 'path' does not decode"},
      {"GET", "/api/v1/browse?source=local%zz", "", 400, "Query param 'source' does not decode"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    Answer a = r.method == "GET" ? s.get(r.path) : s.post(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_NE(a.body.find(r.says), std::string::npos) << a.body;
  }
  struct ToolRow {
    std::string name, args;
    int rpcError;  // 0: a tool result with isError
    std::string says;
  };
  const ToolRow tools[] = {
      {"player_template_render", "{\"name\":\"nope\"}", 0, "no template page 'nope'"},
      {"player_menu_invoke", "{\"handler\":\"x\"}", 0, "no handler 'x'"},
      {"player_search_subtitles", "{\"query\":\"film\",\"provider\":4}", 0, "subtitle search failed"},
      {"player_open", "{\"url\":\"" + clip + "\\u0000.txt\"}", -32602, "'url' must not contain a NUL byte"},
      {"player_play_pause", "{\"action\":5}", -32602, "'action' must be a string"},
      {"player_seek", "{\"seconds\":1,\"accurate\":\"true\"}", -32602, "'accurate' must be true or false"},
      {"player_set_volume", "{\"volume\":50.7}", -32602, "'volume' must be an integer"},
      {"player_get_logs", "{\"limit\":\"5\"}", -32602, "'limit' must be an integer"},
  };
  for (const ToolRow &t : tools) {
    SCOPED_TRACE(t.name + " " + t.args);
    Session::Tool r = s.tool(t.name, t.args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.rpcError, t.rpcError) << r.body;
    EXPECT_EQ(r.isError, t.rpcError == 0) << r.body;
    EXPECT_NE(r.body.find(t.says), std::string::npos) << r.body;
  }
  // A call without an id is a notification: it is not run.
  Answer note = s.post("/mcp", "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":"
                               "\"player_set_volume\",\"arguments\":{\"volume\":10}}}");
  EXPECT_EQ(note.root().get("error").get("code").get_sint(), -32600) << note.body;

  Answer after = s.get("/api/v1/state");
  for (const char *k : {"url", "playing", "rate", "subtitle_delay_ms", "active_audio", "muted"})
    EXPECT_EQ(tpjson::to_string(after.root().get(k)), tpjson::to_string(before.root().get(k))) << k;
  EXPECT_EQ(after.root().get("volume").get_sint(), 40);
  EXPECT_NEAR(after.root().get("position_sec").get_num(), before.root().get("position_sec").get_num(), 0.05);
  EXPECT_EQ(s.shell->recentFiles(), std::vector<std::string>{clip});
  // The code was not taken by the refused verification.
  EXPECT_EQ(s.post("/api/v1/pair/verify", "{\"code\":\"" + code + "\"}").status, 200);
}

// Refused requests with huge values: each answer and log entry keeps a few KiB of the
// value, marked as cut, and the log as a whole stays bounded in bytes.
TEST(AgentEndToEnd, HugeValuesAreCutInAnswersAndTheLog) {
  Session s;
  s.startAndPair();
  const std::string name = "/" + std::string(1000000, 'n') + ".mp4";
  const std::string body = s.tmp / "big.json";
  std::ofstream(body) << "{\"url\":\"" << name << "\"}";
  size_t biggest = 0;
  for (int i = 0; i < 40; ++i) {
    Answer a = s.curl("-X POST -H 'Content-Type: application/json' --data-binary @" + quoted(body) + " " +
                      quoted(s.base + "/api/v1/open"));
    ASSERT_EQ(a.status, 422) << a.body.substr(0, 200);  // too long a name for the file system
    biggest = std::max(biggest, a.body.size());
    EXPECT_NE(a.body.find("[cut: 1000005 bytes]: File name too long"), std::string::npos) << a.body.substr(0, 200);
  }
  EXPECT_LT(biggest, size_t(8192));
  Answer logs = s.get("/api/v1/logs?limit=2000");
  ASSERT_EQ(logs.status, 200);
  EXPECT_LT(logs.body.size(), size_t(1280) << 10);
  size_t longest = 0;
  for (const AgentLogEntry &e : s.engine().log()->recent(5000)) longest = std::max(longest, e.message.size());
  EXPECT_LT(longest, size_t(4096 + 64));
}
