/*
 * Checks the SMB2/3 wire layer: header fields, status names, key derivation, signatures and
 * encrypted frames. Expected values come from fixed bytes, the oracle helper or the crypto
 * primitives called directly, so the frame functions are not measured by their own output alone.
 * Dialect, signing algorithm and preauth hash live in the shared tp3c_ws; signing and verifying
 * take no dialect argument, so a WireState has to be in place before they are called. message()
 * builds the plain frames that the tests parse, sign, alter and encrypt.
 */
#include <gtest/gtest.h>

#include "suite.h"

#include <cstring>
#include <string>
#include <vector>

#include "oracle.h"
#include "tp3c_crypto.h"
#include "tp3c_wire.h"

using oracle::hex;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the bytes out and frees the buffer, so callers need no cleanup of their own; pointers
// into b are dead afterwards.
Bytes take(tp3c_buf& b) {
  EXPECT_FALSE(b.failed);
  Bytes v(b.data, b.data + b.len);
  tp3c_buf_free(&b);
  return v;
}

// A request header with a small body; reply marks SERVER_TO_REDIR.
Bytes message(uint64_t mid, bool reply = false, size_t body = 40) {
  tp3c_buf b{};
  // After the buffer come command, credits, tree id, session id and message id, the values
  // FieldsAndHeader reads back.
  hdr_build(&b, 8, 1, 0x11, 0x10000001, mid);
  Bytes body_bytes = oracle::bytes(body, unsigned(mid));
  tp3c_buf_put(&b, body_bytes.data(), body);
  Bytes m = take(b);
  if (reply) m[16] |= 1;
  return m;
}

// Clears the shared state on entry and again on exit, so a hash or dialect cannot leak into the
// next test even when an ASSERT returns early. The SMB2-only build has no algorithm field, and
// algo has no effect there.
struct WireState {
  explicit WireState(int dialect, int algo = 0) {
    std::memset(&tp3c_ws, 0, sizeof tp3c_ws);
    tp3c_ws.dialect = dialect;
#ifndef TPSMBC_SMB2_ONLY
    tp3c_ws.sign_algo = algo;
#endif
  }
  ~WireState() { std::memset(&tp3c_ws, 0, sizeof tp3c_ws); }
};

TEST(TP3C_SUITE(Wire), FieldsAndHeader) {
  tp3c_buf b{};
  tp3c_w16(&b, 0x1234);
  tp3c_w32(&b, 0xA1B2C3D4);
  tp3c_w64(&b, 0x0102030405060708ull);
  Bytes f = take(b);
  // Fields are little-endian and unpadded: 0x1234 is written as 34 12, and 2 + 4 + 8 bytes give
  // the offsets 0, 2 and 6 read below.
  EXPECT_EQ(hex(f.data(), f.size()), "3412d4c3b2a10807060504030201");
  EXPECT_EQ(tp3c_r16(f.data()), 0x1234);
  EXPECT_EQ(tp3c_r32(f.data() + 2), 0xA1B2C3D4u);
  EXPECT_EQ(tp3c_r64(f.data() + 6), 0x0102030405060708ull);
  EXPECT_EQ(tp3c_r32(nullptr), 0u);

  Bytes m = message(0x55, false, 0);
  ASSERT_EQ(m.size(), 64u);
  // The literal is split at the header's fields. The 32 zeros at the end are the 16 signature
  // bytes, still empty because hdr_build does not sign.
  EXPECT_EQ(hex(m.data(), 64),
            "fe534d42" "4000" "0100" "00000000" "0800" "0100" "00000000" "00000000"
            "5500000000000000" "00000000" "11000000" "0100001000000000" + std::string(32, '0'));
  m = message(0x55);
  // The status fills bytes 8 to 11, low byte first, so these two writes make 0xC0000016.
  m[8] = 0x16;
  m[11] = 0xC0;
  tp3c_hdr h;
  ASSERT_EQ(tp3c_hdr_parse(m.data(), m.size(), &h), 0);
  EXPECT_EQ(h.command, 8);
  EXPECT_EQ(h.status, 0xC0000016u);
  EXPECT_EQ(h.credits, 1);
  EXPECT_EQ(h.tree_id, 0x11u);
  EXPECT_EQ(h.session_id, 0x10000001u);
  EXPECT_EQ(h.message_id, 0x55u);
  EXPECT_EQ(h.is_signed, 0);
  // body points into the parsed frame and is no copy, so the header is usable only as long as the
  // frame's memory.
  EXPECT_EQ(h.body, m.data() + 64);
  EXPECT_EQ(h.body_len, 40u);

  Bytes bad_size = m, bad_id = m;
  bad_size[4] = 65;
  bad_id[0] = 0xFD;
  // One byte less than the 64-byte header is refused, however valid the bytes present are.
  EXPECT_EQ(tp3c_hdr_parse(m.data(), 63, &h), -1);
  EXPECT_EQ(tp3c_hdr_parse(bad_size.data(), bad_size.size(), &h), -1);
  EXPECT_EQ(tp3c_hdr_parse(bad_id.data(), bad_id.size(), &h), -1);
  EXPECT_EQ(tp3c_hdr_parse(nullptr, 64, &h), -1);
  EXPECT_EQ(tp3c_hdr_parse(m.data(), 64, nullptr), -1);
}

