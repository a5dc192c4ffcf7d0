// The window snapshot: with TP2027_SNAPSHOT_PATH set, a PNG of the window 6 s after its
// content is built, then the normal quit. The in-window sheets are children of the
// window, so the grab already shows them over the dimmed window.
#pragma once

#include <QImage>
#include <QString>

#include <functional>

class QWidget;

namespace tpviews {

struct SnapshotHook {
  static constexpr int kDelayMs = 6000;
  static constexpr const char *kPathVar = "TP2027_SNAPSHOT_PATH";

  // The window's content at its logical size; a null image when it has none.
  static QImage capture(QWidget *window);
  // Writes the capture as PNG (replacing a file there); false when it could not.
  static bool write(QWidget *window, const QString &path);

  // Arms one capture delayMs from now, dropped with the window. When it fires without
  // the variable, or without a picture of the window, nothing happens; otherwise the
  // file is written (a failure is silent) and quit runs (the application's quit unless
  // given).
  static void arm(QWidget *window, int delayMs = kDelayMs, std::function<void()> quit = {});
};

}  // namespace tpviews
