// A NEGOTIATE reply with its contexts and security buffer.
#include "src/tp3c_sess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tp3c_sess s;
  tp3c_sess_lock lock(&s);
  s.offered_n = 4;
  s.offered[0] = 0x0311, s.offered[1] = 0x0302, s.offered[2] = 0x0300, s.offered[3] = 0x0210;
  s.preauth_on = 1;
  tp3c_parse_negotiate(&s, data, size);
  return 0;
}
