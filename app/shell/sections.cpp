/*
 * Maps each window section to its name, title and symbol through tables indexed by the enum value,
 * and finds a section from its name by searching the same list.
 */
#include "sections.h"

#include <cstdlib>
#include <cstring>

namespace tpshell {

const std::vector<Section> &allSections() {
  static const std::vector<Section> all = {Section::home, Section::browse, Section::player,
                                           Section::remote, Section::settings, Section::diagnostics};
  return all;
}

const char *sectionName(Section s) {
  // Must keep the enum's order and length, as must the two tables below: the value is the index,
  // unchecked, so player (2) gives "player".
  static const char *const names[] = {"home", "browse", "player", "remote", "settings", "diagnostics"};
  return names[int(s)];
}

const char *sectionTitle(Section s) {
  static const char *const titles[] = {"Home", "Browse", "Player", "Remote", "Settings", "Diagnostics"};
  return titles[int(s)];
}

const char *sectionSymbol(Section s) {
  static const char *const symbols[] = {"house", "folder", "play.rectangle", "dot.radiowaves.left.and.right",
                                        "slider.horizontal.3", "stethoscope"};
  return symbols[int(s)];
}

std::optional<Section> sectionNamed(const char *value) {
  // getenv returns null for an unset variable, and strcmp must not receive that.
  if (!value) return std::nullopt;
  for (Section s : allSections())
    if (std::strcmp(value, sectionName(s)) == 0) return s;
  return std::nullopt;
}

std::optional<Section> startSectionFromEnvironment() { return sectionNamed(std::getenv("TP2027_START_SECTION")); }

}  // namespace tpshell
