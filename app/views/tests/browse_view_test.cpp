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
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "add_source_sheet.h"
#include "browse_view.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "test_servers.h"
#include "theme.h"
#include "tp_qt_wait.h"
#include "tp_testsupport.h"
#include "views_test_app.h"

using namespace tpviews;

namespace {

QApplication &app() { return viewsTestApp("tp_browse_view_tests"); }

struct Fixture {
  tp_test::TempDir tmp{"tpviews-browse"};
  std::unique_ptr<tpshell::ShellState> shell;
  std::unique_ptr<BrowseView> view;
  Fixture() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    view = std::make_unique<BrowseView>(shell.get(), nullptr);
    view->resize(720, 480);
    view->show();
    QCoreApplication::processEvents();
  }
  QString text(const char *name) { return view->findChild<QLabel *>(name)->text(); }
};

void save(QWidget *w, const char *file) {
  const QString dir = QString(TP_ARTIFACTS);
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grab().save(dir + "/" + file));
}

bool waitFor(const std::function<bool()> &done, int ms = 8000) { return tptest::waitUntil(done, ms); }

std::vector<std::string> names(BrowseListModel *m) {
  std::vector<std::string> out;
  for (int i = 0; i < m->rowCount(); ++i) out.push_back(m->item(i).name);
  return out;
}

int rowNamed(BrowseListModel *m, const std::string &name) {
  for (int i = 0; i < m->rowCount(); ++i)
    if (m->item(i).name == name) return i;
  return -1;
}

std::vector<QString> actions(QMenu *m) {
  std::vector<QString> out;
  for (QAction *a : m->actions()) out.push_back(a->isSeparator() ? QStringLiteral("-") : a->text());
  return out;
}

}  // namespace

TEST(BrowseView, EmptyNetworkMode) {
  Fixture f;
  EXPECT_EQ(f.text("browse-title"), "Network Sources");
  EXPECT_EQ(f.text("browse-count"), "0");
  EXPECT_FALSE(f.view->findChild<QToolButton *>("browse-up")->isEnabled());
  auto *add = f.view->findChild<QPushButton *>("browse-add-network-source");
  ASSERT_TRUE(add);
  EXPECT_TRUE(add->isVisible());
  int requested = 0;
  QObject::connect(f.view.get(), &BrowseView::addSourceRequested, [&] { ++requested; });
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(requested, 1);
  save(f.view.get(), "browse-empty.png");
}

