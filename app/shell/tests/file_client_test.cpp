/*
 * Checks how FileClient turns server replies into BrowseItem values and how it reports success and
 * failure. The first tests feed it JSON texts, a faked transport and an HTML index page, so they
 * need no server. The last two share one nginx, reached over plain HTTP and TLS, and run validate,
 * folders and browse against it while looking for the key in lastError and serverJSON. The
 * transport is shared by the whole process: the test that swaps in the fake puts the shared one
 * back, and the TLS test clears the CA file it set, or later tests would inherit that state.
 */
#include "file_client.h"
#include "quorvane_io.h"
#include "test_servers.h"
#include "tpfsc.h"

#include <gtest/gtest.h>

using namespace tpshell;
using namespace tp_test;

TEST(FileClientItems, FromItemDocuments) {
  // One row is a document and the item expected from it. Fractions are cut toward zero (1234.9
  // gives 1234, -3.7 gives -3), a size sent as the text "12" still reads as 12, and a time of
  // 1e300 stops at INT64_MAX. A true folder flag wins over kind "file", and an empty url counts as
  // no url.
  struct Case {
    const char* json;
    bool ok;
    const char* name;
    bool folder;
    int64_t size, mtime;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"name":"a.mkv","path":"/M/a.mkv","kind":"file","size":1234.9,"mtime_unix":1700000000,"url":"http://h/M/a.mkv"})",
       true, "a.mkv", false, 1234, 1700000000, "http://h/M/a.mkv"},
      {R"({"name":"d","kind":"dir"})", true, "d", true, 0, 0, std::nullopt},
      {R"({"name":"f","kind":"file","folder":true})", true, "f", true, 0, 0, std::nullopt},
      {R"({"name":"g","kind":"folder","url":""})", true, "g", true, 0, 0, std::nullopt},
      {R"({"path":"/x","size":"12"})", true, "", false, 12, 0, std::nullopt},  // no name: kept, empty name
      {R"({"name":"n","size":-3.7,"mtime_unix":1e300})", true, "n", false, -3, INT64_MAX, std::nullopt},
      {R"({"name":"s","folder":"true"})", true, "s", false, 0, 0, std::nullopt},  // a text is no Boolean
      {"[1]", false, "", false, 0, 0, std::nullopt},
      {"not json", false, "", false, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto b = FileClient::itemFromJSON(c.json);
    ASSERT_EQ(b.has_value(), c.ok) << c.json;
    // A rejected document has no item, so the remaining fields of its row are never compared.
    if (!b) continue;
    EXPECT_EQ(b->name, c.name) << c.json;
    EXPECT_EQ(b->isFolder, c.folder) << c.json;
    EXPECT_EQ(b->size, c.size) << c.json;
    EXPECT_EQ(b->mtimeUnix, c.mtime) << c.json;
    EXPECT_EQ(b->url, c.url) << c.json;
    // The type is fixed by the client and not taken from the document; rawJSON and sourceID stay
    // empty at this stage.
    EXPECT_EQ(b->runtimeType, "TPFS");
    EXPECT_TRUE(b->rawJSON.empty() && b->sourceID.empty());
  }
}

