// Event-loop waits for tests of Qt objects: the loop runs (queued calls, timers, deferred
// deletes) until a condition holds or the time is up.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

namespace tptest {

// True as soon as pred holds; false when ms milliseconds pass first.
inline bool waitUntil(const std::function<bool()> &pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tptest
