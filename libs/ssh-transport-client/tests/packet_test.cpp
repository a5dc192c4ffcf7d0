// Binary packets in every protection form: writer to reader on fixed keys, delivery
// in pieces, tampering, the length and padding rules, holding during a key exchange.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tpssh/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Form {
  const char* name;
  uint32_t cipher, mac;
};
// Tests pick rows by index (0, 1, 3 and 5), so inserting a row above those changes what they
// check. AEAD rows carry their own tag and name no MAC.
const Form kForms[] = {
    {"chacha20-poly1305", CIPHER_CHACHAPOLY, MAC_NONE},
    {"aes128-gcm", CIPHER_AES128_GCM, MAC_NONE},
    {"aes256-gcm", CIPHER_AES256_GCM, MAC_NONE},
    {"aes128-ctr+hmac", CIPHER_AES128_CTR, MAC_HMAC_SHA256},
    {"aes256-ctr+hmac", CIPHER_AES256_CTR, MAC_HMAC_SHA256},
    {"aes128-ctr+etm", CIPHER_AES128_CTR, MAC_HMAC_SHA256_ETM},
    {"aes256-ctr+etm", CIPHER_AES256_CTR, MAC_HMAC_SHA256_ETM},
};
const Form kNone = {"none", CIPHER_NONE, MAC_NONE};

// Everything comes from the seed, so two directions with the same form and seed can read each
// other. Seed 1 gives an IV of 3, 4, 5... and a key of 7, 12, 17...; LengthRules repeats both
// formulas by hand, so change them together.
void set_keys(dir_state* d, const Form& f, uint8_t seed) {
  uint8_t iv[16], key[64], mk[32];
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(seed * 3 + i);
  for (int i = 0; i < 64; ++i) key[i] = uint8_t(seed * 7 + i * 5);
  for (int i = 0; i < 32; ++i) mk[i] = uint8_t(seed * 11 + i * 13);
  setup_dir(d, int(f.cipher), int(f.mac), iv, key, mk);
}

// A writer in loopback mode and a reader holding the same keys.
struct Ends {
  ssh_pkt w, r;
  std::vector<Bytes> got;
  std::vector<std::pair<int, std::string>> closes;
  // Counted from zero; -1 matches no index because the payload is stored before the comparison.
  int fail_after = -1;     // dispatcher fails on this payload index
  uint8_t switch_on = 0;   // message number after which the reader takes its next keys
  explicit Ends(const Form& f, uint8_t seed = 1) {
    pkt_init(&w);
    pkt_init(&r);
    w.loopback = 1;
    set_keys(&w.out, f, seed);
    set_keys(&r.in, f, seed);
    // The callbacks find their Ends through this address, so the object must not be copied or
    // moved.
    r.user = this;
    r.dispatch = [](void* u, const uint8_t* p, size_t n) {
      auto* e = static_cast<Ends*>(u);
      e->got.emplace_back(p, p + n);
      // Switching inside the callback puts the new keys in place before the next packet, which may
      // already be in the same input, is read.
      if (e->switch_on && n && p[0] == e->switch_on) pkt_switch_in(&e->r);
      return int(e->got.size()) - 1 == e->fail_after ? -1 : 0;
    };
    r.on_close = [](void* u, int code, const char* why) {
      static_cast<Ends*>(u)->closes.emplace_back(code, why);
    };
  }
  ~Ends() {
    pkt_free(&w);
    pkt_free(&r);
  }
  Bytes take() {
    Bytes b(w.output.data, w.output.data + w.output.len);
    wb_reset(&w.output);
    return b;
  }
  void send(const Bytes& p) { send_raw_packet(&w, p.data(), p.size()); }
  // Buffers the bytes, then lets conn_feed handle the complete packets. If the input is refused,
  // conn_feed isn't reached.
  int feed(const uint8_t* p, size_t n) {
    if (pkt_input(&r, p, n) != 0) return -1;
    return conn_feed(&r);
  }
};

