// "openssh-key-v1" private keys and Base64.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpssh/crypto.h"
#include "tpssh/keys.h"

namespace {

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char BEGIN[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char END[] = "-----END OPENSSH PRIVATE KEY-----";
const size_t WORK = 16384;

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int fail(char* err, size_t errlen, const char* fmt, ...) {
  if (err && errlen) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
  }
  return -1;
}

uint8_t* dup_bytes(const uint8_t* p, size_t n) {
  auto* d = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (d && n) std::memcpy(d, p, n);
  return d;
}

// Decrypts the private section in place as its KDF says; 0 or -1 with err set.
int decrypt_priv(const char* kdf, const uint8_t* opts, size_t olen, const char* pass, uint8_t* sec, size_t slen,
                 char* err, size_t errlen) {
  if (std::strcmp(kdf, "none") == 0) return 0;
  if (std::strcmp(kdf, "bcrypt") != 0) return fail(err, errlen, "unsupported KDF (only none/bcrypt)");
  rbuf r;
  rb_init(&r, opts, olen);
  size_t saltlen = 0;
  const uint8_t* salt = rb_str(&r, &saltlen);
  uint32_t rounds = rb_u32(&r);
  if (!salt || r.failed || saltlen < 1 || saltlen > 64) return fail(err, errlen, "bad bcrypt KDF params");
  if (rounds < 1 || rounds > 4096) return fail(err, errlen, "bad bcrypt rounds");
  if (!pass || !*pass) return fail(err, errlen, "key is encrypted: passphrase required");
  uint8_t k[48];
  if (bcrypt_pbkdf(pass, std::strlen(pass), salt, saltlen, k, sizeof k, rounds) != 0) {
    tp_wipe(k, sizeof k);
    return fail(err, errlen, "bcrypt_pbkdf failed");
  }
  tp_aesctr_ctx c{};
  tp_aesctr_init(&c, k, 256, k + 32);
  tp_aesctr_xor(&c, sec, slen);
  tp_aesctr_free(&c);
  tp_wipe(k, sizeof k);
  return 0;
}

int parse(const char* text, const char* want, const char* pass, ssh_key* k, uint8_t* work, char* err,
          size_t errlen, uint8_t** section, size_t* section_len) {
  const char* b = std::strstr(text, BEGIN);
  const char* e = b ? std::strstr(b + sizeof BEGIN - 1, END) : nullptr;
  if (!b || !e) return fail(err, errlen, "not an OPENSSH PRIVATE KEY block");
  // Base64 between the armour lines; CR, LF, spaces and padding are skipped.
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (const char* p = b + sizeof BEGIN - 1; p < e; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\r' || c == '\n' || c == ' ' || c == '=') continue;
    int v = b64_value(c);
    if (v < 0) return fail(err, errlen, "not an OPENSSH PRIVATE KEY block");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= WORK) return fail(err, errlen, "not an OPENSSH PRIVATE KEY block");
      work[n++] = uint8_t(acc >> bits);
    }
  }
  if (n == 0) return fail(err, errlen, "not an OPENSSH PRIVATE KEY block");
  static const char magic[] = "openssh-key-v1";  // with its zero byte: 15 bytes
  if (n < sizeof magic || std::memcmp(work, magic, sizeof magic) != 0)
    return fail(err, errlen, "not an openssh-key-v1 file");
  rbuf r;
  rb_init(&r, work + sizeof magic, n - sizeof magic);
  size_t clen = 0, klen = 0, olen = 0;
  const uint8_t* cipher = rb_str(&r, &clen);
  const uint8_t* kdf = rb_str(&r, &klen);
  const uint8_t* opts = rb_str(&r, &olen);
  if (!cipher || !kdf || !opts || clen >= 32 || klen > 32) return fail(err, errlen, "truncated key header");
  char cname[32], kname[33];
  std::memcpy(cname, cipher, clen);
  cname[clen] = 0;
  std::memcpy(kname, kdf, klen);
  kname[klen] = 0;
  if (std::strlen(cname) != clen || (std::strcmp(cname, "none") != 0 && std::strcmp(cname, "aes256-ctr") != 0))
    return fail(err, errlen, "unsupported cipher '%s' (only none/aes256-ctr)", cname);
  if (rb_u32(&r) != 1 || r.failed) return fail(err, errlen, "exactly one key expected");
  size_t publen = 0, seclen = 0;
  const uint8_t* pub = rb_str(&r, &publen);
  const uint8_t* sec = pub ? rb_str(&r, &seclen) : nullptr;
  if (!sec) return fail(err, errlen, "truncated key file");
  uint8_t* s = dup_bytes(sec, seclen);
  if (!s) return fail(err, errlen, "oom");
  *section = s;
  *section_len = seclen;
  if (decrypt_priv(std::strlen(kname) == klen ? kname : "", opts, olen, pass, s, seclen, err, errlen) != 0)
    return -1;
  rbuf q;
  rb_init(&q, s, seclen);
  uint32_t c1 = rb_u32(&q), c2 = rb_u32(&q);
  if (q.failed || c1 != c2) return fail(err, errlen, "check ints differ (wrong passphrase or corrupt)");
  char type[64];
  if (rb_cstr(&q, type, sizeof type) != 0 || std::strcmp(type, want) != 0)
    return fail(err, errlen, "key type is not %s", want);
  wbuf blob;
  wb_init(&blob, sizeof k->blob);
  if (std::strcmp(type, "ssh-ed25519") == 0) {
    size_t pl = 0, sl = 0;
    const uint8_t* pk = rb_str(&q, &pl);
    if (!pk || pl != 32) return fail(err, errlen, "bad ed25519 public");
    const uint8_t* sk = rb_str(&q, &sl);
    if (!sk || sl != 64) return fail(err, errlen, "bad ed25519 secret");
    if (!tp_ct_eq(sk + 32, pk, 32)) return fail(err, errlen, "ed25519 secret/public mismatch");
    k->type = KEY_ED25519;
    std::memcpy(k->ed_pub, pk, 32);
    std::memcpy(k->ed_sec, sk, 64);
    wb_cstr(&blob, "ssh-ed25519");
    wb_str(&blob, pk, 32);
  } else if (std::strcmp(type, "ssh-rsa") == 0) {
    size_t nl = 0, el = 0, dl = 0;
    const uint8_t* pn = rb_mpint(&q, &nl);
    const uint8_t* pe = pn ? rb_mpint(&q, &el) : nullptr;
    const uint8_t* pd = pe ? rb_mpint(&q, &dl) : nullptr;
    if (!pd) return fail(err, errlen, "bad rsa key");
    if (nl < 256 || nl > 1024) return fail(err, errlen, "rsa key must be 2048..8192 bits");
    k->n = dup_bytes(pn, nl);
    k->e = dup_bytes(pe, el);
    k->d = dup_bytes(pd, dl);
    if (!k->n || !k->e || !k->d) return fail(err, errlen, "oom");
    k->n_len = nl;
    k->e_len = el;
    k->d_len = dl;
    k->type = KEY_RSA;
    wb_init(&blob, 0);
    wb_cstr(&blob, "ssh-rsa");
    wb_mpint(&blob, pe, el);
    wb_mpint(&blob, pn, nl);
    if (blob.failed || blob.len > 1100) {
      wb_free(&blob);
      return fail(err, errlen, "rsa key too large");
    }
  } else {
    return fail(err, errlen, "key type is not %s", want);
  }
  if (blob.failed) {
    wb_free(&blob);
    return fail(err, errlen, "oom");
  }
  std::memcpy(k->blob, blob.data, blob.len);
  k->blob_len = blob.len;
  wb_free(&blob);
  return 0;
}

}  // namespace

