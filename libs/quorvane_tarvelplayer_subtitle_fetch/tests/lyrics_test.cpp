// Lyrics: cleaned query, song choice, lyric answers, the result with payload.
#include <string>

#include "scripted_io.h"

namespace {

using Lyrics = SubfetchTest;

// The first song does not contain the cleaned title "Yesterday", so a pick by position would fail
// the test; the second one has to be chosen. Its id, 12345678901, does not fit in 32 bits, so it
// must pass through parsing, the lyric URL and the result id in a wider form.
const char kSongs[] =
    R"({"code":200,"result":{"songs":[{"name":"Other","id":1,"artists":[{"name":"X"}]},)"
    R"j({"name":"Yesterday (Remastered)","id":12345678901,"artists":[{"name":"The Beatles"}]}]}})j";
// In this raw string \n is a JSON escape, not a line break. The parser turns it into the real
// newline that the payload check expects.
const char kLyric[] = R"({"lrc":{"lyric":"[00:12.34]Yesterday\n[00:15.00]all my troubles"}})";

TEST_F(Lyrics, FindsTheSongAndCarriesTheLyric) {
  ScriptedIo io;
  io.install();
  io.reply(200, kSongs).reply(200, kLyric);
  // Cleaning drops the leading "03. " and the bracketed part, and only the first of the two
  // artists is kept, so the query becomes "Yesterday Artist A".
  ASSERT_EQ(tpsubfetch_search_by_title("03. Yesterday (Remastered 2009)", "Artist A, Artist B", "en"), TPSF_OK)
      << tpsubfetch_last_error();
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].method, "POST");
  EXPECT_EQ(io.calls[0].url, std::string(kLyricsUrl) + "/api/search/get/");
  EXPECT_EQ(io.calls[0].content_type, "application/x-www-form-urlencoded");
  // The form body writes spaces as %20, not as a plus sign.
  EXPECT_EQ(io.calls[0].body, "s=Yesterday%20Artist%20A&type=1&limit=10&offset=0");
  EXPECT_EQ(io.calls[1].method, "GET");
  EXPECT_EQ(io.calls[1].url, std::string(kLyricsUrl) + "/api/song/lyric?os=osx&id=12345678901&lv=-1&kv=-1&tv=-1");
  ASSERT_EQ(tpsubfetch_result_count(), 1);
  EXPECT_EQ(tpsubfetch_result_provider(0), TPSF_P_LYRICS);
  // The file name comes from the song the server returned, not from the query, so "(Remastered)"
  // and "The Beatles" appear in it.
  EXPECT_STREQ(tpsubfetch_result_filename(0), "Yesterday (Remastered) - The Beatles.lrc");
  EXPECT_STREQ(tpsubfetch_result_ext(0), ".lrc");
  EXPECT_STREQ(tpsubfetch_result_language(0), "en");
  EXPECT_STREQ(tpsubfetch_result_id(0), "12345678901");
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_LYRICS), TPSF_ST_WORKING);
  size_t len = 0;
  // The lyric arrived during the search, so the payload can be read before any download call.
  const uint8_t* d = tpsubfetch_data(0, &len);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), "[00:12.34]Yesterday\n[00:15.00]all my troubles");
  EXPECT_EQ(tpsubfetch_download(0), TPSF_OK);  // nothing to fetch
  EXPECT_EQ(io.calls.size(), 2u);
}

TEST_F(Lyrics, QueryAndNamesWithoutArtist) {
  ScriptedIo io;
  io.install();
  // This answer has no "code" member and is still accepted. The id is written as 5.0 and the
  // artist has no name, which covers two loose forms of the same fields.
  io.reply(200, R"({"result":{"songs":[{"name":"Song","id":5.0,"artists":[{}]}]}})").reply(200, kLyric);
  // "unknown artist" cleans to an empty string, so the query holds the title alone, with no
  // trailing space.
  ASSERT_EQ(tpsubfetch_search_by_title("7 - Song feat. Other", "unknown artist", nullptr), TPSF_OK);
  EXPECT_EQ(io.calls[0].body, "s=Song&type=1&limit=10&offset=0");
  // The closing & matters: it proves the id was sent as 5 and not as 5.0.
  EXPECT_NE(io.calls[1].url.find("&id=5&"), std::string::npos);
  // With no artist name the " - " separator is left out as well.
  EXPECT_STREQ(tpsubfetch_result_filename(0), "Song.lrc");
  EXPECT_STREQ(tpsubfetch_result_language(0), "");
}

