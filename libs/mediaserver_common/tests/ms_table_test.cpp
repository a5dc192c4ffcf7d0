// One table of cases for both media-server plug-ins, over their in-memory fakes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ms_lib.h"
#include "tpjson.h"

namespace {

// Runs the same cases against both plug-ins with an in-memory fake in place of the network. A test
// arms answers by method and complete URL, calls an export, then checks the return code, the
// output, last_error and the fake's call counts. A URL that was not armed answers 404, so the URL
// helpers have to reproduce parameter order and encoding exactly. The plug-ins and their token
// caches outlive a test, so the fixture resets both before and after. The TEST cases for a single
// server do not use the fixture and reset by hand.
const std::string kBase = "http://ms.test:8096";
const std::string kUserSettings =
    R"({"FullUrl":"http://ms.test:8096","UserName":"alice","Password":"s3cret-pw"})";
const std::string kKeySettings = R"({"FullUrl":"http://ms.test:8096","APIKey":"KEY0123456789"})";
// The token matches the fixture's default token, and user id 42 is the one written into the
// expected URLs below; change them together.
const std::string kSignIn = R"({"AccessToken":"tok123abc","User":{"Id":"42"}})";
const std::string kFolder = "1111";

// Percent-encodes everything except letters, digits and - . _ ~, so the comma in a Fields list
// becomes %2C. The loop variable is unsigned because isalnum and %02X need a value from 0 to 255.
std::string enc(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') o += char(c);
    else {
      // Three characters such as "%2C" and the terminator.
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      o += b;
    }
  }
  return o;
}

class MediaServer : public ::testing::TestWithParam<bool> {
 protected:
  // A reference to the process-wide record, so whatever a test changes in the library is still
  // there for the next one.
  MsLib& L = MsLib::get_lib(GetParam());
  // token and user describe the credentials the expected URLs are built for. A test that uses
  // kKeySettings sets user to false and token to the key before it builds any URL.
  std::string token = "tok123abc";
  bool user = true;  // signed in with a password (user mode in Emby)
  // 4 MiB inside the fixture object, which gtest allocates on the heap. A local array of this size
  // could exhaust the stack.
  char out[1 << 22];

  void SetUp() override {
    ASSERT_NE(L.h, nullptr);
    // Needed for each test, since RecordAndFixedAnswers leaves the library without a transport.
    L.use_fake();
    L.fake_reset();
    L.forget_tokens();
  }
  void TearDown() override {
    L.fake_reset();
    L.forget_tokens();
  }
  // Only Emby puts UserId into the query, and only after a password sign-in; an API key has no
  // user.
  bool usermode() const { return !L.jelly && user; }
  // Starts the query with ? or continues it with &, and encodes the value but not the name.
  // Callers add parameters in the order in which the plug-in sends them.
  void q(std::string& u, const char* n, const std::string& v) const {
    u += (u.find('?') == std::string::npos ? "?" : "&") + std::string(n) + "=" + enc(v);
  }
  // Expected URL of one listing page. An empty folder leaves ParentId out, which is Emby's root
  // listing; Jellyfin's root is /UserViews and is written out in the tests. The third page of a
  // folder has StartIndex=1000 and Limit=500.
  std::string items_url(const std::string& folder, int start) const {
    std::string u = kBase + "/Items";
    if (usermode()) q(u, "UserId", "42");
    if (!folder.empty()) q(u, "ParentId", folder);
    q(u, "Fields", L.jelly ? "ParentId,ProductionYear,Size,ProviderIds,Container,MediaSources"
                           : "ParentId,ProductionYear,Size,ProviderIds,Container");
    q(u, "SortBy", "SortName");
    q(u, "SortOrder", "Ascending");
    q(u, "StartIndex", std::to_string(start));
    q(u, "Limit", "500");
    return L.api(u, token);
  }
  std::string lookup_url(const std::string& id) const {
    // A signed-in Jellyfin user gets the item from a path under the user. The other cases filter
    // /Items by Ids, which is why lookup_answer wraps its item in an Items array for them.
    if (L.jelly && user) return kBase + "/Users/42/Items/" + id;
    std::string u = kBase + "/Items";
    if (usermode()) q(u, "UserId", "42");
    q(u, "Ids", id);
    q(u, "Fields", "ParentId,Size,Container");
    return L.api(u, token);
  }
  std::string playback_url(const std::string& id) const {
    std::string u = kBase + "/Items/" + id + "/PlaybackInfo";
    if (usermode()) q(u, "UserId", "42");
    return L.api(u, token);
  }
  // Builds one page of n items with consecutive ids: page(500, 2, "1") holds 100500 and 100501,
  // named n500 and n501. The ids depend on from, so pages with different offsets do not overlap. A
  // negative total leaves TotalRecordCount out, and the plug-in then has to end on a short page.
  static std::string page(int from, int n, const std::string& parent, int64_t total = -1, bool folder = false) {
    std::string s = "{\"Items\":[";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += "{\"Id\":\"" + std::to_string(100000 + from + i) + "\",\"Name\":\"n" + std::to_string(from + i) +
           "\",\"ParentId\":\"" + parent + "\",\"IsFolder\":" + (folder ? "true" : "false") + "}";
    }
    s += "]";
    if (total >= 0) s += ",\"TotalRecordCount\":" + std::to_string(total);
    return s + "}";
  }
  // extra is pasted in before the closing brace, so it has to begin with a comma.
  static std::string one(const std::string& id, bool folder, const std::string& extra = "") {
    return "{\"Id\":\"" + id + "\",\"Name\":\"x\",\"IsFolder\":" + (folder ? "true" : "false") + extra + "}";
  }
  // The answer of a lookup that finds (or not) one item.
  std::string lookup_answer(const std::string& id, bool folder) const {
    // Has to follow the same condition as lookup_url: a bare object for the path form, an Items
    // array for the query form.
    if (L.jelly && user) return one(id, folder);
    return "{\"Items\":[" + one(id, folder) + "]}";
  }
  void arm_signin() { L.fake_set("POST", L.signin(kBase).c_str(), 200, kSignIn.c_str()); }
  // Answers the lookup with a folder, so that a listing of f is not refused as missing or as a
  // file.
  void arm_folder(const std::string& f) { L.fake_set("GET", lookup_url(f).c_str(), 200, lookup_answer(f, true).c_str()); }
  int list(const std::string& settings, const char* folder) {
    return L.list(settings.c_str(), folder, out, sizeof out);
  }
  int count_items() {
    tpjson::Document d;
    // -1 marks output that does not parse, so it cannot pass for an empty listing.
    if (!d.parse(std::string(out))) return -1;
    return (int)d.root().get("items").size();
  }
};

INSTANTIATE_TEST_SUITE_P(Both, MediaServer, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "Jellyfin" : "Emby"); });

// ---- settings and the base URL ----

struct UrlCase {
  const char* settings;
  const char* want;  // URL, or "!" + message
  int only;          // 0 both, 1 Jellyfin, 2 Emby
};

