// Settings reader, writers and scrubbing on arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "tprch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (tprch_settings_normalize(text.c_str()) == 0) {
    std::string norm = tprch_result();
    // Writing back is idempotent (escapes can make the text longer than the reader takes).
    if (norm.size() <= 8388608 && (tprch_settings_normalize(norm.c_str()) != 0 || norm != tprch_result()))
      __builtin_trap();
    tprch_settings_redact(text.c_str());
    tprch_scrub(text.c_str(), text.c_str());
  }
  return 0;
}