TEST(BrowseView, LocalFolderRowsMenusAndFavourites) {
  Fixture f;
  const std::string dir = f.tmp / "Movies";
  QDir().mkpath(QString::fromStdString(dir + "/Season 1"));
  for (const char *n : {"a.mkv", "song.flac", "notes.txt"}) std::ofstream(dir + "/" + n) << "x";
  f.shell->openLocalFolder(dir);
  QCoreApplication::processEvents();

  EXPECT_EQ(f.text("local-title"), "Movies");
  EXPECT_EQ(f.text("local-parent"), QString::fromStdString(f.tmp.path));
  EXPECT_TRUE(f.text("local-counts").startsWith("1 folders \u00B7 2 media"));
  EXPECT_FALSE(f.view->findChild<QPushButton *>("local-server")->isVisible());  // no saved sources

  BrowseListModel *m = f.view->localModel();
  ASSERT_EQ(m->rowCount(), 3);
  EXPECT_TRUE(m->item(0).isFolder);

  std::unique_ptr<QMenu> folderMenu(f.view->contextMenu(true, 0));
  EXPECT_EQ(actions(folderMenu.get()),
            (std::vector<QString>{"Open Folder", "Show in File Manager", "-", "Add to Favourites"}));
  int file = m->item(1).isFolder ? 2 : 1;
  std::unique_ptr<QMenu> fileMenu(f.view->contextMenu(true, file));
  auto items = actions(fileMenu.get());
  EXPECT_EQ(items, (std::vector<QString>{"Play", "Open Containing Folder", "Show in File Manager", "-",
                                         "Add to Favourites"}));

  // Repaints reuse the looked-up mark; a toggle asks again and the star follows.
  save(f.view.get(), "browse-local.png");
  const size_t before = m->favouriteLookups();
  f.view->localList()->viewport()->repaint();
  f.view->localList()->viewport()->repaint();
  EXPECT_EQ(m->favouriteLookups(), before);
  fileMenu->actions().back()->trigger();
  EXPECT_EQ(f.view->favTick(), 1);
  EXPECT_TRUE(m->data(m->index(file), BrowseListModel::FavouriteRole).toBool());
  std::unique_ptr<QMenu> again(f.view->contextMenu(true, file));
  EXPECT_EQ(again->actions().back()->text(), "Remove from Favourites");
  again->actions().back()->trigger();
  EXPECT_FALSE(m->data(m->index(file), BrowseListModel::FavouriteRole).toBool());

  // A click on a file plays it; the double click that follows adds nothing.
  QListView *list = f.view->localList();
  int opens = 0;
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
  EXPECT_FALSE(validate->isEnabled());
  EXPECT_FALSE(save->isEnabled());
  QTest::mouseClick(sheet->findChild<QPushButton *>("kind-SFTP"), Qt::LeftButton);
  EXPECT_TRUE(url->text().isEmpty());  // the example stays a placeholder
  EXPECT_FALSE(url->placeholderText().isEmpty());
  QTest::mouseClick(sheet->findChild<QPushButton *>("kind-TPFS"), Qt::LeftButton);
  url->setText(" \n ");
  EXPECT_FALSE(validate->isEnabled());
  ::save(f.view.get(), "browse-sheet.png");

  // A refused loopback port fails with the shell's text, in place of a success.
  tp_test::ClosedPort refused;
  const int port = refused.port;
  ASSERT_GT(port, 0);
  url->setText(QString("http://127.0.0.1:%1").arg(port));
  ASSERT_TRUE(validate->isEnabled());
  QTest::mouseClick(validate, Qt::LeftButton);
  EXPECT_FALSE(save->isEnabled());  // while validating
  for (int i = 0; i < 1000 && sheet->form().validating; ++i) QTest::qWait(5);
  ASSERT_FALSE(sheet->form().validating);
  EXPECT_FALSE(sheet->form().validationOK);
  auto *banner = sheet->findChild<QLabel *>("validation-banner");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_FALSE(banner->text().isEmpty());

  QTest::mouseClick(save, Qt::LeftButton);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(f.shell->sources().size(), 1u);
  EXPECT_EQ(f.shell->sources()[0].serverURL, QString("http://127.0.0.1:%1").arg(port).toStdString());
  ASSERT_TRUE(f.shell->selectedSource());
  EXPECT_EQ(f.shell->sectionRequest(), tpshell::Section::browse);
  QTest::qWait(10);
  EXPECT_FALSE(f.view->findChild<AddSourceSheet *>());
  EXPECT_EQ(f.view->findChildren<QPushButton *>("chip").size(), 1);

  // Escape closes a second sheet without saving.
  QTest::mouseClick(f.view->findChild<QPushButton *>("chip-add"), Qt::LeftButton);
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
  tp_test::TempDir dir("tpviews-tpfs");
  const std::string www = dir.path + "/www";
  std::filesystem::create_directories(www + "/Movies/sub");
  std::filesystem::create_directories(www + "/Music");
  int made = -1;
  const std::string ff = tp_test::run_command(
      std::string(TP_FFMPEG) + " -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + www + "/Movies/a.mkv' 2>&1",
      &made);
  ASSERT_EQ(made, 0) << "ffmpeg must run: " << ff;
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
  sheet->findChildren<QLineEdit *>("field")[0]->setText("Loopback");
  sheet->findChild<QLineEdit *>("field-url")->setText(url);
  QTest::mouseClick(sheet->findChild<QPushButton *>("validate"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !sheet->form().validating; }));
  EXPECT_TRUE(sheet->form().validationOK);
  EXPECT_EQ(sheet->form().validationMessage, "Connection validated (TPFS)");
  EXPECT_TRUE(sheet->findChild<QLabel *>("validation-banner")->text().contains("Connection validated (TPFS)"));

  QTest::mouseClick(sheet->findChild<QPushButton *>("save-and-browse"), Qt::LeftButton);
  BrowseListModel *m = f.view->networkModel();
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
  ASSERT_TRUE(waitFor([&] { return rowNamed(m, "a.mkv") >= 0 && !f.shell->busy(); }));
  EXPECT_EQ(names(m), (std::vector<std::string>{"sub", "a.mkv"}));
  EXPECT_TRUE(f.view->findChild<QToolButton *>("browse-up")->isEnabled());
  const int film = rowNamed(m, "a.mkv");
  std::unique_ptr<QMenu> menu(f.view->contextMenu(false, film));
  EXPECT_EQ(actions(menu.get()), (std::vector<QString>{"Play", "-", "Add to Favourites"}));
  menu->actions().back()->trigger();
  EXPECT_TRUE(m->data(m->index(film), BrowseListModel::FavouriteRole).toBool());
  EXPECT_TRUE(f.shell->store().isFavourite(tpshell::favouriteToken(m->item(film))));
  save(f.view.get(), "browse-network.png");

  // The film plays from the server.
  f.view->networkList()->setCurrentIndex(m->index(film));
  QTest::keyClick(f.view->networkList(), Qt::Key_Return);
  PlayerEngine &p = f.shell->player();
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
  int listings = 0;
  QObject::connect(f.shell.get(), &tpshell::ShellState::listingChanged, [&] { ++listings; });
  QTest::mouseClick(server, Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_FALSE(f.shell->localListing());
  EXPECT_EQ(listings, 0);
  EXPECT_TRUE(f.view->networkList()->isVisible());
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
  QPushButton *down = chips[0]->property("sourceID") == "down" ? chips[0] : chips[1];
  QTest::mouseClick(down, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.shell->listingError().has_value() && !f.shell->busy(); }));
  EXPECT_EQ(f.shell->selectedSource()->id, "down");
  EXPECT_FALSE(f.view->networkList()->isVisible());
  chips = f.view->findChildren<QPushButton *>("chip");
  QPushButton *back = chips[0]->property("sourceID") == "down" ? chips[1] : chips[0];
  QTest::mouseClick(back, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 2 && rowNamed(m, "Music") >= 0 && !f.shell->busy(); }));
  EXPECT_FALSE(f.shell->listingError());
  EXPECT_TRUE(f.view->networkList()->isVisible());
}