TEST(TP3C_SUITE(Wire), StatusNames) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {{0xC0000128, "FILE_CLOSED"},     {0xC0000008, "INVALID_HANDLE"},
               {0xC0000064, "NO_SUCH_USER"},    {0xC000006D, "LOGON_FAILURE"},
               {0xC0000120, "CANCELLED"},       {0xC0000480, "UNKNOWN"},
               {0x00000000, "SUCCESS"},         {0x80000006, "NO_MORE_FILES"},
               {0xDEADBEEF, "UNKNOWN"}};
  for (auto& c : cases) EXPECT_STREQ(tp3c_ntstatus_name(c.code), c.name) << std::hex << c.code;
}

// The statuses real servers answer with are named, each at the code the standard gives it
// (impacket's table of them is the reference).
TEST(TP3C_SUITE(Wire), StatusNamesOfRealServers) {
  const char* names[] = {
      "NO_SUCH_FILE", "OBJECT_NAME_NOT_FOUND", "OBJECT_PATH_NOT_FOUND", "NO_MORE_FILES", "LOGON_FAILURE",
      "BAD_NETWORK_NAME", "ACCESS_DENIED", "END_OF_FILE", "NOT_A_DIRECTORY", "FILE_IS_A_DIRECTORY",
      "SHARING_VIOLATION", "ACCOUNT_DISABLED", "PASSWORD_EXPIRED", "NETWORK_NAME_DELETED",
      "USER_SESSION_DELETED", "IO_TIMEOUT", "ACCOUNT_LOCKED_OUT", "ACCOUNT_RESTRICTION", "ACCOUNT_EXPIRED",
      "PASSWORD_MUST_CHANGE", "WRONG_PASSWORD", "NO_SUCH_USER", "INVALID_LOGON_HOURS", "BAD_NETWORK_PATH",
      "NETWORK_ACCESS_DENIED", "BAD_DEVICE_TYPE", "OBJECT_PATH_SYNTAX_BAD", "DELETE_PENDING",
      "FILE_LOCK_CONFLICT", "NOT_FOUND", "INSUFF_SERVER_RESOURCES", "TOO_MANY_OPENED_FILES",
      "INVALID_NETWORK_RESPONSE", "CONNECTION_DISCONNECTED", "CONNECTION_RESET", "PIPE_BROKEN",
      "PATH_NOT_COVERED", "STOPPED_ON_SYMLINK", "FILE_CLOSED", "CANCELLED", "INVALID_SIGNATURE",
      "NETWORK_SESSION_EXPIRED", "NOT_SUPPORTED", "FILE_NOT_AVAILABLE",
  };
  std::vector<std::string> reqs;
  // All names go to the oracle in one call, and its answers are matched to them by position. The
  // code comes back as decimal text, which stoul reads in base 10.
  for (const char* n : names) reqs.push_back(std::string("{\"op\":\"ntstatus\",\"name\":\"") + n + "\"}");
  auto answers = oracle::ask(reqs);
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string code = oracle::field(answers[i], "code");
    ASSERT_FALSE(code.empty()) << names[i] << ": " << answers[i];
    EXPECT_STREQ(tp3c_ntstatus_name(uint32_t(std::stoul(code))), names[i]) << "0x" << std::hex << std::stoul(code);
  }
}

