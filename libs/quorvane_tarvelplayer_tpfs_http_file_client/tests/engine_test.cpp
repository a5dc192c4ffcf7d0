// The public interface over the test transport: version check, shared
// folders, folder pages and the documents handed out.
#include <gtest/gtest.h>

#include <string>

#include "tpjson.h"
#include "tpfsc_internal.h"

using std::string;
using std::string_view;

namespace {

const char* B = "http://srv:8080";

// The engine keeps its key, transport, listing and last error outside the fixture, so each test
// would otherwise inherit what the one before it left behind. For instance, ValidateVersions ends
// with no transport installed and KeyStaysHomeOnEveryPage ends with a key set.
struct TpfscEngine : ::testing::Test {
  void SetUp() override {
    tpfsc_fake_reset();
    tpfsc_use_fake();
    // The key needs its own call because resetting the fake leaves it in place:
    // KeyStaysHomeOnEveryPage resets in its loop and still expects its key to be sent.
    tpfsc_set_key(nullptr);
  }
  // Parses the text of item i afresh. A null item is reported as a failure naming the index, then
  // an empty text is parsed in its place, so the parser never sees a null pointer. EXPECT is used
  // because ASSERT can't be used in a function that returns a value.
  static tpjson::Document item(int i) {
    tpjson::Document d;
    const char* j = tpfsc_item_json(i);
    EXPECT_TRUE(j) << i;
    d.parse(j ? j : "", tpjson::MODE_STRICT);
    return d;
  }
};

TEST_F(TpfscEngine, KeyRules) {
  // 4097 bytes is one more than the limit of 4096. A refusal returns -8 and puts its reason in the
  // last error.
  EXPECT_EQ(tpfsc_set_key(string(4097, 'k').c_str()), -8);
  EXPECT_STREQ(tpfsc_last_error(), "ServerKey is longer than 4096 bytes");
  EXPECT_EQ(tpfsc_set_key("a\tb"), -8);
  EXPECT_EQ(tpfsc_set_key(""), 0);
  tpfsc_fake_set("http://srv:8080/api/Version", 200, nullptr, "1.1.0.0");
  ASSERT_EQ(tpfsc_validate(B, 0), 0);
  // The refused keys must not have been kept: the version request is checked for a bearer flag,
  // which would show a key had gone out.
  EXPECT_EQ(string(tpfsc_fake_last_request("http://srv:8080/api/Version")).find("\"bearer\":true"), string::npos);
}

TEST_F(TpfscEngine, ValidateVersions) {
  // A null msg means success, where the last error is not looked at.
  struct C {
    const char* body;
    int code;
    const char* msg;
  } cases[] = {
      {"1.1.0.0", 0, nullptr},
      {"  \"1.2\"  ", 0, nullptr},
      {"1.1", -5, "GET http://srv:8080/api/Version: server version 1.1 is older than 1.1.0.0"},
      {"hello \"x\"\n", -5, "GET http://srv:8080/api/Version: not an TPFS server (the body \"hello .x..\" is not a version)"},
  };
  for (const auto& c : cases) {
    tpfsc_fake_set("http://srv:8080/api/Version", 200, nullptr, c.body);
    // The upper-case scheme and the final slash are normalised away. The fake answers only for the
    // plain spelling set above, and the messages show that spelling too.
    EXPECT_EQ(tpfsc_validate("HTTP://srv:8080/", 0), c.code) << c.body;
    if (c.msg) {
      EXPECT_STREQ(tpfsc_last_error(), c.msg);
    }
  }
  // A long body that is no version is cut in the message and marked with three dots, so 50
  // characters are not quoted whole.
  tpfsc_fake_set("http://srv:8080/api/Version", 200, nullptr, string(50, 'x').c_str());
  EXPECT_EQ(tpfsc_validate(B, 0), -5);
  EXPECT_NE(string(tpfsc_last_error()).find("xxxxxxxxxx...\" is not"), string::npos);
  // With the routes gone the fake answers 404, which maps to -2 and not to the -5 of a wrong body.
  tpfsc_fake_reset();
  EXPECT_EQ(tpfsc_validate(B, 0), -2);
  EXPECT_STREQ(tpfsc_last_error(), "GET http://srv:8080/api/Version: HTTP 404 (not an TPFS server)");
  EXPECT_STREQ(tpfsc_result_json(),
               "{\"error\":\"GET http://srv:8080/api/Version: HTTP 404 (not an TPFS server)\",\"code\":-2}");
  // The failures since then have not overwritten what the last good check stored: 1.2 comes from
  // the second case of the table. The listing flag is null, neither true nor false, because this
  // test has listed nothing.
  EXPECT_STREQ(tpfsc_server_json(),
               "{\"full_url\":\"http://srv:8080\",\"version\":\"1.2\",\"json_listing\":null,\"key_sent\":false}");
  EXPECT_EQ(tpfsc_validate("ftp://x", 0), -8);
  // Without a transport the call fails with -4 before any request. SetUp installs the fake again
  // for the next test.
  tpfsc_set_io(nullptr);
  EXPECT_EQ(tpfsc_validate(B, 0), -4);
  EXPECT_STREQ(tpfsc_last_error(), "no transport installed");
  EXPECT_EQ(tpfsc_use_curl(), -6);
}

TEST_F(TpfscEngine, SharedFolders) {
  EXPECT_EQ(tpfsc_count(), 0);
  EXPECT_EQ(tpfsc_item_json(0), nullptr);
  // Only the keys of the object matter, so strings and numbers pass alike as values. Of five keys,
  // Movies and My Films are taken, while the second Movies, the two dots and the name with a slash
  // are rejected: count 2, rejected 3.
  tpfsc_fake_set("http://srv:8080/api/Folders", 200, nullptr,
                 "{\"Movies\":\"/m\",\"Movies\":\"/n\",\"..\":1,\"a/b\":2,\"My Films\":3}");
  ASSERT_EQ(tpfsc_folders(B), 2);
  EXPECT_STREQ(tpfsc_result_json(),
               "{\"op\":\"folders\",\"code\":0,\"source\":\"api\",\"folder\":\"\",\"rel\":\"\",\"final_url\":"
               "\"http://srv:8080/api/Folders\",\"pages\":1,\"count\":2,\"rejected\":3,\"skipped\":0,\"redirects\":0,"
               "\"key_sent\":false}");
  tpjson::Document d = item(1);
  EXPECT_EQ(d.root().get("path").get_str(), "/My Films");
  // A folder's url is percent-encoded and ends in a slash, while its path stays plain and has
  // none.
  EXPECT_EQ(d.root().get("url").get_str(), "http://srv:8080/My%20Films/");
  EXPECT_TRUE(d.root().get("legacy_id").is_null());
  // Sixteen hex digits and the closing NUL. The width of 16 keeps leading zeros, so an id has the
  // same length whatever its value. A shared folder is hashed with nothing as the path inside it.
  char want[17];
  snprintf(want, sizeof want, "%016llx", (unsigned long long)tpfsc_item_id("My Films", ""));
  EXPECT_EQ(d.root().get("id").get_str(), want);
  EXPECT_EQ(tpfsc_item_json(-1), nullptr);
  tpfsc_fake_set("http://srv:8080/api/Folders", 200, nullptr, "[1]");
  EXPECT_EQ(tpfsc_folders(B), -5);
  EXPECT_EQ(tpfsc_count(), 2);  // the earlier listing stays
}

TEST_F(TpfscEngine, JsonPagesWithCursor) {
  const string f = "http://srv:8080/My%20Films/2020/";
  // Of these five items three are kept: the first file, the folder d and x. The link and the item
  // without a name are rejected. The cursor is the number 0, which must lead to a second page and
  // not be read as the end.
  tpfsc_fake_set((f + "?format=json&limit=1000").c_str(), 200, "Content-Type: application/json",
                 "{\"items\":[{\"name\":\"a b.mkv\",\"kind\":\"file\",\"size\":5,\"mtime_unix\":1700000000},"
                 "{\"name\":\"d\",\"kind\":\"dir\",\"size\":9},{\"name\":\"l\",\"kind\":\"link\"},{\"kind\":\"file\"},"
                 "{\"name\":\"x\",\"kind\":\"file\",\"mtime_unix\":253402300800}],\"next\":0}");
  // The first name was already seen on page 1, so duplicates are caught across pages. The kind
  // "folder" is taken like "dir". That makes 3 + 1 = 4 items kept and 2 + 1 = 3 rejected.
  tpfsc_fake_set((f + "?format=json&limit=1000&cursor=0").c_str(), 200, nullptr,
                 "{\"items\":[{\"name\":\"a b.mkv\",\"kind\":\"file\"},{\"name\":\"y\",\"kind\":\"folder\",\"mtime_unix\":-1}],"
                 "\"next\":\"\"}");
  // The slashes around 2020 are trimmed before the URL is built, otherwise the routes set above
  // would not match.
  ASSERT_EQ(tpfsc_list(B, "My Films", "/2020/"), 4) << tpfsc_last_error();
  tpjson::Document doc;
  doc.parse(tpfsc_result_json(), tpjson::MODE_STRICT);
  EXPECT_EQ(doc.root().get("source").get_str(), "json");
  EXPECT_EQ(doc.root().get("pages").get_uint(), 2u);
  EXPECT_EQ(doc.root().get("rejected").get_uint(), 3u);
  EXPECT_FALSE(doc.root().get("dialect").exists());
  tpjson::Document a = item(0);
  EXPECT_EQ(a.root().get("path").get_str(), "/My Films/2020/a b.mkv");
  EXPECT_EQ(a.root().get("url").get_str(), "http://srv:8080/My%20Films/2020/a%20b.mkv");
  EXPECT_EQ(a.root().get("size").get_uint(), 5u);
  EXPECT_EQ(a.root().get("mtime_ms").get_uint(), 1700000000000u);
  EXPECT_EQ(a.root().get("mtime_unix").get_uint(), 1700000000u);
  // The encoded path is passed here, while ItemDocumentsWholeText passes plain paths for the same
  // field, so tpfsc_legacy_pq has to give one value for both spellings.
  EXPECT_EQ(a.root().get("legacy_id").get_sint(), tpfsc_legacy_pq("/My%20Films/2020/a%20b.mkv"));
  char want[17];
  snprintf(want, sizeof want, "%016llx", (unsigned long long)tpfsc_item_id("My Films", "2020/a b.mkv"));
  EXPECT_EQ(a.root().get("id").get_str(), want);
  tpjson::Document d = item(1);
  // The server gave this folder a size of 9. Folders report -1 whatever the server says.
  EXPECT_EQ(d.root().get("size").get_sint(), -1);
  EXPECT_EQ(d.root().get("url").get_str(), "http://srv:8080/My%20Films/2020/d/");
  // Item 2 is x, whose time lies just past the year 9999. Such a time makes the field unknown, but
  // the item is kept.
  EXPECT_EQ(item(2).root().get("mtime_unix").get_sint(), -1);
  EXPECT_EQ(item(3).root().get("mtime_ms").get_sint(), -1);
  EXPECT_NE(string(tpfsc_server_json()).find("\"json_listing\":true"), string::npos);
}

// Page 1 redirected to another origin: no page of the listing carries the key there,
// while a redirect that stays home keeps it on every page.
// Whole item documents, byte for byte: escapes in the folder key, the path and the name,
// the id over the path inside the folder, a folder's url; a listing in a folder, at a
// folder's top and of the shared folders.
TEST_F(TpfscEngine, ItemDocumentsWholeText) {
  // Builds the expected id from the library's own hash, so the texts below check which folder and
  // inner path are hashed, not the hash itself.
  auto id = [](string_view folder, string_view inside) {
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)tpfsc_item_id(folder, inside));
    return string(hex);
  };
  const string n = "a\"b\\c \xC3\xA9.mkv";
  tpfsc_fake_set("http://srv:8080/q%22f/r%5Cs/?format=json&limit=1000", 200, "Content-Type: application/json",
                 "{\"items\":[{\"name\":\"a\\\"b\\\\c \\u00e9.mkv\",\"kind\":\"file\",\"size\":7,"
                 "\"mtime_unix\":1700000001},{\"name\":\"d\",\"kind\":\"dir\"}]}");
  ASSERT_EQ(tpfsc_list(B, "q\"f", "/r\\s"), 2) << tpfsc_last_error();
  EXPECT_EQ(string(tpfsc_item_json(0)),
            "{\"name\":\"a\\\"b\\\\c \xC3\xA9.mkv\",\"path\":\"/q\\\"f/r\\\\s/a\\\"b\\\\c \xC3\xA9.mkv\",\"folder\":false,"
            "\"kind\":\"file\",\"size\":7,\"mtime_ms\":1700000001000,\"mtime_unix\":1700000001,"
            "\"url\":\"http://srv:8080/q%22f/r%5Cs/a%22b%5Cc%20%C3%A9.mkv\",\"id\":\"" +
                id("q\"f", "r\\s/" + n) + "\",\"legacy_id\":" + std::to_string(tpfsc_legacy_pq("/q\"f/r\\s/" + n)) + "}");
  // The two ids treat a folder differently: the id is taken over the path without a final slash,
  // the legacy id over the path with one.
  EXPECT_EQ(string(tpfsc_item_json(1)),
            "{\"name\":\"d\",\"path\":\"/q\\\"f/r\\\\s/d\",\"folder\":true,\"kind\":\"dir\",\"size\":-1,\"mtime_ms\":-1,"
            "\"mtime_unix\":-1,\"url\":\"http://srv:8080/q%22f/r%5Cs/d/\",\"id\":\"" +
                id("q\"f", "r\\s/d") + "\",\"legacy_id\":" + std::to_string(tpfsc_legacy_pq("/q\"f/r\\s/d/")) + "}");

  // Zero is a real size and a real time here and must not turn into the -1 used for unknown
  // values.
  tpfsc_fake_set("http://srv:8080/M/?format=json&limit=1000", 200, nullptr,
                 "{\"items\":[{\"name\":\"x\",\"kind\":\"file\",\"size\":0,\"mtime_unix\":0}]}");
  ASSERT_EQ(tpfsc_list(B, "M", nullptr), 1) << tpfsc_last_error();
  EXPECT_EQ(string(tpfsc_item_json(0)),
            "{\"name\":\"x\",\"path\":\"/M/x\",\"folder\":false,\"kind\":\"file\",\"size\":0,\"mtime_ms\":0,"
            "\"mtime_unix\":0,\"url\":\"http://srv:8080/M/x\",\"id\":\"" +
                id("M", "x") + "\",\"legacy_id\":" + std::to_string(tpfsc_legacy_pq("/M/x")) + "}");

  tpfsc_fake_set("http://srv:8080/api/Folders", 200, nullptr, "{\"My \\\"F\\\"\":1}");
  ASSERT_EQ(tpfsc_folders(B), 1) << tpfsc_last_error();
  EXPECT_EQ(string(tpfsc_item_json(0)),
            "{\"name\":\"My \\\"F\\\"\",\"path\":\"/My \\\"F\\\"\",\"folder\":true,\"kind\":\"dir\",\"size\":-1,"
            "\"mtime_ms\":-1,\"mtime_unix\":-1,\"url\":\"http://srv:8080/My%20%22F%22/\",\"id\":\"" +
                id("My \"F\"", "") + "\",\"legacy_id\":null}");
}

