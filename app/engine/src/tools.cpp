// Tools beside playback: frame grab (to memory, PNG or PPM), remux by stream copy, and
// per-frame MD5 checksums in FFmpeg's frame checksum layout.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tppe {
// Tests set this to take the path without a PNG encoder.
bool grab_png_disabled = false;
}  // namespace tppe

namespace {

// Three seconds in nanoseconds. decode_at stops at this limit or after kGrabAttempts passes,
// whichever comes first, so a damaged or very long stretch can't hold up a grab.
constexpr int64_t kDecodeBudgetNs = 3000000000LL;
constexpr int kGrabAttempts = 20000;
// Bounds one tppe_framemd5 run: each packet read and each frame hashed uses up one step.
constexpr int kChecksumSteps = 200000;

char g_combine_err[256] = "";

// Stores the message and hands the code straight back, so a failing step can set its result and
// its text in one expression. A format without %s ignores arg.
int32_t combine_fail(int32_t code, const char *fmt, const char *arg = nullptr) {
  std::snprintf(g_combine_err, sizeof g_combine_err, fmt, arg);
  return code;
}

// Converts 100 ns ticks to the microseconds av_seek_frame expects for stream -1, then adds the
// file's own start offset. For example, 15000000 ticks become 1500000 us plus start_raw_us.
int64_t seek_us(const tppe_ctx *c, int64_t ticks) {
  return tppe::ticks_from_double(double(ticks) * 1000000.0 / 10000000.0) + c->start_raw_us;
}

// Finds the first frame at or after ticks; 0 with the frame in f, or -3.
int32_t decode_at(tppe_ctx *c, const tppe_slot *s, AVCodecContext *dec, AVFrame *f, int64_t ticks) {
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return TPPE_E_NOMEM;
  const int64_t deadline = tppe_now_ns() + kDecodeBudgetNs;
  int32_t result = TPPE_E_DECODE;
  // One pass is one receive call, so feeding a packet and discarding an early frame each cost an
  // attempt.
  for (int i = 0; i < kGrabAttempts && tppe_now_ns() <= deadline; i++) {
    int r = avcodec_receive_frame(dec, f);
    if (r == AVERROR(EAGAIN)) {
      if (tppe::read_packet(c, pkt) < 0) {
        // When no more packets come, a null packet puts the decoder in drain mode. Later passes
        // then get the frames it still holds back, and after those an end-of-file code that leaves
        // the loop below.
        avcodec_send_packet(dec, nullptr);
        continue;
      }
      if (pkt->stream_index == s->index) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      continue;
    }
    if (r < 0) break;
    if (tppe::video_frame_time(c, s, f) >= ticks) {
      result = 0;
      break;
    }
    // The frame lies before the target. The backward seek lands on an earlier point, so such
    // frames must be decoded for reference and then dropped.
    av_frame_unref(f);
  }
  av_packet_free(&pkt);
  return result;
}

// Decodes with a private decoder, so the slot's own decoder keeps its state, but reads through the
// shared c->fmt and so moves the playback position. tppe_grab_frame seeks back afterwards. buf
// must hold w * 4 * h bytes. Each step runs only if the one before it succeeded, and all paths
// meet at the frees at the end, which accept null.
int32_t grab_into(tppe_ctx *c, tppe_slot *s, int64_t ticks, int32_t w, int32_t h, uint8_t *buf) {
  const AVCodec *codec = avcodec_find_decoder(s->st->codecpar->codec_id);
  if (!codec) return tppe_set_err(c, TPPE_E_DECODE, "grab: no software decoder");
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  if (!dec) return tppe_set_err(c, TPPE_E_NOMEM, "avcodec_alloc_context3");
  int32_t result = 0;
  AVFrame *f = nullptr;
  dec->pkt_timebase = s->st->time_base;
  if (avcodec_parameters_to_context(dec, s->st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
    result = tppe_set_err(c, TPPE_E_DECODE, "grab: decoder open failed");
  } else if (av_seek_frame(c->fmt, -1, seek_us(c, ticks), AVSEEK_FLAG_BACKWARD) < 0) {
    result = tppe_set_err(c, TPPE_E_SEEK, "grab: seek failed");
  } else if (!(f = av_frame_alloc())) {
    result = tppe_set_err(c, TPPE_E_NOMEM, "av_frame_alloc");
  } else if ((result = decode_at(c, s, dec, f, ticks)) == 0) {
    SwsContext *sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                     AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The scaler's vector stores run past a row's end: it writes into a frame of FFmpeg's
    // own layout, whose rows are then packed into the caller's buffer.
    AVFrame *rgba = sws ? av_frame_alloc() : nullptr;
    if (rgba) {
      rgba->format = AV_PIX_FMT_RGBA;
      rgba->width = w;
      rgba->height = h;
    }
    if (!sws || !rgba || av_frame_get_buffer(rgba, 64) < 0 ||
        sws_scale(sws, f->data, f->linesize, 0, f->height, rgba->data, rgba->linesize) <= 0) {
      result = tppe_set_err(c, TPPE_E_DECODE, "grab: swscale");
    } else {
      // Frame rows are padded to a multiple of 64 bytes while the caller's are tight: at w = 100 a
      // source row spans 448 bytes, of which 400 are copied.
      av_image_copy_plane(buf, w * 4, rgba->data[0], rgba->linesize[0], w * 4, h);
    }
    av_frame_free(&rgba);
    sws_freeContext(sws);
  }
  av_frame_free(&f);
  avcodec_free_context(&dec);
  return result;
}

// Encodes the tightly packed RGBA picture as a single PNG packet and writes that to path. False on
// any failure, which makes tppe_grab_frame_to_file fall back to write_ppm.
bool write_png(const char *path, const uint8_t *rgba, int32_t w, int32_t h) {
  if (tppe::grab_png_disabled) return false;
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return false;
  AVCodecContext *enc = avcodec_alloc_context3(codec);
  AVFrame *f = av_frame_alloc();
  AVPacket *pkt = av_packet_alloc();
  bool ok = false;
  if (enc && f && pkt) {
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_RGBA;
    // Opening a video encoder requires a valid time base; the value has no bearing on a single
    // still picture.
    enc->time_base = AVRational{1, 25};
    f->format = AV_PIX_FMT_RGBA;
    f->width = w;
    f->height = h;
    // The frame only borrows the caller's pixels. No buffer reference is attached, so
    // av_frame_free below leaves them alone.
    f->data[0] = const_cast<uint8_t *>(rgba);
    f->linesize[0] = w * 4;
    if (avcodec_open2(enc, codec, nullptr) >= 0 && avcodec_send_frame(enc, f) >= 0 &&
        avcodec_receive_packet(enc, pkt) >= 0) {
      if (FILE *out = std::fopen(path, "wb")) {
        ok = std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), out) == static_cast<size_t>(pkt->size);
        // Buffered data may fail to reach the disk only at close, so fclose counts towards
        // success. It stands first in the expression so that it runs even after a short write.
        ok = std::fclose(out) == 0 && ok;
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&enc);
  return ok;
}

// 0, or -1 when the file cannot be opened or written.
int write_ppm(const char *path, const uint8_t *rgba, int32_t w, int32_t h) {
  FILE *out = std::fopen(path, "wb");
  if (!out) return -1;
  std::fprintf(out, "P6\n%d %d\n255\n", w, h);
  // Holds one output row: PPM has no alpha, so four source bytes shrink to three. If the
  // allocation fails, the loop is skipped and the file is still closed before -1 is returned.
  uint8_t *row = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * 3));
  bool ok = row != nullptr;
  for (int32_t y = 0; ok && y < h; y++) {
    // The offset is computed in 64 bits because it can exceed an int: row 20000 of a picture 30000
    // wide starts at byte 2400000000.
    const uint8_t *src = rgba + int64_t(y) * w * 4;
    for (int32_t x = 0; x < w; x++) std::memcpy(row + x * 3, src + x * 4, 3);
    ok = std::fwrite(row, 1, static_cast<size_t>(w) * 3, out) == static_cast<size_t>(w) * 3;
  }
  std::free(row);
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : -1;
}

