// Primitives over OpenSSL libcrypto (hashes, HMAC, AES, ChaCha20, Poly1305, BIGNUM,
// RSA) and libsodium (X25519, Ed25519, wiping).
#include "tpssh/crypto.h"

#include <errno.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <sys/random.h>

#include <climits>
#include <cstring>

namespace {

// Wraps the two libraries in fixed-size calls whose context records hold library objects as void
// pointers. A setup that fails leaves a null pointer; hash, MAC and block calls then write zeros,
// and calls with a status return -1. Algorithm objects are fetched once and kept in statics, while
// keys and running state stay in the caller's record or in per-thread contexts. Big numbers are
// fixed arrays of 32-bit limbs that become BIGNUMs only for modular powers and RSA.
bool sodium_ready() {
  // sodium_init gives 1 when the library was already initialised, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const EVP_MD* md_sha256() {
  // The fetched object is never released, because callers only borrow the pointer for as long as
  // the process runs.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* md_sha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}
EVP_MAC* mac_hmac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
const EVP_CIPHER* aes_cipher(const char* mode, int bits) {
  static EVP_CIPHER* tab[3][3] = {};
  static const char* names[3][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
                                    {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"},
                                    {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"}};
  // Only the first letter of mode counts: E is row 0, C row 1, anything else the GCM row. "CTR"
  // with 256 bits picks tab[1][2].
  int m = mode[0] == 'E' ? 0 : mode[0] == 'C' ? 1 : 2;
  int k = bits == 128 ? 0 : bits == 192 ? 1 : bits == 256 ? 2 : -1;
  // Other key sizes give null, which the setup calls turn into an empty context.
  if (k < 0) return nullptr;
  // Fetched once per kind; races only fetch twice (both results are usable).
  static struct Init {
    Init() {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) tab[i][j] = EVP_CIPHER_fetch(nullptr, names[i][j], nullptr);
    }
  } init;
  return tab[m][k];
}

// Gives a started digest context that the caller owns, or null; the final calls free it.
EVP_MD_CTX* md_start(const EVP_MD* md) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, md, nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  return c;
}

void md_one(const EVP_MD* md, const void* p, size_t n, uint8_t* out) {
  unsigned int len = 0;
  if (EVP_Digest(p, n, out, &len, md, nullptr) != 1) std::memset(out, 0, EVP_MD_get_size(md));
}

// EVP update calls take int lengths.
template <typename F>
bool chunked(size_t n, F f) {
  size_t off = 0;
  while (off < n) {
    // A step of at most 1 GiB fits an int: 2.5 GiB goes out as 1, 1 and 0.5 GiB. For n = 0 the
    // callback never runs and the result is true.
    size_t step = n - off > (size_t(1) << 30) ? (size_t(1) << 30) : n - off;
    if (!f(off, int(step))) return false;
    off += step;
  }
  return true;
}

// Per-thread contexts of the one-call primitives, freed when the thread ends.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
struct MacCtx {
  EVP_MAC_CTX* c;
  // A failed fetch arrives here as null and leaves c null, which the user of the context checks.
  explicit MacCtx(EVP_MAC* m) : c(m ? EVP_MAC_CTX_new(m) : nullptr) {}
  ~MacCtx() { EVP_MAC_CTX_free(c); }
};

// Adds one to the big-endian counter in bytes 4 to 11 and never touches the first four. A last
// byte of ff becomes 00 and carries into the byte before it; any other value stops the loop at
// once.
void gcm_bump(uint8_t iv[12]) {
  for (int i = 11; i >= 4; --i)
    if (++iv[i] != 0) break;
}

}  // namespace

extern "C" {

void tp_sha256_init(tp_sha256_ctx* c) { c->md = md_start(md_sha256()); }
void tp_sha256_update(tp_sha256_ctx* c, const void* p, size_t n) {
  if (c->md && n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->md), p, n);
}
void tp_sha256_final(tp_sha256_ctx* c, uint8_t out[32]) {
  unsigned int len = 0;
  if (!c->md || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c->md), out, &len) != 1)
    std::memset(out, 0, 32);
  // The context goes even when the digest failed. With md null, a later update does nothing and a
  // second final writes zeros.
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c->md));
  c->md = nullptr;
}
void tp_sha256(const void* p, size_t n, uint8_t out[32]) { md_one(md_sha256(), p, n, out); }
void tp_sha512(const void* p, size_t n, uint8_t out[64]) { md_one(md_sha512(), p, n, out); }