TEST_F(TpfscEngine, KeyStaysHomeOnEveryPage) {
  ASSERT_EQ(tpfsc_set_key("the-key-123"), 0);
  const string f = "http://srv:8080/M/?format=json&limit=1000";
  struct C {
    const char* target;
    // The first target is another host and loses the key. The second only changes the path, so the
    // origin is the same. The third moves from http to https on the same host, which keeps the key
    // although the port changes.
    bool key;
  } cases[] = {{"http://evil:9000/M/", false}, {"http://srv:8080/N/", true}, {"https://srv/M/", true}};
  for (const auto& c : cases) {
    tpfsc_fake_reset();
    tpfsc_use_fake();
    const string t = c.target;
    // Only page 1 is redirected. The pages with a cursor exist under the target alone, so the
    // listing reaches three items only if it continues from the final address and not from the
    // first one.
    tpfsc_fake_set(f.c_str(), 302, ("Location: " + t + "?format=json&limit=1000").c_str(), "");
    tpfsc_fake_set((t + "?format=json&limit=1000").c_str(), 200, nullptr,
                   "{\"items\":[{\"name\":\"a\",\"kind\":\"file\"}],\"next\":\"c1\"}");
    tpfsc_fake_set((t + "?format=json&limit=1000&cursor=c1").c_str(), 200, nullptr,
                   "{\"items\":[{\"name\":\"b\",\"kind\":\"file\"}],\"next\":\"c2\"}");
    tpfsc_fake_set((t + "?format=json&limit=1000&cursor=c2").c_str(), 200, nullptr,
                   "{\"items\":[{\"name\":\"c\",\"kind\":\"file\"}]}");
    ASSERT_EQ(tpfsc_list(B, "M", nullptr), 3) << c.target << ": " << tpfsc_last_error();
    const string bearer = c.key ? "\"bearer\":true" : "\"bearer\":false";
    for (const char* page : {"", "&cursor=c1", "&cursor=c2"})
      EXPECT_NE(string(tpfsc_fake_last_request((t + "?format=json&limit=1000" + page).c_str())).find(bearer),
                string::npos)
          << c.target << page;
    tpjson::Document doc;
    doc.parse(tpfsc_result_json(), tpjson::MODE_STRICT);
    // The flag follows the address that answered in the end: it is false for the other host even
    // though the listing began at the key's own server.
    EXPECT_EQ(doc.root().get("key_sent").get_bool(), c.key) << c.target;
    EXPECT_EQ(doc.root().get("pages").get_uint(), 3u);
  }
}

