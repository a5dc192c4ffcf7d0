/*
 * Draws the shell's published page as a column of widgets and writes what the user changes
 * straight back to the store. Showing the view asks the shell to open the root page; the shell's
 * change signal then leads to rebuild, which throws the old rows away and makes new ones through
 * buildRow. A row's look comes from its TemplateRowSpec and its value from TemplateRowValues, made
 * with the view's template name. Clicks on page and handler rows go to the template shell.
 */
#include "template_view.h"

#include <QComboBox>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "settings_model.h"
#include "shell_state.h"
#include "template_rows.h"
#include "template_shell.h"
#include "theme.h"

namespace tpviews {
namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

QLabel *text(const QString &t, int px, const QColor &c, QWidget *parent, QFont::Weight w = QFont::Normal,
             bool mono = false) {
  QLabel *l = themedLabel(t, px, c, parent, w, mono);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

QLabel *iconLabel(const QString &symbol, int px, QWidget *parent) {
  auto *l = new QLabel(parent);
  l->setFixedWidth(20);
  l->setAlignment(Qt::AlignCenter);
  l->setPixmap(symbolIcon(symbol, Theme::accent(), px).pixmap(px, px));
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

QWidget *titleBlock(const tpshell::TemplateRowSpec &s, QWidget *parent) {
  auto *w = new QWidget(parent);
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto *v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  v->addWidget(text(qs(s.title), 13, Theme::label(), w, QFont::Medium));
  if (!s.subtitle.empty()) v->addWidget(text(qs(s.subtitle), 11, Theme::secondary(), w));
  return w;
}

// Icon, title block, flexible space, then the trailing item.
QHBoxLayout *rowLayout(QWidget *row, const tpshell::TemplateRowSpec &s, const QString &icon) {
  auto *h = new QHBoxLayout(row);
  h->setContentsMargins(0, 4, 0, 4);
  h->setSpacing(10);
  if (!icon.isEmpty()) h->addWidget(iconLabel(icon, 13, row));
  h->addWidget(titleBlock(s, row));
  // Takes the spare width, so whatever the caller adds to the returned layout ends at the right
  // edge.
  h->addStretch(1);
  return h;
}

}  // namespace

RowButton::RowButton(QWidget *parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// The row's size follows its labels through the layout; 100 by 30 is used for a button without
// one.
QSize RowButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(100, 30); }

void RowButton::paintEvent(QPaintEvent *) {
  if (!isDown()) return;
  QPainter p(this);
  p.fillRect(rect(), Theme::white(0.04));
}

TemplateView::TemplateView(tpshell::ShellState *shell, std::string templateName, QWidget *parent)
    : QWidget(parent), shell_(shell), template_(std::move(templateName)) {
  setObjectName(QStringLiteral("template-view"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  auto *l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  // Page 0 is the empty message and page 1 the rows. rebuild picks by these numbers, so the order
  // of the addWidget calls counts.
  stack_ = new QStackedWidget(this);
  l->addWidget(stack_);

  auto *empty = new QWidget(stack_);
  auto *e = new QVBoxLayout(empty);
  e->setContentsMargins(30, 30, 30, 30);
  e->setSpacing(8);
  e->addStretch(1);
  auto *icon = new QLabel(empty);
  icon->setPixmap(symbolIcon(QStringLiteral("action-unavailable"), Theme::tertiary(), 26).pixmap(26, 26));
  icon->setAlignment(Qt::AlignCenter);
  e->addWidget(icon);
  emptyText_ = text({}, 12, Theme::secondary(), empty);
  emptyText_->setObjectName(QStringLiteral("template-empty"));
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  e->addWidget(emptyText_);
  e->addStretch(1);
  stack_->addWidget(empty);

  scroll_ = new QScrollArea(stack_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  stack_->addWidget(scroll_);

  // Either signal rebuilds the whole view, since the error text belongs to the empty page and the
  // nodes decide which page shows.
  connect(&shell_->templateShell(), &tpmenus::TemplateShell::templatePageChanged, this, &TemplateView::rebuild);
  connect(shell_, &tpshell::ShellState::templateErrorChanged, this, &TemplateView::rebuild);
  rebuild();
}

void TemplateView::showEvent(QShowEvent *e) {
  QWidget::showEvent(e);
  // Spontaneous show events come from the window system, as when a minimised window is restored.
  // Skipping them keeps the page the user had gone to instead of jumping back to the root.
  if (!e->spontaneous()) shell_->templateShell().openTemplatePage(page_, template_);
}

void TemplateView::rebuild() {
  const auto &nodes = shell_->templateShell().templateNodes();
  emptyText_->setText(qs(tpshell::templateEmptyText(shell_->templateError())));
  // The old rows may be the sender of this change (a page or handler button).
  if (QWidget *old = scroll_->takeWidget()) old->deleteLater();
  // Made without a parent; scroll_ takes ownership in setWidget below, and takeWidget gives it
  // back at the next rebuild, which is why the old one is deleted by hand.
  rows_ = new QWidget;
  rows_->setObjectName(QStringLiteral("template-rows"));
  rows_->setStyleSheet(QStringLiteral("#template-rows { background: black; }"));
  auto *v = new QVBoxLayout(rows_);
  v->setContentsMargins(16, 0, 16, 12);
  v->setSpacing(4);
  for (const auto &node : nodes)
    if (QWidget *row = buildRow(node, rows_)) v->addWidget(row);
  // The resizable scroll area stretches a short page to its full height; the stretch takes that
  // space so the rows stay at the top.
  v->addStretch(1);
  scroll_->setWidget(rows_);
  stack_->setCurrentIndex(nodes.empty() ? 0 : 1);
}

QWidget *TemplateView::buildRow(const tpshell::TemplateNode &node, QWidget *parent) {
  using K = tpshell::TemplateRowKind;
  const tpshell::TemplateRowSpec s = tpshell::templateRowSpec(node);
  // Used for reading while the row is built. The edit handlers make their own, because this one
  // ends with the function and template_ may have changed by then.
  tpshell::TemplateRowValues values(shell_->store(), template_);
  const QString key = qs(node.key);
  QWidget *row = nullptr;
  switch (s.kind) {
    case K::none:
      return nullptr;
    case K::header: {
      auto *l = text(qs(s.title), 12, Theme::accent(), parent, QFont::Black);
      QFont f = l->font();
      f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
      l->setFont(f);
      l->setContentsMargins(0, s.topInset, 0, 0);
      row = l;
      break;
    }
    case K::pageButton: {
      auto *b = new RowButton(parent);
      QHBoxLayout *h = rowLayout(b, s, qs(s.icon));
      auto *chevron = new QLabel(b);
      chevron->setPixmap(symbolIcon(QStringLiteral("go-next"), Theme::tertiary(), 11).pixmap(11, 11));
      chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
      h->addWidget(chevron);
      // Copied because node is a reference into the shell's list, which may have been replaced by
      // the time of a click. template_ is read at the click, so setTemplateName also affects rows
      // already built.
      const std::string path = node.path;
      connect(b, &QAbstractButton::clicked, this,
              [this, path] { shell_->templateShell().openTemplatePage(path, template_); });
      row = b;
      break;
    }
    case K::handler: {
      auto *b = new RowButton(parent);
      QHBoxLayout *h = rowLayout(b, s, qs(s.icon));
      if (!s.badge.empty()) {
        auto *badge = new Badge(qs(s.badge), Theme::tertiary(), b);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        h->addWidget(badge);
      }
      const tpshell::TemplateNode copy = node;
      connect(b, &QAbstractButton::clicked, this, [this, copy] { shell_->templateShell().runNativeHandler(copy); });
      row = b;
      break;
    }
    case K::info: {
      row = new QWidget(parent);
      QHBoxLayout *h = rowLayout(row, s, QStringLiteral("network"));
      h->addWidget(text(qs(s.typeText), 10, Theme::tertiary(), row, QFont::Normal, true));
      break;
    }
    case K::toggle: {
      row = new QWidget(parent);
      QHBoxLayout *h = rowLayout(row, s, {});
      auto *sw = new QCheckBox(row);
      sw->setObjectName(QStringLiteral("template-switch"));
      sw->setStyleSheet(QStringLiteral("QCheckBox::indicator { width: 30px; height: 16px; border-radius: 8px;"
                                       " border: 1px solid %1; background: %2; }"
                                       "QCheckBox::indicator:checked { background: %3; border-color: %3; }")
                            .arg(Theme::rgba(Theme::hairline()), Theme::rgba(Theme::card()),
                                 Theme::rgba(Theme::accent())));
      // Set before the connection below, so loading the stored state is not written back as a
      // change.
      sw->setChecked(values.switchOn(node));
      const tpshell::TemplateNode copy = node;
      connect(sw, &QCheckBox::toggled, this, [this, copy](bool on) {
        tpshell::TemplateRowValues(shell_->store(), template_).setSwitch(copy, on);
      });
      h->addWidget(sw);
      break;
    }
    case K::textField: {
      row = new QWidget(parent);
      auto *v = new QVBoxLayout(row);
      v->setContentsMargins(0, 4, 0, 4);
      v->setSpacing(3);
      v->addWidget(text(qs(s.title), 13, Theme::label(), row, QFont::Medium));
      auto *field = new QLineEdit(row);
      field->setObjectName(QStringLiteral("template-text"));
      field->setPlaceholderText(qs(s.placeholder));
      QFont f(QStringLiteral("monospace"));
      f.setPixelSize(12);
      field->setFont(f);
      field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 7px;"
                                          " padding: 7px; }")
                               .arg(Theme::rgba(Theme::card()), Theme::rgba(Theme::label())));
      field->setText(qs(values.text(node)));
      const tpshell::TemplateNode copy = node;
      // textEdited reports typing but not setText, so filling the field stores nothing; each edit
      // after that is saved at once.
      connect(field, &QLineEdit::textEdited, this, [this, copy](const QString &t) {
        tpshell::TemplateRowValues(shell_->store(), template_).setText(copy, t.toStdString());
      });
      v->addWidget(field);
      break;
    }
    case K::picker: {
      row = new QWidget(parent);
      auto *h = new QHBoxLayout(row);
      h->setContentsMargins(0, 4, 0, 4);
      h->addWidget(text(qs(s.title), 13, Theme::label(), row, QFont::Medium));
      h->addStretch(1);
      auto *box = new QComboBox(row);
      box->setObjectName(QStringLiteral("template-picker"));
      // The stored key selects the entry, not the shown text. With two options of the same key the
      // later one ends up selected.
      const std::string current = values.pickerKey(node);
      for (const auto &[shown, stored] : s.options) {
        box->addItem(qs(shown), qs(stored));
        if (stored == current) box->setCurrentIndex(box->count() - 1);
      }
      // A combo box selects its first item by itself when it is filled. If the stored key matches
      // no option, -1 clears that, so the user does not see a choice that was not made.
      if (box->findData(qs(current)) < 0) box->setCurrentIndex(-1);
      const tpshell::TemplateNode copy = node;
      // activated fires for choices by the user and not for setCurrentIndex, so the code above
      // stores nothing.
      connect(box, &QComboBox::activated, this, [this, copy, box](int i) {
        tpshell::TemplateRowValues(shell_->store(), template_).setPickerKey(copy, box->itemData(i).toString().toStdString());
      });
      h->addWidget(box);
      break;
    }
    case K::slider: {
      row = new QWidget(parent);
      auto *v = new QVBoxLayout(row);
      v->setContentsMargins(0, 4, 0, 4);
      v->setSpacing(2);
      v->addWidget(text(qs(s.title), 13, Theme::label(), row, QFont::Medium));
      auto *slider = new QSlider(Qt::Horizontal, row);
      slider->setObjectName(QStringLiteral("template-slider"));
      slider->setRange(0, 1000);
      // QSlider holds whole numbers, so the value is mapped to one of 1001 positions and back by
      // sliderValueAt. It is set before the connection, because valueChanged also fires for
      // setValue and would store the value again, rounded.
      slider->setValue(tpshell::sliderPosition(values.slider(node)));
      const tpshell::TemplateNode copy = node;
      connect(slider, &QSlider::valueChanged, this, [this, copy](int pos) {
        tpshell::TemplateRowValues(shell_->store(), template_).setSlider(copy, tpshell::sliderValueAt(pos));
      });
      v->addWidget(slider);
      break;
    }
  }
  // Each kind apart from none has set row by now. A new kind needs a case that does so too, or
  // this line would use a null pointer. The key and kind stay on the widget as properties, so a
  // row can be told apart without its class.
  row->setProperty("templateKey", key);
  row->setProperty("templateKind", int(s.kind));
  return row;
}

}  // namespace tpviews
