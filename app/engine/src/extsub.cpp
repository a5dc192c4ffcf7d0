// Subtitle files beside the medium (by path or through a caller's byte source) and the event
// calls that read cues as JSON instead of bitmaps.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns subtitle files into cue lists and hands those cues out as JSON or plain text. Both ways of
// adding a file end in load_input, which decodes the whole file at once into a new slot, while the
// opened input stays in c->ext until tppe_more_close. Reading then goes two ways:
// tppe_next_subtitle walks one slot with a cursor, and the tppe_sub_ calls use one event number
// that runs through the subtitle slots in table order. A cursor of -1 means "place me from the
// last seek", which is what tppe_more_on_seek sets.
constexpr int32_t kMaxCues = 4096;
// Counts packets of all streams in the file, since reads goes up before the stream is compared.
constexpr int64_t kMaxPackets = 200000;
constexpr int32_t kIoBuffer = 32768;

// Packet data need not end in a zero byte, so the copy adds one. Gives null when memory runs out;
// tail_json later writes a null string as an empty one.
char *dup_n(const char *s, size_t n) {
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// Maps the caller's convention (positive count, 0 at the end, negative on failure) to FFmpeg's,
// which wants AVERROR_EOF for the end and not 0.
int ext_read(void *opaque, uint8_t *buf, int size) {
  auto *e = static_cast<tppe_ext_input *>(opaque);
  int32_t r = e->io.read(e->io.ctx, buf, size);
  if (r > 0) return r;
  return r == 0 ? AVERROR_EOF : AVERROR(EIO);
}

int64_t ext_seek(void *opaque, int64_t offset, int whence) {
  auto *e = static_cast<tppe_ext_input *>(opaque);
  // AVSEEK_SIZE asks for the length and moves nothing, so it must be answered before the request
  // could reach the caller's seek.
  if (whence == AVSEEK_SIZE) return e->io.size ? e->io.size(e->io.ctx) : -1;
  return e->io.seek ? e->io.seek(e->io.ctx, offset, whence) : -1;
}

void free_ext_io(tppe_ext_input *e) {
  if (e->avio) {
    // avio_context_free leaves the buffer alone, so it goes first. It is taken from the context
    // because FFmpeg may have replaced the one allocated at the start.
    av_freep(&e->avio->buffer);
    avio_context_free(&e->avio);
  }
}

// Returns the new slot's index or a negative error. On error fmt is still the caller's to close,
// and nb_slots, raised as the last step, leaves the slot table as it was.
int32_t load_input(tppe_ctx *c, AVFormatContext *fmt, const char *name) {
  if (avformat_find_stream_info(fmt, nullptr) < 0) return tppe_set_err(c, TPPE_E_OPEN, "external subtitle: no stream info");
  int si = av_find_best_stream(fmt, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  if (si < 0) return tppe_set_err(c, TPPE_E_OPEN, "external subtitle: no subtitle stream");
  if (c->nb_slots >= TPPE_MAX_STREAMS) return tppe_set_err(c, TPPE_E_NOMEM, "external subtitle: stream table full");
  AVStream *st = fmt->streams[si];
  const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return tppe_set_err(c, TPPE_E_DECODE, "external subtitle: no decoder");
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  if (!dec) return TPPE_E_NOMEM;
  if (avcodec_parameters_to_context(dec, st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    return tppe_set_err(c, TPPE_E_DECODE, "external subtitle: decoder open failed");
  }
  dec->pkt_timebase = st->time_base;
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) {
    avcodec_free_context(&dec);
    return TPPE_E_NOMEM;
  }
  int32_t index = c->nb_slots;
  tppe_slot *s = &c->slots[index];
  *s = tppe_slot{};
  s->index = index;
  s->kind = TPPE_KIND_SUBTITLE;
  // The stream belongs to fmt, so this pointer holds as long as that input stays open; this is why
  // both callers keep fmt in c->ext.
  s->st = st;
  s->external = 1;
  s->file = std::string(name ? name : "external").substr(0, 255);
  AVRational tb = st->time_base;
  int64_t reads = 0;
  while (reads < kMaxPackets && av_read_frame(fmt, pkt) >= 0) {
    reads++;
    if (pkt->stream_index == si) {
      AVSubtitle sub;
      int got = 0;
      if (avcodec_decode_subtitle2(dec, &sub, &got, pkt) >= 0 && got) {
        if (s->nb_cues < kMaxCues) {
          tppe_cue q{};
          q.stream = index;
          int64_t raw = pkt->pts;
          // The decoder's own time is in microseconds. It is brought to the stream's time base
          // because the tppe_ts call below expects that unit.
          if (raw == AV_NOPTS_VALUE && sub.pts != AV_NOPTS_VALUE)
            raw = av_rescale_q(sub.pts, AVRational{1, AV_TIME_BASE}, tb);
          q.start = tppe_ts(tb.num, tb.den, raw);
          int64_t dur = pkt->duration > 0 ? tppe_ts(tb.num, tb.den, pkt->duration) : 0;
          // Without a packet duration, the display times in milliseconds serve: 0 to 2500 gives
          // 2500 * 10000 = 25000000 ticks. If that fails too, the cue gets 30000000 ticks, three
          // seconds.
          if (dur <= 0 && sub.end_display_time > sub.start_display_time)
            dur = int64_t(sub.end_display_time - sub.start_display_time) * 10000;
          if (dur <= 0) dur = 30000000;
          q.end = q.start + dur;
          // text keeps the raw packet payload, while ass keeps what the decoder made of it, from
          // the first rectangle alone.
          q.text = dup_n(reinterpret_cast<const char *>(pkt->data), size_t(pkt->size));
          if (sub.num_rects > 0 && sub.rects[0]->ass) q.ass = dup_n(sub.rects[0]->ass, std::strlen(sub.rects[0]->ass));
          // On a nonzero return the strings still belong to this function and must be freed here.
          if (tppe_cue_append(s, &q) != 0) tppe_cue_free(&q);
        }
        avsubtitle_free(&sub);
      }
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  c->cursors[index] = -1;
  c->nb_slots++;
  return index;
}

// The slot and event number within it for a global event number; null when out of range.
tppe_slot *event_at(tppe_ctx *c, int32_t n, int32_t *k) {
  if (n < 0) return nullptr;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    if (s->kind != TPPE_KIND_SUBTITLE) continue;
    if (n < s->nb_cues) {
      *k = n;
      return s;
    }
    // With slots of 3 and 5 cues, event 4 passes the first slot as 4 - 3 = 1 and so becomes cue 1
    // of the second.
    n -= s->nb_cues;
  }
  return nullptr;
}

// Loads at most one slot per call, the first subtitle slot without cues; tppe_sub_count goes
// through them all.
void load_if_empty(tppe_ctx *c) {
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    if (s->kind == TPPE_KIND_SUBTITLE && s->nb_cues == 0) {
      tppe_subs_load(c, s);
      return;
    }
  }
}

// Leaves the JSON object open so that callers can add fields before tail_json closes it. The delay
// is added to the output alone; stored cue times stay undelayed.
void head_json(tppe_buf *b, const tppe_cue &q, int32_t stream, int64_t delay) {
  tppe_buf_printf(b, "{\"stream\":%d,\"start_ticks\":%lld,\"end_ticks\":%lld,\"kind\":\"%s\"", stream,
                  static_cast<long long>(q.start + delay), static_cast<long long>(q.end + delay),
                  q.kind == 1 ? "image" : "text");
}

void tail_json(tppe_buf *b, const tppe_cue &q) {
  tppe_buf_puts(b, ",\"text\":");
  tppe_buf_json_str(b, q.text ? q.text : "");
  tppe_buf_puts(b, ",\"ass\":");
  tppe_buf_json_str(b, q.ass ? q.ass : "");
  tppe_buf_puts(b, "}");
}

}  // namespace

void tppe_more_close(tppe_ctx *c) {
  for (int32_t i = 0; i < c->nb_ext; i++) {
    tppe_ext_input *e = &c->ext[i];
    if (e->fmt) {
      // An input with custom I/O has its context in e->avio. It is detached here and freed by
      // free_ext_io after the close, so that it has one owner.
      if (e->fmt->flags & AVFMT_FLAG_CUSTOM_IO) e->fmt->pb = nullptr;
      avformat_close_input(&e->fmt);
    }
    free_ext_io(e);
  }
  c->nb_ext = 0;
}

extern "C" {

int32_t tppe_add_external_subtitle(tppe_ctx *c, const char *path) {
  if (!c || !path || !*path) return TPPE_E_INVAL;
  if (c->nb_ext >= TPPE_MAX_EXTERNAL) return tppe_set_err(c, TPPE_E_NOMEM, "external subtitle: 8 already added");
  AVFormatContext *fmt = nullptr;
  int r = avformat_open_input(&fmt, path, nullptr, nullptr);
  if (r < 0) return tppe_set_err_av(c, TPPE_E_OPEN, r, "external subtitle open");
  const char *slash = std::strrchr(path, '/');
  int32_t idx = load_input(c, fmt, slash ? slash + 1 : path);
  if (idx < 0) {
    avformat_close_input(&fmt);
    return idx;
  }
  // The entry is claimed after loading has succeeded, so a failed file uses up none of the places.
  tppe_ext_input *e = &c->ext[c->nb_ext++];
  *e = tppe_ext_input{};
  e->fmt = fmt;
  e->slot = idx;
  return idx;
}

int32_t tppe_add_external_subtitle_io(tppe_ctx *c, const tppe_io *io, const char *name) {
  if (!c || !io || !io->read) return TPPE_E_INVAL;
  if (c->nb_ext >= TPPE_MAX_EXTERNAL) return tppe_set_err(c, TPPE_E_NOMEM, "external subtitle: 8 already added");
  // Filled in place because its address becomes the opaque pointer of ext_read and ext_seek and
  // must not change while the input is open. nb_ext rises at the very end, so a failed attempt
  // leaves the entry free for the next one.
  tppe_ext_input *e = &c->ext[c->nb_ext];
  *e = tppe_ext_input{};
  e->io = *io;
  uint8_t *buf = static_cast<uint8_t *>(av_malloc(kIoBuffer));
  if (!buf) return TPPE_E_NOMEM;
  e->avio = avio_alloc_context(buf, kIoBuffer, 0, e, ext_read, nullptr, io->seek ? ext_seek : nullptr);
  if (!e->avio) {
    av_free(buf);
    return TPPE_E_NOMEM;
  }
  AVFormatContext *fmt = avformat_alloc_context();
  if (!fmt) {
    free_ext_io(e);
    return TPPE_E_NOMEM;
  }
  fmt->pb = e->avio;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The bytes come from pb; the name merely helps FFmpeg pick a demuxer by its extension.
  int r = avformat_open_input(&fmt, name && *name ? name : "sub.srt", nullptr, nullptr);
  if (r < 0) {
    // A failed open frees the format context but leaves the caller's I/O context.
    free_ext_io(e);
    return tppe_set_err_av(c, TPPE_E_OPEN, r, "external subtitle (io) open");
  }
  int32_t idx = load_input(c, fmt, name ? name : "external");
  if (idx < 0) {
    fmt->pb = nullptr;
    avformat_close_input(&fmt);
    free_ext_io(e);
    return idx;
  }
  e->fmt = fmt;
  e->slot = idx;
  c->nb_ext++;
  return idx;
}

// Returns 0 with one cue in buf, 2 when no cues are left, or a negative error. A negative stream
// means the selected subtitle stream.
int32_t tppe_next_subtitle(tppe_ctx *c, int32_t stream, char *buf, int32_t size) {
  if (!c || !buf || size <= 0) return TPPE_E_INVAL;
  if (stream < 0) {
    stream = c->sel_sub;
    if (stream < 0) return TPPE_E_RANGE;
  }
  if (stream >= c->nb_slots || c->slots[stream].kind != TPPE_KIND_SUBTITLE) return TPPE_E_RANGE;
  tppe_slot *s = &c->slots[stream];
  tppe_subs_load(c, s);
  int32_t k = c->cursors[stream];
  if (k == -1) {
    // Finds the first cue that ends after the landing point, so one already on show there is
    // included. With ends at 10000000 and 30000000, no delay and a landing at 20000000, k becomes
    // 1.
    int64_t landed = c->stats.last_seek_landed;
    k = 0;
    while (k < s->nb_cues && s->cues[k].end + c->sub_delay <= landed) k++;
    if (k >= s->nb_cues) {
      c->cursors[stream] = s->nb_cues;
      return 2;
    }
  }
  if (k >= s->nb_cues) {
    c->cursors[stream] = k;
    return 2;
  }
  tppe_buf b{};
  head_json(&b, s->cues[k], stream, c->sub_delay);
  tail_json(&b, s->cues[k]);
  int32_t r;
  // The strict comparison leaves room for the final zero: 99 characters need a size of 100. If it
  // does not fit, the cursor stays on this cue, so a call with a larger buffer gets the same one.
  if (b.data && b.len < size_t(size)) {
    std::memcpy(buf, b.data, b.len + 1);
    c->cursors[stream] = k + 1;
    r = 0;
  } else {
    c->cursors[stream] = k;
    r = TPPE_E_INVAL;
  }
  tppe_buf_free(&b);
  return r;
}

void tppe_more_on_seek(tppe_ctx *c) {
  if (!c) return;
  for (int32_t &k : c->cursors) k = -1;
  c->epoch++;
}

int32_t tppe_sub_count(tppe_ctx *c) {
  if (!c) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    if (s->kind != TPPE_KIND_SUBTITLE) continue;
    if (s->nb_cues == 0) tppe_subs_load(c, s);
    n += s->nb_cues;
  }
  return n;
}

// Loads nothing, so the number is looked up among cues already held.
int32_t tppe_sub_index_at(tppe_ctx *c, int32_t n) {
  if (!c) return -1;
  int32_t k;
  tppe_slot *s = event_at(c, n, &k);
  return s ? s->index : -1;
}

// The string lives in c->events and is overwritten by the next call. An event number out of range
// gives an empty object.
const char *tppe_sub_json(tppe_ctx *c, int32_t n) {
  if (!c) return "{}";
  load_if_empty(c);
  tppe_buf_reset(&c->events);
  int32_t k;
  tppe_slot *s = event_at(c, n, &k);
  if (!s) return "{}";
  const tppe_cue &q = s->cues[k];
  head_json(&c->events, q, s->index, c->sub_delay);
  bool img = q.kind == 1;
  tppe_buf_printf(&c->events, ",\"w\":%d,\"h\":%d,\"x\":%d,\"y\":%d", img ? q.width : 0, img ? q.height : 0,
                  img ? q.x : 0, img ? q.y : 0);
  tail_json(&c->events, q);
  return c->events.data ? c->events.data : "{}";
}

// Returns the cue's own string, not a copy, and prefers text to ass.
const char *tppe_sub_text(tppe_ctx *c, int32_t n) {
  if (!c) return "";
  load_if_empty(c);
  int32_t k;
  tppe_slot *s = event_at(c, n, &k);
  if (!s) return "";
  const tppe_cue &q = s->cues[k];
  if (q.text) return q.text;
  if (q.ass) return q.ass;
  return "";
}

}  // extern "C"