void tp_hash_init(tp_hash_ctx* c, int sel) {
  // Any non-zero choice is stored as 1, so the digest started here and the length given by
  // tp_hash_len agree.
  c->sel = sel ? 1 : 0;
  c->md = md_start(sel ? md_sha512() : md_sha256());
}
void tp_hash_update(tp_hash_ctx* c, const void* p, size_t n) {
  if (c->md && n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->md), p, n);
}
void tp_hash_final(tp_hash_ctx* c, uint8_t* out) {
  unsigned int len = 0;
  if (!c->md || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c->md), out, &len) != 1)
    std::memset(out, 0, tp_hash_len(c->sel));
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c->md));
  c->md = nullptr;
}
size_t tp_hash_len(int sel) { return sel ? 64 : 32; }

void tp_hmac256_init(tp_hmac256_ctx* c, const void* key, size_t klen) {
  static const uint8_t none = 0;
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(mac_hmac());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // To EVP_MAC_init a null key means "keep the present key", so an absent key is passed as a
  // pointer to a dummy byte together with the caller's length.
  if (m && EVP_MAC_init(m, key ? static_cast<const uint8_t*>(key) : &none, klen, params) != 1) {
    EVP_MAC_CTX_free(m);
    m = nullptr;
  }
  c->mac = m;
}
void tp_hmac256_update(tp_hmac256_ctx* c, const void* p, size_t n) {
  if (c->mac && n) EVP_MAC_update(static_cast<EVP_MAC_CTX*>(c->mac), static_cast<const uint8_t*>(p), n);
}
// The context stays allocated and keyed; tp_hmac256_restart must come before the next message.
void tp_hmac256_final_keep(tp_hmac256_ctx* c, uint8_t out[32]) {
  size_t len = 0;
  if (!c->mac || EVP_MAC_final(static_cast<EVP_MAC_CTX*>(c->mac), out, &len, 32) != 1 || len != 32)
    std::memset(out, 0, 32);
}
void tp_hmac256_final(tp_hmac256_ctx* c, uint8_t out[32]) {
  tp_hmac256_final_keep(c, out);
  tp_hmac256_free(c);
}
void tp_hmac256_restart(tp_hmac256_ctx* c) {
  // A null key keeps the key already set.
  if (c->mac) EVP_MAC_init(static_cast<EVP_MAC_CTX*>(c->mac), nullptr, 0, nullptr);
}
void tp_hmac256_free(tp_hmac256_ctx* c) {
  if (c->mac) EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(c->mac));
  c->mac = nullptr;
}

void tp_wipe(void* p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}
// CRYPTO_memcmp takes the same time wherever the bytes differ, so a comparison of MACs doesn't
// tell how much matched. Zero length counts as equal without reading either pointer.
int tp_ct_eq(const void* a, const void* b, size_t n) { return n == 0 || CRYPTO_memcmp(a, b, n) == 0; }

