// Every GET of the library: a 64-slot response cache in front of the host's
// transport, statuses mapped to handler codes, URLs redacted in messages.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "tppod.h"

namespace {

// Answers GETs from a table of slots keyed by URL, or through the host's transport when no fresh
// copy is held. tppod_get looks up the slot, calls the transport without holding the lock, stores
// a 2xx body and hands the caller a copy of its own. g_cache_lock guards the slots, while age
// limit, clock offsets and request ticks are atomics. The remaining functions clear, age or count
// the same slots and print the counters.
constexpr int kSlots = 64;

// A null url marks a free slot. url and body are owned by the slot; stamp orders eviction and
// stored_ms gives the age.
struct Slot {
  char* url;
  char* body;
  size_t len;
  int64_t status;
  uint64_t stamp;
  uint64_t stored_ms;
};

Slot g_slots[kSlots];
std::mutex g_cache_lock;
// In seconds: 21600 is six hours.
std::atomic<int32_t> g_max_age{21600};
std::atomic<uint64_t> g_tick{0};
tppod_stats g_stats{};
char g_stats_json[512];
std::atomic<uint64_t> g_skew_ms{0};  // tests move the cache's clock forward
std::atomic<uint64_t> g_held_ms{0};  // tests stop it, so only their own steps count

// A held value of 0 means the clock runs; the skew is added in either case.
uint64_t now_ms() {
  uint64_t held = g_held_ms;
  return (held ? held : tppod_now_ms()) + g_skew_ms;
}

void put(char* m, size_t cap, const char* fmt, ...) {
  if (!m || !cap) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(m, cap, fmt, ap);
  va_end(ap);
}

// Adds a NUL after the n bytes, so the copy also serves as a C string and an empty body still gets
// a buffer. Null means out of memory.
char* copy_bytes(const char* b, size_t n) {
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (!c) return nullptr;
  if (n) std::memcpy(c, b, n);
  c[n] = 0;
  return c;
}

// The caller must hold g_cache_lock, and use the pointer only while holding it.
Slot* find_slot(const char* url) {
  for (auto& s : g_slots)
    if (s.url && std::strcmp(s.url, url) == 0) return &s;
  return nullptr;
}

// Buffers from the host go back through its free_buf when it has one, otherwise through free.
void release(const quorvane_io* io, void* p) {
  if (!p) return;
  if (io->free_buf) io->free_buf(io->ctx, p);
  else std::free(p);
}

// Body collection over a request table, cut off one byte past the feed limit.
struct Collect {
  std::string body;
  bool too_large = false;
};
int on_header(void*, const char*, const char*) { return 0; }
// A chunk that would pass the limit is not stored; too_large tells tppod_get why the transfer
// ended.
int on_body(void* ctx, const void* data, uint64_t len) {
  auto* c = static_cast<Collect*>(ctx);
  if (c->body.size() + len > kMaxFeedBytes) {
    c->too_large = true;
    return 1;
  }
  c->body.append(static_cast<const char*>(data), len);
  return 0;
}

}  // namespace

tppod_stats* tppod_stats_get() { return &g_stats; }

// Takes the lock itself, so it must not be called with g_cache_lock held.
int tppod_cache_entry_count() {
  std::lock_guard<std::mutex> l(g_cache_lock);
  int n = 0;
  for (auto& s : g_slots) n += s.url != nullptr;
  return n;
}

void tppod_cache_age_all(uint64_t ms) { g_skew_ms += ms; }
// The added 1 keeps the held value from being 0, which would mean the clock is running.
void tppod_cache_hold_clock(bool hold) { g_held_ms = hold ? tppod_now_ms() + 1 : 0; }

extern "C" void tppod_cache_clear(void) {
  std::lock_guard<std::mutex> l(g_cache_lock);
  for (auto& s : g_slots) {
    std::free(s.url);
    std::free(s.body);
    s = Slot{};
  }
}

