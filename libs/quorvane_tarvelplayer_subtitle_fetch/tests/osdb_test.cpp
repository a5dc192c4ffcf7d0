// OpenSubtitles: login and token, the request structs, re-login, answer kinds
// and downloads (base64 of gzip).
#include <string>

#include "scripted_io.h"

namespace {

using Osdb = SubfetchTest;

std::string ok_status() { return xml_string("200 OK"); }
// Tests pass different tokens so that a later request body shows which login it relied on.
std::string login(const char* token = "T1") {
  return xml_struct_answer({{"status", ok_status()}, {"token", xml_string(token)}});
}
std::string status_only(const char* s) { return xml_struct_answer({{"status", xml_string(s)}}); }
// data is placed as raw XML-RPC value contents, so a test can pass an array, a nil, a boolean or a
// struct to try each kind of answer.
std::string search_answer(const std::string& data) { return xml_struct_answer({{"status", ok_status()}, {"data", data}}); }
std::string sub(const std::string& members) { return "<value><struct>" + members + "</struct></value>"; }
// The value goes in without XML escaping, so callers must pass text that is already valid inside
// an element.
std::string m(const char* name, const std::string& v) {
  return std::string("<member><name>") + name + "</name><value><string>" + v + "</string></value></member>";
}
// The entry carries id 11 although the download tests ask for 55, so those tests pass without the
// two ids matching.
std::string download_answer(const std::string& b64) {
  return search_answer("<array><data>" + sub(m("idsubtitlefile", "11") + m("data", b64)) + "</data></array>");
}

TEST_F(Osdb, LogsInOnceAndSendsTheSearchStruct) {
  ScriptedIo io;
  io.install();
  // Three entries are sent but two results are expected: the middle one has an empty
  // IDSubtitleFile and is skipped, so entry 102 becomes result 1.
  io.reply(200, login())
      .reply(200, search_answer("<array><data>" +
                                sub(m("IDSubtitleFile", "101") + m("SubFileName", "Movie.srt") + m("ISO639", "en") +
                                    m("SubLanguageID", "eng") + m("SubFormat", "srt")) +
                                sub(m("IDSubtitleFile", "")) +
                                sub(m("IDSubtitleFile", "102") + m("SubLanguageID", "fre") +
                                    m("SubFormat", "abcdefghijklmnop")) +
                                "</data></array>"));
  // With both a hash and a non-zero size the search goes by hash, and the file name "x" is not
  // sent.
  ASSERT_EQ(tpsubfetch_search(nullptr, "0123456789abcdef", 1234, "x", "en,fr", 2), TPSF_OK);
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].content_type, "text/xml");
  EXPECT_EQ(io.calls[0].body,
            "<?xml version=\"1.0\"?><methodCall><methodName>LogIn</methodName><params>"
            "<param><value><string></string></value></param><param><value><string></string></value></param>"
            "<param><value><string></string></value></param><param><value><string>qmzlwexn</string></value></param>"
            "</params></methodCall>");
  // XML-RPC parameters are positional: the token comes first, then the array of search structs,
  // then the options with the limit. The two-letter codes en,fr go out as eng,fre. The file size
  // travels as a double because an XML-RPC int has only 32 bits, too few for large video files.
  EXPECT_EQ(io.calls[1].body,
            "<?xml version=\"1.0\"?><methodCall><methodName>SearchSubtitles</methodName><params>"
            "<param><value><string>T1</string></value></param>"
            "<param><value><array><data><value><struct>"
            "<member><name>sublanguageid</name><value><string>eng,fre</string></value></member>"
            "<member><name>moviehash</name><value><string>0123456789abcdef</string></value></member>"
            "<member><name>moviebytesize</name><value><double>1234</double></value></member>"
            "</struct></value></data></array></value></param>"
            "<param><value><struct><member><name>limit</name><value><int>100</int></value></member></struct></value></param>"
            "</params></methodCall>");
  ASSERT_EQ(tpsubfetch_result_count(), 2);
  EXPECT_STREQ(tpsubfetch_result_filename(0), "Movie.srt");
  EXPECT_STREQ(tpsubfetch_result_language(0), "en");
  EXPECT_STREQ(tpsubfetch_result_ext(0), ".srt");
  EXPECT_STREQ(tpsubfetch_result_id(0), "101");
  EXPECT_STREQ(tpsubfetch_result_filename(1), "");
  // The first entry has ISO639 and reports "en"; this one lacks it, so SubLanguageID is used as it
  // stands.
  EXPECT_STREQ(tpsubfetch_result_language(1), "fre");
  // A SubFormat of 16 letters is not taken as an extension, and the result gets an empty one.
  EXPECT_STREQ(tpsubfetch_result_ext(1), "");

  // The token is kept; without a hash size the file name is the query.
  io.reply(200, search_answer("<array><data></data></array>"));
  // The hash is given but its size is 0, so it cannot be used. The name holds &, < and >, which
  // must be escaped or the request would not be well-formed XML.
  EXPECT_EQ(tpsubfetch_search(nullptr, "0123456789abcdef", 0, "A & B <1>.mkv", "", 2), TPSF_ERR_NOT_FOUND);
  ASSERT_EQ(io.calls.size(), 3u);
  EXPECT_NE(io.calls[2].body.find("<struct><member><name>query</name><value><string>A &amp; B &lt;1&gt;.mkv"
                                  "</string></value></member></struct>"),
            std::string::npos)
      << io.calls[2].body;
  // An empty language list leaves the member out altogether instead of sending an empty string.
  EXPECT_EQ(io.calls[2].body.find("sublanguageid"), std::string::npos);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_EMPTY);

  // A new base URL drops the token.
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_OSDB, kOsdbUrl), 0);
  // A nil in 'data' counts as no subtitles, the same as an empty array. The new login and this
  // search bring the calls from three to five.
  io.reply(200, login("T2")).reply(200, search_answer("<nil/>"));
  EXPECT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "x", "", 2), TPSF_ERR_NOT_FOUND);
  ASSERT_EQ(io.calls.size(), 5u);
  EXPECT_NE(io.calls[4].body.find("<string>T2</string>"), std::string::npos);
}

