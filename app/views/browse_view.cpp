/*
 * Draws the browse section as two stacked pages, one for network sources with their chips and one
 * for a folder on this computer. Signals of the shell state drive it: a refresh reads the shell
 * anew, fills the list models and picks what to show, while opening a row or going up calls the
 * shell and leaves the redraw to its signals. The models answer the delegate at once and look up
 * favourite marks in batches through EngineQueue. The chip row is rebuilt whole when sources or
 * selection change, so pointers to chips must not be kept. Both pages have to be built before the
 * first refresh, which uses their widgets unchecked.
 */
#include "browse_view.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimeZone>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

#include "add_source_sheet.h"
#include "browse_model.h"
#include "engine_queue.h"
#include "shell_state.h"
#include "theme.h"

namespace tpviews {
namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

QString colour(const QColor &c) { return Theme::rgba(c); }

// The size is in pixels, so the text does not follow the desktop's point size. The colour goes
// through a style sheet, so a later setStyleSheet on the label would replace it.
QLabel *label(const QString &text, int px, const QColor &c, QWidget *parent, bool mono = false,
              QFont::Weight w = QFont::Normal) {
  auto *l = new QLabel(text, parent);
  QFont f = mono ? QFont(QStringLiteral("monospace")) : l->font();
  f.setPixelSize(px);
  f.setWeight(w);
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(colour(c)));
  return l;
}

QWidget *hairline(QWidget *parent) {
  auto *d = new QWidget(parent);
  d->setFixedHeight(1);
  d->setStyleSheet(QStringLiteral("background: %1;").arg(colour(Theme::hairline())));
  return d;
}

// The border is two pixels wide without focus as well, just transparent, so the icon does not
// shift when focus colours it.
QToolButton *upButton(QWidget *parent) {
  auto *b = new QToolButton(parent);
  b->setIcon(symbolIcon(QStringLiteral("chevron.up"), Theme::label(), 14));
  b->setFixedSize(28, 28);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::StrongFocus);
  // The keys' place shows: the style sheet takes the platform's focus frame away.
  b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 2px solid transparent; border-radius: 7px; }"
                                  "QToolButton:focus { border-color: %2; }")
                       .arg(colour(Theme::card()), colour(Theme::accent())));
  return b;
}

// A single click on a row acts, as in the file manager; a double click acts once.
class SingleClickStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  // Answers this one hint itself, whatever the desktop's setting; the rest goes to the base style,
  // so the list otherwise looks native.
  int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                QStyleHintReturn *ret) const override {
    if (hint == SH_ItemView_ActivateItemOnSingleClick) return 1;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

QListView *listView(BrowseListModel *model, QWidget *parent) {
  auto *v = new QListView(parent);
  // Built from the style's name, the proxy gets a base instance of its own. Handing it the
  // QApplication::style() pointer would make it the owner of the application's style.
  auto *style = new SingleClickStyle(QApplication::style()->name());
  // QWidget::setStyle takes no ownership, so the view is made the parent and the style is deleted
  // with it.
  style->setParent(v);
  v->setStyle(style);
  v->setModel(model);
  v->setItemDelegate(new BrowseRowDelegate(v));
  // Lets the view measure one row and reuse the result. This holds as long as the delegate's
  // sizeHint returns the same size for every row.
  v->setUniformItemSizes(true);
  // Large listings are laid out in batches between events, never in one long stall.
  v->setLayoutMode(QListView::Batched);
  v->setBatchSize(2000);
  v->setFrameShape(QFrame::NoFrame);
  v->setContextMenuPolicy(Qt::CustomContextMenu);
  v->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  v->setSelectionMode(QAbstractItemView::SingleSelection);
  return v;
}

// The chip strip scrolls sideways under the wheel (up goes back, down goes on) and
// shows no scroll bar.
class ChipStrip : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // The row as wide as its chips, at least as wide as the strip.
  void fit() {
    QWidget *row = widget();
    if (!row) return;
    // Chips may have been added just now; activating the layout brings its size hint up to date
    // before it is read.
    if (row->layout()) row->layout()->activate();
    // Chips 900 pixels wide in a strip of 600 give a row of 900, with 300 left to scroll. Chips
    // 200 wide give a row of 600 and nothing to scroll.
    row->resize(std::max(row->sizeHint().width(), viewport()->width()), viewport()->height());
  }

 protected:
  void resizeEvent(QResizeEvent *e) override {
    QScrollArea::resizeEvent(e);
    fit();
  }
  void wheelEvent(QWheelEvent *e) override {
    const QPoint px = e->pixelDelta(), angle = e->angleDelta();
    int delta = 0;
    // Pixel deltas, as touchpads send them, are used as they are. The sideways axis wins when it
    // has moved; otherwise the vertical one scrolls the strip.
    if (!px.isNull()) delta = px.x() ? px.x() : px.y();
    else delta = (angle.x() ? angle.x() : angle.y()) / 2;  // a notch (120) is 60 pixels
    QScrollBar *bar = horizontalScrollBar();
    // With nothing to scroll the event is left unaccepted, so a parent widget can still use it.
    if (!delta || bar->maximum() == 0) {
      e->ignore();
      return;
    }
    // The minus sign turns wheel up into going back: one notch down has an angle of -120, so delta
    // is -60 and the bar moves on by 60. The bar clamps the value at its ends.
    bar->setValue(bar->value() - delta);
    e->accept();
  }
};

QToolButton *stripArrow(const QString &symbol, QWidget *parent) {
  auto *b = new QToolButton(parent);
  QIcon icon = symbolIcon(symbol, Theme::label(), 14);
  icon.addPixmap(symbolIcon(symbol, Theme::hairline(), 14).pixmap(14, 14), QIcon::Disabled);  // at an end
  b->setIcon(icon);
  b->setFixedSize(24, 28);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);  // the chips themselves take Tab, which scrolls them into view
  b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: 7px; }"
                                  "QToolButton:disabled { background: transparent; }")
                       .arg(colour(Theme::card())));
  return b;
}

