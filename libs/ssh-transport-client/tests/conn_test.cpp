// The connection on scripted server input: the version phase, the dispatcher around a
// key exchange (played by the test as the server), algorithm choice, bad key-exchange
// values, sign-in messages, channel windows and data, exec results.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tpssh/client.h"
#include "tpssh/conn.h"
#include "tpssh/keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct W {
  Bytes b;
  W& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  W& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    return *this;
  }
  W& raw(const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  W& str(const void* p, size_t n) { return u32(uint32_t(n)).raw(p, n); }
  W& str(const std::string& s) { return str(s.data(), s.size()); }
  W& str(const Bytes& s) { return str(s.data(), s.size()); }
};

// A plain packet: length, padding length, payload, padding to 8.
Bytes plain(const Bytes& payload) {
  size_t pad = 8 - (payload.size() + 5) % 8;
  if (pad < 4) pad += 8;
  W w;
  w.u32(uint32_t(payload.size() + pad + 1)).u8(uint8_t(pad)).raw(payload.data(), payload.size());
  w.b.insert(w.b.end(), pad, 0);
  return w.b;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A connection in loopback mode; the test is the server. Packets the client sends
// collect in its output buffer; server packets are either fed in directly or
// queued on a socket pair for operations that wait.
struct Loop {
  tpsshc_conn* c = tpsshc_new();
  int peer = -1;
  explicit Loop(int authenticated = 1, bool fresh = false) {
    if (fresh) {
      c->p.loopback = 1;
      c->p.plain = 1;
      c->p.closed = 0;
    } else {
      tpsshc_test_skip_kex(c, authenticated, "u");
    }
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    c->p.sock = sv[0];
    peer = sv[1];
    tpsshc_set_timeouts(c, 0, 2000, 0);
  }
  ~Loop() {
    tpsshc_free(c);
    close(peer);
  }
  // Straight into the packet reader.
  int feed_raw(const Bytes& b) {
    if (pkt_input(&c->p, b.data(), b.size()) != 0) return -1;
    return conn_feed_all(c);
  }
  int feed(const Bytes& payload) { return feed_raw(plain(payload)); }
  // Waits on the socket for the next operation.
  void queue(const Bytes& payload) {
    Bytes p = plain(payload);
    ASSERT_EQ(write(peer, p.data(), p.size()), ssize_t(p.size()));
  }
  // Payloads the client sent since the last call (outgoing keys none).
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    wbuf& o = c->p.output;
    size_t at = 0;
    while (at + 5 <= o.len) {
      uint32_t len = be32(o.data + at);
      uint8_t pad = o.data[at + 4];
      out.emplace_back(o.data + at + 5, o.data + at + 4 + len - pad);
      at += 4 + len;
    }
    wb_reset(&o);
    return out;
  }
  std::string reason() const { return c->p.close_reason; }
};

std::vector<uint8_t> types(const std::vector<Bytes>& v) {
  std::vector<uint8_t> t;
  for (const auto& b : v) t.push_back(b.empty() ? 0 : b[0]);
  return t;
}

Bytes kexinit(const std::string& kex, const std::string& hostkey = "ssh-ed25519",
              const std::string& cipher = "chacha20-poly1305@openssh.com", const std::string& mac = "hmac-sha2-256") {
  W w;
  w.u8(20);
  for (int i = 0; i < 16; ++i) w.u8(uint8_t(i));
  w.str(kex).str(hostkey).str(cipher).str(cipher).str(mac).str(mac).str("none").str("none").str("").str("");
  w.u8(0).u32(0);
  return w.b;
}

Bytes mpint(const Bytes& v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  W w;
  if (i == v.size()) return w.u32(0).b;
  bool lead = v[i] & 0x80;
  w.u32(uint32_t(v.size() - i + (lead ? 1 : 0)));
  if (lead) w.u8(0);
  return w.raw(v.data() + i, v.size() - i).b;
}

// The server half of a curve25519 exchange with an Ed25519 host key: answers the
// client's KEX init (the last sent payload) with a correctly signed reply.
struct Server {
  uint8_t sk[64], pk[32];
  Bytes blob;
  Server() {
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = uint8_t(7 * i + 1);
    tp_ed25519_key_pair(sk, pk, seed);
    blob = W().str("ssh-ed25519").str(pk, 32).b;
  }
  Bytes reply(tpsshc_conn* c, const Bytes& ic, const Bytes& is, const Bytes& kex_init, bool zero = false) {
    uint8_t priv[32], pub[32], x[32];
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(3 * i + 9);
    tp_x25519_public_key(pub, priv);
    if (zero) std::memset(pub, 0, 32);
    const uint8_t* qc = kex_init.data() + 5;
    tp_x25519(x, priv, qc);
    Bytes K = mpint(Bytes(x, x + 32));
    W h;
    h.str("SSH-2.0-tpsshc_1.0").str(std::string(c->server_version)).str(ic).str(is).str(blob);
    h.str(qc, 32).str(pub, 32).raw(K.data(), K.size());
    uint8_t H[32];
    tp_sha256(h.b.data(), h.b.size(), H);
    uint8_t sig[64];
    tp_ed25519_sign(sig, sk, H, 32);
    Bytes sigblob = W().str("ssh-ed25519").str(sig, 64).b;
    return W().u8(31).str(blob).str(pub, 32).str(sigblob).b;
  }
};

