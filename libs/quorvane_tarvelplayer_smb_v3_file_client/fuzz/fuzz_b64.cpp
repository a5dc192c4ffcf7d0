// Base64 text from the host tunnel, both alphabets; decoded bytes re-encode cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tp3c_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tp3c_buf b{};
  if (tp3c_b64dec(text.c_str(), &b) == 0 && b.len) {
    char* again = tp3c_b64enc(b.data, b.len);
    tp3c_buf c{};
    if (!again || tp3c_b64dec(again, &c) != 0 || c.len != b.len) __builtin_trap();
    std::free(again);
    tp3c_buf_free(&c);
  }
  tp3c_buf_free(&b);
  return 0;
}
