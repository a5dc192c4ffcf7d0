// The session against a scripted peer that misbehaves: stale and foreign answers, wrong
// lengths, statuses where data belongs, replies cut short, names that are not UTF-8,
// answers that would never end.
#include <gtest/gtest.h>

#include <tpjson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "sftpc_internal.h"

using namespace sftpc;

namespace {

// Tests the session's reply handling by standing between it and the in-process test server.
// Session hands its outgoing bytes to the script in Peer, which splits them into frames and offers
// each to the test's hook; a hook can answer itself, add frames ahead of the real answer, or pass.
// The tests then check the return code, the exact message and whether the session is still live. A
// broken frame or too many stray replies ends the session, while a well-framed answer with wrong
// content fails just that call.
struct Req {
  uint8_t type;
  uint32_t id;
  std::string body;  // after the id
};

// The length prefix counts the type byte and the body but not itself, hence the + 1.
void put_frame(std::vector<uint8_t>* out, uint8_t type, const Buf& b) {
  Buf f;
  f.u32(uint32_t(b.size() + 1));
  f.u8(type);
  f.put(b.d.data(), b.size());
  out->insert(out->end(), f.d.begin(), f.d.end());
}

// A STATUS body is id, code, message and language tag; version 3 clients expect both strings.
void put_status(std::vector<uint8_t>* out, uint32_t id, uint32_t st) {
  Buf b;
  b.u32(id);
  b.u32(st);
  b.cstr("m");
  b.cstr("en");
  put_frame(out, FX_STATUS, b);
}

// A peer: each frame goes to hook first; when it answers false the test server answers.
struct Peer {
  // Returning true means the request is dealt with. Frames put in out before returning false
  // arrive ahead of the test server's answer, which is how stale replies are made.
  std::function<bool(const Req&, std::vector<uint8_t>*)> hook;
  int version = 3;
  Session s;
  Peer() {
    // The lambda holds this, so a Peer must stay where it was built and not be copied or moved.
    s.script = [this](const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
      size_t at = 0;
      while (n - at > 4) {
        uint32_t l = be32(p + at);
        Req r{p[at + 4], 0, {}};
        // INIT carries a version where other requests have an id, so it is answered here and the
        // hook does not see it.
        if (r.type == FX_INIT) {
          Buf b;
          b.u32(uint32_t(version));
          put_frame(out, FX_VERSION, b);
        } else {
          r.id = be32(p + at + 5);
          // l counts the type byte and the 4-byte id, so the body is l - 5 bytes and starts at
          // offset 9 of the frame.
          r.body.assign(reinterpret_cast<const char*>(p + at + 9), l - 5);
          if (!hook || !hook(r, out)) fake_feed(p + at, 4 + l, out);
        }
        at += 4 + l;
      }
      return 0;
    };
  }
  int connect() { return s.connect("peer", 22, "u", "p", nullptr, nullptr, 0); }
};

class SftpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fake_start(R"({"root":[{"name":"f","size":100000},{"name":"d","children":[{"name":"x"}]}]})"), 0);
  }
  void TearDown() override { fake_stop(); }
};

TEST_F(SftpHostile, ServerVersions) {
  // Below 3 the connect fails and leaves no live session; a higher version is accepted and
  // reported as the server gave it.
  for (int v : {2, 3, 6}) {
    Peer p;
    p.version = v;
    int rc = p.connect();
    if (v < 3) {
      EXPECT_EQ(rc, -10);
      EXPECT_STREQ(p.s.err, "server speaks SFTP v2, we need v3");
      EXPECT_FALSE(p.s.live());
    } else {
      ASSERT_EQ(rc, 0) << p.s.err;
      EXPECT_NE(p.s.session_json().find("\"sftp_version\":" + std::to_string(v)), std::string::npos);
    }
  }
}

