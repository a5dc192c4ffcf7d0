/*
 * Works the settings section with clicks and key presses and compares the widgets with the shell
 * and the store behind them. Tests of the section alone use Fixture, which can load a small
 * template bundle made of the constants below; tests of sheets, alerts and section changes across
 * the application use a whole RootWindow. Rows, alerts and sheets are replaced or deleted later by
 * posted events, so a test usually settles after a change and then looks its widgets up again by
 * name or key. A widget pointer taken before that may no longer be valid.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "agent_control_card.h"
#include "add_source_sheet.h"
#include "root_window.h"
#include "sections.h"
#include "linux_platform.h"
#include "settings_model.h"
#include "settings_view.h"
#include "shell_state.h"
#include "template_rows.h"
#include "template_shell.h"
#include "template_view.h"
#include "theme.h"
#include "tp_testsupport.h"
#include "tpjson.h"
#include "views_test_app.h"

using namespace tpviews;

namespace {

QApplication &app() { return viewsTestApp("tp_settings_view_tests"); }

// Turns a whole template into one JSON string, quotes and line breaks escaped: a"b becomes "a\"b".
// The bundle needs this because it maps a file name to the template's text, not to a nested
// object.
std::string quoted(const std::string &s) {
  tpjson::MValue v = tpjson::MValue::string(s);
  return tpjson::to_string(v);
}

// One page with a row of each kind the tests touch. The default of quality is the second value, so
// a picker that merely shows its first entry would be noticed. The group under more nests a second
// page whose back button returns to this one.
const char *kSettings = R"({"Settings":[
  {"Key":"Playback","DisplayName":"Playback","Items":[
    {"Key":"autoplay","Type":"ToggleSwitch","DisplayName":"Autoplay","DefaultValue":"true"},
    {"Key":"host","Type":"TextBox","DisplayName":"Host"},
    {"Key":"quality","Type":"MultiValue","DisplayName":"Quality","DefaultValue":"hd","Values":[
       {"Key":"sd","DisplayName":"SD"},{"Key":"hd","DisplayName":"HD"}]},
    {"Key":"volume","Type":"Slider","DisplayName":"Volume"},
    {"Key":"colour","Type":"NativeHandlerButton","DisplayName":"Colour","DefaultValue":"ColorPicker"},
    {"Key":"hidden","Type":"UIElement","DisplayName":"Hidden"},
    {"Key":"more","Type":"PageGroup","DisplayName":"More","Group":{"Settings":[{"Key":"Deep","Items":[
       {"Key":"deep","Type":"TextBox","DisplayName":"Deep"},
       {"Key":"back","Type":"NativeHandlerButton","DisplayName":"Back","DefaultValue":"GoBack"}]}]}}
  ]}]})";
const char *kServer = R"({"Settings":[{"Key":"Server","DisplayName":"Server","Items":[
    {"Key":"addr","Type":"TextBox","DisplayName":"Address"},
    {"Key":"secure","Type":"ToggleSwitch","DisplayName":"Secure"}]}]})";
// Its key o occurs in no other template, which lets a test show that a value is written to this
// template's container and to no other.
const char *kOther = R"({"Settings":[{"Key":"O","DisplayName":"Other","Items":[
    {"Key":"o","Type":"ToggleSwitch","DisplayName":"Other switch"}]}]})";

// The keys are the names that the template menu offers. There must be no entry called
// missing.json, because a test selects that name to get the render error.
std::string bundle() {
  return "{\"settings.json\":" + quoted(kSettings) + ",\"newserver.json\":" + quoted(kServer) +
         ",\"other.json\":" + quoted(kOther) + "}";
}

// The view keeps using the shell it was given by pointer, and the shell's store lies in the
// temporary directory. Declared in this order, they are destroyed view first, then shell, then
// directory.
struct Fixture {
  tp_test::TempDir tmp{"tpviews-settings"};
  std::unique_ptr<tpshell::ShellState> shell;
  std::unique_ptr<SettingsView> view;
  explicit Fixture(bool withBundle = false) {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    // Nothing creates this folder, so no bundle is picked up from the build tree and the tests
    // without a bundle really have none.
    shell->templateShell().setExecutableDirectory(tmp / "bin");
    // Applied before the view is built and shown, because appearing is what opens the root page of
    // settings.json.
    if (withBundle) shell->templateShell().applyTemplateBundle(bundle());
    view = std::make_unique<SettingsView>(shell.get());
    view->resize(760, 900);
    view->show();
    QCoreApplication::processEvents();
  }
  // Only for labels that exist: the result of the search is used without a null check. Where a
  // label may be gone, the tests call findChild themselves.
  QString text(const char *name) { return view->findChild<QLabel *>(name)->text(); }
  QList<QWidget *> sourceRows() { return view->findChildren<QWidget *>("settings-source-row"); }
  // The current row of a template node, found by its key.
  QWidget *row(const char *key) {
    // Needs both the key and a valid kind on the same widget. Null means that the page has no such
    // row, which some tests expect. A found row is good only until the rows are built anew.
    for (QWidget *w : view->templateView()->rows()->findChildren<QWidget *>())
      if (w->property("templateKey").toString() == key && w->property("templateKind").isValid()) return w;
    return nullptr;
  }
  void settle() {
    // processEvents alone does not deliver deferred deletions when no event loop is running, so
    // they are sent explicitly, for all objects. Without the second call, removed rows and alerts
    // would still be found by findChild.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

void save(QWidget *w, const char *file) {
  const QString dir = QString(TP_ARTIFACTS);
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grab().save(dir + "/" + file));
}

}  // namespace

TEST(SettingsView, EmptyStateQuickAddAndSourceRows) {
  Fixture f;
  EXPECT_EQ(f.text("settings-saved-badge"), "0 saved");
  EXPECT_TRUE(f.view->findChild<QLabel *>("settings-no-sources")->isVisible());
  EXPECT_EQ(f.view->urlField()->text(), "http://localhost:3323");
  EXPECT_EQ(f.view->nameField()->text(), "Media Citadel");
  ASSERT_TRUE(f.view->agentControlSlot());
  EXPECT_EQ(f.view->agentControlSlot()->objectName(), "agent-control-slot");
  EXPECT_NE(f.view->agentControlSlot()->findChild<AgentControlCard *>(), nullptr);
  // Without a bundle the template card says why it has no rows.
  EXPECT_EQ(f.text("settings-templates-badge"), "0 templates");
  EXPECT_FALSE(f.text("template-empty").isEmpty());

  // Quick add saves and connects the "tpfs" source; a second one replaces it.
  f.view->urlField()->setText("http://127.0.0.1:1");
  QTest::mouseClick(f.view->findChild<QPushButton *>("quick-tpfs"), Qt::LeftButton);
  f.view->nameField()->setText("Den");
  QTest::mouseClick(f.view->findChild<QPushButton *>("quick-tpfs"), Qt::LeftButton);
  f.settle();
  // Both clicks saved under the id tpfs, so the second replaced the first: one source remains, and
  // it carries the second name.
  ASSERT_EQ(f.shell->sources().size(), 1u);
  EXPECT_EQ(f.shell->sources()[0].id, "tpfs");
  EXPECT_EQ(f.shell->sources()[0].displayName, "Den");
  EXPECT_EQ(f.shell->sources()[0].runtimeType, "TPFS");
  ASSERT_TRUE(f.shell->selectedSource());
  EXPECT_EQ(f.shell->selectedSource()->id, "tpfs");
  EXPECT_EQ(f.view->nameField()->text(), "Den");  // the fields keep their text
  EXPECT_EQ(f.text("settings-saved-badge"), "1 saved");
  // The note is removed from the widget tree, not merely hidden, so the check is for a null
  // result.
  EXPECT_FALSE(f.view->findChild<QLabel *>("settings-no-sources"));

  // A kind nobody knows shows the TPFS symbol and its raw type.
  f.shell->addSource(tpshell::MediaSource("odd", "Odd", "FOO", "http://127.0.0.1:1/x", "", "", "", std::nullopt), true);
  f.settle();
  ASSERT_EQ(f.sourceRows().size(), 2);
  // Rows follow the order in which the sources were added, so index 1 is the odd one. The size
  // check above has to be fatal, since the index would be out of range otherwise.
  QWidget *odd = f.sourceRows()[1];
  EXPECT_EQ(odd->findChild<QLabel *>("source-icon")->property("symbol").toString(),
            QString::fromStdString(tpshell::chipIcon("TPFS")));
  EXPECT_EQ(odd->findChild<QLabel *>("source-kind")->text(), "FOO");
  save(f.view.get(), "settings-sources.png");

  // Browse connects the row's source and asks for the browse section in one step.
  QTest::mouseClick(odd->findChild<QPushButton *>("source-browse"), Qt::LeftButton);
  // There is no settle between this click and the next one, because odd is used again below and a
  // deferred deletion could take the row away.
  EXPECT_EQ(f.shell->selectedSource()->id, "odd");
  EXPECT_EQ(f.shell->sectionRequest(), tpshell::Section::browse);
  // The trash button removes it at once, without asking.
  QTest::mouseClick(odd->findChild<QToolButton *>("source-remove"), Qt::LeftButton);
  f.settle();
  ASSERT_EQ(f.shell->sources().size(), 1u);
  EXPECT_EQ(f.sourceRows().size(), 1);
  // The removed source was the selected one; the selection falls back to the source that is left.
  EXPECT_EQ(f.shell->selectedSource()->id, "tpfs");

  // Leaving the section and coming back starts the fields again.
  f.view->hide();
  f.view->show();
  // The name Den typed earlier is gone: the fields keep their text across saves, but not across a
  // hide and show.
  EXPECT_EQ(f.view->nameField()->text(), "Media Citadel");
  EXPECT_EQ(f.view->urlField()->text(), "http://localhost:3323");
}

TEST(SettingsView, TemplateRowsWriteTheTemplatesContainer) {
  Fixture f(true);
  auto &store = f.shell->store();
  // Taken from the shell instead of written as a number, so badge and menu are checked against the
  // bundle that is really loaded.
  const size_t names = f.shell->templateShell().templateNames().size();
  EXPECT_EQ(f.text("settings-templates-badge").toStdString(), tpshell::templatesBadge(names));
  EXPECT_EQ(f.view->findChild<Badge *>("settings-templates-badge")->tint(), QColor(52, 199, 89));
  EXPECT_EQ(f.view->templateMenu()->actions().size(), int(names));
  // Appearing opened the root page of settings.json.
  EXPECT_EQ(f.shell->templateShell().templatePageTemplate(), "settings.json");
  ASSERT_TRUE(f.row("autoplay") && f.row("host") && f.row("quality") && f.row("volume") && f.row("more"));
  EXPECT_FALSE(f.row("hidden"));  // UIElement draws no row

  auto *sw = f.row("autoplay")->findChild<QCheckBox *>();
  EXPECT_TRUE(sw->isChecked());  // default "true"
  sw->click();
  // Read with a fallback of true, so false can come only from a value that the click has written.
  EXPECT_FALSE(store.boolValue("settings.json", "autoplay", true));

  auto *field = f.row("host")->findChild<QLineEdit *>();
  EXPECT_EQ(field->placeholderText(), "value");
  QTest::keyClicks(field, "nas");
  EXPECT_EQ(store.string("settings.json", "host"), "nas");

  auto *picker = f.row("quality")->findChild<QComboBox *>();
  EXPECT_EQ(picker->currentText(), "HD");  // the default key
  picker->setCurrentIndex(0);
  // Qt emits activated only for a choice made by the user; setCurrentIndex does not cause it, so
  // the signal is raised by hand.
  emit picker->activated(0);
  EXPECT_EQ(store.string("settings.json", "quality"), "sd");

  auto *slider = f.row("volume")->findChild<QSlider *>();
  // With no default the slider stands at 500. Positions are thousandths of the stored value: 250
  // is written as 250 / 1000 = 0.25.
  EXPECT_EQ(slider->value(), 500);
  slider->setValue(250);
  EXPECT_EQ(store.string("settings.json", "volume"), "0.25");
  save(f.view.get(), "settings-page.png");

  // Every draw reads the store again: rows built anew show what was written.
  f.view->templateView()->rebuild();
  // Each control is looked up again through its row, because sw, field, picker and slider point
  // into the rows from before the rebuild.
  EXPECT_FALSE(f.row("autoplay")->findChild<QCheckBox *>()->isChecked());
  EXPECT_EQ(f.row("host")->findChild<QLineEdit *>()->text(), "nas");
  EXPECT_EQ(f.row("quality")->findChild<QComboBox *>()->currentText(), "SD");
  EXPECT_EQ(f.row("volume")->findChild<QSlider *>()->value(), 250);

  // A page button opens its page; the page's GoBack handler returns (its own row goes away).
  QTest::mouseClick(static_cast<QAbstractButton *>(f.row("more")), Qt::LeftButton);
  f.settle();
  // The page is named by the key of its group; the root page has the empty name, as the return
  // below shows.
  EXPECT_EQ(f.shell->templateShell().templatePage(), "more");
  ASSERT_TRUE(f.row("deep") && f.row("back"));
  // For a button item the row is itself the button, hence the cast instead of a search for a
  // child. This click removes the very row that was clicked, and settle deletes it only after its
  // handler has returned.
  QTest::mouseClick(static_cast<QAbstractButton *>(f.row("back")), Qt::LeftButton);
  f.settle();
  EXPECT_EQ(f.shell->templateShell().templatePage(), "");
  EXPECT_TRUE(f.row("autoplay"));

  // Choosing another template changes the label and the page together.
  for (QAction *a : f.view->templateMenu()->actions())
    if (a->text() == "other.json") a->trigger();
  EXPECT_EQ(f.view->findChild<QToolButton *>("settings-template-menu")->text(), "other.json");
  ASSERT_TRUE(f.row("o"));
  EXPECT_FALSE(f.row("autoplay"));
  f.row("o")->findChild<QCheckBox *>()->click();
  // Read with a fallback of false, so true proves the write. The same key read from settings.json
  // then still gives the fallback.
  EXPECT_TRUE(store.boolValue("other.json", "o", false));
  EXPECT_FALSE(store.boolValue("settings.json", "o", false));

  // A template that renders nothing shows the render error.
  f.view->selectTemplate("missing.json");
  f.settle();
  auto *empty = f.view->templateView()->findChild<QLabel *>("template-empty");
  EXPECT_TRUE(empty->isVisible());
  // Fatal, because the optional is dereferenced on the next line.
  ASSERT_TRUE(f.shell->templateError());
  EXPECT_EQ(empty->text().toStdString(), *f.shell->templateError());
}

TEST(SettingsView, HandlerAlertFollowsTheShell) {
  Fixture f(true);
  // A handler row that raises an alert.
  QTest::mouseClick(static_cast<QAbstractButton *>(f.row("colour")), Qt::LeftButton);
  // The shell holds the message and the view mirrors it, so both are checked each time: raised
  // together here, and cleared together after OK or Escape.
  ASSERT_TRUE(f.shell->handlerAlert());
  ASSERT_TRUE(f.view->alert());
  EXPECT_EQ(f.view->alert()->message().toStdString(), *f.shell->handlerAlert());
  save(f.view.get(), "settings-handler-alert.png");
  QTest::mouseClick(f.view->alert()->findChild<QPushButton *>("handler-alert-ok"), Qt::LeftButton);
  f.settle();
  EXPECT_FALSE(f.shell->handlerAlert());
  EXPECT_FALSE(f.view->alert());

  // Raised while the section is not shown, it is put up over the window at once and
  // stays the one alert when the section shows again; Escape clears it.
  f.view->hide();
  f.shell->setHandlerAlert(std::string("later"));
  ASSERT_TRUE(f.view->alert());
  EXPECT_EQ(f.view->alert()->message(), "later");
  // Kept so that identity can be compared after the show. A second alert with the same text would
  // pass a comparison of messages.
  HandlerAlert *first = f.view->alert();
  f.view->show();
  EXPECT_EQ(f.view->alert(), first);
  EXPECT_EQ(f.view->findChildren<HandlerAlert *>().size(), 1);
  QTest::keyClick(f.view->alert(), Qt::Key_Escape);
  f.settle();
  EXPECT_FALSE(f.shell->handlerAlert());
  EXPECT_FALSE(f.view->alert());
}

TEST(SettingsView, SheetPreviewsTheServerTemplateAndReturnsToTheForm) {
  Fixture f(true);
  QTest::mouseClick(f.view->findChild<QPushButton *>("settings-add-source"), Qt::LeftButton);
  auto *sheet = f.view->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  // One button serves both directions, and its text names where a click leads: the template's name
  // while the form shows, Form while the preview shows.
  auto *toggle = sheet->findChild<QPushButton *>("template-preview");
  ASSERT_TRUE(toggle->isVisible());
  EXPECT_EQ(toggle->text(), "newserver.json");
  // Entered before the preview opens, so that the way back has something to preserve.
  sheet->findChild<QLineEdit *>("field-url")->setText("http://127.0.0.1:1");
  QTest::mouseClick(toggle, Qt::LeftButton);
  f.settle();
  EXPECT_TRUE(sheet->showsTemplatePreview());
  EXPECT_EQ(toggle->text(), "Form");
  EXPECT_EQ(f.shell->templateShell().templatePageTemplate(), "newserver.json");
  // The caption is compared with the count held by the shell. Requiring more than zero keeps an
  // empty page from passing that comparison.
  const size_t nodes = f.shell->templateShell().templateNodes().size();
  EXPECT_GT(nodes, 0u);
  EXPECT_EQ(sheet->findChild<QLabel *>("template-preview-caption")->text().toStdString(),
            tpshell::previewCaption(nodes));
  auto *preview = sheet->findChild<TemplateView *>();
  ASSERT_TRUE(preview && preview->isVisible());
  EXPECT_EQ(preview->templateName(), "newserver.json");
  save(f.view.get(), "settings-sheet-preview.png");

  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(sheet->showsTemplatePreview());
  EXPECT_EQ(toggle->text(), "newserver.json");
  EXPECT_TRUE(sheet->findChild<QLineEdit *>("field-url")->isVisible());
  EXPECT_EQ(sheet->form().serverURL, "http://127.0.0.1:1");  // the form survives
  sheet->cancel();
}

TEST(SettingsView, SheetHasNoPreviewWithoutABundle) {
  Fixture f;
  QTest::mouseClick(f.view->findChild<QPushButton *>("settings-add-source"), Qt::LeftButton);
  auto *sheet = f.view->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  // The button is part of the sheet even without a bundle, only hidden, so the search still finds
  // it.
  EXPECT_FALSE(sheet->findChild<QPushButton *>("template-preview")->isVisible());
  sheet->cancel();
}

// The window as a user meets it: the sheet raised at start by the launch variable, and the
// settings section with the sources saved through it.
TEST(SettingsView, InTheWindowWithTheSheetRaisedAtStart) {
  // Does the setup by hand instead of through a fixture, because the launch variable has to be set
  // before the shell and the window are made.
  app();
  tp_test::TempDir tmp("tpviews-settings-window");
  setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
  setenv("TP2027_SHOW_ADD_SOURCE", "1", 1);
  auto shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
  auto window = std::make_unique<RootWindow>(shell.get(), &shell->player());
  window->resize(1180, 760);
  window->show();
  QCoreApplication::processEvents();
  // The window has read the variable by now. Left set, it could raise the sheet in the windows of
  // later tests.
  unsetenv("TP2027_SHOW_ADD_SOURCE");
  auto *sheet = window->findChild<AddSourceSheet *>();
  ASSERT_TRUE(sheet);
  sheet->findChild<QLineEdit *>("field-url")->setText("http://127.0.0.1:1");
  QTest::mouseClick(sheet->findChild<QPushButton *>("save-and-browse"), Qt::LeftButton);
  // Runs the event loop for a moment, so that the change of section and the closing of the sheet
  // can finish.
  QTest::qWait(10);
  EXPECT_EQ(window->section(), tpshell::Section::browse);
  window->setSection(tpshell::Section::settings);
  auto *settings = qobject_cast<SettingsView *>(window->page(tpshell::Section::settings));
  ASSERT_TRUE(settings && settings->isVisible());
  EXPECT_EQ(settings->findChild<QLabel *>("settings-saved-badge")->text(), "1 saved");
  QDir().mkpath(QString(TP_ARTIFACTS));
  EXPECT_TRUE(window->grab().save(QString(TP_ARTIFACTS) + "/settings-window.png"));
  // Takes things down from the user to the used: the player is closed while its shell still
  // exists, then the window goes, which holds pointers to both, and the shell comes last.
  shell->player().close();
  window.reset();
  shell.reset();
  unsetenv("XDG_CACHE_HOME");
}

namespace {

// A whole window over its own store and cache, for tests where an alert or a sheet has to work
// across sections.
struct WindowFixture {
  tp_test::TempDir tmp{"tpviews-settings-save"};
  std::unique_ptr<tpshell::ShellState> shell;
  std::unique_ptr<RootWindow> window;
  WindowFixture() {
    app();
    setenv("TP2027_STORE_DIR", (tmp / "store").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tp-no-bus", 1);
    shell = std::make_unique<tpshell::ShellState>([] { return std::make_unique<tpbk::LinuxPlatform>(nullptr); });
    window = std::make_unique<RootWindow>(shell.get(), &shell->player());
    window->resize(1180, 760);
    window->show();
    QCoreApplication::processEvents();
  }
  // The members would be destroyed in this order anyway, but the player has to be closed first,
  // and the cache variable must not go on naming a deleted directory.
  ~WindowFixture() {
    shell->player().close();
    window.reset();
    shell.reset();
    unsetenv("XDG_CACHE_HOME");
  }
  // Found by its object name, because the alerts of template handlers are of the same class. Null
  // while no failed save is being reported.
  HandlerAlert *saveAlert() { return window->findChild<HandlerAlert *>("save-alert"); }
  SettingsView *settings() { return qobject_cast<SettingsView *>(window->page(tpshell::Section::settings)); }
  void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

// Kind, address, folder and user are fixed, so two sources made here differ only in id, name and
// password and count as the same place to the question about replacing.
tpshell::MediaSource smbSource(const std::string &id, const std::string &name, const std::string &password) {
  return tpshell::MediaSource(id, name, "SMB3", "smb://127.0.0.1", "films", "me", password, std::nullopt);
}
}  // namespace

// A source whose save fails (a full disk) is said over whatever section shows, naming the
// file and the reason, each time; the source is marked and not counted as saved until a
// save holds.
TEST(SettingsView, FailedSaveIsSaidOverAnySectionAndMarksTheSource) {
  WindowFixture f;
  f.window->setSection(tpshell::Section::home);
  {
    // Limited to this block, so that only the one save fails; the pictures and the later saves
    // need to write files again.
    tp_test::FullDisk full;
    f.shell->addSource(smbSource("S-1", "Den", "pw"), true);
  }
  f.settle();
  ASSERT_TRUE(f.saveAlert());
  EXPECT_TRUE(f.saveAlert()->isVisible());
  const std::string message = f.saveAlert()->message().toStdString();
  // The alert has to give the path of the store file and the system's own wording for the error,
  // not just say that something failed.
  EXPECT_NE(message.find(f.tmp / "store/local.json"), std::string::npos) << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  // The source stays in the list although it did not reach the disk; this mark is what the badge
  // and the row below are drawn from.
  EXPECT_TRUE(f.shell->sourceUnsaved("S-1"));
  QDir().mkpath(QString(TP_ARTIFACTS));
  EXPECT_TRUE(f.window->grab().save(QString(TP_ARTIFACTS) + "/save-failed-alert.png"));

  QTest::mouseClick(f.saveAlert()->findChild<QPushButton *>("handler-alert-ok"), Qt::LeftButton);
  f.settle();
  EXPECT_FALSE(f.saveAlert());
  f.window->setSection(tpshell::Section::settings);
  f.settle();
  SettingsView *settings = f.settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->findChild<QLabel *>("settings-saved-badge")->text(), "0 saved, 1 not saved");
  ASSERT_EQ(settings->findChildren<QWidget *>("settings-source-row").size(), 1);
  EXPECT_TRUE(settings->findChild<QLabel *>("source-unsaved"));
  EXPECT_TRUE(f.window->grab().save(QString(TP_ARTIFACTS) + "/save-failed-settings.png"));

  // A second failure is said again, also while another section shows.
  f.window->setSection(tpshell::Section::browse);
  {
    tp_test::FullDisk full;
    // Writes an unrelated value, which shows that the alert belongs to a failed save of the store
    // and not to adding a source.
    EXPECT_FALSE(f.shell->store().setString("desktop", "k", "v"));
  }
  f.settle();
  ASSERT_TRUE(f.saveAlert());
  QTest::mouseClick(f.saveAlert()->findChild<QPushButton *>("handler-alert-ok"), Qt::LeftButton);

  // A save that holds writes the source too: the mark goes.
  EXPECT_TRUE(f.shell->store().setString("desktop", "k", "w"));
  f.window->setSection(tpshell::Section::settings);
  f.settle();
  EXPECT_FALSE(f.shell->sourceUnsaved("S-1"));
  EXPECT_EQ(f.settings()->findChild<QLabel *>("settings-saved-badge")->text(), "1 saved");
  EXPECT_FALSE(f.settings()->findChild<QLabel *>("source-unsaved"));
  EXPECT_FALSE(f.saveAlert());
  // Reads the file itself: the shell's memory would hold the source even if it had not been
  // written.
  EXPECT_NE(tp_test::read_file(f.tmp / "store/local.json").find("S-1"), std::string::npos);
}

// Saving a source of the same kind, address and folder as a saved one names that one and
// asks; a validation that fails keeps it, one that succeeds replaces it.
TEST(SettingsView, SheetAsksBeforeReplacingASavedSource) {
  WindowFixture f;
  // A copy of the shared set of functions. Only the validation is replaced, and the shared set
  // stays as it was for other tests.
  tpshell::SourceManager::Network net = tpshell::SourceManager::Network::shared();
  std::vector<std::string> tried;
  // Stands in for the real check and notes each call. It accepts settings that contain "right"
  // with its quotes, so the password wrong is refused with an error whose text the banner must
  // repeat.
  net.validateViaTpffa = [&](const QString &, const QString &settings, const QString &) {
    tried.push_back(settings.toStdString());
    ProtocolValidationResult r;
    r.ok = settings.contains("\"right\"");
    if (!r.ok) r.error = "the user name or password was refused (LOGON_FAILURE)";
    return r;
  };
  f.shell->sourceManager().setNetwork(net);
  f.shell->addSource(smbSource("S-1", "Den", "right"), true);
  f.window->setSection(tpshell::Section::settings);
  f.settle();
  const auto openSheet = [&](const char *password) {
    QTest::mouseClick(f.settings()->findChild<QPushButton *>("settings-add-source"), Qt::LeftButton);
    f.settle();
    auto *sheet = f.window->findChild<AddSourceSheet *>();
    EXPECT_TRUE(sheet);
    // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
    // recorded above and the null pointer is handed back for the caller to check.
    if (!sheet) return sheet;
    sheet->selectKind(tpshell::ProtocolKind::smb3);
    // The fields share one object name and are told apart only by their position. The address has
    // a name of its own and is therefore not in this list.
    const QList<QLineEdit *> fields = sheet->findChildren<QLineEdit *>("field");  // name, folder, user, password, key
    fields[0]->setText("Other");
    sheet->findChild<QLineEdit *>("field-url")->setText("smb://127.0.0.1");
    fields[1]->setText("films");
    fields[2]->setText("me");
    fields[3]->setText(password);
    return sheet;
  };
  // The sheet closes itself after a replacing save.
  const auto waitValidated = [&](const QPointer<AddSourceSheet> &sheet) {
    // Waits at most 1000 times 5 ms, about five seconds. The QPointer becomes null when the sheet
    // is deleted, which ends the loop before the form is touched.
    for (int i = 0; i < 1000 && sheet && sheet->form().validating; i++) QTest::qWait(5);
  };

  // replace is the button pressed and replaced the outcome; they differ when the user agrees but
  // the validation refuses.
  struct Case {
    const char *what;
    const char *password;
    bool replace;  // the answer to the question
    bool replaced;
  };
  // The replacing case has to come last: it renames the saved source from Den to Other, and the
  // question in each round is expected to name Den.
  for (const Case &c : {Case{"cancelled", "right", false, false}, Case{"a wrong password", "wrong", true, false},
                        Case{"validated", "right", true, true}}) {
    SCOPED_TRACE(c.what);
    tried.clear();
    // Guarded, because the sheet deletes itself in the last round while this variable is still in
    // use.
    QPointer<AddSourceSheet> sheet = openSheet(c.password);
    ASSERT_TRUE(sheet);
    QTest::mouseClick(sheet->findChild<QPushButton *>("save-and-browse"), Qt::LeftButton);
    ASSERT_TRUE(sheet->replacePrompt());
    const QString question = sheet->replacePrompt()->findChild<QLabel *>("replace-source-question")->text();
    // Name, kind, address and folder are those of the saved source, not the name Other just typed
    // into the form.
    EXPECT_TRUE(question.contains("\u201CDen\u201D (SMB3 smb://127.0.0.1 films)")) << question.toStdString();
    if (c.replaced) {
      EXPECT_TRUE(f.window->grab().save(QString(TP_ARTIFACTS) + "/replace-source-question.png"));
    }
    // The question still covers the sheet after the sheet is resized.
    const QSize before = sheet->size();
    sheet->resize(before + QSize(40, 30));
    QCoreApplication::processEvents();
    // If the resize had no effect, the comparison of geometries below would prove nothing.
    ASSERT_NE(sheet->size(), before);
    EXPECT_EQ(sheet->replacePrompt()->geometry(), sheet->rect());
    QTest::mouseClick(sheet->replacePrompt()->findChild<QPushButton *>(c.replace ? "replace-source-replace"
                                                                                  : "replace-source-cancel"),
                      Qt::LeftButton);
    f.settle();
    waitValidated(sheet);
    f.settle();
    // Cancelling must not reach the validation at all, while agreeing must do so whether or not
    // the password is accepted.
    EXPECT_EQ(tried.empty(), !c.replace);  // validated before it replaces
    ASSERT_EQ(f.shell->sources().size(), 1u);
    EXPECT_EQ(f.shell->sources()[0].displayName, c.replaced ? "Other" : "Den");
    if (!c.replaced) {
      // As long as nothing was replaced the sheet stays open with its form, so it must still exist
      // here and be closed by hand.
      ASSERT_TRUE(sheet);
      if (c.replace) {
        const QString banner = sheet->findChild<QLabel *>("validation-banner")->text();
        EXPECT_TRUE(banner.contains("LOGON_FAILURE")) << banner.toStdString();
        EXPECT_TRUE(banner.contains("the saved source \u201CDen\u201D")) << banner.toStdString();
        EXPECT_TRUE(f.window->grab().save(QString(TP_ARTIFACTS) + "/replace-source-kept.png"));
      }
      sheet->cancel();
      f.settle();
      // The next round opens its sheet with a button of the settings section, so that section has
      // to be showing again.
      f.window->setSection(tpshell::Section::settings);
      f.settle();
    }
  }
  // Only the last round saved, and a save that succeeds leads on to the browse section.
  EXPECT_EQ(f.window->section(), tpshell::Section::browse);
}
