// Date, duration and URL readers over arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal.h"
#include "tppod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string t(reinterpret_cast<const char*>(data), size);
  t = t.c_str();  // stop at the first NUL, as the callers' texts do
  int64_t ms = tppod_parse_date(t.c_str());
  if (ms < -1 || ms > 4133980800000 + 86400000LL) std::abort();  // past 2101-01-01 plus a day of offset
  int64_t s = tppod_parse_duration(t.c_str());
  if (s < -1 || s > 31536000LL * 3600) std::abort();
  char red[64];
  tppod_redact_url(t.c_str(), red, sizeof red);
  if (char* r = tppod_resolve_url(t.c_str(), "http://a/b/c/d;p?q")) std::free(r);
  (void)tppod_url_is_http(t.c_str());
  return 0;
}
