// What an agent hands the operations: open options, URLs and paths that are logged and
// opened, track kinds, and chapter lists as the engine's information text carries them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_backend.h"
#include "agent_log.h"
#include "agent_operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  (void)tpshell::agentOpenOptions(text.c_str());
  const std::string redacted = tpshell::agentRedactURLs(text);
  if (redacted.size() > text.size()) __builtin_trap();
  (void)tpshell::agentOpenTarget(tpshell::agentTrimmed(text));
  (void)tpshell::agentTrackKind(text);
  std::string out;
  (void)tpshell::agentJSONText(tpshell::agentChapterList(text, 1.0), &out);
  return 0;
}
