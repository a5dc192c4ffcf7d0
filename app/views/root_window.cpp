#include "root_window.h"

#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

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

QString mediaFilter() {
  QStringList globs;
  for (const auto &e : tpshell::LocalMedia::audioVisualExtensions()) {
    globs << "*." + qs(e);
    globs << "*." + qs(e).toUpper();
  }
  return "Media files (" + globs.join(' ') + ");;All files (*)";
}

}  // namespace

RootWindow::RootWindow(tpshell::ShellState *shell, PlayerEngine *player, QWidget *parent)
    : QMainWindow(parent), shell_(shell), player_(player) {
  setMinimumSize(900, 620);
  resize(1180, 760);
  setAcceptDrops(true);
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
  sidebar_->setStyleSheet(QStringLiteral("QListWidget { background: black; color: %1; padding-top: 8px; }"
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
  actions.openFile = [this] { presentOpenFile(); };
  actions.openFolder = [this] { presentOpenFolder(); };
  actions.toggleFullScreen = [this] { toggleFullScreen(); };
  actions.isFullScreen = [this] { return isFullScreen(); };
  actions.saveScreenshot = [this] { saveScreenshot(); };
  player_view_ = new PlayerView(shell_, player_, actions, stack_);
  for (tpshell::Section s : tpshell::allSections())
    stack_->addWidget(s == tpshell::Section::player ? static_cast<QWidget *>(player_view_) : emptyPage(s, stack_));
  row->addWidget(sidebar_);
  row->addWidget(stack_, 1);
  setCentralWidget(central);
  sidebar_->setCurrentRow(0);
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int r) {
    if (r >= 0) setSection(tpshell::Section(r));
  });

  toastTimer_ = new QTimer(this);
  toastTimer_->setSingleShot(true);
  connect(toastTimer_, &QTimer::timeout, this, [this] {
    toast_.reset();
    player_view_->setToast(std::nullopt);
  });

  connect(shell_, &tpshell::ShellState::sectionRequestChanged, this, [this] {
    if (auto s = shell_->sectionRequest()) {
      setSection(*s);
      shell_->requestSection(std::nullopt);
    }
  });
  connect(shell_, &tpshell::ShellState::localListingChanged, this, &RootWindow::refreshTitle);
  connect(player_, &PlayerEngine::mediaChanged, this, &RootWindow::refreshTitle);
  connect(player_, &PlayerEngine::controlsChanged, player_view_->transport(), &TransportBar::refresh);
  refreshTitle();
}

RootWindow::~RootWindow() = default;

QWidget *RootWindow::page(tpshell::Section s) const { return stack_->widget(int(s)); }

void RootWindow::setSection(tpshell::Section s) {
  section_ = s;
  if (stack_->currentIndex() != int(s)) stack_->setCurrentIndex(int(s));
  if (sidebar_->currentRow() != int(s)) sidebar_->setCurrentRow(int(s));
  refreshTitle();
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
  // A first start with nothing chosen shows the local videos folder.
  shell_->listDefaultFolderIfNothingOpen();
  if (auto s = tpshell::startSectionFromEnvironment()) setSection(*s);
}

void RootWindow::showEvent(QShowEvent *e) {
  QMainWindow::showEvent(e);
  startUp();
}

void RootWindow::openFiles(const QStringList &paths) {
  std::vector<std::string> v;
  for (const QString &p : paths) v.push_back(p.toStdString());
  shell_->openLocal(v);
}

void RootWindow::presentOpenFile() {
  QString start = qs(shell_->localFolderForPanels());
  QString path = chooseForTests ? chooseForTests(false, start)
                                : QFileDialog::getOpenFileName(this, "Open Media File", start, mediaFilter());
  if (!path.isEmpty()) shell_->openLocal(path.toStdString());
}

void RootWindow::presentOpenFolder() {
  QString start = qs(shell_->localFolderForPanels());
  QString path = chooseForTests ? chooseForTests(true, start)
                                : QFileDialog::getExistingDirectory(this, "Open Folder", start);
  if (!path.isEmpty()) shell_->openLocal(path.toStdString());
}

void RootWindow::toggleFullScreen() {
  if (isFullScreen())
    showNormal();
  else
    showFullScreen();
}

void RootWindow::changeEvent(QEvent *e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange) player_view_->transport()->refresh();
  if (e->type() == QEvent::ActivationChange && !isActiveWindow()) player_view_->showCursor();
}

void RootWindow::flash(const QString &text) {
  toast_ = text;
  player_view_->setToast(text);
  toastTimer_->start(2200);
}

void RootWindow::saveScreenshot() {
  auto frame = player_->lastPresentedFrame();
  if (!frame) {
    flash("No video frame to capture");
    return;
  }
  QString dir = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (dir.isEmpty()) dir = QDir::homePath();
  QDir().mkpath(dir);
  QString name = "TARVEL PLAYER 2027 " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH.mm.ss") + ".png";
  QImage img(frame->bytes.data(), frame->width, frame->height, frame->stride, QImage::Format_RGB32);
  if (img.save(dir + "/" + name, "PNG"))
    flash("Saved " + name);
  else
    flash("Screenshot failed: cannot write " + dir + "/" + name);
}

void RootWindow::dragEnterEvent(QDragEnterEvent *e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void RootWindow::dropEvent(QDropEvent *e) {
  QStringList paths;
  for (const QUrl &u : e->mimeData()->urls())
    if (u.isLocalFile()) paths << u.toLocalFile();
  if (paths.isEmpty()) return;
  e->acceptProposedAction();
  openFiles(paths);
}

}  // namespace tpviews
