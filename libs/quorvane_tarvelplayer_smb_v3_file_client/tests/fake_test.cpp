// The in-process test server, through the client, the handler and the backend; built
// once per variant.
#include "suite.h"

#include "src/tp3c_client.h"
#include "src/tp3c_fake.h"
#include "src/tp3c_wire.h"
#include "tpsmb3c.h"

#include <gtest/gtest.h>
#include <tpffa.h>
#include <tpjson.h>
#include <tprch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kTree = R"({"shares":[
  {"name":"media","root":[
    {"name":"dir","children":[{"name":"a.mkv","size":100},{"name":"b.txt","text":"hello"}]},
    {"name":"gen","generate":3,"prefix":"x"},
    {"name":"five","generate":5},
    {"name":"locked","deny":true,"children":[{"name":"inner.mkv","size":4}]}]},
  {"name":"music","root":[]}],
  "users":[{"name":"alice","pass":"pw"}],"guest":true})";

std::string session_field(const char* key) {
  tpjson::Document d;
  if (!d.parse(std::string(tpsmb3c_session_json()))) return "<bad json>";
  tpjson::Value v = d.root().get(key);
  if (v.is_str()) return std::string(v.get_str());
  if (v.is_bool()) return v.is_true() ? "true" : "false";
  return "<absent>";
}

std::vector<std::string> shares() {
  std::vector<std::string> out;
  int n = tpsmb3c_shares();
  for (int i = 0; i < n; ++i) out.push_back(tpsmb3c_share_name(i));
  return out;
}

std::vector<std::string> listed(const char* share, const char* folder) {
  std::vector<std::string> out;
  int n = tpsmb3c_list(share, folder);
  for (int i = 0; i < n; ++i) {
    tpjson::Document d;
    d.parse(std::string(tpsmb3c_item_json(i)));
    out.push_back(std::string(d.root().get("name").get_str()) + ":" +
                  std::to_string(d.root().get("size").get_sint()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TP3C_SUITE(Fake) : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tpsmb3c_use_fake(kTree), 0) << tpsmb3c_last_error(); }
  void TearDown() override {
    tpsmb3c_disconnect();
    tpsmb3c_use_sockets();
  }
};

TEST_F(TP3C_SUITE(Fake), LoadRefusesBadTrees) {
  for (const char* bad : {"", "[]", "{}", "{\"shares\":{}}", "{\"shares\":[{}]}", "{\"shares\":[{\"name\":\"\"}]}",
                          "{\"shares\":[7]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tp3c_fake_load(bad), -1);
    EXPECT_EQ(tp3c_fake_loaded(), 0);
  }
  EXPECT_EQ(tpsmb3c_use_fake(nullptr), -6);
  EXPECT_EQ(tpsmb3c_fake_set_fault("no_such_switch", 1), -6);
  EXPECT_EQ(tpsmb3c_fake_calls(19), -1);
}

TEST_F(TP3C_SUITE(Fake), ClientListsReadsAndSeesTheTree) {
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
  EXPECT_EQ(session_field("dialect"), "2.1");
  EXPECT_EQ(shares(), (std::vector<std::string>{"media", "music"}));
  EXPECT_EQ(listed("media", "gen"), (std::vector<std::string>{"x0:0", "x1:1", "x2:2"}));
  EXPECT_EQ(listed("media", ""), (std::vector<std::string>{"dir:-1", "five:-1", "gen:-1", "locked:-1"}));
  // Small pages: the client pages through them all.
  ASSERT_EQ(tpsmb3c_fake_set_fault("page", 2), 0);
  EXPECT_EQ(listed("media", "five").size(), 5u);
  int h = tpsmb3c_open("media", "dir/a.mkv");
  ASSERT_GT(h, 0) << tpsmb3c_last_error();
  EXPECT_EQ(tpsmb3c_size(h), 100);
  unsigned char b[4];
  ASSERT_EQ(tpsmb3c_read_at(h, 10, b, 4), 4);
  EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{70, 77, 84, 91}));
  EXPECT_EQ(tpsmb3c_read_at(h, 100, b, 4), 0);
  EXPECT_EQ(tpsmb3c_close(h), 0);
  int t = tpsmb3c_open("media", "dir/b.txt");
  char text[8] = {};
  ASSERT_EQ(tpsmb3c_read_at(t, 0, text, 8), 5);
  EXPECT_STREQ(text, "hello");
  tpsmb3c_close(t);
  // A denied folder is listed but not opened; a file below it opens by its path.
  EXPECT_LT(tpsmb3c_list("media", "locked"), 0);
  int in = tpsmb3c_open("media", "locked/inner.mkv");
  EXPECT_GT(in, 0) << tpsmb3c_last_error();
  tpsmb3c_close(in);
  EXPECT_EQ(tpsmb3c_open("media", "dir/none.mkv"), -4);
  EXPECT_GT(tpsmb3c_fake_calls(5), 0);
  EXPECT_EQ(tpsmb3c_fake_set_fault("reset_counts", 0), 0);
  EXPECT_EQ(tpsmb3c_fake_calls(5), 0);
}

TEST_F(TP3C_SUITE(Fake), LogonsAndFaults) {
  struct Row {
    const char* fault;
    int value;
    const char* user;
    const char* pass;
    int connect;
  } rows[] = {
      {nullptr, 0, "alice", "pw", 0},
      {nullptr, 0, "alice", "wrong", -3},
      {nullptr, 0, "", "", 0},  // guest true: anonymous accepted
      {"logon_fail", 1, "alice", "pw", -3},
      {"garbage", 1, "alice", "pw", -2},
      {"sign_required", 1, "alice", "pw", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.fault ? r.fault : "-") + " " + r.user + "/" + r.pass);
    ASSERT_EQ(tpsmb3c_use_fake(kTree), 0);
    if (r.fault) ASSERT_EQ(tpsmb3c_fake_set_fault(r.fault, r.value), 0);
    int rc = tpsmb3c_connect("fake", 0, "", r.user, r.pass);
    if (r.connect == -2) EXPECT_LT(rc, 0) << tpsmb3c_last_error();
    else EXPECT_EQ(rc, r.connect) << tpsmb3c_last_error();
    if (r.fault && rc != 0) {
      // The fault was used up: the next logon works.
      EXPECT_EQ(tpsmb3c_connect("fake", 0, "", r.user, r.pass), 0) << tpsmb3c_last_error();
    }
    if (r.fault && !std::strcmp(r.fault, "sign_required")) EXPECT_EQ(session_field("signing"), "true");
    tpsmb3c_disconnect();
  }
  // A tree that refuses guests.
  ASSERT_EQ(tpsmb3c_use_fake(R"({"shares":[{"name":"m"}],"users":[{"name":"u","pass":"p"}],"guest":false})"), 0);
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "", ""), -3) << tpsmb3c_last_error();
  // No IPC$: no share list.
  ASSERT_EQ(tpsmb3c_use_fake(kTree), 0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("no_ipc", 1), 0);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0);
  EXPECT_LT(tpsmb3c_shares(), 0);
  // Only the host "fake" is reached.
  EXPECT_LT(tpsmb3c_connect("elsewhere", 0, "", "alice", "pw"), 0);
}

