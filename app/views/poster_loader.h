// Posters for the tiles: fetched off the GUI thread through the shared HTTP
// transport, refused above a byte cap, decoded there and kept in a cache.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

namespace tpviews {

namespace PosterLoader {
constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
constexpr qint64 kCacheBytes = 64 * 1024 * 1024;  // decoded pixels
// done runs on the receiver's thread with the image, or a null one.
void load(const QString &url, QObject *receiver, std::function<void(QImage)> done);
// Makes load the tiles' loader unless one is set.
void installIfUnset();
// Cached images and network fetches so far.
int cachedCount();
int fetches();
}  // namespace PosterLoader

}  // namespace tpviews
