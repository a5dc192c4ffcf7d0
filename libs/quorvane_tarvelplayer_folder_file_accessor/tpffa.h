/* Folder/file accessor: one uniform way to browse file-protocol sources.
 *
 * Protocol libraries export a backend descriptor; the application registers them,
 * opens one by id with a source's settings JSON, lists folders page by page into
 * validated items, stats single entries and asks for locators.
 *
 * All state is process-wide and there are no handles. Calls are not thread-safe,
 * except tpffa_cancel, which may be called from any thread or from inside a backend.
 * Returned texts belong to the accessor and stay valid until the next call that
 * writes the same buffer. */
#ifndef TPFFA_H
#define TPFFA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TPFFA_SHARED_BUILD)
#define TPFFA_API __attribute__((visibility("default")))
#else
#define TPFFA_API
#endif

/* Accessor codes (positive; tpffa_list_next answers minus the code). */
enum {
  TPFFA_OK = 0,
  TPFFA_NO_BACKEND = 1,
  TPFFA_NOT_OPEN = 2,
  TPFFA_NOT_FOUND = 3,
  TPFFA_ACCESS = 4,
  TPFFA_TRANSPORT = 5,
  TPFFA_UNSUPPORTED = 6,
  TPFFA_CANCELLED = 7,
  TPFFA_BAD_CONFIG = 8,
  TPFFA_INVALID_ARG = 9,
  TPFFA_OOM = 10
};

/* Capability bits of tpffa_backend.caps (0x01 and 0x10 are carried without meaning). */
#define TPFFA_CAP_STAT 0x02u
#define TPFFA_CAP_KNOWN_META 0x04u
#define TPFFA_CAP_STABLE_ID 0x08u

/* Field bits of tpffa_item.fields. */
#define TPFFA_F_SIZE 0x01u
#define TPFFA_F_MTIME 0x02u
#define TPFFA_F_TITLE 0x04u
#define TPFFA_F_YEAR 0x08u
#define TPFFA_F_ID 0x10u
#define TPFFA_F_LOCATOR 0x20u

/* Record sizes of version 1; readers accept larger records and read only these bytes. */
#define TPFFA_BACKEND_V1_SIZE 72u
#define TPFFA_PAGE_V1_SIZE 64u
#define TPFFA_ITEM_V1_SIZE 72u

#define TPFFA_MAX_PAGE_SIZE 65536u
#define TPFFA_MAX_PATH 4096

/* One entry, 72 bytes. */
typedef struct tpffa_item {
  uint32_t struct_size;
  uint32_t fields;
  char* name;
  char* path;
  uint32_t is_folder;
  int32_t year;
  int64_t size;
  int64_t mtime_ms;
  char* title;
  char* id;
  char* locator;
} tpffa_item;

/* One page request, 64 bytes. The backend fills items[0..count) and the out-fields. */
typedef struct tpffa_page {
  uint32_t struct_size;
  const char* cursor;
  tpffa_item* items;
  size_t cap;
  size_t count;
  int more;
  const char* next_cursor;
  const int* cancel; /* nonzero: stop and return TPFFA_CANCELLED; read it afresh each time */
} tpffa_page;

/* The backend descriptor, 72 bytes; owned by the backend library. */
typedef struct tpffa_backend {
  uint32_t struct_size;
  const char* id;
  uint32_t caps;
  void* ctx;
  int (*open)(void* ctx, const char* config_json);
  int (*list)(void* ctx, const char* path, tpffa_page* page);
  int (*stat)(void* ctx, const char* path, tpffa_item* out);
  int (*locator)(void* ctx, const char* path, char* out, size_t cap);
  void (*close)(void* ctx);
} tpffa_backend;

/* Library, error slot and registry. */
TPFFA_API const char* tpffa_version(void);
TPFFA_API const char* tpffa_last_error(void);
TPFFA_API int tpffa_last_code(void);
TPFFA_API const char* tpffa_strerror(int code);
TPFFA_API int tpffa_register(const tpffa_backend* b);
TPFFA_API void tpffa_reset(void);
TPFFA_API int tpffa_backend_count(void);
TPFFA_API const char* tpffa_backend_id(int i);
TPFFA_API int tpffa_backend_caps(int i);
TPFFA_API int tpffa_validate_item(const tpffa_item* item, const char* listed_path);

/* Item reading; every function accepts a null item. */
TPFFA_API const char* tpffa_item_name(const tpffa_item* item);
TPFFA_API const char* tpffa_item_path(const tpffa_item* item);
TPFFA_API int tpffa_item_is_folder(const tpffa_item* item);
TPFFA_API int64_t tpffa_item_size(const tpffa_item* item);
TPFFA_API int64_t tpffa_item_mtime_ms(const tpffa_item* item);
TPFFA_API int tpffa_item_year(const tpffa_item* item);
TPFFA_API const char* tpffa_item_title(const tpffa_item* item);
TPFFA_API const char* tpffa_item_backend_id(const tpffa_item* item);
TPFFA_API const char* tpffa_item_locator(const tpffa_item* item);
TPFFA_API uint32_t tpffa_item_fields(const tpffa_item* item);
TPFFA_API int tpffa_item_has(const tpffa_item* item, uint32_t bits);

/* Operations on the one open backend. */
TPFFA_API int tpffa_open(const char* id, const char* config_json);
TPFFA_API void tpffa_close(void);
TPFFA_API int tpffa_set_page_size(unsigned n);
TPFFA_API int tpffa_list(const char* path);
TPFFA_API int tpffa_list_next(void);
TPFFA_API int tpffa_list_all(const char* path);
TPFFA_API int tpffa_more(void);
TPFFA_API int tpffa_count(void);
TPFFA_API const tpffa_item* tpffa_item_at(int i);
TPFFA_API int tpffa_rejected(void);
TPFFA_API void tpffa_cancel(void);
TPFFA_API int tpffa_get(const char* path, tpffa_item* out);
TPFFA_API const tpffa_item* tpffa_got(void);
TPFFA_API const char* tpffa_locator(const char* path);
TPFFA_API const char* tpffa_result_json(void);

/* Listing decoder and path join. */
TPFFA_API int tpffa_decode(const char* json);
TPFFA_API const char* tpffa_path_join(const char* dir, const char* name);

/* The built-in in-memory backend "fake". Fault ops: 1 open, 2 first page, 3 later page,
 * 4 stat, 5 locator, 6 raise cancel after that many items of a page; op 0 clears all. */
TPFFA_API int tpffa_fake_register(void);
TPFFA_API int tpffa_fake_set_caps(unsigned caps);
TPFFA_API int tpffa_fake_set_fault(int op, int code);
TPFFA_API int tpffa_fake_calls(int op);
TPFFA_API int tpffa_fake_load_tree(const char* json);

/* Backend conformance suite: returns the failed count; the JSON report becomes the
 * result text. */
TPFFA_API int tpffa_conformance(const char* id, const char* config_json, const char* root);
TPFFA_API int tpffa_conformance_assertions(void);

#ifdef __cplusplus
}
#endif

#endif
