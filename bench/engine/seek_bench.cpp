// Accurate-seek latency of the engine for targets in the middle of a GOP, next to
// `ffmpeg -ss T -i clip -frames:v 1 -f null -` on the same clip. The clip is made on first run.
//
//   tppe_seek_bench [media dir] [runs]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tppe.h"

namespace {

// 1080p30 H.264, a key frame every 4 s.
const char *kClip = "h264-1080p-gop120.mp4";
const char *kMake =
    "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -c:v libx264 -preset veryfast -crf 20 "
    "-g 120 -keyint_min 120 -sc_threshold 0 -pix_fmt yuv420p";
// Seconds: just after a key frame, mid-GOP, just before the next key frame.
const double kTargets[] = {4.5, 10.0, 15.9};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

bool make_clip(const std::string &dir) {
  std::string out = dir + "/" + kClip;
  if (exists(out)) return true;
  std::string tmp = dir + "/tmp-" + kClip;
  std::string cmd = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y ") + kMake + " '" + tmp + "'";
  std::fprintf(stderr, "making %s ...\n", kClip);
  if (std::system(cmd.c_str()) != 0) return false;
  return std::rename(tmp.c_str(), out.c_str()) == 0;
}

int64_t ticks(double s) { return static_cast<int64_t>(s * TPPE_TICKS_PER_SECOND + 0.5); }

// Seconds for an accurate seek on an open context (landed ticks in *landed).
double engine_seek(tppe_ctx *c, double target, int64_t *landed) {
  double t0 = now_s();
  if (tppe_seek_common(c, ticks(target), 0, landed) != 0) return -1;
  return now_s() - t0;
}

// Seconds for open, accurate seek and close, as a fresh process of ours would do it.
double engine_open_seek(const std::string &path, double target) {
  double t0 = now_s();
  tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
  if (!c) return -1;
  tppe_install_fake_backend(c, nullptr);
  int r = tppe_seek(c, ticks(target), 0);
  tppe_close(c);
  return r == 0 ? now_s() - t0 : -1;
}

double ffmpeg_seek(const std::string &path, double target) {
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.3f", target);
  double t0 = now_s();
  return tpbench::runChild({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", ss, "-i", path.c_str(),
                            "-frames:v", "1", "-f", "null", "-"},
                           false)
             ? now_s() - t0
             : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 && argv[1][0] ? argv[1] : TPPE_BENCH_MEDIA_DIR;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  mkdir(dir.c_str(), 0755);
  if (!make_clip(dir)) {
    std::fprintf(stderr, "could not make %s\n", kClip);
    return 1;
  }
  std::string path = dir + "/" + kClip;
  tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
  if (!c) {
    std::fprintf(stderr, "open failed: %s\n", tppe_last_open_error());
    return 1;
  }
  tppe_install_fake_backend(c, nullptr);
  std::printf("%s, %d runs, medians in ms\n", kClip, runs);
  std::printf("%8s %10s %12s %16s %12s\n", "target", "landed", "engine seek", "engine open+seek", "ffmpeg -ss");
  bool ok = true;
  for (double target : kTargets) {
    std::vector<double> seek, open_seek, ff;
    int64_t landed = 0;
    // Alternate the three so that a busy moment of the machine hits all alike.
    for (int i = 0; i < runs && ok; i++) {
      double a = engine_seek(c, target, &landed);
      double b = engine_open_seek(path, target);
      double m = ffmpeg_seek(path, target);
      ok = a >= 0 && b >= 0 && m >= 0;
      seek.push_back(a);
      open_seek.push_back(b);
      ff.push_back(m);
    }
    if (!ok) break;
    std::printf("%7.2fs %9.3fs %12.1f %16.1f %12.1f\n", target, double(landed) / TPPE_TICKS_PER_SECOND,
                median(seek) * 1e3, median(open_seek) * 1e3, median(ff) * 1e3);
  }
  tppe_close(c);
  if (!ok) std::fprintf(stderr, "a run failed\n");
  return ok ? 0 : 1;
}
