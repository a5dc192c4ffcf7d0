// Real WebDAV servers on 127.0.0.1: Apache mod_dav_fs, nginx with dav-ext and
// rclone (plain and over HTTPS with a certificate made here), reached through
// the libcurl test table with redirects followed and not followed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tpjson.h"
#include "tprch.h"
#include "tpwd.h"
#include "tpwd_internal.h"

namespace fs = std::filesystem;
using std::string;

namespace {

// The same pair goes into Apache's password file, rclone's command line and the settings built
// below. Several test rows spell the user name, and two the password, as literals, so a change
// here must be made there too.
const char kUser[] = "davuser";
const char kPass[] = "DavPass123";

// The values index port, child and kKindName, so their order must match that array and KINDS, used
// as the array size, must stay last.
enum Kind { APACHE, NGINX, RCLONE, RCLONE_TLS, KINDS };
// Also used for the names of the stderr files, for the parameterized tests' name suffixes and, in
// the write tests, for the subfolder of rw a server writes to. GoogleTest accepts only letters,
// digits and underscores in such suffixes.
const char* kKindName[] = {"apache", "nginx", "rclone", "rclone_tls"};

struct FixtureFile {
  string path;  // below the share root
  string bytes;
};

// The names cover what URL escaping and listing can get wrong: a space, a hash, a percent sign,
// UTF-8 bytes, a leading dot, an empty file and two levels of folders. The listing test sorts
// these into exactly three folders, so a file in a new folder needs a new expectation there.
std::vector<FixtureFile> fixture_files() {
  string big;
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e and so on, repeating after 26.
  // The content is the same on each call, which lets a test compare any slice of it without
  // keeping a copy.
  for (int i = 0; i < 70000; i++) big += char('a' + (i * 7919) % 26);
  return {{"with space.mkv", big},
          {"hash#tag.txt", "hash\n"},
          {"100%.txt", "percent\n"},
          {"\xC3\x9Cmlaut.flac", "fLaC\x01\x02"},
          {".hidden", "h\n"},
          {"empty.bin", ""},
          {"nested/b.txt", "bee\n"},
          {"nested/inner/deep.txt", "deep down\n"}};
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before
// chmod. The explicit mode makes the file readable for the www-data workers whatever the umask is.
void write_file(const string& path, const string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  chmod(path.c_str(), 0644);
}

// The servers of one test process, started on first use.
struct Servers {
  // Declared first and so destroyed last: the child processes go before the folder they serve
  // from.
  tp_test::TempDir dir{"tpwd-live"};
  // cert and key stay empty until configure has run for RCLONE_TLS.
  string media, priv, cert, key, rw;
  // 0 means not running. A port is stored only once its server listens, so a failed start is tried
  // again by the next caller.
  int port[KINDS] = {0, 0, 0, 0};
  std::unique_ptr<tp_test::Child> child[KINDS];
  // Text of the latest failure. start reads an empty one as a server that was configured but did
  // not come up.
  string error;

  // Lays out three separate trees: media is only read, priv sits behind a password on Apache, and
  // rw takes the writes. No server starts here.
  Servers() {
    // Apache and nginx workers run as www-data and need search permission on each folder of the
    // path, beginning with this one.
    chmod(dir.path.c_str(), 0755);
    media = dir / "media";
    priv = dir / "private";
    for (const FixtureFile& f : fixture_files()) write_file(media + "/" + f.path, f.bytes);
    write_file(priv + "/secret.txt", "only with a password\n");
    for (const string& d : {media, media + "/nested", media + "/nested/inner", priv}) chmod(d.c_str(), 0755);
    rw = dir / "rw";
    // One subfolder for each writing server, so that a test can compare a whole tree without
    // seeing another server's files. The tree is handed to www-data because the Apache and nginx
    // workers create files in it.
    for (const char* k : {"apache", "nginx", "rclone"}) fs::create_directories(rw + "/" + k);
    int rc;
    tp_test::run_command("chown -R www-data:www-data " + rw, &rc);
  }

  // Can be called by each test: a server already running is kept and returns at once. On failure
  // the result is false and error holds the reason.
  bool start(Kind k) {
    if (port[k]) return true;
    // These servers must be told their port: each is started again on another when one is
    // taken meanwhile.
    const string err = dir / (string(kKindName[k]) + ".stderr");
    child[k] = std::make_unique<tp_test::Child>();
    // The helper calls this with a candidate port, possibly more than once. The configuration
    // contains the port, so it is written anew for each attempt before the process starts.
    int p = tp_test::start_on_free_port([&](int p) {
      std::vector<string> argv;
      if (!configure(k, p, &argv)) return tp_test::Listen::failed;
      std::vector<string> logs;
      if (k == APACHE || k == NGINX) logs.push_back(dir / (k == APACHE ? "apache/error.log" : "nginx/error.log"));
      return tp_test::start_listening(*child[k], argv, p, err, logs);
    });
    // A message left by configure says more than a missing listener, so it is kept. Otherwise the
    // server's stderr is quoted.
    if (p <= 0) return error.empty() ? fail(string(kKindName[k]) + " is not listening: " + tp_test::read_file(err)) : false;
    port[k] = p;
    return true;
  }

  // Writes server k's configuration for port p; its command line in *out.
  bool configure(Kind k, int p, std::vector<string>* out) {
    // A message from an earlier attempt must not be taken for the result of this one.
    error.clear();
    std::vector<string>& argv = *out;
    if (k == APACHE) {
      string a = dir / "apache";
      fs::create_directories(a + "/run");
      int rc;
      tp_test::run_command("htpasswd -bc " + a + "/htpasswd " + kUser + " " + kPass + " 2>/dev/null", &rc);
      if (rc != 0) return fail("htpasswd failed");
      // The /away redirect must lead to a different server, so nginx is started first. The nginx
      // branch starts nothing itself, so the nesting ends there. If nginx cannot start, port 1
      // stands in and Apache still comes up.
      int away = start(NGINX) ? port[NGINX] : 1;
      std::ofstream conf(a + "/httpd.conf");
      conf << "ServerRoot " << a << "\nDefaultRuntimeDir " << a << "/run\nPidFile " << a << "/run/httpd.pid\n"
           << "Listen 127.0.0.1:" << p << "\nServerName 127.0.0.1\nErrorLog " << a << "/error.log\n";
      // These cover the directives written below: alias supplies both Alias and Redirect, dav_fs
      // supplies DavLockDB, and the auth modules serve the password file.
      for (const char* m : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user", "mime",
                            "alias", "dav", "dav_fs"})
        conf << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
      // /elsewhere leads to another path on this server and /away to another port, which gives the
      // redirect test one case of each. /private and /rw lie outside the document root, and of the
      // three folders only priv asks for a password.
      conf << "TypesConfig /etc/mime.types\nUser www-data\nGroup www-data\nDavLockDB " << a << "/run/davlock\n"
           << "DocumentRoot " << media << "\n"
           << "Redirect 302 /elsewhere /nested\n"
           << "Redirect 302 /away http://127.0.0.1:" << away << "/\n"
           << "Alias /private " << priv << "\n"
           << "Alias /rw " << rw << "\n"
           << "<Directory " << rw << ">\n  Dav On\n  Require all granted\n</Directory>\n"
           << "<Directory " << media << ">\n  Dav On\n  Require all granted\n</Directory>\n"
           << "<Directory " << priv << ">\n  Dav On\n  AuthType Basic\n  AuthName dav\n  AuthUserFile " << a
           << "/htpasswd\n  Require valid-user\n</Directory>\n";
      conf.close();
      // Apache keeps its lock database here and the www-data workers must be able to create files
      // in it.
      fs::permissions(a + "/run", fs::perms::all);
      int crc;
      tp_test::run_command("chown -R www-data:www-data " + a + "/run", &crc);
      // Staying in the foreground keeps the started process the server itself, so the Child holds
      // the right pid.
      argv = {"apache2", "-f", a + "/httpd.conf", "-DFOREGROUND"};
    } else if (k == NGINX) {
      string n = dir / "nginx";
      fs::create_directories(n + "/tmp");
      int crc;
      tp_test::run_command("chown -R www-data:www-data " + n + "/tmp", &crc);
      std::ofstream conf(n + "/nginx.conf");
      // nginx appends the full request path to root, so /rw/nginx/x under the root dir.path
      // becomes rw/nginx/x in the test folder. Only that location accepts writes. The temp paths
      // point into a folder the www-data workers own.
      conf << "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
           << "daemon off; user www-data; worker_processes 1;\npid " << n << "/nginx.pid; error_log " << n
           << "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n  include /etc/nginx/mime.types; "
           << "access_log off;\n  client_body_temp_path " << n << "/tmp/body; proxy_temp_path " << n
           << "/tmp/proxy; fastcgi_temp_path " << n << "/tmp/fcgi;\n  uwsgi_temp_path " << n
           << "/tmp/uwsgi; scgi_temp_path " << n << "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" << p
           << "; root " << media << ";\n    location / { dav_ext_methods PROPFIND OPTIONS; }\n"
           << "    location /rw/ { root " << dir.path << "; dav_methods PUT DELETE MKCOL COPY MOVE; "
           << "dav_ext_methods PROPFIND OPTIONS; client_max_body_size 0; }\n  }\n}\n";
      conf.close();
      argv = {"nginx", "-e", n + "/error.log", "-p", n, "-c", n + "/nginx.conf"};
    } else {
      // The --config path lies in the test folder, which keeps a developer's own rclone
      // configuration out of the run. This instance is read-only; the write tests use
      // rclone_rw_port instead.
      argv = {"rclone", "serve", "webdav", media, "--addr", "127.0.0.1:" + std::to_string(p), "--config",
              dir / "rclone.conf", "--user", kUser, "--pass", kPass, "--read-only", "-q"};
      // The certificate is self-signed, so the same file serves as the server's certificate and as
      // the CA file given to curl. It carries the address as a subjectAltName because clients
      // check an IP address against that entry.
      if (k == RCLONE_TLS) {
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        int rc;
        tp_test::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                                 " -out " + cert + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 " +
                                 "2>/dev/null",
                             &rc);
        if (rc != 0) return fail("openssl could not make a certificate");
        argv.insert(argv.end(), {"--cert", cert, "--key", key});
      }
    }
    return true;
  }

