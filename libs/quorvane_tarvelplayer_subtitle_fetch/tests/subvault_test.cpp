// Subvault: query URLs, member-name casing, answers and downloads.
#include <string>

#include "scripted_io.h"

namespace {

using Subvault = SubfetchTest;

// The first table checks how accepted arguments are turned into a URL; the second checks that bad
// arguments are refused before any request is made.
TEST_F(Subvault, QueryUrlsAndArgumentRules) {
  ScriptedIo io;
  io.install();
  struct Case {
    int method;
    const char* query;
    int64_t size;
    const char* langs;
    // The "tt" of an IMDb id is dropped but its leading zero stays. Languages become three-letter
    // codes joined by an escaped comma, so "fr,de" gives "fre%2Cger"; a null list or the unknown
    // "xx" falls back to "eng". The file size appears only in the hash query.
    const char* url_tail;
  } cases[] = {
      {4, "tt0133093", 0, nullptr, "?method=4&imdbId=0133093&lang=eng"},
      {1, "abc;def", 1000, "fr,de", "?method=1&fileHash=abc%3Bdef&fileSize=1000&lang=fre%2Cger"},
      {2, "The Matrix (1999)", 0, "xx", "?method=2&name=The%20Matrix%20%281999%29&lang=eng"},
  };
  for (const Case& c : cases) {
    // A JSON null is a valid answer meaning nothing was found, so the provider is empty and not
    // broken.
    io.reply(200, "null");
    EXPECT_EQ(tpsubfetch_search_subvault(c.method, c.query, c.size, c.langs), TPSF_ERR_NOT_FOUND);
    EXPECT_EQ(io.calls.back().method, "GET");
    EXPECT_EQ(io.calls.back().url, std::string(kSubvaultUrl) + c.url_tail);
    EXPECT_STREQ(tpsubfetch_last_error(), "subvault: null result");
    EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SUBVAULT), TPSF_ST_EMPTY);
  }
  // Taken before the bad arguments; the count must be unchanged after them, which shows that
  // nothing was sent.
  size_t calls = io.calls.size();
  // Each row breaks one rule: an unknown method, an empty query, a hash search without a size, and
  // an IMDb id that has nothing left once "tt" is removed.
  struct Bad {
    int method;
    const char* query;
    int64_t size;
    const char* error;
  } bad[] = {
      {3, "x", 0, "search_subvault: method must be 1 (hash), 2 (fulltext) or 4 (imdb)"},
      {2, "", 0, "search_subvault: query is empty"},
      {1, "abc", 0, "search_subvault: hash search needs file_size > 0 (HubController:63)"},
      {4, "tt", 0, "search_subvault: imdb id has no digits"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(tpsubfetch_search_subvault(b.method, b.query, b.size, nullptr), TPSF_ERR_INVALID_ARG);
    EXPECT_STREQ(tpsubfetch_last_error(), b.error);
  }
  EXPECT_EQ(io.calls.size(), calls);
}

// Members are accepted as "fileName" or "FileName", and likewise for the others. Elements that
// give no usable id are skipped without failing the search: an empty id, no selection member, a
// bare number, and a selection that is a string. Two of the six elements remain.
TEST_F(Subvault, SelectionsInEitherCasing) {
  ScriptedIo io;
  io.install();
  io.reply(200,
           R"([{"selection":{"id":"s1","fileName":"A.srt","language":"eng","n":1.50}},)"
           R"( {"Selection":{"Id":"s2","FileName":"B.srt","Language":"fre"}},)"
           R"( {"selection":{"id":""}}, {"other":1}, 7, {"selection":"s"}])");
  ASSERT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "movie", nullptr, 4), TPSF_OK);
  ASSERT_EQ(tpsubfetch_result_count(), 2);
  EXPECT_STREQ(tpsubfetch_result_id(0), "s1");
  EXPECT_STREQ(tpsubfetch_result_filename(0), "A.srt");
  EXPECT_STREQ(tpsubfetch_result_language(0), "eng");
  EXPECT_STREQ(tpsubfetch_result_id(1), "s2");
  EXPECT_STREQ(tpsubfetch_result_filename(1), "B.srt");
  EXPECT_STREQ(tpsubfetch_result_language(1), "fre");
  // The extension is not taken from the file name: "B.srt" still reports an empty one until a
  // download supplies it.
  EXPECT_STREQ(tpsubfetch_result_ext(1), "");
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SUBVAULT), TPSF_ST_WORKING);

  // The download posts the element back as it came.
  io.reply(200, R"([{"base64String":"MQ0KSGk=","extension":"srt","language":"ger"}])");
  ASSERT_EQ(tpsubfetch_download(0), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_EQ(io.calls.back().method, "POST");
  EXPECT_EQ(io.calls.back().url, kSubvaultUrl);
  EXPECT_EQ(io.calls.back().content_type, "application/json");
  // The stored element is sent as its original text. The number 1.50 would show a parse and
  // rewrite, which could turn it into 1.5.
  EXPECT_EQ(io.calls.back().body, R"({"selection":{"id":"s1","fileName":"A.srt","language":"eng","n":1.50}})");
  // The search gave no extension, so the download's "srt" is used, with a dot put in front.
  EXPECT_STREQ(tpsubfetch_result_ext(0), ".srt");
  EXPECT_STREQ(tpsubfetch_result_language(0), "eng");  // already known
  size_t len = 0;
  const uint8_t* d = tpsubfetch_data(0, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), "1\r\nHi");
}

