/* Playback engine: plain C interface.
 *
 * One opened medium is one tppe_ctx, driven by its caller from one thread at a time
 * (tppe_abort is the one call that may come from another thread). Texts returned by the
 * engine point into buffers of the context and stay valid until the next call that
 * writes the same buffer; callers copy what they keep.
 */
#ifndef TPPE_H
#define TPPE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ------------------------------------------------------ */
enum {
  TPPE_OK = 0,
  TPPE_E_OPEN = -2,
  TPPE_E_DECODE = -3,
  TPPE_E_INVAL = -4,
  TPPE_E_NOMEM = -5,
  TPPE_E_RANGE = -6,
  TPPE_E_SEEK = -7,
  TPPE_E_STATE = -8,
  TPPE_E_ABI = -9,
  TPPE_E_CLOSED = -10,
  TPPE_E_DEMUX = -11,
  TPPE_E_AUDIO_FORMAT = -12,
};

/* Stream kinds. */
enum { TPPE_KIND_OTHER = 0, TPPE_KIND_VIDEO = 1, TPPE_KIND_AUDIO = 2, TPPE_KIND_SUBTITLE = 3, TPPE_KIND_DATA = 4 };

#define TPPE_TICKS_PER_SECOND 10000000LL
#define TPPE_MAX_STREAMS 64

typedef struct tppe_ctx tppe_ctx;

/* ---- growable text buffer ------------------------------------------------ */
typedef struct tppe_buf {
  char *data;
  size_t len;
  size_t cap;
} tppe_buf;

