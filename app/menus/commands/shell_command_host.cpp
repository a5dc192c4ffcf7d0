/*
 * Carries out the command handlers' requests on the running application. Playback calls go to the
 * shell's player, window calls to the desktop integration, and favourites and clearing to the
 * store, with Qt strings converted to std::string on the way. Control also runs the other way: the
 * subtitle search loads its result through the menu command, and the desktop's change signal
 * updates the window mode in the menu state. File pickers are deferred to the event loop. Two
 * methods gather the inputs for the media and hardware information.
 */
#include "shell_command_host.h"

#include <QApplication>
#include <QProcessEnvironment>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <set>

#include "agent_tool_operations.h"
#include "desktop_integration.h"
#include "player_command_handlers.h"
#include "player_commands.h"
#include "player_menu_state.h"
#include "sections.h"
#include "shell_state.h"
#include "store_engine.h"
#include "subtitle_operations.h"
#include "template_shell.h"

namespace tpmenus {

// Sets up the subtitle search and the full screen tracking. The callbacks capture this, so the
// object must not go away while they can still be called. The signal connection uses guard_ as its
// context, so Qt drops it when guard_ is destroyed.
ShellCommandHost::ShellCommandHost(tpshell::ShellState &shell, DesktopIntegration &desktop)
    : shell_(shell), desktop_(desktop) {
  subtitles_ = std::make_unique<tpshell::SubtitleOperations>(
      shell_.subtitles(),
      [this] {
        // Filled when the search asks, not at construction, so it describes the media open at that
        // moment. With nothing open the url keeps its default.
        tpshell::SubtitleOperations::Media m;
        m.title = shell_.player().title().toStdString();
        if (auto u = currentURL()) m.url = *u;
        return m;
      },
      [this](const std::string &path) {
        // Loading goes through the command dispatcher instead of straight to the player, so a
        // downloaded subtitle is treated like one loaded from the menu. It therefore depends on
        // installPlayerCommands having bound the command.
        auto r = invokeMenuHandler(shell_.templateShell(), "LoadSubtitleCommand", path, nullptr, std::nullopt, true);
        return tpshell::SubtitleOperations::LoadResult{r.ok, r.message};
      });
  // The window mode follows full screen however it was entered or left.
  QObject::connect(&desktop_, &DesktopIntegration::changed, &guard_,
                   [this] { followFullScreen(shell_.menu(), desktop_.isFullScreen()); });
}

// Defined in this source file, where subtitle_operations.h is included, because deleting the
// subtitle object needs its complete type.
ShellCommandHost::~ShellCommandHost() = default;

double ShellCommandHost::volume() const { return shell_.player().volume(); }
bool ShellCommandHost::isMuted() const { return shell_.player().isMuted(); }
// The player takes a float, so a value such as 0.1 is kept only approximately; the handlers round
// to whole percents when they show it.
void ShellCommandHost::setVolume(double v) { shell_.player().setVolume(float(v)); }
void ShellCommandHost::setMuted(bool m) { shell_.player().setMuted(m); }
void ShellCommandHost::unmuteRenderer() { shell_.player().setMuted(false); }
void ShellCommandHost::setRate(double r) { shell_.player().setRate(r); }
// Reports the rate that was requested if the player has one, and its current rate otherwise, so
// the message can name the new step straight away.
double ShellCommandHost::stepRate(int steps) {
  auto &p = shell_.player();
  p.stepRate(steps);
  return p.requestedRate().value_or(p.rate());
}
bool ShellCommandHost::forceSoftwareDecode() const { return shell_.player().forceSoftwareDecode(); }
void ShellCommandHost::setForceSoftwareDecode(bool on) { shell_.player().setForceSoftwareDecode(on); }
// The handlers pass -1 through here unchanged to turn subtitles off.
void ShellCommandHost::selectSubtitle(int64_t i) { shell_.player().select(PlayerEngine::Kind::subtitle, i); }
void ShellCommandHost::selectSecondarySubtitle(int64_t i) { shell_.player().selectSecondarySubtitle(i); }
void ShellCommandHost::selectAudio(int64_t i) { shell_.player().select(PlayerEngine::Kind::audio, i); }
std::optional<int64_t> ShellCommandHost::cycleSubtitle() { return shell_.player().cycleSubtitle(); }
std::optional<int64_t> ShellCommandHost::cycleAudio() { return shell_.player().cycleAudio(); }
// Copies index and label in the player's order, with the label as std::string, so the handlers
// need no Qt types.
std::vector<tpshell::StreamRef> ShellCommandHost::subtitleRefs() const {
  std::vector<tpshell::StreamRef> out;
  for (const auto &r : shell_.player().subtitleRefs()) out.push_back({r.index, r.label.toStdString()});
  return out;
}
std::vector<tpbk::TppeStream> ShellCommandHost::audioStreams() const { return shell_.player().audioStreams(); }
double ShellCommandHost::subtitleDelay() const { return shell_.player().subtitleDelay(); }
double ShellCommandHost::audioDelay() const { return shell_.player().audioDelay(); }
void ShellCommandHost::setSubtitleDelay(double s) { shell_.player().setSubtitleDelay(s); }
void ShellCommandHost::setAudioDelay(double s) { shell_.player().setAudioDelay(s); }
std::optional<int64_t> ShellCommandHost::addExternalSubtitle(const std::string &path) {
  return shell_.player().addExternalSubtitle(QString::fromStdString(path), true);
}
std::string ShellCommandHost::lastMenuError() const { return shell_.player().lastMenuError().toStdString(); }
void ShellCommandHost::seek(double s) { shell_.player().seek(s); }
// No value means nothing is open. The favourites command checks for an empty text as well.
std::optional<std::string> ShellCommandHost::currentURL() const {
  auto &u = shell_.player().currentURL();
  if (!u) return std::nullopt;
  return u->toStdString();
}
std::string ShellCommandHost::title() const { return shell_.player().title().toStdString(); }

void ShellCommandHost::toggleFullScreen() { desktop_.toggleFullScreen(); }
// The full screen command asks right after toggling, so the answer must already contain the
// change. Without an active window the published flag is the only source left.
bool ShellCommandHost::isFullScreen() const {
  // The window's state changes at once; the desktop's published flag after the event.
  if (QWidget *w = desktop_.activeWindow()) return w->isFullScreen();
  return desktop_.isFullScreen();
}
bool ShellCommandHost::isFloating() const { return desktop_.isFloating(); }
bool ShellCommandHost::setFloating(bool on) { return desktop_.setFloating(on); }

// Exactly one outcome is filled in: the path on success, otherwise the toast's text as the error.
// If there is no toast the error stays empty, and the screenshot command uses its own wording.
CommandHost::Screenshot ShellCommandHost::saveScreenshot() {
  Screenshot s;
  auto before = desktop_.toast();
  if (auto url = desktop_.saveScreenshot()) {
    s.path = url->toStdString();
    return s;
  }
  // The desktop told the user why in its toast; the command answers the same.
  if (auto t = desktop_.toast(); t && !t->isEmpty()) s.error = t->toStdString();
  (void)before;
  return s;
}

// Produces NAME=value lines, the form that relaunchEnvironment filters and relaunch compares.
std::vector<std::string> ShellCommandHost::environment() const {
  std::vector<std::string> out;
  for (const QString &line : QProcessEnvironment::systemEnvironment().toStringList()) out.push_back(line.toStdString());
  return out;
}

// Only the names in the list matter: variables can be removed this way, but values are neither
// added nor altered. The removal acts on this process, so it has to come before the desktop starts
// the new instance.
void ShellCommandHost::relaunch(const std::vector<std::string> &environment) {
  // The child inherits this process's environment: drop what the new one must not see.
  // The hooks ran at start-up already, so this instance loses nothing.
  std::set<std::string> keep;
  for (const auto &l : environment) keep.insert(l.substr(0, l.find('=')));
  // The parameter hides the method of the same name, hence this->. The method returns a copy, so
  // unsetting variables inside the loop does not disturb the iteration.
  for (const auto &l : this->environment()) {
    std::string name = l.substr(0, l.find('='));
    if (!keep.count(name)) qunsetenv(name.c_str());
  }
  desktop_.relaunch();
}

// One file picker at a time: while one is queued or open, another ask is dropped. The hold
// ends when the picker closes, or with the queued call when it never runs.
void ShellCommandHost::queuePicker(std::function<void(DesktopIntegration &, DesktopShell &)> present) {
  if (tpshell::filePickerOpen()) return;
  // Shared so that the queued function can carry it: once this method returns, the function holds
  // the last reference, and destroying the function releases the hold.
  auto hold = std::make_shared<tpshell::FilePickerHold>();
  DesktopIntegration *desktop = &desktop_;
  // A zero timer runs on the next pass of the event loop, after the menu command has returned its
  // answer. With guard_ as context the call is dropped if guard_ is destroyed first.
  QTimer::singleShot(0, &guard_, [desktop, present = std::move(present), hold]() mutable {
    // The shell is looked up when the call runs, not when it was queued. If there is none, no
    // picker appears and the hold is still released below.
    if (DesktopShell *s = desktop->shell()) present(*desktop, *s);
    hold.reset();
  });
}
void ShellCommandHost::queueOpenFile() {
  queuePicker([](DesktopIntegration &d, DesktopShell &s) { d.presentOpenFile(s); });
}
void ShellCommandHost::queueOpenFolder() {
  queuePicker([](DesktopIntegration &d, DesktopShell &s) { d.presentOpenFolder(s); });
}
void ShellCommandHost::queueOpenSubtitle() {
  queuePicker([](DesktopIntegration &d, DesktopShell &s) { d.presentOpenSubtitle(s); });
}

// The count of cleared settings ends up in the message of the clear commands.
int64_t ShellCommandHost::clearScope(bool roaming) { return shell_.store().clearScope(roaming); }
std::string ShellCommandHost::storeSaveError() const { return shell_.store().lastSaveError(); }
// Meant to follow clearScope directly: lists still in memory would otherwise bring the cleared
// entries back.
void ShellCommandHost::reloadAfterClear(bool roaming) {
  // Sources and recents live in the LOCAL scope; a roaming clear leaves them.
  if (!roaming) {
    shell_.reloadRecents();
    shell_.reloadSources();
  }
  // An optional hook that runs for both scopes, after the lists have been reloaded.
  if (afterClear) afterClear(roaming);
}
void ShellCommandHost::clearRecents() { shell_.clearRecents(); }
// The misc commands pass the URL or folder, the display name, and "file" or "folder", in that
// order. The result is true when the entry was added and false when it was removed.
bool ShellCommandHost::toggleFavourite(const std::string &t, const std::string &n, const std::string &m) {
  return shell_.store().toggleFavourite(t, n, m);
}
// No value means no local listing is shown, which makes the favourites command try the network
// folder path instead.
std::optional<std::string> ShellCommandHost::localFolder() const {
  if (const auto &l = shell_.localListing()) return l->folder;
  return std::nullopt;
}
std::string ShellCommandHost::networkFolderPath() const { return shell_.folderPath(); }
void ShellCommandHost::prepareSubtitleSearch() { subtitles_->prepare(); }
void ShellCommandHost::showSettingsSection() { shell_.requestSection(tpshell::Section::settings); }

// Collects the values in one go, so the result describes the player at the time of the call and
// does not follow later changes.
MediaInfoInputs ShellCommandHost::mediaInfo() const {
  auto &p = shell_.player();
  MediaInfoInputs in;
  in.infoJSON = p.infoJSON();
  in.title = p.title().toStdString();
  in.snapshot = p.snapshot();
  in.rate = p.rate();
  in.forceSoftwareDecode = p.forceSoftwareDecode();
  in.hdr = p.hdr();
  // Taken from the menu state, not the player, because that is where the HDR command keeps its
  // flag.
  in.hdrDisabled = shell_.menu().presentation.hdrDisabled;
  in.streams = p.streams();
  for (const auto &r : p.externalSubtitles()) in.externalSubtitles.push_back({r.index, r.label.toStdString()});
  return in;
}

HardwareInfoInputs ShellCommandHost::hardwareInfo() const {
  auto &p = shell_.player();
  HardwareInfoInputs in;
  in.configJSON = p.configJSON();
  in.engineVersion = PlayerEngine::coreVersion();
  in.versions = shell_.versions().asLines();
  // Unlike the values above, this is a callback that asks the player each time. It holds a
  // reference, so it may be called only while the player exists.
  in.codecSupport = [&p](const std::string &c) { return p.codecSupport(c); };
  return in;
}

}  // namespace tpmenus
