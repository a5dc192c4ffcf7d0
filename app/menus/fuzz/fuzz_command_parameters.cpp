// Command parameters come from templates, the launch environment and the agent, and the
// information sheets read the engine's reports of a file's metadata: any text must parse
// to a sound value or to nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "info_sections.h"
#include "player_command_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (auto d = tpmenus::parseDecimal(text); d && !std::isfinite(*d)) std::abort();
  if (auto i = tpmenus::parseStreamIndex(text); i && text.empty()) std::abort();

  std::vector<std::string> env;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    env.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  for (const auto &line : tpmenus::relaunchEnvironment(env))
    if (line.rfind("TP2027_MENU_INVOKE=", 0) == 0 || line.rfind("TP2027_SOURCE_", 0) == 0) std::abort();

  tpmenus::MediaInfoInputs media;
  media.infoJSON = text;
  auto sections = tpmenus::mediaInfoSections(media);
  if (sections.empty() || sections[0].rows.size() < 6) std::abort();
  tpmenus::HardwareInfoInputs hw;
  hw.configJSON = text;
  if (tpmenus::hardwareInfoSections(hw).size() != 2) std::abort();
  return 0;
}