TEST_F(TP3C_SUITE(Fake), DialectsAndEncryption) {
#ifndef TPSMBC_SMB2_ONLY
  struct Row {
    const char* tree_extra;
    const char* dialect;
    int shares;  // expected code of the share list: 2 shares, or an error
  } rows[] = {
      {"", "2.1", 2},
      {",\"dialect_3\":300", "3.0", 2},
      {",\"dialect_3\":302", "3.0.2", 2},
      {",\"dialect_3\":311", "3.1.1", 2},
      {",\"dialect_3\":311,\"require_encrypt\":true", "3.1.1", 2},
      {",\"dialect_3\":302,\"encrypt_replies\":true", "3.0.2", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tree_extra);
    std::string tree = std::string(kTree);
    tree.insert(tree.rfind('}'), r.tree_extra);
    ASSERT_EQ(tpsmb3c_use_fake(tree.c_str()), 0);
    ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
    // Every signed session below 3.1.1 had its negotiation validated while connecting.
    EXPECT_EQ(session_field("validate_negotiate"), std::string(r.dialect) == "3.1.1" ? "false" : "true");
    EXPECT_EQ(session_field("dialect"), r.dialect);
    EXPECT_EQ(tpsmb3c_shares(), r.shares) << tpsmb3c_last_error();
    if (r.shares > 0) {
      int h = tpsmb3c_open("media", "dir/b.txt");
      char text[8] = {};
      EXPECT_EQ(tpsmb3c_read_at(h, 0, text, 8), 5) << tpsmb3c_last_error();
      tpsmb3c_close(h);
    }
    tpsmb3c_disconnect();
  }
#else
  // The SMB-2-only server knows no SMB 3 switches.
  EXPECT_EQ(tpsmb3c_fake_set_fault("dialect_3", 0x311), -6);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0);
  EXPECT_EQ(session_field("dialect"), "2.1");
  EXPECT_EQ(session_field("signing"), "true");
#endif
}

TEST_F(TP3C_SUITE(Fake), NegotiateFramesDirectly) {
  auto negotiate = [](std::vector<uint16_t> dialects) {
    std::vector<unsigned char> m(64 + 36, 0);
    m[0] = 0xFE, m[1] = 'S', m[2] = 'M', m[3] = 'B', m[4] = 64;
    m[64] = 36, m[66] = uint8_t(dialects.size());
    for (uint16_t d : dialects) m.push_back(uint8_t(d)), m.push_back(uint8_t(d >> 8));
    tp3c_fake_conn* c = tp3c_fake_conn_new();
    tp3c_buf reply{};
    tp3c_fake_handle_frame(c, m.data(), m.size(), &reply, "127.0.0.1");
    std::vector<unsigned char> out(reply.data, reply.data + reply.len);
    tp3c_buf_free(&reply);
    tp3c_fake_conn_free(c);
    return out;
  };
  auto status = [](const std::vector<unsigned char>& r) { return r.size() >= 12 ? tp3c_r32(r.data() + 12) : 1u; };
  auto dialect = [](const std::vector<unsigned char>& r) { return r.size() >= 74 ? tp3c_r16(r.data() + 72) : 0; };
  EXPECT_EQ(dialect(negotiate({0x0311, 0x0302, 0x0300, 0x0210})), 0x0210);
  EXPECT_EQ(dialect(negotiate({0x0202})), 0x0202);
  ASSERT_EQ(tpsmb3c_fake_set_fault("refuse_202", 1), 0);
  EXPECT_EQ(status(negotiate({0x0202})), 0xC00000BBu);
  ASSERT_EQ(tpsmb3c_fake_set_fault("garbage", 1), 0);
  std::vector<unsigned char> g = negotiate({0x0210});
  EXPECT_EQ(std::string(g.begin(), g.end()), "garbage");
  EXPECT_EQ(dialect(negotiate({0x0210})), 0x0210);
#ifndef TPSMBC_SMB2_ONLY
  ASSERT_EQ(tpsmb3c_fake_set_fault("dialect_3", 0x0302), 0);
  EXPECT_EQ(dialect(negotiate({0x0311, 0x0302, 0x0300, 0x0210})), 0x0302);
#endif
}

