/* Remote-control datagrams: decoding, state fields, state snapshots, the UDP
 * endpoint and authenticated (level-2) datagrams with pairing.
 *
 * All state is process-wide and unguarded: one call at a time, from one thread.
 * Returned texts belong to the library and stay valid until the next call that
 * writes the same buffer. Calls that report an outcome return one of the codes
 * below; tprc_last_error then names it.
 */
#ifndef TPRC_H
#define TPRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TPRC_EXPORTS)
#define TPRC_API __attribute__((visibility("default")))
#else
#define TPRC_API
#endif

#define TPRC_OK 0
#define TPRC_ERR_INVALID_ARG 1
#define TPRC_ERR_INFLATE 2
#define TPRC_ERR_BOMB 3
#define TPRC_ERR_JSON 4
#define TPRC_ERR_UNKNOWN_COMMAND 5
#define TPRC_ERR_TOO_LARGE 6
#define TPRC_ERR_UNAUTHENTICATED 7
#define TPRC_ERR_PEER_REJECTED 8
#define TPRC_ERR_NOT_ARMED 9
#define TPRC_ERR_BIND 10
#define TPRC_ERR_TIMEOUT 11
#define TPRC_ERR_OOM 12
#define TPRC_ERR_PROTOCOL 13
#define TPRC_ERR_REPLAY 14
#define TPRC_ERR_FRAGMENT 15
#define TPRC_ERR_PAIRING 16

/* ---- datagrams ---------------------------------------------------------- */

/* Decodes one datagram (plain or level-2); on 0 it becomes the current datagram. */
TPRC_API int tprc_decode(const uint8_t* data, size_t len);
/* Compresses a JSON text into a plain datagram (with the authentication prefix
 * while a shared secret is set). */
TPRC_API int tprc_encode(const char* json, uint8_t* out, size_t cap, size_t* out_len);
TPRC_API const char* tprc_last_error(void);
TPRC_API int tprc_warning_count(void);
TPRC_API const char* tprc_warning(int index);
TPRC_API void tprc_warnings_clear(void);
TPRC_API const char* tprc_result_json(void);
TPRC_API int tprc_command(void);
TPRC_API int tprc_command_count(void);
TPRC_API const char* tprc_command_name(int id);
TPRC_API int tprc_command_id(const char* name);
TPRC_API void tprc_set_shared_secret(const char* secret);
TPRC_API void tprc_require_auth(int flag);
TPRC_API void tprc_arm_uri_commands(int flag);
TPRC_API void tprc_set_max_inflate(size_t bytes);
TPRC_API void tprc_set_max_ratio(int ratio);
TPRC_API int tprc_negotiated_level(void);

/* ---- state fields of the current datagram ------------------------------ */

TPRC_API int tprc_contract_level(void);
TPRC_API const char* tprc_device_code(void);
TPRC_API int tprc_state(void);
TPRC_API uint64_t tprc_position(void);
TPRC_API int tprc_volume_permille(void);
TPRC_API int tprc_rate_permille(void);
TPRC_API int tprc_is_muted(void);
TPRC_API int tprc_is_locked(void);
TPRC_API int tprc_is_fullscreen(void);
TPRC_API int tprc_open_id(void);
TPRC_API int tprc_effect_id(void);
TPRC_API int tprc_decode_id(void);
TPRC_API const char* tprc_uri(void);
TPRC_API const char* tprc_imdb_id(void);
TPRC_API const char* tprc_poster(void);
TPRC_API int tprc_progress_present(void);
TPRC_API int64_t tprc_progress_duration_ms(void);
TPRC_API int64_t tprc_progress_current_ms(void);
TPRC_API const char* tprc_progress_current_text(void);
TPRC_API const char* tprc_progress_remain_text(void);
TPRC_API int tprc_playlist_count(void);
TPRC_API const char* tprc_playlist_field(int index, const char* name);
TPRC_API int tprc_recents_count(void);
TPRC_API const char* tprc_recents_field(int index, const char* name);
TPRC_API int tprc_folders_count(void);
TPRC_API const char* tprc_folder_name(int index);
TPRC_API int tprc_folder_has_subfolder(int index);
TPRC_API int tprc_audio_track_count(void);
TPRC_API const char* tprc_audio_track_name(int index);
TPRC_API int tprc_audio_track_index(int index);
TPRC_API int tprc_subtitle_track_count(void);
TPRC_API const char* tprc_subtitle_track_name(int index);
TPRC_API int tprc_subtitle_track_index(int index);
TPRC_API const char* tprc_item_field(const char* name);
TPRC_API const char* tprc_folder_field(const char* name);
TPRC_API const char* tprc_audio_track_field(const char* name);
TPRC_API const char* tprc_subtitle_track_field(const char* name);
TPRC_API int tprc_effect_status_count(void);
TPRC_API const char* tprc_effect_status_field(int index, const char* name);
TPRC_API int tprc_decode_status_field(const char* name);

/* ---- state snapshots ---------------------------------------------------- */