// Repeatable bytes behind a message number: payload(3) is 94, 38, 69. With n 0 the number is
// dropped.
Bytes payload(size_t n, uint8_t msg = 94) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 31 + 7);
  if (n) p[0] = msg;
  return p;
}

TEST(SshPacket, RoundTripPerFormWholeInPiecesAndTrickled) {
  const size_t sizes[] = {1, 12, 15, 16, 100, 255, 4096, 32768};
  for (const Form& f : kForms) {
    for (int mode = 0; mode < 3; ++mode) {
      Ends e(f);
      std::vector<Bytes> sent;
      for (size_t n : sizes) {
        if (mode == 2 && n > 300) continue;  // one byte at a time: small packets only
        sent.push_back(payload(n));
        e.send(sent.back());
        Bytes wire = e.take();
        ASSERT_FALSE(e.w.closed) << f.name;
        if (n >= 100) {  // the payload never shows on the wire
          auto it = std::search(wire.begin(), wire.end(), sent.back().begin() + 1, sent.back().begin() + 33);
          EXPECT_EQ(it, wire.end()) << f.name;
        }
        if (mode == 0) {
          ASSERT_EQ(e.feed(wire.data(), wire.size()), 0) << f.name;
        } else if (mode == 1) {
          // The smallest packet has 4 length bytes, a padding length byte, 1 payload byte, at
          // least 4 of padding and a 16-byte tag, 26 in all. Cutting at 20 therefore leaves it
          // incomplete, and got must be one behind sent.
          size_t a = std::min<size_t>(10, wire.size()), b = std::min<size_t>(20, wire.size());
          ASSERT_EQ(e.feed(wire.data(), a), 0);
          ASSERT_EQ(e.feed(wire.data() + a, b - a), 0);
          EXPECT_EQ(e.got.size(), sent.size() - 1) << "dispatched before the whole packet arrived";
          ASSERT_EQ(e.feed(wire.data() + b, wire.size() - b), 0);
        } else {
          for (uint8_t byte : wire) ASSERT_EQ(e.feed(&byte, 1), 0) << f.name;
        }
      }
      EXPECT_EQ(e.got, sent) << f.name << " mode " << mode;
      EXPECT_EQ(e.r.seq_in, uint32_t(sent.size()));
      EXPECT_EQ(e.w.seq_out, uint32_t(sent.size()));
      EXPECT_EQ(e.r.input.len, 0u);
      const uint8_t extra[3] = {0, 0, 1};  // the start of a packet that never completes
      EXPECT_EQ(e.feed(extra, 3), 0);
      EXPECT_EQ(e.r.input.len, 3u);
      EXPECT_EQ(e.got.size(), sent.size());
      EXPECT_GT(e.w.bytes_since_kex, e.r.bytes_since_kex);  // the writer counts trailers too
    }
  }
}

