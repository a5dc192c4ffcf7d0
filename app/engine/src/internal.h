// Engine internals shared by the engine's source files and its tests.
#ifndef TPPE_INTERNAL_H
#define TPPE_INTERNAL_H

#include "tppe.h"

#include <atomic>
#include <cstdarg>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

struct tppe_pktq {
  AVPacket **pkts = nullptr;
  int32_t tail = 0;
  int32_t cap = 0;
  int32_t head = 0;
  int64_t bytes = 0;  // payload of the waiting packets
};

struct tppe_fallback_entry {
  int32_t stream;
  int32_t reason;
  int64_t at_ticks;
};

enum { TPPE_FALLBACK_LOG_MAX = 16 };

struct tppe_spdif {
  int32_t decision = 0;  // 0 not decided, 1 PCM, 2 bitstream
  char format[16] = "";
  int32_t rate = 0;
  int32_t channels = 0;
  AVFormatContext *mux = nullptr;
  AVIOContext *pb = nullptr;
  uint8_t *data = nullptr;
  int32_t len = 0;
  int32_t cap = 0;
  int64_t bursts = 0;
  int64_t bytes = 0;
  int64_t burst_time = -1;
};

struct tppe_slot {
  int32_t index = 0;
  int32_t kind = 0;
  AVStream *st = nullptr;

  // decoder
  AVCodecContext *dec = nullptr;
  int32_t dec_open = 0;
  int32_t dec_sw = 0;
  int32_t fallback_reason = 0;
  int32_t fell_back = 0;
  void *hw = nullptr;
  int32_t done = 0;
  int32_t drain_sent = 0;
  int32_t audio_configured = 0;  // the backend was told this stream's format
  // The PCM format written to the output, fixed when it is configured: frames whose rate or
  // channels change midway are converted to it. A mask of 0 is the default order.
  int32_t out_rate = 0;
  int32_t out_channels = 0;
  uint64_t out_mask = 0;
  // Its decoder could not open: dropped from playback once, not tried again.
  int32_t unusable = 0;
  // Timestamps that start over: where the next packet was due (ticks, shifted; INT64_MIN
  // before the first), and the shift this stream's packets get, in ticks and in its time base.
  int64_t next_dts = INT64_MIN;
  int64_t shift = 0;
  int64_t shift_tb = 0;
  uint32_t shift_gen = 0;

  // audio resampler
  SwrContext *swr = nullptr;
  int32_t swr_rate = 0;
  int32_t swr_fmt = -1;
  int32_t swr_channels = 0;
  int32_t swr_in_rate = 0;
  AVChannelLayout swr_layout{};

  tppe_pktq q;
  // An audio stream not played: the latest packets read of it, so that a switch to it
  // starts from them instead of reading the input again.
  tppe_pktq read_ahead;

  // pending decoded video frame
  AVFrame *frame = nullptr;  // reused across receives
  int32_t frame_pending = 0;
  int32_t pending_landed = 0;  // the pending frame is where a seek landed
  int64_t pending_ticks = 0;
  int64_t pending_dur = 0;
  tppe_hw_frame hw_frame{};
  int32_t hw_pending = 0;

  tppe_hdr_meta hdr{};
  int32_t hdr10plus = 0;

  // a subtitle stream read from a file of its own
  int32_t external = 0;
  std::string file;
  tppe_cue *cues = nullptr;
  int32_t nb_cues = 0;
  int32_t cap_cues = 0;
  int32_t cues_cut = 0;  // the pre-read stopped before the end of the medium
  // The picture an image subtitle stream's positions refer to, as its decoder gave it (0: unknown).
  int32_t sub_canvas_w = 0;
  int32_t sub_canvas_h = 0;

  // compressed audio handed through as IEC 61937 bursts
  tppe_spdif pt;
};

struct tppe_sub_layer {
  void *track = nullptr;  // ASS_Track
  int32_t track_slot = -1;
  int32_t last_cue = -1;
  int64_t last_t = 0;
};

// Where the timestamps of an input started over: the byte position of the first packet after,
// that part's start in shifted ticks, and its shift.
struct tppe_ts_part {
  int64_t pos;
  int64_t start;
  int64_t shift;
};

