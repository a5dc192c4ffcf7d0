// The dictionary, key check, configuration, refresh protocol and report,
// driven through the in-memory fake transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tpjson.h"
#include "util.h"

using namespace tptf_test;

namespace {

// The tests in this file open no socket: the host is only text, from which the request URLs and
// the fake's routes are built.
const std::string kHost = "http://127.0.0.1:1";
// A fake route matches on the whole URL, so the order of the query parameters matters. The
// percent-encoded user id goes last and is empty for the anonymous user.
const std::string kZipUrl = kHost + "/api/AAA/RuntimeTemplates?zip=true&update=False&userId=";
const std::string kPlainUrl = kHost + "/api/AAA/RuntimeTemplates?zip=false&update=False&userId=";
const char kT2[] =
    "transport cannot carry binary bodies (quorvane_io has no length): requested zip=false, uncompressed "
    "(SPEC T2)";

// The library keeps its state behind free functions, so it is shared by the whole process. The
// fixture puts it back to a known state around each test.
class TptfFetch : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string cache;  // the cache folder of the anonymous user

  // A test starts with an empty dictionary, no transport, no user id and an empty cache folder.
  // Tests that refresh must install a transport first, mostly through answer().
  void SetUp() override {
    tptf_clear();
    tptf_fake_reset();
    ASSERT_EQ(tptf_set_io(nullptr), 0);
    ASSERT_EQ(tptf_set_user_id(nullptr), 0);
    ASSERT_EQ(tptf_set_host(kHost.c_str()), 0);
    ASSERT_EQ(tptf_set_cache_dir(tmp.path.c_str()), 0);
    cache = tmp / "runtimetemplates";
  }
  // Runs before the member tmp is destroyed, so the library has let go of the folder path by the
  // time the folder goes.
  void TearDown() override {
    tptf_clear();
    tptf_fake_reset();
    tptf_set_io(nullptr);
    tptf_set_cache_dir(nullptr);
  }

  // Installs the fake and answers the next zip refresh with this JSON.
  void answer(const std::string& json, int64_t status = 200, const std::string& user_part = "") {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the answer.
    ASSERT_EQ(tptf_set_io(tptf_io_fake()), 0);
    std::string z = zlib_of(json);
    // Setting the same method and URL again replaces the earlier answer, which lets one test play
    // several server replies in a row. user_part must already be percent-encoded.
    ASSERT_EQ(tptf_fake_set("POST", (kZipUrl + user_part).c_str(), status, z.data(), z.size()), 0);
  }

  // Hands back the document along with its root. Callers hold it in d for as long as they read
  // values from r.
  tpjson::Document report(tpjson::Value* root) {
    tpjson::Document d;
    // EXPECT is used because an ASSERT can only stand in a function that returns void.
    EXPECT_TRUE(d.parse(tptf_result_json(), tpjson::READ_STRICT)) << tptf_result_json();
    *root = d.root();
    return d;
  }
};

// ---- key check ----

TEST(TptfKeyCheck, ReasonsInOrder) {
  // Keys are std::string so that one with a NUL inside keeps its full length. The \x1f literal is
  // split because the hex escape would swallow the following b. C2 B9 and C2 B3 are superscript
  // one and three, which Windows also takes as device digits, while C2 B4 is an accent and passes.
  // "aux .txt" is refused because the spaces before the dot do not count, yet "   .json" has no
  // device name left and passes.
  struct Case {
    std::string key;
    int reason;
  } cases[] = {
      {"", 1},
      {std::string(255, 'k'), 0},
      {std::string(256, 'k'), 2},
      {"a/b", 3},
      {"a\\b", 3},
      {"a\x1f" "b", 7},
      {std::string("a\0b", 3), 7},
      {"a\x7f", 7},
      {"a..b", 4},
      {"..", 4},
      {".hidden", 4},
      {"~x", 5},
      {"a:b", 6},
      {"a|b", 8},
      {"a\"b", 8},
      {"a*b", 8},
      {"a<b", 8},
      {"a>b", 8},
      {"a?b", 8},
      {"x.", 9},
      {"x ", 9},
      {"nul.txt", 10},
      {"Com9", 10},
      {"LPT1.json", 10},
      {"com1.json", 10},
      {"Lpt0", 10},
      {"aux .txt", 10},
      {"CONOUT$.json", 10},
      {"conin$", 10},
      {"PRN", 10},
      {"COM\xc2\xb9", 10},
      {"lpt\xc2\xb3.json", 10},
      {"COM\xc2\xb4", 0},
      {"com10", 0},
      {"console", 0},
      {"   .json", 0},
      {"main.json", 0},
      {"caf\xc3\xa9.json", 0},
      // the first rule that fires wins: the slash comes before the control byte
      {"a/\x01", 3},
      {"\x01/", 7},
  };
  // Within a key the position of the byte decides, not the number of the reason: "a/\x01" gives 3
  // and "\x01/" gives 7, though both hold the same two bad bytes.
  for (const Case& c : cases)
    EXPECT_EQ(tptf_key_check(c.key.data(), c.key.size()), c.reason) << '"' << c.key << '"';
  // A null pointer counts as an empty name, whatever length comes with it.
  EXPECT_EQ(tptf_key_check(nullptr, 3), 1);
}

