// Real index pages: nginx, apache2 in its three layouts and python3's
// http.server, each started here on 127.0.0.1 over a generated tree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"
#include "tpfsc.h"
#include "tpjson.h"

namespace fs = std::filesystem;
using std::string;

namespace {

// The whole minute matters: index pages print dates without seconds, so a stamp with seconds could
// not be compared for equality after parsing.
const int64_t kMtime = 1797474060;  // 2026-12-17 02:21:00 UTC

// apache's workers read the tree as another user.
struct TempDir : tp_test::TempDir {
  // A reader needs search permission on each directory down to a file, so opening up only the tree
  // below this root would not be enough.
  TempDir() : tp_test::TempDir("tpfsc") { chmod(path.c_str(), 0755); }
};

using tp_test::can_connect;
using tp_test::Child;
using tp_test::free_port;

// Servers render their listing dates in UTC.
std::vector<string> in_utc(std::vector<string> argv) {
  // The command becomes env TZ=UTC apache2 ..., and env replaces itself with the server, so the
  // child's pid is still the server's pid.
  argv.insert(argv.begin(), {"env", "TZ=UTC"});
  return argv;
}

// Body of one GET through the test's curl table.
string fetch(const string& url) {
  string body;
  // The request is passed as quorvane_http_request through a cast below, so struct_size has to
  // state that only the short form is present.
  quorvane_http_request_short req{};
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE_SHORT;
  req.method = "GET";
  req.url = url.c_str();
  req.on_header = [](void*, const char*, const char*) { return 0; };
  // A body may arrive in several pieces, so each one is appended to the string that ctx points to;
  // returning 0 lets the transfer go on.
  req.on_body = [](void* ctx, const void* d, uint64_t n) {
    static_cast<string*>(ctx)->append(static_cast<const char*>(d), size_t(n));
    return 0;
  };
  req.ctx = &body;
  // Neither the status nor the return code is passed on. Callers judge by the text: start_server
  // compares it with the marker, and a failed request simply does not match.
  int64_t status = 0;
  char* err = nullptr;
  const quorvane_http* h = test_curl_http();
  h->request(h->ctx, reinterpret_cast<const quorvane_http_request*>(&req), &status, &err);
  if (err) h->free_buf(h->ctx, err);
  return body;
}

// The unnamed stream closes at the end of its statement, so the data is on file before utimes
// runs. With a stream still open, a later flush would overwrite the stamp.
void write_file(const string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << string(size, 'x');
  chmod(path.c_str(), 0644);
  timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
  utimes(path.c_str(), tv);
}

// The served tree: one folder with a subfolder and three files.
void make_tree(const string& dir) {
  fs::create_directories(dir + "/sub");
  chmod(dir.c_str(), 0755);
  chmod((dir + "/sub").c_str(), 0755);
  write_file(dir + "/a.txt", 120);
  // 5000 / 1024 is about 4.88, which apache rounds to 4.9K, while 120 and 10 are small enough to
  // be printed as plain byte counts. The space in the name makes the links need percent-encoding.
  write_file(dir + "/b b.txt", 5000);
  write_file(dir + "/\xC3\xBC.txt", 10);
  timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
  utimes((dir + "/sub").c_str(), tv);
}

// Starts a server whose config write_conf(port) produces; retried on a port clash.
std::unique_ptr<Child> start_server(const string& d, const std::function<std::vector<string>(int)>& conf_for,
                                    int* port_out) {
  // The marker holds the path of this run's own directory, so a matching reply shows that the
  // right server answers on the port. It lies beside the listed folders, not in them, and d/www
  // must already exist.
  std::ofstream(d + "/www/marker") << d;
  chmod((d + "/www/marker").c_str(), 0644);
  // Another process can take the port between free_port and the server's bind, so each attempt
  // picks a new port and has conf_for build the configuration again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = free_port();
    if (port <= 0) continue;
    auto child = std::make_unique<Child>();
    if (!child->start(in_utc(conf_for(port)), d + "/server.log")) return nullptr;
    // 3000 rounds of 10 ms make about 30 seconds for one attempt.
    for (int spins = 0; spins < 3000; ++spins) {  // ends by readiness or exit, the count is a backstop
      if (can_connect(port)) {
        if (fetch("http://127.0.0.1:" + std::to_string(port) + "/marker") == d) {
          *port_out = port;
          return child;
        }
        // The port accepts connections but does not serve our marker, so this attempt is given up
        // and the next one takes another port.
        break;
      }
      int st;
      // With WNOHANG the call returns 0 while the server still runs and its pid once it has
      // exited, for instance because it could not bind.
      if (waitpid(child->pid, &st, WNOHANG) == child->pid) {
        // The process has been reaped and the kernel may reuse its pid, so the number must not be
        // waited for or signalled again.
        child->pid = -1;
        break;
      }
      usleep(10000);
    }
  }
  return nullptr;
}

