// A reply frame: header parse, signature check, and the AUTHENTICATE check of the
// test server on the same bytes.
#include <cstdint>
#include <vector>

#include "tp3c_ntlm.h"
#include "tp3c_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tp3c_hdr h;
  if (tp3c_hdr_parse(data, size, &h) == 0 && h.body + h.body_len != data + size) __builtin_trap();
  std::vector<unsigned char> copy(data, data + size);
  static const unsigned char key[16] = {1, 2, 3};
  tp3c_verify_frame(copy.data(), copy.size(), key);
  unsigned char sk[16];
  tp3c_ntlm_verify_type3(data, size, "", "pw", sk);
  (void)tp3c_ntstatus_name(size >= 12 ? tp3c_r32(data + 8) : 0);
  return 0;
}
