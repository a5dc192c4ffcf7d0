// Subtitle calls the facade makes that an engine build may not have yet: each answers the
// closed value then (-8, or 0 for the count).
#pragma once

#include <cstdint>

struct tppe_ctx;

namespace tpbk::ec {
int32_t render_subtitle(tppe_ctx *c, int64_t ticks);
int64_t sub_count(tppe_ctx *c);
}  // namespace tpbk::ec