// Fails each call, so a listing that succeeds cannot have come through the plain table. The
// message is from strdup, which free_c matches.
int plain_unused(void*, const char*, char** body, int64_t*, char** err) {
  *body = nullptr;
  *err = strdup("plain transport unused");
  return 1;
}
void free_c(void*, void* p) { free(p); }
const quorvane_io kIo = {nullptr, plain_unused, nullptr, free_c};

// A size or mtime of -1 means that the page gave none; mtime is in Unix seconds.
struct Item {
  bool folder;
  int64_t size;
  int64_t mtime;
};

// Keyed by name, so a duplicate entry would show up as a map smaller than expected.
std::map<string, Item> list_items(const string& base, const char* folder, string* dialect) {
  std::map<string, Item> out;
  // The library's state is process-wide, so each listing installs its transports again and clears
  // a key that an earlier test may have left.
  tpfsc_set_io(&kIo);
  tpfsc_bind_http(&kIo, test_curl_http());
  tpfsc_set_key(nullptr);
  int n = tpfsc_list(base.c_str(), folder, nullptr);
  // ASSERT cannot be used in a function that returns a value. On a negative code the loop below
  // does not run, and the callers fail on the empty map.
  EXPECT_GE(n, 0) << tpfsc_last_error();
  tpjson::Document doc;
  doc.parse(tpfsc_result_json(), tpjson::MODE_STRICT);
  *dialect = string(doc.root().get("dialect").get_str());
  for (int i = 0; i < n; ++i) {
    tpjson::Document d;
    d.parse(tpfsc_item_json(i), tpjson::MODE_STRICT);
    // The item text is valid only until the next tpfsc_item_json call, so the name is copied into
    // a string within the same round.
    out[string(d.root().get("name").get_str())] = {d.root().get("folder").is_true(), d.root().get("size").get_sint(),
                                                   d.root().get("mtime_unix").get_sint()};
  }
  return out;
}

// Four entries means that a parent link taken for an item would fail too. Each name is asserted
// before at(), so a missing one gives a test failure and not an exception.
void expect_tree(const std::map<string, Item>& items, bool exact_sizes) {
  ASSERT_EQ(items.size(), 4u);
  ASSERT_TRUE(items.count("sub"));
  EXPECT_TRUE(items.at("sub").folder);
  EXPECT_EQ(items.at("sub").size, -1);
  ASSERT_TRUE(items.count("a.txt"));
  EXPECT_EQ(items.at("a.txt").size, 120);
  EXPECT_EQ(items.at("a.txt").mtime, kMtime);
  ASSERT_TRUE(items.count("\xC3\xBC.txt"));
  EXPECT_EQ(items.at("\xC3\xBC.txt").size, 10);
  ASSERT_TRUE(items.count("b b.txt"));
  // apache shows 4.9K, which is no byte count.
  EXPECT_EQ(items.at("b b.txt").size, exact_sizes ? 5000 : -1);
  EXPECT_EQ(items.at("b b.txt").mtime, kMtime);
}

