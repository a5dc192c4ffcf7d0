// The session engine through a relay to smbd that tampers with chosen frames.
#include "live.h"
#include "relay.h"

#include "src/tp3c_client.h"
#include "tpsmb3c.h"

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace tp3c_test;

namespace {

uint16_t cmd_of(const std::string& f) { return f.size() >= 64 ? uint16_t(uint8_t(f[12]) | uint8_t(f[13]) << 8) : 0xFFFF; }
// Little-endian, read from the high byte down: bytes 03 01 00 00 give 0x103. The offset is not
// checked; the hooks test a frame with plain first.
uint32_t u32_at(const std::string& f, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(f[at + i]);
  return v;
}
void set32(std::string& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
}
// Encrypted frames start with 0xFD; their command and status cannot be read, so hooks that edit
// header fields skip them.
bool plain(const std::string& f) { return f.size() >= 64 && uint8_t(f[0]) == 0xFE; }
// The signed bit of the header's Flags, which sit at offset 16.
constexpr uint32_t kSigned = 0x8;

// Members are destroyed in reverse, so the relay stops its threads before the server it feeds goes
// away.
struct RelayServer {
  Smbd smbd;
  Relay relay;
};

// The lambdas passed as hook are wrapped in parentheses at the call, since the preprocessor would
// split them at commas inside brackets and braces.
#define TP3C_START_RELAY(rs, extra, hook)                         \
  TP3C_START_SMBD((rs).smbd, extra, "");                          \
  ASSERT_TRUE((rs).relay.start((rs).smbd.port, hook))

}  // namespace

// A signed reply that lost its flag or one byte ends the session with -2 and hands
// out no bytes; later calls answer -5 at once.
TEST(Tp3cRelay, TamperedSignedRepliesEndTheSession) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode ? "byte changed" : "flag cleared");
    std::atomic<int> reads{0};
    RelayServer rs;
    TP3C_START_RELAY(rs, "", ([&, mode](int, bool from_server, const std::string& f) {
      std::string g = f;
      // Interim answers with status 0x103 are not counted, and ++reads stands last so that only
      // final READ answers move it. The second one is altered, so the first read below succeeds
      // and the next one fails.
      if (from_server && plain(g) && cmd_of(g) == 8 && u32_at(g, 8) != 0x103 && ++reads == 2) {
        if (mode == 0)
          set32(g, 16, u32_at(g, 16) & ~kSigned);
        else
          g[g.size() - 100] ^= 1;
      }
      return std::vector<std::string>{g};
    }));
    ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0)
        << tpsmb3c_last_error();
    int h = tpsmb3c_open("media", "dir/film.mkv");
    ASSERT_GT(h, 0) << tpsmb3c_last_error();
    std::vector<char> buf(65536, 'Z');
    EXPECT_EQ(tpsmb3c_read_at(h, 0, buf.data(), 65536), 65536) << tpsmb3c_last_error();
    std::fill(buf.begin(), buf.end(), 'Z');
    // film.mkv has 70000 bytes, so 4464 remain here; the flipped byte, 100 from the end, lies in
    // the file data.
    EXPECT_EQ(tpsmb3c_read_at(h, 65536, buf.data(), 65536), -2) << tpsmb3c_last_error();
    EXPECT_NE(std::string(tpsmb3c_last_error()).find(mode ? "does not verify" : "not signed"),
              std::string::npos)
        << tpsmb3c_last_error();
    // Bytes that failed their check may have landed in the buffer, but wiped.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 'Z') + std::count(buf.begin(), buf.end(), '\0'), 65536);
    // An unchanged frame count shows that the -5 came without a request being sent.
    uint64_t frames = tpsmb3c_frame_count();
    EXPECT_EQ(tpsmb3c_list("media", ""), -5);
    EXPECT_EQ(tpsmb3c_frame_count(), frames);
    tpsmb3c_disconnect();
  }
}

