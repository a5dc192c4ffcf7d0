/*
 * Finds, loads and applies the template bundle and the player menu, and keeps what the shell
 * publishes about them. startUp() starts the handlers, configures the fetcher and loads from its
 * cache, else from the first readable bundle file; loadTemplates() can put a network refresh
 * before that. Bytes from any of these sources go to applyTemplateBundle(), which loads the engine
 * and, on success, the player menu. Errors and the parse version leave through optional hooks, and
 * signals tell observers to read the members again.
 */
#include "template_shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_queue.h"
#include "player_menu_state.h"
#include "template_engine.h"
#include "template_fetcher.h"

namespace tpmenus {
namespace {

// Kept per process rather than per object, so a second TemplateShell does not start up again.
bool g_startUpRan = false;

bool hasSuffix(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFile(const std::string &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// applicationDirPath() needs an application object. The empty answer without one makes the
// candidate lists leave out the shipped files.
std::string defaultExecutableDir() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath().toStdString();
  return {};
}

}  // namespace

// out is cleared first and filled only on success, so after a failure it is empty whatever it held
// before.
bool readTemplateFile(const std::string &path, std::string &out) {
  out.clear();
  if (path.empty()) return false;
  // O_NONBLOCK keeps open() from waiting on a pipe that has no writer; the type check below then
  // refuses the pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Only regular files: a device or a pipe could be endless.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxTemplateFileBytes) {
    ::close(fd);
    return false;
  }
  // Starts at the size fstat gave and grows by 65536 when full. For a 100-byte file the first read
  // can fill it, it grows to 65636, and the next read returns 0 and ends the loop.
  std::string buf;
  buf.resize(size_t(st.st_size));
  size_t got = 0;
  while (true) {
    if (got == buf.size()) {
      // The file may have grown since fstat; never past the cap.
      if (buf.size() >= kMaxTemplateFileBytes + 1) break;
      buf.resize(std::min(kMaxTemplateFileBytes + 1, buf.size() + 65536));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // The buffer may reach one byte past the cap, which is how a file of exactly the cap is told
  // from a bigger one.
  if (got > kMaxTemplateFileBytes) return false;
  buf.resize(got);
  out = std::move(buf);
  return true;
}

std::string shareDirectory(const std::string &executableDir) {
  return executableDir + "/../share/tarvelplayer2027";
}

// The environment value is listed even when empty: readTemplateFile() refuses an empty path and
// the loader goes on to the next candidate.
std::vector<std::string> templateBundleCandidates(const std::string &executableDir) {
  std::vector<std::string> out;
  if (const char *env = std::getenv("TP2027_TEMPLATE_BUNDLE")) out.emplace_back(env);
  if (!executableDir.empty()) {
    std::string shipped = shareDirectory(executableDir) + "/runtimetemplatebundle.txt";
    if (isFile(shipped)) out.push_back(shipped);
  }
  out.push_back("Resources/runtimetemplatebundle.txt");
  return out;
}

// In order of preference. A given path that cannot be read is no failure in itself, because
// loadPlayerMenu() then tries the rest.
std::vector<std::string> playerMenuCandidates(const std::optional<std::string> &given,
                                              const std::string &executableDir) {
  std::vector<std::string> out;
  if (given) out.push_back(*given);
  if (const char *env = std::getenv("TP2027_PLAYER_MENU"); env && *env) out.emplace_back(env);
  if (!executableDir.empty()) {
    std::string shipped = shareDirectory(executableDir) + "/playermenu.json";
    if (isFile(shipped)) out.push_back(shipped);
  }
  out.push_back("Resources/playermenu.json");
  return out;
}

std::string templateCacheDirectory() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (base.isEmpty()) base = QDir::homePath() + "/.cache";
  return (base + "/TARVEL PLAYER 2027/runtimetemplates").toStdString();
}

TemplateShell::TemplateShell(tpshell::TemplateEngine &templates, PlayerMenuState &menu, TemplateFetcher &fetcher,
                             Hooks hooks, QObject *parent)
    : QObject(parent),
      templates_(templates),
      menu_(menu),
      fetcher_(fetcher),
      hooks_(std::move(hooks)),
      executableDir_(defaultExecutableDir()) {}

// A failed load empties the template names but leaves the player menu JSON as it was. The version
// and the signal go out in both cases.
void TemplateShell::applyTemplateBundle(const std::string &bytes) {
  bundleLoaded_ = templates_.loadBundle(bytes, "en", platformName, formFactorName);
  if (bundleLoaded_) {
    if (hooks_.setTemplateError) hooks_.setTemplateError(std::nullopt);
    (void)loadPlayerMenu(std::nullopt);
    templateNames_.clear();
    for (auto &name : templates_.templateNames())
      if (hasSuffix(name, ".json")) templateNames_.push_back(std::move(name));
  } else {
    if (hooks_.setTemplateError) hooks_.setTemplateError(templates_.lastError());
    templateNames_.clear();
  }
  if (hooks_.setTemplateParseVersion) hooks_.setTemplateParseVersion(templates_.version());
  emit templatesChanged();
}

// Takes the first candidate that is readable and not empty. The JSON is stored and announced
// before the menu is built, so it stays published even if registerAndBuild() returns false.
bool TemplateShell::loadPlayerMenu(const std::optional<std::string> &path) {
  std::string text;
  bool found = false;
  for (const auto &candidate : playerMenuCandidates(path, executableDir_)) {
    if (readTemplateFile(candidate, text) && !text.empty()) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  playerMenuJSON_ = text;
  emit templatesChanged();
  return menu_.registerAndBuild(text, templates_);
}

void TemplateShell::configureFetcher() {
  std::string host = hooks_.templateServerURL ? hooks_.templateServerURL() : std::string();
  // The fetcher keeps its files in "runtimetemplates" below the folder it is given, and
  // makes neither: both are made here, private to the user.
  const QString folder = QString::fromStdString(templateCacheDirectory());
  const QString appCache = QFileInfo(folder).path();
  QDir().mkpath(folder);
  for (const QString &dir : {appCache, folder})
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  (void)fetcher_.configure(appCache, QString::fromStdString(host), QString());
}

// True means that bytes were found, not that they parsed: a bundle the engine refuses is reported
// through setTemplateError, and no further candidate is tried.
bool TemplateShell::loadFromCacheOrFiles() {
  if (fetcher_.restore()) {
    if (auto bytes = fetcher_.bundleBytes()) {
      applyTemplateBundle(bytes->toStdString());
      return true;
    }
  }
  std::string data;
  for (const auto &candidate : templateBundleCandidates(executableDir_)) {
    if (!readTemplateFile(candidate, data)) continue;
    applyTemplateBundle(data);
    return true;
  }
  if (hooks_.setTemplateError) hooks_.setTemplateError(std::string(noBundleError));
  return false;
}

bool TemplateShell::startUpRan() { return g_startUpRan; }

// The flag is set before the work, so a nested call returns at once. The fetcher is configured
// before the load, which asks it to restore its cache.
void TemplateShell::startUp() {
  if (g_startUpRan) return;
  g_startUpRan = true;
  (void)startHandlers(*this);
  configureFetcher();
  (void)loadFromCacheOrFiles();
}

// Without preferNetwork or a server URL, the load and done both run before this returns. Otherwise
// done runs later, after the new bundle or the fallback was applied.
void TemplateShell::loadTemplates(bool preferNetwork, std::function<void()> done) {
  configureFetcher();
  std::string host = hooks_.templateServerURL ? hooks_.templateServerURL() : std::string();
  // An empty host would make the fetcher fall back to its own default server.
  if (!preferNetwork || host.empty()) {
    (void)loadFromCacheOrFiles();
    if (done) done();
    return;
  }
  // The job captures the fetcher itself, not this, so it reads no member of the shell while off
  // the GUI thread.
  TemplateFetcher *fetcher = &fetcher_;
  EngineQueue::post<std::optional<QByteArray>>(
      EngineQueue::Lib::TemplateFetch, [fetcher] { return fetcher->refresh(); }, this,
      [this, done = std::move(done)](std::optional<QByteArray> bundle) {
        if (bundle)
          applyTemplateBundle(bundle->toStdString());
        else
          (void)loadFromCacheOrFiles();
        if (done) done();
      });
}

// An empty page is rendered as no page. The error hook is called after each render, with nullopt
// when the engine reports no error, so an old message goes away.
void TemplateShell::openTemplatePage(const std::string &page, const std::string &templateName) {
  templatePage_ = page;
  templatePageTemplate_ = templateName;
  templateNodes_ = templates_.render(templateName, page.empty() ? std::nullopt : std::optional<std::string>(page));
  const std::string &err = templates_.lastError();
  if (hooks_.setTemplateError) hooks_.setTemplateError(err.empty() ? std::nullopt : std::optional<std::string>(err));
  emit templatePageChanged();
}

void TemplateShell::setHandlerAlert(const std::string &text) {
  if (hooks_.setHandlerAlert) hooks_.setHandlerAlert(text);
}

void TemplateShell::setRegisteredHandlerCount(int count) {
  registeredHandlerCount_ = count;
  emit registeredHandlerCountChanged();
}

// The qualified name is needed: a plain invokeMenuHandler would find this member, which hides the
// free function.
MenuHandlerResult TemplateShell::invokeMenuHandler(const std::string &name, const std::string &parameter,
                                                   const tpshell::TemplateNode *node,
                                                   const std::optional<std::string> &section, bool showNotice) {
  return tpmenus::invokeMenuHandler(*this, name, parameter, node, section, showNotice);
}

}  // namespace tpmenus