// A STATUS for an earlier request must not answer the current one.
TEST_F(SftpHostile, StaleStatusIsMatchedById) {
  Peer p;
  bool stale = true;
  p.hook = [&](const Req& r, std::vector<uint8_t>* out) {
    // The stray says NO_SUCH_FILE. Were replies matched by arrival order, the open or the read
    // would fail with it.
    if (stale && (r.type == FX_STAT || r.type == FX_READ)) put_status(out, r.id + 1000, 2);
    return false;
  };
  ASSERT_EQ(p.connect(), 0);
  int h = p.s.open("/f");
  ASSERT_GE(h, 1) << p.s.err;
  std::vector<uint8_t> buf(65536);
  EXPECT_EQ(p.s.read_at(h, 0, buf.data(), 65536), 65536) << p.s.err;
  // The test server's byte at offset 1 is 7 * 1 + 31 = 38, so this proves the data came from the
  // real answer.
  EXPECT_EQ(buf[1], 7 + 31);
}

TEST_F(SftpHostile, StatusOkWhereDataBelongs) {
  Peer p;
  p.hook = [&](const Req& r, std::vector<uint8_t>* out) {
    if (r.type != FX_READ && r.type != FX_READDIR) return false;
    // OK is neither data nor EOF. Taking it for EOF would turn a broken server into an empty file
    // or folder, so both calls must fail with -4.
    put_status(out, r.id, 0);
    return true;
  };
  ASSERT_EQ(p.connect(), 0);
  int h = p.s.open("/f");
  ASSERT_GE(h, 1);
  char b[100];
  EXPECT_EQ(p.s.read_at(h, 0, b, 100), -4);
  EXPECT_STREQ(p.s.err, "READ: OK");
  EXPECT_EQ(p.s.list("/d"), -4);
  EXPECT_STREQ(p.s.err, "READDIR: OK");
  EXPECT_TRUE(p.s.live());
}

// Every case: the broken answer, what the call gives, and whether the session survives.
TEST_F(SftpHostile, BrokenReadAnswers) {
  struct Case {
    const char* what;
    std::function<void(const Req&, std::vector<uint8_t>*, int)> answer;  // nth READ of the batch
    int rc;
    const char* msg;
    // False where the frame itself is wrong, as the start of the next frame is then unknown. With
    // intact framing the session can read on.
    bool survives;
  } cases[] = {
      {"cut short", [](const Req& r, std::vector<uint8_t>* o, int nth) {
         if (nth) return;  // nothing more arrives
         Buf b; b.u32(r.id); b.u32(100); b.put("abc", 3);
         // The true length is 12: type, id, data length and 3 bytes. Setting the low byte to 200
         // promises bytes that never come.
         std::vector<uint8_t> f; put_frame(&f, FX_DATA, b); f[3] = 200; o->insert(o->end(), f.begin(), f.end()); },
       -4, "fake reply short", false},
      {"length zero", [](const Req&, std::vector<uint8_t>* o, int) { o->insert(o->end(), {0, 0, 0, 0, 103}); },
       -4, "reply length 0 out of range", false},
      {"length over the limit", [](const Req&, std::vector<uint8_t>* o, int) { o->insert(o->end(), {0, 4, 0, 1, 103}); },
       -4, "reply length 262145 out of range", false},
      {"longer than asked", [](const Req& r, std::vector<uint8_t>* o, int) {
         // The frame is consistent, but 40000 bytes is more than one READ of the batch asked for;
         // copying it would run into the next request's part of the buffer.
         Buf b; b.u32(r.id); std::string d(40000, 'x'); b.str(d.data(), d.size()); put_frame(o, FX_DATA, b); },
       -4, "DATA longer than requested", true},
      {"data length past the frame", [](const Req& r, std::vector<uint8_t>* o, int) {
         // Here the frame length is right and the inner one lies: 5000 bytes claimed, 3 present.
         Buf b; b.u32(r.id); b.u32(5000); b.put("abc", 3); put_frame(o, FX_DATA, b); },
       -4, "DATA: short", true},
      {"foreign type", [](const Req& r, std::vector<uint8_t>* o, int) { Buf b; b.u32(r.id); put_frame(o, FX_HANDLE, b); },
       -4, "READ answered 102", true},
      {"failure status", [](const Req& r, std::vector<uint8_t>* o, int) { put_status(o, r.id, 4); },
       -4, "READ: FAILURE", true},
  };
  for (const Case& c : cases) {
    Peer p;
    bool armed = false;
    int nth = 0;
    p.hook = [&](const Req& r, std::vector<uint8_t>* out) {
      // Until armed is set, requests go to the test server, so connect and open succeed and only
      // the batch under test is broken.
      if (r.type != FX_READ || !armed) return false;
      c.answer(r, out, nth++);
      return true;
    };
    ASSERT_EQ(p.connect(), 0);
    int h = p.s.open("/f");
    ASSERT_GE(h, 1);
    armed = true;
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(p.s.read_at(h, 0, buf.data(), 65536), c.rc) << c.what;
    armed = false;
    EXPECT_STREQ(p.s.err, c.msg) << c.what;
    EXPECT_EQ(p.s.live(), c.survives) << c.what;
    if (c.survives) {
      // What the failed batch left in flight was drained: the next read is in step.
      EXPECT_EQ(p.s.fake_q.size(), p.s.fake_pos) << c.what;
      EXPECT_EQ(p.s.read_at(h, 32768, buf.data(), 100), 100) << c.what << p.s.err;
      // 7 * 32768 is a multiple of 256 and drops out, which leaves 128 + 31 = 159. Data from
      // another offset would most likely differ.
      EXPECT_EQ(buf[0], uint8_t((7 * 32768 + 128 + 31) & 0xff)) << c.what;
    } else {
      EXPECT_EQ(p.s.open("/f"), -7) << c.what;
      EXPECT_STREQ(p.s.err, "not connected");
    }
  }
}

