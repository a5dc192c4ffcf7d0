// Engine calls the facade makes that an engine build may not have yet; each answers
// `available == false` then, and the facade treats it as the closed value.
#pragma once

#include <cstdint>

struct tppe_ctx;

namespace tpbk::ec {
bool has_select();
int32_t select(tppe_ctx *c, int32_t v, int32_t a, int32_t s1, int32_t s2, bool *available);
int32_t selected(tppe_ctx *c, int32_t which, bool *available);
int32_t seek(tppe_ctx *c, int64_t ticks, int32_t fast, bool *available);
const char *info_json(tppe_ctx *c, bool *available);
const char *status_json(tppe_ctx *c, bool *available);
int64_t nb_streams(tppe_ctx *c, bool *available);
int64_t duration_ticks(tppe_ctx *c, bool *available);
int32_t render_subtitle(tppe_ctx *c, int64_t ticks, bool *available);
int64_t sub_count(tppe_ctx *c, bool *available);
}  // namespace tpbk::ec
