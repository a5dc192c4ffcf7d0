// A QApplication, a player over the Linux platform, a shell that records what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop_integration.h"
#include "linux_platform.h"
#include "player_engine.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"

namespace desktop_test {

// QApplication keeps references to argc and argv, so they have to live as long as it does. It is
// made at the first call, shared by all tests of the process and never deleted.
inline QApplication &app() {
  static int argc = 1;
  static char arg0[] = "desktop_test";
  static char *argv[] = {arg0, nullptr};
  static QApplication *a = new QApplication(argc, argv);
  return *a;
}

// Seconds become whole milliseconds: 0.2 gives 200.
inline bool waitFor(const std::function<bool()> &pred, double seconds = 30) { return tptest::waitUntil(pred, int(seconds * 1000)); }

inline int sh(const std::string &cmd) {
  // Stays at -1, and so reads as a failure, if the command sets no exit code.
  int rc = -1;
  tp_test::run_command(cmd + " 2>&1", &rc);
  return rc;
}

inline void writeFile(const std::string &path, const std::string &text) {
  if (FILE *f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

class FakeShell : public QObject, public DesktopShell {
 public:
  FakeShell() {
    // The application has to exist before the player and before any widget a test makes.
    app();
    // SDL's dummy driver lets clips with sound play on a machine without a sound device; a driver
    // chosen outside is kept.
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    player_ = std::make_unique<PlayerEngine>([] { return std::make_unique<tpbk::LinuxPlatform>(); });
  }
  // Closes the player while the shell's members are still alive, in case closing calls back into
  // it.
  ~FakeShell() override { player_->close(); }
  PlayerEngine *player() override { return player_.get(); }
  void openLocal(const QList<QUrl> &urls) override {
    opened.push_back(urls);
    // Off by default, so a test can hand over paths that do not exist and look at the recorded
    // list alone.
    if (playOnOpen && !urls.isEmpty()) player_->open(urls.first().toLocalFile());
  }
  std::optional<QString> lastLocalFolder() override { return lastFolder; }
  void stopAgentControl() override { agentStops++; }

  std::vector<QList<QUrl>> opened;
  std::optional<QString> lastFolder;
  bool playOnOpen = false;
  int agentStops = 0;

 private:
  std::unique_ptr<PlayerEngine> player_;
};

// A 2 s clip with video and audio.
inline std::string makeClip(const tp_test::TempDir &dir, const std::string &name = "clip.mkv", double secs = 2) {
  std::string clip = dir / name;
  // The test pattern is 160x120 at 25 frames a second, which the screenshot test relies on for its
  // size and colours. FLAC and the tone give the player a real audio track to run with.
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                    "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(secs) +
                    " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac -ac 2 '" + clip + "'";
  // An empty path means that ffmpeg failed; callers check for it before they go on.
  return sh(cmd) == 0 ? clip : std::string();
}

}  // namespace desktop_test
