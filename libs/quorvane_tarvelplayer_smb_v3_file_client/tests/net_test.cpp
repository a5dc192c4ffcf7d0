// The transports against scripted peers: NBSS framing, limits, stalls, and the tunnel's
// answers and addresses.
#include "relay.h"
#include "suite.h"

#include "src/tp3c_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tp3c_test::ScriptedPeer;

namespace {

// Zero-filled apart from the SMB2 signature and the header size 64. The first five bytes are
// written without a length check, so n must be at least 5.
std::string smb_message(size_t n) {
  std::string m(n, '\0');
  m[0] = char(0xFE);
  m[1] = 'S';
  m[2] = 'M';
  m[3] = 'B';
  m[4] = 64;
  return m;
}

// Builds the four NBSS header bytes alone, so that a script can announce a length that differs
// from what follows. The length is 24-bit big-endian and higher bits are dropped: 4194305
// (0x400001) becomes 00 40 00 01.
std::string header(uint32_t n, unsigned char type = 0) {
  std::string h(4, '\0');
  h[0] = char(type);
  h[1] = char(n >> 16);
  h[2] = char(n >> 8);
  h[3] = char(n);
  return h;
}

struct Outcome {
  int rc;
  std::string error;
  size_t reply_len;
};

// Sends one 64-byte request on a new connection. The connect has its own 2000 ms limit, so
// timeout_ms governs only the framed exchange. Setup is checked with EXPECT because ASSERT cannot
// be used in a function that returns a value.
Outcome exchange(std::vector<ScriptedPeer::Step> script, int timeout_ms = 300) {
  ScriptedPeer peer;
  EXPECT_TRUE(peer.start(std::move(script)));
  tp3c_net net;
  EXPECT_EQ(tp3c_net_io_socket(&net), 0);
  EXPECT_EQ(net.connect(net.ctx, "127.0.0.1", peer.port, 2000), 0) << tp3c_error();
  tp3c_buf reply{};
  std::string msg = smb_message(64);
  int rc = tp3c_net_frame(&net, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), &reply,
                          timeout_ms);
  Outcome o{rc, tp3c_error(), reply.len};
  tp3c_buf_free(&reply);
  tp3c_net_close(&net);
  return o;
}

}  // namespace

TEST(TP3C_SUITE(Nbss), PeerFramesAndFaults) {
  std::string good = tp3c_test::nbss(smb_message(100));
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Step> script;
    int rc;
    const char* error;  // prefix
    size_t len;
  };
  // Each step is bytes to send and the pause in ms that follows them. 63 is one below the 64-byte
  // SMB2 header, 4194305 one above the limit. The oversized case sends only a header and then
  // holds for 500 ms, so -7 instead of the 300 ms timeout shows that the announced length alone is
  // enough to refuse.
  std::vector<Case> cases = {
      {"plain reply", {{good, 0}}, 0, "", 100},
      {"extra bytes after the frame", {{good + "trailing junk", 0}}, 0, "", 100},
      {"one zero-length header skipped", {{header(0) + good, 0}}, 0, "", 100},
      {"two zero-length headers", {{header(0) + header(0) + good, 0}}, -2,
       "NBSS frame shorter than an SMB2 header", 0},
      {"short frame", {{header(63) + std::string(63, 'x'), 0}}, -2,
       "NBSS frame shorter than an SMB2 header", 0},
      {"not a session message", {{header(100, 0x85), 0}}, -2, "NBSS type byte 85", 0},
      {"oversized announcement", {{header(4194305), 500}}, -7,
       "the peer announced a 4194305-byte frame", 0},
      {"header then stall", {{header(100) + std::string(10, 'x'), 1000}}, -1,
       "no reply within 300 ms", 0},
      {"silence", {{"", 1000}}, -1, "no NBSS header from the peer", 0},
      {"closed mid-frame", {{header(100) + std::string(10, 'x'), 50}}, -1,
       "connection closed by the peer", 0},
      {"trickled bytes", {{header(100).substr(0, 2), 20}, {header(100).substr(2), 20},
                          {smb_message(100).substr(0, 50), 20}, {smb_message(100).substr(50), 0}},
       0, "", 100},
  };
  // One byte every 50 ms: each piece arrives in time, the whole frame does not.
  std::vector<ScriptedPeer::Step> drip;
  // At least 100 bytes at 50 ms each take 5 s against a 300 ms limit. The four header bytes are
  // through after about 150 ms, so the expected error is the one for a started frame and not the
  // missing-header one.
  for (char ch : good) drip.push_back({std::string(1, ch), 50});
  cases.push_back({"one byte at a time past the deadline", drip, -1, "no reply within 300 ms", 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = exchange(c.script);
    EXPECT_EQ(o.rc, c.rc);
    // Only the start of the text is compared, so details after the prefix may vary. An empty
    // expectation matches anything, so success rows do not test the error.
    EXPECT_EQ(o.error.substr(0, std::strlen(c.error)), c.error);
    if (!c.rc) {
      EXPECT_EQ(o.reply_len, c.len);
    }
  }
}

