// Primitives: known answers, stream splits and counters, GCM tag failures, big-number
// and RSA limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

#include "tpssh/crypto.h"
#include "tpssh/packet.h"
#include "tpssh/selftest.h"

namespace {

// Reads two digits per byte, high nibble first, so "4a" gives 4 << 4 | 10 = 0x4a. Input must be
// hex digits, since nothing else is rejected.
std::vector<uint8_t> hex(const char* s) {
  std::vector<uint8_t> v;
  // c | 0x20 folds upper case to lower, so 'C' and 'c' both give 12.
  auto d = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Testing s[0] before s[1] keeps an empty string from being read past its terminator; an odd
  // last digit is dropped.
  for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(d(s[0]) << 4 | d(s[1])));
  return v;
}

// Always emits lower case, so every expected string compared with the result must be lower case
// too.
std::string tohex(const uint8_t* p, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += x[p[i] >> 4];
    s += x[p[i] & 15];
  }
  return s;
}

TEST(SshCrypto, SelfTestPassesAndKeepsTheErrorText) {
  // A marker text set beforehand shows whether a passing self-test overwrites the last error.
  set_err("untouched");
  EXPECT_EQ(tp_selftest_kats(), 0);
  EXPECT_STREQ(tpssh_last_error(), "untouched");
}