TEST(TptfKeyCheck, ReasonTexts) {
  // The index is the reason code, so the order here must follow the codes 0 to 10.
  const char* texts[] = {"ok",
                         "empty name",
                         "longer than 255 bytes",
                         "contains a path separator",
                         "contains '..' or starts with '.'",
                         "starts with '~'",
                         "contains ':' (drive letter / stream)",
                         "contains a control byte or NUL",
                         "contains a character invalid on Windows",
                         "ends with '.' or space",
                         "is a Windows device name"};
  for (int i = 0; i <= 10; ++i) EXPECT_STREQ(tptf_key_reason(i), texts[i]);
  // Codes on either side of the table get a fixed text instead of a read outside it.
  EXPECT_STREQ(tptf_key_reason(11), "unknown");
  EXPECT_STREQ(tptf_key_reason(-1), "unknown");
}

TEST(TptfKeyCheck, ShownKeys) {
  // The quote and the backslash are escaped as hex too, so a shown key can stand between quotes in
  // a message without ending them early.
  EXPECT_EQ(tptf::show("a\"b\\c\x01\x7f", 7), "a\\x22b\\x5cc\\x01\\x7f");
  std::string k80(80, 'k');
  // Anything longer than 76 shown characters is cut to 76 and gets three dots, 79 in all. Exactly
  // 76 stays whole.
  EXPECT_EQ(tptf::show(k80.data(), 80), std::string(76, 'k') + "...");
  std::string k76(76, 'k');
  EXPECT_EQ(tptf::show(k76.data(), 76), k76);
  // an escape that crosses the cut is cut with it
  std::string esc = std::string(74, 'k') + "\x01\x01zz";
  // The 78 bytes become 74 + 4 + 4 + 2 = 84 characters once escaped. The cut at 76 therefore keeps
  // only the first two characters of the first escape, which shows that the limit applies to the
  // escaped text.
  std::string shown = tptf::show(esc.data(), esc.size());
  EXPECT_EQ(shown, std::string(74, 'k') + "\\x" + "...");
  EXPECT_LE(shown.size(), 79u);
}

// ---- configuration ----

TEST_F(TptfFetch, HostChecks) {
  EXPECT_EQ(tptf_set_host("ftp://x"), TPTF_E_ARG);
  EXPECT_STREQ(tptf_last_error(), "host must start with http:// or https://");
  // The scheme is compared with case, so an upper-case one is refused.
  EXPECT_EQ(tptf_set_host("HTTP://x"), TPTF_E_ARG);
  for (const char* bad : {"http://a b", "http://a?b", "http://a#b", "http://a\x7f", "http://a\t"}) {
    EXPECT_EQ(tptf_set_host(bad), TPTF_E_ARG) << bad;
    EXPECT_STREQ(tptf_last_error(), "host contains whitespace, a control byte, '?' or '#'");
  }
  tpjson::Value r;
  auto d = report(&r);
  EXPECT_EQ(r.get("host").get_str(), kHost);  // refused values leave the host alone

  // Trailing slashes are dropped because the request path brings its own leading slash. A
  // successful call also empties the last error.
  EXPECT_EQ(tptf_set_host("https://h.example/base///"), 0);
  EXPECT_STREQ(tptf_last_error(), "");
  d = report(&r);
  EXPECT_EQ(r.get("host").get_str(), "https://h.example/base");
  // Stripping stops at the scheme, whose two slashes stay even when nothing follows them.
  EXPECT_EQ(tptf_set_host("https://///"), 0);
  d = report(&r);
  EXPECT_EQ(r.get("host").get_str(), "https://");
  // Bytes above 0x7f are neither whitespace nor control bytes here, so a host with UTF-8 letters
  // is accepted.
  EXPECT_EQ(tptf_set_host("http://h\xc3\xa9"), 0);
  // An empty host brings back the built-in default. Its .invalid ending is reserved and never
  // resolves.
  EXPECT_EQ(tptf_set_host(""), 0);
  d = report(&r);
  EXPECT_EQ(r.get("host").get_str(), "https://templates.invalid");
}

