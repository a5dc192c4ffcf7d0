/*
 * Checks the executor contract that the library wrappers build on: one block at a time per
 * library, served in arrival order, with nested calls running inline and different libraries
 * running side by side. The tests force the interesting interleavings with counters, promises and
 * flags instead of relying on chance. Waits on another thread's progress mostly carry a time
 * limit, so that a broken queue tends to show up as a failed expectation. The last tests cover
 * posted and asynchronous work, including an answer whose receiver has gone.
 */
#include "engine_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Record {
  QString name;
  int64_t size;
  bool operator==(const Record&) const = default;
};

// Returns after 10 s even if the condition still fails, without reporting it, so the caller has to
// check the condition again.
void waitUntil(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(EngineQueue, NestedSyncRunsInlineAndReturnsValues) {
  using L = EngineQueue::Lib;
  std::vector<std::string> trace;
  auto out = EngineQueue::sync(L::TemplateFetch, [&] {
    trace.push_back("outer");
    bool flag = EngineQueue::sync(L::TemplateFetch, [] { return true; });
    QString text = EngineQueue::sync(L::TemplateFetch, [] { return QStringLiteral("x/y"); });
    // The innermost call enters TemplateFetch again through Tpfs. Were it queued instead of run
    // inline, it would wait for the outer block, which is waiting for it.
    auto list = EngineQueue::sync(L::TemplateFetch, [&] {
      // Two levels deep, and a different library in between.
      return EngineQueue::sync(L::Tpfs, [&] {
        return EngineQueue::sync(L::TemplateFetch, [] { return std::vector<Record>{{"a", 1}, {"b", -2}}; });
      });
    });
    std::optional<QByteArray> none = EngineQueue::sync(L::TemplateFetch, [] { return std::optional<QByteArray>(); });
    trace.push_back("after");
    return std::make_tuple(flag, text, list, none);
  });
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "after"}));
  EXPECT_TRUE(std::get<0>(out));
  EXPECT_EQ(std::get<1>(out), "x/y");
  EXPECT_EQ(std::get<2>(out), (std::vector<Record>{{"a", 1}, {"b", -2}}));
  EXPECT_FALSE(std::get<3>(out).has_value());
  // The nested calls must not leave the executor held once the outermost block has returned.
  EXPECT_FALSE(EngineQueue::executor(L::TemplateFetch).heldByThisThread());
}

TEST(EngineQueue, BlocksOfOneLibraryNeverOverlap) {
  // A plain counter: ThreadSanitizer reports a race if two blocks overlap.
  int64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i)
        EngineQueue::sync(EngineQueue::Lib::ItemStore, [&] {
          // fetch_add returns the count before the addition, so anything but 0 means another block
          // is inside.
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          // Gives up the time slice in the middle of a block, when i is 0, 50 and so on up to 250,
          // to give another thread the chance to overlap.
          if (i % 50 == 0) std::this_thread::yield();
          inside.fetch_sub(1);
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, 6 * 300);
}

TEST(EngineQueue, WaitersRunInArrivalOrder) {
  auto& ex = EngineQueue::named("fifo-test");
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Turns are compared with this starting count, so earlier use of the same named executor would
  // not matter.
  const uint64_t base = ex.turnsServed();
  ex.sync([&] {
    // While this block holds the executor, queue five threads one by one.
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, i] { ex.sync([&] { order.push_back(i); }); });
      // The next thread starts only after this one is counted as waiting, which fixes the arrival
      // order the test expects.
      waitUntil([&] { return ex.waiting() == uint64_t(i + 1); });
      // A failed assertion returns from this lambda only, so the executor is released and the
      // joins below still run.
      ASSERT_EQ(ex.waiting(), uint64_t(i + 1));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // One turn for the block that held the executor and five for the waiters.
  EXPECT_EQ(ex.turnsServed(), base + 6);
}

TEST(EngineQueue, DifferentLibrariesRunAtTheSameTime) {
  // Each block waits for the other to start: serialising them would time out.
  std::promise<void> aIn, bIn;
  auto fa = aIn.get_future().share(), fb = bIn.get_future().share();
  std::atomic<bool> aSawB{false}, bSawA{false};
  std::thread a([&] {
    EngineQueue::sync(EngineQueue::Lib::HomeRows, [&] {
      aIn.set_value();
      // Each side signals before it waits, so two blocks running together both see the other. If
      // they were serialised, the first would time out and leave its flag false.
      aSawB = fb.wait_for(5s) == std::future_status::ready;
    });
  });
  std::thread b([&] {
    EngineQueue::sync(EngineQueue::Lib::MediaHash, [&] {
      bIn.set_value();
      bSawA = fa.wait_for(5s) == std::future_status::ready;
    });
  });
  a.join();
  b.join();
  EXPECT_TRUE(aSawB.load());
  EXPECT_TRUE(bSawA.load());
}

TEST(EngineQueue, PostRunsOffThreadAndAnswersOnTheReceiversThread) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QObject receiver;
  const auto mainId = std::this_thread::get_id();
  std::thread::id workId, doneId;
  QEventLoop loop;
  int result = 0;
  // The block holds the executor until the main thread has seen the GUI stay live.
  std::atomic<bool> release{false};
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Ticks arrive only while the main thread's event loop runs, so the worker's block can end
    // only if post did not block that thread.
    if (++ticks == 5) release = true;
  });
  timer.start(5);
  EngineQueue::post<int>(
      EngineQueue::Lib::RemoteControl,
      [&] {
        workId = std::this_thread::get_id();
        while (!release) std::this_thread::sleep_for(1ms);
        return EngineQueue::sync(EngineQueue::Lib::RemoteControl, [] { return 42; });
      },
      &receiver,
      [&](int r) {
        doneId = std::this_thread::get_id();
        result = r;
        loop.quit();
      });
  // Ends the loop after 10 s if no answer comes, so the checks on result can fail instead of the
  // loop running on.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  EngineQueue::waitForAsync();
  EXPECT_EQ(result, 42);
  EXPECT_GE(ticks, 5);
  EXPECT_NE(workId, mainId);
  EXPECT_EQ(doneId, mainId);

  // A receiver gone before the answer arrives gets nothing, and nothing breaks.
  bool called = false;
  auto* gone = new QObject();
  std::atomic<bool> go{false};
  EngineQueue::post<int>(
      EngineQueue::Lib::RemoteControl,
      [&] {
        while (!go) std::this_thread::sleep_for(1ms);
        return 1;
      },
      gone, [&](int) { called = true; });
  // The receiver is deleted while the block is still held by go, so the answer is sure to come
  // after it has gone.
  delete gone;
  go = true;
  EngineQueue::waitForAsync();
  // Gives a wrongly delivered answer its chance to run; without this, called would stay false
  // whatever had been queued.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(called);
}

TEST(EngineQueue, AsyncKeepsSubmissionOrderAndMarkerIsIdempotent) {
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) EngineQueue::async(EngineQueue::Lib::FolderModel, [&order, i] { order.push_back(i); });
  // The blocks append to order from elsewhere, so it must not be read before they have all
  // finished.
  EngineQueue::waitForAsync();
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[size_t(i)] = i;
  EXPECT_EQ(order, want);

  EngineQueue::installMarker();
  EngineQueue::installMarker();
  EXPECT_TRUE(EngineQueue::markerInstalled());
  // Nested calls must still run inline after the marker has been installed twice.
  EXPECT_EQ(EngineQueue::sync(EngineQueue::Lib::FolderModel, [] { return EngineQueue::sync(EngineQueue::Lib::FolderModel, [] { return 7; }); }), 7);
}
