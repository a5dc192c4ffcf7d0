// Shooter: the form body, the language retry, names, failures and downloads.
#include <string>

#include "scripted_io.h"

namespace {

using Shooter = SubfetchTest;

// A one-byte body counts as "no subtitles" rather than as broken JSON. The first request asks in
// English and the second in Chinese, so two answers are queued; when both are one byte long the
// provider ends as empty.
TEST_F(Shooter, OneByteAnswerRetriesInChineseThenReportsNotFound) {
  ScriptedIo io;
  io.install();
  io.reply(200, "\xff").reply(200, "\xff");
  EXPECT_EQ(tpsubfetch_search("aa;bb", nullptr, 0, nullptr, "en", 1), TPSF_ERR_NOT_FOUND);
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].method, "POST");
  EXPECT_EQ(io.calls[0].content_type, "application/x-www-form-urlencoded");
  // The semicolon in the hash arrives as %3B, and "en" becomes the provider's "eng".
  EXPECT_EQ(io.calls[0].body, "filehash=aa%3Bbb&format=json&lang=eng");
  EXPECT_EQ(io.calls[1].body, "filehash=aa%3Bbb&format=json&lang=chn");
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_EMPTY);
  EXPECT_STREQ(tpsubfetch_last_error(), "shooter: 1-byte response (no subtitles for this hash)");
}

// The first entry of each list already maps to "chn", so the fallback would repeat the same
// question and is left out. Only one answer is queued and exactly one call is expected.
TEST_F(Shooter, ChineseListsQueryOnceWithoutRetry) {
  for (const char* langs : {"zh-HANT,en", "CHI", "zh"}) {
    ScriptedIo io;
    io.install();
    io.reply(200, "\xff");
    EXPECT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, langs, 1), TPSF_ERR_NOT_FOUND) << langs;
    ASSERT_EQ(io.calls.size(), 1u) << langs;
    EXPECT_EQ(io.calls[0].body, "filehash=h&format=json&lang=chn");
  }
}

// An extension gets a leading dot when it lacks one, so "srt" and ".ass" give "Movie.chs.srt" and
// "Movie.chs.ass". Without a Desc the name is built from the position among accepted results: two
// come first, so the next are "shooter-3.srt" and "shooter-4". Files without a link or with a
// scheme other than http or https are dropped and use up no number. The scheme test ignores case,
// and the stray 5 in the array is passed over.
TEST_F(Shooter, NamesExtensionsAndLinks) {
  ScriptedIo io;
  io.install();
  io.reply(200,
           R"([{"Desc":"Movie.chs","Files":[{"Ext":"srt","Link":"http://dl.test/1"},{"Ext":".ass","Link":"https://dl.test/2"}]},)"
           R"( {"Files":[{"Ext":"srt"},{"Ext":"srt","Link":"http://dl.test/3"},{"Link":"file:///etc/passwd"},)"
           R"(  {"Link":"ftp://dl.test/x"},{"Link":"HTTP://dl.test/4"}]}, 5])");
  ASSERT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), TPSF_OK);
  ASSERT_EQ(tpsubfetch_result_count(), 4);
  const char* names[] = {"Movie.chs.srt", "Movie.chs.ass", "shooter-3.srt", "shooter-4"};
  const char* exts[] = {".srt", ".ass", ".srt", ""};
  const char* ids[] = {"http://dl.test/1", "https://dl.test/2", "http://dl.test/3", "HTTP://dl.test/4"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(tpsubfetch_result_filename(i), names[i]);
    EXPECT_STREQ(tpsubfetch_result_ext(i), exts[i]);
    EXPECT_STREQ(tpsubfetch_result_id(i), ids[i]);
    // Shooter results carry no language, so the text is empty rather than null.
    EXPECT_STREQ(tpsubfetch_result_language(i), "");
    EXPECT_EQ(tpsubfetch_result_provider(i), TPSF_P_SHOOTER);
  }
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_WORKING);
}

TEST_F(Shooter, AnswersThatCannotBeUsed) {
  struct Case {
    int64_t status;
    std::string body;
    int code, st;
    // HTTP errors quote the start of the body on one line, each CR or LF turned into a space. In
    // the 500 case the 13 characters of "line1\r\nline2\n" stay 13 characters, and 146 of the 300
    // x's follow, 159 in all.
    std::string error;
    // Number of requests the case causes. A readable array with nothing to download leads to the
    // Chinese retry and makes two; the other cases stop after one.
    size_t calls;
  } cases[] = {
      {200, "<html>", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "shooter: response is not JSON (6 bytes)", 1},
      {200, "{\"a\":1}", TPSF_ERR_PARSE, TPSF_ST_PARSED_NOTHING, "shooter: response JSON is not an array", 1},
      // Only links of other schemes: nothing to download, then the retry.
      {200, R"([{"Files":[{"Link":"file:///x"},{"Ext":"srt"}]}])", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY,
       "shooter: JSON array had no downloadable files", 2},
      {404, "gone", TPSF_ERR_NOT_FOUND, TPSF_ST_EMPTY, "shooter: HTTP 404: gone", 1},
      {403, "", TPSF_ERR_RESTRICTED, TPSF_ST_RESTRICTED, "shooter: HTTP 403", 1},
      {401, "no", TPSF_ERR_RESTRICTED, TPSF_ST_RESTRICTED, "shooter: HTTP 401: no", 1},
      {500, "line1\r\nline2\n" + std::string(300, 'x'), TPSF_ERR_HTTP, TPSF_ST_DOWN,
       "shooter: HTTP 500: line1  line2 " + std::string(159 - 13, 'x'), 1},
  };
  for (const Case& c : cases) {
    // A fresh script for each case keeps its call count and queued answers apart from the case
    // before.
    ScriptedIo io;
    io.install();
    for (size_t i = 0; i < c.calls; ++i) io.reply(c.status, c.body);
    EXPECT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), c.code) << c.body;
    EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), c.st) << c.body;
    // The HTTP code is recorded even when the request succeeded and only the parsing failed, as
    // with the 200 cases.
    EXPECT_EQ(tpsubfetch_provider_http_code(TPSF_P_SHOOTER), c.status);
    EXPECT_EQ(tpsubfetch_last_http_code(), c.status);
    EXPECT_EQ(tpsubfetch_last_error(), c.error);
    EXPECT_EQ(io.calls.size(), c.calls);
  }
}

