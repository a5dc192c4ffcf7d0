// Backend benchmarks.
//
//   tppe_backend_bench drift [seconds]     audio clock against wall time at rate 1 and 1.5
//   tppe_backend_bench play [media dir]    1080p60 H.264 and 4K HEVC 10-bit through facade,
//                                          backend and an offscreen surface, beside decode only
//   tppe_backend_bench start [media dir] [runs] [seconds] [clip]
//                                          the start of playback of both clips (or the one
//                                          named; runs 1 gives a process's first open), run after run:
//                                          the largest A/V drift of each run and when it fell,
//                                          open to first picture, when the sound started
//                                          after it, first to second picture, and the close
//                                          right after (TPBK_BENCH_TRACE=1: each run's first
//                                          frames with their times)
//
// Run with QT_QPA_PLATFORM=offscreen; SDL_AUDIODRIVER=disk (paced in real time) for drift,
// dummy or disk for play.
#include <QApplication>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "facade.h"
#include "tpjson.h"
#include "linux_platform.h"
#include "video_surface.h"

using namespace tpbk;

namespace {

double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Feeds a tone straight into the backend for `seconds` and samples the clock against wall time.
void drift(double seconds, double rate) {
  LinuxPlatform platform;
  Backend b(platform);
  if (b.audioConfigure(48000, 2, 3, "stereo") != 0) {
    std::printf("audio device failed to open\n");
    return;
  }
  b.setPlaybackRate(float(rate));
  const int n = 1024;
  std::vector<float> pcm(n * 2);
  const uint8_t *planes[1] = {reinterpret_cast<const uint8_t *>(pcm.data())};
  int32_t ls[1] = {n * 8};
  int64_t frames = 0;
  double t0 = -1, c0 = 0, d0 = 0, worst_wall = 0, worst_dev = 0, last_wall = 0, last_clock = 0, last_dev = 0;
  while (true) {
    for (int i = 0; i < n; i++) pcm[i * 2] = pcm[i * 2 + 1] = 0.2f * std::sin(double(frames + i) * 0.0576);
    b.audioWrite(planes, ls, n, frames == 0 ? 0 : -1);
    frames += n;
    int64_t c = b.audioClockNow();
    if (c <= 0) continue;
    double w = wall();
    // Device time: frames the device has consumed, at its nominal rate.
    double dev = double(b.timeline().consumedFrames()) / 48000.0;
    if (t0 < 0) {
      t0 = w;
      c0 = double(c) / 1e7;
      d0 = dev;
      continue;
    }
    double el = w - t0, ce = double(c) / 1e7 - c0, de = dev - d0;
    if (el >= 1.0) {
      worst_wall = std::max(worst_wall, std::fabs(ce - el * rate));
      // Between callbacks the device count moves in whole buffers; the clock interpolates.
      worst_dev = std::max(worst_dev, std::fabs(ce - de * rate));
    }
    last_wall = el;
    last_clock = ce;
    last_dev = de;
    if (el >= seconds) break;
  }
  std::printf("rate %.2f over %.1f s: clock advanced %.4f s, device %.4f s, wall %.4f s\n"
              "  clock/wall %.5f (%.3f %% off rate), worst drift against wall %.2f ms\n"
              "  clock/device %.5f (%.3f %% off rate), worst drift against device %.2f ms; device/wall %.5f; drops %lld\n",
              rate, seconds, last_clock, last_dev, last_wall, last_clock / last_wall,
              100.0 * (last_clock / last_wall / rate - 1), worst_wall * 1000, last_clock / last_dev,
              100.0 * (last_clock / last_dev / rate - 1), worst_dev * 1000, last_dev / last_wall,
              (long long)b.audioQueueDropped());
}

struct Clip {
  const char *name;
  const char *make;
  double fps;
};

const Clip kClips[] = {
    {"h264-1080p60.mkv",
     "-f lavfi -i testsrc2=size=1920x1080:rate=60:duration=10 -f lavfi -i sine=frequency=440:sample_rate=48000 "
     "-t 10 -ac 2 -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac",
     60},
    {"hevc10-2160p30.mkv",
     "-f lavfi -i testsrc2=size=3840x2160:rate=30:duration=8 -f lavfi -i sine=frequency=440:sample_rate=48000 "
     "-t 8 -ac 2 -c:v libx265 -preset ultrafast -crf 22 -pix_fmt yuv420p10le -x265-params log-level=error -c:a aac",
     30},
};

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

bool make_clip(const std::string &dir, const Clip &c) {
  std::string out = dir + "/" + c.name;
  if (exists(out)) return true;
  std::string tmp = dir + "/tmp-" + c.name;
  std::string cmd = "mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y " + c.make + " '" + tmp + "'";
  std::fprintf(stderr, "making %s ...\n", c.name);
  if (std::system(cmd.c_str()) != 0) return false;
  return std::rename(tmp.c_str(), out.c_str()) == 0;
}

// Frames per second of a plain libavcodec decode with every core.
double decode_only(const std::string &path, long *frames) {
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
  avformat_find_stream_info(fmt, nullptr);
  int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec *codec = avcodec_find_decoder(fmt->streams[vi]->codecpar->codec_id);
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, fmt->streams[vi]->codecpar);
  dec->thread_count = 0;
  dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  avcodec_open2(dec, codec, nullptr);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *f = av_frame_alloc();
  double t0 = wall();
  *frames = 0;
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi) {
      avcodec_send_packet(dec, pkt);
      while (avcodec_receive_frame(dec, f) == 0) ++*frames;
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  while (avcodec_receive_frame(dec, f) == 0) ++*frames;
  double el = wall() - t0;
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return *frames / el;
}

