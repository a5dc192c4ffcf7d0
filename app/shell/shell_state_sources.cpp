// The shell state's saved network sources: the list, the browse state and
// playing what a listing shows.
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "browse_model.h"
#include "main_thread.h"
#include "shell_state.h"
#include "stream_source.h"

namespace tpshell {

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a byte above 127 goes through
  // unsigned char first.
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips slashes at both ends only: "/Movies/Extras/" gives "Movies/Extras", and a string of
// nothing but slashes gives an empty one.
std::string trimSlashes(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return s.substr(b, e - b);
}

// A TPFS entry's path inside its root: the server names entries from its top
// ("/Movies/Extras/"), a listing asks inside the root ("Extras").
std::string insideRoot(const std::string &path, const std::string &root) {
  const std::string t = trimSlashes(path);
  if (t == root) return {};
  // The character after the root must be a slash, or a neighbour sharing the prefix would be cut:
  // with root "Movies", "Movies/Extras" gives "Extras" but "Movies2/A" stays whole.
  if (!root.empty() && t.size() > root.size() && t.compare(0, root.size(), root) == 0 && t[root.size()] == '/')
    return t.substr(root.size() + 1);
  return t;
}

// A runtime type that maps to no known protocol counts as TPFS, so openFolder and goUp browse it
// by root key and relative path.
bool isTpfs(const MediaSource &s) {
  const std::optional<ProtocolKind> k = protocolKindFromRaw(canonicalRuntimeType(s.runtimeType));
  return !k || *k == ProtocolKind::tpfs;
}

}  // namespace

// Needs store_, files_ and player_ in place: the source manager is built on the first two and the
// snapshots of the third are followed from here on.
void ShellState::startSources() {
  pool_ = new QThreadPool(this);
  home_ = std::make_unique<HomeEngine>();
  std::shared_ptr<CredentialStore> creds = makeSystemCredentialStore();
  // Asked before the credential store is moved into the source manager.
  const bool kept = creds->persistent();
  sourceManager_ = std::make_unique<SourceManager>(store_, files_.get(), std::move(creds));
  sources_ = sourceManager_->loadPersisted();
  QObject::connect(player_.get(), &PlayerEngine::snapshotChanged, this, &ShellState::followPlayback);
  if (!kept)
    QTimer::singleShot(0, this, [this] {
      // Runs from the event loop rather than inside this call, which leaves time for setFlash;
      // with no flash set by then the notice is dropped.
      if (flash_) flash_("No keyring is running: passwords and keys are kept until the player quits");
    });
}

// Pool jobs hold raw pointers to the source manager, the home engine and the store, so those must
// outlive this wait. It covers queued jobs as well as running ones.
void ShellState::stopSources() {
  if (pool_) pool_->waitForDone();
}

// Runs work on a pool thread and hands its result to done on the GUI thread. Work must reach the
// shell state's fields only through what it captured by value or what is made for sharing; done
// may use them freely.
template <class R>
void ShellState::offMain(std::function<R()> work, std::function<void(R)> done) {
  QPointer<ShellState> guard(this);
  pool_->start([guard, work = std::move(work), done = std::move(done)]() mutable {
    R result = work();
    postToMainThread([guard, result = std::move(result), done = std::move(done)]() mutable {
      // Tested on the GUI thread, just before the call: a result that arrives after the shell
      // state is gone is dropped, so done may capture this.
      if (guard) done(std::move(result));
    });
  });
}

void ShellState::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  emit busyChanged();
}

void ShellState::setListingError(std::optional<std::string> e) {
  listingError_ = std::move(e);
  // Sent even when the text is the same, unlike busyChanged, so a second identical failure is
  // announced too.
  emit listingErrorChanged();
}

namespace {
// Two entries are the same source when the ids match, or when type, address and folder all do:
// typing a saved server again under a new id replaces its entry instead of adding a twin.
bool replaces(const MediaSource &source, const MediaSource &s) {
  return s.id == source.id ||
         (s.runtimeType == source.runtimeType && s.serverURL == source.serverURL && s.folder == source.folder);
}
}  // namespace