// Version line, server KEXINIT and the client's answers, on a fresh connection.
struct Handshake : Loop {
  Bytes ic, is, kex_init;
  Handshake() : Loop(0, true) {}
  void begin(const Bytes& server_kexinit) {
    ASSERT_EQ(feed_raw({'S', 'S', 'H', '-', '2', '.', '0', '-', 'x', '\r', '\n'}), 0);
    auto s = sent();
    ASSERT_EQ(types(s), (std::vector<uint8_t>{20}));
    ic = s[0];
    is = server_kexinit;
    feed(is);
    s = sent();
    if (!s.empty()) kex_init = s.back();
  }
};

TEST(SshConn, VersionPhase) {
  struct Case {
    const char* name;
    std::string input;
    const char* reason;  // null: version accepted
    int code;
  };
  std::string lines32, lines33;
  for (int i = 0; i < 32; ++i) lines32 += "banner line\r\n";
  lines33 = lines32 + "one more\r\n";
  const Case cases[] = {
      {"32 lines first", lines32 + "SSH-2.0-srv\r\n", nullptr, 0},
      {"LF only", "SSH-2.0-srv\n", nullptr, 0},
      {"33 lines first", lines33 + "SSH-2.0-srv\r\n", "too many lines before version", 2},
      {"256 bytes without LF", std::string(256, 'a'), "version line too long", 2},
      {"LF at 256", std::string(256, 'a') + "\n", "version line too long", 2},
      {"SSH-1.99", "SSH-1.99-old\r\n", "only SSH-2.0 is supported", 8},
      {"too short", "SSH-2.0\r\n", "only SSH-2.0 is supported", 8},
      {"zero byte", std::string("SSH-2.0-a\0b\r\n", 13), "only SSH-2.0 is supported", 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Loop l(0, true);
    // Trickled in small pieces.
    for (size_t i = 0; i < k.input.size(); i += 7) {
      std::string part = k.input.substr(i, 7);
      l.feed_raw(Bytes(part.begin(), part.end()));
    }
    if (!k.reason) {
      EXPECT_EQ(l.c->version_received, 1u);
      EXPECT_STREQ(l.c->server_version, "SSH-2.0-srv");
      EXPECT_EQ(types(l.sent()), (std::vector<uint8_t>{20}));
      continue;
    }
    EXPECT_EQ(l.reason(), k.reason);
    EXPECT_EQ(l.c->p.close_code, k.code);
    EXPECT_TRUE(l.sent().empty());  // no DISCONNECT before the version line
  }
  Loop l(0, true);
  l.feed_raw(Bytes(255, 'a'));
  EXPECT_EQ(l.c->p.closed, 0u);  // waits for more
}

TEST(SshConn, ExchangeCompletesStrictAndNot) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    Handshake hs;
    Server srv;
    hs.begin(kexinit(strict ? "curve25519-sha256@libssh.org,kex-strict-s-v00@openssh.com" : "curve25519-sha256@libssh.org"));
    ASSERT_EQ(hs.kex_init.size(), 37u);
    ASSERT_EQ(hs.kex_init[0], 30);
    EXPECT_EQ(hs.c->kex_method, 1u);
    EXPECT_EQ(hs.c->p.strict, strict ? 1u : 0u);
    ASSERT_EQ(hs.feed(srv.reply(hs.c, hs.ic, hs.is, hs.kex_init)), 0) << hs.reason();
    EXPECT_EQ(types(hs.sent()), (std::vector<uint8_t>{21}));
    EXPECT_EQ(hs.c->p.seq_out, strict ? 0u : 3u);
    ASSERT_EQ(hs.feed({21}), 0) << hs.reason();
    EXPECT_EQ(hs.c->p.seq_in, strict ? 0u : 3u);
    EXPECT_STREQ(hs.c->negotiated,
                 "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=chacha20-poly1305@openssh.com,"
                 "s2c=chacha20-poly1305@openssh.com");
    char fp[80];
    key_fingerprint(srv.blob.data(), srv.blob.size(), fp, sizeof fp);
    EXPECT_STREQ(hs.c->fingerprint, fp);
    EXPECT_EQ(hs.c->p.out.cipher, CIPHER_CHACHAPOLY);
  }
}

