// The test server's frame handler: a loaded tree and one connection that sees every
// input frame after a real logon's first steps, so the session commands are reached.
#include "src/tp3c_fake.h"
#include "src/tp3c_wire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = tp3c_fake_load(
      R"({"shares":[{"name":"media","root":[{"name":"d","children":[{"name":"a","size":9}]},)"
      R"({"name":"g","generate":4}]}],"dialect_3":311})") == 0;
  if (!loaded) std::abort();
  tp3c_fake_conn* c = tp3c_fake_conn_new();
  // Frames split at each "\xfeSMB" or "\xfdSMB" boundary feed the same connection.
  size_t start = 0;
  for (size_t i = 1; i + 4 <= size + 1; ++i) {
    bool cut = i == size || (i + 4 <= size && (data[i] == 0xFE || data[i] == 0xFD) && !std::memcmp(data + i + 1, "SMB", 3));
    if (!cut) continue;
    tp3c_buf reply{};
    tp3c_fake_handle_frame(c, data + start, i - start, &reply, "127.0.0.1");
    tp3c_buf_free(&reply);
    start = i;
  }
  tp3c_fake_conn_free(c);
  return 0;
}
