// The stream session against the in-process test server: connect checks, files and
// pipelined reads with read-ahead, listings, path queries and the server's faults.
#include <gtest/gtest.h>

#include <tpjson.h>

#include <cstring>
#include <string>
#include <vector>

#include "tpsftpc.h"

namespace {

// The byte expected at offset x of the file with this id. 7 * x alone would repeat every 256
// bytes; the x >> 8 term shifts each block by one, so misplaced data shows. For id 1, offset 0
// gives 31 and offset 256 gives 32. The id term sets files apart.
uint8_t gen(uint64_t x, uint64_t id) { return uint8_t((7 * x + (x >> 8) + 31 * id) & 0xff); }

// Root children: ids in pre-order from 1.
const char kTree[] = R"({"root":[
  {"name":"big","size":100000},
  {"name":"abc.txt","text":"abc","mtime":1700000000},
  {"name":"media","children":[
    {"name":"Movies","children":[{"name":"a.mkv","size":10}]},
    {"name":".hidden","size":1},{"name":"$x","size":1},{"name":"@x","size":1},
    {"name":"q\"uote","size":2},{"name":"t\tab","size":3},
    {"name":"tomovies","target":"/media/Movies"},
    {"name":"dangling","target":"/nope"}
  ]},
  {"name":"endless"},
  {"name":"five","children":[{"name":"1"},{"name":"2"},{"name":"3"},{"name":"4"},{"name":"5"}]},
  {"name":"mb","size":1048576}
]})";
// Ids: big 1, abc.txt 2, media 3, Movies 4, a.mkv 5, .hidden 6, $x 7, @x 8, q"uote 9,
// t\tab 10, tomovies 11, dangling 12, endless 13, five 14 (its children 15..19), mb 20.

class SftpSession : public ::testing::Test {
 protected:
  void SetUp() override { load(kTree); }
  // The transport, the connection and the pipeline depth belong to the library and not to this
  // object, so they are put back here; otherwise the depth of 1 set by one test would carry over
  // into the next.
  void TearDown() override {
    tpsftpc_disconnect();
    tpsftpc_set_pipeline(16);
    tpsftpc_use_ssh();
  }
  void load(const char* tree) {
    ASSERT_EQ(tpsftpc_use_fake(tree), 0);
    ASSERT_EQ(tpsftpc_connect("fake", 0, "u", "p", nullptr, nullptr, 0), 0) << tpsftpc_last_error();
  }
  // Running total of read requests the test server has seen. Tests take it before and after a call
  // and compare the difference.
  static int64_t reads() { return tpsftpc_fake_calls(5); }
};