void tp_aes_setkey(tp_aes_ctx* c, const uint8_t* key, int bits) {
  c->evp = nullptr;
  // The standard AES round count: 128 bits give 10, 192 give 12 and 256 give 14.
  c->rounds = uint32_t(bits / 32 + 6);
  const EVP_CIPHER* ci = aes_cipher("ECB", bits);
  EVP_CIPHER_CTX* x = ci ? EVP_CIPHER_CTX_new() : nullptr;
  // Blocks are encrypted one at a time with no final call, so padding is switched off.
  if (x && (EVP_EncryptInit_ex(x, ci, nullptr, key, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(x, 0) != 1)) {
    EVP_CIPHER_CTX_free(x);
    x = nullptr;
  }
  c->evp = x;
}
void tp_aes_encrypt(const tp_aes_ctx* c, const uint8_t in[16], uint8_t out[16]) {
  int len = 0;
  if (!c->evp || EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(c->evp), out, &len, in, 16) != 1)
    std::memset(out, 0, 16);
}
void tp_aes_free(tp_aes_ctx* c) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c->evp));
  c->evp = nullptr;
}

void tp_aesctr_init(tp_aesctr_ctx* c, const uint8_t* key, int bits, const uint8_t ctr[16]) {
  const EVP_CIPHER* ci = aes_cipher("CTR", bits);
  EVP_CIPHER_CTX* x = ci ? EVP_CIPHER_CTX_new() : nullptr;
  if (x && EVP_EncryptInit_ex(x, ci, nullptr, key, ctr) != 1) {
    EVP_CIPHER_CTX_free(x);
    x = nullptr;
  }
  c->evp = x;
}
// XORs the key stream in place, so the same call encrypts and decrypts. The position carries over:
// 5 bytes and then 11 use the same stream as 16 at once. Bytes must therefore pass exactly once
// and in order.
void tp_aesctr_xor(tp_aesctr_ctx* c, uint8_t* buf, size_t n) {
  auto* x = static_cast<EVP_CIPHER_CTX*>(c->evp);
  if (!x || n == 0) return;
  chunked(n, [&](size_t off, int len) {
    int out = 0;
    return EVP_EncryptUpdate(x, buf + off, &out, buf + off, len) == 1;
  });
}
void tp_aesctr_free(tp_aesctr_ctx* c) {
  if (c->evp) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c->evp));
  c->evp = nullptr;
}

void tp_gcm_init(tp_gcm_ctx* c, const uint8_t* key, int bits, const uint8_t iv[12]) {
  std::memcpy(c->iv, iv, 12);
  const EVP_CIPHER* ci = aes_cipher("GCM", bits);
  EVP_CIPHER_CTX* x = ci ? EVP_CIPHER_CTX_new() : nullptr;
  // Only the key is set here; gcm_pass loads the nonce for each message.
  if (x && EVP_EncryptInit_ex(x, ci, nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(x);
    x = nullptr;
  }
  c->evp = x;
}

// Runs one message through the cipher without finishing the tag. Loading the nonce restarts the
// cipher under the kept key; the additional data must go in before the message bytes, as GCM
// requires.
static bool gcm_pass(tp_gcm_ctx* c, bool enc, const uint8_t* aad, size_t alen, uint8_t* buf, size_t n) {
  auto* x = static_cast<EVP_CIPHER_CTX*>(c->evp);
  int out = 0;
  if (!x) return false;
  if ((enc ? EVP_EncryptInit_ex(x, nullptr, nullptr, nullptr, c->iv)
           : EVP_DecryptInit_ex(x, nullptr, nullptr, nullptr, c->iv)) != 1)
    return false;
  auto upd = enc ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output pointer marks the input as additional data: authenticated, not encrypted.
  if (alen && !chunked(alen, [&](size_t off, int len) { return upd(x, nullptr, &out, aad + off, len) == 1; }))
    return false;
  return chunked(n, [&](size_t off, int len) { return upd(x, buf + off, &out, buf + off, len) == 1; });
}

void tp_gcm_seal(tp_gcm_ctx* c, const uint8_t* aad, size_t alen, uint8_t* buf, size_t n, uint8_t tag[16]) {
  auto* x = static_cast<EVP_CIPHER_CTX*>(c->evp);
  int out = 0;
  uint8_t fin[16];
  // The tag exists only after the final call, so the order is fixed. GCM has no trailing block;
  // fin merely gives that call somewhere to write.
  if (!gcm_pass(c, true, aad, alen, buf, n) || EVP_EncryptFinal_ex(x, fin, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
    std::memset(tag, 0, 16);  // never matches a real tag by chance of 2^-128
  // The nonce moves on after each seal, since using one twice under the same key breaks GCM.
  gcm_bump(c->iv);
}

int tp_gcm_open(tp_gcm_ctx* c, const uint8_t* aad, size_t alen, uint8_t* buf, size_t n, const uint8_t tag[16]) {
  auto* x = static_cast<EVP_CIPHER_CTX*>(c->evp);
  uint8_t t[16], fin[16];
  int out = 0;
  // The control call takes a non-const pointer, so it gets a copy of the tag.
  std::memcpy(t, tag, 16);
  if (!x) return -1;
  if (gcm_pass(c, false, aad, alen, buf, n) && EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, 16, t) == 1 &&
      EVP_DecryptFinal_ex(x, fin, &out) == 1) {
    // Only a matching tag advances the counter. On a mismatch the nonce must stay as it is,
    // because the restoring pass below needs the same key stream.
    gcm_bump(c->iv);
    return 0;
  }
  // The stream was already applied in place: applying it again restores the ciphertext.
  gcm_pass(c, true, nullptr, 0, buf, n);
  return -1;
}

void tp_gcm_free(tp_gcm_ctx* c) {
  if (c->evp) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c->evp));
  c->evp = nullptr;
}

