/*
 * Hashes, MACs, RC4, key derivation, AES modes and a self-test, built on OpenSSL's EVP interface.
 * Algorithms are fetched once into a table shared by the process. One-shot MACs and the block, GCM
 * and CCM calls re-key contexts kept per thread, while the init, update and final forms own a
 * context that the final call frees. A hash or MAC that OpenSSL refuses comes out as zeros, an
 * open or stream end returns -1, and a required algorithm that cannot be fetched aborts the
 * process. TPSMBC_SMB2_ONLY leaves out SHA-512, CMAC, GMAC and the AES calls.
 */
#include "tp3c_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every algorithm is fetched once from our own library context, which carries the
// default provider and the legacy one (MD4, RC4). The host's default context stays
// as the host configured it.
struct Algs {
  OSSL_LIB_CTX *lib = nullptr;
  EVP_MD *sha256 = nullptr, *md5 = nullptr, *md4 = nullptr;
  EVP_MAC *hmac = nullptr;
  EVP_CIPHER *rc4 = nullptr;
#ifndef TPSMBC_SMB2_ONLY
  EVP_MD *sha512 = nullptr;
  EVP_MAC *cmac = nullptr, *gmac = nullptr;
  EVP_CIPHER *ecb = nullptr, *gcm = nullptr, *ccm = nullptr;
  EVP_KDF *kbkdf = nullptr;
#endif
};

// For failures that the void functions here have no way to report. Being noreturn, it lets the
// code after a check use the pointer without testing it again.
[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "smb crypto: cannot load %s from OpenSSL\n", what);
  std::abort();
}

// The order matters: a fetch finds only algorithms of providers already loaded into the same
// library context.
Algs *make_algs() {
  Algs *a = new Algs;
  a->lib = OSSL_LIB_CTX_new();
  if (!a->lib) die("a library context");
  // Loading any provider by hand turns off OpenSSL's automatic fallback to the default one, so it
  // has to be loaded explicitly beside the legacy one.
  if (!OSSL_PROVIDER_load(a->lib, "default")) die("the default provider");
  // Without the legacy provider MD4 and RC4 stay unset: their callers get zeros
  // and the self-test fails, rather than the host process ending.
  bool legacy = OSSL_PROVIDER_load(a->lib, "legacy") != nullptr;
  if (!legacy) std::fprintf(stderr, "smb crypto: the OpenSSL legacy provider is missing (MD4, RC4)\n");
  // The three fetchers abort on a missing algorithm, so a pointer they return is not null.
  auto md = [&](const char *n) {
    EVP_MD *m = EVP_MD_fetch(a->lib, n, nullptr);
    if (!m) die(n);
    return m;
  };
  auto ci = [&](const char *n) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(a->lib, n, nullptr);
    if (!c) die(n);
    return c;
  };
  auto mac = [&](const char *n) {
    EVP_MAC *m = EVP_MAC_fetch(a->lib, n, nullptr);
    if (!m) die(n);
    return m;
  };
  a->sha256 = md("SHA2-256");
  a->md5 = md("MD5");
  a->hmac = mac("HMAC");
  // Guarded because the fetchers would abort here without the legacy provider.
  if (legacy) {
    a->md4 = md("MD4");
    a->rc4 = ci("RC4");
  }
#ifndef TPSMBC_SMB2_ONLY
  a->sha512 = md("SHA2-512");
  a->cmac = mac("CMAC");
  a->gmac = mac("GMAC");
  a->ecb = ci("AES-128-ECB");
  a->gcm = ci("AES-128-GCM");
  a->ccm = ci("AES-128-CCM");
  // Fetched for kdf_evp, which uses it for 16-byte outputs; kdf_loop needs only HMAC.
  a->kbkdf = EVP_KDF_fetch(a->lib, "KBKDF", nullptr);
  if (!a->kbkdf) die("KBKDF");
#endif
  return a;
}

Algs &algs() {
  // A function-local static is initialised once even when several threads arrive together. The
  // table is never deleted, so contexts freed late, at thread or process exit, still find their
  // algorithms alive.
  static Algs *a = make_algs();
  return *a;
}

// Gives a context with its digest chosen but no key yet; mac_once or mac_start supplies the key.
// The caller owns the result.
EVP_MAC_CTX *new_hmac(const char *digest) {
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(algs().hmac);
  if (!c) die("an HMAC context");
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                    OSSL_PARAM_construct_end()};
  if (!EVP_MAC_CTX_set_params(c, p)) die(digest);
  return c;
}

// Per-thread contexts with their algorithm already set, re-keyed on each use.
struct Cache {
  EVP_MAC_CTX *hmac256 = nullptr, *hmacmd5 = nullptr;
  // One cipher context serves the ECB, GCM and CCM calls of a thread, so each operation selects
  // its cipher anew and must be finished before the next one starts.
  EVP_CIPHER_CTX *cipher = nullptr;
#ifndef TPSMBC_SMB2_ONLY
  EVP_MAC_CTX *hmac512 = nullptr, *cmac = nullptr, *gmac = nullptr;
#endif
  // Runs at thread exit. The free functions accept null, so slots the thread did not use need no
  // check.
  ~Cache() {
    EVP_MAC_CTX_free(hmac256);
    EVP_MAC_CTX_free(hmacmd5);
    EVP_CIPHER_CTX_free(cipher);
#ifndef TPSMBC_SMB2_ONLY
    EVP_MAC_CTX_free(hmac512);
    EVP_MAC_CTX_free(cmac);
    EVP_MAC_CTX_free(gmac);
#endif
  }
};
thread_local Cache t_cache;