std::optional<MediaSource> ShellState::sourceReplacedBy(const MediaSource &source) const {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const MediaSource &s) { return replaces(source, s); });
  if (it == sources_.end()) return std::nullopt;
  return *it;
}

void ShellState::addSource(const MediaSource &source, bool persist, bool editedSecrets) {
  // The first match is overwritten in place, so a changed source keeps its position in the list.
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const MediaSource &s) { return replaces(source, s); });
  std::set<std::string> edited;
  if (it != sources_.end()) {
    // A replaced entry's old id leaves the list; its secrets go with it.
    *it = source;
    if (selectedSource_ && selectedSource_->id == source.id) {
      selectedSource_ = source;
      emit selectedSourceChanged();
    }
  } else {
    sources_.push_back(source);
    // The first source to arrive becomes the selection, but nothing is listed until connect is
    // called.
    if (!selectedSource_) {
      selectedSource_ = source;
      emit selectedSourceChanged();
    }
  }
  // Only an id in this set has its keyring items rewritten by the save; an empty set leaves them
  // as they are.
  if (editedSecrets) edited.insert(source.id);
  emit sourcesChanged();
  if (persist && !sourceManager_->savePersisted(sources_, edited)) {
    // Marked until a save holds (which writes the list as it stands).
    unsavedSources_.insert(source.id);
    // The list was announced before the save; it is announced again because sourceUnsaved now
    // answers differently for this id.
    emit sourcesChanged();
  }
}

void ShellState::removeSource(MediaSource source) {
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                [&](const MediaSource &s) { return s.id == source.id; }),
                 sources_.end());
  // Removing the selected source moves the selection to the first one left, or to none. The new
  // selection is not connected; it starts with an empty listing.
  if (selectedSource_ && selectedSource_->id == source.id) {
    if (sources_.empty()) selectedSource_.reset();
    else selectedSource_ = sources_.front();
    resetBrowse();
    // resetBrowse leaves the error text alone, and this one belonged to the removed source.
    setListingError(std::nullopt);
  }
  emit sourcesChanged();
  sourceManager_->savePersisted(sources_);
}

void ShellState::validateSource(const MediaSource &source, bool forceTprch,
                                std::function<void(ValidationOutcome)> done) {
  // The manager's pointer is captured instead of this, so the worker never touches the shell state
  // itself.
  SourceManager *m = sourceManager_.get();
  offMain<ValidationOutcome>([m, source, forceTprch] { return m->validate(source, forceTprch); },
                             [done = std::move(done)](ValidationOutcome r) {
                               if (done) done(std::move(r));
                             });
}

// Callers set selectedSource_ first, since the signals at the end make the views read it. The
// browse listing is exchanged for an empty one, not for null, which keeps browseListing() valid.
void ShellState::resetBrowse() {
  ++browseGeneration_;  // a listing still running belongs to the source that was selected
  releaseOffMain(std::exchange(listing_, nullptr));
  releaseOffMain(std::exchange(browseListing_, std::make_shared<const std::vector<BrowseItem>>()));
  pathStack_.clear();
  folderNames_.clear();
  folderPath_.clear();
  setBusy(false);
  emit selectedSourceChanged();
  emit listingChanged();
}

// Installs a finished listing in one go on the GUI thread. The paths callback runs before
// listingChanged, so views that react to the signal read a folder path that matches the new items.
void ShellState::publishListing(BrowseOutcome r, Listing ordered, const std::function<void()> &paths) {
  setBusy(false);
  if (paths) paths();
  // Taken before the items are moved out below. An error is shown only when there are no items; a
  // partial listing that came with an error is shown without it.
  const bool empty = r.items.empty();
  Listing old = std::exchange(listing_, std::make_shared<const std::vector<BrowseItem>>(std::move(r.items)));
  Listing oldOrdered =
      std::exchange(browseListing_, ordered ? std::move(ordered) : std::make_shared<const std::vector<BrowseItem>>());
  emit listingChanged();
  setListingError(empty ? r.error : std::nullopt);
  rebuildHome(listing_);
  // The views have let the old listings go: they are freed off the GUI thread.
  releaseOffMain(std::move(old));
  releaseOffMain(std::move(oldOrdered));
}

