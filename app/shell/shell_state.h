// The one observable application state: owns the engines of this process, publishes what
// the views show (signals on the GUI thread) and carries the local file and folder
// operations. Engines of sections that do not exist yet join it where they are built.
#pragma once

#include <QObject>

class QThreadPool;

#include "protocol_registry.h"
#include "subtitle_search_engine.h"
#include "template_fetcher.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_client.h"
#include "local_library.h"
#include "player_engine.h"
#include "records.h"
#include "recent_items.h"
#include "sections.h"
#include "home_engine.h"
#include "launch_environment.h"
#include "remote_engine.h"
#include "source_manager.h"
#include "store_engine.h"
#include "template_engine.h"

namespace tpmenus {
class PlayerMenuState;
class MenuHost;
class TemplateShell;
}  // namespace tpmenus

namespace tpshell {

class AgentControlEngine;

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
  AgentControlEngine &agentControl() { return *agentControl_; }
  tpmenus::PlayerMenuState &menu() { return *menu_; }
  tpmenus::TemplateShell &templateShell() { return *templateShell_; }
  void flashNotice(const std::string &text) {
    if (flash_) flash_(text);
  }

  const std::optional<LocalListing> &localListing() const { return localListing_; }
  const std::vector<std::string> &recentFiles() const { return recentFiles_; }
  const std::optional<std::string> &handlerAlert() const { return handlerAlert_; }
  // Set at start when a damaged store file was kept aside: a window-level alert naming
  // the kept copy.
  const std::string &storeAlert() const { return storeAlert_; }
  // A save of the settings that failed, with the file and the reason: said over the window
  // whatever section shows, until the user dismisses it; a later failure replaces the text.
  const std::optional<std::string> &saveAlert() const { return saveAlert_; }
  void dismissSaveAlert();
  // Sources added or changed since the last save that held: they are not on disk and go
  // at exit unless a later save succeeds.
  bool sourceUnsaved(const std::string &id) const { return unsavedSources_.count(id) != 0; }
  size_t unsavedSourceCount() const { return unsavedSources_.size(); }
  void setHandlerAlert(std::optional<std::string> a);
  std::optional<Section> sectionRequest() const { return sectionRequest_; }
  void requestSection(std::optional<Section> s);
  const std::optional<std::string> &templateError() const { return templateError_; }
  void setTemplateError(std::optional<std::string> e);

  // Where open dialogs start: the last local folder, else the default one.
  std::string localFolderForPanels() const;
  // A start with nothing chosen lists the default local folder.
  void listDefaultFolderIfNothingOpen();

  // Local files and folders. A path is taken by value: these replace the recent files and
  // the local listing, which a caller's path may point into.
  void openLocal(const std::vector<std::string> &paths);
  void openLocal(std::string path);
  void openLocalFolder(std::string folder);
  void localUp();
  void closeLocalFolder();
  // The file joins the recent files once it has opened.
  void playLocalFile(std::string path, std::optional<double> start = std::nullopt);
  void clearRecents();
  // Why the last open failed, in the user's words; cleared by the next open that succeeds.
  const std::optional<std::string> &openFailure() const { return openFailure_; }
  // Reads the recent files from the store again (after a scope was cleared).
  void reloadRecents() { republishRecents(); }

  // ---- network sources ----
  // Replaces how resolved remote media is opened (tests that need no playback).
  using OpenResolved =
      std::function<void(const PlaybackResolution &, const std::string &label, std::optional<double> start)>;
  void setOpenResolved(OpenResolved f) { openResolved_ = std::move(f); }
  SourceManager &sourceManager() { return *sourceManager_; }
  const std::vector<MediaSource> &sources() const { return sources_; }
  const std::optional<MediaSource> &selectedSource() const { return selectedSource_; }
  const std::vector<BrowseItem> &listing() const {
    static const std::vector<BrowseItem> none;
    return listing_ ? *listing_ : none;
  }
  // The listing in browse order, sorted off the GUI thread together with the listing it
  // belongs to, so it changes with listingChanged and never lags behind it; never null.
  const Listing &browseListing() const { return browseListing_; }
  const std::vector<std::string> &pathStack() const { return pathStack_; }
  const std::string &folderPath() const { return folderPath_; }
  // The name the listing gave the folder browsed into (a DLNA container's title, not its
  // object id); empty at a source's root.
  const std::string &folderName() const {
    static const std::string none;
    return folderNames_.empty() ? none : folderNames_.back();
  }
  const std::string &rootKey() const { return rootKey_; }
  const std::string &relPath() const { return relPath_; }
  bool busy() const { return busy_; }
  const std::optional<std::string> &listingError() const { return listingError_; }