TEST(TP3C_SUITE(Wire), SigningKeyPerDialect) {
  unsigned char sk[16], a[16];
  for (int i = 0; i < 16; ++i) sk[i] = static_cast<unsigned char>(0xA0 + i);
  // These two dialects sign with the session key itself, so the derived key must equal the input.
  for (int d : {0x0202, 0x0210}) {
    WireState ws(d);
    tp3c_signing_key(d, sk, nullptr, a);
    EXPECT_EQ(hex(a, 16), hex(sk, 16));
  }
#ifndef TPSMBC_SMB2_ONLY
  unsigned char b[16];
  {
    WireState ws(0x0300);
    tp3c_signing_key(0x0300, sk, nullptr, a);
    // The hash is changed between the two derivations to show that 3.0 and 3.0.2 ignore it and
    // give the same key.
    tp3c_ws.preauth_hash[0] ^= 1;
    tp3c_signing_key(0x0302, sk, nullptr, b);
    EXPECT_NE(hex(a, 16), hex(sk, 16));
    EXPECT_EQ(hex(a, 16), hex(b, 16));
    unsigned char want[16];
    // The length 8 counts the seven letters of SmbSign and the terminator, which is part of the
    // derivation's input.
    tp3c_kdf3_0_ctr_hmacsha256(sk, 16, "SMB2AESCMAC", "SmbSign", 8, want, 16);
    EXPECT_EQ(hex(a, 16), hex(want, 16));
  }
  {
    WireState ws(0x0311);
    Bytes neg = message(0), resp = message(0, true, 60);
    tp3c_preauth_update(neg.data(), neg.size());
    tp3c_preauth_update(resp.data(), resp.size());
    // H1 = SHA-512(zero || neg), H2 = SHA-512(H1 || resp)
    unsigned char h[64];
    // The chain starts from 64 zero bytes, and each message is hashed behind the previous digest.
    // The order of request and response therefore matters.
    Bytes in(64, 0);
    in.insert(in.end(), neg.begin(), neg.end());
    tp3c_sha512(in.data(), in.size(), h);
    in.assign(h, h + 64);
    in.insert(in.end(), resp.begin(), resp.end());
    tp3c_sha512(in.data(), in.size(), h);
    EXPECT_EQ(hex(tp3c_ws.preauth_hash, 64), hex(h, 64));
    tp3c_signing_key(0x0311, sk, nullptr, a);
    unsigned char want[16];
    // 15 is the 13 letters, the written \0 and the literal's own terminator. The cipher labels
    // below reach 17 in the same way from 15 letters.
    tp3c_kdf_ctr_hmacsha256_lbl(sk, 16, "SMBSigningKey\0", 15, h, 64, want, 16);
    EXPECT_EQ(hex(a, 16), hex(want, 16));
    // Any change to a hashed message changes the key.
    std::memset(&tp3c_ws.preauth_hash, 0, 64);
    // Cleared along with the hash so that the second run starts like the first. The one difference
    // is then the bit flipped at byte 70, which lies in the body behind the 64-byte header.
    tp3c_ws.preauth_known = 0;
    neg[70] ^= 1;
    tp3c_preauth_update(neg.data(), neg.size());
    tp3c_preauth_update(resp.data(), resp.size());
    tp3c_signing_key(0x0311, sk, nullptr, b);
    EXPECT_NE(hex(a, 16), hex(b, 16));
    // A null pointer or a zero length must leave the hash alone, so the key derived next has not
    // moved.
    tp3c_preauth_update(nullptr, 5);
    tp3c_preauth_update(resp.data(), 0);
    tp3c_signing_key(0x0311, sk, nullptr, a);
    EXPECT_EQ(hex(a, 16), hex(b, 16));
  }
  {
    // Cipher keys: 3.x labels, and 3.1.1 following the hash; the cipher does not matter.
    WireState ws(0x0300);
    unsigned char s2c[16], c2s[16], g1[16], g2[16], want[16];
    tp3c_cipher_keys(0x0300, 0, sk, s2c, c2s);
    tp3c_cipher_keys(0x0300, 1, sk, g1, g2);
    tp3c_kdf3_0_ctr_hmacsha256(sk, 16, "SMB2AESCCM", "ServerOut", 10, want, 16);
    EXPECT_EQ(hex(s2c, 16), hex(want, 16));
    // The space after ServerIn belongs to the label: with the terminator it makes ten bytes, as
    // ServerOut does. Without it the key would differ.
    tp3c_kdf3_0_ctr_hmacsha256(sk, 16, "SMB2AESCCM", "ServerIn ", 10, want, 16);
    EXPECT_EQ(hex(c2s, 16), hex(want, 16));
    EXPECT_EQ(hex(g1, 16) + hex(g2, 16), hex(s2c, 16) + hex(c2s, 16));
    tp3c_ws.dialect = 0x0311;
    std::memset(tp3c_ws.preauth_hash, 0x42, 64);
    tp3c_cipher_keys(0x0311, 1, sk, s2c, c2s);
    tp3c_kdf_ctr_hmacsha256_lbl(sk, 16, "SMBS2CCipherKey\0", 17, tp3c_ws.preauth_hash, 64, want, 16);
    EXPECT_EQ(hex(s2c, 16), hex(want, 16));
    tp3c_kdf_ctr_hmacsha256_lbl(sk, 16, "SMBC2SCipherKey\0", 17, tp3c_ws.preauth_hash, 64, want, 16);
    EXPECT_EQ(hex(c2s, 16), hex(want, 16));
  }
#endif
}

