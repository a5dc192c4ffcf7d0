/*
 * Checks the NTLM client messages, their SPNEGO wrapping and the matching verifier against
 * hand-built bytes and an external reference script. A CHALLENGE assembled byte by byte goes
 * through the parser, the parsed result feeds the AUTHENTICATE builder, and the message that comes
 * out is judged by field offsets, by the verifier and by the script. The verifier's server
 * challenge is process-wide state: it must equal the one inside the CHALLENGE before a message is
 * verified, and the test that changes it puts it back. Key exchange is switched through an
 * environment variable, held for one scope at a time.
 */
#include <gtest/gtest.h>

#include "suite.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oracle.h"
#include "tp3c_crypto.h"
#include "tp3c_ntlm.h"

using oracle::hex;

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kServerChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes take(tp3c_buf& b) {
  EXPECT_FALSE(b.failed);
  Bytes v(b.data, b.data + b.len);
  tp3c_buf_free(&b);
  return v;
}

// Little-endian read without a bounds check. The top byte is widened before its shift because as
// an int a value such as 0xA0 would run into the sign bit.
uint32_t r32(const Bytes& m, size_t at) { return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | uint32_t(m[at + 3]) << 24; }
uint16_t r16(const Bytes& m, size_t at) { return uint16_t(m[at] | m[at + 1] << 8); }

// A CHALLENGE message with the given target info at offset 48.
Bytes challenge_msg(const Bytes& ti, uint32_t flags = 0x00008205) {
  // The signature, type 2 and an empty target name field make 20 bytes, which puts the flags at
  // 20, the challenge at 24 and the target info length, maximum and offset at 40, 42 and 44.
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<unsigned char>(flags >> (8 * i)));
  m.insert(m.end(), kServerChallenge, kServerChallenge + 8);
  m.resize(40, 0);
  m.push_back(static_cast<unsigned char>(ti.size()));
  m.push_back(static_cast<unsigned char>(ti.size() >> 8));
  m.push_back(static_cast<unsigned char>(ti.size()));
  m.push_back(static_cast<unsigned char>(ti.size() >> 8));
  m.push_back(ti.empty() ? 0 : 48);
  m.resize(48, 0);
  m.insert(m.end(), ti.begin(), ti.end());
  return m;
}

// A list of pairs, each a two-byte id, a two-byte length and the value, closed by an empty pair:
// 12 + 12 + 12 + 4 = 40 bytes.
Bytes target_info() {
  Bytes ti = {2, 0, 8, 0, 'F', 0, 'A', 0, 'K', 0, 'E', 0, 1, 0, 8, 0, 'F', 0, 'A', 0, 'K', 0, 'E', 0,
              7, 0, 8, 0, 0, 0, 0x6d, 0xc6, 0x47, 0x17, 0xda, 0x01, 0, 0, 0, 0};
  return ti;
}

tp3c_ntlm_challenge parsed_challenge() {
  tp3c_ntlm_challenge ch;
  Bytes m = challenge_msg(target_info());
  EXPECT_EQ(tp3c_ntlm_parse_type2(m.data(), m.size(), &ch), 0);
  return ch;
}

// offer_kex: the server's CHALLENGE offers key exchange, as it does when asked for it.
Bytes type3(const char* domain, const char* user, const char* password, unsigned char key[16],
            bool offer_kex = true) {
  tp3c_ntlm_challenge ch = parsed_challenge();
  if (offer_kex) ch.flags |= 0x40000000u;
  tp3c_buf b{};
  EXPECT_EQ(tp3c_ntlm_build_type3(&ch, domain, user, password, 1700000000, &b, key), 0);
  return take(b);
}

// Holds the switch for the lifetime of the object, so it must be a named local that covers the
// build call. The destructor unsets the variable whatever it held before.
struct KeyExchange {
  explicit KeyExchange(bool on) {
    if (on)
      setenv("TPSMB3C_KEYEXCH", "1", 1);
    else
      unsetenv("TPSMB3C_KEYEXCH");
  }
  ~KeyExchange() { unsetenv("TPSMB3C_KEYEXCH"); }
};

