/*
 * Answers the sheets from stored values and calls the player's source functions only when those
 * are stale. Codec support is looked up lazily, one codec at a time, and unset sources give empty
 * defaults.
 */
#include "info_sheet_cache.h"

namespace tpmenus {

std::vector<InfoSection> InfoSheetCache::hardware(const std::string &media, bool forceSoftwareDecode) {
  std::pair<std::string, bool> key{media, forceSoftwareDecode};
  if (codecKey_ != key) {
    codecKey_ = key;
    // Only codec answers depend on this key; the options stay until sheetOpened.
    codecs_.clear();
  }
  if (!config_) {
    config_ = sources_.configJSON ? sources_.configJSON() : "{}";
    versions_ = sources_.versions ? sources_.versions() : decltype(versions_){};
  }
  HardwareInfoInputs in;
  in.configJSON = *config_;
  in.engineVersion = sources_.engineVersion;
  in.versions = versions_;
  in.codecSupport = [this](const std::string &codec) {
    auto it = codecs_.find(codec);
    if (it != codecs_.end()) return it->second;
    int32_t v = sources_.codecSupport ? sources_.codecSupport(codec) : 0;
    codecs_[codec] = v;
    return v;
  };
  return hardwareInfoSections(in);
}

std::vector<InfoSection> InfoSheetCache::media(double now) {
  // After a read at 10.0, 10.9 reuses it and 11.0 reads again, as does a clock that went
  // backwards.
  if (!mediaAt_ || now - *mediaAt_ >= mediaInfoSeconds || now < *mediaAt_) {
    mediaAt_ = now;
    mediaSections_ = mediaInfoSections(sources_.mediaInfo ? sources_.mediaInfo() : MediaInfoInputs{});
  }
  return mediaSections_;
}

}  // namespace tpmenus
