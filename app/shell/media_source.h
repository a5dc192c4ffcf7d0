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

// What the add-source form and the source lists show for a kind.
const char* displayName(ProtocolKind k);
// A freedesktop icon name standing in for the kind's symbol.
const char* iconName(ProtocolKind k);
const char* urlPlaceholder(ProtocolKind k);
const char* folderPlaceholder(ProtocolKind k);
bool usesFolder(ProtocolKind k);
bool usesCredentials(ProtocolKind k);
// Files play through a stream bridge over the library's socket-stream exports.
bool isSocketStream(ProtocolKind k);
// Folders list through the folder/file accessor.
bool usesTpffaAccessor(ProtocolKind k);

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
