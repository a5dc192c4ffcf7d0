/*
 * Runs blocks one at a time per executor, in the order their tickets were drawn. Background blocks
 * go into a queue served by one detached thread per executor, started on first use, which passes
 * each block to sync(). One counter shared by all executors tracks unfinished background blocks,
 * so a caller can wait for them. Executors handed out here, by library or by name, live until
 * exit.
 */
#include "engine_queue.h"

#include <atomic>
#include <map>
#include <memory>

namespace {

std::mutex g_pendingMu;
std::condition_variable g_pendingCv;
uint64_t g_pending = 0;  // async blocks queued or running
std::atomic<bool> g_marker{false};

void pendingDone() {
  std::lock_guard<std::mutex> l(g_pendingMu);
  if (--g_pending == 0) g_pendingCv.notify_all();
}

}  // namespace

bool SerialExecutor::heldByThisThread() const {
  std::lock_guard<std::mutex> l(mu_);
  return owner_ == std::this_thread::get_id();
}

uint64_t SerialExecutor::turnsServed() const {
  std::lock_guard<std::mutex> l(mu_);
  return serving_;
}

// Tickets drawn but not finished, less the holder if there is one: next ticket 5, serving 2 and an
// owner set means 3 queued, 2 of them waiting.
uint64_t SerialExecutor::waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  const uint64_t queued = nextTicket_ - serving_;
  return owner_ == std::thread::id() ? queued : queued - 1;
}

// Not re-entrant: a thread that already holds the turn would wait for a number that only its own
// leave() can bring up.
void SerialExecutor::enter() {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t ticket = nextTicket_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
  owner_ = std::this_thread::get_id();
}

void SerialExecutor::leave() {
  {
    std::lock_guard<std::mutex> l(mu_);
    owner_ = std::thread::id();
    ++serving_;
  }
  // Wakes everyone because each waiter wants its own number; a single wake-up could reach the
  // wrong one and leave the next in line asleep.
  cv_.notify_all();
}

void SerialExecutor::async(std::function<void()> block) {
  {
    // Counted before it is queued, so waitForAsync() cannot see zero while the block is on its way
    // in.
    std::lock_guard<std::mutex> l(g_pendingMu);
    ++g_pending;
  }
  std::lock_guard<std::mutex> l(jobsMu_);
  jobs_.push_back(std::move(block));
  if (!workerStarted_) {
    workerStarted_ = true;
    // Executors live until process exit, so the worker may outlive main().
    std::thread([this] { workerLoop(); }).detach();
  }
  jobsCv_.notify_one();
}

void SerialExecutor::workerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> l(jobsMu_);
      jobsCv_.wait(l, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    sync([&] { job(); });
    job = nullptr;  // captured state goes before the waiters are told
    pendingDone();
  }
}

SerialExecutor& EngineQueue::executor(Lib lib) {
  static const char* const kNames[] = {
      "handler-registry", "folder-file-accessor", "item-store", "template-parse",
      "template-fetch",   "native-handlers",      "home-rows",  "folder-model",
      "subtitle-fetch",   "media-hash",           "remote-control", "tpfs",
  };
  constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
  static_assert(kCount == size_t(Lib::Tpfs) + 1, "one name per library");
  // Never destroyed: worker threads and late callers may still use them at exit.
  static SerialExecutor* const all = [] {
    auto* a = static_cast<SerialExecutor*>(::operator new(sizeof(SerialExecutor) * kCount));
    for (size_t i = 0; i < kCount; ++i) new (&a[i]) SerialExecutor(kNames[i]);
    return a;
  }();
  return all[size_t(lib)];
}

SerialExecutor& EngineQueue::named(const std::string& name) {
  static std::mutex mu;
  static auto* byName = new std::map<std::string, std::unique_ptr<SerialExecutor>>();
  std::lock_guard<std::mutex> l(mu);
  auto& slot = (*byName)[name];
  if (!slot) slot = std::make_unique<SerialExecutor>("lib:" + name);
  return *slot;
}

void EngineQueue::async(SerialExecutor& ex, std::function<void()> block) { ex.async(std::move(block)); }

// Must not be called from an async block: that block is itself still counted, so the wait would
// not end.
void EngineQueue::waitForAsync() {
  std::unique_lock<std::mutex> l(g_pendingMu);
  g_pendingCv.wait(l, [] { return g_pending == 0; });
}

void EngineQueue::installMarker() { g_marker.store(true); }
bool EngineQueue::markerInstalled() { return g_marker.load(); }