// Return presses a focused button of the section (Space is the player's while media plays).
void returnPresses(QWidget *root) {
  // A push button outside a dialog has autoDefault off and then ignores Return. The call reaches
  // just the buttons that exist now, so refreshChips calls it again for its new chips.
  for (auto *b : root->findChildren<QPushButton *>()) b->setAutoDefault(true);
}

QLabel *errorText(QWidget *parent) {
  auto *l = label({}, 12, Theme::secondary(), parent, true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->setWordWrap(true);
  return l;
}

// The page becomes the parent of the text label and owns it. The caller keeps its pointer to
// change the message later.
QWidget *errorPage(const QString &heading, QLabel *text, QWidget *parent) {
  auto *w = new QWidget(parent);
  auto *l = new QVBoxLayout(w);
  l->setContentsMargins(20, 20, 20, 20);
  l->setSpacing(6);
  l->addWidget(label(heading, 13, Theme::orange(), w, false, QFont::DemiBold));
  text->setParent(w);
  l->addWidget(text);
  l->addStretch(1);
  return w;
}

}  // namespace

// ---- model ----

BrowseListModel::BrowseListModel(tpshell::StoreEngine *store, QObject *parent)
    : QAbstractListModel(parent), store_(store), items_(std::make_shared<const std::vector<tpshell::BrowseItem>>()) {}

// Wraps the rows in a new shared vector. Its pointer differs from the one held, so this overload
// resets the model even when the rows are equal.
void BrowseListModel::setItems(std::vector<tpshell::BrowseItem> items) {
  setItems(std::make_shared<const std::vector<tpshell::BrowseItem>>(std::move(items)));
}

// A null list is replaced by an empty one, so items_ can be dereferenced without a check
// elsewhere. Being handed the very list already shown returns early, which keeps the view's
// current row, its scroll position and the known favourites.
void BrowseListModel::setItems(std::shared_ptr<const std::vector<tpshell::BrowseItem>> items) {
  if (!items) items = std::make_shared<const std::vector<tpshell::BrowseItem>>();
  if (items == items_) return;
  beginResetModel();
  items_ = std::move(items);
  favourites_.clear();
  asked_.clear();
  pending_.clear();
  // Room for every row up front: growing a large table mid-scroll rehashes it all at once.
  favourites_.reserve(items_->size());
  asked_.reserve(items_->size());
  // Marks lookups still under way as outdated; their answers are dropped when they arrive.
  ++favouriteGeneration_;
  endResetModel();
}

void BrowseListModel::setCurrentPath(std::string path) {
  if (path == currentPath_) return;
  currentPath_ = std::move(path);
  // The old and the new playing row both change, and their positions are not known here, so the
  // whole range is announced. Without the check an empty list would give a last row of -1.
  if (!items_->empty()) emit dataChanged(index(0), index(int(items_->size()) - 1), {CurrentRole});
}

// Forgets the known marks and has the views repaint. Painting then asks for the visible rows
// again, so the fresh state comes in through the normal lookup.
void BrowseListModel::bumpFavourites() {
  favourites_.clear();
  asked_.clear();
  pending_.clear();
  ++favouriteGeneration_;
  if (!items_->empty()) emit dataChanged(index(0), index(int(items_->size()) - 1), {FavouriteRole});
}

// Enters an answer the caller already has, so the next paint finds it and asks no lookup. It has
// to follow bumpFavourites, which would wipe it.
void BrowseListModel::knowFavourite(const std::string &token, bool isFavourite) {
  if (!token.empty()) favourites_[token] = isFavourite;
}

// The rows drawn in one pass are asked for together, in one turn of the store on a
// worker: a long turn elsewhere (the home rows) never holds up the GUI thread.
void BrowseListModel::requestFavourites() const {
  // The first unknown row of a paint pass queues the call below; the rows after it find the flag
  // set and just add to pending_. The queued call runs once control is back in the event loop,
  // when the pass has collected its tokens.
  if (requestQueued_) return;
  requestQueued_ = true;
  QMetaObject::invokeMethod(
      const_cast<BrowseListModel *>(this),
      [this] {
        // Cleared before the early return, or later rows could not queue a request again.
        requestQueued_ = false;
        if (pending_.empty() || !store_) return;
        std::vector<std::string> tokens = std::move(pending_);
        pending_.clear();
        // The shared pointer keeps the store alive for the worker, even if the model is destroyed
        // in the meantime.
        std::shared_ptr<tpshell::StoreEngine> store = store_->shared_from_this();
        const uint64_t generation = favouriteGeneration_;
        using Answer = std::vector<std::pair<std::string, bool>>;
        // The work function uses nothing but its captured store and tokens. The model's members
        // are not locked, so they must stay out of it.
        EngineQueue::post<Answer>(
            EngineQueue::Lib::ItemStore,
            [store, tokens = std::move(tokens)] {
              Answer out;
              out.reserve(tokens.size());
              for (const std::string &t : tokens) out.emplace_back(t, store->isFavourite(t));
              return out;
            },
            const_cast<BrowseListModel *>(this), [this, generation](Answer answer) {
              // Example: a request leaves at generation 4 and a toggle raises it to 5. The answer
              // may hold the old state, so it is dropped; the toggle also cleared asked_, so the
              // repaint has asked anew.
              if (generation != favouriteGeneration_) return;
              bool any = false;
              for (auto &[token, fav] : answer) {
                ++lookups_;
                any = any || fav;
                // emplace leaves an existing entry as it is, so a mark set by knowFavourite is not
                // overwritten.
                favourites_.emplace(std::move(token), fav);
              }
              // The rows were drawn without a star while the answer was awaited. If none turned
              // out to be a favourite, the picture is already right and no repaint is needed.
              if (any && !items_->empty())
                emit const_cast<BrowseListModel *>(this)->dataChanged(index(0), index(int(items_->size()) - 1),
                                                                      {FavouriteRole});
            });
      },
      Qt::QueuedConnection);
}

// The list is flat: a valid parent is a row, and rows have no children.
int BrowseListModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : int(items_->size());
}

