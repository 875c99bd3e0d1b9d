// The main window: layout, the product list and the handlers' error reports.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/main_form.h"
#include "app/message_box.h"
#include "app/startup.h"
#include "common/error_report.h"
#include "platform/app_paths.h"
#include "settings/settings.h"
#include "tests/app/shown_box.h"
#include "tests/support/app_paths_fixture.h"
#include "tests/support/file_access.h"
#include "tests/support/run_fixture.h"

namespace {

// Binary mode keeps the bytes as given: the product lists below mix "\r\n", "\n" and a bare "\r",
// and text mode on Windows would turn "\n" into "\r\n". The stream is a temporary, so the file is
// flushed and closed when the statement ends and can be read at once. Relative names land in the
// run's root, which init() made the current folder.
void WriteFile(const QString& name, const std::string& bytes) {
  std::ofstream(name.toStdString(), std::ios::binary) << bytes;
}

// Builds the text of a registry export with one App Paths key per entry. The data goes in as it
// stands, so the caller writes it in .reg syntax, quotes included: "\"/b\"" gives a string,
// "dword:00000001" a number, "\"\"" an empty path.
std::string RegistryWith(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& [name, data] : entries) {
    text += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name +
            "]\r\n\"Path\"=" + data + "\r\n";
  }
  return text;
}

QStringList ComboTexts(const QComboBox* box) {
  QStringList texts;
  for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

// The data of an entry is the zero-based number of its line in Products.csv, not its place in the
// list. With only the third product installed, the list has one entry and this gives {2}. Data
// that is no number would read as 0.
QList<qlonglong> ComboNumbers(const QComboBox* box) {
  QList<qlonglong> numbers;
  for (int i = 0; i < box->count(); ++i) numbers << box->itemData(i).toLongLong();
  return numbers;
}

}  // namespace

