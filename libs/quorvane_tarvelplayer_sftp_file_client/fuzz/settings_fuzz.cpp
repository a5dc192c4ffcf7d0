// The handler's settings and entry readers and the backend's configuration, in test mode.
#include <tpffa.h>
#include <tprch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tpsftpc.h"

// Loads a small fake tree once, then feeds the same bytes in turn as handler settings, stream
// entry, folder path and backend configuration. Readers that take a C string see the input up to
// its first zero byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = tpsftpc_use_fake(
      R"({"root":[{"name":"a","text":"abc"},{"name":"d","children":[{"name":"x"}]}]})") == 0;
  if (!loaded) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<char> out(8192);
  const tprch_handler* h = tprch_get();
  // Fixed settings that connect in fake mode, so the folder and entry text under test gets past
  // the setup.
  const char* ok = R"({"HostName":"fake","UserName":"u","Password":"p"})";
  h->validate(nullptr, text.c_str(), out.data(), int(out.size()));
  h->list(nullptr, text.c_str(), "d", out.data(), int(out.size()));
  h->stream_url(nullptr, ok, text.c_str(), out.data(), int(out.size()));
  h->list(nullptr, ok, text.c_str(), out.data(), int(out.size()));
  const tpffa_backend* b = tpsftpc_tpffa_backend();
  if (b->open(nullptr, text.c_str()) == 0) {
    char loc[256];
    b->locator(nullptr, nullptr, loc, sizeof loc);
  }
  b->close(nullptr);
  tpsftpc_connect_json(text.c_str());
  tpsftpc_disconnect();
  return 0;
}
