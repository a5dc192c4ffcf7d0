// Replies from a peer: the input is queued after the VERSION answer, and the session
// lists, opens, reads and asks paths until it runs out of bytes or ends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sftpc_internal.h"

using namespace sftpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session s;
  s.script = [&](const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
    if (n > 4 && p[4] == FX_INIT) {
      const uint8_t v[] = {0, 0, 0, 5, FX_VERSION, 0, 0, 0, 3};
      out->insert(out->end(), v, v + sizeof v);
      out->insert(out->end(), data, data + size);
    }
    return 0;
  };
  if (s.connect("f", 22, "u", "p", nullptr, nullptr, 0) != 0) return 0;
  // Ids count up from 1, so the inputs can answer each request in turn.
  s.list("/");
  char out[512];
  s.stat("/a", out, sizeof out);
  s.path_query(FX_REALPATH, "/a", out, sizeof out);
  int h = s.open("/f");
  if (h > 0) {
    std::vector<uint8_t> buf(65536);
    s.read_at(h, 0, buf.data(), 65536);
    s.read_at(h, 65536, buf.data(), 100);
    s.close(h);
  }
  return 0;
}