void ShellState::rebuildHome(const std::vector<BrowseItem> &listing) {
  // Copies the items, so the caller's vector may change or go while the rebuild runs.
  rebuildHome(std::make_shared<const std::vector<BrowseItem>>(listing));
}

void ShellState::rebuildHome(Listing listing) {
  struct Built {
    HomeLookup lookup;
    std::vector<HomeRow> rows;
    std::string stats;
  };
  // Each call takes a new number, and that alone makes older rebuilds stale. With 5 running and 6
  // and 7 queued, 6 returns at once without loading, and the rows of 5 are dropped when they
  // arrive.
  const uint64_t gen = ++homeGeneration_;
  HomeEngine *home = home_.get();
  StoreEngine *store = store_.get();
  std::atomic<uint64_t> *current = &homeGeneration_;
  // Source and folder are captured as they are now, so the rows describe the listing they were
  // asked for even if the user browses on meanwhile.
  offMain<std::shared_ptr<Built>>(
      [home, store, current, gen, listing = std::move(listing), source = selectedSource_, folder = folderPath_] {
        // One rebuild at a time: the model and the engine's fields are shared.
        static std::mutex one;
        std::lock_guard<std::mutex> l(one);
        if (gen != current->load()) return std::shared_ptr<Built>();  // a later rebuild is queued
        auto b = std::make_shared<Built>();
        HomeInputs in = homeInputs(listing, source, folder, *store);
        b->rows = home->load(in.json);
        b->stats = home->statsJSON;
        b->lookup = std::move(in.lookup);
        return b;
      },
      [this, gen](std::shared_ptr<Built> b) {
        // Checked again here because a newer rebuild may have been asked for while this one was
        // loading.
        if (!b || gen != homeGeneration_) return;  // a later listing's rows follow
        // The lookup is in place before setHome emits, so a cell of the new rows can be played
        // from the first moment. The swap leaves the old lookup in b, to be freed with it.
        std::swap(homeLookup_, b->lookup);
        setHome(std::move(b->rows), std::move(b->stats));
        releaseOffMain(std::move(b));  // the old lookup and what it shares
      });
}

template <class T>
void ShellState::releaseOffMain(std::shared_ptr<T> p) {
  // With other owners left, p just gives up its share here and the last owner frees the value.
  // Callers must move their pointer in, since a copy they keep would make the count 2.
  if (p && p.use_count() == 1) pool_->start([p = std::move(p)]() mutable { p.reset(); });
}

void ShellState::setHome(std::vector<HomeRow> rows, std::string stats) {
  homeRows_ = std::move(rows);
  homeStats_ = std::move(stats);
  emit homeChanged();
}

// Selects the item in the home engine as a side effect, because detailResume reads the selected
// one. An item the engine does not know starts from the beginning.
std::optional<double> ShellState::selectedStart(const std::string &itemID) {
  if (!home_->select(itemID)) return std::nullopt;
  const DetailResume d = home_->detailResume();
  return startPosition(d.action, d.position);
}

// A cell that comes from a listed network entry goes through playRemote, which resolves it and
// tracks its position. Any other cell is opened by its best URL directly, and no resume track is
// set up for it.
void ShellState::play(const HomeCell &cell) {
  if (std::optional<HomeEntry> found = homeLookup_.find(cell.itemID)) {
    playRemote(*found->source, found->entry, selectedStart(cell.itemID));
    return;
  }
  if (!home_->select(cell.itemID)) return;
  const std::optional<std::string> url = home_->bestSourceURL();
  if (!url) return;
  const DetailResume d = home_->detailResume();
  player_->open(QString::fromStdString(*url), startPosition(d.action, d.position), {}, QString::fromStdString(cell.title));
  requestSection(Section::player);
}

