#include "root_window.h"
#include "browse_view.h"
#include "settings_view.h"

#include <QMenu>
#include <QMessageBox>

#include "menu_bar.h"
#include "player_menu_view.h"
#include "video_view.h"
#include "sheet_host.h"
#include "player_menu_state.h"
#include "home_view.h"
#include "add_source_sheet.h"
#include "host_key_prompt.h"
#include "diagnostics_view.h"
#include "remote_view.h"

#include "template_shell.h"

#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "desktop_integration.h"
#include "desktop_shell.h"
#include "file_drop.h"
#include "local_library.h"
#include "player_engine.h"
#include "player_view.h"
#include "shell_state.h"
#include "theme.h"

namespace tpviews {
namespace {

bool g_startUpRan = false;

QString qs(const std::string &s) { return QString::fromStdString(s); }

QWidget *emptyPage(tpshell::Section s, QWidget *parent) {
  auto *w = new QWidget(parent);
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, Qt::black);
  w->setPalette(pal);
  auto *l = new QVBoxLayout(w);
  auto *title = new QLabel(tpshell::sectionTitle(s), w);
  QFont f = title->font();
  f.setPixelSize(20);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::rgba(Theme::secondary())));
  title->setAlignment(Qt::AlignCenter);
  l->addWidget(title);
  w->setObjectName(QString("page-") + tpshell::sectionName(s));
  return w;
}

// The desktop integration's view of the shell state.
class ShellDesktop : public DesktopShell {
 public:
  ShellDesktop(tpshell::ShellState *shell, PlayerEngine *player) : shell_(shell), player_(player) {}
  PlayerEngine *player() override { return player_; }
  void openLocal(const QList<QUrl> &urls) override {
    std::vector<std::string> paths;
    for (const QUrl &u : urls) {
      QString p = u.toLocalFile();
      if (u.path().endsWith('/') && !p.endsWith('/')) p += '/';
      paths.push_back(p.toStdString());
    }
    shell_->openLocal(paths);
  }
  // Open panels start in the last local folder, else in the videos folder.
  std::optional<QString> lastLocalFolder() override { return qs(shell_->localFolderForPanels()); }

 private:
  tpshell::ShellState *shell_;
  PlayerEngine *player_;
};

}  // namespace