TEST_F(TptfFetch, UserIdAndTransportChecks) {
  // The user id becomes a folder name below the cache, so it must pass the same rules as a key,
  // and the reason texts are the same.
  EXPECT_EQ(tptf_set_user_id("a/b"), TPTF_E_REFUSED);
  EXPECT_STREQ(tptf_last_error(), "user id refused as a path component: contains a path separator (SPEC C3)");
  EXPECT_EQ(tptf_set_user_id("con"), TPTF_E_REFUSED);
  EXPECT_STREQ(tptf_last_error(), "user id refused as a path component: is a Windows device name (SPEC C3)");
  tpjson::Value r;
  auto d = report(&r);
  // Both refused ids left the setting as it was, so the user is still the anonymous one from
  // SetUp.
  EXPECT_TRUE(r.get("anonymous").is_true());

  // Only the release function is filled in. The table is refused as a whole, and the refresh below
  // still finds no transport.
  quorvane_io no_post = {nullptr, nullptr, nullptr, [](void*, void*) {}};
  EXPECT_EQ(tptf_set_io(&no_post), TPTF_E_ARG);
  EXPECT_STREQ(tptf_last_error(), "quorvane_io without http_post/free_buf");
  EXPECT_EQ(tptf_refresh(), TPTF_E_NO_TRANSPORT);
  EXPECT_STREQ(tptf_last_error(), "no transport: call tptf_set_io first");
}

