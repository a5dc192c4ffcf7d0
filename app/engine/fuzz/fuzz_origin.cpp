// URLs from playlists and redirects: the origin they are compared by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view url(reinterpret_cast<const char *>(data), size);
  const std::string origin = tppe::http_origin(tppe::without_crypto(url));
  // An origin names its scheme; one with a host is its own origin again.
  if (!origin.empty() && origin.rfind("http", 0) != 0) std::abort();
  const size_t host = origin.rfind("http://", 0) == 0 ? 7 : origin.rfind("https://", 0) == 0 ? 8 : 0;
  if (host && origin.find_first_of("/?#", host) == std::string::npos && tppe::http_origin(origin) != origin)
    std::abort();
  return 0;
}