TEST_F(TP3C_SUITE(Fake), HandlerAndBackendOverTheFake) {
  const tprch_handler* h = tprch_get();
  std::vector<char> out(1 << 16);
  const char* s = R"({"HostName":"fake","UserName":"alice","Password":"pw"})";
  ASSERT_EQ(h->list(nullptr, s, "media/dir", out.data(), int(out.size())), 0) << out.data();
  EXPECT_NE(std::string(out.data()).find("\"locator\":\"smb2://fake/media/dir/a.mkv\""), std::string::npos)
      << out.data();
  // The locator carries the port only when the settings give one other than 0.
  struct PortRow {
    const char* settings;
    const char* locator;
  } ports[] = {
      {R"({"HostName":"fake","Port":"","UserName":"alice","Password":"pw"})", "smb2://fake/media/dir/a.mkv"},
      {R"({"HostName":"fake","Port":0,"UserName":"alice","Password":"pw"})", "smb2://fake/media/dir/a.mkv"},
      {R"({"HostName":"fake","Port":"4450","UserName":"alice","Password":"pw"})", "smb2://fake:4450/media/dir/a.mkv"},
  };
  for (const PortRow& r : ports) {
    SCOPED_TRACE(r.settings);
    ASSERT_EQ(h->list(nullptr, r.settings, "media/dir", out.data(), int(out.size())), 0) << out.data();
    EXPECT_NE(std::string(out.data()).find(std::string("\"locator\":\"") + r.locator + "\""), std::string::npos)
        << out.data();
  }
  ASSERT_EQ(h->stream_url(nullptr, s, R"({"path":"a.mkv","locator":"smb2://x/media/dir/a.mkv"})", out.data(),
                          int(out.size())),
            0);
  EXPECT_STREQ(out.data(), R"({"url":"smb2://fake/media/dir/a.mkv","size":100})");
  ASSERT_EQ(tpsmb3c_use_fake(R"({"shares":[]})"), 0);
  EXPECT_EQ(h->validate(nullptr, R"({"HostName":"fake"})", out.data(), int(out.size())), -2);
  EXPECT_STREQ(out.data(), R"({"error":"connected, but the server lists no shares"})");

  ASSERT_EQ(tpsmb3c_use_fake(kTree), 0);
  const tpffa_backend* b = tpsmb3c_tpffa_backend();
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"fake","UserName":"alice","Password":"pw","Path":"media"})"), 0);
  std::vector<tpffa_item> items(2);
  tpffa_page p{};
  p.struct_size = TPFFA_PAGE_V1_SIZE;
  p.items = items.data();
  p.cap = 2;
  std::vector<size_t> counts;
  std::string cursor;
  do {
    p.cursor = cursor.empty() ? nullptr : cursor.c_str();
    ASSERT_EQ(b->list(b->ctx, "five", &p), 0);
    counts.push_back(p.count);
    cursor = p.more ? p.next_cursor : "";
  } while (p.more);
  EXPECT_EQ(counts, (std::vector<size_t>{2, 2, 1}));
  char loc[64];
  ASSERT_EQ(b->locator(b->ctx, "media/dir/a.mkv", loc, sizeof loc), 0);
  EXPECT_STREQ(loc, "smb2://fake/media/dir/a.mkv");
  b->close(b->ctx);
}

TEST_F(TP3C_SUITE(Fake), TransportTableReachesTheServer) {
  // The library's own table, passed by the registry while the library is on sockets.
  ASSERT_EQ(tpsmb3c_use_sockets(), 0);
  const tprch_handler* h = tprch_get();
  std::vector<char> out(1 << 16);
  const char* s = R"({"HostName":"fake","UserName":"alice","Password":"pw","ID":"x"})";
  EXPECT_EQ(h->validate(tpsmb3c_io_fake(), s, out.data(), int(out.size())), 0) << out.data();
  EXPECT_STREQ(out.data(), R"({"RuntimeType":"SMB2"})");
  // Any other table is left aside: the sockets cannot reach the host "fake".
  quorvane_io other = *tpsmb3c_io_fake();
  EXPECT_NE(h->validate(&other, s, out.data(), int(out.size())), 0);
  // The client tunnels through the same table.
  ASSERT_EQ(tpsmb3c_use_io(tpsmb3c_io_fake()), 0);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
  EXPECT_EQ(shares(), (std::vector<std::string>{"media", "music"}));
  ASSERT_EQ(tpsmb3c_fake_set_fault("garbage", 1), 0);
  // The 7 bytes are refused by the table; the tunnel reports a transport failure.
  EXPECT_EQ(tpsmb3c_list("media", "dir"), -1);
}