// ---- big numbers: a fixed-capacity value; BIGNUM does the arithmetic ----

static void bn_trim(tp_bn* a) {
  while (a->n && a->v[a->n - 1] == 0) --a->n;
}

// Reads a big-endian number. Leading zeros are dropped before the size check, so 1041 bytes
// starting with a zero still fit; -1 means more than 1040 significant bytes, with a left at zero.
int tp_bn_from_bytes(tp_bn* a, const uint8_t* p, size_t n) {
  std::memset(a, 0, sizeof *a);
  while (n && *p == 0) {
    ++p;
    --n;
  }
  if (n > TP_BN_MAX_BYTES) return -1;
  // Each byte lands by its significance: for 01 02 03 04 05 the first byte has bit 32 and gives
  // v[1] = 1, the rest give v[0] = 0x02030405.
  for (size_t i = 0; i < n; ++i) {
    size_t bit = (n - 1 - i) * 8;
    a->v[bit / 32] |= uint32_t(p[i]) << (bit % 32);
  }
  a->n = uint32_t((n + 3) / 4);
  bn_trim(a);
  return 0;
}

// Writes exactly n bytes, high byte first, with zeros in front: 0x0102 into four bytes gives 00 00
// 01 02. A value longer than n loses its top bytes, so n must be chosen to fit. Reading past the
// used limbs works because they are kept zero.
void tp_bn_to_bytes(const tp_bn* a, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t byte = n - 1 - i;  // significance of out[i]
    out[i] = byte < TP_BN_MAX_BYTES ? uint8_t(a->v[byte / 4] >> (8 * (byte % 4))) : 0;
  }
}

size_t tp_bn_bits(const tp_bn* a) {
  if (!a->n) return 0;
  uint32_t top = a->v[a->n - 1];
  size_t b = 0;
  while (top) {
    ++b;
    top >>= 1;
  }
  // Full limbs below the top one count 32 bits each: limbs {0, 1} give 32 + 1 = 33 bits, which
  // tp_bn_bytes rounds up to 5 bytes.
  return (a->n - 1) * 32 + b;
}
size_t tp_bn_bytes(const tp_bn* a) { return (tp_bn_bits(a) + 7) / 8; }

