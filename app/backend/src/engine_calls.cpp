// Bound weakly on purpose, without the engine header: the calls resolve to the engine's
// subtitle functions wherever the engine provides them.
#include "engine_calls.h"

extern "C" {
__attribute__((weak)) int32_t tppe_render_subtitle(tppe_ctx *, int64_t);
__attribute__((weak)) int32_t tppe_sub_count(tppe_ctx *);
}

namespace tpbk::ec {

int32_t render_subtitle(tppe_ctx *c, int64_t ticks) { return tppe_render_subtitle ? tppe_render_subtitle(c, ticks) : -8; }
int64_t sub_count(tppe_ctx *c) { return tppe_sub_count ? tppe_sub_count(c) : 0; }

}  // namespace tpbk::ec
