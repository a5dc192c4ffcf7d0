// HDR summary of a video stream, from its parameters and from decoded frames.
#include "internal.h"

#include <cstring>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace {

// Gathers what is known about a video stream's HDR signalling into the slot's tppe_hdr_meta.
// tppe_hdr_from_params starts afresh from the container's data, and tppe_hdr_from_frame then adds
// what a decoded frame carries. hdr_probe fills the gap for streams marked as HDR without further
// metadata by decoding a little and seeking back. It depends on the parameters having been read
// first.
void take_mastering(tppe_hdr_meta *m, const AVMasteringDisplayMetadata *md) {
  m->has_mastering = 1;
  if (md->has_primaries) {
    // Only the numerators are stored: 34000/50000 is kept as 34000, so whoever reads the fields
    // must know the denominator.
    for (int i = 0; i < 3; i++) {
      m->prim_x[i] = md->display_primaries[i][0].num;
      m->prim_y[i] = md->display_primaries[i][1].num;
    }
    m->wp_x = md->white_point[0].num;
    m->wp_y = md->white_point[1].num;
  }
  // Primaries and luminance have separate flags; a part that is absent leaves the earlier values
  // standing.
  if (md->has_luminance) {
    m->min_lum = md->min_luminance.num;
    m->max_lum = md->max_luminance.num;
  }
}

void take_cll(tppe_hdr_meta *m, const AVContentLightMetadata *cl) {
  m->has_cll = 1;
  m->max_cll = static_cast<int32_t>(cl->MaxCLL);
  m->max_fall = static_cast<int32_t>(cl->MaxFALL);
}

// Must run after any change to the fields it reads. Primaries or matrix alone do not make a stream
// count as HDR.
void update_present(tppe_hdr_meta *m) {
  m->present = (m->transfer != 0 || m->has_mastering || m->has_cll || m->has_dovi) ? 1 : 0;
}

}  // namespace