TEST(SshCrypto, HashesAndHmacAgreeAcrossSplitsAndLongKeys) {
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  std::vector<uint8_t> key(131, 0xaa);
  const char* data = "Test Using Larger Than Block-Size Key - Hash Key First";
  tp_hmac256_ctx h{};
  uint8_t mac[32];
  tp_hmac256_init(&h, key.data(), key.size());
  // The 54 bytes go in as 20 and 34, so the MAC must not depend on how the message is cut.
  tp_hmac256_update(&h, data, 20);
  tp_hmac256_update(&h, data + 20, strlen(data) - 20);
  tp_hmac256_final(&h, mac);
  EXPECT_EQ(tohex(mac, 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The finishing call leaves the handle null, which is why no free follows here, unlike the kept
  // context below.
  EXPECT_EQ(h.mac, nullptr);

  // A kept context gives the same MAC again after a restart.
  tp_hmac256_init(&h, "Jefe", 4);
  // Round 0 restarts a context that has only been initialised; round 1 restarts one that has
  // already produced a MAC. Both must start from the same keyed state.
  for (int round = 0; round < 2; ++round) {
    tp_hmac256_restart(&h);
    tp_hmac256_update(&h, "what do ya want for nothing?", 28);
    tp_hmac256_final_keep(&h, mac);
    EXPECT_EQ(tohex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
  // tp_hmac256_final_keep leaves the context alive for another restart, so it has to be freed
  // explicitly.
  tp_hmac256_free(&h);

  // Incremental hashing over any split equals the one-call form.
  std::vector<uint8_t> msg(200);
  // The product is cut to a byte, so index 37 gives 259 - 256 = 3.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
  uint8_t one256[32], one512[64];
  tp_sha256(msg.data(), msg.size(), one256);
  tp_sha512(msg.data(), msg.size(), one512);
  // Splits 0 and 200 make one of the two updates empty; 63, 64 and 65 straddle the 64-byte SHA-256
  // block, and 128 is exactly one SHA-512 block.
  for (size_t split : {0, 1, 63, 64, 65, 128, 200}) {
    // Selector 0 is SHA-256 with 32 bytes of output and 1 is SHA-512 with 64, so the buffer below
    // is sized for the larger.
    for (int sel : {0, 1}) {
      tp_hash_ctx c{};
      uint8_t out[64];
      tp_hash_init(&c, sel);
      tp_hash_update(&c, msg.data(), split);
      tp_hash_update(&c, msg.data() + split, msg.size() - split);
      tp_hash_final(&c, out);
      ASSERT_EQ(tp_hash_len(sel), sel ? 64u : 32u);
      EXPECT_EQ(memcmp(out, sel ? one512 : one256, tp_hash_len(sel)), 0) << split << " " << sel;
    }
    // The dedicated SHA-256 context is run over the same split as the selectable one, against the
    // same one-call digest.
    tp_sha256_ctx s{};
    uint8_t out[32];
    tp_sha256_init(&s);
    tp_sha256_update(&s, msg.data(), split);
    tp_sha256_update(&s, msg.data() + split, msg.size() - split);
    tp_sha256_final(&s, out);
    EXPECT_EQ(memcmp(out, one256, 32), 0) << split;
  }
}

TEST(SshCrypto, ConstantTimeCompare) {
  // Returns 1 for equal, the reverse of memcmp's zero. With length 0 nothing is compared, so
  // differing strings still count as equal.
  EXPECT_EQ(tp_ct_eq("abc", "abd", 0), 1);
  EXPECT_EQ(tp_ct_eq("abc", "abc", 3), 1);
  // The difference sits in the last byte here and in the first byte below, so neither end may be
  // skipped.
  EXPECT_EQ(tp_ct_eq("abc", "abd", 3), 0);
  EXPECT_EQ(tp_ct_eq("xbc", "abc", 3), 0);
}

// The stream's counter and nonce layout, checked against libsodium's independent code,
// including a counter whose low half carries.
TEST(SshCrypto, ChaChaAndPolyAgreeWithLibsodium) {
  // sodium_init returns 1 when the library is already initialised and -1 on failure, so any
  // non-negative result is good.
  ASSERT_GE(sodium_init(), 0);
  uint8_t key[32], nonce[8];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 9 + 1);
  for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(0xa0 + i);
  // From 0xFFFFFFFF the second 64-byte block needs counter 0x100000000, so lengths above 64 force
  // the carry into the high half. The last value starts with a high half that is already non-zero.
  for (uint64_t ctr : {0ull, 1ull, 0xFFFFFFFFull, 0x1234567890ull}) {
    // 4 and 32 end inside the first block, 64 fills it, 200 is three blocks and 8 bytes, and 32768
    // is 512 whole blocks.
    for (size_t n : {4, 32, 64, 200, 32768}) {
      std::vector<uint8_t> in(n), ours(n), ref(n);
      for (size_t i = 0; i < n; ++i) in[i] = uint8_t(i);
      tp_chacha20_djb(ours.data(), in.data(), n, key, nonce, ctr);
      // Argument order differs between the two: libsodium takes nonce, counter, key, while ours
      // takes key, nonce, counter.
      crypto_stream_chacha20_xor_ic(ref.data(), in.data(), n, nonce, ctr, key);
      EXPECT_EQ(ours, ref) << ctr << " " << n;
      uint8_t t1[16], t2[16];
      tp_poly1305(t1, in.data(), n, key);
      crypto_onetimeauth_poly1305(t2, in.data(), n, key);
      EXPECT_EQ(memcmp(t1, t2, 16), 0) << n;
    }
  }
}

// SP 800-38A F.5.1 (AES-128) and F.5.5 (AES-256).
struct CtrVector {
  const char* key;
  // Must match the key string: 128 for 32 hex digits, 256 for 64.
  int bits;
  const char* ct;
};
// The last byte is ff, so the first increment already carries: ...feff becomes ...ff00 for the
// second block.
const char* kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char* kCtrPt =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(SshCrypto, CtrSplitAnywhereGivesTheStandardCiphertext) {
  const CtrVector vectors[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 128,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 256,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& v : vectors) {
    // Covers cuts inside a block, at its 16-byte edge and just past it; 0 and 64 leave one call
    // with no data.
    for (size_t split : {0, 1, 15, 16, 17, 63, 64}) {
      // The cipher works in place, so the plaintext is rebuilt for every split.
      auto key = hex(v.key), iv = hex(kCtrIv), buf = hex(kCtrPt);
      tp_aesctr_ctx c{};
      tp_aesctr_init(&c, key.data(), v.bits, iv.data());
      tp_aesctr_xor(&c, buf.data(), split);
      tp_aesctr_xor(&c, buf.data() + split, buf.size() - split);
      tp_aesctr_free(&c);
      EXPECT_EQ(tohex(buf.data(), buf.size()), v.ct) << v.bits << " split " << split;
    }
  }
  // 65 bytes in three pieces: the stream carries on into the fifth block.
  auto key = hex(vectors[0].key), iv = hex(kCtrIv);
  // XOR over zeros leaves the bare keystream in the buffers, so comparing them compares the
  // streams.
  std::vector<uint8_t> whole(80, 0), parts(80, 0);
  tp_aesctr_ctx a{}, b{};
  tp_aesctr_init(&a, key.data(), 128, iv.data());
  tp_aesctr_init(&b, key.data(), 128, iv.data());
  tp_aesctr_xor(&a, whole.data(), 80);
  tp_aesctr_xor(&b, parts.data(), 7);
  // The first 7 bytes leave 9 unused in block one. These 58 take those 9, three full blocks and 1
  // byte of the fifth, whose other 15 come from the last call.
  tp_aesctr_xor(&b, parts.data() + 7, 58);
  tp_aesctr_xor(&b, parts.data() + 65, 15);
  tp_aesctr_free(&a);
  tp_aesctr_free(&b);
  EXPECT_EQ(whole, parts);
}

TEST(SshCrypto, CtrCounterOfAllOnesWrapsToZero) {
  auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  uint8_t ctr[16], zero[16] = {}, ff[16];
  memset(ctr, 0xff, 16);
  memset(ff, 0xff, 16);
  uint8_t stream[32] = {};
  tp_aesctr_ctx c{};
  // The first block is encrypted from the all-ones counter; incrementing it must carry through all
  // 16 bytes to zero for the second block.
  tp_aesctr_init(&c, key.data(), 128, ctr);
  tp_aesctr_xor(&c, stream, 32);
  tp_aesctr_free(&c);
  tp_aes_ctx a{};
  uint8_t e_ff[16], e_zero[16];
  tp_aes_setkey(&a, key.data(), 128);
  EXPECT_EQ(a.rounds, 10u);
  // Raw block encryption of the two expected counter values gives the reference, because the
  // stream was XORed over zeros.
  tp_aes_encrypt(&a, ff, e_ff);
  tp_aes_encrypt(&a, zero, e_zero);
  tp_aes_free(&a);
  EXPECT_EQ(memcmp(stream, e_ff, 16), 0);
  EXPECT_EQ(memcmp(stream + 16, e_zero, 16), 0);
}

// McGrew and Viega's GCM test case 4: additional data and a partial last block.
TEST(SshCrypto, GcmWithAdditionalDataAndTagFailures) {
  auto key = hex("feffe9928665731c6d6a8f9467308308");
  auto iv = hex("cafebabefacedbaddecaf888");
  auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const std::string ct =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
      "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";
  // One context seals and the other opens. Each moves its own IV after a success, so both start
  // from the same one.
  tp_gcm_ctx s{}, o{};
  tp_gcm_init(&s, key.data(), 128, iv.data());
  tp_gcm_init(&o, key.data(), 128, iv.data());
  auto buf = pt;
  uint8_t tag[16];
  tp_gcm_seal(&s, aad.data(), aad.size(), buf.data(), buf.size(), tag);
  EXPECT_EQ(tohex(buf.data(), buf.size()), ct);
  EXPECT_EQ(tohex(tag, 16), "5bc94fbc3221a5db94fae95ae7121a47");

  // Bit 77 is bit 5 of byte 9; with bits 0 and 127 this touches the first, a middle and the last
  // tag byte, so a comparison of only part of the tag would be noticed.
  for (int bit : {0, 77, 127}) {
    uint8_t bad[16];
    memcpy(bad, tag, 16);
    bad[bit / 8] ^= uint8_t(1 << (bit % 8));
    // Each attempt gets a fresh copy of the ciphertext, so buf stays intact for the successful
    // open below.
    auto copy = buf;
    EXPECT_EQ(tp_gcm_open(&o, aad.data(), aad.size(), copy.data(), copy.size(), bad), -1) << bit;
    EXPECT_EQ(copy, buf) << "buffer touched by a failed open";
    EXPECT_EQ(memcmp(o.iv, iv.data(), 12), 0) << "counter moved by a failed open";
  }
  auto flipped_aad = aad;
  flipped_aad[3] ^= 1;
  EXPECT_EQ(tp_gcm_open(&o, flipped_aad.data(), aad.size(), buf.data(), buf.size(), tag), -1);
  // Succeeds on the same context after four refusals, which works only if none of them moved the
  // IV.
  ASSERT_EQ(tp_gcm_open(&o, aad.data(), aad.size(), buf.data(), buf.size(), tag), 0);
  EXPECT_EQ(buf, pt);
  // Only the success advances the counter: the last byte goes from 0x88 to 0x89, with no carry.
  EXPECT_EQ(o.iv[11], iv[11] + 1);
  tp_gcm_free(&s);
  tp_gcm_free(&o);
}

TEST(SshCrypto, GcmInvocationCounterCarriesLikeSsh) {
  auto key = hex("feffe9928665731c6d6a8f9467308308");
  uint8_t iv[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10};
  tp_gcm_ctx g{};
  tp_gcm_init(&g, key.data(), 128, iv);
  uint8_t buf[16] = {}, tag[16];
  // 256 seals take the big-endian counter from 0x10 to 0x110, so byte 11 returns to 0x10 and byte
  // 10 becomes 1. A null pointer with length 0 means no additional data.
  for (int i = 0; i < 256; ++i) tp_gcm_seal(&g, nullptr, 0, buf, sizeof buf, tag);
  EXPECT_EQ(g.iv[10], 1);
  EXPECT_EQ(g.iv[11], 0x10);
  EXPECT_EQ(memcmp(g.iv, iv, 10), 0);
  // The next seal uses the moved IV: a fresh context at that IV agrees.
  tp_gcm_ctx f{};
  // Must come before the next seal on g, which moves g.iv on again.
  tp_gcm_init(&f, key.data(), 128, g.iv);
  uint8_t a[16] = {1}, b[16] = {1}, ta[16], tb[16];
  tp_gcm_seal(&g, nullptr, 0, a, 16, ta);
  tp_gcm_seal(&f, nullptr, 0, b, 16, tb);
  EXPECT_EQ(memcmp(a, b, 16), 0);
  EXPECT_EQ(memcmp(ta, tb, 16), 0);
  // The counter is bytes 4..11 only: its carry never reaches the fixed field.
  uint8_t top[12] = {9, 9, 9, 9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  tp_gcm_ctx t{};
  tp_gcm_init(&t, key.data(), 128, top);
  tp_gcm_seal(&t, nullptr, 0, buf, sizeof buf, tag);
  const uint8_t want[12] = {9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(t.iv, want, 12), 0);
  tp_gcm_free(&g);
  tp_gcm_free(&f);
  tp_gcm_free(&t);
}

// Bytes are big-endian. The check is EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
tp_bn bn_hex(const char* h) {
  auto v = hex(h);
  tp_bn b;
  EXPECT_EQ(tp_bn_from_bytes(&b, v.data(), v.size()), 0);
  return b;
}

TEST(SshCrypto, BigNumberBytesAndLimits) {
  // The size limit applies after leading zeros: 1041 bytes with a zero in front hold 1040
  // significant ones and are accepted; once the first byte is 1, the same length is refused.
  std::vector<uint8_t> big(1041, 0x01);
  big[0] = 0;
  tp_bn b;
  EXPECT_EQ(tp_bn_from_bytes(&b, big.data(), big.size()), 0);
  EXPECT_EQ(tp_bn_bytes(&b), 1040u);
  // The top byte is 0x01 and uses one bit, hence 8320 - 7 = 8313.
  EXPECT_EQ(tp_bn_bits(&b), 1040u * 8 - 7);
  big[0] = 1;
  EXPECT_EQ(tp_bn_from_bytes(&b, big.data(), big.size()), -1);

  tp_bn x = bn_hex("000000012345");
  EXPECT_EQ(tp_bn_bytes(&x), 3u);
  uint8_t out[5];
  // Output is right-aligned in the given length and padded with zeros in front.
  tp_bn_to_bytes(&x, out, 5);
  EXPECT_EQ(tohex(out, 5), "0000012345");
  tp_bn_to_bytes(&x, out, 2);  // higher bytes dropped
  EXPECT_EQ(tohex(out, 2), "2345");

  tp_bn one, two;
  tp_bn_set_u32(&one, 1);
  tp_bn_set_u32(&two, 2);
  EXPECT_EQ(tp_bn_cmp(&one, &two), -1);
  EXPECT_EQ(tp_bn_cmp(&two, &one), 1);
  tp_bn_sub_u32(&two, 1);
  EXPECT_EQ(tp_bn_cmp(&two, &one), 0);
  tp_bn_sub_u32(&two, 1);
  EXPECT_TRUE(tp_bn_is_zero(&two));
  tp_bn carry = bn_hex("0100000000");  // 2^32: the borrow runs through a limb
  tp_bn_sub_u32(&carry, 1);
  // The emptied high limb is dropped from the count, so n falls from 2 to 1.
  EXPECT_EQ(carry.n, 1u);
  EXPECT_EQ(carry.v[0], 0xffffffffu);
}

TEST(SshCrypto, ModexpResultsAndRefusals) {
  tp_bn r, m = bn_hex("01f1"), b = bn_hex("04"), e = bn_hex("0d"), zero;
  tp_bn_set_u32(&zero, 0);
  ASSERT_EQ(tp_bn_modexp(&r, &b, &e, &m), 0);  // 4^13 mod 497
  tp_bn want;
  tp_bn_set_u32(&want, 445);
  EXPECT_EQ(tp_bn_cmp(&r, &want), 0);

  // Any exponent of zero must give 1.
  ASSERT_EQ(tp_bn_modexp(&r, &b, &zero, &m), 0);
  tp_bn_set_u32(&want, 1);
  EXPECT_EQ(tp_bn_cmp(&r, &want), 0);

  // 0x1f0 is 496; an even modulus is refused, and so is a zero one below.
  tp_bn even = bn_hex("01f0");
  EXPECT_EQ(tp_bn_modexp(&r, &b, &e, &even), -1);
  // The base must already be smaller than the modulus; it is refused, not reduced.
  EXPECT_EQ(tp_bn_modexp(&r, &m, &e, &m), -1);  // base equal to the modulus
  EXPECT_EQ(tp_bn_modexp(&r, &b, &e, &zero), -1);

  // Full width: (2^8191 + 1) - 1 squared mod itself is 1.
  std::vector<uint8_t> mb(1024, 0);
  // Top and bottom bits set make the modulus 2^8191 + 1, a full 8192 bits wide and odd as
  // required.
  mb[0] = 0x80;
  mb[1023] = 1;
  tp_bn mm, bb, ee;
  tp_bn_from_bytes(&mm, mb.data(), mb.size());
  bb = mm;
  // The base is the modulus minus 1, the largest one accepted. It is congruent to -1, so its
  // square is 1, the value want still holds from the zero-exponent case.
  tp_bn_sub_u32(&bb, 1);
  tp_bn_set_u32(&ee, 2);
  ASSERT_EQ(tp_bn_modexp(&r, &bb, &ee, &mm), 0);
  EXPECT_EQ(tp_bn_cmp(&r, &want), 0);
}

}  // namespace
