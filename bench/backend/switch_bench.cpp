// Audio-track switch: the time from the request to the new track's sound at the device, ours
// (facade, backend, SDL) beside mpv's (its SDL output), both on SDL's disk output in alternating
// rounds. The two 44.1 kHz mono tracks of the clip carry their own time: track 1 plays
// 0.1 + 0.4 * (t mod 1 s), track 2 the same negated. So the device's file shows what was
// heard when the switch was asked for (the clock then) and where the other track begins.
//
//   tppe_switch_bench [media dir] [rounds]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "facade.h"
#include "linux_platform.h"

using namespace tpbk;

namespace {

constexpr int kRate = 44100;
constexpr double kFirstAt = 3.0, kApart = 1.5;  // seconds of media: the first switch, then each next
constexpr int kSwitches = 4;

double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

// 720p30 H.264 with a key frame every 4 s, and the two tracks as 32-bit float PCM.
std::string make_clip(const std::string &dir) {
  std::string out = dir + "/switch-720p-2tracks.mkv";
  if (exists(out)) return out;
  std::string tmp = dir + "/tmp-switch.mkv";
  std::string cmd = "mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y "
                    "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=14 "
                    "-f lavfi -i \"aevalsrc=0.1+0.4*mod(t\\,1):s=44100:d=14\" "
                    "-f lavfi -i \"aevalsrc=-0.1-0.4*mod(t\\,1):s=44100:d=14\" "
                    "-map 0:v -map 1:a -map 2:a -c:v libx264 -preset veryfast -g 120 -keyint_min 120 -sc_threshold 0 "
                    "-pix_fmt yuv420p -c:a pcm_f32le '" + tmp + "'";
  std::fprintf(stderr, "making %s ...\n", out.c_str());
  if (std::system(cmd.c_str()) != 0) return {};
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? out : std::string();
}

std::vector<float> read_floats(const std::string &path) {
  std::vector<float> v;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
  }
  return v;
}

struct Switch {
  double latency = -1;  // ms from the sample heard at the request to the new track's first
  double silence = -1;  // ms of silence just before that
};

// The switch to the track of sign asked for at media time asked (the player's clock at the
// request), searched from *from on. Each player's clock says what it plays at the request;
// the silence before the new sound needs no clock.
Switch measure(const std::vector<float> &pcm, size_t *from, double asked, int sign) {
  Switch w;
  size_t x = *from;
  while (x < pcm.size() && !(pcm[x] * sign > 0.05f)) x++;
  if (x >= pcm.size()) return w;
  *from = x;
  size_t quiet = x;
  while (quiet > 0 && std::fabs(pcm[quiet - 1]) < 0.05f) quiet--;
  w.silence = double(x - quiet) * 1000.0 / kRate;
  const double frac = asked - std::floor(asked);
  // Back from there to the old track's sample of that time (the ramp repeats every second).
  for (size_t k = x; k-- > 0 && x - k < size_t(kRate);) {
    const float v = pcm[k] * -sign;
    if (v < 0.05f) continue;
    double t = (double(v) - 0.1) / 0.4;
    if (std::fabs(t - frac) < 1.5 / kRate || std::fabs(std::fabs(t - frac) - 1) < 1.5 / kRate) {
      w.latency = double(x - k) * 1000.0 / kRate;
      break;
    }
  }
  return w;
}

// Ours: the facade over the backend on SDL, pumped on this thread as the player's queue does.
std::vector<Switch> ours(const std::string &clip, const std::string &raw) {
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  std::vector<std::pair<double, int>> asked;
  {
    LinuxPlatform platform;
    Backend b(platform);
    TppeEngine e(b);
    e.open(clip, {{"clock_system", false}, {"drop_ms", int64_t(120)}});
    std::vector<TppeStream> tracks = e.audioStreams();
    if (tracks.size() != 2) return {};
    e.select(-1, int32_t(tracks[0].index), -1, -1);
    e.play();
    double deadline = wall() + 30;
    for (int i = 0; i < kSwitches && wall() < deadline; i++) {
      const double at = kFirstAt + kApart * i;
      while (e.seconds() < at && wall() < deadline) e.pump(5);
      const int to = (i % 2 == 0) ? 1 : 0;
      asked.push_back({e.seconds(), to == 1 ? -1 : 1});
      e.select(-1, int32_t(tracks[size_t(to)].index), -1, -1);
    }
    const double end = e.seconds() + 1.0;
    while (e.seconds() < end && wall() < deadline) e.pump(5);
    e.close();
  }
  std::vector<float> pcm = read_floats(raw);
  std::vector<Switch> out;
  size_t from = 0;
  for (auto [t, sign] : asked) out.push_back(measure(pcm, &from, t, sign));
  return out;
}