QVariant BrowseListModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= items_->size()) return {};
  const auto &it = (*items_)[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return qs(it.name);
    case DetailRole:
      return tpshell::detailLine(it, QLocale(), QTimeZone::systemTimeZone());
    case SymbolRole:
      return qs(tpshell::rowSymbol(it));
    case FolderRole:
      return it.isFolder;
    case CurrentRole:
      return tpshell::isCurrentItem(it, !currentPath_.empty(), currentPath_);
    // Painting cannot wait for the store, so an unknown token reads as false for now and is
    // queued. The star appears when the answer emits dataChanged.
    case FavouriteRole: {
      const std::string token = tpshell::favouriteToken(it);
      if (token.empty() || !store_) return false;
      if (auto f = favourites_.find(token); f != favourites_.end()) return f->second;
      // The insertion succeeds the first time a token is seen, so repaints while the answer is
      // awaited do not queue it again.
      if (asked_.emplace(token, true).second) {
        pending_.push_back(token);
        requestFavourites();
      }
      return false;
    }
    default:
      return {};
  }
}

// ---- row ----

QSize BrowseRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const { return {200, 38}; }

// The layers are painted from the back: the playing row's card, the selection, then icon, text and
// star. Changing this order would cover the text.
void BrowseRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &opt, const QModelIndex &index) const {
  p->save();
  // Contents sit inside this smaller rectangle, while the backgrounds use opt.rect to reach the
  // edges. A row 38 high leaves 32 for the contents.
  const QRect r = opt.rect.adjusted(16, 3, -16, -3);
  if (index.data(BrowseListModel::CurrentRole).toBool()) p->fillRect(opt.rect, Theme::card());
  // The row the keys are on stands out while the list has them (also before a key chose it:
  // the list makes its first row current when it gets the keys).
  const bool keys = opt.widget && opt.widget->hasFocus();
  if ((opt.state & QStyle::State_Selected) || (keys && (opt.state & QStyle::State_HasFocus))) {
    if (keys) {
      QColor a = Theme::accent();
      // The tint is translucent, so the card fill of a playing row still shows under the
      // selection.
      a.setAlphaF(0.16f);
      p->fillRect(opt.rect, a);
      p->fillRect(QRect(opt.rect.left(), opt.rect.top(), 3, opt.rect.height()), Theme::accent());
    } else {
      // A selected row in a list without focus gets a faint fill and no bar, so it does not look
      // like the place where the keys act.
      p->fillRect(opt.rect, Theme::white(0.06));
    }
  }
  const bool folder = index.data(BrowseListModel::FolderRole).toBool();
  const QString symbol = index.data(BrowseListModel::SymbolRole).toString();
  symbolIcon(symbol, folder ? Theme::accent() : Theme::secondary(), 16)
      .paint(p, QRect(r.left() + 2, r.center().y() - 8, 16, 16));
  int x = r.left() + 30;
  QFont name = opt.font;
  name.setPixelSize(13);
  name.setWeight(QFont::Medium);
  p->setFont(name);
  p->setPen(Theme::label());
  const QString detail = index.data(BrowseListModel::DetailRole).toString();
  const int starW = 20;
  // With 32 pixels of height and a detail line, the name box is 32 / 2 + 2 = 18 high, and the
  // detail starts at 16 + 3 = 19 with 13 left. Without a detail line the name is centred over the
  // full height. Room for the star is kept on every row, so names end at the same place with or
  // without it.
  QRect nameRect(x, r.top(), r.right() - x - starW, detail.isEmpty() ? r.height() : r.height() / 2 + 2);
  p->drawText(nameRect, Qt::AlignLeft | (detail.isEmpty() ? Qt::AlignVCenter : Qt::AlignBottom),
              QFontMetrics(name).elidedText(index.data().toString(), Qt::ElideRight, nameRect.width()));
  if (!detail.isEmpty()) {
    QFont mono(QStringLiteral("monospace"));
    mono.setPixelSize(10);
    p->setFont(mono);
    p->setPen(Theme::tertiary());
    p->drawText(QRect(x, r.top() + r.height() / 2 + 3, nameRect.width(), r.height() / 2 - 3),
                Qt::AlignLeft | Qt::AlignTop, detail);
  }
  // Reading this role is what starts a favourite lookup, so rows that are not painted cost
  // nothing.
  if (index.data(BrowseListModel::FavouriteRole).toBool())
    symbolIcon(QStringLiteral("star.fill"), Theme::accent(), 12)
        .paint(p, QRect(r.right() - 12, r.center().y() - 6, 12, 12));
  p->restore();
}

// Asks the desktop's file manager over D-Bus to show the file selected in its folder. The call
// blocks the calling thread for up to 2000 ms; on an error or a timeout the enclosing folder is
// opened with the default handler, without a selection.
void showInFileManager(const QString &path) {
  const QUrl url = QUrl::fromLocalFile(path);
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("ShowItems"));
  // ShowItems takes a list of URIs, not paths, followed by a startup id.
  m << QStringList{url.toString()} << QString();
  QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage)
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// ---- view ----

