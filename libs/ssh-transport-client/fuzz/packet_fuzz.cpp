// The packet reader on hostile bytes: plain packets, keyed forms fed raw, and
// packets made by the writer and then damaged, delivered in uneven pieces.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tpssh/packet.h"

namespace {

const uint32_t kForms[][2] = {
    {CIPHER_NONE, MAC_NONE},          {CIPHER_CHACHAPOLY, MAC_NONE},   {CIPHER_AES128_GCM, MAC_NONE},
    {CIPHER_AES256_GCM, MAC_NONE},    {CIPHER_AES128_CTR, MAC_HMAC_SHA256}, {CIPHER_AES256_CTR, MAC_HMAC_SHA256},
    {CIPHER_AES128_CTR, MAC_HMAC_SHA256_ETM}, {CIPHER_AES256_CTR, MAC_HMAC_SHA256_ETM},
};

void keys(dir_state* d, int form) {
  uint8_t iv[16], key[64], mk[32];
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i);
  for (int i = 0; i < 64; ++i) key[i] = uint8_t(i * 3 + 1);
  for (int i = 0; i < 32; ++i) mk[i] = uint8_t(i * 5 + 2);
  setup_dir(d, int(kForms[form][0]), int(kForms[form][1]), iv, key, mk);
}

int count(void* u, const uint8_t* p, size_t n) {
  volatile uint8_t sink = n ? p[n - 1] : 0;  // touches every payload's last byte
  (void)sink;
  ++*static_cast<int*>(u);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int form = data[0] & 7;
  const bool plain = data[0] & 8;
  const bool roundtrip = data[0] & 0x80;
  const size_t piece = size_t(data[1] % 64) + 1;
  const uint8_t flip = data[2];
  data += 3;
  size -= 3;

  int dispatched = 0;
  ssh_pkt r;
  pkt_init(&r);
  keys(&r.in, form);
  r.plain = plain ? 1 : 0;
  r.dispatch = count;
  r.user = &dispatched;

  std::vector<uint8_t> wire;
  if (roundtrip) {
    // Payloads split at 0xFF bytes, written under the same keys, one byte damaged.
    ssh_pkt w;
    pkt_init(&w);
    w.loopback = 1;
    keys(&w.out, form);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i)
      if (i == size || data[i] == 0xFF) {
        send_raw_packet(&w, data + start, i - start);
        start = i + 1;
      }
    wire.assign(w.output.data, w.output.data + w.output.len);
    if (flip && !wire.empty()) wire[(size_t(flip) * 131) % wire.size()] ^= uint8_t(1 << (flip % 8));
    pkt_free(&w);
    r.plain = 0;
  } else {
    wire.assign(data, data + size);
  }
  for (size_t off = 0; off < wire.size() && !r.closed; off += piece) {
    size_t n = wire.size() - off < piece ? wire.size() - off : piece;
    if (pkt_input(&r, wire.data() + off, n) != 0) break;
    if (conn_feed(&r) != 0) break;
  }
  pkt_free(&r);
  return 0;
}