TEST_F(Lyrics, SearchAndLyricAnswers) {
  // Each row pairs server answers with the return code, provider status and exact error text.
  // Well-formed answers with nothing usable give NOT_FOUND and EMPTY, while answers of the wrong
  // shape give PARSE and PARSED_NOTHING. A null or absent 'songs' counts as empty, but an object
  // there is a parse error. The name "song" matches the title "Song", so case is ignored, and a
  // matching song whose id is a string is passed over.
  struct Case {
    std::string search, lyric;  // lyric empty: the search ends it
    int code, st;
    const char* error;
  } cases[] = {
      {R"({"code":400})", "", TPSF_ERR_HTTP, TPSF_ST_DOWN, "netease: search code 400"},
      {"[]", "", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "netease: search response is not an object"},
      {"<", "", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "netease: search response is not JSON"},
      {R"({"code":200})", "", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "netease: search has no 'result'"},
      {R"({"result":{}})", "", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY, "netease: no songs"},
      {R"({"result":{"songs":null}})", "", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY, "netease: no songs"},
      {R"({"result":{"songs":{}}})", "", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "netease: 'songs' is not an array"},
      {R"({"result":{"songs":[{"name":"Other","id":1},{"name":"Song","id":"2"}]}})", "", TPSF_ERR_NOT_FOUND,
       TPSF_ST_EMPTY, "netease: no song name contains the title"},
      {R"({"result":{"songs":[{"name":"song","id":1}]}})", R"({"nolyric":true})", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY,
       "netease: instrumental (nolyric)"},
      {R"({"result":{"songs":[{"name":"song","id":1}]}})", R"({"lrc":{}})", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY,
       "netease: no lrc.lyric"},
      {R"({"result":{"songs":[{"name":"song","id":1}]}})", R"({"lrc":{"lyric":"[00:12]Hello"}})", TPSF_ERR_NOT_FOUND,
       TPSF_ST_EMPTY, "netease: lyric is not LRC"},
      {R"({"result":{"songs":[{"name":"song","id":1}]}})",
       "{\"lrc\":{\"lyric\":\"[00:00.00] \xE6\x9A\x82\xE6\x97\xA0\xE6\xAD\x8C\xE8\xAF\x8D\"}}", TPSF_ERR_NOT_FOUND,
       TPSF_ST_EMPTY, "netease: placeholder lyric (no lyrics yet)"},
      {R"({"result":{"songs":[{"name":"song","id":1}]}})", "[]", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING,
       "netease: lyric response is not an object"},
  };
  for (const Case& c : cases) {
    ScriptedIo io;
    io.install();
    io.reply(200, c.search);
    // A lyric reply is queued only where a second request is expected. If a failed search went on
    // to ask for a lyric, ScriptedIo::next would find no reply and fail the test.
    if (!c.lyric.empty()) io.reply(200, c.lyric);
    EXPECT_EQ(tpsubfetch_search_by_title("Song", nullptr, nullptr), c.code) << c.error;
    EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_LYRICS), c.st) << c.error;
    EXPECT_STREQ(tpsubfetch_last_error(), c.error);
    EXPECT_EQ(tpsubfetch_result_count(), 0);
  }
}

TEST_F(Lyrics, TitleRulesAndHttpFailures) {
  ScriptedIo io;
  io.install();
  // Both kinds of empty title are refused before any request goes out, which the empty call list
  // confirms. "(Live)" is not empty itself but has nothing left after cleaning.
  EXPECT_EQ(tpsubfetch_search_by_title("", nullptr, nullptr), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "search_by_title: title is empty");
  EXPECT_EQ(tpsubfetch_search_by_title("(Live)", nullptr, nullptr), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "search_by_title: title is empty after cleaning");
  EXPECT_TRUE(io.calls.empty());

  io.reply(503, "");
  EXPECT_EQ(tpsubfetch_search_by_title("Song", nullptr, nullptr), TPSF_ERR_HTTP);
  EXPECT_STREQ(tpsubfetch_last_error(), "netease search: HTTP 503");
  // A 404 on the lyric request means this song has no lyric, so the outcome is NOT_FOUND and
  // EMPTY, unlike the 503 on the search above, which is reported as an HTTP error.
  io.reply(200, R"({"result":{"songs":[{"name":"Song","id":1}]}})").reply(404, "");
  EXPECT_EQ(tpsubfetch_search_by_title("Song", nullptr, nullptr), TPSF_ERR_NOT_FOUND);
  EXPECT_STREQ(tpsubfetch_last_error(), "netease lyric: HTTP 404");
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_LYRICS), TPSF_ST_EMPTY);
}

}  // namespace