// One row for each signing method: algo is the number put into the shared state, and
// expected_sig() uses it to choose the primitive.
struct SignCase {
  int dialect, algo;
  const char* name;
};

SignCase sign_cases[] = {
    {0x0210, 0, "hmac-sha256"},
#ifndef TPSMBC_SMB2_ONLY
    {0x0300, 1, "aes-cmac"},
    {0x0311, 2, "aes-gmac"},
#endif
};

// The signature is the algorithm's MAC over the message with a zero signature field.
void expected_sig(const SignCase& c, const unsigned char key[16], Bytes m, bool reply, unsigned char out[16]) {
  // m is a copy, so the caller's frame stays as it is. The signed flag is set before the MAC is
  // computed because the flags are covered by it.
  std::memset(m.data() + 48, 0, 16);
  m[16] |= 8;
  if (c.algo == 0) {
    // HMAC-SHA256 gives 32 bytes, of which the header has room for the first 16.
    unsigned char mac[32];
    tp3c_hmac256(key, 16, m.data(), m.size(), mac);
    std::memcpy(out, mac, 16);
  }
#ifndef TPSMBC_SMB2_ONLY
  if (c.algo == 1) tp3ck_cmac(key, m.data(), m.size(), out);
  if (c.algo == 2) {
    // The GMAC nonce is the eight-byte message id from offset 24 followed by a role byte, 1 for a
    // server's reply. Request and reply share an id, and the role keeps their nonces apart.
    unsigned char iv[12] = {};
    std::memcpy(iv, m.data() + 24, 8);
    iv[8] = reply ? 1 : 0;
    tp3ck_gcm_ctx g;
    tp3ck_gcm_init(&g, key);
    tp3ck_gcm_tag_only(&g, iv, m.data(), m.size(), out);
  }
#endif
}

