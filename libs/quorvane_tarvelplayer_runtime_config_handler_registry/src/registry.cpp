// Handler table, alias, built-in records, transport slot, id generator and the
// process-wide error and result slots.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "internal.h"
#include "tpjson.h"

namespace tprch {
namespace {

// Holds borrowed pointers, not copies: a registered handler must outlive its registration, because
// lookups read its fields each time. Slots 0 to s_n - 1 are in use.
const tprch_handler* s_h[TPRCH_MAX_HANDLERS];
int s_n = 0;
const quorvane_io* s_io = nullptr;
int s_code = 0;
char s_err[1024];
char* s_res = nullptr;
size_t s_res_len = 0;
// Superseded results, oldest first, kept so that a pointer handed out by tprch_result survives the
// next few changes of result.
char* s_retired[8];
int s_nretired = 0;
uint64_t s_seed = 0;
bool s_seeded = false;
// Zero means not seeded yet; new_guid fills it on first need.
uint64_t s_fallback = 0;

constexpr const char* kNoTransport = "no transport installed (tprch_set_io)";

// The message is allocated with strdup so that the caller can release it through null_free, as
// with a real transport's buffers.
int null_get(void*, const char*, char** body, int64_t*, char** err) {
  if (body) *body = nullptr;
  if (err) *err = strdup(kNoTransport);
  return -1;
}
int null_post(void*, const char*, const char*, const char*, char** body, int64_t*, char** err) {
  if (body) *body = nullptr;
  if (err) *err = strdup(kNoTransport);
  return -1;
}
void null_free(void*, void* p) { free(p); }

const quorvane_io k_null_io = {nullptr, null_get, null_post, null_free};

// Needs three bytes: the two braces and the terminating NUL. The settings themselves are not
// looked at.
int settings_only_validate(const quorvane_io*, const char*, char* out, int cap) {
  if (cap < 3) return TPRCH_E_BUFFER;
  memcpy(out, "{}", 3);
  return 0;
}

const tprch_handler k_debridsettings = {"DEBRIDSETTINGS", TPRCH_CAP_VALIDATE, settings_only_validate,
                                        nullptr, nullptr, nullptr};
const tprch_handler k_mediaserversettings = {"MEDIASERVERSETTINGS", TPRCH_CAP_VALIDATE,
                                             settings_only_validate, nullptr, nullptr, nullptr};

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Shifting out the low byte first, rather than copying memory, gives the same ids for a given seed
// on big- and little-endian machines.
void two_steps(uint64_t* state, unsigned char b[16]) {
  uint64_t a = splitmix(state), c = splitmix(state);
  for (int i = 0; i < 8; i++) {
    b[i] = (unsigned char)(a >> (8 * i));
    b[8 + i] = (unsigned char)(c >> (8 * i));
  }
}

bool urandom16(unsigned char b[16]) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  // A read may return fewer bytes than asked for, so loop until 16 have arrived. End of file or an
  // error leaves the count short and the function returns false.
  while (got < 16) {
    ssize_t r = read(fd, b + got, 16 - got);
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  return got == 16;
}

// Accepts 1 to 64 bytes. Banning quotes, backslashes and control characters means the name can
// stand between JSON quotes unescaped; bytes from 0x80 up pass the loop and are judged by the
// UTF-8 check.
bool runtime_type_ok(const char* t) {
  if (!t) return false;
  size_t n = strlen(t);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)t[i];
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
  }
  return utf8_valid(std::string_view(t, n));
}

}  // namespace

void clear_error() {
  s_code = 0;
  s_err[0] = 0;
}

// Takes the text literally, so a percent sign in it is harmless, unlike in fail. Longer text is
// cut to 1023 bytes plus the NUL.
int fail_text(int code, std::string_view msg) {
  s_code = code;
  size_t n = msg.size() < sizeof s_err - 1 ? msg.size() : sizeof s_err - 1;
  memcpy(s_err, msg.data(), n);
  s_err[n] = 0;
  return code;
}

// Returns the code it was given, so callers can write "return fail(...)".
int fail(int code, const char* fmt, ...) {
  s_code = code;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
  return code;
}

