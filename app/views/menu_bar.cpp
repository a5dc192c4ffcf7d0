/*
 * Builds the window's menus and ties each entry to the player, to the shell's template handlers or
 * to a callback supplied by the window. The constructor creates everything once through add(),
 * which also records the entries that need an open video; afterwards refresh() updates titles,
 * enabled states and the sidebar check, and buildRecent() refills the recent files. Both run on
 * signals, and refresh() needs the member actions to be set, so its first call ends the
 * constructor.
 */
#include "menu_bar.h"

#include <QFileInfo>

#include "desktop_integration.h"
#include "player_engine.h"
#include "player_menu_view.h"
#include "presentation.h"
#include "shell_state.h"
#include "template_shell.h"

namespace tpviews {

namespace {

// Compares the title as the user reads it, with doubled ampersands undone. An entry that opens a
// submenu is itself tested before its contents, so a submenu's own title finds that entry. Returns
// null when nothing matches.
QAction *findAction(const QList<QAction *> &actions, const QString &title) {
  for (QAction *a : actions) {
    if (shownLabel(a->text()) == title) return a;
    if (a->menu())
      if (QAction *f = findAction(a->menu()->actions(), title)) return f;
  }
  return nullptr;
}

}  // namespace

MenuBar::MenuBar(tpshell::ShellState *shell, MenuBarActions actions, QWidget *parent)
    : QMenuBar(parent), shell_(shell), player_(&shell->player()), actions_(std::move(actions)) {
  // Keeps the bar inside the window on platforms that would otherwise move it to a system-wide
  // menu bar.
  setNativeMenuBar(false);
  // Wraps a callback so that one left empty makes its entry do nothing; calling an empty
  // std::function would throw.
  auto call = [](const std::function<void()> &f) {
    return [f] {
      if (f) f();
    };
  };

  QMenu *file = addMenu(menuLabel(QStringLiteral("File")));
  add(file, "Open File…", QKeySequence(Qt::CTRL | Qt::Key_O), call(actions_.openFile));
  add(file, "Open Folder…", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_O), call(actions_.openFolder));
  recent_ = file->addMenu(menuLabel(QStringLiteral("Open Recent")));
  buildRecent();
  file->addSeparator();
  // The closing true marks the entry as needing media, here and below: refresh() disables it, and
  // its shortcut with it, while no video is open.
  add(file, "Close Video", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_W), [this] { player_->close(); }, true);
  file->addSeparator();
  add(file, "Quit", QKeySequence(Qt::CTRL | Qt::Key_Q), call(actions_.quit));

  QMenu *play = addMenu(menuLabel(QStringLiteral("Playback")));
  add(play, "Play / Pause", Qt::Key_Space, [this] { player_->togglePlay(); }, true);
  play->addSeparator();
  add(play, "Back 10 s", Qt::Key_Left, [this] { player_->step(-10); }, true);
  add(play, "Forward 10 s", Qt::Key_Right, [this] { player_->step(10); }, true);
  add(play, "Back 30 s", QKeySequence(Qt::SHIFT | Qt::Key_Left), [this] { player_->step(-30); }, true);
  add(play, "Forward 30 s", QKeySequence(Qt::SHIFT | Qt::Key_Right), [this] { player_->step(30); }, true);
  add(play, "Skip Back 10 s", QKeySequence(Qt::CTRL | Qt::Key_Left), [this] { player_->step(-10); }, true);
  add(play, "Skip Forward 10 s", QKeySequence(Qt::CTRL | Qt::Key_Right), [this] { player_->step(10); }, true);
  play->addSeparator();
  add(play, "Slower", Qt::Key_BracketLeft, [this] { player_->stepRate(-1); }, true);
  add(play, "Faster", Qt::Key_BracketRight, [this] { player_->stepRate(1); }, true);
  add(play, "Normal Speed", Qt::Key_Backslash, [this] { player_->setRate(1.0); }, true);
  play->addSeparator();
  add(play, "Next Audio Track", Qt::Key_A, [this] { player_->cycleAudio(); }, true);
  add(play, "Next Subtitle Track", Qt::Key_S, [this] { player_->cycleSubtitle(); }, true);
  play->addSeparator();
  add(play, "Save Frame…", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_S), call(actions_.saveFrame), true);

  QMenu *audio = addMenu(menuLabel(QStringLiteral("Audio")));
  add(audio, "Volume Up", Qt::Key_Up, [this] { player_->stepVolume(0.1f); }, true);
  add(audio, "Volume Down", Qt::Key_Down, [this] { player_->stepVolume(-0.1f); }, true);
  mute_ = add(audio, "Mute", Qt::Key_M, [this] { player_->toggleMute(); }, true);

  QMenu *video = addMenu(menuLabel(QStringLiteral("Video")));
  QMenu *stretch = video->addMenu(menuLabel(QStringLiteral("Aspect & Stretch")));
  // Each s points to a string literal, which lives as long as the program, so the lambda may keep
  // the bare pointer. "16:9" is sent as the parameter "Stretch.16:9".
  for (auto s : {"Uniform", "UniformToFill", "Fill", "None", "16:9", "4:3"})
    add(stretch, s, {}, [this, s] { invoke("StretchCommand", std::string("Stretch.") + s); });
  QMenu *rotate = video->addMenu(menuLabel(QStringLiteral("Rotate & Flip")));
  // Keeps the pointer too, so pass it string literals only.
  auto flip = [this](const char *p) { return [this, p] { invoke("FlipCommand", p); }; };
  add(rotate, "Rotate 90° Clockwise", {}, flip("RotationX.Right90"));
  add(rotate, "Rotate 90° Counter-Clockwise", {}, flip("RotationX.Left90"));
  add(rotate, "Rotate 180°", {}, flip("RotationX.Rotate180"));
  rotate->addSeparator();
  add(rotate, "Flip Horizontal", {}, flip("RotationX.X"));
  add(rotate, "Flip Vertical", {}, flip("RotationX.Y"));
  rotate->addSeparator();
  add(rotate, "Reset Transform", {}, flip("RotationX.None"));
  video->addSeparator();
  // Kept in a member because refresh() changes its title, after which action() finds it only under
  // the new one.
  floating_ = add(video, "Always on Top", {}, [this] { invoke("CompactOverlayCommand", ""); });
  video->addSeparator();
  add(video, "Media Info…", QKeySequence(Qt::CTRL | Qt::Key_I), [this] { invoke("OpenMediaInfoCommand", ""); });
  add(video, "Hardware & Codec Info…", {}, [this] { invoke("OpenHardwareInfoCommand", ""); });

  QMenu *subs = addMenu(menuLabel(QStringLiteral("Subtitles")));
  add(subs, "Search Online Subtitles…", {}, [this] { invoke("DowloadSubtitleCommand", ""); }, true);
  add(subs, "Load External Subtitle…", {}, [this] { invoke("LoadSubtitleCommand", ""); }, true);
  add(subs, "Subtitle & Audio Delay…", {}, [this] { invoke("OpenCommand", "(Open.Delay"); }, true);
  add(subs, "Subtitle Tracks…", {}, [this] { invoke("subItem", ""); }, true);
  subs->addSeparator();
  add(subs, "Disable Subtitle", {}, [this] { invoke("CloseSubtitleCommand", ""); }, true);

  QMenu *view = addMenu(menuLabel(QStringLiteral("View")));
  QAction *full = add(view, "Toggle Full Screen", Qt::Key_F, call(actions_.toggleFullScreen));
  // Replaces the single key given to add() with two, both of which toggle full screen.
  full->setShortcuts({QKeySequence(Qt::Key_F), QKeySequence(Qt::Key_F11)});
  // refresh() enables this only in full screen, so Escape doesn't trigger it at other times.
  exitFull_ = add(view, "Exit Full Screen", Qt::Key_Escape, call(actions_.exitFullScreen));
  view->addSeparator();
  // Has no click handler: the work hangs on toggled below, which carries the new state.
  sidebar_ = add(view, "Show Sidebar", Qt::Key_F9, {});
  sidebar_->setCheckable(true);
  connect(sidebar_, &QAction::toggled, this, [this](bool on) {
    if (actions_.showSidebar) actions_.showSidebar(on);
  });

  QMenu *playerMenu = addMenu(menuLabel(QStringLiteral("Player Menu")));
  attachPlayerMenu(playerMenu, shell_);

  connect(player_, &PlayerEngine::mediaChanged, this, &MenuBar::refresh);
  connect(player_, &PlayerEngine::controlsChanged, this, &MenuBar::refresh);
  connect(&DesktopIntegration::shared(), &DesktopIntegration::changed, this, &MenuBar::refresh);
  connect(shell_, &tpshell::ShellState::recentFilesChanged, this, &MenuBar::buildRecent);
  // Sets the first titles and states, as no signal has arrived yet.
  refresh();
}