  // Returns false so that a caller can record the reason and leave in one statement.
  bool fail(const string& e) {
    error = e;
    return false;
  }

  // Meaningful only after start(k) has succeeded, since the port is 0 before. There is no trailing
  // slash, so callers append paths that begin with one.
  string base(Kind k) const {
    return string(k == RCLONE_TLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(port[k]);
  }

  // Settings of a source on server k; rclone always wants the password.
  string settings(Kind k, const string& extra = "") const {
    // extra is pasted in before the closing brace, so a non-empty one must begin with a comma.
    // Values are not escaped for JSON, which the fixed user name and password do not need.
    string s = "{\"FullUrl\":\"" + base(k) + "\"";
    if (k == RCLONE || k == RCLONE_TLS) s += string(",\"UserName\":\"") + kUser + "\",\"Password\":\"" + kPass + "\"";
    return s + extra + "}";
  }
};

// Destroyed at exit: the servers stop and the folder goes.
Servers& S() {
  static Servers s;
  return s;
}

// The registry handlers do their HTTP through this same curl table, so the redirect and CA
// settings a test makes beforehand apply to them as well.
const quorvane_io* io() { return quorvane_io_over_http(test_curl_http(), nullptr); }

// text holds the JSON answer when rc is 0 and the error message otherwise; the tests search it in
// both cases.
struct Answer {
  int rc;
  string text;
};

// The buffer starts zeroed, so text is an empty string if the handler writes nothing. Listings get
// 1 MiB, the two other calls 64 KiB.
Answer call_list(const string& settings, const string& path) {
  std::vector<char> buf(1 << 20);
  int rc = tprch_get()->list(io(), settings.c_str(), path.c_str(), buf.data(), int(buf.size()));
  return {rc, buf.data()};
}
// entry is one listing item as JSON, or just an object with a path. The second form makes the
// handler ask the server for the size.
Answer call_stream(const string& settings, const string& entry) {
  std::vector<char> buf(65536);
  int rc = tprch_get()->stream_url(io(), settings.c_str(), entry.c_str(), buf.data(), int(buf.size()));
  return {rc, buf.data()};
}
Answer call_validate(const string& settings) {
  std::vector<char> buf(65536);
  int rc = tprch_get()->validate(io(), settings.c_str(), buf.data(), int(buf.size()));
  return {rc, buf.data()};
}

// GET through the curl table with the stream answer's headers.
string fetch(const string& url, const tpjson::Value& headers, int64_t* status) {
  std::vector<string> lines;
  for (tpjson::Member m : headers.members()) lines.push_back(string(m.key) + ": " + string(m.value.get_str()));
  // Pointers are taken in a second pass, once lines has stopped growing: a reallocation would move
  // the strings and leave earlier pointers dangling. lines must also outlive the request.
  std::vector<const char*> ptrs;
  for (const string& l : lines) ptrs.push_back(l.c_str());
  string body;
  quorvane_http_request req{};
  req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
  req.method = "GET";
  req.url = url.c_str();
  req.headers = ptrs.data();
  req.header_count = ptrs.size();
  req.on_header = [](void*, const char*, const char*) { return 0; };
  // A lambda without captures converts to the plain function pointer the table wants, so the body
  // string travels through ctx.
  req.on_body = [](void* ctx, const void* d, uint64_t n) {
    static_cast<string*>(ctx)->append(static_cast<const char*>(d), size_t(n));
    return 0;
  };
  req.ctx = &body;
  char* err = nullptr;
  const quorvane_http* h = test_curl_http();
  // A transport failure may leave status unset; -1 makes the caller's check for 200 fail.
  if (h->request(h->ctx, &req, status, &err) != 0) *status = -1;
  // The text was allocated by the table, so it goes back through the table's own free function.
  if (err) h->free_buf(h->ctx, err);
  return body;
}

// The parameter is the server and whether curl follows redirects, so the listing test runs eight
// times and must give the same result both ways.
struct WebdavLive : ::testing::TestWithParam<std::tuple<Kind, bool>> {
  void SetUp() override {
    Kind k = std::get<0>(GetParam());
    ASSERT_TRUE(S().start(k)) << S().error;
    test_curl_follow_redirects(std::get<1>(GetParam()));
    // Must come after start, which is what fills in cert for the TLS server.
    test_curl_ca_file(S().cert.c_str());
  }
  // Both settings belong to the process, not to the test, so they are put back for tests that do
  // not set them.
  void TearDown() override {
    test_curl_follow_redirects(false);
    test_curl_ca_file(nullptr);
  }
};

// name -> (folder, size) of a listing answer; fails the test when it is not OK.
std::map<string, std::pair<bool, int64_t>> names(const Answer& a, std::vector<string>* entries = nullptr) {
  // A failed answer is reported without stopping the test. The map returned is then empty or
  // partial, so the comparison in the caller fails too.
  std::map<string, std::pair<bool, int64_t>> out;
  EXPECT_EQ(a.rc, 0) << a.text;
  tpjson::Document d;
  if (!d.parse(a.text)) return out;
  for (tpjson::Value it : d.root().get("items").elements()) {
    // -2 cannot be mistaken for the -1 that folders report, so an item without a size shows up as
    // a difference.
    int64_t size = -2;
    it.get("size").get_int64(&size);
    out[string(it.get("name").get_str())] = {it.get("folder").is_true(), size};
    // Appended and never cleared, so one vector can gather the items of several listings.
    if (entries) entries->push_back(tpjson::to_string(it));
  }
  return out;
}

// Builds the expected listings from the fixtures, compares them with three real ones, then hands
// each listed file item back to stream_url and fetches the URL and headers it returns. The bytes
// must match those written to disk.
TEST_P(WebdavLive, ListingEqualsTheTreeAndStreamsGiveTheBytes) {
  Kind k = std::get<0>(GetParam());
  string settings = S().settings(k);
  std::map<string, std::pair<bool, int64_t>> want_root, want_nested, want_inner;
  std::map<string, string> bytes;  // item path -> bytes
  for (const FixtureFile& f : fixture_files()) {
    if (k == NGINX && f.path[0] == '.') continue;  // dav-ext leaves dot files out of its listings
    bytes["/" + f.path] = f.bytes;
    // For nested/inner/deep.txt the last slash is at 12, giving the name deep.txt and the folder
    // nested/inner. A file at the root has no slash and gets an empty folder.
    size_t sl = f.path.rfind('/');
    string name = sl == string::npos ? f.path : f.path.substr(sl + 1);
    string folder = sl == string::npos ? "" : f.path.substr(0, sl);
    auto& m = folder.empty() ? want_root : folder == "nested" ? want_nested : want_inner;
    m[name] = {false, int64_t(f.bytes.size())};
  }
  // Folders are not in the fixture list, so they are added by hand; a folder is listed with size
  // -1.
  want_root["nested"] = {true, -1};
  want_nested["inner"] = {true, -1};

  // The calls below name one folder without and one with a trailing slash; both forms must work.
  std::vector<string> entries;
  EXPECT_EQ(names(call_list(settings, "/"), &entries), want_root);
  EXPECT_EQ(names(call_list(settings, "/nested"), &entries), want_nested);
  EXPECT_EQ(names(call_list(settings, "/nested/inner/"), &entries), want_inner);

  int files = 0;
  for (const string& e : entries) {
    tpjson::Document d;
    ASSERT_TRUE(d.parse(e));
    if (d.root().get("folder").is_true()) continue;
    // The path is pasted unescaped into a JSON object further down, so fixture names must not
    // contain a quote or a backslash.
    string path(d.root().get("path").get_str());
    Answer s = call_stream(settings, e);
    ASSERT_EQ(s.rc, 0) << s.text;
    tpjson::Document sd;
    ASSERT_TRUE(sd.parse(s.text));
    int64_t status = 0;
    string got = fetch(string(sd.root().get("url").get_str()), sd.root().get("headers"), &status);
    EXPECT_EQ(status, 200) << path;
    EXPECT_EQ(got, bytes[path]) << path;
    // Translate: f asks a WebDAV server for the stored source of a file instead of a processed
    // page.
    EXPECT_EQ(sd.root().get("headers").get("translate").get_str(), "f");
    // Without the listed size the handler asks the server for it.
    Answer again = call_stream(settings, "{\"path\":\"" + path + "\"}");
    ASSERT_EQ(again.rc, 0) << again.text;
    tpjson::Document ad;
    ASSERT_TRUE(ad.parse(again.text));
    int64_t size = -2;
    ad.root().get("size").get_int64(&size);
    EXPECT_EQ(size, int64_t(bytes[path].size())) << path;
    files++;
  }
  // Catches files missing from the listings, which the loop above cannot notice. The count is
  // eight, or seven on nginx without the dot file.
  EXPECT_EQ(files, int(bytes.size()));
  EXPECT_EQ(call_validate(settings).rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, WebdavLive,
                         ::testing::Combine(::testing::Values(APACHE, NGINX, RCLONE, RCLONE_TLS), ::testing::Bool()),
                         [](const auto& info) {
                           // Gives names such as apache_follow and rclone_tls_nofollow, which must
                           // be unique within the suite.
                           return string(kKindName[std::get<0>(info.param)]) +
                                  (std::get<1>(info.param) ? "_follow" : "_nofollow");
                         });

struct WebdavLiveAuth : ::testing::TestWithParam<bool> {
  void TearDown() override {
    test_curl_follow_redirects(false);
    test_curl_ca_file(nullptr);
  }
};

// rclone is asked with a wrong password, with no credentials and with a user name alone; Apache's
// private folder with a wrong password and with none. Neither redirect setting may change the
// outcome.
TEST_P(WebdavLiveAuth, WrongOrMissingPasswordGivesAuthAndNoSecret) {
  ASSERT_TRUE(S().start(APACHE)) << S().error;
  ASSERT_TRUE(S().start(RCLONE)) << S().error;
  test_curl_follow_redirects(GetParam());
  struct Row {
    string settings;
    string path;
  } rows[] = {
      {"{\"FullUrl\":\"" + S().base(RCLONE) + "\",\"UserName\":\"davuser\",\"Password\":\"WrongPass999\"}", "/"},
      {"{\"FullUrl\":\"" + S().base(RCLONE) + "\"}", "/"},
      {"{\"FullUrl\":\"" + S().base(RCLONE) + "\",\"UserName\":\"davuser\"}", "/"},
      {"{\"FullUrl\":\"" + S().base(APACHE) + "/private\",\"UserName\":\"davuser\",\"Password\":\"WrongPass999\"}", "/"},
      {"{\"FullUrl\":\"" + S().base(APACHE) + "/private\"}", "/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.settings);
    // stream_url gets a path without a size, so it has to contact the server and meets the 401 as
    // well. rclone has no secret.txt, but it refuses the sign-in before looking for the file.
    for (const Answer& a : {call_list(r.settings, r.path), call_validate(r.settings),
                            call_stream(r.settings, "{\"path\":\"/secret.txt\"}")}) {
      EXPECT_EQ(a.rc, -1) << a.text;
      // Neither the password that was sent nor the real one may appear in a message shown to the
      // user.
      EXPECT_EQ(a.text.find("WrongPass999"), string::npos);
      EXPECT_EQ(a.text.find(kPass), string::npos);
      EXPECT_NE(a.text.find("HTTP 401"), string::npos) << a.text;
    }
  }
  // The right password opens the private folder.
  string ok = "{\"FullUrl\":\"" + S().base(APACHE) + "/private\",\"UserName\":\"davuser\",\"Password\":\"" + kPass + "\"}";
  auto got = names(call_list(ok, "/"));
  // Exactly one item: the folder itself must not be listed among its contents.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.count("secret.txt"));
}

INSTANTIATE_TEST_SUITE_P(Redirects, WebdavLiveAuth, ::testing::Bool(),
                         [](const auto& info) { return string(info.param ? "follow" : "nofollow"); });

// Apache answers the base path with a redirect: not followed, the text names
// it; followed, the answer's hrefs lie outside the base path and are dropped.
TEST(WebdavLiveRedirect, ApacheRedirectFollowedAndNot) {
  // Each target is tried twice. Unfollowed, the list handler reports -5 and the address it was
  // sent to. Followed, the call succeeds but yields nothing.
  ASSERT_TRUE(S().start(APACHE)) << S().error;
  for (const char* where : {"/elsewhere", "/away"}) {
    SCOPED_TRACE(where);
    string settings = "{\"FullUrl\":\"" + S().base(APACHE) + where + "\"}";
    test_curl_follow_redirects(false);
    Answer a = call_list(settings, "/");
    EXPECT_EQ(a.rc, -5);
    EXPECT_NE(a.text.find("HTTP 302 (redirect to http://127.0.0.1:"), string::npos) << a.text;
    EXPECT_NE(a.text.find(", not followed)"), string::npos) << a.text;

    test_curl_follow_redirects(true);
    // A client of its own is used here because its result exposes the item count and the warnings,
    // which the handler's text answer does not show in this form.
    tpwd_client c;
    tpwd_result r;
    tpwd_client_init(&c);
    tpwd_result_init(&r);
    c.http = test_curl_http();
    ASSERT_EQ(tpwd_c_set_server(&c, (S().base(APACHE) + where).c_str(), &r), 0);
    ASSERT_EQ(tpwd_c_list(&c, &r, "/", 1), 0) << r.error;
    // With the base /elsewhere, the answer lists hrefs below /nested. Taking those as items would
    // give paths that the base cannot reach, so zero items with return code 0 is the expected
    // outcome.
    EXPECT_EQ(r.items.count, 0u);
    bool dropped = false;
    // Only the first kept entries of the warning array hold text.
    for (uint32_t i = 0; i < r.warnings.kept; i++)
      dropped |= string(r.warnings.text[i]).find("dropped: outside the base path") != string::npos;
    EXPECT_TRUE(dropped);
    tpwd_client_free(&c);
    tpwd_result_free(&r);
    test_curl_follow_redirects(false);
  }
}

// What a new user may type wrong: each gives one clear message.
TEST(WebdavLiveBadInput, EachGivesOneClearMessage) {
  ASSERT_TRUE(S().start(APACHE)) << S().error;
  ASSERT_TRUE(S().start(RCLONE_TLS)) << S().error;
  tp_test::ClosedPort closed_port;
  const int closed = closed_port.port;
  string tls = "127.0.0.1:" + std::to_string(S().port[RCLONE_TLS]);
  // trust says whether curl is given the test certificate. The http row aimed at the TLS port has
  // it, so its failure comes from the scheme; the https row on that port lacks it and fails on the
  // certificate. -8 marks settings rejected as malformed, such as port 80800 above the limit of
  // 65535. A base URL that names a file gives the same 404 as a missing folder.
  struct Row {
    string settings;
    bool trust;
    int rc;
    string text;
  } rows[] = {
      {"{\"ServerUrl\":\"127.0.0.1\",\"ServerPort\":\"" + std::to_string(closed) + "\"}", false, -4, "transport failure: "},
      {"{\"ServerUrl\":\"ht tp://127.0.0.1\"}", false, -8, "ServerUrl is not a host or an http(s) URL"},
      {"{\"ServerUrl\":\"127.0.0.1\",\"ServerPort\":\"80800\"}", false, -8, "ServerPort is not a port number"},
      {"{\"ServerUrl\":\"http://" + tls + "\",\"UserName\":\"davuser\",\"Password\":\"DavPass123\"}", true, -4,
       "transport failure: "},
      {"{\"ServerUrl\":\"https://" + tls + "\",\"UserName\":\"davuser\",\"Password\":\"DavPass123\"}", false, -4,
       "transport failure: "},
      {"{\"ServerUrl\":\"https://127.0.0.1:" + std::to_string(S().port[APACHE]) + "\"}", false, -4, "transport failure: "},
      {"{\"FullUrl\":\"" + S().base(APACHE) + "/with space.mkv\"}", false, -2, "PROPFIND /with space.mkv: HTTP 404"},
      {"{\"FullUrl\":\"" + S().base(APACHE) + "/no-such-folder\"}", false, -2, "PROPFIND /no-such-folder: HTTP 404"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.settings);
    // Set for each row, since the value stays in the process from one row to the next.
    test_curl_ca_file(r.trust ? S().cert.c_str() : nullptr);
    Answer a = call_validate(r.settings);
    EXPECT_EQ(a.rc, r.rc) << a.text;
    EXPECT_NE(a.text.find(r.text), string::npos) << a.text;
    // Some rows carry the real password, and it must not reach the message.
    EXPECT_EQ(a.text.find(kPass), string::npos) << a.text;
  }
  test_curl_ca_file(nullptr);
}

// A server written to misbehave: it answers every connection with the bytes of
// its script, optionally one byte at a time, then closes.
struct Hostile {
  // The constructor leaves port at 0 when the socket cannot be set up, so tests check port before
  // they use the server.
  int fd = -1;
  int port = 0;
  string reply;
  bool trickle = false;
  std::thread th;
  std::atomic<bool> stop{false};
  // Binds to port 0 on loopback, so the kernel picks a free port and getsockname reads it back. On
  // failure it returns before the thread exists.
  explicit Hostile(string r, bool t = false) : reply(std::move(r)), trickle(t) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      while (!stop) {
        // Connections are served one after another, each with the full script, so a test can make
        // several calls to one instance. accept blocks until a client comes or the destructor
        // shuts the socket down.
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        recv(c, buf, sizeof buf, 0);  // the request; its body fits one read here
        if (trickle) {
          // One byte per send with a pause of at least 200 microseconds, so a reply of 324 bytes
          // takes 65 ms or more and the client has to assemble it from many small reads.
          for (char ch : reply) {
            send(c, &ch, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        } else {
          // A client may hang up before the reply is out. MSG_NOSIGNAL turns that into an error
          // return instead of a SIGPIPE that would end the test process.
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        shutdown(c, SHUT_RDWR);
        close(c);
      }
    });
  }
  // stop is set before the shutdown wakes accept, so the loop ends whichever of the two it notices
  // first. The join comes last because the thread still uses this object's members. The thread is
  // not joinable if the constructor gave up early.
  ~Hostile() {
    stop = true;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    if (th.joinable()) th.join();
  }
};

TEST(WebdavLiveHostile, WrongLengthsTrickleAndExtraBytes) {
  string doc =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x.mkv</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>1</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response></D:multistatus>";
  // len is only what the header announces; the rows add the body separately, so the two can
  // disagree.
  auto head = [&](size_t len) {
    return "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(len) + "\r\n\r\n";
  };
  // Announcing 100 bytes too many, or a tebibyte, ends as a transport failure when the connection
  // closes early. Half the length is 115 of 231 bytes, which cuts the XML after <D:getcontent,
  // inside a start tag. Bytes beyond the announced length are ignored. A status line with nothing
  // after it counts as an empty body, while no reply or a non-HTTP one is a transport failure.
  struct Row {
    string reply;
    bool trickle;
    int rc;
    string text;
  } rows[] = {
      {head(doc.size()) + doc, true, 0, "x.mkv"},
      {head(doc.size()) + doc + "<junk after the announced length>", false, 0, "x.mkv"},
      {head(doc.size() + 100) + doc, false, -4, "transport failure: "},
      {head(size_t(1) << 40) + doc, false, -4, "transport failure: "},
      {head(doc.size() / 2) + doc, false, -5, "XML: unterminated start tag"},
      {"HTTP/1.1 207 Multi-Status\r\n", false, -5, "XML: no root element at byte 0"},
      {"", false, -4, "transport failure: "},
      {"SSH-2.0-not-http\r\n", false, -4, "transport failure: "},
      {"HTTP/1.1 301 Moved\r\nLocation: http://10.255.255.1/steal\r\nContent-Length: 0\r\n\r\n", false, -5,
       "(redirect to http://10.255.255.1/steal, not followed)"},
  };
  // The last row redirects to an address that must not be contacted, and its expected text says it
  // was not followed.
  test_curl_follow_redirects(false);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply.substr(0, 60));
    Hostile h(r.reply, r.trickle);
    ASSERT_GT(h.port, 0);
    Answer a = call_list("{\"ServerUrl\":\"127.0.0.1\",\"ServerPort\":\"" + std::to_string(h.port) + "\"}", "/");
    EXPECT_EQ(a.rc, r.rc) << a.text;
    EXPECT_NE(a.text.find(r.text), string::npos) << a.text;
  }
}

// Over the real transport: a folder refused inside a 207 (as a server answers for a
// symlinked folder it will not follow) fails validation and listing with its status and
// name, and a server that signs in by Digest only says that kind of sign-in is unsupported.
TEST(WebdavLiveHostile, RefusedFolderAndDigestOnlySignIn) {
  // Unlike the replies of the test before, the length here is always the true one; only status,
  // headers and content vary.
  auto reply = [](const string& status, const string& headers, const string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The response as a whole is a 207, and the 403 stands only in the propstat. A client that looks
  // at the outer status alone would show an empty folder.
  const string refused =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/shelf/"
      "</D:href><D:propstat><D:prop><D:resourcetype/><D:getlastmodified/></D:prop><D:status>HTTP/1.1 403 "
      "Forbidden</D:status></D:propstat></D:response></D:multistatus>";
  // The first text contains backslashes before the quotes because the message is searched inside a
  // JSON answer, where quotes are escaped. All three rows return -1, so the text alone tells a
  // refused folder, an unsupported sign-in and a wrong password apart.
  struct Row {
    string reply;
    int rc;
    string text;
  } rows[] = {
      {reply("207 Multi-Status", "", refused), -1, "the server refused access to the folder \\\"/shelf\\\" (PROPFIND /shelf: HTTP 403)"},
      {reply("401 Unauthorized", "WWW-Authenticate: Digest realm=\"dav\", nonce=\"n0\", qop=\"auth\"\r\n", "no"), -1,
       "PROPFIND /shelf: HTTP 401: the server asks for Digest sign-in, which is not supported (Basic only)"},
      {reply("401 Unauthorized", "WWW-Authenticate: Basic realm=\"dav\"\r\n", "no"), -1, "the server refused the user name or password (PROPFIND /shelf: HTTP 401)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply.substr(0, 60));
    Hostile h(r.reply);
    ASSERT_GT(h.port, 0);
    const string settings = "{\"ServerUrl\":\"127.0.0.1\",\"ServerPort\":\"" + std::to_string(h.port) +
                            "\",\"Path\":\"/shelf\",\"UserName\":\"u\",\"Password\":\"" + kPass + "\"}";
    // /shelf comes from the Path setting, so listing the empty path and validating both send
    // PROPFIND to /shelf.
    for (const Answer& a : {call_validate(settings), call_list(settings, "")}) {
      EXPECT_EQ(a.rc, r.rc) << a.text;
      EXPECT_NE(a.text.find(r.text), string::npos) << a.text;
      EXPECT_EQ(a.text.find(kPass), string::npos) << a.text;
    }
  }
}

TEST(WebdavLiveConformance, RegistryToolPassesAgainstApache) {
  ASSERT_TRUE(S().start(APACHE)) << S().error;
  string settings = S().settings(APACHE);
  // The entry holds only a path, and that path contains a hash, so the tool's stream step covers
  // both the size lookup and the escaping.
  int f = tprch_conformance(tprch_get(), io(), settings.c_str(), R"({"path":"/hash#tag.txt"})", nullptr);
  string rep = tprch_result();
  EXPECT_EQ(f, 0) << rep;
  // The report is matched to the exact wording and spacing, so renaming or realigning a step in
  // the tool means changing these lines.
  EXPECT_NE(rep.find("PASS C5   list(\"\") OK"), string::npos) << rep;
  EXPECT_NE(rep.find("PASS C10  stream_url OK"), string::npos) << rep;
}

// ---- the process-wide client: transfers and writes ----------------------------------

void use_server(const string& url, bool creds) {
  // The tpwd_* functions share one client per process, so each test sets transport, base path,
  // server and credentials again. Writes end up disarmed; a test that writes must arm them after
  // this call. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(tpwd_set_http(test_curl_http()), 0);
  ASSERT_EQ(tpwd_set_base_path("/"), 0);  // a URL without a path keeps the old base
  ASSERT_EQ(tpwd_set_server(url.c_str()), 0) << tpwd_last_error();
  ASSERT_EQ(creds ? tpwd_set_credentials(kUser, kPass) : tpwd_set_credentials(nullptr, nullptr), 0);
  tpwd_arm_writes(0);
}

// A writable rclone (no --read-only) over rw/rclone, one per process.
int rclone_rw_port() {
  // Kept for the whole process. A failed start leaves port at 0, so the next call tries again and
  // callers must check for a value above 0.
  static int port = 0;
  static tp_test::Child child;
  if (port) return port;
  int p = tp_test::start_on_free_port([&](int p) {
    return tp_test::start_listening(child,
                                    {"rclone", "serve", "webdav", S().rw + "/rclone", "--addr",
                                     "127.0.0.1:" + std::to_string(p), "--config", S().dir / "rclone-rw.conf",
                                     "--user", kUser, "--pass", kPass, "-q"},
                                    p, S().dir / "rclone-rw.stderr");
  });
  return port = p > 0 ? p : 0;
}

struct WebdavLiveTransfer : ::testing::TestWithParam<Kind> {};

// Paths go in unescaped, so the client has to encode the hash, percent sign, space and UTF-8 bytes
// itself. Each file is fetched whole and then in pieces.
TEST_P(WebdavLiveTransfer, DownloadsAndRangesEqualTheFiles) {
  Kind k = GetParam();
  ASSERT_TRUE(S().start(k)) << S().error;
  use_server(S().base(k), k == RCLONE);
  tp_test::TempDir out{"tpwd-dl"};
  for (const FixtureFile& f : fixture_files()) {
    SCOPED_TRACE(f.path);
    string local = out / "file";
    ASSERT_EQ(tpwd_download_to_file(("/" + f.path).c_str(), local.c_str()), 0) << tpwd_last_error();
    EXPECT_EQ(tp_test::read_file(local), f.bytes);
    // The download is written under this name first, and a finished one must not leave it behind.
    EXPECT_FALSE(fs::exists(local + ".part"));
    // An empty file has no byte that a range could name.
    if (f.bytes.empty()) continue;
    int64_t n = int64_t(f.bytes.size());
    // Both ends are inclusive. For the 70000-byte file the spans are 0-0, 23333-58333, 69999-70100
    // and 0-69999: the first byte, a middle part, an end beyond the file, and everything.
    struct Span {
      int64_t start, end;
    } spans[] = {{0, 0}, {n / 3, n / 3 + n / 2}, {n - 1, n + 100}, {0, n - 1}};
    for (const Span& sp : spans) {
      ASSERT_EQ(tpwd_download_range(("/" + f.path).c_str(), sp.start, sp.end), 0) << tpwd_last_error();
      int64_t got = 0;
      const char* d = static_cast<const char*>(tpwd_data(&got));
      // The server cuts a range at the end of the file: for 69999-70100 this gives 69999 - 69999 +
      // 1, so one byte.
      int64_t want = std::min(sp.end, n - 1) - sp.start + 1;
      EXPECT_EQ(string(d, size_t(got)), f.bytes.substr(size_t(sp.start), size_t(want))) << sp.start;
      EXPECT_EQ(tpwd_range_total(), n);
    }
  }
  // The start lies beyond the 70000 bytes, so nothing can be returned. An end beyond the file is
  // cut short instead, as the third span above shows.
  EXPECT_EQ(tpwd_download_range("/with space.mkv", 80000, 80010), -2);
  // Apache sends no Content-Range with its 416, so the size may be unknown.
  EXPECT_EQ(string(tpwd_last_error()).rfind("GET /with space.mkv: HTTP 416 range not satisfiable (file size ", 0), 0u)
      << tpwd_last_error();
}

INSTANTIATE_TEST_SUITE_P(Servers, WebdavLiveTransfer, ::testing::Values(APACHE, NGINX, RCLONE),
                         [](const auto& info) { return string(kKindName[info.param]); });

// Folders become entries like /d/sub/ and files entries like /d/x=content, relative to root. One
// set comparison then checks names, kinds and contents together.
std::set<string> tree(const string& root) {
  std::set<string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    string rel = e.path().string().substr(root.size());
    out.insert(e.is_directory() ? rel + "/" : rel + "=" + tp_test::read_file(e.path().string()));
  }
  return out;
}

struct WebdavLiveWrites : ::testing::TestWithParam<Kind> {};

TEST_P(WebdavLiveWrites, WriteCycleLeavesTheExpectedTree) {
  Kind k = GetParam();
  ASSERT_TRUE(S().start(k)) << S().error;
  string name = kKindName[k];
  string root = S().rw + "/" + name;
  // The base path includes the server's own subfolder, so /d in the calls below is rw/<name>/d on
  // disk, where tree looks.
  use_server(S().base(k) + "/rw/" + name, false);
  // Disarmed: nothing reaches the server.
  EXPECT_EQ(tpwd_mkcol("/d"), -7);
  EXPECT_EQ(tpwd_upload("/x.txt", "x", 1), -7);
  // The folder must be empty when this test begins. The ranged upload test works in the same
  // folders and deletes its file at the end.
  EXPECT_TRUE(tree(root).empty());

  tpwd_arm_writes(1);
  // Gives the client's error text in place of the return code, so a failing step prints its
  // reason.
  auto ok = [](int rc) { return rc == 0 ? string() : string(tpwd_last_error()); };
  EXPECT_EQ(ok(tpwd_mkcol("/d")), "");
  EXPECT_EQ(ok(tpwd_mkcol("/d/sub")), "");
  EXPECT_EQ(ok(tpwd_upload("/d/a b#1.txt", "hello", 5)), "");
  EXPECT_EQ(ok(tpwd_upload("/d/sub/x.bin", "1", 1)), "");
  EXPECT_EQ(ok(tpwd_copy("/d/a b#1.txt", "/c.txt")), "");
  // /c.txt exists from the line above. Without permission to overwrite, the server answers 412,
  // and the client reports that as -6.
  EXPECT_EQ(tpwd_copy("/d/a b#1.txt", "/c.txt"), -6);  // "Overwrite: F"
  EXPECT_EQ(tpwd_last_http_code(), 412);
  // The trailing slashes mark folders. The copy takes sub and x.bin along, the move renames the
  // copy to /f, and deleting /d/sub/ afterwards must leave /f/sub/ untouched.
  EXPECT_EQ(ok(tpwd_copy("/d/", "/e/")), "");
  EXPECT_EQ(ok(tpwd_move("/e/", "/f/")), "");
  EXPECT_EQ(ok(tpwd_move("/c.txt", "/f/c2.txt")), "");
  EXPECT_EQ(ok(tpwd_delete("/d/sub/")), "");
  EXPECT_EQ(tpwd_delete("/nothing-here"), -5);
  // The base folder itself is rejected as a bad argument, before the question of whether it
  // exists.
  EXPECT_EQ(tpwd_mkcol("/"), -8);
  std::set<string> want = {"/d/", "/d/a b#1.txt=hello", "/f/", "/f/a b#1.txt=hello", "/f/sub/", "/f/sub/x.bin=1",
                           "/f/c2.txt=hello"};
  EXPECT_EQ(tree(root), want);
  // And the listing of the client agrees.
  ASSERT_EQ(tpwd_list("/f", 1), 0) << tpwd_last_error();
  // a b#1.txt, c2.txt and sub. The depth of 1 leaves out x.bin, which lies a level deeper.
  EXPECT_EQ(tpwd_item_count(), 3);
  tpwd_arm_writes(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, WebdavLiveWrites, ::testing::Values(APACHE, NGINX),
                         [](const auto& info) { return string(kKindName[info.param]); });

// A server that ignores Content-Range on PUT would replace the whole file with the fragment. The
// client must notice this before it touches the target, so on nginx and rclone the upload fails
// and the file keeps its content.
TEST(WebdavLiveRangedPut, WorksOnApacheAndIsRefusedBeforeTheTargetElsewhere) {
  ASSERT_TRUE(S().start(APACHE)) << S().error;
  ASSERT_TRUE(S().start(NGINX)) << S().error;
  int rport = rclone_rw_port();
  ASSERT_GT(rport, 0) << tp_test::read_file(S().dir / "rclone-rw.stderr");
  // error is searched for as a part of the message, so the empty one in the Apache row matches
  // whatever is there.
  struct Row {
    string name, url, root;
    bool creds;
    int code;
    const char* error;
  } rows[] = {
      {"apache", S().base(APACHE) + "/rw/apache", S().rw + "/apache", false, 0, ""},
      {"nginx", S().base(NGINX) + "/rw/nginx", S().rw + "/nginx", false, -2, "ranged upload refused"},
      {"rclone", "http://127.0.0.1:" + std::to_string(rport), S().rw + "/rclone", true, -2,
       "server ignores Content-Range on PUT: ranged upload refused"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    use_server(r.url, r.creds);
    tpwd_arm_writes(1);
    ASSERT_EQ(tpwd_upload("/ranged.bin", "0123456789", 10), 0) << tpwd_last_error();
    // Two bytes for the inclusive positions 3 to 4: 0123456789 becomes 012AB56789.
    EXPECT_EQ(tpwd_upload_range("/ranged.bin", "AB", 2, 3, 4), r.code) << tpwd_last_error();
    EXPECT_NE(string(tpwd_last_error()).find(r.error), string::npos) << tpwd_last_error();
    EXPECT_EQ(tp_test::read_file(r.root + "/ranged.bin"), r.code == 0 ? "012AB56789" : "0123456789");
    // Growing the file past its end works too where ranges are honoured.
    if (r.code == 0) {
      // The file has 10 bytes, so position 10 is the first one after its end and XY is appended.
      EXPECT_EQ(tpwd_upload_range("/ranged.bin", "XY", 2, 10, 11), 0) << tpwd_last_error();
      EXPECT_EQ(tp_test::read_file(r.root + "/ranged.bin"), "012AB56789XY");
    }
    std::set<string> left = tree(r.root);
    EXPECT_EQ(left.size(), 1u) << *left.begin();  // no probe file stays behind
    // Leaves the folder empty for the write cycle test, which requires that.
    EXPECT_EQ(tpwd_delete("/ranged.bin"), 0) << tpwd_last_error();
    tpwd_arm_writes(0);
  }
}

TEST(WebdavLiveDownload, ServerGoneMidwayLeavesNoFile) {
  // 300000 of the announced 1000000 bytes arrive before the connection closes, so the download has
  // started writing when it fails.
  string body(300000, 'q');
  Hostile h("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + body);
  ASSERT_GT(h.port, 0);
  use_server("http://127.0.0.1:" + std::to_string(h.port), false);
  tp_test::TempDir out{"tpwd-gone"};
  string local = out / "f.bin";
  EXPECT_EQ(tpwd_download_to_file("/f.bin", local.c_str()), -1);
  EXPECT_NE(string(tpwd_last_error()).find("GET "), string::npos) << tpwd_last_error();
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(fs::exists(local + ".part"));
}

// Runs an nginx of its own, since stopping the shared one would break the tests that reuse it. The
// download blocks this thread while a second one stops the server.
TEST(WebdavLiveDownload, NginxStoppedMidwayLeavesNoFile) {
  string root = S().dir / "slow", n = S().dir / "nginx-slow";
  // At the configured 2 MiB per second these 8 MiB take about four seconds, which leaves ample
  // time to stop the server in the middle.
  write_file(root + "/big.bin", string(8 << 20, 'b'));
  chmod(root.c_str(), 0755);
  fs::create_directories(n + "/tmp");
  tp_test::Child nginx;
  int port = tp_test::start_on_free_port([&](int port) {
    std::ofstream conf(n + "/nginx.conf");
    conf << "daemon off; user www-data; worker_processes 1;\npid " << n << "/nginx.pid; error_log " << n
         << "/error.log warn;\nevents { worker_connections 16; }\nhttp { access_log off;\n  client_body_temp_path "
         << n << "/tmp/body; proxy_temp_path " << n << "/tmp/proxy; fastcgi_temp_path " << n
         << "/tmp/fcgi;\n  uwsgi_temp_path " << n << "/tmp/uwsgi; scgi_temp_path " << n << "/tmp/scgi;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << root << "; limit_rate 2m; }\n}\n";
    conf.close();
    return tp_test::start_listening(nginx, {"nginx", "-e", n + "/error.log", "-p", n, "-c", n + "/nginx.conf"}, port,
                                    n + "/stderr", {n + "/error.log"});
  });
  ASSERT_GT(port, 0) << tp_test::read_file(n + "/stderr") << tp_test::read_file(n + "/error.log");
  use_server("http://127.0.0.1:" + std::to_string(port), false);
  tp_test::TempDir out{"tpwd-stop"};
  string local = out / "big.bin";
  // Waits up to about 1.5 seconds for the partial file, then 300 ms more so that some data has
  // arrived. SIGTERM makes nginx drop open connections, whereas SIGQUIT would let the transfer
  // finish.
  std::thread stopper([&] {
    // Stop the server once the download is under way.
    for (int i = 0; i < 300 && !fs::exists(local + ".part"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(nginx.pid, SIGTERM);
  });
  int rc = tpwd_download_to_file("/big.bin", local.c_str());
  // Joined before the checks, because the thread uses this function's local variables.
  stopper.join();
  waitpid(nginx.pid, nullptr, 0);
  // The process has been reaped, so its number may be given to another one and the Child must not
  // keep it.
  nginx.pid = -1;
  EXPECT_EQ(rc, -1) << tpwd_last_error();
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(fs::exists(local + ".part"));
}

TEST(WebdavLiveHostile, TransfersAgainstWrongLengthsTrickleExtraBytesAndRedirects) {
  auto ok200 = [](size_t len) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
  };
  // The first three rows answer a range request with a 200, so the client has to cut bytes 2 to 5,
  // 2345, out of the full body. In the third that works although the whole download fails for
  // missing bytes. The 206 row is no valid answer to a request for the whole file, and for the
  // range only the four requested bytes count.
  struct Row {
    string reply;
    bool trickle;
    int rc;
    string file;   // the local file afterwards ("" when none may exist)
    string range;  // bytes 2..5 of a range read, or the error text's start
  } rows[] = {
      {ok200(10) + "0123456789", true, 0, "0123456789", "2345"},
      {ok200(10) + "0123456789 and bytes beyond the announced length", false, 0, "0123456789", "2345"},
      // The range has its bytes before the body falls short.
      {ok200(100) + "0123456789", false, -1, "", "2345"},
      {"HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes 2-5/10\r\nContent-Length: 8\r\n\r\n"
       "2345EXTRA",
       false, -2, "", "2345"},
      {"HTTP/1.1 301 Moved\r\nLocation: http://10.255.255.1/steal\r\nContent-Length: 0\r\n\r\n", false, -2, "",
       "GET /f: HTTP 301 (redirect to http://10.255.255.1/steal, not followed)"},
  };
  test_curl_follow_redirects(false);
  tp_test::TempDir out{"tpwd-hostile"};
  string local = out / "f";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply.substr(0, 60));
    Hostile h(r.reply, r.trickle);
    ASSERT_GT(h.port, 0);
    use_server("http://127.0.0.1:" + std::to_string(h.port), false);
    // Removes the previous row's result, so that the existence check speaks for this row.
    fs::remove(local);
    EXPECT_EQ(tpwd_download_to_file("/f", local.c_str()), r.rc) << tpwd_last_error();
    EXPECT_EQ(fs::exists(local), !r.file.empty());
    if (!r.file.empty()) EXPECT_EQ(tp_test::read_file(local), r.file);
    EXPECT_FALSE(fs::exists(local + ".part"));
    // A second connection to the same server, which gets the same scripted reply as the download
    // did.
    int rc = tpwd_download_range("/f", 2, 5);
    int64_t n = 0;
    const char* d = static_cast<const char*>(tpwd_data(&n));
    // On success the column holds the expected bytes, otherwise the beginning of the error text.
    if (rc == 0) EXPECT_EQ(string(d, size_t(n)), r.range);
    else EXPECT_EQ(string(tpwd_last_error()).rfind(r.range, 0), 0u) << tpwd_last_error();
  }
}

}  // namespace
