// Media info, stream, status and buffer-status JSON, and the simple numeric getters.
#include "internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// A missing key, or a null dictionary, reads as an empty string, so callers can pass the result
// straight to the string writers. The pointer belongs to the dictionary entry and lives only as
// long as that does. Flags of 0 make av_dict_get match the whole key, ignoring case.
const char *meta(const AVDictionary *d, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

// Copies the text to malloc storage that outlives the working buffer; build_caches later releases
// it with free. A buffer without data becomes an empty array. The result is null when the
// allocation fails.
char *dup_text(const tppe_buf &b) {
  const char *s = b.data ? b.data : "[]";
  size_t n = std::strlen(s);
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (out) std::memcpy(out, s, n + 1);
  return out;
}

// Both arrays are rendered through one local buffer, which is reset between them and freed at the
// end. The old strings are freed and nulled first, so a repeated call neither leaks nor leaves
// stale pointers. If a copy fails its pointer stays null, and the next tppe_info_json tries again.
void build_caches(tppe_ctx *c) {
  std::free(c->chapters_json);
  std::free(c->attachments_json);
  c->chapters_json = c->attachments_json = nullptr;
  tppe_buf b{};
  tppe_buf_puts(&b, "[");
  // The context is tested in the loop condition, so without a demuxer the brackets still get
  // written and the result is an empty array.
  for (unsigned i = 0; c->fmt && i < c->fmt->nb_chapters; i++) {
    const AVChapter *ch = c->fmt->chapters[i];
    tppe_buf_puts(&b, i ? ",{\"title\":" : "{\"title\":");
    tppe_buf_json_str(&b, meta(ch->metadata, "title"));
    tppe_buf_printf(&b, ",\"start_ticks\":%lld,\"end_ticks\":%lld}",
                    static_cast<long long>(tppe_pts(c, ch->time_base.num, ch->time_base.den, ch->start)),
                    static_cast<long long>(tppe_pts(c, ch->time_base.num, ch->time_base.den, ch->end)));
  }
  tppe_buf_puts(&b, "]");
  c->chapters_json = dup_text(b);
  tppe_buf_reset(&b);
  tppe_buf_puts(&b, "[");
  // The comma depends on what was written, not on i, because other streams are skipped: with video
  // in slot 0, audio in 1 and an attachment in 2, the first object written has i = 2 and must not
  // get a comma.
  bool any = false;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    const AVStream *st = c->slots[i].st;
    if (!st || st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
    // This index is the slot number, not the attachment number that tppe_attachment_field and
    // tppe_attachment_data take. The first attachment in slot 2 is listed here as 2 and fetched
    // there as 0.
    tppe_buf_printf(&b, "%s{\"index\":%d,\"filename\":", any ? "," : "", i);
    tppe_buf_json_str(&b, meta(st->metadata, "filename"));
    tppe_buf_puts(&b, ",\"mimetype\":");
    tppe_buf_json_str(&b, meta(st->metadata, "mimetype"));
    tppe_buf_printf(&b, ",\"bytes\":%lld}", static_cast<long long>(st->codecpar->extradata_size));
    any = true;
  }
  tppe_buf_puts(&b, "]");
  c->attachments_json = dup_text(b);
  tppe_buf_free(&b);
}

// The stream's own figure wins when it is positive. Otherwise the pixel format decides, with 8 as
// the floor: a 10-bit format gives 10, while an unknown one has depth 0 and gives 8.
int32_t bit_depth(const AVCodecParameters *cp) {
  if (cp->bits_per_raw_sample > 0) return cp->bits_per_raw_sample;
  int32_t d = tppe::pixfmt_depth(cp->format);
  return d > 8 ? d : 8;
}

// Appends a member with its leading comma, so it must be called inside an open object that already
// has one. The mastering, cll and dovi members appear only when their flags are set, so readers
// must treat each as optional.
void put_hdr(tppe_buf *b, const tppe_slot *s) {
  const tppe_hdr_meta &m = s->hdr;
  if (!m.present) {
    tppe_buf_puts(b, ",\"hdr\":null");
    return;
  }
  // Any code other than 1 or 2 is named sdr; the raw code is written beside it, so the distinction
  // is not lost.
  const char *name = m.transfer == 1 ? "pq" : m.transfer == 2 ? "hlg" : "sdr";
  tppe_buf_printf(b, ",\"hdr\":{\"transfer\":\"%s\",\"transfer_code\":%d,\"primaries\":%d,\"matrix\":%d,\"full_range\":%d",
                  name, m.transfer, m.primaries, m.matrix, m.full_range);
  if (m.has_mastering)
    tppe_buf_printf(b,
                    ",\"mastering\":{\"prim_x\":[%d,%d,%d],\"prim_y\":[%d,%d,%d],\"wp_x\":%d,\"wp_y\":%d,"
                    "\"min_lum\":%lld,\"max_lum\":%lld}",
                    m.prim_x[0], m.prim_x[1], m.prim_x[2], m.prim_y[0], m.prim_y[1], m.prim_y[2], m.wp_x, m.wp_y,
                    static_cast<long long>(m.min_lum), static_cast<long long>(m.max_lum));
  if (m.has_cll) tppe_buf_printf(b, ",\"cll\":{\"max_cll\":%d,\"max_fall\":%d}", m.max_cll, m.max_fall);
  if (m.has_dovi)
    tppe_buf_printf(b, ",\"dovi\":{\"profile\":%d,\"level\":%d,\"bl_compatibility_id\":%d,\"rpu_present\":%d}",
                    m.dv_profile, m.dv_level, m.dv_bl_signal_compatibility_id, m.dv_rpu_present);
  tppe_buf_puts(b, "}");
}

// The values are slot numbers, and -1 means that nothing is selected for that role.
void put_selected(tppe_buf *b, const tppe_ctx *c) {
  tppe_buf_printf(b, "{\"video\":%d,\"audio\":%d,\"sub_primary\":%d,\"sub_secondary\":%d}", c->sel_video,
                  c->sel_audio, c->sel_sub, c->sel_sub2);
}

// Returns the buffer's own storage, not a copy: the text lasts until that buffer is next reset,
// written or freed.
const char *text_or(const tppe_buf &b, const char *fallback) { return b.data ? b.data : fallback; }

}  // namespace

