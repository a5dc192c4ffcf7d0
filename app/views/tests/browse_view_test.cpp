/*
 * Drives a real BrowseView over a real ShellState with synthetic mouse, wheel and key events, then
 * compares labels, list rows, menus, focus and shell state with what a user should see. Every test
 * works on a Fixture of its own, so saved sources and favourites start out in a fresh temporary
 * store. Server answers come from function objects put into the shell's source manager, from a
 * port nobody listens on, or from an nginx on the loopback address. Validation and listing finish
 * later than the click that starts them, so tests wait for the expected rows together with a shell
 * that is no longer busy before they read the model. Several tests also leave screenshots in the
 * artifacts directory.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>

#include "add_source_sheet.h"
#include "browse_view.h"
#include "linux_platform.h"
#include "player_engine.h"
#include "shell_state.h"
#include "test_servers.h"
#include "theme.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "views_test_app.h"

using namespace tpviews;

namespace {

// Fixture calls this before it creates the view, because Qt widgets cannot be constructed until a
// QApplication exists.
QApplication &app() { return viewsTestApp("tp_browse_view_tests"); }

// Member order matters: destruction runs in reverse, so the view goes before the shell it points
// to, and the shell goes before the temporary directory that holds its store.
struct Fixture {
  tp_test::TempDir tmp{"tpviews-browse"};
  std::unique_ptr<tpshell::ShellState> shell;
  std::unique_ptr<BrowseView> view;
  Fixture() {
    app();
    // Both variables are set before the shell exists, so whatever it reads from the environment
    // while starting already points at this test's directory and at a bus path that leads nowhere.
    // The final 1 overwrites the values left by the previous fixture in the same process.
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    view = std::make_unique<BrowseView>(shell.get(), nullptr);
    view->resize(720, 480);
    // Without show(), isVisible() would be false for every child, and the visibility checks in the
    // tests would say nothing about the view's mode.
    view->show();
    QCoreApplication::processEvents();
  }
  // The label has to exist under exactly this object name, since the found pointer is used without
  // a check.
  QString text(const char *name) { return view->findChild<QLabel *>(name)->text(); }
};

// Renders the widget into a PNG below TP_ARTIFACTS, creating the directory first. A failed write
// is reported but does not end the test. Tests that have a local variable called save reach this
// function as ::save.
void save(QWidget *w, const char *file) {
  const QString dir = QString(TP_ARTIFACTS);
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grab().save(dir + "/" + file));
}

// Callers wrap the result in ASSERT_TRUE, so a condition that stays false for the given time ends
// the test instead of letting it read rows that are not there yet.
bool waitFor(const std::function<bool()> &done, int ms = 8000) { return tptest::waitUntil(done, ms); }

// Keeps the model's row order, so one comparison with an expected vector checks both the contents
// and the sorting.
std::vector<std::string> names(BrowseListModel *m) {
  std::vector<std::string> out;
  for (int i = 0; i < m->rowCount(); ++i) out.push_back(m->item(i).name);
  return out;
}

// Gives the first match, or -1 when no row has the name. Tests also use the negative result as a
// signal that the listing has been replaced.
int rowNamed(BrowseListModel *m, const std::string &name) {
  for (int i = 0; i < m->rowCount(); ++i)
    if (m->item(i).name == name) return i;
  return -1;
}

// Separators become "-", so one comparison covers the grouping of the entries as well as their
// texts and order.
std::vector<QString> actions(QMenu *m) {
  std::vector<QString> out;
  for (QAction *a : m->actions()) out.push_back(a->isSeparator() ? QStringLiteral("-") : a->text());
  return out;
}


// A network whose servers all validate and list the same entries at every path.
tpshell::SourceManager::Network listingNetwork(QList<ProtocolEntry> entries) {
  tpshell::SourceManager::Network net;
  net.validateViaTprch = [](const QString &) {
    ProtocolValidationResult r;
    r.ok = true;
    return r;
  };
  // The capture copies the function instead of referring to net, which is a local variable here. A
  // reference would dangle once the network has been returned.
  net.validateViaTpffa = [v = net.validateViaTprch](const QString &, const QString &s, const QString &) { return v(s); };
  net.listViaTprch = [entries](const QString &, const QString &, const QString &) {
    ProtocolListResult r;
    r.ok = true;
    r.entries = entries;
    return r;
  };
  // The first argument is dropped and the next two are passed on as settings and path, so both
  // routes give the same answer whichever one a source's kind uses.
  net.listViaTpffa = [l = net.listViaTprch](const QString &, const QString &s, const QString &p, const QString &,
                                            const QString &) { return l(s, p, ""); };
  return net;
}

}  // namespace

TEST(BrowseView, EmptyNetworkMode) {
  Fixture f;
  EXPECT_EQ(f.text("browse-title"), "Network Sources");
  EXPECT_EQ(f.text("browse-count"), "0");
  // With no source connected there is no parent to go up to, so the button has to start out
  // disabled.
  EXPECT_FALSE(f.view->findChild<QToolButton *>("browse-up")->isEnabled());
  auto *add = f.view->findChild<QPushButton *>("browse-add-network-source");
  ASSERT_TRUE(add);
  EXPECT_TRUE(add->isVisible());
  int requested = 0;
  // The test listens to the signal itself, so exactly one emission per click is checked
  // independently of what the view does in response.
  QObject::connect(f.view.get(), &BrowseView::addSourceRequested, [&] { ++requested; });
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(requested, 1);
  save(f.view.get(), "browse-empty.png");
}

TEST(BrowseView, LocalFolderRowsMenusAndFavourites) {
  Fixture f;
  const std::string dir = f.tmp / "Movies";
  QDir().mkpath(QString::fromStdString(dir + "/Season 1"));
  // Two media files and one text file. The text file is there to be left out: the folder must
  // count 2 media and, with Season 1, show 3 rows.
  for (const char *n : {"a.mkv", "song.flac", "notes.txt"}) std::ofstream(dir + "/" + n) << "x";
  f.shell->openLocalFolder(dir);
  QCoreApplication::processEvents();

  EXPECT_EQ(f.text("local-title"), "Movies");
  EXPECT_EQ(f.text("local-parent"), QString::fromStdString(f.tmp.path));
  // Just the beginning is compared, so text after the counts is left open. The wording has no
  // singular form: one folder reads "1 folders".
  EXPECT_TRUE(f.text("local-counts").startsWith("1 folders \u00B7 2 media"));
  EXPECT_FALSE(f.view->findChild<QPushButton *>("local-server")->isVisible());  // no saved sources

  BrowseListModel *m = f.view->localModel();
  ASSERT_EQ(m->rowCount(), 3);
  EXPECT_TRUE(m->item(0).isFolder);

  // The first argument picks the list, true for local and false for network, and the second is the
  // row. The caller owns the returned menu, hence the unique_ptr.
  std::unique_ptr<QMenu> folderMenu(f.view->contextMenu(true, 0));
  EXPECT_EQ(actions(folderMenu.get()),
            (std::vector<QString>{"Open Folder", "Show in File Manager", "-", "Add to Favourites"}));
  // Finds a row that holds a file without relying on how the two files are sorted. With the only
  // folder in row 0, row 1 is a file and the result is 1.
  int file = m->item(1).isFolder ? 2 : 1;
  std::unique_ptr<QMenu> fileMenu(f.view->contextMenu(true, file));
  auto items = actions(fileMenu.get());
  EXPECT_EQ(items, (std::vector<QString>{"Play", "Open Containing Folder", "Show in File Manager", "-",
                                         "Add to Favourites"}));

  // Repaints reuse the looked-up mark; a toggle asks again and the star follows.
  save(f.view.get(), "browse-local.png");
  // Taken after the screenshot, which has already painted the rows once. The two repaints that
  // follow must therefore find the marks already known and leave the counter where it is.
  const size_t before = m->favouriteLookups();
  f.view->localList()->viewport()->repaint();
  f.view->localList()->viewport()->repaint();
  EXPECT_EQ(m->favouriteLookups(), before);
  // The favourites entry is the last one in the menu, so back() reaches it whatever stands above.
  fileMenu->actions().back()->trigger();
  EXPECT_EQ(f.view->favTick(), 1);
  EXPECT_TRUE(m->data(m->index(file), BrowseListModel::FavouriteRole).toBool());
  // The label is read from a newly built menu, because the earlier one was made while the file was
  // not yet a favourite.
  std::unique_ptr<QMenu> again(f.view->contextMenu(true, file));
  EXPECT_EQ(again->actions().back()->text(), "Remove from Favourites");
  again->actions().back()->trigger();
  EXPECT_FALSE(m->data(m->index(file), BrowseListModel::FavouriteRole).toBool());

  // A click on a file plays it; the double click that follows adds nothing.
  QListView *list = f.view->localList();
  int opens = 0;
  // The handler takes the place of real playback and counts the requests. The files hold a single
  // "x", so there would be nothing to decode.
  f.shell->setOpenMedia([&](const std::string &, std::optional<double>) { ++opens; });
  const QPoint fileAt = list->visualRect(m->index(file)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, fileAt);
  QCoreApplication::processEvents();
  EXPECT_EQ(opens, 1);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, fileAt);
  QCoreApplication::processEvents();
  EXPECT_EQ(opens, 1);
  // A single click on the folder row opens it.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(m->index(0)).center());
  QCoreApplication::processEvents();
  ASSERT_TRUE(f.shell->localListing());
  EXPECT_EQ(f.text("local-title"), "Season 1");
  EXPECT_EQ(f.text("local-counts"), QString("0 folders \u00B7 0 media"));
}

TEST(AddSourceSheet, ButtonsValidationAndSaveAndBrowse) {
  Fixture f;
  QTest::mouseClick(f.view->findChild<QPushButton *>("browse-add-network-source"), Qt::LeftButton);
  auto *sheet = f.view->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  auto *url = sheet->findChild<QLineEdit *>("field-url");
  auto *validate = sheet->findChild<QPushButton *>("validate");
  auto *save = sheet->findChild<QPushButton *>("save-and-browse");
  // An empty address leaves nothing to validate or save, so both buttons start disabled.
  EXPECT_FALSE(validate->isEnabled());
  EXPECT_FALSE(save->isEnabled());
  QTest::mouseClick(sheet->findChild<QPushButton *>("kind-SFTP"), Qt::LeftButton);
  EXPECT_TRUE(url->text().isEmpty());  // the example stays a placeholder
  EXPECT_FALSE(url->placeholderText().isEmpty());
  QTest::mouseClick(sheet->findChild<QPushButton *>("kind-TPFS"), Qt::LeftButton);
  // Blanks and line breaks alone must count as no address, otherwise the button would offer to
  // validate nothing.
  url->setText(" \n ");
  EXPECT_FALSE(validate->isEnabled());
  ::save(f.view.get(), "browse-sheet.png");

  // A refused loopback port fails with the shell's text, in place of a success.
  tp_test::ClosedPort refused;
  // The port number is kept because the same closed port is used again below, with a slash added
  // to the address.
  const int port = refused.port;
  ASSERT_GT(port, 0);
  url->setText(QString("http://127.0.0.1:%1").arg(port));
  ASSERT_TRUE(validate->isEnabled());
  QTest::mouseClick(validate, Qt::LeftButton);
  // Read straight after the click, while the result is still outstanding, since saving has to stay
  // off for that time.
  EXPECT_FALSE(save->isEnabled());  // while validating
  // Each round runs the event loop for 5 ms, which lets the result arrive. The limit of 1000
  // rounds gives up after roughly 5 seconds instead of hanging.
  for (int i = 0; i < 1000 && sheet->form().validating; ++i) QTest::qWait(5);
  ASSERT_FALSE(sheet->form().validating);
  EXPECT_FALSE(sheet->form().validationOK);
  auto *banner = sheet->findChild<QLabel *>("validation-banner");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_FALSE(banner->text().isEmpty());

  // Saved without a validation that succeeded, once the address that failed was changed.
  EXPECT_FALSE(save->isEnabled());
  // The added slash is enough to make this a different address from the one that failed, although
  // it leads to the same closed port. That turns saving back on without another validation.
  url->setText(QString("http://127.0.0.1:%1/").arg(port));
  ASSERT_TRUE(save->isEnabled());
  QTest::mouseClick(save, Qt::LeftButton);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(f.shell->sources().size(), 1u);
  // The address is stored as typed, including the final slash.
  EXPECT_EQ(f.shell->sources()[0].serverURL, QString("http://127.0.0.1:%1/").arg(port).toStdString());
  ASSERT_TRUE(f.shell->selectedSource());
  EXPECT_EQ(f.shell->sectionRequest(), tpshell::Section::browse);
  // findChild also finds hidden widgets, so a null result means the sheet is really gone and not
  // just closed. The short wait lets the event loop finish removing it.
  QTest::qWait(10);
  EXPECT_FALSE(f.view->findChild<AddSourceSheet *>());
  EXPECT_EQ(f.view->findChildren<QPushButton *>("chip").size(), 1);

  // Escape closes a second sheet without saving.
  QTest::mouseClick(f.view->findChild<QPushButton *>("chip-add"), Qt::LeftButton);
  // Looked up again because the first sheet no longer exists and the old pointer must not be used.
  sheet = f.view->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  QTest::keyClick(sheet, Qt::Key_Escape);
  QTest::qWait(10);
  EXPECT_FALSE(f.view->findChild<AddSourceSheet *>());
  EXPECT_EQ(f.shell->sources().size(), 1u);
}

// A loopback TPFS server (nginx) added through the sheet as a new user would: validated,
// saved, listed, walked and played; chips, favourites and the way back from a local folder.
TEST(BrowseView, LoopbackServerThroughTheSheet) {
  Fixture f;
  // The served files live in a directory of their own, apart from the fixture's, which holds the
  // shell's store and later the local folder.
  tp_test::TempDir dir("tpviews-tpfs");
  const std::string www = dir.path + "/www";
  std::filesystem::create_directories(www + "/Movies/sub");
  std::filesystem::create_directories(www + "/Music");
  // Starts at -1 so that a command that did not run cannot pass for a successful one, which
  // reports 0.
  int made = -1;
  // Makes a three-second test picture at 25 frames per second, with a keyframe at least every 25
  // frames, so about once a second. Error output is merged into the returned text to explain a
  // failure in the assertion.
  const std::string ff = tp_test::run_command(
      std::string(TP_FFMPEG) + " -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + www + "/Movies/a.mkv' 2>&1",
      &made);
  ASSERT_EQ(made, 0) << "ffmpeg must run: " << ff;
  // nginx prefers exact locations, so the two API addresses give fixed answers while other paths
  // are served from www with directory listings. The folder answer maps Movies to /m and Music to
  // /u, neither of which exists below www, so the later step into Movies finds its rows through
  // the name and not through that value.
  const std::string servers = "  server {\n    listen 127.0.0.1:@PORT0@;\n    root " + www + ";\n" +
                              "    location = /api/Version { default_type text/plain; return 200 \"1.2.0.0\"; }\n" +
                              "    location = /api/Folders { default_type application/json;\n" +
                              "      return 200 '{\"Movies\":\"/m\",\"Music\":\"/u\"}'; }\n" +
                              "    location / { autoindex on; }\n  }\n";
  tp_test::Nginx nginx;
  ASSERT_TRUE(nginx.start(dir.path, servers, 1)) << "nginx did not start";
  const QString url = QString::fromStdString(nginx.url(0, "", false));

  QTest::mouseClick(f.view->findChild<QPushButton *>("browse-add-network-source"), Qt::LeftButton);
  auto *sheet = f.view->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  // The first of the inputs named "field" holds the display name, which is checked after saving.
  sheet->findChildren<QLineEdit *>("field")[0]->setText("Loopback");
  sheet->findChild<QLineEdit *>("field-url")->setText(url);
  QTest::mouseClick(sheet->findChild<QPushButton *>("validate"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !sheet->form().validating; }));
  EXPECT_TRUE(sheet->form().validationOK);
  EXPECT_EQ(sheet->form().validationMessage, "Connection validated (TPFS)");
  EXPECT_TRUE(sheet->findChild<QLabel *>("validation-banner")->text().contains("Connection validated (TPFS)"));

  QTest::mouseClick(sheet->findChild<QPushButton *>("save-and-browse"), Qt::LeftButton);
  BrowseListModel *m = f.view->networkModel();
  // Needs both conditions: the right number of rows, and a shell that has finished working. On a
  // timeout the shell's own error text is printed.
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 2 && !f.shell->busy(); }))
      << f.shell->listingError().value_or("no error");
  ASSERT_EQ(f.shell->sources().size(), 1u);
  EXPECT_EQ(f.shell->sources()[0].displayName, "Loopback");
  EXPECT_EQ(names(m), (std::vector<std::string>{"Movies", "Music"}));
  EXPECT_EQ(f.text("browse-title"), "Loopback");
  EXPECT_EQ(f.text("browse-badge"), "TPFS");
  EXPECT_EQ(f.text("browse-count"), "2");

  // Into Movies: folders first, then the film.
  f.view->networkList()->setFocus();
  f.view->networkList()->setCurrentIndex(m->index(rowNamed(m, "Movies")));
  QTest::keyClick(f.view->networkList(), Qt::Key_Return);
  // a.mkv does not occur in the root listing, so its appearance proves that the folder was
  // entered.
  ASSERT_TRUE(waitFor([&] { return rowNamed(m, "a.mkv") >= 0 && !f.shell->busy(); }));
  EXPECT_EQ(names(m), (std::vector<std::string>{"sub", "a.mkv"}));
  EXPECT_TRUE(f.view->findChild<QToolButton *>("browse-up")->isEnabled());
  const int film = rowNamed(m, "a.mkv");
  std::unique_ptr<QMenu> menu(f.view->contextMenu(false, film));
  // Compared with the local menu, the entries that lead to a file manager are missing, as a file
  // on a server has no local folder to show.
  EXPECT_EQ(actions(menu.get()), (std::vector<QString>{"Play", "-", "Add to Favourites"}));
  menu->actions().back()->trigger();
  EXPECT_TRUE(m->data(m->index(film), BrowseListModel::FavouriteRole).toBool());
  // Checks the store as well as the model, so that a star drawn in the list without being saved
  // would be noticed. The token is derived from the listed item.
  EXPECT_TRUE(f.shell->store().isFavourite(tpshell::favouriteToken(m->item(film))));
  save(f.view.get(), "browse-network.png");

  // The film plays from the server.
  f.view->networkList()->setCurrentIndex(m->index(film));
  QTest::keyClick(f.view->networkList(), Qt::Key_Return);
  PlayerEngine &p = f.shell->player();
  // Asking for a position beyond 0.2 seconds shows that playback moves on, which the playing flag
  // alone would not. The limit is longer here because the file must first be opened over HTTP.
  ASSERT_TRUE(waitFor([&] { return p.snapshot().isPlaying && p.snapshot().position > 0.2; }, 15000))
      << p.snapshot().errorText.value_or("no error").toStdString();
  p.close();

  // "Server" returns from a local folder to the listing as it was, listing nothing anew.
  const std::string local = f.tmp / "Local";
  QDir().mkpath(QString::fromStdString(local));
  f.shell->openLocalFolder(local);
  QCoreApplication::processEvents();
  auto *server = f.view->findChild<QPushButton *>("local-server");
  ASSERT_TRUE(server->isVisible());
  // Counting starts after the local folder has been opened, so just the signals caused by the
  // Server button are seen. The short wait after the click gives a late one the chance to arrive.
  int listings = 0;
  QObject::connect(f.shell.get(), &tpshell::ShellState::listingChanged, [&] { ++listings; });
  QTest::mouseClick(server, Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_FALSE(f.shell->localListing());
  EXPECT_EQ(listings, 0);
  EXPECT_TRUE(f.view->networkList()->isVisible());
  // The rows are still those of Movies and not those of the root, so the place in the server's
  // tree was kept too.
  EXPECT_EQ(names(m), (std::vector<std::string>{"sub", "a.mkv"}));
  EXPECT_TRUE(m->data(m->index(rowNamed(m, "a.mkv")), BrowseListModel::FavouriteRole).toBool());

  // Chips connect: a refused source shows its failure, the first one lists its root again.
  tp_test::ClosedPort refused;
  const int port = refused.port;
  f.shell->addSource(tpshell::MediaSource("down", "Down", QString("http://127.0.0.1:%1").arg(port).toStdString(),
                                          std::nullopt),
                     true);
  QCoreApplication::processEvents();
  auto chips = f.view->findChildren<QPushButton *>("chip");
  ASSERT_EQ(chips.size(), 2);
  // The chip is chosen by its source id, so the test does not depend on the order of the strip.
  QPushButton *down = chips[0]->property("sourceID") == "down" ? chips[0] : chips[1];
  QTest::mouseClick(down, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.shell->listingError().has_value() && !f.shell->busy(); }));
  // A source that failed stays selected, so the error shown belongs to the chip the user pressed.
  EXPECT_EQ(f.shell->selectedSource()->id, "down");
  EXPECT_FALSE(f.view->networkList()->isVisible());
  // The chips are fetched again because selecting a source can rebuild the row, which would leave
  // the earlier pointers dangling.
  chips = f.view->findChildren<QPushButton *>("chip");
  QPushButton *back = chips[0]->property("sourceID") == "down" ? chips[1] : chips[0];
  QTest::mouseClick(back, Qt::LeftButton);
  // The row count alone would prove nothing: Movies holds two rows, sub and a.mkv, and the root
  // holds two as well. Music exists in the root only.
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 2 && rowNamed(m, "Music") >= 0 && !f.shell->busy(); }));
  EXPECT_FALSE(f.shell->listingError());
  EXPECT_TRUE(f.view->networkList()->isVisible());
}

// What a first start shows in browse: the XDG Videos folder when there is one, else home.
TEST(BrowseView, FirstStartShowsTheVideosFolder) {
  // The environment belongs to the whole process, so the value is remembered here and put back at
  // the end of each pass.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  // Both passes write the same user-dirs.dirs, and the directory it names exists in the first pass
  // alone. The second therefore shows that a configured folder that is missing leads to the home
  // folder.
  for (bool withVideos : {true, false}) {
    Fixture f;
    const std::string home = f.tmp / "home";
    QDir().mkpath(QString::fromStdString(home + "/.config"));
    // The folder is deliberately not called Videos: it can be found only through this setting, not
    // by guessing a usual name.
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    if (withVideos) {
      QDir().mkpath(QString::fromStdString(home + "/Filme"));
      std::ofstream(home + "/Filme/clip.mkv") << "x";
    }
    // Changed after the shell was built, so the folder has to be worked out when
    // listDefaultFolderIfNothingOpen() is called.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    f.shell->listDefaultFolderIfNothingOpen();
    QCoreApplication::processEvents();
    ASSERT_TRUE(f.shell->localListing());
    if (withVideos) {
      EXPECT_TRUE(f.view->localList()->isVisible());
      EXPECT_EQ(f.text("local-title"), "Filme");
      EXPECT_EQ(f.text("local-parent"), QString::fromStdString(home));
      ASSERT_EQ(f.view->localModel()->rowCount(), 1);
      EXPECT_EQ(f.view->localModel()->item(0).name, "clip.mkv");
      save(f.view.get(), "browse-first-start.png");
    } else {
      EXPECT_EQ(f.text("local-title"), "home");  // no Videos folder: the home folder
    }
    EXPECT_FALSE(f.view->findChild<QPushButton *>("local-server")->isVisible());  // nothing saved yet
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", oldHome.c_str(), 1);
  }
}

// The network list shows the shell's browse order, sorted with the listing off the GUI
// thread; a slower, older listing never shows; stars come from the store without a paint
// asking it.
TEST(BrowseView, OrderedListingStaleResultsAndStars) {
  Fixture f;
  // Builds an entry whose path is the name behind a slash. That matters for the favourite set
  // below, which is stored under "/a.mkv" and must match this path.
  auto entry = [](const char *name, bool folder) {
    ProtocolEntry e;
    e.name = name;
    e.path = std::string("/") + name;
    e.isFolder = folder;
    e.size = folder ? -1 : 10;
    return e;
  };
  tpshell::SourceManager::Network net;
  net.validateViaTprch = [](const QString &) {
    ProtocolValidationResult r;
    r.ok = true;
    return r;
  };
  // Both sources share this function, and the address contained in the settings decides the
  // answer. The slow one sleeps for 300 ms, long enough for the listing requested after it to
  // finish first.
  net.listViaTprch = [&](const QString &settings, const QString &, const QString &) {
    ProtocolListResult r;
    r.ok = true;
    if (settings.contains("slow")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      r.entries = {entry("from-slow.mkv", false)};
    } else {
      r.entries = {entry("b.mkv", false), entry("A Folder", true), entry("a.mkv", false), entry("Episode 10.mkv", false),
                   entry("Episode 2.mkv", false)};
    }
    return r;
  };
  f.shell->sourceManager().setNetwork(net);
  // Stored before anything is listed, so the star must come from looking up the store and not from
  // a toggle in the view.
  f.shell->store().toggleFavourite("/a.mkv", "a.mkv", "file");
  BrowseListModel *m = f.view->networkModel();
  // Remembers whether the old listing was in the model at any change signal. Looking at the final
  // rows alone would miss one that appeared briefly and was replaced.
  bool slowShown = false;
  QObject::connect(f.shell.get(), &tpshell::ShellState::listingChanged,
                   [&] { slowShown = slowShown || rowNamed(m, "from-slow.mkv") >= 0; });

  auto dav = [](const char *id, const char *url) {
    return tpshell::MediaSource(id, id, "WebDAV", url, "", "", "", std::nullopt);
  };
  // The second connect follows at once, while the first is still sleeping, so the results arrive
  // in the opposite order to the requests.
  f.shell->connect(dav("slow", "http://127.0.0.1:1/slow"));
  f.shell->connect(dav("fast", "http://127.0.0.1:1/fast"));
  // Five rows can come from the fast source only, as the slow one lists a single entry.
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 5 && !f.shell->busy(); }));
  QTest::qWait(400);  // the slow listing finishes meanwhile and is dropped
  EXPECT_FALSE(slowShown);
  // Folders lead, case is ignored and numbers compare by value. Plain character order would put
  // "Episode 10" before "Episode 2", since 1 sorts before 2, and both episodes before a.mkv, since
  // capitals sort before small letters.
  EXPECT_EQ(names(m), (std::vector<std::string>{"A Folder", "a.mkv", "b.mkv", "Episode 2.mkv", "Episode 10.mkv"}));
  EXPECT_EQ(f.shell->browseListing()->size(), 5u);

  f.view->networkList()->viewport()->repaint();
  const int a = rowNamed(m, "a.mkv");
  // The star may appear a little after the paint that first needed it, because painting does not
  // wait for the store. So the test waits for it here.
  ASSERT_TRUE(waitFor([&] { return m->data(m->index(a), BrowseListModel::FavouriteRole).toBool(); }));
  EXPECT_FALSE(m->data(m->index(rowNamed(m, "b.mkv")), BrowseListModel::FavouriteRole).toBool());
  const size_t asked = m->favouriteLookups();
  EXPECT_EQ(asked, 5u);  // each row once
  // Three more paints and a moment of event loop must leave the counter at 5, which shows that
  // answers of "not a favourite" are remembered as well.
  for (int i = 0; i < 3; ++i) f.view->networkList()->viewport()->repaint();
  QTest::qWait(20);
  EXPECT_EQ(m->favouriteLookups(), asked);
}

// Headings and the player's title are the names the listing gave, not the paths it keyed
// them by: a DLNA container's object id, a podcast feed's URL, a stream URL's file name.
TEST(BrowseView, HeadingsAndThePlayersTitleUseTheListingsNames) {
  Fixture f;
  const std::string media = f.tmp / "media";
  std::filesystem::create_directories(media);
  int made = -1;
  // The file is called 24.mp4 while the listing calls it "Episode 2 (video)", so a title taken
  // from the stream's address could not pass the check.
  const std::string ff = tp_test::run_command(
      std::string(TP_FFMPEG) + " -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 "
      "-c:v mpeg4 '" + media + "/24.mp4' 2>&1",
      &made);
  ASSERT_EQ(made, 0) << "ffmpeg must run: " << ff;
  auto folder = [](const char *name, const std::string &path) {
    ProtocolEntry e;
    e.name = name;
    e.path = path;
    e.isFolder = true;
    e.size = -1;
    return e;
  };
  auto file = [](const char *name, const std::string &path, const std::string &url) {
    ProtocolEntry e;
    e.name = name;
    e.path = path;
    e.url = url;
    e.size = 1000;
    return e;
  };
  // One source kind with its whole tree. In the DLNA case the path "" lists Videos with the key
  // "64", "64" lists Clips with the key "64$0", and that lists the episode. A heading built from
  // keys would read 64 instead of Videos.
  struct Case {
    const char *kind;
    std::map<std::string, std::vector<ProtocolEntry>> folders;  // by the path listed
    std::vector<std::pair<std::string, std::string>> walk;      // folder entered, heading shown
    std::string play;                                          // the entry played in the last folder
  };
  const std::string stream = media + "/24.mp4";
  const std::string feed = "http://127.0.0.1:9/podcasts/feed.xml";
  const Case cases[] = {
      {"DLNA",
       {{"", {folder("Videos", "64")}},
        {"64", {folder("Clips", "64$0")}},
        {"64$0", {file("Episode 2 (video)", "64$0$1", stream)}}},
       {{"Videos", "Videos"}, {"Clips", "Clips"}},
       "Episode 2 (video)"},
      {"PODCASTS",
       {{"", {folder("Loopback Cast", feed)}}, {feed, {file("Episode 2 (video)", feed + "#2", stream)}}},
       {{"Loopback Cast", "Loopback Cast"}},
       "Episode 2 (video)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    tpshell::SourceManager::Network net;
    net.validateViaTprch = [](const QString &) {
      ProtocolValidationResult r;
      r.ok = true;
      return r;
    };
    net.validateViaTpffa = [](const QString &, const QString &, const QString &) {
      ProtocolValidationResult r;
      r.ok = true;
      return r;
    };
    // Takes "/" and the empty path both as the root. A path missing from the table gives a failed
    // listing, so a wrong key shows up as an error and not as an empty folder. The table is copied
    // into the function, which keeps it independent of the loop.
    auto list = [folders = c.folders](const QString &path) {
      ProtocolListResult r;
      auto it = folders.find(path == "/" ? std::string() : path.toStdString());
      r.ok = it != folders.end();
      if (r.ok)
        for (const ProtocolEntry &e : it->second) r.entries.push_back(e);
      return r;
    };
    // Both routes lead to the same table, so the cases do not need to know which one the shell
    // takes for their kind.
    net.listViaTprch = [list](const QString &, const QString &path, const QString &) { return list(path); };
    net.listViaTpffa = [list](const QString &, const QString &, const QString &path, const QString &,
                              const QString &) { return list(path); };
    // Resolves whatever is asked for to the local clip, so the player gets a real file without a
    // server.
    net.streamURLViaTprch = [stream](const QString &, const QString &) {
      ProtocolStreamURLResult r;
      r.ok = true;
      r.url = QString::fromStdString(stream);
      return r;
    };
    f.shell->sourceManager().setNetwork(net);
    const tpshell::MediaSource source(std::string("src-") + c.kind, "Loopback", c.kind, "http://127.0.0.1:9/", "", "",
                                      "", std::nullopt);
    f.shell->addSource(source, false);
    f.shell->connect(source);
    BrowseListModel *m = f.view->networkModel();
    // Both trees have exactly one entry in the root, which makes a single row the sign that the
    // listing has arrived.
    ASSERT_TRUE(waitFor([&] { return m->rowCount() == 1 && !f.shell->busy(); }))
        << f.shell->listingError().value_or("no error");
    EXPECT_EQ(f.text("browse-title"), "Loopback");
    for (const auto &[entered, heading] : c.walk) {
      const int row = rowNamed(m, entered);
      ASSERT_GE(row, 0) << entered;
      QTest::mouseClick(f.view->networkList()->viewport(), Qt::LeftButton, {},
                        f.view->networkList()->visualRect(m->index(row)).center());
      // The entered name vanishing shows that the new listing is in place. This holds because no
      // folder in the tables contains an entry with its own name.
      ASSERT_TRUE(waitFor([&] { return !f.shell->busy() && rowNamed(m, entered) < 0; })) << entered;
      EXPECT_EQ(f.text("browse-title").toStdString(), heading);
    }
    const int row = rowNamed(m, c.play);
    ASSERT_GE(row, 0);
    f.view->networkList()->setFocus();
    f.view->networkList()->setCurrentIndex(m->index(row));
    QTest::keyClick(f.view->networkList(), Qt::Key_Return);
    PlayerEngine &p = f.shell->player();
    ASSERT_TRUE(waitFor([&] { return p.isOpen(); }, 15000)) << p.snapshot().errorText.value_or("no error").toStdString();
    // The title is the listed name while the address below is still the file's, so the two are
    // shown to be kept apart.
    EXPECT_EQ(p.title().toStdString(), c.play);
    EXPECT_EQ(p.currentURL(), QString::fromStdString(stream));
    p.close();
    // Back up, the headings follow the names again.
    for (size_t i = c.walk.size(); i-- > 0;) {
      QTest::mouseClick(f.view->findChild<QToolButton *>("browse-up"), Qt::LeftButton);
      // Undoes the walk from its end. For DLNA, i = 1 waits for Clips to be listed again under the
      // heading "Videos", then i = 0 waits for Videos under the source's own name, "Loopback".
      ASSERT_TRUE(waitFor([&] { return !f.shell->busy() && rowNamed(m, c.walk[i].first) >= 0; }));
      EXPECT_EQ(f.text("browse-title").toStdString(), i ? c.walk[i - 1].second : std::string("Loopback"));
    }
    // Removes the source before the next kind is set up in the same fixture.
    f.shell->removeSource(source);
  }
}

// Many sources overflow the chip strip: the wheel and the arrows reach every chip, and a
// source just added comes into sight.
TEST(BrowseView, EveryChipStaysReachable) {
  Fixture f;
  // Narrower than the fixture's 720 pixels, so that seven chips with long names do not fit.
  f.view->resize(620, 480);
  tpshell::SourceManager::Network net;
  net.validateViaTprch = [](const QString &) { return ProtocolValidationResult(); };
  net.validateViaTpffa = [](const QString &, const QString &, const QString &) { return ProtocolValidationResult(); };
  f.shell->sourceManager().setNetwork(net);
  auto source = [](int i) {
    const std::string id = "chip-" + std::to_string(i);
    return tpshell::MediaSource(id, "Media Server Number " + std::to_string(i), "WebDAV",
                                "http://127.0.0.1:9/" + std::to_string(i), "", "", "", std::nullopt);
  };
  auto *strip = f.view->findChild<QScrollArea *>("chips-strip");
  ASSERT_TRUE(strip);
  // True when the whole chip lies inside the strip's viewport; a chip cut off at the edge does not
  // count. isVisible() would not do by itself, since Qt also reports it as true for widgets
  // scrolled out of sight.
  auto shown = [&](QWidget *chip) {
    if (!chip->isVisible()) return false;
    const QRect r(chip->mapTo(strip->viewport(), QPoint(0, 0)), chip->size());
    return strip->viewport()->rect().contains(r);
  };
  // Searched by source id at each use instead of keeping pointers, because adding a source can
  // replace the buttons.
  auto chip = [&](const std::string &id) -> QPushButton * {
    for (auto *c : f.view->findChildren<QPushButton *>("chip"))
      if (c->property("sourceID").toString().toStdString() == id) return c;
    return nullptr;
  };
  auto *back = f.view->findChild<QToolButton *>("chips-back");
  auto *forward = f.view->findChild<QToolButton *>("chips-forward");
  ASSERT_TRUE(back && forward);
  for (int i = 1; i <= 7; ++i) {
    f.shell->addSource(source(i), false);
    // The newest chip is in sight as soon as the strip has laid it out.
    ASSERT_TRUE(waitFor([&] { return chip(source(i).id) && shown(chip(source(i).id)); }, 3000)) << i;
  }
  QScrollBar *bar = strip->horizontalScrollBar();
  // Without an overflow the start and the end would be the same place, and the scrolling checks
  // below would pass without testing anything.
  ASSERT_GT(bar->maximum(), 0) << strip->width() << " " << strip->widget()->width() << " " << f.view->width()
                               << " " << strip->widget()->sizeHint().width();
  EXPECT_TRUE(back->isVisible());
  EXPECT_TRUE(forward->isVisible());
  save(f.view.get(), "browse-chips-overflow.png");

  // Each way of scrolling supplies a move to either end, so the same checks run for the wheel and
  // for the arrows.
  struct Case {
    const char *name;
    std::function<void()> toStart, toEnd;
  } cases[] = {
      {"wheel",
       [&] {
         for (int i = 0; i < 40; ++i) {
           // An angle of 120 is one ordinary wheel notch. The movement is vertical, so the strip
           // itself has to turn it into sideways scrolling, with positive values leading to the
           // start. Forty notches are meant to be more than the way needs.
           QWheelEvent up(QPointF(50, 20), strip->viewport()->mapToGlobal(QPointF(50, 20)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
           QApplication::sendEvent(strip->viewport(), &up);
         }
       },
       [&] {
         for (int i = 0; i < 40; ++i) {
           QWheelEvent down(QPointF(50, 20), strip->viewport()->mapToGlobal(QPointF(50, 20)), QPoint(),
                            QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
           QApplication::sendEvent(strip->viewport(), &down);
         }
       }},
      {"arrows",
       [&] {
         // Clicks until the button disables itself at the end of the range. The limit of 40 keeps
         // a button that stays enabled from looping forever, and the checks that follow then fail.
         for (int i = 0; i < 40 && back->isEnabled(); ++i) QTest::mouseClick(back, Qt::LeftButton);
       },
       [&] {
         for (int i = 0; i < 40 && forward->isEnabled(); ++i) QTest::mouseClick(forward, Qt::LeftButton);
       }},
  };
  // At each end the scroll bar, the outermost chip and the button that leads further must agree: a
  // disabled arrow with chips still hidden would make them unreachable.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.toStart();
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_TRUE(shown(chip(source(1).id)));
    EXPECT_FALSE(back->isEnabled());
    c.toEnd();
    EXPECT_EQ(bar->value(), bar->maximum());
    // The add button sits in the strip behind the last source, so reaching the end must bring both
    // of them into sight.
    EXPECT_TRUE(shown(f.view->findChild<QPushButton *>("chip-add")));
    EXPECT_TRUE(shown(chip(source(7).id)));
    EXPECT_FALSE(forward->isEnabled());
  }
  // Back at the start, an eighth source comes into sight by itself.
  cases[1].toStart();
  // The strip stands at its far left and the new chip belongs at the right, so it can only come
  // into sight if adding it scrolls the strip.
  f.shell->addSource(source(8), false);
  ASSERT_TRUE(waitFor([&] { return chip(source(8).id) && shown(chip(source(8).id)); }, 3000));
  save(f.view.get(), "browse-chips-newest.png");
}

// After a failure nothing of before stays: Save & Browse waits for a change of the
// connection that failed to validate, and a source that failed to list shows no count
// or path of the listing before it.
TEST(BrowseView, AFailureLeavesNothingStale) {
  Fixture f;
  tpshell::SourceManager::Network net;
  // The outcome depends on the word "down" anywhere in the settings. It may come from the address,
  // as in /down, or from extra settings, as in the last step of this test.
  net.validateViaTprch = [](const QString &settings) {
    ProtocolValidationResult r;
    r.ok = !settings.contains("down");
    if (!r.ok) r.error = "the server did not answer";
    return r;
  };
  net.validateViaTpffa = [&](const QString &, const QString &settings, const QString &) {
    return net.validateViaTprch(settings);
  };
  // This answer has no failing case, so the listing errors below come from a failed validation.
  // Root and /sub give the same four rows, three files and Sub, which is why the step into Sub is
  // recognised by the path stack and not by the rows.
  net.listViaTprch = [](const QString &, const QString &path, const QString &) {
    ProtocolListResult r;
    r.ok = true;
    for (const char *n : {"a.mkv", "b.mkv", "c.mkv"}) {
      ProtocolEntry e;
      e.name = n;
      e.path = path.toStdString() + "/" + n;
      r.entries.push_back(e);
    }
    ProtocolEntry sub;
    sub.name = "Sub";
    sub.path = "/sub";
    sub.isFolder = true;
    r.entries.push_back(sub);
    return r;
  };
  net.listViaTpffa = [&](const QString &, const QString &s, const QString &path, const QString &, const QString &) {
    return net.listViaTprch(s, path, "");
  };
  f.shell->sourceManager().setNetwork(net);

  // The sheet: a failed validation keeps Save & Browse off until the connection changes.
  emit f.view->addSourceRequested();
  // Searched from the top-level window, so the test does not depend on which widget the sheet is
  // attached to. Emitting the signal is enough to open it.
  auto *sheet = f.view->window()->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  QTest::mouseClick(sheet->findChild<QPushButton *>("kind-WebDAV"), Qt::LeftButton);
  auto *url = sheet->findChild<QLineEdit *>("field-url");
  auto *validate = sheet->findChild<QPushButton *>("validate");
  auto *saveButton = sheet->findChild<QPushButton *>("save-and-browse");
  // The steps build on one another and must run in this order. After /down fails, adding a slash
  // allows saving while the old outcome still shows, and removing it forbids saving again without
  // a new validation, so the failed connection is remembered. Switching the kind clears the
  // outcome and allows saving with the same address, as the kind is part of the connection.
  struct Step {
    const char *name;
    std::function<void()> act;
    bool validated;  // a validation ran and its outcome shows
    bool saveOn;
  } steps[] = {
      {"typed", [&] { url->setText("http://127.0.0.1:9/down"); }, false, true},
      {"failed validation", [&] { QTest::mouseClick(validate, Qt::LeftButton); }, true, false},
      {"changed address", [&] { url->setText("http://127.0.0.1:9/down/"); }, true, true},
      {"changed back", [&] { url->setText("http://127.0.0.1:9/down"); }, true, false},
      {"another kind", [&] { QTest::mouseClick(sheet->findChild<QPushButton *>("kind-TPFS"), Qt::LeftButton); }, false,
       true},
      {"WebDAV again, failing", [&] {
         QTest::mouseClick(sheet->findChild<QPushButton *>("kind-WebDAV"), Qt::LeftButton);
         QTest::mouseClick(validate, Qt::LeftButton);
       }, true, false},
      {"validated", [&] {
         url->setText("http://127.0.0.1:9/up");
         QTest::mouseClick(validate, Qt::LeftButton);
       }, true, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    // Returns at once for steps that just type or switch, so the same loop serves them and the
    // steps that validate.
    ASSERT_TRUE(waitFor([&] { return !sheet->form().validating; }));
    EXPECT_EQ(sheet->form().validationMessage.has_value(), s.validated);
    EXPECT_TRUE(validate->isEnabled());
    EXPECT_EQ(saveButton->isEnabled(), s.saveOn);
    if (std::string(s.name) == "failed validation") ::save(f.view.get(), "browse-sheet-failed.png");
  }
  sheet->cancel();

  // A listed source, into a folder; then a source that fails: no count, path or up button
  // of the first remain beside its error; the listed source failing again shows no count
  // of the entries its error hides.
  auto dav = [](const char *id, const char *url) {
    return tpshell::MediaSource(id, id, "WebDAV", url, "", "", "", std::nullopt);
  };
  // Two sources that differ in their address, which alone decides that the first validates and the
  // second does not.
  const tpshell::MediaSource up = dav("up", "http://127.0.0.1:9/up"), down = dav("down", "http://127.0.0.1:9/down");
  f.shell->addSource(up, false);
  f.shell->addSource(down, false);
  BrowseListModel *m = f.view->networkModel();
  f.shell->connect(up);
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 4 && !f.shell->busy(); }));
  f.shell->openFolder(m->item(rowNamed(m, "Sub")));
  // Two levels on the stack are the root and Sub.
  ASSERT_TRUE(waitFor([&] { return f.shell->pathStack().size() == 2 && !f.shell->busy(); }));
  EXPECT_EQ(f.text("browse-count"), "4");
  EXPECT_TRUE(f.view->findChild<QToolButton *>("browse-up")->isEnabled());
  // The same label is watched through all the following connects. It has to be hidden after a
  // failure, since a shown "0" would claim that the source is empty.
  QLabel *count = f.view->findChild<QLabel *>("browse-count");
  f.shell->connect(down);
  ASSERT_TRUE(waitFor([&] { return f.shell->listingError().has_value() && !f.shell->busy(); }));
  EXPECT_FALSE(count->isVisible());
  EXPECT_TRUE(f.shell->listing().empty());
  EXPECT_EQ(f.text("browse-title"), "down");
  EXPECT_FALSE(f.view->findChild<QToolButton *>("browse-up")->isEnabled());
  EXPECT_EQ(m->rowCount(), 0);
  save(f.view.get(), "browse-listing-failed.png");

  // Going back to the working source checks that hiding the count is undone by the next successful
  // listing.
  f.shell->connect(up);
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 4 && !f.shell->busy(); }));
  EXPECT_TRUE(count->isVisible());
  // Keeps the id and address of the source that has just listed and changes the settings alone.
  // They now contain "down", so its validation fails while its earlier entries are still around to
  // be shown by mistake.
  tpshell::MediaSource upNowDown = up;
  upNowDown.settingsJSON = R"({"down":1})";
  f.shell->connect(upNowDown);
  ASSERT_TRUE(waitFor([&] { return f.shell->listingError().has_value() && !f.shell->busy(); }));
  EXPECT_FALSE(count->isVisible());
}

// Return presses the button that has the keys (Space is the player's while media plays),
// and the keys stay where they were.
TEST(BrowseView, ReturnPressesTheFocusedButton) {
  Fixture f;
  // QApplication::focusWidget() reports a widget in the active window, so the view has to be made
  // active before focus can be checked.
  QApplication::setActiveWindow(f.view.get());
  for (const char *id : {"one", "two"})
    f.shell->addSource(tpshell::MediaSource(id, id, "WebDAV", std::string("http://127.0.0.1:9/") + id, "", "", "",
                                            std::nullopt),
                       false);
  const std::string local = f.tmp / "Local";
  QDir().mkpath(QString::fromStdString(local));
  int sheets = 0;
  QObject::connect(f.view.get(), &BrowseView::addSourceRequested, [&] { ++sheets; });
  // An empty source id accepts the first button with the name, which suits buttons that occur
  // once. Chips share one name and need the id.
  auto button = [&](const QString &name, const QString &sourceID) -> QPushButton * {
    for (auto *b : f.view->findChildren<QPushButton *>(name))
      if (sourceID.isEmpty() || b->property("sourceID").toString() == sourceID) return b;
    return nullptr;
  };
  // The local case comes first, and its press leaves the local folder, which brings back the
  // network side where the chips of the other two cases are visible.
  struct Case {
    const char *button;
    const char *sourceID;
    bool localMode;
    std::function<bool()> pressed;
  } cases[] = {
      {"local-server", "", true, [&] { return !f.shell->localListing().has_value(); }},
      {"chip-add", "", false, [&] { return sheets == 1; }},
      // The chip selects its source and keeps the keys in the row built for the selection.
      {"chip", "two", false,
       [&] {
         // The focused widget is compared by its source id and not by its address, because the
         // pressed button may have been replaced by a new one for the same source.
         QWidget *keys = QApplication::focusWidget();
         return f.shell->selectedSource() && f.shell->selectedSource()->id == "two" && keys &&
                keys->property("sourceID").toString() == "two";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.button);
    if (c.localMode) f.shell->openLocalFolder(local);
    QCoreApplication::processEvents();
    QPushButton *b = button(c.button, c.sourceID);
    ASSERT_TRUE(b && b->isVisible());
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.pressed());
  }
}

// Tab walks the section in the order it shows: the chips, the header's buttons, the
// listing; also after a chip pressed with Return built the row anew.
TEST(BrowseView, TabWalksTheChipsTheHeaderAndTheListing) {
  Fixture f;
  QApplication::setActiveWindow(f.view.get());
  ProtocolEntry e;
  e.name = "a.mkv";
  e.path = "/a.mkv";
  // A single entry makes the finished listing recognisable by one row in the second round.
  f.shell->sourceManager().setNetwork(listingNetwork({e}));
  for (const char *id : {"one", "two"})
    f.shell->addSource(tpshell::MediaSource(id, id, "WebDAV", std::string("http://127.0.0.1:9/") + id, "", "", "",
                                            std::nullopt),
                       false);
  // Turns a widget into text for comparing and for readable failures: chips by their source, push
  // buttons without an object name by their caption, the rest by object name. A lost focus reads
  // "nothing".
  auto name = [](QWidget *w) -> std::string {
    if (!w) return "nothing";
    if (w->objectName() == "chip") return "chip " + w->property("sourceID").toString().toStdString();
    if (auto *b = qobject_cast<QPushButton *>(w); b && w->objectName().isEmpty()) return b->text().toStdString();
    return w->objectName().toStdString();
  };
  // The stops after "chip one", where each round begins, so five presses of Tab cover the whole
  // section.
  const std::vector<std::string> walk = {"chip two", "chip-add", "+ Source", "Open Folder\u2026", "browse-network-list"};
  for (const char *round : {"as built", "after Return on a chip"}) {
    SCOPED_TRACE(round);
    // Found anew in each round, since Return in the second one can rebuild the chips.
    QPushButton *first = nullptr;
    for (auto *c : f.view->findChildren<QPushButton *>("chip"))
      if (c->property("sourceID") == "one") first = c;
    ASSERT_TRUE(first);
    first->setFocus();
    if (std::string(round) != "as built") {
      QTest::keyClick(first, Qt::Key_Return);
      ASSERT_TRUE(waitFor([&] { return f.view->networkModel()->rowCount() == 1 && !f.shell->busy(); }));
    }
    // In the second round this also checks that the focus moved to the rebuilt chip. Otherwise the
    // walk would start from somewhere else.
    ASSERT_EQ(name(QApplication::focusWidget()), "chip one");
    std::vector<std::string> seen;
    for (size_t i = 0; i < walk.size(); ++i) {
      // The key goes to whatever took the focus after the previous press, as it would for a user,
      // so a wrong stop also shifts the ones behind it.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      seen.push_back(name(QApplication::focusWidget()));
    }
    EXPECT_EQ(seen, walk);
  }
}

// A double click on a folder row opens the folder only: its second click lands on the new
// listing and plays nothing. Backspace and Alt+Up go up a folder; the up button takes Return.
TEST(BrowseView, KeysAndDoubleClicksMoveThroughFolders) {
  Fixture f;
  QApplication::setActiveWindow(f.view.get());
  const std::string dir = f.tmp / "Movies";
  QDir().mkpath(QString::fromStdString(dir + "/Season 1"));
  std::ofstream(dir + "/Season 1/a.mkv") << "x";
  std::ofstream(dir + "/b.mkv") << "x";
  int opens = 0;
  f.shell->setOpenMedia([&](const std::string &, std::optional<double>) { ++opens; });
  QListView *list = f.view->localList();
  BrowseListModel *m = f.view->localModel();
  // A failed ASSERT inside a lambda leaves just the lambda, not the test around it.
  auto openMovies = [&] {
    f.shell->openLocalFolder(dir);
    QCoreApplication::processEvents();
    ASSERT_EQ(f.text("local-title"), "Movies");
    ASSERT_TRUE(m->item(0).isFolder);
  };

  openMovies();
  // Worked out before the click and reused after it. The point is over Season 1 in the first
  // listing and over a.mkv in the next, which is what makes the second click risky.
  const QPoint at = list->visualRect(m->index(0)).center();
  QWidget *vp = list->viewport();
  QTest::mouseClick(vp, Qt::LeftButton, {}, at);
  QCoreApplication::processEvents();
  ASSERT_EQ(f.text("local-title"), "Season 1");
  // The rest of the double click, on the listing that came in between.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, vp->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(vp, &dbl);
  QMouseEvent rel(QEvent::MouseButtonRelease, at, vp->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(vp, &rel);
  QCoreApplication::processEvents();
  EXPECT_EQ(opens, 0) << "the second click played the new listing's first item";
  EXPECT_EQ(f.text("local-title"), "Season 1");
  // A later single click still plays.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  QTest::mouseClick(vp, Qt::LeftButton, {}, at);
  QCoreApplication::processEvents();
  EXPECT_EQ(opens, 1);

  // Each way up starts from Season 1 with the focus in the list and must end in Movies. The last
  // case moves the focus to the button itself before pressing Return.
  struct Case {
    const char *name;
    std::function<void()> press;
  } cases[] = {
      {"Backspace in the listing", [&] { QTest::keyClick(list, Qt::Key_Backspace); }},
      {"Alt+Up in the listing", [&] { QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier); }},
      {"Return on the up button",
       [&] {
         auto *up = f.view->findChild<QToolButton *>("local-up");
         up->setFocus(Qt::TabFocusReason);
         ASSERT_TRUE(up->hasFocus()) << "the up button takes no keys";
         save(f.view.get(), "browse-up-focus.png");
         QTest::keyClick(up, Qt::Key_Return);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    f.shell->openLocalFolder(dir + "/Season 1");
    QCoreApplication::processEvents();
    ASSERT_EQ(f.text("local-title"), "Season 1");
    list->setFocus(Qt::OtherFocusReason);
    c.press();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.text("local-title"), "Movies");
  }
  // Still the one from the single click above, so no way up has played a file along the way.
  EXPECT_EQ(opens, 1);
}

// A chip that gets the keys comes into sight, also from outside the strip (Shift+Tab from the
// header onto the last chip), and a listed folder that holds nothing says so.
TEST(BrowseView, FocusedChipShowsAndAnEmptyFolderSaysSo) {
  Fixture f;
  QApplication::setActiveWindow(f.view.get());
  f.view->resize(620, 480);
  // The listing succeeds with no entries, which sets an empty folder apart from one that failed to
  // list.
  f.shell->sourceManager().setNetwork(listingNetwork({}));
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "chip-" + std::to_string(i);
    f.shell->addSource(tpshell::MediaSource(id, "Media Server Number " + std::to_string(i), "WebDAV",
                                            "http://127.0.0.1:9/" + std::to_string(i), "", "", "", std::nullopt),
                       false);
  }
  QCoreApplication::processEvents();
  auto *strip = f.view->findChild<QScrollArea *>("chips-strip");
  ASSERT_TRUE(strip);
  QScrollBar *bar = strip->horizontalScrollBar();
  // The strip has to overflow, otherwise the chips would be in sight without any scrolling.
  ASSERT_GT(bar->maximum(), 0);
  auto shown = [&](QWidget *w) {
    const QRect r(w->mapTo(strip->viewport(), QPoint(0, 0)), w->size());
    return strip->viewport()->rect().contains(r);
  };
  QPushButton *first = nullptr;
  for (auto *c : f.view->findChildren<QPushButton *>("chip"))
    if (c->property("sourceID") == "chip-1") first = c;
  auto *add = f.view->findChild<QPushButton *>("chip-add");
  ASSERT_TRUE(first && add);
  // Starts at the far left, which leaves the add button at the right end outside the strip until
  // it receives the focus.
  bar->setValue(bar->minimum());
  // This button is found by its caption, which is unique in the view.
  QPushButton *source = nullptr;
  for (auto *b : f.view->findChildren<QPushButton *>())
    if (b->text() == "+ Source") source = b;
  ASSERT_TRUE(source);
  source->setFocus(Qt::TabFocusReason);
  // Qt reports Shift+Tab as Key_Backtab, so this is the step from the header back into the chips.
  QTest::keyClick(source, Qt::Key_Backtab);
  ASSERT_EQ(QApplication::focusWidget(), add);
  EXPECT_TRUE(shown(add)) << "the chip with the keys lies outside the strip";
  // The strip has just scrolled to its right end, so focusing the first chip checks the opposite
  // direction.
  first->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(shown(first));

  QTest::keyClick(first, Qt::Key_Return);
  // No rows will come, so the selected source together with an idle shell has to serve as the sign
  // that the listing is done.
  ASSERT_TRUE(waitFor([&] { return f.shell->selectedSource() && !f.shell->busy(); }));
  QCoreApplication::processEvents();
  auto *empty = f.view->findChild<QLabel *>("browse-empty-folder");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isVisible()) << "an empty folder leaves a blank pane";
  EXPECT_EQ(empty->text(), "This folder is empty");
  save(f.view.get(), "browse-empty-folder.png");
}
