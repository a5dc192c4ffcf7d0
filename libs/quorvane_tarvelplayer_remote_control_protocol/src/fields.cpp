// Reading the state members of the current datagram.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "internal.h"

using tpjson::Value;

namespace tprc {
namespace {

// Answers the C getters from the JSON root of the current datagram. Each getter looks its member
// up again through member() or element(), then passes the value to a rule that turns it into text,
// an int, a flag or a time, with a fixed result when the value is missing or has the wrong type.
// Nothing is cached between calls. Text results share this one buffer, so a returned pointer shows
// different content once another getter has produced text, and a caller must copy what it wants to
// keep.
char g_text[8192];

Value member(const char* key) {
  Value root = current_root();
  return root ? root.get(key) : Value();
}

Value element(const char* array_key, int index) {
  Value a = member(array_key);
  if (!a.is_arr() || index < 0 || size_t(index) >= a.size()) return Value();
  return a.at(size_t(index));
}

// Null and absent values give nullptr, while an empty string gives a non-null "". Numbers, flags,
// arrays and objects come back as their JSON text. The result is cut to 8191 bytes to leave room
// for the terminator.
const char* text_rule(Value v) {
  if (!v || v.is_null()) return nullptr;
  std::string s;
  std::string_view t;
  if (v.is_str()) {
    t = v.get_str();
  } else {
    s = tpjson::to_string(v, tpjson::Utf8::Pass);
    t = s;
  }
  size_t n = t.size() < sizeof g_text - 1 ? t.size() : sizeof g_text - 1;
  std::memcpy(g_text, t.data(), n);
  g_text[n] = 0;
  return g_text;
}

// Integers keep only their low 32 bits, so 4294967295 reads as -1 and 2147483648 as INT32_MIN. A
// real gives 0 whatever its value, and other types give -1.
int int_rule(Value v) {
  if (v.is_uint()) return int(int32_t(uint32_t(v.get_uint())));
  if (v.is_sint()) return int(int32_t(uint32_t(uint64_t(v.get_sint()))));
  if (v.is_real()) return 0;
  return -1;
}

// Integers count as true when non-zero, but a real gives 0 even for 1.5. Types that are neither
// flag nor number give -1.
int bool_rule(Value v) {
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (v.is_uint()) return v.get_uint() ? 1 : 0;
  if (v.is_sint()) return v.get_sint() ? 1 : 0;
  if (v.is_real()) return 0;
  return -1;
}

int count_rule(const char* key) {
  Value a = member(key);
  return a.is_arr() ? int(a.size() > size_t(INT32_MAX) ? INT32_MAX : a.size()) : 0;
}

// Scales by 1000 and rounds, so 0.5 becomes 500. A value that is not a number gives -1 and a
// non-finite one -2.
int permille(const char* key) {
  Value v = member(key);
  if (!v.is_num()) return -1;
  double d = v.get_num();
  if (!std::isfinite(d)) return -2;
  double p = std::round(d * 1000.0);
  // The limits are tested while the value is still a double, because converting an out-of-range
  // double to int is undefined.
  if (p >= 2147483647.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return int(p);
}

// An object member's field, with "IMDb." reading inside the object's "IMDb" member.
const char* object_field(Value obj, const char* name, bool imdb) {
  if (!obj.is_obj() || !name) return nullptr;
  // "IMDb.Title" looks up "Title" in the nested object. With imdb false the same name is taken as
  // one literal key.
  if (imdb && std::strncmp(name, "IMDb.", 5) == 0) {
    Value inner = obj.get("IMDb");
    if (!inner.is_obj()) return nullptr;
    return text_rule(inner.get(name + 5));
  }
  return text_rule(obj.get(name));
}

// Takes leading digits off s. On failure neither s nor out changes, and one digit beyond
// max_digits fails instead of being cut off, so the callers' limit of 9 keeps values below
// 1000000000.
bool read_uint(std::string_view& s, uint64_t& out, size_t max_digits) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (i >= max_digits) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  out = v;
  s.remove_prefix(i);
  return true;
}

// [-][d.]hh:mm:ss[.fffffff] into milliseconds.
bool parse_span(const char* text, int64_t& ms) {
  if (!text) return false;
  std::string_view s(text);
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t days = 0;
  // A dot before the first colon ends a day count, while a later dot starts the fraction:
  // "1.02:03:04" has one day, "02:03:04.5" has none.
  size_t dot = s.find('.'), colon = s.find(':');
  if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
    std::string_view d = s.substr(0, dot);
    if (!read_uint(d, days, 9) || !d.empty()) return false;
    s.remove_prefix(dot + 1);
  }
  uint64_t h, m, sec;
  if (!read_uint(s, h, 9) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!read_uint(s, m, 9) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!read_uint(s, sec, 9)) return false;
  // Hours may run to 99 even without a day part, so "25:00:00" is accepted as 90000000 ms.
  if (h >= 100 || m >= 60 || sec >= 60) return false;
  uint64_t frac = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    size_t n = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (n < 9) {
        frac = frac * 10 + uint64_t(s[0] - '0');
        ++n;
      }
      s.remove_prefix(1);
    }
    // Brings the fraction to exactly seven digits, so dividing by 10000 below leaves milliseconds:
    // "5" becomes 5000000 and then 500. Digits after the ninth were skipped above.
    for (; n < 7; ++n) frac *= 10;
    for (; n > 7; --n) frac /= 10;
  }
  if (!s.empty()) return false;
  // "1.02:03:04.5" gives 93784 seconds, hence 93784500 ms. With at most nine day digits the sum
  // stays well inside int64_t.
  int64_t v = int64_t((days * 86400 + h * 3600 + m * 60 + sec) * 1000 + frac / 10000);
  ms = neg ? -v : v;
  return true;
}

