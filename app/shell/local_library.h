// Lists one local folder: visible sub-folders directly, files through the folder model,
// which hides, classifies, sorts and decides what opening the folder does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace tpshell {

struct LocalListing {
  std::string folder;  // the folder's file-system path
  std::vector<BrowseItem> folders;
  std::vector<BrowseItem> files;
  std::string action;
  int64_t filteredOut = 0;
  std::optional<std::string> error;

  std::vector<BrowseItem> all() const;
  bool operator==(const LocalListing &) const = default;
};

namespace LocalMedia {
const std::vector<std::string> &videoExtensions();
const std::vector<std::string> &audioExtensions();
const std::vector<std::string> &allExtensions();
// Lower-case extensions known as audio-visual content: allExtensions and the other common
// media containers. The open dialogs filter on these.
const std::vector<std::string> &audioVisualExtensions();
bool isAudioVisualExtension(const std::string &ext);
}  // namespace LocalMedia

// Natural order: letter case ignored (ASCII), runs of digits by numeric value,
// independent of the process locale.
bool naturalLess(const std::string &a, const std::string &b);

class LocalLibrary {
 public:
  enum class Kind : int32_t { video = 0, audio, subtitle, picture, unsupported, cue, discImage, unknown };
  static std::optional<Kind> kindFromRaw(int64_t raw);

  LocalListing list(const std::string &folder);
  Kind classify(const std::string &name) const;
  bool isPlayable(const std::string &name) const;
  const std::string &lastError() const { return lastError_; }

  // The playability rule over a kind the folder model already gave.
  static bool playableKind(Kind k, const std::string &name);

 private:
  std::string lastError_;
};

}  // namespace tpshell
