// The table slots of the subtitle, template, command, capture, log and window operations:
// each finds the bridge behind the user pointer and runs its operation over it.
#include "agent_backend.h"
#include "agent_tool_operations.h"

namespace tpshell {

namespace {

// The operations' view of one bridge, for the length of one call.
class BridgeHost : public AgentOpsHost {
 public:
  // Takes over the caller's reference, so the bridge lives at least as long as this host does.
  explicit BridgeHost(std::shared_ptr<AgentControlBridge> b) : bridge_(std::move(b)) {}
  // The body and the time limit go to the bridge's hop unchanged, and its answer is handed back as
  // it is.
  bool onMain(std::function<void(ShellState &)> body, double seconds) override {
    return bridge_->hop(std::move(body), seconds);
  }
  // The source is fixed to "tpctl", so lines logged by operations can be told from others in the
  // same log.
  void log(const char *level, const std::string &message) override { bridge_->log().append(level, "tpctl", message); }
  std::vector<AgentLogLine> lastLogs(size_t n) override {
    std::vector<AgentLogLine> out;
    // recent() takes a signed count, so n is capped at INT64_MAX first; a larger size_t would turn
    // negative in the cast.
    for (AgentLogEntry &e : bridge_->log().recent(int64_t(std::min<size_t>(n, size_t(INT64_MAX)))))
      out.push_back({e.seq, e.ts, std::move(e.level), std::move(e.source), std::move(e.message)});
    return out;
  }

 private:
  std::shared_ptr<AgentControlBridge> bridge_;
};

// Runs op over the bridge; a null user pointer answers nullCode.
template <class Op>
int withBridge(void *ud, int nullCode, Op &&op) {
  // Holding a shared_ptr here keeps the bridge alive until op has returned, even if its other
  // owners let go meanwhile.
  std::shared_ptr<AgentControlBridge> b = AgentControlBridge::from(ud);
  if (!b) return nullCode;
  // The host lives on this stack frame: op may use the pointer only during the call and must not
  // store it.
  BridgeHost host(std::move(b));
  return op(&host);
}

// All slots below have this shape. They differ in the code for a null user pointer: agentNoAnswer
// for search, delay, both captures and logs, agentBadArguments for load, template, menu and custom
// actions.
int subSearch(void *ud, const char *args, char **r, size_t *n) {
  return withBridge(ud, agentNoAnswer, [&](AgentOpsHost *h) { return agentSubSearch(h, args, r, n); });
}
int subLoad(void *ud, const char *path, char **r, size_t *n) {
  return withBridge(ud, agentBadArguments, [&](AgentOpsHost *h) { return agentSubLoad(h, path, r, n); });
}
int subSetDelay(void *ud, int ms, char **r, size_t *n) {
  return withBridge(ud, agentNoAnswer, [&](AgentOpsHost *h) { return agentSubSetDelay(h, ms, r, n); });
}
int tplRender(void *ud, const char *name, int page, char **r, size_t *n) {
  return withBridge(ud, agentBadArguments, [&](AgentOpsHost *h) { return agentTplRender(h, name, page, r, n); });
}
int tplClick(void *ud, const char *path, const char *value, char **r, size_t *n) {
  return withBridge(ud, agentBadArguments, [&](AgentOpsHost *h) { return agentTplClick(h, path, value, r, n); });
}
int menuInvoke(void *ud, const char *handler, const char *args, char **r, size_t *n) {
  return withBridge(ud, agentBadArguments, [&](AgentOpsHost *h) { return agentMenuInvoke(h, handler, args, r, n); });
}
int captureFrame(void *ud, char **r, size_t *n) {
  return withBridge(ud, agentNoAnswer, [&](AgentOpsHost *h) { return agentCaptureFramePNG(h, r, n); });
}
int captureUI(void *ud, char **r, size_t *n) {
  return withBridge(ud, agentNoAnswer, [&](AgentOpsHost *h) { return agentCaptureUIPNG(h, r, n); });
}
int getLogs(void *ud, int limit, char **r, size_t *n) {
  return withBridge(ud, agentNoAnswer, [&](AgentOpsHost *h) { return agentGetLogs(h, limit, r, n); });
}
int customAction(void *ud, const char *name, const char *args, char **r, size_t *n) {
  return withBridge(ud, agentBadArguments, [&](AgentOpsHost *h) { return agentCustomAction(h, name, args, r, n); });
}

}  // namespace

// Sets just these ten members and leaves the rest of the table as the caller had it.
void agentFillToolSlots(tpctl_backend &t) {
  t.sub_search = subSearch;
  t.sub_load = subLoad;
  t.sub_set_delay = subSetDelay;
  t.tpl_render = tplRender;
  t.tpl_click = tplClick;
  t.menu_invoke = menuInvoke;
  t.capture_frame_png = captureFrame;
  t.capture_ui_png = captureUI;
  t.get_logs = getLogs;
  t.custom_action = customAction;
}

}  // namespace tpshell
