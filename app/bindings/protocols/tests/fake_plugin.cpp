// A stand-in protocol plug-in, compiled once per test case with the behaviour picked
// by definitions: FAKE_PREFIX (the export prefix), FAKE_TYPE (the record's runtime
// type), FAKE_VERSION, FAKE_GET (0 record, 1 no tprch_get, 2 NULL record),
// FAKE_BAD_CAPS (a record the registry refuses), FAKE_BACKEND_ID and FAKE_BAD_BACKEND,
// FAKE_SOCKET (1 handle exports, 2 TPMS-style exports without handles), FAKE_SMB_ABI or
// FAKE_NFS_ABI (the handle exports under that library's types; SFTP's otherwise), FAKE_PLANT (a
// constructor that appends a line to the file TP_PLANT_MARK names, so a test can tell
// whether the library ever ran).
//
// The socket exports serve an in-memory file whose byte i is fake_byte(i) and log
// every call; tests steer them through <prefix>_fake_set and read <prefix>_fake_log.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tpffa.h"
#include "tprch.h"

#define FAKE_CAT2(a, b) a##b
#define FAKE_CAT(a, b) FAKE_CAT2(a, b)
#define SYM(suffix) FAKE_CAT(FAKE_PREFIX, suffix)
#define API extern "C" __attribute__((visibility("default")))

#ifndef FAKE_GET
#define FAKE_GET 0
#endif
#ifndef FAKE_SOCKET
#define FAKE_SOCKET 0
#endif

#ifdef FAKE_PLANT
__attribute__((constructor)) static void fake_planted_runs() {
  if (const char* mark = std::getenv("TP_PLANT_MARK"))
    if (FILE* f = std::fopen(mark, "a")) {
      std::fputs("ran\n", f);
      std::fclose(f);
    }
}
#endif

namespace {

int validate(const quorvane_io*, const char*, char* out, int cap) {
  const char* ok = "{}";
  if (cap < 3) return -9;
  std::memcpy(out, ok, 3);
  return 0;
}

tprch_handler g_record = {
    FAKE_TYPE,
#ifdef FAKE_BAD_CAPS
    0x40,
#else
    0x20,
#endif
    validate, nullptr, nullptr, nullptr};

#ifdef FAKE_BACKEND_ID
int b_open(void*, const char*) { return 0; }
int b_list(void*, const char*, tpffa_page* page) {
  page->count = 0;
  page->more = 0;
  return 0;
}
int b_locator(void*, const char*, char* out, size_t cap) {
  if (cap) out[0] = 0;
  return 0;
}
void b_close(void*) {}
tpffa_backend g_backend = {
#ifdef FAKE_BAD_BACKEND
    10,
#else
    72,
#endif
    FAKE_BACKEND_ID, 0, nullptr, b_open, b_list, nullptr, b_locator, b_close};
#endif

}  // namespace

#ifdef FAKE_VERSION
API const char* SYM(_version)(void) { return FAKE_VERSION; }
#endif

API const char* SYM(_last_error)(void);

#if FAKE_GET == 0
API const tprch_handler* tprch_get(void) { return &g_record; }
#elif FAKE_GET == 2
API const tprch_handler* tprch_get(void) { return nullptr; }
#endif

#ifdef FAKE_BACKEND_ID
API const tpffa_backend* SYM(_tpffa_backend)(void) { return &g_backend; }
#endif

// ---- socket exports ---------------------------------------------------------------

namespace {
std::mutex g_mu;
std::string g_log;
std::string g_error;
int64_t g_size = 1000000;
int64_t g_fail_read_at = -1;  // the read call number (from 0) that fails
int64_t g_fail_count = 0;     // how many reads fail from there
int64_t g_short = 0;          // at most this many bytes per read (0: as asked)
int64_t g_zero_at = -1;       // reads at or beyond this offset deliver nothing
int64_t g_reads = 0;
int64_t g_connect_rc = 0, g_open_rc = 1, g_mount_rc = 0, g_size_rc = 0;
bool g_connected = false;

void log(const std::string& s) { g_log += s + "\n"; }
}  // namespace

API const char* SYM(_last_error)(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_error.c_str();
}

API uint8_t SYM(_fake_byte)(int64_t i) { return uint8_t((i * 31 + (i >> 9)) & 0xff); }

API void SYM(_fake_set)(const char* key, int64_t v) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::string k = key;
  if (k == "size") g_size = v;
  if (k == "fail_read_at") g_fail_read_at = v;
  if (k == "fail_count") g_fail_count = v;
  if (k == "short") g_short = v;
  if (k == "zero_at") g_zero_at = v;
  if (k == "connect_rc") g_connect_rc = v;
  if (k == "open_rc") g_open_rc = v;
  if (k == "mount_rc") g_mount_rc = v;
  if (k == "size_rc") g_size_rc = v;
  if (k == "reset") g_log.clear(), g_reads = 0;
}

