// What the settings section shows and builds, decided without widgets.
#pragma once

#include <optional>
#include <string>

#include "media_source.h"

namespace tpshell {

// The quick-add row's first values: the local machine's file server, never a guessed LAN host.
inline constexpr const char *quickAddDefaultURL = "http://localhost:3323";
inline constexpr const char *quickAddDefaultName = "Media Citadel";
inline constexpr const char *settingsDefaultTemplate = "settings.json";
inline constexpr const char *serverTemplateName = "newserver.json";

// The one quick-add source: always the id "tpfs", so a second quick add replaces the first.
// Name and URL are taken as typed.
MediaSource quickAddSource(const std::string &name, const std::string &url);

std::string savedBadge(size_t sources);
// With sources that are not on disk yet: "2 saved, 1 not saved".
std::string savedBadge(size_t saved, size_t unsaved);
std::string templatesBadge(size_t templates);
std::string previewCaption(size_t nodes);
// The template page's empty state: the render error, else the fixed text.
std::string templateEmptyText(const std::optional<std::string> &error);

}  // namespace tpshell
