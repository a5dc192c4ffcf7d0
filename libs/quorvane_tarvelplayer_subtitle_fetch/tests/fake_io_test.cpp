// The file-backed test transport.
#include <fstream>
#include <string>

#include "scripted_io.h"
#include "tp_testsupport.h"

namespace {

// Tests the transport that answers requests from files in a folder. Dir supplies a temporary
// folder, and each case writes routes.txt and the answer files there before handing the path to
// tpsubfetch_set_fake_io, which refuses a folder without usable routes. The checks then go through
// the public calls: provider statuses, the last error, and the recorded request count, URL and
// body.
struct Dir : tp_test::TempDir {
  Dir() : tp_test::TempDir("tpsubfetch-fake") {}
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path + "/" + name, std::ios::binary) << content;
  }
};

using SubfetchFakeIo = SubfetchTest;

TEST_F(SubfetchFakeIo, ServesRoutesInOrder) {
  Dir d;
  ASSERT_FALSE(d.path.empty());
  // Covers a comment, a blank line, tabs between fields, a line with too few fields, and '-' in
  // the body column for requests that carry no text to match.
  d.write("routes.txt",
          "# method url body status file\n"
          "\n"
          "ANY /xml-rpc LogIn 200 login.xml\n"
          "POST\t/xml-rpc\tSearchSubtitles\t200\tsearch.xml\n"
          "GET /short 200\n"
          "POST /api/subapi.php - 200 !transport\n"
          "GET /api/hub - 503 missing.json\n");
  d.write("login.xml", xml_struct_answer({{"status", xml_string("200 OK")}, {"token", xml_string("tok")}}));
  d.write("search.xml", xml_struct_answer({{"status", xml_string("200 OK")},
                                           {"data", "<array><data><value><struct><member><name>IDSubtitleFile</name>"
                                                    "<value>9</value></member></struct></value></data></array>"}}));
  ASSERT_EQ(tpsubfetch_set_fake_io(d.path.c_str()), TPSF_OK);
  // All three hosts share one name, so the path alone tells the routes apart.
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_OSDB, "http://any.test/xml-rpc"), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_SUBVAULT, "http://any.test/api/hub"), 0);
  ASSERT_EQ(tpsubfetch_set_host(TPSF_P_SHOOTER, "http://any.test/api/subapi.php"), 0);

  EXPECT_EQ(tpsubfetch_search("h", nullptr, 0, "movie", nullptr, 7), TPSF_OK);
  // One request for Shooter, which fails and isn't retried, two for OSDB (login and search) and
  // one for Subvault.
  EXPECT_EQ(tpsubfetch_fake_request_count(), 4);
  EXPECT_STREQ(tpsubfetch_fake_last_url(), "http://any.test/api/hub?method=2&name=movie&lang=eng");
  EXPECT_STREQ(tpsubfetch_fake_last_body(), "");
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SHOOTER), TPSF_ST_DOWN);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_OSDB), TPSF_ST_WORKING);
  EXPECT_EQ(tpsubfetch_provider_status(TPSF_P_SUBVAULT), TPSF_ST_DOWN);
  // Subvault is asked last, so its error is the one left, although OSDB found something and the
  // search returned TPSF_OK.
  EXPECT_STREQ(tpsubfetch_last_error(), "transport: fake: route file missing");
  ASSERT_EQ(tpsubfetch_result_count(), 1);
  EXPECT_STREQ(tpsubfetch_result_id(0), "9");

  EXPECT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), TPSF_ERR_TRANSPORT);
  EXPECT_STREQ(tpsubfetch_last_error(), "transport: fake: simulated transport failure");
  // No route covers the lyrics host, so the request fails instead of going out to the network.
  EXPECT_EQ(tpsubfetch_search_by_title("Song", nullptr, nullptr), TPSF_ERR_TRANSPORT);
  EXPECT_STREQ(tpsubfetch_last_error(),
               "transport: fake: no route matches (offline backend never reaches the network)");

  // Removing the transport also clears its request count and last URL.
  tpsubfetch_set_io(nullptr);
  EXPECT_EQ(tpsubfetch_fake_request_count(), 0);
  EXPECT_STREQ(tpsubfetch_fake_last_url(), "");
}

TEST_F(SubfetchFakeIo, RefusesBadFolders) {
  EXPECT_EQ(tpsubfetch_set_fake_io(""), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "set_fake_io: dir is empty");
  EXPECT_EQ(tpsubfetch_set_fake_io(std::string(1024, 'a').c_str()), TPSF_ERR_INVALID_ARG);
  EXPECT_STREQ(tpsubfetch_last_error(), "fake io: dir path too long");
  Dir d;
  EXPECT_EQ(tpsubfetch_set_fake_io(d.path.c_str()), TPSF_ERR_INVALID_ARG);
  EXPECT_EQ(tpsubfetch_last_error(), "fake io: cannot read " + d.path + "/routes.txt");
  // A comment and a line with too few fields don't count as routes.
  d.write("routes.txt", "# nothing\nGET /x 200\n");
  EXPECT_EQ(tpsubfetch_set_fake_io(d.path.c_str()), TPSF_ERR_INVALID_ARG);
  EXPECT_EQ(tpsubfetch_last_error(), "fake io: " + d.path + "/routes.txt has no routes");
  // The refused folders have installed nothing, so the search finds no transport.
  EXPECT_EQ(tpsubfetch_search("h", nullptr, 0, nullptr, nullptr, 1), TPSF_ERR_NO_IO);
}

}  // namespace
