// The channel table: parser items become channels with repaired texts, HTTP
// options, groups, stable ids and duplicates left out of the listing.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "internal.h"

// Takes the running state as an argument, so several pieces can be hashed as one stream. A first
// call passes TPIPTV_FNV_BASIS; parse_body then chains two more calls for a channel id.
uint64_t tpiptv_fnv1a(const void* data, size_t len, uint64_t state) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) state = (state ^ p[i]) * 0x100000001b3ull;
  return state;
}

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a well-formed UTF-8 sequence at s (n bytes left), 0 when malformed.
size_t utf8_seq(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t k;
  // lo and hi bound the second byte only. The raised lower bound after E0 and F0 excludes overlong
  // forms; the reduced upper bound excludes surrogates after ED and values above U+10FFFF after
  // F4. ED A0 80 thus gives 0, as A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) k = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    k = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < k + 1) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t j = 2; j <= k; ++j)
    if (s[j] < 0x80 || s[j] > 0xBF) return 0;
  return k + 1;
}

bool ws4(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trim4(std::string_view s) {
  while (!s.empty() && ws4(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws4(s.back())) s.remove_suffix(1);
  return s;
}

// Null and empty texts give 0, the offset of the arena's empty string, so 0 doubles as "absent".
// Offsets are used instead of pointers because the arena can move when it grows.
uint32_t store(tpiptv_playlist* p, const char* s) {
  if (!s || !*s) return 0;
  int64_t off = arena_add_n(p, s, std::strlen(s));
  if (off < 0) throw std::bad_alloc();
  return uint32_t(off);
}

const char* nonempty(const char* s) { return s && *s ? s : nullptr; }

// Per-entry #EXTVLCOPT user agent and referrer, by entry position.
void option_scan(tpiptv_playlist* p, int32_t n, std::vector<uint32_t>* ua, std::vector<uint32_t>* ref) {
  // Reads the parser's own text, so it must run before tpplp_clear. Options gather in cur_ua and
  // cur_ref, go to the next location line and are then reset. k counts those lines; if it ends up
  // different from the parser's n entries, vlcopt_mismatch records it.
  const std::string& t = g_tpplp.text;
  if (t.empty()) {
    ++g_cs.vlcopt_mismatch;
    return;
  }
  bool header = false;
  int32_t k = 0;
  uint32_t cur_ua = 0, cur_ref = 0;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = i;
    while (j < t.size() && t[j] != '\n' && t[j] != '\r') ++j;
    std::string_view line(t.data() + i, j - i);
    size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    if (j < t.size() && t[j] == '\r' && j + 1 < t.size() && t[j + 1] == '\n') ++j;
    i = j + 1;
    line = trim4(line);
    if (line.empty()) continue;
    if (!header) {
      header = true;
      continue;
    }
    if (line[0] != '#') {
      if (k < n) {
        (*ua)[size_t(k)] = cur_ua;
        (*ref)[size_t(k)] = cur_ref;
      }
      cur_ua = cur_ref = 0;
      ++k;
      continue;
    }
    if (line.size() < 10 || strncasecmp(line.data(), "#EXTVLCOPT", 10) != 0) continue;
    // The colon is optional and blanks around the key are dropped: #EXTVLCOPT :
    // http-user-agent="X/1" yields the key http-user-agent and the value X/1.
    std::string_view r = line.substr(10);
    while (!r.empty() && ws4(r.front())) r.remove_prefix(1);
    if (!r.empty() && r.front() == ':') r.remove_prefix(1);
    size_t eq = r.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim4(r.substr(0, eq)));
    std::string_view v = r.substr(eq + 1);
    while (!v.empty() && ws4(v.front())) v.remove_prefix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // An empty value leaves an earlier option for the same entry in force; otherwise the last one
    // wins.
    if (v.empty()) continue;
    uint32_t* target = nullptr;
    if (strcasecmp(key.c_str(), "http-user-agent") == 0) target = &cur_ua;
    else if (strcasecmp(key.c_str(), "http-referrer") == 0 || strcasecmp(key.c_str(), "http-referer") == 0)
      target = &cur_ref;
    if (!target) continue;
    int64_t off = arena_add_n(p, v.data(), v.size());
    if (off < 0) throw std::bad_alloc();
    *target = uint32_t(off);
  }
  if (k != n) ++g_cs.vlcopt_mismatch;
}

