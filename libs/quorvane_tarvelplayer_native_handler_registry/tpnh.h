/* Native handler registry: named actions that templates, menus and the host run by name.
 *
 * One process-wide registry, a map of context values and one invocation at a time. The host
 * begins an invocation, sets arguments and an optional selected item, invokes; the handler
 * runs synchronously and reports through the handler-side calls; the host reads the code,
 * the outputs and the result afterwards.
 *
 * Not thread-safe: the host serialises every call. Returned texts are owned by the library;
 * each function documents how long its text stays valid. Callers copy what they keep.
 */
#ifndef TPNH_H
#define TPNH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Codes. */
#define TPNH_OK 0
#define TPNH_ERR_NOT_REGISTERED (-1)
#define TPNH_ERR_BAD_ARGS (-2)
#define TPNH_ERR_HANDLER_FAILED (-3)
#define TPNH_ERR_NO_CALLBACK (-4)
#define TPNH_ERR_INVALID_ARG (-5)
#define TPNH_ERR_OOM (-6)

typedef int (*tpnh_handler_fn)(const char *handler_name, void *user_data);

typedef void (*tpnh_alert_cb)(const char *text, void *user);
typedef const char *(*tpnh_translate_cb)(const char *key, const char *fallback, void *user);
typedef void (*tpnh_indicator_cb)(int on, void *user);
/* Writes a NUL-terminated identifier into out (256 zeroed bytes, cap 255); 0 on success. */
typedef int (*tpnh_uuid_cb)(char *out, int cap, void *user);
/* 0 with a JSON answer in out (cap bytes plus a terminator), a positive size to ask for a
 * larger buffer, or a negative number for no answer. */
typedef int (*tpnh_validation_cb)(const char *kind, const char *request, char *out, int cap, void *user);

/* ---- state, registry, errors ---- */
int tpnh_init(void);
void tpnh_shutdown(void);
const char *tpnh_version(void);
const char *tpnh_last_error(void);      /* never NULL; valid until the next call that writes it */
const char *tpnh_strerror(int code);
int tpnh_warning_count(void);
const char *tpnh_warning(int index);    /* valid until the warnings are cleared */

int tpnh_register(const char *name, tpnh_handler_fn fn, void *user_data);
int tpnh_unregister(const char *name);
int tpnh_is_registered(const char *name);
int tpnh_is_builtin(const char *name);
int tpnh_count(void);
const char *tpnh_name(int index);       /* valid until that handler is unregistered */

int tpnh_set_context(const char *key, const char *value);
const char *tpnh_context_get(const char *key);

/* ---- invocation ---- */
int tpnh_invoke_begin(const char *name);
int tpnh_arg_set(const char *key, const char *value);
int tpnh_arg_set_json(const char *json);
int tpnh_arg_set_item(const char *json);
int tpnh_invoke(void);
const char *tpnh_in_get(const char *key);
const char *tpnh_item_get(const char *path); /* valid until the next tpnh_item_get that finds a value */
int tpnh_item_set(const char *name, const char *value);

/* ---- host callbacks ---- */
int tpnh_set_alert_cb(tpnh_alert_cb cb, void *user);
int tpnh_set_translate_cb(tpnh_translate_cb cb, void *user);
int tpnh_set_indicator_cb(tpnh_indicator_cb cb, void *user);
int tpnh_set_uuid_cb(tpnh_uuid_cb cb, void *user);
int tpnh_set_validation_cb(tpnh_validation_cb cb, void *user);

/* ---- handler side (inside a handler only) ---- */
int tpnh_set(const char *key, const char *value);
int tpnh_result_set_ok(int ok);
int tpnh_result_set_message(const char *key, const char *fallback);
int tpnh_result_set_intent(const char *name, int on);
int tpnh_result_set_new_page(const char *json);
int tpnh_result_set_item(const char *json);
int tpnh_result_add_setting(const char *json);
int tpnh_log_add(const char *key, const char *display);
int tpnh_indicator(int on);
const char *tpnh_mint_id(void);          /* valid until the next tpnh_mint_id */
int tpnh_commit_connection(const char *runtime_type, const char *url);

/* ---- readers after tpnh_invoke (texts valid until the next tpnh_invoke or tpnh_invoke_begin) ---- */
int tpnh_result_ok(void);
const char *tpnh_result_message(void);
const char *tpnh_result_message_key(void);
int tpnh_result_intent(const char *name);
int tpnh_result_dismiss(void);
int tpnh_result_go_back(void);
int tpnh_result_reload(void);
const char *tpnh_result_new_page(void);
const char *tpnh_result_item(void);
int tpnh_result_setting_count(void);
const char *tpnh_result_setting(int index);
int tpnh_log_count(void);
const char *tpnh_log_key(int index);
const char *tpnh_log_text(int index);
int tpnh_out_count(void);
const char *tpnh_out_key(int index);
const char *tpnh_out_value(const char *key);
int tpnh_out_changed(const char *key);
int tpnh_out_removed_count(void);
const char *tpnh_out_json(void);         /* valid until the next tpnh_out_json */
const char *tpnh_out_item_json(void);    /* valid until the next tpnh_out_item_json */
const char *tpnh_result_json(void);      /* valid until the next tpnh_result_json */

/* ---- template scan and known handlers ---- */
void tpnh_scan_reset(void);
int tpnh_scan_template(const char *json);
int tpnh_scan_node_count(void);
int tpnh_scan_empty_count(void);
int tpnh_required_count(void);
const char *tpnh_required(int index);    /* valid until the list is dropped or rebuilt */
int tpnh_required_refs(const char *name);
int tpnh_missing_count(void);
const char *tpnh_missing(int index);     /* valid until the list is dropped or rebuilt */
int tpnh_known_count(void);
const char *tpnh_known_name(int index);
const char *tpnh_known_kind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
