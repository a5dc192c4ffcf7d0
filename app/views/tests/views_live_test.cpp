// The window as a user meets it with real servers on loopback: the SFTP host-key
// question in the add-source sheet and the changed-key warning over the window, an
// alert raised while another section shows, and an item that resumes where it stopped.
// Each case leaves the window's picture in the artifacts folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <filesystem>
#include <functional>

#include "add_source_sheet.h"
#include "host_key_prompt.h"
#include "menu_bar.h"
#include "protocol_stream_bridge.h"
#include "relay.h"
#include "player_engine.h"
#include "player_view.h"
#include "root_window.h"
#include "settings_view.h"
#include "shell_state.h"
#include "smbd.h"
#include "sshd.h"
#include "tp_hostile_http.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "video_view.h"
#include "views_test_app.h"

using namespace tpviews;
using tpshell::Section;
namespace fs = std::filesystem;

namespace {

// Qt needs a QApplication before the first widget exists, so Window's constructor calls this ahead
// of everything else it builds.
QApplication &app() { return viewsTestApp("tp_views_live_tests"); }

// Keeps the event loop running while it waits and gives false when the time is up, so the caller
// decides whether that ends the test. With a predicate that never holds it is a plain pause during
// which the window stays alive, as the outage case uses it.
bool waitFor(const std::function<bool()> &pred, int ms = 20000) { return tptest::waitUntil(pred, ms); }

void save(QWidget *w, const char *file) {
  // A folder named in the environment wins over the one compiled in.
  const QString dir = qEnvironmentVariableIsSet("TP2027_ARTIFACT_DIR") ? qEnvironmentVariable("TP2027_ARTIFACT_DIR")
                                                                       : QString(TP_ARTIFACTS);
  QDir().mkpath(dir);
  // grab() draws the widget with its children, so a sheet, prompt or alert inside the window is in
  // the picture too. A picture that cannot be written marks the test as failed but lets it run on.
  EXPECT_TRUE(w->grab().save(dir + "/" + file));
}

// Makes 20 s of test pattern at 25 frames a second with a key frame at least every 25 frames, so
// one is never more than a second from a seek's target. The path goes into the shell command
// between single quotes and must not contain one itself. The ASSERT at the end leaves only this
// helper; the calling test runs on with the failure recorded.
void makeClip(const std::string &path) {
  fs::create_directories(fs::path(path).parent_path());
  int rc = -1;
  const std::string out = tp_test::run_command(
      std::string(TP_FFMPEG) +
          " -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=20 "
          "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + path + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << "ffmpeg must run: " << out;
}

// The window over a shell with a store and cache of its own. The temporary folder is declared
// first and so is destroyed last, after everything that may still use files in it. The platform
// callback holds this object's address, so a Window must stay where it was built.
struct Window {
  tp_test::TempDir tmp{"tpviews-live"};
  std::unique_ptr<tpshell::ShellState> shell;
  VideoView *surface = nullptr;
  std::unique_ptr<RootWindow> window;
  Window() {
    app();
    // The variables are set before the shell is built, so that what it reads and writes goes to
    // this test's folder and not to the user's own store.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    // No socket exists at this address, so a connection to the session bus fails instead of
    // reaching the desktop the tests run on.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    unsetenv("TP2027_PROTOCOL_FRAMEWORKS_DIR");  // the plug-ins of this build tree
    // The lambda reads the surface member when it is called, not now: the member is null until the
    // window below has made its video view.
    shell = std::make_unique<tpshell::ShellState>([this] { return makeViewPlatform(surface); });
    window = std::make_unique<RootWindow>(shell.get(), &shell->player());
    surface = window->playerView()->video();
    window->resize(1180, 760);
    window->show();
    QCoreApplication::processEvents();
  }
  // The window was given plain pointers to the shell and its player, so it goes before the shell
  // that owns them. The variables are cleared only once both are gone.
  ~Window() {
    shell->player().close();
    window.reset();
    shell.reset();
    unsetenv("TP2027_STORE_DIR");
    unsetenv("XDG_CACHE_HOME");
  }
  // Gives the first child of type T that is really on screen, by object name if one is given; a
  // null name matches any. Hidden widgets are passed over, since a dismissed prompt or alert may
  // stay in the widget tree for a while. Null means that none shows.
  template <class T>
  T *visible(const char *name = nullptr) const {
    for (T *w : window->findChildren<T *>(name ? QString::fromLatin1(name) : QString()))
      if (w->isVisible()) return w;
    return nullptr;
  }
  // The pointer leads into the current listing, so use it or copy the item before another folder
  // is listed. Null means that no entry has this name.
  const tpshell::BrowseItem *entry(const std::string &name) const {
    for (const tpshell::BrowseItem &b : shell->listing())
      if (b.name == name) return &b;
    return nullptr;
  }
  // An empty listing counts as a failure, even without an error. It judges whatever listing is
  // there once the shell is not busy, so call it right after the connect or openFolder it is meant
  // for.
  bool listed() {
    return waitFor([this] { return !shell->busy(); }) && !shell->listing().empty();
  }
};

// Several labels may share one object name: the changed-key warning has two fingerprints, told
// apart by index. Too high an index gives an empty text, so the comparison fails instead of the
// test crashing.
QString labelText(QWidget *in, const char *name, int index = 0) {
  const auto all = in->findChildren<QLabel *>(QString::fromLatin1(name));
  return index < all.size() ? all[index]->text() : QString();
}

}  // namespace

TEST(ViewsLive, SftpKeyIsAskedInTheSheetAndAChangedKeyOnlyWarns) {
  tp_test::TempDir keys("tpviews-sftp-keys");
  const std::string fp = sftpc_test::make_host_key(keys / "host");
  const std::string fp2 = sftpc_test::make_host_key(keys / "other");
  ASSERT_FALSE(fp.empty());
  ASSERT_FALSE(fp2.empty());
  // Two servers with different keys: the source is first trusted against sshd, and impostor later
  // plays the same server after its key changed. Only sshd's folder gets the clip.
  sftpc_test::Sshd sshd, impostor;
  ASSERT_TRUE(sshd.start(keys / "host")) << tp_test::read_file(sshd.run / "sshd.log");
  ASSERT_TRUE(impostor.start(keys / "other")) << tp_test::read_file(impostor.run / "sshd.log");
  const std::string media = sshd.run / "media";
  makeClip(media + "/Clip.mkv");

  Window w;
  w.shell->setShowAddSourceSheet(true);
  auto *sheet = w.window->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  sheet->selectKind(tpshell::ProtocolKind::sftp);
  auto fields = sheet->findChildren<QLineEdit *>();
  sheet->findChild<QLineEdit *>("field-url")->setText(
      QString::fromStdString("sftp://127.0.0.1:" + std::to_string(sshd.port)));
  // These fields are recognised by their placeholder or by their hidden echo, and those not on
  // screen are skipped. The password is tested before "optional", so that a password field with
  // that placeholder would still not receive the user name.
  for (QLineEdit *e : fields) {
    if (!e->isVisible()) continue;
    if (e->placeholderText() == "Initial path (e.g. /)") e->setText(QString::fromStdString(media));
    else if (e->echoMode() == QLineEdit::Password) e->setText(sftpc_test::kPass);
    else if (e->placeholderText() == "optional") e->setText(sftpc_test::kUser);
  }
  QTest::mouseClick(sheet->findChild<QPushButton *>("validate"), Qt::LeftButton);
  // The question comes only after the server has answered with its key, so the test waits for the
  // prompt. If none appears, the form's own message tells why.
  ASSERT_TRUE(waitFor([&] { return sheet->findChild<HostKeyPrompt *>() != nullptr; }))
      << sheet->form().validationMessage.value_or("");
  auto *prompt = sheet->findChild<HostKeyPrompt *>();
  EXPECT_EQ(labelText(prompt, "host-key-fingerprint").toStdString(), fp);
  EXPECT_TRUE(prompt->findChild<QPushButton *>("host-key-trust"));
  // The long "not trusted yet" banner behind the prompt shows whole as soon as it is
  // there: as tall as its text needs at its width, above the buttons.
  auto *banner = sheet->findChild<QLabel *>("validation-banner");
  auto *validate = sheet->findChild<QPushButton *>("validate");
  ASSERT_TRUE(banner && validate);
  // The banner must name the same fingerprint as the prompt, so the user can compare the key in
  // either place.
  EXPECT_NE(banner->text().toStdString().find(fp), std::string::npos);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_GE(banner->height(), banner->heightForWidth(banner->width()));
  EXPECT_LT(banner->geometry().bottom(), validate->geometry().top());
  save(w.window.get(), "sftp-trust-prompt.png");

  QTest::mouseClick(prompt->findChild<QPushButton *>("host-key-trust"), Qt::LeftButton);
  // Trusting the key is enough for validation to go through: the test does not press Validate a
  // second time.
  ASSERT_TRUE(waitFor([&] { return sheet->form().validationOK; })) << sheet->form().validationMessage.value_or("");
  EXPECT_EQ(sheet->form().hostFingerprint, fp);
  save(w.window.get(), "sftp-trusted.png");

  QTest::mouseClick(sheet->findChild<QPushButton *>("save-and-browse"), Qt::LeftButton);
  ASSERT_TRUE(w.listed()) << w.shell->listingError().value_or("");
  EXPECT_TRUE(w.entry("Clip.mkv"));
  // Browsing uses the source just saved, and the fingerprint accepted in the sheet must have gone
  // with it, or the question would come up again here.
  EXPECT_FALSE(w.shell->hostKeyQuestion()) << "a trusted key is not asked about again";
  ASSERT_EQ(w.shell->sources().size(), 1u);

  // The saved source's address now answers with another key.
  tpshell::MediaSource moved = w.shell->sources()[0];
  const std::string from = "\"ServerPort\":" + std::to_string(sshd.port);
  const size_t at = moved.settingsJSON.find(from);
  ASSERT_NE(at, std::string::npos) << moved.settingsJSON;
  // The whole old text is replaced, digits included, so the two ports may differ in length:
  // "ServerPort":2222 can become "ServerPort":40022.
  moved.settingsJSON.replace(at, from.size(), "\"ServerPort\":" + std::to_string(impostor.port));
  w.shell->connect(moved);
  ASSERT_TRUE(waitFor([&] { return w.visible<HostKeyPrompt>() != nullptr; }));
  auto *warning = w.visible<HostKeyPrompt>();
  // The sheet is not involved this time, so the warning must belong to the window itself.
  EXPECT_EQ(warning->parentWidget(), w.window.get());
  // The first fingerprint is the one kept with the source, the second the one the server shows
  // now.
  EXPECT_EQ(labelText(warning, "host-key-fingerprint", 0).toStdString(), fp);
  EXPECT_EQ(labelText(warning, "host-key-fingerprint", 1).toStdString(), fp2);
  EXPECT_FALSE(warning->findChild<QPushButton *>("host-key-trust")) << "no override";
  save(w.window.get(), "sftp-host-key-changed.png");
  QTest::mouseClick(warning->findChild<QPushButton *>("host-key-ok"), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !w.visible<HostKeyPrompt>() && !w.shell->hostKeyQuestion(); }));
  // Dismissing the warning must not accept the new key: the saved source still holds the first
  // fingerprint.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(w.shell->sources()[0].settingsJSON))
                .object()
                .value("HostFingerprint")
                .toString()
                .toStdString(),
            fp);
}

