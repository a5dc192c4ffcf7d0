/*
 * Drives the diagnostics page, the remote page and the snapshot hook in-process and checks what
 * they show or write. The view tests start from a Fixture, which sets the environment before it
 * builds a real ShellState, then show a view and feed the shell real input: UDP datagrams, copied
 * plug-in libraries or rendered templates. A diagnostics document is text read at one moment, so
 * those tests choose it again or hide and show the view to get a new reading. The remote view
 * instead follows the listener while it stays on screen. Environment variables belong to the whole
 * process and outlive a test unless it unsets them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_control_card.h"
#include "diagnostics_view.h"
#include "linux_platform.h"
#include "protocol_registry.h"
#include "remote_engine.h"
#include "remote_test_support.h"
#include "remote_view.h"
#include "shell_state.h"
#include "snapshot_hook.h"
#include "template_engine.h"
#include "template_shell.h"
#include "theme.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "views_test_app.h"

using namespace tpviews;

namespace {

// Qt allows no widget before a QApplication exists, so the fixture and the hook test call this
// before anything else.
QApplication &app() { return viewsTestApp("tp_remote_views_tests"); }

const std::string kSecret = "view-test-secret";

// Members are destroyed in reverse order: the shell goes first, then the temporary directory that
// holds its store.
struct Fixture {
  tp_test::TempDir tmp{"tpviews-remote"};
  std::unique_ptr<tpshell::ShellState> shell;
  explicit Fixture(const std::function<void()> &beforeShell = {}) {
    app();
    // Both variables must be in place before the shell is built, so that it can find neither a
    // user's own store nor a desktop session bus.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    // Runs after the environment is set and before the shell exists. The fleet test uses this
    // moment to lay out its plug-ins and redirect the registry, since the shell made next reports
    // what was loaded.
    if (beforeShell) beforeShell();
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  }
};

bool waitUntil(const std::function<bool()> &ok, int ms = 8000) { return tptest::waitUntil(ok, ms); }

void save(QWidget *w, const char *file) {
  const char *env = std::getenv("TP2027_ARTIFACT_DIR");
  // An unset and an empty variable both fall back to the compiled-in directory. The null test
  // comes first because getenv returns null for an unset variable.
  const QString dir = env && *env ? QString(env) : QString(TP_ARTIFACTS);
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grab().save(dir + "/" + file));
}

}  // namespace

TEST(DiagnosticsView, DocumentsAsReadAtShowOrSegmentChange) {
  Fixture f;
  DiagnosticsView v(f.shell.get());
  v.resize(900, 900);
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  struct Case {
    DiagnosticsView::Doc doc;
    const char *title;
    std::optional<QString> text;  // none: whatever the engine holds
  };
  const Case cases[] = {
      {DiagnosticsView::Doc::home, "home rows", QString("{}")},
      {DiagnosticsView::Doc::templates, "template render", std::nullopt},
      {DiagnosticsView::Doc::listing, "listing server", QString("{}")},
      {DiagnosticsView::Doc::remote, "remote status", QString("listening=false port=0 device=")},
      {DiagnosticsView::Doc::bundle, "bundle cache", std::nullopt},
  };
  EXPECT_EQ(v.document(), DiagnosticsView::Doc::home);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(DiagnosticsView::docTitle(c.doc), c.title);
    EXPECT_EQ(DiagnosticsView::docNamed(c.title), c.doc);
    v.setDocument(c.doc);
    if (c.text) EXPECT_EQ(v.text(), *c.text);
    // The label shows a dash for an empty document. Deriving the expectation from text() lets the
    // check hold also for the documents whose content is not fixed in the table.
    EXPECT_EQ(v.documentLabel()->text(), v.text().isEmpty() ? QString::fromUtf8("\u2014") : v.text());
  }
  // The lookup by title is case-sensitive: one capital letter is enough to find nothing.
  EXPECT_EQ(DiagnosticsView::docNamed("Home rows"), std::nullopt);

  // The remote line follows the listener only when read again.
  v.setDocument(DiagnosticsView::Doc::remote);
  // Port 0 lets the system pick a free port, so the real number has to be read back with
  // boundPort.
  ASSERT_TRUE(f.shell->remote().start(0, kSecret));
  const QString port = QString::number(f.shell->remote().boundPort());
  EXPECT_EQ(v.text(), "listening=false port=0 device=");
  v.hide();
  v.show();
  EXPECT_EQ(v.text(), "listening=true port=" + port + " device=");
  // The device code travels under the key DeivceCode, spelled so; its value is what the document
  // shows after device= at its next reading.
  ASSERT_TRUE(tp_test::sendUDP(f.shell->remote().boundPort(),
                               tp_test::remoteDatagram(kSecret, R"({"Command":"Ping","DeivceCode":"DIAG-1"})")));
  // The datagram arrives asynchronously. Choosing the document before it is counted could read the
  // old state and leave device= empty.
  ASSERT_TRUE(waitUntil([&] { return f.shell->remote().state().datagrams == 1; }));
  // Choosing the document that is already chosen reads it again too, so no hide and show is needed
  // here.
  v.setDocument(DiagnosticsView::Doc::remote);
  EXPECT_EQ(v.text(), "listening=true port=" + port + " device=DIAG-1");
  save(&v, "diagnostics-remote-status.png");

  // The statistics line: hidden while empty or "{}".
  for (auto [stats, shown] : {std::pair<const char *, bool>{"", false}, {"{}", false}, {"{\"rows\":3}", true}}) {
    f.shell->setHome({}, stats);
    EXPECT_EQ(v.statsLabel()->isVisible(), shown) << stats;
  }
}

// An installed layout with two of the plug-ins absent from every place the registry
// looks: the fleet shows them crossed out with their error, the badge turns orange.
TEST(DiagnosticsView, FleetWithTwoPluginsMissing) {
  tp_test::TempDir prefix("tpviews-prefix");
  // The registry is told only the bin directory below, and reaches the plug-ins through the lib
  // directory beside it. Both must therefore share one prefix.
  const std::filesystem::path bin = prefix.path + "/bin", plugins = prefix.path + "/lib/tarvelplayer/protocols";
  const std::set<QString> removed = {"NFS", "WebDAV"};
  Fixture f([&] {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(plugins);
    for (const ProtocolClientSpec &row : ProtocolRegistry::fleetSpecs()) {
      // Two of the eleven types are left out, so nine libraries are copied and the badge must read
      // 9/11.
      if (removed.count(row.runtimeType)) continue;
      const std::string file = ProtocolRegistry::libraryFileName(row.stem).toStdString();
      std::filesystem::copy_file(std::string(TP_BUILD_DIR) + "/libs/" + row.stem.toStdString() + "/" + file,
                                 plugins / file);
    }
    // A directory named by the environment could otherwise supply the two libraries that have to
    // be absent.
    unsetenv(ProtocolRegistry::kFrameworksDirVar);
    ProtocolRegistry::setExecutableDirForTesting(QString::fromStdString(bin.string()));
  });
  DiagnosticsView v(f.shell.get());
  v.resize(900, 1000);
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));

  EXPECT_EQ(v.fleetBadge()->text(), "9/11 loaded");
  EXPECT_EQ(v.fleetBadge()->tint(), Theme::orange());
  EXPECT_EQ(f.shell->versions().protocolClients, "9/11");
  const auto &statuses = f.shell->protocolStatuses();
  // Fatal, because an empty list would let the loop below pass without checking a single row.
  ASSERT_EQ(statuses.size(), 11);
  for (const ProtocolLoadStatus &st : statuses) {
    SCOPED_TRACE(st.runtimeType.toStdString());
    QWidget *row = v.fleetRows()->findChild<QWidget *>("fleet-" + st.runtimeType);
    ASSERT_NE(row, nullptr);
    const bool gone = removed.count(st.runtimeType) > 0;
    EXPECT_EQ(st.loaded, !gone);
    EXPECT_NE(row->findChild<QLabel *>(gone ? "missing" : "loaded"), nullptr);
    const QString detail = row->findChild<QLabel *>("detail")->text();
    if (gone) {
      // Checked before the comparison, since an empty error beside an empty detail label would
      // otherwise count as a match.
      EXPECT_FALSE(st.error.isEmpty());
      EXPECT_EQ(detail, st.error);
    } else {
      EXPECT_EQ(detail, "v" + st.version);
      // Both sides are made canonical so that a symbolic link in the temporary path does not
      // matter. The parent directory proves that the library came from the copied layout and not
      // from the build tree.
      EXPECT_EQ(std::filesystem::canonical(st.path.toStdString()).parent_path(), std::filesystem::canonical(plugins))
          << st.path.toStdString();
    }
  }
  save(&v, "diagnostics-fleet-9-of-11.png");
  EXPECT_EQ(DiagnosticsView::fleetText(11, 11), "11/11 loaded");
}

// The rendered pages' JSON has few spaces: after a settings page and a player-menu render
// the page still fits the window (no sideways scrolling, the badges in view) and the long
// document wraps instead.
TEST(DiagnosticsView, LongDocumentsWrapWithinTheWindow) {
  Fixture f;
  f.shell->templateShell().setExecutableDirectory(std::string(TP_BUILD_DIR) + "/app");
  f.shell->templateShell().loadTemplates(false);
  ASSERT_TRUE(f.shell->templateShell().bundleLoaded());
  DiagnosticsView v(f.shell.get());
  v.resize(760, 700);
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  struct Render {
    const char *name;
    // A fatal assertion inside run leaves only the lambda: the failure is recorded, but the loop
    // body goes on.
    std::function<void()> run;
  };
  const Render renders[] = {
      {"settings page", [&] { f.shell->templateShell().openTemplatePage("", "settings.json"); }},
      {"player menu", [&] { ASSERT_FALSE(f.shell->templates().renderPage("playermenu.json", std::nullopt, -1).empty()); }},
  };
  for (const Render &r : renders) {
    SCOPED_TRACE(r.name);
    r.run();
    // Chosen anew after each render, because the text is taken at that moment and would otherwise
    // still be the earlier one.
    v.setDocument(DiagnosticsView::Doc::templates);
    ASSERT_GT(v.text().size(), 2000) << "a long document";
    // Layout work is done by posted events; sizes measured before they run could belong to the
    // previous text.
    QApplication::processEvents();
    EXPECT_LE(v.widget()->width(), v.viewport()->width());
    EXPECT_FALSE(v.horizontalScrollBar()->isVisible());
    // The badge sits deep inside the scrolled page, so its corner is mapped to the view's
    // coordinates before it is compared with the viewport.
    const QRect badge(v.fleetBadge()->mapTo(&v, QPoint(0, 0)), v.fleetBadge()->size());
    EXPECT_LE(badge.right(), v.viewport()->width()) << "11/11 loaded is off-screen";
    EXPECT_EQ(v.documentLabel()->text(), v.text()) << "shown as read";
    // Wrapped: many more lines than the document has.
    EXPECT_GT(v.documentLabel()->height(), 20 * v.documentLabel()->fontMetrics().lineSpacing());
  }
  save(&v, "diagnostics-template-render.png");
}

TEST(RemoteView, ShowsTheListenerAndTheLastPeer) {
  Fixture f;
  auto &remote = f.shell->remote();
  RemoteView v(f.shell.get());
  v.resize(760, 700);
  // Not listening: stopped, and nothing from a peer.
  EXPECT_EQ(v.statusBadge()->text(), "stopped");
  EXPECT_EQ(v.statusBadge()->tint(), Theme::tertiary());
  EXPECT_EQ(v.peerTitle()->text(), "no peer yet");
  EXPECT_EQ(v.playBadge()->text(), "paused");
  EXPECT_EQ(v.lastLine()->text(), QString::fromUtf8("last: \u2014 \u00b7 datagrams 0"));
  ASSERT_TRUE(remote.start(0, kSecret));  // already listening: showing starts nothing more
  const int port = remote.boundPort();
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  EXPECT_EQ(remote.boundPort(), port);
  EXPECT_EQ(v.statusBadge()->text(), "listening :" + QString::number(port));
  EXPECT_FALSE(v.deviceBadge()->isVisible());
  EXPECT_FALSE(v.errorLine()->isVisible());
  EXPECT_FALSE(v.uriLine()->isVisible());
  EXPECT_EQ(v.vocabularyHeading()->text(), "COMMAND VOCABULARY (41)");
  // Fatal, because front and back below must not be called on an empty list.
  ASSERT_EQ(v.vocabularyCells().size(), 41u);
  EXPECT_EQ(v.vocabularyCells().front()->text(), "TogglePlayPause");
  EXPECT_EQ(v.vocabularyCells().back()->text(), "PlayUri");
  EXPECT_GE(v.vocabularyColumns(), 2);
  ASSERT_NE(v.agentSlot(), nullptr);
  ASSERT_EQ(v.agentSlot()->count(), 1);
  EXPECT_NE(qobject_cast<AgentControlCard *>(v.agentSlot()->itemAt(0)->widget()), nullptr);

  // The steps share one listener and one view, so their order matters: datagrams is a running
  // total, and the refused last step must leave the title, the badge and the count of 3 from the
  // step before it.
  struct Step {
    std::string secret, json;
    QString title, play, uri, device, error;
    int64_t datagrams;
  };
  const Step steps[] = {
      {kSecret,
       R"({"Command":"CurrentState","State":1,"Uri":"smb://nas/Movies/Big Film.mkv","DeivceCode":"TV-42"})",
       "Big Film.mkv", "playing", "smb://nas/Movies/Big Film.mkv", "TV-42", "", 1},
      // No URI: no peer title, no URI line; a state other than 1 is paused.
      {kSecret, R"({"Command":"Pause","State":2})", "no peer yet", "paused", "", "", "", 2},
      {kSecret, R"({"Command":"Play","State":1,"Uri":""})", "", "playing", "", "", "", 3},
      {"wrong", R"({"Command":"Stop"})", "", "playing", "", "", "ERR_UNAUTHENTICATED", 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.json);
    // Error and count are noted before sending. An accepted datagram raises the count and a
    // refused one changes the error, so either ends the wait. Two steps in a row refused with the
    // same error would meet neither condition and run into the timeout.
    const std::string before = remote.lastError();
    const int64_t n = remote.state().datagrams;
    ASSERT_TRUE(tp_test::sendUDP(port, tp_test::remoteDatagram(s.secret, s.json)));
    // The view follows the listener's change signal, without being shown again.
    ASSERT_TRUE(waitUntil([&] { return remote.state().datagrams > n || remote.lastError() != before; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(v.peerTitle()->text(), s.title);
    EXPECT_EQ(v.playBadge()->text(), s.play);
    EXPECT_EQ(v.uriLine()->isVisible(), !s.uri.isEmpty());
    if (!s.uri.isEmpty()) EXPECT_EQ(v.uriLine()->text(), s.uri);
    EXPECT_EQ(v.deviceBadge()->isVisible(), !s.device.isEmpty());
    if (!s.device.isEmpty()) EXPECT_EQ(v.deviceBadge()->text(), s.device);
    EXPECT_EQ(v.errorLine()->isVisible(), !s.error.isEmpty());
    EXPECT_EQ(v.errorLine()->text(), s.error);
    EXPECT_TRUE(v.lastLine()->text().endsWith("datagrams " + QString::number(s.datagrams)));
    if (s.datagrams == 1) save(&v, "remote-one-datagram.png");
  }
  save(&v, "remote-refused.png");
}

// The hook in-process, fired at once: it reads the variable when it fires, writes what
// it can and quits; without the variable, or without a window picture, it does nothing.
TEST(SnapshotHook, FiresOnceAndQuitsOnlyWithAPicture) {
  app();
  tp_test::TempDir tmp("tpviews-snapshot");
  const std::string existing = tmp.path + "/old.png";
  // The temporary stream closes the file at the end of this statement. The content is no image, so
  // the file can load as a picture later only if the hook has replaced it.
  std::ofstream(existing) << "not a picture";
  struct Case {
    const char *what;
    // No value means the variable is unset, which differs from a variable set to an empty string:
    // the first does not quit, the second does.
    std::optional<std::string> path;
    bool sized;  // the window has a size
    bool quits, written;
  };
  const Case cases[] = {
      {"no variable", std::nullopt, true, false, false},
      {"written", tmp.path + "/window.png", true, true, true},
      {"existing file replaced", existing, true, true, true},
      {"unwritable folder", tmp.path + "/missing/window.png", true, true, false},
      {"empty path", std::string(), true, true, false},
      {"no picture", tmp.path + "/empty.png", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path) setenv(SnapshotHook::kPathVar, c.path->c_str(), 1);
    else unsetenv(SnapshotHook::kPathVar);
    QWidget w;
    w.setStyleSheet("background: rgb(10, 200, 30);");
    w.resize(c.sized ? QSize(320, 200) : QSize(0, 0));
    if (c.sized) w.show();
    int quits = 0;
    // The callback counts instead of ending the application, so the remaining cases can run in the
    // same process.
    SnapshotHook::arm(&w, 0, [&] { ++quits; });
    // A timer of 0 ms fires from the event loop, not from arm. The additional passes give a second
    // firing the chance to show up as a count of 2.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(quits, c.quits ? 1 : 0);
    if (c.path && !c.path->empty()) {
      QImage img(QString::fromStdString(*c.path));
      EXPECT_EQ(!img.isNull(), c.written);
      // A grab has the widget's size times the device pixel ratio, so this equality holds for a
      // ratio of 1.
      if (c.written) EXPECT_EQ(img.size(), QSize(320, 200));
    }
  }
  unsetenv(SnapshotHook::kPathVar);
}

// Showing starts a listener that does not listen; a failed start is tried again at the
// next showing, a running one is left alone.
TEST(RemoteView, EachShowingStartsAListenerThatIsNotListening) {
  Fixture f;
  // Occupies a loopback UDP port for the first half of the test. The port field stays 0, so the
  // system picks the number and getsockname reports it.
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr *>(&a), &al), 0);
  const int port = ntohs(a.sin_port);

  RemoteView v(f.shell.get(), nullptr, port);
  v.resize(700, 500);
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  EXPECT_FALSE(f.shell->remote().listening());
  EXPECT_EQ(v.statusBadge()->text(), "stopped");
  EXPECT_TRUE(v.errorLine()->isVisible());
  EXPECT_EQ(v.errorLine()->text(), "ERR_BIND");
  EXPECT_EQ(v.errorLine()->palette().color(QPalette::WindowText), Theme::orange());
  save(&v, "remote-port-taken.png");

  ::close(holder);
  // The port is free now, but the view tries again only when it is shown, hence the hide and show.
  v.hide();
  v.show();
  ASSERT_TRUE(f.shell->remote().listening());
  EXPECT_EQ(v.statusBadge()->text(), "listening :" + QString::number(port));
  EXPECT_FALSE(v.errorLine()->isVisible());
  int changes = 0;
  // Connected only after the successful start, so that the count covers nothing but the next
  // showing.
  QObject::connect(&f.shell->remote(), &tpshell::RemoteEngine::changed, [&] { ++changes; });
  v.hide();
  v.show();
  EXPECT_EQ(changes, 0);  // no second start
  EXPECT_EQ(f.shell->remote().boundPort(), port);
}
