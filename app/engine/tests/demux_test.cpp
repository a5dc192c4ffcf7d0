// Packet queues, the pump's results and the three demux guards.
#include <ctime>

#include "helpers.h"

namespace {

TEST(EnginePacketQueue, PushPopCompactClear) {
  tppe_pktq q;
  tppe_q_init(&q, 0);
  EXPECT_EQ(q.cap, 32);
  tppe_q_free(&q);

  tppe_q_init(&q, 4);
  AVPacket *p = av_packet_alloc();
  ASSERT_EQ(av_new_packet(p, 8), 0);
  for (int i = 0; i < 4; i++) {
    p->pts = i;
    EXPECT_EQ(tppe_q_push(&q, p), 0);
  }
  EXPECT_EQ(tppe_q_depth(&q), 4);
  EXPECT_EQ(tppe_q_push(&q, p), -1);  // full
  AVPacket *a = tppe_q_pop(&q);
  EXPECT_EQ(a->pts, 0);
  EXPECT_EQ(a->data, p->data);  // a reference, not a copy
  av_packet_free(&a);
  p->pts = 4;
  EXPECT_EQ(tppe_q_push(&q, p), 0);  // tail at capacity: waiting packets move to the front
  EXPECT_EQ(q.head, 0);
  EXPECT_EQ(q.tail, 4);
  for (int want = 1; want <= 4; want++) {
    AVPacket *b = tppe_q_pop(&q);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pts, want);
    av_packet_free(&b);
  }
  EXPECT_EQ(tppe_q_pop(&q), nullptr);
  EXPECT_EQ(q.head, 0);
  EXPECT_EQ(q.tail, 0);
  tppe_q_push(&q, p);
  tppe_q_push(&q, p);
  tppe_q_clear(&q);
  EXPECT_EQ(tppe_q_depth(&q), 0);
  tppe_q_free(&q);
  EXPECT_EQ(q.cap, 0);
  EXPECT_EQ(tppe_q_depth(&q), 0);
  EXPECT_EQ(tppe_q_push(&q, p), -1);
  EXPECT_EQ(tppe_q_pop(&q), nullptr);
  av_packet_free(&p);
}

// An endless NUT stream made on demand: one audio packet, then text subtitle packets
// (which no audio or video queue takes) forever. Reads can be slowed down at will.
class SynthNut {
 public:
  SynthNut(int sub_packet_size, int64_t claimed_size) : sub_size_(sub_packet_size), claimed_(claimed_size) {
    avformat_alloc_output_context2(&oc_, nullptr, "nut", nullptr);
    AVStream *a = avformat_new_stream(oc_, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    a->codecpar->sample_rate = 8000;
    av_channel_layout_default(&a->codecpar->ch_layout, 1);
    a->time_base = {1, 8000};
    AVStream *s = avformat_new_stream(oc_, nullptr);
    s->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    s->codecpar->codec_id = AV_CODEC_ID_TEXT;
    s->time_base = {1, 1000};
    buf_ = static_cast<uint8_t *>(av_malloc(4096));
    oc_->pb = avio_alloc_context(buf_, 4096, 1, this, nullptr, write_fn, nullptr);
    if (avformat_write_header(oc_, nullptr) < 0) std::abort();
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, 160);
    std::memset(p->data, 0, 160);
    p->stream_index = 0;
    p->pts = p->dts = 0;
    p->duration = 80;
    p->flags = AV_PKT_FLAG_KEY;
    av_write_frame(oc_, p);
    av_packet_free(&p);
    avio_flush(oc_->pb);
  }
  ~SynthNut() {
    av_freep(&oc_->pb->buffer);
    avio_context_free(&oc_->pb);
    avformat_free_context(oc_);
  }

  tppe_io table() {
    tppe_io io{};
    io.ctx = this;
    io.read = read_fn;
    io.size = claimed_ >= 0 ? size_fn : nullptr;
    return io;
  }

 private:
  static int write_fn(void *opaque, uint8_t *buf, int size) {
    static_cast<SynthNut *>(opaque)->out_.append(reinterpret_cast<const char *>(buf), size_t(size));
    return size;
  }
  void more() {
    AVPacket *p = av_packet_alloc();
    for (int i = 0; i < 64; i++) {
      av_new_packet(p, sub_size_);
      std::memset(p->data, 'a', size_t(sub_size_));
      p->stream_index = 1;
      p->pts = p->dts = next_ms_++;
      p->duration = 1;
      p->flags = AV_PKT_FLAG_KEY;
      av_write_frame(oc_, p);
      av_packet_unref(p);
    }
    av_packet_free(&p);
    avio_flush(oc_->pb);
  }
  static int32_t read_fn(void *ctx, uint8_t *buf, int32_t size) {
    auto *s = static_cast<SynthNut *>(ctx);
    while (s->out_.size() - s->pos_ < size_t(size)) {
      s->out_.erase(0, s->pos_);
      s->pos_ = 0;
      s->more();
    }
    std::memcpy(buf, s->out_.data() + s->pos_, size_t(size));
    s->pos_ += size_t(size);
    return size;
  }
  static int64_t size_fn(void *ctx) { return static_cast<SynthNut *>(ctx)->claimed_; }

