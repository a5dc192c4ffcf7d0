// The first picture of a file named on the command line, whole process, 1080p H.264 with
// sound, offscreen: ours (this program run again as the player, in main()'s order, until the
// window paints the first frame) beside mpv's (until it prints its playing message, at its
// playback restart), alternating rounds, medians.
//
//   tp_first_picture_bench [rounds]
#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "player_app.h"
#include "player_view.h"
#include "root_window.h"
#include "theme.h"
#include "tp_testsupport.h"
#include "video_view.h"

namespace {

double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The player as main() starts it; prints a line when the first frame is painted, then ends.
int child(int argc, char **argv, const QString &clip) {
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
  QApplication::setApplicationName("TARVEL PLAYER 2027");
  QApplication::setDesktopFileName("tarvelplayer2027");
  QApplication app(argc, argv);
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setPalette(tpviews::Theme::darkPalette());
  QApplication::setWindowIcon(tpviews::appIcon());
  QStringList files = PlayerApp::localPaths({clip});
  PlayerApp::openEarly(files);
  PlayerApp player;
  if (!player.claimOrHandOver(files)) return 1;
  player.start(files);
  tpviews::VideoView *video = player.window().playerView()->video();
  QTimer poll;
  poll.setTimerType(Qt::PreciseTimer);
  QObject::connect(&poll, &QTimer::timeout, [video] {
    if (video->painted() > 0 && video->shownFrame()) {
      std::printf("picture\n");
      std::fflush(stdout);
      _exit(0);
    }
  });
  poll.start(1);
  return app.exec();
}

// Seconds from spawning argv to a line on its standard output that holds mark; -1 when none.
double until_line(const std::vector<const char *> &argv, const char *mark) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> args;
  for (const char *a : argv) args.push_back(const_cast<char *>(a));
  args.push_back(nullptr);
  pid_t pid = -1;
  const double t0 = wall();
  const int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  double took = -1;
  if (r == 0) {
    std::string seen;
    char buf[4096];
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
      if (seen.find(mark) != std::string::npos) {
        took = wall() - t0;
        break;
      }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  return took;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::string(argv[1]) == "--child") return child(argc, argv, QString::fromLocal8Bit(argv[2]));
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  tp_test::TempDir tmp("tp-first-picture");
  const std::string clip = tmp / "1080p.mp4";
  int rc = 0;
  tp_test::run_command(std::string(TP_FFMPEG) +
                           " -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -preset veryfast -g 60 "
                           "-pix_fmt yuv420p -c:a aac -ac 2 '" + clip + "'",
                       &rc);
  if (rc != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::vector<double> ours, mpv;
  for (int r = 0; r < rounds; r++) {
    // A store of its own each round: every start is a first start.
    const std::string store = tmp / ("store" + std::to_string(r));
    setenv("TP2027_STORE_DIR", store.c_str(), 1);
    double a = until_line({argv[0], "--child", clip.c_str()}, "picture");
    double m = until_line({"mpv", "--no-config", "--vo=null", "--ao=null", "--term-playing-msg=PLAYING",
                           clip.c_str()}, "PLAYING");
    std::printf("  round %d: ours %.0f ms, mpv %.0f ms\n", r + 1, a * 1000, m * 1000);
    ours.push_back(a < 0 ? 1e9 : a);
    mpv.push_back(m < 0 ? 1e9 : m);
  }
  const double o = tpbench::median(ours), m = tpbench::median(mpv);
  std::printf("first picture, 1080p30 H.264 + AAC, offscreen, load %s\n", tpbench::loadavg().c_str());
  std::printf("median: ours %.0f ms, mpv %.0f ms: %.2fx\n", o * 1000, m * 1000, o / m);
  return 0;
}