// Its callers are all in the AES section, so a TPSMBC_SMB2_ONLY build has none, which maybe_unused
// allows.
[[maybe_unused]] EVP_CIPHER_CTX *cipher_ctx() {
  if (!t_cache.cipher) {
    t_cache.cipher = EVP_CIPHER_CTX_new();
    if (!t_cache.cipher) die("a cipher context");
  }
  return t_cache.cipher;
}

// OpenSSL treats a NULL key as "keep the previous one"; an empty key must be explicit.
const unsigned char kEmpty[1] = {0};
const unsigned char *keyptr(const void *k) {
  return k ? static_cast<const unsigned char *>(k) : kEmpty;
}

// EVP_MAC_init restarts the context under the new key and keeps its digest or cipher, which is
// what makes the cached contexts reusable. Callers pass the MAC's full size as out_len; a failure
// at any step zeroes that many bytes, so no partial result is left.
void mac_once(EVP_MAC_CTX *c, const void *key, size_t key_len, const void *data, size_t n,
              unsigned char *out, size_t out_len) {
  size_t got = 0;
  if (!EVP_MAC_init(c, keyptr(key), key_len, nullptr) ||
      (n && !EVP_MAC_update(c, static_cast<const unsigned char *>(data), n)) ||
      !EVP_MAC_final(c, out, &got, out_len))
    std::memset(out, 0, out_len);
}

// A null md is expected for MD4 when the legacy provider is missing, and gives zeros. out_len
// serves only that zeroing, because EVP_Digest takes the length from md.
void digest_once(const EVP_MD *md, const void *data, size_t n, unsigned char *out, size_t out_len) {
  if (!md || !EVP_Digest(data ? data : kEmpty, n, out, nullptr, md, nullptr)) std::memset(out, 0, out_len);
}

EVP_MD_CTX *md_start(const EVP_MD *md) {
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  if (!c || !EVP_DigestInit_ex2(c, md, nullptr)) die("a digest context");
  return c;
}

// Frees the context whatever the outcome, so each init needs its final. Clearing the slot makes a
// later update do nothing and a second final give zeros instead of touching freed memory.
void md_finish(void **slot, unsigned char *out, size_t len) {
  EVP_MD_CTX *c = static_cast<EVP_MD_CTX *>(*slot);
  if (!c || !EVP_DigestFinal_ex(c, out, nullptr)) std::memset(out, 0, len);
  EVP_MD_CTX_free(c);
  *slot = nullptr;
}

// Overwrites the slot without looking at it, so the struct may be uninitialised before init; a
// running context that was still in it would be lost.
void mac_start(void **slot, const char *digest, const void *key, size_t key_len) {
  EVP_MAC_CTX *c = new_hmac(digest);
  if (!EVP_MAC_init(c, keyptr(key), key_len, nullptr)) die("an HMAC key");
  *slot = c;
}

// A null slot, as left by mac_finish, and an empty piece are both passed over.
void mac_update(void *slot, const void *data, size_t n) {
  if (slot && n) EVP_MAC_update(static_cast<EVP_MAC_CTX *>(slot), static_cast<const unsigned char *>(data), n);
}

// The MAC counterpart of md_finish: the context is freed and the slot cleared on success and on
// failure alike.
void mac_finish(void **slot, unsigned char *out, size_t len) {
  EVP_MAC_CTX *c = static_cast<EVP_MAC_CTX *>(*slot);
  size_t got = 0;
  if (!c || !EVP_MAC_final(c, out, &got, len)) std::memset(out, 0, len);
  EVP_MAC_CTX_free(c);
  *slot = nullptr;
}

