#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <fstream>

#include "add_source_sheet.h"
#include "browse_view.h"
#include "linux_platform.h"
#include "shell_state.h"
#include "theme.h"
#include "tp_testsupport.h"

using namespace tpviews;

namespace {

QApplication &app() {
  static int argc = 1;
  static char name[] = "tp_browse_view_tests";
  static char *argv[] = {name, nullptr};
  static QApplication *a = [] {
    auto *x = new QApplication(argc, argv);
    x->setStyle("Fusion");
    x->setPalette(Theme::darkPalette());
    return x;
  }();
  return *a;
}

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

  // Activating the folder row (Enter, as a double click does) opens it.
  f.view->localList()->setFocus();
  f.view->localList()->setCurrentIndex(m->index(0));
  QTest::keyClick(f.view->localList(), Qt::Key_Return);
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
  const int port = tp_test::free_port();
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