TEST_P(MediaServer, SettingsAndBaseUrl) {
  // FullUrl keeps its own port or none, while ServerUrl and HostName fall back to 8096. A separate
  // ServerPort wins over a port inside ServerUrl: nas:1234 with 9000 gives nas:9000. Emby takes
  // "Yes" for UseHttps and Jellyfin does not, so that input appears twice with different results.
  const UrlCase cases[] = {
      {R"({"FullUrl":"  HTTPS://Host.example:8920/jf//  "})", "https://Host.example:8920/jf", 0},
      {R"({"FullUrl":"host.example"})", "http://host.example", 0},
      {R"({"ServerUrl":"nas"})", "http://nas:8096", 0},
      {R"({"ServerUrl":"nas","UseHttps":"1"})", "https://nas:8096", 0},
      {R"({"ServerUrl":"nas","ServerPort":9000})", "http://nas:9000", 0},
      {R"({"ServerUrl":"nas:1234","ServerPort":"9000"})", "http://nas:9000", 0},
      {R"({"HostName":"[::1]"})", "http://[::1]:8096", 0},
      {R"({"ServerUrl":"nas","UseHttps":"Yes"})", "https://nas:8096", 2},
      {R"({"ServerUrl":"nas","UseHttps":"Yes"})", "http://nas:8096", 1},
      {R"({"FullUrl":"http://u:p@h.example/x"})", "http://h.example/x", 0},
      {R"({"FullUrl":"my_host"})", "http://my_host", 0},
      {R"({"FullUrl":"http://h/?a=1"})", "!FullUrl must not carry a query or a fragment", 0},
      {R"({"FullUrl":"http://h:0"})", "!FullUrl port is out of range", 0},
      {R"({"FullUrl":"http://h:123456"})", "!FullUrl port is invalid", 0},
      {R"({"FullUrl":"ftp://h"})", "!FullUrl scheme is not http or https", 0},
      {R"({"FullUrl":"http://[::1"})", "!FullUrl has an unterminated IPv6 literal", 0},
      {R"({"FullUrl":"http://[::1]x"})", "!FullUrl host is malformed", 0},
      {R"({"FullUrl":"http://a b"})", "!FullUrl contains a space or a control character", 0},
      {R"({"FullUrl":"http://h!x"})", "!FullUrl host contains an invalid character", 0},
      {R"({"FullUrl":"http://h/a@b"})", "!FullUrl path must not contain '@'", 0},
      {R"({"FullUrl":""})", "!FullUrl has no host", 1},
      {R"({"FullUrl":"  "})", "!FullUrl (or ServerUrl / HostName) is required", 2},
      {R"({"ServerUrl":"nas","ServerPort":"99999"})", "!FullUrl port is out of range", 0},
      {R"({})", "!FullUrl (or ServerUrl / HostName) is required", 0},
      {R"([1])", "!settings are not a JSON object", 0},
      {R"({"FullUrl":"h","RuntimeType":"PLEX"})", "!RuntimeType is not ", 0},
      {R"({"FullUrl":"h","EmbyTree":"User"})", "!EmbyTree must be \"legacy\" or \"user\"", 2},
      {R"({"FullUrl":"h","DeviceId":"a,b"})", "!DeviceId carries a forbidden byte", 1},
  };
  for (const UrlCase& c : cases) {
    if ((c.only == 1 && !L.jelly) || (c.only == 2 && L.jelly)) continue;
    const char* got = L.full_url(c.settings);
    if (c.want[0] == '!') {
      EXPECT_EQ(got, nullptr) << c.settings;
      // Compared as a prefix, because the RuntimeType message goes on differently in each plug-in
      // and the table holds just the shared start.
      EXPECT_EQ(std::string(L.last_error()).rfind(c.want + 1, 0), 0u) << c.settings << " -> " << L.last_error();
    } else {
      ASSERT_NE(got, nullptr) << c.settings << ": " << L.last_error();
      EXPECT_EQ(std::string(got), c.want) << c.settings;
      // A success is also readable through result_json, as the bare URL.
      EXPECT_EQ(std::string(L.result_json()), c.want);
    }
  }
  std::string longurl = "http://h/" + std::string(2039, 'a');  // 2048 bytes
  EXPECT_NE(L.full_url(("{\"FullUrl\":\"" + longurl + "\"}").c_str()), nullptr);
  EXPECT_EQ(L.full_url(("{\"FullUrl\":\"" + longurl + "a\"}").c_str()), nullptr);
  EXPECT_STREQ(L.last_error(), "FullUrl is longer than 2048 bytes");
  // 1 MiB of settings is read, one byte more is refused.
  std::string big = R"({"FullUrl":"h","X":")";
  // The opening text is 20 bytes and the closing quote and brace are 2, so 1,048,554 filler bytes
  // bring the whole to 1,048,576.
  big += std::string(1048576 - big.size() - 2, 'x') + "\"}";
  EXPECT_NE(L.full_url(big.c_str()), nullptr);
  // Inserted ahead of the closing quote and brace, so the text stays valid JSON and its size is
  // the one reason to refuse it.
  big.insert(big.size() - 2, "x");
  EXPECT_EQ(L.full_url(big.c_str()), nullptr);
  EXPECT_STREQ(L.last_error(), "settings are larger than 1 MiB");
  // Handlers need credentials; the URL export does not.
  EXPECT_EQ(L.list(R"({"FullUrl":"h","Password":"x"})", "", out, sizeof out), -8);
  EXPECT_STREQ(L.last_error(), "APIKey or UserName is required");
}

// An absent and an empty DeviceId both have to give the same generated id on repeated calls. It is
// 16 characters long: the 8 of "tpjelly-" and 8 more.
TEST(MediaServerJellyfin, DeviceId) {
  MsLib& L = MsLib::get_lib(true);
  // Looked up directly because the export exists in Jellyfin alone and MsLib has no slot for it.
  // The caller owns the returned string and releases it with free().
  auto fn = (char* (*)(const char*))dlsym(L.h, "tpjelly_device_id");
  ASSERT_NE(fn, nullptr);
  char* a = fn(R"({"FullUrl":"h"})");
  char* b = fn(R"({"FullUrl":"h","DeviceId":""})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(strlen(a), 16u);
  EXPECT_EQ(std::string(a).rfind("tpjelly-", 0), 0u);
  EXPECT_STREQ(a, b);
  free(a);
  free(b);
  // One byte over the limit gives null and a message, not a shortened id.
  EXPECT_EQ(fn(("{\"FullUrl\":\"h\",\"DeviceId\":\"" + std::string(65, 'd') + "\"}").c_str()), nullptr);
  EXPECT_STREQ(L.last_error(), "DeviceId is longer than 64 bytes");
}

// ---- redaction, ids and display names ----

TEST_P(MediaServer, Redaction) {
  // User info is dropped, while a credential parameter keeps its name and loses its value. The
  // rest of the URL stays, including the fragment after a masked value. Text without a scheme is
  // returned as it came, even when it reads api_key=abc.
  const char* cases[][2] = {
      {"http://bob:pw@h:1/x?a=1", "http://h:1/x?a=1"},
      {"http://bob@/x", "http:///x"},
      {"http://h/x?API_KEY=abc&b=2#f", "http://h/x?API_KEY=***&b=2#f"},
      {"http://h/x?a=1&X-Emby-Token=t&apikey=k&AccessToken=z&pw=p&Password=q",
       "http://h/x?a=1&X-Emby-Token=***&apikey=***&AccessToken=***&pw=***&Password=***"},
      {"api_key=abc", "api_key=abc"},
      {"no url here", "no url here"},
  };
  for (auto& c : cases) EXPECT_STREQ(L.redact(c[0]), c[1]) << c[0];
  EXPECT_STREQ(L.redact(nullptr), "");
}

TEST_P(MediaServer, FolderIdChecks) {
  // Ids that pass go to the server; the fake answers 404 to everything.
  const char* good[] = {"12345", "0123456789abcdefABCDEF0123456789", "01234567-89ab-cdef-0123-456789abcdef"};
  // These fail on shape: a slash, 21 digits, 32 hex digits with one stray hyphen, groups of 5 and
  // 11 where the dashed form has 4 and 12, and a path step.
  const char* bad[] = {"/", "123456789012345678901", "0123456789-abcdef0123456789abcdef", "01234567-89ab-cdef-01234-56789abcdef",
                       "../1"};
  for (const char* id : good) {
    L.fake_reset();
    list(kKeySettings, id);
    // The listing itself fails on the 404, so its result is ignored; a request having been made is
    // what shows that the id passed.
    EXPECT_GT(L.fake_calls(nullptr, nullptr), 0) << id;
  }
  for (const char* id : bad) {
    L.fake_reset();
    EXPECT_EQ(list(kKeySettings, id), -2) << id;
    EXPECT_EQ(std::string(L.last_error()), L.jelly ? "folder id is not a Jellyfin item id" : "folder id is not an Emby item id");
    // The check has to come before any request, because the id becomes part of a URL.
    EXPECT_EQ(L.fake_calls(nullptr, nullptr), 0);
  }
}

TEST_P(MediaServer, ItemsPageConversion) {
  // Seven entries give four items: the second 7 is dropped as a duplicate, xyz for its id, and the
  // bare 5 because it is not an object. Ids are accepted as numbers and as strings.
  std::string body = R"({"Items":[
    {"Id":7,"Name":"a/b","ProductionYear":2019,"ProviderIds":{"IMDB":"tt1","Tmdb":5},"Container":"mkv"},
    {"Id":"7","Name":"dup"},
    {"Id":"xyz","Name":"bad id"},
    {"Id":"8","Name":"..","IsFolder":"TRUE","ProductionYear":1799},
    {"Id":"9","Name":"\u0001t","IsFolder":1,"ProductionYear":10000,"MediaSources":[{"Size":77}]},
    {"Id":"10","Name":"ok\udbc0\udc00"},
    5],"TotalRecordCount":3})";
  ASSERT_EQ(L.parse_items(body.c_str(), out, sizeof out), 0) << L.last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(std::string(out)));
  tpjson::Value items = d.root().get("items");
  ASSERT_EQ(items.size(), 4u);
  tpjson::Value a = items.at(0), b = items.at(1), c = items.at(2), e = items.at(3);
  // A name must not contain a path separator, so the slash becomes U+2215, a similar character
  // whose UTF-8 bytes are E2 88 95.
  EXPECT_EQ(a.get("name").get_str(), "a\xe2\x88\x95" "b");
  EXPECT_EQ(a.get("path").get_str(), "7");
  EXPECT_EQ(a.get("year").get_uint(), 2019u);
  EXPECT_EQ(a.get("imdb").get_str(), "tt1");
  // Tmdb arrived as the number 5 and is not carried over; the IMDB id is a string.
  EXPECT_TRUE(a.get("tmdb").is_null());
  EXPECT_TRUE(a.get("available").is_true());
  // ".." would mean the parent directory, so the item id takes the place of the name.
  EXPECT_EQ(b.get("name").get_str(), "8");
  // The string "TRUE" marks a folder, whereas the number 1 on item 9 does not.
  EXPECT_TRUE(b.get("folder").is_true());
  // 1799 is outside the accepted range of years and becomes null instead of being clamped.
  EXPECT_TRUE(b.get("year").is_null());
  EXPECT_TRUE(b.get("available").is_false());
  // The control character is replaced rather than removed.
  EXPECT_EQ(c.get("name").get_str(), "_t");
  EXPECT_TRUE(c.get("folder").is_false());
  // Jellyfin falls back to the first media source's size; Emby does not.
  EXPECT_EQ(c.get("size").get_sint(), L.jelly ? 77 : -1);
  // U+100000 is a four-byte form both accept; the limits differ above U+10FFFF.
  EXPECT_EQ(e.get("name").get_str(), "ok\xf4\x80\x80\x80");

  // F4 90 80 80 would be U+110000, one past the end of Unicode. Sent as raw bytes it stops at the
  // JSON parser in both plug-ins, so their different limits do not come into play.
  std::string above = "{\"Items\":[{\"Id\":\"3\",\"Name\":\"\xf4\x90\x80\x80\"}]}";
  ASSERT_EQ(L.parse_items(above.c_str(), out, sizeof out), -5);  // strict JSON refuses it
  // The trailing comma in the last case shows that the parser accepts strict JSON only.
  const char* errs[][2] = {{"[]", "/Items answered something that is not a JSON object"},
                           {"{}", "/Items answer has no Items array"},
                           {"{\"Items\":[],}", "/Items answered something that is not a JSON object"}};
  for (auto& x : errs) {
    EXPECT_EQ(L.parse_items(x[0], out, sizeof out), -5);
    EXPECT_STREQ(L.last_error(), x[1]);
  }
  EXPECT_EQ(L.parse_items(nullptr, out, sizeof out), -5);
  EXPECT_STREQ(L.last_error(), "body is NULL");
  EXPECT_EQ(L.parse_items(body.c_str(), out, 10), -9);
  // An answer that does not fit leaves an empty string, so a caller cannot mistake a cut-off text
  // for JSON.
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(L.last_error(), "output buffer too small");
}

// ---- handler record and the call frame ----

TEST_P(MediaServer, RecordAndFixedAnswers) {
  const tprch_handler* h = L.get();
  EXPECT_EQ(std::string(h->runtime_type), L.rt);
  EXPECT_EQ(h->caps, 0x33u);
  // The size includes the terminator. For Jellyfin the text is 10 bytes up to the message, 26 of
  // message and 2 to close, so 38 + 1 = 39; EMBY is four letters shorter, which gives 35.
  size_t full = L.jelly ? 39 : 35;
  std::string want = "{\"error\":\"" + L.rt + " does not download\"}";
  EXPECT_EQ(L.download("{}", "", out, (int)full), -6);
  EXPECT_EQ(std::string(out), want);
  // One byte too few empties the buffer but keeps -6: the refusal outranks the buffer error, and
  // last_error still has the text.
  EXPECT_EQ(L.download("{}", "", out, (int)full - 1), -6);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(std::string(L.last_error()), L.rt + " does not download");
  EXPECT_EQ(L.allow_writes(1), -6);
  EXPECT_STREQ(L.last_error(), L.jelly ? "JELLYFIN has no write ops" : "EMBY has no write operations");
  EXPECT_EQ(L.allow_writes(0), 0);
  // A successful call clears the message that the refused one left.
  EXPECT_STREQ(L.last_error(), "");

  // Transport selection: Jellyfin needs a request table, Emby both slots.
  quorvane_io plain = *L.io_fake();
  // plain is a copy, so the fake's own io keeps its context. With ctx null, Jellyfin finds no
  // request table and refuses, while Emby makes do with the two function slots.
  plain.ctx = nullptr;
  EXPECT_EQ(L.set_io(&plain), L.jelly ? -6 : 0);
  quorvane_io half = plain;
  half.http_post = nullptr;
  EXPECT_EQ(L.set_io(&half), L.jelly ? -6 : -8);
  // Null is accepted and removes the transport; the failure shows up at the next request, as -4.
  EXPECT_EQ(L.set_io(nullptr), 0);
  EXPECT_EQ(L.validate(kKeySettings.c_str(), out, sizeof out), -4);
  EXPECT_STREQ(L.last_error(), "no transport");
}

TEST_P(MediaServer, OutputBufferRules) {
  user = false;
  token = "KEY0123456789";
  // Three items, far more than the 10 bytes offered below.
  L.fake_set("GET", (L.jelly ? kBase + "/UserViews" : items_url("", 0)).c_str(), 200, page(0, 3, "1").c_str());
  EXPECT_EQ(L.list(kKeySettings.c_str(), "", out, 10), -9);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(L.last_error(), "output buffer too small");
  // result_json still has the complete answer after -9, so a caller can recover without a second
  // request. It is copied here because the next call produces a new result.
  std::string whole = L.result_json();
  EXPECT_NE(whole.find("\"n2\""), std::string::npos);
  // With no buffer at all the call succeeds, and the answer is read through result_json.
  EXPECT_EQ(L.list(kKeySettings.c_str(), "", nullptr, 0), 0);
  EXPECT_EQ(std::string(L.result_json()), whole);
  EXPECT_STREQ(L.last_error(), "");
}

TEST_P(MediaServer, PerThreadTexts) {
  EXPECT_EQ(L.list("{}", "", out, sizeof out), -8);
  std::string other;
  std::thread t([&] {
    other = L.last_error();
    // Sets an error on the second thread. Afterwards this thread must still see its own message,
    // and the second thread must have started with an empty one.
    L.allow_writes(1);
  });
  t.join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(L.last_error(), "FullUrl (or ServerUrl / HostName) is required");
}

// ---- requests ----

TEST(MediaServerJellyfin, AuthorizationLines) {
  MsLib& L = MsLib::get_lib(true);
  L.use_fake();
  L.fake_reset();
  L.forget_tokens();
  // The password contains a quote, which has to be escaped again in the sign-in body checked
  // below.
  const char* s = R"({"FullUrl":"http://ms.test:8096","UserName":"alice","Password":"pw\"x","DeviceId":"dev1"})";
  L.fake_set("POST", (kBase + "/Users/AuthenticateByName").c_str(), 200, kSignIn.c_str());
  L.fake_set("GET", (kBase + "/UserViews").c_str(), 200, "{\"Items\":[]}");
  char out[4096];
  ASSERT_EQ(L.list(s, "", out, sizeof out), 0) << L.last_error();
  // The listing is the last request, so these headers carry the token that the sign-in has just
  // returned.
  EXPECT_STREQ(L.fake_last_headers(),
               "Authorization: MediaBrowser Client=\"org.tarvel.player\", Device=\"NativeClient\", "
               "DeviceId=\"dev1\", Version=\"1.0\", Token=\"tok123abc\"\n");
  EXPECT_STREQ(L.fake_last_body((kBase + "/Users/AuthenticateByName").c_str()),
               "{\"Username\":\"alice\",\"Pw\":\"pw\\\"x\"}");
  // The sign-in itself carries no token, then the content type.
  L.fake_reset();
  L.forget_tokens();
  // Refusing the sign-in makes it the last request, which lets the test read its headers.
  L.fake_set("POST", (kBase + "/Users/AuthenticateByName").c_str(), 401, "bad");
  EXPECT_EQ(L.list(s, "", out, sizeof out), -1);
  EXPECT_STREQ(L.fake_last_headers(),
               "Authorization: MediaBrowser Client=\"org.tarvel.player\", Device=\"NativeClient\", "
               "DeviceId=\"dev1\", Version=\"1.0\"\nContent-Type: application/json\n");
  // A token that pushes the value past 496 bytes is refused before sending.
  L.fake_reset();
  L.forget_tokens();
  std::string fixed = "MediaBrowser Client=\"org.tarvel.player\", Device=\"NativeClient\", DeviceId=\"dev1\", "
                      "Version=\"1.0\", Token=\"\"";
  L.fake_set("GET", (kBase + "/UserViews").c_str(), 200, "{\"Items\":[]}");
  for (int extra : {0, 1}) {
    // The fixed part is 104 bytes, so the tokens are 392 and 393 characters long and the header
    // values 496 and 497.
    std::string tok(496 - fixed.size() + extra, 't');
    L.fake_set("POST", (kBase + "/Users/AuthenticateByName").c_str(), 200,
               ("{\"AccessToken\":\"" + tok + "\",\"User\":{\"Id\":42}}").c_str());
    // Without this the second round would reuse the 392-character token and would not reach the
    // limit.
    L.forget_tokens();
    int rc = L.list(s, "", out, sizeof out);
    if (extra) {
      EXPECT_EQ(rc, -4);
      EXPECT_NE(std::string(L.last_error()).find("auth header overflow"), std::string::npos) << L.last_error();
    } else {
      EXPECT_EQ(rc, 0) << L.last_error();
    }
  }
}

// Three listings with the devices a, b, a need two sign-ins: a new device id gets its own token,
// and the return to dev-a finds the first one still cached.
TEST(MediaServerJellyfin, DeviceIdIsPartOfTheCacheKey) {
  MsLib& L = MsLib::get_lib(true);
  L.use_fake();
  L.fake_reset();
  L.forget_tokens();
  std::string signin = kBase + "/Users/AuthenticateByName";
  L.fake_set("POST", signin.c_str(), 200, kSignIn.c_str());
  L.fake_set("GET", (kBase + "/UserViews").c_str(), 200, "{\"Items\":[]}");
  char out[4096];
  for (const char* dev : {"dev-a", "dev-b", "dev-a"}) {
    std::string s = "{\"FullUrl\":\"" + kBase + "\",\"UserName\":\"alice\",\"DeviceId\":\"" + dev + "\"}";
    ASSERT_EQ(L.list(s.c_str(), "", out, sizeof out), 0) << L.last_error();
  }
  EXPECT_EQ(L.fake_calls("POST", signin.c_str()), 2);
  L.forget_tokens();
}

TEST(MediaServerEmby, UrlsUpTo8KiB) {
  // Over a plain io the key rides in the URL, so a long key makes a long URL.
  MsLib& L = MsLib::get_lib(false);
  L.use_fake();
  L.fake_reset();
  // Has to equal the plug-in's URL up to the key, because the key length is worked out from its
  // size.
  std::string head = kBase + "/Items?Fields=ParentId%2CProductionYear%2CSize%2CProviderIds%2CContainer"
                             "&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit=500&api_key=";
  char out[4096];
  for (size_t len : {size_t(8192), size_t(8193)}) {
    std::string key(len - head.size(), 'k');
    std::string s = "{\"FullUrl\":\"" + kBase + "\",\"APIKey\":\"" + key + "\"}";
    // Armed for both lengths, so the failure at 8193 bytes comes from the length check and not
    // from a 404.
    L.fake_set("GET", (head + key).c_str(), 200, "{\"Items\":[]}");
    int rc = L.list(s.c_str(), "", out, sizeof out);
    if (len == 8192) {
      EXPECT_EQ(rc, 0) << L.last_error();
    } else {
      EXPECT_EQ(rc, -4);
      EXPECT_STREQ(L.last_error(), "request URL longer than 8 KiB");
    }
  }
  L.fake_reset();
}

TEST_P(MediaServer, TransportFailuresAreRedacted) {
  user = false;
  token = "KEY0123456789";
  std::string url = L.jelly ? kBase + "/UserViews" : items_url("", 0);
  // The message has the key in it and runs over two lines. Only the first line may be quoted, with
  // the key masked.
  L.fake_fail("GET", url.c_str(), "boom KEY0123456789\nsecond line");
  EXPECT_EQ(list(kKeySettings, ""), -4);
  std::string e = L.last_error();
  EXPECT_EQ(e.rfind("GET ", 0), 0u) << e;
  EXPECT_NE(e.find(": boom ***"), std::string::npos) << e;
  EXPECT_EQ(e.find("second"), std::string::npos);
  EXPECT_EQ(e.find("KEY0123456789"), std::string::npos) << e;
  // The failure is also written to the output buffer as an error object.
  EXPECT_NE(std::string(out).find("\"error\""), std::string::npos);
  // Jellyfin's fake refuses a null message, as FakeRules checks, so the default text is tested on
  // Emby alone.
  if (!L.jelly) {
    L.fake_fail("GET", url.c_str(), nullptr);
    EXPECT_EQ(list(kKeySettings, ""), -4);
    EXPECT_NE(std::string(L.last_error()).find("connection refused"), std::string::npos);
  }
}

TEST_P(MediaServer, StatusMapping) {
  user = false;
  token = "KEY0123456789";
  std::string url = L.jelly ? kBase + "/UserViews" : items_url("", 0);
  // 401 and 403 are refused credentials, 429 has a code to itself, and 408 is grouped with the 5xx
  // statuses as -4. Other statuses, the unfollowed redirect among them, give -5.
  struct { int64_t st; int code; } cases[] = {{401, -1}, {403, -1}, {429, -3}, {500, -4}, {503, -4},
                                              {408, -4}, {302, -5}, {418, -5}, {404, -5}, {400, -5}};
  for (auto& c : cases) {
    L.fake_set("GET", url.c_str(), c.st, "line one\nline two");
    EXPECT_EQ(list(kKeySettings, ""), c.code) << c.st;
  }
  L.fake_set("GET", url.c_str(), 500, "oops   ");
  list(kKeySettings, "");
  // Copied because the text belongs to the library and the checks below need a string to search.
  std::string e = L.last_error();
  EXPECT_NE(e.find(" answered HTTP 500: oops"), std::string::npos) << e;
  EXPECT_EQ(e.back() == ' ', L.jelly) << e;  // Emby trims the quoted line
  EXPECT_EQ(e.find("KEY0123456789"), std::string::npos);
}

// ---- sign-in and the token cache ----

TEST_P(MediaServer, SignInIsCachedAndRenewedOnce) {
  arm_signin();
  std::string url = L.jelly ? kBase + "/UserViews" : items_url("", 0);
  L.fake_set("GET", url.c_str(), 200, page(0, 2, "1").c_str());
  ASSERT_EQ(list(kUserSettings, ""), 0) << L.last_error();
  ASSERT_EQ(list(kUserSettings, ""), 0) << L.last_error();
  // Two listings and one sign-in: the second listing used the cached token.
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 1);
  // The cached token is refused once: sign in again and repeat the request once.
  L.fake_set("GET", url.c_str(), 401, "expired");
  EXPECT_EQ(list(kUserSettings, ""), -1);
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 2);
  // Two successful listings, the refused request and its one repeat make four. A third attempt
  // would mean that the renewal loops.
  EXPECT_EQ(L.fake_calls("GET", url.c_str()), 4);
  // A failing renewal reports the sign-in's code and message, and caches nothing.
  L.fake_set("POST", L.signin(kBase).c_str(), 401, "Invalid user or password");
  EXPECT_EQ(list(kUserSettings, ""), -1);
  std::string e = L.last_error();
  EXPECT_EQ(e.rfind("login: ", 0), 0u) << e;
  EXPECT_NE(e.find("answered HTTP 401: Invalid user or password"), std::string::npos) << e;
  EXPECT_EQ(e.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(list(kUserSettings, ""), -1);
  // Two more calls with one sign-in each take the count from 2 to 4, so neither failure was
  // remembered.
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 4);
  L.forget_tokens();
}

TEST_P(MediaServer, ApiKeyNeverSignsIn) {
  user = false;
  token = "KEY0123456789";
  std::string url = L.jelly ? kBase + "/UserViews" : items_url("", 0);
  L.fake_set("GET", url.c_str(), 401, "");
  EXPECT_EQ(list(kKeySettings, ""), -1);
  EXPECT_EQ(L.fake_calls("GET", url.c_str()), 1);
  // The total over all URLs is also 1, which rules out a sign-in under some other address.
  EXPECT_EQ(L.fake_calls(nullptr, nullptr), 1);
}

TEST_P(MediaServer, TokenCacheIsLeastRecentlyUsed) {
  // Users differ by name alone, so each one is a separate cache entry on the same server.
  auto settings = [](int i) {
    return "{\"FullUrl\":\"http://ms.test:8096\",\"UserName\":\"u" + std::to_string(i) + "\",\"Password\":\"p\"}";
  };
  std::string url = L.jelly ? kBase + "/UserViews" : items_url("", 0);
  // The fake gives each user the same token, so one armed listing URL serves them all, even for
  // Emby, where the token is in the URL.
  arm_signin();
  L.fake_set("GET", url.c_str(), 200, "{\"Items\":[]}");
  // Sixteen users fill the cache exactly; one more has to push somebody out.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(list(settings(i), ""), 0) << L.last_error();
  ASSERT_EQ(list(settings(0), ""), 0);  // u0 is now the most recent
  ASSERT_EQ(list(settings(16), ""), 0);  // evicts u1
  int before = L.fake_calls("POST", L.signin(kBase).c_str());
  // 16 sign-ins for the first users, none for the repeat of u0 and one for u16.
  EXPECT_EQ(before, 17);
  list(settings(0), "");
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 17);
  list(settings(1), "");
  // u1 was the least recently used and has to sign in again, which makes 18. Had the cache dropped
  // its oldest entry regardless of use, u0 would have gone and the check above would have failed.
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 18);
  L.forget_tokens();
  list(settings(0), "");
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 19);
}

TEST_P(MediaServer, SignInAnswers) {
  std::string url = L.jelly ? kBase + "/UserViews" : items_url("", 0);
  L.fake_set("GET", url.c_str(), 200, "{\"Items\":[]}");
  // A user id may be a number or a numeric string. "a/b" is refused as a token, and an id of "x"
  // counts as missing, with the same message as an answer that has no token.
  const char* cases[][2] = {
      {R"({"AccessToken":"tok123abc","User":{"Id":42}})", ""},
      {R"({"AccessToken":"a/b","User":{"Id":"42"}})", "AuthenticateByName returned a malformed AccessToken"},
      {R"({"AccessToken":"tok","User":{"Id":"x"}})", "AuthenticateByName answer has no AccessToken / User.Id"},
      {R"({"User":{"Id":"42"}})", "AuthenticateByName answer has no AccessToken / User.Id"},
      {R"(["x"])", "AuthenticateByName answered something that is not a JSON object"},
  };
  for (auto& c : cases) {
    // A token cached by the first case would otherwise let the later ones skip the sign-in.
    L.forget_tokens();
    L.fake_set("POST", L.signin(kBase).c_str(), 200, c[0]);
    int rc = list(kUserSettings, "");
    if (!*c[1]) EXPECT_EQ(rc, 0) << L.last_error();
    else {
      EXPECT_EQ(rc, -5) << c[0];
      EXPECT_STREQ(L.last_error(), c[1]);
    }
  }
}

// ---- paging ----

TEST_P(MediaServer, PagingStopsOnShortPageAndTotal) {
  arm_folder(kFolder);
  arm_signin();
  L.fake_set("GET", items_url(kFolder, 0).c_str(), 200, page(0, 500, kFolder).c_str());
  L.fake_set("GET", items_url(kFolder, 500).c_str(), 200, page(500, 500, kFolder).c_str());
  L.fake_set("GET", items_url(kFolder, 1000).c_str(), 200, page(1000, 234, kFolder).c_str());
  ASSERT_EQ(list(kUserSettings, kFolder.c_str()), 0) << L.last_error();
  // 500 + 500 + 234. The last page is shorter than the limit, which ends the listing without a
  // fourth request.
  EXPECT_EQ(count_items(), 1234);
  // With a total of 1000, two full pages end the listing.
  L.fake_set("GET", items_url(kFolder, 0).c_str(), 200, page(0, 500, kFolder, 1000).c_str());
  L.fake_set("GET", items_url(kFolder, 500).c_str(), 200, page(500, 500, kFolder, 1000).c_str());
  // Taken before the second listing, because the fake goes on counting; an unchanged number shows
  // that page three was not requested again.
  int third = L.fake_calls("GET", items_url(kFolder, 1000).c_str());
  ASSERT_EQ(list(kUserSettings, kFolder.c_str()), 0) << L.last_error();
  EXPECT_EQ(count_items(), 1000);
  EXPECT_EQ(L.fake_calls("GET", items_url(kFolder, 1000).c_str()), third);
}

TEST_P(MediaServer, PagingLimits) {
  user = false;
  token = "KEY0123456789";
  // Full pages of the same ids and no total: stops after 1000 pages.
  L.fake_set("GET", lookup_url(kFolder).c_str(), 200, lookup_answer(kFolder, true).c_str());
  // Each page repeats the ids 100000 to 100499. The duplicates keep the item count at 500, so the
  // page limit is reached and not the item limit.
  std::string full = page(0, 500, kFolder);
  for (int p = 0; p < 1000; ++p) L.fake_set("GET", items_url(kFolder, p * 500).c_str(), 200, full.c_str());
  EXPECT_EQ(list(kKeySettings, kFolder.c_str()), -5);
  EXPECT_STREQ(L.last_error(), "folder needs more than 1000 pages");
  // 100,001 distinct items fail the whole listing.
  L.fake_reset();
  L.fake_set("GET", lookup_url(kFolder).c_str(), 200, lookup_answer(kFolder, true).c_str());
  // 200 full pages and a last one with a single item make 100,001, one over the limit, in far
  // fewer than 1000 pages.
  for (int p = 0; p <= 200; ++p)
    L.fake_set("GET", items_url(kFolder, p * 500).c_str(), 200, page(p * 500, p == 200 ? 1 : 500, kFolder).c_str());
  EXPECT_EQ(list(kKeySettings, kFolder.c_str()), -5);
  EXPECT_STREQ(L.last_error(), "folder has more than 100000 items");
}

// ---- folder checks ----

TEST_P(MediaServer, FolderChecks) {
  arm_signin();
  // Lookup 404: Jellyfin stops before listing; Emby lists, then checks.
  L.fake_set("GET", lookup_url("2222").c_str(), 404, "nope");
  L.fake_set("GET", items_url("2222", 0).c_str(), 200, "{\"Items\":[]}");
  // Emby's check asks for the item under the signed-in user, not through the Ids lookup that is
  // armed above.
  if (!L.jelly) L.fake_set("GET", L.api(kBase + "/Users/42/Items/2222", token).c_str(), 404, "");
  EXPECT_EQ(list(kUserSettings, "2222"), -2);
  EXPECT_STREQ(L.last_error(), "folder 2222 does not exist");
  EXPECT_EQ(L.fake_calls("GET", items_url("2222", 0).c_str()), L.jelly ? 0 : 1);
  // A file.
  std::string file_lookup = L.jelly ? one("3333", false) : "{\"Items\":[" + one("3333", false) + "]}";
  // For Jellyfin this lookup decides the matter before the listing; Emby first gets the empty
  // listing and only then asks what 3333 is.
  L.fake_set("GET", lookup_url("3333").c_str(), 200, file_lookup.c_str());
  L.fake_set("GET", items_url("3333", 0).c_str(), 200, "{\"Items\":[]}");
  if (!L.jelly) L.fake_set("GET", L.api(kBase + "/Users/42/Items/3333", token).c_str(), 200, one("3333", false).c_str());
  EXPECT_EQ(list(kUserSettings, "3333"), -2);
  EXPECT_STREQ(L.last_error(), L.jelly ? "3333 is a file, not a folder" : "folder 3333 does not exist (it is a file)");
  // An empty folder that exists lists as empty.
  arm_folder("4444");
  // An empty listing alone says nothing about whether the folder exists, so the check has to
  // confirm it before 0 items can count as success.
  L.fake_set("GET", items_url("4444", 0).c_str(), 200, "{\"Items\":[]}");
  if (!L.jelly) L.fake_set("GET", L.api(kBase + "/Users/42/Items/4444", token).c_str(), 200, one("4444", true).c_str());
  EXPECT_EQ(list(kUserSettings, "4444"), 0) << L.last_error();
  EXPECT_EQ(count_items(), 0);
}

TEST(MediaServerEmby, LegacyTreeCarriesNoUserId) {
  MsLib& L = MsLib::get_lib(false);
  L.use_fake();
  L.fake_reset();
  L.forget_tokens();
  // In the legacy tree a password sign-in still supplies the token, but the requests carry no
  // UserId, so the URLs are spelled out here instead of built with the fixture's helpers.
  std::string s = R"({"FullUrl":"http://ms.test:8096","UserName":"alice","Password":"pw","EmbyTree":"legacy"})";
  L.fake_set("POST", L.signin(kBase).c_str(), 200, kSignIn.c_str());
  std::string u = kBase + "/Items?ParentId=1111&Fields=ParentId%2CProductionYear%2CSize%2CProviderIds%2CContainer"
                          "&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit=500&api_key=tok123abc";
  // The item names parent 9 although 1111 was asked for, which makes the plug-in doubt that the
  // server applied the filter.
  L.fake_set("GET", u.c_str(), 200, "{\"Items\":[{\"Id\":\"5\",\"ParentId\":\"9\"}]}");
  std::string lk = kBase + "/Items?Ids=1111&Fields=ParentId%2CSize%2CContainer&api_key=tok123abc";
  L.fake_set("GET", lk.c_str(), 200, "{\"Items\":[{\"Id\":\"1111\",\"IsFolder\":true}]}");
  char out[4096];
  // An item of another parent triggers the check through the items lookup; the folder exists.
  ASSERT_EQ(L.list(s.c_str(), "1111", out, sizeof out), 0) << L.last_error();
  EXPECT_EQ(L.fake_calls("GET", lk.c_str()), 1);
  L.forget_tokens();
}

// ---- playback ----

TEST_P(MediaServer, PlaybackAnswer) {
  arm_signin();
  std::string extra = R"(,"ProductionYear":2001,"Container":"avi")";
  // The year and the container sit on the item, the size on the media source, so the checks below
  // can tell where each value came from.
  std::string ans = L.jelly && user ? one("5555", false, extra) : "{\"Items\":[" + one("5555", false, extra) + "]}";
  L.fake_set("GET", lookup_url("5555").c_str(), 200, ans.c_str());
  // The GET is refused with 405, so the answer has to come from a POST to the same URL.
  L.fake_set("GET", playback_url("5555").c_str(), 405, "");
  L.fake_set("POST", playback_url("5555").c_str(), 200,
             R"({"MediaSources":[{"Id":"abcdefabcdefabcdefabcdefabcdefab","Size":1234,"Container":"mkv"}]})");
  // "nope" is not an item id, so the search moves on from path to Key.
  ASSERT_EQ(L.stream_url(kUserSettings.c_str(), R"({"path":"nope","Key":"5555"})", out, sizeof out), 0)
      << L.last_error();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(std::string(out)));
  std::string url(d.root().get("url").get_str());
  EXPECT_EQ(url.find("api_key"), std::string::npos) << url;
  EXPECT_EQ(url.find(token), std::string::npos) << url;
  EXPECT_EQ(d.root().get("size").get_sint(), 1234);
  // The media source says mkv and the item says avi; the source wins.
  EXPECT_EQ(d.root().get("container").get_str(), "mkv");
  if (L.jelly) {
    // Jellyfin names the media source in the URL, while Emby returns it as a separate field. The
    // token travels in the headers in both cases.
    EXPECT_EQ(url, kBase + "/videos/5555/stream?static=true&MediaSourceId=abcdefabcdefabcdefabcdefabcdefab");
    std::string a(d.root().get("headers").get("Authorization").get_str());
    EXPECT_NE(a.find("Token=\"tok123abc\""), std::string::npos);
    EXPECT_EQ(d.root().get("year").get_uint(), 2001u);
  } else {
    EXPECT_EQ(url, kBase + "/videos/5555/stream?static=true");
    EXPECT_EQ(d.root().get("headers").get("X-Emby-Token").get_str(), "tok123abc");
    EXPECT_EQ(d.root().get("media_source_id").get_str(), "abcdefabcdefabcdefabcdefabcdefab");
  }
  // The POST fallback sends an empty JSON object, not an empty body.
  EXPECT_EQ(L.fake_last_body(playback_url("5555").c_str()), std::string("{}"));
  // No media sources; a folder; a bad entry.
  L.fake_set("POST", playback_url("5555").c_str(), 200, R"({"MediaSources":[]})");
  // An entry may also be a bare JSON string with the id. An empty array is a valid answer with
  // nothing to play, hence -6; the object in the next case is a malformed answer, hence -5.
  EXPECT_EQ(L.stream_url(kUserSettings.c_str(), "\"5555\"", out, sizeof out), -6);
  EXPECT_EQ(std::string(L.last_error()),
            L.jelly ? "item 5555 has no MediaSources to stream" : "item 5555 has no media source");
  L.fake_set("POST", playback_url("5555").c_str(), 200, R"({"MediaSources":{}})");
  EXPECT_EQ(L.stream_url(kUserSettings.c_str(), "\"5555\"", out, sizeof out), -5);
  EXPECT_STREQ(L.last_error(), "PlaybackInfo MediaSources is not an array");
  L.fake_set("GET", lookup_url("6666").c_str(), 200, lookup_answer("6666", true).c_str());
  EXPECT_EQ(L.stream_url(kUserSettings.c_str(), "{\"id\":\"6666\"}", out, sizeof out), -2);
  EXPECT_STREQ(L.last_error(), "item 6666 is a folder, not a playable file");
  EXPECT_EQ(L.stream_url(kUserSettings.c_str(), "not json", out, sizeof out), -2);
  // Both plug-ins use this same wording, Jellyfin included.
  EXPECT_STREQ(L.last_error(), "entry has no Emby item id (\"id\", \"path\" or \"Key\")");
  L.forget_tokens();
}

// ---- validation ----

TEST_P(MediaServer, Validation) {
  std::string info = R"({"Id":"srv1","ServerName":"Home","Version":"10.9","ProductName":"Media Server"})";
  L.fake_set("GET", (kBase + "/System/Info/Public").c_str(), 200, info.c_str());
  // The public info needs no credentials, so the key is tested with a second request to
  // /System/Info.
  L.fake_set("GET", L.api(kBase + "/System/Info", "KEY0123456789").c_str(), 200, "{}");
  ASSERT_EQ(L.validate(kKeySettings.c_str(), out, sizeof out), 0) << L.last_error();
  if (L.jelly)
    EXPECT_STREQ(out, R"({"FullUrl":"http://ms.test:8096","ID":"srv1","ServerName":"Home","ServerVersion":"10.9"})");
  else
    EXPECT_STREQ(out, R"({"FullUrl":"http://ms.test:8096","ID":"srv1"})");
  std::string with_id = R"({"FullUrl":"http://ms.test:8096","APIKey":"KEY0123456789","ID":"mine"})";
  ASSERT_EQ(L.validate(with_id.c_str(), out, sizeof out), 0);
  // Settings that already have an ID keep it: the answer leaves the field out instead of offering
  // the server's own.
  EXPECT_EQ(std::string(out).find("\"ID\""), std::string::npos);
  // A revoked key.
  L.fake_set("GET", L.api(kBase + "/System/Info", "KEY0123456789").c_str(), 401, "");
  EXPECT_EQ(L.validate(kKeySettings.c_str(), out, sizeof out), -1);
  EXPECT_EQ(std::string(L.last_error()).rfind("APIKey check: ", 0), 0u) << L.last_error();
  EXPECT_EQ(std::string(L.last_error()).find("KEY0123456789"), std::string::npos);
  // A sign-in during validation fills the cache for the next list.
  arm_signin();
  ASSERT_EQ(L.validate(kUserSettings.c_str(), out, sizeof out), 0) << L.last_error();
  L.fake_set("GET", (L.jelly ? kBase + "/UserViews" : items_url("", 0)).c_str(), 200, "{\"Items\":[]}");
  ASSERT_EQ(list(kUserSettings, ""), 0) << L.last_error();
  // One sign-in serves both the validation and the listing that follows.
  EXPECT_EQ(L.fake_calls("POST", L.signin(kBase).c_str()), 1);
  // Not a media server.
  L.fake_set("GET", (kBase + "/System/Info/Public").c_str(), 200, R"({"Id":"x"})");
  // An Id without a Version is not enough to recognise a media server.
  EXPECT_EQ(L.validate(kKeySettings.c_str(), out, sizeof out), -5);
  L.forget_tokens();
}

TEST(MediaServerEmby, ValidationRetriesUnderEmbyAndRefusesJellyfin) {
  MsLib& L = MsLib::get_lib(false);
  L.use_fake();
  L.fake_reset();
  char out[4096];
  std::string info = R"({"Id":"srv1","Version":"4.8","ProductName":"Emby Server"})";
  // The root answers 404, so validation tries again under /emby. The FullUrl it returns includes
  // that path, and the key check already uses it.
  L.fake_set("GET", (kBase + "/System/Info/Public").c_str(), 404, "");
  L.fake_set("GET", (kBase + "/emby/System/Info/Public").c_str(), 200, info.c_str());
  L.fake_set("GET", (kBase + "/emby/System/Info?api_key=KEY0123456789").c_str(), 200, "{}");
  ASSERT_EQ(L.validate(kKeySettings.c_str(), out, sizeof out), 0) << L.last_error();
  EXPECT_STREQ(out, R"({"FullUrl":"http://ms.test:8096/emby","ID":"srv1"})");
  // A base already under /Emby is not extended.
  L.fake_reset();
  EXPECT_EQ(L.validate(R"({"FullUrl":"http://ms.test:8096/Emby","APIKey":"KEY0123456789"})", out, sizeof out), -8);
  // A single request shows that there was no retry; /Emby is recognised in spite of its capital.
  EXPECT_EQ(L.fake_calls(nullptr, nullptr), 1);
  L.fake_set("GET", (kBase + "/System/Info/Public").c_str(), 200,
             R"({"Id":"j","Version":"10.9","ProductName":"JellyFin Server"})");
  EXPECT_EQ(L.validate(kKeySettings.c_str(), out, sizeof out), -8);
  // The product name is matched without regard to case, as the odd spelling "JellyFin" shows.
  EXPECT_STREQ(L.last_error(), "the server at FullUrl is Jellyfin, not Emby: use the JELLYFIN handler");
}

TEST_P(MediaServer, PasswordIsScrubbedFromMessages) {
  // The server echoes the password back in its refusal.
  L.fake_set("POST", L.signin(kBase).c_str(), 500, "bad password s3cret-pw for alice");
  EXPECT_EQ(list(kUserSettings, ""), -4);
  EXPECT_EQ(std::string(L.last_error()).find("s3cret-pw"), std::string::npos) << L.last_error();
  // Only the secret is replaced; the server's words around it stay readable.
  EXPECT_NE(std::string(L.last_error()).find("bad password ***"), std::string::npos) << L.last_error();
  EXPECT_EQ(std::string(out).find("s3cret-pw"), std::string::npos);
  // Three-byte secrets stay.
  std::string s = R"({"FullUrl":"http://ms.test:8096","UserName":"alice","Password":"abc"})";
  // A secret this short also turns up inside ordinary words, and masking it would garble messages.
  L.fake_set("POST", L.signin(kBase).c_str(), 500, "abc");
  EXPECT_EQ(list(s, ""), -4);
  EXPECT_NE(std::string(L.last_error()).find(": abc"), std::string::npos);
}

// ---- fakes ----

TEST_P(MediaServer, FakeRules) {
  // The fakes check their arguments differently: Jellyfin's takes statuses from 100 to 599 and
  // needs a failure text, while Emby's refuses the method PUT.
  if (L.jelly) {
    EXPECT_EQ(L.fake_set("GET", "u", 99, ""), -8);
    EXPECT_EQ(L.fake_set("GET", "u", 600, ""), -8);
    EXPECT_EQ(L.fake_fail("GET", "u", nullptr), -8);
  } else {
    EXPECT_EQ(L.fake_set("PUT", "u", 200, ""), -8);
  }
  EXPECT_EQ(L.fake_set("GET", "u", 200, "x"), 0);
  const quorvane_io* io = L.io_fake();
  char* body = nullptr;
  char* err = nullptr;
  int64_t st = 0;
  // A 404 is still a completed exchange, so the call returns 0 and the status carries the outcome.
  ASSERT_EQ(io->http_get(io->ctx, "missing", &body, &st, &err), 0);
  EXPECT_EQ(st, 404);
  EXPECT_STREQ(body, L.jelly ? "Not Found" : "The requested resource could not be found.");
  // The body came from the fake's allocator and has to go back through the same io.
  io->free_buf(io->ctx, body);
  EXPECT_STREQ(L.fake_last_url(), "missing");
  EXPECT_EQ(L.fake_calls(nullptr, nullptr), 1);
  L.fake_reset();
  EXPECT_STREQ(L.fake_last_url(), "");
  EXPECT_EQ(L.fake_calls(nullptr, nullptr), 0);
}

// ---- the registry's conformance suite ----

TEST_P(MediaServer, RegistryConformance) {
  user = false;
  token = "KEY0123456789";
  std::string info = R"({"Id":"srv1","Version":"10.9","ProductName":"Media Server"})";
  L.fake_set("GET", (kBase + "/System/Info/Public").c_str(), 200, info.c_str());
  L.fake_set("GET", L.api(kBase + "/System/Info", token).c_str(), 200, "{}");
  // The listing holds 100000 to 100002 as files, so the entry 100001 used below is one that it
  // offered.
  L.fake_set("GET", (L.jelly ? kBase + "/UserViews" : items_url("", 0)).c_str(), 200, page(0, 3, "1").c_str());
  L.fake_set("GET", lookup_url("100001").c_str(), 200, lookup_answer("100001", false).c_str());
  L.fake_set("GET", playback_url("100001").c_str(), 200, R"({"MediaSources":[{"Id":"1","Size":5}]})");
  // The suite gets the fake as its io and one playable entry, so the requests it makes have to be
  // armed above; an unarmed one would answer 404.
  int fails = tprch_conformance(L.get(), L.io_fake(), kKeySettings.c_str(), R"({"id":"100001"})", nullptr);
  EXPECT_EQ(fails, 0) << tprch_result();
}

}  // namespace
