// Direction keys of level 2, derived from a shared secret. Both peers must derive
// them the same way, so the labels never change.
#ifndef TPRC_KEYS_H
#define TPRC_KEYS_H

#include <cstddef>
#include <cstdint>

#include "sha256.h"

namespace tprc {

inline constexpr char kDirectionLabelA[] = "tprc-v2-key-a2b";
inline constexpr char kDirectionLabelB[] = "tprc-v2-key-b2a";
static_assert(sizeof kDirectionLabelA == 16 && sizeof kDirectionLabelB == 16);

// PRK = HMAC(zeros, secret); key = HMAC(PRK, T) where T is HMAC(PRK, label) with
// its last byte set to 1.
inline void derive_direction_keys(const uint8_t* secret, size_t n, uint8_t key_a[32], uint8_t key_b[32]) {
  static const uint8_t zero[32] = {0};
  uint8_t prk[32], t[32];
  hmac_sha256(zero, 32, secret, n, prk);
  hmac_sha256(prk, 32, kDirectionLabelA, 15, t);
  t[31] = 0x01;
  hmac_sha256(prk, 32, t, 32, key_a);
  hmac_sha256(prk, 32, kDirectionLabelB, 15, t);
  t[31] = 0x01;
  hmac_sha256(prk, 32, t, 32, key_b);
  wipe(prk, 32);
  wipe(t, 32);
}

}  // namespace tprc

#endif
