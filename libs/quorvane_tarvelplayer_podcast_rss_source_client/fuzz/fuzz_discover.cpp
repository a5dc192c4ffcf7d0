// Page bytes through feed discovery; the answer must always be valid JSON.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tpjson.h"
#include "tppod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* out = nullptr;
  char err[64];
  if (tppod_discover_feeds(reinterpret_cast<const char*>(data), int64_t(size), "https://h.example/a/b.html", &out,
                           err, sizeof err) == 0) {
    tpjson::Document d;
    if (!d.parse(out, std::strlen(out), tpjson::MODE_STRICT) || !d.root().is_arr()) std::abort();
    std::free(out);
  }
  return 0;
}
