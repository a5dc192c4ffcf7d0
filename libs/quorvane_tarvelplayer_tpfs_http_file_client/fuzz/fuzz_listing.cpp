// Directory-index parser over arbitrary pages, plus the size and date readers
// over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tpfsc.h"

// Aborts when a successful parse of arbitrary bytes yields a name that is missing or not UTF-8.
// The result is freed after failures too, which tpdlp_parse permits. The low bit of the first byte
// picks date hint 2 or 3.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* page = reinterpret_cast<const char*>(data);
  tpdlp_limits lim{};
  lim.max_entries = 5000;
  lim.date_order_hint = size ? 2 + (data[0] & 1) : 0;
  tpdlp_result r;
  if (tpdlp_parse(page, size, "http://h/x/", &lim, &r) == 0) {
    for (int64_t i = 0; i < r.count; ++i)
      if (!r.entries[i].name || !tpdlp_utf8_valid(r.entries[i].name, strlen(r.entries[i].name))) abort();
  }
  tpdlp_free(&r);
  size_t n = size < 256 ? size : 256;
  tpdlp_parse_size(page, n);
  tpdlp_parse_date(page, n, 2);
  int bad = 0;
  free(tpdlp_html_decode(page, n, &bad));
  return 0;
}
