// Known answers of the published standards for every primitive the client uses.
#include "tpssh/selftest.h"

#include <cstring>

#include "tpssh/crypto.h"
#include "tpssh/packet.h"

namespace {

struct Hex {
  uint8_t b[128];
  size_t n = 0;
  explicit Hex(const char* s) {
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    while (s[0] && s[1] && n < sizeof b) {
      b[n++] = uint8_t(v(s[0]) << 4 | v(s[1]));
      s += 2;
    }
  }
  bool is(const uint8_t* p) const { return std::memcmp(b, p, n) == 0; }
};

const char kAbc[] = "abc";

bool check(bool ok, const char* msg, int* bad) {
  if (!ok) {
    set_err("%s", msg);
    *bad = 1;
  }
  return ok;
}

}  // namespace

extern "C" int tp_selftest_kats(void) {
  int bad = 0;
  uint8_t out[128];

  tp_sha256(kAbc, 3, out);
  check(Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad").is(out), "selftest: sha256", &bad);

  tp_sha512(kAbc, 3, out);
  check(Hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")
            .is(out),
        "selftest: sha512", &bad);

  {
    tp_hmac256_ctx h{};
    static const char data[] = "what do ya want for nothing?";
    tp_hmac256_init(&h, "Jefe", 4);
    tp_hmac256_update(&h, data, sizeof data - 1);
    tp_hmac256_final(&h, out);
    check(Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843").is(out), "selftest: hmac", &bad);
  }

  {
    Hex key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Hex pt("00112233445566778899aabbccddeeff");
    tp_aes_ctx a{};
    tp_aes_setkey(&a, key.b, 128);
    tp_aes_encrypt(&a, pt.b, out);
    tp_aes_free(&a);
    check(Hex("69c4e0d86a7b0430d8cdb78070b4c55a").is(out), "selftest: aes128", &bad);
    tp_aes_setkey(&a, key.b, 256);
    tp_aes_encrypt(&a, pt.b, out);
    tp_aes_free(&a);
    check(Hex("8ea2b7ca516745bfeafc49904b496089").is(out), "selftest: aes256", &bad);
  }

  {
    Hex key("feffe9928665731c6d6a8f9467308308");
    Hex iv("cafebabefacedbaddecaf888");
    Hex pt("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    tp_gcm_ctx g{};
    uint8_t tag[16];
    std::memcpy(out, pt.b, 64);
    tp_gcm_init(&g, key.b, 128, iv.b);
    tp_gcm_seal(&g, nullptr, 0, out, 64, tag);
    tp_gcm_free(&g);
    if (check(Hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                  "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985")
                  .is(out),
              "selftest: gcm", &bad))
      check(Hex("4d5c2af327cd64a62cf35abd2ba6fab4").is(tag), "selftest: gcm", &bad);
  }

  {
    Hex a("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Hex b("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    bool ok = tp_x25519(out, a.b, b.b) == 0 &&
              Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742").is(out);
    check(ok, "selftest: x25519", &bad);
  }

  {
    Hex seed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    uint8_t sk[64], pk[32], sig[64];
    tp_ed25519_key_pair(sk, pk, seed.b);
    tp_ed25519_sign(sig, sk, nullptr, 0);
    bool ok = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").is(pk) &&
              Hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
                  "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")
                  .is(sig) &&
              tp_ed25519_check(sig, pk, nullptr, 0) == 0;
    tp_wipe(sk, sizeof sk);
    check(ok, "selftest: ed25519", &bad);
  }

  {
    uint8_t key[32] = {}, nonce[8] = {}, zero[64] = {};
    tp_chacha20_djb(out, zero, 64, key, nonce, 0);
    check(Hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")
              .is(out),
          "selftest: chacha20", &bad);
  }

  {
    Hex key("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    static const char msg[] = "Cryptographic Forum Research Group";
    tp_poly1305(out, reinterpret_cast<const uint8_t*>(msg), sizeof msg - 1, key.b);
    check(Hex("a8061dc1305136c6c22b8baf0c0127a9").is(out), "selftest: poly1305", &bad);
  }

  {
    // 3^200 mod (2^127 - 1)
    tp_bn base, e, m, r;
    uint8_t mb[16];
    std::memset(mb, 0xff, sizeof mb);
    mb[0] = 0x7f;
    tp_bn_set_u32(&base, 3);
    tp_bn_set_u32(&e, 200);
    tp_bn_from_bytes(&m, mb, sizeof mb);
    if (tp_bn_modexp(&r, &base, &e, &m) != 0) {
      set_err("selftest: modexp");
      return -9;
    }
    tp_bn_to_bytes(&r, out, 16);
    if (!Hex("08221debd28e3482d638cb0c2ea5d889").is(out)) {
      set_err("selftest: modexp");
      return -9;
    }
  }
  return bad ? -9 : 0;
}
