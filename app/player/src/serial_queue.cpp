/*
 * Runs queued closures one at a time on a worker thread. async and asyncAfter add work under mu_
 * and wake run, which moves due timed work behind the ready work and then executes the front item.
 * sync blocks until its item has run, and the destructor stops the loop without draining it.
 */
#include "serial_queue.h"

#include <chrono>
#include <future>

namespace {
thread_local const SerialQueue *t_current = nullptr;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Dropped work is destroyed here, on the owner's thread, after the worker has gone.
  ready_.clear();
  timed_.clear();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    ready_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void SerialQueue::asyncAfter(double seconds, std::function<void()> work) {
  // A zero or negative delay is due at once; 0.25 adds 250000000 ns.
  int64_t due = steady_ns() + (seconds > 0 ? int64_t(seconds * 1e9) : 0);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    timed_.emplace(due, std::move(work));
  }
  cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()> &work) {
  // Queueing and waiting on the worker itself would deadlock, as it would wait for its own next
  // item.
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    ready_.push_back([&] {
      work();
      done.set_value();
    });
  }
  cv_.notify_one();
  fut.wait();
}

bool SerialQueue::isCurrent() const { return t_current == this; }

void SerialQueue::run() {
  t_current = this;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stop_) return;
    int64_t now = steady_ns();
    // Timed work that is due joins the ready line in due order.
    while (!timed_.empty() && timed_.begin()->first <= now) {
      ready_.push_back(std::move(timed_.begin()->second));
      timed_.erase(timed_.begin());
    }
    if (!ready_.empty()) {
      std::function<void()> w = std::move(ready_.front());
      ready_.pop_front();
      // Unlocked so that the work can queue more work.
      l.unlock();
      w();
      // Destroys the captures before relocking, since their destructors may call the queue too.
      w = nullptr;
      l.lock();
      continue;
    }
    if (timed_.empty())
      cv_.wait(l);
    else
      cv_.wait_for(l, std::chrono::nanoseconds(timed_.begin()->first - now));
  }
}
