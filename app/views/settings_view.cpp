/*
 * Builds the settings page and the alert overlays that can cover the whole window. The page
 * follows the shell state: a change of the sources rebuilds the source rows, a change of the
 * template bundle refills the menu, and the row buttons act on the shell, not on the rows. Alerts
 * make the same round trip: a presenter in the window watches two optional messages in the shell
 * and creates, updates or removes an overlay to match, while closing an overlay only clears its
 * message. Leaving the page puts the quick-add fields and the template choice back to their
 * defaults.
 */
#include "settings_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "agent_control_card.h"
#include "player_menu_view.h"
#include "add_source_sheet.h"
#include "browse_model.h"
#include "sections.h"
#include "settings_model.h"
#include "shell_state.h"
#include "template_shell.h"
#include "template_view.h"
#include "theme.h"

namespace tpviews {
namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

// Evaluated during static initialisation, so Theme::green() must not rely on the application
// object or on another file's statics.
const QColor green = Theme::green();

QLabel *text(const QString &t, int px, const QColor &c, QWidget *parent, QFont::Weight w = QFont::Normal,
             bool mono = false) {
  return themedLabel(t, px, c, parent, w, mono);
}

// The spacing is absolute: one extra pixel between letters, whatever the font size.
QLabel *cardHeading(const QString &t, QWidget *parent) {
  QLabel *l = text(t, 10, Theme::secondary(), parent, QFont::Black);
  QFont f = l->font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  l->setFont(f);
  return l;
}

// The style rule selects by object name, so the fill and the rounded corners stay on the card and
// do not cascade to the widgets inside it. Renaming the widget afterwards would drop its look.
QWidget *card(const char *name, QWidget *parent) {
  auto *w = new QWidget(parent);
  w->setObjectName(QString::fromUtf8(name));
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 10px; }")
                       .arg(QString::fromUtf8(name), Theme::rgba(Theme::card())));
  return w;
}

// A monospaced field starts from a new font and any other from the field's own; both end at 12
// pixels. The style sheet leaves the font alone, so the two settings do not compete.
QLineEdit *quickField(const QString &placeholder, bool mono, QWidget *parent) {
  auto *e = new QLineEdit(parent);
  e->setPlaceholderText(placeholder);
  QFont f = mono ? QFont(QStringLiteral("monospace")) : e->font();
  f.setPixelSize(12);
  e->setFont(f);
  e->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 7px;"
                                  " padding: 7px; }")
                       .arg(Theme::rgba(Theme::white(0.06)), Theme::rgba(Theme::label())));
  return e;
}

}  // namespace

// ---- alert ----

