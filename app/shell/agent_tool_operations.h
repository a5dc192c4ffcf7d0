// The agent operations on subtitles, templates, player commands, captures, the agent log
// and window actions. Each entry runs on an agent server worker thread: it checks its
// arguments there, does its work on the GUI thread through the host's hop and answers one
// reply buffer (JSON text with a terminating zero, or PNG bytes) allocated with malloc.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_log.h"

struct tpctl_backend;

namespace tpshell {

class ShellState;

// Result codes shared by every agent operation.
namespace agentrc {
constexpr int ok = 0;
constexpr int badArgs = -1;
constexpr int noMemory = -2;
constexpr int noResult = -4;  // no bridge, or the hop gave nothing
constexpr int badReply = -9;
constexpr int nothing = -11;
constexpr int notOpen = -13;
constexpr int unplayable = -14;
constexpr int upstream = -15;  // the outside service failed (502)
}  // namespace agentrc

struct AgentLogLine {
  int64_t seq = 0;
  double ts = 0;  // Unix time, seconds
  std::string level, source, message;
};

// What the operations need of the agent bridge.
class AgentOpsHost {
 public:
  virtual ~AgentOpsHost() = default;
  // Runs body with the shell state on the GUI thread within the deadline; false when it
  // did not run or did not finish in time. body may still run after a false answer, so it
  // must own what it touches.
  virtual bool onMain(std::function<void(ShellState &)> body, double seconds) = 0;
  // One agent log line, source "tpctl".
  virtual void log(const char *level, const std::string &message) = 0;
  // The last n entries, oldest first.
  virtual std::vector<AgentLogLine> lastLogs(size_t n) = 0;
};

// Runs body on the GUI thread and hands its value back; nothing when the hop failed.
template <class T>
std::optional<T> agentHop(AgentOpsHost &host, std::function<T(ShellState &)> body, double seconds = 5.0) {
  auto box = std::make_shared<std::optional<T>>();
  if (!host.onMain([box, body = std::move(body)](ShellState &s) { *box = body(s); }, seconds)) return std::nullopt;
  return std::move(*box);
}

// Window levers the views install; read and called on the GUI thread only.
struct AgentWindowHooks {
  std::function<QImage()> captureWindow;  // a null image: no window
  std::function<bool()> isFullScreen;
  std::function<void()> exitFullScreen;
  std::function<void()> toggleFullScreen;
  std::function<void()> showAddSourceSheet;
};
AgentWindowHooks &agentWindowHooks();

// Reply writers: JSON compact with sorted keys plus a zero byte; bytes as they are.
int agentOpsWriteJSON(const QVariantMap &value, char **reply, size_t *len);
int agentOpsWriteBytes(const QByteArray &bytes, char **reply, size_t *len);

// JSON argument text: an object, else the empty object.
QVariantMap agentArgsObject(const char *text);
// Trimmed of white space and line ends at both ends.
QString agentTrimmedArg(const char *text);

// ---- subtitles ----
struct SubSearchRequest {
  QString query, language;
  std::optional<QString> path;
  int64_t providers = 7;
};
// The search arguments from the args object and what the player shows now.
SubSearchRequest pickSubSearch(const QVariantMap &args, const std::optional<QString> &currentURL,
                               const QString &title);
// Where a downloaded subtitle goes: "tpctl-sub-" + 8 characters + "." + the URL's extension
// ("srt" without one, or when it is not a plain short word).
QString agentSubtitleFileName(const QString &url, const QString &uuid8);
constexpr int64_t kAgentSubtitleMaxBytes = int64_t(32) << 20;
constexpr int64_t kAgentSubtitleTimeoutMs = 10000;

int agentSubSearch(AgentOpsHost *host, const char *args, char **reply, size_t *len);
int agentSubLoad(AgentOpsHost *host, const char *source, char **reply, size_t *len);
int agentSubSetDelay(AgentOpsHost *host, int delayMs, char **reply, size_t *len);

// ---- templates and player commands ----
// "name#page" split at most once, empty pieces dropped.
struct TemplateTarget {
  std::string templateName;
  std::optional<std::string> page;
};
TemplateTarget splitTemplateName(const std::string &trimmed, int page);
// The plain text a tpl_click value is stored as: strings as they are, numbers in decimal,
// Booleans "1" and "0", arrays and objects as compact JSON.
std::string agentValueText(const QVariant &v);
// The menu_invoke parameter: "parameter", "param", "arg", then "value", when a string.
QString menuInvokeParameter(const QVariantMap &args);
// Loads a template bundle as start-up does when none is loaded yet.
void ensureTemplateBundle(ShellState &shell);
// Registers the player commands when none are.
void ensurePlayerCommands(ShellState &shell);

int agentTplRender(AgentOpsHost *host, const char *name, int page, char **reply, size_t *len);
int agentTplClick(AgentOpsHost *host, const char *path, const char *value, char **reply, size_t *len);
int agentMenuInvoke(AgentOpsHost *host, const char *handler, const char *args, char **reply, size_t *len);

// ---- captures, the log and window actions ----
// The frame as 8-bit RGBA PNG at its display size, turned clockwise by `rotation` degrees
// (a quarter turn) to stand upright; empty when it cannot be made.
QByteArray framePNG(int32_t width, int32_t height, int32_t stride, const uint8_t *bgra, int32_t outWidth,
                    int32_t outHeight, int32_t rotation = 0);
QByteArray imagePNG(const QImage &image);

int agentCaptureFramePNG(AgentOpsHost *host, char **reply, size_t *len);
int agentCaptureUIPNG(AgentOpsHost *host, char **reply, size_t *len);
int agentGetLogs(AgentOpsHost *host, int limit, char **reply, size_t *len);
int agentCustomAction(AgentOpsHost *host, const char *name, const char *args, char **reply, size_t *len);

// ---- file pickers ----
// Set while a file picker is queued or open (GUI thread only): one at a time.
bool &filePickerOpen();
// Holds filePickerOpen for its life.
struct FilePickerHold {
  FilePickerHold() { filePickerOpen() = true; }
  ~FilePickerHold() { filePickerOpen() = false; }
  FilePickerHold(const FilePickerHold &) = delete;
  FilePickerHold &operator=(const FilePickerHold &) = delete;
};
// Why the command cannot run now: it would open a file picker while one is open.
std::optional<std::string> agentPickerRefusal(const std::string &handler, const std::string &parameter);

// Failure replies: the text as the reply, with the code of a lookup that found nothing
// (404), a state that does not allow it (409) or a failed outside service (502).
int agentNotFound(const std::string &why, char **reply, size_t *len);
int agentConflict(const std::string &why, char **reply, size_t *len);
int agentUpstreamFailed(const std::string &why, char **reply, size_t *len);

// Fills the ten slots above in the server's backend table.
void agentFillToolSlots(tpctl_backend &table);

}  // namespace tpshell