extern "C" {

// Appends one object without resetting the buffer, which lets tppe_info_json build its stream
// array in place. A range error returns before anything is written, so the buffer is then
// unchanged.
int32_t tppe_stream_json_into(tppe_ctx *c, tppe_buf *b, int32_t index) {
  const tppe_slot *s = tppe::slot_at(c, index);
  if (!s || !b) return TPPE_E_RANGE;
  const AVStream *st = s->st;
  const AVCodecParameters *cp = st->codecpar;
  // The descriptor is null for a codec id FFmpeg does not know, hence the fallback name below.
  const AVCodecDescriptor *d = avcodec_descriptor_get(cp->codec_id);
  // Attachments keep kind 0 in the slot table but are named as ffprobe names them.
  const char *kind = cp->codec_type == AVMEDIA_TYPE_ATTACHMENT ? "attachment" : tppe_kind_name(s->kind);
  tppe_buf_printf(b, "{\"index\":%d,\"kind\":\"%s\",\"codec\":", index, kind);
  tppe_buf_json_str(b, d ? d->name : "unknown");
  tppe_buf_printf(b, ",\"profile\":%d,\"level\":%d,\"bit_rate\":%lld", cp->profile, cp->level,
                  static_cast<long long>(cp->bit_rate));
  tppe_buf_puts(b, ",\"language\":");
  tppe_buf_json_str(b, meta(st->metadata, "language"));
  tppe_buf_puts(b, ",\"title\":");
  tppe_buf_json_str(b, meta(st->metadata, "title"));
  unsigned disp = static_cast<unsigned>(st->disposition);
  tppe_buf_printf(b, ",\"disposition\":%u,\"forced\":%d", disp, (disp & AV_DISPOSITION_FORCED) ? 1 : 0);
  // Only a stream whose decoder could not open says so; the others keep their members.
  if (s->unusable) tppe_buf_puts(b, ",\"unusable\":1");
  if (s->kind == TPPE_KIND_SUBTITLE) {
    tppe_buf_printf(b, ",\"external\":%d,\"file\":", s->external);
    tppe_buf_json_str(b, s->file.c_str());
    bool image = cp->codec_id == AV_CODEC_ID_DVB_SUBTITLE || cp->codec_id == AV_CODEC_ID_XSUB ||
                 cp->codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE;
    tppe_buf_printf(b, ",\"image_subtitle\":%d,\"cues_cut\":%d", image ? 1 : 0, s->cues_cut);
  } else if (s->kind == TPPE_KIND_AUDIO) {
    char layout[128];
    // The text is emptied both before the call and after a failure, so a layout that cannot be
    // described is written as an empty string.
    layout[0] = 0;
    if (av_channel_layout_describe(&cp->ch_layout, layout, sizeof layout) < 0) layout[0] = 0;
    tppe_buf_printf(b, ",\"sample_rate\":%d,\"channels\":%d,\"sample_fmt\":%d,\"layout\":", cp->sample_rate,
                    cp->ch_layout.nb_channels, cp->format);
    tppe_buf_json_str(b, layout);
  } else if (s->kind == TPPE_KIND_VIDEO) {
    // As ffprobe reports it: the container's value, else the bitstream's (MPEG-2 and H.264
    // carry it there).
    AVRational sar = av_guess_sample_aspect_ratio(c->fmt, const_cast<AVStream *>(st), nullptr);
    // The ratios go out as fractions to stay exact, for instance 24000/1001 instead of a rounded
    // 23.976. An unknown ratio can have a zero in it, so readers must check before dividing.
    tppe_buf_printf(b, ",\"width\":%d,\"height\":%d,\"pix_fmt\":%d,\"sar\":\"%d/%d\",\"fps\":\"%d/%d\",\"bit_depth\":%d",
                    cp->width, cp->height, cp->format, sar.num, sar.den,
                    st->avg_frame_rate.num, st->avg_frame_rate.den, bit_depth(cp));
    put_hdr(b, s);
    tppe_buf_printf(b, ",\"hdr10plus_present\":%d", s->hdr10plus);
  }
  tppe_buf_puts(b, "}");
  return 0;
}

// The text lives in the info buffer, which tppe_info_json and tppe_status_json also use; a call to
// any of the three overwrites what the others returned.
const char *tppe_stream_json(tppe_ctx *c, int32_t index) {
  if (!c || !tppe::slot_at(c, index)) return "{}";
  // The reset is needed here because tppe_stream_json_into only appends.
  tppe_buf_reset(&c->info);
  tppe_stream_json_into(c, &c->info, index);
  return text_or(c->info, "{}");
}

const char *tppe_info_json(tppe_ctx *c) {
  if (!c) return "{}";
  // Chapters and attachments are rendered once and kept, while the streams, selection and byte
  // count below are written afresh on each call. Code that changes chapters or attachments later
  // would have to drop these caches.
  if (!c->chapters_json || !c->attachments_json) build_caches(c);
  tppe_buf *b = &c->info;
  tppe_buf_reset(b);
  const AVFormatContext *f = c->fmt;
  tppe_buf_puts(b, "{\"format\":{\"format_name\":");
  tppe_buf_json_str(b, f && f->iformat && f->iformat->name ? f->iformat->name : "");
  tppe_buf_puts(b, ",\"title\":");
  tppe_buf_json_str(b, f ? meta(f->metadata, "title") : "");
  tppe_buf_printf(b, ",\"duration_ticks\":%lld,\"bitrate\":%lld,\"start_time_ticks\":%lld,\"nb_streams\":%d,\"probe_score\":%d}",
                  static_cast<long long>(c->duration_ticks), static_cast<long long>(f ? f->bit_rate : 0),
                  static_cast<long long>(c->start_ticks), c->nb_slots, f ? f->probe_score : 0);
  tppe_buf_puts(b, ",\"chapters\":");
  // A cache is still null here if its allocation failed; the empty array keeps the document well
  // formed.
  tppe_buf_puts(b, c->chapters_json ? c->chapters_json : "[]");
  tppe_buf_puts(b, ",\"attachments\":");
  tppe_buf_puts(b, c->attachments_json ? c->attachments_json : "[]");
  tppe_buf_puts(b, ",\"streams\":[");
  for (int32_t i = 0; i < c->nb_slots; i++) {
    if (i) tppe_buf_puts(b, ",");
    tppe_stream_json_into(c, b, i);
  }
  tppe_buf_puts(b, "],\"selected\":");
  put_selected(b, c);
  tppe_buf_printf(b, ",\"bytes_read\":%lld}", static_cast<long long>(c->bytes_read));
  return text_or(*b, "{}");
}

const char *tppe_status_json(tppe_ctx *c) {
  if (!c) return "{}";
  tppe_buf *b = &c->info;
  tppe_buf_reset(b);
  const tppe_stats &st = c->stats;
  // Drift is kept in ticks, 10000 to the millisecond. The division by the count is an integer one:
  // a sum of 250000 over 4 samples gives 62500 ticks, or 6.25 ms. The count test avoids dividing
  // by zero before the first sample.
  double mean_ms = st.drift_count > 0 ? double(st.drift_sum / st.drift_count) / 10000.0 : 0.0;
  tppe_buf_printf(b,
                  "{\"playing\":%d,\"eof\":%d,\"rate\":%.3f,\"clock_ticks\":%lld,\"audio_delay_ticks\":%lld,"
                  "\"duration_ticks\":%lld,\"presented\":%lld,\"dropped\":%lld,\"repeated\":%lld,\"hw_frames\":%lld,"
                  "\"sw_frames\":%lld,\"max_drift_ms\":%.3f,\"mean_abs_drift_ms\":%.3f,\"last_seek_landed_ticks\":%lld,"
                  "\"bytes_read\":%lld,\"demux_guard_tripped\":%d,\"backend\":",
                  c->clk.playing, c->eof, c->clk.rate, static_cast<long long>(tppe_clock_now(c)),
                  static_cast<long long>(c->clk.audio_delay), static_cast<long long>(c->duration_ticks),
                  static_cast<long long>(st.presented), static_cast<long long>(st.dropped),
                  static_cast<long long>(st.repeated), static_cast<long long>(st.hw_frames),
                  static_cast<long long>(st.sw_frames), double(st.max_drift) / 10000.0, mean_ms,
                  static_cast<long long>(st.last_seek_landed), static_cast<long long>(c->bytes_read),
                  c->guard_tripped);
  tppe_buf_json_str(b, tppe_backend_name(c));
  tppe_buf_puts(b, ",\"selected\":");
  put_selected(b, c);
  tppe_buf_puts(b, ",\"fallbacks\":[");
  for (int32_t i = 0; i < c->nb_fallbacks; i++) {
    const tppe_fallback_entry &e = c->fallbacks[i];
    tppe_buf_printf(b, "%s{\"stream\":%d,\"reason\":%d,\"at_ticks\":%lld}", i ? "," : "", e.stream, e.reason,
                    static_cast<long long>(e.at_ticks));
  }
  // The fallbacks array is still open at this point. Both branches below begin with its closing
  // bracket, so a new branch must do the same.
  const tppe_slot *a = tppe::slot_at(c, c->sel_audio);
  if (a && a->pt.decision == 2) {
    tppe_buf_printf(b, "],\"audio_out\":\"bitstream:%s\",\"audio_transport\":{\"rate\":%d,\"channels\":%d,"
                    "\"bursts\":%lld,\"bytes\":%lld}",
                    a->pt.format, a->pt.rate, a->pt.channels, static_cast<long long>(a->pt.bursts),
                    static_cast<long long>(a->pt.bytes));
  } else {
    // This also covers a passthrough decision not made yet and the case of no selected audio slot,
    // not just a settled choice of PCM.
    tppe_buf_puts(b, "],\"audio_out\":\"pcm\"");
  }
  // An abi of 0 tells the reader that no backend is set.
  tppe_buf_printf(b, ",\"backend_abi\":%d,\"decoders\":[", c->backend ? c->backend->abi : 0);
  bool any = false;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    const tppe_slot &s = c->slots[i];
    if (s.kind != TPPE_KIND_VIDEO && s.kind != TPPE_KIND_AUDIO) continue;
    tppe_buf_printf(b, "%s{\"index\":%d,\"software\":%d,\"open\":%d,\"fallback_reason\":%d}", any ? "," : "", i,
                    s.dec_sw, s.dec_open, s.fallback_reason);
    any = true;
  }
  tppe_buf_puts(b, "]}");
  return text_or(*b, "{}");
}

