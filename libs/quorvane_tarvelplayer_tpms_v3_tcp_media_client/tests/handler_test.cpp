// The registry handler record against the test server, and the plug-in as the
// application loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_server.h"
#include "tpms3c.h"
#include "tprch.h"

namespace {

using tpmstest::Server;

// Drives the TPMS handler through the function pointers of its registry record, against a test
// server started inside each test that needs one. Small helpers build the settings, call validate
// or list, and return the code together with the output text. The connection belongs to the
// library and not to a test, so the fixture drops it after each one. The last test instead runs
// the conformance program on the built plug-in in a separate process.
const tprch_handler* H() { return tpms3c_tprch(); }

// The port is written as JSON text, while other tests pass it as a number, so both forms are
// exercised.
std::string settings_for(const Server& s) {
  return R"({"RuntimeType":"TPMS","Name":"n","Host":"127.0.0.1","Port":")" + std::to_string(s.port()) + "\"}";
}

struct Out {
  char buf[4096];
  int rc;
};

// The zeroed buffer makes an untouched output read as an empty string.
Out validate(const std::string& settings) {
  Out o{};
  o.rc = H()->validate(nullptr, settings.c_str(), o.buf, sizeof o.buf);
  return o;
}

Out list(const std::string& settings, const char* path, int cap = 4096) {
  Out o{};
  o.rc = H()->list(nullptr, settings.c_str(), path, o.buf, cap);
  return o;
}

class Handler : public ::testing::Test {
 protected:
  // Without this, the next test would start with a connection to a server that has already been
  // destroyed.
  void TearDown() override { tpms3c_disconnect(); }
};

TEST_F(Handler, RecordShape) {
  // The generic entry point and the library's own must return the same record, not merely equal
  // ones.
  EXPECT_EQ(tprch_get(), tpms3c_tprch());
  EXPECT_STREQ(H()->runtime_type, "TPMS");
  EXPECT_EQ(H()->caps, 0x23u);
  char out[16];
  EXPECT_EQ(H()->download(nullptr, "{}", "{}", out, sizeof out), -6);
}

TEST_F(Handler, SettingsErrors) {
  // The expected texts use the j delimiter because they contain a parenthesis followed by a quote,
  // which would end a plain raw string early.
  struct Case {
    const char* settings;
    const char* output;
  } cases[] = {
      {R"({"Host":"h","Port":0})", R"j({"error":"Port is not a TCP port (1..65535)"})j"},
      {R"({"Host":"h","Port":"70000"})", R"j({"error":"Port is not a TCP port (1..65535)"})j"},
      {R"({"Port":4100})", R"j({"error":"settings key Host is missing (the TPMS source needs the server address)"})j"},
      {R"({"Host":"","Port":4100})", R"j({"error":"settings key Host is missing (the TPMS source needs the server address)"})j"},
      {"[1]", R"({"error":"settings are not a JSON object"})"},
  };
  for (const Case& c : cases) {
    Out o = validate(c.settings);
    EXPECT_EQ(o.rc, -8) << c.settings;
    EXPECT_STREQ(o.buf, c.output) << c.settings;
  }
  // Filled beforehand, so the check proves the error text replaced the old content.
  char out[64] = "x";
  EXPECT_EQ(H()->validate(nullptr, nullptr, out, sizeof out), -8);
  EXPECT_STREQ(out, R"({"error":"settings JSON is NULL"})");
}

TEST_F(Handler, HostKeysInOrderAndPortAsText) {
  Server srv("cli");
  std::string port = std::to_string(srv.port());
  // The first case has an empty Host, which must be passed over in favour of Server.
  for (std::string s : {R"({"Host":"","Server":"127.0.0.1","Port":)" + port + "}",
                        R"({"IP":"127.0.0.1","Port":")" + port + "\"}",
                        R"({"RemoteHostName":"127.0.0.1","Port":)" + port + "}"}) {
    Out o = validate(s);
    EXPECT_EQ(o.rc, 0) << s;
    // The port comes back as text even where it was given as a number, and the cli server, which
    // reports no version, shows up as "0".
    EXPECT_EQ(std::string(o.buf),
              R"({"RuntimeType":"TPMS","Host":"127.0.0.1","Port":")" + port + R"(","Dialect":"cli","Version":"0"})");
  }
}

TEST_F(Handler, ValidateReusesTheConnectionAndReportsThePlatform) {
  Server srv("core");
  Out a = validate(settings_for(srv));
  Out b = validate(settings_for(srv));
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  // The second validate must find the first one's connection and use it again.
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_NE(std::string(a.buf).find(R"("Dialect":"core","Version":"3","ServerPlatform":"Linux"})"), std::string::npos)
      << a.buf;
  Server other("core");
  // Settings naming another server must lead to a new connection there, not a listing from the one
  // still open.
  EXPECT_EQ(list(settings_for(other), "").rc, 0);
  EXPECT_EQ(other.connections(), 1);
}