TEST_F(TpfscEngine, CursorLoopAndHtmlContinuation) {
  const string f = "http://srv:8080/M/";
  // Empty item arrays are valid, so the repeated cursor is the one reason to fail. Without that
  // check a server answering c1 to c1 would keep the loop going for ever.
  tpfsc_fake_set((f + "?format=json&limit=1000").c_str(), 200, nullptr, "{\"items\":[],\"next\":\"c1\"}");
  tpfsc_fake_set((f + "?format=json&limit=1000&cursor=c1").c_str(), 200, nullptr, "{\"items\":[],\"next\":\"c1\"}");
  EXPECT_EQ(tpfsc_list(B, "M", nullptr), -5);
  EXPECT_STREQ(tpfsc_last_error(),
               "GET http://srv:8080/M/?format=json&limit=1000&cursor=c1: the server repeated the same \"next\" cursor");
  // Setting a URL again replaces its earlier answer, so page 1 still leads here but now meets
  // HTML.
  tpfsc_fake_set((f + "?format=json&limit=1000&cursor=c1").c_str(), 200, "Content-Type: text/html", "<html></html>");
  EXPECT_EQ(tpfsc_list(B, "M", nullptr), -5);
  EXPECT_NE(string(tpfsc_last_error()).find("a JSON listing continued as HTML"), string::npos);
  tpfsc_fake_set((f + "?format=json&limit=1000").c_str(), 200, nullptr, "{\"items\":{}}");
  EXPECT_EQ(tpfsc_list(B, "M", nullptr), -5);
  EXPECT_NE(string(tpfsc_last_error()).find("has no \"items\" array"), string::npos);
  EXPECT_EQ(tpfsc_list(B, "..", nullptr), -2);
  // The path is refused even though it would collapse to b: dot segments are not resolved on the
  // caller's behalf.
  EXPECT_EQ(tpfsc_list(B, "M", "a/../b"), -2);
  EXPECT_STREQ(tpfsc_last_error(), "relpath is not a valid path (., .., control characters or invalid UTF-8)");
}