// Retires the current result instead of freeing it. A result made in call A is still readable
// after call B rotates, and is freed when call C rotates.
void rotate_result() {
  for (int i = 0; i < s_nretired; i++) free(s_retired[i]);
  s_nretired = 0;
  if (s_res) {
    s_retired[s_nretired++] = s_res;
    s_res = nullptr;
    s_res_len = 0;
  }
}

// Copies the text before touching the old result, so the text may be a view of that result, and a
// failed allocation leaves the slot unchanged.
bool set_result(std::string_view text) {
  char* p = (char*)malloc(text.size() + 1);
  if (!p) return false;
  memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  if (s_res) {
    // When eight are already waiting, the oldest, in slot 0, is freed and the other seven move
    // down to keep the age order.
    if (s_nretired == 8) {
      free(s_retired[0]);
      memmove(s_retired, s_retired + 1, 7 * sizeof s_retired[0]);
      s_nretired = 7;
    }
    s_retired[s_nretired++] = s_res;
  }
  s_res = p;
  s_res_len = text.size();
  return true;
}

const quorvane_io* current_io() { return s_io ? s_io : &k_null_io; }
const quorvane_io* null_io() { return &k_null_io; }
const tprch_handler* handler_at(int i) { return i >= 0 && i < s_n ? s_h[i] : nullptr; }
int handler_count() { return s_n; }

// Picks its bytes from the fixed seed if one was set, else from the system source, else from a
// time-based state, then formats them as a version 4 GUID.
std::string new_guid() {
  unsigned char b[16];
  if (s_seeded) {
    two_steps(&s_seed, b);
  } else if (!urandom16(b)) {
    if (s_fallback == 0)
      s_fallback = (uint64_t)time(nullptr) ^ (uint64_t)clock() ^ ((uint64_t)(uintptr_t)&s_fallback << 16);
    two_steps(&s_fallback, b);
  }
  // Stamps the version and variant bits: 0xFF in byte 6 becomes 0x4F, and in byte 8 becomes 0xBF.
  b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; i++) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

bool utf8_valid(std::string_view s) { return tpjson::is_valid_utf8(s); }

}  // namespace tprch

using namespace tprch;

