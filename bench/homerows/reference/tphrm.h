/* Home-rows model: turns the JSON inputs of the home screen (server home, items,
 * watch progress, library entries, store favourites) into rows of cells, and
 * decides resume, next item and autoplay for a selected item.
 *
 * All state is process-wide and unlocked: call from one thread at a time.
 * Codes: 0 ok, 1 bad JSON or shape, 2 bad argument, 3 out of memory,
 * 4 buffer too small, 5 no such item / nothing selected.
 * Returned texts belong to the library: row, cell and item texts stay valid until
 * the next rebuild or clear; texts of the *_json accessors until the next call of
 * the same function (or the next rebuild of that document). Copy what you keep. */
#ifndef TPHRM_H
#define TPHRM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TPHRM_API __attribute__((visibility("default")))
#else
#define TPHRM_API
#endif

/* Row kinds */
#define TPHRM_ROW_CONTINUE_WATCHING 0
#define TPHRM_ROW_RECENTLY_ADDED 1
#define TPHRM_ROW_MOVIES 2
#define TPHRM_ROW_TV_SHOWS 3
#define TPHRM_ROW_FOLDERS 4
#define TPHRM_ROW_FAVOURITES 5
#define TPHRM_ROW_GENRES 6
#define TPHRM_ROW_COLLECTIONS 7
#define TPHRM_ROW_UNMATCHED 8
#define TPHRM_ROW_SERVER_SECTION 9
#define TPHRM_ROW_SPOTLIGHT 10
#define TPHRM_ROW_NOW_PLAYING 11
#define TPHRM_ROW_EPISODES 12
#define TPHRM_ROW_AUDIO 14

/* Resume actions */
#define TPHRM_RESUME_START 0
#define TPHRM_RESUME_RESUME 1
#define TPHRM_RESUME_FINISHED 2

/* Inputs and settings */
TPHRM_API int tphrm_load_inputs(const char* inputs_json);
TPHRM_API int tphrm_set_server_home(const char* json);
TPHRM_API int tphrm_add_items(const char* items_json);
TPHRM_API int tphrm_set_watch(const char* json);
TPHRM_API int tphrm_set_library(const char* json);
TPHRM_API int tphrm_set_store(const char* json);
TPHRM_API int tphrm_set_resume_settings(const char* json);
TPHRM_API int tphrm_set_autoplay_settings(const char* json);
TPHRM_API int tphrm_set_row_cap(unsigned int cap);
TPHRM_API int tphrm_get_row_cap(void);
TPHRM_API const char* tphrm_last_error(void);
TPHRM_API int tphrm_last_code(void);
TPHRM_API const char* tphrm_version(void);
TPHRM_API int tphrm_clear(void);
TPHRM_API void tphrm_shutdown(void);

/* Items (positions in the items list) */
TPHRM_API int tphrm_item_count(void);
TPHRM_API const char* tphrm_item_id(int i);
TPHRM_API const char* tphrm_item_title(int i);
TPHRM_API const char* tphrm_item_imdb(int i);
TPHRM_API const char* tphrm_item_poster_url(int i);
TPHRM_API int tphrm_item_kind(int i);
TPHRM_API int tphrm_item_year(int i);
TPHRM_API int tphrm_item_season(int i);
TPHRM_API int tphrm_item_episode(int i);
TPHRM_API int64_t tphrm_item_added_ms(int i);
TPHRM_API int tphrm_item_playable(int i);
TPHRM_API int tphrm_item_source_count(int i);
TPHRM_API int tphrm_item_resume_action(int i);
TPHRM_API int tphrm_item_unmatched(int i);
TPHRM_API const char* tphrm_item_next_id(int i);
TPHRM_API const char* tphrm_item_json(int i);
TPHRM_API int tphrm_item_index_of(const char* id);

/* Keys */
TPHRM_API int tphrm_stable_hash(const char* text, char* out, size_t size);
TPHRM_API int tphrm_resume_key(const char* a, const char* b, const char* c, char* out, size_t size);
TPHRM_API int tphrm_legacy_resume_key(const char* text, char* out, size_t size);

/* Rows */
TPHRM_API int tphrm_row_count(void);
TPHRM_API int tphrm_row_kind(int row);
TPHRM_API const char* tphrm_row_key(int row);
TPHRM_API const char* tphrm_row_title(int row);
TPHRM_API int tphrm_row_cell_count(int row);
TPHRM_API int tphrm_row_truncated(int row);
TPHRM_API const char* tphrm_row_cell_json(int row, int cell);
TPHRM_API const char* tphrm_row_cell_title(int row, int cell);
TPHRM_API const char* tphrm_row_cell_poster_url(int row, int cell);
TPHRM_API int tphrm_row_cell_resume_action(int row, int cell);
TPHRM_API int tphrm_row_cell_playable(int row, int cell);

/* Documents */
TPHRM_API const char* tphrm_result_json(void);
TPHRM_API const char* tphrm_stats_json(void);
TPHRM_API const char* tphrm_server_flags_json(void);
TPHRM_API const char* tphrm_watchlist_json(void);
TPHRM_API const char* tphrm_browse_history_json(void);
TPHRM_API const char* tphrm_row_json(int row);

/* Selection and detail */
TPHRM_API int tphrm_select_item(const char* id);
TPHRM_API int tphrm_select_imdb(const char* imdb_id);
TPHRM_API int tphrm_select_source(const char* source_key);
TPHRM_API int tphrm_selected_index(void);
TPHRM_API const char* tphrm_detail_json(void);
TPHRM_API int tphrm_detail_source_count(void);
TPHRM_API const char* tphrm_detail_source_json(int source);
TPHRM_API const char* tphrm_detail_best_source_url(void);
TPHRM_API int tphrm_detail_resume_action(void);
TPHRM_API double tphrm_detail_resume_position_s(void);
TPHRM_API double tphrm_detail_progress_fraction(void);
TPHRM_API int tphrm_detail_resume_clamped(void);
TPHRM_API const char* tphrm_detail_next_json(void);
TPHRM_API const char* tphrm_detail_autoplay_json(void);
TPHRM_API int tphrm_detail_autoplay_configured(void);

#ifdef __cplusplus
}
#endif

#endif