// The client's items are read without Qt's JSON; every document reads as the Qt reading
// gives it, the ones only that reading takes too.
TEST(FileClientItems, ReadersAgree) {
  // Texts on which two JSON readers could easily differ: escapes, raw UTF-8, a U+FEFF inside a
  // name, numbers past the range of a double (1e400) or an int64 (18446744073709551615), a
  // repeated key, a lone surrogate, a broken UTF-8 byte and text after the closing brace. No
  // results are written down, since the Qt reading is the reference.
  const char* docs[] = {
      R"({"name":"a\/b \"q\" \\ \t","path":"/M/a","folder":false,"kind":"file","size":1234,"mtime_ms":1,"mtime_unix":1700000000,"url":"http://h/M/a","id":"00ff","legacy_id":null})",
      "{\"name\":\"caf\xc3\xa9 \xf0\x9f\x8e\xac\",\"kind\":\"dir\",\"size\":-1,\"mtime_unix\":-1}",
      R"({"name":"f","folder":1,"size":true,"mtime_unix":false})",
      "{\"name\":\"\xef\xbb\xbf" "bom\",\"path\":\"/\xef\xbb\xbf\"}",
      R"({"name":"s","folder":"true","size":"12","mtime_unix":" 7"})",
      R"({"name":"n","size":-3.7,"mtime_unix":1e300})",
      R"({"name":"o","size":1e400})",
      R"({"name":"big","size":9223372036854775807,"mtime_unix":18446744073709551615})",
      R"({"name":"a","name":"b","kind":"file","kind":"dir"})",
      R"({"name":"\u00e9","url":"\ud800"})",
      R"({"name":"nest","x":[1,{"y":2}]})",
      "{\"name\":\"bad\xff\"}",
      R"({"name":"x"} y)",
      "[1]",
      "not json",
      "{}",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    // Both sides are optionals, so two rejections count as agreement, while one reader accepting
    // what the other refuses is a failure.
    EXPECT_EQ(FileClient::itemFromJSON(d), FileClient::itemFromJSONQt(d));
  }
  // The form the client writes, and texts one step away from it.
  const std::string head = R"({"name":"a.mkv","path":"/M/a.mkv","folder":)";
  const std::string tail = R"(,"url":"http://h/M/a.mkv","id":"00ff00ff00ff00ff","legacy_id":)";
  // The first two rows have the regular form; the others leave it in small ways, such as a number
  // with a leading zero, a fraction, a trailing blank, a missing brace or folder given as 1. The
  // size 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows whether both
  // readers round alike.
  const std::string written[] = {
      head + R"(false,"kind":"file","size":1234,"mtime_ms":1700000000000,"mtime_unix":1700000000)" + tail + "-42}",
      head + R"(true,"kind":"dir","size":-1,"mtime_ms":-1,"mtime_unix":-1)" + tail + "null}",
      head + R"(true,"kind":"file","size":0,"mtime_ms":0,"mtime_unix":0)" + tail + "7}",
      head + R"(false,"kind":"folder","size":-0,"mtime_ms":1,"mtime_unix":999999999999999)" + tail + "null}",
      head + R"(false,"kind":"file","size":9007199254740993,"mtime_ms":1,"mtime_unix":1)" + tail + "null}",
      head + R"(false,"kind":"file","size":1,"mtime_ms":1,"mtime_unix":170000000999999999991999999)" + tail + "null}",
      head + R"(false,"kind":"file","size":012,"mtime_ms":1,"mtime_unix":1)" + tail + "null}",
      head + R"(false,"kind":"file","size":1.5,"mtime_ms":1,"mtime_unix":1)" + tail + "null}",
      head + R"(false,"kind":"file","size":1,"mtime_ms":1,"mtime_unix":1)" + tail + "null} ",
      head + R"(false,"kind":"file","size":1,"mtime_ms":1,"mtime_unix":1)" + tail + "null",
      head + R"(1,"kind":"file","size":1,"mtime_ms":1,"mtime_unix":1)" + tail + "null}",
      R"({"name":"","path":"","folder":false,"kind":"","size":1,"mtime_ms":1,"mtime_unix":1,"url":"","id":"","legacy_id":null})",
      R"({"name":"q\"u","path":"/M/q\"u","folder":false,"kind":"file","size":1,"mtime_ms":1,"mtime_unix":1,"url":"u","id":"","legacy_id":null})",
      "{\"name\":\"\xef\xbb\xbf" "b\",\"path\":\"/b\",\"folder\":false,\"kind\":\"file\",\"size\":1,\"mtime_ms\":1,\"mtime_unix\":1,\"url\":\"u\",\"id\":\"\",\"legacy_id\":null}",
      "{\"name\":\"bad\xff\",\"path\":\"/b\",\"folder\":false,\"kind\":\"file\",\"size\":1,\"mtime_ms\":1,\"mtime_unix\":1,\"url\":\"u\",\"id\":\"\",\"legacy_id\":null}",
      "{\"name\":\"t\tab\",\"path\":\"/b\",\"folder\":false,\"kind\":\"file\",\"size\":1,\"mtime_ms\":1,\"mtime_unix\":1,\"url\":\"u\",\"id\":\"\",\"legacy_id\":null}",
  };
  for (const std::string& d : written) {
    SCOPED_TRACE(d);
    EXPECT_EQ(FileClient::itemFromJSON(d), FileClient::itemFromJSONQt(d));
  }
  // The first two as the client's own: every field read.
  const auto a = FileClient::itemFromJSON(written[0]), d = FileClient::itemFromJSON(written[1]);
  ASSERT_TRUE(a && d);
  // Agreement alone would also hold if both readers dropped the same field, so the whole item is
  // spelled out here. In the second one the -1 for size and time comes through unchanged.
  EXPECT_EQ(*a, (BrowseItem{"a.mkv", "/M/a.mkv", false, 1234, 1700000000, "http://h/M/a.mkv", "", "TPFS", ""}));
  EXPECT_EQ(*d, (BrowseItem{"a.mkv", "/M/a.mkv", true, -1, -1, "http://h/M/a.mkv", "", "TPFS", ""}));
}

