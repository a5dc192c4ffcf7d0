// The Qt widget that shows the backend's frames: a single-slot mailbox (the latest frame
// wins), painted aspect-fit and turned upright on the GUI thread.
#pragma once

#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

#include "backend.h"

namespace tpbk {

class VideoSurface : public QWidget {
 public:
  explicit VideoSurface(QWidget *parent = nullptr);

  // Any thread.
  void setFrame(std::shared_ptr<const Frame> frame);
  void setOverlayPlane(std::shared_ptr<const Frame> plane);
  Size displaySize() const { return {disp_w_.load(), disp_h_.load()}; }
  int64_t painted() const { return painted_.load(); }
  int64_t replaced() const { return replaced_.load(); }  // frames overwritten before a paint
  int64_t paintNs() const { return paint_ns_.load(); }
  std::shared_ptr<const Frame> current() const;

 protected:
  void paintEvent(QPaintEvent *) override;
  void resizeEvent(QResizeEvent *) override;

 private:
  void updateDisplaySize(Size video, int32_t rotation);

  mutable std::mutex mu_;
  std::shared_ptr<const Frame> pending_, shown_, plane_;
  Size video_;  // aspect size, before the turn
  int32_t rotation_ = 0;
  std::atomic<bool> update_queued_{false};
  std::atomic<int32_t> disp_w_{0}, disp_h_{0};
  std::atomic<int64_t> painted_{0}, replaced_{0}, paint_ns_{0};
};

}  // namespace tpbk