TEST(TP3C_SUITE(Ntlm), NegotiateAndItsSpnegoToken) {
  tp3c_buf b{};
  ASSERT_EQ(tp3c_ntlm_build_type1(&b), 0);
  Bytes t1 = take(b);
  ASSERT_EQ(t1.size(), 32u);
  EXPECT_EQ(hex(t1.data(), 16), "4e544c4d5353500001000000010408a0");
  ASSERT_EQ(tp3c_spnego_wrap_type1(t1.data(), t1.size(), &b), 0);
  Bytes tok = take(b);
  ASSERT_EQ(tok.size(), 66u);
  // Each DER length counts what follows it: 0x22 is 2 + 32 for the token, 0x34 is 16 for the
  // mechanism list and 2 + 34, 0x36 is 2 + 52, and 0x40 is 8 for the OID and 2 + 54. With the
  // first two bytes that makes 66.
  EXPECT_EQ(hex(tok.data(), 34),
            "6040" "06062b0601050502" "a036" "3034" "a00e300c060a2b06010401823702020a" "a222" "0420");
  EXPECT_EQ(Bytes(tok.end() - 32, tok.end()), t1);
}

TEST(TP3C_SUITE(Ntlm), ResponseTokenLengthForms) {
  // Lengths cross the one-, 0x81- and 0x82-byte forms; each unwraps back to the token.
  for (size_t n : {8u, 120u, 200u, 300u, 1000u}) {
    // A length of 200 is written as 81 C8 and one of 300 as 82 01 2C, so the wrapper's own size
    // changes with the token.
    Bytes t(n, 0x33);
    std::memcpy(t.data(), "NTLMSSP", 8);
    tp3c_buf b{};
    tp3c_spnego_wrap_type3(t.data(), n, &b);
    Bytes w = take(b);
    EXPECT_EQ(w[0], 0xA1);
    const unsigned char* tok;
    size_t len;
    int raw;
    ASSERT_EQ(tp3c_spnego_unwrap_resp(w.data(), w.size(), &tok, &len, &raw), 0) << n;
    EXPECT_EQ(len, n);
    EXPECT_EQ(raw, 0);
    EXPECT_EQ(std::memcmp(tok, t.data(), n), 0);
  }
}

