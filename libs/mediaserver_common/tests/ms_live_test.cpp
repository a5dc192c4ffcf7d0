// Both plug-ins against the python3 stand-in server through libcurl.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "curl_transport.h"
#include "ms_lib.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tpjson.h"

namespace {

using tp_test::Child;
using tp_test::TempDir;

// Runs both plug-ins over real HTTP against a local python server and checks what went over the
// wire. One Server is started for the suite and shared through g_srv; SetUp points the plug-in at
// it, drops cached tokens and empties the request log, so counts belong to one test. The tests
// then read results from out, messages from last_error and the requests from the log. These three
// values are the secrets searched for in URLs, messages and output, and they have to agree with
// what the server accepts.
const char* kToken = "standintoken42";
const char* kKey = "standinkey77";
const char* kPassword = "wonder-pw";

struct Server {
  TempDir dir{"mslive"};
  Child child;
  int port = 0;
  std::string log, media;
  // Makes a one-second WAV, starts the server on it and waits for its first output line. False at
  // any step means the suite has no server, and SetUp then fails each test.
  bool start() {
    media = dir / "tone.wav";
    int rc = -1;
    tp_test::run_command("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -y '" + media +
                             "' 2>&1",
                         &rc);
    if (rc != 0) return false;
    log = dir / "requests.log";
    if (!child.start({"python3", MS_STANDIN_PY, "0", log, media}, dir / "server.err")) return false;
    char line[64];
    // The server announces itself with its port: "ready 40123" yields 40123, read from offset 6,
    // just past the six bytes compared. Blocking on this line also keeps the tests from connecting
    // before the server is up.
    if (!fgets(line, sizeof line, child.out) || strncmp(line, "ready ", 6) != 0) return false;
    port = atoi(line + 6);
    // atoi gives 0 for text that is not a number, which counts as a failed start.
    return port > 0;
  }
};

// Null outside the suite's run and after a failed start, so SetUp has to test it before any use.
Server* g_srv = nullptr;

// A host io without a request table; it hands out buffers from its own
// allocator (offset from malloc), so releasing them with free() is caught.
struct PlainHost {
  const quorvane_io* inner;
};
char* host_dup(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  // 16 bytes of offset plus the terminator: "abc" takes 20 bytes, and its 4 bytes are copied to p
  // + 16. host_free steps back the same 16.
  char* p = (char*)malloc(n + 17);
  memcpy(p + 16, s, n + 1);
  return p + 16;
}
void host_free(void*, void* p) {
  if (p) free((char*)p - 16);
}
int host_get(void* ctx, const char* url, char** body, int64_t* st, char** err) {
  const quorvane_io* in = ((PlainHost*)ctx)->inner;
  char* b = nullptr;
  char* e = nullptr;
  // The inner io's buffers are copied into host memory and then returned to the inner free_buf, so
  // neither allocator sees the other's pointers. An error text is handed on only when rc is
  // nonzero, with "failed" standing in for a missing one.
  int rc = in->http_get(in->ctx, url, &b, st, &e);
  *body = host_dup(b);
  *err = rc ? host_dup(e ? e : "failed") : nullptr;
  in->free_buf(in->ctx, b);
  in->free_buf(in->ctx, e);
  return rc;
}
int host_post(void* ctx, const char* url, const char* rb, const char* ct, char** body, int64_t* st, char** err) {
  const quorvane_io* in = ((PlainHost*)ctx)->inner;
  char* b = nullptr;
  char* e = nullptr;
  // Same copying and release as in host_get.
  int rc = in->http_post(in->ctx, url, rb, ct, &b, st, &e);
  *body = host_dup(b);
  *err = rc ? host_dup(e ? e : "failed") : nullptr;
  in->free_buf(in->ctx, b);
  in->free_buf(in->ctx, e);
  return rc;
}

class MediaServerLive : public ::testing::TestWithParam<bool> {
 protected:
  MsLib& L = MsLib::get_lib(GetParam());
  std::string base;
  std::string settings;
  // 4 MiB, room for the 1,234-item listing as JSON.
  std::vector<char> out = std::vector<char>(1 << 22);
  const quorvane_io* io = nullptr;

