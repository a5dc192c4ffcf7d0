/* Item store: typed values in named containers of two persisted scopes (LOCAL 0,
 * ROAMING 1), with playlists, bookmarks, favourites and item properties beside them,
 * one JSON blob per scope and a settings schema.
 *
 * All state is process-wide and unlocked: call from one thread (or serialise calls).
 * Texts returned as "owned by the store" share one slot and stay valid until the next
 * call that returns such a text, or until tpis_shutdown; copy what you keep. */
#ifndef TPIS_H
#define TPIS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TPIS_API __attribute__((visibility("default")))
#else
#define TPIS_API
#endif

/* Scopes */
#define TPIS_LOCAL 0
#define TPIS_ROAMING 1

/* Value types (tpis_type_of) */
#define TPIS_TYPE_STR 1
#define TPIS_TYPE_I64 2
#define TPIS_TYPE_F64 3
#define TPIS_TYPE_BOOL 4

/* Codes */
#define TPIS_OK 0
#define TPIS_ERR_NO_SUCH_KEY (-1)
#define TPIS_ERR_NO_SUCH_CONTAINER (-2)
#define TPIS_ERR_TYPE_MISMATCH (-3)
#define TPIS_ERR_NOT_ARMED (-4)
#define TPIS_ERR_NO_BACKEND (-5)
#define TPIS_ERR_SERIALIZE (-6)
#define TPIS_ERR_INVALID_ARG (-7)
#define TPIS_ERR_OOM (-8)
#define TPIS_ERR_BACKEND (-9)
#define TPIS_ERR_NO_SCHEMA (-10)

/* Change kinds passed to the change callback */
#define TPIS_CHANGE_SET 1
#define TPIS_CHANGE_REMOVED 2
#define TPIS_CHANGE_RESET 3

typedef void (*tpis_change_cb)(void* user, int scope, const char* area, const char* key, int kind);
/* Writes a NUL-terminated id into buffer (zero-filled, capacity 64); 0 = success. */
typedef int (*tpis_uuid_cb)(void* user, char* buffer, size_t capacity);

/* Host persistence table; the store keeps the pointer while it is installed.
 * load: 0 = blob found (data, len set), 1 = nothing stored, other = failure.
 * release: optional, gets the data of a successful load once it has been read.
 * save: data is NUL-terminated, len excludes the NUL; 0 = saved. The text is freed after the call. */
typedef struct tpis_backend {
  uint32_t struct_size;
  void* ctx;
  int (*load)(void* ctx, int scope, char** data, size_t* len);
  void (*release)(void* ctx, int scope, char* data);
  int (*save)(void* ctx, int scope, const char* data, size_t len);
} tpis_backend;

/* ---- values and containers (container NULL means "settings") ---- */
TPIS_API int tpis_set_str(int scope, const char* container, const char* key, const char* value);
TPIS_API int tpis_set_i64(int scope, const char* container, const char* key, int64_t value);
TPIS_API int tpis_set_f64(int scope, const char* container, const char* key, double value);
TPIS_API int tpis_set_bool(int scope, const char* container, const char* key, int value);
TPIS_API int tpis_get_str(int scope, const char* container, const char* key, const char** out);
TPIS_API int tpis_get_i64(int scope, const char* container, const char* key, int64_t* out);
TPIS_API int tpis_get_f64(int scope, const char* container, const char* key, double* out);
TPIS_API int tpis_get_bool(int scope, const char* container, const char* key, int* out);
TPIS_API int tpis_type_of(int scope, const char* container, const char* key);
TPIS_API int tpis_has(int scope, const char* container, const char* key);
TPIS_API int tpis_remove(int scope, const char* container, const char* key);
TPIS_API int tpis_key_count(int scope, const char* container);
TPIS_API const char* tpis_key_at(int scope, const char* container, int index);
TPIS_API int tpis_container_count(int scope);
TPIS_API const char* tpis_container_at(int scope, int index);
TPIS_API int tpis_delay_set(const char* key, int value);
TPIS_API int tpis_delay_get(const char* key, int* out);

/* ---- change notification, arming, destructive operations ---- */
TPIS_API int tpis_set_change_cb(tpis_change_cb cb, void* user);
TPIS_API int tpis_arm_destructive(int arm);
TPIS_API int tpis_is_armed(void);
TPIS_API int tpis_reset_scope(int scope);
TPIS_API int tpis_reset_container(int scope, const char* container);
TPIS_API int tpis_clear_where(int scope, const char* container, const char* key_prefix);
TPIS_API int tpis_playlists_reset(void);
TPIS_API int tpis_favourites_reset(const char* confirm);

/* ---- errors, warnings, hash, ids, lifecycle ---- */
TPIS_API const char* tpis_last_error(void);
TPIS_API const char* tpis_error_name(int code);
TPIS_API int tpis_warning_count(void);
TPIS_API const char* tpis_warning(int index);
TPIS_API void tpis_warnings_clear(void);
TPIS_API int tpis_stable_hash(const char* text, int32_t* out);
TPIS_API int tpis_uuid_set_cb(tpis_uuid_cb cb, void* user);
TPIS_API int tpis_uuid_use_counter(int64_t start);
TPIS_API const char* tpis_version(void);
TPIS_API void tpis_shutdown(void);

