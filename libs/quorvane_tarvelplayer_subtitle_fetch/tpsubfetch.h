/* Subtitle search: the Shooter, OpenSubtitles (XML-RPC) and subvault providers,
 * searched by media hash or file name, and the lyrics provider, searched by
 * title and artist. The results of the last search stay in a list of at most
 * 256 entries; a chosen entry's payload is downloaded on request.
 *
 * HTTP goes only through the host's quorvane_io table. All state is
 * process-wide and unguarded: one call at a time (the host serialises them).
 * Texts returned belong to the library: result texts stay valid until the
 * next search or tpsubfetch_shutdown, other texts until the next call that
 * writes the same buffer. Plain C. */
#ifndef TPSUBFETCH_H
#define TPSUBFETCH_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TPSUBFETCH_API __attribute__((visibility("default")))
#else
#define TPSUBFETCH_API
#endif

/* Provider bits. A search mask combines the first three; 0 means all three. */
#define TPSF_P_SHOOTER 1
#define TPSF_P_OSDB 2
#define TPSF_P_SUBVAULT 4
#define TPSF_P_LYRICS 8

/* Result codes (tpsubfetch_error_name). */
#define TPSF_OK 0
#define TPSF_ERR_TRANSPORT 1
#define TPSF_ERR_HTTP 2
#define TPSF_ERR_PARSE 3
#define TPSF_ERR_EMPTY 4
#define TPSF_ERR_NOT_FOUND 5
#define TPSF_ERR_INVALID_ARG 6
#define TPSF_ERR_NO_IO 7
#define TPSF_ERR_OOM 8
#define TPSF_ERR_RESTRICTED 9

/* Provider statuses (tpsubfetch_status_name). */
#define TPSF_ST_NOT_QUERIED 0
#define TPSF_ST_WORKING 1
#define TPSF_ST_EMPTY 2
#define TPSF_ST_PARSED_NOTHING 3
#define TPSF_ST_DOWN 4
#define TPSF_ST_RESTRICTED 5

/* Subvault search methods. */
#define TPSF_SV_HASH 1
#define TPSF_SV_FULLTEXT 2
#define TPSF_SV_IMDB 4

TPSUBFETCH_API const char* tpsubfetch_version(void);

/* Copies the table's four slots (its ctx must stay valid); NULL uninstalls.
 * When the ctx carries a request table, downloads run through it so that
 * bodies with NUL bytes arrive whole. */
TPSUBFETCH_API void tpsubfetch_set_io(const quorvane_io* io);
/* Test transport answering from files listed in <dir>/routes.txt. */
TPSUBFETCH_API int32_t tpsubfetch_set_fake_io(const char* dir);
/* Base URL override of one provider (http:// or https://); NULL restores the
 * built-in one. */
TPSUBFETCH_API int32_t tpsubfetch_set_host(int32_t provider, const char* base_url);
TPSUBFETCH_API const char* tpsubfetch_host(int32_t provider);
TPSUBFETCH_API void tpsubfetch_shutdown(void);

TPSUBFETCH_API const char* tpsubfetch_last_error(void);
TPSUBFETCH_API int64_t tpsubfetch_last_http_code(void);
TPSUBFETCH_API const char* tpsubfetch_error_name(int32_t code);
TPSUBFETCH_API const char* tpsubfetch_status_name(int32_t status);

/* Media hashes of a file; NULL with a message on failure. */
TPSUBFETCH_API const char* tpsubfetch_hash_shooter(const char* path);
TPSUBFETCH_API const char* tpsubfetch_hash_opensubtitles(const char* path);
TPSUBFETCH_API int64_t tpsubfetch_file_size(const char* path);

/* The language table (71 rows). */
TPSUBFETCH_API int32_t tpsubfetch_lang_count(void);
TPSUBFETCH_API const char* tpsubfetch_lang_iso6392(int32_t row);
TPSUBFETCH_API const char* tpsubfetch_lang_iso6391(int32_t row);
TPSUBFETCH_API const char* tpsubfetch_lang_name(int32_t row);
/* A comma-separated language list as OpenSubtitles language ids. */
TPSUBFETCH_API const char* tpsubfetch_lang_to_osdb(const char* langs);

/* Any argument text may be NULL. */
TPSUBFETCH_API int32_t tpsubfetch_search(const char* hash_shooter, const char* hash_osdb, int64_t file_size,
                                         const char* filename, const char* langs, int32_t providers);
TPSUBFETCH_API int32_t tpsubfetch_search_subvault(int32_t method, const char* query, int64_t file_size,
                                                  const char* langs);
TPSUBFETCH_API int32_t tpsubfetch_search_by_title(const char* title, const char* artist, const char* lang);

TPSUBFETCH_API int32_t tpsubfetch_provider_status(int32_t provider);
TPSUBFETCH_API int64_t tpsubfetch_provider_http_code(int32_t provider);

TPSUBFETCH_API int32_t tpsubfetch_result_count(void);
TPSUBFETCH_API int32_t tpsubfetch_result_provider(int32_t index);
TPSUBFETCH_API const char* tpsubfetch_result_filename(int32_t index);
TPSUBFETCH_API const char* tpsubfetch_result_language(int32_t index);
TPSUBFETCH_API const char* tpsubfetch_result_ext(int32_t index);
TPSUBFETCH_API const char* tpsubfetch_result_id(int32_t index);

/* Fetches the payload of a result once. */
TPSUBFETCH_API int32_t tpsubfetch_download(int32_t index);
/* The payload (a NUL byte follows it) and its length; NULL and 0 when out of
 * range or not downloaded. len may be NULL. */
TPSUBFETCH_API const uint8_t* tpsubfetch_data(int32_t index, size_t* len);

/* What the test transport last served. */
TPSUBFETCH_API const char* tpsubfetch_fake_last_url(void);
TPSUBFETCH_API const char* tpsubfetch_fake_last_body(void);
TPSUBFETCH_API int64_t tpsubfetch_fake_request_count(void);

#ifdef __cplusplus
}
#endif

#endif /* TPSUBFETCH_H */
