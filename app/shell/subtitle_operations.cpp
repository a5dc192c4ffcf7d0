/*
 * Each request raises a counter, runs its engine call on a pool thread and posts the outcome to
 * the main thread, where it fills the published fields and emits changed(). Hashing counts on
 * latestHash_, while search and download share latestRequest_, so a newer one of those two
 * supersedes the other but leaves a running hash alone. The counters, pending_ and the published
 * fields have no lock, so the public methods belong on the main thread.
 */
#include "subtitle_operations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QRunnable>

#include <memory>

#include "main_thread.h"

namespace tpshell {

SubtitleOperations::SubtitleOperations(SubtitleSearchEngine &engine, std::function<Media()> media,
                                       std::function<LoadResult(const std::string &)> load, QObject *parent)
    : QObject(parent), engine_(engine), media_(std::move(media)), load_(std::move(load)) {
  // With two threads a search can start while a long hash is still running; a third job waits in
  // the pool's queue.
  pool_.setMaxThreadCount(2);
}

// Work still running holds the engine: wait for it; its queued outcome dies with us.
SubtitleOperations::~SubtitleOperations() { pool_.waitForDone(); }

// The posted step reads latest again through the reference, so it must be a member of this object:
// the QPointer test then covers its lifetime too.
template <class Work, class Publish>
void SubtitleOperations::offMain(uint64_t &latest, Work work, Publish publish) {
  uint64_t generation = ++latest;
  ++pending_;
  pool_.start([this, &latest, generation, work = std::move(work), publish = std::move(publish)]() mutable {
    auto outcome = std::make_shared<decltype(work())>(work());
    postToMainThread([self = QPointer<SubtitleOperations>(this), &latest, generation, outcome,
                      publish = std::move(publish)] {
      if (!self) return;
      // Superseded outcomes count down as well, before the generation test; otherwise
      // waitForIdle() would never see zero.
      --self->pending_;
      // An older request finishing late does not overwrite a newer one.
      if (generation == latest) publish(*outcome);
    });
  });
}

std::string SubtitleOperations::withoutExtension(const std::string &title) {
  size_t slash = title.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = title.rfind('.');
  // "dir/film.en.mkv" gives "dir/film.en". "a.b/film" (dot before the last component) and ".film"
  // (dot at its start) come back whole.
  if (dot == std::string::npos || dot < start || dot == start) return title;
  return title.substr(0, dot);
}

std::optional<std::string> SubtitleOperations::localMediaFile() const {
  Media m = media_ ? media_() : Media{};
  if (!m.url || m.url->empty() || m.url->find("://") != std::string::npos) return std::nullopt;
  if (!QFileInfo::exists(QString::fromStdString(*m.url))) return std::nullopt;
  return m.url;
}

void SubtitleOperations::prepare() {
  error.reset();
  notice.reset();
  Media m = media_ ? media_() : Media{};
  if (!m.title.empty()) query = withoutExtension(m.title);
  if (auto path = localMediaFile()) {
    QString p = QString::fromStdString(*path);
    // The command and the sheet both prepare: a file is read for its hashes once.
    if (p != hashedPath_) {
      // Set before the job starts, so a second prepare() during the hash finds the same path and
      // starts none.
      hashedPath_ = p;
      offMain(
          latestHash_, [this, p] { return engine_.hashLocalFile(p); },
          [this, p](const MediaHashResult &h) {
            hashes = h;
            if (!h.hasHashes() && hashedPath_ == p) hashedPath_.clear();  // try again next time
            emit changed();
          });
    }
  } else {
    ++latestHash_;  // a hash still running is for media no longer open
    hashes = MediaHashResult{};
    hashedPath_.clear();
  }
  emit changed();
}

void SubtitleOperations::search(std::optional<std::string> q, std::optional<std::string> lang, int64_t providers) {
  QString text = QString::fromStdString(q.value_or(query)).trimmed();
  // The this-> is needed: the bare name would be the local being declared here.
  QString language = QString::fromStdString(lang.value_or(this->language));
  std::optional<QString> path;
  if (auto p = localMediaFile()) path = QString::fromStdString(*p);
  busy = true;
  error.reset();
  notice.reset();
  emit changed();
  offMain(
      latestRequest_, [this, path, text, language, providers] { return engine_.search(path, text, language, providers); },
      [this](const SubtitleSearchResponse &r) {
        busy = false;
        hashes = r.hashes;
        results = r.items;
        statuses = r.providerStatuses;
        // An error beside found items is dropped; it shows only when the list is empty.
        if (r.items.isEmpty() && !r.error.isEmpty())
          error = r.error.toStdString();
        else
          error.reset();
        emit changed();
      });
}

void SubtitleOperations::downloadAndApply(int64_t index) {
  busy = true;
  error.reset();
  notice.reset();
  emit changed();
  offMain(
      latestRequest_, [this, index] { return engine_.download(index); },
      [this](const SubtitleDownloadResult &d) {
        busy = false;
        if (!d.ok || !d.fileURL) {
          error = d.error.isEmpty() ? std::string("Download failed") : d.error.toStdString();
        } else {
          // The loader runs on the main thread. Without one, the default result is not ok and the
          // fallback error is published.
          LoadResult r = load_ ? load_(d.fileURL->toStdString()) : LoadResult{};
          if (r.ok)
            notice = "Loaded " + QFileInfo(*d.fileURL).fileName().toStdString() + " (" + std::to_string(d.byteCount) +
                     " B)";
          else
            error = r.message.empty() ? std::string("Downloaded but failed to load into player") : r.message;
        }
        emit changed();
      });
}

void SubtitleOperations::waitForIdle() {
  while (pending_ > 0) {
    // Finished workers have only posted their outcomes; pending_ falls when the event loop runs
    // them, so both steps are needed.
    pool_.waitForDone();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

}  // namespace tpshell