  AVFormatContext *oc_ = nullptr;
  uint8_t *buf_ = nullptr;
  std::string out_;
  size_t pos_ = 0;
  int sub_size_;
  int64_t claimed_;
  int64_t next_ms_ = 10;
};

int32_t pump_until_trip(tppe_ctx *c) {
  int32_t r = 0;
  for (int i = 0; i < 100000 && !c->guard_tripped; i++) {
    r = tppe_pump(c, 0);
    if (r < 0) return r;
  }
  return r;
}

TEST(EngineDemuxGuards, NoMatchGuard) {
  SynthNut src(8, -1);
  tppe_io io = src.table();
  tppe_ctx *c = tppe_open_io(&io, "synth.nut", nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(c->sel_audio, 0);
  ASSERT_EQ(c->sel_video, -1);
  pump_until_trip(c);
  EXPECT_EQ(c->guard_tripped, 1);
  EXPECT_EQ(c->eof, 1);
  EXPECT_EQ(tppe_last_error_code(c), TPPE_E_DEMUX);
  EXPECT_STREQ(tppe_last_error(c),
               "demux guard tripped: 100000 consecutive packets matched no selected stream (the container is "
               "looping)");
  EXPECT_EQ(c->unmatched, 100001);
  // Reading has ended like an end of file: the pump drains and finishes.
  EXPECT_EQ(tt::play_to_end(c), 2);
  tppe_close(c);
}

TEST(EngineDemuxGuards, SizeGuard) {
  // Claims 1 MB and keeps delivering: the guard trips after 64 MiB.
  SynthNut src(16384, 1000000);
  tppe_io io = src.table();
  tppe_ctx *c = tppe_open_io(&io, "synth.nut", nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  EXPECT_EQ(c->size_guard_limit, 67108864);
  pump_until_trip(c);
  EXPECT_EQ(c->guard_tripped, 1);
  EXPECT_GT(c->bytes_read, 67108864);
  EXPECT_EQ(tppe_last_error(c), "demux guard tripped: read " + std::to_string(c->bytes_read) +
                                    " bytes of a 1000000 byte source (the container is looping)");
  EXPECT_EQ(tt::play_to_end(c), 2);
  tppe_close(c);
}

TEST(EngineDemuxGuards, ReadDeadline) {
  tt::TempDir dir;
  std::string clip = tt::make_av_clip(dir, "clip.ts");
  tt::MemSource src;
  src.data = tt::read_file(clip);
  tppe_io io = src.table();
  tppe_ctx *c = tppe_open_io(&io, "clip.ts", "{\"read_timeout_ms\":60,\"read_size\":4096}");
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  src.slow = true;  // from now on every byte takes 20 ms: no packet fits in 60 ms
  pump_until_trip(c);
  EXPECT_EQ(c->guard_tripped, 1);
  EXPECT_EQ(c->eof, 1);
  EXPECT_EQ(c->read_deadline_ns, 0);
  // Nothing was decoded before reading ended: that is no end of playback but its failure.
  tppe_play(c);
  int32_t r = 0;
  for (int i = 0; i < 200 && r >= 0; i++) r = tppe_pump(c, 2);
  EXPECT_EQ(r, TPPE_E_DEMUX);
  EXPECT_STREQ(tppe_last_error(c),
               "cannot play: demux guard tripped: av_read_frame exceeded 60 ms (the container is looping at its end)");
  tppe_close(c);
}

// A source that opens and then fails every read ends playback with the read error, whatever
// the container or raw format; it never leaves the pump idle.
TEST(EngineDemuxGuards, FailingReadsEndPlayback) {
  tt::TempDir dir;
  for (const char *name : {"clip.mkv", "clip.ts", "clip.mp4"}) {
    SCOPED_TRACE(name);
    std::string clip = tt::make_clip(dir, name, "160x120:rate=25", "48000:2", 2);
    tt::MemSource src;
    src.data = tt::read_file(clip);
    tppe_io io = src.table();
    tppe_ctx *c = tppe_open_io(&io, name, "{\"read_size\":4096}");
    ASSERT_NE(c, nullptr) << tppe_last_open_error();
    ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
    // Half way through the bytes (for MP4 the index sits in front, so the payload fails).
    src.fail_from = int64_t(src.data.size()) / 2;
    int32_t r = 0;
    int calls = 0;
    tppe_play(c);
    for (; calls < 2000 && r != 2; calls++) {
      r = tppe_pump(c, 2);
      ASSERT_GE(r, 0) << tppe_last_error(c);
    }
    EXPECT_EQ(r, 2) << "still " << r << " after " << calls << " calls: " << tppe_last_error(c);
    EXPECT_EQ(c->eof, 1);
    EXPECT_EQ(c->guard_tripped, 1);
    EXPECT_EQ(tppe_last_error_code(c), TPPE_E_DEMUX);
    EXPECT_EQ(std::string(tppe_last_error(c)).rfind("av_read_frame: ", 0), 0u) << tppe_last_error(c);
    EXPECT_NE(std::string(tppe_buffer_status(c)).find("\"demux_guard_tripped\":1"), std::string::npos);
    EXPECT_GT(c->stats.presented, 0);  // what was read before the failure was played
    tppe_close(c);
  }

  // Noise that a raw demuxer takes by its name, then fails to read.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; i++) noise.push_back(char((x = x * 1103515245u + 12345u) >> 24));
  std::string raw = dir.file("noise.bit");
  std::ofstream(raw, std::ios::binary) << noise;
  tppe_ctx *c = tppe_open_path(raw.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  int32_t r = 0;
  for (int calls = 0; calls < 2000 && r >= 0 && r != 2; calls++) r = tppe_pump(c, 2);
  // Not one frame came out of it: the end is an error that names the read failure.
  EXPECT_EQ(r, TPPE_E_DEMUX);
  EXPECT_EQ(c->guard_tripped, 1);
  EXPECT_EQ(tppe_last_error_code(c), TPPE_E_DEMUX);
  EXPECT_EQ(std::string(tppe_last_error(c)).rfind("cannot play: av_read_frame: ", 0), 0u) << tppe_last_error(c);
  tppe_close(c);
}

TEST(EnginePump, ResultsOnContextsWithoutWork) {
  EXPECT_EQ(tppe_pump(nullptr, 0), TPPE_E_INVAL);
  tppe_ctx *c = tt::bare_context();
  EXPECT_EQ(tppe_pump(c, 0), 1);  // nothing selected, nothing read
  EXPECT_EQ(tppe_pump(c, 4), 1);  // sleeps in small slices until the deadline
  c->eof = 1;
  EXPECT_EQ(tppe_pump(c, 0), 2);
  c->closed = 1;
  EXPECT_EQ(tppe_pump(c, 0), TPPE_E_CLOSED);
  c->closed = 0;
  tppe_abort(c);
  EXPECT_EQ(tppe_pump(c, 0), TPPE_E_CLOSED);
  EXPECT_STREQ(tppe_last_error(c), "aborted");
  tppe_close(c);
}

TEST(EnginePump, NoStreamSelectedNeverReads) {
  tt::TempDir dir;
  std::string clip = tt::make_av_clip(dir);
  tppe_ctx *c = tppe_open_path(clip.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  c->sel_video = c->sel_audio = -1;
  for (int i = 0; i < 3; i++) EXPECT_EQ(tppe_pump(c, 0), 1);
  for (int i = 0; i < c->nb_slots; i++) EXPECT_EQ(tppe_q_depth(&c->slots[i].q), 0);
  tppe_close(c);
}

TEST(EnginePump, IdleWhenNothingIsDue) {
  tt::TempDir dir;
  std::string clip = tt::make_av_clip(dir);
  // An audio output whose clock stands at 0: the frame at 0 is due, later ones wait (a frame is
  // never shown before its time).
  tppe_ctx *c = tppe_open_path(clip.c_str(), nullptr);
  ASSERT_NE(c, nullptr) << tppe_last_open_error();
  ASSERT_EQ(tppe_install_fake_backend(c, nullptr), 0);
  tppe_backend table = c->fake_table;
  table.audio_clock_now = [](void *) -> int64_t { return 0; };
  ASSERT_EQ(tppe_install_backend(c, &table), 0);
  int32_t r = 0;
  int calls = 0;
  while ((r = tppe_pump(c, 0)) == 0 && calls < 1000) calls++;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(tppe_pump(c, 0), 1);
  EXPECT_EQ(c->stats.presented, 1);
  EXPECT_EQ(c->stats.dropped, 0);
  // Queues stay bounded by the demux limit (the pending packet waits outside them).
  tppe_slot *v = &c->slots[c->sel_video];
  EXPECT_LE(tppe_q_depth(&v->q) + tppe_q_depth(&c->slots[c->sel_audio].q), c->cfg.video_queue + 32);
  EXPECT_GT(c->clk.audio_end, 3000000);  // audio ran ahead to its 0.3 s bound, then waited
  tppe_close(c);
}

}  // namespace