// Written to the scratch buffer, so a string from tppe_info_json or tppe_status_json survives this
// call. The chapter and attachment field getters use scratch too and overwrite this result.
const char *tppe_buffer_status(tppe_ctx *c) {
  if (!c) return "{}";
  int32_t vp = 0, vc = 0, ap = 0, acap = 0;
  int64_t ahead = 0;
  if (tppe_slot *v = tppe::slot_at(c, c->sel_video)) {
    vp = tppe_q_depth(&v->q);
    vc = v->q.cap;
    if (vp > 0) {
      // The entry before tail is the packet queued last; the depth test above ensures there is
      // one. Packets are queued in decode order, so with reordered frames its time may lie
      // slightly before the furthest one queued, and the result is an estimate.
      const AVPacket *p = v->q.pkts[v->q.tail - 1];
      // Falls back to the decode time when there is no presentation time. With neither, ahead
      // stays 0.
      int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (ts != AV_NOPTS_VALUE) {
        // A last packet at 52000000 ticks with the clock at 50000000 gives 2000000 ticks, or 200
        // ms. Once the clock has passed the packet the difference is negative and is reported as
        // 0.
        ahead = tppe_pts(c, v->st->time_base.num, v->st->time_base.den, ts) - tppe_clock_now(c);
        if (ahead < 0) ahead = 0;
      }
    }
  }
  if (tppe_slot *a = tppe::slot_at(c, c->sel_audio)) {
    ap = tppe_q_depth(&a->q);
    acap = a->q.cap;
  }
  tppe_buf *b = &c->scratch;
  tppe_buf_reset(b);
  // The source size counts only for input through the caller's I/O table. Otherwise 0 goes out,
  // not the field's initial -1.
  tppe_buf_printf(b,
                  "{\"video_packets\":%d,\"video_capacity\":%d,\"audio_packets\":%d,\"audio_capacity\":%d,"
                  "\"ahead_ticks\":%lld,\"bytes_read\":%lld,\"source_size\":%lld,\"eof\":%d,"
                  "\"demux_guard_tripped\":%d,\"epoch\":%u}",
                  vp, vc, ap, acap, static_cast<long long>(ahead), static_cast<long long>(c->bytes_read),
                  static_cast<long long>(c->has_io ? c->source_size : 0), c->eof, c->guard_tripped, c->epoch);
  return text_or(*b, "{}");
}

