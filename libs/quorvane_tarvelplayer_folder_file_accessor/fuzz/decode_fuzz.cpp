// Listing JSON from outside (a cached or sent listing) through the decoder, the result
// writer and the path join of each decoded entry.
#include <cstdint>
#include <cstring>
#include <string>

#include "tpffa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // adds the NUL
  if (tpffa_decode(text.c_str()) == 0) {
    const char* json = tpffa_result_json();
    if (!json || json[0] != '{') __builtin_trap();
    for (int i = 0; i < tpffa_count(); ++i) {
      const tpffa_item* it = tpffa_item_at(i);
      if (tpffa_validate_item(it, nullptr) != 0) __builtin_trap();  // only valid entries are kept
      tpffa_path_join(tpffa_item_path(it), tpffa_item_name(it));
    }
  }
  size_t half = size / 2;
  std::string dir(text, 0, half), name(text, half);
  const char* joined = tpffa_path_join(dir.c_str(), name.c_str());
  if (joined && strlen(joined) > 4096) __builtin_trap();
  tpffa_reset();
  return 0;
}
