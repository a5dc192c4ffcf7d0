// The media-server and debrid-service reference records over the fake transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tprch.h"

namespace {

// Drives the two reference records through the public calls and checks the URLs they request, how
// they reshape replies and how they turn failures into return codes. Each test loads canned
// replies with routes(), calls an operation with a settings string, then reads the shared result,
// last error, call counter or last URL. Those are overwritten by later calls, so checks follow the
// call they belong to. The media record's list and stream_url need the FullUrl that validate adds,
// while the debrid record works from its APIKey and ApiOrigin.
class TprchReference : public ::testing::Test {
 protected:
  // Registration must follow tprch_reset, which empties the registry. A failed ASSERT here makes
  // GoogleTest skip the test body, so no test runs with half the records.
  void SetUp() override {
    tprch_reset();
    tprch_fake_io_reset();
    tprch_set_io(tprch_fake_io());
    ASSERT_EQ(tprch_register(tprch_fake_handler(0)), 0);
    ASSERT_EQ(tprch_register(tprch_fake_handler(1)), 0);
  }
  void TearDown() override {
    tprch_reset();
    tprch_fake_io_reset();
  }
  // Replaces the whole route table. ASSERT returns only from this helper, so after a bad table the
  // test is marked failed but its body carries on.
  static void routes(const std::string& r) { ASSERT_EQ(tprch_fake_io_load(r.c_str()), 0) << tprch_last_error(); }
};

// The smallest reply that media validate accepts: a body with a "Version" member, given for any
// URL.
const std::string kInfo = "{\"*\":{\"body\":\"{\\\"Version\\\":\\\"10.9\\\"}\"}}";

TEST_F(TprchReference, Handout) {
  EXPECT_STREQ(tprch_fake_handler(0)->runtime_type, "JELLYFIN");
  EXPECT_EQ(tprch_fake_handler(0)->caps, 0x33u);
  EXPECT_STREQ(tprch_fake_handler(1)->runtime_type, "ALLDEBRID");
  EXPECT_EQ(tprch_fake_handler(1)->caps, 0x27u);
  // Only indexes 0 and 1 hold records; others give null.
  EXPECT_EQ(tprch_fake_handler(2), nullptr);
  EXPECT_EQ(tprch_fake_handler(-1), nullptr);
}

TEST_F(TprchReference, MediaValidateBuildsFullUrl) {
  routes(kInfo);
  tprch_set_id_seed(1);
  struct Case {
    const char* extra;
    const char* url;  // requested
  } cases[] = {
      {"\"ServerUrl\":\"https://media.test:8920/jf?x#y\"", "http://media.test:8096/System/Info/Public"},
      {"\"ServerUrl\":\"media.test:8920\",\"ServerPort\":\"1\"", "http://media.test:8920:1/System/Info/Public"},
      {"\"ServerUrl\":\"h\",\"UseHttps\":\" TRUE \"", "https://h:8096/System/Info/Public"},
      {"\"ServerUrl\":\"h\",\"UseHttps\":\"yes\"", "http://h:8096/System/Info/Public"},
      {"\"ServerUrl\":\"h\",\"UseHttps\":1", "http://h:8096/System/Info/Public"},
      {"\"ServerUrl\":\"h\",\"UseHttps\":\"truex\"", "http://h:8096/System/Info/Public"},
      {"\"ServerUrl\":\"h\",\"UseHttps\":true,\"ServerPort\":\"\"", "https://h:8096/System/Info/Public"},
  };
  for (const Case& c : cases) {
    std::string s = std::string("{\"RuntimeType\":\"JELLYFIN\",") + c.extra + "}";
    ASSERT_EQ(tprch_validate(s.c_str()), 0) << s << ": " << tprch_last_error();
    EXPECT_STREQ(tprch_fake_io_last_url(), c.url);
    std::string full = c.url;
    full.resize(full.size() - strlen("/System/Info/Public"));
    EXPECT_NE(std::string(tprch_result()).find("\"FullUrl\":\"" + full + "\""), std::string::npos) << tprch_result();
  }
}

TEST_F(TprchReference, MediaValidateFailures) {
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"JELLYFIN\"}"), -8);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.validate: config: ServerUrl is empty");
  // A bare scheme leaves no host, which counts as an empty ServerUrl.
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"JELLYFIN\",\"ServerUrl\":\"http://\"}"), -8);
  // The lower-case "version" does not satisfy the check for "Version", although the request itself
  // succeeded.
  routes("{\"*\":{\"body\":\"{\\\"version\\\":1}\"}}");
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"JELLYFIN\",\"ServerUrl\":\"h\"}"), -5);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.validate: protocol: no Version in /System/Info/Public");
  struct Code {
    int status;
    int rc;
  } codes[] = {{401, -1}, {403, -1}, {404, -2}, {429, -3}, {500, -4}, {503, -4}, {302, -5}, {418, -5}};
  for (const Code& c : codes) {
    // The body contains the quoted word Version on purpose: the status must decide the result
    // before the body is looked at.
    routes("{\"*\":{\"code\":" + std::to_string(c.status) + ",\"body\":\"\\\"Version\\\"\"}}");
    EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"JELLYFIN\",\"ServerUrl\":\"h\"}"), c.rc) << c.status;
  }
  // Reads the text left by the last case, 418, which like 302 falls into the protocol group.
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.validate: protocol: server did not answer /System/Info/Public");
}