TEST(SshConn, DispatcherAroundAnExchange) {
  struct Case {
    const char* name;
    const char* kex;        // server KEXINIT list first; null: none
    bool after_kexinit;     // message comes after the server's KEXINIT
    Bytes msg;
    const char* reason;     // null: accepted
  };
  const Case cases[] = {
      {"IGNORE in strict first exchange", "curve25519-sha256,kex-strict-s-v00@openssh.com", true, {2, 0, 0, 0, 0},
       "strict KEX: unexpected message during initial key exchange"},
      {"IGNORE before KEXINIT", nullptr, false, {2, 0, 0, 0, 0}, nullptr},
      {"IGNORE during exchange", "curve25519-sha256", true, {2, 0, 0, 0, 0}, nullptr},
      {"userauth before KEXINIT", nullptr, false, {52}, "message before KEXINIT"},
      {"data during exchange", "curve25519-sha256", true, {94, 0, 0, 0, 0}, "non-transport message during key exchange"},
      {"second KEXINIT", "curve25519-sha256", true, kexinit("curve25519-sha256"), "duplicate KEXINIT"},
      {"NEWKEYS before reply", "curve25519-sha256", true, {21}, "unexpected NEWKEYS"},
      {"DISCONNECT", "curve25519-sha256", true, {1, 0, 0, 0, 11}, "server disconnected"},
      {"empty", nullptr, false, {}, "empty packet"},
      {"kex 40", "curve25519-sha256", true, {40}, "unexpected KEX message"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Handshake hs;
    if (k.kex) {
      hs.begin(kexinit(k.kex));
    } else {
      ASSERT_EQ(hs.feed_raw({'S', 'S', 'H', '-', '2', '.', '0', '-', 'x', '\n'}), 0);
    }
    hs.sent();
    int rc = k.msg.empty() ? conn_dispatch(hs.c, nullptr, 0) : hs.feed(k.msg);
    if (!k.reason) {
      EXPECT_EQ(rc, 0) << hs.reason();
      continue;
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(hs.reason(), k.reason);
  }
  // After the first exchange: an unknown number is answered with UNIMPLEMENTED and its sequence number.
  Loop l;
  l.c->p.seq_in = 41;
  ASSERT_EQ(l.feed({9}), 0);
  auto s = l.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (Bytes{3, 0, 0, 0, 41}));
}

TEST(SshConn, AlgorithmChoiceAndRefusals) {
  struct Case {
    const char* name;
    Bytes kexinit;
    const char* reason;
    int code;
    uint32_t kex, cipher, mac;
  };
  const Case cases[] = {
      {"libssh name", kexinit("curve25519-sha256@libssh.org"), nullptr, 0, 1, CIPHER_CHACHAPOLY, 0},
      {"group14", kexinit("diffie-hellman-group14-sha256", "rsa-sha2-256"), nullptr, 0, 2, CIPHER_CHACHAPOLY, 0},
      {"group16", kexinit("diffie-hellman-group16-sha512", "rsa-sha2-512"), nullptr, 0, 3, CIPHER_CHACHAPOLY, 0},
      {"aes256-ctr with hmac", kexinit("curve25519-sha256", "ssh-ed25519", "aes256-ctr", "hmac-sha2-256"), nullptr, 0, 1,
       CIPHER_AES256_CTR, MAC_HMAC_SHA256},
      {"ctr without MAC", kexinit("curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha1"), "no common MAC", 3},
      {"cbc", kexinit("curve25519-sha256", "ssh-ed25519", "aes128-cbc"), "no common cipher", 3},
      {"sha1 kex", kexinit("diffie-hellman-group1-sha1"), "no common kex algorithm", 3},
      {"marker only", kexinit("ext-info-c,kex-strict-c-v00@openssh.com"), "no common kex algorithm", 3},
      {"dss host key", kexinit("curve25519-sha256", "ssh-dss"), "no common host key algorithm", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Handshake hs;
    hs.begin(k.kexinit);
    if (k.reason) {
      EXPECT_EQ(hs.reason(), k.reason);
      EXPECT_EQ(hs.c->p.close_code, k.code);
      EXPECT_TRUE(hs.kex_init.empty() || hs.kex_init[0] == 1);  // only DISCONNECT
      continue;
    }
    EXPECT_EQ(hs.c->kex_method, k.kex);
    EXPECT_EQ(hs.c->cipher_out, k.cipher);
    EXPECT_EQ(hs.c->cipher_in, k.cipher);
    EXPECT_EQ(hs.c->mac_out, k.mac);
    ASSERT_FALSE(hs.kex_init.empty());
    EXPECT_EQ(hs.kex_init[0], 30);
    // e for DH is an mpint of at most the modulus size; curve25519 a 32-byte string.
    uint32_t vlen = be32(hs.kex_init.data() + 1);
    EXPECT_LE(vlen, k.kex == 1 ? 32u : k.kex == 2 ? 257u : 513u);
    EXPECT_GE(vlen, k.kex == 1 ? 32u : 200u);
  }
  // A full exchange under aes256-ctr/hmac-sha2-256 installs the 32-byte key and the MAC.
  Handshake hs;
  Server srv;
  hs.begin(kexinit("curve25519-sha256", "ssh-ed25519", "aes256-ctr", "hmac-sha2-256"));
  ASSERT_EQ(hs.feed(srv.reply(hs.c, hs.ic, hs.is, hs.kex_init)), 0) << hs.reason();
  EXPECT_EQ(hs.c->p.out.cipher, CIPHER_AES256_CTR);
  EXPECT_EQ(hs.c->p.out.mac, MAC_HMAC_SHA256);
  EXPECT_EQ(hs.feed({21}), 0);
  EXPECT_STREQ(hs.c->negotiated, "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=aes256-ctr,s2c=aes256-ctr");
}

TEST(SshConn, BadExchangeValues) {
  Server srv;
  {
    Handshake hs;
    hs.begin(kexinit("curve25519-sha256"));
    hs.feed(srv.reply(hs.c, hs.ic, hs.is, hs.kex_init, true));
    EXPECT_EQ(hs.reason(), "curve25519 shared secret is zero");
    EXPECT_EQ(hs.c->p.close_code, 3);
  }
  {
    Handshake hs;
    hs.begin(kexinit("curve25519-sha256"));
    Bytes r = srv.reply(hs.c, hs.ic, hs.is, hs.kex_init);
    r[r.size() - 1] ^= 1;  // the signature no longer covers H
    hs.feed(r);
    EXPECT_EQ(hs.reason(), "host key signature invalid");
    EXPECT_EQ(hs.c->p.close_code, 1);
    EXPECT_EQ(hs.c->fingerprint[0], 0);
  }
  Bytes p14(256);
  const char* hex =
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
      "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
      "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
      "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
  for (size_t i = 0; i < 256; ++i) p14[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  struct Case {
    const char* name;
    Bytes f;
    const char* reason;
  } cases[] = {
      {"f = 0", mpint({0}), "bad DH f"},
      {"f = p", mpint(p14), "bad DH f"},
      {"negative f", W().u32(1).u8(0x80).b, "bad DH f"},
      {"short reply", {}, "bad KEX_REPLY"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Handshake hs;
    hs.begin(kexinit("diffie-hellman-group14-sha256", "rsa-sha2-256"));
    // f travels as a string whose bytes are the mpint body.
    W r;
    r.u8(31).str("key");
    if (!k.f.empty()) r.str(Bytes(k.f.begin() + 4, k.f.end())).str("sig");
    hs.feed(r.b);
    EXPECT_EQ(hs.reason(), k.reason);
  }
}

TEST(SshConn, ServerStartedRekeyHoldsChannelDataUntilNewKeys) {
  Loop l;
  Server srv;
  int ch = tpsshc_channel_open(l.c);
  ASSERT_EQ(ch, 0);
  ASSERT_EQ(l.feed(W().u8(93).u32(0).u32(100000).b), 0);
  l.sent();
  Bytes is = kexinit("curve25519-sha256");
  ASSERT_EQ(l.feed(is), 0);
  auto s = l.sent();
  ASSERT_EQ(types(s), (std::vector<uint8_t>{20, 30}));
  ASSERT_EQ(tpsshc_channel_write(l.c, ch, "held", 4), 4);
  EXPECT_TRUE(l.sent().empty());
  ASSERT_EQ(l.feed(srv.reply(l.c, s[0], is, s[1])), 0) << l.reason();
  // NEWKEYS went out in the clear, the held data under the new keys after it.
  ASSERT_GE(l.c->p.output.len, 16u);
  EXPECT_EQ(l.c->p.output.data[5], 21);
  EXPECT_GT(l.c->p.output.len, 16u);
  wb_reset(&l.c->p.output);
  ASSERT_EQ(l.feed({21}), 0);
  EXPECT_EQ(l.c->p.exchanges, 2u);
}

// Fixed keys in both directions: what the client sends, fed back, reads as channel data.
TEST(SshConn, FixedKeysCarryChannelDataInEveryForm) {
  const int forms[][2] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {4, 2}, {5, 2}};
  uint8_t material[64];
  for (int i = 0; i < 64; ++i) material[i] = uint8_t(i * 5 + 3);
  for (const auto& f : forms) {
    SCOPED_TRACE(f[0] * 10 + f[1]);
    Loop l;
    int ch = tpsshc_channel_open(l.c);
    ASSERT_EQ(l.feed(W().u8(93).u32(0).u32(1000).b), 0);
    ASSERT_EQ(tpsshc_test_set_keys(l.c, f[0], f[1], material), 0);
    wb_reset(&l.c->p.output);
    ASSERT_EQ(tpsshc_channel_write(l.c, ch, "sealed", 6), 6);
    Bytes wire(l.c->p.output.data, l.c->p.output.data + l.c->p.output.len);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), std::begin("sealed"), std::end("sealed") - 1), wire.end());
    ASSERT_EQ(l.feed_raw(wire), 0) << l.reason();
    char buf[8];
    ASSERT_EQ(tpsshc_channel_read(l.c, ch, buf, sizeof buf, 100), 6);
    EXPECT_EQ(std::string(buf, 6), "sealed");
    if (f[1] == 1) continue;  // CTR before the MAC has moved its counter on: no replay
    wire[wire.size() - 1] ^= 1;  // a damaged trailer is refused
    l.c->p.seq_in--;
    EXPECT_NE(l.feed_raw(wire), 0);
    EXPECT_EQ(l.reason(), "MAC error");
  }
  Loop l;
  EXPECT_EQ(tpsshc_test_set_keys(l.c, 6, 0, material), -1);
}

