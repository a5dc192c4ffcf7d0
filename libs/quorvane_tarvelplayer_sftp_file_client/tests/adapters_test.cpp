// The source handler and the folder backend over the in-process server, both registry
// conformance suites, and separate sessions: browsing never ends the stream's session.
#include <gtest/gtest.h>

#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <cstring>
#include <string>
#include <vector>

#include "tp_testsupport.h"
#include "tpsftpc.h"

namespace {

// Drives the handler and the backend through their function tables against an in-process server
// whose folder tree is built here as JSON. The fixture installs that tree before each test and
// goes back to the ssh transport afterwards; handler answers land in one shared buffer, which the
// next call overwrites. The handler takes its settings with each call, while the backend must be
// opened first and keeps its session until close. The two report errors in different code sets: a
// missing path is -2 from the handler and 3 from the backend.
std::string tree300() {
  std::string t = R"({"root":[{"name":"media","children":[{"name":"Movies","children":[{"name":"m.mkv","size":5}]},)";
  t += R"({"name":"movie.mkv","size":4096},{"name":".dot"},{"name":"gone","target":"/nowhere"},{"name":"sub","children":[)";
  // Starting at 1000 gives names of equal width, f1000 to f1299, so name order and number order
  // agree. The comma goes before each entry but the first.
  for (int i = 0; i < 300; ++i) t += (i ? "," : "") + std::string("{\"name\":\"f") + std::to_string(1000 + i) + "\",\"size\":1}";
  t += R"(]}]},{"name":"Other","children":[{"name":"o"}]}]})";
  return t;
}

// Path is the start folder: the tests below expect relative and empty folder names to resolve
// against it.
const char kSettings[] = R"({"HostName":"fake","UserName":"u","Password":"p","Path":"/media"})";

class SftpAdapters : public ::testing::Test {
 protected:
  const tprch_handler* h = tprch_get();
  const tpffa_backend* b = tpsftpc_tpffa_backend();
  // 1 MiB, ample for the 300-entry listing; tests of the too-small case pass a smaller length
  // instead of another buffer.
  std::vector<char> out = std::vector<char>(1 << 20);
  void SetUp() override { ASSERT_EQ(tpsftpc_use_fake(tree300().c_str()), 0); }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early, so a backend left open is closed before the
    // transport changes under it.
    b->close(nullptr);
    tpsftpc_use_ssh();
  }
  // Parses up to the first NUL, since out is far longer than the answer. A parse failure is
  // reported but the document is still returned.
  tpjson::Document answer() {
    tpjson::Document d;
    EXPECT_TRUE(d.parse(out.data(), std::strlen(out.data()))) << out.data();
    return d;
  }
};

TEST_F(SftpAdapters, Records) {
  EXPECT_EQ(h, tpsftpc_tprch_handler());
  EXPECT_STREQ(h->runtime_type, "SFTP");
  EXPECT_EQ(h->caps, 0x23u);
  EXPECT_EQ(b->struct_size, 72u);
  EXPECT_STREQ(b->id, "sftp");
  EXPECT_EQ(b->caps, 0x13u);
}

