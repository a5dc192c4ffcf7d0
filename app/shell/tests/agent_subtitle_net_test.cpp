// sub_load and sub_search against loopback peers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent_tool_operations.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "tp_json_helpers.h"
#include "tp_testsupport.h"

using namespace tpshell;
namespace fs = std::filesystem;

namespace {

// The application object is created once and never deleted, so it outlives every fixture. argc and
// argv are static because QCoreApplication keeps referring to them after its constructor returns.
QCoreApplication &app() {
  static int argc = 1;
  static char arg0[] = "agent_subtitle_net_test";
  static char *argv[] = {arg0, nullptr};
  static QCoreApplication *a = new QCoreApplication(argc, argv);
  return *a;
}

// Stands in for the bridge: bodies run inline on the calling thread against the fixture's shell,
// the double argument is ignored, and log lines are kept so that a test can look through them.
struct FakeHost : AgentOpsHost {
  ShellState *shell = nullptr;
  std::vector<std::pair<std::string, std::string>> lines;
  bool onMain(std::function<void(ShellState &)> body, double) override {
    body(*shell);
    return true;
  }
  void log(const char *level, const std::string &message) override { lines.emplace_back(level, message); }
  std::vector<AgentLogLine> lastLogs(size_t) override { return {}; }
  // rfind(prefix, 0) can match only at position 0, so this is a starts-with test and the rest of
  // the message may vary.
  bool warned(const std::string &prefix) const {
    for (auto &l : lines)
      if (l.first == "warn" && l.second.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

using Server = tp_test::PortChild;

struct AgentSubtitleNet : ::testing::Test {
  tp_test::TempDir tmp{"agentsubnet"};
  std::unique_ptr<ShellState> shell;
  FakeHost host;
  Server files;

  void SetUp() override {
    app();
    // The folders are put in the environment before ShellState is built, so nothing it reads can
    // come from the real user's store or runtime folder.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    fs::create_directories(tmp / "run");
    setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
    shell = std::make_unique<ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    host.shell = shell.get();
    // A fatal failure here makes gtest skip the test body, while TearDown still runs.
    ASSERT_TRUE(files.start({"/usr/bin/python3", "-u", TP_AGENT_SUB_SERVER})) << "python3 server did not start";
  }
  // The shell goes first, while the variables still point at the test folders. host.shell dangles
  // from here on and must not be used again.
  void TearDown() override {
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty list instead of an exception,
    // so "nothing downloaded" also covers a folder that was never made.
    for (auto &e : fs::directory_iterator(tmp / "run/tp2027-subtitles", ec)) names.push_back(e.path().filename());
    return names;
  }
  // Returns only the code and drops the reply text. The caller owns the buffer; free(nullptr) does
  // nothing when none was written.
  int load(const std::string &path) {
    char *buf = nullptr;
    size_t len = 0;
    int rc = agentSubLoad(&host, files.url(path).c_str(), &buf, &len);
    std::free(buf);
    return rc;
  }
};

}  // namespace

// The file is downloaded into the per-user folder before the player is asked; with nothing
// open the answer is "nothing is open" and the file stays.
TEST_F(AgentSubtitleNet, DownloadsIntoThePrivateFolder) {
  EXPECT_EQ(load("/subs/plain"), agentrc::notOpen);
  EXPECT_EQ(load("/subs/film.srt"), agentrc::notOpen);
  auto names = downloaded();
  ASSERT_EQ(names.size(), 2u);
  for (const auto &n : names) {
    EXPECT_EQ(n.rfind("tpctl-sub-", 0), 0u) << n;
    // Ten characters of prefix, eight of id and four of extension make 22. The name holds nothing
    // of the URL, so two loads yield two files only if their ids differ.
    EXPECT_EQ(n.size(), std::string("tpctl-sub-12345678.srt").size()) << n;
    EXPECT_EQ(n.substr(n.size() - 4), ".srt") << n;
    struct stat st;
    ASSERT_EQ(::stat((tmp / "run/tp2027-subtitles/" + n).c_str(), &st), 0);
    // The mask drops the file type bits, leaving owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tp_test::read_file(tmp / "run/tp2027-subtitles/" + n), "1\n00:00:01,000 --> 00:00:02,000\nHello agent\n");
  }
  struct stat dir;
  ASSERT_EQ(::stat((tmp / "run/tp2027-subtitles").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(AgentSubtitleNet, RefusesErrorPagesOversizedBodiesAndOtherSchemes) {
  // The refused loads come before the accepted one, so the empty folder checked below proves that
  // none of them left a partial file behind.
  EXPECT_EQ(load("/missing.srt"), agentrc::badReply);
  EXPECT_TRUE(host.warned("sub_load: HTTP 404"));
  EXPECT_EQ(load("/big-declared.srt"), agentrc::badReply);
  EXPECT_EQ(load("/big-stream.srt"), agentrc::badReply);
  EXPECT_EQ(load("/elsewhere.srt"), agentrc::badReply);
  EXPECT_EQ(load("/short.srt"), agentrc::badReply);  // a cut body is not loaded
  EXPECT_TRUE(downloaded().empty());
  // Bytes after the declared length are not part of the file.
  EXPECT_EQ(load("/extra.srt"), agentrc::notOpen);
  auto names = downloaded();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(tp_test::read_file(tmp / "run/tp2027-subtitles/" + names[0]),
            "1\n00:00:01,000 --> 00:00:02,000\nHello agent\n");
}

TEST_F(AgentSubtitleNet, SilentServerEndsAtTheDeadline) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(load("/silent.srt"), agentrc::badReply);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The limit covers the whole call and is measured on the steady clock, which changes to the
  // system time do not move.
  EXPECT_LT(waited, std::chrono::seconds(13));
  EXPECT_TRUE(host.warned("sub_load: download failed"));
  EXPECT_TRUE(downloaded().empty());
}

TEST_F(AgentSubtitleNet, SearchRunsOverTheHub) {
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the hub is started with its path.
  std::ofstream(tmp / "hub.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
  Server hub;
  ASSERT_TRUE(hub.start({"/usr/bin/python3", "-u", TP_SUBVAULT_HUB, tmp / "hub.log", tmp / "hub.srt"}))
      << "python3 hub did not start";
  ASSERT_TRUE(shell->subtitles().setHost(SubtitleSearchEngine::providerSubvault,
                                         QString::fromStdString(hub.url("/api/hub"))));
  char *buf = nullptr;
  size_t len = 0;
  // Provider 4 is a mask with a single bit set, so only one provider is asked and one result is
  // expected.
  ASSERT_EQ(agentSubSearch(&host, R"({"query":"Holiday.Trip.2019","lang":"en","provider":4})", &buf, &len), 0);
  // A reply that is no JSON object becomes an empty map, so the checks below fail instead of
  // reading an empty optional.
  QVariantMap r = tpJSONObject(QByteArray(buf, qsizetype(len))).value_or(QVariantMap());
  std::free(buf);
  EXPECT_EQ(r["ok"], true) << r["error"].toString().toStdString();
  EXPECT_EQ(r["query"], "Holiday.Trip.2019");
  EXPECT_EQ(r["lang"], "en");
  auto results = r["results"].toList();
  ASSERT_EQ(results.size(), 1);
  QVariantMap first = results[0].toMap();
  EXPECT_EQ(first["filename"], "Holiday.Trip.2019.srt");
  EXPECT_EQ(first["remote_id"], "sv1");
  for (const char *k : {"index", "provider", "lang", "ext"}) EXPECT_TRUE(first.contains(k)) << k;
  // The hub's own log shows that the query really went over the connection.
  EXPECT_NE(tp_test::read_file(tmp / "hub.log").find("name=Holiday.Trip.2019"), std::string::npos);
  bool logged = false;
  for (auto &l : host.lines) logged |= l.second == "sub_search q='Holiday.Trip.2019' lang=en";
  EXPECT_TRUE(logged);

  // A failing provider is a failed outside service, with its reason.
  ASSERT_EQ(agentSubSearch(&host, R"({"query":"boom","provider":4})", &buf, &len), agentrc::upstream);
  // On failure the buffer holds plain text, not JSON. Only the prefix is fixed; what follows is
  // the provider's reason.
  EXPECT_EQ(std::string(buf, len).rfind("subtitle search failed: ", 0), 0u) << std::string(buf, len);
  std::free(buf);
}