TEST(SftpSessionConnect, ArgumentChecks) {
  ASSERT_EQ(tpsftpc_use_fake(R"({"root":[]})"), 0);
  // Declared ahead of the table because its rows keep pointers into both strings.
  std::string u128(128, 'u'), u129(129, 'u');
  struct Case {
    const char* host;
    int port;
    const char* user;
    const char* pass;
    const char* pin;
    const char* key;
    int rc;
    // A part of the expected error text, looked at only for rows with a nonzero rc. An empty text
    // would match anything.
    const char* msg;
  } cases[] = {
      {"h", 0, "u", "p", nullptr, nullptr, 0, ""},
      {"h", 65535, "u", "p", nullptr, nullptr, 0, ""},
      {"h", 65536, "u", "p", nullptr, nullptr, -8, "port out of range"},
      {"h", -1, "u", "p", nullptr, nullptr, -8, "port out of range"},
      {"", 22, "u", "p", nullptr, nullptr, -8, "host is required"},
      {"h", 22, u128.c_str(), "p", nullptr, nullptr, 0, ""},
      {"h", 22, u129.c_str(), "p", nullptr, nullptr, -8, "UserName is required"},
      {"h", 22, "u", "", nullptr, "", -8, "Password or key required"},
      {"h", 22, "u", "p", "MD5:xx", nullptr, -8, "pinned fingerprint must be SHA256:..."},
      {"h", 22, "u", "p", "", nullptr, 0, ""},
  };
  // The rows sit on both sides of the limits: ports 0 and 65535 pass while -1 and 65536 fail, and
  // a user name of 128 bytes passes while 129 fails. An empty pin counts as none, and an empty key
  // does not make up for an empty password.
  for (const Case& c : cases) {
    EXPECT_EQ(tpsftpc_connect(c.host, c.port, c.user, c.pass, c.pin, c.key, 0), c.rc)
        << c.host << ":" << c.port << " " << tpsftpc_last_error();
    if (c.rc) {
      EXPECT_NE(std::strstr(tpsftpc_last_error(), c.msg), nullptr) << tpsftpc_last_error();
    }
  }
  // Port 0 stands for the default, which the session reports as 22.
  EXPECT_EQ(tpsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_NE(std::strstr(tpsftpc_session_json(), "\"port\":22"), nullptr);
  // Settings texts arrive cut to their bounds.
  std::string js = R"({"HostName":"h","UserName":")" + std::string(200, 'v') + R"(","Password":"p"})";
  ASSERT_EQ(tpsftpc_connect_json(js.c_str()), 0);
  EXPECT_NE(std::strstr(tpsftpc_session_json(), ("\"user\":\"" + std::string(128, 'v') + "\"").c_str()), nullptr);
  for (const char* bad : {"nope", "[]", R"({"HostName":""})"}) EXPECT_EQ(tpsftpc_connect_json(bad), -8);
  EXPECT_EQ(tpsftpc_connect_json(nullptr), -8);
  tpsftpc_use_ssh();
  // An entry without a name makes the tree invalid, as does an object without root.
  EXPECT_EQ(tpsftpc_use_fake(R"({"root":[{"size":1}]})"), -8);
  EXPECT_STREQ(tpsftpc_last_error(), "fake tree JSON is invalid");
  EXPECT_EQ(tpsftpc_use_fake("{}"), -8);
  tpsftpc_use_ssh();
}

TEST(SftpSessionConnect, ReconnectUsesStoredParameters) {
  tpsftpc_use_ssh();
  tpsftpc_disconnect();
  ASSERT_EQ(tpsftpc_use_fake(R"({"root":[{"name":"f","text":"x"}]})"), 0);
  ASSERT_EQ(tpsftpc_connect("h", 22, "u", "p", nullptr, nullptr, 0), 0);
  // Disconnecting ends the session but keeps its parameters, so the reconnect below needs no
  // arguments.
  tpsftpc_disconnect();
  EXPECT_EQ(tpsftpc_is_connected(), 0);
  EXPECT_EQ(tpsftpc_reconnect(), 0);
  EXPECT_EQ(tpsftpc_is_connected(), 1);
  EXPECT_NE(std::strstr(tpsftpc_session_json(), "\"sftp_version\":3"), nullptr);
  EXPECT_STREQ(tpsftpc_host_fingerprint(), "SHA256:fake");
  tpsftpc_use_ssh();
}

TEST_F(SftpSession, OpenFoldersAndTheHandleTable) {
  // The message shows the path without its trailing slash, so it was normalised before the lookup.
  // This failure and the next must not use up a handle, or the 64 opens below would not fit.
  EXPECT_EQ(tpsftpc_open("/media/"), -6);
  EXPECT_STREQ(tpsftpc_last_error(), "/media is a directory");
  EXPECT_EQ(tpsftpc_open("/none"), -5);
  EXPECT_EQ(tpsftpc_open(nullptr), -8);
  std::vector<int> hs;
  for (int i = 0; i < 64; ++i) {
    int h = tpsftpc_open("/abc.txt");
    ASSERT_GE(h, 1) << i << tpsftpc_last_error();
    hs.push_back(h);
  }
  EXPECT_EQ(tpsftpc_open("/abc.txt"), -9);
  EXPECT_STREQ(tpsftpc_last_error(), "handle table full (64)");
  // Frees a slot in the middle of the full table; the next open must return that same number. A
  // handle kept after its close can therefore come to mean another file.
  tpsftpc_close(hs[10]);
  EXPECT_EQ(tpsftpc_open("/abc.txt"), hs[10]);
  EXPECT_EQ(tpsftpc_size(hs[0]), 3);
  EXPECT_EQ(tpsftpc_size(0), -8);
}

TEST_F(SftpSession, ReadAtArgumentsAndBatches) {
  int h = tpsftpc_open("/big");
  ASSERT_GE(h, 1);
  std::vector<uint8_t> buf(65536);
  EXPECT_EQ(tpsftpc_read_at(h, 0, buf.data(), 0), 0);
  // Reading exactly at the end is a plain 0, while a negative offset is an argument error.
  EXPECT_EQ(tpsftpc_read_at(h, 100000, buf.data(), 10), 0);
  EXPECT_EQ(tpsftpc_read_at(h, -1, buf.data(), 10), -8);
  // Valid handles run from 1 to 64, so these are the nearest values outside.
  for (int bad : {0, 65}) {
    EXPECT_EQ(tpsftpc_read_at(bad, 0, buf.data(), 10), -8);
    EXPECT_STREQ(tpsftpc_last_error(), "read_at: bad handle");
  }
  EXPECT_EQ(tpsftpc_read_at(h, 0, nullptr, 10), -8);
  int64_t r0 = reads();
  EXPECT_EQ(tpsftpc_read_at(h, 0, buf.data(), 65536), 65536);
  // 65536 bytes go out as two requests of 32768. Exactly two also means that this first read asked
  // for nothing beyond the caller's bytes.
  EXPECT_EQ(reads() - r0, 2);
  EXPECT_EQ(tpsftpc_pipeline_depth(), 2);
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(buf[i], gen(i, 1)) << i;
  r0 = reads();
  // 98304 is three times 32768, and 100000 - 98304 leaves 1696 bytes, so one request is enough and
  // the result is short without being an error.
  EXPECT_EQ(tpsftpc_read_at(h, 98304, buf.data(), 65536), 1696);
  EXPECT_EQ(reads() - r0, 1);
  EXPECT_EQ(buf[0], gen(98304, 1));
  EXPECT_EQ(tpsftpc_set_pipeline(0), -8);
  EXPECT_STREQ(tpsftpc_last_error(), "pipeline depth 1..64");
  EXPECT_EQ(tpsftpc_set_pipeline(65), -8);
  // At depth 1 the same amount still takes two requests, but one waits for the other: the count
  // stays 2 and the depth reached drops to 1.
  ASSERT_EQ(tpsftpc_set_pipeline(1), 0);
  r0 = reads();
  EXPECT_EQ(tpsftpc_read_at(h, 1000, buf.data(), 65536), 65536);
  EXPECT_EQ(tpsftpc_pipeline_depth(), 1);
  EXPECT_EQ(reads() - r0, 2);
}

TEST_F(SftpSession, SequentialReadsStayAheadAndSeeksDropTheReadAhead) {
  int h = tpsftpc_open("/mb");
  ASSERT_GE(h, 1);
  std::vector<uint8_t> buf(65536);
  int64_t r0 = reads();
  int64_t off = 0;
  // Compares the buffer with the pattern at the absolute offset, for id 20. A fatal assertion
  // leaves just this lambda, and the test goes on to its next step.
  auto check = [&](int64_t at, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(buf[i], gen(at + i, 20)) << at + i;
  };
  // Six reads of 65536 bytes account for twelve requests of 32768; whatever the counter shows
  // above twelve is read-ahead.
  for (int i = 0; i < 6; ++i) {
    int n = tpsftpc_read_at(h, off, buf.data(), 65536);
    ASSERT_EQ(n, 65536) << tpsftpc_last_error();
    check(off, n);
    off += n;
  }
  // Requests beyond the caller's bytes are in flight, never past the end of the file.
  EXPECT_GT(reads() - r0, 12);
  // The default pipeline of 16 bounds the surplus, so read-ahead may not grow with the number of
  // reads.
  EXPECT_LE(reads() - r0, 12 + 16);
  // A seek back, an odd size that leaves bytes over, and then the end.
  ASSERT_EQ(tpsftpc_read_at(h, 1000, buf.data(), 50000), 50000);
  check(1000, 50000);
  // Continues where the read before it stopped, 1000 + 50000 = 51000. Neither size is a multiple
  // of 32768, so request and caller boundaries do not line up.
  ASSERT_EQ(tpsftpc_read_at(h, 51000, buf.data(), 40000), 40000);
  check(51000, 40000);
  // Leaves 70000 bytes to the end: one full read of 65536, then one of 4464, then 0 at the end
  // itself.
  off = 1048576 - 70000;
  ASSERT_EQ(tpsftpc_read_at(h, off, buf.data(), 65536), 65536);
  check(off, 65536);
  ASSERT_EQ(tpsftpc_read_at(h, off + 65536, buf.data(), 65536), 70000 - 65536);
  check(off + 65536, 70000 - 65536);
  EXPECT_EQ(tpsftpc_read_at(h, 1048576, buf.data(), 65536), 0);
  tpsftpc_close(h);
  // After a close nothing is left in flight: the next exchange answers at once.
  char out[256];
  EXPECT_EQ(tpsftpc_realpath("/media", out, sizeof out), 0);
  EXPECT_STREQ(out, "/media");
}

TEST_F(SftpSession, ShortAndUnknownSizeReads) {
  int h = tpsftpc_open("/big");
  ASSERT_GE(h, 1);
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(tpsftpc_fake_set_fault("short_read", 1), 0);
  int n = tpsftpc_read_at(h, 0, buf.data(), 32768 * 3);
  EXPECT_EQ(n, 32767);
  // The fault cut one reply to 32767 bytes, a byte less than was asked, and the result stopped at
  // the gap. Going on from there must fetch the missing byte first, which the pattern check on
  // buf[0] confirms.
  n = tpsftpc_read_at(h, 32767, buf.data(), 65536);
  EXPECT_EQ(n, 65536);
  EXPECT_EQ(buf[0], gen(32767, 1));
  EXPECT_EQ(buf[65535], gen(32767 + 65535, 1));

  int e = tpsftpc_open("/endless");
  ASSERT_GE(e, 1);
  // The tree gives this file no size, so it is reported as -1, and reads cannot be clipped to an
  // end; a full 65536 bytes come back from offset 5000.
  EXPECT_EQ(tpsftpc_size(e), -1);
  EXPECT_EQ(tpsftpc_read_at(e, 5000, buf.data(), 65536), 65536);
  EXPECT_EQ(buf[0], gen(5000, 13));
  int t = tpsftpc_open("/abc.txt");
  char d[65];
  EXPECT_EQ(tpsftpc_read_at(t, 0, d, 64), 3);
  EXPECT_EQ(std::string(d, 3), "abc");
  EXPECT_EQ(tpsftpc_read_at(t, 3, d, 64), 0);
  // A digest needs 64 digits and a terminator. A buffer size of 64 is one too small, yet the call
  // still returns the file's length; the digest is checked after the call with 65.
  EXPECT_EQ(tpsftpc_read_file("/abc.txt", nullptr, 0, d, 64), 3);
  EXPECT_EQ(tpsftpc_read_file("/abc.txt", nullptr, 0, d, 65), 3);
  EXPECT_STREQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tpsftpc_read_file("/abc.txt", d, 0, nullptr, 0), -8);
}