// A raw connection to the server: anonymous logon, then requests built by hand.
struct Raw {
  tp3c_fake_conn* c = tp3c_fake_conn_new();
  uint64_t mid = 0, sid = 0;
  ~Raw() { tp3c_fake_conn_free(c); }
  struct Reply {
    uint32_t status = 0xFFFFFFFF;
    uint32_t tree = 0;
    std::vector<unsigned char> body;
    bool none = true;
  };
  static void u16(std::vector<unsigned char>& b, unsigned v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
  static void u32(std::vector<unsigned char>& b, uint32_t v) { u16(b, v & 0xFFFF), u16(b, v >> 16); }
  static void u64(std::vector<unsigned char>& b, uint64_t v) { u32(b, uint32_t(v)), u32(b, uint32_t(v >> 32)); }
  Reply send(unsigned cmd, const std::vector<unsigned char>& body, uint32_t tree = 0) {
    std::vector<unsigned char> m = {0xFE, 'S', 'M', 'B'};
    u16(m, 64), u16(m, 0), u32(m, 0), u16(m, cmd), u16(m, 1), u32(m, 0), u32(m, 0), u64(m, mid++), u32(m, 0),
        u32(m, tree), u64(m, sid);
    m.resize(64, 0);
    m.insert(m.end(), body.begin(), body.end());
    tp3c_buf reply{};
    tp3c_fake_handle_frame(c, m.data(), m.size(), &reply, "127.0.0.1");
    Reply r;
    if (reply.len >= 68) {
      r.none = false;
      r.status = tp3c_r32(reply.data + 12);
      r.tree = tp3c_r32(reply.data + 40);
      if (!sid) sid = tp3c_r64(reply.data + 44);
      r.body.assign(reply.data + 68, reply.data + reply.len);
    }
    tp3c_buf_free(&reply);
    return r;
  }
  // Body with a UTF-16LE name placed right after a fixed part of `fixed` bytes.
  static std::vector<unsigned char> with_name(std::vector<unsigned char> b, const std::string& name, size_t off_at) {
    size_t off = 64 + b.size();
    b[off_at] = uint8_t(off), b[off_at + 1] = uint8_t(off >> 8);
    b[off_at + 2] = uint8_t(2 * name.size()), b[off_at + 3] = uint8_t((2 * name.size()) >> 8);
    for (char ch : name) u16(b, static_cast<unsigned char>(ch));
    return b;
  }
  bool logon() {
    std::vector<unsigned char> neg;
    u16(neg, 36), u16(neg, 1), u16(neg, 1), u16(neg, 0), u32(neg, 0);
    neg.resize(36, 0);
    u16(neg, 0x0210);
    if (send(0, neg).status != 0) return false;
    auto setup = [&](const std::vector<unsigned char>& tok) {
      std::vector<unsigned char> b;
      u16(b, 25), b.push_back(0), b.push_back(1), u32(b, 0), u32(b, 0), u16(b, 88), u16(b, unsigned(tok.size()));
      u64(b, 0);
      b.insert(b.end(), tok.begin(), tok.end());
      return send(1, b).status;
    };
    std::vector<unsigned char> t1 = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
    t1.resize(32, 0);
    if (setup(t1) != 0xC0000016) return false;
    std::vector<unsigned char> t3 = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    t3.resize(72, 0);
    return setup(t3) == 0;
  }
  Reply tree_connect(const std::string& path) {
    std::vector<unsigned char> b;
    u16(b, 9), u16(b, 0), u32(b, 0);
    return send(3, with_name(b, path, 4));
  }
  Reply create(uint32_t tree, const std::string& name, uint32_t access = 0x00120089, uint32_t disp = 1,
               uint32_t options = 0) {
    std::vector<unsigned char> b;
    u16(b, 57), b.push_back(0), b.push_back(0), u32(b, 2), u64(b, 0), u64(b, 0), u32(b, access), u32(b, 0), u32(b, 7),
        u32(b, disp), u32(b, options), u16(b, 0), u16(b, 0), u32(b, 0), u32(b, 0);
    return send(5, with_name(b, name, 44), tree);
  }
};

TEST_F(TP3C_SUITE(Fake), RequestTables) {
  ASSERT_EQ(tp3c_fake_load(R"({"shares":[{"name":"media","root":[{"name":"a.mkv","size":5},
    {"name":"d","children":[{"name":"x"},{"name":"y"},{"name":"z"}]}]},{"name":"music"}]})"), 0);
  Raw r;
  ASSERT_TRUE(r.logon());
  struct TC {
    const char* path;
    uint32_t status, tree;
  } trees[] = {{"\\\\fake\\media", 0, 1}, {"//fake/music", 0, 2}, {"MEDIA", 0, 1}, {"IPC$", 0, 0xFF01},
               {"\\\\fake\\none", 0xC0000034, 0}};
  for (const TC& t : trees) {
    SCOPED_TRACE(t.path);
    std::string path = t.path;
    for (size_t i; (i = path.find("\\\\")) != std::string::npos;) path.replace(i, 2, "\\");
    Raw::Reply rep = r.tree_connect(path);
    EXPECT_EQ(rep.status, t.status);
    if (!t.status) {
      EXPECT_EQ(rep.tree, t.tree);
    }
  }
  // CREATE refusals.
  EXPECT_EQ(r.create(1, "a.mkv").status, 0u);
  EXPECT_EQ(r.create(1, "a.mkv", 0x40000000).status, 0xC0000034u);
  EXPECT_EQ(r.create(1, "a.mkv", 0x00120089, 3).status, 0xC0000034u);
  EXPECT_EQ(r.create(1, "d").status, 0xC0000034u);             // a folder without FILE_DIRECTORY_FILE
  EXPECT_EQ(r.create(1, "d", 0x00120089, 1, 1).status, 0u);
  EXPECT_EQ(r.create(1, "d/../a.mkv").status, 0xC0000034u);
  EXPECT_EQ(r.create(9, "a.mkv").status, 0xC0000034u);
  // Folder pages of two entries: ". ..", then two children, then one, then no more.
  Raw q;
  ASSERT_TRUE(q.logon());
  ASSERT_EQ(q.tree_connect("media").status, 0u);
  Raw::Reply dir = q.create(1, "d", 0x00120089, 1, 1);
  ASSERT_EQ(dir.status, 0u);
  uint64_t dfid = tp3c_r64(dir.body.data() + 64);
  ASSERT_EQ(tp3c_fake_fault("page", 2), 0);
  std::vector<std::string> pages;
  for (int i = 0; i < 4; ++i) {
    std::vector<unsigned char> b;
    Raw::u16(b, 33), b.push_back(37), b.push_back(0), Raw::u32(b, 0), Raw::u64(b, dfid), Raw::u64(b, 0),
        Raw::u16(b, 0), Raw::u16(b, 0), Raw::u32(b, 65536);
    Raw::Reply rep = q.send(14, Raw::with_name(b, "*", 24), 1);
    std::string names;
    if (rep.status == 0) {
      for (size_t at = 8;;) {
        const unsigned char* e = rep.body.data() + at;
        size_t nl = tp3c_r32(e + 60);
        for (size_t k = 0; k < nl; k += 2) names += char(e[104 + k]);
        names += ' ';
        if (!tp3c_r32(e)) break;
        at += tp3c_r32(e);
      }
    } else {
      char st[16];
      std::snprintf(st, sizeof st, "%08x", rep.status);
      names = st;
    }
    pages.push_back(names);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{". .. ", "x y ", "z ", "80000006"}));
  ASSERT_EQ(tp3c_fake_fault("page", 0), 0);

  // 64 handles at most: two are open, 62 more fit, the next is refused.
  for (int i = 0; i < 62; ++i) ASSERT_EQ(r.create(1, "a.mkv").status, 0u) << i;
  EXPECT_EQ(r.create(1, "a.mkv").status, 0xC0000034u);
  // WRITE and LOCK are not served.
  EXPECT_EQ(r.send(9, {49, 0}).status, 0xC00000BBu);
  EXPECT_EQ(r.send(10, {48, 0}).status, 0xC00000BBu);

  // srvsvc: a request with another opnum than 15 gets a FAULT.
  Raw p;
  ASSERT_TRUE(p.logon());
  ASSERT_EQ(p.tree_connect("IPC$").status, 0u);
  Raw::Reply pipe = p.create(0xFF01, "srvsvc");
  ASSERT_EQ(pipe.status, 0u);
  uint64_t fid = tp3c_r64(pipe.body.data() + 64);
  auto transceive = [&](std::vector<unsigned char> rpc) {
    std::vector<unsigned char> b;
    Raw::u16(b, 57), Raw::u16(b, 0), Raw::u32(b, 0x0011C017), Raw::u64(b, fid), Raw::u64(b, 0),
        Raw::u32(b, 64 + 56), Raw::u32(b, uint32_t(rpc.size())), Raw::u32(b, 0), Raw::u32(b, 0), Raw::u32(b, 0),
        Raw::u32(b, 65536), Raw::u32(b, 1), Raw::u32(b, 0);
    b.insert(b.end(), rpc.begin(), rpc.end());
    return p.send(11, b, 0xFF01);
  };
  std::vector<unsigned char> req = {5, 0, 0, 3, 0x10, 0, 0, 0, 24, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0};
  Raw::Reply fault = transceive(req);
  ASSERT_EQ(fault.status, 0u);
  ASSERT_GE(fault.body.size(), 48u + 28u);
  const unsigned char* rpc = fault.body.data() + 48;
  EXPECT_EQ(rpc[2], 3);                        // FAULT
  EXPECT_EQ(tp3c_r32(rpc + 12), 7u);           // call id echoed
  EXPECT_EQ(tp3c_r32(rpc + 24), 0x1C010003u);  // operation range error
  req[22] = 15;
  Raw::Reply shares = transceive(req);
  ASSERT_EQ(shares.status, 0u);
  EXPECT_EQ(shares.body[48 + 2], 2);           // RESPONSE
  EXPECT_EQ(tp3c_r32(shares.body.data() + 48 + 24 + 12), 3u);  // IPC$, media, music
}

