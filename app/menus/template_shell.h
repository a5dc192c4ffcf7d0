// The shell's template side: the bundle and player menu at start, template pages, the
// template refresh, and the command path (invocation, template handler nodes, shell page
// handlers). The shell state owns one; GUI thread only.
#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "player_commands.h"
#include "records.h"

class TemplateFetcher;

namespace tpshell {
class TemplateEngine;
}

namespace tpmenus {

class PlayerMenuState;

// Bundle and player-menu files are read whole; bigger ones are refused.
constexpr size_t kMaxTemplateFileBytes = size_t(64) << 20;
// Reads a regular file of at most kMaxTemplateFileBytes; false when it cannot.
bool readTemplateFile(const std::string &path, std::string &out);

// The folder beside the executable's bin/ that holds the shipped data files.
std::string shareDirectory(const std::string &executableDir);
// Bundle candidates: TP2027_TEMPLATE_BUNDLE, the shipped bundle, Resources/ under the
// working directory. Forms paths only.
std::vector<std::string> templateBundleCandidates(const std::string &executableDir);
std::vector<std::string> playerMenuCandidates(const std::optional<std::string> &given,
                                              const std::string &executableDir);
// The template cache folder: "runtimetemplates" in the application's XDG cache folder.
std::string templateCacheDirectory();

class TemplateShell : public QObject, public CommandShell {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void(std::optional<std::string>)> setTemplateError;
    std::function<void(std::optional<std::string>)> setHandlerAlert;
    std::function<void(std::string)> setTemplateParseVersion;
    // The template server's base URL; empty skips the refresh.
    std::function<std::string()> templateServerURL;
  };

  static constexpr const char *platformName = "iOS";
  static constexpr const char *formFactorName = "desktop";
  static constexpr const char *noBundleError = "no template bundle: neither the tptf_ cache nor the app bundle has one";

  TemplateShell(tpshell::TemplateEngine &templates, PlayerMenuState &menu, TemplateFetcher &fetcher, Hooks hooks,
                QObject *parent = nullptr);

  // Published.
  bool bundleLoaded() const { return bundleLoaded_; }
  const std::vector<std::string> &templateNames() const { return templateNames_; }
  const std::optional<std::string> &playerMenuJSON() const { return playerMenuJSON_; }
  const std::vector<tpshell::TemplateNode> &templateNodes() const { return templateNodes_; }
  int registeredHandlerCount() const { return registeredHandlerCount_; }

  // Where the shipped data files are looked for; the executable's folder by default.
  void setExecutableDirectory(std::string dir) { executableDir_ = std::move(dir); }
  const std::string &executableDirectory() const { return executableDir_; }

  void applyTemplateBundle(const std::string &bytes);
  bool loadPlayerMenu(const std::optional<std::string> &path);
  // The registry, the commands, the fetcher's cache and the bundle, as the window's
  // start-up does it; runs once per process.
  void startUp();
  static bool startUpRan();
  // Cache, else the bundle files. With preferNetwork and a server URL, the refresh runs
  // off the GUI thread and its bundle is applied on it; done runs when it is over.
  void loadTemplates(bool preferNetwork, std::function<void()> done = {});

  MenuHandlerResult invokeMenuHandler(const std::string &name, const std::string &parameter,
                                      const tpshell::TemplateNode *node, const std::optional<std::string> &section,
                                      bool showNotice);
  void runNativeHandler(const tpshell::TemplateNode &node) { tpmenus::runNativeHandler(*this, node); }

  // CommandShell
  PlayerMenuState &menu() override { return menu_; }
  const std::string &templatePage() const override { return templatePage_; }
  const std::string &templatePageTemplate() const override { return templatePageTemplate_; }
  void openTemplatePage(const std::string &page, const std::string &templateName) override;
  void setHandlerAlert(const std::string &text) override;
  void setRegisteredHandlerCount(int count) override;

 signals:
  void templatesChanged();
  void templatePageChanged();
  void registeredHandlerCountChanged();

 private:
  bool loadFromCacheOrFiles();
  void configureFetcher();

  tpshell::TemplateEngine &templates_;
  PlayerMenuState &menu_;
  TemplateFetcher &fetcher_;
  Hooks hooks_;
  std::string executableDir_;
  bool bundleLoaded_ = false;
  std::vector<std::string> templateNames_;
  std::optional<std::string> playerMenuJSON_;
  std::string templatePage_;
  std::string templatePageTemplate_;
  std::vector<tpshell::TemplateNode> templateNodes_;
  int registeredHandlerCount_ = 0;
};

}  // namespace tpmenus
