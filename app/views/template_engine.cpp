/*
 * Turns the parser's text-only node fields into C++ records, with the parser calls made inside its
 * executor. loadBundle sets the parser up and addTemplate can extend it; a render then leaves a
 * node list in the parser, which is read back by index and kept in nodes_. The focus model is a
 * second list, built from a template and read the same way. Loading, adding and rendering set
 * lastError_ and clear it again on success.
 */
#include "template_engine.h"

#include <charconv>

#include "engine_queue.h"
#include "tptpl.h"

namespace tpshell {
namespace {

std::string copy(const char *t) { return t ? std::string(t) : std::string(); }

// Decimal with an optional sign; anything else gives the fallback.
int64_t decimal(const std::string &s, int64_t fallback) {
  if (s.empty()) return fallback;
  const char *b = s.data(), *e = s.data() + s.size();
  // std::from_chars takes a leading minus but no plus, so the plus is stepped over here: "+12"
  // gives 12.
  if (*b == '+') ++b;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v);
  // The whole text must be used up: "12x" stops before its end and gives the fallback, as does a
  // number beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != e || b == e) return fallback;
  return v;
}

template <class F>
auto onParser(F &&f) {
  return EngineQueue::sync(EngineQueue::Lib::TemplateParse, std::forward<F>(f));
}

std::string field(int i, const char *name) { return copy(tptpl_node_field(i, name)); }

// Reads entry i of the parser's latest render, so it must run inside the executor before another
// render replaces that list.
TemplateNode readNode(int i) {
  TemplateNode n;
  n.index = i;
  n.isSection = field(i, "kind") == "section";
  n.depth = decimal(field(i, "depth"), 0);
  n.key = field(i, "key");
  n.type = field(i, "type");
  n.display = field(i, "display");
  n.text = field(i, "text");
  n.subtitle = field(i, "subtitle");
  n.placeholder = field(i, "placeholder");
  n.defaultValue = field(i, "default");
  n.icon = field(i, "icon");
  n.handler = field(i, "handler");
  n.url = field(i, "url");
  n.children = decimal(field(i, "values_count"), 0);
  n.section = field(i, "section");
  n.path = field(i, "path");
  int count = tptpl_node_value_count(i);
  for (int j = 0; j < count; ++j) {
    TemplateValue v;
    v.key = copy(tptpl_node_value_field(i, j, "key"));
    v.display = copy(tptpl_node_value_field(i, j, "display"));
    v.isDefault = copy(tptpl_node_value_field(i, j, "default")) == "True";
    n.values.push_back(std::move(v));
  }
  return n;
}

}  // namespace

TemplateEngine::TemplateEngine() { EngineQueue::installMarker(); }

bool TemplateEngine::loadBundle(const std::string &data, const std::string &language, const std::string &platform,
                                const std::string &formFactor) {
  return onParser([&] {
    // Stored before the parser has judged them, so the getters report what was asked for, even
    // when the parser refuses a value or the load fails.
    language_ = language;
    platform_ = platform;
    formFactor_ = formFactor;
    // Reset first, so that the settings and the bundle below go into a fresh parser.
    tptpl_init();
    // A platform or language the parser refuses does not stop the load.
    (void)tptpl_set_platform(platform.c_str());
    (void)tptpl_set_language(language.c_str());
    (void)tptpl_set_form_factor(formFactor.c_str());
    tptpl_set_app_version("1.0.0");
    int rc = tptpl_load_bundle_bytes(data.data(), data.size());
    lastError_ = rc == 0 ? std::string() : copy(tptpl_last_error());
    return rc == 0;
  });
}

std::vector<std::string> TemplateEngine::templateNames() {
  return onParser([] {
    std::vector<std::string> out;
    int n = tptpl_template_count();
    for (int i = 0; i < n; ++i)
      if (const char *name = tptpl_template_name(i)) out.emplace_back(name);
    return out;
  });
}

int TemplateEngine::templateCount() { return onParser([] { return tptpl_template_count(); }); }
int TemplateEngine::entryCount() { return onParser([] { return tptpl_entry_count(); }); }

bool TemplateEngine::addTemplate(const std::string &name, const std::string &json) {
  return onParser([&] {
    int rc = tptpl_add_template(name.c_str(), json.c_str());
    lastError_ = rc == 0 ? std::string() : copy(tptpl_last_error());
    return rc == 0;
  });
}

bool TemplateEngine::hasTemplate(const std::string &name) {
  return onParser([&] { return tptpl_has_template(name.c_str()) == 1; });
}

std::vector<TemplateNode> TemplateEngine::renderLocked(const std::string &templateName,
                                                       const std::optional<std::string> &page) {
  int rc = tptpl_render(templateName.c_str(), page ? page->c_str() : nullptr);
  // Cleared before the result is checked: after a failed render nodes() is empty instead of still
  // showing the page before.
  nodes_.clear();
  if (rc != 0) {
    lastError_ = copy(tptpl_last_error());
    return {};
  }
  lastError_.clear();
  int n = tptpl_node_count();
  // A negative count cast to size_t would ask for an enormous block, so it reserves nothing and
  // the loop does not run.
  nodes_.reserve(n > 0 ? size_t(n) : 0);
  for (int i = 0; i < n; ++i) nodes_.push_back(readNode(i));
  return nodes_;
}

