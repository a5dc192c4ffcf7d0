// The test server's request reader: any bytes, against a small loaded tree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sftpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = sftpc::fake_start(
      R"({"root":[{"name":"a","text":"abc"},{"name":"l","target":"/d"},{"name":"d","children":[{"name":"x","size":99}]}]})") == 0;
  if (!loaded) return 0;
  std::vector<uint8_t> out;
  sftpc::fake_feed(data, size, &out);
  return 0;
}