TEST_F(TprchReference, MediaList) {
  const char* s = "{\"RuntimeType\":\"JELLYFIN\",\"FullUrl\":\"http://m:8096\",\"APIKey\":\"k y\"}";
  // The route spells out the exact URL and "*" answers 404, so a wrongly escaped key makes the
  // listing fail. Of the seven items only Films and Movie survive: the others lack an Id, have an
  // empty name, have a slash in the name, or are not usable objects.
  routes("{\"http://m:8096/Items?api_key=k%20y\":{\"body\":\"{\\\"Items\\\":["
         "{\\\"Name\\\":\\\"Films\\\",\\\"Id\\\":\\\"f1\\\",\\\"IsFolder\\\":true},"
         "{\\\"Name\\\":\\\"NoId\\\"},{\\\"Name\\\":\\\"\\\",\\\"Id\\\":\\\"e\\\"},{\\\"Name\\\":\\\"a/b\\\",\\\"Id\\\":\\\"s\\\"},{},5,"
         "{\\\"Name\\\":\\\"Movie\\\",\\\"Id\\\":\\\"m2\\\",\\\"Size\\\":12,\\\"ProductionYear\\\":1999}]}\"},"
         "\"*\":{\"code\":404}}");
  ASSERT_EQ(tprch_list(s, ""), 0) << tprch_last_error();
  // A missing Size becomes -1 and a missing IsFolder becomes false, while year appears only for
  // the item that has a ProductionYear.
  EXPECT_STREQ(tprch_result(),
               "[{\"name\":\"Films\",\"path\":\"/f1\",\"folder\":true,\"size\":-1,\"title\":\"Films\",\"id\":\"f1\"},"
               "{\"name\":\"Movie\",\"path\":\"/m2\",\"folder\":false,\"size\":12,\"title\":\"Movie\",\"year\":1999,\"id\":\"m2\"}]");
  EXPECT_EQ(tprch_list(s, "/abc"), -2);
  EXPECT_STREQ(tprch_fake_io_last_url(), "http://m:8096/Items?ParentId=%2Fabc&api_key=k%20y");
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.list: not found: folder not found");
  routes("{\"*\":{\"body\":\"{\\\"Items\\\":{}}\"}}");
  EXPECT_EQ(tprch_list(s, ""), -5);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.list: protocol: Items is not an array");
  routes("{\"*\":{\"code\":500}}");
  EXPECT_EQ(tprch_list(s, ""), -4);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.list: network: Items request failed");
  // FullUrl is not derived from ServerUrl at this point; validate has to supply it first.
  EXPECT_EQ(tprch_list("{\"RuntimeType\":\"JELLYFIN\"}", ""), -8);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.list: config: FullUrl is empty: validate first");
}

