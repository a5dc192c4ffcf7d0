// The player's video surface: the latest frame wins (single-slot mailbox filled from the
// player queue), painted on the GUI thread in the picture's display shape and turned upright
// as the file says, then with the presentation's stretch, rotation and mirroring; subtitles
// from the overlay plane are drawn untransformed on the aspect-fit rectangle of the upright
// picture.
#pragma once

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

#include "backend.h"
#include "presentation.h"

namespace tpviews {

class VideoView : public QWidget {
  Q_OBJECT
 public:
  explicit VideoView(QWidget *parent = nullptr);

  // Any thread. Frames and planes handed over for an earlier medium are dropped.
  void setFrame(std::shared_ptr<const tpbk::Frame> frame, uint64_t medium = 0);
  void setOverlayPlane(std::shared_ptr<const tpbk::Frame> plane, uint64_t medium = 0);
  // The size the backend should scale frames to (device pixels); 0 x 0 for the full size.
  tpbk::Size displaySize() const { return {dispW_.load(), dispH_.load()}; }
  int64_t painted() const { return painted_.load(); }

  // GUI thread.
  void setPresentation(const tpshell::VideoPresentation &p);
  const tpshell::VideoPresentation &presentation() const { return presentation_; }
  // The video's pixel size as the backend knows it (frames may arrive scaled down).
  void setVideoSize(tpbk::Size s);
  tpbk::Size videoSize() const { return video_; }
  void clear();
  // A new medium opens: the old picture goes, and only frames tagged with the number given
  // back are shown from now on.
  uint64_t beginMedium();
  std::shared_ptr<const tpbk::Frame> shownFrame() const;
  // An opaque widget that may lie over the view (an open sheet's panel): while it is
  // visible, new frames do not repaint what it hides, so it is not repainted with them.
  void setOccluder(QWidget *w) { occluder_ = w; }

  // Where the picture lands and how it is turned, in widget coordinates.
  QTransform pictureTransform() const;
  QRectF pictureRect() const;  // before the transform, centred on the origin
  QRectF subtitleRect() const;
  // A band at the bottom (widget pixels) that subtitles keep clear of, such as the shown
  // transport controls; 0 for none. A plane that reaches into it shrinks about its top
  // centre until it ends above it.
  void setSubtitleFloor(int px);
  int subtitleFloor() const { return floor_; }
  QRectF subtitlePlaneRect() const;

 signals:
  void clicked();
  void doubleClicked();
  void pointerMoved();
  void pointerLeft();

 protected:
  void paintEvent(QPaintEvent *) override;
  void resizeEvent(QResizeEvent *) override;
  void mousePressEvent(QMouseEvent *) override;
  void mouseReleaseEvent(QMouseEvent *) override;
  void mouseDoubleClickEvent(QMouseEvent *) override;
  void mouseMoveEvent(QMouseEvent *) override;
  void leaveEvent(QEvent *) override;

 private:
  void updateDisplaySize();
  void updateForFrame();
  // The picture's aspect size and the file's own turn, from the frame shown (else the video
  // size, unturned).
  struct Shape {
    tpbk::Size size;
    int32_t rotation = 0;
  };
  Shape shape() const;
  tpshell::Geometry geometry() const;

  mutable std::mutex mu_;
  std::shared_ptr<const tpbk::Frame> pending_, shown_, plane_;
  uint64_t medium_ = 0;  // under mu_
  std::atomic<bool> updateQueued_{false};
  std::atomic<int32_t> dispW_{0}, dispH_{0};
  std::atomic<int64_t> painted_{0};
  tpshell::VideoPresentation presentation_;
  QPointer<QWidget> occluder_;
  tpbk::Size video_;
  int floor_ = 0;
  QTimer *clickTimer_ = nullptr;
  bool pressed_ = false;
  bool swallowRelease_ = false;
};

// The platform of each backend the window's player makes: the Linux platform for sound,
// PNG and logs, with frames and the subtitle plane going to the window's video view.
std::unique_ptr<tpbk::Platform> makeViewPlatform(VideoView *view);

}  // namespace tpviews