TEST_F(TptfFetch, CacheFolderErrors) {
  // With a working transport in place, the errors below can only come from the cache folder.
  answer("{}");
  ASSERT_EQ(tptf_set_cache_dir(nullptr), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_ARG);
  EXPECT_STREQ(tptf_last_error(), "cache dir not set (tptf_set_cache_dir)");
  EXPECT_EQ(tptf_restore(), TPTF_E_ARG);

  write_file(tmp / "file", "x");
  // Setting the path succeeds even though it names a file, because the check waits until a refresh
  // or restore uses it.
  ASSERT_EQ(tptf_set_cache_dir((tmp / "file").c_str()), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "cache dir does not exist or is not a directory");

  // trailing separators go; the folder itself is checked when used
  ASSERT_EQ(tptf_set_cache_dir((tmp.path + "//\\").c_str()), 0);
  // The anonymous user's templates sit directly in <cache>/runtimetemplates, while a named user
  // has <cache>/<user>/runtimetemplates. The blocks below put an obstacle at each of these levels
  // in turn.
  write_file(tmp / "runtimetemplates", "not a folder");
  EXPECT_EQ(tptf_refresh(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "cannot create <cache>/runtimetemplates");

  write_file(tmp / "u1", "not a folder");
  ASSERT_EQ(tptf_set_user_id("u1"), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "cannot create the user cache folder");

  // a link to a folder is not the folder
  fs::create_directory(tmp / "real");
  // A check that followed links would take u2 for a proper folder and write through it.
  fs::create_symlink(tmp / "real", tmp / "u2");
  ASSERT_EQ(tptf_set_user_id("u2"), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "cannot create the user cache folder");

  fs::create_directory(tmp / "u3");
  write_file(tmp / "u3/runtimetemplates", "x");
  ASSERT_EQ(tptf_set_user_id("u3"), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "cannot create <user>/runtimetemplates");
}

// ---- dictionary ----

TEST_F(TptfFetch, UpsertPriorities) {
  using tptf::upsert;
  // Gives upsert a heap copy made by the library's own allocator and never frees it here, not even
  // when the entry is refused.
  auto put = [](const char* key, const char* text, int origin) {
    return upsert(key, std::strlen(key), tptf_strdup(text), std::strlen(text), origin);
  };
  // origin held -> origin arriving -> replaced?
  struct Case {
    // The lower origin number has priority: an entry is replaced when the arriving number is not
    // higher than the held one. Thus 2 gives way to 1 and 2 but not to 3.
    int held, arriving;
    bool replaced;
  } cases[] = {
      {1, 1, true}, {1, 2, false}, {1, 3, false}, {2, 1, true}, {2, 2, true},
      {2, 3, false}, {3, 1, true},  {3, 2, true},  {3, 3, true},
  };
  for (const Case& c : cases) {
    tptf_clear();
    ASSERT_EQ(put("k", "old", c.held), 0);
    int64_t r = put("k", "new", c.arriving);
    // The result is the index of the entry, 0 for the only key, or -2 when the held entry outranks
    // the new one.
    EXPECT_EQ(r, c.replaced ? 0 : -2) << c.held << "->" << c.arriving;
    EXPECT_STREQ(tptf_content("k"), c.replaced ? "new" : "old");
    EXPECT_EQ(tptf_origin("k"), c.replaced ? c.arriving : c.held);
    // The hash must follow the text that was kept. Both texts are 3 bytes long, so one length
    // serves for either.
    EXPECT_EQ(tptf_hash("k"), tptf_stable_hash(c.replaced ? "new" : "old", 3, 0));
  }
}

TEST_F(TptfFetch, CaseCollisionAndManyKeys) {
  auto put = [](const std::string& key, const std::string& text) {
    return tptf::upsert(key.data(), key.size(), tptf_memdup(text.data(), text.size()), text.size(), 1);
  };
  ASSERT_EQ(put("main.json", "a"), 0);
  // The second spelling gets its own index, 1. The clash is only a warning, and the dictionary
  // keeps both entries apart.
  ASSERT_EQ(put("Main.json", "b"), 1);
  EXPECT_EQ(warnings(), std::vector<std::string>{"case collision: 'Main.json' and 'main.json' are one file on a "
                                                 "case-insensitive filesystem"});
  EXPECT_STREQ(tptf_content("main.json"), "a");
  EXPECT_STREQ(tptf_content("Main.json"), "b");
  // Lookup is by exact case. A miss gives null for the text, 0 for the origin and -1 for the
  // length and the hash, so an empty text can be told from an absent key.
  EXPECT_EQ(tptf_content("MAIN.json"), nullptr);
  EXPECT_EQ(tptf_origin("MAIN.json"), 0);
  EXPECT_EQ(tptf_content_len("MAIN.json"), -1);
  EXPECT_EQ(tptf_hash("MAIN.json"), -1);
  EXPECT_EQ(tptf_content(nullptr), nullptr);

  // growth of the array and the index keeps order and every lookup
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(put("k" + std::to_string(i), std::to_string(i)), i + 2);
  ASSERT_EQ(tptf_count(), 3002);
  for (int i = 0; i < 3000; ++i) {
    std::string k = "k" + std::to_string(i);
    ASSERT_STREQ(tptf_key(i + 2), k.c_str());
    // One side is a std::string, so this compares the characters and not the pointers.
    ASSERT_EQ(tptf_content(k.c_str()), std::to_string(i));
  }
  EXPECT_EQ(tptf_key(-1), nullptr);
  EXPECT_EQ(tptf_key(3002), nullptr);
  tptf_clear();
  EXPECT_EQ(tptf_count(), 0);
  EXPECT_EQ(tptf_content("k1"), nullptr);
}

// ---- refresh ----

TEST_F(TptfFetch, ZipRefreshRequestAndCache) {
  // The id has a space, a plus, a two-byte letter and a tilde. In the URL all but the tilde are
  // percent-encoded, while the folder name below keeps the raw bytes.
  ASSERT_EQ(tptf_set_user_id("User name+1\xc3\xa9~"), 0);
  const std::string user_part = "User%20name%2B1%C3%A9~";
  answer(R"({"main.json":"{\"a\":1}","strings.json":"{}"})", 200, user_part);

  ASSERT_EQ(tptf_refresh(), 0) << tptf_last_error();
  EXPECT_STREQ(tptf_fake_last_body(), "{}");  // a diff refresh of an empty dictionary
  EXPECT_EQ(tptf_last_http_code(), 200);
  EXPECT_EQ(tptf_last_refresh_sent(), 2);
  EXPECT_EQ(tptf_last_refresh_changed(), 2);
  EXPECT_EQ(tptf_last_refresh_unchanged(), 0);
  EXPECT_EQ(tptf_warning_count(), 0);
  ASSERT_EQ(tptf_count(), 2);
  EXPECT_STREQ(tptf_key(0), "main.json");
  EXPECT_STREQ(tptf_content("main.json"), "{\"a\":1}");
  EXPECT_EQ(tptf_origin("main.json"), TPTF_ORIGIN_SERVER);
  std::string folder = tmp.path + "/User name+1\xc3\xa9~/runtimetemplates";
  EXPECT_EQ(read_file(folder + "/main.json"), "{\"a\":1}");
  EXPECT_EQ(read_file(folder + "/strings.json"), "{}");
  struct stat st;
  ASSERT_EQ(stat((folder + "/main.json").c_str(), &st), 0);
  // Cached files are for the owner alone, and so is the folder, which also needs the execute bit
  // to be entered.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Files are written under a temporary name and then renamed, so a leftover would mean an
  // unfinished write.
  EXPECT_EQ(temp_files(folder), 0);

  // the diff body carries every hash in insertion order, as JSON texts
  std::string expected = "{\"main.json\":\"" + std::to_string(tptf_hash("main.json")) + "\",\"strings.json\":\"" +
                         std::to_string(tptf_hash("strings.json")) + "\"}";
  ASSERT_EQ(tptf_refresh(), 0);
  EXPECT_EQ(tptf_fake_last_body(), expected);
  // A full refresh sends an empty object although the dictionary holds two entries, so the server
  // is told of no hashes to compare with.
  ASSERT_EQ(tptf_refresh_full(), 0);
  EXPECT_STREQ(tptf_fake_last_body(), "{}");
  EXPECT_EQ(tptf_fake_calls(), 3);
}

TEST_F(TptfFetch, ApplyRules) {
  // Seven members carry five distinct keys, which is the entries count below. Three are refused
  // (b/c for its name, n.json and e.json for their values), leaving a.json and d.json to apply.
  answer(R"({"a.json":"1","a.json":"2","b/c":"x","n.json":5,"d.json":"3","a.json":"4","e.json":null})");
  ASSERT_EQ(tptf_refresh(), TPTF_E_REFUSED);
  // Only the refused name counts as unsafe here. It makes the call return an error, but the good
  // entries are applied all the same.
  EXPECT_STREQ(tptf_last_error(), "refresh: 1 unsafe key(s) refused, 2 entries applied");
  // Duplicates are reported before any refusal. Three occurrences of a.json give two warnings, one
  // for each occurrence that is overridden.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "duplicate key 'a.json': the last occurrence wins",
                            "duplicate key 'a.json': the last occurrence wins",
                            "SECURITY: refused key 'b/c': contains a path separator",
                            "refused 'n.json': value is a number, not a string",
                            "refused 'e.json': value is null, not a string",
                        }));
  // the last occurrence is applied at its own position
  ASSERT_EQ(tptf_count(), 2);
  EXPECT_STREQ(tptf_key(0), "d.json");
  EXPECT_STREQ(tptf_key(1), "a.json");
  EXPECT_STREQ(tptf_content("a.json"), "4");
  EXPECT_FALSE(fs::exists(tmp / "b"));
  tpjson::Value r;
  auto d = report(&r);
  tpjson::Value lr = r.get("last_refresh");
  EXPECT_EQ(lr.get("refused").get_uint(), 3u);
  EXPECT_EQ(lr.get("entries").get_uint(), 5u);
  ASSERT_EQ(lr.get("refused_keys").size(), 3u);
  EXPECT_EQ(lr.get("refused_keys").at(0).get_str(), "b/c");

  // non-texts alone give warnings only
  answer(R"({"n.json":true})");
  EXPECT_EQ(tptf_refresh(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{"refused 'n.json': value is a boolean, not a string"});
}