// A DLNA server added by the address of its description (the only address a user without
// discovery has): validation finds the device, the UDN field shows the device's UDN, and
// the saved source keeps it and lists.
TEST(ViewsLive, DlnaServerAddedByItsDescriptionUrl) {
  const std::string udn = "uuid:4d696e69-646c-6e61-2000-0242ac110002";
  const std::string desc =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
      "urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Shelf</friendlyName><UDN>" +
      udn +
      "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
      "<controlURL>/ctl/ContentDir</controlURL></service></serviceList></device></root>";
  // The listing is escaped because a Browse response carries its DIDL-Lite document as text inside
  // the Result element.
  const std::string didl =
      "&lt;DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"&gt;"
      "&lt;container id=\"64\" parentID=\"0\" childCount=\"1\"&gt;&lt;dc:title&gt;Video&lt;/dc:title&gt;"
      "&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;&lt;/container&gt;&lt;/DIDL-Lite&gt;";
  // The two counts agree with the single container above, so a client that reads in pages has
  // nothing further to ask for.
  const std::string browse =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
      didl + "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches><UpdateID>1</UpdateID>"
             "</u:BrowseResponse></s:Body></s:Envelope>";
  // The length is counted from the body, so the texts above can be edited without touching the
  // headers.
  auto answer = [](const std::string &type, const std::string &body) {
    return tp_test::HostileAnswer{"HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                  "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body};
  };
  // The description gives its control address as a path only, which resolves against the
  // description's own address; both answers therefore come from this one server.
  tp_test::HostileHttpServer server({{"/rootDesc.xml", answer("text/xml", desc)},
                                     {"/ctl/ContentDir", answer("text/xml; charset=\"utf-8\"", browse)}});
  ASSERT_GT(server.port(), 0);
  const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/rootDesc.xml";

  Window w;
  w.shell->setShowAddSourceSheet(true);
  auto *sheet = w.window->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  sheet->selectKind(tpshell::ProtocolKind::dlna);
  sheet->findChild<QLineEdit *>("field-url")->setText(QString::fromStdString(location));
  QTest::mouseClick(sheet->findChild<QPushButton *>("validate"), Qt::LeftButton);
  // Waits for validation to end either way and checks the result afterwards, so a refusal is
  // reported at once with its message instead of after the full waiting time.
  ASSERT_TRUE(waitFor([&] { return !sheet->form().validating; }));
  ASSERT_TRUE(sheet->form().validationOK) << sheet->form().validationMessage.value_or("");
  // For a DLNA source the form's folder holds the UDN. The test typed only the address, so the
  // value must come from the description.
  EXPECT_EQ(sheet->form().folder, udn);
  bool shown = false;
  for (QLineEdit *e : sheet->findChildren<QLineEdit *>())
    shown |= e->isVisible() && e->text().toStdString() == udn;
  EXPECT_TRUE(shown) << "the UDN field shows the device's UDN";
  save(w.window.get(), "dlna-by-description-url.png");

  QTest::mouseClick(sheet->findChild<QPushButton *>("save-and-browse"), Qt::LeftButton);
  ASSERT_TRUE(w.listed()) << w.shell->listingError().value_or("");
  EXPECT_TRUE(w.entry("Video"));
  ASSERT_EQ(w.shell->sources().size(), 1u);
  EXPECT_EQ(w.shell->sources()[0].folder, udn);
  EXPECT_EQ(w.shell->sources()[0].serverURL, location);
  save(w.window.get(), "dlna-by-description-url-browse.png");
}