// One source file of tppe_combine. pending means pkt holds a packet of the chosen stream that is
// still to be written; done is set once reading fails or ends, and next_packet then reads no more.
// When both pending flags are false, the copy is finished.
struct Input {
  AVFormatContext *fmt = nullptr;
  int stream = -1;
  AVPacket *pkt = nullptr;
  bool pending = false;
  bool done = false;
};

// Reads the next packet of the chosen stream into in->pkt; other streams' packets are dropped.
void next_packet(Input *in) {
  in->pending = false;
  while (!in->done) {
    av_packet_unref(in->pkt);
    if (av_read_frame(in->fmt, in->pkt) < 0) {
      in->done = true;
      return;
    }
    if (in->pkt->stream_index == in->stream) {
      in->pending = true;
      return;
    }
  }
}

// Works on an Input at any stage, even one never opened, because both calls accept null and reset
// the pointer. tppe_combine relies on this to clean up every path the same way.
void close_input(Input *in) {
  av_packet_free(&in->pkt);
  avformat_close_input(&in->fmt);
}

// Opens the file and picks its best stream of the given type. On failure the error text is set and
// whatever was opened stays in the Input for close_input to release.
int32_t open_input(Input *in, const char *path, AVMediaType type) {
  if (avformat_open_input(&in->fmt, path, nullptr, nullptr) < 0 || avformat_find_stream_info(in->fmt, nullptr) < 0)
    return combine_fail(TPPE_E_OPEN, "open %s", path);
  in->stream = av_find_best_stream(in->fmt, type, -1, -1, nullptr, 0);
  if (in->stream < 0)
    return combine_fail(TPPE_E_RANGE, type == AVMEDIA_TYPE_VIDEO ? "no video in %s" : "no audio in %s", path);
  return 0;
}

}  // namespace