std::vector<TemplateNode> TemplateEngine::render(const std::string &templateName,
                                                 const std::optional<std::string> &page) {
  return onParser([&] { return renderLocked(templateName, page); });
}

std::vector<TemplateNode> TemplateEngine::renderPage(const std::string &templateName,
                                                     const std::optional<std::string> &page, int32_t maxDepth) {
  return onParser([&] {
    // The depth limit is parser-wide state. It is set just for this render and put back to no
    // limit below; a failed render gives an empty list here rather than leaving early, so the
    // reset is still reached.
    tptpl_set_max_depth(maxDepth);
    std::vector<TemplateNode> out = renderLocked(templateName, page);
    for (size_t i = 0; i < out.size(); ++i) {
      TemplateNode &n = out[i];
      int idx = int(i);
      // Parameters and handler codes go into the returned copy, not into nodes_. The first field
      // wins; the second is the fallback when it is empty.
      n.parameter = field(idx, "ext.UWP.NativeHandlerParameter");
      if (n.parameter.empty()) n.parameter = field(idx, "am.NativeHandlerParameter");
      // A handler the render already gave is kept, and sections get none.
      if (n.handler.empty() && !n.isSection) n.handler = field(idx, "am.NativeHandlerCode");
    }
    tptpl_set_max_depth(-1);
    return out;
  });
}

std::string TemplateEngine::translate(const std::string &key) {
  return onParser([&] {
    const char *t = tptpl_translate(key.c_str());
    return t ? std::string(t) : key;
  });
}

std::string TemplateEngine::version() { return onParser([] { return copy(tptpl_version()); }); }

std::string TemplateEngine::resultJSON() {
  // The parser gives no text only when it ran out of memory building it.
  return onParser([] {
    const char *t = tptpl_result_json();
    return t ? std::string(t) : std::string("[]");
  });
}

void TemplateEngine::setFormFactor(const std::string &value) {
  onParser([&] { (void)tptpl_set_form_factor(value.c_str()); });
}

std::vector<FocusNode> TemplateEngine::focusBuild(const std::string &templateName,
                                                  const std::optional<std::string> &page) {
  return onParser([&] {
    const char *p = page && !page->empty() ? page->c_str() : nullptr;
    if (tptpl_focus_build(templateName.c_str(), p) != 0) return std::vector<FocusNode>{};
    // Enters the executor a second time from inside it, so sync has to run a nested call at once
    // instead of waiting for itself.
    return focusNodes();
  });
}

std::vector<FocusNode> TemplateEngine::focusNodes() {
  return onParser([] {
    std::vector<FocusNode> out;
    int n = tptpl_focus_count();
    for (int i = 0; i < n; ++i) {
      auto f = [i](const char *name) { return copy(tptpl_focus_field(i, name)); };
      FocusNode fn;
      fn.index = i;
      // Position in the rendered node list, unlike index, which is the position in the focus list;
      // -1 when missing or unreadable.
      fn.renderIndex = decimal(f("index"), -1);
      fn.key = f("key");
      fn.type = f("type");
      fn.display = f("display");
      fn.text = f("text");
      fn.subtitle = f("subtitle");
      fn.path = f("path");
      fn.childPage = f("child_page");
      fn.section = f("section");
      out.push_back(std::move(fn));
    }
    return out;
  });
}

int32_t TemplateEngine::focusApply(const std::string &action) {
  return onParser([&] { return int32_t(tptpl_focus_apply(action.c_str())); });
}
int TemplateEngine::focusIndex() { return onParser([] { return tptpl_focus_index(); }); }
int TemplateEngine::navDepth() { return onParser([] { return tptpl_nav_depth(); }); }

std::optional<std::string> TemplateEngine::action(const std::string &map, const std::string &key) {
  return onParser([&]() -> std::optional<std::string> {
    const char *t = tptpl_action_from_key(map.c_str(), key.c_str());
    // Absent is kept apart from empty: null gives no value, an empty text gives an empty action.
    if (!t) return std::nullopt;
    return std::string(t);
  });
}

std::vector<std::pair<std::string, std::string>> TemplateEngine::values(int renderIndex) {
  return onParser([&] {
    std::vector<std::pair<std::string, std::string>> out;
    // Reads the parser's current render, so renderIndex may mean another node once something else
    // has been rendered; the overload taking a node uses choices already copied.
    int n = tptpl_node_value_count(renderIndex);
    for (int j = 0; j < n; ++j)
      out.emplace_back(copy(tptpl_node_value_field(renderIndex, j, "key")),
                       copy(tptpl_node_value_field(renderIndex, j, "display")));
    return out;
  });
}

}  // namespace tpshell
