// The shell's shared colours, the badge chip and symbol icons (symbol names mapped to the
// Adwaita theme's symbolic icons, drawn light on the dark window).
#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QString>

#include "player_texts.h"

namespace tpviews {

namespace Theme {
inline QColor white(double a) { return QColor::fromRgbF(1, 1, 1, float(a)); }
inline QColor label() { return white(0.92); }
inline QColor secondary() { return white(0.55); }
inline QColor tertiary() { return white(0.35); }
inline QColor hairline() { return white(0.10); }
inline QColor card() { return white(0.06); }
inline QColor accent() { return QColor::fromRgbF(0.36f, 0.78f, 1.0f, 1.0f); }
inline QColor orange() { return QColor(255, 149, 0); }
inline QColor green() { return QColor(52, 199, 89); }
constexpr double corner = 10.0;
constexpr double posterAspect = 2.0 / 3.0;
QColor tint(tpshell::Tint t);
QString rgba(const QColor &c);
// The dark Fusion palette of the window.
QPalette darkPalette();
}  // namespace Theme

// A label in a pixel size, weight and colour on a transparent background; mono uses the
// system's fixed-pitch font.
QLabel *themedLabel(const QString &text, int px, const QColor &color, QWidget *parent,
                    QFont::Weight weight = QFont::Normal, bool mono = false);

// The Adwaita icon name a symbol name maps to; empty when there is none.
QString adwaitaName(const QString &symbol);
// The symbol as an icon in the given colour; a null icon when the theme lacks it.
QIcon symbolIcon(const QString &symbol, const QColor &color = Theme::label(), int px = 32);

// The application's icon, drawn (the installed theme icon is preferred when present).
QIcon appIcon();

// A small label chip: the text in the tint on a capsule of the tint at 16 %.
class Badge : public QLabel {
 public:
  Badge(const QString &text, const QColor &tint, QWidget *parent = nullptr);
  void set(const QString &text, const QColor &tint);
  QColor tint() const { return tint_; }

 private:
  QColor tint_;
};

}  // namespace tpviews