BrowseView::BrowseView(tpshell::ShellState *shell, std::function<void()> openFolderPanel, QWidget *parent)
    : QWidget(parent), shell_(shell), openFolderPanel_(std::move(openFolderPanel)) {
  setObjectName(QStringLiteral("page-browse"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  // The black takes effect through autoFillBackground, which paints the widget in its palette's
  // Window colour.
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  // Both models use the same store but keep their own marks, so a change has to be told to both.
  netModel_ = new BrowseListModel(&shell_->store(), this);
  localModel_ = new BrowseListModel(&shell_->store(), this);
  auto *l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  modes_ = new QStackedWidget(this);
  // The order sets the page numbers: 0 is the network page, 1 the local one. refresh and
  // focusContent rely on them.
  modes_->addWidget(buildNetwork());
  modes_->addWidget(buildLocal());
  l->addWidget(modes_);

  connect(shell_, &tpshell::ShellState::sourcesChanged, this, [this] { refreshChips(); refresh(); });
  connect(shell_, &tpshell::ShellState::selectedSourceChanged, this, [this] { refreshChips(); refresh(); });
  // A new listing takes the longer way, which also fills the model. The busy and error signals
  // change just the header and the page shown, so they go straight to refresh.
  connect(shell_, &tpshell::ShellState::listingChanged, this, &BrowseView::refreshNetworkListing);
  connect(shell_, &tpshell::ShellState::busyChanged, this, &BrowseView::refresh);
  connect(shell_, &tpshell::ShellState::listingErrorChanged, this, &BrowseView::refresh);
  connect(shell_, &tpshell::ShellState::localListingChanged, this, &BrowseView::refreshLocal);
  connect(&shell_->player(), &PlayerEngine::mediaChanged, this, [this] {
    const auto &u = shell_->player().currentURL();
    // With nothing open the path is cleared, which takes the mark off the row that was playing.
    localModel_->setCurrentPath(shell_->player().isOpen() && u ? u->toStdString() : std::string());
  });
  // The section's add buttons are connected to this signal, so the check that keeps a window to
  // one sheet stands in one place.
  connect(this, &BrowseView::addSourceRequested, this, [this] {
    if (!window()->findChild<AddSourceSheet *>()) new AddSourceSheet(shell_, window());
  });
  // Up a folder from anywhere in the section, as in the file manager.
  for (const QKeySequence &keys : {QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)}) {
    auto *up = new QShortcut(keys, this);
    // The shortcut works while the focus is on this page or a widget inside it, so Backspace keeps
    // its meaning elsewhere in the window.
    up->setContext(Qt::WidgetWithChildrenShortcut);
    connect(up, &QShortcut::activated, this, &BrowseView::goUp);
  }
  // Mouse events of a list arrive at its viewport, so the filter is set there and not on the list
  // itself.
  for (QWidget *w : {static_cast<QWidget *>(netUp_), static_cast<QWidget *>(localUp_), netList_->viewport(),
                     localList_->viewport()})
    w->installEventFilter(this);
  // The shell may have held sources and listings before the connections were made, so the first
  // state is read here without waiting for a signal.
  refreshChips();
  refreshNetworkListing();
  refreshLocal();
  returnPresses(this);
}

// Does three jobs: it drops the second half of a double click that opened a folder, lets Return
// press the up buttons, and scrolls a chip that gets the focus into view.
bool BrowseView::eventFilter(QObject *o, QEvent *e) {
  const auto t = e->type();
  if (o == netList_->viewport() || o == localList_->viewport()) {
    if (t == QEvent::MouseButtonPress) {
      // A new press starts a new click, so a drop left over from an earlier one must not swallow
      // its release.
      dropRelease_ = false;
    } else if (t == QEvent::MouseButtonDblClick) {
      // The first click opened a folder; the second would land on a row of the new listing.
      if (folderOpened_.isValid() && folderOpened_.elapsed() <= QApplication::doubleClickInterval()) {
        // activate started this timer. With a double-click interval of 400 ms, a second press 250
        // ms after the folder opened is dropped, and one after 600 ms goes through. Invalidating
        // the timer makes one opening cost at most one double click.
        folderOpened_.invalidate();
        // The release that ends the double click is swallowed too, so the list does not get a
        // release without its press.
        dropRelease_ = true;
        return true;
      }
    } else if (t == QEvent::MouseButtonRelease && dropRelease_) {
      dropRelease_ = false;
      return true;
    }
    return QWidget::eventFilter(o, e);
  }
  // returnPresses reaches push buttons, and these are tool buttons, so Return and Enter are
  // handled here. click() does nothing on a disabled button.
  if ((o == netUp_ || o == localUp_) && t == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent *>(e)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      static_cast<QToolButton *>(o)->click();
      return true;
    }
  }
  // Chips waiting for deletion have had their names cleared by refreshChips, so they no longer
  // match here.
  if (t == QEvent::FocusIn && o->objectName().startsWith(QStringLiteral("chip")))
    if (auto *chip = qobject_cast<QWidget *>(o); chip && chipsScroll_->widget()->isAncestorOf(chip))
      chipsScroll_->ensureWidgetVisible(chip, 16, 0);
  return QWidget::eventFilter(o, e);
}

// An open local folder takes the command even when it cannot go higher; the network path hidden
// behind it must not move. The conditions are the same ones that enable the two up buttons.
void BrowseView::goUp() {
  if (const auto &l = shell_->localListing()) {
    if (tpshell::localUpEnabled(l->folder)) shell_->localUp();
  } else if (tpshell::networkUpEnabled(shell_->pathStack().size())) {
    shell_->goUp();
  }
}