TEST(TP3C_SUITE(Nbss), RefusesToSendAnOversizedMessage) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({{"", 200}}));
  tp3c_net net;
  ASSERT_EQ(tp3c_net_io_socket(&net), 0);
  ASSERT_EQ(net.connect(net.ctx, "127.0.0.1", peer.port, 2000), 0);
  std::string big = smb_message(4194305);
  tp3c_buf reply{};
  EXPECT_EQ(tp3c_net_frame(&net, reinterpret_cast<const unsigned char*>(big.data()), big.size(), &reply,
                           200),
            -7);
  EXPECT_STREQ(tp3c_error(), "frame larger than 4194304 bytes");
  tp3c_buf_free(&reply);
  tp3c_net_close(&net);
}

TEST(TP3C_SUITE(Nbss), ConnectErrors) {
  tp3c_net net;
  ASSERT_EQ(tp3c_net_io_socket(&net), 0);
  EXPECT_EQ(net.connect(net.ctx, "", 445, 100), -1);
  EXPECT_STREQ(tp3c_error(), "bad host or port");
  EXPECT_EQ(net.connect(net.ctx, "127.0.0.1", 70000, 100), -1);
  EXPECT_STREQ(tp3c_error(), "bad host or port");
  int closed = -1;
  {
    // A peer started and destroyed within this block yields a port on which nothing listens by the
    // time of the connect below.
    ScriptedPeer p;
    ASSERT_TRUE(p.start({}));
    closed = p.port;
  }
  EXPECT_EQ(net.connect(net.ctx, "127.0.0.1", closed, 500), -1);
  EXPECT_NE(std::string(tp3c_error()).find("refused"), std::string::npos) << tp3c_error();
  tp3c_net_close(&net);
}

