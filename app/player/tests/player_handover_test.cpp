// The main-thread hand-over across application lifetimes; its own program, since it makes and
// ends applications of its own.
#include <QCoreApplication>

#include <memory>

#include "player_fixture.h"

using namespace player_test;

// Answers waiting for an application that has ended go with it; the next one never runs them.
TEST(PlayerHandOver, AnswersForAnEndedApplicationAreDropped) {
  Media media;
  ASSERT_FALSE(media.clip.empty()) << "ffmpeg could not make the test clip";
  if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
  int argc = 1;
  char arg0[] = "player_handover_test";
  char *argv[] = {arg0, nullptr};
  auto first = std::make_unique<QCoreApplication>(argc, argv);
  PlayerEngine p([] { return std::make_unique<tpbk::LinuxPlatform>(); });
  const QString clip = QString::fromStdString(media.clip);
  p.open(clip);
  ASSERT_TRUE(p.snapshot().isOpen);
  p.setRate(2.0);
  p.syncOnQueue([] {});  // the answer is queued for the first application
  p.close();
  first.reset();

  QCoreApplication second(argc, argv);
  p.open(clip);
  ASSERT_TRUE(p.snapshot().isOpen);
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > 0.3; }));
  EXPECT_EQ(p.rate(), 1.0) << "an answer meant for the first application was applied";
  p.close();
}
