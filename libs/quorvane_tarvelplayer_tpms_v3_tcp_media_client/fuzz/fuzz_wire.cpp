// The client's reading side over arbitrary server bytes: the handshake, listings,
// opening, reading and subtitles, through the in-memory transport.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tpms3c.h"

// Plays one input as the server's whole byte stream and drives connect, list, open, read and
// subtitles over it. A missing item text or a read longer than its buffer aborts. Settings and
// transport are process-wide, so each accepted input sets them up and puts them back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  tpms3c_disconnect();
  tpms3c_use_fake();
  tpms3c_config("max_string", "65536");
  tpms3c_fake_server_bytes(data, int32_t(size));
  if (tpms3c_connect("127.0.0.1", 3320, 0) > 0) {
    for (int round = 0; round < 2 && tpms3c_is_connected(); ++round) {
      int32_t n = round == 0 ? tpms3c_folders() : tpms3c_open_folder("f");
      for (int32_t i = 0; i < n; ++i)
        if (!tpms3c_item_json(i)) abort();
    }
    if (tpms3c_open("{\"Name\":\"a\"}") == 0) {
      std::vector<uint8_t> buf(4096);
      int64_t sz = tpms3c_size();
      // Asks for 4096 bytes ten before the end, so a size of 100 gives offset 90 and a read
      // clamped to 10.
      int32_t got = tpms3c_read_at(sz > 10 ? sz - 10 : 0, buf.data(), int32_t(buf.size()));
      if (got > int32_t(buf.size())) abort();
    }
    tpms3c_subtitles("{\"Name\":\"a\"}");
    tpms3c_handshake_raw();
    tpms3c_server_info_json();
  }
  tpms3c_disconnect();
  tpms3c_fake_reset();
  tpms3c_config("max_string", nullptr);
  return 0;
}
