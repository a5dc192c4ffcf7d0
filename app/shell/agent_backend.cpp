/*
 * Carries operation bodies from worker threads to the GUI thread and turns their results into
 * malloc'd replies for a C function table. An operation recovers its bridge from the table's user
 * pointer; the bridge queues a block, posts an event and waits in short slices until the block
 * signals, the deadline passes or stopping is set. An atomic state shared by worker and block
 * settles which side wins when the wait ends just as the block starts. Results leave as sorted
 * JSON or raw bytes, and the table's free function releases them.
 */
#include "agent_backend.h"
#include "agent_tool_operations.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <semaphore>
#include <vector>

#include "agent_control_engine.h"
#include "shell_state.h"

namespace tpshell {

// The table crosses a C boundary, so its layout is pinned at compile time. Slots are 8 bytes each:
// browse sits 15 slots after get_state, at 24 + 120 = 144.
static_assert(sizeof(tpctl_backend) == TPCTL_BACKEND_SIZE);
static_assert(offsetof(tpctl_backend, struct_size) == 0);
static_assert(offsetof(tpctl_backend, abi_version) == 4);
static_assert(offsetof(tpctl_backend, user_data) == 8);
static_assert(offsetof(tpctl_backend, free_buf) == 16);
static_assert(offsetof(tpctl_backend, get_state) == 24);
static_assert(offsetof(tpctl_backend, browse) == 24 + 15 * 8);
static_assert(offsetof(tpctl_backend, custom_action) == 200);
static_assert(offsetof(tpctl_backend, reserved) == 208);

namespace {

// One posted body and the worker waiting for it. The state decides, once, whether the
// body runs (pending -> running) or never will (pending -> abandoned).
struct HopBox {
  enum : int { pending = 0, running = 1, done = 2, abandoned = 3 };
  std::atomic<int> state{pending};
  bool ran = false;  // written before done is published
  // Released at most once, because only the block that won pending -> running reaches the release;
  // the maximum of 1 is therefore enough.
  std::counting_semaphore<1> signal{0};
};

// Blocks wait here and the GUI thread takes them one per posted event, in order. The hand-over
// goes through this lock rather than only through the event queue, so that the blocks'
// captures are visibly published to the GUI thread (also to the thread sanitizer).
struct PendingBlocks {
  std::mutex lock;
  std::deque<std::function<void()>> blocks;
};

PendingBlocks &pending() {
  static PendingBlocks *p = new PendingBlocks();  // outlives late events at exit
  return *p;
}

// The block is pushed before its event is posted, so the event finds something to take. Two
// workers may push A, B and post in the other order; each event takes the front block, so both
// still run in push order.
void postToMain(QCoreApplication *app, std::function<void()> block) {
  {
    std::lock_guard<std::mutex> l(pending().lock);
    pending().blocks.push_back(std::move(block));
  }
  QMetaObject::invokeMethod(
      app,
      [] {
        std::function<void()> next;
        {
          std::lock_guard<std::mutex> l(pending().lock);
          if (pending().blocks.empty()) return;
          next = std::move(pending().blocks.front());
          pending().blocks.pop_front();
        }
        // Runs after the lock is dropped, so a long body does not hold up other posters and may
        // itself post without deadlocking.
        next();
      },
      Qt::QueuedConnection);
}

}  // namespace

std::shared_ptr<AgentControlBridge> AgentControlBridge::create(ShellState *shell, std::shared_ptr<AgentLogBuffer> log,
                                                               AgentControlEngine *engine) {
  std::shared_ptr<AgentControlBridge> b(new AgentControlBridge());
  // The QPointer clears itself when the shell is destroyed, while the raw shell_ would dangle;
  // runOnMain tests alive_ before a body may use shell_.
  b->alive_ = shell;
  b->shell_ = shell;
  b->engine_ = engine;
  b->log_ = std::move(log);
  return b;
}

std::shared_ptr<AgentControlBridge> AgentControlBridge::createDetached(QObject *alive,
                                                                       std::shared_ptr<AgentLogBuffer> log) {
  std::shared_ptr<AgentControlBridge> b(new AgentControlBridge());
  b->alive_ = alive;
  b->log_ = std::move(log);
  return b;
}

bool AgentControlBridge::stopping() const {
  std::lock_guard<std::mutex> l(stopLock_);
  return stopping_;
}

void AgentControlBridge::setStopping() {
  std::lock_guard<std::mutex> l(stopLock_);
  stopping_ = true;
}

bool AgentControlBridge::onGuiThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

bool AgentControlBridge::hop(std::function<void(ShellState &)> body, double seconds) {
  // Runs only while the block holds this bridge and the shell is alive.
  return runOnMain(
      [this, body = std::move(body)] {
        if (shell_) body(*shell_);
      },
      seconds);
}

bool AgentControlBridge::runOnMain(std::function<void()> body, double seconds) {
  if (stopping()) return false;
  // Queuing and waiting here would deadlock: the GUI thread would block on an event that only it
  // can deliver.
  if (onGuiThread()) {
    if (!alive_) return false;
    body();
    return true;
  }
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) return false;
  auto box = std::make_shared<HopBox>();
  // A queued block must not prolong the bridge's life. It takes a strong reference only when it
  // starts, which keeps the captured bridge valid until the body returns.
  std::weak_ptr<AgentControlBridge> weak = weak_from_this();
  postToMain(app, [box, weak, body = std::move(body)]() mutable {
    int expected = HopBox::pending;
    if (!box->state.compare_exchange_strong(expected, HopBox::running)) return;  // given up
    std::shared_ptr<AgentControlBridge> b = weak.lock();
    if (b && !b->stopping() && b->alive_) {
      body();
      box->ran = true;
    }
    // ran is set before this store and the release, so a worker that acquires the signal reads its
    // final value. The signal is also given when the body was skipped, so the worker need not wait
    // out its deadline.
    box->state.store(HopBox::done);
    box->signal.release();
  });

