// Software video decoding through the engine's own frame pool, against libavcodec's own.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <deque>
#include <memory>

#include "helpers.h"

namespace {

// FNV-1a over the visible bytes of every plane, row by row (strides and padding left out).
uint64_t picture_hash(const AVFrame *f) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  uint64_t h = 1469598103934665603ull;
  int row_bytes[4] = {};
  if (!d || av_image_fill_linesizes(row_bytes, static_cast<AVPixelFormat>(f->format), f->width) < 0) return 0;
  for (int p = 0; p < 4 && f->data[p]; p++) {
    int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
    for (int y = 0; y < rows; y++) {
      const uint8_t *r = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
      for (int x = 0; x < row_bytes[p]; x++) h = (h ^ r[x]) * 1099511628211ull;
    }
  }
  return h;
}

struct Decoded {
  std::vector<uint64_t> hashes;
  std::vector<std::string> sizes;  // "WxH fmt" at each change
};

// Decodes every video frame of path. pooled: eight frame threads on the engine's pool, and
// the last frames held past the decoder's end, then hashed.
Decoded decode_all(const std::string &path, bool pooled) {
  Decoded out;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> fmt_guard(
      fmt, [](AVFormatContext *f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(fmt, nullptr) < 0) return out;
  int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (si < 0) return out;
  const AVCodec *codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, fmt->streams[si]->codecpar);
  if (pooled) {
    dec->thread_count = 8;
    dec->thread_type = FF_THREAD_FRAME;
    EXPECT_EQ(tppe::use_frame_pool(dec), 0);
  } else {
    dec->thread_count = 1;
  }
  EXPECT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *f = av_frame_alloc();
  std::deque<AVFrame *> held;
  std::string last;
  auto take = [&] {
    while (avcodec_receive_frame(dec, f) == 0) {
      std::string size = std::to_string(f->width) + "x" + std::to_string(f->height) + " " +
                         av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
      if (size != last) out.sizes.push_back(last = size);
      if (!pooled) {
        out.hashes.push_back(picture_hash(f));
      } else {
        held.push_back(av_frame_clone(f));
        if (held.size() > 3) {
          out.hashes.push_back(picture_hash(held.front()));
          av_frame_free(&held.front());
          held.pop_front();
        }
      }
      av_frame_unref(f);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == si) avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    take();
  }
  avcodec_send_packet(dec, nullptr);
  take();
  tppe::free_codec(&dec);
  EXPECT_EQ(dec, nullptr);
  for (AVFrame *h : held) {
    out.hashes.push_back(picture_hash(h));
    av_frame_free(&h);
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  return out;
}

TEST(EngineDecoder, PooledFramesMatchLibavcodecsOwn) {
  tt::TempDir dir;
  // Two sizes in one stream: the pool is laid out again mid-stream, old frames still held.
  std::string a = tt::make_clip(dir, "a.ts", "320x240:rate=25", "", 1);
  std::string b = tt::make_clip(dir, "b.ts", "352x288:rate=25", "", 1, "-output_ts_offset 1");
  std::string both = dir.file("both.ts");
  ASSERT_EQ(tt::run("cat '" + a + "' '" + b + "' > '" + both + "'"), 0);
  struct Case {
    std::string path;
    size_t sizes;
  } cases[] = {
      {both, 2},
      // odd sizes, 10-bit and full chroma: strides aligned past the width, planes of other sizes
      {tt::make_clip(dir, "odd10.mkv", "334x186:rate=25", "", 1,
                     "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error"),
       1},
      {tt::make_clip(dir, "full.mp4", "250x130:rate=25", "", 1, "-pix_fmt yuv444p -profile:v high444"), 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path);
    Decoded ref = decode_all(k.path, false), ours = decode_all(k.path, true);
    ASSERT_GE(ref.hashes.size(), 20u);
    EXPECT_EQ(ref.sizes.size(), k.sizes);
    EXPECT_EQ(ours.sizes, ref.sizes);
    EXPECT_EQ(ours.hashes, ref.hashes);
  }
}

}  // namespace