TEST(Tp3cRelay, PlaintextReplyOnAnEncryptedTreeIsRefused) {
  std::atomic<bool> armed{false};
  RelayServer rs;
  TP3C_START_RELAY(rs, "", ([&](int, bool from_server, const std::string& f) {
    // Once armed, the next encrypted reply is swapped for a plain SMB2 error reply.
    if (from_server && armed && f.size() > 52 && uint8_t(f[0]) == 0xFD) {
      armed = false;
      // 64 header bytes and 9 of body. Only the protocol id, the header size, command 8 and the
      // reply flag are filled in, with the body size 9; status, message id and signature stay 0.
      std::string fake(73, '\0');
      fake[0] = char(0xFE), fake[1] = 'S', fake[2] = 'M', fake[3] = 'B', fake[4] = 64;
      fake[12] = 8;
      fake[16] = 1;
      fake[64] = 9;
      return std::vector<std::string>{fake};
    }
    return std::vector<std::string>{f};
  }));
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0);
  int h = tpsmb3c_open("secure", "hello.txt");
  ASSERT_GT(h, 0) << tpsmb3c_last_error();
  // Set after the open, so the tree connect and CREATE answers arrive whole and the next encrypted
  // one is the READ's.
  armed = true;
  char buf[16] = {};
  EXPECT_EQ(tpsmb3c_read_at(h, 0, buf, 16), -2);
  EXPECT_NE(std::string(tpsmb3c_last_error()).find("plaintext"), std::string::npos)
      << tpsmb3c_last_error();
  EXPECT_EQ(buf[0], 0);
  tpsmb3c_disconnect();
}

// A pending notice must make the client wait for the real answer to the same request, not fail or
// return early.
TEST(Tp3cRelay, PendingThenFinalCompletes) {
  std::atomic<bool> injected{false};
  RelayServer rs;
  TP3C_START_RELAY(rs, "", ([&](int, bool from_server, const std::string& f) {
    std::vector<std::string> out;
    // exchange runs only once the other conditions hold, so just the first READ answer gets a
    // notice in front of it.
    if (from_server && plain(f) && cmd_of(f) == 8 && !injected.exchange(true)) {
      // Starting from the real header keeps the message id, so the notice belongs to the
      // outstanding READ.
      std::string interim = f.substr(0, 64) + std::string(9, '\0');
      set32(interim, 8, 0x103);
      // 0x2 marks the answer as asynchronous. The real signature would not match the edited
      // header, so the signed bit and the 16 signature bytes are cleared.
      set32(interim, 16, (u32_at(interim, 16) | 0x2) & ~kSigned);
      std::memset(&interim[48], 0, 16);
      interim[64] = 9;
      out.push_back(interim);
    }
    out.push_back(f);
    return out;
  }));
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0);
  int h = tpsmb3c_open("media", "hello.txt");
  ASSERT_GT(h, 0);
  char buf[32] = {};
  EXPECT_EQ(tpsmb3c_read_at(h, 0, buf, 32), 10) << tpsmb3c_last_error();
  EXPECT_STREQ(buf, "hello smb\n");
  EXPECT_TRUE(injected.load());
  tpsmb3c_disconnect();
}

TEST(Tp3cRelay, OutOfOrderReplyEndsTheSession) {
  RelayServer rs;
  TP3C_START_RELAY(rs, "", ([&](int, bool from_server, const std::string& f) {
    std::string g = f;
    // Offset 24 is the low byte of the message id. On a signed answer the edit also spoils the
    // signature; the error expected below is the one for the id, so that check must speak first.
    if (from_server && plain(g) && cmd_of(g) == 8) g[24] = char(g[24] + 5);
    return std::vector<std::string>{g};
  }));
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0);
  int h = tpsmb3c_open("media", "hello.txt");
  ASSERT_GT(h, 0);
  char buf[32];
  EXPECT_EQ(tpsmb3c_read_at(h, 0, buf, 32), -2);
  EXPECT_NE(std::string(tpsmb3c_last_error()).find("out of order"), std::string::npos);
  EXPECT_EQ(tpsmb3c_read_at(h, 0, buf, 32), -5);
  tpsmb3c_disconnect();
}

