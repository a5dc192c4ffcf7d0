// Argument checks shared by the REST routes and the tool endpoint, so both refuse the
// same values with the same words.
#ifndef TPCTL_ARGS_H
#define TPCTL_ARGS_H

#include <cmath>
#include <cstdint>
#include <string>

#include "tpjson.h"

namespace tpctl_args {

// An integer within [lo, hi] (never cut to fewer bits).
inline bool int_in(tpjson::Value v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_uint()) {
    uint64_t u = v.get_uint();
    if (hi < 0 || u > uint64_t(hi) || int64_t(u) < lo) return false;
    *out = int64_t(u);
    return true;
  }
  if (v.is_sint()) {
    int64_t s = v.get_sint();
    if (s < lo || s > hi) return false;
    *out = s;
    return true;
  }
  return false;
}

inline bool num_in(tpjson::Value v, double lo, double hi, double* out) {
  if (!v.is_num()) return false;
  double d = v.get_num();
  if (!std::isfinite(d) || d < lo || d > hi) return false;
  *out = d;
  return true;
}

constexpr int64_t kIndexMax = 2147483647;
constexpr int64_t kDelayMaxMs = 3600000;
constexpr double kRateMin = 0.25, kRateMax = 4.0;
constexpr double kSeekMaxS = 1e12;  // seconds, far past the end of any media

inline const char* volume_words() { return "'volume' must be a number from 0 to 100"; }
inline const char* muted_words() { return "'muted' must be true or false"; }
inline const char* volume_missing_words() { return "Give 'volume' (0 to 100) or 'muted' (true or false)"; }
inline const char* track_index_words() {
  return "'index' must be an integer from -1 (subtitles off) to 2147483647";
}
inline const char* chapter_index_words() { return "'index' must be an integer from 0 to 2147483647"; }
inline const char* delay_words() { return "'delay_ms' must be an integer from -3600000 to 3600000"; }
inline const char* rate_words() { return "'rate' must be a number from 0.25 to 4"; }
inline const char* seconds_words() { return "'seconds' must be a number of seconds from 0"; }
inline const char* page_words() { return "'page' must be an integer from 0 to 2147483647"; }

// Volume and mute: 0 ok (-1 for what was not given), else the words of the refusal.
inline const char* volume_args(tpjson::Value vol, tpjson::Value mu, int* volume, int* muted) {
  *volume = -1;
  *muted = -1;
  if (!vol && !mu) return volume_missing_words();
  if (vol) {
    double d;
    if (!num_in(vol, 0, 100, &d)) return volume_words();
    *volume = int(d);
  }
  if (mu) {
    if (!mu.is_bool()) return muted_words();
    *muted = mu.get_bool() ? 1 : 0;
  }
  return nullptr;
}

}  // namespace tpctl_args

#endif
