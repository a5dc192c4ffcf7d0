// Colour signalling value of the current video stream: transfer, primaries, matrix and the
// HDR10 metadata records. The screen stays SDR on this platform; the value is kept, labelled
// and attached to presented frames as byte records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tppe.h"

namespace tpjson {
class Value;
}

namespace tpbk {

// Colour constants by the names the rest of the system uses for them.
inline constexpr std::string_view kPrimaries2020 = "ITU_R_2020";
inline constexpr std::string_view kPrimaries709 = "ITU_R_709_2";
inline constexpr std::string_view kMatrix2020 = "ITU_R_2020";
inline constexpr std::string_view kMatrix709 = "ITU_R_709_2";
inline constexpr std::string_view kTransfer709 = "ITU_R_709_2";
inline constexpr std::string_view kTransferPQ = "SMPTE_ST_2084_PQ";
inline constexpr std::string_view kTransferHLG = "ITU_R_2100_HLG";

// Attachment keys.
inline constexpr std::string_view kKeyPrimaries = "ColorPrimaries";
inline constexpr std::string_view kKeyTransfer = "TransferFunction";
inline constexpr std::string_view kKeyMatrix = "YCbCrMatrix";
inline constexpr std::string_view kKeyMastering = "MasteringDisplayColorVolume";
inline constexpr std::string_view kKeyContentLight = "ContentLightLevelInfo";

struct Attachment {
  std::string key;
  std::string text;            // for the colour constants
  std::vector<uint8_t> bytes;  // for the two records
  bool operator==(const Attachment &) const = default;
};

struct HdrConfig {
  enum class Transfer : int { sdr = 0, pq = 1, hlg = 2 };

  Transfer transfer = Transfer::sdr;
  std::string primaries{kPrimaries709};
  std::string matrix{kMatrix709};
  bool fullRange = false;
  bool hasMastering = false;
  std::vector<float> primariesXY;
  float minLuminance = 0;
  float maxLuminance = 0;
  bool hasCLL = false;
  int32_t maxCLL = 0;
  int32_t maxFALL = 0;
  int32_t doviProfile = 0;
  int32_t doviLevel = 0;
  int32_t doviBlCompat = 0;

  bool isHDR() const { return transfer != Transfer::sdr; }
  bool isDolbyVision() const { return doviProfile > 0; }
  std::string label() const;

  // The attachment entries in a fixed order: primaries, transfer, matrix, then the records.
  std::vector<Attachment> attachments() const;
  // 24-byte SMPTE ST 2086 record (big-endian, max luminance before min); empty unless eight values.
  std::vector<uint8_t> masteringRecord() const;
  std::array<uint8_t, 4> contentLightRecord() const;

  static std::optional<Transfer> transferFromRaw(int raw);
  static HdrConfig fromMeta(const tppe_hdr_meta &m);
  static std::optional<HdrConfig> fromJson(const tpjson::Value &obj);

  bool operator==(const HdrConfig &) const = default;
};

}  // namespace tpbk
