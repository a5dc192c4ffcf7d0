// The launch hooks: TP2027_ variables that open media, run player commands, show the
// add-source sheet, start a subtitle search and add, connect and browse a network
// source, read once when the window first shows. Delayed steps run on a clock the
// caller gives (GUI-thread timers in the application, a hand-driven clock in tests).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_source.h"
#include "records.h"

namespace tpshell {

using LaunchVariables = std::map<std::string, std::string>;

// The TP2027_ variables of the process environment, as they stand now.
LaunchVariables launchVariablesFromProcess();

// One player command of TP2027_MENU_INVOKE.
struct MenuInvocation {
  std::string name, parameter;
  bool operator==(const MenuInvocation &) const = default;
};
// Items split at ";" (empty ones dropped), each cut at its first "|"; the name loses
// spaces and tabs at both ends, the parameter is kept as it stands.
std::vector<MenuInvocation> parseMenuInvocations(const std::string &value);

// Where delayed steps run. A step must be dropped when what it acts on is gone; the
// application's clock ties each one to the shell state's lifetime.
class LaunchClock {
 public:
  virtual ~LaunchClock() = default;
  virtual void after(double seconds, std::function<void()> step) = 0;
};

// A clock moved by hand: steps due by the new time run in time order (ties in the order
// they were scheduled), including steps they schedule themselves.
class ManualLaunchClock : public LaunchClock {
 public:
  void after(double seconds, std::function<void()> step) override;
  void advance(double seconds);
  double now() const { return now_; }
  size_t pending() const { return steps_.size(); }

 private:
  struct Step {
    double at;
    uint64_t order;
    std::function<void()> run;
  };
  std::vector<Step> steps_;
  double now_ = 0;
  uint64_t next_ = 0;
};

// What the hooks act on.
class LaunchTarget {
 public:
  virtual ~LaunchTarget() = default;
  virtual void playURL(const std::string &url) = 0;
  virtual void openLocal(const std::string &path) = 0;
  // A player command by name, its notice shown; the outcome is the command layer's.
  virtual void invokeCommand(const std::string &name, const std::string &parameter) = 0;
  virtual void showAddSourceSheet() = 0;
  virtual void setSubtitleHubURL(const std::string &baseURL) = 0;
  // Prepares the search of the open media and searches the hub in English.
  virtual void searchSubtitles(const std::string &query) = 0;
  virtual void addSource(const MediaSource &source) = 0;  // saved; a match is replaced
  virtual void connect(const MediaSource &source) = 0;
  virtual bool busy() const = 0;
  virtual std::vector<BrowseItem> listing() const = 0;
  virtual void openFolder(const BrowseItem &entry) = 0;
};

struct LaunchEnvironment {
  static constexpr double kSubtitleDelay = 0.8, kSearchDelay = 1.0, kMenuDelay = 2.5;
  static constexpr double kFolderLook = 0.15;
  static constexpr int kFolderLooks = 40;

  // The added source of TP2027_SOURCE_URL (which must be given); id is the new id.
  static MediaSource addedSource(const LaunchVariables &vars, std::string id);

  // Runs the hooks in their order and returns, leaving the delayed steps on the clock.
  // target and clock must stay usable while steps are pending; a target that may go
  // away is guarded by the clock. finally runs last, at once (the agent control's own
  // launch variables).
  static void apply(const LaunchVariables &vars, std::shared_ptr<LaunchTarget> target, LaunchClock &clock,
                    const std::function<void()> &finally = {});
};

}  // namespace tpshell
