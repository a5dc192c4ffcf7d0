/* Playlist/folder model: turns one folder listing (JSON written by the host) into the
 * list of playable files shown to the user, in natural or chosen order, with stable
 * ids, resume keys and the decision of what opening the folder means.
 *
 * Pure computation: no files, no sockets, no threads. One model per process, no locks:
 * call from one serial queue. Texts returned point into the model and stay valid until
 * the state they come from changes (names until the next load, the result document
 * until the next tpplfm_result_json or load, the last error until the next failure).
 *
 * Codes: 0 success, 1 listing rejected, 2 invalid argument or state, 3 out of memory,
 * 4 a limit exceeded or a buffer too small. Failures write tpplfm_last_error; success
 * leaves it alone. */
#ifndef TPPLFM_H
#define TPPLFM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TPPLFM_API __attribute__((visibility("default")))
#else
#define TPPLFM_API
#endif

#define TPPLFM_OK 0
#define TPPLFM_ERR_LISTING 1
#define TPPLFM_ERR_INVALID 2
#define TPPLFM_ERR_OOM 3
#define TPPLFM_ERR_LIMIT 4

/* Kinds (tpplfm_classify, tpplfm_kind) */
#define TPPLFM_KIND_VIDEO 0
#define TPPLFM_KIND_AUDIO 1
#define TPPLFM_KIND_SUBTITLE 2
#define TPPLFM_KIND_PICTURE 3
#define TPPLFM_KIND_UNSUPPORTED 4
#define TPPLFM_KIND_CUE 5
#define TPPLFM_KIND_DISC_IMAGE 6
#define TPPLFM_KIND_UNKNOWN 7

/* Decisions (tpplfm_decide, "action" of the result document) */
#define TPPLFM_DESCEND 0
#define TPPLFM_OPEN_FILES 1
#define TPPLFM_OPEN_DISC 2
#define TPPLFM_OPEN_CUE 3
#define TPPLFM_EMPTY 4
#define TPPLFM_ERROR 5

/* Sort keys */
#define TPPLFM_SORT_NATURAL 0
#define TPPLFM_SORT_BYTES 1
#define TPPLFM_SORT_SIZE 2
#define TPPLFM_SORT_MTIME 3

#define TPPLFM_MAX_ITEMS 200000
#define TPPLFM_MAX_RULES 64

TPPLFM_API const char* tpplfm_last_error(void);

TPPLFM_API int tpplfm_set_backend_id(const char* id);
TPPLFM_API const char* tpplfm_backend_id(void);
TPPLFM_API int tpplfm_set_folder_path(const char* path);
TPPLFM_API const char* tpplfm_folder_path(void);
/* NULL or a count of 0 installs the default rules. At most 64 rules of 1..254 bytes;
 * "*" any run of bytes, "?" one byte, ASCII letters match either case. */
TPPLFM_API int tpplfm_set_hidden_rules(const char* const* rules, int32_t count);
TPPLFM_API int tpplfm_normalize_name(const char* name, char* out, size_t cap);
TPPLFM_API int tpplfm_classify(const char* name);

TPPLFM_API int tpplfm_load_listing(const char* listing_json);
TPPLFM_API const char* tpplfm_listing_error_name(void);

/* The presented entries: playable files that no hidden rule matches. */
TPPLFM_API int32_t tpplfm_count(void);
TPPLFM_API const char* tpplfm_name(int32_t index);
TPPLFM_API int tpplfm_kind(int32_t index);
TPPLFM_API int64_t tpplfm_size(int32_t index);
TPPLFM_API int64_t tpplfm_mtime_ms(int32_t index);

TPPLFM_API int tpplfm_sort(uint32_t key, uint32_t desc);
TPPLFM_API int tpplfm_item_id(int32_t index, char* out, size_t cap);
TPPLFM_API int tpplfm_item_legacy_id(int32_t index, char* out, size_t cap);
TPPLFM_API int tpplfm_resume_key(char* out, size_t cap);
TPPLFM_API int tpplfm_legacy_resume_key(char* out, size_t cap);
TPPLFM_API int tpplfm_decide(uint32_t detect_bluray);
/* Indices into the whole listing (folders included, listing order). */
TPPLFM_API int32_t tpplfm_subs_folder_index(void);
TPPLFM_API int32_t tpplfm_cue_audio_index(int32_t listing_index);
TPPLFM_API const char* tpplfm_result_json(void);

#ifdef __cplusplus
}
#endif

#endif /* TPPLFM_H */