int32_t tppe_nb_streams(tppe_ctx *c) { return c ? c->nb_slots : 0; }

// Stream indices are the slot positions themselves, so this only checks the range and gives -1
// outside it.
int32_t tppe_stream_index_at(tppe_ctx *c, int32_t i) { return c && i >= 0 && i < c->nb_slots ? i : -1; }

int64_t tppe_duration_ticks(tppe_ctx *c) { return c ? c->duration_ticks : 0; }

int64_t tppe_start_time_ticks(tppe_ctx *c) { return c ? c->start_ticks : 0; }

int64_t tppe_bytes_read(tppe_ctx *c) { return c ? c->bytes_read : 0; }

int64_t tppe_packets_read(tppe_ctx *c) { return c ? c->packets_read : 0; }

int64_t tppe_playing_until_ticks(tppe_ctx *c) {
  if (!c) return 0;
  // Both picture times start at -1, so until a picture has been shown its end counts as 0.
  const int64_t picture = c->stats.last_shown >= 0 ? c->stats.last_shown_end : 0;
  // The later of picture and sound wins: a picture ending at 900000 with sound ending at 1000000
  // gives 1000000.
  return picture > c->clk.audio_end ? picture : c->clk.audio_end;
}

int64_t tppe_last_seek_landed_ticks(tppe_ctx *c) { return c ? c->stats.last_seek_landed : 0; }

