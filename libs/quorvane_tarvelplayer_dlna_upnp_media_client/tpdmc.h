/* DLNA/UPnP media-server client, loaded as a plug-in. Plain C interface.
 * Library codes: 0 ok, -1 bad argument, -2 discovery off, -3 network, -4 not found,
 * -5 out of memory, -6 SOAP fault / browse failure, -7 cast refused, -8 full or cut,
 * -9 malformed answer, -10 bad configuration, -12 refused with 401/403. */
#ifndef TPDMC_H
#define TPDMC_H

#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Default visibility keeps these functions exported even when the library is built with hidden
   symbols, which a host that loads the plug-in and looks names up at run time depends on. */
#define TPDMC_API __attribute__((visibility("default")))
#else
#define TPDMC_API
#endif

/* Declared but not defined here, so code that sees only this header can pass the pointer on but
   cannot read its members or take its size. */
struct tprch_handler;

TPDMC_API const char* tpdmc_version(void);
TPDMC_API const char* tpdmc_last_error(void);
TPDMC_API int tpdmc_last_code(void);
TPDMC_API int tpdmc_set_io(const quorvane_io* io);
TPDMC_API const struct tprch_handler* tprch_get(void);
TPDMC_API const struct tprch_handler* tpdmc_tprch(void);
TPDMC_API int tpdmc_tpffa_register(void);

TPDMC_API int tpdmc_config(const char* key, const char* value);
TPDMC_API int tpdmc_discover(int kind, int timeout_ms);
TPDMC_API int tpdmc_device_count(void);
TPDMC_API int tpdmc_find_device(const char* udn);
TPDMC_API int tpdmc_forget(const char* udn);
TPDMC_API void tpdmc_devices_clear(void);
/* Text results come back as a bare pointer. This header declares no release function and no
   length, so a caller gets nothing here to free them with. */
TPDMC_API const char* tpdmc_device_json(int index);
TPDMC_API int tpdmc_parse_ssdp(const char* packet);
TPDMC_API int tpdmc_parse_description(const char* xml, const char* location);
TPDMC_API const char* tpdmc_resolve_url(const char* base, const char* relative);

TPDMC_API int tpdmc_browse(const char* udn, const char* object, int start, int count, int metadata);
TPDMC_API int tpdmc_item_count(void);
TPDMC_API const char* tpdmc_item_json(int index);
TPDMC_API int tpdmc_total_matches(void);
/* The unsigned return type leaves no room for the negative library codes, so a failure cannot be
   told from the value itself. */
TPDMC_API uint32_t tpdmc_update_id(void);
TPDMC_API const char* tpdmc_best_res_url(int index);
TPDMC_API void tpdmc_cache_clear(void);
TPDMC_API int tpdmc_parse_didl(const char* text);
TPDMC_API const char* tpdmc_last_json(void);

TPDMC_API int tpdmc_cast_allow(const char* udn);
TPDMC_API int tpdmc_cast_clear(void);
TPDMC_API int tpdmc_cast_allowed(const char* udn);
TPDMC_API int tpdmc_cast_set_uri(const char* udn, const char* url, const char* mime, const char* title);
TPDMC_API int tpdmc_cast_play(const char* udn);
TPDMC_API int tpdmc_cast_pause(const char* udn);
TPDMC_API int tpdmc_cast_stop(const char* udn);
TPDMC_API int tpdmc_cast_seek(const char* udn, int seconds);
TPDMC_API int tpdmc_cast_state(const char* udn);
/* Position and duration come back through the two pointers because the return value is taken by
   the library code. */
TPDMC_API int tpdmc_cast_position(const char* udn, int* position, int* duration);
TPDMC_API int tpdmc_cast_volume(const char* udn, int volume);
TPDMC_API int tpdmc_cast_mute(const char* udn, int mute);
TPDMC_API int tpdmc_sink_check(const char* udn, const char* mime);

TPDMC_API int tpdmc_use_fake(void);
TPDMC_API void tpdmc_fake_reset(void);
/* The fake functions are exported beside the real ones, so tests can drive the same built library
   that a host loads. */
TPDMC_API int tpdmc_fake_set(const char* url, int status, const char* body);
TPDMC_API int tpdmc_fake_fail(const char* url, const char* message);
TPDMC_API int tpdmc_fake_calls(const char* url);
TPDMC_API int tpdmc_fake_ssdp(const char* packet);
TPDMC_API int tpdmc_fake_ssdp_sent(void);

#ifdef __cplusplus
}
#endif

#endif /* TPDMC_H */