TEST_F(SftpSession, Listing) {
  int n = tpsftpc_list("/media/");
  // Of the eight children, .hidden, $x and @x are counted as hidden, which leaves five.
  ASSERT_EQ(n, 5) << tpsftpc_last_error();
  EXPECT_EQ(tpsftpc_list_hidden_count(), 3);
  std::string js = tpsftpc_list_json();
  tpjson::Document d;
  ASSERT_TRUE(d.parse(js)) << js;
  EXPECT_EQ(d.root().get("path").get_str(), "/media");
  EXPECT_NE(js.find(R"({"name":"q\"uote","path":"/media/q\"uote","folder":false,"size":2,"mtime_ms":1600000000000})"),
            std::string::npos) << js;
  // The tab must leave as an escape, since JSON does not allow a raw control character inside a
  // string.
  EXPECT_NE(js.find(R"("name":"t\u0009ab")"), std::string::npos);
  // A link to a folder lists as a folder; a dangling one keeps its own values.
  EXPECT_NE(js.find(R"({"name":"tomovies","path":"/media/tomovies","folder":true,"mtime_ms")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"({"name":"dangling","path":"/media/dangling","folder":false,"mtime_ms")"), std::string::npos) << js;
  EXPECT_STREQ(tpsftpc_item_json(-1), "");
  EXPECT_STREQ(tpsftpc_item_json(5), "");
  // rfind with position 0 tests for a prefix. The first item is Movies, the first child in the
  // tree, and indexes run from 0 to 4, so -1 and 5 gave an empty text.
  EXPECT_EQ(std::string(tpsftpc_item_json(0)).rfind("{\"name\":\"Movies\"", 0), 0u);
  // A null path means the root, whose six entries keep the order of the tree.
  ASSERT_EQ(tpsftpc_list(nullptr), 6);
  EXPECT_EQ(std::string(tpsftpc_list_json()).rfind(R"({"path":"/","items":[{"name":"big","path":"/big")", 0), 0u);
  EXPECT_NE(std::string(tpsftpc_list_json()).find(R"("name":"endless","path":"/endless","folder":false,"mtime_ms")"),
            std::string::npos);
  EXPECT_EQ(tpsftpc_list("/nope"), -5);
  // Listing a file fails with the same code as listing a missing path.
  EXPECT_EQ(tpsftpc_list("/big"), -5);

  char out[512];
  EXPECT_EQ(tpsftpc_stat("/abc.txt", out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"path":"/abc.txt","folder":false,"size":3,"mtime_ms":1700000000000,"permissions":33188})");
  // An answer that does not fit is refused with -11.
  EXPECT_EQ(tpsftpc_stat("/abc.txt", out, 10), -11);
  EXPECT_EQ(tpsftpc_readlink("/media/tomovies", out, sizeof out), 0);
  EXPECT_STREQ(out, "/media/Movies");
  EXPECT_EQ(tpsftpc_readlink("/abc.txt", out, sizeof out), -5);
  EXPECT_EQ(tpsftpc_realpath("/media/tomovies", out, 4), -11);
}

TEST_F(SftpSession, ServerFaults) {
  ASSERT_EQ(tpsftpc_fake_set_fault("page", 2), 0);
  // Clears what SetUp's connect may have added, so the counts below belong to the one listing.
  tpsftpc_fake_set_fault("reset_counts", 0);
  EXPECT_EQ(tpsftpc_list("/five"), 5);
  // Five names at two per reply arrive as 2, 2 and 1, and a fourth request learns that there are
  // no more.
  EXPECT_EQ(tpsftpc_fake_calls(12), 4);
  EXPECT_EQ(tpsftpc_fake_calls(11), 1);
  EXPECT_EQ(tpsftpc_fake_calls(4), 1);  // the folder handle is closed
  ASSERT_EQ(tpsftpc_fake_set_fault("no_such", 1), 0);
  EXPECT_EQ(tpsftpc_list("/five"), -5);
  EXPECT_NE(std::strstr(tpsftpc_last_error(), "NO_SUCH_FILE"), nullptr);
  // The fault was set for one occurrence and is used up, so the same folder lists again on the
  // same connection.
  EXPECT_EQ(tpsftpc_list("/five"), 5);
  EXPECT_EQ(tpsftpc_fake_set_fault("nope", 1), -8);
  EXPECT_EQ(tpsftpc_fake_set_fault(nullptr, 1), -8);
}

TEST(SftpSessionListing, EntryLimitAndEmptyTree) {
  ASSERT_EQ(tpsftpc_use_fake(R"({"root":[]})"), 0);
  ASSERT_EQ(tpsftpc_connect("h", 22, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_EQ(tpsftpc_list(""), 0);
  EXPECT_STREQ(tpsftpc_list_json(), R"({"path":"/","items":[]})");
  // 50000 entries are the largest listing accepted; one more fails the call as a whole and does
  // not return a cut list.
  for (int count : {50000, 50001}) {
    std::string t = R"({"root":[{"name":"d","children":[)";
    // Puts a comma before every child but the first, which keeps the JSON valid.
    for (int i = 0; i < count; ++i) t += (i ? ",{\"name\":\"f" : "{\"name\":\"f") + std::to_string(i) + "\"}";
    // The .h entry sits beside d in the root, so it does not count towards the listing of /d.
    t += "]},{\"name\":\".h\"}]}";
    ASSERT_EQ(tpsftpc_use_fake(t.c_str()), 0);
    ASSERT_EQ(tpsftpc_connect("h", 22, "u", "p", nullptr, nullptr, 0), 0);
    int n = tpsftpc_list("/d");
    if (count == 50000) EXPECT_EQ(n, 50000);
    else {
      EXPECT_EQ(n, -9);
      EXPECT_STREQ(tpsftpc_last_error(), "directory listing over 50000 entries");
    }
  }
  tpsftpc_use_ssh();
}

// Item paths are built whole up to 2047 bytes; an entry past that is skipped and named.
TEST(SftpSessionListing, LongPaths) {
  std::string t = R"({"root":[)", folder;
  // Nests eight folders with names of 250 bytes; with a slash each, the path is 8 * 251 = 2008
  // bytes long.
  for (int i = 0; i < 8; ++i) {
    t += "{\"name\":\"" + std::string(250, char('a' + i)) + "\",\"children\":[";
    folder += "/" + std::string(250, char('a' + i));
  }
  // 2008 + 1 + 38 is 2047, exactly the limit, while 2008 + 1 + 255 is 2264 and goes past it.
  std::string fits(38, 'n'), over(255, 'z');
  t += "{\"name\":\"" + fits + "\"},{\"name\":\"" + over + "\"}";
  // Closes the children list and the object of each of the eight folders; the root is closed after
  // the loop.
  for (int i = 0; i < 8; ++i) t += "]}";
  t += "]}";
  ASSERT_EQ(tpsftpc_use_fake(t.c_str()), 0);
  ASSERT_EQ(tpsftpc_connect("h", 22, "u", "p", nullptr, nullptr, 0), 0);
  ASSERT_EQ(folder.size(), 2008u);
  EXPECT_EQ(tpsftpc_list(folder.c_str()), 1) << tpsftpc_last_error();
  EXPECT_NE(std::string(tpsftpc_list_json()).find("\"path\":\"" + folder + "/" + fits + "\""), std::string::npos);
  EXPECT_NE(std::strstr(tpsftpc_last_error(), "1 entries skipped, path over 2047 bytes: zzz"), nullptr)
      << tpsftpc_last_error();
  // A skipped entry is a notice and not a failure: the listing returns its one item and the code
  // stays 0 although the error text is filled. Callers must not take a nonempty text for an error.
  EXPECT_EQ(tpsftpc_last_code(), 0);
  // A path of the full 2047 bytes can be opened as well as listed.
  int h = tpsftpc_open((folder + "/" + fits).c_str());
  EXPECT_GE(h, 1) << tpsftpc_last_error();
  tpsftpc_use_ssh();
}

TEST_F(SftpSession, SelftestAndPaths) {
  EXPECT_EQ(tpsftpc_selftest(), 0);
  char out[64];
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"}, {"//a//b/", "/a/b"}, {"a/./b", "/a/./b"}, {"/", "/"}, {"rel", "/rel"}};
  for (auto& c : cases) {
    ASSERT_EQ(tpsftpc_split_path(c.in, out, sizeof out), 0);
    EXPECT_STREQ(out, c.out);
  }
  EXPECT_EQ(tpsftpc_split_path(nullptr, out, sizeof out), -8);
  // Too small a buffer gives -8 here, unlike the -11 of the stat and realpath calls.
  EXPECT_EQ(tpsftpc_split_path("/abcdef", out, 4), -8);
  EXPECT_EQ(tpsftpc_is_hidden_name("@x"), 1);
  EXPECT_EQ(tpsftpc_is_hidden_name(""), 0);
  EXPECT_STREQ(tpsftpc_strerror(-13), "OOM");
  // -13 still has a name and -14 does not, so a new error code past -13 needs this expectation
  // changed.
  EXPECT_STREQ(tpsftpc_strerror(-14), "UNKNOWN");
  EXPECT_STREQ(tpsftpc_status_name(9), "UNKNOWN");
}

}  // namespace
