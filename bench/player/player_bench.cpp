// Plays the 10 s 1080p60 H.264 clip through the player object (pump on its queue, Linux
// backend, offscreen surface, SDL audio) and reports dropped frames, A/V drift and CPU time
// per second of playback beside `ffmpeg -re -i clip -f null -` run on the same clip.
//
//   tp_player_bench [media dir]
//
// Run with QT_QPA_PLATFORM=offscreen and SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null
// (the disk driver is paced in real time).
#include <QApplication>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_util.h"
#include "linux_platform.h"
#include "player_engine.h"
#include "tpjson.h"
#include "video_surface.h"

namespace {

// Seconds on the monotonic clock. Only differences between two readings mean anything, and changes
// to the system time do not disturb them.
double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Adds user and system time: 1.20 s and 0.35 s give 1 + 0 + 550000 / 1e6 = 1.55 s.
double seconds_of(const rusage &ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers all threads of this process but not its children, so the ffmpeg runs stay out
// of the player's figure.
double cpu_self() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return seconds_of(ru);
}

// An empty file counts as missing, so it is made again.
bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

// Encodes to a temporary name and renames it only on success, so an interrupted encode is never
// taken for a finished clip on a later run. Returns an empty string on failure.
std::string make_clip(const std::string &dir) {
  std::string out = dir + "/h264-1080p60.mkv";
  if (exists(out)) return out;
  std::string tmp = dir + "/tmp-h264-1080p60.mkv";
  std::string cmd = "mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y "
                    "-f lavfi -i testsrc2=size=1920x1080:rate=60:duration=10 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-t 10 -ac 2 -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac '" + tmp + "'";
  std::fprintf(stderr, "making %s ...\n", out.c_str());
  if (std::system(cmd.c_str()) != 0) return {};
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? out : std::string();
}

// CPU and wall seconds of `ffmpeg -re -i clip -f null -`.
bool reference(const std::string &clip, double *cpu, double *secs) {
  double t0 = wall();
  rusage ru{};
  if (!tpbench::runChild({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", clip.c_str(), "-f",
                          "null", "-"},
                         false, &ru))
    return false;
  *cpu = seconds_of(ru);
  *secs = wall() - t0;
  return true;
}

// Gives -1 when the text does not parse or its root is not an object.
double json_num(const std::string &json, const char *key) {
  tpjson::Document doc;
  if (!doc.parse(json) || !doc.root().is_obj()) return -1;
  return doc.root().get(key).get_num();
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : TPP_BENCH_MEDIA_DIR;
  std::string clip = make_clip(dir);
  if (clip.empty()) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  QApplication app(argc, argv);
  // Declared before the player because the platform factory captures the surface by reference;
  // locals are destroyed in reverse order, so the surface outlives the player.
  tpbk::VideoSurface surface;
  surface.resize(960, 540);
  surface.show();

  PlayerEngine player([&] { return std::make_unique<tpbk::LinuxPlatform>(&surface); });
  PlayerSnapshot last;
  player.onSnapshot = [&](const PlayerSnapshot &s) { last = s; };
  // Both clocks start before open, so the cost of opening the clip is part of the CPU and wall
  // figures.
  double cpu0 = cpu_self(), t0 = wall();
  player.open(QString::fromStdString(clip));
  if (!player.snapshot().isOpen) {
    std::fprintf(stderr, "open failed: %s\n", player.snapshot().errorText.value_or("").toStdString().c_str());
    return 1;
  }
  // A pump code of 2 is taken as the end of the clip. The 30 s limit stops a stalled player from
  // hanging the run, and the report then prints NO.
  while (last.lastPumpRC != 2 && wall() - t0 < 30) {
    // Qt events for this thread are handled here, paints of the surface included. The short sleep
    // matters to the result: a busy loop would add its own CPU time to the player's figure.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read before the status query, the close and the reference run, so none of these is charged to
  // playback.
  double secs = wall() - t0, cpu = cpu_self() - cpu0;
  std::string status = player.statusJSON();
  player.close();
  double ref_cpu = 0, ref_secs = 0;
  bool ref = reference(clip, &ref_cpu, &ref_secs);

  // Falls back to 10, the length in seconds of the generated clip, so the divisions below have a
  // usable value.
  double duration = last.duration > 0 ? last.duration : 10;
  std::printf("clip                     %s\n", clip.c_str());
  std::printf("ended                    %s after %.2f s (duration %.2f s)\n", last.lastPumpRC == 2 ? "yes" : "NO",
              secs, duration);
  std::printf("presented / dropped      %lld / %lld (status: %.0f / %.0f)\n", (long long)last.presented,
              (long long)last.dropped, json_num(status, "presented"), json_num(status, "dropped"));
  std::printf("A/V drift max / mean     %.2f ms / %.2f ms\n", json_num(status, "max_drift_ms"),
              json_num(status, "mean_abs_drift_ms"));
  std::printf("surface paints           %lld (mean %.2f ms)\n", (long long)surface.painted(),
              surface.painted() ? surface.paintNs() / 1e6 / double(surface.painted()) : 0.0);
  // Dividing by the duration makes both runs comparable: 3.2 s of CPU over 10 s is 0.320 per
  // second. substr trims the text, for example 0.254321 to 0.254.
  std::printf("CPU per playback second  ours %.3f s   ffmpeg -re -f null %s\n", cpu / duration,
              ref ? (std::to_string(ref_cpu / duration).substr(0, 5) + " s").c_str() : "failed");
  if (ref) std::printf("reference wall time      %.2f s\n", ref_secs);
  return 0;
}