TEST_F(TprchReference, MediaStream) {
  const char* s = "{\"RuntimeType\":\"JELLYFIN\",\"FullUrl\":\"http://m:8096\",\"APIKey\":\"tok\"}";
  ASSERT_EQ(tprch_stream_url(s, "{\"id\":\"a b\"}"), 0) << tprch_last_error();
  EXPECT_STREQ(tprch_result(), "{\"url\":\"http://m:8096/Videos/a%20b/stream?static=true\",\"headers\":{\"X-Emby-Token\":\"tok\"}}");
  // The stream URL is put together from FullUrl and the percent-encoded id alone, so no request
  // goes out, and the key travels in a header instead of the URL.
  EXPECT_EQ(tprch_fake_io_calls(), 0);
  EXPECT_EQ(tprch_stream_url(s, "{\"id\":\"\"}"), -2);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.stream_url: not found: entry has no id");
  EXPECT_EQ(tprch_stream_url("{\"RuntimeType\":\"JELLYFIN\"}", "{\"id\":\"x\"}"), -8);
  EXPECT_STREQ(tprch_last_error(), "JELLYFIN.stream_url: config: FullUrl is empty");
  // This record's caps, 0x33, lack the 0x04 bit that ALLDEBRID's 0x27 has, and download is refused
  // with -6.
  EXPECT_EQ(tprch_download(s, "{}"), -6);
}

// ApiOrigin has to stay equal to kBase below and APIKey to the K1 in the routes, or the exact-URL
// routes no longer match.
const char* kAd = "{\"RuntimeType\":\"ALLDEBRID\",\"APIKey\":\"K1\",\"ApiOrigin\":\"https://ad.test\"}";
const std::string kBase = "https://ad.test";

// Wraps data in the service's success envelope and returns it as a route. The envelope is itself
// JSON inside a JSON string, so quotes and backslashes are escaped once more: {"status" turns into
// {\"status\". Control characters are not escaped, so data must not contain line breaks.
std::string ok(const std::string& data) {
  std::string b = "{\"status\":\"success\",\"data\":" + data + "}";
  std::string esc;
  for (char c : b) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  return "{\"body\":\"" + esc + "\"}";
}

TEST_F(TprchReference, DebridValidateAndEnvelope) {
  routes("{\"" + kBase + "/v4/user?agent=tarvelplayer&apikey=K1\":" + ok("{}") + "}");
  tprch_set_id_seed(3);
  ASSERT_EQ(tprch_validate(kAd), 0) << tprch_last_error();
  // rfind with position 0 is a prefix test. Validate must return the settings text unchanged,
  // minus its closing brace, followed by an ID member; the ID's value is not checked.
  EXPECT_EQ(std::string(tprch_result()).rfind(std::string(kAd).substr(0, strlen(kAd) - 1) + ",\"ID\":\"", 0), 0u);
  EXPECT_EQ(tprch_validate("{\"RuntimeType\":\"ALLDEBRID\"}"), -8);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.validate: config: APIKey is empty");
  // The first seven cases arrive with status 200, so the code has to come from the envelope: an
  // AUTH_ error gives -1, the magnet and link errors -2, and an error without a code, a malformed
  // envelope or non-JSON gives -5. The last two fail below the envelope, by HTTP status and by
  // transport.
  struct Case {
    std::string route;
    int rc;
  } cases[] = {
      {"{\"body\":\"{\\\"status\\\":\\\"error\\\",\\\"error\\\":{\\\"code\\\":\\\"AUTH_BAD_APIKEY\\\"}}\"}", -1},
      {"{\"body\":\"{\\\"status\\\":\\\"error\\\",\\\"error\\\":{\\\"code\\\":\\\"MAGNET_INVALID_ID\\\"}}\"}", -2},
      {"{\"body\":\"{\\\"status\\\":\\\"error\\\",\\\"error\\\":{\\\"code\\\":\\\"LINK_HOST_NOT_SUPPORTED\\\"}}\"}", -2},
      {"{\"body\":\"{\\\"status\\\":\\\"error\\\"}\"}", -5},
      {"{\"body\":\"{\\\"status\\\":1}\"}", -5},
      {"{\"body\":\"{}\"}", -5},
      {"{\"body\":\"not json\"}", -5},
      {"{\"code\":429}", -3},
      {"{\"fail\":\"down\"}", -4},
  };
  for (const Case& c : cases) {
    routes("{\"*\":" + c.route + "}");
    EXPECT_EQ(tprch_validate(kAd), c.rc) << c.route;
    EXPECT_NE(std::string(tprch_last_error()).find("user request failed"), std::string::npos);
  }
}