TEST(ViewsLive, AlertsShowOverTheSectionThatIsShowingOnce) {
  Window w;
  w.window->setSection(Section::home);
  const std::string missing = w.tmp / "gone.mkv";
  w.shell->openLocal(missing);
  HandlerAlert *alert = nullptr;
  // The predicate stores the alert it finds, so the checks below use the very widget that ended
  // the wait.
  ASSERT_TRUE(waitFor([&] { return (alert = w.visible<HandlerAlert>()) != nullptr; }));
  EXPECT_EQ(alert->message().toStdString(), "Not found: " + missing);
  EXPECT_EQ(w.window->section(), Section::home);
  save(w.window.get(), "alert-not-found.png");
  QTest::mouseClick(alert->findChild<QPushButton *>("handler-alert-ok"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !w.visible<HandlerAlert>(); }));
  // Once: visiting the settings section later does not bring it back.
  w.window->setSection(Section::settings);
  // Gives an alert that is raised late, through the event loop, the chance to show before its
  // absence is checked.
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.visible<HandlerAlert>());

  // A network item that cannot be resolved alerts over the browse section.
  w.window->setSection(Section::browse);
  const tpshell::MediaSource tpfs("tpfs-1", "Files", "http://127.0.0.1:9/", std::nullopt);
  // The item has a name and a path but no URL, which is what the alert must report.
  tpshell::BrowseItem item;
  item.name = "film.mkv";
  item.path = "/film.mkv";
  w.shell->playRemote(tpfs, item, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return (alert = w.visible<HandlerAlert>()) != nullptr; }));
  EXPECT_EQ(alert->message(), "TPFS item has no URL");
  EXPECT_EQ(w.window->section(), Section::browse);
  save(w.window.get(), "alert-resolution-failed.png");
}

