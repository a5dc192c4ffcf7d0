// An encrypted frame as it arrives: TRANSFORM_HEADER and ciphertext, under both ciphers.
#include <cstdint>
#include <vector>

#include "tp3c_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  for (int gcm : {0, 1}) {
    std::vector<unsigned char> f(data, data + size);
    unsigned char* plain = nullptr;
    size_t n = 0;
    long r = tp3c_decrypt_frame(f.data(), f.size(), key, gcm, 0, &plain, &n);
    if (r >= 0 && (plain < f.data() || plain + n > f.data() + f.size())) __builtin_trap();
  }
  return 0;
}
