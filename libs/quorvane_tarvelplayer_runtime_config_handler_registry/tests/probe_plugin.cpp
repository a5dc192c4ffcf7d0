// A tiny source plug-in: an "SMB2" record that needs no network. The broken
// build answers an undeclared operation and overruns its small buffer.
#include <cstring>

#include "tprch.h"

namespace {

int put(char* out, int cap, const char* text) {
  size_t n = strlen(text);
  if ((long)n >= cap) return TPRCH_E_BUFFER;
  memcpy(out, text, n + 1);
  return 0;
}

int v(const quorvane_io*, const char* settings, char* out, int cap) {
  if (!strstr(settings, "\"Host\"")) return put(out, cap, "{\"error\":\"Host is empty\"}") == 0 ? -8 : -9;
  return put(out, cap, "{}");
}

int l(const quorvane_io*, const char*, const char* path, char* out, int cap) {
  if (path && *path) {
    put(out, cap, "{\"error\":\"no such folder\"}");
    return TPRCH_E_NOTFOUND;
  }
#ifdef PROBE_BROKEN
  // Ignores cap.
  memcpy(out, "[{\"name\":\"a\",\"path\":\"/a\"}]", 27);
  return 0;
#else
  return put(out, cap, "[{\"name\":\"a\",\"path\":\"/a\",\"folder\":false,\"size\":1}]");
#endif
}

#ifdef PROBE_BROKEN
int s(const quorvane_io*, const char*, const char*, char* out, int cap) { return put(out, cap, "{\"url\":\"x:\"}"); }
const tprch_handler k_rec = {"SMB2", 0x21, v, l, s, nullptr};
#else
const tprch_handler k_rec = {"SMB2", 0x21, v, l, nullptr, nullptr};
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) const tprch_handler* tprch_get(void) { return &k_rec; }