// SP 800-108 counter mode over HMAC-SHA256 with L fixed at 128, for any length.
void kdf_loop(const void *key, size_t key_len, const void *label, size_t label_len, bool sep,
              const void *context, size_t context_len, unsigned char *out, size_t out_len) {
  static const unsigned char kL[4] = {0, 0, 0, 128};
  static const unsigned char kZero[1] = {0};
  size_t done = 0;
  // The counter starts at 1 and each round yields up to 32 bytes: a 48-byte output takes 32 from
  // round 1 and 16 from round 2.
  for (uint32_t i = 1; done < out_len; ++i) {
    // The counter goes in as four big-endian bytes, so round 1 hashes 00 00 00 01.
    unsigned char ctr[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                            static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    tp3c_hmac256_ctx h;
    unsigned char block[32];
    // Each round is a fresh HMAC over counter, label, optional zero byte, context and length, in
    // that order; changing the order changes every derived key.
    tp3c_hmac256_init(&h, key, key_len);
    tp3c_hmac256_update(&h, ctr, 4);
    if (label_len) tp3c_hmac256_update(&h, label, label_len);
    if (sep) tp3c_hmac256_update(&h, kZero, 1);
    if (context_len) tp3c_hmac256_update(&h, context, context_len);
    tp3c_hmac256_update(&h, kL, 4);
    tp3c_hmac256_final(&h, block);
    // The last round may need less than a block, and the rest of it is dropped.
    size_t take = out_len - done < 32 ? out_len - done : 32;
    std::memcpy(out + done, block, take);
    done += take;
    // The block holds derived key bytes, including those not copied out.
    tp3c_wipe(block, sizeof block);
  }
}

#ifndef TPSMBC_SMB2_ONLY
// EVP's KBKDF writes L from the output length, which equals our fixed 128 only for
// 16-byte keys; everything else takes the loop.
bool kdf_evp(const void *key, size_t key_len, const void *label, size_t label_len, bool sep,
             const void *context, size_t context_len, unsigned char *out, size_t out_len) {
  // A false return is no error for the caller: kdf then runs the loop, which writes the whole
  // output itself.
  if (out_len != 16 || key_len == 0) return false;
  EVP_KDF_CTX *k = EVP_KDF_CTX_new(algs().kbkdf);
  if (!k) return false;
  // USE_L appends the output length in bits, 16 * 8 = 128, which equals kL in the loop;
  // USE_SEPARATOR adds the zero byte between label and context that kZero stands for there.
  int use_l = 1, use_sep = sep ? 1 : 0;
  // KBKDF takes the label as its salt parameter and the context as its info parameter. An absent
  // one becomes a valid pointer with its length, not a null.
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char *>("counter"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA2-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<void *>(key), key_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char *>(label ? static_cast<const unsigned char *>(label) : kEmpty), label_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char *>(context ? static_cast<const unsigned char *>(context) : kEmpty), context_len),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &use_l),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &use_sep),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(k, out, out_len, p) > 0;
  EVP_KDF_CTX_free(k);
  return ok;
}
#else
// Refuses every request, so kdf needs no condition of its own and the loop does all derivations in
// this build.
bool kdf_evp(const void *, size_t, const void *, size_t, bool, const void *, size_t, unsigned char *,
             size_t) {
  return false;
}
#endif

// Both ways give the same bytes for a 16-byte output, so falling back after an OpenSSL refusal
// does not change the key.
void kdf(const void *key, size_t key_len, const void *label, size_t label_len, bool sep,
         const void *context, size_t context_len, unsigned char *out, size_t out_len) {
  if (!out_len) return;
  if (kdf_evp(key, key_len, label, label_len, sep, context, context_len, out, out_len)) return;
  kdf_loop(key, key_len, label, label_len, sep, context, context_len, out, out_len);
}

}  // namespace

extern "C" {

// Starts an owned context, which stays allocated until tp3c_sha256_final.
void tp3c_sha256_init(tp3c_sha256_ctx *ctx) { ctx->md = md_start(algs().sha256); }
void tp3c_sha256_update(tp3c_sha256_ctx *ctx, const void *data, size_t n) {
  if (ctx->md && n) EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->md), data, n);
}
void tp3c_sha256_final(tp3c_sha256_ctx *ctx, unsigned char out[32]) { md_finish(&ctx->md, out, 32); }
void tp3c_sha256(const void *data, size_t n, unsigned char out[32]) { digest_once(algs().sha256, data, n, out, 32); }
void tp3c_md5(const void *data, size_t n, unsigned char out[16]) { digest_once(algs().md5, data, n, out, 16); }
void tp3c_md4(const void *data, size_t n, unsigned char out[16]) { digest_once(algs().md4, data, n, out, 16); }

void tp3c_hmac256_init(tp3c_hmac256_ctx *ctx, const void *key, size_t key_len) {
  mac_start(&ctx->mac, "SHA2-256", key, key_len);
}
void tp3c_hmac256_update(tp3c_hmac256_ctx *ctx, const void *data, size_t n) { mac_update(ctx->mac, data, n); }
void tp3c_hmac256_final(tp3c_hmac256_ctx *ctx, unsigned char out[32]) { mac_finish(&ctx->mac, out, 32); }
// Uses the thread's cached context, so it allocates only on a thread's first call and can run
// between the steps of a tp3c_hmac256_ctx without disturbing it.
void tp3c_hmac256(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[32]) {
  if (!t_cache.hmac256) t_cache.hmac256 = new_hmac("SHA2-256");
  mac_once(t_cache.hmac256, key, key_len, data, n, out, 32);
}

void tp3c_hmacmd5_init(tp3c_hmacmd5_ctx *ctx, const void *key, size_t key_len) {
  mac_start(&ctx->mac, "MD5", key, key_len);
}
void tp3c_hmacmd5_update(tp3c_hmacmd5_ctx *ctx, const void *data, size_t n) { mac_update(ctx->mac, data, n); }
void tp3c_hmacmd5_final(tp3c_hmacmd5_ctx *ctx, unsigned char out[16]) { mac_finish(&ctx->mac, out, 16); }
void tp3c_hmacmd5(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[16]) {
  if (!t_cache.hmacmd5) t_cache.hmacmd5 = new_hmac("MD5");
  mac_once(t_cache.hmacmd5, key, key_len, data, n, out, 16);
}

