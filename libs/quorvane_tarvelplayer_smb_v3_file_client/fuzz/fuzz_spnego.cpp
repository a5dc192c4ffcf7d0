// A server's security buffer: SPNEGO negTokenResp or a bare NTLM message.
#include <cstdint>
#include <cstring>

#include "tp3c_ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* tok = nullptr;
  size_t len = 0;
  int raw = 0;
  if (tp3c_spnego_unwrap_resp(data, size, &tok, &len, &raw) == 0) {
    if (tok < data || tok + len > data + size || len < 8) __builtin_trap();
    volatile unsigned char sink = tok[len - 1];
    (void)sink;
  }
  return 0;
}
