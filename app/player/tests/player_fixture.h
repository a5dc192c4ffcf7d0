// Media made by ffmpeg, a player over the Linux platform, and a main-thread wait.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "linux_platform.h"
#include "player_engine.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"

namespace player_test {

inline QCoreApplication &app() {
  static int argc = 1;
  static char arg0[] = "player_test";
  static char *argv[] = {arg0, nullptr};
  static QCoreApplication *a = new QCoreApplication(argc, argv);
  return *a;
}

// Processes main-thread events until pred holds or the time is up.
inline bool waitFor(const std::function<bool()> &pred, double seconds = 30) { return tptest::waitUntil(pred, int(seconds * 1000)); }

// Waits for an open that runs off the main thread (network URLs, stream sources) to end.
inline bool waitOpenEnded(const PlayerEngine &p, double seconds = 30) {
  return waitFor([&] { return !p.isOpening(); }, seconds);
}

inline void settle(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline int sh(const std::string &cmd) {
  int rc = -1;
  tp_test::run_command(cmd + " 2>&1", &rc);
  return rc;
}

// A 3 s clip: video 0, audio 1 in French, audio 2 in English, subtitle 3; and a subtitle file.
struct Media {
  tp_test::TempDir dir{"tpplayer-test"};
  std::string clip, srt, longClip;
  Media() {
    srt = dir / "extra.srt";
    std::string src = dir / "embedded.srt";
    write(src, "1\n00:00:00,000 --> 00:00:02,500\nembedded line\n\n");
    write(srt, "1\n00:00:00,500 --> 00:00:02,000\nextra line\n\n");
    clip = dir / "clip.mkv";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                      "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
                      "-i '" + src + "' -t 3 -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                      "-c:a flac -ac 2 -c:s srt -metadata:s:a:0 language=fre -metadata:s:a:1 language=eng '" + clip + "'";
    if (sh(cmd) != 0) clip.clear();
  }
  // A longer clip with video and audio only, for seeks.
  std::string makeLong(double seconds) {
    longClip = dir / "long.mp4";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -ac 2 "
                      "-movflags +faststart '" + longClip + "'";
    return sh(cmd) == 0 ? longClip : std::string();
  }
  static void write(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
};

inline std::unique_ptr<PlayerEngine> makePlayer() {
  app();
  if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
  return std::make_unique<PlayerEngine>([] { return std::make_unique<tpbk::LinuxPlatform>(); });
}

}  // namespace player_test