  auto giveUp = [&] {
    int expected = HopBox::pending;
    return box->state.compare_exchange_strong(expected, HopBox::abandoned);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // With a 5 s deadline, a body that starts at 4.9 s and takes 2 s is still waited for, and its
  // answer arrives at about 6.9 s. One still queued at 5 s is abandoned, and its block returns at
  // once when its event comes.
  for (;;) {
    if (box->signal.try_acquire_for(waitSlice)) return box->ran;
    const bool stop = stopping();
    if (!stop && std::chrono::steady_clock::now() < deadline) continue;
    if (giveUp()) return false;
    // The body has started: stopping drops its answer, a passed deadline waits for it.
    if (stop) return false;
  }
}

void *AgentControlBridge::retain(const std::shared_ptr<AgentControlBridge> &bridge) {
  // The table can carry only a plain pointer, so a heap-allocated shared_ptr stands behind it.
  // Each retain needs exactly one release, and from must not be called with the pointer after
  // that.
  return new std::shared_ptr<AgentControlBridge>(bridge);
}

void AgentControlBridge::release(void *userData) { delete static_cast<std::shared_ptr<AgentControlBridge> *>(userData); }

std::shared_ptr<AgentControlBridge> AgentControlBridge::from(void *userData) {
  if (!userData) return nullptr;
  return *static_cast<std::shared_ptr<AgentControlBridge> *>(userData);
}

tpctl_backend AgentControlBridge::makeVTable(void *ctx) {
  tpctl_backend t;
  std::memset(&t, 0, sizeof t);
  t.struct_size = TPCTL_BACKEND_SIZE;
  t.abi_version = TPCTL_BACKEND_ABI;
  t.user_data = ctx;
  t.free_buf = agentFreeReply;
  agentFillPlaybackSlots(t);
  agentFillLibrarySlots(t);
  agentFillToolSlots(t);
  return t;
}

int AgentControlBridge::replyOnMain(void *userData, const std::function<tpjson::MValue(ShellState &)> &body,
                                    char **reply, size_t *replyLength) {
  std::shared_ptr<AgentControlBridge> b = from(userData);
  if (!b) return agentNoAnswer;
  // The body is copied into the lambda because it may still be running after stopping has sent
  // this worker back and ended the caller's reference.
  std::optional<tpjson::MValue> v = b->onMain([body](ShellState &s) { return body(s); });
  if (!v) return agentNoAnswer;
  return agentWriteReplyJSON(*v, reply, replyLength);
}

extern "C" void agentFreeReply(void *, void *buffer) { std::free(buffer); }

namespace {

// Sorts pointers to the members, leaving the value untouched; the stable sort keeps duplicate keys
// in their original order. Nesting deeper than 256 levels fails, which bounds the recursion.
bool writeSorted(tpjson::Writer &w, const tpjson::MValue &v, int depth) {
  if (depth > 256) return false;
  switch (v.type) {
    case tpjson::Type::Array:
      w.begin_array();
      for (const auto &e : v.arr)
        if (!writeSorted(w, e, depth + 1)) return false;
      w.end_array();
      return w.ok();
    case tpjson::Type::Object: {
      std::vector<const std::pair<std::string, tpjson::MValue> *> members;
      members.reserve(v.obj.size());
      for (const auto &m : v.obj) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](auto *a, auto *b) { return a->first < b->first; });
      w.begin_object();
      for (auto *m : members) {
        w.key(m->first);
        if (!writeSorted(w, m->second, depth + 1)) return false;
      }
      w.end_object();
      return w.ok();
    }
    default:
      tpjson::write(w, v);
      return w.ok();
  }
}

}  // namespace