// Comparing limb counts first is right only for trimmed numbers, whose top limb is not zero; the
// functions here that shorten or load a number keep it so.
int tp_bn_cmp(const tp_bn* a, const tp_bn* b) {
  if (a->n != b->n) return a->n > b->n ? 1 : -1;
  for (uint32_t i = a->n; i-- > 0;)
    if (a->v[i] != b->v[i]) return a->v[i] > b->v[i] ? 1 : -1;
  return 0;
}
int tp_bn_is_zero(const tp_bn* a) { return a->n == 0; }
void tp_bn_set_u32(tp_bn* a, uint32_t v) {
  std::memset(a, 0, sizeof *a);
  a->v[0] = v;
  a->n = v ? 1 : 0;
}
void tp_bn_sub_u32(tp_bn* a, uint32_t v) {
  // v is taken off the lowest limb, and later limbs lose at most 1. For limbs {0, 1} minus 1, the
  // first becomes 0xffffffff with a borrow, the second becomes 0 and trimming leaves one limb. The
  // number must be at least v.
  uint64_t borrow = v;
  for (uint32_t i = 0; i < a->n && borrow; ++i) {
    uint64_t cur = a->v[i];
    a->v[i] = uint32_t(cur - borrow);
    borrow = cur < borrow ? 1 : 0;
  }
  bn_trim(a);
}

// Gives a BIGNUM the caller must free, or null. Secret values are requested from OpenSSL's secure
// heap.
static BIGNUM* bn_to_openssl(const tp_bn* a, bool secret) {
  uint8_t buf[TP_BN_MAX_BYTES];
  size_t n = tp_bn_bytes(a);
  tp_bn_to_bytes(a, buf, n);
  BIGNUM* r = secret ? BN_secure_new() : BN_new();
  if (r && !BN_bin2bn(buf, int(n), r)) {
    BN_clear_free(r);
    r = nullptr;
  }
  // The stack copy may hold a private exponent; a plain memset before return could be optimised
  // away.
  OPENSSL_cleanse(buf, n);
  return r;
}

int tp_bn_modexp(tp_bn* r, const tp_bn* b, const tp_bn* e, const tp_bn* m) {
  // Montgomery arithmetic needs an odd modulus, and the base must already be reduced below it.
  if (tp_bn_is_zero(m) || (m->v[0] & 1) == 0 || tp_bn_cmp(b, m) >= 0) return -1;
  BN_CTX* ctx = BN_CTX_secure_new();
  BIGNUM* bb = bn_to_openssl(b, true);
  BIGNUM* ee = bn_to_openssl(e, true);
  BIGNUM* mm = bn_to_openssl(m, false);
  BIGNUM* rr = BN_secure_new();
  int rc = -1;
  // All allocations are checked together; the free calls below accept null, so one exit path
  // serves every outcome.
  if (ctx && bb && ee && mm && rr) {
    BN_set_flags(ee, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(rr, bb, ee, mm, ctx, nullptr) == 1) {
      uint8_t buf[TP_BN_MAX_BYTES];
      int n = BN_bn2bin(rr, buf);
      // A zero result converts to no bytes at all, which tp_bn_from_bytes reads as zero.
      if (n >= 0 && tp_bn_from_bytes(r, buf, size_t(n)) == 0) rc = 0;
      OPENSSL_cleanse(buf, sizeof buf);
    }
  }
  BN_clear_free(bb);
  BN_clear_free(ee);
  BN_free(mm);
  BN_clear_free(rr);
  BN_CTX_free(ctx);
  return rc;
}

// ---- RSA PKCS#1 v1.5 through EVP_PKEY ----

