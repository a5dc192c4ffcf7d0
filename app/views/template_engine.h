// The application's one object over the template parser (tptpl_). The parser keeps one
// process-wide state without locks, so every call runs inside the template-parse executor.
// Texts the parser returns are copied before its next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace tpshell {

// One entry of the parser's focus model.
struct FocusNode {
  int64_t index = 0;
  int64_t renderIndex = -1;
  std::string key, type, display, text, subtitle, path, childPage, section;

  int64_t id() const { return index; }
  const std::string &label() const { return text.empty() ? display : text; }
  bool operator==(const FocusNode &) const = default;
};

class TemplateEngine {
 public:
  TemplateEngine();

  // Resets the parser, then loads the bundle; templates added before are gone afterwards.
  bool loadBundle(const std::string &data, const std::string &language, const std::string &platform,
                  const std::string &formFactor);
  std::vector<std::string> templateNames();
  int templateCount();
  int entryCount();
  bool addTemplate(const std::string &name, const std::string &json);
  bool hasTemplate(const std::string &name);
  // An absent and an empty page both render the template's root.
  std::vector<TemplateNode> render(const std::string &templateName, const std::optional<std::string> &page);
  // As render, limited to maxDepth nested page levels (negative: no limit), with each node's
  // handler parameter and its handler code filled in.
  std::vector<TemplateNode> renderPage(const std::string &templateName, const std::optional<std::string> &page,
                                       int32_t maxDepth);
  // The choices read during the node's own render, so a later render cannot swap them.
  static const std::vector<TemplateValue> &values(const TemplateNode &node) { return node.values; }
  std::string translate(const std::string &key);
  std::string version();
  std::string resultJSON();

  const std::string &lastError() const { return lastError_; }
  const std::vector<TemplateNode> &nodes() const { return nodes_; }
  const std::string &language() const { return language_; }
  const std::string &platform() const { return platform_; }
  const std::string &formFactor() const { return formFactor_; }

  // The parser's focus model; nothing in the shell navigates with it yet.
  void setFormFactor(const std::string &value);
  std::vector<FocusNode> focusBuild(const std::string &templateName, const std::optional<std::string> &page);
  std::vector<FocusNode> focusNodes();
  int32_t focusApply(const std::string &action);
  int focusIndex();
  int navDepth();
  std::optional<std::string> action(const std::string &map, const std::string &key);
  std::vector<std::pair<std::string, std::string>> values(int renderIndex);

 private:
  std::vector<TemplateNode> renderLocked(const std::string &templateName, const std::optional<std::string> &page);

  std::string lastError_;
  std::vector<TemplateNode> nodes_;
  std::string language_ = "en";
  std::string platform_ = "iOS";
  std::string formFactor_ = "handheld";
};

}  // namespace tpshell
