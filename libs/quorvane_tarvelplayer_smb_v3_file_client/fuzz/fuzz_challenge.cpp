// A CHALLENGE message, then an AUTHENTICATE built from whatever it yielded.
#include <cstdint>

#include "tp3c_ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tp3c_ntlm_challenge ch;
  if (tp3c_ntlm_parse_type2(data, size, &ch) != 0) return 0;
  if (ch.target_info_len > sizeof ch.target_info) __builtin_trap();
  tp3c_buf b{};
  unsigned char key[16];
  tp3c_ntlm_build_type3(&ch, "DOM", "user", "pw", 1700000000, &b, key);
  tp3c_buf_free(&b);
  return 0;
}
