// Pieces of the podcast library shared by its sources, tests and fuzzers.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>

#include "quorvane_transport.h"

// ---- text utilities ---------------------------------------------------------
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
uint64_t tppod_fnv1a(const void* data, size_t len, uint64_t h);
uint64_t tppod_now_ms();
int tppod_url_is_http(const char* url);
void tppod_redact_url(const char* url, char* out, size_t cap);
char* tppod_resolve_url(const char* ref, const char* base);  // malloc'd or nullptr
int64_t tppod_parse_date(const char* text);
char* xstrdup_u(const char* s);

// ---- feed parser ------------------------------------------------------------
constexpr int kMaxEpisodes = 500;
constexpr uint64_t kMaxFeedBytes = 16777216;

struct tppod_episode {
  char* title;
  char* guid;
  int32_t guid_fallback;
  char* enclosure_url;
  char* enclosure_type;
  int64_t length;
  int64_t published;
  int64_t duration;
  int32_t index;
};

struct tppod_feed {
  char* title;
  char* image;
  int32_t kind;  // 1 rss, 2 rdf:RDF, 3 feed
  tppod_episode* episodes;
  int32_t count;
};

int tppod_feed_parse(const char* body, uint64_t len, tppod_feed* feed, char* err, size_t err_cap);
void tppod_feed_free(tppod_feed* feed);

// ---- fetch layer ------------------------------------------------------------
// Statistics only; relaxed atomics keep concurrent fetches free of data races.
struct tppod_stats {
  std::atomic<uint64_t> gets, n304, errors, hits, misses, parsed, rejected, kept, guid_fallback;
};
tppod_stats* tppod_stats_get();
int tppod_get(const quorvane_io* io, const char* url, char** body, int64_t* status, char* msg, size_t cap);
int tppod_cache_entry_count();
// Test hook: moves the cache's clock forward by ms.
void tppod_cache_age_all(uint64_t ms);
// Test hook: stops the cache's clock where it is (true) or lets it run again (false).
void tppod_cache_hold_clock(bool hold);

// ---- handler ----------------------------------------------------------------
struct tppod_settings {
  char* urls[64];
  int count;
  char* id;
};
int tppod_read_settings(const char* json, tppod_settings* s, char* msg, size_t cap);
void tppod_settings_free(tppod_settings* s);
const quorvane_io* tppod_fake_io();