// Only stores the key and sets the position to 0; no OpenSSL object is held, so a state needs no
// freeing. A key longer than the key field is cut to fit.
void tp3c_rc4_init(tp3c_rc4_state *state, const void *key, size_t key_len) {
  std::memset(state, 0, sizeof *state);
  if (key_len > sizeof state->key) key_len = sizeof state->key;
  if (key_len) std::memcpy(state->key, key, key_len);
  state->key_len = uint32_t(key_len);
}

// Works in place. Each call builds a new cipher, discards the pos keystream bytes already used and
// goes on from there: after a 16-byte call the next one drops 16 bytes first. The cost of a call
// therefore grows with all that was enciphered before it.
void tp3c_rc4(tp3c_rc4_state *state, void *buf, size_t n) {
  if (!n) return;
  // Kept because n counts down, while a failure must wipe the whole buffer.
  const size_t n_total = n;
  unsigned char *p = static_cast<unsigned char *>(buf);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int outl = 0;
  // Three steps in a fixed order: choose the cipher, set the key length, then load the key, which
  // is read at the length set before.
  bool ok = c && state->key_len && algs().rc4 && EVP_EncryptInit_ex2(c, algs().rc4, nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_set_key_length(c, int(state->key_len)) &&
            EVP_EncryptInit_ex2(c, nullptr, state->key, nullptr, nullptr);
  // Resume the keystream where the previous call stopped.
  unsigned char skip[256];
  for (uint64_t left = state->pos; ok && left;) {
    // Position 600 is skipped as 256, 256 and 88 bytes.
    int step = left > sizeof skip ? int(sizeof skip) : int(left);
    std::memset(skip, 0, sizeof skip);
    ok = EVP_EncryptUpdate(c, skip, &outl, skip, step);
    left -= uint64_t(step);
  }
  // Enciphering zeros leaves raw keystream in this array.
  tp3c_wipe(skip, sizeof skip);
  while (ok && n) {
    // EVP lengths are ints, so a large buffer goes through in pieces of at most 1 GiB.
    int step = n > (1u << 30) ? (1 << 30) : int(n);
    ok = EVP_EncryptUpdate(c, p, &outl, p, step);
    p += step;
    n -= size_t(step);
    state->pos += uint64_t(step);
  }
  // Never hand back the input as if it were enciphered (it may be a session key).
  if (!ok) tp3c_wipe(buf, n_total);
  EVP_CIPHER_CTX_free(c);
}

// The label counts with its terminating zero, so "SMB2AESCMAC" adds 12 bytes, and no separate zero
// byte follows. A null label adds nothing.
void tp3c_kdf_ctr_hmacsha256(const void *key, size_t key_len, const char *label_text,
                             const void *context, size_t context_len, unsigned char *out,
                             size_t out_len) {
  size_t ll = label_text ? std::strlen(label_text) + 1 : 0;
  kdf(key, key_len, label_text, ll, false, context, context_len, out, out_len);
}

// Returns 1 when equal, also for n = 0. Differences are gathered with OR over all bytes, so the
// time taken does not tell where the first one lies; volatile keeps the compiler from cutting the
// loop short. 0x41 against 0x43 leaves 0x02 in acc, and no later byte can clear it.
int tp3c_ct_equal(const void *a, const void *b, size_t n) {
  const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
  const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
  unsigned char acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= x[i] ^ y[i];
  return acc == 0;
}

// A plain memset on a buffer that is not read again may be optimised away; OPENSSL_cleanse is not.
// Null and zero length are accepted.
void tp3c_wipe(void *buf, size_t n) {
  if (buf && n) OPENSSL_cleanse(buf, n);
}

// Returns 0 when the buffer is filled. On -1 it may be filled in part, so its content must not be
// used.
int tp3c_random(void *buf, size_t n) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (n) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, hence the loop.
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += r;
    n -= size_t(r);
  }
  return 0;
}

#ifndef TPSMBC_SMB2_ONLY
void tp3c_sha512_init(tp3c_sha512_ctx *ctx) { ctx->md = md_start(algs().sha512); }
void tp3c_sha512_update(tp3c_sha512_ctx *ctx, const void *data, size_t n) {
  if (ctx->md && n) EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->md), data, n);
}
void tp3c_sha512_final(tp3c_sha512_ctx *ctx, unsigned char out[64]) { md_finish(&ctx->md, out, 64); }
void tp3c_sha512(const void *data, size_t n, unsigned char out[64]) { digest_once(algs().sha512, data, n, out, 64); }

void tp3c_hmac512_init(tp3c_hmac512_ctx *ctx, const void *key, size_t key_len) {
  mac_start(&ctx->mac, "SHA2-512", key, key_len);
}
void tp3c_hmac512_update(tp3c_hmac512_ctx *ctx, const void *data, size_t n) { mac_update(ctx->mac, data, n); }
void tp3c_hmac512_final(tp3c_hmac512_ctx *ctx, unsigned char out[64]) { mac_finish(&ctx->mac, out, 64); }
void tp3c_hmac512(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[64]) {
  if (!t_cache.hmac512) t_cache.hmac512 = new_hmac("SHA2-512");
  mac_once(t_cache.hmac512, key, key_len, data, n, out, 64);
}

