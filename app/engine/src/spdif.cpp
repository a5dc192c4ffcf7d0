// Compressed audio handed through unchanged: FFmpeg's "spdif" muxer wraps each packet into
// IEC 61937 bursts carried as 16-bit PCM frames, for a receiver that decodes them itself.
#include "internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// Size of the block AVIO gathers output in before it calls burst_write, so one large burst may
// arrive there in several pieces.
constexpr int kMuxBuffer = 32768;

// AVIO write callback that appends the muxer's output to p->data, where tppe_pt_pump collects it.
// With 60000 bytes held and 32768 more arriving, 92768 exceeds the first 65536, so the capacity
// doubles to 131072.
int burst_write(void *opaque, uint8_t *data, int n) {
  auto *p = static_cast<tppe_spdif *>(opaque);
  if (n <= 0) return 0;
  int64_t need = int64_t(p->len) + n;
  if (need > p->cap) {
    int64_t cap = p->cap ? p->cap : 65536;
    while (cap < need) cap *= 2;
    // The doubling runs in 64 bits so it cannot wrap; since len and cap are int32_t, the largest
    // capacity accepted is 1073741824.
    if (cap > INT32_MAX) return AVERROR(ENOMEM);
    void *nd = std::realloc(p->data, size_t(cap));
    if (!nd) return AVERROR(ENOMEM);
    p->data = static_cast<uint8_t *>(nd);
    p->cap = int32_t(cap);
  }
  std::memcpy(p->data + p->len, data, size_t(n));
  p->len += n;
  return n;
}

int32_t mux_open(tppe_ctx *c, tppe_slot *s) {
  tppe_spdif *p = &s->pt;
  const AVOutputFormat *of = av_guess_format("spdif", nullptr, nullptr);
  if (!of) return tppe_set_err(c, TPPE_E_ABI, "spdif muxer not in this FFmpeg");
  AVFormatContext *oc = nullptr;
  if (avformat_alloc_output_context2(&oc, of, nullptr, nullptr) < 0 || !oc)
    return tppe_set_err(c, TPPE_E_NOMEM, "spdif: alloc output context");
  AVStream *os = avformat_new_stream(oc, nullptr);
  if (!os || avcodec_parameters_copy(os->codecpar, s->st->codecpar) < 0) {
    avformat_free_context(oc);
    return tppe_set_err(c, TPPE_E_NOMEM, "spdif: new stream");
  }
  os->time_base = s->st->time_base;
  uint8_t *buf = static_cast<uint8_t *>(av_malloc(kMuxBuffer));
  // The callback keeps p, which lies inside the slot, so the slot must stay at its address while
  // the muxer is open. There is no read or seek callback.
  AVIOContext *pb = buf ? avio_alloc_context(buf, kMuxBuffer, 1, p, nullptr, burst_write, nullptr) : nullptr;
  if (!pb) {
    av_free(buf);
    avformat_free_context(oc);
    return TPPE_E_NOMEM;
  }
  oc->pb = pb;
  oc->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  // Stored before the header is written, so that tppe_pt_close can release both if that step
  // fails.
  p->mux = oc;
  p->pb = pb;
  int r = avformat_write_header(oc, nullptr);
  if (r < 0) {
    tppe_pt_close(s);
    return tppe_set_err_av(c, TPPE_E_ABI, r, "spdif: write_header");
  }
  avio_flush(pb);
  p->len = 0;
  return 0;
}

// Leaves passthrough for good: decision 1 makes later tppe_pt_decide calls return at once, and the
// backend is set up again for decoded audio.
void to_pcm(tppe_ctx *c, tppe_slot *s) {
  s->pt.decision = 1;
  s->pt.format[0] = 0;
  tppe_backend_audio_configure(c, s);
}

}  // namespace

int32_t tppe_pt_wanted(const tppe_cfg *cfg, const char *name) {
  if (!cfg || !name || !*name || !cfg->passthrough[0]) return 0;
  char list[64];
  // strtok_r writes into the string it splits, so it gets a copy. Names must match whole: "ac3" in
  // the list does not select "eac3".
  std::snprintf(list, sizeof list, "%.63s", cfg->passthrough);
  char *save = nullptr;
  for (char *tok = strtok_r(list, ", ", &save); tok; tok = strtok_r(nullptr, ", ", &save)) {
    if (!std::strcmp(tok, name) || !std::strcmp(tok, "all")) return 1;
  }
  return 0;
}

const char *tppe_pt_format_for(const AVCodecParameters *par) {
  if (!par) return nullptr;
  switch (par->codec_id) {
    case AV_CODEC_ID_AC3: return "ac3";
    case AV_CODEC_ID_DTS: return "dts";
    case AV_CODEC_ID_EAC3: return "eac3";
    case AV_CODEC_ID_TRUEHD: return "truehd";
    default: return nullptr;
  }
}