static EVP_PKEY* rsa_pkey(const tp_bn& n, const tp_bn& e, const tp_bn* d) {
  EVP_PKEY* key = nullptr;
  BIGNUM* bn = bn_to_openssl(&n, false);
  BIGNUM* be = bn_to_openssl(&e, false);
  BIGNUM* bd = d ? bn_to_openssl(d, true) : nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pc = nullptr;
  // The chain stops at the first failure. "bd || !d" tells a private exponent that failed to
  // convert from one that wasn't given, so the former can't quietly yield a public key.
  if (bn && be && (bd || !d) && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) &&
      (!bd || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd)) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(pc) == 1) {
    if (EVP_PKEY_fromdata(pc, &key, bd ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so they
  // can't be freed before that step.
  BN_free(bn);
  BN_free(be);
  BN_clear_free(bd);
  return key;
}

// Prepares signing or verifying of a ready-made digest. PKCS#1 v1.5 encodes the hash's identity
// beside the digest, so hash_bits must be the value given to rsa_digest; both treat anything but
// 512 as SHA-256.
static EVP_PKEY_CTX* rsa_op(EVP_PKEY* key, bool sign, int hash_bits) {
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (pc && (sign ? EVP_PKEY_sign_init(pc) : EVP_PKEY_verify_init(pc)) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(pc, hash_bits == 512 ? md_sha512() : md_sha256()) == 1)
    return pc;
  EVP_PKEY_CTX_free(pc);
  return nullptr;
}

static size_t rsa_digest(int hash_bits, const uint8_t* msg, size_t mlen, uint8_t* dg) {
  if (hash_bits == 512) {
    tp_sha512(msg, mlen, dg);
    return 64;
  }
  tp_sha256(msg, mlen, dg);
  return 32;
}

int tp_rsa_verify(const uint8_t* n, size_t nlen, const uint8_t* e, size_t elen, int hash_bits,
                  const uint8_t* msg, size_t mlen, const uint8_t* sig, size_t slen) {
  thread_local tp_bn tn, te, ts;  // 1 KiB each: kept off the stack
  if (tp_bn_from_bytes(&tn, n, nlen) || tp_bn_from_bytes(&te, e, elen) || tp_bn_from_bytes(&ts, sig, slen))
    return -1;
  size_t k = tp_bn_bytes(&tn);
  // Accepts moduli of 256 to 1024 bytes, which also bounds the buffer below. The signature as a
  // number must be smaller than the modulus.
  if (k < 256 || k > 1024 || slen > k || tp_bn_is_zero(&te) || tp_bn_cmp(&ts, &tn) >= 0) return -1;
  // Peers may drop leading zero bytes of the signature; the library wants exactly k.
  uint8_t full[1024];
  // A 255-byte signature under a 256-byte modulus gets one zero byte in front.
  tp_bn_to_bytes(&ts, full, k);
  uint8_t dg[64];
  size_t dlen = rsa_digest(hash_bits, msg, mlen, dg);
  EVP_PKEY* key = rsa_pkey(tn, te, nullptr);
  EVP_PKEY_CTX* pc = key ? rsa_op(key, false, hash_bits) : nullptr;
  int rc = pc && EVP_PKEY_verify(pc, full, k, dg, dlen) == 1 ? 0 : -1;
  EVP_PKEY_CTX_free(pc);
  EVP_PKEY_free(key);
  return rc;
}

int tp_rsa_sign(const uint8_t* n, size_t nlen, const uint8_t* e, size_t elen, const uint8_t* d, size_t dlen,
                int hash_bits, const uint8_t* msg, size_t mlen, uint8_t* out) {
  // These outlive the call, so the private exponent in td is wiped at the single exit, whether
  // signing worked or not.
  thread_local tp_bn tn, te, td;
  int rc = -1;
  if (tp_bn_from_bytes(&tn, n, nlen) == 0 && tp_bn_from_bytes(&te, e, elen) == 0 &&
      tp_bn_from_bytes(&td, d, dlen) == 0) {
    size_t k = tp_bn_bytes(&tn);
    if (k >= 256 && k <= 1024 && !tp_bn_is_zero(&te) && !tp_bn_is_zero(&td)) {
      uint8_t dg[64];
      size_t dglen = rsa_digest(hash_bits, msg, mlen, dg);
      EVP_PKEY* key = rsa_pkey(tn, te, &td);
      EVP_PKEY_CTX* pc = key ? rsa_op(key, true, hash_bits) : nullptr;
      size_t siglen = k;
      // out must have room for the whole modulus length k; the signature counts only when it has
      // exactly that length.
      if (pc && EVP_PKEY_sign(pc, out, &siglen, dg, dglen) == 1 && siglen == k) rc = int(k);
      EVP_PKEY_CTX_free(pc);
      EVP_PKEY_free(key);
    }
  }
  tp_wipe(&td, sizeof td);
  return rc;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full. On -1 the buffer may be partly filled and must not be used.
int tp_random(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    p += got;
    n -= size_t(got);
  }
  return 0;
}

int tp_x25519(uint8_t shared[32], const uint8_t priv[32], const uint8_t pub[32]) {
  if (!sodium_ready()) return -1;
  // libsodium refuses a shared secret of all zeros, which low-order public keys produce; the
  // caller must stop on -1.
  return crypto_scalarmult_curve25519(shared, priv, pub) == 0 ? 0 : -1;
}
void tp_x25519_public_key(uint8_t pub[32], const uint8_t priv[32]) {
  if (!sodium_ready() || crypto_scalarmult_curve25519_base(pub, priv) != 0) std::memset(pub, 0, 32);
}
// sk receives the seed followed by the public key, libsodium's layout, and tp_ed25519_sign expects
// that same 64-byte form.
void tp_ed25519_key_pair(uint8_t sk[64], uint8_t pk[32], const uint8_t seed[32]) {
  if (!sodium_ready() || crypto_sign_ed25519_seed_keypair(pk, sk, seed) != 0) {
    std::memset(sk, 0, 64);
    std::memset(pk, 0, 32);
  }
}
void tp_ed25519_sign(uint8_t sig[64], const uint8_t sk[64], const uint8_t* msg, size_t n) {
  if (!sodium_ready() || crypto_sign_ed25519_detached(sig, nullptr, msg, n, sk) != 0) std::memset(sig, 0, 64);
}
int tp_ed25519_check(const uint8_t sig[64], const uint8_t pk[32], const uint8_t* msg, size_t n) {
  if (!sodium_ready()) return -1;
  return crypto_sign_ed25519_verify_detached(sig, msg, n, pk) == 0 ? 0 : -1;
}
// ChaCha20 and Poly1305 run on OpenSSL's vector code: three times libsodium's rate
// here, and the packet form is built from the two raw primitives either way.
void tp_chacha20_djb(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[32], const uint8_t nonce[8],
                     uint64_t ctr) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  // One context per thread saves an allocation per call; key and IV are loaded anew each time, so
  // no stream position carries over.
  thread_local CipherCtx x;
  // The library's 16-byte IV is the state's words 12 to 15: a 64-bit block counter
  // (its 32-bit halves carry into each other) and the 64-bit nonce.
  uint8_t iv[16];
  // The counter goes in low byte first: ctr = 1 gives 01 and seven zero bytes, then the nonce
  // fills bytes 8 to 15.
  for (int i = 0; i < 8; ++i) iv[i] = uint8_t(ctr >> (8 * i));
  std::memcpy(iv + 8, nonce, 8);
  if (n == 0) return;
  if (!cipher || !x.c || EVP_EncryptInit_ex(x.c, cipher, nullptr, key, iv) != 1 ||
      !chunked(n, [&](size_t off, int len) {
        int o = 0;
        return EVP_EncryptUpdate(x.c, out + off, &o, in + off, len) == 1;
      }))
    std::memset(out, 0, n);
}

// A Poly1305 key may authenticate one message only, so the caller must supply a fresh key with
// each call; the init replaces the one before.
void tp_poly1305(uint8_t tag[16], const uint8_t* msg, size_t n, const uint8_t key[32]) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  thread_local MacCtx m(mac);
  size_t len = 0;
  // An empty message skips the update, so msg isn't read when n is 0.
  if (!m.c || EVP_MAC_init(m.c, key, 32, nullptr) != 1 || (n && EVP_MAC_update(m.c, msg, n) != 1) ||
      EVP_MAC_final(m.c, tag, &len, 16) != 1)
    std::memset(tag, 0, 16);
}

}  // extern "C"
