// The one observable application state: owns the engines of this process, publishes what
// the views show (signals on the GUI thread) and carries the local file and folder
// operations. Engines of sections that do not exist yet join it where they are built.
#pragma once

#include <QObject>

#include "protocol_registry.h"
#include "subtitle_search_engine.h"
#include "template_fetcher.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_client.h"
#include "local_library.h"
#include "player_engine.h"
#include "records.h"
#include "recent_items.h"
#include "sections.h"
#include "store_engine.h"
#include "template_engine.h"

namespace tpmenus {
class PlayerMenuState;
class MenuHost;
class TemplateShell;
}  // namespace tpmenus

namespace tpshell {

class ShellState : public QObject {
  Q_OBJECT
 public:
  // What the shell needs from the player: open a path or URL, optionally at a position.
  using OpenMedia = std::function<void(const std::string &path, std::optional<double> start)>;
  // A short notice in the window (the desktop toast).
  using Flash = std::function<void(const std::string &text)>;

  // platforms makes the platform of each backend the player creates.
  explicit ShellState(PlayerEngine::PlatformFactory platforms, QObject *parent = nullptr);
  ~ShellState() override;

  // Replaces the player's open (tests that need no playback).
  void setOpenMedia(OpenMedia f) { openMedia_ = std::move(f); }
  void setFlash(Flash f) { flash_ = std::move(f); }

  // The store folder: TP2027_STORE_DIR when set (relative to the working directory),
  // else the XDG data home's "TARVEL PLAYER 2027".
  static std::string storeDirectory();
  // XDG Videos, else the home folder.
  static std::string defaultLocalFolder();

  FileClient &files() { return *files_; }
  SubtitleSearchEngine &subtitles() { return *subtitles_; }
  const QList<ProtocolLoadStatus> &protocolStatuses() const { return protocolStatuses_; }
  TemplateFetcher &fetcher() { return *fetcher_; }
  PlayerEngine &player() { return *player_; }
  StoreEngine &store() { return *store_; }
  std::shared_ptr<StoreEngine> storePtr() { return store_; }
  LocalLibrary &local() { return local_; }
  RecentItems &recents() { return *recents_; }
  const EngineVersions &versions() const { return versions_; }
  TemplateEngine &templates() { return *templates_; }
  tpmenus::PlayerMenuState &menu() { return *menu_; }
  tpmenus::TemplateShell &templateShell() { return *templateShell_; }
  void flashNotice(const std::string &text) {
    if (flash_) flash_(text);
  }

  const std::optional<LocalListing> &localListing() const { return localListing_; }
  const std::vector<std::string> &recentFiles() const { return recentFiles_; }
  const std::optional<std::string> &handlerAlert() const { return handlerAlert_; }
  void setHandlerAlert(std::optional<std::string> a);
  std::optional<Section> sectionRequest() const { return sectionRequest_; }
  void requestSection(std::optional<Section> s);
  const std::optional<std::string> &templateError() const { return templateError_; }
  void setTemplateError(std::optional<std::string> e);

  // Where open dialogs start: the last local folder, else the default one.
  std::string localFolderForPanels() const;
  // A start with nothing chosen lists the default local folder.
  void listDefaultFolderIfNothingOpen();

  // Local files and folders.
  void openLocal(const std::vector<std::string> &paths);
  void openLocal(const std::string &path);
  void openLocalFolder(const std::string &folder);
  void localUp();
  void closeLocalFolder();
  void playLocalFile(const std::string &path);
  void clearRecents();
  // Reads the recent files from the store again (after a scope was cleared).
  void reloadRecents() { republishRecents(); }

 signals:
  void localListingChanged();
  void recentFilesChanged();
  void handlerAlertChanged();
  void sectionRequestChanged();
  void templateErrorChanged();

 private:
  void republishRecents();
  void collectVersions();

  std::unique_ptr<FileClient> files_;
  std::unique_ptr<TemplateEngine> templates_;
  std::unique_ptr<tpmenus::PlayerMenuState> menu_;
  std::unique_ptr<tpmenus::MenuHost> menuHost_;
  std::unique_ptr<tpmenus::TemplateShell> templateShell_;
  std::unique_ptr<SubtitleSearchEngine> subtitles_;
  QList<ProtocolLoadStatus> protocolStatuses_;
  std::unique_ptr<TemplateFetcher> fetcher_;
  std::unique_ptr<PlayerEngine> player_;
  LocalLibrary local_;
  std::shared_ptr<StoreEngine> store_;
  std::unique_ptr<RecentItems> recents_;
  EngineVersions versions_;
  std::optional<LocalListing> localListing_;
  std::vector<std::string> recentFiles_;
  std::optional<std::string> handlerAlert_;
  std::optional<Section> sectionRequest_;
  std::optional<std::string> templateError_;
  OpenMedia openMedia_;
  Flash flash_;
};

}  // namespace tpshell
