// Emby plug-in: the shared media-server implementation with its traits.
#include <cstdint>

namespace {
struct EmbyTraits {
  static constexpr bool jelly = false;
  static constexpr const char* runtime_type = "EMBY";
  static constexpr uint32_t max_cp = 0x10FFFF;
  static constexpr const char* info_refusal = "System/Info/Public has no Id / Version: not an Emby server";
  static constexpr const char* bad_folder = "folder id is not an Emby item id";
  static constexpr const char* no_writes = "EMBY has no write operations";
};
}  // namespace

#define MS_T EmbyTraits
#define MS_P(n) tpemby_##n
#include "ms_exports.h"
