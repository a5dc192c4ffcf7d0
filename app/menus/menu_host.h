// What the player menu state needs of the shell and its player. The shell supplies one
// adapter; tests supply a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facade.h"
#include "player_snapshot.h"
#include "records.h"

namespace tpmenus {

class MenuHost {
 public:
  virtual ~MenuHost() = default;

  // Player.
  virtual PlayerSnapshot snapshot() const = 0;
  virtual std::string title() const = 0;
  virtual std::optional<std::string> currentURL() const = 0;
  virtual std::vector<tpbk::TppeStream> videoStreams() const = 0;
  virtual std::vector<tpbk::TppeStream> audioStreams() const = 0;
  virtual int64_t selectedAudio() const = 0;
  virtual double rate() const = 0;
  virtual double subtitleDelay() const = 0;
  virtual void seek(double seconds) = 0;
  virtual void seekAndPlay(double seconds) = 0;
  virtual void setOpenPolicy(bool autoSelectSubtitle, std::optional<std::string> preferredAudioLanguage) = 0;
  // Replaces the player's snapshot and open hooks.
  virtual void installHooks(std::function<void(const PlayerSnapshot &)> onSnapshot, std::function<void()> onOpen) = 0;

  // Item store, LOCAL scope.
  virtual bool storeBool(const std::string &container, const std::string &key) const = 0;
  virtual void setStoreBool(const std::string &container, const std::string &key, bool value) = 0;
  virtual std::optional<std::string> storeString(const std::string &container, const std::string &key) const = 0;
  virtual void setStoreString(const std::string &container, const std::string &key, const std::string &value) = 0;

  // Listings the loop modes walk: the local folder's files when one is open, else the
  // network listing.
  virtual std::optional<std::vector<tpshell::BrowseItem>> localFiles() const = 0;
  virtual std::vector<tpshell::BrowseItem> networkListing() const = 0;
  virtual void playLocalFile(const std::string &path) = 0;
  virtual void play(const tpshell::BrowseItem &item) = 0;

  // The desktop toast.
  virtual void flash(const std::string &text) = 0;
};

// Time for the notice clear and the A-B debounce; tests drive it by hand.
class MenuClock {
 public:
  virtual ~MenuClock() = default;
  virtual double now() = 0;  // seconds, monotonic
  // Runs fn on the GUI thread after the delay; the id cancels it.
  virtual uint64_t after(double seconds, std::function<void()> fn) = 0;
  virtual void cancel(uint64_t id) = 0;
};

// The steady clock and single-shot Qt timers.
std::unique_ptr<MenuClock> systemMenuClock();

}  // namespace tpmenus
