// Datagram decoding under hostile input. The first byte picks the setting:
// bit 0 a shared secret, bit 1 a level-2 key, bit 2 legacy datagrams, bit 3 armed
// URI commands, bit 4 the rest is a run of authentic fragments (so replay windows
// and reassembly see arbitrary sequences past the MAC).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys.h"
#include "tprc.h"

namespace {

const char* const kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

void fragments(const uint8_t* p, size_t n) {
  uint8_t secret[32], key_a[32], key_b[32];
  for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i);
  tprc::derive_direction_keys(secret, 32, key_a, key_b);
  std::vector<uint8_t> out(2048 + 61);
  // Each fragment: counter (2 bytes), message id, index, count, payload length (2 bytes), payload.
  while (n >= 7) {
    uint64_t counter = uint64_t(p[0]) << 8 | p[1];
    uint32_t msg = p[2], index = p[3], count = p[4];
    size_t len = (size_t(p[5]) << 8 | p[6]) % 2048;
    p += 7;
    n -= 7;
    if (len > n) len = n;
    size_t dlen = 0;
    if (tprc_v2_build_datagram(0, 1, counter, msg, index, count, p, len, key_a, out.data(), out.size(), &dlen) == 0)
      tprc_decode(out.data(), dlen);
    p += len;
    n -= len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  tprc_set_shared_secret((mode & 1) ? "fuzz" : nullptr);
  tprc_v2_reset_keys();
  if (mode & 2 || mode & 16) tprc_v2_register_key(2, kSecret, 0);
  tprc_allow_legacy(mode & 4);
  tprc_arm_uri_commands(mode & 8);
  if (mode & 16)
    fragments(data + 1, size - 1);
  else
    tprc_decode(data + 1, size - 1);
  // Every accessor must cope with whatever became current.
  tprc_result_json();
  tprc_state();
  tprc_position();
  tprc_volume_permille();
  tprc_uri();
  tprc_progress_duration_ms();
  tprc_progress_current_ms();
  for (int i = 0; i < tprc_playlist_count() && i < 4; ++i) tprc_playlist_field(i, "IMDb.Title");
  for (int i = 0; i < tprc_effect_status_count() && i < 4; ++i) tprc_effect_status_field(i, "Effect");
  tprc_folder_has_subfolder(0);
  tprc_audio_track_index(0);
  tprc_item_field("IMDb.imdbID");
  tprc_decode_status_field("SystemDecodeForFile");
  for (int i = 0; i < tprc_warning_count(); ++i) tprc_warning(i);
  return 0;
}
