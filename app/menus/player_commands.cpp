/*
 * Runs menu commands by name through the tpnh registry. invokeMenuHandler stages the name,
 * parameter and template node as registry arguments and invokes; tpmenus_handler_callback reads
 * them back, and dispatchHandler finds the function installed with setCommand. The outcome returns
 * through the registry's result state and a code, then goes into the menu state. One process-wide
 * HandlerContext holds the shell and the hooks, so the shell that last started or invoked receives
 * the commands. startHandlers has to run before menu commands can reach their functions.
 */
#include "player_commands.h"

#include <QCoreApplication>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "player_menu_state.h"
#include "tpjson.h"
#include "tpnh.h"

namespace tpmenus {
namespace {

// A function-local static is built on first use, so setCommand works even when called during
// static initialisation.
std::map<std::string, CommandFn> &implementations() {
  static std::map<std::string, CommandFn> m;
  return m;
}

// Without an application object the check is skipped; otherwise a call from another thread ends
// the process. The shared context and the command map have no locks and rely on this.
void assertGuiThread() {
  auto *app = QCoreApplication::instance();
  if (app && QThread::currentThread() != app->thread())
    qFatal("player commands run on the GUI thread only");
}

std::string lower(std::string s) {
  // The cast matters for UTF-8 bytes above 127: tolower is undefined for negative char values.
  for (char &c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// Turns a null pointer into an empty string. Despite the name, the result can be empty.
std::string nonEmpty(const char *t) { return t ? std::string(t) : std::string(); }

}  // namespace

CommandShell::~CommandShell() {
  // The test keeps a newer shell in place when an older one is destroyed late. Once cleared, the
  // callback reports a failure instead of using a dead pointer.
  if (HandlerContext::shared().shell == this) HandlerContext::shared().shell = nullptr;
}

HandlerContext &HandlerContext::shared() {
  static HandlerContext c;
  return c;
}

namespace PlayerMenuHandlers {

// Order matters here: isUnimplemented picks rows by position, so inserting or moving a row changes
// which commands are refused.
const std::vector<CommandEntry> &catalogue() {
  static const std::vector<CommandEntry> c = {
      {"LoopCommand", "loop current / playlist / shuffle, A-B repeat"},
      {"SoundCommand", "volume boost / mute / channel balance"},
      {"PlaybackRateCommand", "playback speed presets & +/-"},
      {"StretchCommand", "video stretch / aspect mode"},
      {"FlipCommand", "rotate / flip the video surface"},
      {"ToggleFullScreenModeCommand", "full screen on/off"},
      {"CompactOverlayCommand", "always-on-top compact overlay / PiP"},
      {"ScreenshotCommand", "save the presented frame as PNG"},
      {"OpenMediaInfoCommand", "media info sheet (tppe_info_json)"},
      {"OpenHardwareInfoCommand", "hardware & codec support sheet"},
      {"OpenSettingsCommand", "open settings.json"},
      {"CloseSubtitleCommand", "disable primary or secondary subtitle"},
      {"LoadSubtitleCommand", "load external subtitle (.srt/.ass/.vtt)"},
      {"subtitles", "load external subtitle (legacy button)"},
      {"subItem", "subtitle track picker sheet"},
      {"SelectSubtitleCommand", "select primary or secondary subtitle stream"},
      {"SelectSoundTrackCommand", "select audio stream"},
      {"DecodeCommand", "hardware VideoToolbox vs FFmpeg SW decode"},
      {"EffectCommand", "HDR SDR clamp / video effects"},
      {"ToggleCommand", "persisted player toggles (tpis_)"},
      {"Toggle2Command", "playback info overlay & toggles"},
      {"MiscCommand", "favourites, clear settings/recents, restart"},
      {"OpenCommand", "open sheets & panels (delay, file, folder ...)"},
      {"Misc2Command", "text-to-speech (TTS)"},
      {"OpenCCCommand", "OpenCC Chinese conversion"},
      {"LiveTranslateCommand", "live subtitle translation"},
      {"LiveTranscriptCommand", "live AI transcription"},
      {"InteractiveCommand", "interactive movie"},
      {"CastCommand", "DLNA / Chromecast"},
      {"ExternalAudioCommand", "external audio track"},
      {"EncodingSubtitleCommand", "subtitle encoding reopen"},
      {"DeleteSubtitleCommand", "delete a subtitle track"},
      {"ExportSubtitleTranslatedCommand", "export translated subtitle"},
      {"DowloadSubtitleCommand", "online subtitle search & download (tpsf_/tpmh_)"},
      {"SelectVLCSubtitleCommand", "libVLC subtitle selector"},
      {"SetAudioDeviceCommand", "audio render-device picker"},
      {"freeTransform", "free crop / zoom transform"},
      {"preview", "downloader preview"},
  };
  return c;
}

// Kept out of the catalogue but included in registration and description lookups. Appended to the
// catalogue, it would fall in the range that isUnimplemented refuses.
const CommandEntry &extras() {
  static const CommandEntry e = {"SubtitleDelayCommand", "subtitle / audio timeline delay (ms / \u00B10.1s / reset)"};
  return e;
}

std::vector<std::string> allNames() {
  std::vector<std::string> out;
  for (const auto &c : catalogue()) out.push_back(c.name);
  out.push_back(extras().name);
  return out;
}

// Entries must be lower case, because the parameter is lowered before the lookup.
const std::set<std::string> &destructiveParameters() {
  static const std::set<std::string> s = {"(misc.restart", "(misc.clearlocalsettings", "(misc.clearroamingsettings",
                                          "(misc.exitapplicationin30minutes", "(misc.clearrecents"};
  return s;
}

// The whole parameter has to match, ignoring ASCII case: "(Misc.Restart" is destructive, but
// "(misc.restart)" with a closing bracket is not.
bool isDestructive(const std::string &parameter) {
  return !parameter.empty() && destructiveParameters().count(lower(parameter)) > 0;
}

std::optional<std::string> description(const std::string &name) {
  for (const auto &c : catalogue())
    if (c.name == name) return c.what;
  if (name == extras().name) return extras().what;
  return std::nullopt;
}

bool isUnimplemented(const std::string &name) {
  // Catalogue rows 24 to 33 and 35 to 38.
  const auto &c = catalogue();
  // Index 23 is row 24, Misc2Command. The exempt index 33 is row 34, DowloadSubtitleCommand, which
  // goes on to the installed functions.
  for (size_t i = 23; i < c.size(); ++i)
    if (i != 33 && c[i].name == name) return true;
  return false;
}

}  // namespace PlayerMenuHandlers

// Setting a name again replaces its function, and an empty function removes it, after which the
// command answers as not implemented.
void setCommand(const std::string &name, CommandFn fn) {
  if (fn)
    implementations()[name] = std::move(fn);
  else
    implementations().erase(name);
}

// Sets both the registry's flag and the return code, since invokeMenuHandler counts a command as
// done only when the two agree.
int32_t handlerResultOK(const std::string &message) {
  tpnh_result_set_ok(1);
  tpnh_result_set_message(nullptr, message.c_str());
  return 0;
}

// Returns -3, the same code dispatchHandler gives for a failing command, so callers learn the
// cause from the message.
int32_t handlerResultFail(const std::string &message) {
  tpnh_result_set_ok(0);
  tpnh_result_set_message(nullptr, message.c_str());
  return -3;
}

int32_t handlerNotImplemented(const std::string &description) {
  return handlerResultFail("not implemented: " + description);
}

// Describes the invoked item as JSON for the registry. Without a node, the handler name stands in
// for the key, display name and default value.
std::string itemJSON(const std::string &handler, const std::string &parameter, const tpshell::TemplateNode *node,
                     const std::optional<std::string> &sectionOverride) {
  tpjson::MValue doc = tpjson::MValue::object();
  doc.set("Key", tpjson::MValue::string(node ? node->key : handler));
  doc.set("DisplayName", tpjson::MValue::string(node ? node->display : handler));
  doc.set("Type", tpjson::MValue::string(node ? node->type : "NativeHandlerAdvanceMenu"));
  doc.set("DefaultValue",
          tpjson::MValue::string(node && !node->defaultValue.empty() ? node->defaultValue : handler));
  doc.set("Path", tpjson::MValue::string(node ? node->path : ""));
  // An override wins even when it is empty; the node's section is used only when no override was
  // given.
  doc.set("Section", tpjson::MValue::string(sectionOverride ? *sectionOverride : node ? node->section : ""));
  // The parameter is nested as Extension, UWP, NativeHandlerParameter, which is the first path the
  // callback reads. With no parameter, the whole Extension member is left out.
  if (!parameter.empty()) {
    tpjson::MValue uwp = tpjson::MValue::object();
    uwp.set("NativeHandlerParameter", tpjson::MValue::string(parameter));
    tpjson::MValue ext = tpjson::MValue::object();
    ext.set("UWP", std::move(uwp));
    doc.set("Extension", std::move(ext));
  }
  bool ok = true;
  std::string out = tpjson::to_string(doc, tpjson::Utf8::Refuse, &ok);
  // Text that is not valid UTF-8 makes the writer refuse, and the entire item becomes an empty
  // object. The parameter can still arrive through the separate argument, but the section is lost.
  return ok ? out : std::string("{}");
}

MenuHandlerResult invokeMenuHandler(CommandShell &shell, const std::string &name, const std::string &parameter,
                                    const tpshell::TemplateNode *node, const std::optional<std::string> &section,
                                    bool showNotice) {
  MenuHandlerResult r;
  r.parameter = parameter;
  if (name.empty()) {
    r.code = -5;
    r.message = "empty handler name";
    return r;
  }
  r.handler = name;
  // Must be set before the invocation, because the callback finds its shell only through this
  // context.
  HandlerContext::shared().shell = &shell;
  // Recorded for the caller only; an unregistered name still goes on to the registry, whose code
  // tells the outcome.
  r.registered = tpnh_is_registered(name.c_str()) == 1;
  // Opens the invocation before its arguments are set. A failure here returns early, so the menu's
  // last message and status keep their former values.
  int begin = tpnh_invoke_begin(name.c_str());
  if (begin != 0) {
    r.code = begin;
    r.message = "invoke_begin failed (" + std::to_string(begin) + ")";
    return r;
  }
  (void)tpnh_arg_set_item(itemJSON(name, parameter, node, section).c_str());
  // Key and parameter are also passed as plain arguments, which the callback falls back on when
  // the item holds no parameter.
  if (node && !node->key.empty()) (void)tpnh_arg_set("Key", node->key.c_str());
  if (!parameter.empty()) (void)tpnh_arg_set("Parameter", parameter.c_str());
  r.code = tpnh_invoke();
  r.ok = tpnh_result_ok() != 0 && r.code == 0;
  r.message = nonEmpty(tpnh_result_message());
  PlayerMenuState &menu = shell.menu();
  // An empty message still replaces the previous one, but shows no notice.
  menu.lastMessage = r.message;
  menu.lastActionOK = r.ok;
  menu.publish();
  if (showNotice && !r.message.empty()) menu.showNotice(r.message);
  return r;
}

// An empty override string counts as an override, so it can blank the node's parameter or section;
// only an absent one falls back to the node.
MenuHandlerResult invokeMenuNode(CommandShell &shell, const tpshell::TemplateNode &node,
                                 const std::optional<std::string> &parameterOverride,
                                 const std::optional<std::string> &sectionOverride, bool showNotice) {
  std::string name = node.handler.empty() ? node.defaultValue : node.handler;
  std::string parameter = parameterOverride ? *parameterOverride : node.parameter;
  std::string section = sectionOverride ? *sectionOverride : node.section;
  return invokeMenuHandler(shell, name, parameter, &node, section, showNotice);
}

// Names the registry does not know are tried as shell pages. A registered command that fails with
// a message shows it twice, as a notice and as an alert.
void runNativeHandler(CommandShell &shell, const tpshell::TemplateNode &node) {
  std::string name = node.handler.empty() ? node.defaultValue : node.handler;
  if (name.empty()) return;
  if (!isHandlerRegistered(name)) {
    handleShellPageHandler(shell, name, node);
    return;
  }
  MenuHandlerResult r = invokeMenuHandler(shell, name, node.parameter, &node, node.section, true);
  if (!r.ok && !r.message.empty()) shell.setHandlerAlert(r.message);
}

void handleShellPageHandler(CommandShell &shell, const std::string &name, const tpshell::TemplateNode &node) {
  // Pages belong to the template shown, which is not always the settings.
  std::string templ = shell.templatePageTemplate().empty() ? "settings.json" : shell.templatePageTemplate();
  if (name == "DismissViewController" || name == "GoBack") {
    const std::string &page = shell.templatePage();
    // An empty page is already the top, so there is nowhere to go back to.
    if (page.empty()) return;
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits the path at slashes and skips empty pieces, then drops the last one: "a/b/c" leads to
    // "a/b", "a//b/" to "a", and a lone "a" to the empty top page.
    while (start <= page.size()) {
      size_t slash = page.find('/', start);
      if (slash == std::string::npos) slash = page.size();
      if (slash > start) parts.push_back(page.substr(start, slash - start));
      start = slash + 1;
    }
    if (!parts.empty()) parts.pop_back();
    std::string up;
    for (size_t i = 0; i < parts.size(); ++i) up += (i ? "/" : "") + parts[i];
    shell.openTemplatePage(up, templ);
    return;
  }
  if (name == "ColorPicker") {
    shell.setHandlerAlert("Theme colour is a shell surface: pick it in Appearance.");
    return;
  }
  // A page name starts with "Open" or ends in "Page". The length test comes first because size() -
  // 4 would wrap around on a shorter name and make compare throw.
  bool page = name.rfind("Open", 0) == 0 ||
              (name.size() >= 4 && name.compare(name.size() - 4, 4, "Page") == 0);
  if (page) {
    // A page node without a path is ignored silently, with no alert.
    if (!node.path.empty()) shell.openTemplatePage(node.path, templ);
    return;
  }
  shell.setHandlerAlert("\u201C" + name + "\u201D has no Linux shell implementation yet.");
}

// Goes from general to specific: unknown names, then commands listed as unimplemented, then those
// with no function installed are refused, each with a message. What remains is run.
int32_t dispatchHandler(CommandShell &shell, const std::string &name, const std::string &parameter,
                        const std::string &section) {
  auto what = PlayerMenuHandlers::description(name);
  if (!what) return handlerNotImplemented(name);
  if (PlayerMenuHandlers::isUnimplemented(name)) {
    // Two answer with their own wording rather than the catalogue's.
    if (name == "DeleteSubtitleCommand") return handlerNotImplemented("delete subtitle track");
    if (name == "SetAudioDeviceCommand") return handlerNotImplemented("audio output device picker");
    return handlerNotImplemented(*what);
  }
  // The legacy button runs the subtitle loader.
  const std::string &key = name == "subtitles" ? std::string("LoadSubtitleCommand") : name;
  auto it = implementations().find(key);
  if (it == implementations().end()) return handlerNotImplemented(*what);
  // Only SelectSubtitleCommand receives the section; other commands get an empty string.
  int32_t code = it->second(shell, parameter, name == "SelectSubtitleCommand" ? section : std::string());
  // Any non-zero code becomes -3, so a command returning 7 is reported as -3. The command sets its
  // own message.
  return code == 0 ? 0 : -3;
}

// Counts only the names the registry accepted, so a total below the size of allNames means some
// were refused.
int registerPlayerMenuHandlers(CommandShell &shell) {
  HandlerContext &ctx = HandlerContext::shared();
  ctx.shell = &shell;
  int count = 0;
  for (const auto &name : PlayerMenuHandlers::allNames())
    if (tpnh_register(name.c_str(), tpmenus_handler_callback, &ctx) == 0) ++count;
  shell.setRegisteredHandlerCount(count);
  return count;
}

int startHandlers(CommandShell &shell) {
  HandlerContext &ctx = HandlerContext::shared();
  tpnh_init();
  ctx.shell = &shell;
  // The context is a function static that outlives each shell, so its address stays valid for as
  // long as the registry holds it. The callbacks ignore that pointer and fetch the context
  // themselves.
  tpnh_set_alert_cb(tpmenus_alert_callback, &ctx);
  tpnh_set_translate_cb(tpmenus_translate_callback, &ctx);
  tpnh_set_indicator_cb(tpmenus_indicator_callback, &ctx);
  tpnh_set_uuid_cb(tpmenus_uuid_callback, &ctx);
  tpnh_set_context("Platform", "Linux");
  tpnh_set_context("AppVersion", "1.0.0");
  return registerPlayerMenuHandlers(shell);
}

bool isHandlerRegistered(const std::string &name) { return tpnh_is_registered(name.c_str()) == 1; }

TemplateScan scanTemplateHandlers(const std::string &templateJSON) {
  // The scan state lives in the registry and is shared, so it is reset first to keep an earlier
  // template out of the counts.
  tpnh_scan_reset();
  (void)tpnh_scan_template(templateJSON.c_str());
  TemplateScan s;
  s.required = tpnh_required_count();
  s.missing = tpnh_missing_count();
  // Names are copied out as strings. Null entries are skipped, so missingNames can be shorter than
  // the missing count.
  for (int i = 0; i < s.missing; ++i)
    if (const char *n = tpnh_missing(i)) s.missingNames.emplace_back(n);
  return s;
}

}  // namespace tpmenus

using tpmenus::HandlerContext;

extern "C" int tpmenus_handler_callback(const char *name, void *) {
  tpmenus::assertGuiThread();
  std::string n = name ? name : "";
  std::string parameter;
  // The first non-empty value wins: the UWP path, then the AdvanceMenu path, then the plain
  // Parameter argument. An empty string counts as absent.
  for (const char *path : {"Extension.UWP.NativeHandlerParameter", "AdvanceMenu.NativeHandlerParameter"}) {
    const char *v = tpnh_item_get(path);
    if (v && *v) {
      parameter = v;
      break;
    }
  }
  if (parameter.empty())
    if (const char *v = tpnh_in_get("Parameter"); v && *v) parameter = v;
  std::string section = tpmenus::nonEmpty(tpnh_item_get("Section"));
  HandlerContext &ctx = HandlerContext::shared();
  // Happens when the current shell has been destroyed while its names are still registered.
  if (!ctx.shell) return tpmenus::handlerResultFail("shell handler context unavailable");
  return tpmenus::dispatchHandler(*ctx.shell, n, parameter, section);
}

extern "C" void tpmenus_alert_callback(const char *text, void *) {
  if (!text) return;
  // An unset hook drops the alert, and null text never reaches it.
  if (auto &hook = HandlerContext::shared().alert) hook(text);
}

extern "C" const char *tpmenus_translate_callback(const char *, const char *, void *) {
  // The registry keeps its own texts.
  return nullptr;
}

extern "C" void tpmenus_indicator_callback(int on, void *) {
  if (auto &hook = HandlerContext::shared().indicator) hook(on != 0);
}

extern "C" int tpmenus_uuid_callback(char *buffer, int size, void *) {
  if (!buffer || size < 1) return -1;
  auto &hook = HandlerContext::shared().uuid;
  std::string text = hook ? hook() : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  // The size includes the terminator: a buffer of 10 keeps 9 characters, and a full UUID of 36
  // characters needs 37.
  size_t n = std::min(text.size(), size_t(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return 0;
}