// Hostile and slow server modes, each ending with its error well within 10 s: the
// request deadline (3 s here) holds against trickled bytes and interim answers, and
// listings stop at their cap whatever the entries are.
TEST_F(TP3C_SUITE(Fake), HostileModesEndWithTheirErrors) {
  const std::string kDir = R"({"shares":[{"name":"media","root":[{"name":"b.txt","text":"hello"},)"
                           R"({"name":"hidden","generate":60000,"prefix":"."},)"
                           R"({"name":"many","generate":50001},{"name":"full","generate":50000}]}],)"
                           R"("users":[{"name":"alice","pass":"pw"}],"guest":true%s})";
  using Op = std::function<long(tp3c_sess*)>;
  auto read5 = [](tp3c_sess* s) -> long {
    int h = tp3c_open(s, "media", "b.txt");
    if (h < 0) return h;
    char b[8] = {};
    long n = long(tp3c_read_at(s, h, 0, b, 8));
    return n == 5 && std::string(b) != "hello" ? -100 : n;
  };
  auto list = [](const char* dir) { return [dir](tp3c_sess* s) -> long { return tp3c_list(s, "media", dir); }; };
  struct Mode {
    const char* name;
    const char* tree_extra;  // inserted into the tree object
    const char* fault;       // switch set before `when` ("" none)
    long long value;
    bool before_connect;     // the switch is set before the connect, else before the op
    const char* user;
    const char* pass;
    int connect;             // expected connect code
    Op op;
    long result;
    const char* error;
  } modes[] = {
      {"guest flag on a password logon", "", "guest_flag", 1, true, "alice", "pw", -3, nullptr, 0,
       "the server made this a guest session; refusing it for a sign-in with a password"},
      {"guest flag without credentials", "", "guest_flag", 1, true, "", "", 0, read5, 5, ""},
      {"unsigned reply", "", "unsigned_reply", 1, false, "alice", "pw", 0, read5, -2, "not signed"},
      {"trickled reply", "", "trickle", 1000, false, "alice", "pw", 0, read5, -1, "no reply within 3000 ms"},
      {"trickled sign-in", "", "trickle", 1000, true, "alice", "pw", -1, nullptr, 0, "within 3000 ms"},
      {"endless PENDING", "", "pending", -1, false, "alice", "pw", 0, read5, -1, "3000 ms"},
      {"three PENDING, then the reply", "", "pending", 3, false, "alice", "pw", 0, read5, 5, ""},
      {"only hidden names", "", "", 0, false, "alice", "pw", 0, list("hidden"), -9,
       "directory listing over 50000 entries"},
      {"50,001 entries", "", "", 0, false, "alice", "pw", 0, list("many"), -9,
       "directory listing over 50000 entries"},
      {"50,000 entries", "", "", 0, false, "alice", "pw", 0, list("full"), 50000, ""},
#ifndef TPSMBC_SMB2_ONLY
      {"rewritten dialect list", R"(,"dialect_3":302)", "dialect_rewrite", 1, true, "alice", "pw", -2, nullptr, 0,
       "negotiate validation failed: VALIDATE_NEGOTIATE_INFO: ACCESS_DENIED"},
      {"validation not served", R"(,"dialect_3":302)", "validate_unsupported", 1, true, "alice", "pw", 0, read5, 5,
       ""},
      {"validation answer differs", R"(,"dialect_3":300,"validate_mismatch":true)", "", 0, true, "alice", "pw", -2,
       nullptr, 0, "VALIDATE_NEGOTIATE_INFO mismatch"},
#endif
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    char tree[1024];
    std::snprintf(tree, sizeof tree, kDir.c_str(), m.tree_extra);
    ASSERT_EQ(tp3c_fake_load(tree), 0);
    tp3c_sess s;
    s.pin_mode = 2;
    tp3c_sess_lock lock(&s);
    s.timeout_ms = 3000;
    auto t0 = std::chrono::steady_clock::now();
    if (*m.fault && m.before_connect) {
      ASSERT_EQ(tp3c_fake_fault(m.fault, m.value), 0);
    }
    int rc = tp3c_connect(&s, "fake", 0, "", m.user, m.pass);
    EXPECT_EQ(rc, m.connect) << tp3c_error();
    long got = rc;
    if (!rc && m.op) {
      if (*m.fault && !m.before_connect) {
        ASSERT_EQ(tp3c_fake_fault(m.fault, m.value), 0);
      }
      got = m.op(&s);
      EXPECT_EQ(got, m.result) << tp3c_error();
    }
    if (got < 0) {
      EXPECT_NE(std::string(tp3c_error()).find(m.error), std::string::npos) << tp3c_error();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A mode that ends by the session's 3 s timeout must not wait for a longer one; the
    // listings are CPU work a loaded machine stretches, bounded only against endless loops.
    EXPECT_LT(secs, std::strstr(m.error, "3000 ms") ? 10.0 : 120.0);
    std::printf("[mode] %-32s %6.2f s  %s\n", m.name, secs, got < 0 ? tp3c_error() : "ok");
  }
}

TEST_F(TP3C_SUITE(Fake), LogonsWithoutUsers) {
  ASSERT_EQ(tpsmb3c_use_fake(R"({"shares":[{"name":"m"}]})"), 0);
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "", ""), 0) << tpsmb3c_last_error();
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "someone", ""), 0) << tpsmb3c_last_error();
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "someone", "secret"), -3);
}

