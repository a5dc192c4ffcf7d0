// The process-wide state snapshot builder.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace tprc {
namespace {

// Collects state through setter calls and writes it out as one JSON object. tprc_build_begin
// clears the single process-wide Builder and opens it, the setters and adders fill it under fixed
// limits, and tprc_build_finish renders it through snapshot(). Simple members share a table of
// slots, while lists, progress and selected tracks have their own fields. Before a successful
// begin the other calls are refused. Finishing does not close the builder, so the same state can
// be rendered again or extended.
constexpr int kSlots = 64;
constexpr size_t kNameMax = 4095;
constexpr size_t kValueMax = 4095;
constexpr size_t kItemMax = 4095;
constexpr size_t kItemsMax = 1024;
constexpr size_t kFoldersMax = 1024;
constexpr size_t kTracksMax = 256;
constexpr size_t kEffectsMax = 64;
constexpr size_t kShortName = 159;
constexpr size_t kDisplayMax = 255;

enum class Kind { None, Text, Int, Bool };

// One simple member, identified by kind and name together. The same name set once as Text and once
// as Int takes two slots, and both are written.
struct Slot {
  Kind kind = Kind::None;
  std::string name;
  std::string text;
  int64_t i = 0;
  bool b = false;
};

struct Track {
  std::string name;
  int32_t index = 0;
};

struct Builder {
  bool open = false;
  int command = 0;
  Slot slots[kSlots];
  bool progress_set = false;
  int64_t duration = 0, current = 0;
  std::string current_text, remain_text;
  // Both lists share this vector and therefore its limit of 1024 entries.
  std::vector<std::pair<bool, std::string>> items;  // true: playlist, false: recents
  std::vector<std::pair<std::string, bool>> folders;
  std::vector<Track> audio, subtitles;
  std::vector<std::pair<int32_t, bool>> effects;
  bool decode_set = false;
  bool decode[3] = {false, false, false};
  bool audio_sel_set = false, subtitle_sel_set = false;
  Track audio_sel, subtitle_sel;
};

Builder& B() {
  static Builder* b = new Builder;
  return *b;
}

// Counts bytes and reads no further than max, so the input needs no terminator within that range.
std::string cut(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

// Overwrites the slot with the same kind and name or takes the first empty one, failing when all
// 64 are in use. Null text removes the member and also succeeds when there was none. A freed slot
// is reused, so output order can differ from call order.
int set_field(const char* name, Kind kind, const char* text, int64_t i, bool b) {
  Builder& bl = B();
  if (!bl.open || !name) return set_error(TPRC_ERR_INVALID_ARG);
  std::string n = cut(name, kNameMax);
  for (Slot& s : bl.slots) {
    if (s.kind != kind || s.name != n) continue;
    if (kind == Kind::Text && !text) {
      s = Slot();
    } else {
      if (text) s.text = cut(text, kValueMax);
      s.i = i;
      s.b = b;
    }
    return set_error(0);
  }
  if (kind == Kind::Text && !text) return set_error(0);
  for (Slot& s : bl.slots) {
    if (s.kind != Kind::None) continue;
    s.kind = kind;
    s.name = std::move(n);
    if (text) s.text = cut(text, kValueMax);
    s.i = i;
    s.b = b;
    return set_error(0);
  }
  return set_error(TPRC_ERR_INVALID_ARG);
}

void quoted(std::string& out, std::string_view s, size_t limit) {
  out += '"';
  json_escape(out, s, limit);
  out += '"';
}

void span(std::string& out, int64_t v) {
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
  // int64_t.
  uint64_t a = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  char buf[64];
  // 93784005 ms becomes "1.02:03:04.0050000". The four fixed zeros extend milliseconds to seven
  // fraction digits, and the day part is written even when it is 0.
  std::snprintf(buf, sizeof buf, "%s%llu.%02u:%02u:%02u.%03u0000", v < 0 ? "-" : "",
                (unsigned long long)(a / 86400000), unsigned(a / 3600000 % 24), unsigned(a / 60000 % 60),
                unsigned(a / 1000 % 60), unsigned(a % 1000));
  out += buf;
}

// The name was already cut to 159 bytes, but escaping can lengthen it, hence the second limit: 159
// quote characters would need 318 bytes, and output ends after 125 of them, at 250.
void track_obj(std::string& out, const Track& t) {
  out += "{\"DisplayName\":";
  quoted(out, t.name, 249);
  out += ",\"Index\":";
  tpjson::append_int(out, t.index);
  out += '}';
}

std::string snapshot() {
  const Builder& b = B();
  std::string o = "{\"Command\":";
  tpjson::append_int(o, b.command);
  for (const Slot& s : b.slots) {
    if (s.kind == Kind::None) continue;
    o += ',';
    // These two names mark ready-made JSON, which goes in without quoting. It must already be a
    // valid value of at most 4095 bytes, because set_field cuts it there. Setting the same name
    // through tprc_build_set_str ends up here too.
    if (s.kind == Kind::Text && (s.name == "__Item__" || s.name == "__Folder__")) {
      o += s.name == "__Item__" ? "\"Item\":" : "\"Folder\":";
      o += s.text;
      continue;
    }
    quoted(o, s.name, kNameMax + 1);
    o += ':';
    // The limit applies to escaped bytes, so even plain text that filled its 4095 stored bytes is
    // written only up to 4089.
    if (s.kind == Kind::Text)
      quoted(o, s.text, 4089);
    else if (s.kind == Kind::Int)
      tpjson::append_int(o, s.i);
    else
      o += s.b ? "true" : "false";
  }
  if (b.progress_set) {
    o += ",\"Progress\":{\"Duration\":\"";
    span(o, b.duration);
    o += "\",\"Current\":\"";
    span(o, b.current);
    o += '"';
    if (!b.current_text.empty()) {
      o += ",\"CurrentTime\":";
      quoted(o, b.current_text, kDisplayMax + 1);
    }
    if (!b.remain_text.empty()) {
      o += ",\"RemainTime\":";
      quoted(o, b.remain_text, kDisplayMax + 1);
    }
    o += '}';
  }
  // Goes through the mixed list twice, playlist first. The bracket is opened by the first matching
  // entry, so a list without entries leaves no member at all.
  for (bool playlist : {true, false}) {
    bool first = true;
    for (const auto& it : b.items) {
      if (it.first != playlist) continue;
      o += first ? (playlist ? ",\"PlayList\":[" : ",\"Recents\":[") : ",";
      first = false;
      o += it.second;
    }
    if (!first) o += ']';
  }
  if (!b.folders.empty()) {
    o += ",\"Folders\":[";
    for (size_t i = 0; i < b.folders.size(); ++i) {
      if (i) o += ',';
      o += "{\"Name\":";
      quoted(o, b.folders[i].first, 249);
      o += b.folders[i].second ? ",\"HasSubFolder\":true}" : ",\"HasSubFolder\":false}";
    }
    o += ']';
  }
  // Pass 0 writes the audio tracks and pass 1 the subtitles; an empty list is left out.
  for (int k = 0; k < 2; ++k) {
    const std::vector<Track>& list = k ? b.subtitles : b.audio;
    if (list.empty()) continue;
    o += k ? ",\"SubtitleTracks\":[" : ",\"AudioTracks\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) o += ',';
      track_obj(o, list[i]);
    }
    o += ']';
  }
  if (!b.effects.empty()) {
    o += ",\"EffectStatus\":[";
    for (size_t i = 0; i < b.effects.size(); ++i) {
      if (i) o += ',';
      o += "{\"Effect\":";
      tpjson::append_int(o, b.effects[i].first);
      o += b.effects[i].second ? ",\"IsOn\":true}" : ",\"IsOn\":false}";
    }
    o += ']';
  }
  // The three flags are written together or not at all, in the order tprc_build_set_decode_status
  // stores them.
  if (b.decode_set) {
    o += ",\"DecodeStatus\":{\"ForceDecodeVideoForFile\":";
    o += b.decode[0] ? "true" : "false";
    o += ",\"ForceDecodeAudioForFile\":";
    o += b.decode[1] ? "true" : "false";
    o += ",\"SystemDecodeForFile\":";
    o += b.decode[2] ? "true" : "false";
    o += '}';
  }
  if (b.audio_sel_set) {
    o += ",\"AudioTrack\":";
    track_obj(o, b.audio_sel);
  }
  if (b.subtitle_sel_set) {
    o += ",\"SubtitleTrack\":";
    track_obj(o, b.subtitle_sel);
  }
  o += '}';
  return o;
}

// Compact copy of a playlist item that keeps only the known members of its "IMDb" object.
bool rewrite_item(const char* json, std::string& out) {
  static const char* const keep[] = {"Actors",   "Poster",  "Director", "Genre",     "imdbID",  "imdbRating",
                                     "imdbVotes", "Language", "Metascore", "Ratings", "Rated",   "Released",
                                     "Response", "Runtime", "Title",    "Type",      "Writer",  "Year"};
  tpjson::Document doc;
  // Strict parsing means the stored text can later be inserted into the snapshot as it is.
  if (!doc.parse(json, std::strlen(json), tpjson::MODE_STRICT) || !doc.root().is_obj()) return false;
  out.clear();
  out.push_back('{');
  bool first = true;
  for (tpjson::Member m : doc.root().members()) {
    if (!first) out += ',';
    first = false;
    quoted(out, m.key, 505);
    out += ':';
    // An "IMDb" member that is not an object falls to the other branch and is copied whole.
    if (m.key == "IMDb" && m.value.is_obj()) {
      out += '{';
      bool f2 = true;
      for (tpjson::Member im : m.value.members()) {
        bool known = false;
        for (const char* k : keep) known = known || im.key == k;
        if (!known) continue;
        if (!f2) out += ',';
        // The comma depends on the members kept so far, not on those visited, so skipped ones
        // leave no stray commas.
        f2 = false;
        quoted(out, im.key, 505);
        out += ':';
        out += tpjson::to_string(im.value, tpjson::Utf8::Pass);
      }
      out += '}';
    } else {
      out += tpjson::to_string(m.value, tpjson::Utf8::Pass);
    }
    // Stops early on oversized items. The test after the loop is still needed for the closing
    // brace.
    if (out.size() > kItemMax) return false;
  }
  out += '}';
  return out.size() <= kItemMax;
}

// Returns -1 when the call may go on and the error code otherwise. Callers test for rc >= 0, so
// this relies on error codes not being negative.
int closed_or_null(const void* p) {
  return (!B().open || !p) ? set_error(TPRC_ERR_INVALID_ARG) : -1;
}

}  // namespace

