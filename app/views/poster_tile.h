// A home-row tile: the poster (loaded asynchronously, a "film" placeholder until then or
// when it fails), the watched fraction along its bottom edge, the title and a caption.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace tpviews {

class PosterTile : public QWidget {
 public:
  // Fetches an image and hands it back on the GUI thread (a null image when it failed).
  using Loader = std::function<void(const QString &url, QObject *receiver, std::function<void(QImage)> done)>;
  static void setLoader(Loader l);
  static bool hasLoader();

  PosterTile(std::optional<QString> url, const QString &title, std::optional<QString> subtitle = std::nullopt,
             double progress = 0, QWidget *parent = nullptr);

  // The accent part of the progress strip, or none when no strip is drawn (progress up to
  // and including 0.01).
  static std::optional<double> progressWidth(double stripWidth, double progress);
  bool loadStarted() const { return loadStarted_; }
  bool hasImage() const { return !image_.isNull(); }
  QLabel *titleLabel() const { return title_; }
  QLabel *subtitleLabel() const { return subtitle_; }

 protected:
  bool eventFilter(QObject *o, QEvent *e) override;

 private:
  void paintPoster(QWidget *poster);
  QWidget *poster_;
  QLabel *title_;
  QLabel *subtitle_;
  QImage image_;
  double progress_;
  bool loadStarted_ = false;
};

}  // namespace tpviews
