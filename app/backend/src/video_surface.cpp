#include "video_surface.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>

#include <chrono>

namespace tpbk {

VideoSurface::VideoSurface(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
}

std::shared_ptr<const Frame> VideoSurface::current() const {
  std::lock_guard<std::mutex> l(mu_);
  return pending_ ? pending_ : shown_;
}

void VideoSurface::setFrame(std::shared_ptr<const Frame> frame) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (pending_) replaced_++;
    pending_ = std::move(frame);
  }
  // One queued repaint at a time; the paint takes whatever frame is latest by then.
  if (!update_queued_.exchange(true))
    QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void VideoSurface::setOverlayPlane(std::shared_ptr<const Frame> plane) {
  {
    std::lock_guard<std::mutex> l(mu_);
    plane_ = std::move(plane);
  }
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void VideoSurface::updateDisplaySize(Size video, int32_t rotation) {
  Rect r = displayedVideoRect(uprightSize(video, rotation), {0, 0, double(width()), double(height())});
  double dpr = devicePixelRatioF();
  // The size of the frame before it is turned.
  bool turned = rotation % 180 != 0;
  disp_w_ = int32_t((turned ? r.height : r.width) * dpr);
  disp_h_ = int32_t((turned ? r.width : r.height) * dpr);
}

void VideoSurface::resizeEvent(QResizeEvent *) {
  std::lock_guard<std::mutex> l(mu_);
  updateDisplaySize(video_, rotation_);
}

void VideoSurface::paintEvent(QPaintEvent *) {
  auto t0 = std::chrono::steady_clock::now();
  update_queued_ = false;
  std::shared_ptr<const Frame> f, plane;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (pending_) {
      shown_ = std::move(pending_);
      pending_.reset();
    }
    f = shown_;
    plane = plane_;
  }
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (f) {
    // The frame may have been scaled to a smaller size already; its aspect size (the video
    // size with the sample aspect applied) is the reference either way.
    Size vs = f->aspect.width > 0 && f->aspect.height > 0 ? f->aspect : Size{f->width, f->height};
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!(video_ == vs) || rotation_ != f->rotation) {
        video_ = vs;
        rotation_ = f->rotation;
        updateDisplaySize(vs, f->rotation);
      }
    }
    Rect r = displayedVideoRect(uprightSize(vs, f->rotation), {0, 0, double(width()), double(height())});
    QImage img(f->bytes.data(), f->width, f->height, f->stride, QImage::Format_RGB32);
    QRectF target(r.x, r.y, r.width, r.height);
    // The picture is drawn unturned around the target's centre, then turned upright.
    bool turned = f->rotation % 180 != 0;
    double w = turned ? r.height : r.width, h = turned ? r.width : r.height;
    bool same = int(w * devicePixelRatioF()) == f->width && int(h * devicePixelRatioF()) == f->height;
    p.setRenderHint(QPainter::SmoothPixmapTransform, !same && f->width < 2 * w);
    p.save();
    p.translate(target.center());
    p.rotate(f->rotation);
    p.drawImage(QRectF(-w / 2, -h / 2, w, h), img);
    p.restore();
    if (plane) {
      QImage pi(plane->bytes.data(), plane->width, plane->height, plane->stride, QImage::Format_ARGB32_Premultiplied);
      p.drawImage(target, pi);
    }
    painted_++;
  }
  paint_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace tpbk