void ShellState::listInBackground(const MediaSource &source, std::string path, std::string rootKey,
                                  std::function<void()> paths) {
  // The generation is read, not raised: connect, openFolder and goUp raise it before they come
  // here, and connect's validation and listing share one number.
  const uint64_t gen = browseGeneration_;
  SourceManager *m = sourceManager_.get();
  struct Listed {
    BrowseOutcome outcome;
    Listing ordered;
  };
  // The browse order is sorted here too: a large listing would stall the GUI thread.
  offMain<std::shared_ptr<Listed>>(
      [m, source, path = std::move(path), rootKey = std::move(rootKey)] {
        auto l = std::make_shared<Listed>();
        l->outcome = m->browse(source, path, rootKey);
        l->ordered = std::make_shared<const std::vector<BrowseItem>>(browseOrder(l->outcome.items));
        return l;
      },
      [this, gen, source, paths = std::move(paths)](std::shared_ptr<Listed> l) {
        // Returns without touching the busy state, which by now belongs to the later browse or was
        // cleared by resetBrowse.
        if (gen != browseGeneration_) return;  // a later browse owns the view
        // Copied out first, because publishListing takes the outcome.
        const std::string error = l->outcome.items.empty() ? l->outcome.error.value_or("") : std::string();
        publishListing(std::move(l->outcome), std::move(l->ordered), paths);
        noteHostKey(source, error);
      });
}

// Validates the source off the GUI thread, then lists its root under the same generation. Any
// browse or reset started in between drops whichever of the two steps is still pending.
void ShellState::connect(const MediaSource &source) {
  const uint64_t gen = ++browseGeneration_;
  if (localListing_) {
    localListing_.reset();
    emit localListingChanged();
  }
  // Another source's listing and path are not this one's: they go at once, so a failure
  // to reach this one shows beside none of them (connecting again keeps its own).
  const bool another = !selectedSource_ || selectedSource_->id != source.id;
  // Set after the comparison above, which needs the previous selection.
  selectedSource_ = source;
  if (another) {
    releaseOffMain(std::exchange(listing_, nullptr));
    releaseOffMain(std::exchange(browseListing_, std::make_shared<const std::vector<BrowseItem>>()));
    pathStack_.clear();
    folderNames_.clear();
    folderPath_.clear();
  }
  // Sent on a reconnect too, since the same id may come with changed settings.
  emit selectedSourceChanged();
  if (another) emit listingChanged();
  setBusy(true);
  setListingError(std::nullopt);
  rootKey_.clear();
  relPath_.clear();
  SourceManager *m = sourceManager_.get();
  offMain<ValidationOutcome>([m, source] { return m->validate(source, false); },
                             [this, gen, source](ValidationOutcome v) {
                               if (gen != browseGeneration_) return;
                               if (!v.ok) {
                                 setBusy(false);
                                 setListingError(v.error.empty() ? "connection validation failed" : v.error);
                                 if (v.hostKey) noteHostKey(source, *v.hostKey);
                                 return;
                               }
                               MediaSource named = source;
                               if (v.adoptedUDN) {
                                 // The device's own UDN replaces the address typed in its place.
                                 named = SourceManager::withUDN(source, *v.adoptedUDN);
                                 const bool saved = std::any_of(sources_.begin(), sources_.end(),
                                                                [&](const MediaSource &s) { return s.id == source.id; });
                                 // Only a source already in the list is written back, and false
                                 // keeps its password and key as they are.
                                 if (saved) addSource(named, true, false);
                               }
                               // The root is a stack of one empty path, which is why goUp stops at
                               // size 1 and openFolder takes that size as being at the top.
                               listInBackground(named, "", "", [this] {
                                 pathStack_ = {""};
                                 folderNames_ = {""};
                                 folderPath_.clear();
                               });
                             });
}