struct tppe_ext_input {
  AVFormatContext *fmt = nullptr;
  AVIOContext *avio = nullptr;
  tppe_io io{};
  int32_t slot = -1;
};

enum { TPPE_MAX_EXTERNAL = 8 };

struct tppe_clock_state {
  int32_t playing = 0;
  double rate = 1.0;
  int64_t audio_delay = 0;
  int64_t anchor = 0;
  int64_t anchor_ns = 0;
  int64_t last_audio = 0;
  int32_t audio_valid = 0;
  int64_t audio_end = 0;
  // Without an audio clock the system clock stands still until the first picture after open,
  // seek or flush is shown (a decoder's first frame comes late), then starts from that frame.
  int32_t hold = 1;
  int64_t hold_ns = 0;
  // How long video_present takes, smoothed: frames are handed over that much before their time.
  int64_t present_cost_ns = 0;
  int32_t on_audio = 0;  // the last reading came from the audio output
  // After a seek the picture it landed on is shown at once, playing or paused, whatever the
  // clock (the sound may start a little before it, or stand still while paused).
  int32_t show_landing = 0;
  // The audio output's first reading after open, seek or flush, and whether it has moved on
  // since: a device that has not started yet reports its first write's time and stands still.
  int64_t first_audio = -1;
  int32_t audio_running = 0;
  // At a start with sound the first picture is shown at once, before the device plays (its
  // hand-over, the costliest of all, then costs no sync); the clock stays held at it and the
  // next picture waits until the sound moves.
  int32_t held_shown = 0;
  // Where the clock was last anchored by open, seek or flush: playback that fails before
  // anything was decoded stopped there.
  int64_t origin = 0;
  // Playback failed for good: the clock stands at the anchor until a seek or flush.
  int32_t stopped = 0;
  // The input ended while playing: the clock stands at its end, and a seek plays on.
  int32_t resume = 0;
};

struct tppe_stats {
  int64_t presented = 0;
  int64_t dropped = 0;
  int64_t repeated = 0;
  int64_t sw_frames = 0;
  int64_t hw_frames = 0;
  int64_t max_drift = 0;
  int64_t drift_sum = 0;
  int64_t drift_count = 0;
  int64_t last_seek_landed = 0;
  // Video and audio frames decoded (and compressed audio bursts passed on) since the open:
  // an input that ends with none is an error, not an end of playback.
  int64_t decoded = 0;
  // The time of the picture shown last (-1 before the first): where a clock stopped by an
  // early end of input holds.
  int64_t last_shown = -1;
  int64_t last_shown_end = -1;  // and where it ends
};

struct tppe_ctx {
  int32_t closed = 0;
  std::atomic<int32_t> aborted{0};
  tppe_cfg cfg{};

  // caller's I/O table
  int32_t has_io = 0;
  tppe_io io{};
  uint8_t *io_buf = nullptr;
  AVIOContext *avio = nullptr;
  int64_t source_size = -1;
  int64_t size_guard_limit = 0;
  int32_t at_end = 0;
  int64_t end_pos = 0;