TEST(SshPacket, TamperedPacketsAreNeverDispatched) {
  for (const Form& f : kForms) {
    // Captured once and replayed to fresh readers with the same keys and sequence number 0, so the
    // flipped bit is the only difference.
    Ends probe(f);
    probe.send(payload(40));
    const Bytes wire = probe.take();
    // AEAD tags take 16 bytes, HMAC-SHA256 takes 32. This relies on the CTR constants being
    // greater than CIPHER_AES256_GCM.
    const size_t trailer = f.cipher <= CIPHER_AES256_GCM ? 16 : 32;
    const size_t body_end = wire.size() - trailer;
    // Offset 25 is payload byte 20, behind the length and the padding length byte. Flipping byte 3
    // shifts the length by 1 and breaks alignment. Flipping byte 1 adds 65536, which stays aligned
    // and below the 262144 limit, so the reader may just wait without closing.
    struct Flip {
      const char* what;
      size_t at;
      uint8_t mask;
      bool length;
    } flips[] = {
        {"payload", 5 + 20, 0x01, false}, {"padding", body_end - 1, 0x80, false},
        {"tag", wire.size() - 1, 0x04, false}, {"tag start", body_end, 0x01, false},
        {"length low bit", 3, 0x01, true},  {"length high bit", 1, 0x01, true},
    };
    for (const auto& fl : flips) {
      Ends e(f);
      Bytes bad = wire;
      bad[fl.at] ^= fl.mask;
      int rc = e.feed(bad.data(), bad.size());
      EXPECT_TRUE(e.got.empty()) << f.name << " " << fl.what;
      if (!fl.length) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string(e.r.close_reason), "MAC error") << f.name << " " << fl.what;
        EXPECT_EQ(e.r.close_code, 5);
      } else if (e.r.closed) {
        std::string why = e.r.close_reason;
        EXPECT_TRUE(why == "MAC error" || why == "bad packet length" ||
                    why == "packet length not a multiple of the block size")
            << f.name << " " << fl.what << ": " << why;
      } else {
        EXPECT_EQ(rc, 0) << "a longer length waits for more bytes";
      }
      EXPECT_LE(e.closes.size(), 1u);
    }
  }
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST(SshPacket, LengthRules) {
  // Only a packet's start is fed, so the length field alone decides. GCM needs a multiple of 16,
  // and 100 leaves 4. Plain HMAC accepts 92 because 92 + 4 is 96. Without a cipher the block is 8:
  // 12 + 4 fits, 16 + 4 doesn't. 262145 and 4 are misaligned too, so their reason shows the range
  // is checked first.
  struct Case {
    const Form* form;
    uint32_t len;
    const char* want;  // nullptr: waits for the rest
  } cases[] = {
      {&kForms[1], 262144, nullptr},
      {&kForms[1], 262145, "bad packet length"},
      {&kForms[1], 4, "bad packet length"},
      {&kForms[1], 0xFFFFFFFFu, "bad packet length"},
      {&kForms[1], 100, "packet length not a multiple of the block size"},
      {&kForms[5], 96, nullptr},  // encrypt-then-MAC aligns the length alone
      {&kForms[5], 92, "packet length not a multiple of the block size"},
      {&kForms[3], 92, nullptr},  // without it, length + 4 is aligned
      {&kForms[3], 96, "packet length not a multiple of the block size"},
      {&kNone, 12, nullptr},
      {&kNone, 16, "packet length not a multiple of the block size"},
  };
  for (const auto& c : cases) {
    Ends e(*c.form);
    Bytes head = be32(c.len);
    head.resize(c.form->cipher == CIPHER_NONE ? 8 : 16, 0);  // never the whole packet
    if (c.form->cipher == CIPHER_AES128_CTR && c.form->mac == MAC_HMAC_SHA256) {
      // The length is inside the first encrypted block.
      tp_aesctr_ctx enc{};
      // Same IV and key as set_keys makes for seed 1, so the reader decrypts c.len.
      uint8_t iv[16], key[64];
      for (int i = 0; i < 16; ++i) iv[i] = uint8_t(3 + i);
      for (int i = 0; i < 64; ++i) key[i] = uint8_t(7 + i * 5);
      tp_aesctr_init(&enc, key, 128, iv);
      tp_aesctr_xor(&enc, head.data(), 16);
      tp_aesctr_free(&enc);
    }
    int rc = e.feed(head.data(), head.size());
    if (c.want) {
      EXPECT_EQ(rc, -1) << c.form->name << " " << c.len;
      EXPECT_STREQ(e.r.close_reason, c.want) << c.form->name << " " << c.len;
      EXPECT_EQ(e.r.close_code, 2);
      ASSERT_EQ(e.closes.size(), 1u);
      EXPECT_EQ(e.closes[0].second, c.want);
    } else {
      EXPECT_EQ(rc, 0) << c.form->name << " " << c.len;
      EXPECT_FALSE(e.r.closed) << c.form->name << " " << c.len << ": " << e.r.close_reason;
    }
    EXPECT_TRUE(e.got.empty());
  }
}

