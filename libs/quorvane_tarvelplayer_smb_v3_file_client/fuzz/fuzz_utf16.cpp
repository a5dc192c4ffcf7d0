// Names off the wire (UTF-16LE) and from the caller (UTF-8): conversions in both
// directions must round-trip whatever they accept.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tp3c_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> utf8(size * 2 + 1);
  int n = tp3c_utf16_to_utf8(data, size, utf8.data(), utf8.size());
  if (n >= 0) {
    std::vector<unsigned char> back(size + 4);
    size_t m = 0;
    if (tp3c_utf8_to_utf16le(utf8.data(), back.data(), back.size(), &m) != 0 || m != size ||
        std::memcmp(back.data(), data, size) != 0)
      __builtin_trap();
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> u16(size * 2 + 2);
  size_t m = 0;
  tp3c_utf8_to_utf16le(text.c_str(), u16.data(), u16.size(), &m);
  char path[1100];
  tp3c_vpath(text.c_str(), path, sizeof path);
  tp3c_glob_match(text.c_str(), "name.mkv");
  return 0;
}