// Returns -1 when the object or key is missing or the text does not parse. The span passes through
// text_rule, so even this numeric getter overwrites the shared text buffer.
int64_t progress_ms(const char* key) {
  Value p = member("Progress");
  if (!p.is_obj()) return -1;
  int64_t ms;
  return parse_span(text_rule(p.get(key)), ms) ? ms : -1;
}

const char* progress_text(const char* key) {
  Value p = member("Progress");
  return p.is_obj() ? text_rule(p.get(key)) : nullptr;
}

const char* track_name(const char* key, int i) {
  Value e = element(key, i);
  return e.is_obj() ? text_rule(e.get("DisplayName")) : nullptr;
}

int track_index(const char* key, int i) {
  Value e = element(key, i);
  return e.is_obj() ? int_rule(e.get("Index")) : -1;
}

}  // namespace
}  // namespace tprc

using namespace tprc;

extern "C" {

// A missing or non-integer level reads as 0, not as the -1 that int_rule would give.
int tprc_contract_level(void) {
  Value v = member("ContractLevel");
  return v.is_int() ? int_rule(v) : 0;
}
const char* tprc_device_code(void) { return text_rule(member("DeivceCode")); }
int tprc_state(void) { return int_rule(member("State")); }

uint64_t tprc_position(void) {
  Value v = member("Position");
  if (!v.is_num()) return 0;
  double d = v.get_num();
  // Written as a negated comparison so that NaN also ends up at 0, along with zero and negative
  // positions. Fractions are dropped later by the cast, and values from 2^64 up saturate.
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(d);
}

int tprc_volume_permille(void) { return permille("Volume"); }
int tprc_rate_permille(void) { return permille("Rate"); }
int tprc_is_muted(void) { return bool_rule(member("IsMuted")); }
int tprc_is_locked(void) { return bool_rule(member("IsLocked")); }
int tprc_is_fullscreen(void) { return bool_rule(member("IsFullScreen")); }
int tprc_open_id(void) { return int_rule(member("Open")); }
int tprc_effect_id(void) { return int_rule(member("Effect")); }
int tprc_decode_id(void) { return int_rule(member("Decode")); }
const char* tprc_uri(void) { return text_rule(member("Uri")); }
const char* tprc_imdb_id(void) { return text_rule(member("IMDbID")); }
const char* tprc_poster(void) { return text_rule(member("Poster")); }

int tprc_progress_present(void) { return member("Progress").is_obj() ? 1 : 0; }
int64_t tprc_progress_duration_ms(void) { return progress_ms("Duration"); }
int64_t tprc_progress_current_ms(void) { return progress_ms("Current"); }
const char* tprc_progress_current_text(void) { return progress_text("CurrentTime"); }
const char* tprc_progress_remain_text(void) { return progress_text("RemainTime"); }

int tprc_playlist_count(void) { return count_rule("PlayList"); }
const char* tprc_playlist_field(int index, const char* name) {
  return object_field(element("PlayList", index), name, true);
}
int tprc_recents_count(void) { return count_rule("Recents"); }
const char* tprc_recents_field(int index, const char* name) {
  return object_field(element("Recents", index), name, false);
}
int tprc_folders_count(void) { return count_rule("Folders"); }
const char* tprc_folder_name(int index) { return object_field(element("Folders", index), "Name", false); }
// Accepts a real JSON boolean and nothing else: a number such as 1 gives -1 here, whereas
// bool_rule would turn it into 1.
int tprc_folder_has_subfolder(int index) {
  Value e = element("Folders", index);
  Value v = e.is_obj() ? e.get("HasSubFolder") : Value();
  return v.is_bool() ? (v.get_bool() ? 1 : 0) : -1;
}
int tprc_audio_track_count(void) { return count_rule("AudioTracks"); }
const char* tprc_audio_track_name(int index) { return track_name("AudioTracks", index); }
int tprc_audio_track_index(int index) { return track_index("AudioTracks", index); }
int tprc_subtitle_track_count(void) { return count_rule("SubtitleTracks"); }
const char* tprc_subtitle_track_name(int index) { return track_name("SubtitleTracks", index); }
int tprc_subtitle_track_index(int index) { return track_index("SubtitleTracks", index); }

const char* tprc_item_field(const char* name) { return object_field(member("Item"), name, true); }
const char* tprc_folder_field(const char* name) { return object_field(member("Folder"), name, false); }
const char* tprc_audio_track_field(const char* name) { return object_field(member("AudioTrack"), name, false); }
const char* tprc_subtitle_track_field(const char* name) {
  return object_field(member("SubtitleTrack"), name, false);
}

int tprc_effect_status_count(void) { return count_rule("EffectStatus"); }
// "IsOn" must be a boolean and "Effect" a number, otherwise the result is nullptr. Other names
// follow the plain text rule.
const char* tprc_effect_status_field(int index, const char* name) {
  Value e = element("EffectStatus", index);
  if (!e.is_obj() || !name) return nullptr;
  Value v = e.get(name);
  if (std::strcmp(name, "IsOn") == 0) return v.is_bool() ? text_rule(v) : nullptr;
  if (std::strcmp(name, "Effect") == 0) {
    // A real effect id reads as "0", in line with int_rule, which also maps reals to 0.
    if (v.is_real()) {
      std::strcpy(g_text, "0");
      return g_text;
    }
    return v.is_int() ? text_rule(v) : nullptr;
  }
  return text_rule(v);
}

int tprc_decode_status_field(const char* name) {
  Value d = member("DecodeStatus");
  if (!d.is_obj() || !name) return -1;
  Value v = d.get(name);
  return v.is_bool() ? (v.get_bool() ? 1 : 0) : -1;
}

}  // extern "C"