bool agentJSONText(const tpjson::MValue &value, std::string *out) {
  tpjson::Writer w(tpjson::Utf8::Replace);
  if (!writeSorted(w, value, 0) || !w.ok()) return false;
  *out = w.take();
  return true;
}

int agentWriteReplyJSON(const tpjson::MValue &value, char **reply, size_t *replyLength) {
  std::string text;
  if (!agentJSONText(value, &text)) return agentBadReply;
  char *buf = static_cast<char *>(std::malloc(text.size() + 1));
  if (!buf) return agentNoMemory;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (reply) {
    *reply = buf;
  } else {
    std::free(buf);
  }
  // The length leaves out the terminator: {"a":1} reports 7 although 8 bytes were allocated.
  if (replyLength) *replyLength = text.size();
  return agentOK;
}

int agentWriteReplyBytes(const std::string &bytes, char **reply, size_t *replyLength) {
  // Answered before allocating, since malloc(0) may return null and would then pass for a lack of
  // memory.
  if (bytes.empty()) return agentNothing;
  char *buf = static_cast<char *>(std::malloc(bytes.size()));
  if (!buf) return agentNoMemory;
  std::memcpy(buf, bytes.data(), bytes.size());
  if (reply) {
    *reply = buf;
  } else {
    std::free(buf);
  }
  if (replyLength) *replyLength = bytes.size();
  return agentOK;
}

std::string agentFixed(double value, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // Reached when the text does not fit in 64 characters: 1e70 with 3 decimals needs 75, so it
  // comes out as "inf".
  if (r.ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  return std::string(buf, r.ptr);
}

int64_t agentRound(double value) {
  if (!std::isfinite(value)) return 0;
  double r = std::round(value);  // half away from zero
  // Converting an out-of-range double to an integer is undefined, so values are clamped slightly
  // inside the int64_t limits: 9.21e18 already gives INT64_MAX. Ordinary values pass through, as
  // -2.5 becomes -3.
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return int64_t(r);
}

}  // namespace tpshell
