// Shared inside the fetcher library: the dictionary, messages and the cache
// helpers. Nothing here is exported.
#ifndef TPTF_INTERNAL_H
#define TPTF_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tptf.h"

namespace tptf {

constexpr size_t kMsgMax = 511;
constexpr size_t kWarnCap = 1000;
constexpr size_t kKeyListCap = 1000;
constexpr size_t kMaxMembers = 100000;
constexpr size_t kReadCap = 67108864;       // one cache file
constexpr size_t kInflateCap = 67108864;    // one inflated answer or bundle
constexpr size_t kWriteErrSize = 160;

enum Origin : int32_t { ORIGIN_NONE = 0, ORIGIN_SERVER = 1, ORIGIN_DISK = 2, ORIGIN_BUNDLE = 3 };

struct Entry {
  char* key = nullptr;  // zero-terminated copy
  size_t key_len = 0;
  char* content = nullptr;  // zero byte after len
  uint64_t len = 0;
  int32_t origin = ORIGIN_NONE;
  bool on_disk = false;
  int32_t hash = 0;
};

// Dictionary. Entries stay valid until the next upsert or clear.
int64_t find(const char* key, size_t key_len);
Entry* entry_at(int64_t i);
size_t entry_count();
// Takes over content (malloc'd, zero after len). Returns the entry number,
// -1 out of memory, -2 refused by origin priority; the content is freed on failure.
int64_t upsert(const char* key, size_t key_len, char* content, uint64_t len, int32_t origin);

struct ApplyCounts {
  int unsafe = 0;
  int non_text = 0;
  int applied = 0;
  int failed_writes = 0;
};
// folder: write applied entries there, or nullptr.
int apply_dict(const char* text, size_t len, int32_t origin, const char* folder, ApplyCounts* c);
int apply_verdict(const ApplyCounts& c, const char* word);

// Messages. warn() never fails; fail() sets the last error and returns code.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void clear_error();
void reset_warnings();
void drop_result();
// A key as shown in messages: control bytes, DEL, '"' and '\' escaped, cut at 76 bytes.
std::string show(const char* key, size_t len);

// The cache folder of the current configuration, created on demand.
int folder(std::string* out);
const std::string& cache_dir();
const std::string& user_id();

}  // namespace tptf

// Named helpers of the library (hidden).
extern "C" {
int tptf_key_check(const void* bytes, size_t len);
const char* tptf_key_reason(int code);

struct tptf_buf {
  unsigned char* data;
  size_t len;
  size_t cap;
};
int tptf_buf_add(tptf_buf* b, const void* data, size_t len);
int tptf_buf_adds(tptf_buf* b, const char* text);
void tptf_buf_free(tptf_buf* b);
char* tptf_memdup(const void* data, size_t len);
char* tptf_strdup(const char* s);

int32_t tptf_stable_hash(const void* data, size_t len, int mode);
int32_t tptf_stable_hash_raw(const void* data, size_t len, int mode);

// 0, -3 (refused) or -9 (memory); *out is malloc'd with a zero byte after *out_len.
int tptf_inflate(const void* in, size_t in_len, unsigned char** out, size_t* out_len, size_t* trailing,
                 char* err, size_t err_size);

int tptf_fs_is_dir(const char* path);
int tptf_fs_mkdir(const char* path);
int tptf_fs_write_atomic(const char* folder, const char* name, const void* data, size_t len, char* err,
                         size_t err_size);
int tptf_fs_read(const char* folder, const char* name, size_t cap, unsigned char** out, size_t* out_len,
                 char* err, size_t err_size);
typedef int (*tptf_list_fn)(void* ctx, const char* name, int regular);
int tptf_fs_list(const char* folder, tptf_list_fn fn, void* ctx);
int tptf_fs_remove(const char* folder, const char* name);

const tptf_io_ext* tptf_io_fake_ext(void);
const quorvane_io* tptf_io_curl(void);
const tptf_io_ext* tptf_io_curl_ext(void);
}

#endif