TEST(TP3C_SUITE(Ntlm), UnwrapEdges) {
  Bytes ntlm = challenge_msg({});
  const unsigned char* tok;
  size_t len;
  int raw = 7;
  ASSERT_EQ(tp3c_spnego_unwrap_resp(ntlm.data(), ntlm.size(), &tok, &len, &raw), 0);
  EXPECT_EQ(raw, 1);
  // The token is a pointer into the input, not a copy, so the input must outlive it.
  EXPECT_EQ(tok, ntlm.data());
  EXPECT_EQ(len, ntlm.size());

  // Lengths are written as one byte, which is valid up to 127. The largest inner here is 5 + 14 +
  // 52 = 71 bytes, giving 73 in the outer length.
  auto wrap = [](Bytes inner) {
    Bytes seq = {0x30, static_cast<unsigned char>(inner.size())};
    seq.insert(seq.end(), inner.begin(), inner.end());
    Bytes out = {0xA1, static_cast<unsigned char>(seq.size())};
    out.insert(out.end(), seq.begin(), seq.end());
    return out;
  };
  Bytes neg = {0xA0, 0x03, 0x0A, 0x01, 0x01};
  Bytes mech = {0xA1, 0x0C, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
  Bytes good = {0xA2, static_cast<unsigned char>(ntlm.size() + 2), 0x04, static_cast<unsigned char>(ntlm.size())};
  good.insert(good.end(), ntlm.begin(), ntlm.end());
  Bytes inner = neg;
  inner.insert(inner.end(), mech.begin(), mech.end());
  inner.insert(inner.end(), good.begin(), good.end());
  Bytes full = wrap(inner);
  ASSERT_EQ(tp3c_spnego_unwrap_resp(full.data(), full.size(), &tok, &len, &raw), 0);
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(len, ntlm.size());

  Bytes not_ntlm = {0xA2, 0x0C, 0x04, 0x0A, 'N', 'O', 'T', 'N', 'T', 'L', 'M', 0, 1, 2};
  Bytes no_token = neg;
  // In the overrun row the element announces 9 bytes where 3 remain; the last row is one byte
  // shorter than the 8-byte signature.
  struct Case {
    const char* what;
    Bytes in;
  } bad[] = {
      {"token without the NTLM signature", wrap(not_ntlm)},
      {"no responseToken", wrap(no_token)},
      {"cut short", Bytes(full.begin(), full.end() - 1)},
      {"wrong outer tag", [&] { Bytes x = full; x[0] = 0xA0; return x; }()},
      {"element past the sequence", wrap({0xA0, 0x09, 0x0A, 0x01, 0x01})},
      {"too short", Bytes(7, 0xA1)},
  };
  for (auto& c : bad) EXPECT_EQ(tp3c_spnego_unwrap_resp(c.in.data(), c.in.size(), &tok, &len, &raw), -1) << c.what;
  // The successful call above left tok set, so a refusal has to clear it.
  EXPECT_EQ(tok, nullptr);
  EXPECT_EQ(tp3c_spnego_unwrap_resp(nullptr, 10, &tok, &len, &raw), -1);
}

TEST(TP3C_SUITE(Ntlm), ChallengeParseEdges) {
  tp3c_ntlm_challenge ch;
  Bytes m = challenge_msg({});
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ(tp3c_ntlm_parse_type2(m.data(), 47, &ch), -1);
  ASSERT_EQ(tp3c_ntlm_parse_type2(m.data(), 48, &ch), 0);
  EXPECT_EQ(ch.target_info_len, 0u);
  EXPECT_EQ(ch.flags, 0x00008205u);
  EXPECT_EQ(hex(ch.server_challenge, 8), "0102030405060708");

  Bytes ti = target_info();
  m = challenge_msg(ti);
  ASSERT_EQ(tp3c_ntlm_parse_type2(m.data(), m.size(), &ch), 0);
  EXPECT_EQ(Bytes(ch.target_info, ch.target_info + ch.target_info_len), ti);
  EXPECT_EQ(tp3c_ntlm_parse_type2(m.data(), m.size() - 1, &ch), -1);  // runs past the end
  Bytes zero_off = m;
  // Clears the offset while the length stays 40; offset 0 is accepted only for an empty field, as
  // in the first message.
  zero_off[44] = 0;
  EXPECT_EQ(tp3c_ntlm_parse_type2(zero_off.data(), zero_off.size(), &ch), -1);
  // Both messages are complete in themselves, so the 512-byte limit alone separates them.
  Bytes big = challenge_msg(Bytes(513, 0));
  EXPECT_EQ(tp3c_ntlm_parse_type2(big.data(), big.size(), &ch), -1);
  Bytes max = challenge_msg(Bytes(512, 0));
  EXPECT_EQ(tp3c_ntlm_parse_type2(max.data(), max.size(), &ch), 0);
  Bytes type1 = m;
  type1[8] = 1;
  EXPECT_EQ(tp3c_ntlm_parse_type2(type1.data(), type1.size(), &ch), -1);
}

TEST(TP3C_SUITE(Ntlm), AuthenticateLayout) {
  // Switched off because a key exchange would fill the key field with 16 bytes and set another
  // flag.
  KeyExchange kex(false);
  unsigned char key[16];
  Bytes m = type3("WORKGROUP", "alice", "secret", key);
  size_t ti = target_info().size();
  // 16 bytes of proof, 28 of blob header, the 40-byte target info and 4 more give 88. The domain
  // then starts at 152, the user at 170, the workstation at 180 and the empty key field at 204,
  // which is also the message size.
  size_t nt_len = 16 + 28 + ti + 4;
  EXPECT_EQ(hex(m.data(), 12), "4e544c4d5353500003000000");
  EXPECT_EQ(hex(m.data() + 12, 8), "0000000000000000");
  struct Field {
    size_t at, len, off;
  } fields[] = {{20, nt_len, 64},
                {28, 18, 64 + nt_len},
                {36, 10, 64 + nt_len + 18},
                {44, 24, 64 + nt_len + 28},
                {52, 0, 64 + nt_len + 52}};
  for (auto& f : fields) {
    EXPECT_EQ(r16(m, f.at), f.len) << f.at;
    EXPECT_EQ(r16(m, f.at + 2), f.len) << f.at;
    EXPECT_EQ(r32(m, f.at + 4), f.off) << f.at;
  }
  EXPECT_EQ(r32(m, 60), 0xA0088611u);
  EXPECT_EQ(m.size(), 64 + nt_len + 52);
  // The blob: type bytes, the timestamp of the given clock, then the target info unchanged.
  const unsigned char* blob = m.data() + 64 + 16;
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 1);
  uint64_t ts = 0;
  // Little-endian, so the highest byte is taken first. The clock's seconds become 100 ns units
  // counted from 1601: 133444736000000000.
  for (int i = 7; i >= 0; --i) ts = ts << 8 | blob[8 + i];
  EXPECT_EQ(ts, 1700000000ull * 10000000ull + 116444736000000000ull);
  EXPECT_EQ(Bytes(blob + 28, blob + 28 + ti), target_info());
  // The user is sent as given; the workstation is always the same.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 64 + nt_len + 18, 10),
            std::string("a\0l\0i\0c\0e\0", 10));
}

