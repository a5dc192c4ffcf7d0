// Search orchestration, host overrides, languages, results and hashes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "scripted_io.h"

// Runs the public API against a scripted transport. A test queues replies in ScriptedIo, installs
// it, starts a search and reads results, statuses and errors back through tpsubfetch calls.
// Replies are used up in the order they were queued, so they must follow the order in which
// providers are asked, with two for each OSDB search: login, then the search itself. The library
// keeps its state between calls, so each outcome is checked before the next search replaces it.
// The declaration needs C linkage because the function is defined in a C file.
extern "C" int tpsubfetch_c_header_check(void);

namespace {

using SubfetchLib = SubfetchTest;

std::string login_ok() { return xml_struct_answer({{"status", xml_string("200 OK")}, {"token", xml_string("T1")}}); }

// The second entry has an id but no file name, which is still enough to count as a result.
std::string osdb_two() {
  return xml_struct_answer(
      {{"status", xml_string("200 OK")},
       {"data", "<array><data>"
                "<value><struct><member><name>IDSubtitleFile</name><value><string>11</string></value></member>"
                "<member><name>SubFileName</name><value><string>a.srt</string></value></member></struct></value>"
                "<value><struct><member><name>IDSubtitleFile</name><value><string>12</string></value></member>"
                "</struct></value></data></array>"}});
}

TEST_F(SubfetchLib, ArgumentAndMaskRules) {
  ScriptedIo io;
  io.install();
  // The first two masks are out of range, as 8 is the lyrics bit. The third row shows that empty
  // strings count as absent. The last three give an identifier that the chosen providers can't
  // use: a file name for Shooter, an OSDB hash without a size, and a Shooter hash for the other
  // two.
  struct Case {
    const char *hs, *ho;
    int64_t size;
    const char* name;
    int mask;
    const char* error;
  } cases[] = {
      {"h", nullptr, 0, nullptr, 8, "search: providers must be a mask of SHOOTER|OSDB|SUBVAULT (lyrics: search_by_title)"},
      {"h", nullptr, 0, nullptr, -1, "search: providers must be a mask of SHOOTER|OSDB|SUBVAULT (lyrics: search_by_title)"},
      {"", "", 5, "", 0, "search: need at least one of hash_shooter, hash_osdb, filename"},
      {nullptr, nullptr, 0, "movie.mkv", 1, "search: no requested provider can use the given identifiers"},
      {nullptr, "0123456789abcdef", 0, nullptr, 2, "search: no requested provider can use the given identifiers"},
      {"h", nullptr, 0, nullptr, 6, "search: no requested provider can use the given identifiers"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tpsubfetch_search(c.hs, c.ho, c.size, c.name, "en", c.mask), TPSF_ERR_INVALID_ARG) << c.error;
    EXPECT_STREQ(tpsubfetch_last_error(), c.error);
  }
  // Bad arguments are refused before a request goes out.
  EXPECT_TRUE(io.calls.empty());

  tpsubfetch_set_io(nullptr);
  // These arguments are valid, so the missing transport is what gets reported.
  EXPECT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 0), TPSF_ERR_NO_IO);
  EXPECT_STREQ(tpsubfetch_last_error(), "no transport installed (tpsubfetch_set_io)");
  EXPECT_EQ(tpsubfetch_search_by_title("Song", nullptr, nullptr), TPSF_ERR_NO_IO);
  EXPECT_EQ(tpsubfetch_search_subvault(2, "x", 0, nullptr), TPSF_ERR_NO_IO);
}

TEST_F(SubfetchLib, MaskZeroAsksAllThreeInOrderAndReportsNothingFound) {
  ScriptedIo io;
  io.install();
  io.reply(200, "x").reply(200, "x");  // Shooter: unknown hash, retried in Chinese
  // Login succeeds, then a false boolean in place of the data array means no matches.
  io.reply(200, login_ok())
      .reply(200, xml_struct_answer({{"status", xml_string("200 OK")}, {"data", "<boolean>0</boolean>"}}));
  io.reply(200, "[]");
  EXPECT_EQ(tpsubfetch_search("s", "0123456789abcdef", 1000, "movie.mkv", "", 0), TPSF_ERR_NOT_FOUND);
  // Two Shooter calls, two for OSDB and one for Subvault, which is why the URLs are checked at 0,
  // 2 and 4.
  ASSERT_EQ(io.calls.size(), 5u);
  EXPECT_EQ(io.calls[0].url, kShooterUrl);
  EXPECT_EQ(io.calls[2].url, kOsdbUrl);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(io.calls[4].url.rfind(std::string(kSubvaultUrl) + "?method=2&name=movie.mkv", 0), 0u);
  for (int p : {1, 2, 4}) EXPECT_EQ(tpsubfetch_provider_status(p), TPSF_ST_EMPTY) << p;
  // Mask 0 leaves out the lyrics provider.
  EXPECT_EQ(tpsubfetch_provider_status(8), TPSF_ST_NOT_QUERIED);
  EXPECT_EQ(tpsubfetch_result_count(), 0);
}