// A stream larger than one READ, with READs kept in flight: reference bytes come from
// the tunnel, which sends one READ at a time. Unless a case says otherwise, the
// transport cannot tell what has arrived, so the whole read-ahead window is in flight.
class TP3C_SUITE(FakeStream) : public ::testing::Test {
 protected:
  static constexpr int64_t kSize = 12000000;
  const char* tree_ = R"({"shares":[{"name":"media","root":[{"name":"big.bin","size":12000000},
      {"name":"long.bin","size":100000000}]},
    {"name":"secure","encrypt":true,"root":[{"name":"big.bin","size":12000000}]}],
    "users":[{"name":"alice","pass":"pw"}],"dialect_3":311})";
  std::vector<unsigned char> want_;

  void SetUp() override {
    ASSERT_EQ(tpsmb3c_use_fake(tree_), 0) << tpsmb3c_last_error();
    ASSERT_EQ(tpsmb3c_use_io(tpsmb3c_io_fake()), 0);
    want_ = read_all("media", 65536);
    ASSERT_EQ(int64_t(want_.size()), kSize);
    tpsmb3c_disconnect();
    ASSERT_EQ(tpsmb3c_use_fake(tree_), 0) << tpsmb3c_last_error();
    ASSERT_EQ(tpsmb3c_fake_set_fault("blind", 1), 0);
  }
  void TearDown() override {
    tpsmb3c_disconnect();
    tpsmb3c_use_sockets();
  }
  // The whole file in calls of `call` bytes; empty on a failure.
  static std::vector<unsigned char> read_all(const char* share, int64_t call) {
    std::vector<unsigned char> out;
    if (tpsmb3c_connect("fake", 0, "", "alice", "pw") != 0) return out;
    int h = tpsmb3c_open(share, "big.bin");
    if (h <= 0) return out;
    out.resize(size_t(tpsmb3c_size(h)));
    for (int64_t off = 0; off < int64_t(out.size());) {
      int64_t n = tpsmb3c_read_at(h, off, out.data() + off, std::min<int64_t>(call, int64_t(out.size()) - off));
      if (n <= 0) {
        ADD_FAILURE() << "read at " << off << ": " << n << " " << tpsmb3c_last_error();
        return {};
      }
      off += n;
    }
    EXPECT_EQ(tpsmb3c_close(h), 0) << tpsmb3c_last_error();
    return out;
  }
};

TEST_F(TP3C_SUITE(FakeStream), RepliesOutOfOrderAndFewCreditsKeepTheBytes) {
  struct Case {
    const char* name;
    const char* share;
    long long credits, reorder;
    int64_t call;
    long long lag = 0;
  } cases[] = {
      {"64 KiB calls, 4 MiB in flight answered last first", "media", 256, 64, 65536},
      {"512 KiB calls, replies reversed in sevens", "media", 256, 7, 524288},
      {"one call for the whole file", "media", 256, 16, kSize},
      {"one credit per reply", "media", 1, 0, 524288},
      {"calls that split READs", "media", 256, 5, 100000},
      {"each reply only once waited for", "media", 256, 0, 100000, 1},
#ifndef TPSMBC_SMB2_ONLY
      {"encrypted share, replies reversed", "secure", 256, 9, 524288},
      {"encrypted share, each reply only once waited for", "secure", 256, 0, 524288, 1},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tpsmb3c_use_fake(tree_), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("credits", c.credits), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("read_reorder", c.reorder), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("blind", !c.lag), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("read_lag", c.lag), 0);
    std::vector<unsigned char> got = read_all(c.share, c.call);
    EXPECT_TRUE(got == want_);
    if (c.reorder) {
      EXPECT_GE(tp3c_fake_most_held(), c.reorder);
    }
    tpsmb3c_disconnect();
  }
}

// The read-ahead follows its reader, in the engine's stream of 512 KiB calls. While
// each call finds the replies it asked ahead already arrived (a reader slower than the
// wire, as a stream played at its pace), exactly the next call is asked ahead, so a
// reader that outruns the wire would be seen to wait for it; while each reply comes
// only once waited for (a reader faster than the wire), the window grows to the whole
// 8 MiB, and falls back once the wire is ahead again.
TEST_F(TP3C_SUITE(FakeStream), ReadAheadFollowsItsReader) {
  constexpr int64_t kCall = 512 << 10;
  ASSERT_EQ(tpsmb3c_fake_set_fault("blind", 0), 0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("credits", 256), 0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("large_mtu", 1), 0);  // READs of a whole call, as Samba allows
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
  int h = tpsmb3c_open("media", "long.bin");
  ASSERT_GT(h, 0) << tpsmb3c_last_error();
  std::vector<unsigned char> buf(kCall);
  int64_t off = 0;
  // The most asked beyond the caller's position over `calls` calls, and the last.
  auto play = [&](int calls, int64_t* last) {
    int64_t most = 0;
    for (int i = 0; i < calls; ++i) {
      EXPECT_EQ(tpsmb3c_read_at(h, off, buf.data(), kCall), kCall) << tpsmb3c_last_error();
      off += kCall;
      *last = tp3c_fake_read_end() - off;
      most = std::max(most, *last);
    }
    return most;
  };
  int64_t last = 0;
  EXPECT_LE(play(16, &last), kCall);
  EXPECT_EQ(last, kCall);  // the next call, to tell whether the wire keeps up
  ASSERT_EQ(tpsmb3c_fake_set_fault("read_lag", 1), 0);
  EXPECT_EQ(play(24, &last), 8 << 20);
  ASSERT_EQ(tpsmb3c_fake_set_fault("read_lag", 0), 0);
  play(128, &last);
  EXPECT_LE(last, kCall);
  EXPECT_EQ(tpsmb3c_close(h), 0) << tpsmb3c_last_error();
}

// The stream bridge's pattern: one 64 KiB probe, then 512 KiB calls in order. Once the
// window is wide, every READ asked ahead covers exactly one later call, so its reply
// lands in that call's buffer and the server sees READs of one size; the bytes stay
// right whether the replies come in order or reversed.
TEST_F(TP3C_SUITE(FakeStream), ReadAheadKeepsToTheCallsToCome) {
  constexpr int64_t kProbe = 64 << 10, kCall = 512 << 10;
  struct Case {
    const char* name;
    const char* share;
    long long reorder;
  } cases[] = {
      {"in order", "media", 0},
      {"replies reversed in fives", "media", 5},
#ifndef TPSMBC_SMB2_ONLY
      {"encrypted share", "secure", 0},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tpsmb3c_use_fake(tree_), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("credits", 256), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("blind", 1), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("large_mtu", 1), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("read_reorder", c.reorder), 0);
    ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
    int h = tpsmb3c_open(c.share, "big.bin");
    ASSERT_GT(h, 0) << tpsmb3c_last_error();
    std::vector<unsigned char> got(static_cast<size_t>(kSize));
    for (int64_t off = 0; off < kSize;) {
      int64_t n = std::min<int64_t>(off ? kCall : kProbe, kSize - off);
      ASSERT_EQ(tpsmb3c_read_at(h, off, got.data() + off, n), n) << off << ": " << tpsmb3c_last_error();
      off += n;
    }
    EXPECT_TRUE(got == want_);
    EXPECT_EQ(tpsmb3c_close(h), 0) << tpsmb3c_last_error();
    std::vector<long long> offs(4096), lens(4096);
    size_t n = std::min<size_t>(tp3c_fake_reads(offs.data(), lens.data(), offs.size()), offs.size());
    ASSERT_GT(n, 0u);
    // The window has opened by the fourth call; the file's last call is short.
    int off_grid = 0;
    std::string first;
    for (size_t i = 0; i < n; ++i) {
      if (offs[i] < kProbe + 4 * kCall || offs[i] + kCall > kSize) continue;
      if ((offs[i] - kProbe) % kCall != 0 || lens[i] != kCall) {
        if (!off_grid++) first = std::to_string(lens[i]) + " bytes at " + std::to_string(offs[i]);
      }
    }
    EXPECT_EQ(off_grid, 0) << "first: " << first;
    tpsmb3c_disconnect();
  }
}

