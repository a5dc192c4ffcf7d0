/* Runtime-config handler registry: the table of source handler records through
 * which the application validates settings, lists folders and resolves stream
 * URLs and downloads, with every handler answer checked before it is returned.
 *
 * All state is process-wide and there are no handles; calls are not
 * thread-safe (the application calls them from one queue). Returned texts
 * belong to the registry: tprch_result() stays valid through the next call
 * that produces a result and is freed when the second one starts; copy what
 * you keep. */
#ifndef TPRCH_H
#define TPRCH_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TPRCH_SHARED_BUILD)
#define TPRCH_API __attribute__((visibility("default")))
#else
#define TPRCH_API
#endif

/* Handler codes. */
enum {
  TPRCH_OK = 0,
  TPRCH_E_AUTH = -1,
  TPRCH_E_NOTFOUND = -2,
  TPRCH_E_RATELIMIT = -3,
  TPRCH_E_NETWORK = -4,
  TPRCH_E_PROTOCOL = -5,
  TPRCH_E_NOTSUPPORTED = -6,
  TPRCH_E_WRITE = -7,
  TPRCH_E_CONFIG = -8,
  TPRCH_E_BUFFER = -9
};

/* Capability bits; 0x08 and 0x10 are accepted and carry no meaning here. */
#define TPRCH_CAP_LIST 0x01u
#define TPRCH_CAP_STREAM_URL 0x02u
#define TPRCH_CAP_DOWNLOAD 0x04u
#define TPRCH_CAP_VALIDATE 0x20u

#define TPRCH_MAX_HANDLERS 64

/* One source's handler record, owned by its library as static data. Each
 * operation writes one NUL-terminated JSON text of at most cap bytes into out
 * and returns a handler code: -9 when the answer does not fit, -6 when the
 * record does not serve this request. settings_json is always the normalised
 * settings object (every value a JSON string or null). */
typedef struct tprch_handler {
  const char* runtime_type;
  uint32_t caps;
  int (*validate)(const quorvane_io* io, const char* settings_json, char* out, int cap);
  int (*list)(const quorvane_io* io, const char* settings_json, const char* path, char* out, int cap);
  int (*stream_url)(const quorvane_io* io, const char* settings_json, const char* entry_json, char* out,
                    int cap);
  int (*download)(const quorvane_io* io, const char* settings_json, const char* config_json, char* out,
                  int cap);
} tprch_handler;

/* Records cross library boundaries: pin the layout (64-bit platform). */
#ifdef __cplusplus
static_assert(sizeof(tprch_handler) == 48, "tprch_handler size");
static_assert(offsetof(tprch_handler, caps) == 8, "tprch_handler.caps");
static_assert(offsetof(tprch_handler, validate) == 16, "tprch_handler.validate");
static_assert(offsetof(tprch_handler, download) == 40, "tprch_handler.download");
#else
_Static_assert(sizeof(tprch_handler) == 48, "tprch_handler size");
_Static_assert(offsetof(tprch_handler, caps) == 8, "tprch_handler.caps");
_Static_assert(offsetof(tprch_handler, validate) == 16, "tprch_handler.validate");
_Static_assert(offsetof(tprch_handler, download) == 40, "tprch_handler.download");
#endif

/* What a source library exports under the name "tprch_get". */
typedef const tprch_handler* (*tprch_get_fn)(void);

/* ---- registry ---------------------------------------------------------------- */
TPRCH_API const char* tprch_version(void);
TPRCH_API int tprch_abi_version(void);
TPRCH_API int tprch_last_code(void);
TPRCH_API const char* tprch_last_error(void);
TPRCH_API const char* tprch_strerror(int code);
TPRCH_API const char* tprch_result(void);
TPRCH_API int tprch_result_len(void);

TPRCH_API int tprch_register(const tprch_handler* h);
TPRCH_API void tprch_reset(void);
TPRCH_API int tprch_count(void);
TPRCH_API const char* tprch_runtime_type(int i);
TPRCH_API int tprch_caps(int i);
TPRCH_API int tprch_find(const char* runtime_type);
TPRCH_API int tprch_alias_count(void);
TPRCH_API const char* tprch_alias_from(int i);
TPRCH_API const char* tprch_alias_to(int i);
/* The caller keeps the table alive; NULL reinstates the stand-by transport. */
TPRCH_API void tprch_set_io(const quorvane_io* io);
TPRCH_API void tprch_set_id_seed(uint64_t seed);
TPRCH_API int tprch_register_builtin(void);

/* ---- dispatch ------------------------------------------------------------------ */
TPRCH_API int tprch_validate(const char* settings);
TPRCH_API int tprch_list(const char* settings, const char* path);
TPRCH_API int tprch_stream_url(const char* settings, const char* entry_json);
TPRCH_API int tprch_download(const char* settings, const char* config_json);
TPRCH_API int tprch_route(const char* settings);

/* ---- settings ------------------------------------------------------------------- */
TPRCH_API int tprch_settings_normalize(const char* settings);
TPRCH_API int tprch_settings_redact(const char* settings);
TPRCH_API int tprch_settings_count(const char* settings);
TPRCH_API int tprch_settings_keys(const char* settings);
TPRCH_API int tprch_settings_has(const char* settings, const char* key);
TPRCH_API int tprch_settings_get(const char* settings, const char* key);
TPRCH_API int tprch_settings_set(const char* settings, const char* key, const char* value);
TPRCH_API int tprch_settings_remove(const char* settings, const char* key);
TPRCH_API int tprch_settings_merge(const char* base, const char* delta);
TPRCH_API int tprch_is_secret_key(const char* key);
TPRCH_API int tprch_scrub(const char* text, const char* settings);

/* ---- legacy runtime-type inventory ---------------------------------------------- */
TPRCH_API int tprch_inventory_count(void);
TPRCH_API int tprch_inventory_find(const char* runtime_type);
TPRCH_API const char* tprch_inventory_field(int row, const char* field);
TPRCH_API int tprch_inventory_json(void);

/* ---- test doubles: route-table fake transport, mirror, reference records ---------- */
TPRCH_API const quorvane_io* tprch_fake_io(void);
TPRCH_API int tprch_fake_io_load(const char* routes_json);
TPRCH_API void tprch_fake_io_reset(void);
TPRCH_API int tprch_fake_io_calls(void);
TPRCH_API const char* tprch_fake_io_last_url(void);

/* platform 0: iOS set (29 records), 1: UWP set (25). */
TPRCH_API int tprch_legacy_mirror_register(int platform);
TPRCH_API const char* tprch_legacy_mirror_class(int platform, int index);

/* 0: media-server record ("JELLYFIN"), 1: debrid-service record ("ALLDEBRID"). */
TPRCH_API const tprch_handler* tprch_fake_handler(int which);
/* The debrid record reads its API origin from the setting "ApiOrigin"
 * (default "https://api.alldebrid.com"). */

/* ---- conformance -------------------------------------------------------------------
 * Runs the handler checks on one record; the report becomes the result and the
 * return value is the number of failed checks. io NULL: the installed transport,
 * or the stand-by one. settings NULL: "{}". */
TPRCH_API int tprch_conformance(const tprch_handler* h, const quorvane_io* io, const char* settings_json,
                                const char* stream_entry_json, const char* download_json);

#ifdef __cplusplus
}
#endif

#endif /* TPRCH_H */