RootWindow::RootWindow(tpshell::ShellState *shell, PlayerEngine *player, QWidget *parent)
    : QMainWindow(parent), shell_(shell), player_(player) {
  setMinimumSize(900, 620);
  resize(1180, 760);
  desktopShell_ = std::make_unique<ShellDesktop>(shell_, player_);
  auto *central = new QWidget(this);
  auto *row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new QListWidget(central);
  sidebar_->setMinimumWidth(180);
  sidebar_->setMaximumWidth(260);
  sidebar_->setFixedWidth(200);
  sidebar_->setIconSize(QSize(18, 18));
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setStyleSheet(QStringLiteral("QListWidget { background: black; color: %1; padding-top: 8px; outline: 0; }"
                                         "QListWidget::item { padding: 6px 10px; border-radius: 6px; margin: 1px 8px; }"
                                         "QListWidget::item:selected { background: %2; color: white; }")
                              .arg(Theme::rgba(Theme::label()), Theme::rgba(Theme::white(0.14))));
  for (tpshell::Section s : tpshell::allSections()) {
    auto *item = new QListWidgetItem(symbolIcon(tpshell::sectionSymbol(s), Theme::accent(), 32),
                                     tpshell::sectionTitle(s), sidebar_);
    item->setData(Qt::UserRole, int(s));
  }
  stack_ = new QStackedWidget(central);
  PlayerActions actions;
  actions.openFile = [this] { DesktopIntegration::shared().presentOpenFile(*desktopShell_); };
  actions.openFolder = [this] { DesktopIntegration::shared().presentOpenFolder(*desktopShell_); };
  actions.toggleFullScreen = [] { DesktopIntegration::shared().toggleFullScreen(); };
  actions.isFullScreen = [] { return DesktopIntegration::shared().isFullScreen(); };
  actions.saveScreenshot = [] { DesktopIntegration::shared().saveScreenshot(); };
  player_view_ = new PlayerView(shell_, player_, actions, stack_);
  for (tpshell::Section s : tpshell::allSections())
    stack_->addWidget(s == tpshell::Section::player ? static_cast<QWidget *>(player_view_)
                      : s == tpshell::Section::home   ? new HomeView(shell_, stack_)
                      : s == tpshell::Section::browse ? static_cast<QWidget *>(new BrowseView(shell_, actions.openFolder, stack_))
                      : s == tpshell::Section::remote ? static_cast<QWidget *>(new RemoteView(shell_, stack_))
                      : s == tpshell::Section::diagnostics ? static_cast<QWidget *>(new DiagnosticsView(shell_, stack_))
                      : s == tpshell::Section::settings ? static_cast<QWidget *>(new SettingsView(shell_, stack_))
                                                    : emptyPage(s, stack_));
  row->addWidget(sidebar_);
  row->addWidget(stack_, 1);
  setCentralWidget(central);
  new FileDrop(central);
  sheets_ = new SheetHost(shell_, central);
  // New frames leave the part under an open sheet's panel alone, so the panel is not
  // repainted at the video's frame rate.
  player_view_->video()->setOccluder(sheets_->panel());
  // The video's context menu is the player menu, built as it opens.
  playerContextMenu_ = new QMenu(this);
  attachPlayerMenu(playerContextMenu_, shell_);
  player_view_->video()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(player_view_->video(), &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
    playerContextMenu_->popup(player_view_->video()->mapToGlobal(at));
  });  // files dropped anywhere on the window go to the desktop integration
  sidebar_->setCurrentRow(0);
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int r) {
    if (r >= 0) setSection(tpshell::Section(r));
  });
  // A click on a section (or Return on it) hands the keyboard to what the section shows, so
  // the arrows move in its list; only while the sidebar itself has the focus do they
  // move between sections. Tab goes from the sidebar into the section, too.
  auto enter = [this](QListWidgetItem *item) {
    if (item) focusSection(tpshell::Section(sidebar_->row(item)));
  };
  connect(sidebar_, &QListWidget::itemClicked, this, enter);
  connect(sidebar_, &QListWidget::itemActivated, this, enter);
  sidebar_->installEventFilter(this);

  MenuBarActions bar;
  bar.openFile = actions.openFile;
  bar.openFolder = actions.openFolder;
  bar.saveFrame = actions.saveScreenshot;
  bar.toggleFullScreen = actions.toggleFullScreen;
  bar.exitFullScreen = [] { DesktopIntegration::shared().exitFullScreen(); };
  bar.isFullScreen = actions.isFullScreen;
  bar.isFloating = [] { return DesktopIntegration::shared().isFloating(); };
  bar.quit = [this] { close(); };
  bar.sidebarShown = [this] { return !sidebar_->isHidden(); };
  bar.showSidebar = [this](bool on) { sidebar_->setVisible(on); };
  menuBar_ = new MenuBar(shell_, std::move(bar), this);
  setMenuBar(menuBar_);

  // A player command's notice shows on the toast line like the desktop's own.
  connect(&shell_->menu(), &tpmenus::PlayerMenuState::changed, this, [this] {
    const auto &n = shell_->menu().notice;
    player_view_->setToast(n ? std::optional<QString>(QString::fromStdString(*n)) : DesktopIntegration::shared().toast());
  });
  connect(&DesktopIntegration::shared(), &DesktopIntegration::changed, this, [this] {
    player_view_->setToast(DesktopIntegration::shared().toast());
    player_view_->transport()->refresh();
  });

  connect(shell_, &tpshell::ShellState::sectionRequestChanged, this, [this] {
    if (auto s = shell_->sectionRequest()) {
      setSection(*s);
      shell_->requestSection(std::nullopt);
    }
  });
  // The add-source sheet asked for by the shell state (the launch hook); closing it clears the request.
  connect(shell_, &tpshell::ShellState::addSourceSheetChanged, this, [this] {
    if (!shell_->showAddSourceSheet() || findChild<AddSourceSheet *>()) return;
    auto *sheet = new AddSourceSheet(shell_, this);
    connect(sheet, &AddSourceSheet::closed, shell_, [shell = shell_] { shell->setShowAddSourceSheet(false); });
  });
  // Alerts and host-key questions come up over whatever section shows.
  HandlerAlertPresenter::attach(shell_, this);
  connect(shell_, &tpshell::ShellState::hostKeyQuestionChanged, this, &RootWindow::askHostKey);
  connect(shell_, &tpshell::ShellState::localListingChanged, this, &RootWindow::refreshTitle);
  connect(player_, &PlayerEngine::mediaChanged, this, &RootWindow::refreshTitle);
  connect(player_, &PlayerEngine::controlsChanged, player_view_->transport(), &TransportBar::refresh);
  refreshTitle();
}

RootWindow::~RootWindow() = default;

