// The rows of the media and hardware information sheets, built from what the engine and
// the player report. Pure: callers gather the inputs (engine reads on the player's queue).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facade.h"
#include "player_snapshot.h"
#include "player_texts.h"

namespace tpmenus {

struct InfoRow {
  std::string id, label, value;
  bool operator==(const InfoRow &) const = default;
};

struct InfoSection {
  std::string id, title;
  std::vector<InfoRow> rows;
  bool operator==(const InfoSection &) const = default;
};

struct MediaInfoInputs {
  std::string infoJSON = "{}";
  std::string title;
  PlayerSnapshot snapshot;
  double rate = 1;
  bool forceSoftwareDecode = false;
  std::optional<tpbk::TppeHdr> hdr;
  bool hdrDisabled = false;
  std::vector<tpbk::TppeStream> streams;
  std::vector<tpshell::StreamRef> externalSubtitles;
};

// The system the player runs on, as uname(2) names it ("Linux 6.1.0-18-amd64 (x86_64)").
std::string thisPlatform();

struct HardwareInfoInputs {
  std::string configJSON = "{}";
  std::string engineVersion;
  std::vector<std::pair<std::string, std::string>> versions;  // label, version
  std::function<int32_t(const std::string &)> codecSupport;   // 2 hardware, 1 software, else none
  std::string platform = thisPlatform();
};

std::vector<InfoSection> mediaInfoSections(const MediaInfoInputs &in);
std::vector<InfoSection> hardwareInfoSections(const HardwareInfoInputs &in);

// The backend named on the hardware sheet.
inline constexpr const char *backendName = "TarvelPlayerEngineLinux (FFmpeg SW + Qt surface, SDL2 audio)";

}  // namespace tpmenus