TEST(ViewsLive, ANetworkItemResumesWhereItWasPaused) {
  tp3c_test::Smbd smbd;
  ASSERT_TRUE(smbd.start()) << smbd.error;
  makeClip(smbd.share_dir() + "/Films/Long.mkv");
  Window w;
  const tpshell::MediaSource src("smb-1", "NAS", "SMB3", "smb://127.0.0.1:" + std::to_string(smbd.port) + "/media",
                                 "", "smbtest", "Secret123", std::nullopt);
  w.shell->addSource(src, true);
  w.shell->connect(src);
  ASSERT_TRUE(w.listed()) << w.shell->listingError().value_or("");
  w.shell->openFolder(*w.entry("Films"));
  ASSERT_TRUE(w.listed()) << w.shell->listingError().value_or("");
  // A copy, because the item is played a second time at the end, long after this listing was
  // current.
  const tpshell::BrowseItem item = *w.entry("Long.mkv");
  PlayerEngine &p = w.shell->player();
  w.shell->play(item);
  // An error also ends the wait, so a failed open does not use up the whole time; the seek check
  // below then fails.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().presented > 3 || p.snapshot().errorText; }));
  bool landed = false;
  p.seekThen(9.0, true, [&](PlayerEngine::SeekResult) { landed = true; });
  ASSERT_TRUE(waitFor([&] { return landed && p.snapshot().position >= 9.0; }));
  p.setPlaying(false);
  p.close();

  w.window->setSection(Section::home);
  ASSERT_TRUE(waitFor([&] {
    // The seek went to 9 s; the half second below it leaves room for a stored position slightly
    // short of that.
    for (const auto &r : w.shell->homeRows())
      for (const auto &c : r.cells)
        if (c.resumePosition > 8.5) return true;
    return false;
  }));
  // The tile tells how much was watched: 9 s of the 20 s clip.
  QString caption;
  ASSERT_TRUE(waitFor([&] {
    for (QWidget *tile : w.window->findChildren<QWidget *>("home-tile"))
      for (QLabel *l : tile->findChildren<QLabel *>())
        if (l->isVisible() && l->text().endsWith('%')) caption = l->text();
    return !caption.isEmpty();
  }));
  // Without its percent sign "45%" gives 45, which is 9 s of 20 s. The accepted 40 to 50 stands
  // for 8 s to 10 s.
  const int percent = caption.chopped(1).toInt();
  EXPECT_TRUE(percent >= 40 && percent <= 50) << caption.toStdString();
  QCoreApplication::processEvents();
  save(w.window.get(), "home-resume-row.png");

  w.shell->play(item);
  ASSERT_TRUE(waitFor([&] { return w.window->section() == Section::player && p.snapshot().presented > 3; }));
  EXPECT_GE(p.snapshot().position, 8.5);
  p.setPlaying(false);
  // With playback paused the label stands still, and it must read the ninth second, as the
  // snapshot does.
  ASSERT_TRUE(waitFor([&] { return w.window->playerView()->transport()->positionLabel()->text().startsWith("00:09"); }))
      << w.window->playerView()->transport()->positionLabel()->text().toStdString();
  save(w.window.get(), "resumed-item.png");
}