/* ---- playlists (ROAMING) ---- */
TPIS_API int tpis_playlist_add(const char* playlist_id, const char* name);
TPIS_API const char* tpis_playlist_new(const char* name);
TPIS_API int tpis_playlist_remove(const char* playlist_id);
TPIS_API int tpis_playlist_count(void);
TPIS_API const char* tpis_playlist_id(int index);
TPIS_API const char* tpis_playlist_name(const char* playlist_id);
TPIS_API int tpis_playlist_assign(const char* file_hash, const char* playlist_id);
TPIS_API int tpis_playlist_unassign(const char* file_hash);
TPIS_API const char* tpis_playlist_of(const char* file_hash);
TPIS_API int tpis_playlist_member_count(const char* playlist_id);
TPIS_API const char* tpis_playlist_member(const char* playlist_id, int index);
TPIS_API const char* tpis_playlist_token(const char* file_hash, const char* playlist_id);

/* ---- bookmarks (ROAMING); kind 1 point, 0 A-B ---- */
TPIS_API const char* tpis_bookmark_add_point(const char* file_hash, int64_t start_ms, const char* key);
TPIS_API const char* tpis_bookmark_add_ab(const char* file_hash, int64_t start_ms, int64_t end_ms,
                                          const char* key);
TPIS_API int tpis_bookmark_remove(const char* key);
TPIS_API int tpis_bookmark_count(const char* file_hash);
TPIS_API const char* tpis_bookmark_key(const char* file_hash, int index);
TPIS_API const char* tpis_bookmark_file(const char* key);
TPIS_API int tpis_bookmark_type(const char* key);
TPIS_API int64_t tpis_bookmark_start_ms(const char* key);
TPIS_API int64_t tpis_bookmark_end_ms(const char* key);
TPIS_API const char* tpis_bookmark_label(const char* key, const char* fmt);
TPIS_API const char* tpis_bookmarks_json(const char* file_hash, int kind);

/* ---- favourites (LOCAL) ---- */
TPIS_API int tpis_fav_add(const char* token, const char* metadata, const char* display_name);
TPIS_API int tpis_fav_remove(const char* token);
TPIS_API int tpis_fav_contains(const char* token);
TPIS_API const char* tpis_fav_resolve(const char* token);
TPIS_API int tpis_fav_count(const char* metadata);
TPIS_API const char* tpis_fav_token(int index);
TPIS_API const char* tpis_fav_metadata(int index);
TPIS_API const char* tpis_fav_display_name(int index);

/* ---- item key and item properties (LOCAL) ---- */
TPIS_API const char* tpis_item_hash_key(const char* name, const char* uri, int64_t number);
TPIS_API int tpis_item_prop_set(const char* item_key, const char* prop, const char* value);
TPIS_API const char* tpis_item_prop_get(const char* item_key, const char* prop);

/* ---- persistence ---- */
TPIS_API int tpis_set_backend(const tpis_backend* backend);
TPIS_API int tpis_use_memory_backend(void);
TPIS_API const char* tpis_memory_blob(int scope);
TPIS_API int tpis_memory_set_blob(int scope, const char* blob);
TPIS_API int tpis_load(void);
/* 1 while the scope's last load did not end with its blob read and accepted (or none
 * stored); such a scope is not saved until a later good load or an armed reset. */
TPIS_API int tpis_scope_load_failed(int scope);
TPIS_API int tpis_save(void);
TPIS_API const char* tpis_dump_json(int scope);
TPIS_API const char* tpis_stats_json(void);

/* ---- settings schema ---- */
TPIS_API int tpis_schema_load(const char* manifest_json);
TPIS_API int tpis_schema_count(void);
TPIS_API int tpis_schema_find(const char* name);
TPIS_API const char* tpis_schema_name(int index);
TPIS_API const char* tpis_schema_key(int index);
TPIS_API const char* tpis_schema_type(int index);
TPIS_API const char* tpis_schema_container(int index);
TPIS_API int tpis_schema_is_roaming(int index);
TPIS_API const char* tpis_schema_default_json(int index);
TPIS_API const char* tpis_setting_get_json(const char* name);
TPIS_API int tpis_setting_set_json(const char* name, const char* json_value);

/* ---- legacy migration: data under earlier file ids copied to the current ids ----
 * plan: listings (arrays of items with "name", "id", "legacy_id", "delay_v2") matched
 * against the legacy keys in use; returns the plan document, changes nothing.
 * apply: needs tpis_arm_destructive(1); copies every uniquely matched key, never
 * replacing data under a new key, then sets the marker; returns the values copied. */
TPIS_API const char* tpis_migration_plan(const char* listings_json);
TPIS_API int tpis_migration_apply(const char* plan_json);
TPIS_API int tpis_migration_resolve_on_open(const char* legacy_key, const char* v2_key);
TPIS_API int tpis_migration_version(void);

#ifdef __cplusplus
}
#endif

#endif
