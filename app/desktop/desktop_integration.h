// The application's meeting points with the desktop: files handed over by a drop or the
// command line, no screen blanking while video plays, window modes, toasts, key routing,
// relaunch, screenshots and the open panels.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop_shell.h"
#include "frame_png.h"

class QWidget;
class SleepInhibitor;
class MprisService;

class DesktopIntegration : public QObject {
  Q_OBJECT

 public:
  static DesktopIntegration &shared();

  // ---- published state ----
  bool isFullScreen() const { return isFullScreen_; }
  bool isFloating() const { return isFloating_; }
  const std::optional<QString> &lastScreenshot() const { return lastScreenshot_; }
  const std::optional<QString> &toast() const { return toast_; }
  DesktopShell *shell() const { return lifetime_ ? shell_ : nullptr; }
  const QList<QUrl> &pendingURLs() const { return pendingURLs_; }
  uint32_t sleepAssertion() const { return sleepAssertion_; }

  // ---- operations (main thread) ----
  // lifetime: the object that owns the shell state; once it is gone the shell reads as none.
  void attach(DesktopShell *shell, QObject *lifetime);
  void open(const QList<QUrl> &urls);
  void teardown();
  void setPreventSleep(bool on);
  bool holdsSleepAssertion() const { return sleepAssertion_ != 0; }
  void flash(const QString &text);
  QWidget *activeWindow() const;
  bool setFloating(bool on, QWidget *window = nullptr);
  bool toggleCompactOverlay(QWidget *window = nullptr) { return setFloating(!isFloating_, window); }
  void toggleFullScreen();
  void exitFullScreen();
  void relaunch();
  void revealInFinder(const QString &path);

  // ---- screenshots ----
  std::optional<QString> saveScreenshot();
  static QString screenshotDirectory();
  static QString screenshotTimeText(double seconds);
  static QString screenshotFileName(const QString &title, double position, const QDateTime &at);

  // ---- open panels ----
  struct PanelRequest {
    QString title, prompt;
    bool folders = false;
    QStringList nameFilters;
    std::optional<QString> startFolder;
  };
  void presentOpenFile(DesktopShell &shell);
  void presentOpenFolder(DesktopShell &shell);
  void presentOpenSubtitle(DesktopShell &shell);
  static const QStringList &subtitleExtensions();
  // The media panel's patterns: video and audio types, then the listed extensions.
  static QStringList mediaPatterns();

  // Replaceable platform steps (tests put fakes here).
  std::function<std::optional<QString>(const PanelRequest &)> runPanel;
  std::function<bool(const QString &program, const QStringList &args, QString *error)> startProcess;
  std::function<void()> quitApplication;

  static constexpr int toastMs = 2200;

 signals:
  void changed();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  DesktopIntegration();
  ~DesktopIntegration() override;
  void recomputeFullScreen();
  void followSnapshot();
  void installKeyMonitor();

  bool isFullScreen_ = false;
  bool isFloating_ = false;
  std::optional<QString> lastScreenshot_;
  std::optional<QString> toast_;
  DesktopShell *shell_ = nullptr;
  QPointer<QObject> lifetime_;
  std::vector<QMetaObject::Connection> bag_;
  std::optional<bool> lastPreventValue_;
  uint32_t sleepAssertion_ = 0;
  QList<QUrl> pendingURLs_;
  bool keyMonitor_ = false;
  QTimer toastWork_;
  std::unique_ptr<SleepInhibitor> inhibitor_;
  std::unique_ptr<MprisService> mpris_;
};