void json_escape(std::string& out, std::string_view s, size_t limit) {
  size_t start = out.size();
  for (unsigned char c : s) {
    // Tested before each character, so an escape is never split. With limit 4, "ab\ncd" gives ab\n
    // and stops, while an escape starting just below the limit is written in full and may pass it
    // by up to 5 bytes.
    if (out.size() - start >= limit) break;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // c is unsigned, so bytes from 0x80 up miss this branch and UTF-8 text passes through
        // unchanged.
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
}

}  // namespace tprc

using namespace tprc;

extern "C" {

int tprc_build_begin(int command_id) {
  // Clears before checking the id, so a command outside 0 to 40 discards the earlier state and
  // leaves the builder closed.
  B() = Builder();
  if (command_id < 0 || command_id > 40) return set_error(TPRC_ERR_INVALID_ARG);
  B().open = true;
  B().command = command_id;
  return set_error(0);
}

int tprc_build_set_str(const char* name, const char* value) { return set_field(name, Kind::Text, value, 0, false); }
int tprc_build_set_i64(const char* name, int64_t value) { return set_field(name, Kind::Int, nullptr, value, false); }
int tprc_build_set_bool(const char* name, int flag) { return set_field(name, Kind::Bool, nullptr, 0, flag != 0); }
int tprc_build_set_item_json(const char* json) {
  if (!json) return set_error(TPRC_ERR_INVALID_ARG);
  return set_field("__Item__", Kind::Text, json, 0, false);
}
int tprc_build_set_folder_json(const char* json) {
  if (!json) return set_error(TPRC_ERR_INVALID_ARG);
  return set_field("__Folder__", Kind::Text, json, 0, false);
}

int tprc_build_set_progress(int64_t duration_ms, int64_t current_ms, const char* current_text,
                            const char* remain_text) {
  Builder& b = B();
  if (!b.open) return set_error(TPRC_ERR_INVALID_ARG);
  b.progress_set = true;
  b.duration = duration_ms;
  b.current = current_ms;
  // A null text keeps the one from an earlier call. An empty text replaces it, and snapshot() then
  // omits the member.
  if (current_text) b.current_text = cut(current_text, kDisplayMax);
  if (remain_text) b.remain_text = cut(remain_text, kDisplayMax);
  return set_error(0);
}

int tprc_build_add_playlist_item(const char* json) {
  if (int rc = closed_or_null(json); rc >= 0) return rc;
  if (B().items.size() >= kItemsMax) return set_error(TPRC_ERR_INVALID_ARG);
  std::string item;
  // A playlist item that does not parse or exceeds 4095 bytes after rewriting is refused, not
  // shortened.
  if (!rewrite_item(json, item)) return set_error(TPRC_ERR_JSON);
  B().items.emplace_back(true, std::move(item));
  return set_error(0);
}

int tprc_build_add_recents_item(const char* json) {
  if (int rc = closed_or_null(json); rc >= 0) return rc;
  if (B().items.size() >= kItemsMax) return set_error(TPRC_ERR_INVALID_ARG);
  // Unlike playlist items, this text is not parsed: it is cut at 4095 bytes and later written
  // verbatim, so the caller must pass valid JSON within that length.
  B().items.emplace_back(false, cut(json, kItemMax));
  return set_error(0);
}

int tprc_build_add_folder(const char* name, int has_subfolder) {
  if (int rc = closed_or_null(name); rc >= 0) return rc;
  if (B().folders.size() >= kFoldersMax) return set_error(TPRC_ERR_INVALID_ARG);
  B().folders.emplace_back(cut(name, kShortName), has_subfolder != 0);
  return set_error(0);
}

static int add_track(std::vector<Track>& list, const char* name, int32_t index) {
  if (int rc = closed_or_null(name); rc >= 0) return rc;
  if (list.size() >= kTracksMax) return set_error(TPRC_ERR_INVALID_ARG);
  list.push_back(Track{cut(name, kShortName), index});
  return set_error(0);
}

int tprc_build_add_audio_track(const char* name, int32_t index) { return add_track(B().audio, name, index); }
int tprc_build_add_subtitle_track(const char* name, int32_t index) { return add_track(B().subtitles, name, index); }

// Selecting again replaces the earlier choice. The flag is separate because an empty name with
// index 0 is a valid selection.
static int select_track(Track& t, bool& set, const char* name, int32_t index) {
  if (int rc = closed_or_null(name); rc >= 0) return rc;
  t = Track{cut(name, kShortName), index};
  set = true;
  return set_error(0);
}

int tprc_build_set_audio_track(const char* name, int32_t index) {
  return select_track(B().audio_sel, B().audio_sel_set, name, index);
}
int tprc_build_set_subtitle_track(const char* name, int32_t index) {
  return select_track(B().subtitle_sel, B().subtitle_sel_set, name, index);
}

int tprc_build_add_effect_status(int32_t effect_id, int on) {
  Builder& b = B();
  if (!b.open || b.effects.size() >= kEffectsMax) return set_error(TPRC_ERR_INVALID_ARG);
  b.effects.emplace_back(effect_id, on != 0);
  return set_error(0);
}

int tprc_build_set_decode_status(int force_video, int force_audio, int system) {
  Builder& b = B();
  if (!b.open) return set_error(TPRC_ERR_INVALID_ARG);
  b.decode_set = true;
  b.decode[0] = force_video != 0;
  b.decode[1] = force_audio != 0;
  b.decode[2] = system != 0;
  return set_error(0);
}

// cap must have room for the terminator, which out_len does not count. After a failure for lack of
// space the state is intact and the call can be repeated with a larger buffer.
int tprc_build_finish(char* out, size_t cap, size_t* out_len) {
  if (!out || !out_len || cap == 0 || !B().open) return set_error(TPRC_ERR_INVALID_ARG);
  std::string s = snapshot();
  if (s.size() + 1 > cap) return set_error(TPRC_ERR_INVALID_ARG);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  *out_len = s.size();
  return set_error(0);
}

// Renders the whole snapshot just to measure it, and returns 0 when the builder is closed or the
// text exceeds 1048576 bytes. For 1000 bytes, a is 1228 and b is 1133, so the result is 1260; for
// very short texts b is the larger.
size_t tprc_build_size_estimate(void) {
  if (!B().open) return 0;
  size_t n = snapshot().size();
  if (n > 1048576) return 0;
  // The compress bound of the original codec, kept so callers size their buffers alike.
  size_t a = 128 + (n * 110) / 100;
  size_t b = 128 + n + ((n / (31 * 1024)) + 1) * 5;
  return (a > b ? a : b) + 32;
}

}  // extern "C"
