// The plug-in's exports, its handler and its backend against the fake server.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nx_plug.h"
#include "tpffa.h"
#include "tpjson.h"
#include "tpnfsc.h"
#include "tprch.h"

namespace {

// Drives an NFS v3 client through its exported C calls, a handler that answers in JSON and a
// backend that fills pages of items, with a fake server built from a JSON tree in place of a
// network. The plain tests check settings, codes, paths and locators without a mount; the fixture
// tests install the fake first, then connect, mount, list and read. Connection, handles, options
// and last error outlive a single call and a single test, so a changed option must be put back or
// be reset by the fixture. One test runs handler and backend over the same tree and compares them
// entry by entry.
const char* kTree = R"({"exports":[
 {"path":"/srv/media","root":[
   {"name":"Movies","children":[{"name":"Le Film.mkv","size":5000},{"name":"a#b.mkv","size":7},
                                {"name":".cache","children":[]},{"name":".hidden.mkv","size":1}]},
   {"name":"a.txt","text":"0123456789"},
   {"name":"dir\\name","children":[{"name":"x.mkv","size":3}]},
   {"name":"many","children":[],"generate":600},
   {"name":"link","symlink":"a.txt"}]},
 {"path":"/","root":[]},
 {"path":"/gbk","root":[{"name":"hex:d6d0cec42e6d6b76","text":"zh"}]},
 {"path":"noslash","root":[]}]})";

// No Path here, so connecting alone leaves nothing mounted and mount() chooses the export. UserID
// and GroupID come back as "?uid=1000&gid=100" in the locators expected further down. The key has
// to be spelled UseSecuePort, as the parser reads it.
const char* kSettings = R"({"HostName":"fakehost","UserID":1000,"GroupID":100,"UseSecuePort":false})";

// Fixture for tests that talk to the fake server. It installs the fake but doesn't connect, so
// each test decides how and when to do that.
class NfsPlugin : public ::testing::Test {
 public:
  // The options are set again for each test because they persist in the client: the listing test,
  // for one, ends with hidden mode 2. Read size, pipeline and cache aren't reset here, so a test
  // that changes those has to restore them itself.
  void SetUp() override {
    ASSERT_EQ(tpnfsc_use_fake(kTree), 0);
    tpnfsc_set_hidden_mode(1);
    tpnfsc_set_charset("utf-8");
    tpnfsc_set_ports(0, 0);
  }
  // Goes back to the socket transport so that the fake doesn't stay installed for whatever test
  // runs next.
  void TearDown() override {
    tpnfsc_disconnect();
    tpnfsc_use_sockets();
  }
  // Connecting has to come first, since kSettings names no export. The ASSERT macros return from
  // the enclosing function, which is why this helper is void; a failure ends mount() and is
  // recorded, but it doesn't end the calling test.
  void mount(const char* exp = "/srv/media") {
    ASSERT_EQ(tpnfsc_connect_json(kSettings), 0) << tpnfsc_last_error();
    ASSERT_EQ(tpnfsc_mount(exp), 0) << tpnfsc_last_error();
  }
};