extern "C" {

void tppe_hdr_from_params(tppe_slot *s) {
  if (!s) return;
  // Cleared before the type check, so a slot that is not video ends with an empty summary and not
  // an old one.
  s->hdr = tppe_hdr_meta{};
  s->hdr10plus = 0;
  if (!s->st || s->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
  const AVCodecParameters *cp = s->st->codecpar;
  tppe_hdr_meta *m = &s->hdr;
  m->primaries = cp->color_primaries;
  m->matrix = cp->color_space;
  m->full_range = cp->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // 1 stands for SMPTE ST 2084 (PQ), 2 for ARIB STD-B67 (HLG) and 0 for the rest; needs_probe
  // relies on these values.
  m->transfer = cp->color_trc == AVCOL_TRC_SMPTE2084 ? 1 : cp->color_trc == AVCOL_TRC_ARIB_STD_B67 ? 2 : 0;
  size_t size = 0;
  const uint8_t *sd = av_stream_get_side_data(s->st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
  // The size is tested before the cast: ten rationals of 8 bytes and two flags of 4 bytes make 88.
  // The light level record below is two 4-byte numbers, hence 8.
  if (sd && size >= 88) take_mastering(m, reinterpret_cast<const AVMasteringDisplayMetadata *>(sd));
  sd = av_stream_get_side_data(s->st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
  if (sd && size >= 8) take_cll(m, reinterpret_cast<const AVContentLightMetadata *>(sd));
  sd = av_stream_get_side_data(s->st, AV_PKT_DATA_DOVI_CONF, &size);
  // The configuration record is 8 bytes in this FFmpeg.
  if (sd && size >= sizeof(AVDOVIDecoderConfigurationRecord)) {
    const auto *d = reinterpret_cast<const AVDOVIDecoderConfigurationRecord *>(sd);
    m->has_dovi = 1;
    m->dv_profile = d->dv_profile;
    m->dv_level = d->dv_level;
    m->dv_bl_signal_compatibility_id = d->dv_bl_signal_compatibility_id;
    m->dv_rpu_present = d->rpu_present_flag;
  }
  update_present(m);
}

// Adds to the summary without clearing it, so values from the container stay unless the frame
// brings its own. c may be null, as in probe_stream, and then no backend is told.
void tppe_hdr_from_frame(tppe_ctx *c, tppe_slot *s, const AVFrame *f) {
  if (!s || !f || f->nb_side_data <= 0) return;
  tppe_hdr_meta *m = &s->hdr;
  for (int i = 0; i < f->nb_side_data; i++) {
    const AVFrameSideData *sd = f->side_data[i];
    switch (sd->type) {
      case AV_FRAME_DATA_DOVI_RPU_BUFFER:
      case AV_FRAME_DATA_DOVI_METADATA:
        // The profile and level are not read from the frame; they stay as the container gave them.
        m->has_dovi = 1;
        m->dv_rpu_present = 1;
        break;
      case AV_FRAME_DATA_CONTENT_LIGHT_LEVEL:
        if (sd->size >= 8) take_cll(m, reinterpret_cast<const AVContentLightMetadata *>(sd->data));
        break;
      case AV_FRAME_DATA_MASTERING_DISPLAY_METADATA:
        if (sd->size >= 88) take_mastering(m, reinterpret_cast<const AVMasteringDisplayMetadata *>(sd->data));
        break;
      case AV_FRAME_DATA_DYNAMIC_HDR_PLUS:
        // Kept on the slot and not in the summary, so it does not affect present.
        s->hdr10plus = 1;
        break;
      default:
        break;
    }
  }
  update_present(m);
  if (c && c->backend && c->backend->video_set_hdr) c->backend->video_set_hdr(c->backend->ctx, m);
}

}  // extern "C"

namespace {

// True for PQ or HLG video whose container gave no mastering, light level or Dolby Vision data.
bool needs_probe(const tppe_slot *s) {
  const tppe_hdr_meta &m = s->hdr;
  return s->kind == TPPE_KIND_VIDEO && (m.transfer == 1 || m.transfer == 2) && !m.has_mastering && !m.has_cll &&
         !m.has_dovi;
}

// Decodes the first frame of one stream from the demuxer's current position.
void probe_stream(tppe_ctx *c, tppe_slot *s) {
  const AVCodec *codec = avcodec_find_decoder(s->st->codecpar->codec_id);
  if (!codec) return;
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *f = av_frame_alloc();
  // One picture wanted, soon: slice threads only (frame threads would first want a packet each).
  if (dec) {
    dec->thread_count = 0;
    dec->thread_type = FF_THREAD_SLICE;
  }
  // If an allocation or the open fails, the loop is skipped and the frees below run, which accept
  // null.
  if (dec && pkt && f && avcodec_parameters_to_context(dec, s->st->codecpar) >= 0 &&
      avcodec_open2(dec, codec, nullptr) >= 0) {
    dec->pkt_timebase = s->st->time_base;
    // The limit of 64 counts packets of all streams, so a stream that starts late may end without
    // a picture.
    for (int i = 0; i < 64; i++) {
      if (tppe::read_packet(c, pkt) < 0) break;
      bool ours = pkt->stream_index == s->index;
      int r = ours ? avcodec_send_packet(dec, pkt) : 0;
      // The decoder holds its own reference to what it was sent, so the packet can be released
      // before the result is looked at.
      av_packet_unref(pkt);
      if (r < 0) break;
      if (ours && avcodec_receive_frame(dec, f) == 0) {
        tppe_hdr_from_frame(nullptr, s, f);
        break;
      }
    }
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
}

}  // namespace

namespace tppe {

void hdr_probe(tppe_ctx *c) {
  bool any = false;
  for (int32_t i = 0; i < c->nb_slots; i++) any = any || needs_probe(&c->slots[i]);
  if (!any) return;
  // Packets read from a source that cannot go back would be lost to playback.
  if (!c->fmt->pb || !(c->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) return;
  for (int32_t i = 0; i < c->nb_slots; i++) {
    tppe_slot *s = &c->slots[i];
    if (!needs_probe(s)) continue;
    probe_stream(c, s);
    // Goes back after each probed stream, so that the next probe and playback begin from the
    // start. If the start position cannot be reached, it tries time 0.
    if (av_seek_frame(c->fmt, -1, c->start_raw_us, AVSEEK_FLAG_BACKWARD) < 0)
      av_seek_frame(c->fmt, -1, 0, AVSEEK_FLAG_BACKWARD);
    // The probe may have read to the end of a short file, and the flag would otherwise outlast the
    // seek.
    c->eof = 0;
  }
}

}  // namespace tppe
