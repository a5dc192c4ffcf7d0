// The client's readers and parsers on fixtures: settings, paths, share lists, listings.
#include "fixtures.h"
#include "suite.h"

#include "src/tp3c_client.h"
#include "src/tp3c_sess.h"
#include "tpsmb3c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace tp3c_test;

// Checks the client without a server, by return code and by the error text of the last failed
// call. One group of tests uses the public C calls for settings, paths and calls without a
// session. The other builds raw reply bytes and hands them straight to the parsers for share
// lists, directory pages and NEGOTIATE replies. The parsers fill a vector, listing or session that
// the test owns, so the same bytes can be cut or patched to show where a reply is refused.
TEST(TP3C_SUITE(Client), ErrorTexts) {
  EXPECT_STREQ(tpsmb3c_strerror(0), "ok");
  EXPECT_STREQ(tpsmb3c_strerror(-3), "authentication error");
  // -11 is the last code with a text of its own; -12 and positive values fall through to "unknown
  // error".
  EXPECT_STREQ(tpsmb3c_strerror(-11), "out of memory");
  EXPECT_STREQ(tpsmb3c_strerror(-12), "unknown error");
  EXPECT_STREQ(tpsmb3c_strerror(1), "unknown error");
  EXPECT_STREQ(tpsmb3c_version(), "1.0.1");
  EXPECT_EQ(tpsmb3c_selftest(), 0);
}

