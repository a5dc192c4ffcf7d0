// The private-key reader on any text; a leading zero byte wraps the rest as the
// decoded file so the fuzzer reaches past the Base64.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tpssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  std::string text;
  const char* pass = nullptr;
  if (size && data[0] == 0) {
    // A passphrase only for cheap derivations: rounds may reach 4096.
    rbuf r;
    rb_init(&r, data + 1, size - 1);
    rb_raw(&r, 15);
    size_t n = 0;
    rb_str(&r, &n);
    rb_str(&r, &n);
    const uint8_t* opts = rb_str(&r, &n);
    if (opts) {
      rbuf o;
      rb_init(&o, opts, n);
      rb_str(&o, &n);
      uint32_t rounds = rb_u32(&o);
      if (!o.failed && rounds <= 16) pass = "pass";
    }
    std::vector<char> b64(size * 2 + 8);
    int len = b64_encode(data + 1, size - 1, b64.data(), b64.size());
    text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(b64.data(), size_t(len > 0 ? len : 0)) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }
  for (const char* type : {"ssh-ed25519", "ssh-rsa"}) {
    ssh_key k;
    char err[128];
    if (key_parse_private(text.c_str(), type, pass, &k, err, sizeof err) == 0) {
      char fp[80];
      key_fingerprint(k.blob, k.blob_len, fp, sizeof fp);
      wbuf sig;
      wb_init(&sig, 0);
      const uint8_t msg[] = "m";
      if (k.type == KEY_ED25519 && key_sign(&k, "ssh-ed25519", msg, 1, &sig) == 0)
        key_verify(k.blob, k.blob_len, "ssh-ed25519", sig.data, sig.len, msg, 1);
      wb_free(&sig);
    }
    key_free(&k);
  }
  return 0;
}