TEST_F(Osdb, UnauthorizedSearchLogsInAgainOnce) {
  ScriptedIo io;
  io.install();
  // The order of replies is login T1, refused search, login T2, repeated search: four calls. The
  // last one must carry T2, since repeating it with T1 would be refused again.
  io.reply(200, login("T1")).reply(200, status_only("401 Unauthorized"));
  io.reply(200, login("T2")).reply(200, search_answer("<array><data>" + sub(m("IDSubtitleFile", "7")) + "</data></array>"));
  EXPECT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "x", nullptr, 2), TPSF_OK);
  ASSERT_EQ(io.calls.size(), 4u);
  EXPECT_NE(io.calls[3].body.find("<string>T2</string>"), std::string::npos);

  // T2 is still held, so this round starts with the search and not with a login. After the search,
  // the login and the repeated search the total is 4 + 3 = 7; the second 401 is final and is
  // reported as RESTRICTED instead of starting another login.
  io.reply(200, status_only("401 Unauthorized"));
  io.reply(200, login("T3")).reply(200, status_only("401 Unauthorized"));
  EXPECT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "x", nullptr, 2), TPSF_ERR_RESTRICTED);
  EXPECT_EQ(io.calls.size(), 7u);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_RESTRICTED);
  EXPECT_STREQ(tpsubfetch_last_error(), "osdb SearchSubtitles: status '401 Unauthorized'");
}

TEST_F(Osdb, LoginAndSearchAnswers) {
  // Refusals such as 414 map to RESTRICTED, while a 503 status, an absent status or a wrong
  // structure maps to PARSE. For 'data', a boolean 0, an empty string or entries without an id all
  // mean no subtitles, but a struct or no 'data' at all is a parse error. An answer whose top
  // value is not a struct is reported as a fault.
  struct Case {
    std::string login, search;  // search empty: the login ends it
    int code, st;
    const char* error;
  } cases[] = {
      {"<html/>", "", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "osdb LogIn: response is not XML-RPC"},
      {"<methodResponse><fault><value><struct></struct></value></fault></methodResponse>", "", TPSF_ERR_PARSE,
       TPSF_ST_PARSED_NOTHING, "osdb LogIn: fault"},
      {status_only("414 Unknown User Agent"), "", TPSF_ERR_RESTRICTED, TPSF_ST_RESTRICTED,
       "osdb LogIn: status '414 Unknown User Agent'"},
      {xml_struct_answer({{"token", xml_string("")}}), "", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING,
       "osdb LogIn: status '(none)'"},
      {login(), search_answer("<boolean>0</boolean>"), TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY,
       "osdb: no subtitles for this query"},
      {login(), search_answer("<string></string>"), TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY,
       "osdb: no subtitles for this query"},
      {login(), search_answer("<array><data>" + sub(m("SubFileName", "no id")) + "</data></array>"),
       TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY, "osdb: no subtitles for this query"},
      {login(), search_answer("<struct></struct>"), TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING,
       "osdb SearchSubtitles: 'data' missing or not an array"},
      {login(), status_only("200 OK"), TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING,
       "osdb SearchSubtitles: 'data' missing or not an array"},
      {login(), status_only("503 Service Unavailable"), TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING,
       "osdb SearchSubtitles: status '503 Service Unavailable'"},
      {login(), "<methodResponse><params><param><value><array><data/></array></value></param></params></methodResponse>",
       TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "osdb SearchSubtitles: fault"},
  };
  for (const Case& c : cases) {
    // Back to the initial state, so that each case begins with a login of its own. It has to come
    // before install(), which sets the transport and the base URLs again.
    tpsubfetch_shutdown();
    ScriptedIo io;
    io.install();
    io.reply(200, c.login);
    // When the login is meant to fail, no search reply is queued, so a search sent anyway would
    // fail the test as an unexpected request.
    if (!c.search.empty()) io.reply(200, c.search);
    EXPECT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "x", nullptr, 2), c.code) << c.error;
    EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), c.st) << c.error;
    EXPECT_STREQ(tpsubfetch_last_error(), c.error);
  }
}