TEST(TP3C_SUITE(Wire), SignAndVerify) {
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 7);
  for (auto& c : sign_cases) {
    WireState ws(c.dialect, c.algo);
    for (bool reply : {false, true}) {
      Bytes m = message(0x1234, reply);
      Bytes orig = m;
      tp3c_sign_frame(key, m.data(), m.size());
      EXPECT_TRUE(m[16] & 8) << c.name;
      unsigned char want[16];
      expected_sig(c, key, orig, reply, want);
      EXPECT_EQ(hex(m.data() + 48, 16), hex(want, 16)) << c.name << " reply=" << reply;
      // Only replies go on to verification, which expects frames coming from the server.
      if (!reply) continue;
      EXPECT_EQ(tp3c_verify_frame(m.data(), m.size(), key), 1) << c.name;
      // Any flipped byte fails, and verification leaves the frame as it was.
      for (size_t i = 0; i < m.size(); ++i) {
        Bytes t = m;
        t[i] ^= 0x20;
        int v = tp3c_verify_frame(t.data(), t.size(), key);
        if (i == 16) {
          // Flipping 0x20 in the flags byte leaves the signed bit 8 set, so the expression comes
          // to 0, a wrong signature. -1 is the answer for a frame not marked as signed.
          EXPECT_EQ(v, 1 == ((t[16] & 8) != 0) ? 0 : -1) << c.name << " byte " << i;
        } else {
          EXPECT_EQ(v, 0) << c.name << " byte " << i;
        }
        // Undoing the flip and comparing the whole frame shows that verification put back whatever
        // it altered, the signature field included.
        t[i] ^= 0x20;
        EXPECT_EQ(t, m);
      }
      unsigned char other[16] = {};
      EXPECT_EQ(tp3c_verify_frame(m.data(), m.size(), other), 0);
    }
    Bytes unsigned_msg = message(9, true);
    // Three results are kept apart: 1 for a match, 0 for a wrong signature, and -1 for a frame
    // that is unsigned or shorter than a header.
    EXPECT_EQ(tp3c_verify_frame(unsigned_msg.data(), unsigned_msg.size(), key), -1);
    EXPECT_EQ(tp3c_verify_frame(unsigned_msg.data(), 63, key), -1);
    // Signing gives no result, so a frame below 64 bytes must simply stay untouched.
    Bytes tiny(63, 0);
    tp3c_sign_frame(key, tiny.data(), tiny.size());
    EXPECT_EQ(tiny, Bytes(63, 0));
  }
}

#ifndef TPSMBC_SMB2_ONLY
TEST(TP3C_SUITE(Wire), GmacRoleRefusesAReflectedRequest) {
  WireState ws(0x0311, 2);
  unsigned char key[16] = {1};
  Bytes req = message(77, false);
  tp3c_sign_frame(key, req.data(), req.size());
  // The request was signed with role 0 in its nonce, while verification computes with the server's
  // role. A client's own request sent back to it fails although key and bytes are right.
  EXPECT_EQ(tp3c_verify_frame(req.data(), req.size(), key), 0);
}

