#include "player_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#include "agent_control_engine.h"
#include "agent_tool_operations.h"
#include "agent_window.h"
#include "desktop_integration.h"
#include "player_engine.h"
#include "player_view.h"
#include "player_command_handlers.h"
#include "root_window.h"
#include "sheet_host.h"
#include "shell_command_host.h"
#include "shell_state.h"
#include "single_instance.h"
#include "snapshot_hook.h"
#include "subtitle_operations.h"
#include "video_view.h"

namespace {
QList<QUrl> urls(const QStringList &paths) {
  QList<QUrl> out;
  for (const QString &p : paths) out << QUrl::fromLocalFile(p);
  return out;
}
}  // namespace

QStringList PlayerApp::localPaths(const QStringList &args) {
  QStringList out;
  for (const QString &a : args) {
    if (a.startsWith("file:")) {
      QUrl u(a);
      if (u.isLocalFile()) out << u.toLocalFile();
      continue;
    }
    if (a.isEmpty() || a.contains("://")) continue;
    out << QFileInfo(a).absoluteFilePath();
  }
  return out;
}

PlayerApp::PlayerApp() {
  shell_ = std::make_unique<tpshell::ShellState>([this] { return tpviews::makeViewPlatform(surface_); });
  player_ = &shell_->player();
  window_ = std::make_unique<tpviews::RootWindow>(shell_.get(), player_);
  surface_ = window_->playerView()->video();
  shell_->setFlash([](const std::string &t) { DesktopIntegration::shared().flash(QString::fromStdString(t)); });
  commands_ = std::make_unique<tpmenus::ShellCommandHost>(*shell_, DesktopIntegration::shared());
  tpmenus::installPlayerCommands(commands_.get());
  // The window levers of the agent operations (window capture, full screen, sheets).
  tpviews::installAgentWindowHooks(shell_.get());
  window_->sheetHost()->setSubtitleOperations(&commands_->subtitleOperations());
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s != Qt::ApplicationActive) window_->playerView()->showCursor();
  });
  connect(qApp, &QCoreApplication::aboutToQuit, this, &PlayerApp::teardown);
  // The online subtitle search of the launch hooks belongs to the command host.
  shell_->launchSubtitleSearch = [this](const std::string &query) {
    commands_->subtitleOperations().prepare();
    commands_->subtitleOperations().search(query, std::string("en"), 4);
  };
  // TP2027_SNAPSHOT_PATH: a picture of the window once its content has settled, then quit.
  tpviews::SnapshotHook::arm(window_.get());
}

PlayerApp::~PlayerApp() {
  teardown();
  tpshell::agentWindowHooks() = tpshell::AgentWindowHooks{};
  tpmenus::installPlayerCommands(nullptr);
  commands_.reset();
  window_.reset();
}

void PlayerApp::openEarly(const QStringList &files) {
  // The file the shell opens first: the first that is not a folder.
  for (const QUrl &u : urls(files)) {
    const QString path = u.toLocalFile();
    if (path.endsWith('/') || QFileInfo(path).isDir()) continue;
    PlayerEngine::openEarly(path);
    return;
  }
}

bool PlayerApp::claimOrHandOver(const QStringList &files) {
  QString store = QString::fromStdString(tpshell::ShellState::storeDirectory());
  instance_ = std::make_unique<SingleInstance>(store);
  if (!instance_->claim()) {
    if (SingleInstance::handOver(store, files)) {
      std::printf("%s\n", handOverLine(files.size()).toLocal8Bit().constData());
      std::fflush(stdout);
      return false;
    }
    std::fprintf(stderr, "TARVEL PLAYER 2027: another instance holds the store but did not answer\n");
  }
  connect(instance_.get(), &SingleInstance::filesReceived, this, [this](const QStringList &paths) {
    DesktopIntegration::shared().open(urls(paths));
    bringForward();
  });
  return true;
}

QString PlayerApp::handOverLine(qsizetype files) {
  if (files == 0) return "TARVEL PLAYER 2027 is already running: its window was brought forward";
  if (files == 1) return "TARVEL PLAYER 2027 is already running: the file was opened in the running player";
  return QString("TARVEL PLAYER 2027 is already running: the %1 files were handed to the running player").arg(files);
}

void PlayerApp::bringForward() {
  // A minimised or hidden window would stay out of sight: raising alone does not restore it.
  // Files that arrive before the window is up open with it, without taking the focus.
  if (!started_) return;
  QWidget *w = window_.get();
  if (w->isMinimized()) w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  w->raise();
  w->activateWindow();
}

void PlayerApp::start(const QStringList &files) {
  // Files handed over before the window is up wait in the desktop integration's pending
  // list; showing the window attaches it and opens them.
  DesktopIntegration::shared().open(urls(files));
  window_->show();
  started_ = true;
}

void PlayerApp::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  shell_->agentControl().stop();
  DesktopIntegration::shared().teardown();
  window_->playerView()->showCursor();
  player_->close();
  DesktopIntegration::shared().attach(nullptr, nullptr);
}