extern "C" {

// Returns the byte count of the RGBA picture, or a negative code. With a null or too small buf it
// only reports the size, before any seek, so playback isn't disturbed: 1920 by 1080 gives 8294400.
// A width or height of zero or less takes the stream's own value, and negative ticks mean the
// current clock position.
int64_t tppe_grab_frame(tppe_ctx *c, int64_t ticks, int32_t width, int32_t height, uint8_t *buf, int64_t buf_size) {
  if (!c || !c->fmt) return TPPE_E_INVAL;
  tppe_slot *s = tppe::slot_at(c, c->sel_video);
  if (!s) return tppe_set_err(c, TPPE_E_RANGE, "grab: no video stream");
  if (width <= 0) width = s->st->codecpar->width;
  if (height <= 0) height = s->st->codecpar->height;
  if (width <= 0 || height <= 0) return TPPE_E_OPEN;
  int64_t needed = int64_t(width) * 4 * height;
  if (!buf || buf_size < needed) return needed;
  if (ticks < 0) ticks = tppe_clock_now(c);
  int32_t r = grab_into(c, s, ticks, width, height, buf);
  // Playback goes on where it was.
  tppe_seek_common(c, tppe_clock_now(c), 0, nullptr);
  return r < 0 ? r : needed;
}

// Calls tppe_grab_frame twice, first for the size and then for the pixels. Returns 1 when a PNG
// was written, 2 when it had to be a PPM, or an error code.
int32_t tppe_grab_frame_to_file(tppe_ctx *c, int64_t ticks, int32_t width, int32_t height, const char *path) {
  if (!c || !path) return TPPE_E_INVAL;
  int64_t n = tppe_grab_frame(c, ticks, width, height, nullptr, 0);
  if (n == 0) return TPPE_E_OPEN;
  if (n < 0) return static_cast<int32_t>(n);
  uint8_t *buf = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(n)));
  if (!buf) return TPPE_E_NOMEM;
  tppe_slot *s = tppe::slot_at(c, c->sel_video);
  // Must pick the same defaults as tppe_grab_frame, since the writers derive the row length of buf
  // from w.
  int32_t w = width > 0 ? width : s->st->codecpar->width;
  int32_t h = height > 0 ? height : s->st->codecpar->height;
  int64_t r = tppe_grab_frame(c, ticks, width, height, buf, n);
  int32_t result;
  if (r < 0) {
    result = static_cast<int32_t>(r);
  } else if (write_png(path, buf, w, h)) {
    result = 1;
  } else if (write_ppm(path, buf, w, h) == 0) {
    result = 2;
  } else {
    result = tppe_set_err(c, TPPE_E_DEMUX, "grab: cannot write %s", path);
  }
  std::free(buf);
  return result;
}