  static void SetUpTestSuite() {
    // Runs once for both parameter values, so the Jellyfin and Emby cases talk to the same server
    // process.
    g_srv = new Server;
    if (!g_srv->start()) {
      delete g_srv;
      g_srv = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete g_srv;
    g_srv = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(g_srv, nullptr) << "the stand-in server did not start";
    ASSERT_NE(L.h, nullptr);
    base = "http://127.0.0.1:" + std::to_string(g_srv->port);
    settings = "{\"FullUrl\":\"" + base + "\",\"UserName\":\"alice\",\"Password\":\"" + kPassword + "\"}";
    io = quorvane_io_over_http(test_curl_http(), nullptr);
    ASSERT_EQ(L.set_io(io), 0);
    // The plug-in stays loaded between tests, so a token cached by an earlier one would hide the
    // sign-in that this one counts.
    L.forget_tokens();
    clear_log();
  }
  void clear_log() {
    // Opening for writing truncates the file. ResponseCapAndPlainIo also calls this midway, so
    // that header requests made earlier in the test do not count against the plain io.
    FILE* f = fopen(g_srv->log.c_str(), "w");
    if (f) fclose(f);
  }
  void TearDown() override { L.forget_tokens(); }

  std::string log() { return tp_test::read_file(g_srv->log); }
  int count(const std::string& what) {
    std::string l = log();
    int n = 0;
    // Searches again one character past each hit; a log line counts once for each place where the
    // text occurs.
    for (size_t p = 0; (p = l.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // No request URL carries a credential.
  void expect_clean_urls() {
    tpjson::Document d;
    std::string l = log();
    size_t a = 0, b;
    // One JSON object per line; text after the last newline is left out, so a half-written line
    // does not fail the parse.
    while ((b = l.find('\n', a)) != std::string::npos) {
      ASSERT_TRUE(d.parse(l.substr(a, b - a)));
      std::string path(d.root().get("path").get_str());
      EXPECT_EQ(path.find(kToken), std::string::npos) << path;
      EXPECT_EQ(path.find(kKey), std::string::npos) << path;
      EXPECT_EQ(path.find("api_key"), std::string::npos) << path;
      EXPECT_EQ(path.find(kPassword), std::string::npos) << path;
      a = b + 1;
    }
  }
  void expect_no_secret(const std::string& s) {
    EXPECT_EQ(s.find(kToken), std::string::npos) << s;
    EXPECT_EQ(s.find(kKey), std::string::npos) << s;
    EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
  }
  int list(const std::string& s, const char* folder) {
    return L.list(s.c_str(), folder, out.data(), (int)out.size());
  }
};

INSTANTIATE_TEST_SUITE_P(Both, MediaServerLive, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "Jellyfin" : "Emby"); });

TEST_P(MediaServerLive, BrowseAndPlayWithHeaderTokens) {
  ASSERT_EQ(L.validate(settings.c_str(), out.data(), (int)out.size()), 0) << L.last_error();
  EXPECT_NE(std::string(out.data()).find("\"ID\":\"standin1\""), std::string::npos) << out.data();
  ASSERT_EQ(list(settings, ""), 0) << L.last_error();
  // The root listing has to offer 2000, the folder that is opened next.
  EXPECT_NE(std::string(out.data()).find("\"path\":\"2000\""), std::string::npos);
  ASSERT_EQ(list(settings, "2000"), 0) << L.last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(std::string(out.data())));
  EXPECT_EQ(d.root().get("items").size(), 1234u);
  expect_no_secret(out.data());
  EXPECT_EQ(count("\"line\": \"POST /Users/AuthenticateByName"), 1);  // validation's sign-in is reused
  // The listing of 1,234 items takes three pages of 500 and the root listing at least one more
  // request, hence four. The log is JSON, so the quotes inside Jellyfin's header value appear
  // escaped; Emby's header is logged as a name and value pair.
  EXPECT_GE(count(L.jelly ? "Token=\\\"standintoken42\\\"" : "[\"X-Emby-Token\", \"standintoken42\"]"), 4);

  ASSERT_EQ(L.stream_url(settings.c_str(), "{\"id\":\"7777\"}", out.data(), (int)out.size()), 0) << L.last_error();
  ASSERT_TRUE(d.parse(std::string(out.data())));
  std::string url(d.root().get("url").get_str());
  tpjson::Value hdrs = d.root().get("headers");
  ASSERT_EQ(hdrs.size(), 1u);
  // The header's name differs by server, so it is taken from the answer rather than written here.
  tpjson::Member h = *hdrs.members().begin();
  std::string hname(h.key), hval(h.value.get_str());
  expect_clean_urls();
  EXPECT_EQ(url.find(kToken), std::string::npos);

  // ffprobe opens the stream with the answer's header; without it the server refuses.
  int rc = -1;
  // Single quotes for the shell, because Jellyfin's header value contains double quotes.
  std::string cmd = "ffprobe -v error -show_entries format=format_name -of csv=p=0 -headers '" + hname + ": " + hval +
                    "\r\n' '" + url + "' 2>&1";
  std::string probe = tp_test::run_command(cmd, &rc);
  EXPECT_EQ(rc, 0) << probe;
  EXPECT_NE(probe.find("wav"), std::string::npos) << probe;
  // The same URL without the header has to fail, which proves that the first probe passed because
  // of the header.
  tp_test::run_command("ffprobe -v error '" + url + "' 2>&1", &rc);
  EXPECT_NE(rc, 0);
}

TEST_P(MediaServerLive, BadInputGivesOneClearMessage) {
  std::string wrong = "{\"FullUrl\":\"" + base + "\",\"UserName\":\"alice\",\"Password\":\"nope-nope\"}";
  // -1 stands for refused credentials; the connection failures further down give -4.
  EXPECT_EQ(list(wrong, ""), -1);
  std::string e = L.last_error();
  EXPECT_EQ(e.rfind("login: ", 0), 0u) << e;
  EXPECT_NE(e.find("401: Invalid user or password"), std::string::npos) << e;
  EXPECT_EQ(e.find("nope-nope"), std::string::npos);
  // A second identical call has to reach the server again, which the count of 2 below confirms.
  EXPECT_EQ(list(wrong, ""), -1);
  EXPECT_EQ(count("\"line\": \"POST /Users/AuthenticateByName"), 2);  // nothing cached

  // A revoked (unknown) API key.
  std::string key = "{\"FullUrl\":\"" + base + "\",\"APIKey\":\"revoked-key-1\"}";
  EXPECT_EQ(L.validate(key.c_str(), out.data(), (int)out.size()), -1);
  EXPECT_EQ(std::string(L.last_error()).find("revoked-key-1"), std::string::npos) << L.last_error();

  // https to an http port; a port nobody listens on; a connection cut short.
  std::string tls = "{\"FullUrl\":\"https://127.0.0.1:" + std::to_string(g_srv->port) + "\",\"APIKey\":\"" + kKey + "\"}";
  EXPECT_EQ(list(tls, ""), -4);
  expect_no_secret(L.last_error());
  EXPECT_EQ(std::string(L.last_error()).rfind("GET https://127.0.0.1:", 0), 0u) << L.last_error();
  tp_test::ClosedPort nobody;
  std::string closed = "{\"FullUrl\":\"http://127.0.0.1:" + std::to_string(nobody.port) +
                       "\",\"UserName\":\"alice\",\"Password\":\"" + kPassword + "\"}";
  EXPECT_EQ(list(closed, ""), -4);
  expect_no_secret(L.last_error());
  std::string ks = "{\"FullUrl\":\"" + base + "\",\"APIKey\":\"" + kKey + "\"}";
  EXPECT_EQ(list(ks, "8888"), -4);
  expect_no_secret(L.last_error());
  expect_no_secret(out.data());
  expect_clean_urls();
}

TEST_P(MediaServerLive, HostileAnswers) {
  std::string ks = "{\"FullUrl\":\"" + base + "\",\"APIKey\":\"" + kKey + "\"}";
  // Trickled bytes and bytes past Content-Length still give the one item.
  for (const char* f : {"5555", "3333"}) {
    ASSERT_EQ(list(ks, f), 0) << f << ": " << L.last_error();
    tpjson::Document d;
    ASSERT_TRUE(d.parse(std::string(out.data())));
    EXPECT_EQ(d.root().get("items").size(), 1u) << f;
  }
  // A redirect elsewhere is not followed and its target is not quoted.
  EXPECT_EQ(list(ks, "4444"), -5);
  EXPECT_NE(std::string(L.last_error()).find("answered HTTP 302"), std::string::npos) << L.last_error();
  EXPECT_EQ(count("elsewhere"), 0);
  expect_no_secret(L.last_error());
}

TEST_P(MediaServerLive, ResponseCapAndPlainIo) {
  std::string ks = "{\"FullUrl\":\"" + base + "\",\"APIKey\":\"" + kKey + "\"}";
  if (L.jelly) {
    EXPECT_EQ(list(ks, "9999"), -4);
    EXPECT_NE(std::string(L.last_error()).find(": response too large"), std::string::npos) << L.last_error();
  }
  // A plain io cannot send headers: Emby falls back to api_key in the URL,
  // Jellyfin goes unauthenticated; host buffers go back through the host.
  clear_log();
  PlainHost host{io};
  // The io is passed straight to the handler record's list, so the one installed by set_io stays
  // in place. host lives on this stack frame and must outlive the calls.
  quorvane_io plain{&host, &host_get, &host_post, &host_free};
  int rc = L.get()->list(&plain, ks.c_str(), "", out.data(), (int)out.size());
  if (L.jelly) {
    // Without a header the server answers as to a stranger, and the log has to show that no
    // Authorization line was sent.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(count("Authorization"), 0);
  } else {
    EXPECT_EQ(rc, 0) << out.data();
    EXPECT_GE(count("api_key=standinkey77"), 1);
  }
  tp_test::ClosedPort nobody;
  rc = L.get()->list(&plain, ("{\"FullUrl\":\"http://127.0.0.1:" + std::to_string(nobody.port) +
                              "\",\"APIKey\":\"" + kKey + "\"}").c_str(),
                     "", out.data(), (int)out.size());
  EXPECT_EQ(rc, -4);
  // The key is part of Emby's URL on this path, so a message that quotes the URL must have it
  // masked.
  expect_no_secret(out.data());
}

}  // namespace