// Facade, backend and an offscreen surface, as the player sets them up.
struct Rig {
  VideoSurface surface;
  LinuxPlatform platform{&surface};
  Backend backend{platform};
  TppeEngine engine{backend};
  Rig() {
    surface.resize(1280, 720);
    surface.show();
  }
};

void play(const std::string &path, double fps) {
  Rig rig;
  VideoSurface &surface = rig.surface;
  Backend &backend = rig.backend;
  TppeEngine &engine = rig.engine;
  try {
    engine.open(path, {{"drop_ms", int64_t(120)}});
  } catch (const EngineError &e) {
    std::printf("%s\n", e.what());
    return;
  }
  // Wall time of every handed-over frame (stats are published from the pump thread).
  std::vector<double> shown;
  std::vector<int64_t> shown_pts;
  shown.reserve(100000);
  shown_pts.reserve(100000);
  backend.onStats = [&](const TppeStats &) {
    if (shown.size() >= shown.capacity()) return;
    auto f = backend.lastPresented();
    shown.push_back(wall());
    shown_pts.push_back(f ? f->pts : -1);
  };
  double w0 = wall(), c0 = cpu();
  engine.play();
  // As in the player: the engine is pumped on its own thread, the surface paints on the GUI thread.
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (engine.pump(2) != 2) {
    }
    done = true;
  });
  int64_t first_second = -1;
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    usleep(1000);
    if (first_second < 0 && wall() - w0 >= 1.0) first_second = backend.stats().presented;
  }
  pump.join();
  backend.onStats = nullptr;
  // The first second of playback: from the first picture on.
  long in_first = 0, clip_first = 0;
  double clip_first_took = 0;
  for (size_t i = 0; i < shown.size(); i++) {
    if (shown[i] <= shown.front() + 1.0 + 0.0005) in_first++;
    // The first second of the clip, from its first picture (which may start a little after 0).
    if (shown_pts[i] >= shown_pts[0] && shown_pts[i] < shown_pts[0] + 10000000) {
      clip_first++;
      clip_first_took = shown[i] - shown.front();
    }
  }
  double first_after = shown.empty() ? -1 : shown.front() - w0;
  QCoreApplication::processEvents();
  double el = wall() - w0, cp = cpu() - c0;
  TppeStats st = backend.stats();
  long expected = 0;
  long decoded = 0;
  double dec_fps = decode_only(path, &decoded);
  expected = decoded;
  std::fflush(stdout);
  std::printf("%s: presented %lld of %ld frames (%ld not shown, %.2f %%), painted %lld, in %.2f s wall, "
              "CPU %.2f s (%.0f %% of one core), paint %.2f ms/frame; decode only %.1f fps (%.1fx real time)\n",
              path.substr(path.rfind('/') + 1).c_str(), (long long)st.presented, expected,
              expected - long(st.presented), 100.0 * double(expected - st.presented) / double(std::max(expected, 1L)),
              (long long)surface.painted(), el, cp, 100 * cp / el,
              surface.painted() ? surface.paintNs() / 1e6 / double(surface.painted()) : 0.0, dec_fps, dec_fps / fps);
  tpjson::Document doc;
  std::string status = engine.statusJSON();
  if (doc.parse(status) && doc.root().is_obj()) {
    tpjson::Value r = doc.root();
    std::printf("  engine: dropped %lld as late, A/V drift (frame time against the audio device clock) max %.1f ms, "
                "mean %.1f ms\n"
                "  first picture %.3f s after play; the clip's first second: %ld of %.0f frames presented, the "
                "last %.3f s after the first picture (%ld within 1 s of it, %lld within 1 s of play)\n",
                (long long)lenientInt(r.get("dropped")), r.get("max_drift_ms").get_num(),
                r.get("mean_abs_drift_ms").get_num(), first_after, clip_first, fps, clip_first_took, in_first,
                (long long)first_second);
  }
  engine.close();
}