TEST_F(TptfFetch, UnchangedResendWritesNothing) {
  answer(R"({"main.json":"same","x.json":"v1"})");
  ASSERT_EQ(tptf_refresh(), 0);
  int64_t hash = tptf_hash("main.json");
  // A write ends in a rename and so gives the path another inode. An inode that stays the same
  // shows that the file was left alone.
  ino_t before = inode_of(cache + "/main.json");
  // inode_of returns 0 when the file is absent, and two absent files would compare as equal
  // further down.
  ASSERT_NE(before, 0u);

  answer(R"({"main.json":"same","x.json":"v2","y.json":"new"})");
  ASSERT_EQ(tptf_refresh(), 0);
  EXPECT_EQ(tptf_last_refresh_unchanged(), 1);
  // Changed covers both x.json, which has a new text, and y.json, which is new. The report counts
  // y.json once more under "new".
  EXPECT_EQ(tptf_last_refresh_changed(), 2);
  EXPECT_EQ(inode_of(cache + "/main.json"), before);  // not rewritten
  EXPECT_EQ(read_file(cache + "/x.json"), "v2");
  EXPECT_EQ(warnings(), std::vector<std::string>{"server resent 'main.json' unchanged (4 bytes, hash " +
                                                 std::to_string(hash) + " we sent was correct)"});
  tpjson::Value r;
  auto d = report(&r);
  tpjson::Value lr = r.get("last_refresh");
  EXPECT_EQ(lr.get("new").get_uint(), 1u);
  EXPECT_EQ(lr.get("unchanged_bytes").get_uint(), 4u);
  EXPECT_EQ(lr.get("unchanged_keys").at(0).get_str(), "main.json");
  // An entry that was skipped still counts as on disk, because the file from the first refresh
  // holds the same text.
  EXPECT_TRUE(r.get("entries").at(0).get("on_disk").is_true());
}