TEST_F(Handler, ValidateOutputTooSmallDisconnects) {
  Server srv("core");
  Out o{};
  // Ten bytes cannot hold the result, and the call must leave an empty string rather than a
  // cut-off JSON text.
  o.rc = H()->validate(nullptr, settings_for(srv).c_str(), o.buf, 10);
  EXPECT_EQ(o.rc, -9);
  EXPECT_STREQ(o.buf, "");
  EXPECT_EQ(tpms3c_is_connected(), 0);
}

TEST_F(Handler, ListRootFoldersAndFiles) {
  Server srv("store");
  std::string st = settings_for(srv);
  Out root = list(st, "");
  ASSERT_EQ(root.rc, 0);
  EXPECT_STREQ(root.buf,
               R"([{"name":"Movies","path":"/Movies","folder":true,"size":-1},)"
               R"({"name":"Music","path":"/Music","folder":true,"size":-1},)"
               R"({"name":"Empty","path":"/Empty","folder":true,"size":-1}])");
  // Subfolders win over files; a folder without subfolders lists its files.
  Out movies = list(st, "/Movies");
  EXPECT_STREQ(movies.buf, R"([{"name":"A","path":"/Movies/A","folder":true,"size":-1}])");
  Out a = list(st, "/Movies/A");
  EXPECT_STREQ(a.buf,
               R"([{"name":"a.mkv","path":"/Movies/A/a.mkv","folder":false,"size":-1},)"
               R"({"name":"b.mp4","path":"/Movies/A/b.mp4","folder":false,"size":-1}])");
  // A folder with neither subfolders nor files is an error, not an empty array.
  EXPECT_EQ(list(st, "/Empty").rc, -2);
  Out tiny = list(st, "/Movies", 1);
  EXPECT_EQ(tiny.rc, -9);
  EXPECT_STREQ(tiny.buf, "");
}

TEST_F(Handler, EmptyRootIsAProtocolFailureAndDeadServerANetworkOne) {
  Server srv("core");
  // The server still answers, but a root without folders is reported as -5, unlike the -4 for a
  // server that cannot be reached.
  srv.roots.clear();
  EXPECT_EQ(list(settings_for(srv), "").rc, -5);
  int port;
  {
    Server gone("core");
    // The port is taken from a server that ends with this block, so nothing should be listening
    // there afterwards.
    port = gone.port();
  }
  std::string st = R"({"Host":"127.0.0.1","Port":)" + std::to_string(port) + "}";
  EXPECT_EQ(list(st, "").rc, -4);
}

TEST_F(Handler, StreamUrl) {
  char out[2048];
  EXPECT_EQ(H()->stream_url(nullptr, "{}", R"({"path":"/x/a.mkv"})", out, sizeof out), 0);
  // The dialect name fills the host position and reads none before any connection. The path keeps
  // its own leading slash, hence the double one.
  EXPECT_STREQ(out, R"({"url":"tpms://none//x/a.mkv"})");
  Server srv("core");
  ASSERT_EQ(validate(settings_for(srv)).rc, 0);
  // An empty path falls back to FullName.
  EXPECT_EQ(H()->stream_url(nullptr, "{}", R"({"path":"","FullName":"/y"})", out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"url":"tpms://core//y"})");
  EXPECT_EQ(H()->stream_url(nullptr, "{}", R"({"name":"a"})", out, sizeof out), -8);
  EXPECT_EQ(H()->stream_url(nullptr, "{}", "[]", out, sizeof out), -8);
  EXPECT_EQ(H()->stream_url(nullptr, "{}", R"({"path":"/x"})", out, 5), -9);
  EXPECT_STREQ(out, "");
  std::string long_entry = R"({"path":")" + std::string(3000, 'p') + "\"}";
  EXPECT_EQ(H()->stream_url(nullptr, "{}", long_entry.c_str(), out, sizeof out), 0);
  // The URL is cut at 1535 characters while the JSON around it stays whole: 1535 plus the 10 of
  // the wrapper makes 1545.
  EXPECT_EQ(std::string(out).size(), 1535 + std::string(R"({"url":""})").size());
}

// The plug-in as the application loads it passes the registry's conformance check.
TEST(TpmsPlugin, ConformanceCheck) {
  Server srv("core");
  // The JSON arguments stand in single quotes for the shell, so the settings must not contain one.
  std::string cmd = std::string(TPRCH_CONFORMANCE) + " " + TPMS3C_PLUGIN + " --settings '" + settings_for(srv) +
                    "' --entry '{\"path\":\"/Movies/A/a.mkv\"}' > conformance.out 2>&1";
  int rc = std::system(cmd.c_str());
  std::string report;
  // The captured output is read back so that a failure shows the checker's report and not just an
  // exit status.
  if (FILE* f = std::fopen("conformance.out", "r")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) report.append(b, n);
    std::fclose(f);
  }
  EXPECT_EQ(rc, 0) << report;
}

}  // namespace
