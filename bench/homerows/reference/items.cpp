// Item accessors, the item and source JSON, and the key functions.
#include <cstdio>

#include "model.h"
#include "tp_stable_hash.hpp"
#include "tphrm.h"

namespace tphrm {

// Renders items and their sources as JSON, serves single item fields to C callers by index, and
// builds text keys. json_item opens an object, json_item_members fills it and calls json_source
// for each source, so the members can also go into an object that another caller has opened. The
// by-index accessors resolve their index through item_at against the shared list g.items and fall
// back to null or a fixed number when it is out of range. The key functions check their arguments
// and the buffer size before encoding, write into the caller's buffer and report through fail and
// ok.
void json_source(tpjson::Writer& w, const Source& s) {
  w.begin_object();
  put_str(w, "key", s.key);
  put_str(w, "uri", s.uri);
  put_str(w, "url", s.url);
  put_str(w, "quality", s.quality);
  put_str(w, "codec", s.codec);
  put_str(w, "extension", s.extension);
  put_int_or_null(w, "hdr", s.hdr);
  put_int_or_null(w, "hevc", s.hevc);
  put_int_or_null(w, "dolby", s.dolby);
  put_int_or_null(w, "audio_channels", s.audio_channels);
  put_int_or_null(w, "width", s.width);
  put_int_or_null(w, "height", s.height);
  put_int_or_null(w, "size", s.size);
  put_int_or_null(w, "active", s.active);
  put_int_or_null(w, "content_source", s.content_source);
  put_int_or_null(w, "subtitle_count", s.subtitle_count);
  put_str(w, "subtitle_languages", s.subtitle_languages);
  w.member("rank", s.rank);
  w.end_object();
}

void json_item_members(tpjson::Writer& w, const Item& it) {
  put_str(w, "id", it.id);
  put_int_or_null(w, "kind", it.kind);
  put_str(w, "title", it.title);
  put_int_or_null(w, "year", it.year);
  put_str(w, "imdb_id", it.imdb_id);
  put_str(w, "poster_url", it.poster_url);
  put_str(w, "backdrop_url", it.backdrop_url);
  put_str(w, "plot", it.plot);
  put_int_or_null(w, "runtime_min", it.runtime_min);
  put_real_or_null(w, "rating", it.rating);
  put_int_or_null(w, "season", it.season);
  put_int_or_null(w, "episode", it.episode);
  put_str(w, "air_date", it.air_date);
  put_int_or_null(w, "size", it.size);
  put_real_or_null(w, "duration_s", it.duration_s);
  put_int_or_null(w, "mtime_ms", it.mtime_ms);
  put_int_or_null(w, "added_ms", it.added_ms);
  put_str(w, "path", it.path);
  put_str(w, "folder", it.folder);
  put_str(w, "backend_id", it.backend_id);
  put_str(w, "server_key", it.server_key);
  put_int_or_null(w, "library", it.library);
  put_int_or_null(w, "matched", it.matched);
  w.member("unmatched", it.unmatched);
  w.member("playable", it.playable);
  w.member("source_count", int64_t(it.sources.size()));
  w.member("resume_action", it.resume_action);
  put_real_or_null(w, "resume_position_s", it.resume_position_s);
  put_real_or_null(w, "progress_fraction", it.progress_fraction);
  // Derived, not stored: resume_action 2 gives 1 and every other action gives 0.
  w.member("finished", it.resume_action == 2 ? 1 : 0);
  w.member("resume_clamped", it.resume_clamped);
  w.member("is_audio_only", it.is_audio_only);
  w.member("is_cue_track", it.is_cue_track);
  // next_index is a position in g.items, so it is turned into that item's id here; -1 or a
  // position past the end is written as null.
  w.key("next_item_id");
  if (valid_item(it.next_index)) w.string(g.items[size_t(it.next_index)].id.view()); else w.null();
  w.key("genres").begin_array();
  for (const Text& t : it.genres) w.string(t.view());
  w.end_array();
  w.key("sources").begin_array();
  for (const Source& s : it.sources) json_source(w, s);
  w.end_array();
}

bool json_item(tpjson::Writer& w, const Item& it) {
  w.begin_object();
  json_item_members(w, it);
  w.end_object();
  return w.ok();
}

namespace {

// The pointer goes straight into the g.items vector, so it must not be held across anything that
// refills or resizes the list.
const Item* item_at(int i) { return valid_item(i) ? &g.items[size_t(i)] : nullptr; }

const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes whole groups of four only, always NUL-terminated.
void b64_encode(const unsigned char* p, size_t n, char* out, size_t size) {
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    // The >= keeps one byte back for the terminator: a first group needs size 5, and with size 4
    // only the NUL is written. size must be at least 1, since that NUL is stored in any case.
    if (o + 4 >= size) break;
    // Three bytes are packed into 24 bits and read back as four 6-bit digits. "Ma" has no third
    // byte, so it becomes 0x4D6100 and comes out as "TWE=".
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out[o++] = b64[(v >> 18) & 63];
    out[o++] = b64[(v >> 12) & 63];
    out[o++] = i + 1 < n ? b64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? b64[v & 63] : '=';
  }
  out[o] = 0;
}

}  // namespace
}  // namespace tphrm

