// The drop zone over the window's content: local files dropped on it go to the desktop
// integration's open(); web links are refused. While a drag is over it, a dashed frame and
// "Drop to play or browse" are drawn on top.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

class FileDropOverlay : public QWidget {
 public:
  explicit FileDropOverlay(QWidget *parent);

 protected:
  void paintEvent(QPaintEvent *) override;
};

class FileDrop : public QObject {
 public:
  // Installs itself on content (which accepts drops from now on); owned by it.
  explicit FileDrop(QWidget *content);
  bool targeted() const { return targeted_; }
  FileDropOverlay *overlay() const { return overlay_; }
  // The local files among urls, in their order.
  static QList<QUrl> fileURLs(const QList<QUrl> &urls);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void setTargeted(bool on);
  QPointer<QWidget> content_;
  FileDropOverlay *overlay_;
  bool targeted_ = false;
};
