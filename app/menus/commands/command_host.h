// What the player commands act on: the player, the desktop, the item store and the shell.
// The application supplies one adapter over its real parts; tests supply a recording fake.
// GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facade.h"
#include "player_texts.h"

namespace tpmenus {

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // Player: published values and operations.
  virtual double volume() const = 0;
  virtual bool isMuted() const = 0;
  virtual void setVolume(double v) = 0;  // clamps to 0..1 and publishes at once
  virtual void setMuted(bool muted) = 0;
  virtual void unmuteRenderer() = 0;     // balance reset: mute flag and renderer both
  virtual void setRate(double rate) = 0;
  virtual double stepRate(int steps) = 0;  // answers the requested rate
  virtual bool forceSoftwareDecode() const = 0;
  virtual void setForceSoftwareDecode(bool on) = 0;
  virtual void selectSubtitle(int64_t index) = 0;  // -1: off
  virtual void selectSecondarySubtitle(int64_t index) = 0;
  virtual void selectAudio(int64_t index) = 0;
  virtual std::optional<int64_t> cycleSubtitle() = 0;
  virtual std::optional<int64_t> cycleAudio() = 0;
  virtual std::vector<tpshell::StreamRef> subtitleRefs() const = 0;
  virtual std::vector<tpbk::TppeStream> audioStreams() const = 0;
  virtual double subtitleDelay() const = 0;
  virtual double audioDelay() const = 0;
  virtual void setSubtitleDelay(double seconds) = 0;
  virtual void setAudioDelay(double seconds) = 0;
  virtual std::optional<int64_t> addExternalSubtitle(const std::string &path) = 0;  // selects it
  virtual std::string lastMenuError() const = 0;
  virtual void seek(double seconds) = 0;
  virtual std::optional<std::string> currentURL() const = 0;
  virtual std::string title() const = 0;

  // Desktop.
  virtual void toggleFullScreen() = 0;
  virtual bool isFullScreen() const = 0;
  virtual bool isFloating() const = 0;
  virtual bool setFloating(bool on) = 0;  // answers whether the window now floats
  struct Screenshot {
    std::optional<std::string> path;
    std::string error;  // the desktop's failure text when no file was written
  };
  virtual Screenshot saveScreenshot() = 0;
  // Starts one new instance with this environment ("NAME=value" lines) and ends this one.
  virtual void relaunch(const std::vector<std::string> &environment) = 0;
  virtual std::vector<std::string> environment() const = 0;
  // Panels open after the command has returned.
  virtual void queueOpenFile() = 0;
  virtual void queueOpenFolder() = 0;
  virtual void queueOpenSubtitle() = 0;

  // Store and shell.
  virtual int64_t clearScope(bool roaming) = 0;
  // After a clear: in-memory copies (sources and their keyring items, recents, agent
  // configuration) are read again so nothing cleared is written back.
  virtual void reloadAfterClear(bool roaming) = 0;
  virtual void clearRecents() = 0;
  virtual bool toggleFavourite(const std::string &token, const std::string &displayName,
                               const std::string &metadata) = 0;
  // Why the store's last save failed; empty after a good one.
  virtual std::string storeSaveError() const { return {}; }
  virtual std::optional<std::string> localFolder() const = 0;
  virtual std::string networkFolderPath() const = 0;
  virtual void prepareSubtitleSearch() = 0;
  virtual void showSettingsSection() = 0;
};

}  // namespace tpmenus