// NTProofStr and session key of our AUTHENTICATE, recomputed by impacket.
TEST(TP3C_SUITE(Ntlm), AgreesWithReferenceAndVerifier) {
  // The rows vary the case of the user, an empty or null domain, passwords beyond ASCII (one needs
  // a surrogate pair in UTF-16) and the empty password, which makes the login anonymous whatever
  // the user name.
  struct Id {
    const char *domain, *user, *password;
    bool kex;
  } ids[] = {
      {"WORKGROUP", "alice", "secret", false},
      {"WORKGROUP", "Alice", "secret", false},
      {"Corp.Example", "bob.smith", "p\xc3\xa4ss w0rd!", false},
      {"", "carol", "x", false},
      {nullptr, "dave", "longer password with spaces", false},
      {"WORKGROUP", "alice", "secret", true},
      {"dom", "ERIN", "\xf0\x9f\x98\x80", true},
      {"", "guest", "", false},
      {"WG", "Guest", "", true},
  };
  tp3c_ntlm_set_server_challenge(kServerChallenge);
  std::vector<std::string> reqs;
  std::vector<Bytes> msgs;
  std::vector<std::string> keys;
  for (auto& id : ids) {
    KeyExchange kex(id.kex);
#ifdef TPSMBC_SMB2_ONLY
    const bool want_kex = false;  // this build never exchanges keys
#else
    const bool want_kex = id.kex;
#endif
    unsigned char key[16], server_key[16];
    Bytes m = type3(id.domain, id.user, id.password, key);
    const bool anonymous = !id.password[0];
    if (anonymous) {
      // No NT response (its field is 0, 0, 64) and no key exchange even when asked
      // for; the verifier still derives the same key.
      EXPECT_EQ(r16(m, 20), 0);
      EXPECT_EQ(r32(m, 24), 64u);
      EXPECT_EQ(r32(m, 60), 0xA0008A11u);
      EXPECT_EQ(r16(m, 52), 0);
      // 2 reports an anonymous login and comes back although neither the expected name nor the
      // password matches; 0 is a match, 1 a mismatch and -1 a malformed message.
      EXPECT_EQ(tp3c_ntlm_verify_type3(m.data(), m.size(), "anyone", "x", server_key), 2);
      EXPECT_EQ(hex(server_key, 16), hex(key, 16));
    } else {
      // The two values differ only in 0x40000000, the key exchange bit.
      EXPECT_EQ(r32(m, 60), want_kex ? 0xE0088611u : 0xA0088611u) << id.user;
      EXPECT_EQ(r16(m, 52), want_kex ? 16 : 0) << id.user;
      // Without the server's offer there is no exchange, whatever the setting.
      unsigned char k2[16];
      EXPECT_EQ(r32(type3(id.domain, id.user, id.password, k2, false), 60), 0xA0088611u) << id.user;
    }
    // The verifier accepts the same identity with either case of the expected name.
    std::string upper = id.user;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (!anonymous) {
      EXPECT_EQ(tp3c_ntlm_verify_type3(m.data(), m.size(), upper.c_str(), id.password, server_key), 0) << id.user;
      EXPECT_EQ(hex(server_key, 16), hex(key, 16)) << id.user;
      // A null expected name leaves the message's user unchecked.
      EXPECT_EQ(tp3c_ntlm_verify_type3(m.data(), m.size(), nullptr, id.password, server_key), 0);
      EXPECT_EQ(tp3c_ntlm_verify_type3(m.data(), m.size(), "", "wrong", server_key), 1) << id.user;
      EXPECT_EQ(tp3c_ntlm_verify_type3(m.data(), m.size(), "mallory", id.password, server_key), 1);
    }
    // The identities need no JSON escaping.
    reqs.push_back("{\"op\":\"ntlm\",\"msg\":\"" + hex(m.data(), m.size()) + "\",\"password\":\"" +
                   id.password + "\",\"challenge\":\"0102030405060708\"}");
    keys.push_back(hex(key, 16));
  }
  // ask returns one answer per request even when the script fails, so indexing ids and keys by i
  // stays in range.
  auto answers = oracle::ask(reqs);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(oracle::field(answers[i], "proof_ok"), "true") << ids[i].user;
    EXPECT_EQ(oracle::field(answers[i], "session_key"), keys[i]) << ids[i].user;
    EXPECT_EQ(oracle::field(answers[i], "user"), ids[i].user);
    EXPECT_EQ(oracle::field(answers[i], "domain"), ids[i].domain ? ids[i].domain : "");
    EXPECT_EQ(oracle::field(answers[i], "host"), "TARVELPLAYER");
  }
}