QWidget *BrowseView::buildNetwork() {
  auto *w = new QWidget(this);
  auto *v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  // Holds the arrows, the chips and the line below them, so that refresh can hide the whole strip
  // at once when there are no sources.
  chipsStrip_ = new QWidget(w);
  auto *stripLayout = new QVBoxLayout(chipsStrip_);
  stripLayout->setContentsMargins(0, 0, 0, 0);
  stripLayout->setSpacing(0);
  auto *stripRow = new QHBoxLayout;
  stripRow->setContentsMargins(0, 0, 0, 0);
  stripRow->setSpacing(0);
  chipsBack_ = stripArrow(QStringLiteral("chevron.left"), chipsStrip_);
  chipsBack_->setObjectName(QStringLiteral("chips-back"));
  chipsBack_->setToolTip(QStringLiteral("Earlier sources"));
  chipsForward_ = stripArrow(QStringLiteral("chevron.right"), chipsStrip_);
  chipsForward_->setObjectName(QStringLiteral("chips-forward"));
  chipsForward_->setToolTip(QStringLiteral("More sources"));
  auto *scroll = new ChipStrip(chipsStrip_);
  chipsScroll_ = scroll;
  scroll->setObjectName(QStringLiteral("chips-strip"));
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFixedHeight(44);
  scroll->setFocusPolicy(Qt::NoFocus);  // its chips take the keys
  auto *chips = new QWidget(scroll);
  chipsRow_ = new QHBoxLayout(chips);
  chipsRow_->setContentsMargins(16, 8, 16, 8);
  chipsRow_->setSpacing(6);
  // The layout must be set before setWidget. The strip is not widget-resizable, so from here on
  // fit() has to give the row its size.
  scroll->setWidget(chips);
  stripRow->addWidget(chipsBack_);
  stripRow->addWidget(scroll, 1);
  stripRow->addWidget(chipsForward_);
  stripLayout->addLayout(stripRow);
  stripLayout->addWidget(hairline(chipsStrip_));
  QScrollBar *bar = scroll->horizontalScrollBar();
  // The range changes when the row or the strip is resized, the value when it scrolls; either can
  // bring the strip to or away from an end.
  connect(bar, &QScrollBar::rangeChanged, this, &BrowseView::refreshChipArrows);
  connect(bar, &QScrollBar::valueChanged, this, &BrowseView::refreshChipArrows);
  // An arrow moves on by most of what shows, so one chip of the last view stays in sight.
  auto page = [this, bar](int direction) {
    // A strip 600 wide moves by 450. The floor of 40 keeps a very narrow strip moving, and the bar
    // clamps the result at its ends.
    bar->setValue(bar->value() + direction * std::max(40, chipsScroll_->viewport()->width() * 3 / 4));
  };
  connect(chipsBack_, &QToolButton::clicked, this, [page] { page(-1); });
  connect(chipsForward_, &QToolButton::clicked, this, [page] { page(1); });
  // Sets the arrows before the bar has sent a signal. Both arrows and chipsScroll_ must exist by
  // now.
  refreshChipArrows();
  v->addWidget(chipsStrip_);

  auto *header = new QWidget(w);
  auto *h = new QHBoxLayout(header);
  h->setContentsMargins(16, 10, 16, 10);
  h->setSpacing(10);
  netUp_ = upButton(header);
  netUp_->setObjectName(QStringLiteral("browse-up"));
  connect(netUp_, &QToolButton::clicked, this, [this] { shell_->goUp(); });
  netTitle_ = label({}, 14, Theme::label(), header, false, QFont::DemiBold);
  netTitle_->setObjectName(QStringLiteral("browse-title"));
  netBadge_ = label({}, 10, Theme::accent(), header, true, QFont::Bold);
  netBadge_->setObjectName(QStringLiteral("browse-badge"));
  netBusy_ = label(QStringLiteral("\u2026"), 12, Theme::secondary(), header);
  netCount_ = label({}, 11, Theme::tertiary(), header, true);
  netCount_->setObjectName(QStringLiteral("browse-count"));
  auto *addSource = new QPushButton(QStringLiteral("+ Source"), header);
  connect(addSource, &QPushButton::clicked, this, &BrowseView::addSourceRequested);
  auto *openFolder = new QPushButton(QStringLiteral("Open Folder\u2026"), header);
  openFolder->setToolTip(QStringLiteral("Browse a folder on this computer (Shift+Ctrl+O)"));
  connect(openFolder, &QPushButton::clicked, this, [this] {
    if (openFolderPanel_) openFolderPanel_();
  });
  for (QWidget *x : {static_cast<QWidget *>(netUp_), static_cast<QWidget *>(netTitle_),
                     static_cast<QWidget *>(netBadge_), static_cast<QWidget *>(netBusy_)})
    h->addWidget(x);
  h->addStretch(1);
  h->addWidget(netCount_);
  h->addWidget(addSource);
  h->addWidget(openFolder);
  v->addWidget(header);
  v->addWidget(hairline(w));

  // The order of the addWidget calls fixes the page numbers: 0 error, 1 list, 2 no sources, 3
  // empty folder. refresh uses 0 and 2 as numbers.
  netArea_ = new QStackedWidget(w);
  netError_ = errorText(netArea_);
  netArea_->addWidget(errorPage(QStringLiteral("Listing failed"), netError_, netArea_));
  netList_ = listView(netModel_, netArea_);
  netList_->setObjectName(QStringLiteral("browse-network-list"));
  netArea_->addWidget(netList_);
  auto *empty = new QWidget(netArea_);
  empty->setObjectName(QStringLiteral("browse-empty"));
  auto *e = new QVBoxLayout(empty);
  e->setContentsMargins(24, 24, 24, 24);
  e->setSpacing(12);
  e->addStretch(1);
  auto *icon = new QLabel(empty);
  icon->setPixmap(symbolIcon(QStringLiteral("network"), Theme::tertiary(), 32).pixmap(32, 32));
  icon->setAlignment(Qt::AlignCenter);
  e->addWidget(icon);
  auto *t1 = label(QStringLiteral("No network sources configured"), 14, Theme::label(), empty, false, QFont::DemiBold);
  t1->setAlignment(Qt::AlignCenter);
  e->addWidget(t1);
  auto *t2 = label(QStringLiteral("Add TPFS, SMB2/3, SFTP, NFS, TPMS, WebDAV, Jellyfin, Emby, DLNA, IPTV, or Podcast "
                                  "sources."),
                   12, Theme::secondary(), empty);
  t2->setWordWrap(true);
  t2->setAlignment(Qt::AlignCenter);
  t2->setFixedWidth(380);
  // The height of a wrapped label depends on its width. Reserving the height for the fixed 380
  // pixels keeps the layout from cutting off lines.
  t2->setMinimumHeight(t2->heightForWidth(380));
  e->addWidget(t2, 0, Qt::AlignHCenter);
  auto *add = new QPushButton(QStringLiteral("Add Network Source\u2026"), empty);
  add->setObjectName(QStringLiteral("browse-add-network-source"));
  add->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 6px; padding: 5px 12px; }")
                         .arg(colour(Theme::accent())));
  connect(add, &QPushButton::clicked, this, &BrowseView::addSourceRequested);
  e->addWidget(add, 0, Qt::AlignHCenter);
  e->addStretch(1);
  netArea_->addWidget(empty);
  netEmptyFolder_ = label(QStringLiteral("This folder is empty"), 13, Theme::tertiary(), netArea_);
  netEmptyFolder_->setObjectName(QStringLiteral("browse-empty-folder"));
  static_cast<QLabel *>(netEmptyFolder_)->setAlignment(Qt::AlignCenter);
  netArea_->addWidget(netEmptyFolder_);
  v->addWidget(netArea_, 1);

  // activated comes from a single click or Enter.
  connect(netList_, &QListView::activated, this, [this](const QModelIndex &i) { activate(false, i.row()); });
  // The row comes from the click's position, not from the selection; a click below the last row
  // opens no menu.
  connect(netList_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    QModelIndex i = netList_->indexAt(pos);
    if (!i.isValid()) return;
    QMenu *m = contextMenu(false, i.row());
    m->exec(netList_->viewport()->mapToGlobal(pos));
    // exec returns when the menu has closed, so it can go at once. Its parent is the view, and
    // without this the menus would pile up until the view is destroyed.
    delete m;
  });
  return w;
}

