// Saved network sources: the source kinds' canonical runtime types, the flat
// runtime settings document the protocol libraries read, and MediaSource.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tpshell {

enum class ProtocolKind { tpfs, smb2, smb3, sftp, nfs, tpms, webdav, jellyfin, emby, dlna, iptv, podcasts };

const std::vector<ProtocolKind>& allProtocolKinds();
const char* rawValue(ProtocolKind k);
// The kind of an exact raw value (letter case counts).
std::optional<ProtocolKind> protocolKindFromRaw(std::string_view raw);
// Trimmed and upper-cased, aliases mapped to their kind; an empty text gives
// "TPFS" and an unknown text comes back unchanged.
std::string canonicalRuntimeType(std::string_view text);
// The kind of any runtime-type text; tpfs when it names none.
ProtocolKind protocolKindFrom(std::string_view text);

// The flat settings JSON (compact, sorted keys) of a source of that kind.
std::string buildSettingsJSON(std::string_view runtimeType, std::string_view name, std::string_view serverURL,
                              std::string_view folder, std::string_view userName, std::string_view password,
                              const std::optional<std::string>& key);

struct MediaSource {
  std::string id;
  std::string displayName;
  std::string runtimeType;
  std::string serverURL;
  std::string folder;
  std::string userName;
  std::string password;
  std::optional<std::string> key;
  std::string settingsJSON;

  MediaSource() = default;
  // Canonicalises the runtime type; builds the settings when none (or an empty text) is given.
  MediaSource(std::string id, std::string displayName, std::string_view runtimeType, std::string serverURL,
              std::string folder, std::string userName, std::string password, std::optional<std::string> key,
              std::optional<std::string> settingsJSON = std::nullopt);
  // A TPFS source.
  MediaSource(std::string id, std::string displayName, std::string serverURL, std::optional<std::string> key);

  bool operator==(const MediaSource&) const = default;
};

}  // namespace tpshell

template <>
struct std::hash<tpshell::MediaSource> {
  size_t operator()(const tpshell::MediaSource& s) const noexcept;
};
