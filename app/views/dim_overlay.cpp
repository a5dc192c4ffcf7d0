#include "dim_overlay.h"

#include <QApplication>
#include <QEvent>
#include <QHideEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <utility>

#include "theme.h"

namespace tpviews {

DimOverlay::DimOverlay(QWidget *host, const QString &name) : QWidget(host) {
  setObjectName(name);
  host->installEventFilter(this);
  setGeometry(host->rect());
  setFocusPolicy(Qt::StrongFocus);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { focusMoved(now); });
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
  QWidget *had = QApplication::focusWidget();
  if (!had || had->window() != window()) had = window()->focusWidget();  // the window is not active yet
  if (had && had != this && !isAncestorOf(had)) returnFocus_ = had;
  show();
  raise();
  setFocus(Qt::OtherFocusReason);
}

bool DimOverlay::onTop() const {
  // Later siblings stack above: only the topmost overlay holds the keys.
  const QObjectList &siblings = parentWidget()->children();
  for (qsizetype i = siblings.indexOf(const_cast<DimOverlay *>(this)) + 1; i < siblings.size(); ++i)
    if (auto *o = dynamic_cast<DimOverlay *>(siblings[i]); o && o->isVisible()) return false;
  return true;
}

void DimOverlay::focusMoved(QWidget *now) {
  if (!isVisible() || !now || now == this || isAncestorOf(now) || !parentWidget()->isAncestorOf(now) || !onTop())
    return;
  // Something behind took the keys (a section that came up, a click through): take them
  // back, and give them to it when done.
  returnFocus_ = now;
  setFocus(Qt::OtherFocusReason);
}

bool DimOverlay::event(QEvent *e) {
  // The keys pressed here are this overlay's, not the window's shortcuts (Space, Return ...).
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

void DimOverlay::hideEvent(QHideEvent *e) {
  QWidget::hideEvent(e);
  if (e->spontaneous()) return;
  QPointer<QWidget> back = std::exchange(returnFocus_, nullptr);
  if (back && back->isVisible() && back->isEnabled()) back->setFocus(Qt::OtherFocusReason);
}

bool DimOverlay::eventFilter(QObject *o, QEvent *e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(o, e);
}

void DimOverlay::paintEvent(QPaintEvent *) { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 115)); }

}  // namespace tpviews
