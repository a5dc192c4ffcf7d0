// One target per parser of device answers; TPDMC_FUZZ_KIND picks which at build time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "tpdmc.h"

using namespace tpdmc;

// Feeds one fuzz input to a single parser, chosen at build time: DIDL listings, SSDP packets,
// device descriptions or, by default, SOAP answers. DIDL items and parsed devices are also written
// out as JSON, so the serialisers run on the same hostile data. The DIDL case holds the lock and
// empties the shared item table first, because didl_parse appends to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  [[maybe_unused]] char err[512];
#if TPDMC_FUZZ_KIND == 1
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    items_clear_locked();
    g_items.limit = 4096;
    didl_parse(text.data(), text.size(), err, sizeof err);
    sb o;
    for (int i = 0; i < g_items.n; ++i) item_json(i, &g_items.v[i], &o);
    sb_free(&o);
  }
#elif TPDMC_FUZZ_KIND == 2
  ssdp_packet p;
  ssdp_parse_packet(text.data(), text.size(), &p);
#elif TPDMC_FUZZ_KIND == 3
  static device d;
  if (desc_parse(text.data(), text.size(), "http://10.0.0.5:8200/rootDesc.xml", &d, err, sizeof err) == 0) {
    sb o;
    device_json_from(&d, &o);
    sb_free(&o);
  }
#else
  sb a, b;
  const char* names[2] = {"Result", "TotalMatches"};
  sb* outs[2] = {&a, &b};
  int upnp = 0;
  soap_read_answer(text.data(), text.size(), "Browse", names, outs, 2, &upnp, err, sizeof err);
  sb_free(&a);
  sb_free(&b);
#endif
  return 0;
}
