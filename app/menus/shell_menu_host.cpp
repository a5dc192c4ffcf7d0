/*
 * Adapts the shell state and its player to the interface that the player menu state works against.
 * Player questions go to shell_.player(), persisted values to shell_.store() and file actions to
 * the shell itself, with Qt strings turned into std::string on the way. Control also runs the
 * other way: installHooks() leaves two callbacks on the player, through which snapshots and opens
 * come back to whoever installed them.
 */
#include "shell_menu_host.h"

#include "player_menu_state.h"
#include "shell_state.h"

namespace tpmenus {

// Detaches only while the menu state is still bound to this host, so destroying an old host leaves
// a newer binding alone. menu_ is read here, so the menu state must outlive this object.
ShellMenuHost::~ShellMenuHost() {
  if (menu_.host() == this) menu_.detach();
}

PlayerSnapshot ShellMenuHost::snapshot() const { return shell_.player().snapshot(); }
std::string ShellMenuHost::title() const { return shell_.player().title().toStdString(); }
std::optional<std::string> ShellMenuHost::currentURL() const {
  const auto &u = shell_.player().currentURL();
  if (!u) return std::nullopt;
  return u->toStdString();
}
std::vector<tpbk::TppeStream> ShellMenuHost::videoStreams() const { return shell_.player().videoStreams(); }
std::vector<tpbk::TppeStream> ShellMenuHost::audioStreams() const { return shell_.player().audioStreams(); }
int64_t ShellMenuHost::selectedAudio() const { return shell_.player().selection().audio; }
double ShellMenuHost::rate() const { return shell_.player().rate(); }
double ShellMenuHost::subtitleDelay() const { return shell_.player().subtitleDelay(); }
void ShellMenuHost::seek(double seconds) { shell_.player().seek(seconds); }
void ShellMenuHost::seekAndPlay(double seconds) { shell_.player().seekAndPlay(seconds); }

// Replaces the player's whole policy with a fresh one: without lang, preferredAudioLanguage
// returns to its default instead of keeping the earlier language.
void ShellMenuHost::setOpenPolicy(bool autoSelectSubtitle, std::optional<std::string> lang) {
  PlayerEngine::OpenPolicy p;
  p.autoSelectSubtitle = autoSelectSubtitle;
  if (lang) p.preferredAudioLanguage = QString::fromStdString(*lang);
  shell_.player().openPolicy = p;
}

// The player has one slot for each hook, so a second call replaces the earlier pair.
void ShellMenuHost::installHooks(std::function<void(const PlayerSnapshot &)> onSnapshot, std::function<void()> onOpen) {
  shell_.player().onSnapshot = std::move(onSnapshot);
  shell_.player().onOpen = std::move(onOpen);
}

bool ShellMenuHost::storeBool(const std::string &container, const std::string &key) const {
  return shell_.store().boolValue(container, key, false);
}
void ShellMenuHost::setStoreBool(const std::string &container, const std::string &key, bool value) {
  shell_.store().setBool(container, key, value);
}
std::optional<std::string> ShellMenuHost::storeString(const std::string &container, const std::string &key) const {
  return shell_.store().string(container, key);
}
void ShellMenuHost::setStoreString(const std::string &container, const std::string &key, const std::string &value) {
  shell_.store().setString(container, key, value);
}

// nullopt means the shell has no listing, which differs from a listing without files.
std::optional<std::vector<tpshell::BrowseItem>> ShellMenuHost::localFiles() const {
  const auto &l = shell_.localListing();
  if (!l) return std::nullopt;
  return l->files;
}

// Network listings join the shell with the network sources.
std::vector<tpshell::BrowseItem> ShellMenuHost::networkListing() const { return {}; }
void ShellMenuHost::playLocalFile(const std::string &path) { shell_.playLocalFile(path); }
void ShellMenuHost::play(const tpshell::BrowseItem &) {}

void ShellMenuHost::flash(const std::string &text) { shell_.flashNotice(text); }

}  // namespace tpmenus
