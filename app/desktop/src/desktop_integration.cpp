/*
 * Connects the player with the desktop through one shared object. attach() binds it to a shell,
 * after which player snapshots decide whether the screen may blank, and an application-wide event
 * filter routes keys and tracks full screen. Files that arrive before a shell exists wait in
 * pendingURLs_ until attach() hands them over. Code that needs the shell asks shell(), which turns
 * null once the lifetime object is gone. Outcomes reach the user as toasts through flash(), and
 * changed() tells observers to read the state again.
 */
#include "desktop_integration.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTextEdit>
#include <QWidget>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mpris.h"
#include "now_playing.h"
#include "pip_controller.h"
#include "player_engine.h"
#include "sleep_inhibitor.h"

namespace {
constexpr const char *kAppName = "TARVEL PLAYER 2027";

// A number made of the whole text (C locale); surrounding spaces or other characters fail.
std::optional<double> whole_number(const char *text) {
  // An unset environment variable arrives as null. Leading space is refused here because strtod
  // would skip it; the cast is needed because isspace is undefined for negative char values.
  if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return std::nullopt;
  const char *end = nullptr;
  errno = 0;
  // strtod follows LC_NUMERIC, which Qt sets from the environment: read in the C locale.
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // uselocale affects this thread only. The old locale must be back in place before c is freed.
  // With a decimal comma in force, "1.5" would stop at the point and fail the whole-text test
  // below.
  locale_t old = uselocale(c);
  double v = std::strtod(text, const_cast<char **>(&end));
  uselocale(old);
  freelocale(c);
  // Refuses text without a number, trailing characters as in "5s", and "inf", "nan" or an overflow
  // such as "1e999".
  if (end == text || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Tells eventFilter() which focused widgets need plain keys for typing. A combo box counts only
// when its text can be edited.
bool is_text_widget(QWidget *w) {
  if (!w) return false;
  if (qobject_cast<QLineEdit *>(w) || qobject_cast<QTextEdit *>(w) || qobject_cast<QPlainTextEdit *>(w) ||
      qobject_cast<QAbstractSpinBox *>(w))
    return true;
  auto *combo = qobject_cast<QComboBox *>(w);
  return combo && combo->isEditable();
}

// "Show.S01.mkv" gives "Show.S01". ".hidden" stays whole, since its dot is at 0 and 0 > -1 + 1 is
// false; "a.b/c" stays whole because its dot lies before the slash.
QString without_extension(const QString &title) {
  qsizetype slash = title.lastIndexOf('/');
  qsizetype dot = title.lastIndexOf('.');
  // Only a dot inside the last path component, and not its first character, starts an extension.
  if (dot > slash + 1) return title.left(dot);
  return title;
}
}  // namespace

DesktopIntegration &DesktopIntegration::shared() {
  // Never deleted, so the destructor does not run at exit; giving back the sleep inhibition and
  // the event filter is the job of teardown().
  static DesktopIntegration *d = new DesktopIntegration();
  return *d;
}

DesktopIntegration::DesktopIntegration() : inhibitor_(std::make_unique<SleepInhibitor>()) {
  toastWork_.setSingleShot(true);
  connect(&toastWork_, &QTimer::timeout, this, [this] {
    toast_.reset();
    emit changed();
  });
  // The three platform steps get their real versions here; a test overwrites them after the first
  // call of shared().
  runPanel = [this](const PanelRequest &r) -> std::optional<QString> {
    // Parented to the window it is asked from, so it opens above it, also above a window
    // kept on top.
    QWidget *parent = activeWindow();
    QFileDialog dlg(parent, r.title);
    if (parent && parent->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
      dlg.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dlg.setLabelText(QFileDialog::Accept, r.prompt);
    dlg.setFileMode(r.folders ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (r.folders) dlg.setOption(QFileDialog::ShowDirsOnly);
    if (!r.nameFilters.isEmpty()) dlg.setNameFilters(r.nameFilters);
    if (r.startFolder) dlg.setDirectory(*r.startFolder);
    // exec() holds the caller in a nested event loop until the user decides. A cancel gives
    // nothing, and the callers then leave everything as it was.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    return dlg.selectedFiles().first();
  };
  startProcess = [](const QString &program, const QStringList &args, QString *error) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    qint64 pid = 0;
    // Detached, so that the new process outlives both this local QProcess and the application, as
    // relaunch() needs.
    if (p.startDetached(&pid)) return true;
    if (error) *error = p.errorString();
    return false;
  };
  quitApplication = [] { QCoreApplication::quit(); };
}

// Defined here because the header only forward-declares SleepInhibitor and MprisService, and
// unique_ptr needs the complete types to delete them.
DesktopIntegration::~DesktopIntegration() = default;

// ---- attach and file intake ---------------------------------------------------------------

void DesktopIntegration::attach(DesktopShell *shell, QObject *lifetime) {
  // Attaching the live shell again changes nothing. The test uses shell(), not shell_, so a new
  // shell at a dead one's address is still attached. A null shell passes on and detaches.
  if (shell && this->shell() == shell) return;
  shell_ = shell;
  lifetime_ = lifetime;
  // Without this the previous player's snapshots would go on calling followSnapshot().
  for (auto &c : bag_) QObject::disconnect(c);
  bag_.clear();
  // Forgets the last decision, so the first snapshot of the new player is acted on even if it asks
  // for the same.
  lastPreventValue_.reset();
  if (!shell) return;
  if (PlayerEngine *player = shell->player()) {
    player->setPictureInPicture(&PiPController::shared());
    bag_.push_back(connect(player, &PlayerEngine::snapshotChanged, this, [this] { followSnapshot(); }));
    followSnapshot();  // the current value at once
  }
  // Created at the first attach with a shell and kept for later ones. It is also the context
  // object of the connection below, so the captured pointer is not used after its end.
  if (!mpris_) {
    mpris_ = std::make_unique<MprisService>(NowPlayingCentre::shared());
    // The service appears once the remote commands exist (the first open).
    if (NowPlayingCentre::shared().installed())
      mpris_->registerOnBus();
    else
      connect(&NowPlayingCentre::shared(), &NowPlayingCentre::commandsInstalled, mpris_.get(),
              [m = mpris_.get()] { m->registerOnBus(); });
  }
  installKeyMonitor();
  if (!pendingURLs_.isEmpty()) {
    // The queue is emptied before the shell is called, so nothing that happens inside openLocal()
    // can find the same files still waiting.
    QList<QUrl> urls = std::move(pendingURLs_);
    pendingURLs_.clear();
    shell->openLocal(urls);
  }
  if (auto secs = whole_number(std::getenv("TP2027_SCREENSHOT_AFTER"))) {
    QPointer<DesktopIntegration> self(this);
    // Clamping to 0 through 1e6 seconds keeps the milliseconds within int: the largest value is
    // 1,000,000,000. A setting of 2.5 gives 2500 ms.
    QTimer::singleShot(int(std::max(0.0, std::min(*secs, 1e6)) * 1000), this, [self] {
      if (self) self->saveScreenshot();
    });
  }
  emit changed();
}

void DesktopIntegration::followSnapshot() {
  DesktopShell *s = shell();
  if (!s || !s->player()) return;
  const PlayerSnapshot &snap = s->player()->snapshot();
  // Not playing already covers the drained end and engine failures; the end-of-file flag also
  // rises when the last packet is read, seconds before the picture stops.
  bool want = snap.isOpen && snap.isPlaying;
  // An empty optional equals neither true nor false, so the first snapshot after attach() gets
  // through; later ones pass only when the wish changes, which spares the bus a call per snapshot.
  if (lastPreventValue_ == want) return;
  lastPreventValue_ = want;
  setPreventSleep(want);
}

// Only local files are kept. With a live shell they are opened and the window comes to the front;
// otherwise they queue in order of arrival for attach().
void DesktopIntegration::open(const QList<QUrl> &urls) {
  QList<QUrl> files;
  for (const QUrl &u : urls)
    if (u.isLocalFile()) files.append(u);
  if (files.isEmpty()) return;
  if (DesktopShell *s = shell()) {
    s->openLocal(files);
    if (QWidget *w = activeWindow()) {
      w->raise();
      w->activateWindow();
    }
    return;
  }
  pendingURLs_.append(files);
}

// The inhibition is dropped before the player closes, so a snapshot sent while closing finds
// nothing left to release. The id and the flag are reset, which makes those steps harmless on a
// second call.
void DesktopIntegration::teardown() {
  if (sleepAssertion_ != 0) {
    inhibitor_->release(sleepAssertion_);
    sleepAssertion_ = 0;
  }
  if (keyMonitor_) {
    qApp->removeEventFilter(this);
    keyMonitor_ = false;
  }
  if (DesktopShell *s = shell()) {
    s->stopAgentControl();
    if (PlayerEngine *p = s->player()) p->close();
  }
}

// ---- display sleep ---------------------------------------------------------------------------

void DesktopIntegration::setPreventSleep(bool on) {
  // Id 0 means nothing is held. Repeated calls with the same value neither stack inhibitions nor
  // release one twice, and an inhibit() that returned 0 is tried again on the next call with true.
  if (on) {
    if (sleepAssertion_ != 0) return;
    sleepAssertion_ = inhibitor_->inhibit(kAppName, QStringLiteral("TARVEL PLAYER 2027 is playing video"));
  } else if (sleepAssertion_ != 0) {
    inhibitor_->release(sleepAssertion_);
    sleepAssertion_ = 0;
  }
}

// ---- toasts and windows ----------------------------------------------------------------------

void DesktopIntegration::flash(const QString &text) {
  toast_ = text;
  // Starting a running timer restarts it: a toast shown 1000 ms after another stays its full 2200
  // ms and goes at 3200 ms.
  toastWork_.start(toastMs);
  emit changed();
}

QWidget *DesktopIntegration::activeWindow() const {
  // Qt reports no active window while another application has the focus. The fallback then takes a
  // visible top-level window, passing over picture-in-picture, which is not the main window.
  if (QWidget *w = QApplication::activeWindow()) return w;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isWindow() && !qobject_cast<PiPWindow *>(w)) return w;
  return nullptr;
}

bool DesktopIntegration::setFloating(bool on, QWidget *window) {
  // The mode is recorded even when there is no window to apply it to.
  isFloating_ = on;
  QWidget *w = window ? window : activeWindow();
  if (w) {
    // Read before the flag changes, because a window that was hidden must stay hidden.
    bool visible = w->isVisible();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible) w->show();  // changing the flags hides the window
  }
  flash(on ? QStringLiteral("Always on Top") : QStringLiteral("Normal Window"));
  emit changed();
  return isFloating_;
}

// isFullScreen_ is not touched here; the window's state change reaches eventFilter(), which calls
// recomputeFullScreen().
void DesktopIntegration::toggleFullScreen() {
  QWidget *w = activeWindow();
  if (!w) return;
  w->isFullScreen() ? w->showNormal() : w->showFullScreen();
}

// Restores the first full-screen window found and stops there.
void DesktopIntegration::exitFullScreen() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isFullScreen()) {
      w->showNormal();
      return;
    }
}

