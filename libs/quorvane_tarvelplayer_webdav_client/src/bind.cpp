// Finding the quorvane_http behind a host's quorvane_io (its context record or
// this library's bind table), the transport selectors and the fake server's
// wrappers.
#include <cstring>
#include <mutex>

#include "quorvane_http_helpers.h"
#include "tpwd_internal.h"

namespace {

// A null io marks a free slot. Static storage starts zeroed, so the whole table starts free.
struct Slot {
  const quorvane_io* io;
  const quorvane_http* http;
};
Slot g_bind[8];
std::mutex g_bind_lock;
// Held while an io is built over a transport; g_bind_lock guards the table alone.
std::mutex g_tl;

bool usable(const quorvane_http* h) {
  return h && h->struct_size >= QUORVANE_HTTP_SIZE && h->abi == QUORVANE_HTTP_ABI && h->request;
}

}  // namespace

extern "C" {

// Replaces, adds or, with a null http, removes a binding. The table is searched for io before a
// free slot is taken, so one io does not end up in two slots. Removing an unknown io succeeds, and
// a ninth distinct io gets TPWD_ERR_OOM. The pointers are stored as they are, so both objects must
// outlive the binding.
TPWD_API int tpwd_bind_http(const quorvane_io* io, const quorvane_http* http) {
  if (!io || (http && !usable(http))) return TPWD_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lk(g_bind_lock);
  for (Slot& s : g_bind)
    if (s.io == io) {
      if (http) s.http = http;
      else s = Slot{nullptr, nullptr};
      return 0;
    }
  if (!http) return 0;
  for (Slot& s : g_bind)
    if (!s.io) {
      s = Slot{io, http};
      return 0;
    }
  return TPWD_ERR_OOM;
}

TPWD_API const quorvane_http* tpwd_http_curl(void) {
  const quorvane_http* h = quorvane_http_curl();
  // WinHTTP is the fallback when the curl transport is not available; the result may still be
  // null.
  return h ? h : quorvane_http_winhttp();
}

TPWD_API const quorvane_io* tpwd_io_curl(void) {
  std::lock_guard<std::mutex> lk(g_tl);
  const quorvane_http* h = tpwd_http_curl();
  return h ? quorvane_io_over_http(h, nullptr) : nullptr;
}

TPWD_API const quorvane_io* tpwd_io_fake(void) {
  std::lock_guard<std::mutex> lk(g_tl);
  return quorvane_io_over_http(quorvane_http_fake(), nullptr);
}

TPWD_API void tpwd_fake_reset(void) { quorvane_fake_reset(); }

TPWD_API int tpwd_fake_set(const char* method, const char* url, int status, const char* header_block,
                           const char* body) {
  if (!method || !url) return TPWD_ERR_INVALID_ARG;
  const char* b = body ? body : "";
  return quorvane_fake_set(method, url, status, header_block, b, strlen(b)) == 0 ? 0 : TPWD_ERR_OOM;
}

TPWD_API int tpwd_fake_file(const char* url, const void* bytes, int64_t size, int range_mode) {
  // Null bytes are accepted with size 0 and stand for an empty file.
  if (!url || (!bytes && size > 0) || size < 0) return TPWD_ERR_INVALID_ARG;
  return quorvane_fake_file(url, bytes ? bytes : "", uint64_t(size), range_mode) == 0 ? 0 : TPWD_ERR_OOM;
}

TPWD_API int tpwd_fake_fail(const char* method, const char* url, const char* message) {
  if (!method || !url) return TPWD_ERR_INVALID_ARG;
  return quorvane_fake_fail(method, url, message) == 0 ? 0 : TPWD_ERR_OOM;
}

TPWD_API int64_t tpwd_fake_calls(const char* method, const char* url) {
  if (method && url) return quorvane_fake_calls(method, url);
  // Without a url the count is taken by method alone.
  return quorvane_fake_calls_method(method);
}

TPWD_API int64_t tpwd_fake_writes_sent(void) { return quorvane_fake_writes_sent(); }

TPWD_API const char* tpwd_fake_last_request(void) {
  const char* t = quorvane_fake_last_request();
  return t ? t : "{}";
}

}  // extern "C"

// The io's own record wins over the bind table. Null tells tpwd_set_io to refuse the io.
const quorvane_http* tpwd_http_for(const quorvane_io* io) {
  if (!io) return nullptr;
  if (const quorvane_http* h = quorvane_http_of(io)) return h;
  std::lock_guard<std::mutex> lk(g_bind_lock);
  for (const Slot& s : g_bind)
    if (s.io == io) return s.http;
  return nullptr;
}