TEST_F(TptfFetch, StatusAndTransportOutcomes) {
  ASSERT_EQ(tptf_set_io(tptf_io_fake()), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_HTTP);  // no route: 404
  EXPECT_STREQ(tptf_last_error(), "http: status 404");
  EXPECT_EQ(tptf_last_http_code(), 404);

  // A 304 is an error even for a diff refresh: the protocol says "no change" with a 2xx answer
  // that carries no entries.
  ASSERT_EQ(tptf_fake_set("POST", kZipUrl.c_str(), 304, "", 0), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_HTTP);
  EXPECT_STREQ(tptf_last_error(), "http: status 304");

  // An empty body would not inflate, so 204 is handled before that step and ends as a success with
  // a warning.
  ASSERT_EQ(tptf_fake_set("POST", kZipUrl.c_str(), 204, nullptr, 0), 0);
  EXPECT_EQ(tptf_refresh(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{"empty 204 body: nothing to apply"});
  EXPECT_EQ(tptf_count(), 0);

  // A failure without a message gets the fake's own text, so the last error is never left without
  // a cause.
  ASSERT_EQ(tptf_fake_fail("POST", kZipUrl.c_str(), nullptr), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_TRANSPORT);
  EXPECT_STREQ(tptf_last_error(), "transport: fake transport failure");
  ASSERT_EQ(tptf_fake_fail("POST", kZipUrl.c_str(), "connection refused"), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_TRANSPORT);
  EXPECT_STREQ(tptf_last_error(), "transport: connection refused");
  // The code is reset for each attempt. Without that, the 204 from before would still show here.
  EXPECT_EQ(tptf_last_http_code(), 0);

  // The string is built from a C literal and ends before the zero byte, so the body is the three
  // bytes 1f 8b 08. The first two are the gzip mark.
  std::string gz = "\x1f\x8b\x08\x00";
  ASSERT_EQ(tptf_fake_set("POST", kZipUrl.c_str(), 200, gz.data(), gz.size()), 0);
  EXPECT_EQ(tptf_refresh(), TPTF_E_ZLIB);
  EXPECT_STREQ(tptf_last_error(), "zlib: body is gzip, not zlib");

  std::string z = zlib_of(R"({"k.json":"v"})") + "xyz";
  ASSERT_EQ(tptf_fake_set("POST", kZipUrl.c_str(), 200, z.data(), z.size()), 0);
  EXPECT_EQ(tptf_refresh_full(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{"3 trailing bytes after the zlib stream ignored"});
  // Received counts the bytes as they came, with the three trailing ones. Inflated counts the JSON
  // text: {"k.json":"v"} is 14 bytes.
  EXPECT_EQ(tptf_last_refresh_received(), int64_t(z.size()));
  EXPECT_EQ(tptf_last_refresh_inflated(), 14);
}

TEST_F(TptfFetch, JsonRefusals) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1]", "json: top level is an array, not an object"},
      {"\"s\"", "json: top level is a string, not an object"},
      {"12", "json: top level is a number, not an object"},
      {"null", "json: top level is null, not an object"},
      {"true", "json: top level is a boolean, not an object"},
  };
  // All five bodies are valid JSON, so it is the check of the top-level type that refuses them,
  // not the reader.
  for (const Case& c : cases) {
    answer(c.body);
    EXPECT_EQ(tptf_refresh(), TPTF_E_JSON) << c.body;
    EXPECT_EQ(tptf_last_error(), c.error);
  }
  // strict reading: the reader's own message and position
  for (const char* bad : {"{\"a\":\"1\",}", "{\"a\":\"\xff\"}", "{} x", "{/*c*/}"}) {
    answer(bad);
    EXPECT_EQ(tptf_refresh(), TPTF_E_JSON) << bad;
    // rfind with start 0 can only match at the front, so this tests for a prefix.
    EXPECT_EQ(std::string(tptf_last_error()).rfind("json: ", 0), 0u);
    EXPECT_NE(std::string(tptf_last_error()).find(" at byte "), std::string::npos);
  }
  std::string many = "{";
  // The loop includes its upper bound and makes 100001 entries, one more than allowed.
  for (int i = 0; i <= 100000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  many += "}";
  answer(many);
  EXPECT_EQ(tptf_refresh(), TPTF_E_JSON);
  EXPECT_STREQ(tptf_last_error(), "json: 100001 entries, limit 100000");
  // The limit is checked before anything is applied, so not even the first 100000 entries get in.
  EXPECT_EQ(tptf_count(), 0);
}

