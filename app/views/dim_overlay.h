// An in-window overlay for a question or a notice: it covers its host (following its
// resizes), dims it, swallows the clicks meant for it and holds one centred panel.
#pragma once

#include <QMargins>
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

  bool eventFilter(QObject *o, QEvent *e) override;
  void paintEvent(QPaintEvent *) override;
  void mousePressEvent(QMouseEvent *) override {}
};

}  // namespace tpviews