TEST_F(SubfetchLib, OneProviderDownAnotherFinds) {
  ScriptedIo io;
  io.install();
  io.fail("connection refused");
  io.reply(200, login_ok()).reply(200, osdb_two());
  EXPECT_EQ(tpsubfetch_search("s", "0123456789abcdef", 1000, nullptr, "en", 3), TPSF_OK);
  EXPECT_EQ(tpsubfetch_result_count(), 2);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_DOWN);
  // The connection failed before a status arrived, so the code stays 0.
  EXPECT_EQ(tpsubfetch_provider_http_code(TPSF_P_SHOOTER), 0);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_WORKING);
  EXPECT_EQ(tpsubfetch_provider_http_code(TPSF_P_OSDB), 200);
  EXPECT_EQ(tpsubfetch_result_provider(1), TPSF_P_OSDB);
  EXPECT_STREQ(tpsubfetch_result_id(1), "12");
  EXPECT_EQ(io.allocated, io.released);  // every body and error text went back

  // The transport's failure decides the code when nobody finds anything.
  io.fail("");
  EXPECT_EQ(tpsubfetch_search("s", nullptr, 0, nullptr, nullptr, 1), TPSF_ERR_TRANSPORT);
  EXPECT_STREQ(tpsubfetch_last_error(), "transport: request failed");
  // A new search drops the earlier results and resets every status, even that of OSDB, which isn't
  // asked this time.
  EXPECT_EQ(tpsubfetch_result_count(), 0);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_NOT_QUERIED);
}

TEST_F(SubfetchLib, HostOverrides) {
  // 3 is two provider bits, and a host belongs to exactly one.
  EXPECT_EQ(tpsubfetch_set_host(3, "http://a.test"), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "set_host: provider must be one TPSF_P_* bit");
  EXPECT_EQ(tpsubfetch_set_host(1, "ftp://a.test/x"), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "set_host: base_url must start with http:// or https://");
  // The scheme must be in lower case here, although starts_http accepts either case.
  EXPECT_EQ(tpsubfetch_set_host(1, "HTTP://a.test"), TPSF_ERR_INVALID_ARG);
  EXPECT_EQ(tpsubfetch_set_host(4, "http://a.test///"), TPSF_OK);
  EXPECT_STREQ(tpsubfetch_host(4), "http://a.test");
  EXPECT_EQ(tpsubfetch_set_host(4, "http:///"), TPSF_OK);
  EXPECT_STREQ(tpsubfetch_host(4), "http:///");
  // Null brings back the built-in address, which the loop below relies on for provider 4.
  EXPECT_EQ(tpsubfetch_set_host(4, nullptr), TPSF_OK);
  struct {
    int p;
    const char *scheme, *path;
  } builtin[] = {{1, "https://", "/api/subapi.php"}, {2, "https://", "/xml-rpc"}, {4, "https://", "/api/hub"},
                 {8, "http://", ""}};
  // Compares only the scheme and the end of the path, leaving the host names out of the test.
  for (auto& b : builtin) {
    std::string h = tpsubfetch_host(b.p);
    EXPECT_EQ(h.rfind(b.scheme, 0), 0u) << h;
    EXPECT_EQ(h.substr(h.size() - std::string(b.path).size()), b.path) << h;
  }
  EXPECT_STREQ(tpsubfetch_host(16), "");
  EXPECT_EQ(tpsubfetch_provider_status(3), 0);
  EXPECT_EQ(tpsubfetch_provider_http_code(0), 0);
}

TEST_F(SubfetchLib, LanguageTableAndMappings) {
  EXPECT_EQ(tpsubfetch_lang_count(), 71);
  // These indexes pin the row order of the table, which callers see through the index-based calls.
  EXPECT_STREQ(tpsubfetch_lang_iso6392(12), "chi");
  EXPECT_STREQ(tpsubfetch_lang_iso6391(13), "zt");
  EXPECT_STREQ(tpsubfetch_lang_name(52), "Portuguese (BR)");
  EXPECT_STREQ(tpsubfetch_lang_iso6392(55), "scc");
  EXPECT_STREQ(tpsubfetch_lang_name(70), "Vietnamese");
  EXPECT_STREQ(tpsubfetch_lang_iso6392(71), "");
  EXPECT_STREQ(tpsubfetch_lang_name(-1), "");
  // Spaces are trimmed, case is ignored, the unknown "xx" is dropped and "chn" turns into "chi".
  EXPECT_STREQ(tpsubfetch_lang_to_osdb(" EN, pb ,xx,chn"), "eng,pob,chi");
  EXPECT_STREQ(tpsubfetch_lang_to_osdb(nullptr), "");
  EXPECT_STREQ(tpsubfetch_lang_to_osdb("en,fr"), "eng,fre");
  // A list that would reach 510 bytes stops before the code that does it.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "en,";
  std::string out = tpsubfetch_lang_to_osdb(many.c_str());
  EXPECT_LT(out.size(), 510u);
  // The first code takes 3 bytes and each further one 4 with its comma: 3 + 126 * 4 = 507. One
  // more would make 511.
  EXPECT_EQ(out.size(), 507u);  // 127 codes
}