// A READ refused in the middle of the ones in flight fails that call; the session
// stays in step and the next reads return the right bytes.
TEST_F(TP3C_SUITE(FakeStream), ARefusedReadMidPipelineFailsOnlyItsCall) {
  ASSERT_EQ(tpsmb3c_fake_set_fault("credits", 256), 0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("read_reorder", 4), 0);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
  int h = tpsmb3c_open("media", "big.bin");
  ASSERT_GT(h, 0) << tpsmb3c_last_error();
  std::vector<unsigned char> buf(4u << 20);
  // In order first, so that read-ahead is in flight when the failure comes.
  ASSERT_EQ(tpsmb3c_read_at(h, 0, buf.data(), 1 << 20), 1 << 20) << tpsmb3c_last_error();
  ASSERT_EQ(tpsmb3c_read_at(h, 1 << 20, buf.data(), 1 << 20), 1 << 20) << tpsmb3c_last_error();
  ASSERT_EQ(tpsmb3c_fake_set_fault("read_fail", 6), 0);
  EXPECT_EQ(tpsmb3c_read_at(h, 2 << 20, buf.data(), int64_t(buf.size())), -2);
  EXPECT_NE(std::string(tpsmb3c_last_error()).find("INSUFFICIENT_RESOURCES"), std::string::npos)
      << tpsmb3c_last_error();
  for (int64_t off : {int64_t(2 << 20), int64_t(0), kSize - 1000}) {
    SCOPED_TRACE(off);
    int64_t n = std::min<int64_t>(int64_t(buf.size()), kSize - off);
    ASSERT_EQ(tpsmb3c_read_at(h, off, buf.data(), n), n) << tpsmb3c_last_error();
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want_.begin() + off));
  }
  EXPECT_EQ(tpsmb3c_close(h), 0) << tpsmb3c_last_error();
  EXPECT_EQ(tpsmb3c_list("media", ""), 2) << tpsmb3c_last_error();
}

}  // namespace

// A server that requires signing does not ask it of a guest or anonymous session: a
// sign-in without a password may use one, a sign-in with a password may not.
TEST_F(TP3C_SUITE(Fake), GuestSessionsOnASigningServer) {
  ASSERT_EQ(tpsmb3c_fake_set_fault("sign_required", 1), 0);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "", ""), 0) << tpsmb3c_last_error();
  EXPECT_EQ(session_field("guest"), "true");
  EXPECT_EQ(session_field("signing"), "false");
  EXPECT_EQ(shares(), (std::vector<std::string>{"media", "music"}));
  EXPECT_EQ(listed("media", "gen"), (std::vector<std::string>{"x0:0", "x1:1", "x2:2"}));
  int h = tpsmb3c_open("media", "dir/b.txt");
  char text[8] = {};
  EXPECT_EQ(tpsmb3c_read_at(h, 0, text, 8), 5) << tpsmb3c_last_error();
  tpsmb3c_close(h);
  tpsmb3c_disconnect();
  // A guest answer to a password sign-in is no downgrade the client takes.
  ASSERT_EQ(tpsmb3c_fake_set_fault("guest_flag", 1), 0);
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), -3);
  EXPECT_STREQ(tpsmb3c_last_error(), "the server made this a guest session; refusing it for a sign-in with a password");
}

// A share root on a volume has no "." and "..": an empty one answers its first
// QUERY_DIRECTORY with NO_SUCH_FILE, which is an empty listing, not an error.
TEST_F(TP3C_SUITE(Fake), EmptyVolumeRootListsEmpty) {
  ASSERT_EQ(tpsmb3c_use_fake(R"({"shares":[{"name":"empty","root":[]},
    {"name":"media","root":[{"name":"a.mkv","size":3},{"name":"sub","children":[]}]}]})"),
            0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("bare_root", 1), 0);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "", ""), 0) << tpsmb3c_last_error();
  EXPECT_EQ(tpsmb3c_list("empty", ""), 0) << tpsmb3c_last_error();
  EXPECT_STREQ(tpsmb3c_list_json(), "{\"items\":[]}");
  EXPECT_EQ(listed("media", ""), (std::vector<std::string>{"a.mkv:3", "sub:-1"}));
  EXPECT_EQ(listed("media", "sub"), std::vector<std::string>{});
  tpsmb3c_disconnect();
  const tpffa_backend* b = tpsmb3c_tpffa_backend();
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"fake","Path":"empty"})"), 0);
  std::vector<tpffa_item> items(4);
  tpffa_page p{};
  p.struct_size = TPFFA_PAGE_V1_SIZE;
  p.items = items.data();
  p.cap = items.size();
  EXPECT_EQ(b->list(b->ctx, "", &p), 0) << tpsmb3c_last_error();
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.more, 0);
  b->close(b->ctx);
}

