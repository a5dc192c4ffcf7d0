/*
 * Checks the text and output buffer alike for both entry points, then writes the text's base64
 * form or its stable hash in decimal, cut to fit.
 */
#include "cli.h"

#include <charconv>
#include <cstring>

#include "internal.h"

using namespace tpplfm;

namespace {

int check(const char* text, char* out, size_t cap) {
  if (!text || (!out && cap != 0)) return fail(TPPLFM_ERR_INVALID, "null argument");
  if (cap == 0) return fail(TPPLFM_ERR_LIMIT, "zero-size buffer");
  return 0;
}

}  // namespace

extern "C" {

int tpplfm_b64_cli(const char* text, char* out, size_t cap) {
  if (int rc = check(text, out, cap)) return rc;
  b64_encode(reinterpret_cast<const unsigned char*>(text), std::strlen(text), out, cap);
  return 0;
}

int tpplfm_stable_hash_cli(const char* text, char* out, size_t cap) {
  if (int rc = check(text, out, cap)) return rc;
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, stable_hash(text));
  // Keeps one byte for the terminator: -12345 with cap 4 comes out as "-12".
  size_t n = std::min(static_cast<size_t>(r.ptr - tmp), cap - 1);
  std::memcpy(out, tmp, n);
  out[n] = 0;
  return 0;
}

}  // extern "C"
