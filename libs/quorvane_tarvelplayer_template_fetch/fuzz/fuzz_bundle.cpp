// Hostile bundles and server answers: the input as a compressed bundle, and
// the same bytes compressed so that the JSON application sees them too.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tptf_clear();
  tptf_load_bundle(data, size);
  tptf_result_json();

  uLongf n = compressBound(size);
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, data, size, 1) == Z_OK) {
    tptf_load_bundle(z.data(), n);
    tptf_result_json();
    for (int i = 0; i < tptf_count(); ++i) tptf_content(tptf_key(i));
  }
  tptf_key_check(data, size);
  tptf_clear();
  return 0;
}