TEST(TpfscServers, Nginx) {
  TempDir dir;
  const string d = dir.path;
  make_tree(d + "/www/x");
  tp_test::Nginx nginx;
  // nginx prints exact byte counts by default, hence the exact sizes expected below.
  ASSERT_TRUE(nginx.start(d, tp_test::Nginx::site(d + "/www", "    autoindex on;\n"))) << nginx.error;
  const int port = nginx.port();
  string dialect;
  auto items = list_items("http://127.0.0.1:" + std::to_string(port), "x", &dialect);
  EXPECT_EQ(dialect, "nginx");
  expect_tree(items, true);
}

TEST(TpfscServers, ApacheThreeLayouts) {
  TempDir dir;
  const string d = dir.path;
  for (const char* layout : {"plain", "fancy", "table"}) make_tree(d + "/www/" + layout);
  int port = -1;
  auto apache = start_server(
      d,
      [&](int p) {
        const string m = "/usr/lib/apache2/modules/";
        // Opening truncates the file left by an earlier attempt, and conf is closed when the
        // lambda returns, before apache2 is started.
        std::ofstream conf(d + "/httpd.conf");
        // Runtime files, pid file and log all stay in the temp directory. The plain folder gets no
        // IndexOptions, which leaves apache at its simple bulleted list.
        conf << "ServerRoot " << d << "\nDefaultRuntimeDir " << d << "\nPidFile " << d << "/httpd.pid\n"
             << "ErrorLog " << d << "/error.log\nListen 127.0.0.1:" << p << "\nServerName 127.0.0.1\n"
             << "LoadModule mpm_event_module " << m << "mod_mpm_event.so\n"
             << "LoadModule authz_core_module " << m << "mod_authz_core.so\n"
             << "LoadModule autoindex_module " << m << "mod_autoindex.so\n"
             << "User nobody\nGroup nogroup\nStartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\nMinSpareThreads 1\nMaxSpareThreads 8\n"
             << "DocumentRoot " << d << "/www\n"
             << "<Directory " << d << "/www>\n  Options +Indexes\n  Require all granted\n</Directory>\n"
             << "<Directory " << d << "/www/fancy>\n  IndexOptions FancyIndexing\n</Directory>\n"
             << "<Directory " << d << "/www/table>\n  IndexOptions FancyIndexing HTMLTable\n</Directory>\n";
        // FOREGROUND keeps apache2 from detaching, so start_server's waitpid sees the server
        // itself exit.
        return std::vector<string>{"apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"};
      },
      &port);
  ASSERT_TRUE(apache) << "apache2 did not start";
  const string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* layout : {"plain", "fancy", "table"}) {
    SCOPED_TRACE(layout);
    string dialect;
    auto items = list_items(base, layout, &dialect);
    EXPECT_EQ(dialect, "apache");
    if (string(layout) == "plain") {
      // The plain list carries names only.
      ASSERT_EQ(items.size(), 4u);
      // For a missing name, operator[] would make a zeroed Item, which fails here as well: folder
      // false, and size 0 instead of -1.
      EXPECT_TRUE(items["sub"].folder);
      EXPECT_EQ(items["a.txt"].size, -1);
      EXPECT_EQ(items["a.txt"].mtime, -1);
      EXPECT_TRUE(items.count("\xC3\xBC.txt"));
    } else {
      expect_tree(items, false);
    }
  }
}

