// The handler record over the fake server: settings loading and precedence,
// validate, list (also through the registry), stream_url, download, the output
// buffer rules, the code mapping and the bind table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane_http_helpers.h"
#include "tpjson.h"
#include "tprch.h"
#include "tpwd.h"
#include "tpwd_internal.h"

using std::string;

namespace {

// A multistatus without any response. The handler takes it as a folder with nothing in it, so it
// serves wherever a test needs just a successful answer.
const char kEmpty[] = "<D:multistatus xmlns:D=\"DAV:\"/>";

// Holds a return code with a copy of the output text, so a test can compare both after the buffer
// is gone.
struct Out {
  int rc;
  string text;
};

const tprch_handler* H() { return tprch_get(); }

// The buffer starts out empty, so a call that writes nothing gives an empty text and not stray
// bytes. The default io is the fake; tests of a missing transport pass their own.
Out validate(const char* settings, const quorvane_io* io = tpwd_io_fake()) {
  char buf[65536] = "";
  int rc = H()->validate(io, settings, buf, sizeof buf);
  return {rc, buf};
}
// Both settings and path go through unchanged, including a null path. The buffer is 64 KiB, too
// small for the 3000-entry listing, whose test brings its own.
Out list(const char* settings, const char* path, const quorvane_io* io = tpwd_io_fake()) {
  char buf[65536] = "";
  int rc = H()->list(io, settings, path, buf, sizeof buf);
  return {rc, buf};
}
Out stream(const char* settings, const char* entry, const quorvane_io* io = tpwd_io_fake()) {
  char buf[65536] = "";
  int rc = H()->stream_url(io, settings, entry, buf, sizeof buf);
  return {rc, buf};
}

// Gives a string member decoded and any other value as JSON text. The two bracketed markers keep
// "no such key" and "not an object" apart from an empty value. The result is a copy, since the
// parsed document ends with this function.
string member(const string& json, const char* key) {
  tpjson::Document d;
  if (!d.parse(json) || !d.root().is_obj()) return "<not an object>";
  tpjson::Value v = d.root().get(key);
  if (!v) return "<absent>";
  if (v.is_str()) return string(v.get_str());
  return tpjson::to_string(v);
}

// The fake is shared by the whole process, so it is cleared on both sides: a test neither finds
// old answers nor leaves its own behind.
struct WebdavHandler : ::testing::Test {
  void SetUp() override { tpwd_fake_reset(); }
  void TearDown() override { tpwd_fake_reset(); }
};

// The capability bits are compared as one exact number, so adding or removing a capability must
// change this test too. The download entry is set although it refuses, which lets a caller invoke
// it without a null check.
TEST_F(WebdavHandler, Record) {
  EXPECT_STREQ(H()->runtime_type, "WebDAV");
  EXPECT_EQ(H()->caps, 0x2bu);
  EXPECT_NE(H()->download, nullptr);
}

// The table fixes which setting wins. A nonempty FullUrl overrides ServerUrl, Path and ServerPort.
// UseHttps overrides the scheme in ServerUrl but keeps an explicit port, so https on 8443 becomes
// http on 8443. Path replaces the path in ServerUrl, and an empty Path falls back to BasePath. Of
// a repeated key the first one counts. "  TRUE please" is true and "truex" is not, so the first
// word decides, whatever its case.
TEST_F(WebdavHandler, SettingsTable) {
  struct Row {
    const char* settings;
    int rc;
    // The FullUrl expected in the answer when rc is 0, otherwise the error text.
    const char* full_or_error;
    const char* request_url;  // the PROPFIND of validate
  } rows[] = {
      {R"({"ServerUrl":"host","ServerPort":"8080","Path":"/media"})", 0, "http://host:8080/media/", "http://host:8080/media/"},
      {R"({"ServerUrl":"host","ServerPort":8080,"Path":"/media"})", 0, "http://host:8080/media/", "http://host:8080/media/"},
      {R"({"ServerUrl":"https://host/dav"})", 0, "https://host:443/dav/", "https://host/dav/"},
      {R"({"ServerUrl":"https://host/dav","UseHttps":"false"})", 0, "http://host:80/dav/", "http://host/dav/"},
      {R"({"ServerUrl":"host","UseHttps":"True"})", 0, "https://host:443/", "https://host/"},
      {R"({"ServerUrl":"host","UseHttps":true})", 0, "https://host:443/", "https://host/"},
      {R"({"ServerUrl":"host","UseHttps":"  TRUE please"})", 0, "https://host:443/", "https://host/"},
      {R"({"ServerUrl":"host","UseHttps":"truex"})", 0, "http://host:80/", "http://host/"},
      {R"({"ServerUrl":"https://host:8443","UseHttps":"false"})", 0, "http://host:8443/", "http://host:8443/"},
      {R"({"FullUrl":"https://host/dav","Path":"/other","ServerPort":"1"})", 0, "https://host:443/dav/", "https://host/dav/"},
      {R"({"FullUrl":"","ServerUrl":"http://host/a%20b%C3%9C"})", 0, "http://host:80/a%20b%C3%9C/", "http://host/a%20b%C3%9C/"},
      {R"({"ServerUrl":"host","Path":"","BasePath":"/bp"})", 0, "http://host:80/bp/", "http://host/bp/"},
      {R"({"ServerUrl":"host/x","Path":"/p"})", 0, "http://host:80/p/", "http://host/p/"},
      {R"({"ServerUrl":"[::1]:8443"})", 0, "http://[::1]:8443/", "http://[::1]:8443/"},
      {R"({"ServerUrl":"host","ServerUrl":"other"})", 0, "http://host:80/", "http://host/"},
      {R"({"ServerUrl":"host","ServerPort":"0"})", -8, "ServerPort is not a port number"},
      {R"({"ServerUrl":"host","ServerPort":"65536"})", -8, "ServerPort is not a port number"},
      {R"({"ServerUrl":"host","ServerPort":"80x"})", -8, "ServerPort is not a port number"},
      {R"({})", -8, "settings need FullUrl or ServerUrl"},
      {R"({"ServerUrl":null,"ServerPort":1.5})", -8, "settings need FullUrl or ServerUrl"},
      {R"([1])", -8, "settings_json is not a JSON object"},
      {R"({"ServerUrl":"host",})", -8, "settings_json is not a JSON object"},
      {R"({"ServerUrl":"ftp://x"})", -8, "ServerUrl is not a host or an http(s) URL"},
      {R"({"ServerUrl":"ho st"})", -8, "ServerUrl is not a host or an http(s) URL"},
      {R"({"FullUrl":"https://u:p@host/"})", -8,
       "server must be http(s)://host[:port][/path] without userinfo, query or fragment"},
      {R"({"ServerUrl":"host","Path":"/a/../b"})", -8, "base path rejected"},
      {R"({"FullUrl":"http://host/%2e%2e/"})", -8, "base path rejected"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.settings);
    // Without this the call counts of the earlier rows would be added to this one's.
    tpwd_fake_reset();
    if (r.request_url) tpwd_fake_set("PROPFIND", r.request_url, 207, "", kEmpty);
    Out o = validate(r.settings);
    ASSERT_EQ(o.rc, r.rc) << o.text;
    if (r.rc == 0) {
      EXPECT_EQ(member(o.text, "FullUrl"), r.full_or_error);
      // Validation proves the settings with a single request to the normalised address.
      EXPECT_EQ(tpwd_fake_calls("PROPFIND", r.request_url), 1);
    } else {
      EXPECT_EQ(o.text, string("{\"error\":\"") + r.full_or_error + "\"}");
      // Bad settings must be refused before anything is sent.
      EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 0);
    }
  }
  Out o;
  char buf[256];
  EXPECT_EQ(H()->validate(tpwd_io_fake(), nullptr, buf, sizeof buf), -8);
  EXPECT_STREQ(buf, "{\"error\":\"settings_json is NULL\"}");
}

TEST_F(WebdavHandler, ValidateAddsAnIdOnlyWhenNoneIsGiven) {
  tpwd_fake_set("PROPFIND", "http://host/", 207, "", kEmpty);
  Out fresh = validate(R"({"ServerUrl":"host","ID":""})");
  ASSERT_EQ(fresh.rc, 0);
  string id = member(fresh.text, "ID");
  ASSERT_EQ(id.size(), 36u) << fresh.text;
  for (size_t i = 0; i < id.size(); i++) {
    // The generated ID has the layout of a random UUID: dashes at 8, 13, 18 and 23, lower-case hex
    // digits elsewhere.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : strchr("0123456789abcdef", id[i]) != nullptr) << id;
  }
  // Position 14 holds the version digit, 4 for random UUIDs; position 19 holds the variant, which
  // limits that digit to 8, 9, a or b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(strchr("89ab", id[19]), nullptr) << id;
  EXPECT_EQ(fresh.text.rfind("{\"FullUrl\":\"http://host:80/\",\"RuntimeType\":\"WebDAV\",\"ID\":", 0), 0u);
  // The same server gets another ID on a second validation, so an ID is not derived from the
  // settings.
  EXPECT_NE(member(validate(R"({"ServerUrl":"host"})").text, "ID"), member(fresh.text, "ID"));
  EXPECT_EQ(member(validate(R"({"ServerUrl":"host","ID":7})").text, "ID").size(), 36u);  // only a string counts
  // When the settings bring an ID, the answer leaves the member out, and the caller has to keep
  // the one it had.
  Out kept = validate(R"({"ServerUrl":"host","ID":"abc"})");
  EXPECT_EQ(kept.text, R"({"FullUrl":"http://host:80/","RuntimeType":"WebDAV"})");
}

// Six responses of which three are listed. The first is the folder itself, "caf%E9" does not
// decode to valid UTF-8, and the last is on another host. The size given for Albums and the empty
// display name are there to be ignored.
const char kFolder[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">"
    "<D:response><D:href>/dav/music/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>/dav/music/Albums/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
    "<D:getcontentlength>4096</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>/dav/music/acdc.flac</D:href><D:propstat><D:prop><D:resourcetype/>"
    "<D:displayname>AC/DC</D:displayname><D:getcontentlength>1234</D:getcontentlength>"
    "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified><D:getcontenttype>audio/flac</D:getcontenttype>"
    "<D:getetag>\"e1\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>/dav/music/no%20size.mp3</D:href><D:propstat><D:prop><D:resourcetype/>"
    "<D:displayname></D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>/dav/music/caf%E9.mp3</D:href><D:propstat><D:prop><D:resourcetype/>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>http://elsewhere/dav/music/x.mp3</D:href></D:response>"
    "</D:multistatus>";

// The base is /dav, so item paths in the tests that use these settings are relative to it.
const char kMusic[] = R"({"FullUrl":"http://host/dav","UserName":"u","Password":"pw"})";

TEST_F(WebdavHandler, ListAnswersItemsTheRegistryAccepts) {
  tpwd_fake_set("PROPFIND", "http://host/dav/music/", 207, "", kFolder);
  Out o = list(kMusic, "/music");
  ASSERT_EQ(o.rc, 0) << o.text;
  // The slash in "AC/DC" becomes U+2215, so a name cannot look like a path, while path still comes
  // from the href. Folders and unknown sizes give -1, and a missing date gives -1 as well. The
  // date in the fixture is 784111777 seconds after 1970, given here in milliseconds. The literal
  // is split after \x95 because the D and C that follow would be read as more hex digits.
  EXPECT_EQ(o.text,
            "{\"items\":["
            "{\"name\":\"Albums\",\"path\":\"/music/Albums\",\"folder\":true,\"size\":-1,\"mtime_ms\":-1},"
            "{\"name\":\"AC\xE2\x88\x95" "DC\",\"path\":\"/music/acdc.flac\",\"folder\":false,\"size\":1234,"
            "\"mtime_ms\":784111777000,\"content_type\":\"audio/flac\",\"etag\":\"\\\"e1\\\"\"},"
            "{\"name\":\"no size.mp3\",\"path\":\"/music/no size.mp3\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1}"
            "]}");
  EXPECT_NE(tpwd_fake_last_request(), string("{}"));
  // The fake's record shows that credentials were sent by a flag.
  EXPECT_NE(string(tpwd_fake_last_request()).find("\"credentials\":true"), string::npos);

  // Through the registry, as the application lists.
  tprch_reset();
  // The registry is global too, so it is emptied first and then holds this handler alone.
  ASSERT_EQ(tprch_register(H()), 0);
  tprch_set_io(tpwd_io_fake());
  // These settings also need RuntimeType, by which the registry finds the handler.
  ASSERT_EQ(tprch_list(R"({"RuntimeType":"WebDAV","FullUrl":"http://host/dav","UserName":"u","Password":"pw"})",
                       "/music"),
            0)
      << tprch_last_error();
  EXPECT_NE(string(tprch_result()).find("AC\xE2\x88\x95" "DC"), string::npos);
  // Takes the fake io out again, so that later tests do not reach it through the registry.
  tprch_set_io(nullptr);
  tprch_reset();
}

// A folder whose own response in the multistatus is refused (a server that will not show a
// symlinked folder answers 207 with 403 inside) is no empty folder: validation and listing
// fail with that status, naming the folder. A refused child is only left out.
TEST_F(WebdavHandler, FolderRefusedInsideTheMultistatusFails) {
  // Builds an answer whose first response is the folder itself, with own as its content and the
  // children after it.
  auto ms = [](const string& own, const string& children = "") {
    return "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/music/</D:href>" + own + "</D:response>" +
           children + "</D:multistatus>";
  };
  // The normal state of the folder, used where a problem elsewhere must not fail the listing.
  const string folder_ok =
      "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  // The expected error is written as it stands inside JSON, with escaped quotes, because it is
  // compared with the raw output. A refusal may be a status on the response itself or on its only
  // propstat, and both give the same result. A 404 propstat beside one with 200 just means that a
  // property is unknown.
  struct Row {
    string body;
    int rc;
    string error;
  } rows[] = {
      {ms("<D:status>HTTP/1.1 403 Forbidden</D:status>"), TPRCH_E_AUTH, R"(the server refused access to the folder \"/dav/music\" (PROPFIND /dav/music: HTTP 403))"},
      {ms("<D:propstat><D:prop><D:resourcetype/><D:getlastmodified/></D:prop>"
          "<D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>"),
       TPRCH_E_AUTH, R"(the server refused access to the folder \"/dav/music\" (PROPFIND /dav/music: HTTP 403))"},
      {ms("<D:status>HTTP/1.1 404 Not Found</D:status>"), TPRCH_E_NOTFOUND, "PROPFIND /dav/music: HTTP 404"},
      {ms("<D:propstat><D:prop><D:displayname/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"),
       TPRCH_E_NOTFOUND, "PROPFIND /dav/music: HTTP 404"},
      // Only some properties missing: the folder is there.
      {ms(folder_ok + "<D:propstat><D:prop><D:quota/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>",
          "<D:response><D:href>/dav/music/a.mkv</D:href><D:propstat><D:prop><D:getcontentlength>4"
          "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"),
       0, ""},
      // A child refused: left out, the listing stands.
      {ms(folder_ok, "<D:response><D:href>/dav/music/link/</D:href><D:status>HTTP/1.1 403 Forbidden</D:status>"
                     "</D:response><D:response><D:href>/dav/music/a.mkv</D:href></D:response>"),
       0, ""},
  };
  // The base is the folder under test, so validation and a listing of "" ask for the same URL and
  // must come to the same verdict.
  const char* settings = R"({"FullUrl":"http://host/dav/music","UserName":"u","Password":"pw"})";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    tpwd_fake_set("PROPFIND", "http://host/dav/music/", 207, "", r.body.c_str());
    Out v = validate(settings);
    EXPECT_EQ(v.rc, r.rc) << v.text;
    Out l = list(settings, "");
    EXPECT_EQ(l.rc, r.rc) << l.text;
    if (r.rc) {
      EXPECT_EQ(v.text, "{\"error\":\"" + r.error + "\"}");
      EXPECT_EQ(l.text, "{\"error\":\"" + r.error + "\"}");
    } else {
      EXPECT_NE(l.text.find("\"a.mkv\""), string::npos) << l.text;
      // The refused child must not show up in any form, while a.mkv beside it proves that the
      // listing went on.
      EXPECT_EQ(l.text.find("link"), string::npos) << l.text;
    }
  }
  // A subfolder refused the same way names itself.
  tpwd_fake_set("PROPFIND", "http://host/dav/music/sub/", 207, "",
                "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/music/sub/</D:href>"
                "<D:status>HTTP/1.1 403 Forbidden</D:status></D:response></D:multistatus>");
  // The folder is named by its full server path, base included, so the user sees "/dav/music/sub"
  // and not "/sub".
  Out sub = list(settings, "/sub");
  EXPECT_EQ(sub.rc, TPRCH_E_AUTH);
  // The delimiter x is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(sub.text,
            R"x({"error":"the server refused access to the folder \"/dav/music/sub\" (PROPFIND /dav/music/sub: HTTP 403)"})x");
}

// A 401 whose challenges offer no Basic says that sign-in is not supported; with Basic among
// them (or no challenge at all) it stays the plain refusal.
TEST_F(WebdavHandler, SignInOnlyByAnotherSchemeIsNamed) {
  // The comma inside the quoted nonce must not be taken for the start of another challenge.
  // Schemes may share one header line or come in several, and their names ignore case, so "basic"
  // counts. If none is Basic, the first scheme offered is named: Negotiate in the second row.
  struct Row {
    const char* headers;
    string error;
  } rows[] = {
      {"WWW-Authenticate: Digest realm=\"dav\", nonce=\"abc, def\", qop=\"auth\"\n",
       "PROPFIND /dav: HTTP 401: the server asks for Digest sign-in, which is not supported (Basic only)"},
      {"WWW-Authenticate: Negotiate\nWWW-Authenticate: Digest realm=\"x\"\n",
       "PROPFIND /dav: HTTP 401: the server asks for Negotiate sign-in, which is not supported (Basic only)"},
      {"WWW-Authenticate: Digest realm=\"x\", Basic realm=\"x\"\n", "the server refused the user name or password (PROPFIND /dav: HTTP 401)"},
      {"WWW-Authenticate: Digest realm=\"x\"\nWWW-Authenticate: basic realm=\"x\"\n", "the server refused the user name or password (PROPFIND /dav: HTTP 401)"},
      {"", "the server refused the user name or password (PROPFIND /dav: HTTP 401)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.headers);
    // The settings do carry a user and password, so the message depends on the challenge and not
    // on missing credentials.
    tpwd_fake_set("PROPFIND", "http://host/dav/", 401, r.headers, "");
    Out o = validate(kMusic);
    EXPECT_EQ(o.rc, TPRCH_E_AUTH);
    EXPECT_EQ(o.text, "{\"error\":\"" + r.error + "\"}");
  }
}

// A busy server (429) and a failing one (503) have codes of their own, and other refusals such as
// 400 and 423 share -5. For 401 and 403 plain words come first and the request follows in
// parentheses.
TEST_F(WebdavHandler, ListFailuresAndMissingTransport) {
  struct Row {
    int status;
    int rc;
    const char* words;  // what a refusal says before the request
  } rows[] = {{401, -1, "the server refused the user name or password ("},
              {403, -1, "the server refused access to the folder \\\"/dav\\\" ("},
              {404, -2, ""}, {429, -3, ""}, {503, -4, ""}, {400, -5, ""}, {423, -5, ""}};
  for (const Row& r : rows) {
    tpwd_fake_set("PROPFIND", "http://host/dav/", r.status, "", "");
    Out o = list(kMusic, "");
    EXPECT_EQ(o.rc, r.rc) << r.status;
    const std::string request = "PROPFIND /dav: HTTP " + std::to_string(r.status);
    // With words the request is put in parentheses; without them it is the whole message.
    EXPECT_EQ(o.text, "{\"error\":\"" + (*r.words ? r.words + request + ")" : request) + "\"}");
  }
  // The two-letter password must come out as two asterisks, and the text must end before
  // "Authorization".
  tpwd_fake_fail("PROPFIND", "http://host/dav/", "pw leaked in Authorization: Basic dTpwdw==");
  // A null path lists the base folder, just as "" does above.
  Out o = list(kMusic, nullptr);
  EXPECT_EQ(o.rc, -4);
  EXPECT_EQ(o.text, "{\"error\":\"PROPFIND http://host/dav/: transport failure: ** leaked in \"}");

  // An io without the request table: -6, whether NULL or the registry's stand-by one.
  static const quorvane_io plain = {nullptr, nullptr, nullptr, nullptr};
  const char* d1 = "{\"error\":\"the quorvane_io has no quorvane_http extension bound (SPEC D1)\"}";
  Out none = list(kMusic, "/", nullptr);
  EXPECT_EQ(none.rc, -6);
  EXPECT_EQ(none.text, d1);
  EXPECT_EQ(list(kMusic, "/", &plain).text, d1);
  // Bound through the table it works.
  tpwd_fake_set("PROPFIND", "http://host/dav/", 207, "", kEmpty);
  // The same io that was refused a moment ago now works, so the handler looks the transport up on
  // each call.
  ASSERT_EQ(tpwd_bind_http(&plain, quorvane_http_fake()), 0);
  EXPECT_EQ(list(kMusic, "/", &plain).text, "{\"items\":[]}");
  // Gives the slot back. The bind test fills the whole table and would fail with one entry left
  // over.
  ASSERT_EQ(tpwd_bind_http(&plain, nullptr), 0);
  char err[128];
  int64_t http = 0;
  // Reports on the handler's latest call, the successful listing: no error text and its status
  // 207. Unbinding does not change it.
  tpwd_h_last(err, sizeof err, &http);
  EXPECT_STREQ(err, "");
  EXPECT_EQ(http, 207);
}

// A size of 0 or more in the entry is trusted and costs no request; -1 or a missing size leads to
// one stat, which supplies the size or finds a collection. Settings without a user give no
// Authorization header. The path "//x #1.mkv/" is cleaned to "/x #1.mkv" and then encoded to
// "x%20%231.mkv".
TEST_F(WebdavHandler, StreamUrlTable) {
  string folder_stat =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/dir/</D:href><D:propstat><D:prop><D:resourcetype>"
      "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "</D:multistatus>";
  string file_stat =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/b%20c.mkv</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>77</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response></D:multistatus>";
  // A stat asks for the path without a trailing slash. The answer spells the folder "/dav/dir/"
  // and is still matched to it.
  tpwd_fake_set("PROPFIND", "http://host/dav/dir", 207, "", folder_stat.c_str());
  tpwd_fake_set("PROPFIND", "http://host/dav/b%20c.mkv", 207, "", file_stat.c_str());
  // The credentials are handed to the player as a header and do not appear in the URL.
  const char* auth = R"("Authorization":"Basic dTpwdw==")";
  struct Row {
    const char* settings;
    const char* entry;
    int rc;
    string want;
    int requests;
  } rows[] = {
      {kMusic, R"({"path":"/a.mkv","size":1234})", 0,
       string(R"({"url":"http://host/dav/a.mkv","headers":{"translate":"f",)") + auth + R"(},"size":1234})", 0},
      {R"({"ServerUrl":"https://host:8443","Path":"/d"})", R"({"path":"//x #1.mkv/","size":0})", 0,
       R"({"url":"https://host:8443/d/x%20%231.mkv","headers":{"translate":"f"},"size":0})", 0},
      {kMusic, R"({"path":"/b c.mkv","size":-1})", 0,
       string(R"({"url":"http://host/dav/b%20c.mkv","headers":{"translate":"f",)") + auth + R"(},"size":77})", 1},
      {kMusic, R"({"path":"/b c.mkv"})", 0,
       string(R"({"url":"http://host/dav/b%20c.mkv","headers":{"translate":"f",)") + auth + R"(},"size":77})", 1},
      {kMusic, R"({"path":"/dir"})", -2, R"({"error":"entry is a collection, not a stream"})", 1},
      {kMusic, R"({"path":"/x","folder":true})", -2, R"({"error":"entry is a folder, not a stream"})", 0},
      {kMusic, R"({"path":"/../etc/passwd","size":1})", -2, R"({"error":"entry path rejected"})", 0},
      {kMusic, R"({"path":"/missing.mkv"})", -2, R"({"error":"PROPFIND /missing.mkv: HTTP 404"})", 1},
      {kMusic, R"({"path":""})", -2, R"({"error":"entry_json needs a \"path\" from list"})", 0},
      {kMusic, R"({"path":3})", -2, R"({"error":"entry_json needs a \"path\" from list"})", 0},
      {kMusic, R"({})", -2, R"({"error":"entry_json needs a \"path\" from list"})", 0},
      {kMusic, R"([1])", -2, R"({"error":"entry_json needs a \"path\" from list"})", 0},
      {kMusic, "not json", -2, R"({"error":"entry_json needs a \"path\" from list"})", 0},
      {kMusic, nullptr, -2, R"({"error":"entry_json needs a \"path\" from list"})", 0},
  };
  for (const Row& r : rows) {
    // A null entry is a case of its own here, and a null C string must not reach the trace.
    SCOPED_TRACE(r.entry ? r.entry : "NULL");
    // The rows share the answers set above, so the fake is not reset and the requests are counted
    // as a difference.
    int64_t before = tpwd_fake_calls(nullptr, nullptr);
    Out o = stream(r.settings, r.entry);
    EXPECT_EQ(o.rc, r.rc);
    EXPECT_EQ(o.text, r.want);
    EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr) - before, r.requests);
  }
  // Depth 0 for the stat.
  stream(kMusic, R"({"path":"/b c.mkv"})");
  EXPECT_NE(string(tpwd_fake_last_request()).find("\"Depth: 0\""), string::npos);
}

TEST_F(WebdavHandler, OutputBufferRules) {
  const char* entry = R"({"path":"/a.mkv","size":1})";
  Out whole = stream(kMusic, entry);
  ASSERT_EQ(whole.rc, 0);
  // One more than the text, for the terminator, and so the smallest buffer that fits.
  int need = int(whole.text.size()) + 1;
  // Eight bytes more than needed, filled with a marker, so that a write past the given size would
  // show.
  std::vector<char> buf(size_t(need) + 8, 'Z');
  EXPECT_EQ(H()->stream_url(tpwd_io_fake(), kMusic, entry, buf.data(), need - 1), -9);
  EXPECT_EQ(string(buf.data(), buf.size()), string(buf.size(), 'Z'));  // untouched
  char err[64];
  // The buffer was left alone, so the reason for the -9 has to be fetched here.
  tpwd_h_last(err, sizeof err, nullptr);
  EXPECT_STREQ(err, "output does not fit");
  EXPECT_EQ(H()->stream_url(tpwd_io_fake(), kMusic, entry, buf.data(), need), 0);
  EXPECT_EQ(string(buf.data()), whole.text);
  // A null buffer and a negative size are treated like one that is too small.
  EXPECT_EQ(H()->stream_url(tpwd_io_fake(), kMusic, entry, nullptr, 0), -9);
  EXPECT_EQ(H()->stream_url(tpwd_io_fake(), kMusic, entry, buf.data(), -5), -9);

  // An error text that does not fit leaves the buffer as it was.
  std::fill(buf.begin(), buf.end(), 'Z');
  // The code remains that of the real fault, the empty settings, and does not turn into the -9 of
  // a result that does not fit.
  EXPECT_EQ(H()->list(tpwd_io_fake(), "{}", "/", buf.data(), 4), -8);
  EXPECT_EQ(buf[0], 'Z');
}

// A result that does not fit is kept by the handler, so the registry can call again with a larger
// buffer without a second PROPFIND. That matters here because 3000 items exceed the first 64 KiB.
TEST_F(WebdavHandler, ALargeListingCostsOnePropfindAcrossTheRegistryRetries) {
  string body = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < 3000; i++)
    body += "<D:response><D:href>/dav/big/file-" + std::to_string(i) +
            ".mkv</D:href><D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  body += "</D:multistatus>";
  tpwd_fake_set("PROPFIND", "http://host/dav/big/", 207, "", body.c_str());
  tprch_reset();
  ASSERT_EQ(tprch_register(H()), 0);
  tprch_set_io(tpwd_io_fake());
  const char* settings = R"({"RuntimeType":"WebDAV","FullUrl":"http://host/dav"})";
  ASSERT_EQ(tprch_list(settings, "/big"), 0) << tprch_last_error();
  EXPECT_GT(strlen(tprch_result()), 65536u);  // the first buffer was too small
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 1);
  // The kept answer served its retry and is gone: the next listing asks again.
  ASSERT_EQ(tprch_list(settings, "/big"), 0);
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 2);
  tprch_set_io(nullptr);
  tprch_reset();

  // A kept answer serves only the same settings and path.
  std::vector<char> small(1024), large(1 << 20);
  // Fails for lack of room and so leaves an answer kept for these settings and this path.
  EXPECT_EQ(H()->list(tpwd_io_fake(), kMusic, "/big", small.data(), int(small.size())), -9);
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 3);
  // The same folder without credentials must not get the answer fetched with them, so this sends
  // the fourth request.
  EXPECT_EQ(H()->list(tpwd_io_fake(), R"({"FullUrl":"http://host/dav"})", "/big", large.data(), int(large.size())), 0);
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 4);
  EXPECT_EQ(H()->list(tpwd_io_fake(), kMusic, "/big", large.data(), int(large.size())), 0);
  // The listing with other settings has displaced the kept answer, so going back to the first
  // settings costs a fifth request.
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 5);
}

// Refuses with the same -6 as a missing transport, although one is there, and sends nothing. The
// reason is given as an error object.
TEST_F(WebdavHandler, DownloadIsRefused) {
  char buf[256];
  EXPECT_EQ(H()->download(tpwd_io_fake(), kMusic, "{}", buf, sizeof buf), -6);
  EXPECT_NE(member(buf, "error"), "<absent>");
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 0);
}

// Only -2 looks at the HTTP status: 429 becomes -3, 500 to 599 become -4, and others such as 302
// and 499 become -5. The remaining codes map by themselves, whatever the status. Unknown values,
// the positive 5 included, end as -5, so nothing but 0 can pass for success.
TEST(WebdavCodes, ClientToHandler) {
  struct Row {
    int code;
    int64_t http;
    int want;
  } rows[] = {{0, 200, 0},   {-1, 0, -4},    {-11, 0, -4},  {-2, 429, -3}, {-2, 500, -4}, {-2, 599, -4},
              {-2, 302, -5}, {-2, 499, -5},  {-3, 207, -5}, {-4, 401, -1}, {-5, 404, -2}, {-8, 0, -2},
              {-6, 409, -5}, {-7, 0, -5},    {-9, 0, -6},   {-10, 0, -8},  {-12, 0, -5},  {5, 0, -5}};
  for (const Row& r : rows) EXPECT_EQ(tpwd_to_tprch(r.code, r.http), r.want) << r.code << " " << r.http;
}

TEST(WebdavBind, Table) {
  // One io more than the table has slots. They are zeroed, so none carries a transport of its own
  // and lookups depend on the table.
  quorvane_io ios[9] = {};
  const quorvane_http* fake = quorvane_http_fake();
  // An exact copy that differs only in its address, which is what the lookups below compare.
  quorvane_http other = *fake;
  for (int i = 0; i < 8; i++) ASSERT_EQ(tpwd_bind_http(&ios[i], fake), 0) << i;
  // With eight slots taken the ninth binding fails, yet binding a known io again still works, as
  // it reuses its slot.
  EXPECT_EQ(tpwd_bind_http(&ios[8], fake), -11);
  EXPECT_EQ(tpwd_bind_http(&ios[0], &other), 0);  // same io: replaced in its slot
  EXPECT_EQ(tpwd_http_for(&ios[0]), &other);
  EXPECT_EQ(tpwd_bind_http(&ios[1], nullptr), 0);  // unbinding frees a slot
  EXPECT_EQ(tpwd_http_for(&ios[1]), nullptr);
  // Takes the slot that ios[1] has just given up.
  EXPECT_EQ(tpwd_bind_http(&ios[8], fake), 0);
  EXPECT_EQ(tpwd_http_for(&ios[8]), fake);

  // Three copies, each with a single fault, so a refusal can be put down to the size, the version
  // or the missing request function.
  quorvane_http small = *fake, abi2 = *fake, noreq = *fake;
  small.struct_size = 24;
  abi2.abi = 2;
  noreq.request = nullptr;
  EXPECT_EQ(tpwd_bind_http(&ios[2], &small), -10);
  EXPECT_EQ(tpwd_bind_http(&ios[2], &abi2), -10);
  EXPECT_EQ(tpwd_bind_http(&ios[2], &noreq), -10);
  EXPECT_EQ(tpwd_bind_http(nullptr, fake), -10);
  EXPECT_EQ(tpwd_bind_http(&ios[1], nullptr), 0);  // unbinding an unbound io is no error

  // The io's own context record wins over the table.
  const quorvane_io* wrapped = tpwd_io_fake();
  // The table is full again at this point, so a slot has to be freed before wrapped can be bound.
  ASSERT_EQ(tpwd_bind_http(&ios[8], nullptr), 0);
  ASSERT_EQ(tpwd_bind_http(wrapped, &other), 0);
  // The binding was accepted, but the transport that the io carries itself is the one returned.
  EXPECT_EQ(tpwd_http_for(wrapped), fake);
  EXPECT_EQ(tpwd_http_for(nullptr), nullptr);

  // The table outlives this test, so every entry is removed. Some of these are no longer bound,
  // which is no error.
  for (auto& io : ios) tpwd_bind_http(&io, nullptr);
  tpwd_bind_http(wrapped, nullptr);
  EXPECT_EQ(tpwd_http_curl(), nullptr);
  EXPECT_EQ(tpwd_io_curl(), nullptr);
}

TEST_F(WebdavHandler, FakeWrappers) {
  // After a reset there is no request to describe, and the text is an empty object, not null.
  EXPECT_STREQ(tpwd_fake_last_request(), "{}");
  EXPECT_EQ(tpwd_fake_set(nullptr, "u", 200, "", ""), -10);
  // A method with a space gets another code than a missing argument.
  EXPECT_EQ(tpwd_fake_set("BAD METHOD", "u", 200, "", ""), -11);
  EXPECT_EQ(tpwd_fake_file(nullptr, "x", 1, 0), -10);
  EXPECT_EQ(tpwd_fake_file("u", nullptr, 1, 0), -10);
  EXPECT_EQ(tpwd_fake_fail("GET", nullptr, "m"), -10);
  // Headers are given as lines, and the last one needs no line feed.
  tpwd_fake_set("PROPFIND", "http://host/", 207, "X-A: 1\nX-B: 2", kEmpty);
  // Headers and body may be null for an answer that has neither.
  tpwd_fake_set("PUT", "http://host/a", 201, nullptr, nullptr);
  tpwd_fake_set("PUT", "http://host/b", 201, nullptr, nullptr);
  const quorvane_http* f = quorvane_http_fake();
  // Sends one PUT to a and two to b straight through the table, so that the counts per method and
  // per URL differ.
  for (const char* u : {"http://host/a", "http://host/b", "http://host/b"}) {
    // Zeroing leaves callbacks, headers and body null, which the fake must put up with.
    quorvane_http_request req{};
    req.struct_size = 128;
    req.method = "PUT";
    req.url = u;
    int64_t st;
    char* err = nullptr;
    f->request(f->ctx, &req, &st, &err);
  }
  ASSERT_EQ(validate(R"({"ServerUrl":"host"})").rc, 0);
  // Three PUTs and the one PROPFIND of validate. A null method or URL matches anything, which the
  // narrower counts below confirm.
  EXPECT_EQ(tpwd_fake_calls(nullptr, nullptr), 4);
  EXPECT_EQ(tpwd_fake_calls("PUT", nullptr), 3);
  EXPECT_EQ(tpwd_fake_calls("PUT", "http://host/b"), 2);
  // The PUTs count as writes; the PROPFIND does not.
  EXPECT_EQ(tpwd_fake_writes_sent(), 3);
  EXPECT_NE(string(tpwd_fake_last_request()).find("\"method\":\"PROPFIND\""), string::npos);
}

}  // namespace