// Creates an entry, gives it a shortcut unless key is empty, and connects fn unless that is empty.
// Entries with needsMedia are collected for refresh() to switch together.
QAction *MenuBar::add(QMenu *m, const QString &title, const QKeySequence &key, std::function<void()> fn,
                      bool needsMedia) {
  QAction *a = m->addAction(menuLabel(title));
  if (!key.isEmpty()) {
    a->setShortcut(key);
    // The window's, not the application's: another top-level window keeps its keys.
    a->setShortcutContext(Qt::WindowShortcut);
    // Also the window's own action, so the key works while the bar is hidden (full screen).
    if (parentWidget()) parentWidget()->addAction(a);
  }
  // The inner lambda takes no argument, which drops the checked flag that triggered sends.
  if (fn) connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
  if (needsMedia) mediaActions_.push_back(a);
  return a;
}

// Runs a template handler by name, with neither a menu node nor a section, unlike the entries of
// the player menu, which can carry both.
void MenuBar::invoke(const std::string &name, const std::string &parameter) {
  shell_->templateShell().invokeMenuHandler(name, parameter, nullptr, std::nullopt, true);
}

// Rebuilds the whole submenu, at start and whenever the shell's list changes, keeping the list's
// order.
void MenuBar::buildRecent() {
  recent_->clear();
  const auto &files = shell_->recentFiles();
  for (const auto &path : files) {
    // Shows just the file name, so files of the same name in different folders look alike here;
    // each still opens its own path.
    QAction *a = recent_->addAction(menuLabel(QFileInfo(QString::fromStdString(path)).fileName()));
    // The path is copied into the handler, because the shell's list can change while the menu
    // stands.
    connect(a, &QAction::triggered, this, [this, path] { shell_->openLocal(path); });
  }
  if (!files.empty()) recent_->addSeparator();
  QAction *clear = recent_->addAction("Clear Menu");
  clear->setEnabled(!files.empty());
  connect(clear, &QAction::triggered, this, [this] { shell_->clearRecents(); });
}