TPRC_API int tprc_build_begin(int command_id);
TPRC_API int tprc_build_set_str(const char* name, const char* value);
TPRC_API int tprc_build_set_i64(const char* name, int64_t value);
TPRC_API int tprc_build_set_bool(const char* name, int flag);
TPRC_API int tprc_build_set_item_json(const char* json);
TPRC_API int tprc_build_set_folder_json(const char* json);
TPRC_API int tprc_build_set_progress(int64_t duration_ms, int64_t current_ms, const char* current_text,
                                     const char* remain_text);
TPRC_API int tprc_build_add_playlist_item(const char* json);
TPRC_API int tprc_build_add_recents_item(const char* json);
TPRC_API int tprc_build_add_folder(const char* name, int has_subfolder);
TPRC_API int tprc_build_add_audio_track(const char* name, int32_t index);
TPRC_API int tprc_build_add_subtitle_track(const char* name, int32_t index);
TPRC_API int tprc_build_set_audio_track(const char* name, int32_t index);
TPRC_API int tprc_build_set_subtitle_track(const char* name, int32_t index);
TPRC_API int tprc_build_add_effect_status(int32_t effect_id, int on);
TPRC_API int tprc_build_set_decode_status(int force_video, int force_audio, int system);
/* Writes the snapshot JSON and a NUL; *out_len excludes the NUL. */
TPRC_API int tprc_build_finish(char* out, size_t cap, size_t* out_len);
/* Upper bound of the datagram tprc_encode makes of the snapshot; 0 when closed
 * or above 1 MiB. */
TPRC_API size_t tprc_build_size_estimate(void);

/* ---- UDP endpoint ------------------------------------------------------- */

/* A host's datagram transport; an absent function falls back to the built-in socket. */
typedef struct tprc_transport {
  void* user;
  int (*bind)(void* user, int port, int* bound_port);
  int (*send)(void* user, int peer, const uint8_t* data, size_t len);
  /* >0 one datagram, 0 timeout, <0 failure; *peer may stay -1. */
  int (*recv)(void* user, int timeout_ms, uint8_t* buf, size_t cap, size_t* len, int* peer);
  void (*close)(void* user);
} tprc_transport;

typedef int (*tprc_peer_filter_fn)(int peer, void* ctx);

TPRC_API int tprc_set_transport(const tprc_transport* table);
TPRC_API int tprc_listen(int port);
TPRC_API int tprc_listen_bound_port(void);
TPRC_API int tprc_poll(int timeout_ms);
TPRC_API int tprc_send_to(int peer, const uint8_t* data, size_t len);
TPRC_API int tprc_stop(void);
TPRC_API void tprc_set_peer_filter(tprc_peer_filter_fn fn, void* ctx);
TPRC_API int tprc_last_peer(void);
TPRC_API int tprc_last_peer_count(void);

/* ---- level 2: authenticated fragments and pairing ---------------------- */

/* Called once per fragment, in order; non-zero means the fragment was not sent. */
typedef int (*tprc_v2_send_fn)(void* user, const uint8_t* datagram, size_t len, int index, int count);
typedef uint64_t (*tprc_v2_clock_fn)(void);
/* Sending passes the message id of the fragment too. */
typedef void (*tprc_v2_counter_sink_fn)(void* ctx, uint32_t sender_id, uint64_t counter, uint32_t message_id);

TPRC_API int tprc_v2_register_key(uint32_t own_sender_id, const char* secret_b64, uint32_t key_tag);
TPRC_API int tprc_v2_key_registered(void);
TPRC_API void tprc_v2_reset_keys(void);
TPRC_API uint64_t tprc_v2_next_counter(void);
TPRC_API int tprc_v2_send(const char* json, uint32_t dest_sender_id, tprc_v2_send_fn send, void* user);
TPRC_API int tprc_v2_build_datagram(uint32_t key_tag, uint32_t sender_id, uint64_t counter, uint32_t message_id,
                                    uint32_t index, uint32_t count, const uint8_t* payload, size_t payload_len,
                                    const uint8_t* key32, uint8_t* out, size_t cap, size_t* out_len);
TPRC_API int tprc_v2_verify_datagram(const uint8_t* datagram, size_t len, const uint8_t* key32);
TPRC_API int tprc_v2_reassembly_pending(void);
TPRC_API void tprc_v2_set_clock(tprc_v2_clock_fn clock);
TPRC_API void tprc_v2_set_counter_sink(tprc_v2_counter_sink_fn fn, void* ctx);
TPRC_API void tprc_allow_legacy(int flag);
TPRC_API int tprc_v2_begin_pairing(const char* device_id, char* out, size_t cap);
TPRC_API int tprc_v2_accept_pairing(const char* json, uint32_t own_sender_id);
TPRC_API int tprc_v2_pairing_code(const char* secret_b64, char* out, size_t cap);
TPRC_API void tprc_v2_pairing_forget_pending_for_test(void);

#ifdef __cplusplus
}
#endif

#endif /* TPRC_H */