  // interruptible URL open
  int32_t (*open_interrupt)(void *) = nullptr;
  void *open_interrupt_opaque = nullptr;
  // Why the interrupt callback stopped an open: 1 its deadline passed, 2 it was cancelled.
  int32_t open_stopped = 0;
  int32_t opening = 0;
  // FFmpeg's own opener of nested inputs (playlist entries, segments), which ours checks first.
  int (*default_io_open)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) = nullptr;

  AVFormatContext *fmt = nullptr;
  int32_t is_url = 0;
  std::string http_headers;  // "Name: value\r\n" lines for URL opens
  std::string origin;        // scheme://host:port of the URL opened: the one that gets the headers
  std::map<std::string, std::string> cookies;  // by origin, as its server set them
  std::string refused;       // why an input was refused
  bool follow_redirects = true;  // false: a redirect of the URL opened fails the open

  int64_t bytes_read = 0;
  int64_t packets_read = 0;  // packets the input gave the selected audio and video streams
  int64_t open_deadline_ns = 0;
  int64_t read_deadline_ns = 0;

  // demux state
  AVPacket *pending_pkt = nullptr;
  int32_t guard_tripped = 0;
  int64_t unmatched = 0;
  int32_t read_errors = 0;  // consecutive failed reads
  // Why reading ended early (a failed read, a tripped guard): the finished pump reports it
  // again, so that a skipped frame's error met while draining does not hide it.
  std::string end_error;
  int32_t end_code = 0;
  // Why the last stream dropped for a decoder that could not open was dropped.
  std::string dropped_error;
  int32_t eof = 0;
  // End of input with frames still pending: the clock seen and how many idle pumps it held still.
  int64_t end_wait_clock = INT64_MIN;
  // At the start, audio waits for the first video frame (a threaded video decoder delivers it
  // late) and the clock holds, so the first frames are not dropped as late.
  int32_t preroll = 1;
  int32_t end_wait_idle = 0;
  uint32_t epoch = 0;
  // Where the sound starts: the start, or where the last seek landed, so that it starts with
  // the picture shown. Sound before it is left out, and sound that begins later is preceded
  // by silence from it (INT64_MIN: none).
  int64_t audio_from = 0;

  tppe_slot slots[TPPE_MAX_STREAMS];
  int32_t nb_slots = 0;

  int32_t sel_video = -1;
  int32_t sel_audio = -1;
  int32_t sel_sub = -1;
  int32_t sel_sub2 = -1;

  int64_t duration_ticks = 0;
  int64_t duration_probed = 0;
  // Inputs whose timestamps may start over (transport streams): the shift that keeps the
  // packets' times running on after each discontinuity, which one it is, and the furthest
  // shifted packet end read so far.
  int64_t ts_shift = 0;
  uint32_t ts_shift_gen = 0;
  int64_t ts_reach = INT64_MIN;
  std::vector<tppe_ts_part> ts_parts;  // by start
  int64_t start_ticks = 0;
  int64_t start_raw_us = 0;

  char *chapters_json = nullptr;
  char *attachments_json = nullptr;

  const tppe_backend *backend = nullptr;

  tppe_clock_state clk;
  tppe_stats stats;

  tppe_fallback_entry fallbacks[TPPE_FALLBACK_LOG_MAX]{};
  int32_t nb_fallbacks = 0;

  tppe_buf info{};
  tppe_buf errbuf{};
  tppe_buf scratch{};
  tppe_buf md5{};

  int32_t err_code = 0;

  tppe_fake *fake = nullptr;
  tppe_backend fake_table{};

  // subtitles
  int64_t sub_delay = 0;
  int32_t subs_loaded = 0;
  void *ass_lib = nullptr;       // ASS_Library
  void *ass_renderer = nullptr;  // ASS_Renderer
  int32_t ass_ready = 0;
  int32_t ass_w = 0;
  int32_t ass_h = 0;
  char default_font[512] = "";
  tppe_sub_layer layers[2];
  int32_t overlay_shown = 0;
  uint32_t overlay_changes = 0;  // overlays handed over plus clears, for the pump's progress
  tppe_ext_input ext[TPPE_MAX_EXTERNAL];
  int32_t nb_ext = 0;
  int32_t cursors[TPPE_MAX_STREAMS]{};
  tppe_buf events{};
};

extern "C" {
// Packet queue.
void tppe_q_init(tppe_pktq *q, int32_t capacity);
int32_t tppe_q_depth(const tppe_pktq *q);
int32_t tppe_q_push(tppe_pktq *q, const AVPacket *pkt);
AVPacket *tppe_q_pop(tppe_pktq *q);
void tppe_q_clear(tppe_pktq *q);
void tppe_q_free(tppe_pktq *q);

// Decoders.
int32_t tppe_decoder_open(tppe_ctx *c, tppe_slot *s, int32_t force_software);
int32_t tppe_use_fallback(tppe_ctx *c, tppe_slot *s, int32_t reason);
int32_t tppe_decode_video_frame(tppe_ctx *c, tppe_slot *s, AVFrame *frame);
int32_t tppe_backend_audio_configure(tppe_ctx *c, tppe_slot *s);

// HDR summary of a video slot.
void tppe_hdr_from_params(tppe_slot *s);
void tppe_hdr_from_frame(tppe_ctx *c, tppe_slot *s, const AVFrame *frame);

// Stream probe after the demuxer opened.
int32_t tppe_probe(tppe_ctx *c);

// FFmpeg callbacks of an engine context.
int tppe_io_read_cb(void *opaque, uint8_t *buf, int size);
int64_t tppe_io_seek_cb(void *opaque, int64_t offset, int whence);
int tppe_interrupt_cb(void *opaque);
}

