// The player commands: installed into the dispatcher by name, acting through one host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_host.h"

namespace tpmenus {

class PlayerMenuState;

// Installs every implemented command against host; null uninstalls them.
void installPlayerCommands(CommandHost *host);

// A decimal: the whole text in the C locale, optional sign, no blanks, finite.
std::optional<double> parseDecimal(const std::string &text);
// A stream index: optional sign and digits, within 64 bits.
std::optional<int64_t> parseStreamIndex(const std::string &text);

// The environment a relaunched instance gets: the one-shot launch hooks are dropped so a
// restart asked for by a hook does not repeat, everything else (the store folder…) stays.
std::vector<std::string> relaunchEnvironment(const std::vector<std::string> &environment);

// The window mode after the desktop entered or left full screen by any means.
void followFullScreen(PlayerMenuState &menu, bool fullScreen);

// The engine's delay range, seconds.
inline constexpr double maxDelaySeconds = 600;

}  // namespace tpmenus
