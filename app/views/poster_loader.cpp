/*
 * Fetches poster images on a small worker pool. A request is answered from a shared in-memory
 * cache or by downloading and decoding the picture, and the result is then posted back to the
 * receiver's thread. The mutex guards the cache but is not held during a download, so two
 * simultaneous requests for the same uncached address both reach the network.
 */
#include "poster_loader.h"

#include <QCache>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <mutex>

#include "poster_tile.h"
#include "quorvane_io.h"

namespace tpviews::PosterLoader {

namespace {
std::mutex mu;
QCache<QString, QImage> &cache() {
  static QCache<QString, QImage> c(kCacheBytes);
  return c;
}
std::atomic<int> fetchCount{0};
QThreadPool &pool() {
  static QThreadPool *p = [] {
    auto *t = new QThreadPool();
    t->setMaxThreadCount(4);
    return t;
  }();
  return *p;
}

QImage fetch(const QString &url) {
  {
    std::lock_guard<std::mutex> l(mu);
    // Copied out under the lock, because an insert from another worker may evict and delete the
    // cached object.
    if (QImage *hit = cache().object(url)) return *hit;
  }
  QImage img;
  const QString lower = url.toLower();
  if (lower.startsWith("http://") || lower.startsWith("https://")) {
    ++fetchCount;
    std::string error;
    auto r = QuorvaneIO::shared().perform("GET", url.toStdString(), {}, nullptr, 15000, &error);
    if (r && r->code == 200 && r->body.size() <= kMaxBytes) img.loadFromData(r->body);
  }
  if (!img.isNull()) {
    std::lock_guard<std::mutex> l(mu);
    // QCache takes ownership of the copy and may delete it at once, so the local image stays the
    // one returned.
    cache().insert(url, new QImage(img), qMax<qsizetype>(1, img.sizeInBytes()));
  }
  return img;
}
}  // namespace

void load(const QString &url, QObject *receiver, std::function<void(QImage)> done) {
  QPointer<QObject> guard(receiver);
  pool().start([url, guard, done = std::move(done)] {
    QImage img = fetch(url);
    if (!guard) return;
    QMetaObject::invokeMethod(
        guard.data(),
        [guard, img = std::move(img), done] {
          if (guard) done(img);
        },
        Qt::QueuedConnection);
  });
}

void installIfUnset() {
  QuorvaneIO::shared().install();
  if (!PosterTile::hasLoader()) PosterTile::setLoader(&load);
}

int cachedCount() {
  std::lock_guard<std::mutex> l(mu);
  return int(cache().count());
}

int fetches() { return fetchCount.load(); }

}  // namespace tpviews::PosterLoader
