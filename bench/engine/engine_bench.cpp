// Decode throughput of the engine (test backend, untimed clock) against
// `ffmpeg -i clip -f null -` on the same clips. The clips are made on first run.
//
//   tppe_engine_bench [media dir] [runs]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
double engine_run(const std::string &path, long *frames) {
  double t0 = now_s();
  tppe_ctx *c = tppe_open_path(path.c_str(), nullptr);
  if (!c) {
    std::fprintf(stderr, "open failed: %s\n", tppe_last_open_error());
    return -1;
  }
  tppe_install_fake_backend(c, nullptr);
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

double ffmpeg_run(const std::string &path) {
  double t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path.c_str(), "-f", "null",
           "-", static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return now_s() - t0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 && argv[1][0] ? argv[1] : TPPE_BENCH_MEDIA_DIR;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  mkdir(dir.c_str(), 0755);
  std::printf("%-18s %7s %12s %12s %7s\n", "clip", "frames", "engine fps", "ffmpeg fps", "ratio");
  bool ok = true;
  for (const Clip &clip : kClips) {
    if (!make_clip(dir, clip)) {
      std::fprintf(stderr, "could not make %s\n", clip.name);
      ok = false;
      continue;
    }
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
  return ok ? 0 : 1;
}
