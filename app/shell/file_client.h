// The application's object over the TPFS client: validates a server, lists
// its folders and a folder's items, parses a saved directory index. The
// client's key, listing and server record are process-wide, so every call
// runs inside the TPFS executor; the calls block on the network, so run
// them off the GUI thread (EngineQueue::post).
#pragma once

#include "media_source.h"
#include "records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tpshell {

class FileClient {
 public:
  std::string lastError;          // of the last operation; empty after a success
  int32_t lastCode = 0;           // an item count, 0 or a negative client code
  std::vector<BrowseItem> items;  // of the last listing
  std::string serverJSON = "{}";  // the server record after the last validate or listing

  // Installs the shared transport.
  FileClient();

  static std::string version();

  bool validate(const MediaSource& source);
  std::vector<BrowseItem> folders(const MediaSource& source);
  // Without a folder: the server's folders. Without a path: the folder's root.
  std::vector<BrowseItem> browse(const MediaSource& source, const std::optional<std::string>& folder,
                                 const std::optional<std::string>& path);
  std::vector<BrowseItem> parseListing(const std::string& html, const std::string& pageURL);

  // One item document of the client; nothing when it is not a JSON object.
  static std::optional<BrowseItem> itemFromJSON(std::string_view json);
  // The same through Qt's JSON alone. itemFromJSON reads the client's usual items (plain
  // scalars) with the project's reader and leaves the rest to this one.
  static std::optional<BrowseItem> itemFromJSONQt(std::string_view json);

  static constexpr int kValidateTimeoutMs = 5000;
};

}  // namespace tpshell
