// Emby plug-in: the shared media-server implementation with its traits.
#include "ms_traits.h"

#define MS_T ms::EmbyTraits
#define MS_P(n) tpemby_##n
#include "ms_exports.h"