HandlerAlert::HandlerAlert(tpshell::ShellState *shell, QWidget *host, const QString &titleText,
                           std::function<void()> dismiss)
    : DimOverlay(host, QStringLiteral("handler-alert")), shell_(shell), dismiss_(std::move(dismiss)) {
  // The panel is 300 wide with 18 at each side, which leaves 300 - 36 = 264 for the text.
  // setMessage() measures with the same numbers, so change them together.
  QVBoxLayout *v = addPanel(QStringLiteral("handler-alert-panel"), Theme::hairline(), 300, QMargins(18, 16, 18, 14), 8);
  QWidget *panel = v->parentWidget();
  QLabel *title = text(titleText, 14, Theme::label(), panel, QFont::DemiBold);
  title->setAlignment(Qt::AlignCenter);
  v->addWidget(title);
  message_ = text({}, 12, Theme::secondary(), panel);
  message_->setObjectName(QStringLiteral("handler-alert-message"));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  // Messages can hold any characters; without this the label would guess whether the text is
  // markup and might swallow parts of it.
  message_->setTextFormat(Qt::PlainText);
  v->addWidget(message_);
  auto *ok = new QPushButton(QStringLiteral("OK"), panel);
  ok->setObjectName(QStringLiteral("handler-alert-ok"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &HandlerAlert::accept);
  v->addWidget(ok);
  // The message is still empty here; the presenter sets it straight after construction.
  present();
}

// Can be called again on an open alert: the height is measured anew for each text, so the panel
// grows and shrinks with it.
void HandlerAlert::setMessage(const QString &t) {
  message_->setText(t);
  // A wrapped label in a centred panel gets no height for its lines unless told.
  const QRect lines = QFontMetrics(message_->font())
                          .boundingRect(QRect(0, 0, 300 - 36, 100000), Qt::TextWordWrap | Qt::AlignCenter, t);
  // The measuring box is 264 wide and practically endless in height, so the result is the height
  // of the wrapped lines. Three lines of 15 pixels give 45 + 4 = 49, the 4 being slack.
  message_->setFixedHeight(lines.height() + 4);
  // The panel's layout first, then the overlay's, which places the panel: the new height counts at
  // once instead of at the next pass of the event loop.
  message_->parentWidget()->layout()->activate();
  layout()->activate();
}
QString HandlerAlert::message() const { return message_->text(); }

// Takes nothing off the screen itself. It clears the message in the shell, and the presenter
// removes the overlay when it hears of the change. With a dismiss function only that function
// runs, so closing the save alert leaves a handler alert beneath it in place.
void HandlerAlert::accept() {
  if (dismiss_) return dismiss_();
  shell_->setHandlerAlert(std::nullopt);  // the settings view takes the overlay down
}

// Serves the keys while the overlay itself has the focus; a focused OK button handles Space as a
// click of its own, which also ends in accept(). Other keys go to the base class, which leaves
// them to the parent widget.
void HandlerAlert::keyPressEvent(QKeyEvent *e) {
  if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter ||
      e->key() == Qt::Key_Space) {
    accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Can be called any number of times: it returns the presenter that is already a direct child of
// the window, and otherwise makes one that the window owns. The shell argument counts only when a
// presenter is made.
HandlerAlertPresenter *HandlerAlertPresenter::attach(tpshell::ShellState *shell, QWidget *window) {
  if (auto *p = window->findChild<HandlerAlertPresenter *>(QString(), Qt::FindDirectChildrenOnly)) return p;
  return new HandlerAlertPresenter(shell, window);
}

HandlerAlertPresenter::HandlerAlertPresenter(tpshell::ShellState *shell, QWidget *window)
    : QObject(window), shell_(shell), window_(window) {
  connect(shell_, &tpshell::ShellState::handlerAlertChanged, this, &HandlerAlertPresenter::sync);
  connect(shell_, &tpshell::ShellState::saveAlertChanged, this, &HandlerAlertPresenter::syncSave);
  // The signals report later changes only, so a message raised before this presenter existed is
  // picked up here.
  sync();
  syncSave();
}

// Brings the overlay in line with the message, whatever changed: it is created if missing, given
// the newest text if already open, and removed when there is no message. Calling it without a
// change does no damage to an open alert.
void HandlerAlertPresenter::syncSave() {
  const auto &a = shell_->saveAlert();
  if (a) {
    if (!saveAlert_) {
      // The dismiss function holds the shell pointer alone, so it does not depend on the
      // presenter.
      tpshell::ShellState *shell = shell_;
      saveAlert_ = new HandlerAlert(shell_, window_, QStringLiteral("Settings Not Saved"),
                                    [shell] { shell->dismissSaveAlert(); });
      saveAlert_->setObjectName(QStringLiteral("save-alert"));
    }
    saveAlert_->setMessage(qs(*a));
    // Both alerts can be open together; the one that changed last comes to the front.
    saveAlert_->raise();
  } else if (saveAlert_) {
    saveAlert_->hide();
    // The overlay may still be inside accept(), whose clearing of the message led here, so it is
    // hidden now and deleted from the event loop. Setting the pointer to null lets a new message
    // build a fresh overlay before the old one is gone.
    saveAlert_->deleteLater();
    saveAlert_ = nullptr;
  }
}

// The same steps as syncSave() for the handler message. This overlay gets no dismiss function, so
// its accept() clears the message through setHandlerAlert().
void HandlerAlertPresenter::sync() {
  const auto &a = shell_->handlerAlert();
  if (a) {
    if (!alert_) alert_ = new HandlerAlert(shell_, window_);
    alert_->setMessage(qs(*a));
    alert_->raise();
  } else if (alert_) {
    alert_->hide();
    alert_->deleteLater();
    alert_ = nullptr;
  }
}

// ---- view ----

SettingsView::SettingsView(tpshell::ShellState *shell, QWidget *parent)
    : QWidget(parent), shell_(shell), templateName_(tpshell::settingsDefaultTemplate) {
  setObjectName(QStringLiteral("page-settings"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto *scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // A bar that is always there keeps the width of the content the same when rows come and go, so
  // wrapped text does not jump.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto *content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("settings-content"));
  content->setStyleSheet(QStringLiteral("#settings-content { background: black; }"));
  auto *v = new QVBoxLayout(content);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(18);
  v->addWidget(buildSourcesCard(content));
  // The agent control card, sharing its engine with the remote section's card.
  agentSlot_ = new QWidget(content);
  agentSlot_->setObjectName(QStringLiteral("agent-control-slot"));
  auto *slot = new QVBoxLayout(agentSlot_);
  slot->setContentsMargins(0, 0, 0, 0);
  slot->addWidget(new AgentControlCard(&shell_->agentControl(), agentSlot_));
  v->addWidget(agentSlot_);
  v->addWidget(buildTemplatesCard(content));
  v->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);

  connect(shell_, &tpshell::ShellState::sourcesChanged, this, &SettingsView::refreshSources);
  connect(&shell_->templateShell(), &tpmenus::TemplateShell::templatesChanged, this, &SettingsView::refreshTemplates);
  // Looks through the whole window for an open sheet, so pressing the button twice does not stack
  // a second one.
  connect(this, &SettingsView::addSourceRequested, this, [this] {
    if (!window()->findChild<AddSourceSheet *>()) new AddSourceSheet(shell_, window());
  });
  // These first fills need the badges, the row layout and the menu made by the two build calls
  // above, so they cannot move before them.
  refreshSources();
  refreshTemplates();
  presenter_ = HandlerAlertPresenter::attach(shell_, window());
}

QWidget *SettingsView::buildSourcesCard(QWidget *parent) {
  QWidget *c = card("settings-sources-card", parent);
  auto *v = new QVBoxLayout(c);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(10);
  auto *header = new QHBoxLayout;
  header->addWidget(cardHeading(QStringLiteral("NETWORK MEDIA SOURCES"), c));
  header->addStretch(1);
  savedBadge_ = new Badge({}, Theme::accent(), c);
  savedBadge_->setObjectName(QStringLiteral("settings-saved-badge"));
  header->addWidget(savedBadge_);
  auto *add = new QPushButton(QStringLiteral("+ Add Source"), c);
  add->setObjectName(QStringLiteral("settings-add-source"));
  add->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 5px;"
                                    " padding: 3px 10px; font-size: 11px; }")
                         .arg(Theme::rgba(Theme::accent())));
  // Passed on as the view's own signal; the handler in the constructor opens the sheet.
  connect(add, &QPushButton::clicked, this, &SettingsView::addSourceRequested);
  header->addWidget(add);
  v->addLayout(header);

  auto *quick = new QHBoxLayout;
  quick->setSpacing(6);
  nameField_ = quickField(QStringLiteral("name"), false, c);
  nameField_->setObjectName(QStringLiteral("quick-name"));
  nameField_->setFixedWidth(130);
  urlField_ = quickField(QStringLiteral("http://host:port"), true, c);
  urlField_->setObjectName(QStringLiteral("quick-url"));
  auto *go = new QPushButton(QStringLiteral("Quick TPFS"), c);
  go->setObjectName(QStringLiteral("quick-tpfs"));
  connect(go, &QPushButton::clicked, this, &SettingsView::quickAddTPFS);
  quick->addWidget(nameField_);
  quick->addWidget(urlField_, 1);
  quick->addWidget(go);
  v->addLayout(quick);

  // Left empty here. refreshSources() puts one list widget into it and later swaps that widget as
  // a whole.
  sourceRows_ = new QVBoxLayout;
  sourceRows_->setContentsMargins(0, 0, 0, 0);
  v->addLayout(sourceRows_);
  resetFields();
  return c;
}

QWidget *SettingsView::buildTemplatesCard(QWidget *parent) {
  QWidget *c = card("settings-templates-card", parent);
  auto *v = new QVBoxLayout(c);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(8);
  auto *header = new QHBoxLayout;
  header->addWidget(cardHeading(QStringLiteral("SERVER TEMPLATES"), c));
  header->addStretch(1);
  templatesBadge_ = new Badge({}, Theme::tertiary(), c);
  templatesBadge_->setObjectName(QStringLiteral("settings-templates-badge"));
  header->addWidget(templatesBadge_);
  v->addLayout(header);

  templateButton_ = new QToolButton(c);
  templateButton_->setObjectName(QStringLiteral("settings-template-menu"));
  // The button has no action of its own, so a press opens the menu directly.
  templateButton_->setPopupMode(QToolButton::InstantPopup);
  templateButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  templateButton_->setLayoutDirection(Qt::RightToLeft);  // the chevron after the name
  templateButton_->setIcon(symbolIcon(QStringLiteral("pan-down"), Theme::tertiary(), 10));
  QFont f(QStringLiteral("monospace"));
  f.setPixelSize(12);
  templateButton_->setFont(f);
  templateButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  templateButton_->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none;"
                                                " border-radius: 7px; padding: 7px; text-align: left; }"
                                                "QToolButton::menu-indicator { image: none; width: 0; }")
                                     .arg(Theme::rgba(Theme::card()), Theme::rgba(Theme::label())));
  templateMenu_ = new QMenu(templateButton_);
  templateButton_->setMenu(templateMenu_);
  templateButton_->setText(qs(templateName_));
  v->addWidget(templateButton_);

  // Starts with the same name as the button's text; selectTemplate() and hideEvent() keep the two
  // in step.
  templateView_ = new TemplateView(shell_, templateName_, c);
  templateView_->setMinimumHeight(320);
  v->addWidget(templateView_, 1);
  return c;
}