// A line-based client of mpv's JSON IPC.
struct Ipc {
  int fd = -1;
  std::string buf;
  bool connect(const std::string &path) {
    for (int i = 0; i < 500; i++) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
      close(fd);
      fd = -1;
      usleep(10000);
    }
    return false;
  }
  void send(const std::string &line) {
    std::string l = line + "\n";
    if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) < 0) return;
  }
  // The next reply with request_id id: its "data" number, NAN when it has none.
  double reply(int id) {
    const std::string key = "\"request_id\":" + std::to_string(id);
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.find(key) == std::string::npos) continue;
        size_t d = line.find("\"data\":");
        return d == std::string::npos ? NAN : std::strtod(line.c_str() + d + 7, nullptr);
      }
      char b[4096];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return NAN;
      buf.append(b, size_t(n));
    }
  }
  double get(const char *prop, int id) {
    send("{\"command\":[\"get_property\",\"" + std::string(prop) + "\"],\"request_id\":" + std::to_string(id) + "}");
    return reply(id);
  }
};

std::vector<Switch> mpv(const std::string &clip, const std::string &raw, const std::string &sock) {
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  unlink(sock.c_str());
  std::string ipc = "--input-ipc-server=" + sock;
  std::vector<const char *> argv = {"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=sdl",
                                    "--audio-format=float", "--aid=1", ipc.c_str(), clip.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const int r = posix_spawnp(&pid, "mpv", &fa, nullptr, const_cast<char *const *>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return {};
  std::vector<std::pair<double, int>> asked;
  Ipc c;
  if (c.connect(sock)) {
    int id = 1;
    const double deadline = wall() + 30;
    for (int i = 0; i < kSwitches && wall() < deadline; i++) {
      const double at = kFirstAt + kApart * i;
      double t;
      while (!((t = c.get("audio-pts", id++)) >= at) && wall() < deadline) usleep(2000);
      const int to = (i % 2 == 0) ? 2 : 1;
      // Asked for and switched in one write: mpv reads both before it plays on.
      const int a = id++, s = id++;
      c.send("{\"command\":[\"get_property\",\"audio-pts\"],\"request_id\":" + std::to_string(a) +
             "}\n{\"command\":[\"set_property\",\"aid\"," + std::to_string(to) + "],\"request_id\":" +
             std::to_string(s) + "}");
      asked.push_back({c.reply(a), to == 2 ? -1 : 1});
      c.reply(s);
    }
    double end = c.get("audio-pts", id++) + 1.0, t;
    while (!((t = c.get("audio-pts", id++)) >= end) && wall() < deadline) usleep(5000);
    c.send("{\"command\":[\"quit\"]}");
    close(c.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<float> pcm = read_floats(raw);
  std::vector<Switch> out;
  size_t from = 0;
  for (auto [t, sign] : asked) out.push_back(measure(pcm, &from, t, sign));
  return out;
}

std::string list(const std::vector<Switch> &v) {
  std::string s;
  char b[48];
  for (const Switch &w : v) {
    std::snprintf(b, sizeof b, "%s%.0f/%.0f", s.empty() ? "" : " ", w.latency, w.silence);
    s += b;
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : TPBK_BENCH_MEDIA_DIR;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  const std::string clip = make_clip(dir);
  if (clip.empty()) return 2;
  char tmpl[] = "/tmp/tp-switch-XXXXXX";
  const std::string tmp = mkdtemp(tmpl) ? tmpl : "/tmp";
  std::printf("audio-track switch, request to the new track's sound at the device (ms), 720p30 + two 44.1 kHz "
              "mono tracks, SDL disk output; load %s\n", tpbench::loadavg().c_str());
  std::vector<double> ours_ms, ours_quiet, mpv_ms, mpv_quiet;
  auto add = [](const std::vector<Switch> &v, std::vector<double> &ms, std::vector<double> &quiet) {
    for (const Switch &w : v) {
      ms.push_back(w.latency < 0 ? 1e9 : w.latency);
      quiet.push_back(w.silence < 0 ? 1e9 : w.silence);
    }
  };
  for (int r = 0; r < rounds; r++) {
    std::vector<Switch> a = ours(clip, tmp + "/ours.raw");
    std::vector<Switch> m = mpv(clip, tmp + "/mpv.raw", tmp + "/mpv.sock");
    std::printf("  round %d (ms to the new sound / ms of silence before it): ours %s | mpv %s\n", r + 1,
                list(a).c_str(), list(m).c_str());
    add(a, ours_ms, ours_quiet);
    add(m, mpv_ms, mpv_quiet);
  }
  std::printf("median: ours %.1f ms (silence %.1f ms), mpv %.1f ms (silence %.1f ms), %zu switches each\n",
              tpbench::median(ours_ms), tpbench::median(ours_quiet), tpbench::median(mpv_ms),
              tpbench::median(mpv_quiet), ours_ms.size());
  unlink((tmp + "/ours.raw").c_str());
  unlink((tmp + "/mpv.raw").c_str());
  rmdir(tmp.c_str());
  return 0;
}