// A listing whose first page is sent to another origin: no page reaches that origin
// with the key, and the result says so; a redirect that stays home keeps the key on
// every page.
TEST(TpfscServers, KeyNeverFollowsPagesToAnotherOrigin) {
  TempDir dir;
  Child py;
  ASSERT_TRUE(py.start({"python3", "-u", TPFSC_TEST_DIR "/redirect_stand_in.py"}, dir.path + "/server.log"));
  char line[128];
  ASSERT_NE(fgets(line, sizeof line, py.out), nullptr) << "python3 stand-in did not start";
  int home_port = 0, other_port = 0;
  ASSERT_EQ(sscanf(line, "%d %d", &home_port, &other_port), 2) << line;
  const string home = "http://127.0.0.1:" + std::to_string(home_port);
  const string other = "http://127.0.0.1:" + std::to_string(other_port);
  tpfsc_set_io(&kIo);
  tpfsc_bind_http(&kIo, test_curl_http());
  ASSERT_EQ(tpfsc_set_key("the-key-123"), 0);
  // Folder M is redirected to the other origin and S to its own; both end in three pages with
  // three items in all.
  struct C {
    const char* folder;
    bool key_sent;
  } cases[] = {{"M", false}, {"S", true}};
  for (const C& c : cases) {
    ASSERT_EQ(tpfsc_list(home.c_str(), c.folder, nullptr), 3) << c.folder << ": " << tpfsc_last_error();
    tpjson::Document doc;
    doc.parse(tpfsc_result_json(), tpjson::MODE_STRICT);
    EXPECT_EQ(doc.root().get("key_sent").get_bool(), c.key_sent) << c.folder;
    EXPECT_EQ(doc.root().get("pages").get_uint(), 3u) << c.folder;
  }
  tpfsc_set_key(nullptr);
  tpjson::Document log;
  ASSERT_TRUE(log.parse(fetch(other + "/log"), tpjson::MODE_STRICT));
  int home_hits = 0, other_hits = 0;
  for (tpjson::Value e : log.root().elements()) {
    // The port alone tells the origins apart, as both run on 127.0.0.1.
    const bool at_home = e.get("port").get_sint() == home_port;
    (at_home ? home_hits : other_hits)++;
    if (at_home)
      EXPECT_EQ(e.get("auth").get_str(), "Bearer the-key-123") << e.get("path").get_str();
    else
      EXPECT_TRUE(e.get("auth").is_null()) << "the key reached the other origin: " << e.get("path").get_str();
  }
  EXPECT_EQ(other_hits, 3);
  // One redirected request for M, one for S, then the three pages of S; the three pages of M are
  // the other origin's hits.
  EXPECT_EQ(home_hits, 1 + 1 + 3);
}

TEST(TpfscServers, PythonHttpServerPageIsNotAnIndex) {
  TempDir dir;
  make_tree(dir.path + "/www/x");
  Child py;
  // Port 0 lets the system choose a free port, which is then read from the server's start line.
  ASSERT_TRUE(py.start(in_utc({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                               dir.path + "/www"}),
                       dir.path + "/server.log"));
  char line[512];
  ASSERT_NE(fgets(line, sizeof line, py.out), nullptr) << "python3 http.server did not start";
  const char* p = strstr(line, " port ");
  ASSERT_NE(p, nullptr) << line;
  // " port " is six characters long, so p + 6 is the first digit, and atoi stops after the last
  // one.
  const string base = "http://127.0.0.1:" + std::to_string(std::atoi(p + 6));
  // Its page names no known index kind: refused as a whole, never a partial listing.
  const string page = fetch(base + "/x/");
  // Shows that the page does list the files, so the refusal below is about its format and not
  // about an empty reply.
  ASSERT_NE(page.find("a.txt"), string::npos);
  tpdlp_result r;
  EXPECT_EQ(tpdlp_parse(page.data(), page.size(), (base + "/x/").c_str(), nullptr, &r), -1);
  EXPECT_EQ(r.count, 0);
  tpdlp_free(&r);
  tpfsc_set_io(&kIo);
  tpfsc_bind_http(&kIo, test_curl_http());
  EXPECT_EQ(tpfsc_list(base.c_str(), "x", nullptr), -5);
  EXPECT_NE(string(tpfsc_last_error()).find("is neither a JSON listing nor a DirectoryBrowser index"), string::npos)
      << tpfsc_last_error();
}

}  // namespace