// Clamped to 0 up to 30 days. 0 turns off answers from fresh slots, though bodies are still
// stored.
extern "C" int tppod_cache_set_max_age(int32_t seconds) {
  g_max_age = seconds <= 0 ? 0 : seconds > 2592000 ? 2592000 : seconds;
  return 0;
}

// The text lives in one static buffer that the next call overwrites.
extern "C" const char* tppod_stats_json(void) {
  std::snprintf(g_stats_json, sizeof g_stats_json,
                "{\"http\":{\"gets\":%lu,\"304\":%lu,\"errors\":%lu},\"cache\":{\"entries\":%d,\"hits\":%lu,"
                "\"misses\":%lu},\"feeds\":{\"parsed\":%lu,\"rejected\":%lu},\"items\":{\"kept\":%lu,"
                "\"guid_fallback\":%lu}}",
                (unsigned long)g_stats.gets.load(), (unsigned long)g_stats.n304.load(), (unsigned long)g_stats.errors.load(),
                tppod_cache_entry_count(), (unsigned long)g_stats.hits.load(), (unsigned long)g_stats.misses.load(),
                (unsigned long)g_stats.parsed.load(), (unsigned long)g_stats.rejected.load(), (unsigned long)g_stats.kept.load(),
                (unsigned long)g_stats.guid_fallback.load());
  return g_stats_json;
}