// True while at least one top-level window is full screen; changed() goes out only when that
// answer flips.
void DesktopIntegration::recomputeFullScreen() {
  bool any = false;
  for (QWidget *w : QApplication::topLevelWidgets()) any = any || w->isFullScreen();
  if (any == isFullScreen_) return;
  isFullScreen_ = any;
  emit changed();
}

// The new instance must be running before this one quits; otherwise the user keeps the player.
void DesktopIntegration::relaunch() {
  QStringList args = QCoreApplication::arguments();
  // The first argument is the program itself, which startProcess receives separately.
  if (!args.isEmpty()) args.removeFirst();
  QString error;
  if (!startProcess(QCoreApplication::applicationFilePath(), args, &error)) {
    flash(QStringLiteral("Relaunch failed: ") + (error.isEmpty() ? QStringLiteral("could not start") : error));
    return;
  }
  // Quitting waits for the event loop, so the caller of relaunch() returns first.
  QTimer::singleShot(0, this, [this] { quitApplication(); });
}

void DesktopIntegration::revealInFinder(const QString &path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Waits at most 2000 ms. An error reply or a timeout falls through to opening the containing
    // folder, without the file being selected.
    if (bus.call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage) return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// ---- key routing -----------------------------------------------------------------------------

void DesktopIntegration::installKeyMonitor() {
  // The flag keeps the filter from being installed twice; teardown() clears it, so a later
  // attach() can install it again.
  if (keyMonitor_ || !qApp) return;
  qApp->installEventFilter(this);
  keyMonitor_ = true;
}

// Sees the events of the whole application but only observes: it returns false on every path, so
// no event is swallowed. Its influence on keys comes from accepting the override.
bool DesktopIntegration::eventFilter(QObject *watched, QEvent *event) {
  switch (event->type()) {
    case QEvent::ShortcutOverride: {
      // Accepting the override sends the key to the focused widget instead of a shortcut.
      auto *e = static_cast<QKeyEvent *>(event);
      // Combinations with Ctrl, Alt or Meta remain shortcuts. Shift is left out, so capital
      // letters still reach a text field.
      if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
      auto *w = qobject_cast<QWidget *>(watched);
      if (!w || !w->window()) return false;
      QWidget *focus = w->window()->focusWidget();
      if (!focus) return false;
      bool vertical = e->key() == Qt::Key_Up || e->key() == Qt::Key_Down;
      // A list claims only Up and Down, leaving other plain keys to the shortcuts, while a text
      // widget claims every key that gets this far.
      if (qobject_cast<QAbstractItemView *>(focus)) {
        if (vertical) e->accept();
      } else if (is_text_widget(focus)) {
        e->accept();
      }
      return false;
    }
    case QEvent::WindowStateChange:
      if (auto *w = qobject_cast<QWidget *>(watched); w && w->isWindow()) recomputeFullScreen();
      return false;
    default:
      return false;
  }
}

// ---- screenshots -----------------------------------------------------------------------------

QString DesktopIntegration::screenshotTimeText(double x) {
  // Written as a negation so that NaN is caught along with negative values. screenshotFileName()
  // later turns the colon into a dot.
  if (!(x >= 0) || std::isinf(x)) return QStringLiteral("0:00");
  double t = std::trunc(x);
  // Converting a double beyond the range of long long is undefined, so huge values are capped
  // first.
  if (t > 9.0e15) t = 9.0e15;
  long long s = (long long)t;
  char buf[64];
  // 75.9 is cut to 75 and gives "01.15"; 3725 gives "1.02.05". Dots are used because the text goes
  // into a file name.
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%02lld.%02lld", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld.%02lld.%02lld", s / 3600, (s % 3600) / 60, s % 60);
  return QString::fromLatin1(buf);
}

