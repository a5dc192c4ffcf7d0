// Agent template and player-command operations: render a template page, act on one of its
// nodes, and run a player command by name.
#include <QVariantList>

#include <charconv>
#include <cmath>

#include "agent_tool_operations.h"
#include "player_commands.h"
#include "shell_state.h"
#include "template_shell.h"
#include "tp_json_helpers.h"
#include "tpnh.h"

namespace tpshell {

namespace {

// The page goes out as a flat list: `index` is the node's place in it, while `depth` and
// `children` are plain numbers from which a reader can rebuild the nesting.
QVariantMap nodeObject(int64_t index, const TemplateNode &n) {
  return QVariantMap{{"index", qlonglong(index)},
                     {"is_section", n.isSection},
                     {"depth", qlonglong(n.depth)},
                     {"key", QString::fromStdString(n.key)},
                     {"type", QString::fromStdString(n.type)},
                     {"display", QString::fromStdString(n.display)},
                     {"text", QString::fromStdString(n.text)},
                     {"subtitle", QString::fromStdString(n.subtitle)},
                     {"handler", QString::fromStdString(n.handler)},
                     {"parameter", QString::fromStdString(n.parameter)},
                     {"path", QString::fromStdString(n.path)},
                     {"children", qlonglong(n.children)}};
}

// Lets callers chain fallbacks with value_or: a missing member and one that is not a string both
// give nothing, while an empty string is returned as a value.
std::optional<QString> stringMember(const QVariantMap &m, const char *key) {
  auto it = m.find(QString::fromLatin1(key));
  if (it == m.end() || it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}

}  // namespace

// A page in the name beats the `page` argument: "settings.json#audio" with 2 gives page "audio",
// "settings.json#" with 2 gives "2", and "settings.json" with 0 gives no page.
TemplateTarget splitTemplateName(const std::string &trimmed, int page) {
  std::vector<std::string> pieces;
  const size_t hash = trimmed.find('#');
  if (hash == std::string::npos) {
    pieces.push_back(trimmed);
  } else {
    // Only the first "#" splits, so "a#b#c" gives "a" and "b#c". As empty pieces are dropped,
    // "#audio" names the template "audio", not a page.
    for (std::string p : {trimmed.substr(0, hash), trimmed.substr(hash + 1)})
      if (!p.empty()) pieces.push_back(std::move(p));
  }
  TemplateTarget t;
  if (pieces.empty()) return t;  // only "#": no template
  t.templateName = pieces[0];
  if (pieces.size() == 2)
    t.page = pieces[1];
  else if (page >= 1)
    t.page = std::to_string(page);
  return t;
}

std::string agentValueText(const QVariant &v) {
  switch (v.typeId()) {
    case QMetaType::QString:
      return v.toString().toStdString();
    case QMetaType::Bool:
      return v.toBool() ? "1" : "0";
    case QMetaType::LongLong:
    case QMetaType::Int:
      return std::to_string(v.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::UInt:
      return std::to_string(v.toULongLong());
    case QMetaType::Double: {
      const double d = v.toDouble();
      // Infinity and NaN have no decimal form to store, so they become the empty text.
      if (!std::isfinite(d)) return "";
      char buf[64];
      // to_chars writes the shortest text that reads back as the same double and ignores the
      // locale: 0.5 gives "0.5" and 3.0 gives "3". 64 bytes are ample for that form.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
      return tpJSONText(v).toStdString();
    default:
      return "null";
  }
}

// The first key that holds a string wins, even an empty one: {"parameter":3,"value":"x"} gives
// "x", but {"parameter":"","value":"x"} gives "".
QString menuInvokeParameter(const QVariantMap &args) {
  for (const char *key : {"parameter", "param", "arg", "value"})
    if (auto s = stringMember(args, key)) return *s;
  return {};
}

// Cheap to call before every render, since a loaded bundle returns at once. The load's result is
// not looked at here; callers notice a failure when a page renders no nodes.
void ensureTemplateBundle(ShellState &shell) {
  tpmenus::TemplateShell &ts = shell.templateShell();
  if (ts.bundleLoaded()) return;
  ts.loadTemplates(false);  // the cache, else the shipped bundle files, as start-up does
}

// Call this before invoking a handler or asking whether one is registered. The zero count keeps a
// second call from registering everything again.
void ensurePlayerCommands(ShellState &shell) {
  tpmenus::TemplateShell &ts = shell.templateShell();
  if (ts.registeredHandlerCount() == 0) (void)tpmenus::startHandlers(ts);
}

// A plain bool without a lock, which is why it must stay on the GUI thread. FilePickerHold sets
// and clears it through this reference.
bool &filePickerOpen() {
  static bool open = false;
  return open;
}

// An empty result means the command may run. With a picker open, "OpenCommand" with "(Open.File"
// is refused, but with "/a.mkv" it goes ahead, as does any handler not named here.
std::optional<std::string> agentPickerRefusal(const std::string &handler, const std::string &parameter) {
  if (!filePickerOpen()) return std::nullopt;
  bool picks = parameter == "(Open.File" || parameter == "(Open.Folder";
  if (handler == "LoadSubtitleCommand") {
    // A readable file loads without a picker.
    std::string path = QString::fromStdString(parameter).trimmed().toStdString();
    // Opening the file is only a probe, closed at once. A blank or unreadable path counts as one
    // that would bring up the picker.
    FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    picks = !f;
  } else if (handler != "OpenCommand") {
    picks = false;
  }
  if (!picks) return std::nullopt;
  return "a file picker is already open: choose a file there or close it first";
}

namespace {
// `why` must not be empty: agentOpsWriteBytes refuses empty bytes, and any failure there comes
// back as noMemory instead of `code`.
int failWith(int code, const std::string &why, char **reply, size_t *len) {
  if (agentOpsWriteBytes(QByteArray::fromStdString(why), reply, len) != agentrc::ok) return agentrc::noMemory;
  return code;
}
}  // namespace

int agentNotFound(const std::string &why, char **reply, size_t *len) {
  return failWith(agentrc::nothing, why, reply, len);
}
// Shares its code with "nothing is open", so a caller tells a busy picker from a closed player by
// the text.
int agentConflict(const std::string &why, char **reply, size_t *len) {
  return failWith(agentrc::notOpen, why, reply, len);
}
int agentUpstreamFailed(const std::string &why, char **reply, size_t *len) {
  return failWith(agentrc::upstream, why, reply, len);
}

// ---- tpl_render ----

int agentTplRender(AgentOpsHost *host, const char *name, int page, char **reply, size_t *len) {
  if (!host || !name) return agentrc::badArgs;
  const QString trimmed = agentTrimmedArg(name);
  if (trimmed.isEmpty()) return agentrc::badArgs;
  // Name and page are split on the worker, and the lambda takes copies, so a body that runs late
  // does not depend on this call's arguments.
  const TemplateTarget target = splitTemplateName(trimmed.toStdString(), page);
  auto out = agentHop<QVariantMap>(*host, [target, page](ShellState &s) {
    // Must come before the render, which would otherwise have no templates to draw on at first
    // use.
    ensureTemplateBundle(s);
    std::vector<TemplateNode> nodes;
    if (!target.templateName.empty()) nodes = s.templates().render(target.templateName, target.page);
    // The hop can only hand back a map, so "missing" is a marker for the worker and never reaches
    // the caller. Do not use that key in a real reply.
    if (nodes.empty()) return QVariantMap{{"missing", true}};
    QVariantList list;
    for (size_t i = 0; i < nodes.size(); ++i) list.append(nodeObject(int64_t(i), nodes[i]));
    QStringList names;
    for (const auto &n : s.templateShell().templateNames()) names.append(QString::fromStdString(n));
    // "page" repeats the integer argument even when the name chose the page: "settings.json#audio"
    // with 0 renders "audio" and reports 0.
    return QVariantMap{{"ok", true},
                       {"template", QString::fromStdString(target.templateName)},
                       {"page", qlonglong(page)},
                       {"bundle_loaded", s.templateShell().bundleLoaded()},
                       {"available_templates", names},
                       {"nodes", list}};
  });
  // An empty result means the hop failed and must be ruled out before the map is read.
  if (!out) return agentrc::noResult;
  if (out->contains("missing"))
    return agentNotFound("no template page '" + agentEcho(trimmed.toStdString()) + "'", reply, len);
  return agentOpsWriteJSON(*out, reply, len);
}

// ---- tpl_click ----

int agentTplClick(AgentOpsHost *host, const char *path, const char *value, char **reply, size_t *len) {
  if (!host || !path) return agentrc::badArgs;
  const QString trimmed = agentTrimmedArg(path);
  if (trimmed.isEmpty()) return agentrc::badArgs;
  // `value` is JSON text for an object that may hold "template", "parameter" and "value". Anything
  // else acts like an empty object, and the template is then "settings.json".
  const QVariantMap obj = agentArgsObject(value);
  const std::string templateName = stringMember(obj, "template").value_or("settings.json").toStdString();
  const std::string p = trimmed.toStdString();
  host->log("info", "tpl_click path='" + p + "'");

  auto out = agentHop<QVariantMap>(*host, [templateName, p, obj](ShellState &s) {
    ensureTemplateBundle(s);
    tpmenus::TemplateShell &ts = s.templateShell();
    // The page now shown is searched first; the template is rendered only when that page has no
    // nodes. This is a local copy, so `node` stays valid when another page is opened below.
    std::vector<TemplateNode> nodes = ts.templateNodes();
    if (nodes.empty()) nodes = s.templates().render(templateName, std::nullopt);
    const TemplateNode *node = nullptr;
    // A path and a key count equally and the first match in page order wins, so a key used twice
    // reaches only its first node.
    for (const auto &n : nodes)
      if (n.path == p || n.key == p) {
        node = &n;
        break;
      }
    QVariantMap r{{"path", QString::fromStdString(p)}};
    if (!node) {
      // Neither a node nor a page of that name: nothing is opened.
      if (s.templates().render(templateName, p).empty()) return QVariantMap{{"missing", true}};
      // With no such node, `p` is tried as a page name. The test render above keeps an unknown
      // name from replacing the page on show.
      ts.openTemplatePage(p, templateName);
      r.insert(QVariantMap{{"ok", true}, {"action", "open_page"}, {"nodes_count", qlonglong(ts.templateNodes().size())}});
      return r;
    }
    // A handler outranks the widget type: a toggle that has one runs the command, and its stored
    // value is not written here.
    if (!node->handler.empty()) {
      ensurePlayerCommands(s);
      // A string "parameter" from the caller replaces the node's own, even when it is empty.
      const std::string param = stringMember(obj, "parameter").value_or(QString::fromStdString(node->parameter)).toStdString();
      // Checked before the command runs, so a refused click starts nothing.
      if (auto busy = agentPickerRefusal(node->handler, param)) return QVariantMap{{"busy", QString::fromStdString(*busy)}};
      const TemplateNode copy = *node;  // the page may change under the command
      auto res = ts.invokeMenuHandler(copy.handler, param, &copy, std::nullopt, false);
      r.insert(QVariantMap{{"ok", res.ok},
                {"action", "handler"},
                {"handler", QString::fromStdString(copy.handler)},
                {"message", QString::fromStdString(res.message)}});
      return r;
    }
    const auto widget = templateWidgetFromRaw(node->type);
    if (widget == TemplateWidget::pageGroup) {
      const std::string page = node->path;
      ts.openTemplatePage(page, templateName);
      r.insert(QVariantMap{{"ok", true}, {"action", "navigate_page"}, {"nodes_count", qlonglong(ts.templateNodes().size())}});
      return r;
    }
    if (widget == TemplateWidget::toggle) {
      // Only a JSON Boolean sets the state; without one, or with 1 or "true", the stored state is
      // flipped. A key never stored reads as false, so its first click stores true.
      auto v = obj.find("value");
      const bool now = v != obj.end() && v->typeId() == QMetaType::Bool
                           ? v->toBool()
                           : !s.store().boolValue(templateName, node->key, false);
      const bool saved = s.store().setBool(templateName, node->key, now);
      // "value" is the state that was asked for, even if saving failed; "ok" and "message" tell
      // whether it was kept.
      r.insert(QVariantMap{{"ok", saved}, {"action", "toggle"}, {"key", QString::fromStdString(node->key)}, {"value", now}});
      if (!saved) r.insert("message", QString::fromStdString("not saved: " + s.store().lastSaveError()));
      return r;
    }
    if (obj.contains("value")) {
      // The value is stored as text whatever its type: {"value":0.5} stores "0.5" and
      // {"value":[1,2]} stores "[1,2]".
      const std::string text = agentValueText(obj.value("value"));
      const bool saved = s.store().setString(templateName, node->key, text);
      if (!saved) r.insert("message", QString::fromStdString("not saved: " + s.store().lastSaveError()));
      r.insert(QVariantMap{{"ok", saved},
                {"action", "set_value"},
                {"key", QString::fromStdString(node->key)},
                {"value", QString::fromStdString(text)}});
      return r;
    }
    // Nothing applied and nothing changed, yet "ok" is true; a caller has to read "action" to
    // notice.
    r.insert(QVariantMap{{"ok", true}, {"action", "noop"}, {"widget", QString::fromStdString(node->type)}});
    return r;
  });
  if (!out) return agentrc::noResult;
  if (out->contains("missing")) return agentNotFound("no template node or page '" + agentEcho(p) + "'", reply, len);
  // The busy marker becomes a conflict reply here, on the worker, after the hop has finished.
  if (out->contains("busy")) return agentConflict(out->value("busy").toString().toStdString(), reply, len);
  return agentOpsWriteJSON(*out, reply, len);
}

// ---- menu_invoke ----

int agentMenuInvoke(AgentOpsHost *host, const char *handler, const char *args, char **reply, size_t *len) {
  if (!host || !handler) return agentrc::badArgs;
  const QString name = agentTrimmedArg(handler);
  if (name.isEmpty()) return agentrc::badArgs;
  const QString param = menuInvokeParameter(agentArgsObject(args));
  host->log("info", ("menu_invoke " + name + " param='" + param + "'").toStdString());
  // The init-captures convert both strings on the worker, and the lambda owns the results in case
  // it runs after this call has returned.
  auto out = agentHop<QVariantMap>(*host, [n = name.toStdString(), p = param.toStdString()](ShellState &s) {
    // Has to come before the registration check: on first use no handler is registered yet, and
    // every name would look unknown.
    ensurePlayerCommands(s);
    if (tpnh_is_registered(n.c_str()) != 1) return QVariantMap{{"missing", true}};
    if (auto busy = agentPickerRefusal(n, p)) return QVariantMap{{"busy", QString::fromStdString(*busy)}};
    auto res = s.templateShell().invokeMenuHandler(n, p, nullptr, std::nullopt, false);
    // A command that ran and failed is still a delivered reply: the function returns ok, while
    // "ok" is false and "rc" holds the command's own code. Error codes are kept for calls that did
    // not reach the command.
    return QVariantMap{{"ok", res.ok},
                       {"handler", QString::fromStdString(n)},
                       {"parameter", QString::fromStdString(p)},
                       {"rc", qlonglong(res.code)},
                       {"message", QString::fromStdString(res.message)}};
  });
  if (!out) return agentrc::noResult;
  if (out->contains("missing")) return agentNotFound("no handler '" + agentEcho(name.toStdString()) + "'", reply, len);
  if (out->contains("busy")) return agentConflict(out->value("busy").toString().toStdString(), reply, len);
  return agentOpsWriteJSON(*out, reply, len);
}

}  // namespace tpshell