TEST(Tp3cRelay, SilenceAndDropsEndTheSession) {
  std::atomic<int> mode{0};  // 1 swallow replies, 2 close the connection
  RelayServer rs;
  TP3C_START_RELAY(rs, "", ([&](int, bool from_server, const std::string& f) {
    if (from_server && mode == 1) return std::vector<std::string>{};
    return std::vector<std::string>{f};
  }));
  // Working on the struct gives access to timeout_ms and session_up; the lock is held to the end
  // of the test.
  tp3c_sess s;
  tp3c_sess_lock lock(&s);
  ASSERT_EQ(tp3c_connect(&s, "127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0);
  s.timeout_ms = 300;
  mode = 1;
  EXPECT_EQ(tp3c_list(&s, "media", ""), -1);
  EXPECT_STREQ(tp3c_error(), "no NBSS header from the peer");
  EXPECT_EQ(s.session_up, 0);
  // A second wait would take the full 300 ms; staying below 100 shows that the dead session
  // answers without waiting.
  int64_t t0 = tp3c_now_ms();
  EXPECT_EQ(tp3c_list(&s, "media", ""), -5);
  EXPECT_LT(tp3c_now_ms() - t0, 100);
  mode = 0;
  ASSERT_EQ(tp3c_connect(&s, "127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0);
  // Shuts both sockets down, so the client meets a closed connection instead of silence. The first
  // call reports the loss with -1, the next one finds no session.
  rs.relay.stop();
  EXPECT_EQ(tp3c_list(&s, "media", ""), -1);
  EXPECT_EQ(tp3c_open(&s, "media", "hello.txt"), -5);
}

TEST(Tp3cRelay, SessionSetupFaults) {
  // leg1 picks which sign-in answer is edited. Each case makes one change: it clears the signed
  // bit or overwrites the status.
  struct Case {
    const char* name;
    uint32_t status;  // 0: leave it
    bool clear_flag;
    bool leg1;
    int rc;
    const char* error;
    const char* dialects = "";  // TPSMB3C_DIALECTS for the case
  } cases[] = {
      {"leg 1 success", 0x00000000, false, true, -2, "SESSION_SETUP leg 1: SUCCESS"},
      {"leg 1 warning", 0x80000005, false, true, -2, "SESSION_SETUP leg 1: BUFFER_OVERFLOW"},
      {"unsigned final on 3.1.1", 0, true, false, -2, "not signed"},
      {"unsigned final on 3.0.2", 0, true, false, -2, "not signed", "302"},
      {"no such user", 0xC0000064, false, false, -3, "NO_SUCH_USER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar dialects(*c.dialects ? "TPSMB3C_DIALECTS" : "", c.dialects);
    RelayServer rs;
    TP3C_START_RELAY(rs, "", ([&](int, bool from_server, const std::string& f) {
      std::string g = f;
      if (from_server && plain(g) && cmd_of(g) == 1) {
        // 0xC0000016 asks for another round, so it marks the first of the two answers.
        bool is_leg1 = u32_at(g, 8) == 0xC0000016;
        if (is_leg1 == c.leg1) {
          // The status is written whenever the flag is not cleared, so "leg 1 success" really
          // sends 0 in place of 0xC0000016.
          if (c.clear_flag) set32(g, 16, u32_at(g, 16) & ~kSigned);
          else set32(g, 8, c.status);
        }
      }
      return std::vector<std::string>{g};
    }));
    EXPECT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), c.rc);
    EXPECT_NE(std::string(tpsmb3c_last_error()).find(c.error), std::string::npos)
        << tpsmb3c_last_error();
    EXPECT_EQ(tpsmb3c_shares(), -5);
  }
}

// A sign-in without a name may try again on a fresh connection after a refusal; one with a
// password reports the refusal at once.
TEST(Tp3cRelay, GuestLogonIsRetriedOnceOnANewConnection) {
  for (bool guest : {true, false}) {
    SCOPED_TRACE(guest ? "guest" : "named user");
    RelayServer rs;
    TP3C_START_RELAY(rs, "  map to guest = Bad User\n", ([&](int conn, bool from_server, const std::string& f) {
      std::string g = f;
      // Only connection 1 is refused, with LOGON_FAILURE in place of success, so a retry on
      // connection 2 gets through.
      if (from_server && conn == 1 && plain(g) && cmd_of(g) == 1 && u32_at(g, 8) == 0)
        set32(g, 8, 0xC000006D);
      return std::vector<std::string>{g};
    }));
    int rc = guest ? tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "", "")
                   : tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123");
    EXPECT_EQ(rc, guest ? 0 : -3) << tpsmb3c_last_error();
    EXPECT_EQ(rs.relay.connections.load(), guest ? 2 : 1);
    tpsmb3c_disconnect();
  }
}

TEST(Tp3cRelay, CreditChargeFollowsLargeMtu) {
  for (bool large : {true, false}) {
    SCOPED_TRACE(large ? "LARGE_MTU" : "no LARGE_MTU");
    EnvVar d("TPSMB3C_DIALECTS", "2");
    std::mutex mu;
    std::vector<std::pair<uint16_t, uint16_t>> charges;  // command, CreditCharge
    RelayServer rs;
    TP3C_START_RELAY(rs, "", ([&](int, bool from_server, const std::string& f) {
      std::string g = f;
      if (!from_server && plain(g)) {
        std::lock_guard<std::mutex> l(mu);
        charges.push_back({cmd_of(g), uint16_t(uint8_t(g[6]) | uint8_t(g[7]) << 8)});
      }
      // Clears bit 0x4, the LARGE_MTU capability, at offset 24 of the NEGOTIATE answer's body, so
      // the client believes the server lacks it.
      if (from_server && !large && plain(g) && cmd_of(g) == 0)
        set32(g, 64 + 24, u32_at(g, 64 + 24) & ~0x4u);
      return std::vector<std::string>{g};
    }));
    ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0)
        << tpsmb3c_last_error();
    int h = tpsmb3c_open("media", "big.bin");
    ASSERT_GT(h, 0);
    std::vector<char> buf(65536);
    EXPECT_EQ(tpsmb3c_read_at(h, 0, buf.data(), 65536), 65536) << tpsmb3c_last_error();
    tpsmb3c_disconnect();
    std::lock_guard<std::mutex> l(mu);
    int reads = 0;
    // Without LARGE_MTU the charge field stays 0 on each plain request. With it, a READ costs one
    // credit per started 64 KiB, so 65536 bytes cost exactly 1.
    for (auto [cmd, charge] : charges) {
      if (!large) {
        EXPECT_EQ(charge, 0) << "command " << cmd;
      }
      if (cmd == 8) {
        ++reads;
        if (large) {
          EXPECT_EQ(charge, 1);
        }
      }
    }
    EXPECT_EQ(reads, 1);
  }
}

// Reads past the end send nothing, a call larger than one READ is read whole, 64
// handles at most.
TEST(Tp3cLiveEdges, HandlesAndReads) {
  Smbd server;
  // Two extra shares: the assertions want D$ in the list and print$ kept out of it.
  TP3C_START_SMBD(server, "", "[D$]\n  path = /tmp\n  read only = yes\n[print$]\n  path = /tmp\n  read only = yes\n");
  ASSERT_EQ(tpsmb3c_connect("127.0.0.1", server.port, "", "smbtest", "Secret123"), 0);
  ASSERT_GE(tpsmb3c_shares(), 0) << tpsmb3c_last_error();
  std::vector<std::string> names;
  for (int i = 0; i < tpsmb3c_shares(); ++i) names.push_back(tpsmb3c_share_name(i));
  EXPECT_NE(std::find(names.begin(), names.end(), "D$"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "print$"), names.end());

  EXPECT_EQ(tpsmb3c_open("Media", ""), -6);
  EXPECT_STREQ(tpsmb3c_last_error(), "empty file path");
  int h = tpsmb3c_open("/media/", "big.bin");
  ASSERT_EQ(h, 1) << tpsmb3c_last_error();
  std::vector<char> buf(1000000);
  uint64_t frames = tpsmb3c_frame_count();
  EXPECT_EQ(tpsmb3c_read_at(h, int64_t(kBig), buf.data(), 10), 0);
  EXPECT_EQ(tpsmb3c_frame_count(), frames);
  EXPECT_EQ(tpsmb3c_read_at(h, 0, buf.data(), 1000000), 1000000) << tpsmb3c_last_error();
  // Compares with the first 1000000 bytes of the pattern; a wrongly joined chunk would show.
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), pattern_bytes(kBig, 1).begin()));
  EXPECT_EQ(tpsmb3c_read_at(h, -1, buf.data(), 1), -6);
  EXPECT_EQ(tpsmb3c_read_at(h, 0, nullptr, 1), -6);

  std::vector<int> hs{h};
  // h plus 63 more fills the table, with the new handles counting up from 2 to 64.
  for (int i = 1; i < 64; ++i) {
    hs.push_back(tpsmb3c_open("MEDIA", "hello.txt"));  // another letter case reuses the tree
    ASSERT_EQ(hs.back(), i + 1) << tpsmb3c_last_error();
  }
  EXPECT_EQ(tpsmb3c_open("media", "hello.txt"), -7);
  EXPECT_STREQ(tpsmb3c_last_error(), "too many open files (64)");
  // Slot 17 is then the only free one, so the next open must return it.
  EXPECT_EQ(tpsmb3c_close(17), 0);
  EXPECT_EQ(tpsmb3c_open("media", "hello.txt"), 17);

  // An empty directory is not an error: the count is 0, the item text is empty and the JSON list
  // is still well formed.
  EXPECT_EQ(tpsmb3c_list("media", "dir/sub"), 0);
  EXPECT_STREQ(tpsmb3c_item_json(0), "");
  EXPECT_STREQ(tpsmb3c_list_json(), "{\"items\":[]}");
  EXPECT_EQ(tpsmb3c_list("media", "nope"), -4);
  EXPECT_EQ(tpsmb3c_last_ntstatus(), 0xC0000034u) << tpsmb3c_last_error();
  tpsmb3c_disconnect();
}

