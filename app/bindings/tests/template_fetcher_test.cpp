#include "quorvane_io.h"
#include "template_fetcher.h"
#include "test_servers.h"
#include "tp_json_helpers.h"
#include "tptf.h"

#include <gtest/gtest.h>

using namespace tp_test;

namespace {

struct StubServer {
  TempDir dir{"tpbind-tptf"};
  std::string served, cache;
  PythonServer server;
  bool start() {
    served = dir / "served";
    cache = dir / "cache";
    std::filesystem::create_directories(served);
    std::filesystem::create_directories(cache);
    return server.start(TP_TPTF_STUB_SERVER, {served});
  }
  QString host() const { return QString::fromStdString("http://127.0.0.1:" + std::to_string(server.port)); }
  void answer(int n, const std::string& json) { write_text(served + "/answer-" + std::to_string(n) + ".json", json); }
};

}  // namespace

TEST(TemplateFetcher, RefreshRestoreAndBundleAgainstATemplateServer) {
  StubServer stub;
  ASSERT_TRUE(stub.start()) << "python3 template server did not start";
  // Keys arrive unsorted; the bundle lists them sorted.
  stub.answer(1, R"({"zeta.json":"{\"Type\":\"Page\"}","alpha.json":"[1,\"a/b\"]"})");
  stub.answer(2, R"({"zeta.json":"{\"Type\":\"Page\"}","alpha.json":"[1,\"a/b\"]"})");
  QuorvaneIO::shared().install();

  TemplateFetcher f;
  EXPECT_EQ(TemplateFetcher::version(), "1.0.0");
  ASSERT_TRUE(f.configure(QString::fromStdString(stub.cache), stub.host(), "viewer-1")) << f.lastError.toStdString();
  EXPECT_EQ(f.bundleBytes(), std::nullopt);  // an empty dictionary gives nothing, not "{}"

  auto bundle = f.refresh();
  ASSERT_TRUE(bundle) << f.lastError.toStdString();
  EXPECT_TRUE(f.lastError.isEmpty());
  EXPECT_EQ(f.lastHTTPCode, 200);
  EXPECT_EQ(f.changed, 2);
  EXPECT_EQ(*bundle, QByteArray(R"({"alpha.json":"[1,\"a\/b\"]","zeta.json":"{\"Type\":\"Page\"}"})"));
  EXPECT_EQ(f.entryCount(), 2);
  auto report = tpJSONObject(f.resultJSON());
  ASSERT_TRUE(report);

  // The same answer again changes nothing: no bundle, though it succeeded.
  EXPECT_EQ(f.refresh(), std::nullopt);
  EXPECT_TRUE(f.lastError.isEmpty());
  EXPECT_EQ(f.changed, 0);
  EXPECT_EQ(f.unchanged, 2);

  // A third request finds no answer: the status is kept and the error set.
  EXPECT_EQ(f.refresh(), std::nullopt);
  EXPECT_EQ(f.lastHTTPCode, 404);
  EXPECT_TRUE(f.lastError.contains("404")) << f.lastError.toStdString();

  // A fresh start reads the same templates back from the disk cache.
  tptf_clear();
  EXPECT_EQ(f.entryCount(), 0);
  ASSERT_TRUE(f.restore()) << f.lastError.toStdString();
  EXPECT_TRUE(f.lastError.isEmpty());
  EXPECT_EQ(f.bundleBytes(), bundle);
  tptf_clear();  // the library frees its dictionary only here, not at exit
}

TEST(TemplateFetcher, AFailedRefreshThatChangedTemplatesStillGivesTheBundle) {
  StubServer stub;
  ASSERT_TRUE(stub.start()) << "python3 template server did not start";
  stub.answer(1, R"({"main.json":"{}"})");
  QuorvaneIO::shared().install();
  // A folder where the cache file should go: the template arrives but cannot be written.
  std::filesystem::create_directories(stub.cache + "/runtimetemplates/main.json/x");
  TemplateFetcher f;
  ASSERT_TRUE(f.configure(QString::fromStdString(stub.cache), stub.host(), ""));
  auto bundle = f.refresh();
  EXPECT_FALSE(f.lastError.isEmpty());
  EXPECT_EQ(f.changed, 1) << f.lastError.toStdString();
  ASSERT_TRUE(bundle) << f.lastError.toStdString();
  EXPECT_EQ(*bundle, QByteArray(R"({"main.json":"{}"})"));
  tptf_clear();
}

TEST(TemplateFetcher, RefusedSettingsFailConfigure) {
  TempDir dir("tpbind-tptf");
  TemplateFetcher f;
  ASSERT_TRUE(f.configure(QString::fromStdString(dir.path), "http://127.0.0.1:1", "ok-user"));

  EXPECT_FALSE(f.configure(QString::fromStdString(dir.path), "ftp://127.0.0.1/", "ok-user"));
  EXPECT_TRUE(f.lastError.startsWith("host: ")) << f.lastError.toStdString();
  EXPECT_TRUE(f.lastError.contains("http:// or https://")) << f.lastError.toStdString();

  EXPECT_FALSE(f.configure(QString::fromStdString(dir.path), "http://127.0.0.1:1", "../escape"));
  EXPECT_TRUE(f.lastError.startsWith("user id: ")) << f.lastError.toStdString();
  EXPECT_TRUE(f.lastError.contains("user id refused")) << f.lastError.toStdString();

  // Without a cache folder restore reports the library's reason.
  EXPECT_TRUE(f.configure("", "http://127.0.0.1:1", ""));
  EXPECT_FALSE(f.restore());
  EXPECT_TRUE(f.lastError.contains("cache dir not set")) << f.lastError.toStdString();
}

TEST(TemplateFetcher, RefreshWithoutTransportSaysSo) {
  // This process never installs the shared transport.
  TempDir dir("tpbind-tptf");
  ASSERT_EQ(QuorvaneIO::shared().ioPointer(), nullptr);
  TemplateFetcher f;
  ASSERT_TRUE(f.configure(QString::fromStdString(dir.path), "http://127.0.0.1:1", ""));
  EXPECT_EQ(f.refresh(), std::nullopt);
  EXPECT_TRUE(f.lastError.contains("no transport")) << f.lastError.toStdString();
}
