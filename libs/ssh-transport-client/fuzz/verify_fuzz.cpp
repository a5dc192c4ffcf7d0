// Host-key and signature blobs from the server: u16 length + host-key blob,
// u16 length + signature blob, then the signed data; the first byte picks the algorithm.
#include <cstdint>
#include <cstring>

#include "tpssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* algs[] = {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
  if (size < 5) return 0;
  const char* alg = algs[data[0] & 3];
  size_t off = 1;
  size_t hl = size_t(data[off]) << 8 | data[off + 1];
  off += 2;
  if (hl > size - off) return 0;
  const uint8_t* hk = data + off;
  off += hl;
  if (size - off < 2) return 0;
  size_t sl = size_t(data[off]) << 8 | data[off + 1];
  off += 2;
  if (sl > size - off) return 0;
  const uint8_t* sig = data + off;
  off += sl;
  key_verify(hk, hl, alg, sig, sl, data + off, size - off);
  return 0;
}
