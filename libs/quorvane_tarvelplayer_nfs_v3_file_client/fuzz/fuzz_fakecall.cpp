// The fake server's call decoder: any bytes as a call to each of its ports.
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "nx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = nx_fake_load(
      R"({"exports":[{"path":"/e","root":[{"name":"f","size":5000},{"name":"d","children":[{"name":"x"}],"generate":3},{"name":"l","symlink":"f"}]}]})") == 0;
  if (!loaded || size > 1 << 16) return 0;
  nbuf reply;
  nbuf_init(&reply);
  for (int port : {111, 20048, 2049}) nx_fake_handle(port, data, size, &reply);
  nbuf_free(&reply);
  return 0;
}
