/*
 * Draws a poster with its progress strip above a title and an optional caption. The constructor
 * builds the labels and, when the address is usable, hands it to a loader shared by all tiles; the
 * loader's callback stores the image and asks for a repaint. The poster area has no painting code
 * of its own: the tile filters its paint events and draws into it. A loader has to be set before a
 * tile is constructed, since it is looked up just that once.
 */
#include "poster_tile.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "theme.h"

namespace tpviews {
namespace {
PosterTile::Loader &loader() {
  static PosterTile::Loader l;
  return l;
}

class PosterArea : public QWidget {
 public:
  using QWidget::QWidget;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return int(w / Theme::posterAspect); }
  QSize sizeHint() const override { return {140, 210}; }
};
}  // namespace

void PosterTile::setLoader(Loader l) { loader() = std::move(l); }
bool PosterTile::hasLoader() { return bool(loader()); }

std::optional<double> PosterTile::progressWidth(double stripWidth, double progress) {
  // Written as a negated comparison so that NaN also yields no strip. With a 128 wide strip, 0.5
  // gives 64, and 1.5 is capped to the full 128.
  if (!(progress > 0.01)) return std::nullopt;
  return stripWidth * std::min(progress, 1.0);
}

PosterTile::PosterTile(std::optional<QString> url, const QString &title, std::optional<QString> subtitle,
                       double progress, QWidget *parent)
    : QWidget(parent), progress_(progress) {
  auto *col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  poster_ = new PosterArea(this);
  poster_->installEventFilter(this);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag the layout would ignore the area's heightForWidth and the poster would lose
  // its aspect ratio.
  sp.setHeightForWidth(true);
  poster_->setSizePolicy(sp);
  col->addWidget(poster_);
  title_ = new QLabel(title, this);
  QFont tf = title_->font();
  tf.setPixelSize(12);
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  title_->setWordWrap(true);
  title_->setMaximumHeight(QFontMetrics(tf).lineSpacing() * 2 + 2);  // at most two lines
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::label())));
  col->addWidget(title_);
  subtitle_ = new QLabel(this);
  QFont sf = subtitle_->font();
  sf.setPixelSize(11);
  subtitle_->setFont(sf);
  subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::secondary())));
  if (subtitle && !subtitle->isEmpty()) subtitle_->setText(*subtitle);
  subtitle_->setVisible(subtitle && !subtitle->isEmpty());
  col->addWidget(subtitle_);

  QUrl u(url.value_or(QString()), QUrl::StrictMode);
  // An address without a scheme, such as "poster.jpg", does not reach the loader and leaves the
  // placeholder showing.
  if (url && !url->isEmpty() && u.isValid() && !u.scheme().isEmpty() && loader()) {
    loadStarted_ = true;
    QPointer<PosterTile> self(this);
    loader()(*url, this, [self](QImage img) {
      // The answer may arrive after the tile was destroyed, hence the guarded pointer.
      if (!self || img.isNull()) return;  // the placeholder stays
      self->image_ = std::move(img);
      self->poster_->update();
    });
  }
}

bool PosterTile::eventFilter(QObject *o, QEvent *e) {
  if (o == poster_ && e->type() == QEvent::Paint) {
    paintPoster(poster_);
    // Reporting the event as handled keeps the widget's own paint handler from running after this
    // one.
    return true;
  }
  return QWidget::eventFilter(o, e);
}

void PosterTile::paintPoster(QWidget *w) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = w->rect();
  QPainterPath clip;
  clip.addRoundedRect(r, Theme::corner, Theme::corner);
  p.setClipPath(clip);
  p.fillRect(r, Theme::card());
  if (!image_.isNull()) {
    // Expanding fills the area and lets the clip cut the excess: a square image in a 140 by 210
    // area becomes 210 by 210 and loses 35 on the left and right.
    QSizeF s = QSizeF(image_.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(r.center().x() - s.width() / 2, r.center().y() - s.height() / 2, s.width(), s.height()),
                image_);
  } else {
    QIcon film = symbolIcon("film", Theme::tertiary(), 32);
    film.paint(&p, QRect(int(r.center().x()) - 16, int(r.center().y()) - 16, 32, 32));
  }
  QRectF strip(6, r.height() - 5 - 3, r.width() - 12, 3);
  if (auto aw = progressWidth(strip.width(), progress_)) {
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::white(0.22));
    p.drawRoundedRect(strip, 1.5, 1.5);
    p.setBrush(Theme::accent());
    p.drawRoundedRect(QRectF(strip.x(), strip.y(), *aw, strip.height()), 1.5, 1.5);
  }
}

}  // namespace tpviews