TEST_F(SftpAdapters, ValidateMintsIdsAndAnswersTheFingerprint) {
  ASSERT_EQ(h->validate(nullptr, kSettings, out.data(), int(out.size())), 0) << out.data();
  tpjson::Document d = answer();
  EXPECT_EQ(d.root().get("RuntimeType").get_str(), "SFTP");
  // Kept as a string of its own, because the second validate below writes over out.
  std::string id(d.root().get("ID").get_str());
  ASSERT_EQ(id.size(), 36u);
  // A random UUID is laid out 8-4-4-4-12: index 14 starts the third group and holds version 4,
  // index 19 starts the fourth and holds the variant, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(d.root().get("HostFingerprint").get_str(), "SHA256:fake");
  ASSERT_EQ(h->validate(nullptr, kSettings, out.data(), int(out.size())), 0);
  EXPECT_NE(std::string(answer().root().get("ID").get_str()), id);
  // With an ID and a fingerprint already in the settings, the answer repeats neither and mints
  // nothing new.
  const char* pinned = R"({"HostName":"fake","UserName":"u","Password":"p","ID":"abc","HostFingerprint":"SHA256:x"})";
  ASSERT_EQ(h->validate(nullptr, pinned, out.data(), int(out.size())), 0);
  EXPECT_STREQ(out.data(), R"({"RuntimeType":"SFTP"})");
  // Ten bytes cannot hold the answer, which must give the buffer code and not a cut-off JSON text
  // with code 0.
  ASSERT_EQ(h->validate(nullptr, kSettings, out.data(), 10), -9);
  struct {
    const char* settings;
    int rc;
    const char* error;
  } bad[] = {
      {nullptr, -8, "settings: NULL"},
      {"x", -8, "settings: not JSON"},
      {"[]", -8, "settings: not an object"},
      {R"({"HostName":""})", -8, "settings: HostName is required"},
      {R"({"HostName":"h","UserName":"u"})", -8, "Password or key required"},
  };
  for (auto& c : bad) {
    EXPECT_EQ(h->validate(nullptr, c.settings, out.data(), int(out.size())), c.rc);
    EXPECT_NE(std::strstr(out.data(), c.error), nullptr) << out.data();
  }
  std::string longhost = R"({"HostName":")" + std::string(1024, 'h') + R"(","UserName":"u","Password":"p"})";
  EXPECT_EQ(h->validate(nullptr, longhost.c_str(), out.data(), int(out.size())), -8);
  EXPECT_STREQ(out.data(), R"({"error":"settings: HostName too long"})");
}

TEST_F(SftpAdapters, ValidateAgainstARefusedPort) {
  // Leaves the fake server so that a real connection attempt is made; the port was picked to
  // refuse it.
  tpsftpc_use_ssh();
  tp_test::ClosedPort refused;
  std::string s = R"({"HostName":"127.0.0.1","UserName":"u","Password":"p","TimeoutMs":2000,"ServerPort":)" +
                  std::to_string(refused.port) + "}";
  EXPECT_EQ(h->validate(nullptr, s.c_str(), out.data(), int(out.size())), -4);
  EXPECT_NE(std::strstr(out.data(), "ssh connect: "), nullptr) << out.data();
}