// A listing's items are read together: each comes out as its own document reads through
// Qt's JSON, the ones read one by one (a leading U+FEFF, an escape) in their places.
TEST(FileClientItems, AListingReadsAsEachOfItsItems) {
  FileClient c;
  // Constructing a client installs the shared transport, so the fake has to go in after it.
  ASSERT_EQ(tpfsc_use_fake(), 0);
  tpfsc_fake_reset();
  // These are contents of JSON strings, pasted between quotes as they stand. The fourth is
  // q\"u\\ote.mkv in the page and reads as q"u\ote.mkv; the last one reads as xé.mkv.
  const char* names[] = {"a.mkv", "\xef\xbb\xbf" "bom.mkv", "caf\xc3\xa9.mkv", "q\\\"u\\\\ote.mkv", "sub", "x\\u00e9.mkv"};
  std::string page = "{\"items\":[";
  // Each entry gets its own size and time, so an item that lands in the wrong place shows up:
  // index 4, the one folder, has size 104 and time 1700000004.
  for (size_t i = 0; i < std::size(names); ++i)
    page += std::string(i ? "," : "") + "{\"name\":\"" + names[i] + "\",\"kind\":\"" + (i == 4 ? "dir" : "file") +
            "\",\"size\":" + std::to_string(100 + i) + ",\"mtime_unix\":" + std::to_string(1700000000 + i) + "}";
  page += "]}";
  // The page is registered under the address browse is expected to ask for when it lists F: a
  // slash after the folder, then the format and the limit.
  tpfsc_fake_set("http://h/F/?format=json&limit=1000", 200, "Content-Type: application/json", page.c_str());
  const MediaSource src("s", "S", "http://h", std::nullopt);
  const std::vector<BrowseItem> got = c.browse(src, std::string("F"), std::nullopt);
  std::vector<BrowseItem> want;
  // Reads the raw items that browse left in the library's state, so it has to run after browse and
  // before another listing replaces them.
  for (int i = 0; i < tpfsc_count(); ++i)
    if (auto b = FileClient::itemFromJSONQt(tpfsc_item_json(i))) want.push_back(*b);
  // Two empty lists would also be equal, so the count is checked by itself first.
  EXPECT_EQ(got.size(), std::size(names)) << c.lastError;
  EXPECT_EQ(got, want);
  tpfsc_fake_reset();
  tpfsc_set_io(QuorvaneIO::shared().ioPointer());  // the shared transport again, for the tests after
}