double load1() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// One start of playback through facade, backend, an offscreen surface and SDL audio. Drift is
// the frame's time against the audio clock (what the device has played) as the picture is
// handed over, for every frame of the first `seconds` of the clip.
void start_run(const std::string &path, double fps, double seconds, int run) {
  Rig rig;
  Backend &backend = rig.backend;
  TppeEngine &engine = rig.engine;
  struct Shown {
    double wall;
    int64_t pts, audio;
  };
  std::vector<Shown> shown;
  shown.reserve(4096);
  backend.onStats = [&](const TppeStats &) {
    if (shown.size() >= shown.capacity()) return;
    auto f = backend.lastPresented();
    shown.push_back({wall(), f ? f->pts : -1, backend.audioClockNow()});
  };
  const double t_open = wall();
  try {
    engine.open(path, {{"drop_ms", int64_t(120)}});
  } catch (const EngineError &e) {
    std::printf("%s\n", e.what());
    return;
  }
  engine.play();
  const size_t want = size_t(fps * seconds);
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (shown.size() < want && engine.pump(2) != 2) {
    }
    done = true;
  });
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    usleep(1000);
  }
  pump.join();
  backend.onStats = nullptr;
  const int64_t a0 = backend.firstAudioPts();
  const double t_close = wall();
  engine.close();
  const double close_ms = (wall() - t_close) * 1000;
  double worst = 0, worst_at = 0;
  long no_audio = 0;
  for (const Shown &s : shown) {
    if (s.audio < 0) {
      no_audio++;
      continue;
    }
    double d = std::fabs(double(s.pts - s.audio)) / 1e4;
    if (d > worst) {
      worst = d;
      worst_at = double(s.pts - shown.front().pts) / 1e7;
    }
  }
  double first = shown.empty() ? -1 : shown[0].wall - t_open;
  double gap = shown.size() > 1 ? (shown[1].wall - shown[0].wall) * 1000 : -1;
  // When the sound really started, from the first picture with a running audio clock (it
  // moves at real time over the first second): the first picture may come before it.
  double sound = -1;
  for (const Shown &s : shown)
    if (s.audio > a0 && a0 >= 0) {
      sound = (s.wall - double(s.audio - a0) / 1e7 - shown[0].wall) * 1000;
      break;
    }
  std::printf("  %3d %10.3f %9.1f %12.1f %9.1f %9.2f %9zu %9ld %9.1f %6.2f\n", run, first, sound, gap, worst, worst_at,
              shown.size(), no_audio, close_ms, load1());
  if (std::getenv("TPBK_BENCH_TRACE"))
    for (size_t i = 0; i < shown.size(); i++)
      if (i < 6 || (shown[i].audio >= 0 && std::fabs(double(shown[i].pts - shown[i].audio)) > 250000))
      std::printf("      #%zu wall %+8.1f ms pts %8.1f audio %8.1f d %+7.1f\n", i, (shown[i].wall - shown[0].wall) * 1000,
                  shown[i].pts / 1e4, shown[i].audio / 1e4, (shown[i].pts - shown[i].audio) / 1e4);
  std::fflush(stdout);
}

void start_runs(const std::string &dir, int runs, double seconds, const std::string &only) {
  for (const Clip &c : kClips) {
    if (!only.empty() && only != c.name) continue;
    std::printf("%s, %d runs of %.0f s (frame interval %.1f ms)\n", c.name, runs, seconds, 1000 / c.fps);
    std::printf("  %3s %10s %9s %12s %9s %9s %9s %9s %9s %6s\n", "run", "first pic s", "sound ms", "1st->2nd ms",
                "drift ms", "at s", "frames", "no sound", "close ms", "load");
    for (int i = 1; i <= runs; i++) start_run(dir + "/" + c.name, c.fps, seconds, i);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "play";
  if (mode == "drift") {
    double secs = argc > 2 ? std::atof(argv[2]) : 30;
    drift(secs, 1.0);
    drift(std::min(secs, 10.0), 1.5);
    return 0;
  }
  QApplication app(argc, argv);
  std::string dir = argc > 2 ? argv[2] : TPBK_BENCH_MEDIA_DIR;
  for (const Clip &c : kClips) {
    if (!make_clip(dir, c)) {
      std::printf("could not make %s\n", c.name);
      return 1;
    }
  }
  if (mode == "start") {
    start_runs(dir, argc > 3 ? std::max(1, std::atoi(argv[3])) : 10, argc > 4 ? std::atof(argv[4]) : 4,
               argc > 5 ? argv[5] : "");
    return 0;
  }
  for (const Clip &c : kClips) play(dir + "/" + c.name, c.fps);
  return 0;
}