API void SYM(_fake_set_error)(const char* text) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_error = text;
}

API const char* SYM(_fake_log)(void) {
  static std::string copy;
  std::lock_guard<std::mutex> lk(g_mu);
  copy = g_log;
  return copy.c_str();
}

#if FAKE_SOCKET
namespace {
int32_t do_read(int64_t off, uint8_t* buf, int32_t n) {
  std::lock_guard<std::mutex> lk(g_mu);
  int64_t call = g_reads++;
  log("read " + std::to_string(off) + " " + std::to_string(n));
  if (!g_connected) return -7;
  if (g_fail_read_at >= 0 && call >= g_fail_read_at && call < g_fail_read_at + g_fail_count) {
    g_connected = false;
    return -4;
  }
  if (off >= g_size || (g_zero_at >= 0 && off >= g_zero_at)) return 0;
  int64_t len = std::min<int64_t>(n, g_size - off);
  if (g_zero_at >= 0) len = std::min<int64_t>(len, g_zero_at - off);
  if (g_short > 0) len = std::min<int64_t>(len, g_short);
  for (int64_t i = 0; i < len; ++i) buf[i] = SYM(_fake_byte)(off + i);
  return int32_t(len);
}
}  // namespace

API int32_t SYM(_connect_json)(const char* settings) {
  std::lock_guard<std::mutex> lk(g_mu);
  log(std::string("connect_json ") + settings);
  g_connected = g_connect_rc == 0;
  return int32_t(g_connect_rc);
}
API int32_t SYM(_connect)(const char* host, int32_t port, int32_t timeout) {
  std::lock_guard<std::mutex> lk(g_mu);
  log("connect " + std::string(host) + " " + std::to_string(port) + " " + std::to_string(timeout));
  g_connected = g_connect_rc >= 0;
  return int32_t(g_connect_rc);
}
API void SYM(_disconnect)(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  log("disconnect");
  g_connected = false;
}
API int32_t SYM(_mount)(const char* exp) {
  std::lock_guard<std::mutex> lk(g_mu);
  log(std::string("mount ") + exp);
  return int32_t(g_mount_rc);
}
#endif

#if FAKE_SOCKET == 1 && defined(FAKE_SHARE_OPEN)
API int32_t SYM(_open)(const char* share, const char* path) {
  std::lock_guard<std::mutex> lk(g_mu);
  log(std::string("open ") + share + "|" + path);
  return int32_t(g_open_rc);
}
#elif FAKE_SOCKET == 1
API int32_t SYM(_open)(const char* path) {
  std::lock_guard<std::mutex> lk(g_mu);
  log(std::string("open ") + path);
  return int32_t(g_open_rc);
}
#endif
#if FAKE_SOCKET == 1
// Each library's own types for size, read and close.
#if defined(FAKE_SMB_ABI)
using fake_handle = int;
using fake_count = int64_t;
using fake_close_result = int;
#elif defined(FAKE_NFS_ABI)
using fake_handle = uint32_t;
using fake_count = int32_t;
using fake_close_result = void;
#else
using fake_handle = int;
using fake_count = int;
using fake_close_result = void;
#endif
API int64_t SYM(_size)(fake_handle h) {
  std::lock_guard<std::mutex> lk(g_mu);
  log("size " + std::to_string(h));
  return g_size_rc < 0 ? g_size_rc : g_size;
}
API fake_count SYM(_read_at)(fake_handle, int64_t off, void* buf, fake_count n) {
  // A length the 32-bit reads could not carry is a caller's fault, not a short read.
  if (n < 0) return -6;
  if constexpr (sizeof(fake_count) > sizeof(int32_t))
    if (n > INT32_MAX) return -6;
  return do_read(off, static_cast<uint8_t*>(buf), int32_t(n));
}
API fake_close_result SYM(_close)(fake_handle h) {
  std::lock_guard<std::mutex> lk(g_mu);
  log("close " + std::to_string(h));
#if defined(FAKE_SMB_ABI)
  return 0;
#endif
}
#elif FAKE_SOCKET == 2
API int32_t SYM(_open)(const char* file) {
  std::lock_guard<std::mutex> lk(g_mu);
  log(std::string("open ") + file);
  return int32_t(g_open_rc == 1 ? 0 : g_open_rc);
}
API int64_t SYM(_size)(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_size_rc < 0 ? g_size_rc : g_size;
}
API int32_t SYM(_read_at)(int64_t off, uint8_t* buf, int32_t n) { return do_read(off, buf, n); }
API void SYM(_close)(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  log("close");
}
#endif
