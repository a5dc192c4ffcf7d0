/*
 * Turns a call number and a time into 16 bytes, printed as lowercase hex in the 8-4-4-4-12 UUID
 * layout. Minting draws the number from a process-wide atomic counter, so concurrent calls within
 * one second still format different numbers.
 */
#include "source_ids.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {
std::atomic<uint64_t> g_calls{0};
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kStar = 0x2545F4914F6CDD1Dull;
}  // namespace

extern "C" void tp_source_id_format(uint64_t n, uint64_t t, char out[TP_SOURCE_ID_LEN + 1]) {
  unsigned char b[16];
  uint64_t s = t ^ (n * kGolden);
  for (int i = 0; i < 8; ++i) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    b[i] = static_cast<unsigned char>((s * kStar) >> 56);
  }
  uint64_t m = (n + 1) * kStar;
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(m >> (8 * i));
  // Sets the UUID version nibble to 4, and the next line the variant bits to binary 10: 0xAB
  // becomes 0x4B here.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) + 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) + 0x80);
  std::snprintf(out, TP_SOURCE_ID_LEN + 1,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
}

extern "C" void tp_source_id_mint(char out[TP_SOURCE_ID_LEN + 1]) {
  uint64_t n = g_calls.fetch_add(1);
  tp_source_id_format(n, static_cast<uint64_t>(std::time(nullptr)), out);
}