TEST_F(TprchReference, DebridList) {
  // Magnet 13 is dropped for its empty filename and "14" for its string id; 15 stays with size -1
  // although it has no links.
  std::string mags =
      "{\"magnets\":[{\"id\":12,\"filename\":\"Show\",\"size\":100,\"links\":["
      "{\"filename\":\"e1.mkv\",\"link\":\"L1\",\"size\":5},{\"filename\":\"bad/name\",\"link\":\"L2\"},"
      "{\"filename\":\"e3.mkv\",\"link\":\"L3\"}]},{\"id\":13,\"filename\":\"\"},{\"id\":\"14\",\"filename\":\"x\"},"
      "{\"id\":15,\"filename\":\"NoLinks\"}]}";
  routes("{\"" + kBase + "/v4/magnet/status?agent=tarvelplayer&apikey=K1\":" + ok(mags) + "}");
  ASSERT_EQ(tprch_list(kAd, ""), 0) << tprch_last_error();
  EXPECT_STREQ(tprch_result(), "[{\"name\":\"Show\",\"path\":\"/m12\",\"folder\":true,\"size\":100},"
                               "{\"name\":\"NoLinks\",\"path\":\"/m15\",\"folder\":true,\"size\":-1}]");
  ASSERT_EQ(tprch_list(kAd, "m12"), 0) << tprch_last_error();
  // The number in the path is the position in the reply's links array, not in the filtered result.
  // Leaving out "bad/name" at position 1 therefore gives /m12/0 and /m12/2.
  EXPECT_STREQ(tprch_result(),
               "[{\"name\":\"e1.mkv\",\"path\":\"/m12/0\",\"folder\":false,\"size\":5,\"locator\":\"L1\"},"
               "{\"name\":\"e3.mkv\",\"path\":\"/m12/2\",\"folder\":false,\"size\":-1,\"locator\":\"L3\"}]");
  ASSERT_EQ(tprch_list(kAd, "m15"), 0);
  EXPECT_STREQ(tprch_result(), "[]");
  int calls = tprch_fake_io_calls();
  // A folder path must be "m" followed by digits and nothing more.
  for (const char* p : {"12", "m", "m-1", "m12x", "x12"}) {
    EXPECT_EQ(tprch_list(kAd, p), -2) << p;
    EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.list: not found: no such folder");
  }
  EXPECT_EQ(tprch_fake_io_calls(), calls);  // refused before any request
  // Well formed but absent from the reply, so unlike the paths above it is refused only after the
  // list has been searched.
  EXPECT_EQ(tprch_list(kAd, "m99"), -2);
  routes("{\"*\":" + ok("{\"magnets\":{}}") + "}");
  EXPECT_EQ(tprch_list(kAd, ""), -5);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.list: protocol: magnets is not an array");
}

TEST_F(TprchReference, DebridStream) {
  // The locator goes into the query percent-encoded; an unescaped one would miss this route.
  routes("{\"" + kBase + "/v4/link/unlock?agent=tarvelplayer&apikey=K1&link=https%3A%2F%2Fh%2Ff\":" +
         ok("{\"link\":\"https://cdn/f\"}") + "}");
  ASSERT_EQ(tprch_stream_url(kAd, "{\"locator\":\"https://h/f\"}"), 0) << tprch_last_error();
  EXPECT_STREQ(tprch_result(), "{\"url\":\"https://cdn/f\"}");
  EXPECT_EQ(tprch_stream_url(kAd, "{\"id\":1}"), -2);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.stream_url: not found: entry has no locator");
  routes("{\"*\":" + ok("{\"link\":\"\"}") + "}");
  // An unlock that succeeds but carries an empty link is a protocol failure, whereas an entry
  // without a locator is "not found".
  EXPECT_EQ(tprch_stream_url(kAd, "{\"locator\":\"x\"}"), -5);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.stream_url: protocol: unlock has no link");
}