// Returns 0 with a malloc'd body that the caller frees, or a negative code with a message in msg.
int tppod_get(const quorvane_io* io, const char* url, char** body_out, int64_t* status_out, char* msg,
              size_t cap) {
  if (body_out) *body_out = nullptr;
  if (status_out) *status_out = 0;
  if (msg && cap) msg[0] = 0;
  const quorvane_http* http = quorvane_http_of(io);
  if (!io || (!io->http_get && !http) || !url || !body_out || !status_out) {
    put(msg, cap, "no quorvane_io transport");
    return -8;
  }
  uint64_t tick = ++g_tick;
  char red[256];
  tppod_redact_url(url, red, sizeof red);

  if (g_max_age > 0) {
    uint64_t now = now_ms();
    std::lock_guard<std::mutex> l(g_cache_lock);
    Slot* s = find_slot(url);
    // The stored_ms <= now test keeps the unsigned difference from wrapping. Age is in whole
    // seconds: with a limit of 10, 9999 ms is a hit and 10000 ms is not.
    if (s && s->body && s->stored_ms <= now && (now - s->stored_ms) / 1000 < uint64_t(g_max_age.load())) {
      *body_out = copy_bytes(s->body, s->len);
      if (!*body_out) {
        put(msg, cap, "cache read failure");
        return -5;
      }
      *status_out = s->status;
      // A hit leaves the stamp alone, so eviction goes by the last store, not the last use.
      ++g_stats.hits;
      return 0;
    }
  }

  ++g_stats.misses;
  char* body = nullptr;
  size_t body_len = 0;
  int64_t status = 0;
  char* terr = nullptr;
  int rc;
  std::string collected;
  bool too_large = false;
  if (http) {
    // With a request table the body is capped as it arrives.
    Collect c;
    quorvane_http_request req;
    std::memset(&req, 0, sizeof req);
    req.struct_size = QUORVANE_HTTP_REQUEST_SIZE;
    req.method = "GET";
    req.url = url;
    req.timeout_ms = 60000;
    req.on_header = on_header;
    req.on_body = on_body;
    req.ctx = &c;
    rc = http->request(http->ctx, &req, &status, &terr);
    // The message is released whether or not the request failed, and is printed before that.
    if (terr) {
      if (rc != 0 && !c.too_large) {
        put(msg, cap, "transport failure for %s: %s", red, terr);
      }
      if (http->free_buf) http->free_buf(http->ctx, terr);
      else std::free(terr);
      terr = nullptr;
      if (rc != 0 && !c.too_large) {
        ++g_stats.gets;
        ++g_stats.errors;
        return -4;
      }
    }
    // Checked before rc, so a transfer cut off for size is reported as too large and not as a
    // transport failure.
    too_large = c.too_large;
    if (too_large) {
      ++g_stats.gets;
      ++g_stats.errors;
      put(msg, cap, "feed larger than 16 MB (SPEC D10)");
      return -5;
    }
    if (rc != 0) {
      ++g_stats.gets;
      ++g_stats.errors;
      put(msg, cap, "transport failure for %s: %s", red, "(no message)");
      return -4;
    }
    // Moved out because c ends with this block while body is used further down.
    collected = std::move(c.body);
    body = collected.data();
    body_len = collected.size();
  } else {
    rc = io->http_get(io->ctx, url, &body, &status, &terr);
    if (rc != 0) {
      ++g_stats.gets;
      ++g_stats.errors;
      put(msg, cap, "transport failure for %s: %s", red, terr ? terr : "(no message)");
      release(io, terr);
      release(io, body);
      return -4;
    }
    // This transport hands over a C string, so the body ends at its first NUL.
    body_len = body ? std::strlen(body) : 0;
  }
  bool have_body = body != nullptr;
  if (have_body && status >= 200 && status <= 299) {
    std::lock_guard<std::mutex> l(g_cache_lock);
    Slot* s = find_slot(url);
    // A slot already holding the URL is reused, then a free one, and only then is the one with the
    // smallest stamp evicted. This keeps one slot per URL.
    if (!s)
      for (auto& e : g_slots)
        if (!e.url) {
          s = &e;
          break;
        }
    if (!s) {
      s = &g_slots[0];
      for (auto& e : g_slots)
        if (e.stamp < s->stamp) s = &e;
      std::free(s->url);
      std::free(s->body);
      *s = Slot{};
    }
    if (!s->url) s->url = xstrdup_u(url);
    std::free(s->body);
    // If the copy fails, the slot keeps its URL with a null body, which lookups treat as a miss.
    s->body = s->url ? copy_bytes(body, body_len) : nullptr;
    s->len = s->body ? body_len : 0;
    s->status = status;
    s->stored_ms = now_ms();
    s->stamp = tick;
    // Without a URL the slot has to return to its free state.
    if (!s->url) *s = Slot{};
  }
  // A 2xx answer is returned from its own copy: another thread may evict the
  // slot between the store and the read back.
  char* own = have_body && status >= 200 && status <= 299 ? copy_bytes(body, body_len) : nullptr;
  // Comes after both copies were made. With a request table body points into collected and must
  // not be released.
  if (!http) {
    release(io, body);
    release(io, terr);
  }
  // Answered with the held body whatever its age and reported as 200; counted in n304 and not in
  // gets.
  if (status == 304) {
    std::lock_guard<std::mutex> l(g_cache_lock);
    Slot* s = find_slot(url);
    if (s && s->body && (*body_out = copy_bytes(s->body, s->len))) {
      ++g_stats.n304;
      *status_out = 200;
      return 0;
    }
    put(msg, cap, "304 without a cached body");
    ++g_stats.errors;
    return -5;
  }
  ++g_stats.gets;
  if (status < 200 || status > 299) {
    // For example 403 gives -1, 410 gives -2, 503 gives -4 and 302 gives -5.
    int code = (status == 401 || status == 403) ? -1
               : (status == 404 || status == 410) ? -2
               : status == 429                    ? -3
               : status >= 500                    ? -4
                                                  : -5;
    put(msg, cap, "HTTP %ld from %s", long(status), red);
    return code;
  }
  if (own) {
    *body_out = own;
    *status_out = status;
    return 0;
  }
  // Reached on a 2xx without a copy of its own, when the transport gave no body or memory ran out;
  // the slot is the last source.
  std::lock_guard<std::mutex> l(g_cache_lock);
  Slot* s = find_slot(url);
  if (s && s->body && (*body_out = copy_bytes(s->body, s->len))) {
    *status_out = status;
    return 0;
  }
  put(msg, cap, "cache write failure");
  ++g_stats.errors;
  return -5;
}