// The smallest search answer that yields one downloadable result, shared by the download tests
// below.
const char kOneFile[] = R"([{"Files":[{"Ext":"srt","Link":"http://dl.test/1"}]}])";

// A failed download leaves the result in the list, so the same index is tried again and again here
// until one succeeds. Each failure must replace the previous error message.
TEST_F(Shooter, DownloadOverThePlainTable) {
  ScriptedIo io;
  io.install();
  io.reply(200, kOneFile);
  ASSERT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), TPSF_OK);

  io.reply(500, "busy");
  EXPECT_EQ(tpsubfetch_download(0), TPSF_ERR_HTTP);
  EXPECT_STREQ(tpsubfetch_last_error(), "shooter download: HTTP 500: busy");
  // A download also updates the provider's status: the search had left it working, and the HTTP
  // 500 turns it to down.
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_DOWN);

  io.reply(200, "");
  EXPECT_EQ(tpsubfetch_download(0), TPSF_ERR_EMPTY);
  EXPECT_STREQ(tpsubfetch_last_error(), "shooter download: empty body");

  // A UTF-16 file reaches the plain table cut at its first NUL.
  io.reply(200, std::string("\xff\xfe\x31\x00\x0a\x00", 6));
  // What arrives is FF FE 31, the byte order mark and half a character. Three bytes are not an
  // empty body, so the cut has to be recognised from the mark.
  EXPECT_EQ(tpsubfetch_download(0), TPSF_ERR_PARSE);
  EXPECT_STREQ(tpsubfetch_last_error(),
               "shooter download: UTF-16 body truncated by the NUL-terminated quorvane_io vtable");

  io.reply(200, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  EXPECT_EQ(tpsubfetch_download(0), TPSF_OK);
  EXPECT_EQ(io.calls.back().method, "GET");
  EXPECT_EQ(io.calls.back().url, "http://dl.test/1");
  size_t len = 0;
  const uint8_t* d = tpsubfetch_data(0, &len);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  // The byte after the payload is a NUL that the length does not count, so the data can also be
  // read as a C string.
  EXPECT_EQ(d[len], 0);
  size_t calls = io.calls.size();
  EXPECT_EQ(tpsubfetch_download(0), TPSF_OK);  // already there: no request
  EXPECT_EQ(io.calls.size(), calls);
}

TEST_F(Shooter, DownloadThroughTheRequestTableKeepsNulBytes) {
  ScriptedIo io(true);
  io.install();
  io.reply(200, kOneFile);
  ASSERT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), TPSF_OK);
  // Searches also go through the table, to be capped as they arrive, but keep what the
  // plain table gives: the body up to its first NUL.
  EXPECT_TRUE(io.calls.back().counted);

  // The explicit length of 10 is needed because the literal holds NUL bytes and would otherwise
  // end after the third byte.
  const std::string utf16("\xff\xfe\x31\x00\x0a\x00\x48\x00\x69\x00", 10);
  io.reply(200, utf16);
  ASSERT_EQ(tpsubfetch_download(0), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_TRUE(io.calls.back().counted);
  EXPECT_EQ(io.calls.back().method, "GET");
  size_t len = 0;
  const uint8_t* d = tpsubfetch_data(0, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), utf16);
  // Every buffer handed out by the table must have been given back by the end of the search and
  // the download.
  EXPECT_EQ(io.allocated, io.released);
}

// The limit is inclusive: 16 MiB + 100 bytes is refused, exactly 16 MiB passes. The refusal does
// not use up the result, so the second attempt at the same index can succeed.
TEST_F(Shooter, DownloadRefusesBodiesOver16MiB) {
  ScriptedIo io(true);
  io.install();
  io.reply(200, kOneFile);
  ASSERT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), TPSF_OK);
  io.reply(200, std::string(16 * 1024 * 1024 + 100, 'a'));
  EXPECT_EQ(tpsubfetch_download(0), TPSF_ERR_PARSE);
  EXPECT_STREQ(tpsubfetch_last_error(), "shooter download: body over 16 MiB");
  io.reply(200, std::string(16 * 1024 * 1024, 'a'));
  EXPECT_EQ(tpsubfetch_download(0), TPSF_OK);
}

}  // namespace