// CMAC is built on a block cipher in CBC mode, which has to be named before a key can be set.
static EVP_MAC_CTX *new_cmac() {
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(algs().cmac);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>("AES-128-CBC"), 0),
                    OSSL_PARAM_construct_end()};
  if (!c || !EVP_MAC_CTX_set_params(c, p)) die("CMAC");
  return c;
}

// Keys are exactly 16 bytes, to match AES-128. As with the HMAC contexts, tp3ck_cmac_final frees
// what is allocated here.
void tp3ck_cmac_init(tp3ck_cmac_ctx *ctx, const unsigned char key[16]) {
  EVP_MAC_CTX *c = new_cmac();
  if (!EVP_MAC_init(c, key, 16, nullptr)) die("a CMAC key");
  ctx->mac = c;
}
void tp3ck_cmac_update(tp3ck_cmac_ctx *ctx, const void *data, size_t n) { mac_update(ctx->mac, data, n); }
void tp3ck_cmac_final(tp3ck_cmac_ctx *ctx, unsigned char out[16]) { mac_finish(&ctx->mac, out, 16); }
void tp3ck_cmac(const unsigned char key[16], const void *data, size_t n, unsigned char out[16]) {
  if (!t_cache.cmac) t_cache.cmac = new_cmac();
  mac_once(t_cache.cmac, key, 16, data, n, out, 16);
}

// Takes the label by length, so it may hold zero bytes and gets no terminator added; a caller that
// wants one counts it in label_len. A null label makes the length 0.
void tp3c_kdf_ctr_hmacsha256_lbl(const void *key, size_t key_len, const void *label,
                                 size_t label_len, const void *context, size_t context_len,
                                 unsigned char *out, size_t out_len) {
  kdf(key, key_len, label, label ? label_len : 0, false, context, context_len, out, out_len);
}

// Differs from tp3c_kdf_ctr_hmacsha256 by the separator: the label's own terminating zero is
// followed by a second zero byte, so the same inputs give another key.
void tp3c_kdf3_0_ctr_hmacsha256(const void *key, size_t key_len, const char *label_text,
                                const void *context, size_t context_len, unsigned char *out,
                                size_t out_len) {
  size_t ll = label_text ? std::strlen(label_text) + 1 : 0;
  kdf(key, key_len, label_text, ll, true, context, context_len, out, out_len);
}

// Only copies the key; the key schedule is worked out in aes_block on each call.
void tp3ck_aes128_setkey(tp3ck_aes128 *schedule, const unsigned char key[16]) {
  std::memcpy(schedule->key, key, 16);
}

// One block in, one block out. Padding is off because with it a decryption would hold back the
// last block and write nothing.
static void aes_block(const tp3ck_aes128 *s, const unsigned char in[16], unsigned char out[16], int enc) {
  EVP_CIPHER_CTX *c = cipher_ctx();
  int l = 0;
  if (!EVP_CipherInit_ex2(c, algs().ecb, s->key, nullptr, enc, nullptr) || !EVP_CIPHER_CTX_set_padding(c, 0) ||
      !EVP_CipherUpdate(c, out, &l, in, 16))
    std::memset(out, 0, 16);
}

void tp3ck_aes128_encrypt(const tp3ck_aes128 *schedule, const unsigned char in[16], unsigned char out[16]) {
  aes_block(schedule, in, out, 1);
}
void tp3ck_aes128_decrypt(const tp3ck_aes128 *schedule, const unsigned char in[16], unsigned char out[16]) {
  aes_block(schedule, in, out, 0);
}

// The context is just the key. Sealing and opening do not change it, so there is nothing to free
// and one context can serve several threads.
void tp3ck_gcm_init(tp3ck_gcm_ctx *ctx, const unsigned char key[16]) { std::memcpy(ctx->key, key, 16); }

// Runs GCM over buf in place; returns false when OpenSSL refuses.
static bool gcm_run(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *aad, size_t aad_len,
                    void *buf, size_t n, int enc) {
  // The caller's own cipher_ctx() call returns this same context, so the tag steps it makes
  // afterwards continue this run.
  EVP_CIPHER_CTX *c = cipher_ctx();
  int l = 0;
  if (!EVP_CipherInit_ex2(c, algs().gcm, ctx->key, iv, enc, nullptr)) return false;
  // A null output pointer tells EVP that the bytes are additional data, to be authenticated but
  // not enciphered. They must come before the message.
  if (aad_len && !EVP_CipherUpdate(c, nullptr, &l, static_cast<const unsigned char *>(aad), int(aad_len)))
    return false;
  unsigned char *p = static_cast<unsigned char *>(buf);
  for (size_t left = n; left;) {
    int step = left > (1u << 30) ? (1 << 30) : int(left);
    if (!EVP_CipherUpdate(c, p, &l, p, step)) return false;
    p += step;
    left -= size_t(step);
  }
  return true;
}

// Enciphers buf in place and writes the tag apart from it. There is no return value: a failure
// leaves the tag as zeros.
void tp3ck_gcm_seal(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *aad, size_t aad_len,
                    void *buf, size_t n, unsigned char tag[16]) {
  EVP_CIPHER_CTX *c = cipher_ctx();
  int l = 0;
  // GCM writes no bytes at the final step; the array only satisfies the call.
  unsigned char fin[16];
  if (!gcm_run(ctx, iv, aad, aad_len, buf, n, 1) || !EVP_EncryptFinal_ex(c, fin, &l) ||
      !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag))
    std::memset(tag, 0, 16);
}

