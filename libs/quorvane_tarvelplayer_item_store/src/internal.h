// Shared internals of the item store: records, process-wide state and helpers.
#ifndef TPIS_INTERNAL_H
#define TPIS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "../tpis.h"
#include "om.h"

namespace tpis {

constexpr size_t kNameMax = 65536;
constexpr size_t kTextMax = 16777216;
constexpr size_t kErrMax = 1023;
constexpr size_t kWarnMax = 511;
constexpr size_t kWarnCap = 1000;
constexpr const char* kFormat = "quorvane-item-store";
constexpr const char* kNotArmed = "destructive export refused: call tpis_arm_destructive(1) first";

enum ValueType : int32_t { T_STR = 1, T_I64 = 2, T_F64 = 3, T_BOOL = 4 };

struct value {
  int32_t type;
  char* s;  // T_STR (may be null only for records built by other means)
  int64_t i;
  double d;
  int32_t b;
};

struct bm {
  char* file;
  int32_t kind;  // 1 point, 0 A-B
  int64_t start_ms;
  int64_t end_ms;
};

struct fav {
  char* metadata;
  char* name;
};

struct quarantine_entry {
  char* path;
  char* why;
  char* raw;  // compact JSON or null
};

enum ScopeMap {
  M_CONTAINERS,
  M_PLAYLISTS,
  M_PL_MEMBERS,
  M_PL_CONTENTS,
  M_BOOKMARKS,
  M_BM_FILES,
  M_FAVOURITES,
  M_ITEM_PROPS,
  M_EXTRA,
  M_COUNT
};

struct scope {
  om maps[M_COUNT];
  quarantine_entry* quar;
  size_t nquar;
  size_t capquar;
  int load_failed;  // 1 while the stored blob must not be overwritten
};

struct state {
  scope scopes[2];
  const tpis_backend* backend;
  tpis_backend mem_table;
  char* mem_blob[2];
  int mem_active;
  tpis_change_cb change_cb;
  void* change_user;
  tpis_uuid_cb uuid_cb;
  void* uuid_user;
  int counter_mode;
  uint64_t counter;
  int armed;
  int initialised;
};

extern state g;

// lifecycle
void tpis_init_once();

// errors, warnings, returned texts
int tpis_err(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tpis_clear_err();
void tpis_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* tpis_strdup(const char* s);
char* tpis_strndup(const char* s, size_t n);
const char* tpis_ret(char* heap_text);     // takes ownership; null stays null
const char* tpis_ret_copy(const char* s);  // null when out of memory (message set)
void ret_free();
void warnings_free();

// rules
int tpis_utf8_valid(const char* bytes, size_t len);
int tpis_check_name(const char* s, const char* word);
int tpis_check_text(const char* s, const char* word);
int check_scope(int scope);  // -7 "scope must be 0 (LOCAL) or 1 (ROAMING)"
const char* cont_name(const char* c);
const char* scope_word(int scope);

// records
void value_free(void* v);
void bm_free(void* v);
void fav_free(void* v);
void cont_free(void* v);
void props_free(void* v);
value* value_new_str(const char* s);
value* value_new(int32_t type);

// scopes
void scope_init(scope* s);
void scope_free(scope* s);
void scope_swap(scope* a, scope* b);
int quar_add(scope* s, const char* path, const char* why, const char* raw);
om* scope_container(int scope, const char* name, int create);

// values
int lookup(int scope, const char* container, const char* key, int asked_type, value** out);
int put_value(int scope, const char* container, const char* key, value* v);
void fire(int scope, const char* area, const char* key, int kind);

// hash and ids
int tpis_stable_hash_i(const char* text, int32_t* out);
int tpis_new_uuid(char* buffer, size_t capacity);

// collections (used by the loader)
int member_insert(scope* s, const char* file_hash, const char* playlist_id);  // 0, -8
int bm_insert(scope* s, const char* key, bm* rec);                             // 0, -8 (rec freed)

// persistence
char* scope_to_json(int scope_index, size_t* out_len);
int scope_from_json(scope* fresh, int scope_index, const char* data, size_t len);
void persist_shutdown();

// schema
void tpis_schema_free();

}  // namespace tpis

#endif