// Linear probing; slots hold g + 1 so that 0 can mean free. The mask needs a power-of-two size,
// and the probe ends only if a free slot exists. index_grow provides both.
void index_add(tpiptv_playlist* p, int32_t g) {
  const char* name = p->str(p->groups[size_t(g)].name);
  size_t mask = p->index.size() - 1;
  size_t slot = tpiptv_fnv1a(name, std::strlen(name), TPIPTV_FNV_BASIS) & mask;
  while (p->index[slot]) slot = (slot + 1) & mask;
  p->index[slot] = g + 1;
}

// Keeps at least two slots per group. A new size changes the mask, so the groups are placed anew,
// including the one just pushed, which the caller must not add again. The 33rd group needs 66
// slots, so 64 becomes 128.
void index_grow(tpiptv_playlist* p) {
  size_t need = 2 * p->groups.size();
  if (p->index.size() >= need) return;
  size_t cap = p->index.empty() ? 64 : 2 * p->index.size();
  while (cap < need) cap *= 2;
  p->index.assign(cap, 0);
  for (size_t g = 0; g < p->groups.size(); ++g) index_add(p, int32_t(g));
}

// Groups are created in order of first use. An id repeated within one group stays in channels but
// is left out of members and counted in duplicates; the same id in two groups is listed in both.
void build_groups(tpiptv_playlist* p) {
  size_t count = p->channels.size();
  // A power of two, at least twice the channel count, so the probe below always meets a free slot:
  // 100 channels give 256.
  size_t m = 64;
  while (m < 2 * count) m *= 2;
  struct Slot {
    bool used;
    uint64_t id;
    int32_t group;
  };
  std::vector<Slot> dup(m, Slot{false, 0, 0});
  uint32_t other = 0;
  for (size_t c = 0; c < count; ++c) {
    tpiptv_channel& ch = p->channels[c];
    int32_t g = -1;
    if (!p->flat) {
      uint32_t name = ch.group_title;
      // Once any channel has a group title, those without one share "Other". A group the playlist
      // itself calls "Other" is the same group, since lookup goes by name.
      if (!name) {
        if (!other) other = store(p, "Other");
        name = other;
      }
      g = group_find(p, p->str(name));
      if (g < 0) {
        if (p->groups.capacity() == p->groups.size()) p->groups.reserve(p->groups.empty() ? 16 : 2 * p->groups.size());
        tpiptv_group grp;
        grp.name = name;
        p->groups.push_back(std::move(grp));
        g = int32_t(p->groups.size() - 1);
        if (p->index.size() < 2 * p->groups.size()) index_grow(p);
        else index_add(p, g);
      }
    }
    ch.group = g;
    // Mixing in the group spreads one id used in many groups over different start slots. The match
    // below still compares the id and the group themselves.
    uint64_t key = ch.id ^ (uint64_t(uint32_t(g + 1)) * 0x9e3779b97f4a7c15ull);
    size_t slot = key & (m - 1);
    bool is_dup = false;
    while (dup[slot].used) {
      if (dup[slot].id == ch.id && dup[slot].group == g) {
        is_dup = true;
        break;
      }
      slot = (slot + 1) & (m - 1);
    }
    if (is_dup) {
      ++p->duplicates;
      continue;
    }
    dup[slot] = Slot{true, ch.id, g};
    tpiptv_group& dest = g < 0 ? p->ungrouped : p->groups[size_t(g)];
    if (dest.members.capacity() == dest.members.size())
      dest.members.reserve(dest.members.empty() ? 16 : 2 * dest.members.size());
    dest.members.push_back(int32_t(c));
  }
}

}  // namespace

// The length never changes: a byte that starts no valid sequence is replaced alone, so a cut E2 82
// at the end becomes two repl characters.
void tpiptv_repair_utf8_inplace(char* s, char repl) {
  if (!s) return;
  size_t n = std::strlen(s);
  unsigned char* u = reinterpret_cast<unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    size_t k = utf8_seq(u + i, n - i);
    if (!k) {
      u[i] = static_cast<unsigned char>(repl);
      k = 1;
    }
    i += k;
  }
}

