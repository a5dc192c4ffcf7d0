// Stored saved-source lists: any text gives sources or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "source_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  tpshell::MemoryCredentialStore creds;
  std::vector<tpshell::MediaSource> out;
  std::set<std::string> unreadable, ids;
  tpshell::SourceManager::parseList(in, creds, &out, &unreadable, &ids);
  for (const tpshell::MediaSource& s : out) (void)tpshell::SourceManager::settingsWithoutSecrets(s.settingsJSON);
  return 0;
}
