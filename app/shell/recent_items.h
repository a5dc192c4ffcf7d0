// Recently played local files and the last opened local folder, kept in the item store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tpshell {

class StoreEngine;

class RecentItems {
 public:
  static constexpr const char *container = "desktop";
  static constexpr const char *filesKey = "recent_files";
  static constexpr const char *folderKey = "last_local_folder";

  RecentItems(std::shared_ptr<StoreEngine> store, int limit);

  std::vector<std::string> files() const;
  void noteFile(const std::string &path);
  void clear();
  std::optional<std::string> lastFolder() const;
  void setLastFolder(const std::optional<std::string> &path);

  // A stored list: a JSON array whose elements are all texts, else empty.
  static std::vector<std::string> parseList(const std::optional<std::string> &text);
  static std::string writeList(const std::vector<std::string> &list);

 private:
  std::shared_ptr<StoreEngine> store_;
  int limit_;
};

}  // namespace tpshell