TEST(FileClientItems, ParseListingReadsAnIndexPage) {
  FileClient c;
  // The page holds three links but two items are expected: the "../" link to the parent is not an
  // entry.
  const std::string page =
      "<html><body><h1>Index of /M/</h1><pre><a href=\"../\">../</a>\n"
      "<a href=\"a%20b.mkv\">a b.mkv</a>   01-Jan-2024 10:00   1234\n"
      "<a href=\"sub/\">sub/</a>   01-Jan-2024 10:00   -\n</pre></body></html>";
  auto items = c.parseListing(page, "http://h/M/");
  // After a listing that worked, lastCode is the number of items.
  ASSERT_EQ(c.lastCode, 2) << c.lastError;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(c.items, items);
  EXPECT_TRUE(c.lastError.empty());
  // The same client is used again on purpose: the failure must replace the two items and the empty
  // error left by the call before.
  c.parseListing(page, "");  // no page URL to resolve against
  EXPECT_LT(c.lastCode, 0);
  EXPECT_TRUE(c.items.empty());
  EXPECT_FALSE(c.lastError.empty());
}

namespace {

// Both the nginx configuration and the sources are built from this one key, so the two sides
// match.
const char* kKey = "tpfs-Key-4242";

// The server, its certificates and its files are made once and shared by the tests of this
// fixture, which therefore must not change them.
class FileClientServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("tpshell-tpfs");
    ca = new TestCA();
    // The CA comes before the configuration text, which contains the paths of its certificate and
    // key, and nginx starts last, when the files it serves exist.
    ASSERT_TRUE(ca->make(dir->path)) << "openssl could not make the test CA";
    const std::string www = dir->path + "/www";
    std::filesystem::create_directories(www + "/Movies/sub");
    std::filesystem::create_directories(www + "/Music");
    write_text(www + "/Movies/a b.mkv", std::string(1234, 'v'));
    write_text(www + "/Movies/sub/c.mp4", "c");
    write_text(www + "/Music/x.mp3", "xx");
    // Shared by both servers, so http and https must give equal results. The check of the
    // Authorization header stands at server level, where nginx runs it before choosing a location,
    // so the two API replies need the key as well as the file listings do.
    const std::string common = "    root " + www + ";\n" +
                               "    if ($http_authorization != \"Bearer " + kKey + "\") { return 401; }\n" +
                               "    location = /api/Version { default_type text/plain; return 200 \"1.2.0.0\"; }\n" +
                               "    location = /api/Folders { default_type application/json;\n" +
                               "      return 200 '{\"Movies\":\"/m\",\"Music\":\"/u\"}'; }\n" +
                               "    location / { autoindex on; }\n";
    // PORT0 is the plain listener and PORT1 the TLS one, matching the indexes 0 and 1 that the
    // tests pass to url().
    const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n" + common + "  }\n" +
                                "  server {\n    listen 127.0.0.1:@PORT1@ ssl;\n    ssl_certificate " + ca->cert +
                                ";\n    ssl_certificate_key " + ca->key + ";\n" + common + "  }\n";
    nginx = new Nginx();
    ASSERT_TRUE(nginx->start(dir->path, servers, 2)) << "nginx did not start";
  }
  static void TearDownTestSuite() {
    // The server goes first because it works from files inside dir. If set-up stopped early the
    // pointers are still null, and deleting null does nothing.
    delete nginx;
    delete ca;
    delete dir;
  }
  static TempDir* dir;
  static TestCA* ca;
  static Nginx* nginx;
};
TempDir* FileClientServer::dir = nullptr;
TestCA* FileClientServer::ca = nullptr;
Nginx* FileClientServer::nginx = nullptr;

// The key is a parameter because the test with a wrong key looks for that one instead of kKey.
void expectNoKey(const FileClient& c, const std::string& key) {
  EXPECT_EQ(c.lastError.find(key), std::string::npos) << c.lastError;
  EXPECT_EQ(c.serverJSON.find(key), std::string::npos) << c.serverJSON;
}

}  // namespace

