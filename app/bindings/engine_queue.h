// Serial executors for the C libraries that keep process-wide state without
// locks. Each library gets its own executor: blocks of one library never
// overlap and run in the order they were submitted, a block that enters the
// same executor again runs inline, and blocks of different libraries run at
// the same time. A block runs on the calling thread; sync() only waits for
// the executor to be free.
//
// Blocks that may reach the network must not run on the GUI thread: use
// async() or post(), which run the block on a worker thread and, for post(),
// hand the result back on the receiver's thread through a queued call.
//
// Rules for blocks: never wait for the GUI thread (it may be waiting in
// sync()), and when a block enters another library's executor, enter them in
// the order of EngineQueue::Lib so two threads cannot wait for each other.
#pragma once

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name) : name_(std::move(name)) {}
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  const std::string& name() const { return name_; }

  // Runs block with this executor held and returns its value.
  template <class F>
  auto sync(F&& block) -> std::invoke_result_t<F&> {
    if (heldByThisThread()) return block();
    Turn turn(*this);
    return block();
  }

  // True while the calling thread is inside a block of this executor.
  bool heldByThisThread() const;

  // Queues block to run inside this executor on its own worker thread
  // (started on first use), in the order of submission.
  void async(std::function<void()> block);

  // Blocks run so far (inline nesting not counted) and callers waiting now;
  // for diagnostics.
  uint64_t turnsServed() const;
  uint64_t waiting() const;

 private:
  struct Turn {
    explicit Turn(SerialExecutor& e) : e_(e) { e_.enter(); }
    ~Turn() { e_.leave(); }
    SerialExecutor& e_;
  };
  void enter();
  void leave();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextTicket_ = 0;  // FIFO: tickets are served in order
  uint64_t serving_ = 0;
  std::thread::id owner_;

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<std::function<void()>> jobs_;
  bool workerStarted_ = false;
  void workerLoop();
};

class EngineQueue {
 public:
  // The linked libraries that need serialising, in lock order.
  enum class Lib {
    HandlerRegistry,
    FolderFileAccessor,
    ItemStore,
    TemplateParse,
    TemplateFetch,
    NativeHandlers,
    HomeRows,
    FolderModel,
    SubtitleFetch,
    MediaHash,
    RemoteControl,
    Tpfs,
  };

  static SerialExecutor& executor(Lib lib);
  // An executor for a library loaded at run time, by a stable name (one per
  // name for the life of the process). Ordered after every Lib.
  static SerialExecutor& named(const std::string& name);

  template <class F>
  static auto sync(Lib lib, F&& block) -> std::invoke_result_t<F&> {
    return executor(lib).sync(std::forward<F>(block));
  }

  // Runs block inside the executor on a worker thread.
  static void async(SerialExecutor& ex, std::function<void()> block);
  static void async(Lib lib, std::function<void()> block) { async(executor(lib), std::move(block)); }

  // Runs work inside the executor on a worker thread, then done(result) on the
  // receiver's thread; done is dropped when the receiver is gone by then.
  // Call it on the receiver's thread.
  template <class R, class Done>
  static void post(SerialExecutor& ex, std::function<R()> work, QObject* receiver, Done done) {
    // The relay lives on the receiver's thread and only dies there, so the
    // worker never touches an object another thread may delete.
    QPointer<QObject> guard(receiver);
    auto* relay = new QObject();
    relay->moveToThread(receiver->thread());
    async(ex, [work = std::move(work), guard, relay, done = std::move(done)]() mutable {
      R result = work();
      QMetaObject::invokeMethod(
          relay,
          [guard, relay, result = std::move(result), done = std::move(done)]() mutable {
            if (guard) done(std::move(result));
            relay->deleteLater();
          },
          Qt::QueuedConnection);
    });
  }
  template <class R, class Done>
  static void post(Lib lib, std::function<R()> work, QObject* receiver, Done done) {
    post<R>(executor(lib), std::move(work), receiver, std::move(done));
  }

  // Waits until every block handed to async() so far has finished (tests, shutdown).
  static void waitForAsync();

  // Kept for callers that install it before the first nested call; nesting
  // always works here, so it only records that it was called.
  static void installMarker();
  static bool markerInstalled();
};