TEST(SshPacket, PaddingRules) {
  // Writer: block 8 with the length inside the alignment; never below 4 bytes.
  struct Pad {
    size_t payload;
    uint8_t pad;
  } pads[] = {{12, 7}, {3, 8}, {8, 11}, {0, 11}};
  // For 12 bytes, 4 + 1 + 12 is 17, and 7 more reach 24. For 3 the sum is already 8, but zero
  // padding is too short, so a whole block is added. For 8 the sum is 13; 3 is too short, so 11.
  for (const auto& p : pads) {
    Ends e(kNone);
    e.send(payload(p.payload));
    Bytes wire = e.take();
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire[4], p.pad) << p.payload;
    EXPECT_EQ(wire.size() % 8, 0u);
    EXPECT_EQ(wire.size(), 4 + 1 + p.payload + p.pad);
  }
  for (const Form& f : kForms) {
    Ends e(f);
    // Lengths 0 to 39 reach every remainder for blocks of 8 and 16. All 40 packets pile up in
    // w.output for a single feed.
    for (size_t n = 0; n < 40; ++n) send_raw_packet(&e.w, payload(n).data(), n);
    ASSERT_EQ(e.feed(e.w.output.data, e.w.output.len), 0) << f.name;
    EXPECT_EQ(e.got.size(), 40u);
  }

  // Reader in plain-packet mode: the padding length byte is checked.
  struct Case {
    uint32_t len;
    uint8_t padlen;
    const char* want;
  } cases[] = {{12, 4, nullptr}, {12, 3, "bad padding length"}, {12, 12, "bad padding length"}, {20, 19, nullptr}};
  // The length covers the padding length byte, payload and padding: 12 with padding 4 leaves 7
  // payload bytes, padding 12 would need 13, and 20 with 19 leaves an empty payload, still
  // dispatched.
  for (const auto& c : cases) {
    Ends e(kNone);
    e.r.plain = 1;
    Bytes pk = be32(c.len);
    pk.push_back(c.padlen);
    pk.resize(4 + c.len, 0x5a);
    int rc = e.feed(pk.data(), pk.size());
    if (c.want) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(e.r.close_reason, c.want);
      EXPECT_TRUE(e.got.empty());
    } else {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(e.got.size(), 1u);
      EXPECT_EQ(e.got[0].size(), c.len - c.padlen - 1);
    }
  }
}

TEST(SshPacket, HeldMessagesLeaveAfterNewkeysUnderTheNewKeys) {
  Ends e(kForms[3], 1);
  set_keys(&e.w.next_out, kForms[0], 9);
  set_keys(&e.r.next_in, kForms[0], 9);
  e.switch_on = 21;
  e.w.kexinit_sent = 1;
  const Bytes data1 = payload(300, 94), data2 = payload(20, 96), ignore = payload(8, 2), ecdh = payload(40, 30),
              newkeys = {21};
  e.send(data1);   // held
  e.send(ignore);  // transport messages pass
  e.send(data2);   // held
  e.send(ecdh);
  e.send(newkeys);
  // Held messages take no sequence number until they leave; only ignore, ecdh and newkeys count
  // here.
  EXPECT_EQ(e.w.seq_out, 3u);
  EXPECT_GT(e.w.held.len, 0u);
  // The switch must come before flush_held, or the held messages would leave under the old keys,
  // which the reader drops after message 21.
  pkt_switch_out(&e.w);
  e.w.newkeys_sent = 1;
  flush_held(&e.w);
  EXPECT_EQ(e.w.held.len, 0u);
  EXPECT_EQ(e.w.seq_out, 5u);
  e.send(payload(10, 94));  // after NEWKEYS nothing is held
  EXPECT_EQ(e.w.seq_out, 6u);

  Bytes wire = e.take();
  // One feed crosses the key change: three packets are read with AES-CTR, then three with ChaCha20
  // after the callback switches.
  ASSERT_EQ(e.feed(wire.data(), wire.size()), 0) << e.r.close_reason;
  std::vector<Bytes> want = {ignore, ecdh, newkeys, data1, data2, payload(10, 94)};
  EXPECT_EQ(e.got, want);
  EXPECT_EQ(e.r.seq_in, 6u);
  EXPECT_EQ(e.r.in.cipher, CIPHER_CHACHAPOLY);
}

