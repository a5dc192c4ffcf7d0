// End to end through libcurl against local stand-ins started here: python3's
// xmlrpc.server for OpenSubtitles, http.server for the others.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "quorvane_http_helpers.h"
#include "tp_testsupport.h"
#include "tpsubfetch.h"

namespace {

// A stand-in process; its first line of output is the port it bound.
using StandIn = tp_test::PortChild;

// Copies the payload by its reported length instead of as a C string, so NUL bytes inside it
// survive the comparison. A result that is out of range or not downloaded gives an empty string,
// because tpsubfetch_data then returns null.
std::string payload(int index) {
  size_t len = 0;
  const uint8_t* d = tpsubfetch_data(index, &len);
  return d ? std::string(reinterpret_cast<const char*>(d), len) : std::string();
}

// Scans the current result list and returns the first index that belongs to the provider, or -1
// when it has none. The index is only good until the next search replaces the list, so callers
// look it up again after each one.
int find(int provider) {
  for (int i = 0; i < tpsubfetch_result_count(); ++i)
    if (tpsubfetch_result_provider(i) == provider) return i;
  return -1;
}

TEST(SubfetchServers, SearchAndDownloadEndToEnd) {
  tp_test::TempDir dir("tpsubfetch");
  ASSERT_FALSE(dir.path.empty());
  const std::string media = dir.path + "/Movie 2020.mkv";
  {
    std::ofstream f(media, std::ios::binary);
    // A fixed seed and wrapping 32-bit arithmetic give the same 200000 bytes on every run, so the
    // hashes taken from the file are repeatable.
    uint32_t x = 7;
    for (int i = 0; i < 200000; ++i) {
      x = x * 1103515245u + 12345u;
      f.put(char(x >> 16));
    }
  }
  // A UTF-16 subtitle: every other byte is NUL.
  const std::u16string text = u"\uFEFF1\r\n00:00:01,000 --> 00:00:02,000\r\nHallo Welt\r\n";
  // Takes the raw bytes of the code units, two for each char16_t, which is why the length is
  // text.size() * 2.
  const std::string utf16(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  const std::string sub = dir.path + "/sub.srt";
  std::ofstream(sub, std::ios::binary) << utf16;

  tpsubfetch_shutdown();
  const char* hs = tpsubfetch_hash_shooter(media.c_str());
  ASSERT_NE(hs, nullptr) << tpsubfetch_last_error();
  // The returned text lives in a library buffer, so it is copied before further library calls are
  // made.
  const std::string shooter_hash = hs;
  const std::string osdb_hash = tpsubfetch_hash_opensubtitles(media.c_str());
  const int64_t size = tpsubfetch_file_size(media.c_str());
  ASSERT_EQ(size, 200000);

  StandIn osdb, web;
  ASSERT_TRUE(osdb.start({TPSUBFETCH_PYTHON3, "-u", TPSUBFETCH_SCRIPTS "/osdb_stand_in.py", osdb_hash,
                          std::to_string(size), sub}))
      << "python3 xmlrpc.server stand-in did not start";
  ASSERT_TRUE(web.start({TPSUBFETCH_PYTHON3, "-u", TPSUBFETCH_SCRIPTS "/http_stand_in.py", shooter_hash, sub}))
      << "python3 http.server stand-in did not start";

  tpsubfetch_set_io(quorvane_io_over_http(test_curl_http(), nullptr));
  // Each provider is pointed at a local port before the first search, so no request goes to a
  // built-in address.
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_SHOOTER, web.url("/api/subapi.php").c_str()), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_OSDB, osdb.url("/xml-rpc").c_str()), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_SUBVAULT, web.url("/api/hub").c_str()), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_LYRICS, web.url("").c_str()), 0);

  // By hash: Shooter and OpenSubtitles.
  ASSERT_EQ(tpsubfetch_search(shooter_hash.c_str(), osdb_hash.c_str(), size, nullptr, "de", 3), TPSF_OK)
      << tpsubfetch_last_error();
  EXPECT_EQ(tpsubfetch_result_count(), 2);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_WORKING);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_WORKING);
  // The order of the two results is not assumed; each is found through its provider.
  int s = find(TPSF_P_SHOOTER), o = find(TPSF_P_OSDB);
  ASSERT_GE(s, 0);
  ASSERT_GE(o, 0);
  EXPECT_STREQ(tpsubfetch_result_filename(s), "Movie.srt");
  EXPECT_STREQ(tpsubfetch_result_filename(o), "by-hash.srt");
  ASSERT_EQ(tpsubfetch_download(s), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_EQ(payload(s), utf16);  // whole, NUL bytes and all
  ASSERT_EQ(tpsubfetch_download(o), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_EQ(payload(o), utf16);

  // By name: OpenSubtitles and subvault.
  ASSERT_EQ(tpsubfetch_search(nullptr, nullptr, 0, "Movie 2020.mkv", "de", 6), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_EQ(tpsubfetch_result_count(), 2);
  o = find(TPSF_P_OSDB);
  int v = find(TPSF_P_SUBVAULT);
  ASSERT_GE(o, 0);
  ASSERT_GE(v, 0);
  EXPECT_STREQ(tpsubfetch_result_filename(o), "by-name.srt");
  ASSERT_EQ(tpsubfetch_download(v), TPSF_OK) << tpsubfetch_last_error();
  EXPECT_EQ(payload(v), utf16);
  EXPECT_STREQ(tpsubfetch_result_ext(v), ".srt");

  // Lyrics by title and artist.
  ASSERT_EQ(tpsubfetch_search_by_title("01 Yesterday", "The Beatles", "en"), TPSF_OK) << tpsubfetch_last_error();
  ASSERT_EQ(tpsubfetch_result_count(), 1);
  EXPECT_STREQ(tpsubfetch_result_filename(0), "Yesterday - The Beatles.lrc");
  // No download call comes first: the lyrics text is already stored when the title search returns.
  EXPECT_EQ(payload(0), "[00:01.00]Yesterday\n[00:04.50]all my troubles");

  tpsubfetch_shutdown();
}

}  // namespace