using namespace tphrm;

extern "C" {

int tphrm_item_count(void) { return int(g.items.size()); }
// Null comes back both for a bad index and for a field whose Text is null. The pointer is borrowed
// from the item, so the caller must neither free it nor use it after the item changes.
#define TPHRM_TEXT_ACCESSOR(name, field) \
  const char* name(int i) { const Item* it = item_at(i); return it ? it->field.c_str() : nullptr; }
TPHRM_TEXT_ACCESSOR(tphrm_item_id, id)
TPHRM_TEXT_ACCESSOR(tphrm_item_title, title)
TPHRM_TEXT_ACCESSOR(tphrm_item_imdb, imdb_id)
TPHRM_TEXT_ACCESSOR(tphrm_item_poster_url, poster_url)
#undef TPHRM_TEXT_ACCESSOR
#define TPHRM_INT_ACCESSOR(name, field, none) \
  int name(int i) { const Item* it = item_at(i); return it ? it->field : none; }
TPHRM_INT_ACCESSOR(tphrm_item_kind, kind, -1)
TPHRM_INT_ACCESSOR(tphrm_item_year, year, -1)
TPHRM_INT_ACCESSOR(tphrm_item_season, season, -1)
TPHRM_INT_ACCESSOR(tphrm_item_episode, episode, -1)
TPHRM_INT_ACCESSOR(tphrm_item_playable, playable, 0)
TPHRM_INT_ACCESSOR(tphrm_item_resume_action, resume_action, 0)
TPHRM_INT_ACCESSOR(tphrm_item_unmatched, unmatched, 0)
#undef TPHRM_INT_ACCESSOR

int64_t tphrm_item_added_ms(int i) { const Item* it = item_at(i); return it ? it->added_ms : -1; }
int tphrm_item_source_count(int i) { const Item* it = item_at(i); return it ? int(it->sources.size()) : 0; }
const char* tphrm_item_next_id(int i) {
  const Item* it = item_at(i);
  return it && valid_item(it->next_index) ? g.items[size_t(it->next_index)].id.c_str() : nullptr;
}

// The text lives in one static buffer, so a returned pointer holds only until the next successful
// call. Failures give null and set the message text alone, not the error code.
const char* tphrm_item_json(int i) {
  static std::string buf;
  const Item* it = item_at(i);
  if (!it) return set_message("item index out of range"), nullptr;
  try {
    tpjson::Writer w;
    if (!json_item(w, *it)) return set_message("oom"), nullptr;
    buf = w.take();
    return buf.c_str();
  } catch (const std::bad_alloc&) {
    return set_message("oom"), nullptr;
  }
}

// The index answers exact ids quickly. Only when it misses does a linear scan compare ids ignoring
// ASCII case, and then the lowest position wins.
int tphrm_item_index_of(const char* id) {
  if (!id) return -1;
  int i = g.by_id.find(id);
  if (i >= 0) return i;
  for (size_t k = 0; k < g.items.size(); ++k)
    if (ci_eq(g.items[k].id.view(), id)) return int(k);
  return -1;
}

int tphrm_stable_hash(const char* text, char* out, size_t size) {
  if (!text || !out || size == 0) return fail(2, "null argument");
  char num[16];
  // The longest value, "-2147483648", takes 11 characters and a NUL, so num cannot overflow.
  int n = std::snprintf(num, sizeof num, "%d", int(tp_stable_hash::lenient_utf8(text)));
  // A cut number would be another id: refuse rather than truncate.
  if (size_t(n) >= size) {
    out[0] = 0;
    return fail(4, "buffer too small");
  }
  std::memcpy(out, num, size_t(n) + 1);
  ok();
  return 0;
}

int tphrm_resume_key(const char* a, const char* b, const char* c, char* out, size_t size) {
  if (!a || !b || !c || !out || size == 0) return fail(2, "null argument");
  size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c), l = la + lb + lc;
  // The two separators make l + 2 bytes to encode, and rounding up to whole groups gives 4 * ((l +
  // 4) / 3) characters. With l = 4 that is 8, so size must be at least 9 to hold the NUL.
  if (size <= 4 * ((l + 4) / 3)) return fail(4, "buffer too small");
  std::string joined;
  try {
    // This reserves the exact final length, so the appends below the try block do not need to
    // allocate.
    joined.reserve(l + 2);
  } catch (const std::bad_alloc&) {
    return fail(3, "out of memory");
  }
  // The \x01 separators keep the parts apart: without them "ab" + "c" and "a" + "bc" would give
  // the same key.
  joined.append(a, la).append(1, '\x01').append(b, lb).append(1, '\x01').append(c, lc);
  b64_encode(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), out, size);
  ok();
  return 0;
}

int tphrm_legacy_resume_key(const char* text, char* out, size_t size) {
  if (!text || !out || size == 0) return fail(2, "null argument");
  size_t l = std::strlen(text);
  // No separators here, so only l bytes are encoded: 3 bytes need size 5, and an empty text needs
  // just 1 for the NUL.
  if (size <= 4 * ((l + 2) / 3)) return fail(4, "buffer too small");
  b64_encode(reinterpret_cast<const unsigned char*>(text), l, out, size);
  ok();
  return 0;
}

}  // extern "C"
