// Bound weakly on purpose, without the engine header: the calls resolve to the engine's
// own functions wherever the engine provides them.
#include "engine_calls.h"

extern "C" {
__attribute__((weak)) int32_t tppe_select(tppe_ctx *, int32_t, int32_t, int32_t, int32_t);
__attribute__((weak)) int32_t tppe_selected(tppe_ctx *, int32_t);
__attribute__((weak)) int32_t tppe_seek(tppe_ctx *, int64_t, int32_t);
__attribute__((weak)) const char *tppe_info_json(tppe_ctx *);
__attribute__((weak)) const char *tppe_status_json(tppe_ctx *);
__attribute__((weak)) int32_t tppe_nb_streams(tppe_ctx *);
__attribute__((weak)) int64_t tppe_duration_ticks(tppe_ctx *);
__attribute__((weak)) int32_t tppe_render_subtitle(tppe_ctx *, int64_t);
__attribute__((weak)) int32_t tppe_sub_count(tppe_ctx *);
}

namespace tpbk::ec {

#define TPBK_CALL(fn, fallback, ...)   \
  *available = fn != nullptr;          \
  return fn ? fn(__VA_ARGS__) : fallback;

bool has_select() { return tppe_select != nullptr; }
int32_t select(tppe_ctx *c, int32_t v, int32_t a, int32_t s1, int32_t s2, bool *available) {
  TPBK_CALL(tppe_select, -8, c, v, a, s1, s2)
}
int32_t selected(tppe_ctx *c, int32_t which, bool *available) { TPBK_CALL(tppe_selected, -1, c, which) }
int32_t seek(tppe_ctx *c, int64_t ticks, int32_t fast, bool *available) { TPBK_CALL(tppe_seek, -8, c, ticks, fast) }
const char *info_json(tppe_ctx *c, bool *available) { TPBK_CALL(tppe_info_json, nullptr, c) }
const char *status_json(tppe_ctx *c, bool *available) { TPBK_CALL(tppe_status_json, nullptr, c) }
int64_t nb_streams(tppe_ctx *c, bool *available) { TPBK_CALL(tppe_nb_streams, 0, c) }
int64_t duration_ticks(tppe_ctx *c, bool *available) { TPBK_CALL(tppe_duration_ticks, 0, c) }
int32_t render_subtitle(tppe_ctx *c, int64_t ticks, bool *available) {
  TPBK_CALL(tppe_render_subtitle, -8, c, ticks)
}
int64_t sub_count(tppe_ctx *c, bool *available) { TPBK_CALL(tppe_sub_count, 0, c) }

}  // namespace tpbk::ec
