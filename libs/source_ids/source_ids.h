/* Version-4 UUID texts for new sources: a process-wide counter and the clock seed an
   xorshift64* generator, so ids minted in the same second still differ. */
#ifndef TP_SOURCE_IDS_H
#define TP_SOURCE_IDS_H

#include <stdint.h>

#define TP_SOURCE_ID_LEN 36

#ifdef __cplusplus
extern "C" {
#endif

/* The id of call number n at Unix time t, into out (37 bytes with its NUL). */
void tp_source_id_format(uint64_t n, uint64_t t, char out[TP_SOURCE_ID_LEN + 1]);
/* The next id of this library: counter from 0, the current time. */
void tp_source_id_mint(char out[TP_SOURCE_ID_LEN + 1]);

#ifdef __cplusplus
}
#endif

#endif
