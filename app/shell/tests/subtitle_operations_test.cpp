/*
 * Runs SubtitleOperations against a real SubtitleSearchEngine whose host is a hub child process on
 * the loopback address, so hashing, searching, downloading and loading are checked end to end. The
 * fixture writes a media file and a subtitle, starts the hub, then hands the operations two
 * callbacks: one returns the current media, the other records the path to load and returns a
 * preset answer. Tests steer a case by changing those fixture members between calls. Work started
 * by a call finishes later, so waitForIdle has to come before its outcome is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "subtitle_operations.h"
#include "subvault_hub.h"
#include "tp_testsupport.h"

using tpshell::SubtitleOperations;

namespace {

// One application object serves the whole test process. QCoreApplication keeps referring to argc
// and argv, so they are static and outlive this call.
QCoreApplication &app() {
  static int argc = 1;
  static char arg0[] = "subtitle_operations_test";
  static char *argv[] = {arg0, nullptr};
  static QCoreApplication *a = new QCoreApplication(argc, argv);
  return *a;
}

// Members are built in this order: media needs dir, and ops comes last because it works on engine
// and calls back into the fixture.
struct ShellSubtitleOps : ::testing::Test {
  tp_test::TempDir dir{"subops"};
  std::string media = dir / "Holiday.Trip.2019.mkv";
  std::string subText = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  SubtitleOperations::Media open{"Holiday.Trip.2019.mkv", media};
  std::vector<std::string> loads;
  SubtitleOperations::LoadResult loadAnswer{true, "Loaded external subtitle (#3)"};
  SubtitleSearchEngine engine;
  SubvaultHub hub;
  std::unique_ptr<SubtitleOperations> ops;

  void SetUp() override {
    app();
    std::ofstream f(media, std::ios::binary);
    // Since 7 is odd, the byte pattern repeats after 256 bytes; byte 37 is 259, stored as 3.
    for (int i = 0; i < 300000; ++i) f.put(char(i * 7));
    // Flushes the file, so a later hash reads the full 300000 bytes.
    f.close();
    std::ofstream(dir / "hub.srt", std::ios::binary) << subText;
    std::filesystem::create_directories(dir / "run");
    // Set before ops exists, so downloads land inside the temporary directory, where the download
    // test looks for them.
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ASSERT_TRUE(hub.start(dir / "requests.log", dir / "hub.srt")) << "python3 hub did not start";
    ASSERT_TRUE(engine.setHost(SubtitleSearchEngine::providerSubvault, hub.url()));
    ops = std::make_unique<SubtitleOperations>(
        engine, [this] { return open; },
        [this](const std::string &path) {
          loads.push_back(path);
          return loadAnswer;
        });
  }
  // Drops ops while the engine, the hub and the members its callbacks read are still alive.
  void TearDown() override { ops.reset(); }
};

TEST_F(ShellSubtitleOps, PrepareTakesTheTitleAndHashesTheLocalFile) {
  // Stale values that prepare has to replace: the query by the title without its last extension,
  // the error by nothing.
  ops->query = "typed earlier";
  ops->error = "old";
  ops->prepare();
  EXPECT_EQ(ops->query, "Holiday.Trip.2019");
  EXPECT_FALSE(ops->error);
  ops->waitForIdle();
  EXPECT_EQ(ops->hashes.fileSize, 300000);
  EXPECT_TRUE(ops->hashes.hasHashes());
  EXPECT_EQ(ops->hashes, engine.hashLocalFile(QString::fromStdString(media)));

  // No title: the typed query stays. Network media: empty hashes at once.
  open = {"", "http://127.0.0.1:1/x.mkv"};
  ops->query = "typed";
  ops->prepare();
  EXPECT_EQ(ops->query, "typed");
  // The hashes still held the local file's values, so this shows they are emptied before prepare
  // returns; the check after the wait shows that nothing late fills them.
  EXPECT_EQ(ops->hashes, MediaHashResult{});
  ops->waitForIdle();
  EXPECT_EQ(ops->hashes, MediaHashResult{});
  // A dot in a directory name or at the start of a file name does not begin an extension.
  EXPECT_EQ(SubtitleOperations::withoutExtension("a/b.c/name"), "a/b.c/name");
  EXPECT_EQ(SubtitleOperations::withoutExtension(".hidden"), ".hidden");
}

TEST_F(ShellSubtitleOps, SearchDownloadAndApply) {
  open.url = std::nullopt;  // a name search
  ops->query = "  Holiday.Trip.2019 \n";
  ops->search(std::nullopt, std::nullopt, SubtitleSearchEngine::providerSubvault);
  // busy is set before search returns, so the interface can show it at once.
  EXPECT_TRUE(ops->busy);
  ops->waitForIdle();
  EXPECT_FALSE(ops->busy);
  EXPECT_EQ(ops->query, "  Holiday.Trip.2019 \n");
  ASSERT_EQ(ops->results.size(), 1) << (ops->error ? *ops->error : "") << hub.requests();
  EXPECT_EQ(ops->results[0].filename, "Holiday.Trip.2019.srt");
  EXPECT_FALSE(ops->error);
  // The request holds the title right after "name=", without the typed leading spaces, while
  // ops->query keeps them.
  EXPECT_NE(hub.requests().find("name=Holiday.Trip.2019"), std::string::npos) << hub.requests();

  ops->downloadAndApply(ops->results[0].id);
  ops->waitForIdle();
  ASSERT_EQ(loads.size(), 1u);
  QFileInfo file(QString::fromStdString(loads[0]));
  EXPECT_EQ(file.path().toStdString(), dir / "run/tp2027-subtitles");
  struct stat st;
  ASSERT_EQ(::stat(file.path().toLocal8Bit().constData(), &st), 0);
  // The download directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tp_test::read_file(loads[0]), subText);
  // subText is 2 + 30 + 6 bytes long, so the notice ends in "(38 B)".
  EXPECT_EQ(ops->notice, "Loaded " + file.fileName().toStdString() + " (" + std::to_string(subText.size()) + " B)");
  EXPECT_FALSE(ops->error);

  // The player refuses it: its message, else the fixed text.
  loadAnswer = {false, "unsupported subtitle"};
  ops->downloadAndApply(ops->results[0].id);
  ops->waitForIdle();
  EXPECT_EQ(ops->error, "unsupported subtitle");
  EXPECT_FALSE(ops->notice);
  loadAnswer = {false, ""};
  ops->downloadAndApply(ops->results[0].id);
  ops->waitForIdle();
  EXPECT_EQ(ops->error, "Downloaded but failed to load into player");

  // An index the engine does not have: its error text.
  ops->downloadAndApply(9);
  ops->waitForIdle();
  ASSERT_TRUE(ops->error);
  EXPECT_NE(ops->error->find("out of range"), std::string::npos) << *ops->error;
  // One accepted and two refused loads make three; the failed index never reached the load
  // callback.
  EXPECT_EQ(loads.size(), 3u);
}

TEST_F(ShellSubtitleOps, ProviderErrorAndTheLatestRequestWins) {
  open.url = std::nullopt;
  ops->search(std::string("boom"), std::string("en"), SubtitleSearchEngine::providerSubvault);
  ops->waitForIdle();
  EXPECT_TRUE(ops->results.isEmpty());
  ASSERT_TRUE(ops->error) << hub.requests();
  // Points into ops->statuses, so it is used before the next search replaces them.
  const SubtitleProviderStatus *hubStatus = nullptr;
  for (const auto &st : ops->statuses)
    if (st.providerBit == SubtitleSearchEngine::providerSubvault) hubStatus = &st;
  ASSERT_TRUE(hubStatus);
  EXPECT_EQ(hubStatus->httpCode, 500) << hubStatus->statusName.toStdString();

  // Two searches in flight: only the second one's outcome is shown.
  ops->search(std::string("boom"), std::nullopt, SubtitleSearchEngine::providerSubvault);
  ops->search(std::string("Holiday.Trip.2019"), std::nullopt, SubtitleSearchEngine::providerSubvault);
  ops->waitForIdle();
  EXPECT_EQ(ops->results.size(), 1);
  EXPECT_FALSE(ops->error);
  EXPECT_FALSE(ops->busy);
}

}  // namespace
