/*
 * Shows video frames and a subtitle plane in a widget, and turns mouse events into click and
 * pointer signals. Frames come in through the platform adapter near the end, are stored under a
 * mutex and lead to a queued repaint. Each opened medium gets a new number, and pictures carrying
 * another number are dropped. The file's shape and the viewer's presentation together decide where
 * the picture goes and which display size the adapter reports back.
 */
#include "video_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "linux_platform.h"

namespace tpviews {
namespace {

// The result is centred on the origin; pictureTransform moves it into place. A 200x100 video in
// 400x400 has scales 2 and 4: fitting gives 400x200, filling gives 800x400. An empty size returns
// the full area, which also avoids a division by zero.
QRectF fitted(double vw, double vh, double W, double H, bool fill) {
  if (vw <= 0 || vh <= 0 || W <= 0 || H <= 0) return QRectF(-W / 2, -H / 2, W, H);
  double s = fill ? std::max(W / vw, H / vh) : std::min(W / vw, H / vh);
  double w = vw * s, h = vh * s;
  return QRectF(-w / 2, -h / 2, w, h);
}

}  // namespace

VideoView::VideoView(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  setMouseTracking(true);
  clickTimer_ = new QTimer(this);
  clickTimer_->setSingleShot(true);
  connect(clickTimer_, &QTimer::timeout, this, &VideoView::clicked);
}

void VideoView::setFrame(std::shared_ptr<const tpbk::Frame> frame, uint64_t medium) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Tested under the lock that guards the number in beginMedium, so a late frame of an earlier
    // medium can't get in once the number has moved on.
    if (medium != medium_) return;
    pending_ = std::move(frame);
  }
  // One queued repaint at a time; the paint takes whatever frame is latest by then.
  if (!updateQueued_.exchange(true)) QMetaObject::invokeMethod(this, [this] { updateForFrame(); }, Qt::QueuedConnection);
}

void VideoView::setOverlayPlane(std::shared_ptr<const tpbk::Frame> plane, uint64_t medium) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (medium != medium_) return;
    plane_ = std::move(plane);
  }
  if (!updateQueued_.exchange(true)) QMetaObject::invokeMethod(this, [this] { updateForFrame(); }, Qt::QueuedConnection);
}

void VideoView::clear() {
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_.reset();
    shown_.reset();
    plane_.reset();
  }
  video_ = {};
  updateDisplaySize();
  update();
}

uint64_t VideoView::beginMedium() {
  uint64_t medium;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The number goes up before the pictures are cleared. In the other order an old frame could
    // slip in between and stay in view.
    medium = ++medium_;
  }
  clear();
  return medium;
}

void VideoView::updateForFrame() {
  QRegion dirty(rect());
  if (occluder_ && occluder_->isVisible())
    dirty -= QRect(mapFromGlobal(occluder_->mapToGlobal(QPoint(0, 0))), occluder_->size());
  if (dirty.isEmpty()) updateQueued_ = false;  // nothing shows; the next frame asks again
  else update(dirty);
}

std::shared_ptr<const tpbk::Frame> VideoView::shownFrame() const {
  std::lock_guard<std::mutex> l(mu_);
  return pending_ ? pending_ : shown_;
}

void VideoView::setPresentation(const tpshell::VideoPresentation &p) {
  if (p == presentation_) return;
  presentation_ = p;
  updateDisplaySize();
  update();
}

void VideoView::setVideoSize(tpbk::Size s) {
  if (s == video_) return;
  video_ = s;
  updateDisplaySize();
  update();
}

// The size is the frame's aspect if both sides are positive, else the size from setVideoSize, else
// the frame's pixel size. Without a frame the set size is used, even if empty, and the turn is 0.
VideoView::Shape VideoView::shape() const {
  Shape s{video_, 0};
  if (auto f = shownFrame()) {
    if (f->aspect.width > 0 && f->aspect.height > 0)
      s.size = f->aspect;
    else if (s.size.width <= 0 || s.size.height <= 0)
      s.size = {f->width, f->height};
    s.rotation = f->rotation;
  }
  return s;
}