void SettingsView::resetFields() {
  nameField_->setText(QString::fromUtf8(tpshell::quickAddDefaultName));
  urlField_->setText(QString::fromUtf8(tpshell::quickAddDefaultURL));
}

// Rebuilds the whole list instead of patching rows, so order, badges and unsaved marks come from
// one reading of the shell.
void SettingsView::refreshSources() {
  const auto &sources = shell_->sources();
  const size_t unsaved = shell_->unsavedSourceCount();
  // The counts are unsigned, so the subtraction is capped: 5 sources with 2 unsaved give 3 saved,
  // and an unsaved count of 4 against 3 sources gives 0 instead of wrapping to a huge number. One
  // unsaved source is enough to turn the badge orange.
  savedBadge_->set(qs(tpshell::savedBadge(sources.size() - std::min(unsaved, sources.size()), unsaved)),
                   unsaved ? Theme::orange() : Theme::accent());
  // The old rows may hold the button whose press changed the list.
  if (sourceList_) {
    sourceRows_->removeWidget(sourceList_);
    // Deletion waits for the event loop, so without this the old rows would stay visible together
    // with the new ones.
    sourceList_->hide();
    sourceList_->deleteLater();
  }
  // For a nested layout parentWidget() is the widget of the outermost layout, here the card.
  sourceList_ = new QWidget(sourceRows_->parentWidget());
  sourceList_->setObjectName(QStringLiteral("settings-source-list"));
  auto *v = new QVBoxLayout(sourceList_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  if (sources.empty()) {
    QLabel *none = text(QStringLiteral("No saved sources yet. Use + Add Source for TPFS, SMB2/3, SFTP, NFS, TPMS, "
                                       "WebDAV, Jellyfin, Emby, DLNA, IPTV, or Podcasts."),
                        11, Theme::tertiary(), sourceList_);
    none->setObjectName(QStringLiteral("settings-no-sources"));
    none->setWordWrap(true);
    v->addWidget(none);
  }
  for (const tpshell::MediaSource &src : sources) {
    auto *row = new QWidget(sourceList_);
    row->setObjectName(QStringLiteral("settings-source-row"));
    row->setProperty("sourceID", qs(src.id));
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(8);
    auto *icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("source-icon"));
    const QString symbol = qs(tpshell::chipIcon(src.runtimeType));
    icon->setProperty("symbol", symbol);
    icon->setPixmap(symbolIcon(symbol, Theme::accent(), 12).pixmap(12, 12));
    icon->setFixedWidth(16);
    h->addWidget(icon);
    auto *badge = new Badge(qs(src.runtimeType), Theme::secondary(), row);
    badge->setObjectName(QStringLiteral("source-kind"));
    h->addWidget(badge);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(text(qs(src.displayName), 12, Theme::label(), row, QFont::Medium));
    QLabel *url = text(qs(src.serverURL), 10, Theme::tertiary(), row, QFont::Normal, true);
    url->setTextFormat(Qt::PlainText);
    lines->addWidget(url);
    h->addLayout(lines);
    h->addStretch(1);
    if (shell_->sourceUnsaved(src.id)) {
      auto *unsavedMark = new Badge(QStringLiteral("Not saved"), Theme::orange(), row);
      unsavedMark->setObjectName(QStringLiteral("source-unsaved"));
      // Read once, when the row is built; a later error shows after the next rebuild of the list.
      unsavedMark->setToolTip(qs(shell_->store().lastSaveError()));
      h->addWidget(unsavedMark);
    }
    auto *browse = new QPushButton(QStringLiteral("Browse"), row);
    browse->setObjectName(QStringLiteral("source-browse"));
    // The handlers outlive this loop, and the shell's list can change under them or through them,
    // so they keep a copy and not a reference to the element.
    const tpshell::MediaSource copy = src;
    connect(browse, &QPushButton::clicked, this, [this, copy] {
      // This is the shell's own connect, which takes a source, and not the signal connection of
      // QObject.
      shell_->connect(copy);
      shell_->requestSection(tpshell::Section::browse);
    });
    h->addWidget(browse);
    auto *trash = new QToolButton(row);
    trash->setObjectName(QStringLiteral("source-remove"));
    trash->setAutoRaise(true);
    trash->setToolTip(QStringLiteral("Remove"));
    trash->setIcon(symbolIcon(QStringLiteral("user-trash"), Theme::orange(), 12));
    connect(trash, &QToolButton::clicked, this, [this, copy] { shell_->removeSource(copy); });
    h->addWidget(trash);
    v->addWidget(row);
  }
  sourceRows_->addWidget(sourceList_);
}