extern "C" {

TPRCH_API const char* tprch_version(void) { return "1.0.0"; }
TPRCH_API int tprch_abi_version(void) { return 1; }
TPRCH_API int tprch_last_code(void) { return s_code; }
TPRCH_API const char* tprch_last_error(void) { return s_err; }

TPRCH_API const char* tprch_strerror(int code) {
  switch (code) {
    case 0: return "ok";
    case -1: return "auth";
    case -2: return "not found";
    case -3: return "rate limited";
    case -4: return "network";
    case -5: return "protocol";
    case -6: return "not supported";
    case -7: return "write refused";
    case -8: return "config";
    case -9: return "buffer too small";
    default: return "unknown";
  }
}

// The buffer stays owned by the registry; callers must not free it.
TPRCH_API const char* tprch_result(void) { return s_res ? s_res : ""; }
TPRCH_API int tprch_result_len(void) { return s_res ? (int)s_res_len : 0; }

// Checks run from the pointer to the name to the capabilities, so the later messages can print the
// name. Nothing is stored unless every check passes.
TPRCH_API int tprch_register(const tprch_handler* h) {
  clear_error();
  if (!h) return fail(-8, "register: NULL handler");
  if (!runtime_type_ok(h->runtime_type))
    return fail(-8, "register: runtime_type must be 1-64 printable non-space bytes");
  // Only the low six bits are defined; caps of 0x41 is refused with 0x40 reported.
  if (h->caps & ~0x3Fu)
    return fail(-8, "register: %s: unknown capability bits 0x%x", h->runtime_type, h->caps & ~0x3Fu);
  if (((h->caps & TPRCH_CAP_LIST) && !h->list) || ((h->caps & TPRCH_CAP_STREAM_URL) && !h->stream_url) ||
      ((h->caps & TPRCH_CAP_DOWNLOAD) && !h->download) || ((h->caps & TPRCH_CAP_VALIDATE) && !h->validate))
    return fail(-8, "register: %s: a declared capability has no function", h->runtime_type);
  // Duplicates are judged by address, so two records with the same runtime_type can coexist;
  // tprch_find then returns the earlier one.
  for (int i = 0; i < s_n; i++)
    if (s_h[i] == h) return fail(-8, "register: %s: this handler is already registered", h->runtime_type);
  if (s_n >= TPRCH_MAX_HANDLERS) return fail(-8, "register: registry full (%d)", TPRCH_MAX_HANDLERS);
  s_h[s_n++] = h;
  return 0;
}

// Forgets handlers, transport and seed, but only retires the last result, so a pointer to it stays
// readable until the next rotation.
TPRCH_API void tprch_reset(void) {
  s_n = 0;
  s_io = nullptr;
  s_seed = 0;
  s_seeded = false;
  clear_error();
  rotate_result();
}

TPRCH_API int tprch_count(void) { return s_n; }
TPRCH_API const char* tprch_runtime_type(int i) { return i >= 0 && i < s_n ? s_h[i]->runtime_type : ""; }
TPRCH_API int tprch_caps(int i) { return i >= 0 && i < s_n ? (int)s_h[i]->caps : -1; }

TPRCH_API int tprch_find(const char* runtime_type) {
  if (!runtime_type) return -1;
  for (int i = 0; i < s_n; i++)
    if (strcmp(s_h[i]->runtime_type, runtime_type) == 0) return i;
  // The alias is tried only after the exact search fails, so a handler registered as ONEDRIVEB
  // itself takes precedence.
  if (strcmp(runtime_type, "ONEDRIVEB") == 0)
    for (int i = 0; i < s_n; i++)
      if (strcmp(s_h[i]->runtime_type, "ONEDRIVE") == 0) return i;
  return -1;
}

TPRCH_API int tprch_alias_count(void) { return 1; }
TPRCH_API const char* tprch_alias_from(int i) { return i == 0 ? "ONEDRIVEB" : ""; }
TPRCH_API const char* tprch_alias_to(int i) { return i == 0 ? "ONEDRIVE" : ""; }

TPRCH_API void tprch_set_io(const quorvane_io* io) { s_io = io; }

// The separate flag makes 0 a usable seed. Setting the same seed again restarts the same id
// sequence.
TPRCH_API void tprch_set_id_seed(uint64_t seed) {
  s_seed = seed;
  s_seeded = true;
}

// Skips names that are already present, so repeated calls add nothing and a host's own handler of
// that name is kept.
TPRCH_API int tprch_register_builtin(void) {
  int rc = 0;
  const tprch_handler* builtins[2] = {&k_debridsettings, &k_mediaserversettings};
  for (const tprch_handler* b : builtins) {
    bool present = false;
    for (int i = 0; i < s_n; i++)
      if (strcmp(s_h[i]->runtime_type, b->runtime_type) == 0) present = true;
    if (present) continue;
    int r = tprch_register(b);
    if (r != 0) rc = r;
  }
  // Each tprch_register call clears the code first, so an earlier failure has to be put back here.
  if (rc != 0) s_code = rc;
  return rc;
}

// Returns the number of failures and leaves the report in the result slot; a negative value means
// the run could not be completed for lack of memory.
TPRCH_API int tprch_conformance(const tprch_handler* h, const quorvane_io* io, const char* settings_json,
                                const char* stream_entry_json, const char* download_json) {
  clear_error();
  const size_t cap = 65536;
  char* buf = (char*)malloc(cap);
  if (!buf) return fail(-8, "out of memory");
  buf[0] = 0;
  int failures = conformance_run(h, io ? io : current_io(), settings_json ? settings_json : "{}",
                                 stream_entry_json, download_json, buf, cap);
  bool ok = set_result(buf);
  free(buf);
  if (!ok) return fail(-8, "out of memory");
  if (failures != 0) {
    // Code 0 is deliberate: the summary goes into the error text while tprch_last_code still reads
    // 0.
    fail(0, "conformance: %d failure%s", failures, failures == 1 ? "" : "s");
  }
  return failures;
}

}  // extern "C"