QWidget *BrowseView::buildLocal() {
  auto *w = new QWidget(this);
  auto *v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto *header = new QWidget(w);
  auto *h = new QHBoxLayout(header);
  h->setContentsMargins(16, 10, 16, 10);
  h->setSpacing(10);
  localUp_ = upButton(header);
  localUp_->setObjectName(QStringLiteral("local-up"));
  localUp_->setToolTip(QStringLiteral("Enclosing folder"));
  connect(localUp_, &QToolButton::clicked, this, [this] { shell_->localUp(); });
  h->addWidget(localUp_);
  auto *drive = new QLabel(header);
  drive->setPixmap(symbolIcon(QStringLiteral("internaldrive"), Theme::secondary(), 16).pixmap(16, 16));
  h->addWidget(drive);
  auto *names = new QVBoxLayout;
  names->setSpacing(1);
  localTitle_ = label({}, 14, Theme::label(), header, false, QFont::DemiBold);
  localTitle_->setObjectName(QStringLiteral("local-title"));
  localParent_ = label({}, 10, Theme::tertiary(), header, true);
  localParent_->setObjectName(QStringLiteral("local-parent"));
  names->addWidget(localTitle_);
  names->addWidget(localParent_);
  h->addLayout(names);
  h->addStretch(1);
  localCounts_ = label({}, 11, Theme::tertiary(), header, true);
  localCounts_->setObjectName(QStringLiteral("local-counts"));
  h->addWidget(localCounts_);
  auto *openFolder = new QPushButton(QStringLiteral("Open Folder\u2026"), header);
  connect(openFolder, &QPushButton::clicked, this, [this] {
    if (openFolderPanel_) openFolderPanel_();
  });
  h->addWidget(openFolder);
  serverButton_ = new QPushButton(QStringLiteral("Server"), header);
  serverButton_->setObjectName(QStringLiteral("local-server"));
  serverButton_->setToolTip(QStringLiteral("Back to the media server listing"));
  // Closing the folder empties the shell's local listing, and the refresh that follows turns back
  // to the network page.
  connect(serverButton_, &QPushButton::clicked, this, [this] { shell_->closeLocalFolder(); });
  h->addWidget(serverButton_);
  v->addWidget(header);
  v->addWidget(hairline(w));

  // Page numbers by order of adding: 0 error, 1 list, 2 nothing to show. refreshLocal sets them by
  // number.
  localArea_ = new QStackedWidget(w);
  localError_ = errorText(localArea_);
  localArea_->addWidget(errorPage(QStringLiteral("Cannot list this folder"), localError_, localArea_));
  localList_ = listView(localModel_, localArea_);
  localList_->setObjectName(QStringLiteral("browse-local-list"));
  localArea_->addWidget(localList_);
  auto *none = label(QStringLiteral("No folders or media files here"), 13, Theme::tertiary(), localArea_);
  none->setAlignment(Qt::AlignCenter);
  localArea_->addWidget(none);
  v->addWidget(localArea_, 1);

  connect(localList_, &QListView::activated, this, [this](const QModelIndex &i) { activate(true, i.row()); });
  connect(localList_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    QModelIndex i = localList_->indexAt(pos);
    if (!i.isValid()) return;
    QMenu *m = contextMenu(true, i.row());
    m->exec(localList_->viewport()->mapToGlobal(pos));
    delete m;
  });
  return w;
}