// Clearing the menu also deletes its old actions. The current choice and the button's text are
// left alone, even when the new list does not contain that name.
void SettingsView::refreshTemplates() {
  auto &t = shell_->templateShell();
  templatesBadge_->set(qs(tpshell::templatesBadge(t.templateNames().size())),
                       t.bundleLoaded() ? green : Theme::tertiary());
  templateMenu_->clear();
  for (const std::string &name : t.templateNames())
    templateMenu_->addAction(menuLabel(name), this, [this, name] { selectTemplate(name); });
}

// The same source value is added and then connected, so both calls speak of one id. Unlike the
// Browse button it requests no other section, and the fields keep their text until the page is
// left.
void SettingsView::quickAddTPFS() {
  const tpshell::MediaSource src = tpshell::quickAddSource(nameField_->text().toStdString(),
                                                           urlField_->text().toStdString());
  shell_->addSource(src, true);
  shell_->connect(src);
}

// The name is not checked against the menu, so callers from code can pass one that is not listed.
// The button and the view change first, then the template shell is told.
void SettingsView::selectTemplate(const std::string &name) {
  templateName_ = name;
  templateButton_->setText(qs(name));
  templateView_->setTemplateName(name);
  shell_->templateShell().openTemplatePage("", name);
}

void SettingsView::showEvent(QShowEvent *e) {
  QWidget::showEvent(e);
  // In the constructor window() may still be the view itself or a parent not yet placed in its
  // window; by the time it is shown the real window is known.
  presenter_ = HandlerAlertPresenter::attach(shell_, window());
}

void SettingsView::hideEvent(QHideEvent *e) {
  QWidget::hideEvent(e);
  // A spontaneous hide comes from the window system, for example when the window is minimised. The
  // user has not left the section then, so what was typed and chosen stays.
  if (e->spontaneous()) return;
  // Leaving the section: the next visit starts from the first values.
  resetFields();
  if (templateName_ != tpshell::settingsDefaultTemplate) {
    templateName_ = tpshell::settingsDefaultTemplate;
    templateButton_->setText(qs(templateName_));
    templateView_->setTemplateName(templateName_);
  }
}

}  // namespace tpviews