// Replies whose lengths or offsets lie give a clear -2 and no bytes.
TEST(Tp3cRelay, LyingRepliesAreRefused) {
  EnvVar dialects("TPSMB3C_DIALECTS", "2");
  struct Case {
    const char* name;
    uint16_t cmd;
    std::function<void(std::string&)> edit;
    const char* error;
  } cases[] = {
      {"READ length past the frame", 8, [](std::string& g) { set32(g, 64 + 4, 0x7FFFFFFF); },
       "READ reply data lies outside the frame"},
      {"READ offset 0", 8, [](std::string& g) { g[64 + 2] = 0; }, "READ reply data lies outside the frame"},
      {"CREATE cut short", 5, [](std::string& g) { g.resize(64 + 40); }, "CREATE reply too short"},
      {"QUERY_DIRECTORY length past the frame", 14,
       [](std::string& g) {
         // The answer that ends a listing has an error status and no data fields to edit.
         if (u32_at(g, 8) == 0) set32(g, 64 + 4, 0x7FFFFFFF);
       },
       "QUERY_DIRECTORY data lies outside the frame"},
      {"TREE_CONNECT without a TreeId", 3, [](std::string& g) { set32(g, 36, 0); },
       "TREE_CONNECT did not assign a TreeId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> armed{false};
    RelayServer rs;
    TP3C_START_RELAY(rs, "  map to guest = Bad User\n", ([&](int, bool from_server, const std::string& f) {
      std::string g = f;
      // Interim answers (0x103) are left alone so that the edit lands on the final one.
      if (from_server && armed && plain(g) && cmd_of(g) == c.cmd && u32_at(g, 8) != 0x103) c.edit(g);
      return std::vector<std::string>{g};
    }));
    // A guest session: nothing is signed, so the rewritten replies reach the parsers.
    ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "", ""), 0) << tpsmb3c_last_error();
    // Only the READ case needs an open file, and it is opened before arming; the CREATE and
    // TREE_CONNECT cases must send their requests after it.
    int h = c.cmd == 8 ? tpsmb3c_open("media", "hello.txt") : 0;
    armed = true;
    std::vector<char> buf(64, 'Z');
    int rc = c.cmd == 8 ? int(tpsmb3c_read_at(h, 0, buf.data(), 64))
             : c.cmd == 5 ? tpsmb3c_open("media", "hello.txt")
                          : tpsmb3c_list("media", "dir");
    EXPECT_EQ(rc, -2);
    EXPECT_NE(std::string(tpsmb3c_last_error()).find(c.error), std::string::npos) << tpsmb3c_last_error();
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 'Z'), 64);
    tpsmb3c_disconnect();
  }
}

