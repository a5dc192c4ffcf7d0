// The command host over the running application: the shell state's player and store and
// the desktop integration. Also gathers the information sheets' inputs.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "command_host.h"
#include "info_sections.h"

namespace tpshell {
class ShellState;
class SubtitleOperations;
}
class DesktopIntegration;
class DesktopShell;

namespace tpmenus {

class ShellCommandHost : public CommandHost {
 public:
  ShellCommandHost(tpshell::ShellState &shell, DesktopIntegration &desktop);
  ~ShellCommandHost() override;

  // Extra reloads after a scope is cleared (the agent configuration); the saved sources
  // with their keyring items, the recents and the menu switches are always reloaded.
  std::function<void(bool roaming)> afterClear;
  // The online subtitle search of the open media, which the download sheet shows.
  tpshell::SubtitleOperations &subtitleOperations() { return *subtitles_; }

  double volume() const override;
  bool isMuted() const override;
  void setVolume(double v) override;
  void setMuted(bool muted) override;
  void unmuteRenderer() override;
  void setRate(double rate) override;
  double stepRate(int steps) override;
  bool forceSoftwareDecode() const override;
  void setForceSoftwareDecode(bool on) override;
  void selectSubtitle(int64_t index) override;
  void selectSecondarySubtitle(int64_t index) override;
  void selectAudio(int64_t index) override;
  std::optional<int64_t> cycleSubtitle() override;
  std::optional<int64_t> cycleAudio() override;
  std::vector<tpshell::StreamRef> subtitleRefs() const override;
  std::vector<tpbk::TppeStream> audioStreams() const override;
  double subtitleDelay() const override;
  double audioDelay() const override;
  void setSubtitleDelay(double seconds) override;
  void setAudioDelay(double seconds) override;
  std::optional<int64_t> addExternalSubtitle(const std::string &path) override;
  std::string lastMenuError() const override;
  void seek(double seconds) override;
  std::optional<std::string> currentURL() const override;
  std::string title() const override;
  void toggleFullScreen() override;
  bool isFullScreen() const override;
  bool isFloating() const override;
  bool setFloating(bool on) override;
  Screenshot saveScreenshot() override;
  void relaunch(const std::vector<std::string> &environment) override;
  std::vector<std::string> environment() const override;
  void queueOpenFile() override;
  void queueOpenFolder() override;
  void queueOpenSubtitle() override;
  int64_t clearScope(bool roaming) override;
  void reloadAfterClear(bool roaming) override;
  void clearRecents() override;
  bool toggleFavourite(const std::string &token, const std::string &displayName, const std::string &metadata) override;
  std::string storeSaveError() const override;
  std::optional<std::string> localFolder() const override;
  std::string networkFolderPath() const override;
  void prepareSubtitleSearch() override;
  void showSettingsSection() override;

  // The sheets' inputs; engine reads run on the player's queue. Not for that queue.
  MediaInfoInputs mediaInfo() const;
  HardwareInfoInputs hardwareInfo() const;

 private:
  void queuePicker(std::function<void(DesktopIntegration &, DesktopShell &)> present);
  tpshell::ShellState &shell_;
  DesktopIntegration &desktop_;
  QObject guard_;
  std::unique_ptr<tpshell::SubtitleOperations> subtitles_;  // queued panels and the full-screen follower die with the host
};

}  // namespace tpmenus