// Subtitles, external inputs and passthrough (their release at close).
void tppe_subs_free(tppe_ctx *c);
void tppe_more_close(tppe_ctx *c);
int32_t tppe_subs_load(tppe_ctx *c, tppe_slot *s);
int32_t tppe_cue_append(tppe_slot *s, tppe_cue *cue);
int32_t tppe_pt_wanted(const tppe_cfg *cfg, const char *codec_name);
const char *tppe_pt_format_for(const AVCodecParameters *par);
int32_t tppe_pt_decide(tppe_ctx *c, tppe_slot *s);
int32_t tppe_pt_pump(tppe_ctx *c, tppe_slot *s);
void tppe_pt_reset(tppe_ctx *c, tppe_slot *s);
void tppe_pt_close(tppe_slot *s);

// Internal helpers.
namespace tppe {
// One script line for a decoder's event line (nine fields, else the whole line as text).
std::string ass_dialogue(const char *line, int64_t start, int64_t end);
// An image cue whose decoder gave no real end carries kOpenEnd. Once the pre-read is done every
// image cue ends at the latest where the next one starts (each picture replaces the one before),
// an open end without a next cue at the end of the medium.
constexpr int64_t kOpenEnd = INT64_MAX;
void end_open_cues(tppe_ctx *c, tppe_slot *s);
// The size text subtitles are drawn at: the picture as shown (display aspect, turned upright),
// and the stored picture turned the same way, which libass takes as the script's storage size.
void text_canvas(tppe_ctx *c, int32_t *w, int32_t *h, int32_t *storage_w, int32_t *storage_h);
// Subtitle layers drawn afresh at the next render; the shown bitmap removed.
void subtitles_reset_layers(tppe_ctx *c);
// A cover picture (an attached picture): one packet, no time of its own, shown at once.
inline bool is_cover(const tppe_slot *s) { return s->st && (s->st->disposition & AV_DISPOSITION_ATTACHED_PIC); }
// The quarter turn (0, 90, 180, 270) that shows a picture upright, from the frame's display
// matrix, else the stream's; other angles and mirrored matrices show unturned.
int32_t display_turn(const AVStream *st, const AVFrame *f);
// Frame duration of a video slot in ticks (its average frame rate, else 40 ms).
int64_t video_frame_ticks(const tppe_slot *s);
// A decoded frame's time in ticks: best-effort timestamp, else pts.
int64_t video_frame_time(tppe_ctx *c, const tppe_slot *s, const AVFrame *f);

// A stream whose decoder cannot open leaves playback once: one line in the log, the track
// marked unusable and no longer selected, so that the other streams play.
void drop_unusable(tppe_ctx *c, tppe_slot *s);

// Frees a decoder context; a frame-threaded one is freed on another thread, so that the
// caller does not wait for frames in flight.
void free_decoder(AVCodecContext **dec);
// Gives a video decoder (before avcodec_open2) frame buffers from a pool of its own; the pool
// goes when the context is freed through free_codec, and with the last frame still held.
int use_frame_pool(AVCodecContext *dec);
void free_codec(AVCodecContext **dec);

// A packet read from an input whose timestamps may start over gets times that keep running
// on; a seek starts afresh (reset_timestamps).
void mend_timestamps(tppe_ctx *c, AVPacket *pkt);
void reset_timestamps(tppe_ctx *c, int64_t shift);
// Moves the demuxer to the position's part of an input whose timestamps started over (its
// timestamps alone are ambiguous there), within it to a packet at or before the position:
// 1 done (*shift is that part's), 0 when the input has a single part as far as known, <0 error.
int seek_in_parts(tppe_ctx *c, int64_t ticks, int64_t *shift);

// The read deadline in milliseconds: the configured one, else 5 s.
inline int32_t effective_read_ms(const tppe_ctx *c) { return c->cfg.read_timeout_ms > 0 ? c->cfg.read_timeout_ms : 5000; }
// Doubles a full queue's room; false when it cannot.
bool q_grow(tppe_pktq *q);
// One demuxer read under the read deadline, timestamps as the demuxer gave them.
int read_packet_raw(tppe_ctx *c, AVPacket *pkt);
// One demuxer read outside the pump, under the same read deadline.
int read_packet(tppe_ctx *c, AVPacket *pkt);

// Seek, flush and selection steps, kept apart so that each concern can grow its own reset.
// Moves the demuxer to target - backoff (key frame at or before) and resets every slot.
int32_t demux_seek(tppe_ctx *c, int64_t target, int64_t backoff);
// Empties a slot's queue, flushes its decoder and frees its pending frames.
void reset_slot(tppe_ctx *c, tppe_slot *s, bool clear_done);
// audio_flush, then (abi 2) audio_discontinuity at ticks; also the audio output state.
void reset_audio_output(tppe_ctx *c, int64_t ticks);
// Subtitle state after a seek (cursors, source epoch, overlays) and after a selection.
void subtitles_on_seek(tppe_ctx *c);
void subtitles_on_select(tppe_ctx *c);
// Streams that are not played are discarded in inputs made of programs, so that a playlist
// demuxer fetches only the played variant.
void apply_discard(tppe_ctx *c);
// The audio stream to play beside a newly chosen video stream: the current one when a
// program holds both (or there are no programs), else one of the video's program, of the
// same language when there is one.
int32_t audio_beside(tppe_ctx *c, int32_t video, int32_t audio);
// Decides what happens to a packet read while a seek decodes forward to its target: true
// when it was kept (queued for its stream), false when the caller frees it.
bool keep_landing_packet(tppe_ctx *c, AVPacket *pkt, int64_t keep_from);
// Keeps a packet of an audio stream that is not played in its read-ahead; false when it is
// not one.
bool keep_read_ahead(tppe_ctx *c, const AVPacket *pkt);
// A newly selected audio stream configures the output afresh and comes in where playback
// is (the clock before the switch): from its read-ahead when that reaches back there, else
// by a seek.
void audio_switched(tppe_ctx *c, int64_t position);

// HDR probe at open for PQ and HLG streams without static metadata.
void hdr_probe(tppe_ctx *c);

// Pixel formats by descriptor: bits of the first component, 0 when unknown.
int32_t pixfmt_depth(int32_t pix_fmt);

// The system clock: re-anchored at (ticks, now); held until the next picture when hold is set.
void clock_anchor(tppe_ctx *c, int64_t ticks, bool hold);
// Stops the clock where playback stopped (a failed playback): the anchor, until the next
// clock_anchor.
void clock_stop(tppe_ctx *c);
// Stops a playing clock at the end of the input: where the last picture or sound ends, no
// further; a seek takes up playing again.
void clock_end(tppe_ctx *c);
// True while a start waits for the sound to start: playing, an audio output selected and
// fed, its clock not moving yet, and not for longer than a second.
bool waits_for_sound(tppe_ctx *c);
// Opens the selected audio stream's decoder and configures the output (once): 0, 1 without
// audio, or a negative error.
int32_t audio_prepare(tppe_ctx *c);
// The output format of an audio slot from its stream's parameters (48 kHz stereo when they
// name none), and its channel layout (as a layout, or described into text).
void audio_output_from_stream(tppe_slot *s);
void audio_output_layout(const tppe_slot *s, AVChannelLayout *out);
void audio_output_layout(const tppe_slot *s, char *text, size_t size);
// Nanoseconds of monotonic time until the pending video frame is due; -1 when none pends.
int64_t video_wait_ns(tppe_ctx *c);

// double ticks to int64, saturating; NaN gives 0.
int64_t ticks_from_double(double v);
tppe_slot *slot_at(tppe_ctx *c, int32_t index);
// Formats in the C locale.
int vformat_c(char *out, size_t size, const char *fmt, va_list ap);
// An input's URL without the crypto layer HLS puts on encrypted segments.
std::string_view without_crypto(std::string_view url);
// "scheme://host:port" of an http(s) URL, lower case, the port spelled out; empty otherwise.
std::string http_origin(std::string_view url);
}  // namespace tppe

#endif
