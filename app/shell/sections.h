// The six window sections, in sidebar order, and the start section from the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tpshell {

enum class Section { home, browse, player, remote, settings, diagnostics };

const std::vector<Section> &allSections();
const char *sectionName(Section s);   // the case name: "home", "browse", ...
const char *sectionTitle(Section s);  // the sidebar title: "Home", "Browse", ...
const char *sectionSymbol(Section s);
// The section named exactly (letter case counts) by the value; none otherwise.
std::optional<Section> sectionNamed(const char *value);
// TP2027_START_SECTION read from the process environment.
std::optional<Section> startSectionFromEnvironment();

}  // namespace tpshell