TEST(SshConn, ChannelWindows) {
  {
    Loop l;
    int ch = tpsshc_channel_open(l.c);
    ASSERT_EQ(ch, 0);
    ASSERT_EQ(l.feed(W().u8(93).u32(0).u32(50000).b), 0);
    l.sent();
    l.queue(W().u8(93).u32(0).u32(50000).b);  // arrives only once the client waits
    Bytes data(100000, 'x');
    ASSERT_EQ(tpsshc_channel_write(l.c, ch, data.data(), int(data.size())), 100000) << tpsshc_last_error(l.c);
    std::vector<uint32_t> lens;
    for (const auto& m : l.sent()) {
      ASSERT_EQ(m[0], 94);
      lens.push_back(be32(m.data() + 5));
    }
    EXPECT_EQ(lens, (std::vector<uint32_t>{32704, 17296, 32704, 17296}));
    // No window and nothing arriving: the write ends at the deadline.
    tpsshc_set_timeouts(l.c, 0, 200, 0);
    EXPECT_EQ(tpsshc_channel_write(l.c, ch, "x", 1), -10);
    EXPECT_STREQ(tpsshc_last_error(l.c), "channel_write: window timed out");
    // Increments that would overflow hold the window at the top.
    ASSERT_EQ(l.feed(W().u8(93).u32(0).u32(0xFFFFFFF0u).b), 0);
    ASSERT_EQ(l.feed(W().u8(93).u32(0).u32(0xFFFFFFF0u).b), 0);
    EXPECT_EQ(l.c->ch[0].send_window, 0xFFFFFFFFu);
  }
  Loop l;
  int ch = tpsshc_channel_open(l.c);
  l.sent();
  Bytes chunk(32768, 'd');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(l.feed(W().u8(94).u32(0).str(chunk).b), 0);
  ASSERT_EQ(l.feed(W().u8(94).u32(0).str("e").b), 0);  // 1048577 in all
  Bytes buf(65536);
  size_t got = 0;
  while (got < 1048577) {
    int n = tpsshc_channel_read(l.c, ch, buf.data(), int(buf.size()), 500);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  auto s = l.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (W().u8(93).u32(0).u32(1048577).b));
}