// ---- chapters and attachments --------------------------------------------------------

int32_t tppe_chapter_count(tppe_ctx *c) {
  if (!c || !c->fmt) return 0;
  int32_t n = static_cast<int32_t>(c->fmt->nb_chapters);
  // Fewer chapters than the configured minimum count as none: with a minimum of 2, a single
  // chapter gives 0. The array in tppe_info_json does not apply this limit and still lists it.
  return n >= c->cfg.chapters_min ? n : 0;
}

// Numbers are returned as decimal text too. The index is checked against tppe_chapter_count, so
// chapters held back by the minimum cannot be read here either. An unknown field name gives an
// empty string, but only after scratch was reset, so an earlier result is gone even then.
const char *tppe_chapter_field(tppe_ctx *c, int32_t index, const char *field) {
  if (!c || !c->fmt || !field || index < 0 || index >= tppe_chapter_count(c)) return "";
  const AVChapter *ch = c->fmt->chapters[index];
  tppe_buf *b = &c->scratch;
  tppe_buf_reset(b);
  if (!std::strcmp(field, "title"))
    tppe_buf_puts(b, meta(ch->metadata, "title"));
  else if (!std::strcmp(field, "start_ticks"))
    tppe_buf_printf(b, "%lld", static_cast<long long>(tppe_pts(c, ch->time_base.num, ch->time_base.den, ch->start)));
  else if (!std::strcmp(field, "end_ticks"))
    tppe_buf_printf(b, "%lld", static_cast<long long>(tppe_pts(c, ch->time_base.num, ch->time_base.den, ch->end)));
  else if (!std::strcmp(field, "id"))
    tppe_buf_printf(b, "%lld", static_cast<long long>(ch->id));
  else
    return "";
  return text_or(*b, "");
}

}  // extern "C"

