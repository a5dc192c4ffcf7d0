// Every reply the client parses, from a scripted server: the first byte picks the
// operation, the rest is the server's side of the connection as NBSS frames.
#include "scripted_net.h"

#include "src/tp3c_client.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool init = [] {
    setenv("TPSMB3C_NOSIGN", "1", 1);
    return true;
  }();
  (void)init;
  ScriptedNet sn{data + 1, size - 1, 0};
  tp3c_sess s;
  tp3c_sess_lock lock(&s);
  scripted_net(&s.net, &sn);
  s.have_net = 1;
  std::snprintf(s.host, sizeof s.host, "fuzz");
  std::snprintf(s.user, sizeof s.user, "u");
  std::snprintf(s.password, sizeof s.password, "p");
  s.timeout_ms = 10;
  int op = data[0] % 5;
  if (op == 0) {
    tp3c_sess_ensure(&s);  // NEGOTIATE and both SESSION_SETUP legs
  } else {
    // A session that is up, unsigned, at the dialect the byte chooses.
    static const int kDialects[] = {0x0202, 0x0210, 0x0300, 0x0302, 0x0311};
    s.ws.dialect = kDialects[(data[0] / 5) % 5];
    s.session_up = 1;
    s.session_id = 1;
    s.large_mtu = data[0] & 0x80;
    s.max_read = 1 << 20;
    s.credits = 64;
    if (op == 1) tp3c_shares(&s);
    if (op == 2) tp3c_list(&s, "media", "dir");
    if (op == 3) {
      int h = tp3c_open(&s, "media", "f");
      unsigned char buf[4096];
      if (h > 0) {
        tp3c_read_at(&s, h, 0, buf, sizeof buf);
        tp3c_read_at(&s, h, 4096, buf, sizeof buf);
        tp3c_close(&s, h);
      }
    }
    if (op == 4) {
      uint32_t tid;
      tp3c_tree_find_or_connect(&s, "media", &tid);
    }
  }
  tp3c_sess_reset(&s);
  return 0;
}