// Decides once per slot and remembers the answer: 0 is undecided, 1 PCM, 2 passthrough. Storing 1
// first means that each early return below leaves the slot on PCM.
int32_t tppe_pt_decide(tppe_ctx *c, tppe_slot *s) {
  tppe_spdif *p = &s->pt;
  if (p->decision != 0) return p->decision;
  p->decision = 1;
  const AVCodecParameters *cp = s->st ? s->st->codecpar : nullptr;
  const char *name = tppe_pt_format_for(cp);
  const tppe_backend *be = c->backend;
  if (!name || !tppe_pt_wanted(&c->cfg, name) || !be || be->abi < 2 || !be->audio_configure_ex) return 1;
  int32_t r = cp->sample_rate > 0 ? cp->sample_rate : 48000;
  int32_t rate = r, ch = 2;
  // The carrier runs faster than the audio inside: 48000 Hz E-AC-3 is configured as 192000 Hz with
  // 2 channels, TrueHD as 192000 Hz with 8.
  if (!std::strcmp(name, "eac3")) rate = 4 * r;
  if (!std::strcmp(name, "truehd")) {
    rate = 4 * r;
    ch = 8;
  }
  char layout[128];
  layout[0] = 0;
  if (av_channel_layout_describe(&cp->ch_layout, layout, sizeof layout) < 0) layout[0] = 0;
  if (be->audio_configure_ex(be->ctx, rate, ch, 1, layout, name, cp->extradata, cp->extradata_size) != 0) return 1;
  if (mux_open(c, s) != 0) {
    // The backend has already accepted the compressed format, so it must be configured back before
    // PCM reaches it.
    tppe_backend_audio_configure(c, s);
    return 1;
  }
  std::snprintf(p->format, sizeof p->format, "%s", name);
  p->rate = rate;
  p->channels = ch;
  p->burst_time = -1;
  p->decision = 2;
  return 2;
}

// Needs the muxer that decision 2 leaves open. Returns 0 after taking a packet, 1 when the queue
// is empty and 2 when it is empty at end of file.
int32_t tppe_pt_pump(tppe_ctx *c, tppe_slot *s) {
  tppe_spdif *p = &s->pt;
  AVPacket *pkt = tppe_q_pop(&s->q);
  if (!pkt) return c->eof ? 2 : 1;
  // The muxer may take several packets before it emits a burst; the burst is stamped with the
  // first known time among them.
  if (p->burst_time == -1 && pkt->pts != AV_NOPTS_VALUE)
    p->burst_time = tppe_pts(c, s->st->time_base.num, s->st->time_base.den, pkt->pts);
  pkt->stream_index = 0;
  int r = av_write_frame(p->mux, pkt);
  av_packet_free(&pkt);
  if (r < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(r, text, sizeof text);
    tppe_set_err(c, TPPE_E_DECODE, "spdif: write_frame %s \xE2\x80\x94 falling back to PCM", text);
    if (c->nb_fallbacks < TPPE_FALLBACK_LOG_MAX) c->fallbacks[c->nb_fallbacks++] = {s->index, 3, tppe_clock_now(c)};
    tppe_pt_close(s);
    to_pcm(c, s);
    return 0;
  }
  avio_flush(p->pb);
  int32_t L = p->len;
  int32_t F = p->channels * 2;
  if (L > 0 && F > 0) {
    // Only whole frames go out. With 2 channels a frame is 4 bytes, so 6146 bytes give 1536 frames
    // and the last 2 bytes move to the front for next time.
    int32_t frames = L / F;
    const tppe_backend *be = c->backend;
    if (frames > 0 && be && be->audio_write) {
      const uint8_t *planes[1] = {p->data};
      int32_t size = frames * F;
      be->audio_write(be->ctx, planes, &size, frames, p->burst_time);
      if (p->burst_time >= 0 && p->rate > 0)
        c->clk.audio_end = p->burst_time + int64_t(frames) * 10000000 / p->rate;
      p->bursts++;
      c->stats.decoded++;
      p->bytes += int64_t(frames) * F;
    }
    int32_t used = frames * F;
    std::memmove(p->data, p->data + used, size_t(L - used));
    p->len = L - used;
    p->burst_time = -1;
  }
  return 0;
}

// Reopening drops a half-gathered burst and leftover bytes, so nothing from before the reset is
// joined to what follows.
void tppe_pt_reset(tppe_ctx *c, tppe_slot *s) {
  if (s->pt.decision != 2) return;
  tppe_pt_close(s);
  if (mux_open(c, s) != 0) {
    to_pcm(c, s);
    return;
  }
  s->pt.burst_time = -1;
}

void tppe_pt_close(tppe_slot *s) {
  tppe_spdif *p = &s->pt;
  if (p->mux) {
    // The context is detached from its I/O first, then the buffer is freed through pb, because
    // AVIO may have replaced the block it was given. Cleared pointers make a second call harmless.
    p->mux->pb = nullptr;
    avformat_free_context(p->mux);
    p->mux = nullptr;
  }
  if (p->pb) {
    av_freep(&p->pb->buffer);
    avio_context_free(&p->pb);
  }
  std::free(p->data);
  p->data = nullptr;
  p->len = p->cap = 0;
}
