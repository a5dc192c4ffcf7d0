// Pieces of the IPTV library shared by its sources and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane_transport.h"

// ---- playlist parser (one process-wide result) ------------------------------
enum { TPPLP_AUTO = -1, TPPLP_M3U = 0, TPPLP_HLS = 1, TPPLP_STREAMING = 2, TPPLP_CUE = 3 };
enum { TPPLP_MAX_ATTRS = 64 };

struct tpplp_item {
  std::string location;
  std::string title;
  std::vector<std::pair<std::string, std::string>> attrs;
};

struct tpplp_result {
  std::vector<tpplp_item> items;
  char last_error[512];
  int32_t format;
  std::string text;  // the decoded UTF-8 working text of the last decode
};

extern tpplp_result g_tpplp;

int tpplp_parse(const void* text, uint64_t len, int32_t format);
void tpplp_clear();
int32_t tpplp_detected_format();
const char* tpplp_format_name(int32_t format);
const char* tpplp_last_error();
int32_t tpplp_item_count();
const char* tpplp_item_location(int32_t i);
const char* tpplp_item_title(int32_t i);
const char* tpplp_item_attr(int32_t i, const char* key);

// ---- channel table ------------------------------------------------------------
struct tpiptv_channel {
  uint32_t name, location, tvg_id, tvg_name, tvg_logo, user_agent, referrer, group_title;
  int32_t group;
  uint64_t id;
};

struct tpiptv_group {
  uint32_t name = 0;
  std::vector<int32_t> members;
};

struct tpiptv_playlist {
  std::string url;
  uint64_t body_hash = 0;
  uint64_t body_len = 0;
  int64_t fetched_ms = 0;
  uint64_t last_use = 0;
  char* arena = nullptr;
  uint64_t used = 0, cap = 0;
  std::vector<tpiptv_channel> channels;
  std::vector<tpiptv_group> groups;
  std::vector<int32_t> index;  // 0 empty, else group index + 1; size 0 or a power of two
  tpiptv_group ungrouped;
  int32_t flat = 1;
  int32_t skipped = 0;
  int32_t duplicates = 0;
  const char* str(uint32_t off) const { return arena + off; }
};

constexpr uint64_t TPIPTV_FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t TPIPTV_BODY_CAP = 67108864ull;
constexpr size_t TPIPTV_URL_MAX = 2047;

uint64_t tpiptv_fnv1a(const void* data, size_t len, uint64_t state);
extern "C" int tpiptv_uri_is_absolute(const char* text);
extern "C" int tpiptv_url_is_http(const char* text);
// 1 when the location is one the engine opens from the network.
int tpiptv_media_scheme_ok(const char* text);
// Takes ownership of body (malloc'd) and frees it in every case.
int parse_body(const char* url, char* body, uint64_t len, uint64_t hash, tpiptv_playlist** out, char* err,
               size_t err_cap);
void playlist_free(tpiptv_playlist* p);
int32_t group_find(const tpiptv_playlist* p, const char* name);
int64_t arena_add_n(tpiptv_playlist* p, const char* text, size_t len);
// Replaces malformed UTF-8 in place with repl (one byte) per bad byte.
void tpiptv_repair_utf8_inplace(char* s, char repl);

// ---- fetching and cache ---------------------------------------------------------
struct tpiptv_cache_stats {
  uint64_t hits, misses, revalidated, parses, evictions, errors, vlcopt_mismatch;
};
struct tpiptv_transport_stats {
  uint64_t requests, not_modified, validators_stored, transport_errors;
};

struct tpiptv_response {
  char* etag;
  char* last_modified;
  char* body;
  uint64_t body_len, body_cap;
  int32_t too_large;
  char hdrs[4096];
  uint64_t hdrs_used;
};

extern std::mutex g_lock;   // every handler call
extern std::mutex g_tlock;  // validators and transport counters
extern tpiptv_cache_stats g_cs;
extern tpiptv_transport_stats g_tstats;
extern int32_t g_max_age_s;

int ensure(const quorvane_io* io, const char* url, int force, tpiptv_playlist** out, char* err, size_t err_cap);
extern "C" void tpiptv_redact_url(const char* url, char* out, size_t cap);
int64_t tpiptv_now_ms();
int on_header(void* collector, const char* name, const char* value);
int on_body(void* collector, const void* data, uint64_t len);
void response_free(tpiptv_response* r);
// RFC 3986 reference resolution; false when the result would pass max characters.
bool tpiptv_resolve_url(const std::string& base, const std::string& ref, std::string* out, size_t max);
// The transport's error text with the URL's secrets replaced.
std::string tpiptv_scrub(const char* text, const char* failed_url, const char* redacted);
int tpiptv_cache_entries();
void tpiptv_validators_clear_for_tests();
