/*
 * Drives the home screen widget and the poster loader through their public calls and checks what
 * ends up in the widget tree. The home tests publish rows with setHome and read labels and tiles
 * back by object name, so renaming an object breaks the lookups. Checks that depend on layout come
 * after show() and a turn of the event loop, because rows and tiles are made according to what has
 * scrolled into view. The poster test stands apart: it serves files over loopback HTTP, then stops
 * the server to prove that the cache answers.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <fstream>
#include <thread>

#include "home_view.h"
#include "poster_loader.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "theme.h"
#include "tp_qt_wait.h"
#include "tp_http_servers.h"
#include "tp_testsupport.h"
#include "views_test_app.h"

using namespace tpviews;
using tpshell::HomeCell;
using tpshell::HomeRow;
using tpshell::ResumeAction;

namespace {

QApplication &app() { return viewsTestApp("tp_home_view_tests"); }

// The environment is set before ShellState is made, so whatever the shell reads from it while
// being built already points into tmp. tmp is declared first and so outlives the shell that was
// given its path.
struct Fixture {
  tp_test::TempDir tmp{"tpviews-home"};
  std::unique_ptr<tpshell::ShellState> shell;
  Fixture() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    // A bus address with no socket behind it keeps the tests off the session bus of the desktop
    // they run on.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  }
};

// A year of 0 stands for no year: the caption of such a cell leaves it out.
HomeCell cell(const char *id, bool playable, int64_t year = 0) {
  HomeCell c;
  c.itemID = id;
  c.title = std::string("Title ") + id;
  c.playable = playable;
  c.year = year;
  return c;
}

// The null default name matches labels of whatever name. Empty labels are skipped, so checking
// that a label does not exist takes findChildren, not this.
std::vector<QString> texts(QWidget *w, const QString &name = {}) {
  std::vector<QString> out;
  for (QLabel *l : w->findChildren<QLabel *>(name))
    if (!l->text().isEmpty()) out.push_back(l->text());
  return out;
}

bool waitUntil(const std::function<bool()> &ok, int ms = 8000) { return tptest::waitUntil(ok, ms); }

// A failed write fails the test, so the artifacts directory has to be writable.
void save(QWidget *w, const char *file) {
  const QString dir = QString(TP_ARTIFACTS);
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grab().save(dir + "/" + file));
}

}  // namespace

TEST(HomeView, Captions) {
  HomeCell a = cell("a", true, 2021);
  HomeCell b = cell("b", true, 2019);
  b.season = 2;
  b.episode = 5;
  b.resume = ResumeAction::resume;
  // The percentage is cut, not rounded: 0.456 reads 45%.
  b.progress = 0.456;
  HomeCell c = cell("c", true);
  c.resume = ResumeAction::finished;
  HomeCell d = cell("d", true);
  HomeCell e = cell("e", true, 2000);
  // A season without an episode adds nothing to the caption, which stays "2000".
  e.season = 3;
  const std::pair<HomeCell, QString> rows[] = {
      {a, "2021"}, {b, QString::fromUtf8("2019 \u00B7 S2E5 \u00B7 45%")}, {c, "watched"}, {d, ""}, {e, "2000"}};
  for (const auto &[in, out] : rows) EXPECT_EQ(HomeView::caption(in), out) << in.itemID;
}

// Every row kind has an icon beside its title in the desktop's icon theme.
TEST(HomeView, EveryRowKindHasAnIcon) {
  // Qt needs the application object before icons and pixmaps can be made.
  app();
  for (tpshell::RowKind k : tpshell::allRowKinds())
    EXPECT_FALSE(symbolIcon(tpshell::systemImage(k), Theme::accent(), 16).isNull()) << tpshell::systemImage(k);
}

TEST(HomeView, EmptyStateWithAndWithoutStats) {
  Fixture f;
  HomeView v(f.shell.get());
  v.resize(800, 500);
  EXPECT_EQ(texts(&v).size(), 2u);
  EXPECT_EQ(texts(&v)[0], "Nothing to show yet");
  // "{}" counts as no stats, and then the label is not made at all rather than left empty.
  f.shell->setHome({}, "{}");
  EXPECT_TRUE(v.findChildren<QLabel *>("home-stats").empty());
  f.shell->setHome({}, R"({"items":0,"rejected":3})");
  ASSERT_EQ(texts(&v, "home-stats").size(), 1u);
  EXPECT_EQ(texts(&v, "home-stats")[0], R"({"items":0,"rejected":3})");
  // A single space is not taken as missing stats the way "{}" is, so the label is still there.
  f.shell->setHome({}, " ");
  QCoreApplication::processEvents();
  EXPECT_EQ(v.findChildren<QLabel *>("home-stats").size(), 1u);
  v.show();
  QCoreApplication::processEvents();
  save(&v, "home-empty.png");
}

TEST(HomeView, RowsCapDimmedTilesAndOnePlayPerClick) {
  Fixture f;
  HomeRow r1;
  r1.index = 0;
  // No title is set here, so the heading falls back to the key.
  r1.key = "recent";
  r1.kind = tpshell::RowKind::recentlyAdded;
  // This flag gives the one cap label expected below; the count still states the cells held, 2.
  r1.truncated = true;
  r1.cells = {cell("p", true, 2020), cell("u", false, 2018)};
  HomeRow r2;
  r2.index = 1;
  r2.title = "Movies";
  r2.kind = tpshell::RowKind::movies;
  for (int i = 0; i < 40; ++i) r2.cells.push_back(cell(("m" + std::to_string(i)).c_str(), true));
  f.shell->setHome({r1, r2}, "{}");

  HomeView v(f.shell.get());
  std::vector<std::string> played;
  v.setPlayHandler([&](const HomeCell &c) { played.push_back(c.itemID); });
  v.resize(900, 600);
  v.show();
  QCoreApplication::processEvents();

  EXPECT_EQ(texts(&v, "home-row-title"), (std::vector<QString>{"recent", "Movies"}));
  EXPECT_EQ(v.findChildren<QLabel *>("home-row-cap").size(), 1u);
  EXPECT_EQ(texts(&v, "home-row-count"), (std::vector<QString>{"2", "40"}));
  // The list is in tree order, so the first two tiles are "p" and "u" of the first row.
  const QList<QWidget *> tiles = v.findChildren<QWidget *>("home-tile");
  // The long row makes its first batch only.
  EXPECT_EQ(tiles.size(), 2 + HomeView::kTileBatch);
  QWidget *playable = tiles[0];
  QWidget *dimmed = tiles[1];
  EXPECT_FALSE(dimmed->isEnabled());
  auto *effect = qobject_cast<QGraphicsOpacityEffect *>(dimmed->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.45);
  EXPECT_EQ(playable->graphicsEffect(), nullptr);

  // The dimmed tile is clicked first; being disabled it must play nothing, which leaves a single
  // "p".
  QTest::mouseClick(dimmed, Qt::LeftButton);
  QTest::mouseClick(playable, Qt::LeftButton);
  EXPECT_EQ(played, std::vector<std::string>{"p"});
  save(&v, "home-rows.png");
}

TEST(HomeView, RowsAndTilesAreMadeAsTheyScrollIntoView) {
  Fixture f;
  std::vector<HomeRow> rows;
  for (int r = 0; r < 30; ++r) {
    HomeRow row;
    row.index = r;
    row.key = "row" + std::to_string(r);
    // Multiplying by 1000 keeps ids apart between rows: row 2 holds c2000 to c2002, while row 0
    // runs from c0 to c99.
    for (int i = 0; i < (r == 0 ? 100 : 3); ++i) row.cells.push_back(cell(("c" + std::to_string(r * 1000 + i)).c_str(), true));
    rows.push_back(std::move(row));
  }
  f.shell->setHome(rows, "{}");
  HomeView v(f.shell.get());
  v.resize(900, 600);
  v.show();
  QCoreApplication::processEvents();
  // Only bounds are checked, as the number of rows that fit depends on tile and font sizes.
  const size_t first = v.rowsMade();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, rows.size());
  EXPECT_EQ(v.findChildren<QWidget *>("home-row").size(), qsizetype(first));
  // Scrolling down makes the rest, in order.
  for (int i = 0; i < 50 && v.rowsMade() < rows.size(); ++i) {
    // New rows move the maximum, so it is read again on each pass. The limit of 50 ends the loop
    // if rows stop coming.
    v.verticalScrollBar()->setValue(v.verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(v.rowsMade(), rows.size());
  const std::vector<QString> titles = texts(&v, "home-row-title");
  ASSERT_EQ(titles.size(), rows.size());
  EXPECT_EQ(titles.back(), "row29");
  // The long first row makes its tiles a batch at a time as it scrolls sideways.
  auto tilesOfFirst = [&] { return v.findChildren<QWidget *>("home-row")[0]->findChildren<QWidget *>("home-tile").size(); };
  // Scrolling down must not have added tiles to a row that was not scrolled sideways.
  EXPECT_EQ(tilesOfFirst(), HomeView::kTileBatch);
  QScrollArea *strip = v.findChildren<QWidget *>("home-row")[0]->findChild<QScrollArea *>();
  ASSERT_NE(strip, nullptr);
  for (int i = 0; i < 10 && tilesOfFirst() < 100; ++i) {
    strip->horizontalScrollBar()->setValue(strip->horizontalScrollBar()->maximum());
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(tilesOfFirst(), 100);
  // A new publication starts over.
  f.shell->setHome({rows[1]}, "{}");
  QCoreApplication::processEvents();
  // The count starts again from the new list instead of adding to the earlier thirty.
  EXPECT_EQ(v.rowsMade(), 1u);
  EXPECT_EQ(texts(&v, "home-row-title"), std::vector<QString>{"row1"});
}

TEST(PosterLoader, FetchesCapsAndCaches) {
  app();
  tp_test::TempDir dir("tpviews-posters");
  QImage small(40, 60, QImage::Format_RGB32);
  small.fill(Qt::red);
  ASSERT_TRUE(small.save(QString::fromStdString(dir / "p.png")));
  {
    std::ofstream big(dir / "big.png", std::ios::binary);
    big << std::string(size_t(PosterLoader::kMaxBytes) + 10, 'x');
  }
  auto server = std::make_unique<tp_test::PythonHttpServer>();
  ASSERT_TRUE(server->start(dir.path, "/dev/null"));
  const QString base = QString("http://127.0.0.1:%1/").arg(server->port);

  QObject receiver;
  std::optional<QImage> got;
  // Makes the callback blocking. Resetting got first keeps an earlier result from ending the wait;
  // a null image comes back for a failed load and also after a timeout, which fails the test as
  // well.
  auto load = [&](const QString &url) {
    got.reset();
    PosterLoader::load(url, &receiver, [&](QImage i) { got = i; });
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }));
    return got.value_or(QImage());
  };
  EXPECT_EQ(load(base + "p.png").size(), QSize(40, 60));
  EXPECT_TRUE(load(base + "big.png").isNull());
  EXPECT_TRUE(load(base + "missing.png").isNull());
  // The scheme is refused even though the file can be read: posters come over HTTP.
  EXPECT_TRUE(load("file:///etc/passwd").isNull());
  // The server is gone; the poster comes from the cache.
  const int fetched = PosterLoader::fetches();
  server.reset();
  EXPECT_EQ(load(base + "p.png").size(), QSize(40, 60));
  // An unchanged count shows that the second load did not even try the network.
  EXPECT_EQ(PosterLoader::fetches(), fetched);
}