void RootWindow::askHostKey() {
  const auto &q = shell_->hostKeyQuestion();
  if (!q || (hostKeyPrompt_ && hostKeyPrompt_->key() == q->key)) return;
  if (hostKeyPrompt_) hostKeyPrompt_->deleteLater();
  hostKeyPrompt_ = new HostKeyPrompt(q->key, qs(q->source.displayName + " \u2014 " + q->source.serverURL), this);
  connect(hostKeyPrompt_, &HostKeyPrompt::answered, shell_, [shell = shell_](bool trust) { shell->answerHostKey(trust); });
}

QWidget *RootWindow::page(tpshell::Section s) const { return stack_->widget(int(s)); }

void RootWindow::setSection(tpshell::Section s) {
  section_ = s;
  if (stack_->currentIndex() != int(s)) stack_->setCurrentIndex(int(s));
  if (sidebar_->currentRow() != int(s)) sidebar_->setCurrentRow(int(s));
  // Keys go to the player while it shows, also when the sidebar was clicked to get there.
  if (s == tpshell::Section::player) player_view_->setFocus(Qt::OtherFocusReason);
  refreshTitle();
}

void RootWindow::focusSection(tpshell::Section s) {
  if (s != section_) setSection(s);
  QWidget *p = page(s);
  if (auto *b = qobject_cast<BrowseView *>(p)) {
    b->focusContent();
    return;
  }
  if (s == tpshell::Section::player) {
    player_view_->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Another section: its first control that takes Tab.
  for (QWidget *x = p->nextInFocusChain(); x && x != p; x = x->nextInFocusChain())
    if (p->isAncestorOf(x) && x->isVisible() && x->isEnabled() && (x->focusPolicy() & Qt::TabFocus)) {
      x->setFocus(Qt::TabFocusReason);
      return;
    }
  p->setFocus(Qt::OtherFocusReason);
}

bool RootWindow::eventFilter(QObject *o, QEvent *e) {
  if (o == sidebar_ && e->type() == QEvent::KeyPress) {
    auto *k = static_cast<QKeyEvent *>(e);
    if (k->key() == Qt::Key_Tab && !(k->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
      focusSection(section_);
      return true;
    }
  }
  return QMainWindow::eventFilter(o, e);
}

QString RootWindow::windowSubtitle() const {
  const auto &l = shell_->localListing();
  if (l && section_ == tpshell::Section::browse) return qs(l->folder);
  if (!player_->title().isEmpty()) return "TARVEL PLAYER 2027";
  return QString();
}

void RootWindow::refreshTitle() {
  // X11 has no window subtitle: it follows the title after a dash.
  QString title = player_->title().isEmpty() ? QString("TARVEL PLAYER 2027") : player_->title();
  QString sub = windowSubtitle();
  QString full = sub.isEmpty() ? title : title + " \u2014 " + sub;
  if (windowTitle() != full) setWindowTitle(full);
}

bool RootWindow::startUpRan() { return g_startUpRan; }

void RootWindow::startUp() {
  if (g_startUpRan) return;
  g_startUpRan = true;
  shell_->templateShell().startUp();
  shell_->applyLaunchEnvironment();
  // A first start with nothing chosen shows the local videos folder.
  shell_->listDefaultFolderIfNothingOpen();
  if (auto s = tpshell::startSectionFromEnvironment()) setSection(*s);
  showStoreAlert();
}

// A damaged store file kept aside at start, or a store another player holds: said once, over
// the window, naming the copy or the folder.
void RootWindow::showStoreAlert() {
  if (shell_->storeAlert().empty()) return;
  const QString title =
      shell_->store().recoveryNotice().empty() ? tr("Settings will not be kept") : tr("Saved settings were damaged");
  auto *box = new QMessageBox(QMessageBox::Warning, title,
                              QString::fromStdString(shell_->storeAlert()), QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("storeAlert");
  box->open();
}

void RootWindow::showEvent(QShowEvent *e) {
  QMainWindow::showEvent(e);
  // Attaching opens the files that arrived before the window was up.
  DesktopIntegration::shared().attach(desktopShell_.get(), this);
  startUp();
}

void RootWindow::changeEvent(QEvent *e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange) {
    // Full screen is the picture and the sidebar; the bar's shortcuts stay on the window.
    if (menuBar_) menuBar_->setVisible(!isFullScreen());
    player_view_->transport()->refresh();
  }
  if (e->type() == QEvent::ActivationChange && !isActiveWindow()) player_view_->showCursor();
}

}  // namespace tpviews