extern "C" int tpiptv_uri_is_absolute(const char* t) {
  if (!t || !alpha(t[0])) return 0;
  size_t i = 1;
  while (scheme_char(t[i])) ++i;
  if (t[i] != ':') return 0;
  if (!t[i + 1]) return 0;
  for (const char* q = t; *q; ++q)
    if (static_cast<unsigned char>(*q) < 0x20 || *q == 0x7F) return 0;
  if (t[i + 1] == '/' && t[i + 2] == '/') {
    const char* a = t + i + 3;
    size_t n = std::strcspn(a, "/?#");
    if (n == 0) return 0;
    if (std::memchr(a, ' ', n)) return 0;
  }
  return 1;
}

int tpiptv_media_scheme_ok(const char* t) {
  if (!tpiptv_uri_is_absolute(t) || std::strlen(t) > TPIPTV_URL_MAX) return 0;
  // Compares the whole scheme and not a prefix: rtmpx differs from rtmp in length and from rtmps
  // in its last letter.
  size_t n = std::strcspn(t, ":");
  for (const char* s : {"http", "https", "rtsp", "rtmp", "rtmps", "rtmpt", "udp", "rtp"})
    if (std::strlen(s) == n && strncasecmp(t, s, n) == 0) return 1;
  return 0;
}

// Returns the offset of the repaired copy, or -1 when the arena cannot grow. Growing may move the
// arena, so text must not point into it and earlier pointers into it become stale.
int64_t arena_add_n(tpiptv_playlist* p, const char* text, size_t len) {
  if (len == 0) return 0;
  // Worst case: each input byte is malformed and becomes the three bytes of U+FFFD, plus the
  // closing NUL. Reserving this first lets the loop write without checks.
  uint64_t need = p->used + 3 * uint64_t(len) + 1;
  if (p->cap < need) {
    uint64_t cap = p->cap ? p->cap : 4096;
    while (cap < need) cap *= 2;
    // Offsets are stored as uint32_t, so the arena has to stay below 4 GiB.
    if (cap > 0xFFFFFFF0ull) return -1;
    char* a = static_cast<char*>(std::realloc(p->arena, cap));
    if (!a) return -1;
    p->arena = a;
    p->cap = cap;
  }
  uint64_t start = p->used;
  char* o = p->arena + start;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    size_t k = utf8_seq(s + i, len - i);
    if (k) {
      std::memcpy(o, s + i, k);
      o += k;
      i += k;
    } else {
      *o++ = char(0xEF);
      *o++ = char(0xBF);
      *o++ = char(0xBD);
      ++i;
    }
  }
  *o++ = 0;
  p->used = uint64_t(o - p->arena);
  return int64_t(start);
}

// Returns -1 at the first free slot. Names are compared because different names can land in the
// same probe chain.
int32_t group_find(const tpiptv_playlist* p, const char* name) {
  if (p->index.empty()) return -1;
  size_t mask = p->index.size() - 1;
  size_t slot = tpiptv_fnv1a(name, std::strlen(name), TPIPTV_FNV_BASIS) & mask;
  while (p->index[slot]) {
    int32_t g = p->index[slot] - 1;
    if (std::strcmp(p->str(p->groups[size_t(g)].name), name) == 0) return g;
    slot = (slot + 1) & mask;
  }
  return -1;
}

void playlist_free(tpiptv_playlist* p) {
  if (!p) return;
  std::free(p->arena);
  delete p;
}

