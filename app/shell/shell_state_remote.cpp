// The shell state's remote listener start and its launch hooks.
#include <QPointer>
#include <QTimer>

#include "shell_state.h"
#include "template_shell.h"

namespace tpshell {
namespace {

// GUI-thread timers bound to the shell state: a step whose shell state is gone is dropped.
class ShellClock : public LaunchClock {
 public:
  explicit ShellClock(QObject *owner) : owner_(owner) {}
  void after(double seconds, std::function<void()> step) override {
    if (!owner_) return;
    QTimer::singleShot(int(seconds * 1000.0 + 0.5), owner_, std::move(step));
  }

 private:
  QPointer<QObject> owner_;
};

class ShellLaunchTarget : public LaunchTarget {
 public:
  explicit ShellLaunchTarget(ShellState &s) : s_(s) {}
  void playURL(const std::string &url) override { s_.player().open(QString::fromStdString(url), std::nullopt); }
  void openLocal(const std::string &path) override { s_.openLocal(path); }
  void invokeCommand(const std::string &name, const std::string &parameter) override {
    s_.templateShell().invokeMenuHandler(name, parameter, nullptr, std::nullopt, true);
  }
  void showAddSourceSheet() override { s_.setShowAddSourceSheet(true); }
  void setSubtitleHubURL(const std::string &url) override { s_.subtitles().setHost(4, QString::fromStdString(url)); }
  void searchSubtitles(const std::string &query) override {
    if (s_.launchSubtitleSearch) s_.launchSubtitleSearch(query);
  }
  // The password given at launch goes to the keyring with the saved list.
  void addSource(const MediaSource &source) override { s_.addSource(source, true, true); }
  void connect(const MediaSource &source) override { s_.connect(source); }
  bool busy() const override { return s_.busy(); }
  std::vector<BrowseItem> listing() const override { return s_.listing(); }
  void openFolder(const BrowseItem &entry) override { s_.openFolder(entry); }

 private:
  ShellState &s_;
};

}  // namespace

void ShellState::startRemote() {
  if (!remote_->listening()) remote_->start(RemoteEngine::kDefaultPort);
}

void ShellState::setShowAddSourceSheet(bool on) {
  if (showAddSourceSheet_ == on) return;
  showAddSourceSheet_ = on;
  emit addSourceSheetChanged();
}

void ShellState::applyLaunchEnvironment() {
  if (!launchClock_) launchClock_ = std::make_unique<ShellClock>(this);
  // One target for the life of the shell state: pending steps hold it weakly and die with it.
  if (!launchTarget_) launchTarget_ = std::make_shared<ShellLaunchTarget>(*this);
  LaunchEnvironment::apply(launchVariablesFromProcess(), launchTarget_, *launchClock_, [this] {
    if (agentLaunchEnvironment) agentLaunchEnvironment();
  });
}

}  // namespace tpshell
