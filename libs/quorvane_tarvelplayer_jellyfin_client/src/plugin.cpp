// Jellyfin plug-in: the shared media-server implementation with its traits.
#include <cstdint>

namespace {
struct JellyTraits {
  static constexpr bool jelly = true;
  static constexpr const char* runtime_type = "JELLYFIN";
  static constexpr uint32_t max_cp = 0x1FFFFF;
  static constexpr const char* info_refusal = "System/Info/Public has no Id / Version: not a Jellyfin/Emby server";
  static constexpr const char* bad_folder = "folder id is not a Jellyfin item id";
  static constexpr const char* no_writes = "JELLYFIN has no write ops";
};
}  // namespace

#define MS_T JellyTraits
#define MS_P(n) tpjelly_##n
#include "ms_exports.h"

MS_API const char* tpjelly_fake_last_headers(void) { return MsX::fake_last_headers(); }
MS_API char* tpjelly_device_id(const char* settings) {
  ms::Cfg c;
  std::string err;
  if (MsX::cfg_parse(settings, false, &c, &err)) {
    MsX::t_error() = err;
    return nullptr;
  }
  MsX::t_error().clear();
  return strdup(c.device.c_str());
}
