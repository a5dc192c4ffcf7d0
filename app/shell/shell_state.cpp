#include "shell_state.h"
#include "player_texts.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <filesystem>
#include <sys/stat.h>

#include "agent_control_engine.h"
#include "engine_call.h"
#include "main_thread.h"
#include "player_menu_state.h"
#include "shell_menu_host.h"
#include "template_shell.h"
#include "tpctl.h"
#include "tphrm.h"
#include "tpis.h"
#include "tpnh.h"
#include "tprc.h"
#include "tptpl.h"

namespace tpshell {
namespace {

bool isDirectory(const std::string &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Parent folder without the last component; "/" stays "/".
std::string parentOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string standardised(const std::string &p) {
  std::string n = std::filesystem::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

}  // namespace

std::string ShellState::storeDirectory() {
  if (const char *d = std::getenv("TP2027_STORE_DIR"); d && *d)
    return std::filesystem::absolute(std::filesystem::path(d)).lexically_normal().string();
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) base = QDir::homePath() + "/.local/share";
  return (base + "/TARVEL PLAYER 2027").toStdString();
}

std::string ShellState::defaultLocalFolder() {
  QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (!videos.isEmpty() && isDirectory(videos.toStdString())) return videos.toStdString();
  return QDir::homePath().toStdString();
}

ShellState::ShellState(PlayerEngine::PlatformFactory platforms, QObject *parent) : QObject(parent) {
  // The engines, in their order; those of later sections join here as they are built.
  EngineQueue::installMarker();
  files_ = std::make_unique<FileClient>();  // installs the shared transport
  templates_ = std::make_unique<TemplateEngine>();
  menu_ = std::make_unique<tpmenus::PlayerMenuState>();
  subtitles_ = std::make_unique<SubtitleSearchEngine>();
  fetcher_ = std::make_unique<TemplateFetcher>();
  player_ = std::make_unique<PlayerEngine>(std::move(platforms));
  openMedia_ = [this](const std::string &path, std::optional<double> start) {
    player_->open(QString::fromStdString(path), start);
  };
  EngineQueue::installMarker();
  store_ = StoreEngine::create(storeDirectory());
  // Saves run on the GUI thread and on the pool; the window hears of each on the GUI thread.
  store_->setSaveOutcomeHandler([this, guard = QPointer<ShellState>(this)](const std::string &error) {
    if (QThread::currentThread() == thread()) return noteSaveOutcome(error);
    postToMainThread([guard, error] {
      if (guard) guard->noteSaveOutcome(error);
    });
  });
  store_->open();
  storeAlert_ = store_->recoveryNotice();
  if (!store_->sharedNotice().empty()) storeAlert_ += (storeAlert_.empty() ? "" : "\n") + store_->sharedNotice();
  recents_ = std::make_unique<RecentItems>(store_, 12);
  recentFiles_ = recents_->files();
  startSources();
  menuHost_ = std::make_unique<tpmenus::ShellMenuHost>(*this, *menu_);
  menu_->attach(menuHost_.get());
  // The player's snapshot hook runs for a playing medium only: the information overlay
  // follows a close and a failed open here, so it never keeps the last medium's lines.
  QObject::connect(player_.get(), &PlayerEngine::snapshotChanged, this, [this](const PlayerSnapshot &s) {
    if (!s.isOpen && menu_->playbackInfoOverlayEnabled) menu_->refreshPlaybackInfo(s);
  });
  QObject::connect(player_.get(), &PlayerEngine::openFailed, this,
                   [this](const PlayerEngine::OpenFailure &f) { onOpenFailed(f); });
  QObject::connect(player_.get(), &PlayerEngine::opened, this, [this](const QString &) {
    if (!openFailure_) return;
    openFailure_.reset();
    emit openFailureChanged();
  });
  templateShell_ = std::make_unique<tpmenus::TemplateShell>(
      *templates_, *menu_, *fetcher_,
      tpmenus::TemplateShell::Hooks{
          [this](std::optional<std::string> e) { setTemplateError(std::move(e)); },
          [this](std::optional<std::string> a) { setHandlerAlert(std::move(a)); },
          [this](std::string v) { versions_.templateParse = v.empty() ? std::string("?") : std::move(v); },
          [this] { return store_->string("desktop", "template_server_url").value_or(""); }});
  // The protocol libraries, each with its load status; a missing one only marks it.
  protocolStatuses_ = ProtocolRegistry::shared().boot(false);
  subtitles_->installIO();
  remote_ = std::make_unique<RemoteEngine>(sourceManager_->credentials());
  collectVersions();
  agentControl_ = std::make_unique<AgentControlEngine>();
  agentControl_->attach(this);
  agentLaunchEnvironment = [this] { agentControl_->applyLaunchEnvironment(QProcessEnvironment::systemEnvironment()); };
}

// The component versions, in field order; libraries that give no text read "?".
void ShellState::collectVersions() {
  using L = EngineQueue::Lib;
  auto text = [](const char *t) { return t && *t ? std::string(t) : std::string("?"); };
  versions_.templateParse = onEngine(L::TemplateParse, [&] { return text(tptpl_version()); });
  versions_.homeRows = onEngine(L::HomeRows, [&] { return text(tphrm_version()); });
  versions_.remote = onEngine(L::RemoteControl, [] {
    return EngineVersions::remoteText(tprc_contract_level(), tprc_command_count());
  });
  versions_.handlers = text(tpnh_version());
  versions_.templateFetch = TemplateFetcher::version().toStdString();
  versions_.itemStore = store_->version();
  versions_.fileClient = onEngine(L::Tpfs, [&] { return text(FileClient::version().c_str()); });
  auto orUnknown = [](const QString &t) { return t.isEmpty() ? std::string("?") : t.toStdString(); };
  versions_.tprch = orUnknown(ProtocolRegistry::shared().tprchVersion());
  versions_.tpffa = orUnknown(ProtocolRegistry::shared().tpffaVersion());
  versions_.subtitleFetch = orUnknown(subtitles_->version());
  int loaded = 0;
  for (const auto &st : protocolStatuses_) loaded += st.loaded ? 1 : 0;
  versions_.protocolClients = std::to_string(loaded) + "/" + std::to_string(protocolStatuses_.size());
  versions_.agentControl = text(tpctl_version());
}

ShellState::~ShellState() {
  // The agent server's workers reach the engines below: they go first.
  if (agentControl_) agentControl_->stop();
  remote_.reset();
  // Closing keeps the playing item's position; what that starts on the pool ends below.
  player_->close();
  stopSources();
  // The player's hooks must not outlive the menu state's host.
  player_->onSnapshot = nullptr;
  player_->onOpen = nullptr;
  menuHost_.reset();
  // The store engine stays the process's after this state.
  store_->setSaveOutcomeHandler(nullptr);
}

void ShellState::noteSaveOutcome(const std::string &error) {
  if (error.empty()) {
    // Whatever was not written is in this save: the store writes all it holds.
    if (unsavedSources_.empty()) return;
    unsavedSources_.clear();
    emit sourcesChanged();
    return;
  }
  // A second player on the store was told so once, at start.
  if (store_->shared()) return;
  saveAlert_ = "The settings could not be saved: " + error +
               ". Changes made since the last save are kept only until the player quits.";
  emit saveAlertChanged();
}

void ShellState::dismissSaveAlert() {
  if (!saveAlert_) return;
  saveAlert_.reset();
  emit saveAlertChanged();
}

void ShellState::setHandlerAlert(std::optional<std::string> a) {
  handlerAlert_ = std::move(a);
  emit handlerAlertChanged();
}

void ShellState::requestSection(std::optional<Section> s) {
  sectionRequest_ = s;
  emit sectionRequestChanged();
}

void ShellState::setTemplateError(std::optional<std::string> e) {
  templateError_ = std::move(e);
  emit templateErrorChanged();
}

std::string ShellState::localFolderForPanels() const {
  if (auto f = recents_->lastFolder()) return *f;
  return defaultLocalFolder();
}

void ShellState::listDefaultFolderIfNothingOpen() {
  if (localListing_) return;
  localListing_ = local_.list(localFolderForPanels());
  emit localListingChanged();
}

void ShellState::openLocal(const std::vector<std::string> &paths) {
  if (paths.empty()) return;
  for (const auto &p : paths) {
    if (!p.empty() && p.back() == '/') continue;
    if (isDirectory(p)) continue;
    openLocal(p);
    return;
  }
  openLocal(paths.front());
}

void ShellState::openLocal(std::string path) {
  if (!exists(path)) {
    setHandlerAlert("Not found: " + path);
    return;
  }
  if (isDirectory(path)) {
    openLocalFolder(std::move(path));
    requestSection(Section::browse);
    return;
  }
  playLocalFile(std::move(path));
}

void ShellState::openLocalFolder(std::string folder) {
  localListing_ = local_.list(folder);
  emit localListingChanged();
  if (!localListing_->error) store_->setString(RecentItems::container, RecentItems::folderKey, folder);
}

void ShellState::localUp() {
  if (!localListing_) return;
  std::string parent = parentOf(localListing_->folder);
  if (standardised(parent) == standardised(localListing_->folder)) return;
  openLocalFolder(parent);
}

void ShellState::closeLocalFolder() {
  localListing_.reset();
  emit localListingChanged();
}

void ShellState::republishRecents() {
  recentFiles_ = RecentItems::parseList(store_->string(RecentItems::container, RecentItems::filesKey));
  emit recentFilesChanged();
}

void ShellState::playLocalFile(std::string path, std::optional<double> start) {
  std::string folder = parentOf(path);
  if (!localListing_ || standardised(localListing_->folder) != standardised(folder)) openLocalFolder(folder);
  // A local file opens at once: when the open returns, its result is known.
  openingLocal_ = path;
  openingFailed_ = false;
  if (openMedia_) openMedia_(path, start);
  const bool failed = openingFailed_;
  openingLocal_.reset();
  if (!failed) {
    recents_->noteFile(path);
    republishRecents();
  }
  requestSection(Section::player);
}

void ShellState::onOpenFailed(const PlayerEngine::OpenFailure &f) {
  if (openingLocal_ && QString::fromStdString(*openingLocal_) == f.url) openingFailed_ = true;
  openFailure_ = openFailureText(f.url.toStdString(), f.reason.toStdString());
  emit openFailureChanged();
  // Back to where the user was: the file that played before, at its place; with nothing
  // before, the player's start screen shows the reason.
  if (!f.previousFile) return;
  flashNotice(*openFailure_);
  const std::string back = f.previousFile->toStdString();
  if (openMedia_) openMedia_(back, f.previousPosition > 0 ? std::optional<double>(f.previousPosition) : std::nullopt);
  if (!f.previousPlaying) player_->setPlaying(false);
}

void ShellState::clearRecents() {
  store_->setString(RecentItems::container, RecentItems::filesKey, "[]");
  republishRecents();
}

}  // namespace tpshell