TEST_F(TpfscEngine, HtmlFirstPage) {
  const string f = "http://srv:8080/Movies/";
  const string page = "<html><head><title>Index of /Movies/</title></head><body><h1>Index of /Movies/</h1><pre>"
                      "<a href=\"../\">../</a>\n<a href=\"a.mkv\">a.mkv</a>   17-Dec-2026 02:21   77\n</pre></body></html>";
  // The request still asks for JSON. A server that answers with an index page is handled by the
  // HTML parser, and the result then names the dialect and the date order.
  tpfsc_fake_set((f + "?format=json&limit=1000").c_str(), 200, "Content-Type: text/html", page.c_str());
  ASSERT_EQ(tpfsc_list(B, "Movies", ""), 1) << tpfsc_last_error();
  tpjson::Document doc;
  doc.parse(tpfsc_result_json(), tpjson::MODE_STRICT);
  EXPECT_EQ(doc.root().get("source").get_str(), "html");
  EXPECT_EQ(doc.root().get("dialect").get_str(), "nginx");
  EXPECT_EQ(doc.root().get("date_order").get_str(), "ymd");
  EXPECT_EQ(doc.root().get("skipped").get_uint(), 1u);
  EXPECT_EQ(item(0).root().get("size").get_uint(), 77u);
  EXPECT_NE(string(tpfsc_server_json()).find("\"json_listing\":false"), string::npos);
  // A page for another folder is refused.
  const string root = "<html><head><title>Index of /</title></head><body><h1>Index of /</h1><pre></pre></body></html>";
  tpfsc_fake_set((f + "?format=json&limit=1000").c_str(), 200, "Content-Type: text/html", root.c_str());
  EXPECT_EQ(tpfsc_list(B, "Movies", ""), -5);
  EXPECT_NE(string(tpfsc_last_error()).find("the listing of another folder (Index of /)"), string::npos);
  // The refused page has not replaced the one item of the good listing.
  EXPECT_EQ(tpfsc_count(), 1);
  tpfsc_fake_set((f + "?format=json&limit=1000").c_str(), 200, nullptr, "<p>nothing</p>");
  EXPECT_EQ(tpfsc_list(B, "Movies", ""), -5);
  EXPECT_NE(string(tpfsc_last_error()).find("neither a JSON listing nor a DirectoryBrowser index"), string::npos);
}

