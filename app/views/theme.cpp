/*
 * Supplies the look of the views: a palette, colours written as style sheet text, tinted icons and
 * styled labels. An icon request goes from a symbol name through a name table to a PNG search in
 * the Adwaita folders; the image found is recoloured and cached for the life of the program. The
 * application icon takes another path, using the desktop theme's icon if there is one and
 * otherwise a drawing made at several sizes.
 */
#include "theme.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QStandardPaths>

namespace tpviews {

QColor Theme::tint(tpshell::Tint t) {
  switch (t) {
    case tpshell::Tint::accent: return accent();
    case tpshell::Tint::secondary: return secondary();
    case tpshell::Tint::orange: return orange();
  }
  // Reached for a value with no case above; accent is the fallback.
  return accent();
}

// Channels are written as 0 to 255 and alpha as a fraction with three decimals, so the label white
// at 0.92 becomes rgba(255,255,255,0.920).
QString Theme::rgba(const QColor &c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QPalette Theme::darkPalette() {
  QPalette p;
  QColor window(24, 24, 26), base(16, 16, 18), text(235, 235, 235);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(30, 30, 33));
  p.setColor(QPalette::ToolTipBase, QColor(40, 40, 44));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(120, 120, 125));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(44, 44, 48));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, accent());
  p.setColor(QPalette::HighlightedText, Qt::black);
  p.setColor(QPalette::Link, accent());
  // setColor without a group writes every group, so this loop has to follow the calls above; run
  // earlier, its grey for disabled text would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(120, 120, 125));
  return p;
}

QString adwaitaName(const QString &symbol) {
  static const QHash<QString, QString> map = {
      {"house", "go-home"},
      {"folder", "folder"},
      {"play.rectangle", "video-x-generic"},
      {"dot.radiowaves.left.and.right", "network-wireless"},
      {"slider.horizontal.3", "preferences-system"},
      {"stethoscope", "dialog-information"},
      {"pause.fill", "media-playback-pause"},
      {"play.fill", "media-playback-start"},
      {"gobackward.10", "media-seek-backward"},
      {"goforward.10", "media-seek-forward"},
      {"speaker.wave.2", "audio-x-generic"},
      {"captions.bubble", "media-view-subtitles"},
      {"ellipsis.circle", "view-more"},
      {"speaker.slash.fill", "audio-volume-muted"},
      {"speaker.wave.2.fill", "audio-volume-high"},
      {"camera", "camera-photo"},
      {"arrow.up.left.and.arrow.down.right", "view-fullscreen"},
      {"arrow.down.right.and.arrow.up.left", "view-restore"},
      {"play.rectangle.on.rectangle", "video-x-generic"},
      {"clock.arrow.circlepath", "document-open-recent"},
      {"checkmark", "object-select"},
      {"film", "video-x-generic"},
      {"chevron.up", "go-up"},
      {"chevron.left", "go-previous"},
      {"chevron.right", "go-next"},
      {"music.note", "audio-x-generic"},
      {"network", "network-workgroup"},
      {"star.fill", "starred"},
      {"plus", "list-add"},
      {"internaldrive", "drive-harddisk"},
      // Home row kinds.
      {"play.circle", "media-playback-start"},
      {"sparkles", "document-new"},
      {"tv", "tv"},
      {"heart", "emblem-favorite"},
      {"theatermasks", "applications-multimedia"},
      {"square.stack", "view-dual"},
      {"questionmark.folder", "dialog-question"},
      {"rectangle.stack", "view-continuous"},
      {"star", "starred"},
      {"list.number", "view-list-ordered"},
      {"square.grid.2x2", "view-app-grid"},
      {"photo", "image-x-generic"},
  };
  // A symbol missing from the table gives an empty string, which symbolIcon takes to mean that the
  // name needs no mapping.
  return map.value(symbol);
}

