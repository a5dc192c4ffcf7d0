// Datagram decoding under hostile input. The first byte picks the setting:
// bit 0 a shared secret, bit 1 a level-2 key, bit 2 legacy datagrams, bit 3 armed URI commands.
#include <cstddef>
#include <cstdint>

#include "tprc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  tprc_set_shared_secret((mode & 1) ? "fuzz" : nullptr);
  tprc_v2_reset_keys();
  if (mode & 2) tprc_v2_register_key(2, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 0);
  tprc_allow_legacy(mode & 4);
  tprc_arm_uri_commands(mode & 8);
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
