// What differs between the two servers, beyond the branches on `jelly`.
#pragma once
#include <cstdint>

namespace ms {
// Two structs with the same static members hold what changes from one server to the other, so code
// templated on either one reads the flag, name, code-point limit and refusal texts at compile
// time.
struct JellyTraits {
  static constexpr bool jelly = true;
  static constexpr const char* runtime_type = "JELLYFIN";
  // The largest value a four-byte UTF-8 form can hold, beyond Unicode's last code point.
  static constexpr uint32_t max_cp = 0x1FFFFF;
  static constexpr const char* info_refusal = "System/Info/Public has no Id / Version: not a Jellyfin/Emby server";
  static constexpr const char* bad_folder = "folder id is not a Jellyfin item id";
  static constexpr const char* no_writes = "JELLYFIN has no write ops";
};
struct EmbyTraits {
  static constexpr bool jelly = false;
  static constexpr const char* runtime_type = "EMBY";
  static constexpr uint32_t max_cp = 0x10FFFF;
  static constexpr const char* info_refusal = "System/Info/Public has no Id / Version: not an Emby server";
  static constexpr const char* bad_folder = "folder id is not an Emby item id";
  static constexpr const char* no_writes = "EMBY has no write operations";
};
}  // namespace ms
