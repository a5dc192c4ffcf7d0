// Turns the plain player menu into QMenus each time one is about to show, so check marks
// and track lists always read the current state. The menu bar's "Player Menu", the menu
// button and the video's context menu all go through here.
#pragma once

#include <functional>
#include <vector>

#include "player_menu_items.h"

#include <QString>

class PlayerEngine;
class QMenu;

namespace tpshell {
class ShellState;
}

namespace tpviews {

using MenuInvoke = std::function<void(const tpmenus::MenuInvocation &)>;

// Menu labels show as they stand: a bare "&" would mark a mnemonic and vanish.
QString menuLabel(const QString &text);
QString menuLabel(const std::string &text);
// The text a label shows (the inverse of menuLabel).
QString shownLabel(const QString &label);

// Replaces menu's contents with items; an item with an invocation calls invoke when chosen.
void fillMenu(QMenu *menu, const std::vector<tpmenus::MenuEntry> &items, const MenuInvoke &invoke);

tpmenus::MenuPlayerView menuPlayerView(const PlayerEngine &player);

// Rebuilds menu from the shell's player menu whenever it is about to show; choices run
// through the shell's command invocation with the notice on.
void attachPlayerMenu(QMenu *menu, tpshell::ShellState *shell);

}  // namespace tpviews