// Runs the registry's own checks on the handler, so it is held to the rules that hold for handlers
// in general and not just to the tests above.
TEST_F(WebdavHandler, RegistryConformanceOverTheFake) {
  const char* root =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype>"
      "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "<D:response><D:href>/dav/a.mkv</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>5"
      "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "</D:multistatus>";
  tpwd_fake_set("PROPFIND", "http://host/dav/", 207, "", root);
  // The entry passed below has no size, so stream_url makes a stat at this URL. The same body
  // serves, because the stat picks the response for a.mkv out of it.
  tpwd_fake_set("PROPFIND", "http://host/dav/a.mkv", 207, "", root);
  int f = tprch_conformance(H(), tpwd_io_fake(), kMusic, R"({"path":"/a.mkv"})", nullptr);
  EXPECT_EQ(f, 0) << tprch_result();
  // Copied at once, since the registry owns the text behind the pointer.
  string rep = tprch_result();
  EXPECT_EQ(rep.find("FAIL"), string::npos) << rep;
  // Finding no FAIL could also mean that a check did not run, so two of them are looked for by
  // name.
  EXPECT_NE(rep.find("PASS C5   list(\"\") OK"), string::npos) << rep;
  EXPECT_NE(rep.find("PASS C7   list under connection refused"), string::npos) << rep;
}
