/* Podcast feed source: RSS 2.0, RSS 1.0 and Atom feeds (or pages that announce
 * them), browsable as one folder per feed through the handler record that
 * tprch_get returns. Codes are the handler codes (0 ok, -1 auth, -2 not found,
 * -3 rate limited, -4 network, -5 protocol, -6 not supported, -8 configuration,
 * -9 buffer too small). */
#ifndef TPPOD_H
#define TPPOD_H

#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TPPOD_API __attribute__((visibility("default")))

struct tprch_handler;
TPPOD_API const struct tprch_handler* tprch_get(void);

TPPOD_API const char* tppod_version(void);
TPPOD_API const char* tppod_runtime_type(void);
TPPOD_API uint32_t tppod_caps(void);
TPPOD_API const char* tppod_last_error(void);
TPPOD_API const char* tppod_result_json(void);

/* The transport of the four functions below; the caller keeps it alive. */
TPPOD_API int tppod_set_io(const quorvane_io* io);
TPPOD_API int tppod_use_fake(void);
TPPOD_API int tppod_validate(const char* settings_json, char* out, int32_t cap);
TPPOD_API int tppod_list(const char* settings_json, const char* path, char* out, int32_t cap);
TPPOD_API int tppod_stream_url(const char* settings_json, const char* entry_json, char* out, int32_t cap);
TPPOD_API int tppod_download(const char* settings_json, const char* arg, char* out, int32_t cap);

/* A feed as JSON; *json_out is released with free(). */
TPPOD_API int tppod_parse_feed(const char* text, uint64_t len, char** json_out, char* msg, int32_t msg_cap);
/* The feeds a page announces, as a JSON array; *json_out is released with free(). */
TPPOD_API int tppod_discover_feeds(const char* page, int64_t len, const char* page_url, char** json_out,
                                   char* err, int32_t err_cap);
TPPOD_API int64_t tppod_parse_duration(const char* text);

TPPOD_API const char* tppod_stats_json(void);
TPPOD_API void tppod_cache_clear(void);
TPPOD_API int tppod_cache_set_max_age(int32_t seconds);

TPPOD_API int tppod_fake_set(const char* url, int32_t status, const char* body);
TPPOD_API int tppod_fake_fail(const char* url, const char* message);
TPPOD_API int32_t tppod_fake_calls(const char* url);
TPPOD_API void tppod_fake_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* TPPOD_H */
