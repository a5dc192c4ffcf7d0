#include "snapshot_hook.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace tpviews {

QImage SnapshotHook::capture(QWidget *window) {
  if (!window || window->width() <= 0 || window->height() <= 0) return QImage();
  QPixmap pm = window->grab();
  if (pm.isNull()) return QImage();
  QImage img = pm.toImage();
  // The window's logical size, whatever the display's scale.
  if (img.size() != window->size())
    img = img.scaled(window->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return img;
}

bool SnapshotHook::write(QWidget *window, const QString &path) {
  QImage img = capture(window);
  return !img.isNull() && img.save(path, "PNG");
}

void SnapshotHook::arm(QWidget *window, int delayMs, std::function<void()> quit) {
  QPointer<QWidget> guard(window);
  QTimer::singleShot(delayMs, window, [guard, quit = std::move(quit)] {
    const char *path = std::getenv(kPathVar);  // read when it fires; empty counts as set
    if (!path || !guard) return;
    QImage img = capture(guard);
    if (img.isNull()) return;
    // Taken unchanged: no tilde expansion, relative to the working directory.
    img.save(QString::fromLocal8Bit(path), "PNG");
    if (quit) quit();
    else QCoreApplication::quit();
  });
}

}  // namespace tpviews