// Builds the chip row anew from the shell's sources in a fixed order: note the focus, clear the
// row, add the chips, restore Tab order and focus, then scroll. The later steps look chips up by
// name and source id, so the old ones must have lost both by then.
void BrowseView::refreshChips() {
  // The chip that has the keys keeps them in the new row (a chip pressed with Return
  // selects its source, which builds the row anew).
  QString focusedChip;
  if (QWidget *f = QApplication::focusWidget(); f && chipsRow_->parentWidget()->isAncestorOf(f))
    focusedChip = f->objectName() == QStringLiteral("chip-add") ? QStringLiteral("chip-add")
                                                                : f->property("sourceID").toString();
  // takeAt hands over the layout item but not its widget, so the two are deleted separately. The
  // stretch at the end is an item without a widget.
  while (QLayoutItem *it = chipsRow_->takeAt(0)) {
    if (QWidget *old = it->widget()) {
      // The chip whose press rebuilt the row is still in its event: it goes after it.
      old->hide();
      // Until deleteLater takes effect the old chip is still a child of the row. With its name and
      // id cleared, findChildren cannot give the focus or the scrolling to a dying chip.
      old->setObjectName(QString());
      old->setProperty("sourceID", QVariant());
      old->deleteLater();
    }
    delete it;
  }
  const auto &sel = shell_->selectedSource();
  for (const auto &src : shell_->sources()) {
    const bool on = sel && sel->id == src.id;
    auto *chip = new QPushButton(chipsRow_->parentWidget());
    chip->setObjectName(QStringLiteral("chip"));
    chip->setProperty("sourceID", qs(src.id));
    chip->setIcon(symbolIcon(qs(tpshell::chipIcon(src.runtimeType)), on ? Theme::label() : Theme::secondary(), 12));
    chip->setText(qs(src.displayName) + QStringLiteral("  ") + qs(src.runtimeType));
    chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 7px;"
                                       " padding: 4px 9px; color: %3; font-size: 11px; font-weight: %4; }")
                            .arg(on ? colour(QColor::fromRgbF(0.36f, 0.78f, 1.0f, 0.2f)) : colour(Theme::card()),
                                 colour(on ? Theme::accent() : Theme::hairline()),
                                 colour(on ? Theme::label() : Theme::secondary()), on ? "600" : "400"));
    // The click handler keeps a copy, as the shell's list may change while the chip exists.
    const tpshell::MediaSource copy = src;
    connect(chip, &QPushButton::clicked, this, [this, copy] { shell_->connect(copy); });
    chip->installEventFilter(this);
    chipsRow_->addWidget(chip);
    chip->show();  // counted by the row's layout at once, not on a later turn
  }
  auto *add = new QPushButton(symbolIcon(QStringLiteral("plus"), Theme::accent(), 12), QStringLiteral("Add Source"),
                              chipsRow_->parentWidget());
  add->setObjectName(QStringLiteral("chip-add"));
  add->setStyleSheet(QStringLiteral("QPushButton { background: %1; border-radius: 7px; padding: 4px 9px; color: %2;"
                                    " font-size: 11px; font-weight: 500; }")
                         .arg(colour(Theme::card()), colour(Theme::accent())));
  connect(add, &QPushButton::clicked, this, &BrowseView::addSourceRequested);
  add->installEventFilter(this);
  chipsRow_->addWidget(add);
  add->show();
  // Takes up the spare width when the row is wider than its chips, so they stay at the left.
  chipsRow_->addStretch(1);
  returnPresses(chipsRow_->parentWidget());
  // New widgets join the end of the window's Tab order: the chips go back to the head of
  // the section, before its header and listing.
  QWidget *before = chipsBack_;
  for (int i = 0; i < chipsRow_->count(); ++i)
    if (QWidget *b = chipsRow_->itemAt(i)->widget()) {
      // With two sources the chain becomes back arrow, first chip, second chip, Add Source. Each
      // call places b right after the one before, so the calls must run from left to right.
      QWidget::setTabOrder(before, b);
      before = b;
    }
  // The text holds either the name of the add chip or a source id, so both are compared. If the
  // focused chip's source is gone, nothing matches and no chip gets the focus.
  if (!focusedChip.isEmpty())
    for (auto *b : chipsRow_->parentWidget()->findChildren<QPushButton *>())
      if (b->objectName() == focusedChip || b->property("sourceID").toString() == focusedChip) {
        b->setFocus(Qt::OtherFocusReason);
        break;
      }

  // A source just added comes into sight; else the selected one.
  std::vector<std::string> ids;
  for (const auto &src : shell_->sources()) ids.push_back(src.id);
  std::string reveal = sel ? sel->id : std::string();
  // Example: a and b were shown and now a, b and c are; c is revealed even if a is selected. With
  // no earlier ids, as on the first run, nothing counts as new and the selected source is shown.
  if (!chipIDs_.empty())
    for (const std::string &id : ids)
      if (std::find(chipIDs_.begin(), chipIDs_.end(), id) == chipIDs_.end()) {
        reveal = id;
        break;
      }
  chipIDs_ = std::move(ids);
  // Both branches fit the row to its new chips; revealChip does so itself before it scrolls.
  if (!reveal.empty()) revealChip(reveal);
  else static_cast<ChipStrip *>(chipsScroll_)->fit();
}

void BrowseView::revealChip(const std::string &sourceID) {
  // The row needs its final width first, since the scrolling works from the chip's place in it and
  // the bar's range.
  static_cast<ChipStrip *>(chipsScroll_)->fit();
  const QString id = qs(sourceID);
  for (auto *chip : chipsRow_->parentWidget()->findChildren<QPushButton *>(QStringLiteral("chip")))
    if (chip->property("sourceID").toString() == id) {
      chipsScroll_->ensureWidgetVisible(chip, 16, 0);
      return;
    }
}

void BrowseView::refreshChipArrows() {
  QScrollBar *bar = chipsScroll_->horizontalScrollBar();
  // Example: with a range of 0 to 300 and a value of 0 both arrows show, the back one disabled.
  // When the chips fit, the range is empty and both are hidden.
  const bool overflow = bar->maximum() > bar->minimum();
  chipsBack_->setVisible(overflow);
  chipsForward_->setVisible(overflow);
  chipsBack_->setEnabled(bar->value() > bar->minimum());
  chipsForward_->setEnabled(bar->value() < bar->maximum());
}

// A model reset leaves the list without a current row. If the list has the focus, the first row is
// made current so the keys have a place to start; a list without focus is left unselected.
void BrowseView::startAtTop(QListView *list) {
  if (list->hasFocus() && list->model()->rowCount() > 0 && !list->currentIndex().isValid())
    list->setCurrentIndex(list->model()->index(0, 0));
}

void BrowseView::focusContent() {
  QListView *list = modes_->currentIndex() == 1 ? localList_ : netList_;
  // The list is hidden while an error or an empty page takes its place, so its row count alone
  // would not do.
  if (list->isVisible() && list->model()->rowCount() > 0) {
    list->setFocus(Qt::OtherFocusReason);
    // Checked after setFocus, because the list may pick a current row itself when it gets the
    // focus.
    if (!list->currentIndex().isValid()) list->setCurrentIndex(list->model()->index(0, 0));
    return;
  }
  // Nothing listed: the first control that takes Tab (a chip, the up button, Open Folder…).
  for (QWidget *x = nextInFocusChain(); x && x != this; x = x->nextInFocusChain())
    if (isAncestorOf(x) && x->isVisible() && x->isEnabled() && (x->focusPolicy() & Qt::TabFocus)) {
      x->setFocus(Qt::TabFocusReason);
      return;
    }
  // The focus chain is a ring, so the loop above ends on coming back to this widget. The section
  // then takes the focus itself, which keeps its shortcuts working.
  setFocus(Qt::OtherFocusReason);
}

// The model is filled first, because startAtTop needs its rows. refresh comes between them so that
// the right page is already up.
void BrowseView::refreshNetworkListing() {
  netModel_->setItems(shell_->browseListing());
  refresh();
  startAtTop(netList_);
}

