// The player's engine options from TP2027_TPPE_CONFIG, and display titles, from any text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "player_engine.h"
#include "tpjson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') == std::string::npos) {
    setenv("TP2027_TPPE_CONFIG", text.c_str(), 1);
    PlayerEngine::EngineOptions o = PlayerEngine::engineConfig();
    if (o.count("clock_system") == 0 || o.count("drop_ms") == 0) std::abort();
    std::optional<std::string> json = tpbk::optionsJson(o);
    tpjson::Document doc;
    // What reaches the engine is always one JSON object.
    if (!json || !doc.parse(*json) || !doc.root().is_obj()) std::abort();
  }
  QString title = PlayerEngine::displayTitle(QString::fromUtf8(text.data(), qsizetype(text.size())));
  (void)title;
  return 0;
}