// The new path is pushed by the callback when the listing is published, not here, so a listing
// overtaken by a later browse leaves the stack alone.
void ShellState::openFolder(const BrowseItem &entry) {
  if (!selectedSource_) return;
  ++browseGeneration_;
  if (localListing_) {
    localListing_.reset();
    emit localListingChanged();
  }
  setBusy(true);
  setListingError(std::nullopt);
  const MediaSource source = *selectedSource_;
  if (!isTpfs(source)) {
    listInBackground(source, entry.path, "", [this, p = entry.path, name = entry.name] {
      folderPath_ = p;
      pathStack_.push_back(p);
      folderNames_.push_back(name);
    });
    return;
  }
  std::string key, rel;
  // At the top the entry is itself a root: opening "Movies" gives key "Movies" and an empty rel.
  // Opening "/Movies/Extras/" next keeps that key and gives rel "Extras".
  if (pathStack_.size() <= 1) {
    key = entry.name;
  } else {
    key = rootKey_;
    rel = insideRoot(entry.path, rootKey_);
  }
  listInBackground(source, rel, key, [this, key, rel, p = entry.path, name = entry.name] {
    rootKey_ = key;
    relPath_ = rel;
    folderPath_ = p;
    pathStack_.push_back(p);
    folderNames_.push_back(name);
  });
}

// Unlike openFolder, it moves the path at once and passes no callback, so the shown path changes
// before the parent's items arrive.
void ShellState::goUp() {
  if (pathStack_.size() <= 1) return;
  ++browseGeneration_;
  pathStack_.pop_back();
  if (!folderNames_.empty()) folderNames_.pop_back();
  folderPath_ = pathStack_.empty() ? std::string() : pathStack_.back();
  if (!selectedSource_) return;
  setBusy(true);
  setListingError(std::nullopt);
  const MediaSource source = *selectedSource_;
  if (!isTpfs(source)) {
    listInBackground(source, folderPath_, "", nullptr);
    return;
  }
  // Back at the top there is no root any more; the next openFolder takes a new key from the entry
  // it opens.
  if (folderPath_.empty()) {
    rootKey_.clear();
    relPath_.clear();
    listInBackground(source, "", "", nullptr);
    return;
  }
  // The root entry's own path lists the root; deeper paths list relative to it.
  const std::string trimmed = trimSlashes(folderPath_);
  const size_t slash = trimmed.rfind('/');
  const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The name test covers a root whose path is longer than its key: for key "Movies" and path
  // "/data/Movies/", insideRoot would give "data/Movies" where the root needs an empty path. One
  // level deeper, "Movies/Extras" gives "Extras".
  relPath_ = (pathStack_.size() <= 2 && last == rootKey_) ? std::string() : insideRoot(trimmed, rootKey_);
  listInBackground(source, relPath_, rootKey_, nullptr);
}

std::string ShellState::remoteLabel(const MediaSource &source, const BrowseItem &entry) {
  return lower(source.runtimeType) + "://" + source.displayName + "/" + entry.name;
}

std::optional<double> ShellState::startPosition(std::optional<ResumeAction> action, double position) {
  // A position of exactly 1 second still starts from the beginning; 754.2 with a resume action
  // starts there. Any other action, or none, ignores the position.
  if (action == ResumeAction::resume && position > 1) return position;
  return std::nullopt;
}