tpshell::Geometry VideoView::geometry() const {
  Shape s = shape();
  // The file's own turn comes first, so the user's turns and mirrors act on the upright
  // picture. The geometry mirrors before it turns: a turn followed by one mirror equals that
  // mirror followed by the opposite turn.
  tpshell::VideoPresentation p = presentation_;
  // One mirror reverses the sign; two mirrors equal a half turn and leave it alone. With a file
  // turn of 90, no user turn and only flipX, own is -90 and the next line makes it 270. The added
  // 360 is needed because % keeps a negative sign.
  int64_t own = p.flipX != p.flipY ? -s.rotation : s.rotation;
  p.rotation = ((p.rotation + own) % 360 + 360) % 360;
  return p.geometry({0, 0, double(width()), double(height())}, s.size.width, s.size.height);
}

QTransform VideoView::pictureTransform() const {
  tpshell::Geometry g = geometry();
  // The layer matrix is written for a y-up plane; the widget's y axis points down.
  return QTransform(g.transform.m11, -g.transform.m12, -g.transform.m21, g.transform.m22, g.posX, g.posY);
}

QRectF VideoView::pictureRect() const {
  tpshell::Geometry g = geometry();
  Shape s = shape();
  double vw = s.size.width, vh = s.size.height;
  switch (presentation_.gravity()) {
    case tpshell::VideoPresentation::Gravity::resizeAspect: return fitted(vw, vh, g.bounds.width, g.bounds.height, false);
    case tpshell::VideoPresentation::Gravity::resizeAspectFill: return fitted(vw, vh, g.bounds.width, g.bounds.height, true);
    case tpshell::VideoPresentation::Gravity::resize: break;
  }
  return QRectF(-g.bounds.width / 2, -g.bounds.height / 2, g.bounds.width, g.bounds.height);
}

QRectF VideoView::subtitleRect() const {
  Shape s = shape();
  // Only the file's own turn enters here, so the viewer's turns, mirrors and gravity don't move
  // the subtitles.
  tpbk::Rect r = tpbk::displayedVideoRect(tpbk::uprightSize(s.size, s.rotation), {0, 0, double(width()), double(height())});
  return QRectF(r.x, r.y, r.width, r.height);
}

void VideoView::setSubtitleFloor(int px) {
  px = std::max(px, 0);
  if (px == floor_) return;
  floor_ = px;
  update();
}

QRectF VideoView::subtitlePlaneRect() const {
  QRectF r = subtitleRect();
  const double bottom = double(height()) - floor_;
  // The second test covers a floor that reaches the picture's top, where no positive scale would
  // fit. Past this line k lies between 0 and 1: a 1600x900 picture at the top left with a limit of
  // 720 gives 0.8, so the plane is 1280x720 and starts at x 160.
  if (r.bottom() <= bottom || bottom <= r.top()) return r;
  // Shrunk about its top centre, so that lines at the top stay in sight and keep their shape.
  const double k = (bottom - r.top()) / r.height();
  return QRectF(r.center().x() - r.width() * k / 2, r.top(), r.width() * k, r.height() * k);
}

void VideoView::updateDisplaySize() {
  QRectF r = pictureRect();
  double dpr = devicePixelRatioF();
  // Stored in device pixels: 800 units at a ratio of 1.5 become 1200.
  dispW_ = int32_t(r.width() * dpr);
  dispH_ = int32_t(r.height() * dpr);
}

void VideoView::resizeEvent(QResizeEvent *) { updateDisplaySize(); }

void VideoView::paintEvent(QPaintEvent *) {
  // Cleared before the frame is taken, so a frame arriving in between queues another paint.
  // Cleared afterwards, it could be left without one.
  updateQueued_ = false;
  std::shared_ptr<const tpbk::Frame> f, plane;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (pending_) shown_ = std::move(pending_);
    // These local pointers keep the pixels alive while painting runs without the lock; the QImages
    // below wrap the bytes and don't copy them.
    f = shown_;
    plane = plane_;
  }
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!f) return;
  // The frame tells the picture's shape; the backend scales the next ones to it.
  updateDisplaySize();
  QRectF target = pictureRect();
  QImage img(f->bytes.data(), f->width, f->height, f->stride, QImage::Format_RGB32);
  p.save();
  p.setTransform(pictureTransform());
  bool same = std::abs(target.width() * devicePixelRatioF() - f->width) < 1 &&
              std::abs(target.height() * devicePixelRatioF() - f->height) < 1;
  // No smoothing when the sizes agree to within a device pixel, or when the frame is at least
  // twice the target's width: 1920 into 1200 is smoothed, 1920 into 800 is not.
  p.setRenderHint(QPainter::SmoothPixmapTransform, !same && f->width < 2 * target.width());
  p.drawImage(target, img);
  p.restore();
  if (plane) {
    QImage pi(plane->bytes.data(), plane->width, plane->height, plane->stride, QImage::Format_ARGB32_Premultiplied);
    p.drawImage(subtitlePlaneRect(), pi);
  }
  painted_++;
}

