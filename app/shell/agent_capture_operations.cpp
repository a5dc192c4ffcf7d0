// Agent captures (the last presented video frame, the window), the agent log and the named
// window actions.
extern "C" {
#include <libswscale/swscale.h>
}

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>
#include <QTransform>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "agent_tool_operations.h"
#include "player_engine.h"
#include "sections.h"
#include "shell_state.h"
#include "template_shell.h"

namespace tpshell {

// Failure at any step gives an empty array, which both capture operations test for. Setting the
// colour space only tags the pixels as sRGB and does not convert them.
QByteArray imagePNG(const QImage &image) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return {};
  QImage img = image.convertToFormat(QImage::Format_RGBA8888);
  img.setColorSpace(QColorSpace(QColorSpace::SRgb));
  QByteArray out;
  QBuffer buf(&out);
  if (!buf.open(QIODevice::WriteOnly)) return {};
  QImageWriter w(&buf, "png");
  if (!w.write(img)) return {};
  return out;
}

// Scales first and rotates last, so outWidth and outHeight describe the picture before rotation: a
// 720 by 576 frame with output 1024 by 576 and rotation 90 gives a PNG 576 wide and 1024 high. If
// either output size is zero or negative, the frame's own size is used for both.
QByteArray framePNG(int32_t width, int32_t height, int32_t stride, const uint8_t *bgra, int32_t outWidth,
                    int32_t outHeight, int32_t rotation) {
  // BGRA takes four bytes per pixel, so 1920 pixels need a stride of at least 7680; with less, the
  // scaler would read past the buffer at the last row.
  if (!bgra || width <= 0 || height <= 0 || stride < width * 4) return {};
  if (outWidth <= 0 || outHeight <= 0) {
    outWidth = width;
    outHeight = height;
  }
  // A scaler of its own per call: captures may run on several workers at once.
  std::unique_ptr<SwsContext, void (*)(SwsContext *)> sws(
      sws_getContext(width, height, AV_PIX_FMT_BGRA, outWidth, outHeight, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr,
                     nullptr, nullptr),
      sws_freeContext);
  if (!sws) return {};
  // Rows with room for the scaler's stores past their end; the image only borrows them.
  const int32_t outStride = tpbk::pictureStride(outWidth);
  // The product is taken in 64 bits so that it cannot wrap before the test: a stride of 65536 with
  // 32768 rows is 2147483648, one more than INT32_MAX, and is refused.
  if (outStride <= 0 || int64_t(outStride) * outHeight > INT32_MAX) return {};
  tpbk::PictureBytes pixels(tpbk::pictureSize(outStride, outHeight));
  const uint8_t *src[4] = {bgra, nullptr, nullptr, nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  uint8_t *dst[4] = {pixels.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {outStride, 0, 0, 0};
  if (sws_scale(sws.get(), src, srcStride, 0, height, dst, dstStride) != outHeight) return {};
  // This QImage constructor does not copy, so pixels has to stay alive until imagePNG has encoded
  // an unrotated picture.
  QImage img(pixels.data(), outWidth, outHeight, outStride, QImage::Format_RGBA8888);
  if (rotation % 360 != 0) img = img.transformed(QTransform().rotate(rotation));
  return imagePNG(img);
}

// ---- capture_frame_png ----

int agentCaptureFramePNG(AgentOpsHost *host, char **reply, size_t *len) {
  if (!host) return agentrc::noResult;
  // Only the shared pointer is fetched in the hop; it keeps the frame alive while scaling and
  // encoding run on the calling thread. An empty frame means the hop gave no result, an empty
  // *frame that there is no picture, and both answer nothing.
  auto frame = agentHop<std::shared_ptr<const tpbk::Frame>>(
      *host, [](ShellState &s) {
        // A closed medium's last picture is not the player's.
        return s.player().snapshot().isOpen ? s.player().lastPresentedFrame() : nullptr;
      });
  if (!frame || !*frame) {
    host->log("warn", "capture_frame_png: no frame yet");
    return agentrc::nothing;
  }
  const tpbk::Frame &f = **frame;
  // The backend may have shrunk the frame to the view; the picture keeps the video's shape.
  int32_t ow = f.aspect.width > 0 && f.aspect.height > 0 ? f.aspect.width : f.width;
  // Both lines test both aspect numbers, so a width from the aspect is never paired with a height
  // from the frame. A 960 by 540 frame with aspect 1920 by 1080 is scaled up to 1920 by 1080.
  int32_t oh = f.aspect.width > 0 && f.aspect.height > 0 ? f.aspect.height : f.height;
  const QByteArray png = framePNG(f.width, f.height, f.stride, f.bytes.data(), ow, oh, f.rotation);
  if (png.isEmpty()) return agentrc::badReply;
  host->log("info", "capture_frame_png " + std::to_string(png.size()) + " bytes");
  return agentOpsWriteBytes(png, reply, len);
}

// ---- capture_ui_png ----

int agentCaptureUIPNG(AgentOpsHost *host, char **reply, size_t *len) {
  if (!host) return agentrc::noResult;
  auto image = agentHop<QImage>(*host, [](ShellState &) {
    const auto &hooks = agentWindowHooks();
    return hooks.captureWindow ? hooks.captureWindow() : QImage();
  });
  // Encoded here, off the GUI thread.
  const QByteArray png = image ? imagePNG(*image) : QByteArray();
  if (png.isEmpty()) {
    host->log("warn", "capture_ui_png: no window");
    return agentrc::nothing;
  }
  host->log("info", "capture_ui_png " + std::to_string(png.size()) + " bytes");
  return agentOpsWriteBytes(png, reply, len);
}

// ---- get_logs ----

int agentGetLogs(AgentOpsHost *host, int limit, char **reply, size_t *len) {
  if (!host) return agentrc::noResult;
  // Zero and negative limits mean 100 lines. The count in the reply is that of the lines returned,
  // not the limit.
  const size_t n = limit >= 1 ? size_t(limit) : 100;
  QVariantList logs;
  for (const AgentLogLine &e : host->lastLogs(n))
    logs.append(QVariantMap{{"seq", qlonglong(e.seq)},
                            {"ts", e.ts},
                            {"level", QString::fromStdString(e.level)},
                            {"source", QString::fromStdString(e.source)},
                            {"message", QString::fromStdString(e.message)}});
  return agentOpsWriteJSON(QVariantMap{{"ok", true}, {"count", qlonglong(logs.size())}, {"logs", logs}}, reply, len);
}

// ---- custom_action ----

namespace {

// Code 0 means that reply is sent; with another code agentCustomAction returns the code and drops
// the reply.
struct ActionOutcome {
  int code = 0;
  QVariantMap reply;
};

// A missing key and a value of another type look alike to the caller, so chained value_or calls
// move on to the next key: with section 5 and target "player", navigate takes the target. An empty
// string counts as present and ends the chain.
std::optional<QString> stringMember(const QVariantMap &m, const char *key) {
  auto it = m.find(QString::fromLatin1(key));
  if (it == m.end() || it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}

// Runs inside the hop of agentCustomAction, which has already trimmed and lowercased the name, so
// plain comparisons suffice. An unknown action gives nothing, while an unknown section or sheet
// gives badArgs.
ActionOutcome runAction(ShellState &s, const QString &name, const QVariantMap &args) {
  const AgentWindowHooks &hooks = agentWindowHooks();
  if (name == "ping") return {0, {{"ok", true}, {"action", "ping"}, {"pong", true}}};
  if (name == "navigate") {
    QString section = stringMember(args, "section").value_or(stringMember(args, "target").value_or("player")).toLower();
    auto sec = sectionNamed(section.toUtf8().constData());
    if (!sec) return {agentrc::badArgs, {}};
    s.requestSection(*sec);
    return {0, {{"ok", true}, {"action", "navigate"}, {"section", section}}};
  }
  if (name == "close") {
    s.player().close();
    return {0, {{"ok", true}, {"action", "close"}}};
  }
  if (name == "open_sheet") {
    const QString sheet = stringMember(args, "sheet").value_or(stringMember(args, "name").value_or("")).toLower();
    auto command = [&](const char *handler, const char *param) {
      ensurePlayerCommands(s);
      (void)s.templateShell().invokeMenuHandler(handler, param, nullptr, std::nullopt, false);
    };
    if (sheet == "add_source") {
      if (hooks.showAddSourceSheet) hooks.showAddSourceSheet();
    } else if (sheet == "media_info") {
      command("OpenMediaInfoCommand", "");
    } else if (sheet == "hardware_info") {
      command("OpenHardwareInfoCommand", "");
    } else if (sheet == "subtitles") {
      command("DowloadSubtitleCommand", "");
    } else if (sheet == "delay") {
      command("OpenCommand", "(Open.Delay");
    } else {
      return {agentrc::badArgs, {}};
    }
    return {0, {{"ok", true}, {"action", "open_sheet"}, {"sheet", sheet}}};
  }
  if (name == "fullscreen") {
    const QString mode = stringMember(args, "mode").value_or("toggle").toLower();
    auto en = args.find("enabled");
    std::optional<bool> enabled;
    if (en != args.end() && en->typeId() == QMetaType::Bool) enabled = en->toBool();
    const bool now = hooks.isFullScreen && hooks.isFullScreen();
    // The tests run in order, so leaving wins: mode "enter" with enabled false exits. Comparing
    // the optional with false holds only when a value was given, so an absent flag does not end
    // full screen.
    if (mode == "exit" || enabled == false) {
      if (hooks.exitFullScreen) hooks.exitFullScreen();
    } else if (mode == "enter" || enabled == true) {
      // This hook toggles, so a window already in full screen is left alone; otherwise a second
      // "enter" would leave it.
      if (!now && hooks.toggleFullScreen) hooks.toggleFullScreen();
    } else if (hooks.toggleFullScreen) {
      hooks.toggleFullScreen();
    }
    const bool after = hooks.isFullScreen && hooks.isFullScreen();
    return {0, {{"ok", true}, {"action", "fullscreen"}, {"is_fullscreen", after}}};
  }
  return {agentrc::nothing, {}};
}

}  // namespace

int agentCustomAction(AgentOpsHost *host, const char *name, const char *args, char **reply, size_t *len) {
  if (!host || !name) return agentrc::badArgs;
  const QString action = agentTrimmedArg(name).toLower();
  const QVariantMap obj = agentArgsObject(args);
  host->log("info", ("custom_action " + action).toStdString());
  // The closure holds copies of action and obj, so it does not depend on this stack frame if the
  // wait ends before the GUI thread has run it.
  auto out = agentHop<ActionOutcome>(*host, [action, obj](ShellState &s) { return runAction(s, action, obj); });
  if (!out) return agentrc::noResult;
  if (out->code != 0) return out->code;
  return agentOpsWriteJSON(out->reply, reply, len);
}

}  // namespace tpshell