// Resolves the entry on a worker and opens the result on the GUI thread, either as a URL or as a
// stream over a protocol bridge. Source and entry are copied, so both may change meanwhile.
void ShellState::playRemote(const MediaSource &source, const BrowseItem &entry, std::optional<double> startingAt) {
  setBusy(true);
  setListingError(std::nullopt);
  const ProtocolKind kind = protocolKindFrom(source.runtimeType);
  // One connection per socket-stream library: the playing bridge of that
  // library goes before a new one opens.
  if (isSocketStream(kind))
    if (StreamSource *active = player_->activeStreamBridge();
        active && canonicalRuntimeType(active->runtimeType()) == rawValue(kind))
      player_->close();
  SourceManager *m = sourceManager_.get();
  offMain<PlaybackResolution>(
      [m, source, entry] { return SourceManager::followRedirects(m->resolvePlayback(source, entry)); },
      [this, source, entry, startingAt](PlaybackResolution r) {
        setBusy(false);
        if (r.kind == PlaybackResolution::Kind::failure) {
          setListingError(r.message);
          // A host key to ask about is the question, not an alert besides it.
          if (!noteHostKey(source, r.message)) setHandlerAlert(r.message);
          return;
        }
        const std::string label = remoteLabel(source, entry);
        // Positions are kept for the item from here: the open below publishes it as its medium.
        std::optional<ResumeTrack> track;
        // The medium must equal what the player will report as its current URL, or followPlayback
        // never picks the track up: the URL itself, or the label for a bridge. An empty key means
        // no position is kept.
        if (std::string key = resumeKey(source, entry); !key.empty())
          track = ResumeTrack{std::move(key), r.kind == PlaybackResolution::Kind::url ? r.url : label};
        if (openResolved_) {
          openResolved_(r, label, startingAt);
        } else if (r.kind == PlaybackResolution::Kind::url) {
          PlayerEngine::Headers h;
          for (const auto &[k, v] : r.headers) h.emplace_back(QString::fromStdString(k), QString::fromStdString(v));
          // Set before the open, because the player may publish a snapshot from inside it.
          pendingTrack_ = std::move(track);
          // The player shows the name the listing gave, not the stream URL's file name.
          player_->open(QString::fromStdString(r.url), startingAt, h, QString::fromStdString(entry.name));
        } else {
          using Source = BridgeStreamSource<ProtocolStreamBridge>;
          // Kept by the stream source to open the same file again, so it owns copies of source and
          // entry and does not refer to the shell state.
          auto reopen = [source, entry]() -> std::shared_ptr<ProtocolStreamBridge> {
            return ProtocolStreamBridge::open(QString::fromStdString(source.runtimeType),
                                              QString::fromStdString(source.settingsJSON),
                                              QString::fromStdString(source.serverURL),
                                              QString::fromStdString(source.folder), QString::fromStdString(entry.path),
                                              QString::fromStdString(entry.name), entry.size,
                                              QString::fromStdString(entry.rawJSON))
                .bridge;
          };
          pendingTrack_ = std::move(track);
          player_->open(std::make_shared<Source>(r.bridge, reopen), QString::fromStdString(r.title),
                        QString::fromStdString(label), startingAt);
        }
        requestSection(Section::player);
      });
}

void ShellState::play(const BrowseItem &entry) {
  // The selected source wins; the entry's own source id is used only when nothing is selected.
  std::optional<MediaSource> source = selectedSource_;
  if (!source) {
    auto it = std::find_if(sources_.begin(), sources_.end(),
                           [&](const MediaSource &s) { return s.id == entry.sourceID; });
    if (it != sources_.end()) source = *it;
  }
  const std::string prefix = source ? lower(source->runtimeType) : std::string("tpfs");
  // The home engine knows items as type, colon and path: "/films/a.mkv" on SMB2 is
  // "smb2:/films/a.mkv". The resume key is built from a different form.
  const std::optional<double> start = selectedStart(prefix + ":" + entry.path);
  if (source) {
    playRemote(*source, entry, start);
    return;
  }
  if (!entry.url) return;
  player_->open(QString::fromStdString(*entry.url), start, {}, QString::fromStdString(entry.name));
  requestSection(Section::player);
}

// True only when a question was put to the user; playRemote then leaves out its alert. Other
// protocols and errors that name no key give false.
bool ShellState::noteHostKey(const MediaSource &source, const std::string &error) {
  if (error.empty() || protocolKindFrom(source.runtimeType) != ProtocolKind::sftp) return false;
  const std::optional<HostKeyCheck> k = SourceManager::hostKeyCheck(error);
  if (!k) return false;
  noteHostKey(source, *k);
  return true;
}

void ShellState::noteHostKey(const MediaSource &source, const HostKeyCheck &key) {
  // One question at a time: a newer one takes the place of one not answered yet.
  hostKeyQuestion_ = HostKeyQuestion{source, key};
  emit hostKeyQuestionChanged();
}

void ShellState::answerHostKey(bool trust) {
  // Taken out before the signal, so the views already see no question, and connect below may raise
  // a new one.
  std::optional<HostKeyQuestion> q = std::exchange(hostKeyQuestion_, std::nullopt);
  emit hostKeyQuestionChanged();
  // A changed key ends here even when trust is true.
  if (!q || !trust || q->key.changed()) return;
  MediaSource s = q->source;
  s.settingsJSON = SourceManager::withHostFingerprint(s.settingsJSON, q->key.presented);
  if (std::any_of(sources_.begin(), sources_.end(), [&](const MediaSource &m) { return m.id == s.id; }))
    addSource(s, true);
  // Connects with the fingerprint in the settings, also for a source that is not in the list and
  // so is not saved.
  connect(s);
}