TEST_F(FileClientServer, ValidateFoldersAndBrowseOverHttpAndHttps) {
  FileClient c;
  ASSERT_NE(QuorvaneIO::shared().ioPointer(), nullptr);  // the constructor installed it
  // The https pass needs the test CA to verify nginx's certificate. The setting lives in the
  // shared transport and outlasts this client, hence the reset at the end.
  QuorvaneIO::shared().setCAFile(QString::fromStdString(ca->ca));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const std::string base = nginx->url(tls ? 1 : 0, "", tls);
    MediaSource src("s1", "Home", base, std::string(kKey));

    ASSERT_TRUE(c.validate(src)) << c.lastError;
    // A successful validate leaves 0, unlike the listing calls below, which leave the item count.
    EXPECT_EQ(c.lastCode, 0);
    EXPECT_TRUE(c.lastError.empty());
    EXPECT_NE(c.serverJSON.find("1.2.0.0"), std::string::npos) << c.serverJSON;
    expectNoKey(c, kKey);

    auto folders = c.folders(src);
    ASSERT_EQ(folders.size(), 2u) << c.lastError;
    EXPECT_EQ(c.lastCode, 2);
    for (const auto& f : folders) EXPECT_TRUE(f.isFolder) << f.name;
    // Without a folder, browse gives the top folders, and the subfolder argument has no effect.
    EXPECT_EQ(c.browse(src, std::nullopt, std::string("ignored")), folders);

    auto movies = c.browse(src, std::string("Movies"), std::nullopt);
    ASSERT_EQ(movies.size(), 2u) << c.lastError;
    const BrowseItem* file = nullptr;
    const BrowseItem* sub = nullptr;
    // Sorts the two entries by kind, so the test does not depend on their order. The pointers
    // refer into movies, which must stay unchanged while they are in use; two entries of one kind
    // would leave a null and stop at the assertion.
    for (const auto& m : movies) (m.isFolder ? sub : file) = &m;
    ASSERT_TRUE(file && sub);
    // The link in nginx's index is percent-encoded, so this also shows that the name comes out
    // decoded.
    EXPECT_EQ(file->name, "a b.mkv");
    EXPECT_EQ(file->size, 1234);
    EXPECT_EQ(sub->name, "sub");
    ASSERT_TRUE(file->url);
    // rfind with position 0 tests for a prefix: the relative link was resolved to a full address
    // on the same server.
    EXPECT_EQ(file->url->rfind(base, 0), 0u) << *file->url;

    auto inner = c.browse(src, std::string("Movies"), std::string("sub"));
    ASSERT_EQ(inner.size(), 1u) << c.lastError;
    EXPECT_EQ(inner[0].name, "c.mp4");

    // A failed listing empties the items and still refreshes the server record.
    c.serverJSON = "stale";
    EXPECT_TRUE(c.browse(src, std::string("Nowhere"), std::nullopt).empty());
    EXPECT_TRUE(c.items.empty());
    EXPECT_LT(c.lastCode, 0);
    EXPECT_FALSE(c.lastError.empty());
    // The stale text was planted just before the call, so any other content proves the record was
    // written again.
    EXPECT_NE(c.serverJSON, "stale");
    expectNoKey(c, kKey);
  }
  QuorvaneIO::shared().setCAFile({});
}

TEST_F(FileClientServer, WrongOrMissingKeysFailWithoutShowingTheKey) {
  FileClient c;
  const std::string base = nginx->url(0, "");
  const std::string wrong = "wrong-Key-9876";
  EXPECT_FALSE(c.validate(MediaSource("s", "x", base, wrong)));
  // nginx answers 401 to the wrong key, which validate reports as -1 along with a message.
  EXPECT_EQ(c.lastCode, -1);
  EXPECT_FALSE(c.lastError.empty());
  expectNoKey(c, wrong);
  EXPECT_TRUE(c.folders(MediaSource("s", "x", base, wrong)).empty());
  expectNoKey(c, wrong);

  // A keyed source, then one without a key: the earlier key is not reused.
  ASSERT_TRUE(c.validate(MediaSource("s", "x", base, std::string(kKey)))) << c.lastError;
  EXPECT_FALSE(c.validate(MediaSource("s", "x", base, std::nullopt)));
  // The message names the setting the user has to fill in.
  EXPECT_NE(c.lastError.find("ServerKey"), std::string::npos) << c.lastError;
  EXPECT_TRUE(c.folders(MediaSource("s", "x", base, std::nullopt)).empty());
}