TEST_F(TptfFetch, CacheWriteFailureKeepsMemoryAndLeavesNoTemp) {
  answer(R"({"ok.json":"1","dir.json":"2"})");
  // A file cannot be renamed over a directory, so the write gets as far as its last step and fails
  // there, with the temporary file already made.
  fs::create_directories(fs::path(cache) / "dir.json" / "inner");  // rename cannot replace it
  EXPECT_EQ(tptf_refresh(), TPTF_E_FS);
  EXPECT_STREQ(tptf_last_error(), "refresh: 1 cache write(s) failed, memory updated");
  EXPECT_EQ(warnings(), std::vector<std::string>{"cache write failed for 'dir.json': rename: Is a directory"});
  // Memory and disk may differ after a failed write. The new text is served from memory, and
  // on_disk in the report tells which entries lack a file.
  EXPECT_STREQ(tptf_content("dir.json"), "2");
  EXPECT_EQ(read_file(cache + "/ok.json"), "1");
  EXPECT_EQ(temp_files(cache), 0);
  tpjson::Value r;
  auto d = report(&r);
  EXPECT_EQ(r.get("last_refresh").get("write_failed").get_uint(), 1u);
  EXPECT_TRUE(r.get("entries").at(0).get("on_disk").is_true());
  EXPECT_TRUE(r.get("entries").at(1).get("on_disk").is_false());
}

// A plain quorvane_io: text bodies only, so no compression is asked for.
struct PlainServer {
  // The functions get a null context, so the last request is kept in statics for the test to read.
  static std::string url, body;
  // The return value tells whether the exchange took place, and the HTTP status travels
  // separately. The body leaves as a C string without a length, which is why compressed data
  // cannot pass this way.
  static int post(void*, const char* u, const char* b, const char*, char** out, int64_t* status, char** err) {
    url = u;
    body = b;
    *out = strdup(R"({"p.json":"plain"})");
    *status = 200;
    *err = nullptr;
    return 0;
  }
  // Must match the strdup in post: the library gives the buffer back through this function.
  static void release(void*, void* p) { free(p); }
};
std::string PlainServer::url, PlainServer::body;

TEST_F(TptfFetch, PlainTransportAsksForText) {
  quorvane_io io = {nullptr, nullptr, PlainServer::post, PlainServer::release};
  ASSERT_EQ(tptf_set_io(&io), 0);
  ASSERT_EQ(tptf_refresh(), 0) << tptf_last_error();
  EXPECT_EQ(PlainServer::url, kPlainUrl);
  EXPECT_EQ(PlainServer::body, "{}");
  // Falling back to plain text is no error, but it leaves a warning so that the larger download
  // can be noticed.
  EXPECT_EQ(warnings(), std::vector<std::string>{kT2});
  EXPECT_STREQ(tptf_content("p.json"), "plain");
  tpjson::Value r;
  auto d = report(&r);
  EXPECT_TRUE(r.get("binary_transport").is_false());
  EXPECT_TRUE(r.get("last_refresh").get("zip").is_false());
}