// An empty array and a 404 both mean that nothing was found. A body that is not JSON and JSON of
// the wrong shape are parse errors with separate messages, and a 502 marks the provider as down.
TEST_F(Subvault, SearchAnswers) {
  struct Case {
    int64_t status;
    const char* body;
    int code, st;
    const char* error;
  } cases[] = {
      {200, "[]", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY, "subvault: no usable selections in response"},
      {200, "{}", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "subvault: search response is not an array"},
      {200, "[1,", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "subvault: search response is not JSON"},
      {404, "", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY, "subvault: HTTP 404"},
      {502, "bad gateway", TPSF_ERR_HTTP, TPSF_ST_DOWN, "subvault: HTTP 502: bad gateway"},
  };
  for (const Case& c : cases) {
    ScriptedIo io;
    io.install();
    io.reply(c.status, c.body);
    EXPECT_EQ(tpsubfetch_search_subvault(2, "q", 0, nullptr), c.code) << c.body;
    EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SUBVAULT), c.st) << c.body;
    EXPECT_STREQ(tpsubfetch_last_error(), c.error);
  }
}

// Every failing answer is tried on the same result, which must stay downloadable until one
// succeeds. The member "base64string" matches neither accepted casing and so counts as absent; a
// text of blanks only is valid base64 but decodes to nothing, which is reported as empty.
TEST_F(Subvault, DownloadAnswers) {
  ScriptedIo io;
  io.install();
  io.reply(200, R"([{"selection":{"id":"s1"}}])");
  ASSERT_EQ(tpsubfetch_search_subvault(2, "q", 0, nullptr), TPSF_OK);
  struct Case {
    const char* body;
    int code;
    const char* error;
  } cases[] = {
      {"x", TPSF_ERR_PARSE, "subvault: download response is not JSON"},
      {"{}", TPSF_ERR_PARSE, "subvault: download response is not an array"},
      {"[]", TPSF_ERR_EMPTY, "subvault: download returned no files"},
      {"[1]", TPSF_ERR_PARSE, "subvault: download element is not an object"},
      {R"([{"base64string":"QQ=="}])", TPSF_ERR_PARSE, "subvault: download has no base64String"},
      {R"([{"base64String":"QQ=A"}])", TPSF_ERR_PARSE, "subvault: base64String is not valid base64"},
      {R"([{"base64String":" \n"}])", TPSF_ERR_EMPTY, "subvault: empty subtitle"},
  };
  for (const Case& c : cases) {
    io.reply(200, c.body);
    EXPECT_EQ(tpsubfetch_download(0), c.code) << c.body;
    EXPECT_STREQ(tpsubfetch_last_error(), c.error);
  }
  // A 20-byte extension is ignored; the language fills an empty one.
  io.reply(200, R"([{"Base64String":"QQ==","Extension":"abcdefghijklmnopqrst","Language":"pol"}])");
  ASSERT_EQ(tpsubfetch_download(0), TPSF_OK);
  EXPECT_STREQ(tpsubfetch_result_ext(0), "");
  EXPECT_STREQ(tpsubfetch_result_language(0), "pol");

  // A result that has been downloaded is not fetched again, so a new search is needed to get a
  // fresh entry for the last case.
  io.reply(200, R"([{"selection":{"id":"s1"}}])");
  ASSERT_EQ(tpsubfetch_search_subvault(2, "q", 0, nullptr), TPSF_OK);
  io.reply(200, R"([{"Base64String":"QQ==","Extension":".ass"}])");
  ASSERT_EQ(tpsubfetch_download(0), TPSF_OK);
  // An extension that already starts with a dot is kept as it is, without a second one.
  EXPECT_STREQ(tpsubfetch_result_ext(0), ".ass");
}

}  // namespace
