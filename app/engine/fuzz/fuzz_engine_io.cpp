// Bytes of any container through a caller's byte source: open, the info, stream and
// status texts, every subtitle stream's cues, and a bounded pump with the test backend.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mem_io.h"
#include "tppe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MemSource src(data, size);
  tppe_ctx *c = tppe_open_io(&src.io, "input", "{\"read_timeout_ms\":1000,\"sub_render\":false}");
  if (!c) return 0;
  if (tppe_install_fake_backend(c, "{}") == 0) {
    tppe_info_json(c);
    for (int32_t i = 0, n = tppe_nb_streams(c); i < n && i < 16; ++i) tppe_stream_json(c, tppe_stream_index_at(c, i));
    tppe_status_json(c);
    tppe_buffer_status(c);
    // Subtitle cues: each subtitle stream in turn, its events and a render in its span.
    char buf[4096];
    for (int32_t i = 0, n = tppe_nb_streams(c); i < n && i < 16; ++i) {
      int32_t s = tppe_stream_index_at(c, i);
      if (tppe_select(c, -1, -2, s, -1) != 0) continue;
      for (int k = 0; k < 64 && tppe_next_subtitle(c, -1, buf, sizeof buf) == 0; ++k) {
      }
      tppe_render_subtitle(c, TPPE_TICKS_PER_SECOND);
    }
    tppe_select(c, -1, -1, -2, -2);
    tppe_set_rate(c, 8.0);
    tppe_play(c);
    for (int k = 0; k < 200; ++k) {
      int32_t r = tppe_pump(c, 0);
      if (r < 0 || r == 2) break;
    }
    tppe_status_json(c);
    tppe_seek(c, tppe_duration_ticks(c) / 2, 1);
    for (int k = 0; k < 50; ++k) {
      int32_t r = tppe_pump(c, 0);
      if (r < 0 || r == 2) break;
    }
  }
  tppe_close(c);
  return 0;
}
