// Engine figures beside their references, in the same run, on the same clips (made on
// first run):
//   - decode throughput (test backend, clock held far ahead so that nothing waits) against
//     `ffmpeg -threads 0 -i clip -f null -`;
//   - open to the first presented frame, whole process against whole process: this program
//     started to show one frame (`--first-frame clip`) beside ffprobe decoding one frame and
//     `mpv --vo=null --ao=null --frames=1`, alternating; the engine's in-process time from its
//     open, and the close right after the first frame, beside them; the load average too.
//
//   tppe_engine_bench [media dir] [runs]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "internal.h"
#include "tppe.h"

namespace {

struct Clip {
  const char *name;
  const char *make;  // ffmpeg arguments between the input and the output
};

const Clip kClips[] = {
    {"h264-1080p.mp4",
     "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -c:v libx264 -preset veryfast -crf 20 "
     "-pix_fmt yuv420p"},
    {"hevc10-2160p.mkv",
     "-f lavfi -i testsrc2=size=3840x2160:rate=30:duration=8 -c:v libx265 -preset ultrafast -crf 22 "
     "-pix_fmt yuv420p10le -x265-params log-level=error"},
};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

bool make_clip(const std::string &dir, const Clip &c) {
  std::string out = dir + "/" + c.name;
  if (exists(out)) return true;
  std::string tmp = dir + "/tmp-" + c.name;
  std::string cmd = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y ") + c.make + " '" + tmp + "'";
  std::fprintf(stderr, "making %s ...\n", c.name);
  if (std::system(cmd.c_str()) != 0) return false;
  return std::rename(tmp.c_str(), out.c_str()) == 0;
}

// Seconds for one engine playthrough; frames decoded (presented or dropped) in *frames.
// Video without sound plays in real time, so the clock is parked far ahead of the clip with a
// drop window wider still: every frame is due at once and none is late.
double engine_run(const std::string &path, long *frames) {
  double t0 = now_s();
  tppe_ctx *c = tppe_open_path(path.c_str(), "{\"drop_ms\":2000000000}");
  if (!c) {
    std::fprintf(stderr, "open failed: %s\n", tppe_last_open_error());
    return -1;
  }
  tppe_install_fake_backend(c, nullptr);
  c->clk.playing = 0;
  c->clk.hold = 0;
  c->clk.anchor = 10000000000000LL;  // 11 days in
  int32_t r;
  while ((r = tppe_pump(c, 0)) >= 0 && r != 2) {
  }
  if (r < 0) std::fprintf(stderr, "pump: %d %s\n", r, tppe_last_error(c));
  double t = now_s() - t0;
  int32_t presented = 0;
  tppe_fake_counters(c, &presented, nullptr, nullptr, nullptr);
  *frames = presented;  // no audio in these clips: every frame goes through video_present
  tppe_close(c);
  return t;
}

// Seconds from the open to the first frame handed to the backend; the close that follows in
// *close_s.
double engine_first_frame(const std::string &path, double *close_s = nullptr) {
  double t0 = now_s();
  tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
  if (!c) return -1;
  tppe_install_fake_backend(c, nullptr);
  tppe_play(c);
  int32_t presented = 0;
  while (presented == 0) {
    if (tppe_pump(c, 1) < 0) break;
    tppe_fake_counters(c, &presented, nullptr, nullptr, nullptr);
  }
  double t = now_s() - t0;
  double c0 = now_s();
  tppe_close(c);
  if (close_s) *close_s = now_s() - c0;
  return presented ? t : -1;
}

double load1() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Seconds for a child process to run to its end; -1 when it fails.
double process_run(const std::vector<const char *> &argv) {
  double t0 = now_s();
  return tpbench::runChild(argv, true) ? now_s() - t0 : -1;
}

double ffmpeg_run(const std::string &path) {
  return process_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "0", "-i", path.c_str(),
                      "-f", "null", "-"});
}

double ffprobe_first_frame(const std::string &path) {
  return process_run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                      "frame=pts", "-of", "csv=p=0", path.c_str()});
}

double self_first_frame(const char *self, const std::string &path) {
  return process_run({self, "--first-frame", path.c_str()});
}

double mpv_first_frame(const std::string &path) {
  return process_run({"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--frames=1", path.c_str()});
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--first-frame") return engine_first_frame(argv[2]) >= 0 ? 0 : 1;
  std::string dir = argc > 1 && argv[1][0] ? argv[1] : TPPE_BENCH_MEDIA_DIR;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  mkdir(dir.c_str(), 0755);
  bool ok = true;
  for (const Clip &clip : kClips) {
    if (!make_clip(dir, clip)) {
      std::fprintf(stderr, "could not make %s\n", clip.name);
      return 1;
    }
  }
  std::printf("decode throughput (best of %d)\n", runs);
  std::printf("%-18s %7s %12s %12s %7s\n", "clip", "frames", "engine fps", "ffmpeg fps", "ratio");
  for (const Clip &clip : kClips) {
    std::string path = dir + "/" + clip.name;
    double best_engine = 1e30, best_ffmpeg = 1e30;
    long frames = 0;
    // Alternate the two so that a busy moment of the machine hits both alike; keep the best.
    for (int i = 0; i < runs; i++) {
      long f = 0;
      double e = engine_run(path, &f);
      double m = ffmpeg_run(path);
      if (e < 0 || m < 0) {
        ok = false;
        break;
      }
      frames = f;
      best_engine = std::min(best_engine, e);
      best_ffmpeg = std::min(best_ffmpeg, m);
    }
    if (!ok) break;
    double efps = frames / best_engine, ffps = frames / best_ffmpeg;
    std::printf("%-18s %7ld %12.1f %12.1f %7.3f\n", clip.name, frames, efps, ffps, efps / ffps);
  }

  int ff_runs = std::max(runs, 7);
  std::printf("\nopen to first frame, seconds (median of %d, best in brackets; load %.2f at the start)\n", ff_runs,
              load1());
  std::printf("%-18s %16s %16s %16s | %16s %14s\n", "clip", "engine process", "ffprobe process", "mpv process",
              "engine in-proc", "close after ms");
  for (const Clip &clip : kClips) {
    std::string path = dir + "/" + clip.name;
    std::vector<double> e, p, m, inproc, closes;
    // Each round runs all four, so that a busy moment of the machine hits them alike.
    for (int i = 0; i < ff_runs; i++) {
      double cl = 0;
      double a = self_first_frame(argv[0], path), b = ffprobe_first_frame(path), d = mpv_first_frame(path),
             x = engine_first_frame(path, &cl);
      if (a >= 0) e.push_back(a);
      if (b >= 0) p.push_back(b);
      if (d >= 0) m.push_back(d);
      if (x >= 0) {
        inproc.push_back(x);
        closes.push_back(cl * 1000);
      }
    }
    auto cell = [](const std::vector<double> &v, const char *fmt) {
      static char buf[8][32];
      static int n = 0;
      char *b = buf[n++ % 8];
      if (v.empty())
        std::snprintf(b, 32, "failed");
      else
        std::snprintf(b, 32, fmt, median(v), *std::min_element(v.begin(), v.end()));
      return b;
    };
    const char *sec = "%.3f (%.3f)";
    std::printf("%-18s %16s %16s %16s | %16s %14s\n", clip.name, cell(e, sec), cell(p, sec), cell(m, sec),
                cell(inproc, sec), cell(closes, "%.0f (%.0f)"));
    if (e.empty()) ok = false;
  }
  std::printf("load %.2f at the end\n", load1());
  return ok ? 0 : 1;
}