QString DesktopIntegration::screenshotFileName(const QString &title, double position, const QDateTime &at) {
  QString t = without_extension(title);
  if (t.isEmpty()) t = QStringLiteral("TARVEL PLAYER");
  QString stamp = at.toString(QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"));
  QString name = t + " " + screenshotTimeText(position) + " " + stamp + ".png";
  // A slash from the title would otherwise be taken as a folder in the path. This runs on the
  // finished name, so it covers the time text too.
  name.replace('/', '-');
  name.replace(':', '.');
  return name;
}

QString DesktopIntegration::screenshotDirectory() {
  const char *env = std::getenv("TP2027_SCREENSHOT_DIR");
  // A variable that is set but empty counts as unset. The folder need not exist yet;
  // saveScreenshot() creates it.
  if (env && *env) return QString::fromLocal8Bit(env);
  QStringList pics = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
  QString base = pics.isEmpty() ? QDir::homePath() + "/Pictures" : pics.first();
  return base + "/TARVEL PLAYER 2027";
}

std::optional<QString> DesktopIntegration::saveScreenshot() {
  DesktopShell *s = shell();
  if (!s || !s->player()) return std::nullopt;
  PlayerEngine &player = *s->player();
  // The picture at the video's size, not at the size the window shows it.
  std::shared_ptr<const tpbk::Frame> frame = player.backend()->lastPresentedFullSize();
  // The shared pointer keeps this frame alive while it is written, even if the player moves on to
  // another.
  if (!frame || frame->width <= 0) {
    flash(QStringLiteral("No video frame to capture"));
    return std::nullopt;
  }
  QString folder = screenshotDirectory();
  QString name = screenshotFileName(player.title(), player.snapshot().position, QDateTime::currentDateTime());
  QString file = folder + "/" + name;
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) {
    flash(QStringLiteral("Screenshot failed: ") + QStringLiteral("the folder %1 could not be created").arg(folder));
    return std::nullopt;
  }
  QString error;
  if (!writeFramePng(*frame, file, &error)) {
    flash(QStringLiteral("Screenshot failed: ") + error);
    return std::nullopt;
  }
  // Set before flash(), whose changed() signal lets observers read the new path at once.
  lastScreenshot_ = file;
  flash(QStringLiteral("Saved ") + name);
  return file;
}

