// The agent operations against the real window and player offscreen, the agent control
// card, and an agent speaking JSON-RPC to the running server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <fstream>

#include "add_source_sheet.h"
#include "agent_control_card.h"
#include "agent_control_engine.h"
#include "agent_tool_operations.h"
#include "agent_window.h"
#include "desktop_integration.h"
#include "player_command_handlers.h"
#include "player_engine.h"
#include "player_view.h"
#include "quorvane_io.h"
#include "root_window.h"
#include "shell_command_host.h"
#include "shell_state.h"
#include "theme.h"
#include "tp_json_helpers.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "video_view.h"
#include "views_test_app.h"

using namespace tpviews;
using namespace tpshell;

namespace {

QApplication &app() { return viewsTestApp("tp_agent_views_tests"); }

// Operation bodies run inline: the test runs on the GUI thread.
struct InlineHost : AgentOpsHost {
  ShellState *shell = nullptr;
  std::vector<std::pair<std::string, std::string>> lines;
  // The body has finished by the time this returns, and true says it ran. The second argument is
  // ignored: nothing waits here.
  bool onMain(std::function<void(ShellState &)> body, double) override {
    body(*shell);
    return true;
  }
  void log(const char *level, const std::string &message) override { lines.emplace_back(level, message); }
  std::vector<AgentLogLine> lastLogs(size_t) override { return {}; }
  // rfind with position 0 tests for a prefix, so a check can leave out the part of a line that
  // varies, such as a byte count.
  bool logged(const std::string &level, const std::string &prefix) const {
    for (auto &l : lines)
      if (l.first == level && l.second.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Holds one operation's answer and frees its buffer. Copying a Reply would free the same buffer
// twice, so the tests make a fresh one for each call. The text is not taken to end in a zero byte;
// len gives its end.
struct Reply {
  int rc = 0;
  char *buf = nullptr;
  size_t len = 0;
  ~Reply() { std::free(buf); }
  QVariantMap json() const { return tpJSONObject(QByteArray(buf, qsizetype(len))).value_or(QVariantMap()); }
  QImage image() const { return QImage::fromData(QByteArray(buf, qsizetype(len)), "PNG"); }
};

// The application as the tests see it: shell, window, player commands and agent hooks over a
// scratch directory. tmp is the first member, so it is destroyed last, after the shell whose store
// is pointed there.
struct Window {
  tp_test::TempDir tmp{"tpagentviews"};
  std::unique_ptr<ShellState> shell;
  VideoView *surface = nullptr;
  PlayerEngine *player = nullptr;
  std::unique_ptr<RootWindow> window;
  std::unique_ptr<tpmenus::ShellCommandHost> commands;
  InlineHost host;

  Window() {
    app();
    // The variables are set before the ShellState is made, so that it starts on the scratch store
    // and not on the user's own files.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", tmp.path.c_str(), 1);
    // surface is read when the lambda runs, not here; it is null until the window below has made
    // its video view.
    shell = std::make_unique<ShellState>([this] { return makeViewPlatform(surface); });
    player = &shell->player();
    window = std::make_unique<RootWindow>(shell.get(), player);
    surface = window->playerView()->video();
    commands = std::make_unique<tpmenus::ShellCommandHost>(*shell, DesktopIntegration::shared());
    tpmenus::installPlayerCommands(commands.get());
    installAgentWindowHooks(shell.get());
    host.shell = shell.get();
    window->resize(1180, 760);
    window->show();
    QApplication::setActiveWindow(window.get());
  }
  // The server stops first, so that no agent call arrives while the rest goes. The hooks are reset
  // and the command pointer is cleared before the window and the command host are freed, and the
  // window goes before the shell, which it was given as a plain pointer.
  ~Window() {
    shell->agentControl().stop();
    agentWindowHooks() = AgentWindowHooks{};
    player->close();
    tpmenus::installPlayerCommands(nullptr);
    commands.reset();
    window.reset();
    for (const char *v : {"TP2027_STORE_DIR", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
  }
  bool waitFor(const std::function<bool()> &pred, int ms = 20000) { return tptest::waitUntil(pred, ms); }
  std::string clip() {
    std::string path = tmp / "testsrc.mkv";
    int rc = 0;
    tp_test::run_command(std::string(TP_FFMPEG) +
                             " -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=6 -c:v mpeg4 -q:v 2 '" +
                             path + "'",
                         &rc);
    EXPECT_EQ(rc, 0) << "ffmpeg could not make " << path;
    return path;
  }
  void save(const QImage &img, const char *name) {
    QDir().mkpath(TP_ARTIFACTS);
    // A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_TRUE(img.save(QString(TP_ARTIFACTS) + "/" + name, "PNG"));
  }
};

int luma(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }
int maxLuma(const QImage &img, const QRect &r) {
  int m = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) m = std::max(m, luma(img.pixel(x, y)));
  return m;
}

}  // namespace

// Before any media there is no frame; with the clip paused the frame comes back at the
// clip's size and with the colours ffmpeg decodes for the same moment.
TEST(AgentCapture, FrameOfATestClip) {
  Window w;
  Reply none;
  none.rc = agentCaptureFramePNG(&w.host, &none.buf, &none.len);
  EXPECT_EQ(none.rc, agentrc::nothing);
  EXPECT_TRUE(w.host.logged("warn", "capture_frame_png: no frame yet"));

  const std::string clip = w.clip();
  w.player->open(QString::fromStdString(clip));
  ASSERT_TRUE(w.waitFor([&] { return w.player->lastPresentedFrame() && w.player->snapshot().presented >= 5; }));
  w.player->setPlaying(false);
  // Lets a frame already on its way be shown before the pause holds, so that the frame read next
  // and the one captured are the same.
  QTest::qWait(100);
  auto frame = w.player->lastPresentedFrame();
  ASSERT_TRUE(frame);

  Reply r;
  r.rc = agentCaptureFramePNG(&w.host, &r.buf, &r.len);
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(w.host.logged("info", "capture_frame_png " + std::to_string(r.len) + " bytes"));
  QImage img = r.image();
  ASSERT_EQ(img.size(), QSize(320, 180));
  w.save(img, "agent-frame.png");

  // The same frame from ffmpeg, as RGB.
  const double at = double(frame->pts) / 1e7;
  const std::string raw = w.tmp / "ref.rgb";
  int rc = 0;
  char ss[32];
  // pts counts units of 100 nanoseconds: 2000000 gives 0.2 and the text "0.200". Frames are 40 ms
  // apart, so three decimals are enough to tell them apart.
  std::snprintf(ss, sizeof ss, "%.3f", at);
  // -ss stands after -i, so ffmpeg decodes from the start and drops frames up to that time instead
  // of jumping to a key frame.
  tp_test::run_command(std::string(TP_FFMPEG) + " -v error -y -i '" + clip + "' -ss " + ss +
                           " -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + raw + "'",
                       &rc);
  ASSERT_EQ(rc, 0);
  std::string ref = tp_test::read_file(raw);
  ASSERT_EQ(ref.size(), size_t(320 * 180 * 3));
  for (QPoint p : {QPoint(20, 20), QPoint(160, 40), QPoint(300, 100), QPoint(60, 150)}) {
    // Three bytes a pixel, row by row: point (20, 20) is at (20 * 320 + 20) * 3 = 19260.
    const size_t o = (size_t(p.y()) * 320 + size_t(p.x())) * 3;
    QColor c = img.pixelColor(p);
    // The byte goes through uint8_t since char may be signed and 200 would read as -56. The
    // allowance of 24 leaves room for two different conversions from YUV to RGB.
    EXPECT_NEAR(c.red(), uint8_t(ref[o]), 24) << p.x() << "," << p.y();
    EXPECT_NEAR(c.green(), uint8_t(ref[o + 1]), 24) << p.x() << "," << p.y();
    EXPECT_NEAR(c.blue(), uint8_t(ref[o + 2]), 24) << p.x() << "," << p.y();
  }
}

// The window with the add-source sheet: the window's size, the border darkened, the
// sheet's panel at full brightness.
TEST(AgentCapture, WindowWithTheAddSourceSheet) {
  Window w;
  QTest::qWait(50);
  Reply plain;
  plain.rc = agentCaptureUIPNG(&w.host, &plain.buf, &plain.len);
  ASSERT_EQ(plain.rc, 0);
  QImage before = plain.image();
  ASSERT_EQ(before.size(), w.window->size());

  Reply open;
  open.rc = agentCustomAction(&w.host, "open_sheet", R"({"sheet":"add_source"})", &open.buf, &open.len);
  ASSERT_EQ(open.rc, 0);
  auto *sheet = w.window->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  QTest::qWait(50);
  QWidget *panel = sheet->findChild<QWidget *>("add-source-panel");
  ASSERT_TRUE(panel);

  Reply r;
  r.rc = agentCaptureUIPNG(&w.host, &r.buf, &r.len);
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(w.host.logged("info", "capture_ui_png "));
  QImage img = r.image();
  ASSERT_EQ(img.size(), w.window->size());
  w.save(img, "agent-window-add-source.png");

  // The sidebar strip on the left: every pixel about 55 % of what it was.
  const QRect border(2, 2, 100, w.window->height() - 4);
  const int brightBefore = maxLuma(before, border);
  // Makes sure the strip holds something bright, so that the next check measures dimming and not
  // an area that was dark anyway. With 200 before, the strip must now stay below 130.
  ASSERT_GT(brightBefore, 150);
  EXPECT_LT(maxLuma(img, border), brightBefore * 0.65);
  // One background pixel gives the factor more closely: 40 before should be 22 now, give or take
  // 6.
  EXPECT_NEAR(luma(img.pixel(5, 5)), luma(before.pixel(5, 5)) * 0.55, 6);
  // The panel is centred and keeps its bright text.
  const QRect p(panel->mapTo(w.window.get(), QPoint(0, 0)), panel->size());
  EXPECT_NEAR(p.center().x(), w.window->width() / 2, 2);
  EXPECT_GT(maxLuma(img, p.adjusted(4, 4, -4, -4)), 200);

  // No window to take: -11.
  agentWindowHooks().captureWindow = [] { return captureWindowImage(nullptr); };
  // The replaced hook stays in place until ~Window resets the hooks, so later tests do not see it.
  Reply gone;
  gone.rc = agentCaptureUIPNG(&w.host, &gone.buf, &gone.len);
  EXPECT_EQ(gone.rc, agentrc::nothing);
  EXPECT_TRUE(w.host.logged("warn", "capture_ui_png: no window"));
}

// Loading a subtitle file into the playing clip and shifting it.
TEST(AgentSubtitles, LoadAFileAndSetTheDelay) {
  Window w;
  const std::string clip = w.clip();
  const std::string sub = w.tmp / "clip.srt";
  // The unnamed stream closes at the end of the statement, so the file is written out before it is
  // loaded.
  std::ofstream(sub) << "1\n00:00:00,500 --> 00:00:03,000\nHello\n";
  w.player->open(QString::fromStdString(clip));
  ASSERT_TRUE(w.waitFor([&] { return w.player->snapshot().isOpen; }));

  Reply load;
  load.rc = agentSubLoad(&w.host, ("file://" + sub).c_str(), &load.buf, &load.len);
  ASSERT_EQ(load.rc, 0);
  QVariantMap r = load.json();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["path"].toString().toStdString(), sub);
  ASSERT_FALSE(w.player->externalSubtitles().empty());
  const int64_t index = w.player->externalSubtitles().back().index;
  EXPECT_EQ(r["track_index"].toLongLong(), index);
  EXPECT_EQ(r["message"].toString().toStdString(), "Loaded external subtitle (#" + std::to_string(index) + ")");

  // The delay is limited to ten minutes either way: 700000 ms becomes 600000 ms, or 600 seconds.
  // The milliseconds and seconds in the answer and the player's own delay must agree.
  struct {
    int ms;
    int64_t applied;
    double sec;
  } cases[] = {{1500, 1500, 1.5}, {700000, 600000, 600.0}, {-700000, -600000, -600.0}};
  for (auto c : cases) {
    Reply d;
    d.rc = agentSubSetDelay(&w.host, c.ms, &d.buf, &d.len);
    ASSERT_EQ(d.rc, 0) << c.ms;
    EXPECT_EQ(d.json()["subtitle_delay_ms"].toLongLong(), c.applied);
    EXPECT_DOUBLE_EQ(d.json()["delay_sec"].toDouble(), c.sec);
    EXPECT_DOUBLE_EQ(w.player->subtitleDelay(), c.sec);
  }
}

// Picker commands that come while a file picker is open are refused, however many: one
// picker at a time. Once it is closed the next command opens one again.
TEST(AgentCommands, OnePickerAtATime) {
  Window w;
  DesktopIntegration &d = DesktopIntegration::shared();
  // runPanel belongs to a shared object that outlives the test, and the lambda set below refers to
  // this test's locals. The destructor puts the old one back even when an ASSERT returns early.
  struct Restore {
    DesktopIntegration &d;
    decltype(DesktopIntegration::runPanel) saved = d.runPanel;
    ~Restore() { d.runPanel = saved; }
  } restore{d};
  int shown = 0, refused = 0, ran = 0;
  std::string why;
  // Replaces the file dialog. Its first call sends 250 more commands from inside, while the picker
  // counts as open, then answers with nothing chosen; later calls do so at once.
  d.runPanel = [&](const DesktopIntegration::PanelRequest &) -> std::optional<QString> {
    // The first picker stays open while the agent keeps asking.
    if (++shown > 1) return std::nullopt;
    for (int i = 0; i < 250; ++i) {
      Reply r;
      r.rc = agentMenuInvoke(&w.host, "LoadSubtitleCommand", "{}", &r.buf, &r.len);
      if (r.rc == agentrc::notOpen) {
        ++refused;
        why.assign(r.buf, r.len);
      } else {
        ++ran;
      }
      // Gives a picker that was queued instead of refused the chance to open during the loop,
      // where it would raise shown.
      QCoreApplication::processEvents();
    }
    return std::nullopt;
  };
  Reply first;
  first.rc = agentMenuInvoke(&w.host, "LoadSubtitleCommand", "{}", &first.buf, &first.len);
  EXPECT_EQ(first.rc, 0);
  ASSERT_TRUE(w.waitFor([&] { return refused + ran == 250; }));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(refused, 250);
  EXPECT_EQ(why, "a file picker is already open: choose a file there or close it first");
  Reply again;
  // The second picker returns at once, so shown reaching 2 proves that closing the first one
  // lifted the refusal.
  again.rc = agentMenuInvoke(&w.host, "LoadSubtitleCommand", "{}", &again.buf, &again.len);
  EXPECT_EQ(again.rc, 0);
  ASSERT_TRUE(w.waitFor([&] { return shown == 2; }));
}

TEST(AgentCard, FieldsModesPairingAndRevoke) {
  Window w;
  AgentControlEngine &agent = w.shell->agentControl();
  AgentControlConfig c = agent.config();
  c.port = 19391;
  c.requireAuth = false;
  agent.setConfig(c);
  agent.saveConfig(false);

  // On a dark page, as in the settings and remote sections.
  QWidget page;
  QPalette dark = page.palette();
  dark.setColor(QPalette::Window, QColor(20, 20, 22));
  page.setPalette(dark);
  page.setAutoFillBackground(true);
  page.resize(680, 470);
  // page owns the card and deletes it. page is declared after w, so both are gone before the
  // engine the card points to.
  AgentControlCard &card = *new AgentControlCard(&agent, &page);
  card.setGeometry(20, 20, 640, 430);
  EXPECT_EQ(card.portField()->text(), "19380");  // only until it shows
  page.show();
  EXPECT_EQ(card.hostField()->text(), "127.0.0.1");
  EXPECT_EQ(card.portField()->text(), "19391");
  EXPECT_EQ(card.statusBadge()->text(), "STOPPED");
  EXPECT_FALSE(card.pairButton()->isEnabled());
  EXPECT_TRUE(card.tokenLine()->isHidden());

  // Bad ports are ignored.
  for (const char *bad : {"abc", "70000", "-1", "12x"}) {
    card.portField()->setText(bad);
    QTest::mouseClick(card.applyButton(), Qt::LeftButton);
    EXPECT_EQ(agent.config().port, 19391) << bad;
  }
  // Return in a field presses nothing.
  card.portField()->setText("0");
  card.portField()->setFocus();
  QTest::keyClick(card.portField(), Qt::Key_Return);
  EXPECT_EQ(agent.config().port, 19391);
  EXPECT_FALSE(agent.running());

  // Port "0" and the switch: a free port, shown in the badge and the field.
  QTest::mouseClick(card.serverSwitch(), Qt::LeftButton);
  ASSERT_TRUE(agent.running()) << agent.lastError();
  // The configuration keeps the 0, meaning a free port, while boundPort() holds the one the system
  // gave. The field now shows that number, which is why 0 is put in again before the later Apply.
  EXPECT_EQ(agent.config().port, 0);
  ASSERT_GT(agent.boundPort(), 0);
  EXPECT_EQ(card.portField()->text(), QString::number(agent.boundPort()));
  EXPECT_EQ(card.statusBadge()->text(), "RUNNING :" + QString::number(agent.boundPort()));
  EXPECT_TRUE(card.addressBox()->isVisible());
  EXPECT_EQ(card.restAddress()->text(), "http://127.0.0.1:" + QString::number(agent.boundPort()) + "/api/v1");
  EXPECT_TRUE(card.mcpBadge()->isHidden());

  QTest::mouseClick(card.mcpToggle(), Qt::LeftButton);
  EXPECT_TRUE(agent.config().enableMCP);
  EXPECT_TRUE(agent.running());
  EXPECT_TRUE(card.mcpBadge()->isVisible());
  EXPECT_TRUE(card.mcpAddress()->isVisible());

  // A typed non-loopback host warns at once; Require Auth keeps its state until Apply.
  card.portField()->setText("0");
  QTest::keyClicks(card.hostField(), "X");
  card.hostField()->setText("127.0.0.2");
  EXPECT_TRUE(card.warningLine()->isVisible());
  EXPECT_EQ(card.warningLine()->text(), "Non-loopback bind (127.0.0.2) enforces Bearer token auth automatically.");
  EXPECT_FALSE(card.authToggle()->isChecked());
  EXPECT_TRUE(card.authToggle()->isEnabled());
  QTest::mouseClick(card.applyButton(), Qt::LeftButton);
  ASSERT_TRUE(agent.running()) << agent.lastError();
  EXPECT_EQ(agent.config().bindHost, "127.0.0.2");
  // Applied although the box was not ticked: the host forces it.
  EXPECT_TRUE(agent.config().requireAuth);
  EXPECT_TRUE(card.authToggle()->isChecked());
  EXPECT_FALSE(card.authToggle()->isEnabled());

  // Pairing: the code shows; an agent turns it into a token; Revoke hides the token line.
  QTest::mouseClick(card.pairButton(), Qt::LeftButton);
  ASSERT_TRUE(card.pairingCodeLabel()->isVisible());
  const QString code = card.pairingCodeLabel()->text();
  EXPECT_EQ(code.size(), 6);
  QuorvaneIO::shared().install();
  std::string error;
  // For the code 123456 the pieces join to {"code":"123456","client":"card-test"}. The request
  // carries no token, as pairing is what hands one out.
  const QByteArray body = R"({"code":")" + code.toUtf8() + R"(","client":"card-test"})";
  auto res = QuorvaneIO::shared().perform(
      "POST", "http://127.0.0.2:" + std::to_string(agent.boundPort()) + "/api/v1/pair/verify",
      {"Content-Type: application/json"}, &body, 5000, &error);
  ASSERT_TRUE(res) << error;
  ASSERT_EQ(res->code, 200) << res->body.toStdString();
  QTest::qWait(1200);  // the card polls every second
  EXPECT_TRUE(card.tokenLine()->isVisible());
  EXPECT_EQ(card.tokenLine()->text(), "1 token(s)");
  QDir().mkpath(TP_ARTIFACTS);
  page.grab().save(QString(TP_ARTIFACTS) + "/agent-control-card.png", "PNG");
  QTest::mouseClick(card.revokeButton(), Qt::LeftButton);
  EXPECT_TRUE(card.tokenLine()->isHidden());
  EXPECT_TRUE(card.revokeButton()->isHidden());
  EXPECT_EQ(card.pairingCodeLabel()->text(), code);  // the shown code stays

  QTest::mouseClick(card.readOnlyToggle(), Qt::LeftButton);
  EXPECT_TRUE(card.readOnlyBadge()->isVisible());
  QTest::mouseClick(card.serverSwitch(), Qt::LeftButton);
  EXPECT_FALSE(agent.running());
  EXPECT_EQ(card.statusBadge()->text(), "STOPPED");
  // Read-only is a setting and not a state of the server, so its badge outlasts the stop; pairing
  // needs a running server.
  EXPECT_TRUE(card.readOnlyBadge()->isVisible());
  EXPECT_FALSE(card.pairButton()->isEnabled());
}

// An agent on the running server: pairs, lists the tools at "/mcp", runs a player command
// by name and takes the window.
TEST(AgentEndToEnd, JsonRpcClientWithABearerToken) {
  Window w;
  AgentControlEngine &agent = w.shell->agentControl();
  AgentControlConfig c = agent.config();
  c.enabled = true;
  // Lets the system pick a free port, so the test does not clash with a server already running;
  // the client is given the bound one.
  c.port = 0;
  c.enableMCP = true;
  c.requireAuth = true;
  ASSERT_TRUE(agent.start(c)) << agent.lastError();
  auto code = agent.generatePairingCode(180);
  ASSERT_TRUE(code);

  const std::string png = w.tmp / "ui.png";
  tp_test::Child client;
  ASSERT_TRUE(client.start({"/usr/bin/python3", "-u", TP_AGENT_MCP_CLIENT, std::to_string(agent.boundPort()), *code,
                            png},
                           w.tmp / "client.err"))
      << "python3 did not start";
  int status = 0;
  // WNOHANG makes this a poll. A blocking wait would hold the GUI thread, which the operations the
  // client asks for need.
  ASSERT_TRUE(w.waitFor([&] { return ::waitpid(client.pid, &status, WNOHANG) == client.pid; }, 60000));
  // The process has been reaped, so its number may be given to another; the Child must not keep
  // it.
  client.pid = -1;
  std::string out;
  char buf[4096];
  size_t n;
  while (client.out && (n = fread(buf, 1, sizeof buf, client.out)) > 0) out.append(buf, n);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << tp_test::read_file(w.tmp / "client.err");

  // The client reports in one JSON object on its standard output; anything else gives an empty map
  // and the checks below fail.
  QVariantMap r = tpJSONObject(QByteArray::fromStdString(out)).value_or(QVariantMap());
  EXPECT_EQ(r["unauthorized"], 401);
  QStringList tools = r["tools"].toStringList();
  EXPECT_TRUE(tools.contains("player_menu_invoke"));
  EXPECT_TRUE(tools.contains("player_capture_ui"));
  QVariantMap menu = r["menu"].toMap();
  // An unknown command is a tool error that names it.
  EXPECT_EQ(menu["is_error"], true);
  EXPECT_EQ(menu["text"], "no handler 'NoSuchCommand'");
  EXPECT_EQ(r["mime"], "image/png");
  QImage ui(QString::fromStdString(png), "PNG");
  EXPECT_EQ(ui.size(), w.window->size());
  agent.refreshStatus();
  EXPECT_EQ(agent.activeTokenCount(), 1);
}