// Deciphers in place, then checks the tag: 0 when it matches, -1 otherwise. The pass that restores
// the ciphertext leaves the additional data out, because that affects the tag alone.
int tp3ck_gcm_open(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *aad, size_t aad_len,
                   void *buf, size_t n, const unsigned char tag[16]) {
  EVP_CIPHER_CTX *c = cipher_ctx();
  int l = 0;
  unsigned char fin[16];
  bool ran = gcm_run(ctx, iv, aad, aad_len, buf, n, 0);
  // GCM compares the tag at the final step, so it can be set after the data has gone through.
  if (ran && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char *>(tag)) &&
      EVP_DecryptFinal_ex(c, fin, &l) > 0)
    return 0;
  // Counter mode is its own inverse: encrypting again puts the ciphertext back.
  if (ran) gcm_run(ctx, iv, nullptr, 0, buf, n, 1);
  return -1;
}

// A stream has a context of its own, so streams may overlap each other and the one-shot calls.
// tp3ck_gcm_stream_end frees it, so each begin needs an end. The order is begin, additional data,
// crypt, end.
void tp3ck_gcm_stream_begin(tp3ck_gcm_stream *st, const unsigned char key[16], const unsigned char iv[12],
                            int encrypt) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (!c) die("a cipher context");
  if (!EVP_CipherInit_ex2(c, algs().gcm, key, iv, encrypt ? 1 : 0, nullptr)) {
    EVP_CIPHER_CTX_free(c);
    // A null context makes the following steps do nothing and the end return -1, so the caller
    // needs to check only the end.
    c = nullptr;
  }
  st->c = c;
}

// Must come before the first tp3ck_gcm_stream_crypt. A refusal drops the context and shows up at
// the end as -1.
void tp3ck_gcm_stream_aad(tp3ck_gcm_stream *st, const void *aad, size_t n) {
  EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(st->c);
  int l = 0;
  if (c && n && !EVP_CipherUpdate(c, nullptr, &l, static_cast<const unsigned char *>(aad), int(n))) {
    EVP_CIPHER_CTX_free(c);
    st->c = nullptr;
  }
}

// Can be called repeatedly with pieces of any size, because GCM carries its position inside a
// block from one call to the next.
void tp3ck_gcm_stream_crypt(tp3ck_gcm_stream *st, void *buf, size_t n) {
  EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(st->c);
  unsigned char *p = static_cast<unsigned char *>(buf);
  int l = 0;
  while (c && n) {
    int step = n > (1u << 30) ? (1 << 30) : int(n);
    if (!EVP_CipherUpdate(c, p, &l, p, step)) {
      EVP_CIPHER_CTX_free(c);
      // Clearing the local pointer too is what stops the loop after a failure.
      st->c = c = nullptr;
    }
    p += step;
    n -= size_t(step);
  }
}

// The direction chosen at begin decides what tag means: written when encrypting, read and compared
// when decrypting. Decrypted bytes were handed out before this check, so they must not be relied
// on until it returns 0.
int tp3ck_gcm_stream_end(tp3ck_gcm_stream *st, unsigned char tag[16]) {
  EVP_CIPHER_CTX *c = static_cast<EVP_CIPHER_CTX *>(st->c);
  // Cleared first, so a second end returns -1 and does not free twice.
  st->c = nullptr;
  if (!c) return -1;
  unsigned char fin[16];
  int l = 0, rc = -1;
  if (EVP_CIPHER_CTX_is_encrypting(c)) {
    if (EVP_EncryptFinal_ex(c, fin, &l) && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag)) rc = 0;
  } else if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) && EVP_DecryptFinal_ex(c, fin, &l) > 0) {
    rc = 0;
  }
  EVP_CIPHER_CTX_free(c);
  return rc;
}

// GMAC is GCM with all the data as additional data and nothing to encipher, so the data stays as
// it is and only a tag comes out.
void tp3ck_gcm_tag_only(const tp3ck_gcm_ctx *ctx, const unsigned char iv[12], const void *data, size_t data_len,
                        unsigned char tag[16]) {
  if (!t_cache.gmac) {
    t_cache.gmac = EVP_MAC_CTX_new(algs().gmac);
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>("AES-128-GCM"), 0),
                      OSSL_PARAM_construct_end()};
    if (!t_cache.gmac || !EVP_MAC_CTX_set_params(t_cache.gmac, p)) die("GMAC");
  }
  // The cipher stays set in the cached context, but the IV belongs to one message and goes in with
  // the key each time.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, const_cast<unsigned char *>(iv), 12),
                    OSSL_PARAM_construct_end()};
  size_t got = 0;
  EVP_MAC_CTX *m = t_cache.gmac;
  if (!EVP_MAC_init(m, ctx->key, 16, p) ||
      (data_len && !EVP_MAC_update(m, static_cast<const unsigned char *>(data), data_len)) ||
      !EVP_MAC_final(m, tag, &got, 16))
    std::memset(tag, 0, 16);
}

