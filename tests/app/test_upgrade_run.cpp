// Whole upgrade runs: the real window (offscreen) against the project's update
// server on 127.0.0.1, with installed files carrying version resources and
// archives made by the fixture writers.
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/main_form.h"
#include "app/message_box.h"
#include "common/error_report.h"
#include "services/app_paths.h"
#include "tests/app/shown_box.h"
#include "tests/support/app_paths_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/zip_writer.h"
#include "tools/update_server.h"
#include "upgrade/upgrader.h"
#include "xfer/xfer_timings.h"

namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Pe(const char* version) {
  const auto bytes = PeWithFileVersion(Utf8ToUtf16(version));
  return {bytes.begin(), bytes.end()};
}

// Every file below `folder` with its bytes, to show that a tree is unchanged.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    tree[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? ReadBytes(entry.path()) : "/";
  }
  return tree;
}

// The controller's view without widgets: records what it is told to show.
class RecordingView : public tUpgradeView {
 public:
  void SetStatusText(int, const std::string&) override {}
  void AddMessage(const std::string& text) override { Messages.push_back(text); }
  void ShowModalMessage(const std::string& text) override { Messages.push_back("box: " + text); }
  std::vector<std::string> Messages;
};

// `start` followed by blanks up to `size` bytes.
QByteArray Padded(const QByteArray& start, qsizetype size) {
  return start + QByteArray(size - start.size(), ' ');
}

// A catalog of `size` bytes whose data lines (each under 1 KiB) select nothing.
QByteArray CatalogOfSize(qsizetype size) {
  QByteArray catalog = "Sample.exe\r\n";
  const QByteArray line = Padded("B.exe,1,,../b.zip,", 1000) + "\r\n";
  catalog.reserve(size);
  while (catalog.size() + line.size() <= size) catalog += line;
  return Padded(catalog, size);
}

// The window with every status text recorded as it is set.
class RecordingForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  void SetStatusText(int panel, const std::string& text) override {
    if (panel == 0 && !text.empty()) Panel0.push_back(text);
    TMainForm::SetStatusText(panel, text);
  }
  std::vector<std::string> Panel0;
};

}  // namespace

