/*
 * Builds an HdrConfig from the engine's tppe_hdr_meta or from a JSON object, then turns it into a
 * label and a list of keyed attachments. Both readers reduce numeric codes to the colour constants
 * the attachments carry. The mastering and light level values stay numeric until they are packed
 * into big-endian byte records. The helpers at the top tolerate loosely typed JSON and keep values
 * within range before they are packed.
 */
#include "hdr.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tpjson.h"

namespace tpbk {
namespace {

// Nearest integer, halves away from zero, clamped; NaN reads as 0.
uint64_t clamp_round(double v, double hi) {
  // NaN is the only value unequal to itself. The limits are tested before the cast because
  // converting an out-of-range double is undefined; infinity therefore yields hi.
  if (!(v == v)) return 0;
  double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= hi) return uint64_t(hi);
  return uint64_t(r);
}

// High byte first, whatever the host's byte order: 1000 is written as 03 E8.
void put16(std::vector<uint8_t> &out, uint64_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t> &out, uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

bool parse_int_text(std::string_view s, int64_t *out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  // The extra one for negatives admits INT64_MIN, whose magnitude is one above INT64_MAX. *out is
  // written only on success.
  if (v > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return false;
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

int64_t lenient_int(const tpjson::Value &v) {
  if (!v) return 0;
  if (v.is_int()) {
    int64_t i = 0;
    if (v.get_int64(&i)) return i;
    return 0;
  }
  if (v.is_real()) {
    double d = v.get_real();
    // Fractions are cut toward zero, and NaN fails both comparisons, so it falls to the 0 below.
    if (d >= -9.2e18 && d <= 9.2e18) return int64_t(std::trunc(d));
    return 0;
  }
  if (v.is_bool()) return v.get_bool() ? 1 : 0;  // a boolean reads as a number object would
  if (v.is_str()) {
    int64_t i = 0;
    return parse_int_text(v.get_str(), &i) ? i : 0;
  }
  return 0;
}

float lenient_float(const tpjson::Value &v) {
  if (!v) return 0;
  if (v.is_num()) return float(v.get_num());
  if (v.is_bool()) return v.get_bool() ? 1.f : 0.f;
  if (v.is_str()) {
    std::string s(v.get_str());
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be a number: "0.5" and "1e3" are read, "0.5x" gives 0. A leading plus
    // sign is refused too, as from_chars does not accept one.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
    return float(d);
  }
  return 0;
}

}  // namespace

std::string HdrConfig::label() const {
  // A profile above 0 hides the transfer, so profile 8 with compatibility 1 ends in "8.1" whether
  // the base is PQ or HLG.
  if (doviProfile > 0) return "Dolby Vision " + std::to_string(doviProfile) + "." + std::to_string(doviBlCompat);
  switch (transfer) {
    case Transfer::pq: return "HDR10";
    case Transfer::hlg: return "HLG";
    default: return "SDR";
  }
}

// Yields 24 bytes: eight 16-bit coordinates in stored order, then maximum and minimum luminance as
// 32-bit values in steps of 0.0001. A maximum of 1000 is stored as 10000000. Without exactly eight
// coordinates the result is empty.
std::vector<uint8_t> HdrConfig::masteringRecord() const {
  std::vector<uint8_t> out;
  if (primariesXY.size() != 8) return out;
  for (float f : primariesXY) put16(out, clamp_round(f, 65535));
  put32(out, clamp_round(double(maxLuminance) * 10000.0, 4294967295.0));
  put32(out, clamp_round(double(minLuminance) * 10000.0, 4294967295.0));
  return out;
}

std::array<uint8_t, 4> HdrConfig::contentLightRecord() const {
  // Clamping before narrowing keeps 70000 at 65535 instead of wrapping to 4464, and turns
  // negatives into 0.
  auto c = [](int32_t v) { return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v); };
  uint16_t a = c(maxCLL), b = c(maxFALL);
  return {uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b)};
}

std::vector<Attachment> HdrConfig::attachments() const {
  std::vector<Attachment> out;
  out.push_back({std::string(kKeyPrimaries), primaries, {}});
  std::string_view tf = transfer == Transfer::pq ? kTransferPQ : transfer == Transfer::hlg ? kTransferHLG : kTransfer709;
  out.push_back({std::string(kKeyTransfer), std::string(tf), {}});
  out.push_back({std::string(kKeyMatrix), matrix, {}});
  // The flag is needed besides the size test, because fromJson fills in eight zeros when there is
  // no mastering object.
  if (hasMastering && primariesXY.size() == 8) out.push_back({std::string(kKeyMastering), {}, masteringRecord()});
  if (hasCLL) {
    auto r = contentLightRecord();
    out.push_back({std::string(kKeyContentLight), {}, std::vector<uint8_t>(r.begin(), r.end())});
  }
  return out;
}

std::optional<HdrConfig::Transfer> HdrConfig::transferFromRaw(int raw) {
  // Checked before the cast so that a number such as 3 gives nullopt, not a Transfer without a
  // named value.
  if (raw < 0 || raw > 2) return std::nullopt;
  return Transfer(raw);
}

HdrConfig HdrConfig::fromMeta(const tppe_hdr_meta &m) {
  HdrConfig c;
  c.transfer = m.transfer == 1 ? Transfer::pq : m.transfer == 2 ? Transfer::hlg : Transfer::sdr;
  bool bt2020 = m.primaries == 9;
  c.primaries = std::string(bt2020 ? kPrimaries2020 : kPrimaries709);
  // The 2020 matrix needs both codes to be 9 here; matrix 9 with other primaries gives the 709
  // matrix.
  c.matrix = std::string(bt2020 && m.matrix == 9 ? kMatrix2020 : kMatrix709);
  c.fullRange = m.full_range != 0;
  c.hasMastering = m.has_mastering != 0;
  if (c.hasMastering) {
    for (int i = 0; i < 3; i++) {
      c.primariesXY.push_back(float(m.prim_x[i]));
      c.primariesXY.push_back(float(m.prim_y[i]));
    }
    c.primariesXY.push_back(float(m.wp_x));
    c.primariesXY.push_back(float(m.wp_y));
  }
  // The engine's integers count steps of 0.0001, so 10000000 becomes 1000. masteringRecord
  // multiplies by 10000 again.
  c.minLuminance = float(m.min_lum) / 10000.f;
  c.maxLuminance = float(m.max_lum) / 10000.f;
  c.hasCLL = m.has_cll != 0;
  c.maxCLL = m.max_cll;
  c.maxFALL = m.max_fall;
  c.doviProfile = m.dv_profile;
  c.doviLevel = m.dv_level;
  c.doviBlCompat = m.dv_bl_signal_compatibility_id;
  return c;
}

std::optional<HdrConfig> HdrConfig::fromJson(const tpjson::Value &obj) {
  if (!obj.is_obj()) return std::nullopt;
  // Read leniently, so true, 1 and "1" all count as present, while a missing key gives nullopt.
  if (lenient_int(obj.get("present")) == 0) return std::nullopt;
  HdrConfig c;
  int64_t t = lenient_int(obj.get("transfer"));
  c.transfer = t == 1 ? Transfer::pq : t == 2 ? Transfer::hlg : Transfer::sdr;
  c.primaries = std::string(lenient_int(obj.get("primaries")) == 9 ? kPrimaries2020 : kPrimaries709);
  // Chosen independently of the primaries, unlike in fromMeta.
  c.matrix = std::string(lenient_int(obj.get("matrix")) == 9 ? kMatrix2020 : kMatrix709);
  tpjson::Value mast = obj.get("mastering");
  bool mobj = mast.is_obj();
  // An empty mastering object counts as none, so attachments() adds no record for it.
  c.hasMastering = mobj && mast.size() > 0;
  static const char *const keys[8] = {"prim_x0", "prim_y0", "prim_x1", "prim_y1", "prim_x2", "prim_y2", "wp_x", "wp_y"};
  for (const char *k : keys) c.primariesXY.push_back(mobj ? lenient_float(mast.get(k)) : 0.f);
  if (mobj) {
    // Taken as written, without the division by 10000 that fromMeta applies.
    c.minLuminance = lenient_float(mast.get("min_lum"));
    c.maxLuminance = lenient_float(mast.get("max_lum"));
  }
  c.fullRange = lenient_int(obj.get("range")) == 1;
  tpjson::Value cll = obj.get("cll");
  if (cll.is_obj()) {
    c.hasCLL = cll.size() > 0;
    c.maxCLL = int32_t(lenient_int(cll.get("max_cll")));
    c.maxFALL = int32_t(lenient_int(cll.get("max_fall")));
  }
  tpjson::Value dovi = obj.get("dovi");
  if (dovi.is_obj()) {
    c.doviProfile = int32_t(lenient_int(dovi.get("profile")));
    c.doviLevel = int32_t(lenient_int(dovi.get("level")));
    c.doviBlCompat = int32_t(lenient_int(dovi.get("bl_compatibility_id")));
  }
  return c;
}

}  // namespace tpbk
