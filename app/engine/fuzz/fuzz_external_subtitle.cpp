// A subtitle file of any bytes added to a small medium: the external subtitle reader,
// its cue events, and renders over its span.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mem_io.h"
#include "tppe.h"

namespace {

// Two seconds of 8 kHz mono 16-bit silence as a WAV file: a medium to attach cues to.
const std::vector<uint8_t> &wav() {
  static const std::vector<uint8_t> w = [] {
    const uint32_t rate = 8000, bytes = rate * 2 * 2;
    std::vector<uint8_t> v(44 + bytes, 0);
    auto put32 = [&](size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); };
    auto put16 = [&](size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); };
    std::memcpy(&v[0], "RIFF", 4);
    put32(4, 36 + bytes);
    std::memcpy(&v[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(&v[36], "data", 4);
    put32(40, bytes);
    return v;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MemSource media(wav().data(), wav().size());
  tppe_ctx *c = tppe_open_io(&media.io, "silence.wav", "{\"sub_render\":false}");
  if (!c) return 0;
  if (tppe_install_fake_backend(c, "{}") == 0) {
    MemSource sub(data, size);
    int32_t s = tppe_add_external_subtitle_io(c, &sub.io, "input.srt");
    if (s >= 0 && tppe_select(c, -1, -2, s, -1) == 0) {
      char buf[4096];
      for (int k = 0; k < 256 && tppe_next_subtitle(c, -1, buf, sizeof buf) == 0; ++k) {
      }
      for (int32_t n = 0, count = tppe_sub_count(c); n < count && n < 64; ++n) {
        tppe_sub_json(c, n);
        tppe_sub_text(c, n);
      }
      for (int64_t t = 0; t <= 4; ++t) tppe_render_subtitle(c, t * TPPE_TICKS_PER_SECOND / 2);
    }
  }
  tppe_close(c);
  return 0;
}
