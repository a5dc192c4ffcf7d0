// Value records the shell state, its engines and the views pass between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tpshell {

struct BrowseItem {
  std::string name;
  std::string path;
  bool isFolder = false;
  int64_t size = 0;
  int64_t mtimeUnix = 0;
  std::optional<std::string> url;
  std::string rawJSON;
  std::string runtimeType;
  std::string sourceID;

  std::string id() const { return sourceID + ":" + path; }
  bool operator==(const BrowseItem &) const = default;
};

}  // namespace tpshell