// Copies the best video stream of one file and the best audio stream of the other into a new file
// without re-encoding. Each stage runs only while result is 0, and the cleanup at the end is
// shared. The error text is cleared first, so it always belongs to the latest call.
int32_t tppe_combine(const char *video_path, const char *audio_path, const char *out_path, const char *format_name) {
  g_combine_err[0] = 0;
  if (!video_path || !audio_path || !out_path) return combine_fail(TPPE_E_INVAL, "null path");
  Input in[2];
  AVFormatContext *oc = nullptr;
  int32_t result = open_input(&in[0], video_path, AVMEDIA_TYPE_VIDEO);
  if (result == 0) result = open_input(&in[1], audio_path, AVMEDIA_TYPE_AUDIO);
  if (result == 0) {
    // If the requested format name is refused, the muxer is chosen from the output path instead.
    if (avformat_alloc_output_context2(&oc, nullptr, format_name, out_path) < 0 && format_name)
      avformat_alloc_output_context2(&oc, nullptr, nullptr, out_path);
    if (!oc) result = combine_fail(TPPE_E_OPEN, "no muxer for %s", out_path);
  }
  AVStream *outs[2] = {nullptr, nullptr};
  for (int i = 0; result == 0 && i < 2; i++) {
    AVStream *src = in[i].fmt->streams[in[i].stream];
    outs[i] = avformat_new_stream(oc, nullptr);
    if (!outs[i] || avcodec_parameters_copy(outs[i]->codecpar, src->codecpar) < 0) {
      result = combine_fail(TPPE_E_NOMEM, "stream copy");
      break;
    }
    // Codec tags are specific to a container, so the source's tag may be invalid in the output.
    // Zero lets the muxer choose its own.
    outs[i]->codecpar->codec_tag = 0;
    outs[i]->time_base = src->time_base;
    in[i].pkt = av_packet_alloc();
    if (!in[i].pkt) result = combine_fail(TPPE_E_NOMEM, "stream copy");
  }
  // These two flags record how far the output got: the trailer is written only after a header, and
  // the file is closed only if it was opened here.
  bool opened = false;
  bool header = false;
  if (result == 0 && !(oc->oformat->flags & AVFMT_NOFILE)) {
    if (avio_open(&oc->pb, out_path, AVIO_FLAG_WRITE) < 0) result = combine_fail(TPPE_E_DEMUX, "cannot write %s", out_path);
    else opened = true;
  }
  if (result == 0) {
    if (avformat_write_header(oc, nullptr) < 0) result = combine_fail(TPPE_E_OPEN, "write_header");
    else header = true;
  }
  if (header) {
    next_packet(&in[0]);
    next_packet(&in[1]);
    while (in[0].pending || in[1].pending) {
      // Writes the packet with the earlier decode time first. Video 3000 at 1/90000 is 33 ms and
      // audio 1024 at 1/48000 is 21 ms, so audio goes first. Ties and packets without a dts go to
      // video; once one input runs out, the other is simply emptied.
      int take = in[0].pending ? 0 : 1;
      if (in[0].pending && in[1].pending) {
        const AVPacket *v = in[0].pkt, *a = in[1].pkt;
        AVRational vtb = in[0].fmt->streams[in[0].stream]->time_base;
        AVRational atb = in[1].fmt->streams[in[1].stream]->time_base;
        if (v->dts != AV_NOPTS_VALUE && a->dts != AV_NOPTS_VALUE && av_compare_ts(v->dts, vtb, a->dts, atb) > 0)
          take = 1;
      }
      Input *src = &in[take];
      // The output time base is read here, not remembered from setup, because
      // avformat_write_header may replace the one requested.
      av_packet_rescale_ts(src->pkt, src->fmt->streams[src->stream]->time_base, outs[take]->time_base);
      src->pkt->stream_index = outs[take]->index;
      // The byte position referred to the source file; -1 marks it as unknown.
      src->pkt->pos = -1;
      // Takes over the packet's reference and leaves the packet blank, so next_packet can reuse it
      // at once.
      if (av_interleaved_write_frame(oc, src->pkt) < 0) {
        result = combine_fail(TPPE_E_DEMUX, "write_frame");
        break;
      }
      next_packet(src);
    }
    // Runs after a failed write too, as a written header calls for a trailer. It also flushes
    // packets still queued for interleaving, so it must come before the file is closed.
    av_write_trailer(oc);
  }
  if (oc) {
    if (opened) avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
  close_input(&in[0]);
  close_input(&in[1]);
  return result;
}

const char *tppe_combine_last_error(void) { return g_combine_err; }

// Decodes the video stream from its start and stores one checksum line per frame in c->md5, for
// tppe_framemd5_text to return. Unlike a grab it uses the slot's own decoder and moves the
// playback position. Returns 0 if at least one frame was hashed, 2 if none was, or an error code.
int32_t tppe_framemd5(tppe_ctx *c, int32_t stream_index, const char *pix_fmt_name) {
  if (!c) return TPPE_E_INVAL;
  if (stream_index < 0 || stream_index >= c->nb_slots) return TPPE_E_RANGE;
  tppe_slot *s = &c->slots[stream_index];
  if (s->kind != TPPE_KIND_VIDEO) return TPPE_E_INVAL;
  // AV_PIX_FMT_NONE stands for no conversion: frames are hashed in the format the decoder
  // delivers.
  AVPixelFormat target = AV_PIX_FMT_NONE;
  if (pix_fmt_name && *pix_fmt_name) {
    target = av_get_pix_fmt(pix_fmt_name);
    if (target == AV_PIX_FMT_NONE) return TPPE_E_INVAL;
  }
  // Hashing needs pixels in ordinary memory, so unless a software decoder is already open, any
  // hardware session is closed and the slot is switched to software.
  if (!(s->dec_open && s->dec_sw && s->dec)) {
    const tppe_backend *be = c->backend;
    if (s->hw && be && be->hw_close) be->hw_close(be->ctx, s->hw);
    s->hw = nullptr;
    s->dec_sw = 1;
    s->dec_open = 0;
    int32_t r = tppe_decoder_open(c, s, 1);
    if (r < 0) return r;
  }
  // Frames and packets left from earlier playback must go before the seek, or they would be hashed
  // ahead of the first frame.
  avcodec_flush_buffers(s->dec);
  tppe_q_clear(&s->q);
  av_packet_free(&c->pending_pkt);
  if (av_seek_frame(c->fmt, -1, c->start_raw_us, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(c->fmt, s->index, 0, AVSEEK_FLAG_BACKWARD);

  const AVStream *st = s->st;
  AVRational fr = st->avg_frame_rate;
  // One tick is one frame when the average rate is known, so 25 fps gives 1/25 and timestamps
  // count frames. Otherwise the stream's time base is kept.
  AVRational tb = fr.num > 0 && fr.den > 0 ? AVRational{fr.den, fr.num} : st->time_base;
  AVRational sar = st->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
  tppe_buf *out = &c->md5;
  tppe_buf_reset(out);
  char header[768];
  std::snprintf(header, sizeof header,
                "#format: frame checksums\n#version: 2\n#hash: MD5\n#software: Lavf63.1.102\n#tb 0: %d/%d\n"
                "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n#sar 0: %d/%d\n"
                "#stream#, dts,        pts, duration,     size, hash\n",
                tb.num, tb.den, st->codecpar->width, st->codecpar->height, sar.num, sar.den);
  tppe_buf_puts(out, header);

  AVPacket *pkt = av_packet_alloc();
  AVFrame *f = av_frame_alloc();
  AVFrame *conv = av_frame_alloc();
  if (!pkt || !f || !conv) {
    av_packet_free(&pkt);
    av_frame_free(&f);
    av_frame_free(&conv);
    return tppe_set_err(c, TPPE_E_NOMEM, "framemd5");
  }
  SwsContext *sws = nullptr;
  int sws_fmt = -1, sws_w = 0, sws_h = 0;
  uint8_t *packed = nullptr;
  int packed_cap = 0;
  int64_t written = 0;
  for (int steps = 0; steps < kChecksumSteps;) {
    int r = avcodec_receive_frame(s->dec, f);
    if (r == AVERROR(EAGAIN)) {
      steps++;
      if (tppe::read_packet(c, pkt) < 0) {
        // Starts draining. The held-back frames come out on the next passes, then the end-of-file
        // code ends the loop.
        if (avcodec_send_packet(s->dec, nullptr) < 0) break;
        continue;
      }
      if (pkt->stream_index == s->index) avcodec_send_packet(s->dec, pkt);
      av_packet_unref(pkt);
      continue;
    }
    if (r < 0) break;
    // Without any timestamp, the number of frames written so far stands in.
    int64_t t = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp
                : f->pts != AV_NOPTS_VALUE                ? f->pts
                                                          : written;
    // For example, 7200 at 1/90000 with a 1/25 tick becomes 2.
    int64_t pts = av_rescale_q(t, st->time_base, tb);
    const AVFrame *pic = f;
    if (target != AV_PIX_FMT_NONE && target != f->format) {
      // The scaler is kept between frames and rebuilt only when the decoded format or size changes
      // within the stream.
      if (!sws || sws_fmt != f->format || sws_w != f->width || sws_h != f->height) {
        sws_freeContext(sws);
        sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                             target, SWS_BILINEAR, nullptr, nullptr, nullptr);
        sws_fmt = f->format;
        sws_w = f->width;
        sws_h = f->height;
      }
      // Drops the previous picture's buffer and resets the fields, which is why format and size
      // are set again for each frame.
      av_frame_unref(conv);
      conv->format = target;
      conv->width = f->width;
      conv->height = f->height;
      if (!sws || av_frame_get_buffer(conv, 64) < 0 ||
          sws_scale(sws, f->data, f->linesize, 0, f->height, conv->data, conv->linesize) <= 0)
        break;
      pic = conv;
    }
    AVPixelFormat pf = static_cast<AVPixelFormat>(pic->format);
    // Alignment 1 means rows without padding, so the hash covers only picture bytes and doesn't
    // depend on the decoder's row stride. A 1920 by 1080 yuv420p frame gives 3110400.
    int size = av_image_get_buffer_size(pf, pic->width, pic->height, 1);
    if (size < 0) break;
    // The buffer only grows, so frames of equal or smaller size reuse it.
    if (size > packed_cap) {
      av_free(packed);
      packed = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(size)));
      packed_cap = packed ? size : 0;
      if (!packed) break;
    }
    av_image_copy_to_buffer(packed, size, pic->data, pic->linesize, pf, pic->width, pic->height, 1);
    uint8_t digest[16] = {0};
    if (AVMD5 *md5 = av_md5_alloc()) {
      av_md5_init(md5);
      av_md5_update(md5, packed, static_cast<size_t>(size));
      av_md5_final(md5, digest);
      av_free(md5);
    }
    // Room for 32 digits and the terminator. Each snprintf writes two digits and a null that the
    // next one overwrites.
    char hex[33];
    for (int i = 0; i < 16; i++) std::snprintf(hex + i * 2, 3, "%02x", digest[i]);
    tppe_buf_printf(out, "0, %10lld, %10lld, %8lld, %8d, %s\n", static_cast<long long>(pts),
                    static_cast<long long>(pts), 1LL, size, hex);
    written++;
    steps++;
    av_frame_unref(f);
  }
  av_free(packed);
  sws_freeContext(sws);
  av_packet_free(&pkt);
  av_frame_free(&f);
  av_frame_free(&conv);
  return written > 0 ? 0 : 2;
}

// The text stays owned by c->md5, which the next tppe_framemd5 run resets. Gives an empty string
// for a null context or before there is any text.
const char *tppe_framemd5_text(tppe_ctx *c) { return c && c->md5.data ? c->md5.data : ""; }

}  // extern "C"