class TestUpgradeRun : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> root_;
  QString previous_;
  std::unique_ptr<UpdateServer> server_;
  std::vector<std::string> boxes_;
  fs::path install_;
  fs::path served_;
  std::unique_ptr<AppPaths> paths_;

  fs::path Root() const { return fs::path(root_->path().toStdString()); }

  // A product "Sample.exe" installed in install/, its server folder Sample/.
  void Register(const std::string& product = "Sample.exe") {
    WriteText(Root() / "work" / "Products.csv", product + ",Sample,x\r\n");
    WriteAppPathsRegistry(
        Root() / "r.reg",
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App "
        "Paths\\" +
            product + "]\r\n\"Path\"=\"" + install_.generic_string() + "/\"\r\n");
    paths_ = std::make_unique<AppPaths>((Root() / "r.reg").string());
  }

  void Offer(const std::string& name, const std::string& bytes, const std::string& folder = "Sample") {
    WriteText(served_ / folder / name, bytes);
  }

  void OfferArchive(const std::string& archive, const std::vector<ZipEntry>& entries,
                    const ZipOptions& options = {}) {
    fs::create_directories(served_ / "Sample");
    WriteZip((served_ / "Sample" / archive).string(), entries, options);
  }

  // The common case: B.exe installed at 1.0.0.9, the catalog offering 1.0.0.10 in b.zip.
  void OfferNewerB() {
    WriteText(install_ / "B.exe", Pe("1.0.0.9"));
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\n");
    OfferArchive("b.zip", {{"B.exe", Pe("1.0.0.10")}});
  }

  std::unique_ptr<RecordingForm> MakeForm(Settings settings, const std::string& argument = "Sample.exe") {
    auto form = std::make_unique<RecordingForm>(*paths_, std::move(settings), argument);
    form->FormActivate();
    return form;
  }

  // The settings of a user of the test server.
  Settings Servers() const {
    Settings settings;
    settings.ServerLines = {server_->hostPort().toStdString() + ",demo,secret"};
    return settings;
  }

  // Presses Start and waits until the run has ended.
  void Run(RecordingForm& form, int timeoutMs = 20000) {
    form.Panel0.clear();
    QTest::mouseClick(form.StartButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Upgrader->IsRunInProgress(), timeoutMs);
  }

  static QStringList Messages(const TMainForm& form) {
    const QString text = form.MainMemo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
  }

  QList<QByteArray> RequestedPaths() const {
    QList<QByteArray> paths;
    for (const RecordedRequest& request : server_->requests())
      paths << request.requestLine.split(' ').value(1);
    return paths;
  }

 private Q_SLOTS:
  void init() {
    root_ = std::make_unique<QTemporaryDir>();
    QVERIFY(root_->isValid());
    install_ = Root() / "install";
    served_ = Root() / "served";
    fs::create_directories(install_);
    fs::create_directories(served_);
    fs::create_directories(Root() / "work");
    previous_ = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString((Root() / "work").string()));
    server_ = std::make_unique<UpdateServer>(QString::fromStdString(served_.string()));
    server_->setCredentials("demo", "secret");
    QVERIFY(server_->listen() != 0);
    boxes_.clear();
    SetMessageBoxInterceptor([this](QMessageBox& box) { boxes_.push_back(Shown(box).text); });
    SetErrorReportHandler([this](const std::string& text) { boxes_.push_back("error: " + text); });
    SetXferTimingsForTest({50, 60000});
    Register();
  }

  void cleanup() {
    SetMessageBoxInterceptor({});
    server_.reset();
    paths_.reset();
    QDir::setCurrent(previous_);
    root_.reset();
  }

  void upgradesTheOneNewerFile() {
    WriteText(install_ / "A.dll", Pe("1.0.0.5"));
    WriteText(install_ / "B.exe", Pe("1.0.0.9"));
    WriteText(install_ / "C.dll", Pe("2.0.0.0"));
    Offer("Catalog.csv",
          "Sample.exe,catalog\r\nA.dll,1.0.0.5,,a.zip,Part A\r\nB.exe,1.0.0.10,,b.zip,Part B\r\n"
          "C.dll,1.9.0.0,,c.zip,Part C\r\n");
    const std::string newB = Pe("1.0.0.10");
    OfferArchive("b.zip", {{"B.exe", newB}});
    auto form = MakeForm(Servers());
    Run(*form);

    QCOMPARE(Messages(*form), QStringList{"Part B Upgraded"});
    const std::vector<std::string> installSteps(form->Panel0.end() - 4, form->Panel0.end());
    QCOMPARE(installSteps, (std::vector<std::string>{"Upgrading...A.dll", "Upgrading...B.exe",
                                                     "Upgrading...C.dll", "Upgrade complete"}));
    QCOMPARE(form->StatusText(0), std::string("Upgrade complete"));
    QVERIFY(ReadBytes(install_ / "B.exe") == newB);
    QCOMPARE(RequestedPaths(),
             (QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv", "/lumnap/upgrade/Sample/b.zip"}));
    for (const RecordedRequest& request : server_->requests()) QVERIFY(request.hasHeader("Authorization"));
    QVERIFY(boxes_.empty());
  }

  void catalogOutcomesWithoutArchives_data() {
    QTest::addColumn<QByteArray>("catalog");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("header only") << QByteArray("Sample.exe,catalog\r\n")
                                 << QStringList{"Nothing to upgrade, all files up-to-date"};
    QTest::newRow("other product's catalog")
        << QByteArray("Other.exe,catalog\r\nB.exe,,,b.zip,B\r\n")
        << QStringList{"Unable to upgrade, possible internet problems, try again later"};
    QTest::newRow("empty catalog") << QByteArray()
                                   << QStringList{
                                          "Unable to upgrade, possible internet problems, try again later"};
    // An answer that only begins like a catalog passes the header check; its
    // lines name no archive that may be fetched.
    QTest::newRow("answer beginning with the product name")
        << QByteArray("Sample.exe is not available\r\nSorry\r\n<p>try later</p>\r\n")
        << QStringList{"Nothing to upgrade, all files up-to-date"};
    QTest::newRow("names reaching out of the work or install folder")
        << QByteArray(
               "Sample.exe\r\nB.exe,,,../b.zip,B\r\nC.exe,,,\\tmp\\c.zip,C\r\nD.exe,,,d/e.zip,D\r\n"
               "E.exe,,..\\..\\,e.zip,E\r\n")
        << QStringList{"Nothing to upgrade, all files up-to-date"};
    const QString refused = QStringLiteral("Unable to upgrade, possible internet problems, try again later");
    const QString nothing = QStringLiteral("Nothing to upgrade, all files up-to-date");
    const QByteArray lineStart = "B.exe,1,,../b.zip,";
    QTest::newRow("data line of 64 KiB")
        << "Sample.exe\r\n" + Padded(lineStart, 64 * 1024) << QStringList{nothing};
    QTest::newRow("data line over 64 KiB") << "Sample.exe\r\n" + Padded(lineStart, 64 * 1024 + 1) + "\r\n"
                                           << QStringList{refused};
    QTest::newRow("header line over 64 KiB") << Padded("Sample.exe,", 64 * 1024 + 1) << QStringList{refused};
    QTest::newRow("catalog of 16 MiB") << CatalogOfSize(16 * 1024 * 1024) << QStringList{nothing};
    QTest::newRow("catalog over 16 MiB") << CatalogOfSize(16 * 1024 * 1024 + 1) << QStringList{refused};
  }

  void catalogOutcomesWithoutArchives() {
    QFETCH(QByteArray, catalog);
    QFETCH(QStringList, messages);
    Offer("Catalog.csv", catalog.toStdString());
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(Messages(*form), messages);
    QCOMPARE(server_->requests().size(), 1);
    QVERIFY(boxes_.empty());
  }

  void refusedCatalogFromAnErrorPage() {
    // No Catalog.csv on the server: its 404 page becomes the item.
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Unable to upgrade, possible internet problems, try again later"});
    QCOMPARE(server_->requests().size(), 1);
  }

  void emptyServerListEndsSilently() {
    auto form = MakeForm({});
    Run(*form);
    QCOMPARE(Messages(*form), QStringList());
    QCOMPARE(server_->requests().size(), 0);
    QVERIFY(boxes_.empty());
  }

  void productFolderOnTheServer_data() {
    QTest::addColumn<QString>("product");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("one dot") << "Sample.exe" << QByteArray("/lumnap/upgrade/Sample/Catalog.csv");
    QTest::newRow("several dots") << "a.b.exe" << QByteArray("/lumnap/upgrade/a/Catalog.csv");
    QTest::newRow("no dot") << "Sample" << QByteArray("/lumnap/upgrade//Catalog.csv");
  }

  void productFolderOnTheServer() {
    QFETCH(QString, product);
    QFETCH(QByteArray, path);
    Register(product.toStdString());
    auto form = MakeForm(Servers(), product.toStdString());
    Run(*form);
    QCOMPARE(RequestedPaths(), QList<QByteArray>{path});
  }

  void startHandsTheChosenLineToTheRun() {
    WriteText(Root() / "work" / "Products.csv",
              "Old.exe,Old,x\r\nGone.exe,Gone,y\r\nSample.exe,Sample,z\r\n");
    auto form = MakeForm(Servers());
    QCOMPARE(form->MainComboBox->count(), 1);
    QCOMPARE(form->MainComboBox->itemData(0).toLongLong(), 2);
    form->MainMemo->appendPlainText(QStringLiteral("an earlier line"));
    Run(*form);
    QCOMPARE(RequestedPaths(), QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv"});
    QCOMPARE(Messages(*form), QStringList{"Unable to upgrade, possible internet problems, try again later"});
  }

  void secondRunStartsAfresh() {
    OfferNewerB();
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Part B Upgraded"});
    Run(*form);
    QCOMPARE(Messages(*form), QStringList{"Nothing to upgrade, all files up-to-date"});
    QCOMPARE(RequestedPaths(),
             (QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv", "/lumnap/upgrade/Sample/b.zip",
                                "/lumnap/upgrade/Sample/Catalog.csv"}));
  }

  void startDuringARunIsIgnored() {
    Offer("Catalog.csv", "Sample.exe\r\n");
    server_->addFault({{FaultKind::StallBeforeHeader, 0, 400, {}}, 1, {}, 1});
    auto form = MakeForm(Servers());
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QTRY_COMPARE(server_->requests().size(), 1);
    form->MainMemo->setPlainText(QStringLiteral("typed by the user"));
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form->Upgrader->IsRunInProgress(), 10000);
    QCOMPARE(server_->requests().size(), 1);
    QCOMPARE(Messages(*form), (QStringList{"typed by the user", "Nothing to upgrade, all files up-to-date"}));
  }

  // The controller keeps its own run from a second start, whoever calls it.
  void controllerIgnoresAStartDuringARun() {
    Offer("Catalog.csv", "Sample.exe\r\n");
    server_->addFault({{FaultKind::StallBeforeHeader, 0, 400, {}}, 1, {}, 1});
    RecordingView view;
    tUpgrader upgrader(view, *paths_, Servers());
    upgrader.StartUpgrade({"Sample.exe", "Sample", "x"});
    QTRY_COMPARE(server_->requests().size(), 1);
    upgrader.StartUpgrade({"Other.exe", "Other", "y"});
    QVERIFY(upgrader.IsRunInProgress());
    QTRY_VERIFY_WITH_TIMEOUT(!upgrader.IsRunInProgress(), 10000);
    QCOMPARE(RequestedPaths(), QList<QByteArray>{"/lumnap/upgrade/Sample/Catalog.csv"});
    QCOMPARE(view.Messages, std::vector<std::string>{"Nothing to upgrade, all files up-to-date"});
  }

  void clearWorkFolderLeavesDotFilesReadOnlyFilesAndFolders() {
    auto form = MakeForm({});
    WriteText("Files/.keep", "k");
    WriteText("Files/old.zip", "o");
    WriteText("Files/Tmp000.zzz", "t");
    WriteText("Files/locked.zip", "l");
    fs::permissions("Files/locked.zip", fs::perms::owner_read);
    WriteText("Files/sub/inner.zip", "i");
    fs::create_directory("Files/empty");
    form->Upgrader->ClearWorkFolder();
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator("Files"))
      left.insert(entry.path().generic_string());
    QCOMPARE(left, (std::set<std::string>{"Files/.keep", "Files/empty", "Files/locked.zip", "Files/sub",
                                          "Files/sub/inner.zip"}));
    fs::permissions("Files/locked.zip", fs::perms::owner_all);
  }

  void workFolderIsEmptiedWhenTheProgramEnds() {
    OfferNewerB();
    auto form = MakeForm(Servers());
    Run(*form);
    QVERIFY(fs::exists("Files/b.zip"));
    form.reset();
    QVERIFY(fs::is_empty("Files"));
  }

  void twoLinesNamingOneArchive() {
    WriteText(install_ / "B.exe", Pe("1.0.0.9"));
    WriteText(install_ / "B2.exe", Pe("3.0.0.0"));
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\nB2.exe,1.0.0.10,,b.zip,Part B2\r\n");
    OfferArchive("b.zip", {{"B.exe", Pe("1.0.0.10")}});
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(RequestedPaths().count("/lumnap/upgrade/Sample/b.zip"), 1);
    QCOMPARE(Messages(*form), (QStringList{"Part B Upgraded", "Part B2 Upgraded"}));
  }

  void runningProgramIsWarnedAboutThenUpgraded() {
    // A program running under the catalog line's file name.
    const fs::path program = Root() / "bin" / "Busy.exe";
    fs::create_directories(program.parent_path());
    const QString sleeper =
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(TARVIK_SLEEPER));
    fs::copy_file(sleeper.toStdString(), program);
    QProcess busy;
    busy.start(QString::fromStdString(program.string()), {QStringLiteral("30")});
    QVERIFY(busy.waitForStarted());

    WriteText(install_ / "Busy.exe", Pe("1.0.0.1"));
    Offer("Catalog.csv", "Sample.exe\r\nbusy.EXE,1.0.0.2,,busy.zip,Busy Tool\r\n");
    const std::string upgraded = Pe("1.0.0.2");
    OfferArchive("busy.zip", {{"Busy.exe", upgraded}});
    auto form = MakeForm(Servers());
    Run(*form);
    busy.kill();
    busy.waitForFinished();
    QCOMPARE(boxes_,
             std::vector<std::string>{"Busy Tool is still running - close it NOW, then click \"OK\""});
    QCOMPARE(Messages(*form), QStringList{"Busy Tool Upgraded"});
    QVERIFY(ReadBytes(install_ / "Busy.exe") == upgraded);
  }

  void failedExtractionIsReportedAndChangesNothing() {
    WriteText(install_ / "B.exe", Pe("1.0.0.9"));
    WriteText(install_ / "C.exe", Pe("1.0.0.9"));
    Offer("Catalog.csv", "Sample.exe\r\nB.exe,1.0.0.10,,b.zip,Part B\r\nC.exe,1.0.0.10,,c.zip,Part C\r\n");
    OfferArchive("b.zip", {{"B.exe", "new B contents"}, {"extra.txt", "stored new file"}},
                 {ZipOptions::Method::Stored});
    CorruptFirst((served_ / "Sample" / "b.zip").string(), "stored new file");
    OfferArchive("c.zip", {{"C.exe", Pe("1.0.0.10")}});
    const auto before = Tree(install_);
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(Messages(*form), (QStringList{"Part B could not be upgraded", "Part C Upgraded"}));
    auto after = Tree(install_);
    after["C.exe"] = before.at("C.exe");
    QVERIFY(after == before);
    QCOMPARE(form->StatusText(0), std::string("Upgrade complete"));
  }

  void abandonedArchiveJobInstallsNothing() {
    OfferNewerB();
    server_->addFault({{FaultKind::Refuse, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    const auto before = Tree(install_);
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(form->StatusText(0), std::string("Abandoned ~ check internet connection"));
    QCOMPARE(RequestedPaths().count("/lumnap/upgrade/Sample/b.zip"), 6);
    QVERIFY(Tree(install_) == before);
    QVERIFY(std::find(form->Panel0.begin(), form->Panel0.end(), "Upgrade complete") == form->Panel0.end());
    QCOMPARE(Messages(*form), QStringList());
  }

  // The settings' ceiling reaches the jobs; the run ends with the reason in the status bar.
  void archiveOverTheDownloadLimitInstallsNothing() {
    OfferNewerB();
    server_->addFault({{FaultKind::Endless, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    const auto before = Tree(install_);
    Settings settings = Servers();
    settings.MaxDownload = 64 * 1024;
    auto form = std::make_unique<RecordingForm>(*paths_, std::move(settings), "Sample.exe");
    form->FormActivate();
    Run(*form);
    QCOMPARE(form->StatusText(0),
             std::string("Abandoned ~ b.zip is larger than the download limit of 64 KiB"));
    QCOMPARE(RequestedPaths().count("/lumnap/upgrade/Sample/b.zip"), 1);
    QVERIFY(Tree(install_) == before);
    QVERIFY(!fs::exists(Root() / "work" / "Files" / "Tmp000.zzz"));
    QCOMPARE(Messages(*form), QStringList());
  }

  void timedOutArchiveJobKeepsItsLastText() {
    SetXferTimingsForTest({50, 300});
    OfferNewerB();
    server_->addFault({{FaultKind::StallAfterHeader, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    auto form = MakeForm(Servers());
    Run(*form);
    QCOMPARE(form->StatusText(0), std::string("Receiving...b.zip"));
    QCOMPARE(Messages(*form), QStringList());
    QVERIFY(ReadBytes(install_ / "B.exe") == Pe("1.0.0.9"));
  }

  void closingDuringATransferEndsTheRun() {
    OfferNewerB();
    server_->addFault({{FaultKind::StallAfterHeader, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/b.zip", -1});
    auto form = MakeForm(Servers());
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QTRY_COMPARE(server_->requests().size(), 2);
    QVERIFY(form->Upgrader->IsRunInProgress());
    form.reset();
    QVERIFY(fs::is_empty("Files"));
    QTRY_COMPARE(server_->openConnections(), 0);
    QVERIFY(ReadBytes(install_ / "B.exe") == Pe("1.0.0.9"));
  }

  // Last: it makes the application quit, which ends every later event loop.
  void closingDuringAPauseEndsTheRunPromptly() {
    SetXferTimingsForTest({20000, 60000});
    Offer("Catalog.csv", "Sample.exe\r\n");
    server_->addFault({{FaultKind::Refuse, 0, 0, {}}, 0, "/lumnap/upgrade/Sample/Catalog.csv", -1});
    auto form = MakeForm(Servers());
    form->show();
    QElapsedTimer elapsed;
    connect(server_.get(), &UpdateServer::requestReceived, this, [&] {
      // What closing the last window does to the running application.
      QTimer::singleShot(300, form.get(), [&] {
        form->close();
        QCoreApplication::exit(0);
      });
    });
    elapsed.start();
    QTest::mouseClick(form->StartButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(elapsed.elapsed() > 1000 || !form->Upgrader->IsRunInProgress(), 5000);
    QVERIFY(elapsed.elapsed() < 5000);
    form.reset();
    QVERIFY(fs::is_empty("Files"));
    QCOMPARE(server_->requests().size(), 1);
  }
};

QTEST_MAIN(TestUpgradeRun)
#include "test_upgrade_run.moc"
