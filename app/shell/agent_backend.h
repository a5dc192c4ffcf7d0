// The application's side of the agent server's backend table: the bridge behind the
// table's user pointer, the hop that runs operation bodies on the GUI thread under a
// deadline, and the reply writers whose buffers the server releases through free_buf.
#pragma once

#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "agent_log.h"
#include "tpctl.h"
#include "tpjson.h"

namespace tpshell {

class ShellState;
class AgentControlEngine;

// Result codes shared by every operation.
enum AgentCode : int {
  agentOK = 0,
  agentBadArguments = -1,
  agentNoMemory = -2,
  agentNoAnswer = -4,
  agentBadReply = -9,
  agentNothing = -11,
  agentNotOpen = -13,     // nothing is open (409)
  agentUnplayable = -14,  // the medium did not open (422)
  agentUpstream = -15,    // the outside service failed (502)
};

class AgentControlBridge : public std::enable_shared_from_this<AgentControlBridge> {
 public:
  static constexpr double deadlineSeconds = 5.0;
  static constexpr std::chrono::milliseconds waitSlice{20};

  static std::shared_ptr<AgentControlBridge> create(ShellState *shell, std::shared_ptr<AgentLogBuffer> log,
                                                    AgentControlEngine *engine);

  AgentLogBuffer &log() { return *log_; }
  // An "info" line with source "tpctl".
  void info(const std::string &message) { log_->append("info", "tpctl", message); }
  bool stopping() const;
  // Once set, waiting hops give up within one slice and no queued body runs.
  void setStopping();

  // Runs body(shell) on the GUI thread and answers its result; none when the bridge is
  // stopping, the shell is gone or the deadline passed first. A body that has not started
  // when its hop gives up never runs. On the GUI thread the body runs inline. The body
  // owns what it captures: a body already running when stop releases its worker outlives
  // the worker's frame.
  template <class F>
  auto onMain(F &&body, double seconds = deadlineSeconds) -> std::optional<std::invoke_result_t<F &, ShellState &>> {
    using T = std::invoke_result_t<F &, ShellState &>;
    auto out = std::make_shared<std::optional<T>>();
    bool ran = hop([out, b = std::forward<F>(body)](ShellState &s) mutable { out->emplace(b(s)); }, seconds);
    if (!ran) return std::nullopt;
    return std::move(*out);
  }
  // True when the body ran to its end.
  bool hop(std::function<void(ShellState &)> body, double seconds = deadlineSeconds);
  // The same hop for a body that needs no shell; it runs only while the shell (or the
  // object standing in for it) is alive.
  bool runOnMain(std::function<void()> body, double seconds = deadlineSeconds);

  // A bridge over any object standing in for the shell: for bodies that do not touch the
  // shell (runOnMain).
  static std::shared_ptr<AgentControlBridge> createDetached(QObject *alive, std::shared_ptr<AgentLogBuffer> log);

  // The table's user pointer holds one strong reference of its own.
  static void *retain(const std::shared_ptr<AgentControlBridge> &bridge);
  static void release(void *userData);
  // The bridge behind a user pointer (a temporary strong reference); null for null.
  static std::shared_ptr<AgentControlBridge> from(void *userData);

  // 272 bytes: size, ABI, ctx, agentFreeReply and the operations this build provides;
  // the others stay null and the server answers "Not implemented by backend".
  static tpctl_backend makeVTable(void *ctx);

  // The read-only shape: null bridge -4; the body on the GUI thread (5 s); no answer -4;
  // else the reply written.
  static int replyOnMain(void *userData, const std::function<tpjson::MValue(ShellState &)> &body, char **reply,
                         size_t *replyLength);

  static bool onGuiThread();

 private:
  AgentControlBridge() = default;
  QPointer<QObject> alive_;
  ShellState *shell_ = nullptr;  // valid while alive_ is set, on the GUI thread
  QPointer<AgentControlEngine> engine_;
  std::shared_ptr<AgentLogBuffer> log_;
  mutable std::mutex stopLock_;
  bool stopping_ = false;
};

// free_buf: releases a reply with free(); null is ignored.
extern "C" void agentFreeReply(void *userData, void *buffer);
// Compact JSON with keys sorted at every level, NUL-terminated, malloc'd. -9 when the
// value cannot be written (a non-finite number), -2 when allocation fails; the
// out-parameters are written only on success.
int agentWriteReplyJSON(const tpjson::MValue &value, char **reply, size_t *replyLength);
// Raw bytes without terminator; -11 when empty.
int agentWriteReplyBytes(const std::string &bytes, char **reply, size_t *replyLength);
// The compact, sorted text itself; false for a value that cannot be written.
bool agentJSONText(const tpjson::MValue &value, std::string *out);

// Locale-independent fixed-point text ("%.3f" whatever LC_NUMERIC says).
std::string agentFixed(double value, int decimals);
// Half away from zero, as an integer.
int64_t agentRound(double value);

// Small builders for replies.
namespace aj {
inline tpjson::MValue str(const std::string &s) { return tpjson::MValue::string(s); }
inline tpjson::MValue num(double d) { return tpjson::MValue::real(d); }
inline tpjson::MValue integer(int64_t i) { return tpjson::MValue::sint_value(i); }
inline tpjson::MValue boolean(bool b) { return tpjson::MValue::boolean(b); }
inline tpjson::MValue object() { return tpjson::MValue::object(); }
inline tpjson::MValue array() { return tpjson::MValue::array(); }
}  // namespace aj

// Each group of operations fills its own slots of the table.
void agentFillPlaybackSlots(tpctl_backend &table);
void agentFillLibrarySlots(tpctl_backend &table);

}  // namespace tpshell