extern "C" {

int key_parse_private(const char* text, const char* want, const char* pass, ssh_key* k, char* err, size_t errlen) {
  if (!k) return fail(err, errlen, "bad argument");
  std::memset(k, 0, sizeof *k);
  if (!text || !want) return fail(err, errlen, "not an OPENSSH PRIVATE KEY block");
  auto* work = static_cast<uint8_t*>(std::calloc(1, WORK));
  if (!work) return fail(err, errlen, "oom");
  uint8_t* section = nullptr;
  size_t section_len = 0;
  int rc = parse(text, want, pass, k, work, err, errlen, &section, &section_len);
  if (section) {
    tp_wipe(section, section_len);
    std::free(section);
  }
  tp_wipe(work, WORK);
  std::free(work);
  return rc;
}

void key_free(ssh_key* k) {
  if (!k) return;
  if (k->n) tp_wipe(k->n, size_t(k->n_len));
  if (k->d) tp_wipe(k->d, size_t(k->d_len));
  std::free(k->n);
  std::free(k->e);
  std::free(k->d);
  tp_wipe(k, sizeof *k);
}

int b64_encode(const uint8_t* p, size_t n, char* out, size_t outlen) {
  size_t need = (n + 2) / 3 * 4;
  if (!out || need + 1 > outlen) return -1;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out[o++] = B64[(v >> 18) & 63];
    out[o++] = B64[(v >> 12) & 63];
    out[o++] = i + 1 < n ? B64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? B64[v & 63] : '=';
  }
  out[o] = 0;
  return int(o);
}

int b64_decode(const char* s, size_t n, uint8_t* out, size_t outlen) {
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '=') continue;
    int v = b64_value(c);
    if (v < 0) return -1;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o >= outlen) return -1;
      out[o++] = uint8_t(acc >> bits);
    }
  }
  return int(o);
}

}  // extern "C"