// Pins the code and the exact message for each kind of refused setting, then the values that
// lenient input and absent keys turn into.
TEST(NfsSettings, KeyTable) {
  // Must outlive the table, because its row keeps only the c_str() pointer.
  const std::string long_host = "{\"HostName\":\"" + std::string(300, 'h') + "\"}";
  struct Row {
    const char* doc;
    int code;
    const char* message;
  };
  // Refusals fall into -10 for a malformed or out-of-range value, -9 for an NFS version other than
  // 3 and -18 for an unknown encoding. Numbers may come as text: the string "70000" gets as far as
  // the range check. The last row also pins a cut: the encoding name has 48 characters and the
  // message quotes the first 40.
  const Row rows[] = {
      {nullptr, -10, "settings: NULL"},
      {"{", -10, "settings: not JSON"},
      {"[]", -10, "settings: not an object"},
      {R"({"HostName":""})", -10, "settings: HostName is required"},
      {R"({"Port":1})", -10, "settings: HostName is required"},
      {long_host.c_str(), -10, "settings: HostName too long"},
      {R"({"HostName":"h","NFSVersion":"4"})", -9, "NFS version '4' is not supported: this client speaks NFS v3 only"},
      {R"({"HostName":"h","NFSVersion":"V3"})", -9, "NFS version 'V3' is not supported: this client speaks NFS v3 only"},
      {R"({"HostName":"h","NFSVersion":3})", 0, ""},
      {R"({"HostName":"h","NFSVersion":"3"})", 0, ""},
      {R"({"HostName":"h","UserID":"10x"})", -10, "settings: UserID is not an integer"},
      {R"({"HostName":"h","GroupID":"x"})", -10, "settings: GroupID is not an integer"},
      {R"({"HostName":"h","CommandTimeout":0})", -10, "settings: CommandTimeout is not a positive integer"},
      {R"({"HostName":"h","UseSecuePort":"yes"})", -10, "settings: UseSecuePort is not True/False"},
      {R"({"HostName":"h","UseCache":"1"})", -10, "settings: UseCache is not True/False"},
      {R"({"HostName":"h","MountPort":-1})", -10, "settings: MountPort out of range"},
      {R"({"HostName":"h","MountPort":65536})", -10, "settings: MountPort out of range"},
      {R"({"HostName":"h","NFSPort":"70000"})", -10, "settings: NFSPort out of range"},
      {R"({"HostName":"h","Encoding":"klingon-0123456789012345678901234567890123456789"})", -18,
       "settings: unsupported Encoding 'klingon-01234567890123456789012345678901' (utf-8, gbk, big5, latin1, ascii "
       "or a codepage number)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.doc ? r.doc : "(null)");
    nx_settings st;
    char msg[256] = "";
    EXPECT_EQ(nx_settings_parse(r.doc, &st, msg, sizeof msg), r.code);
    // Rows with code 0 carry an empty message that isn't compared, so nothing is claimed about msg
    // after a success.
    if (r.code) EXPECT_STREQ(msg, r.message);
  }

  // Values as a user types them.
  nx_settings st;
  char msg[256];
  // Spaces around a value are dropped and True/False ignores case, so " TRUE " gives 1. A GroupID
  // of 1000.5 is read as 0 instead of being refused like the text "x". HostName appears twice and
  // the first one counts, giving "srv" and not "x". Port 65535 is the highest accepted; the table
  // above refuses 65536.
  ASSERT_EQ(nx_settings_parse(R"({"HostName":"  srv  ","UserID":"1000 ","GroupID":1000.5,)"
                              R"("UseSecuePort":" TRUE ","MountPort":65535,"Path":"/srv/media","HostName":"x"})",
                              &st, msg, sizeof msg),
            0)
      << msg;
  EXPECT_STREQ(st.host, "srv");
  EXPECT_EQ(st.uid, 1000);
  EXPECT_EQ(st.gid, 0);
  EXPECT_EQ(st.reserved_port, 1);
  EXPECT_EQ(st.mount_port, 65535);
  EXPECT_STREQ(st.path, "/srv/media");
  // Keys left out take their defaults: a timeout of 60000 ms and the utf-8 encoding.
  ASSERT_EQ(nx_settings_parse(R"({"HostName":"h","UseSecuePort":false,"UseCache":"True"})", &st, msg, sizeof msg), 0);
  EXPECT_EQ(st.timeout_ms, 60000);
  EXPECT_EQ(st.reserved_port, 0);
  EXPECT_EQ(st.use_cache, 1);
  EXPECT_STREQ(st.encoding, "utf-8");
}

// Checks the limits of each option on both sides, then puts the options back by hand, since a
// plain TEST has no fixture to do it.
TEST(NfsSettings, Setters) {
  struct Row {
    int (*set)(uint32_t);
    uint32_t value;
    int code;
  };
  // For the read size, 0 and 512 pass while 100 and 1048577, one past 1 MiB, are refused. The
  // pipeline refuses 0 and 33 but takes 32, and the hidden mode ends at 2.
  const Row rows[] = {
      {tpnfsc_set_rsize, 100, -10}, {tpnfsc_set_rsize, 0, 0},        {tpnfsc_set_rsize, 512, 0},
      {tpnfsc_set_rsize, 1048577, -10}, {tpnfsc_set_pipeline, 0, -10}, {tpnfsc_set_pipeline, 33, -10},
      {tpnfsc_set_pipeline, 32, 0}, {tpnfsc_set_hidden_mode, 3, -10}, {tpnfsc_set_hidden_mode, 2, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.set(r.value), r.code) << r.value;
  EXPECT_EQ(tpnfsc_set_ports(65536, 0), -10);
  EXPECT_STREQ(tpnfsc_last_error(), "port out of range");
  EXPECT_EQ(tpnfsc_set_charset("nope"), -18);
  EXPECT_STREQ(tpnfsc_last_error(), "unknown charset");
  EXPECT_EQ(tpnfsc_set_charset("gbk"), 0);
  // The cache switch takes 7 without complaint, unlike the range-checked options above.
  EXPECT_EQ(tpnfsc_set_cache(7), 0);
  // From here the options return to the values later tests expect. Read size, pipeline and cache
  // matter most, because NfsPlugin::SetUp doesn't touch them and a leftover would change the READ
  // counts and sizes checked there.
  tpnfsc_set_charset("utf-8");
  tpnfsc_set_cache(0);
  tpnfsc_set_rsize(0);
  tpnfsc_set_pipeline(8);
  tpnfsc_set_hidden_mode(1);
  EXPECT_EQ(tpnfsc_use_io(nullptr), -10);
  EXPECT_STREQ(tpnfsc_last_error(), "io without http_post");
}

// Holds the translation from the library's codes to the two other code sets its callers see. Codes
// run from 0 down to -18; a value outside that range, on either side, gets the "unknown error"
// text.
TEST(NfsCodes, Tables) {
  EXPECT_STREQ(tpnfsc_strerror(0), "ok");
  EXPECT_STREQ(tpnfsc_strerror(-12), "reserved port required");
  EXPECT_STREQ(tpnfsc_strerror(-18), "charset error");
  EXPECT_STREQ(tpnfsc_strerror(-19), "unknown error");
  EXPECT_STREQ(tpnfsc_strerror(1), "unknown error");
  EXPECT_STREQ(tpnfsc_version(), "1.0.0");
  // library code -> handler code, accessor code (list), accessor code (stat)
  const int map[][4] = {{-18, -8, 8, 8},  {-10, -8, 9, 9}, {-9, -8, 6, 6},  {-17, -2, 9, 9}, {-8, -2, 9, 3},
                        {-7, -2, 3, 3},   {-5, -2, 3, 3},  {-13, -5, 5, 5}, {-2, -5, 5, 5},  {-12, -1, 4, 4},
                        {-4, -1, 4, 4},   {-3, -1, 4, 4},  {-1, -4, 5, 5},  {-6, -4, 5, 5},  {-11, -4, 5, 5},
                        {-14, -4, 10, 10}, {-15, -4, 5, 5}, {-16, -4, 5, 5}};
  // The table has a row for each code from -1 to -18, so a new library code needs a new row. The
  // second argument of nx_accessor_code tells list (0) from stat (1), and only -8 answers
  // differently: 9 for a list, 3 for a stat. Several library codes share one handler code, so the
  // original can't be recovered from it.
  for (auto& m : map) {
    EXPECT_EQ(nx_handler_code(m[0]), m[1]) << m[0];
    EXPECT_EQ(nx_accessor_code(m[0], 0), m[2]) << m[0];
    EXPECT_EQ(nx_accessor_code(m[0], 1), m[3]) << m[0];
  }
}

// A virtual path is the export, then "//", then the path inside the export. The double slash is
// what marks where the export ends, since export paths contain single slashes themselves.
TEST(NfsPaths, VirtualPathsLocatorsAndNames) {
  // Two configurations: one without Path, where the root stands above all exports, and one bound
  // to a single export.
  nx_settings none, path;
  char msg[256];
  ASSERT_EQ(nx_settings_parse(R"({"HostName":"nas","UserID":1000,"GroupID":100})", &none, msg, sizeof msg), 0);
  ASSERT_EQ(nx_settings_parse(R"({"HostName":"nas","Path":"/srv/media"})", &path, msg, sizeof msg), 0);
  struct Row {
    const nx_settings* st;
    const char* vp;
    int code;
    const char* exp;
    const char* rel;
    int root;
  };
  // "/srv/media//Movies/a.mkv" splits into "/srv/media" and "Movies/a.mkv", while "/srv/media"
  // without the double slash is not found (-5), as are an empty export ("//srv") and one without a
  // leading slash. With Path set, the empty path means that export and is_root stays 0; a path
  // naming another export is refused.
  const Row rows[] = {
      {&none, nullptr, 0, "", "", 1},
      {&none, "/", 0, "", "", 1},
      {&none, "/srv/media//Movies/a.mkv", 0, "/srv/media", "Movies/a.mkv", 0},
      {&none, "/srv/media//", 0, "/srv/media", "", 0},
      {&none, "/srv/media", -5, "", "", 0},
      {&none, "//srv", -5, "", "", 0},
      {&none, "srv//x", -5, "", "", 0},
      {&none, "/a//b\\c", 0, "/a", "b\\c", 0},
      {&path, "", 0, "/srv/media", "", 0},
      {&path, "/other//x", -5, "", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.vp ? r.vp : "(null)");
    nx_vpath v;
    ASSERT_EQ(vp_parse(r.vp, r.st, &v), r.code);
    // A refused path has no parts worth comparing, so the empty strings in those rows are only
    // fillers.
    if (r.code) continue;
    EXPECT_EQ(v.exp, r.exp);
    EXPECT_EQ(v.rel, r.rel);
    EXPECT_EQ(v.is_root, r.root);
  }

  // For display the leading slash goes and each inner one becomes U+2215, which looks like a slash
  // but doesn't separate path components. "/" and "" would leave nothing to show, so both become
  // that single character.
  EXPECT_EQ(export_display("/srv/media"), "srv\xE2\x88\x95media");
  EXPECT_EQ(export_display("/"), "\xE2\x88\x95");
  EXPECT_EQ(export_display(""), "\xE2\x88\x95");
  EXPECT_EQ(export_display("noslash"), "noslash");

  struct Loc {
    const char* settings;
    const char* exp;
    const char* rel;
    const char* want;
  };
  // Each part is percent-encoded on its own, so '#' becomes %23 and can't start a fragment. An
  // IPv6 host gets brackets to keep its colons apart from the port. A configured NFS port shows
  // twice, after the host and as nfsport, with mountport ahead of it in the query. Export "/" adds
  // no second slash, and a negative uid is kept as -2.
  const Loc locs[] = {
      {R"({"HostName":"nas","UserID":1000,"GroupID":100})", "/srv/media", "Movies/Le Film.mkv",
       "nfs://nas/srv/media/Movies/Le%20Film.mkv?uid=1000&gid=100"},
      {R"({"HostName":"fe80::1","NFSPort":2049})", "/e", "a#b.mkv", "nfs://[fe80::1]:2049/e/a%23b.mkv?nfsport=2049"},
      {R"({"HostName":"h","NFSPort":2049,"MountPort":635})", "/", "x", "nfs://h:2049/x?mountport=635&nfsport=2049"},
      // '\' belongs to the name.
      {R"({"HostName":"h"})", "/e", "dir\\name/x.mkv", "nfs://h/e/dir%5Cname/x.mkv"},
      {R"({"HostName":"h","UserID":-2})", "/e", "\xC3\xA9", "nfs://h/e/%C3%A9?uid=-2"},
  };
  for (const Loc& l : locs) {
    nx_settings st;
    ASSERT_EQ(nx_settings_parse(l.settings, &st, msg, sizeof msg), 0) << msg;
    // nx_locator hands back a heap string that belongs to the caller, hence the free() after the
    // comparison.
    char* got = nx_locator(&st, l.exp, l.rel);
    EXPECT_STREQ(got, l.want);
    free(got);
  }

  // Exactly one slash ends up between the parts: a trailing one isn't doubled, and "/" or "" as
  // the folder adds none, so the result stays relative. A backslash is not taken for a separator.
  EXPECT_EQ(join_rel("Movies/2020/", "a.mkv"), "Movies/2020/a.mkv");
  EXPECT_EQ(join_rel("/", "a.mkv"), "a.mkv");
  EXPECT_EQ(join_rel("", "a.mkv"), "a.mkv");
  EXPECT_EQ(join_rel("dir\\name", "x.mkv"), "dir\\name/x.mkv");
}

// With Path in the settings one call both connects and mounts. The open handle then serves as a
// probe: if a later failed attempt tore down the working connection, the read through it would
// fail.
TEST_F(NfsPlugin, ConnectJsonMountsPathAndFailuresKeepState) {
  ASSERT_EQ(tpnfsc_connect_json(R"({"HostName":"fakehost","Path":"/srv/media","UseSecuePort":false})"), 0)
      << tpnfsc_last_error();
  EXPECT_STREQ(tpnfsc_mounted(), "/srv/media");
  int h = tpnfsc_open("a.txt");
  ASSERT_EQ(h, 1);

  // Bad settings, an export the server does not offer, a v4-only server: each explains
  // itself and the file stays readable.
  EXPECT_EQ(tpnfsc_connect_json(R"({"HostName":"fakehost","NFSVersion":"4"})"), -9);
  EXPECT_EQ(tpnfsc_mount("/nope"), -5);
  EXPECT_STREQ(tpnfsc_last_error(), "mount failed (mountstat3 2)");
  tpnfsc_fake_set_fault("nfs_v4_only", 1);
  EXPECT_EQ(tpnfsc_connect_json(kSettings), -9);
  EXPECT_STREQ(tpnfsc_last_error(), "the server does not register NFS v3 over TCP (v4-only server?)");
  // Clears the fault before the read, so that the read tests the kept connection and not the
  // fake's refusal.
  tpnfsc_fake_set_fault("nfs_v4_only", 0);
  char buf[4];
  // Four bytes from offset 2 of "0123456789" are "2345".
  EXPECT_EQ(tpnfsc_read_at(uint32_t(h), 2, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_STREQ(tpnfsc_mounted(), "/srv/media");

  // A failed connect's message survives the disconnect.
  tpnfsc_disconnect();
  // The code is still the -9 of the failed connect, although a successful read and a disconnect
  // came in between. The handle, on the other hand, is gone with the connection.
  EXPECT_EQ(tpnfsc_last_code(), -9);
  EXPECT_EQ(tpnfsc_read_at(uint32_t(h), 0, buf, 4), -10);

  // Without Path the client is connected but has no export mounted, two states that callers can
  // tell apart.
  ASSERT_EQ(tpnfsc_connect_json(R"({"HostName":"fakehost","UseSecuePort":false})"), 0);
  EXPECT_STREQ(tpnfsc_mounted(), "");
  EXPECT_EQ(tpnfsc_is_connected(), 1);
}

// Covers the life of a handle, from the table's limit and reuse to close and remount, and the
// edges of reading by offset.
TEST_F(NfsPlugin, HandlesAndReadEdges) {
  mount();
  // Three ways an open fails have separate codes: a folder gives -8, a symlink -10 because it
  // isn't followed, and a missing name -5.
  EXPECT_EQ(tpnfsc_open("Movies"), -8);
  EXPECT_EQ(tpnfsc_open("link"), -10);
  EXPECT_STREQ(tpnfsc_last_error(), "not a regular file (symlink)");
  EXPECT_EQ(tpnfsc_open("missing"), -5);
  // Handles count up from 1 to 64, one for each open even of the same file, which leaves 0 free to
  // be invalid. The 65th open is refused, and after handle 5 is closed the next open gets that
  // number again.
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(tpnfsc_open("a.txt"), i);
  EXPECT_EQ(tpnfsc_open("a.txt"), -13);
  EXPECT_STREQ(tpnfsc_last_error(), "too many open files (64)");
  tpnfsc_close(5);
  EXPECT_EQ(tpnfsc_open("Movies/Le Film.mkv"), 5);
  EXPECT_EQ(tpnfsc_size(5), 5000);
  EXPECT_EQ(tpnfsc_size(0), -10);
  EXPECT_EQ(tpnfsc_size(65), -10);

  char buf[64];
  struct Row {
    uint32_t h;
    int64_t off;
    bool buffer;
    int32_t count;
    int32_t want;
    const char* bytes;
  };
  // Handle 1 is the ten-byte a.txt. A read across the end is cut short: offset 8 with count 10
  // gives the 2 bytes "89". At or past the end the answer is 0, not an error. A null buffer is
  // accepted with count 0 and refused with count 1; negative offsets and counts, and handles 0 and
  // 65, give -10.
  const Row rows[] = {
      {1, 0, true, 10, 10, "0123456789"}, {1, 10, true, 5, 0, ""},      {1, 8, true, 10, 2, "89"},
      {1, 0, false, 0, 0, ""},            {1, -1, true, 1, -10, ""},    {1, 0, true, -1, -10, ""},
      {1, 0, false, 1, -10, ""},          {0, 0, true, 1, -10, ""},     {65, 0, true, 1, -10, ""},
      {1, 99, true, 10, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.h) + "@" + std::to_string(r.off) + "+" + std::to_string(r.count));
    // Clearing the buffer keeps bytes of an earlier row from passing for a fresh result.
    memset(buf, 0, sizeof buf);
    int32_t got = tpnfsc_read_at(r.h, r.off, r.buffer ? buf : nullptr, r.count);
    EXPECT_EQ(got, r.want);
    if (got > 0) EXPECT_EQ(std::string(buf, size_t(got)), r.bytes);
  }
  tpnfsc_close(1);
  EXPECT_EQ(tpnfsc_read_at(1, 0, buf, 1), -10);
  EXPECT_STREQ(tpnfsc_last_error(), "bad handle");
  // A new mount drops every handle.
  ASSERT_EQ(tpnfsc_mount("/srv/media"), 0);
  // Handle 2 was opened above and not closed, so it is the new mount that made it invalid.
  EXPECT_EQ(tpnfsc_size(2), -10);
}

// Mode 1: every call as a tunnel POST through a host table, here the fake's own.
TEST_F(NfsPlugin, TunnelThroughHostTable) {
  // The transport has to be chosen before mount(), because changing it drops the connection, as
  // the end of this test shows.
  ASSERT_EQ(tpnfsc_use_io(tpnfsc_io_fake()), 0);
  mount();
  EXPECT_EQ(tpnfsc_list("Movies"), 3);
  int h = tpnfsc_open("a.txt");
  char buf[10];
  ASSERT_EQ(tpnfsc_read_at(uint32_t(h), 0, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // The backend follows the mode too.
  const tpffa_backend* b = tpnfsc_tpffa_backend();
  // Zeroes the fake's call counters, so the count below belongs to the backend's open alone. It
  // expects two port lookups, procedure 3 of the port mapper, program 100000.
  tpnfsc_fake_set_fault("reset_counts", 0);
  ASSERT_EQ(b->open(b->ctx, kSettings), 0);
  EXPECT_EQ(tpnfsc_fake_calls(100000, 3), 2);
  b->close(b->ctx);
  // Switching the mode drops the connection.
  EXPECT_EQ(tpnfsc_use_sockets(), 0);
  EXPECT_EQ(tpnfsc_is_connected(), 0);
  EXPECT_EQ(tpnfsc_read_at(uint32_t(h), 0, buf, 1), -10);
}

// The player's reading pattern: 64 KiB calls in order, then a seek back.
TEST_F(NfsPlugin, SequentialReadsThroughReadAhead) {
  ASSERT_EQ(tpnfsc_use_fake(R"({"exports":[{"path":"/e","root":[{"name":"f","size":1000000}]}]})"), 0);
  mount("/e");
  int h = tpnfsc_open("f");
  ASSERT_GT(h, 0);
  std::vector<uint8_t> all(1000000), chunk(65536);
  int64_t off = 0;
  // Advances by what was returned, not by what was asked for, because a read may be short. The
  // last one has to be: 15 full blocks make 983040 bytes and leave 16960.
  while (off < 1000000) {
    int32_t n = tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536);
    ASSERT_GT(n, 0) << tpnfsc_last_error();
    memcpy(all.data() + off, chunk.data(), size_t(n));
    off += n;
  }
  EXPECT_EQ(tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536), 0);
  // The fake's generated bytes, file id 1002 (the root object takes 1001).
  size_t bad = 0;
  // Counts mismatches instead of asserting per byte, so a misplaced block gives one failure and
  // not a flood of them.
  for (uint64_t i = 0; i < all.size(); ++i)
    if (all[i] != uint8_t((7 * i + i / 256 + 31 * 1002) % 256)) ++bad;
  EXPECT_EQ(bad, 0u);
  tpnfsc_fake_set_fault("reset_counts", 0);
  ASSERT_EQ(tpnfsc_read_at(uint32_t(h), 1000, chunk.data(), 100), 100);
  // By the same formula, byte 1000 is 7000 + 3 + 31062 = 38065, which modulo 256 is 177.
  EXPECT_EQ(chunk[0], uint8_t((7 * 1000 + 1000 / 256 + 31 * 1002) % 256));
  EXPECT_EQ(tpnfsc_fake_calls(100003, 6), 1);  // a seek reads just what was asked
}

// The read-ahead opens only after a megabyte read in order: a seek followed by a block
// or two of 64 KiB calls (the player probing an index) costs one READ per call.
TEST_F(NfsPlugin, ReadAheadOnlyAfterAMegabyteInOrder) {
  ASSERT_EQ(tpnfsc_use_fake(R"({"exports":[{"path":"/e","root":[{"name":"f","size":8388608}]}]})"), 0);
  mount("/e");
  int h = tpnfsc_open("f");
  ASSERT_GT(h, 0);
  std::vector<uint8_t> chunk(65536);
  auto byte = [](uint64_t i) { return uint8_t((7 * i + i / 256 + 31 * 1002) % 256); };
  // No start continues where the round before it stopped, so each round begins with a seek and the
  // in-order count has to start over. Even the highest, 5 MiB, leaves room in the 8 MiB file for
  // the window to run ahead.
  for (int64_t start : {int64_t(3) << 20, int64_t(0), int64_t(5) << 20}) {
    SCOPED_TRACE(start);
    tpnfsc_fake_set_fault("reset_counts", 0);
    int64_t off = start;
    // Sixteen calls of 65536 bytes make exactly 1048576, the megabyte that must be read before the
    // window opens. One byte of each block is checked against its own offset.
    for (int i = 0; i < 16; ++i, off += 65536) {
      ASSERT_EQ(tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536), 65536) << tpnfsc_last_error();
      ASSERT_EQ(chunk[100], byte(uint64_t(off) + 100));
    }
    EXPECT_EQ(tpnfsc_fake_calls(100003, 6), 16);
    // The 17th call in order opens the window: READs run ahead of the calls.
    ASSERT_EQ(tpnfsc_read_at(uint32_t(h), off, chunk.data(), 65536), 65536);
    EXPECT_EQ(chunk[7], byte(uint64_t(off) + 7));
    // Seventeen calls without read-ahead would cost 17 READs, so a higher count proves that some
    // were sent in advance.
    EXPECT_GT(tpnfsc_fake_calls(100003, 6), 17);
  }
  tpnfsc_close(uint32_t(h));
}

// Follows one folder through the three hidden modes, then checks the single-entry and server
// information calls. These share the listing kept by the last tpnfsc_list, which the item calls
// index into.
TEST_F(NfsPlugin, ListingAndDiagnostics) {
  mount();
  // Mode 1 hides the folder .cache but not the file .hidden.mkv, so three of the four children
  // remain and one is counted as hidden. A trailing slash on the path makes no difference.
  EXPECT_EQ(tpnfsc_list("Movies/"), 3);
  EXPECT_EQ(tpnfsc_list_hidden_count(), 1);
  EXPECT_EQ(tpnfsc_list_pages(), 1);
  EXPECT_EQ(tpnfsc_list_used_plus(), 1);
  // Index 3 is one past the end and gives an empty string, not a null pointer.
  EXPECT_EQ(tpnfsc_item_json(3), std::string());
  tpjson::Document d;
  // .hidden.mkv comes first here although it stands last in the tree, so an item's index is its
  // place in the client's listing and not in the tree.
  ASSERT_TRUE(d.parse(std::string(tpnfsc_item_json(0))));
  EXPECT_EQ(d.root().get("name").get_str(), ".hidden.mkv");
  EXPECT_EQ(d.root().get("path").get_str(), "Movies/.hidden.mkv");
  EXPECT_EQ(d.root().get("kind").get_str(), "file");
  EXPECT_EQ(d.root().get("mtime_ms").get_sint(), 1700000000123LL);
  ASSERT_TRUE(d.parse(std::string(tpnfsc_list_json())));
  EXPECT_EQ(d.root().get("items").size(), 3u);
  EXPECT_EQ(d.root().get("hidden").get_sint(), 1);
  // Mode 0 shows everything, so .cache is back and the count rises to 4.
  tpnfsc_set_hidden_mode(0);
  EXPECT_EQ(tpnfsc_list("Movies"), 4);
  EXPECT_EQ(tpnfsc_list("/"), 5);
  ASSERT_TRUE(d.parse(std::string(tpnfsc_item_json(0))));
  EXPECT_EQ(d.root().get("path").get_str(), "Movies");
  EXPECT_EQ(tpnfsc_list("a.txt"), -7);

  // stat: the hidden mark of a folder does not follow the mode.
  ASSERT_TRUE(d.parse(std::string(tpnfsc_stat_json("Movies/.cache/"))));
  EXPECT_EQ(d.root().get("name").get_str(), ".cache");
  EXPECT_TRUE(d.root().get("hidden").is_true());
  ASSERT_TRUE(d.parse(std::string(tpnfsc_stat_json(""))));
  EXPECT_EQ(d.root().get("name").get_str(), "/");
  EXPECT_EQ(d.root().get("mode").get_uint(), 0755u);
  ASSERT_TRUE(d.parse(std::string(tpnfsc_stat_json("Movies/.hidden.mkv"))));
  EXPECT_TRUE(d.root().get("hidden").is_false());
  // Mode 2 marks dot files as well, which turns the same stat from not hidden to hidden.
  tpnfsc_set_hidden_mode(2);
  ASSERT_TRUE(d.parse(std::string(tpnfsc_stat_json("Movies/.hidden.mkv"))));
  EXPECT_TRUE(d.root().get("hidden").is_true());
  EXPECT_STREQ(tpnfsc_stat_json("nope"), "");
  EXPECT_STREQ(tpnfsc_readlink("link"), "a.txt");

  ASSERT_TRUE(d.parse(std::string(tpnfsc_fsinfo_json())));
  EXPECT_EQ(d.root().get("rtmax").get_uint(), 1048576u);
  // The client's read size stays at 131072, below the 1048576 that the server would allow.
  EXPECT_EQ(d.root().get("rsize").get_uint(), 131072u);
  EXPECT_EQ(d.root().get("legacy_block").get_sint(), 65336);
  EXPECT_TRUE(d.root().get("secure_port_fell_back").is_false());
  tpnfsc_disconnect();
  // The string calls have no error return. An empty string signals failure, and the reason must be
  // fetched from the last code and message.
  EXPECT_STREQ(tpnfsc_fsinfo_json(), "");
  EXPECT_EQ(tpnfsc_last_code(), -11);
  EXPECT_STREQ(tpnfsc_last_error(), "not mounted");

  // Listing the exports needs a connection but no mount.
  ASSERT_EQ(tpnfsc_connect_json(kSettings), 0);
  EXPECT_EQ(tpnfsc_exports(), 4);
  EXPECT_STREQ(tpnfsc_export_json(0), R"({"path":"/srv/media","groups":[]})");
  EXPECT_STREQ(tpnfsc_export_json(-1), "");
  EXPECT_GT(tpnfsc_rpc_count(), 0u);
}

// Calls that work without a connection, so no fixture is needed.
TEST(NfsDiagnostics, PureExports) {
  // The smaller of the two sizes decides, in either order: 32768 against 65536 gives 32568, which
  // is 200 less. 70000 is held to 65336, 200 below 65536, while 8000 passes unchanged.
  const int blocks[][3] = {{8000, 65536, 8000}, {70000, 70000, 65336}, {32768, 65536, 32568}, {65536, 32768, 32568}};
  for (auto& b : blocks) EXPECT_EQ(tpnfsc_legacy_block_size(b[0], b[1]), b[2]);
  const int writes[][3] = {{100005, 3, 0}, {100005, 4, 1}, {100003, 6, 0}, {100003, 21, 1}, {100003, 22, 0},
                           {100000, 1, 1}, {100003, 7, 1},  {100003, 15, 1}, {100004, 2, 0}};
  // Tells the calls that change server state from those that only read, by program and procedure
  // number. For NFS, program 100003, reading (6) is 0 and writing (7) is 1. Procedure 21 is the
  // last that v3 defines, so 22 answers 0, as does a program outside the table.
  for (auto& w : writes) EXPECT_EQ(tpnfsc_proc_is_write(w[0], uint32_t(w[1])), w[2]) << w[0] << "/" << w[1];
  EXPECT_EQ(tpnfsc_xdr_selftest(), 0);
  EXPECT_STREQ(tpnfsc_decode_filename("\xD6\xD0\xCE\xC4", 4, "gbk"), "\xE4\xB8\xAD\xE6\x96\x87");
  // A null name is reported before the charset is looked at: both are bad here and the code is
  // -10. With a real name the same charset gives -18.
  EXPECT_STREQ(tpnfsc_decode_filename(nullptr, 0, "nope"), "");
  EXPECT_EQ(tpnfsc_last_code(), -10);
  EXPECT_STREQ(tpnfsc_decode_filename("a", 1, "nope"), "");
  EXPECT_EQ(tpnfsc_last_code(), -18);
  // A name can count as hidden without a leading dot.
  EXPECT_EQ(tpnfsc_is_hidden_name("@eaDir"), 1);
  EXPECT_EQ(tpnfsc_is_hidden_name("a.mkv"), 0);
  EXPECT_EQ(tpnfsc_is_hidden_name(nullptr), 0);
  // Copied into a string, because comparing the returned pointer with itself later would prove
  // nothing. A wrong fault name must leave the client's last error alone, so that test tooling
  // doesn't disturb what is being tested.
  std::string before = tpnfsc_last_error();
  EXPECT_EQ(tpnfsc_fake_set_fault("nope", 1), -10);
  EXPECT_EQ(before, tpnfsc_last_error());
  // -1 means that the fake keeps no counter for that program or procedure, which differs from a
  // counter standing at 0.
  EXPECT_EQ(tpnfsc_fake_calls(100003, 32), -1);
  EXPECT_EQ(tpnfsc_fake_calls(100004, 1), -1);
  EXPECT_EQ(tpnfsc_use_fake("{}"), -10);
  EXPECT_STREQ(tpnfsc_last_error(), "fake tree JSON is invalid");
  tpjson::Document d;
  ASSERT_TRUE(d.parse(std::string(tpnfsc_proc_table_json())));
  ASSERT_TRUE(d.root().is_arr());
  bool read = false;
  // The flag stays false when the entry is missing, so an absent row fails the test just like a
  // wrong number.
  for (tpjson::Value v : d.root().elements())
    if (v.get("name").get_str() == "NFSPROC3_READ") read = v.get("proc").get_uint() == 6;
  EXPECT_TRUE(read);
}

// ---- handler ---------------------------------------------------------------------------

struct Answer {
  // rc is the handler's code, and out holds its JSON, which after most failures is an error object
  // instead of a result.
  int rc;
  std::string out;
};

// Calls one handler entry through the fake's host table: op 0 validates, 1 lists, 2 builds a
// stream URL and any other value downloads. Validation takes no argument, so arg is ignored there.
// The buffer is one byte longer than the cap passed on and starts zeroed, so out ends properly
// even if all cap bytes are filled.
Answer run(int op, const char* settings, const char* arg, int cap = 65536) {
  std::vector<char> buf(size_t(cap) + 1, 0);
  const tprch_handler* h = tprch_get();
  const quorvane_io* io = tpnfsc_io_fake();
  int rc = op == 0   ? h->validate(io, settings, buf.data(), cap)
           : op == 1 ? h->list(io, settings, arg, buf.data(), cap)
           : op == 2 ? h->stream_url(io, settings, arg, buf.data(), cap)
                     : h->download(io, settings, arg, buf.data(), cap);
  return {rc, buf.data()};
}

// Goes through the handler's calls in the order a host would use them, with exact JSON wherever
// the answer is fixed.
TEST_F(NfsPlugin, HandlerAnswers) {
  const tprch_handler* h = tprch_get();
  EXPECT_STREQ(h->runtime_type, "NFS");
  EXPECT_EQ(h->caps, 0x23u);

  // Settings that bring an ID get none back. Without one the answer holds a new random UUID: 36
  // characters, with the version digit 4 at index 14.
  Answer a = run(0, R"({"HostName":"fakehost","ID":"abc"})", nullptr);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.out, R"({"RuntimeType":"NFS"})");
  a = run(0, kSettings, nullptr);
  ASSERT_EQ(a.rc, 0) << a.out;
  tpjson::Document d;
  ASSERT_TRUE(d.parse(a.out));
  std::string id(d.root().get("ID").get_str());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // Ten bytes can't hold the answer, and that has its own code, -9.
  EXPECT_EQ(run(0, kSettings, nullptr, 10).rc, -9);

  // The root lists the exports as folders. Each name is the display form, while the path ends in
  // "//" and can be passed straight back to list; -1 stands for a size that isn't known.
  a = run(1, kSettings, "");
  ASSERT_EQ(a.rc, 0) << a.out;
  ASSERT_TRUE(d.parse(a.out));
  tpjson::Value items = d.root().get("items");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.at(0).get("name").get_str(), "srv\xE2\x88\x95media");
  EXPECT_EQ(items.at(0).get("path").get_str(), "/srv/media//");
  EXPECT_EQ(items.at(1).get("name").get_str(), "\xE2\x88\x95");
  EXPECT_EQ(items.at(0).get("size").get_sint(), -1);

  a = run(1, kSettings, "/srv/media//Movies");
  ASSERT_EQ(a.rc, 0) << a.out;
  ASSERT_TRUE(d.parse(a.out));
  items = d.root().get("items");
  ASSERT_EQ(items.size(), 3u);  // .cache left out, .hidden.mkv kept
  EXPECT_EQ(items.at(0).get("name").get_str(), ".hidden.mkv");
  EXPECT_EQ(items.at(1).get("locator").get_str(), "nfs://fakehost/srv/media/Movies/Le%20Film.mkv?uid=1000&gid=100");
  EXPECT_EQ(items.at(1).get("path").get_str(), "/srv/media//Movies/Le Film.mkv");
  // Both fail in the path parser, one for lacking the leading slash and the other for lacking the
  // double slash, and its -5 becomes the handler's -2.
  EXPECT_EQ(run(1, kSettings, "noslash//").rc, -2);
  EXPECT_EQ(run(1, kSettings, "/srv/media").rc, -2);

  // With Path the root is that export, and another export is not found.
  const char* with_path = R"({"HostName":"fakehost","Path":"/srv/media","UseSecuePort":false})";
  a = run(1, with_path, "/");
  ASSERT_EQ(a.rc, 0) << a.out;
  ASSERT_TRUE(d.parse(a.out));
  EXPECT_EQ(d.root().get("items").size(), 5u);
  // The server does offer /gbk, but Path binds these settings to /srv/media, so the other export
  // is reported as missing.
  a = run(1, with_path, "/gbk//");
  EXPECT_EQ(a.rc, -2);
  EXPECT_EQ(a.out, R"({"error":"no such folder"})");

  // The argument is an entry as JSON, and only its path is given here; size and time in the answer
  // come from the server. A folder gives -2 and a symlink -8, in line with the code table tested
  // above.
  a = run(2, kSettings, R"({"path":"/srv/media//a.txt"})");
  ASSERT_EQ(a.rc, 0) << a.out;
  EXPECT_EQ(a.out, R"({"url":"nfs://fakehost/srv/media/a.txt?uid=1000&gid=100","size":10,"mtime_ms":1700000000123})");
  EXPECT_EQ(run(2, kSettings, R"({"path":"/srv/media//Movies"})").rc, -2);
  EXPECT_EQ(run(2, kSettings, R"({"path":"/srv/media//link"})").rc, -8);
  a = run(2, kSettings, R"({"name":"x"})");
  EXPECT_EQ(a.rc, -8);
  EXPECT_EQ(a.out, R"({"error":"entry has no path"})");

  const char* v4 = R"({"HostName":"fakehost","NFSVersion":"4"})";
  // An unsupported version is a configuration error in each of the first three calls. Download
  // answers -6 with the same settings, so its missing capability takes precedence over what the
  // settings say.
  for (int op = 0; op < 3; ++op) EXPECT_EQ(run(op, v4, op == 2 ? "{}" : "").rc, -8) << op;
  a = run(3, v4, "{}");
  EXPECT_EQ(a.rc, -6);
  EXPECT_EQ(a.out, R"({"error":"NFS has no download capability"})");

  // An empty export list makes a valid tree, unlike "{}", and the server can be reached;
  // validation still fails, because there is nothing to browse.
  ASSERT_EQ(tpnfsc_use_fake(R"({"exports":[]})"), 0);
  a = run(0, kSettings, nullptr);
  EXPECT_EQ(a.rc, -2);
  EXPECT_EQ(a.out, R"({"error":"the server exports nothing to this client"})");
}

// Runs the handler registry's own conformance suite with a real entry. It returns the number of
// failed checks, and its report is printed when there are some.
TEST_F(NfsPlugin, HandlerPassesRegistryConformance) {
  int failed = tprch_conformance(tprch_get(), tpnfsc_io_fake(), kSettings, R"({"path":"/srv/media//a.txt"})", nullptr);
  EXPECT_EQ(failed, 0) << tprch_result();
}

// ---- backend ---------------------------------------------------------------------------

class NfsBackend : public NfsPlugin {
 public:
  // Fixtures are built anew for each test but the registration lasts for the whole process, hence
  // the static flag. It is set only after success, so a failed registration is tried again by the
  // next test.
  void SetUp() override {
    NfsPlugin::SetUp();
    static bool registered = false;
    if (!registered) {
      ASSERT_EQ(tpffa_register(tpnfsc_tpffa_backend()), 0) << tpffa_last_error();
      registered = true;
    }
  }
  // Closes the accessor before the base class disconnects and takes the fake away, the reverse of
  // the set-up order.
  void TearDown() override {
    tpffa_close();
    NfsPlugin::TearDown();
  }
};

// Shows that a cursor is an index into a kept listing, so paging doesn't ask the server again,
// then covers cancelling, stat, locators and calls after close.
TEST_F(NfsBackend, PagesFromOneListingAndCancels) {
  const tpffa_backend* b = tpnfsc_tpffa_backend();
  ASSERT_EQ(b->open(b->ctx, kSettings), 0);
  std::vector<tpffa_item> items(256);
  int cancel = 0;
  tpffa_page page{};
  // The caller states which layout of the page it was built with and supplies the item array and
  // its capacity. The backend fills that array and sets count, more and next_cursor.
  page.struct_size = TPFFA_PAGE_V1_SIZE;
  page.items = items.data();
  page.cap = 256;
  page.cancel = &cancel;
  tpnfsc_fake_set_fault("reset_counts", 0);
  std::vector<std::string> cursors;
  std::vector<size_t> counts;
  std::string cursor;
  // A null cursor starts the listing. The next cursor is copied into a string of its own, so the
  // input of a call doesn't depend on the page that the call fills. 600 entries in pages of 256
  // give 256, 256 and 88, with cursors "256" and "512" in between.
  do {
    page.cursor = cursor.empty() ? nullptr : cursor.c_str();
    ASSERT_EQ(b->list(b->ctx, "/srv/media//many", &page), 0);
    counts.push_back(page.count);
    cursor = page.more ? page.next_cursor : "";
    if (page.more) cursors.push_back(cursor);
  } while (page.more);
  EXPECT_EQ(cursors, (std::vector<std::string>{"256", "512"}));
  EXPECT_EQ(counts, (std::vector<size_t>{256, 256, 88}));
  // Procedure 17 is the listing call that also returns attributes. 602 divided by 50 rounds up to
  // 13, so the second and third pages added no calls.
  long long listed = tpnfsc_fake_calls(100003, 17);
  EXPECT_EQ(listed, 13);  // 602 positions in pages of 50: one listing

  // The same cursor for another path lists that path anew, from that index.
  page.cursor = "2";
  // Movies has three visible entries, so index 2 leaves just the last one.
  ASSERT_EQ(b->list(b->ctx, "/srv/media//Movies", &page), 0);
  EXPECT_EQ(page.count, 1u);
  EXPECT_STREQ(items[0].name, "a#b.mkv");
  EXPECT_EQ(items[0].fields, TPFFA_F_SIZE | TPFFA_F_MTIME | TPFFA_F_LOCATOR);

  // Set before the call, the flag stops it at once, and count must read 0 so that the items of the
  // previous page aren't taken for new ones. It has to be cleared again, since the page keeps
  // pointing to it.
  cancel = 1;
  page.cursor = nullptr;
  EXPECT_EQ(b->list(b->ctx, "/srv/media//Movies", &page), TPFFA_CANCELLED);
  EXPECT_EQ(page.count, 0u);
  cancel = 0;

  tpffa_item it{};
  // The root has a path but no name; an export takes its display name.
  ASSERT_EQ(b->stat(b->ctx, "/", &it), 0);
  EXPECT_STREQ(it.name, "");
  EXPECT_STREQ(it.path, "/");
  ASSERT_EQ(b->stat(b->ctx, "/srv/media//", &it), 0);
  EXPECT_STREQ(it.name, "srv\xE2\x88\x95media");
  EXPECT_EQ(b->stat(b->ctx, "/srv/media//nope", &it), TPFFA_NOT_FOUND);
  char small[10], big[256];
  // Only a file has a locator, so a folder and the root are refused. A buffer that is too small
  // gets the same code instead of a truncated text.
  EXPECT_EQ(b->locator(b->ctx, "/srv/media//Movies", big, sizeof big), TPFFA_INVALID_ARG);
  EXPECT_EQ(b->locator(b->ctx, "/srv/media//a.txt", small, sizeof small), TPFFA_INVALID_ARG);
  ASSERT_EQ(b->locator(b->ctx, "/srv/media//a.txt", big, sizeof big), 0);
  EXPECT_STREQ(big, "nfs://fakehost/srv/media/a.txt?uid=1000&gid=100");
  EXPECT_EQ(b->locator(b->ctx, "/", big, sizeof big), TPFFA_INVALID_ARG);
  b->close(b->ctx);
  // The closed backend has a code of its own, and a refused configuration is reported by open
  // itself.
  EXPECT_EQ(b->list(b->ctx, "/", &page), TPFFA_NOT_OPEN);
  EXPECT_EQ(b->open(b->ctx, R"({"HostName":"fakehost","NFSVersion":"4"})"), TPFFA_BAD_CONFIG);
}

// The server stores the name as GBK bytes, while callers see and pass UTF-8. The open therefore
// works only if the client turns the path back into the server's bytes.
TEST_F(NfsBackend, GbkNamesOpenByUtf8Path) {
  ASSERT_EQ(tpffa_open("nfs", R"({"HostName":"fakehost","Encoding":"gbk","UseSecuePort":false})"), 0)
      << tpffa_last_error();
  ASSERT_EQ(tpffa_list_all("/gbk//"), 0) << tpffa_last_error();
  ASSERT_EQ(tpffa_count(), 1);
  std::string path = tpffa_item_path(tpffa_item_at(0));
  EXPECT_EQ(path, "/gbk//\xE4\xB8\xAD\xE6\x96\x87.mkv");
  ASSERT_EQ(tpnfsc_connect_json(R"({"HostName":"fakehost","Encoding":"gbk","Path":"/gbk","UseSecuePort":false})"), 0)
      << tpnfsc_last_error();
  // "/gbk//" is six characters long, so what remains is the path inside the export, as tpnfsc_open
  // takes it.
  int h = tpnfsc_open(path.substr(6).c_str());
  ASSERT_GT(h, 0) << tpnfsc_last_error();
  char buf[2];
  EXPECT_EQ(tpnfsc_read_at(uint32_t(h), 0, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "zh");
}

// The backend hands out what the handler lists: the same entries in the same order, each
// field as the handler's JSON has it (sizes and times only where they are set), read in
// small pages so that cursors cross the server's pages.
TEST_F(NfsBackend, ItemsMatchTheHandlersListing) {
  // Names that strain JSON quoting, percent-encoding and charsets, next to a time at the top of
  // the unsigned 32-bit range. Of the ten entries in /odd seven are expected: the folder .hidden
  // and the two hex: names are left out.
  const char* tree = R"({"exports":[
   {"path":"/odd","root":[
     {"name":"quote\"back\\slash.mkv","size":11},{"name":"caf\u00e9 \u4e2d\u6587 \ud83c\udfac.mkv","size":12},
     {"name":"100% ?&=+.mkv","size":0},{"name":"hex:6261640a6e616d65","size":1},
     {"name":"hex:6e6f7475746638ff2e6d6b76","size":1},{"name":"late.mkv","size":9,"mtime":4294967295},
     {"name":"sub dir","children":[{"name":"in.mkv","size":5}]},{"name":".hidden","children":[]},
     {"name":"link","symlink":"late.mkv"},{"name":"many","children":[],"generate":45,"prefix":"p#"}]},
   {"path":"/srv/media","root":[{"name":"Movies","children":[{"name":"Le Film.mkv","size":5000}]}]},
   {"path":"/gbk","root":[{"name":"hex:d6d0cec42e6d6b76","text":"zh"},{"name":"hex:80","size":2},
                          {"name":"hex:ff41","size":3}]}]})";
  const char* utf8 = R"({"HostName":"fakehost","UserID":1000,"GroupID":100,"UseSecuePort":false})";
  const char* ports = R"({"HostName":"fakehost","NFSPort":2049,"MountPort":20048,"UseSecuePort":false})";
  const char* gbk = R"({"HostName":"fakehost","Encoding":"gbk","UseSecuePort":false})";
  const struct Case {
    const char* settings;
    const char* path;
    bool noplus;  // READDIR: every entry's attributes come from a LOOKUP
    size_t items;
  } cases[] = {
      {utf8, "/odd//", false, 7},     {utf8, "/odd//", true, 7},         {ports, "/odd//", false, 7},
      {utf8, "/odd//many", false, 45}, {utf8, "/odd//sub dir/", false, 1}, {utf8, "/", false, 3},
      {gbk, "/gbk//", false, 2},      {ports, "/srv/media//Movies", false, 1},
  };
  const tpffa_backend* b = tpnfsc_tpffa_backend();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.noplus ? " (READDIR)" : "") + " " + c.settings);
    // Each case starts from a fresh fake, and the faults are set after it is installed. Four
    // entries per server page against seven per backend page keep the two boundaries from lining
    // up.
    ASSERT_EQ(tpnfsc_use_fake(tree), 0);
    tpnfsc_fake_set_fault("page", 4);
    tpnfsc_fake_set_fault("noplus", c.noplus);
    // The handler's answer comes first and serves as the reference. A megabyte of room keeps a
    // long listing from failing on size.
    Answer a = run(1, c.settings, c.path, 1 << 20);
    ASSERT_EQ(a.rc, 0) << a.out;
    tpjson::Document d;
    ASSERT_TRUE(d.parse(a.out));
    EXPECT_EQ(d.root().get("path").get_str(), c.path);
    std::vector<tpjson::Value> want;
    for (tpjson::Value v : d.root().get("items").elements()) want.push_back(v);
    EXPECT_EQ(want.size(), c.items);

    ASSERT_EQ(b->open(b->ctx, c.settings), 0);
    std::vector<tpffa_item> items(7);
    tpffa_page page{};
    page.struct_size = TPFFA_PAGE_V1_SIZE;
    page.items = items.data();
    page.cap = items.size();
    std::string cursor;
    size_t at = 0;
    do {
      page.cursor = cursor.empty() ? nullptr : cursor.c_str();
      ASSERT_EQ(b->list(b->ctx, c.path, &page), 0);
      for (size_t i = 0; i < page.count; ++i, ++at) {
        // Stops before want is indexed past its end if the backend returns too many entries. Too
        // few are caught by the comparison after the loop.
        ASSERT_LT(at, want.size());
        const tpffa_item& it = items[i];
        const tpjson::Value w = want[at];
        SCOPED_TRACE(w.get("path").get_str());
        EXPECT_EQ(it.name, w.get("name").get_str());
        EXPECT_EQ(it.path, w.get("path").get_str());
        EXPECT_EQ(it.is_folder != 0, w.get("folder").is_true());
        // The handler writes -1 for an unknown size, and the backend must then leave the field bit
        // clear. A size of 0, as one file here has, is known and needs the bit.
        int64_t n = -1;
        bool sized = w.get("size").get_int64(&n) && n >= 0;
        EXPECT_EQ((it.fields & TPFFA_F_SIZE) != 0, sized);
        if (sized) EXPECT_EQ(it.size, n);
        bool timed = w.get("mtime_ms").get_int64(&n) && n >= 0;
        EXPECT_EQ((it.fields & TPFFA_F_MTIME) != 0, timed);
        if (timed) EXPECT_EQ(it.mtime_ms, n);
        EXPECT_EQ((it.fields & TPFFA_F_LOCATOR) != 0, w.get("locator").is_str());
        if (it.fields & TPFFA_F_LOCATOR) {
          EXPECT_EQ(it.locator, w.get("locator").get_str());
          // The one the backend builds for a single path, apart from the listing.
          char one[1024];
          // The listing and the single-path call must agree, because a host may get a file's
          // locator either way.
          ASSERT_EQ(b->locator(b->ctx, it.path, one, sizeof one), 0);
          EXPECT_STREQ(it.locator, one);
        }
      }
      cursor = page.more ? page.next_cursor : "";
    } while (page.more);
    EXPECT_EQ(at, want.size());
    // Closed before the next case replaces the fake under it.
    b->close(b->ctx);
  }
  // A few of the texts themselves, so that both sides cannot be wrong alike.
  ASSERT_EQ(tpnfsc_use_fake(tree), 0);
  Answer a = run(1, ports, "/odd//", 1 << 20);
  EXPECT_NE(a.out.find(R"("name":"quote\"back\\slash.mkv","path":"/odd//quote\"back\\slash.mkv")"), std::string::npos)
      << a.out;
  // In "100% ?&=+.mkv" the percent sign becomes %25, the space %20 and ?, &, = and + become %3F,
  // %26, %3D and %2B, so nothing in the name can start or split the query. No user or group is set
  // here, so only the ports follow.
  EXPECT_NE(a.out.find(R"("locator":"nfs://fakehost:2049/odd/100%25%20%3F%26%3D%2B.mkv?mountport=20048&nfsport=2049")"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find(R"("name":"sub dir","path":"/odd//sub dir","folder":true,"size":-1,"mtime_ms":)"),
            std::string::npos)
      << a.out;
  // The two unlistable names must be absent altogether, not present in some altered spelling that
  // couldn't be opened.
  EXPECT_EQ(a.out.find("notutf8"), std::string::npos);
  EXPECT_EQ(a.out.find("bad"), std::string::npos);
  // 4294967295 seconds and 123 milliseconds make 4294967295123, so the seconds must be taken as
  // unsigned and multiplied in 64 bits.
  EXPECT_NE(a.out.find(R"("mtime_ms":4294967295123,)"), std::string::npos) << a.out;
}

// The same idea as the handler's conformance run, but through the accessor registry, where the
// backend is found by the name "nfs". It relies on the registration done in SetUp.
TEST_F(NfsBackend, PassesAccessorConformance) {
  int failed = tpffa_conformance("nfs", kSettings, "/srv/media//Movies");
  EXPECT_EQ(failed, 0) << tpffa_result_json();
}

}  // namespace