TEST(TP3C_SUITE(Wire), TransformRoundTrip) {
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(200 - i);
  for (int gcm : {0, 1}) {
    for (size_t body : {0u, 1u, 4000u}) {
      Bytes m = message(5, false, body);
      tp3c_buf out{};
      tp3c_buf_put(&out, "NBSS", 4);  // appends after what is there
      ASSERT_EQ(tp3c_encrypt_frame(key, gcm, 0x10000001, m.data(), m.size(), 5, &out), 0);
      Bytes f = take(out);
      // The four bytes already there, a 52-byte transform header and a ciphertext as long as the
      // message.
      ASSERT_EQ(f.size(), 4 + 52 + m.size());
      f.erase(f.begin(), f.begin() + 4);
      EXPECT_EQ(hex(f.data(), 4), "fd534d42");
      EXPECT_EQ(tp3c_r32(f.data() + 36), m.size());
      EXPECT_EQ(tp3c_r16(f.data() + 40), 0);
      EXPECT_EQ(tp3c_r16(f.data() + 42), 1);
      EXPECT_EQ(tp3c_r64(f.data() + 44), 0x10000001u);
      // The nonce field has 16 bytes from offset 20. GCM uses 12 of them and CCM 11, and the 4 or
      // 5 left over must be zero.
      EXPECT_EQ(hex(f.data() + 20 + (gcm ? 12 : 11), gcm ? 4 : 5), std::string(gcm ? 8 : 10, '0'));
      EXPECT_NE(Bytes(f.begin() + 52, f.end()), m);

      // The tag covers bytes 20..51 as AAD; check against the primitive directly.
      Bytes ct(f.begin() + 52, f.end()), pt = m;
      pt.push_back(0);
      unsigned char tag[16];
      if (gcm) {
        tp3ck_gcm_ctx g;
        tp3ck_gcm_init(&g, key);
        tp3ck_gcm_seal(&g, f.data() + 20, f.data() + 20, 32, pt.data(), m.size(), tag);
      } else {
        tp3ck_ccm_ctx k;
        tp3ck_ccm_init(&k, key);
        tp3ck_ccm_seal(&k, f.data() + 20, f.data() + 20, 32, pt.data(), m.size(), tag);
      }
      EXPECT_EQ(hex(tag, 16), hex(f.data() + 4, 16));

      // Decryption works in place: plain points 52 bytes into g and must not be freed. g no longer
      // holds the ciphertext afterwards, so it is copied from f again for the next call.
      Bytes g = f;
      unsigned char* plain = nullptr;
      size_t plen = 0;
      ASSERT_EQ(tp3c_decrypt_frame(g.data(), g.size(), key, gcm, 0x10000001, &plain, &plen), long(m.size()));
      EXPECT_EQ(plain, g.data() + 52);
      EXPECT_EQ(Bytes(plain, plain + plen), m);
      g = f;
      // Session id 0 accepts a frame of any session, here one carrying 0x10000001.
      EXPECT_EQ(tp3c_decrypt_frame(g.data(), g.size(), key, gcm, 0, &plain, &plen), long(m.size()));

      // x is the mask flipped into byte at, and 0 leaves the bytes alone. The foreign session row
      // changes only the expected id, and the size row is picked out by name because it clears
      // four bytes.
      struct Bad {
        const char* what;
        size_t at;
        unsigned char x;
        uint64_t sid;
      } bad[] = {{"foreign session", 0, 0, 0x20000002}, {"ciphertext", 60, 1, 0x10000001},
                 {"tag", 10, 1, 0x10000001},            {"nonce", 21, 1, 0x10000001},
                 {"protocol id", 0, 2, 0x10000001},     {"flags", 42, 2, 0x10000001},
                 {"size zero", 36, 0, 0x10000001}};
      for (auto& b : bad) {
        Bytes t = f;
        if (b.x) t[b.at] ^= b.x;
        if (!std::strcmp(b.what, "size zero")) std::memset(t.data() + 36, 0, 4);
        EXPECT_EQ(tp3c_decrypt_frame(t.data(), t.size(), key, gcm, b.sid, &plain, &plen), -1)
            << b.what << " gcm=" << gcm;
        // A failure has to reset plain, which still held the pointer from the successful call
        // before.
        EXPECT_EQ(plain, nullptr);
      }
      Bytes big = f;
      // The header now claims one byte more than the frame carries. The next check passes a bare
      // 52-byte header with no ciphertext.
      big[36] += 1;
      EXPECT_EQ(tp3c_decrypt_frame(big.data(), big.size(), key, gcm, 0, &plain, &plen), -1);
      EXPECT_EQ(tp3c_decrypt_frame(f.data(), 52, key, gcm, 0, &plain, &plen), -1);
      // Extra bytes after the ciphertext are ignored.
      Bytes extra = f;
      extra.push_back(0xEE);
      EXPECT_EQ(tp3c_decrypt_frame(extra.data(), extra.size(), key, gcm, 0, &plain, &plen), long(m.size()));
    }
  }
  // Nonces differ from frame to frame.
  Bytes m = message(1);
  tp3c_buf a{}, b{};
  // The two calls differ only in the counter before the output buffer. A caller must not repeat it
  // under one key, because a repeated nonce breaks GCM and CCM.
  tp3c_encrypt_frame(key, 1, 1, m.data(), m.size(), 1, &a);
  tp3c_encrypt_frame(key, 1, 1, m.data(), m.size(), 2, &b);
  EXPECT_NE(hex(a.data + 20, 12), hex(b.data + 20, 12));
  tp3c_buf_free(&a);
  tp3c_buf_free(&b);
  tp3c_buf failed{};
  // An output buffer that has already failed makes the call return -1, so a frame that was not
  // stored is not reported as encrypted.
  failed.failed = 1;
  EXPECT_EQ(tp3c_encrypt_frame(key, 1, 1, m.data(), m.size(), 1, &failed), -1);
}
#endif

}  // namespace
