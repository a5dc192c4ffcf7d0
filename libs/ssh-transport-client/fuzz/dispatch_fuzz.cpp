// The dispatcher of a completed loopback session on hostile payloads: key-exchange,
// sign-in and connection messages in any order. Input: a flags byte, then payloads
// each prefixed by a 16-bit length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tpssh/client.h"
#include "tpssh/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static tpsshc_conn* c = tpsshc_new();
  const uint8_t flags = data[0];
  tpsshc_test_skip_kex(c, flags & 1, "u");
  if (flags & 2) tpsshc_channel_open(c);
  if (flags & 4) c->kbd_pending = 1;
  if (flags & 8) c->pk_pending = 1;
  if (flags & 16) c->ch[0].mode = 2;
  size_t at = 1, fed = 0;
  while (at + 2 <= size && !c->p.closed) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    // An exact-size copy so that any over-read is caught.
    auto* p = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(p, data + at, n);
    conn_dispatch(c, p, n);
    std::free(p);
    at += n;
    fed += n;
    wb_reset(&c->p.output);
  }
  // Nothing the server sent may be kept beyond what it sent.
  size_t kept = c->cmd_out.len + c->cmd_err.len + c->p.held.len;
  for (const auto& ch : c->ch) kept += ch.data.len;
  if (kept > fed) std::abort();
  return 0;
}