TEST_F(SftpHostile, ExtraFramesAreDiscarded) {
  Peer p;
  p.hook = [&](const Req& r, std::vector<uint8_t>* out) {
    if (r.type != FX_STAT) return false;
    fake_feed(nullptr, 0, out);
    Buf b;
    // Wrong in both id and type, so the stat has to skip it and take the ATTRS that follows.
    b.u32(r.id + 77);
    b.u32(0);
    put_frame(out, FX_NAME, b);
    return false;  // the real answer follows the foreign one
  };
  ASSERT_EQ(p.connect(), 0);
  char out[512];
  EXPECT_EQ(p.s.stat("/f", out, sizeof out), 0) << p.s.err;
  EXPECT_NE(std::strstr(out, "\"size\":100000"), nullptr);
}

TEST_F(SftpHostile, NamesThatAreNotUtf8) {
  Peer p;
  p.hook = [&](const Req& r, std::vector<uint8_t>* out) {
    Rd rd(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
    std::string path;
    if (r.type == FX_REALPATH || r.type == FX_OPENDIR) {
      rd.str(&path, 4096);
      // Paths other than "/raw" go to the test server, which keeps connect working.
      if (path != "/raw") return false;
      Buf b;
      b.u32(r.id);
      if (r.type == FX_OPENDIR) {
        b.cstr("H");
        put_frame(out, FX_HANDLE, b);
      } else {
        b.u32(1); b.cstr("/raw"); b.cstr("/raw"); b.u32(0);
        put_frame(out, FX_NAME, b);
      }
      return true;
    }
    // The body is the handle as a string: 4 length bytes and one character, so 5 bytes with 'H' at
    // index 4.
    if (r.type == FX_READDIR && r.body.size() == 5 && r.body[4] == 'H') {
      static int calls = 0;
      // Even calls return the page and odd ones EOF, so each listing is one page long.
      if (calls++ % 2) {
        put_status(out, r.id, 1);
        return true;
      }
      Buf b;
      b.u32(r.id);
      b.u32(2);
      for (const char* n : {"bad\xff\xfe" "name", "ok\xc3\xa9"}) {
        // Flags 0x5 are size and permissions, so a u64 size and a u32 mode follow, and no other
        // field.
        b.cstr(n); b.cstr(n); b.u32(0x5); b.u64(4); b.u32(0100644);
      }
      put_frame(out, FX_NAME, b);
      return true;
    }
    if (r.type == FX_CLOSE && r.body.size() == 5) {
      put_status(out, r.id, 0);
      return true;
    }
    return false;
  };
  ASSERT_EQ(p.connect(), 0);
  ASSERT_EQ(p.s.list("/raw"), 2) << p.s.err;
  tpjson::Document d;
  ASSERT_TRUE(d.parse(p.s.listing)) << p.s.listing;
  EXPECT_EQ(d.root().get("items").at(0).get("name").get_str(), "bad\xef\xbf\xbd\xef\xbf\xbdname");
  EXPECT_EQ(d.root().get("items").at(0).get("path").get_str(), "/raw/bad\xef\xbf\xbd\xef\xbf\xbdname");
  EXPECT_EQ(d.root().get("items").at(1).get("name").get_str(), "ok\xc3\xa9");
  // The cleaned path holds U+FFFD in place of the server's bytes, so it no longer names the file,
  // and opening it reports not found.
  EXPECT_EQ(p.s.open(std::string(d.root().get("items").at(0).get("path").get_str()).c_str()), -5);
}

// A folder "/loop" whose READDIR answers come from page(); the rest from the test server.
bool loop_folder(const Req& r, std::vector<uint8_t>* out, const std::string& folder,
                 const std::function<void(const Req&, std::vector<uint8_t>*)>& page) {
  // Plays one folder from REALPATH to CLOSE. False sends the request on to the test server, so
  // other paths and handles still work.
  Rd rd(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
  std::string path;
  Buf b;
  b.u32(r.id);
  switch (r.type) {
    case FX_REALPATH:
      if (!rd.str(&path, 4096) || path != "/loop") return false;
      b.u32(1);
      // The resolved path may differ from the "/loop" asked for, and OPENDIR below answers to the
      // resolved one. That is how a row gets a very long folder path.
      b.str(folder.data(), folder.size());
      b.cstr("");
      b.u32(0);
      put_frame(out, FX_NAME, b);
      return true;
    case FX_OPENDIR:
      if (!rd.str(&path, 4096) || path != folder) return false;
      b.cstr("H");
      put_frame(out, FX_HANDLE, b);
      return true;
    case FX_READDIR:
    case FX_CLOSE:
      if (r.body.size() != 5 || r.body[4] != 'H') return false;
      if (r.type == FX_CLOSE) put_status(out, r.id, 0);
      else page(r, out);
      return true;
    default:
      return false;
  }
}

// Sends the same name count times in one NAME reply; a count of 0 gives a valid page without
// entries.
void name_page(const Req& r, std::vector<uint8_t>* out, int count, const std::string& name) {
  Buf b;
  b.u32(r.id);
  b.u32(uint32_t(count));
  for (int i = 0; i < count; ++i) {
    b.cstr(name.c_str());
    b.cstr("");
    b.u32(0x5);
    b.u64(1);
    b.u32(0100644);
  }
  put_frame(out, FX_NAME, b);
}

void strays(const Req& r, std::vector<uint8_t>* out, uint8_t type) {
  for (int i = 0; i < 100; ++i) {
    Buf b;
    // STATUS frames get foreign ids, so the id alone gives them away. Other types keep the right
    // id, so they must be rejected by type. The 100 frames are well past the limit of 16.
    b.u32(type == FX_STATUS ? r.id + 1000 + uint32_t(i) : r.id);
    b.u32(0);
    put_frame(out, type, b);
  }
}

// Each row: what the server keeps answering, and how (and how soon) the call ends.
TEST_F(SftpHostile, EndlessAnswersEnd) {
  using Hook = std::function<bool(const Req&, std::vector<uint8_t>*)>;
  // json_escape makes six characters of each control byte. One entry with this folder in its path
  // and a 250-byte name takes over 7500, so 32 MiB is full after fewer than 4500 entries, long
  // before the limit of 50000.
  const std::string plain = "/loop", deep = "/" + std::string(1000, '\x01');
  struct Row {
    const char* what;
    Hook hook;
    std::function<int(Session&)> op;
    int rc;
    const char* msg;
    bool survives;
  };
  auto list = [](Session& s) { return s.list("/loop"); };
  auto stat = [](Session& s) {
    char out[512];
    return s.stat("/f", out, sizeof out);
  };
  auto read = [](Session& s) {
    int h = s.open("/f");
    std::vector<uint8_t> buf(65536);
    // A failed open returns its own code, which would not match the row and so shows up as a
    // failure.
    return h < 0 ? h : s.read_at(h, 0, buf.data(), 65536);
  };
  bool armed = false;
  auto on = [&](uint8_t type, std::function<void(const Req&, std::vector<uint8_t>*)> answer) -> Hook {
    // armed is held by reference so the loop can switch it later; type and answer are copied
    // because the hook outlives this call.
    return [&armed, type, answer](const Req& r, std::vector<uint8_t>* out) {
      if (!armed || r.type != type) return false;
      answer(r, out);
      return true;
    };
  };
  std::vector<Row> rows = {
      {"hidden names only, one a page",
       [&](const Req& r, std::vector<uint8_t>* o) {
         // The limit has to count the names received, not those shown: ".h" is hidden, so counting
         // shown ones would never end the listing.
         return loop_folder(r, o, plain, [](const Req& q, std::vector<uint8_t>* p) { name_page(q, p, 1, ".h"); });
       },
       list, -9, "directory listing over 50000 entries", true},
      {"names without entries",
       [&](const Req& r, std::vector<uint8_t>* o) {
         // Neither entries nor size grow here, so a separate limit on empty pages must end it.
         return loop_folder(r, o, plain, [](const Req& q, std::vector<uint8_t>* p) { name_page(q, p, 0, ""); });
       },
       list, -4, "READDIR: 9 answers without entries", true},
      {"names that grow the listing without end",
       [&](const Req& r, std::vector<uint8_t>* o) {
         return loop_folder(r, o, deep, [](const Req& q, std::vector<uint8_t>* p) {
           name_page(q, p, 100, std::string(250, '\x02'));
         });
       },
       list, -9, "directory listing over 32 MiB", true},
      {"stale answers to a stat", on(FX_STAT, [](const Req& r, std::vector<uint8_t>* o) { strays(r, o, FX_STATUS); }),
       stat, -4, "16 stray replies", false},
      {"answers of no known type", on(FX_STAT, [](const Req& r, std::vector<uint8_t>* o) { strays(r, o, 200); }),
       stat, -4, "16 stray replies", false},
      {"stale answers to reads", on(FX_READ, [](const Req& r, std::vector<uint8_t>* o) { strays(r, o, FX_STATUS); }),
       read, -4, "16 stray replies", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Peer p;
    p.hook = row.hook;
    ASSERT_EQ(p.connect(), 0);
    // Set after connect, so the hooks made by on() disturb just the operation under test.
    armed = true;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(row.op(p.s), row.rc);
    auto took = std::chrono::steady_clock::now() - t0;
    // Every row ends by a check its message names; the bound only catches an endless call
    // (the long listings are CPU work that a loaded machine stretches).
    EXPECT_LT(took, std::chrono::seconds(120));
    std::printf("%s: %lld ms\n", row.what, (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    armed = false;
    EXPECT_STREQ(p.s.err, row.msg);
    EXPECT_EQ(p.s.live(), row.survives);
    if (row.survives) {
      char out[512];
      // A listing cut off by a limit must leave no reply behind; this stat would otherwise pick it
      // up.
      EXPECT_EQ(p.s.stat("/f", out, sizeof out), 0) << p.s.err;
    }
  }
}

}  // namespace