TEST(TP3C_SUITE(Client), SettingsAreCheckedBeforeAnyTraffic) {
  // Kept in a variable because the table stores only its c_str() pointer, which must stay valid
  // through the loop. With 129 characters the name is too long.
  std::string long_user = "{\"HostName\":\"nas\",\"UserName\":\"" + std::string(129, 'u') + "\"}";
  struct Case {
    const char* settings;
    const char* error;
  } cases[] = {
      {nullptr, "settings: NULL"},
      {"{", "settings: not JSON"},
      {"[1]", "settings: not an object"},
      {"{}", "settings: HostName is required"},
      {"{\"HostName\":\"   \"}", "settings: HostName is required"},
      {"{\"HostName\":\"nas\",\"Port\":70000}", "settings: Port out of range"},
      {"{\"HostName\":\"nas\",\"Port\":true}", "settings: Port out of range"},
      {"{\"HostName\":\"nas\",\"Port\":\"-1\"}", "settings: Port out of range"},
      {"{\"HostName\":\"nas\",\"Port\":\"44 5\"}", "settings: Port out of range"},
      {long_user.c_str(), "settings: UserName too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "null");
    // A port may be a number or a string, but true is neither. "44 5" is refused because of the
    // space inside it, while the next test shows that spaces at the ends are dropped.
    EXPECT_EQ(tpsmb3c_connect_json(c.settings), -6);
    EXPECT_STREQ(tpsmb3c_last_error(), c.error);
    // A frame count of zero shows that the refusal came before anything was sent.
    EXPECT_EQ(tpsmb3c_frame_count(), 0u);
  }
  EXPECT_EQ(tpsmb3c_connect("", 0, "", "", ""), -6);
  EXPECT_STREQ(tpsmb3c_last_error(), "empty host name");
  // The direct call refuses a host name of 256 bytes just as the JSON path does, but with its own
  // wording.
  EXPECT_EQ(tpsmb3c_connect(std::string(256, 'h').c_str(), 0, "", "", ""), -6);
  EXPECT_STREQ(tpsmb3c_last_error(), "host name too long");
}

TEST(TP3C_SUITE(Client), SettingsHostAndPortAreTrimmed) {
  // Nothing listens on port 1: the connect error names the host and port it used.
  EXPECT_EQ(tpsmb3c_connect_json("{\"HostName\":\"  127.0.0.1  \",\"Port\":\"1 \"}"), -1);
  // The space after the 1 matters: without it, a port such as 14 would match as well.
  EXPECT_NE(std::string(tpsmb3c_last_error()).find("cannot connect to 127.0.0.1:1 "),
            std::string::npos)
      << tpsmb3c_last_error();
}

TEST(TP3C_SUITE(Client), CallsWithoutASessionAnswerAtOnce) {
  // Drops a session that an earlier test in the same process may have left.
  tpsmb3c_disconnect();
  EXPECT_EQ(tpsmb3c_shares(), -5);
  EXPECT_STREQ(tpsmb3c_last_error(), "not connected");
  EXPECT_EQ(tpsmb3c_list("Media", ""), -5);
  EXPECT_EQ(tpsmb3c_open("Media", "film.mkv"), -5);
  EXPECT_EQ(tpsmb3c_size(1), -6);
  char b[4];
  EXPECT_EQ(tpsmb3c_read_at(0, 0, b, 4), -6);
  // The handle range is checked before the session: 65 is out of range and gives -6, while 1 is in
  // range and gives -5 because nothing is connected.
  EXPECT_EQ(tpsmb3c_close(65), -6);
  EXPECT_EQ(tpsmb3c_close(1), -5);
  // The text getters answer with empty text or an empty array, not with null, so callers can use
  // the result directly.
  EXPECT_STREQ(tpsmb3c_item_json(0), "");
  EXPECT_STREQ(tpsmb3c_list_json(), "[]");
  EXPECT_STREQ(tpsmb3c_share_name(0), "");
}

TEST(TP3C_SUITE(Client), SplitPath) {
  // Backslashes count as slashes and repeated ones collapse, so \\Media\films\a.mkv gives the
  // share Media and the rest films/a.mkv. A path with ".." in it or with nothing but slashes is
  // refused.
  struct Case {
    const char* path;
    int rc;
    const char* share;
    const char* rest;
  } cases[] = {
      {"/Media/", 0, "Media", ""},
      {"\\\\Media\\films\\a.mkv", 0, "Media", "films/a.mkv"},
      {"Media/dir//x", 0, "Media", "dir/x"},
      {"///", -6, "", ""},
      {"Media/../etc", -6, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // 81 bytes hold the longest share name, 80 bytes, and its terminator.
    char share[81] = "", rest[1025] = "";
    EXPECT_EQ(tpsmb3c_split_path(c.path, share, sizeof share, rest, sizeof rest), c.rc);
    if (!c.rc) {
      EXPECT_STREQ(share, c.share);
      EXPECT_STREQ(rest, c.rest);
    }
  }
  char share[100], rest[10];
  // The buffer has 100 bytes, so it is the 80-byte rule that refuses this name of 81 and not a
  // lack of room.
  EXPECT_EQ(tpsmb3c_split_path(("/" + std::string(81, 's')).c_str(), share, 100, nullptr, 0), -6);
  EXPECT_STREQ(tpsmb3c_last_error(), "share name longer than 80 bytes");
  // The rest buffer and its size must agree: a buffer of size 0 or a null pointer with size 5 is a
  // bad argument. Null with size 0 is allowed, and then the rest is not returned.
  EXPECT_EQ(tpsmb3c_split_path("a/b", share, 100, rest, 0), -6);
  EXPECT_EQ(tpsmb3c_split_path("a/b", share, 100, nullptr, 5), -6);
  EXPECT_EQ(tpsmb3c_split_path("a/b", share, 0, nullptr, 0), -6);
  EXPECT_STREQ(tpsmb3c_last_error(), "bad argument");
  EXPECT_EQ(tpsmb3c_split_path("", share, 100, nullptr, 0), -6);
  EXPECT_STREQ(tpsmb3c_last_error(), "the path does not name a share");
}

TEST(TP3C_SUITE(Client), HiddenNames) {
  for (const char* n : {".hidden", "$RECYCLE.BIN", "@eaDir"}) EXPECT_EQ(tpsmb3c_is_hidden_name(n), 1) << n;
  // Only a leading dot hides a name, so a.b stays visible. Empty and null names are not hidden.
  for (const char* n : {"film.mkv", "a.b", ""}) EXPECT_EQ(tpsmb3c_is_hidden_name(n), 0) << n;
  EXPECT_EQ(tpsmb3c_is_hidden_name(nullptr), 0);
}

TEST(TP3C_SUITE(Client), ShareListDropsAdministrativeShares) {
  std::vector<std::string> out;
  std::string a = share_enum_answer({"IPC$", "ADMIN$", "C$", "print$", "D$", "Media"});
  ASSERT_EQ(tp3c_parse_share_enum(reinterpret_cast<const unsigned char*>(a.data()), a.size(), &out), 0)
      << tp3c_error();
  // D$ stays in the list, so a trailing dollar sign alone does not drop a share.
  EXPECT_EQ(out, (std::vector<std::string>{"D$", "Media"}));
  std::string empty = share_enum_answer({});
  // The vector still holds the two names from the first call; an empty answer must clear it.
  EXPECT_EQ(tp3c_parse_share_enum(reinterpret_cast<const unsigned char*>(empty.data()), empty.size(), &out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(TP3C_SUITE(Client), ShareListRefusesInconsistentAnswers) {
  std::string good = share_enum_answer({"Media", "Music"});
  std::vector<std::pair<const char*, std::string>> bad;
  // Each bad answer differs from a good one in one respect, so each row shows one check of the
  // parser.
  bad.push_back({"truncated", good.substr(0, good.size() - 6)});
  bad.push_back({"werror", share_enum_answer({"Media"}, 5)});
  std::string level = good;
  // The patched offsets count from 24, the length of the RPC response header; the level is the
  // first field after it.
  level[24] = 2;
  bad.push_back({"level 2", level});
  std::string count = good;
  count[24 + 12] = 9;  // more entries read than the array holds
  bad.push_back({"count", count});
  std::string units = good;
  // The first name's actual count claims more units than the answer holds.
  units[24 + 24 + 24 + 8] = char(0xF0);
  bad.push_back({"string length", units});
  for (auto& [name, answer] : bad) {
    SCOPED_TRACE(name);
    std::vector<std::string> out{"old"};
    EXPECT_EQ(tp3c_parse_share_enum(reinterpret_cast<const unsigned char*>(answer.data()), answer.size(),
                                    &out),
              -2);
    EXPECT_STREQ(tp3c_error(), "srvsvc reply is not a level-1 NetShareEnumAll");
  }
}

TEST(TP3C_SUITE(Client), ListingPageSkipsHiddenAndCapsItems) {
  tp3c_sess s;
  tp3c_listing l{};
  l.path = "dir";
  // The last argument of dir_entry marks the end of the page, so it is true only for the final
  // entry.
  std::string page = dir_entry(".", true, 0, false) + dir_entry("..", true, 0, false) +
                     dir_entry(".hidden", false, 1, false) + dir_entry("$RECYCLE.BIN", true, 0, false) +
                     dir_entry("@eaDir", true, 0, false) + dir_entry("film \"1\".mkv", false, 1234, false) +
                     dir_entry("sub", true, 0, true);
  // The result counts each entry read: two dot entries, three hidden and two listed make 7. The
  // dot entries are not part of the hidden count.
  EXPECT_EQ(tp3c_parse_query_directory(&s, reinterpret_cast<const unsigned char*>(page.data()),
                                       page.size(), &l),
            7);
  EXPECT_EQ(l.hidden, 3);
  ASSERT_EQ(l.count, 2);
  // Quotes in a name are escaped in both name and path, and the path starts with the folder being
  // listed. A folder's size is written as -1.
  EXPECT_EQ(l.items[0],
            "{\"name\":\"film \\\"1\\\".mkv\",\"path\":\"dir/film \\\"1\\\".mkv\",\"folder\":false,"
            "\"size\":1234,\"mtime_ms\":1555526400000,\"hidden\":false}");
  EXPECT_NE(l.items[1].find("\"folder\":true,\"size\":-1"), std::string::npos);

  // An entry whose name runs past the data ends the page; nothing before it is lost.
  std::string cut = dir_entry("a", false, 1, false) + dir_entry("bbbbbbbb", false, 1, true);
  // Takes four bytes off the second name, so its stated length no longer fits. The parser returns
  // 1, for the entry before it.
  cut.resize(cut.size() - 4);
  tp3c_listing l2{};
  EXPECT_EQ(tp3c_parse_query_directory(&s, reinterpret_cast<const unsigned char*>(cut.data()), cut.size(),
                                       &l2),
            1);
  EXPECT_EQ(l2.count, 1);
}

// Every entry counts toward the cap of 50,000, hidden or listed, and the item text has
// a byte cap: what the server sends cannot grow a listing without bound.
TEST(TP3C_SUITE(Client), ListingPagesStopAtTheCaps) {
  tp3c_sess s;
  // The field over is 0 when everything fitted, 1 when the entry cap stopped the listing and 2
  // when the byte cap did. A count of -1 is not checked, because there it depends on the byte cap.
  struct Case {
    const char* name;
    std::function<std::string(int)> entry;
    int entries;
    int over;
    int count;
  } cases[] = {
      {"50,000 names", [](int i) { return "f" + std::to_string(i); }, 50000, 0, 50000},
      {"50,001 names", [](int i) { return "f" + std::to_string(i); }, 50001, 1, 50000},
      {"hidden names only", [](int i) { return ".h" + std::to_string(i); }, 60000, 1, 0},
      {"dots without end", [](int) { return std::string("."); }, 60000, 1, 0},
      {"long names of control bytes", [](int i) { return std::string(500, '\x01') + std::to_string(i); }, 5000, 2,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tp3c_listing l{};
    l.path = "dir";
    std::string page;
    // Only the last entry ends the page, so all of them form one chain. In the last case each \x01
    // becomes six bytes of JSON and stands in both name and path, so 500 of them take about 6,000
    // bytes per item, and 5,000 items stay far below the entry cap.
    for (int i = 0; i < c.entries; ++i) page += dir_entry(c.entry(i), false, 1, i == c.entries - 1);
    tp3c_parse_query_directory(&s, reinterpret_cast<const unsigned char*>(page.data()), page.size(), &l);
    EXPECT_EQ(l.over, c.over);
    if (c.count >= 0) EXPECT_EQ(l.count, c.count);
    size_t bytes = 0;
    for (const std::string& it : l.items) bytes += it.size();
    EXPECT_LE(bytes, size_t(TP3C_MAX_LISTING_BYTES));
  }
}

// A NEGOTIATE reply with this status and chosen dialect: the 64-byte header, then a
// 65-byte body.
std::string negotiate_reply(uint32_t status, uint16_t dialect) {
  // The hex escape stops at S, which is not a hex digit, so this is the four-byte protocol id.
  std::string m = "\xFESMB";
  le16(m, 64);
  le16(m, 0);
  le32(m, status);
  le16(m, 0);  // NEGOTIATE
  le16(m, 1);
  le32(m, 1);  // SERVER_TO_REDIR
  le32(m, 0);
  le64(m, 0);
  le32(m, 0);
  le32(m, 0);
  le64(m, 0);
  // The 16 signature bytes bring the header to 64.
  m.append(16, '\0');
  std::string b;
  le16(b, 65);
  le16(b, 0);
  le16(b, dialect);
  // Pads the body with zeros to 65 bytes; of its fields, only the structure size and the dialect
  // at offset 4 matter here.
  b.resize(65, '\0');
  return m + b;
}

// A failed negotiation names what was offered, whatever the dialect list was.
TEST(TP3C_SUITE(Client), NegotiationFailuresNameTheOfferedDialects) {
  // The error lists the dialects in the order they were offered, so {0x0300, 0x0302} reads
  // 3.0/3.0.2. With status 0 the picked dialect is the fault, and with another status the status
  // is.
  struct Case {
    std::vector<uint16_t> offered;
    uint32_t status;
    uint16_t picked;
    const char* error;
  } cases[] = {
#ifndef TPSMBC_SMB2_ONLY
      {{0x0311, 0x0302, 0x0300, 0x0210}, 0, 0x0202,
       "the server picked dialect 0x0202, we offered 3.1.1/3.0.2/3.0/2.1: it speaks only SMB 2.0.2, which the SMB2 "
       "kind offers"},
      {{0x0302}, 0, 0x0311, "the server picked dialect 0x0311, we offered 3.0.2"},
      {{0x0300, 0x0302}, 0, 0x0210, "the server picked dialect 0x0210, we offered 3.0/3.0.2"},
      {{0x0311, 0x0302, 0x0300, 0x0210}, 0xC00000BB, 0,
       "NEGOTIATE: NOT_SUPPORTED (0xc00000bb): the server speaks none of the dialects we offered "
       "(3.1.1/3.0.2/3.0/2.1); a server that speaks only SMB 2.0.2 takes the SMB2 kind"},
#endif
      {{0x0202, 0x0210}, 0, 0x0300, "the server picked dialect 0x0300, we offered 2.0.2/2.1"},
      {{0x0202, 0x0210}, 0, 0x02FF, "the server picked dialect 0x02ff, we offered 2.0.2/2.1"},
#ifdef TPSMBC_SMB2_ONLY
      // The SMB-2-only kind points a server that speaks only SMB 3 to the SMB3 kind.
      {{0x0202, 0x0210}, 0xC00000BB, 0,
       "NEGOTIATE: NOT_SUPPORTED (0xc00000bb): the server speaks none of the dialects we offered (2.0.2/2.1); a server "
       "that speaks only SMB 3 takes the SMB3 kind"},
#else
      {{0x0202, 0x0210}, 0xC00000BB, 0,
       "NEGOTIATE: NOT_SUPPORTED (0xc00000bb): the server speaks none of the dialects we offered (2.0.2/2.1)"},
#endif
      {{0x0202, 0x0210}, 0xC0000022, 0, "NEGOTIATE: ACCESS_DENIED (0xc0000022)"},
  };
  for (const Case& c : cases) {
    tp3c_sess s;
    // Declared after the session, so the lock is released before the session is destroyed.
    tp3c_sess_lock lock(&s);
    // The offered list is filled by hand because no request was built; the parser compares the
    // pick with it and names it in the error.
    s.offered_n = int(c.offered.size());
    for (size_t i = 0; i < c.offered.size(); ++i) s.offered[i] = c.offered[i];
    const std::string reply = negotiate_reply(c.status, c.picked);
    // Only the sign of the result is checked; the text below tells the cases apart.
    EXPECT_LT(tp3c_parse_negotiate(&s, reinterpret_cast<const unsigned char*>(reply.data()), reply.size()), 0);
    EXPECT_STREQ(tp3c_error(), c.error);
  }
}