TEST(TP3C_SUITE(SmbUrl), Addresses) {
  // Brackets around an IPv6 address are stripped from the host, the port must be given and lie in
  // 1 to 65535, and the path may be left out.
  struct Case {
    const char* url;
    int ok;
    const char* host;
    int port;
  } cases[] = {
      {"smbrpc://[::1]:445/frame", 1, "::1", 445},
      {"smbrpc://nas:4450/frame", 1, "nas", 4450},
      {"smbrpc://nas:4450", 1, "nas", 4450},
      {"smbrpc://host/frame", 0, "", 0},
      {"smbrpc://host:0/frame", 0, "", 0},
      {"smbrpc://host:65536/frame", 0, "", 0},
      {"smbrpc://host:44x/frame", 0, "", 0},
      {"smbrpc://[::1:445/frame", 0, "", 0},
      {"http://host:445/frame", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char host[256] = "";
    int port = 0;
    EXPECT_EQ(tp3c_parse_smb_url(c.url, host, sizeof host, &port) == 0, bool(c.ok));
    if (c.ok) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  // The buffer has 300 bytes, enough for 256 characters and the terminator, so this refusal comes
  // from the parser's own limit. 255 characters are the most it takes.
  std::string long_host = "smbrpc://" + std::string(256, 'a') + ":445/frame";
  char host[300];
  int port = 0;
  EXPECT_NE(tp3c_parse_smb_url(long_host.c_str(), host, sizeof host, &port), 0);
  std::string max_host = "smbrpc://" + std::string(255, 'a') + ":445/frame";
  EXPECT_EQ(tp3c_parse_smb_url(max_host.c_str(), host, sizeof host, &port), 0);
}

TEST(TP3C_SUITE(SocketTable), AnswersPostsAndRefusesBadOnes) {
  const quorvane_io* io = tp3c_quorvane_io_socket();
  EXPECT_EQ(tp3c_io_own_face(io), 1);
  // The copy holds the same members at another address, so recognition goes by the pointer and not
  // by content.
  quorvane_io copy = *io;
  EXPECT_EQ(tp3c_io_own_face(&copy), 0);
  EXPECT_EQ(tp3c_io_own_face(nullptr), 0);

  char *reply = nullptr, *err = nullptr;
  int64_t status = -1;
  EXPECT_NE(io->http_get(io->ctx, "smbrpc://h:1/frame", &reply, &status, &err), 0);
  EXPECT_STREQ(err, "smbrpc transport: GET is not used");
  // Strings handed out by the table go back through its own free_buf; err is then cleared so that
  // the next check cannot read the released text.
  io->free_buf(io->ctx, err);
  err = nullptr;
  EXPECT_NE(io->http_post(io->ctx, "smbrpc://h/frame", "", "t", &reply, &status, &err), 0);
  EXPECT_STREQ(err, "bad smbrpc url");
  io->free_buf(io->ctx, err);
  err = nullptr;
  EXPECT_NE(io->http_post(io->ctx, "smbrpc://127.0.0.1:1/frame", "%%%", "t", &reply, &status, &err), 0);
  EXPECT_STREQ(err, "bad base64 body");
  io->free_buf(io->ctx, err);

  // A real exchange: the peer's reply comes back as base64 with status 200.
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({{tp3c_test::nbss(smb_message(70)), 200}}));
  std::string msg = smb_message(64);
  // The body is the bare message, and the 70 bytes decoded below are the peer's message without
  // its NBSS header, so callers of the table deal in unframed messages.
  char* body = tp3c_b64enc(msg.data(), msg.size());
  std::string url = "smbrpc://127.0.0.1:" + std::to_string(peer.port) + "/frame";
  err = nullptr;
  ASSERT_EQ(io->http_post(io->ctx, url.c_str(), body, "t", &reply, &status, &err), 0) << err;
  std::free(body);
  EXPECT_EQ(status, 200);
  tp3c_buf dec{};
  ASSERT_EQ(tp3c_b64dec(reply, &dec), 0);
  EXPECT_EQ(dec.len, 70u);
  tp3c_buf_free(&dec);
  io->free_buf(io->ctx, reply);
}

namespace {

// A host transport table whose answer the test sets.
struct HostAnswer {
  int rc = 0;
  int64_t status = 200;
  const char* body = nullptr;
  std::string last_url, last_type;
  // Counts host_free calls; assigning a new HostAnswer resets it along with the recorded strings.
  int frees = 0;
};
// Global because the host table carries a null context, so the callbacks have no other way to
// reach it.
HostAnswer g_answer;

// Records the address and type, ignores the payload, and hands out strdup copies that the caller
// must return through host_free. err is filled even when rc is 0, so the text has to be freed
// after a success too.
int host_post(void*, const char* url, const char*, const char* type, char** out, int64_t* status,
              char** err) {
  g_answer.last_url = url;
  g_answer.last_type = type;
  *out = g_answer.body ? strdup(g_answer.body) : nullptr;
  *status = g_answer.status;
  *err = strdup("host says no");
  return g_answer.rc;
}
void host_free(void*, void* p) {
  ++g_answer.frees;
  std::free(p);
}

}  // namespace

TEST(TP3C_SUITE(Tunnel), HostAnswers) {
  quorvane_io host{nullptr, nullptr, host_post, host_free};
  std::string ok_body;
  {
    char* b = tp3c_b64enc(smb_message(80).data(), 80);
    ok_body = b;
    std::free(b);
  }
  // Credential refusals give -3, an unusable body under status 200 gives -2, other statuses or a
  // failed call give -1. The 500 row carries a body so that freeing it on an error path is
  // counted.
  struct Case {
    const char* name;
    int rc;
    int64_t status;
    const char* body;
    int want;
    const char* error;
  } cases[] = {
      {"ok", 0, 200, ok_body.c_str(), 0, ""},
      {"401", 0, 401, nullptr, -3, "transport refused credentials (HTTP 401)"},
      {"403", 0, 403, nullptr, -3, "transport refused credentials (HTTP 403)"},
      {"bad base64", 0, 200, "%%%", -2, "transport returned a body that is not base64 NBSS"},
      {"no body", 0, 200, nullptr, -2, "transport returned a body that is not base64 NBSS"},
      {"500", 0, 500, "x", -1, "transport status 500"},
      {"failure", 1, 0, nullptr, -1, "transport failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_answer = HostAnswer{c.rc, c.status, c.body};
    tp3c_net net;
    ASSERT_EQ(tp3c_net_io_from_quorvane(&net, &host), 0);
    ASSERT_EQ(net.connect(net.ctx, "nas", 0, 100), 0);
    // Port 0 here must turn into 445 in the address checked below.
    std::snprintf(net.host, sizeof net.host, "nas");
    net.port = 0;
    tp3c_buf reply{};
    std::string msg = smb_message(64);
    EXPECT_EQ(tp3c_net_frame(&net, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                             &reply, 100),
              c.want);
    if (c.want)
      EXPECT_STREQ(tp3c_error(), c.error);
    else
      EXPECT_EQ(reply.len, 80u);
    EXPECT_EQ(g_answer.last_url, "smbrpc://nas:445/frame");
    EXPECT_EQ(g_answer.last_type, "application/x-smb2-nbss+base64");
    EXPECT_EQ(g_answer.frees, c.body ? 2 : 1);  // the error text and the body, never leaked
    tp3c_buf_free(&reply);
    tp3c_net_close(&net);
  }
  quorvane_io none{nullptr, nullptr, nullptr, nullptr};
  tp3c_net net;
  EXPECT_EQ(tp3c_net_io_from_quorvane(&net, &none), -6);
  EXPECT_STREQ(tp3c_error(), "io without http_post");
  EXPECT_EQ(tp3c_net_io_from_quorvane(&net, nullptr), -6);
}