// An on-path relay that rewrites the offered dialects to 2.1 or marks the logon as a
// guest one gets no session: the negotiation is validated, a guest answer to a
// password sign-in is refused. Without the relay the same sign-in works.
TEST(Tp3cRelay, DowngradeAndGuestRelaysAreRefused) {
  // In the "both" case the guest error is the one expected, as the sign-in answer is checked
  // before the negotiation is validated.
  struct Case {
    const char* name;
    Attack attack;
    const char* error;
  } cases[] = {
      {"dialects rewritten to 2.1", {true, false, 0}, "negotiate validation failed"},
      {"guest flag set", {false, true, 0}, "the server made this a guest session"},
      {"both", {true, true, 0}, "the server made this a guest session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayServer rs;
    TP3C_START_RELAY(rs, "  map to guest = Bad User\n", attack_hook(c.attack));
    EXPECT_LT(tpsmb3c_connect("127.0.0.1", rs.relay.port, "", "smbtest", "Secret123"), 0);
    EXPECT_NE(std::string(tpsmb3c_last_error()).find(c.error), std::string::npos) << tpsmb3c_last_error();
    std::printf("[relay] %-28s %s\n", c.name, tpsmb3c_last_error());
    EXPECT_EQ(tpsmb3c_open("media", "hello.txt"), -5);
    // smbd's own port, past the relay: the same server and password must work, so the refusals
    // came from the changes alone.
    ASSERT_EQ(tpsmb3c_connect("127.0.0.1", rs.smbd.port, "", "smbtest", "Secret123"), 0) << tpsmb3c_last_error();
    tpsmb3c_disconnect();
  }
}