void VideoView::mousePressEvent(QMouseEvent *e) {
  if (e->button() == Qt::LeftButton) pressed_ = true;
  QWidget::mousePressEvent(e);
}

void VideoView::mouseReleaseEvent(QMouseEvent *e) {
  if (e->button() == Qt::LeftButton && pressed_) {
    pressed_ = false;
    // After a double click this release only resets the flag. Otherwise the click waits out the
    // double-click interval, so that a second press can still cancel it.
    if (swallowRelease_)
      swallowRelease_ = false;
    else
      clickTimer_->start(QApplication::doubleClickInterval());
  }
  QWidget::mouseReleaseEvent(e);
}

void VideoView::mouseDoubleClickEvent(QMouseEvent *e) {
  if (e->button() != Qt::LeftButton) return;
  // The double click wins: the first click's pending toggle is dropped.
  clickTimer_->stop();
  swallowRelease_ = true;
  // Qt sends this event in place of the second press, so the press is recorded here; otherwise the
  // release would skip the branch that resets swallowRelease_.
  pressed_ = true;
  emit doubleClicked();
}

void VideoView::mouseMoveEvent(QMouseEvent *e) {
  emit pointerMoved();
  QWidget::mouseMoveEvent(e);
}

void VideoView::leaveEvent(QEvent *e) {
  emit pointerLeft();
  QWidget::leaveEvent(e);
}

namespace {

// Tags pictures with the number taken at construction and hands time, sound, logging and PNG
// writing to the Linux platform. With a null view, pictures are dropped and the display size is a
// default one.
class ViewPlatform : public tpbk::Platform {
 public:
  // Made at every open (on the GUI thread): the previous medium's picture goes at once,
  // whether or not the new one opens or has video.
  explicit ViewPlatform(VideoView *view) : view_(view), medium_(view ? view->beginMedium() : 0) {}
  int64_t nowNs() override { return inner_.nowNs(); }
  void sleepMs(int ms) override { inner_.sleepMs(ms); }
  void showFrame(std::shared_ptr<const tpbk::Frame> frame) override {
    if (view_) view_->setFrame(std::move(frame), medium_);
  }
  void showOverlayPlane(std::shared_ptr<const tpbk::Frame> plane) override {
    if (view_) view_->setOverlayPlane(std::move(plane), medium_);
  }
  void clearOverlayPlane() override {
    if (view_) view_->setOverlayPlane(nullptr, medium_);
  }
  tpbk::Size displaySize() override { return view_ ? view_->displaySize() : tpbk::Size{}; }
  int audioOpen(int32_t rate, int32_t channels, tpbk::AudioTimeline *tl) override {
    return inner_.audioOpen(rate, channels, tl);
  }
  int64_t audioRoom() override { return inner_.audioRoom(); }
  void audioPush(const float *data, int64_t frames) override { inner_.audioPush(data, frames); }
  void audioClear() override { inner_.audioClear(); }
  void audioSetPaused(bool paused) override { inner_.audioSetPaused(paused); }
  void audioClose() override { inner_.audioClose(); }
  bool writePng(const std::string &path, const uint8_t *bgra, int32_t w, int32_t h, int32_t stride) override {
    return inner_.writePng(path, bgra, w, h, stride);
  }
  // Subtitles come as their own plane so that they do not turn with the picture.
  const char *env(const char *name) override {
    if (std::string_view(name) == "TPPE_OVERLAY_PLANE") return "1";
    return inner_.env(name);
  }
  void log(int level, const std::string &line) override { inner_.log(level, line); }
  void print(const std::string &line) override { inner_.print(line); }

 private:
  VideoView *view_;  // the window outlives every player medium
  uint64_t medium_;
  tpbk::LinuxPlatform inner_{nullptr};
};

}  // namespace

std::unique_ptr<tpbk::Platform> makeViewPlatform(VideoView *view) { return std::make_unique<ViewPlatform>(view); }

}  // namespace tpviews