// Brings the entries in line with the player, the window and the desktop. It can be called at any
// time after construction and starts no command itself.
void MenuBar::refresh() {
  bool media = player_->currentURL().has_value();
  for (QAction *a : mediaActions_) a->setEnabled(media);
  // The title names what a click will do, not the present state: "Unmute" while muted.
  mute_->setText(menuLabel(QString(player_->isMuted() ? "Unmute" : "Mute")));
  // A missing isFloating callback counts as not floating; isFullScreen below is treated the same
  // way.
  floating_->setText(
      menuLabel(QString(actions_.isFloating && actions_.isFloating() ? "Exit Always on Top" : "Always on Top")));
  exitFull_->setEnabled(actions_.isFullScreen && actions_.isFullScreen());
  if (actions_.sidebarShown) {
    // Without the blocker, setChecked would emit toggled on a change and call showSidebar, turning
    // a read of the state into a command to the window.
    QSignalBlocker b(sidebar_);
    sidebar_->setChecked(actions_.sidebarShown());
  }
}

QAction *MenuBar::action(const QString &title) const { return findAction(actions(), title); }

// Looks at the top level of the bar only, unlike action(); a submenu such as "Open Recent" gives
// null.
QMenu *MenuBar::menuTitled(const QString &title) const {
  for (QAction *a : actions())
    if (a->menu() && shownLabel(a->text()) == title) return a->menu();
  return nullptr;
}

}  // namespace tpviews