// Runs a login and a one-result search before each test, so result 0 with id 55 and token T1 are
// ready and the tests script only the download traffic.
class OsdbDownload : public SubfetchTest {
 protected:
  void SetUp() override {
    // The base class resets the library, so it must run before install() or the transport and
    // hosts would be lost.
    SubfetchTest::SetUp();
    io.install();
    io.reply(200, login()).reply(200, search_answer("<array><data>" + sub(m("IDSubtitleFile", "55")) + "</data></array>"));
    ASSERT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "x", nullptr, 2), TPSF_OK);
  }
  // As a fixture member it still exists when TearDown shuts the library down. Its call list
  // already holds the login and the search, so the tests look at calls.back().
  ScriptedIo io;
};

TEST_F(OsdbDownload, InflatesTheBase64Gzip) {
  // The text contains zero bytes, so the length of 6 is given explicitly; without it the string
  // would end at the first one. The literal is split because "\xfe1" would be read as a single hex
  // escape.
  const std::string text("\xff\xfe" "1\0\n\0", 6);
  // The file name adds an optional field to the gzip header, which the reader has to step over to
  // find the compressed data.
  io.reply(200, download_answer(base64(gzip_bytes(text, "movie.srt"))));
  ASSERT_EQ(tpsubfetch_download(0), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_NE(io.calls.back().body.find("<methodName>DownloadSubtitles</methodName><params>"
                                      "<param><value><string>T1</string></value></param>"
                                      "<param><value><array><data><value><string>55</string></value></data></array>"),
            std::string::npos);
  size_t len = 0;
  const uint8_t* d = tpsubfetch_data(0, &len);
  // The bytes come back unchanged, zero bytes and leading FF FE included; no text conversion takes
  // place.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), text);
}

TEST_F(OsdbDownload, UnauthorizedLogsInAgain) {
  // The refused download is followed by a login and the same download again, now with T9.
  io.reply(200, status_only("401 Unauthorized")).reply(200, login("T9"));
  io.reply(200, download_answer(base64(gzip_bytes("subtitle"))));
  ASSERT_EQ(tpsubfetch_download(0), TPSF_OK);
  EXPECT_NE(io.calls.back().body.find("T9"), std::string::npos);
}

TEST_F(OsdbDownload, FailuresAndTheirCodes) {
  std::string gz = gzip_bytes(std::string(5000, 'z'));
  // A gzip stream ends with 8 bytes of checksum and length. Without them the compressed data is
  // still complete, yet the download must be rejected.
  std::string no_trailer = gz.substr(0, gz.size() - 8);
  // The size case inflates to 16 * 1024 * 1024 + 1 = 16777217 bytes, one over the limit, from a
  // small compressed body. An empty array gives EMPTY but a nil gives PARSE, though both share the
  // "no data" text. None of the statuses is 401, so no case triggers a login.
  struct Case {
    std::string answer;
    int code;
    const char* error;
  } cases[] = {
      {download_answer("SGVsbG8*"), TPSF_ERR_PARSE, "osdb DownloadSubtitles: bad base64"},
      {download_answer(base64("not gzip at all, just text")), TPSF_ERR_PARSE, "osdb DownloadSubtitles: bad gzip"},
      {download_answer(base64(no_trailer)), TPSF_ERR_PARSE, "osdb DownloadSubtitles: bad gzip"},
      {download_answer(base64(gzip_bytes(std::string(16 * 1024 * 1024 + 1, 0)))), TPSF_ERR_PARSE,
       "osdb DownloadSubtitles: inflated size over 16 MiB"},
      {download_answer(base64(gzip_bytes("Support us and become VIP member: www.OSDB.link/vip"))),
       TPSF_ERR_RESTRICTED,
       "osdb DownloadSubtitles: server returned the VIP-membership placeholder, not the subtitle"},
      {search_answer("<array><data></data></array>"), TPSF_ERR_EMPTY, "osdb DownloadSubtitles: no data"},
      {search_answer("<nil/>"), TPSF_ERR_PARSE, "osdb DownloadSubtitles: no data"},
      {status_only("407 Download limit reached"), TPSF_ERR_RESTRICTED,
       "osdb DownloadSubtitles: status '407 Download limit reached'"},
      {status_only("500 x"), TPSF_ERR_PARSE, "osdb DownloadSubtitles: status '500 x'"},
  };
  for (const Case& c : cases) {
    // One reply per case is enough because a failed download keeps both the result and the token,
    // so the next try goes straight to the download request.
    io.reply(200, c.answer);
    EXPECT_EQ(tpsubfetch_download(0), c.code) << c.error;
    EXPECT_STREQ(tpsubfetch_last_error(), c.error);
  }
  // The last case returned a parse error, yet the status is still RESTRICTED from an earlier one:
  // a parse failure in a download does not replace it.
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_RESTRICTED);
  size_t len = 1;
  // After nothing but failed downloads there is no payload to hand out.
  EXPECT_EQ(tpsubfetch_data(0, &len), nullptr);
}

}  // namespace