// Refusals say what the user can change, with the status kept in brackets.
TEST_F(TP3C_SUITE(Fake), ErrorsSayWhatToChange) {
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "wrong"), -3);
  EXPECT_STREQ(tpsmb3c_last_error(),
               "the server refused the user name or password (SESSION_SETUP leg 2: NO_SUCH_USER, 0xc0000064)");
  EXPECT_EQ(tpsmb3c_last_ntstatus(), 0xC0000064u);
  ASSERT_EQ(tpsmb3c_use_fake(R"({"shares":[{"name":"m"}],"users":[{"name":"u","pass":"p"}],"guest":false})"), 0);
  EXPECT_EQ(tpsmb3c_connect("fake", 0, "", "", ""), -3);
  EXPECT_STREQ(tpsmb3c_last_error(), "the server does not let anyone in without a user name and password "
                                     "(SESSION_SETUP leg 2: NO_SUCH_USER, 0xc0000064)");
  ASSERT_EQ(tpsmb3c_use_fake(kTree), 0);
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << tpsmb3c_last_error();
  const struct {
    const char* share;
    const char* path;
    bool open;  // open a file; else list a folder
    int rc;
    const char* error;
  } rows[] = {
      {"Films", "", false, -4, "the server has no share \"Films\" (TREE_CONNECT: OBJECT_NAME_NOT_FOUND, 0xc0000034)"},
      {"media", "dir/none", false, -4,
       "the share \"media\" has no folder \"dir/none\" (OPEN DIR: OBJECT_NAME_NOT_FOUND, 0xc0000034)"},
      {"media", "dir/none.mkv", true, -4,
       "the share \"media\" has no file \"dir/none.mkv\" (OPEN FILE: OBJECT_NAME_NOT_FOUND, 0xc0000034)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(r.open ? tpsmb3c_open(r.share, r.path) : tpsmb3c_list(r.share, r.path), r.rc);
    EXPECT_STREQ(tpsmb3c_last_error(), r.error);
    EXPECT_EQ(tpsmb3c_last_ntstatus(), 0xC0000034u);
  }
}

// Validation reads one page of a folder, not the folder: the backend asks the server for
// pages as the caller asks for them, and paging through costs what one listing costs.
TEST_F(TP3C_SUITE(Fake), BackendAsksForPagesAsTheyAreRead) {
  ASSERT_EQ(tpsmb3c_use_fake(R"({"shares":[{"name":"big","root":[{"name":"many","generate":5000}]}]})"), 0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("page", 1000), 0);  // as many as fit in 64 KiB
  ASSERT_EQ(tpsmb3c_connect("fake", 0, "", "", ""), 0) << tpsmb3c_last_error();
  ASSERT_EQ(tpsmb3c_fake_set_fault("reset_counts", 0), 0);
  ASSERT_EQ(tpsmb3c_list("big", "many"), 5000) << tpsmb3c_last_error();
  const long long whole = tpsmb3c_fake_calls(14);
  ASSERT_GT(whole, 5);
  tpsmb3c_disconnect();

  const tpffa_backend* b = tpsmb3c_tpffa_backend();
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"fake","Path":"big"})"), 0);
  ASSERT_EQ(tpsmb3c_fake_set_fault("reset_counts", 0), 0);
  std::vector<tpffa_item> items(256);
  tpffa_page p{};
  p.struct_size = TPFFA_PAGE_V1_SIZE;
  p.items = items.data();
  p.cap = items.size();
  ASSERT_EQ(b->list(b->ctx, "many", &p), 0);
  EXPECT_EQ(p.count, 256u);
  EXPECT_EQ(p.more, 1);
  EXPECT_EQ(tpsmb3c_fake_calls(14), 1);
  std::vector<std::string> names;
  for (size_t i = 0; i < p.count; ++i) names.push_back(items[i].name);
  std::string cursor;
  while (p.more) {
    cursor = p.next_cursor;
    p.cursor = cursor.c_str();
    ASSERT_EQ(b->list(b->ctx, "many", &p), 0);
    for (size_t i = 0; i < p.count; ++i) names.push_back(items[i].name);
  }
  EXPECT_EQ(tpsmb3c_fake_calls(14), whole);
  ASSERT_EQ(names.size(), 5000u);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(names.front(), "f0");
  // Closed halfway through, the folder's handle is closed with the session.
  ASSERT_EQ(b->open(b->ctx, R"({"HostName":"fake","Path":"big"})"), 0);
  p.cursor = nullptr;
  ASSERT_EQ(b->list(b->ctx, "many", &p), 0);
  b->close(b->ctx);
  EXPECT_EQ(tpsmb3c_fake_calls(6), tpsmb3c_fake_calls(5));  // every CREATE closed
}

#ifndef TPSMBC_SMB2_ONLY
// At 3.1.1 both AES-128 ciphers are offered, GCM first; a server that requires encryption
// and shares no cipher with us, or meets a sign-in without a password, refuses the
// session, and the text names encryption.
TEST_F(TP3C_SUITE(Fake), CiphersAtThreeOneOne) {
  const struct {
    int ciphers;  // the server's mask: 1 CCM, 2 GCM, 4 one we do not speak
    const char* user;
    const char* pass;
    const char* cipher;  // expected; empty: refused
    const char* error;
  } rows[] = {
      {0, "alice", "pw", "AES-128-GCM", ""},
      {1, "alice", "pw", "AES-128-CCM", ""},
      {2, "alice", "pw", "AES-128-GCM", ""},
      {4, "alice", "pw", "",
       "the server refused the session; it may require encryption with a cipher this client does not speak (it "
       "speaks AES-128-GCM and AES-128-CCM) (SESSION_SETUP leg 2: ACCESS_DENIED, 0xc0000022)"},
      {0, "", "", "",
       "the server refused a sign-in without a password; it may let no one in without a user name and password, or "
       "require encryption, which such a sign-in cannot do (SESSION_SETUP leg 2: ACCESS_DENIED, 0xc0000022)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.ciphers) + " " + r.user);
    std::string tree = kTree;
    tree.insert(tree.rfind('}'), ",\"dialect_3\":311,\"require_encrypt\":true");
    ASSERT_EQ(tpsmb3c_use_fake(tree.c_str()), 0);
    ASSERT_EQ(tpsmb3c_fake_set_fault("ciphers", r.ciphers), 0);
    int rc = tpsmb3c_connect("fake", 0, "", r.user, r.pass);
    if (!*r.cipher) {
      EXPECT_EQ(rc, -3);
      EXPECT_STREQ(tpsmb3c_last_error(), r.error);
      continue;
    }
    ASSERT_EQ(rc, 0) << tpsmb3c_last_error();
    EXPECT_EQ(session_field("cipher"), r.cipher);
    EXPECT_EQ(session_field("encrypted"), "true");
    int h = tpsmb3c_open("media", "dir/b.txt");
    char text[8] = {};
    EXPECT_EQ(tpsmb3c_read_at(h, 0, text, 8), 5) << tpsmb3c_last_error();
    EXPECT_STREQ(text, "hello");
    tpsmb3c_close(h);
    tpsmb3c_disconnect();
  }
}
#endif
