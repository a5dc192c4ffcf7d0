// The shell state and its player as the player menu state sees them.
#pragma once

#include "menu_host.h"

namespace tpshell {
// A forward declaration is enough, since this header only keeps a reference; the calls into the
// shell are in the .cpp, which includes shell_state.h.
class ShellState;
}

namespace tpmenus {

class PlayerMenuState;

// Keeps references to the shell and the menu state and owns neither, so both must outlive it.
class ShellMenuHost : public MenuHost {
 public:
  // Stores the references and binds nothing. The menu state is bound when its attach() receives
  // this host; the destructor takes that binding back if it still stands.
  ShellMenuHost(tpshell::ShellState &shell, PlayerMenuState &menu) : shell_(shell), menu_(menu) {}
  ~ShellMenuHost() override;

  PlayerSnapshot snapshot() const override;
  std::string title() const override;
  std::optional<std::string> currentURL() const override;
  std::vector<tpbk::TppeStream> videoStreams() const override;
  std::vector<tpbk::TppeStream> audioStreams() const override;
  int64_t selectedAudio() const override;
  double rate() const override;
  double subtitleDelay() const override;
  void seek(double seconds) override;
  void seekAndPlay(double seconds) override;
  void setOpenPolicy(bool autoSelectSubtitle, std::optional<std::string> preferredAudioLanguage) override;
  void installHooks(std::function<void(const PlayerSnapshot &)> onSnapshot, std::function<void()> onOpen) override;
  bool storeBool(const std::string &container, const std::string &key) const override;
  void setStoreBool(const std::string &container, const std::string &key, bool value) override;
  std::optional<std::string> storeString(const std::string &container, const std::string &key) const override;
  void setStoreString(const std::string &container, const std::string &key, const std::string &value) override;
  std::optional<std::vector<tpshell::BrowseItem>> localFiles() const override;
  std::vector<tpshell::BrowseItem> networkListing() const override;
  void playLocalFile(const std::string &path) override;
  void play(const tpshell::BrowseItem &item) override;
  void flash(const std::string &text) override;

 private:
  tpshell::ShellState &shell_;
  // Read by the destructor alone, to ask whether this host is still the bound one.
  PlayerMenuState &menu_;
};

}  // namespace tpmenus
