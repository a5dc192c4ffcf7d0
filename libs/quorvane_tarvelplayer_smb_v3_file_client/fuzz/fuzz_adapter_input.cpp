// The handler's readers of outside text: the settings document and the stream URL entry.
#include "src/tp3c_adapters.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  int rc = tp3c_handler_settings(text.c_str(), &why);
  if (rc != 0 && (rc != -8 || why.empty())) std::abort();
  tp3c_stream_entry t;
  why.clear();
  rc = tp3c_stream_target(text.c_str(), &t, &why);
  if (rc == 0 && (t.share.empty() || t.share.size() > 81)) std::abort();
  if (rc != 0 && why.empty()) std::abort();
  return 0;
}