// Each test runs in a fresh root folder, with message boxes and error reports led into boxes_.
// Most tests build a form through MakeForm; the startUp tests call RunUpgrader instead and look at
// the global MainForm.
class TestMainForm : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RunFixture> run_;  // its root the current folder, no server
  // The boxes of the current test in the order they came up. A handler that fails shows itself
  // only here, so the tests check the count as well as the text.
  std::vector<ShownBox> boxes_;

  // Makes a form with default settings and does not show it; the list stays empty until the form
  // is shown or FormActivate is called. Callers declare the AppPaths before the form, so that it
  // is destroyed after it.
  std::unique_ptr<TMainForm> MakeForm(const AppPaths& paths, const std::string& argument = {}) {
    auto form = std::make_unique<TMainForm>(paths, Settings{}, argument);
    return form;
  }

 private Q_SLOTS:
  void init() {
    run_ = std::make_unique<RunFixture>(RunFixture::Options{.Server = false});
    QVERIFY(run_->IsValid());
    // The tests use bare names such as "Products.csv" and "Files", so the current folder has to be
    // the root before anything else happens.
    run_->EnterFolder(run_->Root());
    boxes_.clear();
    // The interceptor captures this test object and writes to boxes_, so cleanup() has to take it
    // away again.
    SetMessageBoxInterceptor([this](QMessageBox& box) { boxes_.push_back(Shown(box)); });
    // MainForm is read when an error is reported, not here, where no form exists yet. Reports pass
    // through ShowMessageBox and so end up in boxes_ like other boxes.
    run_->CatchErrorReports(
        [](const std::string& text) { ShowMessageBox(MainForm, MessageIcon::Stop, text); });
  }

  // Qt Test calls this after a failed test too, so neither the interceptor nor the root folder is
  // carried over into the next one.
  void cleanup() {
    SetMessageBoxInterceptor({});
    run_.reset();
  }

  void layoutMatchesTheDesign() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    QCOMPARE(form->windowTitle(), QStringLiteral("Tarvik: Quenbrix Software Upgrader"));
    QCOMPARE(form->size(), QSize(314, 152));
    // Equal minimum and maximum sizes are what keeps the user from resizing the window.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);
    // The position is compared before show(), since a window manager may move the window once it
    // is on the screen.
    QCOMPARE(form->pos(), QPoint(288, 219));

    QCOMPARE(form->StartButton->geometry(), QRect(8, 8, 75, 25));
    QCOMPARE(form->StartButton->text(), QStringLiteral("Start"));
    QVERIFY(!form->StartButton->isDefault());
    QCOMPARE(form->MainComboBox->geometry(), QRect(96, 8, 209, 21));
    QVERIFY(!form->MainComboBox->isEditable());
    QCOMPARE(form->MainComboBox->maxVisibleItems(), 8);
    QCOMPARE(form->MainComboBox->count(), 0);
    QCOMPARE(form->MainComboBox->currentIndex(), -1);
    QCOMPARE(form->MainMemo->geometry(), QRect(8, 40, 297, 89));
    QVERIFY(!form->MainMemo->isReadOnly());
    QCOMPARE(form->MainMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->MainMemo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->MainMemo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form->MainMemo->palette().color(QPalette::Base), QColor(Qt::white));
    QCOMPARE(form->MainMemo->toPlainText(), QStringLiteral("WARNING: All software being upgraded must be\n"
                                                           "shutdown before clicking the \"Start\" button."));
    QCOMPARE(form->MainStatusBar->geometry(), QRect(0, 133, 314, 19));
    // The panels are told apart by their order among the status bar's children: the left one has
    // to be found first. The test of shortened texts relies on the same order for its index 1.
    const auto panels = form->MainStatusBar->findChildren<QLabel*>();
    QCOMPARE(panels.size(), 2);
    QCOMPARE(panels[0]->geometry().left(), 0);
    QCOMPARE(panels[0]->width(), 250);
    QCOMPARE(panels[1]->geometry().left(), 250);
    // QRect::right() is left + width - 1, so 313 means a second panel 64 wide (250 + 64 - 1),
    // which ends flush with the 314 wide status bar.
    QCOMPARE(panels[1]->geometry().right(), 313);
    QCOMPARE(form->StatusText(0), std::string());
    QCOMPARE(form->StatusText(1), std::string());
    // pixelSize() is -1 for a font set in points, so this also checks that the size is given in
    // pixels and does not grow with the screen's resolution.
    QCOMPARE(form->font().pixelSize(), 11);

    // Keyboard focus is given only to a window on the screen, so the form has to be shown and
    // exposed before the focus checks.
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->StartButton));
    // Tab order: Start, the message list, the drop-down list, back to Start.
    for (QWidget* next : {static_cast<QWidget*>(form->MainMemo), static_cast<QWidget*>(form->MainComboBox),
                          static_cast<QWidget*>(form->StartButton)}) {
      // The key goes to whichever widget has the focus now, so each step starts where the last one
      // ended. The message list is editable and would take Tab as text unless it was told to pass
      // the focus on; the second step would then fail.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void workFolderIsMadeWhenMissingAndLeftAlone() {
    const AppPaths paths("none.reg");
    // Making the form is enough to create the folder; nothing is shown here. The second form then
    // meets a folder with a file in it and must neither fail nor empty it.
    auto first = MakeForm(paths);
    QVERIFY(QFileInfo(QStringLiteral("Files")).isDir());
    WriteFile(QStringLiteral("Files/keep.zip"), "x");
    auto second = MakeForm(paths);
    QVERIFY(QFileInfo::exists(QStringLiteral("Files/keep.zip")));
  }

  // The columns are the file's bytes, the command-line argument, the texts and line numbers
  // expected in the list, and the index expected to be chosen, -1 for none.
  void fillsTheListFromInstalledProducts_data() {
    QTest::addColumn<QByteArray>("products");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<qlonglong>>("numbers");
    QTest::addColumn<int>("chosen");

    // Old.exe has no registry key and Gone.exe has one with an empty path, so both are left out.
    // Sample.exe keeps its line number 2 although it is the first entry.
    QTest::newRow("only the third installed")
        << QByteArray("Old.exe,Old,x\r\nGone.exe,Gone,y\r\nSample.exe,Sample,z\r\n") << QByteArray()
        << QStringList{"Sample"} << QList<qlonglong>{2} << -1;
    // Without a comma the whole line is the key and the text is empty; the product is still
    // offered.
    QTest::newRow("line without comma")
        << QByteArray("Bare.exe") << QByteArray() << QStringList{""} << QList<qlonglong>{0} << -1;
    QTest::newRow("extra fields ignored")
        << QByteArray("Sample.exe,Sample,a,b,c,d") << QByteArray("Sample.exe") << QStringList{"Sample"}
        << QList<qlonglong>{0} << 0;
    // The key is not trimmed: "Sample.exe " with its blank finds no registry key, so the list
    // stays empty.
    QTest::newRow("blank after the name is another key")
        << QByteArray("Sample.exe ,Sample") << QByteArray() << QStringList{} << QList<qlonglong>{} << -1;
    // The two empty lines are numbers 0 and 1, so the products are 2 and 3. The registry finds
    // "sample.EXE" too, but the argument is compared with case, so only the second entry, index 1,
    // matches it.
    QTest::newRow("empty lines count, key lookup ignores case")
        << QByteArray("\n\nsample.EXE,Lower\nSample.exe,Exact") << QByteArray("Sample.exe")
        << QStringList{"Lower", "Exact"} << QList<qlonglong>{2, 3} << 1;
    // A bare "\r" ends a line as well. Both lines match the argument and the later match replaces
    // the earlier, hence index 1.
    QTest::newRow("duplicates, the later one chosen")
        << QByteArray("Sample.exe,First\rSample.exe,Second\r") << QByteArray("Sample.exe")
        << QStringList{"First", "Second"} << QList<qlonglong>{0, 1} << 1;
    QTest::newRow("argument differing in case offered, not chosen")
        << QByteArray("Sample.exe,Sample") << QByteArray("SAMPLE.EXE") << QStringList{"Sample"}
        << QList<qlonglong>{0} << -1;
    QTest::newRow("expandable string path") << QByteArray("Expand.exe,Expand") << QByteArray("Expand.exe")
                                            << QStringList{"Expand"} << QList<qlonglong>{0} << 0;
    // The mark's three bytes become part of the first key, which the registry then does not know.
    // The line still counts, so Bare has number 1.
    QTest::newRow("byte-order mark hides the first product")
        << QByteArray("\xEF\xBB\xBFSample.exe,Sample\nBare.exe,Bare") << QByteArray() << QStringList{"Bare"}
        << QList<qlonglong>{1} << -1;
    QTest::newRow("empty file") << QByteArray() << QByteArray() << QStringList{} << QList<qlonglong>{} << -1;
  }

  void fillsTheListFromInstalledProducts() {
    QFETCH(QByteArray, products);
    QFETCH(QByteArray, argument);
    QFETCH(QStringList, texts);
    QFETCH(QList<qlonglong>, numbers);
    QFETCH(int, chosen);
    WriteFile(QStringLiteral("Products.csv"), products.toStdString());
    // One registry serves all rows: three products with a path, one of them of the expandable
    // type, and Gone.exe with an empty one. Any other name in a row counts as not installed.
    WriteAppPathsRegistry("r.reg", RegistryWith({{"Sample.exe", "\"/opt/sample/\""},
                                                 {"Bare.exe", "\"/opt/bare/\""},
                                                 {"Expand.exe", "hex(2):25,00,48,00,25,00,00,00"},
                                                 {"Gone.exe", "\"\""}}));
    const AppPaths paths("r.reg");
    auto form = MakeForm(paths, argument.toStdString());
    // Called directly, the handler fills the list before it returns, so the results can be
    // compared without showing the window or waiting for events.
    form->FormActivate();
    QCOMPARE(ComboTexts(form->MainComboBox), texts);
    QCOMPARE(ComboNumbers(form->MainComboBox), numbers);
    QCOMPARE(form->MainComboBox->currentIndex(), chosen);
    QVERIFY(boxes_.empty());
  }

  void listIsFilledOnceAtTheFirstShowing() {
    WriteFile(QStringLiteral("Products.csv"), "Bare.exe,Bare\n");
    WriteAppPathsRegistry("r.reg", RegistryWith({{"Bare.exe", "\"/b\""}}));
    const AppPaths paths("r.reg");
    auto form = MakeForm(paths);
    form->show();
    // The list is filled some time after show() returns, so the check is repeated while events are
    // handled.
    QTRY_COMPARE(form->MainComboBox->count(), 1);
    form->hide();
    form->show();
    // Gives a second filling time to happen. It would add Bare again and make the count 2;
    // comparing straight after show() could miss it.
    QTest::qWait(20);
    QCOMPARE(form->MainComboBox->count(), 1);
  }

  void startWithNothingChosenReportsTheListIndex() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    // The list is empty, so its current index is -1, and that is the number the error text
    // carries.
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes_[0].text, std::string("List index out of bounds (-1)"));
    // The warning the form starts with is gone: the handler empties the message list before it
    // fails on the index.
    QCOMPARE(form->MainMemo->toPlainText(), QString());
    // The window stays usable: the next press reports again.
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QCOMPARE(boxes_.size(), std::size_t{2});
  }

  void missingProductListIsReported() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    form->show();
    QTRY_COMPARE(boxes_.size(), std::size_t{1});
    // The message names the full path in the platform's own separators, so the expected text is
    // put together from the current folder rather than written out.
    const std::string expected =
        "Cannot open file \"" +
        QDir::toNativeSeparators(QDir::current().filePath(QStringLiteral("Products.csv"))).toStdString() +
        "\". No such file or directory.";
    QCOMPARE(boxes_[0].text, expected);
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QCOMPARE(form->MainComboBox->count(), 0);
    QVERIFY(form->ProductLines.empty());
  }

  // Bare is added before Word's numeric "Path" raises the error, and Sample, though installed, is
  // never reached. The entry added so far stays, and so does its preselection by the argument.
  void invalidPathTypeEndsTheFillingAtItsLine() {
    WriteFile(QStringLiteral("Products.csv"), "Bare.exe,Bare\nWord.exe,Word\nSample.exe,Sample\n");
    WriteAppPathsRegistry(
        "r.reg",
        RegistryWith({{"Bare.exe", "\"/b\""}, {"Word.exe", "dword:00000001"}, {"Sample.exe", "\"/s\""}}));
    const AppPaths paths("r.reg");
    auto form = MakeForm(paths, "Bare.exe");
    form->show();
    QTRY_COMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].text, std::string("Invalid data type for 'Path'"));
    QCOMPARE(ComboTexts(form->MainComboBox), QStringList{"Bare"});
    QCOMPARE(form->MainComboBox->currentIndex(), 0);
  }

  void startUpRefusesSettingsOthersCanRead() {
    WriteFile(QStringLiteral("tarvik.conf"), "server = host,user,TopSecret\n");
    // The file holds a password in its server line, and being readable by everyone is what makes
    // the start-up refuse it.
    LetEveryoneRead("tarvik.conf");
    const QString path = QDir::toNativeSeparators(QDir::current().filePath(QStringLiteral("tarvik.conf")));
    qputenv("TARVIK_SETTINGS", path.toLocal8Bit());
    const char* const argv[] = {"tarvik"};
    const int exitCode = RunUpgrader(*qApp, 1, argv);
    // Unset before the comparisons, because a failing QCOMPARE leaves the function at once and the
    // variable would then reach the later tests.
    qunsetenv("TARVIK_SETTINGS");
    QCOMPARE(exitCode, 1);
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    // The box has to offer the command that makes this very file private, and, as the next check
    // says, must not repeat the password from it.
    QVERIFY(boxes_[0].text.find(MakePrivateCommand(path.toStdString())) != std::string::npos);
    QVERIFY(boxes_[0].text.find("TopSecret") == std::string::npos);
    QCOMPARE(MainForm, nullptr);
  }

  // The first argument is compared as the bytes given, also when they are
  // no valid text of the locale (a name in a maker's 8-bit code page), from
  // the command line to the chosen entry.
  void startUpPreselectsTheArgumentsBytes_data() {
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<int>("chosen");
    // Products.csv lists the three names in the order E8, E9, replaced, so the expected indexes
    // are 0, 1 and 2. An argument passed through a lossy text conversion would turn both 8-bit
    // names into the third and choose 2 in their rows.
    QTest::newRow("8-bit name") << QByteArray("Caf\xE9.exe") << 1;
    QTest::newRow("another 8-bit name") << QByteArray("Caf\xE8.exe") << 0;
    QTest::newRow("what the 8-bit name becomes as UTF-8 text") << QByteArray("Caf\xEF\xBF\xBD.exe") << 2;
    QTest::newRow("none") << QByteArray() << -1;
  }

  void startUpPreselectsTheArgumentsBytes() {
    QFETCH(QByteArray, argument);
    QFETCH(int, chosen);
    WriteFile(QStringLiteral("Products.csv"),
              "Caf\xE8.exe,Grave\nCaf\xE9.exe,Acute\nCaf\xEF\xBF\xBD.exe,Replaced\n");
    WriteAppPathsRegistry("r.reg", RegistryWith({{"Caf\xE8.exe", "\"/g\""},
                                                 {"Caf\xE9.exe", "\"/a\""},
                                                 {"Caf\xEF\xBF\xBD.exe", "\"/r\""}}));
    WriteFile(QStringLiteral("tarvik.conf"), "registry = r.reg\n");
    // Only the owner may read and write the file; with wider permissions the start-up would refuse
    // the settings and no window would open.
    std::filesystem::permissions("tarvik.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    qputenv("TARVIK_SETTINGS", QDir::current().filePath(QStringLiteral("tarvik.conf")).toLocal8Bit());
    // -2 is no index a combo box can have, so a run in which the window was never looked at cannot
    // pass for "nothing chosen", which is -1.
    int seen = -2;
    // RunUpgrader blocks until the program ends, so the check is queued beforehand and runs inside
    // its event loop. It waits for all three entries, reads the choice, and then closes the window
    // to let the call return.
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(MainForm != nullptr && MainForm->MainComboBox->count() == 3, 5000);
      seen = MainForm->MainComboBox->currentIndex();
      MainForm->close();
      QCoreApplication::exit(0);
    });
    const char* const argv[] = {"tarvik", argument.constData()};
    // An empty argument is left out by passing a count of 1, so that row tests a start without an
    // argument, not one with an empty string.
    const int exitCode = RunUpgrader(*qApp, argument.isEmpty() ? 1 : 2, argv);
    qunsetenv("TARVIK_SETTINGS");
    QCOMPARE(exitCode, 0);
    QCOMPARE(seen, chosen);
  }

  // Started from a launcher in some other folder, the window finds
  // Products.csv (and makes Files) in the folder its settings or
  // "--work-folder" name; the option comes before the product's name and
  // wins over the setting.
  void startUpEntersItsWorkFolder_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("option");
    // "work" is relative to the folder of the settings file, not to the current one: the test
    // stays in the root while the folder is setup/work. The registry's "r.reg" is found beside the
    // settings in the same way.
    QTest::newRow("the work-folder setting") << "work-folder = work\n" << false;
    // The folder "absent" does not exist, so the start could not succeed if the setting were used.
    QTest::newRow("--work-folder over the setting") << "work-folder = absent\n" << true;
  }

  void startUpEntersItsWorkFolder() {
    QFETCH(QString, setting);
    QFETCH(bool, option);
    QDir().mkpath(QStringLiteral("setup/work"));
    WriteFile(QStringLiteral("setup/work/Products.csv"),
              "Other.exe,Other,y\r\nSample.exe,Quenbrix Sample,x\r\n");
    WriteAppPathsRegistry("setup/r.reg", RegistryWith({{"Other.exe", "\"/o\""}, {"Sample.exe", "\"/s\""}}));
    WriteFile(QStringLiteral("setup/tarvik.conf"), "registry = r.reg\n" + setting.toStdString());
    QFile::setPermissions(QStringLiteral("setup/tarvik.conf"), QFile::ReadOwner | QFile::WriteOwner);
    qputenv("TARVIK_SETTINGS", QDir::current().filePath(QStringLiteral("setup/tarvik.conf")).toLocal8Bit());
    // The start-up changes the folder of the whole process. The old one is put back after the run,
    // because the checks below use paths relative to it.
    const QString started = QDir::currentPath();
    QStringList offered;
    int chosen = -2;
    QString current;
    QTimer poll;
    // Looks every 10 ms until the list has entries, then takes down what it needs while the window
    // still exists and closes it, which ends RunUpgrader. The current folder has to be read here,
    // since it is reset afterwards.
    connect(&poll, &QTimer::timeout, [&] {
      if (MainForm == nullptr || MainForm->MainComboBox->count() == 0) return;
      offered = ComboTexts(MainForm->MainComboBox);
      chosen = MainForm->MainComboBox->currentIndex();
      current = QDir::currentPath();
      MainForm->close();
    });
    poll.start(10);
    const QByteArray folder = QDir::current().filePath(QStringLiteral("setup/work")).toLocal8Bit();
    // The option and its folder stand before the product's name, which makes four arguments;
    // without the option there are two.
    const char* const withOption[] = {"tarvik", "--work-folder", folder.constData(), "Sample.exe"};
    const char* const withoutOption[] = {"tarvik", "Sample.exe"};
    const int exitCode = option ? RunUpgrader(*qApp, 4, withOption) : RunUpgrader(*qApp, 2, withoutOption);
    QDir::setCurrent(started);
    qunsetenv("TARVIK_SETTINGS");
    QCOMPARE(exitCode, 0);
    QCOMPARE(offered, QStringList({QStringLiteral("Other"), QStringLiteral("Quenbrix Sample")}));
    QCOMPARE(chosen, 1);
    // Both sides are made canonical, since the temporary root may be reached through a link and
    // the same folder would then have two spellings.
    QCOMPARE(QFileInfo(current).canonicalFilePath(),
             QFileInfo(QStringLiteral("setup/work")).canonicalFilePath());
    QVERIFY(QFileInfo(QStringLiteral("setup/work/Files")).isDir());
    // Files must be made only in the work folder, not in the folder the program was started from.
    QVERIFY(!QFileInfo::exists(QStringLiteral("Files")));
  }

  // A work folder that cannot be entered is named in a box, and the window
  // stays shut.
  void startUpRefusesAWorkFolderItCannotEnter() {
    WriteFile(QStringLiteral("tarvik.conf"), "work-folder = absent\n");
    QFile::setPermissions(QStringLiteral("tarvik.conf"), QFile::ReadOwner | QFile::WriteOwner);
    qputenv("TARVIK_SETTINGS", QDir::current().filePath(QStringLiteral("tarvik.conf")).toLocal8Bit());
    const char* const argv[] = {"tarvik"};
    // The exit status 1 comes back without an event loop to end, so no timer is needed to close a
    // window here.
    QCOMPARE(RunUpgrader(*qApp, 1, argv), 1);
    qunsetenv("TARVIK_SETTINGS");
    QCOMPARE(boxes_.size(), std::size_t{1});
    QVERIFY(boxes_[0].text.find("Cannot use the work folder") != std::string::npos);
    QCOMPARE(MainForm, nullptr);
  }

  void boxesShowTheirTextAsItStands_data() {
    // errorReport picks the way the text takes: through ReportError, or straight to the form's
    // ShowModalMessage. The icon is kept as an int and cast back from the enum for the comparison.
    QTest::addColumn<bool>("errorReport");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<int>("icon");
    const QByteArray running = " is still running - close it NOW, then click \"OK\"";
    QTest::newRow("running program with a bold name")
        << false << "<b>Beta</b>" + running << "<b>Beta</b>" + running << int(QMessageBox::NoIcon);
    QTest::newRow("running program with a link and an image")
        << false << "<a href=\"http://x/\">Beta</a><img src=\"/x.png\">" + running
        << "<a href=\"http://x/\">Beta</a><img src=\"/x.png\">" + running << int(QMessageBox::NoIcon);
    // The error report ends the text with a full stop, which is the only difference allowed
    // between what goes in and what is shown.
    QTest::newRow("error report naming a file with markup")
        << true << QByteArray("Cannot open file \"<i>a</i>.zip\". Permission denied")
        << QByteArray("Cannot open file \"<i>a</i>.zip\". Permission denied.") << int(QMessageBox::Critical);
  }

  void boxesShowTheirTextAsItStands() {
    QFETCH(bool, errorReport);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QFETCH(int, icon);
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    if (errorReport) {
      // Goes through the handler init() installed, which shows a Stop box; that is why this row
      // expects the Critical icon and the others none.
      ReportError(std::runtime_error(text.toStdString()));
    } else {
      form->ShowModalMessage(text.toStdString());
    }
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].text, shown.toStdString());
    QCOMPARE(boxes_[0].caption, std::string("Quenbrix Program Upgrader"));
    QCOMPARE(int(boxes_[0].icon), icon);
  }

  // The limit is 1024 bytes, not characters, and the ellipsis comes on top of it. A text of
  // exactly 1024 bytes stays whole; one byte more and 1024 remain, followed by the ellipsis.
  void windowTextsAreShortened_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");
    const QString ellipsis(QChar(0x2026));
    const QByteArray full(1024, 'x');
    QTest::newRow("short") << QByteArray("Receiving...b.zip") << QStringLiteral("Receiving...b.zip");
    QTest::newRow("1024 bytes whole") << full << QString::fromLatin1(full);
    QTest::newRow("1025 bytes cut") << full + "y" << QString::fromLatin1(full) + ellipsis;
    QTest::newRow("20 MB cut") << QByteArray(20'000'000, 'x') << QString::fromLatin1(full) + ellipsis;
    // "é" is two bytes in UTF-8; the cut would fall between them.
    QTest::newRow("character the cut would split dropped")
        << QByteArray(1023, 'x') + "\xC3\xA9zz" << QString::fromLatin1(QByteArray(1023, 'x')) + ellipsis;
    // 1022 bytes and the two of "é" make exactly 1024, so the character is kept and only "zz"
    // goes.
    QTest::newRow("character before the cut kept")
        << QByteArray(1022, 'x') + "\xC3\xA9zz"
        << QString::fromLocal8Bit(QByteArray(1022, 'x') + "\xC3\xA9") + ellipsis;  // "é" where that is UTF-8
  }

  // Status panels, message list lines and boxes alike.
  void windowTextsAreShortened() {
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    form->SetStatusText(1, text.toStdString());
    // Checked before AddMessage, which empties both panels.
    QCOMPARE(form->findChildren<QLabel*>()[1]->text(), shown);
    form->AddMessage(text.toStdString());
    QCOMPARE(form->MainMemo->toPlainText().split(QLatin1Char('\n')).last(), shown);
    form->ShowModalMessage(text.toStdString());
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(QString::fromLocal8Bit(boxes_[0].text), shown);
  }

  void dropDownListShowsAtMostEightEntries_data() {
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("rows");
    // Styles differ in how they lay out and size the open list, so the limit is tried with every
    // style this Qt offers.
    for (const QString& style : QStyleFactory::keys()) {
      QTest::addRow("%s, 20 entries", qPrintable(style)) << style << 20 << 8;
      QTest::addRow("%s, 3 entries", qPrintable(style)) << style << 3 << 3;
    }
  }

  void dropDownListShowsAtMostEightEntries() {
    QFETCH(QString, style);
    QFETCH(int, entries);
    QFETCH(int, rows);
    const QString previousStyle = QApplication::style()->name();
    // Set before the form is made, so that its widgets are built and measured in the style under
    // test.
    QApplication::setStyle(style);
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    for (int i = 0; i < entries; ++i) form->MainComboBox->addItem(QStringLiteral("Product %1").arg(i));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->MainComboBox->showPopup();
    QAbstractItemView* view = form->MainComboBox->view();
    QTRY_VERIFY(view->isVisible());
    // The rows the open list shows from top to bottom.
    int shown = 0;
    for (int row = 0; row < entries; ++row) {
      const QRect rect = view->visualRect(view->model()->index(row, 0));
      // Counts only rows that lie wholly inside the viewport. bottom() is the last pixel row,
      // hence "<": with rows 20 high and a viewport of 160, row 7 ends at 159 and counts, while
      // row 8 ends at 179 and does not.
      if (rect.top() >= 0 && rect.bottom() < view->viewport()->height()) ++shown;
    }
    form->MainComboBox->hidePopup();
    // The form goes and the old style comes back before the comparison, as a failing QCOMPARE
    // would return and leave the style to the tests after it.
    form.reset();
    QApplication::setStyle(previousStyle);
    QCOMPARE(shown, rows);
  }

  void enterAndSpacePressTheFocusedStartButton_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier);
  }

  void enterAndSpacePressTheFocusedStartButton() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    // An empty list file keeps the showing of the form from reporting a missing one, so the single
    // box counted below can only come from the key press.
    WriteFile(QStringLiteral("Products.csv"), "");
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->StartButton));
    QSignalSpy pressed(form->StartButton, &QPushButton::clicked);
    QTest::keyClick(form->StartButton, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(pressed.count(), 1);
    // The press reached StartButtonClick, which reports the empty choice.
    QCOMPARE(boxes_.size(), std::size_t{1});
    // Enter has to work because the button has the focus, not because it became the window's
    // default button.
    QVERIFY(!form->StartButton->isDefault());
  }

  void addMessageAppendsAndClearsBothPanels() {
    const AppPaths paths("none.reg");
    auto form = MakeForm(paths);
    // Both panels get a text first; otherwise the checks for empty panels would hold without
    // AddMessage doing anything.
    form->SetStatusText(0, "Receiving...Catalog.csv");
    form->SetStatusText(1, "1234");
    form->AddMessage("Sample Upgraded");
    QCOMPARE(form->StatusText(0), std::string());
    QCOMPARE(form->StatusText(1), std::string());
    QCOMPARE(form->MainMemo->toPlainText().split(QLatin1Char('\n')).last(),
             QStringLiteral("Sample Upgraded"));
  }
};

// Creates the QApplication that the widgets need and that the startUp tests hand to RunUpgrader as
// qApp.
QTEST_MAIN(TestMainForm)
#include "test_main_form.moc"