// ---- open panels -------------------------------------------------------------------------------

const QStringList &DesktopIntegration::subtitleExtensions() {
  static const QStringList exts = {"srt", "ass", "ssa", "vtt", "sub", "sup", "idx"};
  return exts;
}

// The system's MIME database comes first and the fixed list fills what it lacks; add() drops
// duplicates and keeps the order.
QStringList DesktopIntegration::mediaPatterns() {
  QStringList out;
  auto add = [&](const QString &p) {
    if (!out.contains(p)) out.append(p);
  };
  QMimeDatabase db;
  for (const QMimeType &t : db.allMimeTypes())
    if (t.name().startsWith("video/") || t.name().startsWith("audio/"))
      for (const QString &g : t.globPatterns()) add(g);
  for (const char *e : {"mp4", "mkv", "mov", "avi", "m4v", "ts", "m2ts", "webm", "wmv", "flv", "mpg", "mpeg", "mp3",
                        "flac", "aac", "m4a", "wav", "opus"})
    add(QStringLiteral("*.") + e);
  return out;
}

void DesktopIntegration::presentOpenFile(DesktopShell &shell) {
  PanelRequest r{QStringLiteral("Open Media File"), QStringLiteral("Play"), false,
                 {QStringLiteral("Media (%1)").arg(mediaPatterns().join(' '))}, shell.lastLocalFolder()};
  // Goes straight to the shell passed in, not through open(), so it does not depend on which shell
  // is attached.
  if (auto chosen = runPanel(r)) shell.openLocal({QUrl::fromLocalFile(*chosen)});
}