std::string ShellState::resumeKey(const std::optional<MediaSource> &source, const BrowseItem &entry) const {
  const std::string lib = source ? lower(source->runtimeType) : std::string("tpfs");
  return store_->resumeKey(entry.name, entry.url ? *entry.url : lib + "://" + entry.path, entry.size);
}

// Runs on every snapshot. A track waits in pendingTrack_ until the player shows its medium, then
// moves to resumeTrack_. On a close it goes back to pending, unless a newer open already waits
// there.
void ShellState::followPlayback(const PlayerSnapshot &s) {
  const std::optional<QString> &url = player_->currentURL();
  const std::string medium = s.isOpen && url ? url->toStdString() : std::string();
  if (resumeTrack_ && medium != resumeTrack_->medium) {
    // Closed, or another medium took the player: the last position seen is the one kept.
    const ResumeTrack t = *std::exchange(resumeTrack_, std::nullopt);
    // An item that never played and stands at 0 is not saved, so a failed start does not wipe an
    // earlier position.
    if (!t.ended && (t.position > 0 || t.playing)) saveResume(t, t.position);
    // Closed to be opened again (playing after a lost connection): still the same item.
    if (medium.empty() && !pendingTrack_) pendingTrack_ = t;
  }
  if (pendingTrack_ && !medium.empty() && medium == pendingTrack_->medium)
    resumeTrack_ = std::exchange(pendingTrack_, std::nullopt);
  else if (pendingTrack_ && s.errorText)
    pendingTrack_.reset();  // the open failed
  if (!resumeTrack_) return;
  ResumeTrack &t = *resumeTrack_;
  // A snapshot without a duration keeps the last one known, which the near-the-end rule needs.
  if (s.duration > 0) t.duration = s.duration;
  // Compared with the previous snapshot, so both tests must come before the fields are
  // overwritten.
  const bool paused = t.playing && !s.isPlaying;
  // A jump that playing does not explain is a seek that landed.
  const bool jumped = std::abs(s.position - t.position) > 2.0;
  t.playing = s.isPlaying;
  t.position = s.position;
  t.endedEarly = s.endedEarly;
  // Input that ended early stopped where it was, like a pause: that place is kept.
  if (s.eof && !s.endedEarly) {
    // Saved once, however many snapshots follow at the end. Passing the duration makes saveResume
    // store 0, so the item counts as watched.
    if (!t.ended) saveResume(t, t.duration > 0 ? t.duration : s.position);
    t.ended = true;
    return;
  }
  t.ended = false;
  // Steady playback writes nothing: 100.0 to 100.5 is skipped, 100 to 340 is saved, and so is a
  // jump back.
  if (paused || jumped) saveResume(t, s.position);
}

void ShellState::saveResume(const ResumeTrack &t, double position) {
  // Near the end counts as watched: the next open starts from the beginning.
  constexpr double kFinishedWithin = 5.0;
  double seconds = std::isfinite(position) && position > 0 ? position : 0;
  // With a duration of 5400, 5396 becomes 0 while 5395 is kept, as exactly 5 seconds left is not
  // within the limit. An unknown duration skips the rule.
  if (!t.endedEarly && t.duration > 0 && t.duration - seconds < kFinishedWithin) seconds = 0;
  store_->setResumePosition(seconds, t.key, t.duration);
  emit resumeSaved(t.key, seconds);
  // The home rows show the new position.
  if (listing_ && !listing_->empty()) rebuildHome(listing_);
}

// Opens the URL from the beginning, with no resume track and without switching to the player
// section as the other overloads do.
void ShellState::play(const std::string &url) { player_->open(QString::fromStdString(url), std::nullopt, {}); }

}  // namespace tpshell
