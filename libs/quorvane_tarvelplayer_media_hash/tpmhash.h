/* Media fingerprints for subtitle services, MD5 and the stable string hash.
 *
 * Every call empties the error text first. On success the result text
 * (tpmhash_result) holds the answer until the next call; on failure the code
 * says why and tpmhash_last_error tells the text. Process-wide, unguarded
 * state: one call at a time, copy the result before the next call.
 *
 * Codes: 0 ok, 1 input/output failure, 2 file too small for the Shooter hash
 * and no fallback text, 3 null argument, 4 invalid UTF-8, 5 out of memory.
 */
#ifndef TPMHASH_H
#define TPMHASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TPMHASH_EXPORTS)
#define TPMHASH_API __attribute__((visibility("default")))
#else
#define TPMHASH_API
#endif

#define TPMHASH_OK 0
#define TPMHASH_EIO 1
#define TPMHASH_ETOOSMALL 2
#define TPMHASH_ENULL 3
#define TPMHASH_EUTF8 4
#define TPMHASH_ENOMEM 5

/* The result of the last successful call (at most 255 bytes). */
TPMHASH_API const char* tpmhash_result(void);
/* The text of the last failure; empty after a success. */
TPMHASH_API const char* tpmhash_last_error(void);

/* Stable 32-bit hash of a strict UTF-8 text over its UTF-16 code units; never
 * negative. Writes *out only on success. */
TPMHASH_API int32_t tpmhash_stable_utf8(const char* text, int32_t* out);

/* Shooter hash: four MD5s of 4096-byte blocks, lower-case hex joined by ';'.
 * Contents of 8192 bytes or less give the stable hash of fallback (decimal),
 * or code 2 without one. fallback may be NULL. */
TPMHASH_API int32_t tpmhash_shooter_buffer(const void* data, uint64_t len, const char* fallback);
TPMHASH_API int32_t tpmhash_shooter_file(const char* path, const char* fallback);

/* OpenSubtitles hash: size plus the 64-bit word sums of the first and last
 * 64 KiB, 16 lower-case hex digits. */
TPMHASH_API int32_t tpmhash_opensubtitles_buffer(const void* data, uint64_t len);
TPMHASH_API int32_t tpmhash_opensubtitles_file(const char* path);

/* MD5 digest as 32 upper-case hex digits. */
TPMHASH_API int32_t tpmhash_md5_buffer(const void* data, uint64_t len);
TPMHASH_API int32_t tpmhash_md5_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TPMHASH_H */