void DesktopIntegration::presentOpenFolder(DesktopShell &shell) {
  PanelRequest r{QStringLiteral("Open Folder"), QStringLiteral("Browse"), true, {}, shell.lastLocalFolder()};
  if (auto chosen = runPanel(r)) shell.openLocal({QUrl::fromLocalFile(*chosen)});
}

void DesktopIntegration::presentOpenSubtitle(DesktopShell &shell) {
  PlayerEngine *player = shell.player();
  QStringList globs;
  for (const QString &e : subtitleExtensions()) globs.append("*." + e);
  PanelRequest r{QStringLiteral("Load External Subtitle"), QStringLiteral("Load"), false,
                 {QStringLiteral("Subtitles (%1)").arg(globs.join(' '))}, std::nullopt};
  // A current URL without "://" is a plain path, so the panel starts beside that file:
  // "/media/a.mkv" gives "/media", and "/a.mkv", with its slash at 0, gives "/". For a stream or
  // no file, the last local folder is used.
  if (player && player->currentURL() && !player->currentURL()->contains("://")) {
    QString url = *player->currentURL();
    qsizetype slash = url.lastIndexOf('/');
    r.startFolder = slash > 0 ? url.left(slash) : QStringLiteral("/");
  } else {
    r.startFolder = shell.lastLocalFolder();
  }
  auto chosen = runPanel(r);
  if (!chosen || !player) return;
  // An empty result means failure, and the reason is then read from lastMenuError(). On success
  // the toast shows the returned number.
  if (auto n = player->addExternalSubtitle(*chosen, true))
    flash(QStringLiteral("Loaded subtitle ") + QFileInfo(*chosen).fileName() + " (#" + QString::number(*n) + ")");
  else
    flash(QStringLiteral("Subtitle load failed: ") + player->lastMenuError());
}
