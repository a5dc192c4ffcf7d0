/* A listing the host already holds as entries, loaded without writing it as a document
 * first. Beside tpplfm.h: the same rules as tpplfm_load_listing (names normalised and
 * checked alike, the same limits and codes), so both lead to the same presented list and
 * order. */
#ifndef TPPLFM_ITEMS_H
#define TPPLFM_ITEMS_H

#include "tpplfm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tpplfm_listing_item {
  const char* name; /* name_len bytes, need not end in NUL */
  size_t name_len;
  const char* path; /* NULL: the folder path joined with the name */
  size_t path_len;
  int64_t size;     /* -1 when not known */
  int64_t mtime_ms; /* -1 when not known */
  int32_t folder;   /* 1 for a sub-folder */
} tpplfm_listing_item;

/* Replaces the loaded listing with count items, in listing order. */
TPPLFM_API int tpplfm_load_items(const tpplfm_listing_item* items, size_t count);
/* The listing index (as tpplfm_load_items or the document's items array gave the
 * entries) of a presented entry; -1 for an index out of range. */
TPPLFM_API int32_t tpplfm_listing_index(int32_t index);

#ifdef __cplusplus
}
#endif

#endif /* TPPLFM_ITEMS_H */