TEST(SshConn, ChannelDataExtendedDataEofAndServerOpens) {
  Loop l;
  int ch = tpsshc_channel_open(l.c);
  ASSERT_EQ(ch, 0);
  l.sent();
  ASSERT_EQ(l.feed(W().u8(95).u32(0).u32(1).str("stderr").b), 0);
  ASSERT_EQ(l.feed(W().u8(94).u32(0).str("abc").b), 0);
  ASSERT_EQ(l.feed(W().u8(94).u32(0).str("def").b), 0);
  ASSERT_EQ(l.feed(W().u8(96).u32(0).b), 0);
  char buf[16];
  ASSERT_EQ(tpsshc_channel_read(l.c, ch, buf, 4, 100), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_EQ(tpsshc_channel_read(l.c, ch, buf, 16, 100), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(tpsshc_channel_read(l.c, ch, buf, 16, 100), 0);
  // Messages for unknown channels are ignored; bad ones close.
  EXPECT_EQ(l.feed(W().u8(94).u32(5).str("zz").b), 0);
  ASSERT_EQ(l.feed(W().u8(90).str("x11").u32(7).u32(1000).u32(1000).b), 0);
  auto s = l.sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (W().u8(92).u32(7).u32(1).str("administratively prohibited").str("").b));
  // CLOSE frees the slot and its unread data; the slot is reused lowest first.
  ASSERT_EQ(l.feed(W().u8(94).u32(0).str("lost").b), 0);
  ASSERT_EQ(l.feed(W().u8(97).u32(0).b), 0);
  EXPECT_EQ(tpsshc_channel_read(l.c, ch, buf, 16, 100), -1);
  EXPECT_EQ(tpsshc_channel_open(l.c), 0);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(tpsshc_channel_open(l.c), i);
  EXPECT_EQ(tpsshc_channel_open(l.c), -7);
  EXPECT_STREQ(tpsshc_last_error(l.c), "channel: table full (8)");
  EXPECT_NE(l.feed(W().u8(98).u32(9).str("exit-status").u8(0).u32(0).b), 0);
  EXPECT_EQ(l.reason(), "bad CHANNEL_REQUEST");
}

TEST(SshConn, SubsystemReplies) {
  struct Case {
    const char* name;
    Bytes reply;
    int want;
  } cases[] = {
      {"success", W().u8(99).u32(0).b, 0},
      {"failure", W().u8(100).u32(0).b, -6},
      {"closed", W().u8(97).u32(0).b, -2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Loop l;
    l.queue(k.reply);
    EXPECT_EQ(tpsshc_subsystem_open(l.c, "sftp"), k.want) << tpsshc_last_error(l.c);
  }
  Loop l;
  tpsshc_set_timeouts(l.c, 0, 100, 0);
  EXPECT_EQ(tpsshc_subsystem_open(l.c, "sftp"), -10);
  EXPECT_STREQ(tpsshc_last_error(l.c), "subsystem: timed out");
}

TEST(SshConn, ExecResults) {
  struct Case {
    const char* name;
    std::vector<Bytes> server;
    int cap, timeout;
    int want;
    const char* out;
  } cases[] = {
      {"exit status, output after it",
       {W().u8(94).u32(0).str("hi").b, W().u8(98).u32(0).str("exit-status").u8(0).u32(7).b,
        W().u8(94).u32(0).str(" there").b, W().u8(96).u32(0).b},
       0, 2000, 7, "hi there"},
      {"exit status, no EOF", {W().u8(98).u32(0).str("exit-status").u8(0).u32(5).b}, 0, 200, 5, ""},
      {"no status before the deadline", {W().u8(94).u32(0).str("part").b}, 0, 200, 124, "part"},
      {"over the cap", {W().u8(94).u32(0).str("0123456789abcdef").b}, 10, 2000, 125, nullptr},
      {"signal",
       {W().u8(98).u32(0).str("exit-signal").u8(0).str("KILL").u8(0).str("").str("").b, W().u8(96).u32(0).b}, 0,
       2000, 127, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Loop l;
    int ch = tpsshc_channel_open(l.c);
    for (const auto& m : k.server) l.queue(m);
    EXPECT_EQ(tpsshc_exec(l.c, ch, "true", k.timeout, k.cap), k.want) << tpsshc_last_error(l.c);
    if (k.out) {
      EXPECT_STREQ(tpsshc_exec_stdout(l.c), k.out);
    }
    auto s = types(l.sent());
    EXPECT_EQ(s, (std::vector<uint8_t>{90, 98, 96, 97}));
  }
  const char* argv[] = {"printf", "it's"};
  char q[32];
  ASSERT_EQ(tpsshc_exec_argv_quote(argv[1], q, sizeof q), 0);
  EXPECT_STREQ(q, "'it'\\''s'");
  EXPECT_EQ(tpsshc_exec_argv_quote("abc", q, 5), -1);
  Loop l;
  const char* nulls[] = {"a", nullptr};
  EXPECT_EQ(tpsshc_exec_argv(l.c, 0, nulls, 2, 100, 0), 128);
  EXPECT_STREQ(tpsshc_last_error(l.c), "exec_argv: NULL element at 1");
  std::string big(3000, 'x');
  const char* longs[] = {big.c_str(), big.c_str()};
  EXPECT_EQ(tpsshc_exec_argv(l.c, 0, longs, 2, 100, 0), -1);  // one element over 2048 quoted
  std::string mid(1500, 'x');
  const char* three[] = {mid.c_str(), mid.c_str(), mid.c_str()};
  EXPECT_EQ(tpsshc_exec_argv(l.c, 0, three, 3, 100, 0), 129);
}

// The password goes to one hidden prompt that asks for it, in one round; rounds without
// prompts are answered with nothing; anything else ends the attempt unanswered.
TEST(SshConn, KeyboardInteractiveAnswersOnlyThePassword) {
  struct Prompt {
    const char* text;
    uint8_t echo;
  };
  using Round = std::vector<Prompt>;
  const Round password = {{"Password: ", 0}};
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    int want;
    size_t answered;  // INFO_RESPONSEs sent
  } cases[] = {
      {"one password prompt", {password}, 0, 1},
      {"empty rounds around it", {{}, {{"sshtest@host's password:", 0}}, {}}, 0, 3},
      {"echoed", {{{"Password: ", 1}}}, -5, 0},
      {"two prompts", {{{"Password: ", 0}, {"Password: ", 0}}}, -5, 0},
      {"one-time code", {{{"One-time code:", 0}}}, -5, 0},
      {"bank PIN", {{{"Bank PIN:", 0}}}, -5, 0},
      {"one-time password", {{{"One-time password:", 0}}}, -5, 0},
      {"a second round", {password, password}, -5, 1},
      {"empty rounds without end", std::vector<Round>(9), -5, 8},
      {"17 prompts", {Round(17, Prompt{"Password: ", 0})}, -6, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Loop l(0);
    for (const Round& r : k.rounds) {
      W req;
      req.u8(60).str("name").str("instr").str("").u32(uint32_t(r.size()));
      for (const Prompt& p : r) req.str(p.text).u8(p.echo);
      l.queue(req.b);
    }
    if (k.want == 0) l.queue({52});
    int rc = tpsshc_auth_keyboard_interactive(l.c, "u", "pw");
    EXPECT_EQ(rc, k.want) << tpsshc_last_error(l.c);
    if (rc == -6) {
      EXPECT_EQ(l.reason(), "bad INFO_REQUEST prompts");
      continue;
    }
    if (rc == -5) {
      EXPECT_STREQ(tpsshc_last_error(l.c), "keyboard-interactive asks for more than a password");
    }
    auto s = l.sent();
    ASSERT_EQ(s.size(), 1 + k.answered);
    for (size_t i = 1; i < s.size(); ++i) {
      bool empty = k.rounds[i - 1].empty();
      W resp;
      resp.u8(61).u32(empty ? 0 : 1);
      if (!empty) resp.str("pw");
      EXPECT_EQ(s[i], resp.b) << i;
    }
    EXPECT_EQ(l.c->method_used, rc == 0 ? 3u : 0u);
  }
  // Through the password sign-in: the refusal is what the caller is told.
  Loop l(0);
  l.queue(W().u8(51).str("keyboard-interactive").u8(0).b);
  std::thread later([&] {  // the prompt answers the keyboard-interactive attempt
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    l.queue(W().u8(60).str("").str("").str("").u32(1).str("Bank PIN:").u8(0).b);
  });
  EXPECT_EQ(tpsshc_auth_password(l.c, "u", "pw"), -5);
  later.join();
  EXPECT_STREQ(tpsshc_last_error(l.c), "keyboard-interactive asks for more than a password");
  EXPECT_EQ(types(l.sent()), (std::vector<uint8_t>{50, 50}));
}

// The caller's deadline ends sign-in and window waits, whatever the I/O timeout.
TEST(SshConn, CallerDeadlineBoundsWaits) {
  Loop l(0);
  ASSERT_EQ(tpsshc_set_timeouts(l.c, 0, 60000, 0), 0);
  auto timed = [&](auto op) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(tpsshc_set_deadline(l.c, 200), 0);
    EXPECT_EQ(op(), -10) << tpsshc_last_error(l.c);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "held for the I/O timeout";
  };
  timed([&] { return tpsshc_auth_keyboard_interactive(l.c, "u", "p"); });
  EXPECT_STREQ(tpsshc_last_error(l.c), "auth: timed out");
  l.c->authenticated = 1;
  ASSERT_EQ(tpsshc_channel_open(l.c), 0);
  l.c->ch[0].send_window = 0;
  timed([&] { return tpsshc_channel_write(l.c, 0, "x", 1); });
  EXPECT_STREQ(tpsshc_last_error(l.c), "channel_write: window timed out");
  char b[1];
  timed([&] { return tpsshc_channel_read(l.c, 0, b, 1, 0); });
  EXPECT_STREQ(tpsshc_last_error(l.c), "channel_read: timed out");
}

TEST(SshConn, SignInStateAndFailures) {
  {
    // A second sign-in is refused and leaves the lock free for another thread.
    Loop l(1);
    EXPECT_EQ(tpsshc_auth_password(l.c, "u", "p"), -2);
    EXPECT_STREQ(tpsshc_last_error(l.c), "already authenticated (disconnect + reconnect to re-auth)");
    EXPECT_EQ(tpsshc_auth_key(l.c, "u", "k", nullptr), -2);
    int locked = -1;
    std::thread t([&] {
      locked = pthread_mutex_trylock(&l.c->lock);
      if (locked == 0) pthread_mutex_unlock(&l.c->lock);
    });
    t.join();
    EXPECT_EQ(locked, 0);
  }
  {
    // Password refused, then keyboard-interactive with the same password refused: the methods are reported.
    Loop l(0);
    const Bytes refusal = W().u8(51).str("publickey,password").u8(0).b;
    l.queue(refusal);
    std::thread later([&] {  // the second refusal answers the keyboard-interactive attempt
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      l.queue(refusal);
    });
    EXPECT_EQ(tpsshc_auth_password(l.c, "u", "p"), -5);
    later.join();
    EXPECT_STREQ(tpsshc_last_error(l.c), "auth failed (server offers: publickey,password)");
    EXPECT_EQ(types(l.sent()), (std::vector<uint8_t>{50, 50}));
  }
  {
    // A due keepalive goes out while the sign-in waits.
    Loop l(0);
    ASSERT_EQ(tpsshc_keepalive(l.c, 1), 0);
    l.c->last_keepalive_ms = 0;
    l.queue({52});
    EXPECT_EQ(tpsshc_auth_password(l.c, "u", "p"), 0);
    auto s = l.sent();
    ASSERT_EQ(types(s), (std::vector<uint8_t>{50, 80}));
    EXPECT_EQ(s[1], (W().u8(80).str("keepalive@openssh.com").u8(0).b));
    EXPECT_EQ(l.c->method_used, 1u);
  }
  {
    Loop l(0);
    EXPECT_EQ(tpsshc_auth_password(l.c, "", "p"), -1);
    EXPECT_EQ(tpsshc_auth_password(l.c, std::string(65, 'u').c_str(), "p"), -1);
    EXPECT_EQ(tpsshc_auth_key(l.c, "u", "not a key", nullptr), -8);
    EXPECT_NE(std::string(tpsshc_last_error(l.c)).find("auth_key: "), std::string::npos);
    EXPECT_TRUE(l.sent().empty());
  }
}

// An RSA key whose private exponent is zero parses but cannot sign.
std::string unsignable_rsa_key() {
  Bytes n(384, 0xC5), e = {1, 0, 1};
  n[383] |= 1;
  Bytes pub = W().str("ssh-rsa").raw(mpint(e).data(), mpint(e).size()).raw(mpint(n).data(), mpint(n).size()).b;
  W priv;
  priv.u32(0x11223344).u32(0x11223344).str("ssh-rsa");
  Bytes mn = mpint(n), me = mpint(e), zero = mpint({0}), one = mpint({1});
  priv.raw(mn.data(), mn.size()).raw(me.data(), me.size()).raw(zero.data(), zero.size());
  priv.raw(one.data(), one.size()).raw(one.data(), one.size()).raw(one.data(), one.size()).str("c");
  for (uint8_t i = 1; priv.b.size() % 8; ++i) priv.u8(i);
  W all;
  all.raw("openssh-key-v1", 15).str("none").str("none").str("").u32(1).str(pub).str(priv.b);
  char b64[4096];
  b64_encode(all.b.data(), all.b.size(), b64, sizeof b64);
  const std::string body = b64;
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < body.size(); i += 70) text += body.substr(i, 70) + "\n";
  return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(SshConn, KeySignFailureEndsAtOnce) {
  Loop l(0);
  tpsshc_set_timeouts(l.c, 0, 60000, 0);
  l.queue({60});  // PK_OK
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tpsshc_auth_key(l.c, "u", unsignable_rsa_key().c_str(), nullptr), -8);
  EXPECT_STREQ(tpsshc_last_error(l.c), "key sign failed");
  // Waiting for an answer after the failure would take the whole I/O timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(types(l.sent()), (std::vector<uint8_t>{50}));  // the query only
}

// A TCP server on loopback that plays a fixed script, optionally one byte at a time,
// then ends its side of the stream or keeps it open, reading until the client goes.
struct Hostile {
  int ls = -1, port = 0;
  std::thread t;
  std::string got;  // what the client sent
  Hostile(const std::string& script, bool trickle, bool close_after) {
    ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    t = std::thread([this, script, trickle, close_after] {
      int s = accept(ls, nullptr, nullptr);
      if (s < 0) return;
      for (size_t i = 0; i < script.size();) {
        size_t n = trickle ? 1 : script.size() - i;
        ssize_t w = write(s, script.data() + i, n);
        if (w <= 0) break;
        i += size_t(w);
      }
      if (close_after) shutdown(s, SHUT_WR);  // end of stream for the client, still reading
      char buf[4096];
      ssize_t n;
      while ((n = read(s, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
      close(s);
    });
  }
  // What the client sent, once it has gone.
  std::string finish() {
    if (t.joinable()) t.join();
    return got;
  }
  ~Hostile() {
    finish();
    close(ls);
  }
};

TEST(SshConn, HostileServers) {
  const Bytes ki = plain(kexinit("curve25519-sha256"));
  const std::string kexinit_pkt(ki.begin(), ki.end());
  struct Case {
    const char* name;
    std::string script;
    bool trickle, close_after;
    const char* text;
  } cases[] = {
      {"silent after version", "SSH-2.0-x\r\n", false, true, "connect: connection closed by peer"},
      {"bad packet length", "SSH-2.0-x\r\n" + std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8), false, false,
       "connect: bad packet length"},
      {"long line", std::string(300, 'a') + "\n", false, false, "connect: version line too long"},
      {"old version", "SSH-1.99-x\r\n", true, false, "connect: only SSH-2.0 is supported"},
      {"userauth before KEXINIT", "SSH-2.0-x\r\n" + std::string("\0\0\0\x0c\x0a\x34" "0123456789", 16), true, false,
       "connect: message before KEXINIT"},
      {"trickled KEXINIT, then gone", "SSH-2.0-x\r\n" + kexinit_pkt, true, true,
       "connect: connection closed by peer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tpsshc_conn* c = tpsshc_new();
    std::string sent;
    {
      Hostile h(k.script, k.trickle, k.close_after);
      EXPECT_EQ(tpsshc_connect(c, "127.0.0.1", h.port, nullptr, 5000), -3);
      EXPECT_STREQ(tpsshc_last_error(c), k.text);
      EXPECT_EQ(tpsshc_is_connected(c), 0);
      tpsshc_free(c);  // closes the socket so the server's read ends
      sent = h.finish();
    }
    EXPECT_EQ(sent.rfind("SSH-2.0-tpsshc_1.0\r\n", 0), 0u);
  }
}

TEST(SshConn, ArgumentsAndStates) {
  tpsshc_conn* c = tpsshc_new();
  struct Case {
    const char* host;
    int port;
    const char* pin;
    int want;
    const char* text;
  } cases[] = {
      {"", 22, nullptr, -1, "connect: empty host"},
      {"h", 0, nullptr, -1, "connect: port 0 out of range 1..65535"},
      {"h", 65536, nullptr, -1, "connect: port 65536 out of range 1..65535"},
      {"h", 22, "MD5:aa", -1, "connect: pin must be \"SHA256:...\" (got MD5:aa)"},
      {"no-such-host.invalid", 22, nullptr, -1, "connect: cannot resolve no-such-host.invalid"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(tpsshc_connect(c, k.host, k.port, k.pin, 1000), k.want);
    EXPECT_STREQ(tpsshc_last_error(c), k.text);
  }
  EXPECT_EQ(tpsshc_connect(c, std::string(256, 'h').c_str(), 22, nullptr, 0), -1);
  EXPECT_EQ(tpsshc_channel_open(c), -2);
  EXPECT_EQ(tpsshc_auth_password(c, "u", "p"), -2);
  EXPECT_STREQ(tpsshc_last_error(c), "auth_password: not connected");
  EXPECT_EQ(tpsshc_reconnect(c, 100), -2);
  EXPECT_EQ(tpsshc_set_timeouts(c, -1, 0, 0), -1);
  EXPECT_EQ(tpsshc_keepalive(c, 3601), -1);
  int a, b, d;
  EXPECT_EQ(tpsshc_version(c, &a, &b, &d), 0);
  EXPECT_EQ(a * 100 + b * 10 + d, 100);
  EXPECT_EQ(tpsshc_version(c, &a, nullptr, &d), -1);
  EXPECT_EQ(tpsshc_selftest(c), 0);
  // A refused TCP connect.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &sl);
  close(s);
  EXPECT_EQ(tpsshc_connect(c, "127.0.0.1", ntohs(sa.sin_port), nullptr, 1000), -3);
  tpsshc_free(c);
}

}  // namespace
