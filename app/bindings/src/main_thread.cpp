#include "main_thread.h"

#include <QCoreApplication>
#include <QPointer>

#include <deque>
#include <mutex>

namespace {

// Each posted call takes the oldest item.
struct MainWork {
  std::mutex lock;
  QPointer<QCoreApplication> app;  // the application the items were posted to
  std::deque<std::function<void()>> items;
};

MainWork &mainWork() {
  static MainWork *w = new MainWork();  // outlives late events at exit
  return *w;
}

}  // namespace

void postToMainThread(std::function<void()> work) {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) return;
  MainWork &w = mainWork();
  std::deque<std::function<void()>> stale;  // destroyed after the lock is let go
  {
    std::lock_guard<std::mutex> l(w.lock);
    if (w.app != app) {
      stale.swap(w.items);
      w.app = app;
    }
    w.items.push_back(std::move(work));
  }
  QMetaObject::invokeMethod(
      app,
      [] {
        MainWork &w = mainWork();
        std::function<void()> next;
        {
          std::lock_guard<std::mutex> l(w.lock);
          if (w.items.empty()) return;
          next = std::move(w.items.front());
          w.items.pop_front();
        }
        next();
      },
      Qt::QueuedConnection);
}
