/*
 * Checks the digests, MACs, key derivation and ciphers in two ways: against published vectors, and
 * against a reference that the oracle helper asks. The reference tests collect all requests first,
 * ask once and match the answers by index. Streaming contexts go through init, update and final,
 * and the tests split the input unevenly to show that the pieces do not matter. Cipher contexts
 * are keyed once and then seal or open a buffer in place. AES, the SHA-512 checks and the
 * reference comparisons are built only when TPSMBC_SMB2_ONLY is not defined.
 */
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "suite.h"

#include <cstring>
#include <string>
#include <vector>

#include "oracle.h"
#include "tp3c_crypto.h"

using oracle::hex;

namespace {

// Makes a std::string so that + '\0' appends a byte; on a bare literal it would be pointer
// arithmetic. It stops at the first NUL, so text with NULs inside is built with an explicit length
// instead.
std::string S(const char* s) { return s; }

// MD4 and RC4 come from the legacy provider in our own library context; the
// process's default context must not gain it.
TEST(TP3C_SUITE(Crypto), SelftestPassesWithoutTouchingTheDefaultContext) {
  EXPECT_EQ(tp3c_selftest_run(), 0);
  // Checked after the self-test, since that run is what could have loaded the provider into the
  // default context.
  EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
}

TEST(TP3C_SUITE(Crypto), DigestKnownAnswers) {
  // Sized for the longest digest here, the 64 bytes of SHA-512.
  unsigned char out[64];
  // FIPS 180-4 two-block message, fed in uneven pieces through the streaming API.
  const char* m = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  tp3c_sha256_ctx c;
  tp3c_sha256_init(&c);
  tp3c_sha256_update(&c, m, 5);
  // An update of no bytes must leave the state as it was.
  tp3c_sha256_update(&c, m + 5, 0);
  tp3c_sha256_update(&c, m + 5, std::strlen(m) - 5);
  tp3c_sha256_final(&c, out);
  EXPECT_EQ(hex(out, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // MD4 and MD5 share one signature and a 16-byte result, so one table covers both.
  struct Md {
    void (*fn)(const void*, size_t, unsigned char*);
    const char *in, *want;
  } mds[] = {
      {tp3c_md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {tp3c_md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {tp3c_md4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {tp3c_md4, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (auto& d : mds) {
    d.fn(d.in, std::strlen(d.in), out);
    EXPECT_EQ(hex(out, 16), d.want) << d.in;
  }
#ifndef TPSMBC_SMB2_ONLY
  tp3c_sha512("", 0, out);
  EXPECT_EQ(hex(out, 64),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  tp3c_sha512_ctx s;
  tp3c_sha512_init(&s);
  tp3c_sha512_update(&s, "a", 1);
  tp3c_sha512_update(&s, "bc", 2);
  tp3c_sha512_final(&s, out);
  // Compares only the first 8 bytes, which are 16 hex digits.
  EXPECT_EQ(hex(out, 64).substr(0, 16), "ddaf35a193617aba");
#endif
}

TEST(TP3C_SUITE(Crypto), HmacKeysAroundTheBlockSize) {
  // A key longer than the block is replaced by its digest; one of exactly the block is not.
  for (size_t len : {64u, 65u, 131u}) {
    std::vector<unsigned char> key = oracle::bytes(len, unsigned(len));
    unsigned char a[32], b[32], kd[32];
    tp3c_hmac256(key.data(), len, "data", 4, a);
    tp3c_sha256(key.data(), len, kd);
    tp3c_hmac256(kd, 32, "data", 4, b);
    // At 64 bytes the key is used as it is, so the MAC differs from the one keyed with its digest.
    // At 65 and 131 bytes the digest replaces the key and the two MACs must be equal.
    EXPECT_EQ(std::memcmp(a, b, 32) == 0, len > 64) << len;
  }
  // RFC 4231 case 6 (131-byte key) and RFC 2202 case 6 for HMAC-MD5 (80-byte key).
  std::vector<unsigned char> k131(131, 0xaa), k80(80, 0xaa);
  const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
  unsigned char out[64];
  tp3c_hmac256(k131.data(), 131, big, std::strlen(big), out);
  EXPECT_EQ(hex(out, 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  tp3c_hmacmd5(k80.data(), 80, big, std::strlen(big), out);
  EXPECT_EQ(hex(out, 16), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  // Streaming equals one-shot, and an empty key is a key of zeros.
  tp3c_hmacmd5_ctx m;
  // HMAC pads a short key with zeros up to the 64-byte block, so an empty key must give the same
  // MAC as 64 zero bytes.
  tp3c_hmacmd5_init(&m, "", 0);
  tp3c_hmacmd5_update(&m, "ab", 2);
  tp3c_hmacmd5_update(&m, "c", 1);
  tp3c_hmacmd5_final(&m, out);
  unsigned char one[16], zeros[64] = {};
  tp3c_hmacmd5(zeros, 64, "abc", 3, one);
  EXPECT_EQ(hex(out, 16), hex(one, 16));
#ifndef TPSMBC_SMB2_ONLY
  // The SHA-512 block is 128 bytes, so here the change comes between 128 and 129.
  for (size_t len : {128u, 129u}) {
    std::vector<unsigned char> key = oracle::bytes(len, unsigned(len));
    unsigned char a[64], b[64], kd[64];
    tp3c_hmac512(key.data(), len, "data", 4, a);
    tp3c_sha512(key.data(), len, kd);
    tp3c_hmac512(kd, 64, "data", 4, b);
    EXPECT_EQ(std::memcmp(a, b, 64) == 0, len > 128) << len;
  }
  tp3c_hmac512(k131.data(), 131, big, std::strlen(big), out);
  EXPECT_EQ(hex(out, 64).substr(0, 32), "80b24263c7c1a3ebb71493c1dd7be8b4");
#endif
}

TEST(TP3C_SUITE(Crypto), Rc4ContinuesTheStream) {
  // RFC 6229, 128-bit key 0102...10: keystream at offsets 0 and 16.
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i + 1);
  tp3c_rc4_state st;
  tp3c_rc4_init(&st, key, 16);
  // Encrypting zeros leaves the bare keystream in the buffer.
  unsigned char ks[32] = {};
  // 7 and 25 bytes make the 32 expected. The second call must go on at byte 7; a restart of the
  // stream would show from there on.
  tp3c_rc4(&st, ks, 7);
  tp3c_rc4(&st, ks + 7, 25);
  EXPECT_EQ(hex(ks, 32), "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c");
}

TEST(TP3C_SUITE(Crypto), KdfLayouts) {
  unsigned char k16[16] = {}, out[40], ref[32];
  // Builds one HMAC input by hand and leaves the MAC in ref: a four-byte big-endian counter, the
  // label, the context, and the length 0x80, that is 128 bits. It adds no separator, so callers
  // must put each zero byte into the label or the context themselves.
  auto manual = [&](const std::string& label, const std::string& ctx, uint32_t i) {
    std::string in = std::string("\0\0\0", 3) + char(i) + label + ctx + std::string("\0\0\0\x80", 4);
    tp3c_hmac256(k16, 16, in.data(), in.size(), ref);
  };
  // 40 bytes: counters 1 and 2, 8 bytes of the second, L still 128.
  tp3c_kdf_ctr_hmacsha256(k16, 16, "SMB2AESCMAC", "SmbSign", 8, out, 40);
  manual(S("SMB2AESCMAC") + '\0', S("SmbSign") + '\0', 1);
  EXPECT_EQ(hex(out, 32), hex(ref, 32));
  manual(S("SMB2AESCMAC") + '\0', S("SmbSign") + '\0', 2);
  // 40 bytes take all 32 of the first block and 8 of the second.
  EXPECT_EQ(hex(out + 32, 8), hex(ref, 8));
  // The 16-byte path (through EVP's KBKDF) agrees with the loop's first block.
  unsigned char k16out[16];
  tp3c_kdf_ctr_hmacsha256(k16, 16, "SMB2AESCMAC", "SmbSign", 8, k16out, 16);
  EXPECT_EQ(hex(k16out, 16), hex(out, 16));
  // A NULL label feeds no bytes.
  tp3c_kdf_ctr_hmacsha256(k16, 16, nullptr, "ctx", 3, out, 16);
  manual("", "ctx", 1);
  EXPECT_EQ(hex(out, 16), hex(ref, 16));
  unsigned char untouched[4] = {1, 2, 3, 4};
  // An output length of 0 must write nothing.
  tp3c_kdf_ctr_hmacsha256(k16, 16, "x", "", 0, untouched, 0);
  EXPECT_EQ(untouched[0], 1);
#ifndef TPSMBC_SMB2_ONLY
  // The 3.0 layout still feeds the separator after a NULL label.
  tp3c_kdf3_0_ctr_hmacsha256(k16, 16, nullptr, "ctx", 3, out, 16);
  // The leading zero byte is the separator, placed in the context because the label is empty.
  manual(S(""), std::string("\0ctx", 4), 1);
  EXPECT_EQ(hex(out, 16), hex(ref, 16));
  tp3c_kdf3_0_ctr_hmacsha256(k16, 16, "SMB2AESCCM", "ServerIn ", 10, out, 40);
  // This layout has two zero bytes between label and context: the label's terminator and the
  // separator. The context has 10 bytes, nine characters and a NUL, which makes 11 with the
  // separator in front.
  manual(S("SMB2AESCCM") + '\0', std::string("\0ServerIn \0", 11), 2);
  EXPECT_EQ(hex(out + 32, 8), hex(ref, 8));
  // The label comes with its length, so both trailing zeros are fed and none is added.
  tp3c_kdf_ctr_hmacsha256_lbl(k16, 16, "ab\0\0", 4, "c", 1, out, 16);
  manual(std::string("ab\0\0", 4), "c", 1);
  EXPECT_EQ(hex(out, 16), hex(ref, 16));
  // A null label feeds nothing, even with a length of 5 beside it.
  tp3c_kdf_ctr_hmacsha256_lbl(k16, 16, nullptr, 5, "c", 1, out, 16);
  manual("", "c", 1);
  EXPECT_EQ(hex(out, 16), hex(ref, 16));
#endif
}

TEST(TP3C_SUITE(Crypto), CompareAndWipe) {
  // 1 means equal and 0 different, the reverse of memcmp. The difference in the third byte does
  // not count at length 2, and at length 0 any two buffers are equal.
  EXPECT_EQ(tp3c_ct_equal("abc", "abd", 3), 0);
  EXPECT_EQ(tp3c_ct_equal("abc", "abd", 2), 1);
  EXPECT_EQ(tp3c_ct_equal("x", "y", 0), 1);
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  tp3c_wipe(b, 8);
  EXPECT_EQ(hex(b, 8), "0000000000000000");
  unsigned char r1[16] = {}, r2[16] = {};
  EXPECT_EQ(tp3c_random(r1, 16), 0);
  EXPECT_EQ(tp3c_random(r2, 16), 0);
  // Two random values of 16 bytes match with a chance of 1 in 2^128, so a match means the
  // generator repeats itself.
  EXPECT_NE(hex(r1, 16), hex(r2, 16));
}

#ifndef TPSMBC_SMB2_ONLY
TEST(TP3C_SUITE(Crypto), AesAndCmacKnownAnswers) {
  // RFC 4493 examples: 0, 16, 40 and 64 bytes.
  auto key = oracle::unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto msg = oracle::unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    size_t n;
    const char* want;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  unsigned char out[16];
  for (auto& c : cases) {
    tp3ck_cmac(key.data(), msg.data(), c.n, out);
    EXPECT_EQ(hex(out, 16), c.want) << c.n;
    tp3ck_cmac_ctx s;
    tp3ck_cmac_init(&s, key.data());
    // Splits at a third of the length, so 40 bytes go in as 13 and 27 and no split falls on a
    // block boundary. For the empty message both updates have length 0.
    tp3ck_cmac_update(&s, msg.data(), c.n / 3);
    tp3ck_cmac_update(&s, msg.data() + c.n / 3, c.n - c.n / 3);
    tp3ck_cmac_final(&s, out);
    EXPECT_EQ(hex(out, 16), c.want) << "streamed " << c.n;
  }
  // Around the block size: a complete last block (K1) against a padded one (K2).
  std::vector<size_t> lens = {1, 15, 16, 17, 31, 32, 33, 1000};
  std::vector<std::string> reqs;
  auto data = oracle::bytes(1000, 3);
  for (size_t n : lens)
    reqs.push_back("{\"op\":\"cmac\",\"key\":\"" + hex(key.data(), 16) + "\",\"msg\":\"" + hex(data.data(), n) + "\"}");
  auto answers = oracle::ask(reqs);
  for (size_t i = 0; i < lens.size(); ++i) {
    tp3ck_cmac(key.data(), data.data(), lens[i], out);
    EXPECT_EQ(hex(out, 16), oracle::field(answers[i], "mac")) << lens[i];
  }

  tp3ck_aes128 aes;
  // One key setup serves both encryption and decryption below.
  tp3ck_aes128_setkey(&aes, key.data());
  unsigned char ct[16], pt[16];
  tp3ck_aes128_encrypt(&aes, msg.data(), ct);
  EXPECT_EQ(hex(ct, 16), "3ad77bb40d7a3660a89ecaf32466ef97");
  tp3ck_aes128_decrypt(&aes, ct, pt);
  EXPECT_EQ(hex(pt, 16), hex(msg.data(), 16));
}

TEST(TP3C_SUITE(Crypto), GcmKnownAnswersAndGmac) {
  // SP 800-38D test case 2 (one zero block) and the GMAC vector of case 4's AAD alone.
  unsigned char zero[16] = {}, buf[16] = {}, tag[16];
  tp3ck_gcm_ctx g;
  tp3ck_gcm_init(&g, zero);
  // Seals in place: the buffer goes in as plaintext and comes out as ciphertext, and the open
  // below turns it back.
  tp3ck_gcm_seal(&g, zero, nullptr, 0, buf, 16, tag);
  EXPECT_EQ(hex(buf, 16), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(tag, 16), "ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(tp3ck_gcm_open(&g, zero, nullptr, 0, buf, 16, tag), 0);
  EXPECT_EQ(hex(buf, 16), hex(zero, 16));
  // GMAC is the tag over AAD with nothing encrypted.
  auto aad = oracle::bytes(77, 5);
  auto iv = oracle::bytes(12, 6);
  unsigned char t1[16], t2[16];
  tp3ck_gcm_tag_only(&g, iv.data(), aad.data(), aad.size(), t1);
  // With no data the buffer may be null, and the tag must equal the one from the tag-only call.
  tp3ck_gcm_seal(&g, iv.data(), aad.data(), aad.size(), nullptr, 0, t2);
  EXPECT_EQ(hex(t1, 16), hex(t2, 16));
}

// One combination to try: GCM or, if false, CCM, with the lengths of the additional data and of
// the message in bytes.
struct AeadCase {
  bool gcm;
  size_t aad, n;
};

// Seals random inputs of boundary lengths and compares with python3-cryptography.
TEST(TP3C_SUITE(Crypto), AeadAgreesWithReference) {
  // Two ciphers, two additional-data lengths and seven message lengths make 28 cases. The message
  // lengths lie around the 16-byte block, plus none, four blocks and a long one.
  std::vector<AeadCase> cases;
  for (bool gcm : {true, false})
    for (size_t aad : {0u, 32u})
      for (size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 1000u}) cases.push_back({gcm, aad, n});
  std::vector<std::string> reqs;
  std::vector<std::vector<unsigned char>> keys, nonces, aads, pts;
  unsigned seed = 1;
  for (auto& c : cases) {
    // Each input takes a seed of its own, so the bytes differ between inputs.
    keys.push_back(oracle::bytes(16, seed++));
    // GCM takes a nonce of 12 bytes here and CCM one of 11.
    nonces.push_back(oracle::bytes(c.gcm ? 12 : 11, seed++));
    aads.push_back(oracle::bytes(c.aad, seed++));
    pts.push_back(oracle::bytes(c.n, seed++));
    reqs.push_back(std::string("{\"op\":\"") + (c.gcm ? "gcm" : "ccm") + "\",\"key\":\"" +
                   hex(keys.back().data(), 16) + "\",\"nonce\":\"" + hex(nonces.back().data(), nonces.back().size()) +
                   "\",\"aad\":\"" + hex(aads.back().data(), c.aad) + "\",\"pt\":\"" +
                   hex(pts.back().data(), c.n) + "\"}");
  }
  auto answers = oracle::ask(reqs);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    // A copy, because sealing overwrites the buffer with ciphertext.
    std::vector<unsigned char> buf = pts[i];
    buf.push_back(0);  // room so that an empty message has a valid pointer
    unsigned char tag[16];
    if (c.gcm) {
      tp3ck_gcm_ctx g;
      tp3ck_gcm_init(&g, keys[i].data());
      tp3ck_gcm_seal(&g, nonces[i].data(), aads[i].data(), c.aad, buf.data(), c.n, tag);
    } else {
      tp3ck_ccm_ctx k;
      tp3ck_ccm_init(&k, keys[i].data());
      tp3ck_ccm_seal(&k, nonces[i].data(), aads[i].data(), c.aad, buf.data(), c.n, tag);
    }
    std::string what = std::string(c.gcm ? "gcm" : "ccm") + " aad=" + std::to_string(c.aad) + " n=" + std::to_string(c.n);
    EXPECT_EQ(hex(buf.data(), c.n), oracle::field(answers[i], "ct")) << what;
    EXPECT_EQ(hex(tag, 16), oracle::field(answers[i], "tag")) << what;
  }
}

// A flipped bit anywhere is refused; GCM leaves the ciphertext, CCM zeroes the buffer.
TEST(TP3C_SUITE(Crypto), AeadRefusesTampering) {
  // One 12-byte nonce serves both ciphers; the CCM cases above pass only 11 bytes.
  auto key = oracle::bytes(16, 9), nonce = oracle::bytes(12, 10), aad = oracle::bytes(32, 11);
  for (bool gcm : {true, false}) {
    for (size_t n : {0u, 48u}) {
      for (int where : {0, 1, 2}) {  // tag, ciphertext, AAD
        // An empty message has no ciphertext byte to flip.
        if (where == 1 && n == 0) continue;
        std::vector<unsigned char> buf = oracle::bytes(n, 12);
        buf.push_back(0);
        unsigned char tag[16];
        tp3ck_gcm_ctx g;
        tp3ck_ccm_ctx k;
        tp3ck_gcm_init(&g, key.data());
        tp3ck_ccm_init(&k, key.data());
        if (gcm)
          tp3ck_gcm_seal(&g, nonce.data(), aad.data(), 32, buf.data(), n, tag);
        else
          tp3ck_ccm_seal(&k, nonce.data(), aad.data(), 32, buf.data(), n, tag);
        std::vector<unsigned char> a = aad;
        // Flips one bit in the last byte of the tag, so a comparison that stops early would be
        // noticed. The additional data is changed in its last byte too.
        if (where == 0) tag[15] ^= 0x80;
        if (where == 1) buf[n / 2] ^= 0x01;
        if (where == 2) a[31] ^= 0x02;
        // Taken after the change, so GCM is compared with the bytes that open was really given.
        std::vector<unsigned char> sent = buf;
        int rc = gcm ? tp3ck_gcm_open(&g, nonce.data(), a.data(), 32, buf.data(), n, tag)
                     : tp3ck_ccm_open(&k, nonce.data(), a.data(), 32, buf.data(), n, tag);
        EXPECT_EQ(rc, -1) << gcm << " " << n << " " << where;
        // The GCM tag covers the ciphertext, so it can be checked with the buffer untouched. The
        // CCM tag covers the plaintext, which must be decrypted first, so after a mismatch the
        // buffer is zeroed and no unverified plaintext is left in it.
        if (gcm)
          EXPECT_EQ(hex(buf.data(), n), hex(sent.data(), n)) << "ciphertext kept";
        else
          EXPECT_EQ(hex(buf.data(), n), std::string(2 * n, '0')) << "buffer zeroed";
      }
    }
  }
}

TEST(TP3C_SUITE(Crypto), KdfAgreesWithReference) {
  struct Case {
    std::string label, context;
    // If true, the reference puts a zero byte between label and context. The other two labels
    // already end in that byte: "SMBSigningKey" has 13 characters, and with its terminator and the
    // separator it makes 15. Their contexts have 64 bytes, the size of a SHA-512 hash.
    bool sep;
  } cases[] = {
      {S("SMB2AESCMAC") + '\0', S("SmbSign") + '\0', true},
      {S("SMB2AESCCM") + '\0', S("ServerOut") + '\0', true},
      {std::string("SMBSigningKey\0\0", 15), std::string(64, '\x5a'), false},
      {std::string("SMBC2SCipherKey\0\0", 17), std::string(64, '\x11'), false},
  };
  std::vector<std::string> reqs;
  auto key = oracle::bytes(16, 77);
  for (auto& c : cases)
    reqs.push_back("{\"op\":\"kbkdf\",\"key\":\"" + hex(key.data(), 16) + "\",\"label\":\"" +
                   hex(c.label.data(), c.label.size()) + "\",\"context\":\"" +
                   hex(c.context.data(), c.context.size()) + "\",\"sep\":" + (c.sep ? "true" : "false") + "}");
  auto answers = oracle::ask(reqs);
  for (size_t i = 0; i < 4; ++i) {
    unsigned char out[16];
    auto& c = cases[i];
    // c_str() hands over the label without a length, so the function feeds the terminator and the
    // separator itself. The other call gets the exact length and adds nothing.
    if (c.sep)
      tp3c_kdf3_0_ctr_hmacsha256(key.data(), 16, c.label.c_str(), c.context.data(), c.context.size(), out, 16);
    else
      tp3c_kdf_ctr_hmacsha256_lbl(key.data(), 16, c.label.data(), c.label.size(), c.context.data(),
                                  c.context.size(), out, 16);
    EXPECT_EQ(hex(out, 16), oracle::field(answers[i], "key")) << i;
  }
}
#endif

}  // namespace
