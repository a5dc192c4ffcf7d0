/* IPTV playlist source: an M3U channel list on an HTTP server, browsable as
 * groups and channels through the handler record that tprch_get returns.
 * Codes are the handler codes (0 ok, -1 auth, -2 not found, -3 rate limited,
 * -4 network, -5 protocol, -6 not supported, -8 configuration, -9 buffer). */
#ifndef TPIPTV_H
#define TPIPTV_H

#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TPIPTV_API __attribute__((visibility("default")))

struct tprch_handler;
TPIPTV_API const struct tprch_handler* tprch_get(void);

TPIPTV_API const char* tpiptv_version(void);
TPIPTV_API const char* tpiptv_runtime_type(void);
TPIPTV_API uint32_t tpiptv_caps(void);
TPIPTV_API const char* tpiptv_last_error(void);
TPIPTV_API const char* tpiptv_result_json(void);
TPIPTV_API int tpiptv_set_io(const quorvane_io* io);

TPIPTV_API int tpiptv_validate(const char* settings_json, char* out, int32_t cap);
TPIPTV_API int tpiptv_list(const char* settings_json, const char* path, char* out, int32_t cap);
TPIPTV_API int tpiptv_stream_url(const char* settings_json, const char* entry_json, char* out, int32_t cap);
TPIPTV_API int tpiptv_download(const char* settings_json, const char* entry_json, char* out, int32_t cap);

TPIPTV_API void tpiptv_cache_clear(void);
TPIPTV_API int tpiptv_cache_set_max_age(int32_t seconds);
TPIPTV_API const char* tpiptv_stats_json(void);

TPIPTV_API int tpiptv_use_fake(void);
TPIPTV_API void tpiptv_fake_reset(void);
TPIPTV_API int tpiptv_fake_set(const char* url, int32_t status, const char* body);
TPIPTV_API int tpiptv_fake_fail(const char* url, const char* message);
TPIPTV_API int32_t tpiptv_fake_calls(const char* url);

#ifdef __cplusplus
}
#endif

#endif /* TPIPTV_H */