void tp3ck_ccm_init(tp3ck_ccm_ctx *ctx, const unsigned char key[16]) { std::memcpy(ctx->key, key, 16); }

static bool ccm_run(const tp3ck_ccm_ctx *ctx, const unsigned char nonce[11], const void *aad, size_t aad_len,
                    void *buf, size_t n, int enc, const unsigned char *tag_in) {
  EVP_CIPHER_CTX *c = cipher_ctx();
  int l = 0;
  // CCM fixes the order: nonce length and tag length, then key and nonce, then the total message
  // length, then the additional data. The message has to pass in a single int-sized step, so a
  // longer one is refused, not split as in GCM.
  if (n > 0x7FFFFFFF || !EVP_CipherInit_ex2(c, algs().ccm, nullptr, nullptr, enc, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 11, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, enc ? nullptr : const_cast<unsigned char *>(tag_in)) ||
      !EVP_CipherInit_ex2(c, nullptr, ctx->key, nonce, enc, nullptr) ||
      !EVP_CipherUpdate(c, nullptr, &l, nullptr, int(n)))
    return false;
  if (aad_len && !EVP_CipherUpdate(c, nullptr, &l, static_cast<const unsigned char *>(aad), int(aad_len)))
    return false;
  // The data step also finishes the MAC, so it runs for an empty message too.
  unsigned char dummy[1];
  // An empty message still needs a non-null pointer, since a call with null input and output is
  // the one that sets the length.
  unsigned char *p = n ? static_cast<unsigned char *>(buf) : dummy;
  // When decrypting, this step also checks the tag given above, so true means the message is
  // authentic and tp3ck_ccm_open needs no final call.
  return EVP_CipherUpdate(c, p, &l, p, int(n)) > 0;
}

// Same contract as tp3ck_gcm_seal: in place, with a zero tag on failure.
void tp3ck_ccm_seal(const tp3ck_ccm_ctx *ctx, const unsigned char nonce[11], const void *aad, size_t aad_len,
                    void *buf, size_t n, unsigned char tag[16]) {
  EVP_CIPHER_CTX *c = cipher_ctx();
  int l = 0;
  unsigned char fin[16];
  if (!ccm_run(ctx, nonce, aad, aad_len, buf, n, 1, nullptr) || !EVP_EncryptFinal_ex(c, fin, &l) ||
      !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag))
    std::memset(tag, 0, 16);
}

// Unlike tp3ck_gcm_open, a failure leaves zeros and not the ciphertext, so the same buffer cannot
// be opened a second time.
int tp3ck_ccm_open(const tp3ck_ccm_ctx *ctx, const unsigned char nonce[11], const void *aad, size_t aad_len,
                   void *buf, size_t n, const unsigned char tag[16]) {
  if (ccm_run(ctx, nonce, aad, aad_len, buf, n, 0, tag)) return 0;
  // No unauthenticated plaintext survives a bad tag.
  if (n) tp3c_wipe(buf, n);
  return -1;
}
#endif

// Known-answer checks; each runs, and any failure makes the result -1.
static bool hex_is(const unsigned char *p, size_t n, const char *want) {
  static const char kHex[] = "0123456789abcdef";
  char got[129];
  // got holds 128 digits and the terminator: 64 bytes just fit, 65 would need 130 digits and are
  // refused.
  if (n * 2 >= sizeof got) return false;
  for (size_t i = 0; i < n; ++i) {
    got[2 * i] = kHex[p[i] >> 4];
    got[2 * i + 1] = kHex[p[i] & 15];
  }
  got[2 * n] = 0;
  return std::strcmp(got, want) == 0;
}

