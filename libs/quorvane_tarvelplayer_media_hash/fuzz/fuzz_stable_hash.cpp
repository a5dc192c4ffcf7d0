// The strict UTF-8 reading of the stable hash against a second, table-driven
// validator (the well-formed byte sequences of RFC 3629); the other readings
// agree with it on valid text; the media hashes over arbitrary buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tp_stable_hash.hpp"
#include "tpmhash.h"

namespace {

bool well_formed(const unsigned char* s) {
  auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (*s) {
    unsigned char b = *s;
    if (b <= 0x7F) {
      s += 1;
    } else if (in(b, 0xC2, 0xDF)) {
      if (!in(s[1], 0x80, 0xBF)) return false;
      s += 2;
    } else if (b == 0xE0 || b == 0xED || in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
      unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
      if (!in(s[1], lo, hi) || !in(s[2], 0x80, 0xBF)) return false;
      s += 3;
    } else if (in(b, 0xF0, 0xF4)) {
      unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
      if (!in(s[1], lo, hi) || !in(s[2], 0x80, 0xBF) || !in(s[3], 0x80, 0xBF)) return false;
      s += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t out = -1;
  int32_t rc = tpmhash_stable_utf8(text.c_str(), &out);
  bool ok = well_formed(reinterpret_cast<const unsigned char*>(text.c_str()));
  if ((rc == 0) != ok) std::abort();
  if (rc == 0 && out < 0) std::abort();
  if (rc != 0 && rc != 4) std::abort();
  if (rc == 0) {
    if (tp_stable_hash::lenient_utf8(text.c_str()) != out) std::abort();
    if (tp_stable_hash::replacing_utf8(text.c_str(), std::strlen(text.c_str()), 0).value() != out) std::abort();
    if (tp_stable_hash::replacing_utf8(data, size, 0).value() != out) std::abort();  // stops at a zero byte
  }
  tp_stable_hash::replacing_utf8(data, size, size ? data[0] % 3 : 0);

  tpmhash_shooter_buffer(data, size, text.c_str());
  tpmhash_opensubtitles_buffer(data, size);
  tpmhash_md5_buffer(data, size);
  return 0;
}
