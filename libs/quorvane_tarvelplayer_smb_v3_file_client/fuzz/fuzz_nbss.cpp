// NBSS framing of whatever a peer sends.
#include "scripted_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedNet s{data, size, 0};
  tp3c_net net;
  scripted_net(&net, &s);
  tp3c_buf reply{};
  static const unsigned char kMsg[64] = {0xFE, 'S', 'M', 'B', 64};
  // Up to four exchanges share one script and one reply buffer; sn_read moves s.pos, so a used-up
  // script ends the loop.
  for (int i = 0; i < 4 && s.pos < size; ++i)
    if (tp3c_net_frame(&net, kMsg, sizeof kMsg, &reply, 10) != 0) break;
  tp3c_buf_free(&reply);
  return 0;
}