TEST(SshPacket, SequenceNumbersWrap) {
  // With exchanges at 0 the strict reader closes when its number would pass 0xFFFFFFFF; at 1 it
  // wraps to 0 and delivers the payload. The writer wraps in both passes.
  for (uint32_t exchanges : {0u, 1u}) {
    Ends e(kNone);
    e.r.plain = 1;
    e.r.strict = 1;
    e.r.exchanges = exchanges;
    e.r.seq_in = 0xFFFFFFFFu;
    e.w.seq_out = 0xFFFFFFFFu;
    e.send(payload(5));
    EXPECT_EQ(e.w.seq_out, 0u);
    Bytes wire = e.take();
    int rc = e.feed(wire.data(), wire.size());
    if (exchanges == 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(e.r.close_reason, "sequence wrapped during initial KEX");
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(e.r.seq_in, 0u);
      EXPECT_EQ(e.got.size(), 1u);
    }
  }
  // With the MAC over the sequence number, a reader one number off refuses the packet.
  Ends e(kForms[5]);
  e.r.seq_in = 1;
  e.send(payload(30));
  Bytes wire = e.take();
  EXPECT_EQ(e.feed(wire.data(), wire.size()), -1);
  EXPECT_STREQ(e.r.close_reason, "MAC error");
}

TEST(SshPacket, SocketSendAndLostPeer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Ends e(kForms[1]);
  e.w.loopback = 0;
  e.w.sock = sv[0];
  e.w.io_timeout_ms = 1000;
  const Bytes p = payload(5000);
  e.send(p);
  ASSERT_FALSE(e.w.closed);
  Bytes wire(70000);
  ssize_t n = read(sv[1], wire.data(), wire.size());
  ASSERT_GT(n, 0);
  ASSERT_EQ(e.feed(wire.data(), size_t(n)), 0);
  EXPECT_EQ(e.got, std::vector<Bytes>{p});

  // Writing to a stream socket whose peer has closed raises SIGPIPE by default, which would end
  // the test process, so surviving the next send is part of the check.
  close(sv[1]);
  e.send(p);  // the peer is gone: marked closed, no signal, no reason
  EXPECT_TRUE(e.w.closed);
  EXPECT_STREQ(e.w.close_reason, "");
  // Taken after the failed send, whose own effect on the number isn't checked.
  uint32_t seq = e.w.seq_out;
  e.send(p);
  EXPECT_EQ(e.w.seq_out, seq) << "nothing goes out once closed";
  close(sv[0]);

  Ends s(kNone);
  s.w.loopback = 0;  // and no socket at all
  s.send(p);
  EXPECT_TRUE(s.w.closed);
}

TEST(SshPacket, ReaderStopsOnDispatcherFailureAndOverflow) {
  Ends e(kForms[0]);
  // The callback stores the first payload and then returns -1, so got holds one entry although
  // dispatch failed.
  e.fail_after = 0;
  e.send(payload(10));
  e.send(payload(20));
  Bytes wire = e.take();
  EXPECT_EQ(e.feed(wire.data(), wire.size()), -1);
  EXPECT_EQ(e.got.size(), 1u);
  EXPECT_GT(e.r.input.len, 0u) << "the second packet stays unread";

  Ends o(kNone);
  // The 65 bytes below are one over this limit, so pkt_input refuses them before any packet is
  // parsed.
  o.r.input.max = 64;
  Bytes big(65, 0);
  EXPECT_EQ(o.feed(big.data(), big.size()), -1);
  EXPECT_STREQ(o.r.close_reason, "input buffer overflow");
  EXPECT_EQ(o.r.close_code, 2);
  ASSERT_EQ(o.closes.size(), 1u);
  pkt_fail(&o.r, 3, "again");  // closing twice keeps the first reason
  EXPECT_EQ(o.closes.size(), 1u);
  EXPECT_STREQ(o.r.close_reason, "input buffer overflow");
  // Once closed, the reader answers -1 even without new input.
  EXPECT_EQ(conn_feed(&o.r), -1);
}

}  // namespace