  // editedSecrets: the user changed this source's password or key; without it the keyring
  // items of a source whose secrets could not be read stay as they are.
  void addSource(const MediaSource &source, bool persist, bool editedSecrets = false);
  // The saved source that adding this one would replace: its id, or its kind, address and
  // folder; none for a new one.
  std::optional<MediaSource> sourceReplacedBy(const MediaSource &source) const;
  // By value: the source given may be an entry of the list it is removed from.
  void removeSource(MediaSource source);
  // Reads the saved sources again (after a scope was cleared); the keyring items of
  // sources no longer saved are removed.
  void reloadSources();
  void validateSource(const MediaSource &source, bool forceTprch, std::function<void(ValidationOutcome)> done);
  void connect(const MediaSource &source);
  void openFolder(const BrowseItem &entry);
  void goUp();
  void playRemote(const MediaSource &source, const BrowseItem &entry, std::optional<double> startingAt);
  void play(const BrowseItem &entry);
  void play(const std::string &url);
  void play(const HomeCell &cell);

  // An SFTP host key put to the user: one not trusted yet (trust it or not), or one
  // that changed, which is only a warning: nothing here overrides a pin.
  struct HostKeyQuestion {
    MediaSource source;
    HostKeyCheck key;
  };
  const std::optional<HostKeyQuestion> &hostKeyQuestion() const { return hostKeyQuestion_; }
  // Trusting a key not pinned yet keeps its fingerprint in the source's settings, saves
  // the source when it is saved and connects again; every other answer only clears.
  void answerHostKey(bool trust);

  // The item the resume position of the playing medium is kept for; set when a listed
  // network item opens, cleared when another medium opens or the player closes.
  struct ResumeTrack {
    std::string key;     // the item store's resume key
    std::string medium;  // the player's URL or label of the item
    double position = 0;
    double duration = 0;
    bool playing = false;
    bool ended = false;
    bool endedEarly = false;  // the input stopped before the end: not watched, however near
  };
  const std::optional<ResumeTrack> &resumeTrack() const { return resumeTrack_; }
  // The resume key of a listed entry of the source, as the home rows know it.
  std::string resumeKey(const std::optional<MediaSource> &source, const BrowseItem &entry) const;

  // ---- home ----
  HomeEngine &home() { return *home_; }
  const std::vector<HomeRow> &homeRows() const { return homeRows_; }
  const std::string &homeStats() const { return homeStats_; }
  const HomeLookup &homeEntryLookup() const { return homeLookup_; }
  // Builds the home rows from a listing off the GUI thread and publishes them here;
  // only the latest rebuild runs to the end and publishes.
  void rebuildHome(const std::vector<BrowseItem> &listing);
  void rebuildHome(Listing listing);
  // Publishes rows and statistics (the rebuild's last step).
  void setHome(std::vector<HomeRow> rows, std::string stats);
  // Where playback of a selected item starts: at the position for a resume
  // of more than a second, else from the beginning.
  // The label of a remote stream: "smb2://NAS/film.mkv".
  static std::string remoteLabel(const MediaSource &source, const BrowseItem &entry);
  static std::optional<double> startPosition(std::optional<ResumeAction> action, double position);

  // ---- remote control ----
  RemoteEngine &remote() { return *remote_; }
  // Starts the listener on its port unless it listens already.
  void startRemote();

  // ---- launch environment ----
  bool showAddSourceSheet() const { return showAddSourceSheet_; }
  void setShowAddSourceSheet(bool on);
  // Runs the TP2027_ launch hooks once per call; the start-up sequence calls it.
  void applyLaunchEnvironment();
  // Where the delayed hooks run (GUI-thread timers bound to this object unless replaced).
  void setLaunchClock(std::unique_ptr<LaunchClock> c) { launchClock_ = std::move(c); }
  // Set by the owner of the online subtitle search: prepares and searches the subvault hub
  // in English for the query.
  std::function<void(const std::string &query)> launchSubtitleSearch;
  // The agent control's own launch variables; the last step of applyLaunchEnvironment.
  std::function<void()> agentLaunchEnvironment;

