// Item documents from the TPFS client and source fields typed by users.
#include "file_client.h"
#include "media_source.h"
#include "tp_json_helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // The fast reading must give what the Qt reading gives.
  if (tpshell::FileClient::itemFromJSON(in) != tpshell::FileClient::itemFromJSONQt(in)) __builtin_trap();
  // Fields separated by NUL bytes: runtime type, name, URL, folder, user, password, key.
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t i = 0; i <= in.size() && f.size() < 7; ++i)
    if (i == in.size() || in[i] == '\0') {
      f.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  f.resize(7);
  const std::string doc = tpshell::buildSettingsJSON(f[0], f[1], f[2], f[3], f[4], f[5],
                                                     f[6].empty() ? std::nullopt : std::optional<std::string>(f[6]));
  if (!tpJSONObject(QString::fromStdString(doc))) __builtin_trap();  // always one object
  (void)tpshell::canonicalRuntimeType(in);
  return 0;
}
