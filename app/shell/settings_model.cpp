/*
 * Builds the settings section's quick-add source and its short texts from plain values, without
 * state.
 */
#include "settings_model.h"

namespace tpshell {

MediaSource quickAddSource(const std::string &name, const std::string &url) {
  return MediaSource("tpfs", name, url, std::nullopt);
}

std::string savedBadge(size_t sources) { return std::to_string(sources) + " saved"; }
std::string savedBadge(size_t saved, size_t unsaved) {
  // Zero unsaved drops the second part: (2, 1) gives "2 saved, 1 not saved", (2, 0) just "2
  // saved".
  return unsaved ? savedBadge(saved) + ", " + std::to_string(unsaved) + " not saved" : savedBadge(saved);
}
std::string templatesBadge(size_t templates) { return std::to_string(templates) + " templates"; }
std::string previewCaption(size_t nodes) {
  return std::string("SERVER TEMPLATE: ") + serverTemplateName + " (" + std::to_string(nodes) + " nodes)";
}
std::string templateEmptyText(const std::optional<std::string> &error) {
  // An empty error text counts as no error.
  if (error && !error->empty()) return *error;
  return "This template rendered no rows for this platform.";
}

}  // namespace tpshell