TEST_F(TprchReference, DebridDownload) {
  std::string q = kBase + "/v4/";
  std::string k = "?agent=tarvelplayer&apikey=K1";
  // Routes for the whole chain: upload gives id 7, status for that id gives its links, unlock
  // turns one into a URL. Status for a single id holds "magnets" as an object, not an array. The
  // largest link is chosen and the first wins a tie, so B beats C at size 9; only B has an unlock
  // route. The text stops before the unlock reply, so each user appends that and the closing
  // brace.
  std::string ready = "{\"" + q + "magnet/upload" + k + "&magnets[]=magnet%3A%3Fxt\":" +
                      ok("{\"magnets\":[{\"id\":7,\"ready\":true}]}") + ",\"" + q + "magnet/status" + k + "&id=7\":" +
                      ok("{\"magnets\":{\"links\":[{\"link\":\"A\",\"size\":5},{\"link\":\"B\",\"size\":9},"
                         "{\"link\":\"C\",\"size\":9},{\"link\":\"D\"}]}}") +
                      ",\"" + q + "link/unlock" + k + "&link=B\":";
  routes(ready + ok("{\"link\":\"https://cdn/B\",\"filename\":\"b.mkv\",\"filesize\":900}") + "}");
  ASSERT_EQ(tprch_download(kAd, "{\"Link\":\"magnet:?xt\"}"), 0) << tprch_last_error();
  EXPECT_STREQ(tprch_result(),
               "{\"InstantURL\":\"https://cdn/B\",\"InstantName\":\"b.mkv\",\"InstantSize\":900,\"Payload\":{\"id\":7}}");
  // Without filename and filesize in the unlock reply, the name becomes null and the size falls
  // back to the chosen link's 9.
  routes(ready + ok("{\"link\":\"https://cdn/B\"}") + "}");
  ASSERT_EQ(tprch_download(kAd, "{\"Link\":\"magnet:?xt\"}"), 0) << tprch_last_error();
  EXPECT_STREQ(tprch_result(), "{\"InstantURL\":\"https://cdn/B\",\"InstantName\":null,\"InstantSize\":9,\"Payload\":{\"id\":7}}");

  routes("{\"*\":" + ok("{\"magnets\":[{\"id\":8,\"ready\":false}]}") + "}");
  // This zeroes the call counter for the exact counts below, but it also empties the route table,
  // so the routes have to be loaded after it.
  tprch_fake_io_reset();
  routes("{\"*\":" + ok("{\"magnets\":[{\"id\":8,\"ready\":false}]}") + "}");
  EXPECT_EQ(tprch_download(kAd, "{\"Link\":\"m\"}"), -2);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.download: not found: not instantly available (kept)");
  EXPECT_EQ(tprch_fake_io_calls(), 1);
  EXPECT_EQ(tprch_download(kAd, "{\"Link\":\"m\",\"KeepInstantOnly\":true}"), -2);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.download: not found: not instantly available (deleted, KeepInstantOnly)");
  // One call from the first attempt, then an upload and a delete make 3. Without KeepInstantOnly
  // the magnet that is not ready stays on the service and no delete is sent.
  EXPECT_EQ(tprch_fake_io_calls(), 3);
  EXPECT_EQ(std::string(tprch_fake_io_last_url()), q + "magnet/delete" + k + "&id=8");

  EXPECT_EQ(tprch_download(kAd, "{\"Link\":\"\"}"), -8);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.download: config: config has no Link");
  // A Link of 1001 characters is refused as a config error, like an empty one.
  EXPECT_EQ(tprch_download(kAd, ("{\"Link\":\"" + std::string(1001, ' ') + "\"}").c_str()), -8);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.download: config: Link too long");
  routes("{\"*\":" + ok("{\"magnets\":[]}") + "}");
  EXPECT_EQ(tprch_download(kAd, "{\"Link\":\"m\"}"), -5);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.download: protocol: upload has no magnet id");
  // Being marked ready is not enough: an empty links array leaves nothing to unlock and ends as a
  // protocol failure.
  routes("{\"*\":" + ok("{\"magnets\":[{\"id\":9,\"ready\":true,\"links\":[]}]}") + "}");
  EXPECT_EQ(tprch_download(kAd, "{\"Link\":\"m\"}"), -5);
  EXPECT_STREQ(tprch_last_error(), "ALLDEBRID.download: protocol: ready magnet has no links");
}

}  // namespace