 signals:
  void sourcesChanged();
  void selectedSourceChanged();
  void listingChanged();
  void busyChanged();
  void listingErrorChanged();
  void homeChanged();
  void localListingChanged();
  void recentFilesChanged();
  void handlerAlertChanged();
  void sectionRequestChanged();
  void templateErrorChanged();
  void openFailureChanged();
  void addSourceSheetChanged();
  void hostKeyQuestionChanged();
  void saveAlertChanged();
  // A resume position was written (key, seconds).
  void resumeSaved(const std::string &key, double seconds);

 private:
  void republishRecents();
  // On the GUI thread after every save: empty when it held, else why not.
  void noteSaveOutcome(const std::string &error);
  void collectVersions();
  void onOpenFailed(const PlayerEngine::OpenFailure &f);
  void startSources();
  void stopSources();
  void setBusy(bool b);
  void setListingError(std::optional<std::string> e);
  // Runs one listing of the current browse generation and publishes it unless a later one started.
  void listInBackground(const MediaSource &source, std::string path, std::string rootKey,
                        std::function<void()> paths);
  void publishListing(BrowseOutcome r, Listing ordered, const std::function<void()> &paths);
  // After the selected source changed: drop its listing, path and busy state, and announce it.
  void resetBrowse();
  // Puts a host key named by an SFTP source's failure to the user.
  bool noteHostKey(const MediaSource &source, const std::string &error);
  void noteHostKey(const MediaSource &source, const HostKeyCheck &key);
  // Follows the player's snapshots and keeps the tracked item's position.
  void followPlayback(const PlayerSnapshot &s);
  void saveResume(const ResumeTrack &t, double position);
  template <class R>
  void offMain(std::function<R()> work, std::function<void(R)> done);
  // Frees a large value on a worker thread when this is its last owner.
  template <class T>
  void releaseOffMain(std::shared_ptr<T> p);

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
  std::optional<std::string> openFailure_;
  // The local file being opened, and whether the player refused it.
  std::optional<std::string> openingLocal_;
  bool openingFailed_ = false;
  std::optional<std::string> handlerAlert_;
  std::string storeAlert_;
  std::optional<std::string> saveAlert_;
  std::set<std::string> unsavedSources_;
  std::optional<Section> sectionRequest_;
  std::optional<std::string> templateError_;
  OpenMedia openMedia_;
  Flash flash_;
  OpenResolved openResolved_;
  std::unique_ptr<SourceManager> sourceManager_;
  std::vector<MediaSource> sources_;
  std::optional<MediaSource> selectedSource_;
  Listing listing_;  // shared with the home lookup built from it
  Listing browseListing_ = std::make_shared<const std::vector<BrowseItem>>();
  std::vector<std::string> pathStack_;
  std::vector<std::string> folderNames_;  // beside pathStack_, one name a path
  std::string folderPath_, rootKey_, relPath_;
  bool busy_ = false;
  std::optional<std::string> listingError_;
  uint64_t browseGeneration_ = 0;  // only the current listing publishes
  QThreadPool *pool_ = nullptr;
  std::unique_ptr<HomeEngine> home_;
  std::vector<HomeRow> homeRows_;
  std::string homeStats_;
  HomeLookup homeLookup_;
  std::atomic<uint64_t> homeGeneration_{0};
  std::optional<double> selectedStart(const std::string &itemID);  // background listings and resolutions
  bool showAddSourceSheet_ = false;
  std::optional<HostKeyQuestion> hostKeyQuestion_;
  std::optional<ResumeTrack> resumeTrack_;
  std::optional<ResumeTrack> pendingTrack_;  // opening: tracked once the player shows it
  std::unique_ptr<LaunchClock> launchClock_;
  std::shared_ptr<LaunchTarget> launchTarget_;
  std::unique_ptr<RemoteEngine> remote_;  // last: it reads the source manager's credentials
  std::unique_ptr<AgentControlEngine> agentControl_;  // the last engine
};

}  // namespace tpshell