TEST(TP3C_SUITE(Ntlm), HashesFollowTheCaseRules) {
  unsigned char nt1[16], v1[16], nt2[16], v2[16];
  // The user is upper-cased for the hash, the domain is not.
  tp3c_ntlm_hashes_dom("alice", "Dom", "pw", nt1, v1);
  tp3c_ntlm_hashes_dom("ALICE", "Dom", "pw", nt2, v2);
  EXPECT_EQ(hex(v1, 16), hex(v2, 16));
  tp3c_ntlm_hashes_dom("alice", "DOM", "pw", nt2, v2);
  EXPECT_NE(hex(v1, 16), hex(v2, 16));
  tp3c_ntlm_hashes("user", "password", nt1, v1);
  EXPECT_EQ(hex(nt1, 16), "8846f7eaee8fb117ad06bdd830b7586c");
  // A password that is not UTF-8 gives zero hashes.
  tp3c_ntlm_hashes_dom("u", "d", "\xff", nt1, v1);
  EXPECT_EQ(hex(nt1, 16) + hex(v1, 16), std::string(64, '0'));
}

TEST(TP3C_SUITE(Ntlm), BuildAndVerifyRefuseBadInput) {
  tp3c_ntlm_challenge ch = parsed_challenge();
  tp3c_buf b{};
  unsigned char key[16];
  EXPECT_EQ(tp3c_ntlm_build_type3(nullptr, "", "u", "p", 0, &b, key), -1);
  EXPECT_EQ(tp3c_ntlm_build_type3(&ch, "", nullptr, "p", 0, &b, key), -1);
  EXPECT_EQ(tp3c_ntlm_build_type3(&ch, "", "u", nullptr, 0, &b, key), -1);
  EXPECT_EQ(tp3c_ntlm_build_type3(&ch, "", "\xff", "p", 0, &b, key), -1);
  tp3c_buf_free(&b);

  tp3c_ntlm_set_server_challenge(kServerChallenge);
  Bytes good = type3("D", "user", "pw", key);
  auto verdict = [&](Bytes m) { return tp3c_ntlm_verify_type3(m.data(), m.size(), "user", "pw", key); };
  // Takes the message by value, so each check alters its own copy of the good one.
  auto patch32 = [](Bytes m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(v >> (8 * i));
    return m;
  };
  EXPECT_EQ(verdict(good), 0);
  EXPECT_EQ(verdict(Bytes(good.begin(), good.begin() + 71)), -1);
  EXPECT_EQ(verdict(patch32(good, 8, 1)), -1);
  EXPECT_EQ(verdict(patch32(good, 24, 0)), -1);                   // NT offset 0
  EXPECT_EQ(verdict(patch32(good, 24, uint32_t(good.size()))), -1);  // NT out of bounds
  EXPECT_EQ(verdict(patch32(good, 40, 0)), -1);                   // user with a length at offset 0
  // An out-of-range user counts as no user and fails the name comparison, which gives 1; offset 0
  // with a length is a malformed message.
  EXPECT_EQ(verdict(patch32(good, 40, 0xFFFFFF)), 1);             // user out of bounds: absent
  Bytes blob_type = good;
  blob_type[64 + 16] = 2;
  EXPECT_EQ(verdict(blob_type), -1);
  // 43 is one short of the 16-byte proof plus the 28-byte blob header; the value sets both length
  // and maximum.
  Bytes short_nt = patch32(good, 20, 43 | 43 << 16);
  EXPECT_EQ(verdict(short_nt), -1);
  // KEY_EXCH claimed without a 16-byte key field.
  EXPECT_EQ(verdict(patch32(good, 60, 0xE0088611u)), -1);
  unsigned char other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  tp3c_ntlm_set_server_challenge(other);
  // The message is still well formed but its proof belongs to another challenge, hence 1 and not
  // -1.
  EXPECT_EQ(verdict(good), 1);
  tp3c_ntlm_set_server_challenge(kServerChallenge);
}

}  // namespace
