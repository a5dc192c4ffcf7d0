// The one QApplication of a views test program, in the window's style and palette.
#pragma once

#include <QApplication>

#include "theme.h"

namespace tpviews {

inline QApplication &viewsTestApp(const char *programName) {
  static int argc = 1;
  static char *argv[] = {const_cast<char *>(programName), nullptr};
  static QApplication *a = [] {
    auto *x = new QApplication(argc, argv);
    x->setStyle("Fusion");
    x->setPalette(Theme::darkPalette());
    return x;
  }();
  return *a;
}

}  // namespace tpviews