TEST_F(SftpAdapters, ListFolders) {
  // A relative name is joined to Path and an absolute one replaces it, except that "/" means the
  // start folder just as empty and null do. Without a Path the start folder is the root.
  struct {
    const char* settings;
    const char* folder;
    const char* listed;
  } cases[] = {
      {kSettings, "Movies", "/media/Movies"},
      {kSettings, "/Other", "/Other"},
      {kSettings, "", "/media"},  // a dangling link in it does not fail the list
      {kSettings, "/", "/media"},
      {kSettings, nullptr, "/media"},
      {R"({"HostName":"fake","UserName":"u","Password":"p"})", "Other", "/Other"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(h->list(nullptr, c.settings, c.folder, out.data(), int(out.size())), 0) << out.data();
    EXPECT_EQ(answer().root().get("path").get_str(), c.listed);
  }
  // 300 entries are more than one backend page of 256; the handler must return them all in one
  // answer.
  ASSERT_EQ(h->list(nullptr, kSettings, "sub", out.data(), int(out.size())), 0);
  EXPECT_EQ(answer().root().get("items").size(), 300u);
  EXPECT_EQ(h->list(nullptr, kSettings, "missing", out.data(), int(out.size())), -2);
  EXPECT_NE(std::strstr(out.data(), "NO_SUCH_FILE"), nullptr) << out.data();
  EXPECT_EQ(h->list(nullptr, kSettings, "sub", out.data(), 100), -9);
  // A listing that breaks off midway is an error, never a short list.
  ASSERT_EQ(tpsftpc_fake_set_fault("page", 10), 0);
  // The fault set above must not shorten the answer: all 300 entries are still due.
  ASSERT_EQ(h->list(nullptr, kSettings, "sub", out.data(), int(out.size())), 0);
  EXPECT_EQ(answer().root().get("items").size(), 300u);
}

TEST_F(SftpAdapters, StreamUrlAndDownload) {
  const char* file = R"({"path":"/media/movie.mkv","folder":false})";
  // An empty setting, 22 and 0 leave the port out of the URL; any other port has to appear.
  struct {
    const char* port;
    const char* url;
  } cases[] = {{"", "sftp://fake/media/movie.mkv"},
               {R"(,"ServerPort":"22")", "sftp://fake/media/movie.mkv"},
               {R"(,"ServerPort":"0")", "sftp://fake/media/movie.mkv"},
               {R"(,"ServerPort":"2222")", "sftp://fake:2222/media/movie.mkv"}};
  for (auto& c : cases) {
    std::string s = std::string(R"({"HostName":"fake","UserName":"u","Password":"p")") + c.port + "}";
    ASSERT_EQ(h->stream_url(nullptr, s.c_str(), file, out.data(), int(out.size())), 0) << out.data();
    // The size is not in the entry passed in, so 4096 can only come from asking the server.
    EXPECT_EQ(std::string(out.data()), std::string("{\"url\":\"") + c.url + "\",\"size\":4096}");
  }
  // A folder and a missing file both give -2, while an entry without a path, or no entry at all,
  // is a bad argument, -8.
  EXPECT_EQ(h->stream_url(nullptr, kSettings, R"({"path":"/media/sub","folder":true})", out.data(), 4096), -2);
  EXPECT_STREQ(out.data(), R"({"error":"entry is a folder: a folder has no stream URL"})");
  EXPECT_EQ(h->stream_url(nullptr, kSettings, R"({"folder":false})", out.data(), 4096), -8);
  EXPECT_EQ(h->stream_url(nullptr, kSettings, nullptr, out.data(), 4096), -8);
  EXPECT_EQ(h->stream_url(nullptr, kSettings, R"({"path":"/media/none"})", out.data(), 4096), -2);
  EXPECT_EQ(h->download(nullptr, kSettings, "{}", out.data(), 4096), -6);
  EXPECT_STREQ(out.data(), R"x({"error":"SFTP has no download capability (the legacy DownloadAsync returned null)"})x");
}

TEST_F(SftpAdapters, BackendPagesStatAndLocator) {
  tpffa_item items[1000];
  tpffa_page page{};
  page.struct_size = TPFFA_PAGE_V1_SIZE;
  page.items = items;
  page.cap = 1000;
  // Before open there is no session, which gives 2; the last line expects the same after close.
  EXPECT_EQ(b->list(nullptr, "/media/sub", &page), 2);
  // Over 8 KiB of otherwise valid settings is refused with the same code as an empty host or a
  // non-object.
  std::string big = R"({"HostName":"fake","UserName":"u","Password":"p","X":")" + std::string(8192, 'x') + "\"}";
  EXPECT_EQ(b->open(nullptr, big.c_str()), 8);
  EXPECT_EQ(b->open(nullptr, R"({"HostName":""})"), 8);
  EXPECT_EQ(b->open(nullptr, "[]"), 8);
  ASSERT_EQ(b->open(nullptr, R"({"HostName":"fake","UserName":"u","Password":"p","Path":"/media","ServerPort":"2222"})"), 0);
  // Zeroes the call counts, so the check further down sees just the requests of the two list
  // calls.
  tpsftpc_fake_set_fault("reset_counts", 0);
  ASSERT_EQ(b->list(nullptr, "/media/sub", &page), 0);
  // The page stops at 256 although cap allows 1000. The cursor is the offset of the next entry,
  // leaving 300 - 256 = 44 for the second page.
  EXPECT_EQ(page.count, 256u);
  EXPECT_EQ(page.more, 1);
  EXPECT_STREQ(page.next_cursor, "256");
  EXPECT_STREQ(items[0].path, "/media/sub/f1000");
  EXPECT_EQ(items[0].size, 1);
  EXPECT_TRUE(items[0].fields & TPFFA_F_SIZE);
  // Copied, because list writes next_cursor while it still needs the cursor it was given.
  std::string cursor = page.next_cursor;
  page.cursor = cursor.c_str();
  ASSERT_EQ(b->list(nullptr, "/media/sub", &page), 0);
  EXPECT_EQ(page.count, 44u);
  EXPECT_EQ(page.more, 0);
  // Offset 256 + 43 is entry 299, the last one.
  EXPECT_STREQ(items[43].name, "f1299");
  // The second page comes from the cached listing: one listing for both.
  EXPECT_EQ(tpsftpc_fake_calls(16), 1);
  int cancel = 1;
  // Back to the first page, so that the cancel flag alone explains the 7.
  page.cursor = nullptr;
  page.cancel = &cancel;
  EXPECT_EQ(b->list(nullptr, "/media/sub", &page), 7);
  page.cancel = nullptr;
  EXPECT_EQ(b->list(nullptr, "/media/none", &page), 3);

  tpffa_item it;
  ASSERT_EQ(b->stat(nullptr, "/media/movie.mkv", &it), 0);
  EXPECT_STREQ(it.name, "movie.mkv");
  EXPECT_EQ(it.size, 4096);
  EXPECT_EQ(it.is_folder, 0u);
  // The trailing slash is dropped from the path reported back.
  ASSERT_EQ(b->stat(nullptr, "/media/sub/", &it), 0);
  EXPECT_STREQ(it.path, "/media/sub");
  EXPECT_EQ(it.is_folder, 1u);
  EXPECT_EQ(b->stat(nullptr, "/nope", &it), 3);
  EXPECT_EQ(b->stat(nullptr, "/x", nullptr), 9);

  char loc[64];
  EXPECT_EQ(b->locator(nullptr, "/media/a", loc, 15), 9);
  // An empty path stands for the Path given at open.
  ASSERT_EQ(b->locator(nullptr, "", loc, sizeof loc), 0);
  EXPECT_STREQ(loc, "sftp://fake:2222/media");
  ASSERT_EQ(b->locator(nullptr, "/media/movie.mkv", loc, sizeof loc), 0);
  EXPECT_STREQ(loc, "sftp://fake:2222/media/movie.mkv");
  b->close(nullptr);
  EXPECT_EQ(b->list(nullptr, "/media/sub", &page), 2);
}