// A server that goes away mid-film, seen in the window: silenced (its frames dropped on the
// way), Close Video answers at once; killed and left away, playback stops with its reason and
// Play, once the server is back, goes on from that place.
TEST(ViewsLive, AnOutageNeitherHoldsTheWindowNorLosesThePlace) {
  // The retry window is a static setting of the bridge, shared by the whole process, so its value
  // is kept here and put back after the outage.
  const int32_t window = ProtocolStreamBridge::retryWindowMs();
  tp3c_test::Smbd smbd;
  ASSERT_TRUE(smbd.start()) << smbd.error;
  // Noisy, so that most of it is still unread when the server goes.
  fs::create_directories(smbd.share_dir() + "/Films");
  int rc = -1;
  const std::string made = tp_test::run_command(
      std::string(TP_FFMPEG) +
          " -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=20 "
          "-vf noise=alls=20:allf=t -c:v libx264 -preset ultrafast -qp 18 -g 25 -pix_fmt yuv420p '" +
          smbd.share_dir() + "/Films/Long.mkv' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << made;
  // Atomic because the relay may call its handler on a thread other than the one that sets this.
  std::atomic<bool> silent{false};
  tp3c_test::Relay relay;
  // The handler returns the frames to pass on. An empty list drops the frame while the relay keeps
  // running, so the player meets silence and not a closed connection.
  ASSERT_TRUE(relay.start(smbd.port, [&](int, bool, const std::string &frame) -> std::vector<std::string> {
    if (silent) return {};
    return {frame};
  }));
  Window w;
  PlayerEngine &p = w.shell->player();
  // Opens the clip through the given port and returns once playback has run half a second past the
  // seek, so 3.0 means at least 3.5. An ASSERT in here leaves only the lambda, which is why the
  // calls are wrapped in ASSERT_NO_FATAL_FAILURE.
  auto play = [&](const char *id, int port, double at) {
    const tpshell::MediaSource src(id, "NAS", "SMB3", "smb://127.0.0.1:" + std::to_string(port) + "/media", "",
                                   "smbtest", "Secret123", std::nullopt);
    w.shell->addSource(src, true);
    w.shell->connect(src);
    ASSERT_TRUE(w.listed()) << w.shell->listingError().value_or("");
    w.shell->openFolder(*w.entry("Films"));
    ASSERT_TRUE(w.listed()) << w.shell->listingError().value_or("");
    w.shell->play(*w.entry("Long.mkv"));
    ASSERT_TRUE(waitFor([&] { return p.snapshot().presented > 3 || p.snapshot().errorText; }));
    bool landed = false;
    p.seekThen(at, true, [&](PlayerEngine::SeekResult) { landed = true; });
    ASSERT_TRUE(waitFor([&] { return landed && p.snapshot().position >= at + 0.5; }));
  };

  ASSERT_NO_FATAL_FAILURE(play("smb-silenced", relay.port, 3.0));
  silent = true;
  // The read-ahead runs dry and the player waits on the server.
  waitFor([] { return false; }, 1500);
  QAction *closeVideo = w.window->menuBarView()->action("Close Video");
  ASSERT_NE(closeVideo, nullptr);
  closeVideo->trigger();
  // Checked without waiting: the medium must be closed by the time the menu action returns,
  // although the server still says nothing.
  EXPECT_FALSE(p.isOpen());
  QCoreApplication::processEvents();
  save(w.window.get(), "closed-during-silence.png");

  // Goes straight to the server, since the relay still drops every frame.
  ASSERT_NO_FATAL_FAILURE(play("smb-killed", smbd.port, 6.0));
  // Shortened to 2 s only after playback has started, so that the player gives up on the dead
  // server soon and the start itself keeps the usual window.
  ProtocolStreamBridge::setRetryWindowMs(2000);
  smbd.stop_servers();
  ASSERT_TRUE(waitFor([&] { return p.snapshot().endedEarly; }, 60000)) << p.statusJSON();
  const double stoppedAt = p.snapshot().position;
  QCoreApplication::processEvents();
  save(w.window.get(), "stopped-after-outage.png");
  ASSERT_TRUE(smbd.restart()) << smbd.error;
  // The usual window is back before Play is pressed, so reconnecting is not held to the short one.
  ProtocolStreamBridge::setRetryWindowMs(window);
  w.window->playerView()->transport()->playButton()->click();
  // More than a second past the stop shows that pictures flow again, and the upper bound below
  // that playback did not skip ahead: after a stop at 8 s the position must lie between 9 s and 14
  // s.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > stoppedAt + 1.0; }, 30000))
      << p.snapshot().errorText.value_or("").toStdString();
  EXPECT_LT(p.snapshot().position, stoppedAt + 6.0);
  QCoreApplication::processEvents();
  save(w.window.get(), "played-on-after-outage.png");
}
