// Fingerprints, signing with the client's key, verifying host-key signatures.
#include <cstdio>
#include <cstring>

#include "tpssh/crypto.h"
#include "tpssh/keys.h"

extern "C" {

void key_fingerprint(const uint8_t* blob, size_t len, char* out, size_t outlen) {
  uint8_t h[32];
  char b[48];
  tp_sha256(blob, len, h);
  int n = b64_encode(h, sizeof h, b, sizeof b);
  while (n > 0 && b[n - 1] == '=') b[--n] = 0;
  if (out && outlen) std::snprintf(out, outlen, "SHA256:%s", b);
}

int key_sign(const ssh_key* k, const char* alg, const uint8_t* data, size_t len, wbuf* out) {
  if (!k || !alg || !out) return -1;
  if (k->type == KEY_ED25519 && std::strcmp(alg, "ssh-ed25519") == 0) {
    uint8_t sig[64];
    tp_ed25519_sign(sig, k->ed_sec, data, len);
    wb_cstr(out, alg);
    wb_str(out, sig, sizeof sig);
    return out->failed ? -1 : 0;
  }
  int bits = std::strcmp(alg, "rsa-sha2-512") == 0 ? 512 : std::strcmp(alg, "rsa-sha2-256") == 0 ? 256 : 0;
  if (k->type != KEY_RSA || bits == 0) return -1;
  uint8_t sig[1024];
  int n = tp_rsa_sign(k->n, size_t(k->n_len), k->e, size_t(k->e_len), k->d, size_t(k->d_len), bits, data, len,
                      sig);
  if (n <= 0) return -1;
  wb_cstr(out, alg);
  wb_str(out, sig, size_t(n));
  return out->failed ? -1 : 0;
}

int key_verify(const uint8_t* hostkey, size_t hklen, const char* alg, const uint8_t* sig, size_t siglen,
               const uint8_t* data, size_t len) {
  if (!hostkey || !alg || !sig) return -1;
  rbuf h, s;
  rb_init(&h, hostkey, hklen);
  rb_init(&s, sig, siglen);
  char htype[32], stype[32];
  if (rb_cstr(&h, htype, sizeof htype) != 0 || rb_cstr(&s, stype, sizeof stype) != 0) return -1;
  if (std::strcmp(stype, alg) != 0) return -1;
  size_t sl = 0;
  const uint8_t* sv = rb_str(&s, &sl);
  if (!sv || rb_left(&s) != 0) return -1;
  if (std::strcmp(alg, "ssh-ed25519") == 0 && std::strcmp(htype, "ssh-ed25519") == 0) {
    size_t kl = 0;
    const uint8_t* pk = rb_str(&h, &kl);
    if (!pk || kl != 32 || sl != 64) return -1;
    return tp_ed25519_check(sv, pk, data, len);
  }
  if (std::strcmp(htype, "ssh-rsa") == 0 &&
      (std::strcmp(alg, "rsa-sha2-256") == 0 || std::strcmp(alg, "rsa-sha2-512") == 0)) {
    size_t el = 0, nl = 0;
    const uint8_t* e = rb_mpint(&h, &el);
    const uint8_t* n = e ? rb_mpint(&h, &nl) : nullptr;
    if (!n) return -1;
    return tp_rsa_verify(n, nl, e, el, std::strcmp(alg, "rsa-sha2-512") == 0 ? 512 : 256, data, len, sv, sl);
  }
  return -1;
}

}  // extern "C"
