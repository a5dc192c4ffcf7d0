// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104).
#ifndef TPRC_SHA256_H
#define TPRC_SHA256_H

#include <cstddef>
#include <cstdint>

namespace tprc {

class Sha256 {
 public:
  Sha256() { reset(); }
  void reset();
  void update(const void* data, size_t len);
  void final(uint8_t out[32]);

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

void sha256(const void* data, size_t len, uint8_t out[32]);
void hmac_sha256(const void* key, size_t key_len, const void* data, size_t len, uint8_t out[32]);
// Compares every byte, whatever differs first.
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n);
// Zeroes memory in a way the compiler keeps.
void wipe(void* p, size_t n);

}  // namespace tprc

#endif
