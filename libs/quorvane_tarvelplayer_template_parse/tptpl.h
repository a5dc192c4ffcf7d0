/* Template parser: settings-page bundles, translations, item verdicts, rendering into
 * flat node lists, and a TV-style focus model with key actions.
 *
 * One process-wide state, no locks: call every function from one thread (the engine
 * queue). Returned texts belong to the library; copy what you keep:
 *  - most texts come through one shared return buffer, valid until the next call that
 *    returns a text through it;
 *  - focus and navigation texts come through a focus return buffer of their own;
 *  - tptpl_version, tptpl_last_error, tptpl_result_json, the JSON texts of the focus
 *    model and the action and key names of the constant tables have their own lifetimes.
 * Codes: 0 success, 1 missing or malformed content, -1 bad argument, out of memory or
 * an entry that is not a template. */
#ifndef TPTPL_H
#define TPTPL_H

#include <stddef.h>

#if defined(__GNUC__)
#define TPTPL_API __attribute__((visibility("default")))
#else
#define TPTPL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- state, bundle, translations ---- */
TPTPL_API int tptpl_init(void);
TPTPL_API void tptpl_cleanup(void);
TPTPL_API const char* tptpl_version(void);
/* A zlib stream (RFC 1950) or a JSON object of entry name to entry text. */
TPTPL_API int tptpl_load_bundle_bytes(const void* bytes, size_t len);
TPTPL_API int tptpl_load_bundle_file(const char* path);
TPTPL_API int tptpl_add_template(const char* name, const char* json);
TPTPL_API int tptpl_entry_count(void);
TPTPL_API const char* tptpl_entry_name(int index);
TPTPL_API const char* tptpl_entry_text(const char* name);
TPTPL_API int tptpl_template_count(void);
TPTPL_API const char* tptpl_template_name(int index);
TPTPL_API int tptpl_has_template(const char* name);
TPTPL_API int tptpl_set_language(const char* language);
TPTPL_API const char* tptpl_language(void);
TPTPL_API int tptpl_language_count(void);
TPTPL_API const char* tptpl_language_name(int index);
TPTPL_API const char* tptpl_translate(const char* key);
TPTPL_API int tptpl_warning_count(void);
TPTPL_API const char* tptpl_warning(int index);
TPTPL_API const char* tptpl_last_error(void);

/* ---- template model ---- */
TPTPL_API int tptpl_parse_template(const char* name);

/* ---- verdict context, flags, render settings, versions ---- */
TPTPL_API int tptpl_set_platform(const char* name); /* "UWP", "iOS", "tvOS", "Droid", "SkiaMacOS" */
TPTPL_API int tptpl_set_device(const char* device);
TPTPL_API int tptpl_set_edition(const char* edition);
TPTPL_API int tptpl_set_app_version(const char* version);
TPTPL_API int tptpl_set_flag(const char* key, const char* value); /* NULL value removes */
TPTPL_API void tptpl_clear_flags(void);
TPTPL_API int tptpl_flag_count(void);
TPTPL_API int tptpl_set_global_flags_enabled(int on);
TPTPL_API int tptpl_set_global_flag(const char* name, int on);
TPTPL_API void tptpl_clear_global_flags(void);
TPTPL_API int tptpl_use_bundle_feature_flags(void);
TPTPL_API int tptpl_has_feature_flag(const char* text);
TPTPL_API int tptpl_eval_global_flag(const char* name);
TPTPL_API int tptpl_set_clean_empty(int on);
TPTPL_API int tptpl_set_max_depth(int depth);
TPTPL_API int tptpl_version_parse(const char* text);
TPTPL_API const char* tptpl_version_normalized(void);
TPTPL_API int tptpl_version_compare(const char* a, const char* b);

/* ---- rendering ---- */
TPTPL_API int tptpl_render(const char* name, const char* page);
TPTPL_API int tptpl_render_section(const char* name, const char* page, const char* section);
TPTPL_API int tptpl_node_count(void);
TPTPL_API const char* tptpl_node_field(int index, const char* field);
TPTPL_API int tptpl_node_field_is_null(int index, const char* field);
TPTPL_API int tptpl_node_value_count(int index);
TPTPL_API const char* tptpl_node_value_field(int index, int value_index, const char* field);
TPTPL_API const char* tptpl_result_json(void);

/* ---- focus model and TV layout ---- */
TPTPL_API int tptpl_set_form_factor(const char* name); /* "handheld", "desktop", "tv" */
TPTPL_API const char* tptpl_form_factor(void);
TPTPL_API int tptpl_set_tv_columns(int n);
TPTPL_API int tptpl_set_tv_rows(int n);
TPTPL_API int tptpl_set_tv_safe_inset(int n);
TPTPL_API int tptpl_tv_columns(void);
TPTPL_API int tptpl_tv_rows(void);
TPTPL_API int tptpl_focus_build(const char* name, const char* page);
TPTPL_API int tptpl_focus_count(void);
TPTPL_API int tptpl_focus_default(void);
TPTPL_API int tptpl_focus_index(void);
TPTPL_API int tptpl_focus_set(int index);
TPTPL_API const char* tptpl_focus_field(int index, const char* field);
TPTPL_API const char* tptpl_focus_child_page(int index);
TPTPL_API int tptpl_focus_find(const char* path);
TPTPL_API int tptpl_focus_parent(int index);
/* "up", "down", "left", "right", "pageup", "pagedown", "first", "last" */
TPTPL_API int tptpl_focus_move(int index, const char* direction);
TPTPL_API int tptpl_focus_unreachable_count(void);
TPTPL_API const char* tptpl_focus_unreachable(int k);
TPTPL_API const char* tptpl_focus_json(void);
TPTPL_API const char* tptpl_tv_layout_json(void);

/* ---- navigation stack and key actions ---- */
TPTPL_API int tptpl_nav_push(const char* name, const char* page, const char* focus_path);
TPTPL_API int tptpl_nav_depth(void);
TPTPL_API void tptpl_nav_clear(void);
TPTPL_API const char* tptpl_nav_field(int index, const char* field);
TPTPL_API const char* tptpl_focus_root(void);
TPTPL_API int tptpl_focus_enter(int index);
TPTPL_API int tptpl_focus_back(void);
TPTPL_API int tptpl_nav_back(void);
TPTPL_API int tptpl_action_count(void);
TPTPL_API int tptpl_action_find(const char* name);
TPTPL_API const char* tptpl_action_field(int index, const char* field);
TPTPL_API const char* tptpl_action_from_cec(int code);
TPTPL_API const char* tptpl_action_from_virtual_key(int code);
TPTPL_API const char* tptpl_action_from_android_keycode(int code);
TPTPL_API const char* tptpl_action_from_linux_keycode(int code);
/* maps: "keyboard", "xbox", "siri", "androidtv", "cec" */
TPTPL_API const char* tptpl_action_from_key(const char* map, const char* key);
TPTPL_API const char* tptpl_action_key_name(const char* map, const char* action);
/* 0 handled, 1 nothing to do, 2 confirm without a child page, 3 nothing to go back to */
TPTPL_API int tptpl_focus_apply(const char* action);
TPTPL_API const char* tptpl_action_json(void);

#ifdef __cplusplus
}
#endif

#endif