// Sets the header and the visible pages from the shell's present state. It leaves the rows alone,
// so any signal may call it, as often as needed.
void BrowseView::refresh() {
  modes_->setCurrentIndex(shell_->localListing() ? 1 : 0);
  chipsStrip_->setVisible(!shell_->sources().empty());
  const bool upOn = tpshell::networkUpEnabled(shell_->pathStack().size());
  netUp_->setEnabled(upOn);
  // A new effect is made each time because setGraphicsEffect deletes the one it replaces; an
  // effect kept from an earlier call would be gone.
  auto *fade = new QGraphicsOpacityEffect(netUp_);
  fade->setOpacity(upOn ? 1.0 : 0.4);
  netUp_->setGraphicsEffect(fade);
  const auto &sel = shell_->selectedSource();
  netTitle_->setText(qs(tpshell::networkTitle(shell_->folderPath(),
                                              sel ? std::optional<std::string>(sel->displayName) : std::nullopt,
                                              shell_->folderName())));
  netBadge_->setVisible(bool(sel));
  if (sel) netBadge_->setText(qs(sel->runtimeType));
  netBusy_->setVisible(shell_->busy());
  netCount_->setText(QString::number(shell_->listing().size()));
  // The count is of the list; where the error replaces it, no count of entries not shown.
  netCount_->setVisible(!shell_->listingError());
  if (const auto &err = shell_->listingError()) {
    netError_->setText(qs(*err));
    netArea_->setCurrentIndex(0);
  } else {
    const bool listed = !shell_->sources().empty() || !shell_->listing().empty();
    // A folder that was listed and holds nothing says so, rather than leaving the pane blank.
    const bool emptyFolder =
        listed && sel && !shell_->pathStack().empty() && shell_->listing().empty() && !shell_->busy();
    // No sources and no entries gives page 2. A selected source with an idle, empty folder on the
    // path stack gives the empty-folder text. The same folder while busy, or an empty listing with
    // nothing on the stack, keeps the list.
    netArea_->setCurrentWidget(emptyFolder ? netEmptyFolder_ : listed ? netList_ : netArea_->widget(2));
  }
  // Without a source there is no server listing to go back to.
  serverButton_->setVisible(!shell_->sources().empty());
}

void BrowseView::refreshLocal() {
  const auto &l = shell_->localListing();
  if (l) {
    localUp_->setEnabled(tpshell::localUpEnabled(l->folder));
    localTitle_->setText(qs(tpshell::localTitle(l->folder)));
    localParent_->setText(qs(tpshell::localParentLine(l->folder)));
    localCounts_->setText(qs(tpshell::localCounts(l->folders.size(), l->files.size(), l->filteredOut)));
    localModel_->setItems(l->all());
    if (l->error) {
      localError_->setText(qs(*l->error));
      localArea_->setCurrentIndex(0);
    } else {
      // Reads the model's row count, so it must come after setItems.
      localArea_->setCurrentIndex(localModel_->rowCount() ? 1 : 2);
    }
  } else {
    // With the folder closed its rows are dropped, and the refresh below turns to the network
    // page.
    localModel_->setItems(std::vector<tpshell::BrowseItem>());
  }
  refresh();
  startAtTop(localList_);
}

// Opens or plays a row, for clicks, Enter and the context menu alike. A row outside the present
// listing does nothing.
void BrowseView::activate(bool local, int row) {
  BrowseListModel *m = local ? localModel_ : netModel_;
  if (row < 0 || row >= m->rowCount()) return;
  // A copy, since the calls below may replace the listing that holds the item.
  const tpshell::BrowseItem it = m->item(row);
  // Started before the folder is opened, so that eventFilter can tell a second click meant for the
  // old listing.
  if (it.isFolder) folderOpened_.start();
  if (local)
    it.isFolder ? shell_->openLocalFolder(it.path) : shell_->playLocalFile(it.path);
  else
    it.isFolder ? shell_->openFolder(it) : shell_->play(it);
}

void BrowseView::toggleFavourite(const tpshell::BrowseItem &item, const std::string &token) {
  // The store returns the state after the change. With an empty token it is not called and the
  // result is false.
  const bool now = !token.empty() && shell_->store().toggleFavourite(token, item.name, tpshell::favouriteMetadata(item));
  ++favTick_;
  // Both models forget their marks first and are then told the new one. The other way round,
  // clearing would lose it and the star would wait for a lookup.
  netModel_->bumpFavourites();
  localModel_->bumpFavourites();
  netModel_->knowFavourite(token, now);
  localModel_->knowFavourite(token, now);
}

// The caller runs and deletes the menu. For a row outside the listing it comes back empty, not
// null.
QMenu *BrowseView::contextMenu(bool local, int row) {
  BrowseListModel *m = local ? localModel_ : netModel_;
  auto *menu = new QMenu(this);
  if (row < 0 || row >= m->rowCount()) return menu;
  const tpshell::BrowseItem it = m->item(row);
  if (it.isFolder) {
    menu->addAction(QStringLiteral("Open Folder"), this, [this, local, row] { activate(local, row); });
  } else {
    menu->addAction(QStringLiteral("Play"), this, [this, local, row] { activate(local, row); });
    if (local) {
      // This opens the folder inside the section, while the entry below hands the file to the
      // desktop's file manager.
      const QString parent = QFileInfo(qs(it.path)).absolutePath();
      menu->addAction(QStringLiteral("Open Containing Folder"), this,
                      [this, parent] { shell_->openLocalFolder(parent.toStdString()); });
    }
  }
  if (local) {
    const QString path = qs(it.path);
    menu->addAction(QStringLiteral("Show in File Manager"), this, [path] { showInFileManager(path); });
  }
  menu->addSeparator();
  // A local row is known to the store by its path, a network row by the token made from the item.
  const std::string token = local ? it.path : tpshell::favouriteToken(it);
  // Asked from the store directly, because the model's mark may still be waiting for its answer
  // and the entry's title must be right when the menu opens.
  const bool fav = !token.empty() && shell_->store().isFavourite(token);
  // The item and token are captured by value, so the action works on the row that was clicked even
  // if the listing changes while the menu is open.
  menu->addAction(tpshell::favouriteTitle(token.empty(), fav), this,
                  [this, it, token] { toggleFavourite(it, token); });
  return menu;
}

}  // namespace tpviews
