/*
 * Turns a tree of menu entries into a QMenu and keeps the player menu current. On each opening
 * attachPlayerMenu takes the player's state through menuPlayerView, has the entries built from it
 * and the shell's menu, and passes them to fillMenu, whose actions call back into the template
 * shell.
 */
#include "player_menu_view.h"

#include <QMenu>

#include "player_engine.h"
#include "shell_state.h"
#include "template_shell.h"
#include "theme.h"

namespace tpviews {

using tpmenus::MenuEntry;

// Qt reads a single ampersand in a label as the mark of an access key, so "Aspect & Stretch" has
// to be passed as "Aspect && Stretch" to show it.
QString menuLabel(const QString &text) {
  QString out = text;
  return out.replace('&', QStringLiteral("&&"));
}

QString menuLabel(const std::string &text) { return menuLabel(QString::fromStdString(text)); }

// Undoes menuLabel, for comparing a label with a plain title.
QString shownLabel(const QString &label) {
  QString out = label;
  return out.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Replaces the menu's contents, calling itself for each submenu. Entries without an invocation are
// shown but do nothing when clicked. The handlers hold copies of invoke and the invocation, so
// items need not outlive the call.
void fillMenu(QMenu *menu, const std::vector<MenuEntry> &items, const MenuInvoke &invoke) {
  menu->clear();
  for (const auto &i : items) {
    switch (i.kind) {
      case MenuEntry::Kind::separator:
        menu->addSeparator();
        break;
      case MenuEntry::Kind::submenu:
        fillMenu(menu->addMenu(menuLabel(i.title)), i.children, invoke);
        break;
      case MenuEntry::Kind::text:
      case MenuEntry::Kind::item: {
        QAction *a = menu->addAction(menuLabel(i.title));
        a->setEnabled(i.enabled);
        // The check is an icon, not a checkable action, so a click doesn't flip it; it changes
        // with the next rebuild.
        if (i.checked) a->setIcon(symbolIcon("checkmark"));
        if (i.invocation)
          QObject::connect(a, &QAction::triggered, menu, [invoke, inv = *i.invocation] { invoke(inv); });
        break;
      }
    }
  }
}

tpmenus::MenuPlayerView menuPlayerView(const PlayerEngine &player) {
  tpmenus::MenuPlayerView v;
  for (const auto &s : player.audioStreams()) {
    std::string label = s.label();
    // A stream without a label is named by kind and index: "audio" and 2 give "audio 2".
    if (label.empty()) label = s.kind + " " + std::to_string(s.index);
    v.audioStreams.push_back({s.index, label});
  }
  for (const auto &r : player.subtitleRefs()) v.subtitleRefs.push_back({r.index, r.label.toStdString()});
  v.selectedAudio = player.selection().audio;
  v.selectedSub = player.selection().sub;
  v.selectedSub2 = player.selection().sub2;
  v.forceSoftwareDecode = player.forceSoftwareDecode();
  return v;
}

void attachPlayerMenu(QMenu *menu, tpshell::ShellState *shell) {
  auto rebuild = [menu, shell] {
    auto invoke = [shell](const tpmenus::MenuInvocation &inv) {
      std::optional<std::string> section;
      if (!inv.section.empty()) section = inv.section;
      // The node pointer refers into inv, so it is valid only while this call runs.
      shell->templateShell().invokeMenuHandler(inv.name, inv.parameter, inv.node ? &*inv.node : nullptr, section,
                                               true);
    };
    fillMenu(menu, tpmenus::buildPlayerMenuItems(shell->menu(), menuPlayerView(shell->player())), invoke);
  };
  QObject::connect(menu, &QMenu::aboutToShow, menu, rebuild);
  // Fills the menu once now, so a search by title finds its entries before it is first opened.
  rebuild();
}

}  // namespace tpviews
