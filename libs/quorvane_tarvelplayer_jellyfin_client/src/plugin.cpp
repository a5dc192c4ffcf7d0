// Jellyfin plug-in: the shared media-server implementation with its traits.
#include "ms_traits.h"

#define MS_T ms::JellyTraits
#define MS_P(n) tpjelly_##n
#include "ms_exports.h"

MS_API const char* tpjelly_fake_last_headers(void) { return MsX::fake_last_headers(); }
// The device text is returned as a strdup copy that the caller must free; settings that fail to
// parse give null and leave a message.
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