// What a first start shows in browse: the XDG Videos folder when there is one, else home.
TEST(BrowseView, FirstStartShowsTheVideosFolder) {
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  for (bool withVideos : {true, false}) {
    Fixture f;
    const std::string home = f.tmp / "home";
    QDir().mkpath(QString::fromStdString(home + "/.config"));
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    if (withVideos) {
      QDir().mkpath(QString::fromStdString(home + "/Filme"));
      std::ofstream(home + "/Filme/clip.mkv") << "x";
    }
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
  f.shell->store().toggleFavourite("/a.mkv", "a.mkv", "file");
  BrowseListModel *m = f.view->networkModel();
  bool slowShown = false;
  QObject::connect(f.shell.get(), &tpshell::ShellState::listingChanged,
                   [&] { slowShown = slowShown || rowNamed(m, "from-slow.mkv") >= 0; });

  auto dav = [](const char *id, const char *url) {
    return tpshell::MediaSource(id, id, "WebDAV", url, "", "", "", std::nullopt);
  };
  f.shell->connect(dav("slow", "http://127.0.0.1:1/slow"));
  f.shell->connect(dav("fast", "http://127.0.0.1:1/fast"));
  ASSERT_TRUE(waitFor([&] { return m->rowCount() == 5 && !f.shell->busy(); }));
  QTest::qWait(400);  // the slow listing finishes meanwhile and is dropped
  EXPECT_FALSE(slowShown);
  EXPECT_EQ(names(m), (std::vector<std::string>{"A Folder", "a.mkv", "b.mkv", "Episode 2.mkv", "Episode 10.mkv"}));
  EXPECT_EQ(f.shell->browseListing()->size(), 5u);

  f.view->networkList()->viewport()->repaint();
  const int a = rowNamed(m, "a.mkv");
  ASSERT_TRUE(waitFor([&] { return m->data(m->index(a), BrowseListModel::FavouriteRole).toBool(); }));
  EXPECT_FALSE(m->data(m->index(rowNamed(m, "b.mkv")), BrowseListModel::FavouriteRole).toBool());
  const size_t asked = m->favouriteLookups();
  EXPECT_EQ(asked, 5u);  // each row once
  for (int i = 0; i < 3; ++i) f.view->networkList()->viewport()->repaint();
  QTest::qWait(20);
  EXPECT_EQ(m->favouriteLookups(), asked);
}