int tp3c_selftest_run(void) {
  int bad = 0;
  // Sized for the longest result, the 64 bytes of SHA-512.
  unsigned char out[64];
  auto check = [&](bool ok) {
    if (!ok) ++bad;
  };
  // 1. SHA-256
  tp3c_sha256("abc", 3, out);
  // ok carries the first part of a check to the last, so a check with several vectors counts once.
  bool ok = hex_is(out, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  tp3c_sha256("", 0, out);
  check(ok && hex_is(out, 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // 2. MD5
  tp3c_md5("abc", 3, out);
  check(hex_is(out, 16, "900150983cd24fb0d6963f7d28e17f72"));
  // 3. MD4
  tp3c_md4("abc", 3, out);
  ok = hex_is(out, 16, "a448017aaf21d8525fc10ae87aa6729d");
  tp3c_md4("", 0, out);
  ok = ok && hex_is(out, 16, "31d6cfe0d16ae931b73c59d7e0c089c0");
  tp3c_md4("message digest", 14, out);
  check(ok && hex_is(out, 16, "d9130a8164549fe818874806e1c7014b"));
  // 4. NT hash of the UTF-16LE form of "password"
  static const unsigned char kPw[] = {'p', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0};
  tp3c_md4(kPw, sizeof kPw, out);
  check(hex_is(out, 16, "8846f7eaee8fb117ad06bdd830b7586c"));
  // 5. HMAC-SHA256, RFC 4231 cases 1 and 2
  unsigned char k20[20];
  std::memset(k20, 0x0b, sizeof k20);
  tp3c_hmac256(k20, 20, "Hi There", 8, out);
  ok = hex_is(out, 32, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  tp3c_hmac256("Jefe", 4, "what do ya want for nothing?", 28, out);
  check(ok && hex_is(out, 32, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // 6. HMAC-MD5, RFC 2202 cases 1 and 2
  unsigned char k16[16];
  std::memset(k16, 0x0b, sizeof k16);
  tp3c_hmacmd5(k16, 16, "Hi There", 8, out);
  ok = hex_is(out, 16, "9294727a3638bb1c13f48ef8158bfc9d");
  tp3c_hmacmd5("Jefe", 4, "what do ya want for nothing?", 28, out);
  check(ok && hex_is(out, 16, "750c783e6ab0b503eaa86e310a5db738"));
  // 7. RC4, RFC 6229 40-bit key 0102030405, first 16 keystream bytes
  static const unsigned char kRc4Key[5] = {1, 2, 3, 4, 5};
  tp3c_rc4_state rc4;
  tp3c_rc4_init(&rc4, kRc4Key, 5);
  // Enciphering zeros makes the output the keystream itself, which is what the vector lists.
  std::memset(out, 0, 16);
  tp3c_rc4(&rc4, out, 16);
  check(hex_is(out, 16, "b2396305f03dc027ccc3524a0a1118a8"));
  tp3c_wipe(&rc4, sizeof rc4);
  // 8. the counter-mode KDF layouts
  static const unsigned char kZero16[16] = {};
  // The context length of 8 takes in the terminating zero of "SmbSign".
  tp3c_kdf_ctr_hmacsha256(kZero16, 16, "SMB2AESCMAC", "SmbSign", 8, out, 16);
  ok = hex_is(out, 16, "0d7203b6f675f05ec74d9706141e0cac");
#ifndef TPSMBC_SMB2_ONLY
  // Same key, label and context as above; the extra separator byte alone accounts for the
  // different result.
  tp3c_kdf3_0_ctr_hmacsha256(kZero16, 16, "SMB2AESCMAC", "SmbSign", 8, out, 16);
  ok = ok && hex_is(out, 16, "9951088b83220f39d99420419d16d393");
#endif
  check(ok);
#ifndef TPSMBC_SMB2_ONLY
  // 9. SHA-512
  tp3c_sha512("abc", 3, out);
  check(hex_is(out, 64,
               "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  // 10. HMAC-SHA512, RFC 4231 case 1
  tp3c_hmac512(k20, 20, "Hi There", 8, out);
  check(hex_is(out, 64,
               "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
               "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"));
  // 11. AES-128, FIPS 197 appendix C.1
  static const unsigned char kAesKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static const unsigned char kAesIn[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  tp3ck_aes128 aes;
  tp3ck_aes128_setkey(&aes, kAesKey);
  tp3ck_aes128_encrypt(&aes, kAesIn, out);
  check(hex_is(out, 16, "69c4e0d86a7b0430d8cdb78070b4c55a"));
  // 12. AES-CMAC under the zero key
  tp3ck_cmac(kZero16, "", 0, out);
  ok = hex_is(out, 16, "4387c14b46ef7e176dceefa862d72ff9");
  tp3ck_cmac(kZero16, kZero16, 16, out);
  check(ok && hex_is(out, 16, "763cbcde81df9131bf897712c088edad"));
  // 13. GCM test case 1: zero key and IV, nothing to encrypt
  tp3ck_gcm_ctx gcm;
  tp3ck_gcm_init(&gcm, kZero16);
  // Only the first 12 of the zero bytes are read as the IV. With nothing to encipher, the tag is
  // the whole result.
  tp3ck_gcm_seal(&gcm, kZero16, nullptr, 0, nullptr, 0, out);
  check(hex_is(out, 16, "58e2fccefa7e3061367f1d57a4e7455a"));
  // 14. CCM seal, open, and open of a tampered buffer
  static const unsigned char kNonce[11] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a};
  tp3ck_ccm_ctx ccm;
  tp3ck_ccm_init(&ccm, kAesKey);
  unsigned char msg[5] = {'h', 'e', 'l', 'l', 'o'}, tag[16];
  tp3ck_ccm_seal(&ccm, kNonce, nullptr, 0, msg, 5, tag);
  // Sealing works in place, so msg now holds the ciphertext.
  ok = hex_is(msg, 5, "240a11b7af") && hex_is(tag, 16, "055244af6f9553cd1b3b8f4ced4fd9e7");
  ok = ok && tp3ck_ccm_open(&ccm, kNonce, nullptr, 0, msg, 5, tag) == 0 && !std::memcmp(msg, "hello", 5);
  // The open above put "hello" back; sealing it again yields a matching pair that can then be
  // spoilt.
  tp3ck_ccm_seal(&ccm, kNonce, nullptr, 0, msg, 5, tag);
  // One flipped ciphertext bit, 0x24 to 0x25, must be enough to make the open fail.
  msg[0] ^= 1;
  check(ok && tp3ck_ccm_open(&ccm, kNonce, nullptr, 0, msg, 5, tag) == -1);
#endif
  return bad ? -1 : 0;
}

}  // extern "C"
