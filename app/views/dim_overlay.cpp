#include "dim_overlay.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "theme.h"

namespace tpviews {

DimOverlay::DimOverlay(QWidget *host, const QString &name) : QWidget(host) {
  setObjectName(name);
  host->installEventFilter(this);
  setGeometry(host->rect());
  setFocusPolicy(Qt::StrongFocus);
}

QVBoxLayout *DimOverlay::addPanel(const QString &panelName, const QColor &edge, int width, const QMargins &margins,
                                  int spacing) {
  auto *outer = new QVBoxLayout(this);
  auto *panel = new QWidget(this);
  panel->setObjectName(panelName);
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setStyleSheet(QStringLiteral("#%1 { background: rgb(36,36,40); border: 1px solid %2; border-radius: 10px; }")
                           .arg(panelName, Theme::rgba(edge)));
  panel->setFixedWidth(width);
  outer->addWidget(panel, 0, Qt::AlignCenter);
  auto *v = new QVBoxLayout(panel);
  v->setContentsMargins(margins);
  v->setSpacing(spacing);
  return v;
}

void DimOverlay::present() {
  show();
  raise();
  setFocus();
}

bool DimOverlay::eventFilter(QObject *o, QEvent *e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(o, e);
}

void DimOverlay::paintEvent(QPaintEvent *) { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 115)); }

}  // namespace tpviews