TEST_F(TpfscEngine, ParseGivenPage) {
  const char* page = "<html><body><h1>Index of /a b/</h1><pre><a href=\"x.txt\">x.txt</a> 17-Dec-2026 02:21 5\n</pre>";
  EXPECT_EQ(tpfsc_parse_listing_html(nullptr, "http://h/"), -8);
  // An address without a scheme can't serve as the base for links, so it is an argument error and
  // not a parse error.
  EXPECT_EQ(tpfsc_parse_listing_html(page, "h/a"), -8);
  // The heading is plain and the address encoded, yet they count as the same folder. The query is
  // left out of the item urls and hidden in the reported address.
  ASSERT_EQ(tpfsc_parse_listing_html(page, "http://h/a%20b/?q=1"), 1);
  tpjson::Document d = item(0);
  EXPECT_EQ(d.root().get("path").get_str(), "/a b/x.txt");
  EXPECT_EQ(d.root().get("url").get_str(), "http://h/a%20b/x.txt");
  EXPECT_EQ(d.root().get("legacy_id").get_sint(), tpfsc_legacy_pq("/a b/x.txt"));
  tpjson::Document doc;
  doc.parse(tpfsc_result_json(), tpjson::MODE_STRICT);
  EXPECT_EQ(doc.root().get("rel").get_str(), "/a b");
  EXPECT_EQ(doc.root().get("final_url").get_str(), "http://h/a%20b/?<redacted>");
}

}  // namespace

