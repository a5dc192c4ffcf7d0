// What the information sheets show, read from the player no more often than it can change:
// codec support once per open media and software-decoding setting, the effective options
// once per opening of the sheet, the media information at most once a second. The player
// answers these on its own queue, so reading them per draw stalls the window.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "info_sections.h"

namespace tpmenus {

struct InfoSources {
  std::function<MediaInfoInputs()> mediaInfo;
  std::function<std::string()> configJSON;
  std::function<int32_t(const std::string &)> codecSupport;
  std::string engineVersion;
  std::function<std::vector<std::pair<std::string, std::string>>()> versions;
};

class InfoSheetCache {
 public:
  static constexpr double mediaInfoSeconds = 1.0;

  explicit InfoSheetCache(InfoSources sources) : sources_(std::move(sources)) {}

  // A new opening of a sheet: the effective options are read again.
  void sheetOpened() { config_.reset(); }
  // media identifies the open media (its URL; empty when none).
  std::vector<InfoSection> hardware(const std::string &media, bool forceSoftwareDecode);
  std::vector<InfoSection> media(double now);

 private:
  InfoSources sources_;
  std::optional<std::string> config_;
  std::vector<std::pair<std::string, std::string>> versions_;
  std::optional<std::pair<std::string, bool>> codecKey_;
  std::map<std::string, int32_t> codecs_;
  std::optional<double> mediaAt_;
  std::vector<InfoSection> mediaSections_;
};

}  // namespace tpmenus