void tppe_buf_reset(tppe_buf *b);
void tppe_buf_put(tppe_buf *b, const char *s, size_t n);
void tppe_buf_puts(tppe_buf *b, const char *s);
/* Numbers are formatted in the C locale whatever the process locale is. */
void tppe_buf_printf(tppe_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* A JSON string literal; invalid UTF-8 sequences are written as U+FFFD. */
void tppe_buf_json_str(tppe_buf *b, const char *s);
void tppe_buf_free(tppe_buf *b);

/* ---- options ------------------------------------------------------------- */
typedef struct tppe_cfg {
  int32_t read_size;
  int32_t drop_ms;
  int32_t clock_system;
  int32_t force_sw;
  int32_t video_queue;
  char fonts_dir[512];
  char ca_file[512];
  int32_t tls_verify;
  int32_t sub_render;
  int32_t accurate_seek;
  int32_t chapters_min;
  int32_t open_timeout_ms;
  int32_t read_timeout_ms;
  char passthrough[64];
} tppe_cfg;

void tppe_cfg_defaults(tppe_cfg *c);
int32_t tppe_cfg_parse(tppe_cfg *c, const char *json);

/* ---- records crossing the backend table ---------------------------------- */
typedef struct tppe_codec_par {
  const char *codec_name;
  const uint8_t *extradata;
  int32_t extradata_size;
  int32_t width;
  int32_t height;
  int32_t profile;
  int32_t level;
  int32_t pix_fmt;
  int32_t bit_depth;
  int32_t sample_rate;
  int32_t channels;
  int32_t color_primaries;
  int32_t color_trc;
  int32_t color_space;
  int32_t color_range;
  int32_t tb_num;
  int32_t tb_den;
  const void *av_codecpar;
} tppe_codec_par;

typedef struct tppe_hw_frame {
  void *handle;
  int32_t width;
  int32_t height;
  int32_t pix_fmt;
  int64_t pts_ticks;
  void *opaque;
} tppe_hw_frame;

typedef struct tppe_sw_frame {
  int32_t width;
  int32_t height;
  int32_t pix_fmt;
  uint8_t *data[4];
  int32_t linesize[4];
  /* Sample aspect ratio of the picture (stream, codec and frame, as FFmpeg guesses it);
     0/1 when unknown, which shows as square pixels. */
  int32_t sar_num;
  int32_t sar_den;
  /* Degrees clockwise (0, 90, 180 or 270) the picture is turned by to be shown upright, from
     the frame's or else the stream's display matrix; 0 for none or another angle. */
  int32_t rotation;
} tppe_sw_frame;

typedef struct tppe_hdr_meta {
  int32_t present;
  int32_t transfer; /* 0 SDR, 1 PQ, 2 HLG */
  int32_t primaries;
  int32_t matrix;
  int32_t full_range;
  int32_t has_mastering;
  int32_t prim_x[3];
  int32_t prim_y[3];
  int32_t wp_x;
  int32_t wp_y;
  int64_t min_lum;
  int64_t max_lum;
  int32_t has_cll;
  int32_t max_cll;
  int32_t max_fall;
  int32_t has_dovi;
  int32_t dv_profile;
  int32_t dv_level;
  int32_t dv_bl_signal_compatibility_id;
  int32_t dv_rpu_present;
} tppe_hdr_meta;

/* ---- backend table --------------------------------------------------------- */
typedef struct tppe_backend {
  int32_t abi;
  const char *name;
  void *ctx;
  int32_t (*hw_probe)(void *ctx, const tppe_codec_par *par);
  void *(*hw_open)(void *ctx, const tppe_codec_par *par);
  int32_t (*hw_submit)(void *ctx, void *handle, const void *data, int32_t size, int64_t pts, int64_t dts,
                       int32_t key);
  int32_t (*hw_receive)(void *ctx, void *handle, tppe_hw_frame *out);
  int32_t (*hw_flush)(void *ctx, void *handle);
  void (*hw_close)(void *ctx, void *handle);
  void (*hw_frame_free)(void *ctx, tppe_hw_frame *frame);
  int32_t (*video_present)(void *ctx, const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t pts_ticks,
                           int64_t duration_ticks);
  int32_t (*video_set_hdr)(void *ctx, const tppe_hdr_meta *meta);
  int32_t (*audio_configure)(void *ctx, int32_t sample_rate, int32_t channels, int32_t sample_format,
                             const char *layout);
  int32_t (*audio_write)(void *ctx, const uint8_t *const *data, const int32_t *linesize, int32_t samples,
                         int64_t pts_ticks);
  int64_t (*audio_clock_now)(void *ctx);
  int32_t (*audio_flush)(void *ctx);
  int32_t (*subtitle_overlay)(void *ctx, const uint8_t *rgba, int32_t width, int32_t height, int32_t stride,
                              int32_t x, int32_t y, int64_t start_ticks, int64_t duration_ticks);
  int32_t (*subtitle_clear)(void *ctx);
  /* abi 2 */
  int64_t (*video_vsync_period_ns)(void *ctx, int32_t *num, int32_t *den);
  int32_t (*video_present2)(void *ctx, const tppe_hw_frame *hw, const tppe_sw_frame *sw, int64_t pts_ticks,
                            int64_t duration_ticks, int64_t target_ns, int32_t flags);
  int32_t (*video_set_hdr2)(void *ctx, const tppe_hdr_meta *meta, int64_t pts_ticks);
  int32_t (*audio_configure_ex)(void *ctx, int32_t sample_rate, int32_t channels, int32_t sample_format,
                                const char *layout, const char *codec, const void *extra, int32_t extra_size);
  int32_t (*audio_discontinuity)(void *ctx, int64_t ticks);
  void *(*hw_device_open)(void *ctx, const char *type, const char *device);
  void (*hw_device_close)(void *ctx, void *device);
  int32_t (*hw_frame_export)(void *ctx, const tppe_hw_frame *frame, int32_t *fds, int32_t max_fds,
                             uint64_t *modifier, int32_t *nb_planes, int32_t *offsets, int32_t *pitches);
  int32_t (*hw_submit_packet)(void *ctx, void *handle, const void *packet);
  void *reserved2[4];
} tppe_backend;

/* ---- caller's byte source ---------------------------------------------------- */
typedef struct tppe_io {
  void *ctx;
  /* Bytes read, 0 at the end, or negative on failure: -EACCES when the source refused
   * the read (the open says "Permission denied"), any other value an I/O error. */
  int32_t (*read)(void *ctx, uint8_t *buf, int32_t size);
  int64_t (*seek)(void *ctx, int64_t offset, int32_t whence);
  int64_t (*size)(void *ctx);
  int32_t (*interrupt)(void *ctx);
  void *reserved[4];
} tppe_io;

/* ---- context, open, errors ------------------------------------------------- */
const char *tppe_version(void);
tppe_ctx *tppe_open_path(const char *url, const char *options_json);
/* Opens refuse at once a local path that is no regular file, block device or folder (FIFOs,
 * sockets, character devices: "not a media file") and any URL, or input a playlist names,
 * that would make FFmpeg listen for connections; open_timeout_ms bounds the whole open.
 * As tppe_open_path; interrupt (may be null) is polled while the open blocks, and a
 * non-zero answer abandons it ("cancelled"). Lets a caller on another thread cancel a
 * stalled open before any context exists. */
tppe_ctx *tppe_open_path_interruptible(const char *url, const char *options_json, int32_t (*interrupt)(void *),
                                       void *opaque);
tppe_ctx *tppe_open_io(const tppe_io *io, const char *name_hint, const char *options_json);
void tppe_close(tppe_ctx *c);
int32_t tppe_is_closed(tppe_ctx *c);
/* Raises the context's abort flag: a blocked read returns promptly and later pump calls
 * answer -10. The one call that may run on another thread while the owner is inside
 * the engine; tppe_close must still follow on the owner's thread. */
int32_t tppe_abort(tppe_ctx *c);
/* The last failed open of the calling thread. */
const char *tppe_last_open_error(void);
int32_t tppe_last_open_error_code(void);
const char *tppe_last_error(tppe_ctx *c);
int32_t tppe_last_error_code(tppe_ctx *c);
int32_t tppe_set_config(tppe_ctx *c, const char *json);
const char *tppe_get_config(tppe_ctx *c);
int32_t tppe_set_timeouts(tppe_ctx *c, int32_t open_ms, int32_t read_ms);
int32_t tppe_timeouts(tppe_ctx *c, int32_t *open_ms, int32_t *read_ms);
int32_t tppe_set_err(tppe_ctx *c, int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int32_t tppe_set_err_av(tppe_ctx *c, int32_t code, int averr, const char *op);

/* ---- time ----------------------------------------------------------------------- */
int64_t tppe_now_ns(void);
int64_t tppe_pts(tppe_ctx *c, int32_t tb_num, int32_t tb_den, int64_t ts);
int64_t tppe_pts_ticks(tppe_ctx *c, int64_t ticks);
int64_t tppe_ts(int32_t tb_num, int32_t tb_den, int64_t duration);
int32_t tppe_kind_of(int32_t media_type);
const char *tppe_kind_name(int32_t kind);

/* ---- backend ------------------------------------------------------------------ */
int32_t tppe_install_backend(tppe_ctx *c, const tppe_backend *b);
const char *tppe_backend_name(tppe_ctx *c);
int32_t tppe_codec_supported(tppe_ctx *c, const char *codec_name);

/* ---- pump ---------------------------------------------------------------------- */
/* 0 progress, 1 idle, 2 finished, or a negative code. A frame is handed to the backend
   when its time has come (less the measured hand-over time), never earlier; with
   max_wait_ms >= 1 an idle call sleeps until the next frame is due or the deadline. Input
   that ends early (repeated read errors, a tripped guard) finishes with the reason in
   tppe_last_error; input that ends before one frame was decoded answers TPPE_E_DEMUX with
   "cannot play: ..." instead of finishing. */
int32_t tppe_pump(tppe_ctx *c, int32_t max_wait_ms);
int32_t tppe_pump_video(tppe_ctx *c);
int32_t tppe_pump_audio(tppe_ctx *c);

/* ---- clock and play state ------------------------------------------------------------ */
/* The audio output's clock while it runs; otherwise (no audio, no output, a device not
   started, or clock_system) monotonic time from an anchor set at play, pause, seek, flush
   and rate changes, held at the anchor until the first picture after open, seek or flush. */
int64_t tppe_clock_now(tppe_ctx *c);
int32_t tppe_play(tppe_ctx *c);
int32_t tppe_pause(tppe_ctx *c);
int32_t tppe_is_playing(tppe_ctx *c);
int32_t tppe_eof(tppe_ctx *c);
int32_t tppe_set_rate(tppe_ctx *c, double rate);
int32_t tppe_set_audio_delay(tppe_ctx *c, int64_t ticks);

/* ---- seek, flush, selection ------------------------------------------------------------ */
/* fast non-zero lands on the first decoded frame (usually the key frame before the target);
 * otherwise a software-decoded video stream is decoded forward to the frame at the target. */
int32_t tppe_seek(tppe_ctx *c, int64_t ticks, int32_t fast);
int32_t tppe_seek_common(tppe_ctx *c, int64_t ticks, int32_t fast, int64_t *landed_ticks);
/* Drops everything buffered without moving the demuxer (the caller's source jumped). */
int32_t tppe_flush(tppe_ctx *c);
uint32_t tppe_source_epoch(tppe_ctx *c);
/* Each value: >= 0 selects that stream, -1 keeps the current choice, -2 selects none. */
int32_t tppe_select(tppe_ctx *c, int32_t video, int32_t audio, int32_t sub_primary, int32_t sub_secondary);
/* which: 0 video, 1 audio, 2 primary subtitle, 3 secondary subtitle; -1 for none. */
int32_t tppe_selected(tppe_ctx *c, int32_t which);

/* ---- media info, status, buffer status ----------------------------------------------- */
/* The info, stream and status texts share one buffer; the buffer status uses the scratch
 * buffer (as do the chapter and attachment fields and tppe_get_config). */
const char *tppe_info_json(tppe_ctx *c);
const char *tppe_stream_json(tppe_ctx *c, int32_t index);
int32_t tppe_stream_json_into(tppe_ctx *c, tppe_buf *b, int32_t index);
const char *tppe_status_json(tppe_ctx *c);
const char *tppe_buffer_status(tppe_ctx *c);
int32_t tppe_nb_streams(tppe_ctx *c);
int32_t tppe_stream_index_at(tppe_ctx *c, int32_t i);
int64_t tppe_duration_ticks(tppe_ctx *c);
int64_t tppe_start_time_ticks(tppe_ctx *c);
int64_t tppe_bytes_read(tppe_ctx *c);
/* Packets the input has given the selected audio and video streams since the open. */
int64_t tppe_packets_read(tppe_ctx *c);
/* Where what plays ends: the end of the picture shown last or of the sound handed to the
 * backend, whichever is later (0 before either). */
int64_t tppe_playing_until_ticks(tppe_ctx *c);
int64_t tppe_last_seek_landed_ticks(tppe_ctx *c);

/* ---- chapters and attachments --------------------------------------------------------- */
int32_t tppe_chapter_count(tppe_ctx *c);
/* Fields "title", "start_ticks", "end_ticks", "id"; "" for anything else. */
const char *tppe_chapter_field(tppe_ctx *c, int32_t index, const char *field);
int32_t tppe_attachment_count(tppe_ctx *c);
/* Fields "filename", "mimetype", "bytes", "stream"; "" for anything else. */
const char *tppe_attachment_field(tppe_ctx *c, int32_t index, const char *field);
/* Copies the bytes when dst holds them all; always answers the size (-6: no such attachment). */
int32_t tppe_attachment_data(tppe_ctx *c, int32_t index, void *dst, int32_t dst_len);

/* ---- software frame conversion (no context, no state) ---------------------------------- */
/* Converts a software frame into BGRA at dst (dst_stride >= 4 * width, height rows). */
int32_t tppe_apple_sw_to_bgra(const tppe_sw_frame *frame, uint8_t *dst, int32_t dst_stride, int32_t *out_width,
                              int32_t *out_height);
int32_t tppe_apple_pixfmt_name(int32_t pix_fmt, char *buf, int32_t size);
int32_t tppe_apple_pixfmt_is_10bit(int32_t pix_fmt);

/* ---- frame grab, remux, frame checksums --------------------------------------------------- */
/* RGBA rows of width * 4 bytes; answers the size needed, without grabbing, when buf is null
 * or smaller. A negative time grabs at the current clock; width or height <= 0 take the
 * stream's. The engine is seeked back to its clock afterwards. */
int64_t tppe_grab_frame(tppe_ctx *c, int64_t ticks, int32_t width, int32_t height, uint8_t *buf, int64_t buf_size);
/* 1 PNG written, 2 PPM written (no PNG encoder), or a negative code. */
int32_t tppe_grab_frame_to_file(tppe_ctx *c, int64_t ticks, int32_t width, int32_t height, const char *path);
/* Video of one file and audio of another into a new file, by stream copy. Not reentrant. */
int32_t tppe_combine(const char *video_path, const char *audio_path, const char *out_path, const char *format_name);
const char *tppe_combine_last_error(void);
/* One MD5 line per decoded frame of a video stream, in FFmpeg's frame checksum layout;
 * pix_fmt_name (may be null or empty) converts each frame first. 0 hashed, 2 no frame. */
int32_t tppe_framemd5(tppe_ctx *c, int32_t stream_index, const char *pix_fmt_name);
const char *tppe_framemd5_text(tppe_ctx *c);

/* ---- subtitles ---------------------------------------------------------------------------- */
/* One decoded subtitle event of a stream slot; the four heap blocks belong to the cue. */
typedef struct tppe_cue {
  int32_t kind; /* 0 text, 1 image */
  int64_t start;
  int64_t end;
  char *text;
  char *ass;
  uint8_t *bitmap;   /* image cues: width * height palette indices */
  uint32_t *palette; /* image cues: 0xAARRGGBB, straight alpha */
  int32_t nb_colors;
  int32_t width;
  int32_t height;
  int32_t x;
  int32_t y;
  int32_t stream;
} tppe_cue;

void tppe_cue_free(tppe_cue *cue);
/* Clamped to +-600 s. */
int32_t tppe_set_subtitle_delay(tppe_ctx *c, int64_t ticks);
int64_t tppe_subtitle_delay(tppe_ctx *c);
/* 0 when at least one layer shows a cue at the time, 1 when none does. */
int32_t tppe_render_subtitle(tppe_ctx *c, int64_t ticks);
int32_t tppe_pump_subs(tppe_ctx *c);
int32_t tppe_ass_init(tppe_ctx *c, int32_t width, int32_t height);
void tppe_ass_close(tppe_ctx *c);
int32_t tppe_test_bitmap_cue(tppe_ctx *c, int32_t width, int32_t height, const uint8_t *bitmap,
                             const uint32_t *palette, int32_t nb_colors, int32_t x, int32_t y, int64_t start_ticks,
                             int64_t duration_ticks);

/* ---- external subtitles and subtitle events ---------------------------------------------- */
/* The new stream index, or a negative code. */
int32_t tppe_add_external_subtitle(tppe_ctx *c, const char *path);
int32_t tppe_add_external_subtitle_io(tppe_ctx *c, const tppe_io *io, const char *name);
/* stream -1: the selected primary subtitle. 0 with the event JSON, 2 at the end. */
int32_t tppe_next_subtitle(tppe_ctx *c, int32_t stream, char *buf, int32_t size);
void tppe_more_on_seek(tppe_ctx *c);
int32_t tppe_sub_count(tppe_ctx *c);
int32_t tppe_sub_index_at(tppe_ctx *c, int32_t n);
const char *tppe_sub_json(tppe_ctx *c, int32_t n);
const char *tppe_sub_text(tppe_ctx *c, int32_t n);

/* ---- built-in test backend -------------------------------------------------------------- */
typedef struct tppe_fake tppe_fake;

tppe_fake *tppe_fake_open(const char *config_json);
void tppe_fake_free(tppe_fake *f);
int32_t tppe_fake_set_option(tppe_fake *f, const char *key, const char *value);
void tppe_fake_backend_init(tppe_backend *table, tppe_fake *f);
int32_t tppe_install_fake_backend(tppe_ctx *c, const char *config_json);
tppe_fake *tppe_fake_for(tppe_ctx *c);
void tppe_fake_attach_free(tppe_ctx *c);
int32_t tppe_fake_presented(tppe_fake *f);
int32_t tppe_fake_dropped(tppe_fake *f);
int32_t tppe_fake_repeated(tppe_fake *f);
int32_t tppe_fake_sub_overlays(tppe_fake *f);
int32_t tppe_fake_sub_clears(tppe_fake *f);
/* Start and duration of the i-th overlay handed to the test backend. */
int32_t tppe_fake_sub_entry(tppe_fake *f, int32_t i, int64_t *start, int64_t *duration);
int32_t tppe_fake_hdr_calls(tppe_fake *f);
int64_t tppe_fake_clock(tppe_fake *f);
void tppe_fake_set_clock(tppe_fake *f, int64_t ticks);
const char *tppe_fake_log_json_rec(tppe_fake *f);
const char *tppe_fake_log_json(tppe_ctx *c);
/* The audio configuration lines ("audio_configure ..."), kept across log JSON calls. */
const char *tppe_fake_audio_log(tppe_fake *f);
int32_t tppe_fake_video_frames(tppe_ctx *c);
int32_t tppe_fake_counters(tppe_ctx *c, int32_t *frames, int32_t *dropped, int32_t *repeated, int32_t *overlays);
int32_t tppe_fake_last_overlay(tppe_ctx *c, int32_t *w, int32_t *h, int32_t *x, int32_t *y, uint32_t *hash);

#ifdef __cplusplus
}
#endif

#endif