namespace {

// A page at the 64 MiB limit is read in place; one byte more is refused
// before any tokenising.
TEST_F(TpfscEngine, PageAtTheSizeLimit) {
  // 64 * 1024 * 1024 bytes.
  const size_t limit = 67108864;
  string page = "<html><head><title>Index of /big/</title></head><body><h1>Index of /big/</h1><pre>\n";
  for (int i = 0; i < 2000; ++i)
    page += "<a href=\"f" + std::to_string(i) + ".bin\">f" + std::to_string(i) + ".bin</a>  17-Dec-2026 02:21  " +
            std::to_string(i) + "\n";
  const string tail = "</pre></body></html>";
  // The filler goes in after the last row and before the closing tags, so the page has exactly the
  // limit in bytes and the parser must cross all the blanks to reach the end.
  page.append(limit - page.size() - tail.size(), ' ');
  page += tail;
  ASSERT_EQ(page.size(), limit);
  ASSERT_EQ(tpfsc_parse_listing_html(page.c_str(), "http://h/big/"), 2000) << tpfsc_last_error();
  EXPECT_EQ(item(1999).root().get("size").get_uint(), 1999u);
  // The extra blank splits the head tag, which doesn't matter because the length alone decides.
  page.insert(page.begin() + 10, ' ');
  EXPECT_EQ(tpfsc_parse_listing_html(page.c_str(), "http://h/big/"), -5);
  EXPECT_STREQ(tpfsc_last_error(), "GET http://h/big/: listing rejected (page too large)");
}

}  // namespace
