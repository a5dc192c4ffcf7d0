// Software frame conversion for a platform backend that does not link the scaler itself.
#include "internal.h"

#include <climits>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {
constexpr int kRowAlign = 64;
}  // namespace

namespace tppe {

int32_t pixfmt_depth(int32_t pix_fmt) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pix_fmt));
  return d && d->nb_components > 0 ? d->comp[0].depth : 0;
}

}  // namespace tppe

extern "C" {

int32_t tppe_apple_sw_to_bgra(const tppe_sw_frame *frame, uint8_t *dst, int32_t dst_stride, int32_t *out_width,
                              int32_t *out_height) {
  if (!frame || !dst || !out_width || !out_height || frame->width <= 0 || frame->height <= 0 || !frame->data[0])
    return TPPE_E_INVAL;
  // Too small a stride would make the scaler write past each row.
  if (frame->width > (INT32_MAX - kRowAlign) / 4 || dst_stride < 4 * frame->width) return TPPE_E_INVAL;
  const AVPixelFormat src_fmt = static_cast<AVPixelFormat>(frame->pix_fmt);
  if (!av_pix_fmt_desc_get(src_fmt)) return TPPE_E_ABI;
  SwsContext *sws = sws_getContext(frame->width, frame->height, src_fmt, frame->width, frame->height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return TPPE_E_ABI;
  // The scaler's vector stores run on past a row's last pixel up to a 64-byte boundary: rows
  // with less room than that, the last one above all, are converted aside and copied.
  const int row = 4 * frame->width;
  const int roomy = FFALIGN(row, kRowAlign);
  uint8_t *aside = nullptr;
  if (dst_stride < roomy) {
    aside = static_cast<uint8_t *>(av_malloc(size_t(roomy) * size_t(frame->height) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!aside) {
      sws_freeContext(sws);
      return TPPE_E_ABI;
    }
  }
  const uint8_t *src[4] = {frame->data[0], frame->data[1], frame->data[2], frame->data[3]};
  const int src_stride[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3]};
  uint8_t *dst_planes[4] = {aside ? aside : dst, nullptr, nullptr, nullptr};
  const int dst_strides[4] = {aside ? roomy : dst_stride, 0, 0, 0};
  int rows = sws_scale(sws, src, src_stride, 0, frame->height, dst_planes, dst_strides);
  sws_freeContext(sws);
  if (aside && rows > 0) av_image_copy_plane(dst, dst_stride, aside, roomy, row, frame->height);
  av_free(aside);
  if (rows <= 0) return TPPE_E_ABI;
  *out_width = frame->width;
  *out_height = frame->height;
  return 0;
}

int32_t tppe_apple_pixfmt_name(int32_t pix_fmt, char *buf, int32_t size) {
  if (!buf || size <= 0) return -1;
  buf[0] = 0;
  const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pix_fmt));
  if (!name) return -1;
  std::snprintf(buf, static_cast<size_t>(size), "%s", name);
  return 0;
}

int32_t tppe_apple_pixfmt_is_10bit(int32_t pix_fmt) { return tppe::pixfmt_depth(pix_fmt) >= 9 ? 1 : 0; }

}  // extern "C"
