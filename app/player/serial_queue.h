// One worker thread running work items in order: async, async-after and sync (inline when the
// caller already runs on the queue).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Pending work is dropped; the item running finishes first.
  ~SerialQueue();
  SerialQueue(const SerialQueue &) = delete;
  SerialQueue &operator=(const SerialQueue &) = delete;

  void async(std::function<void()> work);
  void asyncAfter(double seconds, std::function<void()> work);
  void sync(const std::function<void()> &work);
  bool isCurrent() const;
  const std::string &label() const { return label_; }

 private:
  void run();

  std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;
  std::multimap<int64_t, std::function<void()>> timed_;  // steady-clock ns
  bool stop_ = false;
  std::thread thread_;
};