TEST_F(SubfetchLib, DownloadIndexRulesAndNames) {
  ScriptedIo io;
  io.install();
  EXPECT_EQ(tpsubfetch_download(0), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "download: index 0 out of range (count 0)");
  EXPECT_STREQ(tpsubfetch_result_filename(-1), "");
  EXPECT_EQ(tpsubfetch_result_provider(0), 0);
  // Starts at a value other than 0, so the check below proves that the call wrote the length.
  size_t len = 7;
  EXPECT_EQ(tpsubfetch_data(0, &len), nullptr);
  EXPECT_EQ(len, 0u);
  // 9 has a name and 10 doesn't, which marks the end of the error table.
  EXPECT_STREQ(tpsubfetch_error_name(9), "ERR_RESTRICTED");
  EXPECT_STREQ(tpsubfetch_error_name(10), "UNKNOWN");
  EXPECT_STREQ(tpsubfetch_status_name(3), "reachable-but-parsed-nothing");
  EXPECT_STREQ(tpsubfetch_status_name(-1), "unknown");
  EXPECT_STREQ(tpsubfetch_version(), "1.0.0");
  EXPECT_EQ(tpsubfetch_c_header_check(), 0);
}

TEST_F(SubfetchLib, ResultListHoldsAtMost256) {
  ScriptedIo io;
  io.install();
  std::string files;
  // More files than the list can hold, so Shooter alone fills all 256 places.
  for (int i = 0; i < 300; ++i)
    files += std::string(i ? "," : "") + "{\"Link\":\"http://dl.test/" + std::to_string(i) + "\",\"Ext\":\"srt\"}";
  io.reply(200, "[{\"Files\":[" + files + "]}]");
  io.reply(200, login_ok()).reply(200, osdb_two());
  EXPECT_EQ(tpsubfetch_search("s", "0123456789abcdef", 10, nullptr, nullptr, 3), TPSF_OK);
  EXPECT_EQ(tpsubfetch_result_count(), 256);
  // Generated names count from 1, so index 255 is number 256.
  EXPECT_STREQ(tpsubfetch_result_filename(255), "shooter-256.srt");
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_WORKING);
  // OpenSubtitles answered but had no room: it reports nothing usable.
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_EMPTY);
}

TEST_F(SubfetchLib, HashesAndFileSize) {
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps test runs at the same time from sharing a file.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tpsubfetch-hash-" + std::to_string(getpid());
  {
    // The inner block closes the stream, so all bytes are in the file before it is hashed.
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 10000; ++i) f.put(char(i * 7));
  }
  const char* s = tpsubfetch_hash_shooter(path.c_str());
  ASSERT_NE(s, nullptr);
  // Only the lengths of the hashes are checked, not their digits.
  EXPECT_EQ(std::string(s).size(), 131u);
  const char* o = tpsubfetch_hash_opensubtitles(path.c_str());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(std::string(o).size(), 16u);
  EXPECT_EQ(tpsubfetch_file_size(path.c_str()), 10000);
  // The file has to go now, because the calls below use the same path to reach the "cannot open"
  // errors.
  std::filesystem::remove(path);

  EXPECT_EQ(tpsubfetch_hash_shooter(""), nullptr);
  EXPECT_STREQ(tpsubfetch_last_error(), "hash_shooter: path is empty");
  EXPECT_EQ(tpsubfetch_hash_opensubtitles(nullptr), nullptr);
  EXPECT_STREQ(tpsubfetch_last_error(), "hash_opensubtitles: path is empty");
  EXPECT_EQ(tpsubfetch_hash_shooter(path.c_str()), nullptr);
  EXPECT_STREQ(tpsubfetch_last_error(), "hash_shooter: cannot open file");
  // Failure is -1, which keeps it apart from the size 0 of an empty file.
  EXPECT_EQ(tpsubfetch_file_size(path.c_str()), -1);
  EXPECT_STREQ(tpsubfetch_last_error(), "file_size: cannot open");
  EXPECT_EQ(tpsubfetch_file_size(""), -1);
}

}  // namespace
