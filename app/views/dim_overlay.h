// An in-window overlay for a question or a notice: it covers its host (following its
// resizes), dims it, swallows the clicks meant for it and holds one centred panel. While
// it shows it keeps the keys from what it covers (the window's shortcuts included), and
// gives them back to where they were when it goes.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace tpviews {

class DimOverlay : public QWidget {
 public:
  DimOverlay(QWidget *host, const QString &name);

 protected:
  // The centred panel, of that width and with that edge; returns its column.
  QVBoxLayout *addPanel(const QString &panelName, const QColor &edge, int width, const QMargins &margins,
                        int spacing);
  // Shows the overlay above its siblings with the keys.
  void present();

  bool event(QEvent *e) override;
  bool eventFilter(QObject *o, QEvent *e) override;
  void hideEvent(QHideEvent *e) override;
  void paintEvent(QPaintEvent *) override;
  void mousePressEvent(QMouseEvent *) override {}

 private:
  void focusMoved(QWidget *now);
  bool onTop() const;

  QPointer<QWidget> returnFocus_;
};

}  // namespace tpviews
