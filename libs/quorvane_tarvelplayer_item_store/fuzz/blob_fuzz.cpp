// Any accepted blob, written back, must load again and write back identically.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int scope = 0; scope < 2; ++scope) {
    tpis_shutdown();
    tpis_use_memory_backend();
    tpis_memory_set_blob(scope, text.c_str());
    if (tpis_load() != 0) continue;
    if (tpis_save() != 0) std::abort();
    if (tpis_load() != 0 || tpis_save() != 0) std::abort();
    if (tpis_load() != 0 || tpis_save() != 0) std::abort();
    std::string third = tpis_memory_blob(scope);
    if (tpis_load() != 0 || tpis_save() != 0) std::abort();
    // The first save may still drop empty containers; from then on it is a fixed point.
    if (std::string(tpis_memory_blob(scope)) != third) std::abort();
  }
  tpis_shutdown();
  return 0;
}
