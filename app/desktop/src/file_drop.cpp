/*
 * Turns file drags over one content widget into an open request. An event filter on that widget
 * answers the drag events, picks the local files out of a drop and hands them to the shared
 * DesktopIntegration. While a drag with URLs is over the widget, a child overlay covers it with a
 * dashed frame and a hint. The targeted flag and the overlay's visibility change together, which
 * is how a resize knows whether the overlay has to follow.
 */
#include "file_drop.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>

#include "desktop_integration.h"

namespace {
// The shell's accent and label colours.
QColor accent(double opacity = 1) { return QColor::fromRgbF(0.36f, 0.78f, 1.0f, float(opacity)); }
QColor label() { return QColor::fromRgbF(1, 1, 1, 0.92f); }
}  // namespace

FileDropOverlay::FileDropOverlay(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
}

void FileDropOverlay::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(8, 8, -8, -8);
  QPainterPath shape;
  // Half of the 3 px pen falls outside the path, so the extra 1.5 keeps the stroke inside r: for a
  // width of 400, r runs from 8 to 392 and the path from 9.5 to 390.5.
  shape.addRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
  p.fillPath(shape, accent(0.08));
  QPen pen(accent(), 3, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  pen.setDashPattern({10.0 / 3, 6.0 / 3});  // in pen widths: 10 on, 6 off
  pen.setDashOffset(0);
  p.setPen(pen);
  p.drawPath(shape);
  QFont f = font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(label());
  p.drawText(r, Qt::AlignCenter, QString::fromUtf8("\u2913  Drop to play or browse"));
}

FileDrop::FileDrop(QWidget *content) : QObject(content), content_(content), overlay_(new FileDropOverlay(content)) {
  content->setAcceptDrops(true);
  content->installEventFilter(this);
}

QList<QUrl> FileDrop::fileURLs(const QList<QUrl> &urls) {
  QList<QUrl> out;
  for (const QUrl &u : urls)
    if (u.isLocalFile()) out.append(u);
  return out;
}

void FileDrop::setTargeted(bool on) {
  targeted_ = on;
  if (on) {
    // A child widget neither follows its parent's size nor stays above later siblings by itself,
    // so both are renewed at each showing.
    overlay_->setGeometry(content_->rect());
    overlay_->raise();
    overlay_->show();
  } else {
    overlay_->hide();
  }
}

bool FileDrop::eventFilter(QObject *watched, QEvent *event) {
  if (watched != content_) return false;
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto *e = static_cast<QDragEnterEvent *>(event);
      if (e->mimeData()->hasUrls()) {
        e->acceptProposedAction();
        setTargeted(true);
      }
      return true;
    }
    case QEvent::DragMove:
      static_cast<QDragMoveEvent *>(event)->acceptProposedAction();
      return true;
    case QEvent::DragLeave:
      setTargeted(false);
      return true;
    case QEvent::Drop: {
      auto *e = static_cast<QDropEvent *>(event);
      // Qt sends no DragLeave after a drop, so the overlay has to be taken down here.
      setTargeted(false);
      QList<QUrl> files = fileURLs(e->mimeData()->urls());
      if (files.isEmpty()) {
        e->ignore();
        return true;
      }
      DesktopIntegration::shared().open(files);
      e->acceptProposedAction();
      return true;
    }
    case QEvent::Resize:
      if (targeted_) overlay_->setGeometry(content_->rect());
      // The resize is only observed; false lets the content handle it as well.
      return false;
    default:
      return false;
  }
}