// ---- report ----

TEST_F(TptfFetch, ReportShape) {
  // Compares the whole text, so the order of the members and the spelling of empty lists are fixed
  // as well. There is no last_refresh member until a refresh has been tried.
  EXPECT_STREQ(tptf_result_json(),
               "{\"version\":\"1.0.0\",\"host\":\"http://127.0.0.1:1\",\"anonymous\":true,"
               "\"binary_transport\":false,\"count\":0,\"bytes\":0,"
               "\"origins\":{\"SERVER\":0,\"DISK\":0,\"BUNDLE\":0},\"entries\":[],\"warnings\":[],"
               "\"warnings_dropped\":0,\"last_error\":\"\"}");
  EXPECT_EQ(tptf_refresh(), TPTF_E_NO_TRANSPORT);
  std::string failed = tptf_result_json();
  // An attempt that stops before any request still counts as a refresh and reports its mode with
  // every counter at zero.
  EXPECT_NE(failed.find("\"last_refresh\":{\"mode\":\"diff\",\"zip\":false,\"http_code\":0,\"sent\":0,"
                        "\"received\":0,\"inflated\":0,\"entries\":0,\"changed\":0,\"new\":0,\"unchanged\":0,"
                        "\"unchanged_bytes\":0,\"unchanged_keys\":[],\"refused\":0,\"refused_keys\":[],"
                        "\"write_failed\":0}"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find("\"last_error\":\"no transport: call tptf_set_io first\""), std::string::npos);

  ASSERT_EQ(tptf_set_user_id("me"), 0);
  answer(R"({"a.json":"xyz"})", 200, "me");
  ASSERT_EQ(tptf_refresh_full(), 0);
  tpjson::Value r;
  auto d = report(&r);
  std::vector<std::string> order;
  // Gathers the names in document order, because lookups by name would not notice members that
  // changed places.
  for (tpjson::Member m : r.members()) order.emplace_back(m.key);
  EXPECT_EQ(order, (std::vector<std::string>{"version", "host", "anonymous", "binary_transport", "count", "bytes",
                                             "origins", "entries", "last_refresh", "warnings", "warnings_dropped",
                                             "last_error"}));
  EXPECT_TRUE(r.get("anonymous").is_false());
  EXPECT_TRUE(r.get("binary_transport").is_true());
  EXPECT_EQ(r.get("bytes").get_uint(), 3u);
  EXPECT_EQ(r.get("origins").get("SERVER").get_uint(), 1u);
  tpjson::Value e = r.get("entries").at(0);
  EXPECT_EQ(e.get("key").get_str(), "a.json");
  EXPECT_EQ(e.get("len").get_uint(), 3u);
  EXPECT_EQ(e.get("origin").get_str(), "SERVER");
  EXPECT_EQ(e.get("hash").get_sint(), tptf_hash("a.json"));
  EXPECT_EQ(r.get("last_refresh").get("mode").get_str(), "full");
  EXPECT_TRUE(r.get("last_refresh").get("zip").is_true());

  // Clearing forgets the last refresh too, so the member disappears again instead of showing
  // zeros.
  tptf_clear();
  EXPECT_EQ(std::string(tptf_result_json()).find("last_refresh"), std::string::npos);
}

TEST_F(TptfFetch, WarningsAreCapped) {
  std::string body = "{";
  // Each value is a number and so gives one warning: 1005 in all, of which 1000 are kept and 5
  // only counted.
  for (int i = 0; i < 1005; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + ".json\":1";
  body += "}";
  answer(body);
  ASSERT_EQ(tptf_refresh(), 0);
  EXPECT_EQ(tptf_warning_count(), 1000);
  EXPECT_EQ(tptf_warning(1000), nullptr);
  EXPECT_EQ(tptf_warning(-1), nullptr);
  tpjson::Value r;
  auto d = report(&r);
  EXPECT_EQ(r.get("warnings_dropped").get_uint(), 5u);
  // The list of refused keys has the same cap, but the refused counter goes on to the true total.
  EXPECT_EQ(r.get("last_refresh").get("refused_keys").size(), 1000u);
  EXPECT_EQ(r.get("last_refresh").get("refused").get_uint(), 1005u);
}

}  // namespace