namespace {
// Walks roots, then sizes, then folders, and stops at the first file whose size folder begins with
// px. Any other hit is only a fallback, and the first one is kept: with px 24 and files in 48x48
// and 64x64 alone, the 48x48 one is returned. An empty string means nothing was found.
QString findSymbolic(const QString &name, int px) {
  static const char *const sizes[] = {"32x32", "48x48", "64x64", "24x24", "16x16", "96x96"};
  static const char *const dirs[] = {"actions", "status", "devices", "mimetypes", "places", "categories",
                                     "emblems", "apps", "ui"};
  QStringList roots = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons/Adwaita",
                                                QStandardPaths::LocateDirectory);
  if (roots.isEmpty()) roots << "/usr/share/icons/Adwaita";
  QString file = name + "-symbolic.symbolic.png";
  QString best;
  for (const QString &root : roots)
    for (const char *size : sizes)
      for (const char *dir : dirs) {
        QString p = root + "/" + size + "/" + dir + "/" + file;
        if (QFile::exists(p)) {
          if (QString(size).startsWith(QString::number(px))) return p;
          if (best.isEmpty()) best = p;
        }
      }
  return best;
}
}  // namespace

QIcon symbolIcon(const QString &symbol, const QColor &color, int px) {
  static QHash<QString, QIcon> cache;
  QString key = symbol + "|" + color.name(QColor::HexArgb) + "|" + QString::number(px);
  // A failed search is stored as a null icon, so a missing symbol is not looked for on disk again.
  if (auto it = cache.find(key); it != cache.end()) return *it;
  QString name = adwaitaName(symbol);
  if (name.isEmpty()) name = symbol;  // already a freedesktop icon name
  QIcon icon;
  if (!name.isEmpty()) {
    QString path = findSymbolic(name, px);
    QImage img(path);
    if (!img.isNull()) {
      img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QPainter p(&img);
      // SourceIn keeps the image's alpha and takes the fill's colour, so the shape survives and
      // its own colour is lost. Alphas multiply: a fill at 0.5 over a half-covered edge pixel
      // gives 0.25.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(img.rect(), color);
      p.end();
      icon = QIcon(QPixmap::fromImage(img));
    }
  }
  cache.insert(key, icon);
  return icon;
}

QIcon appIcon() {
  QIcon themed = QIcon::fromTheme("tarvelplayer2027");
  if (!themed.isNull()) return themed;
  QIcon icon;
  for (int px : {32, 64, 128, 256}) {
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes are laid out on a grid of 128 units. At 32 pixels u is 0.25, so the plate starts at
    // 2, is 28 wide and has corners of 6.5.
    double u = px / 128.0;
    p.setPen(QPen(Theme::white(0.12), u));
    p.setBrush(QColor(17, 17, 20));
    p.drawRoundedRect(QRectF(8 * u, 8 * u, 112 * u, 112 * u), 26 * u, 26 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::accent());
    QPointF tri[3] = {{50 * u, 38 * u}, {92 * u, 64 * u}, {50 * u, 90 * u}};
    p.drawPolygon(tri, 3);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

Badge::Badge(const QString &text, const QColor &tint, QWidget *parent) : QLabel(parent) { set(text, tint); }

void Badge::set(const QString &text, const QColor &tint) {
  // Setting a style sheet makes Qt restyle the widget, so a call that changes nothing stops here.
  if (text == this->text() && tint == tint_) return;
  tint_ = tint;
  setText(text);
  QColor bg = tint;
  bg.setAlphaF(0.16f);
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 7px; padding: 2px 6px;"
                               " font-size: 10px; font-weight: bold; }")
                    .arg(Theme::rgba(tint), Theme::rgba(bg)));
}

QLabel *themedLabel(const QString &text, int px, const QColor &color, QWidget *parent, QFont::Weight weight,
                    bool mono) {
  auto *l = new QLabel(text, parent);
  QFont f = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : l->font();
  f.setPixelSize(px);
  f.setWeight(weight);
  l->setFont(f);
  // The style sheet names only colours, so the font set above stays in force.
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Theme::rgba(color)));
  return l;
}

}  // namespace tpviews