// Takes over body, which must come from malloc, and frees it on success and failure alike. Returns
// 0 with a playlist for playlist_free, or -5 with *out null and a message in err.
int parse_body(const char* url, char* body, uint64_t len, uint64_t hash, tpiptv_playlist** out, char* err,
               size_t err_cap) {
  *out = nullptr;
  auto failmsg = [&](const char* fmt, const char* arg) {
    if (err && err_cap) std::snprintf(err, err_cap, fmt, arg);
    return -5;
  };
  if (len == 0) {
    std::free(body);
    return failmsg("%s", "empty body");
  }
  if (len > TPIPTV_BODY_CAP) {
    std::free(body);
    return failmsg("%s", "body exceeds 64 MiB");
  }
  int rc = tpplp_parse(body, len, TPPLP_AUTO);
  // The body was collected by this library, so it goes back to our allocator.
  std::free(body);
  if (rc == 6) {
    tpplp_clear();
    return failmsg("%s", "out of memory while parsing");
  }
  if (rc != 0) {
    std::string e = tpplp_last_error();
    tpplp_clear();
    return failmsg("not an M3U playlist: %s", e.c_str());
  }
  if (tpplp_detected_format() != TPPLP_M3U) {
    const char* name = tpplp_format_name(tpplp_detected_format());
    tpplp_clear();
    return failmsg("not an M3U playlist (detected %s)", name);
  }
  tpiptv_playlist* p = nullptr;
  try {
    p = new tpiptv_playlist();
    p->url = url ? url : "";
    int32_t n = tpplp_item_count();
    p->arena = static_cast<char*>(std::malloc(4096));
    if (!p->arena) throw std::bad_alloc();
    p->cap = 4096;
    // Byte 0 is a NUL and used starts at 1, so offset 0 reads as the empty string and no stored
    // text can get it.
    p->arena[0] = 0;
    p->used = 1;
    std::vector<uint32_t> ua, ref;
    if (n >= 1) {
      ua.assign(size_t(n), 0);
      ref.assign(size_t(n), 0);
      option_scan(p, n, &ua, &ref);
    }
    p->channels.reserve(size_t(n));
    bool grouped = false;
    for (int32_t i = 0; i < n; ++i) {
      const char* loc = tpplp_item_location(i);
      const char* title = nonempty(tpplp_item_title(i));
      const char* tvg_name = nonempty(tpplp_item_attr(i, "tvg-name"));
      const char* name = title ? title : tvg_name;
      if (!loc || !*loc || !tpiptv_media_scheme_ok(loc) || !name) {
        ++p->skipped;
        continue;
      }
      tpiptv_channel ch{};
      ch.name = store(p, name);
      ch.location = store(p, loc);
      ch.tvg_id = store(p, nonempty(tpplp_item_attr(i, "tvg-id")));
      ch.tvg_name = store(p, tvg_name);
      ch.tvg_logo = store(p, nonempty(tpplp_item_attr(i, "tvg-logo")));
      ch.group_title = store(p, nonempty(tpplp_item_attr(i, "group-title")));
      if (ch.group_title) grouped = true;
      // ua and ref are indexed by the parser's position i, so skipped entries do not shift them.
      // An #EXTVLCOPT value wins over the attribute.
      if (ua[size_t(i)]) ch.user_agent = ua[size_t(i)];
      else ch.user_agent = store(p, nonempty(tpplp_item_attr(i, "http-user-agent")));
      if (ref[size_t(i)]) ch.referrer = ref[size_t(i)];
      else {
        const char* r = nonempty(tpplp_item_attr(i, "http-referrer"));
        if (!r) r = nonempty(tpplp_item_attr(i, "http-referer"));
        ch.referrer = store(p, r);
      }
      // Taken after this channel's last store(), which could have moved the arena.
      const char* sl = p->str(ch.location);
      uint64_t id = tpiptv_fnv1a(sl, std::strlen(sl), TPIPTV_FNV_BASIS);
      // The separator keeps location "ab" with tvg-id "c" apart from "a" with "bc". Name and group
      // are not hashed, so changing them keeps the id.
      id = tpiptv_fnv1a("\x1f", 1, id);
      const char* st = p->str(ch.tvg_id);
      ch.id = tpiptv_fnv1a(st, std::strlen(st), id);
      ch.group = -1;
      p->channels.push_back(ch);
    }
    p->flat = grouped ? 0 : 1;
    build_groups(p);
    p->body_hash = hash;
    p->body_len = len;
  } catch (const std::bad_alloc&) {
    playlist_free(p);
    tpplp_clear();
    return failmsg("%s", "out of memory");
  }
  tpplp_clear();
  *out = p;
  return 0;
}
