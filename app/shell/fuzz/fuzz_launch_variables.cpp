// The launch variables come from whoever starts the player: any TP2027_MENU_INVOKE text
// splits into commands whose names carry no outer blanks and whose texts add up to the
// input, and the added source of any field values builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launch_environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t total = 0;
  for (const tpshell::MenuInvocation &m : tpshell::parseMenuInvocations(text)) {
    if (!m.name.empty() && (m.name.front() == ' ' || m.name.front() == '\t' || m.name.back() == ' ' ||
                            m.name.back() == '\t'))
      std::abort();
    if (m.name.find(';') != std::string::npos || m.name.find('|') != std::string::npos) std::abort();
    total += m.name.size() + m.parameter.size();
  }
  if (total > text.size()) std::abort();
  // The same text as every field of the added source.
  tpshell::LaunchVariables vars;
  for (const char *k : {"TP2027_SOURCE_URL", "TP2027_SOURCE_NAME", "TP2027_SOURCE_TYPE", "TP2027_SOURCE_FOLDER",
                        "TP2027_SOURCE_USER", "TP2027_SOURCE_PASS"})
    vars[k] = text;
  tpshell::MediaSource s = tpshell::LaunchEnvironment::addedSource(vars, "id");
  if (s.displayName != text || s.serverURL != text || s.key) std::abort();
  return 0;
}