namespace {

// The n-th attachment stream slot, in stream-table order.
const tppe_slot *attachment_at(tppe_ctx *c, int32_t n) {
  if (!c || n < 0) return nullptr;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    const tppe_slot *s = &c->slots[i];
    // The countdown comes last in the condition, so only attachments lower n. For n = 1 the first
    // attachment sees 1 and leaves 0, and the second one matches.
    if (s->st && s->st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT && n-- == 0) return s;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Uses the same test as attachment_at, so the numbers from 0 to count - 1 are the ones it finds.
// Keep the two in step.
int32_t tppe_attachment_count(tppe_ctx *c) {
  if (!c) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < c->nb_slots; i++)
    if (c->slots[i].st && c->slots[i].st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT) n++;
  return n;
}

const char *tppe_attachment_field(tppe_ctx *c, int32_t index, const char *field) {
  const tppe_slot *s = attachment_at(c, index);
  if (!s || !field) return "";
  tppe_buf *b = &c->scratch;
  tppe_buf_reset(b);
  // For these two names the field doubles as the metadata key.
  if (!std::strcmp(field, "filename") || !std::strcmp(field, "mimetype"))
    tppe_buf_puts(b, meta(s->st->metadata, field));
  else if (!std::strcmp(field, "bytes"))
    tppe_buf_printf(b, "%d", s->st->codecpar->extradata_size);
  else if (!std::strcmp(field, "stream"))
    tppe_buf_printf(b, "%d", s->index);
  else
    return "";
  return text_or(*b, "");
}

// Returns the full size whether or not anything was copied, so a caller can ask with a null dst,
// allocate, and call again. A short buffer gets no partial data: 5000 bytes into room for 4096
// copies nothing and returns 5000, so compare the result with dst_len.
int32_t tppe_attachment_data(tppe_ctx *c, int32_t index, void *dst, int32_t dst_len) {
  const tppe_slot *s = attachment_at(c, index);
  if (!s) return TPPE_E_RANGE;
  int32_t size = s->st->codecpar->extradata_size;
  if (dst && dst_len >= size && size > 0) std::memcpy(dst, s->st->codecpar->extradata, static_cast<size_t>(size));
  return size;
}

}  // extern "C"