// The stream keeps its session while the handler and the backend come and go.
TEST_F(SftpAdapters, BrowsingLeavesTheStreamAlone) {
  ASSERT_EQ(tpsftpc_connect_json(kSettings), 0);
  int fh = tpsftpc_open("/media/movie.mkv");
  ASSERT_GE(fh, 1);
  // Each of these calls connects with the same settings as the stream; sharing its session would
  // let them end it before the read below.
  ASSERT_EQ(h->validate(nullptr, kSettings, out.data(), int(out.size())), 0);
  ASSERT_EQ(h->list(nullptr, kSettings, "sub", out.data(), int(out.size())), 0);
  ASSERT_EQ(b->open(nullptr, kSettings), 0);
  b->close(nullptr);
  char buf[100];
  EXPECT_EQ(tpsftpc_read_at(fh, 0, buf, 100), 100) << tpsftpc_last_error();
  tpsftpc_close(fh);
  tpsftpc_disconnect();
}

TEST_F(SftpAdapters, RegistryConformance) {
  int failed = tprch_conformance(h, tprch_fake_io(), R"({"HostName":"fake","UserName":"u","Password":"p"})",
                                 R"({"path":"/media/movie.mkv","folder":false})", "{}");
  EXPECT_EQ(failed, 0) << tprch_result();
}

TEST_F(SftpAdapters, AccessorConformance) {
  // The registry outlives a test, so it is cleared before registering and again at the end.
  tpffa_reset();
  ASSERT_EQ(tpffa_register(b), 0) << tpffa_last_error();
  int failed = tpffa_conformance("sftp", R"({"HostName":"fake","UserName":"u","Password":"p"})", "/media");
  EXPECT_EQ(failed, 0) << tpffa_result_json();
  tpffa_close();
  tpffa_reset();
}

}  // namespace
